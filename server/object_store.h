// Object storage of the content server: the message objects senders upload,
// kept under "<storage_dir>/objects" as one data file and one 160-byte
// record file per object generation, the pre-sized part files of uploads
// still open (in "objects/tmp"), and the in-memory tables of stored objects
// and open uploads. The object commands, the payment ledger and collector
// and the object probe reach the storage only through this file.
//
// Ownership: the store owns both lists and every entry in them. A pointer
// returned by a find stays valid while the caller holds the store lock and
// until the entry is removed (a purge, or close).
//
// Locks: one recursive mutex guards the lists, the limits and every file
// operation. Every call except open and close expects the caller to hold it
// (object_store_lock). When the payment ledger is needed too, the store lock
// is taken first.
//
// Results: 0 done, -1 failed; object_files_remove never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "core/thread_annotations.h"

struct PaymentLedger;

// ---------------------------------------------------------------------------
// On-disk values (record files: never renumber)

#define OBJECT_RECORD_MAGIC "OBOBJREC"
enum : uint8_t { OBJECT_RECORD_VERSION = 1 };
enum : size_t { OBJECT_RECORD_SIZE = 160 };

// ObjectState
enum : uint8_t { OBJECT_NONE = 0, OBJECT_COMMITTED = 1, OBJECT_DELETED = 2 };
// ObjectPaymentState (also answered by the object probe)
enum : uint8_t { PAYMENT_PENDING = 0, PAYMENT_PAID = 1, PAYMENT_UNPAID = 2 };

// UploadState (in memory only)
enum : uint8_t { TRANSFER_RECEIVING = 0, TRANSFER_COMPLETE = 1, TRANSFER_COMMITTED = 2, TRANSFER_ABORTED = 3 };

// Limits set at open
enum : uint64_t { OBJECT_MAX_OBJECT_BYTES = 67108864 };  // 64 MiB
enum : uint32_t {
  OBJECT_MAX_CHUNK_BYTES = 1048576,
  OBJECT_PREFERRED_CHUNK_BYTES = 262144,
  OBJECT_MAX_READ_BYTES = 1048576,
  OBJECT_MAX_TRANSFERS = 32,
  OBJECT_MAX_RANGES = 4096,
  OBJECT_TRANSFER_TTL_SEC = 3600,
  OBJECT_MAX_OBJECTS = 4096,  // committed objects; tombstones are not counted
};

// ---------------------------------------------------------------------------
// Entries

// The mailbox coin of a session: owner of its uploads and objects.
struct ObjectOwner {
  uint8_t denomination;
  uint32_t serial;
};

// One object generation (the decoded record file). A tombstone is an entry
// in OBJECT_DELETED with size 0 and a zero hash.
struct StoredObject {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t state;          // ObjectState
  uint16_t storage_class; // given by OBJECT_BEGIN, kept and reported
  uint64_t generation;
  uint64_t size;          // bytes of the data file
  uint8_t sha256[32];     // of the data file
  uint64_t committed_at;  // unix seconds; the deletion time in a tombstone
  uint64_t expires_at;    // unix seconds; 0 = never
  ObjectOwner owner;
  uint8_t payment;        // ObjectPaymentState
  uint8_t record_flag;    // 1 in every record written at commit
  uint8_t reserved[32];   // written back as read
};

struct ReceivedRange {
  uint64_t offset;
  uint64_t length;
};

// An open (or finished, not yet purged) upload. Never stored; a restart
// forgets it.
struct UploadTransfer {
  uint8_t transfer_id[16];  // chosen by the client; unique per owner
  uint8_t object_id[16];
  uint8_t file_type;
  ObjectOwner owner;
  uint8_t locker_key[16];  // payment locker; wiped when the entry is freed
  uint8_t payment;         // ObjectPaymentState
  uint8_t state;           // UploadState
  uint8_t sha256[32];      // the finished object's hash
  uint64_t size;
  uint64_t received;       // bytes written, repeats counted once
  uint64_t generation;     // target generation of the commit
  uint64_t retention_sec;  // 0 = no expiry
  uint32_t chunk_bytes;
  uint16_t storage_class;
  uint8_t replace;         // 1: replaces the committed generation
  uint64_t commit_time;
  uint64_t expires_at;     // OBJECT_BEGIN time + transfer_ttl_sec
  std::list<ReceivedRange> ranges;  // newest first
  std::string part_path;            // empty once the part file is removed
};

// Called by the purge for each open upload (receiving or complete) it drops
// as expired, with the store lock held, before the entry is freed. The
// payment ledger installs it when it opens, to forget the upload's locker.
typedef void (*ObjectUploadDroppedHook)(void* context, const UploadTransfer* upload);

struct ObjectStore {
  std::string objects_dir;  // storage_dir + "/objects"
  uint8_t writable = 0;     // object commands answer 194 unless 1
  uint64_t max_object_bytes = OBJECT_MAX_OBJECT_BYTES;
  uint32_t max_chunk_bytes = OBJECT_MAX_CHUNK_BYTES;
  uint32_t preferred_chunk_bytes = OBJECT_PREFERRED_CHUNK_BYTES;
  uint32_t max_read_bytes = OBJECT_MAX_READ_BYTES;
  uint32_t max_transfers = OBJECT_MAX_TRANSFERS;
  uint32_t max_ranges = OBJECT_MAX_RANGES;
  uint32_t transfer_ttl_sec = OBJECT_TRANSFER_TTL_SEC;
  uint32_t max_objects = OBJECT_MAX_OBJECTS;
  std::list<UploadTransfer> transfers OMBRIX_GUARDED_BY(lock);  // newest first
  std::list<StoredObject> objects OMBRIX_GUARDED_BY(lock);      // newest first
  RecursiveMutex lock;
  PaymentLedger* ledger = nullptr;  // set by the ledger while it is open
  ObjectUploadDroppedHook upload_dropped = nullptr;
  void* upload_dropped_context = nullptr;
};

// ---------------------------------------------------------------------------
// Open and close

// Makes storage_dir, "objects" and "objects/tmp" (0700), empties the tmp
// folder (part files of a previous run can never be finished), proves the
// folder writable and loads every valid record. Of two records of one object
// id and file type, the higher generation wins and the files of the other
// are removed (a replacement or deletion cut short by a crash).
int object_store_open(ObjectStore* store, const char* storage_dir);
// Frees every upload (part file removed, locker key wiped) and every entry.
void object_store_close(ObjectStore* store);
void object_store_lock(ObjectStore* store) OMBRIX_ACQUIRE(store->lock);
void object_store_unlock(ObjectStore* store) OMBRIX_RELEASE(store->lock);

// ---------------------------------------------------------------------------
// Lookups (store lock held)

// The first entry with that object id and file type, whatever its state.
StoredObject* object_store_find_object(ObjectStore* store, const uint8_t object_id[16], uint8_t file_type)
    OMBRIX_REQUIRES(store->lock);
// The owner's upload with that transfer id; another owner's is another upload.
UploadTransfer* object_store_find_transfer(ObjectStore* store, const ObjectOwner* owner, const uint8_t transfer_id[16])
    OMBRIX_REQUIRES(store->lock);
// Entries in OBJECT_COMMITTED: what max_objects limits.
uint32_t object_store_committed_count(const ObjectStore* store) OMBRIX_REQUIRES(store->lock);
// Committed and not expired at `now` (unix seconds).
bool object_is_readable(const StoredObject* object, uint64_t now);
bool object_owner_matches(const ObjectOwner* a, const ObjectOwner* b);

// ---------------------------------------------------------------------------
// Uploads (store lock held)

// Drops every receiving or complete upload whose expires_at is set and not
// after `now` (upload_dropped is told first), and finished (committed or
// aborted) ones past their expires_at; when the table still holds
// max_transfers entries, the oldest finished ones make room. Part files are
// removed and locker keys wiped. Answers the number dropped.
uint32_t object_store_purge_transfers(ObjectStore* store, uint64_t now) OMBRIX_REQUIRES(store->lock);
// Creates the part file "objects/tmp/<transfer id hex>.part" (0600) at the
// upload's full size and sets part_path.
int upload_part_create(ObjectStore* store, UploadTransfer* transfer) OMBRIX_REQUIRES(store->lock);
// Writes or reads exactly `length` bytes at `offset` inside the upload's size.
int upload_part_write(UploadTransfer* transfer, uint64_t offset, const void* bytes, size_t length);
int upload_part_read(UploadTransfer* transfer, uint64_t offset, void* buffer, size_t length);

// ---------------------------------------------------------------------------
// Object files (store lock held)

// Copies the part file into the data file of the target generation, writes
// its record and fills `record_out` (not put in the list: the caller does).
// -1 when that generation already has a record, or on any failure (the new
// data file is removed; the part file and the upload stay).
int object_commit_files(ObjectStore* store, UploadTransfer* transfer, StoredObject* record_out)
    OMBRIX_REQUIRES(store->lock);
// Writes the record through "<record>.tmp" renamed over it; the previous
// record survives every failure before the rename.
int object_record_write(ObjectStore* store, const StoredObject* object) OMBRIX_REQUIRES(store->lock);
// Reads exactly `length` bytes of the generation's data at `offset`.
int object_data_read(ObjectStore* store, const StoredObject* object, uint64_t offset, uint64_t length, void* buffer)
    OMBRIX_REQUIRES(store->lock);
// Opens the generation's data file for reading: its descriptor and its
// path (malloc'd), both the caller's.
int object_data_open(ObjectStore* store, const StoredObject* object, int* fd_out, char** path_out)
    OMBRIX_REQUIRES(store->lock);
// Removes the generation's data file, record and "<record>.tmp".
void object_files_remove(ObjectStore* store, const StoredObject* object) OMBRIX_REQUIRES(store->lock);

// ---------------------------------------------------------------------------
// Record codec and helpers

void object_record_encode(const StoredObject* object, uint8_t out[OBJECT_RECORD_SIZE]);
// True for a valid record (magic, three zero bytes, version 1 in the first
// 160 bytes); nothing else is checked. `out` is filled only then.
bool object_record_decode(const uint8_t* bytes, size_t length, StoredObject* out);
// Syncs the folder holding `path`: 0, also when the file system refuses
// folder syncs (EINVAL); -1 when it cannot be opened or the sync fails.
int sync_parent_dir(const char* path);
