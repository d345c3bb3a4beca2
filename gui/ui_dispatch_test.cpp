#include "gui/ui_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/ui_handlers.h"
#include "kwix/kwix_meta.h"

namespace {

// Value-initialised, so arguments a test does not set are zero.
UiEvent event_of(int32_t kind) {
  UiEvent event{};
  event.kind = kind;
  return event;
}

TEST(UiDispatch, MenusCloseOnlyOnTheUsersOwnEvents) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  struct MenuCase {
    int32_t kind;
    bool menu_bar_closes;
    bool bulk_closes;
    bool query_closes;
  };
  // The columns follow close_menus: a kind that belongs to a menu leaves that one open, and the
  // background kinds leave all three.
  const std::vector<MenuCase> cases = {
      {UI_EVENT_KEY, true, true, false},           {UI_EVENT_TEXT, true, true, false},
      {UI_EVENT_FIELD, true, true, false},         {UI_EVENT_ROW, true, true, true},
      {UI_EVENT_MENU, false, false, true},         {UI_EVENT_BULK, true, false, true},
      {UI_EVENT_QUERY, true, true, false},         {UI_EVENT_TICK, false, false, false},
      {UI_EVENT_JOB_DONE, false, false, false},    {UI_EVENT_WINDOW_RESIZED, false, false, false},
      {UI_EVENT_LIST_MEASURED, false, false, false}, {UI_EVENT_TRANSFER_PROGRESS, false, false, false},
      {UI_EVENT_SEND_PROGRESS, false, false, false}, {UI_EVENT_LIVE_MAIL, false, false, false},
      {UI_EVENT_CORE_PROGRESS, true, true, true},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // Set again for every row, since the row before may have closed them; 2, 1 and 3 all differ
    // from the closed values.
    state->menu_open = 2;
    state->bulk_menu = 1;
    state->query_menu = 3;
    UiEvent event = event_of(c.kind);
    // Arguments the handlers leave alone: the menu already open, a chip or bulk choice that does not exist.
    if (c.kind == UI_EVENT_MENU) event.args.click.first = 2;
    if (c.kind == UI_EVENT_BULK) event.args.click.first = 3 | 15 << 4;  // a menu choice that does not exist
    if (c.kind == UI_EVENT_QUERY) {
      event.args.click.first = 2;
      event.args.click.second = 99;
    }
    ui_event_dispatch(state.get(), &event);
    EXPECT_EQ(c.menu_bar_closes ? -1 : 2, state->menu_open);
    EXPECT_EQ(c.bulk_closes ? 0 : 1, state->bulk_menu);
    EXPECT_EQ(c.query_closes ? 0 : 3, state->query_menu);
  }
}

// Handler stand-in: what a controller does within one event, chosen by the
// event's first argument.
enum : int32_t { WRITE_NOTICE = 1, WRITE_NOTICE_AND_FOCUS = 2, CLEAR_NOTICE = 3, TYPE_BODY = 4, CLEAR_BODY = 5 };

// An action without a case, such as 0, changes nothing, which gives a test an event that leads to
// upkeep alone.
void stand_in(AppState* state, const UiEvent* event) {
  switch (event->args.click.first) {
    case WRITE_NOTICE:
      std::strcpy(state->pane_notices[NOTICE_WALLET], "Enter an amount");
      break;
    case WRITE_NOTICE_AND_FOCUS:
      std::strcpy(state->pane_notices[NOTICE_WALLET], "Enter an amount");
      // Notice and focus change within the same event, the condition for raising a notice.
      ui_dest_switch(state, FOCUS_WALLET_AMOUNT);
      break;
    case CLEAR_NOTICE:
      state->pane_notices[NOTICE_WALLET][0] = '\0';
      break;
    case TYPE_BODY:
      // Goes through the bound field, so the text lands in compose_body, where the dispatcher
      // looks for changes.
      text_field_insert(&state->compose_body_field, "hi", 2);
      break;
    case CLEAR_BODY:
      text_field_clear(&state->compose_body_field);
      break;
  }
}

class UiDispatchStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_handlers_set_stand_in(stand_in);
    state_ = test_app_state();
    ASSERT_TRUE(state_);
  }
  void TearDown() override { ui_handlers_set_stand_in(nullptr); }
  void run(int32_t action) {
    UiEvent event = event_of(UI_EVENT_KEY);
    event.args.click.first = action;
    ui_event_dispatch(state_.get(), &event);
  }
  TestAppState state_;
};

TEST_F(UiDispatchStandIn, NoticeIsRaisedAtTheFieldThatTookTheFocus) {
  run(WRITE_NOTICE_AND_FOCUS);
  EXPECT_EQ(FOCUS_WALLET_AMOUNT, state_->raised_notice_focus);
  EXPECT_EQ(NOTICE_WALLET, state_->raised_notice_source);
  EXPECT_STREQ("Enter an amount", active_notice_text(state_.get()));
  // Neither notice nor focus changes here, so the raised pair has to survive the comparison.
  run(0);  // an unrelated event keeps it
  EXPECT_EQ(FOCUS_WALLET_AMOUNT, state_->raised_notice_focus);
  run(CLEAR_NOTICE);
  EXPECT_EQ(0, state_->raised_notice_focus);
}

TEST_F(UiDispatchStandIn, NoticeWithoutAFocusMoveRaisesNothing) {
  // Moves the focus outside a dispatch. The next snapshot already contains the move, so the notice
  // written then counts as one without a focus change.
  ui_dest_switch(state_.get(), FOCUS_WALLET_AMOUNT);
  run(WRITE_NOTICE);
  EXPECT_EQ(0, state_->raised_notice_focus);
}

TEST_F(UiDispatchStandIn, PasswordMasksFollowTheFields) {
  text_field_insert(&state_->password_field, "abc", 3);
  // The insert above does not touch the masks; they are filled by the upkeep of an event, even one
  // that does nothing else.
  run(0);
  EXPECT_STREQ("***", state_->password_masked);
  EXPECT_STREQ("", state_->password_confirm_masked);
}

TEST_F(UiDispatchStandIn, EmptiedBodyResetsStylesOnlyWithComposeClosed) {
  for (int32_t open : {1, 0}) {
    SCOPED_TRACE(open);
    state_->compose_open = open;
    run(TYPE_BODY);
    // Has to come after the typing event, which itself ends the preview.
    state_->compose_preview = 1;
    state_->body_format_menu = 2;
    // A count of 3 and the HTML format differ from what the reset leaves, 1 and plain text, so the
    // checks can tell whether it ran.
    state_->compose_styles.style_count = 3;
    state_->compose_styles.body_format = KWIX_BODY_HTML;
    run(CLEAR_BODY);
    EXPECT_EQ(0, state_->compose_preview);
    EXPECT_EQ(open ? 3 : 1, state_->compose_styles.style_count);
    EXPECT_EQ(open ? 2 : 0, state_->body_format_menu);
    // The next new message starts as plain text, not in the legacy format.
    EXPECT_EQ(open ? KWIX_BODY_HTML : KWIX_BODY_PLAIN, state_->compose_styles.body_format);
  }
}

TEST(UiDispatch, RequestHelpers) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  state->folder_pages[GUI_FOLDER_SENT] = 2;
  list_page_request(state.get(), GUI_FOLDER_SENT, 2);
  EXPECT_EQ(0, state->page_request);
  // Folders run from 0 to 5, so 6 is the first index past the end.
  list_page_request(state.get(), 6, 1);
  EXPECT_EQ(0, state->page_request);
  list_page_request(state.get(), GUI_FOLDER_SENT, 3);
  EXPECT_EQ(1, state->page_request);
  EXPECT_EQ(GUI_FOLDER_SENT, state->page_request_folder);
  EXPECT_EQ(3, state->page_request_page);

  state->folders[0].row_count = 2;
  // The fetched entry of this row still has another id, so a fetch is due; once it is set to 42
  // below, the same call must ask for nothing.
  state->folders[0].rows[1].id = 42;
  state->selected_row = 1;
  selection_fetch_request(state.get());
  EXPECT_EQ(1, state->message_load_pending);
  EXPECT_EQ(42u, state->message_load_key);
  // Cleared by hand, as the helper never takes a request back; otherwise the second check would
  // see the first request.
  state->message_load_pending = 0;
  state->folders[0].fetched[1].id = 42;
  selection_fetch_request(state.get());
  EXPECT_EQ(0, state->message_load_pending);

  state->lists_loading = 1;
  lists_reload_request(state.get());
  EXPECT_EQ(0, state->lists_get_request);
  state->lists_loading = 0;
  lists_reload_request(state.get());
  EXPECT_EQ(1, state->lists_get_request);

  std::strcpy(state->pane_notices[NOTICE_PROFILE], "Saved.");
  own_directory_record_request(state.get());
  EXPECT_EQ(1, state->profile_lookup_request);
  EXPECT_STREQ("", state->pane_notices[NOTICE_PROFILE]);
  // Stands for the request having been picked up. profile_requested is still set, and that alone
  // must stop the second call.
  state->profile_lookup_request = 0;
  own_directory_record_request(state.get());
  EXPECT_EQ(0, state->profile_lookup_request) << "asked once";
}

TEST(UiDispatch, RecipientPromptQueuesEachNewAddressOnce) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  // Nine distinct addresses, one written twice in two forms, one bare number.
  recipient_prompt_start(state.get(),
                         "1@bit, 2@bit; 3@bit,4@bit , 3.7@bit, 3.7.0, 775, 5@bit,6@bit,7@bit,8@bit,9@bit");
  // "3.7.0" is "3.7@bit" in another form and 775 has no class, so neither takes a place. The queue
  // is full after 7@bit, and 8@bit and 9@bit are dropped.
  ASSERT_EQ(8, state->recipient_queue_length);
  EXPECT_STREQ("1@bit", state->recipient_queue[0]);
  // Fifth place: the address keeps its position from the text, and its second spelling adds no
  // entry, so 5@bit follows directly.
  EXPECT_STREQ("3.7@bit", state->recipient_queue[4]);
  EXPECT_STREQ("5@bit", state->recipient_queue[5]);
  EXPECT_EQ(1, state->recipient_waiting_contacts) << "contacts not loaded yet";
  EXPECT_EQ(1, state->contacts_list_request);

  // With the contacts loaded, a named contact is skipped.
  state->contacts_loaded = 1;
  // The contact is serial 1 with class 0, which is what "1@bit" parses to; the first name is what
  // makes it known.
  state->contact_count = 1;
  state->contacts[0].serial_number = 1;
  state->contacts[0].denomination = 0;
  std::strcpy(state->contacts[0].first_name, "Ann");
  // Called directly, as after the arrival of the contact list. The index starts at 0, passes the
  // named 1@bit and stops at 2@bit.
  recipient_prompt_next(state.get());
  EXPECT_EQ(1, state->recipient_prompt_active);
  EXPECT_STREQ("2@bit", state->contact_address);
  EXPECT_EQ(1, state->contact_prefilled);
  EXPECT_EQ(1, state->contact_form);
  // Ends the prompt with addresses still queued; the form must close and lose its prefilled
  // address all the same.
  recipient_prompt_end(state.get());
  EXPECT_EQ(0, state->recipient_prompt_active);
  EXPECT_EQ(0, state->contact_form);
  EXPECT_STREQ("", state->contact_address);
}

}  // namespace
