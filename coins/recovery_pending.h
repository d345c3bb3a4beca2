// Pending recoveries: journals an interrupted coin operation left in a
// wallet's Recovery folder (deposits, make change, locker downloads,
// conversions). While any is open the wallets must not be encrypted or
// decrypted: a journal written under one form would be finished under the
// other. Any thread; takes no lock.
#pragma once

// Files (directory entries other than folders) in "<wallet>/Recovery" of
// every registered wallet; -1 when a wallet's Recovery path does not fit.
int wallet_recovery_pending_count();
// The same for one wallet (0 when it has no Recovery folder).
int wallet_recovery_pending_in(const char* wallet);
