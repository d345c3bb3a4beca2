#include "desktop_api/sync_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/deposit.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/wallet_folders.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "desktop_api/wallet_identity.h"
#include "desktop_api/wallet_locker_export.h"
#include "directory/mail_identity.h"
#include "mail/attachment_fetch.h"
#include "mail/attachments.h"
#include "mail/beacon_poller.h"
#include "mail/drafts.h"
#include "mail/peek_ping.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"

namespace {

constexpr int kAttachmentRetryLimit = 7;   // retries behind a download the pass still tries
constexpr int kAttachmentModeOnServers = 2;  // storage mode of an attachment still on the servers

int64_t now_unix() { return (int64_t)time(nullptr); }

bool time_left(int64_t deadline_ms) { return deadline_remaining_ms(deadline_ms) > 0; }

// Everything one pass works with.
struct Pass {
  const SyncRequest* request;
  SyncReport* report;
  const InprocPaths* paths;
  const TransportOps* table;  // deadline-bounded
  EncryptionKeyCoin* identity;
  int64_t deadline_ms;

  bool room() const { return report->received < request->max_messages; }
  // False (and the flag set) once the deadline is reached.
  bool still_time() {
    if (time_left(deadline_ms)) return true;
    report->deadline_reached = 1;
    return false;
  }
};

void guid_hex(const uint8_t guid[16], char out[33]) {
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02X", guid[i]);
}

// ---------------------------------------------------------------------------
// Stored notifications

void receive_pending(Pass* p) {
  TellRecord* list = nullptr;
  int count = 0;
  if (tell_get_pending(now_unix(), &list, &count) != RESULT_SUCCESS) return;  // skipped, not fatal
  for (int i = 0; i < count && p->room(); ++i) {
    if (!p->still_time()) break;
    sync_tell_receive(&list[i], p->table, p->identity, p->report);
  }
  tell_list_free(list);
}

// ---------------------------------------------------------------------------
// Beacons

struct BeaconState {
  BeaconConfig* config = nullptr;
  char path[BEACON_PATH_SIZE] = {};
  ~BeaconState() { beacon_config_free(config); }
};

uint32_t slot_time(BeaconState* b, int slot) {
  MutexLock lock(b->config->mutex);
  return b->config->slots[slot].cursor;
}

// Moves the beacon's time forward to `to` (never back) and saves the file.
// True when it moved.
bool move_time(BeaconState* b, int slot, uint32_t to) {
  {
    MutexLock lock(b->config->mutex);
    BeaconNodeSlot& s = b->config->slots[slot];
    if (to <= s.cursor) return false;
    s.cursor = to;
    if (b->config->global_timestamp < to) b->config->global_timestamp = to;
  }
  const CoreResult rc = beacon_ts_save(b->path, b->config);
  if (rc != RESULT_SUCCESS) log_warn(LOG_GEN, "Ombrix sync: beacon times could not be saved (%s)", core_result_name(rc));
  return true;
}

// One Peek of the beacon; false when work on this beacon ends.
bool peek_once(Pass* p, BeaconState* b, int slot, bool* advanced) {
  SyncBeaconReport& r = p->report->beacons[slot];
  const uint32_t left = deadline_remaining_ms(p->deadline_ms);
  if (left == 0) {
    p->report->deadline_reached = 1;
    return false;
  }
  r.attempted = 1;
  const uint32_t cursor = slot_time(b, slot);
  PeekPingContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.denomination = p->identity->denomination;
  ctx.serial_number = p->identity->serial_number;
  memcpy(ctx.an, p->identity->an[r.node_index], sizeof ctx.an);
  ctx.flag = PEEK_PING_FLAG;
  // From the second before the time: nodes differ on whether the since
  // second itself is answered; known notifications are cheap to skip.
  ctx.since = beacon_peek_since(cursor);
  ctx.key = p->identity;
  PeekPingResult answer;
  peek_ping_result_init(&answer);
  const CoreResult rc = peek_run(&ctx, r.node_index, p->table, left, &answer);
  r.result = rc;
  if (rc != RESULT_SUCCESS) {
    if (rc == RESULT_TIMEOUT) r.timed_out = 1;
    if (!time_left(p->deadline_ms)) p->report->deadline_reached = 1;
    peek_ping_result_free(&answer);
    return false;
  }
  r.answered = 1;
  uint32_t newest = 0;
  bool all_handled = true;
  for (int i = 0; i < answer.parsed_count; ++i) {
    if (!p->room() || !p->still_time()) {
      all_handled = false;
      break;
    }
    if (!sync_tell_receive(&answer.tells[i], p->table, p->identity, p->report)) all_handled = false;
    newest = std::max(newest, answer.tells[i].timestamp);
  }
  peek_ping_result_free(&answer);
  if (!all_handled) return false;  // the same notifications come again next time
  if (newest > cursor) {
    move_time(b, slot, newest);
    *advanced = true;
    return true;  // there may be more
  }
  // Nothing newer than the time: the beacon has told everything it holds.
  if (*advanced) {
    const int64_t fallback = std::max<int64_t>(now_unix() - SYNC_EMPTY_PEEK_FALLBACK_S, 0);
    move_time(b, slot, (uint32_t)std::min<int64_t>(fallback, UINT32_MAX));
  }
  return false;
}

void peek_beacons(Pass* p) {
  BeaconState b;
  b.config = beacon_config_new(p->table, nullptr);
  if (b.config == nullptr) return;
  const int length = snprintf(b.path, sizeof b.path, "%s/%s", p->paths->client_data, BEACON_TS_FILE_NAME);
  if (length < 0 || (size_t)length >= sizeof b.path) return;  // a data folder too long for the file
  beacon_ts_load(b.path, b.config);  // a missing file leaves the times at 0
  {
    MutexLock lock(b.config->mutex);
    snprintf(b.config->ts_path, sizeof b.config->ts_path, "%s", b.path);
  }
  for (int slot = 0; slot < SYNC_BEACON_COUNT; ++slot) {
    bool advanced = false;  // the advance flag: starts cleared in every pass
    while (p->room() && !p->report->deadline_reached && peek_once(p, &b, slot, &advanced)) {
    }
    if (p->report->deadline_reached) break;
  }
}

// ---------------------------------------------------------------------------
// Attachments

InprocResult retry_attachments(Pass* p) {
  if (pending_attachment_download_cleanup(nullptr) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  PendingAttachmentDownload* list = nullptr;
  int count = 0;
  if (pending_attachment_download_due_list(&list, &count) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  InprocResult rc = INPROC_OK;
  const int64_t now = now_unix();
  for (int i = 0; i < count; ++i) {
    const PendingAttachmentDownload& d = list[i];
    if (d.in_flight || d.retry_count > kAttachmentRetryLimit || d.next_attempt > now) continue;
    if (!p->still_time()) break;
    AttachmentRecord row;
    memset(&row, 0, sizeof row);
    const CoreResult got = attachment_get(d.attachment_id, &row);
    if (got == RESULT_NOT_FOUND) {
      pending_attachment_download_delete(d.attachment_id);
      continue;
    }
    if (got != RESULT_SUCCESS) {
      rc = INPROC_STORAGE_FAILED;
      break;
    }
    if (memcmp(row.email_id, d.file_guid, sizeof row.email_id) != 0 || row.file_type != d.file_type ||
        row.storage_mode != kAttachmentModeOnServers) {
      pending_attachment_download_delete(d.attachment_id);
      continue;
    }
    char message[256] = {};
    const CoreResult fetched = receive_attachment_task_auto(d.file_guid, d.file_type, p->table, p->paths->mail_wallet,
                                                            p->identity, d.attachment_id, message, sizeof message);
    if (fetched == RESULT_SUCCESS)
      ++p->report->attachments_retried;
    else
      log_warn(LOG_GEN, "Ombrix sync: pending attachment %lld retry failed: %s; %s", (long long)d.attachment_id,
               core_result_name(fetched), message[0] != '\0' ? message : "no detail");
  }
  free(list);
  return rc;
}

// ---------------------------------------------------------------------------
// Interrupted wallet exports

// The journal coin's file set aside in Suspect by a restore of unknown
// outcome (locker_set_aside_coin_file): its path and record.
bool find_set_aside_file(const char* wallet, const WalletExportCoin& coin, char* path, size_t size,
                         CoinRecord* record) {
  return locker_set_aside_path(wallet, (int8_t)coin.denomination, coin.serial_number, path, size) == RESULT_SUCCESS &&
         coin_file_read(path, record) == RESULT_SUCCESS && record->serial_number == coin.serial_number &&
         (uint8_t)record->denomination == coin.denomination;
}

// The journal coin's file in Bank, then Fracked: its path and record. A
// folder that cannot be read leaves the answer open (*unreadable set).
bool find_coin_file(const char* wallet, const WalletExportCoin& coin, char* path, size_t size, CoinRecord* record,
                    bool* unreadable) {
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) {
      *unreadable = true;
      continue;
    }
    bool found = false;
    for (size_t e = 0; e < list.count && !found; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi || entry.serial_number != coin.serial_number) continue;
      if (coin_file_read(entry.path, record) != RESULT_SUCCESS) continue;
      if ((uint8_t)record->denomination != coin.denomination) continue;
      snprintf(path, size, "%s", entry.path);
      found = true;
    }
    coin_file_list_free(&list);
    if (found) return true;
  }
  return false;
}

bool journal_coins_at_home(const char* wallet, const WalletExportJournal& j, const std::vector<bool>& placed) {
  for (int i = 0; i < j.coin_count; ++i) {
    if (!placed[(size_t)i]) continue;
    char path[512];
    CoinRecord c;
    bool unreadable = false;
    const bool found = find_coin_file(wallet, j.coins[i], path, sizeof path, &c, &unreadable);
    memset(&c, 0, sizeof c);
    if (!found) return false;
  }
  return true;
}

// A journal coin's file as it lay before the download.
struct HomeFile {
  WalletExportCoin coin;
  char path[512];
  int folder;  // Bank, Fracked, or Suspect (set aside)
  CoinRecord record;
};

// The journal coins' files, also one set aside; false when a folder could
// not be read (a coin missed there would keep its old file beside the
// download's copy).
bool home_files(const char* wallet, const WalletExportJournal& j, std::vector<HomeFile>* out) {
  bool unreadable = false;
  for (int i = 0; i < j.coin_count; ++i) {
    HomeFile f;
    memset(&f, 0, sizeof f);
    f.coin = j.coins[i];
    if (find_coin_file(wallet, j.coins[i], f.path, sizeof f.path, &f.record, &unreadable)) {
      f.folder = strstr(f.path, "/Fracked/") != nullptr ? (int)WALLET_FOLDER_FRACKED : (int)WALLET_FOLDER_BANK;
      out->push_back(f);
    } else if (find_set_aside_file(wallet, j.coins[i], f.path, sizeof f.path, &f.record)) {
      f.folder = WALLET_FOLDER_SUSPECT;
      out->push_back(f);
    }
    memset(&f, 0, sizeof f);
  }
  return !unreadable;
}

// The locker still held the coins and the download filed them in the wallet:
// each journal coin whose old file lay in Bank or Fracked gets the new
// numbers there and goes through Grade again (the download's own copy goes).
// True when every coin was stored and graded.
bool store_downloaded(const char* wallet, const LockerDownloadResult& dl, std::vector<HomeFile>* home) {
  if (wallet_create_folders(wallet) != RESULT_SUCCESS) return false;
  bool ok = true;
  for (int d = 0; d < dl.coin_count; ++d)
    for (HomeFile& f : *home) {
      if (f.coin.serial_number != dl.coins[d].serial_number || f.coin.denomination != (uint8_t)dl.coins[d].denomination)
        continue;
      const char* name = strrchr(f.path, '/');
      if (!export_take_back_downloaded(wallet, &dl, d, &f.record, f.path) ||
          wallet_move_coin_file(wallet, name + 1, f.folder, WALLET_FOLDER_GRADE) != RESULT_SUCCESS)
        ok = false;
    }
  for (HomeFile& f : *home) memset(&f.record, 0, sizeof f.record);
  if (!ok) return false;
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = wallet;
  GradeCounts counts;
  memset(&counts, 0, sizeof counts);
  return grade_folder(&g, &counts) == RESULT_SUCCESS;
}

void settle(Pass* p, const WalletExportJournal& j, bool settled) {
  if (settled && wallet_export_journal_delete(j.id) == RESULT_SUCCESS) ++p->report->exports_settled;
}

// A journal coin's files in one folder.
struct PlacedFile {
  char name[256];
  int folder;
};

// Where the journal coins lie: every file of theirs in Bank and Fracked
// (*home), and whether each coin has a file there or in Suspect (where an
// earlier fence left it). False when a folder could not be read.
bool place_journal_coins(const char* wallet, const WalletExportJournal& j, std::vector<PlacedFile>* home,
                         std::vector<bool>* placed_out) {
  std::vector<bool>& placed = *placed_out;
  placed.assign((size_t)j.coin_count, false);
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED, (int)WALLET_FOLDER_SUSPECT}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return false;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi) continue;
      for (int i = 0; i < j.coin_count; ++i) {
        if (entry.serial_number != j.coins[i].serial_number || (uint8_t)entry.denomination != j.coins[i].denomination)
          continue;
        placed[(size_t)i] = true;
        if (folder == WALLET_FOLDER_SUSPECT || strlen(entry.file_name) >= sizeof(PlacedFile::name)) continue;
        PlacedFile f;
        snprintf(f.name, sizeof f.name, "%s", entry.file_name);
        f.folder = folder;
        home->push_back(f);
      }
    }
    coin_file_list_free(&list);
  }
  return true;
}

// Whether every journal coin without a file in Bank, Fracked or Suspect has
// its outcome decided by the nodes: each has a file in the wallet, and every
// file of it lies in Counterfeit (13 nodes refuted its numbers) or Changed
// (make change moved its value on). A put still queued with those numbers
// can then reach 12 nodes at most, so the empty locker stays empty of it. A
// coin with no file at all, or one elsewhere (Limbo, Grade, Locker, a
// handed-over copy), may still come back or be taken in: not settled. False
// too when a folder could not be read.
bool unplaced_refuted(const char* wallet, const WalletExportJournal& j, const std::vector<bool>& placed) {
  std::vector<int> refuted((size_t)j.coin_count, 0);
  for (int f = 0; f < WALLET_SCAN_FOLDER_COUNT; ++f) {
    const int folder = kWalletScanFolders[f];
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return false;
    const bool final = folder == WALLET_FOLDER_COUNTERFEIT || folder == WALLET_FOLDER_CHANGED;
    bool pending = false;
    for (size_t e = 0; e < list.count && !pending; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      CoinRecord* coins = nullptr;
      size_t count = 0;
      if (entry.is_multi && coin_file_read_multi(entry.path, &coins, &count) != RESULT_SUCCESS) {
        pending = true;  // a file that may hold one of them cannot be read
        break;
      }
      for (int i = 0; i < j.coin_count; ++i) {
        if (placed[(size_t)i]) continue;
        bool holds = !entry.is_multi && entry.serial_number == j.coins[i].serial_number &&
                     (uint8_t)entry.denomination == j.coins[i].denomination;
        for (size_t c = 0; c < count && !holds; ++c)
          holds =
              coins[c].serial_number == j.coins[i].serial_number && coins[c].denomination == j.coins[i].denomination;
        if (!holds) continue;
        if (!final) pending = true;
        ++refuted[(size_t)i];
      }
      if (coins != nullptr) {
        crypto_wipe(coins, sizeof(CoinRecord) * count);
        coin_records_free(coins);
      }
    }
    coin_file_list_free(&list);
    if (pending) return false;
  }
  for (int i = 0; i < j.coin_count; ++i)
    if (!placed[(size_t)i] && refuted[(size_t)i] == 0) return false;
  return true;
}

// An empty locker says nothing of a put still queued on a node: before it
// settles the journal the coins get fresh numbers (a fence). Their files go
// to Suspect, where the POWN phase renumbers them under its own journal (and
// first finishes what an earlier fence left there), then grading brings them
// home. A coin back in Bank or Fracked has its fresh numbers on 13 nodes, so
// a queued put with the old ones reaches 12 at most and nobody can take the
// coin from the locker. True when every journal coin came home so.
bool fence_coins(Pass* p, const char* wallet, const WalletExportJournal& j) {
  std::vector<PlacedFile> home;
  std::vector<bool> placed;
  if (!place_journal_coins(wallet, j, &home, &placed)) {
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld: wallet folders unreadable; will retry",
             (long long)j.id);
    return false;
  }
  const int fenced = (int)std::count(placed.begin(), placed.end(), true);
  if (fenced < j.coin_count && !unplaced_refuted(wallet, j, placed)) {
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld empty locker but local coins not verified; retained",
             (long long)j.id);
    return false;
  }
  if (fenced == 0) {
    log_info(LOG_GEN,
             "Ombrix sync: wallet export recovery %lld: the locker is empty and 13 nodes refute every coin's "
             "numbers the wallet kept; settled",
             (long long)j.id);
    return true;
  }
  if (wallet_create_folders(wallet) != RESULT_SUCCESS) return false;
  for (const PlacedFile& f : home)
    if (wallet_move_coin_file(wallet, f.name, f.folder, WALLET_FOLDER_SUSPECT) != RESULT_SUCCESS) {
      log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld: %s could not be set aside; will retry",
               (long long)j.id, f.name);
      return false;
    }
  log_info(LOG_GEN,
           "Ombrix sync: wallet export recovery %lld: %d coin(s) get fresh numbers before the empty locker "
           "settles it",
           (long long)j.id, fenced);
  DepositRequest request = deposit_request_folder(nullptr, wallet, p->table, nullptr);
  request.skip_fix = 1;
  CoreResult rc = deposit_phase_pown(&request, nullptr, nullptr);
  if (rc == RESULT_SUCCESS) {
    DepositResult graded;
    memset(&graded, 0, sizeof graded);
    rc = deposit_phase_grade(&request, nullptr, nullptr, &graded);
  }
  if (rc == RESULT_SUCCESS && journal_coins_at_home(wallet, j, placed)) return true;
  log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld: fresh numbers not confirmed (%s); journal kept, will "
           "retry", (long long)j.id, core_result_name(rc));
  return false;
}

void settle_export(Pass* p, const WalletExportJournal& j) {
  const char* wallet = p->paths->default_wallet;
  LockerPeekResult peek;
  memset(&peek, 0, sizeof peek);
  const CoreResult peeked = core_peek_locker_on(p->table, j.locker_code, nullptr, &peek);
  const int answered = peek.success_count;
  const int held = peek.consensus_count;
  locker_peek_result_free(&peek);
  if (peeked != RESULT_SUCCESS || answered < COIN_NODE_QUORUM) {
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld peek deferred: %s; will retry", (long long)j.id,
             core_result_name(peeked != RESULT_SUCCESS ? peeked : RESULT_TIMEOUT));
    return;
  }
  if (held == 0) {
    CoinPipelineHold hold;
    settle(p, j, fence_coins(p, wallet, j));
    return;
  }
  CoinPipelineHold hold;
  std::vector<HomeFile> home;
  if (!home_files(wallet, j, &home)) {
    for (HomeFile& f : home) memset(&f.record, 0, sizeof f.record);
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld: wallet folders unreadable; will retry",
             (long long)j.id);
    return;
  }
  LockerDownloadResult dl;
  memset(&dl, 0, sizeof dl);
  const CoreResult got = locker_download_on(p->table, wallet, j.locker_code, nullptr, &dl);
  if (got != RESULT_SUCCESS || dl.success_count < COIN_NODE_QUORUM || dl.coin_count == 0) {
    // Nothing downloaded with a quorum: either the locker emptied meanwhile
    // (the next peek sees it) or the nodes did not answer.
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld download deferred: %s", (long long)j.id,
             core_result_name(got != RESULT_SUCCESS ? got : RESULT_TIMEOUT));
    locker_download_result_free(&dl);
    return;
  }
  const bool stored = store_downloaded(wallet, dl, &home);
  locker_download_result_free(&dl);
  if (!stored) {
    log_warn(LOG_GEN, "Ombrix sync: wallet export recovery %lld local storage deferred", (long long)j.id);
    return;
  }
  settle(p, j, true);
}

InprocResult settle_exports(Pass* p) {
  WalletExportJournal* list = nullptr;
  int count = 0;
  if (wallet_export_journal_list(&list, &count) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  for (int i = 0; i < count; ++i) {
    const WalletExportJournal& j = list[i];
    if (j.state != 0 || j.coin_count < 1 || j.locker_code[0] == '\0') continue;
    if (!p->still_time()) break;
    settle_export(p, j);
  }
  wallet_export_journal_list_free(list, count);
  return INPROC_OK;
}

}  // namespace

bool sync_tell_receive(const TellRecord* tell, const TransportOps* transport, const EncryptionKeyCoin* identity,
                       SyncReport* report) {
  bool downloaded = false;
  const CoreResult known = tell_is_downloaded(tell->file_guid, &downloaded);
  if (known != RESULT_SUCCESS) {
    // Unknown, or the question failed: store it first either way.
    if (tell_insert(tell) != RESULT_SUCCESS) return false;
    if (known == RESULT_NOT_FOUND) ++report->stored;
  } else if (downloaded) {
    return true;
  }
  if (tell_is_terminal(tell->file_guid)) return true;
  int state = 0;
  int64_t expires = 0;
  if (tell_claim_state(tell->file_guid, &state, &expires) == RESULT_SUCCESS && state == TELL_CLAIM_HELD &&
      expires > now_unix())
    return false;  // another worker has it

  const InprocPaths* paths = inproc_paths();
  ReceiveResult result;
  memset(&result, 0, sizeof result);
  const CoreResult rc = receive_durable_download(tell, transport, paths->mail_wallet, identity, &result);
  bool handled = false;
  if (rc == RESULT_SUCCESS && result.stored) {
    const CoreResult marked = tell_mark_downloaded(tell->file_guid);
    if (marked == RESULT_SUCCESS) {
      ++report->received;
      handled = true;
    } else {
      log_warn(LOG_GEN, "Sync: message stored but tell could not be marked downloaded (%s)", core_result_name(marked));
    }
  } else {
    char hex[33];
    guid_hex(tell->file_guid, hex);
    log_warn(LOG_GEN, "Sync: receive of %s from SN=%u failed (%s%s%s); tell stays pending", hex, tell->sender_sn,
             core_result_name(rc != RESULT_SUCCESS ? rc : (CoreResult)result.code),
             result.message[0] != '\0' ? ": " : "", result.message);
  }
  receive_result_free(&result);
  return handled;
}

InprocResult inproc_sync_pass(const SyncRequest* request, SyncReport* report) {
  if (request == nullptr || report == nullptr || request->budget_ms == 0 || request->max_messages < 1) {
    if (report != nullptr) memset(report, 0, sizeof *report);
    return INPROC_BAD_ARGUMENT;
  }
  memset(report, 0, sizeof *report);
  report->beacon_count = SYNC_BEACON_COUNT;
  const InprocPaths* paths = inproc_paths();
  if (paths->client_data[0] == '\0' || paths->transport == nullptr || paths->transport->send_node == nullptr)
    return INPROC_NO_IDENTITY;
  IdentityStatus status;
  if (inproc_identity_status(&status) != INPROC_OK || !status.confirmed) return INPROC_NO_IDENTITY;
  EncryptionKeyCoin identity;
  memset(&identity, 0, sizeof identity);
  if (mail_identity_get(paths->wallets, &identity, nullptr) != RESULT_SUCCESS || !identity.found) {
    encryption_key_result_clear(&identity);
    return INPROC_NO_IDENTITY;
  }

  TransportOps table;
  DeadlineOpsContext deadline;
  if (!inproc_deadline_transport(&table, &deadline, request->budget_ms)) {
    encryption_key_result_clear(&identity);
    return INPROC_NO_IDENTITY;
  }
  Pass p{request, report, paths, &table, &identity, deadline.deadline_ms};
  report->beacons[0].node_index = BEACON_PRIMARY_NODE;
  report->beacons[1].node_index = BEACON_SECONDARY_NODE;

  if (!request->skip_pending) receive_pending(&p);
  if (!request->skip_beacons) peek_beacons(&p);
  InprocResult rc = INPROC_OK;
  if (!report->deadline_reached) rc = retry_attachments(&p);
  if (rc == INPROC_OK && !report->deadline_reached) rc = settle_exports(&p);
  encryption_key_result_clear(&identity);
  if (rc != INPROC_OK) return rc;
  if (!time_left(p.deadline_ms)) report->deadline_reached = 1;
  return INPROC_OK;
}
