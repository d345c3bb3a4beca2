// The local directory mirror: `hyl_local.db` in the client's data folder, a
// SQLite copy of the directory's user profiles (deletions kept as
// tombstones) and the sync worker's position on each node and shard. The
// sync worker fills it from the change feed; the desktop core stores
// profiles it has just read or posted and searches it for the directory
// screens without asking the nodes.
//
// One connection serves the whole process and one mutex guards it: every
// operation holds the mutex for its whole statement (a search for both of
// its queries). A batch holds the mutex from its begin to its commit or
// rollback, so another thread's write waits for the batch to end instead of
// falling into its transaction (and being rolled back with it). Writers of
// other processes are serialised by "BEGIN IMMEDIATE" and a 5000 ms busy
// time-out.
//
// Results: RESULT_SUCCESS; RESULT_ERROR for a failure; RESULT_INVALID_PARAM
// for an invalid argument or a mirror not open; RESULT_FILE_ERROR when the
// file cannot be opened; RESULT_NOT_FOUND when nothing is stored;
// RESULT_BUSY when the database stays busy. Log lines begin
// "HYL-LOCAL" (category GEN).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "directory/hyl_protocol.h"

// On disk: the file name in the data folder.
#define HYL_LOCAL_FILE_NAME "hyl_local.db"

enum {
  HYL_LOCAL_PATH_MAX = 511,  // folder + "/" + file name, characters
  HYL_LOCAL_BUSY_TIMEOUT_MS = 5000,
  HYL_LOCAL_SEARCH_LIMIT_DEFAULT = 50,
  HYL_LOCAL_SEARCH_LIMIT_MAX = 500,
  HYL_LOCAL_WHERE_MAX = 3070,         // characters of the WHERE text
  HYL_LOCAL_BIND_MAX = 48,            // values bound by one search
  HYL_LOCAL_ESCAPED_TEXT_MAX = 1031,  // characters of one escaped filter text
  HYL_LOCAL_SQL_MAX = 4095,
};

// Search sort keys (any other value sorts by last name, then first name).
enum : int32_t {
  HYL_SORT_NAME = 0,
  HYL_SORT_CREATED = 1,
  HYL_SORT_UPDATED = 2,
  HYL_SORT_FEE = 3,
  HYL_SORT_ADDRESS = 4,
};

// The position reached on one node for one shard of one shard count, and
// when that shard was last read to its end (local seconds; 0 never).
struct HylCursor {
  int64_t updated_at;
  int8_t denomination;
  uint32_t serial_number;
  int64_t last_sync_at;
};

// What a search matches. hyl_local_search_filter_init sets every field to
// "any"; a field set to another value adds its clause. Texts are borrowed
// for the call; names match as prefixes, the description as a substring,
// all without case.
struct HylSearchFilter {
  const char* first_name;
  const char* last_name;
  const char* either_name;
  const char* description;
  int32_t denomination;         // -100 any
  int32_t denomination_min;     // -100 any
  int32_t denomination_max;     // -100 any
  int32_t symbol_a;             // -1 any; first or second symbol
  int32_t symbol_b;             // -1 any; first or second symbol
  int32_t first_symbol;         // -1 any
  int32_t second_symbol;        // -1 any
  int32_t class_rejection;      // -100 any
  int32_t class_rejection_min;  // -100 any
  int32_t class_rejection_max;  // -100 any
  int64_t inbox_fee_min;        // -1 any; units
  int64_t inbox_fee_max;        // -1 any
  int64_t serial_number;        // -1 any
  int64_t serial_min;           // -1 any
  int64_t serial_max;           // -1 any
  int64_t created_after;        // 0 any; seconds, exclusive
  int64_t created_before;       // 0 any
  int64_t updated_after;        // 0 any
  int64_t updated_before;       // 0 any
  uint8_t include_deleted;      // 0: live rows only
  int32_t sort;                 // HYL_SORT_*
  uint8_t descending;           // the sort key only; tie-breaks stay ascending
  int32_t limit;                // below 1: 50; above 500: 500
  int32_t offset;               // below 0: 0
};
void hyl_local_search_filter_init(HylSearchFilter* filter);

// ---- Lifecycle -----------------------------------------------------------------
// Opens (creating when missing) `hyl_local.db` in `data_dir` and runs the
// schema; a file of an older schema version is upgraded in one transaction
// and keeps its rows. RESULT_SUCCESS at once when already open;
// RESULT_INVALID_PARAM for an empty folder or a path over 511 characters;
// RESULT_FILE_ERROR when the file cannot be opened; RESULT_ERROR when the
// schema or the upgrade fails (the file stays as it was).
CoreResult hyl_local_open(const char* data_dir);
// Rolls back an open batch and closes. Waits for a batch of another thread
// to end first.
void hyl_local_close();
bool hyl_local_is_open();

// ---- Batches ---------------------------------------------------------------------
// Counted: the outermost begin runs "BEGIN IMMEDIATE", the matching commit
// "COMMIT" (a failed COMMIT is rolled back). From begin to the end of the
// batch the calling thread holds the mirror; other threads wait. Commit and
// rollback refuse (RESULT_INVALID_PARAM) when no batch is open on the
// calling thread.
CoreResult hyl_local_begin_batch();
CoreResult hyl_local_commit_batch();
CoreResult hyl_local_rollback_batch();

// ---- Profiles ----------------------------------------------------------------------
// Writes one live profile unless the stored row is newer (smaller incoming
// updated_at changes nothing and succeeds; an equal one overwrites).
CoreResult hyl_local_upsert(const HylUserRecord* record);
// Marks the address deleted at `deleted_at` under the same newer-wins rule;
// an unknown address gets a row with empty fields.
CoreResult hyl_local_tombstone(int8_t denomination, uint32_t serial_number, int64_t deleted_at);
// Up to min(limit, capacity) matching rows into records[0..). `total`
// (optional) receives the number of all matching rows; `deleted_flags`
// (optional, capacity bytes) 1 for each tombstone row returned.
CoreResult hyl_local_search(const HylSearchFilter* filter, HylUserRecord* records, int capacity, int* count,
                            int64_t* total, uint8_t* deleted_flags);
// Rows with deleted 0 and with deleted 1.
CoreResult hyl_local_counts(int64_t* live, int64_t* deleted);

// ---- Sync positions -----------------------------------------------------------------
// RESULT_NOT_FOUND when no row exists (the output is left as it was).
CoreResult hyl_local_get_cursor(uint8_t node, uint8_t shard_count, uint8_t shard_index, HylCursor* out);
CoreResult hyl_local_save_cursor(uint8_t node, uint8_t shard_count, uint8_t shard_index, const HylCursor* cursor);
// The furthest cursor updated_at any node reached for the shard;
// RESULT_NOT_FOUND for none.
CoreResult hyl_local_max_cursor(uint8_t shard_count, uint8_t shard_index, int64_t* updated_at_out);
// Forgets every position (a full resync).
CoreResult hyl_local_clear_cursors();
// The latest last_sync_at of any position; RESULT_NOT_FOUND for none.
CoreResult hyl_local_last_sync_at(int64_t* out);
