// The payment ledger file: records and their codec, opening and repair of a
// cut or damaged file, the last record of an entry winning, the locker value
// leaving the file once decided or dropped, decisions applied at open, and
// the object commands' three questions.
#include "server/payment_ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/wire_codec.h"
#include "server/payment_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

using namespace payment_test;

// The seed drives all that tells two entries apart: key, digest, transfer id, object id, nonce and
// creation time. The owner comes from descriptor() and is the same for each seed, so the same seed
// names the same entry again. Nothing reaches the file or the ledger's list here; the caller
// appends the result.
LedgerEntry make_entry(PaymentLedger* ledger, uint8_t seed, uint8_t state) {
  LedgerEntry e{};
  const auto value = code_value("AB12-CD34-EF56");
  std::array<uint8_t, 16> varied = value;
  // Seed 1 gives "BB12-CD34-EF56" and seed 2 "CB12-CD34-EF56", so a search of the file for one
  // entry's key cannot hit another's. Seeds 20 apart would share a key.
  varied[0] = static_cast<uint8_t>('A' + seed % 20);
  locker_value_digest(ledger, varied.data(), e.locker_digest);
  memcpy(e.locker_key, varied.data(), 16);
  e.key_present = 1;
  memcpy(e.transfer_id, id16(seed).data(), 16);
  e.object = descriptor(seed);
  e.state = state;
  memcpy(e.collect_nonce, id16(static_cast<uint8_t>(seed + 50)).data(), 16);
  e.amount_seen = 5000000;
  e.created_at = 1700000000 + seed;
  return e;
}

std::vector<uint8_t> file_bytes(const std::string& path) { return test_read_bytes(path); }

constexpr int kChildWaitMs = 30000;

// Opens the store and ledger in the storage folder args[0] and appends the
// third entry (make_entry seed 3) under a file size limit of args[1] bytes,
// as a full disk would stop it: 0 when the append failed as it should.
TEST_CHILD(AppendOnAFullDisk) {
  StoreAndLedger sl(args.at(0));
  if (sl.open() != 0) return 2;
  const LedgerEntry third = make_entry(sl.ledger(), 3, LEDGER_ACCEPTED);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error that ledger_append can report.
  signal(SIGXFSZ, SIG_IGN);
  const rlim_t size = std::stoull(args.at(1));
  struct rlimit limit = {size, size};
  // The limit comes after the open, so only the append meets it. It holds for the whole process,
  // and the hard limit is lowered too, which is why this runs in a child and not in the test
  // itself.
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  return locked_append(sl.ledger(), &third) == -1 ? 0 : 4;
}

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sl_.open(), 0); }
  // Appends `count` accepted entries; their values.
  std::vector<LedgerEntry> append_entries(int count) {
    std::vector<LedgerEntry> out;
    for (int i = 0; i < count; ++i) {
      // Seeds start at 1 on each call, so a second call appends further records of the same
      // entries instead of new ones.
      LedgerEntry e = make_entry(sl_.ledger(), static_cast<uint8_t>(i + 1), LEDGER_ACCEPTED);
      EXPECT_EQ(locked_append(sl_.ledger(), &e), 0);
      // The upsert puts the entry in the ledger's list, so that tests can look it up without a
      // reopen; tests that call locked_append alone reopen before they count.
      EXPECT_EQ(locked_upsert(sl_.ledger(), &e), 0);
      out.push_back(e);
    }
    return out;
  }
  // Both objects are destroyed and made anew, so whatever is found afterwards was read from disk.
  // Pointers to entries or objects taken earlier are dangling from here on.
  void reopen() {
    sl_.close();
    ASSERT_EQ(sl_.open(), 0);
  }
  // Declared before sl_, which takes its path from it. Members are destroyed in reverse order, so
  // the store and ledger are closed before the folder object goes.
  TestDir dir_{"ledger"};
  StoreAndLedger sl_{dir_.file("storage")};
};

TEST(LedgerRecord, EncodesTheFieldsAtTheirOffsetsAndReadsThemBack) {
  PaymentLedger ledger{};
  LedgerEntry e = make_entry(&ledger, 7, LEDGER_COLLECTING);
  // Bits 0 and 24 are set here and bits 1 and 2 in empty_nodes, so both counts must come back as
  // 2, worked out from the masks. Bit 24 is the highest one a record may carry: bit 25 is refused
  // in BadRecordEndsTheLoadThere.
  e.paid_nodes = 0x1000001;
  e.empty_nodes = 0x6;
  e.paid_count = 99;  // stored counts are not read back
  e.attempts = 4;
  e.apply = LEDGER_APPLY_PENDING;
  // Eight different bytes, so a wrong byte order or a shifted offset shows in the comparison.
  e.amount_collected = 0x0102030405060708ull;
  uint8_t r[LEDGER_RECORD_SIZE];
  ledger_record_encode(&e, r);
  EXPECT_EQ(memcmp(r, "OBPAYREC\0\0\0\3", 12), 0);
  EXPECT_EQ(r[77], LEDGER_COLLECTING);
  EXPECT_EQ(r[78], 4);
  EXPECT_EQ(be_get64(r + 104), 0x0102030405060708ull);
  EXPECT_EQ(r[136], 1);
  EXPECT_EQ(memcmp(r + 137, e.locker_key, 16), 0);
  EXPECT_EQ(be_get32(r + 177), 4242u);
  EXPECT_EQ(be_get32(r + 192), 0x1000001u);
  EXPECT_EQ(r[200], LEDGER_APPLY_PENDING);
  LedgerEntry back;
  ASSERT_TRUE(ledger_record_decode(r, &back));
  EXPECT_EQ(back.paid_count, 2u);
  EXPECT_EQ(back.empty_count, 2u);
  EXPECT_EQ(memcmp(back.locker_key, e.locker_key, 16), 0);
  EXPECT_EQ(back.object.size, e.object.size);

  // Without key_present the key bytes stay zero on disk.
  ledger_entry_forget_key(&e);
  ledger_record_encode(&e, r);
  EXPECT_EQ(r[136], 0);
  EXPECT_EQ(std::vector<uint8_t>(r + 137, r + 153), std::vector<uint8_t>(16, 0));
}

TEST_F(Ledger, NewFileIsPrivateAndHoldsOnlyTheHeader) {
  struct stat st;
  ASSERT_EQ(stat(sl_.ledger_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::vector<uint8_t> bytes = file_bytes(sl_.ledger_path());
  ASSERT_EQ(bytes.size(), size_t{LEDGER_HEADER_SIZE});
  EXPECT_EQ(memcmp(bytes.data(), "OBPAYLDG\0\0\0\3", 12), 0);
  // The store_payment_* calls get only the store, so this pointer is their way to the ledger.
  EXPECT_EQ(sl_.store()->ledger, sl_.ledger());
}

TEST_F(Ledger, FileCutMidRecordOpensWithEarlierRecordsAndIsShortened) {
  append_entries(3);
  sl_.close();
  const std::string path = sl_.ledger_path();
  // Keeps two whole records and the first 100 bytes of the third, less than one record.
  ASSERT_EQ(truncate(path.c_str(), LEDGER_HEADER_SIZE + 2 * LEDGER_RECORD_SIZE + 100), 0);
  ASSERT_EQ(sl_.open(), 0);
  EXPECT_EQ(locked_entry_count(sl_.ledger()), 2u);
  EXPECT_NE(locked_find_by_transfer(sl_.ledger(), id16(1).data()), nullptr);
  EXPECT_NE(locked_find_by_transfer(sl_.ledger(), id16(2).data()), nullptr);
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), id16(3).data()), nullptr);
  EXPECT_EQ(file_bytes(path).size(), size_t{LEDGER_HEADER_SIZE + 2 * LEDGER_RECORD_SIZE});
  // Appends after the repair are read again.
  append_entries(3);
  reopen();
  // The file holds five records by now, of seeds 1, 2, 1, 2 and 3, which load as three entries.
  EXPECT_EQ(locked_entry_count(sl_.ledger()), 3u);
}

TEST_F(Ledger, BadRecordEndsTheLoadThere) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"state 5", 77, 5},           {"bit 25 of paid_nodes", 192, 0x02}, {"bit 25 of empty_nodes", 196, 0x02},
      {"accept_answer 3", 181, 3},  {"apply 3", 200, 3},                 {"version 2", 11, 2},
      {"record magic", 0, 'X'},
  };
  append_entries(3);
  sl_.close();
  const std::vector<uint8_t> good = file_bytes(sl_.ledger_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the undamaged copy, because the open before it cut the file down to
    // one record.
    std::vector<uint8_t> bytes = good;
    // Masks are stored high byte first: 0x02 at offset 192 lands in the top byte and sets bit 25.
    // The third record is sound, yet it goes too, since loading stops at the first bad one.
    bytes[LEDGER_HEADER_SIZE + LEDGER_RECORD_SIZE + c.offset] = c.value;  // the second record
    ASSERT_TRUE(test_write_file(sl_.ledger_path(), bytes));
    ASSERT_EQ(sl_.open(), 0);
    EXPECT_EQ(locked_entry_count(sl_.ledger()), 1u);
    EXPECT_EQ(file_bytes(sl_.ledger_path()).size(), size_t{LEDGER_HEADER_SIZE + LEDGER_RECORD_SIZE});
    // StoreAndLedger::open() replaces its two objects without closing the ledger first, so each
    // round has to close before the next one opens.
    sl_.close();
  }
}

TEST_F(Ledger, DamagedHeaderOrUnreadableFileRefusesToOpen) {
  append_entries(1);
  sl_.close();
  std::vector<uint8_t> bytes = file_bytes(sl_.ledger_path());
  // Byte 11 ends the header's version, which is 3 in a new file. A bad header refuses the whole
  // file, where a bad record only shortens it.
  bytes[11] = 4;
  ASSERT_TRUE(test_write_file(sl_.ledger_path(), bytes));
  EXPECT_EQ(sl_.open(), -1);
  EXPECT_FALSE(sl_.ledger()->active);
  EXPECT_EQ(sl_.store()->ledger, nullptr);
  sl_.close();
  ASSERT_TRUE(test_write_file(sl_.ledger_path(), std::vector<uint8_t>(20, 0)));
  EXPECT_EQ(sl_.open(), -1);
  // The file is left for the operator: nothing was cut or replaced.
  EXPECT_EQ(file_bytes(sl_.ledger_path()).size(), 20u);
}

TEST_F(Ledger, FailedAppendLeavesNoPartRecordThatWouldHideLaterOnes) {
  append_entries(2);
  const uint64_t before = file_bytes(sl_.ledger_path()).size();
  LedgerEntry third = make_entry(sl_.ledger(), 3, LEDGER_ACCEPTED);
  // A full disk, as a file size limit: the record gets only 100 bytes in.
  std::string output;
  const int code =
      test_child_run("AppendOnAFullDisk", {sl_.storage(), std::to_string(before + 100)}, kChildWaitMs, &output);
  ASSERT_EQ(code, 0) << "the appending child: " << test_child_result_text(code, kChildWaitMs) << "\n" << output;
  // Part of a record left behind would end every later load at that point, and the records
  // appended after it would be lost.
  EXPECT_EQ(file_bytes(sl_.ledger_path()).size(), before);
  // The next append is read back at the next open.
  ASSERT_EQ(locked_append(sl_.ledger(), &third), 0);
  reopen();
  EXPECT_EQ(locked_entry_count(sl_.ledger()), 3u);
}

TEST_F(Ledger, LaterRecordOfAnEntryWinsAndKeepsItsPlace) {
  std::vector<LedgerEntry> entries = append_entries(2);
  // The copy keeps the owner and transfer id, so its record counts as a later one of entry 1.
  LedgerEntry changed = entries[0];
  changed.state = LEDGER_COLLECTING;
  changed.attempts = 3;
  changed.paid_nodes = 0x7;
  ASSERT_EQ(locked_append(sl_.ledger(), &changed), 0);
  reopen();
  ASSERT_EQ(locked_entry_count(sl_.ledger()), 2u);
  const LedgerEntry* e = locked_find_by_transfer(sl_.ledger(), id16(1).data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, LEDGER_COLLECTING);
  EXPECT_EQ(e->attempts, 3);
  // Counted from the three bits of 0x7 at load; the appended copy had paid_count 0.
  EXPECT_EQ(e->paid_count, 3u);
  // Newest first: the second entry was created later.
  EXPECT_EQ(memcmp(locked_newest_entry(sl_.ledger()).transfer_id, id16(2).data(), 16), 0);
}

TEST_F(Ledger, RewriteLeavesOneRecordPerEntryAndNoForgottenKey) {
  std::vector<LedgerEntry> entries = append_entries(3);
  LedgerEntry* e = locked_find_by_transfer(sl_.ledger(), id16(2).data());
  ASSERT_NE(e, nullptr);
  // This changes the entry in the ledger's own list. The copy in entries[1] still has the key,
  // which the search below needs.
  ledger_entry_forget_key(e);
  ASSERT_EQ(locked_append(sl_.ledger(), e), 0);  // five records now
  // The append alone leaves the earlier record, key included, in the file; the rewrite is what
  // removes it.
  ASSERT_EQ(ledger_rewrite(sl_.ledger()), 0);
  const std::vector<uint8_t> bytes = file_bytes(sl_.ledger_path());
  EXPECT_EQ(bytes.size(), size_t{LEDGER_HEADER_SIZE + 3 * LEDGER_RECORD_SIZE});
  EXPECT_FALSE(contains(bytes, entries[1].locker_key, 16));
  // Shows that the search does find a key that is still there.
  EXPECT_TRUE(contains(bytes, entries[0].locker_key, 16));
  struct stat st;
  ASSERT_EQ(stat(sl_.ledger_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Ledger, ExpiredUploadLeavesNoLockerKeyInTheFile) {
  LedgerEntry e = append_entries(1)[0];
  {
    RecursiveMutexLock guard(sl_.store()->lock);
    UploadTransfer t{};
    memcpy(t.transfer_id, e.transfer_id, 16);
    memcpy(t.object_id, e.object.object_id, 16);
    t.owner = ObjectOwner{e.object.owner_denomination, e.object.owner_serial};
    memcpy(t.locker_key, e.locker_key, 16);
    t.state = TRANSFER_RECEIVING;
    // Equal to the time passed to the purge: an upload counts as expired in that very second.
    t.expires_at = 1000;
    sl_.store()->transfers.push_front(t);
    EXPECT_EQ(object_store_purge_transfers(sl_.store(), 1000), 1u);
  }
  EXPECT_FALSE(contains(file_bytes(sl_.ledger_path()), e.locker_key, 16));
  const LedgerEntry* kept = locked_find_by_transfer(sl_.ledger(), e.transfer_id);
  ASSERT_NE(kept, nullptr);
  // Only the key is dropped; the entry and its state stay.
  EXPECT_EQ(kept->state, LEDGER_ACCEPTED);
  EXPECT_EQ(kept->key_present, 0);
  // An aborted upload goes the same way (the object commands call it).
  LedgerEntry second = append_entries(2)[1];
  // Owner and transfer id are enough to find the entry.
  UploadTransfer aborted{};
  memcpy(aborted.transfer_id, second.transfer_id, 16);
  aborted.owner = ObjectOwner{second.object.owner_denomination, second.object.owner_serial};
  EXPECT_EQ(store_payment_on_drop(sl_.store(), &aborted), 0);
  EXPECT_FALSE(contains(file_bytes(sl_.ledger_path()), second.locker_key, 16));
  reopen();
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), second.transfer_id)->key_present, 0);
}

TEST_F(Ledger, DecisionMadeBeforeARestartIsAppliedAtOpen) {
  const PaymentDescriptor d = descriptor(9, 1000);
  {
    RecursiveMutexLock guard(sl_.store()->lock);
    // The retention of 60 seconds is far below the 500,000 expected later, so the final expiry can
    // only come from the payment.
    ASSERT_NE(sl_.commit(d, 1700000000, 60), nullptr);
  }
  LedgerEntry e = make_entry(sl_.ledger(), 9, LEDGER_PAID);
  e.object = d;
  e.amount_collected = 500000000;  // 500,000 s for 1,000 bytes
  e.decided_at = 1700000100;
  ledger_entry_forget_key(&e);
  e.apply = LEDGER_APPLY_PENDING;
  // Without an upsert the running ledger does not list this entry, so only the next open can apply
  // it.
  ASSERT_EQ(locked_append(sl_.ledger(), &e), 0);  // stopped before the application
  reopen();
  const StoredObject* object = sl_.find(d);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->payment, PAYMENT_PAID);
  // 500000000 / 1000 bytes gives 500,000 seconds, counted from the commit at 1700000000 and not
  // from decided_at, 100 seconds later.
  EXPECT_EQ(object->expires_at, 1700000000u + 500000u);
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), e.transfer_id)->apply, LEDGER_APPLY_DONE);
  // The record on disk says so too.
  reopen();
  EXPECT_EQ(sl_.find(d)->payment, PAYMENT_PAID);
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), e.transfer_id)->apply, LEDGER_APPLY_DONE);
}

TEST_F(Ledger, CommandQuestionsFollowTheEntryState) {
  LedgerEntry e = append_entries(1)[0];
  UploadTransfer upload{};
  memcpy(upload.transfer_id, e.transfer_id, 16);
  upload.owner = ObjectOwner{e.object.owner_denomination, e.object.owner_serial};
  // Transfer ids are unique per owner only: another owner's same id is another upload.
  UploadTransfer other = upload;
  other.owner.serial++;
  EXPECT_FALSE(store_payment_allows_ranges(sl_.store(), &other));
  EXPECT_EQ(store_payment_on_commit(sl_.store(), &other, PAYMENT_PENDING), PAYMENT_PENDING);
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), e.transfer_id)->state, LEDGER_ACCEPTED);
  EXPECT_TRUE(store_payment_allows_ranges(sl_.store(), &upload));
  // The answer stays pending, but the commit moves the entry from accepted to collecting.
  EXPECT_EQ(store_payment_on_commit(sl_.store(), &upload, PAYMENT_PENDING), PAYMENT_PENDING);
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), e.transfer_id)->state, LEDGER_COLLECTING);
  struct Case {
    uint8_t state;
    bool ranges;
    uint8_t payment;
  } cases[] = {{LEDGER_PAID, true, PAYMENT_PAID},
               {LEDGER_EMPTY, false, PAYMENT_UNPAID},
               {LEDGER_LAPSED, false, PAYMENT_PENDING}};
  for (const Case& c : cases) {
    // Set in memory only, with no append, so the file still ends with the record of the commit.
    // That is why the reopen below finds collecting and not lapsed.
    locked_find_by_transfer(sl_.ledger(), e.transfer_id)->state = c.state;
    EXPECT_EQ(store_payment_allows_ranges(sl_.store(), &upload), c.ranges);
    EXPECT_EQ(store_payment_on_commit(sl_.store(), &upload, PAYMENT_PENDING), c.payment);
  }
  UploadTransfer unknown{};
  memcpy(unknown.transfer_id, id16(77).data(), 16);
  EXPECT_FALSE(store_payment_allows_ranges(sl_.store(), &unknown));
  EXPECT_EQ(store_payment_on_commit(sl_.store(), &unknown, PAYMENT_PENDING), PAYMENT_PENDING);
  // The commit was recorded on disk.
  reopen();
  EXPECT_EQ(locked_find_by_transfer(sl_.ledger(), e.transfer_id)->state, LEDGER_COLLECTING);
}

TEST(LedgerStore, WithoutALedgerUploadsPassUnpaid) {
  TestDir dir("ledger");
  // Opened directly and not through StoreAndLedger, so no ledger is attached.
  ObjectStore store;
  ASSERT_EQ(object_store_open(&store, dir.file("storage").c_str()), 0);
  const auto value = code_value("AB12-CD34-EF56");
  const PaymentDescriptor d = descriptor(1);
  UploadTransfer upload{};
  EXPECT_EQ(store_payment_accept(&store, value.data(), id16(1).data(), &d), PAYMENT_ACCEPT_OK);
  // The opposite of the answer with a ledger, where an upload without an entry is refused ranges.
  EXPECT_TRUE(store_payment_allows_ranges(&store, &upload));
  EXPECT_EQ(store_payment_on_commit(&store, &upload, PAYMENT_PENDING), PAYMENT_PENDING);
  object_store_close(&store);
}

}  // namespace
