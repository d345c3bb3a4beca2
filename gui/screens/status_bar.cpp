/*
 * Lays out the status strip, the warning rows and the toast afresh on each call, from the view
 * model and the theme alone; no state is kept here between calls. Elements nest through a strict
 * sequence: open, configure, add children, close, so an open without its close would swallow what
 * follows. A status item is opened by a shared helper that also registers its click, then filled
 * with bars or an icon and a text, and closed by the caller. Dividers are separate siblings,
 * placed together with the item they set apart, so that an absent item leaves no stray line.
 */
#include "gui/screens/status_bar.h"

#include <cstring>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// Matches the 32 bits of the health mask: the last bar has index 31, and a shift by 32 would be
// undefined. Raising this needs a wider mask as well.
constexpr int32_t kMaxBars = 32;
constexpr int32_t kDefaultNodeCount = 25;
constexpr uint16_t kBarGap = 2;
constexpr float kBarRadius = 1;
constexpr uint16_t kItemPadY = 2;
constexpr float kItemRadius = 4;
constexpr float kDividerExtra = 6;
constexpr float kDot = 8;
constexpr float kDotRadius = 4;
constexpr int32_t kWideBarWidth = 5;
constexpr float kCompactBelow = 1500, kCompactBelowWideBars = 2200;
// Counted in bytes, not characters, so a head with multi-byte characters shows fewer than 63 of
// them.
constexpr int32_t kCoinHeadMax = 63;
constexpr float kToastOffsetY = 16;
constexpr int16_t kToastZ = 20;

// Settings flag 256 with section 4 (Network); folder 6 is the sending pane;
// destination 2 the wallet; security 3 removes the coin-file encryption, 2
// adds it.
constexpr int32_t kNetworkSection = 260;
constexpr int32_t kSendingFolder = 6;
constexpr int32_t kWalletDest = 2;
constexpr int32_t kSecurityDecrypt = 3, kSecurityEncrypt = 2;

int32_t small_icon(const ThemeRecord* theme) { return ui_widget_metric(theme, THEME_METRIC_ICON_SIZE) - 2; }

// Opens a clickable status item; the caller closes it.
void item_open(const ThemeRecord* theme, const char* id, int32_t kind, int32_t index) {
  // The element has to be open before the hover query, because the fill chosen below depends on
  // whether this very item is under the pointer.
  kit_open(kit_id(id));
  const bool hovered = kit_hovered();
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  const KitElementDecl d = button_decl(space_s, kItemPadY, ui_widget_metric16(theme, THEME_METRIC_SPACE_XS),
                                       hover_fill(theme, hovered), kItemRadius);
  kit_configure(&d);
  // Registered while the item is still open, so the click belongs to it and not to the strip
  // around it.
  on_click(kind, index);
}

void item_divider(const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing =
      KitSizing{kit_fixed(1),
                kit_fixed(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_NODE_BAR_HEIGHT)) + kDividerExtra)};
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  kit_close();
}

void dot(uint32_t c) { filled_box(nullptr, kDot, kDot, c, kDotRadius); }

// Takes metric keys, not a pixel size and a font id; both are looked up in the theme here. Passing
// a plain number would select some unrelated metric.
void run(const ThemeRecord* theme, const char* text, uint32_t c, int32_t size_key, int32_t font_key) {
  ui_text(theme, text, c, ui_widget_metric(theme, size_key), ui_widget_metric(theme, font_key));
}

// The coin-file text: its last word coloured by the protection state, the
// words before it muted; the whole text muted without such a split.
void coin_text(UiContext* ctx, const ThemeRecord* theme, const char* text, uint32_t state_colour) {
  const uint32_t muted = ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED);
  // The search starts at the second byte, so a blank at the very front does not count as a split:
  // " leading" stays one muted run. The check for an empty text keeps text + 1 from pointing past
  // the terminator.
  const char* last_blank = text[0] ? strrchr(text + 1, ' ') : nullptr;
  if (!last_blank) {
    run(theme, text, muted, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
    return;
  }
  // The head excludes the blank itself: "Coin files encrypted" has its last blank at index 10,
  // giving "Coin files" and "encrypted".
  int32_t head = static_cast<int32_t>(last_blank - text);
  if (head > kCoinHeadMax) {
    // text[head] is the first byte left out. While it is a UTF-8 continuation byte the cut lies
    // inside a character, so it moves back to that character's lead byte.
    head = kCoinHeadMax;
    // Never cut inside a character.
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  }
  // The head is not terminated at the cut, so it is formatted into text obtained from the frame
  // context; the last word runs to the original terminator and is passed on directly.
  run(theme, ui_frame_printf(ctx, "%.*s", head, text), muted, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
  run(theme, last_blank + 1, state_colour, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
}

// Shared by wallet, lockers and staked: all three open the wallet and show their figure in the OK
// colour, so these items never signal a warning by colour.
void money_item(UiContext* ctx, const ThemeRecord* theme, const char* id, const char* glyph, const char* text) {
  item_open(theme, id, UI_ACTION_DEST, kWalletDest);
  ui_icon(theme, glyph, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), small_icon(theme));
  ui_name_address_text(theme, ctx, text, ui_widget_colour(theme, THEME_COLOUR_OK));
  kit_close();
}

}  // namespace

void ui_status_node_bars(const ThemeRecord* theme, uint32_t mask, int32_t count, int32_t good) {
  if (count <= 0) return;
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.child_gap = kBarGap;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  const float width = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_NODE_BAR_WIDTH));
  const float height = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_NODE_BAR_HEIGHT));
  // Clamping before the loop keeps the shift below in range; a count of 40 yields 32 bars.
  const int32_t bars = count < kMaxBars ? count : kMaxBars;
  for (int32_t i = 0; i < bars; i++) {
    // A count without a per-node mask marks its first `good` bars.
    const bool ok = mask != 0 ? ((mask >> i) & 1u) != 0 : i < good;
    // A mask of 0 means that no mask is known, not that all are down, so the count decides then.
    // With mask 0b101 and count 3 the bars are good, bad, good, whatever `good` says.
    kit_open_anonymous();
    KitElementDecl bar{};
    bar.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
    bar.corner_radius = ui_radius_all(kBarRadius);
    bar.background_color = ui_color_from_rgba(ui_widget_colour(theme, ok ? THEME_COLOUR_OK : THEME_COLOUR_DIVIDER));
    kit_configure(&bar);
    kit_close();
  }
  kit_close();
}

void ui_status_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  // The comparison is strict: bars exactly 5 wide keep the 1500 limit, bars of 6 move it to 2200,
  // since 25 or more wider bars take up much more of the strip.
  const float threshold =
      ui_widget_metric(theme, THEME_METRIC_NODE_BAR_WIDTH) > kWideBarWidth ? kCompactBelowWideBars : kCompactBelow;
  const bool compact = ctx->layout_dims[0] < threshold;
  const uint32_t ok = ui_widget_colour(theme, THEME_COLOUR_OK), warn = ui_widget_colour(theme, THEME_COLOUR_WARN);
  const uint32_t muted = ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED);

  // The fallback serves both the number of bars and the comparison below, so with no total known
  // 25 nodes up count as healthy and 24 as a warning.
  const int32_t node_count = view->nodes_total > 0 ? view->nodes_total : kDefaultNodeCount;
  item_open(theme, "status_kaldu", UI_ACTION_SETTINGS_SECTION, kNetworkSection);
  ui_status_node_bars(theme, view->node_mask, node_count, view->nodes_up);
  ui_name_address_text(theme, ctx, view->status_nodes_text, view->nodes_up >= node_count ? ok : warn);
  kit_close();
  item_divider(theme);

  item_open(theme, "status_ombrix", UI_ACTION_SETTINGS_SECTION, kNetworkSection);
  if (view->servers_total > 0)
    ui_status_node_bars(theme, view->server_mask, view->servers_total, view->servers_up);
  else
    ui_icon(theme, ICON_SERVER, muted, small_icon(theme));
  // Without the test for at least one server, 0 up of 0 would pass as complete and be coloured OK.
  const bool servers_ok = view->servers_total >= 1 && view->servers_up >= view->servers_total;
  ui_name_address_text(theme, ctx, view->status_servers_text, servers_ok ? ok : warn);
  kit_close();
  item_divider(theme);

  if (view->sending_total > 0) {
    item_open(theme, "status_sending", UI_ACTION_FOLDER, kSendingFolder);
    ui_icon(theme, ICON_SEND, muted, small_icon(theme));
    ui_name_address_text(theme, ctx, view->sending_summary,
                         view->sending_state == 3 ? warn : ui_widget_colour(theme, THEME_COLOUR_TEXT));
    kit_close();
    // In the compact strip no item follows before the spacer, so a divider here would separate
    // nothing.
    if (!compact) item_divider(theme);
  }

  if (!compact) {
    const bool encrypted = view->coin_files_encrypted != 0;
    // The click offers the opposite of the present state: encrypted files lead to removing the
    // encryption, plain ones to adding it.
    item_open(theme, "status_coin", UI_ACTION_SECURITY, encrypted ? kSecurityDecrypt : kSecurityEncrypt);
    ui_icon(theme, encrypted ? ICON_LOCK : ICON_LOCK_OPEN, encrypted ? ok : warn, small_icon(theme));
    // The placeholder goes through the same split as a real text, so "unknown" still takes the
    // colour of the protection state.
    coin_text(ctx, theme, empty(view->status_coin_files_text) ? "Coin files unknown" : view->status_coin_files_text,
              encrypted ? ok : warn);
    kit_close();

    item_divider(theme);
    money_item(ctx, theme, "status_wallet", ICON_WALLET,
               empty(view->status_wallet_text) ? "Wallet --" : view->status_wallet_text);
    if (!empty(view->status_lockers_text)) {
      item_divider(theme);
      money_item(ctx, theme, "status_lockers", ICON_COINS, view->status_lockers_text);
    }
    if (!empty(view->status_staked_text)) {
      item_divider(theme);
      money_item(ctx, theme, "status_staked", ICON_COINS, view->status_staked_text);
    }

    if (!empty(view->status_error_text)) {
      item_divider(theme);
      // Opened by hand instead of through item_open, because that would register a click and a
      // hover fill; this chip is for reading only.
      kit_open(kit_id("status_error"));
      const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
      const KitElementDecl d = button_decl(space_s, metric16(theme, THEME_METRIC_SPACE_XS), space_s,
                                           kcolour(theme, THEME_COLOUR_CHIP_BG), metricf(theme, THEME_METRIC_RADIUS_S));
      kit_configure(&d);
      dot(warn);
      run(theme, view->status_error_text, warn, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
      kit_close();
    }
  }

  ui_spacer();

  if (!compact) {
    const uint32_t dim = ui_widget_colour(theme, THEME_COLOUR_TEXT_DIM);
    // A null version becomes an empty string, since null must not reach %s; the strip then shows a
    // bare "v".
    run(theme, ui_frame_printf(ctx, "v%s", view->version_text ? view->version_text : ""), dim,
        THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
    // Mode 0 shows no indicator, 2 shows "Live", and any other value falls through to "Polling"
    // with a dim dot.
    if (view->live_mode != 0) {
      kit_open_anonymous();
      const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
      KitElementDecl d{};
      d.layout.padding = KitPadding{space_s, space_s, 0, 0};
      d.layout.child_gap = ui_widget_metric16(theme, THEME_METRIC_SPACE_XS);
      d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
      kit_configure(&d);
      const bool live = view->live_mode == 2;
      dot(live ? ok : dim);
      ui_name_address_text_default(theme, ctx, live ? "Live" : "Polling");
      kit_close();
    }
  }

  ui_button(theme, "status_refresh", ICON_REFRESH_CW, compact ? "Refresh" : "Refresh status", UI_ACTION_REFRESH, 1,
            ui_widget_colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS));
}

namespace {

// One full-width warning row under the menu bar.
void warn_banner(const ThemeRecord* theme, const char* id, const char* text_id, const char* text) {
  kit_open(kit_id(id));
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl outer{};
  outer.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  // No padding at the bottom, so two stacked banners are set apart by the top padding of the
  // second alone.
  outer.layout.padding = KitPadding{space_s, space_s, space_s, 0};
  kit_configure(&outer);
  kit_open(kit_id(text_id));
  // Styles the element just opened, so it has to stand between that open and the text.
  screen_parts::warn_box(theme);
  ui_text_body(theme, text, ui_widget_colour(theme, THEME_COLOUR_WARN), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
  kit_close();
}

}  // namespace

void ui_receiver_banner(UiContext*, const ViewModel* view, const ThemeRecord* theme) {
  if (!view) return;
  // The two conditions are independent: both rows appear, this one first, when both texts are set.
  // Their ids differ, which keeps the elements distinct in one frame.
  if (!empty(view->receiver_refused_text)) warn_banner(theme, "receiver_banner", "receiver_banner_text", view->receiver_refused_text);
  if (!empty(view->locker_note_text)) warn_banner(theme, "locker_banner", "locker_banner_text", view->locker_note_text);
}

void ui_toast(UiContext*, const ViewModel* view, const ThemeRecord* theme) {
  if (!view || empty(view->toast_text)) return;
  kit_open(kit_id("toast"));
  const uint16_t space_m = ui_widget_metric16(theme, THEME_METRIC_SPACE_M);
  KitElementDecl outer{};
  // Grows across the whole window so that the centre alignment below centres the box on the
  // window, however long its text.
  outer.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  outer.layout.padding = KitPadding{space_m, space_m, space_m, space_m};
  outer.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  // Attached to the root, the toast takes no room in the window's normal flow, so panes do not
  // shift when it comes and goes.
  outer.floating.attach_to = KIT_ATTACH_TO_ROOT;
  outer.floating.offset = KitVec2{0, kToastOffsetY};
  outer.floating.z_index = kToastZ;
  kit_configure(&outer);

  // The visible box is a child fitted to its text; the outer element stays without a fill and
  // merely positions it.
  kit_open_anonymous();
  const uint16_t space_l = ui_widget_metric16(theme, THEME_METRIC_SPACE_L), space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl box{};
  box.layout.padding = KitPadding{space_l, space_l, space_s, space_s};
  box.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_CHIP_FILLED));
  box.corner_radius = ui_radius_all(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_RADIUS_L)));
  box.border =
      KitBorderConfig{ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_ACCENT)), KitBorderWidth{1, 1, 1, 1}};
  kit_configure(&box);
  run(theme, view->toast_text, ui_widget_colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S,
      THEME_METRIC_FONT_ID_MEDIUM);
  kit_close();

  kit_close();
}
