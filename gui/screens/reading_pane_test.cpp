/*
 * Lays the reading pane out for one frame and asks the result which element ids, texts, icons and
 * boxes it holds, and which events a press queues. A layout test fills the view model, calls
 * layout() with a width and then queries; a changed view model shows only after the next layout(),
 * so tests with several steps lay out again. The width functions are called directly. Expected
 * widths are worked out from the default theme and the fixed text measure, so a change to either
 * moves them. The last test runs the whole frame layout on a context of its own.
 */
#include "gui/screens/reading_pane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "gui/screens/reading_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"

namespace {

// With the default theme and 8 px a byte: "This sender" is 88 wide, the
// plain toolbar 6 icon buttons of 40, the sender button 88 + 8 + 40 and six
// gaps of 8.
constexpr float kSenderWidth = 88;
// 240 + 136 + 48 = 424. Seven items stand in the row, hence six gaps.
constexpr float kToolbarWidth = 6 * 40 + (88 + 8 + 40) + 6 * 8;
// Comes to 320, the width the header needs beside the toolbar. The full-width check and the
// stacking cases add it to a toolbar width.
constexpr float kHeaderSide = 48 + 100 + 2 * 16 + 10 * 14;

// Call it only after layout(), since it reads the boxes of the last frame. Half a unit of slack
// absorbs float rounding.
bool stacked(ReadingHarness& h) {
  // Stacked, the actions column starts at the header's left edge.
  return std::fabs(h.box("reading_actions").x - h.box("reading_header").x) < 0.5f;
}

TEST(ReadingPane, MinWidthFollowsTheMeasuredSenderLabel) {
  ReadingHarness h;
  // The sum is 48 + 252 + 48 + 138 = 486. Adding 0.999 before the floor rounds a fractional width
  // up and leaves a whole one alone. With a null context the label counts 72 instead of 88, which
  // gives 470.
  const float expected = std::floor(48 + 6 * 42 + 6 * 8 + (8 + 42 + kSenderWidth) + 0.999f);
  EXPECT_FLOAT_EQ(expected, ui_reading_min_width(h.ctx(), &h.theme()));
  // Without anything to measure with, the label counts six small-font widths.
  EXPECT_FLOAT_EQ(std::floor(48 + 6 * 42 + 6 * 8 + (8 + 42 + 6 * 12) + 0.999f),
                  ui_reading_min_width(nullptr, &h.theme()));
  // 48 + 252 + 138 + 320 = 758, the limit that the stacking test below probes from both sides.
  EXPECT_FLOAT_EQ(6 * 8 + 6 * 42 + (8 + 42 + kSenderWidth) + kHeaderSide, ui_reading_full_width(h.ctx(), &h.theme()));
}

TEST(ReadingPane, ToolbarWidthCountsTheShownItems) {
  ReadingHarness h;
  h.open_message();
  EXPECT_FLOAT_EQ(kToolbarWidth, ui_reading_toolbar_width(h.ctx(), &h.vm(), &h.theme()));
  // Busy: "Working..." (10 bytes + 2 x 12) replaces archive and trash.
  h.vm().action_busy = 1;
  // Four icon buttons, the working text and the sender button make six items and five gaps: 160 +
  // 104 + 136 + 40 = 440. Busy is thus wider than the idle 424.
  EXPECT_FLOAT_EQ(4 * 40 + (80 + 24) + (88 + 8 + 40) + 5 * 8, ui_reading_toolbar_width(h.ctx(), &h.vm(), &h.theme()));
}

TEST(ReadingPane, StacksBelowTheWiderOfToolbarRowAndFullWidth) {
  // Without a panel the toolbar row needs 424 + 320 = 744, less than the full width of 758, so 757
  // stacks and 758 does not. The panel's padding adds 24 and lifts the row to 768, which then
  // decides: 767 stacks and 768 does not. Zero and negative widths must not stack.
  const float full = 6 * 8 + 6 * 42 + (8 + 42 + kSenderWidth) + kHeaderSide;
  struct Case {
    int32_t header_alpha;
    float width;
    bool stacked;
  } cases[] = {
      {0, 0, false},
      {0, -5, false},
      {0, full - 1, true},
      {0, full, false},
      // With a header panel its padding joins the toolbar row, which then decides.
      {200, kToolbarWidth + kHeaderSide + 24 - 1, true},
      {200, kToolbarWidth + kHeaderSide + 24, false},
  };
  for (const Case& c : cases) {
    ReadingHarness h;
    h.open_message();
    h.theme().style.reading_header_alpha = c.header_alpha;
    h.layout(c.width);
    // Stops the test when the header is missing, because stacked() reads its box next.
    ASSERT_TRUE(h.has("reading_header")) << c.width;
    EXPECT_EQ(c.stacked, stacked(h)) << "width " << c.width << " alpha " << c.header_alpha;
  }
}

TEST(ReadingPane, PlaceholderTexts) {
  struct Case {
    const char* notice;
    int32_t loading, rows;
    const char* expected;
  } cases[] = {
      {"Pick one", 1, 0, "Pick one"},
      {nullptr, 1, 5, "Loading message..."},
      {nullptr, 0, 0, "Nothing to read yet"},
      {nullptr, 0, 3, "Select a message"},
  };
  // The rows fix the order of precedence: a notice text wins over loading, loading wins over the
  // row count, and only an idle list is told apart by having rows or not. No message is opened, so
  // the placeholder is what shows.
  for (const Case& c : cases) {
    ReadingHarness h;
    h.vm().details_notice_text = c.notice;
    h.vm().list_loading = c.loading;
    h.vm().list_row_count = c.rows;
    h.layout(600);
    EXPECT_TRUE(h.has("reading_notice_text"));
    EXPECT_TRUE(h.has_text(c.expected)) << c.expected;
    EXPECT_FALSE(h.has("reading_clip"));
  }
}

TEST(ReadingPane, HeaderLines) {
  ReadingHarness h;
  h.open_message();
  h.vm().reading_cc = "9@mega";
  h.vm().reading_label = "Important";
  h.layout(900);
  for (const char* t : {"Quarterly figures", "Ann Lee", "1.44@kilo", "To", "5@bit", "Cc", "9@mega", "Important", "Read",
                        "Mon 10:15", "Hello there"})
    EXPECT_TRUE(h.has_text(t)) << t;
  EXPECT_TRUE(h.has("reading_cc"));

  // A sender text equal to its address shows the address once; an empty
  // carbon-copy line is left out.
  h.vm().reading_sender_name = "1.44@kilo";
  // Back to an empty string, not null: the line has to go for a text that is present but empty.
  h.vm().reading_cc = "";
  h.layout(900);
  // The count matters here, as has_text() would also pass if the address were drawn twice.
  EXPECT_EQ(1, h.count_text("1.44@kilo"));
  EXPECT_FALSE(h.has("reading_cc"));
}

TEST(ReadingPane, ToolbarByMessageState) {
  struct Case {
    const char* name;
    int32_t draft, folder, busy, claim, on_servers, confirm;
    std::vector<const char*> shown, hidden;
  } cases[] = {
      {"inbox",
       0,
       GUI_FOLDER_INBOX,
       0,
       0,
       0,
       0,
       {"act_reply", "act_forward", "act_star", "act_unread", "act_archive", "act_trash", "act_sender"},
       {"act_restore", "act_delete", "act_claim", "act_delete_objects"}},
      {"trash",
       0,
       GUI_FOLDER_TRASH,
       0,
       0,
       0,
       0,
       {"act_restore", "act_delete", "act_sender"},
       {"act_archive", "act_trash"}},
      {"draft in trash",
       1,
       GUI_FOLDER_TRASH,
       0,
       0,
       0,
       0,
       {"act_restore", "act_delete"},
       {"act_reply", "act_forward", "act_star", "act_unread", "act_archive", "act_trash", "act_sender"}},
      {"draft in sent",
       1,
       GUI_FOLDER_SENT,
       0,
       0,
       1,
       0,
       {"act_delete_objects", "act_trash"},
       {"act_reply", "act_archive", "act_sender", "act_restore"}},
      {"draft in inbox", 1, GUI_FOLDER_INBOX, 0, 0, 1, 0, {"act_trash"}, {"act_delete_objects", "act_sender"}},
      {"sent offers server delete", 0, GUI_FOLDER_SENT, 0, 0, 1, 0, {"act_delete_objects", "act_archive"}, {}},
      {"payment", 0, GUI_FOLDER_INBOX, 0, 1, 0, 0, {"act_claim", "act_reject", "act_archive"}, {}},
      {"busy payment",
       0,
       GUI_FOLDER_INBOX,
       1,
       1,
       0,
       0,
       {"act_sender", "act_reply"},
       {"act_claim", "act_reject", "act_archive", "act_trash"}},
  };
  // The cases pin down which state wins. A draft loses reply, archive and the sender button; Trash
  // swaps archive and trash for restore and delete; deleting from the servers needs both the Sent
  // folder and a message still on them; busy removes the claim and folder buttons but leaves reply
  // and sender. A fresh harness per case keeps one state from leaking into the next.
  for (const Case& c : cases) {
    ReadingHarness h;
    h.open_message();
    h.vm().open_draft = c.draft;
    h.vm().open_folder = c.folder;
    h.vm().action_busy = c.busy;
    h.vm().open_payment = c.claim;
    h.vm().reading_on_servers = c.on_servers;
    // 1200 is far above the full width of 758, so a missing button is due to the message state and
    // not to overflow.
    h.layout(1200);
    for (const char* id : c.shown) EXPECT_TRUE(h.has(id)) << c.name << ": " << id;
    for (const char* id : c.hidden) EXPECT_FALSE(h.has(id)) << c.name << ": " << id;
  }
}

TEST(ReadingPane, DraftInTrashShowsOnlyRestoreAndDelete) {
  ReadingHarness h;
  h.open_message();
  h.vm().open_draft = 1;
  h.vm().open_folder = GUI_FOLDER_TRASH;
  // Asks for the sender menu to be open. A draft in Trash has no sender button for it to hang
  // from, so none of its rows may appear either.
  h.vm().bulk_menu_kind = 2;
  h.layout(1200);
  EXPECT_TRUE(h.has_text("Restore"));
  EXPECT_TRUE(h.has_text("Delete"));
  EXPECT_FALSE(h.has_text("This sender"));
  EXPECT_FALSE(h.has("bulk_sender_trash"));
  EXPECT_FALSE(h.has("bulk_sender_contact"));
}

TEST(ReadingPane, ArchiveGlyphFollowsTheFolder) {
  ReadingHarness h;
  h.open_message();
  h.layout(1200);
  // Compares the whole list of icons, so a second glyph in the button fails as well as a wrong
  // one.
  EXPECT_EQ(std::vector<std::string>{"archive"}, h.icons_in("act_archive"));
  h.vm().open_folder = GUI_FOLDER_ARCHIVE;
  h.layout(1200);
  EXPECT_EQ(std::vector<std::string>{"inbox"}, h.icons_in("act_archive"));
  h.vm().open_unread = 1;
  h.layout(1200);
  EXPECT_EQ(std::vector<std::string>{"mail"}, h.icons_in("act_unread"));
}

TEST(ReadingPane, BusyShowsWorkingAndKeepsTheSenderButton) {
  ReadingHarness h;
  h.open_message();
  // A payment is set so that the missing claim and reject texts prove something: without it they
  // would be absent anyway.
  h.vm().open_payment = 1;
  h.vm().action_busy = 1;
  h.layout(1200);
  EXPECT_TRUE(h.has_text("Working..."));
  EXPECT_TRUE(h.has_text("This sender"));
  EXPECT_FALSE(h.has_text("Claim"));
  EXPECT_FALSE(h.has_text("Reject"));
}

TEST(ReadingPane, ServerDeleteLabelFollowsTheConfirmation) {
  ReadingHarness h;
  h.open_message();
  h.vm().open_folder = GUI_FOLDER_SENT;
  h.vm().reading_on_servers = 1;
  h.layout(1200);
  EXPECT_TRUE(h.has_text("Delete from servers"));
  // The first layout leaves this at zero. The same button then changes its label, and both states
  // need the Sent folder and a message on the servers set above.
  h.vm().reading_server_delete_confirm = 1;
  h.layout(1200);
  EXPECT_TRUE(h.has_text("Confirm server delete"));
}

TEST(ReadingPane, OverflowMovesTheDroppedActionsIntoTheSenderMenu) {
  // 460 wide: stacked, 412 of toolbar room, below the toolbar's 424 but
  // above the five-button width 230.
  ReadingHarness h;
  h.open_message();
  // The dropped actions become rows of the sender menu, so the menu has to be open for the more_
  // ids to exist.
  h.vm().bulk_menu_kind = 2;
  h.layout(460);
  EXPECT_TRUE(h.has("act_star"));
  EXPECT_FALSE(h.has("act_archive"));
  EXPECT_FALSE(h.has("act_trash"));
  EXPECT_FALSE(h.has_text("This sender"));
  // The button outlives its label: the text is gone at this width, but the menu still needs
  // something to open it.
  EXPECT_TRUE(h.has("act_sender"));
  EXPECT_TRUE(h.has("more_archive"));
  EXPECT_TRUE(h.has("more_trash"));
  EXPECT_FALSE(h.has("more_star"));
  EXPECT_TRUE(h.has("bulk_sender_join"));
  EXPECT_TRUE(h.has("more_copy_message"));
  EXPECT_FLOAT_EQ(320, h.box("sender_bulk_menu").width);  // capped

  // Compact: the star and read-state move too; in Trash the rows restore and
  // delete for good.
  h.vm().open_folder = GUI_FOLDER_TRASH;
  // 250 - 48 leaves 202 of toolbar room, below the five-button width of 230, so two more buttons
  // have to go.
  h.layout(250);
  EXPECT_FALSE(h.has("act_star"));
  EXPECT_TRUE(h.has("more_star"));
  EXPECT_TRUE(h.has("more_unread"));
  EXPECT_TRUE(h.has_text("Delete forever"));
  // The row ids stay the same in every folder checked here and only the action changes, so in
  // Trash the archive row restores. If the press queued nothing, at(0) throws and the test fails
  // instead of reading past the end.
  EXPECT_EQ(READING_ACT_RESTORE, h.press("more_archive").at(0).args.click.first);
  EXPECT_EQ(READING_ACT_DELETE, h.press("more_trash").at(0).args.click.first);

  // Busy in overflow: "Working..." above the toolbar, no folder rows.
  h.vm().action_busy = 1;
  // The working text makes the toolbar 440 wide at its fullest, against 412 of room, so the busy
  // state overflows here too.
  h.layout(460);
  EXPECT_TRUE(h.has_text("Working..."));
  EXPECT_FALSE(h.has("more_trash"));
}

TEST(ReadingPane, ClicksQueueTheirEvents) {
  ReadingHarness h;
  h.open_message();
  // Needed for the bulk_ and more_ cases, whose elements are rows of the open sender menu.
  h.vm().bulk_menu_kind = 2;
  h.layout(1200);
  struct Case {
    const char* id;
    int32_t kind, first, second, third;
  } cases[] = {
      {"act_reply", UI_EVENT_ACTION, READING_ACT_REPLY, 0, 0},
      {"act_forward", UI_EVENT_ACTION, READING_ACT_FORWARD, 0, 0},
      {"act_star", UI_EVENT_ACTION, READING_ACT_STAR, 0, 0},
      {"act_unread", UI_EVENT_ACTION, READING_ACT_READ_STATE, 0, 0},
      {"act_archive", UI_EVENT_ACTION, READING_ACT_ARCHIVE, 0, 0},
      {"act_trash", UI_EVENT_ACTION, READING_ACT_TRASH, 0, 0},
      {"act_prev", UI_EVENT_ACTION, READING_ACT_PREV, 0, 0},
      {"act_next", UI_EVENT_ACTION, READING_ACT_NEXT, 0, 0},
      {"act_sender", UI_EVENT_BULK, 2, 0, 0},
      {"bulk_sender_trash", UI_EVENT_BULK, 3, 5, 0},
      {"bulk_sender_contact", UI_EVENT_BULK, 3, 11, 0},
      {"more_copy_message", UI_EVENT_ACTION, READING_ACT_COPY_MESSAGE, 0, 0},
  };
  for (const Case& c : cases) {
    const std::vector<UiEvent> events = h.press(c.id);
    // A fatal failure inside a helper returns only from that helper. This macro ends the test as
    // well, so events[0] below is not read from an empty list.
    ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(events, c.kind, c.first, c.id));
    // Bulk events carry their meaning in the second argument too: the two menu rows share first =
    // 3 and differ only by 5 and 11.
    if (c.kind == UI_EVENT_BULK) {
      EXPECT_EQ(c.second, events[0].args.click.second) << c.id;
      EXPECT_EQ(c.third, events[0].args.click.third) << c.id;
    }
  }
}

TEST(ReadingPane, TellNoticeActionsByState) {
  struct Case {
    int32_t trashed, state;
    std::vector<const char*> shown, hidden;
  } cases[] = {
      {1, 2, {"Copy ID", "Restore", "Delete forever"}, {"Downloading...", "Download now", "Delete"}},
      {1, 4, {"Copy ID", "Restore", "Delete forever"}, {"Retry download"}},
      {0, 1, {"Copy ID", "Download now", "Delete"}, {"Restore", "Delete forever"}},
      {0, 2, {"Copy ID", "Downloading...", "Delete"}, {"Download now"}},
      {0, 3, {"Copy ID", "Delete"}, {"Download now", "Retry download", "Downloading..."}},
      {0, 4, {"Copy ID", "Retry download", "Delete"}, {"Download now"}},
  };
  // Being in Trash outranks the download state: states 2 and 4 both offer restore and permanent
  // deletion, with no download button. Outside Trash, state 1 offers the download, 2 shows it
  // running, 4 offers a retry and 3 offers none of these.
  for (const Case& c : cases) {
    ReadingHarness h;
    h.vm().details_shown = 1;
    h.vm().details_in_trash = c.trashed;
    h.vm().details_state = c.state;
    h.layout(700);
    EXPECT_TRUE(h.has("reading_tell"));
    EXPECT_TRUE(h.has_text(c.trashed ? "Deleted before it was downloaded" : "On the KALDU - not downloaded yet"));
    for (const char* t : c.shown) EXPECT_TRUE(h.has_text(t)) << c.state << ": " << t;
    // These checks rely on has_text() matching a whole text: the Trash rows show "Delete forever"
    // while "Delete" must be absent.
    for (const char* t : c.hidden) EXPECT_FALSE(h.has_text(t)) << c.state << ": " << t;
  }
}

TEST(ReadingPane, TellNoticeLinesAndClicks) {
  ReadingHarness h;
  ViewModel& v = h.vm();
  v.details_shown = 1;
  v.details_state = 1;
  v.details_notice_text = "Downloading in the background.";
  v.detail_count = 2;
  v.detail_labels[0] = "From";
  strcpy(v.detail_values[0], "Ann Lee <1.44@kilo>");
  v.detail_labels[1] = "Message ID";
  strcpy(v.detail_values[1], "abc123");
  h.layout(700);
  EXPECT_TRUE(h.has_text("Downloading in the background."));
  EXPECT_TRUE(h.has_text("Ann Lee <1.44@kilo>"));
  EXPECT_TRUE(h.has_text("Message ID"));
  // The label column is as wide as the widest label (10 bytes).
  EXPECT_FLOAT_EQ(h.box("reading_tell_value", 0).x, h.box("reading_tell_value", 1).x);
  // The longer label is 10 bytes of 8, so 80, and 12 is the gap after it. The 24 taken off is the
  // notice's own left padding, which leaves 92.
  EXPECT_FLOAT_EQ(80 + 12, h.box("reading_tell_value", 0).x - h.box("reading_tell").x - 24);

  for (auto [id, action] :
       {std::pair{"act_copy_id", READING_ACT_COPY_ID}, std::pair{"act_download_now", READING_ACT_DOWNLOAD},
        std::pair{"act_trash", READING_ACT_TRASH}}) {
    // Nothing is read from the events afterwards, so a failed check can let the loop go on to the
    // next button.
    screen_expect_one_event(h.press(id), UI_EVENT_ACTION, action, id);
  }
}

TEST(ReadingPane, FrameLayoutPlacesThePaneAndMeasuresItsMinimum) {
  UiContext* ctx = nullptr;
  ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ctx));
  ThemeRecord theme{};
  theme_defaults(&theme);
  auto vm = std::make_unique<ViewModel>();
  vm->open_in_list = 1;
  vm->reading_subject = "In the frame";
  UiFrameInput input{};
  input.width = 1400;
  input.height = 900;
  ASSERT_EQ(0, ui_frame_layout(ctx, vm.get(), &theme, &input));
  // The frame measures the minimum with this context and theme, so it has to agree with a direct
  // call.
  EXPECT_FLOAT_EQ(ui_reading_min_width(ctx, &theme), ctx->split.min_reading_width);
  EXPECT_GT(ctx->reading_width, 0);
  EXPECT_EQ(1, ui_element_rect(ctx, "reading_subject", -1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_NE(nullptr, ui_test_find_text(ui_test_texts(ctx->render_commands), "In the frame"));
  // Cleared before the context is freed, so that the global does not keep pointing at released
  // memory.
  ui_current_context = nullptr;
  ui_context_free(ctx);
}

}  // namespace
