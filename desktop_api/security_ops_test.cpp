#include "desktop_api/security_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/recovery_pending.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "core/file_io.h"
#include "core/task_file.h"
#include "core/transport_slot.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/status_snapshot.h"
#include "desktop_api/wallet_requests.h"
#include "mail/mail_db.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace {

constexpr char kPassword[] = "correct horse";

int64_t g_fake_now = 0;
int64_t fake_now() { return g_fake_now; }

// A started core over the simulated network whose Default wallet holds two
// coins the nodes know.
class Security : public StartedCoreTest {
 protected:
  void TearDown() override {
    desktop_api_test_set_recheck_clock(nullptr);
    StartedCoreTest::TearDown();
  }
  static void set_down(TestnetNodeKnobs* k) { k->down = 1; }
  static void set_up(TestnetNodeKnobs* k) { k->down = 0; }
  void nodes(int from, int to, void (*change)(TestnetNodeKnobs*)) {
    for (int n = from; n < to; ++n) {
      TestnetNodeKnobs knobs;
      ASSERT_EQ(RESULT_SUCCESS, testnet_get_knobs(world_.net(), n, &knobs));
      change(&knobs);
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), n, &knobs));
    }
  }
  // Encrypts the wallets under kPassword and locks the core.
  void encrypt_and_lock() {
    DesktopApiResult r;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
    CryptAllResult crypt;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_crypt_all_wallets(&ctx_, 1, &crypt, &r)) << r.message;
    EXPECT_EQ(0, crypt.outcome);
    EXPECT_EQ(2, crypt.encrypted);
    EXPECT_EQ(1u, ctx_.services_started);
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_lock_now(&ctx_, &r));
    EXPECT_EQ(1u, context_flag_load(ctx_.locked));
    EXPECT_EQ(0u, ctx_.services_started);
    EXPECT_EQ(0u, ctx_.mail_db_open);
  }
};

TEST_F(Security, PasswordTextsAreCheckedBeforeAnythingElse) {
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, "", &r));
  EXPECT_STREQ("Enter your coin encryption password", r.message);
  const std::string too_long(DESKTOP_PASSWORD_SIZE, 'p');
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, too_long.c_str(), &r));
  ASSERT_TRUE(desktop_api_security_op_try_begin(&ctx_));
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_check_password(&ctx_, kPassword, &r));
  EXPECT_STREQ("A password check is already running", r.message);
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_lock_now(&ctx_, &r));
  desktop_api_security_op_end(&ctx_);
  EXPECT_EQ(0u, desktop_api_security_op_progress(nullptr));
}

TEST_F(Security, TheRightPasswordStartsTheServicesAndAWrongOneIsRefusedBy13Nodes) {
  encrypt_and_lock();
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_start_services(&ctx_, &r));
  EXPECT_STREQ("Unlock and confirm the coin password first", r.message);

  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, "wrong horse", &r));
  EXPECT_STREQ("Incorrect password. Try again.", r.message);
  EXPECT_EQ(0u, ctx_.services_started);

  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(0u, context_flag_load(ctx_.locked));
  EXPECT_EQ(1u, ctx_.mail_db_open);
}

// How many nodes answer decides the answer: 13 refusals make the password
// incorrect; fewer refusals, outnumbering the passes, leave the check
// unfinished and the key dropped (no offline opening under it); no answer at
// all, or passes too few to confirm, offer the offline opening.
TEST_F(Security, APasswordRefusedByTooFewNodesCannotBeOpenedOffline) {
  encrypt_and_lock();
  struct Case {
    const char* password;
    int down;  // nodes 25 - down .. 24 do not answer
    DesktopApiCode code;
    const char* text;
    T10SessionState state;
  };
  const char* const kUnconfirmed = "The KALDU could not confirm the password. Check your connection or open offline.";
  const Case cases[] = {
      {"wrong horse", 12, DESKTOP_API_BAD_ARGUMENTS, "Incorrect password. Try again.", T10_NO_KEY},
      {"wrong horse", 13, DESKTOP_API_FAILED, "The password check could not finish. Try again.", T10_NO_KEY},
      {"wrong horse", 24, DESKTOP_API_FAILED, "The password check could not finish. Try again.", T10_NO_KEY},
      {"wrong horse", 25, DESKTOP_API_NOT_READY, kUnconfirmed, T10_CANDIDATE},
      {kPassword, 13, DESKTOP_API_NOT_READY, kUnconfirmed, T10_CANDIDATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password) + ", nodes down: " + std::to_string(c.down));
    nodes(25 - c.down, 25, set_down);
    DesktopApiResult r;
    EXPECT_EQ(c.code, desktop_api_check_password(&ctx_, c.password, &r));
    EXPECT_STREQ(c.text, r.message);
    EXPECT_EQ(c.state, t10_session_state());
    EXPECT_EQ(0u, ctx_.services_started);
    EXPECT_EQ(1u, context_flag_load(ctx_.locked));
    const DesktopApiCode offline = desktop_api_open_offline(&ctx_, &r);
    if (c.state == T10_CANDIDATE) {
      EXPECT_EQ(DESKTOP_API_OK, offline) << r.message;
      desktop_api_lock_now(&ctx_, &r);
    } else {
      EXPECT_EQ(DESKTOP_API_NOT_READY, offline);
      EXPECT_STREQ("Try checking the password before opening offline", r.message);
    }
    nodes(0, 25, set_up);
  }
}

TEST_F(Security, OfflineOpeningIsRecheckedUntilTheNodesConfirm) {
  encrypt_and_lock();
  nodes(0, 25, set_down);
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_check_password(&ctx_, kPassword, &r));
  EXPECT_STREQ("The KALDU could not confirm the password. Check your connection or open offline.", r.message);
  g_fake_now = 1000000;
  desktop_api_test_set_recheck_clock(fake_now);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_open_offline(&ctx_, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  EXPECT_EQ(0u, context_flag_load(ctx_.locked));
  EXPECT_EQ(1u, ctx_.mail_db_open);
  EXPECT_EQ(0u, ctx_.services_started);
  EXPECT_EQ(g_fake_now + DESKTOP_OFFLINE_RECHECK_S, ctx_.next_offline_recheck);

  desktop_api_offline_recheck(&ctx_);  // not due yet
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);  // due, nodes still down
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  EXPECT_EQ(0u, ctx_.services_started);

  nodes(0, 25, set_up);
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);
  EXPECT_EQ(0u, ctx_.offline_unconfirmed);
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_open_offline(&ctx_, &r));
}

// A password the nodes could not reach opens the mailbox offline; once more
// than 12 refuse it the core locks again and the database closes. Twelve
// refusals decide nothing.
TEST_F(Security, OfflineOpeningUnderARefusedPasswordLocksAndClosesTheDatabase) {
  encrypt_and_lock();
  nodes(0, 25, set_down);
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_check_password(&ctx_, "wrong horse", &r));
  g_fake_now = 2000000;
  desktop_api_test_set_recheck_clock(fake_now);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_open_offline(&ctx_, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.mail_db_open);
  EXPECT_TRUE(ombrix_db_is_open());

  nodes(0, 12, set_up);  // 12 answer, all refuse
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  EXPECT_EQ(0u, context_flag_load(ctx_.locked));
  EXPECT_TRUE(ombrix_db_is_open());

  nodes(12, 13, set_up);  // the 13th refusal
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);
  EXPECT_EQ(0u, ctx_.offline_unconfirmed);
  EXPECT_EQ(1u, context_flag_load(ctx_.locked));
  EXPECT_EQ(0u, ctx_.mail_db_open);
  EXPECT_FALSE(ombrix_db_is_open());
  EXPECT_EQ(0u, ctx_.services_started);
  EXPECT_EQ(T10_NO_KEY, t10_session_state());

  nodes(0, 25, set_up);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(1u, ctx_.mail_db_open);
}

std::atomic<int> g_reports{0};
void cancel_at_first_report(DesktopApiContext* context, uint32_t) {
  if (g_reports++ == 0) desktop_api_security_op_cancel(context);
}

// The first encryption of 62 plaintext files, cancelled at its first progress
// report: the run answers 6 with the cancelled note, the task is cancelled,
// the key being established is dropped and the core stays locked over the
// mixed wallet; the password then confirmed on the nodes finishes the job.
TEST_F(Security, EncryptionCancelledHalfWayRollsTheNewKeyBack) {
  const std::string bank = world_.default_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 32000, 60, bank.c_str(), nullptr));
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  ASSERT_TRUE(t10_session_is_establishing_ready());

  g_reports = 0;
  desktop_api_test_set_crypt_progress_hook(cancel_at_first_report);
  CryptAllResult crypt;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_crypt_all_wallets(&ctx_, 1, &crypt, &r));
  desktop_api_test_set_crypt_progress_hook(nullptr);
  EXPECT_EQ(RESULT_CANCELLED, crypt.outcome);
  EXPECT_NE(nullptr, strstr(r.message, "; cancelled. Re-enter the password and finish encrypting any mixed wallets."))
      << r.message;
  EXPECT_GT(crypt.encrypted, 0);
  EXPECT_LT(crypt.encrypted, 62);
  char status[TASK_STATUS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, task_read_status(crypt.task_id, status, sizeof status, nullptr, nullptr, 0));
  EXPECT_STREQ(TASK_STATUS_CANCELLED, status);
  EXPECT_EQ(T10_NO_KEY, t10_session_state());
  EXPECT_FALSE(t10_session_is_establishing_ready());
  EXPECT_EQ(1u, context_flag_load(ctx_.locked));
  EXPECT_EQ(0u, ctx_.services_started);
  uint32_t type10 = 0, plaintext = 0;
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&type10, &plaintext, nullptr));
  EXPECT_EQ((uint32_t)crypt.encrypted, type10);
  EXPECT_EQ(62u - type10, plaintext);

  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.services_started);
  CryptAllResult rest;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_crypt_all_wallets(&ctx_, 1, &rest, &r)) << r.message;
  EXPECT_EQ(62 - crypt.encrypted, rest.encrypted);
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&type10, &plaintext, nullptr));
  EXPECT_EQ(62u, type10);
  EXPECT_EQ(0u, plaintext);
}

TEST_F(Security, DecryptingWithAnExportJournalPendingChangesNoCoinFile) {
  encrypt_and_lock();
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/.export-journal", std::string("pending")));
  uint32_t type10 = 0;
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&type10, nullptr, nullptr));
  CryptAllResult crypt;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_crypt_all_wallets(&ctx_, 0, &crypt, &r));
  EXPECT_NE(nullptr, strstr(r.message, "interrupted coin export pending"));
  EXPECT_EQ(1, crypt.outcome);
  EXPECT_EQ(0, crypt.decrypted);
  uint32_t after = 0;
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&after, nullptr, nullptr));
  EXPECT_EQ(type10, after);
}

// A locker journal cut short (nothing after its magic) can never finish:
// pending, it refuses bulk encryption; the start parks it (kept, counted
// once). Then encryption runs, and the status and the next add funds report
// the parked journal. (A download no longer leaves a journal that 13 nodes
// could park: an empty locker is downloaded without one, and a journal whose
// seeds may hold coins is kept until they are recovered.)
TEST_F(Security, ALockerJournalThatCanNeverFinishIsParkedReportedAndNoLongerBlocksEncryption) {
  constexpr const char* kWrongCode = "WRNG-CODE-0001";
  std::string path;
  ASSERT_EQ(RESULT_SUCCESS,
            recovery_journal_path(world_.default_wallet().c_str(),
                                  recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION).c_str(), &path));
  ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir((world_.default_wallet() + "/" RECOVERY_FOLDER_NAME).c_str(), true));
  ASSERT_TRUE(test_write_file(path, std::string(RECOVERY_JOURNAL_MAGIC)));
  ASSERT_EQ(1, wallet_recovery_pending_in(world_.default_wallet().c_str()));  // what refuses bulk encryption
  DesktopApiResult r;

  BootRecoveryReport report;
  ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(core_transport(), &report));
  EXPECT_EQ(1, report.journals_parked);
  EXPECT_EQ(0, wallet_recovery_pending_count());
  EXPECT_EQ(1, recovery_journal_parked_count(world_.default_wallet().c_str()));
  ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(core_transport(), &report));
  EXPECT_EQ(0, report.journals_parked);  // counted once

  const std::string note = "1 interrupted coin operation(s) could never finish";
  std::unique_ptr<ApiStatusSnapshot> status(new ApiStatusSnapshot());
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_security_status_text(&ctx_, 0, status.get(), &r)) << r.message;
  EXPECT_NE(std::string(status->security_details).find("Default: " + note), std::string::npos)
      << status->security_details;

  ApiAddFunds added;
  EXPECT_NE(DESKTOP_API_OK, desktop_api_wallet_add_funds(&ctx_, kWrongCode, &added, &r));
  EXPECT_EQ(1, added.journals_parked);
  EXPECT_NE(std::string(r.message).find(note), std::string::npos) << r.message;
  EXPECT_NE(std::string(added.note).find(note), std::string::npos) << added.note;

  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  CryptAllResult crypt;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_crypt_all_wallets(&ctx_, 1, &crypt, &r)) << r.message;
  EXPECT_EQ(0, crypt.outcome);
  EXPECT_EQ(2, crypt.encrypted);
  EXPECT_EQ(1, recovery_journal_parked_count(world_.default_wallet().c_str()));  // its bytes kept
}
// Locker download journals that can never finish and are never parked: one
// an older version wrote (no coin list, and its download may have gone out),
// and one whose renumbered coins found no room in it. Every start keeps them
// and bulk encryption stays refused. Security names each journal and what it
// means, and the refusal says a journal is pending.
TEST_F(Security, ALockerJournalThatCanNeverBeDecidedIsNamedInTheStatus) {
  constexpr const char* kOldCode = "OLDB-UILD-0001";
  const struct {
    uint8_t version;  // on disk: 1 8/8 may have gone out; 4 and coins found no room
    const char* says;
  } kJournals[] = {{1, " (from an older version) names no coins"},
                   {4, ": coins its download took found no room in it"}};
  std::vector<std::string> names;
  ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir((world_.default_wallet() + "/" RECOVERY_FOLDER_NAME).c_str(), true));
  for (const auto& journal : kJournals) {
    std::vector<uint8_t> payload = {journal.version, 0, (uint8_t)strlen(kOldCode)};
    payload.insert(payload.end(), kOldCode, kOldCode + strlen(kOldCode));
    payload.resize(payload.size() + 25 * 16, 0x5A);
    payload.insert(payload.end(), {0, 0});  // no coin
    names.push_back(recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION));
    ASSERT_EQ(RESULT_SUCCESS, recovery_journal_write(world_.default_wallet().c_str(), names.back().c_str(),
                                                     payload.data(), payload.size()));
  }
  BootRecoveryReport report;
  coin_boot_recovery(core_transport(), &report);
  EXPECT_EQ(0, report.journals_parked);
  ASSERT_EQ(2, wallet_recovery_pending_in(world_.default_wallet().c_str()));

  DesktopApiResult r;
  std::unique_ptr<ApiStatusSnapshot> status(new ApiStatusSnapshot());
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_security_status_text(&ctx_, 0, status.get(), &r)) << r.message;
  const std::string details = status->security_details;
  for (size_t j = 0; j < names.size(); ++j)
    EXPECT_NE(details.find("Default: locker download journal Recovery/" + names[j] + kJournals[j].says),
              std::string::npos)
        << details;
  EXPECT_NE(details.find("encrypting or decrypting the wallets is refused"), std::string::npos) << details;

  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  CryptAllResult crypt;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_crypt_all_wallets(&ctx_, 1, &crypt, &r));
  EXPECT_NE(nullptr, strstr(r.message, "refused: a recovery journal is pending")) << r.message;
  EXPECT_EQ(0, crypt.encrypted);
}

}  // namespace
