// The setup wizard's coin-file password page (with the registry repair page)
// and its bring-coins-in page.
#include <cstring>

#include "gui/lookup_tables.h"
#include "gui/screens/setup_screen.h"
#include "gui/screens/setup_screen_parts.h"
#include "gui/screens/wallet_forms.h"
#include "gui/setup_wizard.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"

using namespace setup_parts;

namespace {

// Value of setup_status->key_state that makes password_page draw the registry repair page instead
// of the coin password page.
constexpr const char* kRegistryError = "registry_error";
// Slot numbers passed to ui_text_field. The password and confirm fields can be on screen together,
// so each needs its own number.
constexpr int32_t kFieldPassword = 15, kFieldConfirm = 16, kFieldLockerKey = 17;
constexpr float kFieldHeight = 44;
constexpr uint16_t kLabelGap = 4;
constexpr float kKeyBoxWidth = 260;
constexpr int32_t kListedMax = 6;  // names and found folders listed under a mode
// One index serves both the link text shown in buy_box and its copy action, so what is shown and
// what is copied stay on the same entry.
constexpr int32_t kPurchaseLink = 3;

uint32_t muted(const ThemeRecord* theme) { return colour(theme, THEME_COLOUR_TEXT_MUTED); }
int32_t size_s(const ThemeRecord* theme) { return metric(theme, THEME_METRIC_FONT_SIZE_S); }
int32_t size_xs(const ThemeRecord* theme) { return metric(theme, THEME_METRIC_FONT_SIZE_XS); }

// Fixes the normal text colour for the secondary buttons on both pages. A null glyph is passed for
// buttons without an icon, and kind and index together name the action sent.
void small_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
                  int32_t index, int32_t font_size) {
  ui_button(theme, id, glyph, label, kind, index, colour(theme, THEME_COLOUR_TEXT), font_size);
}

// Leaves a row open. The caller must end it with kit_close after adding its children, or whatever
// is drawn next lands inside the row.
void row_open(const ThemeRecord* theme, KitAlignY align) {
  screen_parts::open_row(metric16(theme, THEME_METRIC_SPACE_S), true, align);
}

// ---------------------------------------------------------------------------
// Stage 4

void registry_page(const ViewModel* view, const ThemeRecord* theme) {
  ui_setup_paragraph(theme,
                     "Ombrix cannot save the wallet registry. Restore write access to the mailbox folder, then "
                     "retry. This repair does not need a coin password.",
                     colour(theme, THEME_COLOUR_TEXT), size_s(theme));
  // The status carries no failure text of its own: the folder that could
  // not be written is the detail shown.
  ui_setup_paragraph(theme, view->setup_status ? view->setup_status->root_path : "", muted(theme), size_s(theme));
  // Retry uses the same row helper as Unlock and Encrypt on the coin password page. Here only the
  // icon and label differ, and the busy flag is passed straight from the view.
  ui_setup_password_row(theme, ICON_REFRESH_CW, "Retry registry save", view->security_busy);
}

// Draws a label above its field in a column of its own, closed before returning. A null text is
// drawn as an empty field.
void password_box(UiContext* ctx, const ThemeRecord* theme, const char* label, const char* id, int32_t slot,
                  const char* text, int32_t caret, int32_t anchor, int32_t focused) {
  screen_parts::open_column(kLabelGap, true);
  ui_text_body(theme, label, muted(theme), size_xs(theme));
  ui_text_field(ctx, theme, id, slot, text ? text : "", caret, kFieldHeight, anchor, focused, 0, nullptr, ICON_LOCK);
  kit_close();
}

void coin_password_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // This one flag picks between two forms of the page: choosing a new password for plain-text
  // files, or entering the existing one for encrypted files. Heading, file count, fields and
  // button label all follow it.
  const bool offer = view->setup_offer_encryption != 0;
  const bool busy = view->security_busy != 0;
  const SetupStatus* status = view->setup_status;
  heading_row(ctx, view, theme, ICON_LOCK, THEME_COLOUR_ACCENT_2,
              offer ? "Protect your coin files" : "Coin-file password", false);
  // Without a status record both counts fall back to 0, so the page still draws.
  const int32_t plaintext = status ? status->plaintext_file_count : 0;
  const int32_t encrypted = status ? status->encrypted_file_count : 0;
  const char* explanation =
      offer ? ui_frame_printf(ctx,
                              "%d coin file%s in your wallets are stored in plain text. Choose a password; core "
                              "encrypts them and asks for it at every start. There is no recovery if you lose it.",
                              plaintext, plural(plaintext))
            : ui_frame_printf(ctx, "%d encrypted coin file%s. Enter the password to unlock them for this session.",
                              encrypted, plural(encrypted));
  ui_setup_paragraph(theme, explanation, muted(theme), size_s(theme));

  password_box(ctx, theme, "Password", "setup_password", kFieldPassword, view->setup_password,
               view->setup_password_caret, view->setup_password_anchor, view->setup_password_focused);
  // The second field appears only when a new password is being chosen; unlocking needs just one.
  // The page draws both fields but does not compare them.
  if (offer) {
    password_box(ctx, theme, "Confirm password", "setup_confirm", kFieldConfirm, view->setup_confirm,
                 view->setup_confirm_caret, view->setup_confirm_anchor, view->setup_confirm_focused);
    small_button(theme, "setup_generate", nullptr, "Generate passphrase", UI_ACTION_SETUP, SETUP_GENERATE,
                 size_s(theme));
    ui_setup_paragraph(theme, "Back up first. If you lose this password your coins cannot be recovered.",
                       colour(theme, THEME_COLOUR_TEXT_DIM), size_xs(theme));
  }
  offline_offer(theme, view);
  ui_setup_notices(ctx, theme, view);

  bottom_row_open(theme);
  // Busy is tested first, so "Working..." replaces the label in either form of the page. Otherwise
  // offer decides between encrypting and unlocking.
  ui_setup_password_row(theme, ICON_LOCK_OPEN, busy ? "Working..." : offer ? "Encrypt my coin files" : "Unlock",
                        busy ? 1 : 0);
  // Skipping is possible only while encryption is being offered, and the button disappears while
  // work is running. The unlock form never shows it.
  if (offer && !busy) small_button(theme, "setup_skip", nullptr, "Not now", UI_ACTION_SETUP, SETUP_SKIP, size_s(theme));
  bottom_row_quit_close(theme);
}

// ---------------------------------------------------------------------------
// Stage 5

struct ModeTab {
  const char* id;
  const char* label;
  // Compared with the view's setup_key_state to decide which tab is highlighted.
  int32_t mode;
  // Sent as the UI_ACTION_SETUP index when the tab is used. It is a separate value from mode, so
  // the two must not be swapped.
  int32_t index;
};

// The files, folder and old-coins tabs send the same index as the button inside their own panel,
// so opening "Old coins" requests the same scan as "Look for older programs". The locker tab
// differs: its panel's button sends SETUP_LOCKER. A new tab also needs a case in bring_box, or its
// panel stays empty.
constexpr ModeTab kModeTabs[] = {
    {"setup_m_locker", "Locker key", SETUP_METHOD_LOCKER_KEY, SETUP_METHOD_LOCKER},
    {"setup_m_files", "Coin files", SETUP_METHOD_COIN_FILES, SETUP_METHOD_FILES},
    {"setup_m_folder", "Folder", SETUP_METHOD_CHOSEN_FOLDER, SETUP_METHOD_FOLDER},
    {"setup_m_legacy", "Old coins", SETUP_METHOD_OLDER_PROGRAMS, SETUP_LEGACY_SCAN},
};

void mode_tab(const ThemeRecord* theme, const ModeTab& tab, bool current) {
  kit_open(kit_id(tab.id));
  // Hover is read after the element is opened and before it is configured, because the fill colour
  // set below depends on it.
  const bool hovered = kit_hovered();
  const uint16_t m = metric16(theme, THEME_METRIC_SPACE_M), s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d{};
  // Growing width lets the tabs share the row between them, while height follows the label and
  // padding.
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{m, m, s, s};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  // The current tab is tested before hover, so it keeps its accent fill under the pointer. Its
  // label below switches to the background colour to stand out against that fill.
  const int32_t fill = current ? THEME_COLOUR_ACCENT : hovered ? THEME_COLOUR_SURFACE_HOVER : THEME_COLOUR_CHIP_BG;
  d.background_color = ui_color_from_rgba(colour(theme, fill));
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = KitBorderConfig{ui_color_from_rgba(colour(theme, current ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER)),
                             KitBorderWidth{1, 1, 1, 1}};
  kit_configure(&d);
  // The tab changes nothing itself. It hands over a packed action, and the highlight moves once
  // setup_key_state in the view holds the new mode.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_SETUP, tab.index));
  ui_text(theme, tab.label, colour(theme, current ? THEME_COLOUR_BACKGROUND : THEME_COLOUR_TEXT), size_s(theme),
          metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();
}

void status_text(const ThemeRecord* theme, const char* text) { ui_text_body(theme, text, muted(theme), size_xs(theme)); }
void listed_text(const ThemeRecord* theme, const char* text) {
  ui_text_body(theme, text, colour(theme, THEME_COLOUR_TEXT_DIM), size_xs(theme));
}

void files_mode(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, bool busy) {
  ui_setup_paragraph(theme,
                     "Pick .bin or .stack files. Each coin is authenticated with the KALDU and filed as Bank, Fracked "
                     "or Counterfeit.",
                     muted(theme), size_xs(theme));
  // A negative count is treated as none, which keeps both the status text and the loop bound at
  // zero or above.
  const int32_t count = view->setup_file_count > 0 ? view->setup_file_count : 0;
  row_open(theme, KIT_ALIGN_Y_CENTER);
  if (!busy)
    small_button(theme, "setup_pick_files", ICON_PAPERCLIP, "Choose files", UI_ACTION_SETUP, SETUP_METHOD_FILES,
                 size_s(theme));
  status_text(theme, count > 0 ? ui_frame_printf(ctx, "%d file%s chosen", count, plural(count)) : "No files chosen yet");
  kit_close();
  int32_t listed = count < kListedMax ? count : kListedMax;
  // The list is held to the smallest of the count, kListedMax and VIEW_PICKED_FILES, so raising
  // kListedMax alone may not show more names. With 9 files chosen at most 6 are listed, while the
  // status text still says 9.
  if (listed > VIEW_PICKED_FILES) listed = VIEW_PICKED_FILES;
  // The name array itself may be null, in which case nothing is listed; a single null name is
  // drawn as an empty line.
  for (int32_t i = 0; i < listed && view->setup_file_names; i++) {
    const char* name = view->setup_file_names[i];
    listed_text(theme, name ? name : "");
  }
}

// Unlike files_mode, this shows only the chosen path and lists no contents. The picker button is
// dropped while busy, but the path stays visible.
void folder_mode(const ViewModel* view, const ThemeRecord* theme, bool busy) {
  ui_setup_paragraph(theme, "Every coin file in the folder is imported.", muted(theme), size_xs(theme));
  row_open(theme, KIT_ALIGN_Y_CENTER);
  if (!busy)
    small_button(theme, "setup_pick_folder", ICON_FOLDER_OPEN, "Choose folder", UI_ACTION_SETUP, SETUP_METHOD_FOLDER,
                 size_s(theme));
  status_text(theme, empty(view->setup_folder) ? "No folder chosen yet" : view->setup_folder);
  kit_close();
}

void locker_mode(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, bool busy) {
  ui_setup_paragraph(theme,
                     "A key you bought or were given (ABC-DEFG). The coins land in the Default wallet and the largest "
                     "becomes your address.",
                     muted(theme), size_xs(theme));
  // Bottom alignment puts the button level with the lower edge of the 44-high field.
  row_open(theme, KIT_ALIGN_Y_BOTTOM);
  // This wrapper pins the key field to kKeyBoxWidth. It needs its own kit_close before the button
  // is added, so that the button sits beside the box and not in it.
  kit_open_anonymous();
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_fixed(kKeyBoxWidth), kit_fit(0, 0)};
  kit_configure(&box);
  const FieldView& key = view->setup_locker_key;
  ui_text_field(ctx, theme, "setup_key", kFieldLockerKey, key.text ? key.text : "", key.caret, kFieldHeight,
                key.anchor, key.focused, 0, "ABC-DEFG", ICON_LOCK_OPEN);
  kit_close();
  if (!busy)
    small_button(theme, "setup_locker", ICON_DOWNLOAD, "Download and use", UI_ACTION_SETUP, SETUP_LOCKER,
                 size_s(theme));
  kit_close();
}

void legacy_mode(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, bool busy) {
  ui_setup_paragraph(theme,
                     ui_frame_printf(ctx, "%s keep their coins in your home folder. Their Bank and Fracked coins can "
                                          "be brought over.", WALLET_LEGACY_PROGRAMS),
                     muted(theme), size_xs(theme));
  // Clamped like the file count, so a negative value gives no rows.
  const int32_t found = view->legacy_folder_count > 0 ? view->legacy_folder_count : 0;
  row_open(theme, KIT_ALIGN_Y_CENTER);
  if (!busy)
    small_button(theme, "setup_legacy_scan", ICON_SEARCH, "Look for older programs", UI_ACTION_SETUP,
                 SETUP_LEGACY_SCAN, size_s(theme));
  // The count is shown only once setup_legacy is set. Until then a zero would read like the result
  // of a finished scan.
  if (view->setup_legacy) status_text(theme, ui_frame_printf(ctx, "%d folder%s with coins", found, plural(found)));
  kit_close();
  int32_t listed = found < kListedMax ? found : kListedMax;
  // The legacy arrays are read in parallel, with index i describing one folder in each, so the row
  // limit applies to all of them. If 10 folders are found, no more than 6 are listed.
  if (listed > VIEW_LEGACY_ROWS) listed = VIEW_LEGACY_ROWS;
  for (int32_t i = 0; i < listed; i++) {
    const int32_t files = view->legacy_file_count[i];
    listed_text(theme, ui_frame_printf(ctx, "%s  %s / %s  (%d file%s)", view->legacy_title[i] ? view->legacy_title[i] : "",
                                       view->legacy_subtitle[i] ? view->legacy_subtitle[i] : "",
                                       view->legacy_tag[i] ? view->legacy_tag[i] : "", files, plural(files)));
  }
  // The format takes the number first and the plural ending second; keep that order when rewording
  // it.
  ui_wallet_vault_notice(ctx, theme, view->legacy_skipped_encrypted,
                         "%d coin file%s sit in Vault folders. They are encrypted, so they are skipped: "
                         "decrypt them in the old program first.");
}

// Draws the tab row, then the panel for the current mode, then a shared import button if that mode
// uses one. It stays inside the surface box until the final kit_close.
void bring_box(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const bool busy = view->security_busy != 0;
  const int32_t mode = view->setup_key_state;
  surface_box_open(theme, "setup_bring", metric16(theme, THEME_METRIC_SPACE_M), metric16(theme, THEME_METRIC_SPACE_S),
                   THEME_METRIC_RADIUS_M);
  ui_text(theme, "Bring coins in", colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_BODY),
          metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  row_open(theme, KIT_ALIGN_Y_TOP);
  for (const ModeTab& tab : kModeTabs) mode_tab(theme, tab, tab.mode == mode);
  kit_close();

  // -1 means no shared import button. Locker mode leaves it so because its own "Download and use"
  // button starts the work.
  int32_t import_index = -1;
  switch (mode) {
    case SETUP_METHOD_COIN_FILES:
      files_mode(ctx, view, theme, busy);
      import_index = SETUP_IMPORT;
      break;
    case SETUP_METHOD_CHOSEN_FOLDER:
      folder_mode(view, theme, busy);
      import_index = SETUP_IMPORT;
      break;
    case SETUP_METHOD_LOCKER_KEY: locker_mode(ctx, view, theme, busy); break;
    case SETUP_METHOD_OLDER_PROGRAMS:
      legacy_mode(ctx, view, theme, busy);
      import_index = SETUP_LEGACY_IMPORT;
      break;
    // An unrecognised mode highlights no tab and draws neither a panel nor an import button,
    // leaving the tabs available to pick one.
    default: break;
  }
  // Files and folder modes share SETUP_IMPORT, while old coins use SETUP_LEGACY_IMPORT. Unlike the
  // picker buttons, this one stays while busy, with its label changed and the busy flag passed on.
  if (import_index >= 0)
    primary_button(theme, "setup_import", ICON_DOWNLOAD, busy ? "Working..." : "Import and use these coins",
                   import_index, busy);
  kit_close();
}

// Takes no view, so its content is the same whatever the wizard's state, including while work is
// running.
void buy_box(const ThemeRecord* theme) {
  surface_box_open(theme, "setup_buy", metric16(theme, THEME_METRIC_SPACE_M), metric16(theme, THEME_METRIC_SPACE_S),
                   THEME_METRIC_RADIUS_M);
  const uint32_t accent_2 = colour(theme, THEME_COLOUR_ACCENT_2);
  row_open(theme, KIT_ALIGN_Y_CENTER);
  ui_icon_default(theme, ICON_COINS, accent_2);
  ui_text(theme, "No coins yet? Buy some", colour(theme, THEME_COLOUR_TEXT), size_s(theme),
          metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();

  row_open(theme, KIT_ALIGN_Y_CENTER);
  kit_open_anonymous();
  KitElementDecl link{};
  // The link text takes the spare width, which pushes the copy button to the far end of the row.
  link.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&link);
  ui_text_body(theme, builtin_link_text(kPurchaseLink), accent_2, size_s(theme));
  kit_close();
  small_button(theme, "setup_copy_register", ICON_COPY, "Copy link", UI_ACTION_COPY_TEXT, kPurchaseLink,
               size_xs(theme));
  kit_close();

  ui_setup_paragraph(theme, "Open it in your browser. What you buy arrives as a locker code or coin files you bring back here.",
                     muted(theme), size_xs(theme));
  kit_close();
}

}  // namespace

namespace setup_parts {

void password_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // A missing status goes to the coin password page, which copes with null. The null test must
  // stay ahead of strcmp, which reads key_state through that pointer.
  if (view->setup_status && std::strcmp(view->setup_status->key_state, kRegistryError) == 0)
    registry_page(view, theme);
  else
    coin_password_page(ctx, view, theme);
}

// Call order is the order on screen. Notices come after both boxes, and bottom_row_open must be
// paired with bottom_row_quit_close, here with nothing added between them.
void coins_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  heading_row(ctx, view, theme, ICON_USER, THEME_COLOUR_ACCENT_2, "Welcome to Ombrix", false);
  ui_setup_paragraph(theme,
                     "Your Ombrix address is a Tavisk. There is none yet. Bring coins in, and the largest one worth at "
                     "least 1 TK becomes your address.",
                     muted(theme), size_s(theme));
  bring_box(ctx, view, theme);
  buy_box(theme);
  ui_setup_notices(ctx, theme, view);
  bottom_row_open(theme);
  bottom_row_quit_close(theme);
}

}  // namespace setup_parts
