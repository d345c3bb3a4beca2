#include "gui/screens/screen_frame_test_support.h"

#include <gtest/gtest.h>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"

namespace {

uint32_t pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

// 4 px a byte, 16 px high: the panes' longer lines fit their cards on one
// line, as with the real fonts.
KitDims measure4(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{4.0f * static_cast<float>(text.length), 16};
}

KitElementId id_of(const char* name, int32_t index) {
  return index >= 0 ? kit_idi(name, static_cast<uint32_t>(index)) : kit_id(name);
}

}  // namespace

ScreenFrame::ScreenFrame() : view_(std::make_unique<ViewModel>()) {
  theme_defaults(&theme_);
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(measure4, nullptr, &ctx_));
  view_->open_menu = -1;
}

ScreenFrame::~ScreenFrame() { ui_context_free(ctx_); }

void ScreenFrame::layout(float width, float height) {
  UiFrameInput input{};
  input.width = width;
  input.height = height;
  input.pointer.x = -1;
  input.pointer.y = -1;
  ASSERT_EQ(0, ui_frame_layout(ctx_, view_.get(), &theme_, &input));
  ASSERT_EQ(0, ui_frame_layout(ctx_, view_.get(), &theme_, &input));
}

void ScreenFrame::layout_alone(float width, float height, const std::function<void()>& declare) {
  ctx_->fmt_count = 0;
  ctx_->layout_dims[0] = width;
  ctx_->layout_dims[1] = height;
  kit_set_current(ctx_->kit);
  kit_set_measure_text(ui_measure_bridge, ctx_);
  kit_set_layout_dimensions(KitDims{width, height});
  for (int pass = 0; pass < 2; pass++) {
    kit_begin_layout();
    kit_open(kit_id("root"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
    d.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&d);
    declare();
    kit_close();
    ctx_->render_commands = kit_end_layout();
  }
}

std::vector<UiTestText> ScreenFrame::texts() const { return ui_test_texts(ctx_->render_commands); }

const UiTestText* ScreenFrame::text(const std::string& s) const {
  found_ = texts();
  return ui_test_find_text(found_, s);
}

std::vector<UiTestText> ScreenFrame::texts_in(const char* name, int32_t index) {
  const KitBox outer = box(name, index);
  std::vector<UiTestText> out;
  for (const UiTestText& t : texts())
    if (screen_box_inside(t.box, outer)) out.push_back(t);
  return out;
}

bool ScreenFrame::has(const char* name, int32_t index) {
  return ui_element_rect(ctx_, name, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox ScreenFrame::box(const char* name, int32_t index) {
  KitBox b{};
  EXPECT_EQ(1, ui_element_rect(ctx_, name, index, &b.x, &b.y, &b.width, &b.height)) << name << " " << index;
  return b;
}

intptr_t ScreenFrame::word(const char* name, int32_t index) {
  const uint32_t id = id_of(name, index).id;
  const int32_t count = kit_element_count();
  for (int32_t i = 0; i < count; i++) {
    KitElementInfo info{};
    if (kit_element_get(i, &info) && info.id.id == id) return info.hover ? info.hover_user_word : 0;
  }
  ADD_FAILURE() << "no element " << name << " " << index;
  return 0;
}

std::vector<UiEvent> ScreenFrame::press(const char* name, int32_t index) {
  float x = 0, y = 0;
  EXPECT_TRUE(ui_test_centre(ctx_, name, index, &x, &y)) << name << " " << index;
  return press_at(x, y);
}

std::vector<UiEvent> ScreenFrame::press_at(float x, float y) {
  std::vector<UiEvent> out;
  for (const UiEvent& ev : ui_test_press(ctx_, x, y))
    if (!(ev.kind == UI_EVENT_FOCUS && ev.args.click.first == 0)) out.push_back(ev);
  return out;
}

uint32_t ScreenFrame::fill(const char* name, int32_t index) {
  const uint32_t id = id_of(name, index).id;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.id == id && c.type == KIT_RENDER_RECTANGLE) return pack(c.rectangle.color);
  }
  return 0;
}

uint32_t ScreenFrame::border(const char* name, int32_t index) {
  const uint32_t id = id_of(name, index).id;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.id == id && c.type == KIT_RENDER_BORDER) return pack(c.border.color);
  }
  return 0;
}

bool screen_box_inside(const KitBox& inner, const KitBox& outer) {
  return inner.x >= outer.x - 0.01f && inner.y >= outer.y - 0.01f &&
         inner.x + inner.width <= outer.x + outer.width + 0.01f &&
         inner.y + inner.height <= outer.y + outer.height + 0.01f;
}
