// The compose send's progress: the step dots and the per-file and per-server
// breakdown.
#include <cstring>

#include "gui/screens/compose_parts.h"
#include "gui/screens/compose_window.h"
#include "gui/screens/screen_parts.h"
#include "gui/send_tracking.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// Caps the loop over p.servers together with server_rows: with server_rows at 40, still only 25
// rows are drawn.
constexpr int32_t kServerRows = 25;
constexpr float kDot = 8, kDotRadius = 4;
constexpr float kTrackHeight = 5, kTrackRadius = 3;

// Keeps a reported percent within the bar: -5 fills nothing and 130 fills it whole. Only the bar
// uses the result; the text beside it prints the percent as it came.
int32_t clamp_percent(int32_t percent) { return percent < 0 ? 0 : percent > 100 ? 100 : percent; }

// Files 0 and 1 are the metadata and the message body, so attachments start at index 2 and both
// numbers are shifted: index 3 of 6 files reads "attachment 2 of 4". The caller asks only when
// file_count is above 1.
const char* file_line(UiContext* ctx, const SendProgress& p) {
  if (p.file_index == 0) return "Uploading Metadata";
  if (p.file_index == 1) return "Uploading message content";
  return ui_frame_printf(ctx, "Uploading attachment %d of %d", p.file_index - 1, p.file_count - 2);
}

void server_row(UiContext* ctx, const ThemeRecord* theme, const ComposeMetrics& m, const SendServerProgress& server,
                int32_t i) {
  // The id comes from the row's index, not the node number, so two rows naming the same node still
  // get different ids.
  kit_open(kit_idi("send_server", static_cast<uint32_t>(i)));
  KitElementDecl d{};
  d.layout.sizing.width = kit_grow(0, 0);
  d.layout.child_gap = u16(m.s);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
  ui_text_body(theme, ui_frame_printf(ctx, "Ombrix %d", server.node), colour(theme, THEME_COLOUR_TEXT), m.fs_xs);

  const uint32_t state_colour = colour(theme, server.ok ? THEME_COLOUR_OK : THEME_COLOUR_TEXT_MUTED);
  track_bar(TrackBar{.height = kTrackHeight,
                     .radius = kTrackRadius,
                     .colour = colour(theme, THEME_COLOUR_CHIP_BG),
                     .fill_colour = colour(theme, server.ok ? THEME_COLOUR_OK : THEME_COLOUR_ACCENT_2)},
            static_cast<float>(clamp_percent(server.percent)) / 100.0f);

  const char* state = server.state[0] != '\0' ? server.state : "waiting";
  const char* status = server.retries > 0
                           ? ui_frame_printf(ctx, "%d%%  %s  retry %d", server.percent, state, server.retries)
                           : ui_frame_printf(ctx, "%d%%  %s", server.percent, state);
  ui_text_body(theme, status, state_colour, m.fs_xs);
  kit_close();
}

}  // namespace

// Built anew from the theme on each call, so nothing here has to be refreshed when the theme
// changes. The dialog and the progress breakdown both use it, which keeps their sizes alike.
ComposeMetrics compose_metrics(const ThemeRecord* theme) {
  ComposeMetrics m{};
  fill_common_metrics(theme, &m);
  m.icon = metric(theme, THEME_METRIC_ICON_SIZE);
  return m;
}

// Colours a step by its place against `reached`: with reached 2, steps 0 and 1 are done, 2 is
// current and 3 is muted. A reached past the last step marks them all done.
void compose_step(const ThemeRecord* theme, const ComposeMetrics& m, int32_t j, int32_t reached) {
  const uint32_t c = colour(theme, j < reached    ? THEME_COLOUR_OK
                                   : j == reached ? THEME_COLOUR_ACCENT
                                                  : THEME_COLOUR_TEXT_MUTED);
  kit_open(kit_idi("compose_step", static_cast<uint32_t>(j)));
  KitElementDecl d{};
  d.layout.child_gap = 4;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
  filled_box(nullptr, kDot, kDot, c, kDotRadius);
  ui_text_body(theme, send_phase_name(j), c, m.fs_xs);
  kit_close();
}

void ui_compose_progress_steps(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme) {
  // Leaves before any element is opened, so an early return cannot unbalance the kit's open and
  // close calls.
  if (!ctx || !vm || !vm->compose_progress) return;
  const SendProgress& p = *vm->compose_progress;
  const ComposeMetrics m = compose_metrics(theme);
  kit_open_anonymous();
  box_column(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, u16(m.s), u16(m.s), ui_color_transparent(), m.radius_s,
             colour(theme, THEME_COLOUR_DIVIDER));
  // The step line above already says a wait's reason; the caption would
  // repeat it word for word.
  const bool caption_repeats = p.text[0] != '\0' && std::strcmp(p.text, vm->compose_step_text) == 0;
  // An empty text never counts as a repeat, so the fallback line is drawn until the send reports
  // one.
  if (!caption_repeats)
    ui_text(theme, p.text[0] != '\0' ? p.text : "Preparing document transfer", colour(theme, THEME_COLOUR_TEXT), m.fs_s,
            m.font_strong);
  if (p.file_count > 1) ui_text_body(theme, file_line(ctx, p), colour(theme, THEME_COLOUR_TEXT_MUTED), m.fs_xs);
  ui_progress_bar(theme, ui_frame_printf(ctx, "Staging documents  %d%%", p.stage_percent), p.stage_percent);
  ui_progress_bar(theme, ui_frame_printf(ctx, "Uploading to Ombrix servers  %d%%", p.upload_percent), p.upload_percent);
  // Only the servers the task named: a poll's count alone has no server
  // behind its rows.
  for (int32_t i = 0; i < p.server_rows && i < kServerRows; i++) server_row(ctx, theme, m, p.servers[i], i);
  kit_close();
}
