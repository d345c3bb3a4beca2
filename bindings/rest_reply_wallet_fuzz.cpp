// libFuzzer target for the object transfer, wallet and receipt reply
// readers: the reply is outside input, so arbitrary bytes go to each.
// Properties: no crash, no sanitizer report, every text a reader writes
// terminated within its field and counts within the room given.

#include <cstdint>
#include <cstring>
#include <string>

#include "bindings/rest_readers.h"
#include "bindings/rest_reply_fuzz_support.h"

namespace {

using rest_reply_fuzz::check;
using rest_reply_fuzz::terminated;

struct Records {
  CoreObjectCapabilities capabilities;
  ObjectTransferInfo transfer;
  BalanceInfo balance;
  WalletActionResult action;
  WalletRow wallets[4];
  TransactionRow transactions[4];
  CoreReceiptName receipts[4];
  char receipt[300];
  char message[64];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply = rest_reply_fuzz::reply_text(data, size);
  const char* text = reply.c_str();
  Records* r = rest_reply_fuzz::patterned_records<Records>();
  int32_t count = -1;

  rest_parse_object_capabilities(text, &r->capabilities, r->message, sizeof r->message);
  check(r->capabilities.storage_class_count >= 0 && r->capabilities.storage_class_count <= CORE_MAX_STORAGE_CLASSES);
  rest_parse_transfer_info(text, &r->transfer, r->message, sizeof r->message);
  check(terminated(r->transfer.operation_id) && terminated(r->transfer.task_id) && terminated(r->transfer.direction) &&
        terminated(r->transfer.state) && terminated(r->transfer.object_id) && terminated(r->transfer.error) &&
        terminated(r->transfer.path) && terminated(r->message));
  memset(&r->balance, 0, sizeof r->balance);
  rest_parse_balance(text, &r->balance, r->message, sizeof r->message);
  check(terminated(r->balance.wallet_name) && terminated(r->balance.wallet_path));
  rest_parse_coin_breakdown(text, &r->balance.breakdown);
  check(r->balance.breakdown.line_count >= 0 && r->balance.breakdown.line_count <= CORE_MAX_BREAKDOWN_LINES);
  // One action a run (0 and 8 are outside the known ones), chosen by the input.
  rest_parse_wallet_action(text, static_cast<int32_t>(size % 9), &r->action);
  check(terminated(r->action.headline) && terminated(r->action.detail) && terminated(r->action.short_result) &&
        terminated(r->action.path));
  rest_parse_wallets(text, r->wallets, 4, &count);
  check(count >= 0 && count <= 4);
  rest_parse_transactions(text, &r->wallets[0], r->transactions, 4, &count);
  check(count >= 0 && count <= 4);
  rest_parse_receipts(text, r->receipts, 4, &count);
  check(count >= 0 && count <= 4);
  for (int32_t i = 0; i < count; i++) check(terminated(r->receipts[i]));
  rest_parse_receipt(text, r->receipt, sizeof r->receipt, r->message, sizeof r->message);
  check(terminated(r->receipt));
  return 0;
}
