// The host as a browser runs it, for the tests: the first argument is the
// program to launch ("-" for none).
#include <cstring>

#include "zu/pass/browser/native_host.hpp"

int main(int argc, char** argv) {
  zu::pass::browser::HostOptions o;
  if (argc > 1 && std::strcmp(argv[1], "-") != 0) o.executable = argv[1];
  (void)zu::pass::browser::run_browser_host(o);
  return 0;
}
