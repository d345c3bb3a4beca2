// Node discovery: refreshes the node list file (`kaldu_ips.csv`, node_list.h)
// from the node table the nodes themselves publish (`kaldu_servers`), fetched
// from all 25 nodes by the consensus fetch (consensus_fetch.h), and points
// the transport's endpoints (transport.h) at any address that changed.
//
// The list is never rewritten on the word of a few: a table is taken only
// when at least DISCOVERY_MIN_IDENTICAL nodes (a majority of all 25) returned
// it, and a strict majority of the nodes that returned a valid table agree.
// Otherwise the client keeps the list it has (the file, else the built-in
// list). No discovery failure stops the client.
//
// Threads: discovery runs one at a time (a process-wide mutex serialises
// runs); it writes the node list file and, in discovery_apply, the
// transport's endpoint table under the transport's own lock. The consensus
// fetch starts its own threads. Log lines are in category NET.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_list.h"
#include "core/result.h"

enum {
  DISCOVERY_ATTEMPTS = 3,
  DISCOVERY_ASK_COUNT = 25,
  DISCOVERY_MIN_IDENTICAL = 13,           // identical tables needed, whatever answered
  DISCOVERY_PUBLISHED_PORT_BASE = 50000,  // on the wire: row i carries port 50000 + i
};

// Where the list in use came from.
enum : int32_t {
  DISCOVERY_SOURCE_BUILTIN = 0,      // the built-in list
  DISCOVERY_SOURCE_CACHED_FILE = 1,  // the node list file, no consensus
  DISCOVERY_SOURCE_CONSENSUS = 2,    // the file, confirmed or rewritten by fleet consensus
};

// ---- The published table ----------------------------------------------------
// Rows separated by any run of CR and LF, each trimmed of white space, empty
// rows skipped; exactly 25 rows "host:port,F" where F is V or N (either case),
// host is 1 to 63 letters, digits, '-' or '.', and row i's port is 50000 + i.
//
// True when `text` (NUL-terminated) is a valid table; it is then rewritten in
// place to normal form ("host:port,F" rows, upper-case flag, joined by single
// LFs, no final LF). `capacity` is the longest normal form, in characters,
// the buffer can take (it holds capacity + 1 bytes). False on any violation or
// when the normal form would be longer; the text is then left as it was.
bool node_list_parse_published(char* text, size_t capacity);
// False for a missing or empty text, else node_list_parse_published(text,
// length). The validator discovery gives the consensus fetch.
bool node_list_validate_published(char* text, size_t length);

// ---- Discovery ------------------------------------------------------------------
// Loads the node list file (created from the built-in list when missing) and
// runs up to three consensus attempts; on consensus the file is rewritten
// when the table differs (or lacks the flag column) and read back.
// RESULT_SUCCESS with the list in use and its source (optional), also when
// every attempt failed; RESULT_INVALID_PARAM for a missing list.
CoreResult node_list_load_or_discover(NodeListEntry out[NODE_LIST_COUNT], int32_t* source);
CoreResult node_list_discover(NodeListEntry out[NODE_LIST_COUNT]);

// node_list_load_or_discover, then every node whose host or port differs from
// the transport's endpoint (or whose endpoint cannot be read) gets the new
// address and loses its call statistics. *updated (optional) counts them.
CoreResult discovery_apply(int* updated, int32_t* source);
CoreResult discovery_apply_simple(int* updated);

// ---- Background runs --------------------------------------------------------------
// A worker that runs discovery_apply until the source is consensus, waiting
// 60, 120, 240 and 480 s between runs, then 600 s. Start does nothing while a
// worker runs; stop wakes and joins it (it may first finish a run in progress).
enum { DISCOVERY_RETRY_STEPS = 5 };
uint32_t discovery_retry_delay_s(int run);  // the wait after failed run `run` (0-based)
CoreResult discovery_worker_start();
void discovery_worker_stop();
bool discovery_worker_running();

#ifdef OMBRIX_FAILPOINTS
// Test builds: waits between background runs are this many ms per second of
// the schedule (0 restores real seconds).
void discovery_test_set_ms_per_second(uint32_t ms);
#endif
