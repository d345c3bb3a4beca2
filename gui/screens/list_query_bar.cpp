// The list pane's query bar: one chip per active filter with its menu, the
// add-filter menu, the summary line with Clear, the sort menu and the sort
// direction. Every click is a QUERY action; the controllers open and close
// the menus through the view model's popup number.
#include "gui/screens/list_pane.h"
#include "gui/screens/list_pane_parts.h"
#include "gui/shell/ui_context.h"
#include "gui/view_model.h"

using namespace list_parts;

namespace {

// Sizes the table of looks, the states in `filter_state` and the loops below, so a new filter
// needs an entry at the same position in both. A filter number must stay below 16, because it has
// four bits in a packed index.
constexpr int32_t kFilters = 5, kSortKeys = 4;
constexpr float kMenuMin = 184, kMenuMax = 280;
constexpr int16_t kMenuZ = 28;
constexpr float kDirWidth = 24, kDirHeight = 22;

// QUERY indexes and popup numbers.
enum : int32_t {
  // A QUERY index holds one of these actions in its low four bits, a filter or sort key in the
  // next four, and for `kQueryChoice` the chosen side from bit 8. Popup numbers are a separate set
  // that shares the enum, which is why 1 and 2 appear twice. Chip menus use 16 + n and so never
  // meet the other two.
  kQueryAdd = 0,
  kQuerySort = 1,
  kQueryChip = 2,
  kQueryAddFilter = 4,
  kQueryChoice = 5,
  kQueryRemove = 6,
  kQuerySortKey = 7,
  kQueryDirection = 8,
  kQueryUnreadFirst = 9,
  kQueryClear = 10,
  kPopupAdd = 1,
  kPopupSort = 2,
  kPopupChip = 16,
};

// The wording and icons of one filter. The `yes` members belong to state 1 and the `no` members to
// state 2, while `title` heads the chip's menu and names the filter in the add menu.
struct FilterLook {
  const char* title;
  const char* yes;
  const char* no;
  const char* glyph_yes;
  const char* glyph_no;
};

// The position is the filter's number, so the order must match the list of states in
// `filter_state`.
const FilterLook kFilterLooks[kFilters] = {
    {"Read status", "Unread", "Read", ICON_MAIL, ICON_MAIL_OPEN},
    {"Starred", "Starred", "Not starred", ICON_STAR, ICON_STAR},
    {"Attachment", "Has file", "No file", ICON_PAPERCLIP, ICON_PAPERCLIP},
    {"From contacts", "From contacts", "Not a contact", ICON_USER, ICON_USER},
    {"Income", "Paid", "Free", ICON_COINS, ICON_COINS},
};
// The position is the value of `list_options.sort` that the entry stands for.
const char* const kSortTitles[kSortKeys] = {"Date", "Income", "Sender", "Subject"};

// Returns 0 for a filter that is off, 1 for its "yes" side and 2 for its "no" side. `n` is not
// checked and must lie between 0 and `kFilters` - 1.
int32_t filter_state(const ViewModel* view, int32_t n) {
  const ListOptions& o = view->list_options;
  const uint8_t states[kFilters] = {o.read, o.starred, o.has_attachments, o.from_contact, o.has_fee};
  return states[n];
}

// Leaves the menu's element open so that the caller can add rows to it; the caller closes it with
// one `kit_close()`. A negative index means the id is used as it is, and chip menus pass the
// filter's number to keep their ids apart.
void menu_open(const ThemeRecord* theme, const char* id, int32_t index, const char* title) {
  if (index >= 0)
    kit_open(kit_idi(id, static_cast<uint32_t>(index)));
  else
    kit_open(kit_id(id));
  screen_parts::menu_box(theme, kMenuMin, kMenuMax, 1, kMenuZ);
  // The title gets a padded element of its own, closed again below, so its padding does not affect
  // the rows that follow.
  kit_open_anonymous();
  KitElementDecl h{};
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  h.layout.padding = KitPadding{s, s, xs, 0};
  kit_configure(&h);
  text(theme, title, colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

// The box of a choice row; hovered rows that are not checked get the hover colour.
void choice_box_open(const ThemeRecord* theme, const char* id, int32_t index, int32_t checked, int32_t action_index) {
  // Leaves the row open for its icon and label. The hover is asked only after the element is
  // opened, so that it answers for this row and not for the menu around it.
  kit_open(index >= 0 ? kit_idi(id, static_cast<uint32_t>(index)) : kit_id(id));
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  KitElementDecl d = screen_parts::button_decl(
      s, xs, s, checked ? kcolour(theme, THEME_COLOUR_ROW_SELECTED) : hover_fill(theme, kit_hovered()),
      metricf(theme, THEME_METRIC_RADIUS_S));
  // Replaces the button's own sizing so that the row fills the menu's width. The whole line then
  // takes the press, and the check mark can stand at its far end.
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  on_click(UI_ACTION_QUERY, action_index);
}

// The spacer pushes the check mark to the right edge of the row. An unchecked row has only its
// label, in the lighter font and the muted colour.
void choice_label(const ThemeRecord* theme, const char* label, int32_t checked) {
  if (checked) {
    text(theme, label, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
    ui_spacer();
    ui_icon_default(theme, ICON_CHECK, colour(theme, THEME_COLOUR_ACCENT_2));
  } else {
    text(theme, label, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  }
}

// Draws one active filter, and its menu if that is open. `state` is 1 or 2 here, since `chips_row`
// skips filters at 0. The holder keeps chip and menu together as neighbours, so the menu is not
// laid out inside the chip's padded row.
void chip(const ViewModel* view, const ThemeRecord* theme, int32_t n, int32_t state) {
  const FilterLook& look = kFilterLooks[n];
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  kit_open_anonymous();
  KitElementDecl holder{};
  holder.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&holder);

  kit_open(kit_idi("query_chip", static_cast<uint32_t>(n)));
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.padding = KitPadding{s, xs, xs, xs};
  d.layout.child_gap = xs;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
  uint32_t ink;
  // The "yes" side is filled and textured, the "no" side only outlined, so the two can be told
  // apart even where their icons are the same.
  if (state == 1) {
    d.background_color = kcolour(theme, THEME_COLOUR_ACCENT_DIM);
    // The texture is read straight from the theme record, so a null theme has to be ruled out
    // first.
    if (theme) d.image_data = const_cast<UiThemeTexture*>(ui_theme_image(theme, theme->style.textures[kTextureChip]));
    d.border = border_all(colour(theme, THEME_COLOUR_ACCENT_DIM));
    ink = colour(theme, THEME_COLOUR_TEXT);
  } else {
    d.background_color = hover_fill(theme, hovered);
    d.border = border_all(colour(theme, THEME_COLOUR_ACCENT_2));
    ink = colour(theme, THEME_COLOUR_ACCENT_2);
  }
  kit_configure(&d);
  // Filter 2 gives 2 * 16 + 2 = 34, the action that opens this chip's menu.
  on_click(UI_ACTION_QUERY, n * 16 + kQueryChip);
  ui_icon_default(theme, state == 1 ? look.glyph_yes : look.glyph_no, ink);
  text(theme, state == 1 ? look.yes : look.no, ink, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
  // The x is a child of the chip with its own action, so a press on it removes the filter and
  // leaves the menu as it was. For filter 2 it sends 2 * 16 + 6 = 38.
  kit_open(kit_idi("query_chip_x", static_cast<uint32_t>(n)));
  KitElementDecl x{};
  x.layout.padding = KitPadding{xs, xs, 0, 0};
  kit_configure(&x);
  on_click(UI_ACTION_QUERY, n * 16 + kQueryRemove);
  ui_icon_default(theme, ICON_X, ink);
  kit_close();
  kit_close();  // query_chip

  // Filter 2 looks for popup number 18. Only one number is kept, so at most one menu is open at a
  // time.
  if (view->list_menu_open == kPopupChip + n) {
    menu_open(theme, "query_chip_menu", n, look.title);
    // The last two arguments are the filter and the state to set, 1 here and 2 in the next row.
    ui_query_icon_choice_row(theme, "query_chip_yes", n, look.glyph_yes, look.yes, state == 1, n, 1);
    ui_query_icon_choice_row(theme, "query_chip_no", n, look.glyph_no, look.no, state == 2, n, 2);
    // Choosing both sides is the same as having no filter, so this row sends the remove action. It
    // uses the plain choice row, which takes the action first and the filter second.
    ui_query_choice_row(theme, "query_chip_both", n, "Both", state == 0, kQueryRemove, n);
    kit_close();
  }
  kit_close();  // holder
}

// Opens a holder, then in it the pill button `id` registering (QUERY,
// `index`): `pad`, children space_xs apart, an accent border while its menu
// is `open`, the accent fill too if `fill_open`, else the hover colour. The
// caller closes the button, and the holder after the menu.
void pill_open(const ThemeRecord* theme, const char* id, KitPadding pad, bool open, bool fill_open, int32_t index) {
  kit_open_anonymous();
  KitElementDecl holder{};
  holder.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&holder);
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.padding = pad;
  d.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
  // With `fill_open` false an open menu changes only the border, and the fill still follows the
  // hover.
  d.background_color = open && fill_open ? kcolour(theme, THEME_COLOUR_ACCENT_DIM) : hover_fill(theme, kit_hovered());
  d.border = border_all(colour(theme, open ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  on_click(UI_ACTION_QUERY, index);
}

// Draws the Filter button and, while popup 1 is open, the menu of the filters that are still off.
void add_button(const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  const bool open = view->list_menu_open == kPopupAdd;
  pill_open(theme, "query_add", KitPadding{s, s, xs, xs}, open, false, kQueryAdd);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  ui_icon_default(theme, ICON_PLUS, muted);
  text(theme, "Filter", muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
  if (open) {
    menu_open(theme, "query_add_menu", -1, "ADD A FILTER");
    bool any = false;
    for (int32_t i = 0; i < kFilters; i++) {
      // A filter already on has a chip with its own menu, so it is left out here whichever side it
      // is on.
      if (filter_state(view, i) != 0) continue;
      any = true;
      kit_open(kit_idi("query_add_item", static_cast<uint32_t>(i)));
      KitElementDecl item =
          screen_parts::button_decl(s, xs, s, hover_fill(theme, kit_hovered()), metricf(theme, THEME_METRIC_RADIUS_S));
      item.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
      kit_configure(&item);
      // The item keeps the filter's own number even when earlier filters are skipped: filter 3
      // sends 3 * 16 + 4 = 52.
      on_click(UI_ACTION_QUERY, i * 16 + kQueryAddFilter);
      ui_icon_default(theme, kFilterLooks[i].glyph_yes, muted);
      text(theme, kFilterLooks[i].title, muted, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
      kit_close();
    }
    // Keeps the menu from showing a bare title when all five filters are on.
    if (!any) text(theme, "All filters are on.", muted, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
    kit_close();
  }
  kit_close();  // holder
}

// The chips scroll in their own clipped row, which gives up width first; the
// Filter button follows it outside the clip, so it stays in view however
// many chips there are.
void chips_row(const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.child_gap = xs;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  bool any = false;
  // Stops at the first active filter. With none, the clipped row is not opened at all, so no empty
  // element stands before the Filter button.
  for (int32_t n = 0; n < kFilters && !any; n++) any = filter_state(view, n) != 0;
  if (any) {
    kit_open(kit_id("query_chips"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fit(0, 0), kit_fit(0, 0)};
    d.layout.child_gap = xs;
    d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
    d.clip.horizontal = true;
    d.clip.kit_scroll = true;
    kit_configure(&d);
    // Chips appear in the order of the filters' numbers and not in the order in which they were
    // added.
    for (int32_t n = 0; n < kFilters; n++) {
      const int32_t state = filter_state(view, n);
      if (state != 0) chip(view, theme, n, state);
    }
    kit_close();
  }
  add_button(view, theme);
  kit_close();
}

// Shows the current order and, while popup 2 is open, the menu of sort keys with the "Unread
// first" switch below a divider. Unlike the Filter button, it is also filled while open.
void sort_button(const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  const bool open = view->list_menu_open == kPopupSort;
  const char* label = view->sort_label ? view->sort_label : "";
  pill_open(theme, "query_sort", KitPadding{s, xs, xs, xs}, open, true, kQuerySort);
  const uint32_t ink = colour(theme, open ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED);
  text(theme, label, ink, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
  ui_icon_default(theme, ICON_CHEVRON_DOWN, ink);
  kit_close();
  if (open) {
    menu_open(theme, "query_sort_menu", -1, "ORDER BY");
    // The items carry ids of their own: "query_sort" with index 0 would be
    // the button's id.
    for (int32_t k = 0; k < kSortKeys; k++)
      ui_query_choice_row(theme, "query_sort_item", k, kSortTitles[k], view->list_options.sort == k, kQuerySortKey, k);
    ui_divider(theme);
    // This row has no index and passes 0 as its second value, so it sends plain 9. The check mark
    // shows the present setting, and the press itself carries no new value.
    ui_query_choice_row(theme, "query_unread_first", -1, "Unread first", view->list_options.unread_first != 0,
                        kQueryUnreadFirst, 0);
    kit_close();
  }
  kit_close();  // holder
}

// The fixed size keeps the button the same whichever arrow it shows. Direction 1 gives the up
// arrow, and any other value the down arrow.
void direction_button(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("query_dir"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kDirWidth), kit_fixed(kDirHeight)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.background_color = hover_fill(theme, kit_hovered());
  d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
  kit_configure(&d);
  on_click(UI_ACTION_QUERY, kQueryDirection);
  ui_icon_default(theme, view->list_options.direction == 1 ? ICON_ARROW_UP : ICON_ARROW_DOWN,
                  colour(theme, THEME_COLOUR_TEXT_MUTED));
  kit_close();
}

// Puts the summary and Clear on the left and the sort controls on the right, with the spacer
// taking up the width between them.
void summary_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  screen_parts::open_row(ui_widget_metric16(theme, THEME_METRIC_SPACE_XS));
  // A missing label becomes an empty string, because the `%s` below needs a valid pointer.
  const char* sort = view->sort_label ? view->sort_label : "";
  const char* unread = view->list_options.unread_first ? " · unread first" : "";
  // With two filters, "Newest" and unread first, this gives "2 filters · Newest · unread first".
  // At a count of 0 the filter part and its separator are left out, and only a count of 1 drops
  // the "s".
  const char* summary = view->filter_count > 0 ? ui_frame_printf(ctx, "%d filter%s · %s%s", view->filter_count,
                                                                 view->filter_count == 1 ? "" : "s", sort, unread)
                                               : ui_frame_printf(ctx, "%s%s", sort, unread);
  text(theme, summary, colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  // Clear depends on `view_changed` and not on the number of filters, so it can also appear while
  // no chip is shown.
  if (view->view_changed) {
    kit_open(kit_id("query_clear"));
    KitElementDecl c{};
    c.layout.padding = KitPadding{s, s, 0, 0};
    c.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
    c.background_color = hover_fill(theme, kit_hovered());
    kit_configure(&c);
    on_click(UI_ACTION_QUERY, kQueryClear);
    text(theme, "Clear", colour(theme, THEME_COLOUR_ACCENT_2), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
    kit_close();
  }
  ui_spacer();
  sort_button(view, theme);
  direction_button(view, theme);
  kit_close();
}

}  // namespace

namespace list_parts {

// Stacks the chips above the summary row. The context is needed only for the summary's formatted
// text, so the chips do without it.
void query_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M),
                 xs = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{m, m, xs, ui_widget_metric16(theme, THEME_METRIC_SPACE_S)};
  d.layout.child_gap = xs;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  chips_row(view, theme);
  summary_row(ctx, view, theme);
  kit_close();
}

}  // namespace list_parts

// Here `a` is the action and `b` its value, packed as a | b << 4: sort key 2 gives 7 + 32 = 39.
// `a` must stay below 16, or it would run into the bits of `b`.
void ui_query_choice_row(const ThemeRecord* theme, const char* id, int32_t index, const char* label, int32_t checked,
                         int32_t a, int32_t b) {
  choice_box_open(theme, id, index, checked, a | b << 4);
  choice_label(theme, label, checked);
  kit_close();
}

// Here `a` is the filter and `b` the state to set, and the action is fixed, unlike in
// `ui_query_choice_row`. Filter 2 with state 1 gives 32 + 256 + 5 = 293. A null `glyph` leaves the
// icon out.
void ui_query_icon_choice_row(const ThemeRecord* theme, const char* id, int32_t index, const char* glyph,
                              const char* label, int32_t checked, int32_t a, int32_t b) {
  choice_box_open(theme, id, index, checked, a << 4 | b << 8 | kQueryChoice);
  if (glyph) ui_icon_default(theme, glyph, colour(theme, checked ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_TEXT_MUTED));
  choice_label(theme, label, checked);
  kit_close();
}
