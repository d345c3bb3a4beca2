/*
 * Collects the coins that a wallet's open journals still settle and answers whether one file of
 * such a coin must stay unfiled. Reading fills sets keyed by denomination and serial number, and
 * the query only looks into them, so an answer is as old as the read. An unreadable journal widens
 * the hold instead of failing.
 */
#include "coins/journal_holds.h"

#include <vector>

#include "coins/coin_file_name.h"
#include "coins/deposit_journal.h"
#include "coins/locker_download.h"
#include "coins/wallet_folders.h"
#include "core/log.h"

namespace {

// Callback for the POWN journal walk, where user is the set to fill; the download loop calls it
// directly. A coin named twice is stored once.
void add_coin(void* user, int8_t denomination, uint32_t serial_number) {
  try {
    static_cast<std::set<std::pair<int8_t, uint32_t>>*>(user)->insert({denomination, serial_number});
  } catch (...) {
    // Out of memory: the coin may be filed; its journal's recovery still
    // finds the filed copy before it writes its own.
  }
}

}  // namespace

JournalHolds journal_holds_read(const char* wallet) {
  JournalHolds holds;
  if (wallet == nullptr || wallet[0] == '\0') return holds;
  if (deposit_journal_each_waiting(wallet, add_coin, &holds.pown) != RESULT_SUCCESS) {
    holds.pown_unknown = true;
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, WALLET_FOLDER_SUSPECT, &list) == RESULT_SUCCESS) {
      for (size_t e = 0; e < list.count; ++e)
        if (!list.entries[e].is_multi)
          holds.in_suspect.insert({list.entries[e].denomination, list.entries[e].serial_number});
      coin_file_list_free(&list);
    }
    log_warn(LOG_CMD, "POWN journals of %s not all readable: coins with a file in Suspect are not filed from Grade",
             wallet);
  }
  std::vector<LockerToken> downloaded;
  if (!locker_download_journal_coins(wallet, &downloaded)) {
    holds.downloads_unknown = true;
    log_warn(LOG_CMD, "Download journals of %s not all readable: the files downloads wrote are not filed", wallet);
  }
  for (const LockerToken& t : downloaded) add_coin(&holds.downloaded, t.denomination, t.serial_number);
  return holds;
}

bool journal_holds_coin(const JournalHolds& holds, const char* file_name, int8_t denomination,
                        uint32_t serial_number) {
  const std::pair<int8_t, uint32_t> key{denomination, serial_number};
  if (holds.pown.count(key) > 0) return true;
  if (holds.pown_unknown && holds.in_suspect.count(key) > 0) return true;
  // With a null file name no download hold can apply, and only the POWN sets decide. A coin found
  // only in downloaded is held under a tagged name and free under another.
  const bool download_wrote = file_name != nullptr && coin_file_name_has_tag(file_name, LOCKER_DOWNLOAD_TAG);
  return download_wrote && (holds.downloads_unknown || holds.downloaded.count(key) > 0);
}
