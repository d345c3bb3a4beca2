/*
 * Backs the GUI's service table with clipboard, location, folder, clock and core-process
 * functions, many of them thin layers over SDL and the file helpers. platform_services_init runs
 * first and leaves inert core slots; core_host_init may then point those slots and the user data
 * at a CoreHost. The clipboard functions share one private copy of the last text set, which lets a
 * later clear tell this program's text from another's. Opening a location goes through
 * platform_location_url, which turns the path into an escaped URL. The downloads folder and asset
 * paths live in static buffers, so callers must not free them.
 */
#include "gui/shell/platform.h"

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/sound.h"
#include "render/gui_thread.h"
#include "uikit/sdl_layer.h"

#include <SDL2/SDL.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// On disk beside the core: the port a running core listens on.
#define PLATFORM_CORE_PORT_FILE "core.port"

namespace {

// ---- Clipboard -------------------------------------------------------------------

char* g_clipboard_copy = nullptr;  // heap, wiped before it is freed

void clipboard_copy_forget() {
  if (!g_clipboard_copy) return;
  // Wiped before free, because free does not clear the block and the text could linger on the
  // heap.
  crypto_wipe(g_clipboard_copy, strlen(g_clipboard_copy));
  free(g_clipboard_copy);
  g_clipboard_copy = nullptr;
}

void clipboard_copy_keep(const char* text) {
  clipboard_copy_forget();
  g_clipboard_copy = strdup(text);  // without memory nothing is kept: nothing to clear later
}

// Text read from the display layer, wiped before SDL frees it.
void sdl_text_free(char* text) {
  // Keeps null away from strlen, so callers can pass on whatever SDL_GetClipboardText returned.
  if (!text) return;
  crypto_wipe(text, strlen(text));
  SDL_free(text);
}

// ---- Placeholder core-host slots ------------------------------------------------

int placeholder_spawn(void*, int32_t* out_port, char* token, size_t token_size) {
  // The outputs are emptied although the call fails, so a caller that ignores the result reads
  // port 0 and an empty token, not leftover bytes.
  if (out_port) *out_port = 0;
  if (token && token_size > 0) token[0] = '\0';
  return PLATFORM_NOT_AVAILABLE;
}
int placeholder_attach(void*, int32_t, const char*) { return PLATFORM_NOT_AVAILABLE; }
int placeholder_stop(void*) { return PLATFORM_NOT_AVAILABLE; }
int32_t placeholder_port(void*) { return 0; }
const char* placeholder_token(void*) { return nullptr; }

// ---- Locations ----------------------------------------------------------------------

bool url_byte_kept(unsigned char c) {
  // These ASCII ranges do not depend on the locale, as isalnum would, so each byte of a multi-byte
  // UTF-8 character gets escaped.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~';
}

}  // namespace

// ---- The table ------------------------------------------------------------------------

void platform_services_init(PlatformServices* services) {
  gui_thread_check();
  if (!services) return;
  *services = PlatformServices{};
  services->clipboard_clear_if_ours = platform_clipboard_clear_if_ours;
  services->clipboard_set_text = platform_clipboard_set_text;
  services->clipboard_set_rich = platform_clipboard_set_rich;
  services->clipboard_get_text = platform_clipboard_get_text;
  services->settings_get = platform_settings_get;
  services->settings_set = platform_settings_set;
  services->open_url = platform_open_location;
  services->play_sound = sound_play;
  services->fallback_folder = platform_fallback_folder;
  services->downloads_folder = platform_downloads_folder;
  services->ticks_ms = platform_ticks_ms;
  services->core_spawn = placeholder_spawn;
  services->core_attach = placeholder_attach;
  services->core_stop = placeholder_stop;
  services->core_port = placeholder_port;
  services->core_token = placeholder_token;
}

void core_host_init(PlatformServices* services, CoreHost* host) {
  if (!services || !host) return;
  // The hooks cast the user data to CoreHost, so both are switched together. Only the pointer is
  // stored: host must outlive the table's use.
  services->user_data = host;
  services->core_spawn = core_host_spawn;
  services->core_attach = core_host_attach;
  services->core_stop = core_host_stop;
  services->core_port = core_host_port;
  services->core_token = core_host_token;
}

// ---- Clipboard --------------------------------------------------------------------------

int platform_clipboard_set_text(void*, const char* text) {
  if (!text) return PLATFORM_BAD_ARGUMENT;
  clipboard_copy_forget();
  if (SDL_SetClipboardText(text) != 0) return PLATFORM_FAILED;
  // Kept only once SDL has accepted the text; after a failure there is no copy and a later clear
  // returns at once.
  clipboard_copy_keep(text);
  return PLATFORM_OK;
}

int platform_clipboard_set_rich(void* user_data, const char* plain_text, const char* html_text) {
  (void)html_text;  // the display layer offers plain text only
  // Folds PLATFORM_BAD_ARGUMENT, the answer for a null plain_text, into PLATFORM_FAILED.
  return platform_clipboard_set_text(user_data, plain_text) == PLATFORM_OK ? PLATFORM_OK : PLATFORM_FAILED;
}

int platform_clipboard_get_text(void*, char* buffer, size_t size) {
  if (!buffer || size == 0) return PLATFORM_BAD_ARGUMENT;
  buffer[0] = '\0';
  char* text = SDL_GetClipboardText();
  // SDL reports a clipboard without text as an empty string, which is still an allocation, so this
  // path frees it too.
  if (!text || !text[0]) {
    sdl_text_free(text);
    return PLATFORM_FAILED;
  }
  size_t out = 0;
  // One byte stays reserved for the terminator: with size 5, copying stops once out reaches 4.
  for (const char* p = text; *p && out + 1 < size; ++p) {
    if (*p == '\r') {
      buffer[out++] = '\n';
      // Skips the LF of a pair, so it yields one LF. For a CR at the very end, p[1] is the
      // terminator and still inside the string.
      if (p[1] == '\n') ++p;
    } else {
      buffer[out++] = *p;
    }
  }
  buffer[out] = '\0';
  sdl_text_free(text);
  return PLATFORM_OK;
}

void platform_clipboard_clear_if_ours(void*) {
  // Without a copy the clipboard is not even read, so a second clear in a row does nothing.
  if (!g_clipboard_copy) return;
  char* current = SDL_GetClipboardText();
  if (current && strcmp(current, g_clipboard_copy) == 0) sdlx_clipboard_clear();
  sdl_text_free(current);
  clipboard_copy_forget();
}

// ---- Locations ----------------------------------------------------------------------------

size_t platform_location_url(const char* location, char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!location || !location[0]) return 0;
  // The cut comes first, so the file test and the URL both work on the shortened path.
  std::string path(location, strnlen(location, PLATFORM_LOCATION_MAX));
  // A file opens as its folder.
  if (file_io_is_file(path.c_str())) {
    const size_t cut = path.find_last_of("/\\");
    if (cut != std::string::npos && cut > 0) path.resize(cut);
  }
  for (char& c : path)
    if (c == '\\') c = '/';
  // Absolute paths give "file://" plus the path; anything else is rooted.
  std::string url = path[0] == '/' ? "file://" : "file:///";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : path) {
    const size_t need = url_byte_kept(c) ? 1 : 3;
    if (url.size() + need > PLATFORM_URL_MAX) break;
    if (need == 1) {
      url += (char)c;
    } else {
      url += '%';
      // High half first, then the low half: a blank, 0x20, becomes "%20".
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  // A URL that does not fit with its terminator is not cut: out stays empty and the result is 0.
  if (url.size() >= size) return 0;
  memcpy(out, url.c_str(), url.size() + 1);
  return url.size();
}

int platform_open_location(void*, const char* location) {
  if (!location || !location[0]) return PLATFORM_BAD_ARGUMENT;
  char url[PLATFORM_URL_MAX + 1];
  if (platform_location_url(location, url, sizeof url) == 0) return PLATFORM_FAILED;
  return SDL_OpenURL(url) == 0 ? PLATFORM_OK : PLATFORM_FAILED;
}

// ---- Folders and clock ----------------------------------------------------------------------

const char* platform_fallback_folder(void*) { return nullptr; }

const char* platform_downloads_folder(void*) {
  static char cache[PLATFORM_LOCATION_MAX + 1];
  if (cache[0]) return cache;
  char folder[4096];
  if (sdlx_downloads_folder(folder, sizeof folder) != 0 || !folder[0]) return nullptr;
  // At most 255 bytes are kept, which with the terminator fills cache exactly. The trimming stops
  // at length 1, so "/" stays "/".
  size_t length = strnlen(folder, PLATFORM_LOCATION_MAX);
  while (length > 1 && (folder[length - 1] == '/' || folder[length - 1] == '\\')) --length;
  memcpy(cache, folder, length);
  cache[length] = '\0';
  return cache;
}

uint64_t platform_ticks_ms(void*) { return SDL_GetTicks64(); }

// ---- Core-host hooks ------------------------------------------------------------------------

int core_host_spawn(void* host, int32_t* out_port, char* token, size_t token_size) {
  if (!host || !out_port || !token || token_size == 0) return PLATFORM_BAD_ARGUMENT;
  *out_port = 0;
  return PLATFORM_NOT_AVAILABLE;
}

int core_host_attach(void* host, int32_t port, const char* token) {
  auto* record = static_cast<CoreHost*>(host);
  if (!record || port < 1) return PLATFORM_BAD_ARGUMENT;
  record->port = port;
  record->spawned = 0;
  record->process = 0;
  // A null token leaves the recorded one as it was; a given one is cut to leave room for the
  // terminator.
  if (token) {
    const size_t length = strnlen(token, sizeof record->token - 1);
    memcpy(record->token, token, length);
    record->token[length] = '\0';
  }
  return PLATFORM_OK;
}

int core_host_stop(void* host) { return host ? PLATFORM_NOT_AVAILABLE : PLATFORM_BAD_ARGUMENT; }

int32_t core_host_port(void* host) { return host ? static_cast<CoreHost*>(host)->port : 0; }

// Points into the CoreHost itself, so the next attach with a token changes the text a caller still
// holds.
const char* core_host_token(void* host) { return host ? static_cast<CoreHost*>(host)->token : nullptr; }

int core_spawn_prepare(const char*) { return PLATFORM_OK; }

// ---- Helpers ------------------------------------------------------------------------------------

const char* asset_path_beside_exe(const char* name) {
  gui_thread_check();
  static char buffers[4][1024];
  static unsigned next = 0;
  if (!name || !name[0]) return nullptr;
  const char* base = sdlx_program_folder();
  if (!base[0]) return nullptr;
  char* out = buffers[next];
  // No separator stands between the two parts, so the program folder has to end with its own.
  const int n = snprintf(out, sizeof buffers[0], "%sassets/%s", base, name);
  // snprintf returns the length it needed, so a value of 1024 or more means the path was cut.
  if (n < 0 || (size_t)n >= sizeof buffers[0]) return nullptr;
  // Opened and closed again only to learn whether the file can be read.
  const int fd = file_io_open_read(out);
  if (fd < 0) return nullptr;
  close(fd);
  // Moves on only after a success, so a failed lookup leaves the same buffer for the next call.
  next = (next + 1) % 4;
  return out;
}

int core_port_file_read(const char* data_root, int32_t* out_port) {
  if (!data_root || !out_port) return 0;
  const size_t root_length = strlen(data_root);
  // An empty root counts as separated, so the path stays relative instead of starting at "/".
  const bool separator =
      root_length == 0 || data_root[root_length - 1] == '/' || data_root[root_length - 1] == '\\';
  const std::string path = std::string(data_root) + (separator ? "" : "/") + PATHS_DATA_DIR_NAME "/" PLATFORM_CORE_PORT_FILE;
  const int fd = file_io_open_read(path.c_str());
  if (fd < 0) return 0;
  char text[32];
  const ssize_t got = file_io_read_upto(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // A decimal number, blanks around it allowed; anything else is no port.
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  long port = 0;
  int digits = 0;
  // Stopping after six digits keeps port at 999999 or less, so it cannot overflow. A seventh digit
  // is left at p and fails the end check below, even in "0008123".
  for (; *p >= '0' && *p <= '9' && digits < 6; ++p, ++digits) port = port * 10 + (*p - '0');
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (digits == 0 || *p != '\0' || port < 1 || port > 65535) return 0;
  *out_port = (int32_t)port;
  return 1;
}

int core_port_file_read_checked(const char* data_root, int32_t* out_port) {
  if (!data_root || !out_port) return 0;
  return core_port_file_read(data_root, out_port);
}
