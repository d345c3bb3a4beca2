#include "gui/screens/reading_test_support.h"

#include <gtest/gtest.h>

#include "gui/screens/reading_pane.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "render/icons.h"

namespace {
constexpr float kWindowWidth = 1600, kWindowHeight = 1000;
}

ReadingHarness::ReadingHarness() : vm_(new ViewModel()) {
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ctx_));
  theme_defaults(&theme_);
}

ReadingHarness::~ReadingHarness() {
  ui_current_context = nullptr;
  ui_context_free(ctx_);
}

void ReadingHarness::open_message() {
  ViewModel& v = *vm_;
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
  ctx_->reading_width = width;
  ctx_->fmt_count = 0;
  ctx_->wrap_count = 0;
  kit_set_current(ctx_->kit);
  kit_set_measure_text(ui_measure_bridge, ctx_);
  kit_set_layout_dimensions(KitDims{kWindowWidth, kWindowHeight});
  kit_begin_layout();
  kit_open(kit_id("reading"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width > 0 ? width : 0), kit_grow(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  ui_reading_pane(ctx_, vm_.get(), &theme_);
  kit_close();
  commands_ = kit_end_layout();
  ctx_->render_commands = commands_;
  texts_ = ui_test_texts(commands_);
}

bool ReadingHarness::has_text(const std::string& text) const { return ui_test_find_text(texts_, text) != nullptr; }

int ReadingHarness::count_text(const std::string& text) const {
  int n = 0;
  for (const UiTestText& t : texts_) n += t.text == text ? 1 : 0;
  return n;
}

bool ReadingHarness::has(const char* id, int32_t index) {
  return ui_element_rect(ctx_, id, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox ReadingHarness::box(const char* id, int32_t index) {
  KitBox b{};
  ui_element_rect(ctx_, id, index, &b.x, &b.y, &b.width, &b.height);
  return b;
}

std::vector<std::string> ReadingHarness::icons_in(const char* id, int32_t index) {
  std::vector<std::string> names;
  const KitBox b = box(id, index);
  for (int32_t i = 0; i < commands_.length; i++) {
    const KitRenderCommand& c = commands_.items[i];
    if (c.type != KIT_RENDER_IMAGE || !c.image.image_data) continue;
    if (c.box.x < b.x || c.box.y < b.y || c.box.x + c.box.width > b.x + b.width + 0.5f ||
        c.box.y + c.box.height > b.y + b.height + 0.5f)
      continue;
    const char* name = render_icon_name(static_cast<const IconHandle*>(c.image.image_data));
    if (name) names.emplace_back(name);
  }
  return names;
}

std::vector<UiEvent> ReadingHarness::press(const char* id, int32_t index) {
  float x = 0, y = 0;
  if (!ui_test_centre(ctx_, id, index, &x, &y)) {
    ADD_FAILURE() << id << " is not laid out";
    return {};
  }
  return ui_test_press(ctx_, x, y);
}
