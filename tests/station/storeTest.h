// What the store's suites share: a test's database, and the run filter of
// a page's query parameters.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "database.h"
#include "tempDir.h"
#include "webApi.h"

// SQLite in a folder of the test's own; or the database STATION_TEST_DB
// names, fresh for each test (the PostgreSQL case of test_station_cli.py
// gives one). Open for the test, closed after it.
struct StoreTestDatabase : ::testing::Test {
  TempDir dir;
  std::string url, error;
  station::Database *db = nullptr;

  void SetUp() override {
    const char *given = getenv("STATION_TEST_DB");
    url = given != nullptr ? given : "sqlite:" + dir.path + "/s.db";
    db = station::dbOpen(url, &error);
    ASSERT_NE(db, nullptr) << error;
  }
  void TearDown() override {
    if (db != nullptr) {
      station::dbClose(db);
    }
  }
};

// The filter the page's API makes of `params`; one it refuses fails the
// test that gave it.
inline web::RunFilter filterOf(const std::multimap<std::string, std::string> &params) {
  web::RunFilter f;
  std::string error;
  EXPECT_TRUE(web::parseRunFilter(params, f, error)) << error;
  return f;
}
