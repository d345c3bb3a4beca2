/*
 * Exercises the part of the view model that covers composing, sending and contacts. A test puts
 * values straight into the shared application state, or drives it through the compose and
 * recipient prompt functions, then calls build() and compares the resulting ViewModel with literal
 * expectations. State carries over between builds within a test, so flags are often set, checked
 * and put back before the next condition is tried. Suggestions and contact rows come from the
 * contact list, while send rows come from the compose form's own send and the array of trackers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/view_model_test_support.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

// Adds builders for contacts, an open form and trackers on top of ViewModelFixture, which supplies
// the state and build(). The helpers write state fields directly, so a test can reach a
// combination without running the jobs that would normally produce it.
class ComposeViewTest : public ViewModelFixture {
 protected:

  // Appends a contact and returns a reference into the state's own array, so a caller can go on to
  // set fields such as description or denomination in place. The array needs room for one more row
  // before the call.
  ContactRow& add_contact(const char* address, const char* name = "", int32_t favourite = 0, int32_t sends = 0) {
    ContactRow& row = state_->contacts[state_->contact_count++];
    row = ContactRow{};
    // The count has already been incremented here, so serials start at 1 while array indexes start
    // at 0: the second contact added has index 1 and serial 2. The delete confirmation test relies
    // on this.
    row.serial_number = state_->contact_count;
    // The view reports a class code one above the denomination, so contacts made here show class
    // code 3 unless a test changes the value.
    row.denomination = 2;
    std::snprintf(row.address, sizeof row.address, "%s", address);
    std::snprintf(row.display_name, sizeof row.display_name, "%s", name);
    row.favourite = favourite;
    row.send_count = sends;
    return row;
  }

  // Compose open on an editable form with the To field focused.
  void typing_to(const char* to) {
    // Suggestions need the contacts loaded, the form open and the focus on the To field. Leaving
    // out one of the three gives an empty list whatever the text is.
    state_->contacts_loaded = 1;
    state_->compose_open = 1;
    text_field_set_text(&state_->compose_to_field, to);
    ui_dest_switch(state_.get(), FOCUS_COMPOSE_TO);
  }

  // `count` zeroed trackers, as the send tracking controller would hold them.
  SendTracker* trackers(int32_t count) {
    // Each call replaces the previous array, so a pointer returned earlier is invalid after the
    // next call. Free accepts null as well, which covers a state that has no array yet.
    std::free(state_->trackers);
    // calloc clears the flags, counters and text buffers, so an untouched tracker reads as a send
    // with empty texts that is neither failed nor slow.
    state_->trackers = static_cast<SendTracker*>(std::calloc(count, sizeof(SendTracker)));
    state_->tracker_count = count;
    state_->tracker_capacity = count;
    return state_->trackers;
  }

  // Builds the view and copies the suggested names, in view order, into strings of their own. The
  // view holds plain char pointers, and the copies let gtest compare and print whole lists by
  // value.
  std::vector<std::string> suggested() {
    std::vector<std::string> out;
    const ViewModel& view = build();
    for (int32_t i = 0; i < view.suggestion_count; i++) out.push_back(view.suggestions[i].name);
    return out;
  }

};

using Names = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Recipient suggestions

TEST_F(ComposeViewTest, ToEndingInCommaSuggestsEveryContactNotInItFavouritesFirst) {
  // The contacts are added out of order on purpose. Di and Bob are favourites, and Di's 9 sends
  // beat Bob's 0. Cy's 4 sends then beat Ed's 0, giving Di, Bob, Cy, Ed.
  add_contact("5@bit", "Ann");
  add_contact("6@bit", "Bob", 1, 0);
  add_contact("7@bit", "Cy", 0, 4);
  add_contact("8@bit", "Di", 1, 9);
  add_contact("9@bit", "Ed");
  typing_to("5@bit, ");
  // Favourites first, the higher send count ahead among equals, list order
  // otherwise; Ann is already addressed.
  EXPECT_EQ((Names{"Di", "Bob", "Cy", "Ed"}), suggested());
  const ViewModel& view = build();
  // The contact field is an index into the state's list, not a position among the suggestions: Di
  // was added fourth, hence 3.
  EXPECT_EQ(3, view.suggestions[0].contact);
  EXPECT_STREQ("8@bit", view.suggestions[0].address);
  EXPECT_EQ(3, view.suggestions[0].class_code);
  EXPECT_EQ(1, view.suggestions[0].favorite);
  EXPECT_EQ(9, view.suggestions[0].send_count);
}

// Twelve contacts compete for eight places. Addresses run from 10@kilo to 21@kilo with 0 to 11
// sends, so the order is reversed: 21@kilo with 11 sends comes first and 14@kilo with 4 sends is
// the eighth and last kept. Cutting the list before sorting would keep the wrong ones.
TEST_F(ComposeViewTest, SuggestionsKeepEightOfTheCandidates) {
  for (int i = 0; i < 12; i++) {
    char address[16];
    std::snprintf(address, sizeof address, "%d@kilo", 10 + i);
    add_contact(address, "", 0, i);
  }
  typing_to("");
  const ViewModel& view = build();
  ASSERT_EQ(8, view.suggestion_count);
  EXPECT_STREQ("21@kilo", view.suggestions[0].name);  // no name: listed under its address
  EXPECT_STREQ("14@kilo", view.suggestions[7].name);
}

TEST_F(ComposeViewTest, SuggestionQueryMatchesNameOrAddressIgnoringAsciiCase) {
  add_contact("5@bit", "Ann Lee");
  add_contact("6@bit", "Bob");
  add_contact("16@bit", "Cy");
  // The text after the last comma is the query, so 9@mega plays no part in the matching and LEE
  // finds Ann Lee.
  typing_to("9@mega, LEE");
  EXPECT_EQ((Names{"Ann Lee"}), suggested());
  // Spaces around the query are dropped and the match may start anywhere. The query 6@B therefore
  // finds 6@bit and also 16@bit, which is Cy's address.
  typing_to("9@mega,  6@B  ");
  EXPECT_EQ((Names{"Bob", "Cy"}), suggested());
}

// An address counts as already entered once a comma follows it. Without the comma, 5@bit is still
// the query and matches its own contact; with it, the entry is complete and Ann drops out.
TEST_F(ComposeViewTest, AddressTypedInFullIsStillSuggested) {
  add_contact("5@bit", "Ann");
  typing_to("5@bit");
  EXPECT_EQ((Names{"Ann"}), suggested());
  typing_to("5@bit,");
  EXPECT_EQ(Names{}, suggested());
}

// Entries are compared as whole addresses. The text 1@giga occurs inside 21@giga, so a plain
// substring search of the To field would wrongly treat One as already addressed.
TEST_F(ComposeViewTest, AnAddressInsideAnotherOneDoesNotHideTheContact) {
  add_contact("1@giga", "One");
  add_contact("21@giga", "Twenty-one");
  add_contact("1.5@giga", "Dotted");
  typing_to("21@giga, 1.5@giga, ");
  EXPECT_EQ((Names{"One"}), suggested());
}

TEST_F(ComposeViewTest, SuggestionsOnlyWhileTheToFieldIsBeingEdited) {
  add_contact("5@bit", "Ann");
  typing_to("");
  // Proves that the starting state does give a suggestion. Each step below then breaks one
  // condition and restores it before the next, so a zero can be put down to that condition alone.
  ASSERT_EQ(1, build().suggestion_count);

  state()->compose_busy = 1;
  EXPECT_EQ(0, build().suggestion_count);
  state()->compose_busy = 0;

  ui_dest_switch(state(), FOCUS_COMPOSE_SUBJECT);
  EXPECT_EQ(0, build().suggestion_count);
  ui_dest_switch(state(), FOCUS_COMPOSE_TO);

  state()->contacts_loaded = 0;
  EXPECT_EQ(0, build().suggestion_count);
  state()->contacts_loaded = 1;

  state()->compose_open = 0;
  EXPECT_EQ(0, build().suggestion_count);
}

// ---------------------------------------------------------------------------
// Sending summary and rows

TEST_F(ComposeViewTest, TrackersBeyondTheRowsAreCountedAndTheirStuckSendShows) {
  // Chosen to exceed the tracker rows: indexes 0 to 4095 get a row and the last four do not. The
  // total and the stuck state must still cover all 4100, or a stuck send past the end would go
  // unnoticed.
  constexpr int32_t kTrackers = 4100;
  SendTracker* t = trackers(kTrackers);
  std::snprintf(t[4095].message.subject, sizeof t[4095].message.subject, "last shown");
  t[4099].failed = 1;  // beyond the rows

  const ViewModel& view = build();
  EXPECT_EQ(0, view.compose_send_row);
  EXPECT_EQ(VIEW_TRACKED_SEND_ROWS, view.send_row_count);
  EXPECT_EQ(kTrackers, view.sending_total);
  EXPECT_EQ(1, view.sending_any);
  EXPECT_EQ(3, view.sending_state);
  EXPECT_STREQ("1 message stuck", view.sending_summary);
  EXPECT_STREQ("Sending", view.sending_title);
  EXPECT_STREQ("last shown", view.send_rows[4095].subject);
  EXPECT_EQ(4095, view.send_rows[4095].index);
}

// The compose send takes row 0 and pushes the trackers down by one, so row 4096 holds tracker
// 4095. It has a place of its own beside the tracker rows and does not displace the last of them,
// and it raises the total from 4100 to 4101.
TEST_F(ComposeViewTest, ComposeRowLeadsTheFullRows) {
  trackers(4100);
  state()->compose_busy = 1;
  const ViewModel& view = build();
  EXPECT_EQ(1, view.compose_send_row);
  EXPECT_EQ(VIEW_SEND_ROWS, view.send_row_count);
  EXPECT_EQ(4101, view.sending_total);
  EXPECT_EQ(1, view.send_rows[0].is_compose);
  EXPECT_EQ(0, view.send_rows[1].is_compose);
  EXPECT_EQ(0, view.send_rows[1].index);
  EXPECT_EQ(4095, view.send_rows[4096].index);
}

TEST_F(ComposeViewTest, SendingSummaryAndState) {
  // One row of the table: how many trackers to make, how many of them get each flag, and the state
  // and summary expected. The most serious condition present decides the state: 3 for stuck, 2 for
  // slow, 1 for lost polls and 0 for none. The summary text changes only for stuck sends.
  struct Case {
    int32_t sends;
    int32_t stuck, slow, lost;
    int32_t state;
    const char* summary;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0, ""},
      {1, 0, 0, 0, 0, "Sending 1 message"},
      {2, 0, 0, 0, 0, "Sending 2 messages"},
      {10, 1, 0, 0, 3, "1 message stuck"},
      {10, 3, 2, 1, 3, "3 messages stuck"},
      {10, 0, 2, 1, 2, "Sending 10 messages"},
      {10, 0, 0, 1, 1, "Sending 10 messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    SendTracker* t = trackers(c.sends);
    // Stuck trackers fill the front, slow ones follow and lost ones are taken from the back, so no
    // tracker carries two conditions. With 10 sends and 3, 2, 1, trackers 0 to 2 are stuck, 3 and
    // 4 slow, and 9 lost. The three counts together must not exceed the number of sends.
    for (int32_t i = 0; i < c.stuck; i++) t[i].failed = 1;
    for (int32_t i = 0; i < c.slow; i++) t[c.stuck + i].slow = 1;
    for (int32_t i = 0; i < c.lost; i++) t[c.sends - 1 - i].lost_polls = 2;
    const ViewModel& view = build();
    EXPECT_EQ(c.sends, view.sending_total);
    EXPECT_EQ(c.sends > 0, view.sending_any);
    EXPECT_EQ(c.state, view.sending_state);
    EXPECT_STREQ(c.summary, view.sending_summary);
    EXPECT_STREQ(c.sends > 0 ? "Sending" : "", view.sending_title);
  }
}

// A tracker that is both failed and slow is counted once, as stuck. The second tracker has no
// flags and does not add to the number in the summary.
TEST_F(ComposeViewTest, StuckTrackerOutranksSlowFlagInTheCount) {
  SendTracker* t = trackers(2);
  t[0].failed = 1;
  t[0].slow = 1;
  EXPECT_STREQ("1 message stuck", build().sending_summary);
}

// The status text is the first non-empty choice of the tracker's status_text, its progress text
// and the word Sending. Trackers 0, 1 and 2 each stop at a different step; tracker 0 has both
// texts filled in to show that status_text wins.
TEST_F(ComposeViewTest, TrackerRowTakesTheSavedCopyAndTheBestStatusText) {
  SendTracker* t = trackers(3);
  std::snprintf(t[0].message.to, sizeof t[0].message.to, "5@bit");
  std::snprintf(t[0].message.body, sizeof t[0].message.body, "hello");
  std::snprintf(t[0].phase, sizeof t[0].phase, "upload");
  std::snprintf(t[0].status_text, sizeof t[0].status_text, "Retrying server 2");
  std::snprintf(t[0].progress.text, sizeof t[0].progress.text, "progress text");
  t[0].progress.status = 40;
  t[0].progress.servers_completed = 2;
  t[0].progress.server_count = 5;
  t[0].slow = 1;
  t[0].stored_at_core = 1;
  std::snprintf(t[1].progress.text, sizeof t[1].progress.text, "progress text");

  const ViewModel& view = build();
  const SendRow& row = view.send_rows[0];
  EXPECT_STREQ("5@bit", row.recipients);
  EXPECT_STREQ("hello", row.body);
  EXPECT_STREQ("upload", row.phase);
  EXPECT_STREQ("", row.subject);
  EXPECT_STREQ("Retrying server 2", row.status_text);
  EXPECT_EQ(40, row.progress);
  EXPECT_EQ(2, row.servers_done);
  EXPECT_EQ(5, row.server_count);
  EXPECT_EQ(1, row.slow);
  EXPECT_EQ(1, row.known_to_core);
  EXPECT_STREQ("progress text", view.send_rows[1].status_text);
  EXPECT_STREQ("Sending", view.send_rows[2].status_text);
  EXPECT_EQ(2, view.send_rows[2].index);
}

// The row is slow when the progress text contains one of the expected words, wherever it stands.
// Letter case matters here, unlike in the contact searches: Retrying and retrying both count but
// RETRYING does not. An empty text is shown as Sending.
TEST_F(ComposeViewTest, ComposeRowIsSlowOnRetryingOrPendingTexts) {
  state()->compose_busy = 1;
  const struct {
    const char* text;
    int32_t slow;
  } cases[] = {{"", 0}, {"Retrying", 1}, {"Server retrying now", 1}, {"Send pending", 1}, {"RETRYING", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::snprintf(state()->send_progress.text, sizeof state()->send_progress.text, "%s", c.text);
    const SendRow& row = build().send_rows[0];
    EXPECT_EQ(c.slow, row.slow);
    EXPECT_STREQ(c.text[0] ? c.text : "Sending", row.status_text);
  }
}

// A busy form does not by itself mean a message is being sent. Saving a draft or sending a support
// message also leaves compose_busy set, and neither may appear as a send row or add to the total.
TEST_F(ComposeViewTest, DraftSaveOrSupportMessageIsNoSendRow) {
  state()->compose_busy = 1;
  state()->compose_draft_saving = 1;
  EXPECT_EQ(0, build().compose_send_row);
  EXPECT_EQ(0, build().sending_total);
  state()->compose_draft_saving = 0;
  state()->support_message_pending = 1;
  EXPECT_EQ(0, build().compose_send_row);
}

// The pane needs both the user's choice and at least one send. Either a tracker or a busy compose
// form is enough, and clearing sending_pane_shown deselects it even though the form is still busy.
TEST_F(ComposeViewTest, SendingPaneSelectedOnlyWithSomethingToShow) {
  state()->sending_pane_shown = 1;
  EXPECT_EQ(0, build().sending_selected);
  trackers(1);
  EXPECT_EQ(1, build().sending_selected);
  trackers(0);
  state()->compose_busy = 1;
  EXPECT_EQ(1, build().sending_selected);
  state()->sending_pane_shown = 0;
  EXPECT_EQ(0, build().sending_selected);
}

// Null marks the closed dialog, even if text is left in the state. This differs from the texts
// checked in the last test, which are empty strings when there is nothing to show.
TEST_F(ComposeViewTest, StopDialogTextOnlyWhileOpen) {
  std::snprintf(state()->stop_dialog_text, sizeof state()->stop_dialog_text, "Stop sending?");
  EXPECT_EQ(nullptr, build().send_stop_text);
  state()->stop_dialog_open = 1;
  EXPECT_STREQ("Stop sending?", build().send_stop_text);
}

// A real send through the compose controller and its result, then moved into
// the sending pane by starting a new message.
TEST_F(ComposeViewTest, ComposeSendFollowsIntoATrackerRow) {
  // A fatal assertion inside a helper returns from the helper only. The wrapper stops this test as
  // well, so the checks below do not run on a send that never started.
  ASSERT_NO_FATAL_FAILURE(test_sending_form(state()));

  const ViewModel& sending = build();
  ASSERT_EQ(1, sending.compose_send_row);
  EXPECT_STREQ("1@giga", sending.send_rows[0].recipients);
  EXPECT_STREQ("Report", sending.send_rows[0].subject);
  EXPECT_STREQ("Sending 1 message", sending.sending_summary);
  EXPECT_EQ(1, sending.compose_can_cancel);

  state()->compose_open = 0;
  compose_open(state());  // a new message: the send moves to the sending pane
  const ViewModel& moved = build();
  // The same send is now counted through its tracker: the total stays 1 and the subject is kept in
  // the row, while the new form starts with an empty subject.
  EXPECT_EQ(0, moved.compose_send_row);
  ASSERT_EQ(1, moved.send_row_count);
  EXPECT_EQ(0, moved.send_rows[0].is_compose);
  EXPECT_STREQ("Report", moved.send_rows[0].subject);
  EXPECT_STREQ("", moved.compose_subject);
  EXPECT_EQ(1, moved.sending_total);
}

// ---------------------------------------------------------------------------
// Compose progress and cancel state

TEST_F(ComposeViewTest, CancelOfferedUntilTheUploadCommits) {
  state()->compose_busy = 1;
  EXPECT_EQ(1, build().compose_can_cancel);
  EXPECT_STREQ("", build().compose_cancel_text);

  // Offered while the message is prepared, staged and uploaded, until a
  // server holds a part of it.
  SendProgress& p = state()->send_progress;
  std::snprintf(p.phase, sizeof p.phase, "staging");
  p.stage_percent = 40;
  EXPECT_EQ(1, build().compose_can_cancel);
  std::snprintf(p.phase, sizeof p.phase, "uploading");
  p.upload_percent = 30;
  p.server_count = 3;
  EXPECT_EQ(1, build().compose_can_cancel);
  p.servers_completed = 1;
  EXPECT_EQ(0, build().compose_can_cancel);
  // Clearing the progress removes the completed server from the step before. Otherwise that alone
  // would keep cancel unavailable and the next condition would prove nothing.
  p = SendProgress{};
  p.too_late_to_cancel = 1;
  EXPECT_EQ(0, build().compose_can_cancel);
  p = SendProgress{};
  state()->send_cancel_state = 1;
  EXPECT_EQ(0, build().compose_can_cancel);
  state()->send_cancel_state = 0;
  state()->compose_draft_saving = 1;
  EXPECT_EQ(0, build().compose_can_cancel);
}

// While a compose send is shown, cancel state 1 gives the cancelling text. State 3 gives a default
// sentence, which a non-empty send_cancel_text replaces.
TEST_F(ComposeViewTest, CancelTexts) {
  state()->send_cancel_state = 1;
  EXPECT_STREQ("", build().compose_cancel_text);  // no compose send shown
  state()->compose_busy = 1;
  EXPECT_STREQ("Cancelling...", build().compose_cancel_text);
  state()->send_cancel_state = 3;
  EXPECT_STREQ("Too late to cancel; the send finishes in the background", build().compose_cancel_text);
  std::snprintf(state()->send_cancel_text, sizeof state()->send_cancel_text, "Already uploading");
  EXPECT_STREQ("Already uploading", build().compose_cancel_text);
}

// The step, the percentage and the line of text are all derived from the same progress record, and
// the view also hands out a pointer to that record instead of a copy.
TEST_F(ComposeViewTest, StepLineComesFromTheComposeProgress) {
  state()->compose_busy = 1;
  SendProgress& p = state()->send_progress;
  std::snprintf(p.phase, sizeof p.phase, "upload");
  p.servers_completed = 1;
  p.server_count = 4;
  const ViewModel& view = build();
  EXPECT_EQ(1, view.compose_step);
  EXPECT_EQ(31, view.compose_percent);
  EXPECT_STREQ("Uploading to Ombrix servers: 1 of 4 done", view.compose_step_text);
  EXPECT_EQ(&state()->send_progress, view.compose_progress);
}

// A pending quit does not show the wait on its own; a send must still be running.
TEST_F(ComposeViewTest, ClosingWaitWhileQuitWaitsForTheSend) {
  state()->quit_pending = 1;
  EXPECT_EQ(0, build().closing_wait);
  state()->compose_busy = 1;
  EXPECT_EQ(1, build().closing_wait);
}

// ---------------------------------------------------------------------------
// Compose form

TEST_F(ComposeViewTest, PurposeAndRetentionLabels) {
  // Codes without a label of their own, including negative ones, read Unspecified. The view still
  // passes the raw code on unchanged, so label and code can differ in what they tell.
  const struct {
    int32_t code;
    const char* label;
  } purposes[] = {{0, "Subscription"}, {2, "Gift/Tip"}, {5, "Purchase"}, {6, "Unspecified"},
                  {9, "Unspecified"},  {255, "Unspecified"}, {-1, "Unspecified"}};
  for (const auto& c : purposes) {
    state()->compose_purpose = c.code;
    EXPECT_STREQ(c.label, build().payment_purpose_label) << c.code;
    EXPECT_EQ(c.code, build().payment_purpose);
  }
  // Day counts not on offer fall back to the label for 5 days, as 7 and 0 show, while
  // retention_days keeps the stored number.
  const struct {
    int32_t days;
    const char* label;
  } retentions[] = {{1, "Keep 1 day"},    {5, "Keep 5 days"},   {7, "Keep 5 days"},   {30, "Keep 30 days"},
                    {90, "Keep 90 days"}, {365, "Keep 1 year"}, {1825, "Keep 5 years"}, {0, "Keep 5 days"}};
  for (const auto& c : retentions) {
    state()->compose_retention_days = c.days;
    EXPECT_STREQ(c.label, build().retention_label) << c.days;
    EXPECT_EQ(c.days, build().retention_days);
  }
}

TEST_F(ComposeViewTest, AttachmentNamesAreTheFilePartOfEachPath) {
  // The name starts after the last slash or backslash, whichever comes later, so mixed paths work
  // on any platform. A path that ends in a separator would leave an empty name and is shown whole
  // instead.
  const char* paths[][2] = {
      {"/home/ann/report.pdf", "report.pdf"}, {"C:\\Users\\ann\\photo.jpg", "photo.jpg"},
      {"mixed/dir\\file.txt", "file.txt"},    {"plain.txt", "plain.txt"},
      {"/home/ann/folder/", "/home/ann/folder/"}, {"C:\\dir\\", "C:\\dir\\"},
  };
  const int32_t n = static_cast<int32_t>(sizeof paths / sizeof paths[0]);
  for (int32_t i = 0; i < n; i++)
    std::snprintf(state()->compose_attachments[i], sizeof state()->compose_attachments[i], "%s", paths[i][0]);
  state()->compose_attachment_count = n;
  const ViewModel& view = build();
  ASSERT_EQ(n, view.compose_attachment_count);
  for (int32_t i = 0; i < n; i++) EXPECT_STREQ(paths[i][1], view.compose_attachment_names[i]) << paths[i][0];
}

// The count is limited at both ends before it is used to walk the names: 40 becomes
// VIEW_COMPOSE_ATTACHMENTS and -3 becomes 0.
TEST_F(ComposeViewTest, AttachmentCountOutsideTheListIsClamped) {
  state()->compose_attachment_count = 40;
  EXPECT_EQ(VIEW_COMPOSE_ATTACHMENTS, build().compose_attachment_count);
  state()->compose_attachment_count = -3;
  EXPECT_EQ(0, build().compose_attachment_count);
}

TEST_F(ComposeViewTest, FormFieldsAndActiveNotice) {
  compose_open(state());
  text_field_set_text(&state()->compose_to_field, "5@bit");
  text_field_set_text(&state()->compose_payment_field, "600");
  // Moves one end of the selection by hand. Setting the text left the caret at its end, 5 for
  // 5@bit, so the anchor and caret now differ and a mix-up between them would show.
  state()->compose_to_field.anchor = 1;
  compose_status_set(state(), "Enter a recipient");
  const ViewModel& view = build();
  EXPECT_STREQ("5@bit", view.compose_to);
  EXPECT_EQ(5, view.compose_to_caret);
  EXPECT_EQ(1, view.compose_to_anchor);
  EXPECT_EQ(1, view.compose_to_focused);
  EXPECT_EQ(0, view.compose_body_focused);
  EXPECT_STREQ("600", view.compose_amount);
  EXPECT_EQ(COMPOSE_PART_TO, view.compose_focus_part);
  EXPECT_EQ(&state()->compose_styles, view.compose_editor);
  EXPECT_STREQ("Enter a recipient", view.compose_status_text);
  // A status text alone is not an active notice. It becomes one below, once a notice has been
  // raised with the compose form as its source and the To field, which has the focus, as its
  // target.
  EXPECT_EQ(0, view.notice_active);
  EXPECT_STREQ("", view.notice_text);
  EXPECT_STREQ("Your Ombrix will be kept on the Ombrix servers for this long, then deleted.", view.retention_hint);

  state()->raised_notice_focus = FOCUS_COMPOSE_TO;
  state()->raised_notice_source = NOTICE_COMPOSE;
  EXPECT_EQ(1, build().notice_active);
  EXPECT_STREQ("Enter a recipient", build().notice_text);
}

// ---------------------------------------------------------------------------
// Contacts

TEST_F(ComposeViewTest, ContactRowsFollowTheListWithSelection) {
  add_contact("5@bit", "Ann").favourite = 1;
  std::snprintf(add_contact("6@byte", "").description, 256, "met at the fair");
  add_contact("7@giga", "Cy");
  state()->contacts_loaded = 1;
  state()->contacts_list_request = 0;
  // This is an index into the contact list. With no search and no popular filter, rows and list
  // line up, so the selected row is 1 too.
  state()->contact_selected = 1;
  const ViewModel& view = build();
  ASSERT_EQ(3, view.contact_row_count);
  EXPECT_EQ(3, view.contact_total);
  EXPECT_EQ(1, view.contact_selected_row);
  EXPECT_EQ(1, view.contact_rows[1].selected);
  EXPECT_EQ(0, view.contact_rows[0].selected);
  // The contact has no display name, so the row takes its address as the name.
  EXPECT_STREQ("6@byte", view.contact_rows[1].name);
  EXPECT_STREQ("met at the fair", view.contact_rows[1].description);
  EXPECT_EQ(&state()->contacts[1], view.contact_rows[1].record);
  EXPECT_EQ(3, view.contact_rows[1].class_code);
  EXPECT_EQ(0, view.contacts_loading);
  for (int32_t d = 0; d < VIEW_DESTINATIONS; d++) EXPECT_EQ(1, view.destinations[d]);
}

// Denominations 0 to 4 map to codes 1 to 5, and anything outside that range gives 0. The values -1
// and 5 test just beyond each end.
TEST_F(ComposeViewTest, ClassCodeOnlyForTheFiveMailboxClasses) {
  const int32_t denominations[] = {-1, 0, 4, 5, 6};
  const int32_t codes[] = {0, 1, 5, 0, 0};
  for (int i = 0; i < 5; i++) add_contact("5@bit").denomination = denominations[i];
  const ViewModel& view = build();
  for (int i = 0; i < 5; i++) EXPECT_EQ(codes[i], view.contact_rows[i].class_code) << denominations[i];
}

TEST_F(ComposeViewTest, ContactSearchAndPopularTab) {
  add_contact("5@bit", "Ann Lee");
  std::snprintf(add_contact("6@bit", "Bob", 1).description, 256, "From the LEEDS office");
  add_contact("7@bit", "Cy", 0, 2);
  add_contact("8@kilo", "Di");
  state()->contact_selected = 0;

  // Search ignores case and looks at the name, the description and the address. Here lee matches
  // Ann Lee by name and Bob through LEEDS in his description; @KILO further down matches an
  // address.
  text_field_set_text(&state()->contact_search_field, "lee");
  const ViewModel& searched = build();
  ASSERT_EQ(2, searched.contact_row_count);
  EXPECT_STREQ("Ann Lee", searched.contact_rows[0].name);
  EXPECT_STREQ("Bob", searched.contact_rows[1].name);
  EXPECT_EQ(0, searched.contact_selected_row);
  EXPECT_STREQ("lee", searched.contact_search);

  text_field_set_text(&state()->contact_search_field, "@KILO");
  EXPECT_EQ(1, build().contact_row_count);
  EXPECT_EQ(-1, build().contact_selected_row);  // the selected contact is filtered out

  text_field_set_text(&state()->contact_search_field, "");
  // The popular tab keeps contacts that are favourites or have been sent to: Bob is a favourite
  // and Cy has 2 sends. Rows carry the index in the full list, 1 and 2, so an action on a row
  // reaches the right contact. The total still counts all four.
  state()->contacts_choice = 1;
  const ViewModel& popular = build();
  EXPECT_EQ(1, popular.contacts_popular_only);
  ASSERT_EQ(2, popular.contact_row_count);
  EXPECT_EQ(1, popular.contact_rows[0].contact);
  EXPECT_EQ(2, popular.contact_rows[1].contact);
  EXPECT_EQ(4, popular.contact_total);
}

// Selecting the last contact must land on the last row, which holds only while VIEW_CONTACT_ROWS
// and APP_CONTACT_ROWS are equal. Changing one limit without the other fails here.
TEST_F(ComposeViewTest, FullContactsListFillsEveryRow) {
  for (int i = 0; i < APP_CONTACT_ROWS; i++) add_contact("5@bit", "Ann");
  state()->contact_selected = APP_CONTACT_ROWS - 1;
  const ViewModel& view = build();
  EXPECT_EQ(VIEW_CONTACT_ROWS, view.contact_row_count);
  EXPECT_EQ(APP_CONTACT_ROWS, view.contact_total);
  EXPECT_EQ(VIEW_CONTACT_ROWS - 1, view.contact_selected_row);
}

TEST_F(ComposeViewTest, DeleteConfirmationNamesTheContact) {
  add_contact("5@bit", "Ann");
  add_contact("6@bit", "Bob");
  state()->contact_form = 2;
  // The contact to delete is identified by serial number, not by index. Serial 2 is Bob, whose
  // index is 1.
  state()->contact_delete_serial = 2;
  EXPECT_STREQ("Bob", build().contact_editing_name);
  EXPECT_EQ(2, build().contact_form_mode);

  // Filtered out of the rows: its address from the whole list.
  text_field_set_text(&state()->contact_search_field, "Ann");
  EXPECT_STREQ("6@bit", build().contact_editing_name);

  // With the form in another mode the name is empty, although the delete serial is still set.
  state()->contact_form = 1;
  EXPECT_STREQ("", build().contact_editing_name);
}

TEST_F(ComposeViewTest, ContactFormAndLoadingState) {
  // Loading is reported until a first list has arrived, even with no request under way, and again
  // during a later request although the old list is still there.
  state()->contacts_list_request = 0;
  EXPECT_EQ(1, build().contacts_loading);
  state()->contacts_loaded = 1;
  EXPECT_EQ(0, build().contacts_loading);
  state()->contacts_list_request = 1;
  EXPECT_EQ(1, build().contacts_loading);

  state()->contact_form = 1;
  state()->contact_prefilled = 1;
  state()->contact_busy = 1;
  text_field_set_text(&state()->contact_address_field, "9@mega");
  ui_dest_switch(state(), FOCUS_CONTACT_FIRST);
  std::snprintf(state()->pane_notices[NOTICE_CONTACTS], 256, "Enter a name");
  const ViewModel& view = build();
  EXPECT_EQ(1, view.contact_form_mode);
  EXPECT_EQ(1, view.contact_address_locked);
  EXPECT_EQ(1, view.contact_job_busy);
  EXPECT_STREQ("9@mega", view.contact_address.text);
  EXPECT_EQ(6, view.contact_address.caret);
  EXPECT_EQ(1, view.contact_first_name.focused);
  EXPECT_STREQ("", view.contact_first_name.text);
  EXPECT_STREQ("", view.contact_last_name.text);
  EXPECT_STREQ("", view.contact_note.text);
  EXPECT_STREQ("Enter a name", view.contacts_notice);
}

// The index shown starts at 1, so two addresses read as 1 of 2 and then 2 of 2. Skipping the last
// one ends the prompt and sets index and total back to 0. The address is locked because it comes
// from the recipient list.
TEST_F(ComposeViewTest, ContactPromptCountsFromOne) {
  state()->contacts_loaded = 1;
  recipient_prompt_start(state(), "5@bit, 6@bit");
  ASSERT_EQ(1, state()->recipient_prompt_active);
  const ViewModel& first = build();
  EXPECT_EQ(1, first.contact_prompt_active);
  EXPECT_EQ(1, first.contact_prompt_index);
  EXPECT_EQ(2, first.contact_prompt_total);
  EXPECT_EQ(0, first.contact_editing);
  EXPECT_EQ(1, first.contact_address_locked);

  recipient_prompt_skip(state());
  EXPECT_EQ(2, build().contact_prompt_index);
  recipient_prompt_skip(state());
  const ViewModel& done = build();
  EXPECT_EQ(0, done.contact_prompt_active);
  EXPECT_EQ(0, done.contact_prompt_index);
  EXPECT_EQ(0, done.contact_prompt_total);
}

// An address that is already a contact but has no name is prompted for as well. The form then
// edits the existing contact, whereas the unknown addresses in the test above leave
// contact_editing at 0.
TEST_F(ComposeViewTest, PromptForAnUnnamedContactEditsIt) {
  ContactRow& unnamed = add_contact("5@bit");
  unnamed.serial_number = 5;
  unnamed.denomination = 0;
  state()->contacts_loaded = 1;
  recipient_prompt_start(state(), "5@bit");
  ASSERT_EQ(1, state()->recipient_prompt_active);
  EXPECT_EQ(1, build().contact_editing);
}

// ---------------------------------------------------------------------------
// Snapshot contract

TEST_F(ComposeViewTest, TextsPointOutsideTheRecordAndAreNeverNull) {
  // Provides a contact, a suggestion, two send rows and an attachment, so the indexed entries read
  // below are ones the view has filled in.
  add_contact("5@bit", "Ann");
  typing_to("");
  trackers(2);
  state()->compose_attachment_count = 1;
  const ViewModel& view = build();
  const char* base = reinterpret_cast<const char*>(&view);
  // Tests the address against the record's own bytes, with the end excluded. A text stored inside
  // the record would leave a copied record pointing into the old one. Null fails too, so code that
  // draws these texts can use them without a check.
  auto outside = [&](const char* text) {
    return text != nullptr && (text < base || text >= base + sizeof view);
  };
  const char* texts[] = {view.compose_to,
                         view.compose_body,
                         view.compose_subject,
                         view.compose_amount,
                         view.payment_purpose_label,
                         view.retention_label,
                         view.compose_status_text,
                         view.notice_text,
                         view.compose_cancel_text,
                         view.retention_hint,
                         view.contact_search,
                         view.contacts_notice,
                         view.contact_editing_name,
                         view.contact_first_name.text,
                         view.contact_address.text,
                         view.suggestions[0].name,
                         view.suggestions[0].address,
                         view.contact_rows[0].name,
                         view.contact_rows[0].detail,
                         view.compose_attachment_names[0]};
  for (const char* text : texts) EXPECT_TRUE(outside(text));
  for (int32_t i = 0; i < view.send_row_count; i++) {
    const SendRow& row = view.send_rows[i];
    for (const char* text : {row.recipients, row.body, row.phase, row.subject, row.status_text})
      EXPECT_TRUE(outside(text)) << i;
  }
}

}  // namespace
