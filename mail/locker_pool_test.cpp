// Locker pool rows: status moves and their refusals, the reservation (oldest
// first, exact or minimum, capped at 25, never a duplicated code, never a
// slot-owned row), and the reservation helpers.
#include "mail/locker_pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "coins/coin_file_name.h"
#include "coins/coin_file_test_support.h"
#include "coins/wallet_folders.h"
#include "core/core_settings.h"
#include "mail/contacts.h"
#include "mail/mail_test_support.h"
#include "mail/tell_context.h"

namespace {

// status_of reads the column by plain SQL, so checks on a row do not depend on the pool functions
// being tested. The code goes into the text unescaped and must not contain a quote.
class LockerPool : public mailtest::MailDbTest {
 protected:
  int status_of(const char* code) {
    return (int)scalar(std::string("SELECT status FROM ombrix_locker_pool WHERE locker_key='") + code + "'");
  }
};

// Walks one row through reserve, release, reserve, consume and limbo, with the refusals in
// between, then does the same for a row that has an owner.
TEST_F(LockerPool, StatusMovesAndRefusals) {
  ASSERT_EQ(locker_pool_insert("AAAA-BBBB-CCCC", 1, 1, 100000000, 0), RESULT_SUCCESS);
  EXPECT_EQ(locker_pool_consume("AAAA-BBBB-CCCC"), RESULT_NOT_FOUND);  // not reserved
  EXPECT_EQ(locker_pool_release("AAAA-BBBB-CCCC"), RESULT_NOT_FOUND);
  char codes[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];
  int n = -1;
  // The row holds 100000000 units, so a minimum of 50000000 matches it; the exact reservation
  // further down needs the full amount.
  ASSERT_EQ(locker_pool_reserve_min_units(1, 50000000, 1, codes, &n), RESULT_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(codes[0], "AAAA-BBBB-CCCC");
  // Puts the row back to available, without which the next reservation would find nothing.
  EXPECT_EQ(locker_pool_release("AAAA-BBBB-CCCC"), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_reserve_exact_units(1, 100000000, 1, codes, &n), RESULT_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(locker_pool_consume("AAAA-BBBB-CCCC"), RESULT_SUCCESS);
  EXPECT_EQ(status_of("AAAA-BBBB-CCCC"), LOCKER_POOL_CONSUMED);
  // Starts from a consumed row, showing that limbo does not require the reserved status.
  EXPECT_EQ(locker_pool_mark_limbo("AAAA-BBBB-CCCC"), RESULT_SUCCESS);
  EXPECT_EQ(status_of("AAAA-BBBB-CCCC"), LOCKER_POOL_LIMBO);

  // A slot-owned reserved row is neither reserved by others nor released.
  ASSERT_EQ(locker_pool_insert("OWND-0000-0001", 0, 0, 500, 1), RESULT_SUCCESS);
  // This owner entry alone makes the release below fail, as the row itself is reserved.
  exec("INSERT INTO ombrix_funding_owners(parent_guid,pool_type,slot,locker_key) VALUES(x'01',0,0,'OWND-0000-0001')");
  EXPECT_EQ(locker_pool_release("OWND-0000-0001"), RESULT_NOT_FOUND);
  int moved = 0;
  EXPECT_EQ(locker_pool_move_reserved_to_limbo(&moved), RESULT_SUCCESS);
  // Only the owned row is still reserved here; the first one is already in limbo.
  EXPECT_EQ(moved, 1);
  // The first row is also in limbo but has type 1, so type 0 sums to 500 alone.
  EXPECT_EQ(locker_pool_sum_units(0, LOCKER_POOL_LIMBO), 500u);
}

// Uses 28 rows of 1000 units and 2 of 2000, so exact reservations of 1000 drain in steps of 25, 3
// and 0, leaving the two larger rows.
TEST_F(LockerPool, ReservationRules) {
  char codes[LOCKER_POOL_MAX_SLOTS][LOCKER_POOL_CODE_SIZE];
  int n = -1;
  for (int i = 0; i < 30; i++) {
    char code[16];
    // Gives 14 characters, within the 15 that a reservation accepts.
    snprintf(code, sizeof code, "UPLD-0000-%04d", i);
    ASSERT_EQ(locker_pool_insert(code, 0, 0, i < 28 ? 1000 : 2000, 0), RESULT_SUCCESS);
  }
  // Asks for 40 and is cut to 25, the size of the codes array.
  ASSERT_EQ(locker_pool_reserve_exact_units(0, 1000, 40, codes, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, 25);
  EXPECT_STREQ(codes[0], "UPLD-0000-0000");  // oldest first
  EXPECT_STREQ(codes[24], "UPLD-0000-0024");
  ASSERT_EQ(locker_pool_reserve_exact_units(0, 1000, 40, codes, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, 3);
  // Nothing matches any more, which is a success with a count of 0 and not an error.
  ASSERT_EQ(locker_pool_reserve_exact_units(0, 1000, 5, codes, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE), 2);
  EXPECT_EQ(locker_pool_count_min_units(0, LOCKER_POOL_AVAILABLE, 1500), 2);
  // Pool types end at 1, and below, wanted must be at least 1.
  EXPECT_EQ(locker_pool_reserve(2, 1, false, 1, codes, &n), RESULT_INVALID_PARAM);
  EXPECT_EQ(locker_pool_reserve(0, 1, false, 0, codes, &n), RESULT_INVALID_PARAM);

  // Two available rows sharing a code: nothing is reserved.
  ASSERT_EQ(locker_pool_insert("DUPL-0000-0000", 1, 0, 7, 0), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("DUPL-0000-0000", 1, 0, 7, 0), RESULT_SUCCESS);
  // The first row read already reports two rows with its code, so the transaction is rolled back
  // and both stay available.
  EXPECT_EQ(locker_pool_reserve_exact_units(1, 7, 2, codes, &n), RESULT_ERROR);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 2);
}

TEST_F(LockerPool, ReservationHelpers) {
  ASSERT_EQ(locker_pool_insert("UP01-0000-0000", 0, 0, 10, 1), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("IN01-0000-0000", 1, 0, 10, 1), RESULT_SUCCESS);
  // Zeroed, so the second slot has an empty code although slot_count is 2; the helpers have to
  // skip it.
  LockerReservation r{};
  r.slot_count = 2;
  strcpy(r.upload_codes[0], "UP01-0000-0000");
  strcpy(r.inbox_code, "IN01-0000-0000");
  r.has_inbox = 1;
  const uint8_t guid[16] = {7};
  locker_reservation_stamp_file_guid(&r, guid);
  // Both the upload and the inbox row carry the stamp: first byte 7, the other fifteen 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_locker_pool WHERE file_guid=x'07000000000000000000000000000000'"), 2);
  locker_reservation_consume_uploads(&r);
  EXPECT_EQ(status_of("UP01-0000-0000"), LOCKER_POOL_CONSUMED);
  // Consuming uploads must leave the inbox locker reserved, since it is settled by a separate
  // call.
  EXPECT_EQ(status_of("IN01-0000-0000"), LOCKER_POOL_RESERVED);
  locker_reservation_release_inbox(&r);
  EXPECT_EQ(status_of("IN01-0000-0000"), LOCKER_POOL_AVAILABLE);
}

// Statistics sum every unconsumed row by status and type; the wallet's total
// adds them to its coins; the Mail wallet never counts.
TEST_F(LockerPool, StatsAndTotals) {
  core_settings_set(200000000000000ull, 12345, 0, 0, 0, 0);  // an inbox fee above the cap
  const std::string wallet = dir_ + "/Wallets/Default", mail = dir_ + "/Wallets/Mail";
  // Both wallets get the same coin, so the zero totals for the Mail wallet come from its refusal
  // and not from empty folders.
  for (const std::string& w : {wallet, mail}) {
    ASSERT_EQ(wallet_create_folders(w.c_str()), RESULT_SUCCESS);
    char bank[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(w.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
    char name[WALLET_FILE_NAME_SIZE];
    ASSERT_EQ(coin_file_name_for_coin(name, sizeof name, 2, 77, nullptr), RESULT_SUCCESS);
    const CoinRecord coin = coin_test::make_coin(77, 2);  // 100 TK
    ASSERT_TRUE(test_write_file(std::string(bank) + "/" + name, coin_test::tkv3(coin)));
  }
  ASSERT_EQ(locker_pool_insert("U-A", 0, 1, 100, 0), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("U-R", 0, 1, 200, 1), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("I-L", 1, 1, 400, 3), RESULT_SUCCESS);
  // Funded with exactly the capped fee, so it just meets the minimum for available_inbox_fee.
  ASSERT_EQ(locker_pool_insert("I-A", 1, 1000000, 100000000000000ull, 0), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("I-C", 1, 1, 800, 2), RESULT_SUCCESS);  // consumed: never summed

  PoolStats st;
  ASSERT_EQ(ombrix_pool_stats(wallet.c_str(), &st), RESULT_SUCCESS);
  EXPECT_EQ(st.default_inbox_fee, LOCKER_POOL_INBOX_FEE_CAP);
  EXPECT_EQ(st.upload_fee_per_mb, 12345u);
  EXPECT_EQ(st.available_upload, 1);
  EXPECT_EQ(st.available_inbox_fee, 1);
  EXPECT_EQ(st.available_units, 100 + 100000000000000ull);
  EXPECT_EQ(st.reserved_units, 200u);
  EXPECT_EQ(st.limbo_units, 400u);
  EXPECT_EQ(st.upload_units, 300u);
  EXPECT_EQ(st.inbox_fee_units, 400 + 100000000000000ull);
  // 100 + 200 + 400 from the small rows, plus the large one; the consumed 800 is missing.
  EXPECT_EQ(st.total_units, 700 + 100000000000000ull);
  EXPECT_EQ(st.spendable_units, 10000000000u);
  // The floor is ten times the capped fee, 1000000000000000 units, far above the 10000000000 in
  // the Bank.
  EXPECT_EQ(st.balance_low, 1);

  EXPECT_EQ(ombrix_pool_status(wallet.c_str()), 10000000000u + 700 + 100000000000000ull);
  EXPECT_DOUBLE_EQ(ombrix_pool_wallet_total(wallet.c_str()), 1000100.000007);
  EXPECT_EQ(ombrix_pool_status(mail.c_str()), 0u);
  EXPECT_EQ(ombrix_pool_wallet_total(mail.c_str()), 0.0);
  EXPECT_EQ(ombrix_pool_status_record(mail.c_str(), &st), RESULT_INVALID_PARAM);
  ASSERT_EQ(ombrix_pool_status_record(wallet.c_str(), &st), RESULT_SUCCESS);
  EXPECT_EQ(st.reserved_units, 200u);
  // With the database closed, the record call reports an error while the plain total falls back to
  // the coins.
  ombrix_db_close();
  EXPECT_EQ(ombrix_pool_status_record(wallet.c_str(), &st), RESULT_ERROR);
  EXPECT_EQ(ombrix_pool_status(wallet.c_str()), 10000000000u);  // the coins alone
}

TEST_F(LockerPool, InboxFeeLookupTakesTheHighest) {
  core_settings_set(300000000, 0, 0, 0, 0, 0);
  exec(
      "INSERT INTO ombrix_contacts(serial_number,denomination,auto_address,inbox_fee_units) "
      "VALUES(501,1,'a501',0),(502,1,'a502',900000000)");
  // Serial 601 has no contact and 501 has a fee of 0, so both take the default; 502 asks
  // 900000000.
  TellRecipient r[3] = {{601, 1, 0, 0}, {501, 1, 0, 0}, {502, 1, 0, 0}};
  uint64_t fee = 7;
  ASSERT_EQ(ombrix_inbox_fee_lookup(r, 2, &fee), RESULT_SUCCESS);  // neither asks: the default
  EXPECT_EQ(fee, 300000000u);
  // Adding the third recipient raises the result to 900000000, the highest single fee and not a
  // sum.
  ASSERT_EQ(ombrix_inbox_fee_lookup(r, 3, &fee), RESULT_SUCCESS);
  EXPECT_EQ(fee, 900000000u);
  EXPECT_EQ(ombrix_inbox_fee_lookup(r, 0, &fee), RESULT_INVALID_PARAM);
  // The count is refused before any recipient is read, so the array of three is enough here.
  EXPECT_EQ(ombrix_inbox_fee_lookup(r, 51, &fee), RESULT_INVALID_PARAM);
  EXPECT_EQ(ombrix_inbox_fee_lookup(nullptr, 1, &fee), RESULT_INVALID_PARAM);
}

}  // namespace
