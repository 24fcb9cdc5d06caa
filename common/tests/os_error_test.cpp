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

// A stored row keeps only its text: the number comes back from the tail that
// os_error_text wrote, and from nothing else.
TEST(OsError, NumberInStoredText) {
  struct Case {
    std::string text;
    int err;
  };
  const Case cases[] = {
      {"escribir a: " + zu::os_error_text(ENOSPC), ENOSPC},
      {zu::os_error_text(EACCES) + ": renombrar x", 0},  // not at the end
      {"x (os error 13) (os error 28)", 28},
      {"x (os error )", 0},
      {"x (os error -5)", 0},
      {"x (os error 5a)", 0},
      {"x (os error 99999999999)", 0},
      {"No space left on device", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(zu::os_error_in_stored_text(c.text), c.err);
  }
}

}  // namespace
