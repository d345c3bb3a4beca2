/*
 * Turns coin records into plaintext TKv3 or sealed Type 10 files, with a choice of in-place and
 * atomic writers. An atomic write records what the destination holds in a DestState, writes a
 * temporary file beside it, rechecks the destination against that record and then renames or
 * links. The sealed writer, and the plaintext one when given an authority, run the recheck and the
 * commit between entering and leaving the session's commit fence. The batch writer splits the same
 * path into stages so that many coins share two sync passes. The save forms at the end hold the
 * wallet gate around a writer, and the folder forms also build the file name. The state shared
 * between calls here is the thread's plaintext-mode counter and, in test builds, one hook pointer.
 */
#include "coins/coin_file_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "coins/coin_file_name.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/wallet_gate.h"

namespace {

// Largest non-Type 10 destination a Type 10 writer digests before replacing.
constexpr uint64_t kReplaceDigestLimit = 65536;
// Coin files and their temporaries (plaintext coin files hold clear numbers).
constexpr mode_t kCoinFileMode = 0600;

// A nesting depth, not a flag: two begins and one end leave it at 1, so the mode stays on until
// the outer end. Being thread_local, it does not affect writers on other threads.
thread_local int t_plaintext_mode = 0;

#ifdef OMBRIX_FAILPOINTS
// Atomic so that a test may set or clear the hook while another thread is writing.
std::atomic<CoinFileTestHook> g_before_commit{nullptr};
#endif

void before_commit(const char* destination) {
#ifdef OMBRIX_FAILPOINTS
  // Loaded once into a local, so the null test and the call use the same pointer even if the hook
  // is cleared in between.
  CoinFileTestHook hook = g_before_commit.load();
  if (hook != nullptr) hook(destination);
#else
  (void)destination;
#endif
}

// What the destination held when the writer looked: nothing, or a file of
// this size and digest.
struct DestState {
  bool exists;
  uint64_t size;
  uint8_t sha256[32];
};

// Only ENOENT counts as absent. Any other lstat failure, such as a refused directory search, reads
// as present, which steers callers towards RESULT_BUSY instead of creating. Since lstat does not
// follow links, a dangling symbolic link is present too.
bool path_absent(const char* path) {
  struct stat st;
  return lstat(path, &st) != 0 && errno == ENOENT;
}

// 0 with the state; 16 when the destination exists but cannot be read.
CoreResult dest_snapshot(const char* path, DestState* state) {
  // Cleared first, so an absent destination leaves exists false and size 0, which is the state
  // that later demands absence at commit.
  memset(state, 0, sizeof *state);
  if (path_absent(path)) return RESULT_SUCCESS;
  state->exists = true;
  return sha256_file(path, state->sha256, &state->size) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_BUSY;
}

// The destination of a batch write read once: *holds when it is a
// single-coin TKv3 file of `coin` already, else what it holds in `state`.
// RESULT_BUSY when it exists but cannot be read. A file that is not small
// and regular takes the two separate looks.
constexpr size_t kProbeLimit = 4096;
// Saves a second read on the batch path: the coin comparison and the digest both come from one
// buffer, so they describe the same bytes. When holds comes back true the caller has nothing to
// write and does not need the state.
CoreResult dest_probe(const char* path, const CoinRecord* coin, bool* holds, DestState* state) {
  memset(state, 0, sizeof *state);
  *holds = false;
  struct stat st;
  const bool seen = lstat(path, &st) == 0;
  if (!seen && errno == ENOENT) return RESULT_SUCCESS;
  // One byte more than the limit, so a file that grew after lstat shows itself: 4097 bytes read is
  // over the limit, and the result is dropped in favour of the two separate looks.
  uint8_t bytes[kProbeLimit + 1];
  ssize_t n = -1;
  if (seen && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kProbeLimit) {
    int fd;
    do {
      // The path may have changed since lstat. O_NOFOLLOW makes a link swapped in fail to open,
      // and O_NONBLOCK keeps a FIFO swapped in from hanging the open; a failed open leaves n at -1
      // and takes the fallback below.
      fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      n = file_io_read_upto(fd, bytes, sizeof bytes);
      close(fd);
    }
  }
  CoreResult rc = RESULT_SUCCESS;
  if (n >= 0 && static_cast<size_t>(n) <= kProbeLimit) {
    *holds = coin_tkv3_image_holds_coin(bytes, static_cast<size_t>(n), coin);
    // An empty file gives n = 0 and still counts as existing, so it can only be replaced, not
    // created over.
    state->exists = true;
    state->size = static_cast<uint64_t>(n);
    rc = crypto_sha256(bytes, static_cast<size_t>(n), state->sha256) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_BUSY;
  } else {
    *holds = coin_file_holds_coin(path, coin, COIN_FILE_KIND_TKV3);
    // The digest is needed only when the coin must be written; with holds true the state stays
    // zeroed.
    if (!*holds) rc = dest_snapshot(path, state);
  }
  // The buffer may hold a plaintext coin, so it is wiped on both branches.
  crypto_wipe(bytes, sizeof bytes);
  return rc;
}

// The recheck made just before a commit. An expected absence needs ENOENT; an expected file needs
// the same size and digest, and one that can no longer be read counts as changed.
bool dest_unchanged(const char* path, const DestState& expected) {
  if (!expected.exists) return path_absent(path);
  uint8_t digest[32];
  uint64_t size = 0;
  return sha256_file(path, digest, &size) == RESULT_SUCCESS && size == expected.size &&
         memcmp(digest, expected.sha256, sizeof digest) == 0;
}

// Does not look at token->valid and marks the file as existing, so callers test valid first. An
// invalid token has to become a zeroed state instead.
DestState state_from_token(const ExactBytesToken* token) {
  DestState state;
  state.exists = true;
  state.size = token->size;
  memcpy(state.sha256, token->sha256, sizeof state.sha256);
  return state;
}

// A writer's own temporary file. It holds a copy of a coin the destination
// or the caller still has, so removing it loses nothing; it is removed
// directly so that a refused commit leaves no stray copy behind.
void remove_tmp(const char* tmp) { unlink(tmp); }

// Writes `length` bytes to a file, synced, with mode 0600. Creates it
// exclusively or truncates an existing one. 6 on any failure (a file it
// created is removed).
// Writes the file; with `sync` it is synced before it answers.
CoreResult write_file(const char* path, const void* data, size_t length, bool exclusive, bool sync = true) {
  // Exclusive creation is for temporary files, where an existing name must not be touched. The
  // truncating form empties the file before the new bytes arrive, so a failure there leaves it
  // empty or partial, and the caller has to deal with it.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd;
  do {
    fd = open(path, flags, kCoinFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return RESULT_FILE_ERROR;
  // The mode given to open is narrowed by the umask and ignored for a file that already exists, so
  // fchmod sets it explicitly, before any coin bytes are written.
  bool ok = fchmod(fd, kCoinFileMode) == 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (ok && done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as failure too; otherwise the loop would spin without
    // progress. A short write only advances done: 439 bytes with 200 accepted leaves 239 for the
    // next turn.
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // Only an interrupted fsync is tried again; any other error fails the write, because the data
  // can't be taken as durable.
  while (ok && sync) {
    if (fsync(fd) == 0) break;
    if (errno != EINTR) ok = false;
  }
  // The result of close counts, since some file systems report a delayed write error only there.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    if (exclusive) unlink(path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// A free temporary name beside the destination, then the bytes in it.
CoreResult write_tmp(const char* destination, const void* data, size_t length, char tmp[FS_PATH_SIZE]) {
  CoreResult rc = fs_unique_tmp_name(destination, tmp);
  // On a failed name no file exists yet, and on a failed write the exclusive form has removed its
  // own, so the caller has no temporary file to clean up after an error from here.
  if (rc != RESULT_SUCCESS) return rc;
  return write_file(tmp, data, length, true);
}

// Puts the finished temporary file in place. Creating never replaces: a
// file that appeared meanwhile answers 16. On 0 the temporary file is gone.
CoreResult commit_tmp(const char* tmp, const char* destination, bool create_only) {
  if (!create_only) return fs_publish_file(tmp, destination);
  CoreResult rc = fs_link_move_guarded(tmp, destination);
  // The guarded move reports a taken name as a plain file error, so the destination is looked at
  // again to tell the two apart: something there means RESULT_BUSY, still nothing there means the
  // file error stands.
  if (rc == RESULT_FILE_ERROR && !path_absent(destination)) return RESULT_BUSY;
  return rc;
}

// After a publication answered 28: does the destination hold what was
// written? Logged either way; the writer answers 28 regardless.
void check_publication(const char* path, const CoinRecord* coins, size_t count, const uint8_t* key) {
  bool verified = false;
  // A key with a single coin means a sealed file, which must be read, parsed and decrypted before
  // comparing. Without a key the file is read as plaintext, and that reader serves single coins as
  // well, as a list of one.
  if (count == 1 && key != nullptr) {
    uint8_t bytes[TYPE10_FILE_SIZE];
    CoinType10Parsed parsed;
    CoinRecord held;
    memset(&held, 0, sizeof held);
    verified = coin_type10_read_raw(path, bytes) == RESULT_SUCCESS &&
               coin_type10_parse(bytes, &parsed) == RESULT_SUCCESS &&
               coin_type10_decrypt(&parsed, key, &held) == RESULT_SUCCESS && coin_record_same_stored(&held, coins);
    crypto_wipe(&held, sizeof held);
  } else {
    CoinRecord* held = nullptr;
    size_t held_count = 0;
    // The count has to match before the loop runs, so indexing held by i stays in range; the coins
    // must also come back in the order they were written.
    if (coin_file_read_multi(path, &held, &held_count) == RESULT_SUCCESS && held_count == count) {
      verified = true;
      for (size_t i = 0; i < count && verified; ++i)
        verified = held[i].serial_number == coins[i].serial_number && held[i].denomination == coins[i].denomination &&
                   memcmp(held[i].an, coins[i].an, sizeof held[i].an) == 0;
    }
    coin_records_free(held);
  }
  // The answer goes to the log alone. Even a verified destination was only read back, which says
  // nothing about whether it would survive a power loss.
  log_warn(LOG_GEN,
           "Coin publication uncertain: destination_verified=%d; retain recovery data and reconcile before retry",
           verified ? 1 : 0);
}

// Adds an upper bound on carried_value that the plaintext writers do not apply, so a coin can be
// valid for TKv3 and still be refused for sealing.
bool valid_for_type10(const CoinRecord* coin) { return coin_is_valid(coin) && coin->carried_value <= COIN_VALUE24_MAX; }

// Leaves the commit fence when entered.
struct FenceGuard {
  bool held = false;
  ~FenceGuard() { leave(); }
  void leave() {
    if (held) t10_commit_fence_leave();
    held = false;
  }
};

// Enters the session's commit fence for `authority` (held by `fence` on
// success). When it is refused the temporary file goes; a token the session
// no longer honours answers RESULT_CANCELLED (logged under `writer`), any
// other refusal its own code.
CoreResult enter_fence(const T10Authority* authority, const char* tmp, const char* path, const char* writer,
                       FenceGuard* fence) {
  CoreResult rc = t10_commit_fence_enter(authority);
  if (rc == RESULT_SUCCESS) {
    fence->held = true;
    return rc;
  }
  // Removed before the reason is worked out, so every refusal returns with no temporary file and
  // callers can simply pass the code on.
  remove_tmp(tmp);
  if (!t10_authority_is_valid(authority)) {
    log_warn(LOG_GEN, "%s: RESULT_CANCELLED — authority invalidated at commit fence: %s", writer, path);
    return RESULT_CANCELLED;
  }
  return rc;
}

// The plaintext writers' common end: temporary file written, the fence
// when an authority is given (only the token writer passes one), final
// check, commit. `expected` is what the destination must still hold; an
// expected absence commits without replacing.
CoreResult finish_plaintext(const char* path, const char* tmp, const DestState& expected, const T10Authority* authority,
                            const CoinRecord* coins, size_t count) {
  // The order matters: the hook runs before the fence and the recheck, so a change a test makes
  // there is seen by both.
  before_commit(path);
  FenceGuard fence;
  if (authority != nullptr) {
    CoreResult rc = enter_fence(authority, tmp, path, "coin_file_write_plaintext_atomic_tok", &fence);
    if (rc != RESULT_SUCCESS) return rc;
  }
  // Checked inside the fence when there is one, as late as possible before the rename, to cover
  // everything that happened while the temporary file was being written.
  if (!dest_unchanged(path, expected)) {
    fence.leave();
    remove_tmp(tmp);
    return RESULT_BUSY;
  }
  CoreResult rc = commit_tmp(tmp, path, !expected.exists);
  fence.leave();
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    // The temporary file is deliberately left in this case, since it may be the only durable copy;
    // every other failure removes it.
    check_publication(path, coins, count, nullptr);
    return rc;
  }
  if (rc != RESULT_SUCCESS) remove_tmp(tmp);
  return rc;
}

// Registry changes invalidate the encrypted-files cache; refresh it the way
// the write gate does so a stale cache does not refuse plaintext writes.
bool wallets_hold_type10() {
  if (!t10_encrypted_cache_is_valid()) t10_refresh_encrypted_cache();
  return t10_wallet_has_encrypted_files();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tokens and plaintext mode

CoreResult coin_file_token_from_bytes(const void* data, size_t size, ExactBytesToken* token) {
  // Null data is accepted only with size 0, which gives a valid token for empty content. The
  // plaintext token writer refuses such a token with RESULT_BUSY.
  if (token == nullptr || (data == nullptr && size != 0)) return RESULT_INVALID_PARAM;
  memset(token, 0, sizeof *token);
  CoreResult rc = crypto_sha256(data, size, token->sha256);
  if (rc != RESULT_SUCCESS) return rc;
  token->size = size;
  // Set last, so a token whose digest failed stays invalid and cannot be used to permit a
  // replacement.
  token->valid = 1;
  return RESULT_SUCCESS;
}

CoreResult coin_file_token_from_file(const char* path, ExactBytesToken* token) {
  if (path == nullptr || token == nullptr) return RESULT_INVALID_PARAM;
  memset(token, 0, sizeof *token);
  if (sha256_file(path, token->sha256, &token->size) != RESULT_SUCCESS) {
    // Cleared again because the failed read may have left a partial size or digest behind.
    memset(token, 0, sizeof *token);
    return RESULT_FILE_ERROR;
  }
  token->valid = 1;
  return RESULT_SUCCESS;
}

CoreResult coin_file_dest_snapshot(const char* path, ExactBytesToken* token) {
  if (path == nullptr || token == nullptr) return RESULT_INVALID_PARAM;
  DestState state;
  CoreResult rc = dest_snapshot(path, &state);
  memset(token, 0, sizeof *token);
  token->valid = state.exists ? 1 : 0;
  token->size = state.size;
  memcpy(token->sha256, state.sha256, sizeof token->sha256);
  return rc;
}

bool coin_file_dest_unchanged(const char* path, const ExactBytesToken* token) {
  if (path == nullptr || token == nullptr) return false;
  DestState state;
  memset(&state, 0, sizeof state);
  // An invalid token keeps the zeroed state, whose exists is false, so the question becomes
  // whether the path is still absent.
  if (token->valid) state = state_from_token(token);
  return dest_unchanged(path, state);
}

void coin_write_plaintext_mode_begin() { ++t_plaintext_mode; }
void coin_write_plaintext_mode_end() {
  // An extra end at depth 0 does nothing; a negative depth would swallow the next begin.
  if (t_plaintext_mode > 0) --t_plaintext_mode;
}
bool coin_write_plaintext_mode_is_on() { return t_plaintext_mode > 0; }

// ---------------------------------------------------------------------------
// Writers

CoreResult coin_file_write_tkv3(const char* path, const CoinRecord* coin) {
  if (path == nullptr) return RESULT_INVALID_PARAM;
  uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
  CoreResult rc = coin_tkv3_encode(coin, bytes);
  // Reached only after the encoding succeeded, so an invalid coin returns before the existing file
  // is truncated.
  if (rc == RESULT_SUCCESS) rc = write_file(path, bytes, sizeof bytes, false);
  crypto_wipe(bytes, sizeof bytes);
  return rc;
}

CoreResult coin_file_write_multi(const char* path, const CoinRecord* coins, size_t count) {
  if (path == nullptr || coins == nullptr || count == 0 || count > TKV3_MAX_COINS) return RESULT_INVALID_PARAM;
  // All coins are checked before the gate is entered and the file opened: with a bad coin at index
  // 2 of 3, nothing is written for the first two either.
  for (size_t i = 0; i < count; ++i)
    if (!coin_is_valid(&coins[i])) return RESULT_INVALID_PARAM;
  // Entered here although coin_file_save_multi already holds it on the way through the atomic
  // form, so this relies on shared entry nesting within a thread. Each entry needs its own leave,
  // which is why the allocation failure below falls through to the end instead of returning.
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  size_t size = coin_tkv3_multi_size(count);
  uint8_t* bytes = new (std::nothrow) uint8_t[size];
  if (bytes == nullptr) {
    rc = RESULT_MEMORY_ERROR;
  } else {
    rc = coin_tkv3_multi_encode(coins, count, bytes, size);
    if (rc == RESULT_SUCCESS) rc = write_file(path, bytes, size, false);
    crypto_wipe(bytes, size);
    delete[] bytes;
  }
  wallet_gate_leave();
  return rc;
}

CoreResult coin_file_write_multi_atomic(const char* path, const CoinRecord* coins, size_t count) {
  if (path == nullptr || coins == nullptr || count == 0 || count > TKV3_MAX_COINS) return RESULT_INVALID_PARAM;
  for (size_t i = 0; i < count; ++i)
    if (!coin_is_valid(&coins[i])) return RESULT_INVALID_PARAM;
  DestState expected;
  // Taken before the temporary file is written, so a change made at any time during the encoding
  // and syncing is caught by the recheck.
  CoreResult rc = dest_snapshot(path, &expected);
  if (rc != RESULT_SUCCESS) return rc;
  char tmp[FS_PATH_SIZE];
  rc = fs_unique_tmp_name(path, tmp);
  if (rc != RESULT_SUCCESS) return rc;
  rc = coin_file_write_multi(tmp, coins, count);
  if (rc != RESULT_SUCCESS) {
    // The in-place writer opens without O_EXCL and leaves a partial file on failure, so removing
    // it falls to this caller.
    remove_tmp(tmp);
    return rc;
  }
  return finish_plaintext(path, tmp, expected, nullptr, coins, count);
}

CoreResult coin_file_write_plaintext_atomic_tok(const char* path, const CoinRecord* coin, const T10Authority* authority,
                                                const ExactBytesToken* token) {
  if (path == nullptr || coin == nullptr) return RESULT_INVALID_PARAM;
  if (!coin_is_valid(coin)) return RESULT_INVALID_PARAM;
  // Asked before the token is looked at, so repeating a finished write succeeds even though the
  // old token no longer matches the file.
  if (coin_file_holds_coin(path, coin, COIN_FILE_KIND_TKV3)) return RESULT_SUCCESS;
  DestState expected;
  memset(&expected, 0, sizeof expected);
  // A token with valid 0 is treated like no token: only creation is allowed, and expected stays
  // zeroed to demand absence at commit.
  if (token != nullptr && token->valid) {
    if (token->size == 0) return RESULT_BUSY;
    expected = state_from_token(token);
  } else if (!path_absent(path)) {
    log_warn(LOG_GEN,
             "coin_file_write_plaintext_atomic_tok: RESULT_BUSY — destination exists without exact-original-bytes "
             "token: %s",
             path);
    return RESULT_BUSY;
  }
  uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
  CoreResult rc = coin_tkv3_encode(coin, bytes);
  char tmp[FS_PATH_SIZE];
  if (rc == RESULT_SUCCESS) rc = write_tmp(path, bytes, sizeof bytes, tmp);
  // The plaintext copy is wiped before the result is examined, so the error return does not leave
  // it on the stack.
  crypto_wipe(bytes, sizeof bytes);
  if (rc != RESULT_SUCCESS) return rc;
  return finish_plaintext(path, tmp, expected, authority, coin, 1);
}

CoreResult coin_file_write_type10_atomic(const char* path, const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                                         const uint8_t salt[TYPE10_SALT_SIZE], const T10Authority* authority,
                                         const ExactBytesToken* token) {
  if (path == nullptr || coin == nullptr || key == nullptr || salt == nullptr) return RESULT_INVALID_PARAM;
  if (!valid_for_type10(coin)) return RESULT_INVALID_PARAM;
  const bool use_token = token != nullptr && token->valid;

  // Every encrypted write commits under a session authority.
  T10Authority own;
  // Zeroed first because the wipe below runs on every return, including those where the caller
  // supplied the authority and nothing was captured into own.
  memset(&own, 0, sizeof own);
  struct OwnWipe {
    T10Authority* a;
    ~OwnWipe() { t10_authority_wipe(a); }
  } own_wipe{&own};
  if (authority == nullptr) {
    if (t10_authority_capture(&own) != RESULT_SUCCESS) {
      log_warn(LOG_GEN, "coin_file_write_type10_atomic: RESULT_LOCKED — no session authority: %s", path);
      return RESULT_LOCKED;
    }
    authority = &own;
  }

  // What the destination holds now, and what it must still hold at commit.
  DestState expected;
  memset(&expected, 0, sizeof expected);
  uint8_t carried[TYPE10_CARRIED_SIZE] = {};
  uint8_t old[TYPE10_FILE_SIZE];
  // The result picks the case: a file error is treated as nothing there, a corrupt file as
  // something that is not Type 10, and success as a Type 10 file whose reserved bytes may have to
  // be carried over.
  CoreResult rc = coin_type10_read_raw(path, old);
  if (rc == RESULT_FILE_ERROR) {
    // A token names bytes that must be there, so an unreadable destination contradicts it. Without
    // one, expected stays absent, and if a file is there but unreadable the recheck before commit
    // still answers RESULT_BUSY.
    if (use_token) return RESULT_BUSY;
  } else if (rc == RESULT_CORRUPT_FILE) {
    if (use_token) {
      expected = state_from_token(token);
      if (!dest_unchanged(path, expected)) return RESULT_BUSY;
    } else if (dest_snapshot(path, &expected) != RESULT_SUCCESS || expected.size == 0 ||
               expected.size > kReplaceDigestLimit) {
      return RESULT_BUSY;
    }
  } else if (rc == RESULT_SUCCESS) {
    expected.exists = true;
    expected.size = TYPE10_FILE_SIZE;
    // The digest is taken from the bytes already read, so the later recheck guards exactly the
    // file whose salt and carried bytes are used here.
    if (crypto_sha256(old, sizeof old, expected.sha256) != RESULT_SUCCESS) return RESULT_BUSY;
    if (use_token && (token->size != expected.size || memcmp(token->sha256, expected.sha256, 32) != 0))
      return RESULT_BUSY;
    CoinType10Parsed parsed;
    if (coin_type10_parse(old, &parsed) == RESULT_SUCCESS) {
      // Refused before anything is overwritten, because a file under another salt was not sealed
      // with the key given here.
      if (memcmp(parsed.salt, salt, TYPE10_SALT_SIZE) != 0) return RESULT_KEY_UNCONFIRMED;
      memcpy(carried, parsed.carried, sizeof carried);
      CoinRecord held;
      bool same = coin_type10_decrypt(&parsed, key, &held) == RESULT_SUCCESS && coin_record_same_stored(&held, coin);
      crypto_wipe(&held, sizeof held);
      // Returning here also avoids sealing the same coin again under a new nonce.
      // coin_file_write_atomic turns this answer into success, while direct callers see it.
      if (same) return RESULT_NO_CHANGE;
    }
  } else {
    return rc;
  }

  uint8_t nonce[TYPE10_NONCE_SIZE];
  // Each seal draws its own nonce, since reusing one under the same key would break the
  // encryption; if no random bytes come, the write stops before a temporary file exists.
  rc = crypto_random_bytes(nonce, sizeof nonce);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t bytes[TYPE10_FILE_SIZE];
  rc = coin_type10_seal(bytes, coin, key, salt, nonce, carried);
  char tmp[FS_PATH_SIZE];
  if (rc == RESULT_SUCCESS) {
    rc = write_tmp(path, bytes, sizeof bytes, tmp);
    if (rc != RESULT_SUCCESS) rc = RESULT_FILE_ERROR;
  }
  crypto_wipe(bytes, sizeof bytes);
  if (rc != RESULT_SUCCESS) return rc;

  before_commit(path);
  FenceGuard fence;
  // The authority is never null by now, so unlike the plaintext path this one always commits
  // inside the fence.
  rc = enter_fence(authority, tmp, path, "coin_file_write_type10_atomic", &fence);
  if (rc != RESULT_SUCCESS) return rc;
  if (!dest_unchanged(path, expected)) {
    fence.leave();
    remove_tmp(tmp);
    return RESULT_BUSY;
  }
  rc = commit_tmp(tmp, path, !expected.exists);
  fence.leave();
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    check_publication(path, coin, 1, key);
    return rc;
  }
  if (rc != RESULT_SUCCESS) remove_tmp(tmp);
  return rc;
}

CoreResult coin_file_write_atomic(const char* path, const CoinRecord* coin) {
  if (path == nullptr || coin == nullptr) return RESULT_INVALID_PARAM;
  if (!coin_is_valid(coin)) return RESULT_INVALID_PARAM;

  // The mode is tested first, so while it is on the wallets are not consulted and no session is
  // needed.
  if (!coin_write_plaintext_mode_is_on() && wallets_hold_type10()) {
    if (t10_session_state() != T10_CONFIRMED) {
      log_warn(LOG_GEN,
               "coin_file_write_atomic: RESULT_LOCKED — wallet is encrypted and session may not persist (not "
               "CONFIRMED): %s",
               path);
      return RESULT_LOCKED;
    }
    if (coin_file_holds_coin(path, coin, COIN_FILE_KIND_TYPE10)) return RESULT_SUCCESS;
    T10Authority authority;
    // Captured and then checked again, so a session that ended around the capture is refused
    // before any work; the fence repeats the question at commit.
    if (t10_authority_capture(&authority) != RESULT_SUCCESS || !t10_authority_check(&authority)) {
      t10_authority_wipe(&authority);
      return RESULT_LOCKED;
    }
    CoreResult rc = wallet_gate_enter_shared(&authority);
    if (rc == RESULT_SUCCESS) {
      // Key and salt come from the same captured authority that the fence will test, so a file
      // sealed for one session can't be committed under another.
      rc = coin_file_write_type10_atomic(path, coin, authority.key, authority.salt, &authority, nullptr);
      wallet_gate_leave();
    }
    t10_authority_wipe(&authority);
    // The wipe above clears the captured key on success and failure alike.
    return rc == RESULT_NO_CHANGE ? RESULT_SUCCESS : rc;
  }

  if (coin_file_holds_coin(path, coin, COIN_FILE_KIND_TKV3)) return RESULT_SUCCESS;
  DestState expected;
  CoreResult rc = dest_snapshot(path, &expected);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
  rc = coin_tkv3_encode(coin, bytes);
  char tmp[FS_PATH_SIZE];
  if (rc == RESULT_SUCCESS) rc = write_tmp(path, bytes, sizeof bytes, tmp);
  crypto_wipe(bytes, sizeof bytes);
  if (rc != RESULT_SUCCESS) return rc;
  return finish_plaintext(path, tmp, expected, nullptr, coin, 1);
}

namespace {

// A batch coin whose temporary file is written.
struct Staged {
  // Position in the caller's arrays. Skipped coins leave gaps: if coin 1 of 3 is already in place,
  // the staged entries carry 0 and 2.
  size_t index;
  DestState expected;
  char tmp[FS_PATH_SIZE];
};

// Puts a synced temporary file in place: a new name never replaces a file
// that appeared meanwhile (RESULT_BUSY), an existing one is replaced only
// while it holds what was read before. The temporary file is gone afterwards
// unless RESULT_DURABILITY_UNCERTAIN says the outcome is not known.
CoreResult place_staged(const char* path, const Staged& s) {
  before_commit(path);
  if (!dest_unchanged(path, s.expected)) {
    remove_tmp(s.tmp);
    return RESULT_BUSY;
  }
  if (s.expected.exists) {
    // The new name is not synced here; the batch does that for all names in its second pass.
    if (rename(s.tmp, path) == 0) return RESULT_SUCCESS;
  } else {
    if (renameat2(AT_FDCWD, s.tmp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return RESULT_SUCCESS;
    // A file that appeared between the recheck and the rename is caught by the kernel here, so it
    // survives.
    if (errno == EEXIST) {
      remove_tmp(s.tmp);
      return RESULT_BUSY;
    }
  }
  // Saved at once, because later calls such as unlink may overwrite errno.
  const int err = errno;
  // After an I/O error the rename may or may not have happened, so the temporary file is kept.
  if (err == EIO) return RESULT_DURABILITY_UNCERTAIN;
  // No no-replace rename here: the one-coin way, which syncs on its own.
  if (!s.expected.exists && (err == EINVAL || err == ENOSYS)) return commit_tmp(s.tmp, path, true);
  remove_tmp(s.tmp);
  return RESULT_FILE_ERROR;
}

}  // namespace

CoreResult coin_file_write_batch(const char* const* paths, const CoinRecord* coins, size_t count, CoreResult* results) {
  if (paths == nullptr || coins == nullptr || results == nullptr) return RESULT_INVALID_PARAM;
  if (count == 0) return RESULT_SUCCESS;
  if (!coin_write_plaintext_mode_is_on() && wallets_hold_type10()) {
    // Sealed files go one by one, each under its own commit fence.
    for (size_t i = 0; i < count; ++i) results[i] = coin_file_write_atomic(paths[i], &coins[i]);
    return RESULT_SUCCESS;
  }

  // Every temporary file written, none synced yet.
  std::vector<Staged> staged;
  staged.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    results[i] = RESULT_INVALID_PARAM;
    if (paths[i] == nullptr || !coin_is_valid(&coins[i])) continue;
    Staged s;
    s.index = i;
    bool holds = false;
    // The state is read before the temporary file is written. If one absent path is listed twice,
    // both entries expect absence: the first takes the name and the second then answers
    // RESULT_BUSY.
    results[i] = dest_probe(paths[i], &coins[i], &holds, &s.expected);
    if (holds) results[i] = RESULT_SUCCESS;
    if (holds || results[i] != RESULT_SUCCESS) continue;
    uint8_t bytes[TKV3_SINGLE_FILE_SIZE];
    results[i] = coin_tkv3_encode(&coins[i], bytes);
    if (results[i] == RESULT_SUCCESS) results[i] = fs_unique_tmp_name(paths[i], s.tmp);
    // Exclusive and unsynced: the pass below does the syncing, and nothing may be renamed before
    // it has succeeded.
    if (results[i] == RESULT_SUCCESS) results[i] = write_file(s.tmp, bytes, sizeof bytes, true, false);
    crypto_wipe(bytes, sizeof bytes);
    if (results[i] == RESULT_SUCCESS) staged.push_back(s);
  }
  if (staged.empty()) return RESULT_SUCCESS;

  // One pass makes them durable before any takes its name.
  std::vector<const char*> tmps;
  tmps.reserve(staged.size());
  // These pointers refer to buffers inside the staged entries, so staged must not grow or shrink
  // while tmps is in use.
  for (const Staged& s : staged) tmps.push_back(s.tmp);
  // A failed pass does not say which file failed, so no coin is placed, all temporary files go and
  // every destination stays as it was.
  if (fs_sync_batch(tmps.data(), tmps.size()) != RESULT_SUCCESS) {
    for (const Staged& s : staged) {
      remove_tmp(s.tmp);
      results[s.index] = RESULT_FILE_ERROR;
    }
    return RESULT_SUCCESS;
  }

  std::vector<const char*> placed;
  // Kept in step with placed, so a failure of the second pass can be charged to the right results.
  std::vector<size_t> placed_index;
  for (const Staged& s : staged) {
    results[s.index] = place_staged(paths[s.index], s);
    if (results[s.index] == RESULT_DURABILITY_UNCERTAIN) check_publication(paths[s.index], &coins[s.index], 1, nullptr);
    if (results[s.index] != RESULT_SUCCESS) continue;
    placed.push_back(paths[s.index]);
    placed_index.push_back(s.index);
  }
  // And one more makes the new names durable.
  if (fs_sync_batch(placed.data(), placed.size()) != RESULT_SUCCESS) {
    for (size_t i : placed_index) {
      // Overwrites the earlier success for the coins placed in this call only; coins that were
      // already held, or that failed, keep their answer.
      results[i] = RESULT_DURABILITY_UNCERTAIN;
      check_publication(paths[i], &coins[i], 1, nullptr);
    }
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Gated forms

namespace {

// Holds the gate for the scope in which it is declared. rc tells whether entry succeeded, and the
// destructor leaves only then, so callers test rc before writing. A copy would leave twice.
struct GateHold {
  CoreResult rc;
  explicit GateHold(const T10Authority* authority) : rc(wallet_gate_enter_shared(authority)) {}
  ~GateHold() {
    if (rc == RESULT_SUCCESS) wallet_gate_leave();
  }
};

// The folders whose coin files are named by serial number alone.
const char* const kStateFolders[] = {"Bank",    "Fracked", "Counterfeit", "Limbo",    "Grade",
                                     "Suspect", "Import",  "Pending",     "Imported", "Trash"};

// Compares whole path components that follow a slash: /data/Bank and /data/Bank/old match,
// /data/Banknotes does not because an n follows the name, and a relative Bank has no slash before
// it and does not match.
bool in_state_folder(const char* folder) {
  for (const char* name : kStateFolders) {
    size_t length = strlen(name);
    for (const char* p = strchr(folder, '/'); p != nullptr; p = strchr(p + 1, '/'))
      if (strncmp(p + 1, name, length) == 0 && (p[1 + length] == '/' || p[1 + length] == '\0')) return true;
  }
  return false;
}

uint64_t coins_value(const CoinRecord* coins, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    uint64_t units = denom_units(coins[i].denomination);
    // Saturates instead of wrapping: with total at UINT64_MAX - 5, adding 10 gives UINT64_MAX, so
    // a huge sum can't turn into a small one in the file name.
    total = total > UINT64_MAX - units ? UINT64_MAX : total + units;
  }
  return total;
}

}  // namespace

CoreResult coin_file_save(const char* path, const CoinRecord* coin) {
  // The guard lives until the write has returned, so the gate is held for the recheck and commit
  // as well.
  GateHold gate(nullptr);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  return coin_file_write_atomic(path, coin);
}

CoreResult coin_file_save_type10(const char* path, const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                                 const uint8_t salt[TYPE10_SALT_SIZE], const T10Authority* authority,
                                 const ExactBytesToken* token) {
  GateHold gate(authority);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  return coin_file_write_type10_atomic(path, coin, key, salt, authority, token);
}

CoreResult coin_file_save_plaintext_tok(const char* path, const CoinRecord* coin, const T10Authority* authority) {
  GateHold gate(authority);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  // The null token makes this form create only; coin_file_replace_plaintext_tok is the one that
  // can overwrite.
  return coin_file_write_plaintext_atomic_tok(path, coin, authority, nullptr);
}

CoreResult coin_file_replace_plaintext_tok(const char* path, const CoinRecord* coin, const T10Authority* authority,
                                           const ExactBytesToken* token) {
  GateHold gate(authority);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  return coin_file_write_plaintext_atomic_tok(path, coin, authority, token);
}

CoreResult coin_file_save_multi(const char* path, const CoinRecord* coins, size_t count) {
  GateHold gate(nullptr);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  return coin_file_write_multi_atomic(path, coins, count);
}

CoreResult coin_file_folder_path(const char* folder_path, const CoinRecord* coins, size_t count, const char* tag,
                                 char path[FS_PATH_SIZE]) {
  if (folder_path == nullptr || folder_path[0] == '\0' || coins == nullptr || count == 0 || path == nullptr)
    return RESULT_INVALID_PARAM;
  char name[FS_PATH_SIZE];
  // The serial number goes into the name only for a single coin; several coins pass 0 and are told
  // apart by total value and count.
  CoreResult rc = coin_file_name_format(name, sizeof name, coins_value(coins, count), static_cast<uint32_t>(count),
                                        count == 1 ? coins[0].serial_number : 0, tag);
  if (rc != RESULT_SUCCESS) return rc;
  if (!in_state_folder(folder_path)) {
    uint8_t r[4];
    crypto_random_fill(r, sizeof r);
    char suffix[16];
    snprintf(suffix, sizeof suffix, " %02x%02x%02x%02x", r[0], r[1], r[2], r[3]);
    char* dot = strrchr(name, '.');
    // An ending counts as an extension only up to 7 characters with its dot. A name a.bin becomes
    // a 0a1b2c3d.bin, while one without a dot, or with a longer tail after it, gets the random
    // part at the very end.
    size_t at = dot != nullptr && strlen(dot) <= 7 ? static_cast<size_t>(dot - name) : strlen(name);
    char renamed[FS_PATH_SIZE];
    // snprintf returns the length it wanted, so a value at or above the buffer size means the name
    // was cut, and a cut name is refused.
    if (snprintf(renamed, sizeof renamed, "%.*s%s%s", static_cast<int>(at), name, suffix, name + at) >=
        static_cast<int>(sizeof renamed))
      return RESULT_ERROR;
    memcpy(name, renamed, sizeof name);
  }
  size_t folder_length = strlen(folder_path);
  // Reading the last character relies on the empty-folder check at the top; without it the index
  // would wrap below zero.
  const char* separator = folder_path[folder_length - 1] == '/' ? "" : "/";
  if (snprintf(path, FS_PATH_SIZE, "%s%s%s", folder_path, separator, name) >= FS_PATH_SIZE) return RESULT_ERROR;
  return RESULT_SUCCESS;
}

CoreResult coin_file_save_to_folder(const char* folder_path, const CoinRecord* coins, size_t count, const char* tag) {
  char path[FS_PATH_SIZE];
  CoreResult rc = coin_file_folder_path(folder_path, coins, count, tag, path);
  if (rc != RESULT_SUCCESS) return rc;
  GateHold gate(nullptr);
  if (gate.rc != RESULT_SUCCESS) return gate.rc;
  // The path was built before the gate was entered, so waiting for the gate does not change the
  // name. A count of 0 has already been refused, leaving one coin or several here.
  return count == 1 ? coin_file_write_atomic(path, coins) : coin_file_write_multi_atomic(path, coins, count);
}

#ifdef OMBRIX_FAILPOINTS
void coin_file_test_set_before_commit(CoinFileTestHook hook) { g_before_commit.store(hook); }
#endif
