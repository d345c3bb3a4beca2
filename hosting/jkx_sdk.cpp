/*
 * Keeps one process-wide instance that picks two key coins from the wallets and lends them, as
 * per-node key material, to ticket redemption and secret provisioning. Starting or refreshing
 * merges wallets into the registry, gathers candidate coins, chooses two with the most passing
 * nodes in common and stores keys and status under the instance lock. Each node operation acquires
 * a lease, a private copy of keys and transport, runs without the lock, then releases it and so
 * frees a slot. The order is create, start, operations, stop, destroy; stop waits until leases and
 * waiting callers are gone before it lets go of the transport.
 */
#include "hosting/jkx_sdk.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "coins/coin_file.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"

// Fails the build when a changed field or new padding alters the size.
static_assert(sizeof(JkxSdkStatus) == 32, "JkxSdkStatus is 32 bytes");

// The fields above the lock are set in jkx_sdk_create and only read until jkx_sdk_destroy, which
// is why jkx_sdk_refresh can use them while it does not hold the lock.
struct JkxSdk {
  char wallets_root[JKX_SDK_WALLETS_ROOT_MAX + 1];  // empty: the data folder
  int32_t timeout_ms;
  bool allow_duplicate;
  int32_t max_concurrent;
  bool pin_key_a;
  int8_t pinned_denomination;
  uint32_t pinned_serial;

  std::mutex lock;
  std::condition_variable changed;  // users, waiters or started changed
  // Guarded by `lock`:
  bool started;
  // Leases handed out and not yet released; jkx_sdk_acquire keeps the number at or below
  // max_concurrent.
  int users;
  // Callers blocked in jkx_sdk_acquire. jkx_sdk_stop waits for them too, because a woken caller
  // still has to take the lock and read this struct.
  int waiters;
  bool owns_transport;  // start initialised the node transport
  TransportOps transport;
  EncryptionKeyCoin key_a;
  EncryptionKeyCoin key_b;
  bool have_keys;
  JkxSdkStatus status;
};

namespace {

// The registered instance, or null. Public calls compare their pointer with it before following
// it, so null or a pointer to something else is refused without being read.
std::atomic<JkxSdk*> g_instance{nullptr};

bool registered(const JkxSdk* sdk) { return sdk != nullptr && g_instance.load() == sdk; }

int popcount25(uint32_t bits) { return jkx_mask_count(bits); }

bool same_coin(const JkxSdkCandidate& a, const JkxSdkCandidate& b) {
  return a.denomination == b.denomination && a.serial == b.serial;
}

// Whether a find of `n` common nodes replaces the kept one: a first find
// with a new best count (at least 13) always does; the k-th find with the
// best count so far does with probability 1/k, so equals win alike.
bool keep_find(int n, int* best, int* ties) {
  if (n < COIN_NODE_QUORUM || n < *best) return false;
  if (n > *best) {
    *best = n;
    *ties = 1;
    return true;
  }
  // Example with three finds of 15 nodes: the second replaces the first with probability 1/2 and
  // the third replaces the kept one with 1/3, so the first survives with 1/2 * 2/3 = 1/3, the same
  // chance as the others.
  uint32_t r = 0;
  platform_random_bytes(&r, sizeof r);
  return r % (uint32_t)++*ties == 0;
}

// ---------------------------------------------------------------------------
// Node transport operations of the instance

CoreResult jkx_sdk_node_send_cb(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                         uint32_t call_id, uint64_t response_limit, TransportResult* result, void*) {
  if (node_index < 0 || node_index >= JKX_NODE_COUNT || !result) return RESULT_INVALID_PARAM;
  const CoreResult rc =
      transport_request_node(node_index, kind, frame, length, timeout_ms, call_id, response_limit, result);
  // Recorded whatever the return code is, so the node's record also sees timeouts and missing
  // answers.
  transport_node_record_result(node_index, result->elapsed_ms, result->received != 0, result->timed_out != 0);
  return rc;
}
void sdk_cancel(uint32_t call_id, void*) { transport_cancel_call(call_id); }
CoreResult sdk_endpoint(int node_index, NodeEndpoint* out, void*) { return transport_node_get_endpoint(node_index, out); }
bool sdk_available(int node_index, void*) { return transport_node_is_available(node_index); }

void install_transport(JkxSdk* sdk) {
  memset(&sdk->transport, 0, sizeof sdk->transport);
  sdk->transport.send_node = jkx_sdk_node_send_cb;
  sdk->transport.cancel_call = sdk_cancel;
  sdk->transport.get_endpoint = sdk_endpoint;
  sdk->transport.node_available = sdk_available;
}

// Shuts the transport down only when this instance brought it up; otherwise other code in the
// process may still be using it.
void release_transport(JkxSdk* sdk) {
  if (sdk->owns_transport) transport_shutdown();
  sdk->owns_transport = false;
  memset(&sdk->transport, 0, sizeof sdk->transport);
}

// ---------------------------------------------------------------------------
// Key-state computation

struct Candidate {
  EncryptionKeyCoin coin;
  // Bit i stands for node i. It comes from the coin file, through jkx_sdk_load_key_coin, and not
  // from the key query.
  uint32_t pass_bitmap;
};

// What a computation found: the keys (when the state is not
// NEEDS_PROVISIONING) and the status. Key material.
struct KeyChoice {
  EncryptionKeyCoin key_a;
  EncryptionKeyCoin key_b;
  bool have_keys;
  JkxSdkStatus status;
};

void wipe_choice(KeyChoice* choice) { crypto_wipe(choice, sizeof *choice); }

// Reads the candidate's coin file from its wallet's Bank, else Fracked
// folder, and takes its pass bitmap from the stored node statuses. False
// when no file of that name holds that coin.
bool jkx_sdk_load_key_coin(Candidate* candidate) {
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    char dir[WALLET_PATH_SIZE];
    if (wallet_folder_path(candidate->coin.wallet_path, folder, dir, sizeof dir) != RESULT_SUCCESS) continue;
    const std::string path = std::string(dir) + "/" + candidate->coin.file_name;
    CoinRecord record;
    memset(&record, 0, sizeof record);
    // The file name does not prove the content: the coin read must match both numbers from the
    // query, or the next folder is tried.
    const bool ok = coin_file_read(path.c_str(), &record) == RESULT_SUCCESS &&
                    record.denomination == candidate->coin.denomination &&
                    record.serial_number == candidate->coin.serial_number;
    if (ok) {
      candidate->pass_bitmap = 0;
      for (int i = 0; i < JKX_NODE_COUNT; i++) {
        // Example: authentic on nodes 0, 1 and 3 only gives 1 + 2 + 8 = 0x0000000B.
        if (coin_node_status_verdict(record.node_status[i]) == COIN_VERDICT_AUTHENTIC) candidate->pass_bitmap |= 1u << i;
      }
    }
    // The record holds the coin's authenticity numbers, so it is wiped after each attempt, a
    // failed read included.
    crypto_wipe(&record, sizeof record);
    if (ok) return true;
  }
  return false;
}

void query_defaults(EncryptionKeyQuery* q) {
  encryption_key_query_init(q);
  q->search_other_wallets = true;
  q->allow_fracked = true;
  // The nodes two coins have in common cannot outnumber either coin's own passes, so a coin below
  // the quorum could never be part of a usable pair.
  q->min_passes = COIN_NODE_QUORUM;
}

// Up to JKX_SDK_MAX_CANDIDATES key coins into `cands` (the pinned coin first
// when pinned). RESULT_SUCCESS (count may be 0; a pinned coin that cannot be
// found gives 0), or a query's error.
CoreResult gather_candidates(const JkxSdk* sdk, Candidate* cands, int* count) {
  *count = 0;
  // Every coin found so far, readable or not, is excluded from later queries.
  enum { MAX_QUERIES = 4 * JKX_SDK_MAX_CANDIDATES };
  // Cannot overflow: one pinned entry plus at most MAX_QUERIES - 1 queries, each adding one entry,
  // fill exactly MAX_QUERIES places.
  KeyCoinId excluded[MAX_QUERIES];
  size_t excluded_count = 0;
  if (sdk->pin_key_a) {
    const KeyCoinId pinned = {sdk->pinned_denomination, sdk->pinned_serial};
    EncryptionKeyQuery q;
    query_defaults(&q);
    q.required_coin = &pinned;
    CoreResult rc = encryption_key_get(&q, &cands[0].coin);
    // No other coin may stand in for a missing pinned one, so the search ends here with count 0,
    // and the caller ends up without keys instead of with an error.
    if (rc == RESULT_NOT_FOUND) return RESULT_SUCCESS;
    if (rc != RESULT_SUCCESS) return rc;
    if (!jkx_sdk_load_key_coin(&cands[0])) return RESULT_SUCCESS;
    excluded[excluded_count++] = pinned;
    *count = 1;
  }
  // Stops at a full list, at the first query that finds nothing, or at the query limit. The limit
  // bounds the work when many of the coins found turn out to have no matching file.
  for (int queries = 0; *count < JKX_SDK_MAX_CANDIDATES && queries < MAX_QUERIES - 1; queries++) {
    EncryptionKeyQuery q;
    query_defaults(&q);
    q.random_tie_break = 1;
    q.excluded_coins = excluded;
    q.excluded_coin_count = excluded_count;
    Candidate* c = &cands[*count];
    const CoreResult rc = encryption_key_get(&q, &c->coin);
    if (rc == RESULT_NOT_FOUND) break;
    if (rc != RESULT_SUCCESS) return rc;
    // Excluded before the file is read; otherwise the next query could return the same unreadable
    // coin and the loop would make no progress.
    excluded[excluded_count++] = {c->coin.denomination, c->coin.serial_number};
    if (jkx_sdk_load_key_coin(c)) {
      (*count)++;
    } else {
      // The count stays as it is, so the next query reuses this slot; its key bytes are cleared
      // first.
      encryption_key_result_clear(&c->coin);
    }
  }
  return RESULT_SUCCESS;
}

// Gathers the candidates, chooses two and copies out their keys with the status. Finding no usable
// pair is not an error: the call returns RESULT_SUCCESS with have_keys false and a zeroed status.
CoreResult jkx_sdk_compute_state(const JkxSdk* sdk, KeyChoice* out) {
  memset(out, 0, sizeof *out);
  std::unique_ptr<Candidate[]> cands(new (std::nothrow) Candidate[JKX_SDK_MAX_CANDIDATES]);
  if (!cands) return RESULT_MEMORY_ERROR;
  memset(cands.get(), 0, sizeof(Candidate) * JKX_SDK_MAX_CANDIDATES);
  int count = 0;
  CoreResult rc = gather_candidates(sdk, cands.get(), &count);
  if (rc == RESULT_SUCCESS && count > 0) {
    // The choosers see only coin numbers and pass bits; the authenticity numbers stay in `cands`.
    JkxSdkCandidate views[JKX_SDK_MAX_CANDIDATES];
    for (int i = 0; i < count; i++)
      views[i] = {cands[i].coin.denomination, cands[i].coin.serial_number, cands[i].pass_bitmap};
    JkxSdkChoice choice;
    // With a pin, candidate 0 is the pinned coin and has to be key A, so only its partner is open.
    // Without one, any two candidates can form the pair.
    const bool found = sdk->pin_key_a ? jkx_sdk_choose_partner(views, count, sdk->allow_duplicate, &choice)
                                      : jkx_sdk_choose_pair(views, count, sdk->allow_duplicate, &choice);
    if (found) {
      out->key_a = cands[choice.key_a].coin;
      out->key_b = cands[choice.key_b].coin;
      out->have_keys = true;
      JkxSdkStatus& s = out->status;
      // Healthy needs all 25 nodes in common. From 24 down to 13 the keys are still handed out,
      // but the state is degraded.
      s.state = choice.common == JKX_NODE_MASK_ALL ? JKX_SDK_HEALTHY : JKX_SDK_DEGRADED;
      s.common = (uint32_t)popcount25(choice.common);
      s.bitmap = choice.common;
      s.duplicate = choice.duplicate;
      // Widened with its sign, so the cast back to int32_t in the log gives the same number: -1 is
      // stored as 0xFFFFFFFF.
      s.key_a_denomination = (uint32_t)(int32_t)out->key_a.denomination;
      s.key_a_serial = out->key_a.serial_number;
      s.key_b_denomination = (uint32_t)(int32_t)out->key_b.denomination;
      s.key_b_serial = out->key_b.serial_number;
    }
  }
  // Reached on failure as well, since candidates gathered before an error and those not chosen
  // hold keys too. The chosen two have been copied to `out` by now.
  crypto_wipe(cands.get(), sizeof(Candidate) * JKX_SDK_MAX_CANDIDATES);
  return rc;
}

// Under the lock: the choice replaces the instance's keys and status
// (the choice is wiped).
void jkx_sdk_state_set(JkxSdk* sdk, KeyChoice* choice, bool forced) {
  const uint32_t previous = sdk->status.state;
  // Running operations are not affected: they work on the copies in their leases.
  encryption_key_result_clear(&sdk->key_a);
  encryption_key_result_clear(&sdk->key_b);
  sdk->key_a = choice->key_a;
  sdk->key_b = choice->key_b;
  sdk->have_keys = choice->have_keys;
  sdk->status = choice->status;
  wipe_choice(choice);
  const JkxSdkStatus& s = sdk->status;
  // A refresh that ends in the same state is not logged, even when the coins or the common count
  // changed. The line names coins by denomination and serial and carries no authenticity numbers.
  if (forced || s.state != previous) {
    log_info(LOG_CMD, "JKX-SDK state %s -> %s common=%d bitmap=0x%08X keys=DN%d.%u/DN%d.%u duplicate=%d",
             jkx_sdk_state_name(previous), jkx_sdk_state_name(s.state), (int)s.common, s.bitmap,
             (int)(int32_t)s.key_a_denomination, s.key_a_serial, (int)(int32_t)s.key_b_denomination, s.key_b_serial,
             (int)s.duplicate);
  }
}

// The hosting wallets are added to the process's registry, never put in its
// place: inside the desktop the running core keeps every wallet it knows.
CoreResult load_registry(const JkxSdk* sdk) {
  if (sdk->wallets_root[0] != '\0') return wallet_registry_merge(sdk->wallets_root);
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  return wallet_registry_merge(data);
}

// ---------------------------------------------------------------------------
// Acquire and release

// A copy of what one node exchange needs, taken under the lock. Key material.
struct Lease {
  TransportOps transport;
  int32_t timeout_ms;
  KeyMaterial keys[JKX_NODE_COUNT];
  // The coin behind key A, kept so that jkx_sdk_provision can compare it with the identity without
  // taking the lock again.
  int8_t key_a_denomination;
  uint32_t key_a_serial;
};

// Hands out one node's entry, with the lease passed as `user`. It reads nothing but the lease, so
// it needs no lock, and a refresh during an operation cannot mix old and new keys.
CoreResult jkx_sdk_key_material_cb(int node_index, KeyMaterial* out, void* user) {
  if (node_index < 0 || node_index >= JKX_NODE_COUNT || !out || !user) return RESULT_INVALID_PARAM;
  *out = static_cast<const Lease*>(user)->keys[node_index];
  return RESULT_SUCCESS;
}

// Waits for a free slot, then copies keys and transport into the lease. Each success needs exactly
// one jkx_sdk_release, or jkx_sdk_stop would wait forever; after a failure nothing is counted and
// no release is due.
CoreResult jkx_sdk_acquire(JkxSdk* sdk, Lease* lease) {
  std::unique_lock<std::mutex> lk(sdk->lock);
  if (!sdk->started) return RESULT_NOT_FOUND;
  bool waited = false;
  // Tested again after each wake-up, because another caller may have taken the slot. With
  // max_concurrent 2 and two leases out, a third caller waits until users drops to 1. It also
  // leaves the loop when the instance stops or has lost its keys.
  while (sdk->started && sdk->status.state != JKX_SDK_NEEDS_PROVISIONING && sdk->users >= sdk->max_concurrent) {
    // Counted once per caller, however often the loop wakes, to match the single decrement below.
    if (!waited) sdk->waiters++;
    waited = true;
    sdk->changed.wait(lk);
  }
  if (waited) {
    sdk->waiters--;
    // jkx_sdk_stop may be waiting for this very count to reach 0.
    sdk->changed.notify_all();
  }
  // The lock was given up while waiting, so the check at the top may no longer hold.
  if (!sdk->started) return RESULT_NOT_FOUND;
  if (sdk->status.state == JKX_SDK_NEEDS_PROVISIONING || !sdk->have_keys) return RESULT_NOT_FOUND;
  if (!sdk->key_a.found || !sdk->key_b.found) return RESULT_INVALID_PARAM;
  lease->transport = sdk->transport;
  lease->timeout_ms = sdk->timeout_ms;
  lease->key_a_denomination = sdk->key_a.denomination;
  lease->key_a_serial = sdk->key_a.serial_number;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    KeyMaterial& k = lease->keys[i];
    memset(&k, 0, sizeof k);
    k.kind = ENC_TYPE_COIN_PAIR;
    k.denomination_a = sdk->key_a.denomination;
    k.serial_a = sdk->key_a.serial_number;
    memcpy(k.key_a, sdk->key_a.an[i], sizeof k.key_a);
    k.denomination_b = sdk->key_b.denomination;
    k.serial_b = sdk->key_b.serial_number;
    memcpy(k.key_b, sdk->key_b.an[i], sizeof k.key_b);
    k.has_pair = 1;
  }
  // Comes after the last check that can fail, so no error path has to take it back.
  sdk->users++;
  return RESULT_SUCCESS;
}

void jkx_sdk_release(JkxSdk* sdk, Lease* lease) {
  // Done before the slot is given back, and without the lock, because the lease belongs to the
  // caller alone.
  crypto_wipe(lease, sizeof *lease);
  std::lock_guard<std::mutex> lk(sdk->lock);
  if (sdk->users > 0) sdk->users--;
  // Callers wanting a slot and jkx_sdk_stop wait on the same condition; waking just one could pick
  // a thread that cannot go on yet.
  sdk->changed.notify_all();
}

// The options point into the lease, so they may be used only until jkx_sdk_release wipes it.
JkxCallOptions call_options(Lease* lease) {
  JkxCallOptions o;
  memset(&o, 0, sizeof o);
  o.transport = &lease->transport;
  o.enc_type = ENC_TYPE_COIN_PAIR;
  o.key_provider = jkx_sdk_key_material_cb;
  o.key_provider_user = lease;
  o.timeout_ms = lease->timeout_ms;
  return o;
}

// A content-server identity: a serial other than 0 and 11 zero bytes.
bool identity_valid(const uint8_t identity[JKX_CS_ID_LEN]) {
  // Byte 0 holds the denomination, which is not checked here; bytes 1 to 4 hold the serial, high
  // byte first.
  if (!identity || be_get32(identity + 1) == 0) return false;
  for (int i = 5; i < JKX_CS_ID_LEN; i++) {
    if (identity[i] != 0) return false;
  }
  return true;
}

// Covers the returns on which jkx_sdk_acquire failed and no release runs. It wipes and frees the
// memory but does not give back a slot; that remains the task of jkx_sdk_release.
struct LeaseWiper {
  void operator()(Lease* l) const {
    crypto_wipe(l, sizeof *l);
    delete l;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle

void jkx_sdk_options_init(JkxSdkOptions* options) {
  if (!options) return;
  memset(options, 0, sizeof *options);
  options->timeout_ms = JKX_SDK_DEFAULT_TIMEOUT_MS;
  options->max_concurrent = JKX_SDK_DEFAULT_MAX_CONCURRENT;
}

// Checks the options and registers the instance; wallets and transport are left alone until
// jkx_sdk_start. A null `options` means the defaults, and a timeout or concurrency limit of 0 or
// less is replaced by its default.
CoreResult jkx_sdk_create(const JkxSdkOptions* options, JkxSdk** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  JkxSdkOptions o;
  jkx_sdk_options_init(&o);
  if (options) o = *options;
  if (o.wallets_root) {
    const size_t n = strlen(o.wallets_root);
    // Null stands for the data folder, so an empty string is refused instead of being taken for
    // it. A path over the limit is refused too, which keeps the copy below from being cut short.
    if (n == 0 || n > JKX_SDK_WALLETS_ROOT_MAX) return RESULT_INVALID_PARAM;
  }
  if (g_instance.load() != nullptr) return RESULT_BUSY;
  JkxSdk* sdk = new (std::nothrow) JkxSdk();
  if (!sdk) return RESULT_MEMORY_ERROR;
  if (o.wallets_root) str_copy_trunc(sdk->wallets_root, o.wallets_root, sizeof sdk->wallets_root);
  sdk->timeout_ms = o.timeout_ms > 0 ? o.timeout_ms : JKX_SDK_DEFAULT_TIMEOUT_MS;
  sdk->allow_duplicate = o.allow_duplicate;
  sdk->max_concurrent = o.max_concurrent > 0 ? o.max_concurrent : JKX_SDK_DEFAULT_MAX_CONCURRENT;
  sdk->pin_key_a = o.pin_key_a;
  sdk->pinned_denomination = o.pinned_denomination;
  sdk->pinned_serial = o.pinned_serial;
  JkxSdk* expected = nullptr;
  // Two callers can both get past the check above. The exchange lets one of them register; the
  // other deletes its instance, which nobody else has seen.
  if (!g_instance.compare_exchange_strong(expected, sdk)) {
    delete sdk;
    return RESULT_BUSY;
  }
  *out = sdk;
  return RESULT_SUCCESS;
}

// Holds the lock for the whole start, coin file reads included, so other calls that need the lock
// wait until the outcome is known. On failure the instance stays registered and may be started
// again.
CoreResult jkx_sdk_start(JkxSdk* sdk) {
  if (!registered(sdk)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lk(sdk->lock);
  if (sdk->started) return RESULT_BUSY;
  // Asked before transport_init, because afterwards it could no longer be told who brought the
  // transport up.
  const bool had_transport = transport_is_initialised();
  CoreResult rc = transport_init();
  if (rc != RESULT_SUCCESS) return rc;
  sdk->owns_transport = !had_transport;
  install_transport(sdk);
  KeyChoice choice;
  rc = load_registry(sdk);
  if (rc == RESULT_SUCCESS) rc = jkx_sdk_compute_state(sdk, &choice);
  if (rc != RESULT_SUCCESS) {
    wipe_choice(&choice);
    log_warn(LOG_CMD, "JKX-SDK start failed: %s", core_result_name(rc));
    release_transport(sdk);
    return rc;
  }
  sdk->started = true;
  jkx_sdk_state_set(sdk, &choice, true);
  return RESULT_SUCCESS;
}

CoreResult jkx_sdk_refresh(JkxSdk* sdk) {
  if (!registered(sdk)) return RESULT_INVALID_PARAM;
  {
    std::lock_guard<std::mutex> lk(sdk->lock);
    // Only an early exit that saves the file reads; the answer can change once the lock is
    // released, so it is asked again below.
    if (!sdk->started) return RESULT_NOT_FOUND;
  }
  // Coin files are read outside the lock; running operations keep the keys
  // they copied.
  KeyChoice choice;
  CoreResult rc = load_registry(sdk);
  if (rc == RESULT_SUCCESS) rc = jkx_sdk_compute_state(sdk, &choice);
  if (rc != RESULT_SUCCESS) {
    wipe_choice(&choice);
    return rc;
  }
  std::lock_guard<std::mutex> lk(sdk->lock);
  // The instance may have been stopped while the files were read. Storing the choice now would put
  // keys back into a stopped instance.
  if (!sdk->started) {
    wipe_choice(&choice);
    return RESULT_NOT_FOUND;
  }
  jkx_sdk_state_set(sdk, &choice, false);
  return RESULT_SUCCESS;
}

// Ends the operations, wipes the keys and zeroes the status. It blocks until running node calls
// have returned, so a thread that holds a lease must not call it. The instance stays registered
// and can be started again.
void jkx_sdk_stop(JkxSdk* sdk) {
  if (!registered(sdk)) return;
  std::unique_lock<std::mutex> lk(sdk->lock);
  const uint32_t previous = sdk->status.state;
  const bool was_started = sdk->started;
  if (was_started) {
    // Cleared before waiting: new callers are turned away and blocked ones leave with
    // RESULT_NOT_FOUND, so the number of users can only fall.
    sdk->started = false;
    sdk->changed.notify_all();
    // The wait gives up the lock, which jkx_sdk_release needs to count down. Only after the last
    // lease is back can the transport be released.
    sdk->changed.wait(lk, [sdk] { return sdk->users == 0 && sdk->waiters == 0; });
    release_transport(sdk);
  }
  encryption_key_result_clear(&sdk->key_a);
  encryption_key_result_clear(&sdk->key_b);
  sdk->have_keys = false;
  memset(&sdk->status, 0, sizeof sdk->status);
  if (was_started) log_info(LOG_CMD, "JKX-SDK state %s -> NEEDS_PROVISIONING (stopped)", jkx_sdk_state_name(previous));
}

void jkx_sdk_destroy(JkxSdk* sdk) {
  if (!registered(sdk)) return;
  jkx_sdk_stop(sdk);
  // Unregistered before the memory is freed, so the pointer stops being accepted; from here on a
  // new instance can be created.
  g_instance.store(nullptr);
  crypto_wipe(sdk->wallets_root, sizeof sdk->wallets_root);
  delete sdk;
}

// ---------------------------------------------------------------------------
// State

CoreResult jkx_sdk_state_get(JkxSdk* sdk, JkxSdkStatus* out) {
  if (!registered(sdk) || !out) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lk(sdk->lock);
  *out = sdk->status;
  return RESULT_SUCCESS;
}

const char* jkx_sdk_state_name(uint32_t state) {
  switch (state) {
    case JKX_SDK_HEALTHY:
      return "HEALTHY";
    case JKX_SDK_DEGRADED:
      return "DEGRADED";
    default:
      return "NEEDS_PROVISIONING";
  }
}

// Compares each pair of distinct coins and keeps the one with the most common nodes. Example:
// passes on nodes 0-15, 0-12 and 3-24 give 13 common nodes for the first two, 13 for first and
// third (3-15) and 10 for the last two. The 10 is below the quorum, and chance decides between the
// two pairs with 13.
bool jkx_sdk_choose_pair(const JkxSdkCandidate* c, int count, bool allow_duplicate, JkxSdkChoice* out) {
  if (!c || !out || count <= 0) return false;
  memset(out, 0, sizeof *out);
  int best = -1;
  int ties = 0;
  for (int i = 0; i < count; i++) {
    for (int j = i + 1; j < count; j++) {
      if (same_coin(c[i], c[j])) continue;
      const uint32_t common = c[i].pass_bitmap & c[j].pass_bitmap & JKX_NODE_MASK_ALL;
      const int n = popcount25(common);
      if (keep_find(n, &best, &ties)) *out = {i, j, common, 0};
    }
  }
  if (best >= 0) return true;
  if (!allow_duplicate) return false;
  for (int i = 0; i < count; i++) {
    // A coin shares all its passes with itself, at least as many as with any other coin. Tried
    // together with the distinct pairs it would win or tie, so it comes in only when none of them
    // reached the quorum.
    const uint32_t own = c[i].pass_bitmap & JKX_NODE_MASK_ALL;
    if (keep_find(popcount25(own), &best, &ties)) *out = {i, i, own, 1};
  }
  return best >= 0;
}

// Candidate 0 is fixed as key A, and the others compete for key B. Unlike jkx_sdk_choose_pair,
// equal counts are not drawn by lot: the earliest candidate stays.
bool jkx_sdk_choose_partner(const JkxSdkCandidate* c, int count, bool allow_duplicate, JkxSdkChoice* out) {
  if (!c || !out || count <= 0) return false;
  memset(out, 0, sizeof *out);
  // One below the quorum, so `n > best` first holds at 13. Common counts of 13, 16 and 16 end with
  // the second partner, as the third does not exceed it.
  int best = COIN_NODE_QUORUM - 1;
  bool found = false;
  for (int j = 1; j < count; j++) {
    if (same_coin(c[0], c[j])) continue;
    const uint32_t common = c[0].pass_bitmap & c[j].pass_bitmap & JKX_NODE_MASK_ALL;
    const int n = popcount25(common);
    if (n > best) {
      best = n;
      *out = {0, j, common, 0};
      found = true;
    }
  }
  if (found) return true;
  const uint32_t own = c[0].pass_bitmap & JKX_NODE_MASK_ALL;
  if (!allow_duplicate || popcount25(own) < COIN_NODE_QUORUM) return false;
  *out = {0, 0, own, 1};
  return true;
}

// ---------------------------------------------------------------------------
// Node operations

CoreResult jkx_sdk_redeem_tickets(JkxSdk* sdk, const uint32_t tickets[JKX_NODE_COUNT], int8_t denomination,
                                  uint32_t serial, JkxRedeemResult* tally, JkxRedeemNode nodes[JKX_NODE_COUNT]) {
  // Cleared before the argument checks, so a refused call does not leave old numbers behind.
  if (tally) memset(tally, 0, sizeof *tally);
  if (!registered(sdk) || !tickets || !tally) return RESULT_INVALID_PARAM;
  std::unique_ptr<Lease, LeaseWiper> lease(new (std::nothrow) Lease());
  if (!lease) return RESULT_MEMORY_ERROR;
  CoreResult rc = jkx_sdk_acquire(sdk, lease.get());
  if (rc != RESULT_SUCCESS) return rc;
  const JkxCallOptions options = call_options(lease.get());
  rc = jkx_redeem_tickets(tickets, denomination, serial, &options, tally, nodes);
  jkx_sdk_release(sdk, lease.get());
  return rc;
}

// Fits jkx_sdk_redeem_tickets to a plain callback, with the instance passed as `user`. When it
// returns -1 for a failed operation, `out` is still all zero.
int jkx_sdk_redeem_batch(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t denomination, uint32_t serial, void* user,
                         RedeemResult* out) {
  if (out) memset(out, 0, sizeof *out);
  if (!tickets || !user || !out) return -1;
  JkxRedeemResult tally;
  JkxRedeemNode nodes[JKX_NODE_COUNT];
  if (jkx_sdk_redeem_tickets(static_cast<JkxSdk*>(user), tickets, denomination, serial, &tally, nodes) !=
      RESULT_SUCCESS)
    return -1;
  jkx_sdk_redeem_result_fill(tickets, nodes, out);
  return 0;
}

void jkx_sdk_redeem_result_fill(const uint32_t tickets[REDEEM_NODE_COUNT], const JkxRedeemNode nodes[JKX_NODE_COUNT],
                                RedeemResult* out) {
  memset(out, 0, sizeof *out);
  for (int i = 0; i < REDEEM_NODE_COUNT; i++) {
    if (tickets[i] == 0) {
      out->skipped++;
      continue;
    }
    RedeemNode& slot = out->nodes[i];
    // A node that refused and one that never answered (status below 0) both count as failures;
    // only this flag tells them apart. Of 25 tickets, 3 of them zero, with 20 successes, the
    // result is 3 skipped and 2 failures.
    slot.answered = nodes[i].status >= 0 ? 1 : 0;
    slot.success = nodes[i].success ? 1 : 0;
    slot.denomination = nodes[i].denomination;
    slot.serial = nodes[i].serial_number;
    if (slot.success) {
      out->successes++;
      out->success_bitmap |= 1u << i;
    } else {
      out->failures++;
    }
  }
}

// Sends each node its secret for the identity, using the leased key pair. Without a pin, key A is
// whichever coin was chosen, so even a well-formed identity can end in RESULT_INVALID_PARAM.
CoreResult jkx_sdk_provision(JkxSdk* sdk, const uint8_t identity[JKX_CS_ID_LEN], uint8_t key_id,
                             const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], JkxPreloadResult* out) {
  if (out) {
    memset(out, 0, sizeof *out);
    // The zero left by memset would read as an answer; -1 marks a node that was not heard, also
    // when the call returns early.
    for (JkxPreloadNode& n : out->nodes) n.status = -1;
  }
  if (!registered(sdk) || !identity_valid(identity) || key_id == 0 || !secrets || !out) return RESULT_INVALID_PARAM;
  std::unique_ptr<Lease, LeaseWiper> lease(new (std::nothrow) Lease());
  if (!lease) return RESULT_MEMORY_ERROR;
  CoreResult rc = jkx_sdk_acquire(sdk, lease.get());
  if (rc != RESULT_SUCCESS) return rc;
  // Only the identity's own coin may hand the nodes its secrets.
  if ((uint8_t)lease->key_a_denomination != identity[0] || lease->key_a_serial != be_get32(identity + 1)) {
    jkx_sdk_release(sdk, lease.get());
    return RESULT_INVALID_PARAM;
  }
  const JkxCallOptions options = call_options(lease.get());
  rc = jkx_preload(identity, key_id, secrets, &options, out);
  jkx_sdk_release(sdk, lease.get());
  return rc;
}

// Runs the whole life of an instance for one provisioning. The outcome code names the step that
// failed, and the node counts stay 0 unless the provisioning call itself succeeded.
int jkx_sdk_provision_once(const char* wallets_root, const uint8_t identity[JKX_CS_ID_LEN], uint8_t key_id,
                           const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], JkxSdkProvisionOutcome* out) {
  JkxSdkProvisionOutcome outcome;
  memset(&outcome, 0, sizeof outcome);
  auto finish = [&](int code) {
    outcome.code = code;
    if (out) *out = outcome;
    return code;
  };
  if (!wallets_root || wallets_root[0] == '\0' || !identity_valid(identity) || key_id == 0 || !secrets)
    return finish(JKX_SDK_ONCE_BAD_ARGUMENTS);
  JkxSdkOptions options;
  jkx_sdk_options_init(&options);
  options.wallets_root = wallets_root;
  // Pins the identity's own coin as key A, which jkx_sdk_provision insists on.
  options.pin_key_a = true;
  options.pinned_denomination = (int8_t)identity[0];
  options.pinned_serial = be_get32(identity + 1);
  JkxSdk* sdk = nullptr;
  // Also taken while another instance is registered, since the process holds only one at a time.
  if (jkx_sdk_create(&options, &sdk) != RESULT_SUCCESS) return finish(JKX_SDK_ONCE_CREATE_FAILED);
  int code = JKX_SDK_ONCE_DONE;
  JkxSdkStatus status;
  if (jkx_sdk_start(sdk) != RESULT_SUCCESS || jkx_sdk_state_get(sdk, &status) != RESULT_SUCCESS) {
    code = JKX_SDK_ONCE_START_FAILED;
  } else if (status.state == JKX_SDK_NEEDS_PROVISIONING) {
    code = JKX_SDK_ONCE_NO_KEY_PAIR;
  } else {
    std::unique_ptr<JkxPreloadResult> result(new (std::nothrow) JkxPreloadResult());
    if (!result || jkx_sdk_provision(sdk, identity, key_id, secrets, result.get()) != RESULT_SUCCESS) {
      code = JKX_SDK_ONCE_PROVISION_FAILED;
    } else {
      outcome.accepted = (int32_t)result->success_count;
      outcome.bitmap = result->success_mask;
      // Refused: answered without success (a node that never answered is
      // not counted).
      for (const JkxPreloadNode& n : result->nodes) {
        if (n.status >= 0 && !n.success) outcome.refused++;
      }
    }
  }
  // Reached from every branch after a successful create, so the keys are wiped and the place is
  // free for the next instance.
  jkx_sdk_destroy(sdk);
  return finish(code);
}

#ifdef OMBRIX_FAILPOINTS
// Reads both counts under one lock, so they belong to the same moment. Either pointer may be null.
bool jkx_sdk_test_counts(JkxSdk* sdk, int* users, int* waiters) {
  if (!registered(sdk)) return false;
  std::lock_guard<std::mutex> lk(sdk->lock);
  if (users) *users = sdk->users;
  if (waiters) *waiters = sdk->waiters;
  return true;
}
#endif
