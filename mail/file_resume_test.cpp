/*
 * Tests how stored transfers are matched to a file's slots and how the placement is merged into an
 * upload status. The fixture builds one request over three node slots; add_transfer stores an
 * upload that fits slot 1 unless the test's edit changes it, and adopt runs the matching on that
 * request. The tests then look at the return code, adopted_ and transfers_. The parent job is
 * created and the store opened before a transfer goes in.
 */
#include "mail/file_resume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "mail/mail_sql.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/send_progress.h"
#include "transfer/transfer_store.h"

namespace {

constexpr const char* kTask = "Dec-14-26_09-00-00-am-fr01";
constexpr uint64_t kStripe = 500;  // a 1,000-byte file over d = 2

// A node plan of three slots (nodes 4, 5, 6) for file type 1 and one
// transfer of the task per case.
class FileResume : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    ASSERT_EQ(mailtest::parent_of(21, kTask, guid_), RESULT_SUCCESS);
    ASSERT_EQ(transfer_store_open(db_path().c_str()), RESULT_SUCCESS);
    // Set before q_ takes its c_str(): the request only borrows the pointer, so assigning wallet_
    // later could leave it dangling.
    wallet_ = dir_ + "/wallet";
    for (int s = 0; s < 3; s++) snprintf(paths_[s], sizeof paths_[s], "%s/s%d.bin", dir_.c_str(), s);
    memset(&q_, 0, sizeof q_);
    q_.wallet_path = wallet_.c_str();
    q_.file_size = 1000;
    q_.object_guid = guid_;
    q_.file_type = 1;
    q_.storage_class = 1;
    q_.retention_seconds = 100;
    // The index is the slot and the value the node, so slot 1 is node 5, the kaldu_id that
    // add_transfer uses.
    q_.slot_list[0] = 4, q_.slot_list[1] = 5, q_.slot_list[2] = 6;
    q_.server_count = 3;
    q_.data_stripes = 2;
    q_.locker_codes = lockers_;
    q_.task_id = kTask;
    q_.durable = 1;
  }
  void TearDown() override {
    transfer_store_close();
    MailDbTest::TearDown();
  }
  // Slot 1's upload as adoption expects it, changed by `edit`.
  void add_transfer(const std::function<void(ObjectTransfer*)>& edit) {
    auto t = std::make_unique<ObjectTransfer>();
    memset(t.get(), 0, sizeof *t);
    // Counts up from 1, so several transfers in one test keep different ids and the first can be
    // recognised by its 1.
    t->operation_id[0] = uint8_t(++next_id_);
    memcpy(t->object_id, guid_, 16);
    t->direction = TRANSFER_DIRECTION_UPLOAD;
    t->state = TRANSFER_STATE_UPLOADING;
    t->kaldu_id = 5;
    t->file_type = 1;
    t->total_size = kStripe;
    t->target_generation = 1;
    t->requested_retention = 100;
    t->max_parallel = 1;
    snprintf(t->source_path, sizeof t->source_path, "%s", paths_[1]);
    snprintf(t->wallet_path, sizeof t->wallet_path, "%s", wallet_.c_str());
    snprintf(t->locker_key, sizeof t->locker_key, "L1");
    t->created_at = t->updated_at = 1000;
    // Runs after the defaults and before the insert, so a case can override whichever field it
    // wants.
    edit(t.get());
    ASSERT_EQ(transfer_store_insert_owned(t.get(), kTask), RESULT_SUCCESS);
  }
  CoreResult adopt() {
    // Filled with 9, which is neither flag value, so an entry that adoption left unwritten cannot
    // pass for 0 or 1.
    memset(adopted_, 9, sizeof adopted_);
    return file_transfers_adopt(&q_, &paths_, transfers_.get(), adopted_);
  }

  uint8_t guid_[16];
  std::string wallet_;
  FileUploadPaths paths_;
  const char* lockers_[3] = {"L0", "L1", "L2"};
  FileUploadRequest q_;
  std::unique_ptr<ObjectTransfer[]> transfers_ = std::make_unique<ObjectTransfer[]>(25);
  uint8_t adopted_[25];
  int next_id_ = 0;
};

TEST_F(FileResume, TheSlotsOwnUploadIsAdopted) {
  add_transfer([](ObjectTransfer*) {});
  ASSERT_EQ(adopt(), RESULT_SUCCESS);
  EXPECT_EQ(adopted_[0], 0);
  EXPECT_EQ(adopted_[1], 1);
  EXPECT_EQ(transfers_[1].operation_id[0], 1);
  // Outside the pending mask it is accounted for but not handed out.
  const uint8_t mask[25] = {1, 0, 1};
  // Slots 0 and 2 are pending and slot 1 is not. The same transfer still gives RESULT_SUCCESS, but
  // its flag must now be 0.
  q_.pending_mask = mask;
  ASSERT_EQ(adopt(), RESULT_SUCCESS);
  EXPECT_EQ(adopted_[1], 0);
}

TEST_F(FileResume, AnUploadThatDoesNotFitItsSlotIsRefused) {
  const struct Case {
    const char* what;
    std::function<void(ObjectTransfer*)> edit;
  } cases[] = {
      {"another object", [](ObjectTransfer* t) { t->object_id[0] ^= 1; }},
      {"no slot of the plan", [](ObjectTransfer* t) { t->kaldu_id = 9; }},
      {"another locker", [](ObjectTransfer* t) { snprintf(t->locker_key, sizeof t->locker_key, "L2"); }},
      {"another retention", [](ObjectTransfer* t) { t->requested_retention = 101; }},
      {"another stripe file", [](ObjectTransfer* t) { snprintf(t->source_path, sizeof t->source_path, "/x"); }},
      {"another size", [](ObjectTransfer* t) { t->total_size = kStripe + 1; }},
      {"completed but expired",
       [](ObjectTransfer* t) {
         t->state = TRANSFER_STATE_COMPLETED;
         // One second after the epoch is long past, so the completed upload no longer holds the
         // stripe.
         t->expires_at = 1;
       }},
  };
  for (const Case& c : cases) {
    // Leaves one transfer per case; a refused one from the case before would make the next case
    // fail for the wrong reason.
    exec("DELETE FROM ombrix_object_transfers");
    add_transfer(c.edit);
    EXPECT_EQ(adopt(), RESULT_ERROR) << c.what;
  }
}

TEST_F(FileResume, RetiredUploadsAreIgnoredAndTwoOnOneSlotAreNot) {
  add_transfer([](ObjectTransfer* t) {
    t->state = TRANSFER_STATE_CANCELLED;
    snprintf(t->error_message, sizeof t->error_message, "Retired for parent relocation");
    t->locker_key[0] = 0;  // no longer fits: ignored all the same
  });
  ASSERT_EQ(adopt(), RESULT_SUCCESS);
  EXPECT_EQ(adopted_[1], 0);
  add_transfer([](ObjectTransfer*) {});
  ASSERT_EQ(adopt(), RESULT_SUCCESS);
  EXPECT_EQ(adopted_[1], 1);
  // A second live upload that also fits slot 1 makes the choice ambiguous, so adoption refuses
  // instead of picking one.
  add_transfer([](ObjectTransfer*) {});
  EXPECT_EQ(adopt(), RESULT_ERROR);
}

TEST_F(FileResume, ResumeStatusTakesThePlacementAndRefusesAnotherGeometry) {
  uint64_t fees[3] = {}, inbox = 0;
  const uint64_t sizes[2] = {10, 1000};
  ASSERT_EQ(send_plan_record_nodes(guid_, q_.slot_list, 3, 1, 77, sizes, 2, fees, &inbox), RESULT_SUCCESS);
  add_transfer([](ObjectTransfer* t) {
    t->state = TRANSFER_STATE_COMPLETED;
    // An hour ahead, so the completed upload counts as held: one slot committed, and 3 - 1 = 2
    // missed.
    t->expires_at = uint64_t(mail_now_seconds() + 3600);
  });
  auto st = std::make_unique<FileUploadStatus>();
  memset(st.get(), 0, sizeof *st);
  ASSERT_EQ(file_resume_status(&q_, st.get()), RESULT_SUCCESS);
  EXPECT_EQ(st->committed[1], 1);
  EXPECT_EQ(st->committed_count, 1);
  EXPECT_EQ(st->missed_count, 2);
  q_.data_stripes = 1;  // the placement needs n - 1 = 2
  EXPECT_EQ(file_resume_status(&q_, st.get()), RESULT_ERROR);
}

}  // namespace
