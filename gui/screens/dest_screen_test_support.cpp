#include "gui/screens/dest_screen_test_support.h"

#include <gtest/gtest.h>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "render/icons.h"

DestScreenHarness::DestScreenHarness(int32_t destination) : vm_(new ViewModel()) {
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ctx_));
  theme_defaults(&theme_);
  vm_->destination = destination;
}

DestScreenHarness::~DestScreenHarness() {
  ui_current_context = nullptr;
  ui_context_free(ctx_);
}

void DestScreenHarness::layout(float width, float height) {
  UiFrameInput input{};
  input.width = width;
  input.height = height;
  input.pointer.x = -1;
  input.pointer.y = -1;
  for (int i = 0; i < 2; i++) ASSERT_EQ(0, ui_frame_layout(ctx_, vm_.get(), &theme_, &input));
  texts_ = ui_test_texts(ctx_->render_commands);
}

int DestScreenHarness::count_text(const std::string& t) const {
  int n = 0;
  for (const UiTestText& x : texts_) n += x.text == t ? 1 : 0;
  return n;
}

std::string DestScreenHarness::all_text() const {
  std::string all;
  for (const UiTestText& x : texts_) {
    if (!all.empty()) all += ' ';
    all += x.text;
  }
  return all;
}

bool DestScreenHarness::has(const char* id, int32_t index) {
  return ui_element_rect(ctx_, id, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox DestScreenHarness::box(const char* id, int32_t index) {
  KitBox b{};
  ui_element_rect(ctx_, id, index, &b.x, &b.y, &b.width, &b.height);
  return b;
}

std::vector<std::string> DestScreenHarness::icons_in(const char* id, int32_t index) {
  std::vector<std::string> names;
  const KitBox b = box(id, index);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_IMAGE || !c.image.image_data) continue;
    if (c.box.x < b.x || c.box.y < b.y || c.box.x + c.box.width > b.x + b.width + 0.5f ||
        c.box.y + c.box.height > b.y + b.height + 0.5f)
      continue;
    const char* name = render_icon_name(static_cast<const IconHandle*>(c.image.image_data));
    if (name) names.emplace_back(name);
  }
  return names;
}

bool DestScreenHarness::fill_of(const char* id, int32_t index, KitColor* out) {
  kit_set_current(ctx_->kit);
  const uint32_t element = index >= 0 ? kit_idi(id, static_cast<uint32_t>(index)).id : kit_id(id).id;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_RECTANGLE || c.id != element) continue;
    *out = c.rectangle.color;
    return true;
  }
  return false;
}

std::vector<UiEvent> DestScreenHarness::press(const char* id, int32_t index) {
  float x = 0, y = 0;
  if (!ui_test_centre(ctx_, id, index, &x, &y)) {
    ADD_FAILURE() << id << " " << index << " is not laid out";
    return {};
  }
  return press_at(x, y);
}

std::vector<UiEvent> DestScreenHarness::press_at(float x, float y) {
  std::vector<UiEvent> out;
  for (const UiEvent& ev : ui_test_press(ctx_, x, y))
    if (!(ev.kind == UI_EVENT_FOCUS && ev.args.click.first == 0)) out.push_back(ev);
  return out;
}

uint32_t dest_test_colour(int32_t key) { return ui_widget_colour(nullptr, key); }
