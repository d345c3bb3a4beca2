#include "server/payment_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/key_coin.h"
#include "coins/locker.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/node_choice.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "server/object_store.h"

namespace {

// ---------------------------------------------------------------------------
// Locker values

bool is_key_form(const uint8_t value[LEDGER_VALUE_SIZE]) {
  return value[12] == 0xFF && value[13] == 0xFF && value[14] == 0xFF && value[15] == 0xFF;
}

// The code as text (at most 16 characters).
void code_text(const uint8_t value[LEDGER_VALUE_SIZE], char out[LEDGER_VALUE_SIZE + 1]) {
  memcpy(out, value, LEDGER_VALUE_SIZE);
  out[LEDGER_VALUE_SIZE] = '\0';
}

// ---------------------------------------------------------------------------
// Key choice

// The key coin of type-1 locker requests: a coin of the registered wallets,
// authentic on a quorum. False (logged) when there is none to use.
bool choose_key_coin(PaymentLedger* ledger, EncryptionKeyCoin* coin, const char* purpose) {
  bool have_root;
  {
    RecursiveMutexLock guard(ledger->lock);
    have_root = ledger->wallets_root[0] != '\0';
  }
  if (!have_root) {
    log_warn(LOG_CMD, "payment %s: no wallets_root configured, so no key coin keys the locker request", purpose);
    return false;
  }
  EncryptionKeyQuery query;
  encryption_key_query_init(&query);
  query.min_passes = COIN_NODE_QUORUM;
  if (encryption_key_get(&query, coin) != RESULT_SUCCESS || !coin->found) {
    log_warn(LOG_CMD, "payment %s: no key coin authentic on %u nodes in the wallets of wallets_root", purpose,
             (unsigned)COIN_NODE_QUORUM);
    encryption_key_result_clear(coin);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Node requests

struct SendContext {
  LedgerTransportFn transport;
  void* context;
};

// The executor's send step: the ledger's transport instead of the node list.
CoreResult locker_node_send(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                            uint32_t call_id, uint64_t response_limit, TransportResult* result, void* context) {
  (void)kind;
  (void)call_id;
  (void)response_limit;
  const SendContext* send = static_cast<const SendContext*>(context);
  uint8_t* reply = nullptr;
  size_t reply_length = 0;
  const int rc = send->transport(send->context, node_index, frame, length, timeout_ms, &reply, &reply_length);
  if (rc != 0 || reply == nullptr || reply_length == 0) {
    free(reply);
    snprintf(result->error, sizeof result->error, "locker node %u unreachable", (unsigned)node_index);
    return RESULT_NETWORK_ERROR;
  }
  result->received = 1;
  result->response = reply;
  result->response_len = reply_length;
  return RESULT_SUCCESS;
}

// How a request is keyed.
struct RequestKeys {
  const EncryptionKeyCoin* coin;                         // type 1 when set
  uint8_t locker_keys[LEDGER_NODE_COUNT][LEDGER_VALUE_SIZE];  // type 2 otherwise
};

// One locker command to one node. 0 when the node answered with a proven
// reply whose body fits; the reply copied out. -1 otherwise (nothing is ever
// sent in the clear).
int locker_node_request(const SendContext* send, const RequestKeys* keys, int node_index, uint8_t command,
                        const uint8_t* body, size_t body_length, uint32_t timeout_ms, LockerNodeReply* reply) {
  memset(reply, 0, sizeof *reply);
  std::unique_ptr<ExecutorOptions> options(new (std::nothrow) ExecutorOptions);
  if (!options) return -1;
  executor_options_init(options.get());
  TransportOps ops{};
  ops.send_node = locker_node_send;
  ops.context = const_cast<SendContext*>(send);
  options->transport = &ops;
  options->timeout_ms = timeout_ms;
  options->response_limit = PAYMENT_RESPONSE_LIMIT;
  const CoreResult keyed = keys->coin != nullptr ? executor_options_set_key_coin(options.get(), keys->coin)
                                                 : executor_options_set_locker_keys(options.get(), keys->locker_keys);
  int rc = -1;
  if (keyed == RESULT_SUCCESS) {
    NodeResult result;
    executor_result_init(&result);
    const CoreResult run =
        executor_run_single(node_index, LOCKER_GROUP, command, body, body_length, options.get(), &result);
    const size_t length = result.response.body != nullptr ? result.response.body_len : 0;
    if (run == RESULT_SUCCESS && result.answered && result.parsed && length <= PAYMENT_REPLY_BODY_MAX) {
      reply->received = 1;
      reply->status = result.status;
      if (length > 0) memcpy(reply->body, result.response.body, length);
      reply->body_length = length;
      rc = 0;
    }
    if (result.response.body != nullptr) crypto_wipe(result.response.body, result.response.body_len);
    executor_result_release(&result);
  }
  executor_options_refuse_encryption(options.get());
  return rc;
}

bool installed_transport(PaymentLedger* ledger, SendContext* out) {
  RecursiveMutexLock guard(ledger->lock);
  out->transport = ledger->transport;
  out->context = ledger->transport_context;
  return out->transport != nullptr;
}

int node_stats_availability(int node, NodeAvailabilityEntry* out, void* user) {
  (void)user;
  NodeStats stats;
  if (transport_node_get_stats(node, &stats) != RESULT_SUCCESS) return -1;
  out->reachable = stats.is_available;
  out->latency_known = stats.success_count > 0;
  out->latency_ms = stats.last_response_ms;
  return 0;
}

// ---------------------------------------------------------------------------
// Collected coins

// A coin (5 bytes: denomination, serial) with the numbers the collect nonce
// gives it on every node.
void seeded_coin(const uint8_t listed[PAYMENT_COIN_SIZE], const uint8_t nonce[LEDGER_ID_SIZE], CoinRecord* coin) {
  memset(coin, 0, sizeof *coin);
  coin->denomination = static_cast<int8_t>(listed[0]);
  coin->serial_number = be_get32(listed + 1);
  uint8_t input[size_t{PAYMENT_COIN_SIZE} + LEDGER_ID_SIZE];
  memcpy(input, listed, PAYMENT_COIN_SIZE);
  memcpy(input + PAYMENT_COIN_SIZE, nonce, LEDGER_ID_SIZE);
  crypto_md5_raw(input, sizeof input, coin->an[0]);
  crypto_wipe(input, sizeof input);
  for (int n = 1; n < COIN_NODE_COUNT; ++n) memcpy(coin->an[n], coin->an[0], COIN_AN_SIZE);
}

// The coins of a list (a download answer, or the coins found under the
// nonce's numbers), with the numbers the collect nonce gave them, written once
// each into objects/collected (0600 files, 0700 folder). False when a coin
// could not be kept or its name may not survive a power loss: the hand-over
// then does not count.
bool keep_collected_coins(PaymentLedger* ledger, const uint8_t* list, size_t length,
                          const uint8_t nonce[LEDGER_ID_SIZE]) {
  if (ledger->store == nullptr) return false;
  const std::string folder = ledger->store->objects_dir + "/" PAYMENT_COLLECTED_DIR;
  if (file_io_make_dir(folder.c_str(), false) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "payment: the folder of collected coins cannot be made");
    return false;
  }
  char tag[9];
  hex_encode_lower(nonce, 4, tag);
  bool all_kept = true;
  std::string path;
  for (size_t off = 0; off + PAYMENT_COIN_SIZE <= length; off += PAYMENT_COIN_SIZE) {
    CoinRecord coin;
    seeded_coin(list + off, nonce, &coin);
    char name[256];
    CoreResult rc = coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, tag);
    path = folder + "/" + name;
    if (rc == RESULT_SUCCESS) rc = coin_file_write_plaintext_atomic_tok(path.c_str(), &coin, nullptr, nullptr);
    if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
      // Its number follows from the collect nonce kept in the ledger.
      log_error(LOG_CMD, "payment: collected coin DN%d.%u could not be kept (%d)", coin.denomination,
                coin.serial_number, rc);
      all_kept = false;
    }
    crypto_wipe(&coin, sizeof coin);
  }
  // A file already there may be one an uncertain write left: one sync of the
  // folders covers every name, new or old.
  if (all_kept && !path.empty() && fs_fsync_parents(path.c_str()) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "payment: the folder of collected coins cannot be synced to disk");
    all_kept = false;
  }
  return all_kept;
}

// ---------------------------------------------------------------------------
// The locker's listing
//
// A download whose answers were lost may still be carried out by the nodes,
// and a node that carried it out answers the next one "empty". So before its
// first download an entry journals what the locker holds (the union of the
// lists a quorum's peeks gave) in objects/collecting/<nonce in hex>, and an
// attempt that is not paid by its answers looks for those coins under the
// nonce's numbers: coins found there were paid. A journal counts only once
// it and its folders are synced. It goes when the entry is decided, or, after
// a stop between the two, at the next pass.

// On disk: magic, u32 big-endian coin count, then 5 bytes per coin.
constexpr char kJournalMagic[8] = {'O', 'B', 'C', 'O', 'L', 'J', '0', '1'};
constexpr size_t kJournalHeader = sizeof kJournalMagic + 4;
// The most a listing can hold: every node's reply full of coins none other lists.
constexpr size_t kListedMax = size_t{LEDGER_NODE_COUNT} * (PAYMENT_REPLY_BODY_MAX / PAYMENT_COIN_SIZE);
constexpr size_t kJournalMax = kJournalHeader + size_t{PAYMENT_COIN_SIZE} * kListedMax;

enum class Journal { Missing, Present, Unreadable };

std::string journal_path(const PaymentLedger* ledger, const uint8_t nonce[LEDGER_ID_SIZE]) {
  char hex[2 * LEDGER_ID_SIZE + 1];
  hex_encode_lower(nonce, LEDGER_ID_SIZE, hex);
  return ledger->store->objects_dir + "/" PAYMENT_JOURNAL_DIR "/" + hex;
}

Journal journal_read(const std::string& path, std::vector<uint8_t>* coins) {
  coins->clear();
  std::vector<uint8_t> bytes;
  const CoreResult rc = file_io_read_file(path.c_str(), &bytes, kJournalMax);
  if (rc == RESULT_NOT_FOUND) return Journal::Missing;
  if (rc != RESULT_SUCCESS || bytes.size() < kJournalHeader ||
      memcmp(bytes.data(), kJournalMagic, sizeof kJournalMagic) != 0 ||
      bytes.size() != kJournalHeader + size_t{PAYMENT_COIN_SIZE} * be_get32(bytes.data() + sizeof kJournalMagic)) {
    log_error(LOG_CMD, "payment: the listing journal of a collection cannot be read; the entry waits");
    return Journal::Unreadable;
  }
  coins->assign(bytes.begin() + kJournalHeader, bytes.end());
  return Journal::Present;
}

// Whether a journal on disk is durable: its content was synced before it got
// its name, so the folders from its own up to the root are what is left (the
// journal's folder may be new, and a write whose folder sync failed left a
// name that a power loss can still take away).
bool journal_settled(const std::string& path) {
  if (fs_fsync_parents(path.c_str()) == RESULT_SUCCESS) return true;
  log_warn(LOG_CMD, "payment: the listing journal of a collection cannot be synced to disk; nothing is downloaded");
  return false;
}

// True only when the journal is on disk for good: an uncertain write is no
// journal a download may rely on.
bool journal_write(const PaymentLedger* ledger, const std::string& path, const std::vector<uint8_t>& coins) {
  const std::string folder = ledger->store->objects_dir + "/" PAYMENT_JOURNAL_DIR;
  std::vector<uint8_t> bytes(kJournalHeader);
  memcpy(bytes.data(), kJournalMagic, sizeof kJournalMagic);
  be_put32(bytes.data() + sizeof kJournalMagic, static_cast<uint32_t>(coins.size() / PAYMENT_COIN_SIZE));
  bytes.insert(bytes.end(), coins.begin(), coins.end());
  if (file_io_make_dir(folder.c_str(), false) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "payment: the folder of collection journals cannot be made");
    return false;
  }
  const CoreResult rc = fs_replace_file_shared_sync(path.c_str(), bytes.data(), bytes.size(), FILE_IO_FILE_MODE);
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_error(LOG_CMD, "payment: the listing journal of a collection cannot be written (%d)", rc);
    return false;
  }
  return journal_settled(path);
}

void journal_remove(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    log_warn(LOG_CMD, "payment: a decided collection's journal could not be removed");
}

bool is_decided(uint8_t state) { return state == LEDGER_PAID || state == LEDGER_EMPTY || state == LEDGER_LAPSED; }

// The journals a stop left between a verdict and their removal. A verdict
// never changes once the ledger file holds it, and every coin it paid with is
// in objects/collected by then, so such a journal goes once the ledger is
// written again (a decision whose rewrite failed may be in memory only). A
// journal of an undecided entry, or of no entry, stays.
void remove_decided_journals(PaymentLedger* ledger) {
  if (ledger->store == nullptr) return;
  const std::string folder = ledger->store->objects_dir + "/" PAYMENT_JOURNAL_DIR;
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* d = readdir(dir)) {
    const size_t length = strlen(d->d_name);
    if (length == 2 * LEDGER_ID_SIZE && strspn(d->d_name, "0123456789abcdef") == length) names.emplace_back(d->d_name);
  }
  closedir(dir);
  if (names.empty()) return;
  std::vector<std::string> decided;
  {
    RecursiveMutexLock guard(ledger->lock);
    for (const std::string& name : names) {
      uint8_t nonce[LEDGER_ID_SIZE];
      hex_decode(name.c_str(), nonce, sizeof nonce);
      for (const LedgerEntry& e : ledger->entries) {
        if (memcmp(e.collect_nonce, nonce, sizeof nonce) != 0) continue;
        if (is_decided(e.state)) decided.push_back(folder + "/" + name);
        break;
      }
    }
  }
  if (decided.empty()) return;
  if (ledger_rewrite(ledger) != 0) {
    log_warn(LOG_CMD, "payment: the ledger could not be rewritten; %zu decided journals wait", decided.size());
    return;
  }
  for (const std::string& path : decided) journal_remove(path);
}

// The locker's listing on one node, as locker_node_request answers.
int peek_node(const SendContext& send, const RequestKeys* keys, const uint8_t value[LEDGER_VALUE_SIZE], int node,
              LockerNodeReply* reply) {
  uint8_t body[LEDGER_VALUE_SIZE];
  locker_value_node_key(value, node, body);
  const int rc = locker_node_request(&send, keys, node, LOCKER_PEEK_COMMAND, body, sizeof body,
                                     PAYMENT_PEEK_TIMEOUT_MS, reply);
  crypto_wipe(body, sizeof body);
  return rc;
}

// The coins the locker holds: the union of every answering node's list.
// False unless COIN_NODE_QUORUM nodes answered (a list or empty).
bool list_locker(PaymentLedger* ledger, const SendContext& send, const EncryptionKeyCoin* coin,
                 const uint8_t value[LEDGER_VALUE_SIZE], std::vector<uint8_t>* coins) {
  coins->clear();
  std::unique_ptr<RequestKeys> keys(new (std::nothrow) RequestKeys);
  std::unique_ptr<LockerNodeReply> reply(new (std::nothrow) LockerNodeReply);
  if (!keys || !reply) return false;
  memset(keys.get(), 0, sizeof *keys);
  keys->coin = coin;
  std::set<std::vector<uint8_t>> listed;
  int definite = 0;
  int nodes[LEDGER_NODE_COUNT];
  const int count = locker_nodes_pick(ledger, nodes, LEDGER_NODE_COUNT);
  for (int i = 0; i < count; ++i) {
    if (peek_node(send, keys.get(), value, nodes[i], reply.get()) != 0) continue;
    if (reply->status == LOCKER_STATUS_EMPTY || reply->status == PAYMENT_STATUS_LOOPBACK) {
      ++definite;
    } else if (reply->status == KALDU_STATUS_ALL_PASS && coin_list_value(reply->body, reply->body_length, nullptr)) {
      ++definite;
      for (size_t off = 0; off < reply->body_length; off += PAYMENT_COIN_SIZE)
        listed.insert(std::vector<uint8_t>(reply->body + off, reply->body + off + PAYMENT_COIN_SIZE));
    }
  }
  crypto_wipe(reply.get(), sizeof *reply);
  for (const std::vector<uint8_t>& c : listed) coins->insert(coins->end(), c.begin(), c.end());
  return definite >= static_cast<int>(COIN_NODE_QUORUM);
}

// The journalled coins under the nonce's numbers, checked with DetectHash
// through the ledger's transport.
struct SeededCheck {
  std::vector<uint8_t> found;  // coins passing on a quorum (5 bytes each)
  size_t refuted = 0;          // coins a quorum denies with no node passing
  size_t total = 0;
};

// A listing longer than one DetectHash request holds is looked at in batches;
// any batch without an answer leaves the whole look without a verdict.
bool check_seeded_coins(const SendContext& send, const std::vector<uint8_t>& listed,
                        const uint8_t nonce[LEDGER_ID_SIZE], SeededCheck* out) {
  const size_t count = listed.size() / PAYMENT_COIN_SIZE;
  out->total = count;
  if (count == 0) return true;
  std::vector<CoinRecord> coins(count);
  for (size_t c = 0; c < count; ++c) seeded_coin(listed.data() + c * PAYMENT_COIN_SIZE, nonce, &coins[c]);
  TransportOps ops{};
  ops.send_node = locker_node_send;
  ops.context = const_cast<SendContext*>(&send);
  std::vector<DetectCoinResult> results(count);
  CoreResult rc = RESULT_SUCCESS;
  for (size_t first = 0; first < count && rc == RESULT_SUCCESS; first += DETECT_HASH_MAX_COINS) {
    const size_t batch = count - first < DETECT_HASH_MAX_COINS ? count - first : size_t{DETECT_HASH_MAX_COINS};
    DetectSummary summary{};
    rc = detect_hash_execute_on(&ops, coins.data() + first, static_cast<int>(batch), &summary, results.data() + first,
                                nullptr);
  }
  crypto_wipe(coins.data(), sizeof(CoinRecord) * coins.size());
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "payment: the listed coins could not be checked under the collect nonce (%d)", rc);
    return false;
  }
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* coin = listed.data() + c * PAYMENT_COIN_SIZE;
    if (results[c].passes >= static_cast<int32_t>(COIN_NODE_QUORUM))
      out->found.insert(out->found.end(), coin, coin + PAYMENT_COIN_SIZE);
    else if (results[c].passes == 0 && results[c].fails >= static_cast<int32_t>(COIN_NODE_QUORUM))
      ++out->refuted;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Collection

// What one pass over the nodes saw.
struct AttemptOutcome {
  uint32_t paid_mask = 0;
  uint32_t empty_mask = 0;
  uint32_t failed = 0;
  uint64_t smallest = 0;  // smallest value a paying node reported
};

void download_from_nodes(PaymentLedger* ledger, const SendContext& send, const EncryptionKeyCoin* coin,
                         const uint8_t value[LEDGER_VALUE_SIZE], const uint8_t nonce[LEDGER_ID_SIZE],
                         AttemptOutcome* out) {
  std::unique_ptr<RequestKeys> keys(new (std::nothrow) RequestKeys);
  std::unique_ptr<LockerNodeReply> reply(new (std::nothrow) LockerNodeReply);
  if (!keys || !reply) return;
  memset(keys.get(), 0, sizeof *keys);
  keys->coin = coin;
  int nodes[LEDGER_NODE_COUNT];
  const int count = locker_nodes_pick(ledger, nodes, LEDGER_NODE_COUNT);
  for (int i = 0; i < count; ++i) {
    const int node = nodes[i];
    uint8_t body[LEDGER_VALUE_SIZE + LEDGER_ID_SIZE];
    locker_value_node_key(value, node, body);
    memcpy(body + LEDGER_VALUE_SIZE, nonce, LEDGER_ID_SIZE);
    const int rc = locker_node_request(&send, keys.get(), node, LOCKER_DOWNLOAD_COMMAND, body, sizeof body,
                                       PAYMENT_DOWNLOAD_TIMEOUT_MS, reply.get());
    crypto_wipe(body, sizeof body);
    uint64_t units = 0;
    if (rc != 0) {
      out->failed++;
    } else if (reply->status == LOCKER_STATUS_EMPTY || reply->status == PAYMENT_STATUS_LOOPBACK) {
      out->empty_mask |= 1u << node;
    } else if (reply->status == KALDU_STATUS_ALL_PASS && reply->body_length > 0 &&
               coin_list_value(reply->body, reply->body_length, &units) &&
               keep_collected_coins(ledger, reply->body, reply->body_length, nonce)) {
      out->paid_mask |= 1u << node;
      if (out->smallest == 0 || units < out->smallest) out->smallest = units;
    } else {
      out->failed++;
    }
  }
  crypto_wipe(reply.get(), sizeof *reply);
}

void fill_result(const LedgerEntry& e, uint32_t failed, PaymentCollectResult* result) {
  if (result == nullptr) return;
  result->decided = is_decided(e.state);
  result->paid = e.state == LEDGER_PAID;
  result->paid_count = e.paid_count;
  result->empty_count = e.empty_count;
  result->failed_count = failed;
  result->amount_collected = e.amount_collected;
  result->attempts = e.attempts;
}

// Decides the entry (ledger lock held): the locker value leaves memory and
// the file. The rewrite's answer.
int decide(PaymentLedger* ledger, LedgerEntry* e, uint8_t state, uint64_t now) {
  e->state = state;
  e->decided_at = now;
  ledger_entry_forget_key(e);
  e->apply = LEDGER_APPLY_PENDING;
  return ledger_rewrite(ledger);
}

int collect_at(PaymentLedger* ledger, const LedgerEntryKey* key, uint64_t now, PaymentCollectResult* result) {
  if (result != nullptr) memset(result, 0, sizeof *result);
  if (ledger == nullptr || key == nullptr || !ledger->active) return -1;
  uint8_t value[LEDGER_VALUE_SIZE];
  uint8_t digest[LEDGER_DIGEST_SIZE];
  uint8_t nonce[LEDGER_ID_SIZE];
  bool have_key;
  PaymentDescriptor object;
  {
    RecursiveMutexLock guard(ledger->lock);
    LedgerEntry* e = ledger_find_entry(ledger, key);
    if (e == nullptr) return -1;
    if (e->state != LEDGER_COLLECTING) {
      fill_result(*e, 0, result);
      return 0;
    }
    have_key = e->key_present != 0;
    if (have_key) memcpy(value, e->locker_key, sizeof value);
    memcpy(digest, e->locker_digest, sizeof digest);
    memcpy(nonce, e->collect_nonce, sizeof nonce);
    object = e->object;
  }
  if (!have_key) {
    // The open upload of this transfer still knows its locker.
    ObjectOwner owner{key->owner_denomination, key->owner_serial};
    object_store_lock(ledger->store);
    const UploadTransfer* upload = object_store_find_transfer(ledger->store, &owner, key->transfer_id);
    if (upload != nullptr) memcpy(value, upload->locker_key, sizeof value);
    object_store_unlock(ledger->store);
    if (upload == nullptr) return -1;
  }
  int rc = -1;
  uint8_t check[LEDGER_DIGEST_SIZE];
  SendContext send;
  std::unique_ptr<EncryptionKeyCoin> coin(new (std::nothrow) EncryptionKeyCoin);
  if (locker_value_kind(value) == LOCKER_VALUE_UNUSABLE) {
    log_error(LOG_CMD, "payment: the recorded locker value is unusable; nothing sent");
  } else if (locker_value_digest(ledger, value, check), memcmp(check, digest, sizeof check) != 0) {
    log_error(LOG_CMD, "payment: the locker value does not match its recorded digest; nothing sent");
  } else if (!installed_transport(ledger, &send)) {
    log_warn(LOG_CMD, "payment: no node transport installed; the locker is not collected");
  } else if (coin && choose_key_coin(ledger, coin.get(), "collection")) {
    AttemptOutcome outcome;
    const std::string journal = journal_path(ledger, nonce);
    std::vector<uint8_t> listed;
    const Journal found_listing = journal_read(journal, &listed);
    // No download goes out, and no look decides, before the listing is on
    // disk for good.
    bool listed_safely = false;
    if (found_listing == Journal::Present) {
      listed_safely = journal_settled(journal);
    } else if (found_listing == Journal::Missing) {
      if (!list_locker(ledger, send, coin.get(), value, &listed))
        log_warn(LOG_CMD, "payment: the locker could not be listed on %u nodes; it is not downloaded yet",
                 (unsigned)COIN_NODE_QUORUM);
      else
        listed_safely = journal_write(ledger, journal, listed);
    }
    if (listed_safely)
      download_from_nodes(ledger, send, coin.get(), value, nonce, &outcome);
    else
      outcome.failed = LEDGER_NODE_COUNT;
    uint32_t paid_before = 0;
    {
      RecursiveMutexLock guard(ledger->lock);
      const LedgerEntry* e = ledger_find_entry(ledger, key);
      if (e != nullptr) paid_before = e->paid_nodes;
    }
    // Answers that do not make a quorum paid say nothing of downloads whose
    // answers were lost: the listed coins under the nonce's numbers do.
    SeededCheck seeded;
    bool checked = false;
    uint64_t found_units = 0;
    if (listed_safely && __builtin_popcount(paid_before | outcome.paid_mask) < static_cast<int>(COIN_NODE_QUORUM) &&
        check_seeded_coins(send, listed, nonce, &seeded)) {
      checked = seeded.found.empty() ||
                (coin_list_value(seeded.found.data(), seeded.found.size(), &found_units) &&
                 keep_collected_coins(ledger, seeded.found.data(), seeded.found.size(), nonce));
    }
    const size_t found = seeded.found.size() / PAYMENT_COIN_SIZE;
    rc = 0;
    int decision = 0;
    {
      RecursiveMutexLock guard(ledger->lock);
      LedgerEntry* e = ledger_find_entry(ledger, key);
      if (e == nullptr || e->state != LEDGER_COLLECTING) {
        rc = -1;
      } else {
        if (e->attempts < UINT8_MAX) e->attempts++;
        e->last_attempt_at = now;
        e->paid_nodes |= outcome.paid_mask;
        e->empty_nodes = (e->empty_nodes | outcome.empty_mask) & ~e->paid_nodes;
        e->paid_count = static_cast<uint32_t>(__builtin_popcount(e->paid_nodes));
        e->empty_count = static_cast<uint32_t>(__builtin_popcount(e->empty_nodes));
        if (outcome.smallest != 0 && (e->amount_collected == 0 || outcome.smallest < e->amount_collected)) {
          e->amount_collected = outcome.smallest;
        }
        // Every listed coin under the nonce's numbers, or the locker emptied
        // with each listed coin either there or denied: paid with what was found.
        const bool all_found = checked && seeded.total > 0 && found == seeded.total;
        const bool settled_found =
            checked && found > 0 && found + seeded.refuted == seeded.total && e->empty_count >= COIN_NODE_QUORUM;
        const bool none_taken = checked && found == 0 && seeded.refuted == seeded.total;
        if ((all_found || settled_found) &&
            (e->amount_collected == 0 || found_units < e->amount_collected)) {
          e->amount_collected = found_units;
        }
        if (e->paid_count >= COIN_NODE_QUORUM || all_found || settled_found) {
          decision = 1;
          rc = decide(ledger, e, LEDGER_PAID, now);
        } else if (e->empty_count >= COIN_NODE_QUORUM && e->paid_count == 0 && none_taken) {
          decision = 1;
          rc = decide(ledger, e, LEDGER_EMPTY, now);
        } else {
          rc = ledger_append(ledger, e);
        }
        fill_result(*e, outcome.failed, result);
      }
    }
    if (decision && rc == 0) journal_remove(journal);
    if (decision) payment_apply_pending(ledger, key);
  }
  if (coin) encryption_key_result_clear(coin.get());
  crypto_wipe(value, sizeof value);
  crypto_wipe(nonce, sizeof nonce);
  return rc;
}

// Entries whose next attempt is due at `now`: five quick ones, then hourly.
bool attempt_due(const LedgerEntry& e, uint64_t now) {
  if (e.state != LEDGER_COLLECTING) return false;
  if (e.attempts < PAYMENT_QUICK_ATTEMPTS || e.last_attempt_at == 0) return true;
  return now >= e.last_attempt_at + PAYMENT_RETRY_SECONDS;
}

std::vector<LedgerEntryKey> take_keys(PaymentLedger* ledger, bool (*pick)(const LedgerEntry&, uint64_t),
                                      uint64_t now) {
  std::vector<LedgerEntryKey> keys;
  RecursiveMutexLock guard(ledger->lock);
  for (const LedgerEntry& e : ledger->entries) {
    if (keys.size() >= PAYMENT_TICK_MAX) break;
    if (pick(e, now)) keys.push_back(ledger_entry_key(&e));
  }
  return keys;
}

// The object of the entry, when it is the committed generation the entry
// paid for (store lock held).
StoredObject* paid_object(ObjectStore* store, const LedgerEntry& entry) OMBRIX_REQUIRES(store->lock) {
  StoredObject* object = object_store_find_object(store, entry.object.object_id, entry.object.file_type);
  if (object == nullptr || object->state != OBJECT_COMMITTED || object->generation != entry.object.generation) {
    return nullptr;
  }
  return object;
}

// An unpaid object past its grace: gone, files and all. 1 deleted, 0
// nothing to delete, -1 its record could not be written.
int delete_lapsed(PaymentLedger* ledger, const LedgerEntry& entry) {
  ObjectStore* store = ledger->store;
  if (store == nullptr) return 0;
  object_store_lock(store);
  int rc = 0;
  StoredObject* object = paid_object(store, entry);
  if (object != nullptr) {
    const StoredObject before = *object;
    object->state = OBJECT_DELETED;
    object->payment = PAYMENT_UNPAID;
    if (object_record_write(store, object) != 0) {
      *object = before;
      rc = -1;
    } else {
      object_files_remove(store, object);
      rc = 1;
    }
  }
  object_store_unlock(store);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Locker values

int locker_value_kind(const uint8_t value[LEDGER_VALUE_SIZE]) {
  if (value == nullptr) return LOCKER_VALUE_UNUSABLE;
  if (is_key_form(value)) {
    const bool loopback = value[0] == 0x7F && value[1] == 0x00 && value[2] == 0x00 && value[3] == 0x01;
    return loopback ? LOCKER_VALUE_UNUSABLE : LOCKER_VALUE_KEY;
  }
  size_t length = 0;
  while (length < LEDGER_VALUE_SIZE && value[length] != 0) ++length;
  if (length == 0) return LOCKER_VALUE_UNUSABLE;
  for (size_t i = length; i < LEDGER_VALUE_SIZE; ++i) {
    if (value[i] != 0) return LOCKER_VALUE_UNUSABLE;
  }
  return LOCKER_VALUE_CODE;
}

void locker_value_node_key(const uint8_t value[LEDGER_VALUE_SIZE], int node, uint8_t key_out[LEDGER_VALUE_SIZE]) {
  if (is_key_form(value)) {
    memcpy(key_out, value, LEDGER_VALUE_SIZE);
    return;
  }
  char code[LEDGER_VALUE_SIZE + 1];
  code_text(value, code);
  locker_key_for_node_checked(code, node, key_out);
  crypto_wipe(code, sizeof code);
}

void locker_value_digest(const PaymentLedger* ledger, const uint8_t value[LEDGER_VALUE_SIZE],
                         uint8_t digest[LEDGER_DIGEST_SIZE]) {
  uint8_t key[LEDGER_VALUE_SIZE];
  locker_value_node_key(value, 0, key);
  locker_digest(ledger, key, digest);
  crypto_wipe(key, sizeof key);
}

bool coin_list_value(const uint8_t* body, size_t length, uint64_t* units_out) {
  if (length % PAYMENT_COIN_SIZE != 0 || (length > 0 && body == nullptr)) return false;
  uint64_t total = 0;
  for (size_t off = 0; off < length; off += PAYMENT_COIN_SIZE) {
    const uint64_t units = denom_units(static_cast<int8_t>(body[off]));
    if (units == 0 || total > UINT64_MAX - units) return false;
    total += units;
  }
  if (units_out != nullptr) *units_out = total;
  return true;
}

// ---------------------------------------------------------------------------
// Node requests

int locker_nodes_pick(PaymentLedger* ledger, int* nodes_out, int max) {
  if (ledger == nullptr || nodes_out == nullptr || max <= 0) return 0;
  int candidates[LEDGER_NODE_COUNT];
  int count = 0;
  {
    RecursiveMutexLock guard(ledger->lock);
    for (int n = 0; n < LEDGER_NODE_COUNT; ++n) {
      if (ledger->nodes[n].present) candidates[count++] = n;
    }
  }
  if (count == 0) return 0;
  NodeAvailability availability{node_stats_availability, nullptr, nullptr};
  NodePickRequest request{};
  request.count = max < LEDGER_NODE_COUNT ? max : LEDGER_NODE_COUNT;
  request.candidates = candidates;
  request.candidate_count = count;
  request.availability = &availability;
  request.flags = NODE_PICK_INCLUDE_DOWN | NODE_PICK_UNKNOWN_IN_ORDER;
  return node_pick(&request, nodes_out);
}

int locker_tcp_transport(void* context, int node_index, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                         uint8_t** reply_out, size_t* reply_length_out) {
  const LedgerNodeAddress* nodes = static_cast<const LedgerNodeAddress*>(context);
  if (nodes == nullptr || node_index < 0 || node_index >= LEDGER_NODE_COUNT || reply_out == nullptr ||
      reply_length_out == nullptr || !nodes[node_index].present) {
    return -1;
  }
  NodeEndpoint endpoint{};
  endpoint.index = static_cast<uint8_t>(node_index);
  snprintf(endpoint.host, sizeof endpoint.host, "%.63s", nodes[node_index].host);
  endpoint.port = nodes[node_index].port;
  endpoint.valid = 1;
  TransportResult result;
  transport_result_init(&result);
  const CoreResult rc =
      transport_tcp_request_checked(&endpoint, frame, length, timeout_ms, 0, PAYMENT_RESPONSE_LIMIT, &result);
  if (rc != RESULT_SUCCESS || !result.received || result.response == nullptr) {
    transport_result_free(&result);
    return -1;
  }
  *reply_out = result.response;
  *reply_length_out = result.response_len;
  result.response = nullptr;
  result.response_len = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Acceptance

namespace {

bool same_object(const PaymentDescriptor& a, const PaymentDescriptor& b) {
  return memcmp(a.object_id, b.object_id, LEDGER_ID_SIZE) == 0 && a.file_type == b.file_type && a.size == b.size &&
         a.generation == b.generation && a.owner_denomination == b.owner_denomination &&
         a.owner_serial == b.owner_serial;
}

// What the ledger already says about this locker and upload: -1 nothing, else
// the answer.
int known_answer(PaymentLedger* ledger, const uint8_t digest[LEDGER_DIGEST_SIZE],
                 const uint8_t transfer_id[LEDGER_ID_SIZE], const PaymentDescriptor* descriptor) {
  RecursiveMutexLock guard(ledger->lock);
  bool bound_elsewhere = false;
  for (const LedgerEntry& e : ledger->entries) {
    if (memcmp(e.locker_digest, digest, LEDGER_DIGEST_SIZE) != 0) continue;
    if (memcmp(e.transfer_id, transfer_id, LEDGER_ID_SIZE) != 0) {
      bound_elsewhere = true;
      continue;
    }
    if (!same_object(e.object, *descriptor)) return PAYMENT_ACCEPT_REFUSED;
    if (e.state == LEDGER_EMPTY || e.state == LEDGER_LAPSED) return PAYMENT_ACCEPT_REFUSED;
    if (e.state == LEDGER_PAID) return PAYMENT_ACCEPT_PAID;
    return e.accept_answer;
  }
  return bound_elsewhere ? PAYMENT_ACCEPT_REFUSED : -1;
}

// The first answering node's view of the locker: its value in units, or 0
// when it is empty, invalid or nobody answered.
uint64_t peek_locker(PaymentLedger* ledger, const SendContext& send, const uint8_t value[LEDGER_VALUE_SIZE]) {
  std::unique_ptr<RequestKeys> keys(new (std::nothrow) RequestKeys);
  std::unique_ptr<EncryptionKeyCoin> coin(new (std::nothrow) EncryptionKeyCoin);
  std::unique_ptr<LockerNodeReply> reply(new (std::nothrow) LockerNodeReply);
  if (!keys || !coin || !reply) return 0;
  memset(keys.get(), 0, sizeof *keys);
  if (choose_key_coin(ledger, coin.get(), "acceptance")) {
    keys->coin = coin.get();
  } else {
    for (int n = 0; n < LEDGER_NODE_COUNT; ++n) locker_value_node_key(value, n, keys->locker_keys[n]);
  }
  uint64_t units = 0;
  int nodes[LEDGER_NODE_COUNT];
  const int count = locker_nodes_pick(ledger, nodes, LEDGER_NODE_COUNT);
  for (int i = 0; i < count; ++i) {
    if (peek_node(send, keys.get(), value, nodes[i], reply.get()) != 0) continue;
    if (reply->status != KALDU_STATUS_ALL_PASS || reply->body_length == 0 ||
        !coin_list_value(reply->body, reply->body_length, &units)) {
      units = 0;
    }
    break;
  }
  encryption_key_result_clear(coin.get());
  crypto_wipe(keys.get(), sizeof *keys);
  return units;
}

}  // namespace

int payment_accept(PaymentLedger* ledger, const uint8_t locker_value[LEDGER_VALUE_SIZE],
                   const uint8_t transfer_id[LEDGER_ID_SIZE], const PaymentDescriptor* descriptor) {
  if (ledger == nullptr || !ledger->active || locker_value == nullptr || transfer_id == nullptr ||
      descriptor == nullptr) {
    return PAYMENT_ACCEPT_REFUSED;
  }
  if (locker_value_kind(locker_value) == LOCKER_VALUE_UNUSABLE) return PAYMENT_ACCEPT_REFUSED;
  LedgerEntry entry;
  memset(&entry, 0, sizeof entry);
  locker_value_digest(ledger, locker_value, entry.locker_digest);
  const int known = known_answer(ledger, entry.locker_digest, transfer_id, descriptor);
  if (known >= 0) return known;

  SendContext send;
  if (!installed_transport(ledger, &send)) return PAYMENT_ACCEPT_REFUSED;
  const uint64_t units = peek_locker(ledger, send, locker_value);
  if (units < PAYMENT_MIN_UNITS) return PAYMENT_ACCEPT_REFUSED;

  memcpy(entry.locker_key, locker_value, LEDGER_VALUE_SIZE);
  entry.key_present = 1;
  memcpy(entry.transfer_id, transfer_id, LEDGER_ID_SIZE);
  entry.object = *descriptor;
  entry.state = LEDGER_ACCEPTED;
  entry.amount_seen = units;
  entry.created_at = ledger_now(ledger);
  int answer = PAYMENT_ACCEPT_REFUSED;
  if (platform_urandom_bytes(entry.collect_nonce, sizeof entry.collect_nonce) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "payment: no random bytes for a collect nonce; locker refused");
  } else {
    RecursiveMutexLock guard(ledger->lock);
    if (ledger_append(ledger, &entry) == 0 && ledger_entry_upsert(ledger, &entry) == 0) answer = PAYMENT_ACCEPT_OK;
  }
  crypto_wipe(&entry, sizeof entry);
  return answer;
}

// ---------------------------------------------------------------------------
// Collection and consequence

int payment_collect(PaymentLedger* ledger, const LedgerEntryKey* key, PaymentCollectResult* result) {
  return collect_at(ledger, key, ledger_now(ledger), result);
}

uint64_t paid_retention_seconds(uint64_t amount, uint64_t size) {
  if (size == 0 || amount < PAYMENT_MIN_UNITS) return 0;
  return amount / size;
}

int object_payment_apply(PaymentLedger* ledger, const LedgerEntry* entry, uint8_t payment, uint64_t now) {
  if (ledger == nullptr || entry == nullptr || ledger->store == nullptr) return -1;
  ObjectStore* store = ledger->store;
  object_store_lock(store);
  int rc = 0;
  StoredObject* object = paid_object(store, *entry);
  if (object != nullptr) {
    const StoredObject before = *object;
    object->payment = payment;
    const uint64_t seconds = payment == PAYMENT_PAID ? paid_retention_seconds(entry->amount_collected, object->size) : 0;
    if (seconds != 0 && object->expires_at != 0) {
      // A payment never shortens a life, and "never expires" stays.
      const uint64_t from = object->committed_at != 0 ? object->committed_at : now;
      const uint64_t paid_until = seconds > UINT64_MAX - from ? UINT64_MAX : from + seconds;
      if (paid_until > object->expires_at) object->expires_at = paid_until;
    }
    if (object_record_write(store, object) != 0) {
      *object = before;
      rc = -1;
    }
  }
  object_store_unlock(store);
  return rc;
}

int payment_apply_pending(PaymentLedger* ledger, const LedgerEntryKey* key) {
  if (ledger == nullptr || key == nullptr) return -1;
  LedgerEntry entry;
  {
    RecursiveMutexLock guard(ledger->lock);
    const LedgerEntry* e = ledger_find_entry(ledger, key);
    if (e == nullptr || e->apply != LEDGER_APPLY_PENDING) return 0;
    entry = *e;
  }
  const uint64_t now = ledger_now(ledger);
  int rc = 0;
  switch (entry.state) {
    case LEDGER_PAID:
      rc = object_payment_apply(ledger, &entry, PAYMENT_PAID, now);
      break;
    case LEDGER_EMPTY:
      rc = object_payment_apply(ledger, &entry, PAYMENT_UNPAID, now);
      break;
    case LEDGER_LAPSED:
      rc = delete_lapsed(ledger, entry);
      break;
    default:
      break;
  }
  crypto_wipe(&entry, sizeof entry);
  if (rc < 0) return -1;  // apply stays pending: the next tick tries again
  RecursiveMutexLock guard(ledger->lock);
  LedgerEntry* e = ledger_find_entry(ledger, key);
  if (e != nullptr && e->apply == LEDGER_APPLY_PENDING) {
    e->apply = LEDGER_APPLY_DONE;
    ledger_append(ledger, e);
  }
  return rc;
}

int payment_collector_tick(PaymentLedger* ledger, uint64_t now) {
  if (ledger == nullptr || !ledger->active) return 0;
  remove_decided_journals(ledger);
  for (const LedgerEntryKey& key : take_keys(ledger, attempt_due, now)) collect_at(ledger, &key, now, nullptr);
  const auto pending = [](const LedgerEntry& e, uint64_t) { return e.apply == LEDGER_APPLY_PENDING; };
  for (const LedgerEntryKey& key : take_keys(ledger, pending, now)) payment_apply_pending(ledger, &key);

  int deleted = 0;
  size_t rounds;
  {
    RecursiveMutexLock guard(ledger->lock);
    rounds = ledger->entries.size() + 1;
  }
  for (size_t i = 0; i < rounds; ++i) {
    LedgerEntryKey key;
    {
      RecursiveMutexLock guard(ledger->lock);
      LedgerEntry* lapsed = nullptr;
      for (LedgerEntry& e : ledger->entries) {
        if (e.state == LEDGER_EMPTY && e.decided_at != 0 && now >= e.decided_at + PAYMENT_GRACE_SECONDS) {
          lapsed = &e;
          break;
        }
      }
      if (lapsed == nullptr) break;
      lapsed->state = LEDGER_LAPSED;
      lapsed->apply = LEDGER_APPLY_PENDING;
      ledger_append(ledger, lapsed);
      key = ledger_entry_key(lapsed);
    }
    if (payment_apply_pending(ledger, &key) == 1) ++deleted;
  }
  return deleted;
}

int payment_status_describe(PaymentLedger* ledger, const LedgerEntryKey* key, PaymentStatus* status) {
  if (ledger == nullptr || !ledger->active || key == nullptr || status == nullptr) return -1;
  memset(status, 0, sizeof *status);
  RecursiveMutexLock guard(ledger->lock);
  const LedgerEntry* e = ledger_find_entry(ledger, key);
  if (e == nullptr) {
    status->code = PAYMENT_STATUS_NONE;
    snprintf(status->message, sizeof status->message, "No payment is recorded for this transfer.");
    return 0;
  }
  status->attempts = e->attempts;
  status->amount_collected = e->amount_collected;
  switch (e->state) {
    case LEDGER_ACCEPTED:
      status->code = PAYMENT_STATUS_ACCEPTED;
      snprintf(status->message, sizeof status->message,
               "Locker accepted. Upload and commit within %u seconds; payment is collected after commit.",
               (unsigned)PAYMENT_ACCEPT_WINDOW_SECONDS);
      break;
    case LEDGER_COLLECTING: {
      // Past the quick attempts the hourly retries still read as the last one.
      const unsigned shown = e->attempts < PAYMENT_QUICK_ATTEMPTS ? e->attempts : unsigned{PAYMENT_QUICK_ATTEMPTS};
      status->code = PAYMENT_STATUS_COLLECTING;
      snprintf(status->message, sizeof status->message,
               "Collecting payment (attempt %u of %u). The object is not yet accepted for delivery; wait up to %u "
               "seconds.",
               shown, (unsigned)PAYMENT_QUICK_ATTEMPTS, (unsigned)PAYMENT_ACCEPT_WINDOW_SECONDS);
      break;
    }
    case LEDGER_PAID:
      status->code = PAYMENT_STATUS_PAID;
      snprintf(status->message, sizeof status->message, "Paid. The object is accepted for delivery.");
      break;
    case LEDGER_EMPTY:
      status->code = PAYMENT_STATUS_EMPTY;
      status->deadline = e->decided_at + PAYMENT_GRACE_SECONDS;
      snprintf(status->message, sizeof status->message,
               "The locker was empty when payment was collected. The object is held for %u hours, then deleted. "
               "Re-upload with a funded locker code.",
               (unsigned)(PAYMENT_GRACE_SECONDS / 3600));
      break;
    default:
      status->code = PAYMENT_STATUS_LAPSED;
      snprintf(status->message, sizeof status->message,
               "Payment could not be collected and the grace period lapsed; the object was deleted. Re-upload with a "
               "funded locker code.");
      break;
  }
  return 0;
}
