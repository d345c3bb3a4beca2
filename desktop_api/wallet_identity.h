// The small wallet operations the GUI calls often and the bigger operations
// reuse: the Default wallet's balance, adding the coins of a locker to it,
// the state of the mailbox identity (the identity coin in the Mail wallet),
// installing an identity coin from a locker, and naming the Mail wallet's
// coin files after the mailbox address.
//
// All work over the operation context (inproc_context.h). Balance, add funds
// and import credentials hold the wallet activity count and the coin pipeline
// lock while they touch coin files; every write and move also passes the
// wallet gate. The identity status takes no coin lock.
#pragma once

#include <cstdint>

#include "desktop_api/inproc_context.h"

enum { INPROC_ADDRESS_SIZE = 256 };

// Counts are readable coin files; values are TK (each file's denomination
// value, one coin per file).
struct WalletBalance {
  int32_t bank_count;
  int32_t fracked_count;
  double bank_tk;
  double fracked_tk;
  double total_tk;
};

struct AddFundsResult {
  int32_t coins_received;
  int32_t graded_bank;     // of the downloaded coins, graded to Bank
  int32_t graded_fracked;  // and to Fracked
  WalletBalance balance;
  // Journals of the Default wallet that could never finish and were parked
  // (kept for review): reported with every add funds, whatever its outcome.
  int32_t journals_parked;
  // Coins of the locker whose outcome its download journal keeps undecided:
  // the next start, or another try of the code, decides them.
  int32_t coins_waiting;
  // Of coins_waiting: listed by fewer than 13 nodes while every node
  // answered (no start decides them; they count only if a put of them still
  // lands), and renumbered coins the journal found no room for.
  int32_t coins_split;
  int32_t coins_left_out;
};

struct IdentityStatus {
  uint8_t confirmed;
  int32_t status;  // MailIdentityStatus; 2 when the identity gives none
  char address[INPROC_ADDRESS_SIZE];
  uint32_t serial;
  uint32_t coin_class;  // the identity coin's denomination, 0 to 5
};

struct ImportCredentialsResult {
  char address[INPROC_ADDRESS_SIZE];
  uint32_t serial;
  uint32_t coin_class;
  int32_t coins_received;
};

// Tag of the coin files each operation writes (part of their names on disk).
#define INPROC_ADD_FUNDS_TAG "AddFunds"
#define INPROC_IMPORT_CREDENTIALS_TAG "ImportCredentials"

// Balance of the Default wallet's Bank and Fracked. INPROC_BAD_ARGUMENT
// without an output or paths (output cleared); INPROC_STORAGE_FAILED when a
// folder scan fails. The plain read takes no lock; the other runs inside the
// activity count and the coin pipeline lock.
InprocResult inproc_wallet_balance_read(WalletBalance* out);
InprocResult inproc_wallet_balance(WalletBalance* out);

// Downloads the locker `code` into the Default wallet and grades it.
// INPROC_BAD_ARGUMENT empty code, no output, no paths; INPROC_NO_TRANSPORT;
// INPROC_DOWNLOAD_FAILED the download failed; INPROC_LOCKER_NOT_FOUND fewer
// than 13 nodes answered or no coin; INPROC_STORAGE_FAILED saving, grading or
// the balance failed.
InprocResult inproc_wallet_add_funds(const char* code, AddFundsResult* out);

// The mailbox identity, resolved again from the Wallets folder. `confirmed`
// only when the identity coin is in the Mail wallet under the cached serial.
InprocResult inproc_identity_status(IdentityStatus* out);  // INPROC_BAD_ARGUMENT without paths
InprocResult inproc_identity_status_read(IdentityStatus* out);

// Installs the coins of locker `code` as the Mail wallet's identity; the old
// Bank and Fracked coins of the Mail wallet go to its Trash. INPROC_IDENTITY_
// EXISTS when an identity is confirmed and `replace` is 0; otherwise as add
// funds, with INPROC_STORAGE_FAILED also when the identity is not confirmed
// afterwards.
InprocResult inproc_import_credentials(const char* code, int replace, ImportCredentialsResult* out);

// Renames each coin file of one folder (by index) of the Mail wallet to
// "<mailbox address>.bin". A file already holding that name is a stale copy:
// it goes to the Mail wallet's Trash first, never deleted. Files whose header
// or address cannot be made keep their name.
void mail_wallet_name_coin_files(int folder_index);
