#include "desktop_api/wallet_locker_export.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/deposit.h"
#include "coins/grading.h"
#include "coins/heal.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/make_change.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/units.h"
#include "mail/drafts.h"

namespace {

constexpr char kCodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr int kCodeAlphabetSize = 36;
constexpr uint8_t kCodeByteMax = 251;  // above: drawn again, so every character is equally likely

#ifdef OMBRIX_FAILPOINTS
Mutex g_failpoint_mu;
std::string g_failpoint OMBRIX_GUARDED_BY(g_failpoint_mu);
#endif

void failpoint(const char* point) {
#ifdef OMBRIX_FAILPOINTS
  MutexLock lock(g_failpoint_mu);
  if (!g_failpoint.empty() && g_failpoint == point) _exit(FS_FAILPOINT_EXIT_CODE);
#else
  (void)point;
#endif
}

int passing_nodes(const CoinRecord& coin) {
  int passes = 0;
  coin_status_tally(coin.node_status, &passes, nullptr, nullptr);
  return passes;
}

// The coin set one export works on, owned.
struct Candidates {
  ExportCandidate* items = nullptr;
  int count = 0;
  uint64_t total = 0;
  ~Candidates() { export_candidates_free(items, count); }
  InprocResult collect(const char* wallet) {
    export_candidates_free(items, count);
    items = nullptr;
    count = 0;
    return export_collect_coins(wallet, &items, &count, &total);
  }
};

InprocResult short_of_funds(uint64_t total, uint64_t needed) {
  return total < needed ? INPROC_INSUFFICIENT_FUNDS : INPROC_EXPORT_FAILED;
}

// Breaks coins until the selection pays the amount exactly.
InprocResult select_with_change(const char* wallet, Candidates* set, uint64_t needed, WalletExportResult* result) {
  uint64_t remainder = 0;
  export_select_coins(set->items, set->count, needed, &remainder);
  for (int round = 0; remainder > 0 && round < LOCKER_EXPORT_CHANGE_ROUNDS; ++round) {
    int breakable = DENOM_MAX + 1;
    for (int i = 0; i < set->count; ++i) {
      const int dn = set->items[i].coin.denomination;
      if (denom_units(dn) > remainder && make_change_dn_breakable(dn) && dn < breakable) breakable = dn;
    }
    if (breakable > DENOM_MAX) return short_of_funds(set->total, needed);
    MakeChangeRequest request;
    make_change_request_init(&request);
    request.wallet_path = wallet;
    request.denomination = (int8_t)breakable;
    MakeChangeResult change;
    make_change_result_init(&change);
    // MakeChange takes the pipeline lock itself.
    coin_pipeline_unlock();
    const CoreResult rc = cmd_make_change(&request, &change);
    coin_pipeline_lock();
    if (rc != RESULT_SUCCESS || !change.success) {
      log_warn(LOG_CMD, "Wallet export: make change of denomination %d failed: %s", breakable, core_result_name(rc));
      return INPROC_EXPORT_FAILED;
    }
    result->change_made = 1;
    const InprocResult collected = set->collect(wallet);
    if (collected != INPROC_OK) return collected;
    export_select_coins(set->items, set->count, needed, &remainder);
  }
  if (remainder > 0) return short_of_funds(set->total, needed);
  for (int i = 0; i < set->count; ++i)
    if (set->items[i].selected) return INPROC_OK;
  return INPROC_EXPORT_FAILED;
}

// Whether a selected coin's file has fewer than 25 nodes passing it (change
// whose answers were lost, a fracked coin): the locker would get it weak.
bool selected_weak(const Candidates& set) {
  for (int i = 0; i < set.count; ++i)
    if (set.items[i].selected && passing_nodes(set.items[i].coin) < COIN_NODE_COUNT) return true;
  return false;
}

// Heals the wallet's fracked coins while the nodes answer, then chooses
// again from what it holds afterwards. The heal runs in the health manager's
// slot, as every coin repair does: while a health check or heal pass holds it
// (it may be healing these very coins) the coins chosen go as they are.
InprocResult heal_and_select_again(const char* wallet, Candidates* set, uint64_t needed, WalletExportResult* result) {
  bool claimed = false;
  if (health_manager_is_initialized()) {
    if (!health_manager_try_begin("wallet_export_heal")) {
      log_info(LOG_CMD, "Wallet export: a coin repair is running; exporting the coins chosen without a heal");
      return INPROC_OK;
    }
    claimed = true;
  }
  int fixed = 0;
  const CoreResult rc = fix_fracked_wallet(wallet, inproc_paths()->transport, nullptr, &fixed, nullptr);
  if (claimed) health_manager_end();
  if (rc != RESULT_SUCCESS || fixed == 0) {
    log_info(LOG_CMD, "Wallet export: heal before the put fixed no coin (%s); exporting the coins chosen",
             core_result_name(rc));
    return INPROC_OK;
  }
  const InprocResult collected = set->collect(wallet);
  if (collected != INPROC_OK) return collected;
  return select_with_change(wallet, set, needed, result);
}

// The selected coins in put order: their candidates, records and journal pairs.
struct Exported {
  std::vector<ExportCandidate> chosen;
  std::vector<CoinRecord> records;
  std::vector<WalletExportCoin> pairs;
  ~Exported() {
    if (!chosen.empty()) crypto_wipe(chosen.data(), chosen.size() * sizeof(ExportCandidate));
    if (!records.empty()) crypto_wipe(records.data(), records.size() * sizeof(CoinRecord));
  }
};

bool copy_selected(const Candidates& set, Exported* out) {
  try {
    for (int i = 0; i < set.count; ++i) {
      const ExportCandidate& c = set.items[i];
      if (!c.selected) continue;
      out->chosen.push_back(c);
      out->records.push_back(c.coin);
      out->pairs.push_back({c.coin.serial_number, (uint8_t)c.coin.denomination});
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Puts the coins back after a failure past the journal; the journal goes only
// when they are all back. While it stays the coins may stand in the locker,
// so the answer names its code.
void put_back(const char* wallet, const char* code, Exported* x, const LockerPutCoinsResult* put, int64_t journal_id,
              WalletExportResult* result) {
  result->coins_attempted = (int32_t)x->chosen.size();
  if (export_restore_coins(wallet, code, x->chosen.data(), (int)x->chosen.size(), put)) {
    const CoreResult rc = wallet_export_journal_delete(journal_id);
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Wallet export: coins restored but journal %lld could not be removed: %s",
               (long long)journal_id, core_result_name(rc));
  } else {
    snprintf(result->locker_code, sizeof result->locker_code, "%s", code);
    result->outcome_unknown = 1;
    log_warn(LOG_CMD, "Wallet export: coins could not all be restored; journal %lld kept for the sync pass",
             (long long)journal_id);
  }
}

// The downloaded coin's numbers for the nodes that returned it, passing.
void merge_download(CoinRecord* coin, const LockerDownloadResult& dl, int index) {
  for (int n = 0; n < COIN_NODE_COUNT; ++n) {
    const bool listed = dl.node_mask == nullptr || dl.node_mask[index * COIN_NODE_COUNT + n] != 0;
    if (!listed) continue;
    memcpy(coin->an[n], dl.coins[index].an[n], COIN_AN_SIZE);
    coin->node_status[n] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  }
}

// The download filed its own copy of each coin in the wallet; the candidate's
// file now holds everything that copy knows and more, so the copy goes (two
// files of one coin would count it twice, and one in Trash could be
// restored beside it).
void drop_download_copy(const char* wallet, const char* kept_path, const LockerDownloadResult& dl, int index) {
  static const int kFolders[] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO, WALLET_FOLDER_GRADE};
  const LockerDownloadedCoin& d = dl.coins[index];
  for (int folder : kFolders) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi || entry.serial_number != d.serial_number || strcmp(entry.path, kept_path) == 0) continue;
      CoinRecord held;
      if (coin_file_read(entry.path, &held) != RESULT_SUCCESS || held.denomination != d.denomination) continue;
      bool same = true;
      for (int n = 0; n < COIN_NODE_COUNT && same; ++n)
        if (dl.node_mask == nullptr || dl.node_mask[index * COIN_NODE_COUNT + n] != 0)
          same = memcmp(held.an[n], d.an[n], COIN_AN_SIZE) == 0;
      crypto_wipe(&held, sizeof held);
      if (same && fs_remove_guarded(entry.path) != 0)
        log_warn(LOG_CMD, "Wallet export restore: duplicate copy %s could not be removed", entry.file_name);
    }
    coin_file_list_free(&list);
  }
}

bool put_took(const LockerPutCoinsResult* put, int index, int node) {
  return put != nullptr && put->node_mask != nullptr && put->node_mask[index * COIN_NODE_COUNT + node] != 0;
}

// True only when all 25 nodes answered the put and fewer than 13 took any
// coin: what the locker holds is known and no late put can change it, and
// the coin files already hold the locker's numbers for the nodes that took
// them. A download could not get 13 nodes releasing it; it would only
// renumber the takers under seeds no coin file keeps. A node without an
// answer may have taken a coin.
bool locker_known_short_of_quorum(const LockerPutCoinsResult* put, int count) {
  if (put == nullptr || put->node_mask == nullptr || put->verdict_nodes < COIN_NODE_COUNT) return false;
  int takers = 0;
  for (int n = 0; n < COIN_NODE_COUNT; ++n) {
    bool took = false;
    for (int i = 0; i < count && !took; ++i) took = put_took(put, i, n);
    if (took) ++takers;
  }
  return takers < COIN_NODE_QUORUM;
}

// Nodes where the coin's file now holds a number the node holds: those that
// gave it back under new numbers, and those that said definitely that their
// locker lacks it and never took it (they kept the old number).
int nodes_back(const LockerDownloadResult& dl, const LockerPutCoinsResult* put, int index, int8_t dn, uint32_t sn) {
  int d = -1;
  for (int k = 0; k < dl.coin_count && d < 0; ++k)
    if (dl.coins[k].serial_number == sn && dl.coins[k].denomination == dn) d = k;
  int back = 0;
  for (int n = 0; n < COIN_NODE_COUNT; ++n) {
    const bool listed = d >= 0 && dl.node_mask != nullptr && dl.node_mask[d * COIN_NODE_COUNT + n] != 0;
    const bool lacks = (dl.nodes[n].success != 0 && !listed) || dl.nodes[n].status == LOCKER_STATUS_EMPTY;
    if (listed || (lacks && !put_took(put, index, n))) ++back;
  }
  return back;
}

std::string current_path(const char* wallet, const ExportCandidate& c) {
  if (!c.moved) return c.path;
  char folder[LOCKER_EXPORT_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_LOCKER, folder, sizeof folder) != RESULT_SUCCESS) return c.path;
  return std::string(folder) + "/" + c.file_name;
}

}  // namespace

// ---------------------------------------------------------------------------
// Steps

void export_candidates_free(ExportCandidate* candidates, int count) {
  if (candidates == nullptr) return;
  crypto_wipe(candidates, sizeof(ExportCandidate) * (size_t)count);
  free(candidates);
}

InprocResult export_collect_coins(const char* wallet, ExportCandidate** candidates_out, int* count_out,
                                  uint64_t* total_units_out) {
  if (wallet == nullptr || candidates_out == nullptr || count_out == nullptr || total_units_out == nullptr)
    return INPROC_BAD_ARGUMENT;
  *candidates_out = nullptr;
  *count_out = 0;
  *total_units_out = 0;
  std::vector<ExportCandidate> found;
  uint64_t total = 0;
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi || entry.token_count > 1) continue;
      ExportCandidate c;
      memset(&c, 0, sizeof c);
      if (coin_file_read(entry.path, &c.coin) != RESULT_SUCCESS) continue;
      const uint64_t value = denom_units(c.coin.denomination);
      const bool usable = c.coin.denomination >= DENOM_MIN && c.coin.denomination <= LOCKER_EXPORT_DENOM_MAX &&
                          value != 0 && (folder == WALLET_FOLDER_BANK || passing_nodes(c.coin) >= COIN_NODE_QUORUM);
      if (usable && strlen(entry.file_name) < sizeof c.file_name && strlen(entry.path) < sizeof c.path) {
        c.folder = folder;
        snprintf(c.file_name, sizeof c.file_name, "%s", entry.file_name);
        snprintf(c.path, sizeof c.path, "%s", entry.path);
        found.push_back(c);
        total = total > UINT64_MAX - value ? UINT64_MAX : total + value;
      }
      crypto_wipe(&c, sizeof c);
    }
    coin_file_list_free(&list);
  }
  if (!found.empty()) {
    ExportCandidate* items = static_cast<ExportCandidate*>(malloc(found.size() * sizeof(ExportCandidate)));
    if (items == nullptr) {
      crypto_wipe(found.data(), found.size() * sizeof(ExportCandidate));
      return INPROC_STORAGE_FAILED;
    }
    memcpy(items, found.data(), found.size() * sizeof(ExportCandidate));
    crypto_wipe(found.data(), found.size() * sizeof(ExportCandidate));
    *candidates_out = items;
    *count_out = (int)found.size();
  }
  *total_units_out = total;
  return INPROC_OK;
}

int export_select_coins(ExportCandidate* candidates, int count, uint64_t amount_units, uint64_t* remainder_out) {
  uint64_t left = amount_units;
  int selected = 0;
  std::vector<int> order;
  for (int i = 0; i < count; ++i) {
    candidates[i].selected = 0;
    const int dn = candidates[i].coin.denomination;
    if (dn >= DENOM_MIN && dn <= LOCKER_EXPORT_DENOM_MAX && (candidates[i].folder == WALLET_FOLDER_BANK ||
                                                             candidates[i].folder == WALLET_FOLDER_FRACKED))
      order.push_back(i);
  }
  // Larger denominations first; in one, the coins more nodes pass (the
  // receiver gets what they hold), Bank before Fracked on a tie.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const ExportCandidate& x = candidates[a];
    const ExportCandidate& y = candidates[b];
    if (x.coin.denomination != y.coin.denomination) return x.coin.denomination > y.coin.denomination;
    const int px = passing_nodes(x.coin), py = passing_nodes(y.coin);
    if (px != py) return px > py;
    return x.folder == WALLET_FOLDER_BANK && y.folder != WALLET_FOLDER_BANK;
  });
  for (int i : order) {
    if (left == 0 || selected >= LOCKER_EXPORT_MAX_COINS) break;
    ExportCandidate& c = candidates[i];
    const uint64_t value = denom_units(c.coin.denomination);
    if (value == 0 || value > left) continue;
    c.selected = 1;
    left -= value;
    ++selected;
  }
  if (remainder_out != nullptr) *remainder_out = left;
  return selected;
}

bool export_take_back_downloaded(const char* wallet, const LockerDownloadResult* download, int index,
                                 CoinRecord* coin, const char* path) {
  merge_download(coin, *download, index);
  if (coin_file_save(path, coin) != RESULT_SUCCESS) return false;
  drop_download_copy(wallet, path, *download, index);
  return true;
}

InprocResult export_make_locker_code(char out[LOCKER_EXPORT_CODE_SIZE]) {
  int written = 0;
  for (int group = 0; group < 3; ++group) {
    if (group > 0) out[written++] = '-';
    for (int k = 0; k < 4;) {
      uint8_t byte = 0;
      if (platform_urandom_bytes(&byte, 1) != RESULT_SUCCESS) {
        out[0] = '\0';
        return INPROC_STORAGE_FAILED;
      }
      if (byte > kCodeByteMax) continue;
      out[written++] = kCodeAlphabet[byte % kCodeAlphabetSize];
      ++k;
    }
  }
  out[written] = '\0';
  return INPROC_OK;
}

bool export_restore_coins(const char* wallet, const char* locker_code, ExportCandidate* candidates, int count,
                          const LockerPutCoinsResult* put) {
  bool all = true;
  // Without a download the locker's numbers stay unconfirmed: the coin waits
  // in Fracked for the heal, which checks them and fixes what fails.
  const bool no_download = locker_known_short_of_quorum(put, count);
  std::vector<uint8_t> taken((size_t)count, 0);
  // The locker's numbers for every node that took a coin.
  for (int i = 0; i < count; ++i) {
    ExportCandidate& c = candidates[i];
    for (int n = 0; n < COIN_NODE_COUNT; ++n) {
      if (!put_took(put, i, n)) continue;
      locker_key_for_node_checked(locker_code, n, c.coin.an[n]);
      c.coin.node_status[n] = no_download ? COIN_NODE_STATUS_UNKNOWN_UNTRIED : COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
      taken[(size_t)i] = 1;
    }
    if (coin_file_save(current_path(wallet, c).c_str(), &c.coin) != RESULT_SUCCESS) all = false;
  }
  // Take back what the locker holds, so no coin stays reachable by the code:
  // unless the put's answers show that too few nodes hold any to release it.
  if (!no_download) {
    LockerDownloadResult dl;
    memset(&dl, 0, sizeof dl);
    // Listed first without a journal: short of 13 answers the export journal
    // alone keeps the code, and the sync pass downloads once the nodes answer.
    LockerPeekResult peek;
    const CoreResult peeked = core_peek_locker(locker_code, nullptr, &peek);
    const int listed = peek.success_count;
    locker_peek_result_free(&peek);
    const CoreResult rc = peeked == RESULT_SUCCESS && listed >= COIN_NODE_QUORUM
                              ? locker_download(wallet, locker_code, nullptr, &dl)
                              : RESULT_TIMEOUT;
    if (rc == RESULT_SUCCESS && dl.success_count >= COIN_NODE_QUORUM) {
      for (int d = 0; d < dl.coin_count; ++d)
        for (int i = 0; i < count; ++i) {
          ExportCandidate& c = candidates[i];
          if (c.coin.serial_number != dl.coins[d].serial_number || c.coin.denomination != dl.coins[d].denomination)
            continue;
          if (!export_take_back_downloaded(wallet, &dl, d, &c.coin, current_path(wallet, c).c_str())) all = false;
        }
      // Back only where 13 nodes answered for the coin; else the journal
      // (and its code) stays for the sync pass.
      for (int i = 0; i < count && all; ++i) {
        const ExportCandidate& c = candidates[i];
        const int back = nodes_back(dl, put, i, c.coin.denomination, c.coin.serial_number);
        if (back < COIN_NODE_QUORUM) {
          log_warn(LOG_CMD, "Wallet export restore: coin %u answered for by %d nodes only", c.coin.serial_number, back);
          all = false;
        }
      }
    } else {
      log_warn(LOG_CMD, "Wallet export restore: locker download answered %s with %d nodes", core_result_name(rc),
               dl.success_count);
      all = false;
    }
    locker_download_result_free(&dl);
  }
  // Moved files back to where they came from. While the outcome is unknown
  // a file may hold numbers no node keeps any more (the locker, or a
  // download whose answers were lost, renumbered the coin): each is set
  // aside instead, counted nowhere until the next POWN phase settles it.
  for (int i = 0; i < count; ++i) {
    ExportCandidate& c = candidates[i];
    if (!all) {
      const int from = c.moved ? (int)WALLET_FOLDER_LOCKER : c.folder;
      if (locker_set_aside_coin_file(wallet, from, c.file_name, c.coin.denomination, c.coin.serial_number) ==
          RESULT_SUCCESS)
        c.moved = 0;
      continue;
    }
    if (!c.moved) continue;
    if (wallet_move_coin_file(wallet, c.file_name, WALLET_FOLDER_LOCKER, c.folder) == RESULT_SUCCESS)
      c.moved = 0;
    else
      all = false;
  }
  for (int i = 0; i < count && no_download; ++i) {
    const ExportCandidate& c = candidates[i];
    if (taken[(size_t)i] && !c.moved && c.folder == WALLET_FOLDER_BANK &&
        wallet_move_coin_file(wallet, c.file_name, WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Wallet export restore: %s could not be moved to Fracked for the heal", c.file_name);
  }
  return all;
}

// ---------------------------------------------------------------------------
// Export

namespace {

InprocResult export_run(const char* wallet, int32_t amount_tk, WalletExportResult* result) {
  const InprocPaths* paths = inproc_paths();

  if (wallet_create_folders(wallet) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  Candidates set;
  InprocResult rc = set.collect(wallet);
  if (rc != INPROC_OK) return rc;
  const uint64_t needed = (uint64_t)amount_tk * UNITS_PER_TK;
  if (set.total < needed) return INPROC_INSUFFICIENT_FUNDS;
  if (paths->transport == nullptr || paths->transport->send_node == nullptr) return INPROC_NO_TRANSPORT;
  rc = select_with_change(wallet, &set, needed, result);
  if (rc == INPROC_OK && selected_weak(set)) rc = heal_and_select_again(wallet, &set, needed, result);
  if (rc != INPROC_OK) return rc;

  Exported x;
  if (!copy_selected(set, &x)) return INPROC_STORAGE_FAILED;
  char code[LOCKER_EXPORT_CODE_SIZE];
  if (export_make_locker_code(code) != INPROC_OK) return INPROC_STORAGE_FAILED;
  int64_t journal_id = 0;
  if (wallet_export_journal_insert(code, x.pairs.data(), (int)x.pairs.size(), &journal_id) != RESULT_SUCCESS)
    return INPROC_STORAGE_FAILED;
  failpoint("after_journal");

  const int count = (int)x.chosen.size();
  LockerPutCoinsResult put;
  memset(&put, 0, sizeof put);
  const CoreResult put_rc = locker_put_nosum(x.records.data(), count, code, &put);
  failpoint("after_put");
  if (put_rc != RESULT_SUCCESS || put.accepted_count < count) {
    const int accepted = put_rc == RESULT_SUCCESS ? put.accepted_count : 0;
    put_back(wallet, code, &x, &put, journal_id, result);
    log_warn(LOG_CMD, "OMBRIX-WALLET-EXPORT failed: accepted=%d failed=%d", accepted, count - accepted);
    locker_put_result_free(&put);
    return INPROC_EXPORT_FAILED;
  }

  for (ExportCandidate& c : x.chosen) {
    if (wallet_move_coin_file(wallet, c.file_name, c.folder, WALLET_FOLDER_LOCKER) != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Wallet export: %s could not be moved to Locker", c.file_name);
      put_back(wallet, code, &x, &put, journal_id, result);
      locker_put_result_free(&put);
      return INPROC_STORAGE_FAILED;
    }
    c.moved = 1;
  }

  result->amount_tk = amount_tk;
  result->coins = count;
  snprintf(result->locker_code, sizeof result->locker_code, "%s", code);
  log_info(LOG_CMD, "OMBRIX-WALLET-EXPORT success: coins=%d value=%d TK", count, (int)amount_tk);
  if (wallet_export_journal_delete(journal_id) != RESULT_SUCCESS) {
    // A journal that cannot go would let the sync pass take the coins back
    // from a locker the user already handed out: undo the export instead.
    result->locker_code[0] = '\0';
    result->coins_attempted = count;
    const bool restored = export_restore_coins(wallet, code, x.chosen.data(), count, &put);
    if (restored) {
      wallet_export_journal_delete(journal_id);
    } else {
      snprintf(result->locker_code, sizeof result->locker_code, "%s", code);
      result->outcome_unknown = 1;
    }
    locker_put_result_free(&put);
    return restored ? INPROC_STORAGE_FAILED : INPROC_EXPORT_FAILED;
  }
  locker_put_result_free(&put);
  crypto_wipe(code, sizeof code);
  return INPROC_OK;
}

}  // namespace

InprocResult inproc_wallet_export(int32_t amount_tk, WalletExportResult* result) {
  const InprocPaths* paths = inproc_paths();
  if (result == nullptr) return INPROC_BAD_ARGUMENT;
  memset(result, 0, sizeof *result);
  if (amount_tk <= 0 || paths->default_wallet[0] == '\0') return INPROC_BAD_ARGUMENT;
  CoinPipelineHold hold;
  const InprocResult rc = export_run(paths->default_wallet, amount_tk, result);
  if (inproc_wallet_balance_read(&result->balance) != INPROC_OK) memset(&result->balance, 0, sizeof result->balance);
  return rc;
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

bool same_wallet(const char* a, const char* b) {
  char ra[LOCKER_EXPORT_PATH_SIZE], rb[LOCKER_EXPORT_PATH_SIZE];
  if (!fs_realpath_into(a, ra, sizeof ra)) snprintf(ra, sizeof ra, "%s", a);
  if (!fs_realpath_into(b, rb, sizeof rb)) snprintf(rb, sizeof rb, "%s", b);
  return strcmp(ra, rb) == 0;
}

}  // namespace

CoreResult wallet_locker_put_journal_coins(const char* wallet, BootRecoveryPutCoinFn each, void* user) {
  const char* own = inproc_paths()->default_wallet;
  if (wallet == nullptr || each == nullptr) return RESULT_INVALID_PARAM;
  if (own[0] == '\0' || !same_wallet(wallet, own)) return RESULT_SUCCESS;
  WalletExportJournal* list = nullptr;
  int count = 0;
  const CoreResult rc = wallet_export_journal_list(&list, &count);
  if (rc != RESULT_SUCCESS) return rc;
  for (int i = 0; i < count; ++i)
    for (int c = 0; c < list[i].coin_count; ++c)
      each(user, (int8_t)list[i].coins[c].denomination, list[i].coins[c].serial_number);
  wallet_export_journal_list_free(list, count);
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void wallet_locker_export_failpoint_arm(const char* point) {
  MutexLock lock(g_failpoint_mu);
  g_failpoint = point == nullptr ? "" : point;
}
#endif
