/*
 * Lays out the transactions pane and the receipt dialog from a ViewModel by opening, configuring
 * and closing kit elements. Nothing is remembered here between layouts: the open menu, loading
 * flags, errors and rows are read from the view, and clicks go out as UI_ACTION values. The pane
 * draws a header, an optional warning, and then one of three bodies: error box, table or empty
 * state. The dialog is a separate entry point that draws over a window-sized scrim. Opens and
 * closes must balance, and centred_box_open, open_row and scrim_open leave an element open for
 * their caller to close.
 */
#include "gui/screens/transactions_screen.h"

#include <cstring>

#include "gui/screens/screen_parts.h"
#include "gui/screens/ui_table.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr float kMenuMinWidth = 180, kMenuMaxWidth = 320;
constexpr uint16_t kMenuGap = 1;
constexpr int16_t kMenuZ = 28;
// The headings and the row cells both use these widths, so a change here moves both together. The
// description column has no constant: it passes 0 in both places and takes up the width that is
// left.
constexpr float kDateWidth = 240, kTypeWidth = 130, kMoneyWidth = 110;
// Offsets from the theme's icon size, so row and empty-state icons follow the theme. With a theme
// size of 16 they come out at 12 and 28.
constexpr int32_t kRowIconShrink = 4, kEmptyIconGrow = 12;

// The dialog is half the window wide but never under 620, and its height stops at 0.8 of the
// window's.
constexpr float kModalMinWidth = 620, kModalHeightShare = 0.8f;
// The body's limit is a share of the window, not of the dialog. In a window 900 high the body may
// reach 540 and the dialog 720, which leaves 180 for the header and spacing.
constexpr float kBodyMinHeight = 120, kBodyHeightShare = 0.6f;
constexpr uint16_t kTitleGap = 2;
constexpr int16_t kScrimZ = 10;

constexpr const char* kDefaultWallet = "Default";

// The button, the menu's selection test and the empty-state sentence all take the name from here,
// so they agree when no wallet is set. Only null falls back to the default; an empty name is
// returned as it is.
const char* wallet_name(const ViewModel* view) { return view->tx_wallet ? view->tx_wallet : kDefaultWallet; }

// ---- Header row ---------------------------------------------------------------------

void wallet_menu(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("tx_wallet_menu"));
  menu_box(theme, kMenuMinWidth, kMenuMaxWidth, kMenuGap, kMenuZ);

  const char* current = wallet_name(view);
  // The count comes from the view, so it is capped at the array's capacity before indexing. A zero
  // or negative count leaves the menu with no options.
  const int32_t count = view->tx_wallet_count < VIEW_TX_WALLETS ? view->tx_wallet_count : VIEW_TX_WALLETS;
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  for (int32_t i = 0; i < count; i++) {
    const char* name = or_empty(view->tx_wallets[i]);
    // The selection is matched by text, so two wallets with the same name would both be marked.
    // strcmp needs real strings, hence or_empty here and wallet_name above.
    const bool selected = std::strcmp(name, current) == 0;
    kit_open(kit_idi("tx_wallet_opt", static_cast<uint32_t>(i)));
    // Hover is asked for while the option is open but not yet configured, because the answer
    // decides the background in its declaration.
    const bool hovered = kit_hovered();
    KitElementDecl opt{};
    opt.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    opt.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
    opt.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
    // Selected is tested before hovered, so the current wallet keeps its fill under the pointer.
    opt.background_color = selected  ? kcolour(theme, THEME_COLOUR_ROW_SELECTED)
                           : hovered ? kcolour(theme, THEME_COLOUR_SURFACE_HOVER)
                                     : ui_color_from_rgba(ui_color_transparent());
    kit_configure(&opt);
    // The payload is the option's position in tx_wallets, so the receiver must look it up in the
    // same list that was drawn.
    kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_TX_WALLET, i));
    text_key(theme, name, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S,
             selected ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY);
    kit_close();
  }
  kit_close();
}

void wallet_picker(const ViewModel* view, const ThemeRecord* theme) {
  // This unnamed column holds the button and the menu as siblings, with the menu starting at the
  // button's left edge and directly below it.
  kit_open_anonymous();
  KitElementDecl column{};
  column.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&column);

  const bool open = view->tx_wallet_menu_open != 0;
  kit_open(kit_id("tx_wallet_btn"));
  const bool hovered = kit_hovered();
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  // Open wins over hovered, so the button keeps its accent fill while its menu is showing.
  const KitColor fill = open      ? kcolour(theme, THEME_COLOUR_ACCENT_DIM)
                        : hovered ? kcolour(theme, THEME_COLOUR_SURFACE_HOVER)
                                  : ui_color_from_rgba(ui_color_transparent());
  KitElementDecl button =
      button_decl(metric16(theme, THEME_METRIC_SPACE_M), space_s, space_s, fill, metricf(theme, THEME_METRIC_RADIUS_M));
  button.border = border_key(theme, open ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER);
  kit_configure(&button);
  // The button shares its action with the menu options. UI_ACTION_INDEX_NONE in place of a
  // position tells a press on the button from the choice of a wallet.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_TX_WALLET, UI_ACTION_INDEX_NONE));
  ui_icon_default(theme, ICON_WALLET, colour(theme, THEME_COLOUR_ACCENT_2));
  text_key(theme, wallet_name(view), THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  ui_icon_default(theme, open ? ICON_CHEVRON_UP : ICON_CHEVRON_DOWN, colour(theme, THEME_COLOUR_TEXT_MUTED));
  kit_close();

  // Drawn after the button is closed, so the options are not children of the button and a press on
  // one is not also a press on it.
  if (open) wallet_menu(view, theme);
  kit_close();
}

void header_row(const ViewModel* view, const ThemeRecord* theme) {
  kit_open_anonymous();
  header_box(theme);

  text_key(theme, "Transaction history", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  wallet_picker(view, theme);
  // One flag drives both cues: the text beside the picker and the chip next to Refresh. Neither
  // leaves a gap when it is absent.
  const bool loading = view->tx_loading != 0;
  if (loading)
    text_key(theme, "Reading wallet logs...", THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS,
             THEME_METRIC_FONT_ID_BODY);
  // The spacer takes the free width and pushes what follows to the right edge.
  ui_spacer();
  if (loading)
    ui_chip_colored(theme, "Loading...", colour(theme, THEME_COLOUR_CHIP_BG), colour(theme, THEME_COLOUR_TEXT_MUTED));
  // Refresh is drawn in every state, loading and failure included.
  ui_button(theme, "tx_refresh", ICON_REFRESH_CW, "Refresh", UI_ACTION_REFRESH, 0, colour(theme, THEME_COLOUR_TEXT),
            ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

void partial_error_line(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // The caller checks that the warning is not empty, so the %s below gets a real string. The top
  // padding is 0 because the line follows straight after the header.
  kit_open(kit_id("tx_partial_error"));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.padding = KitPadding{space_l, space_l, 0, space_s};
  row.layout.child_gap = space_s;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  ui_icon_default(theme, ICON_CIRCLE_HELP, colour(theme, THEME_COLOUR_WARN));
  text_key(theme, ui_frame_printf(ctx, "Some wallet logs could not be read: %s", view->tx_partial_warning),
           THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

void error_box(const ViewModel* view, const ThemeRecord* theme) {
  // The kit_close at the end matches the element opened by this helper.
  centred_box_open("tx_error", theme, THEME_METRIC_SPACE_M);
  text_key(theme, view->tx_error, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  // Sends the same action as the header's Refresh but needs its own id, because both buttons are
  // on screen together.
  ui_button(theme, "tx_retry", ICON_REFRESH_CW, "Try again", UI_ACTION_REFRESH, 0, colour(theme, THEME_COLOUR_TEXT),
            ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

void empty_state(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  centred_box_open("tx_empty", theme, THEME_METRIC_SPACE_S);
  ui_icon(theme, ICON_FILE_TEXT, colour(theme, THEME_COLOUR_TEXT_DIM),
          ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) + kEmptyIconGrow);
  text_key(theme, ui_frame_printf(ctx, "No transactions recorded for the %s wallet yet.", wallet_name(view)),
           THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();
}

// ---- Table ------------------------------------------------------------------------

void column_headings(const ThemeRecord* theme) {
  // The headings are laid out outside the scrolling list, so they stay in place while the rows
  // move. Side padding and child gap must match those of the list and its rows, or the columns
  // drift apart.
  kit_open(kit_id("tx_head"));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.padding = KitPadding{space_l, space_l, space_s, space_s};
  row.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_M);
  kit_configure(&row);
  // The third argument is 1 for the two money columns, which are right-aligned, and 0 for the
  // others. The row cells pass the same values.
  ui_table_header_cell(theme, "Date & time", 0, kDateWidth);
  ui_table_header_cell(theme, "Type", 0, kTypeWidth);
  ui_table_header_cell(theme, "Description", 0, 0);
  ui_table_header_cell(theme, "Amount", 1, kMoneyWidth);
  ui_table_header_cell(theme, "Balance", 1, kMoneyWidth);
  kit_close();

  // Wraps the divider in the same side padding as the headings, so the line is inset to the width
  // of the columns.
  kit_open_anonymous();
  KitElementDecl line{};
  line.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  line.layout.padding = KitPadding{space_l, space_l, 0, 0};
  kit_configure(&line);
  ui_divider(theme);
  kit_close();
}

// Only the sign counts, so 1 and 5 give the same colour. Zero means neither in nor out and takes
// the plain text colour.
int32_t row_colour_key(int32_t direction) {
  if (direction > 0) return THEME_COLOUR_ACCENT_2;
  if (direction < 0) return THEME_COLOUR_WARN;
  return THEME_COLOUR_TEXT;
}

// Must split direction the same way as row_colour_key, since the icon is drawn in that colour.
const char* row_icon(int32_t direction) {
  if (direction > 0) return ICON_DOWNLOAD;
  if (direction < 0) return ICON_SEND;
  return ICON_FORWARD;
}

void date_cell(const TransactionViewRow& r, int32_t n, const ThemeRecord* theme) {
  kit_open(kit_idi("tx_date", static_cast<uint32_t>(n)));
  KitElementDecl cell{};
  cell.layout.sizing = KitSizing{kit_fixed(kDateWidth), kit_fit(0, 0)};
  cell.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_XS);
  cell.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&cell);
  if (r.has_receipt) {
    // The receipt belongs to the record, not to the row's place in this wallet's list.
    kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_TX_RECEIPT, r.index));
    // With a receipt, an empty date stays blank and the search icon is what remains to show the
    // link. The "Unknown date" text is used only for rows without a receipt.
    text_key(theme, or_empty(r.date), THEME_COLOUR_ACCENT_2, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
    ui_icon(theme, ICON_SEARCH, colour(theme, THEME_COLOUR_ACCENT_2),
            ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - kRowIconShrink);
  } else {
    text_key(theme, empty(r.date) ? "Unknown date" : r.date, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S,
             THEME_METRIC_FONT_ID_BODY);
  }
  kit_close();
}

// The colour is passed in rather than looked up, so the icon and the amount in the same row share
// one value.
void type_cell(const TransactionViewRow& r, uint32_t row_colour, const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl cell{};
  cell.layout.sizing = KitSizing{kit_fixed(kTypeWidth), kit_fit(0, 0)};
  cell.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_XS);
  cell.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&cell);
  ui_icon(theme, row_icon(r.direction), row_colour, ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - kRowIconShrink);
  text_key(theme, or_empty(r.type), THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

// n is the row's place in the drawn list and serves only to make element ids unique. The record
// itself is known by r.index, which the receipt action carries.
void table_row(const TransactionViewRow& r, int32_t n, const ThemeRecord* theme) {
  kit_open(kit_idi("tx_row", static_cast<uint32_t>(n)));
  const bool hovered = kit_hovered();
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  // No side padding, because the list around the rows already adds it.
  row.layout.padding = KitPadding{0, 0, space_s, space_s};
  row.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_M);
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  row.background_color = hover_fill(theme, hovered);
  kit_configure(&row);

  const uint32_t row_colour = colour(theme, row_colour_key(r.direction));
  date_cell(r, n, theme);
  type_cell(r, row_colour, theme);
  // An empty description gets a placeholder, while an empty amount or balance leaves its cell
  // blank.
  ui_table_cell(theme, empty(r.description) ? "\xE2\x80\x94" : r.description, colour(theme, THEME_COLOUR_TEXT_MUTED), 0,
                ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), 0);
  ui_table_cell(theme, or_empty(r.amount), row_colour, 1, ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM),
                kMoneyWidth);
  ui_table_cell(theme, or_empty(r.balance), colour(theme, THEME_COLOUR_TEXT), 1,
                ui_widget_metric(theme, THEME_METRIC_FONT_ID_BODY), kMoneyWidth);
  kit_close();
}

void table(const ViewModel* view, const ThemeRecord* theme) {
  column_headings(theme);

  kit_open(kit_id("tx_list"));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)},
                KitPadding{space_l, space_l, 0, metric16(theme, THEME_METRIC_SPACE_M)}, 0);
  // Clamps at both ends so that the loop stays inside tx_rows: -1 gives 0, and a count above
  // VIEW_TX_ROWS gives VIEW_TX_ROWS. While loading with no rows yet, the headings stand over an
  // empty list.
  const int32_t count = view->tx_row_count < 0              ? 0
                        : view->tx_row_count > VIEW_TX_ROWS ? VIEW_TX_ROWS
                                                            : view->tx_row_count;
  for (int32_t n = 0; n < count; n++) table_row(view->tx_rows[n], n, theme);
  kit_close();
  // The scrollbar finds its list by name, so this string must equal the id opened above.
  ui_scrollbar(theme, "tx_list");
}

// ---- Receipt modal ------------------------------------------------------------------

void receipt_header(const ViewModel* view, const ThemeRecord* theme) {
  // Opens the row that the last kit_close of this function ends.
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  ui_icon_default(theme, ICON_RECEIPT, colour(theme, THEME_COLOUR_ACCENT_2));

  kit_open_anonymous();
  KitElementDecl titles{};
  titles.layout.child_gap = kTitleGap;
  titles.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&titles);
  text_key(theme, "Transaction receipt", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  text_key(theme, or_empty(view->receipt_subtitle), THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_XS,
           THEME_METRIC_FONT_ID_BODY);
  kit_close();

  ui_spacer();
  // No label is passed, so the button shows the icon alone.
  ui_button(theme, "modal_close", ICON_X, nullptr, UI_ACTION_MODAL_CLOSE, 0, colour(theme, THEME_COLOUR_TEXT_MUTED),
            ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

void receipt_body(const ViewModel* view, const ThemeRecord* theme, float window_height) {
  kit_open(kit_id("receipt_body"));
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  KitElementDecl body{};
  // The body grows with its text between the two limits. At a window height of 900 that is 120 to
  // 540, and longer text scrolls within the clip set below.
  body.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(kBodyMinHeight, kBodyHeightShare * window_height)};
  body.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  body.layout.direction = KIT_TOP_TO_BOTTOM;
  body.background_color = kcolour(theme, THEME_COLOUR_SURFACE);
  body.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  body.border = border_key(theme, THEME_COLOUR_DIVIDER);
  body.clip.vertical = true;
  body.clip.kit_scroll = true;
  kit_configure(&body);
  // Loading is tested first, so an error left from an earlier request is not shown while a new one
  // runs.
  if (view->receipt_loading) {
    text_key(theme, "Loading receipt...", THEME_COLOUR_TEXT_MUTED, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  } else if (!empty(view->receipt_error)) {
    text_key(theme, view->receipt_error, THEME_COLOUR_WARN, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  } else {
    // The receipt is laid out as the controller rendered it: its own line
    // breaks only, so the indented keys stay aligned.
    KitTextConfig config{};
    config.color = kcolour(theme, THEME_COLOUR_TEXT);
    config.font_id = metric16(theme, THEME_METRIC_FONT_ID_BODY);
    config.font_size = metric16(theme, THEME_METRIC_FONT_SIZE_S);
    config.wrap_mode = KIT_WRAP_NEWLINES;
    kit_text(kit_str(or_empty(view->receipt_body)), &config);
  }
  kit_close();
}

}  // namespace

void ui_transactions_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  header_row(view, theme);
  // Independent of the body below: the warning can stand above an error, a table or the empty
  // state.
  if (!empty(view->tx_partial_warning)) partial_error_line(ctx, view, theme);
  // The order matters. An error hides rows that were loaded before it, and loading with no rows
  // shows the table, so the "no transactions" message appears only once loading has ended.
  if (!empty(view->tx_error))
    error_box(view, theme);
  else if (view->tx_loading || view->tx_row_count > 0)
    table(view, theme);
  else
    empty_state(ctx, view, theme);
}

void ui_receipt_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view || !view->receipt_open) return;
  float width = 0, height = 0;
  window_size(ctx, &width, &height);
  scrim_open("modal_scrim", width, height, KIT_ATTACH_TO_ROOT, kScrimZ);
  // Attaches to the element that is open now, the scrim, so it must come before the dialog is
  // opened.
  on_click(UI_ACTION_SCRIM, 0);

  kit_open(kit_id("modal"));
  // A window 1000 wide gives 500, which is raised to 620. At 1240 the half is exactly 620, and at
  // 1600 the dialog is 800 wide.
  const float half = width / 2;
  dialog_box(theme, KitSizing{kit_fixed(half > kModalMinWidth ? half : kModalMinWidth),
                              kit_fit(0, kModalHeightShare * height)});
  receipt_header(view, theme);
  // Takes the window's height because the body's limit is a share of the window.
  receipt_body(view, theme, height);
  kit_close();

  // Closes the scrim left open by scrim_open; the close before it ended the dialog.
  kit_close();
}
