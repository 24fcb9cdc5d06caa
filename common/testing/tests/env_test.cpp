/*
 * Checks that temporary changes to environment variables and the umask are undone when their guard
 * goes out of scope, and that edits to a list of NAME=value strings touch whole names only. The
 * guard tests prepare a known state with raw libc calls, make changes through a guard in an inner
 * block, and read the raw state again after the block closes. Environment and umask belong to the
 * whole process, so a test that leaves either changed would affect those run after it.
 */
#include "zu/testing/env.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using zu::testing::EnvList;
using zu::testing::ScopedEnv;
using zu::testing::ScopedUmask;

constexpr const char* kVar = "ZU_TESTING_ENV_PROBE";

// Copies the text, because a later setenv or unsetenv may invalidate getenv's pointer. Unset gives
// nullopt, set but empty gives "".
std::optional<std::string> now() {
  const char* v = ::getenv(kVar);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

void put(const std::optional<std::string>& v) {
  if (v)
    ::setenv(kVar, v->c_str(), 1);
  else
    ::unsetenv(kVar);
}

TEST(ScopedEnv, PutsBackExactlyWhatWasThere) {
  // Before, inside, after: every pair of states, the empty value and "unset"
  // kept apart.
  const std::optional<std::string> states[] = {std::nullopt, std::string(), std::string("old value"),
                                               std::string("a=b c")};
  for (const auto& before : states)
    for (const auto& inside : states) {
      SCOPED_TRACE(std::string(before ? "'" + *before + "'" : "unset") + " -> " +
                   (inside ? "'" + *inside + "'" : "unset"));
      put(before);
      {
        ScopedEnv env;
        if (inside)
          env.set(kVar, *inside);
        else
          env.unset(kVar);
        EXPECT_EQ(now(), inside);
      }
      EXPECT_EQ(now(), before);
    }
  ::unsetenv(kVar);
}

TEST(ScopedEnv, RemembersTheValueBeforeItsFirstChange) {
  ::setenv(kVar, "first", 1);
  {
    ScopedEnv env;
    // Three changes to one name: only "first", found before the first of them, may come back.
    env.set(kVar, "second").unset(kVar).set(kVar, "third");
    EXPECT_EQ(now(), "third");
  }
  EXPECT_EQ(now(), "first");
  ::unsetenv(kVar);
  {
    ScopedEnv outer(kVar, "outer");
    {
      ScopedEnv inner;
      inner.unset(kVar);
      EXPECT_EQ(now(), std::nullopt);
    }
    EXPECT_EQ(now(), "outer");
  }
  EXPECT_EQ(now(), std::nullopt);
}

TEST(ScopedEnv, KeepsSeveralVariables) {
  ::setenv("ZU_TESTING_A", "a", 1);
  ::unsetenv("ZU_TESTING_B");
  {
    ScopedEnv env;
    env.unset("ZU_TESTING_A").set("ZU_TESTING_B", "b");
    EXPECT_EQ(::getenv("ZU_TESTING_A"), nullptr);
    EXPECT_STREQ(::getenv("ZU_TESTING_B"), "b");
  }
  EXPECT_STREQ(::getenv("ZU_TESTING_A"), "a");
  EXPECT_EQ(::getenv("ZU_TESTING_B"), nullptr);
  ::unsetenv("ZU_TESTING_A");
}

TEST(ScopedUmask, SetsAndPutsBack) {
  // The umask can be read only by setting it, so this installs 027 and keeps the previous mask for
  // the last line.
  const mode_t original = ::umask(027);
  {
    ScopedUmask mask(0);
    EXPECT_EQ(::umask(0), 0u);
    {
      ScopedUmask inner(077);
      // The probe installs the same value it expects to find, so a passing check leaves the mask
      // as it was.
      EXPECT_EQ(::umask(077), 077u);
    }
    EXPECT_EQ(::umask(0), 0u);
  }
  EXPECT_EQ(::umask(original), 027u);
}

TEST(EnvList, SetReplacesUnsetRemovesAndNamesMatchWhole) {
  EnvList env{"PATH=/bin", "PATHX=/x", "XPATH=/y", "EMPTY=", "PATH=/again"};
  zu::testing::set_var(env, "PATH", "/usr/bin");
  // Only the first PATH entry is rewritten, in place; the duplicate stays until unset_var below
  // removes both.
  EXPECT_EQ(env, (EnvList{"PATH=/usr/bin", "PATHX=/x", "XPATH=/y", "EMPTY=", "PATH=/again"}));
  EXPECT_EQ(zu::testing::get_var(env, "PATH"), "/usr/bin");
  EXPECT_EQ(zu::testing::get_var(env, "EMPTY"), "");
  EXPECT_EQ(zu::testing::get_var(env, "PAT"), std::nullopt);
  EXPECT_EQ(zu::testing::get_var(env, "MISSING"), std::nullopt);
  zu::testing::unset_var(env, "PATH");
  EXPECT_EQ(env, (EnvList{"PATHX=/x", "XPATH=/y", "EMPTY="}));
  zu::testing::set_var(env, "NEW", "v=w");
  EXPECT_EQ(env.back(), "NEW=v=w");
  EXPECT_EQ(zu::testing::get_var(env, "NEW"), "v=w");
}

TEST(EnvList, CurrentIsACopyOfThisProcesssEnvironment) {
  ScopedEnv env(kVar, "seen");
  const EnvList copy = zu::testing::current_environment();
  EXPECT_EQ(zu::testing::get_var(copy, kVar), "seen");
  ::setenv(kVar, "changed", 1);
  EXPECT_EQ(zu::testing::get_var(copy, kVar), "seen");
}

}  // namespace
