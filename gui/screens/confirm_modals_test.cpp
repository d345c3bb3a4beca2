/*
 * Tests both confirmation dialogs by laying out a frame from a view model and then examining the
 * result: element boxes, texts, colours and the events that presses queue. Most tests share a
 * fixture that draws the whole window, so they also cover what lies around and behind a dialog.
 * Two plain tests call the dialog functions directly, because they need a context that the full
 * frame would have filled in differently. The usual order is to set the view, lay out, then query;
 * a change to the view shows only after another layout.
 */
#include "gui/screens/confirm_modals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// Copies of the dialog's wording, which is not exported, so a change of the text there has to be
// repeated here.
const char kEncryptText[] =
    "Coins are not encrypted automatically. Keep the password; without it the files cannot be opened.";
const char kDecryptText[] = "Permanently decrypt all wallets? Anyone with these files can use your coins.";
const char kKeyLoaded[] = "The encryption key is already loaded for this session.";

// The whole window through the frame layout, with one of the two dialogs up.
class ConfirmModals : public ::testing::Test, public ScreenHarness {
 protected:
  // Starts each test with empty texts and unfocused fields, so a test sets just the state it is
  // about.
  void SetUp() override {
    view_->open_menu = -1;
    view_->version_text = VIEW_VERSION_TEXT;
    view_->security_message = "";
    view_->security_hint = "";
    view_->security_password_field = FieldView{"", 0, 0, 0};
    view_->security_confirm_field = FieldView{"", 0, 0, 0};
  }
  // The default width of 1600 lies above the 940 switch, so the security dialog has its full 900
  // unless a test asks for less.
  void layout(float width = 1600, float height = 900) { layout_window(screen_test_input(width, height)); }
  std::vector<UiEvent> press(const char* id) { return press_all(id); }
  // Looks inside one element, so the same words elsewhere in the window do not count.
  bool shows(const char* id, const std::string& text) { return ui_test_find_text(texts_in(id), text) != nullptr; }
  // The fill or the border of element `id`; false when it draws none.
  bool command_colour(const char* id, KitRenderCommandType type, uint32_t* colour, uint16_t* width = nullptr) {
    return screen_test_command_colour(ctx_->render_commands, kit_id(id).id, type, colour, width);
  }
};

TEST_F(ConfirmModals, SecurityDialogWidthFollowsTheWindow) {
  struct Case {
    float window, dialog;
  };
  // Both sides of the switch: 700 - 32 = 668 and 939 - 32 = 907, then 900 from 940 on.
  const Case cases[] = {{700, 668}, {939, 907}, {940, 900}, {1600, 900}};
  view_->security_mode = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    layout(c.window, 800);
    EXPECT_FLOAT_EQ(c.dialog, rect("sec_modal").width);
    // The scrim has to cover the window at each size, not just surround the dialog.
    const KitBox scrim = rect("sec_scrim");
    EXPECT_FLOAT_EQ(c.window, scrim.width);
    EXPECT_FLOAT_EQ(800, scrim.height);
  }
}

// Each row pairs a state of the view with the parts that must appear, and the parts that must not
// are checked through the same flags.
TEST_F(ConfirmModals, SecurityDialogPartsFollowTheModeAndTheKey) {
  struct Case {
    const char* what;
    int32_t mode, password, confirm, running;
    const char* hint;
    bool key_line, generate, hint_line, chip;
    const char* yes;
  };
  const char* hint = "Write down this passphrase: ba ce di";
  // Two rows are easy to misread. "encrypt, key loaded" passes a hint and expects it not to be
  // drawn, since the hint line belongs to the password part. "decrypt, running without a reading
  // yet" uses mode 3 to show that a mode other than 1 reads as decrypt, and its empty hint must
  // give no chip.
  const Case cases[] = {
      {"encrypt, new password", 1, 1, 1, 0, "", false, true, false, false, "Encrypt - I understand"},
      {"encrypt with a generated passphrase", 1, 1, 1, 0, hint, false, true, true, false, "Encrypt - I understand"},
      {"encrypt, locked files", 1, 1, 0, 0, "", false, true, false, false, "Encrypt - I understand"},
      {"encrypt, key loaded", 1, 0, 0, 0, hint, true, false, false, false, "Encrypt - I understand"},
      {"encrypt, running", 1, 1, 1, 1, "Processing coin files: 40%", false, false, false, true, "Working..."},
      {"decrypt, key loaded", 2, 0, 0, 0, "", true, false, false, false, "Decrypt permanently"},
      {"decrypt, locked files", 2, 1, 0, 0, "", false, false, false, false, "Decrypt permanently"},
      {"decrypt, running without a reading yet", 3, 0, 0, 1, "", true, false, false, false, "Working..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->security_mode = c.mode;
    view_->security_password_shown = c.password;
    view_->security_confirm_shown = c.confirm;
    view_->security_busy = c.running;
    view_->security_hint = c.hint;
    layout();
    EXPECT_TRUE(shows("sec_modal", c.mode == 1 ? "Encrypt coin files" : "Decrypt coin files"));
    EXPECT_TRUE(shows("sec_modal", c.mode == 1 ? kEncryptText : kDecryptText));
    EXPECT_EQ(c.password != 0, has("sec_password"));
    EXPECT_EQ(c.password != 0, shows("sec_modal", "Password"));
    EXPECT_EQ(c.confirm != 0, has("sec_confirm"));
    EXPECT_EQ(c.confirm != 0, shows("sec_modal", "Confirm password"));
    EXPECT_EQ(c.key_line, shows("sec_modal", kKeyLoaded));
    EXPECT_EQ(c.generate, has("sec_generate"));
    // One check for both places where the hint can be drawn. The test of the first character keeps
    // an empty hint from counting as shown.
    EXPECT_EQ(c.hint_line || c.chip, *c.hint && shows("sec_modal", c.hint));
    EXPECT_EQ(c.yes, texts_in("sec_yes").at(0).text);
    EXPECT_EQ("Cancel", texts_in("sec_no").at(0).text);
    uint32_t fill = 0;
    ASSERT_TRUE(command_colour("sec_yes", KIT_RENDER_RECTANGLE, &fill));
    EXPECT_EQ(colour(c.mode == 1 ? THEME_COLOUR_ACCENT : THEME_COLOUR_WARN), fill);
    const std::vector<UiTestText> texts = texts_in("sec_modal");
    // Null when nothing matches, so it is used only in rows that expect the hint on screen.
    const UiTestText* hint_text = ui_test_find_text(texts, c.hint);
    // The colour tells the two places apart: the line under the generate button is in the warning
    // colour, the progress chip is muted.
    if (c.hint_line) {
      EXPECT_EQ(colour(THEME_COLOUR_WARN), hint_text->colour);
    }
    if (c.chip) {
      EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), hint_text->colour);
    }
  }
}

// Expected numbers are written out because the dialog's constants are private to its source file:
// 1 confirms, 0 cancels, 4 asks for a passphrase, and 15 and 16 are the field slots.
TEST_F(ConfirmModals, SecurityButtonsQueueTheirChoices) {
  view_->security_mode = 1;
  view_->security_password_shown = 1;
  view_->security_confirm_shown = 1;
  layout();
  struct Case {
    const char* id;
    int32_t kind, first;
  };
  const Case cases[] = {{"sec_yes", UI_EVENT_SECURITY, 1},
                        {"sec_no", UI_EVENT_SECURITY, 0},
                        {"sec_generate", UI_EVENT_SECURITY, 4},
                        {"sec_password", UI_EVENT_FIELD, 15},
                        {"sec_confirm", UI_EVENT_FIELD, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    screen_expect_one_event(press(c.id), c.kind, c.first);
  }
}

// Decrypt mode without a password field, so the two buttons are the dialog's only controls and
// just one of them may answer.
TEST_F(ConfirmModals, WhileTheCoinJobRunsOnlyCancelActs) {
  view_->security_mode = 2;
  view_->security_busy = 1;
  layout();
  EXPECT_TRUE(press("sec_yes").empty());
  screen_expect_one_event(press("sec_no"), UI_EVENT_SECURITY, 0);
}

// The frame layout sets no error line yet, so the dialog is drawn on its own
// with one.
TEST(SecurityMessage, NotRepeatedUnderTheFieldThatShowsIt) {
  // `slot` names the field that carries the error line. With 0 no field does, so even an identical
  // error text must not hide the dialog's message.
  struct Case {
    const char* what;
    int32_t slot;
    const char* error_line;
    const char* message;
    bool shown;
  };
  const Case cases[] = {
      {"same text on the password field's line", 15, "Use at least 8 characters", "Use at least 8 characters", false},
      {"same text on the confirm field's line", 16, "The two passwords do not match", "The two passwords do not match",
       false},
      {"another text on the line", 15, "Use at least 8 characters", "Enter your coin encryption password", true},
      {"no error line", 0, "Use at least 8 characters", "Use at least 8 characters", true},
      {"a failure with no line", 0, "", "Wrong password", true},
      {"no message", 0, "", "", false},
  };
  ThemeRecord theme{};
  theme_defaults(&theme);
  auto view = std::make_unique<ViewModel>();
  view->security_mode = 1;
  view->security_password_shown = 1;
  view->security_confirm_shown = 1;
  view->security_hint = "";
  view->security_password_field = FieldView{"", 0, 0, 0};
  view->security_confirm_field = FieldView{"", 0, 0, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view->security_message = c.message;
    // A new context for each row, so no error line or layout is left over from the row before.
    UiContextHarness h(1600, 900);
    // The dialog takes the window size from the context. Drawn without the frame layout it would
    // otherwise see the 1440 by 900 fallback.
    h.ctx()->layout_dims[0] = 1600;
    h.ctx()->layout_dims[1] = 900;
    h.ctx()->field_error_slot = c.slot;
    h.ctx()->field_error_text = c.error_line;
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_security_modal(h.ctx(), view.get(), &theme); });
    // The field draws its own line; the dialog's copy is any other text
    // that reads the same.
    KitBox line{};
    // The error line's element is indexed by the field's slot, so this also proves that it sits
    // under the right field.
    const bool has_line =
        ui_element_rect(h.ctx(), "field_error", c.slot, &line.x, &line.y, &line.width, &line.height) == 1;
    EXPECT_EQ(c.slot != 0, has_line);
    int32_t copies = 0;
    for (const UiTestText& t : ui_test_texts(commands)) {
      // Counts the message outside the field's own line. In the first row the text is drawn once,
      // inside that line, so it is skipped and copies stays 0; with "another text on the line" the
      // message is found once elsewhere and copies becomes 1.
      if (!*c.message || t.text != c.message || (has_line && screen_box_inside(t.box, line))) continue;
      copies++;
      EXPECT_EQ(ui_widget_colour(&theme, THEME_COLOUR_WARN), t.colour);
    }
    // An exact count, so a message drawn twice fails as well as a missing one.
    EXPECT_EQ(c.shown ? 1 : 0, copies);
  }
}

TEST_F(ConfirmModals, BulkTitleAndButtonFollowTheOperation) {
  struct Case {
    int32_t op;
    const char* title;
    const char* yes;
  };
  // Operations 1 and 16 alone delete for good. Operation 4 is in the list because the same number
  // is also the confirm request, and the two must not be mixed up.
  const Case cases[] = {
      {1, "Delete permanently", "Delete"},      {16, "Delete permanently", "Delete"},
      {2, "Confirm bulk operation", "Confirm"}, {3, "Confirm bulk operation", "Confirm"},
      {4, "Confirm bulk operation", "Confirm"}, {5, "Confirm bulk operation", "Confirm"},
      {8, "Confirm bulk operation", "Confirm"}, {15, "Confirm bulk operation", "Confirm"},
  };
  view_->bulk_confirm_text = "Run this bulk operation?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    view_->bulk_confirm = c.op;
    layout();
    EXPECT_FLOAT_EQ(480, rect("bulk_modal").width);
    const std::vector<UiTestText> texts = texts_in("bulk_modal");
    // Title, question and two button labels make four. Stopping here keeps the indexing below
    // within the vector.
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(c.title, texts[0].text);
    EXPECT_EQ("Run this bulk operation?", texts[1].text);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), texts[1].colour);
    EXPECT_EQ(c.yes, texts_in("bulk_yes").at(0).text);
    EXPECT_EQ("Cancel", texts_in("bulk_no").at(0).text);
  }
  // Going back to 0 must remove the scrim too, or it would go on covering the window.
  view_->bulk_confirm = 0;
  layout();
  EXPECT_FALSE(has("bulk_scrim"));
}

// A question with a line break, whose second line holds angle brackets that must reach the screen
// as they are.
TEST_F(ConfirmModals, BulkQuestionWithTheSenderLine) {
  view_->bulk_confirm = 5;
  view_->bulk_confirm_text = "Trash every message from this sender?\nAnn Lee <ann@x.ombrix>";
  layout();
  // The question can come back as several pieces of text, so they are joined first; the check then
  // does not depend on which piece holds the name or the address.
  std::string all;
  for (const UiTestText& t : texts_in("bulk_modal")) all += t.text + "|";
  EXPECT_NE(std::string::npos, all.find("Ann Lee")) << all;
  EXPECT_NE(std::string::npos, all.find("<ann@x.ombrix>")) << all;
  // A null question must still give a dialog, since the operation is waiting for an answer.
  view_->bulk_confirm_text = nullptr;
  layout();
  EXPECT_TRUE(has("bulk_modal"));
}

TEST_F(ConfirmModals, BulkFocusRingOnTheFocusedButton) {
  struct Case {
    int32_t focus;
    uint16_t yes_width, no_width;
  };
  // Focus 30 is Cancel, 31 is confirm and 0 is neither. Cancel goes from 1 to 2 when focused,
  // confirm from no border to 2.
  const Case cases[] = {{30, 0, 2}, {31, 2, 1}, {0, 0, 1}};
  view_->bulk_confirm = 1;
  view_->bulk_confirm_text = "Permanently delete 3 messages in Trash? This cannot be undone.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    view_->bulk_focus = c.focus;
    layout();
    uint32_t edge = 0;
    uint16_t width = 0;
    // The helper returns false when no border is drawn, which is what a width of 0 has to lead to.
    EXPECT_EQ(c.yes_width != 0, command_colour("bulk_yes", KIT_RENDER_BORDER, &edge, &width));
    if (c.yes_width) {
      EXPECT_EQ(c.yes_width, width);
      EXPECT_EQ(colour(THEME_COLOUR_TEXT), edge);
    }
    ASSERT_TRUE(command_colour("bulk_no", KIT_RENDER_BORDER, &edge, &width));
    EXPECT_EQ(c.no_width, width);
    // Focus changes the thickness of Cancel's border, not its colour.
    EXPECT_EQ(colour(THEME_COLOUR_DIVIDER), edge);
    uint32_t fill = 0;
    ASSERT_TRUE(command_colour("bulk_yes", KIT_RENDER_RECTANGLE, &fill));
    EXPECT_EQ(colour(THEME_COLOUR_WARN), fill);
  }
}

TEST_F(ConfirmModals, BulkButtonsQueueConfirmAndCancel) {
  view_->bulk_confirm = 3;
  view_->bulk_confirm_text = "Mark every unread message in this folder as read?";
  layout();
  struct Case {
    const char* id;
    int32_t request;
  };
  const Case cases[] = {{"bulk_yes", 4}, {"bulk_no", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::vector<UiEvent> events = press(c.id);
    // A fatal failure inside the helper returns only from the helper. This wrapper ends the test
    // as well, so events[0] is not read from an empty vector.
    ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(events, UI_EVENT_BULK, c.request));
    // The two spare arguments are packed as zeros and have to arrive as zeros.
    EXPECT_EQ(0, events[0].args.click.second);
    EXPECT_EQ(0, events[0].args.click.third);
  }
}

// The operation here is a destructive one, so "Working..." must win over "Delete" as the label.
TEST_F(ConfirmModals, WhileABulkJobRunsConfirmReadsWorkingAndTakesNoClick) {
  view_->bulk_confirm = 1;
  view_->bulk_confirm_text = "Permanently delete every message in Trash? This cannot be undone.";
  view_->bulk_in_flight = 1;
  layout();
  EXPECT_EQ("Working...", texts_in("bulk_yes").at(0).text);
  EXPECT_TRUE(press("bulk_yes").empty());
  screen_expect_one_event(press("bulk_no"), UI_EVENT_BULK, 0);
}

// Only one dialog is up in each row; the other one's field is set to 0 to close it.
TEST_F(ConfirmModals, PressesBesideEitherDialogChangeNothing) {
  struct Case {
    const char* what;
    int32_t security_mode, bulk_op;
    const char* dialog;
  };
  const Case cases[] = {{"security", 1, 0, "sec_modal"}, {"bulk", 0, 2, "bulk_modal"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->security_mode = c.security_mode;
    view_->bulk_confirm = c.bulk_op;
    view_->bulk_confirm_text = "Move every message in Inbox to Trash?";
    layout(1600, 900);
    const KitBox dialog = rect(c.dialog);
    // Two window corners, two points a few pixels outside the box, and one at the left. The
    // security dialog is 900 wide in a 1600 window and so starts at 350, which puts x = 300 beside
    // it, over the screen behind.
    const float points[][2] = {
        {5, 5}, {dialog.x - 4, dialog.y + 4}, {dialog.x + 8, dialog.y + dialog.height + 6}, {1590, 890}, {300, 450}};
    for (const auto& p : points) {
      SCOPED_TRACE(testing::Message() << p[0] << "," << p[1]);
      // An empty result means that neither the scrim nor a control behind it took the press.
      EXPECT_TRUE(ui_test_press(ctx_, p[0], p[1]).empty());
    }
  }
}

// layout_dims is left unset here on purpose of the check: the harness is 2000 by 1200, yet the
// dialogs must use 1440 by 900.
TEST(ConfirmModalWindow, UnknownWindowSizeReadsAs1440By900) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  auto view = std::make_unique<ViewModel>();
  view->security_mode = 1;
  view->security_message = "";
  view->security_hint = "";
  view->bulk_confirm = 1;
  for (const char* id : {"sec_scrim", "bulk_scrim"}) {
    SCOPED_TRACE(id);
    UiContextHarness h(2000, 1200);
    // Both dialogs are drawn in one frame, which also shows that their element ids do not get in
    // each other's way.
    ui_test_widget_frame(h, [&] {
      ui_bulk_modal(h.ctx(), view.get(), &theme);
      ui_security_modal(h.ctx(), view.get(), &theme);
    });
    KitBox b{};
    ASSERT_EQ(1, ui_element_rect(h.ctx(), id, -1, &b.x, &b.y, &b.width, &b.height));
    EXPECT_FLOAT_EQ(1440, b.width);
    EXPECT_FLOAT_EQ(900, b.height);
  }
  UiContextHarness h(2000, 1200);
  ui_test_widget_frame(h, [&] { ui_security_modal(h.ctx(), view.get(), &theme); });
  KitBox modal{};
  ASSERT_EQ(1, ui_element_rect(h.ctx(), "sec_modal", -1, &modal.x, &modal.y, &modal.width, &modal.height));
  // 1440 is past the 940 switch, so the dialog has its fixed width.
  EXPECT_FLOAT_EQ(900, modal.width);
}

}  // namespace
