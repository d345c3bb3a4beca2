// Object storage on a real folder: the record layout, commits through part
// files, what a restart loads (5,000 records, truncated data, leftover part
// files and temporary records, a replacement or deletion cut short), the
// failures that must keep the previous record, and the upload purge.
#include "server/object_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"
#include "testing/fs_test_support.h"

namespace {

namespace fs = std::filesystem;

// Zeroing the whole struct first means that fields not set here hold known values: payment is
// PAYMENT_PENDING, expires_at is 0 (never expires), and the hash, storage class and reserved bytes
// are zero.
StoredObject make_object(uint8_t id, uint64_t generation, uint8_t state, uint64_t size) {
  StoredObject o;
  memset(&o, 0, sizeof o);
  memset(o.object_id, id, 16);
  o.file_type = 3;
  o.state = state;
  o.generation = generation;
  // A tombstone carries size 0, so a size passed along with OBJECT_DELETED is dropped.
  // ScanLoadsOnlyValidRecordsWithWholeDataFiles passes 64 for its tombstone and gets 0.
  o.size = state == OBJECT_COMMITTED ? size : 0;
  o.committed_at = 1700000000;
  o.owner = {2, 4242};
  o.record_flag = 1;
  return o;
}

// Sixteen bytes give 32 digits, and the 33rd char holds the terminating zero that the conversion
// to std::string needs.
std::string hex_id(const uint8_t id[16]) {
  char hex[33];
  hex_encode_lower(id, 16, hex);
  return hex;
}

// The mask keeps the permission bits and drops the file type. A path that cannot be read answers
// 0, so a missing file fails a comparison with 0600 or 0700 instead of passing unnoticed.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Gives each test its own folder and an open store on it. Tests fake an earlier run by writing
// files directly (place) and then calling reopen, so what they find afterwards was loaded from
// disk and not left over in memory.
class ObjectStoreTest : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so no test runs on a store that
  // did not open.
  void SetUp() override { ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0); }
  void TearDown() override { object_store_close(&store_); }

  std::string objects() const { return dir_.path() + "/objects"; }
  // The generation's file, named independently of the store's own builder.
  std::string file_of(const StoredObject& o, const char* ext) const {
    // For an object id of sixteen 0x41 bytes, file type 3 and generation 1, the name is "41"
    // sixteen times followed by ".3.1.rec" or ".3.1.dat". If the store's naming scheme changes,
    // this must change with it.
    return objects() + "/" + hex_id(o.object_id) + "." + std::to_string(o.file_type) + "." +
           std::to_string(o.generation) + "." + ext;
  }
  // Puts a record (and, for a committed one, a data file of `data_size`
  // bytes) on disk as an earlier run left it.
  void place(const StoredObject& o, uint64_t data_size) {
    uint8_t bytes[OBJECT_RECORD_SIZE];
    object_record_encode(&o, bytes);
    // The file is written past the store, whose lists do not learn of it until reopen. A failed
    // ASSERT returns from this helper only; the calling test is marked failed but runs on.
    ASSERT_TRUE(test_write_file(file_of(o, "rec"), std::vector<uint8_t>(bytes, bytes + sizeof bytes)));
    if (o.state == OBJECT_COMMITTED) {
      ASSERT_TRUE(test_write_file(file_of(o, "dat"), std::string((size_t)data_size, 'd')));
    }
  }
  // Closing frees every upload and object entry, so pointers a test got from begin_upload or a
  // find are dangling after this call. Copy what is still needed, such as a part path, beforehand.
  void reopen() {
    object_store_close(&store_);
    ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
  }
  // An open upload of `size` bytes with its part file.
  UploadTransfer* begin_upload(uint8_t tid, ObjectOwner owner, uint64_t size, uint64_t expires_at) {
    // The mutex is recursive, so this works both for tests that already hold the lock and for
    // those that do not.
    RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
    UploadTransfer t{};
    memset(t.transfer_id, tid, 16);
    // The object id follows from the transfer id: upload 1 targets sixteen bytes of 0x41, upload 2
    // of 0x42. Tests that place or look for files of the same object depend on this sum.
    memset(t.object_id, 0x40 + tid, 16);
    t.file_type = 3;
    t.owner = owner;
    memset(t.locker_key, 0xAA, 16);
    t.size = size;
    t.generation = 1;
    t.expires_at = expires_at;
    t.state = TRANSFER_RECEIVING;
    // The part file comes first because it sets part_path in the local entry, which is then copied
    // into the list. On failure nothing enters the list and the caller gets null.
    if (upload_part_create(&store_, &t) != 0) return nullptr;
    // Added at the front to keep the list newest first, the order by which the purge tells which
    // finished upload is oldest. List nodes do not move, so the returned pointer survives later
    // uploads being added.
    store_.transfers.push_front(t);
    return &store_.transfers.front();
  }

  // Declared before the store, so it is destroyed after it: the folder object outlives the store
  // that works in it.
  TestDir dir_{"object_store"};
  ObjectStore store_;
};

// ---------------------------------------------------------------------------
// Record codec

TEST(ObjectRecord, EncodesTheDocumentedLayoutAndRoundTrips) {
  // Multi-byte values are made of differing bytes, so a wrong byte order or offset shows. The
  // generation, for example, must appear at bytes 32 to 39 with 0x01 first.
  StoredObject o = make_object(0x11, 0x0102030405060708ull, OBJECT_COMMITTED, 0x1122334455667788ull);
  o.storage_class = 0xABCD;
  for (int i = 0; i < 32; i++) o.sha256[i] = (uint8_t)(0xC0 + i);
  o.expires_at = 0x0A0B0C0D0E0F1011ull;
  o.owner = {0xFE, 0xDEADBEEF};
  o.payment = PAYMENT_UNPAID;
  for (int i = 0; i < 32; i++) o.reserved[i] = (uint8_t)i;
  uint8_t b[OBJECT_RECORD_SIZE];
  object_record_encode(&o, b);

  // Covers eight magic bytes, three zero bytes and the version. A fixed length is needed because a
  // string comparison would stop at the first zero.
  EXPECT_EQ(memcmp(b, "OBOBJREC\0\0\0\x01", 12), 0);
  EXPECT_EQ(b[12], 0x11);
  EXPECT_EQ(b[28], 3);
  EXPECT_EQ(b[29], OBJECT_COMMITTED);
  EXPECT_EQ(be_get16(b + 30), 0xABCD);
  EXPECT_EQ(be_get64(b + 32), 0x0102030405060708ull);
  EXPECT_EQ(be_get64(b + 40), 0x1122334455667788ull);
  EXPECT_EQ(b[48], 0xC0);
  EXPECT_EQ(be_get64(b + 80), 1700000000u);
  EXPECT_EQ(be_get64(b + 88), 0x0A0B0C0D0E0F1011ull);
  EXPECT_EQ(b[96], 0xFE);
  // The serial directly follows the one-byte denomination at 96, so it sits unaligned at 97 to 100
  // and is read bytewise, not through a cast.
  EXPECT_EQ(be_get32(b + 97), 0xDEADBEEFu);
  EXPECT_EQ(b[101], PAYMENT_UNPAID);
  EXPECT_EQ(b[102], 1);
  EXPECT_EQ(b[103], 0);
  // The reserved bytes fill 104 to 135, so index 31 is their last. The zero tail starts at 104 +
  // 32 = 136 and runs to the end of the record, 24 bytes.
  EXPECT_EQ(b[104 + 31], 31);
  EXPECT_EQ(std::vector<uint8_t>(b + 136, b + 160), std::vector<uint8_t>(24, 0));

  StoredObject back;
  ASSERT_TRUE(object_record_decode(b, sizeof b, &back));
  EXPECT_EQ(memcmp(&back.reserved, &o.reserved, 32), 0);
  uint8_t again[OBJECT_RECORD_SIZE];
  object_record_encode(&back, again);
  // Comparing the encoded bytes covers every stored field at once. Comparing the structs with
  // memcmp would also compare their padding, whose content is not defined.
  EXPECT_EQ(memcmp(b, again, sizeof b), 0);
}

// Each case starts from a valid record and changes at most one byte or the length, so a wrong
// answer points at one rule. The last three cases pin down what the decoder must accept, including
// a state value outside ObjectState.
TEST(ObjectRecord, OnlyMagicZerosAndVersionDecideValidity) {
  StoredObject o = make_object(1, 1, OBJECT_COMMITTED, 5);
  uint8_t good[OBJECT_RECORD_SIZE];
  object_record_encode(&o, good);
  struct Case {
    const char* what;
    size_t length;
    int offset;  // byte changed, -1 none
    uint8_t value;
    bool valid;
  } cases[] = {
      {"whole record", 160, -1, 0, true},
      {"one byte short", 159, -1, 0, false},
      {"magic", 160, 0, 'X', false},
      {"byte 8", 160, 8, 1, false},
      {"byte 10", 160, 10, 1, false},
      {"version 0", 160, 11, 0, false},
      {"version 2", 160, 11, 2, false},
      {"zero byte 103 not looked at", 160, 103, 7, true},
      {"tail not looked at", 160, 150, 7, true},
      {"state not looked at", 160, 29, 9, true},
  };
  for (const Case& c : cases) {
    uint8_t b[OBJECT_RECORD_SIZE];
    memcpy(b, good, sizeof b);
    // With offset -1 the bytes stay as they are. The "one byte short" case differs only in the
    // length passed, so the decoder has to go by that length and not by the content.
    if (c.offset >= 0) b[c.offset] = c.value;
    StoredObject out;
    EXPECT_EQ(object_record_decode(b, c.length, &out), c.valid) << c.what;
  }
}

// The path itself need not exist, only the folder holding it. The 640-character name has no slash,
// just like "relative-name", yet must fail, so there the length alone decides.
TEST(ObjectStoreSync, SyncsTheFolderThatHoldsThePath) {
  TestDir dir("object_sync");
  struct Case {
    std::string path;
    int result;
  } cases[] = {
      {dir.file("not-yet-there"), 0},
      {"relative-name", 0},  // the working folder
      {"/top-level", 0},     // the root
      {dir.file("missing/x"), -1},
      {std::string(640, 'a'), -1},
  };
  // The path in a failure message is cut to 80 characters so that the very long case stays
  // readable.
  for (const Case& c : cases) EXPECT_EQ(sync_parent_dir(c.path.c_str()), c.result) << c.path.substr(0, 80);
  EXPECT_EQ(sync_parent_dir(nullptr), -1);
}

// ---------------------------------------------------------------------------
// Commit and reload

TEST_F(ObjectStoreTest, CommitCopiesPartFileIntoPrivateFilesAndReloads) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  const uint64_t size = 150000;  // three copy steps
  UploadTransfer* t = begin_upload(7, {1, 77}, size, 0);
  ASSERT_NE(t, nullptr);
  // The part file has its full size before any byte is written, which is what lets ranges arrive
  // in any order.
  EXPECT_EQ(fs::file_size(t->part_path), size);
  std::string data(size, '\0');
  // The pattern repeats only after 256 bytes, as 31 is odd, so data shifted by fewer bytes than
  // that fails the comparison.
  for (size_t i = 0; i < size; i++) data[i] = (char)(i * 31 + 7);
  // Ranges out of order; the part file is pre-sized.
  ASSERT_EQ(upload_part_write(t, 100000, data.data() + 100000, size - 100000), 0);
  ASSERT_EQ(upload_part_write(t, 0, data.data(), 100000), 0);
  // Commit turns the retention into an absolute time: 1700000100 + 3600 = 1700003700 is the
  // expected expires_at.
  t->retention_sec = 3600;
  t->commit_time = 1700000100;
  t->payment = PAYMENT_PAID;
  t->storage_class = 9;
  ASSERT_EQ(crypto_sha256(data.data(), size, t->sha256), 0);

  StoredObject record;
  ASSERT_EQ(object_commit_files(&store_, t, &record), 0);
  EXPECT_EQ(record.state, OBJECT_COMMITTED);
  EXPECT_EQ(record.expires_at, 1700000100u + 3600);
  EXPECT_EQ(record.record_flag, 1);
  EXPECT_EQ(test_read_file(file_of(record, "dat")), data);
  EXPECT_EQ(mode_of(file_of(record, "dat")), 0600u);
  EXPECT_EQ(mode_of(file_of(record, "rec")), 0600u);
  EXPECT_EQ(mode_of(objects()), 0700u);
  EXPECT_EQ(mode_of(objects() + "/tmp"), 0700u);
  // The commit leaves the list alone, so the test adds the entry as a caller has to. The reopen
  // below then frees the upload, and t must not be used after it; record is a local copy and stays
  // usable.
  store_.objects.push_front(record);

  reopen();
  ASSERT_EQ(store_.objects.size(), 1u);
  StoredObject* back = object_store_find_object(&store_, record.object_id, 3);
  ASSERT_NE(back, nullptr);
  // Both entries are encoded before comparing, so the check covers the stored fields and not the
  // padding of the structs.
  uint8_t want[OBJECT_RECORD_SIZE], got[OBJECT_RECORD_SIZE];
  object_record_encode(&record, want);
  object_record_encode(back, got);
  EXPECT_EQ(memcmp(got, want, sizeof want), 0);
  std::vector<uint8_t> slice(1000);
  ASSERT_EQ(object_data_read(&store_, back, size - 1000, 1000, slice.data()), 0);
  EXPECT_EQ(memcmp(slice.data(), data.data() + size - 1000, 1000), 0);
  // The read starts at 149001 and would end at 150001, one byte past the object. It must fail as a
  // whole instead of returning the 999 bytes that exist.
  EXPECT_EQ(object_data_read(&store_, back, size - 999, 1000, slice.data()), -1) << "a shortfall is an error";
}

// 5,000 records exceed OBJECT_MAX_OBJECTS (4,096), and all must still load: the limit must not
// make a restart forget stored objects. Ten of them are tombstones, which leaves 4,990 to count.
TEST_F(ObjectStoreTest, FiveThousandRecordsLoadAfterRestartTombstonesUncounted) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  for (int i = 0; i < 5000; i++) {
    StoredObject o = make_object(0, 1, i < 4990 ? OBJECT_COMMITTED : OBJECT_DELETED, 1);
    // The index in the first four bytes makes each id unique. With equal ids the scan would treat
    // the records as generations of one object and keep a single entry.
    be_put32(o.object_id, (uint32_t)i);
    place(o, 1);
  }
  reopen();
  EXPECT_EQ(store_.objects.size(), 5000u);
  EXPECT_EQ(object_store_committed_count(&store_), 4990u);
}

TEST_F(ObjectStoreTest, RestartEmptiesTmpFolderAndIgnoresTemporaryRecords) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  UploadTransfer* t = begin_upload(1, {1, 1}, 10, 0);
  ASSERT_NE(t, nullptr);
  // The path is copied because the entry holding it is destroyed when the list is cleared below.
  const std::string part = t->part_path;
  ASSERT_TRUE(test_write_file(objects() + "/tmp/stray.part", "x"));
  // A record cut between its temporary file and the rename.
  StoredObject o = make_object(5, 2, OBJECT_COMMITTED, 4);
  uint8_t bytes[OBJECT_RECORD_SIZE];
  object_record_encode(&o, bytes);
  ASSERT_TRUE(test_write_file(file_of(o, "rec") + ".tmp", std::vector<uint8_t>(bytes, bytes + sizeof bytes)));
  ASSERT_TRUE(test_write_file(file_of(o, "dat"), "dddd"));
  // Clearing the list frees the entries without touching their part files. Otherwise the close
  // inside reopen would remove the file, and the test would not show that opening empties the tmp
  // folder.
  store_.transfers.clear();  // as a killed run leaves them

  reopen();
  EXPECT_TRUE(fs::is_empty(objects() + "/tmp"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(store_.objects.empty());
  // The object was never loaded, so the removal has to work from the id, file type and generation
  // alone, without an entry in the list.
  object_files_remove(&store_, &o);
  EXPECT_FALSE(fs::exists(file_of(o, "rec") + ".tmp"));
  EXPECT_FALSE(fs::exists(file_of(o, "dat")));
}

// All records are written first and loaded by one reopen, so a record that is refused must not
// stop the others from loading. For a committed object the data file has to match the recorded 64
// bytes exactly; a longer file is refused like a shorter one.
TEST_F(ObjectStoreTest, ScanLoadsOnlyValidRecordsWithWholeDataFiles) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  struct Case {
    const char* what;
    uint8_t state;
    int64_t data_size;  // -1: no data file
    bool corrupt;
    bool loads;
  } cases[] = {
      {"whole data file", OBJECT_COMMITTED, 64, false, true},
      {"truncated data file", OBJECT_COMMITTED, 63, false, false},
      {"longer data file", OBJECT_COMMITTED, 65, false, false},
      {"missing data file", OBJECT_COMMITTED, -1, false, false},
      {"tombstone without data", OBJECT_DELETED, -1, false, true},
      {"bad version", OBJECT_COMMITTED, 64, true, false},
  };
  uint8_t id = 1;
  for (const Case& c : cases) {
    // The ids run from 1 in the order of the cases. The second loop restarts at 1 and steps the
    // same way, so each lookup belongs to its own case.
    StoredObject o = make_object(id++, 1, c.state, 64);
    uint8_t bytes[OBJECT_RECORD_SIZE];
    object_record_encode(&o, bytes);
    // Byte 11 is the version, and 2 is not a version the decoder accepts.
    if (c.corrupt) bytes[11] = 2;
    ASSERT_TRUE(test_write_file(file_of(o, "rec"), std::vector<uint8_t>(bytes, bytes + sizeof bytes)));
    if (c.data_size >= 0) {
      ASSERT_TRUE(test_write_file(file_of(o, "dat"), std::string((size_t)c.data_size, 'd')));
    }
  }
  // A file of 100 bytes is too short to be a record. It must be passed over without making the
  // open fail.
  ASSERT_TRUE(test_write_file(objects() + "/short.rec", std::string(100, 'x')));
  reopen();
  id = 1;
  for (const Case& c : cases) {
    uint8_t oid[16];
    memset(oid, id++, 16);
    // The lookup ignores the state, so the tombstone counts as loaded although it can never be
    // read.
    EXPECT_EQ(object_store_find_object(&store_, oid, 3) != nullptr, c.loads) << c.what;
  }
}

TEST_F(ObjectStoreTest, CrashBetweenNewGenerationAndOldRemovalKeepsTheNewest) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  // A replacement: generation 2 written, generation 1 not yet removed.
  StoredObject replaced_old = make_object(1, 1, OBJECT_COMMITTED, 8);
  StoredObject replaced_new = make_object(1, 2, OBJECT_COMMITTED, 9);
  // A deletion: tombstone written, the deleted generation's files not yet removed.
  StoredObject deleted_old = make_object(2, 4, OBJECT_COMMITTED, 8);
  StoredObject tombstone = make_object(2, 5, OBJECT_DELETED, 0);
  // One generation's record copied under another name: its files are shared.
  StoredObject copied = make_object(3, 7, OBJECT_COMMITTED, 8);
  for (const StoredObject* o : {&replaced_old, &replaced_new, &deleted_old, &tombstone, &copied}) place(*o, o->size);
  uint8_t bytes[OBJECT_RECORD_SIZE];
  object_record_encode(&copied, bytes);
  // Both record files name generation 7 of the same object. Dropping one as a duplicate must not
  // remove the files of that generation, because they also belong to the entry that is kept.
  ASSERT_TRUE(test_write_file(objects() + "/copy.rec", std::vector<uint8_t>(bytes, bytes + sizeof bytes)));

  // Whatever order the folder lists them in.
  for (int round = 0; round < 2; round++) {
    reopen();
    ASSERT_EQ(store_.objects.size(), 3u);
    StoredObject* a = object_store_find_object(&store_, replaced_new.object_id, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->generation, 2u);
    StoredObject* b = object_store_find_object(&store_, tombstone.object_id, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->state, OBJECT_DELETED);
    // The tombstone's expires_at is 0, which never expires, so it is the state that makes it
    // unreadable.
    EXPECT_FALSE(object_is_readable(b, 1));
    EXPECT_FALSE(fs::exists(file_of(replaced_old, "dat")));
    EXPECT_FALSE(fs::exists(file_of(replaced_old, "rec")));
    EXPECT_FALSE(fs::exists(file_of(deleted_old, "dat")));
    EXPECT_TRUE(fs::exists(file_of(replaced_new, "dat")));
    EXPECT_TRUE(fs::exists(file_of(copied, "dat")));
    EXPECT_TRUE(fs::exists(file_of(copied, "rec")));
  }
}

// ---------------------------------------------------------------------------
// Failures keep what was there

TEST_F(ObjectStoreTest, CommitOntoAnExistingGenerationFailsAndLeavesItUntouched) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  StoredObject existing = make_object(0x41, 1, OBJECT_COMMITTED, 4);
  // An unusual time marks the old record, so any rewrite of it would show in the byte comparison
  // below.
  existing.committed_at = 42;
  place(existing, 4);
  const std::string before = test_read_file(file_of(existing, "rec"));
  UploadTransfer* t = begin_upload(1, {1, 1}, 4, 0);  // object id 0x41.., generation 1
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(memcmp(t->object_id, existing.object_id, 16), 0);
  ASSERT_EQ(upload_part_write(t, 0, "new!", 4), 0);
  StoredObject out;
  // The store was not reopened after place, so its object list is empty. The refusal therefore has
  // to come from the record on disk, not from a lookup in memory.
  EXPECT_EQ(object_commit_files(&store_, t, &out), -1);
  EXPECT_EQ(test_read_file(file_of(existing, "rec")), before);
  // The old and the new data are both four bytes long, so only the content can show an overwrite.
  EXPECT_EQ(test_read_file(file_of(existing, "dat")), "dddd");
  EXPECT_FALSE(t->part_path.empty());
}

TEST_F(ObjectStoreTest, ShortPartFileFailsTheCommitAndRemovesTheNewDataFile) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  UploadTransfer* t = begin_upload(2, {1, 1}, 100, 0);
  ASSERT_NE(t, nullptr);
  // The entry still says 100 bytes while the file now ends at 50, so the copy runs out of data
  // halfway, after the new data file may already have been started.
  ASSERT_EQ(truncate(t->part_path.c_str(), 50), 0);
  StoredObject out;
  EXPECT_EQ(object_commit_files(&store_, t, &out), -1);
  // Never stored; it only supplies the file names. The id 0x42 is 0x40 plus transfer id 2.
  StoredObject target = make_object(0x42, 1, OBJECT_COMMITTED, 100);
  EXPECT_FALSE(fs::exists(file_of(target, "dat")));
  EXPECT_FALSE(fs::exists(file_of(target, "rec")));
  EXPECT_TRUE(fs::exists(t->part_path)) << "the upload can be committed again";
}

TEST_F(ObjectStoreTest, FailedRecordWriteKeepsThePreviousRecord) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  StoredObject o = make_object(9, 3, OBJECT_COMMITTED, 4);
  place(o, 4);
  const std::string before = test_read_file(file_of(o, "rec"));
  StoredObject changed = o;
  changed.payment = PAYMENT_PAID;

  // The temporary name cannot be created.
  fs::create_directory(file_of(o, "rec") + ".tmp");
  // The entry inside keeps the folder from being removed as an empty one, so the temporary name
  // stays blocked for the whole write.
  fs::create_directory(file_of(o, "rec") + ".tmp/keep");
  EXPECT_EQ(object_record_write(&store_, &changed), -1);
  EXPECT_EQ(test_read_file(file_of(o, "rec")), before);
  fs::remove_all(file_of(o, "rec") + ".tmp");

  // The same write succeeds once the name is free, which shows that the blocked name caused the
  // failure. The reopen then accepts the record because place also wrote its four data bytes.
  ASSERT_EQ(object_record_write(&store_, &changed), 0);
  EXPECT_FALSE(fs::exists(file_of(o, "rec") + ".tmp"));
  reopen();
  StoredObject* back = object_store_find_object(&store_, o.object_id, 3);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->payment, PAYMENT_PAID);
}

TEST_F(ObjectStoreTest, RenameOntoAFolderFailsAndRemovesTheTemporaryRecord) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  StoredObject o = make_object(9, 3, OBJECT_COMMITTED, 4);
  // The record's own name is taken by a folder that is not empty. The temporary file can be
  // written, so the failure comes only at the rename, and the temporary file then has to be
  // removed.
  fs::create_directories(file_of(o, "rec") + "/inside");
  EXPECT_EQ(object_record_write(&store_, &o), -1);
  EXPECT_FALSE(fs::exists(file_of(o, "rec") + ".tmp"));
  EXPECT_TRUE(fs::exists(file_of(o, "rec") + "/inside"));
}

TEST(ObjectStoreOpen, FailsWhenTheObjectsFolderCannotBeMade) {
  TestDir dir("object_store_open");
  // A plain file occupies the name of the folder the store needs, so the folder cannot be made.
  ASSERT_TRUE(test_write_file(dir.file("objects"), "not a folder"));
  ObjectStore store;
  EXPECT_EQ(object_store_open(&store, dir.path().c_str()), -1);
  EXPECT_EQ(store.writable, 0);
  // Close must also cope with a store whose open failed.
  object_store_close(&store);
}

// ---------------------------------------------------------------------------
// Uploads

TEST_F(ObjectStoreTest, PartFilesStayInsideTheUploadAndReadUnwrittenBytesAsZero) {
  UploadTransfer* t = begin_upload(3, {1, 1}, 16, 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(upload_part_write(t, 4, "abcd", 4), 0);
  uint8_t out[16];
  ASSERT_EQ(upload_part_read(t, 0, out, 16), 0);
  // Four zeros, the four written bytes and eight more zeros make up the 16 bytes; gaps never
  // written read as zero because the file is created at full size.
  EXPECT_EQ(memcmp(out, "\0\0\0\0abcd\0\0\0\0\0\0\0\0", 16), 0);
  // The write would end at 14 + 4 = 18, past the 16 bytes of the upload.
  EXPECT_EQ(upload_part_write(t, 14, "abcd", 4), -1);
  // Here offset + length wraps around to 0, so a plain check of the sum against the size would let
  // it through. The range test has to work without that addition.
  EXPECT_EQ(upload_part_write(t, UINT64_MAX, "a", 1), -1);
  EXPECT_EQ(upload_part_read(t, 15, out, 2), -1);
  // None of the refused writes may have grown the file.
  EXPECT_EQ(fs::file_size(t->part_path), 16u);
}

TEST_F(ObjectStoreTest, SameTransferIdOfTwoOwnersIsTwoUploads) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  UploadTransfer* a = begin_upload(4, {1, 100}, 8, 0);
  ASSERT_NE(a, nullptr);
  UploadTransfer b = *a;
  b.owner = {1, 101};
  // The copy must not name the same part file, since each entry removes its own file when it is
  // freed.
  b.part_path.clear();
  store_.transfers.push_front(b);
  // The stranger shares serial 100 with the first owner but not the denomination, so both parts of
  // the owner must be compared.
  ObjectOwner first{1, 100}, second{1, 101}, stranger{2, 100};
  EXPECT_EQ(object_store_find_transfer(&store_, &first, a->transfer_id), a);
  EXPECT_EQ(object_store_find_transfer(&store_, &second, a->transfer_id), &store_.transfers.front());
  EXPECT_EQ(object_store_find_transfer(&store_, &stranger, a->transfer_id), nullptr);
}

TEST_F(ObjectStoreTest, PurgeDropsExpiredUploadsAndTellsTheLedgerOfOpenOnes) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  std::vector<uint8_t> told;
  // The hook is a plain function pointer, so the lambda cannot capture anything; the vector
  // reaches it through the context pointer instead.
  store_.upload_dropped = [](void* context, const UploadTransfer* u) {
    static_cast<std::vector<uint8_t>*>(context)->push_back(u->transfer_id[0]);
  };
  store_.upload_dropped_context = &told;
  UploadTransfer* receiving = begin_upload(1, {1, 1}, 8, 1000);
  const std::string receiving_part = receiving->part_path;
  begin_upload(2, {1, 1}, 8, 1001)->state = TRANSFER_COMPLETE;
  UploadTransfer* committed = begin_upload(3, {1, 1}, 8, 1000);
  committed->state = TRANSFER_COMMITTED;
  begin_upload(4, {1, 1}, 8, 0);  // never expires

  // Expiry is inclusive. At 999 nothing is due; at 1000 the receiving and the committed upload go,
  // both set to 1000, while the one set to 1001 stays until the next purge.
  EXPECT_EQ(object_store_purge_transfers(&store_, 999), 0u);
  EXPECT_EQ(object_store_purge_transfers(&store_, 1000), 2u);
  EXPECT_EQ(told, std::vector<uint8_t>{1}) << "only open uploads have a payment to forget";
  EXPECT_FALSE(fs::exists(receiving_part));
  EXPECT_EQ(object_store_purge_transfers(&store_, 5000), 1u);
  // A complete upload that was never committed still counts as open, so the hook hears of upload 2
  // as well, but never of the committed upload 3.
  EXPECT_EQ(told, (std::vector<uint8_t>{1, 2}));
  ASSERT_EQ(store_.transfers.size(), 1u);
  EXPECT_EQ(store_.transfers.front().transfer_id[0], 4);
}

TEST_F(ObjectStoreTest, FinishedUploadsNeverKeepANewUploadOut) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  for (uint8_t i = 1; i <= OBJECT_MAX_TRANSFERS; i++) {
    UploadTransfer* t = begin_upload(i, {1, 1}, 8, 100000);
    // Uploads 1 and 2 stay open. From 3 on, odd ones are committed and even ones aborted, so both
    // kinds of finished upload are in the table.
    if (i > 2) t->state = i % 2 ? TRANSFER_COMMITTED : TRANSFER_ABORTED;
  }
  ASSERT_EQ(store_.transfers.size(), (size_t)OBJECT_MAX_TRANSFERS);
  // At time 10 nothing has expired, but the table holds all 32 entries it may. One finished entry
  // goes, leaving 31 and so room for one new upload.
  EXPECT_EQ(object_store_purge_transfers(&store_, 10), 1u);
  EXPECT_LT(store_.transfers.size(), (size_t)store_.max_transfers);
  ObjectOwner owner{1, 1};
  uint8_t id[16];
  memset(id, 3, 16);
  EXPECT_EQ(object_store_find_transfer(&store_, &owner, id), nullptr) << "the oldest finished one made room";
  // The two open uploads must survive although they are the oldest of all, as must 4, the next
  // finished one in line, and 32, the newest.
  for (uint8_t keep : {1, 2, 4, 32}) {
    memset(id, keep, 16);
    EXPECT_NE(object_store_find_transfer(&store_, &owner, id), nullptr) << (int)keep;
  }
}

TEST_F(ObjectStoreTest, HugeRetentionNeverWrapsIntoThePast) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  UploadTransfer* t = begin_upload(5, {1, 1}, 1, 0);
  ASSERT_NE(t, nullptr);
  t->commit_time = 1700000000;
  // Added to the commit time, this wraps around to 1700000000 - 11 = 1699999989, which would make
  // the object expired from the start. The commit has to stop at UINT64_MAX instead.
  t->retention_sec = UINT64_MAX - 10;
  StoredObject out;
  ASSERT_EQ(object_commit_files(&store_, t, &out), 0);
  EXPECT_EQ(out.expires_at, UINT64_MAX);
  EXPECT_TRUE(object_is_readable(&out, 1800000000));
}

TEST_F(ObjectStoreTest, CloseRemovesPartFilesOfOpenUploads) {
  RecursiveMutexLock held(store_.lock);  // as the request handlers hold it
  UploadTransfer* t = begin_upload(6, {1, 1}, 8, 0);
  const std::string part = t->part_path;
  // Frees the entry t points to, hence the copied path. TearDown closes the store once more, so a
  // second close must do no harm.
  object_store_close(&store_);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(store_.transfers.empty());
}

}  // namespace
