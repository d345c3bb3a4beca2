// Test harness of the durable send queue (included by tests only): the
// transfer engine's fixture (simulated nodes with their object store, the
// Mail wallet with the identity coin, a registered helper wallet, the
// transfer manager), the mail database, three upload servers from the
// registry, the beacon service with its Tell command on nodes 11 and 14 and
// three recipients the nodes know; locker funding off, as in the product.
#pragma once

#include "mail/dsend_queue.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "core/endpoint.h"
#include "core/transport.h"
#include "core/paths.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "core/transport_slot.h"
#include "mail/emails.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "directory/server_registry.h"
#include "directory/server_registry_db.h"
#include "kwix/kwix_outgoing.h"
#include "mail/dsend_controls.h"
#include "mail/file_upload.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_progress.h"
#include "mail/send_receipt.h"
#include "mail/send_retry.h"
#include "mail/send_state_record.h"
#include "mail/tell_recipients.h"
#include "mail/upload_send.h"
#include "mail/tell_net_test_support.h"
#include "mail/upload_test_support.h"
#include "testnet/beacon_service.h"
#include "testnet/beacon_tell.h"
#include "testnet/object_service.h"
#include "transfer/transfer_engine_test_support.h"

namespace dsendtest {

constexpr int8_t kSenderDn = 2;  // the fixture's Mail wallet coin
constexpr uint32_t kSenderSn = 4242;
constexpr const char* kTask = "Dec-14-26_09-30-00-am-dq01";
constexpr int64_t kWall0 = 1800000000;

inline int64_t g_fake_wall = kWall0;
inline int64_t g_fake_mono = 1000000;
inline int64_t fake_wall() { return g_fake_wall; }
inline int64_t fake_mono() { return g_fake_mono; }

// A durable send on the simulated nodes: three upload servers from the
// registry, the beacon service with its Tell command on nodes 11 and 14,
// three recipients the nodes know, locker funding off (the product).
class Dsend : public uploadtest::MailEngineFixture {
 protected:
  void SetUp() override {
    start_mail();
    if (HasFatalFailure()) return;
    ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
    core_settings_test_set_locker_funding(false);
    send_retry_clear_all();
    dsend_test_reset_flags();
    keep_registry_servers(3);
    if (HasFatalFailure()) return;
    tellnet::start_beacon_tells(net_, &beacons_, &tells_);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; i++) boxes_.push_back(mailbox(1, 5001 + uint32_t(i)));
    crypto_random_fill(guid_, 16);
    set_document("Hello from the durable queue.");
  }
  void TearDown() override {
    dsend_test_set_clock(nullptr, nullptr);
    dsend_test_set_after_upload(nullptr);
    dsend_test_reset_flags();
    send_retry_clear_all();
    stop_mail();
    registry_close();
    funding_lock_destroy();
    if (beacons_) beacon_service_shutdown(beacons_);
    EngineFixture::TearDown();
    beacon_tell_free(tells_);
    beacon_service_free(beacons_);
  }

  void keep_registry_servers(int keep) { uploadtest::keep_registry_servers(dir_, keep); }

  EncryptionKeyCoin mailbox(int8_t dn, uint32_t sn) { return tellnet::registered_identity(net_, dn, sn); }

  void set_document(const std::string& body) {
    body_ = body;
    document_ = uploadtest::wire_body(mailtest::outgoing_message(guid_, "Queued", body_.c_str(), kSenderDn, kSenderSn));
    ASSERT_FALSE(document_.empty());
  }

  void fill(DsendJob* job, DsendMessage* message) {
    memset(job, 0, sizeof *job);
    memset(message, 0, sizeof *message);
    wallet_ = dir_ + "/wallet";
    job->wallet_path = wallet_.c_str();
    job->document = document_.data();
    job->document_length = document_.size();
    job->guid = guid_;
    job->task_id = kTask;
    entries_.clear();
    for (size_t i = 0; i < boxes_.size(); i++) {
      RecipientEntry e{};
      e.serial_number = boxes_[i].serial_number;
      e.denomination = uint8_t(boxes_[i].denomination);
      e.kind = 0;
      e.beacon_pair = RECIPIENT_BEACON_PAIR;
      snprintf(e.text, sizeof e.text, "Box %u", e.serial_number);
      entries_.push_back(e);
    }
    message->recipients = entries_.data();
    message->recipient_count = int32_t(entries_.size());
    message->subject = "Queued";
    message->body = body_.c_str();
    message->body_length = body_.size();
  }

  CoreResult enqueue() {
    DsendJob job;
    DsendMessage message;
    fill(&job, &message);
    return dsend_enqueue(&job, &message, &ops_, run_.get(), result_.get());
  }
  // Queued while another send holds the send lock: nothing runs.
  void enqueue_held() {
    if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
    const CoreResult rc = enqueue();
    dsend_send_unlock();
    ASSERT_EQ(rc, RESULT_BUSY);
    EXPECT_STREQ(result_->error_text, DSEND_PENDING_TEXT);
  }
  ParentJobRef job_ref() {
    ParentJobRef ref{};
    memcpy(ref.guid, guid_, 16);
    snprintf(ref.task_id, sizeof ref.task_id, "%s", kTask);
    return ref;
  }
  SendStateRecord state() {
    SendStateRecord s{};
    EXPECT_EQ(send_state_record_read(guid_, &s), RESULT_SUCCESS);
    return s;
  }
  // The user's stop from inside the upload: the stopped state record and
  // the transfers the upload made (the caller frees them).
  void stop_during_upload(SendStateRecord* stopped, ObjectTransfer** transfers, size_t* count) {
    dsend_test_set_after_upload([](const uint8_t*) {
      bool delivered = true;
      EXPECT_EQ(dsend_stop(kTask, &delivered), RESULT_SUCCESS);
      EXPECT_FALSE(delivered);
    });
    EXPECT_EQ(enqueue(), RESULT_BUSY);
    dsend_test_set_after_upload(nullptr);
    *stopped = state();
    ASSERT_EQ(stopped->state, SEND_STATE_STOPPED);
    ASSERT_EQ(transfer_list_by_parent(kTask, transfers, count), RESULT_SUCCESS);
    ASSERT_GT(*count, 0u);
  }
  std::string task_message() {
    TestTaskState task;
    return test_task_read(kTask, &task) ? task.message : "";
  }
  bool handed_off() {
    ParentJobRef* jobs = nullptr;
    size_t count = 0;
    EXPECT_EQ(parent_jobs_list_open(&jobs, &count), RESULT_SUCCESS);
    bool open = false;
    for (size_t i = 0; i < count; i++) open = open || memcmp(jobs[i].guid, guid_, 16) == 0;
    free(jobs);
    bool intent = false;
    sent_intent_exists(guid_, &intent);
    return !open && intent;
  }
  int outbox_rows() {
    PendingTellRecord* rows = nullptr;
    int count = 0;
    EXPECT_EQ(pending_tell_list(nullptr, &rows, &count), RESULT_SUCCESS);
    int mine = 0;
    for (int i = 0; i < count; i++) mine += memcmp(rows[i].file_guid, guid_, 16) == 0;
    free(rows);
    return mine;
  }
  uint32_t accepted_tells() {
    uint32_t n = 0;
    for (const EncryptionKeyCoin& b : boxes_) n += beacon_tell_accepted(tells_, b.denomination, b.serial_number);
    return n;
  }
  void use_fake_clock() {
    g_fake_wall = kWall0;
    g_fake_mono = 1000000;
    dsend_test_set_clock(fake_wall, fake_mono);
  }
  // Held in the queue, then on the fake clock (callers check HasFatalFailure).
  void enqueue_held_on_fake_clock() {
    enqueue_held();
    if (HasFatalFailure()) return;
    use_fake_clock();
  }
  // The send is done: handed off, every one of the three recipients told.
  void expect_sent_to_all() {
    EXPECT_TRUE(handed_off());
    EXPECT_EQ(accepted_tells(), 3u);
    EXPECT_EQ(task_message(), "Message sent: 3/3 recipients accepted; Sent copy saved");
  }

  // Servers 4 and 5 of the registry (nodes 11 and 13) offered for uploads
  // too: where a slot can move.
  void offer_spare_servers() {
    RegistryServerList list{};
    RegistryOutcome outcome;
    ASSERT_EQ(registry_list_servers(false, &list, nullptr, &outcome), RESULT_SUCCESS);
    for (int i = 3; i < 5 && i < list.count; i++) {
      const std::string id = "spare" + std::to_string(i);
      RegistrySelectRequest select{id.c_str(), uint64_t(list.items[i].server_id), uint64_t(list.items[i].revision), 1};
      RegistryServer out;
      EXPECT_EQ(registry_select_upload(&select, &out, nullptr, &outcome), RESULT_SUCCESS) << outcome.message;
    }
    registry_server_list_free(&list);
  }
  // Records the plan of the nodes `nodes` for the send of `document` under
  // `guid` before its first run, as an earlier run would have: the registry
  // may then offer servers the plan does not use.
  void preplan(const uint8_t* guid, const std::vector<uint8_t>& document, const std::vector<int>& nodes) {
    ServerEndpoint plan[25];
    for (size_t s = 0; s < nodes.size(); s++) {
      NodeEndpoint node;
      ASSERT_EQ(transport_node_get_endpoint(nodes[s], &node), RESULT_SUCCESS);
      ASSERT_EQ(endpoint_init_node(&plan[s], uint8_t(nodes[s]), node.host, node.port), RESULT_SUCCESS);
    }
    const uint8_t *meta = nullptr, *body = nullptr;
    size_t meta_len = 0, body_len = 0;
    ASSERT_EQ(kwix_document_split(document.data(), document.size(), &meta, &meta_len, &body, &body_len),
              RESULT_SUCCESS);
    const uint64_t sizes[2] = {meta_len, body_len};
    std::vector<uint64_t> fees(nodes.size(), 0);  // locker funding off: the send pays nothing
    uint64_t inbox = 0;
    ASSERT_EQ(send_plan_record_endpoints(guid, plan, int(nodes.size()), uint8_t(kSenderDn), kSenderSn, sizes, 2,
                                         fees.data(), &inbox),
              RESULT_SUCCESS);
  }

  // Waits up to 30 s until some node stores the message's first part.
  bool wait_first_part_stored() {
    for (int i = 0; i < 1200; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      for (int node = 0; node < 25; node++) {
        ObjectServiceObject o;
        memset(&o, 0, sizeof o);
        if (object_service_object(svc_, node, guid_, 0, &o) == RESULT_SUCCESS && o.found) return true;
      }
    }
    return false;
  }

  BeaconService* beacons_ = nullptr;
  BeaconTellService* tells_ = nullptr;
  std::vector<EncryptionKeyCoin> boxes_;
  std::vector<RecipientEntry> entries_;
  uint8_t guid_[16];
  std::string body_, wallet_;
  std::vector<uint8_t> document_;
  std::unique_ptr<UploadResult> run_ = std::make_unique<UploadResult>();
  std::unique_ptr<TellSendResult> result_ = std::make_unique<TellSendResult>();
};

}  // namespace dsendtest
