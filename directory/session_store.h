// The session cache's store: one small SQLite database per owner (an owner
// coin and an owner text) in the `p4-sessions` folder of the data folder,
// holding sealed sessions (table `s`, one per server) and the sealed journal
// of named requests (table `j`). Every value is sealed with AES-256-GCM under
// the folder's 32-byte cache key (`cache.key`), with the row key as additional
// data. A store is kept to one process by an owner lock file held with flock
// for the cache's whole life. Older or damaged stores are rebuilt into an
// empty store that keeps only the request names (erased), so a request that
// was journalled before can never be sent again blindly.
//
// Files are opened without following links and must be regular files owned by
// the effective user with no group or other permission bits (mode 0600); the
// folder must be a directory of the effective user with mode 0700.
//
// A `SessionCache` is used under its own mutex (the cache's operations take
// it); the row functions below expect the caller to hold it. Buffers that held
// keys, sealed values or plaintexts are wiped before they are freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/coin_record.h"
#include "core/endpoint.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "directory/session_client.h"

struct sqlite3;

// Files and formats (on disk).
#define SESSION_CACHE_DIR "p4-sessions"
#define SESSION_CACHE_KEY_FILE "cache.key"
enum : int { SESSION_CACHE_USER_VERSION = 3 };
enum : uint8_t { SESSION_SEALED_FORMAT = 1, SESSION_ERASED_BYTE = 0x00 };
enum : size_t {
  SESSION_CACHE_KEY_LEN = 32,
  SESSION_SEALED_OVERHEAD = 29,  // format, IV, tag
  SESSION_PLAIN_MAX = 20971520,  // 20 MiB
  SESSION_JOURNAL_HEADER = 128,
  SESSION_OWNER_TEXT_MAX = 128,
  SESSION_NAME_MAX = 128,
  SESSION_PATH_SIZE = 1024,
  SESSION_PURGE_MAX_FILES = 4096,
};
// Journal record kinds (bytes 32-35 of a record).
enum : uint32_t {
  SESSION_JOURNAL_IN_FLIGHT = 1,
  SESSION_JOURNAL_COMPLETED = 2,
  SESSION_JOURNAL_ABANDONED = 3,
  SESSION_JOURNAL_RETRY_ALLOWED = 4,
};

// Opens a session with the server: fills `session` (key present, profile 2).
typedef CoreResult (*SessionOpenFn)(void* user, const ServerEndpoint* endpoint, const CoinRecord* owner,
                                    ContentServerSession* session, int32_t* status);
// One exchange: hands back the whole reply (32-byte header and body),
// malloc'd, owned by the caller.
typedef CoreResult (*SessionTransportFn)(void* user, const ServerEndpoint* endpoint, const uint8_t* request,
                                         size_t request_len, int32_t timeout_ms, uint8_t** reply, size_t* reply_len);

struct SessionCache {
  sqlite3* db;
  Mutex mutex;
  CoinRecord owner;
  uint8_t cache_key[SESSION_CACHE_KEY_LEN];
  SessionOpenFn open_fn OMBRIX_GUARDED_BY(mutex);            // null: the default (key exchange, then cs_session_open)
  SessionTransportFn transport_fn OMBRIX_GUARDED_BY(mutex);  // null: one cs_tcp_exchange_numeric
  void* callback_user OMBRIX_GUARDED_BY(mutex);
  int lock_fd;                              // owner lock, -1 when none
  uint8_t usable OMBRIX_GUARDED_BY(mutex);  // 0 after session_cache_wipe_all
  std::string lane;  // the owner lock's path while this process holds its lane; empty when none
};

// The decoded form of a journal record (plaintext of a `j` row).
struct SessionJournalRecord {
  uint8_t digest[32];
  uint32_t kind;
  int32_t status;
  uint8_t session[CS_STORED_SESSION_LEN];  // in flight: the session as sent
  const uint8_t* request;                  // points into the record bytes
  uint32_t request_len;
  const uint8_t* reply;
  uint32_t reply_len;
};

// Open and close ---------------------------------------------------------------
// RESULT_INVALID_PARAM for missing arguments, an owner coin with serial
// number 0 or an owner text over 128 characters; else session_cache_create.
CoreResult session_cache_open(const char* data_dir, const CoinRecord* owner, bool persistent, const char* owner_text,
                              SessionCache** out);
CoreResult session_cache_open_default(const char* data_dir, const CoinRecord* owner, bool persistent,
                                      SessionCache** out);
// RESULT_SUCCESS; RESULT_PERMISSION_DENIED for a folder or file that is not
// private; RESULT_BUSY when the store is owned by another process (or a store
// to migrate is); RESULT_FILE_ERROR for a store that cannot be opened or
// migrated; RESULT_ERROR for a failing mutex or random source;
// RESULT_INVALID_PARAM for a path that is too long.
CoreResult session_cache_create(const char* data_dir, const CoinRecord* owner, bool persistent, const char* owner_text,
                                SessionCache** out);
// Closes the store, releases the owner lock and wipes and frees the context.
void session_cache_close(SessionCache* cache);
// Deletes every session and erases every journal record, then forgets the
// owner coin and the cache key: the context answers RESULT_PERMISSION_DENIED
// until reopened. RESULT_SUCCESS or RESULT_FILE_ERROR.
CoreResult session_cache_wipe_all(SessionCache* cache);

// Migration and purge ------------------------------------------------------------
// Rebuilds an older or damaged store into an empty one that keeps only the
// request names (erased). 1 when the store is current (and not forced) or was
// rebuilt; 0 on failure (the work files stay for the next attempt).
int session_cache_migrate(const char* store_path, bool force);
// Rebuilds every store of the coin in the folder. RESULT_SUCCESS;
// RESULT_PERMISSION_DENIED for a non-private folder or store; RESULT_BUSY
// when one is in use; RESULT_FILE_ERROR when a rebuild fails; RESULT_ERROR
// for more than 4096 stores.
CoreResult session_cache_purge_coin(const char* data_dir, const CoinRecord* owner);

// Rows (caller holds the cache mutex) ------------------------------------------
// table 's' or 'j'. 1 found and opened, 0 missing, -1 unreadable (or erased).
// *plain is malloc'd (wipe and free it); `p_out` (129 bytes) gets column p.
int session_cache_read_sealed(SessionCache* cache, char table, const char* key, uint8_t** plain, size_t* plain_len,
                              char* p_out);
// Seals and writes the row (`p` null: empty). RESULT_SUCCESS,
// RESULT_INVALID_PARAM, RESULT_MEMORY_ERROR or RESULT_FILE_ERROR.
CoreResult session_cache_write_sealed(SessionCache* cache, char table, const char* key, const uint8_t* plain,
                                      size_t plain_len, const char* p);
// One transaction: the 128-byte record of `kind` under `name`, and the session
// row `row_key` deleted. 1 on success, 0 on failure.
int session_cache_retire(SessionCache* cache, const char* row_key, const char* name, const uint8_t digest[32],
                         uint32_t kind);
// "BEGIN IMMEDIATE;", "COMMIT;", "ROLLBACK;": RESULT_SUCCESS or
// RESULT_FILE_ERROR.
CoreResult session_cache_begin(SessionCache* cache);
CoreResult session_cache_commit(SessionCache* cache);
void session_cache_rollback(SessionCache* cache);
// Deletes the session row. RESULT_SUCCESS or RESULT_FILE_ERROR.
CoreResult session_cache_delete_session(SessionCache* cache, const char* row_key);

// Journal records ----------------------------------------------------------------
// Builds a record: the digest, kind, status, the stored session (null: zero),
// the request and reply bytes. RESULT_MEMORY_ERROR for no memory,
// RESULT_INVALID_PARAM over 20 MiB.
CoreResult session_journal_build(const uint8_t digest[32], uint32_t kind, int32_t status, const uint8_t* session80,
                                 const uint8_t* request, size_t request_len, const uint8_t* reply, size_t reply_len,
                                 std::vector<uint8_t>* out);
// Reads a record: RESULT_SUCCESS; RESULT_INVALID_PARAM shorter than 128
// bytes; RESULT_CORRUPT_FILE when the lengths do not add up.
CoreResult session_journal_parse(const uint8_t* bytes, size_t length, SessionJournalRecord* out);
void session_wipe_vector(std::vector<uint8_t>* v);
