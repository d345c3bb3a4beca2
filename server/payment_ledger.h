// The payment ledger: the durable memory of the lockers that pay for uploads.
// One entry per upload that named a locker, holding a salted digest of the
// locker value, the upload and the object it pays for, the payment's state
// and the outcome of every collection (payment_collector.h drives the
// states). It lives in "objects/payments.ledger" under the storage folder:
// a 32-byte header with the ledger secret, then 208-byte records. A change of
// an entry appends a record for it; the last record of an entry wins when the
// file is read. A decided payment (and an upload that ends unpaid) rewrites
// the whole file with one record per entry, so the locker value leaves the
// file once it is no longer needed.
//
// The ledger exists only when the server has a payment engine (a node map);
// it links itself to the object store at open, and the object commands ask
// it three questions through the store (store_payment_*).
//
// Locks: `lock` is recursive and guards the entries and the file. Lock order:
// the object store's lock, then this one; code holding this lock never takes
// the store lock and never asks a node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "core/thread_annotations.h"

struct ObjectStore;
struct UploadTransfer;

// ---------------------------------------------------------------------------
// On disk (do not change without a new version)

#define LEDGER_FILE_MAGIC "OBPAYLDG"
#define LEDGER_RECORD_MAGIC "OBPAYREC"
// Path of the ledger under the storage folder.
#define LEDGER_PATH_FORMAT "%s/objects/payments.ledger"

enum : int {
  LEDGER_VERSION = 3,
  LEDGER_HEADER_SIZE = 32,
  LEDGER_RECORD_SIZE = 208,
  LEDGER_SECRET_SIZE = 16,
  LEDGER_DIGEST_SIZE = 32,
  LEDGER_VALUE_SIZE = 16,  // the locker value an upload names (a key or a code)
  LEDGER_ID_SIZE = 16,     // transfer ids, object ids, collect nonces
  LEDGER_NODE_COUNT = 25,
  LEDGER_HOST_SIZE = 128,  // node host, at most 127 characters
  LEDGER_PATH_SIZE = 640,  // ledger path, at most 639 characters
  LEDGER_APPLY_AT_OPEN_MAX = 64,
};

// Entry states (stored in records).
enum : uint8_t {
  LEDGER_ACCEPTED = 0,
  LEDGER_COLLECTING = 1,
  LEDGER_PAID = 2,
  LEDGER_EMPTY = 3,
  LEDGER_LAPSED = 4,
};

// Whether a decision waits to be written into its object (stored).
enum : uint8_t {
  LEDGER_APPLY_NONE = 0,
  LEDGER_APPLY_PENDING = 1,
  LEDGER_APPLY_DONE = 2,
};

// ---------------------------------------------------------------------------
// Records

// What a payment is for: the upload's object and its target generation.
struct PaymentDescriptor {
  uint8_t object_id[LEDGER_ID_SIZE];
  uint8_t file_type;
  uint64_t size;
  uint64_t generation;
  uint8_t owner_denomination;
  uint32_t owner_serial;
};

struct LedgerEntry {
  uint8_t locker_digest[LEDGER_DIGEST_SIZE];  // SHA-256(secret, the locker's node-0 key)
  uint8_t locker_key[LEDGER_VALUE_SIZE];      // the 16 bytes the upload named while key_present
  uint8_t key_present;
  uint8_t transfer_id[LEDGER_ID_SIZE];
  PaymentDescriptor object;
  uint8_t accept_answer;  // 0..2; 0 in every entry this server creates
  uint8_t state;          // LEDGER_*
  uint8_t collect_nonce[LEDGER_ID_SIZE];
  uint8_t attempts;           // collection attempts (saturates at 255)
  uint64_t amount_seen;       // units, from the acceptance peek
  uint64_t amount_collected;  // units, smallest non-zero value a paying node reported
  uint64_t created_at;        // unix seconds
  uint64_t decided_at;        // unix seconds; 0 before LEDGER_PAID or LEDGER_EMPTY
  uint32_t paid_nodes;        // bit n: node n handed over the coins
  uint32_t empty_nodes;       // bit n: node n reported the locker empty (never also paid)
  uint32_t paid_count, empty_count;
  uint8_t apply;  // LEDGER_APPLY_*
  // In memory only: when the last collection attempt of this run began
  // (unix seconds; 0 none since open).
  uint64_t last_attempt_at;
};

// Names one entry: the owner of the upload and its transfer id.
struct LedgerEntryKey {
  uint8_t owner_denomination;
  uint32_t owner_serial;
  uint8_t transfer_id[LEDGER_ID_SIZE];
};

// One node of the node map, as the locker requests reach it.
struct LedgerNodeAddress {
  char host[LEDGER_HOST_SIZE];
  uint16_t port;
  uint8_t present;
};

// Sends one framed request to node `node_index` and hands back the whole
// reply (header, body, trailer) as malloc'd memory the caller frees. 0 with
// a reply, -1 otherwise. `context` is what payment_ledger_set_transport was
// given (the ledger's own node table when that was null).
typedef int (*LedgerTransportFn)(void* context, int node_index, const uint8_t* frame, size_t length,
                                 uint32_t timeout_ms, uint8_t** reply_out, size_t* reply_length_out);
// Unix seconds.
typedef uint64_t (*LedgerClockFn)();

struct PaymentLedger {
  ObjectStore* store;
  LedgerNodeAddress nodes[LEDGER_NODE_COUNT];
  LedgerTransportFn transport;
  void* transport_context;
  char path[LEDGER_PATH_SIZE];
  uint8_t secret[LEDGER_SECRET_SIZE];
  uint8_t active;
  std::list<LedgerEntry> entries OMBRIX_GUARDED_BY(lock);  // newest first
  RecursiveMutex lock;
  // Where the key coins of locker requests come from: the folder of the
  // wallet registry (the JKX SDK loads it); empty means no download is sent.
  char wallets_root[512];
  LedgerClockFn clock;  // null: the wall clock
};

// ---------------------------------------------------------------------------
// Open and close

// Opens (or creates, mode 0600) the ledger of `storage_dir`, loads it, links
// the store to it and applies decisions a stop left pending. 0 or -1 (a
// damaged header, an unreadable file, a tail that cannot be cut off, no
// random source for a new secret). `ledger` must be freshly constructed or
// closed.
int payment_ledger_open(PaymentLedger* ledger, ObjectStore* store, const char* storage_dir);
// Unlinks the store's link when it points here, wipes and frees every entry,
// wipes the secret, clears active.
void payment_ledger_close(PaymentLedger* ledger);
// Copies the 25 node addresses and installs the transport; a null context
// means the ledger's own copy of the table.
void payment_ledger_set_transport(PaymentLedger* ledger, const LedgerNodeAddress nodes[LEDGER_NODE_COUNT],
                                  LedgerTransportFn transport, void* context);
void payment_ledger_set_wallets_root(PaymentLedger* ledger, const char* wallets_root);
// The ledger's clock (unix seconds).
uint64_t ledger_now(const PaymentLedger* ledger);

// ---------------------------------------------------------------------------
// Entries (callers hold the ledger lock)

void ledger_lock(PaymentLedger* ledger) OMBRIX_ACQUIRE(ledger->lock);
void ledger_unlock(PaymentLedger* ledger) OMBRIX_RELEASE(ledger->lock);
// The entry of this owner's upload, or null. Transfer ids are unique per
// owner only, so the object commands and the collector never look an entry
// up by its id alone. Valid until the entry list changes.
LedgerEntry* ledger_find_entry(PaymentLedger* ledger, const LedgerEntryKey* key) OMBRIX_REQUIRES(ledger->lock);
LedgerEntry* ledger_find_upload(PaymentLedger* ledger, const UploadTransfer* upload) OMBRIX_REQUIRES(ledger->lock);
LedgerEntryKey ledger_entry_key(const LedgerEntry* entry);
// The first entry with this transfer id, whoever owns it, or null: for a
// caller that knows the ids of one owner only (a test looking at its own
// uploads).
LedgerEntry* ledger_find_by_transfer(PaymentLedger* ledger, const uint8_t transfer_id[LEDGER_ID_SIZE])
    OMBRIX_REQUIRES(ledger->lock);
// Replaces the entry with the same digest and transfer id in place, else
// inserts a copy at the head. 0, or -1 when memory is short.
int ledger_entry_upsert(PaymentLedger* ledger, const LedgerEntry* entry) OMBRIX_REQUIRES(ledger->lock);
// Appends the entry's record (synced). 0 or -1; a failed append leaves the
// file as it was.
int ledger_append(PaymentLedger* ledger, const LedgerEntry* entry) OMBRIX_REQUIRES(ledger->lock);
// Rewrites the file with one record per entry (synced, then renamed over the
// ledger). 0 or -1 (the previous file stays on a failure before the rename).
int ledger_rewrite(PaymentLedger* ledger);  // takes the lock itself
// Wipes the locker value of an entry that no longer needs it.
void ledger_entry_forget_key(LedgerEntry* entry);

// ---------------------------------------------------------------------------
// Records and digests

void ledger_record_encode(const LedgerEntry* entry, uint8_t record[LEDGER_RECORD_SIZE]);
// True for a good record; fills `entry` (counts from the masks, the key only
// when key_present).
bool ledger_record_decode(const uint8_t record[LEDGER_RECORD_SIZE], LedgerEntry* entry);
// True when the 32 bytes form a header this build reads; copies the secret.
bool ledger_header_decode(const uint8_t header[LEDGER_HEADER_SIZE], uint8_t secret_out[LEDGER_SECRET_SIZE]);
// SHA-256 over the secret then the 16-byte key; 32 zero bytes when the hash
// fails.
void locker_digest(const PaymentLedger* ledger, const uint8_t key[LEDGER_VALUE_SIZE],
                   uint8_t digest[LEDGER_DIGEST_SIZE]);

// Loads ledger bytes as payment_ledger_open does, without a file: the
// number of bytes of good records after the header (the length the file would
// be cut to), or -1 for a bad header or no memory. The fuzz target's entry.
long ledger_load_bytes(PaymentLedger* ledger, const uint8_t* data, size_t length);

// ---------------------------------------------------------------------------
// The object commands' questions, through the store's ledger link

// 0 accepted, 1 accepted and already paid, 2 refused; 0 without a ledger.
int store_payment_accept(ObjectStore* store, const uint8_t locker_value[LEDGER_VALUE_SIZE],
                         const uint8_t transfer_id[LEDGER_ID_SIZE], const PaymentDescriptor* descriptor);
// Whether the upload's ranges may be stored: yes without a ledger; else its
// entry must be accepted, collecting or paid.
bool store_payment_allows_ranges(ObjectStore* store, const UploadTransfer* upload);
// Records the commit (accepted -> collecting) and gives the upload's new
// payment state (the object's PAYMENT_* value).
uint8_t store_payment_on_commit(ObjectStore* store, const UploadTransfer* upload, uint8_t current_payment);
// An upload ended without a commit (aborted, or dropped as expired): an
// accepted entry's locker value is wiped and the ledger rewritten. 0, or -1
// when the rewrite failed (the key is gone from memory and leaves the file
// at the next rewrite).
int store_payment_on_drop(ObjectStore* store, const UploadTransfer* upload);
