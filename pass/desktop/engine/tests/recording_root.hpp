// Test support for installs with administrator rights: a stand-in for pkexec
// that writes down its arguments and the descriptors it was given, may play
// another process of the user that plants a file at a package's path once
// the desktop has checked it, and then runs what it was asked to run as the
// test's user, with the system package tool replaced by a recorder that keeps
// a copy of each package file it is handed (and of its folder's mode and
// owner). Used by one test thread.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zu::pass::root_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RecordingRoot {
 public:
  // Everything goes under `dir`, which must exist.
  explicit RecordingRoot(std::filesystem::path dir) : dir_(std::move(dir)) {
    write_script(tool(), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + path("args") +
                             "'\nls -l /proc/$$/fd > '" + path("fds") +
                             "'\nif [ -n \"${PLANT_FROM:-}\" ]; then mv -f \"$PLANT_FROM\" \"$PLANT_AT\"; fi\n"
                             "n=$#\nfor a in \"$@\"; do\n  case $a in /usr/bin/apt-get|/usr/bin/dpkg|/usr/bin/dnf|"
                             "/usr/bin/rpm) a='" + path("package-tool") + "' ;; esac\n  set -- \"$@\" \"$a\"\ndone\n"
                             "shift $n\nexec \"$@\"\n");
    write_script(dir_ / "package-tool",
                 "#!/bin/sh\ni=0\nfor a in \"$@\"; do\n  printf '%s\\n' \"$a\" >> '" + path("tool-args") +
                     "'\n  if [ -f \"$a\" ]; then\n    i=$((i + 1))\n    cat \"$a\" > '" + path("received") +
                     "'.$i\n    stat -c '%a %u' \"$(dirname \"$a\")\" >> '" + path("folders") +
                     "'\n  fi\ndone\nif [ -n \"${FAKE_ERR:-}\" ]; then printf '%s\\n' \"$FAKE_ERR\" >&2; fi\n"
                     "exit ${FAKE_EXIT:-0}\n");
  }

  std::filesystem::path tool() const { return dir_ / "pkexec"; }
  // What pkexec was asked to run, one argument a line.
  std::string args() const { return slurp(dir_ / "args"); }
  // The descriptors above 2 that pkexec was started with ("<fd> -> <what>"),
  // but the shell's own: the script it reads and its /dev/null (dash opens
  // one for itself).
  std::vector<std::string> inherited() const {
    std::vector<std::string> out;
    for (const auto& line : lines(slurp(dir_ / "fds"))) {
      const auto arrow = line.find(" -> ");
      if (arrow == std::string::npos) continue;
      const auto space = line.rfind(' ', arrow - 1);
      const std::string fd = line.substr(space + 1, arrow - space - 1);
      const std::string what = line.substr(arrow + 4);
      if (fd == "0" || fd == "1" || fd == "2" || what == tool().string() || what == "/dev/null") continue;
      out.push_back(line.substr(space + 1));
    }
    return out;
  }
  // The package tool's arguments; its n-th file (from 1) as it got it.
  std::vector<std::string> tool_args() const { return lines(slurp(dir_ / "tool-args")); }
  std::string received(int n) const { return slurp(dir_ / ("received." + std::to_string(n))); }
  // "<mode> <uid>" of the folder of each file the package tool got.
  std::vector<std::string> folders() const { return lines(slurp(dir_ / "folders")); }

 private:
  std::string path(const char* name) const { return (dir_ / name).string(); }
  static void write_script(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  std::filesystem::path dir_;
};

}  // namespace zu::pass::root_test
