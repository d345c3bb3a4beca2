// Exporting one coin file out of a wallet's Bank: the copy into Export
// (wallet_folders) and, when asked, the coin written to a destination.
// Apart from wallet_folders because the write needs the coin writer, which
// sits above the folder scans the wallet session uses.
#pragma once

#include "core/result.h"

// Export, inside the gate (shared, no token): copies Bank/<file_name> to Export/<file_name> (an
// identical copy already there is fine; another file there answers 16 and is kept); then, when
// `destination` is given (not null or empty), reads the coin from the Bank file and writes it there
// with coin_file_save: under the wallets' encryption rules when the destination lies in a
// registered wallet, else as plaintext. Answers the first failure: RESULT_INVALID_PARAM bad
// arguments, the copy's, the reader's or the writer's result.
CoreResult wallet_export_coin_file(const char* wallet, const char* file_name, const char* destination);
