// libFuzzer target for the transaction-list line reader: a wallet's list is a
// file anyone can edit, so every line is outside input. The input is one
// line (cut at its first NUL). Properties: no read or write past a field,
// every text of a read row terminated within its field, a read row has a date
// or a description, and the header line is never a transaction.

#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/binding_convert.h"
#include "core/fuzz_test_support.h"

namespace {

using fuzz_scratch::check;

template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.c_str();  // a C text ends at its first NUL

  WalletRow wallet{};
  strcpy(wallet.name, "Default");
  strcpy(wallet.path, "/wallets/Default");
  TransactionRow row;
  memset(&row, 0x5A, sizeof row);
  int read = wallet_transaction_row_parse(line.c_str(), &wallet, &row);
  check(read == 0 || read == 1);
  if (read == 1) {
    check(terminated(row.wallet_name) && terminated(row.wallet_path) && terminated(row.symbol) &&
          terminated(row.task_id) && terminated(row.date) && terminated(row.description) && terminated(row.memo));
    check(row.description[0] != '\0');
    check(strcmp(row.wallet_name, "Default") == 0);
    check(row.time == transaction_date_key(row.date));
    check(
        !(strcmp(row.symbol, TRANSACTION_HEADER_SYMBOL) == 0 && strcmp(row.task_id, TRANSACTION_HEADER_TASK_ID) == 0));
  }
  transaction_date_key(line.c_str());
  return 0;
}
