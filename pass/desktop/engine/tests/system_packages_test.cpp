// Installing packages with administrator rights: the exact argument vector
// handed to the privilege tool (a recording stand-in here) and the error texts.
#include "zu/pass/engine/system_packages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScopedEnv;

class SystemPackages : public ::testing::Test {
 protected:
  SystemPackages() {
    std::ofstream(tool()) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (t_.path() / "args").string()
                          << "'\necho 'no se puede: ñ' >&2\nexit ${FAKE_EXIT:-0}\n";
    fs::permissions(tool(), fs::perms::owner_all);
    std::ofstream(pkg()) << "deb";
    env_.set("ZUPASS_UPDATE_PKEXEC", tool().string()).set("ZUPASS_UPDATE_KIND", "deb").unset("FAKE_EXIT");
  }
  fs::path tool() const { return t_.path() / "pkexec"; }
  fs::path pkg() const { return t_.path() / "zu-sync_0.2.1_amd64.deb"; }
  std::string args() const {
    std::ifstream in(t_.path() / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  zu::testing::TempDir t_{"zu-pkexec"};
  ScopedEnv env_;
};

TEST_F(SystemPackages, DebianPackagesGoToAptGetAsAnArgumentVector) {
  std::vector<std::string> logged;
  // A path with blanks and quotes stays one argument.
  const fs::path odd = t_.path() / "it's a \"pkg\".deb";
  std::ofstream(odd) << "deb";
  ASSERT_TRUE(install_system_packages({pkg(), odd}, [&](std::string_view l) { logged.emplace_back(l); }));
  std::string want = fs::exists("/usr/bin/apt-get")
                         ? "/usr/bin/apt-get\ninstall\n-y\n--no-install-recommends\n-o\nDPkg::Lock::Timeout=120\n"
                         : "/usr/bin/dpkg\n-i\n";
  want += fs::canonical(pkg()).string() + "\n" + fs::canonical(odd).string() + "\n";
  EXPECT_EQ(args(), want);
  EXPECT_EQ(logged, std::vector<std::string>{"actualización instalada con " + tool().string() + " (deb)"});
}

TEST_F(SystemPackages, FailuresSayUpdateManual) {
  env_.set("FAKE_EXIT", "100");
  EXPECT_EQ(install_system_packages({pkg()}).error(), "update_manual: código Some(100) no se puede: ñ\n");
  EXPECT_EQ(install_system_packages({}).error(), "update_manual: sin paquete");
  EXPECT_TRUE(install_system_packages({t_.path() / "missing.deb"}).error().starts_with("update_manual: "));
  env_.set("ZUPASS_UPDATE_PKEXEC", (t_.path() / "no-pkexec").string());
  EXPECT_EQ(install_system_packages({pkg()}).error(), "update_manual: no hay pkexec");
}

}  // namespace
}  // namespace zu::pass
