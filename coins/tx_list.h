// The wallet's transaction list and the moves that write it. Every wallet
// keeps "transactions.csv" (its header line is written when the wallet tree
// is created); a move of coin files from one wallet's Bank to another's
// appends one TRANSFER_OUT row to the source's list and one TRANSFER_IN row
// to the target's. This file also owns the withdrawal of an amount from a
// wallet's Bank into one of its folders and a few read-only lookups the
// desktop core uses for its wallet lists.
//
// Appends are serialised process-wide (one mutex), each row is written with a
// single append so rows never interleave, and a failed append is reported to
// the caller. All functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/result.h"

// Row texts (on disk).
#define TX_SYMBOL_TRANSFER_OUT "TRANSFER_OUT"
#define TX_SYMBOL_TRANSFER_IN "TRANSFER_IN"
#define TX_DESCRIPTION_TRANSFER "Wallet transfer"
#define TX_TIME_FORMAT "%Y-%m-%d %H:%M:%S"
// Longest piece of a line handed to a line callback, in characters.
enum { TX_LINE_PIECE_MAX = 1023 };

// ---------------------------------------------------------------------------
// The list

// An amount of units as "%llu.%08llu" (whole TK, then 8 digits of units).
void tx_format_amount(uint64_t units, char* out, size_t size);

// Appends "<symbol>,,<local time>,<other>,<deposit>,<withdraw>,Wallet transfer,<balance>" and a
// line break (amounts in units). A missing list is created with its header line first.
// `other_wallet` may be null (empty field). RESULT_SUCCESS written; RESULT_INVALID_PARAM missing
// wallet or symbol; RESULT_ERROR the path would be 512 characters or longer; RESULT_FILE_ERROR the
// list could not be opened, created or written (a short write is reported too).
CoreResult transactions_append(const char* wallet, const char* symbol, const char* other_wallet, uint64_t deposit_units,
                               uint64_t withdraw_units, uint64_t balance_units);

// Called once per line (with its line break), the header line included; a
// line longer than 1023 characters arrives in pieces. Answer false to stop.
typedef bool (*TxLineFn)(const char* line, void* user);
// RESULT_INVALID_PARAM missing wallet or callback; RESULT_ERROR path too long; RESULT_FILE_ERROR
// cannot open; RESULT_SUCCESS.
CoreResult transactions_read(const char* wallet, TxLineFn callback, void* user);

// ---------------------------------------------------------------------------
// Moves between wallets
//
// Every run of moves (between wallets, or a withdrawal into a folder) is
// journalled in the source wallet's Recovery folder ("<16 hex>.wmove") before
// the first file moves and the journal goes once every file is in one place
// only. A move killed between its hard link and its unlink leaves one coin
// under both names; the start-up recovery (wallet_move_recover) settles each
// journalled file into the target alone and writes the transfer rows the
// killed run could not. Files the run had not reached stay where they were.

// Journal files in a wallet's Recovery folder (on disk).
#define WALLET_MOVE_JOURNAL_EXTENSION ".wmove"

// Moves the named files (plain file names) from the source's Bank to the target's Bank, in order,
// never replacing a file. Rows are written for the files that actually moved, also when a later
// move fails: the moved value is read from the target's Bank and the balances are each Bank after
// the moves. Answers: RESULT_SUCCESS; RESULT_INVALID_PARAM missing argument, a count of 0 or less,
// or a name that is not a plain file name (checked before anything moves); RESULT_ERROR a path that
// cannot be formed; the first failed move's code (earlier moves stay, no move is undone); else the
// first failed append's code.
CoreResult wallet_move(const char* source_wallet, const char* target_wallet, const char* const* names, int count);
// The same inside the wallet write gate (shared); the gate's refusal is
// answered unchanged.
CoreResult wallet_move_gated(const char* source_wallet, const char* target_wallet, const char* const* names, int count);

// Settles the wallet's move journals. RESULT_SUCCESS when none is left; otherwise the first failure
// (that journal is kept for the next start). *settled_out (optional) counts the journals finished.
CoreResult wallet_move_recover(const char* wallet, int* settled_out);

// Chooses coin files of a folder scan for an amount: highest value first
// (equal values keep scan order), multi-coin files passed over, taking
// entries while the running total is below the amount (the last may
// overshoot; the total may fall short). `chosen_out` must hold scan->count
// indexes. Answers the number chosen; *total_out gets their value (units).
int wallet_choose_coins(const CoinFileList* scan, uint64_t amount, int* chosen_out, uint64_t* total_out);

// Withdrawal of an amount from Bank into a folder of the same wallet.
struct WithdrawRequest {
  const char* wallet;
  uint64_t amount;       // units, above 0
  int32_t folder;        // 1 to 37; any other value means Withdrawn
  uint8_t allow_change;  // may make change (at most 3 rounds) when Bank falls short
};
struct WithdrawResult {
  uint64_t total;   // units of the coins moved
  int32_t count;    // coin files moved
  uint8_t changed;  // make change was used
};
// RESULT_SUCCESS moved; RESULT_INVALID_PARAM missing request, wallet or amount; RESULT_NOT_FOUND
// the Bank cannot cover the amount; RESULT_ERROR a path that cannot be formed; a scan's or a move's
// failure (earlier moves stay).
CoreResult wallet_withdraw(const WithdrawRequest* request, WithdrawResult* result);
CoreResult wallet_withdraw_gated(const WithdrawRequest* request, WithdrawResult* result);

// ---------------------------------------------------------------------------
// Lookups

// Copies the first min(room, registered) registry entries. RESULT_INVALID_PARAM missing argument or
// room below 1; RESULT_SUCCESS.
CoreResult wallets_list_copy(WalletRegistryEntry* entries, int room, int* count_out);
// Names in the wallet's Receipts folder (not "." or ".."), folder order; the callback answers false
// to stop. RESULT_INVALID_PARAM missing argument; RESULT_ERROR path cannot be formed;
// RESULT_SUCCESS (also when the folder cannot be opened).
typedef bool (*TxNameFn)(const char* name, void* user);
CoreResult receipts_list(const char* wallet, TxNameFn callback, void* user);
// Serial numbers of the single-coin files of Bank, scan order, at most `room`. RESULT_INVALID_PARAM
// missing argument or room below 1; the scan's failure; RESULT_SUCCESS.
CoreResult wallet_bank_serials(const char* wallet, uint32_t* serials_out, int room, int* count_out);
// Bank's value and file count (wallet_folder_total of Bank).
CoreResult wallet_bank_value(const char* wallet, uint64_t* total_out, size_t* count_out);
// Named wallet creation inside the wallet write gate (shared).
CoreResult wallet_create_named_gated(const char* root, const char* name);

#ifdef OMBRIX_FAILPOINTS
// Test builds: replaces the make-change step of the withdrawal (null
// restores the real one). Answers a result code and sets *success.
typedef CoreResult (*TxMakeChangeFn)(const char* wallet, int denomination, bool* success);
void tx_test_set_make_change(TxMakeChangeFn fn);
// Called after each file of a journalled run moved (null removes it).
typedef void (*TxMovedFn)(int index);
void tx_test_set_after_move(TxMovedFn fn);
#endif
