/*
 * Checks that the hosting server can run, prepares its configuration and node map, starts it as a
 * child process, and manages the entry that starts the supervisor at login. A launch goes through
 * its checks in a fixed order and stops at the first failure, leaving a message for the user in
 * most cases. HostingState ties the steps together: it holds the configuration path and the digest
 * of the file as last read or written, and an edit is refused when the file no longer matches that
 * digest. The autostart functions use no such state and depend only on the data folder.
 */
#include "hosting/server_launch.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/transport.h"
#include "hosting/identity_keys.h"
#include "hosting/server_config.h"
#include "updates/component_record.h"

// ---------------------------------------------------------------------------
// Server components

int server_components_path(const char* name, char* out, size_t size) {
  char folder[PATHS_MAX + 1];
  if (!name || paths_server_dir(folder, sizeof folder) != 0) return -1;
  return path_join(out, size, folder, name) == 0 ? 0 : -1;
}

// Stops at the first program that cannot be opened, so the message names only that one. Opening
// for reading shows that the file is there and readable, not that it can be executed.
int server_components_check(char* message, size_t size) {
  const char* programs[] = {HOSTING_SERVER_PROGRAM, HOSTING_SUPERVISOR_PROGRAM};
  for (const char* program : programs) {
    char path[PATHS_MAX + 1];
    if (server_components_path(program, path, sizeof path) != 0) {
      str_format_trunc(message, size, "Cannot locate the server components folder under Client_Data.");
      return -1;
    }
    int fd = file_io_open_read(path);
    if (fd < 0) {
      str_format_trunc(message, size,
                       "Cannot open %s in the server components folder: %s. Download the server components "
                       "from Help > Check for updates.",
                       program, strerror(errno));
      return -1;
    }
    close(fd);
  }
  return 0;
}

int hosting_components_verified(const HostingState* state, char* message, size_t size) {
  char self[PATHS_MAX + 1];
  // readlink adds no terminator, so one byte is held back for it and it is written only once the
  // length is known to be positive.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ComponentRecord* record = static_cast<ComponentRecord*>(calloc(1, sizeof(ComponentRecord)));
  bool ok = false;
  if (state && n > 0 && record) {
    self[n] = '\0';
    // The record is looked up by the path of the running program. A waiting update does not block
    // hosting, but a record with a different number of files does. Every failure, a failed
    // allocation included, ends in the same message.
    ok = component_record_read(state->data_folder, self, 1, record) == 1 &&
         (record->state == COMPONENT_STATE_READY || record->state == COMPONENT_STATE_UPDATE_AVAILABLE) &&
         record->file_count == HOSTING_COMPONENT_FILE_COUNT;
  }
  free(record);
  if (ok) return 0;
  str_format_trunc(message, size, "%s", HOSTING_UNVERIFIED_MESSAGE);
  return -1;
}

// ---------------------------------------------------------------------------
// Configuration edits

// The folder part of a path: up to the last '/' or '\\'.
static void parent_of(const char* path, char* out, size_t size) {
  snprintf(out, size, "%s", path);
  char* slash = strrchr(out, '/');
  char* back = strrchr(out, '\\');
  // Cuts at whichever separator comes last: "/a/b.conf" gives "/a". Both "b.conf" and "/b.conf"
  // give an empty string, and the caller then creates no folder.
  char* cut = slash > back ? slash : back;
  if (cut) *cut = '\0';
  else out[0] = '\0';
}

int hosting_config_edit(HostingState* state, const ConfigEdit* edits, size_t count, char* message, size_t size) {
  if (!state->config_path[0]) {
    str_format_trunc(message, size, "The server configuration path could not be resolved.");
    return -1;
  }
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  // The update below needs the digest of an existing text, so on first use the default file is
  // written and read back to get one.
  if (!state->config_exists) {
    char parent[HOSTING_PATH_SIZE];
    parent_of(state->config_path, parent, sizeof parent);
    if (parent[0]) fs_mkdir_p(parent, 0700);
    // With a migration message set, no default file is written and the read below takes whatever
    // is at the path.
    if (!state->migration_message[0] && server_config_write_default(state->config_path, err, sizeof err) != 0) {
      str_format_trunc(message, size, "%s", err);
      return -1;
    }
    ConfigDocument* doc = static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument)));
    bool read = doc && config_doc_read(state->config_path, doc, err, sizeof err) == 0;
    if (read) {
      snprintf(state->config_digest, sizeof state->config_digest, "%s", doc->hash);
      state->config_exists = doc->existed;
    }
    if (doc) config_doc_free(doc);
    free(doc);
    if (!read) {
      // err is still empty when the allocation failed, hence the fallback text.
      str_format_trunc(message, size, "%s", err[0] ? err : "The server configuration could not be written.");
      return -1;
    }
  }
  char digest[65] = "";
  int rc = server_config_update(state->config_path, state->config_digest, edits, count, digest, err, sizeof err);
  // The file changed after the digest was taken. The stored digest stays as it is, so further
  // edits keep failing until the state is read again.
  if (rc == CONFIG_WRITE_CHANGED) {
    str_format_trunc(message, size, "%s", HOSTING_CONFIG_CHANGED_MESSAGE);
    return -1;
  }
  if (rc != CONFIG_WRITE_OK) {
    str_format_trunc(message, size, "%s", err[0] ? err : "The server configuration could not be written.");
    return -1;
  }
  // Keeps the state in step with the file just written. Without this the next edit would take our
  // own change for someone else's.
  snprintf(state->config_digest, sizeof state->config_digest, "%s", digest);
  return 0;
}

// ---------------------------------------------------------------------------
// Launch

int hosting_server_spawn(const char* program, const char* config_path, ChildProcess* child, char* message,
                         size_t size) {
  if (process_spawn_gated(program, config_path, child) == 0) return 0;
  // Saved at once, because the formatting calls that follow may change errno.
  int err = errno;
  str_format_trunc(message, size, "Could not launch the server: %s (error %d).", strerror(err), err);
  return -1;
}

static bool has_any(const char* text, const char* chars) { return strpbrk(text, chars) != nullptr; }

// A host the map file can carry: no blank, tab, line end or '#'.
static bool map_host_ok(const char* host) { return host[0] && !has_any(host, " \t\r\n#"); }

// Writes the node map when the transport knows usable nodes. 0 written, 1
// nothing usable (no file), -1 failure (message possibly set).
static int node_map_write(HostingState* state, char* message, size_t size) {
  char path[HOSTING_NODE_MAP_PATH_MAX], tmp[HOSTING_NODE_MAP_TMP_MAX];
  if (transport_init() != RESULT_SUCCESS || path_join(path, sizeof path, state->data_folder, HOSTING_NODE_MAP_FILE) != 0 ||
      snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp)
    return -1;
  FILE* f = fopen(tmp, "wb");
  if (!f) return -1;
  int lines = 0;
  for (int i = 0; i < 25; i++) {
    NodeEndpoint ep;
    // A map line is "id host port" split by blanks, so a host with a blank or '#' in it would
    // spoil the line. Such nodes are skipped, and the others keep their own number.
    if (transport_node_get_endpoint(i, &ep) != RESULT_SUCCESS || ep.port == 0 || !map_host_ok(ep.host)) continue;
    fprintf(f, "%u %s %u\n", (unsigned)i, ep.host, (unsigned)ep.port);
    lines++;
  }
  // The stream's error flag stays set, so one test after the loop covers every line written.
  if (ferror(f)) {
    fclose(f);
    remove(tmp);
    return -1;
  }
  bool synced = fs_fflush_fsync(f) == RESULT_SUCCESS;
  // fclose stands first so that it runs even when the sync failed; otherwise the stream would
  // leak.
  if (fclose(f) != 0 || !synced) {
    remove(tmp);
    return -1;
  }
  // An earlier map file and the configuration are both left untouched in this case.
  if (lines == 0) {
    remove(tmp);
    return 1;
  }
  if (fs_rename_durable_guarded(tmp, path) != RESULT_SUCCESS) {
    remove(tmp);
    return -1;
  }
  // The configuration names the map only after the finished file is in place. If this edit fails,
  // the flag stays 0 and the next launch writes the map again.
  ConfigEdit edit = {"kaldu_map_file", path};
  if (hosting_config_edit(state, &edit, 1, message, size) != 0) return -1;
  state->map_file_configured = 1;
  return 0;
}

int hosting_server_launch(HostingState* state, char* message, size_t size) {
  if (message && size) message[0] = '\0';
  if (hosting_components_verified(state, message, size) != 0) return -1;
  if (state->sn == 0) {
    str_format_trunc(message, size, "Set up and back up the mailbox identity coin before enabling hosting.");
    return -1;
  }
  if (state->dn < 3 || state->dn > 5) {
    str_format_trunc(message, size, "%s", HOSTING_MEGA_MESSAGE);
    return -1;
  }
  // Coins encrypted since hosting was turned on: the server could not read them.
  if (hosting_mail_wallet_check(state->wallets_root[0] ? state->wallets_root : state->data_folder, message, size) != 0)
    return -1;
  // These paths end up in 'key = value' lines, where a line end or a '#' could cut the value
  // short.
  if (!state->data_folder[0] || !state->folder[0] || has_any(state->data_folder, "\r\n#=") ||
      has_any(state->folder, "\r\n#=")) {
    str_format_trunc(message, size, "The selected path cannot contain a newline, # or =.");
    return -1;
  }
  if (fs_mkdir_p(state->folder, 0700) != RESULT_SUCCESS) {
    str_format_trunc(message, size, "The storage folder could not be created.");
    return -1;
  }
  // Must come before the node map: its edit would otherwise create a default configuration by
  // itself when none exists.
  if (!state->config_exists || !state->config_valid) {
    str_format_trunc(message, size, "%s",
                     state->config_message[0]
                         ? state->config_message
                         : "The server configuration is missing or invalid. Apply the settings first.");
    return -1;
  }
  // A result of 1, no usable nodes, is not an error; the launch goes on without a map.
  if (!state->map_file_configured && node_map_write(state, message, size) < 0) return -1;
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  // Runs after the map edit, so it judges the file in the form the server will read.
  if (server_config_check_for_launch(state->config_path, 1, nullptr, err, sizeof err) != 0) {
    str_format_trunc(message, size, "%s", err);
    return -1;
  }
  // The recorded server is recognised by its exe link, which names the real
  // file: spawn the canonical path so the two agree whatever path led here.
  char program[PATHS_MAX + 1], canonical[HOSTING_PATH_SIZE];
  if (server_components_path(HOSTING_SERVER_PROGRAM, program, sizeof program) != 0 ||
      !fs_realpath_bounded(program, canonical, sizeof canonical)) {
    str_format_trunc(message, size, "The server executable path could not be determined.");
    return -1;
  }
  return hosting_server_spawn(canonical, state->config_path, &state->child, message, size);
}

// ---------------------------------------------------------------------------
// Autostart entry

int hosting_autostart_name(const char* data_folder, char* out, size_t size) {
  // 64-bit FNV-1a: xor first, then multiply, with overflow wrapping round. The name must come out
  // the same each time, since disabling finds the entry only by it. The path is hashed as spelled,
  // so "/a" and "/a/" give different names.
  unsigned long long hash = HOSTING_AUTOSTART_FNV_OFFSET;
  for (const unsigned char* p = (const unsigned char*)data_folder; *p; p++) {
    hash ^= *p;
    hash *= HOSTING_AUTOSTART_FNV_PRIME;
  }
  int n = snprintf(out, size, HOSTING_AUTOSTART_PREFIX "%016llx" HOSTING_AUTOSTART_SUFFIX, hash);
  return n > 0 && (size_t)n < size ? 0 : -1;
}

// The user's configuration folder: $XDG_CONFIG_HOME (absolute only), else
// $HOME/.config; -1 when neither is usable.
static int config_home(char* out, size_t size) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  int n;
  if (xdg && xdg[0]) {
    // A relative value is an error and does not fall back to HOME.
    if (xdg[0] != '/') return -1;
    n = snprintf(out, size, "%s", xdg);
  } else {
    const char* home = getenv("HOME");
    if (!home || home[0] != '/') return -1;
    n = snprintf(out, size, "%s/.config", home);
  }
  return n > 0 && (size_t)n < size ? 0 : -1;
}

static int autostart_write(const char* entry, const char* supervisor, const char* data_folder) {
  char tmp[HOSTING_PATH_SIZE + 8];
  if (snprintf(tmp, sizeof tmp, "%s.tmp", entry) >= (int)sizeof tmp) return -1;
  FILE* f = fopen(tmp, "wb");
  if (!f) return -1;
  fprintf(f, HOSTING_AUTOSTART_CONTENT, supervisor, data_folder);
  bool ok = !ferror(f) && fs_fflush_fsync(f) == RESULT_SUCCESS;
  if (fclose(f) != 0) ok = false;
  // The entry is replaced only by a complete, synced file; after any failure the old one stays and
  // the temporary file is removed.
  if (ok && rename(tmp, entry) == 0) return 0;
  remove(tmp);
  return -1;
}

int hosting_autostart_update(const char* data_folder, int enable) {
  char name[64], supervisor[PATHS_MAX + 1], home[HOSTING_PATH_SIZE], folder[HOSTING_PATH_SIZE],
      entry[HOSTING_PATH_SIZE];
  if (!data_folder || has_any(data_folder, "\r\n\"%") || hosting_autostart_name(data_folder, name, sizeof name) != 0)
    return -1;
  if (server_components_path(HOSTING_SUPERVISOR_PROGRAM, supervisor, sizeof supervisor) != 0) return -1;
  if (config_home(home, sizeof home) != 0) return -1;
  if (snprintf(folder, sizeof folder, "%s/autostart", home) >= (int)sizeof folder ||
      path_join(entry, sizeof entry, folder, name) != 0)
    return -1;
  // An entry that is already gone counts as success, so disabling twice is fine. This comes before
  // the folders are made, so disabling creates nothing.
  if (!enable) return (unlink(entry) == 0 || errno == ENOENT) ? 0 : -1;
  if (os_mkdir_tolerant(home) != 0 || os_mkdir_tolerant(folder) != 0) return -1;
  // Both paths go into the entry text unescaped, so characters with a special meaning there are
  // refused. The wider set applies only when enabling, as disabling writes no text.
  if (has_any(supervisor, "\r\n\"`$\\%") || has_any(data_folder, "`$\\")) return -1;
  return autostart_write(entry, supervisor, data_folder);
}
