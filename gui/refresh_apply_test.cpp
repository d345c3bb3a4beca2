/*
 * Checks refresh_result_apply by building a job result, applying it to a test state and reading
 * back the fields it changed. Page tests get their results from page_of, where the ids alone tell
 * the rows apart. Several tests apply more than one result to the same state, because what they
 * check depends on what the earlier one left: the selection, the remembered notice or the banner.
 * One test also builds the view model, to see the counts as the header gets them.
 */
#include "gui/refresh_apply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/view_model.h"

namespace {

// A page of `count` rows for `folder` whose ids are the given keys.
std::unique_ptr<JobResult> page_of(int32_t folder, const std::vector<uint64_t>& keys, int32_t total = -1) {
  auto result = test_job_result(JOB_KIND_PAGE);
  result->page.valid = 1;
  result->page.folder = folder;
  result->page.page = 1;
  // The default of -1 stands for a query without a total, which makes the folder's total count
  // instead.
  result->page.list_total = total;
  result->page.row_count = static_cast<int32_t>(keys.size());
  // The keys must fit into page.rows, since one id is written for each of them.
  for (size_t i = 0; i < keys.size(); i++) result->page.rows[i].id = keys[i];
  return result;
}

TEST(RefreshApply, HealthCountdownFollowsTheStatus) {
  struct Case {
    int32_t unconfirmed;
    const char* servers;
    int32_t refused;  // another Ombrix receives for this mailbox
    int32_t expected;
  };
  // The first case sets both conditions and expects 30000, which pins that the unconfirmed
  // password is tested before the server label.
  const std::vector<Case> cases = {{1, "Ombrix locating servers", 0, 30000},
                                   {0, "Ombrix locating servers", 0, 5000},
                                   {0, "Ombrix 3/4 servers", 0, 900000},
                                   {0, "Ombrix: identity in use elsewhere", 1, 30000}};
  for (const Case& c : cases) {
    TestAppState state = test_app_state();
    ASSERT_TRUE(state);
    auto result = test_job_result(JOB_KIND_HEALTH);
    result->status_section.valid = 1;
    result->status_section.summary.password_unconfirmed = c.unconfirmed;
    result->status_section.summary.other_instance_receives = c.refused;
    std::strcpy(result->status_section.summary.server_label, c.servers);
    refresh_result_apply(state.get(), result.get());
    EXPECT_EQ(c.expected, state->health_countdown_ms) << c.servers;
  }
}

TEST(RefreshApply, ARepeatedCoreNoticeIsToastedOnce) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  auto result = test_job_result(JOB_KIND_HEALTH);
  result->status_section.valid = 1;
  result->status_section.summary.health_state = 4;
  std::strcpy(result->status_section.summary.health_text, "Nodes are slow to answer");
  refresh_result_apply(state.get(), result.get());
  EXPECT_STREQ("Nodes are slow to answer", state->toast);
  EXPECT_EQ(12000, state->toast_ms);
  // The toast is emptied by hand, so that a second toast from the same result would show. Code 4
  // is already remembered, so none comes.
  state->toast[0] = '\0';
  state->toast_ms = 0;
  refresh_result_apply(state.get(), result.get());
  EXPECT_STREQ("", state->toast);
  EXPECT_EQ(0, state->toast_ms);
}

TEST(RefreshApply, ACoreRunningAsItShouldIsNoNotice) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  auto result = test_job_result(JOB_KIND_HEALTH);
  result->status_section.valid = 1;
  result->status_section.summary.health_state = 1;  // idle
  std::strcpy(result->status_section.summary.health_text, "idle");
  refresh_result_apply(state.get(), result.get());
  EXPECT_STREQ("", state->toast);
  EXPECT_EQ(0, state->toast_ms);
  // The same state goes on from code 1, so 2 counts as a change and is toasted.
  result->status_section.summary.health_state = 2;  // busy
  std::strcpy(result->status_section.summary.health_text, "busy");
  refresh_result_apply(state.get(), result.get());
  EXPECT_STREQ("busy", state->toast);
}

TEST(RefreshApply, TheSelectionFollowsItsMessageAcrossAReload) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  refresh_result_apply(state.get(), page_of(0, {10, 11, 12, 13, 14, 15}).get());
  FolderBlock& inbox = state->folders[0];
  // Row 3 holds id 13, the message the rest of the test follows.
  state->selected_row = 3;
  inbox.fetched[3].id = 13;
  std::strcpy(inbox.fetched[3].subject, "kept");
  inbox.fetched[1].id = 11;  // unchanged row keeps its message

  // Id 13 moves from row 3 to row 5 and takes its fetched copy along. Row 1 keeps id 11 and so its
  // slot, while row 3 now holds 22 and its slot is cleared.
  refresh_result_apply(state.get(), page_of(0, {20, 11, 21, 22, 10, 13}).get());
  EXPECT_EQ(5, state->selected_row);
  EXPECT_EQ(13u, inbox.fetched[5].id);
  EXPECT_STREQ("kept", inbox.fetched[5].subject);
  EXPECT_EQ(11u, inbox.fetched[1].id);
  EXPECT_EQ(0u, inbox.fetched[3].id);  // its key changed

  // Id 13 is gone, so the selection becomes -1 although the page still has rows to select.
  refresh_result_apply(state.get(), page_of(0, {30, 31}).get());
  EXPECT_EQ(-1, state->selected_row);
}

TEST(RefreshApply, PageCountComesFromTheListTotal) {
  struct Case {
    int32_t list_total, folder_total, pages;
  };
  // 16 and 17 mark the edge between one page and two. A list total of 0 is a real answer, so the
  // folder's 50 is ignored; only -1 falls back, and 40 gives 3 pages.
  const std::vector<Case> cases = {{33, 0, 3}, {0, 50, 1}, {16, 0, 1}, {17, 0, 2}, {-1, 40, 3}};
  for (const Case& c : cases) {
    TestAppState state = test_app_state();
    ASSERT_TRUE(state);
    state->folders[0].total = c.folder_total;
    refresh_result_apply(state.get(), page_of(0, {1, 2}, c.list_total).get());
    EXPECT_EQ(c.pages, state->page_count) << c.list_total;
  }
}

// Rows that left by their trash icon or a bulk Trash are only hidden until
// the page is read again: the re-read page and the folder counts that come
// with it set the header, also when the page came back empty (F5 and a
// folder switch read the same way).
TEST(RefreshApply, AReReadPageSetsTheHeaderCountsAlsoWhenItIsEmpty) {
  struct Case {
    std::vector<uint64_t> left;
    int32_t reread_total;  // -1: the query gave no total
    int32_t folder_total, header_total;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0, 0}, {{}, -1, 0, 0}, {{4}, 1, 1, 1}, {{4}, -1, 1, 1}};
  std::unique_ptr<ViewModel> view(new ViewModel());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.left.size() << " rows left, total " << c.reread_total);
    TestAppState state = test_app_state();
    ASSERT_TRUE(state);
    state->current_folder = GUI_FOLDER_DRAFTS;
    // The starting total is 3 or 4 while the cases expect 0 or 1, so a count left over from before
    // the reload would fail the test.
    state->folders[GUI_FOLDER_DRAFTS].total = 3 + static_cast<int32_t>(c.left.size());
    refresh_result_apply(state.get(), page_of(GUI_FOLDER_DRAFTS, {1, 2, 3, 4}, 3 + static_cast<int32_t>(c.left.size())).get());
    // Row 0 holds id 1, which is in none of the re-read lists, so the selection has to end at -1.
    state->selected_row = 0;
    // The second kind is applied to the state the first one left, so it also checks that applying
    // the same content again changes nothing.
    for (int32_t kind : {JOB_KIND_PAGE, JOB_KIND_REFRESH}) {
      auto reread = page_of(GUI_FOLDER_DRAFTS, c.left, c.reread_total);
      reread->kind = kind;
      // The folder counts travel in the same result as the page; with a re-read total of -1 they
      // are the only source for the header.
      reread->folders.row_count = 1;
      reread->folders.rows[0].kind = GUI_FOLDER_DRAFTS;
      reread->folders.rows[0].total = c.folder_total;
      refresh_result_apply(state.get(), reread.get());
      view_model_build(state.get(), view.get());
      EXPECT_EQ(c.header_total, view->list_total) << kind;
      EXPECT_EQ(1, state->page_count) << kind;
      EXPECT_EQ(-1, state->selected_row) << kind;  // its row left
    }
  }
}

TEST(RefreshApply, TheBannerNamesTheFailedJobAndBusyClearsIt) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  struct Case {
    int32_t kind, status;
    const char* message;
    const char* word;
    const char* text;
  };
  // The cases share one state and depend on their order. The send step expects the words the
  // balance failure left, and the busy page at the end clears what the message action set.
  const std::vector<Case> cases = {
      {JOB_KIND_FETCH, CORE_CODE_FAILED, "gone", "message", "gone"},
      {JOB_KIND_BALANCE, CORE_CODE_FAILED, "", "load", "Core did not answer"},
      {JOB_KIND_SEND_STEP, CORE_CODE_FAILED, "poll", "load", "Core did not answer"},  // left as it was
      {JOB_KIND_MESSAGE_ACTION, CORE_CODE_NOT_FOUND, "x", "mail", "x"},
      {JOB_KIND_PAGE, CORE_CODE_BUSY, "", "", ""},
  };
  for (const Case& c : cases) {
    auto result = test_job_result(c.kind, c.status);
    std::strcpy(result->message, c.message);
    refresh_result_apply(state.get(), result.get());
    EXPECT_STREQ(c.word, state->banner_subject) << c.kind;
    EXPECT_STREQ(c.text, state->banner_text) << c.kind;
  }
}

TEST(RefreshApply, AnotherFoldersPageLeavesTheCurrentPageAlone) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  state->current_folder = 0;
  state->current_page = 1;
  state->page_count = 1;
  auto sent = page_of(GUI_FOLDER_SENT, {5, 6, 7}, 40);
  // Had this page been taken for the current folder, its total of 40 would give 3 pages and the
  // current page would become 2. Both must stay 1, while the Sent block and its remembered page do
  // change.
  sent->page.page = 2;
  refresh_result_apply(state.get(), sent.get());
  EXPECT_EQ(3, state->folders[GUI_FOLDER_SENT].row_count);
  EXPECT_EQ(40, state->folders[GUI_FOLDER_SENT].list_total);
  EXPECT_EQ(2, state->folder_pages[GUI_FOLDER_SENT]);
  EXPECT_EQ(1, state->current_page);
  EXPECT_EQ(1, state->page_count);
}

}  // namespace
