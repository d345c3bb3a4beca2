// The start-up steps that read saved GUI settings: the theme choice, the
// AppState defaults the shell sets after binding, and the title-bar colour,
// notification sound and first requests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/lookup_tables.h"
#include "gui/setup_wizard.h"
#include "gui/shell/app.h"
#include "gui/shell/app_steps.h"
#include "render/theme_registry.h"

namespace {

#define THEME_MISSING_NOTICE "Saved theme is unavailable. Download the theme pack; Dark is active meanwhile."
#define THEME_MISSING_TOAST "Saved theme unavailable. Download the theme pack in Settings > Themes."
#define DEFAULT_TITLEBAR_COLOUR "#2F4F4F"
#define DEFAULT_SOUND_FILE "default.mp3"

constexpr int32_t kDefaultSoundVolume = 70;
constexpr int32_t kFirstPollMs = 5000;
constexpr int32_t kHealthMs = 900000;

// The value of `key` through the settings-get service; false without the
// service or a value.
bool setting(App* app, const char* key, char* buffer, size_t size) {
  buffer[0] = '\0';
  if (!app->services.settings_get) return false;
  return app->services.settings_get(app->services.user_data, key, buffer, size) == 0 && buffer[0] != '\0';
}

void setting_write(App* app, const char* key, const char* value) {
  if (app->services.settings_set) app->services.settings_set(app->services.user_data, key, value);
}

void titlebar_setting(App* app) {
  AppState* s = &app->state;
  char value[16];
  setting(app, "titlebar", value, sizeof value);
  if (!(value[0] == '#' && std::strlen(value) == 7)) {
    str_copy_bounded(value, sizeof value, DEFAULT_TITLEBAR_COLOUR);
    setting_write(app, "titlebar", value);
  }
  str_copy_bounded(s->titlebar_colour, sizeof s->titlebar_colour, value);
  text_field_clear(&s->titlebar_field);
  text_field_insert(&s->titlebar_field, value, (int32_t)std::strlen(value));
}

void sound_settings(App* app) {
  AppState* s = &app->state;
  str_copy_bounded(s->sound_file, sizeof s->sound_file, DEFAULT_SOUND_FILE);
  s->sound_volume = kDefaultSoundVolume;
  char file[64];
  if (setting(app, "sound_file", file, sizeof file)) {
    const char* normal = sound_choice_file(sound_choice_index(file));
    if (normal && std::strcmp(normal, file) != 0) setting_write(app, "sound_file", normal);
    str_copy_bounded(s->sound_file, sizeof s->sound_file, normal ? normal : file);
  }
  char volume[32];
  if (setting(app, "sound_volume", volume, sizeof volume)) {
    long v = std::strtol(volume, nullptr, 10);
    s->sound_volume = (int32_t)(v < 0 ? 0 : v > 100 ? 100 : v);
  }
}

// With a live core: the saved consent marks and the first requests.
void live_core_settings(App* app) {
  AppState* s = &app->state;
  char value[64];
  if (setting(app, "disclaimer", value, 32)) str_copy_bounded(s->accepted_disclaimer_id, 32, value);
  if (setting(app, "coin_protection_dismissed", value, sizeof value))
    str_copy_bounded(s->skipped_key, sizeof s->skipped_key, value);
  s->mail_polling = 1;
  // Polled with the mail: news of a stored message or a finished action
  // brings the poll forward, so a downloaded message leaves its notice row.
  s->notices_poll_active = 1;
  s->setup_status_request = 1;
  setup_check_begin(s);
  s->inbox_sync_ms = kFirstPollMs;
  s->update_countdown_ms = kFirstPollMs;
  s->health_countdown_ms = kHealthMs;
}

}  // namespace

void app_theme_choose(App* app, const char* requested) {
  char id[64];
  str_copy_bounded(id, sizeof id, requested ? requested : "");
  if (id[0] == '\0') setting(app, "theme", id, sizeof id);
  if (id[0] == '\0') str_copy_bounded(id, sizeof id, "dark");
  if (theme_load_palette(id, &app->theme)) {
    str_copy_bounded(app->theme_id, sizeof app->theme_id, id);
    return;
  }
  theme_load_palette("dark", &app->theme);
  str_copy_bounded(app->theme_id, sizeof app->theme_id, "dark");
  app->theme_missing = 1;
}

void app_state_defaults(App* app, int32_t core_port) {
  AppState* s = &app->state;
  s->running = 1;  // the frame loop runs until a quit clears it
  str_copy_bounded(s->theme_name, sizeof s->theme_name, app->theme_id);
  if (app->theme_missing) {
    str_copy_bounded(app->theme_notice, sizeof app->theme_notice, THEME_MISSING_NOTICE);
    str_copy_bounded(s->toast, sizeof s->toast, THEME_MISSING_TOAST);
    s->toast_ms = APP_THEME_MISSING_TOAST_MS;
  }
  s->menu_open = -1;
  s->legacy_index = -1;
  app->identity_substage = 2;
  const bool rest = std::strcmp(app->core_mode, "rest") == 0;
  app->core_port_shown = rest && app->core_bound && core_port >= 1 ? core_port : 0;
  str_copy_bounded(s->wallet_name, sizeof s->wallet_name, "Default");
  if (!app->core_bound) app->setup_folder_confirmed = 1;
}

void app_saved_settings(App* app) {
  titlebar_setting(app);
  sound_settings(app);
  if (app->core_bound) {
    live_core_settings(app);
    return;
  }
  // The sample data is for demonstrations: no consent mark is read or saved
  // in that mode, so the sample status's disclaimer would otherwise cover
  // the first screen that asks for the setup status (Settings).
  app->state.disclaimer_accepted = 1;
}
