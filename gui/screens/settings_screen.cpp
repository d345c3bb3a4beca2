/*
 * Builds the settings pane for one frame: a header with a close button, the list of sections, and
 * the chosen section in a scrolling column beside it. ui_settings_pane drives it: settings_section
 * in the view model decides which row is highlighted, how wide the content may be and which
 * section function runs. No state is kept here between frames; the text and numbers come from the
 * ViewModel, the looks from the theme, and a control only passes on an action kind with an index.
 * Elements nest strictly, so a function that returns early must first close what it opened.
 */
#include "gui/screens/settings_screen.h"

#include <cstring>

#include "bindings/core_ops_records.h"
#include "gui/lookup_tables.h"
#include "gui/screens/screen_parts.h"
#include "gui/screens/servers_section.h"
#include "gui/screens/themes_section.h"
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

// Also subtracted in ui_settings_content_width, so a change here moves the list and the content
// together.
constexpr float kSectionsWidth = 200;
// The servers section gets the wider cap because its tables have many columns. The minimum holds
// even when the window has less room than that.
constexpr float kContentCap = 900, kServersContentCap = 1600, kContentMin = 360;
constexpr uint16_t kHeaderTitleGap = 2, kSectionRowGap = 2, kChoiceGap = 4, kBarGap = 3, kGridEntryGap = 2;
constexpr float kDot = 8, kDotRadius = 4;
constexpr float kTrackHeight = 6, kTrackRadius = 3, kTrackMin = 24;
constexpr float kValueLabelWidth = 230;
// Equals the number of bits in the uint32_t masks. A higher limit would shift a mask by 32 or more
// in ui_status_dots, which is undefined.
constexpr int32_t kMaxBars = 32;
// Used both as the number of columns and as the number of entries per column in ui_node_grid, so
// the grid shows at most 5 * 5 = 25 entries, with indexes 0 to 24.
constexpr int32_t kGridColumns = 5;
// Stands in when the view reports a node total below 1, so the network section still has a row of
// nodes to draw.
constexpr int32_t kDefaultNodeCount = 25;
// These share UI_ACTION_SOUND with the sound choices, whose index is the choice number from 0 up.
// They must stay above sound_choice_count(), or a choice and a button would send the same index.
constexpr int32_t kSoundPreview = 100, kSoundQuieter = 101, kSoundLouder = 102;
// Indexes sent with UI_ACTION_UPDATE. They are a contract with the code that handles the action,
// so they can't be renumbered here alone.
constexpr int32_t kUpdateCheck = 0, kUpdateDownload = 1, kUpdateInstall = 2, kUpdateCancel = 3, kUpdateAnyway = 4;
constexpr int32_t kSecurityEncrypt = 2, kSecurityDecrypt = 3, kSecurityIdle = 5, kSecurityLock = 6, kSecurityReview = 7;
constexpr int32_t kRefreshNetwork = 1;

struct SectionEntry {
  const char* label;
  const char* glyph;
};
// The position is the section number: row i draws entry i and sends i as its action index, and
// section_content switches on the same number. Entry 4, "Network", therefore has to match case 4
// there. An entry left out would be zero-filled and give its row a null label.
constexpr SectionEntry kSections[SETTINGS_SECTION_COUNT] = {
    {"Title bar colour", ICON_PENCIL}, {"Alerts", ICON_BELL},    {"Software update", ICON_DOWNLOAD},
    {"Security", ICON_LOCK},           {"Network", ICON_SERVER}, {"About", ICON_CIRCLE_HELP},
    {"Ombrix servers", ICON_SERVER},   {"Theme", ICON_PALETTE},
};
// Position of "Software update" in kSections; it has to move with that entry, or the update dot
// lands on another row.
constexpr int32_t kUpdateSection = 2;

void title(const ThemeRecord* theme, const char* text) {
  ui_text(theme, text, colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_BODY),
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
}

// Either the glyph or the label may be null: the pane's close button has only a glyph, the two
// volume buttons only a label.
void button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind, int32_t index,
            int32_t colour_key = THEME_COLOUR_TEXT) {
  ui_button(theme, id, glyph, label, kind, index, colour(theme, colour_key), metric(theme, THEME_METRIC_FONT_SIZE_S));
}

void title_row(const ThemeRecord* theme, const char* text) {
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  title(theme, text);
  ui_spacer();
  kit_close();
}

// Leaves the card open, so the caller adds the contents and then calls kit_close, as
// section_content does. The SPACE_L padding set here is what alerts subtracts twice to find its
// inner width.
void card_open(const ThemeRecord* theme, float width) {
  kit_open_anonymous();
  box_column(KitSizing{kit_fixed(width), kit_fit(0, 0)}, metric16(theme, THEME_METRIC_SPACE_L),
             metric16(theme, THEME_METRIC_SPACE_M), colour(theme, THEME_COLOUR_SURFACE),
             metricf(theme, THEME_METRIC_RADIUS_M), colour(theme, THEME_COLOUR_DIVIDER));
}

// ---- Header and section list ----------------------------------------------------------

void header(const ViewModel* view, const ThemeRecord* theme) {
  kit_open(kit_id("settings_header"));
  header_box(theme);
  kit_open_anonymous();
  KitElementDecl column{};
  column.layout.direction = KIT_TOP_TO_BOTTOM;
  column.layout.child_gap = kHeaderTitleGap;
  kit_configure(&column);
  ui_text(theme, "Settings", colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_L),
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
  note(theme,
       view->settings_section == SETTINGS_SECTION_SERVERS
           ? "Add a server or choose which servers Ombrix uses."
           : "Changes apply and are kept on this machine as you make them.",
       THEME_COLOUR_TEXT_MUTED);
  kit_close();
  ui_spacer();
  // Closing has no action of its own; the button sends UI_ACTION_DEST with index 0.
  button(theme, "settings_close_pane", ICON_X, nullptr, UI_ACTION_DEST, 0, THEME_COLOUR_TEXT_MUTED);
  kit_close();
}

// A null offer, as before the first check, counts as no update.
bool updates_available(const ViewModel* view) { return view->update_offer && view->update_offer->update_available; }

void section_row(const ViewModel* view, const ThemeRecord* theme, int32_t index) {
  const bool selected = view->settings_section == index;
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_idi("settings_section", static_cast<uint32_t>(index)));
  // kit_hovered takes no id and answers for the element now open, so it must come after kit_open.
  // It must also come before kit_configure, because the fill depends on it.
  const bool hovered = kit_hovered();
  // Selection wins over hover, and a row that is neither keeps the zeroed colour.
  KitColor fill{};
  if (selected)
    fill = kcolour(theme, THEME_COLOUR_ROW_SELECTED);
  else if (hovered)
    fill = kcolour(theme, THEME_COLOUR_SURFACE_HOVER);
  KitElementDecl d =
      button_decl(metric16(theme, THEME_METRIC_SPACE_M), space_s, space_s, fill, metricf(theme, THEME_METRIC_RADIUS_M));
  // Replaces the sizing from button_decl so the row takes the full width of the list and can be
  // clicked anywhere along it.
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_SETTINGS_SECTION, index));
  ui_icon_default(theme, kSections[index].glyph,
                  colour(theme, selected ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_TEXT_MUTED));
  ui_text(theme, kSections[index].label, colour(theme, THEME_COLOUR_TEXT), metric(theme, THEME_METRIC_FONT_SIZE_S),
          metric(theme, selected ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY));
  if (index == kUpdateSection && updates_available(view)) {
    // The spacer takes up the free width, which puts the dot at the row's right edge.
    ui_spacer();
    filled_box(nullptr, kDot, kDot, colour(theme, THEME_COLOUR_ACCENT), kDotRadius);
  }
  kit_close();
}

void section_list(const ViewModel* view, const ThemeRecord* theme) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_id("settings_sections"));
  box_column(KitSizing{kit_fixed(kSectionsWidth), kit_fit(0, 0)}, space_s, kSectionRowGap,
             colour(theme, THEME_COLOUR_SURFACE), metricf(theme, THEME_METRIC_RADIUS_M),
             colour(theme, THEME_COLOUR_DIVIDER));
  for (int32_t i = 0; i < SETTINGS_SECTION_COUNT; i++) section_row(view, theme, i);
  kit_close();
}

// ---- Section 1: alerts ---------------------------------------------------------------------

void sound_choice(const ThemeRecord* theme, int32_t index, float width, bool selected) {
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_idi("sound_opt", static_cast<uint32_t>(index)));
  // Asked while the element is open and before it is configured, since the background below
  // depends on the answer.
  const bool hovered = kit_hovered();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(metricf(theme, THEME_METRIC_RADIUS_L));
  if (selected)
    d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_ACCENT_DIM));
  else if (hovered)
    d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_SURFACE_HOVER));
  // Only selection changes the border; hovering changes just the background, so the chosen sound
  // stays easy to tell from the one under the pointer.
  d.border = border_all(colour(theme, selected ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER));
  kit_configure(&d);
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_SOUND, index));
  ui_text(theme, sound_choice_label(index), colour(theme, selected ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED),
          metric(theme, THEME_METRIC_FONT_SIZE_S), metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();
}

void volume_track(const ThemeRecord* theme, int32_t volume) {
  // Clamping keeps the fraction given to track_bar within 0 to 1: a volume of 130 fills the track
  // as 1.0 and -5 becomes 0.
  if (volume < 0) volume = 0;
  if (volume > 100) volume = 100;
  track_bar(TrackBar{.id = "sound_volume_track",
                     .fill_id = "sound_volume_fill",
                     .min_width = kTrackMin,
                     .height = kTrackHeight,
                     .radius = kTrackRadius,
                     .colour = colour(theme, THEME_COLOUR_DIVIDER),
                     .fill_colour = colour(theme, THEME_COLOUR_ACCENT),
                     .fill_when_empty = true},
            static_cast<float>(volume) / 100.0f);
}

void alerts(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float width) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  title_row(theme, "Sounds");
  note(theme, "Played once for every message that arrives. Picking a sound previews it.", THEME_COLOUR_TEXT_MUTED);

  // The card was opened at `width` with SPACE_L padding on both sides, so that much is not
  // available to the choices.
  const float inner = width - 2.0f * metricf(theme, THEME_METRIC_SPACE_L);
  // Two choices and the gap between them fill one row exactly. With a padding of 16, a width of
  // 900 leaves 868 inside, and each choice gets (868 - 4) / 2 = 432.
  const float choice_width = (inner - kChoiceGap) / 2;
  const int32_t count = sound_choice_count();
  open_column(space_s, true);
  // Two choices to a row. With five sounds the rows start at 0, 2 and 4, and the `i < count` test
  // leaves the last row with a single choice at half width.
  for (int32_t first = 0; first < count; first += 2) {
    open_row(kChoiceGap);
    for (int32_t i = first; i < first + 2 && i < count; i++)
      sound_choice(theme, i, choice_width, i == view->sound_choice);
    kit_close();
  }
  kit_close();

  open_row(space_s);
  note(theme, "Volume", THEME_COLOUR_TEXT_MUTED);
  button(theme, "sound_quieter", nullptr, "-", UI_ACTION_SOUND, kSoundQuieter);
  volume_track(theme, view->sound_volume);
  button(theme, "sound_louder", nullptr, "+", UI_ACTION_SOUND, kSoundLouder);
  note(theme, ui_frame_printf(ctx, "%d%%", view->sound_volume), THEME_COLOUR_TEXT_MUTED);
  kit_close();

  // Choice 0 gets no preview button; the other choices do.
  if (view->sound_choice > 0) {
    open_row(space_s);
    button(theme, "sound_preview", ICON_BELL, "Preview", UI_ACTION_SOUND, kSoundPreview);
    kit_close();
  }
}

// ---- Section 2: software update -------------------------------------------------------------

void update_status_line(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const UpdateInfo* result = view->update_offer;
  const bool busy = view->update_busy != 0;
  // The order of these branches matters, because several flags can be set at once. A finished
  // download wins over everything, then a download in progress, then the outcome of the last
  // check, then its failure. Testing success earlier would hide the download progress and its
  // cancel button.
  if (result && result->staged_available) {
    // The cast makes the argument match %lld whatever integer type the size has.
    note(theme,
         ui_frame_printf(ctx, "Selected components are downloaded and verified (%lld bytes).",
                         static_cast<long long>(result->staged_size)),
         THEME_COLOUR_OK);
    note(theme,
         view->update_staged
             ? "It updates on quit. Recovery: run recover-ombrix.ps1 in your Client_Data/Updates folder."
             : "Update now installs and restarts Ombrix. Active transfers defer installation. Recovery: "
               "Client_Data/Updates/recover-ombrix.ps1.",
         THEME_COLOUR_TEXT_MUTED);
  } else if (result && busy && result->update_available) {
    note(theme, "Downloading selected components; verifying sizes and SHA-256...", THEME_COLOUR_ACCENT_2);
    if (result->message[0] != '\0') note(theme, result->message, THEME_COLOUR_TEXT_MUTED);
    // This is the only cancel button during a download, since update_buttons shows just a chip
    // while the view is busy.
    button(theme, "update_cancel_download", ICON_X, "Cancel update", UI_ACTION_UPDATE, kUpdateCancel);
  } else if (result && result->success) {
    // An offer that is not downloaded yet also carries its size in staged_size.
    if (result->update_available)
      note(theme,
           ui_frame_printf(ctx, "Component updates are available (%lld bytes).",
                           static_cast<long long>(result->staged_size)),
           THEME_COLOUR_ACCENT_2);
    else
      note(theme, "You are running the latest Ombrix.", THEME_COLOUR_TEXT_MUTED);
  } else if (result) {
    // A failed check may come without a message, so there is a fallback text.
    note(theme, result->message[0] != '\0' ? result->message : "Could not reach the update servers.",
         THEME_COLOUR_WARN);
  } else {
    // Reached only with no result at all. If an earlier result is still in the view during a new
    // check, one of the branches above keeps showing it.
    note(theme, busy ? "Checking for updates..." : "Not checked yet.", THEME_COLOUR_TEXT_MUTED);
  }
}

void update_buttons(const ViewModel* view, const ThemeRecord* theme) {
  // Opened before the state is looked at, so both early returns below must close the row
  // themselves.
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  // No other button is offered while work is running, so a second check or install can't be
  // started from here.
  if (view->update_busy) {
    ui_chip_colored(theme, "Working...", colour(theme, THEME_COLOUR_CHIP_BG), colour(theme, THEME_COLOUR_TEXT_MUTED));
    kit_close();
    return;
  }
  const UpdateInfo* result = view->update_offer;
  const bool downloaded = result && result->staged_available;
  const bool on_quit = view->update_staged != 0;
  const bool deferred = view->update_install_anyway != 0;
  button(theme, "update_check", ICON_REFRESH_CW, "Check now", UI_ACTION_UPDATE, kUpdateCheck);
  // Left out once the download is there; the install button further down then carries the same
  // "Update now" label, and the two never appear together.
  if (result && result->update_available && !downloaded)
    button(theme, "update_download", ICON_DOWNLOAD, "Update now", UI_ACTION_UPDATE, kUpdateDownload,
           THEME_COLOUR_ACCENT);
  // Remembers that the button with id update_anyway is already in the row, so the later test on
  // `deferred` doesn't add a second element with that id.
  bool anyway_shown = false;
  if (downloaded) {
    if (on_quit) {
      if (deferred) {
        button(theme, "update_anyway", ICON_CHECK, "Install anyway", UI_ACTION_UPDATE, kUpdateAnyway,
               THEME_COLOUR_ACCENT);
        anyway_shown = true;
      } else {
        button(theme, "update_cancel", ICON_X, "Keep current Ombrix", UI_ACTION_UPDATE, kUpdateCancel);
        // Returning here keeps the update_keep_offered test below from adding a second button with
        // the id update_cancel. In this state the row holds only "Check now" and "Keep current
        // Ombrix".
        kit_close();
        return;
      }
    } else {
      button(theme, "update_install", ICON_CHECK, "Update now", UI_ACTION_UPDATE, kUpdateInstall, THEME_COLOUR_ACCENT);
    }
  }
  // Covers a deferred install that isn't both downloaded and set for quit. With a download ready
  // but not set for quit, this button stands next to "Update now".
  if (deferred && !anyway_shown)
    button(theme, "update_anyway", ICON_CHECK, "Install anyway", UI_ACTION_UPDATE, kUpdateAnyway, THEME_COLOUR_ACCENT);
  // update_keep_offered: an install was asked for, or the update installs on quit.
  if (view->update_keep_offered)
    button(theme, "update_cancel", ICON_X, "Keep current Ombrix", UI_ACTION_UPDATE, kUpdateCancel);
  kit_close();
}

void software_update(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  open_column(metric16(theme, THEME_METRIC_SPACE_S), true);
  title(theme, "Software update");
  ui_chip(theme, ui_frame_printf(ctx, "Ombrix %s", or_empty(view->version_text)),
          colour(theme, THEME_COLOUR_TEXT_MUTED));
  kit_close();
  update_status_line(ctx, view, theme);
  if (!empty(view->update_status_text)) note(theme, view->update_status_text, THEME_COLOUR_WARN);
  update_buttons(view, theme);
  note(theme, "All four executables are verified before installation and restart.", THEME_COLOUR_TEXT_DIM);
}

// ---- Section 3: security --------------------------------------------------------------------

void security(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const int32_t encrypted = view->encrypted_file_count, plaintext = view->plaintext_file_count;
  const char* word;
  int32_t state_key;
  // The view's own flag decides first and the counts only matter when it is clear. With the flag
  // clear, 0 encrypted and 4 plaintext gives "Plaintext", 3 and 2 gives "Mixed", and 0 and 0 gives
  // "No coin files found".
  if (view->coin_files_encrypted) {
    word = "Encrypted";
    state_key = THEME_COLOUR_OK;
  } else if (encrypted <= 0) {
    word = plaintext <= 0 ? "No coin files found" : "Plaintext";
    state_key = plaintext <= 0 ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_WARN;
  } else {
    word = "Mixed: some files are still plaintext";
    state_key = THEME_COLOUR_WARN;
  }
  const uint32_t state_colour = colour(theme, state_key);
  title(theme, "Coin files");
  note(theme, "Encryption covers all registered wallets and retained coin folders.", THEME_COLOUR_TEXT_MUTED);

  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  open_row(space_s);
  ui_icon_default(theme, view->coin_files_encrypted ? ICON_LOCK : ICON_LOCK_OPEN, state_colour);
  // Text supplied by the view replaces the word, but the icon and colour still come from the flag
  // and the counts above.
  ui_text(theme, empty(view->coin_protection_text) ? word : view->coin_protection_text, state_colour,
          metric(theme, THEME_METRIC_FONT_SIZE_BODY), metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  // With no coin files counted the numbers would add nothing, so the note is left out.
  if (encrypted + plaintext > 0)
    note(theme, ui_frame_printf(ctx, "%d encrypted, %d plaintext", encrypted, plaintext), THEME_COLOUR_TEXT_MUTED);
  kit_close();
  if (!empty(view->coin_protection_detail)) note(theme, view->coin_protection_detail, THEME_COLOUR_TEXT_DIM);

  note(theme,
       view->password_key_loaded ? "The password key is loaded for this session."
                                 : "No password key is loaded this session.",
       THEME_COLOUR_TEXT_DIM);
  note(theme, ui_frame_printf(ctx, "%d export files: plaintext for new owner (excluded)", view->export_file_count),
       THEME_COLOUR_TEXT_DIM);
  if (!empty(view->default_wallet_path)) note(theme, "Encryption scope: All registered wallets", THEME_COLOUR_TEXT_DIM);

  // Zero minutes means the idle lock is off.
  const char* idle = view->idle_lock_minutes == 0
                         ? "Lock after idle: Never"
                         : ui_frame_printf(ctx, "Lock after idle: %d minutes", view->idle_lock_minutes);
  // The action carries no number of minutes; the code handling kSecurityIdle has to settle the new
  // value.
  button(theme, "security_idle", ICON_LOCK, idle, UI_ACTION_SECURITY, kSecurityIdle);
  note(theme, "Never / 5 / 15 / 30 / 60 minutes", THEME_COLOUR_TEXT_DIM);
  button(theme, "security_lock", ICON_LOCK, "Lock now", UI_ACTION_SECURITY, kSecurityLock);
  // Offered only while at least one plaintext file is counted.
  if (plaintext > 0)
    button(theme, "security_review", ICON_LOCK, "Review coin file protection", UI_ACTION_SECURITY, kSecurityReview);
  open_row(space_s);
  button(theme, "settings_encrypt", ICON_LOCK, "Encrypt coin files...", UI_ACTION_SECURITY, kSecurityEncrypt);
  button(theme, "settings_decrypt", ICON_LOCK_OPEN, "Decrypt coin files...", UI_ACTION_SECURITY, kSecurityDecrypt);
  kit_close();
}

// ---- Section 4: network ---------------------------------------------------------------------

void up_row(UiContext* ctx, const ThemeRecord* theme, const char* name, int32_t up, int32_t count, bool all_up) {
  // The caller decides `all_up`, because the nodes and the servers treat an empty total
  // differently.
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  const int32_t size = metric(theme, THEME_METRIC_FONT_SIZE_BODY);
  ui_text(theme, name, colour(theme, THEME_COLOUR_TEXT), size, metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  ui_text(theme, ui_frame_printf(ctx, "%d / %d up", up, count),
          colour(theme, all_up ? THEME_COLOUR_OK : THEME_COLOUR_WARN), size,
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
  kit_close();
}

void network(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  title(theme, "Network");
  ui_spacer();
  button(theme, "settings_net_refresh", ICON_REFRESH_CW, view->net_check_running ? "Checking..." : "Check again",
         UI_ACTION_REFRESH, kRefreshNetwork);
  kit_close();
  note(theme,
       "Every KALDU server is echoed with a short timeout; Ombrix servers are the subset that carries mail. Checked "
       "at start, on Refresh, and every minute.",
       THEME_COLOUR_TEXT_MUTED);

  const int32_t nodes = view->nodes_total < 1 ? kDefaultNodeCount : view->nodes_total;
  // A zero mask is ambiguous: either nothing is up or the mask was not filled in. It is trusted if
  // a bit is set or if the up count is zero too. With a mask of 0 and 7 nodes up, the drawing
  // falls back to the count and shows the first 7 as up.
  const int32_t node_mask_used = view->node_mask != 0 || view->nodes_up == 0;
  up_row(ctx, theme, "KALDU", view->nodes_up, nodes, view->nodes_up >= nodes);
  ui_status_dots(theme, view->node_mask, nodes, view->nodes_up, node_mask_used);
  ui_node_grid(ctx, theme, "KALDU", view->node_mask, nodes, view->nodes_up, node_mask_used);

  ui_divider(theme);
  const int32_t servers = view->servers_total;
  // The `servers > 0` test keeps "0 / 0 up" from being drawn in the OK colour.
  up_row(ctx, theme, "Ombrix servers", view->servers_up, servers, servers > 0 && view->servers_up >= servers);
  // With no servers there is nothing to draw as dots or a grid. up_row has closed its own row, so
  // returning here leaves nothing open but the caller's card.
  if (servers < 1) {
    note(theme, "No Ombrix servers configured (Client_Data/ombrix_servers).", THEME_COLOUR_WARN);
    return;
  }
  const int32_t server_mask_used = view->server_mask != 0 || view->servers_up == 0;
  ui_status_dots(theme, view->server_mask, servers, view->servers_up, server_mask_used);
  ui_node_grid(ctx, theme, "Ombrix", view->server_mask, servers, view->servers_up, server_mask_used);
}

// ---- Section 5: About -----------------------------------------------------------------------

void text_slice(const ThemeRecord* theme, const char* chars, size_t length, int32_t font_key) {
  // Draws part of a longer string in place: KitString takes a pointer and a length, so the slice
  // needs no terminating zero and no copy is made here.
  KitTextConfig config{};
  config.color = ui_color_from_rgba(colour(theme, THEME_COLOUR_TEXT));
  config.font_id = metric16(theme, font_key);
  config.font_size = metric16(theme, THEME_METRIC_FONT_SIZE_S);
  config.wrap_mode = KIT_WRAP_WORDS;
  kit_text(KitString{static_cast<int32_t>(length), chars}, &config);
}

// Paragraphs at each blank line; a paragraph of several lines shows its first
// line in the strong font above the rest.
void privacy(const ThemeRecord* theme, const char* text) {
  const char* at = text;
  while (true) {
    // For "A\nb\n\nC" the gap is at offset 3, so the first paragraph has length 3. Its newline at
    // 1 gives a strong "A" and a body of 3 - 1 - 1 = 1 character, "b". The next pass starts at
    // offset 5 and draws "C" in the body font.
    const char* gap = strstr(at, "\n\n");
    const size_t length = gap ? static_cast<size_t>(gap - at) : strlen(at);
    // The search is limited to this paragraph; otherwise a one-line paragraph would pick up a
    // newline from the text after it.
    const char* newline = static_cast<const char*>(memchr(at, '\n', length));
    if (newline) {
      text_slice(theme, at, static_cast<size_t>(newline - at), THEME_METRIC_FONT_ID_STRONG);
      text_slice(theme, newline + 1, length - static_cast<size_t>(newline - at) - 1, THEME_METRIC_FONT_ID_BODY);
    } else {
      text_slice(theme, at, length, THEME_METRIC_FONT_ID_BODY);
    }
    // Tested after drawing, so the last paragraph, which has no blank line behind it, is still
    // shown. An empty text makes one empty slice and stops.
    if (!gap) break;
    at = gap + 2;
  }
}

void about(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  title(theme, "About Ombrix");
  ui_settings_value_row(theme, "Version:", view->version_text);
  // A port of 0 or less means that no server is running.
  ui_settings_value_row(theme, "Ombrix Server Listening Port:",
                        view->server_port > 0 ? ui_frame_printf(ctx, "%d", view->server_port) : "Server not running");
  ui_divider(theme);
  title(theme, "Folders");
  // These paths can be passed on as they are, because ui_settings_value_row shows "(unknown)" for
  // an empty one.
  ui_settings_value_row(theme, "Mail ID:", view->mail_id_path);
  ui_settings_value_row(theme, "Default wallet:", view->default_wallet_path);
  ui_settings_value_row(theme, "Wallets:", view->wallets_path);
  ui_settings_value_row(theme, "Logs & config files:", view->logs_path);
  ui_settings_value_row(theme, "Themes:", view->themes_path);
  ui_settings_value_row(theme, "Server:", view->server_path);
  note(theme,
       "Mail ID is the wallet that holds your mailbox identity coin. Every wallet is a folder under Wallets; the "
       "Wallet pane lists each one with its path.",
       THEME_COLOUR_TEXT_DIM);
  ui_divider(theme);
  title(theme, "Disclaimer:");
  ui_text_body(theme, or_empty(view->disclaimer_text), colour(theme, THEME_COLOUR_TEXT),
               metric(theme, THEME_METRIC_FONT_SIZE_S));
  ui_divider(theme);
  title(theme, "Privacy");
  privacy(theme, or_empty(view->privacy_text));
}

void section_content(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float width) {
  const int32_t section = view->settings_section;
  // Two section numbers lead to the same themes section. Like the servers section, it returns
  // before card_open and so is not wrapped in the card used by sections 1 to 5.
  if (section == SETTINGS_SECTION_TITLEBAR || section == SETTINGS_SECTION_THEMES) {
    ui_themes_section(ctx, view, theme, width);
    return;
  }
  if (section == SETTINGS_SECTION_SERVERS) {
    ui_servers_section(ctx, view, theme);
    return;
  }
  // Checked before the card is opened, so an unexpected number draws nothing instead of an empty
  // card. It also means the switch's default case can only be section 5.
  if (section < 1 || section > 5) return;
  card_open(theme, width);
  switch (section) {
    case 1:
      alerts(ctx, view, theme, width);
      break;
    case 2:
      software_update(ctx, view, theme);
      break;
    case 3:
      security(ctx, view, theme);
      break;
    case 4:
      network(ctx, view, theme);
      break;
    default:
      about(ctx, view, theme);
      break;
  }
  // Closes the card from card_open; the section functions close only what they open themselves.
  kit_close();
}

}  // namespace

float ui_settings_content_width(const UiContext* ctx, const ThemeRecord* theme, int32_t section) {
  // A null context counts as a width of 0, which ends up as the minimum.
  const float layout_width = ctx ? ctx->layout_dims[0] : 0;
  // What is left beside the navigation, the section list and the spacing; it has to follow the
  // padding and gap set in ui_settings_pane. With a layout of 1400, a navigation of 60 and a
  // SPACE_L of 16, this is 1400 - 60 - 200 - 64 = 1076: the servers section gets 1076, the others
  // their cap of 900.
  const float w = layout_width - metricf(theme, THEME_METRIC_NAV_WIDTH) - kSectionsWidth -
                  4.0f * metricf(theme, THEME_METRIC_SPACE_L);
  const float cap = section == SETTINGS_SECTION_SERVERS ? kServersContentCap : kContentCap;
  if (w > cap) return cap;
  // In a narrow window the subtraction can fall below the minimum or even below zero, and the
  // result is then 360.
  return w > kContentMin ? w : kContentMin;
}

void ui_status_dots(const ThemeRecord* theme, uint32_t mask, int32_t count, int32_t on_count, int32_t use_mask) {
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.child_gap = kBarGap;
  row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&row);
  const float width = metricf(theme, THEME_METRIC_NODE_BAR_WIDTH) + 2;
  const float height = metricf(theme, THEME_METRIC_NODE_BAR_HEIGHT) + 4;
  // Stops at 32 bars, so a count of 40 draws 32 and the shift below stays within the mask.
  for (int32_t i = 0; i < count && i < kMaxBars; i++) {
    // With the mask, bit i decides bar i: 0b101 with a count of 3 gives up, down, up. Without it
    // only the number is known, so the first `on_count` bars are drawn as up.
    const bool on = use_mask ? ((mask >> i) & 1u) != 0 : i < on_count;
    filled_box(nullptr, width, height, colour(theme, on ? THEME_COLOUR_OK : THEME_COLOUR_WARN), 1);
  }
  kit_close();
}

void ui_node_grid(UiContext* ctx, const ThemeRecord* theme, const char* prefix, uint32_t mask, int32_t count,
                  int32_t on_count, int32_t use_mask) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open_anonymous();
  KitElementDecl row{};
  row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  row.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_L);
  kit_configure(&row);
  // All five columns are opened even if the count leaves some of them without entries.
  for (int32_t c = 0; c < kGridColumns; c++) {
    kit_open_anonymous();
    KitElementDecl column{};
    column.layout.direction = KIT_TOP_TO_BOTTOM;
    column.layout.child_gap = kGridEntryGap;
    kit_configure(&column);
    // Entries run down each column before moving to the next. With a count of 12 the columns hold
    // 0 to 4, 5 to 9, and 10 and 11, and the last two stay empty.
    for (int32_t i = kGridColumns * c; i < kGridColumns * c + kGridColumns && i < count; i++) {
      // Masks carry 32 bits; a node past them reads as down.
      const bool on = use_mask ? i < kMaxBars && ((mask >> i) & 1u) != 0 : i < on_count;
      open_row(space_s);
      filled_box(nullptr, kDot, kDot, colour(theme, on ? THEME_COLOUR_OK : THEME_COLOUR_WARN), kDotRadius);
      note(theme, ui_frame_printf(ctx, "%s %d  %s", or_empty(prefix), i, on ? "up" : "down"),
           on ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED);
      kit_close();
    }
    kit_close();
  }
  kit_close();
}

void ui_settings_value_row(const ThemeRecord* theme, const char* label, const char* value) {
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  kit_open_anonymous();
  KitElementDecl label_box{};
  // The fixed width lines up the values of successive rows, however long their labels are.
  label_box.layout.sizing = KitSizing{kit_fixed(kValueLabelWidth), kit_fit(0, 0)};
  kit_configure(&label_box);
  ui_text(theme, or_empty(label), colour(theme, THEME_COLOUR_TEXT_MUTED), metric(theme, THEME_METRIC_FONT_SIZE_S),
          metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();
  kit_open_anonymous();
  KitElementDecl value_box{};
  value_box.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&value_box);
  ui_text_body(theme, empty(value) ? "(unknown)" : value, colour(theme, THEME_COLOUR_TEXT),
               metric(theme, THEME_METRIC_FONT_SIZE_S));
  kit_close();
  kit_close();
}

void ui_settings_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Returns before anything is opened, so the caller's layout stays balanced.
  if (!ctx || !view) return;
  header(view, theme);
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  kit_open(kit_id("settings_body"));
  KitElementDecl body{};
  body.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  body.layout.padding = KitPadding{space_l, space_l, 0, metric16(theme, THEME_METRIC_SPACE_M)};
  body.layout.child_gap = space_l;
  kit_configure(&body);
  section_list(view, theme);

  // Computed once and used for both the scrolling column and the card inside it, so the two agree.
  const float width = ui_settings_content_width(ctx, theme, view->settings_section);
  kit_open(kit_id("settings_content"));
  scroll_column(KitSizing{kit_fixed(width), kit_grow(0, 0)}, KitPadding{}, metric16(theme, THEME_METRIC_SPACE_M));
  section_content(ctx, view, theme, width);
  kit_close();
  // Finds its column by id, so the string must be the one given to kit_id above. It comes after
  // the column is closed but before the body is, which makes it a neighbour of the content that
  // doesn't scroll with it.
  ui_scrollbar(theme, "settings_content");
  kit_close();
}
