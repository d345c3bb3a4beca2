// The layout-migration journal: "migration.txt" in Client_Data, one
// "key=value" line per finished event, appended and never rewritten, so that
// an interrupted migration resumes where it stopped and a finished one is
// never repeated. Each line is synced before the next action, and only then
// does the in-memory view take it.
//
// Reading: lines of up to 1023 characters apply in file order (a later line
// overrides an earlier one); a line without "=" or an unknown key is skipped.
// The journal is read and written on the migrating thread only, under the
// migration lock (layout_migration.h).
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// On-disk names and values (changing them re-runs or skips users' migrations)

#define MIGRATION_KEY_SETTINGS "settings"            // "done <UTC time>"
#define MIGRATION_KEY_HELPERS "helpers"              // "done <UTC time>"
#define MIGRATION_KEY_REGISTRY "helpers.registry"    // "done"
#define MIGRATION_KEY_COMPONENT "helpers.component"  // "done"
#define MIGRATION_KEY_HELPER_PREFIX "helpers."       // + helper name: "published <sha256>" or "removed"
#define MIGRATION_KEY_LEGACY_PREFIX "legacy."        // + file name: "archived Legacy/<folder>/<file>"
#define MIGRATION_VALUE_DONE "done"
#define MIGRATION_VALUE_PUBLISHED "published "
#define MIGRATION_VALUE_REMOVED "removed"
#define MIGRATION_TIME_FORMAT "%Y-%m-%dT%H:%M:%SZ"  // UTC

enum { MIGRATION_HELPER_COUNT = 2, MIGRATION_LINE_MAX = 1023, MIGRATION_SHA256_HEX = 64 };

// The helpers in journal order: 0 the content server, 1 the supervisor.
extern const char* const kMigrationHelperNames[MIGRATION_HELPER_COUNT];

// Helper states, as the journal records them.
enum : int32_t { MIGRATION_HELPER_NONE = 0, MIGRATION_HELPER_PUBLISHED = 1, MIGRATION_HELPER_REMOVED = 2 };

// All zero when the file does not exist.
struct MigrationJournal {
  int32_t helper_state[MIGRATION_HELPER_COUNT];
  char helper_sha256[MIGRATION_HELPER_COUNT][MIGRATION_SHA256_HEX + 1];  // of each published copy; "" when none
  uint8_t registry_done;
  uint8_t component_done;
  uint8_t helpers_done;
  uint8_t settings_done;
};

// ---------------------------------------------------------------------------
// Read

// Applies one line (without its line end, or with trailing CR/LF that are
// cut from the value) to the view.
void migration_journal_apply_line(MigrationJournal* journal, const char* line, size_t length);
// Reads the journal at `path` into `journal` (zeroed first). 0 done (also
// when the file does not exist); -1 when it exists but cannot be read.
int migration_journal_read(const char* path, MigrationJournal* journal);

// ---------------------------------------------------------------------------
// Write

// Appends "key=value\n" to the journal at `path` (created with mode 0600,
// close-on-exec), flushes and syncs it (and its folder when this made the
// file), then applies the line to `journal` (may be null). 0 done; -1 when
// the line could not be written and synced (the view stays as it was).
int migration_journal_append(const char* path, MigrationJournal* journal, const char* key, const char* value);
// The current UTC time in MIGRATION_TIME_FORMAT ("" when the clock fails).
void migration_journal_utc_now(char* out, size_t size);
// "done " and the current UTC time: the value of a finished step.
void migration_journal_done_now(char* out, size_t size);
