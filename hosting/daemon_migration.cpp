/*
 * Merges the generated daemon configuration and the preferences stored in hosting.sqlite into the
 * server's canonical configuration file, once. The merge checks that the sources agree on identity
 * and storage folder, backs up the files, builds and reparses the new text, and replaces the
 * canonical file after a recheck of its sources. Progress goes to migration.txt in a fixed order:
 * backup stamp, pending hash, canonical path, done. That order lets an interrupted run resume
 * without merging twice or losing the first backups. The finishing step also records the canonical
 * path in the database before the done line is written.
 */
#include "hosting/daemon_migration.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/str_format.h"
#include "core/unique_fd.h"
#include "hosting/config_edit.h"
#include "hosting/server_config.h"
#include "hosting/state_load.h"
#include "hosting/vault.h"
#include "updates/migration_journal.h"

namespace {

// The journal's view of this merge.
struct MergeJournal {
  // Once set, later runs return 0 without looking at either configuration.
  bool done = false;
  std::string canonical;
  // Stamp of the first completed backups; a retry reuses it and so keeps those copies.
  std::string backup_stamp;
  bool pending = false;
  // Hash of the merged text that an earlier run was about to write.
  std::string pending_hash;
  std::string pending_path;
};

// Later lines win, since each match overwrites the field. A journal that cannot be read, or
// exceeds the 16 MiB limit, leaves the defaults, as on a first run.
void journal_read(const char* path, MergeJournal* j) {
  std::string text;
  if (file_io_read_file(path, &text, 16u << 20) != RESULT_SUCCESS) return;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    // Splits at the first '=', so a path that contains '=' stays whole in the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // Only the first four characters count; the finishing step writes "done" followed by a UTC
    // stamp.
    if (key == HOSTING_MIGRATION_KEY_DONE) {
      j->done = value.compare(0, 4, "done") == 0;
    } else if (key == HOSTING_MIGRATION_KEY_CANONICAL) {
      j->canonical = value;
    } else if (key == HOSTING_MIGRATION_KEY_BACKUP) {
      j->backup_stamp = value;
    } else if (key == HOSTING_MIGRATION_KEY_PENDING) {
      // The form is 64 hash characters, one space and a path of at least one character, hence a
      // size above 65. The size test comes first, so index 64 is in range. The path starts at 65
      // and may itself contain spaces.
      j->pending = value.size() > 65 && value[64] == ' ';
      j->pending_hash = j->pending ? value.substr(0, 64) : std::string();
      j->pending_path = j->pending ? value.substr(65) : std::string();
    }
  }
}

// Gives an empty string when the time cannot be converted or does not fit.
void utc_stamp(char* out, size_t size) {
  time_t now = (time_t)hosting_now();
  struct tm tm;
  if (!gmtime_r(&now, &tm) || strftime(out, size, HOSTING_BACKUP_STAMP_FORMAT, &tm) == 0) out[0] = '\0';
}

// Compares every field the snapshot reader fills, so a field added there must be added here too,
// or the recheck will miss its changes.
bool same_prefs(const HostingPrefsSnapshot& a, const HostingPrefsSnapshot& b) {
  return a.found == b.found && a.enabled == b.enabled && a.advertise == b.advertise && a.autostart == b.autostart &&
         a.restart_crash == b.restart_crash && a.dn == b.dn && a.sn == b.sn && strcmp(a.folder, b.folder) == 0 &&
         strcmp(a.public_ip_override, b.public_ip_override) == 0;
}

// Canonical form of a folder, or the text as given.
std::string resolved(const char* path) {
  // Lets two spellings of one folder, for example through a symbolic link, compare equal. A folder
  // that does not exist is compared by its text.
  char out[HOSTING_PATH_SIZE];
  return os_realpath(path, out, sizeof out) == 0 ? std::string(out) : std::string(path);
}

// Adapts the recheck to the hook signature of the locked replace, turning its -1 into 1.
int recheck_hook(void* arg, char* err, size_t err_size) {
  return hosting_migration_recheck(static_cast<const MigrationSnapshot*>(arg), err, err_size) == 0 ? 0 : 1;
}

// The configuration edits and operator notes the merge writes. The values live in `store`.
struct EditList {
  // collect_edits adds at most 20 entries, which fits the 32 slots; `add` does not check the
  // count, so new keys must stay within it.
  ConfigEdit edits[32];
  size_t count = 0;
  std::string store[32];
  std::string notes;
  void add(const char* key, const std::string& value) {
    store[count] = value;
    edits[count].key = key;
    // Filled in by `fix` after the last `add`. The pointers refer to strings inside this object,
    // so it must not be copied or moved after that.
    edits[count].value = nullptr;
    count++;
  }
  void fix() {
    for (size_t i = 0; i < count; i++) edits[i].value = store[i].c_str();
  }
};

// The document's value of `key`, and whether it has one.
bool doc_value(const ConfigDocument* doc, const char* key, std::string* out) {
  // Leaves `out` untouched when the key is missing or the lookup fails.
  char value[SERVER_CONFIG_VALUE_MAX + 1];
  if (config_doc_get(doc, key, value, sizeof value) != 0) return false;
  *out = value;
  return true;
}

// Applies three policies: the daemon's value wins, the value fills a gap, or the operator's value
// wins with the daemon's kept in a note. When `existed` is false the document holds the default
// text, and its values are not treated as the operator's choices.
void collect_edits(const ConfigDocument* doc, bool existed, const ServerConfig& old, const HostingPrefsSnapshot& prefs,
                   EditList* list) {
  char number[32];
  // The daemon's value wins, because these keys describe the server as it was running. With port
  // 8080 in the document and 40000 from the daemon, port becomes 40000 and a note records both.
  // Equal values produce no edit, so the operator's line stays as written.
  auto owned = [&](const char* key, const std::string& value) {
    std::string have;
    if (existed && doc_value(doc, key, &have)) {
      if (have == value) return;
      char note[1200];
      snprintf(note, sizeof note, "# %s: operator value '%s' replaced by the generated daemon value '%s'\n", key,
               have.c_str(), value.c_str());
      list->notes += note;
    }
    list->add(key, value);
  };
  owned("bind_address", old.bind_address);
  snprintf(number, sizeof number, "%u", (unsigned)old.port);
  owned("port", number);
  owned("storage_dir", old.storage_dir);
  snprintf(number, sizeof number, "%d", (int)old.cs_denomination);
  owned("cs_denomination", number);
  snprintf(number, sizeof number, "%u", (unsigned)old.cs_serial);
  owned("cs_serial", number);

  // Fills gaps only: a value already in an existing document is kept, without a note.
  auto when_missing = [&](const char* key, const std::string& value) {
    std::string have;
    if (!existed || !doc_value(doc, key, &have)) list->add(key, value);
  };
  snprintf(number, sizeof number, "%u", (unsigned)old.key_id);
  when_missing("key_id", number);
  snprintf(number, sizeof number, "%u", (unsigned)old.node_id);
  when_missing("node_id", number);
  snprintf(number, sizeof number, "%u", (unsigned)old.max_sessions);
  when_missing("max_sessions", number);
  snprintf(number, sizeof number, "%u", (unsigned)old.session_ttl_sec);
  when_missing("session_ttl_sec", number);
  when_missing("require_control_token", old.require_control_token ? "true" : "false");

  auto operator_kept = [&](const char* key, const char* value, const char* note_format) {
    // An empty daemon value carries no information, so it yields neither an edit nor a note.
    if (!value[0]) return;
    std::string have;
    if (!existed || !doc_value(doc, key, &have)) {
      list->add(key, value);
    } else if (have != value) {
      char note[1200];
      snprintf(note, sizeof note, note_format, value);
      list->notes += note;
    }
  };
  operator_kept("wallets_root", old.wallets_root, "# wallets_root = %s (generated daemon value; the operator value was kept)\n");
  operator_kept("kaldu_map_file", old.kaldu_map_file,
                "# kaldu_map_file = %s (generated daemon value; the operator value was kept)\n");
  // Unconditional, unlike the other keys: the merged file gets this version whatever the document
  // said.
  list->add("config_version", "2");

  // Without a preferences row every flag comes out as "false".
  auto flag = [&](int32_t v) { return std::string(prefs.found && v ? "true" : "false"); };
  when_missing("hosting_enabled", flag(prefs.enabled));
  when_missing("hyl_enabled", flag(prefs.advertise));
  when_missing("autostart", flag(prefs.autostart));
  when_missing("restart_after_crash", flag(prefs.restart_crash));
  if (prefs.found && prefs.public_ip_override[0]) when_missing("public_ip_override", prefs.public_ip_override);
  when_missing("connectivity_service", server_config_connectivity_default());
  when_missing("port_forward_ack", "false");
  // Records the database values even where an operator's own setting was kept above.
  if (prefs.found) {
    char note[512];
    snprintf(note, sizeof note,
             "# preferences imported once from hosting.sqlite: hosting_enabled=%s hyl_enabled=%s autostart=%s "
             "restart_after_crash=%s\n",
             flag(prefs.enabled).c_str(), flag(prefs.advertise).c_str(), flag(prefs.autostart).c_str(),
             flag(prefs.restart_crash).c_str());
    list->notes += note;
  }
  // Last, because `add` leaves the value pointers null.
  list->fix();
}

// Owner of a heap ConfigDocument.
struct Doc {
  // Zeroed memory, so releasing a document that was never read starts from empty fields. The
  // pointer may be null, which merge checks before use.
  ConfigDocument* d = static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument)));
  ~Doc() {
    if (d) {
      config_doc_free(d);
      free(d);
    }
  }
};

// Reads and checks both files and decides the merge; merge_write writes it. -1 refusals carry their message.
int merge(const char* data_folder, char* message, size_t size) {
  char journal_path[HOSTING_DB_PATH_MAX], daemon_path[HOSTING_DB_PATH_MAX];
  if (!data_folder || !data_folder[0] ||
      snprintf(journal_path, sizeof journal_path, "%s/migration.txt", data_folder) >= (int)sizeof journal_path ||
      snprintf(daemon_path, sizeof daemon_path, "%s/%s", data_folder, HOSTING_DAEMON_CONFIG_FILE) >=
          (int)sizeof daemon_path)
    return -1;
  MergeJournal journal;
  journal_read(journal_path, &journal);
  // Comes before the file check, so a finished migration gives 0 whether or not the daemon file is
  // still there.
  if (journal.done) return 0;
  // 1 means there is nothing to migrate, as distinct from 0 for done and -1 for refused.
  if (!file_io_exists(daemon_path)) return 1;

  ServerConfig old;
  server_config_defaults(&old);
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  int existed = 0;
  if (server_config_load(&old, daemon_path, &existed, err, sizeof err) != 0 || !existed) {
    str_format_trunc(message, size, "generated daemon configuration cannot be read: %s", err);
    return -1;
  }
  // Records the state of the sources, so the recheck just before the replacement can tell whether
  // they changed meanwhile.
  std::unique_ptr<MigrationSnapshot> snap(new MigrationSnapshot());
  snprintf(snap->data_folder, sizeof snap->data_folder, "%s", data_folder);
  snprintf(snap->daemon_path, sizeof snap->daemon_path, "%s", daemon_path);
  if (hosting_prefs_snapshot_read(data_folder, &snap->prefs, message, size) != 0) return -1;
  if (hosting_file_sha256_hex(daemon_path, snap->daemon_hash) != 0) {
    str_format_trunc(message, size, "generated daemon configuration cannot be read");
    return -1;
  }
  const HostingPrefsSnapshot& prefs = snap->prefs;
  if (prefs.found) {
    // A serial of 0 means the preferences hold no identity, so there is nothing to compare.
    if (prefs.sn != 0 && (old.cs_denomination != prefs.dn || old.cs_serial != prefs.sn)) {
      str_format_trunc(message, size,
                       "the generated daemon configuration names a different mailbox identity than hosting.sqlite; not "
                       "merged");
      return -1;
    }
    // Compared only when both sides name a folder, and then in resolved form.
    if (prefs.folder[0] && old.storage_dir[0] && resolved(prefs.folder) != resolved(old.storage_dir)) {
      str_format_trunc(message, size,
                       "the generated daemon configuration names a different storage folder than hosting.sqlite; not "
                       "merged");
      return -1;
    }
  }
  ContentServerIdentity id;
  char vault_path[HOSTING_PATH_SIZE];
  if (old.storage_dir[0] && server_config_cs_id(&old, &id) == 0 &&
      snprintf(vault_path, sizeof vault_path, "%s/cs_vault.bin", old.storage_dir) < (int)sizeof vault_path &&
      file_io_exists(vault_path)) {
    VaultKeySet set;
    vault_init(&set);
    // A vault that fails to load or has no slots does not count as foreign; only a loaded,
    // non-empty one with a different identity blocks the merge.
    bool foreign = vault_load(&set, vault_path) == 0 && set.slot_count > 0 &&
                   memcmp(set.identity, id.bytes, sizeof id.bytes) != 0;
    vault_release(&set);
    if (foreign) {
      str_format_trunc(message, size, "the vault in the storage folder belongs to another identity; not merged");
      return -1;
    }
  }
  char canonical[HOSTING_PATH_SIZE];
  // The journal holds this path when an earlier run stopped between its last two lines; reusing it
  // keeps the target the same.
  if (!journal.canonical.empty()) {
    snprintf(canonical, sizeof canonical, "%s", journal.canonical.c_str());
  } else if (server_config_locate(data_folder, old.storage_dir, canonical, sizeof canonical) != 0) {
    str_format_trunc(message, size, "the canonical configuration path could not be resolved");
    return -1;
  }
  Doc doc;
  if (!doc.d || config_doc_read(canonical, doc.d, message, size) != 0) return -1;
  // The file already equals the text an earlier run announced, so the replacement succeeded and
  // just the finishing steps remain. Merging again would append a second banner. A different hash
  // means the text was not written or has been edited since, and the full merge runs.
  if (journal.pending && journal.pending_hash == doc.d->hash)
    return hosting_migration_finish(data_folder, journal_path, canonical, message, size);

  // Backups.
  char backup[HOSTING_DB_PATH_MAX];
  if (snprintf(backup, sizeof backup, "%s/%s", data_folder, HOSTING_BACKUP_FOLDER) >= (int)sizeof backup ||
      os_mkdir_p(backup) != 0) {
    str_format_trunc(message, size, "%s: backup folder could not be created", data_folder);
    return -1;
  }
  char stamp[32];
  bool new_stamp = journal.backup_stamp.empty();
  // A retry takes the recorded stamp, finds its backups in place and leaves them alone.
  if (new_stamp) utc_stamp(stamp, sizeof stamp);
  else snprintf(stamp, sizeof stamp, "%s", journal.backup_stamp.c_str());
  if ((doc.d->existed && hosting_backup_copy(backup, SERVER_CONFIG_FILE_NAME, stamp, canonical) != 0) ||
      hosting_backup_copy(backup, HOSTING_DAEMON_CONFIG_FILE, stamp, daemon_path) != 0) {
    str_format_trunc(message, size, "%s: backups could not be written", backup);
    return -1;
  }
  // Recorded after the copies succeed, so a stamp in the journal stands for complete backups.
  if (new_stamp && migration_journal_append(journal_path, nullptr, HOSTING_MIGRATION_KEY_BACKUP, stamp) != 0) {
    str_format_trunc(message, size, "%s: migration.txt could not be written", data_folder);
    return -1;
  }

  // The merged text.
  bool doc_existed = doc.d->existed;
  char expected[65];
  // Taken before the document is replaced by the default text below. It lets the locked replace
  // notice an edit made since the file was read; empty stands for no file.
  snprintf(expected, sizeof expected, "%s", doc_existed ? doc.d->hash : "");
  if (!doc_existed) {
    const char* text = server_config_default_text();
    config_doc_free(doc.d);
    if (config_doc_from_text(doc.d, canonical, text, strlen(text), message, size) != 0) return -1;
  }
  EditList list;
  collect_edits(doc.d, doc_existed, old, prefs, &list);
  char* merged = nullptr;
  size_t merged_len = 0;
  if (config_doc_apply_edits(doc.d, list.edits, list.count, &merged, &merged_len, message, size) != 0) return -1;
  std::string text(merged, merged_len);
  free(merged);
  const char* eol = doc.d->crlf ? "\r\n" : "\n";
  // Starts a new line first, so the banner cannot join a last line that lacks its line end.
  text += eol;
  text += std::string("# ---- migrated ") + stamp + " from ombrix-hosting-daemon.conf; backups in Server/backup ----";
  text += eol;
  for (char c : list.notes) {
    // Notes are built with plain '\n'; in a CRLF document each gets a '\r' so line endings stay
    // uniform.
    if (c == '\n' && doc.d->crlf) text += '\r';
    text += c;
  }
  // Parses the complete text, banner and notes included, so a merge that would not load is refused
  // before anything is replaced. This document also supplies the hash for the journal.
  Doc check;
  ServerConfig parsed;
  if (!check.d || config_doc_from_text(check.d, canonical, text.data(), text.size(), message, size) != 0 ||
      server_config_parse_doc(check.d, &parsed, nullptr, message, size) != 0)
    return -1;
  char pending[HOSTING_PATH_SIZE + 80];
  snprintf(pending, sizeof pending, "%s %s", check.d->hash, canonical);
  // Must precede the replacement: if the process stops right after it, the next run recognises the
  // file by this hash.
  if (migration_journal_append(journal_path, nullptr, HOSTING_MIGRATION_KEY_PENDING, pending) != 0) {
    str_format_trunc(message, size, "%s: migration.txt could not be written", data_folder);
    return -1;
  }
  char server_folder[HOSTING_DB_PATH_MAX + 8];
  snprintf(server_folder, sizeof server_folder, "%s/Server", data_folder);
  os_mkdir_tolerant(server_folder);
  char write_err[SERVER_CONFIG_ERROR_SIZE] = "";
  int rc = server_config_replace_locked(canonical, expected, text.data(), text.size(), recheck_hook, snap.get(),
                                        nullptr, write_err, sizeof write_err);
  if (rc == CONFIG_WRITE_CHANGED) {
    // A refusal by the recheck hook contains this phrase and passes through unchanged; other
    // conflicts get the text below. Rewording the recheck message means changing this test as
    // well.
    if (strstr(write_err, "during migration"))
      str_format_trunc(message, size, "%s", write_err);
    else
      str_format_trunc(
          message, size,
          "another editor changed ombrix-server.conf during migration; nothing was overwritten. Reload and retry.");
    return -1;
  }
  if (rc != CONFIG_WRITE_OK) {
    str_format_trunc(message, size, "%s", write_err);
    return -1;
  }
  return hosting_migration_finish(data_folder, journal_path, canonical, message, size);
}

}  // namespace

int hosting_daemon_config_migrate(const char* data_folder, char* message, size_t size) {
  // Cleared first, so the fallback below can tell whether merge left a message, as with a missing
  // or overlong data folder path.
  if (message && size) message[0] = '\0';
  int rc = merge(data_folder, message, size);
  if (rc < 0 && message && size && !message[0]) str_format_trunc(message, size, "configuration migration failed");
  return rc;
}

// A missing database, a missing row and a failed query all give 0 with `found` at 0. Only an
// overlong path or a failed open gives -1.
int hosting_prefs_snapshot_read(const char* data_folder, HostingPrefsSnapshot* prefs, char* message, size_t size) {
  memset(prefs, 0, sizeof *prefs);
  char path[HOSTING_DB_PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", data_folder, HOSTING_DB_FILE_NAME) >= (int)sizeof path) return -1;
  if (!file_io_exists(path)) return 0;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it has to be closed.
    sqlite3_close(db);
    str_format_trunc(message, size, "%s: hosting.sqlite could not be opened", data_folder);
    return -1;
  }
  sqlite3_busy_timeout(db, HOSTING_DB_BUSY_MS);
  SqlStmt s;
  if (s.prepare(db,
                "SELECT folder,enabled,advertise,autostart,restart_crash,public_ip_override,dn,sn FROM hosting WHERE "
                "id=1") == SQLITE_OK &&
      sqlite3_step(s.stmt) == SQLITE_ROW) {
    prefs->found = 1;
    sql_column_text(s, 0, prefs->folder, sizeof prefs->folder);
    prefs->enabled = sqlite3_column_int(s, 1);
    prefs->advertise = sqlite3_column_int(s, 2);
    prefs->autostart = sqlite3_column_int(s, 3);
    prefs->restart_crash = sqlite3_column_int(s, 4);
    sql_column_text(s, 5, prefs->public_ip_override, sizeof prefs->public_ip_override);
    prefs->dn = sqlite3_column_int(s, 6);
    // Read as 64 bits because the serial is unsigned: 3000000000 does not fit a signed 32-bit
    // integer.
    prefs->sn = (uint32_t)sqlite3_column_int64(s, 7);
  }
  // The statement must go first; sqlite3_close refuses to close a connection that still has one.
  s.finalize();
  sqlite3_close(db);
  return 0;
}

int hosting_file_sha256_hex(const char* path, char out[65]) {
  std::string bytes;
  UniqueFd fd(file_io_open_read(path));
  if (!fd) return -1;
  std::unique_ptr<char[]> buffer(new char[HOSTING_MIGRATION_HASH_LIMIT]);
  // The digest covers at most HOSTING_MIGRATION_HASH_LIMIT bytes from the start of the file.
  ssize_t n = file_io_read_upto(fd.get(), buffer.get(), HOSTING_MIGRATION_HASH_LIMIT);
  fd.reset();
  if (n < 0) return -1;
  return server_config_sha256_hex(buffer.get(), (size_t)n, out) == 0 ? 0 : -1;
}

int hosting_backup_copy(const char* backup_folder, const char* name, const char* stamp, const char* source) {
  char path[4300];
  if (snprintf(path, sizeof path, "%s/%s.%s.bak", backup_folder, name, stamp) >= (int)sizeof path) return -1;
  // An existing backup is kept, so a retry cannot replace the original with a later state.
  if (file_io_exists(path)) return 0;
  FILE* in = fopen(source, "rb");
  if (!in) return -1;
  // The 'x' makes creation exclusive: if the file appeared since the check above, the open fails
  // instead of truncating it.
  FILE* out = fopen(path, "wbx");
  if (!out) {
    fclose(in);
    return -1;
  }
  std::unique_ptr<char[]> block(new char[HOSTING_BACKUP_BLOCK]);
  bool ok = true;
  size_t n;
  while ((n = fread(block.get(), 1, HOSTING_BACKUP_BLOCK, in)) > 0)
    if (fwrite(block.get(), 1, n, out) != n) ok = false;
  if (ferror(in)) ok = false;
  // Forces the data to disk before success is reported, since the journal then vouches for this
  // copy.
  if (fs_fflush_fsync(out) != RESULT_SUCCESS) ok = false;
  if (fclose(out) != 0) ok = false;
  fclose(in);
  // A partial copy left behind would pass the existence check on the next run and be taken for the
  // backup.
  if (!ok) remove(path);
  return ok ? 0 : -1;
}

int hosting_migration_recheck(const MigrationSnapshot* snapshot, char* message, size_t size) {
  char hash[65];
  HostingPrefsSnapshot prefs;
  // The daemon file is compared by hash and the preferences field by field, so unrelated database
  // changes do not stop the migration.
  if (hosting_file_sha256_hex(snapshot->daemon_path, hash) == 0 && strcmp(hash, snapshot->daemon_hash) == 0 &&
      hosting_prefs_snapshot_read(snapshot->data_folder, &prefs, nullptr, 0) == 0 && same_prefs(prefs, snapshot->prefs))
    return 0;
  str_format_trunc(message, size,
                   "the generated daemon configuration or hosting.sqlite changed during migration; nothing was "
                   "overwritten. Retry.");
  return -1;
}

// Can be repeated after an interruption: the column may already exist, the update sets the same
// path, and the journal keeps the last value of a key.
int hosting_migration_finish(const char* data_folder, const char* journal_path, const char* canonical_path,
                             char* message, size_t size) {
  char db_path[HOSTING_DB_PATH_MAX];
  snprintf(db_path, sizeof db_path, "%s/%s", data_folder, HOSTING_DB_FILE_NAME);
  if (file_io_exists(db_path)) {
    sqlite3* db = nullptr;
    if (hosting_db_open(data_folder, 0, &db) != 0) {
      str_format_trunc(message, size, "%s: hosting.sqlite could not be updated", data_folder);
      return -1;
    }
    // The result is ignored because this fails when the column already exists. A column that is
    // really missing shows up in the UPDATE below.
    sql_exec(db, "ALTER TABLE hosting ADD COLUMN config_path TEXT NOT NULL DEFAULT ''");
    SqlStmt s;
    bool ok = sql_prepare_bound(db, &s, "UPDATE hosting SET config_path=? WHERE id=1", canonical_path) == SQLITE_OK &&
              sqlite3_step(s.stmt) == SQLITE_DONE;
    s.finalize();
    sqlite3_close(db);
    if (!ok) {
      str_format_trunc(message, size, "%s: hosting.sqlite could not record the configuration path", data_folder);
      return -1;
    }
  }
  char stamp[32], done[48];
  utc_stamp(stamp, sizeof stamp);
  snprintf(done, sizeof done, "done %s", stamp);
  // The done line goes last, since it makes later runs skip everything, including the database
  // update above.
  if (migration_journal_append(journal_path, nullptr, HOSTING_MIGRATION_KEY_CANONICAL, canonical_path) != 0 ||
      migration_journal_append(journal_path, nullptr, HOSTING_MIGRATION_KEY_DONE, done) != 0) {
    str_format_trunc(message, size, "%s: migration.txt could not be written", data_folder);
    return -1;
  }
  return 0;
}
