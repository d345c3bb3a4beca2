// The one-time merge of the older generated daemon configuration
// "ombrix-hosting-daemon.conf" (and the hosting switches of hosting.sqlite)
// into the canonical "ombrix-server.conf", keeping the operator's own edits.
// Both files are backed up under "Server/backup" first, and the journal
// "migration.txt" records each stage (backed up, pending replacement, done)
// so an interrupted merge finishes later without repeating its work. The
// older file is never changed or deleted; until the merge is done the
// hosting state carries a migration message that blocks hosting.
//
// Runs inside a tick or command, on the caller's thread. The canonical file
// is replaced only under the configuration lock, while it still has the
// hash the merge read and the older file and the switches are unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

// Journal keys (on disk).
#define HOSTING_MIGRATION_KEY_BACKUP "server_config.backup"
#define HOSTING_MIGRATION_KEY_PENDING "server_config.pending"
#define HOSTING_MIGRATION_KEY_CANONICAL "server_config.canonical"
#define HOSTING_MIGRATION_KEY_DONE "server_config"
#define HOSTING_BACKUP_FOLDER "Server/backup"
#define HOSTING_BACKUP_STAMP_FORMAT "%Y%m%dT%H%M%SZ"  // UTC

enum : size_t {
  HOSTING_MIGRATION_HASH_LIMIT = 1048576,  // bytes of the older file that are hashed
  HOSTING_MIGRATION_NOTES_SIZE = 8192,
  HOSTING_BACKUP_BLOCK = 65536,
};

// The hosting preferences as hosting.sqlite holds them; all zero (found 0)
// without the file or its row.
struct HostingPrefsSnapshot {
  int32_t found;
  int32_t enabled, advertise, autostart, restart_crash, dn;
  uint32_t sn;
  char folder[HOSTING_FOLDER_SIZE];
  char public_ip_override[HOSTING_HOST_SIZE];
};

// What the merge saw when it began.
struct MigrationSnapshot {
  char data_folder[HOSTING_PATH_SIZE];
  char daemon_path[HOSTING_DB_PATH_MAX];
  char daemon_hash[65];
  HostingPrefsSnapshot prefs;
};

// 0 when the journal records the merge as done or it completed now, 1
// without an older file, -1 with a message on failure.
int hosting_daemon_config_migrate(const char* data_folder, char* message, size_t size);
// 0 with the record (also without hosting.sqlite), -1 with a message.
int hosting_prefs_snapshot_read(const char* data_folder, HostingPrefsSnapshot* prefs, char* message, size_t size);
// SHA-256 hex of the file's first HOSTING_MIGRATION_HASH_LIMIT bytes; 0 or -1.
int hosting_file_sha256_hex(const char* path, char out[65]);
// "<folder>/<name>.<stamp>.bak"; an existing backup counts as written. 0 or -1.
int hosting_backup_copy(const char* backup_folder, const char* name, const char* stamp, const char* source);
// The pre-write check under the configuration lock; 0 unchanged, -1 with a message.
int hosting_migration_recheck(const MigrationSnapshot* snapshot, char* message, size_t size);
// Records the merge in hosting.sqlite and the journal; 0 or -1 with a message.
int hosting_migration_finish(const char* data_folder, const char* journal_path, const char* canonical_path,
                             char* message, size_t size);
