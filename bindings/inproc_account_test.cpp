// The account group's table filling and its directory, pass phrase, status
// snapshot, setup, update and support slots over a started core, the
// simulated nodes' directory and the local mirror.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_test_support.h"
#include "bindings/inproc_binding.h"
#include "desktop_api/context_flags.h"
#include "directory/hyl_local.h"
#include "directory/mail_identity.h"
#include "testnet/coin_service.h"

namespace fs = std::filesystem;

namespace {

// The filled table is read back as a flat array of words, so one loop checks both the slots this
// group must fill and those it must leave null. inproc_ops_init runs the mail, transfer and
// account fillers in turn over one table, so a stray write here would replace another group's
// function.
TEST(InprocAccountFill, FillsSlots25To46And49And55To60Only) {
  CoreOps ops{};
  inproc_fill_account_ops(&ops);
  void* words[CORE_OPS_WORDS];
  // The memcpy below copies the whole table, so the array and the struct must match in size to the
  // byte.
  static_assert(sizeof words == sizeof ops, "the table is 65 words");
  memcpy(words, &ops, sizeof words);
  for (int slot = 0; slot < CORE_OPS_WORDS; slot++) {
    // 22 slots, then one, then six: 29 in all. The gap at 50..54 belongs to the mail group.
    const bool mine = (slot >= 25 && slot <= 46) || slot == 49 || (slot >= 55 && slot <= 60);
    EXPECT_EQ(words[slot] != nullptr, mine) << "slot " << slot;
  }
  inproc_fill_account_ops(nullptr);  // nothing to fill, nothing happens
}

// Resets the mail identity before and after each test, so an identity resolved in one test cannot
// show up in the next. Tests therefore start with no identity and call give_identity when they
// need one.
class InprocDirectory : public InprocAccountTest {
 protected:
  void SetUp() override {
    InprocAccountTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be checked for
    // here before going on.
    if (HasFatalFailure()) return;
    mail_identity_test_reset();
  }
  void TearDown() override {
    mail_identity_test_reset();
    InprocAccountTest::TearDown();
  }
  // The identity coin (serial 4242) in the Mail wallet's Bank.
  void give_identity() {
    // The coin must be in the Bank before the resolve, which is given the wallets folder to look
    // through. A failed ASSERT leaves only this helper; the calling test carries on and fails at
    // its next step.
    ASSERT_EQ(testnet_issue_coins(world_.net(), 1, 4242, 1, bank(world_.mail_wallet()).c_str(), nullptr),
              RESULT_SUCCESS);
    ASSERT_EQ(mail_identity_resolve(world_.wallets().c_str()), RESULT_SUCCESS);
  }
  // Posts a profile with a fixed description and symbols 3 and 4, which the read-back test
  // compares. Fields not set here stay zero, and the node count and text go straight to the
  // caller's variables.
  CoreCode post(const char* first, const char* last, const char* fee, int32_t* nodes, char* text, size_t size) {
    DirectoryProfile profile{};
    str_copy_bounded(profile.first_name, sizeof profile.first_name, first);
    str_copy_bounded(profile.last_name, sizeof profile.last_name, last);
    str_copy_bounded(profile.description, sizeof profile.description, "maths");
    str_copy_bounded(profile.inbox_fee, sizeof profile.inbox_fee, fee);
    profile.first_symbol = 3;
    profile.second_symbol = 4;
    return ops_.directory_profile_post(st(), &profile, nodes, text, size);
  }
};

// Follows one profile through three ways of reading it: from the nodes by address, from the local
// mirror, and by a name search. The identity must come first, because a post without it fails.
TEST_F(InprocDirectory, APostedProfileReadsBackFromTheNodesAndTheMirror) {
  give_identity();
  int32_t nodes = -1;
  char text[64];
  ASSERT_EQ(post("Ada", "Lovelace", "2.5", &nodes, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_EQ(nodes, 25);
  EXPECT_STREQ(text, "Saved to 25 of 25 KALDU servers");

  DirectoryUser user;
  ASSERT_EQ(ops_.directory_user_get(st(), 1, 4242, &user, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_EQ(user.registered, 1);
  EXPECT_EQ(user.serial_number, 4242);
  EXPECT_STREQ(user.first_name, "Ada");
  EXPECT_STREQ(user.inbox_fee, "2.5");
  EXPECT_EQ(user.first_symbol, 3);
  EXPECT_GE(user.pass_count, 2);  // the nodes whose answers agreed

  struct Lookup {
    int32_t denomination;
    uint64_t serial;
    CoreCode code;
  };
  // 4242 + 2^32 is 4294971538, whose low 32 bits are 4242 again. A lookup that narrowed the serial
  // number would find Ada's profile there instead of nothing.
  const Lookup lookups[] = {
      {1, 4242, CORE_CODE_DONE},
      {2, 4242, CORE_CODE_NOT_FOUND},                      // held under another denomination
      {1, 4242 + (1ULL << 32), CORE_CODE_NOT_FOUND},       // no serial number has more than 32 bits
      {1, UINT64_MAX, CORE_CODE_NOT_FOUND},                // would be the mirror's "any serial"
      {1, 4243, CORE_CODE_NOT_FOUND},
  };
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.serial);
    DirectoryUser local;
    // The null state shows that the mirror lookup works without a core context. The record starts
    // uninitialised, so the check of registered also proves that a miss writes it.
    EXPECT_EQ(ops_.directory_local_lookup(nullptr, l.denomination, l.serial, &local), l.code);
    EXPECT_EQ(local.registered, l.code == CORE_CODE_DONE ? 1 : 0);
    if (l.code == CORE_CODE_DONE) {
      EXPECT_STREQ(local.last_name, "Lovelace");
      EXPECT_STREQ(local.inbox_fee, "2.5");
      EXPECT_STREQ(local.description, "maths");
    }
  }

  DirectorySearchRow rows[4];
  int32_t count = -1;
  ASSERT_EQ(ops_.directory_search(st(), "Ada", "", rows, 4, &count, text, sizeof text), CORE_CODE_DONE);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].serial_number, 4242);
  // The address spells the serial number in base 256: 4242 = 16 * 256 + 146.
  EXPECT_STREQ(rows[0].address, "16.146@byte");
}

TEST_F(InprocDirectory, TheStatusSnapshotShowsTheMailboxIdentity) {
  SetupStatus out;
  // The text buffer is optional for this slot: null with size 0 is accepted.
  ASSERT_EQ(ops_.status_snapshot(st(), &out, nullptr, 0), CORE_CODE_DONE);
  EXPECT_EQ(out.identity_present, 0);
  EXPECT_STREQ(out.identity_address, "");
  give_identity();
  ASSERT_EQ(ops_.status_snapshot(st(), &out, nullptr, 0), CORE_CODE_DONE);
  EXPECT_EQ(out.identity_present, 1);
  EXPECT_EQ(out.identity_exists, 1);
  EXPECT_STREQ(out.identity_address, "16.146@byte");
}

TEST_F(InprocDirectory, AnUnpublishedUserIsNotFoundWithTheAskedAddress) {
  DirectoryUser user;
  char text[64];
  // Not found is an answer, not an empty record: registered is 0, but the asked denomination and
  // serial number are still filled in.
  ASSERT_EQ(ops_.directory_user_get(st(), 1, 9999, &user, text, sizeof text), CORE_CODE_NOT_FOUND) << last_error();
  EXPECT_EQ(user.registered, 0);
  EXPECT_EQ(user.denomination, 1);
  EXPECT_EQ(user.serial_number, 9999);

  // A serial number above 32 bits is refused here, while directory_local_lookup answers not found
  // for the same kind of number.
  EXPECT_EQ(ops_.directory_user_get(st(), 1, 9999 + (1ULL << 32), &user, text, sizeof text), CORE_CODE_REFUSED);
  EXPECT_STREQ(text, "serial number out of range");
}

// Separates the two kinds of failure: FAILED comes with the core's text, which is also kept as the
// state's last error, and REFUSED means that the arguments were turned down with a text of their
// own.
TEST_F(InprocDirectory, FailuresCarryTheCoresTextAndCode) {
  char text[128];
  int32_t nodes = -1;
  // No identity coin yet: the core cannot sign a post or read the lists.
  EXPECT_EQ(post("Ada", "", "", &nodes, text, sizeof text), CORE_CODE_FAILED);
  EXPECT_NE(text[0], '\0');
  EXPECT_STREQ(text, last_error());
  // The count was preset to -1, so 0 shows that a failed post still writes it.
  EXPECT_EQ(nodes, 0);
  CoreHylListEntry entries[4];
  int32_t count = -1;
  EXPECT_EQ(ops_.hyl_list_get(st(), entries, 4, &count, text, sizeof text), CORE_CODE_FAILED);
  EXPECT_STREQ(text, last_error());

  DirectorySearchRow rows[4];
  // Bad arguments get their own text even though no identity coin is present, so these checks do
  // not depend on one.
  EXPECT_EQ(ops_.directory_search(st(), "", "", rows, 4, &count, text, sizeof text), CORE_CODE_REFUSED);
  EXPECT_STREQ(text, "enter a first or last name");
  EXPECT_EQ(ops_.hyl_list_set(st(), 1, 777, "grey", text, sizeof text), CORE_CODE_REFUSED);
  EXPECT_STREQ(text, "list_type must be white or black");
}

// Adds, reads, removes and reads again. Nothing in this test publishes a profile for serial number
// 777, so an address can be listed without one. The last read must bring the count down from 1 to
// 0 rather than leave it untouched.
TEST_F(InprocDirectory, AnAddressGoesOnTheBlockListAndOffAgain) {
  give_identity();
  char text[64];
  ASSERT_EQ(ops_.hyl_list_set(st(), 1, 777, "black", text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_STREQ(text, "Added to list");
  CoreHylListEntry entries[4];
  int32_t count = -1;
  ASSERT_EQ(ops_.hyl_list_get(st(), entries, 4, &count, text, sizeof text), CORE_CODE_DONE) << last_error();
  ASSERT_EQ(count, 1);
  EXPECT_EQ(entries[0].serial_number, 777);
  EXPECT_EQ(entries[0].denomination, 1);
  EXPECT_STREQ(entries[0].list_type, "black");
  ASSERT_EQ(ops_.hyl_list_remove(st(), 1, 777, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_STREQ(text, "Removed from list");
  ASSERT_EQ(ops_.hyl_list_get(st(), entries, 4, &count, text, sizeof text), CORE_CODE_DONE);
  EXPECT_EQ(count, 0);
}

// ---------------------------------------------------------------------------
// Pass phrases

TEST(InprocPassphrase, SixteenBytesMakeEightGroupsOfTheSixteenSyllables) {
  // Pass phrases need no started core: the table is filled by hand and the state passed is null.
  CoreOps ops{};
  inproc_fill_account_ops(&ops);
  // One byte too short: eight groups of 8 letters and seven spaces make 71 characters, and the
  // terminator makes 72. The fill with 'x' shows that a failure empties the buffer instead of
  // leaving old bytes or a cut phrase.
  char small[71];
  memset(small, 'x', sizeof small);
  EXPECT_EQ(ops.random_passphrase(nullptr, small, sizeof small), CORE_CODE_FAILED);
  EXPECT_STREQ(small, "");

  // Sixteen syllables carry 4 bits each, so two make a byte, the four in a group make two bytes,
  // and eight groups hold all 16 bytes.
  const std::set<std::string> syllables = {"ba", "ce", "di", "fo", "gu", "ha", "je", "ki",
                                           "lo", "mu", "na", "pe", "ri", "so", "tu", "ve"};
  std::set<std::string> seen;
  for (int round = 0; round < 2; round++) {
    char phrase[72];
    memset(phrase, 'x', sizeof phrase);
    ASSERT_EQ(ops.random_passphrase(nullptr, phrase, sizeof phrase), CORE_CODE_DONE);
    ASSERT_EQ(strlen(phrase), 71u);
    for (size_t group = 0; group < 8; group++) {
      // A group and its space take 9 characters: group 2 starts at 18, and the space before it is
      // at 17.
      const size_t at = group * 9;
      if (group > 0) {
        EXPECT_EQ(phrase[at - 1], ' ');
      }
      for (size_t s = 0; s < 4; s++)
        EXPECT_EQ(syllables.count(std::string(phrase + at + s * 2, 2)), 1u) << phrase;
    }
    seen.insert(phrase);
  }
  EXPECT_EQ(seen.size(), 2u);  // 128 random bits: two phrases never repeat
}

// ---------------------------------------------------------------------------
// Status snapshot

struct StepLog {
  // One entry for each report, in order of arrival, as {step, total, value}.
  std::vector<std::vector<int32_t>> calls;
};

void record_step(void* user, int32_t step, int32_t total, int32_t value) {
  static_cast<StepLog*>(user)->calls.push_back({step, total, value});
}

using InprocSnapshot = InprocAccountTest;

TEST_F(InprocSnapshot, ReportsVersionsFoldersAndCoinFiles) {
  SetupStatus out;
  // Preset so that the check below proves a successful call clears the text.
  char text[16] = "stale";
  ASSERT_EQ(ops_.status_snapshot(st(), &out, text, sizeof text), CORE_CODE_DONE);
  EXPECT_STREQ(text, "");
  EXPECT_STREQ(out.program, "Ombrix");
  EXPECT_STREQ(out.disclaimer, app_about_text());
  EXPECT_STREQ(out.current_version, "10.01.2026");
  EXPECT_STREQ(out.latest_version, "10.01.2026");
  EXPECT_EQ(out.update_required, 0);
  EXPECT_EQ(out.on_usb, 1);
  EXPECT_EQ(out.root_path, world_.client_data());
  EXPECT_EQ(out.wallets_folder, world_.wallets());
  EXPECT_EQ(out.mail_wallet_path, world_.mail_wallet());
  EXPECT_NE(out.themes_folder[0], '\0');
  EXPECT_NE(out.server_folder[0], '\0');
  EXPECT_EQ(out.login_required, 0);
  EXPECT_EQ(out.key_set, 0);
  EXPECT_STREQ(out.key_state, "none");  // plaintext coin files, no password
  // The two coins that the fixture puts in the Default wallet's Bank, one file each.
  EXPECT_EQ(out.plaintext_file_count, 2);
  EXPECT_EQ(out.encrypted_file_count, 0);
  EXPECT_EQ(out.identity_present, 0);
}

TEST_F(InprocSnapshot, ReportsStepsZeroToSixOnlyWithAProgressFunction) {
  SetupStatus out;
  ASSERT_EQ(ops_.status_snapshot(st(), &out, nullptr, 0), CORE_CODE_DONE);  // no function: nothing to call
  StepLog log;
  // Set directly rather than through inproc_state_set_progress, because the snapshot runs on this
  // same thread and nothing else reads the pair.
  state_->progress_fn = record_step;
  state_->progress_user = &log;
  ASSERT_EQ(ops_.status_snapshot(st(), &out, nullptr, 0), CORE_CODE_DONE);
  // Steps 0 to 6 make seven reports, while the total passed along is 6, so the last report reads 6
  // of 6.
  ASSERT_EQ(log.calls.size(), 7u);
  for (int32_t step = 0; step <= 6; step++) EXPECT_EQ(log.calls[(size_t)step], (std::vector<int32_t>{step, 6, step}));
}

// Atomic because the snapshot's thread counts while the test's thread polls.
std::atomic<int> g_reported{0};
void count_step(void*, int32_t, int32_t, int32_t) { g_reported++; }

TEST_F(InprocSnapshot, ACallbackClearedDuringTheStepPauseIsNotCalled) {
  // The GUI's shut-down clears the callback while a job thread may be
  // between two steps of a snapshot.
  g_reported = 0;
  inproc_state_set_progress(state_.get(), count_step, nullptr);
  SetupStatus out;
  std::thread snapshot([&] { EXPECT_EQ(ops_.status_snapshot(st(), &out, nullptr, 0), CORE_CODE_DONE); });
  // Step 0 is reported without a pause, so the first count means that the snapshot has started.
  // The wait gives up after 5000 rounds instead of hanging if no report comes.
  for (int i = 0; i < 5000 && g_reported.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // inside the pause before step 1
  inproc_state_set_progress(state_.get(), nullptr, nullptr);
  // The join comes before the count is read and before `out`, which the thread uses by reference,
  // goes out of scope.
  snapshot.join();
  EXPECT_GE(g_reported.load(), 1);
  // Normally only step 0 is counted. Two are allowed in case this thread wakes late and step 1 has
  // already gone out; a callback that was still used after the clearing would reach 7.
  EXPECT_LE(g_reported.load(), 2);
}

// ---------------------------------------------------------------------------
// Setup, updates and support

using InprocSetup = InprocAccountTest;

TEST_F(InprocSetup, ActionsOutsideOneToEightAreRefusedAndLockingRefusesTheRest) {
  char text[128];
  // 0 and 9 are the values just outside the accepted range 1..8.
  for (uint32_t action : {0u, 9u, 100u}) {
    SetupActionRequest request{};
    request.action = action;
    EXPECT_EQ(ops_.setup_action(st(), &request, text, sizeof text), CORE_CODE_REFUSED) << action;
  }
  SetupActionRequest request{};
  // The lock stays on for the rest of the test, so each later call here meets a locked core.
  request.action = SETUP_ACTION_LOCK_NOW;
  ASSERT_EQ(ops_.setup_action(st(), &request, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_EQ(context_flag_load(ctx_.locked), 1u);

  request.action = SETUP_ACTION_PROVISION_IDENTITY;
  // The action is a valid one, so the answer is FAILED with the core's text, not the REFUSED of an
  // unknown action.
  EXPECT_EQ(ops_.setup_action(st(), &request, text, sizeof text), CORE_CODE_FAILED);
  EXPECT_STREQ(text, "Ombrix is locked");
  EXPECT_STREQ(last_error(), "Ombrix is locked");
  BalanceInfo balance;
  EXPECT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_FAILED);

  SetupStatus status;
  // The snapshot must still answer while locked, since it is what reports that a login is
  // required.
  ASSERT_EQ(ops_.status_snapshot(st(), &status, nullptr, 0), CORE_CODE_DONE);
  EXPECT_EQ(status.login_required, 1);
}

TEST_F(InprocSetup, TheSupportFileLandsInZippedLogs) {
  char path[512], text[64] = "stale";
  ASSERT_EQ(ops_.support_bundle(st(), path, sizeof path, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(world_.client_data() + "/ZippedLogs"));
  EXPECT_TRUE(fs::exists(path));
  // Without a buffer for the path the caller could not learn where the file is, so the call is
  // refused.
  EXPECT_EQ(ops_.support_bundle(st(), nullptr, 0, text, sizeof text), CORE_CODE_REFUSED);
}

// The simulated network publishes no update manifest: the check concludes
// nothing and the download has no version to fetch.
TEST_F(InprocSetup, UpdatesWithoutAManifestReportTheCoresTexts) {
  UpdateInfo info;
  char text[256] = "stale";
  // DONE says only that the check ran. Its outcome is in the record, with success 0 and a message,
  // while the text buffer is cleared.
  ASSERT_EQ(ops_.update_check(st(), &info, text, sizeof text), CORE_CODE_DONE) << last_error();
  EXPECT_STREQ(text, "");
  EXPECT_EQ(info.success, 0);
  EXPECT_STREQ(info.message, "Could not reach update servers");
  EXPECT_STREQ(info.current_version, "10.01.2026");
  EXPECT_EQ(info.update_available, 0);

  char task[16] = "stale";
  // Unlike the check, the download fails outright, and it empties the task id so that the caller
  // is not left with a stale one.
  EXPECT_EQ(ops_.update_download(st(), task, sizeof task, text, sizeof text), CORE_CODE_FAILED);
  EXPECT_STREQ(task, "");
  EXPECT_STREQ(text, "could not determine latest Ombrix version");
  EXPECT_STREQ(last_error(), text);
}

}  // namespace
