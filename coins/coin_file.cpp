/*
 * Converts coin records to and from two on-disk forms, plaintext TKv3 (one or many coins) and Type
 * 10 (one coin with its `an` bytes encrypted), and reads both from files. The codecs in the first
 * half work on memory only; the readers fetch the type byte first, then the rest, and hand the
 * buffer to a codec. Opening a Type 10 coin also needs a key, which comes from one process-wide
 * provider that must be set beforehand, whereas headers and salts can be read without it. Buffers
 * that held decoded coin secrets are generally wiped before they go out of scope.
 */
#include "coins/coin_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

// These sizes are the file format itself, so a changed constant should stop the build. 439 - 407
// leaves 32 bytes for the header in front of the single coin.
static_assert(TKV3_COIN_SIZE == 407 && TKV3_SINGLE_FILE_SIZE == 439, "TKv3 layout");
// The encrypted block must end exactly where the CRC begins. The CRC covers every byte before its
// own offset, so the ciphertext is included and can be checked without a key.
static_assert(TYPE10_SEALED_OFFSET + TYPE10_SEALED_SIZE == TYPE10_CRC_OFFSET, "Type 10 layout");

namespace {

// Null until a provider is set, and Type 10 coins then report RESULT_LOCKED. Atomic so that one
// thread can set the pointer while another is opening a coin; it does not protect state the
// provider itself uses.
std::atomic<CoinFileKeyProvider> g_key_provider{nullptr};

// ---------------------------------------------------------------------------
// File access

// An open coin file with its size; closes on scope exit, moves but never copies.
struct CoinFd {
  UniqueFd fd;
  uint64_t size = 0;
};

// 6 when the file cannot be opened or sized, or is not a regular file.
CoreResult open_coin_file(const char* path, CoinFd* file) {
  int fd;
  // A signal can interrupt open before it finishes; that is no fault of the file, so the call is
  // repeated.
  do {
    // Non-blocking so a FIFO named like a coin file cannot stall a scan.
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  file->fd.reset(fd);
  if (!file->fd) return RESULT_FILE_ERROR;
  struct stat st;
  // st_size is only a dependable byte count for regular files, and the callers compare it with
  // exact format sizes, so directories, pipes and devices are turned away here.
  if (fstat(file->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RESULT_FILE_ERROR;
  file->size = static_cast<uint64_t>(st.st_size);
  return RESULT_SUCCESS;
}

// RESULT_SUCCESS all read, RESULT_CORRUPT_FILE the file ended first,
// RESULT_FILE_ERROR a read error.
CoreResult read_exact(int fd, uint8_t* buffer, size_t length) {
  // A count below `length` means end of file, which is kept apart from a negative result so that
  // callers can tell a truncated file from a failed read.
  ssize_t n = file_io_read_upto(fd, buffer, length);
  if (n < 0) return RESULT_FILE_ERROR;
  return static_cast<size_t>(n) == length ? RESULT_SUCCESS : RESULT_CORRUPT_FILE;
}

// Opens a coin file and reads its type byte: 6 unopenable or unreadable, 12 empty.
CoreResult open_and_read_type(const char* path, CoinFd* file, uint8_t* type_out) {
  CoreResult rc = open_coin_file(path, file);
  if (rc != RESULT_SUCCESS) return rc;
  if (file->size == 0) return RESULT_CORRUPT_FILE;
  // This leaves the file position at 1, which is why callers go on reading into `bytes + 1` and
  // add 1 to the count they get back. The size was non-zero a moment ago, so failing to get even
  // one byte counts as a file error, not as an empty file.
  return read_exact(file->fd.get(), type_out, 1) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// The start of a read into `*out`: the arguments checked, *out cleared, then
// open_and_read_type.
template <typename T>
CoreResult open_to_read(const char* path, T* out, CoinFd* file, uint8_t* type_out) {
  if (path == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  // Clearing comes before any file access, so a caller sees zeros and not stale data when the open
  // fails. T must be a plain struct that may be filled with zero bytes.
  memset(out, 0, sizeof *out);
  return open_and_read_type(path, file, type_out);
}

// Compares each slot with those after it, so every pair is checked once. Two slots with equal
// bytes anywhere in the table make the file invalid.
bool slots_distinct(const uint8_t* bytes) {
  const uint8_t* slots = bytes + TYPE10_SLOT_OFFSET;
  for (int i = 0; i < COIN_NODE_COUNT; ++i)
    for (int j = i + 1; j < COIN_NODE_COUNT; ++j)
      if (memcmp(slots + i * TYPE10_SLOT_SIZE, slots + j * TYPE10_SLOT_SIZE, TYPE10_SLOT_SIZE) == 0) return false;
  return true;
}

void log_interim_encrypted(const char* path, unsigned encryption_type) {
  log_warn(LOG_GEN,
           "Legacy interim-encrypted coin file not supported: %s (encryption_type=%u). Restore a plaintext backup.",
           path, encryption_type);
}

// Layout of the block that coin_file_read_multi hands out: the count sits in
// front of the records so that coin_records_free can wipe them.
struct RecordsBlock {
  // The alignment of `pad` sets where the records start. With an 8-byte size_t and a 16-byte
  // max_align_t, the count is at 0 and the first record at 16, which keeps the records aligned
  // within a calloc block.
  size_t count;
  alignas(std::max_align_t) unsigned char pad[1];
};
constexpr size_t kRecordsOffset = offsetof(RecordsBlock, pad);

}  // namespace

// ---------------------------------------------------------------------------
// Byte codecs

CoreResult coin_tkv3_encode(const CoinRecord* coin, uint8_t out[TKV3_SINGLE_FILE_SIZE]) {
  if (out == nullptr || !coin_is_valid(coin)) return RESULT_INVALID_PARAM;
  // Bytes not set below stay zero, and the decoder relies on that for byte 5, where any other
  // value means an encrypted file.
  memset(out, 0, TKV3_SINGLE_FILE_SIZE);
  out[0] = TKV3_FILE_TYPE;
  out[1] = 0x01;
  be_put16(out + 2, COIN_FILE_COIN_ID);
  // The coin count is what tells the decoder that the status field in the header belongs to this
  // coin.
  be_put16(out + 6, 1);
  coin_node_status_pack(coin->node_status, out + TKV3_STATUS_OFFSET);
  uint8_t* c = out + TKV3_HEADER_SIZE;
  c[2] = static_cast<uint8_t>(coin->denomination);
  be_put32(c + 3, coin->serial_number);
  memcpy(c + TKV3_COIN_HEADER_SIZE, coin->an, sizeof coin->an);
  return RESULT_SUCCESS;
}

// Decodes the first coin of a TKv3 image. The size may exceed one coin, so a multi-coin image is
// accepted too. On failure the record stays zeroed, because its fields are filled only after the
// last check.
CoreResult coin_tkv3_decode(const uint8_t* bytes, size_t size, CoinRecord* coin_out) {
  if (bytes == nullptr || coin_out == nullptr) return RESULT_INVALID_PARAM;
  memset(coin_out, 0, sizeof *coin_out);
  if (size < TKV3_HEADER_SIZE) return RESULT_CORRUPT_FILE;
  if (bytes[0] != TKV3_FILE_TYPE || be_get16(bytes + 2) != COIN_FILE_COIN_ID) return RESULT_CORRUPT_FILE;
  // Tested before the full-size check, so an encrypted file shorter than one plaintext coin is
  // reported as unsupported and not as corrupt.
  if (bytes[5] != 0) return RESULT_FORMAT_UNSUPPORTED;
  if (size < TKV3_SINGLE_FILE_SIZE) return RESULT_CORRUPT_FILE;
  const uint8_t* c = bytes + TKV3_HEADER_SIZE;
  // The denomination is a signed byte: 0xFF on disk becomes -1, not 255.
  coin_out->denomination = static_cast<int8_t>(c[2]);
  coin_out->serial_number = be_get32(c + 3);
  memcpy(coin_out->an, c + TKV3_COIN_HEADER_SIZE, sizeof coin_out->an);
  // One header status field can describe only one coin. With any other count the node statuses
  // keep the zeros from the memset.
  if (be_get16(bytes + 6) == 1) coin_node_status_unpack(bytes + TKV3_STATUS_OFFSET, coin_out->node_status);
  return RESULT_SUCCESS;
}

// Two coins take the header plus 2 * 407 = 814 bytes. The multi-coin reader demands exactly this
// size.
size_t coin_tkv3_multi_size(size_t count) { return TKV3_HEADER_SIZE + TKV3_COIN_SIZE * count; }

// Writes one shared header, then the coins back to back. Only denomination, serial number and `an`
// are stored per coin; node_status and carried_value are not written, so they do not survive a
// round trip.
CoreResult coin_tkv3_multi_encode(const CoinRecord* coins, size_t count, uint8_t* out, size_t out_size) {
  if (coins == nullptr || out == nullptr || count == 0 || count > TKV3_MAX_COINS) return RESULT_INVALID_PARAM;
  if (out_size < coin_tkv3_multi_size(count)) return RESULT_INVALID_PARAM;
  // All coins are checked before the first write, so one invalid coin leaves the output buffer
  // untouched.
  for (size_t i = 0; i < count; ++i)
    if (!coin_is_valid(&coins[i])) return RESULT_INVALID_PARAM;
  memset(out, 0, coin_tkv3_multi_size(count));
  out[0] = TKV3_FILE_TYPE;
  out[1] = 0x01;
  be_put16(out + 2, COIN_FILE_COIN_ID);
  // The count field is 16 bits wide, so TKV3_MAX_COINS must not exceed 65535 or the cast would
  // drop high bits.
  be_put16(out + 6, static_cast<uint16_t>(count));
  memcpy(out + TKV3_MULTI_TEXT_OFFSET, TKV3_MULTI_TEXT, 16);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* c = out + TKV3_HEADER_SIZE + i * TKV3_COIN_SIZE;
    c[2] = static_cast<uint8_t>(coins[i].denomination);
    be_put32(c + 3, coins[i].serial_number);
    memcpy(c + TKV3_COIN_HEADER_SIZE, coins[i].an, sizeof coins[i].an);
  }
  return RESULT_SUCCESS;
}

// Checks and splits a Type 10 image without needing a key; the `an` bytes stay encrypted in
// `sealed`. The fields are copied only after every check has passed, so a rejected image leaves
// `parsed` zeroed.
CoreResult coin_type10_parse(const uint8_t bytes[TYPE10_FILE_SIZE], CoinType10Parsed* parsed) {
  if (bytes == nullptr || parsed == nullptr) return RESULT_INVALID_PARAM;
  memset(parsed, 0, sizeof *parsed);
  // The CRC comes first, so damaged bytes give RESULT_CRC_ERROR. The later errors then describe an
  // image whose checksum matches but whose content is not accepted.
  if (crypto_crc32c(bytes, TYPE10_CRC_OFFSET) != be_get32(bytes + TYPE10_CRC_OFFSET)) return RESULT_CRC_ERROR;
  if (bytes[TYPE10_SCHEME_OFFSET] != TYPE10_KEY_SCHEME) return RESULT_FORMAT_UNSUPPORTED;
  if (bytes[0] != TYPE10_FILE_TYPE) return RESULT_CORRUPT_FILE;
  int8_t denomination = static_cast<int8_t>(bytes[1]);
  if (!denom_is_valid(denomination)) return RESULT_CORRUPT_FILE;
  // The low half of the last packed status byte must hold a fixed check value, so it is not free
  // for other use.
  if ((bytes[int(TYPE10_STATUS_OFFSET) + int(COIN_NODE_STATUS_PACKED_SIZE) - 1] & 0x0F) !=
      COIN_NODE_STATUS_CHECK_NIBBLE)
    return RESULT_CORRUPT_FILE;
  if (!slots_distinct(bytes)) return RESULT_CORRUPT_FILE;

  parsed->denomination = denomination;
  parsed->serial_number = be_get32(bytes + 2);
  parsed->carried_value = be_get24(bytes + TYPE10_VALUE24_OFFSET);
  // The two separate reserved areas are joined into one array, with the second area's single byte
  // last. coin_type10_seal takes `carried` in the same order, so the array can be passed back to
  // preserve those bytes.
  memcpy(parsed->carried, bytes + TYPE10_RESERVED_OFFSET, TYPE10_RESERVED_SIZE);
  parsed->carried[TYPE10_RESERVED_SIZE] = bytes[TYPE10_RESERVED2_OFFSET];
  memcpy(parsed->packed_status, bytes + TYPE10_STATUS_OFFSET, sizeof parsed->packed_status);
  coin_node_status_unpack(parsed->packed_status, parsed->node_status);
  memcpy(parsed->salt, bytes + TYPE10_SALT_OFFSET, TYPE10_SALT_SIZE);
  memcpy(parsed->nonce, bytes + TYPE10_NONCE_OFFSET, TYPE10_NONCE_SIZE);
  memcpy(parsed->sealed, bytes + TYPE10_SEALED_OFFSET, TYPE10_SEALED_SIZE);
  return RESULT_SUCCESS;
}

// Decrypts a copy of the sealed block, so `parsed` is unchanged and can be used again. The record
// is filled only if the cipher call succeeds; otherwise it stays zeroed.
CoreResult coin_type10_decrypt(const CoinType10Parsed* parsed, const uint8_t key[TYPE10_KEY_SIZE],
                               CoinRecord* coin_out) {
  if (parsed == nullptr || key == nullptr || coin_out == nullptr) return RESULT_INVALID_PARAM;
  memset(coin_out, 0, sizeof *coin_out);
  uint8_t clear[TYPE10_SEALED_SIZE];
  memcpy(clear, parsed->sealed, sizeof clear);
  CoreResult rc = crypto_aes256_ctr_coin_block(key, parsed->nonce, clear);
  if (rc == RESULT_SUCCESS) {
    coin_out->serial_number = parsed->serial_number;
    coin_out->denomination = parsed->denomination;
    coin_out->carried_value = parsed->carried_value;
    memcpy(coin_out->an, clear, sizeof coin_out->an);
    memcpy(coin_out->node_status, parsed->node_status, sizeof coin_out->node_status);
  }
  // Runs on success and failure alike, since the stack copy may hold the decrypted `an` bytes.
  crypto_wipe(clear, sizeof clear);
  return rc;
}

// Replaces the provider for all later opens. Passing null makes them return RESULT_LOCKED.
void coin_file_set_key_provider(CoinFileKeyProvider provider) { g_key_provider.store(provider); }

CoreResult coin_type10_open(const uint8_t bytes[TYPE10_FILE_SIZE], CoinRecord* coin_out) {
  if (bytes == nullptr || coin_out == nullptr) return RESULT_INVALID_PARAM;
  memset(coin_out, 0, sizeof *coin_out);
  CoinType10Parsed parsed;
  // Parsing precedes the key request because the provider needs the salt from the file. It also
  // means a damaged file reports its own error even when no key is available.
  CoreResult rc = coin_type10_parse(bytes, &parsed);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t key[TYPE10_KEY_SIZE];
  CoinFileKeyProvider provider = g_key_provider.load();
  // Whatever error the provider returns is replaced by RESULT_LOCKED below, so callers have one
  // result for "no key". Errors from the decryption itself pass through.
  rc = provider != nullptr ? provider(parsed.salt, key) : RESULT_LOCKED;
  if (rc == RESULT_SUCCESS)
    rc = coin_type10_decrypt(&parsed, key, coin_out);
  else
    rc = RESULT_LOCKED;
  crypto_wipe(key, sizeof key);
  return rc;
}

// Builds a complete Type 10 image from a record and a key the caller already has. A null `carried`
// leaves the reserved bytes zero. The nonce must not repeat under the same key, because CTR mode
// would then reuse its key stream.
CoreResult coin_type10_seal(uint8_t out[TYPE10_FILE_SIZE], const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                            const uint8_t salt[TYPE10_SALT_SIZE], const uint8_t nonce[TYPE10_NONCE_SIZE],
                            const uint8_t carried[TYPE10_CARRIED_SIZE]) {
  if (out == nullptr || key == nullptr || salt == nullptr || nonce == nullptr) return RESULT_INVALID_PARAM;
  // The value is stored in three bytes, which hold at most 16777215, so a larger one is refused
  // instead of being cut.
  if (!coin_is_valid(coin) || coin->carried_value > COIN_VALUE24_MAX) return RESULT_INVALID_PARAM;
  memset(out, 0, TYPE10_FILE_SIZE);
  out[0] = TYPE10_FILE_TYPE;
  out[1] = static_cast<uint8_t>(coin->denomination);
  be_put32(out + 2, coin->serial_number);
  be_put24(out + TYPE10_VALUE24_OFFSET, coin->carried_value);
  out[TYPE10_SCHEME_OFFSET] = TYPE10_KEY_SCHEME;
  if (carried != nullptr) {
    memcpy(out + TYPE10_RESERVED_OFFSET, carried, TYPE10_RESERVED_SIZE);
    out[TYPE10_RESERVED2_OFFSET] = carried[TYPE10_RESERVED_SIZE];
  }
  coin_node_status_pack(coin->node_status, out + TYPE10_STATUS_OFFSET);
  // The last byte of each slot gets its index and the rest stays zero: slot 3 is zeros ending in
  // 3. This makes the slots differ, as slots_distinct requires on reading.
  for (int i = 0; i < COIN_NODE_COUNT; ++i)
    out[TYPE10_SLOT_OFFSET + i * TYPE10_SLOT_SIZE + TYPE10_SLOT_SIZE - 1] = static_cast<uint8_t>(i);
  memcpy(out + TYPE10_SALT_OFFSET, salt, TYPE10_SALT_SIZE);
  memcpy(out + TYPE10_NONCE_OFFSET, nonce, TYPE10_NONCE_SIZE);
  uint8_t* sealed = out + TYPE10_SEALED_OFFSET;
  // The plaintext is placed in the output and encrypted there. If the cipher fails, `out` may
  // still hold it, which is why the whole buffer is wiped before returning.
  memcpy(sealed, coin->an, TYPE10_SEALED_SIZE);
  CoreResult rc = crypto_aes256_ctr_coin_block(key, nonce, sealed);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(out, TYPE10_FILE_SIZE);
    return rc;
  }
  // Must be the last write, as it covers everything before it, ciphertext included.
  be_put32(out + TYPE10_CRC_OFFSET, crypto_crc32c(out, TYPE10_CRC_OFFSET));
  return RESULT_SUCCESS;
}

// Draws a random nonce for each call, so sealing the same coin again under the same key does not
// reuse a key stream. Reserved bytes are written as zero.
CoreResult coin_type10_seal_fresh_nonce(uint8_t out[TYPE10_FILE_SIZE], const CoinRecord* coin,
                                        const uint8_t key[TYPE10_KEY_SIZE], const uint8_t salt[TYPE10_SALT_SIZE]) {
  uint8_t nonce[TYPE10_NONCE_SIZE];
  CoreResult rc = crypto_random_bytes(nonce, sizeof nonce);
  if (rc != RESULT_SUCCESS) return rc;
  return coin_type10_seal(out, coin, key, salt, nonce, nullptr);
}

// Describes either format without decrypting. Type 10 must have its exact size and pass the full
// parse, while TKv3 needs only the header, plus the first coin's short header if the serial or
// denomination is requested. A TKv3 encryption type is reported, not rejected.
CoreResult coin_file_header_decode(const uint8_t* bytes, size_t size, CoinFileHeader* header, uint32_t* serial_out,
                                   int8_t* denomination_out) {
  if (bytes == nullptr || header == nullptr) return RESULT_INVALID_PARAM;
  memset(header, 0, sizeof *header);
  if (size == 0) return RESULT_CORRUPT_FILE;
  if (bytes[0] == TYPE10_FILE_TYPE) {
    if (size != TYPE10_FILE_SIZE) return RESULT_CORRUPT_FILE;
    CoinType10Parsed parsed;
    CoreResult rc = coin_type10_parse(bytes, &parsed);
    if (rc != RESULT_SUCCESS) return rc;
    header->kind = COIN_FILE_KIND_TYPE10;
    header->encryption_type = TYPE10_KEY_SCHEME;
    header->coin_count = 1;
    header->single_coin = true;
    memcpy(header->packed_status, parsed.packed_status, sizeof header->packed_status);
    header->value24 = parsed.carried_value;
    if (serial_out != nullptr) *serial_out = parsed.serial_number;
    if (denomination_out != nullptr) *denomination_out = parsed.denomination;
    return RESULT_SUCCESS;
  }
  if (size < TKV3_HEADER_SIZE || bytes[0] != TKV3_FILE_TYPE || be_get16(bytes + 2) != COIN_FILE_COIN_ID)
    return RESULT_CORRUPT_FILE;
  header->kind = COIN_FILE_KIND_TKV3;
  header->byte1 = bytes[1];
  header->byte4 = bytes[4];
  header->encryption_type = bytes[5];
  header->coin_id = COIN_FILE_COIN_ID;
  memcpy(header->bytes8_15, bytes + 8, sizeof header->bytes8_15);
  header->coin_count = be_get16(bytes + 6);
  header->single_coin = header->coin_count == 1;
  // The status and value fields are taken only for a count of 1; for other counts they stay zero.
  if (header->single_coin) {
    memcpy(header->packed_status, bytes + TKV3_STATUS_OFFSET, sizeof header->packed_status);
    header->value24 = be_get24(bytes + TKV3_VALUE24_OFFSET);
  }
  if (serial_out != nullptr || denomination_out != nullptr) {
    if (size < TKV3_HEADER_SIZE + TKV3_COIN_HEADER_SIZE) return RESULT_CORRUPT_FILE;
    const uint8_t* c = bytes + TKV3_HEADER_SIZE;
    if (serial_out != nullptr) *serial_out = be_get32(c + 3);
    if (denomination_out != nullptr) *denomination_out = static_cast<int8_t>(c[2]);
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Readers

CoreResult coin_file_read(const char* path, CoinRecord* coin_out) {
  CoinFd file;
  // Sized for Type 10 but used for the TKv3 read as well, so TYPE10_FILE_SIZE must not fall below
  // TKV3_SINGLE_FILE_SIZE.
  uint8_t bytes[TYPE10_FILE_SIZE];
  CoreResult rc = open_to_read(path, coin_out, &file, bytes);
  if (rc != RESULT_SUCCESS) return rc;

  if (bytes[0] == TYPE10_FILE_TYPE) {
    if (file.size != TYPE10_FILE_SIZE) return RESULT_CORRUPT_FILE;
    rc = read_exact(file.fd.get(), bytes + 1, TYPE10_FILE_SIZE - 1);
    if (rc == RESULT_SUCCESS) rc = coin_type10_open(bytes, coin_out);
    crypto_wipe(bytes, sizeof bytes);
    return rc;
  }

  // Reads at most one coin, so a multi-coin file yields its first. A 439-byte file gives n = 438,
  // and adding the type byte already read brings the size to 439, just enough for the decoder.
  ssize_t n = file_io_read_upto(file.fd.get(), bytes + 1, TKV3_SINGLE_FILE_SIZE - 1);
  if (n < 0) return RESULT_FILE_ERROR;
  rc = coin_tkv3_decode(bytes, static_cast<size_t>(n) + 1, coin_out);
  if (rc == RESULT_FORMAT_UNSUPPORTED) log_interim_encrypted(path, bytes[5]);
  crypto_wipe(bytes, sizeof bytes);
  return rc;
}

CoreResult coin_file_read_header(const char* path, CoinFileHeader* header, uint32_t* serial_out,
                                 int8_t* denomination_out) {
  CoinFd file;
  uint8_t bytes[TYPE10_FILE_SIZE];
  CoreResult rc = open_to_read(path, header, &file, bytes);
  if (rc != RESULT_SUCCESS) return rc;
  // For TKv3 this stops after the first coin's short header, so no `an` bytes are loaded. A
  // shorter file is left for the decoder to judge.
  size_t want = bytes[0] == TYPE10_FILE_TYPE ? TYPE10_FILE_SIZE : TKV3_HEADER_SIZE + TKV3_COIN_HEADER_SIZE;
  if (bytes[0] == TYPE10_FILE_TYPE && file.size != TYPE10_FILE_SIZE) return RESULT_CORRUPT_FILE;
  ssize_t n = file_io_read_upto(file.fd.get(), bytes + 1, want - 1);
  if (n < 0) return RESULT_FILE_ERROR;
  return coin_file_header_decode(bytes, static_cast<size_t>(n) + 1, header, serial_out, denomination_out);
}

// Returns a block the caller must release with coin_records_free, not free. A count of zero is a
// success with a null pointer, and on every failure past the argument check the outputs stay null
// and 0.
CoreResult coin_file_read_multi(const char* path, CoinRecord** records_out, size_t* count_out) {
  if (path == nullptr || records_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *records_out = nullptr;
  *count_out = 0;
  CoinFd file;
  uint8_t header[TKV3_HEADER_SIZE];
  CoreResult rc = open_and_read_type(path, &file, header);
  if (rc != RESULT_SUCCESS) return rc;
  if (header[0] == TYPE10_FILE_TYPE) return RESULT_FORMAT_UNSUPPORTED;
  rc = read_exact(file.fd.get(), header + 1, TKV3_HEADER_SIZE - 1);
  if (rc != RESULT_SUCCESS) return rc;
  if (header[0] != TKV3_FILE_TYPE || be_get16(header + 2) != COIN_FILE_COIN_ID) return RESULT_CORRUPT_FILE;
  unsigned count = be_get16(header + 6);
  if (count == 0) return RESULT_SUCCESS;
  // Checked before allocating, so the count in the header cannot request memory for coins the file
  // does not contain. With a count of 3 the file must be the header plus 1221 bytes.
  if (file.size != coin_tkv3_multi_size(count)) {
    log_warn(LOG_GEN, "coin_file_read_multi: size mismatch on %s (expected %ld, got %ld; token_count=%u)", path,
             static_cast<long>(coin_tkv3_multi_size(count)), static_cast<long>(file.size), count);
    return RESULT_CORRUPT_FILE;
  }
  void* block = calloc(1, kRecordsOffset + sizeof(CoinRecord) * count);
  if (block == nullptr) return RESULT_MEMORY_ERROR;
  // Stored before the loop because the failure path below already calls coin_records_free, which
  // reads it.
  static_cast<RecordsBlock*>(block)->count = count;
  CoinRecord* records = reinterpret_cast<CoinRecord*>(static_cast<unsigned char*>(block) + kRecordsOffset);
  uint8_t coin[TKV3_COIN_SIZE];
  for (unsigned i = 0; i < count && rc == RESULT_SUCCESS; ++i) {
    rc = read_exact(file.fd.get(), coin, sizeof coin);
    if (rc != RESULT_SUCCESS) break;
    records[i].denomination = static_cast<int8_t>(coin[2]);
    records[i].serial_number = be_get32(coin + 3);
    memcpy(records[i].an, coin + TKV3_COIN_HEADER_SIZE, sizeof records[i].an);
  }
  crypto_wipe(coin, sizeof coin);
  if (rc != RESULT_SUCCESS) {
    coin_records_free(records);
    return RESULT_CORRUPT_FILE;
  }
  *records_out = records;
  *count_out = count;
  return RESULT_SUCCESS;
}

// Accepts only the pointer that coin_file_read_multi returned: it steps back a fixed distance to
// find the count and the start of the block. A pointer to a later record would read the wrong
// bytes. Null is ignored.
void coin_records_free(CoinRecord* records) {
  if (records == nullptr) return;
  unsigned char* block = reinterpret_cast<unsigned char*>(records) - kRecordsOffset;
  size_t count = reinterpret_cast<RecordsBlock*>(block)->count;
  crypto_wipe(records, sizeof(CoinRecord) * count);
  free(block);
}

// Checks only the size and the type byte. The CRC is not verified, so callers that need valid
// content must parse the bytes afterwards.
CoreResult coin_type10_read_raw(const char* path, uint8_t bytes_out[TYPE10_FILE_SIZE]) {
  if (path == nullptr || bytes_out == nullptr) return RESULT_INVALID_PARAM;
  CoinFd file;
  CoreResult rc = open_coin_file(path, &file);
  if (rc != RESULT_SUCCESS) return rc;
  if (file.size != TYPE10_FILE_SIZE) return RESULT_CORRUPT_FILE;
  rc = read_exact(file.fd.get(), bytes_out, TYPE10_FILE_SIZE);
  if (rc == RESULT_CORRUPT_FILE) return rc;  // shrank while we read
  if (rc != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  return bytes_out[0] == TYPE10_FILE_TYPE ? RESULT_SUCCESS : RESULT_CORRUPT_FILE;
}

// Returns the salt without checking the CRC. A wrong size or type becomes
// RESULT_FORMAT_UNSUPPORTED here, meaning the file is not Type 10.
CoreResult coin_type10_read_salt(const char* path, uint8_t salt_out[TYPE10_SALT_SIZE]) {
  if (path == nullptr || salt_out == nullptr) return RESULT_INVALID_PARAM;
  uint8_t bytes[TYPE10_FILE_SIZE];
  CoreResult rc = coin_type10_read_raw(path, bytes);
  if (rc == RESULT_CORRUPT_FILE) return RESULT_FORMAT_UNSUPPORTED;
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(salt_out, bytes + TYPE10_SALT_OFFSET, TYPE10_SALT_SIZE);
  return RESULT_SUCCESS;
}

// Like coin_type10_read_salt, but the image must parse. Every parse failure is returned as
// RESULT_CRC_ERROR, even an unknown key scheme, while a wrong size or type stays
// RESULT_CORRUPT_FILE.
CoreResult coin_type10_read_salt_checked(const char* path, uint8_t salt_out[TYPE10_SALT_SIZE]) {
  if (path == nullptr || salt_out == nullptr) return RESULT_INVALID_PARAM;
  uint8_t bytes[TYPE10_FILE_SIZE];
  CoreResult rc = coin_type10_read_raw(path, bytes);
  if (rc != RESULT_SUCCESS) return rc;
  CoinType10Parsed parsed;
  if (coin_type10_parse(bytes, &parsed) != RESULT_SUCCESS) return RESULT_CRC_ERROR;
  memcpy(salt_out, parsed.salt, TYPE10_SALT_SIZE);
  return RESULT_SUCCESS;
}

// Compares field by field, so struct padding cannot cause a false difference. TKv3 decoding leaves
// carried_value at zero, so a coin with another value does not match its TKv3 copy.
bool coin_record_same_stored(const CoinRecord* a, const CoinRecord* b) {
  if (a == nullptr || b == nullptr) return false;
  return a->serial_number == b->serial_number && a->denomination == b->denomination &&
         a->carried_value == b->carried_value && memcmp(a->an, b->an, sizeof a->an) == 0 &&
         memcmp(a->node_status, b->node_status, sizeof a->node_status) == 0;
}

// False means the match was not confirmed, not that the file differs: an unreadable file, a
// missing key or an unknown kind gives false too.
bool coin_file_holds_coin(const char* path, const CoinRecord* coin, int kind) {
  if (path == nullptr || coin == nullptr) return false;
  CoinRecord held;
  bool same = false;
  if (kind == COIN_FILE_KIND_TYPE10) {
    uint8_t bytes[TYPE10_FILE_SIZE];
    same = coin_type10_read_raw(path, bytes) == RESULT_SUCCESS && coin_type10_open(bytes, &held) == RESULT_SUCCESS &&
           coin_record_same_stored(&held, coin);
  } else if (kind == COIN_FILE_KIND_TKV3) {
    // One read: a single-coin file is no longer than this.
    CoinFd file;
    uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
    if (open_and_read_type(path, &file, bytes) == RESULT_SUCCESS && bytes[0] != TYPE10_FILE_TYPE) {
      ssize_t n = file_io_read_upto(file.fd.get(), bytes + 1, sizeof bytes - 1);
      CoinFileHeader header;
      // The type byte was read separately, hence the added 1; a failed read gives 0 and skips both
      // uses below.
      const size_t size = n >= 0 ? static_cast<size_t>(n) + 1 : 0;
      if (n >= 0 && coin_file_header_decode(bytes, size, &header, nullptr, nullptr) == RESULT_SUCCESS &&
          header.single_coin && header.encryption_type != 0)
        log_interim_encrypted(path, header.encryption_type);
      same = n >= 0 && coin_tkv3_image_holds_coin(bytes, size, coin);
    }
    crypto_wipe(bytes, sizeof bytes);
  }
  crypto_wipe(&held, sizeof held);
  return same;
}

// The count must be 1, so a multi-coin image is refused even if its first coin matches.
bool coin_tkv3_image_holds_coin(const uint8_t* bytes, size_t size, const CoinRecord* coin) {
  if (bytes == nullptr || coin == nullptr) return false;
  CoinFileHeader header;
  if (coin_file_header_decode(bytes, size, &header, nullptr, nullptr) != RESULT_SUCCESS ||
      header.kind != COIN_FILE_KIND_TKV3 || !header.single_coin)
    return false;
  // The reader looks at the first coin's bytes only.
  const size_t single = TKV3_SINGLE_FILE_SIZE;
  CoinRecord held;
  const bool same = coin_tkv3_decode(bytes, size < single ? size : single, &held) == RESULT_SUCCESS &&
                    coin_record_same_stored(&held, coin);
  crypto_wipe(&held, sizeof held);
  return same;
}

// Compares SHA-256 digests and lengths, so neither file has to be held in memory whole. If either
// cannot be hashed the answer is false.
bool coin_file_same_bytes(const char* a, const char* b) {
  uint8_t da[32], db[32];
  uint64_t sa = 0, sb = 0;
  return sha256_file(a, da, &sa) == RESULT_SUCCESS && sha256_file(b, db, &sb) == RESULT_SUCCESS && sa == sb &&
         memcmp(da, db, sizeof da) == 0;
}
