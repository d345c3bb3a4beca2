/*
 * Lays out the sending pane, its stop dialog and the closing notice with invented view data, then
 * reads the result back from render commands, element boxes and queued events. Fixture tests fill
 * view_, call layout() to run the whole window, and only then query it; a later change to view_
 * shows up only after another layout(). The two suites without the fixture call the pane or
 * overlay functions directly on contexts of their own, so that they can set the window size or use
 * up part of the frame's budget beforehand.
 */
#include "gui/screens/sending_pane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state_test_support.h"
#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// Counts, percent, stuck and index stay zero from the value initialisation, which is why rows
// without further setup read "0 of 0 servers". The row holds the pointers it is given, so the
// strings must stay alive through each layout that draws them.
SendRow make_row(const char* subject, const char* recipients, const char* status) {
  SendRow row{};
  row.subject = subject;
  row.recipients = recipients;
  row.status_text = status;
  row.phase = "Uploading";
  row.body = "Body text";
  return row;
}

// The whole window through the frame layout, with the sending pane shown.
class SendingPane : public ::testing::Test, public ScreenHarness {
 protected:
  // Every fixture test starts from these values. The status bar texts matter to the 4,096-send
  // test, which looks for "KALDU" there after the pane has taken its share of the frame.
  void SetUp() override {
    view_->open_menu = -1;
    view_->version_text = VIEW_VERSION_TEXT;
    view_->status_nodes_text = "KALDU 25/25";
    view_->status_servers_text = "Ombrix 3/3 servers";
    view_->sending_selected = 1;
  }
  // Runs one complete frame with the current view_. Boxes, texts and colours read afterwards
  // belong to this frame, so a KitBox saved earlier may be out of date. A nonzero wheel_y scrolls
  // whatever the pointer is over.
  void layout(float width = 1600, float height = 900, float wheel_y = 0) {
    UiFrameInput input = screen_test_input(width, height);
    input.wheel_y = wheel_y;
    layout_window(input);
  }
  // Overwrites only the first rows.size() entries; older rows beyond them stay in the array and
  // are kept out by the count alone. An empty vector therefore gives a pane without sends.
  void set_rows(const std::vector<SendRow>& rows) {
    view_->send_row_count = static_cast<int32_t>(rows.size());
    for (size_t i = 0; i < rows.size(); i++) view_->send_rows[i] = rows[i];
  }
  std::vector<std::string> texts_in(const KitBox& box) const { return strings_within(box); }
  // The first row's bar: none at 0 %, else one accent fill under its
  // caption, as wide a share of its track as the percent.
  void expect_bar(const char* caption, int32_t percent) {
    // Asserts here end only this helper, so a calling loop goes on with its next case. The caption
    // must be present even at 0 %, where no accent fill may be drawn.
    const KitBox item = rect("send_item", 0);
    const UiTestText* label = text_within(item, caption);
    ASSERT_NE(nullptr, label);
    const std::vector<KitBox> fills = rectangles_in(item, colour(THEME_COLOUR_ACCENT));
    if (percent == 0) {
      EXPECT_TRUE(fills.empty());
      return;
    }
    ASSERT_EQ(1u, fills.size());
    EXPECT_GT(fills[0].y, label->box.y);  // the bar is under its caption
    // The track is picked by position because other rectangles in the row may share its colour: it
    // is the one whose top left corner is also that of the fill. At 12 % the fill must then be
    // 0.12 of the track's width, give or take 0.01.
    const std::vector<KitBox> tracks = rectangles_in(item, colour(THEME_COLOUR_CHIP_BG));
    const KitBox* bar = nullptr;
    for (const KitBox& t : tracks)
      if (t.x == fills[0].x && t.y == fills[0].y) bar = &t;
    ASSERT_NE(nullptr, bar);
    EXPECT_NEAR(static_cast<float>(percent) / 100.0f, fills[0].width / bar->width, 0.01f);
  }
  // The colour of the border drawn around element `id` with `index`.
  bool border_colour(const char* id, int32_t index, uint32_t* out) const {
    // Callers assert the returned bool before reading `out`, as only a border that was found gives
    // it a meaning.
    return screen_test_command_colour(ctx_->render_commands, kit_idi(id, static_cast<uint32_t>(index)).id,
                                      KIT_RENDER_BORDER, out);
  }
  // Works on the drawn commands, not the declared elements, so it sees what reaches the screen.
  // The parameter hides the harness's colour() inside this body; callers convert the theme colour
  // first and pass the packed value.
  std::vector<KitBox> rectangles_in(const KitBox& area, uint32_t colour) const {
    std::vector<KitBox> out;
    const KitRenderCommandArray& commands = ctx_->render_commands;
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      if (c.type == KIT_RENDER_RECTANGLE && screen_test_pack(c.rectangle.color) == colour &&
          screen_box_inside(c.box, area))
        out.push_back(c.box);
    }
    return out;
  }
  // The events of a press on `id`, without the focus event that every press
  // on the window's root queues.
  std::vector<UiEvent> press(const char* id, int32_t index = -1) { return actions(press_all(id, index)); }
  static std::vector<UiEvent> actions(const std::vector<UiEvent>& events) { return screen_test_without_focus(events); }
  // Joins the texts with single spaces, so a sentence that was wrapped over several lines can be
  // compared as one string.
  std::string joined_in(const KitBox& box) const {
    std::string out;
    for (const std::string& t : texts_in(box)) out += (out.empty() ? "" : " ") + t;
    return out;
  }
};

// Compares the complete ordered list of texts, so an extra, missing or moved text fails as well as
// a wrong one. The first case also has two spaces before its third address, and the expected chip
// carries neither.
TEST_F(SendingPane, RowTextsAndTheirFallbacks) {
  struct Case {
    const char* what;
    SendRow row;
    std::vector<std::string> want;  // the row's texts in order, buttons included
  };
  SendRow no_detail = make_row("Report", "ann@x.ombrix", "Uploading to Ombrix servers");
  no_detail.phase = "";
  no_detail.servers_done = 3;
  no_detail.server_count = 25;
  // With null texts the row falls back to "(no subject)" and a queued status and draws no
  // recipient chip. The phase still appears, since make_row fills it in.
  SendRow null_texts = make_row(nullptr, nullptr, nullptr);
  const Case cases[] = {
      {"all texts",
       make_row("Report", "ann@x.ombrix, bob@y.ombrix,  cy@z.ombrix", "Sending"),
       {"Report", "ann@x.ombrix", "bob@y.ombrix", "cy@z.ombrix", "Uploading", "Sending", "0 of 0 servers", "Open",
        "Retry now", "Stop sending"}},
      {"an empty detail line is left out",
       no_detail,
       {"Report", "ann@x.ombrix", "Uploading to Ombrix servers", "3 of 25 servers", "Open", "Retry now",
        "Stop sending"}},
      {"null subject, recipients and status",
       null_texts,
       {"(no subject)", "Uploading", "Queued: Waiting to send.", "0 of 0 servers", "Open", "Retry now",
        "Stop sending"}},
      {"an empty subject and status",
       make_row("", "ann@x.ombrix", ""),
       {"(no subject)", "ann@x.ombrix", "Uploading", "0 of 0 servers", "Open", "Retry now", "Stop sending"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_rows({c.row});
    layout();
    EXPECT_EQ(c.want, texts_in(rect("send_item", 0)));
  }
}

// A wait names its reason, and the reason can be long: in the narrowest
// window the shown send's lines wrap inside its view, none running past the
// window's edge.
TEST_F(SendingPane, ALongDetailWrapsInsideTheShownSend) {
  // Naming twelve servers makes the status far longer than one line can hold at this window width.
  std::string wait = "Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers; 11 needed. Not stored on:";
  for (int i = 0; i < 12; i++) wait += " KALDU " + std::to_string(i) + " (no response),";
  SendRow row = make_row("Nobody home", "61.9.1@bit", wait.c_str());
  row.phase = "Send pending: the Ombrix servers could not be reached (code 3). Retrying in 1 min. Nothing is lost.";
  set_rows({row});
  layout(1100, 800);
  const KitBox reading = rect("sending_reading");
  ASSERT_GT(reading.width, 0);
  std::string shown;
  int32_t lines = 0;
  // The search area is far wider than the view on purpose: a line running past the right edge is
  // still collected and then fails the check below. With the view's own width such a line could
  // drop out of the search unnoticed.
  for (const UiTestText& t : texts_within(KitBox{reading.x, reading.y, 100000, reading.height})) {
    EXPECT_LE(t.box.x + t.box.width, reading.x + reading.width) << "runs past the view: " << t.text;
    shown += t.text + " ";
    lines++;
  }
  // The last server named must still be there, which shows that the end of the text was wrapped
  // and not cut off.
  EXPECT_NE(std::string::npos, shown.find("KALDU 11 (no response),")) << shown;
  // The row has five texts: subject, recipient, phase, status and body. More than five lines can
  // only come from wrapping.
  EXPECT_GT(lines, 5) << shown;
}

// One normal and one stuck row share the frame, so the warning colour has to follow the row's own
// flag. The stuck row is selected, which puts its status in the right-hand view too, where it must
// have the same colour in the small font.
TEST_F(SendingPane, StuckRowsWarnInBorderAndStatus) {
  SendRow stuck = make_row("Stuck one", "ann@x.ombrix", "Needs attention");
  stuck.stuck = 1;
  set_rows({make_row("Fine one", "bob@y.ombrix", "Going well"), stuck});
  view_->send_selected = 1;
  layout();
  const uint32_t warn = colour(THEME_COLOUR_WARN), muted = colour(THEME_COLOUR_TEXT_MUTED);
  uint32_t edge = 0;
  ASSERT_TRUE(border_colour("send_item", 0, &edge));
  EXPECT_EQ(colour(THEME_COLOUR_DIVIDER), edge);
  ASSERT_TRUE(border_colour("send_item", 1, &edge));
  EXPECT_EQ(warn, edge);
  const UiTestText* fine = text_within(rect("send_item", 0), "Going well");
  ASSERT_NE(nullptr, fine);
  EXPECT_EQ(muted, fine->colour);
  const UiTestText* listed = text_within(rect("send_item", 1), "Needs attention");
  ASSERT_NE(nullptr, listed);
  EXPECT_EQ(warn, listed->colour);
  const UiTestText* right = text_within(rect("sending_reading"), "Needs attention");
  ASSERT_NE(nullptr, right);
  EXPECT_EQ(warn, right->colour);
  EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_S), right->font_size);
}

// The percent is set by hand here beside the counts, so this covers only the drawing. How the
// percent is worked out from the application state is the subject of the next test.
TEST_F(SendingPane, ServerCaptionOverABarFilledToThePercent) {
  struct Case {
    int32_t done, count, percent;
    const char* caption;
  };
  const Case cases[] = {{3, 25, 12, "3 of 25 servers"}, {25, 25, 100, "25 of 25 servers"}, {0, 4, 0, "0 of 4 servers"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    SendRow row = make_row("Report", "ann@x.ombrix", "Uploading");
    row.servers_done = c.done;
    row.server_count = c.count;
    row.percent = c.percent;
    set_rows({row});
    layout();
    expect_bar(c.caption, c.percent);
  }
}

// The bar of a row built from the application state: the compose send and a
// tracked send, with and without an upload percent from the core.
TEST_F(SendingPane, BarOfABuiltRowFollowsTheUploadNotTheTaskStatus) {
  // `upload` is the percent reported for the upload and `percent` the one the built row must
  // carry. A nonzero upload percent wins, as in 84 with 11 of 13 servers; at zero the server share
  // is used, so 3 of 25 gives 12. The task status, 1 or 2, must not influence the bar.
  struct Case {
    const char* what;
    bool tracked;
    int32_t status, upload, done, count, percent;
    const char* caption;
  };
  const Case cases[] = {{"compose, 84 % uploaded", false, 1, 84, 11, 13, 84, "11 of 13 servers"},
                        {"compose, no upload percent", false, 1, 0, 3, 25, 12, "3 of 25 servers"},
                        {"tracked, 84 % uploaded", true, 1, 84, 11, 13, 84, "11 of 13 servers"},
                        {"tracked, nothing yet", true, 2, 0, 0, 25, 0, "0 of 25 servers"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestAppState state = test_app_state();
    ASSERT_NE(nullptr, state);
    SendProgress* p = &state->send_progress;
    if (c.tracked) {
      // Zeroed memory leaves every tracker field empty that is not set below. Count and capacity
      // are both 1 to match the single allocation.
      state->trackers = static_cast<SendTracker*>(std::calloc(1, sizeof(SendTracker)));
      ASSERT_NE(nullptr, state->trackers);
      state->tracker_count = 1;
      state->tracker_capacity = 1;
      std::snprintf(state->trackers[0].message.subject, sizeof state->trackers[0].message.subject, "Minutes");
      // From here `p` points at the progress the case is about, the tracker's or the compose
      // send's, so the assignments below serve both kinds.
      p = &state->trackers[0].progress;
    } else {
      state->compose_busy = 1;
    }
    p->status = c.status;
    p->upload_percent = c.upload;
    p->servers_completed = c.done;
    p->server_count = c.count;
    std::snprintf(p->phase, sizeof p->phase, "uploading");
    state->sending_pane_shown = 1;
    view_model_build(state.get(), view_.get());
    // Each case sets up either a tracker or a busy compose send, never both, so exactly one row
    // must come out and index 0 is the one to check.
    ASSERT_EQ(1, view_->send_row_count);
    EXPECT_EQ(c.percent, view_->send_rows[0].percent);
    layout();
    expect_bar(c.caption, c.percent);
  }
}

// A selection that names no row falls back to the first send. With three rows, 3 is just past the
// last valid index, 2, so it tests the boundary itself.
TEST_F(SendingPane, RightHandViewShowsTheSelectedOrTheFirstSend) {
  struct Case {
    const char* what;
    int32_t rows, selected;
    const char* shown;  // null: nothing on the right
  };
  const Case cases[] = {
      {"a single send whatever the selection", 1, 3, "Send 0"},
      {"a single send, negative selection", 1, -1, "Send 0"},
      {"the selected one", 3, 2, "Send 2"},
      {"out of range shows the first", 3, 3, "Send 0"},
      {"negative shows the first", 3, -5, "Send 0"},
      {"no sends, nothing", 0, 0, nullptr},
  };
  const char* subjects[] = {"Send 0", "Send 1", "Send 2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<SendRow> rows;
    for (int32_t i = 0; i < c.rows; i++) rows.push_back(make_row(subjects[i], "ann@x.ombrix", "Sending"));
    set_rows(rows);
    view_->send_selected = c.selected;
    layout();
    // The texts are read from the right-hand view alone, because the list beside it shows every
    // subject and would hide a wrong choice.
    const std::vector<std::string> right = texts_in(rect("sending_reading"));
    if (!c.shown) {
      EXPECT_TRUE(right.empty());
      continue;
    }
    const std::vector<std::string> want = {c.shown, "ann@x.ombrix", "Uploading", "Sending", "Body text"};
    EXPECT_EQ(want, right);
    const UiTestText* subject = text_within(rect("sending_reading"), c.shown);
    ASSERT_NE(nullptr, subject);
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_M), subject->font_size);
  }
}

// The right-hand view simply drops a null status, while a row in the list replaces it with the
// queued text. Only the subject and the recipient are left here.
TEST_F(SendingPane, RightHandViewLeavesOutNullTexts) {
  SendRow row = make_row("Report", "ann@x.ombrix", nullptr);
  row.phase = nullptr;
  row.body = nullptr;
  set_rows({row});
  layout();
  EXPECT_EQ(std::vector<std::string>({"Report", "ann@x.ombrix"}), texts_in(rect("sending_reading")));
}

// make_row leaves row.index at zero in both rows, so the index expected in the event is the row's
// position in the list.
TEST_F(SendingPane, EachRowButtonQueuesItsKindWithTheRowIndex) {
  set_rows({make_row("A", "ann@x.ombrix", "Sending"), make_row("B", "bob@y.ombrix", "Sending")});
  layout();
  struct Case {
    const char* id;
    int32_t kind;
  };
  const Case cases[] = {
      {"send_open", UI_EVENT_SEND_OPEN}, {"send_retry", UI_EVENT_SEND_RETRY}, {"send_stop", UI_EVENT_SEND_STOP}};
  for (const Case& c : cases) {
    for (int32_t row = 0; row < 2; row++) {
      SCOPED_TRACE(testing::Message() << c.id << " " << row);
      screen_expect_one_event(press(c.id, row), c.kind, row);
    }
  }
}

// The dialog is 720 wide but keeps 32 free in a narrower window: 700 gives 668, 752 is the first
// width with room for the full 720, and 1600 stays at 720. The scrim always spans the window.
TEST_F(SendingPane, StopDialogWidthFollowsTheWindow) {
  struct Case {
    float width;
    float dialog;
  };
  const Case cases[] = {{700, 668}, {752, 720}, {1600, 720}};
  set_rows({make_row("A", "ann@x.ombrix", "Sending")});
  view_->send_stop_text = "Stop sending \"A\"? It is on 3 of 25 servers.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    layout(c.width, 800);
    EXPECT_FLOAT_EQ(c.dialog, rect("sending_stop_dialog").width);
    const KitBox scrim = rect("sending_stop_scrim");
    EXPECT_FLOAT_EQ(c.width, scrim.width);
    EXPECT_FLOAT_EQ(800, scrim.height);
    // "Stop sending" is expected twice, once as the title and once as the label of the confirm
    // button.
    const std::vector<std::string> want = {"Stop sending", "Stop sending \"A\"? It is on 3 of 25 servers.",
                                           "Stop sending", "Keep sending"};
    EXPECT_EQ(want, texts_in(rect("sending_stop_dialog")));
  }
}

// The first layout runs before any question text is set and must not declare the scrim. Once the
// text is set the dialog appears, and each of its two buttons queues one event of its own kind.
TEST_F(SendingPane, StopDialogOnlyWithAQuestionAndItsButtons) {
  set_rows({make_row("A", "ann@x.ombrix", "Sending")});
  layout();
  EXPECT_FALSE(has("sending_stop_scrim"));
  view_->send_stop_text = "";
  layout();
  ASSERT_TRUE(has("sending_stop_dialog"));

  EXPECT_EQ(colour(THEME_COLOUR_WARN), text_within(rect("send_stop_confirm"), "Stop sending")->colour);
  std::vector<UiEvent> events = press("send_stop_confirm");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(UI_EVENT_SEND_STOP_CONFIRM, events[0].kind);
  events = press("send_stop_cancel");
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(UI_EVENT_SEND_STOP_CANCEL, events[0].kind);
}

TEST_F(SendingPane, PressesBesideTheStopDialogChangeNothing) {
  set_rows({make_row("A", "ann@x.ombrix", "Sending")});
  view_->send_stop_text = "Stop?";
  layout(1600, 900);
  const KitBox dialog = rect("sending_stop_dialog");
  // The points lie near two window corners, just left of and just below the dialog, and on the
  // first row's stop button, which would queue an event if the scrim did not cover it.
  const float points[][2] = {{5, 5},
                             {dialog.x - 4, dialog.y + 4},
                             {dialog.x + 4, dialog.y + dialog.height + 4},
                             {1590, 890},
                             {rect("send_stop", 0).x + 2, rect("send_stop", 0).y + 2}};
  for (const auto& p : points) {
    SCOPED_TRACE(testing::Message() << p[0] << "," << p[1]);
    // The result is checked unfiltered, unlike in press(), so not even the window's focus event
    // may be queued.
    EXPECT_TRUE(ui_test_press(ctx_, p[0], p[1]).empty());
  }
}

// The step text and the percent share one line, joined by two spaces: "1 of 4 done  31%". The
// notice keeps its width of 460 while its scrim follows the window.
TEST_F(SendingPane, ClosingNoticeShowsTheSendProgress) {
  layout();
  EXPECT_FALSE(has("closing_scrim"));
  view_->closing_wait = 1;
  view_->compose_percent = 31;
  std::snprintf(view_->compose_step_text, sizeof view_->compose_step_text, "Uploading to Ombrix servers: 1 of 4 done");
  layout(1200, 700);
  const KitBox notice = rect("closing_notice");
  EXPECT_FLOAT_EQ(460, notice.width);
  const KitBox scrim = rect("closing_scrim");
  EXPECT_FLOAT_EQ(1200, scrim.width);
  EXPECT_FLOAT_EQ(700, scrim.height);
  const std::vector<std::string> drawn = texts_in(notice);
  ASSERT_GE(drawn.size(), 3u);
  EXPECT_EQ("Finishing sending before closing...", drawn[0]);
  EXPECT_EQ("Uploading to Ombrix servers: 1 of 4 done  31%", drawn[1]);
  // The third text is the first line of the longer hint. Where the hint wraps depends on the font
  // measure, so its whole wording is compared through joined_in().
  EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), text_within(notice, drawn[2])->colour);
  EXPECT_EQ(
      "Finishing sending before closing... Uploading to Ombrix servers: 1 of 4 done  31% Ombrix closes by itself when "
      "the message is on the servers. Closing again quits now; the send then goes on the next time Ombrix starts.",
      joined_in(notice));
  // The scrim takes every press, on the notice or beside it.
  EXPECT_TRUE(ui_test_press(ctx_, 4, 4).empty());
  EXPECT_TRUE(ui_test_press(ctx_, notice.x + 8, notice.y + 8).empty());
}

// A width or height of 0 or 1 counts as unknown and is replaced separately for each axis: 1 x 600
// becomes 1440 x 600, and 800 x 1 becomes 800 x 900.
TEST(SendingOverlays, UnknownWindowSizeReadsAs1440By900) {
  struct Case {
    float width, height;
    float scrim_width, scrim_height;
  };
  const Case cases[] = {{0, 0, 1440, 900}, {1, 600, 1440, 600}, {800, 1, 800, 900}};
  ThemeRecord theme{};
  theme_defaults(&theme);
  auto view = std::make_unique<ViewModel>();
  view->closing_wait = 1;
  view->send_stop_text = "Stop?";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    UiContextHarness h(2000, 1200);
    // The harness was created at 2000 x 1200; overwriting layout_dims shows that both overlays
    // take their size from these two fields.
    h.ctx()->layout_dims[0] = c.width;
    h.ctx()->layout_dims[1] = c.height;
    ui_test_widget_frame(h, [&] {
      ui_send_stop_dialog(h.ctx(), view.get(), &theme);
      ui_closing_notice(h.ctx(), view.get(), &theme);
    });
    for (const char* id : {"closing_scrim", "sending_stop_scrim"}) {
      KitBox b{};
      ASSERT_EQ(1, ui_element_rect(h.ctx(), id, -1, &b.x, &b.y, &b.width, &b.height)) << id;
      EXPECT_FLOAT_EQ(c.scrim_width, b.width) << id;
      EXPECT_FLOAT_EQ(c.scrim_height, b.height) << id;
    }
  }
}

// 4,096 tracked sends of three recipients each: the pane declares the rows
// the frame can afford and everything declared after it keeps its texts.
TEST_F(SendingPane, FourThousandSendsLeaveTheRestOfTheFrameItsTexts) {
  // The rows point into these buffers, so they have to last through every layout of the test.
  static char subjects[VIEW_TRACKED_SEND_ROWS][24];
  for (int32_t i = 0; i < VIEW_TRACKED_SEND_ROWS; i++) {
    std::snprintf(subjects[i], sizeof subjects[i], "Send %d", i);
    SendRow row = make_row(subjects[i], "ann@x.ombrix, bob@y.ombrix, cy@z.ombrix", "Uploading");
    row.servers_done = i % 25;
    row.server_count = 25;
    row.index = i;
    view_->send_rows[i] = row;
  }
  view_->send_row_count = VIEW_TRACKED_SEND_ROWS;
  view_->sending_total = VIEW_TRACKED_SEND_ROWS;
  std::snprintf(view_->sending_summary, sizeof view_->sending_summary, "Sending %d messages", VIEW_TRACKED_SEND_ROWS);
  view_->send_stop_text = "Stop sending \"Send 20\"?";
  view_->toast_text = "Message sent";
  layout(1600, 900);

  // Formatted strings come from a pool of limited size shared by the frame. Staying below the
  // limit and finding no overflow marker shows that the pane left enough for the status bar, the
  // dialog and the toast.
  EXPECT_LT(ctx_->fmt_count, UI_FMT_STRINGS);
  const std::vector<UiTestText> all = texts();
  for (const UiTestText& t : all) EXPECT_EQ(std::string::npos, t.text.find("!fmt-overflow"));
  EXPECT_EQ("Sending 4096 messages", joined_in(rect("status_sending")));
  EXPECT_NE(std::string::npos, joined_in(rect("status_kaldu")).find("KALDU"));
  EXPECT_NE(nullptr, ui_test_find_text(all, "v10.01.2026"));
  EXPECT_NE(nullptr, ui_test_find_text(all, "Stop sending \"Send 20\"?"));
  EXPECT_NE(nullptr, ui_test_find_text(all, "Keep sending"));
  EXPECT_NE(nullptr, ui_test_find_text(all, "Message sent"));

  // The rows form one run from the first; the send after the last cannot be
  // reached until earlier ones finish.
  int32_t declared = 0;
  while (declared < VIEW_TRACKED_SEND_ROWS && has("send_item", declared)) declared++;
  // More than 20 rows are needed because row 20 is scrolled to and pressed below; fewer than all
  // shows that the list was cut short.
  EXPECT_GT(declared, 20);
  EXPECT_LT(declared, VIEW_TRACKED_SEND_ROWS);
  for (int32_t i = declared; i < declared + 8; i++) EXPECT_FALSE(has("send_item", i)) << i;

  // Scroll the list so that row 20 is at its top, then stop that send.
  view_->send_stop_text = nullptr;
  // The question was cleared first because its scrim would take the press on the row's button.
  // This layout gives the positions without the dialog.
  layout(1600, 900);
  const KitBox rows = rect("sending_rows");
  const float delta = rect("send_item", 20).y - rows.y;
  // The pointer has to rest on the list before the wheel turns, so that the list is what scrolls.
  // The distance goes in negated to move the content up.
  ui_test_hover(ctx_, rows.x + 8, rows.y + 8);
  layout(1600, 900, -delta);
  const KitBox item = rect("send_item", 20);
  // Confirms that the button really lies within the visible list; otherwise the press could land
  // on something else.
  ASSERT_TRUE(screen_box_inside(rect("send_stop", 20), rows)) << item.y;
  screen_expect_one_event(press("send_stop", 20), UI_EVENT_SEND_STOP, 20);
}

// The pane alone in a frame that other panes have partly used: whatever it
// declares, the reserve stays, and it stops only for want of room.
TEST(SendingBudget, RowsStopWhereTheReserveWouldBreak) {
  // `used_elements` and `used_strings` are spent before the pane runs, standing in for the other
  // panes. `any_row` tells whether what is left has room for at least one row above the reserve.
  struct Case {
    const char* what;
    int32_t used_elements, used_strings;
    const char* recipients;
    bool any_row;
  };
  const Case cases[] = {
      {"strings run out first", 0, 0, "a@x, b@y, c@z", true},
      {"elements run out first", 6500, 0, "a@x, b@y, c@z", true},
      {"many chips a row", 0, 20, "a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t", true},
      {"no room for a single row", 0, 188, "a@x, b@y, c@z", false},
      {"no elements for a single row", 7150, 0, "a@x", false},
  };
  ThemeRecord theme{};
  theme_defaults(&theme);
  auto view = std::make_unique<ViewModel>();
  for (int32_t i = 0; i < VIEW_TRACKED_SEND_ROWS; i++) view->send_rows[i] = make_row("Subject", "", "Sending");
  view->send_row_count = VIEW_TRACKED_SEND_ROWS;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int32_t i = 0; i < VIEW_TRACKED_SEND_ROWS; i++) view->send_rows[i].recipients = c.recipients;
    // One chip more than there are commas. With three chips a further row may cost 16 + 6 = 22
    // elements and 1 + 3 = 4 strings, so stopping is justified only below 1046 free elements or 68
    // free strings. With twenty chips the cost rises to 56 elements and 21 strings.
    int32_t chips = 1;
    for (const char* p = c.recipients; *p; ++p) chips += *p == ',';
    UiContext* ctx = nullptr;
    ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(screen_test_measure4, nullptr, &ctx));
    // The kit functions take no context argument and work on the current one, so it must be set
    // again for each newly created context.
    kit_set_current(ctx->kit);
    kit_set_layout_dimensions(KitDims{1600, 900});
    kit_begin_layout();
    // Moving the counter is enough to mark strings as used; none has to be formatted.
    ctx->fmt_count = c.used_strings;
    kit_open(kit_id("test_root"));
    KitElementDecl root{};
    root.layout.sizing = KitSizing{kit_fixed(1600), kit_fixed(900)};
    root.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&root);
    for (int32_t i = 0; i < c.used_elements; i++) {
      kit_open_anonymous();
      KitElementDecl filler{};
      kit_configure(&filler);
      kit_close();
    }
    ui_sending_pane(ctx, view.get(), &theme);
    // Both counts are taken right after the pane, while the root is still open, so they show
    // exactly what it left over.
    const int32_t free_elements = kit_elements_free();
    const int32_t free_strings = UI_FMT_STRINGS - ctx->fmt_count;
    kit_close();
    kit_end_layout();

    EXPECT_GE(free_elements, 1024);
    EXPECT_GE(free_strings, 64);
    int32_t declared = 0;
    // The four null outputs are fine here, as only the return value, whether the element exists,
    // is wanted.
    while (declared < VIEW_TRACKED_SEND_ROWS &&
           ui_element_rect(ctx, "send_item", declared, nullptr, nullptr, nullptr, nullptr) == 1)
      declared++;
    EXPECT_EQ(c.any_row, declared > 0);
    EXPECT_LT(declared, VIEW_TRACKED_SEND_ROWS);
    // One more row (at most 16 elements and one string besides its chips)
    // would have broken the reserve.
    EXPECT_TRUE(free_elements - (16 + 2 * chips) < 1024 || free_strings - (1 + chips) < 64)
        << declared << " rows, " << free_elements << " elements and " << free_strings << " strings left";
    // Freed only after the last lookup, since the element boxes are read from this context.
    ui_context_free(ctx);
  }
}

}  // namespace
