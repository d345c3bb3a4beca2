// Test support for the mail module's tests (included by *_test.cpp only):
// a fixture that gives each test its own data folder with an open mail
// database, and small SQL helpers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "mail/attachments.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"

namespace mailtest {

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
    dir_ = test_make_temp_dir("maildb");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    if (open_on_setup_) {
      ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    }
  }
  void TearDown() override {
    ombrix_db_close();
    platform_set_data_dir(nullptr);
    test_remove_tree(dir_);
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
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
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

// The parent job of a send whose guid is guid_of(n), for `task`, with a
// request of one byte.
inline CoreResult parent_of(int n, const char* task, uint8_t guid_out[16]) {
  guid_of(n, guid_out);
  const uint8_t request[] = {1};
  return parent_create(guid_out, task, request, sizeof request);
}

// The message's attachment rows as listed (the list fills no data).
inline CoreResult attachment_rows(const uint8_t guid[16], std::vector<AttachmentRecord>* rows) {
  AttachmentRecord* list = nullptr;
  int count = 0;
  const CoreResult r = attachment_list(guid, &list, &count);
  if (r == RESULT_SUCCESS) rows->assign(list, list + count);
  attachment_list_free(list, count);
  return r;
}

// An outbox entry, zeroed first, of the send `guid` to one recipient
// (`serial`, `denomination`, beacon pair 0x0E0B) from the sender 2/1234: a
// request (flag 1) of `file_size` bytes on `server_count` servers, its header
// starting with the GUID.
inline void outbox_entry_fill(OutboxEntry* e, int guid, uint32_t serial, int8_t denomination, uint32_t file_size,
                              int32_t server_count) {
  memset(e, 0, sizeof *e);
  TellContext& c = e->context;
  guid_of(guid, c.file_guid);
  c.sender_denomination = 2;
  c.sender_serial_number = 1234;
  c.request_flag = 1;
  c.file_size = file_size;
  c.recipient_count = 1;
  c.recipients[0] = {serial, denomination, 0, 0x0E0B};
  c.server_count = server_count;
  memcpy(c.header, c.file_guid, 16);
}

}  // namespace mailtest
