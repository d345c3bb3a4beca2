// Test support of the payment tests: an object store and its payment ledger
// in a temporary storage folder, committed objects made through the store's
// own upload path, and ledger entries made by hand. Included by *_test.cpp
// files only.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "server/object_store.h"
#include "server/payment_collector.h"
#include "server/payment_ledger.h"

namespace payment_test {

// The ledger calls and list the tests look at, each under the ledger lock as
// the request handlers take it.
inline int locked_append(PaymentLedger* ledger, const LedgerEntry* entry) {
  RecursiveMutexLock held(ledger->lock);
  return ledger_append(ledger, entry);
}
inline int locked_upsert(PaymentLedger* ledger, const LedgerEntry* entry) {
  RecursiveMutexLock held(ledger->lock);
  return ledger_entry_upsert(ledger, entry);
}
inline LedgerEntry* locked_find_by_transfer(PaymentLedger* ledger, const uint8_t transfer_id[LEDGER_ID_SIZE]) {
  RecursiveMutexLock held(ledger->lock);
  return ledger_find_by_transfer(ledger, transfer_id);
}
inline LedgerEntry* locked_find_entry(PaymentLedger* ledger, const LedgerEntryKey* key) {
  RecursiveMutexLock held(ledger->lock);
  return ledger_find_entry(ledger, key);
}
inline size_t locked_entry_count(PaymentLedger* ledger) {
  RecursiveMutexLock held(ledger->lock);
  return ledger->entries.size();
}
inline LedgerEntry locked_newest_entry(PaymentLedger* ledger) {
  RecursiveMutexLock held(ledger->lock);
  return ledger->entries.front();
}

inline std::array<uint8_t, 16> id16(uint8_t seed) {
  std::array<uint8_t, 16> id;
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return id;
}

inline PaymentDescriptor descriptor(uint8_t seed, uint64_t size = 1000, uint64_t generation = 1) {
  PaymentDescriptor d{};
  memcpy(d.object_id, id16(seed).data(), 16);
  d.file_type = 3;
  d.size = size;
  d.generation = generation;
  d.owner_denomination = 4;
  d.owner_serial = 4242;
  return d;
}

// The ledger's name for upload `upload` of an owner (by default the one
// descriptor() gives).
inline LedgerEntryKey upload_key(uint8_t upload, uint8_t denomination = 4, uint32_t serial = 4242) {
  LedgerEntryKey key{denomination, serial, {}};
  memcpy(key.transfer_id, id16(upload).data(), sizeof key.transfer_id);
  return key;
}

// A code as an upload names it: the text, zero-filled to 16 bytes.
inline std::array<uint8_t, 16> code_value(const char* code) {
  std::array<uint8_t, 16> v{};
  memcpy(v.data(), code, strnlen(code, 16));
  return v;
}

// True when `needle` occurs anywhere in `hay`.
inline bool contains(const std::vector<uint8_t>& hay, const uint8_t* needle, size_t length) {
  if (hay.size() < length) return false;
  for (size_t i = 0; i + length <= hay.size(); ++i) {
    if (memcmp(hay.data() + i, needle, length) == 0) return true;
  }
  return false;
}

// A store and its ledger under `storage` (made when missing).
class StoreAndLedger {
 public:
  explicit StoreAndLedger(std::string storage) : storage_(std::move(storage)) {}
  ~StoreAndLedger() { close(); }

  // Opens the store, then the ledger. The ledger's answer (store failures
  // fail the test).
  int open(LedgerClockFn clock = nullptr) {
    store_.reset(new ObjectStore());
    ledger_.reset(new PaymentLedger());
    ledger_->clock = clock;
    EXPECT_EQ(object_store_open(store_.get(), storage_.c_str()), 0);
    return payment_ledger_open(ledger_.get(), store_.get(), storage_.c_str());
  }
  void close() {
    if (ledger_) payment_ledger_close(ledger_.get());
    if (store_) object_store_close(store_.get());
    ledger_.reset();
    store_.reset();
  }

  // Commits an object of `size` bytes as the store's upload path does, with
  // the descriptor's id, type, generation and owner; payment PAYMENT_PENDING.
  StoredObject* commit(const PaymentDescriptor& d, uint64_t committed_at, uint64_t retention_sec) {
    RecursiveMutexLock guard(store_->lock);
    UploadTransfer t{};
    memcpy(t.transfer_id, id16(static_cast<uint8_t>(d.object_id[0] + 100)).data(), 16);
    memcpy(t.object_id, d.object_id, 16);
    t.file_type = d.file_type;
    t.owner = ObjectOwner{d.owner_denomination, d.owner_serial};
    t.size = d.size;
    t.generation = d.generation;
    t.retention_sec = retention_sec;
    t.commit_time = committed_at;
    if (upload_part_create(store_.get(), &t) != 0) return nullptr;
    std::vector<uint8_t> bytes(d.size, 0x5A);
    if (d.size > 0 && upload_part_write(&t, 0, bytes.data(), bytes.size()) != 0) return nullptr;
    StoredObject record{};
    if (object_commit_files(store_.get(), &t, &record) != 0) return nullptr;
    if (!t.part_path.empty()) remove(t.part_path.c_str());
    store_->objects.push_front(record);
    return &store_->objects.front();
  }
  StoredObject* find(const PaymentDescriptor& d) {
    RecursiveMutexLock guard(store_->lock);
    return object_store_find_object(store_.get(), d.object_id, d.file_type);
  }

  const std::string& storage() const { return storage_; }
  std::string ledger_path() const { return storage_ + "/objects/payments.ledger"; }
  ObjectStore* store() { return store_.get(); }
  PaymentLedger* ledger() { return ledger_.get(); }

 private:
  std::string storage_;
  std::unique_ptr<ObjectStore> store_;
  std::unique_ptr<PaymentLedger> ledger_;
};

}  // namespace payment_test
