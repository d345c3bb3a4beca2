// Coins an open journal still settles itself. While a journal's recovery may
// still file a coin from its own record, no other file of that coin is filed
// beside it: grading leaves such files in Grade, uncounted and unchosen,
// until the journal closes. So a recovery that files a coin knows the wallet
// has not filed it already (and perhaps spent it), whatever folder a killed
// step left its files in. Held:
//   - every file of a coin a POWN journal waits to settle (its journalled
//     file in Suspect): a kill between a move's link and unlink leaves its
//     other name in Grade;
//   - the files a locker download (or payment claim) wrote, its tag in their
//     name, of the coins its open journal names: its recovery files them
//     again from its seeds. The wallet's own files of such a coin are set
//     aside instead (coin_boot_recovery_set_aside_open); once the wallet's
//     own numbers stand on 13 nodes they are filed and close the journal.
//
// Journals whose coins never reach Grade while they are open keep them aside
// themselves: make change's broken coin and the locker puts' coins
// (coin_boot_recovery_set_aside_open), conversions, heals and pool funding in
// their staging, Suspect or Locker.
//
// Any thread; reads only (the caller holds the gate or the pipeline lock when
// the answer must stay true while it acts). Log lines are in category CMD.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

struct JournalHolds {
  std::set<std::pair<int8_t, uint32_t>> pown;        // (denomination, serial number): every file
  std::set<std::pair<int8_t, uint32_t>> downloaded;  // only the files a download wrote
  // A POWN journal could not be read: every coin that also has a file in
  // Suspect is held.
  bool pown_unknown = false;
  std::set<std::pair<int8_t, uint32_t>> in_suspect;  // filled only then
  // A download journal could not be read: every file a download wrote (its
  // tag) is held.
  bool downloads_unknown = false;
};

// The coins the wallet's open journals hold (see above).
JournalHolds journal_holds_read(const char* wallet);

// Whether `holds` keeps the coin (its file `file_name`) from being filed.
bool journal_holds_coin(const JournalHolds& holds, const char* file_name, int8_t denomination,
                        uint32_t serial_number);
