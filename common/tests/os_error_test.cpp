// System error texts and Errors that keep the number.
#include "zu/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

TEST(OsError, TextsAndNumbers) {
  struct Case {
    int err;
    const char* text;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {ENOSPC, "No space left on device"},
      {EDQUOT, "Disk quota exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(zu::errno_text(c.err), c.text);
    EXPECT_EQ(zu::os_error_text(c.err), std::string(c.text) + " (os error " + std::to_string(c.err) + ")");
    const zu::Error e = zu::errno_error("abrir x", c.err);
    EXPECT_EQ(e.message(), std::string("abrir x: ") + c.text);
    EXPECT_EQ(e.os_error(), c.err);
    // Contexts added on the way out keep the number.
    EXPECT_EQ(zu::Error(e).context("outer").os_error(), c.err);
  }
  EXPECT_EQ(zu::os_error_text(99999), "Unknown error 99999 (os error 99999)");
}

}  // namespace
