/*
 * Checks the fields that searches, new-mail notices and pending-notice lists leave in AppState.
 * Search tests mostly go the full way: text into the search field, a submit that raises a request,
 * a frame that starts the job, and a result that comes back as a dispatched event. Where timing
 * matters, a test blocks "messages_search" in the scripted core, waits until the job has entered
 * it, changes the state and then releases it. The new-mail and PendingList tests have no job loop;
 * they call the functions, or the dispatcher, directly on a state set up by hand.
 */
#include "gui/search_notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

// The last argument falls as the id rises: id 1 gives 999 and id 3 gives 997.
MessageRow inbox_row(uint64_t id, const char* subject) {
  MessageRow row = scripted_message(id, GUI_FOLDER_INBOX, static_cast<int64_t>(1000 - id));
  str_copy_bounded(row.subject, sizeof row.subject, subject);
  return row;
}

// The GUID is the id as 32 zero-padded hex digits, so different ids also give different GUIDs; id
// 21 ends in "15".
NoticeRow notice(uint64_t id, int32_t unavailable = 0) {
  NoticeRow row{};
  row.id = id;
  std::snprintf(row.guid, sizeof row.guid, "%032llx", static_cast<unsigned long long>(id));
  row.unavailable = unavailable;
  return row;
}

// The search members a result may change.
struct SearchView {
  int32_t mode;
  int32_t busy;
  int32_t count;
  int32_t selected;
  std::vector<uint64_t> hits;
  // Compares the members in order, the hit ids included, so a single EXPECT_EQ covers the whole
  // view.
  bool operator==(const SearchView&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a view in a failed
// comparison.
void PrintTo(const SearchView& v, std::ostream* out) {
  *out << "{mode " << v.mode << ", busy " << v.busy << ", count " << v.count << ", selected " << v.selected << ", hits";
  for (uint64_t id : v.hits) *out << ' ' << id;
  *out << '}';
}

// Copies the ids, so a view taken before an event stays as it was while the state changes. The
// loop stops at APP_PAGE_ROWS to stay inside search_hits, but the count is kept as found, so a
// wrong one still shows in a comparison.
SearchView view_of(const AppState* s) {
  SearchView v{s->search_mode, s->search_busy, s->search_hit_count, s->search_hit_selected, {}};
  for (int32_t i = 0; i < s->search_hit_count && i < APP_PAGE_ROWS; i++) v.hits.push_back(s->search_hits[i].id);
  return v;
}

// Search and notices over the scripted core: UI events through the
// dispatcher, jobs through the request table and the job system, results back
// through the ring, one frame at a time.
class SearchNotices : public ScriptedJobLoop {
 public:
  using ScriptedJobLoop::click;
  // Goes through the text field because search_submit takes no text of its own and reads
  // search_text. It is public, like click, because the LeaveCase lambdas call it from outside the
  // fixture.
  void search_for(const char* text) {
    text_field_set_text(&s->search_field, text);
    search_submit(s);
  }

 protected:
  // The inbox is filled before the base SetUp, so whatever that starts already sees these rows. A
  // search for "alpha" answers ids 1 and 2, one for "beta" answers id 3.
  void SetUp() override {
    core.folders[GUI_FOLDER_INBOX] = {inbox_row(1, "alpha one"), inbox_row(2, "alpha two"), inbox_row(3, "beta")};
    ScriptedJobLoop::SetUp();
  }
  void script_state() override {
    s->contacts_list_request = 0;  // the first frame's contact load is not under test
  }
  // A failed ASSERT leaves the test body before its own release call. Releasing again here means
  // no search is still held in the core when the base takes the loop down.
  void TearDown() override {
    scripted_core_release(&core, "messages_search");
    ScriptedJobLoop::TearDown();
  }

  // `seen` runs after each dispatched event with the search members from
  // before it.
  static Dispatch watching(const std::function<void(const UiEvent&, const SearchView&)>& seen) {
    // settle's default argument ends up here as an empty function, which gives a null Dispatch
    // instead of a wrapper that would call nothing.
    if (!seen) return nullptr;
    // `seen` is captured by copy, so the returned Dispatch does not depend on the caller's
    // argument staying alive.
    return [seen](AppState* app, const UiEvent* event) {
      // Must be taken before the dispatch, which is what changes these members.
      const SearchView before = view_of(app);
      ui_event_dispatch(app, event);
      seen(*event, before);
    };
  }
  using ScriptedJobLoop::frame;
  // This overload would hide the base class's own; the using-declaration above keeps calls such as
  // frame() and frame(300) working.
  void frame(int32_t elapsed_ms, const std::function<void(const UiEvent&, const SearchView&)>& seen) {
    ScriptedJobLoop::frame(elapsed_ms, watching(seen));
  }
  void settle(const std::function<void(const UiEvent&, const SearchView&)>& seen = nullptr) {
    ScriptedJobLoop::settle(watching(seen));
  }
  // The copy is made under the core's lock, so a test can compare it while a job may still be
  // adding to the original.
  std::vector<std::string> search_texts() {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.search_texts;
  }
  std::vector<std::string> list_texts() {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.list_texts;
  }
};

// Holds "alpha" inside the core while "beta" is submitted. When "alpha" answers,
// current_search_text is already "beta", so search_result_apply returns before it touches
// anything.
TEST_F(SearchNotices, OfTwoQuickSearchesTheFirstResultIsDropped) {
  scripted_core_block(&core, "messages_search");
  // The first search runs out of the typing pause.
  text_field_set_text(&s->search_field, "alpha");
  // One frame of 300 ms uses up the whole pause of 300 ms, which submits "alpha" without a call to
  // search_submit here.
  s->search_debounce_ms = 300;
  frame(300);
  EXPECT_EQ(0, s->search_debounce_ms);
  // Without this wait "beta" could be submitted before the first job had reached the core, and the
  // two would not overlap.
  ASSERT_TRUE(scripted_core_wait_entered(&core, "messages_search", 1));
  search_for("beta");
  frame();
  EXPECT_EQ(1, s->search_busy);
  scripted_core_release(&core, "messages_search");

  int results = 0;
  // The checks run right after each event, so a result wrongly applied for a moment is caught even
  // if the next one covers it up.
  settle([&](const UiEvent& event, const SearchView& before) {
    if (event.kind != UI_EVENT_JOB_DONE || event.args.job_done.kind != JOB_KIND_SEARCH) return;
    results++;
    const std::string query = event.args.job_done.result->search.query;
    if (query == "alpha") {
      EXPECT_EQ(before, view_of(s)) << "the older search's result was applied";
    } else {
      EXPECT_EQ("beta", query);
      // Mode on, not busy, one hit, the first one selected, and that hit is id 3.
      EXPECT_EQ((SearchView{1, 0, 1, 0, {3}}), view_of(s));
    }
  });
  // Makes sure both results arrived; the checks in the lambda would also pass if it had never been
  // reached.
  EXPECT_EQ(2, results);
  EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), search_texts());
  EXPECT_EQ((SearchView{1, 0, 1, 0, {3}}), view_of(s));
  EXPECT_STREQ("beta", s->current_search_text);
  EXPECT_STREQ("", s->toast);
}

// A set filter chip makes search_submit take its other path: no search job, but page 1 of the
// folder with the text as its filter.
TEST_F(SearchNotices, WithTheUnreadChipOnASearchReloadsPageOneAsAFilter) {
  s->list_options.read = 1;  // Unread
  s->current_folder = GUI_FOLDER_INBOX;
  // Page, row, page marks and snapshot all start away from their reset values, so the checks below
  // can tell a reset from a field nobody touched.
  s->current_page = 3;
  s->page_count = 5;
  s->folder_pages[GUI_FOLDER_INBOX] = 3;
  s->folder_pages[GUI_FOLDER_ARCHIVE] = 2;
  s->selected_row = 4;
  s->list_snapshot.active = 1;
  s->list_snapshot.folder = GUI_FOLDER_INBOX;
  // The folder may already have been listed during start-up, so new list calls are counted from
  // here.
  const size_t listed_before = list_texts().size();

  search_for("alpha");
  // search_submit has raised its requests but no frame has run yet, so these checks see the bare
  // requests.
  EXPECT_EQ(0, s->search_request);
  EXPECT_EQ(0, s->search_busy);
  EXPECT_EQ(1, s->page_request);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->page_request_folder);
  EXPECT_EQ(1, s->page_request_page);
  EXPECT_EQ(1, s->current_page);
  EXPECT_EQ(0, s->selected_row);
  // The reload marks the pages of all folders as stale, not just the one on screen, so Archive
  // drops from 2 to 0 as well.
  EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_ARCHIVE]);
  EXPECT_EQ(0, s->list_snapshot.active);

  settle();
  EXPECT_TRUE(search_texts().empty());
  const std::vector<std::string> listed = list_texts();
  ASSERT_GT(listed.size(), listed_before);
  // The text reached the core with the list query, while the search call was not used at all.
  EXPECT_EQ("alpha", listed.back());
  EXPECT_EQ(0, s->search_mode);
  EXPECT_STREQ("alpha", s->current_search_text);
  // The submit set this to 0; the page that came back makes it 1.
  EXPECT_EQ(1, s->folder_pages[GUI_FOLDER_INBOX]);
}

TEST_F(SearchNotices, ASearchWithAChipOnLeavesSearchMode) {
  search_for("alpha");
  settle();
  ASSERT_EQ((SearchView{1, 0, 2, 0, {1, 2}}), view_of(s));
  // Stands for hit 1 being open and scrolled, so the test can see both being reset on the way out.
  s->search_open_key = 1;
  s->reading_scroll = 40;

  s->list_options.starred = 1;
  // The text is the same as before, so the changed-text branch of search_submit leaves the hits
  // alone. They go because a search was shown and search_mode_leave drops them.
  search_for("alpha");
  EXPECT_EQ((SearchView{0, 0, 0, -1, {}}), view_of(s));
  EXPECT_EQ(0u, s->search_open_key);
  EXPECT_EQ(0.0f, s->reading_scroll);
  settle();
  EXPECT_EQ(1u, search_texts().size());
  EXPECT_EQ(0, s->search_mode);
}

// Every way out of a search while its job still runs: the in-flight flag is
// down at once and the late result changes nothing.
struct LeaveCase {
  const char* name;
  // The fixture pointer gives a case the public helpers, and the state pointer lets it set fields
  // directly before it acts.
  std::function<void(SearchNotices*, AppState*)> leave;
};

void PrintTo(const LeaveCase& c, std::ostream* out) { *out << c.name; }

class SearchLeftWhileRunning : public SearchNotices, public ::testing::WithParamInterface<LeaveCase> {};

// Two different checks can stop the late "alpha" result. After an empty submit current_search_text
// is empty, so the query no longer matches; where the text is kept, the result is refused because
// neither search_busy nor search_mode is set.
TEST_P(SearchLeftWhileRunning, ClearsTheInFlightFlagAndIgnoresTheLateResult) {
  scripted_core_block(&core, "messages_search");
  search_for("alpha");
  frame();
  ASSERT_TRUE(scripted_core_wait_entered(&core, "messages_search", 1));
  ASSERT_EQ(1, s->search_busy);

  GetParam().leave(this, s);
  // Checked before the release, so it is the leaving itself that lowers the flags and not the
  // result.
  EXPECT_EQ(0, s->search_busy);
  EXPECT_EQ(0, s->search_request);

  scripted_core_release(&core, "messages_search");
  settle();
  EXPECT_EQ((SearchView{0, 0, 0, -1, {}}), view_of(s));
  // The search did run once in the core; it was its result that had no effect.
  EXPECT_EQ(1u, search_texts().size());
}

// The last argument turns the case names into test names, which GoogleTest wants unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    SearchNotices, SearchLeftWhileRunning,
    ::testing::Values(
        LeaveCase{"EmptySubmit", [](SearchNotices* test, AppState*) { test->search_for(""); }},
        LeaveCase{"SubmitWithAChipOn",
                  [](SearchNotices* test, AppState* app) {
                    // Here "alpha" stays as the folder filter, so the late result still matches by
                    // its text and must be refused by the mode and busy check.
                    app->list_options.read = 1;
                    test->search_for("alpha");
                  }},
        LeaveCase{"ClearButton", [](SearchNotices* test, AppState*) { test->click(UI_EVENT_SEARCH_CLEAR); }},
        LeaveCase{"FolderChange", [](SearchNotices* test, AppState*) { test->click(UI_EVENT_FOLDER, GUI_FOLDER_ARCHIVE); }}),
    [](const ::testing::TestParamInfo<LeaveCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(SearchNotices, ASearchClearedInTheSameFrameNeverRuns) {
  search_for("alpha");
  // No frame runs between the submit and the clear, so search_request is lowered again before the
  // loop can turn it into a job.
  search_clear(s);
  EXPECT_STREQ("", s->search_text);
  EXPECT_STREQ("", s->search_job_text);
  settle();
  EXPECT_TRUE(search_texts().empty());
  EXPECT_EQ(0, s->search_mode);
}

TEST_F(SearchNotices, AFailedSearchToastsAndKeepsTheHits) {
  search_for("alpha");
  settle();
  ASSERT_EQ(2, s->search_hit_count);
  core.answers["messages_search"] = {CORE_CODE_FAILED, "index is being rebuilt"};
  // Submitting the same text keeps the old hits, and the failed result returns before any rows are
  // copied, so ids 1 and 2 stay shown with search mode on.
  search_for("alpha");
  settle();
  EXPECT_STREQ("search failed", s->toast);  // the runner's text, not the applier's own "Search failed"
  EXPECT_EQ((SearchView{1, 0, 2, 0, {1, 2}}), view_of(s));
}

TEST_F(SearchNotices, AFailureWithoutTextSaysSearchFailed) {
  // The applier ignores a result whose query differs from the current text or that nobody waits
  // for, so both are set by hand to reach the failure branch.
  std::strcpy(s->current_search_text, "alpha");
  s->search_busy = 1;
  auto result = test_job_result(JOB_KIND_SEARCH, CORE_CODE_FAILED);
  std::strcpy(result->search.query, "alpha");
  search_result_apply(s, result.get());
  EXPECT_STREQ("Search failed", s->toast);
  EXPECT_EQ(3000, s->toast_ms);
  EXPECT_EQ(0, s->search_busy);
  EXPECT_EQ(0, s->search_mode);
}

TEST_F(SearchNotices, ANewResultKeepsTheSelectedHitByItsKey) {
  auto result = test_job_result(JOB_KIND_SEARCH);
  result->search.valid = 1;
  std::strcpy(result->search.query, "alpha");
  std::strcpy(s->current_search_text, "alpha");
  // Reuses one result with new rows. Clearing message_load_pending lets each check see just this
  // call's fetch, and search_busy must be up for the first answer, when search_mode is still 0.
  auto answer = [&](std::vector<uint64_t> ids) {
    result->page.row_count = static_cast<int32_t>(ids.size());
    for (size_t i = 0; i < ids.size(); i++) result->page.rows[i] = inbox_row(ids[i], "alpha");
    s->message_load_pending = 0;
    s->search_busy = 1;
    search_result_apply(s, result.get());
  };

  answer({4, 7});  // entering search mode selects the first hit and fetches it
  EXPECT_EQ((SearchView{1, 0, 2, 0, {4, 7}}), view_of(s));
  EXPECT_EQ(1, s->message_load_pending);
  EXPECT_EQ(4u, s->message_load_key);

  s->search_hit_selected = 1;
  // As if message 7 had been loaded: search_hit_fetch skips a hit whose key equals
  // search_open_key.
  s->search_open_key = 7;
  s->reading_scroll = 25;
  answer({9, 8, 7});  // still there: selected where it is now, not fetched again
  // The kept key is 7, which moved from index 1 to index 2.
  EXPECT_EQ(2, s->search_hit_selected);
  EXPECT_EQ(7u, s->search_open_key);
  EXPECT_EQ(25.0f, s->reading_scroll);
  EXPECT_EQ(0, s->message_load_pending);

  answer({9, 8});  // gone: nothing selected, nothing open
  EXPECT_EQ(-1, s->search_hit_selected);
  EXPECT_EQ(0u, s->search_open_key);
  EXPECT_EQ(0.0f, s->reading_scroll);
  EXPECT_EQ(0, s->message_load_pending);
}

// ---------------------------------------------------------------------------
// New-mail notice

class NewMailNotice : public AppStateTest {
 protected:
  // Notifies and answers whether it was announced (toast or sound).
  bool announced(const char* guid) {
    // Clears what an earlier call left, since an old toast or sound request would make a repeat
    // look announced.
    s->toast[0] = '\0';
    s->toast_ms = 0;
    s->sound_play_request = 0;
    new_mail_notify(s, guid);
    return s->toast[0] != '\0' || s->sound_play_request != 0;
  }
};

// Fills the ring of remembered GUIDs. The first goes into slot 0, the second to eighth into the
// slots after it, and the ninth lands in slot 0 again and replaces the first.
TEST_F(NewMailNotice, OneGuidIsAnnouncedOnceAndANinthPushesOutTheOldest) {
  EXPECT_TRUE(announced("00000000000000000000000000000001"));
  EXPECT_FALSE(announced("00000000000000000000000000000001"));
  for (int i = 2; i <= 9; i++) {
    char guid[40];
    std::snprintf(guid, sizeof guid, "%032d", i);
    EXPECT_TRUE(announced(guid)) << i;
  }
  // GUID 2 is still remembered, and asking about a known GUID takes no slot, so this check does
  // not shift the ring.
  EXPECT_FALSE(announced("00000000000000000000000000000002"));
  EXPECT_TRUE(announced("00000000000000000000000000000001"));
  // A sync without a GUID is always announced.
  EXPECT_TRUE(announced(nullptr));
  EXPECT_TRUE(announced(nullptr));
}

TEST_F(NewMailNotice, ALiveEventRepeatedForOneMessageRingsOnce) {
  UiEvent event{};
  event.kind = UI_EVENT_LIVE_MAIL;
  event.args.live_mail.connected = 1;
  event.args.live_mail.new_mail = 1;
  // Copies the 32 characters without their terminator; event{} has already zeroed the rest of the
  // event.
  std::memcpy(event.args.live_mail.guid, "0123456789abcdef0123456789abcdef", 32);
  ui_event_dispatch(s, &event);
  EXPECT_STREQ("New message in your Inbox", s->toast);
  EXPECT_EQ(1, s->sound_play_request);
  s->toast[0] = '\0';
  s->sound_play_request = 0;
  ui_event_dispatch(s, &event);
  EXPECT_STREQ("", s->toast);
  EXPECT_EQ(0, s->sound_play_request);
}

// A known GUID silences the toast and the sound but nothing else: the inbox page is still marked
// stale and a refresh asked for.
TEST_F(NewMailNotice, ARepeatedGuidStillReloadsTheInbox) {
  new_mail_notify(s, "00000000000000000000000000000001");
  s->folder_pages[GUI_FOLDER_INBOX] = 1;
  s->list_refresh_pending = 0;
  EXPECT_FALSE(announced("00000000000000000000000000000001"));
  EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_INBOX]);
  EXPECT_EQ(1, s->list_refresh_pending);
}

// The sound setting and the volume decide just sound_play_request; the toast is shown for every
// row of the table.
TEST_F(NewMailNotice, TheSoundPlaysOnlyWhenAudibleAndTheToastAlwaysShows) {
  struct Case {
    const char* sound;
    int32_t volume;
    int32_t plays;
  } cases[] = {
      {"none", 70, 0},
      {"default.mp3", 0, 0},
      {"default.mp3", 70, 1},
      {"", 70, 1},  // an empty choice plays the default sound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sound) + " at " + std::to_string(c.volume));
    str_copy_bounded(s->sound_file, sizeof s->sound_file, c.sound);
    s->sound_volume = c.volume;
    ASSERT_TRUE(announced(nullptr) || c.plays == 0);
    EXPECT_STREQ("New message in your Inbox", s->toast);
    EXPECT_EQ(3000, s->toast_ms);
    EXPECT_EQ(c.plays, s->sound_play_request);
  }
}

// From page 3 the plain inbox goes to page 1 and asks for it, and being on page 1 also raises the
// refresh. With a search or another folder shown the page stays at 3 and neither request is made.
TEST_F(NewMailNotice, TheInboxGoesBackToPageOneUnlessASearchIsShown) {
  struct Case {
    const char* name;
    int32_t folder;
    int32_t search_mode;
    int32_t page_after;
    int32_t page_request;
    int32_t refresh;
  } cases[] = {
      {"inbox", GUI_FOLDER_INBOX, 0, 1, 1, 1},
      {"inbox searching", GUI_FOLDER_INBOX, 1, 3, 0, 0},
      {"archive", GUI_FOLDER_ARCHIVE, 0, 3, 0, 0},
  };
  // All cases share one state, so each sets every field it checks before it notifies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->current_folder = c.folder;
    s->search_mode = c.search_mode;
    s->current_page = 3;
    s->folder_pages[GUI_FOLDER_INBOX] = 3;
    s->page_request = 0;
    s->list_refresh_pending = 0;
    s->list_snapshot.active = 1;
    s->list_snapshot.folder = c.folder;
    s->notices_poll_active = 1;
    s->notices_poll_ms = 5000;
    new_mail_notify(s, nullptr);
    // The inbox page is marked stale even when it is not on screen, so old rows are not taken as
    // current later.
    EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_INBOX]);
    EXPECT_EQ(c.page_after, s->current_page);
    EXPECT_EQ(c.page_request, s->page_request);
    if (c.page_request) {
      EXPECT_EQ(GUI_FOLDER_INBOX, s->page_request_folder);
    }
    EXPECT_EQ(c.refresh, s->list_refresh_pending);
    // The snapshot is cleared just in the case where the list jumps from page 3 back to page 1.
    EXPECT_EQ(c.page_request ? 0 : 1, s->list_snapshot.active);
    EXPECT_EQ(0, s->notices_poll_ms);
  }
}

// ---------------------------------------------------------------------------
// Pending notices

TEST_F(SearchNotices, APendingListShrinkingFromThreeToOneReloadsTheInboxPage) {
  s->current_folder = GUI_FOLDER_INBOX;
  s->current_page = 1;
  core.pending_notices = {notice(21), notice(22), notice(23)};
  s->notices_request = 1;
  settle();
  ASSERT_EQ(3, s->inbox_notice_count);
  EXPECT_EQ(3, s->folders[GUI_FOLDER_INBOX].third_count);
  // Growing from 0 to 3 notices asks for no reload, so this count is the base for the shrink
  // below.
  const int listed = scripted_core_calls(&core, "messages_query");

  core.pending_notices = {notice(22)};
  s->notices_request = 1;
  settle();
  EXPECT_EQ(1, s->inbox_notice_count);
  EXPECT_EQ(22u, s->inbox_notices[0].id);
  EXPECT_EQ(1, s->folders[GUI_FOLDER_INBOX].third_count);
  // Going from 3 notices to 1 means two became messages, so the inbox page is asked for again.
  EXPECT_GT(scripted_core_calls(&core, "messages_query"), listed);
  EXPECT_EQ(1, s->folder_pages[GUI_FOLDER_INBOX]);

  // The same list again reloads nothing.
  const int after = scripted_core_calls(&core, "messages_query");
  // The count stays at 1, and the applier returns before the reload unless the list got shorter.
  s->notices_request = 1;
  settle();
  EXPECT_EQ(after, scripted_core_calls(&core, "messages_query"));
}

class PendingList : public NewMailNotice {
 protected:
  // Hands the rows straight to the applier without a job. A failed status also leaves `valid` at
  // 0.
  void apply(std::vector<NoticeRow> rows, CoreCode status = CORE_CODE_DONE) {
    auto result = test_job_result(JOB_KIND_PENDING_NOTICES, status);
    result->pending.valid = status == CORE_CODE_DONE ? 1 : 0;
    result->pending.count = static_cast<int32_t>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) result->pending.rows[i] = rows[i];
    pending_list_result_apply(s, result.get());
  }
  // Starts on inbox page 2 with notices 10, 11 and 12 listed. selected_row is set to 3 afterwards
  // as a marker, so a test can see whether an apply touched it.
  void SetUp() override {
    NewMailNotice::SetUp();
    s->current_folder = GUI_FOLDER_INBOX;
    s->current_page = 2;
    apply({notice(10), notice(11), notice(12)});
    s->selected_row = 3;
  }
};

// extra_row_selected counts from 1, with 0 for none, so 2 means inbox_notices[1]. Notice 11 is
// found at index 1, then at index 0, which gives 2 and then 1; once it is gone the selection is 0
// and selected_row becomes -1.
TEST_F(PendingList, ASelectedNoticeFollowsItsKeyOrLeavesNothingSelected) {
  s->extra_row_selected = 2;  // notice 11
  apply({notice(12), notice(11), notice(13)});
  EXPECT_EQ(2, s->extra_row_selected);
  apply({notice(11)});
  EXPECT_EQ(1, s->extra_row_selected);
  EXPECT_EQ(3, s->selected_row);
  apply({notice(12)});
  EXPECT_EQ(0, s->extra_row_selected);
  EXPECT_EQ(-1, s->selected_row);
}

// With three notices listed, 9 points at none, so there is no key to follow. It is still above the
// new count of 2 and is reset to 0, while selected_row keeps its 3.
TEST_F(PendingList, ASelectionPastTheNewCountIsDropped) {
  s->extra_row_selected = 9;  // past the old list: nothing to follow
  apply({notice(10), notice(11)});
  EXPECT_EQ(0, s->extra_row_selected);
  EXPECT_EQ(3, s->selected_row);
}

// Key 10 stays, 11 is now unavailable and 99 is not listed. Removing 11 moves the last entry, 12,
// into its slot, so that slot must be looked at again before going on.
TEST_F(PendingList, DownloadMarksStayOnlyOnListedAvailableNotices) {
  s->in_flight_keys[0] = 10;
  s->in_flight_keys[1] = 11;
  s->in_flight_keys[2] = 99;
  s->in_flight_keys[3] = 12;
  s->in_flight_count = 4;
  apply({notice(10), notice(11, 1), notice(12)});
  ASSERT_EQ(2, s->in_flight_count);
  std::vector<uint64_t> kept(s->in_flight_keys, s->in_flight_keys + 2);
  // Removal moves entries around, so the order of the kept keys is not part of the check.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ((std::vector<uint64_t>{10, 12}), kept);
}

// A failed result returns before the pruning, so even the mark for 99, which no notice has, stays.
TEST_F(PendingList, AFailedListLeavesTheNotices) {
  s->in_flight_keys[0] = 99;
  s->in_flight_count = 1;
  apply({}, CORE_CODE_FAILED);
  EXPECT_EQ(3, s->inbox_notice_count);
  EXPECT_EQ(1, s->in_flight_count);
}

TEST_F(PendingList, AShrinkingListReloadsTheCurrentInboxPage) {
  // Cleared so that the values checked below come from this apply and not from SetUp.
  s->page_request = 0;
  s->list_refresh_pending = 0;
  s->folder_pages[GUI_FOLDER_INBOX] = 2;
  apply({notice(10)});
  EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_INBOX]);
  EXPECT_EQ(1, s->page_request);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->page_request_folder);
  // The reload asks for the page being shown, 2, and does not jump back to page 1.
  EXPECT_EQ(2, s->page_request_page);
  EXPECT_EQ(0, s->list_refresh_pending);  // page 2: the page job is enough
}

}  // namespace
