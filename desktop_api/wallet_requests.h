// Wallet requests: the wallet screen's reads (wallet list, transaction list,
// receipts, tally) and the coin operations that work on the Default wallet
// (deposit, put an exact amount into a locker, plaintext backup).
//
// Reads name only wallets the core knows: a wallet path given by the caller
// must resolve to a registered wallet or to the built-in "Default" or "Mail"
// wallet; anything else is refused with the operation's args text, so a path
// typed by hand never reaches the file system. Receipt names are plain file
// names.
//
// Every function takes the context first and the result last, returns the
// code it stores, and runs on the GUI job thread. Reads take no lock; the coin
// operations take the wallet write gate and the coin pipeline lock
// themselves. Coin operations refuse while locked or offline-unconfirmed and
// need the node transport (the backup excepted); reads refuse only while
// locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"
#include "desktop_api/wallet_heal_pass.h"
#include "desktop_api/wallet_identity.h"

// ---------------------------------------------------------------------------
// Records

enum {
  API_WALLET_NAME_SIZE = 64,
  API_WALLET_PATH_SIZE = 512,
  API_WALLET_LIST_MAX = 8,      // registered wallets listed
  API_DENOMINATION_SLOTS = 20,  // denominations -8 to 11, index = denomination + 8
  API_RECEIPT_NAME_SIZE = 80,
  API_LOCKER_CODE_SIZE = 16,
  API_DEPOSIT_MAX_FILES = 16,  // files taken from one deposit request
  API_LOCKER_UPLOAD_MAX_COINS = 250,
};

// A wallet's coins by group, laid out as the heal pass's wallet summary
// (balance, counterfeit count and value, coins by denomination). The tally
// fills bank, fracked and the slots and leaves the counterfeit fields 0;
// coins outside the slot range count in the totals only.
struct WalletTally {
  WalletBalance balance;
  int32_t counterfeit_coins;
  double counterfeit_tk;
  int32_t denomination_counts[API_DENOMINATION_SLOTS];
};

struct ApiWallet {
  char name[API_WALLET_NAME_SIZE];
  char path[API_WALLET_PATH_SIZE];
  int32_t transport_installed;
};

// One line of a wallet's "transactions.csv".
struct ApiTransactionRow {
  char wallet_name[64];
  char wallet_path[512];
  char symbol[8];
  char task_id[64];
  char date_time[32];
  char remarks[64];  // "Transaction" when the field is empty
  char description[256];
  double deposit;
  double withdraw;
  double balance;
  int32_t receipt_present;
  char raw_line[1024];
};

struct ApiDepositRequest {
  const char* source_folder;  // used when not empty
  const char* const* files;   // else these
  int32_t file_count;
  const char* memo;  // optional
};

struct ApiDepositResult {
  int32_t bank, fracked, counterfeit, limbo, duplicate, error;
  double value_tk;
  char receipt_id[512];
  // Coins the nodes have not yet confirmed as the user's: they wait in the
  // wallet and a later start or health check finishes them. With any, `note`
  // holds the deposit's own text saying so.
  int32_t waiting;
  char note[DESKTOP_API_MESSAGE_SIZE];
};

struct ApiLockerUpload {
  char locker_code[API_LOCKER_CODE_SIZE];
  int32_t coins_put;
  int32_t coins_undecided;  // set aside until the nodes answer (a failure only)
  int32_t amount_tk;
  WalletTally after;  // the Default wallet afterwards (balance part)
};

struct ApiAddFunds {
  int32_t coins_received;
  int32_t graded_bank;
  int32_t graded_fracked;
  WalletTally after;  // the Default wallet afterwards (balance part)
  // Journals of the Default wallet parked for review; with any, `note` says
  // so (a failure's message says it too).
  int32_t journals_parked;
  // Coins of the locker still undecided (its journal keeps them); with any,
  // `note` says so.
  int32_t coins_waiting;
  char note[DESKTOP_API_MESSAGE_SIZE];
};

// A legacy wallet found by the legacy scan; the scan never finds one.
// A new locker filled from the Default wallet.
struct ApiExportResult {
  char locker_code[16];  // up to 15 characters; also set by an export whose outcome is unknown
  int64_t amount_tk;
  int32_t coins;        // coins in the locker
  int32_t change_made;  // at least one MakeChange ran
  WalletTally after;    // the Default wallet afterwards (balance part)
};

// Coin files written from the Default wallet into a folder.
struct ApiExportFileResult {
  int64_t amount_tk;
  int32_t files;        // files written (one: all coins in one file)
  int32_t coins;        // coins in them
  char path[512];       // the file written
  WalletTally after;    // the Default wallet afterwards (balance part)
};

// The bounded heal of the Default and then the Mail wallet.
struct ApiHealResult {
  uint32_t budget_ms;  // the budget the pass used
  uint32_t elapsed_ms;
  int32_t deadline_reached;
  int32_t steps_ok;      // steps that finished, both wallets together
  int32_t wallet_count;  // at most 2
  HealPassReport wallets[2];  // Default first, then Mail
};

struct ApiFoundWallet {
  char name[API_WALLET_NAME_SIZE];
  char path[API_WALLET_PATH_SIZE];
  int32_t coin_count;
};

// ---------------------------------------------------------------------------
// Reads (refused only while locked)

// The registered wallets (at most 8); with an empty or unreadable registry the
// built-in "Default" then "Mail", as far as the capacity allows.
DesktopApiCode desktop_api_wallets_list(DesktopApiContext* context, ApiWallet* rows, int capacity, int* count_out,
                                        DesktopApiResult* result);
// Rows of the wallet's transaction list, at most `capacity` and, when above 0,
// `limit`; the header line and empty rows are skipped.
DesktopApiCode desktop_api_wallet_transactions(DesktopApiContext* context, const char* wallet_path, int limit,
                                               ApiTransactionRow* rows, int capacity, int* count_out,
                                               DesktopApiResult* result);
// Names of the ".json" receipts (any case, without "Coin Details") of the
// wallet's Receipts folder, in folder order.
DesktopApiCode desktop_api_receipts_list(DesktopApiContext* context, const char* wallet_path,
                                         char (*names)[API_RECEIPT_NAME_SIZE], int capacity, int* count_out,
                                         DesktopApiResult* result);
// The receipt's text (at most size - 1 bytes); a missing ".json" falls back to
// the ".txt" of the same stem and back. DESKTOP_API_NOT_FOUND "receipt not found".
DesktopApiCode desktop_api_receipt_get(DesktopApiContext* context, const char* wallet_path, const char* receipt_name,
                                       char* buffer, size_t size, DesktopApiResult* result);
// Bank and Fracked of the wallet, every coin file read through its header.
DesktopApiCode desktop_api_wallet_tally(DesktopApiContext* context, const char* wallet_path, WalletTally* out,
                                        DesktopApiResult* result);
// Succeeds with no wallet found.
DesktopApiCode desktop_api_legacy_wallet_scan(DesktopApiContext* context, ApiFoundWallet* records, int capacity,
                                              int* count_out, int* second_count_out, int* third_count_out,
                                              DesktopApiResult* result);

// ---------------------------------------------------------------------------
// Coin operations on the Default wallet (refused while locked or
// offline-unconfirmed)

// Downloads the locker into the Default wallet and grades its coins. When 13
// or more nodes refuse to release it and none does: 6 "nothing was
// downloaded: the nodes did not release the locker".
DesktopApiCode desktop_api_wallet_add_funds(DesktopApiContext* context, const char* locker_code, ApiAddFunds* out,
                                            DesktopApiResult* result);
// Deposits the folder, or the first 16 files of the list. A deposit whose
// coins wait for the nodes is no failure: DESKTOP_API_OK with `waiting` set.
DesktopApiCode desktop_api_wallet_deposit(DesktopApiContext* context, const ApiDepositRequest* request,
                                          ApiDepositResult* out, DesktopApiResult* result);
// Puts coins worth exactly `amount_tk` into the locker of `locker_code` and
// moves their files into the wallet's Locker folder. A put that was not
// accepted whole is settled by listing the locker: coins 13 nodes list count
// as put (their files go to Locker), coins 13 nodes do not list stay. Every
// coin in: DESKTOP_API_OK; none and none undecided: 6 "locker upload failed";
// some in and the rest refused: 6 "locker upload incomplete: ..."; else 6
// "locker upload outcome unknown: ..." (undecided coins wait in Suspect,
// counted nowhere, until the next POWN phase settles them). Either failure
// after which coins are or may be in the locker carries its code in `out`,
// `coins_put` counting those known to be there and `coins_undecided` those
// set aside.
DesktopApiCode desktop_api_locker_upload(DesktopApiContext* context, const char* locker_code, int32_t amount_tk,
                                         ApiLockerUpload* out, DesktopApiResult* result);
// The upload journals its code and coins before the put (6 "locker upload
// failed: its journal could not be written" when it cannot) and keeps the
// journal while coins are undecided. A start's recovery sets those coins
// aside and settles them; then this closes each journal none of whose coins
// still waits: a coin graded Counterfeit went into the locker (its file
// moves to Locker). For journals with coins in their locker, `note` gets a
// line each naming the code and `headline` (the boot recovery text) the
// first code; both empty otherwise. Answers the journals closed.
int locker_upload_settle_journals(char* note, size_t note_size, char* headline, size_t headline_size);
// Exports `amount_tk` whole TK from the Default wallet into a new locker. A
// failure after which coins may stand in the locker answers DESKTOP_API_FAILED
// "wallet export outcome unknown: ..." with the locker's code in `out`.
DesktopApiCode desktop_api_wallet_export(DesktopApiContext* context, int32_t amount_tk, ApiExportResult* out,
                                         DesktopApiResult* result);
// Writes coins worth exactly `amount_tk` whole TK from the Default wallet as
// one coin file into `folder` (made when missing) under the export journal;
// with a transport, change is made when the exact amount is not at hand.
DesktopApiCode desktop_api_wallet_export_file(DesktopApiContext* context, int32_t amount_tk, const char* folder,
                                              ApiExportFileResult* out, DesktopApiResult* result);
// Heals the Default and then the Mail wallet within `budget_ms` (0 means
// 60,000 ms; the pass keeps it between 1,000 and 600,000 ms).
DesktopApiCode desktop_api_wallet_heal(DesktopApiContext* context, uint32_t budget_ms, ApiHealResult* out,
                                       DesktopApiResult* result);
// Copies the Default wallet, decrypted, to a new folder outside Client_Data;
// the destination is echoed into `echo` (optional).
DesktopApiCode desktop_api_wallet_backup(DesktopApiContext* context, const char* destination, char* echo,
                                         size_t echo_size, DesktopApiResult* result);

// ---------------------------------------------------------------------------
// Shared with the other requests

// True when `wallet_path` resolves to a registered wallet or to the built-in
// Default or Mail wallet of `client_data`.
bool wallet_requests_path_known(const char* client_data, const char* wallet_path);
