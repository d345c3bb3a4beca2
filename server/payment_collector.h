// The payment collector: the content server's side of the payment lockers.
// It talks to the KALDU nodes about the locker an upload names and turns the
// answers into ledger states (payment_ledger.h) and object payment states:
//
//   acceptance  OBJECT_BEGIN peeks the locker on one node; the upload opens
//               only when it holds at least 1,000,000 units (0.01 TK) and
//               pays for no other upload;
//   collection  every tick (5 s) tries once more to download the locker of
//               each committed upload from every node of the node map, until
//               13 nodes handed the coins over (paid) or 13 reported it
//               empty while none paid (unpaid); five quick attempts, then at
//               most one an hour while no verdict comes. Before the first
//               download the locker's coins are listed into a journal
//               synced to disk; an attempt whose answers do not prove payment
//               looks for them under the collect nonce's numbers (found on
//               13: paid), and "empty" counts only when 13 nodes deny them
//               there;
//   consequence a paid object keeps its place for the time its amount buys;
//               an unpaid one is held 24 hours and then deleted.
//
// Locker values. An upload names 16 bytes: a locker key when bytes 12 to 15
// are 0xFF (sent to every node unchanged), else a locker code as the clients
// send it (text, zero-filled), whose per-node keys (locker_key_for_node)
// each node gets. The ledger keeps a digest of the node-0 key, so codes that
// name one locker count as one.
//
// Requests are never plain: the peek goes under type 1 with a key coin of the
// wallet registry (loaded from wallets_root), else type 2 with the locker's
// per-node keys; the download (whose seed, the entry's collect_nonce, decides
// the coins' new numbers) goes only under type 1. The coins a node hands over
// are written once as plaintext coin files into "objects/collected/", so the
// operator can deposit them.
//
// Threads: payment_accept runs on the listener thread with the store lock
// held; the tick on the collector thread. Node requests are made without the
// ledger lock. Lock order: store, then ledger. Log lines are in category CMD;
// locker values are never logged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/locker.h"
#include "core/wire_codec.h"
#include "server/payment_ledger.h"

// On the wire (the locker commands and statuses are coins/locker.h's and
// core/wire_codec.h's).
enum : uint8_t {
  PAYMENT_STATUS_LOOPBACK = 244,  // also read as an emptied locker
};

enum : uint32_t {
  PAYMENT_PEEK_TIMEOUT_MS = 2500,
  PAYMENT_DOWNLOAD_TIMEOUT_MS = 8000,
  PAYMENT_REPLY_BODY_MAX = 1024,
  PAYMENT_RESPONSE_LIMIT = 1058,  // header 32 + body 1,024 + trailer 2
  PAYMENT_QUICK_ATTEMPTS = 5,       // attempts before the hourly retries
  PAYMENT_RETRY_SECONDS = 3600,     // between attempts after the quick ones
  PAYMENT_GRACE_SECONDS = 86400,    // an unpaid object is held this long
  PAYMENT_TICK_MAX = 64,            // entries collected (and applied) per tick
  PAYMENT_ACCEPT_WINDOW_SECONDS = 300,
  PAYMENT_COIN_SIZE = 5,            // denomination, serial number (big-endian)
};

constexpr uint64_t PAYMENT_MIN_UNITS = 1000000;  // 0.01 TK

// Answers of payment_accept (and store_payment_accept).
enum : int {
  PAYMENT_ACCEPT_OK = 0,
  PAYMENT_ACCEPT_PAID = 1,
  PAYMENT_ACCEPT_REFUSED = 2,
};

// What 16 locker bytes are.
enum : int {
  LOCKER_VALUE_UNUSABLE = 0,
  LOCKER_VALUE_KEY = 1,   // bytes 12..15 0xFF: one key for every node
  LOCKER_VALUE_CODE = 2,  // 1 to 16 non-zero bytes, then zeros: a code
};

// Folder of collected coins, inside the objects folder.
#define PAYMENT_COLLECTED_DIR "collected"
// Folder of the collections' listing journals (one file per collecting entry,
// named by its collect nonce in hex), inside the objects folder. On disk.
#define PAYMENT_JOURNAL_DIR "collecting"

// Codes of PaymentStatus.
enum : uint32_t {
  PAYMENT_STATUS_NONE = 0,
  PAYMENT_STATUS_ACCEPTED = 1,
  PAYMENT_STATUS_COLLECTING = 2,
  PAYMENT_STATUS_PAID = 3,
  PAYMENT_STATUS_EMPTY = 4,
  PAYMENT_STATUS_LAPSED = 5,
};

enum { PAYMENT_STATUS_MESSAGE_SIZE = 133 };

struct PaymentStatus {
  uint32_t code;
  uint64_t amount_collected;  // units
  uint64_t deadline;          // unix seconds; PAYMENT_STATUS_EMPTY only
  uint8_t attempts;
  char message[PAYMENT_STATUS_MESSAGE_SIZE];
};

// Outcome of one collection attempt.
struct PaymentCollectResult {
  uint8_t decided;
  uint8_t paid;
  uint32_t paid_count;
  uint32_t empty_count;
  uint32_t failed_count;
  uint64_t amount_collected;
  uint8_t attempts;
};

// One node's answer to a locker request.
struct LockerNodeReply {
  uint8_t received;
  uint8_t status;
  uint8_t body[PAYMENT_REPLY_BODY_MAX];
  size_t body_length;
};

// ---------------------------------------------------------------------------
// Locker values

int locker_value_kind(const uint8_t value[LEDGER_VALUE_SIZE]);
// Node `node`'s key of a usable value (the key itself, or the code's key for
// that node).
void locker_value_node_key(const uint8_t value[LEDGER_VALUE_SIZE], int node, uint8_t key_out[LEDGER_VALUE_SIZE]);
// The ledger digest of a usable value: locker_digest of its node-0 key.
void locker_value_digest(const PaymentLedger* ledger, const uint8_t value[LEDGER_VALUE_SIZE],
                         uint8_t digest[LEDGER_DIGEST_SIZE]);

// ---------------------------------------------------------------------------
// Acceptance, collection, consequence

// PAYMENT_ACCEPT_OK, PAYMENT_ACCEPT_PAID (a repeat of a paid entry) or
// PAYMENT_ACCEPT_REFUSED. Runs under the store lock (OBJECT_BEGIN).
int payment_accept(PaymentLedger* ledger, const uint8_t locker_value[LEDGER_VALUE_SIZE],
                   const uint8_t transfer_id[LEDGER_ID_SIZE], const PaymentDescriptor* descriptor);
// One pass of the collector at `now` (unix seconds): collects the due
// entries, applies waiting decisions, deletes unpaid objects past their
// grace. The number of objects deleted.
int payment_collector_tick(PaymentLedger* ledger, uint64_t now);
// One collection attempt of a collecting entry. 0 when the attempt ran (or
// the entry is already decided; `result` tells), -1 when nothing was sent
// (no entry, no key, no key coin, no transport) or a decision could not be
// written. `result` may be null.
int payment_collect(PaymentLedger* ledger, const LedgerEntryKey* key, PaymentCollectResult* result);
// Writes a waiting decision into its object. 1 when an object was deleted,
// 0 otherwise, -1 when the application failed (retried at the next tick).
int payment_apply_pending(PaymentLedger* ledger, const LedgerEntryKey* key);
// Sets the payment state (PAYMENT_PAID or PAYMENT_UNPAID) of the entry's
// committed object and writes its record; a payment only ever lengthens the
// object's life. 0 (also when no such object), -1 when the record write failed
// (the object keeps its previous state).
int object_payment_apply(PaymentLedger* ledger, const LedgerEntry* entry, uint8_t payment, uint64_t now);
// Seconds of retention `amount` units buy for `size` bytes (0: none).
uint64_t paid_retention_seconds(uint64_t amount, uint64_t size);
// 0 with `status` filled, -1 without an active ledger or key.
int payment_status_describe(PaymentLedger* ledger, const LedgerEntryKey* key, PaymentStatus* status);

// ---------------------------------------------------------------------------
// Node requests

// The nodes with an address, best first (at most `max`, 25 at most). The count.
int locker_nodes_pick(PaymentLedger* ledger, int* nodes_out, int max);
// The transport the server installs: TCP to the node map's address of the
// node with a 1,058-byte reply limit. `context` is the ledger's node table
// (LedgerNodeAddress[25]).
int locker_tcp_transport(void* context, int node_index, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                         uint8_t** reply_out, size_t* reply_length_out);
// The value of a coin list in units; false for a length that is not a
// multiple of 5, a denomination without value, or an overflow.
bool coin_list_value(const uint8_t* body, size_t length, uint64_t* units_out);
