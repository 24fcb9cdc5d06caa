// Installing packages with administrator rights: the exact argument vectors
// handed to the privilege tool (a recording stand-in here, that runs the
// root-side step as the test's user) and to the package tool behind it, the
// error texts, and that root only ever gets the verified bytes.
#include "zu/pass/engine/system_packages.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "recording_root.hpp"
#include "zu/crypto.hpp"
#include "zu/encoding.hpp"
#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScopedEnv;

update::PackageFile signed_file(const fs::path& p) {
  const auto bytes = root_test::slurp(p);
  return {p, update::SignedPackage{bytes.size(), hex_encode(crypto::sha256(bytes))}};
}

class SystemPackages : public ::testing::Test {
 protected:
  SystemPackages() {
    std::ofstream(pkg()) << "deb";
    env_.set("ZUPASS_UPDATE_PKEXEC", root_.tool().string())
        .set("ZUPASS_UPDATE_KIND", "deb")
        .unset("FAKE_EXIT")
        .unset("FAKE_ERR")
        .unset("PLANT_FROM");
  }
  fs::path pkg() const { return t_.path() / "zu-sync_0.2.1_amd64.deb"; }
  std::string tool_line() const {
    return fs::exists("/usr/bin/apt-get")
               ? "/usr/bin/apt-get\ninstall\n-y\n--no-install-recommends\n-o\nDPkg::Lock::Timeout=120\n"
               : "/usr/bin/dpkg\n-i\n";
  }

  zu::testing::TempDir t_{"zu-pkexec"};
  root_test::RecordingRoot root_{t_.path()};
  ScopedEnv env_;
};

TEST_F(SystemPackages, DebianPackagesGoToAptGetAsAnArgumentVector) {
  std::vector<std::string> logged;
  // A path with blanks and quotes stays one argument.
  const fs::path odd = t_.path() / "it's a \"pkg\".deb";
  std::ofstream(odd) << "odd deb";
  const auto a = signed_file(pkg()), b = signed_file(odd);
  ASSERT_TRUE(install_system_packages({a, b}, [&](std::string_view l) { logged.emplace_back(l); }));
  // pkexec runs the fixed root-side step; the packages are arguments only.
  EXPECT_EQ(root_.args(), "/bin/sh\n-c\n" + std::string(kRootInstallStep) + "\nzupass-install\n2\n" +
                              pkg().filename().string() + "\n3\n" + a.signed_package.sha256 + "\n" +
                              odd.filename().string() + "\n7\n" + b.signed_package.sha256 + "\n" + tool_line());
  // The package tool gets copies in a folder of the privileged user's own.
  const auto got = root_test::lines(tool_line());
  auto args = root_.tool_args();
  ASSERT_EQ(args.size(), got.size() + 1);  // its own name is replaced
  ASSERT_EQ(root_.folders().size(), 2u);
  const fs::path copy_a = args[args.size() - 2], copy_b = args.back();
  EXPECT_EQ(copy_a.filename(), pkg().filename());
  EXPECT_EQ(copy_b.filename(), odd.filename());
  EXPECT_EQ(copy_a.parent_path(), copy_b.parent_path());
  EXPECT_NE(copy_a.parent_path(), t_.path());
  EXPECT_FALSE(fs::exists(copy_a.parent_path()));  // gone once the step ended
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 2),
            std::vector<std::string>(got.begin() + 1, got.end()));
  EXPECT_EQ(root_.folders(), std::vector<std::string>(2, "700 " + std::to_string(::geteuid())));
  EXPECT_EQ(root_.received(1), "deb");
  EXPECT_EQ(root_.received(2), "odd deb");
  EXPECT_EQ(logged, std::vector<std::string>{"actualización instalada con " + root_.tool().string() + " (deb)"});
}

TEST_F(SystemPackages, FailuresSayUpdateManual) {
  env_.set("FAKE_EXIT", "100").set("FAKE_ERR", "no se puede: ñ");
  EXPECT_EQ(install_system_packages({signed_file(pkg())}).error(), "update_manual: código Some(100) no se puede: ñ\n");
  EXPECT_EQ(install_system_packages({}).error(), "update_manual: sin paquete");
  EXPECT_TRUE(install_system_packages({{t_.path() / "missing.deb", {3, ""}}}).error().starts_with("update_manual: "));
  env_.set("ZUPASS_UPDATE_PKEXEC", (t_.path() / "no-pkexec").string());
  EXPECT_EQ(install_system_packages({signed_file(pkg())}).error(), "update_manual: no hay pkexec");
}

TEST_F(SystemPackages, APackageThatIsNotItsSignedRecordNeverReachesRoot) {
  auto wrong_digest = signed_file(pkg());
  wrong_digest.signed_package.sha256[0] = wrong_digest.signed_package.sha256[0] == '0' ? '1' : '0';
  auto wrong_size = signed_file(pkg());
  wrong_size.signed_package.size = 4;
  const fs::path link = t_.path() / "link.deb";
  fs::create_symlink(pkg(), link);
  const update::PackageFile through_link{link, signed_file(pkg()).signed_package};
  for (const auto& file : {wrong_digest, wrong_size, through_link}) {
    EXPECT_EQ(install_system_packages({signed_file(pkg()), file}).error(), "el paquete no coincide con lo firmado");
    EXPECT_FALSE(fs::exists(t_.path() / "args"));
  }
}

// Another process of the user puts its own package at the path after the
// check: root still installs the bytes that were checked.
TEST_F(SystemPackages, APackagePlantedAfterTheCheckIsNotWhatRootInstalls) {
  const fs::path planted = t_.path() / "planted.deb";
  std::ofstream(planted) << "planted";
  env_.set("PLANT_FROM", planted.string()).set("PLANT_AT", pkg().string());
  ASSERT_TRUE(install_system_packages({signed_file(pkg())}));
  EXPECT_EQ(root_test::slurp(pkg()), "planted");  // the plant did happen
  EXPECT_EQ(root_.received(1), "deb");
}

// The privileged tool runs as root: nothing this process holds may reach it.
TEST_F(SystemPackages, ThePrivilegeToolInheritsNoDescriptor) {
  // Inheritable, as a library might leave one.
  const int stray = ::open(pkg().c_str(), O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_GE(::dup2(stray, 57), 0);
  const auto installed = install_system_packages({signed_file(pkg())});
  ::close(57);
  ::close(stray);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(root_.inherited(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zu::pass
