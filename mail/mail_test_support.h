// Test support for the mail module's tests (included by *_test.cpp only):
// a fixture that gives each test its own data folder with an open mail
// database, a log capture, and small SQL helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "mail/mail_db.h"

namespace mailtest {

inline std::string make_temp_dir(const char* tag) {
  const char* base = getenv("OMBRIX_TEST_TMP");
  std::string root = base != nullptr && base[0] != '\0' ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string templ = root + "/" + tag + "_XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return std::string(buffer.data());
}

// Collects every log record (masked message text) while alive.
class LogCapture {
 public:
  LogCapture() { log_set_sink(&LogCapture::sink, this); }
  ~LogCapture() { log_set_sink(nullptr, nullptr); }
  bool contains(const std::string& needle, int level = -1) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& line : lines_)
      if ((level < 0 || line.first == level) && line.second.find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) out.push_back(line.second);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  static void sink(const LogRecord* record, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->lines_.emplace_back(record->level, record->message ? record->message : "");
  }
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// A data folder of its own and the mail database open in it.
class MailDbTest : public ::testing::Test {
 public:
  static int64_t scalar_on(sqlite3* handle, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t value = -999;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }

 protected:
  void SetUp() override {
    dir_ = make_temp_dir("maildb");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    if (open_on_setup_) {
      ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    }
  }
  void TearDown() override {
    ombrix_db_close();
    platform_set_data_dir(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  sqlite3* db() { return ombrix_db_handle(); }
  std::string db_path() const { return dir_ + "/" MAIL_DB_FILE_NAME; }

  // Runs SQL on the shared connection; fails the test on error.
  void exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
  }
  int64_t scalar(const std::string& sql) { return scalar_on(db(), sql); }
  static std::string text_on(sqlite3* handle, const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string value = "<none>";
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(stmt);
    return value;
  }

  std::string dir_;
  bool open_on_setup_ = true;
};

inline void guid_of(int n, uint8_t out[16]) {
  memset(out, 0, 16);
  out[0] = 0xA5;
  out[12] = static_cast<uint8_t>(n >> 24);
  out[13] = static_cast<uint8_t>(n >> 16);
  out[14] = static_cast<uint8_t>(n >> 8);
  out[15] = static_cast<uint8_t>(n);
}

}  // namespace mailtest
