// The HYL directory client: the commands of hyl_protocol.h as operations.
// Writes (POST-USER, DELETE-USER, LIST-SET, LIST-REMOVE, SERVER-POST) go to
// all 25 nodes at once, each with its own body; the caller judges the
// outcome from the per-node log. Consensus reads (GET-USER, SEARCH,
// LIST-GET, SERVER-GET) ask a few reachable nodes and accept a reply only
// when two nodes gave equal ones; only authenticated replies take part.
// The single-node paged server listing and the single-node change feed
// (used by the sync worker) complete the set.
//
// Every operation runs on the caller's thread and blocks until its node
// requests end; none keeps state between calls, so any number of threads
// may call at once. Keys and identities are borrowed for the call. Log
// lines are in category CMD and begin "HYL-" or "HYL read".
//
// Results: RESULT_SUCCESS; RESULT_ERROR for a failure (no transport, no
// reachable node, no agreement, no reply); RESULT_INVALID_PARAM for invalid
// arguments (nothing sent); RESULT_MEMORY_ERROR for no memory;
// RESULT_CORRUPT_FILE for a malformed reply; an executor error is passed on
// unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/executor.h"
#include "core/result.h"
#include "core/transport.h"
#include "directory/hyl_protocol.h"

enum {
  HYL_NODE_COUNT = 25,
  HYL_CONSENSUS_PICK = 6,    // most nodes a consensus read asks
  HYL_CONSENSUS_FIRST = 3,   // nodes of the first round
  HYL_NODE_TEXT_SIZE = 128,  // node log text, at most 127 characters
  HYL_DIFFERS_SIZE = 192,    // differing parts, at most 191 characters
};

// Keys and identities are the core's key coins (coins/key_coin.h): an
// `EncryptionKeyCoin` names a coin and its AN on each node (it keys type-1
// requests and proves ownership; it must be marked found), an
// `EncryptionKeyPair` keys type-8 requests (ready, both coins found).

// Per-node account of one operation.
struct HylNodeLogEntry {
  uint8_t node_index;
  uint8_t answered;  // an authenticated reply was received and parsed
  uint8_t passed;    // answered with status 0, 241 or 250
  uint8_t status;
  char text[HYL_NODE_TEXT_SIZE];
};
struct HylNodeLog {
  HylNodeLogEntry nodes[HYL_NODE_COUNT];
  int32_t pass_count;
  int32_t fail_count;         // answered with another status
  int32_t no_response_count;  // asked, no usable reply
  int32_t not_asked_count;
  // After a consensus read that found no agreement: the parts the replies
  // differed in, comma-separated ("none compared" when nothing was compared).
  char differing[192];
};

// Part names that comparators found differing during one read, each once.
struct HylDiffers {
  char text[HYL_DIFFERS_SIZE];
};
void hyl_differs_add(HylDiffers* differs, const char* part);

// Compares two nodes' replies (node k asked later than node m); true when
// equal. Each difference found adds its part name to `differs`.
typedef bool (*HylCompareFn)(const NodeResult* k, const NodeResult* m, void* user, HylDiffers* differs);

// ---- Consensus machinery -----------------------------------------------------
// Picks up to 6 nodes by health, asks 3 (finishing once two answered), then
// one more at a time until two authenticated replies compare equal. The
// options carry keys, transport and time-out; their node filter, early
// finish and availability check are set here. `results` (the caller's, read
// after the call and released by the caller) receive each asked node's
// result. RESULT_SUCCESS with *accepted_node set; RESULT_ERROR when no two
// replies agree or no node can be asked; RESULT_MEMORY_ERROR when a round
// runs out of memory. `differs_out` (optional)
// receives the differing parts named during the read; `position_out`
// (optional) the accepted node's place in asking order, from 1.
CoreResult hyl_read_consensus(uint8_t command, ExecutorBodyFn builder, void* builder_user,
                              const ExecutorOptions* options, HylCompareFn compare, void* compare_user,
                              const char* name, ExecutorResults* results, int* accepted_node, HylDiffers* differs_out,
                              int* position_out);
// Clears the log, fills one entry per node and writes the per-node and
// summary lines under "HYL-<name>".
void hyl_node_results_log(const ExecutorResults* results, const char* name, HylNodeLog* log);

// Comparators. The users comparator's data: names absent means GET-USER.
struct HylUsersCompare {
  uint8_t is_search;
  int8_t denomination;  // GET-USER: the address asked for
  uint32_t serial_number;
};
bool hyl_users_compare(const NodeResult* k, const NodeResult* m, void* user /* HylUsersCompare */, HylDiffers* differs);
bool hyl_lists_compare(const NodeResult* k, const NodeResult* m, void* user, HylDiffers* differs);
bool hyl_servers_compare(const NodeResult* k, const NodeResult* m, void* user, HylDiffers* differs);

// ---- Writes (to every node) ----------------------------------------------------
// Description may be null (empty). Fee not negative; class rejection 0 or -8..6.
CoreResult hyl_user_post(const EncryptionKeyCoin* identity, int64_t inbox_fee, uint8_t first_symbol,
                         uint8_t second_symbol, int8_t class_rejection, const char* first_name, const char* last_name,
                         const char* description, const EncryptionKeyCoin* key, HylNodeLog* log);
CoreResult hyl_user_delete(const EncryptionKeyCoin* identity, const EncryptionKeyCoin* key, HylNodeLog* log);
CoreResult hyl_list_set(const EncryptionKeyCoin* owner, const HylListEntry* entries, int count,
                        const EncryptionKeyCoin* key, HylNodeLog* log);
CoreResult hyl_list_remove(const EncryptionKeyCoin* owner, const HylAddress* addresses, int count,
                           const EncryptionKeyCoin* key, HylNodeLog* log);
// Refuses (RESULT_INVALID_PARAM) a record the nodes would refuse (see hyl_server_record_check)
// and a key pair whose first coin is not the identity coin: the version-2
// frame names the pair's first coin, and the identity block must match it.
CoreResult hyl_server_post(const EncryptionKeyCoin* identity, const HylServerRecord* record,
                           const EncryptionKeyPair* key, HylNodeLog* log);
// RESULT_SUCCESS when a SERVER-POST may carry the record; else
// RESULT_INVALID_PARAM.
CoreResult hyl_server_record_check(const HylServerRecord* record);

// ---- Consensus reads ---------------------------------------------------------------
// RESULT_SUCCESS on agreement (also when the nodes agree there is no profile: *found 0).
CoreResult hyl_user_get(int8_t denomination, uint32_t serial_number, const EncryptionKeyCoin* key, HylUserRecord* out,
                        int* found, HylNodeLog* log);
// At least one name not empty, each at most 63 bytes; a limit above 50 goes
// out as 0. Records merged by address into out[0..capacity).
CoreResult hyl_user_search(const char* first_name, const char* last_name, int limit, const EncryptionKeyCoin* key,
                           HylUserRecord* out, int capacity, int* count, HylNodeLog* log);
CoreResult hyl_list_get(const EncryptionKeyCoin* owner, const EncryptionKeyCoin* key, HylListEntry* out, int capacity,
                        int* count, HylNodeLog* log);
// Selectors 0 to 2 (role 255 only with selector 0; selector 2 only with role 0).
CoreResult hyl_server_get(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number, int node_index,
                          const EncryptionKeyPair* key, HylServerRecord* out, int capacity, int* count,
                          HylNodeLog* log);

// ---- Single node ------------------------------------------------------------------------
// Selector 3 from one node; `out` has room for page_size records.
// RESULT_SUCCESS with the page; RESULT_CORRUPT_FILE malformed; RESULT_ERROR
// (or the executor's code) when the node did not answer with status 250.
CoreResult hyl_server_get_from_node(int node_index, uint8_t role, uint8_t cursor_flag, int8_t cursor_denomination,
                                    uint32_t cursor_serial_number, int page_size, const EncryptionKeyPair* key,
                                    HylServerRecord* out, HylServerPage* page);
// One CHANGES page from one node through the given transport. `cursor`
// null means all zero. The page's next cursor starts as the request's
// cursor (a page without entries keeps it). RESULT_SUCCESS with responded 1
// and the node's status when the node answered (a page only on success);
// RESULT_ERROR for no answer or a malformed page; RESULT_MEMORY_ERROR for no
// memory; an executor error as is. The
// caller frees the page (hyl_changes_page_free).
CoreResult hyl_changes_fetch(int node_index, int shard_count, int shard_index, const HylChangesCursor* cursor,
                             int64_t before, uint8_t mode, int page_size, const EncryptionKeyCoin* key,
                             const TransportOps* transport, uint32_t executor_mode, HylChangesPage* page);
