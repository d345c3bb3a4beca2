/*
 * Fills the view model with a sample message and runs the pane through one begin and end of a
 * frame, keeping the render commands and their texts for later queries.
 */
#include "gui/screens/reading_test_support.h"

#include "gui/screens/reading_pane.h"
#include "gui/shell/ui_frame.h"

namespace {
constexpr float kWindowWidth = 1600, kWindowHeight = 1000;
}

void ReadingHarness::open_message() {
  ViewModel& v = *view_;
  v.open_in_list = 1;
  v.open_folder = GUI_FOLDER_INBOX;
  v.reading_subject = "Quarterly figures";
  v.reading_sender_name = "Ann Lee";
  v.reading_sender = "1.44@kilo";
  v.reading_class_code = 3;
  v.sender_avatar = avatar_key_from_address("1.44@kilo");
  v.reading_time = "Mon 10:15";
  v.reading_to = "5@bit";
  v.reading_cc = "";
  v.reading_label = "";
  v.reading_read_label = "Read";
  v.reading_payment_label = "";
  v.reading_stored_until = "";
  v.reading_body = "Hello there";
  v.list_row_count = 1;
}

void ReadingHarness::layout(float width) {
  // The pane gets the width unchanged, even a negative one, while the root element below is held
  // at zero or more. Tests can thus pass odd widths without an invalid root.
  ctx_->reading_width = width;
  begin_frame(KitDims{kWindowWidth, kWindowHeight});
  screen_test_root("reading", KitSizing{kit_fixed(width > 0 ? width : 0), kit_grow(0, 0)},
                   [&] { ui_reading_pane(ctx_, view_.get(), &theme_); });
  ctx_->render_commands = kit_end_layout();
  texts_ = ui_test_texts(ctx_->render_commands);
}
