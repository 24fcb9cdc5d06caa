// A fresh state.db in a private temporary folder for each test, and the
// store's own access to its connection for the tests that write or read rows
// the named operations do not (corrupt rows, raw columns).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "db_access.hpp"
#include "store_test_util.hpp"
#include "zu/sync/store/db.hpp"

namespace zu::sync::testing {

class DbTest : public ::testing::Test {
 protected:
  explicit DbTest(std::int64_t first_seq = 1) : first_seq_(first_seq) {}
  void SetUp() override {
    auto opened = db_open(dir_.path(), first_seq_);
    ASSERT_TRUE(opened) << opened.error().text();
    db_.emplace(std::move(*opened));
  }
  Db& db() { return *db_; }
  sql::Connection& conn() { return detail::db_conn(*db_); }

  TempDir dir_;
  std::optional<Db> db_;

 private:
  std::int64_t first_seq_;
};

}  // namespace zu::sync::testing
