/*
 * Lays out the setup wizard as a full-window root around one centred card, and picks the page
 * inside the card from the view's setup stage. The pages share a heading row, paragraphs, notices
 * and a bottom row, and differ in what they put between them. The code keeps no state between
 * frames: it reads the view model and theme, and each button only registers a SETUP index. Every
 * element opened must be closed again in the same call chain, and several helpers leave theirs
 * open on purpose for the caller to fill. Helpers that draw conditionally, such as the offline
 * offer, test the view themselves, so pages can call them without a check.
 */
#include "gui/screens/setup_screen.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/screens/setup_screen_parts.h"
#include "gui/setup_wizard.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"

using namespace setup_parts;

namespace {

constexpr float kNarrowBelow = 940;  // layout widths below this get a card of width - 32
constexpr float kNarrowMargin = 32;
constexpr float kWideCard = 900;
// Used as the total while the view reports zero or less, so the fraction never divides by zero;
// three finished checks then read as 50%.
constexpr int32_t kDefaultCheckCount = 6;
constexpr float kBarHeight = 6, kBarRadius = 3;
// Height limits of the disclaimer box: one short line still gets 80, and a long text stops at 380
// and scrolls inside.
constexpr float kDisclaimerMin = 80, kDisclaimerMax = 380;
constexpr int32_t kHeadingIconExtra = 8;
// The key_state word for which offline_offer draws its button.
constexpr const char* kCandidate = "candidate";
constexpr const char* kDefaultProduct = "Ombrix";

// A row across the card, children centred vertically, `space_s` apart.
void full_row_open(const ThemeRecord* theme, const char* id) {
  // The row stays open on return; the caller adds the children and must call kit_close. The
  // checking block passes a null id for its title row.
  screen_parts::open_id(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_S);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// Product and version fall back separately: a status with version "3.1" and no program name gives
// "Ombrix 3.1", and a null status gives the default product with the built-in version text.
const char* version_chip_text(UiContext* ctx, const SetupStatus* status) {
  const char* product = status && !empty(status->program) ? status->program : kDefaultProduct;
  const char* version = status && !empty(status->current_version) ? status->current_version : VIEW_VERSION_TEXT;
  return ui_frame_printf(ctx, "%s %s", product, version);
}

// A null status or an empty disclaimer falls back to the about text.
void disclaimer_text_box(const ViewModel* view, const ThemeRecord* theme) {
  const SetupStatus* status = view->setup_status;
  const char* text = status && !empty(status->disclaimer) ? status->disclaimer : app_about_text();
  kit_open(kit_id("setup_disclaimer_text"));
  KitElementDecl d{};
  const uint16_t m = metric16(theme, THEME_METRIC_SPACE_M);
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(kDisclaimerMin, kDisclaimerMax)};
  d.layout.padding = KitPadding{m, m, m, m};
  d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_SURFACE));
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_S));
  // The height is capped, so a longer text has to be clipped to the box; the scroll flag lets the
  // wheel reach the rest.
  d.clip.vertical = true;
  d.clip.kit_scroll = true;
  kit_configure(&d);
  ui_text(theme, text, colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_BODY),
          metric(theme, THEME_METRIC_FONT_ID_BODY));
  kit_close();
}

// Stage 1 once the disclaimer is accepted.
void progress_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // There is no accept button here, because this page is chosen only after acceptance; Quit is the
  // one action left.
  heading_row(ctx, view, theme, ICON_SERVER, THEME_COLOUR_ACCENT_2, "Setting up", true);
  ui_setup_checking(ctx, view, theme);
  ui_setup_notices(ctx, theme, view);
  bottom_row_open(theme);
  bottom_row_quit_close(theme);
}

// Stage 2, and stage 1 before the disclaimer is accepted.
void disclaimer_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  heading_row(ctx, view, theme, ICON_CIRCLE_HELP, THEME_COLOUR_WARN, "Disclaimer", true);
  disclaimer_text_box(view, theme);
  const SetupStatus* status = view->setup_status;
  // While the checks run, their progress block takes the place of the update line. An available
  // update is therefore announced only once the stage has moved on to the disclaimer itself.
  if (view->setup_stage == SETUP_STAGE_CHECKING) {
    ui_setup_checking(ctx, view, theme);
  } else if (status && status->update_available) {
    ui_setup_paragraph(theme,
                       ui_frame_printf(ctx, "A newer version is available: %s (this is %s).", status->latest_version,
                                       status->current_version),
                       colour(theme, THEME_COLOUR_ACCENT_2), metric(theme, THEME_METRIC_FONT_SIZE_XS));
  }
  offline_offer(theme, view);
  ui_setup_notices(ctx, theme, view);
  bottom_row_open(theme);
  // Busy is passed as false, so the disclaimer can be accepted even while a setup job runs.
  primary_button(theme, "setup_accept", ICON_CHECK, "I understand, continue", SETUP_ACCEPT, false);
  bottom_row_quit_close(theme);
}

// This page calls neither the notices nor the offline offer, so a setup error or a candidate
// identity does not show here. Its button sends the same SETUP_CONTINUE index as the identity
// page, under a different id.
void usb_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  heading_row(ctx, view, theme, ICON_LOCK, THEME_COLOUR_WARN, "USB drive not detected", false);
  ui_setup_paragraph(theme,
                     "This installation is configured to run from a USB drive so the coin files stay with it. Plug "
                     "the drive in and start Ombrix from there, or continue with the local folder.",
                     colour(theme, THEME_COLOUR_TEXT_MUTED), metric(theme, THEME_METRIC_FONT_SIZE_S));
  // The status names the folder the installation runs from as its root.
  const SetupStatus* status = view->setup_status;
  if (status && !empty(status->root_path))
    ui_setup_paragraph(theme, ui_frame_printf(ctx, "Running from %s", status->root_path),
                       colour(theme, THEME_COLOUR_TEXT_DIM), metric(theme, THEME_METRIC_FONT_SIZE_XS));
  bottom_row_open(theme);
  primary_button(theme, "setup_usb_continue", nullptr, "Continue anyway", SETUP_CONTINUE, false);
  bottom_row_quit_close(theme);
}

// The bottom row is closed directly instead of through bottom_row_quit_close, which is why this
// page has no Quit button.
void identity_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  heading_row(ctx, view, theme, ICON_SHIELD_CHECK, THEME_COLOUR_OK, "Your Ombrix identity is ready", false);
  const SetupStatus* status = view->setup_status;
  // The status address wins when it is filled in; otherwise the view's is used, which may be null
  // and is then drawn as empty text.
  const char* address = status && !empty(status->identity_address) ? status->identity_address : view->identity_address;
  ui_text(theme, address ? address : "", colour(theme, THEME_COLOUR_ACCENT_2), metric(theme, THEME_METRIC_FONT_SIZE_M),
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
  ui_setup_paragraph(theme,
                     "Core can check the identity coin against the KALDU now and repair it if some servers disagree. "
                     "You can also do this later from Wallet > Authenticate.",
                     colour(theme, THEME_COLOUR_TEXT_MUTED), metric(theme, THEME_METRIC_FONT_SIZE_S));
  offline_offer(theme, view);
  ui_setup_notices(ctx, theme, view);
  // A running job dims the main button but removes the heal button altogether, since the plain
  // button call takes no busy flag.
  const bool busy = view->security_busy != 0;
  bottom_row_open(theme);
  primary_button(theme, "setup_continue", ICON_CHECK, "Open my mailbox", SETUP_CONTINUE, busy);
  if (!busy)
    ui_button(theme, "setup_heal", ICON_SHIELD_CHECK, "Check and heal the coin", UI_ACTION_SETUP, SETUP_HEAL,
              colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared pieces

namespace setup_parts {

// The chip decides the width of the row: it must grow across the card for the spacer to push the
// chip to the far edge, while a row without a chip just fits its icon and title. The view is read
// only for the chip's text.
void heading_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const char* glyph,
                 int32_t glyph_colour_key, const char* title, bool chip) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{chip ? kit_grow(0, 0) : kit_fit(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_S);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
  ui_icon(theme, glyph, colour(theme, glyph_colour_key), metric(theme, THEME_METRIC_ICON_SIZE) + kHeadingIconExtra);
  ui_text(theme, title, colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_L),
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
  if (chip) {
    ui_spacer();
    ui_chip(theme, version_chip_text(ctx, view->setup_status), colour(theme, THEME_COLOUR_TEXT_MUTED));
  }
  kit_close();
}

// Fixes the action to SETUP, so `index` alone tells the presses apart.
void primary_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t index,
                    bool busy) {
  screen_parts::accent_button(theme, id, glyph, label, UI_ACTION_SETUP, index, busy);
}

// Must be paired with bottom_row_quit_close, or with a plain kit_close on a page without Quit.
void bottom_row_open(const ThemeRecord* theme) { full_row_open(theme, "setup_bottom"); }

// The spacer takes up the free width, so Quit ends up at the right edge, apart from the page's own
// buttons.
void bottom_row_quit_close(const ThemeRecord* theme) {
  ui_spacer();
  ui_button(theme, "setup_quit", ICON_X, "Quit", UI_ACTION_SETUP, SETUP_QUIT, colour(theme, THEME_COLOUR_TEXT),
            metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

void offline_offer(const ThemeRecord* theme, const ViewModel* view) {
  const SetupStatus* status = view->setup_status;
  // The null test comes first because the last test reads key_state through the pointer. The word
  // must match exactly.
  if (!status || view->security_busy || std::strcmp(status->key_state, kCandidate) != 0) return;
  ui_setup_paragraph(theme, "Opening offline leaves coin operations disabled until the KALDU confirms your password.",
                     colour(theme, THEME_COLOUR_WARN), metric(theme, THEME_METRIC_FONT_SIZE_S));
  ui_button(theme, "setup_offline", nullptr, "Open without checking (offline)", UI_ACTION_SETUP, SETUP_OFFLINE,
            colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_S));
}

// Opens and configures the box, so the caller goes straight to its children and ends with
// kit_close. `padding` and `gap` are sizes already looked up, whereas `radius_key` is a theme
// metric key resolved here.
void surface_box_open(const ThemeRecord* theme, const char* id, uint16_t padding, uint16_t gap, int32_t radius_key) {
  kit_open(kit_id(id));
  box_column(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, padding, gap, colour(theme, THEME_COLOUR_SURFACE),
             metricf(theme, radius_key), colour(theme, THEME_COLOUR_DIVIDER));
}

}  // namespace setup_parts

// ---------------------------------------------------------------------------
// Public blocks

void ui_setup_paragraph(const ThemeRecord* theme, const char* text, uint32_t c, int32_t font_size) {
  // The growing wrapper gives the text the full card width to wrap in. A null text is drawn as an
  // empty one.
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  ui_text_body(theme, text ? text : "", c, font_size);
  kit_close();
}

void ui_setup_password_row(const ThemeRecord* theme, const char* glyph, const char* label, int32_t busy) {
  primary_button(theme, "setup_password_go", glyph, label, SETUP_PASSWORD_GO, busy != 0);
}

void ui_setup_checking(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view) return;
  const int32_t total = view->setup_checks_total > 0 ? view->setup_checks_total : kDefaultCheckCount;
  int32_t done = view->setup_step;
  // Keeps the step within 0 and total, so the fraction stays between 0 and 1: step -2 counts as 0,
  // and step 7 of 4 counts as 4.
  if (done < 0) done = 0;
  if (done > total) done = total;
  const float fraction = static_cast<float>(done) / static_cast<float>(total);

  const uint16_t m = metric16(theme, THEME_METRIC_SPACE_M);
  surface_box_open(theme, "setup_checking", m, m, THEME_METRIC_RADIUS_S);

  full_row_open(theme, nullptr);
  ui_icon_default(theme, ICON_SERVER, colour(theme, THEME_COLOUR_ACCENT_2));
  ui_text(theme, "Checking this installation...", colour(theme, THEME_COLOUR_TEXT),
          metric(theme, THEME_METRIC_FONT_SIZE_M), metric(theme, THEME_METRIC_FONT_ID_STRONG));
  ui_spacer();
  // Adding 0.5 before the cast rounds to the nearest percent: 2 of 3 gives 66.67 + 0.5, cut to 67,
  // and 1 of 3 gives 33.83, cut to 33.
  ui_text_body(theme, ui_frame_printf(ctx, "%d%%", static_cast<int32_t>(100.0f * fraction + 0.5f)),
               colour(theme, THEME_COLOUR_TEXT_MUTED), metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();

  const screen_parts::TrackBar bar{.id = "setup_check_bar",
                                   .fill_id = "setup_check_fill",
                                   .height = kBarHeight,
                                   .radius = kBarRadius,
                                   .colour = colour(theme, THEME_COLOUR_CHIP_BG),
                                   .fill_colour = colour(theme, THEME_COLOUR_ACCENT)};
  screen_parts::track_bar(bar, fraction);

  ui_text_body(theme, view->setup_step_label ? view->setup_step_label : "", colour(theme, THEME_COLOUR_TEXT_MUTED),
               metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
}

// The two lines are decided separately, so an error and a success text can show together.
void ui_setup_notices(UiContext* ctx, const ThemeRecord* theme, const ViewModel* view) {
  if (!view) return;
  const char* error = view->setup_error;
  // The same text beside its field needs no second line.
  if (screen_parts::notice_wanted(ctx, error)) {
    kit_open(kit_id("setup_error"));
    screen_parts::warn_box(theme);
    ui_text_body(theme, error, colour(theme, THEME_COLOUR_WARN), metric(theme, THEME_METRIC_FONT_SIZE_S));
    kit_close();
  }
  if (!empty(view->setup_info)) {
    full_row_open(theme, "setup_notice");
    ui_icon_default(theme, ICON_CHECK, colour(theme, THEME_COLOUR_OK));
    ui_setup_paragraph(theme, view->setup_info, colour(theme, THEME_COLOUR_TEXT_MUTED),
                       metric(theme, THEME_METRIC_FONT_SIZE_S));
    kit_close();
  }
}

// Needs the layout width in the context before the call. A null context or view draws nothing at
// all.
void ui_setup_wizard(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!ctx || !view) return;
  kit_open(kit_id("setup_root"));
  KitElementDecl root{};
  root.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  root.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  root.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_BACKGROUND));
  kit_configure(&root);

  const float width = ctx->layout_dims[0];
  const uint16_t xl = metric16(theme, THEME_METRIC_SPACE_XL);
  kit_open(kit_id("setup_card"));
  KitElementDecl card{};
  // At width 939 the card is 907 wide, and at 940 it takes the fixed 900. A window narrower than
  // the margin would give a negative width, which the next line raises to 0.
  const float card_width = width < kNarrowBelow ? width - kNarrowMargin : kWideCard;
  card.layout.sizing = KitSizing{kit_fixed(card_width > 0 ? card_width : 0), kit_fit(0, 0)};
  card.layout.padding = KitPadding{xl, xl, xl, xl};
  card.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_M);
  card.layout.direction = KIT_TOP_TO_BOTTOM;
  card.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_NAV_BG));
  card.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
  card.border = border_all(colour(theme, THEME_COLOUR_DIVIDER));
  kit_configure(&card);

  switch (view->setup_stage) {
    case SETUP_STAGE_CHECKING:
      // Before acceptance the running checks share the page with the disclaimer, so the user can
      // read and accept it without waiting for them.
      if (view->setup_disclaimer_accepted)
        progress_page(ctx, view, theme);
      else
        disclaimer_page(ctx, view, theme);
      break;
    case SETUP_STAGE_DISCLAIMER: disclaimer_page(ctx, view, theme); break;
    case SETUP_STAGE_USB_MISSING: usb_page(ctx, view, theme); break;
    case SETUP_STAGE_PASSWORD: password_page(ctx, view, theme); break;
    case SETUP_STAGE_COINS: coins_page(ctx, view, theme); break;
    case SETUP_STAGE_IDENTITY_READY: identity_page(ctx, view, theme); break;
    // An unknown stage keeps the empty card on screen, so the opens and closes around the switch
    // stay balanced.
    default:
      ui_text_body(theme, "", colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_BODY));
      break;
  }
  kit_close();
  kit_close();
}
