/*
 * Resolves the program's install folder, its data folder and the fixed paths below them into
 * caller-supplied buffers. Stores trim their input first and then write one of two shared override
 * buffers under the mutex; lookups copy both buffers under that mutex and work on the copy after
 * releasing it. The data folder comes from its own override, else from the install override, else
 * from the executable's folder. The named paths build on that result through data_child and
 * path_join, so a change to the data folder lookup reaches them all. Freezing turns a store into a
 * comparison with the value already held.
 */
#include "core/paths.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "core/platform.h"

namespace {

// Guards both overrides and the frozen flag. Taken only for short copies;
// nothing else is locked while it is held.
std::mutex g_paths_mutex;
// An empty string means "no override"; static storage starts zeroed, so both begin cleared.
char g_install_override[PATHS_MAX_OVERRIDE + 1];
char g_data_override[PATHS_MAX_OVERRIDE + 1];
bool g_frozen = false;

bool is_separator(char c) { return c == '/' || c == '\\'; }

void clear_out(char* out, size_t size) {
  if (out && size > 0) out[0] = 0;
}

// Copies src whole or fails with an empty output.
int copy_whole(char* out, size_t size, const char* src) {
  if (!out || size == 0) return -1;
  size_t n = strlen(src);
  // The terminating NUL needs a byte too, so n == size already fails: "/keep" has 5 characters and
  // needs a size of 6.
  if (n >= size) {
    out[0] = 0;
    return -1;
  }
  memcpy(out, src, n + 1);
  return 0;
}

// Trims trailing separators into `out` (PATHS_MAX_OVERRIDE + 1 bytes). A null
// or empty path trims to "". -1 when the path is too long to store.
int trim_override(const char* path, char out[PATHS_MAX_OVERRIDE + 1]) {
  out[0] = 0;
  if (!path || !path[0]) return 0;
  // Reads at most one byte past the limit, enough to tell 4095 (fits) from 4096 (refused). The
  // limit applies to the text before trimming.
  size_t n = strnlen(path, PATHS_MAX_OVERRIDE + 1);
  if (n > PATHS_MAX_OVERRIDE) return -1;
  memcpy(out, path, n);
  out[n] = 0;
  // Stopping at one character keeps the root: "///" shrinks to "/", not to "", which would clear
  // the override.
  while (n > 1 && is_separator(out[n - 1])) {
    // Checked on each pass because the length changes: "C:" plus two backslashes starts at n == 4,
    // loses one, then stops at n == 3. The cast is needed because isalpha is undefined for
    // negative char values.
    bool drive_root = n == 3 && isalpha((unsigned char)out[0]) && out[1] == ':';
    if (drive_root) break;
    out[--n] = 0;
  }
  return 0;
}

enum OverrideKind { OVERRIDE_INSTALL, OVERRIDE_DATA };

int paths_override_store(OverrideKind kind, const char* path) {
  char trimmed[PATHS_MAX_OVERRIDE + 1];
  // Trimming works on a local buffer, so a refused path leaves the stored one untouched and the
  // lock is not held meanwhile.
  if (trim_override(path, trimmed) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  char* slot = kind == OVERRIDE_INSTALL ? g_install_override : g_data_override;
  // Comparing trimmed text lets a caller repeat the value in force without an error, even with
  // extra trailing separators.
  if (g_frozen) return strcmp(slot, trimmed) == 0 ? 0 : -1;
  memcpy(slot, trimmed, strlen(trimmed) + 1);
  return 0;
}

struct Overrides {
  char install[PATHS_MAX_OVERRIDE + 1];
  char data[PATHS_MAX_OVERRIDE + 1];
};

// Copies both overrides under the mutex so a concurrent store never yields a
// torn or mismatched pair.
Overrides copy_overrides() {
  Overrides o;
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  memcpy(o.install, g_install_override, sizeof g_install_override);
  memcpy(o.data, g_data_override, sizeof g_data_override);
  return o;
}

int data_child(char* out, size_t size, const char* name) {
  char data[PATHS_MAX + 1];
  // The mutex is not held here: paths_data_dir takes it itself, and std::mutex must not be locked
  // twice by one thread.
  if (paths_data_dir(data, sizeof data) != 0) {
    clear_out(out, size);
    return -1;
  }
  return path_join(out, size, data, name);
}

}  // namespace

int paths_install_dir_override(const char* path) { return paths_override_store(OVERRIDE_INSTALL, path); }

int paths_data_dir_override(const char* path) { return paths_override_store(OVERRIDE_DATA, path); }

int paths_overrides_set_frozen(const char* install_path, const char* data_path) {
  char install[PATHS_MAX_OVERRIDE + 1];
  char data[PATHS_MAX_OVERRIDE + 1];
  // Both paths are trimmed before either is stored, so one that is too long changes neither
  // override nor the flag.
  if (trim_override(install_path, install) != 0 || trim_override(data_path, data) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  if (g_frozen) {
    return strcmp(g_install_override, install) == 0 && strcmp(g_data_override, data) == 0 ? 0 : -1;
  }
  // Both values and the flag change under one lock, so no other store can slip in between writing
  // the pair and freezing it.
  memcpy(g_install_override, install, strlen(install) + 1);
  memcpy(g_data_override, data, strlen(data) + 1);
  g_frozen = true;
  return 0;
}

int paths_freeze() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_frozen = true;
  return 0;
}

// Lifts only the refusal; the stored overrides stay in force until replaced or cleared.
void paths_unfreeze() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  g_frozen = false;
}

bool paths_frozen() {
  std::lock_guard<std::mutex> lock(g_paths_mutex);
  return g_frozen;
}

int paths_install_dir_of_exe(char* out, size_t size) {
  if (!out || size == 0) return -1;
  if (platform_exe_dir(out, size) != RESULT_SUCCESS) {
    out[0] = 0;
    return -1;
  }
  return 0;
}

int paths_platform_default_root(char* out, size_t size) {
  clear_out(out, size);
  return -1;
}

int paths_install_dir(char* out, size_t size) {
  if (!out || size == 0) return -1;
  const Overrides o = copy_overrides();
  // An override that does not fit fails the call; it does not fall back to the executable's
  // folder, which would be a different place.
  if (o.install[0]) return copy_whole(out, size, o.install);
  return paths_install_dir_of_exe(out, size);
}

int paths_data_dir_of(const char* install_folder, char* out, size_t size) {
  if (!install_folder || !install_folder[0]) {
    clear_out(out, size);
    return -1;
  }
  return path_join(out, size, install_folder, PATHS_DATA_DIR_NAME);
}

int paths_data_dir(char* out, size_t size) {
  if (!out || size == 0) return -1;
  // One snapshot serves both decisions below, so the data and install values belong to the same
  // moment.
  Overrides o = copy_overrides();
  if (o.data[0]) return copy_whole(out, size, o.data);
  // The executable is looked up only without an install override, and its folder goes into the
  // emptied o.install slot so that both cases share the final join.
  if (!o.install[0] && paths_install_dir_of_exe(o.install, sizeof o.install) != 0) {
    out[0] = 0;
    return -1;
  }
  return paths_data_dir_of(o.install, out, size);
}

int paths_data_child(char* out, size_t size, const char* name) {
  if (!name || !name[0]) {
    clear_out(out, size);
    return -1;
  }
  return data_child(out, size, name);
}

int paths_server_dir(char* out, size_t size) { return data_child(out, size, PATHS_SERVER_DIR_NAME); }
int paths_themes_dir(char* out, size_t size) { return data_child(out, size, PATHS_THEMES_DIR_NAME); }
int paths_updates_dir(char* out, size_t size) { return data_child(out, size, PATHS_UPDATES_DIR_NAME); }
int paths_cache_dir(char* out, size_t size) { return data_child(out, size, PATHS_CACHE_DIR_NAME); }
int paths_settings_file(char* out, size_t size) { return data_child(out, size, PATHS_SETTINGS_FILE_NAME); }
int paths_migration_file(char* out, size_t size) { return data_child(out, size, PATHS_MIGRATION_FILE_NAME); }

int paths_server_config_file(char* out, size_t size) {
  // The server folder gets its own full-size buffer, so the caller's size matters only for the
  // final path.
  char server[PATHS_MAX + 1];
  if (paths_server_dir(server, sizeof server) != 0) {
    clear_out(out, size);
    return -1;
  }
  return path_join(out, size, server, PATHS_SERVER_CONFIG_FILE_NAME);
}

int path_join(char* out, size_t size, const char* folder, const char* name) {
  if (!out || size == 0) return -1;
  // Emptied before the inputs are read, so `out` must not overlap `folder` or `name`; passing the
  // same buffer as `folder` would make it look empty and fail.
  out[0] = 0;
  if (!folder || !folder[0] || !name || !name[0]) return -1;
  size_t folder_len = strlen(folder);
  size_t name_len = strlen(name);
  bool need_separator = folder[folder_len - 1] != '/';
  size_t total = folder_len + (need_separator ? 1 : 0) + name_len;
  // The total excludes the NUL: "/a" and "b" give 2 + 1 + 1 = 4, so a size of 4 fails and 5 fits.
  if (total >= size) return -1;
  memcpy(out, folder, folder_len);
  size_t at = folder_len;
  if (need_separator) out[at++] = '/';
  memcpy(out + at, name, name_len + 1);
  return 0;
}
