/*
 * Reads the Default wallet's balance and the mail identity, and takes coins from a locker into
 * either wallet. inproc_wallet_add_funds and inproc_import_credentials share download_locker,
 * which turns the download's counts into one answer and grades the coins. The functions ending in
 * _read take no pipeline hold, so code that already has one can call them. An import checks the
 * present identity, moves the old coins to Trash, downloads, names the files and then reads the
 * identity again, and succeeds when that is confirmed.
 */
#include "desktop_api/wallet_identity.h"

#include <cstdio>
#include <cstring>

#include "coins/coin_file.h"
#include "coins/deposit.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/mail_address.h"
#include "core/platform.h"
#include "directory/mail_identity.h"

namespace {

// Mail identity status when the identity gives none (MAIL_IDENTITY_STATUS_*).
constexpr int32_t kIdentityStatusNone = 2;

// Tests client_data alone; the functions below go on to use the wallet paths on the strength of
// it.
bool paths_set() { return inproc_paths()->client_data[0] != '\0'; }

// A table without send_node counts as no transport.
bool transport_ready() {
  const TransportOps* t = inproc_paths()->transport;
  return t != nullptr && t->send_node != nullptr;
}

// Adds the readable coin files of one folder of `wallet`.
bool add_folder(const char* wallet, int index, int32_t* count, double* tk) {
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) return false;
  for (size_t i = 0; i < list.count; ++i) {
    CoinRecord coin;
    // A file that cannot be read is passed over without an error, so it is missing from both the
    // count and the value.
    if (coin_file_read(list.entries[i].path, &coin) != RESULT_SUCCESS) continue;
    ++*count;
    *tk += denom_value_tk(coin.denomination);
    // Keeps the coin's data from lingering on the stack.
    crypto_wipe(&coin, sizeof coin);
  }
  coin_file_list_free(&list);
  return true;
}

// Downloads `code` into `wallet` (saved to Grade, journalled, graded); the
// coins' grades by the nodes that listed them. INPROC_OK, or the locker
// answer: 13 failed, 17 too few nodes or no coin, 22 refused by 13 nodes.
// With `waiting`, a download that saved every coin it took while others wait
// undecided in its journal is INPROC_OK with the count of those waiting (and
// of those, in `split_left`, the split ones and those left out).
InprocResult download_locker(const char* wallet, const char* code, int32_t* received, int32_t* bank, int32_t* fracked,
                             int32_t* waiting = nullptr, int32_t (*split_left)[2] = nullptr) {
  LockerDownloadResult dl;
  memset(&dl, 0, sizeof dl);
  const CoreResult rc = locker_download(wallet, code, nullptr, &dl);
  // Such a download comes back as RESULT_ERROR and would otherwise be answered as failed. With 3
  // coins taken, 3 saved, 2 waiting and 14 nodes it is INPROC_OK and `waiting` is 2; with 2 of the
  // 3 saved it is INPROC_DOWNLOAD_FAILED.
  const bool some_wait = waiting != nullptr && rc == RESULT_ERROR && dl.waiting_count > 0 && dl.coin_count > 0 &&
                         dl.saved_count == dl.coin_count && dl.success_count >= COIN_NODE_QUORUM;
  InprocResult answer = INPROC_OK;
  if (some_wait) {
    *waiting = dl.waiting_count;
    if (split_left != nullptr) {
      (*split_left)[0] = dl.split_count;
      (*split_left)[1] = dl.left_out_count;
    }
  } else if (rc != RESULT_SUCCESS && dl.success_count == 0 && dl.refused_count >= COIN_NODE_QUORUM) {
    // Needs no success at all: 15 refusals and 0 successes end here, but a single success among
    // them leads to the next branch.
    answer = INPROC_LOCKER_REFUSED;
  } else if (dl.success_count < COIN_NODE_QUORUM && dl.success_count > 0) {
    // Some nodes delivered but fewer than the quorum, whatever code the download returned.
    answer = INPROC_LOCKER_NOT_FOUND;
  } else if (rc != RESULT_SUCCESS) {
    // Left for this branch are failures with a quorum of successes, or with no success and too few
    // refusals.
    answer = INPROC_DOWNLOAD_FAILED;
  } else if (dl.success_count < COIN_NODE_QUORUM || dl.coin_count < 1) {
    // The download itself reported success here, but no node delivered or the locker held no coin.
    answer = INPROC_LOCKER_NOT_FOUND;
  } else if (dl.saved_count < dl.coin_count) {
    answer = INPROC_STORAGE_FAILED;
  }
  if (answer == INPROC_OK) {
    *received = dl.coin_count;
    for (int c = 0; c < dl.coin_count; ++c) {
      // node_mask holds one row of COIN_NODE_COUNT entries per coin; with 25 nodes, node 3 of coin
      // 2 is entry 2 * 25 + 3 = 53. A node that did not list the coin is entered as untried, not
      // as a failure.
      uint8_t statuses[COIN_NODE_COUNT];
      for (int n = 0; n < COIN_NODE_COUNT; ++n)
        statuses[n] = dl.node_mask[c * COIN_NODE_COUNT + n] ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS
                                                           : COIN_NODE_STATUS_UNKNOWN_UNTRIED;
      const CoinGrade grade = coin_grade_from_status(statuses);
      // A coin with another grade is in `received` but in neither of these counts, so the two need
      // not add up to it.
      if (grade == COIN_GRADE_BANK) ++*bank;
      if (grade == COIN_GRADE_FRACKED) ++*fracked;
    }
  } else {
    log_warn(LOG_CMD, "Locker download for the wallet failed: %s (%d/25 KALDU, %d coins)", core_result_name(rc),
             dl.success_count, dl.coin_count);
  }
  // Comes after the grading and the log line, which still read the result, and is reached for good
  // and bad answers alike.
  locker_download_result_free(&dl);
  return answer;
}

}  // namespace

// If either folder cannot be scanned the read fails, and total_tk stays 0 even when the Bank part
// is already filled in.
InprocResult inproc_wallet_balance_read(WalletBalance* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  if (!paths_set()) return INPROC_BAD_ARGUMENT;
  const char* wallet = inproc_paths()->default_wallet;
  if (!add_folder(wallet, WALLET_FOLDER_BANK, &out->bank_count, &out->bank_tk) ||
      !add_folder(wallet, WALLET_FOLDER_FRACKED, &out->fracked_count, &out->fracked_tk)) {
    return INPROC_STORAGE_FAILED;
  }
  out->total_tk = out->bank_tk + out->fracked_tk;
  return INPROC_OK;
}

InprocResult inproc_wallet_balance(WalletBalance* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  // Held until the return, so the two folders are read under one hold.
  CoinPipelineHold work;
  return inproc_wallet_balance_read(out);
}

InprocResult inproc_wallet_add_funds(const char* code, AddFundsResult* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  if (!code || !code[0] || !paths_set()) return INPROC_BAD_ARGUMENT;
  if (!transport_ready()) return INPROC_NO_TRANSPORT;
  const char* wallet = inproc_paths()->default_wallet;
  CoinPipelineHold work;
  if (wallet_create_folders(wallet) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  // Counted before the download, so a journal this download leaves behind is not included.
  out->journals_parked = recovery_journal_parked_count(wallet);
  int32_t split_left[2] = {0, 0};
  const InprocResult rc = download_locker(wallet, code, &out->coins_received, &out->graded_bank, &out->graded_fracked,
                                          &out->coins_waiting, &split_left);
  // Both stay 0 unless the download ended with coins waiting.
  out->coins_split = split_left[0];
  out->coins_left_out = split_left[1];
  if (rc != INPROC_OK) return rc;
  // Read while the hold is still in place, so the balance belongs to the wallet as this download
  // left it.
  return inproc_wallet_balance_read(&out->balance);
}

InprocResult inproc_identity_status_read(IdentityStatus* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  const char* wallets = inproc_paths()->wallets;
  // Comes before the cached identity is fetched, so that the copy below reflects this call's
  // resolve.
  mail_identity_resolve(wallets);
  MailIdentity cached;
  memset(&cached, 0, sizeof cached);
  mail_identity_get_cached(&cached);
  out->status = cached.status;
  out->serial = cached.serial_number;
  out->coin_class = cached.denomination;
  str_copy_trunc(out->address, cached.address, sizeof out->address);
  if (cached.valid && cached.serial_number != 0) {
    EncryptionKeyCoin key;
    memset(&key, 0, sizeof key);
    // The cached identity alone does not confirm anything: a key coin has to be found now, and
    // with the same serial number.
    if (mail_identity_get(wallets, &key, nullptr) == RESULT_SUCCESS && key.found &&
        key.serial_number == cached.serial_number) {
      out->confirmed = 1;
    }
    crypto_wipe(&key, sizeof key);
  }
  // An unconfirmed identity is never reported with status 0; it becomes 2. Other statuses are
  // passed on.
  if (!out->confirmed && out->status == 0) out->status = kIdentityStatusNone;
  return INPROC_OK;
}

InprocResult inproc_identity_status(IdentityStatus* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  // The path test is made here because inproc_identity_status_read does not make one.
  if (!paths_set()) return INPROC_BAD_ARGUMENT;
  return inproc_identity_status_read(out);
}

// Moves every coin file of one Mail wallet folder into its Trash.
static bool trash_folder(const char* wallet, int index) {
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) return false;
  // One failed move does not stop the loop: the other files are still moved and the caller hears
  // of it through the result.
  bool ok = true;
  for (size_t i = 0; i < list.count; ++i)
    if (wallet_move_coin_file(wallet, list.entries[i].file_name, index, WALLET_FOLDER_TRASH) != RESULT_SUCCESS)
      ok = false;
  coin_file_list_free(&list);
  return ok;
}

InprocResult inproc_import_credentials(const char* code, int replace, ImportCredentialsResult* out) {
  if (!out) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  if (!code || !code[0] || !paths_set()) return INPROC_BAD_ARGUMENT;
  IdentityStatus before;
  if (inproc_identity_status_read(&before) != INPROC_OK) return INPROC_STORAGE_FAILED;
  // Refused before anything is moved or downloaded, so without `replace` a confirmed identity
  // keeps its coins.
  if (before.confirmed && !replace) return INPROC_IDENTITY_EXISTS;
  if (!transport_ready()) return INPROC_NO_TRANSPORT;
  const char* wallet = inproc_paths()->mail_wallet;
  int32_t bank = 0, fracked = 0;
  {
    CoinPipelineHold work;
    if (wallet_create_folders(wallet) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
    // The old identity's coins are kept in Trash, never deleted.
    if (!trash_folder(wallet, WALLET_FOLDER_BANK) || !trash_folder(wallet, WALLET_FOLDER_FRACKED)) {
      // The import goes on: an old file that stayed behind is moved aside later if it has the name
      // a new coin needs.
      log_warn(LOG_CMD, "Import credentials: earlier Mail wallet coins could not all be moved to Trash");
    }
    // No `waiting` is passed, so coins still undecided make the import fail, where
    // inproc_wallet_add_funds would accept the rest.
    const InprocResult rc = download_locker(wallet, code, &out->coins_received, &bank, &fracked);
    if (rc != INPROC_OK) return rc;
    // Done under the same hold as the download and before the identity is read again.
    mail_wallet_name_coin_files(WALLET_FOLDER_BANK);
    mail_wallet_name_coin_files(WALLET_FOLDER_FRACKED);
  }
  IdentityStatus after;
  // A finished download is not enough: the coins must also give a confirmed identity.
  if (inproc_identity_status_read(&after) != INPROC_OK || !after.confirmed) return INPROC_STORAGE_FAILED;
  str_copy_trunc(out->address, after.address, sizeof out->address);
  out->serial = after.serial;
  out->coin_class = after.coin_class;
  return INPROC_OK;
}

// Gives the coin files of one Mail wallet folder the name of their mail address, so "@abc" leads
// to "abc.bin". It returns nothing: a file that cannot be read, named or moved keeps its name and
// the loop goes on to the next.
void mail_wallet_name_coin_files(int folder_index) {
  const char* wallet = inproc_paths()->mail_wallet;
  if (!wallet[0]) return;
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, folder_index, &list) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < list.count; ++i) {
    const CoinFileEntry& e = list.entries[i];
    uint32_t serial = 0;
    int8_t denomination = 0;
    CoinFileHeader header;
    if (coin_file_read_header(e.path, &header, &serial, &denomination) != RESULT_SUCCESS) continue;
    char address[MAIL_ADDRESS_SIZE];
    if (mail_address_format(serial, denomination, address) != RESULT_SUCCESS) continue;
    const char* name = address[0] == '@' ? address + 1 : address;
    char target_name[WALLET_FILE_NAME_SIZE];
    const int n = snprintf(target_name, sizeof target_name, "%s.bin", name);
    // A file that already has its name must be skipped here. Otherwise the test for an existing
    // target below would find the file itself and move it to Trash. A name cut short by the buffer
    // is not used either.
    if (n < 0 || n >= (int)sizeof target_name || strcmp(target_name, e.file_name) == 0) continue;
    char folder[WALLET_PATH_SIZE];
    char target[WALLET_PATH_SIZE];
    // The folder is taken from the file's own path, so the target always lies beside it.
    const char* slash = strrchr(e.path, '/');
    if (!slash) continue;
    snprintf(folder, sizeof folder, "%.*s", (int)(slash - e.path), e.path);
    const int m = snprintf(target, sizeof target, "%s%s%s", folder, "/", target_name);
    if (m < 0 || m >= (int)sizeof target) continue;
    // A stale copy of that name (left by an import that could not move it)
    // goes to Trash; the rename never replaces a file.
    if (platform_path_exists(target) &&
        wallet_move_coin_file(wallet, target_name, folder_index, WALLET_FOLDER_TRASH) != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Mail wallet: %s could not be moved aside; %s keeps its name", target_name, e.file_name);
      continue;
    }
    const CoreResult rc = wallet_move_path(e.path, target);
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Mail wallet: %s could not be renamed to %s (%s)", e.file_name, target_name,
               core_result_name(rc));
  }
  coin_file_list_free(&list);
}
