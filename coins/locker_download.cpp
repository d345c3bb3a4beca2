#include "coins/locker_download.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/grading.h"
#include "coins/locker_journal.h"
#include "coins/locker_run.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = LOCKER_NODE_COUNT;

// On disk: the first payload byte of a download journal. Version 1: 8/8 may
// have gone out with its seeds. Version 2: written before the locker could
// be listed, and 8/8 never went out with its seeds (an older build reads it
// as damaged and parks it, which loses nothing). Version 3: as version 1,
// and a start whose every node answered left a coin split between the
// seeds and other numbers, which no answer can decide (reported; an older
// build parks it). Version 4: as version 1, and coins 8/8's answers listed
// found no room: they stand under the seeds and no listing names them again,
// so the journal is never closed (an older build parks it).
constexpr uint8_t kJournalVersion = 1;
constexpr uint8_t kJournalVersionUnsent = 2;
constexpr uint8_t kJournalVersionSplit = 3;
constexpr uint8_t kJournalVersionLeftOut = 4;
constexpr size_t kCodeMax = 1024;     // longest code a journal carries
constexpr size_t kFiledMax = 0xFFFF;  // filed coins a journal remembers (a 16-bit count)
// A journal's coins are checked a batch (one DetectHash request) at a time.
static_assert((int)LOCKER_DOWNLOAD_BATCH == (int)DETECT_HASH_MAX_COINS, "a batch is one look");
static_assert((int)LOCKER_DOWNLOAD_MAX_COINS <= (int)LOCKER_DOWNLOAD_JOURNAL_MAX, "a listing fits a journal");

// The room before 8/8 and the journal's after it (a test build can shrink them).
std::atomic<size_t> g_listing_room{LOCKER_DOWNLOAD_MAX_COINS};
std::atomic<size_t> g_journal_room{LOCKER_DOWNLOAD_JOURNAL_MAX};

FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

// ---------------------------------------------------------------------------
// Download journal

struct DlJournal {
  std::string code;
  uint8_t seeds[kNodes][LOCKER_SEED_SIZE];
  std::vector<LockerToken> tokens;  // coins whose fate under the seeds is still open
  std::vector<LockerToken> filed;   // coins taken and already written to the wallet
  bool may_be_sent = true;          // false: 8/8 never went out with these seeds
  bool split = false;               // a coin stands split; no answer decides it (reported)
  bool left_out = false;            // listed coins found no room: never closed (reported)
  ~DlJournal() {
    crypto_wipe(seeds, sizeof seeds);
    if (!code.empty()) crypto_wipe(&code[0], code.size());
  }
};

void put_tokens(const std::vector<LockerToken>& tokens, std::vector<uint8_t>* out) {
  out->push_back((uint8_t)(tokens.size() >> 8));
  out->push_back((uint8_t)(tokens.size() & 0xFF));
  for (const LockerToken& t : tokens) {
    uint8_t b[5];
    b[0] = (uint8_t)t.denomination;
    be_put32(b + 1, t.serial_number);
    out->insert(out->end(), b, b + 5);
  }
}

// A token list at `*at`: count (BE16), tokens; false when it does not fit
// or holds more than `most`.
bool get_tokens(const std::vector<uint8_t>& in, size_t* at, size_t most, std::vector<LockerToken>* tokens) {
  if (*at + 2 > in.size()) return false;
  const size_t count = ((size_t)in[*at] << 8) | in[*at + 1];
  *at += 2;
  if (count > most || *at + count * 5 > in.size()) return false;
  tokens->clear();
  for (size_t t = 0; t < count; ++t, *at += 5) tokens->push_back({(int8_t)in[*at], be_get32(&in[*at + 1])});
  return true;
}

// Payload (on disk): version, code length (BE16), code, 25 seeds, token
// count (BE16), tokens (dn, sn BE); then, only once coins were filed while
// others stayed open, the filed coins' count (BE16) and tokens. A journal
// without filed coins keeps the older layout byte for byte.
std::vector<uint8_t> dl_encode(const DlJournal& j) {
  std::vector<uint8_t> out;
  out.push_back(!j.may_be_sent ? kJournalVersionUnsent
                : j.left_out   ? kJournalVersionLeftOut
                : j.split      ? kJournalVersionSplit
                               : kJournalVersion);
  out.push_back((uint8_t)(j.code.size() >> 8));
  out.push_back((uint8_t)(j.code.size() & 0xFF));
  out.insert(out.end(), j.code.begin(), j.code.end());
  const uint8_t* s = &j.seeds[0][0];
  out.insert(out.end(), s, s + sizeof j.seeds);
  put_tokens(j.tokens, &out);
  if (j.filed.size() > kFiledMax) {
    // Only the latest filed coins are kept: a coin filed long ago is not listed again.
    put_tokens(std::vector<LockerToken>(j.filed.end() - kFiledMax, j.filed.end()), &out);
  } else if (!j.filed.empty()) {
    put_tokens(j.filed, &out);
  }
  return out;
}

bool dl_decode(const std::vector<uint8_t>& in, DlJournal* j) {
  if (in.size() < 3 || in[0] < kJournalVersion || in[0] > kJournalVersionLeftOut) return false;
  j->may_be_sent = in[0] != kJournalVersionUnsent;
  j->split = in[0] == kJournalVersionSplit;
  j->left_out = in[0] == kJournalVersionLeftOut;
  const size_t code_len = ((size_t)in[1] << 8) | in[2];
  size_t at = 3;
  if (code_len == 0 || code_len > kCodeMax || at + code_len + sizeof j->seeds + 2 > in.size()) return false;
  j->code.assign((const char*)&in[at], code_len);
  at += code_len;
  memcpy(j->seeds, &in[at], sizeof j->seeds);
  at += sizeof j->seeds;
  if (!get_tokens(in, &at, LOCKER_DOWNLOAD_JOURNAL_MAX, &j->tokens)) return false;
  j->filed.clear();
  if (at < in.size() && (!get_tokens(in, &at, kFiledMax, &j->filed) || j->filed.empty())) return false;
  return at == in.size();
}

// The receipt of a finished download: named by a digest of the locker code
// (the code itself is never stored), holding the units the download saved,
// so a claim finished by someone else (boot recovery, an earlier claim) is
// matched to its own locker.
std::string receipt_name(const char* code) {
  uint8_t digest[32];
  const std::string text = std::string("lockerdl:") + code;
  crypto_sha256(text.data(), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex) + LOCKER_RECEIPT_EXTENSION;
}

uint64_t units_of(const std::vector<LockerToken>& tokens) {
  uint64_t total = 0;
  for (const LockerToken& t : tokens) total += denom_units(t.denomination);
  return total;
}

// Written before the journal goes, so a stop between the two leaves both.
void receipt_write(const char* wallet, const char* code, uint64_t units) {
  uint8_t payload[8];
  be_put64(payload, units);
  const CoreResult rc = recovery_journal_write(wallet, receipt_name(code).c_str(), payload, sizeof payload);
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Download locker: receipt could not be written (%d)", rc);
}

bool has_token(const std::vector<LockerToken>& list, int8_t dn, uint32_t sn) {
  for (const LockerToken& t : list)
    if (t.denomination == dn && t.serial_number == sn) return true;
  return false;
}

// Coins the journal filed already leave its open list (a node that
// renumbers late lists them again).
void drop_filed(DlJournal* j) {
  std::vector<LockerToken> open;
  for (const LockerToken& t : j->tokens)
    if (!has_token(j->filed, t.denomination, t.serial_number)) open.push_back(t);
  j->tokens.swap(open);
}

// Every coin the answering nodes list, with how many nodes list it (a node
// that names a coin twice counts once). `cut`: a node listed more coins than
// a journal holds, so what it listed is not all known.
struct NodeLists {
  std::vector<LockerToken> coins;  // in the order first listed (node order)
  std::vector<int> nodes;          // per coin: the nodes that list it
  std::vector<int> cut_nodes;      // per coin: of those, the nodes whose list was cut
  int cut = 0;                     // nodes whose list ran past what a journal holds
};

uint64_t token_key(int8_t dn, uint32_t sn) { return ((uint64_t)(uint8_t)dn << 32) | sn; }

// The lists of the answers whose status passes `listing` (a node's
// locker: 241/250, and for a peek also 179, empty).
void read_lists(const ExecutorResults& r, bool peek, NodeLists* out, int* listing) {
  const size_t most = g_journal_room.load();  // a node's list past this is cut
  std::unordered_map<uint64_t, size_t> at;
  *listing = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = r.nodes[n];
    if (!nr.answered) continue;
    if (peek && nr.status == LOCKER_STATUS_EMPTY) {
      ++*listing;
      continue;
    }
    if (!locker_status_ok(nr.status)) continue;
    ++*listing;
    if (nr.response.body == nullptr) continue;
    size_t count = nr.response.body_len / LOCKER_TOKEN_SIZE;
    const bool cut = count > most;
    if (cut) {
      ++out->cut;
      count = most;
    }
    std::unordered_map<uint64_t, bool> mine;
    for (size_t t = 0; t < count; ++t) {
      const uint8_t* p = nr.response.body + t * LOCKER_TOKEN_SIZE;
      const LockerToken token{(int8_t)p[0], be_get32(p + 1)};
      const uint64_t key = token_key(token.denomination, token.serial_number);
      if (!mine.emplace(key, true).second) continue;
      auto found = at.find(key);
      if (found == at.end()) {
        at.emplace(key, out->coins.size());
        out->coins.push_back(token);
        out->nodes.push_back(1);
        out->cut_nodes.push_back(cut ? 1 : 0);
      } else {
        ++out->nodes[found->second];
        if (cut) ++out->cut_nodes[found->second];
      }
    }
  }
}

// Appends the listed coins `tokens` lacks, those more nodes list first (a
// tie keeps the order first listed), while `tokens` holds fewer than `room`:
// no node's list crowds out coins that more nodes list. `listing`: the nodes
// whose lists were read. Answers how many coins found no room that 13 nodes
// could hold: those that list it, those whose list was not read, and those
// whose list was cut short without naming it (a cut node that names it
// counts once). A coin fewer could hold is no coin of any locker (a put
// stands on 13), so nodes short of 13 listing more than a journal holds
// block nothing.
size_t add_weighted(const NodeLists& lists, int listing, size_t room, std::vector<LockerToken>* tokens) {
  std::unordered_map<uint64_t, bool> have;
  for (const LockerToken& t : *tokens) have.emplace(token_key(t.denomination, t.serial_number), true);
  std::vector<size_t> order;
  for (size_t c = 0; c < lists.coins.size(); ++c)
    if (have.count(token_key(lists.coins[c].denomination, lists.coins[c].serial_number)) == 0) order.push_back(c);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lists.nodes[a] > lists.nodes[b]; });
  const int silent = kNodes - listing;
  size_t left_out = 0;
  size_t dropped = 0;
  for (size_t c : order) {
    if (tokens->size() >= room) {
      const int could_hold = lists.nodes[c] + silent + lists.cut - lists.cut_nodes[c];
      if (could_hold >= COIN_NODE_QUORUM)
        ++left_out;
      else
        ++dropped;
      continue;
    }
    tokens->push_back(lists.coins[c]);
  }
  if (dropped > 0)
    log_warn(LOG_CMD, "Download locker: %zu listed coins no 13 nodes can hold find no room; left out", dropped);
  // Coins only in the cut tails are unseen: they matter once 13 could hold them.
  return left_out + (lists.cut > 0 && silent + lists.cut >= COIN_NODE_QUORUM ? 1 : 0);
}

// What a listing of the locker found.
enum class Listing {
  kListed,   // 13 or more nodes answered; every coin they list is in the journal's list
  kUnknown,  // fewer answered: nothing added
  kTooLong,  // a node lists more coins than one journal holds: nothing added
};

// Lists the locker under already chosen options (a peek): with kListed the
// coins the answering nodes list join `tokens`. `answers` (optional,
// cleared by the caller): the same answers read as a download's, for a
// download that ends here; `answered` gets the nodes that answered.
Listing list_locker(const char* code, const ExecutorOptions* chosen, const LockerKeys& keys,
                    std::vector<LockerToken>* tokens, LockerDownloadResult* answers, int* answered) {
  *answered = 0;
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  std::unique_ptr<NodeLists> lists(new (std::nothrow) NodeLists);
  if (!run || !lists) return Listing::kUnknown;
  run->options = *chosen;
  LockerKeyBody body{&keys, nullptr};
  log_info(LOG_CMD, "Download locker: listing locker '%.4s...(%zu chars)'", code, strlen(code));
  if (executor_run(LOCKER_GROUP, LOCKER_PEEK_COMMAND, locker_key_body, &body, &run->options, &run->results) !=
      RESULT_SUCCESS)
    return Listing::kUnknown;
  if (answers != nullptr) {
    std::vector<LockerToken> unused;
    int refused = 0;
    locker_download_tally(&run->results, answers, &unused, &refused);
  }
  read_lists(run->results, true, lists.get(), answered);
  if (*answered < COIN_NODE_QUORUM) return Listing::kUnknown;
  std::vector<LockerToken> listed = *tokens;
  const size_t room = g_listing_room.load();
  if (add_weighted(*lists, *answered, room, &listed) > 0) {
    log_error(LOG_CMD, "Download locker: the nodes list %zu coins, more than one download takes (%zu); nothing sent",
              lists->coins.size() + (size_t)lists->cut, room);
    return Listing::kTooLong;
  }
  tokens->swap(listed);
  return Listing::kListed;
}

// Wipes the chosen encryption when a run is done with it, on every path.
struct RefuseOnExit {
  ExecutorOptions* options;
  ~RefuseOnExit() { executor_options_refuse_encryption(options); }
};

}  // namespace

void locker_token_list_parse(const uint8_t* body, size_t length, std::vector<LockerToken>* out) {
  if (body == nullptr) return;
  size_t count = length / LOCKER_TOKEN_SIZE;
  if (count > LOCKER_MAX_TOKENS) count = LOCKER_MAX_TOKENS;
  for (size_t t = 0; t < count; ++t)
    out->push_back({(int8_t)body[t * LOCKER_TOKEN_SIZE], be_get32(body + t * LOCKER_TOKEN_SIZE + 1)});
}

bool locker_journal_payload_ok(const uint8_t* payload, size_t length) {
  if (payload == nullptr && length != 0) return false;
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  return j && dl_decode(std::vector<uint8_t>(payload, payload + length), j.get());
}

void locker_download_tally(const ExecutorResults* results, LockerDownloadResult* result,
                           std::vector<LockerToken>* listed, int* failed_answers) {
  const ExecutorResults& r = *results;
  locker_counts_from(r, &result->error_count, &result->timeout_count, &result->not_asked_count);
  int list_node = -1;
  *failed_answers = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = r.nodes[n];
    LockerDownloadNode& e = result->nodes[n];
    e.node_index = (uint8_t)n;
    e.status = nr.answered ? nr.status : 0;
    if (nr.answered && locker_status_ok(nr.status)) {
      e.success = 1;
      ++result->success_count;
      if (list_node < 0 && nr.response.body != nullptr && nr.response.body_len > 0) list_node = n;
    } else {
      if (nr.answered) ++*failed_answers;
      if (nr.timed_out)
        locker_copy_text(e.message, sizeof e.message, "Timeout");
      else
        snprintf(e.message, sizeof e.message, "Status %d", nr.status);
    }
  }
  // The list from the first successful node with a body.
  if (list_node >= 0) {
    const NodeResponse& resp = r.nodes[list_node].response;
    locker_token_list_parse(resp.body, resp.body_len, listed);
  }
}

bool locker_answer_lists(const NodeResponse* response, int8_t denomination, uint32_t serial_number) {
  if (response->body == nullptr) return false;
  for (size_t t = 0; t + LOCKER_TOKEN_SIZE <= response->body_len; t += LOCKER_TOKEN_SIZE)
    if ((int8_t)response->body[t] == denomination && be_get32(response->body + t + 1) == serial_number) return true;
  return false;
}

size_t locker_download_merge_lists(const ExecutorResults* results, std::vector<LockerToken>* tokens, int* ok,
                                   int* refused) {
  *ok = *refused = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = results->nodes[n];
    if (nr.answered && !locker_status_ok(nr.status)) ++*refused;
  }
  std::unique_ptr<NodeLists> lists(new (std::nothrow) NodeLists);
  if (!lists) return 1;
  read_lists(*results, false, lists.get(), ok);
  // A node that answers its locker empty holds none of the coins either.
  int seen = *ok;
  for (int n = 0; n < kNodes; ++n)
    if (results->nodes[n].answered && results->nodes[n].status == LOCKER_STATUS_EMPTY) ++seen;
  return add_weighted(*lists, seen, g_journal_room.load(), tokens);
}

namespace {

CoreResult dl_write(const char* wallet, const std::string& name, const DlJournal& j) {
  std::vector<uint8_t> payload = dl_encode(j);
  CoreResult rc = recovery_journal_write(wallet, name.c_str(), payload.data(), payload.size());
  crypto_wipe(payload.data(), payload.size());
  return rc;
}

// Node n's new number of a coin: MD5(dn, sn BE, seed of node n).
void derive_an(int8_t dn, uint32_t sn, const uint8_t seed[LOCKER_SEED_SIZE], uint8_t out[COIN_AN_SIZE]) {
  uint8_t input[21];
  input[0] = (uint8_t)dn;
  be_put32(input + 1, sn);
  memcpy(input + 5, seed, LOCKER_SEED_SIZE);
  crypto_md5_raw(input, sizeof input, out);
  crypto_wipe(input, sizeof input);
}

// The wallet's other files of each coin that 13 or more nodes now pass under
// its new numbers go to Trash: once the download renumbered it there, their
// numbers are dead, and a second spendable file would count the coin twice.
// The file the download itself writes (its name) is left for grading to
// replace. Runs before the new files are written, while the journal is kept.
void retire_older_files(const char* wallet, const CoinRecord* coins, int count) {
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi) continue;
      for (int c = 0; c < count; ++c) {
        const CoinRecord& coin = coins[c];
        if (coin.serial_number != entry.serial_number || coin.denomination != entry.denomination) continue;
        int passes = 0;
        coin_status_tally(coin.node_status, &passes, nullptr, nullptr);
        char own[WALLET_FILE_NAME_SIZE];
        if (passes >= COIN_NODE_QUORUM &&
            coin_file_name_for_coin(own, sizeof own, coin.denomination, coin.serial_number, LOCKER_DOWNLOAD_TAG) ==
                RESULT_SUCCESS &&
            strcmp(own, entry.file_name) != 0) {
          const CoreResult rc = wallet_trash_coin_file(wallet, entry.file_name, folder);
          if (rc == RESULT_SUCCESS)
            log_info(LOG_CMD, "Download locker: DN%d.%u replaces its older file in %s", coin.denomination,
                     coin.serial_number, wallet_folder_name(folder));
          else
            log_warn(LOG_CMD, "Download locker: older file of DN%d.%u in %s could not go to Trash (%d)",
                     coin.denomination, coin.serial_number, wallet_folder_name(folder), rc);
        }
        break;
      }
    }
    coin_file_list_free(&list);
  }
}

// Saves coins into the wallet's Grade folder (the caller holds the gate):
// 0 when all were written.
CoreResult save_coins(const char* wallet, const CoinRecord* coins, int count) {
  if (count == 0) return RESULT_SUCCESS;
  wallet_create_tree(wallet);
  retire_older_files(wallet, coins, count);
  GradeTarget target{wallet, LOCKER_DOWNLOAD_TAG};
  return grade_write_new_coins(coins, count, &target);
}

void grade_downloaded(const char* wallet) {
  GradeContext ctx{wallet, 1, LOCKER_DOWNLOAD_TAG};
  GradeCounts counts{};
  CoreResult rc = grade_folder(&ctx, &counts);
  log_info(LOG_CMD, "Download locker: graded %d bank, %d fracked, %d limbo, %d counterfeit (%d)", counts.bank,
           counts.fracked, counts.limbo, counts.counterfeit, rc);
}

// A coin's fate under a journal's seeds, from nodes that renumbered it and
// nodes that carried out an 8/8 with those seeds without it (no 8/8 with
// them is still to land there). Taken on 13 renumbered. Not taken when no
// node holds it under the seeds and 13 deny it: the seeds took nothing of
// it. A coin renumbered on 1 to 12 nodes stands split: whoever held it lost
// those nodes, and a put of it still queued on the others can bring it into
// the locker there, where only these seeds' 8/8 makes it whole; so it stays
// undecided (unless the wallet's own numbers stand on 13, see below).
enum class CoinFate { kTaken, kNotTaken, kUndecided };
CoinFate coin_fate(int renumbered, int denied) {
  if (renumbered >= COIN_NODE_QUORUM) return CoinFate::kTaken;
  if (renumbered == 0 && denied >= COIN_NODE_QUORUM) return CoinFate::kNotTaken;
  return CoinFate::kUndecided;
}

// Sends 8/8 with the given seeds under `chosen` options.
CoreResult download_send(const ExecutorOptions* chosen, const LockerKeys& keys,
                         const uint8_t (*seeds)[LOCKER_SEED_SIZE], LockerRun* run) {
  run->options = *chosen;
  LockerKeyBody body{&keys, seeds};
  return executor_run(LOCKER_GROUP, LOCKER_DOWNLOAD_COMMAND, locker_key_body, &body, &run->options, &run->results);
}

// What a pass over a journal filed and left open, for a second try of its
// locker: the coins filed (statuses set), the coins still undecided and the
// repeated 8/8's answers.
struct Recovered {
  std::vector<CoinRecord> filed;
  int open = 0;      // undecided, left out included
  int split = 0;     // of those, split with every node answering
  int left_out = 0;  // of those, found no room
  LockerDownloadResult answers{};
  ~Recovered() {
    if (!filed.empty()) crypto_wipe(filed.data(), sizeof(CoinRecord) * filed.size());
  }
};

// Finishes one journal under `transport` and `key` (recovery: the process
// transport, a key coin): RESULT_SUCCESS when it was resolved (*resolved
// raised) or parked (*parked raised), else why it stays. `out` (optional)
// gets what it filed and what stays open.
CoreResult recover_journal(const TransportOps* transport, const KeyMaterial* key, const char* wallet,
                           const std::string& name, int* resolved, int* parked, Recovered* out);

// The open journals of the same locker (codes that share their keys) whose
// 8/8 may have gone out while coins they name are undecided.
std::vector<std::string> open_journals_of(const char* wallet, const char* code) {
  uint8_t key[LOCKER_KEY_SIZE], other[LOCKER_KEY_SIZE];
  locker_key_for_node(code, 0, key);
  std::vector<std::string> found;
  for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
    std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
    if (!j) break;
    std::vector<uint8_t> payload;
    const bool read =
        recovery_journal_read(wallet, name.c_str(), &payload) == RESULT_SUCCESS && dl_decode(payload, j.get());
    crypto_wipe(payload.data(), payload.size());
    if (!read || !j->may_be_sent || j->tokens.empty()) continue;
    locker_key_for_node(j->code.c_str(), 0, other);
    if (memcmp(key, other, sizeof key) == 0) found.push_back(name);
  }
  crypto_wipe(key, sizeof key);
  crypto_wipe(other, sizeof other);
  return found;
}

// The result's coins and node mask from the coins filed (a node renumbered
// a coin where its status passes). False: no memory.
bool result_coins(const std::vector<CoinRecord>& filed, LockerDownloadResult* result) {
  const int count = (int)filed.size();
  if (count > 0) {
    result->coins = static_cast<LockerDownloadedCoin*>(calloc((size_t)count, sizeof(LockerDownloadedCoin)));
    result->node_mask = static_cast<uint8_t*>(calloc((size_t)count * kNodes, 1));
    if (result->coins == nullptr || result->node_mask == nullptr) {
      log_error(LOG_CMD, "Failed to allocate downloaded_tokens");
      locker_download_result_free(result);
      return false;
    }
  }
  result->coin_count = count;
  for (int c = 0; c < count; ++c) {
    LockerDownloadedCoin& d = result->coins[c];
    d.denomination = filed[c].denomination;
    d.serial_number = filed[c].serial_number;
    memcpy(d.an, filed[c].an, sizeof d.an);
    for (int n = 0; n < kNodes; ++n)
      result->node_mask[c * kNodes + n] = filed[c].node_status[n] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS ? 1 : 0;
  }
  return true;
}

// A second try of a locker whose earlier download left coins undecided.
// Fresh seeds would renumber such a coin on nodes that still hold
// it in the locker, splitting it between two sets of seeds so that neither
// reaches 13; so the earlier journal goes on instead: the locker is listed
// into it, 8/8 goes out again with its seeds (taking what the locker holds
// now) and each coin is judged by DetectHash, as recovery does. The result
// holds the coins filed now and how many still wait.
CoreResult download_again(const TransportOps* transport, const char* wallet, const KeyMaterial* key,
                          const std::vector<std::string>& earlier, LockerDownloadResult* result) {
  std::unique_ptr<Recovered> pass(new (std::nothrow) Recovered);
  if (!pass) return RESULT_MEMORY_ERROR;
  CoreResult first = RESULT_SUCCESS;
  int resolved = 0, parked = 0;
  for (const std::string& name : earlier) {
    log_info(LOG_CMD, "Download locker: an earlier download of this locker (journal %s) goes on with its seeds",
             name.c_str());
    const CoreResult rc = recover_journal(transport, key, wallet, name, &resolved, &parked, pass.get());
    if (rc != RESULT_SUCCESS && first == RESULT_SUCCESS) first = rc;
  }
  memcpy(result->nodes, pass->answers.nodes, sizeof result->nodes);
  result->success_count = pass->answers.success_count;
  result->error_count = pass->answers.error_count;
  result->timeout_count = pass->answers.timeout_count;
  result->not_asked_count = pass->answers.not_asked_count;
  result->refused_count = pass->answers.refused_count;
  if (!result_coins(pass->filed, result)) return RESULT_MEMORY_ERROR;
  result->saved_count = result->coin_count;
  result->waiting_count = pass->open;
  result->split_count = pass->split;
  result->left_out_count = pass->left_out;
  log_info(LOG_CMD, "Download locker: %d coins downloaded, %d still undecided (earlier journal)", result->coin_count,
           result->waiting_count);
  return first;
}

// Lists the locker and journals the coins with fresh seeds; 8/8 is
// sent only once 13 nodes listed the locker and the journal names every
// coin they list. kListed: ready to send. Else the answer is `*done`.
Listing list_and_journal(const char* wallet, const std::string& journal, const char* code,
                         const ExecutorOptions* chosen, const LockerKeys& keys, DlJournal* j,
                         LockerDownloadResult* result, CoreResult* done) {
  j->code = code;
  platform_random_bytes(j->seeds, sizeof j->seeds);
  std::unique_ptr<LockerDownloadResult> peeked(new (std::nothrow) LockerDownloadResult());
  if (!peeked) {
    *done = RESULT_MEMORY_ERROR;
    return Listing::kUnknown;
  }
  int answered = 0;
  const Listing listing = list_locker(code, chosen, keys, &j->tokens, peeked.get(), &answered);
  *result = *peeked;  // what 8/8 would have answered, should it not go out
  if (listing == Listing::kTooLong) {
    *done = RESULT_ERROR;  // nothing sent, nothing journalled
    return listing;
  }
  if (listing == Listing::kListed && j->tokens.empty()) {
    log_info(LOG_CMD, "Download locker: the locker is empty (%d/25 KALDU answered); nothing sent", answered);
    *done = RESULT_SUCCESS;
    return Listing::kUnknown;
  }
  j->may_be_sent = listing == Listing::kListed;
  *done = dl_write(wallet, journal, *j);
  if (*done != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Download locker: recovery journal could not be written (%d); nothing sent", *done);
    return Listing::kUnknown;
  }
  if (listing != Listing::kListed) {
    // The journal keeps the code and the seeds: recovery lists the locker
    // and downloads it once 13 nodes answer.
    log_error(LOG_CMD, "Download locker: only %d/25 KALDU listed the locker; nothing sent, journal kept for recovery",
              answered);
    *done = RESULT_ERROR;
    return listing;
  }
  memset(result, 0, sizeof *result);
  return listing;
}

// Judges each journalled coin by the answers to 8/8. A node that carried
// out (or refused) this 8/8 without listing the coin never holds it under
// these seeds: no other 8/8 has them. Coins taken go to `taken` (new numbers,
// statuses set), undecided ones to `open`; `split` counts those of them
// every node answered for.
void judge_coins(const DlJournal& j, const ExecutorResults& r, const LockerDownloadResult& answers,
                 std::vector<CoinRecord>* taken, std::vector<LockerToken>* open, int* not_taken, int* split) {
  for (const LockerToken& t : j.tokens) {
    CoinRecord coin;
    memset(&coin, 0, sizeof coin);
    coin.denomination = t.denomination;
    coin.serial_number = t.serial_number;
    int renumbered = 0, denied = 0;
    for (int n = 0; n < kNodes; ++n) {
      derive_an(t.denomination, t.serial_number, j.seeds[n], coin.an[n]);
      if (!r.nodes[n].answered) continue;  // untried: a late 8/8 may still renumber it there
      const bool lists =
          answers.nodes[n].success && locker_answer_lists(&r.nodes[n].response, t.denomination, t.serial_number);
      coin.node_status[n] = lists ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
      ++(lists ? renumbered : denied);
    }
    switch (coin_fate(renumbered, denied)) {
      case CoinFate::kTaken:
        taken->push_back(coin);
        break;
      case CoinFate::kNotTaken:
        ++*not_taken;
        break;
      case CoinFate::kUndecided:
        open->push_back(t);
        if (renumbered + denied == kNodes) ++*split;
        log_warn(LOG_CMD, "Download locker: DN%d.%u renumbered by %d nodes, not by %d, %d without an answer; undecided",
                 t.denomination, t.serial_number, renumbered, denied, kNodes - renumbered - denied);
        break;
    }
    crypto_wipe(&coin, sizeof coin);
  }
}

bool drop_held_by_wallet(const char* wallet, const DlJournal& j, std::vector<size_t>* open);

// The open coins, less those the wallet's own spendable file holds on 13
// nodes under its own numbers (drop_held_by_wallet): their seeds can never
// reach 13, so a journal kept for them would outlive the file once it is
// spent, with nothing left to decide them. Unchanged when the nodes could
// not be asked.
void drop_open_held_by_wallet(const char* wallet, const DlJournal& j, std::vector<LockerToken>* open, int* split) {
  if (open->empty()) return;
  std::vector<size_t> index;
  for (const LockerToken& t : *open)
    for (size_t k = 0; k < j.tokens.size(); ++k)
      if (j.tokens[k].denomination == t.denomination && j.tokens[k].serial_number == t.serial_number) {
        index.push_back(k);
        break;
      }
  const size_t before = index.size();
  if (!drop_held_by_wallet(wallet, j, &index) || index.size() == before) return;
  std::vector<LockerToken> still;
  for (size_t k : index) still.push_back(j.tokens[k]);
  // Counted as split if they were: the rest may count short, never over
  // (a journal not split is only judged again).
  *split -= (int)(open->size() - still.size());
  if (*split < 0) *split = 0;
  open->swap(still);
}

// The download: steps 1 (a second try goes on with the earlier journal) or
// 2 (list and journal), 3 (send 8/8 and journal every coin the answers
// list), 4 (judge each coin) and 5 (file the coins taken; close the journal
// when nothing stays open, else keep it naming the open coins).
CoreResult download_run(const TransportOps* transport, const char* wallet, const char* code, const KeyMaterial* key,
                        LockerDownloadResult* result) {
  const char* label = "Download locker";
  if (transport == nullptr) {
    log_error(LOG_CMD, "%s: no transport", label);
    return RESULT_ERROR;
  }
  if (strlen(code) > kCodeMax) return RESULT_INVALID_PARAM;
  const std::vector<std::string> earlier = open_journals_of(wallet, code);
  if (!earlier.empty()) return download_again(transport, wallet, key, earlier, result);

  std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  std::unique_ptr<ExecutorOptions> chosen(new (std::nothrow) ExecutorOptions);
  if (!keys || !j || !run || !chosen) return RESULT_MEMORY_ERROR;
  locker_keys_derive(code, keys.get());
  locker_run_options(chosen.get(), transport);
  CoreResult rc = locker_encryption_setup(label, chosen.get(), key, LockerPurpose::kDownload, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  RefuseOnExit refuse{chosen.get()};

  // List the locker and journal its coins.
  const std::string journal = recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION);
  if (list_and_journal(wallet, journal, code, chosen.get(), *keys, j.get(), result, &rc) != Listing::kListed) return rc;
  failpoint("after_journal");

  // Send 8/8 with the journal's seeds.
  rc = download_send(chosen.get(), *keys, j->seeds, run.get());
  executor_options_refuse_encryption(chosen.get());
  if (rc != RESULT_SUCCESS) {
    recovery_journal_remove(wallet, journal.c_str());  // nothing was sent
    return rc;
  }
  failpoint("after_nodes");
  const ExecutorResults& r = run->results;
  std::vector<LockerToken> first_list;  // one node's list: lockers differ between nodes, so it decides nothing
  int failed_answers = 0;
  locker_download_tally(&r, result, &first_list, &failed_answers);
  // Every answering node's list joins the journal first: a put answers per
  // coin, so a coin one node lacks may stand on 13 others under the seeds.
  const size_t journalled = j->tokens.size();
  int ok = 0, refused = 0;
  const size_t left_out = locker_download_merge_lists(&r, &j->tokens, &ok, &refused);
  if (left_out > 0) {
    // Renumbered under the seeds and named nowhere: the journal says so on
    // disk before anything is filed, so no start closes it.
    j->left_out = true;
    log_error(LOG_CMD, "%s: %zu coins the nodes list find no room in the journal; it is kept for good", label,
              left_out);
  }
  if ((j->tokens.size() != journalled || left_out > 0) && (rc = dl_write(wallet, journal, *j)) != RESULT_SUCCESS)
    log_error(LOG_CMD, "%s: journal update failed (%d)", label, rc);
  result->left_out_count = (int32_t)left_out;

  result->refused_count = failed_answers;
  if (result->success_count < COIN_NODE_QUORUM) {
    if (result->success_count == 0 && failed_answers == kNodes) {
      // Every node refused: nothing was renumbered anywhere.
      recovery_journal_remove(wallet, journal.c_str());
      log_warn(LOG_CMD, "%s: no node released the locker (%d refused); nothing downloaded", label, failed_answers);
      return RESULT_ERROR;
    }
    result->waiting_count = (int32_t)(j->tokens.size() + left_out);
    if (result->success_count == 0 && failed_answers >= COIN_NODE_QUORUM) {
      // A majority still holds the locker, but a node without an answer may
      // have renumbered under the seeds: the journal keeps them.
      log_warn(LOG_CMD,
               "%s: no node released the locker (%d refused, %d without an answer); nothing downloaded, "
               "journal kept for recovery",
               label, failed_answers, kNodes - failed_answers);
      return RESULT_ERROR;
    }
    log_error(LOG_CMD, "%s: only %d/25 KALDU answered; journal kept for recovery", label, result->success_count);
    return RESULT_ERROR;
  }

  // Judge each coin by the answers.
  std::vector<CoinRecord> taken;
  std::vector<LockerToken> open;
  int not_taken = 0, split = 0;
  judge_coins(*j, r, *result, &taken, &open, &not_taken, &split);
  drop_open_held_by_wallet(wallet, *j, &open, &split);

  // File the coins taken; close or rewrite the journal.
  const bool listed = result_coins(taken, result);
  const int count = result->coin_count;
  rc = listed ? save_coins(wallet, taken.data(), (int)taken.size()) : RESULT_MEMORY_ERROR;
  crypto_wipe(taken.data(), sizeof(CoinRecord) * taken.size());
  if (rc == RESULT_MEMORY_ERROR) return rc;  // the journal stays
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "%s: %d coins could not all be saved (%d); journal kept for recovery", label, count, rc);
    result->waiting_count = (int32_t)(j->tokens.size() + left_out);
    return rc == RESULT_DURABILITY_UNCERTAIN ? rc : RESULT_ERROR;
  }
  result->saved_count = count;
  failpoint("after_coins");
  for (int c = 0; c < count; ++c) j->filed.push_back({result->coins[c].denomination, result->coins[c].serial_number});
  if (!open.empty() || left_out > 0) {
    // The coins taken are filed; the journal keeps the seeds of the others
    // and no longer names these, so no recovery writes them twice.
    j->tokens = open;
    j->split = !open.empty() && split == (int)open.size();  // every node answered: no answer decides them
    if ((rc = dl_write(wallet, journal, *j)) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "%s: journal update failed (%d); it still names the coins filed", label, rc);
    grade_downloaded(wallet);
    result->waiting_count = (int32_t)(open.size() + left_out);
    result->split_count = split;
    log_error(LOG_CMD, "%s: %d coins downloaded, %d undecided, %zu without room; journal kept (%d/25 KALDU)", label,
              count, (int)open.size(), left_out, result->success_count);
    return RESULT_ERROR;
  }
  receipt_write(wallet, code, units_of(j->filed));
  recovery_journal_remove(wallet, journal.c_str());
  grade_downloaded(wallet);
  log_info(LOG_CMD, "%s: %d coins downloaded, %d not taken, %d/25 KALDU", label, count, not_taken,
           result->success_count);
  return RESULT_SUCCESS;
}

// A download or recovery that leaves a journal open may have renumbered the
// coins it names, the wallet's own among them: the wallet's files of those
// are set aside now, as the next start would, so that nothing counts or
// hands them over before the journal settles them.
void set_aside_if_open(const char* wallet) {
  int moved = 0;
  const CoreResult rc = coin_boot_recovery_set_aside_downloads(wallet, &moved);
  if (rc != RESULT_SUCCESS)
    log_error(LOG_CMD, "Download locker: the wallet's files of undecided coins could not all be set aside (%s)",
              core_result_name(rc));
}

}  // namespace

CoreResult locker_download_on(const TransportOps* transport, const char* wallet, const char* code,
                              const KeyMaterial* key, LockerDownloadResult* result) {
  if (code == nullptr || result == nullptr || wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&] {
    const CoreResult rc = download_run(transport, wallet, code, key, result);
    if (rc != RESULT_SUCCESS) set_aside_if_open(wallet);
    return rc;
  });
}

CoreResult locker_download(const char* wallet, const char* code, const KeyMaterial* key, LockerDownloadResult* result) {
  return locker_download_on(core_transport(), wallet, code, key, result);
}

void locker_download_result_free(LockerDownloadResult* result) {
  if (result == nullptr) return;
  if (result->coins != nullptr) crypto_wipe(result->coins, sizeof(LockerDownloadedCoin) * (size_t)result->coin_count);
  free(result->coins);
  free(result->node_mask);
  result->coins = nullptr;
  result->node_mask = nullptr;
  result->coin_count = 0;
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

// What a recovery found of a journal's open coins under its seeds.
struct SeededCheck {
  std::vector<CoinRecord> good;  // pass on 13 or more nodes (statuses set): taken
  std::vector<size_t> open;      // indexes into the journal's tokens: still undecided
  std::vector<size_t> split;     // of those, split with every node answering: no answer decides them
  int not_taken = 0;             // denied by 13 nodes that carried out the repeated 8/8
};

// Checks the journal's coins with DetectHash. `carried_out[n]`: node n
// answered the repeated 8/8 (so no 8/8 with these seeds is still to land
// there, a node carrying out its requests in order); only such a node's
// failure denies a coin. Silence decides nothing.
CoreResult check_seeded_coins(const DlJournal& j, const bool carried_out[kNodes], SeededCheck* out) {
  const int count = (int)j.tokens.size();
  if (count == 0) return RESULT_SUCCESS;
  std::vector<CoinRecord> coins((size_t)count);
  memset(coins.data(), 0, sizeof(CoinRecord) * coins.size());
  for (int c = 0; c < count; ++c) {
    coins[c].denomination = j.tokens[c].denomination;
    coins[c].serial_number = j.tokens[c].serial_number;
    for (int n = 0; n < kNodes; ++n)
      derive_an(coins[c].denomination, coins[c].serial_number, j.seeds[n], coins[c].an[n]);
  }
  DetectSummary summary{};
  std::vector<DetectCoinResult> results((size_t)count);
  const CoreResult rc = detect_hash_execute_all(coins.data(), count, &summary, results.data());
  if (rc == RESULT_SUCCESS) {
    for (int c = 0; c < count; ++c) {
      memcpy(coins[c].node_status, results[c].node_status, kNodes);
      int denied = 0;
      for (int n = 0; n < kNodes; ++n)
        if (carried_out[n] && results[c].node_status[n] == COIN_NODE_STATUS_FAILED_SUCCESS) ++denied;
      switch (coin_fate(results[c].passes, denied)) {
        case CoinFate::kTaken:
          out->good.push_back(coins[c]);
          break;
        case CoinFate::kNotTaken:
          ++out->not_taken;
          break;
        case CoinFate::kUndecided:
          out->open.push_back((size_t)c);
          if (results[c].passes + denied == kNodes) out->split.push_back((size_t)c);
          log_warn(LOG_CMD,
                   "Download locker recovery: DN%d.%u stands on %d nodes under the seeds, %d deny it, %d without a "
                   "definite answer; undecided",
                   coins[c].denomination, coins[c].serial_number, results[c].passes, denied,
                   kNodes - results[c].passes - denied);
          break;
      }
    }
  }
  crypto_wipe(coins.data(), sizeof(CoinRecord) * coins.size());
  return rc;
}

// The wallet's one spendable file (Bank or Fracked) of a coin, read into
// *out; false when there is none, more than one, or a folder is unreadable.
bool spendable_file_of(const char* wallet, int8_t dn, uint32_t sn, CoinRecord* out) {
  int found = 0;
  bool readable = true;
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) {
      readable = false;
      continue;
    }
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi || entry.serial_number != sn || entry.denomination != dn) continue;
      if (found++ == 0 && coin_file_read(entry.path, out) != RESULT_SUCCESS) readable = false;
    }
    coin_file_list_free(&list);
  }
  if (readable && found == 1) return true;
  crypto_wipe(out, sizeof *out);
  return false;
}

// Open journal coins whose spendable file in the wallet stands on 13 or
// more nodes under its own numbers (not the seeds'): those nodes hold
// numbers only the wallet changes, so no put with older numbers and no
// download with these seeds can reach them, and the seeds never reach 13.
// Such a coin is settled for this journal (nodes still under the seeds are
// fixed by the heal with the wallet's numbers) and leaves `open`. False when
// the nodes could not be asked (`open` then as it was).
bool drop_held_by_wallet(const char* wallet, const DlJournal& j, std::vector<size_t>* open) {
  std::vector<CoinRecord> files;
  std::vector<size_t> token_of;
  if (wallet_gate_enter_shared(nullptr) != RESULT_SUCCESS) return false;
  for (size_t t : *open) {
    const LockerToken& tok = j.tokens[t];
    CoinRecord file;
    memset(&file, 0, sizeof file);
    if (spendable_file_of(wallet, tok.denomination, tok.serial_number, &file)) {
      coin_node_status_clear(&file);  // only answers given now count
      files.push_back(file);
      token_of.push_back(t);
    }
    crypto_wipe(&file, sizeof file);
  }
  wallet_gate_leave();
  if (files.empty()) return true;
  DetectSummary summary{};
  std::vector<DetectCoinResult> results(files.size());
  const CoreResult rc = detect_hash_execute_all(files.data(), (int)files.size(), &summary, results.data());
  std::vector<size_t> held;
  for (size_t f = 0; f < files.size() && rc == RESULT_SUCCESS; ++f) {
    const LockerToken& tok = j.tokens[token_of[f]];
    int own = 0;
    for (int n = 0; n < kNodes; ++n) {
      uint8_t seeded[COIN_AN_SIZE];
      derive_an(tok.denomination, tok.serial_number, j.seeds[n], seeded);
      const bool theirs = memcmp(seeded, files[f].an[n], COIN_AN_SIZE) == 0;
      crypto_wipe(seeded, sizeof seeded);
      if (!theirs && results[f].node_status[n] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS) ++own;  // answered now
    }
    if (own >= COIN_NODE_QUORUM) {
      log_info(LOG_CMD,
               "Download locker recovery: DN%d.%u stands on %d nodes under the wallet's own numbers; its seeds "
               "can no longer reach 13",
               tok.denomination, tok.serial_number, own);
      held.push_back(token_of[f]);
    }
  }
  crypto_wipe(files.data(), sizeof(CoinRecord) * files.size());
  if (rc != RESULT_SUCCESS) return false;
  std::vector<size_t> still;
  for (size_t t : *open)
    if (std::find(held.begin(), held.end(), t) == held.end()) still.push_back(t);
  open->swap(still);
  return true;
}

// Files the coins that passed (inside the wallet gate). With nothing left
// open the journal goes, after the receipt of every coin it filed; else it
// is rewritten to name only the open coins (`open`), the others filed.
CoreResult file_recovered(const char* wallet, const std::string& name, DlJournal* j, std::vector<CoinRecord>* good,
                          const std::vector<size_t>& open, size_t left_out, int* resolved, Recovered* out) {
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(good->data(), sizeof(CoinRecord) * good->size());
    return rc;
  }
  rc = save_coins(wallet, good->data(), (int)good->size());
  if (rc == RESULT_SUCCESS) failpoint("recover_after_coins");
  std::vector<LockerToken> still;
  for (size_t t : open) still.push_back(j->tokens[t]);
  if (rc == RESULT_SUCCESS)
    for (const CoinRecord& c : *good) j->filed.push_back({c.denomination, c.serial_number});
  if (rc == RESULT_SUCCESS && out != nullptr) out->filed.insert(out->filed.end(), good->begin(), good->end());
  crypto_wipe(good->data(), sizeof(CoinRecord) * good->size());
  if (rc == RESULT_SUCCESS && still.empty() && left_out == 0 && !j->left_out) {
    if (!j->filed.empty()) receipt_write(wallet, j->code.c_str(), units_of(j->filed));
    recovery_journal_remove(wallet, name.c_str());
    if (!good->empty()) grade_downloaded(wallet);
    ++*resolved;
  } else {
    if (rc == RESULT_SUCCESS) {
      j->tokens = still;
      const CoreResult w = dl_write(wallet, name, *j);
      if (w != RESULT_SUCCESS) log_warn(LOG_CMD, "Download locker recovery: journal update failed (%d)", w);
      if (!good->empty()) grade_downloaded(wallet);
    }
    log_error(LOG_CMD, "Download locker recovery: %d coins filed, %d undecided%s; journal kept",
              rc == RESULT_SUCCESS ? (int)good->size() : 0, (int)still.size(),
              j->left_out ? ", renumbered coins named nowhere" : "");
    rc = rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
  }
  wallet_gate_leave();
  return rc;
}

// Names the open coins of a journal kept for a later start (the log is
// where a user or support finds what a pending journal still waits for).
void report_open(const std::string& name, const DlJournal& j) {
  std::string coins;
  for (const LockerToken& t : j.tokens) {
    char one[32];
    snprintf(one, sizeof one, "%sDN%d.%u", coins.empty() ? "" : ", ", t.denomination, t.serial_number);
    coins += one;
  }
  log_warn(LOG_CMD, "Download locker recovery: journal %s kept; %d coin(s) undecided: %s", name.c_str(),
           (int)j.tokens.size(), coins.c_str());
}

// A journal whose open coins stand split with every node answering.
void report_split(const std::string& name, const DlJournal& j, const std::vector<size_t>& open) {
  std::string coins;
  for (size_t t : open) {
    char one[32];
    snprintf(one, sizeof one, "%sDN%d.%u", coins.empty() ? "" : ", ", j.tokens[t].denomination,
             j.tokens[t].serial_number);
    coins += one;
  }
  log_error(LOG_CMD,
            "Download locker recovery: journal %s: %s stand split between its seeds and other numbers on every node; "
            "no answer can decide them while a put of them may still land. Kept, and checked at every start",
            name.c_str(), coins.c_str());
}

CoreResult recover_journal(const TransportOps* transport, const KeyMaterial* key, const char* wallet,
                           const std::string& name, int* resolved, int* parked, Recovered* out) {
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  std::unique_ptr<ExecutorOptions> chosen(new (std::nothrow) ExecutorOptions);
  if (!j || !keys || !run || !chosen) return RESULT_MEMORY_ERROR;

  // Read.
  std::vector<uint8_t> payload;
  CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
  if (rc == RESULT_SUCCESS && !dl_decode(payload, j.get())) rc = RESULT_CORRUPT_FILE;
  crypto_wipe(payload.data(), payload.size());
  if (rc != RESULT_SUCCESS) {
    if (recovery_journal_park_if_damaged(wallet, name.c_str(), rc)) {
      ++*parked;
      return RESULT_SUCCESS;
    }
    log_warn(LOG_CMD, "Download locker recovery: journal unreadable (%d); kept", rc);
    return rc;
  }
  if (j->may_be_sent && j->tokens.empty() && j->filed.empty()) {
    // An older build sent 8/8 before the locker was listed: the seeds may
    // hold coins that no file names and no answer will name.
    log_warn(LOG_CMD, "Download locker recovery: journal %s names no coins and its download may have gone out; kept",
             name.c_str());
    return RESULT_ERROR;
  }

  // List the locker and journal what it holds before 8/8 goes out again.
  if (transport == nullptr) return RESULT_ERROR;
  locker_keys_derive(j->code.c_str(), keys.get());
  locker_run_options(chosen.get(), transport);
  rc = locker_encryption_setup("Download locker", chosen.get(), key, LockerPurpose::kDownload, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  RefuseOnExit refuse{chosen.get()};
  int answered = 0;
  const size_t journalled = j->tokens.size();
  const bool known =
      list_locker(j->code.c_str(), chosen.get(), *keys, &j->tokens, nullptr, &answered) == Listing::kListed;
  drop_filed(j.get());
  if (j->tokens.empty() && j->filed.empty()) {
    if (known) {
      // 8/8 never went out with these seeds and the locker is empty.
      log_info(LOG_CMD, "Download locker recovery: the locker is empty and was never downloaded; journal removed");
      recovery_journal_remove(wallet, name.c_str());
      ++*resolved;
      return RESULT_SUCCESS;
    }
    log_warn(LOG_CMD, "Download locker recovery: locker not listed (%d/25 answered); journal kept, will retry",
             answered);
    return RESULT_ERROR;
  }

  // Again with the same seeds: finishes nodes that missed it and repeats the
  // list of nodes that answered before. Not without a list from 13 nodes.
  bool carried_out[kNodes] = {};
  size_t left_out = 0;
  if (known) {
    if (!j->may_be_sent || j->tokens.size() != journalled) {
      j->may_be_sent = true;
      j->split = false;  // coins listed now are not judged yet
      rc = dl_write(wallet, name, *j);
    }
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Download locker recovery: journal update failed (%d); download not repeated", rc);
      return rc;
    }
    rc = download_send(chosen.get(), *keys, j->seeds, run.get());
    if (rc != RESULT_SUCCESS) return rc;
    failpoint("recover_after_nodes");
    if (out != nullptr) {
      std::vector<LockerToken> unused;
      locker_download_tally(&run->results, &out->answers, &unused, &out->answers.refused_count);
    }
    const size_t before = j->tokens.size();
    int ok = 0, refused = 0;
    left_out = locker_download_merge_lists(&run->results, &j->tokens, &ok, &refused);
    if (left_out > 0) {
      j->left_out = true;
      log_error(LOG_CMD, "Download locker recovery: %zu listed coins find no room in journal %s; kept for good",
                left_out, name.c_str());
    }
    drop_filed(j.get());
    if (j->tokens.size() != before || left_out > 0) {
      j->split = false;            // coins listed now are not judged yet
      dl_write(wallet, name, *j);  // keeps what the nodes listed
    }
    for (int n = 0; n < kNodes; ++n) carried_out[n] = run->results.nodes[n].answered != 0;
  } else {
    log_info(LOG_CMD, "Download locker recovery: locker not listed (%d/25 answered); download not repeated", answered);
  }

  // Which coins stand under the seeds.
  SeededCheck check;
  rc = check_seeded_coins(*j, carried_out, &check);
  if (rc != RESULT_SUCCESS) {
    report_open(name, *j);
    return rc;
  }
  log_info(LOG_CMD, "Download locker recovery: %d of %d coins pass, %d not taken, %d undecided", (int)check.good.size(),
           (int)j->tokens.size(), check.not_taken, (int)check.open.size());
  if (!check.open.empty()) drop_held_by_wallet(wallet, *j, &check.open);
  if (out != nullptr) {
    out->open += (int)(check.open.size() + left_out);
    out->left_out += (int)left_out;
    for (size_t t : check.open)
      if (known && std::find(check.split.begin(), check.split.end(), t) != check.split.end()) ++out->split;
  }
  // Every open coin split while every node answered: no later start's
  // answers decide it. Kept (a queued put may still bring it into the
  // locker, where the repeated 8/8 takes it), and reported by its coins.
  // Without a repeated 8/8 nothing changed under the seeds since the answers
  // that found the journal split (and no coin joined since), so it stays so.
  bool split = !check.open.empty() && (known || j->split);
  if (known)
    for (size_t t : check.open) split &= std::find(check.split.begin(), check.split.end(), t) != check.split.end();
  if (split != j->split) {
    j->split = split;
    if (check.good.empty()) dl_write(wallet, name, *j);  // else rewritten when the coins are filed
  }
  if (split) report_split(name, *j, check.open);
  if (check.good.empty() && check.open.empty() && j->left_out) {
    log_error(LOG_CMD,
              "Download locker recovery: journal %s: coins its download renumbered found no room in it and no "
              "listing names them again; kept for good",
              name.c_str());
    return RESULT_ERROR;
  }
  if (check.good.empty() && check.open.empty() && left_out == 0) {
    log_info(LOG_CMD, "Download locker recovery: every coin of journal %s is filed or settled; journal removed",
             name.c_str());
    if (!j->filed.empty()) receipt_write(wallet, j->code.c_str(), units_of(j->filed));
    recovery_journal_remove(wallet, name.c_str());
    ++*resolved;
    return RESULT_SUCCESS;
  }
  rc = file_recovered(wallet, name, j.get(), &check.good, check.open, left_out, resolved, out);
  if (rc != RESULT_SUCCESS && !j->split) report_open(name, *j);
  return rc;
}

}  // namespace

CoreResult locker_download_recover(const char* wallet, int* resolved_out, int* parked_out) {
  if (resolved_out != nullptr) *resolved_out = 0;
  if (parked_out != nullptr) *parked_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  CoreResult first = RESULT_SUCCESS;
  int resolved = 0, parked = 0;
  for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
    const CoreResult rc = recover_journal(core_transport(), nullptr, wallet, name, &resolved, &parked, nullptr);
    if (rc == RESULT_MEMORY_ERROR) {
      first = rc;
      break;
    }
    if (rc != RESULT_SUCCESS && first == RESULT_SUCCESS) first = rc;
  }
  if (first != RESULT_SUCCESS) set_aside_if_open(wallet);
  if (resolved_out != nullptr) *resolved_out = resolved;
  if (parked_out != nullptr) *parked_out = parked;
  return first;
}

namespace {

// Calls `use(name, journal)` for each download journal of the wallet that
// reads whole; what was read is wiped when each call returns. Out of memory
// ends the walk.
template <typename Use>
void each_download_journal(const char* wallet, Use use) {
  if (wallet == nullptr || wallet[0] == '\0') return;
  try {
    for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
      std::unique_ptr<DlJournal> j(new DlJournal);  // wipes what it read when it goes
      std::vector<uint8_t> payload;
      const CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
      const bool read = rc == RESULT_SUCCESS && dl_decode(payload, j.get());
      crypto_wipe(payload.data(), payload.size());
      if (read) use(name, *j);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

bool locker_download_journal_coins(const char* wallet, std::vector<LockerToken>* coins) {
  if (coins == nullptr) return false;
  coins->clear();
  size_t read = 0;
  each_download_journal(wallet, [&](const std::string&, const DlJournal& j) {
    ++read;
    // A split journal's coins were denied by 13 or more nodes that carried
    // out its 8/8, so they never stood in the locker there and the wallet's
    // own numbers of them stand where they stood: not a coin to set aside.
    if (j.may_be_sent && !j.split) coins->insert(coins->end(), j.tokens.begin(), j.tokens.end());
  });
  return read == recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION).size();
}

std::vector<std::string> locker_download_undecidable(const char* wallet) {
  std::vector<std::string> out;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (j.may_be_sent && j.tokens.empty() && j.filed.empty() && !j.left_out) out.push_back(name);
  });
  return out;
}

std::vector<std::string> locker_download_left_out(const char* wallet) {
  std::vector<std::string> out;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (j.left_out) out.push_back(name);
  });
  return out;
}

CoreResult locker_download_settle_held(const char* wallet, int* closed_out) {
  if (closed_out != nullptr) *closed_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  int closed = 0;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (!j.may_be_sent || j.tokens.empty() || j.left_out) return;  // recovery's (a left-out journal stays)
    std::vector<size_t> open;
    for (size_t t = 0; t < j.tokens.size(); ++t) open.push_back(t);
    if (!drop_held_by_wallet(wallet, j, &open) || !open.empty()) return;
    if (!j.filed.empty()) receipt_write(wallet, j.code.c_str(), units_of(j.filed));
    if (recovery_journal_remove(wallet, name.c_str()) != RESULT_SUCCESS) return;
    log_info(LOG_CMD,
             "Download locker recovery: every open coin of journal %s stands under the wallet's own numbers; "
             "journal removed",
             name.c_str());
    ++closed;
  });
  if (closed_out != nullptr) *closed_out = closed;
  return RESULT_SUCCESS;
}

std::vector<LockerSplitJournal> locker_download_split(const char* wallet) {
  std::vector<LockerSplitJournal> out;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (!j.split) return;
    LockerSplitJournal entry;
    entry.name = name;
    for (const LockerToken& t : j.tokens) {
      char one[32];
      snprintf(one, sizeof one, "%sDN%d.%u", entry.coins.empty() ? "" : ", ", t.denomination, t.serial_number);
      entry.coins += one;
    }
    out.push_back(entry);
  });
  return out;
}

CoreResult locker_download_receipt_read(const char* wallet, const char* code, uint64_t* units_out) {
  if (units_out != nullptr) *units_out = 0;
  if (wallet == nullptr || wallet[0] == '\0' || code == nullptr || code[0] == '\0' || units_out == nullptr)
    return RESULT_INVALID_PARAM;
  std::vector<uint8_t> payload;
  const CoreResult rc = recovery_journal_read(wallet, receipt_name(code).c_str(), &payload);
  if (rc != RESULT_SUCCESS) return rc;
  if (payload.size() != 8) return RESULT_CORRUPT_FILE;
  *units_out = be_get64(payload.data());
  return RESULT_SUCCESS;
}

CoreResult locker_download_receipt_remove(const char* wallet, const char* code) {
  if (wallet == nullptr || wallet[0] == '\0' || code == nullptr || code[0] == '\0') return RESULT_INVALID_PARAM;
  return recovery_journal_remove(wallet, receipt_name(code).c_str());
}

#ifdef OMBRIX_FAILPOINTS
void locker_test_set_failpoint(LockerFailpointFn fn) { failpoint_hook_set(&g_failpoint, fn); }
void locker_test_set_rooms(size_t listing, size_t journal) {
  g_listing_room = listing > 0 ? listing : (size_t)LOCKER_DOWNLOAD_MAX_COINS;
  g_journal_room = journal > 0 ? journal : (size_t)LOCKER_DOWNLOAD_JOURNAL_MAX;
}
#endif
