// The server speed history: one observation per finished upload or download
// of a stripe (bytes moved, milliseconds taken, retries needed), at most 50
// per server, kept in the transfer store's database so that the behaviour of
// each node and independent content server over its last transfers is on
// record.
//
// A server is named by a 6-byte key (on disk):
//   byte 0     0 node of the network   | 1 independent content server
//   byte 1     node index 0..24        | class byte of its identity, 3..5
//   bytes 2-5  zero                    | serial number, big-endian, not zero
//
// The table `ombrix_server_speed` and its index are on disk. Functions here
// take the connection they work on; the transfer store calls them under its
// mutex (transfer_store_speed_record), so observations of parallel workers
// never interleave their insert and trim.
#pragma once

#include <cstdint>

#include "core/result.h"

struct sqlite3;
struct ObjectTransfer;

enum {
  SERVER_SPEED_KEY_SIZE = 6,
  SERVER_SPEED_KEEP = 50,  // newest observations kept per server, both directions together
  SERVER_SPEED_KIND_NODE = 0,
  SERVER_SPEED_KIND_SERVER = 1,
  SERVER_SPEED_MIN_SERVER_CLASS = 3,
  SERVER_SPEED_MAX_SERVER_CLASS = 5,
};

// Creates the table and index when missing; true on success.
bool server_speed_schema(sqlite3* db);
// The key of the record's server: its endpoint's target when it has an
// endpoint, else its node index. RESULT_INVALID_PARAM when there is no record or the endpoint
// names no valid target.
CoreResult server_speed_key_for(const ObjectTransfer* record, uint8_t key[SERVER_SPEED_KEY_SIZE]);
// Records one observation and keeps only the server's 50 newest.
// RESULT_INVALID_PARAM for a key
// of another kind, a node index above 24, a server class outside 3..5 or a
// zero serial, an upload flag above 1, or bytes or duration not above 0
// (nothing is written); RESULT_ERROR on a database failure (all or nothing).
CoreResult server_speed_record(sqlite3* db, const uint8_t key[SERVER_SPEED_KEY_SIZE], int upload, int64_t bytes,
                               int64_t duration_ms, int32_t retries);
