#include "coins/make_change.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/deposit.h"
#include "coins/deposit_journal.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;
constexpr int kNew = MAKE_CHANGE_NEW_COINS;
// On disk: first payload byte of a make-change journal. Version 1 journals
// (older builds) lack the broken coin's numbers and are still read.
constexpr uint8_t kJournalVersionNoNumbers = 1;
constexpr uint8_t kJournalVersion = 2;

FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

// What a journal holds: enough to rebuild the ten new coins, find the broken
// coin's file again and ask the nodes whether the numbers the requests
// carried still stand.
struct Journal {
  int8_t broken_dn = 0;
  uint32_t broken_sn = 0;
  uint8_t source_folder = 0;
  std::string file_name;
  uint32_t start_sn = 0;
  int8_t new_dn = 0;
  uint8_t proposed[kNodes][kNew][COIN_AN_SIZE];
  bool has_broken_an = false;  // false for a version 1 journal
  uint8_t broken_an[kNodes][COIN_AN_SIZE];
  ~Journal() {
    crypto_wipe(proposed, sizeof proposed);
    crypto_wipe(broken_an, sizeof broken_an);
  }
};

// Payload (on disk): version, broken dn, broken sn (BE), source folder index,
// name length (BE16), name, start sn (BE), new dn, 25 x 10 numbers, then
// (version 2) the broken coin's 25 numbers.
std::vector<uint8_t> journal_encode(const Journal& j) {
  std::vector<uint8_t> out;
  out.reserve(16 + j.file_name.size() + sizeof j.proposed);
  uint8_t b4[4];
  out.push_back(kJournalVersion);
  out.push_back((uint8_t)j.broken_dn);
  be_put32(b4, j.broken_sn);
  out.insert(out.end(), b4, b4 + 4);
  out.push_back(j.source_folder);
  out.push_back((uint8_t)(j.file_name.size() >> 8));
  out.push_back((uint8_t)(j.file_name.size() & 0xFF));
  out.insert(out.end(), j.file_name.begin(), j.file_name.end());
  be_put32(b4, j.start_sn);
  out.insert(out.end(), b4, b4 + 4);
  out.push_back((uint8_t)j.new_dn);
  const uint8_t* p = &j.proposed[0][0][0];
  out.insert(out.end(), p, p + sizeof j.proposed);
  const uint8_t* an = &j.broken_an[0][0];
  out.insert(out.end(), an, an + sizeof j.broken_an);
  return out;
}

bool journal_decode(const std::vector<uint8_t>& in, Journal* j) {
  size_t at = 0;
  auto need = [&](size_t n) { return at + n <= in.size(); };
  if (!need(9) || (in[0] != kJournalVersion && in[0] != kJournalVersionNoNumbers)) return false;
  j->has_broken_an = in[0] == kJournalVersion;
  j->broken_dn = (int8_t)in[1];
  j->broken_sn = be_get32(&in[2]);
  j->source_folder = in[6];
  const size_t name_len = ((size_t)in[7] << 8) | in[8];
  at = 9;
  if (!need(name_len + 5 + sizeof j->proposed) || name_len == 0 || name_len >= WALLET_FILE_NAME_SIZE) return false;
  j->file_name.assign((const char*)&in[at], name_len);
  at += name_len;
  j->start_sn = be_get32(&in[at]);
  j->new_dn = (int8_t)in[at + 4];
  at += 5;
  memcpy(j->proposed, &in[at], sizeof j->proposed);
  at += sizeof j->proposed;
  if (j->has_broken_an) {
    if (!need(sizeof j->broken_an)) return false;
    memcpy(j->broken_an, &in[at], sizeof j->broken_an);
  }
  return j->file_name.find('/') == std::string::npos && j->new_dn == j->broken_dn - 1;
}

// The ten new coins of a journal, statuses cleared.
void build_new_coins(const Journal& j, CoinRecord coins[kNew]) {
  memset(coins, 0, sizeof(CoinRecord) * kNew);
  for (int k = 0; k < kNew; ++k) {
    coins[k].serial_number = j.start_sn + (uint32_t)k;
    coins[k].denomination = j.new_dn;
    for (int n = 0; n < kNodes; ++n) memcpy(coins[k].an[n], j.proposed[n][k], COIN_AN_SIZE);
  }
}

// Writes coins into Suspect under the MakeChange tag: the number written.
// A coin already there with the same content counts as written.
int stage_coins(const char* wallet, const CoinRecord* coins, const bool* take, int count) {
  char suspect[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Make change: failed to get Suspect path");
    return 0;
  }
  int staged = 0;
  for (int k = 0; k < count; ++k) {
    if (take != nullptr && !take[k]) continue;
    CoreResult rc = coin_file_save_to_folder(suspect, &coins[k], 1, MAKE_CHANGE_TAG);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Make change: failed to write coin SN=%u", coins[k].serial_number);
      continue;
    }
    log_info(LOG_CMD, "Make change: staged coin DN%d.%u in Suspect", coins[k].denomination, coins[k].serial_number);
    ++staged;
  }
  return staged;
}

// The broken coin's file while its journal is open: in its source folder,
// or Bank or Fracked when a health check refiled it meanwhile (kHeld); set
// aside in Suspect under the renumber tag by a run whose outcome is unknown
// (kSetAside: not offered for spending). kGone when none of them holds it
// (the run retired it to Changed once the new coins were on disk, or it was
// given fresh numbers), kOther when another coin or no coin reads there.
enum class BrokenFile { kHeld, kSetAside, kGone, kOther };

struct BrokenPlace {
  int folder;
  std::string name;
};

// Where the file may be, in the order it is looked for.
std::vector<BrokenPlace> broken_coin_places(const Journal& j) {
  std::vector<BrokenPlace> places = {
      {j.source_folder, j.file_name}, {WALLET_FOLDER_BANK, j.file_name}, {WALLET_FOLDER_FRACKED, j.file_name}};
  char aside[WALLET_FILE_NAME_SIZE];
  if (coin_file_name_for_coin(aside, sizeof aside, j.broken_dn, j.broken_sn, MAKE_CHANGE_RENUMBER_TAG) ==
      RESULT_SUCCESS)
    places.push_back({WALLET_FOLDER_SUSPECT, aside});
  return places;
}

BrokenFile find_broken_coin(const char* wallet, const Journal& j, CoinRecord* coin, int* folder) {
  for (const BrokenPlace& place : broken_coin_places(j)) {
    char dir[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, place.folder, dir, sizeof dir) != RESULT_SUCCESS) return BrokenFile::kOther;
    const std::string path = std::string(dir) + "/" + place.name;
    if (access(path.c_str(), F_OK) != 0) continue;
    *folder = place.folder;
    if (coin_file_read(path.c_str(), coin) != RESULT_SUCCESS || coin->serial_number != j.broken_sn ||
        coin->denomination != j.broken_dn) {
      crypto_wipe(coin, sizeof *coin);
      return BrokenFile::kOther;
    }
    return place.folder == WALLET_FOLDER_SUSPECT ? BrokenFile::kSetAside : BrokenFile::kHeld;
  }
  return BrokenFile::kGone;
}

// Moves the broken coin to Changed unless it is already gone from Bank,
// Fracked, its source folder and Suspect. 0 moved or already gone.
CoreResult retire_broken_coin(const char* wallet, const Journal& j) {
  for (const BrokenPlace& place : broken_coin_places(j)) {
    char dir[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, place.folder, dir, sizeof dir) != RESULT_SUCCESS) return RESULT_ERROR;
    const std::string path = std::string(dir) + "/" + place.name;
    if (access(path.c_str(), F_OK) == 0)
      return wallet_move_coin_file(wallet, place.name.c_str(), place.folder, WALLET_FOLDER_CHANGED);
  }
  return RESULT_SUCCESS;
}

// Moves the broken coin's file from `folder` to Suspect under the renumber
// tag, where no spending finds it and the next POWN phase gives it fresh
// numbers. The move's answer.
CoreResult set_broken_coin_aside(const char* wallet, const Journal& j, int folder) {
  const std::vector<BrokenPlace> places = broken_coin_places(j);
  char from_dir[WALLET_PATH_SIZE], suspect[WALLET_PATH_SIZE];
  if (places.back().folder != WALLET_FOLDER_SUSPECT ||
      wallet_folder_path(wallet, folder, from_dir, sizeof from_dir) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS)
    return RESULT_ERROR;
  wallet_create_tree(wallet);
  const CoreResult rc = wallet_move_path((std::string(from_dir) + "/" + j.file_name).c_str(),
                                         (std::string(suspect) + "/" + places.back().name).c_str());
  if (rc != RESULT_SUCCESS)
    log_error(LOG_CMD, "Make change: DN%d.%u could not be set aside in Suspect (%d)", j.broken_dn, j.broken_sn, rc);
  return rc;
}

// Takes the staged coins into ownership (the deposit POWN phase over Suspect)
// and grades them; with `set_aside`, a broken coin set aside for fresh
// numbers too. Holds the coin pipeline lock; the caller holds the wallet
// gate shared. A failed POWN leaves the coins journalled in Suspect, where
// recovery finishes them. The POWN phase's answer.
CoreResult take_ownership_and_grade(const char* wallet, bool set_aside = false) {
  DepositRequest request = deposit_request_folder(nullptr, wallet, core_transport(), nullptr);
  request.skip_fix = 1;
  request.take_set_aside = set_aside ? 1 : 0;
  DepositResult result;
  memset(&result, 0, sizeof result);
  coin_pipeline_lock();
  const CoreResult pown = deposit_phase_pown(&request, nullptr, nullptr);
  if (pown != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Make change: deposit POWN failed (err=%d); new coins remain in Suspect for recovery", pown);
  } else {
    const CoreResult rc = deposit_phase_grade(&request, nullptr, nullptr, &result);
    if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Make change: grading answered %d; coins stay in Grade", rc);
  }
  coin_pipeline_unlock();
  log_info(LOG_CMD, "Make change finalize: %d bank, %d fracked, %d counterfeit, %d limbo", (int)result.bank,
           (int)result.fracked, (int)result.counterfeit, (int)result.limbo);
  return pown;
}

struct BodyContext {
  MakeChangeBodyInput input;
};

CoreResult body_fn(int node, uint8_t** body_out, size_t* length_out, void* user) {
  return make_change_body_build(node, body_out, length_out, &static_cast<BodyContext*>(user)->input);
}

struct Attempt {
  ExecutorOptions options;
  ExecutorResults results;
};

// Runs 9/90 keyed by the coin being broken, on every node or only on the
// `count` nodes of `only`. RESULT_SUCCESS when the nodes were asked (their
// answers are in run->results, released by the caller); otherwise the key
// setup's or executor's failure, and no node was asked.
CoreResult ask_nodes(const CoinRecord& coin, BodyContext* body, const int* only, int count, Attempt* run) {
  TimingPolicy policy;
  policy_get(&policy);
  executor_options_init(&run->options);
  run->options.transport = core_transport();
  run->options.timeout_ms = policy_timeout_ms(POLICY_OP_MAKE_CHANGE);
  run->options.early_finish_count = policy.executor_early_finish_count;
  run->options.early_finish_grace_ms = policy.make_change_early_finish_grace_ms;
  for (int i = 0; only != nullptr && i < count && i < kNodes; ++i) run->options.node_filter[i] = (uint8_t)only[i];
  run->options.node_filter_count = only != nullptr ? (uint32_t)count : 0;
  CoreResult rc = executor_options_set_coin_material(&run->options, coin.denomination, coin.serial_number, coin.an, true);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Make change: encryption setup refused");
    return rc;
  }
  executor_results_init(&run->results);
  rc = executor_run(MAKE_CHANGE_GROUP, MAKE_CHANGE_COMMAND, body_fn, body, &run->options, &run->results);
  executor_options_refuse_encryption(&run->options);  // wipes the key copies
  if (rc != RESULT_SUCCESS) {
    executor_results_release(&run->results);
    log_error(LOG_CMD, "Make change: executor_run failed (%d)", rc);
  }
  return rc;
}

}  // namespace

bool make_change_journal_payload_ok(const uint8_t* payload, size_t length) {
  if (payload == nullptr && length != 0) return false;
  std::unique_ptr<Journal> j(new (std::nothrow) Journal);
  return j && journal_decode(std::vector<uint8_t>(payload, payload + length), j.get());
}

void make_change_request_init(MakeChangeRequest* request) {
  if (request != nullptr) memset(request, 0, sizeof *request);
}

void make_change_result_init(MakeChangeResult* result) {
  if (result != nullptr) memset(result, 0, sizeof *result);
}

bool make_change_dn_breakable(int denomination) {
  return denomination >= MAKE_CHANGE_DENOM_MIN && denomination <= DENOM_MAX;
}

uint32_t make_change_random_start_sn() {
  uint8_t r[4];
  platform_random_bytes(r, sizeof r);
  return MAKE_CHANGE_SN_BASE + be_get32(r) % MAKE_CHANGE_SN_SPAN;
}

CoreResult make_change_body_build(int node, uint8_t** body_out, size_t* length_out, const MakeChangeBodyInput* in) {
  if (body_out == nullptr || length_out == nullptr || in == nullptr || in->an == nullptr || in->proposed == nullptr ||
      node < 0 || node >= kNodes)
    return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  uint8_t* body = static_cast<uint8_t*>(malloc(MAKE_CHANGE_BODY_SIZE));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  body[0] = (uint8_t)in->denomination;
  be_put32(body + 1, in->serial_number);
  memcpy(body + 5, in->an[node], COIN_AN_SIZE);
  be_put32(body + 21, in->start_serial_number);
  memcpy(body + 25, in->proposed[node], (size_t)kNew * COIN_AN_SIZE);
  *body_out = body;
  *length_out = MAKE_CHANGE_BODY_SIZE;
  return RESULT_SUCCESS;
}

namespace {

// The first single coin of `denomination` in `folder` (with `quorum`,
// authentic on 13 nodes) that no open journal names. RESULT_SUCCESS;
// RESULT_NOT_FOUND; the listing's failure.
CoreResult find_free_coin(const char* wallet, int folder, int denomination, bool quorum,
                          const std::vector<MakeChangeCoin>& held, CoinRecord* coin,
                          char file_name[WALLET_FILE_NAME_SIZE]) {
  CoinFileList list{};
  CoreResult rc = wallet_scan_folder_lenient(wallet, folder, &list);
  if (rc != RESULT_SUCCESS) return rc;
  rc = RESULT_NOT_FOUND;
  for (size_t i = 0; i < list.count && rc != RESULT_SUCCESS; ++i) {
    const CoinFileEntry& e = list.entries[i];
    if (e.is_multi || coin_file_read(e.path, coin) != RESULT_SUCCESS) continue;
    bool named = false;
    for (const MakeChangeCoin& h : held)
      named = named || (h.denomination == coin->denomination && h.serial_number == coin->serial_number);
    if (coin->denomination == denomination && !named &&
        (!quorum || coin_node_status_count_authentic(coin) >= COIN_NODE_QUORUM)) {
      snprintf(file_name, WALLET_FILE_NAME_SIZE, "%s", e.file_name);
      rc = RESULT_SUCCESS;
    } else {
      if (named && coin->denomination == denomination)
        log_info(LOG_CMD, "Make change: DN%d.%u is under an open journal; not broken again", coin->denomination,
                 coin->serial_number);
      crypto_wipe(coin, sizeof *coin);
    }
  }
  coin_file_list_free(&list);
  return rc;
}

// The coin to break: Bank first, then a quorum-passing Fracked coin; never a
// coin an open make-change journal names (its numbers may be dead on the
// nodes, and a second journal for it could never settle both).
// RESULT_SUCCESS with the coin, its file name and folder; RESULT_NOT_FOUND;
// RESULT_RECOVERY_PENDING when a journal cannot be read (which coin it holds
// is unknown).
CoreResult find_coin_to_break(const char* wallet, int denomination, CoinRecord* coin,
                              char file_name[WALLET_FILE_NAME_SIZE], int* source) {
  std::vector<MakeChangeCoin> held;
  if (!make_change_open_coins(wallet, &held)) {
    log_error(LOG_CMD, "Make change: an open make-change journal cannot be read; no coin is broken until it can");
    return RESULT_RECOVERY_PENDING;
  }
  *source = WALLET_FOLDER_BANK;
  if (find_free_coin(wallet, WALLET_FOLDER_BANK, denomination, false, held, coin, file_name) == RESULT_SUCCESS)
    return RESULT_SUCCESS;
  *source = WALLET_FOLDER_FRACKED;
  if (find_free_coin(wallet, WALLET_FOLDER_FRACKED, denomination, true, held, coin, file_name) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Make change: no breakable coin of denomination %d in Bank or Fracked (quorum-passing)",
              denomination);
    return RESULT_NOT_FOUND;
  }
  log_info(LOG_CMD, "Make change: breaking a quorum-passing Fracked DN%d coin (Bank had none)", denomination);
  return RESULT_SUCCESS;
}


// One attempt: fresh serial numbers and proposed numbers, journalled before
// any node sees them, then 9/90 to every node and the tally of the answers.
// RESULT_SUCCESS when the nodes were asked (the tally decides); otherwise the
// failure, and no node saw this attempt.
CoreResult send_attempt(const char* wallet, const std::string& journal, const CoinRecord& coin, Journal* j,
                        BodyContext* body, Attempt* run, MakeChangeResult* result) {
  j->start_sn = make_change_random_start_sn();
  body->input.start_serial_number = j->start_sn;
  result->start_serial_number = j->start_sn;
  log_info(LOG_CMD, "Make change attempt %d: starting_sn=%u", result->attempt_index + 1, j->start_sn);
  platform_random_bytes(j->proposed, sizeof j->proposed);

  std::vector<uint8_t> payload = journal_encode(*j);
  CoreResult rc = recovery_journal_write(wallet, journal.c_str(), payload.data(), payload.size());
  crypto_wipe(payload.data(), payload.size());
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Make change: recovery journal could not be written (%d); nothing sent", rc);
    return rc;
  }
  failpoint("after_journal");
  rc = ask_nodes(coin, body, nullptr, 0, run);
  if (rc != RESULT_SUCCESS) return rc;
  failpoint("after_nodes");
  make_change_tally_answers(&run->results, result);
  executor_results_release(&run->results);
  return RESULT_SUCCESS;
}

// A run that issued nothing on 13 nodes: its journal goes when no node can
// have acted on any attempt. Otherwise the broken coin may be retired on a
// few nodes, and the journal stays for the recovery, which finishes the
// change there or files the coin for healing.
void close_unissued(const char* wallet, const std::string& journal, const Journal& j, bool touched) {
  if (!touched) {
    recovery_journal_remove(wallet, journal.c_str());
    return;
  }
  log_warn(LOG_CMD, "Make change: DN%d.%u may be retired on some nodes; journal kept for recovery", j.broken_dn,
           j.broken_sn);
  // Not counted, spent or handed over while its journal is open.
  set_broken_coin_aside(wallet, j, j.source_folder);
}

// The issued coins reach disk in Suspect before the broken coin leaves its
// folder; then the journal goes and the new coins are taken into ownership.
// On a failure the journal stays for recovery.
CoreResult stage_and_retire(const char* wallet, const std::string& journal, const Journal& j,
                            MakeChangeResult* result) {
  result->success = 1;
  result->new_denomination = j.new_dn;
  wallet_create_tree(wallet);
  CoinRecord* coins = static_cast<CoinRecord*>(calloc(kNew, sizeof(CoinRecord)));
  if (coins == nullptr) {
    result->success = 0;
    return RESULT_MEMORY_ERROR;
  }
  build_new_coins(j, coins);
  for (int k = 0; k < kNew; ++k)
    for (int n = 0; n < kNodes; ++n)
      coins[k].node_status[n] =
          result->node_status[n] == MAKE_CHANGE_STATUS_ISSUED ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : 0;
  result->staged_count = stage_coins(wallet, coins, nullptr, kNew);
  crypto_wipe(coins, sizeof(CoinRecord) * kNew);
  free(coins);
  if (result->staged_count < kNew) {
    log_error(LOG_CMD, "Make change: %d of %d new coins written; journal kept for recovery", result->staged_count,
              kNew);
    result->success = 0;
    return RESULT_ERROR;
  }
  failpoint("after_coins");
  if (retire_broken_coin(wallet, j) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Make change: CRITICAL - failed to move coin to Changed, aborting");
    result->success = 0;
    return RESULT_ERROR;  // recovery retires the coin
  }
  failpoint("after_changed");
  recovery_journal_remove(wallet, journal.c_str());
  log_info(LOG_CMD, "Make change SUCCESS: DN%d.%u -> %d\xC3\x97 DN%d (SN %u-%u), %d/25 KALDUs", j.broken_dn,
           j.broken_sn, result->staged_count, j.new_dn, j.start_sn, j.start_sn + kNew - 1, result->success_count);
  take_ownership_and_grade(wallet);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult make_change_run(const MakeChangeRequest* request, MakeChangeResult* result) {
  if (request == nullptr || result == nullptr) return RESULT_INVALID_PARAM;
  make_change_result_init(result);
  const char* wallet = request->wallet_path;
  if (wallet == nullptr || wallet[0] == '\0') {
    log_error(LOG_CMD, "Make change: wallet path required");
    return RESULT_INVALID_PARAM;
  }
  if (core_transport() == nullptr) {
    log_error(LOG_CMD, "Make change: no transport");
    return RESULT_ERROR;
  }
  if (!make_change_dn_breakable(request->denomination)) {
    log_error(LOG_CMD, "Make change: cannot break denomination %d", request->denomination);
    return RESULT_INVALID_PARAM;
  }

  std::unique_ptr<Journal> j(new (std::nothrow) Journal);
  std::unique_ptr<Attempt> run(new (std::nothrow) Attempt);
  if (!j || !run) return RESULT_MEMORY_ERROR;
  CoinRecord coin;
  char file_name[WALLET_FILE_NAME_SIZE];
  int source = WALLET_FOLDER_BANK;
  CoreResult rc = find_coin_to_break(wallet, request->denomination, &coin, file_name, &source);
  if (rc != RESULT_SUCCESS) return rc;
  result->broken_serial_number = coin.serial_number;
  result->broken_denomination = coin.denomination;
  log_info(LOG_CMD, "Make change: found coin DN%d.%u to break", coin.denomination, coin.serial_number);
  log_info(LOG_CMD, "Make change: using break coin DN%d.%u as encryption key", coin.denomination, coin.serial_number);
  log_info(LOG_CMD, "Make change: encryption key ANs redacted");

  j->broken_dn = coin.denomination;
  j->broken_sn = coin.serial_number;
  j->source_folder = (uint8_t)source;
  j->file_name = file_name;
  j->new_dn = (int8_t)(coin.denomination - 1);
  j->has_broken_an = true;
  memcpy(j->broken_an, coin.an, sizeof j->broken_an);
  const std::string journal = recovery_journal_new_name(MAKE_CHANGE_JOURNAL_EXTENSION);

  const int attempts = request->attempt_limit > 0 ? request->attempt_limit : MAKE_CHANGE_DEFAULT_ATTEMPTS;
  BodyContext body{};
  body.input.denomination = coin.denomination;
  body.input.serial_number = coin.serial_number;
  body.input.an = coin.an;
  body.input.proposed = j->proposed;
  bool issued = false;
  bool touched = false;  // a node of an earlier attempt issued, or may have
  for (int attempt = 0; attempt < attempts && !issued; ++attempt) {
    result->attempt_index = attempt;
    rc = send_attempt(wallet, journal, coin, j.get(), &body, run.get(), result);
    if (rc != RESULT_SUCCESS) {
      close_unissued(wallet, journal, *j, touched);
      crypto_wipe(&coin, sizeof coin);
      return rc;
    }
    // Lost and late replies are no answers: a node without one may have
    // issued the coins as well as not.
    const int may_have_issued = result->success_count + result->no_reply_count;
    if (result->success_count >= COIN_NODE_QUORUM) {
      issued = true;
    } else if (may_have_issued >= COIN_NODE_QUORUM) {
      log_warn(LOG_CMD,
               "Make change: outcome unknown: %d/25 successes, %d without an answer (need %d definite); journal "
               "kept for recovery",
               result->success_count, result->no_reply_count, COIN_NODE_QUORUM);
      // Not spent meanwhile: until the recovery settles it, the coin waits in Suspect.
      set_broken_coin_aside(wallet, *j, source);
      crypto_wipe(&coin, sizeof coin);
      return RESULT_ERROR;
    } else {
      touched = touched || may_have_issued > 0;
      if (result->conflict_count > 0 && attempt + 1 < attempts) {
        log_info(LOG_CMD, "Make change: %d SN conflicts, retrying...", result->conflict_count);
      } else {
        log_error(LOG_CMD, "Make change FAILED: %d/25 successes (need %d), %d SN conflicts, %d errors",
                  result->success_count, COIN_NODE_QUORUM, result->conflict_count, result->no_reply_count);
        close_unissued(wallet, journal, *j, touched);
        crypto_wipe(&coin, sizeof coin);
        return RESULT_ERROR;
      }
    }
  }
  crypto_wipe(&coin, sizeof coin);
  return stage_and_retire(wallet, journal, *j, result);
}

CoreResult cmd_make_change(const MakeChangeRequest* request, MakeChangeResult* result) {
  return wallet_gated([&] { return make_change_run(request, result); });
}

// ---------------------------------------------------------------------------
// Counting and breaking

void make_change_count_denominations(const char* wallet, int32_t counts[DENOM_COUNT]) {
  make_change_count_coins(wallet, true, counts);
}

void make_change_count_coins(const char* wallet, bool breakable_only, int32_t counts[DENOM_COUNT]) {
  if (counts == nullptr) return;
  memset(counts, 0, sizeof(int32_t) * DENOM_COUNT);
  if (wallet == nullptr) return;
  const int folders[2] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED};
  for (int f : folders) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, f, &list) != RESULT_SUCCESS) continue;
    const size_t n =
        list.count < (size_t)MAKE_CHANGE_FOLDER_SCAN_MAX ? list.count : (size_t)MAKE_CHANGE_FOLDER_SCAN_MAX;
    for (size_t i = 0; i < n; ++i) {
      if (breakable_only && list.entries[i].is_multi) continue;
      CoinRecord c;
      if (coin_file_read(list.entries[i].path, &c) != RESULT_SUCCESS) continue;
      if (denom_is_valid(c.denomination) &&
          (!breakable_only || f == WALLET_FOLDER_BANK || coin_node_status_count_authentic(&c) >= COIN_NODE_QUORUM))
        ++counts[c.denomination + 8];
      crypto_wipe(&c, sizeof c);
    }
    coin_file_list_free(&list);
  }
}

namespace {

struct EnsureContext {
  const char* wallet;
  unsigned long long breaks;
};

void ensure_count(int counts[DENOM_COUNT], void* user) {
  int32_t c[DENOM_COUNT];
  make_change_count_denominations(static_cast<EnsureContext*>(user)->wallet, c);
  for (int i = 0; i < DENOM_COUNT; ++i) counts[i] = c[i];
}

int ensure_break(int denomination, void* user, int, const int*) {
  EnsureContext* ctx = static_cast<EnsureContext*>(user);
  MakeChangeRequest req;
  make_change_request_init(&req);
  req.wallet_path = ctx->wallet;
  req.denomination = (int8_t)denomination;
  MakeChangeResult res;
  CoreResult rc = cmd_make_change(&req, &res);
  if (rc != RESULT_SUCCESS || !res.success) {
    log_warn(LOG_CMD,
             "ensure_denominations: cmd_make_change(DN%d) failed (ret=%d, success_count=%d) — no-progress abort",
             denomination, rc, res.success_count);
    return 1;
  }
  ++ctx->breaks;
  log_info(LOG_CMD, "ensure_denominations: broke DN%d (break #%llu)", denomination, ctx->breaks);
  return 0;
}

}  // namespace

int ensure_denominations(const char* wallet, int8_t denomination, int want) {
  if (wallet == nullptr || !denom_is_valid(denomination)) return 1;
  int32_t counts[DENOM_COUNT];
  make_change_count_denominations(wallet, counts);
  if (counts[denomination + 8] >= want) return 0;
  int largest = DENOM_NONE;
  for (int d = DENOM_MAX; d > denomination; --d)
    if (counts[d + 8] > 0 && make_change_dn_breakable(d)) {
      largest = d;
      break;
    }
  unsigned budget =
      largest > denomination ? denom_change_budget(largest, denomination, (unsigned)(want > 0 ? want : 0)) : 0;
  if (budget < 1) budget = 1;
  EnsureContext ctx{wallet, 0};
  const int rc = denom_ensure_count(denomination, want, budget, ensure_count, ensure_break, &ctx);
  if (rc != 0) {
    log_warn(LOG_CMD,
             "ensure_denominations: failed for %d\xC3\x97"
             "DN%d after %llu break(s) (budget_ceiling=%llu)",
             want, denomination, ctx.breaks, (unsigned long long)budget);
    return 1;
  }
  if (ctx.breaks > 0)
    log_info(LOG_CMD,
             "ensure_denominations: pre-broke %llu coin(s) to satisfy %d\xC3\x97"
             "DN%d",
             ctx.breaks, want, denomination);
  return 0;
}

void make_change_tally_answers(const ExecutorResults* answers, MakeChangeResult* result) {
  const ExecutorResults& results = *answers;
  result->success_count = result->other_status_count = result->conflict_count = 0;
  result->no_reply_count = result->skipped_count = 0;
  memset(result->node_status, 0, sizeof result->node_status);
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& r = results.nodes[n];
    if (!r.sent) {
      ++result->skipped_count;
      log_debug(LOG_CMD, "KALDU %2d: skipped", n);
    } else if (!r.answered) {
      ++result->no_reply_count;
      log_debug(LOG_CMD, "KALDU %2d: %s", n, r.timed_out ? "timeout" : "network error");
    } else {
      result->node_status[n] = r.status;
      if (r.status == MAKE_CHANGE_STATUS_ISSUED)
        ++result->success_count;
      else if (r.status == MAKE_CHANGE_STATUS_SN_CONFLICT)
        ++result->conflict_count;
      else
        ++result->other_status_count;
      log_debug(LOG_CMD, "KALDU %2d: status=%3d (0x%02X)", n, r.status, r.status);
    }
  }
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

bool passes_on(const DetectCoinResult& r, int node) {
  return coin_node_status_verdict(r.node_status[node]) == COIN_VERDICT_AUTHENTIC;
}
bool fails_on(const DetectCoinResult& r, int node) {
  return coin_node_status_verdict(r.node_status[node]) == COIN_VERDICT_FAILED;
}

// What the nodes hold of one journal's coins (DetectHash): the ten new coins
// and the broken coin under the numbers the change requests carried (index
// kNew): the journal's copy, or for an older journal the wallet's file while
// it holds one.
struct NodeView {
  CoinRecord coins[kNew + 1];
  DetectCoinResult results[kNew + 1];
  BrokenFile broken = BrokenFile::kGone;  // kHeld: the file still carries those numbers
  int broken_folder = WALLET_FOLDER_BANK;
  bool broken_checked = false;  // index kNew was asked about
  ~NodeView() { crypto_wipe(coins, sizeof coins); }

  const DetectCoinResult& broken_result() const { return results[kNew]; }
  int passing() const {
    int n = 0;
    for (int k = 0; k < kNew; ++k) n += results[k].passes >= COIN_NODE_QUORUM;
    return n;
  }
  // New coins with fewer than 13 definite answers either way.
  int undecided() const {
    int n = 0;
    for (int k = 0; k < kNew; ++k)
      n += results[k].passes < COIN_NODE_QUORUM && results[k].fails < COIN_NODE_QUORUM;
    return n;
  }
  bool issued_somewhere() const {
    for (int k = 0; k < kNew; ++k)
      if (results[k].passes > 0) return true;
    return false;
  }
  // Nodes that still hold the broken coin and none of the new ones while
  // other nodes issued them: where the change is left to finish.
  std::vector<int> unfinished_nodes() const {
    std::vector<int> out;
    if ((broken != BrokenFile::kHeld && broken != BrokenFile::kSetAside) || !issued_somewhere()) return out;
    for (int n = 0; n < kNodes; ++n) {
      bool none_new = true;
      for (int k = 0; k < kNew; ++k) none_new = none_new && fails_on(results[k], n);
      if (none_new && passes_on(broken_result(), n)) out.push_back(n);
    }
    return out;
  }
};

CoreResult look_at_nodes(const char* wallet, const Journal& j, NodeView* view) {
  memset(view->coins, 0, sizeof view->coins);
  memset(view->results, 0, sizeof view->results);
  build_new_coins(j, view->coins);
  CoinRecord& broken = view->coins[kNew];
  view->broken = find_broken_coin(wallet, j, &broken, &view->broken_folder);
  // A file with other numbers than the journal's was given fresh ones.
  const bool file = view->broken == BrokenFile::kHeld || view->broken == BrokenFile::kSetAside;
  if (file && j.has_broken_an && memcmp(broken.an, j.broken_an, sizeof j.broken_an) != 0)
    view->broken = BrokenFile::kGone;
  const bool has_file = view->broken == BrokenFile::kHeld || view->broken == BrokenFile::kSetAside;
  if (!has_file && j.has_broken_an) {
    memset(&broken, 0, sizeof broken);
    broken.denomination = j.broken_dn;
    broken.serial_number = j.broken_sn;
    memcpy(broken.an, j.broken_an, sizeof broken.an);
  }
  view->broken_checked = has_file || (view->broken == BrokenFile::kGone && j.has_broken_an);
  const int count = kNew + (view->broken_checked ? 1 : 0);
  DetectSummary summary{};
  return detect_hash_execute(view->coins, count, &summary, view->results, nullptr);
}

// Sends the journalled 9/90 again, to `nodes` only (they hold the broken coin
// and none of the new ones, so none of them acted yet). The answers are only
// logged: the next look at the nodes decides.
void finish_change(const Journal& j, const CoinRecord& broken, const std::vector<int>& nodes) {
  std::unique_ptr<Attempt> run(new (std::nothrow) Attempt);
  if (!run) return;
  BodyContext body{};
  body.input.denomination = j.broken_dn;
  body.input.serial_number = j.broken_sn;
  body.input.an = broken.an;
  body.input.start_serial_number = j.start_sn;
  body.input.proposed = j.proposed;
  if (ask_nodes(broken, &body, nodes.data(), (int)nodes.size(), run.get()) != RESULT_SUCCESS) return;
  int issued = 0;
  for (int n : nodes)
    issued += run->results.nodes[n].answered && run->results.nodes[n].status == MAKE_CHANGE_STATUS_ISSUED;
  executor_results_release(&run->results);
  log_info(LOG_CMD, "Make change recovery: DN%d.%u changed on %d more of %d node(s) asked", j.broken_dn, j.broken_sn,
           issued, (int)nodes.size());
}

// The new coins that stand on 13 nodes go to Suspect with the nodes'
// statuses, the broken coin to Changed, the journal closes and the coins are
// taken into ownership and graded.
CoreResult take_new_coins(const char* wallet, const std::string& name, const Journal& j, NodeView* view) {
  bool take[kNew];
  int passing = 0;
  for (int k = 0; k < kNew; ++k) {
    take[k] = view->results[k].passes >= COIN_NODE_QUORUM;
    passing += take[k];
    memcpy(view->coins[k].node_status, view->results[k].node_status, kNodes);
  }
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  wallet_create_tree(wallet);
  const int staged = stage_coins(wallet, view->coins, take, kNew);
  if (staged < passing) {
    wallet_gate_leave();
    log_error(LOG_CMD, "Make change recovery: %d of %d coins written; journal kept", staged, passing);
    return RESULT_ERROR;
  }
  rc = retire_broken_coin(wallet, j);
  if (rc != RESULT_SUCCESS) {
    wallet_gate_leave();
    log_error(LOG_CMD, "Make change recovery: broken coin could not move to Changed (%d); journal kept", rc);
    return rc;
  }
  recovery_journal_remove(wallet, name.c_str());
  take_ownership_and_grade(wallet);
  wallet_gate_leave();
  return RESULT_SUCCESS;
}

// Where the set-aside coin is, if it still waits in Suspect: kSetAside, with
// `covered` telling whether a POWN journal names it (its renumber was sent and
// the journal holds the fresh numbers it proposed); kGone when it does not
// wait there; kOther when Suspect cannot be named.
BrokenFile set_aside_coin(const char* wallet, const Journal& j, bool* covered) {
  *covered = false;
  const BrokenPlace aside = broken_coin_places(j).back();
  char dir[WALLET_PATH_SIZE];
  if (aside.folder != WALLET_FOLDER_SUSPECT ||
      wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, dir, sizeof dir) != RESULT_SUCCESS)
    return BrokenFile::kOther;
  if (access((std::string(dir) + "/" + aside.name).c_str(), F_OK) != 0) return BrokenFile::kGone;
  *covered = deposit_journal_covers(wallet, aside.name.c_str());
  return BrokenFile::kSetAside;
}

// Whether the set-aside coin's renumber is still open: the coin waits in
// Suspect and a POWN journal holds fresh numbers that may stand on the nodes.
bool renumber_open(const char* wallet, const Journal& j) {
  bool covered = false;
  const BrokenFile aside = set_aside_coin(wallet, j, &covered);
  return aside == BrokenFile::kOther || covered;
}

// The old numbers of the broken coin still stand on 13 nodes, so a change
// request still queued on a node may yet carry the change out. The coin is
// given fresh numbers the way a deposit takes a coin into ownership: its file
// goes to Suspect (under a tag of its own: the ownership step holds back the
// new coins of an open change, and every other POWN phase the set-aside
// coin) unless the run set it aside there already, and the POWN phase
// renumbers and grades it, its journal covering a crash and an unknown
// outcome. Once the fresh numbers stand on 13 nodes a queued request fails
// there, and the change can reach 12 nodes at most.
CoreResult renumber_broken_coin(const char* wallet, const Journal& j, const NodeView& view) {
  return wallet_gated([&] {
    if (view.broken == BrokenFile::kHeld) {
      const CoreResult rc = set_broken_coin_aside(wallet, j, view.broken_folder);
      if (rc != RESULT_SUCCESS) return rc;
    }
    log_info(LOG_CMD, "Make change recovery: DN%d.%u is given fresh numbers so that no queued change can land",
             j.broken_dn, j.broken_sn);
    const CoreResult pown = take_ownership_and_grade(wallet, true);
    bool covered = false;
    const BrokenFile aside = set_aside_coin(wallet, j, &covered);
    if (aside == BrokenFile::kGone)
      log_info(LOG_CMD, "Make change recovery: DN%d.%u decided by 13 nodes' answers to its fresh numbers and graded",
               j.broken_dn, j.broken_sn);
    else if (covered)
      log_warn(LOG_CMD, "Make change recovery: DN%d.%u fresh numbers unconfirmed (POWN answered %d): the coin waits "
               "in Suspect with them journalled, will retry", j.broken_dn, j.broken_sn, pown);
    else
      log_warn(LOG_CMD, "Make change recovery: DN%d.%u not given fresh numbers (POWN answered %d): the coin waits in "
               "Suspect, will retry", j.broken_dn, j.broken_sn, pown);
    return (CoreResult)RESULT_SUCCESS;
  });
}

// A renumber whose outcome is open is settled before anything is judged: the
// POWN phase first recovers its journal (which numbers the nodes hold, the
// same fresh numbers sent again where the old ones still stand) and grading
// files the coin once 13 nodes decided it. While the journal still covers the
// coin the fresh numbers may stand on 13 nodes, so the old ones decide
// nothing: RESULT_ERROR, and every journal and the coin stay.
CoreResult settle_open_renumber(const char* wallet, const Journal& j) {
  if (!renumber_open(wallet, j)) return RESULT_SUCCESS;
  const CoreResult gate = wallet_gated([&] {
    take_ownership_and_grade(wallet);
    return (CoreResult)RESULT_SUCCESS;
  });
  if (!renumber_open(wallet, j)) return RESULT_SUCCESS;
  if (gate != RESULT_SUCCESS) return gate;
  log_warn(LOG_CMD, "Make change recovery: DN%d.%u fresh numbers still unconfirmed; journal kept, will retry",
           j.broken_dn, j.broken_sn);
  return RESULT_ERROR;
}

// Whether the numbers the change requests carried still stand on 13 nodes.
bool old_numbers_stand(const NodeView& view) {
  return view.broken_checked && view.broken_result().passes >= COIN_NODE_QUORUM;
}

// No new coin stands on 13 nodes and 13 refute each; the broken coin tells
// the rest. Its old numbers refuted by 13 nodes: no request carrying them
// can reach 13 any more, so the change stays undone for good; a file still
// holding them is dead (its value moved on: Changed) when nothing of the
// change stands anywhere. An older journal whose coin file is gone: the run
// retired it once the new coins were on disk. Anything else (the old numbers
// still standing, too few answers) keeps the journal.
CoreResult settle_unissued(const char* wallet, const std::string& name, const Journal& j, const NodeView& view) {
  const DetectCoinResult& r = view.broken_result();
  if (view.broken == BrokenFile::kOther) {
    log_warn(LOG_CMD, "Make change recovery: DN%d.%u could not be checked; journal kept, will retry", j.broken_dn,
             j.broken_sn);
    return RESULT_ERROR;
  }
  if (view.broken_checked && r.fails < COIN_NODE_QUORUM) {
    log_warn(LOG_CMD,
             "Make change recovery: DN%d.%u still stands under the numbers its change carried on %d node(s); "
             "journal kept until they are refuted, will retry",
             j.broken_dn, j.broken_sn, r.passes);
    return RESULT_ERROR;
  }
  if (view.broken == BrokenFile::kHeld || view.broken == BrokenFile::kSetAside) {
    // Retired only when neither the old numbers nor fresh ones journalled
    // for it may stand on 13 nodes.
    if (view.broken == BrokenFile::kSetAside && renumber_open(wallet, j)) {
      log_warn(LOG_CMD, "Make change recovery: DN%d.%u fresh numbers unconfirmed; journal kept, will retry",
               j.broken_dn, j.broken_sn);
      return RESULT_ERROR;
    }
    if (view.issued_somewhere()) {
      log_error(LOG_CMD,
                "Make change recovery: DN%d.%u refuted on %d node(s) and its change on fewer than %d; journal kept, "
                "will retry",
                j.broken_dn, j.broken_sn, r.fails, COIN_NODE_QUORUM);
      return RESULT_ERROR;
    }
    const CoreResult rc = retire_broken_coin(wallet, j);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Make change recovery: broken coin could not be filed (%d); journal kept", rc);
      return rc;
    }
  }
  recovery_journal_remove(wallet, name.c_str());
  return RESULT_SUCCESS;
}

// Settles one journal from what the nodes hold. When the change stands on
// some nodes only, it is finished on the others first (once per pass) and
// the nodes looked at again. RESULT_SUCCESS when the journal closed; else it
// stays and the reason is answered.
CoreResult settle_journal(const char* wallet, const std::string& name, const Journal& j) {
  std::unique_ptr<NodeView> view(new (std::nothrow) NodeView);
  if (!view) return RESULT_MEMORY_ERROR;
  bool finished = false, renumbered = false;
  for (;;) {
    const CoreResult open = settle_open_renumber(wallet, j);
    if (open != RESULT_SUCCESS) return open;
    const CoreResult rc = look_at_nodes(wallet, j, view.get());
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Make change recovery: Detect failed (%d); journal kept", rc);
      return rc;
    }
    log_info(LOG_CMD, "Make change recovery: DN%d.%u -> %d of %d new coins pass, %d undecided", j.broken_dn,
             j.broken_sn, view->passing(), kNew, view->undecided());
    // Each coin is decided by 13 definite node answers: passes (issued) or
    // fails (never issued). Anything less (nodes down, time-outs) decides
    // nothing: the journal and every coin stay for the next attempt.
    if (view->undecided() > 0) {
      log_warn(LOG_CMD, "Make change recovery: too few node answers for DN%d.%u; journal kept, will retry",
               j.broken_dn, j.broken_sn);
      return RESULT_ERROR;
    }
    const std::vector<int> nodes = finished ? std::vector<int>() : view->unfinished_nodes();
    finished = true;
    if (!nodes.empty()) {
      log_info(LOG_CMD, "Make change recovery: DN%d.%u changed on some nodes only; finishing on %d node(s)",
               j.broken_dn, j.broken_sn, (int)nodes.size());
      const CoreResult gate = wallet_gated([&] {
        finish_change(j, view->coins[kNew], nodes);
        return RESULT_SUCCESS;
      });
      if (gate != RESULT_SUCCESS) return gate;
      continue;
    }
    if (view->passing() > 0) return take_new_coins(wallet, name, j, view.get());
    // "Not changed" is only what the nodes answered: a request may still wait
    // on some of them. The old numbers are replaced first, then looked at.
    if (renumbered || !old_numbers_stand(*view)) break;
    renumbered = true;
    const CoreResult renumber = renumber_broken_coin(wallet, j, *view);
    if (renumber != RESULT_SUCCESS) return renumber;
  }
  return settle_unissued(wallet, name, j, *view);
}

}  // namespace

bool make_change_held_names(const char* wallet, std::vector<std::string>* names) {
  if (wallet == nullptr || names == nullptr) return false;
  names->clear();
  for (const std::string& name : recovery_journal_list(wallet, MAKE_CHANGE_JOURNAL_EXTENSION)) {
    std::vector<uint8_t> payload;
    CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
    std::unique_ptr<Journal> j(new (std::nothrow) Journal);
    if (!j) return false;
    const bool read = rc == RESULT_SUCCESS && journal_decode(payload, j.get());
    crypto_wipe(payload.data(), payload.size());
    if (!read) return false;
    for (int k = 0; k < kNew; ++k) {
      char coin[WALLET_FILE_NAME_SIZE];
      if (coin_file_name_for_coin(coin, sizeof coin, j->new_dn, j->start_sn + (uint32_t)k, MAKE_CHANGE_TAG) !=
          RESULT_SUCCESS)
        return false;
      names->emplace_back(coin);
    }
    const BrokenPlace aside = broken_coin_places(*j).back();
    if (aside.folder != WALLET_FOLDER_SUSPECT) return false;
    names->push_back(aside.name);
  }
  return true;
}

namespace {

// Calls use(journal) for each make-change journal of the wallet. False when
// one cannot be read (sealed while the wallets are locked, damaged) or
// memory runs out: which coin it holds is then unknown.
template <typename Use>
bool each_readable_journal(const char* wallet, Use use) {
  bool all = true;
  for (const std::string& name : recovery_journal_list(wallet, MAKE_CHANGE_JOURNAL_EXTENSION)) {
    std::vector<uint8_t> payload;
    const CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
    std::unique_ptr<Journal> j(new (std::nothrow) Journal);
    const bool read = j && rc == RESULT_SUCCESS && journal_decode(payload, j.get());
    crypto_wipe(payload.data(), payload.size());
    if (!read) {
      all = false;
      continue;
    }
    use(*j);
  }
  return all;
}

}  // namespace

bool make_change_open_coins(const char* wallet, std::vector<MakeChangeCoin>* coins) {
  if (wallet == nullptr || coins == nullptr) return false;
  coins->clear();
  return each_readable_journal(wallet, [&](const Journal& j) { coins->push_back({j.broken_dn, j.broken_sn}); });
}

CoreResult make_change_set_aside_open(const char* wallet, int* set_aside_out) {
  if (set_aside_out != nullptr) *set_aside_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  CoreResult first = RESULT_SUCCESS;
  int moved = 0;
  const bool all = each_readable_journal(wallet, [&](const Journal& j) {
    const CoreResult rc = wallet_gated([&] {
      CoinPipelineHold hold;
      CoinRecord coin;
      int folder = WALLET_FOLDER_BANK;
      const BrokenFile where = find_broken_coin(wallet, j, &coin, &folder);
      // A file with other numbers than the journal's was given fresh ones: live.
      const bool carried =
          where == BrokenFile::kHeld && (!j.has_broken_an || memcmp(coin.an, j.broken_an, sizeof j.broken_an) == 0);
      crypto_wipe(&coin, sizeof coin);
      if (where == BrokenFile::kOther) return (CoreResult)RESULT_ERROR;
      if (!carried) return (CoreResult)RESULT_SUCCESS;
      const CoreResult aside = set_broken_coin_aside(wallet, j, folder);
      if (aside == RESULT_SUCCESS) {
        ++moved;
        log_info(LOG_CMD, "Make change: DN%d.%u of an open journal set aside in Suspect until its journal settles",
                 j.broken_dn, j.broken_sn);
      }
      return aside;
    });
    if (rc != RESULT_SUCCESS && first == RESULT_SUCCESS) first = rc;
  });
  if (!all && first == RESULT_SUCCESS) first = RESULT_RECOVERY_PENDING;
  if (set_aside_out != nullptr) *set_aside_out = moved;
  return first;
}

CoreResult make_change_recover_journals(const char* wallet, int* resolved_out) {
  if (resolved_out != nullptr) *resolved_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  CoreResult first = RESULT_SUCCESS;
  for (const std::string& name : recovery_journal_list(wallet, MAKE_CHANGE_JOURNAL_EXTENSION)) {
    std::vector<uint8_t> payload;
    CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
    std::unique_ptr<Journal> j(new (std::nothrow) Journal);
    if (!j) return RESULT_MEMORY_ERROR;
    if (rc == RESULT_SUCCESS && !journal_decode(payload, j.get())) rc = RESULT_CORRUPT_FILE;
    crypto_wipe(payload.data(), payload.size());
    if (rc != RESULT_SUCCESS) {
      if (recovery_journal_park_if_damaged(wallet, name.c_str(), rc)) continue;
      log_warn(LOG_CMD, "Make change recovery: journal unreadable (%d); kept", rc);
      if (first == RESULT_SUCCESS) first = rc;
      continue;
    }
    rc = settle_journal(wallet, name, *j);
    if (rc != RESULT_SUCCESS) {
      if (first == RESULT_SUCCESS) first = rc;
      continue;
    }
    if (resolved_out != nullptr) ++*resolved_out;
  }
  return first;
}

#ifdef OMBRIX_FAILPOINTS
void make_change_test_set_failpoint(MakeChangeFailpointFn fn) { failpoint_hook_set(&g_failpoint, fn); }
#endif

CoreResult make_change_break_one(const char* wallet, int denomination, bool* success) {
  if (success == nullptr) return RESULT_INVALID_PARAM;
  MakeChangeRequest request;
  make_change_request_init(&request);
  request.wallet_path = wallet;
  request.denomination = static_cast<int8_t>(denomination);
  MakeChangeResult result;
  make_change_result_init(&result);
  CoreResult rc = cmd_make_change(&request, &result);
  *success = rc == RESULT_SUCCESS && result.success != 0;
  return rc;
}
