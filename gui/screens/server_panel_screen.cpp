/*
 * Draws the server control panel from the view model's ServerPanelState, which it reads through
 * const pointers; buttons hand over an action or request code instead of changing that state here.
 * The entry function first works out the Derived values, and the cards read them beside the raw
 * state, so that on, blocked and installed mean the same in all rows. Elements are built with
 * nested open and close calls, and several helpers leave one open for their caller to close. Text
 * made from local buffers goes through ui_frame_printf, because the buffers end with their
 * function.
 */
#include "gui/screens/server_panel_screen.h"

#include <cstring>
#include <ctime>

#include "core/coin_record.h"
#include "gui/app_state.h"
#include "gui/screens/server_format.h"
#include "gui/screens/server_screen_parts.h"
#include "gui/screens/servers_section.h"
#include "gui/server_panel.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_text_field.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"

using namespace server_screen;

namespace {

// Shared by the value rows, so that their values start at the same distance from the card's edge.
constexpr float kLabelWidth = 170;
constexpr int32_t kFolderPicker = 11;
// Slot numbers handed to ui_text_field; the three fields can be on screen together, so the numbers
// must differ.
constexpr int32_t kFolderSlot = 34, kOverrideSlot = 28, kPortSlot = 26;

// What the panel derives once per frame.
struct Derived {
  const ServerPanelState* p;
  const HostingStatusView* h;
  bool on, blocked, installed;
  int32_t problems;
  const char* folder;  // the edited storage folder
};

// A null text counts as not containing the part. The part itself must not be null, since strstr
// does not accept that.
bool contains(const char* text, const char* part) { return text && strstr(text, part) != nullptr; }

// A field without a buffer reads as empty text, which lets callers look at the first character or
// use strcmp without a null check.
const char* field_text(const TextField& field) { return field.buffer ? field.buffer : ""; }

FieldView field_of(const TextField& field) { return field_view_of(&field); }

// Picks the colour for the dot and the status text in the heading. The tests run from strongest to
// weakest: without a loaded status or a handler nothing else is trusted, and a failure or
// component error outranks a running server. A state that matches no branch keeps the muted colour
// set at the start.
uint32_t status_colour(const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const ServerHostingStatus& s = p.hosting;
  int32_t key = THEME_COLOUR_TEXT_MUTED;
  if (!p.status_loaded || !p.server_handler_available)
    key = THEME_COLOUR_TEXT_MUTED;
  else if (s.server_state == HOSTING_STATE_FAILED || s.component_state == 4 || s.component_check_error)
    key = THEME_COLOUR_DANGER_TEXT;
  else if (s.server_state == HOSTING_STATE_RUNNING) {
    // The same three conditions decide in network_card whether the button reads "Testing...";
    // change both together, or the dot and the button will disagree.
    const bool testing = d.h->connectivity_on_start || p.pending_check ||
                         (p.request_busy && p.request.kind == SERVER_REQUEST_CONNECTIVITY);
    // Reachability from outside matters just for public access, so a local-only server is OK as
    // soon as it runs. A public one needs a finished test with reachability 1; while a new test is
    // under way it shows the warning colour even if the last result was 1.
    if (s.public_access == 0)
      key = THEME_COLOUR_OK;
    else if (testing)
      key = THEME_COLOUR_WARN;
    else
      key = s.reachability == 1 ? THEME_COLOUR_OK : THEME_COLOUR_WARN;
  } else if (s.server_state == HOSTING_STATE_STOPPED) {
    // An installed but stopped server counts as ready when a folder is known, either typed in the
    // field or already applied. Without one it stays muted, and without components it warns.
    if (d.installed)
      key = (d.folder[0] || p.applied_folder[0]) ? THEME_COLOUR_OK : THEME_COLOUR_TEXT_MUTED;
    else
      key = THEME_COLOUR_WARN;
  } else if (s.server_state == HOSTING_STATE_STARTING || s.server_state == HOSTING_STATE_STOPPING) {
    key = THEME_COLOUR_ACCENT;
  }
  return colour(theme, key);
}

// Leaves the card element open after its title. The caller adds the rows and must end with one
// kit_close, or what follows would nest inside this card.
void card_open(const ThemeRecord* theme, const char* id, const char* title) {
  kit_open(kit_id(id));
  box_column(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, metric16(theme, THEME_METRIC_SPACE_L),
             metric16(theme, THEME_METRIC_SPACE_M), colour(theme, THEME_COLOUR_SURFACE),
             static_cast<float>(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)), colour(theme, THEME_COLOUR_DIVIDER));
  text_key(theme, title, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
}

// A value row: the label cell, then the caller's value and button; the
// caller closes the row.
void value_row_open(const ThemeRecord* theme, const char* label) {
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  // The label sits in a cell of its own with a fixed width; without it, the value would move with
  // the length of the label text.
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kLabelWidth), kit_fit(0, 0)};
  kit_configure(&d);
  text_key(theme, label, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_close();
}

void value(const ThemeRecord* theme, const char* run, int32_t colour_key) {
  body(theme, run, colour_key, THEME_METRIC_FONT_SIZE_BODY);
}

// The form for rows without a button: it closes the row itself, so callers must not add a
// kit_close as they do after value_row_open.
void value_row(const ThemeRecord* theme, const char* label, const char* run, int32_t colour_key) {
  value_row_open(theme, label);
  value(theme, run, colour_key);
  kit_close();
}

void note(const ThemeRecord* theme, const char* run, int32_t colour_key = THEME_COLOUR_TEXT_MUTED) {
  body(theme, run, colour_key, THEME_METRIC_FONT_SIZE_BODY);
}

// Callers pass the result of masking the problem bits, and a non-zero mask converts to true. When
// not shown, no element is opened at all, so the row keeps no gap for the marker.
void required_marker(const char* id, bool shown) {
  if (!shown) return;
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(10), kit_fixed(10)};
  d.background_color = KitColor{220, 45, 45, 255};
  // Half of the 10 by 10 size, which makes the square a circle.
  d.corner_radius = ui_radius_all(5);
  kit_configure(&d);
  kit_close();
}

// A button that is inert plain text while the panel is blocked.
void blocked_button(const ThemeRecord* theme, const Derived& d, const char* id, const char* label, int32_t operation,
                    int32_t value_arg) {
  button_or_text(theme, id, label, operation, value_arg, !d.blocked);
}

// A button drawn either way; kind 0 queues nothing.
void kind_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
                 int32_t index) {
  ui_button(theme, id, glyph, label, kind, index, colour(theme, THEME_COLOUR_TEXT),
            ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
}

// Formats a UTC time in the computer's own time zone, in the form "2026-01-15 09:30". The fallback
// is returned when the time cannot be converted or formatted.
const char* local_minute(UiContext* ctx, int64_t utc, const char* fallback) {
  const time_t t = static_cast<time_t>(utc);
  struct tm local {};
  char out[32];
  if (!localtime_r(&t, &local) || strftime(out, sizeof out, "%Y-%m-%d %H:%M", &local) == 0) return fallback;
  // The array ends with this function, so the text is copied into frame storage before it is
  // returned.
  return ui_frame_printf(ctx, "%s", out);
}

// Shows whether the server programs are installed and offers the ways to get them. As this card
// reads component_state, 1 is a download in progress, 2 is installed, 3 is installed with an
// update available and 4 is a failed installation.
void component_card(UiContext* ctx, const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const int32_t state = p.hosting.component_state;
  card_open(theme, "hosting_sec_component", "Server components");
  value_row_open(theme, "Installed:");
  const char* version = h.component.version[0] ? h.component.version : "unknown";
  // Tested ahead of the plain installed case so that unverified components get the warning colour.
  // With state 2 the text says the user accepted them; otherwise it reports the update.
  if (d.installed && h.component.unverified) {
    value(theme,
          state == 2 ? "Installed (unverified - accepted by you)"
                     : ui_frame_printf(ctx, "Ready (version %s), update available", h.component.version),
          THEME_COLOUR_WARN);
  } else if (d.installed) {
    value(theme,
          state == 2 ? ui_frame_printf(ctx, "Ready (version %s)", version)
                     : ui_frame_printf(ctx, "Ready (version %s), update available", h.component.version),
          THEME_COLOUR_TEXT);
  } else {
    const char* run = "Not installed";
    // Progress comes first, so a running download is shown even if the component check has an
    // error. That error in turn hides state 4, because after a failed check the installation state
    // is reported as unknown.
    if (state == 1)
      run = ui_frame_printf(ctx, "Downloading... %d%%", static_cast<int>(h.component.progress_percent));
    else if (p.hosting.component_check_error)
      run = "Unknown (component check failed)";
    else if (state == 4)
      run = h.component.status[0] ? h.component.status : "Installation failed";
    value(theme, run, THEME_COLOUR_WARN);
  }
  // Not offered during a download or while hosting is on. In the remaining cases the label is
  // drawn, but it can be pressed just when no request blocks the panel, the status has loaded and
  // a handler exists.
  if (state != 1 && !d.on)
    button_or_text(theme, "hosting_download", d.installed ? "Download again" : "Download server",
                   SERVER_REQUEST_INSTALL_VERIFIED, 0,
                   !d.blocked && p.status_loaded && p.server_handler_available);
  kit_close();
  if (h.component.status[0]) note(theme, h.component.status);
  // Needs a verification text to be present, and hosting to be off, as for the download above.
  if (p.verification_text[0] && !d.on)
    blocked_button(theme, d, "hosting_install_anyway_open", "Install anyway", SERVER_ACTION_OPEN_INSTALL_ANYWAY, 0);
  // Unlike the two buttons above, this one does not depend on hosting being off, but on the
  // components being missing, failed or impossible to check.
  if (p.hosting.component_check_error || state == 0 || state == 4)
    blocked_button(theme, d, "hosting_accept_current_open", "Use the current unverified server code",
                   SERVER_ACTION_OPEN_ACCEPT_CURRENT, 0);
  note(theme,
       "Downloading installs the server programs under Client_Data/Server. It never turns hosting or the "
       "directory listing on.");
  // Without a configuration file the whole block is left out, since a missing file is not an
  // error: status_card_state accepts it for "Turn on" too.
  if (h.config_exists) {
    value_row(theme, "Configuration:", h.config_valid ? "Valid" : "Invalid",
              h.config_valid ? THEME_COLOUR_TEXT : THEME_COLOUR_WARN);
    if (h.config_path[0]) note(theme, h.config_path);
    if (!h.config_valid && h.config_message[0]) note(theme, h.config_message, THEME_COLOUR_WARN);
  }
  if (h.vault_ok)
    value_row(theme, "Master keys:", ui_frame_printf(ctx, "Provisioned (%d/25 nodes)", h.provision_votes),
              THEME_COLOUR_TEXT);
  else
    value_row(theme, "Master keys:", "Not provisioned (done automatically on Turn on)", THEME_COLOUR_TEXT_MUTED);
  kit_close();
}

// Describes where the server listens, for the "Listening on:" row.
const char* listening_text(UiContext* ctx, const ServerPanelState& p, const HostingStatusView& h) {
  const int32_t port = p.hosting.listening_port, state = p.hosting.server_state;
  // The state is tested as well as the port, so a port number still held after a stop or failure
  // is not shown as open. While starting or stopping, a non-zero port is shown.
  if (port == 0 || state == HOSTING_STATE_STOPPED || state == HOSTING_STATE_FAILED) return "Not listening";
  const char* bind = h.bind_address;
  if (!bind[0] || strcmp(bind, "0.0.0.0") == 0 || strcmp(bind, "::") == 0)
    return ui_frame_printf(ctx, "port %d (all network adapters)", port);
  return ui_frame_printf(ctx, "port %d on %s", port, bind);
}

// The directory publishing value and whether the choice shown is "yes".
const char* published_text(const ServerPanelState& p, const HostingStatusView& h, bool* wanted) {
  // 0 means that no change is being saved, 1 that "no" is being saved and 2 that "yes" is. A
  // waiting choice goes before the request already in flight, because it is the newer wish shown
  // to the user.
  int32_t saving = 0;
  if (p.pending_publish)
    saving = p.pending_publish;
  else if (p.request_busy && p.request.kind == SERVER_REQUEST_PUBLISH)
    saving = p.request.hosting.flags[2] ? 2 : 1;
  // Removes the offset of the encoding: 2 becomes 1, which is yes, and 1 becomes 0, which is no.
  // With nothing being saved, the edited flag decides.
  const bool w = saving ? saving - 1 != 0 : p.edit_flags[2] != 0;
  *wanted = w;
  if (h.reply_withdraw_pending) return "Withdrawal pending";
  // Below the quorum the directory does not count as listing the server, so the text is "Pending
  // publication" if it is wanted and hosting is enabled, else "No". From the quorum on, an enabled
  // server that no longer wants the listing shows "Withdrawal pending".
  if (h.directory_votes < COIN_NODE_QUORUM) return w && h.enabled ? "Pending publication" : "No";
  if (!h.enabled) return "No";
  return w ? "Yes" : "Withdrawal pending";
}

// Running state, identity, addresses, uptime and storage.
void status_card_state(UiContext* ctx, const ThemeRecord* theme, const Derived& d, const char* status) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const ServerHostingStatus& s = p.hosting;
  // At most one of the two notes appears, and the deferred action wins. The request kind is read
  // under d.blocked, so a background refresh cannot bring up the starting note.
  if (p.deferred_action)
    note(theme, "Waiting for the status refresh to finish, then applying your request...");
  else if (d.blocked && p.request.kind == SERVER_REQUEST_START)
    note(theme, "Starting server: preparing keys and launching the listener...");

  value_row_open(theme, "Running status:");
  value(theme, status, THEME_COLOUR_TEXT);
  // With nothing to act on, the label still follows d.on but is drawn inert with operation 0, so
  // the row keeps its layout while a request runs.
  if (d.blocked || !p.status_loaded || !p.server_handler_available)
    button_or_text(theme, "hosting_toggle", d.on ? "Turn off" : "Turn on", 0, 0, false);
  else if (d.on)
    button_or_text(theme, "hosting_toggle", "Turn off", SERVER_REQUEST_STOP, 0, true);
  else
    button_or_text(theme, "hosting_toggle", "Turn on", SERVER_REQUEST_START, 0,
                   d.installed && s.identity_eligible && (!h.config_exists || h.config_valid) &&
                       (s.server_state == HOSTING_STATE_STOPPED || s.server_state == HOSTING_STATE_FAILED));
  kit_close();
  if (!d.installed && !d.on)
    note(theme, "Turn on is available once the server components are downloaded.");
  else if (!d.on && !d.folder[0])
    note(theme, "Enter a storage folder below to turn hosting on.");

  value_row_open(theme, "Ombrix Server ID:");
  required_marker("hosting_required_identity", d.problems & HOSTING_CHECK_IDENTITY);
  value(theme,
        ui_frame_printf(ctx, "%s  %s", h.address[0] ? h.address : "Not available",
                        s.identity_eligible ? "Eligible for hosting" : "Mega or higher required"),
        THEME_COLOUR_TEXT);
  kit_close();
  value_row(theme, "Listening on:", listening_text(ctx, p, h), THEME_COLOUR_TEXT);
  // The port in use goes before the configured one. With listening_port 0 and port 9000, the
  // addresses below end in :9000.
  const int32_t shown_port = s.listening_port ? s.listening_port : s.port;
  if (h.lan_address[0])
    value_row(theme, "On your network:", ui_frame_printf(ctx, "%s:%d", h.lan_address, shown_port), THEME_COLOUR_TEXT);
  if (h.public_host[0]) {
    const char* run =
        h.external_reachable == 1 && h.connectivity_tested_at
            ? ui_frame_printf(ctx, "%s:%d - reachable (verified %s)", h.public_host, shown_port,
                              local_minute(ctx, h.connectivity_tested_at, "recently"))
            : ui_frame_printf(ctx, "%s:%d - not verified yet: forward TCP port %d on your router to this PC",
                              h.public_host, shown_port, shown_port);
    value_row(theme, "On the internet:", run, THEME_COLOUR_TEXT);
  }
}

void status_card_figures(UiContext* ctx, const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const ServerHostingStatus& s = p.hosting;
  char uptime[64];
  value_row(theme, "Process uptime:",
            s.server_state == HOSTING_STATE_RUNNING ? ui_frame_printf(ctx, "%s", format_uptime(uptime, sizeof uptime,
                                                                                               h.uptime_sec))
                                                    : "Not running",
            THEME_COLOUR_TEXT);
  value_row(theme, "Active sessions:", ui_frame_printf(ctx, "%u", static_cast<unsigned>(h.active_sessions)),
            THEME_COLOUR_TEXT);
  const char* storage = "Not measured yet";
  // The free space was measured for the applied folder. As soon as the edited path differs, the
  // figure would describe another place, so the row goes back to "Not measured yet".
  if (h.storage_ok && strcmp(d.folder, p.applied_folder) == 0)
    storage = h.storage_free_bytes < 1000000000000ull
                  ? ui_frame_printf(ctx, "%.1f GB", static_cast<double>(h.storage_free_bytes) / 1e9)
                  : ui_frame_printf(ctx, "%.1f TB", static_cast<double>(h.storage_free_bytes) / 1e12);
  value_row(theme, "Available storage:", storage, THEME_COLOUR_TEXT);

}

// A field that overrides a detected value: the row under the value's row.
struct OverrideField {
  const char* marker_id;
  int32_t check;  // the HOSTING_CHECK_ bit that shows the required marker
  float width;
  const char* caption;
  const char* id;
  int32_t slot;
  const char* placeholder;
};

// Draws the marker, then a column of fixed width with the caption above the text field. It closes
// the row itself, so callers add no kit_close.
void override_field(UiContext* ctx, const ThemeRecord* theme, const Derived& d, const OverrideField& o,
                    const TextField& field) {
  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  required_marker(o.marker_id, d.problems & o.check);
  kit_open_anonymous();
  KitElementDecl c{};
  c.layout.sizing = KitSizing{kit_fixed(o.width), kit_fit(0, 0)};
  c.layout.direction = KIT_TOP_TO_BOTTOM;
  c.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_XS);
  kit_configure(&c);
  text_key(theme, o.caption, THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  const FieldView f = field_of(field);
  // While the panel is blocked the field is drawn without focus, even if the field's own state
  // still has it.
  ui_text_field(ctx, theme, o.id, o.slot, f.text, f.caret, 36, f.anchor, f.focused && !d.blocked, 0, o.placeholder,
                nullptr);
  // Ends the caption column; the next call ends the row.
  kit_close();
  kit_close();
}

// The settings that take effect when the server starts: folder, access, address and port.
void status_card_settings(UiContext* ctx, const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const ServerHostingStatus& s = p.hosting;
  value_row_open(theme, "Storage location:");
  required_marker("hosting_required_folder", d.problems & HOSTING_CHECK_FOLDER);
  const FieldView folder = field_of(p.storage_folder_field);
  // A one-line field is as wide as its text; a long path is cut here so the
  // field and "Browse..." stay inside the card.
  kit_open_anonymous();
  KitElementDecl cut{};
  cut.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  cut.clip.horizontal = true;
  kit_configure(&cut);
  // Stricter than the override fields: the folder also loses its focus while hosting is on, and
  // "Browse..." below queues nothing under the same conditions.
  ui_text_field(ctx, theme, "hosting_folder_path", kFolderSlot, folder.text, folder.caret, 36, folder.anchor,
                folder.focused && !d.blocked && !d.on, 0, "Type or paste a folder path", nullptr);
  kit_close();
  kind_button(theme, "hosting_folder", ICON_FOLDER_OPEN, "Browse...",
              !d.blocked && !d.on ? UI_ACTION_WALLET_PICK : 0, kFolderPicker);
  kit_close();
  if (p.folder_error[0]) note(theme, p.folder_error, THEME_COLOUR_WARN);

  // A change of access goes through a restart. The first flag covers the wait before it and the
  // second the time between stop and start, so the row reads as changing throughout.
  const bool access_changing = p.pending_toggle_access || p.restart_after_stop;
  value_row_open(theme, "Allow access from:");
  value(theme, s.public_access ? "Authenticated public" : "This computer only", THEME_COLOUR_TEXT);
  // The value above comes from the hosting status, while the button's label follows the panel's
  // own access_mode. During the change the button stays visible but queues nothing, so a second
  // toggle cannot be sent.
  if (access_changing)
    kind_button(theme, "hosting_access", nullptr, "Changing access...", 0, SERVER_ACTION_TOGGLE_ACCESS);
  else
    kind_button(theme, "hosting_access", nullptr, p.access_mode ? "Change to self" : "Change to public",
                !d.blocked && (p.access_modes & 3u) == 3u ? UI_ACTION_SERVER : 0, SERVER_ACTION_TOGGLE_ACCESS);
  kit_close();
  if (access_changing)
    note(theme, "Restarting the server to apply access settings. Connectivity will be tested automatically.");

  value_row_open(theme, "Public address:");
  value(theme, h.public_host[0] ? h.public_host : "Not detected", THEME_COLOUR_TEXT);
  // The argument is the state to change to, not the present one: 0 returns to the detected address
  // and 1 opens the override. The port button below works the same way.
  blocked_button(theme, d, "hosting_custom_ip", p.override_chosen ? "Use detected IP" : "Override",
                 SERVER_ACTION_CHOOSE_OVERRIDE, p.override_chosen ? 0 : 1);
  kit_close();
  if (p.override_chosen) {
    override_field(ctx, theme, d,
                   {"hosting_required_override", HOSTING_CHECK_ADDRESS, 240, "Public IPv4 override",
                    "hosting_public_ip", kOverrideSlot, "Enter public IPv4"},
                   p.public_address_field);
  }

  value_row_open(theme, "Listening port:");
  value(theme, ui_frame_printf(ctx, "%d", static_cast<int>(s.port)), THEME_COLOUR_TEXT);
  blocked_button(theme, d, "hosting_custom_port", p.custom_port ? "Use assigned port" : "Customize",
                 SERVER_ACTION_CUSTOM_PORT, p.custom_port ? 0 : 1);
  kit_close();
  if (p.custom_port) {
    override_field(
        ctx, theme, d,
        {"hosting_required_port", HOSTING_CHECK_PORT, 140, "Custom port", "hosting_port", kPortSlot, "1-65535"},
        p.port_field);
  }

  // Unsaved edits are applied just while the server is off. When it is on, a note explains this in
  // place of the button; when the panel is blocked or has no handler, neither appears.
  if (hosting_panel_is_dirty(&p)) {
    if (d.on) {
      note(theme, "Turn the server off to apply custom address or port changes, then turn it on again.");
    } else if (!d.blocked && p.server_handler_available) {
      kit_open(kit_id("hosting_save"));
      // Asked between kit_open and kit_configure because the answer picks the background colour
      // that kit_configure sets.
      const bool hovered = kit_hovered();
      const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_m = metric16(theme, THEME_METRIC_SPACE_M);
      KitElementDecl b{};
      b.layout.padding = KitPadding{space_l, space_l, space_m, space_m};
      b.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
      b.background_color = kcolour(theme, hovered ? THEME_COLOUR_ACCENT_2 : THEME_COLOUR_ACCENT);
      b.corner_radius = ui_radius_all(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_RADIUS_M)));
      kit_configure(&b);
      kit_on_hover(ui_on_hover_action, server_word(SERVER_REQUEST_SAVE, 0));
      text_key(theme, "Apply changes", THEME_COLOUR_BACKGROUND, THEME_METRIC_FONT_SIZE_BODY,
               THEME_METRIC_FONT_ID_STRONG);
      kit_close();
    }
  }

}

// Directory publication, uptime and what went wrong.
void status_card_publication(UiContext* ctx, const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const ServerHostingStatus& s = p.hosting;
  bool wanted = false;
  // Also fills wanted, which the button below uses. The two can differ: the text may still read
  // "Withdrawal pending" while wanted is already no.
  const char* published = published_text(p, h, &wanted);
  value_row_open(theme, "Published in HYL:");
  value(theme, published, THEME_COLOUR_TEXT);
  // Sends the opposite of the choice shown. As wanted takes in a choice still being saved, the
  // label flips before the directory has followed.
  blocked_button(theme, d, "hosting_advertise", wanted ? "Change to no" : "Change to yes", SERVER_ACTION_SET_PUBLISH,
                 wanted ? 0 : 1);
  kit_close();
  // The same conditions as for saving in published_text, so the note is on screen as long as the
  // value shown there comes from an unsaved choice.
  if (p.pending_publish || (p.request_busy && p.request.kind == SERVER_REQUEST_PUBLISH))
    note(theme, "Saving directory preference...");
  if (p.edit_flags[2] && h.directory_votes < COIN_NODE_QUORUM)
    note(theme,
         "Publication is automatic when the public server is ready. Unconfirmed registrations are retried "
         "automatically.");
  value_row(theme, "30-day uptime:", ui_frame_printf(ctx, "%d%%", static_cast<int>(h.uptime)), THEME_COLOUR_TEXT);
  if (h.connectivity_on_start) note(theme, "Checking Internet access automatically once the server is ready...");
  // A warning needs a finished test: the server runs with public access, no check at start is
  // still due, and a test time is recorded. A server that was never tested gets no warning here.
  if (s.server_state == HOSTING_STATE_RUNNING && s.public_access && !h.connectivity_on_start &&
      h.connectivity_tested_at && h.external_reachable != 1) {
    // 0 is a definite failure to connect. Other values that reach this point mean the test gave no
    // answer, so the text must not claim that the server is unreachable.
    if (h.external_reachable == 0)
      ui_notice_card_toned(theme, "hosting_reachability_warning", "Your server could not be reached from the Internet",
                           "The automatic check could not reach your Ombrix port. Check the router forwarding and "
                           "firewall settings shown in Configuring Your Network Router, then run the connectivity "
                           "test again.",
                           1);
    else
      ui_notice_card_toned(theme, "hosting_reachability_warning", "Internet access could not be verified",
                           "The check did not establish whether other people can reach your server. See the router "
                           "pane for test details and retry the connectivity test.",
                           1);
  }
  if (s.server_state == HOSTING_STATE_FAILED)
    ui_notice_card_toned(theme, "hosting_status", "Server process failed",
                         s.error_text[0] ? s.error_text
                                         : "The server stopped without recording a cause. Recovery will retry while "
                                           "enabled.",
                         1);
  // This one restart message is held back while the components are installed and their check has
  // no error, because it would contradict the component card. The match is on the wording, so a
  // change of that text ends the filter.
  if (h.service_message[0] &&
      !(d.installed && !s.component_check_error &&
        contains(h.service_message, "Restart failed: Server components are unverified")))
    note(theme, h.service_message);
}

// The four parts share one card and appear in the order of the calls. Each must close the rows it
// opens, because the kit_close here has to meet the card itself.
void status_card(UiContext* ctx, const ThemeRecord* theme, const Derived& d, const char* status) {
  card_open(theme, "hosting_sec_status", "Status");
  status_card_state(ctx, theme, d, status);
  status_card_figures(ctx, theme, d);
  status_card_settings(ctx, theme, d);
  status_card_publication(ctx, theme, d);
  kit_close();
}

void network_card(UiContext* ctx, const ThemeRecord* theme, const Derived& d) {
  const ServerPanelState& p = *d.p;
  const HostingStatusView& h = *d.h;
  const ServerHostingStatus& s = p.hosting;
  card_open(theme, "hosting_sec_network", "Configuring Your Network Router");
  note(theme,
       "For authenticated public access, forward the Ombrix port in your router and allow it through your "
       "firewall.");
  note(theme,
       "To let other people reach this server, sign in to your router and add a Port Forwarding (sometimes called "
       "Virtual Server) rule:");
  // The router rule should name the port really in use, so a running server's listening port goes
  // first. In other states the saved port is shown.
  const int32_t port =
      s.server_state == HOSTING_STATE_RUNNING && s.listening_port != 0 ? s.listening_port : s.port;
  // A port outside 1 to 65535, such as 0, would give a useless rule, so the loading text takes its
  // place.
  if (port >= 1 && port <= 65535) {
    note(theme, ui_frame_printf(ctx, "Incoming / external port: %d", port), THEME_COLOUR_TEXT);
    note(theme, ui_frame_printf(ctx, "Internal / destination port: %d (same port)", port), THEME_COLOUR_TEXT);
  } else {
    note(theme, "Port settings are loading automatically.");
  }
  note(theme, "Protocol: TCP.", THEME_COLOUR_TEXT);
  note(theme,
       h.lan_address[0] ? ui_frame_printf(ctx, "IP address to forward to: %s", h.lan_address)
                        : "IP address to forward to: Not detected - find this computer in your router's "
                          "connected-device list.",
       THEME_COLOUR_TEXT);
  note(theme,
       "Use this computer's local address, not its public IP. If a VPN or several network adapters are active, "
       "confirm the address in your router's device list.");
  note(theme,
       "Reserve that local address for this computer in the router (DHCP reservation). Save/enable the rule and "
       "allow the same TCP port through this computer's firewall.");
  note(theme,
       "These are the saved port settings. If you change the port in Ombrix, apply it and update the router rule "
       "too.");
  note(theme,
       "Then turn the server on with public access and use Run test below. If you have two routers, both may need "
       "forwarding. ISP carrier-grade NAT may require requesting a public IPv4 address from your ISP.");
  // Covers a check due at start, one waiting to be sent and one in flight.
  const bool testing = h.connectivity_on_start || p.pending_check ||
                       (p.request_busy && p.request.kind == SERVER_REQUEST_CONNECTIVITY);
  if (testing)
    kind_button(theme, "hosting_connectivity", nullptr, "Testing...", 0, SERVER_REQUEST_CONNECTIVITY);
  else
    kind_button(theme, "hosting_connectivity", nullptr, "Run test",
                !d.blocked && s.server_state == HOSTING_STATE_RUNNING && s.public_access && s.port >= 1024
                    ? UI_ACTION_SERVER
                    : 0,
                SERVER_REQUEST_CONNECTIVITY);
  // Shown after a test that did not confirm access; a confirmed result already appears in the
  // status card's Internet row.
  if (h.connectivity_tested_at && h.external_reachable != 1 && h.connectivity_result[0])
    note(theme, h.connectivity_result);
  kit_close();
}

// Takes half of the parent's width and stacks its cards downwards. It stays open, and the caller
// closes it after the last card.
void column_open(const ThemeRecord* theme, const char* id) {
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_percent(0.5f), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = metric16(theme, THEME_METRIC_SPACE_L);
  kit_configure(&d);
}

}  // namespace

// Entry point for one frame. Without a view or a panel state it draws nothing. The Derived values
// must be complete before the first card is drawn, since the cards use its pointers and folder
// text without checking them.
void ui_server_control_panel(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  const ServerPanelState* panel = view ? view->server_panel : nullptr;
  if (!panel) return;
  Derived d{};
  d.p = panel;
  d.h = &panel->hosting_view;
  const ServerHostingStatus& s = panel->hosting;
  // Enabled counts as on even if the process has stopped or failed, so the user can still press
  // "Turn off" then. A running process counts as on even when enabled is not set.
  d.on = d.h->enabled || s.server_state == HOSTING_STATE_STARTING || s.server_state == HOSTING_STATE_RUNNING;
  // A background refresh also sets request_busy, but it must not disable the controls each time it
  // runs.
  d.blocked = panel->request_busy && !panel->background_refresh;
  // State 3 is an installation with an update available, which is still usable.
  d.installed = s.component_state == 2 || s.component_state == 3;
  // A set of HOSTING_CHECK_ bits; the rows mask out their own bit to decide on the red marker.
  d.problems = hosting_panel_check(panel);
  d.folder = field_text(panel->storage_folder_field);
  char status_buffer[256];
  // Made once and used twice, in the heading and in the "Running status:" row, so both show the
  // same words.
  const char* status = ui_frame_printf(ctx, "%s", hosting_status_text(panel, status_buffer, sizeof status_buffer));

  kit_open(kit_id("hosting_panel"));
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L);
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, screen_parts::pad_all(space_l), space_l);

  open_row(metric16(theme, THEME_METRIC_SPACE_S));
  text_key(theme, "Server Control Panel", THEME_COLOUR_TEXT, THEME_METRIC_FONT_SIZE_L, THEME_METRIC_FONT_ID_STRONG);
  const uint32_t status_col = status_colour(theme, d);
  // As large as the font size of the status text beside it; the radius of half that size makes it
  // round.
  const float dot = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_M));
  kit_open(kit_id("hosting_state_dot"));
  KitElementDecl dd{};
  dd.layout.sizing = KitSizing{kit_fixed(dot), kit_fixed(dot)};
  dd.corner_radius = ui_radius_all(dot / 2);
  dd.background_color = ui_color_from_rgba(status_col);
  kit_configure(&dd);
  kit_close();
  text(theme, status, status_col, THEME_METRIC_FONT_SIZE_M, THEME_METRIC_FONT_ID_STRONG);
  kit_close();

  if (panel->general_error[0]) {
    ui_notice_card_toned(theme, "hosting_error", "Request not completed", panel->general_error, 1);
    open_row(metric16(theme, THEME_METRIC_SPACE_S));
    // The reload button depends on the error text containing "Refresh" with a capital R, so
    // rewording such an error also removes the button.
    if (contains(panel->general_error, "Refresh"))
      blocked_button(theme, d, "hosting_reload", "Reload settings", SERVER_REQUEST_STATUS, 0);
    // Not tied to d.blocked, so an error can be dismissed while a request is still running.
    button_or_text(theme, "hosting_dismiss_error", "Dismiss", SERVER_ACTION_DISMISS_ERROR, 0, true);
    kit_close();
  }
  // The cards are drawn below the notice all the same; starting and downloading check the handler
  // themselves and stay inert.
  if (!panel->server_handler_available)
    ui_notice_card(theme, "hosting_unavailable", "Server controls unavailable",
                   "Connect a backend with server management to configure or start the server.");

  kit_open(kit_id("hosting_columns"));
  KitElementDecl cols{};
  cols.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  cols.layout.child_gap = space_l;
  kit_configure(&cols);
  column_open(theme, "hosting_col_left");
  component_card(ctx, theme, d);
  status_card(ctx, theme, d, status);
  kit_close();
  column_open(theme, "hosting_col_right");
  network_card(ctx, theme, d);
  kit_close();
  kit_close();  // hosting_columns

  kit_close();  // hosting_panel
  // Drawn after the panel is closed, and matched to it by name: the text must equal the id given
  // to kit_open above.
  ui_scrollbar(theme, "hosting_panel");
}
