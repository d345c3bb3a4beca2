#include "coins/wallet_export.h"

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"

namespace {

// Inside the export's gate hold: the Bank coin written to the destination.
CoreResult write_destination(const char* bank_path, void* user) {
  const char* destination = static_cast<const char*>(user);
  CoinRecord coin;
  CoreResult rc = coin_file_read(bank_path, &coin);
  if (rc == RESULT_SUCCESS) {
    // Outside the wallets a coin is written as plaintext: no wallet key
    // would ever open it there.
    bool in_wallet = wallet_path_is_registered(destination);
    if (!in_wallet) coin_write_plaintext_mode_begin();
    rc = coin_file_save(destination, &coin);
    if (!in_wallet) coin_write_plaintext_mode_end();
  }
  crypto_wipe(&coin, sizeof coin);
  return rc;
}

}  // namespace

CoreResult wallet_export_coin_file(const char* wallet, const char* file_name, const char* destination) {
  const bool write = destination != nullptr && destination[0] != '\0';
  return wallet_copy_to_export(wallet, file_name, write ? write_destination : nullptr, const_cast<char*>(destination));
}
