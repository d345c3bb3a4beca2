/*
 * Stores a server's per-node master secrets in a checksummed binary file and hands them to the
 * nodes. vault_provision drives the work: it loads the set, reuses or makes the slot of one key
 * id, saves new secrets before pushing them, then writes a text record that
 * vault_provisioned_votes later parses. Loading and saving share one hand-written byte layout, so
 * build_image and vault_load have to change together. Buffers that held key material are released
 * through vault_free_wiped. The hooks are plain process-wide variables without a lock, so they
 * have to be set before provisioning starts.
 */
#include "hosting/vault.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "hosting/jkx_sdk.h"

namespace {

// The CRC closes the record: 809 + 4 = 813.
static_assert(VAULT_SLOT_CRC_AT + 4 == VAULT_SLOT_SIZE, "slot record layout");
// Key id, creation time and secrets fill the bytes before the CRC: 1 + 8 + 800 = 809. The offsets
// 1 and 9 are written out by hand below, so a new node count or secret length stops the build here
// instead of quietly changing the file format.
static_assert(1 + 8 + VAULT_SECRETS_SIZE == VAULT_SLOT_CRC_AT, "slot record layout");

// A file can hold no more slots than there are key ids; anything longer is
// not a vault (and is never read into memory).
enum : uint32_t { VAULT_MAX_SLOTS = 255 };

// Called by vault_free_wiped between the wipe and the free; null means no call.
VaultFreeHook g_free_hook = nullptr;
void* g_free_hook_user = nullptr;
// Null selects vault_provision_push_default.
VaultPushFn g_push_hook = nullptr;

// Wipes the full capacity, not just the slots in use. Pointer and counts are cleared together, so
// a second call finds nothing to free; identity, path and the loaded flag are left to the caller.
void free_slots(VaultKeySet* set) {
  if (set->slots) vault_free_wiped(set->slots, (size_t)set->slot_capacity * sizeof(VaultKeySlot));
  set->slots = nullptr;
  set->slot_count = 0;
  set->slot_capacity = 0;
}

// The folder part of a path: "" for a bare name, "/" for a file in the root.
std::string parent_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return "";
  // Without this case a file in the root would give "", which sync_parent takes for the current
  // folder.
  if (slash == path) return "/";
  return std::string(path, (size_t)(slash - path));
}

// Syncs the folder holding `path`. 0, or -1 when it cannot be opened or its
// sync fails (a file system that cannot sync folders, EINVAL, is fine).
int sync_parent(const char* path) {
  const std::string folder = parent_of(path);
  const int fd = file_io_open_read(folder.empty() ? "." : folder.c_str());
  if (fd < 0) return -1;
  const int rc = fs_fsync_retry(fd);
  // close may overwrite errno, and the verdict below depends on the value left by the sync.
  const int err = errno;
  close(fd);
  return rc == 0 || err == EINVAL ? 0 : -1;
}

// The file image of the set (heap, key material); null for no memory.
uint8_t* build_image(const VaultKeySet* set, size_t* size_out) {
  // Two slots, for example, take 26 + 2 * 813 = 1652 bytes; vault_load accepts exactly this size
  // for that count.
  const size_t size = VAULT_HEADER_SIZE + (size_t)set->slot_count * VAULT_SLOT_SIZE;
  uint8_t* image = static_cast<uint8_t*>(calloc(1, size));
  if (!image) return nullptr;
  memcpy(image, VAULT_MAGIC, 4);
  le_put16(image + 4, VAULT_VERSION);
  memcpy(image + 6, set->identity, VAULT_IDENTITY_SIZE);
  le_put32(image + 22, set->slot_count);
  // Fields are written one at a time because the in-memory struct has padding after key_id and the
  // machine's own byte order, neither of which belongs in the file.
  for (uint32_t i = 0; i < set->slot_count; i++) {
    uint8_t* r = image + VAULT_HEADER_SIZE + (size_t)i * VAULT_SLOT_SIZE;
    const VaultKeySlot& s = set->slots[i];
    r[0] = s.key_id;
    le_put64(r + 1, s.created_at);
    memcpy(r + 9, s.secrets, VAULT_SECRETS_SIZE);
    // Computed last, since it covers the key id, time and secrets just written.
    le_put32(r + VAULT_SLOT_CRC_AT, vault_crc32(r, VAULT_SLOT_CRC_AT));
  }
  *size_out = size;
  // The caller owns the image and must give it back through vault_free_wiped with this size.
  return image;
}

// Writes the image to "<path>.tmp" with exactly mode 0600, synced. The
// temporary path on success; "" after removing it on failure.
std::string write_temporary(const char* path, const uint8_t* image, size_t size) {
  // The temporary file sits beside the target, so the later rename stays within one folder.
  const std::string tmp = std::string(path) + ".tmp";
  // O_TRUNC discards what an interrupted save left behind; O_NOFOLLOW makes the open fail when the
  // temporary name is a symbolic link, so secrets are not written through it.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (fd < 0) return "";
  // An old temporary file keeps its mode through open: tighten it.
  bool ok = fchmod(fd, FILE_IO_FILE_MODE) == 0 && file_io_write_all(fd, image, size) && fs_fsync_retry(fd) == 0;
  // close can still report a write error, so its result counts towards success.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(tmp.c_str());
    return "";
  }
  return tmp;
}

// ---------------------------------------------------------------------------
// Provisioning steps

const char* check_request(const ProvisionRequest* r) {
  // Returns the refusal text, or null when the request may go on. The texts are string literals,
  // so nobody frees them.
  if (!r->storage_dir || r->storage_dir[0] == '\0') return "storage_dir is required for provisioning.";
  if (!r->wallets_root || r->wallets_root[0] == '\0')
    return "wallets_root is required: the folder holding wallet_paths.txt with the operator's coins.";
  // The upper limit of 255 for key_id comes from its uint8_t type; only zero has to be refused
  // here.
  if (r->cs_denomination < 3 || r->cs_denomination > 5 || r->cs_serial == 0 || r->key_id == 0)
    return "Provisioning needs a Mega (3), Giga (4) or Epic (5) identity with a non-zero serial and key_id 1..255.";
  return nullptr;
}

// Fresh secrets for the key id into `slot`, put into the set and saved.
// False when the random source, the put or the save failed.
bool make_and_save_slot(VaultKeySet* set, const char* vault_path, uint8_t key_id, VaultKeySlot* slot) {
  // The slot belongs to the caller, who must wipe it whether or not this succeeds.
  slot->key_id = key_id;
  slot->created_at = (uint64_t)time(nullptr);
  // Drawn before the put, so a failing random source leaves both the set and the file as they
  // were.
  if (vault_random_fill(slot->secrets, sizeof slot->secrets) != 0) {
    log_error(LOG_CRYPT, "vault: no random bytes for new master keys");
    return false;
  }
  // The save runs only after a successful put. If the save fails, the new secrets exist in memory
  // alone and must not be pushed.
  return vault_put_key(set, slot) == 0 && vault_save(set, vault_path) == 0;
}

// Stores the vote count even below quorum, so a later reader can see 12 votes as well as 25. It
// returns nothing: a failure here does not change the result of provisioning.
void write_provisioned_record(const char* storage_dir, const uint8_t identity[VAULT_IDENTITY_SIZE], uint8_t key_id,
                              const ProvisionResult* result) {
  char path[VAULT_STORAGE_PATH_MAX];
  const int n = snprintf(path, sizeof path, "%s/%s", storage_dir, VAULT_PROVISIONED_FILE_NAME);
  if (n < 0 || n >= (int)sizeof path) return;
  // Two digits for each of the 16 bytes plus the terminator: 33.
  char hex[2 * VAULT_IDENTITY_SIZE + 1];
  hex_encode_lower(identity, VAULT_IDENTITY_SIZE, hex);
  // The longest text is about 108 characters (32 hex digits, a 20-digit time, labels and line
  // ends), so it is not cut and its length can be used as the write size.
  char text[256];
  const int len = snprintf(text, sizeof text, "cs_id=%s\nkey_id=%u\nvotes=%d\nbitmap=%08x\nat=%llu\n", hex,
                           (unsigned)key_id, result->accepted, result->bitmap, (unsigned long long)time(nullptr));
  // The hosting code of another process reads it: replaced atomically. A
  // failure only leaves the older record.
  if (atomic_file_write(path, text, (size_t)len, FILE_IO_FILE_MODE, nullptr, 0) != RESULT_SUCCESS)
    log_warn(LOG_GEN, "vault: could not write %s", path);
}

// Expects accepted and quorum to be filled in already, because the wording is chosen from them.
void push_outcome_message(const ProvisionRequest* request, int push, ProvisionResult* result) {
  if (push == VAULT_PUSH_NO_KEY_PAIR) {
    str_format_trunc(
        result->message, sizeof result->message,
        "No quorum-capable operator wallet pair under %s. Add the mailbox coin and an encryption coin, then "
        "retry.",
        request->wallets_root);
  } else if (push != VAULT_PUSH_DONE) {
    str_format_trunc(result->message, sizeof result->message,
                     "JKX preload failed before any node could be counted; the same keys are saved for retry.");
  } else {
    // Quorum is tested first: 12 votes give the first text, 13 to 24 the last, 25 the middle one.
    const char* tail = !result->quorum                          ? "Below quorum; the same keys are saved for retry."
                       : result->accepted >= VAULT_MAX_VOTES ? "All nodes hold the keys."
                                                               : "Quorum ready; retry to reach remaining nodes.";
    str_format_trunc(result->message, sizeof result->message, "JKX accepted keys on %d/25 nodes. %s", result->accepted,
                     tail);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Key sets

void vault_init(VaultKeySet* set) {
  // A set must pass through here before vault_load, which begins by freeing whatever slots points
  // to.
  if (set) memset(set, 0, sizeof *set);
}

// Leaves the record zeroed with a null slot pointer, so releasing it again does no harm.
void vault_release(VaultKeySet* set) {
  if (!set) return;
  free_slots(set);
  vault_wipe(set, sizeof *set);
}

// The old content goes first, even if the load then fails. The path argument must not point into
// the set itself, as the wipe would clear it before it is copied.
int vault_load(VaultKeySet* set, const char* path) {
  if (!set) return -1;
  free_slots(set);
  vault_wipe(set, sizeof *set);
  if (!path) return -1;
  str_copy_trunc(set->path, path, sizeof set->path);

  UniqueFd fd(file_io_open_read(path));
  if (!fd) {
    // Only a file that does not exist counts as an empty vault. Any other error, such as denied
    // access, must fail, or provisioning would go on to write a new vault over an existing one.
    if (errno != ENOENT) return -1;
    set->loaded = 1;
    return 0;
  }
  struct stat st;
  // The size is bounded before memory is taken: from the 26-byte header up to 26 + 255 * 813 =
  // 207341 bytes. Folders and devices are refused as well.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)VAULT_HEADER_SIZE ||
      st.st_size > (off_t)(VAULT_HEADER_SIZE + (size_t)VAULT_MAX_SLOTS * VAULT_SLOT_SIZE))
    return -1;
  const size_t size = (size_t)st.st_size;
  uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
  if (!buffer) return -1;
  const bool read_ok = file_io_read_exact(fd.get(), buffer, size);
  fd.reset();
  // The count is taken from the buffer only after a full read; otherwise its bytes are unset.
  const uint32_t n = read_ok ? le_get32(buffer + 22) : 0;
  // The size must match the count exactly, so a trailing byte or a cut record is refused before
  // any slot is decoded.
  bool ok = read_ok && memcmp(buffer, VAULT_MAGIC, 4) == 0 && le_get16(buffer + 4) == VAULT_VERSION &&
            n <= VAULT_MAX_SLOTS && size == VAULT_HEADER_SIZE + (size_t)n * VAULT_SLOT_SIZE;
  if (ok) {
    memcpy(set->identity, buffer + 6, VAULT_IDENTITY_SIZE);
    // At least one slot is asked for, because calloc may return null for zero elements and that
    // would look like lack of memory.
    set->slot_capacity = n == 0 ? 1 : n;
    set->slots = static_cast<VaultKeySlot*>(calloc(set->slot_capacity, sizeof(VaultKeySlot)));
    ok = set->slots != nullptr;
    if (!ok) set->slot_capacity = 0;
  }
  for (uint32_t i = 0; ok && i < n; i++) {
    const uint8_t* r = buffer + VAULT_HEADER_SIZE + (size_t)i * VAULT_SLOT_SIZE;
    // One bad record rejects the file; slots decoded before it are wiped in the failure branch
    // below.
    if (vault_crc32(r, VAULT_SLOT_CRC_AT) != le_get32(r + VAULT_SLOT_CRC_AT)) {
      ok = false;
      break;
    }
    VaultKeySlot& s = set->slots[set->slot_count++];
    s.key_id = r[0];
    s.created_at = le_get64(r + 1);
    memcpy(s.secrets, r + 9, VAULT_SECRETS_SIZE);
  }
  // The raw file bytes contain the secrets, so they are wiped on success and failure alike.
  vault_free_wiped(buffer, size);
  if (!ok) {
    char kept[VAULT_PATH_SIZE];
    // The path is carried across the wipe, so a failed load still tells which file was refused.
    memcpy(kept, set->path, sizeof kept);
    free_slots(set);
    vault_wipe(set, sizeof *set);
    memcpy(set->path, kept, sizeof kept);
    return -1;
  }
  set->loaded = 1;
  return 0;
}

// The set is not changed. Until the rename, work touches only the temporary file, so an earlier
// failure leaves the existing vault as it was.
int vault_save(const VaultKeySet* set, const char* path) {
  if (!set || !path || path[0] == '\0' || (set->slot_count > 0 && !set->slots) || set->slot_count > VAULT_MAX_SLOTS)
    return -1;
  const std::string folder = parent_of(path);
  if (!folder.empty() && folder != "/" && file_io_make_dir(folder.c_str(), false) != RESULT_SUCCESS) return -1;
  size_t size = 0;
  uint8_t* image = build_image(set, &size);
  if (!image) return -1;
  const std::string tmp = write_temporary(path, image, size);
  // Wiped before the result is looked at, so the failure return below cannot skip it.
  vault_free_wiped(image, size);
  if (tmp.empty()) return -1;
  // The rename replaces the old vault in one step; a reader sees either the old file or the
  // complete new one.
  if (os_rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  // The new name lasts through a crash only once the folder itself is synced.
  return sync_parent(path);
}

// Copies the slot into the set. Growing moves the array, so pointers from an earlier
// vault_find_key must not be used after a put.
int vault_put_key(VaultKeySet* set, const VaultKeySlot* slot) {
  if (!set || !slot || slot->key_id == 0) return -1;
  for (uint32_t i = 0; i < set->slot_count; i++) {
    if (set->slots[i].key_id == slot->key_id) {
      set->slots[i] = *slot;
      return 0;
    }
  }
  if (set->slot_count >= set->slot_capacity) {
    // Capacity goes 0, 4, 8 and so on; a loaded set starts from its own count, so 3 becomes 6.
    const uint32_t capacity = set->slot_capacity == 0 ? 4 : set->slot_capacity * 2;
    // A new block and a wiped old one instead of realloc, which could free the old block with its
    // secrets still in it.
    VaultKeySlot* grown = static_cast<VaultKeySlot*>(calloc(capacity, sizeof(VaultKeySlot)));
    if (!grown) return -1;
    if (set->slot_count > 0) memcpy(grown, set->slots, (size_t)set->slot_count * sizeof(VaultKeySlot));
    if (set->slots) vault_free_wiped(set->slots, (size_t)set->slot_capacity * sizeof(VaultKeySlot));
    set->slots = grown;
    set->slot_capacity = capacity;
  }
  set->slots[set->slot_count++] = *slot;
  return 0;
}

// The result stays valid until the set is next put to, loaded or released.
const VaultKeySlot* vault_find_key(const VaultKeySet* set, uint8_t key_id) {
  if (!set || !set->slots) return nullptr;
  for (uint32_t i = 0; i < set->slot_count; i++) {
    if (set->slots[i].key_id == key_id) return &set->slots[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Helpers

int vault_permissions_loose(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0) return -1;
  // Mode 0640 leaves 040 under the mask and gives 1; 0600 leaves nothing and gives 0.
  return (st.st_mode & 077) != 0 ? 1 : 0;
}

uint32_t vault_crc32(const void* data, size_t length) { return crc32(data, length); }

int vault_random_fill(void* buffer, size_t length) {
  // An empty request is an error, so a caller with a wrong length does not carry on as if it had
  // random bytes.
  if (!buffer || length == 0) return -1;
  return platform_urandom_bytes(buffer, length) == RESULT_SUCCESS ? 0 : -1;
}

int vault_sha256(const void* data, size_t length, uint8_t out[32]) {
  if (!out || (!data && length > 0)) return -1;
  return sha256(data, length, out) == RESULT_SUCCESS ? 0 : -1;
}

void vault_wipe(void* buffer, size_t length) {
  if (buffer && length > 0) crypto_wipe(buffer, length);
}

// The length must cover the whole allocation, since bytes beyond it are freed unwiped. The hook
// may look at the buffer but must not keep or free it.
void vault_free_wiped(void* buffer, size_t length) {
  if (!buffer) return;
  vault_wipe(buffer, length);
  if (g_free_hook) g_free_hook(buffer, length, g_free_hook_user);
  free(buffer);
}

void vault_set_free_hook(VaultFreeHook hook, void* user) {
  g_free_hook = hook;
  g_free_hook_user = user;
}

// The plaintext is replaced by the ciphertext. An iv must not be used twice with the same key, as
// GCM then loses its protection. With length 0 the buffer may be null and the tag covers the extra
// data alone.
int vault_gcm_seal(const uint8_t key[32], const uint8_t iv[12], const uint8_t* aad, size_t aad_length,
                   uint8_t* buffer, size_t length, uint8_t tag_out[16]) {
  if (!key || !iv || !tag_out || (!buffer && length > 0) || (!aad && aad_length > 0)) return -1;
  return crypto_aes256_gcm_encrypt(key, iv, aad, aad_length, buffer, length, tag_out) == RESULT_SUCCESS ? 0 : -1;
}

int vault_gcm_open(const uint8_t key[32], const uint8_t iv[12], const uint8_t* aad, size_t aad_length,
                   uint8_t* buffer, size_t length, const uint8_t tag[16]) {
  const bool args = key && iv && tag && (buffer || length == 0) && (aad || aad_length == 0);
  if (args && crypto_aes256_gcm_decrypt(key, iv, aad, aad_length, buffer, length, tag) == RESULT_SUCCESS) return 0;
  // Reached for bad arguments as well as a wrong tag, so the caller is not left with
  // unauthenticated data in the buffer.
  if (buffer) vault_wipe(buffer, length);
  return -1;
}

int vault_derive_encryption_key(const VaultKeySet* set, uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                                const uint8_t nonce[JKX_NONCE_LEN], uint32_t node_mask, uint8_t out[32]) {
  // The set's identity also enters the derivation, so it must be filled in before this is called.
  const VaultKeySlot* slot = vault_find_key(set, key_id);
  if (!slot || !out) return -1;
  return jkx_server_derive_key(slot->secrets, node_mask, set->identity, key_id, coin5, time_s, nonce, out) == 0 ? 0
                                                                                                                 : -1;
}

// ---------------------------------------------------------------------------
// Provisioning

int vault_provision_push_default(const char* wallets_root, const uint8_t identity[VAULT_IDENTITY_SIZE], uint8_t key_id,
                                 const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], int32_t* accepted,
                                 int32_t* failed, uint32_t* bitmap) {
  JkxSdkProvisionOutcome outcome;
  const int rc = jkx_sdk_provision_once(wallets_root, identity, key_id, secrets, &outcome);
  // The three outputs are optional; failed receives the nodes that refused, which need not be all
  // that did not accept.
  if (accepted) *accepted = outcome.accepted;
  if (failed) *failed = outcome.refused;
  if (bitmap) *bitmap = outcome.bitmap;
  if (rc == JKX_SDK_ONCE_DONE) return VAULT_PUSH_DONE;
  return rc == JKX_SDK_ONCE_NO_KEY_PAIR ? VAULT_PUSH_NO_KEY_PAIR : VAULT_PUSH_FAILED;
}

void vault_set_provision_hook(VaultPushFn hook) { g_push_hook = hook; }

// Early exits after the request check jump to one cleanup point. The locals are declared ahead of
// the first goto because C++ forbids jumping over an initialised variable; the inner braces serve
// the same end.
int vault_provision(const ProvisionRequest* request, ProvisionResult* result) {
  if (!result) return -1;
  // Cleared first, so a refused request reports zero counts.
  memset(result, 0, sizeof *result);
  if (!request) return -1;
  VaultKeySlot slot;
  memset(&slot, 0, sizeof slot);
  VaultKeySet set;
  vault_init(&set);
  int rc = -1;
  uint8_t identity[VAULT_IDENTITY_SIZE];
  char vault_path[VAULT_STORAGE_PATH_MAX];
  const VaultKeySlot* saved = nullptr;

  if (const char* refusal = check_request(request)) {
    str_format_trunc(result->message, sizeof result->message, "%s", refusal);
    goto done;
  }
  server_identity_pack((uint8_t)request->cs_denomination, request->cs_serial, identity);
  {
    const int n = snprintf(vault_path, sizeof vault_path, "%s/%s", request->storage_dir, VAULT_FILE_NAME);
    if (n < 0 || n >= (int)sizeof vault_path) {
      str_format_trunc(result->message, sizeof result->message, "The storage path is too long.");
      goto done;
    }
  }
  // Stops here on a damaged file: saving the emptied set would overwrite the keys in it.
  if (vault_load(&set, vault_path) != 0) {
    str_format_trunc(result->message, sizeof result->message,
                     "The existing vault could not be read; it will not be replaced.");
    goto done;
  }
  // A vault without slots holds nothing tied to an identity, so it may be taken over by a new one.
  if (set.slot_count > 0 && memcmp(set.identity, identity, VAULT_IDENTITY_SIZE) != 0) {
    str_format_trunc(result->message, sizeof result->message,
                     "This storage folder holds master keys for a different identity. Choose an empty folder for this "
                     "mailbox.");
    goto done;
  }
  memcpy(set.identity, identity, VAULT_IDENTITY_SIZE);
  if (!request->regenerate && (saved = vault_find_key(&set, request->key_id)) != nullptr) {
    // Copied out so that the push works from a slot that the cleanup wipes separately.
    slot = *saved;
    result->reused = 1;
  } else {
    if (!make_and_save_slot(&set, vault_path, request->key_id, &slot)) {
      str_format_trunc(result->message, sizeof result->message,
                       "Master keys could not be saved safely; nothing was sent.");
      goto done;
    }
    if ((saved = vault_find_key(&set, request->key_id)) == nullptr) {
      str_format_trunc(result->message, sizeof result->message, "The vault record is missing after saving.");
      goto done;
    }
    slot = *saved;
  }
  // Also refuses when the mode cannot be read (-1). A reused slot skips the save, so a file whose
  // mode was loosened since is caught here.
  if (vault_permissions_loose(vault_path) != 0) {
    str_format_trunc(result->message, sizeof result->message,
                     "The master-key vault needs owner-only access; nothing was sent.");
    goto done;
  }
  {
    VaultPushFn push = g_push_hook ? g_push_hook : vault_provision_push_default;
    const int pushed = push(request->wallets_root, identity, request->key_id, slot.secrets, &result->accepted,
                            &result->failed, &result->bitmap);
    // A push that did not finish leaves the earlier record in place.
    if (pushed == VAULT_PUSH_DONE) {
      result->quorum = result->accepted >= COIN_NODE_QUORUM ? 1 : 0;
      write_provisioned_record(request->storage_dir, identity, request->key_id, result);
      // Below quorum the call fails although the secrets are stored; the next call without
      // regenerate sends the same ones.
      rc = result->quorum ? 0 : -1;
    }
    push_outcome_message(request, pushed, result);
    log_info(LOG_GEN, "vault: provisioning key_id=%u reused=%d push=%d accepted=%d bitmap=%08x",
             (unsigned)request->key_id, result->reused, pushed, result->accepted, result->bitmap);
  }

done:
  // Both the copied slot and the set hold secrets, so exits past the first two checks have to come
  // through here.
  vault_wipe(&slot, sizeof slot);
  vault_release(&set);
  return rc;
}

int vault_provisioned_votes(const char* storage_dir, int32_t cs_denomination, uint32_t cs_serial, uint8_t key_id) {
  if (!storage_dir) return -1;
  char path[VAULT_STORAGE_PATH_MAX];
  const int n = snprintf(path, sizeof path, "%s/%s", storage_dir, VAULT_PROVISIONED_FILE_NAME);
  if (n < 0 || n >= (int)sizeof path) return -1;
  uint8_t identity[VAULT_IDENTITY_SIZE];
  if (cs_denomination < 0 || server_identity_pack((uint8_t)cs_denomination, cs_serial, identity) != RESULT_SUCCESS)
    return -1;
  char expected[2 * VAULT_IDENTITY_SIZE + 1];
  hex_encode_lower(identity, VAULT_IDENTITY_SIZE, expected);

  FILE* f = fopen(path, "rb");
  if (!f) return -1;
  // Unset until their lines are seen, so a record lacking one of the three fields is refused.
  bool cs_match = false, key_match = false;
  long votes = -1;
  char line[128];
  // Fields may come in any order, unknown names are ignored, and a repeated name overwrites the
  // earlier value.
  while (fgets(line, sizeof line, f)) {
    char* eq = strchr(line, '=');
    if (!eq) continue;
    *eq = '\0';
    char* value = eq + 1;
    size_t len = strlen(value);
    while (len > 0 && (value[len - 1] == '\n' || value[len - 1] == '\r')) value[--len] = '\0';
    char* end = nullptr;
    if (strcmp(line, "cs_id") == 0) {
      cs_match = len >= 32 && strncmp(value, expected, 32) == 0;
    } else if (strcmp(line, "key_id") == 0) {
      errno = 0;
      const unsigned long v = strtoul(value, &end, 10);
      // The minus sign is refused by hand because strtoul accepts it and wraps: with a 64-bit
      // long, "-18446744073709551615" would read as 1.
      key_match = end != value && errno == 0 && value[0] != '-' && v == key_id;
    } else if (strcmp(line, "votes") == 0) {
      errno = 0;
      const long v = strtol(value, &end, 10);
      votes = end != value && errno == 0 ? v : -1;
    }
  }
  fclose(f);
  if (!cs_match || !key_match || votes < 0 || votes > VAULT_MAX_VOTES) return -1;
  return (int)votes;
}
