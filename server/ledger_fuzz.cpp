// libFuzzer target: payment ledger files as a damaged disk or a hostile
// process could leave them. Input: the ledger file. The in-memory loader and
// the open of a real file must agree: a bad header refuses the open and
// leaves the file alone; otherwise the file is cut to its good records (decisions applied at open may add
// records behind them), each
// loaded entry survives encoding again, and a rewrite reads back the same
// entries.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/fuzz_test_support.h"
#include "server/object_store.h"
#include "server/payment_ledger.h"

namespace {

using fuzz_scratch::check;

uint64_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

size_t entry_count(PaymentLedger* ledger) {
  RecursiveMutexLock guard(ledger->lock);
  return ledger->entries.size();
}

void check_entries_round_trip(PaymentLedger* ledger) {
  RecursiveMutexLock guard(ledger->lock);
  for (const LedgerEntry& e : ledger->entries) {
    uint8_t record[LEDGER_RECORD_SIZE];
    ledger_record_encode(&e, record);
    LedgerEntry back;
    check(ledger_record_decode(record, &back));
    check(back.state == e.state && back.paid_nodes == e.paid_nodes && back.key_present == e.key_present);
    check(memcmp(back.transfer_id, e.transfer_id, LEDGER_ID_SIZE) == 0);
    check(back.paid_count == e.paid_count && back.empty_count == e.empty_count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<PaymentLedger> memory(new PaymentLedger());
  const long good = ledger_load_bytes(memory.get(), data, size);
  check(good < 0 || static_cast<size_t>(good) + LEDGER_HEADER_SIZE <= size);
  check(good < 0 || good % LEDGER_RECORD_SIZE == 0);
  check_entries_round_trip(memory.get());

  const std::string storage = fuzz_scratch::folder() + "/ledger";
  const std::string path = storage + "/objects/payments.ledger";
  fuzz_scratch::path("ledger/objects/tmp/x");
  if (!fuzz_scratch::write(path, data, size)) abort();

  ObjectStore store;
  check(object_store_open(&store, storage.c_str()) == 0);
  std::unique_ptr<PaymentLedger> ledger(new PaymentLedger());
  const int opened = payment_ledger_open(ledger.get(), &store, storage.c_str());
  if (good < 0) {
    check(opened == -1 && file_size(path) == size && store.ledger == nullptr);
  } else {
    check(opened == 0);
    // Cut to the good records; decisions applied at open may append more.
    const uint64_t after = file_size(path);
    check(after >= LEDGER_HEADER_SIZE + static_cast<uint64_t>(good));
    check((after - LEDGER_HEADER_SIZE) % LEDGER_RECORD_SIZE == 0);
    check(entry_count(ledger.get()) == entry_count(memory.get()));
    check_entries_round_trip(ledger.get());
    const size_t count = entry_count(ledger.get());
    check(ledger_rewrite(ledger.get()) == 0);
    check(file_size(path) == LEDGER_HEADER_SIZE + count * LEDGER_RECORD_SIZE);
    payment_ledger_close(ledger.get());
    check(payment_ledger_open(ledger.get(), &store, storage.c_str()) == 0);
    check(entry_count(ledger.get()) == count);
  }
  payment_ledger_close(ledger.get());
  object_store_close(&store);
  remove(path.c_str());
  return 0;
}
