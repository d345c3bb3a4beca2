/*
 * Runs real stagings in a temporary data folder and judges them by what is on disk: names, sizes,
 * digests, and whether the source can be rebuilt with a stripe missing. Later tests cover failures
 * that must leave no stripes, the staging record, and the lookahead thread. The fixture supplies a
 * send with its GUID and a complete request, and each test changes only the fields it is about.
 * Free space and the worker stop are switches outside the fixture, so TearDown resets them for the
 * next test.
 */
#include "mail/stripe_staging.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/wire_codec.h"
#include "mail/file_staging.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/send_cancel.h"
#include "transfer/object_receive.h"

namespace {

namespace fs = std::filesystem;
using mailtest::guid_of;

// The parent job, the requests and the cancel table all use this one id, which is how a cancel
// finds the staging.
constexpr const char* kTask = "Jan-01-26_01-02-03-pm-stag";
constexpr uint64_t kMib = 1048576;

// Repeatable bytes: the same size and seed give the same data. They are taken from bit 16 upwards,
// because the low bits of such a generator repeat after a short cycle.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345u;
    out[i] = uint8_t(x >> 16);
  }
  return out;
}

class StripeStaging : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    // guid_ has no value before this call, and both request_for and guid_folder read it.
    ASSERT_EQ(mailtest::parent_of(31, kTask, guid_), RESULT_SUCCESS);
    // Both are zeroed, so a test can tell an untouched or cleared path from a filled one.
    paths_.reset(new FileUploadPaths[1]());
    status_.reset(new FileUploadStatus());
  }
  void TearDown() override {
    // Reset here and not at the end of a test, since a failed ASSERT leaves the test body early.
    fs_test_clear_free_space();
    send_worker_stop_set(false);
    MailDbTest::TearDown();
  }
  // A request for n servers and d data stripes over `data` in memory.
  FileUploadRequest request_for(const std::vector<uint8_t>& data, int n, int d) {
    FileUploadRequest r{};
    r.wallet_path = wallet_.c_str();
    // Only the pointer is kept, so the vector has to outlive the request.
    r.source_data = data.data();
    r.file_size = data.size();
    r.object_guid = guid_;
    r.file_type = 1;
    r.storage_class = 1;
    r.retention_seconds = 86400;
    for (int i = 0; i < FILE_UPLOAD_MAX_SLOTS; i++) r.slot_list[i] = uint8_t(i);
    r.server_count = n;
    r.data_stripes = d;
    r.locker_codes = lockers_;
    r.task_id = kTask;
    // Second of two files, which puts the progress arithmetic on a share that does not begin at 0.
    r.file_index = 1;
    r.file_count = 2;
    r.durable = 1;
    return r;
  }
  std::string guid_folder() const {
    char hex[33];
    hex_encode_upper(guid_, 16, hex);
    return dir_ + "/ObjectTransfers/" + hex;
  }
  std::vector<std::string> prep_folders() const {
    std::vector<std::string> out;
    // A staging refused early makes no GUID folder, and the iterator would throw on a missing one.
    if (!fs::exists(guid_folder())) return out;
    for (const auto& e : fs::directory_iterator(guid_folder())) out.push_back(e.path().string());
    return out;
  }
  // Rebuilds the staged object from its data stripes alone and from all but
  // stripe `missing` (parity standing in); both must give `data` back.
  void expect_rebuilds(const std::vector<uint8_t>& data, int n, int d, int missing) {
    uint8_t digest[32];
    // Computed from the source and not taken from the status, so a wrong staged digest cannot
    // confirm itself.
    ASSERT_EQ(sha256(data.data(), data.size(), digest), RESULT_SUCCESS);
    const char* stripes[FILE_UPLOAD_MAX_SLOTS] = {};
    for (int i = 0; i < n; i++) stripes[i] = paths_[0][i];
    // Null marks the lost stripe. When it is a data stripe, the parity in slot d has to replace
    // it.
    stripes[missing] = nullptr;
    std::string out = dir_ + "/rebuilt.bin";
    uint32_t rebuilt = 0;
    char error[256] = "";
    ASSERT_EQ(stripe_files_rebuild(stripes, d, d, data.size(), digest, out.c_str(), &rebuilt, error, sizeof error),
              RESULT_SUCCESS)
        << error;
    EXPECT_EQ(test_read_bytes(out), data);
    fs::remove(out);
  }

  uint8_t guid_[16];
  std::string wallet_ = "/tmp/ombrix-staging-wallet";
  // Nine codes, more than any successful staging here needs; the remaining slots are null.
  const char* lockers_[FILE_UPLOAD_MAX_SLOTS] = {"LOCKER-A", "LOCKER-B", "LOCKER-C", "LOCKER-D", "LOCKER-E",
                                                 "LOCKER-F", "LOCKER-G", "LOCKER-H", "LOCKER-I"};
  std::unique_ptr<FileUploadPaths[]> paths_;
  std::unique_ptr<FileUploadStatus> status_;
};

TEST_F(StripeStaging, OneByteFileGivesOneByteStripesUnderItsPrepFolder) {
  // 8 bits over 4 stripes are 2 bits each, and every stripe file still takes a whole byte.
  std::vector<uint8_t> data = {0xA7};
  FileUploadRequest r = request_for(data, 5, 4);
  ASSERT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
  auto preps = prep_folders();
  ASSERT_EQ(preps.size(), 1u);
  std::string prep = fs::path(preps[0]).filename().string();
  ASSERT_EQ(prep.size(), 5u + 32u);
  EXPECT_EQ(prep.substr(0, 5), "prep-");
  EXPECT_EQ(prep.find_first_not_of("0123456789ABCDEF", 5), std::string::npos);
  for (int i = 0; i < 5; i++) {
    char name[32];
    snprintf(name, sizeof name, "/f001-s%02d.bin", i);
    EXPECT_EQ(std::string(paths_[0][i]), preps[0] + name);
    EXPECT_EQ(fs::file_size(paths_[0][i]), 1u);
    EXPECT_EQ(status_->staged_bytes[i], 1u);
    uint8_t digest[32];
    // Hashing the finished file again proves that the digest gathered during writing matches what
    // is on disk.
    ASSERT_EQ(sha256_file(paths_[0][i], digest, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(memcmp(digest, status_->stripe_digests[i], 32), 0) << i;
  }
  // Exactly five entries also means that no .part file was left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(preps[0]), fs::directory_iterator()), 5);
  EXPECT_EQ(status_->staged, 1);
  EXPECT_EQ(status_->digests_valid, 1);
  EXPECT_EQ(status_->staged_size, 1u);
  EXPECT_EQ(status_->staged_servers, 5);
  EXPECT_EQ(status_->staged_data_stripes, 4);
  EXPECT_EQ(status_->file_crc32, crc32(data.data(), 1));
  uint8_t whole[32];
  ASSERT_EQ(sha256(data.data(), 1, whole), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(whole, status_->file_digest, 32), 0);
  expect_rebuilds(data, 5, 4, 2);
}

TEST_F(StripeStaging, BlocksAreDMebibytesAndTheLastMayBeOneByte) {
  // With d = 2 a block is 2 MiB. One byte more makes a second block that adds 1 byte to each
  // stripe, parity included. One byte less gives 1,048,575.5 bytes per stripe, rounded up to 1
  // MiB.
  struct Case {
    uint64_t size;
    uint64_t stripe;
  } cases[] = {{2 * kMib, kMib}, {2 * kMib + 1, kMib + 1}, {2 * kMib - 1, kMib}};
  for (const Case& c : cases) {
    std::vector<uint8_t> data = pattern(c.size, uint32_t(c.size));
    std::string source = dir_ + "/source.bin";
    ASSERT_TRUE(test_write_file(source, data));
    FileUploadRequest r = request_for(data, 3, 2);
    // Switches from memory to a file, so that block reads and the check of the source's end run as
    // well.
    r.source_data = nullptr;
    r.source_path = source.c_str();
    r.file_type = 10;
    ASSERT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS) << c.size;
    for (int i = 0; i < 3; i++) EXPECT_EQ(fs::file_size(paths_[0][i]), c.stripe) << c.size;
    EXPECT_NE(std::string(paths_[0][0]).find("/f010-s00.bin"), std::string::npos);
    // Each of the two data stripes is lost once, so the parity must be able to replace either.
    expect_rebuilds(data, 3, 2, 0);
    expect_rebuilds(data, 3, 2, 1);
  }
  EXPECT_EQ(prep_folders().size(), 3u);  // one per staging, none overwritten
}

TEST_F(StripeStaging, TooLittleFreeSpaceFailsBeforeAnyFileIsMade) {
  std::vector<uint8_t> data = pattern(1000, 3);
  FileUploadRequest r = request_for(data, 5, 4);
  // The source's 1,000 bytes plus five stripes of 1,000 / 4 = 250 bytes, 2,250 in all.
  const uint64_t need = 1000 + 5 * 250;
  fs_test_set_free_space(true, need - 1);
  {
    LogCapture capture;
    EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_FILE_ERROR);
    EXPECT_TRUE(capture.contains("not enough free space", LOG_ERROR));
  }
  // Not even the top folder exists, which shows that the check runs before make_folders.
  EXPECT_FALSE(fs::exists(dir_ + "/ObjectTransfers"));
  EXPECT_EQ(status_->staged, 0);
  // Exactly enough is accepted, since only less than the need is refused.
  fs_test_set_free_space(true, need);
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
  fs_test_set_free_space(false, 0);  // not measurable: staging goes on
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
}

TEST_F(StripeStaging, SourceThatGrowsOrShrinksLeavesNothingBehind) {
  std::vector<uint8_t> data = pattern(5000, 4);
  std::string source = dir_ + "/grows.bin";
  ASSERT_TRUE(test_write_file(source, data));
  // The file has 5,000 bytes. Stated as 4,999, it fails the probe after the last block; stated as
  // 5,001 or 3 MiB, it fails on a short read in the first block. For 3 MiB that block asks for 2
  // MiB.
  for (uint64_t stated : {uint64_t(4999), uint64_t(5001), uint64_t(3 * kMib)}) {
    FileUploadRequest r = request_for(data, 3, 2);
    r.source_data = nullptr;
    r.source_path = source.c_str();
    r.file_size = stated;
    EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_FILE_ERROR) << stated;
    EXPECT_TRUE(prep_folders().empty()) << stated;
    // The GUID folder stays after a failure; only the prep- folder inside it goes.
    EXPECT_TRUE(fs::is_directory(guid_folder()));
    EXPECT_EQ(status_->staged, 0);
    // An empty first path shows that discard also cleared the caller's output.
    EXPECT_EQ(paths_[0][0][0], 0);
  }
}

TEST_F(StripeStaging, StopOfTheSendWorkerEndsADurableStaging) {
  std::vector<uint8_t> data = pattern(100, 5);
  FileUploadRequest r = request_for(data, 3, 2);
  // Set before the call, so the check ahead of the first block already ends the staging, after its
  // files were opened.
  send_worker_stop_set(true);
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_BUSY);
  EXPECT_TRUE(prep_folders().empty());
  // The stop is still set; without durable the same request runs through.
  r.durable = 0;
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
}

// The user cancelled the send (the cancel table): its durable staging ends
// as a stopping worker's does, another send's goes on.
TEST_F(StripeStaging, ACancelledSendsDurableStagingEnds) {
  std::vector<uint8_t> data = pattern(100, 7);
  FileUploadRequest r = request_for(data, 3, 2);
  send_cancel_register(kTask);
  ASSERT_EQ(send_cancel_request(kTask), SEND_CANCEL_RECORDED);
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_BUSY);
  EXPECT_TRUE(prep_folders().empty());
  // Once the id is out of the table the cancel no longer applies, and the same request succeeds.
  send_cancel_unregister(kTask);
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
}

TEST_F(StripeStaging, BadGeometryIsRefused) {
  std::vector<uint8_t> data = pattern(100, 6);
  // In order: no data stripe, no slot left for parity, a single server, more servers than slots,
  // and an empty file.
  struct Case {
    int n, d;
    uint64_t size;
  } cases[] = {{3, 0, 100}, {3, 3, 100}, {1, 1, 100}, {26, 24, 100}, {3, 2, 0}};
  for (const Case& c : cases) {
    FileUploadRequest r = request_for(data, c.n, c.d);
    r.file_size = c.size;
    EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_INVALID_PARAM) << c.n << "/" << c.d;
  }
  FileUploadRequest r = request_for(data, 3, 2);
  r.source_data = nullptr;
  // With neither a buffer nor a path the request itself is at fault, so the answer is a parameter
  // error and not a file error.
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_INVALID_PARAM);
  r.source_path = "/nonexistent/source";
  // The source is opened after the folder and the stripe files are made, so the empty list below
  // also proves that they were removed again.
  EXPECT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_FILE_ERROR);
  EXPECT_TRUE(prep_folders().empty());
}

TEST_F(StripeStaging, StagingRecordReadsBackAndNoticesChangedStripes) {
  std::vector<uint8_t> data = pattern(70000, 7);
  FileUploadRequest r = request_for(data, 4, 3);
  ASSERT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
  auto paths = std::make_unique<FileUploadPaths[]>(1);
  auto status = std::make_unique<FileUploadStatus>();
  // Staging alone writes no record; that is a separate step for the caller.
  EXPECT_EQ(file_staging_record_check(&r, paths.get(), status.get()), RESULT_NOT_FOUND);
  ASSERT_EQ(file_staging_record_write(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
  // Writing the same record twice must succeed, so repeating the step does no harm.
  ASSERT_EQ(file_staging_record_write(&r, paths_.get(), status_.get()), RESULT_SUCCESS);  // same bytes again
  ASSERT_EQ(file_staging_record_check(&r, paths.get(), status.get()), RESULT_SUCCESS);
  for (int i = 0; i < 4; i++) {
    EXPECT_STREQ(paths[0][i], paths_[0][i]);
    EXPECT_EQ(memcmp(status->stripe_digests[i], status_->stripe_digests[i], 32), 0);
    EXPECT_EQ(status->staged_bytes[i], status_->staged_bytes[i]);
  }
  EXPECT_EQ(status->file_crc32, status_->file_crc32);
  EXPECT_EQ(memcmp(status->file_digest, status_->file_digest, 32), 0);
  EXPECT_EQ(status->staged, 1);

  // Requests the record does not fit.
  const char* other_lockers[FILE_UPLOAD_MAX_SLOTS] = {"LOCKER-A", "LOCKER-X", "LOCKER-C", "LOCKER-D"};
  // Each variant starts from the fitting request and changes one field, so the refusal can only
  // come from that field.
  FileUploadRequest other = r;
  other.locker_codes = other_lockers;
  EXPECT_EQ(file_staging_record_check(&other, paths.get(), status.get()), RESULT_FILE_ERROR);
  // A failed check must not leave the digests of the successful one before it marked as valid.
  EXPECT_EQ(status->digests_valid, 0);
  other = r;
  other.retention_seconds += 1;
  EXPECT_EQ(file_staging_record_check(&other, paths.get(), status.get()), RESULT_FILE_ERROR);
  other = r;
  other.slot_list[2] = 9;
  EXPECT_EQ(file_staging_record_check(&other, paths.get(), status.get()), RESULT_FILE_ERROR);

  // A stripe file changed on disk: the hash check notices, the plain verify does not.
  std::vector<uint8_t> stripe = test_read_bytes(paths_[0][1]);
  // One flipped bit keeps the file's size, so only hashing can notice it.
  stripe[0] ^= 1;
  ASSERT_TRUE(test_write_file(paths_[0][1], stripe));
  EXPECT_EQ(file_staging_record_check(&r, paths.get(), status.get()), RESULT_FILE_ERROR);
  EXPECT_EQ(file_staging_record_verify(&r, paths.get(), status.get(), false), RESULT_SUCCESS);
}

TEST_F(StripeStaging, RecordWithoutDigestsHashesTheStripeFiles) {
  std::vector<uint8_t> data = pattern(3000, 8);
  FileUploadRequest r = request_for(data, 3, 2);
  ASSERT_EQ(stage_stripes(&r, paths_.get(), status_.get()), RESULT_SUCCESS);
  // Without valid digests, writing the record has to hash the files itself. The copy's digests are
  // zeroed, so a match below cannot come from the values passed in.
  auto copy = std::make_unique<FileUploadStatus>(*status_);
  copy->digests_valid = 0;
  memset(copy->stripe_digests, 0, sizeof copy->stripe_digests);
  ASSERT_EQ(file_staging_record_write(&r, paths_.get(), copy.get()), RESULT_SUCCESS);
  auto status = std::make_unique<FileUploadStatus>();
  auto paths = std::make_unique<FileUploadPaths[]>(1);
  ASSERT_EQ(file_staging_record_check(&r, paths.get(), status.get()), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(status->stripe_digests, status_->stripe_digests, sizeof status->stripe_digests), 0);

  // A stripe of the wrong size is refused before anything is written.
  guid_of(32, guid_);
  const uint8_t request[] = {2};
  // A second object with no record of its own, so that RESULT_NOT_FOUND at the end shows that the
  // failed write stored nothing.
  ASSERT_EQ(parent_create(guid_, "Jan-01-26_01-02-03-pm-oth2", request, sizeof request), RESULT_SUCCESS);
  FileUploadRequest second = request_for(data, 3, 2);
  ASSERT_EQ(stage_stripes(&second, paths_.get(), status_.get()), RESULT_SUCCESS);
  // Slot 2 should hold 3,000 / 2 = 1,500 bytes; 10 bytes do not match the staged size.
  ASSERT_TRUE(test_write_file(paths_[0][2], std::string(10, 'x')));
  status_->digests_valid = 0;
  EXPECT_EQ(file_staging_record_write(&second, paths_.get(), status_.get()), RESULT_FILE_ERROR);
  EXPECT_EQ(file_staging_record_check(&second, paths.get(), status.get()), RESULT_NOT_FOUND);
}

TEST_F(StripeStaging, LookaheadStagesOnceAndReusesTheRecord) {
  std::vector<uint8_t> data = pattern(200000, 9);
  auto job = std::make_unique<StageLookaheadJob>();
  job->request = request_for(data, 4, 3);
  // Runs on a thread of its own, as in a send. After the join the job's outputs can be read
  // without a lock.
  std::thread(stage_lookahead_thread, job.get()).join();
  ASSERT_EQ(job->result, RESULT_SUCCESS);
  ASSERT_NE(job->prepared, nullptr);
  // The prepared file now belongs to the test, which frees it further down.
  PreparedFile* first = job->prepared;
  EXPECT_EQ(first->status.staged, 1);
  EXPECT_EQ(first->file_size, data.size());
  EXPECT_EQ(first->server_count, 4);
  EXPECT_EQ(first->data_stripes, 3);
  EXPECT_STREQ(first->locker_codes[2], "LOCKER-C");
  EXPECT_STREQ(first->task_id, kTask);
  EXPECT_EQ(first->has_endpoints, 0);
  EXPECT_EQ(memcmp(first->object_guid, guid_, 16), 0);
  EXPECT_TRUE(fs::exists(first->paths[3]));
  EXPECT_GE(job->disk_bytes, 0u);
  EXPECT_EQ(prep_folders().size(), 1u);

  // The second lookahead of the same file finds its record and stages nothing.
  auto again = std::make_unique<StageLookaheadJob>();
  again->request = job->request;
  std::thread(stage_lookahead_thread, again.get()).join();
  ASSERT_EQ(again->result, RESULT_SUCCESS);
  // A second staging would have made a second prep- folder, so one folder means that the record
  // was used.
  EXPECT_EQ(prep_folders().size(), 1u);
  EXPECT_STREQ(again->prepared->paths[0], first->paths[0]);
  EXPECT_EQ(memcmp(again->prepared->status.file_digest, first->status.file_digest, 32), 0);
  prepared_file_free(first);
  prepared_file_free(again->prepared);

  // Requests that are not staged ahead.
  struct Case {
    // Each change breaks one condition of a request that would otherwise be staged.
    const char* what;
    void (*change)(FileUploadRequest*);
  } cases[] = {
      {"not durable", [](FileUploadRequest* r) { r->durable = 0; }},
      {"no task id", [](FileUploadRequest* r) { r->task_id = ""; }},
      {"no locker codes", [](FileUploadRequest* r) { r->locker_codes = nullptr; }},
      {"d equal to n", [](FileUploadRequest* r) { r->data_stripes = 4; }},
  };
  for (const Case& c : cases) {
    auto refused = std::make_unique<StageLookaheadJob>();
    refused->request = request_for(data, 4, 3);
    c.change(&refused->request);
    std::thread(stage_lookahead_thread, refused.get()).join();
    EXPECT_EQ(refused->result, RESULT_INVALID_PARAM) << c.what;
    // A refused job must hand over no object, since the joiner would have to free it.
    EXPECT_EQ(refused->prepared, nullptr) << c.what;
  }
  // The second code has 20 characters, above the limit of 16, and must be refused rather than cut.
  const char* long_code[FILE_UPLOAD_MAX_SLOTS] = {"LOCKER-A", "LOCKER-B-IS-TOO-LONG", "LOCKER-C", "LOCKER-D"};
  auto refused = std::make_unique<StageLookaheadJob>();
  refused->request = request_for(data, 4, 3);
  refused->request.locker_codes = long_code;
  std::thread(stage_lookahead_thread, refused.get()).join();
  EXPECT_EQ(refused->result, RESULT_INVALID_PARAM);
  // The same job is used again with a valid request, so RESULT_BUSY can only come from the stop.
  send_worker_stop_set(true);
  refused->request = request_for(data, 4, 3);
  std::thread(stage_lookahead_thread, refused.get()).join();
  EXPECT_EQ(refused->result, RESULT_BUSY);
  // Still only the first lookahead's folder: none of the refused requests staged anything.
  EXPECT_EQ(prep_folders().size(), 1u);
}

}  // namespace
