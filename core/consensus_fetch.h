// Consensus fetch of the files the nodes publish on their HTTPS file service
// (the node table, the client version, the update manifest). No single node
// is trusted: the same publication is fetched from several nodes at once, one
// thread per node, and a body is accepted only when enough nodes returned
// exactly the same text. A publication the nodes answer with HTTP 404 can be
// recognised as "not published".
//
// consensus_fetch may be called from any thread; it starts its own fetch
// threads and joins them all before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/jkx_redeem_result.h"
#include "core/result.h"

// Where node i's file service lives -------------------------------------------
//
// URL of publication `name` on node i: "https://" + host + [":" + port] +
// "/service/" + name, where host is the host template with every "{i}"
// replaced by the node index, and port is port_base + i (no port when the
// base is 0). The template holds letters, digits, '-', '.' and "{i}" only.
// The default keeps every request on this machine until a deployment sets
// its own.
#define CONSENSUS_SERVICE_PATH_PREFIX "/service/"  // on the wire
#define CONSENSUS_HOST_TEMPLATE_DEFAULT "127.0.0.1"
enum : int {
  CONSENSUS_PORT_BASE_DEFAULT = 44300,
  CONSENSUS_HOST_TEMPLATE_SIZE = 128,
  CONSENSUS_URL_SIZE = 256,  // a URL holds at most 255 characters
  CONSENSUS_NAME_MAX = 64,   // publication names: letters, digits, '_', '-', '.'
};

// RESULT_INVALID_PARAM for a missing or malformed template or a port base
// outside 0..65511.
CoreResult consensus_set_service_host(const char* host_template, int port_base);
void consensus_get_service_host(char out[CONSENSUS_HOST_TEMPLATE_SIZE], int* port_base);
// RESULT_INVALID_PARAM for a node outside 0..24, a malformed name, or a URL
// that does not fit.
CoreResult consensus_service_url(int node, const char* name, char* out, size_t size);

// Publication names ----------------------------------------------------------
#define CONSENSUS_PUB_NODE_TABLE "kaldu_servers"
#define CONSENSUS_PUB_CLIENT_VERSION "ombrix_client_version"
#define CONSENSUS_PUB_CLIENT_MANIFEST "ombrix_client_manifest"

// Options --------------------------------------------------------------------

// A body the validator refuses does not count. It may rewrite the body in
// place to a normal form (NUL-terminated, not longer than `length`) before it
// is compared. Runs on a fetch thread, several at once.
typedef bool (*ConsensusValidatorFn)(char* body, size_t length, void* user);

// All fields optional; zeroed options (or none) mean ask 3, need 2.
struct ConsensusOptions {
  int32_t ask_count;   // nodes to fetch from, 1..25; else 3
  int32_t need_count;  // identical bodies needed, 1..ask_count; else 2
  // With responder_majority: the fewest identical copies accepted, whatever
  // the majority; 0 or less means no minimum.
  int32_t min_identical;
  // No early decision: after all fetches the needed count becomes the larger
  // of min_identical and a strict majority of the nodes that returned a body.
  uint8_t responder_majority;
  uint8_t only_available;  // node choice gets the transport's availability
  ConsensusValidatorFn validator;
  void* validator_user;
  // Any text turns on 404 tracking: an HTTP 404 counts as "not published" and
  // the fetch can end as unpublished.
  const char* unpublished_label;
  int32_t* unpublished_flag;  // out: 0 at the start, 1 when unpublished
};

// One fetch thread's record. The fetch owns `body` until consensus_fetch
// takes or frees it.
struct ConsensusFetchRecord {
  char url[CONSENSUS_URL_SIZE];
  int node;
  const char* name;
  ConsensusValidatorFn validator;
  void* validator_user;
  uint8_t track_unpublished;
  // Outcome
  char* body;  // kept body (malloc'd, NUL-terminated) or null
  uint8_t failed;
  uint8_t unpublished;  // answered 404 with tracking on
  uint8_t responded;    // a non-empty body arrived, kept or not
};

// Fetching -------------------------------------------------------------------

// RESULT_SUCCESS with `*out_body` a malloc'd NUL-terminated copy of the
// agreed body (the caller frees it with free()); RESULT_ERROR when no node
// returned a body or none could be chosen; RESULT_NOT_FOUND when there was no
// consensus or the publication is not published (then `unpublished_flag` is
// 1); RESULT_INVALID_PARAM for a missing or malformed name or a missing
// output; RESULT_MEMORY_ERROR when the copy cannot be made.
CoreResult consensus_fetch(const char* name, const ConsensusOptions* options, char** out_body);
// The body of one fetch thread.
void consensus_fetch_worker(ConsensusFetchRecord* record);

// Availability ----------------------------------------------------------------

// The transport's availability flag of a node, as installed below; true while
// none is installed. The availability callback behind `only_available`.
typedef bool (*ConsensusAvailabilityFn)(int node);
void consensus_set_availability_source(ConsensusAvailabilityFn source);  // null removes it
bool consensus_node_available(int node);

// Key exchange ----------------------------------------------------------------

// True when more than 12 nodes redeemed the ticket with success and all of
// them named the same coin; false for a missing tally.
bool jkx_redeem_has_consensus(const JkxRedeemResult* tally);

#ifdef OMBRIX_FAILPOINTS
// Replaces the node choice with a fixed list (null or 0 restores it), so a
// test knows which nodes are asked and in what order.
void consensus_test_set_nodes(const int* nodes, int count);
#endif
