/*
 * Lays out the messages being sent as a list beside a full view of one of them, and two overlays:
 * the question before a send is stopped and the notice shown while closing waits. All three read
 * the view model without changing it and declare kit elements; the buttons only register an action
 * for the shell. The list is held to a budget of elements and formatted strings, so that the
 * reading view and whatever is laid out after the pane still have room. The overlays declare
 * nothing unless the view model asks for them.
 */
#include "gui/screens/sending_pane.h"

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// The list's share of the pane's width; the reading view grows into what is left.
constexpr float kRowsShare = 0.43f;
constexpr int16_t kStopZ = 12;
// Higher than kStopZ, so the closing notice lies over an open stop dialog.
constexpr int16_t kClosingZ = 60;
constexpr float kStopMaxWidth = 720;
// Taken off the window's width once, not once for each side.
constexpr float kStopSideMargin = 32;
constexpr float kStopTopMargin = 40;
constexpr float kClosingWidth = 460;
constexpr float kScrimAlpha = 150, kClosingScrimAlpha = 170;

// What the rest of the frame keeps after the rows: the status bar, the
// overlays declared after the pane (send-stop dialog, closing notice, toast)
// and anything else laid out later.
constexpr int32_t kReservedElements = 1024;
// Formatted strings kept for later, on top of those counted for the shown send's chips.
constexpr int32_t kReservedStrings = 64;
// A row without its chips: the item, subject, detail and status texts, the
// progress bar's four elements and three buttons of two.
constexpr int32_t kRowElements = 16;
// The right-hand view without its chips: the container and up to four texts.
constexpr int32_t kReadingElements = 5;
// Elements budgeted for one recipient chip. Its one string is counted separately, in the pane's
// string sums.
constexpr int32_t kChipElements = 2;

const char* subject_or_default(const char* subject) { return empty(subject) ? "(no subject)" : subject; }

// Chips ui_text_list_comma draws for `text`: one per comma-separated part.
int32_t chip_count(const char* text) {
  // Two commas give three chips, and an empty part counts as well: "a,,b" gives 3. Null or empty
  // text gives none.
  if (empty(text)) return 0;
  int32_t n = 1;
  for (const char* p = text; *p; ++p)
    if (*p == ',') n++;
  return n;
}

// Falls as the frame formats strings, so it has to be read again for each row.
int32_t strings_free(const UiContext* ctx) { return UI_FMT_STRINGS - ctx->fmt_count; }

// A plain button under an indexed id, so no two rows share an element.
void row_button(const ThemeRecord* theme, const char* name, int32_t row, const char* label, int32_t kind) {
  kit_open(kit_idi(name, static_cast<uint32_t>(row)));
  // Asks about the element that is open now, so it must come after kit_open and before the fill is
  // chosen.
  const bool hovered = kit_hovered();
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_M), space_s, space_s, hover_fill(theme, hovered),
                                 metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = border_key(theme, THEME_COLOUR_DIVIDER);
  kit_configure(&d);
  // The row's position in send_rows travels with the action and tells it which send was meant.
  kit_on_hover(ui_on_hover_action, ui_action_pack(kind, row));
  text(theme, label, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
}

// One card of the list. An element or formatted string added here must also be added to
// kRowElements or to the string count in ui_sending_pane, or the budget check there lets too many
// rows through.
void send_item(UiContext* ctx, const ThemeRecord* theme, const SendRow& row, int32_t i) {
  const uint32_t warn = colour(theme, THEME_COLOUR_WARN), muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  kit_open(kit_idi("send_item", static_cast<uint32_t>(i)));
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  d.layout.padding = KitPadding{space_s, space_s, space_s, space_s};
  d.background_color = kcolour(theme, THEME_COLOUR_SURFACE);
  d.border =
      KitBorderConfig{kcolour(theme, row.stuck ? THEME_COLOUR_WARN : THEME_COLOUR_DIVIDER), KitBorderWidth{1, 1, 1, 1}};
  kit_configure(&d);
  text(theme, subject_or_default(row.subject), colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S,
       THEME_METRIC_FONT_ID_STRONG);
  ui_text_list_comma(ctx, theme, row.recipients);
  if (!empty(row.phase)) ui_text_body(theme, row.phase, muted, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
  // Only a null status gets the default wording; an empty one is passed on as it is.
  ui_text_body(theme, row.status_text ? row.status_text : "Queued: Waiting to send.", row.stuck ? warn : muted,
               ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
  // This is the one string each row needs besides its chips. The bar's length comes from
  // row.percent, not from the two server counts in the label.
  ui_progress_bar(theme, ui_frame_printf(ctx, "%d of %d servers", row.servers_done, row.server_count), row.percent);
  row_button(theme, "send_open", i, "Open", UI_ACTION_SEND_OPEN);
  row_button(theme, "send_retry", i, "Retry now", UI_ACTION_SEND_RETRY);
  row_button(theme, "send_stop", i, "Stop sending", UI_ACTION_SEND_STOP);
  kit_close();
}

// The shown send in full.
void send_reading(UiContext* ctx, const ThemeRecord* theme, const SendRow* row) {
  // Opened even when there is no send to show, so the right side keeps its space and the list its
  // width.
  kit_open(kit_id("sending_reading"));
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.padding = KitPadding{space_s, space_s, space_s, space_s};
  d.layout.child_gap = space_s;
  // Clipped and scrolled down only: a clip across would let its lines run
  // on past the window's edge instead of wrapping at the pane's.
  d.clip = KitClipConfig{false, true, true, KitVec2{0, 0}};
  kit_configure(&d);
  if (row) {
    const uint32_t text_colour = colour(theme, THEME_COLOUR_TEXT), muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
    text(theme, subject_or_default(row->subject), text_colour, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
    ui_text_list_comma(ctx, theme, row->recipients);
    if (row->phase) ui_text_body(theme, row->phase, muted, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
    // A missing status simply drops its line here, where the list row would show a default text.
    if (row->status_text)
      ui_text_body(theme, row->status_text, row->stuck ? colour(theme, THEME_COLOUR_WARN) : muted,
                   ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
    if (row->body) ui_text_body(theme, row->body, text_colour, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  }
  kit_close();
}

}  // namespace

// Works out what must stay free before it opens anything, then spends the remainder on list rows.
void ui_sending_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  // Clamped to 0..VIEW_SEND_ROWS so that no index below can leave the send_rows array.
  const int32_t count = view->send_row_count < 0                ? 0
                        : view->send_row_count > VIEW_SEND_ROWS ? VIEW_SEND_ROWS
                                                                : view->send_row_count;
  const SendRow* shown = nullptr;
  // A selection outside the list falls back to the first row: with 3 rows, a selection of 5 or -1
  // shows row 0. Without rows `shown` stays null.
  if (count > 0)
    shown = &view->send_rows[view->send_selected >= 0 && view->send_selected < count ? view->send_selected : 0];
  const int32_t shown_chips = shown ? chip_count(shown->recipients) : 0;
  // For a shown send with 3 recipients this keeps 1024 + 5 + 2 * 3 = 1035 elements and 64 + 3 = 67
  // strings.
  const int32_t keep_elements = kReservedElements + kReadingElements + kChipElements * shown_chips;
  const int32_t keep_strings = kReservedStrings + shown_chips;

  kit_open_anonymous();
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl line{};
  line.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  line.layout.child_gap = space_s;
  kit_configure(&line);

  kit_open(kit_id("sending_rows"));
  KitElementDecl rows{};
  rows.layout.sizing = KitSizing{kit_percent(kRowsShare), kit_grow(0, 0)};
  rows.layout.direction = KIT_TOP_TO_BOTTOM;
  rows.layout.child_gap = space_s;
  // Clipped across as well as down, unlike the reading view.
  rows.clip = KitClipConfig{true, true, true, KitVec2{0, 0}};
  kit_configure(&rows);
  // Every row is declared, in order, while it leaves the rest of the frame
  // its elements and strings; the first one that does not fit ends the list.
  for (int32_t i = 0; i < count; i++) {
    const SendRow& row = view->send_rows[i];
    const int32_t chips = chip_count(row.recipients);
    // A row with 2 recipients needs 16 + 2 * 2 = 20 elements and 1 + 2 = 3 strings. If 1035 and 67
    // must be kept, it is declared only with at least 1055 elements and 70 strings free. The check
    // comes before send_item because a row cannot be taken back once it is open.
    const int32_t need_elements = kRowElements + kChipElements * chips, need_strings = 1 + chips;
    if (kit_elements_free() - need_elements < keep_elements || strings_free(ctx) - need_strings < keep_strings) break;
    send_item(ctx, theme, row, i);
  }
  kit_close();

  // Uses the share kept for it above, so the shown send appears in full even when its own row did
  // not fit in the list.
  send_reading(ctx, theme, shown);
  kit_close();
}

// A non-null send_stop_text is what opens the dialog, and it is also the text shown in it.
void ui_send_stop_dialog(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view || !view->send_stop_text) return;
  // Leaves the scrim open, so the dialog becomes its child and is centred on it; the last
  // kit_close of this function ends it.
  const KitDims window = window_scrim_open(ctx, "sending_stop_scrim", KIT_ATTACH_TO_PARENT, kStopZ, kScrimAlpha);
  const float width = window.width, height = window.height;

  kit_open(kit_id("sending_stop_dialog"));
  const uint16_t space_m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M);
  KitElementDecl d{};
  // A window 1440 wide gives the full 720; one 700 wide gives 700 - 32 = 668.
  const float dialog_width = width - kStopSideMargin < kStopMaxWidth ? width - kStopSideMargin : kStopMaxWidth;
  // The height follows the content up to 40 below the window's, 860 in a window 900 high. Longer
  // text then scrolls through the vertical clip set below.
  d.layout.sizing = KitSizing{kit_fixed(dialog_width), kit_fit(0, height - kStopTopMargin)};
  d.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  d.layout.child_gap = space_m;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = kcolour(theme, THEME_COLOUR_SURFACE);
  d.corner_radius = ui_radius_all(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
  d.clip = KitClipConfig{false, true, true, KitVec2{0, 0}};
  kit_configure(&d);
  const uint32_t text_colour = colour(theme, THEME_COLOUR_TEXT);
  const int32_t size_s = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  text(theme, "Stop sending", text_colour, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  text(theme, view->send_stop_text, text_colour, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  // Both answers carry index 0, so neither action says which row is meant.
  ui_button(theme, "send_stop_confirm", nullptr, "Stop sending", UI_ACTION_SEND_STOP_CONFIRM, 0,
            colour(theme, THEME_COLOUR_WARN), size_s);
  ui_button(theme, "send_stop_cancel", nullptr, "Keep sending", UI_ACTION_SEND_STOP_CANCEL, 0, text_colour, size_s);
  kit_close();

  kit_close();  // scrim
}

void ui_closing_notice(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view || !view->closing_wait) return;
  // The returned window size is not needed, as the notice has a fixed width. Attaching to the root
  // keeps the scrim independent of the element that is open at the call.
  window_scrim_open(ctx, "closing_scrim", KIT_ATTACH_TO_ROOT, kClosingZ, kClosingScrimAlpha);

  kit_open(kit_id("closing_notice"));
  // Configures the element just opened, so nothing may be opened between the two calls.
  dialog_box(theme, KitSizing{kit_fixed(kClosingWidth), kit_fit(0, 0)});

  kit_open_anonymous();
  KitElementDecl head{};
  head.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  head.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&head);
  ui_icon_default(theme, view->closing_draft ? ICON_FILE_TEXT : ICON_SEND, colour(theme, THEME_COLOUR_ACCENT_2));
  // closing_draft is 2 while a draft save is being stopped, 1 while a draft is being saved and 0
  // while a send finishes. The note further down picks by the same values, so the two choices have
  // to change together.
  const char* title = view->closing_draft == 2   ? "Stopping the draft save..."
                      : view->closing_draft == 1 ? "Saving the draft before closing..."
                                                 : "Finishing sending before closing...";
  text(theme, title, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_close();

  if (view->closing_draft) {
    // The same percentage goes into the label and the bar; at 40 the label ends in "40%", the
    // doubled sign printing a single one.
    ui_progress_bar(theme, ui_frame_printf(ctx, "Copying the attachments into the draft  %d%%", view->draft_save_percent),
                    view->draft_save_percent);
  } else {
    // Progress comes from the compose fields here, not from a row of send_rows.
    ui_progress_bar(theme, ui_frame_printf(ctx, "%s  %d%%", view->compose_step_text, view->compose_percent),
                    view->compose_percent);
  }
  const char* note = view->closing_draft == 2 ? "Ombrix closes as soon as the copies made so far are removed."
                     : view->closing_draft == 1
                         ? "Ombrix closes by itself when the draft is saved. Closing again stops the save and quits "
                           "now; the draft is then not kept."
                         : "Ombrix closes by itself when the message is on the servers. Closing again quits now; the "
                           "send then goes on the next time Ombrix starts.";
  ui_text_body(theme, note, colour(theme, THEME_COLOUR_TEXT_MUTED), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
  // Ends the notice only; the scrim around it is still open and needs the second close.
  kit_close();

  kit_close();  // scrim
}
