/*
 * Draws the wallet pane: a header with the first wallet's total, a strip of tabs, and a scrolling
 * body that holds either the wallet overview or one of the action forms, plus the panel with an
 * action's result. ui_wallet_pane runs these parts in screen order, and all they show comes from
 * the view model, with nothing kept here between frames. Clicks are only registered as an action
 * with a number. Elements nest by call order, so each open needs its close before the next sibling
 * starts, and helpers that open a row or box leave the closing to their caller.
 */
#include "gui/screens/wallet_screen.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bindings/core_ops_records.h"
#include "bindings/gui_helpers.h"
#include "core/amount_text.h"
#include "gui/screens/ui_table.h"
#include "gui/screens/wallet_forms.h"
#include "gui/screens/wallet_parts.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"

using namespace wallet_parts;

namespace {

// tab_strip sends a tab's position as its number and body switches on these values, so they have
// to follow the order of kTabs.
constexpr int32_t kTabOverview = 0, kTabAdd = 1, kTabWithdraw = 2, kTabAuthenticate = 3, kTabBackup = 4;
// wallet_count cuts longer lists to this, so wallets past the eighth are not drawn.
constexpr int32_t kMaxWallets = 8;
constexpr uint16_t kTitleGap = 2;
constexpr uint16_t kTabGap = 2;
constexpr uint16_t kChipGap = 2;
constexpr float kResultMaxWidth = 760;
constexpr uint16_t kTableRowGap = 2;
// Used by the heading and the rows alike, which is what keeps the result table's columns aligned.
constexpr float kWalletColumn = 140, kValueColumn = 150;
constexpr uint16_t kReceiptPadY = 2;
constexpr int32_t kReceiptIconShrink = 4;
// Limits the grouped digits; it has to stay below kAmountSize, the size of the buffer they are
// written to.
constexpr size_t kDenomCut = 30;
constexpr size_t kAmountSize = 32;

const char* const kNoWallet = "No wallet found. Core creates the Default wallet on first run.";
const char* const kHint =
    "Fracked coins are repaired by Authenticate. Limbo coins were interrupted mid-transfer; core re-checks them on the "
    "next deposit.";

// "%s TK" with the amount as tk_format_amount writes it.
const char* tk_text(UiContext* ctx, double tk) {
  // This buffer is gone when the function returns, so the text handed back is the one
  // ui_frame_printf makes, not the buffer itself.
  char amount[kAmountSize];
  tk_format_amount(amount, sizeof amount, tk);
  return ui_frame_printf(ctx, "%s TK", amount);
}

// A fixed-size record text that may lack its terminator, as a text.
template <size_t N>
const char* bounded(UiContext* ctx, const char (&field)[N]) {
  // memchr looks at no more than N bytes, so a field filled to the end is not read beyond it. A
  // terminated field is returned as it is, without a copy, and so lives only as long as its
  // record. Otherwise "%.*s" stops after N characters: a full char[8] gives its 8 characters.
  if (std::memchr(field, '\0', N)) return field;
  return ui_frame_printf(ctx, "%.*s", static_cast<int>(N), field);
}

// A null list or a count of zero or less gives 0, and 12 wallets give 8. A result of at least 1
// therefore means wallets is not null, which header and overview rely on before they read
// wallets[0].
int32_t wallet_count(const ViewModel* view) {
  if (!view->wallets || view->wallet_count <= 0) return 0;
  return view->wallet_count > kMaxWallets ? kMaxWallets : view->wallet_count;
}

// ---- Header and tabs -------------------------------------------------------------------

void header(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  kit_open_anonymous();
  header_box(theme);

  open_column(kTitleGap, false);
  text(theme, "Wallet", colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  // Starts with the wording for no wallets and is replaced below once there is one. During a
  // refresh with known wallets the old total therefore stays, and only the "Loading..." chip tells
  // that it is being read again.
  const char* subtitle = view->wallets_loading ? "Reading wallets..." : "No wallet";
  if (wallet_count(view) >= 1) {
    const BalanceInfo& first = view->wallets[0];
    char amount[kAmountSize];
    tk_format_amount(amount, sizeof amount, first.total_value);
    // \xC2\xB7 is the middle dot in UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in any hex digits that followed.
    subtitle = ui_frame_printf(ctx, "%s wallet \xC2\xB7 %s TK", bounded(ctx, first.wallet_name), amount);
  }
  text(theme, subtitle, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();

  ui_spacer();
  if (view->wallets_loading)
    ui_chip_colored(theme, "Loading...", colour(theme, THEME_COLOUR_CHIP_BG), colour(theme, THEME_COLOUR_TEXT_MUTED));
  ui_button(theme, "wallet_refresh", ICON_REFRESH_CW, "Refresh", UI_ACTION_REFRESH, 0, colour(theme, THEME_COLOUR_TEXT),
            metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

void tab(const ThemeRecord* theme, const char* id, const char* label_text, const char* glyph, int32_t number,
         bool selected) {
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_m = metric16(theme, THEME_METRIC_SPACE_M);
  // open_tab registers the click and opens a second, inner element when the tab is selected, so
  // close_tab below must get the same `selected` or the nesting goes wrong.
  open_tab(theme, kit_id(id), KitPadding{space_l, space_l, space_m, space_m}, metric16(theme, THEME_METRIC_SPACE_S),
           selected, UI_ACTION_WALLET_TAB, number);
  ui_icon_default(theme, glyph, colour(theme, selected ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_TEXT_MUTED));
  text(theme, label_text, colour(theme, selected ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED),
       THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  close_tab(selected);
}

void tab_strip(const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  kit_open_anonymous();
  // The outer box only adds the side margins: strip_open paints its background and border over its
  // own whole box, so the space has to come from around it.
  KitElementDecl outer{};
  outer.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  outer.layout.padding = KitPadding{space_l, space_l, 0, 0};
  kit_configure(&outer);

  strip_open(theme, KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, kTabGap);
  struct Tab {
    const char* id;
    const char* label;
    const char* glyph;
  };
  // An entry's position is its tab number, both compared with wallet_tab and sent on a click:
  // "Withdraw" is at position 2, which is kTabWithdraw. Moving an entry without its constant would
  // open another tab's body.
  static const Tab kTabs[] = {
      {"wtab_overview", "Overview", ICON_WALLET},   {"wtab_add", "Add funds", ICON_DOWNLOAD},
      {"wtab_withdraw", "Withdraw", ICON_SEND},     {"wtab_auth", "Authenticate", ICON_SHIELD_CHECK},
      {"wtab_backup", "Backup", ICON_FILE_ARCHIVE},
  };
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof kTabs / sizeof kTabs[0]); i++)
    tab(theme, kTabs[i].id, kTabs[i].label, kTabs[i].glyph, i, view->wallet_tab == i);
  // Closes the strip that strip_open left open; the next close ends the outer box.
  kit_close();

  kit_close();
}

// ---- Body ------------------------------------------------------------------------------------

void notice(const UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const char* text_of_notice = view->wallet_notice;
  // Leaves before anything is opened, so an unwanted notice takes no room and needs no close.
  if (!screen_parts::notice_wanted(ctx, text_of_notice)) return;
  kit_open_anonymous();
  screen_parts::warn_box(theme);
  text(theme, text_of_notice, colour(theme, THEME_COLOUR_WARN), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

void wallet_card(UiContext* ctx, const ThemeRecord* theme, const BalanceInfo& wallet, int32_t index) {
  // The first wallet is known by its place in the list alone; that gives it the highlighted fill,
  // the accent border and the "default" chip.
  const bool first = index == 0;
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  // The index is part of the id, so that the cards don't share one.
  kit_open(kit_idi("wallet_card", static_cast<uint32_t>(index)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_XS);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = kcolour(theme, first ? THEME_COLOUR_ROW_SELECTED : THEME_COLOUR_SURFACE);
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = border_all(colour(theme, first ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER));
  kit_configure(&d);

  const uint32_t text_colour = colour(theme, THEME_COLOUR_TEXT), muted = colour(theme, THEME_COLOUR_TEXT_MUTED),
                 warn = colour(theme, THEME_COLOUR_WARN);
  open_row(space_s);
  ui_icon_default(theme, ICON_WALLET, colour(theme, THEME_COLOUR_ACCENT_2));
  text(theme, bounded(ctx, wallet.wallet_name), text_colour, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  if (first) ui_chip(theme, "default", muted);
  // Just an exact 0 counts as offline; any other value shows no chip.
  if (wallet.online == 0) ui_chip(theme, "offline", warn);
  ui_spacer();
  text(theme, tk_text(ctx, wallet.total_value), text_colour, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  kit_close();

  open_row(metric16(theme, THEME_METRIC_SPACE_L));
  // One buffer serves the three amounts in turn. This works because each text is built by
  // ui_frame_printf before the buffer is overwritten with the next amount.
  char amount[kAmountSize];
  tk_format_amount(amount, sizeof amount, wallet.bank_value);
  text(theme, ui_frame_printf(ctx, "Bank %d coins \xC2\xB7 %s TK", wallet.bank_notes, amount), muted,
       THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  tk_format_amount(amount, sizeof amount, wallet.fracked_value);
  // The warning colour follows the number of coins, not their value, here and for limbo coins
  // below.
  text(theme, ui_frame_printf(ctx, "Fracked %d \xC2\xB7 %s TK", wallet.fracked_notes, amount),
       wallet.fracked_notes != 0 ? warn : muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  tk_format_amount(amount, sizeof amount, wallet.limbo_value);
  text(theme, ui_frame_printf(ctx, "Limbo %d \xC2\xB7 %s TK", wallet.limbo_notes, amount),
       wallet.limbo_notes != 0 ? warn : muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();

  const char* path = bounded(ctx, wallet.wallet_path);
  // An empty path gets no text element, and so no gap below the amounts either.
  if (*path)
    text(theme, path, colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

void denomination_chip(UiContext* ctx, const ThemeRecord* theme, const CoinBreakdownLine& line) {
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M);
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  d.layout.child_gap = kChipGap;
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = kcolour(theme, THEME_COLOUR_CHIP_BG);
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  text(theme, ui_frame_printf(ctx, "%d", line.coin_count), colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_M,
       THEME_METRIC_FONT_ID_STRONG);
  char denomination[kAmountSize];
  // The count stands above the denomination: 3 coins of 0.1 show "3" over "x 0.1 TK".
  ui_wallet_denomination_text(line.denomination_value, denomination, sizeof denomination);
  text(theme, ui_frame_printf(ctx, "x %s TK", denomination), colour(theme, THEME_COLOUR_TEXT_MUTED),
       THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

void overview(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const int32_t count = wallet_count(view);
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  // Without a wallet a single line is all this tab shows, the result panel included in what is
  // left out. Past this return wallets[0] exists, which the register below needs.
  if (count == 0) {
    text(theme, view->wallets_loading ? "Reading wallets..." : kNoWallet, muted, THEME_METRIC_FONT_SIZE_S,
         THEME_METRIC_FONT_ID_BODY);
    return;
  }
  ui_wallet_result_panel(ctx, view, theme);

  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  open_column(space_s, true);
  for (int32_t i = 0; i < count; i++) wallet_card(ctx, theme, view->wallets[i], i);
  kit_close();

  const BalanceInfo& first = view->wallets[0];
  // The count comes from the record, so it is cut to the array limit before it is used as an
  // index. Zero or less drops the whole register, its label too.
  int32_t lines = first.breakdown.line_count;
  if (lines > CORE_MAX_BREAKDOWN_LINES) lines = CORE_MAX_BREAKDOWN_LINES;
  if (lines > 0) {
    label(theme, ui_frame_printf(ctx, "%s wallet register: coins by denomination (Bank + Fracked)",
                                 bounded(ctx, first.wallet_name)));
    kit_open_anonymous();
    KitElementDecl row{};
    row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    row.layout.child_gap = space_s;
    kit_configure(&row);
    for (int32_t i = 0; i < lines; i++) denomination_chip(ctx, theme, first.breakdown.lines[i]);
    kit_close();
  }
  text(theme, kHint, colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
}

void body(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  // ui_wallet_pane passes this id to ui_scrollbar, so the two strings have to change together.
  kit_open(kit_id("wallet_body"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.layout.padding =
      KitPadding{space_l, space_l, metric16(theme, THEME_METRIC_SPACE_S), metric16(theme, THEME_METRIC_SPACE_M)};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_M);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  // Content taller than the pane is clipped and scrolled instead of stretching the pane; the grow
  // sizing above gives it the room that is left.
  d.clip.vertical = true;
  d.clip.kit_scroll = true;
  kit_configure(&d);
  // Comes before the switch so that a notice heads whichever tab is open.
  notice(ctx, view, theme);
  switch (view->wallet_tab) {
    case kTabAdd:
      ui_wallet_add_funds_form(ctx, view, theme);
      break;
    case kTabWithdraw:
      ui_wallet_withdraw_form(ctx, view, theme);
      break;
    case kTabAuthenticate:
      ui_wallet_authenticate_form(ctx, view, theme);
      break;
    case kTabBackup:
      ui_wallet_backup_form(ctx, view, theme);
      break;
    case kTabOverview:
    // A tab number outside the known ones shows the overview instead of an empty body.
    default:
      overview(ctx, view, theme);
      break;
  }
  kit_close();
}

// ---- Result panel ------------------------------------------------------------------------------

void open_table_row(const ThemeRecord* theme, bool heading) {
  // Leaves the row open for the caller to fill with cells and close. A heading differs only by the
  // 1 px line along its bottom edge.
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{0, 0, space_xs, space_xs};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_M);
  if (heading) d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{0, 0, 0, 1}};
  kit_configure(&d);
}

// The result record has no per-wallet time-out flag, so the rows pass 0.
void result_row(UiContext* ctx, const ThemeRecord* theme, const char* name, double authentic, double counterfeit,
                int32_t timed_out) {
  open_table_row(theme, false);
  const int32_t medium = metric(theme, THEME_METRIC_FONT_ID_MEDIUM);
  ui_table_cell(theme, timed_out ? ui_frame_printf(ctx, "%s (timed out)", name) : name,
                colour(theme, THEME_COLOUR_TEXT), 0, medium, kWalletColumn);
  ui_table_cell(theme, tk_text(ctx, authentic), colour(theme, THEME_COLOUR_ACCENT_2), 1, medium, kValueColumn);
  // Any amount above zero turns this cell to the warning colour; zero stays muted.
  ui_table_cell(theme, tk_text(ctx, counterfeit),
                colour(theme, counterfeit > 0 ? THEME_COLOUR_WARN : THEME_COLOUR_TEXT_MUTED), 1,
                metric(theme, THEME_METRIC_FONT_ID_BODY), kValueColumn);
  kit_close();
}

void result_table(UiContext* ctx, const ThemeRecord* theme, const WalletActionResult& result) {
  // Cut to the array limit before indexing. With no lines the function leaves before it opens
  // anything, so an action without wallet lines shows no bare heading.
  int32_t rows = result.wallet_line_count;
  if (rows > CORE_MAX_ACTION_WALLET_LINES) rows = CORE_MAX_ACTION_WALLET_LINES;
  if (rows <= 0) return;
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{0, 0, metric16(theme, THEME_METRIC_SPACE_XS), 0};
  d.layout.child_gap = kTableRowGap;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  open_table_row(theme, true);
  ui_table_header_cell(theme, "Wallet", 0, kWalletColumn);
  ui_table_header_cell(theme, "Authentic", 1, kValueColumn);
  ui_table_header_cell(theme, "Counterfeit", 1, kValueColumn);
  kit_close();
  for (int32_t i = 0; i < rows; i++) {
    const WalletActionLine& line = result.wallet_lines[i];
    // value_a lands under "Authentic" and value_b under "Counterfeit", so this argument order and
    // that of the heading cells have to agree.
    result_row(ctx, theme, bounded(ctx, line.name), line.value_a, line.value_b, 0);
  }
  kit_close();
}

// `done`: the coins are in the locker; otherwise some are or may be.
void locker_key_row(const ThemeRecord* theme, const char* key, bool done) {
  open_row(metric16(theme, THEME_METRIC_SPACE_M));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open_anonymous();
  KitElementDecl box{};
  box.layout.padding = KitPadding{space_l, space_l, space_s, space_s};
  box.background_color = kcolour(theme, THEME_COLOUR_CHIP_BG);
  box.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  box.border = border_all(colour(theme, THEME_COLOUR_ACCENT));
  kit_configure(&box);
  text(theme, key, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  kit_close();
  // The action carries 0 and not the key, so its handler has to get the key from elsewhere.
  ui_button(theme, "wallet_copy_key", ICON_COPY, "Copy key", UI_ACTION_WALLET_COPY, 0, colour(theme, THEME_COLOUR_TEXT),
            metric(theme, THEME_METRIC_FONT_SIZE_S));
  label(theme, done ? "Give this key to the receiver. Anyone holding it can download the coins."
                    : "Keep this key: coins are or may be in its locker. Anyone holding it can download them.");
  kit_close();
}

void receipt_row(const ThemeRecord* theme, const char* path) {
  const uint32_t accent_2 = colour(theme, THEME_COLOUR_ACCENT_2);
  // A path with "Receipts" anywhere in it, matched with case, becomes a button that opens the
  // receipt. Any other, such as a backup folder like /home/u/backup, is plain text with nothing to
  // click.
  if (!std::strstr(path, "Receipts")) {
    text(theme, path, accent_2, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
    return;
  }
  kit_open(kit_id("wallet_receipt"));
  // kit_hovered asks about the element just opened, so it belongs after kit_open and before the
  // kit_configure that uses the fill chosen from it.
  const bool hovered = kit_hovered();
  const uint16_t space_xs = metric16(theme, THEME_METRIC_SPACE_XS);
  const KitElementDecl d = screen_parts::button_decl(space_xs, kReceiptPadY, space_xs, hover_fill(theme, hovered),
                                                     metricf(theme, THEME_METRIC_RADIUS_S));
  kit_configure(&d);
  on_click(UI_ACTION_WALLET_RECEIPT, 0);
  ui_icon(theme, ICON_SEARCH, accent_2, metric(theme, THEME_METRIC_ICON_SIZE) - kReceiptIconShrink);
  open_column(0, false);
  text(theme, path, accent_2, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_MEDIUM);
  label(theme, "Click to view the receipt");
  kit_close();
  kit_close();
}

}  // namespace

// Writes a denomination with no more decimals than it needs. Values from 1 up are rounded to a
// whole number and grouped, smaller ones keep decimals, and zero or a negative value gives "0".
// With a null buffer or size 0 nothing is written.
void ui_wallet_denomination_text(double value, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  char out[kAmountSize] = "0";
  if (value >= 1) {
    // "%.0f" writes the largest double with 309 digits, so 400 bytes hold any finite value.
    char digits[400];
    std::snprintf(digits, sizeof digits, "%.0f", value);
    amount_text_group_digits(digits, out, kDenomCut);
  } else if (value > 0) {
    // Stays at 8 when none of the tries from 0 to 7 decimals reaches the first significant digit,
    // as for 0.00000001.
    int precision = 8;
    for (int p = 0; p <= 7; p++) {
      // Looks for the fewest decimals that show the first significant digit. For 0.01 the products
      // are 0.01, 0.1 and 1, so p = 2 passes and the text is "0.01". The bound is a little under 1
      // because a value like 0.1 is not exact in binary and its product may fall just short.
      if (value * std::pow(10.0, p) >= 0.999999) {
        precision = p;
        break;
      }
    }
    std::snprintf(out, sizeof out, "%.*f", precision, value);
  }
  // Cuts the text to the caller's size and always terminates it.
  std::snprintf(buffer, size, "%s", out);
}

void ui_wallet_result_panel(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // An action of 0 stands for no result, so the panel, its dismiss button included, is not drawn
  // at all. overview puts it above the wallet cards.
  if (!ctx || !view || !view->wallet_result || view->wallet_result->action == 0) return;
  const WalletActionResult& result = *view->wallet_result;
  const bool ok = result.done != 0;
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_id("wallet_result"));
  KitElementDecl d{};
  // Grows with the pane but stops at kResultMaxWidth.
  d.layout.sizing = KitSizing{kit_grow(0, kResultMaxWidth), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  d.layout.child_gap = space_s;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.background_color = kcolour(theme, THEME_COLOUR_NAV_BG);
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = border_all(colour(theme, ok ? THEME_COLOUR_ACCENT : THEME_COLOUR_WARN));
  kit_configure(&d);

  open_row(space_s);
  ui_icon_default(theme, ok ? ICON_CHECK : ICON_CIRCLE_HELP,
                  colour(theme, ok ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_WARN));
  const char* title = bounded(ctx, result.headline);
  // An empty headline is replaced by a plain word chosen from the done flag, so the panel never
  // lacks a title.
  text(theme, *title ? title : (ok ? "Done" : "Failed"), colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_BODY,
       THEME_METRIC_FONT_ID_MEDIUM);
  ui_spacer();
  ui_button(theme, "wallet_dismiss", ICON_X, nullptr, UI_ACTION_WALLET_DISMISS, 0,
            colour(theme, THEME_COLOUR_TEXT_MUTED), metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();

  const char* detail = bounded(ctx, result.detail);
  // A non-empty short_result is shown as a locker key and takes the place of the path, which then
  // gets no row of its own.
  const char* key = bounded(ctx, result.short_result);
  const char* path = bounded(ctx, result.path);
  // A detail that only names the path (a backup's folder) is said once, by
  // the path's row below.
  const bool path_row = !*key && *path;
  // With no key, a detail equal to the path, say both /home/u/backup, is skipped. With a key the
  // same detail stays, since the path's row won't be drawn to repeat it.
  if (*detail && !(path_row && std::strcmp(detail, path) == 0))
    text(theme, detail, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  result_table(ctx, theme, result);

  // A failed action can still have a key, and it is shown then too, because coins may already be
  // in the locker; `ok` only changes the wording beside it.
  if (*key)
    locker_key_row(theme, key, ok);
  else if (*path)
    receipt_row(theme, path);
  kit_close();
}

void ui_wallet_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Without a context or view nothing is opened, so the caller's own nesting stays intact.
  if (!ctx || !view) return;
  header(ctx, view, theme);
  tab_strip(view, theme);
  body(ctx, view, theme);
  // Drawn after the body is closed, as its sibling, so the bar is not clipped or scrolled along
  // with the content.
  ui_scrollbar(theme, "wallet_body");
}
