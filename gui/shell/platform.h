// The GUI's platform services: one table of function pointers through which
// the GUI reaches the clipboard, the settings file, the file manager, the
// notification sound, the downloads folder, the clock and the hooks of a
// separate core process. platform_services_init fills it at start-up and
// core_host_init adds the core-host hooks. Callers check a slot for null and
// pass the table's user data word first. Main thread only, like the table.
//
// Also here: the asset path beside the program and the core port file.
#pragma once

#include <cstddef>
#include <cstdint>

// Small results every slot reports with (0 ok).
enum : int {
  PLATFORM_OK = 0,
  PLATFORM_BAD_ARGUMENT = 1,
  PLATFORM_NOT_AVAILABLE = 2,
  PLATFORM_NOT_FOUND = 3,
  PLATFORM_FAILED = 5,
};

// ---- The table --------------------------------------------------------------------

struct PlatformServices {
  void* user_data;  // passed first to every slot; the CoreHost once core_host_init ran
  void (*clipboard_clear_if_ours)(void* user_data);
  int (*clipboard_set_text)(void* user_data, const char* text);
  int (*clipboard_set_rich)(void* user_data, const char* plain_text, const char* html_text);
  int (*clipboard_get_text)(void* user_data, char* buffer, size_t size);
  int (*settings_get)(void* user_data, const char* key, char* buffer, size_t size);
  int (*settings_set)(void* user_data, const char* key, const char* value);
  int (*open_url)(void* user_data, const char* location);
  int (*play_sound)(void* user_data, const char* file_name, int volume);
  const char* (*fallback_folder)(void* user_data);
  const char* (*downloads_folder)(void* user_data);
  uint64_t (*ticks_ms)(void* user_data);
  int (*core_spawn)(void* user_data, int32_t* out_port, char* token, size_t token_size);
  int (*core_attach)(void* user_data, int32_t port, const char* token);
  int (*core_stop)(void* user_data);
  int32_t (*core_port)(void* user_data);
  const char* (*core_token)(void* user_data);
};

// The user data of the table once core_host_init ran. main sets the program
// path; the attach hook records the port and token.
struct CoreHost {
  char program_path[512];
  char token[128];
  int32_t port;
  int32_t spawned;
  int64_t process;  // the spawned process; cleared on attach
};

// Zeroes the user data and fills every slot: the platform operations below,
// and core-host placeholders (spawn, attach and stop answer
// PLATFORM_NOT_AVAILABLE, port 0, token none).
void platform_services_init(PlatformServices* services);
// With both present: the user data becomes `host` and the five core-host
// slots its hooks.
void core_host_init(PlatformServices* services, CoreHost* host);

// ---- Clipboard ----------------------------------------------------------------------
//
// The last text this program put on the clipboard is kept as a private copy,
// wiped before it is freed, so that it can be taken off again.

// PLATFORM_OK; PLATFORM_BAD_ARGUMENT for a missing text; PLATFORM_FAILED.
int platform_clipboard_set_text(void* user_data, const char* text);
// The display layer has no rich clipboard: the plain text alone is put on it.
// PLATFORM_OK or PLATFORM_FAILED.
int platform_clipboard_set_rich(void* user_data, const char* plain_text, const char* html_text);
// The clipboard text into buffer (cut to size - 1 bytes, terminated), every
// CR LF pair and lone CR read as LF. PLATFORM_OK; PLATFORM_BAD_ARGUMENT for a
// missing buffer or size 0; PLATFORM_FAILED (buffer emptied) when the
// clipboard holds no text.
int platform_clipboard_get_text(void* user_data, char* buffer, size_t size);
// Empties the clipboard when it still holds exactly the private copy's text,
// then forgets the copy; another program's text is left alone.
void platform_clipboard_clear_if_ours(void* user_data);

// ---- Locations ------------------------------------------------------------------------

enum : size_t {
  PLATFORM_LOCATION_MAX = 255,  // characters of a location that are used
  PLATFORM_URL_MAX = 783,       // characters of the URL handed on
};

// The "file://" URL of a local path: an existing file stands for its folder;
// '\\' becomes '/'; letters, digits and "-./:_~" stay, every other byte is
// written "%XX". Written into out (at most PLATFORM_URL_MAX characters, whole
// escapes only, terminated); returns its length, 0 for an empty location.
size_t platform_location_url(const char* location, char* out, size_t size);
// Hands the location's URL to the system's opener. PLATFORM_OK;
// PLATFORM_BAD_ARGUMENT for an empty location; PLATFORM_FAILED.
int platform_open_location(void* user_data, const char* location);

// ---- Folders and clock ------------------------------------------------------------------

// None on this platform.
const char* platform_fallback_folder(void* user_data);
// The user's downloads folder without trailing separators, cached for the
// process after the first success; none when unknown (asked again next time).
const char* platform_downloads_folder(void* user_data);
// Milliseconds since the display library started.
uint64_t platform_ticks_ms(void* user_data);

// ---- Core-host hooks ----------------------------------------------------------------------
//
// No core process can be started on this platform: spawn and stop are inert.

int core_host_spawn(void* host, int32_t* out_port, char* token, size_t token_size);
// PLATFORM_BAD_ARGUMENT without a host or for a port below 1; else records the
// port and a given token (at most 127 characters) and clears the spawned flag.
int core_host_attach(void* host, int32_t port, const char* token);
int core_host_stop(void* host);
int32_t core_host_port(void* host);
const char* core_host_token(void* host);

// The step before a spawn; nothing to do on this platform (PLATFORM_OK).
int core_spawn_prepare(const char* data_root);

// ---- Helpers for other parts of the GUI -------------------------------------------------

// "<program folder>assets/<name>" when that file can be opened for reading,
// else null (also for an empty name or an unknown program folder). The text
// lives in one of four rotating buffers: it stays valid for the next three
// calls. Main thread only.
const char* asset_path_beside_exe(const char* name);

// The port in "<data_root>/Client_Data/core.port" (a decimal number, at most
// 31 bytes read). Returns 1 with *out_port set when it lies in 1..65535, else 0
// (also for a missing file). The _checked form answers 0 for a missing argument.
int core_port_file_read(const char* data_root, int32_t* out_port);
int core_port_file_read_checked(const char* data_root, int32_t* out_port);
