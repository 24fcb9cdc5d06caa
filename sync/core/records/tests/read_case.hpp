// Test support for reader tables: one row's result checked against what the
// row expects. Single-threaded, as the tests are.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zu/error.hpp"

namespace zu::testing {

// The result reads when `error` is empty; otherwise it fails with a text
// that holds `error`.
template <class T>
void expect_read(const Result<T>& r, std::string_view error, std::string_view name) {
  if (error.empty()) {
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return;
  }
  ASSERT_FALSE(r) << name;
  EXPECT_NE(r.error().text().find(error), std::string::npos) << name << ": " << r.error().text();
}

}  // namespace zu::testing
