/*
 * Runs the in-process binding through a filled operations table against a core started by the test
 * fixture, and calls two of its functions directly where no core is needed. The fixture supplies
 * the core context and the table, so most tests go through a table slot and then read the record
 * it filled or the table's last error. Several tests write straight into the shared context to
 * stage a condition; the ones that do so without the hosting fixture put the value back before
 * they end. The hosting tick tests are built only with OMBRIX_FAILPOINTS, because the tick counter
 * and its reset exist only there.
 */
#include "bindings/inproc_binding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bindings/inproc_test_support.h"
#include "coins/t10_session.h"
#include "desktop_api/context_flags.h"

namespace {

using InprocBinding = inproctest::InprocBindingTest;

// Every operation slot of the binding: 1..46, 49..60, 63 and 64.
std::vector<int> operation_slots() {
  std::vector<int> slots;
  // Words 47 and 48 are the progress pair, which stays empty until it is set. Words 61 and 62 are
  // left out as well, so the test does not ask for them.
  for (int n = 1; n <= 64; n++)
    if (n != 47 && n != 48 && n != 61 && n != 62) slots.push_back(n);
  return slots;
}

// Reads the table as a flat array of pointer-sized words. Word 0 is the state, so the index into
// the array equals the slot number. This holds only while each member of CoreOps is one pointer
// wide and their order stays fixed.
void* const* words(const CoreOps& ops) { return reinterpret_cast<void* const*>(&ops); }

struct Step {
  int32_t step, total, value;
};
// The user pointer must be the vector handed over together with this function; the cast has no way
// to check it.
void record_step(void* user, int32_t step, int32_t total, int32_t value) {
  static_cast<std::vector<Step>*>(user)->push_back({step, total, value});
}

TEST_F(InprocBinding, FillsItsSlotsStartsTheWatchdogAndLeavesProgressEmptyUntilSet) {
  ASSERT_NE(nullptr, ops_.state);
  for (int slot : operation_slots()) EXPECT_NE(nullptr, words(ops_)[slot]) << "slot " << slot;
  EXPECT_NE(nullptr, ops_.server_handler);
  EXPECT_NE(nullptr, ops_.server_context);
  EXPECT_EQ(nullptr, ops_.progress_callback);
  EXPECT_EQ(nullptr, ops_.progress_context);
  // The watchdog of this data folder already runs.
  EXPECT_EQ(-1, host_supervisor_watch_start(ctx_.client_data_path));

  std::vector<Step> steps;
  inproc_set_progress_callback(&ops_, record_step, &steps);
  EXPECT_EQ(reinterpret_cast<void*>(record_step), reinterpret_cast<void*>(ops_.progress_callback));
  EXPECT_EQ(&steps, ops_.progress_context);
  // The steps are reported through the state, not through table slots 47 and 48, so this also
  // shows that setting the pair reached the state. Step 0 is reported at once, while step 3 first
  // pauses 90 ms.
  inproc_report_step(static_cast<InprocState*>(ops_.state), 0);
  inproc_report_step(static_cast<InprocState*>(ops_.state), 3);
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ(0, steps[0].step);
  EXPECT_EQ(3, steps[1].step);
  EXPECT_EQ(6, steps[1].total);
  EXPECT_EQ(3, steps[1].value);
}

TEST_F(InprocBinding, TheTablesLastErrorIsTheBindingsOwn) {
  MessageDetail* detail = new MessageDetail;
  // No list has handed out the id 12345, so the lookup of the message fails before the core is
  // asked. The text must then be readable through the table's own last-error call.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.message_get(ops_.state, 12345, detail));
  delete detail;
  EXPECT_STREQ(CORE_TEXT_UNKNOWN_MESSAGE_ID, core_ops_last_error(&ops_));
}

TEST_F(InprocBinding, StatusSummaryOfAStartedCore) {
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_STREQ("KALDU 25/25", summary->node_label);
  EXPECT_EQ(25, summary->nodes_answering);
  // 0x1ffffff has its lowest 25 bits set, one for each of the 25 nodes that answer.
  EXPECT_EQ(0x1ffffffu, summary->node_answer_mask);
  // The Mail wallet holds the identity coin alone.
  const std::string label = summary->wallet_label;
  // Only the start and the end of the label are compared, so the test does not depend on the
  // coin's value.
  EXPECT_EQ(0u, label.find("Mail wallet ")) << label;
  EXPECT_NE(std::string::npos, label.find(" TK (1 coin)")) << label;
  EXPECT_EQ(CORE_CODE_REFUSED, ops_.status_summary(ops_.state, nullptr));
}

// A start whose receiver lock another process held leaves the core not
// receiving: the summary says so, for the window's banner.
TEST_F(InprocBinding, StatusSummarySaysWhenAnotherOmbrixReceives) {
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_EQ(0, summary->other_instance_receives);
  context_flag_store(ctx_.identity_busy, 1);
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_EQ(1, summary->other_instance_receives);
  context_flag_store(ctx_.identity_busy, 0);
}

// What a start found of an interrupted locker upload reaches the window's
// banner, code and all.
TEST_F(InprocBinding, StatusSummaryCarriesTheStartsLockerNote) {
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_STREQ("", summary->locker_note);
  // The note is written into the running core's context, so the second summary has to read it
  // afresh; the first one has already shown an empty note.
  std::snprintf(ctx_.boot_locker_note, sizeof ctx_.boot_locker_note, "%s", "in the locker with the code ABC-DEFG");
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_STREQ("in the locker with the code ABC-DEFG", summary->locker_note);
  ctx_.boot_locker_note[0] = '\0';
}

TEST(InprocStatus, WithoutACoreTheThreeFixedLabels) {
  // A zeroed state has a null desktop pointer. The summary still answers CORE_CODE_DONE, since
  // having no core is a condition to display and not a failure.
  InprocState state{};
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, inproc_status_summary(&state, summary.get()));
  EXPECT_STREQ("KALDU --", summary->node_label);
  EXPECT_STREQ("Ombrix offline", summary->server_label);
  EXPECT_STREQ("Coin files unknown", summary->coin_label);
}

#ifdef OMBRIX_FAILPOINTS
class InprocHostingTick : public inproctest::InprocBindingTest {
 protected:
  void SetUp() override {
    InprocBindingTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would go on with a half-built context.
    if (HasFatalFailure()) return;
    std::ofstream(ctx_.client_data_path + std::string("/hosting.sqlite")).close();
    // The tick count and its 30-second slot are process-wide. Without the reset, a summary run by
    // an earlier test could use up the slot or add to the count.
    inproc_test_reset_hosting_tick();
  }
  void confirm_session() {
    // The order matters: the password is loaded first, then establishing begins, and only then is
    // the authority captured that the confirmation takes.
    T10LoadResult load{};
    ASSERT_EQ(RESULT_SUCCESS, t10_load_password("tick password", &load));
    ASSERT_EQ(RESULT_SUCCESS, t10_begin_establish());
    T10Authority auth{};
    ASSERT_EQ(RESULT_SUCCESS, t10_authority_capture(&auth));
    ASSERT_EQ(RESULT_SUCCESS, t10_confirm_established(&auth));
    ASSERT_TRUE(t10_session_is_confirmed());
  }
};

TEST_F(InprocHostingTick, TwoSummariesWithin30SecondsRunOneTick) {
  confirm_session();
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  // This call follows the first within the 30-second slot, so it still fills the summary but must
  // not add a second tick.
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_EQ(1, inproc_test_hosting_ticks());
}

TEST_F(InprocHostingTick, AnUnconfirmedPasswordRunsNoTickAndSaysSo) {
  ctx_.offline_unconfirmed = 1;  // opened offline with a candidate password
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.status_summary(ops_.state, summary.get()));
  EXPECT_STREQ("Password not yet confirmed - offline", summary->coin_label);
  EXPECT_EQ(1, summary->password_unconfirmed);
  EXPECT_EQ(0, inproc_test_hosting_ticks());
}
#endif

TEST(InprocWalletLabel, GroupsDigitsCountsCoinsAndMarksFracked) {
  struct Case {
    double total;
    int32_t bank, fracked;
    const char* label;
  };
  // The coin count is the sum of both numbers, so 2 and 1 give "3 coins" and a lone fracked coin
  // gives "1 coin, fracked". 999.6 shows rounding and grouping together, becoming 1,000, and -7
  // shows the floor at 0.
  const Case cases[] = {
      {1234567, 2, 1, "Mail wallet 1,234,567 TK (3 coins, fracked)"},
      {1250, 3, 0, "Mail wallet 1,250 TK (3 coins)"},
      {100, 1, 0, "Mail wallet 100 TK (1 coin)"},
      {0, 0, 0, "Mail wallet 0 TK (0 coins)"},
      {-7, 0, 0, "Mail wallet 0 TK (0 coins)"},
      {999.6, 0, 1, "Mail wallet 1,000 TK (1 coin, fracked)"},
  };
  for (const Case& c : cases) {
    char label[64];
    inproc_wallet_label_format(c.total, c.bank, c.fracked, label, sizeof label);
    EXPECT_STREQ(c.label, label);
  }
  // Twelve bytes hold the 11 characters of "Mail wallet" and the terminator, so the cut falls just
  // before the amount.
  char small[12];
  inproc_wallet_label_format(1234567, 2, 1, small, sizeof small);
  EXPECT_STREQ("Mail wallet", small);
}

}  // namespace
