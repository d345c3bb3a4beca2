// Server choice around the upload of a send: which nodes are preferred and
// which recently failed ones are skipped, which servers of a plan are
// unusable and how many of them may be left out, how a durable send's stored
// plan replaces servers that failed (placement recovery), how slots are
// named in logs and error texts, which identity coin signs the send, and the
// background refill of the locker pool.
//
// Server flags per slot (in memory only): 0 usable, 1 a node the last echo
// found down, 2 an independent server whose keys are not registered on the
// nodes.
//
// placement_recover runs under one process-wide placement lock, so two
// sends never rewrite plans at once; it is taken after the send locks and
// before the mail database connection's. The refill thread is detached and
// holds a mail-database section (ombrix_db_enter) for its whole life, so the
// database cannot close under it. Everything else runs on the caller's
// thread and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/coin_record.h"
#include "core/endpoint.h"
#include "core/result.h"
#include "mail/file_upload.h"

enum : uint8_t {
  UPLOAD_SERVER_USABLE = 0,
  UPLOAD_SERVER_DOWN = 1,          // a node the last echo found down
  UPLOAD_SERVER_UNREGISTERED = 2,  // an independent server without registered keys
};

enum : uint16_t { UPLOAD_NODE_PLAN_PORT = 50000 };  // port of node endpoints made from a node plan (never used)
#define UPLOAD_NODE_PLAN_HOST "127.0.0.1"           // host text of those endpoints (never used)

// Node lists
// Appends the mail-capable nodes (in node-list order) not yet in `nodes`
// until it holds `wanted` or 25. `nodes` holds 25 bytes. The new count.
int upload_add_mail_nodes(uint8_t* nodes, int count, int wanted);
// Cooldown skipping: of the first min(count, 25) nodes, those that failed
// within `cooldown_ms` are skipped while at least `needed` would remain;
// the others that failed stay, probed, at the end of the list. The list is
// rewritten in place (kept nodes first, then the probed ones, each group in
// list order); the new count. Nothing changes for fewer than 2 nodes, a
// cooldown of 0 or no list.
int upload_choose_servers(uint8_t* nodes, int count, int needed, uint32_t cooldown_ms);

// Flags and dropping
// Flags of the first n slots (at most 25): `endpoints` or, without them,
// the node index of each slot in `nodes` (255 without either). `flags`
// holds 25 bytes.
void upload_server_flags(const ServerEndpoint* endpoints, const uint8_t* nodes, int n, const uint8_t* preferred,
                         int preferred_count, bool echo_known, uint8_t* flags);
// Drops at most n - needed flagged servers, unregistered ones first, then
// down ones, each in slot order; the others close up. The new n. `flags`
// closes up with them.
int upload_drop_flagged_servers(ServerEndpoint* endpoints, uint8_t* flags, int n, int needed);

// Placement recovery (durable sends whose plan was read from the parent job)
// Reads the stored plan and its revisions again and gives each slot whose
// server is bad (flagged, keys unregistered, or silent or answering wrongly
// on every retry of an upload) and that holds no live or finished stripe a
// replacement from `candidates` (in order; a node for a node plan, a numeric
// IPv4 address, a port, no target already used or moved away from). The replaced server's transfers are
// retired; a changed plan is written as a new server-list revision. `plan`
// (n entries) comes back as the plan in force. RESULT_SUCCESS;
// RESULT_INVALID_PARAM bad arguments; RESULT_BUSY the send has told its
// recipients or was given up (nothing changes); RESULT_CORRUPT_FILE a plan
// or revision that does not fit, or a transfer of the task that is not an
// upload of this send; else the failing call's code.
CoreResult placement_recover(const uint8_t guid[16], const char* task_id, ServerEndpoint* plan, int n,
                             const uint8_t* plan_flags, const ServerEndpoint* candidates, int candidate_count);
// How many of `candidates` placement recovery could still give a slot of
// the send's plan in force (none used by the plan, none the send used or
// moved away from). RESULT_SUCCESS with `spares` set, else the plan read's
// or the transfer listing's code.
CoreResult placement_spare_count(const uint8_t guid[16], const char* task_id, const ServerEndpoint* candidates,
                                 int candidate_count, int* spares);

// Texts
// "host:port" for an independent server, "KALDU <node>" for a node, "slot
// <n>" for a slot above 24 or without lists. `out` is always terminated.
void upload_server_label(const ServerEndpoint* endpoints, const uint8_t* slot_list, int slot, char* out,
                         size_t size);
// The numeric IPv4 address a request to the endpoint connects to (its
// resolved address, else its host text): "%u.%u.%u.%u", digits and dots
// only, each part at most 255. True with the four bytes in `out` (optional).
bool upload_endpoint_ipv4(const ServerEndpoint* endpoint, uint8_t out[4]);
// The slots below n that have not committed, in slot order: "label (reason)"
// joined by ", ", as many whole as fit the buffer, then " and N more" for
// the rest ("N servers" when not even one fits). The reason is what the slot's
// server answered: keys not registered, its status, else what the slot's
// upload record says (send_transfer_answer_text), "no response" without one.
void upload_missing_commits_text(const ServerEndpoint* endpoints, const uint8_t* slot_list,
                                 const FileUploadStatus* status, int n, char* out, size_t size);

// Identity
// The Mail wallet's identity coin (default wallets folder): its
// denomination, serial number, coin record (with authenticity numbers) and
// the key choice. RESULT_SUCCESS, or RESULT_NOT_FOUND with a warning when
// there is no identity coin or the identity is not valid. The coin and key
// hold authenticity numbers: the caller wipes them.
CoreResult upload_identity_coin(int8_t* denomination, uint32_t* serial, CoinRecord* coin, EncryptionKeyCoin* key);

// Pool refill
// Starts a detached thread (8 MiB stack) that refills the locker pool of the
// wallet; nothing when the path is missing or the mail database is closing.
void pool_replenish_start_background(const char* wallet_path);
// The thread's body; takes ownership of the path copy (malloc'd) and of one
// mail-database section, and releases both.
void pool_replenish_thread(char* wallet_path_copy);
// A hook run first on every refill thread with its wallet path (null
// removes it).
typedef void (*PoolReplenishHook)(const char* wallet_path);
void pool_replenish_set_hook(PoolReplenishHook hook);
