// Coin selection: chooses coins of a wallet's Bank and Fracked folders whose
// values add up to an exact amount, breaking larger coins with make change
// (coins/make_change.h) when the coins held cannot make the amount, within a
// budget of breaks. Used by locker funding and the locker upload of the
// desktop facade.
//
// The choice is greedy: largest denomination first, Bank before Fracked,
// directory order within a folder; a coin worth more than what is still
// missing is skipped, never split. Nothing is cached: every pass lists the
// folders again, so coins made by a break are seen at once.
//
// Locks: selection takes none and reads coin files directly; breaks enter
// the wallet write gate through cmd_make_change. Callers that must not race
// other spending hold the funding lock around selection and the moves that
// follow. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/result.h"

enum { COIN_SELECT_FOLDER_MAX = 4096 };  // coin files considered per folder

// The number of coins chosen (1 or more) into coins_out[0..capacity-1], in
// the order taken, when their values add up exactly to `amount` units; 0
// otherwise (also for a missing wallet or array, an amount of 0 or a
// capacity below 1). Coins whose (serial number, denomination) pair is in
// `exclude` (may be null) are never chosen. The chosen records hold
// authenticity numbers: the caller wipes them.
int ombrix_select_coins_for_units(const char* wallet_path, uint64_t amount, CoinRecord* coins_out, int capacity,
                                  const CoinRecord* exclude, int exclude_count);

// The names of the folder's coin files (longer than four characters, ending
// in ".bin", case kept), at most 4,096, in directory order. *names_out is a
// malloc'd array of malloc'd names: free with coin_select_free_names. An
// unreadable folder gives 0 names. 0, or 4 for a missing argument, 5 no memory.
CoreResult coin_select_list_bin(const char* folder_path, char*** names_out, size_t* count_out);
void coin_select_free_names(char** names, size_t count);

// Coins per denomination (index denomination + 8): every coin file of Bank
// and Fracked the reader accepts (no quorum test).
void coin_select_count_denominations(const char* wallet_path, int32_t counts[DENOM_COUNT]);
