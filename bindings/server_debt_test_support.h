// Test support for the withdrawal-debt tests of the bindings and the window:
// a data folder with hosting.sqlite made and migrated, a registered Mail
// wallet, and a desktop context naming the folder for the in-process server
// handler. Header only, so the window's tests share it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/paths.h"
#include "core/sql.h"
#include "desktop_api/desktop_api_context.h"
#include "hosting/hosting_state.h"
#include "hosting/identity_keys.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"

class ServerDebtFolder {
 protected:
  explicit ServerDebtFolder(const char* tag) : dir_(tag) {}

  // From SetUp, under ASSERT_NO_FATAL_FAILURE.
  void debt_folder_make() {
    data_ = dir_.path();
    ASSERT_EQ(0, paths_data_dir_override(data_.c_str()));
    sqlite3* db = nullptr;
    ASSERT_EQ(0, hosting_db_open(data_.c_str(), 1, &db));
    const bool made = hosting_db_bootstrap(db) == 1 && hosting_schema_migrate(db) == 1;
    sqlite3_close(db);
    ASSERT_TRUE(made) << "hosting.sqlite was not made in " << data_;
    mail_ = data_ + "/Wallets/Mail";
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(mail_.c_str()));
    ASSERT_TRUE(test_write_file(data_ + "/" + WALLET_REGISTRY_FILE, mail_ + "\n"));
    wallet_registry_clear();
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_load(data_.c_str()));
    desktop_ = std::make_unique<DesktopApiContext>();
    snprintf(desktop_->client_data_path, sizeof desktop_->client_data_path, "%s", data_.c_str());
  }
  // From TearDown: what the process keeps between tests.
  void debt_folder_forget() {
    hosting_identity_coin_present_hook_set(nullptr);
    wallet_registry_clear();
    paths_data_dir_override(nullptr);
  }

  void exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(0, hosting_db_open(data_.c_str(), 0, &db));
    EXPECT_EQ(SQLITE_OK, sql_exec(db, sql.c_str())) << sql;
    sqlite3_close(db);
  }
  // The first column of the first row, or -999.
  int64_t scalar(const std::string& sql) {
    sqlite3* db = nullptr;
    if (hosting_db_open(data_.c_str(), 0, &db) != 0) return -999;
    int64_t out = -999;
    {
      SqlStmt s;
      if (s.prepare(db, sql.c_str()) == SQLITE_OK && sqlite3_step(s.stmt) == SQLITE_ROW)
        out = sqlite3_column_int64(s, 0);
    }
    sqlite3_close(db);
    return out;
  }
  void coin_to_mail(int8_t dn, uint32_t sn) {
    const CoinRecord coin = test_coin(dn, sn, 3);
    char bank[WALLET_PATH_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, wallet_folder_path(mail_.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank));
    ASSERT_TRUE(test_write_file(std::string(bank) + "/" + test_coin_file_name(coin), test_coin_tkv3(coin)));
  }
  // Makes dn.sn the hosting's own identity.
  void current_identity(int32_t dn, uint32_t sn) {
    sqlite3* db = nullptr;
    ASSERT_EQ(0, hosting_db_open(data_.c_str(), 0, &db));
    HostingStatePtr st = hosting_state_new();
    bool written = hosting_row_read(db, st.get()) == 1;
    if (written) {
      st->dn = dn;
      st->sn = sn;
      written = hosting_row_write(db, st.get()) == 1;
    }
    sqlite3_close(db);
    ASSERT_TRUE(written) << "the hosting row was not rewritten";
  }

  TestDir dir_;
  std::string data_, mail_;
  std::unique_ptr<DesktopApiContext> desktop_;
};
