/*
 * Tests the profile pane and the directory search at two levels. The first tests build an
 * AppState, hand it made-up job results and read back the form, the loaded record, the posted
 * record and the status and notice texts. The ProfileFlow tests run the request flags through the
 * job loop against a scripted core and record what is posted. Most expectations rest on one fixed
 * identity, 7@kilo, whose serial number and class the record helper repeats, because the pane
 * drops answers and saves that belong to another identity.
 */
#include "gui/profile_pane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/refresh_apply.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

constexpr const char* kAddress = "7@kilo";  // serial 7, class 2

// Serial number 7 and class 2 have to agree with kAddress, or the pane would take a post of this
// record for a previous identity's. The fee, symbols and class are distinct values that the tests
// below look for.
DirectoryProfile record(const char* first, const char* description) {
  DirectoryProfile r{};
  r.registered = 1;
  r.denomination = 2;
  r.serial_number = 7;
  str_copy_bounded(r.first_name, sizeof r.first_name, first);
  str_copy_bounded(r.last_name, sizeof r.last_name, "Lee");
  str_copy_bounded(r.description, sizeof r.description, description);
  str_copy_bounded(r.inbox_fee, sizeof r.inbox_fee, "2");
  r.first_symbol = 10;
  r.second_symbol = 20;
  r.class_rejection = 1;
  r.pass_count = 3;
  r.created_time = 1767225600;
  return r;
}

// Hands the pane a lookup answer without running a job. `direct` set to 1 makes it the local
// mirror's answer, which loads the record but does not confirm it. The address is written into the
// result because the pane compares it with its own before taking anything.
void lookup_arrives(AppState* s, const DirectoryProfile& r, int32_t direct = 0, const char* address = kAddress) {
  std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_DIRECTORY_LOOKUP);
  result->directory.valid = 1;
  result->directory.answered_locally = direct;
  result->directory.found = r.registered;
  result->directory.record = r;
  str_copy_bounded(result->directory.address, sizeof result->directory.address, address);
  profile_result_apply(s, result.get());
}

// No post text is set, so the pane falls back on its own "Saved." notice.
void post_arrives(AppState* s, const DirectoryProfile& posted) {
  std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_DIRECTORY_POST);
  result->directory.valid = 1;
  result->directory.record = posted;
  profile_result_apply(s, result.get());
}

// A pane that shows the confirmed record of 7@kilo.
TestAppState loaded_pane(const DirectoryProfile& r = record("Ann", "Old")) {
  TestAppState state = test_app_state();
  str_copy_bounded(state->identity_address, sizeof state->identity_address, kAddress);
  // Set as if the network lookup were running; the answer on the next line clears it, as a save
  // would be refused otherwise.
  state->profile_lookup_busy = 1;
  lookup_arrives(state.get(), r);
  return state;
}

// The first lookup fills the form, then the user edits the description and one symbol. The second
// answer changes the first name, the description and both symbols; only what the user left alone
// may follow it.
TEST(ProfilePane, ANewLookupMergesWithTheUsersEdits) {
  TestAppState state = loaded_pane();
  AppState* s = state.get();
  ASSERT_STREQ("Ann", s->profile_first);
  ASSERT_STREQ("2", s->profile_fee);
  text_field_set_text(&s->profile_description_field, "Mine");
  s->profile_form.first_symbol = 99;  // picked by the user

  DirectoryProfile fresh = record("Anna", "New");
  fresh.first_symbol = 11;
  fresh.second_symbol = 21;
  lookup_arrives(s, fresh);
  EXPECT_STREQ("Anna", s->profile_first);
  // "Mine" differs from the old record's "Old", so it counts as an edit and the new text "New"
  // does not replace it.
  EXPECT_STREQ("Mine", s->profile_description);
  EXPECT_STREQ("Lee", s->profile_last);
  // The slots are merged separately: 99 was picked and stays, while the untouched 20 becomes 21.
  EXPECT_EQ(99, s->profile_form.first_symbol);
  EXPECT_EQ(21, s->profile_form.second_symbol);
  // The loaded record takes the answer whole, whatever the form keeps, so later merges compare
  // with the newest record.
  EXPECT_STREQ("Anna", s->profile_loaded_record.first_name);
}

TEST(ProfilePane, ALookupForAnotherAddressIsIgnored) {
  TestAppState state = loaded_pane();
  AppState* s = state.get();
  // The address differs from the pane's 7@kilo, so the record is dropped before it reaches the
  // loaded record or the form.
  lookup_arrives(s, record("Bob", "Other"), 0, "8@kilo");
  EXPECT_STREQ("Ann", s->profile_first);
  EXPECT_EQ(0, s->profile_lookup_busy);
}

TEST(ProfilePane, InboxFeeIsAnAmountOrBlank) {
  struct Case {
    const char* typed;
    const char* saved;  // null: refused
  } cases[] = {
      {"0.5", "0.5"}, {"25", "25"},  {"  25", "25"}, {"   ", "0"},  {"", "0"},   {"25 TK", nullptr},
      {"1.2.3", nullptr}, {".", nullptr}, {"..", nullptr}, {"1,5", nullptr}, {"-1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Each case needs its own pane: an accepted save leaves the post marked as busy, and the next
    // one would be refused for that reason.
    TestAppState state = loaded_pane();
    AppState* s = state.get();
    text_field_set_text(&s->profile_fee_field, c.typed);
    // The mail section alone reads the fee, so no other field can affect the outcome.
    const int32_t requested = profile_save(s, PROFILE_SECTION_MAIL);
    if (c.saved) {
      EXPECT_EQ(1, requested);
      EXPECT_EQ(1, s->dir_post_request);
      EXPECT_STREQ(c.saved, s->profile_post.inbox_fee);
      EXPECT_STREQ("", s->profile_status);
    } else {
      EXPECT_EQ(0, requested);
      EXPECT_EQ(0, s->dir_post_request);
      EXPECT_STREQ("Inbox fee must be a TK amount like 25 or 0.5", s->profile_status);
      // A refused fee also moves the focus to its field, ready for correction.
      EXPECT_EQ(FOCUS_PROFILE_FEE, s->focus);
    }
  }
}

// Each case brings the pane into one state that must hold a save back and names the text the user
// then sees. No case may raise the post request.
TEST(ProfilePane, SaveRefusalsUntilTheRecordIsConfirmed) {
  struct Case {
    const char* name;
    void (*shape)(AppState*);
    const char* status;
  } cases[] = {
      {"only the direct result", [](AppState* s) {
         // The local answer does not clear this flag, so the pane is still waiting for the network
         // after it.
         s->profile_lookup_busy = 1;
         lookup_arrives(s, record("Ann", "Old"), 1);
       }, "Waiting for your directory record..."},
      {"nothing loaded, nothing said", [](AppState*) {}, "Waiting for your directory record..."},
      {"the network lookup failed", [](AppState* s) {
         // The record is loaded but unconfirmed. The failed network answer then leaves a status
         // text with no lookup running, which turns waiting into unreadable.
         lookup_arrives(s, record("Ann", "Old"), 1);
         std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_DIRECTORY_LOOKUP, CORE_CODE_FAILED);
         str_copy_bounded(r->directory.address, sizeof r->directory.address, kAddress);
         profile_result_apply(s, r.get());
       }, "Your directory record could not be read. Retry before saving."},
      {"a post runs", [](AppState* s) {
         // The record is confirmed here, so the running post is the only reason to refuse.
         lookup_arrives(s, record("Ann", "Old"));
         s->dir_post_busy = 1;
       }, "Saving your directory record..."},
      {"no identity", [](AppState* s) { lookup_arrives(s, DirectoryProfile{}); }, "No Ombrix identity available yet"},
  };
  // The last case confirms a zeroed record, which gets past the lookup and post checks and is
  // stopped by its serial number 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    str_copy_bounded(s->identity_address, sizeof s->identity_address, kAddress);
    c.shape(s);
    EXPECT_EQ(0, profile_save(s, PROFILE_SECTION_ALL));
    EXPECT_STREQ(c.status, s->profile_status);
    EXPECT_EQ(0, s->dir_post_request);
  }
}

// The first session asks for the own record before the identity exists and
// is told there is none; the identity that then appears (from a refresh, or
// from the setup's identity step) clears that answer and reads its record,
// so Save works without a Retry.
TEST(ProfilePane, ANewIdentityClearsTheOldLookupAndReadsItsRecord) {
  // Both ways an identity can appear must have the same effect, so each runs through the same
  // steps below.
  const struct {
    const char* name;
    void (*appear)(AppState*);
  } cases[] = {
      {"refresh", [](AppState* s) {
         std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_REFRESH);
         r->identity.valid = 1;
         str_copy_bounded(r->identity.identity.address, sizeof r->identity.identity.address, kAddress);
         refresh_result_apply(s, r.get());
       }},
      {"setup identity step", [](AppState* s) { own_identity_address_set(s, kAddress); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    own_directory_record_request(s);
    s->profile_lookup_request = 0;  // submitted
    // Neither this result nor the pane has been given an address, so the two match and the message
    // becomes the pane's status.
    std::unique_ptr<JobResult> none = test_job_result(JOB_KIND_DIRECTORY_LOOKUP, CORE_CODE_FAILED);
    str_copy_bounded(none->message, sizeof none->message, PROFILE_TEXT_NO_IDENTITY);
    profile_result_apply(s, none.get());
    ASSERT_STREQ(PROFILE_TEXT_NO_IDENTITY, s->profile_status);

    c.appear(s);
    EXPECT_STREQ(kAddress, s->identity_address);
    EXPECT_STREQ("", s->profile_status);
    // The new identity must raise the request again by itself, after the first one was cleared
    // above as already submitted.
    EXPECT_EQ(1, s->profile_lookup_request);
    // The answer is handed in directly instead of running the request. With it the record is
    // confirmed, and the save below goes through at the first try.
    lookup_arrives(s, record("Ann", "Old"));
    EXPECT_STREQ("Ann", s->profile_first);
    EXPECT_EQ(1, profile_save(s, PROFILE_SECTION_ALL));
    EXPECT_STREQ("", s->profile_status);
  }
}

TEST(ProfilePane, SymbolsSaveKeepsTheTypedFields) {
  TestAppState state = loaded_pane();
  AppState* s = state.get();
  text_field_set_text(&s->profile_first_field, "Typed");
  // The side is chosen first; without this click the pick would go to whichever side was chosen
  // before.
  profile_symbol_click(s, PROFILE_SYMBOL_BOTTOM);
  profile_symbol_click(s, PROFILE_SYMBOL_PICK + 200);
  ASSERT_EQ(1, profile_save(s, PROFILE_SECTION_SYMBOLS));
  EXPECT_STREQ("Ann", s->profile_post.first_name);  // the loaded record with the new symbols
  EXPECT_EQ(10, s->profile_post.first_symbol);
  EXPECT_EQ(200, s->profile_post.second_symbol);

  // Choosing a side and a symbol does not open the dialog, so it is opened by hand to show that
  // the finished save closes it.
  s->profile_symbols_open = 1;
  post_arrives(s, s->profile_post);
  // The symbols save neither posted the typed name nor reset it: the field still holds the unsaved
  // edit.
  EXPECT_STREQ("Typed", s->profile_first);
  EXPECT_EQ(200, s->profile_loaded_record.second_symbol);
  EXPECT_EQ(0, s->profile_symbols_open);
  EXPECT_STREQ("Saved.", s->pane_notices[NOTICE_PROFILE]);
}

TEST(ProfilePane, APostForThePreviousIdentityChangesNothing) {
  TestAppState state = loaded_pane();
  AppState* s = state.get();
  ASSERT_EQ(1, profile_save(s, PROFILE_SECTION_ALL));
  // The identity changes while the post is under way. The posted record still carries serial
  // number 7, which no longer fits the address.
  str_copy_bounded(s->identity_address, sizeof s->identity_address, "9@mega");
  const DirectoryProfile before = s->profile_loaded_record;
  post_arrives(s, s->profile_post);
  EXPECT_STREQ("A save for your previous identity finished; this profile is unchanged.",
               s->pane_notices[NOTICE_PROFILE]);
  // Compares the whole loaded record at once, so a change in any field would show.
  EXPECT_EQ(0, std::memcmp(&before, &s->profile_loaded_record, sizeof before));
  // The busy flag is cleared even for a foreign save, or the new identity could never save.
  EXPECT_EQ(0, s->dir_post_busy);
}

TEST(ProfilePane, SymbolClicks) {
  TestAppState state = loaded_pane();
  AppState* s = state.get();
  profile_symbol_click(s, PROFILE_SYMBOL_OPEN);
  EXPECT_EQ(1, s->profile_symbols_open);
  EXPECT_EQ(4, s->dest_pane);
  // The choice is random, so it is repeated: each step must differ from the symbol just before it
  // and stay within 0 to 255.
  for (int i = 0; i < 50; i++) {
    const int32_t before = s->profile_form.second_symbol;
    profile_symbol_click(s, PROFILE_SYMBOL_RANDOM_BOTTOM);
    ASSERT_NE(before, s->profile_form.second_symbol);
    ASSERT_GE(s->profile_form.second_symbol, 0);
    ASSERT_LE(s->profile_form.second_symbol, 255);
  }
  EXPECT_EQ(PROFILE_SYMBOL_BOTTOM, s->profile_symbol_side);

  // While a post runs the cancel only closes; the picks stay.
  s->dir_post_busy = 1;
  const int32_t picked = s->profile_form.second_symbol;
  // A pick is ignored while the post runs, since the save has already taken its copy of the
  // symbols.
  profile_symbol_click(s, PROFILE_SYMBOL_PICK + 1);
  EXPECT_EQ(picked, s->profile_form.second_symbol);
  profile_symbol_click(s, PROFILE_SYMBOL_CANCEL);
  EXPECT_EQ(0, s->profile_symbols_open);
  EXPECT_EQ(picked, s->profile_form.second_symbol);

  s->dir_post_busy = 0;
  s->profile_symbols_open = 1;
  // With no post running, the same click also restores the slot to the loaded record's 20.
  profile_symbol_click(s, PROFILE_SYMBOL_CANCEL);
  EXPECT_EQ(0, s->profile_symbols_open);
  EXPECT_EQ(20, s->profile_form.second_symbol);
}

// The slots open on the pair the avatar shows: a record without symbols
// (or none yet) shows the pair the address gives: 18 and 52 for 18.52@kilo.
TEST(ProfilePane, SymbolSlotsOpenOnThePairTheAvatarShows) {
  struct Case {
    const char* name;
    bool loaded;
    int32_t top, bottom;                // the record's symbols
    int32_t shown_top, shown_bottom;    // avatar and slots
  } cases[] = {
      {"no record yet", false, 0, 0, 18, 52},
      {"a record without symbols", true, 0, 0, 18, 52},
      {"a record with symbols", true, 10, 20, 10, 20},
  };
  // One view is built over and over, so each build must set the values read below afresh.
  std::unique_ptr<ViewModel> view(new ViewModel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    str_copy_bounded(s->identity_address, sizeof s->identity_address, "18.52@kilo");
    if (c.loaded) {
      DirectoryProfile r = record("Ann", "Old");
      // The serial number that 18.52@kilo writes in two parts: 18 * 256 + 52 = 4660.
      r.serial_number = 18 * 256 + 52;
      r.first_symbol = c.top;
      r.second_symbol = c.bottom;
      s->profile_lookup_busy = 1;
      lookup_arrives(s, r, 0, "18.52@kilo");
    }
    profile_symbol_click(s, PROFILE_SYMBOL_OPEN);
    s->profile_lookup_request = 0;  // the pane's own lookup does not run here
    view_model_build(s, view.get());
    // The avatar and the dialog's slots are checked against the same pair, so the two cannot drift
    // apart.
    EXPECT_EQ(c.shown_top, view->identity_avatar.avatar_a);
    EXPECT_EQ(c.shown_bottom, view->identity_avatar.avatar_b);
    EXPECT_EQ(c.shown_top, view->symbol_top);
    EXPECT_EQ(c.shown_bottom, view->symbol_bottom);
    // Showing the address's pair in place of 0 and 0 is not an edit, so opening the dialog leaves
    // nothing to save.
    EXPECT_EQ(0, view->symbols_dirty);

    // One pick changes one slot; the other keeps what the avatar showed.
    profile_symbol_click(s, PROFILE_SYMBOL_PICK + 5);
    view_model_build(s, view.get());
    EXPECT_EQ(5, view->symbol_top);
    EXPECT_EQ(c.shown_bottom, view->symbol_bottom);
    // Without a loaded record there is nothing to compare the pick with, and the view reports no
    // unsaved symbols.
    EXPECT_EQ(c.loaded ? 1 : 0, view->symbols_dirty);
    if (c.loaded) {
      ASSERT_EQ(1, profile_save(s, PROFILE_SECTION_SYMBOLS));
      EXPECT_EQ(5, s->profile_post.first_symbol);
      // For the record without symbols this is 52, not 0: the first pick takes the address's pair
      // into the form, so the untouched slot is posted as it was shown.
      EXPECT_EQ(c.shown_bottom, s->profile_post.second_symbol);
      // Ends the post by hand, because a cancel during a post closes the dialog but keeps the
      // picks.
      s->dir_post_busy = 0;
    }
    // Cancel goes back to what the dialog opened on.
    profile_symbol_click(s, PROFILE_SYMBOL_CANCEL);
    view_model_build(s, view.get());
    EXPECT_EQ(c.shown_top, view->symbol_top);
    EXPECT_EQ(c.shown_bottom, view->symbol_bottom);
    EXPECT_EQ(0, view->symbols_dirty);
  }
}

// Each case gives the class before the click, the code and the class after it. Codes 1 and 6
// choose classes 0 and 5; 0, 7 and 9 step on by one, and from 5 the step wraps to 0.
TEST(ProfilePane, ClassClicks) {
  struct Case {
    int32_t lowest;
    int32_t code;
    int32_t after;
  } cases[] = {{5, 0, 0}, {0, 0, 1}, {2, 1, 0}, {0, 6, 5}, {3, 7, 4}, {5, 9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    TestAppState state = loaded_pane();
    AppState* s = state.get();
    s->profile_form.class_rejection = c.lowest;
    // Sent as a UI event, so the route from the event to the click handler is tested as well.
    UiEvent e{};
    e.kind = UI_EVENT_PROFILE_CLASS;
    e.args.click.first = c.code;
    ui_event_dispatch(s, &e);
    EXPECT_EQ(c.after, s->profile_form.class_rejection);
  }
  TestAppState state = loaded_pane();
  state->dir_post_busy = 1;
  // Code 3 would choose class 2, but during a post the click is ignored and the record's class 1
  // stays.
  profile_class_click(state.get(), 3);
  EXPECT_EQ(1, state->profile_form.class_rejection);
}

TEST(DirectorySearch, BlankQueryAsksForAName) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  // Blanks alone count as an empty query: the pane asks for a name and moves the focus instead of
  // searching.
  text_field_set_text(&s->contact_search_field, "   ");
  UiEvent e{};
  e.kind = UI_EVENT_CONTACT_LOOKUP;
  ui_event_dispatch(s, &e);
  EXPECT_STREQ("Type a first or last name to search the directory", s->dir_status);
  EXPECT_EQ(FOCUS_CONTACT_SEARCH, s->focus);
  EXPECT_EQ(0, s->dir_search_request);

  text_field_set_text(&s->contact_search_field, "  Ann Lee");
  ui_event_dispatch(s, &e);
  EXPECT_STREQ("", s->dir_status);
  // The leading blanks are gone from the query; the blank between the names stays.
  EXPECT_STREQ("Ann Lee", s->dir_query);
  EXPECT_EQ(1, s->dir_search_request);
  EXPECT_EQ(1, s->dir_search_busy);
  EXPECT_EQ(1, s->dir_mode);

  // Cleared as if the request had been taken up. The search is still busy, so asking for "Bob"
  // must neither raise it again nor change the query.
  s->dir_search_request = 0;
  text_field_set_text(&s->contact_search_field, "Bob");
  ui_event_dispatch(s, &e);  // one search at a time
  EXPECT_EQ(0, s->dir_search_request);
  EXPECT_STREQ("Ann Lee", s->dir_query);
}

TEST(DirectorySearch, FortyResultsShowThirtyTwo) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  s->dir_search_busy = 1;
  std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_DIRECTORY_SEARCH);
  r->directory_search.valid = 1;
  // More rows are reported than are shown; the count has to be cut before the rows are copied.
  r->directory_search.row_count = 40;
  for (int32_t i = 0; i < JOB_RESULT_SEARCH_ROWS; i++) r->directory_search.rows[i].serial_number = 100 + i;
  directory_search_result_apply(s, r.get());
  EXPECT_EQ(32, s->dir_result_count);
  // Row i carries serial number 100 + i, so the last row shown, index 31, must hold 131.
  EXPECT_EQ(131, s->dir_results[31].serial_number);
  EXPECT_EQ(0, s->dir_search_busy);

  // The same result now fails with its 40 rows still in it. The rows shown before must go, and
  // with no message set the pane uses its own text.
  r->status = CORE_CODE_FAILED;
  directory_search_result_apply(s, r.get());
  EXPECT_EQ(0, s->dir_result_count);
  EXPECT_STREQ("Directory search failed", s->dir_status);
}

// ---------------------------------------------------------------------------
// End to end through the request table, the job system and a scripted core.

std::mutex g_lock;
// Holds each posted record in order. Recording takes g_lock, because the post is called from the
// job system; the tests read the list after settle().
std::vector<DirectoryProfile> g_posted;
// The scripted core's own post, kept so that recording_post can pass the call on.
CoreCode (*g_post)(void*, const DirectoryProfile*, int32_t*, char*, size_t) = nullptr;

CoreCode recording_post(void* core, const DirectoryProfile* profile, int32_t* nodes, char* text, size_t size) {
  {
    // The lock covers only the recording and is released before the real post is called, so it is
    // not held while that call runs.
    std::lock_guard<std::mutex> hold(g_lock);
    g_posted.push_back(*profile);
  }
  return g_post(core, profile, nodes, text, size);
}

// Runs the pane with the request flags, the job system and a scripted core that answers for
// 7@kilo. The posts are recorded on their way to the core.
class ProfileFlow : public ScriptedJobLoop {
 protected:
  void SetUp() override {
    // The list is global and outlives each test, so posts from an earlier one have to be dropped.
    g_posted.clear();
    str_copy_bounded(core.identity.address, sizeof core.identity.address, kAddress);
    core.identity.class_code = 2;
    // The core is scripted before the base SetUp runs, because the own record is already read
    // during the start, as a test below relies on.
    core.directory_user = record("Ann", "Old");
    // 41 and the time below differ from what record() sets, so a post carrying them must have
    // taken them from the looked-up record.
    core.directory_user.pass_count = 41;
    core.directory_user.created_time = 1700000123;
    core.nodes_stored = 22;
    ScriptedJobLoop::SetUp();
  }
  void script_ops() override {
    // The original has to be saved before it is replaced, or recording_post would end up calling
    // itself.
    g_post = ops.directory_profile_post;
    ops.directory_profile_post = recording_post;
  }
  void TearDown() override {
    // A test that stops early may leave the lookup blocked; it is let go before the base class
    // tears the loop down.
    scripted_core_release(&core, "directory_user_get");
    ScriptedJobLoop::TearDown();
  }
};

TEST_F(ProfileFlow, SavingAfterOnlyTheLocalAnswerWaits) {
  click(UI_EVENT_DEST, 4);
  settle();
  // Blocked only after the first lookup has settled, so it is the refresh's lookup that is held.
  scripted_core_block(&core, "directory_user_get");
  click(UI_EVENT_REFRESH);
  frame();  // the local answer is applied at once, the network lookup is held
  ASSERT_TRUE(scripted_core_wait_entered(&core, "directory_user_get", 1));
  EXPECT_EQ(1, s->profile_loaded);
  // The record was confirmed before; the local answer to the refresh takes that back until the
  // network has spoken.
  EXPECT_EQ(0, s->profile_confirmed);
  EXPECT_STREQ("Ann", s->profile_first);
  click(UI_EVENT_PROFILE_SAVE, PROFILE_SECTION_NAMES);
  EXPECT_STREQ("Waiting for your directory record...", s->profile_status);
  EXPECT_EQ(0, s->dir_post_busy);
  scripted_core_release(&core, "directory_user_get");
  settle();
  EXPECT_EQ(1, s->profile_confirmed);
  // The refused save was not kept for later: nothing is posted once the record is confirmed.
  EXPECT_TRUE(g_posted.empty());
}

// The navigation avatar draws the record's symbols from the first frames
// on: the record is asked for once the identity is known, and only once.
TEST_F(ProfileFlow, TheOwnRecordIsReadOnceAfterStartWithoutOpeningTheProfile) {
  // The profile pane is number 4, so the lookup seen here did not come from opening it.
  EXPECT_EQ(0, s->dest_pane);
  EXPECT_EQ(1, s->profile_confirmed);
  ASSERT_EQ(1, scripted_core_calls(&core, "directory_user_get"));
  std::unique_ptr<ViewModel> view(new ViewModel());
  view_model_build(s, view.get());
  EXPECT_EQ(10, view->identity_avatar.avatar_a);
  EXPECT_EQ(20, view->identity_avatar.avatar_b);
  // Further frames would show a request that is raised again and again; the count below must still
  // be 1.
  for (int i = 0; i < 5; i++) frame();
  click(UI_EVENT_DEST, 4);  // the profile shows what was read
  settle();
  EXPECT_EQ(1, scripted_core_calls(&core, "directory_user_get"));
  EXPECT_STREQ("Ann", s->profile_first);
}

TEST_F(ProfileFlow, ASavePostsTheLoadedPassCountAndCreatedTime) {
  click(UI_EVENT_DEST, 4);
  settle();
  ASSERT_EQ(1, s->profile_confirmed);
  text_field_set_text(&s->profile_first_field, "Annie");
  text_field_set_text(&s->profile_fee_field, "0.5");
  // The loop takes the request from here: settle() runs the post and brings its result back to the
  // pane.
  profile_save_all(s);
  settle();
  ASSERT_EQ(1u, g_posted.size());
  EXPECT_STREQ("Annie", g_posted[0].first_name);
  EXPECT_STREQ("0.5", g_posted[0].inbox_fee);
  // The post carries the count as looked up, 41; the 22 nodes that store this save appear only in
  // the notice.
  EXPECT_EQ(41, g_posted[0].pass_count);
  EXPECT_EQ(1700000123, g_posted[0].created_time);
  EXPECT_EQ(7, g_posted[0].serial_number);
  EXPECT_EQ(2, g_posted[0].denomination);
  EXPECT_STREQ("Saved to 22 of 25 KALDU servers", s->pane_notices[NOTICE_PROFILE]);
  EXPECT_STREQ("Annie", s->profile_loaded_record.first_name);
  EXPECT_STREQ("Annie", s->profile_first);
  EXPECT_EQ(0, s->dir_post_busy);
}

}  // namespace
