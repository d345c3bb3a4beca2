#include "gui/screens/wallet_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "render/icons.h"

namespace {

KitDims measure4(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{4.0f * static_cast<float>(text.length), 16};
}

uint32_t packed(KitColor k) {
  return static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 | static_cast<uint32_t>(k.b) << 16 |
         static_cast<uint32_t>(k.a) << 24;
}

bool inside(const KitBox& inner, const KitBox& outer) {
  return inner.x >= outer.x - 0.01f && inner.y >= outer.y - 0.01f &&
         inner.x + inner.width <= outer.x + outer.width + 0.01f &&
         inner.y + inner.height <= outer.y + outer.height + 0.01f;
}

uint32_t element_id(const char* id, int32_t index) {
  return (index >= 0 ? kit_idi(id, static_cast<uint32_t>(index)) : kit_id(id)).id;
}

}  // namespace

WalletFrame::WalletFrame() {
  theme_defaults(&theme_);
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(measure4, nullptr, &ctx_));
  view_ = std::make_unique<ViewModel>();
  view_->open_menu = -1;
  view_->destination = 2;
  view_->legacy_importing = -1;
}

WalletFrame::~WalletFrame() { ui_context_free(ctx_); }

uint32_t WalletFrame::colour(int32_t key) const { return ui_widget_colour(&theme_, key); }

void WalletFrame::set_wallets(int32_t count) {
  static const char* const kNames[] = {"Default", "Mail", "Savings", "Travel", "Shop", "Rent", "Gifts", "Spare"};
  for (int32_t i = 0; i < count && i < 8; i++) {
    BalanceInfo& w = wallets[i];
    std::snprintf(w.wallet_name, sizeof w.wallet_name, "%s", kNames[i]);
    w.online = 1;
    w.total_value = 100.0 * (i + 1);
    w.bank_notes = 4;
    w.bank_value = 100.0 * (i + 1);
  }
  view_->wallets = wallets;
  view_->wallet_count = count;
}

void WalletFrame::set_result(const WalletActionResult* r) {
  if (!r) {
    view_->wallet_result = nullptr;
    return;
  }
  result = *r;
  view_->wallet_result = &result;
}

void WalletFrame::layout(float width, float height) {
  UiFrameInput input{};
  input.width = width;
  input.height = height;
  ASSERT_EQ(0, ui_frame_layout(ctx_, view_.get(), &theme_, &input));
}

std::vector<UiTestText> WalletFrame::texts() const { return ui_test_texts(ctx_->render_commands); }

bool WalletFrame::has(const char* id, int32_t index) {
  return ui_element_rect(ctx_, id, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox WalletFrame::rect(const char* id, int32_t index) {
  KitBox b{};
  EXPECT_EQ(1, ui_element_rect(ctx_, id, index, &b.x, &b.y, &b.width, &b.height)) << id << " " << index;
  return b;
}

std::vector<UiTestText> WalletFrame::texts_in(const char* id, int32_t index) {
  const KitBox box = rect(id, index);
  std::vector<UiTestText> out;
  for (const UiTestText& t : texts())
    if (inside(t.box, box)) out.push_back(t);
  return out;
}

std::vector<std::string> WalletFrame::icons_in(const char* id, int32_t index) {
  const KitBox box = rect(id, index);
  std::vector<std::string> out;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_IMAGE || !inside(c.box, box)) continue;
    const char* name = render_icon_name(static_cast<const IconHandle*>(c.image.image_data));
    if (name) out.push_back(name);
  }
  return out;
}

uint32_t WalletFrame::fill_of(const char* id, int32_t index) {
  const uint32_t want = element_id(id, index);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.id == want) return packed(c.rectangle.color);
  }
  return 0;
}

uint32_t WalletFrame::border_of(const char* id, int32_t index) {
  const uint32_t want = element_id(id, index);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_BORDER && c.id == want) return packed(c.border.color);
  }
  return 0;
}

uint32_t WalletFrame::fill_at(const KitBox& box) const {
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.box.x == box.x && c.box.y == box.y && c.box.width == box.width &&
        c.box.height == box.height)
      return packed(c.rectangle.color);
  }
  return 0;
}

void WalletFrame::selected_look(const char* id, uint32_t* outline, uint32_t* inside) {
  const KitBox box = rect(id);
  *outline = fill_of(id);
  *inside = fill_at(KitBox{box.x + 1, box.y + 3, box.width - 2, box.height - 3});
}

int32_t WalletFrame::uneven_rounded_borders() const {
  int32_t count = 0;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_BORDER || c.border.corner_radius.top_left < 1) continue;
    const KitBorderWidth& w = c.border.width;
    if ((w.left != w.right) || (w.top != 0 && w.top != w.left) || (w.bottom != 0 && w.bottom != w.left)) count++;
  }
  return count;
}

bool WalletFrame::below_enclosing_borders(const char* id) {
  const KitBox box = rect(id);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_BORDER || c.border.width.top == 0) continue;
    const KitBox& b = c.box;
    const bool around = b.x <= box.x && b.y <= box.y && b.x + b.width >= box.x + box.width &&
                        b.y + b.height >= box.y + box.height && !(b.x == box.x && b.y == box.y);
    if (around && box.y < b.y + c.border.width.top) return false;
  }
  return true;
}

std::vector<UiEvent> WalletFrame::press(const char* id, int32_t index) {
  float x = 0, y = 0;
  EXPECT_TRUE(ui_test_centre(ctx_, id, index, &x, &y)) << id << " " << index;
  return press_at(x, y);
}

std::vector<UiEvent> WalletFrame::press_at(float x, float y) {
  std::vector<UiEvent> out;
  for (const UiEvent& e : ui_test_press(ctx_, x, y)) {
    // The window's root clears the focus on every press.
    if (e.kind == UI_EVENT_FOCUS && e.args.click.first == 0) continue;
    out.push_back(e);
  }
  return out;
}

int32_t WalletFrame::text_count(const std::string& text) const {
  int32_t n = 0;
  for (const UiTestText& t : texts())
    if (t.text == text) n++;
  return n;
}

bool wallet_test_has_text(const std::vector<UiTestText>& texts, const std::string& text) {
  return ui_test_find_text(texts, text) != nullptr;
}
