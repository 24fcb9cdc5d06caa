// The install kind, the quiet test, the "--version" run and the swap: its
// refusals leave the target alone; a swap that works replaces the target,
// keeps the old one as zu-sync.prev and execs the new one with no stray
// descriptor (in a child process, since the swap replaces its caller).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "update_fixture.hpp"
#include "zu/sync/update/install.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::sync {
namespace {

namespace fs = std::filesystem;
using update_test::sha256_hex;

std::string read_all(const fs::path& p) { return update_test::read_all(p); }

void write(const fs::path& p, std::string_view bytes, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

update::SignedPackage signed_of(const fs::path& p) {
  const auto bytes = read_all(p);
  return update::SignedPackage{bytes.size(), sha256_hex(bytes)};
}

TEST(InstallKind, Detection) {
  zu::testing::TempDir dir("zu-update-kind");
  const auto root = dir.path() / "root";
  fs::create_directories(root);
  EXPECT_EQ(detect_engine_install_kind("/h/.local/bin/zu-sync", "/h", root), "user");
  EXPECT_EQ(detect_engine_install_kind("/h//.local/./bin/zu-sync/", "/h/", root), "user");
  EXPECT_EQ(detect_engine_install_kind("/h/.local/bin/zu-sync2", "/h", root), std::nullopt);
  EXPECT_EQ(detect_engine_install_kind("/work/build/zu-sync", "/h", root), std::nullopt);
  EXPECT_EQ(detect_engine_install_kind("/usr/bin/zu-sync", "/h", root), std::nullopt);
  // A plain file where the RPM database would be does not count.
  write(root / "var/lib/rpm", "not a folder");
  EXPECT_EQ(detect_engine_install_kind("/usr/bin/zu-sync", "/h", root), std::nullopt);
  fs::create_directories(root / "usr/lib/sysimage/rpm");
  EXPECT_EQ(detect_engine_install_kind("/usr/bin/zu-sync", "/h", root), "rpm");
  write(root / "var/lib/dpkg/info/zu-sync.list", "/usr/bin/zu-sync\n");
  EXPECT_EQ(detect_engine_install_kind("/usr//bin/./zu-sync", "/h", root), "deb");
}

TEST(InstallKind, QuietFolderStatus) {
  const struct {
    const char* status;
    bool idle;
  } cases[] = {
      {R"({})", true},
      {R"({"folders":[]})", true},
      {R"({"folders":"x"})", true},
      {R"({"folders":[{"pending":0},{"app":"pass"},{"pending":"3"},{"pending":-2},7]})", true},
      {R"({"folders":[{"pending":0},{"pending":3}]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_status_idle(*json::parse(c.status)), c.idle) << c.status;
}

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    write(target_, "old engine", fs::perms::owner_all);
    env_.set("ZUSYNC_UPDATE_EXE", target_.string());
  }
  fs::path package(std::string_view script) {
    const auto p = data_ / "updates" / "zu-sync-1.4.0-linux-x86_64";
    write(p, "#!/bin/sh\n" + std::string(script), fs::perms::owner_all);
    return p;
  }
  // Swaps in a child process, since a swap that succeeds execs the new
  // engine in place of its caller; `before` runs in the child first.
  void swap_in_child(const fs::path& p, const update::SignedPackage& signed_package,
                     const std::function<void()>& before = {}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (before) before();
      const auto error = swap_executable(data_, p, "1.4.0", signed_package);
      std::ofstream(dir_.path() / "error.txt") << error.text();
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_all(dir_.path() / "error.txt");
    child_ = child;
  }

  zu::testing::TempDir dir_{"zu-update-swap"};
  pid_t child_ = -1;
  fs::path data_ = dir_.path() / "data";
  fs::path target_ = dir_.path() / "bin" / "zu-sync";
  zu::testing::ScopedEnv env_;
};

TEST_F(Swap, VersionRunIsBoundedAndRead) {
  auto ok = run_version(package("echo 'zu-sync 1.4.0'\n"), std::chrono::seconds(60));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->exit_code, 0);
  EXPECT_EQ(ok->out, "zu-sync 1.4.0\n");
  // A package that never answers is killed, with what it started.
  auto hung = run_version(package("sleep 600 &\nsleep 600\n"), std::chrono::milliseconds(300));
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->exit_code, -1);
  EXPECT_FALSE(run_version(dir_.path() / "missing", std::chrono::seconds(60)));
}

TEST_F(Swap, RefusalsLeaveTheTargetAlone) {
  const struct {
    std::string script;
    std::string error;
  } cases[] = {
      {"echo 1.4.0\n", "el ejecutable nuevo no arranca bien aquí (1.4.0)"},
      {"echo '  zu-sync 1.3.9 '\n", "el ejecutable nuevo no arranca bien aquí (zu-sync 1.3.9)"},
      {"echo 'zu-sync 1.4.0'; echo broken >&2; exit 1\n", "el ejecutable nuevo no arranca bien aquí (zu-sync 1.4.0)"},
  };
  for (const auto& c : cases) {
    const auto p = package(c.script);
    const auto error = swap_executable(data_, p, "1.4.0", signed_of(p));
    EXPECT_EQ(error.text(), c.error) << c.script;
    EXPECT_EQ(read_all(target_), "old engine");
    EXPECT_FALSE(fs::exists(data_ / "updates" / "zu-sync.prev"));
    EXPECT_TRUE(fs::exists(p));
  }
  // Changed on disk after the check: never run.
  const auto p = package("echo 'zu-sync 1.4.0'\n");
  auto stale = signed_of(p);
  write(p, "#!/bin/sh\necho 'zu-sync 1.4.0'; touch " + (dir_.path() / "ran").string() + "\n");
  EXPECT_EQ(swap_executable(data_, p, "1.4.0", stale).text(), "el paquete no coincide con lo firmado");
  EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
  EXPECT_EQ(read_all(target_), "old engine");
}

TEST_F(Swap, ReplacesKeepsPreviousAndExecsWithoutStrayDescriptors) {
  const auto out = dir_.path() / "exec.txt";
  const auto p = package("if [ \"$1\" = --version ]; then echo 'zu-sync 1.4.0'; exit 0; fi\n"
                         "{ echo \"args:$*\"; [ -e /proc/$$/fd/57 ] && echo leaked; echo pid:$$; } > " +
                         out.string() + "\n");
  const auto signed_package = signed_of(p);
  const auto new_bytes = read_all(p);
  // An inheritable descriptor, as a library might leave one.
  swap_in_child(p, signed_package, [] { ::dup2(::open("/dev/null", O_RDONLY), 57); });
  if (HasFatalFailure()) return;
  // Same process, this test's own arguments after its name, nothing inherited.
  std::string args;
  const auto cmdline = read_all("/proc/self/cmdline");
  for (auto at = cmdline.find('\0'); at != std::string::npos && at + 1 < cmdline.size();) {
    const auto end = cmdline.find('\0', at + 1);
    args += (args.empty() ? "" : " ") + cmdline.substr(at + 1, end - at - 1);
    at = end;
  }
  EXPECT_EQ(read_all(out), "args:" + args + "\npid:" + std::to_string(child_) + "\n");
  EXPECT_EQ(read_all(target_), new_bytes);
  EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(read_all(data_ / "updates" / "zu-sync.prev"), "old engine");
  EXPECT_EQ(fs::status(data_ / "updates" / "zu-sync.prev").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(p));
}

// Another process of the user puts its own file at the package's name once
// the check is done (here: while the new engine answers "--version"): the
// swap still installs and starts the verified bytes, never the new file.
TEST_F(Swap, APackageReplacedAfterTheCheckIsNeitherCopiedNorStarted) {
  const auto out = dir_.path() / "exec.txt";
  const auto p = data_ / "updates" / "zu-sync-1.4.0-linux-x86_64";
  const auto planted = dir_.path() / "planted";
  write(planted, "#!/bin/sh\necho 'zu-sync 1.4.0'\necho planted > " + out.string() + "\n", fs::perms::owner_all);
  const auto verified_path = package("if [ \"$1\" = --version ]; then mv " + planted.string() + " " + p.string() +
                                     "; echo 'zu-sync 1.4.0'; exit 0; fi\necho verified > " + out.string() + "\n");
  const auto signed_package = signed_of(verified_path);
  const auto verified = read_all(verified_path);
  swap_in_child(p, signed_package);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(planted));  // the replacement did happen
  EXPECT_EQ(read_all(target_), verified);
  EXPECT_EQ(read_all(out), "verified\n");
}

TEST_F(Swap, MissingTargetIsCreatedWithoutPrevious) {
  fs::remove(target_);
  fs::remove(target_.parent_path());
  const auto p = package("if [ \"$1\" = --version ]; then echo 'zu-sync 1.4.0'; fi\n");
  const auto signed_package = signed_of(p);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)swap_executable(data_, p, "1.4.0", signed_package);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(target_));
  EXPECT_FALSE(fs::exists(data_ / "updates" / "zu-sync.prev"));
}

}  // namespace
}  // namespace zu::sync
