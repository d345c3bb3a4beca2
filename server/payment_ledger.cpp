/*
 * Turns payment entries into fixed-size big-endian records and back, and keeps the in-memory list
 * and the ledger file in step. Opening replays the file record by record into the list, cuts off a
 * bad tail, links the object store to the ledger and then, with the ledger lock released, hands
 * pending decisions to the collector. After that the store's questions find an entry by owner and
 * transfer id, change it in memory first, and then append one record or rewrite the file. Locker
 * digests depend on the secret in the file header, so entries and secret belong together. Buffers
 * that carried locker values are wiped after use on the load, append and rewrite paths.
 */
#include "server/payment_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "server/object_store.h"
#include "server/payment_collector.h"

namespace {

// One bit per node: 25 nodes give 0x01FFFFFF, bits 0 to 24. Decoding refuses a mask with a higher
// bit set.
constexpr uint32_t kNodeMaskAll = (1u << LEDGER_NODE_COUNT) - 1;

// Record offsets (on disk).
enum : size_t {
  // Bytes 0 to 7 hold the magic and 8 to 11 the version, so the digest starts at 12 and its 32
  // bytes end where the transfer id begins, at 44.
  kRecDigest = 12,
  kRecTransfer = 44,
  kRecObjectId = 60,
  kRecFileType = 76,
  kRecState = 77,
  kRecAttempts = 78,
  kRecNonce = 80,
  kRecAmountSeen = 96,
  kRecAmountCollected = 104,
  kRecCreated = 112,
  kRecDecided = 120,
  kRecPaidCount = 128,
  kRecEmptyCount = 132,
  kRecKeyPresent = 136,
  // The key ends at byte 152; bytes 153 to 159 are unused and stay zero.
  kRecKey = 137,
  kRecSize = 160,
  kRecGeneration = 168,
  kRecOwnerDenomination = 176,
  kRecOwnerSerial = 177,
  kRecAcceptAnswer = 181,
  kRecPaidNodes = 192,
  kRecEmptyNodes = 196,
  // The last field in use; bytes 201 to 207 fill the record up to 208.
  kRecApply = 200,
};

// Reads bytes 8 to 11 as a big-endian version number that must match exactly. A mismatch in the
// header fails the open; in a record it ends the load at that point.
bool version_bytes_ok(const uint8_t* bytes) {
  return bytes[8] == 0 && bytes[9] == 0 && bytes[10] == 0 && bytes[11] == LEDGER_VERSION;
}

// Layout: magic at 0, version in byte 11, zeros up to 16, then the 16-byte secret, which fills the
// header to its end at 32.
void header_encode(const uint8_t secret[LEDGER_SECRET_SIZE], uint8_t header[LEDGER_HEADER_SIZE]) {
  memset(header, 0, LEDGER_HEADER_SIZE);
  memcpy(header, LEDGER_FILE_MAGIC, 8);
  header[11] = LEDGER_VERSION;
  memcpy(header + 16, secret, LEDGER_SECRET_SIZE);
}

// The identity used for replacing entries: locker and transfer id. Lookups use another one, owner
// and transfer id, so a change here does not change what ledger_find_entry returns.
bool same_entry(const LedgerEntry& a, const LedgerEntry& b) {
  return memcmp(a.locker_digest, b.locker_digest, LEDGER_DIGEST_SIZE) == 0 &&
         memcmp(a.transfer_id, b.transfer_id, LEDGER_ID_SIZE) == 0;
}

void wipe_entry(LedgerEntry* entry) { crypto_wipe(entry, sizeof *entry); }

void clear_entries(PaymentLedger* ledger) OMBRIX_REQUIRES(ledger->lock) {
  // Freeing list nodes does not clear their memory, so the locker values are wiped before the list
  // lets go of them.
  for (LedgerEntry& e : ledger->entries) wipe_entry(&e);
  ledger->entries.clear();
}

// The fields `payment_ledger_open` starts from; the store link is kept.
void reset_fields(PaymentLedger* ledger) OMBRIX_REQUIRES(ledger->lock) {
  // The wallets root and the clock are kept as well, so they may be set before the open. Nodes and
  // transport are cleared, so payment_ledger_set_transport has to come after it.
  memset(ledger->nodes, 0, sizeof ledger->nodes);
  ledger->transport = nullptr;
  ledger->transport_context = nullptr;
  ledger->path[0] = '\0';
  crypto_wipe(ledger->secret, sizeof ledger->secret);
  ledger->active = 0;
  clear_entries(ledger);
}

// Merges the good records that follow the header; the byte count they span.
// -1 when memory runs short.
long merge_records(PaymentLedger* ledger, const uint8_t* data, size_t length) OMBRIX_REQUIRES(ledger->lock) {
  size_t offset = 0;
  LedgerEntry entry;
  // offset never passes length, so the subtraction cannot wrap. A rest shorter than one record
  // ends the loop and is not counted.
  while (length - offset >= LEDGER_RECORD_SIZE) {
    // The first bad record ends the merge even when good ones follow, because the returned length
    // must describe an unbroken run from the header on.
    if (!ledger_record_decode(data + offset, &entry)) break;
    const int rc = ledger_entry_upsert(ledger, &entry);
    wipe_entry(&entry);
    // Entries merged so far stay in the list; during an open, reset_fields clears them after the
    // failure.
    if (rc != 0) return -1;
    offset += LEDGER_RECORD_SIZE;
  }
  return static_cast<long>(offset);
}

// A new ledger file: the header with a fresh secret, mode 0600, synced.
int create_file(PaymentLedger* ledger) {
  if (platform_urandom_bytes(ledger->secret, sizeof ledger->secret) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "payment ledger: no random bytes for a new ledger secret");
    return -1;
  }
  uint8_t header[LEDGER_HEADER_SIZE];
  header_encode(ledger->secret, header);
  const CoreResult rc = atomic_file_write(ledger->path, header, sizeof header, FILE_IO_FILE_MODE, nullptr, 0);
  crypto_wipe(header, sizeof header);
  // A file whose durability is uncertain counts as created here, whereas ledger_rewrite reports
  // the same result as a failure.
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_error(LOG_GEN, "payment ledger: %s could not be created", ledger->path);
    return -1;
  }
  return 0;
}

// Drops everything after the last good record: cut, synced, folder synced.
int cut_tail(const char* path, uint64_t keep) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The sync runs only after a successful cut, and both must succeed for 0.
  int rc = (ftruncate(fd, static_cast<off_t>(keep)) == 0 && fs_fsync_retry(fd) == 0) ? 0 : -1;
  close(fd);
  if (rc == 0 && sync_parent_dir(path) != 0) rc = -1;
  return rc;
}

// Reads and merges an existing file. 0, or -1 for a damaged header, an
// unreadable file or a tail that cannot be cut off.
int load_file(PaymentLedger* ledger, const std::vector<uint8_t>& bytes) {
  const long good = ledger_load_bytes(ledger, bytes.data(), bytes.size());
  if (good < 0) {
    log_error(LOG_GEN, "payment ledger: %s has a damaged header", ledger->path);
    return -1;
  }
  // For a file of 532 bytes, 500 follow the header; two whole records take 416 of them, so keep is
  // 448 and the last 84 bytes are cut.
  const uint64_t keep = LEDGER_HEADER_SIZE + static_cast<uint64_t>(good);
  if (keep == bytes.size()) return 0;
  log_warn(LOG_GEN, "payment ledger: dropping %llu damaged bytes at the end of %s",
           static_cast<unsigned long long>(bytes.size() - keep), ledger->path);
  // The cut is required before the ledger is used: ledger_append writes at the end of the file,
  // and a load would stop at the damaged bytes and never reach records behind them.
  return cut_tail(ledger->path, keep);
}

// The store's purge drops an expired upload: its locker is no longer needed.
void on_upload_dropped(void* context, const UploadTransfer* upload) {
  PaymentLedger* ledger = static_cast<PaymentLedger*>(context);
  if (ledger != nullptr && upload != nullptr && ledger->store != nullptr) {
    store_payment_on_drop(ledger->store, upload);
  }
}

// Decisions a stop left unapplied reach their objects now.
void apply_left_over(PaymentLedger* ledger) {
  // Keys are copied instead of entry pointers, since the list may change once the lock is
  // released.
  std::vector<LedgerEntryKey> keys;
  {
    RecursiveMutexLock guard(ledger->lock);
    for (const LedgerEntry& e : ledger->entries) {
      // Bounds the work of one open: of 70 pending decisions 64 are handed on, and the other 6
      // keep their pending mark.
      if (keys.size() >= LEDGER_APPLY_AT_OPEN_MAX) break;
      if (e.apply == LEDGER_APPLY_PENDING) keys.push_back(ledger_entry_key(&e));
    }
  }
  for (const LedgerEntryKey& key : keys) payment_apply_pending(ledger, &key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

void ledger_record_encode(const LedgerEntry* entry, uint8_t record[LEDGER_RECORD_SIZE]) {
  // Zeroing first gives the gaps, the upper version bytes and an absent key a fixed value.
  // last_attempt_at is not stored.
  memset(record, 0, LEDGER_RECORD_SIZE);
  memcpy(record, LEDGER_RECORD_MAGIC, 8);
  record[11] = LEDGER_VERSION;
  memcpy(record + kRecDigest, entry->locker_digest, LEDGER_DIGEST_SIZE);
  memcpy(record + kRecTransfer, entry->transfer_id, LEDGER_ID_SIZE);
  memcpy(record + kRecObjectId, entry->object.object_id, LEDGER_ID_SIZE);
  record[kRecFileType] = entry->object.file_type;
  record[kRecState] = entry->state;
  record[kRecAttempts] = entry->attempts;
  memcpy(record + kRecNonce, entry->collect_nonce, LEDGER_ID_SIZE);
  be_put64(record + kRecAmountSeen, entry->amount_seen);
  be_put64(record + kRecAmountCollected, entry->amount_collected);
  be_put64(record + kRecCreated, entry->created_at);
  be_put64(record + kRecDecided, entry->decided_at);
  // The two counts are written but not read back; decoding derives them from the node masks.
  be_put32(record + kRecPaidCount, entry->paid_count);
  be_put32(record + kRecEmptyCount, entry->empty_count);
  // Without key_present the key bytes stay zero, which is how a rewrite removes a forgotten locker
  // value from the file.
  if (entry->key_present == 1) {
    record[kRecKeyPresent] = 1;
    memcpy(record + kRecKey, entry->locker_key, LEDGER_VALUE_SIZE);
  }
  be_put64(record + kRecSize, entry->object.size);
  be_put64(record + kRecGeneration, entry->object.generation);
  record[kRecOwnerDenomination] = entry->object.owner_denomination;
  be_put32(record + kRecOwnerSerial, entry->object.owner_serial);
  record[kRecAcceptAnswer] = entry->accept_answer;
  be_put32(record + kRecPaidNodes, entry->paid_nodes);
  be_put32(record + kRecEmptyNodes, entry->empty_nodes);
  record[kRecApply] = entry->apply;
}

bool ledger_record_decode(const uint8_t record[LEDGER_RECORD_SIZE], LedgerEntry* entry) {
  if (memcmp(record, LEDGER_RECORD_MAGIC, 8) != 0 || !version_bytes_ok(record)) return false;
  const uint32_t paid = be_get32(record + kRecPaidNodes);
  const uint32_t empty = be_get32(record + kRecEmptyNodes);
  // Checked before entry is touched, so a refused record leaves the caller's entry unchanged.
  // States run from 0 to 4, answers and apply marks from 0 to 2; a mask of 0x02000000 names node
  // 25 and is refused.
  if (record[kRecState] > LEDGER_LAPSED || record[kRecAcceptAnswer] > 2 || record[kRecApply] > LEDGER_APPLY_DONE ||
      (paid & ~kNodeMaskAll) != 0 || (empty & ~kNodeMaskAll) != 0) {
    return false;
  }
  // Also sets last_attempt_at to 0, the value ledger_entry_upsert takes as "no attempt known".
  memset(entry, 0, sizeof *entry);
  memcpy(entry->locker_digest, record + kRecDigest, LEDGER_DIGEST_SIZE);
  memcpy(entry->transfer_id, record + kRecTransfer, LEDGER_ID_SIZE);
  memcpy(entry->object.object_id, record + kRecObjectId, LEDGER_ID_SIZE);
  entry->object.file_type = record[kRecFileType];
  entry->state = record[kRecState];
  entry->attempts = record[kRecAttempts];
  memcpy(entry->collect_nonce, record + kRecNonce, LEDGER_ID_SIZE);
  entry->amount_seen = be_get64(record + kRecAmountSeen);
  entry->amount_collected = be_get64(record + kRecAmountCollected);
  entry->created_at = be_get64(record + kRecCreated);
  entry->decided_at = be_get64(record + kRecDecided);
  // Any non-zero flag becomes 1, because encoding stores the key only for exactly 1.
  if (record[kRecKeyPresent] != 0) {
    entry->key_present = 1;
    memcpy(entry->locker_key, record + kRecKey, LEDGER_VALUE_SIZE);
  }
  entry->object.size = be_get64(record + kRecSize);
  entry->object.generation = be_get64(record + kRecGeneration);
  entry->object.owner_denomination = record[kRecOwnerDenomination];
  entry->object.owner_serial = be_get32(record + kRecOwnerSerial);
  entry->accept_answer = record[kRecAcceptAnswer];
  entry->paid_nodes = paid;
  entry->empty_nodes = empty;
  // A mask of 0x0B has bits 0, 1 and 3 set and gives a count of 3, whatever count the record
  // holds.
  entry->paid_count = static_cast<uint32_t>(__builtin_popcount(paid));
  entry->empty_count = static_cast<uint32_t>(__builtin_popcount(empty));
  entry->apply = record[kRecApply];
  return true;
}

bool ledger_header_decode(const uint8_t header[LEDGER_HEADER_SIZE], uint8_t secret_out[LEDGER_SECRET_SIZE]) {
  if (memcmp(header, LEDGER_FILE_MAGIC, 8) != 0 || !version_bytes_ok(header)) return false;
  memcpy(secret_out, header + 16, LEDGER_SECRET_SIZE);
  return true;
}

void locker_digest(const PaymentLedger* ledger, const uint8_t key[LEDGER_VALUE_SIZE],
                   uint8_t digest[LEDGER_DIGEST_SIZE]) {
  // The secret comes first, then the key. Swapping them or changing a length would give digests
  // that no longer match the stored ones.
  uint8_t input[LEDGER_SECRET_SIZE + LEDGER_VALUE_SIZE];
  memcpy(input, ledger->secret, LEDGER_SECRET_SIZE);
  memcpy(input + LEDGER_SECRET_SIZE, key, LEDGER_VALUE_SIZE);
  if (crypto_sha256(input, sizeof input, digest) != RESULT_SUCCESS) memset(digest, 0, LEDGER_DIGEST_SIZE);
  crypto_wipe(input, sizeof input);
}

long ledger_load_bytes(PaymentLedger* ledger, const uint8_t* data, size_t length) {
  if (data == nullptr || length < LEDGER_HEADER_SIZE || !ledger_header_decode(data, ledger->secret)) return -1;
  // open_locked already holds this lock when it gets here, which works only because the mutex is
  // recursive.
  RecursiveMutexLock guard(ledger->lock);
  return merge_records(ledger, data + LEDGER_HEADER_SIZE, length - LEDGER_HEADER_SIZE);
}

// ---------------------------------------------------------------------------
// Open and close

// The locked part of the open: everything but applying left-over decisions.
static int open_locked(PaymentLedger* ledger, ObjectStore* store, const char* storage_dir) {
  RecursiveMutexLock guard(ledger->lock);
  reset_fields(ledger);
  ledger->store = store;
  const int n = snprintf(ledger->path, sizeof ledger->path, LEDGER_PATH_FORMAT, storage_dir);
  // snprintf returns the length it wanted to write, so a value of 640 or more means a truncated
  // path. It is cleared so that no later call opens the wrong file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof ledger->path) {
    ledger->path[0] = '\0';
    return -1;
  }
  std::vector<uint8_t> bytes;
  const CoreResult read = file_io_read_file(ledger->path, &bytes, SIZE_MAX);
  int rc;
  // Only a missing file leads to a new one. Creating it after another read error would replace an
  // existing ledger and its secret.
  if (read == RESULT_NOT_FOUND) {
    rc = create_file(ledger);
  } else if (read == RESULT_SUCCESS) {
    rc = load_file(ledger, bytes);
    crypto_wipe(bytes.data(), bytes.size());
  } else {
    log_error(LOG_GEN, "payment ledger: %s cannot be read", ledger->path);
    rc = -1;
  }
  if (rc != 0) {
    // A failed open leaves no entries, secret or path behind, and the store has not been linked
    // yet.
    reset_fields(ledger);
    return -1;
  }
  // Set only once the file is loaded; the commit and drop questions do nothing with an inactive
  // ledger.
  ledger->active = 1;
  if (store != nullptr) {
    store->ledger = ledger;
    store->upload_dropped = on_upload_dropped;
    store->upload_dropped_context = ledger;
  }
  return 0;
}

int payment_ledger_open(PaymentLedger* ledger, ObjectStore* store, const char* storage_dir) {
  if (ledger == nullptr || storage_dir == nullptr) return -1;
  if (open_locked(ledger, store, storage_dir) != 0) return -1;
  // Outside the ledger lock: applying takes the store lock, which comes first.
  apply_left_over(ledger);
  return 0;
}

void payment_ledger_close(PaymentLedger* ledger) {
  if (ledger == nullptr) return;
  RecursiveMutexLock guard(ledger->lock);
  // The store is dereferenced below, so it must still exist when the ledger closes.
  ObjectStore* store = ledger->store;
  // Each link is removed only if it points to this ledger, so a store that has since been linked
  // to another one keeps that link.
  if (store != nullptr && store->ledger == ledger) store->ledger = nullptr;
  if (store != nullptr && store->upload_dropped_context == ledger) {
    store->upload_dropped = nullptr;
    store->upload_dropped_context = nullptr;
  }
  reset_fields(ledger);
}

void payment_ledger_set_transport(PaymentLedger* ledger, const LedgerNodeAddress nodes[LEDGER_NODE_COUNT],
                                  LedgerTransportFn transport, void* context) {
  if (ledger == nullptr) return;
  RecursiveMutexLock guard(ledger->lock);
  if (nodes != nullptr) {
    memcpy(ledger->nodes, nodes, sizeof ledger->nodes);
    // Guarantees a terminated host name even when the caller filled all 128 bytes.
    for (LedgerNodeAddress& node : ledger->nodes) node.host[LEDGER_HOST_SIZE - 1] = '\0';
  } else {
    memset(ledger->nodes, 0, sizeof ledger->nodes);
  }
  ledger->transport = transport;
  // The default context points into the ledger itself, so the ledger must stay at its address
  // while the transport is in use.
  ledger->transport_context = context != nullptr ? context : ledger->nodes;
}

void payment_ledger_set_wallets_root(PaymentLedger* ledger, const char* wallets_root) {
  if (ledger == nullptr) return;
  RecursiveMutexLock guard(ledger->lock);
  // A root longer than 511 characters is cut without an error; null becomes the empty string.
  snprintf(ledger->wallets_root, sizeof ledger->wallets_root, "%s", wallets_root ? wallets_root : "");
}

uint64_t ledger_now(const PaymentLedger* ledger) {
  if (ledger != nullptr && ledger->clock != nullptr) return ledger->clock();
  const time_t now = time(nullptr);
  // time() gives -1 on failure, which would turn into a huge unsigned value; it is reported as 0.
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// ---------------------------------------------------------------------------
// Entries

void ledger_lock(PaymentLedger* ledger) { ledger->lock.lock(); }
void ledger_unlock(PaymentLedger* ledger) { ledger->lock.unlock(); }

LedgerEntry* ledger_find_by_transfer(PaymentLedger* ledger, const uint8_t transfer_id[LEDGER_ID_SIZE]) {
  if (ledger == nullptr || transfer_id == nullptr) return nullptr;
  for (LedgerEntry& e : ledger->entries) {
    if (memcmp(e.transfer_id, transfer_id, LEDGER_ID_SIZE) == 0) return &e;
  }
  return nullptr;
}

LedgerEntry* ledger_find_entry(PaymentLedger* ledger, const LedgerEntryKey* key) {
  if (ledger == nullptr || key == nullptr) return nullptr;
  for (LedgerEntry& e : ledger->entries) {
    if (memcmp(e.transfer_id, key->transfer_id, LEDGER_ID_SIZE) == 0 &&
        e.object.owner_denomination == key->owner_denomination && e.object.owner_serial == key->owner_serial) {
      return &e;
    }
  }
  return nullptr;
}

LedgerEntry* ledger_find_upload(PaymentLedger* ledger, const UploadTransfer* upload) {
  if (upload == nullptr) return nullptr;
  LedgerEntryKey key{upload->owner.denomination, upload->owner.serial, {}};
  memcpy(key.transfer_id, upload->transfer_id, LEDGER_ID_SIZE);
  return ledger_find_entry(ledger, &key);
}

LedgerEntryKey ledger_entry_key(const LedgerEntry* entry) {
  LedgerEntryKey key{entry->object.owner_denomination, entry->object.owner_serial, {}};
  memcpy(key.transfer_id, entry->transfer_id, LEDGER_ID_SIZE);
  return key;
}

int ledger_entry_upsert(PaymentLedger* ledger, const LedgerEntry* entry) {
  for (LedgerEntry& e : ledger->entries) {
    if (!same_entry(e, *entry)) continue;
    // Saved before the assignment overwrites it. If the old entry has 1700 and the new one 0, 1700
    // stays; if the new one brings 1800, that wins.
    const uint64_t last_attempt = e.last_attempt_at;
    e = *entry;
    if (e.last_attempt_at == 0) e.last_attempt_at = last_attempt;
    return 0;
  }
  try {
    ledger->entries.push_front(*entry);
  } catch (const std::bad_alloc&) {
    // A failed insertion leaves the list as it was.
    return -1;
  }
  return 0;
}

int ledger_append(PaymentLedger* ledger, const LedgerEntry* entry) {
  uint8_t record[LEDGER_RECORD_SIZE];
  ledger_record_encode(entry, record);
  int rc = -1;
  // Without O_CREAT a missing ledger makes the append fail, instead of starting a file that has no
  // header.
  const int fd = open(ledger->path, O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    // The old end is kept as the point to return to. It stays correct because the caller holds the
    // ledger lock across the write.
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end >= 0) {
      // A record that was written but not synced is cut off again too, so the file agrees with the
      // -1 returned.
      if (file_io_write_all(fd, record, sizeof record) && fs_fsync_retry(fd) == 0) {
        rc = 0;
      } else if (ftruncate(fd, end) == 0) {
        // A record cut short would end every later load there: the file
        // goes back to its last whole record.
        fs_fsync_retry(fd);
      }
    }
    close(fd);
  }
  crypto_wipe(record, sizeof record);
  if (rc != 0) log_error(LOG_GEN, "payment ledger: a record could not be appended to %s", ledger->path);
  return rc;
}

int ledger_rewrite(PaymentLedger* ledger) {
  RecursiveMutexLock guard(ledger->lock);
  std::vector<uint8_t> bytes;
  try {
    // The whole new file is built in memory: three entries take 32 + 3 * 208 = 656 bytes.
    bytes.resize(LEDGER_HEADER_SIZE + ledger->entries.size() * LEDGER_RECORD_SIZE);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  uint8_t header[LEDGER_HEADER_SIZE];
  // The existing secret is written back. With a fresh one, the digests in the entries would no
  // longer match their lockers.
  header_encode(ledger->secret, header);
  memcpy(bytes.data(), header, sizeof header);
  size_t offset = LEDGER_HEADER_SIZE;
  for (const LedgerEntry& e : ledger->entries) {
    ledger_record_encode(&e, bytes.data() + offset);
    offset += LEDGER_RECORD_SIZE;
  }
  const CoreResult rc = atomic_file_write(ledger->path, bytes.data(), bytes.size(), FILE_IO_FILE_MODE, nullptr, 0);
  crypto_wipe(bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_GEN, "payment ledger: %s could not be rewritten (%d)", ledger->path, rc);
    return -1;
  }
  return 0;
}

// Clears memory only. Earlier records in the file still hold the value, so the caller has to
// follow with ledger_rewrite; an append would leave them there.
void ledger_entry_forget_key(LedgerEntry* entry) {
  crypto_wipe(entry->locker_key, sizeof entry->locker_key);
  entry->key_present = 0;
}

// ---------------------------------------------------------------------------
// The object commands' questions

int store_payment_accept(ObjectStore* store, const uint8_t locker_value[LEDGER_VALUE_SIZE],
                         const uint8_t transfer_id[LEDGER_ID_SIZE], const PaymentDescriptor* descriptor) {
  if (store == nullptr || store->ledger == nullptr) return PAYMENT_ACCEPT_OK;
  return payment_accept(store->ledger, locker_value, transfer_id, descriptor);
}

bool store_payment_allows_ranges(ObjectStore* store, const UploadTransfer* upload) {
  if (store == nullptr || store->ledger == nullptr) return true;
  if (upload == nullptr) return false;
  PaymentLedger* ledger = store->ledger;
  RecursiveMutexLock guard(ledger->lock);
  const LedgerEntry* e = ledger_find_upload(ledger, upload);
  // An unknown upload is refused, as is one whose payment turned out empty or lapsed, so its
  // further ranges are not stored.
  return e != nullptr && (e->state == LEDGER_ACCEPTED || e->state == LEDGER_COLLECTING || e->state == LEDGER_PAID);
}

uint8_t store_payment_on_commit(ObjectStore* store, const UploadTransfer* upload, uint8_t current_payment) {
  if (store == nullptr || store->ledger == nullptr || !store->ledger->active) return current_payment;
  PaymentLedger* ledger = store->ledger;
  RecursiveMutexLock guard(ledger->lock);
  LedgerEntry* e = ledger_find_upload(ledger, upload);
  if (e == nullptr) return current_payment;
  // Only the first commit moves the entry; a repeated one finds another state and writes no second
  // record.
  if (e->state == LEDGER_ACCEPTED) {
    e->state = LEDGER_COLLECTING;
    ledger_append(ledger, e);  // memory leads; the next append or rewrite catches up
  }
  // The collection may be decided before the commit arrives; its result is then returned at once.
  // A collecting or lapsed entry leaves the payment state as the caller gave it.
  if (e->state == LEDGER_PAID) return PAYMENT_PAID;
  if (e->state == LEDGER_EMPTY) return PAYMENT_UNPAID;
  return current_payment;
}

int store_payment_on_drop(ObjectStore* store, const UploadTransfer* upload) {
  if (store == nullptr || store->ledger == nullptr || !store->ledger->active || upload == nullptr) return 0;
  PaymentLedger* ledger = store->ledger;
  RecursiveMutexLock guard(ledger->lock);
  LedgerEntry* e = ledger_find_upload(ledger, upload);
  // Past the accepted state the collection may still need the key, so it is left alone. A second
  // drop finds no key and returns 0 without another rewrite.
  if (e == nullptr || e->state != LEDGER_ACCEPTED || !e->key_present) return 0;
  ledger_entry_forget_key(e);
  // The state stays accepted; only the key goes. This needs a rewrite because appending would keep
  // the older record that contains it.
  return ledger_rewrite(ledger);
}
