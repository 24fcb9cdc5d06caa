// Test support: numbers a process's /proc files give (status, smaps_rollup),
// for the memory and thread figures tests print and bound.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zu::testing {

// The number of a "Key:   N" line of a /proc file; -1 when absent.
inline long proc_file_value(const std::string& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// VmRSS, VmHWM (kB), Threads, ... of /proc/<pid>/status.
inline long proc_status_value(pid_t pid, std::string_view key) {
  return proc_file_value("/proc/" + std::to_string(pid) + "/status", key);
}

}  // namespace zu::testing
