// Test support: puts the process under a locale whose decimal mark is a comma,
// as GTK does on a German desktop, so tests can show that reading numbers does
// not depend on the locale. Not thread-safe: the locale is process-wide.
#pragma once

#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zu/testing/env.hpp"
#include "zu/testing/process.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::testing {

// For the life of the object LC_ALL is de_DE.UTF-8: the installed locale, or
// one that localedef builds into a temporary folder (LOCPATH) when none is
// installed. ok() is false when neither works; the caller skips then.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (use()) return;
    try {
      dir_.emplace("zu-locale");
    } catch (const std::system_error&) {
      return;
    }
    if (!build(dir_->path() / kName)) return;
    locpath_.emplace("LOCPATH", dir_->path().string());
    use();
  }
  ~CommaDecimalLocale() { std::setlocale(LC_ALL, "C"); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool ok() const { return ok_; }

 private:
  static constexpr const char* kName = "de_DE.UTF-8";

  bool use() {
    ok_ = std::setlocale(LC_ALL, kName) != nullptr && std::string_view(std::localeconv()->decimal_point) == ",";
    if (!ok_) std::setlocale(LC_ALL, "C");
    return ok_;
  }

  // localedef -i de_DE -f UTF-8 <out>, its messages kept out of the test's output.
  static bool build(const std::filesystem::path& out) {
    run_process({"localedef", "-i", "de_DE", "-f", "UTF-8", out.string()});
    return std::filesystem::exists(out / "LC_NUMERIC");
  }

  std::optional<TempDir> dir_;
  std::optional<ScopedEnv> locpath_;  // after dir_: put back before the folder goes
  bool ok_ = false;
};

}  // namespace zu::testing
