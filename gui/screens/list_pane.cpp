/*
 * Declares the message list pane for one frame, turning the view model and theme into nested
 * layout elements and click actions. ui_list_pane is the entry: it stores the minimum width in the
 * context, then declares the header, the scrolling rows, their scrollbar and the paging bar, in
 * that order. Opens and closes must balance, because what is declared between them nests inside
 * the open element. Clicks are only registered as an action plus an index; the view model is read
 * and not changed here. The list_parts helpers turn theme keys into drawn or measured text, and
 * the width calculation uses them too.
 */
#include "gui/screens/list_pane.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "gui/screens/list_pane_parts.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"

using namespace list_parts;

namespace {

// Below this width the title and the search row are stacked: 599 stacks them, 600 keeps them side
// by side.
constexpr float kNarrowWidth = 600;
// Used when the theme gives no positive row height, so the visible range and the spacers never
// work with a zero height.
constexpr float kDefaultRowHeight = 104;
constexpr float kSearchBoxMin = 140, kSearchBoxMax = 260, kSearchHeight = 38;
constexpr float kSearchClearSide = 28;
constexpr float kPickSide = 18, kButtonSide = 22, kBusyDot = 7;
constexpr int32_t kSearchSlot = 1;
// Ample for list_counts_text: two 11-character numbers, the fixed words and the two-byte dot come
// to 39 bytes plus the terminator.
constexpr int32_t kCountsSize = 64;

// PICKED_BULK values of the select bar.
enum : int32_t { kBulkTrash = 12, kBulkRead = 13, kBulkUnread = 14, kBulkArchive = 15, kBulkRestore = 17 };

// Leaves the new element open and configured; the caller adds the children and must call kit_close
// itself.
void open_row(uint16_t gap) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.child_gap = gap;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// The order of the tests is the priority: a running search hides the result count, and any active
// search hides the folder counts.
const char* counts_text(UiContext* ctx, const ViewModel* view) {
  if (view->search_active && view->search_running) return "searching...";
  if (view->search_active)
    return ui_frame_printf(ctx, "%d result%s", view->search_hit_count, view->search_hit_count == 1 ? "" : "s");
  // A reload with rows already present keeps showing the counts; "Loading..." appears only while
  // loading with no rows. The busy dot in title_block covers the reload case.
  if (!view->list_loading || view->list_row_count > 0) {
    char counts[kCountsSize];
    list_counts_text(view->list_unread, view->list_total, counts, sizeof counts);
    if (view->list_on_server > 0) return ui_frame_printf(ctx, "%s · %d on KALDU", counts, view->list_on_server);
    // The counts buffer is on this function's stack, so the text has to go through
    // ui_frame_printf; returning the buffer itself would leave a dangling pointer.
    return ui_frame_printf(ctx, "%s", counts);
  }
  return "Loading...";
}

void title_block(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, bool narrow) {
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 space_m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M);
  kit_open_anonymous();
  KitElementDecl block{};
  block.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  block.layout.padding = KitPadding{ui_widget_metric16(theme, THEME_METRIC_SPACE_L), space_m, space_m, space_s};
  block.layout.child_gap = space_s;
  block.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  block.layout.direction = narrow ? KIT_TOP_TO_BOTTOM : KIT_LEFT_TO_RIGHT;
  kit_configure(&block);

  open_row(space_s);
  text(theme, view->list_title ? view->list_title : "", colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_L,
       THEME_METRIC_FONT_ID_STRONG);
  kit_open(kit_id("list_counts"));
  KitElementDecl counts{};
  counts.layout.child_gap = space_s;
  counts.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&counts);
  text(theme, counts_text(ctx, view), colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS,
       THEME_METRIC_FONT_ID_BODY);
  // True only for a reload over existing rows, the case in which counts_text does not say
  // "Loading...". The dot is declared either way, with colour 0 when idle, so its space stays
  // taken and the row does not shift.
  const bool busy = view->list_loading && view->list_row_count > 0;
  screen_parts::filled_box("list_busy", kBusyDot, kBusyDot, busy ? colour(theme, THEME_COLOUR_ACCENT_2) : 0,
                           kBusyDot / 2);
  kit_close();  // list_counts
  kit_close();  // title row

  // Pushes the search row to the far side when both share a line; stacked, it would push downwards
  // instead.
  if (!narrow) ui_spacer();

  open_row(space_s);
  kit_open_anonymous();
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_fit(kSearchBoxMin, kSearchBoxMax), kit_fit(0, 0)};
  kit_configure(&box);
  ui_text_field(ctx, theme, "search", kSearchSlot, view->search_text, view->search_caret, kSearchHeight,
                view->search_anchor, view->search_focused, 0, view->search_placeholder, ICON_SEARCH);
  kit_close();
  // Any one of the three is enough: an emptied field still offers the clear button while a search
  // is active or a query is set.
  const bool clearable = (view->search_text && view->search_text[0]) || view->search_active || view->search_query_set;
  if (clearable) {
    kit_open(kit_id("search_clear"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(kSearchClearSide), kit_fixed(kSearchClearSide)};
    d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
    d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
    d.background_color = hover_fill(theme, kit_hovered());
    d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
    kit_configure(&d);
    on_click(UI_ACTION_SEARCH_CLEAR, 0);
    ui_icon_default(theme, ICON_X, colour(theme, THEME_COLOUR_TEXT_MUTED));
    kit_close();
  } else {
    // An empty box of the button's size keeps the search field in place when the button comes and
    // goes.
    kit_open_anonymous();
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(kSearchClearSide), kit_fixed(kSearchClearSide)};
    kit_configure(&d);
    kit_close();
  }
  kit_close();  // search row
  kit_close();  // title block
}

void select_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float width) {
  const uint16_t space_m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M),
                 space_l = ui_widget_metric16(theme, THEME_METRIC_SPACE_L);
  kit_open(kit_id("select_bar"));
  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  bar.layout.padding = KitPadding{space_l, space_m, 0, ui_widget_metric16(theme, THEME_METRIC_SPACE_XS)};
  bar.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&bar);

  // The qualified name selects the shared row opener instead of the one defined above. It also
  // leaves its element open, closed below at the end of the row.
  screen_parts::open_row(space_m);
  // The index carries the wanted new state: 0 when all are picked, so a click unpicks, otherwise
  // 1. Box and label register the same pair, so clicking the words works like clicking the box.
  const int32_t pick_all_index = view->all_picked ? 0 : 1;
  ui_pick_box(theme, "pick_all", -1, view->all_picked, UI_ACTION_PICK_ALL, pick_all_index);
  kit_open_anonymous();
  KitElementDecl label{};
  label.layout.padding = KitPadding{0, ui_widget_metric16(theme, THEME_METRIC_SPACE_S), 0, 0};
  kit_configure(&label);
  on_click(UI_ACTION_PICK_ALL, pick_all_index);
  const bool picked = view->picked_count > 0;
  text(theme, picked ? ui_frame_printf(ctx, "%d selected", view->picked_count) : "Select All",
       colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();

  // Read, unread and archive need a selection without server messages, while restore and trash
  // need only a selection. With 3 picked and picked_on_server set, the first group is disabled and
  // the second stays enabled.
  const bool local = picked && !view->picked_on_server;
  ui_select_action_button(theme, "pick_read", ICON_MAIL_OPEN, kBulkRead, local);
  ui_select_action_button(theme, "pick_unread", ICON_MAIL, kBulkUnread, local);
  if (view->in_trash)
    ui_select_action_button(theme, "pick_restore", ICON_INBOX, kBulkRestore, picked);
  else
    ui_select_action_button(theme, "pick_archive", ICON_ARCHIVE, kBulkArchive, local);
  ui_select_action_button(theme, "pick_trash", ICON_TRASH_2, kBulkTrash, picked);
  ui_spacer();
  if (view->bulk_in_flight)
    text(theme, "Working...", colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS,
         THEME_METRIC_FONT_ID_BODY);
  kit_close();  // row

  // The note's box has a fixed height and is declared even when empty, so the rows below do not
  // jump when the note appears. The height is the larger of the font size and the measured height
  // of "Ag": size 11 measured as 14 gives 14, measured as 9 gives 11.
  float note_height = metricf(theme, THEME_METRIC_FONT_SIZE_XS);
  if (ctx && ctx->measure_fn) {
    KitTextConfig config{};
    config.font_id = ui_widget_metric16(theme, THEME_METRIC_FONT_ID_BODY);
    config.font_size = ui_widget_metric16(theme, THEME_METRIC_FONT_SIZE_XS);
    const float h = ctx->measure_fn(KitStringSlice{2, "Ag", "Ag"}, &config, ctx->measure_user_data).height;
    if (h > note_height) note_height = h;
  }
  kit_open(kit_id("select_note"));
  KitElementDecl note{};
  note.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(note_height)};
  note.clip.horizontal = true;
  note.clip.vertical = true;
  kit_configure(&note);
  if (picked && view->picked_on_server) {
    const char* s = view->in_trash ? "On-KALDU messages: Restore or Delete only" : "On-KALDU messages: Delete only";
    // The bar's side paddings come off the pane width: 400 with paddings of 16 and 12 leaves 372
    // for the note.
    const float max = width - metricf(theme, THEME_METRIC_SPACE_L) - metricf(theme, THEME_METRIC_SPACE_M);
    text(theme,
         ui_ellipsize_to_width(ctx, s, metric(theme, THEME_METRIC_FONT_ID_BODY),
                               metric(theme, THEME_METRIC_FONT_SIZE_XS), max),
         colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  }
  kit_close();  // select_note
  kit_close();  // select_bar
}

void header(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float width) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.padding = KitPadding{0, 0, 0, ui_widget_metric16(theme, THEME_METRIC_SPACE_S)};
  const ThemeStyle* style = theme ? &theme->style : nullptr;
  if (style && style->list_header_alpha > 0) {
    // The background's own alpha only tells whether a colour was set; 0 falls back to the surface
    // colour. The alpha drawn comes from list_header_alpha in both cases.
    ThemeColour bg = style->list_header_bg;
    KitColor c = bg.a != 0 ? KitColor{static_cast<float>(bg.r), static_cast<float>(bg.g), static_cast<float>(bg.b), 0}
                           : kcolour(theme, THEME_COLOUR_SURFACE);
    c.a = static_cast<float>(style->list_header_alpha);
    d.background_color = c;
    d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{0, 0, 0, 1}};
  }
  kit_configure(&d);
  title_block(ctx, view, theme, width < kNarrowWidth);
  select_bar(ctx, view, theme, width);
  query_bar(ctx, view, theme);
  kit_close();
}

void fixed_spacer(float height) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(height)};
  kit_configure(&d);
  kit_close();
}

// Reached only when there are no rows to show, so each text explains an empty list; an active
// search takes precedence over folder loading.
const char* empty_notice(const ViewModel* view) {
  if (view->search_active) return view->search_running ? "Searching..." : "No messages match";
  return view->list_loading ? "Loading messages..." : "No messages in this folder";
}

// Declares only the rows in view. The row count is first clamped to 0..VIEW_LIST_ROWS, the limit
// for row indexes. Needs a non-null context, which ui_list_pane has checked.
void list_clip(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const int32_t count = view->list_row_count < 0                ? 0
                        : view->list_row_count > VIEW_LIST_ROWS ? VIEW_LIST_ROWS
                                                                : view->list_row_count;
  const float row_height =
      metric(theme, THEME_METRIC_ROW_HEIGHT) > 0 ? metricf(theme, THEME_METRIC_ROW_HEIGHT) : kDefaultRowHeight;
  float scroll = 0;
  ui_scroll_get(ctx, "list_clip", &scroll, nullptr, nullptr);
  int32_t first = 0, end = 0;
  ui_list_visible_range(count, row_height, &first, &end, ctx->pane_rects[UI_PANE_LIST].height, scroll);

  kit_open(kit_id("list_clip"));
  screen_parts::scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, KitPadding{}, 0);
  if (count == 0) {
    kit_open_anonymous();
    KitElementDecl box{};
    const uint16_t xl = ui_widget_metric16(theme, THEME_METRIC_SPACE_XL);
    box.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    box.layout.padding = KitPadding{xl, xl, xl, xl};
    box.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
    kit_configure(&box);
    text(theme, empty_notice(view), colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S,
         THEME_METRIC_FONT_ID_BODY);
    kit_close();
  } else {
    // Spacers stand in for the skipped rows so the scroll height stays that of the full list. With
    // 50 rows of 104, first 10 and end 20, they are 1040 and 3120 high; with the ten rows between,
    // that makes 5200. This holds only if a declared row is row_height tall.
    if (first > 0) fixed_spacer(row_height * static_cast<float>(first));
    for (int32_t i = first; i < end; i++) ui_mail_row(ctx, view, theme, i);
    if (end < count) fixed_spacer(row_height * static_cast<float>(count - end));
  }
  kit_close();
}

void paging_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (view->page_count <= 1) return;
  kit_open_anonymous();
  screen_parts::ruled_row(theme, ui_widget_metric16(theme, THEME_METRIC_SPACE_M), KitBorderWidth{0, 0, 1, 0});
  const int32_t size = metric(theme, THEME_METRIC_FONT_SIZE_S);
  const uint32_t on = colour(theme, THEME_COLOUR_TEXT), dim = colour(theme, THEME_COLOUR_TEXT_DIM);
  // Index 0 means back and 1 means forward. Pages count from 1, so page 1 of 3 dims "Previous" and
  // page 3 dims "Next"; only the colour depends on the page.
  ui_menu_item(theme, "page_prev", "Previous", UI_ACTION_PAGE, 0, view->page <= 1 ? dim : on, size);
  ui_spacer();
  text(theme, ui_frame_printf(ctx, "Page %d of %d", view->page, view->page_count),
       colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  ui_spacer();
  ui_menu_item(theme, "page_next", "Next", UI_ACTION_PAGE, 1, view->page < view->page_count ? on : dim, size);
  kit_close();
}

}  // namespace

namespace list_parts {

void text(const ThemeRecord* theme, const char* s, uint32_t c, int32_t size_key, int32_t font_key) {
  ui_text_nowrap(theme, s ? s : "", c, metric(theme, size_key), metric(theme, font_key));
}

// A positive width in the context wins; a null context or an unset width gives the theme's
// default.
float pane_width(const UiContext* ctx, const ThemeRecord* theme) {
  if (ctx && ctx->list_width > 0) return ctx->list_width;
  return metricf(theme, THEME_METRIC_LIST_DEFAULT_WIDTH);
}

// The string must not be null, since strlen reads it. Font key comes before size key here, the
// reverse of text().
float width_of(const UiContext* ctx, const ThemeRecord* theme, const char* s, int32_t font_key, int32_t size_key) {
  return ui_measure_text(ctx, s, static_cast<int32_t>(strlen(s)), metric(theme, font_key), metric(theme, size_key));
}

}  // namespace list_parts

void ui_list_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  const float width = pane_width(ctx, theme);
  // Stored on each call, so a changed theme or font reaches the splitter's limit with the next
  // frame.
  ctx->split.min_list_width = ui_list_min_width(ctx, theme);
  header(ctx, view, theme, width);
  list_clip(ctx, view, theme);
  // The id must match the one list_clip opens, as it ties the bar to that scroll container.
  ui_scrollbar(theme, "list_clip");
  paging_bar(ctx, view, theme);
}

// Works out the width needed by four parts of the pane, e, h, j and k, and returns the largest.
// Sample texts are measured instead of the current title and counts, so the limit does not move
// with the folder shown.
float ui_list_min_width(const UiContext* ctx, const ThemeRecord* theme) {
  const float m = metricf(theme, THEME_METRIC_SPACE_M), s = metricf(theme, THEME_METRIC_SPACE_S);
  const float l = metricf(theme, THEME_METRIC_SPACE_L);
  const float body = metricf(theme, THEME_METRIC_FONT_SIZE_BODY), xs = metricf(theme, THEME_METRIC_FONT_SIZE_XS);
  const float large = metricf(theme, THEME_METRIC_FONT_SIZE_L);
  float e = width_of(ctx, theme, "Select All", THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_BODY) + l + m +
            kPickSide + 6 * m + 88;
  const float chrome = 2 * m + metricf(theme, THEME_METRIC_ACCENT_BAR_WIDTH) + 14;
  float h = kPickSide + chrome + kButtonSide + 2 * s + 6 * body +
            (3 * s + 2 + width_of(ctx, theme, "DOWNLOADING", THEME_METRIC_FONT_ID_MEDIUM, THEME_METRIC_FONT_SIZE_XS));
  const float counts =
      width_of(ctx, theme, "9 unread · 19 total", THEME_METRIC_FONT_ID_BODY, THEME_METRIC_FONT_SIZE_XS) +
      width_of(ctx, theme, "Inbox", THEME_METRIC_FONT_ID_STRONG, THEME_METRIC_FONT_SIZE_L) + 7 + 4 * s;
  // Title and search row are stacked in a narrow pane, so only the wider one counts. With s 8, l
  // 16 and m 12, the first side is 192; counts of 210 win and j becomes 238.
  float j = (3 * s + 168 > counts ? 3 * s + 168 : counts) + l + m;
  float k = metricf(theme, THEME_METRIC_ICON_SIZE) - 2 + 2 * (kButtonSide + s) + 2 * s + 5 * xs +
            metricf(theme, THEME_METRIC_ROW_AVATAR_SIZE) + chrome + s +
            width_of(ctx, theme, "Yesterday", THEME_METRIC_FONT_ID_BODY, THEME_METRIC_FONT_SIZE_XS);
  // Without a measure function, multiples of the font sizes stand in for the text widths: a body
  // size of 14 adds 140 to e.
  if (!ctx || !ctx->measure_fn) {
    e += 10 * body;
    h += 11 * xs;
    j += 7 * large + 24 * xs;
    k += 9 * xs;
  }
  float widest = e;
  if (h > widest) widest = h;
  if (j > widest) widest = j;
  if (k > widest) widest = k;
  // Rounds up to a whole number: 412.3 gives 413 and 412 stays 412. A fraction below about 0.001
  // is dropped, so tiny float errors do not add a unit.
  return std::floor(widest + 0.999f);
}

void list_counts_text(int32_t unread, int32_t total, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // snprintf cuts the text to fit and always terminates it, so a short buffer loses the end of the
  // text but is never overrun.
  snprintf(buffer, size, "%d unread · %d total", unread, total);
}

// Returns either the caller's own pointer or a literal, so nothing is to be freed and the result
// lives as long as the subject does.
const char* subject_or_placeholder(const char* subject) { return subject && subject[0] ? subject : "(no subject)"; }
