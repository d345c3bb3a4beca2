// Wallet listing: the small readers the upper layers use to list the coin
// files of one folder, read one of them, and ask a wallet for its balance or
// the smallest denomination it holds above an amount.
//
// These belong with the core glue but need the coin-file readers and the
// wallet folder table, so they live in the coins module (core cannot include
// coins).
//
// No function here takes a lock or enters the wallet write gate; they only
// read. The balance helpers read file headers and never decrypt, so they
// work while the wallet is locked. Any thread may call them.
#pragma once

#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// ---------------------------------------------------------------------------
// Listing the coin files of a folder

// Names of the folder's entries that are longer than four characters and
// end in ".bin" (exact case), in directory order, at most `limit` of them.
// *out_names is set to null first; on success it receives a new array of
// the returned count of new name texts, which the caller releases with
// wallet_free_file_list. Answers the count placed; 0 (output null) for a
// limit below 1, a folder that cannot be opened, no match, or no memory.
int wallet_list_bin_files(const char* folder, char*** out_names, int limit);
// The same; answers 0 for a null folder or output too.
int wallet_list_coin_files(const char* folder, char*** out_names, int limit);
// Frees each of the `count` names, then the array. Null is ignored.
void wallet_free_file_list(char** names, int count);

// Reads the coin file "<folder>/<name>" with coin_file_read and answers the reader's result.
// RESULT_INVALID_PARAM for a null argument, a name that is not a plain file name (empty, ".", "..",
// or holding a separator) or a path that does not fit 511 characters.
CoreResult coin_file_read_in_folder(const char* folder, const char* name, CoinRecord* out_coin);

// ---------------------------------------------------------------------------
// Balances: Bank and Fracked, every ".bin" file (exact case) read through the
// coin-file header probe. A file whose header cannot be read counts as
// nothing; a multi-coin file counts as its coin count times its first coin's
// denomination, as the folder scan values it.

// The smallest denomination from -7 upward that some coin in the wallet's
// Bank or Fracked folder has and whose unit value is strictly greater than
// amount_units; DENOM_NONE (-9) when none (also for a null wallet).
int wallet_smallest_held_denom_above(const char* wallet, uint64_t amount_units);
// The value of Bank plus Fracked in TK; 0 for a null or empty wallet.
double wallet_balance_tk(const char* wallet);
// wallet_spendable_total (units, saturating), for callers of the core glue.
uint64_t wallet_spendable_total_glue(const char* wallet);
