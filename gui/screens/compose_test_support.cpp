#include "gui/screens/compose_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "gui/screens/compose_window.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "render/icons.h"

namespace {

constexpr float kFallbackWidth = 1600, kFallbackHeight = 1000;
char g_file_names[VIEW_COMPOSE_ATTACHMENTS][32];

uint32_t pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

bool same_box(const KitBox& a, const KitBox& b) {
  constexpr float e = 0.5f;
  return a.x > b.x - e && a.x < b.x + e && a.y > b.y - e && a.y < b.y + e && a.width > b.width - e &&
         a.width < b.width + e && a.height > b.height - e && a.height < b.height + e;
}

}  // namespace

uint32_t compose_test_colour(int32_t key) { return ui_widget_colour(nullptr, key); }

ComposeHarness::ComposeHarness() : vm_(new ViewModel()), styles_(new ComposeStyles()), progress_(new SendProgress()) {
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ctx_));
  theme_defaults(&theme_);
  ViewModel& v = *vm_;
  v.compose_open = 1;
  v.compose_to = "";
  v.compose_subject = "";
  v.compose_body = "";
  styles_->body_format = 1;
  v.compose_editor = styles_.get();
  v.compose_focus_part = -1;
  v.retention_label = "Keep 5 days";
  v.retention_hint = "Your Ombrix will be kept on the Ombrix servers for this long, then deleted.";
  v.compose_status_text = "";
  v.compose_cancel_text = "";
  v.compose_progress = progress_.get();
}

ComposeHarness::~ComposeHarness() {
  ui_current_context = nullptr;
  ui_context_free(ctx_);
}

void ComposeHarness::attach(int32_t n) {
  vm_->compose_attachment_count = n;
  for (int32_t i = 0; i < n && i < VIEW_COMPOSE_ATTACHMENTS; i++) {
    std::snprintf(g_file_names[i], sizeof g_file_names[i], "file%d.txt", i);
    vm_->compose_attachment_names[i] = g_file_names[i];
  }
}

void ComposeHarness::sending(bool shown) {
  vm_->compose_busy = 1;
  vm_->compose_send_row = shown ? 1 : 0;
}

void ComposeHarness::layout(float width, float height) {
  for (int frame = 0; frame < 2; frame++) {
    ctx_->fmt_count = 0;
    ctx_->wrap_count = 0;
    ctx_->layout_dims[0] = width;
    ctx_->layout_dims[1] = height;
    const float kit_w = width > 1 ? width : kFallbackWidth, kit_h = height > 1 ? height : kFallbackHeight;
    kit_set_current(ctx_->kit);
    kit_set_measure_text(ui_measure_bridge, ctx_);
    kit_set_layout_dimensions(KitDims{kit_w, kit_h});
    kit_begin_layout();
    kit_open(kit_id("root"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(kit_w), kit_fixed(kit_h)};
    d.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&d);
    ui_compose_modal(ctx_, vm_.get(), &theme_);
    kit_close();
    commands_ = kit_end_layout();
  }
  ctx_->render_commands = commands_;
  texts_ = ui_test_texts(commands_);
}

const UiTestText* ComposeHarness::text(const std::string& t) const { return ui_test_find_text(texts_, t); }

bool ComposeHarness::has(const char* id, int32_t index) {
  return ui_element_rect(ctx_, id, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox ComposeHarness::box(const char* id, int32_t index) {
  KitBox b{};
  ui_element_rect(ctx_, id, index, &b.x, &b.y, &b.width, &b.height);
  return b;
}

std::vector<std::string> ComposeHarness::icons_in(const char* id, int32_t index) {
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

std::vector<std::pair<uint16_t, uint32_t>> ComposeHarness::borders_at(const char* id, int32_t index) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  const KitBox b = box(id, index);
  for (int32_t i = 0; i < commands_.length; i++) {
    const KitRenderCommand& c = commands_.items[i];
    if (c.type != KIT_RENDER_BORDER || !same_box(c.box, b)) continue;
    out.emplace_back(c.border.width.left, pack(c.border.color));
  }
  return out;
}

std::vector<UiEvent> ComposeHarness::press(const char* id, int32_t index) {
  float x = 0, y = 0;
  if (!ui_test_centre(ctx_, id, index, &x, &y)) {
    ADD_FAILURE() << id << " is not laid out";
    return {};
  }
  return ui_test_press(ctx_, x, y);
}

std::vector<UiEvent> ComposeHarness::press_at(float x, float y) { return ui_test_press(ctx_, x, y); }
