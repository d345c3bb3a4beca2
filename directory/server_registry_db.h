// Server registry database: the desktop client's list of the storage servers
// it may upload message stripes to (the network's mail-capable nodes and the
// independent content servers the user added or the directory reported),
// kept in `server_registry.db` in the data folder. This file owns the
// database handle, its schema and upgrade, the process-wide registry lock,
// the revision counters, the request journal that makes user operations safe
// to retry, the in-memory server row and the outcome record every registry
// operation fills. The operations themselves live in server_registry.h and
// stripe_placement.h.
//
// One handle and one lock per process. Every public function takes the lock
// itself; the functions under "Lock held" expect the caller to hold it.
// Every write runs in its own "BEGIN IMMEDIATE" transaction and every value
// reaches SQL as a bound parameter. The file is created 0600.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "core/sql.h"
#include "core/thread_annotations.h"

// On disk: the file name, the schema version this build writes, and the keys
// of `registry_meta`. Changing any of them strands existing registries.
#define REGISTRY_DB_FILE_NAME "server_registry.db"
#define REGISTRY_META_SCHEMA_VERSION "schema_version"
#define REGISTRY_META_NEXT_SERVER_ID "next_server_id"
#define REGISTRY_META_REGISTRY_REVISION "registry_revision"
#define REGISTRY_META_PLACEMENT_REVISION "placement_revision"

enum {
  REGISTRY_SCHEMA_VERSION = 3,  // on disk
  REGISTRY_PATH_SIZE = 512,     // the database path holds at most 511 characters
  REGISTRY_BUSY_TIMEOUT_MS = 5000,
  REGISTRY_LIST_MAX = 512,          // rows one listing reads
  REGISTRY_MESSAGE_SIZE = 192,      // outcome and last-error texts (191 characters)
  REGISTRY_JURISDICTION_SIZE = 65,  // directory-reported jurisdiction (64 characters)
  REGISTRY_REQUEST_ID_MAX = 63,     // request ids are 1..63 bytes
  REGISTRY_FILE_MODE = 0600,
};

// Journalled operations; stored in `registry_requests.operation`.
enum : uint32_t {
  REGISTRY_OP_ADD = 1,
  REGISTRY_OP_EDIT = 2,
  REGISTRY_OP_SELECT = 3,
  REGISTRY_OP_REMOVE = 4,
};

// Why an operation did not do what was asked (RegistryOutcome.reason).
enum : uint32_t {
  REGISTRY_REASON_NONE = 0,
  REGISTRY_REASON_BAD_REQUEST = 1,
  REGISTRY_REASON_HOST_INVALID = 2,
  REGISTRY_REASON_PORT_INVALID = 3,
  REGISTRY_REASON_UNSUPPORTED_ENDPOINT = 4,
  REGISTRY_REASON_HOST_UNRESOLVED = 5,
  REGISTRY_REASON_DUPLICATE = 6,
  REGISTRY_REASON_CONFLICT = 7,  // conflict or unreadable entry
  REGISTRY_REASON_CHANGED = 8,   // changed elsewhere, or acknowledgement needed
  REGISTRY_REASON_NOT_LISTED = 9,
  REGISTRY_REASON_STORAGE = 10,
  REGISTRY_REASON_NOT_OPEN = 11,  // also an unacknowledged removal warning
};

// Which input the outcome is about (RegistryOutcome.field).
enum : uint32_t {
  REGISTRY_FIELD_NONE = 0,
  REGISTRY_FIELD_ADDRESS = 1,
  REGISTRY_FIELD_HOST = 2,
  REGISTRY_FIELD_PORT = 3,
  REGISTRY_FIELD_KIND = 4,
};

// Connection states stored by a test (`connection_state`); others come from
// the tester.
enum : int32_t {
  REGISTRY_CONNECTION_UNTESTED = 0,
  REGISTRY_CONNECTION_OK = 2,
  REGISTRY_CONNECTION_UNRESOLVED = 3,
};

// Bits of `reported_present` (on disk).
enum : uint32_t {
  REGISTRY_REPORT_UPLOAD = 1u << 0,
  REGISTRY_REPORT_DOWNLOAD = 1u << 1,
  REGISTRY_REPORT_STORAGE = 1u << 2,
  REGISTRY_REPORT_VERSION = 1u << 3,
  REGISTRY_REPORT_ALL = 15,
};

// One row of `servers`. Texts are terminated; an identity or cs_id blob of
// the wrong length leaves that field zero.
struct RegistryServer {
  int64_t server_id;
  int64_t revision;
  ServerEndpoint endpoint;
  uint8_t selected_for_upload;
  int32_t source;
  int64_t resolved_at;  // seconds since the epoch, as are all times below
  int64_t last_attempt_at;
  int64_t last_success_at;
  uint8_t has_last_success;
  ServerEndpoint last_success;  // the endpoint as last tested good; all zero without one
  int32_t connection_state;
  int32_t last_error_code;
  char last_error_message[REGISTRY_MESSAGE_SIZE];
  int64_t created_at;
  int64_t updated_at;
  int32_t reported_present;  // REGISTRY_REPORT_* bits
  int64_t reported_upload_bps;
  int64_t reported_download_bps;
  int64_t reported_storage_bytes;
  char reported_jurisdiction[REGISTRY_JURISDICTION_SIZE];
  int64_t reported_at;
  uint32_t reported_version;
  uint8_t retired;  // 1 for a removed server whose row was kept
};

// A listing. `items` is owned by the list: free it with registry_server_list_free.
struct RegistryServerList {
  int64_t registry_revision;  // read before the rows, under the same lock
  int32_t count;              // rows read (at most REGISTRY_LIST_MAX)
  int32_t total;              // rows that matched
  RegistryServer* items;
};

// Filled by every user-facing operation beside its result code. `message`
// is shown to the user as it stands.
struct RegistryOutcome {
  uint32_t reason;    // REGISTRY_REASON_*
  uint32_t field;     // REGISTRY_FIELD_*
  uint8_t retryable;  // 1 exactly for reasons 5, 10, 11 and 12
  uint64_t value;     // the server id the message concerns, or 0
  char message[REGISTRY_MESSAGE_SIZE];
};

// One journal entry of `registry_requests`.
struct RegistryRequestEntry {
  uint8_t found;
  uint32_t operation;  // REGISTRY_OP_*
  uint64_t fingerprint;
  int32_t outcome;  // result code
  uint32_t reason;
  int64_t server_id;
  int64_t revision;
};

// Open and close
// RESULT_SUCCESS open (also when it already was); RESULT_INVALID_PARAM for an
// empty folder or a path too long; RESULT_FILE_ERROR when the file cannot be opened, created or upgraded, or was
// written by a newer build (such a file is left exactly as it was).
// The registry lock (registry_lock below), named for the lock checks.
Mutex& registry_mutex();

CoreResult registry_open(const char* data_folder);
void registry_close();
bool registry_is_open();
// PRAGMA query_only; RESULT_ERROR when not open or the pragma fails.
CoreResult registry_set_read_only(bool on);

// Read
int64_t registry_revision_get();  // 0 when not open or never written
// RESULT_SUCCESS; RESULT_INVALID_PARAM without a list; RESULT_ERROR with
// REGISTRY_REASON_NOT_OPEN when not open; RESULT_MEMORY_ERROR, or
// RESULT_ERROR with REGISTRY_REASON_STORAGE, when the rows cannot be read. `capabilities` (optional, 3 bytes) gets
// 1, 0, 1. The list is emptied first.
CoreResult registry_list_servers(bool include_retired, RegistryServerList* list, uint8_t* capabilities,
                                 RegistryOutcome* outcome);
void registry_server_list_free(RegistryServerList* list);
// Any row, retired ones too; RESULT_NOT_FOUND with REGISTRY_REASON_NOT_LISTED
// for an unknown id.
CoreResult registry_get_server(int64_t server_id, RegistryServer* out, RegistryOutcome* outcome);
// RESULT_SUCCESS (entry->found tells whether it exists); RESULT_ERROR when
// not open or the read fails.
CoreResult registry_request_lookup_locked(const char* request_id, RegistryRequestEntry* entry)
    OMBRIX_EXCLUDES(registry_mutex());

// Outcomes and fingerprints
void registry_outcome_clear(RegistryOutcome* outcome);
// Sets every field; retryable follows the reason. `format` is printf-style.
void registry_outcome_set(RegistryOutcome* outcome, uint32_t reason, uint32_t field, uint64_t value, const char* format,
                          ...) __attribute__((format(printf, 5, 6)));
// 64-bit FNV-1a from this build's fixed offset, hashing the operation first;
// numbers as eight bytes least significant first, texts without their NUL.
uint64_t registry_fingerprint_start(uint32_t operation);
uint64_t registry_fingerprint_u64(uint64_t hash, uint64_t value);
uint64_t registry_fingerprint_text(uint64_t hash, const char* text);
// A request id of 1..63 bytes.
bool registry_request_id_valid(const char* request_id);
int64_t registry_now();  // seconds since the epoch

// Lock held: the registry lock and the handle. registry_lock is not
// recursive; the handle is null while closed.
void registry_lock() OMBRIX_ACQUIRE(registry_mutex());
void registry_unlock() OMBRIX_RELEASE(registry_mutex());
// Holds the registry lock for a scope.
class OMBRIX_SCOPED_CAPABILITY RegistryLock {
 public:
  RegistryLock() OMBRIX_ACQUIRE(registry_mutex()) { registry_lock(); }
  ~RegistryLock() OMBRIX_RELEASE() { registry_unlock(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;
};
sqlite3* registry_db() OMBRIX_REQUIRES(registry_mutex());

// Lock held: one prepared statement on the handle (a SqlStmt, finalised
// when it goes out of scope). `stmt` is null when the handle is closed or the
// SQL does not prepare; binds on a null statement are ignored and step
// answers an error. Indexes are 1-based as in SQL.
struct RegistryStatement : SqlStmt {
  explicit RegistryStatement(const char* sql) OMBRIX_REQUIRES(registry_mutex());
  bool ok() const { return stmt != nullptr; }
  void bind_int(int index, int64_t value);
  void bind_text(int index, const char* text);               // null binds ''
  void bind_blob(int index, const void* data, size_t size);  // null data binds NULL
  int step();                                                // the database library's step code
  bool step_done();                                          // true when the statement ran to completion
  void reset();
};
int registry_changes() OMBRIX_REQUIRES(registry_mutex());  // rows changed by the last statement

// Lock held: meta values, write units and counters (RESULT_SUCCESS or
// RESULT_ERROR). registry_begin opens an SqlTx on the handle; commit and
// rollback end it.
CoreResult registry_meta_get(const char* key, int64_t* value, int64_t default_value) OMBRIX_REQUIRES(registry_mutex());
CoreResult registry_meta_set(const char* key, int64_t value) OMBRIX_REQUIRES(registry_mutex());
CoreResult registry_begin() OMBRIX_REQUIRES(registry_mutex());
CoreResult registry_commit() OMBRIX_REQUIRES(registry_mutex());
void registry_rollback() OMBRIX_REQUIRES(registry_mutex());
CoreResult registry_bump_revision(int64_t* new_value) OMBRIX_REQUIRES(registry_mutex());  // registry_revision + 1
CoreResult registry_bump_meta(const char* key, int64_t* new_value) OMBRIX_REQUIRES(registry_mutex());

// Lock held: journal. An empty or missing id finds nothing.
CoreResult registry_request_lookup(const char* request_id, RegistryRequestEntry* entry)
    OMBRIX_REQUIRES(registry_mutex());
CoreResult registry_request_record(const char* request_id, uint32_t operation, uint64_t fingerprint, int32_t outcome,
                                   uint32_t reason, int64_t server_id, int64_t revision)
    OMBRIX_REQUIRES(registry_mutex());

// Lock held: rows. registry_server_get: RESULT_SUCCESS, RESULT_NOT_FOUND for
// a missing row, RESULT_ERROR for a read failure.
CoreResult registry_server_get(int64_t server_id, RegistryServer* out, bool* retired_out)
    OMBRIX_REQUIRES(registry_mutex());
// The live row with the same kind, node index, address, host and port:
// RESULT_SUCCESS with its id, or with 0 when there is none; RESULT_ERROR
// when the query fails.
CoreResult registry_find_server(const ServerEndpoint* endpoint, int64_t* server_id_out)
    OMBRIX_REQUIRES(registry_mutex());
// Inserts a new row with revision 1 and the next server id; RESULT_SUCCESS
// or RESULT_ERROR.
CoreResult registry_server_insert(const ServerEndpoint* endpoint, bool selected, int64_t resolved_at,
                                  int64_t* server_id_out) OMBRIX_REQUIRES(registry_mutex());
