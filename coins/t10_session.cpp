/*
 * Turns a password into Type 10 coin keys and tracks how far those keys are proven. A load scans
 * the wallets, derives one key per salt, enters CANDIDATE and seeks proof from node votes or a
 * sealed record; with nothing encrypted yet, the key waits in NO_KEY until t10_begin_establish
 * opens ESTABLISHING for the first encryption. State, keys and encrypted-files cache sit in one
 * session under one mutex. Slow work runs without that mutex and compares the generation
 * afterwards, so a result for an outdated session is dropped. Writers capture an authority token
 * in ESTABLISHING or CONFIRMED and commit inside a fence.
 */
#include "coins/t10_session.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <new>

#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/wallet_gate.h"

namespace {

// ---------------------------------------------------------------------------
// Derived-key cache

struct CacheEntry {
  uint8_t salt[T10_SALT_SIZE];
  uint8_t key[T10_KEY_SIZE];
  // Salt and key mean something only while this is set. A wiped slot has to read as false here,
  // because find and add go by this flag alone.
  bool used;
};

// Entry 0 is the primary key; further salts fill the table, then the
// overflow list (list nodes never move, so no stray copy of a key is left in
// freed memory by a reallocation). Wiped on destruction.
struct KeyCache {
  CacheEntry table[T10_KEY_CACHE_TABLE] = {};
  std::list<CacheEntry> overflow;

  // Copying is disabled so keys cannot be duplicated by accident; take() is the way to hand a
  // cache over.
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache() { wipe(); }

  void wipe() {
    crypto_wipe(table, sizeof table);
    // Each node is wiped before clear(), which frees the memory the keys lie in.
    for (CacheEntry& e : overflow) crypto_wipe(&e, sizeof e);
    overflow.clear();
  }

  // Keeps entry 0 only.
  void wipe_except_primary() {
    // Starts at entry 1 and covers the table minus one entry, so entry 0 stays usable and the rest
    // of the slots become free.
    crypto_wipe(&table[1], sizeof table - sizeof table[0]);
    for (CacheEntry& e : overflow) crypto_wipe(&e, sizeof e);
    overflow.clear();
  }

  // Returns a pointer into the cache, or null for an unknown salt. It is good only until the next
  // wipe or take, so for the session's cache the caller must hold the session mutex while using
  // it.
  const CacheEntry* find(const uint8_t salt[T10_SALT_SIZE]) const {
    for (const CacheEntry& e : table)
      if (e.used && memcmp(e.salt, salt, T10_SALT_SIZE) == 0) return &e;
    for (const CacheEntry& e : overflow)
      if (e.used && memcmp(e.salt, salt, T10_SALT_SIZE) == 0) return &e;
    return nullptr;
  }

  // Overwrites entry 0 without looking for the same salt elsewhere; the callers use it on a cache
  // that is new or just wiped.
  void set_primary(const uint8_t salt[T10_SALT_SIZE], const uint8_t key[T10_KEY_SIZE]) {
    memcpy(table[0].salt, salt, T10_SALT_SIZE);
    memcpy(table[0].key, key, T10_KEY_SIZE);
    table[0].used = true;
  }

  // 5 when the overflow list cannot grow.
  CoreResult add(const uint8_t salt[T10_SALT_SIZE], const uint8_t key[T10_KEY_SIZE]) {
    // Starts at 1 because entry 0 is reserved for the primary key, even when it is still unused.
    // Duplicates are not checked here, so callers look the salt up with find first.
    for (int i = 1; i < T10_KEY_CACHE_TABLE; ++i) {
      if (!table[i].used) {
        memcpy(table[i].salt, salt, T10_SALT_SIZE);
        memcpy(table[i].key, key, T10_KEY_SIZE);
        table[i].used = true;
        return RESULT_SUCCESS;
      }
    }
    try {
      // The node is created before anything is copied, so running out of memory leaves the cache
      // as it was.
      overflow.emplace_back();
    } catch (const std::bad_alloc&) {
      return RESULT_MEMORY_ERROR;
    }
    CacheEntry& e = overflow.back();
    memcpy(e.salt, salt, T10_SALT_SIZE);
    memcpy(e.key, key, T10_KEY_SIZE);
    e.used = true;
    return RESULT_SUCCESS;
  }

  // Takes every entry of `other`, which is left wiped.
  void take(KeyCache& other) {
    // The old keys go first. Table entries are then copied and their source wiped, while overflow
    // nodes are relinked by splice, which copies no key and leaves the other list empty.
    wipe();
    memcpy(table, other.table, sizeof table);
    overflow.splice(overflow.end(), other.overflow);
    crypto_wipe(other.table, sizeof other.table);
  }
};

// ---------------------------------------------------------------------------
// Session record

struct Session {
  T10SessionState state = T10_NO_KEY;
  // Raised at each session transition. Work that gives up the mutex remembers this value and
  // compares it after locking again; tokens carry it too, so one increment makes all earlier
  // tokens stale.
  uint64_t generation = 0;
  // Nonzero only while ESTABLISHING; it ties a token to one particular first encryption.
  uint64_t op_id = 0;
  uint64_t next_op_id = 1;
  bool establishing_ready = false;  // a ready key waits in cache entry 0
  KeyCache cache;
  bool cache_loaded = false;
  uint8_t current_salt[T10_SALT_SIZE] = {};
  // Encrypted-files cache
  bool files_cache_valid = false;
  // Meaningful only while files_cache_valid is set; otherwise the query answers true whatever is
  // stored here.
  bool has_encrypted = false;
  int salt_count = 0;
};

// Lock order is wallet gate, then this mutex, then g_key_mutex. Outside a commit fence it is not
// held during scans, key derivation or node queries, so a session query need not wait for them.
std::mutex g_session_mutex;
Session g_session;  // guarded by g_session_mutex
// Depth of commit fences on this thread; while above 0 the thread holds
// g_session_mutex, and its own session calls must not take it again.
thread_local int t_fence_depth = 0;

// Takes the session mutex unless the calling thread already holds it through
// a commit fence.
class SessionLock {
 public:
  // std::mutex is not recursive, so a thread inside a fence must skip the lock here or it would
  // block on itself.
  SessionLock() : owned_(t_fence_depth == 0) {
    if (owned_) g_session_mutex.lock();
  }
  ~SessionLock() { unlock(); }
  void unlock() {
    // Clearing owned_ after an early unlock keeps the destructor from unlocking a second time.
    if (owned_) g_session_mutex.unlock();
    owned_ = false;
  }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  bool owned_;
};

// Key holder; taken after the session mutex when both are needed.
std::mutex g_key_mutex;
// Copy of the session's primary key, kept apart from the cache so that a lookup for its salt needs
// only g_key_mutex. Key and salt count only while g_key_held is true.
uint8_t g_held_key[T10_KEY_SIZE];
uint8_t g_held_salt[T10_SALT_SIZE];
bool g_key_held = false;

// Hooks: written at start, copied out under a leaf mutex for each use.
std::mutex g_hooks_mutex;
T10SessionHooks g_hooks = {};
std::atomic<T10PostConfirmHook> g_post_confirm{nullptr};

// Counts attempts, failed ones included, since it is raised before the derivation runs.
std::atomic<uint64_t> g_derive_count{0};

// The coin-file and session headers each define these sizes; buffers pass between the two sides,
// so a difference must stop the build.
static_assert(int(TYPE10_KEY_SIZE) == int(T10_KEY_SIZE) && int(TYPE10_SALT_SIZE) == int(T10_SALT_SIZE), "key sizes");
static_assert(int(TYPE10_KEY_SCHEME) == int(T10_KEY_SCHEME), "key scheme");

// The session holds the keys and the cache of what the wallets hold: the
// coin-file readers ask it for keys and the registry tells it of changes
// through hooks it installs as the program starts, before any thread runs.
const bool g_lower_hooks_installed = [] {
  coin_file_set_key_provider(t10_key_for_salt);
  // A registry change can alter which wallets count, so the cached answer about encrypted files is
  // dropped until the next complete scan or refresh.
  wallet_registry_set_change_hook(t10_encrypted_cache_invalidate);
  return true;
}();

// Returns a copy, so the hooks run without g_hooks_mutex held and one operation keeps a consistent
// set even if the hooks are replaced meanwhile.
T10SessionHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

// Wipes a buffer when leaving scope.
template <typename T>
struct Wiper {
  // Declare it after the buffer it watches: locals are destroyed in reverse order, so the wipe
  // runs while the buffer still exists, on early returns too. The size is in bytes, not elements.
  T* object;
  size_t size;
  ~Wiper() { crypto_wipe(object, size); }
};

CoreResult derive(const char* password, size_t length, const uint8_t salt[T10_SALT_SIZE],
                  uint8_t key_out[T10_KEY_SIZE]) {
  g_derive_count.fetch_add(1);
  return t10_derive_key(password, length, salt, T10_KEY_SCHEME, key_out);
}

// Accepts 1 to T10_PASSWORD_MAX bytes and writes the length only on success.
bool check_password(const char* password, size_t* length_out) {
  if (password == nullptr) return false;
  // Looking one byte past the limit is enough to tell a longest allowed password from one that is
  // too long, without reading further. A password of T10_PASSWORD_MAX + 1 bytes gives that length
  // and is refused.
  size_t length = strnlen(password, T10_PASSWORD_MAX + 1);
  if (length == 0 || length > T10_PASSWORD_MAX) return false;
  *length_out = length;
  return true;
}

// Success alone does not mean the wallets were fully seen. Without a scan hook the zeroed result
// comes back with RESULT_SUCCESS and complete unset, so callers must test both.
CoreResult run_scan(T10ScanResult* result, char* first_path, size_t size) {
  memset(result, 0, sizeof *result);
  if (first_path != nullptr && size > 0) first_path[0] = '\0';
  T10SessionHooks h = hooks();
  if (h.scan_wallet_files == nullptr) return RESULT_SUCCESS;  // incomplete
  return h.scan_wallet_files(nullptr, result, first_path, size);
}

// Encrypted wallets: Type 10 files, or a check record left after every coin was spent.
bool wallets_encrypted(const T10ScanResult& scan) { return scan.type10_count > 0 || scan.check_records > 0; }

// Both with the session lock held.
bool token_matches_locked(const T10Authority* token) {
  // The generation is compared in every state. A token captured while ESTABLISHING therefore dies
  // when the session becomes CONFIRMED, and its owner must capture a new one.
  if (token == nullptr || !token->valid || token->generation != g_session.generation) return false;
  if (g_session.state == T10_CONFIRMED) return true;
  return g_session.state == T10_ESTABLISHING && g_session.op_id != 0 && token->op_id == g_session.op_id;
}

// Back to NO_KEY: salt and session key cleared, every token made stale. The
// derived-key cache is left to the caller.
void drop_to_no_key_locked() {
  // establishing_ready is left alone on purpose of the two callers: reset_locked clears it first,
  // while t10_rollback_establish keeps it so the ready key in cache entry 0 can be used again.
  g_session.state = T10_NO_KEY;
  g_session.op_id = 0;
  g_session.cache_loaded = false;
  crypto_wipe(g_session.current_salt, sizeof g_session.current_salt);
  ++g_session.generation;
  t10_key_clear();
}

// Back to NO_KEY with every key wiped (the encrypted-files cache is kept).
void reset_locked() {
  g_session.cache.wipe();
  g_session.establishing_ready = false;
  drop_to_no_key_locked();
}

void fill_result(T10LoadResult* result, int state, int pass, int fail, int usable) {
  if (result == nullptr) return;
  result->state = state;
  result->pass = pass;
  result->fail = fail;
  result->usable = usable;
}

// Ends the session that existed before the load as well, even a CONFIRMED one. Loads cancelled by
// a generation mismatch do not come through here and leave the session untouched.
CoreResult fail_load(CoreResult rc, T10LoadResult* result) {
  SessionLock lock;
  reset_locked();
  fill_result(result, T10_NO_KEY, 0, 0, 0);
  return rc;
}

// Asks the nodes about the key that decrypted `coin`; zeros when inconclusive.
void confirm_key(const CoinRecord* coin, int* pass, int* fail, int* usable) {
  *pass = *fail = *usable = 0;
  T10SessionHooks h = hooks();
  // Zero votes reach no quorum, so without a hook the session stays CANDIDATE instead of being
  // accepted or rejected.
  if (h.confirm_candidate_key == nullptr) {
    log_warn(LOG_CMD, "T10-SESSION: no detect provider installed — confirmation inconclusive (candidate)");
    return;
  }
  CoreResult rc = h.confirm_candidate_key(coin, pass, fail, usable);
  // Counts from a failed query are dropped, so partial votes can neither confirm nor reject the
  // key.
  if (rc != RESULT_SUCCESS) *pass = *fail = *usable = 0;
}

// Applies the node votes to a CANDIDATE session whose generation is still
// `generation`. 0, 21 (rejected: now NO_KEY) or 9 (the session moved on).
CoreResult apply_votes(uint64_t generation, int pass, int fail, int usable, T10LoadResult* result) {
  SessionLock lock;
  // The votes were gathered without the mutex. After a logout or another load in that time they
  // concern a key the session no longer uses.
  if (g_session.generation != generation || g_session.state != T10_CANDIDATE) {
    log_warn(LOG_CMD, "T10-SESSION: detect result discarded — generation/state changed during detect (pass=%d fail=%d)",
             pass, fail);
    fill_result(result, g_session.state, pass, fail, usable);
    return RESULT_CANCELLED;
  }
  // Pass is tested before fail. If both stay below COIN_NODE_QUORUM, for example each one vote
  // short, neither branch is taken and the key remains a candidate.
  if (pass >= COIN_NODE_QUORUM) {
    g_session.state = T10_CONFIRMED;
    // The increment also cancels a second confirmation still running for the same candidate.
    ++g_session.generation;
    log_info(LOG_CMD, "T10-SESSION: CONFIRMED (pass=%d fail=%d usable=%d)", pass, fail, usable);
  } else if (fail >= COIN_NODE_QUORUM) {
    reset_locked();
    log_warn(LOG_CMD, "T10-SESSION: KALDU reject (pass=%d fail=%d usable=%d) → NO_KEY (bad password)", pass, fail,
             usable);
    fill_result(result, T10_NO_KEY, pass, fail, usable);
    return RESULT_KEY_UNCONFIRMED;
  } else {
    log_info(LOG_CMD, "T10-SESSION: inconclusive (pass=%d fail=%d usable=%d) → stay CANDIDATE (read-only)", pass, fail,
             usable);
  }
  fill_result(result, g_session.state, pass, fail, usable);
  return RESULT_SUCCESS;
}

// Reads the coin at `path` with the session's keys and asks the nodes.
// 0 with the votes, or the reader's failure.
CoreResult probe_and_confirm(const char* path, int* pass, int* fail, int* usable) {
  *pass = *fail = *usable = 0;
  T10SessionHooks h = hooks();
  CoinRecord coin;
  memset(&coin, 0, sizeof coin);
  // Wipes the decrypted coin on each way out, including a failed read that filled only part of it.
  Wiper<CoinRecord> wipe_coin{&coin, sizeof coin};
  CoreResult rc = h.read_coin != nullptr ? h.read_coin(path, &coin) : RESULT_NOT_SUPPORTED;
  if (rc != RESULT_SUCCESS) return rc;
  confirm_key(&coin, pass, fail, usable);
  // Success means the coin was readable, not that the key is proven; inconclusive votes arrive
  // here as zeros.
  return RESULT_SUCCESS;
}

// Folders whose coins the nodes hold the numbers of: their answer decides.
const int kKnownFolders[] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED};
// Folders of unfinished work: the nodes may hold newer numbers (a Suspect
// copy after POWN) or be split (Limbo), so only a pass counts there.
const int kUnsettledFolders[] = {WALLET_FOLDER_LIMBO, WALLET_FOLDER_GRADE, WALLET_FOLDER_SUSPECT,
                                 WALLET_FOLDER_PENDING};

// The first valid Type 10 file of the folders, each folder over every
// registered wallet before the next; false when there is none.
bool find_type10(const int* folders, size_t folder_count, char* path, size_t size) {
  // An empty path doubles as the "not found yet" flag that both outer loops test. With wallets A
  // and B and folders Bank and Fracked, the order is Bank of A, Bank of B, Fracked of A, Fracked
  // of B.
  path[0] = '\0';
  T10SessionHooks h = hooks();
  if (h.read_salt_checked == nullptr) return false;
  WalletRegistrySnapshot wallets;
  if (wallet_registry_snapshot(&wallets) != RESULT_SUCCESS) return false;
  for (size_t f = 0; f < folder_count && path[0] == '\0'; ++f) {
    for (int w = 0; w < wallets.count && path[0] == '\0'; ++w) {
      CoinFileList list{};
      // A folder that cannot be scanned is passed over, since one usable coin from anywhere in the
      // set is enough.
      if (wallet_scan_folder_lenient(wallets.entries[w].path, folders[f], &list) == RESULT_SUCCESS) {
        for (size_t i = 0; i < list.count; ++i) {
          uint8_t salt[T10_SALT_SIZE];
          if (h.read_salt_checked(list.entries[i].path, salt) != RESULT_SUCCESS) continue;
          snprintf(path, size, "%s", list.entries[i].path);
          // Leaves only the file loop, so the list is still freed; the filled path then ends the
          // outer loops.
          break;
        }
      }
      // Runs after a failed scan too, which is why the list starts out zeroed.
      coin_file_list_free(&list);
    }
  }
  wallet_registry_snapshot_free(&wallets);
  return path[0] != '\0';
}

// A sealed record opened with the CANDIDATE key of `generation`: CONFIRMED.
CoreResult confirm_by_seal(uint64_t generation, T10LoadResult* result) {
  SessionLock lock;
  // The record was opened without the mutex held, so the session may have changed since; the same
  // test guards refuse_by_seal.
  if (g_session.generation != generation || g_session.state != T10_CANDIDATE) {
    fill_result(result, g_session.state, 0, 0, 0);
    return RESULT_CANCELLED;
  }
  g_session.state = T10_CONFIRMED;
  ++g_session.generation;
  log_info(LOG_CMD, "T10-SESSION: CONFIRMED by a journal sealed under this key (no coin the nodes should know)");
  // The vote counts are zero because no node was asked.
  fill_result(result, T10_CONFIRMED, 0, 0, 0);
  return RESULT_SUCCESS;
}

// The check record did not open with the CANDIDATE key of `generation`: a wrong password, as
// when the nodes reject it. 21 (now NO_KEY), or 9 when the session moved on.
CoreResult refuse_by_seal(uint64_t generation, T10LoadResult* result) {
  SessionLock lock;
  if (g_session.generation != generation || g_session.state != T10_CANDIDATE) {
    fill_result(result, g_session.state, 0, 0, 0);
    return RESULT_CANCELLED;
  }
  // Wipes every derived key, so another try has to start from the password again.
  reset_locked();
  log_warn(LOG_CMD, "T10-SESSION: session check record does not open with this key → NO_KEY (bad password)");
  fill_result(result, T10_NO_KEY, 0, 0, 0);
  return RESULT_KEY_UNCONFIRMED;
}

// Confirms the CANDIDATE key of `generation` (the order is in the header at
// t10_load_password). 0 (CONFIRMED, or CANDIDATE when nothing decided); 21
// rejected (now NO_KEY); 9 the session moved on; the probe's read failure
// (still CANDIDATE).
CoreResult confirm_candidate(uint64_t generation, T10LoadResult* result) {
  char path[WALLET_PATH_SIZE];
  int pass = 0, fail = 0, usable = 0;
  // A coin found here settles the path taken: even an inconclusive vote returns from this block,
  // and the sealed record is not consulted.
  if (find_type10(kKnownFolders, sizeof kKnownFolders / sizeof *kKnownFolders, path, sizeof path)) {
    CoreResult rc = probe_and_confirm(path, &pass, &fail, &usable);
    // An unreadable coin says nothing about the password, so the key is kept and
    // t10_reconfirm_candidate can try again.
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "T10-SESSION: coin_file_read probe failed (%d) — staying CANDIDATE", rc);
      fill_result(result, t10_session_state(), 0, 0, 0);
      return rc;
    }
    return apply_votes(generation, pass, fail, usable, result);
  }
  T10SessionHooks h = hooks();
  // With no hook the default is RESULT_NOT_FOUND, which neither confirms nor refuses and falls
  // through to the unsettled folders.
  const CoreResult local = h.confirm_key_locally != nullptr ? h.confirm_key_locally() : RESULT_NOT_FOUND;
  if (local == RESULT_SUCCESS) return confirm_by_seal(generation, result);
  if (local == RESULT_KEY_UNCONFIRMED) return refuse_by_seal(generation, result);
  if (find_type10(kUnsettledFolders, sizeof kUnsettledFolders / sizeof *kUnsettledFolders, path, sizeof path) &&
      probe_and_confirm(path, &pass, &fail, &usable) == RESULT_SUCCESS) {
    // Only a passing quorum is handed on. If a Suspect coin gets a failing quorum, apply_votes
    // would wipe the keys over numbers that may simply be outdated, so that case is logged and the
    // session stays CANDIDATE.
    if (pass >= COIN_NODE_QUORUM) return apply_votes(generation, pass, fail, usable, result);
    log_warn(LOG_CMD,
             "T10-SESSION: coin of unfinished work not confirmed (pass=%d fail=%d) — proves nothing, staying "
             "CANDIDATE",
             pass, fail);
  } else {
    log_warn(LOG_CMD, "T10-SESSION: no coin the nodes should know and no sealed journal — staying CANDIDATE");
  }
  // The state is read afresh because the session may have moved on during the probe.
  fill_result(result, t10_session_state(), pass, fail, usable);
  return RESULT_SUCCESS;
}

// Derives a key for every salt found among the Type 10 files of every
// registered wallet that `cache` does not hold yet.
CoreResult derive_wallet_salts(const char* password, size_t length, KeyCache* cache) {
  T10SessionHooks h = hooks();
  if (h.read_salt_checked == nullptr) return RESULT_NOT_SUPPORTED;
  WalletRegistrySnapshot wallets;
  CoreResult rc = wallet_registry_snapshot(&wallets);
  if (rc != RESULT_SUCCESS) return rc;
  // Every loop condition tests rc, so the first failure stops the work while the list and the
  // snapshot are still freed.
  for (int w = 0; w < wallets.count && rc == RESULT_SUCCESS; ++w) {
    for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT && rc == RESULT_SUCCESS; ++f) {
      CoinFileList list{};
      // Unlike in find_type10, a failed folder scan fails the whole load: a salt missed here would
      // later make t10_key_for_salt answer RESULT_LOCKED for its coins.
      rc = wallet_scan_folder_lenient(wallets.entries[w].path, kWalletScanFolders[f], &list);
      for (size_t i = 0; rc == RESULT_SUCCESS && i < list.count; ++i) {
        uint8_t salt[T10_SALT_SIZE];
        if (h.read_salt_checked(list.entries[i].path, salt) != RESULT_SUCCESS) continue;  // not Type 10
        // Saves a derivation per repeated salt. Ten files sharing two salts, one of them the
        // primary, cost a single derivation here.
        if (cache->find(salt) != nullptr) continue;
        uint8_t key[T10_KEY_SIZE];
        Wiper<uint8_t> wipe_key{key, sizeof key};
        rc = derive(password, length, salt, key);
        if (rc == RESULT_SUCCESS) rc = cache->add(salt, key);
      }
      coin_file_list_free(&list);
    }
  }
  wallet_registry_snapshot_free(&wallets);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks

void t10_session_set_hooks(const T10SessionHooks* h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  if (h != nullptr)
    g_hooks = *h;
  else
    g_hooks = T10SessionHooks{};
}

void t10_session_get_hooks(T10SessionHooks* out) {
  if (out != nullptr) *out = hooks();
}

void t10_set_post_confirm_hook(T10PostConfirmHook hook) {
  if (hook == nullptr) return;
  // The exchange succeeds only while no hook is set, so the first one registered stays and later
  // calls change nothing.
  T10PostConfirmHook expected = nullptr;
  g_post_confirm.compare_exchange_strong(expected, hook);
}

void t10_run_post_confirm_hook() {
  T10PostConfirmHook hook = g_post_confirm.load();
  // The state query releases its lock before the hook is called, so this function holds no session
  // lock while the hook runs.
  if (hook != nullptr && t10_session_is_confirmed()) hook();
}

void t10_session_install_gate_hooks() {
  // Static because the gate receives its address, which must stay valid after this function
  // returns.
  static const WalletGateSessionHooks kHooks = {
      []() { return static_cast<int>(t10_session_state()); },
      t10_encrypted_cache_is_valid,
      t10_refresh_encrypted_cache,
      t10_wallet_has_encrypted_files,
      t10_authority_is_valid,
  };
  wallet_gate_set_session_hooks(&kHooks);
}

// ---------------------------------------------------------------------------
// Key holder

CoreResult t10_key_set(const uint8_t key[T10_KEY_SIZE], const uint8_t salt[T10_SALT_SIZE]) {
  if (key == nullptr || salt == nullptr) return RESULT_INVALID_PARAM;
  // Key and salt change under one lock, so a reader cannot pair a new key with an old salt.
  std::lock_guard<std::mutex> lock(g_key_mutex);
  memcpy(g_held_key, key, T10_KEY_SIZE);
  memcpy(g_held_salt, salt, T10_SALT_SIZE);
  g_key_held = true;
  return RESULT_SUCCESS;
}

CoreResult t10_key_get(uint8_t key_out[T10_KEY_SIZE], uint8_t salt_out[T10_SALT_SIZE]) {
  if (key_out == nullptr || salt_out == nullptr) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_key_mutex);
  // Neither output is written when no key is held.
  if (!g_key_held) return RESULT_NOT_FOUND;
  memcpy(key_out, g_held_key, T10_KEY_SIZE);
  memcpy(salt_out, g_held_salt, T10_SALT_SIZE);
  return RESULT_SUCCESS;
}

bool t10_key_is_held() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  return g_key_held;
}

void t10_key_clear() {
  std::lock_guard<std::mutex> lock(g_key_mutex);
  crypto_wipe(g_held_key, sizeof g_held_key);
  crypto_wipe(g_held_salt, sizeof g_held_salt);
  g_key_held = false;
}

void t10_key_destroy() { t10_key_clear(); }

// ---------------------------------------------------------------------------
// Queries

T10SessionState t10_session_state() {
  SessionLock lock;
  return g_session.state;
}

uint64_t t10_session_generation() {
  SessionLock lock;
  return g_session.generation;
}

bool t10_session_is_confirmed() { return t10_session_state() == T10_CONFIRMED; }

bool t10_session_is_establishing_ready() {
  SessionLock lock;
  // The flag stays set after t10_begin_establish, so the state must be tested too: a ready key is
  // waiting only in NO_KEY.
  return g_session.establishing_ready && g_session.state == T10_NO_KEY;
}

// Answers true while the cache is invalid, so an unknown wallet is treated as encrypted.
bool t10_wallet_has_encrypted_files() {
  SessionLock lock;
  return g_session.files_cache_valid ? g_session.has_encrypted : true;
}

bool t10_encrypted_cache_is_valid() {
  SessionLock lock;
  return g_session.files_cache_valid;
}

void t10_encrypted_cache_invalidate() {
  SessionLock lock;
  g_session.files_cache_valid = false;
}

// Gives the count from the last stored scan, also after the cache was invalidated.
int t10_salt_count() {
  SessionLock lock;
  return g_session.salt_count;
}

void t10_encrypted_cache_store(const T10ScanResult* result) {
  // An incomplete scan may have missed encrypted files, and storing it could record "none"
  // wrongly.
  if (result == nullptr || !result->complete) return;
  SessionLock lock;
  g_session.files_cache_valid = true;
  g_session.has_encrypted = wallets_encrypted(*result);
  g_session.salt_count = static_cast<int>(result->salt_count);
}

CoreResult t10_refresh_encrypted_cache() {
  T10ScanResult scan;
  CoreResult rc = run_scan(&scan, nullptr, 0);
  if (rc == RESULT_SUCCESS && scan.complete) {
    t10_encrypted_cache_store(&scan);
    return RESULT_SUCCESS;
  }
  {
    SessionLock lock;
    // The forced true is stored as a valid answer, so queries report encrypted files until a later
    // scan, invalidation or session change replaces it. The salt count keeps its previous value.
    g_session.files_cache_valid = true;
    g_session.has_encrypted = true;
  }
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "T10-SESSION: refresh_encrypted_cache scan failed (%d) — cache forced TRUE (fail closed)", rc);
    return rc;
  }
  log_error(LOG_CMD, "T10-SESSION: refresh_encrypted_cache incomplete scan — cache forced TRUE (fail closed)");
  return RESULT_ERROR;
}

// ---------------------------------------------------------------------------
// Authority

CoreResult t10_authority_capture(T10Authority* token) {
  if (token == nullptr) return RESULT_INVALID_PARAM;
  // Wiping first means each failure below leaves the caller with an invalid token instead of an
  // old one.
  t10_authority_wipe(token);
  SessionLock lock;
  // CANDIDATE is refused: a key not yet proven may read coins but gives no authority to write
  // them.
  if (g_session.state != T10_ESTABLISHING && g_session.state != T10_CONFIRMED) return RESULT_LOCKED;
  // The key is copied while the session mutex is held, so it belongs to the generation recorded
  // below.
  if (t10_key_get(token->key, token->salt) != RESULT_SUCCESS) {
    t10_authority_wipe(token);
    return RESULT_LOCKED;
  }
  token->generation = g_session.generation;
  token->op_id = g_session.state == T10_ESTABLISHING ? g_session.op_id : 0;
  token->valid = 1;
  return RESULT_SUCCESS;
}

// The answer holds only for the moment of the call. A write that depends on it has to run inside
// t10_commit_fence_enter, which keeps the session from changing.
bool t10_authority_is_valid(const T10Authority* token) {
  if (token == nullptr || !token->valid) return false;
  SessionLock lock;
  return token_matches_locked(token);
}

bool t10_authority_check(const T10Authority* token) { return t10_authority_is_valid(token); }

void t10_authority_wipe(T10Authority* token) {
  if (token != nullptr) crypto_wipe(token, sizeof *token);
}

// ---------------------------------------------------------------------------
// Commit fence

CoreResult t10_commit_fence_enter(const T10Authority* token) {
  if (token == nullptr || !token->valid) return RESULT_INVALID_PARAM;
  // The gate comes before the session mutex, in the same order as t10_unlock_with_password;
  // reversing it could deadlock the two.
  CoreResult rc = wallet_gate_enter_shared(token);
  if (rc != RESULT_SUCCESS) return rc;
  // Locked by hand because the mutex must stay held after this function returns. A nested entry on
  // the same thread already has it.
  if (t_fence_depth == 0) g_session_mutex.lock();
  // Checked with the mutex held, so a matching token cannot be made stale by another thread before
  // the fence is left.
  if (!token_matches_locked(token)) {
    if (t_fence_depth == 0) g_session_mutex.unlock();
    wallet_gate_leave();
    return RESULT_CANCELLED;
  }
  ++t_fence_depth;
  wallet_gate_set_bypass(true);
  return RESULT_SUCCESS;
}

// Call once for each successful enter, on the same thread. Two nested enters take the depth to 2;
// the first leave brings it to 1 and keeps the mutex, the second reaches 0 and unlocks it. The
// gate is left each time.
void t10_commit_fence_leave() {
  if (t_fence_depth == 0) return;
  if (--t_fence_depth == 0) {
    wallet_gate_set_bypass(false);
    g_session_mutex.unlock();
  }
  wallet_gate_leave();
}

// ---------------------------------------------------------------------------
// Key lookup

CoreResult t10_key_for_salt(const uint8_t salt[T10_SALT_SIZE], uint8_t key_out[T10_KEY_SIZE]) {
  if (salt == nullptr || key_out == nullptr) return RESULT_INVALID_PARAM;
  {
    // The block releases g_key_mutex before the session lock is taken; holding both in this order
    // would invert the lock order and could deadlock.
    std::lock_guard<std::mutex> lock(g_key_mutex);
    if (g_key_held && memcmp(g_held_salt, salt, T10_SALT_SIZE) == 0) {
      memcpy(key_out, g_held_key, T10_KEY_SIZE);
      return RESULT_SUCCESS;
    }
  }
  SessionLock lock;
  // A ready key waiting for the first encryption is in the cache already, but it is not handed out
  // while the state is NO_KEY.
  if (g_session.state == T10_NO_KEY) return RESULT_LOCKED;
  const CacheEntry* entry = g_session.cache.find(salt);
  // A missing salt is never derived here, since the password is gone by then; it has to be covered
  // during the load.
  if (entry == nullptr) return RESULT_LOCKED;
  memcpy(key_out, entry->key, T10_KEY_SIZE);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Load password

CoreResult t10_load_password(const char* password, T10LoadResult* result) {
  fill_result(result, t10_session_state(), 0, 0, 0);
  size_t length = 0;
  if (!check_password(password, &length)) return RESULT_INVALID_PARAM;
  // All derivations below read this private copy, which is wiped as soon as the last one is done;
  // the Wiper covers the early returns.
  char copy[T10_PASSWORD_MAX + 1];
  Wiper<char> wipe_copy{copy, sizeof copy};
  memcpy(copy, password, length);
  copy[length] = '\0';

  // Noted before the slow scan and derivation. If a logout raises it from 7 to 8 meanwhile, the
  // comparison under the lock fails and the new key is discarded, so the logout stands.
  uint64_t generation = t10_session_generation();

  T10ScanResult scan;
  char first[WALLET_PATH_SIZE];
  CoreResult rc = run_scan(&scan, first, sizeof first);
  if (rc == RESULT_SUCCESS) t10_encrypted_cache_store(&scan);
  if (rc != RESULT_SUCCESS || !scan.complete) {
    log_error(LOG_CMD, "T10-SESSION: PD-7 scan incomplete — refusing load");
    return fail_load(rc != RESULT_SUCCESS ? rc : RESULT_ERROR, result);
  }
  // A damaged file may be an encrypted coin, so the wallet must not pass for unencrypted and get a
  // fresh salt. With three valid files and one corrupt, the load goes on using the valid ones.
  if (scan.type10_count == 0 && scan.corrupt_count > 0) {
    log_error(LOG_CMD, "T10-SESSION: corrupt Type 10 present (%d) with no valid Type 10 — refusing establishment",
              static_cast<int>(scan.corrupt_count));
    return fail_load(RESULT_CORRUPT_FILE, result);
  }

  uint8_t salt[T10_SALT_SIZE];
  uint8_t key[T10_KEY_SIZE];
  Wiper<uint8_t> wipe_key{key, sizeof key};

  if (!wallets_encrypted(scan)) {
    // No encrypted coin yet: a fresh salt, and the key waits for the first
    // encryption.
    rc = crypto_random_bytes(salt, sizeof salt);
    if (rc == RESULT_SUCCESS) rc = derive(copy, length, salt, key);
    crypto_wipe(copy, sizeof copy);
    if (rc != RESULT_SUCCESS) return fail_load(rc, result);
    SessionLock lock;
    if (g_session.generation != generation) {
      log_warn(LOG_CMD, "T10-SESSION: load-password epoch mismatch (establishing_ready) — cancelled");
      fill_result(result, g_session.state, 0, 0, 0);
      return RESULT_CANCELLED;
    }
    // Replaces whatever session was there before, so older keys are gone from the cache here and
    // from the key holder below.
    g_session.cache.wipe();
    g_session.cache.set_primary(salt, key);
    g_session.establishing_ready = true;
    // The state stays NO_KEY although a key exists: nothing has been encrypted with it yet, and
    // t10_begin_establish is what puts it to use.
    g_session.state = T10_NO_KEY;
    g_session.op_id = 0;
    g_session.cache_loaded = false;
    ++g_session.generation;
    t10_key_clear();
    log_info(LOG_CMD, "T10-SESSION: load-password establishing_ready (no Type 10 files in PD-7 scope)");
    fill_result(result, T10_NO_KEY, 0, 0, 0);
    return RESULT_SUCCESS;
  }

  // Encrypted coins exist: the primary key from the first file's salt (the
  // check record's when every coin was spent), then one key per further
  // salt, so no later read ever derives.
  T10SessionHooks h = hooks();
  if (scan.type10_count > 0) {
    rc = h.read_salt_checked != nullptr ? h.read_salt_checked(first, salt) : RESULT_NOT_SUPPORTED;
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "T10-SESSION: failed to read salt from %s (%d)", first, rc);
      return fail_load(rc, result);
    }
  } else {
    memcpy(salt, scan.check_salt, sizeof salt);
    // From here on this is only a label for the log, not a path; confirm_candidate looks for its
    // own file.
    snprintf(first, sizeof first, "%s", "the session check record");
  }
  rc = derive(copy, length, salt, key);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "T10-SESSION: t10_derive_key failed (%d)", rc);
    return fail_load(rc, result);
  }
  // Keys gather in a local cache so the session is untouched until all of them are ready; on
  // failure its destructor wipes them.
  KeyCache derived;
  derived.set_primary(salt, key);
  rc = derive_wallet_salts(copy, length, &derived);
  // The check record judges the key only with a key for its own salt.
  if (rc == RESULT_SUCCESS && scan.check_records > 0 && derived.find(scan.check_salt) == nullptr) {
    uint8_t record_key[T10_KEY_SIZE];
    Wiper<uint8_t> wipe_record_key{record_key, sizeof record_key};
    rc = derive(copy, length, scan.check_salt, record_key);
    if (rc == RESULT_SUCCESS) rc = derived.add(scan.check_salt, record_key);
  }
  crypto_wipe(copy, sizeof copy);
  if (rc != RESULT_SUCCESS) return fail_load(rc, result);

  uint64_t candidate_generation;
  {
    SessionLock lock;
    if (g_session.generation != generation) {
      log_warn(LOG_CMD, "T10-SESSION: load-password epoch mismatch after KDF — discarding derived key");
      fill_result(result, g_session.state, 0, 0, 0);
      return RESULT_CANCELLED;
    }
    // Holder, cache, state and generation change under one session lock, so a token captured at
    // any time sees them agree.
    t10_key_set(key, salt);
    g_session.cache.take(derived);
    g_session.cache_loaded = true;
    memcpy(g_session.current_salt, salt, sizeof salt);
    g_session.establishing_ready = false;
    g_session.state = T10_CANDIDATE;
    g_session.op_id = 0;
    // Confirmation runs after the lock is released and acts only if the session still has this
    // generation.
    candidate_generation = ++g_session.generation;
  }
  log_debug(LOG_CMD, "T10-SESSION: key derived from %s → CANDIDATE gen=%llu; confirming", first,
            static_cast<unsigned long long>(candidate_generation));

  rc = confirm_candidate(candidate_generation, result);
  // Only a rejected password counts as failure. An unreadable probe coin, an undecided vote or a
  // session that moved on all return RESULT_SUCCESS, so callers must look at the state in the
  // result.
  return rc == RESULT_KEY_UNCONFIRMED ? rc : RESULT_SUCCESS;
}

// Holds the gate exclusively for the whole load, confirmation included. The caller's buffer must
// be writable and zero-terminated, because it is wiped even when the gate refuses entry.
CoreResult t10_unlock_with_password(char* password, T10LoadResult* result) {
  CoreResult rc = wallet_gate_enter_exclusive_unchecked();
  if (rc == RESULT_SUCCESS) {
    rc = t10_load_password(password, result);
    wallet_gate_leave();
  }
  if (password != nullptr) crypto_wipe(password, strlen(password));
  return rc;
}

// Repeats the proof with keys already in the cache, so no password is needed, for instance after
// the nodes could not be reached.
CoreResult t10_reconfirm_candidate(T10LoadResult* result) {
  uint64_t generation;
  {
    SessionLock lock;
    fill_result(result, g_session.state, 0, 0, 0);
    // Every state but CANDIDATE ends here, CONFIRMED included; the result tells the caller which
    // one it is.
    if (g_session.state != T10_CANDIDATE) return RESULT_KEY_UNCONFIRMED;
    generation = g_session.generation;
  }
  T10ScanResult scan;
  char first[WALLET_PATH_SIZE];
  CoreResult rc = run_scan(&scan, first, sizeof first);
  if (rc != RESULT_SUCCESS || !scan.complete || !wallets_encrypted(scan)) return RESULT_ERROR;
  return confirm_candidate(generation, result);
}

// ---------------------------------------------------------------------------
// First encryption

CoreResult t10_begin_establish() {
  uint64_t generation;
  {
    SessionLock lock;
    // The ready key comes from a load that found nothing encrypted, or survives from a rolled-back
    // attempt.
    if (!g_session.establishing_ready || !g_session.cache.table[0].used) return RESULT_LOCKED;
    if (g_session.state != T10_NO_KEY) return RESULT_INVALID_PARAM;
    generation = g_session.generation;
  }
  T10ScanResult scan;
  CoreResult rc = run_scan(&scan, nullptr, 0);
  if (rc != RESULT_SUCCESS || !scan.complete) return RESULT_ERROR;
  if (scan.corrupt_count > 0) return RESULT_CORRUPT_FILE;
  // Encrypted files have appeared since the key was derived, and it was never tested against them;
  // a new load has to judge the password instead.
  if (wallets_encrypted(scan)) return RESULT_INVALID_PARAM;

  SessionLock lock;
  // The scan ran unlocked, so each condition from the first check is tested again before anything
  // changes.
  if (g_session.generation != generation || g_session.state != T10_NO_KEY || !g_session.establishing_ready) {
    log_warn(LOG_CMD, "T10-SESSION: begin_establish epoch/state mismatch — cancelled (no state change)");
    return RESULT_CANCELLED;
  }
  // Refers to cache entry 0 itself, which is why only the other entries are wiped below. That
  // entry also lets a rollback be followed by another attempt.
  const CacheEntry& ready = g_session.cache.table[0];
  t10_key_set(ready.key, ready.salt);
  g_session.cache_loaded = true;
  memcpy(g_session.current_salt, ready.salt, T10_SALT_SIZE);
  g_session.cache.wipe_except_primary();
  g_session.op_id = g_session.next_op_id;
  // Skips 0, which stands for no operation: after UINT64_MAX the next id is 1.
  g_session.next_op_id = g_session.next_op_id == UINT64_MAX ? 1 : g_session.next_op_id + 1;
  g_session.state = T10_ESTABLISHING;
  ++g_session.generation;
  log_info(LOG_CMD, "T10-SESSION: begin_establish → ESTABLISHING op_id=%llu (epoch salt minted)",
           static_cast<unsigned long long>(g_session.op_id));
  return RESULT_SUCCESS;
}

CoreResult t10_confirm_established(const T10Authority* token) {
  if (token == nullptr || !token->valid) return RESULT_INVALID_PARAM;
  {
    SessionLock lock;
    // The state needs its own test because token_matches_locked also accepts tokens of a CONFIRMED
    // session.
    if (g_session.state != T10_ESTABLISHING || !token_matches_locked(token)) {
      log_warn(LOG_CMD, "T10-SESSION: confirm_established refused — authority/state mismatch");
      return RESULT_CANCELLED;
    }
    g_session.state = T10_CONFIRMED;
    g_session.op_id = 0;
    g_session.has_encrypted = true;
    // The token passed in is stale from here on; further writes need a newly captured one.
    ++g_session.generation;
    log_info(LOG_CMD, "T10-SESSION: confirm_established → CONFIRMED");
  }
  // Runs after the lock is released because it scans the wallets. Its result is ignored: a failed
  // scan leaves the cache saying encrypted, which suits a session that has just encrypted.
  t10_refresh_encrypted_cache();
  return RESULT_SUCCESS;
}

CoreResult t10_rollback_establish(const T10Authority* token) {
  if (token == nullptr || !token->valid) return RESULT_INVALID_PARAM;
  {
    SessionLock lock;
    // A late rollback from an older attempt fails this test and so cannot undo a newer one.
    if (g_session.state != T10_ESTABLISHING || !token_matches_locked(token)) {
      log_warn(LOG_CMD,
               "T10-SESSION: rollback_establish no-op — authority/state mismatch (newer establishment preserved)");
      return RESULT_KEY_UNCONFIRMED;
    }
    // Clears the held key and makes the token stale but keeps cache entry 0. t10_begin_establish
    // can then run again, provided its scan finds no encrypted or corrupt file left by this
    // attempt.
    drop_to_no_key_locked();
    log_warn(LOG_CMD,
             "T10-SESSION: rollback_establish → NO_KEY (derived key retained; partial Type 10 may remain — retry via "
             "CONFIRMED encrypt)");
  }
  t10_refresh_encrypted_cache();
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Leaving

void t10_after_full_decrypt() {
  {
    SessionLock lock;
    reset_locked();
    // A provisional answer until the rescan below, which sets it back to true if files or a check
    // record remain or the scan is incomplete.
    g_session.has_encrypted = false;
    g_session.salt_count = 0;
    log_info(LOG_CMD, "T10-SESSION: after_full_decrypt → NO_KEY (PD-5)");
  }
  t10_refresh_encrypted_cache();
}

// The generation increment also cancels loads and confirmations in progress. What is known about
// encrypted files is kept, as the files themselves have not changed.
void t10_logout() {
  SessionLock lock;
  reset_locked();
  log_info(LOG_CMD, "T10-SESSION: logout → NO_KEY (gen bumped)");
}

// ---------------------------------------------------------------------------
// Test builds

#ifdef OMBRIX_FAILPOINTS
uint64_t t10_session_test_derive_count() { return g_derive_count.load(); }

// Lets a test start near UINT64_MAX and reach the wrap in t10_begin_establish.
void t10_session_test_set_next_op_id(uint64_t op_id) {
  SessionLock lock;
  g_session.next_op_id = op_id;
}

void t10_session_test_reset() {
  {
    SessionLock lock;
    reset_locked();
    // Must follow reset_locked, which raises the generation itself.
    g_session.generation = 0;
    g_session.next_op_id = 1;
    g_session.files_cache_valid = false;
    g_session.has_encrypted = false;
    g_session.salt_count = 0;
  }
  t10_session_set_hooks(nullptr);
  // Stored directly because t10_set_post_confirm_hook ignores null and would keep the earlier
  // hook.
  g_post_confirm.store(nullptr);
}
#endif
