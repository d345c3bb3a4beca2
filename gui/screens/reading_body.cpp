/*
 * Builds the lower part of an open message as kit elements, once per frame. ui_reading_body
 * chooses one of three bodies: the document pane when a view exists, an empty placeholder while
 * one is pending, or plain text. Plain text runs through a chain: ui_reading_reflow copies it into
 * the context's scratch buffer with over-wide words split, break_body records line offsets into
 * that copy, and body_window picks the lines near the viewport to hand to the kit. Both results
 * stay in the context between frames, and the line records must be dropped whenever the scratch
 * buffer is rewritten. Opened elements nest, so each open call needs its close on every path.
 */
#include "gui/screens/reading_body.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gui/screens/reading_pane.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr float kTypeBox = 40;
constexpr float kCardsMaxHeight = 240;
constexpr float kTrackHeight = 4;
constexpr float kTrackRadius = 2;
constexpr uint16_t kNameGap = 3;
constexpr int32_t kTypeFontShrink = 2;
constexpr float kMenuWidth = 230;
constexpr float kMenuRowWidth = 220;
constexpr int16_t kMenuZ = 80;
// A zoom inside this band counts as 1 and gets no chip, so float rounding in the stored zoom
// doesn't show one. 1.0005 stays hidden, while 0.998 is outside and does show.
constexpr float kZoomLow = 0.999f, kZoomHigh = 1.001f;

// Attachment save states and the click that opens the saved file's folder.
constexpr int32_t kCardSaving = 1, kCardSaved = 2, kCardFailed = 3;
constexpr int32_t kClickOpenFolder = 2;

KitPadding pad_all(float p) { return KitPadding{u16(p), u16(p), u16(p), u16(p)}; }

// A row that takes the free width of its parent and the height of its children. Callers that stack
// their children set the direction afterwards.
KitElementDecl grow_row() {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  return d;
}

// Takes the length from the lead byte alone and doesn't check the bytes that follow. A stray
// continuation byte (0x80 to 0xBF) counts as 1, so a loop stepping by the result always moves on.
// 0xC3 gives 2 and 0xE2 gives 3, even when fewer bytes are left, so the caller must cap the step.
int32_t utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// A null and an empty notice both mean no row. The row sends the theme action with no index, as it
// stands for no particular item.
void font_notice(const ViewModel* vm, const ThemeRecord* theme) {
  if (!vm->reading_font_notice || !*vm->reading_font_notice) return;
  ui_menu_item(theme, "kwix_font_pack", vm->reading_font_notice, UI_ACTION_THEME, UI_ACTION_INDEX_NONE,
               ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
}

// Comes in addition to the body, not in place of it: ui_reading_body goes on to lay out whichever
// body applies below this row.
void error_row(const ViewModel* vm, const ThemeRecord* theme) {
  if (!vm->reading_view_error || !*vm->reading_view_error) return;
  const uint32_t warn = ui_widget_colour(theme, THEME_COLOUR_WARN);
  KitElementDecl d = grow_row();
  d.layout.padding = pad_all(metricf(theme, THEME_METRIC_SPACE_M));
  d.layout.child_gap = u16(metricf(theme, THEME_METRIC_SPACE_S));
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = border_all(warn);
  open_anonymous(d);
  ui_icon_default(theme, ICON_CIRCLE_HELP, warn);
  ui_text_body(theme, vm->reading_view_error, warn, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

// Draws no document itself. It fills ctx->reading_doc with the view, scroll, zoom and alpha, and
// hangs the record's address on an empty growing element. The record lives in the context because
// the element keeps the pointer after this function returns; a local would be gone by then.
void document_pane(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ReadingFrame*) {
  // Zero or a negative zoom means none was set and is read as 1, so the record never carries a
  // zoom that would collapse the document.
  const float zoom = vm->reading_zoom > 0 ? vm->reading_zoom : 1;
  ctx->reading_doc.view = vm->reading_view;
  ctx->reading_doc.scroll = vm->reading_scroll;
  ctx->reading_doc.zoom = zoom;
  ctx->reading_doc.alpha = theme ? theme->style.reading_panel_alpha : 0;
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.custom_data = &ctx->reading_doc;
  open_element(kit_id("kwix_pane"), d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_DOC_FOCUS, 0));
  kit_close();
  ui_reading_scrollbar(vm, theme);
  // The chip is the last thing in this function, so returning here leaves no element open.
  if (!(zoom < kZoomLow || zoom > kZoomHigh)) return;
  KitElementDecl row = grow_row();
  row.layout.child_alignment.x = KIT_ALIGN_X_RIGHT;
  open_anonymous(row);
  // Adding a half before the cast rounds to the nearest percent, which works because zoom is above
  // zero here. 1.25 gives 125, and 0.998 gives 99.8 + 0.5, cut to 100.
  const int32_t percent = static_cast<int32_t>(zoom * 100 + 0.5f);
  ui_chip(theme, ui_frame_printf(ctx, "Zoom %d%%", percent), ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED));
  kit_close();
}

// Lines of the body to hand the kit this frame: those within a view's
// height above and below what the pane shows. The body's place in the
// scrolled content comes from the last layout; the scroll position is this
// frame's, so a jump of the scrollbar lands on drawn lines.
void body_window(UiContext* ctx, float line_height, int32_t count, int32_t* first, int32_t* last) {
  // The scroll position is 0 at the top and goes negative as the content moves up.
  const KitScrollData scroll = kit_get_scroll_container_data(kit_id("reading_clip"));
  const float position = scroll.found && scroll.scroll_position ? scroll.scroll_position->y : 0;
  float view = scroll.found ? scroll.viewport.height : 0;
  // Before the clip has been laid out its height is unknown, so the height of the whole layout
  // stands in. That gives too many lines for a frame instead of none.
  if (view <= 0) view = kit_layout_dimensions().height;
  const KitElementData body = kit_get_element_data(kit_id("reading_body"));
  const KitElementData clip = kit_get_element_data(kit_id("reading_clip"));
  if (body.found && clip.found) {
    // Both boxes come from the last layout, which had the last frame's scroll in it, so that
    // scroll is taken out again. With the clip at 100, the body at -250 and a scroll of -400, the
    // body starts at -250 - 100 + 400 = 50 in the content.
    ctx->body_content_top = body.box.y - clip.box.y - ctx->body_scroll_declared;
    // Stays set, so a later frame in which either box is missing goes on using the last known
    // offset.
    ctx->body_top_known = true;
  }
  // Must come after the subtraction above. The boxes read in the next frame are the ones laid out
  // with this position.
  ctx->body_scroll_declared = position;
  const float top = (ctx->body_top_known ? ctx->body_content_top : 0) + position;  // the body's top in the view
  const float from = (-top - view) / line_height, to = (-top + 2 * view) / line_height;
  *first = from <= 0 ? 0 : (from >= static_cast<float>(count) ? count : static_cast<int32_t>(from));
  *last = to <= 0 ? 0 : (to >= static_cast<float>(count) ? count : static_cast<int32_t>(to) + 1);
  if (*last < *first) *last = *first;
}

// The body element gets the height of all its lines, while just the lines in the window become
// text elements. The scrollbar therefore sees the full length, and the cost of a frame depends on
// the view's height, not on the message's length.
void plain_body(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ReadingFrame* frame) {
  const int32_t size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY);
  // One and a half times the font size in whole pixels: size 15 gives 22. At least 1, because
  // body_window divides by it.
  const int32_t line_height = size * 3 / 2 > 0 ? size * 3 / 2 : 1;
  const UiBodyLine* lines = nullptr;
  int32_t count = 0;
  const char* text = ui_reading_body_lines(ctx, theme, or_empty(vm->reading_body), frame->inner, &lines, &count);
  const bool broken = count > 0 || !*text;  // false only when memory ran out
  int32_t first = 0, last = 0;
  // Needed even when there are no lines, since it also records this frame's scroll position for
  // the next call.
  body_window(ctx, static_cast<float>(line_height), count, &first, &last);
  // An empty body stands one line high.
  const float rows = static_cast<float>(count > 0 ? count : 1);
  KitElementDecl d{};
  // With line records the height is known in advance. Without them it has to come from the text
  // the kit wraps, so the element fits its content.
  d.layout.sizing =
      KitSizing{kit_grow(0, 0), broken ? kit_fixed(rows * static_cast<float>(line_height)) : kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  open_element(kit_id("reading_body"), d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_DOC_FOCUS, 0));
  // A spacer stands in for the lines above the window: with first at 75 and 24 px lines it is 1800
  // px high. The body sets no child gap, as one would push the drawn lines off their places. Below
  // the window nothing is needed, because the body's height is already fixed.
  if (first > 0) {
    KitElementDecl above{};
    above.layout.sizing =
        KitSizing{kit_fixed(0), kit_fixed(static_cast<float>(first) * static_cast<float>(line_height))};
    open_anonymous(above);
    kit_close();
  }
  KitTextConfig config{};
  config.color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_TEXT));
  config.font_id = static_cast<uint16_t>(ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY));
  config.font_size = static_cast<uint16_t>(size);
  config.line_height = static_cast<uint16_t>(line_height);
  // The lines are already broken to the width. If the kit wrapped one again, it would take two
  // rows and no longer match the fixed height.
  config.wrap_mode = KIT_WRAP_NONE;
  // The offsets index the text returned by ui_reading_body_lines, not vm->reading_body; inserted
  // blanks make the two differ.
  for (int32_t i = first; i < last; i++) kit_text(KitString{lines[i].length, text + lines[i].start}, &config);
  if (!broken) {
    // No memory for the lines: the kit wraps the whole body this frame.
    config.wrap_mode = KIT_WRAP_WORDS;
    kit_text(kit_str(text), &config);
  }
  kit_close();
  // The body has a set height, so this growing filler takes the spare room that the document pane
  // and the pending body take by growing themselves.
  KitElementDecl rest{};
  rest.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  open_anonymous(rest);
  kit_close();
}

// Compares exactly, so just lower-case endings get a special icon: "csv" is a spreadsheet, but
// "XLSX" falls through to the text icon, as does a name without an ending.
const char* type_glyph(const char* ext) {
  if (!ext) return ICON_FILE_TEXT;
  if (strcmp(ext, "zip") == 0 || strcmp(ext, "7z") == 0 || strcmp(ext, "gz") == 0) return ICON_FILE_ARCHIVE;
  if (strcmp(ext, "csv") == 0 || strcmp(ext, "xlsx") == 0) return ICON_FILE_SPREADSHEET;
  return ICON_FILE_TEXT;
}

// Lays out one card as three children in a row: the type box, a column with name, progress bar and
// status, and the button. The whole card is a click target, and the button adds its own click in
// the saved state alone.
void attachment_card(UiContext* ctx, const ThemeRecord* theme, const ReadingFrame* frame, const AttachmentCard& card,
                     int32_t i) {
  const float space_m = metricf(theme, THEME_METRIC_SPACE_M), space_s = metricf(theme, THEME_METRIC_SPACE_S);
  const uint32_t divider = ui_widget_colour(theme, THEME_COLOUR_DIVIDER),
                 muted = ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED);
  const float radius_s = metricf(theme, THEME_METRIC_RADIUS_S);
  const int32_t fs_xs = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS),
                fs_s = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S);
  const int32_t font_medium = ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM);
  // The low byte of progress_state is what a click on the card sends. It is separate from
  // card.state, which picks the colours and the button.
  const int32_t click = card.progress_state & 0xFF;
  const uint32_t index = static_cast<uint32_t>(i);

  KitElementDecl d = grow_row();
  d.layout.padding = pad_all(space_m);
  d.layout.child_gap = u16(space_m);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_CHIP_BG));
  d.corner_radius = ui_radius_all(radius_s);
  d.border = border_all(divider);
  open_element(kit_idi("reading_attach_card", index), d);
  // The card number takes the low byte and the click state the bits above it: click 1 on card 2
  // packs to 258. The number has to stay below 256 or it would run into the click state.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ATTACH, click << 8 | i));

  const char* ext = ui_reading_attachment_ext(card.name);
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_fixed(kTypeBox), kit_fixed(kTypeBox)};
  box.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  box.layout.direction = KIT_TOP_TO_BOTTOM;
  box.corner_radius = ui_radius_all(radius_s);
  box.border = border_all(divider);
  open_anonymous(box);
  ui_icon_default(theme, type_glyph(ext), muted);
  // Shows at most four bytes, so "jpeg2000" reads "jpeg" in the small box. The word "file" is for
  // names without a dot; a name ending in a dot has an empty ending and shows nothing.
  ui_text(theme, ext ? ui_frame_printf(ctx, "%.4s", ext) : "file", muted, fs_xs - kTypeFontShrink, font_medium);
  kit_close();

  KitElementDecl column = grow_row();
  column.layout.child_gap = kNameGap;
  column.layout.direction = KIT_TOP_TO_BOTTOM;
  open_anonymous(column);
  // What is left for the name once the rest of the row is taken off. The six medium spaces are the
  // block's padding on both sides, the card's padding on both sides and the two gaps between the
  // card's three children. The two small spaces and the icon are the button. A change to one of
  // those paddings or gaps has to be made here too.
  const float name_width = frame->inner - 6 * space_m - kTypeBox - 2 * space_s - metricf(theme, THEME_METRIC_ICON_SIZE);
  ui_text(theme, ui_ellipsize_to_width(ctx, or_empty(card.name), font_medium, fs_s, name_width),
          ui_widget_colour(theme, THEME_COLOUR_TEXT), fs_s, font_medium);
  // 100 and above means there is no progress to show, so the bar is left out. A negative value is
  // drawn as 0, which keeps the fraction between 0 and 0.99.
  if (card.percent <= 99) {
    const int32_t percent = card.percent < 0 ? 0 : card.percent;
    track_bar(TrackBar{.height = kTrackHeight,
                       .radius = kTrackRadius,
                       .colour = divider,
                       .fill_colour = ui_widget_colour(theme, THEME_COLOUR_ACCENT),
                       .fill_when_empty = true},
              static_cast<float>(percent) / 100.0f);
  }
  // Without a status the detail takes its place, such as the size "12 KB".
  const char* status = card.status_text && *card.status_text ? card.status_text : or_empty(card.detail);
  uint32_t status_colour = muted;
  if (card.state == kCardSaved) status_colour = ui_widget_colour(theme, THEME_COLOUR_ACCENT_2);
  if (card.state == kCardFailed) status_colour = ui_widget_colour(theme, THEME_COLOUR_WARN);
  ui_text_body(theme, status, status_colour, fs_xs);
  kit_close();

  KitElementDecl button{};
  button.layout.padding = pad_all(space_s);
  button.layout.child_gap = u16(metricf(theme, THEME_METRIC_SPACE_XS));
  button.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  button.corner_radius = ui_radius_all(radius_s);
  button.border = border_all(divider);
  open_element(kit_idi("attach_btn", index), button);
  // Saved is the one state in which the button differs from the card: it opens the folder, where
  // the card still sends its own click state. For card 2 this packs 2 << 8 | 2 = 514. In the other
  // states the button is just an icon showing what the card's click is about.
  if (card.state == kCardSaved) {
    kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_ATTACH, kClickOpenFolder << 8 | i));
    ui_text_body(theme, "Open folder", muted, fs_xs);
    ui_icon_default(theme, ICON_FOLDER_OPEN, ui_widget_colour(theme, THEME_COLOUR_ACCENT_2));
  } else if (card.state == kCardFailed) {
    ui_icon_default(theme, ICON_DOWNLOAD, ui_widget_colour(theme, THEME_COLOUR_WARN));
  } else if (card.state == kCardSaving) {
    ui_icon_default(theme, ICON_X, muted);
  } else {
    ui_icon_default(theme, ICON_DOWNLOAD, muted);
  }
  kit_close();
  kit_close();  // card
}

// The heading states the full attachment count, while the list holds at most VIEW_ATTACHMENT_CARDS
// cards, the size of the view model's array.
void attachments(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ReadingFrame* frame) {
  const int32_t count = vm->attachment_count;
  if (count <= 0) return;
  const float space_m = metricf(theme, THEME_METRIC_SPACE_M);
  KitElementDecl block = grow_row();
  block.layout.padding = pad_all(space_m);
  block.layout.child_gap = u16(space_m);
  block.layout.direction = KIT_TOP_TO_BOTTOM;
  block.background_color = ui_color_from_rgba(frame->panel);
  block.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  block.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  open_anonymous(block);

  KitElementDecl head = grow_row();
  head.layout.child_gap = u16(metricf(theme, THEME_METRIC_SPACE_S));
  head.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  open_anonymous(head);
  ui_text(theme, ui_frame_printf(ctx, "%d attachment%s", count, count == 1 ? "" : "s"),
          ui_widget_colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S),
          ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  // The two bytes are a middle dot in UTF-8. The blank after them also ends the hex escape; a
  // letter 'c' straight after would be read as one more hex digit.
  ui_text_body(theme, "\xC2\xB7 click an attachment to choose where to save it",
               ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
  kit_close();

  KitElementDecl cards{};
  // Fits its cards up to the maximum height, then scrolls. The clip below keeps the cards beyond
  // it from being drawn over the rest of the pane.
  cards.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, kCardsMaxHeight)};
  cards.layout.child_gap = u16(space_m);
  cards.layout.direction = KIT_TOP_TO_BOTTOM;
  cards.clip.vertical = true;
  cards.clip.kit_scroll = true;
  open_element(kit_id("reading_attach_cards"), cards);
  // Both limits matter: count may be larger than the array, and entries past count don't belong to
  // this message.
  for (int32_t i = 0; i < count && i < VIEW_ATTACHMENT_CARDS; i++)
    attachment_card(ctx, theme, frame, vm->attachment_cards[i], i);
  kit_close();
  // Finds the list by its id, so this string must match the one the list was opened with.
  ui_scrollbar(theme, "reading_attach_cards");
  kit_close();
}

// Floats above the layout, attached to the root, so the stored point is in window coordinates and
// scrolling the pane doesn't move the menu. It takes no room among the items around it.
void context_menu(const ViewModel* vm, const ThemeRecord* theme) {
  if (!vm->reading_menu_open) return;
  const float space_xs = metricf(theme, THEME_METRIC_SPACE_XS);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kMenuWidth), kit_fit(0, 0)};
  d.layout.padding = pad_all(space_xs);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_SURFACE));
  d.border = border_all(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  d.floating.attach_to = KIT_ATTACH_TO_ROOT;
  d.floating.offset = KitVec2{vm->reading_menu_point[0], vm->reading_menu_point[1]};
  d.floating.z_index = kMenuZ;
  open_element(kit_id("reading_context_menu"), d);
  ui_reading_menu_item(theme, "reading_copy", "Copy", READING_ACT_COPY, kMenuRowWidth);
  ui_reading_menu_item(theme, "reading_select_all", "Select all", READING_ACT_SELECT_ALL, kMenuRowWidth);
  // Without a link the row is left out instead of greyed, and the menu, which fits its rows, gets
  // shorter.
  if (vm->reading_menu_has_link)
    ui_reading_menu_item(theme, "reading_copy_link", "Copy link address", READING_ACT_COPY_LINK, kMenuRowWidth);
  ui_reading_menu_item(theme, "reading_copy_plain", "Copy as plain text", READING_ACT_COPY_PLAIN, kMenuRowWidth);
  ui_reading_menu_item(theme, "reading_copy_sender", "Copy sender address", READING_ACT_COPY_SENDER, kMenuRowWidth);
  ui_reading_menu_item(theme, "reading_copy_subject", "Copy subject", READING_ACT_COPY_SUBJECT, kMenuRowWidth);
  kit_close();
}
// The space the document view will fill while it is being built: laying out
// the whole body as plain text would cost the frames the building saves.
void pending_body() {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  // Shares the plain body's id but binds no hover action, so a press here focuses nothing. It
  // grows, which keeps the attachments where they will be once the document is there.
  open_element(kit_id("reading_body"), d);
  kit_close();
}

}  // namespace

// The order of the calls is the order on screen. A finished view wins over the pending flag, so
// the flag can stay set without hiding the document. The plain body is the fallback, also when
// opening the document failed.
void ui_reading_body(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ReadingFrame* frame) {
  if (!ctx || !vm || !frame) return;
  font_notice(vm, theme);
  error_row(vm, theme);
  if (vm->reading_view)
    document_pane(ctx, vm, theme, frame);
  else if (vm->reading_view_pending)
    pending_body();
  else
    plain_body(ctx, vm, theme, frame);
  attachments(ctx, vm, theme, frame);
  context_menu(vm, theme);
}

// Returns a pointer into name, so it lives as long as name does, and letter case is kept.
// "backup.tar.gz" gives "gz", "README" gives null, and "trailing." gives an empty string, not
// null.
const char* ui_reading_attachment_ext(const char* name) {
  if (!name) return nullptr;
  const char* dot = strrchr(name, '.');
  return dot ? dot + 1 : nullptr;
}

namespace {

// True when the scratch buffer holds this text reflowed at this width and font.
bool reflow_held(const UiContext* ctx, const char* text, size_t length, float width, int32_t font, int32_t size) {
  // The text is compared byte by byte because its address proves nothing: a caller may rewrite the
  // same buffer with another message. The cheap comparisons come first, so memcmp runs just when
  // all else matches, and the length check keeps it within both buffers.
  return ctx->reflow_held && ctx->reflow_width == width && ctx->reflow_font == font && ctx->reflow_size == size &&
         ctx->reflow_source_length == length && memcmp(ctx->reflow_source, text, length) == 0;
}

// Remembers what the scratch buffer now holds; without room to copy the text
// the next call reflows again.
void reflow_keep(UiContext* ctx, const char* text, size_t length, float width, int32_t font, int32_t size) {
  // Cleared before anything can fail. If realloc returns null, the old block is still owned and
  // usable, but it describes another text.
  ctx->reflow_held = false;
  if (ctx->reflow_source_capacity < length + 1) {
    auto* grown = static_cast<char*>(realloc(ctx->reflow_source, length + 1));
    if (!grown) return;
    ctx->reflow_source = grown;
    ctx->reflow_source_capacity = length + 1;
  }
  // Copies the terminator as well, which is why the capacity is length + 1.
  memcpy(ctx->reflow_source, text, length + 1);
  ctx->reflow_source_length = length;
  ctx->reflow_width = width;
  ctx->reflow_font = font;
  ctx->reflow_size = size;
  ctx->reflow_held = true;
}

}  // namespace

// One pass over the text, writing to the scratch buffer. Blanks and line feeds go over one for
// one, a word that fits is copied whole, and a wider word goes over one character at a time with
// blanks put in between. The result may be the caller's own text, so callers must not take it for
// the scratch buffer without comparing.
const char* ui_reading_reflow(UiContext* ctx, const ThemeRecord* theme, const char* text, float width) {
  if (!ctx || !text) return text ? text : "";
  const size_t length = strlen(text);
  const int32_t font = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY),
                size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY);
  if (reflow_held(ctx, text, length, width, font, size)) return ctx->scratch;
  // Both flags drop before the buffer is touched, since the line records index its old content.
  // This also covers the early return below when memory runs out.
  ctx->reflow_held = false;
  ctx->body_lines_held = false;
  // Each copied character can bring at most one inserted blank, and a character has at least one
  // byte, so twice the length plus the terminator is enough. Three characters that each fill the
  // width come out as "x x x", 5 bytes of the 7 reserved.
  const size_t need = 2 * length + 1;
  if (ctx->scratch_capacity < need) {
    auto* grown = static_cast<char*>(realloc(ctx->scratch, need));
    // The next frame tries again; this one shows the text as it stands.
    if (!grown) return text;
    ctx->scratch = grown;
    ctx->scratch_capacity = need;
  }
  char* out = ctx->scratch;
  size_t used = 0, word = 0, pos = 0;
  bool in_word = false;
  while (pos < length) {
    const char c = text[pos];
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
      // Blanks in a row are kept, not merged, so the spacing of the original survives.
      out[used++] = c == '\n' ? '\n' : ' ';
      in_word = false;
      pos++;
      continue;
    }
    size_t step = static_cast<size_t>(utf8_length(static_cast<unsigned char>(c)));
    // A cut-off character at the end has fewer bytes than its lead byte promises; the cap keeps
    // the copy inside the text.
    if (step > length - pos) step = length - pos;
    if (!in_word) {
      // A word that fits goes over whole after one measure; only a wider one
      // is measured piece by piece.
      size_t end = pos;
      while (end < length && text[end] != '\n' && text[end] != ' ' && text[end] != '\t' && text[end] != '\r') end++;
      if (ui_measure_text(ctx, text + pos, static_cast<int32_t>(end - pos), font, size) <= width) {
        memcpy(out + used, text + pos, end - pos);
        used += end - pos;
        pos = end;
        continue;
      }
      // The first character of a wide word is copied without a check of its own. Even when one
      // character is wider than the pane it goes out, so the loop always moves on.
      word = used;
      in_word = true;
    } else {
      const size_t held = used - word;
      const float w = ui_measure_text(ctx, out + word, static_cast<int32_t>(held + step), font, size);
      // Too wide with this piece: the piece starts a new word.
      if (w > width) {
        out[used++] = ' ';
        // word is an offset into the output and now points past the inserted blank, where the new
        // piece begins.
        word = used;
      }
    }
    memcpy(out + used, text + pos, step);
    used += step;
    pos += step;
  }
  out[used] = '\0';
  reflow_keep(ctx, text, length, width, font, size);
  return out;
}

namespace {

// Stores offsets, not pointers. The array starts at 256 records and doubles when full; when
// realloc fails, the old array and count stay valid.
bool add_body_line(UiContext* ctx, int32_t start, int32_t end) {
  if (ctx->body_line_count == ctx->body_line_capacity) {
    const int32_t grown_capacity = ctx->body_line_capacity > 0 ? 2 * ctx->body_line_capacity : 256;
    auto* grown =
        static_cast<UiBodyLine*>(realloc(ctx->body_lines, static_cast<size_t>(grown_capacity) * sizeof(UiBodyLine)));
    if (!grown) return false;
    ctx->body_lines = grown;
    ctx->body_line_capacity = grown_capacity;
  }
  ctx->body_lines[ctx->body_line_count++] = UiBodyLine{start, end - start};
  return true;
}

// Breaks `text` into lines the way the kit wraps words: a word (a run up to
// a blank or line feed) with at most one blank after it stays on the line
// while it fits; a line feed ends the line. False when memory ran out.
bool break_body(UiContext* ctx, const char* text, int32_t length, float width, int32_t font, int32_t size) {
  constexpr float kFitSlack = 0.01f;  // the kit's own tolerance
  // Resets the count but keeps the array, so the next body reuses the memory.
  ctx->body_line_count = 0;
  // Negative means not measured yet. The blank is measured once per call, and not at all for a
  // text without one.
  float blank_width = -1;
  bool open = false;
  // open says that the current line holds at least one word; start and end are its bounds and mean
  // nothing otherwise.
  int32_t start = 0, end = 0, i = 0;
  // line is the width up to the last word, and pending is the blank after it, which counts just
  // when another word follows. At 80 px with 8 px a byte, "one two" is 56 and adding "three" makes
  // 104, so the line ends; "three four" makes exactly 80 and fits.
  float line = 0, pending = 0;
  while (i < length) {
    if (text[i] == '\n') {
      // A line feed with no line open records an empty line, so blank lines in the message keep
      // their height.
      if (!add_body_line(ctx, open ? start : i, open ? end : i)) return false;
      open = false;
      line = pending = 0;
      i++;
      continue;
    }
    int32_t j = i;
    while (j < length && text[j] != ' ' && text[j] != '\n') j++;
    const bool blank = j < length && text[j] == ' ';
    const float w = j > i ? ui_measure_text(ctx, text + i, j - i, font, size) : 0;
    if (blank && blank_width < 0) blank_width = ui_measure_text(ctx, " ", 1, font, size);
    // Tested just when the line already has a word. A word wider than the pane still gets a line
    // of its own, instead of being put off forever.
    if (open && line + pending + w > width + kFitSlack) {
      if (!add_body_line(ctx, start, end)) return false;
      open = false;
    }
    if (!open) {
      open = true;
      start = i;
      line = w;
    } else {
      line += pending + w;
    }
    // The blank isn't included, so a line that wraps here ends with its last word.
    end = j;
    pending = blank ? blank_width : 0;
    // Steps over one blank. A second one in a row is then read as an empty word of no width with
    // its own blank, so runs of blanks keep their width.
    i = j + (blank ? 1 : 0);
  }
  // Text that doesn't end in a line feed leaves its last line open. Text that does end in one gets
  // no extra empty line.
  return !open || add_body_line(ctx, start, end);
}

}  // namespace

const char* ui_reading_body_lines(UiContext* ctx, const ThemeRecord* theme, const char* text, float width,
                                  const UiBodyLine** lines, int32_t* count) {
  *lines = nullptr;
  *count = 0;
  if (!ctx) return text ? text : "";
  const char* reflowed = ui_reading_reflow(ctx, theme, text, width);
  // ui_reading_reflow clears body_lines_held whenever it rebuilds, so a flag still set after the
  // call means the same text, width and font. The pointer check covers a reflow that gave back the
  // caller's text.
  if (!ctx->body_lines_held || reflowed != ctx->scratch) {
    const size_t length = strlen(reflowed);
    const int32_t font = ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY),
                  size = ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_BODY);
    // The records hold 32-bit offsets, so a longer text is refused the same way as when memory
    // runs out: the caller gets the text but no lines, and plain_body lets the kit wrap it.
    if (length > static_cast<size_t>(INT32_MAX) ||
        !break_body(ctx, reflowed, static_cast<int32_t>(length), width, font, size)) {
      ctx->body_lines_held = false;
      return reflowed;
    }
    // Kept only while the scratch buffer holds the reflow they index.
    ctx->body_lines_held = ctx->reflow_held && reflowed == ctx->scratch;
  }
  *lines = ctx->body_lines;
  *count = ctx->body_line_count;
  return reflowed;
}
