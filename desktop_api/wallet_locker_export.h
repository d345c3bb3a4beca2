// Wallet export to a locker: takes a whole number of TK out of the Default
// wallet and puts exactly that value into a new locker on the nodes, so that
// the user can hand the locker code to someone else.
//
// Coins are picked greedily (largest denomination first, then the coins more
// nodes pass, Bank before Fracked); a larger coin is broken with MakeChange
// when the amount cannot be paid exactly. When a chosen coin is short of 25
// passing nodes the wallet's fracked coins are healed first and the choice
// made again. Before any coin leaves the wallet the export is journalled in
// the mail database (locker code and the coins' serial numbers and
// denominations). The coin files move into the wallet's Locker folder only
// after the locker took every coin; when it did not, or a move fails, the
// coins are put back under the numbers the locker gave them, and the locker is
// downloaded back unless every node answered and fewer than 13 took any coin
// (a node whose answer was lost may have taken one). The journal goes only
// when 13 nodes answered for every coin; a journal left behind (a crash, a
// restore short of answers) is settled by the sync pass, and the failed
// export names its code.
//
// Locks: the wallet activity count and the coin pipeline lock for the whole
// export, except while MakeChange runs (it takes the lock itself). Runs on the
// caller's thread. Log lines are in category CMD; locker codes are never
// logged.
#pragma once

#include <cstdint>

#include "coins/boot_recovery.h"
#include "core/coin_record.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/wallet_identity.h"

struct LockerDownloadResult;
struct LockerPutCoinsResult;

// ---------------------------------------------------------------------------
// Records

enum : int {
  LOCKER_EXPORT_CODE_SIZE = 16,    // XXXX-XXXX-XXXX and its terminator
  LOCKER_EXPORT_MAX_COINS = 250,   // one put holds at most this many
  LOCKER_EXPORT_CHANGE_ROUNDS = 15,
  LOCKER_EXPORT_FILE_NAME_SIZE = 256,
  LOCKER_EXPORT_PATH_SIZE = 512,
  LOCKER_EXPORT_DENOM_MAX = 6,  // larger coins are never exported
};

// One exportable coin file.
struct ExportCandidate {
  CoinRecord coin;
  int32_t folder;  // WALLET_FOLDER_BANK or WALLET_FOLDER_FRACKED
  char file_name[LOCKER_EXPORT_FILE_NAME_SIZE];
  char path[LOCKER_EXPORT_PATH_SIZE];
  uint8_t selected;
  uint8_t moved;  // the file now lies in the Locker folder
};

struct WalletExportResult {
  // The new locker's code on success; on a failure with outcome_unknown, the
  // code of the locker that may still hold coins (its journal is kept and the
  // sync pass takes them back); else empty.
  char locker_code[LOCKER_EXPORT_CODE_SIZE];
  uint8_t outcome_unknown;  // failed, and coins may stand in the locker
  int32_t amount_tk;        // set on success
  int32_t coins;            // coins in the locker, set on success
  int32_t coins_attempted;  // coins offered when the export failed after the put
  uint8_t change_made;      // at least one MakeChange ran
  WalletBalance balance;    // the Default wallet afterwards; zero when unreadable
};

// ---------------------------------------------------------------------------
// Export

// Exports `amount_tk` whole TK from the Default wallet into a new locker.
// Answers INPROC_OK; INPROC_BAD_ARGUMENT no result, an amount not above 0 or
// the paths not set; INPROC_STORAGE_FAILED folders, memory, random source,
// journal or file move; INPROC_NO_TRANSPORT no transport;
// INPROC_INSUFFICIENT_FUNDS Bank and Fracked together are worth less;
// INPROC_EXPORT_FAILED the amount cannot be paid exactly, MakeChange
// failed or the locker did not take every coin (with outcome_unknown and the
// code when coins may still stand in the locker).
InprocResult inproc_wallet_export(int32_t amount_tk, WalletExportResult* result);

// ---------------------------------------------------------------------------
// Steps (exposed for tests)

// The Default wallet's single-coin files of denomination -8 to 6, Bank then
// Fracked (a Fracked coin only when at least 13 nodes pass it); *total_units
// saturates. INPROC_STORAGE_FAILED when a folder cannot be scanned.
InprocResult export_collect_coins(const char* wallet, ExportCandidate** candidates_out, int* count_out,
                                  uint64_t* total_units_out);
void export_candidates_free(ExportCandidate* candidates, int count);
// Greedy choice from denomination 6 down, in one denomination the coins more
// nodes pass first (Bank before Fracked on a tie), at most 250 coins. Answers
// the number selected; *remainder_out is what is left to pay.
int export_select_coins(ExportCandidate* candidates, int count, uint64_t amount_units, uint64_t* remainder_out);
// Puts the selected coins back: every coin file gets the locker's numbers for
// the nodes that took it; unless all 25 nodes answered the put and fewer than
// 13 took any coin, the locker is listed and, once 13 nodes answer that,
// downloaded and the downloaded numbers merged in; moved files go back to
// their source folder. Without the download the locker's numbers count as
// untried and a Bank coin the locker took goes to Fracked for the heal. True when every save and move succeeded and, after a
// download, 13 nodes answered for each coin (gave it back, or said their
// locker lacks it and never took it); the rest is still done. False leaves
// every coin's file set aside in Suspect (locker_set_aside_coin_file): its
// numbers may be dead, so nothing counts or spends it until the nodes settle it.
bool export_restore_coins(const char* wallet, const char* locker_code, ExportCandidate* candidates, int count,
                          const LockerPutCoinsResult* put);
// Takes the numbers of downloaded coin `index` (for the nodes that returned
// it, marked passing) into `coin`, saves it to `path`, and removes the copy the
// download filed into the wallet (two files of one coin would count it twice;
// one in Trash could be restored beside it). False when the save failed (the
// download's copy then stays).
bool export_take_back_downloaded(const char* wallet, const LockerDownloadResult* download, int index,
                                 CoinRecord* coin, const char* path);
// A fresh XXXX-XXXX-XXXX code from the strict random source.
InprocResult export_make_locker_code(char out[LOCKER_EXPORT_CODE_SIZE]);

// ---------------------------------------------------------------------------
// Recovery

// Boot recovery's source of the coins an open locker-put journal names (see
// coin_boot_recovery_set_put_journals): every such journal is the Default
// wallet's, so another wallet gets none. RESULT_SUCCESS; the journal list's
// failure (the mail database not open, for one).
CoreResult wallet_locker_put_journal_coins(const char* wallet, BootRecoveryPutCoinFn each, void* user);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the export _exit()s with FS_FAILPOINT_EXIT_CODE when it reaches
// the armed point. Points: "after_journal", "after_put". nullptr disarms.
void wallet_locker_export_failpoint_arm(const char* point);
#endif
