// Pending recoveries: journals an interrupted coin operation left in a
// wallet (deposits, make change, locker downloads, moves between wallets,
// legacy conversions and credit sessions in its Recovery folder, a credit
// journal's temporary standing alone among them; an export in
// ".export-journal"). While any is open
// the wallets must not be encrypted or decrypted: a journal written under
// one form would be finished under the other, and an export stages plaintext
// coins. Temporaries of atomic writes left by a crash are no journals (the
// start-up sweep removes them). Any thread; takes no lock.
#pragma once

// Journals of every registered wallet; -1 when a wallet's Recovery path does
// not fit. Installs the conversion recovery as the session's post-confirm
// hook first (the first installation wins).
int wallet_recovery_pending_count();
// The same for one wallet (0 when it has none).
int wallet_recovery_pending_in(const char* wallet);
