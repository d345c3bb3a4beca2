/*
 * Encodes a conversion's new coins, node values and legacy coins into one buffer, puts it on disk
 * in steps and reads it back. A write picks the layout, encodes, creates a synced temporary file
 * and only then publishes it. For a sealed journal the session's authority is captured before
 * encoding, and the same one is handed to the commit fence around publication. A load takes its
 * bytes through Reader, which checks every length, and gathers results in Loaded, which keeps
 * ownership until the load succeeds and passes the arrays to the caller.
 */
#include "coins/convert_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/locker_journal.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kNodes = CONVERT_NODE_COUNT;
constexpr size_t kValuesSize = (size_t)kNodes * CONVERT_VALUE_SIZE;
// The byte of each 16-byte value that the sealed layout keeps in the clear head. The sealed copy
// holds a random byte there, so a value can be rebuilt only from both parts.
constexpr size_t kReplacedByte = 7;
// Offsets from the start of a sealed file: two 4-byte counts from 4, the generation at 12 and 25
// clear bytes from 13, so the values block begins at 13 + 25 = 38.
constexpr size_t kSealedCountsAt = 4;
constexpr size_t kSealedGenerationAt = 12;
constexpr size_t kSealedByte7sAt = 13;
constexpr size_t kSealedValuesAt = 38;
constexpr size_t kNewEntry = 5;
constexpr size_t kTailHead = 9;  // "JV2!", generation, L
constexpr uint32_t kValuesBlockSerial = 1;
// The largest plain journal sets the read limit: 404 + 1,000,000 * 430 + 9 + 1411 * 405 =
// 430,571,868 bytes. A sealed journal at both limits is far smaller, since its new coins take 5
// bytes each.
constexpr size_t kJournalReadMax = (size_t)CONVERT_JOURNAL_PLAIN_HEAD +
                                   (size_t)CONVERT_JOURNAL_MAX_NEW * CONVERT_JOURNAL_PLAIN_RECORD + kTailHead +
                                   (size_t)CONVERT_JOURNAL_MAX_LEGACY * CONVERT_JOURNAL_LEGACY_RECORD;

#ifdef OMBRIX_FAILPOINTS
ConvertJournalRandomFn g_random = nullptr;
void* g_random_user = nullptr;
#endif

CoreResult draw_random(uint8_t* out, size_t length) {
#ifdef OMBRIX_FAILPOINTS
  if (g_random != nullptr) {
    g_random(out, length, g_random_user);
    return RESULT_SUCCESS;
  }
#endif
  return crypto_random_bytes(out, length);
}

void put_le32(Bytes* b, uint32_t v) {
  uint8_t s[4];
  le_put32(s, v);
  b->insert(b->end(), s, s + 4);
}
void put_be32(Bytes* b, uint32_t v) {
  uint8_t s[4];
  be_put32(s, v);
  b->insert(b->end(), s, s + 4);
}
void append(Bytes* b, const void* p, size_t n) {
  const uint8_t* q = static_cast<const uint8_t*>(p);
  b->insert(b->end(), q, q + n);
}

// ---------------------------------------------------------------------------
// Layouts

CoreResult seal_block(const CoinRecord& coin, const T10Authority& auth, Bytes* out) {
  // Draws a new nonce for each block and appends the block only once it is sealed, so `out` grows
  // by a whole TYPE10_FILE_SIZE or not at all.
  uint8_t nonce[TYPE10_NONCE_SIZE];
  CoreResult rc = draw_random(nonce, sizeof nonce);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t block[TYPE10_FILE_SIZE];
  rc = coin_type10_seal(block, &coin, auth.key, auth.salt, nonce, nullptr);
  if (rc == RESULT_SUCCESS) append(out, block, sizeof block);
  crypto_wipe(block, sizeof block);
  return rc;
}

// Appends the parts in file order. The new coins' numbers are not stored: decode_sealed derives
// them again from the values, denomination and serial number, so the caller's coins must have been
// derived the same way. On failure `out` may hold part of a journal and must not be written.
CoreResult encode_sealed(const CoinRecord* fresh, int n, const uint8_t values[kNodes][CONVERT_VALUE_SIZE],
                         const LegacyCoin* legacy, int l, uint8_t generation, const T10Authority& auth, Bytes* out) {
  append(out, CONVERT_JOURNAL_SEALED_MAGIC, 4);
  put_be32(out, (uint32_t)n);
  put_be32(out, (uint32_t)l);
  out->push_back(generation);
  for (int i = 0; i < kNodes; ++i) out->push_back(values[i][kReplacedByte]);

  CoinRecord block;
  memset(&block, 0, sizeof block);
  block.serial_number = kValuesBlockSerial;
  block.denomination = 0;
  memcpy(block.an, values, kValuesSize);
  uint8_t replaced[kNodes];
  // These 25 bytes are drawn before the block's nonce, and the legacy nonces follow. The sealed
  // golden file depends on that order.
  CoreResult rc = draw_random(replaced, sizeof replaced);
  for (int i = 0; i < kNodes; ++i) block.an[i][kReplacedByte] = replaced[i];
  if (rc == RESULT_SUCCESS) rc = seal_block(block, auth, out);
  crypto_wipe(&block, sizeof block);
  if (rc != RESULT_SUCCESS) return rc;

  for (int i = 0; i < n; ++i) {
    out->push_back((uint8_t)fresh[i].denomination);
    put_be32(out, fresh[i].serial_number);
  }
  for (int i = 0; i < l && rc == RESULT_SUCCESS; ++i) {
    memset(&block, 0, sizeof block);
    block.serial_number = legacy[i].serial_number;
    // The kind passes through a signed field and is cast back on reading, which keeps its bits:
    // 200 is sealed as -56 and comes back as 200.
    block.denomination = (int8_t)legacy[i].kind;
    memcpy(block.an, legacy[i].an, sizeof block.an);
    rc = seal_block(block, auth, out);
    crypto_wipe(&block, sizeof block);
  }
  return rc;
}

// Stores numbers and statuses in full, so reading them back needs no derivation. A record is 4 + 1
// + 25 + 400 = 430 bytes, with the serial number before the denomination, the reverse of a sealed
// entry.
void encode_plain(const CoinRecord* fresh, int n, const uint8_t values[kNodes][CONVERT_VALUE_SIZE],
                  const LegacyCoin* legacy, int l, uint8_t generation, Bytes* out) {
  put_le32(out, (uint32_t)n);
  append(out, values, kValuesSize);
  for (int i = 0; i < n; ++i) {
    put_le32(out, fresh[i].serial_number);
    out->push_back((uint8_t)fresh[i].denomination);
    append(out, fresh[i].node_status, kNodes);
    append(out, fresh[i].an, sizeof fresh[i].an);
  }
  // Without legacy coins the file ends here and the generation is not stored; a load then reports
  // 0 for it.
  if (l == 0) return;
  append(out, CONVERT_JOURNAL_LEGACY_MAGIC, 4);
  out->push_back(generation);
  put_le32(out, (uint32_t)l);
  for (int i = 0; i < l; ++i) {
    out->push_back(legacy[i].kind);
    put_le32(out, legacy[i].serial_number);
    append(out, legacy[i].an, sizeof legacy[i].an);
  }
}

// A bounded reader over the journal bytes.
struct Reader {
  // The next unread byte; `left` counts the bytes from here to the end of the buffer.
  const uint8_t* p;
  size_t left;
  // Returns a pointer into the journal buffer, not a copy, so it must be used before that buffer
  // is wiped or freed. When too little remains it returns null and consumes nothing.
  const uint8_t* take(size_t n) {
    if (left < n) return nullptr;
    const uint8_t* at = p;
    p += n;
    left -= n;
    return at;
  }
};

CoreResult open_block(const uint8_t* bytes, CoinRecord* out) {
  uint8_t copy[TYPE10_FILE_SIZE];
  // Opening works on a copy, so the journal buffer stays as it was read. The copy is wiped whether
  // or not the block opens.
  memcpy(copy, bytes, sizeof copy);
  CoreResult rc = coin_type10_open(copy, out);
  crypto_wipe(copy, sizeof copy);
  return rc;
}

// Owns what a decoder has built so far, so a decoder may return at any step without cleaning up.
// Each count must match its array, because the free functions get both.
struct Loaded {
  CoinRecord* fresh = nullptr;
  int n = 0;
  LegacyCoin* legacy = nullptr;
  int l = 0;
  uint8_t generation = 0;
  uint8_t values[kNodes][CONVERT_VALUE_SIZE] = {};
  ~Loaded() {
    convert_new_coins_free(fresh, n);
    if (legacy != nullptr) legacy_coins_free(legacy, (size_t)l);
    crypto_wipe(values, sizeof values);
  }
};

// Room for the journal's `n` new coins, zeroed.
CoreResult alloc_fresh(uint32_t n, Loaded* out) {
  // Callers have already limited n to 1,000,000, so the cast to int cannot overflow. The count is
  // set only once the array exists.
  out->fresh = static_cast<CoinRecord*>(calloc(n, sizeof(CoinRecord)));
  if (out->fresh == nullptr) return RESULT_MEMORY_ERROR;
  out->n = (int)n;
  return RESULT_SUCCESS;
}

CoreResult decode_sealed(Reader* r, bool want_legacy, Loaded* out) {
  // Checked before parsing, so a sealed journal gives RESULT_LOCKED without a confirmed session
  // even when it is also malformed.
  if (!t10_session_is_confirmed()) return RESULT_LOCKED;
  // The magic is already consumed, so file offsets drop by 4: the head is 38 - 4 = 34 bytes, with
  // N at 0, L at 4, the generation at 8 and the byte 7s from 9.
  const uint8_t* head = r->take(kSealedValuesAt - kSealedCountsAt);
  if (head == nullptr) return RESULT_CORRUPT_FILE;
  const uint32_t n = be_get32(head);
  const uint32_t l = be_get32(head + 4);
  out->generation = head[kSealedGenerationAt - kSealedCountsAt];
  // Both counts come from the file, so they are limited before they size an allocation or are cast
  // to int.
  if (n < 1 || n > CONVERT_JOURNAL_MAX_NEW || l > CONVERT_JOURNAL_MAX_LEGACY) return RESULT_CORRUPT_FILE;
  const uint8_t* byte7s = head + (kSealedByte7sAt - kSealedCountsAt);
  const uint8_t* block = r->take(TYPE10_FILE_SIZE);
  if (block == nullptr) return RESULT_CORRUPT_FILE;
  CoinRecord coin;
  CoreResult rc = open_block(block, &coin);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(out->values, coin.an, kValuesSize);
  crypto_wipe(&coin, sizeof coin);
  // Puts the real byte 7s over the random ones from the block. This must come before the
  // derivation below, which would otherwise produce wrong numbers.
  for (int i = 0; i < kNodes; ++i) out->values[i][kReplacedByte] = byte7s[i];

  const uint8_t* entries = r->take((size_t)n * kNewEntry);
  if (entries == nullptr) return RESULT_CORRUPT_FILE;
  rc = alloc_fresh(n, out);
  if (rc != RESULT_SUCCESS) return rc;
  for (uint32_t i = 0; i < n; ++i) {
    out->fresh[i].denomination = (int8_t)entries[i * kNewEntry];
    out->fresh[i].serial_number = be_get32(entries + i * kNewEntry + 1);
    // Sealed entries carry no statuses, so every node gets this one, whatever the coin held when
    // it was written.
    memset(out->fresh[i].node_status, COIN_NODE_STATUS_AUTHENTIC_UNTRIED, kNodes);
  }
  convert_derive_new_ans(out->fresh, out->n, out->values);
  if (!want_legacy || l == 0) return RESULT_SUCCESS;

  out->legacy = static_cast<LegacyCoin*>(calloc(l, sizeof(LegacyCoin)));
  if (out->legacy == nullptr) return RESULT_MEMORY_ERROR;
  // Set before any block is opened, so a failure at a later block still frees the array with its
  // full count.
  out->l = (int)l;
  for (uint32_t i = 0; i < l; ++i) {
    block = r->take(TYPE10_FILE_SIZE);
    if (block == nullptr) return RESULT_CORRUPT_FILE;
    rc = open_block(block, &coin);
    if (rc != RESULT_SUCCESS) return rc;
    LegacyCoin& c = out->legacy[i];
    c.serial_number = coin.serial_number;
    c.kind = (uint8_t)coin.denomination;
    // The file holds one generation for all its legacy coins; the field in each source coin is not
    // written.
    c.generation = out->generation;
    memcpy(c.an, coin.an, sizeof c.an);
    crypto_wipe(&coin, sizeof coin);
  }
  return RESULT_SUCCESS;
}

// The optional tail: missing or malformed leaves no legacy coins.
void decode_legacy_tail(Reader* r, Loaded* out) {
  const uint8_t* head = r->take(kTailHead);
  if (head == nullptr || memcmp(head, CONVERT_JOURNAL_LEGACY_MAGIC, 4) != 0) return;
  // The tail head is the magic at 0, the generation at 4 and the count from 5.
  const uint32_t l = le_get32(head + 5);
  if (l < 1 || l > CONVERT_JOURNAL_MAX_LEGACY) return;
  const uint8_t* records = r->take((size_t)l * CONVERT_JOURNAL_LEGACY_RECORD);
  if (records == nullptr) return;
  LegacyCoin* coins = static_cast<LegacyCoin*>(calloc(l, sizeof(LegacyCoin)));
  if (coins == nullptr) return;
  for (uint32_t i = 0; i < l; ++i) {
    const uint8_t* p = records + i * CONVERT_JOURNAL_LEGACY_RECORD;
    coins[i].kind = p[0];
    coins[i].serial_number = le_get32(p + 1);
    coins[i].generation = head[4];
    memcpy(coins[i].an, p + 5, sizeof coins[i].an);
  }
  // `out` changes only once the whole tail has been read, so the early returns above leave it with
  // no legacy coins.
  out->legacy = coins;
  out->l = (int)l;
  out->generation = head[4];
}

CoreResult decode_plain(Reader* r, bool want_legacy, Loaded* out) {
  const uint8_t* head = r->take(4 + kValuesSize);
  if (head == nullptr) return RESULT_CORRUPT_FILE;
  const uint32_t n = le_get32(head);
  if (n < 1 || n > CONVERT_JOURNAL_MAX_NEW) return RESULT_CORRUPT_FILE;
  memcpy(out->values, head + 4, kValuesSize);
  // Takes all records in one step, so a file one byte short is refused before any coin is
  // allocated.
  const uint8_t* records = r->take((size_t)n * CONVERT_JOURNAL_PLAIN_RECORD);
  if (records == nullptr) return RESULT_CORRUPT_FILE;
  const CoreResult rc = alloc_fresh(n, out);
  if (rc != RESULT_SUCCESS) return rc;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = records + i * CONVERT_JOURNAL_PLAIN_RECORD;
    CoinRecord& c = out->fresh[i];
    c.serial_number = le_get32(p);
    c.denomination = (int8_t)p[4];
    memcpy(c.node_status, p + 5, kNodes);
    memcpy(c.an, p + 5 + kNodes, sizeof c.an);
  }
  if (want_legacy) decode_legacy_tail(r, out);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Writing steps

bool arguments_ok(const CoinRecord* fresh, int n, const uint8_t (*values)[CONVERT_VALUE_SIZE], const char* wallet,
                  const LegacyCoin* legacy, int l) {
  // The signs are checked as well as the limits, since the limits are compared as unsigned. `id`
  // is not checked here because convert_journal_path accepts a null or empty one.
  return fresh != nullptr && values != nullptr && wallet != nullptr && wallet[0] != '\0' && n >= 1 &&
         (uint32_t)n <= CONVERT_JOURNAL_MAX_NEW && l >= 0 && (uint32_t)l <= CONVERT_JOURNAL_MAX_LEGACY &&
         (l == 0 || legacy != nullptr);
}

// Tries the held key first, then this wallet's files, then the wider check, and stops at the first
// yes. A failed scan is returned as an error, so the write stops instead of falling back to the
// plain layout.
CoreResult journal_is_sealed(const char* wallet, bool* sealed) {
  *sealed = t10_key_is_held();
  if (*sealed) return RESULT_SUCCESS;
  CoreResult rc = wallet_has_type10_files(wallet, sealed);
  if (rc != RESULT_SUCCESS || *sealed) return rc;
  *sealed = t10_wallet_has_encrypted_files();
  return RESULT_SUCCESS;
}

// Exclusive creation, mode 0600, written and synced.
CoreResult write_tmp(const char* tmp, const Bytes& bytes) {
  // O_EXCL makes this fail when the temporary file already exists, so one kept after an uncertain
  // publication is not overwritten.
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_error(LOG_CMD, "Failed to write recovery journal: %s", tmp);
    return RESULT_FILE_ERROR;
  }
  bool ok = file_io_write_all(fd, bytes.data(), bytes.size()) && fs_fsync_retry(fd) == 0;
  // close comes first in the expression so that it runs even after a failed write or sync.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(tmp);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

bool same_new_coins(const Loaded& got, const CoinRecord* fresh, int n, bool sealed) {
  if (got.n != n) return false;
  for (int i = 0; i < n; ++i) {
    if (got.fresh[i].serial_number != fresh[i].serial_number || got.fresh[i].denomination != fresh[i].denomination)
      return false;
    // Numbers are compared only for a plain journal. Those of a sealed one were derived from the
    // values, which verify_uncertain has already compared.
    if (!sealed && memcmp(got.fresh[i].an, fresh[i].an, sizeof fresh[i].an) != 0) return false;
  }
  return true;
}

bool same_legacy(const Loaded& got, const LegacyCoin* legacy, int l, uint8_t generation) {
  // The generation counts only when there are legacy coins, because a plain journal without them
  // does not store it.
  if (got.l != l || (l > 0 && got.generation != generation)) return false;
  for (int i = 0; i < l; ++i)
    if (got.legacy[i].serial_number != legacy[i].serial_number || got.legacy[i].kind != legacy[i].kind ||
        memcmp(got.legacy[i].an, legacy[i].an, sizeof legacy[i].an) != 0)
      return false;
  return true;
}

// After an uncertain publication: does the journal on disk say what was meant?
void verify_uncertain(const char* path, const CoinRecord* fresh, int n,
                      const uint8_t values[kNodes][CONVERT_VALUE_SIZE], const LegacyCoin* legacy, int l,
                      uint8_t generation, bool sealed) {
  Loaded got;
  // Reads the journal back through the normal load. For a sealed journal that needs a session that
  // is still confirmed, so a logged 0 can also mean that it was locked. The result is only logged;
  // the caller still gets RESULT_DURABILITY_UNCERTAIN.
  bool match = convert_journal_load(path, &got.fresh, &got.n, got.values, &got.legacy, &got.l, &got.generation) ==
               RESULT_SUCCESS;
  match = match && memcmp(got.values, values, kValuesSize) == 0 && same_new_coins(got, fresh, n, sealed) &&
          same_legacy(got, legacy, l, generation);
  log_error(LOG_CMD, "Journal publication uncertain: destination_verified=%d; retain all recovery data", match ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------

CoreResult convert_journal_path(const char* wallet, const char* id, char* out, size_t size) {
  if (out == nullptr || size == 0) return RESULT_INVALID_PARAM;
  const std::string name = std::string(id != nullptr && id[0] != '\0' ? id : "unknown") + CONVERT_JOURNAL_EXTENSION;
  std::string path;
  CoreResult rc = recovery_journal_path(wallet, name.c_str(), &path);
  // A path as long as `size` is refused too, because the copy below adds the terminating zero.
  if (rc != RESULT_SUCCESS || path.size() >= size) return RESULT_INVALID_PARAM;
  memcpy(out, path.c_str(), path.size() + 1);
  return RESULT_SUCCESS;
}

CoreResult convert_journal_write(const CoinRecord* fresh, int new_count,
                                 const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], const char* wallet,
                                 const char* id, const LegacyCoin* legacy, int legacy_count, uint8_t generation) {
  if (!arguments_ok(fresh, new_count, values, wallet, legacy, legacy_count)) return RESULT_INVALID_PARAM;
  char path[FS_PATH_SIZE], tmp[FS_PATH_SIZE];
  if (convert_journal_path(wallet, id, path, sizeof path) != RESULT_SUCCESS ||
      snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp)
    return RESULT_INVALID_PARAM;
  const std::string folder = std::string(wallet) + "/" RECOVERY_FOLDER_NAME;
  if (file_io_make_dir(folder.c_str(), true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;

  bool sealed = false;
  CoreResult rc = journal_is_sealed(wallet, &sealed);
  if (rc != RESULT_SUCCESS) return rc;
  T10Authority auth;
  // Zeroed so that the wipe at the end, which the plain path also reaches, works on defined bytes.
  memset(&auth, 0, sizeof auth);
  Bytes bytes;
  if (sealed) {
    if (t10_authority_capture(&auth) != RESULT_SUCCESS || !t10_session_is_confirmed()) {
      t10_authority_wipe(&auth);
      return RESULT_LOCKED;
    }
    rc = encode_sealed(fresh, new_count, values, legacy, legacy_count, generation, auth, &bytes);
  } else {
    encode_plain(fresh, new_count, values, legacy, legacy_count, generation, &bytes);
  }
  if (rc == RESULT_SUCCESS) rc = write_tmp(tmp, bytes);
  // The encoded buffer is wiped before the result is looked at, so a failed write clears it as
  // well.
  crypto_wipe(bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) {
    t10_authority_wipe(&auth);
    return rc;
  }

  if (sealed) {
    // Publication happens only inside the fence, and the fence is left whatever publication
    // returns. If it cannot be entered, the journal's name is not touched and the temporary file
    // goes.
    rc = t10_commit_fence_enter(&auth);
    if (rc == RESULT_SUCCESS) {
      rc = convert_journal_publish(tmp, path);
      t10_commit_fence_leave();
    } else {
      unlink(tmp);
    }
  } else {
    rc = convert_journal_publish(tmp, path);
  }
  t10_authority_wipe(&auth);
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "Wrote recovery journal: %d coins to %s", new_count, path);
  } else if (rc == RESULT_DURABILITY_UNCERTAIN) {
    verify_uncertain(path, fresh, new_count, values, legacy, legacy_count, generation, sealed);
  } else {
    unlink(tmp);
  }
  return rc;
}

CoreResult convert_journal_save(const CoinRecord* fresh, int new_count,
                                const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], const char* wallet,
                                const char* id, const LegacyCoin* legacy, int legacy_count, uint8_t generation) {
  return wallet_gated(
      [&] { return convert_journal_write(fresh, new_count, values, wallet, id, legacy, legacy_count, generation); });
}

CoreResult convert_journal_load(const char* path, CoinRecord** fresh_out, int* new_count_out,
                                uint8_t values_out[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], LegacyCoin** legacy_out,
                                int* legacy_count_out, uint8_t* generation_out) {
  if (path == nullptr || fresh_out == nullptr || new_count_out == nullptr || values_out == nullptr)
    return RESULT_INVALID_PARAM;
  *fresh_out = nullptr;
  *new_count_out = 0;
  // Outputs are cleared before the file is opened, so any later failure leaves the caller with
  // null arrays and zero counts.
  memset(values_out, 0, kValuesSize);
  if (legacy_out != nullptr) *legacy_out = nullptr;
  if (legacy_count_out != nullptr) *legacy_count_out = 0;
  if (generation_out != nullptr) *generation_out = 0;

  Bytes bytes;
  CoreResult rc = file_io_read_file(path, &bytes, kJournalReadMax);
  if (rc == RESULT_NOT_FOUND) rc = RESULT_FILE_ERROR;
  if (rc != RESULT_SUCCESS) return rc;
  Reader r = {bytes.data(), bytes.size()};
  Loaded loaded;
  const bool want_legacy = legacy_out != nullptr;
  // A file under 4 bytes goes to decode_plain, which refuses it as too short. Read as a plain
  // count, "JV3!" would be 0x2133564A, about 557 million and far over the limit, so the two
  // layouts cannot be confused.
  if (bytes.size() >= 4 && memcmp(bytes.data(), CONVERT_JOURNAL_SEALED_MAGIC, 4) == 0) {
    r.take(4);
    rc = decode_sealed(&r, want_legacy, &loaded);
  } else {
    rc = decode_plain(&r, want_legacy, &loaded);
  }
  crypto_wipe(bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) return rc;
  *fresh_out = loaded.fresh;
  *new_count_out = loaded.n;
  // Ownership has passed to the caller; without this the destructor of `loaded` would free the
  // array just handed out.
  loaded.fresh = nullptr;
  loaded.n = 0;
  memcpy(values_out, loaded.values, kValuesSize);
  // Without `legacy_out` the count and generation outputs stay 0, even if the journal holds legacy
  // coins.
  if (want_legacy) {
    *legacy_out = loaded.legacy;
    if (legacy_count_out != nullptr) *legacy_count_out = loaded.l;
    if (generation_out != nullptr) *generation_out = loaded.generation;
    loaded.legacy = nullptr;
    loaded.l = 0;
  }
  return RESULT_SUCCESS;
}

void convert_journal_delete(const char* wallet, const char* id) {
  char path[FS_PATH_SIZE];
  if (convert_journal_path(wallet, id, path, sizeof path) != RESULT_SUCCESS) return;
  if (fs_remove_guarded(path) == 0) {
    log_info(LOG_CMD, "Deleted recovery journal: %s", path);
    // Syncs the parent folders after the removal, so that the deleted journal does not reappear
    // after a crash.
    fs_fsync_parents(path);
  }
}

CoreResult convert_journal_publish(const char* tmp_path, const char* journal_path) {
  if (tmp_path == nullptr || journal_path == nullptr) return RESULT_INVALID_PARAM;
  char publish[FS_PATH_SIZE];
  const int n = snprintf(publish, sizeof publish, "%s.publish", journal_path);
  if (n < 0 || (size_t)n >= sizeof publish) return RESULT_FILE_ERROR;
  bool existed = false;
  // An existing ".publish" file is left alone and stops the publication, and the journal already
  // at the path stays as it is.
  if (fs_copy_file_noreplace(tmp_path, publish, &existed) != RESULT_SUCCESS || existed) return RESULT_FILE_ERROR;
  const CoreResult rc = fs_rename_durable_guarded(publish, journal_path);
  // The source goes only after the rename is confirmed, so until then its bytes also exist under
  // another name.
  if (rc == RESULT_SUCCESS) return unlink(tmp_path) == 0 ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
  // After an uncertain rename the copy is not removed, since it may still be needed.
  if (rc != RESULT_DURABILITY_UNCERTAIN) unlink(publish);
  return rc;
}

CoreResult wallet_has_type10_files(const char* wallet, bool* found) {
  if (wallet == nullptr || found == nullptr) return RESULT_INVALID_PARAM;
  *found = false;
  for (int f = 0; f < WALLET_FOLDER_COUNT && !*found; ++f) {
    // Files in these two folders do not decide how the journal is written.
    if (f == WALLET_FOLDER_EXPORT || f == WALLET_FOLDER_EXPORTED) continue;
    CoinFileList list;
    memset(&list, 0, sizeof list);
    CoreResult rc = wallet_scan_folder_lenient(wallet, f, &list);
    if (rc != RESULT_SUCCESS) return rc;
    for (size_t i = 0; i < list.count && !*found; ++i) {
      // A file that cannot be opened is an error, not a "no", because its type stays unknown. An
      // empty file yields no first byte and does not count as Type 10.
      const int fd = open(list.entries[i].path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        coin_file_list_free(&list);
        return RESULT_FILE_ERROR;
      }
      uint8_t first = 0;
      *found = read(fd, &first, 1) == 1 && first == TYPE10_FILE_TYPE;
      close(fd);
    }
    coin_file_list_free(&list);
  }
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void convert_journal_test_set_random(ConvertJournalRandomFn fn, void* user) {
  g_random = fn;
  g_random_user = user;
}
#endif
