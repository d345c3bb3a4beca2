/*
 * Builds a view model with the compose dialog open and lays that dialog out alone, so tests can
 * read what was drawn. The constructor fills in fields the dialog reads, attach and sending change
 * them, and layout must run after such a change before texts or borders are queried. The view
 * model holds plain pointers into the harness's own styles and progress and into a static name
 * table.
 */
#include "gui/screens/compose_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "gui/screens/compose_window.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"

namespace {

constexpr float kFallbackWidth = 1600, kFallbackHeight = 1000;
// Static because the view model keeps only pointers to the names. Harnesses share it, so a later
// attach rewrites the names an earlier one points to.
char g_file_names[VIEW_COMPOSE_ATTACHMENTS][32];

// Positions and sizes may differ by less than half a pixel, so float rounding does not hide a
// match.
bool same_box(const KitBox& a, const KitBox& b) {
  constexpr float e = 0.5f;
  return a.x > b.x - e && a.x < b.x + e && a.y > b.y - e && a.y < b.y + e && a.width > b.width - e &&
         a.width < b.width + e && a.height > b.height - e && a.height < b.height + e;
}

}  // namespace

uint32_t compose_test_colour(int32_t key) { return ui_widget_colour(nullptr, key); }

ComposeHarness::ComposeHarness()
    : ScreenHarness(ui_test_measure8), styles_(new ComposeStyles()), progress_(new SendProgress()) {
  ViewModel& v = *view_;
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

// The count is set to n even beyond the name array, while names are written only up to its end, so
// the text for many files can be tested.
void ComposeHarness::attach(int32_t n) {
  view_->compose_attachment_count = n;
  for (int32_t i = 0; i < n && i < VIEW_COMPOSE_ATTACHMENTS; i++) {
    std::snprintf(g_file_names[i], sizeof g_file_names[i], "file%d.txt", i);
    view_->compose_attachment_names[i] = g_file_names[i];
  }
}

void ComposeHarness::sending(bool shown) {
  view_->compose_busy = 1;
  view_->compose_send_row = shown ? 1 : 0;
}

void ComposeHarness::layout(float width, float height) {
  const float kit_w = width > 1 ? width : kFallbackWidth, kit_h = height > 1 ? height : kFallbackHeight;
  for (int frame = 0; frame < 2; frame++) {
    ctx_->layout_dims[0] = width;
    ctx_->layout_dims[1] = height;
    begin_frame(KitDims{kit_w, kit_h});
    screen_test_root("root", KitSizing{kit_fixed(kit_w), kit_fixed(kit_h)},
                     [&] { ui_compose_modal(ctx_, view_.get(), &theme_); });
    ctx_->render_commands = kit_end_layout();
  }
  texts_ = ui_test_texts(ctx_->render_commands);
}

const UiTestText* ComposeHarness::text(const std::string& t) const { return ui_test_find_text(texts_, t); }

std::vector<std::pair<uint16_t, uint32_t>> ComposeHarness::borders_at(const char* id, int32_t index) {
  std::vector<std::pair<uint16_t, uint32_t>> out;
  const KitBox b = box(id, index);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_BORDER || !same_box(c.box, b)) continue;
    out.emplace_back(c.border.width.left, screen_test_pack(c.border.color));
  }
  return out;
}
