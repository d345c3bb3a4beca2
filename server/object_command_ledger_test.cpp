// Object commands with the payment ledger: lockers on the 25 simulated nodes
// (filled by locker_put), a key coin in the wallets of wallets_root, and the
// store and ledger in a storage folder. BEGIN asks the ledger to accept the
// locker, PUT_RANGE whether the upload may go on, COMMIT starts the
// collection, and ABORT makes the ledger forget the locker.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/locker.h"
#include "coins/wallet_registry.h"
#include "core/wire_codec.h"
#include "server/object_command.h"
#include "server/object_command_test_support.h"
#include "server/payment_collector.h"
#include "server/payment_test_support.h"
#include "testing/fs_test_support.h"

namespace {

using namespace coin_test;
using objcmd_test::Bytes;
using objcmd_test::ObjectClient;
using objcmd_test::pattern;

// Runs the object commands against a store linked to a payment ledger, with locker payments on
// simulated nodes. SetUp builds from the bottom up: the network, the node addresses, the opened
// store and ledger, the ledger's transport and wallets root, and then the client and key coin. A
// test usually fills a locker, names it in the client, sends BEGIN and later commands, and
// compares the answers with the upload's ledger entry. The locker named last stays in the client,
// so it must be set before the BEGIN that is to use it.
class ObjectCommandLedger : public LockerNetFixture {
 protected:
  void SetUp() override {
    LockerNetFixture::SetUp();
    ASSERT_EQ(wallet_registry_save(dir_.c_str()), RESULT_SUCCESS);
    for (int n = 0; n < 25; ++n) {
      snprintf(nodes_[n].host, sizeof nodes_[n].host, "%s", sim.address());
      nodes_[n].port = testnet_node_port(net, n);
      nodes_[n].present = 1;
    }
    sl_.reset(new payment_test::StoreAndLedger(dir_ + "/storage"));
    ASSERT_EQ(sl_->open(), 0);
    payment_ledger_set_transport(sl_->ledger(), nodes_, locker_tcp_transport, nullptr);
    payment_ledger_set_wallets_root(sl_->ledger(), dir_.c_str());
    client_.reset(new ObjectClient(sl_->store()));
    key_coin();
  }
  void TearDown() override {
    // The client holds a pointer to the store inside sl_, so it goes first. The network goes last,
    // as it was started first.
    client_.reset();
    sl_.reset();
    LockerNetFixture::TearDown();
  }

  // One coin of a payer (outside the wallets) put into a locker under `code`.
  void fill_locker(const char* code, uint32_t serial) {
    // A failed ASSERT here leaves only this helper, not the test that called it; the test would
    // then go on with an unfilled locker and fail at its BEGIN.
    CoinRecord coin;
    ASSERT_EQ(testnet_issue_coins(net, 0, serial, 1, (dir_ + "/payer").c_str(), &coin), RESULT_SUCCESS);
    LockerPutResult put;
    ASSERT_EQ(locker_put(&coin, 1, code, nullptr, &put), RESULT_SUCCESS);
    ASSERT_EQ(put.success_count, 25);
  }
  void name_locker(const char* code) {
    const auto value = payment_test::code_value(code);
    memcpy(client_->locker, value.data(), 16);
  }
  // Searches by transfer id alone, and gives null when the ledger has no such upload. Two owners
  // may use the same id, so a test with two owners has to look up by the upload itself.
  const LedgerEntry* entry(uint8_t upload) {
    RecursiveMutexLock held(sl_->ledger()->lock);
    return ledger_find_by_transfer(sl_->ledger(), objcmd_test::id16(upload).data());
  }

  LedgerNodeAddress nodes_[25] = {};
  std::unique_ptr<payment_test::StoreAndLedger> sl_;
  std::unique_ptr<ObjectClient> client_;
};

TEST_F(ObjectCommandLedger, EmptyLockerGets169) {
  name_locker("NONE-HERE-0001");
  const Bytes bytes = pattern(100, 1);
  // No coin was put under this code. The refusal must come before anything is recorded, so both
  // the store's transfers and the ledger stay empty.
  EXPECT_EQ(client_->begin(1, 1, bytes).status, OBJECT_STATUS_PAYMENT_REQUIRED);
  {
    RecursiveMutexLock held(sl_->store()->lock);
    EXPECT_TRUE(sl_->store()->transfers.empty());
  }
  EXPECT_EQ(entry(1), nullptr);
}

TEST_F(ObjectCommandLedger, CommittedUploadIsPaidAfterOneCollectorPass) {
  fill_locker("PAID-UPLD-0001", 100);
  name_locker("PAID-UPLD-0001");
  const Bytes bytes = pattern(1000, 2);
  client_->store_object(1, 1, bytes);
  ASSERT_NE(entry(1), nullptr);
  EXPECT_EQ(entry(1)->state, LEDGER_COLLECTING);
  EXPECT_EQ(client_->info(1).reply.info.server_flag, 0);

  // COMMIT only sets the entry to collecting. The pass is run by hand, so the unpaid state before
  // it and the paid state after it can both be checked.
  payment_collector_tick(sl_->ledger(), (uint64_t)time(nullptr));
  EXPECT_EQ(entry(1)->state, LEDGER_PAID);
  const objcmd_test::Answer info = client_->info(1);
  ASSERT_EQ(info.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(info.reply.info.server_flag, 1) << "the paid flag";
}

TEST_F(ObjectCommandLedger, RangesStopOnceTheLedgerGaveUpTheUpload) {
  fill_locker("LAPS-UPLD-0001", 101);
  name_locker("LAPS-UPLD-0001");
  const Bytes bytes = pattern(100, 3);
  ASSERT_EQ(client_->begin(1, 1, bytes).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(client_->put(1, 0, bytes.data(), 50).status, OBJECT_STATUS_SUCCESS);
  {
    RecursiveMutexLock guard(sl_->ledger()->lock);
    // The state is set directly, without waiting for the ledger to give up. The block ends before
    // the next PUT_RANGE, which takes the store lock and then the ledger lock; holding the ledger
    // lock across it would reverse that order.
    ledger_find_by_transfer(sl_->ledger(), objcmd_test::id16(1).data())->state = LEDGER_LAPSED;
  }
  // The second half, [50,100), is in bounds and not yet sent, so the ledger's state is what
  // refuses it.
  EXPECT_EQ(client_->put(1, 50, bytes.data() + 50, 50).status, OBJECT_STATUS_PAYMENT_REQUIRED);
}

TEST_F(ObjectCommandLedger, AbortMakesTheLedgerForgetTheLocker) {
  const char* code = "ABRT-UPLD-0001";
  fill_locker(code, 102);
  name_locker(code);
  ASSERT_EQ(client_->begin(1, 1, pattern(100, 4)).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(entry(1)->key_present, 1);
  ASSERT_EQ(client_->abort(1).status, OBJECT_STATUS_SUCCESS);
  // The entry itself stays after an abort; only its locker key goes.
  EXPECT_EQ(entry(1)->key_present, 0);
  EXPECT_EQ(entry(1)->state, LEDGER_ACCEPTED) << "never collected";
  // The flag above tells only about memory, so the ledger file is searched for the code as well.
  EXPECT_FALSE(payment_test::contains(test_read_bytes(sl_->ledger_path()), (const uint8_t*)code, strlen(code)));
}

TEST_F(ObjectCommandLedger, AnotherOwnersAbortWithTheSameIdLeavesTheLockerKey) {
  fill_locker("OWNR-ONE0-0001", 106);
  fill_locker("OWNR-TWO0-0001", 107);
  const Bytes bytes = pattern(100, 8);
  // The other owner's upload comes first, so the newer entry is the victim's.
  name_locker("OWNR-TWO0-0001");
  ASSERT_EQ(client_->begin(4, 5, bytes, 1, 0, 0, &objcmd_test::kOther).status, OBJECT_STATUS_SUCCESS);
  name_locker("OWNR-ONE0-0001");
  ASSERT_EQ(client_->begin(4, 4, bytes).status, OBJECT_STATUS_SUCCESS);
  // Both uploads have transfer id 4. An abort that matched by id alone could take the newer entry,
  // which is the first owner's, and wipe the wrong key.
  ASSERT_EQ(client_->abort(4, &objcmd_test::kOther).status, OBJECT_STATUS_SUCCESS);
  const UploadTransfer* mine = client_->upload(4);
  ASSERT_NE(mine, nullptr);
  RecursiveMutexLock guard(sl_->ledger()->lock);
  const LedgerEntry* e = ledger_find_upload(sl_->ledger(), mine);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->key_present, 1) << "the first owner's locker key survives";
}

TEST_F(ObjectCommandLedger, FullStoreRefusesTheCommitBeforeCollectionStarts) {
  // A commit the store has no room for must not set the ledger collecting a
  // locker for an object that was never stored.
  fill_locker("FULL-ONE0-0001", 103);
  fill_locker("FULL-TWO0-0001", 104);
  // Room for one object: the first commit uses it up. The second upload still gets through BEGIN
  // and PUT_RANGE, because the room is checked at COMMIT.
  sl_->store()->max_objects = 1;
  name_locker("FULL-ONE0-0001");
  client_->store_object(1, 1, pattern(100, 5));
  name_locker("FULL-TWO0-0001");
  const Bytes second = pattern(100, 6);
  ASSERT_EQ(client_->begin(2, 2, second).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(client_->put(2, 0, second.data(), second.size()).status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(client_->commit(2, second).status, OBJECT_STATUS_INVALID_OBJECT_STATE);
  ASSERT_NE(entry(2), nullptr);
  EXPECT_EQ(entry(2)->state, LEDGER_ACCEPTED);
}

TEST_F(ObjectCommandLedger, ACommitWhoseFilesFailStartsNoCollection) {
  fill_locker("FILE-FAIL-0001", 105);
  name_locker("FILE-FAIL-0001");
  const Bytes bytes = pattern(100, 7);
  ASSERT_EQ(client_->begin(3, 3, bytes).status, OBJECT_STATUS_SUCCESS);
  ASSERT_EQ(client_->put(3, 0, bytes.data(), bytes.size()).status, OBJECT_STATUS_SUCCESS);
  // Generation 1's record name is taken: the object cannot be stored.
  char hex[33];
  hex_encode_lower(objcmd_test::id16(3).data(), 16, hex);
  const std::string taken = sl_->store()->objects_dir + "/" + hex + ".3.1.rec";
  ASSERT_TRUE(test_write_file(taken, "x"));
  EXPECT_EQ(client_->commit(3, bytes).status, OBJECT_STATUS_FILESYSTEM);
  ASSERT_NE(entry(3), nullptr);
  EXPECT_EQ(entry(3)->state, LEDGER_ACCEPTED) << "no collection for an object never stored";
}

}  // namespace
