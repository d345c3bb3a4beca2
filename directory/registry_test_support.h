// Test support for the server registry tests: a unique temporary data folder
// per test, fixture loading, and a second connection for looking at the file
// the way another process would. Test builds only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory/server_registry_db.h"
#include "testing/fs_test_support.h"

namespace registry_test {

// Fixtures live in directory/testdata beside this header.
inline std::string fixture_path(const char* name) {
  return (std::filesystem::path(OMBRIX_SOURCE_ROOT) / "directory" / "testdata" / name).string();
}

// Builds a database file from an SQL fixture with a plain connection.
inline void load_sql_fixture(const std::string& db_path, const char* fixture) {
  std::string sql = test_read_file(fixture_path(fixture));
  ASSERT_FALSE(sql.empty()) << fixture;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// A read-only look at the registry file from a second connection.
class Peek {
 public:
  explicit Peek(const std::string& path) { sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr); }
  ~Peek() { sqlite3_close(db_); }
  Peek(const Peek&) = delete;
  Peek& operator=(const Peek&) = delete;

  // The first column of the first row as an integer; -1 without a row.
  int64_t integer(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      value = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return value;
  }
  // Every row, columns joined by '|', rows by '\n' (a cheap table snapshot).
  std::string dump(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return "<prepare failed>";
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(s); c++) {
        if (c) out += '|';
        if (sqlite3_column_type(s, c) == SQLITE_BLOB) {
          const unsigned char* b = static_cast<const unsigned char*>(sqlite3_column_blob(s, c));
          char hex[3];
          for (int i = 0; i < sqlite3_column_bytes(s, c); i++) {
            snprintf(hex, sizeof hex, "%02X", b[i]);
            out += hex;
          }
        } else {
          const unsigned char* t = sqlite3_column_text(s, c);
          out += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
      }
      out += '\n';
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A fresh data folder per test; the registry is closed around each test.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_close();
    dir_ = test_make_temp_dir("registry");
    ASSERT_FALSE(dir_.empty());
    db_path_ = dir_ + "/" REGISTRY_DB_FILE_NAME;
  }
  void TearDown() override {
    registry_close();
    test_remove_tree(dir_);
  }
  void open_registry() { ASSERT_EQ(registry_open(dir_.c_str()), RESULT_SUCCESS); }
  int64_t meta(const char* key) {
    Peek p(db_path_);
    return p.integer(std::string("SELECT value FROM registry_meta WHERE key='") + key + "'");
  }

  std::string dir_;
  std::string db_path_;
};

}  // namespace registry_test
