/*
 * Checks the help pane's texts, colours, action words and press events against a view model filled
 * by hand. The fixture sets up a plain view; a test then changes the fields it cares about, lays
 * out the window and queries that frame. Queries see the last layout, so each change to the view
 * needs a new layout() before it can be checked. One test draws the pane alone, because it has to
 * set error fields in the UI context first.
 */
#include "gui/screens/help_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/lookup_tables.h"
#include "gui/screens/screen_frame_test_support.h"
#include "gui/shell/ui_actions.h"

namespace {

// These two repeat the pane's wording exactly, since texts are looked up by their full content; a
// change of wording has to be made in both places.
constexpr const char* kTooMany = "Send logs allows at most 3 extra files. Remove files or send them separately.";
constexpr const char* kDescribe = "Describe the bug or suggestion first.";

// The help pane in a window tall enough to show all of it.
class HelpPane : public ::testing::Test {
 protected:
  // Destination 5 selects the help pane. All the name slots are filled, repeating the five sample
  // names, so a test can pick its rows by setting help_file_count alone.
  void SetUp() override {
    ViewModel& v = f_.view();
    v.destination = 5;
    v.version_text = VIEW_VERSION_TEXT;
    v.help_text = "The list froze";
    v.help_notice = "";
    v.help_error = "";
    for (int32_t i = 0; i < VIEW_HELP_FILES; i++) v.help_file_names[i] = kFiles[i % 5];
  }
  void layout() { f_.layout(1440, 1800); }
  // The texts of the element's runs.
  std::vector<std::string> words_in(const char* id) { return f_.strings_within(f_.rect(id)); }
  // Reduces a press to its kind and two numbers, expecting exactly one event. EXPECT_EQ does not
  // stop the test, so the empty case returns early instead of reading events[0].
  static std::vector<int32_t> only(const std::vector<UiEvent>& events) {
    EXPECT_EQ(1u, events.size());
    if (events.empty()) return {};
    return {events[0].kind, events[0].args.click.first, events[0].args.click.second};
  }

  static constexpr const char* kFiles[5] = {"a.png", "b.log", "c.txt", "d.pdf", "e.zip"};
  ScreenFrame f_;
};

TEST_F(HelpPane, LogsButtonFollowsWhetherLogsMaySend) {
  struct Case {
    int32_t allowed, sending, files;
    const char* label;
    int32_t colour;
    const char* reason;  // null: no reason line
  };
  // The file counts sit on both sides of the limit: 4 and 5 are too many, while 3 is still allowed
  // and asks for a description instead. The last row has 4 files too, but sending suppresses its
  // reason.
  const Case cases[] = {
      {0, 0, 4, "Send logs to support", THEME_COLOUR_TEXT_DIM, kTooMany},
      {0, 0, 5, "Send logs to support", THEME_COLOUR_TEXT_DIM, kTooMany},
      {0, 0, 3, "Send logs to support", THEME_COLOUR_TEXT_DIM, kDescribe},
      {0, 0, 0, "Send logs to support", THEME_COLOUR_TEXT_DIM, kDescribe},
      {1, 0, 3, "Send logs to support", THEME_COLOUR_TEXT, nullptr},
      {0, 1, 4, "Working...", THEME_COLOUR_TEXT_DIM, nullptr},
  };
  for (const Case& c : cases) {
    // Packs the case into one number for the failure message: not allowed, sending and 4 files
    // reads 14.
    SCOPED_TRACE(c.allowed * 100 + c.sending * 10 + c.files);
    ViewModel& v = f_.view();
    v.help_logs_enabled = c.allowed;
    v.help_busy = c.sending;
    v.help_file_count = c.files;
    layout();
    screen_expect_one_text(f_.texts_in("help_logs"), c.label, f_.colour(c.colour));
    // A disabled button must carry the word 0, and the press below must then yield no event.
    EXPECT_EQ(c.allowed ? ui_action_pack(UI_ACTION_HELP, 0) : 0, f_.word("help_logs"));
    const std::vector<UiEvent> events = f_.press("help_logs");
    if (c.allowed) {
      EXPECT_EQ((std::vector<int32_t>{UI_EVENT_HELP, 0, 0}), only(events));
    } else {
      EXPECT_TRUE(events.empty());
    }
    // Both reasons are checked in every case, so a wrong reason fails as well as a missing one.
    EXPECT_EQ(c.reason && std::string(c.reason) == kTooMany, f_.text(kTooMany) != nullptr);
    EXPECT_EQ(c.reason && std::string(c.reason) == kDescribe, f_.text(kDescribe) != nullptr);
    // The lookup is repeated as a guard because the expectations above do not stop the test, and a
    // missing text would be dereferenced here.
    if (c.reason && f_.text(c.reason)) {
      EXPECT_EQ(f_.colour(THEME_COLOUR_TEXT_DIM), f_.text(c.reason)->colour);
    }
  }
}

TEST_F(HelpPane, SendButtonsReadSendingWhileSending) {
  for (int32_t sending = 0; sending < 2; sending++) {
    f_.view().help_busy = sending;
    layout();
    // One flag drives both labels, so the two buttons read the same while sending.
    EXPECT_EQ(std::vector<std::string>{sending ? "Sending..." : "Send bug report"}, words_in("help_bug"));
    EXPECT_EQ(std::vector<std::string>{sending ? "Sending..." : "Send suggestion"}, words_in("help_idea"));
  }
}

TEST_F(HelpPane, AttachmentRowsRemoveByIndex) {
  f_.view().help_file_count = 4;
  layout();
  for (int32_t i = 0; i < 4; i++) {
    const std::string id = "help_rm_" + std::to_string(i);
    ASSERT_NE(nullptr, f_.text(kFiles[i])) << i;
    EXPECT_EQ(ui_action_pack(UI_ACTION_HELP, i * 256 + 6), f_.word(id.c_str()));
  }
  // The fixture has set a name for index 4 as well, so this shows that the rows follow the count
  // and not the names.
  EXPECT_FALSE(f_.has("help_rm_4"));
  // Index 518 arrives as the operation and the attachment apart.
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_HELP, 6, 2}), only(f_.press("help_rm_2")));
}

TEST_F(HelpPane, ConfirmationAsksBeforeSendingLogs) {
  layout();
  // The fixture leaves help_logs_confirm unset, so the first layout must show neither the question
  // nor its button.
  EXPECT_FALSE(f_.has("help_logs_go"));
  EXPECT_EQ(nullptr, f_.text("This shares logs with support. Continue?"));
  f_.view().help_logs_confirm = 1;
  layout();
  ASSERT_NE(nullptr, f_.text("This shares logs with support. Continue?"));
  EXPECT_EQ(f_.colour(THEME_COLOUR_WARN), f_.text("This shares logs with support. Continue?")->colour);
  EXPECT_EQ(f_.colour(THEME_COLOUR_WARN), f_.texts_in("help_logs_go").at(0).colour);
  // The view still has help_logs_confirm set after the first press, so the Cancel button can be
  // pressed without another layout.
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_HELP, 1, 0}), only(f_.press("help_logs_go")));
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_HELP, 2, 0}), only(f_.press("help_logs_no")));
}

TEST_F(HelpPane, TextsOfTheCards) {
  ViewModel& v = f_.view();
  v.help_notice = "Support message queued";
  v.help_error = "Write something first";
  v.help_is_support = 1;
  layout();
  // Taken from the same lookup the pane uses, so the test need not spell out the addresses. They
  // must not be empty, or the lines below would match without showing any address.
  const std::string mailbox = builtin_link_text(2), email = builtin_link_text(1);
  ASSERT_FALSE(mailbox.empty());
  ASSERT_FALSE(email.empty());
  const struct {
    std::string text;
    int32_t colour;
  } lines[] = {
      {"Ombrix 10.01.2026", THEME_COLOUR_TEXT},
      {"To: Ombrix support <" + mailbox + ">", THEME_COLOUR_TEXT},
      {"or email " + email, THEME_COLOUR_TEXT_MUTED},
      {"You are signed in as Ombrix support. This sends to yourself.", THEME_COLOUR_WARN},
      {"Support message queued", THEME_COLOUR_OK},
      {"Write something first", THEME_COLOUR_WARN},
      {"Using Ombrix", THEME_COLOUR_TEXT},
  };
  for (const auto& line : lines) {
    const UiTestText* t = f_.text(line.text);
    // Stops the test on a missing line, since the next check reads the colour through this
    // pointer.
    ASSERT_NE(nullptr, t) << line.text;
    EXPECT_EQ(f_.colour(line.colour), t->colour) << line.text;
  }
  EXPECT_FLOAT_EQ(640, f_.box("help_report_card").width);
  EXPECT_FLOAT_EQ(160, f_.box("help_text").height);

  // The same view with only this flag cleared, to show that the warning depends on it.
  v.help_is_support = 0;
  layout();
  EXPECT_EQ(nullptr, f_.text("You are signed in as Ombrix support. This sends to yourself."));
}

TEST_F(HelpPane, ErrorShownOnceWhenItsFieldSaysIt) {
  f_.view().help_error = "Write something first";
  struct Case {
    int32_t slot;
    const char* field_error;
    int32_t runs;
  };
  // The field's own line is drawn by the field; the pane adds its line
  // only when no field already says the same.
  const Case cases[] = {{0, "", 1}, {20, "Something else", 2}, {20, "Write something first", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field_error);
    // Field errors live in the UI context and not in the view model, so they are set inside the
    // callback, just before the pane that reads them.
    f_.layout_alone(1200, 1800, [&] {
      f_.ctx()->field_error_slot = c.slot;
      f_.ctx()->field_error_text = c.field_error;
      ui_help_pane(f_.ctx(), &f_.view(), f_.theme());
    });
    int32_t runs = 0;
    // A run matching both texts counts once. With "Something else" the field's line and the pane's
    // line make 2; when the field already says the same, its single line makes 1.
    for (const UiTestText& t : f_.texts()) runs += t.text == "Write something first" || t.text == c.field_error;
    EXPECT_EQ(c.runs, runs);
  }
}

TEST_F(HelpPane, PressesQueueTheirActions) {
  f_.view().help_file_count = 1;
  layout();
  struct Case {
    const char* id;
    std::vector<int32_t> event;
  };
  const Case cases[] = {
      {"help_copy_email", {UI_EVENT_COPY_TEXT, 1, 0}},  {"help_copy_ombrix", {UI_EVENT_COPY_TEXT, 2, 0}},
      {"help_pick", {UI_EVENT_HELP, 5, 0}},             {"help_bug", {UI_EVENT_HELP, 3, 0}},
      {"help_idea", {UI_EVENT_HELP, 4, 0}},             {"help_rm_0", {UI_EVENT_HELP, 6, 0}},
      {"help_text", {UI_EVENT_FIELD, 20, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> got = only(f_.press(c.id));
    // Without an event only() returns an empty vector, so the size is asserted before its elements
    // are read.
    ASSERT_EQ(3u, got.size()) << c.id;
    EXPECT_EQ(c.event[0], got[0]) << c.id;
    EXPECT_EQ(c.event[1], got[1]) << c.id;
    // A field press carries its caret instead.
    if (c.event[0] != UI_EVENT_FIELD) {
      EXPECT_EQ(c.event[2], got[2]) << c.id;
    }
  }
}

}  // namespace
