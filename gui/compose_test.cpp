/*
 * Checks the compose form on an AppState alone. A test fills the fields, then calls a compose
 * function or hands one event straight to compose_event_handle, and reads back the form, the
 * notice line and the request flags. No job system runs here: a send or draft save ends at its
 * raised request flag, and a job's result is made by hand and applied. Since nothing finishes a
 * job, tests that go round several times lower the request and busy flags themselves.
 */
#include "gui/compose.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

// Reads the notice line that a refused check fills; a check that passes leaves it empty, which the
// tests compare with "".
const char* status(AppState* s) { return s->pane_notices[NOTICE_COMPOSE]; }

void set_field(TextField* field, const char* text) { text_field_set_text(field, text); }

// A click event with the other arguments zero; `first` carries the index the kind needs, such as a
// toolbar button, an attachment or a contact row.
UiEvent click(int32_t kind, int32_t first = 0) {
  UiEvent e{};
  e.kind = kind;
  e.args.click.first = first;
  return e;
}

// A finished file dialog: kind 0 selects attachments, kind 6 embedded images. The event stays
// writable, so a test can damage it before handing it over.
std::unique_ptr<UiEvent> dialog(int32_t kind, const std::vector<std::string>& paths) {
  return test_file_dialog_event(kind, paths);
}

// Opens an empty form before each test; the base class provides the state `s`.
class Compose : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    ASSERT_NE(nullptr, s);
    compose_open(s);
  }
  // Writes the paths /tmp/file0, /tmp/file1 and so on straight into the list, past the merge
  // checks, and sets the count to n. The list has room for 32, so n must not exceed that.
  void attach(int32_t n) {
    for (int32_t i = 0; i < n; i++) std::snprintf(s->compose_attachments[i], 256, "/tmp/file%d", i);
    s->compose_attachment_count = n;
  }
};

// Blanks around the number are skipped and an empty field means no payment. Trailing letters
// refuse the whole field, and 1e999, too large for a double, is refused as not a number. The sign
// is checked before the minimum: -600 gets the negative text, not the one about 500 TK.
TEST_F(Compose, PaymentFieldIsReadStrictly) {
  struct Case {
    const char* payment;
    int32_t ok;
    double amount;
    const char* text;
  } cases[] = {
      {" 500 ", 1, 500, ""},
      {"\t1200.5", 1, 1200.5, ""},
      {"", 1, 0, ""},
      {"   ", 1, 0, ""},
      {"499.99", 0, 0, "Payment must be at least 500 TK"},
      {"12abc", 0, 0, "Payment amount must be a number in TK"},
      {"abc", 0, 0, "Payment amount must be a number in TK"},
      {"1e999", 0, 0, "Payment amount must be a number in TK"},
      {"-600", 0, 0, "Payment amount cannot be negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payment);
    set_field(&s->compose_to_field, "1@giga");
    set_field(&s->compose_subject_field, "Hi");
    set_field(&s->compose_payment_field, c.payment);
    // Puts the focus elsewhere first, so that finding it on the payment field proves the refusal
    // moved it in this round.
    ui_dest_switch(s, FOCUS_COMPOSE_TO);
    EXPECT_EQ(c.ok, compose_build_and_validate(s, 0));
    EXPECT_STREQ(c.text, status(s));
    if (c.ok) EXPECT_DOUBLE_EQ(c.amount, s->compose.payment_amount);
    else EXPECT_EQ(FOCUS_COMPOSE_PAYMENT, s->focus);
  }
}

TEST_F(Compose, WhatASendAndADraftNeed) {
  // Only a payment: a send passes.
  set_field(&s->compose_to_field, "1@giga");
  // 500 is the minimum itself, so this also covers the lower bound of the payment.
  set_field(&s->compose_payment_field, "500");
  EXPECT_EQ(1, compose_build_and_validate(s, 0));
  // Nothing at all: refused, the body takes the focus.
  set_field(&s->compose_payment_field, "");
  // The recipient is still set; only the content is missing.
  EXPECT_EQ(0, compose_build_and_validate(s, 0));
  EXPECT_STREQ("Write a subject or a message, or attach a payment", status(s));
  EXPECT_EQ(FOCUS_COMPOSE_BODY, s->focus);
  // No recipient: a send is refused, a draft passes and carries its draft id.
  set_field(&s->compose_to_field, "");
  set_field(&s->compose_body_field, "text");
  EXPECT_EQ(0, compose_build_and_validate(s, 0));
  EXPECT_STREQ("Add at least one recipient", status(s));
  s->compose_draft_id = 77;
  // No retention is chosen; the record below must then carry the default of 5 days, not 0.
  s->compose_retention_days = 0;
  EXPECT_EQ(1, compose_build_and_validate(s, 1));
  EXPECT_EQ(77u, s->compose.draft_id);
  EXPECT_EQ(5, s->compose.retention_days);
  EXPECT_STREQ("text", s->compose.body);
}

// The To field takes addresses and the exact name of a saved contact, which the send carries as that contact's address;
// anything else is refused with what the field accepts.
TEST_F(Compose, RecipientsByAddressOrSavedContactName) {
  // Bo has no display name, so the match has to work from the first name alone. The two Cy rows
  // share a name and differ in address, which makes that name ambiguous. Bo's serial fits the
  // address: 9.1 is 9 * 256 + 1 = 2305.
  const struct {
    const char* first;
    const char* last;
    const char* display;
    const char* address;
    int64_t serial;
  } contacts[] = {{"Ann", "Lee", "Ann Lee", "7@kilo", 7}, {"Bo", "", "", "9.1@bit", 2305}, {"Cy", "", "", "3@byte", 3},
                  {"Cy", "", "", "4@byte", 4}};
  s->contact_count = 0;
  for (const auto& c : contacts) {
    ContactRow& row = s->contacts[s->contact_count++];
    row = ContactRow{};
    str_copy_bounded(row.first_name, sizeof row.first_name, c.first);
    str_copy_bounded(row.last_name, sizeof row.last_name, c.last);
    str_copy_bounded(row.display_name, sizeof row.display_name, c.display);
    str_copy_bounded(row.address, sizeof row.address, c.address);
    row.serial_number = c.serial;
  }
  s->contacts_loaded = 1;
  struct Case {
    const char* to;
    int32_t ok;
    const char* sent_to;
    const char* status;
  } cases[] = {
      {"Ann Lee", 1, "7@kilo", ""},
      {"ann lee; 1@giga", 1, "7@kilo, 1@giga", ""},
      {"  Bo , 1@giga", 1, "9.1@bit, 1@giga", ""},
      {"Zed", 0, "", "Zed: no saved contact has this name; enter a mailbox address such as 12@bit"},
      {"Cy", 0, "", "Cy: more than one saved contact has this name; enter the mailbox address"},
      {"Ann Le", 0, "", "Ann Le: no saved contact has this name; enter a mailbox address such as 12@bit"},
  };
  // Names match without regard to case and to blanks around them, and either separator comes out
  // as ", ". Part of a name, such as "Ann Le", matches nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    set_field(&s->compose_to_field, c.to);
    set_field(&s->compose_subject_field, "Hi");
    EXPECT_EQ(c.ok, compose_build_and_validate(s, 0));
    EXPECT_STREQ(c.status, status(s));
    if (c.ok) EXPECT_STREQ(c.sent_to, s->compose.to);
    else EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
    EXPECT_STREQ(c.to, s->compose_to) << "the field keeps what was typed";
  }
  // A malformed address still says what is wrong with it.
  set_field(&s->compose_to_field, "1.2.3.4.5");
  EXPECT_EQ(0, compose_build_and_validate(s, 0));
  // rfind with position 0 finds the text only at the very start, so this asks whether the line
  // begins with the entry at fault.
  EXPECT_EQ(0u, std::string(status(s)).rfind("1.2.3.4.5: ", 0)) << status(s);
  EXPECT_EQ(std::string::npos, std::string(status(s)).find("contact")) << status(s);
}

// A send that only some recipients took: the line names who refused it and
// why, and the To field keeps only them, so that Send again does not reach
// the others twice. A send that failed for everyone, or a form that went on
// to another send, keeps its To.
TEST_F(Compose, SendAgainGoesOnlyToTheRefusedRecipients) {
  struct Case {
    const char* name;
    const char* refused;
    bool busy_again;
    const char* to_after;
  } cases[] = {
      {"some refused", "2@kilo", false, "2@kilo"},
      {"no list", "", false, "1@giga, 2@kilo, 3@mega"},
      {"the form sends again", "2@kilo", true, "1@giga, 2@kilo, 3@mega"},
  };
  const char* line = "Send incomplete: 2/3 recipients accepted; Sent copy saved. Not reached: 2@kilo (not accepted)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_field(&s->compose_to_field, "1@giga, 2@kilo, 3@mega");
    set_field(&s->compose_subject_field, "Minutes");
    UiEvent send = click(UI_EVENT_SEND);
    compose_event_handle(s, &send);
    ASSERT_EQ(1, s->send_request);
    // Stands in for the frame loop taking the request; otherwise the next round's check would pass
    // on the old flag.
    s->send_request = 0;
    std::unique_ptr<JobResult> failed = test_job_result(JOB_KIND_SEND, CORE_CODE_FAILED);
    str_copy_bounded(failed->send.send_text, sizeof failed->send.send_text, line);
    str_copy_bounded(failed->send.refused_to, sizeof failed->send.refused_to, c.refused);
    // The result is applied before the refused recipients: compose_refused_apply works on the form
    // as the result left it.
    send_result_apply(s, failed.get());
    // Here the form has moved on to another send by the time the refused list is looked at, so its
    // To must not be rewritten.
    if (c.busy_again) s->compose_busy = 1;
    compose_refused_apply(s, failed.get());
    EXPECT_STREQ(c.to_after, s->compose_to);
    EXPECT_STREQ(line, status(s));
    s->compose_busy = 0;
  }
}

TEST_F(Compose, AttachmentSelectionsMergeWholeOrNotAtAll) {
  attach(30);
  // 30 + 3 = 33 is one over the limit, and not even the two files that would fit are added.
  auto three = dialog(0, {"/a", "/b", "/c"});
  compose_event_handle(s, three.get());
  EXPECT_STREQ("3 new files selected; attachment limit is 32 (30 already attached). No files added.", status(s));
  EXPECT_EQ(30, s->compose_attachment_count);

  // Already attached and repeated paths are skipped; the text is cleared.
  auto known = dialog(0, {"/tmp/file1", "/tmp/file2", "", "/new", "/new"});
  // Of the five entries two are attached already, one is empty and /new comes twice, so the count
  // goes from 30 to 31.
  compose_event_handle(s, known.get());
  EXPECT_STREQ("", status(s));
  ASSERT_EQ(31, s->compose_attachment_count);
  EXPECT_STREQ("/new", s->compose_attachments[30]);

  auto flagged = dialog(0, {"/x"});
  // The flag alone refuses the selection, although the single path it carries would fit.
  flagged->args.file_dialog.too_many = 1;
  compose_event_handle(s, flagged.get());
  EXPECT_STREQ("Attachment limit is 32 files. No files from this selection were added.", status(s));
  auto unterminated = dialog(0, {});
  unterminated->args.file_dialog.count = 1;
  // Fills the path to its last byte, leaving no terminator, so it must be refused without being
  // read as a string.
  std::memset(unterminated->args.file_dialog.paths[0], 'p', UI_PATH_SIZE);
  compose_event_handle(s, unterminated.get());
  EXPECT_STREQ("An attachment path is too long. No files from this selection were added.", status(s));
  EXPECT_EQ(31, s->compose_attachment_count);

  // Removing moves the later ones up.
  UiEvent remove = click(UI_EVENT_REMOVE_FILE, 0);
  compose_event_handle(s, &remove);
  EXPECT_EQ(30, s->compose_attachment_count);
  EXPECT_STREQ("/tmp/file1", s->compose_attachments[0]);
}

// Unlike attachments, images are taken one by one up to the limit: the first four stay and only
// the fifth is refused.
TEST_F(Compose, AtMostFourEmbeddedImages) {
  auto five = dialog(6, {"/1.png", "/2.png", "/3.png", "/4.png", "/5.png"});
  compose_event_handle(s, five.get());
  EXPECT_STREQ("At most four embedded images per message", status(s));
  ASSERT_EQ(4, s->compose_styles.image_count);
  EXPECT_STREQ("/4.png", s->compose_styles.images[3].path);
}

// Each click moves one step along a fixed cycle. Retention goes back to 1 after 1825, and purpose
// runs from 4 to 255 and from there to 2. A purpose outside the cycle, here 9, restarts at 2.
TEST_F(Compose, PurposeAndRetentionStep) {
  struct Case {
    int32_t kind;
    int32_t from;
    int32_t to;
  } cases[] = {
      {UI_EVENT_COMPOSE_RETENTION, 7, 5},    {UI_EVENT_COMPOSE_RETENTION, 1825, 1},
      {UI_EVENT_COMPOSE_RETENTION, 90, 365}, {UI_EVENT_COMPOSE_PURPOSE, 255, 2},
      {UI_EVENT_COMPOSE_PURPOSE, 2, 1},      {UI_EVENT_COMPOSE_PURPOSE, 4, 255},
      {UI_EVENT_COMPOSE_PURPOSE, 9, 2},
  };
  for (const Case& c : cases) {
    int32_t* value = c.kind == UI_EVENT_COMPOSE_RETENTION ? &s->compose_retention_days : &s->compose_purpose;
    *value = c.from;
    UiEvent e = click(c.kind);
    compose_event_handle(s, &e);
    EXPECT_EQ(c.to, *value) << c.kind << " from " << c.from;
  }
  // Not while busy.
  s->compose_busy = 1;
  // Were the click not ignored, 2 would step to 1 as in the table above.
  s->compose_purpose = 2;
  UiEvent e = click(UI_EVENT_COMPOSE_PURPOSE);
  compose_event_handle(s, &e);
  EXPECT_EQ(2, s->compose_purpose);
}

TEST_F(Compose, ClosingSavesADraftOnlyWithContent) {
  compose_close(s);
  EXPECT_EQ(0, s->draft_request);
  EXPECT_EQ(0, s->compose_open);

  compose_open(s);
  // An attachment without any text already counts as content. The window closes at once while the
  // form stays busy with the draft save.
  attach(1);
  compose_close(s);
  EXPECT_EQ(1, s->draft_request);
  EXPECT_EQ(1, s->compose_busy);
  EXPECT_EQ(1, s->compose_draft_saving);
  EXPECT_EQ(1, s->compose.attachment_count);
  EXPECT_EQ(0, s->compose_open);
}

// A draft opened in Compose and closed as it was is stored already: closing
// writes nothing. Any change, an attachment's as well, saves it.
TEST_F(Compose, ClosingAnUnchangedDraftSavesNothing) {
  struct Case {
    const char* what;
    void (*change)(AppState*);
    int32_t saved;
  } cases[] = {
      {"unchanged", [](AppState*) {}, 0},
      {"subject", [](AppState* st) { text_field_set_text(&st->compose_subject_field, "Notes, again"); }, 1},
      {"attachment removed", [](AppState* st) { st->compose_attachment_count = 0; }, 1},
      {"retention", [](AppState* st) { st->compose_retention_days = 90; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty idle form; a form left busy by the previous row's draft save
    // would not take this one's.
    compose_form_clear(s);
    s->compose_busy = 0;
    s->draft_request = 0;
    compose_open(s);
    set_field(&s->compose_subject_field, "Notes");
    attach(1);
    s->compose_draft_id = 42;
    s->compose_loaded_sum = compose_form_sum(s);  // as opening the draft leaves it
    c.change(s);
    compose_close(s);
    EXPECT_EQ(0, s->compose_open);
    EXPECT_EQ(c.saved, s->draft_request);
    // The save carries the opened draft's id, so it goes to that draft.
    if (c.saved) EXPECT_EQ(42u, s->compose.draft_id);
  }
}

TEST_F(Compose, DoubleSendGuardWarnsOnceThenSends) {
  set_field(&s->compose_to_field, "1@giga");
  set_field(&s->compose_subject_field, "Hi");
  s->double_send_guard = 1;
  UiEvent send = click(UI_EVENT_SEND);
  // The first click is spent on the warning; the same click again sends. The guard is then down,
  // and the two clicks count as one send in progress.
  compose_event_handle(s, &send);
  EXPECT_EQ(0, s->send_request);
  EXPECT_NE(nullptr, std::strstr(status(s), "may already have been sent"));
  compose_event_handle(s, &send);
  EXPECT_EQ(1, s->send_request);
  EXPECT_EQ(1, s->compose_busy);
  EXPECT_EQ(0, s->double_send_guard);
  EXPECT_EQ(1, s->sends_in_progress);
  EXPECT_EQ(FOCUS_NONE, s->focus);
}

TEST_F(Compose, ToolbarStyleLimitAndLayoutCycle) {
  set_field(&s->compose_body_field, "abcdefghij");
  // A record holding its 63 styles, each byte of the text using one.
  ComposeStyles* styles = &s->compose_styles;
  // Copies the first style into every other record and changes one byte to 101, 102 and so on, so
  // that no two records are alike and none can serve for another.
  for (int i = 1; i < int{COMPOSE_MAX_STYLES}; i++) {
    std::memcpy(styles->styles[i], styles->styles[0], 8);
    styles->styles[i][2] = static_cast<uint8_t>(100 + i);
  }
  styles->style_count = COMPOSE_MAX_STYLES;
  for (int i = 0; i < 10; i++) styles->char_style[i] = static_cast<uint8_t>(i);
  // Selects the first byte only. Making it bold needs one more style than the table can hold.
  s->compose_body_field.anchor = 0;
  s->compose_body_field.caret = 1;
  UiEvent bold = click(UI_EVENT_COMPOSE_FORMAT, 0);
  compose_event_handle(s, &bold);
  EXPECT_STREQ("The document has reached its style limit", status(s));
  EXPECT_EQ(FOCUS_COMPOSE_BODY, s->focus);
  EXPECT_EQ(int{COMPOSE_MAX_STYLES}, styles->style_count);

  // Button 7 steps the layout; the fourth press shows that 0 leads back to 1.
  const uint16_t cycle[] = {1, 16, 0, 1};
  for (uint16_t expected : cycle) {
    UiEvent e = click(UI_EVENT_COMPOSE_FORMAT, 7);
    compose_event_handle(s, &e);
    EXPECT_EQ(expected, s->compose_styles.layout_id);
  }
}

TEST_F(Compose, RecipientSuggestionKeepsEarlierAddresses) {
  s->contact_count = 1;
  std::snprintf(s->contacts[0].address, sizeof s->contacts[0].address, "%s", "7@kilo");
  set_field(&s->compose_to_field, "1@giga, 2@me");
  // The pick replaces the unfinished entry after the last comma, 2@me, and adds a separator so
  // that the next address can be typed at once.
  UiEvent e = click(UI_EVENT_TO_PICK, 0);
  compose_event_handle(s, &e);
  EXPECT_STREQ("1@giga, 7@kilo, ", s->compose_to);
  EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
  EXPECT_EQ(s->compose_to_field.length, s->compose_to_field.caret);
}

}  // namespace
