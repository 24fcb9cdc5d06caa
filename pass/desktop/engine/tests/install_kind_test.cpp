// The install kind from its facts: the forcing variable, the install-kind
// file, the dpkg list files and the rpm query, each in a temporary root; and
// the remote-session test.
#include "zu/pass/engine/install_kind.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zu/testing/env.hpp"
#include "zu/testing/temp_dir.hpp"

namespace zu::pass {
namespace {

namespace fs = std::filesystem;
using zu::testing::ScopedEnv;

// Points every place the detection looks at into a temporary root, so the packages of the machine
// running the tests do not count. The executable is just a path here: the tests compare it and no
// file is made for it.
class InstallKind : public ::testing::Test {
 protected:
  InstallKind() {
    // Each of these could settle the kind before the files in the temporary root are looked at.
    env_.unset("ZUPASS_UPDATE_KIND").unset("APPIMAGE").unset("FLATPAK_ID");
    probe_.executable = t_.path() / "usr" / "bin" / "zupass";
    probe_.flatpak_info = t_.path() / ".flatpak-info";
    probe_.dpkg_info = t_.path() / "dpkg" / "info";
    probe_.rpm_tools = {t_.path() / "bin" / "rpm"};
    probe_.rpm_databases = {t_.path() / "var" / "lib" / "rpm"};
    fs::create_directories(probe_.dpkg_info);
  }
  void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Clears the log first, so logged_ holds the lines of the latest call alone.
  std::optional<std::string> kind() {
    logged_.clear();
    return compute_install_kind(probe_, [&](std::string_view l) { logged_.emplace_back(l); });
  }
  // Found from the executable: ../share/zupass beside its bin folder.
  fs::path kind_file() const { return t_.path() / "usr" / "share" / "zupass" / "install-kind"; }

  zu::testing::TempDir t_{"zu-kind"};
  ScopedEnv env_;
  InstallProbe probe_;
  std::vector<std::string> logged_;
};

// Set but empty still decides, and means no kind. "Deb" keeps its capital, unlike the word in the
// file, which is put in lower case.
TEST_F(InstallKind, TheVariableWinsVerbatimAndLogsNothing) {
  env_.set("ZUPASS_UPDATE_KIND", "");
  EXPECT_EQ(kind(), std::nullopt);
  EXPECT_TRUE(logged_.empty());
  env_.set("ZUPASS_UPDATE_KIND", "Deb");
  EXPECT_EQ(kind(), std::optional<std::string>("Deb"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(InstallKind, TheFileWordComesBeforeThePackageDatabases) {
  write(kind_file(), " DEB\n");
  EXPECT_EQ(kind(), std::optional<std::string>("deb"));
  EXPECT_EQ(logged_, std::vector<std::string>{"tipo de instalación: Some(\"deb\")"});
  // On its own this list would give "deb", so the empty result below shows that an unknown word
  // ends the search.
  write(probe_.dpkg_info / "zupass.list", probe_.executable->string() + "\n");
  write(kind_file(), "snap");
  EXPECT_EQ(kind(), std::nullopt);  // a word it does not know, and no look at dpkg
  EXPECT_EQ(logged_, std::vector<std::string>{"tipo de instalación: None"});
  // An overlong text counts as no word at all, unlike "snap", so the dpkg list written above is
  // now used.
  write(kind_file(), std::string(32, 'a'));
  EXPECT_EQ(kind(), std::optional<std::string>("deb"));  // too long: no word, dpkg decides
}

TEST_F(InstallKind, DpkgListFilesNameTheExecutable) {
  // The architecture suffix in the file name and the blanks and carriage return after the path
  // must not prevent a match.
  write(probe_.dpkg_info / "zupass:amd64.list", "/usr\n" + probe_.executable->string() + "  \r\n");
  EXPECT_EQ(kind(), std::optional<std::string>("deb"));
  fs::remove(probe_.dpkg_info / "zupass:amd64.list");
  // The list names the executable, but it belongs to a package with another name.
  write(probe_.dpkg_info / "zupass-extra.list", probe_.executable->string() + "\n");
  EXPECT_EQ(kind(), std::nullopt);
}

TEST_F(InstallKind, RpmNeedsADatabaseAndATool) {
  fs::create_directories(probe_.rpm_databases[0]);
  EXPECT_EQ(kind(), std::nullopt);  // no tool
  write(probe_.rpm_tools[0], "#!/bin/sh\n[ \"$1 $2\" = \"-qf --quiet\" ] && exit 0\nexit 1\n");
  fs::permissions(probe_.rpm_tools[0], fs::perms::owner_all);
  EXPECT_EQ(kind(), std::optional<std::string>("rpm"));
  // The tool would still say yes; without the database folder it does not count.
  fs::remove(probe_.rpm_databases[0]);
  EXPECT_EQ(kind(), std::nullopt);
}

TEST_F(InstallKind, AppImageAndFlatpakStopDetection) {
  // Would give "deb" if the search got as far as dpkg.
  write(probe_.dpkg_info / "zupass.list", probe_.executable->string() + "\n");
  // Being set is enough, even with an empty value.
  env_.set("APPIMAGE", "");
  EXPECT_EQ(kind(), std::optional<std::string>("appimage"));
  env_.unset("APPIMAGE");
  write(probe_.flatpak_info, "");
  EXPECT_EQ(kind(), std::optional<std::string>("flatpak"));
  InstallFacts want;
  want.flatpak = true;
  // All other facts keep their defaults, so nothing after the Flatpak test was recorded.
  EXPECT_EQ(detect_install_kind("zupass", probe_), want);
}

// ZUPASS_REMOTE overrides the SSH variables both ways: "0" wins over a live SSH_CONNECTION and "1"
// needs none. Without it, an empty SSH_TTY does not count as a session.
TEST(RemoteSession, TheVariableDecidesElseSsh) {
  struct Case {
    std::optional<const char*> remote, ssh_tty, ssh_connection;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false}, {std::nullopt, "", std::nullopt, false},
      {std::nullopt, "/dev/pts/1", std::nullopt, true},  {"0", std::nullopt, "1.2.3.4 1 5.6.7.8 22", false},
      {"1", std::nullopt, std::nullopt, true},          {std::nullopt, std::nullopt, "1.2.3.4 1 5.6.7.8 22", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    // Cleared for each row, so running the tests over SSH does not change the result.
    env.unset("SSH_CLIENT");
    c.remote ? env.set("ZUPASS_REMOTE", *c.remote) : env.unset("ZUPASS_REMOTE");
    c.ssh_tty ? env.set("SSH_TTY", *c.ssh_tty) : env.unset("SSH_TTY");
    c.ssh_connection ? env.set("SSH_CONNECTION", *c.ssh_connection) : env.unset("SSH_CONNECTION");
    EXPECT_EQ(is_remote_session(), c.want);
  }
}

}  // namespace
}  // namespace zu::pass
