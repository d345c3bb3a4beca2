// Test harness of the upload of a send (included by tests only): the
// transfer engine's fixture (simulated nodes with their object store, the
// transport pointed at them, the Mail wallet with the identity coin and a
// paying wallet, the transfer manager) plus the mail database in the same
// data folder, a parent job for one send and its task record.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/paths.h"
#include "core/task_file.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "directory/server_registry.h"
#include "directory/server_registry_db.h"
#include "kwix/kwix_outgoing.h"
#include "mail/file_upload.h"
#include "mail/kwix_body_test_support.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/stripe_staging.h"
#include "testing/log_test_support.h"
#include "transfer/object_cmd.h"
#include "transfer/object_receive.h"
#include "transfer/transfer_engine_test_support.h"

namespace uploadtest {

// Opens the registry in `dir` seeded with the mail nodes and leaves only the
// first `keep` of them selected for uploads (fewer servers, a quicker run).
inline void keep_registry_servers(const std::string& dir, int keep) {
  ASSERT_EQ(registry_open(dir.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(registry_seed_node_servers(), RESULT_SUCCESS);
  RegistryServerList list{};
  RegistryOutcome outcome;
  ASSERT_EQ(registry_list_servers(false, &list, nullptr, &outcome), RESULT_SUCCESS);
  for (int i = keep; i < list.count; i++) {
    const std::string id = "keep" + std::to_string(i);
    RegistrySelectRequest deselect{id.c_str(), uint64_t(list.items[i].server_id), uint64_t(list.items[i].revision), 0};
    RegistryServer out;
    EXPECT_EQ(registry_select_upload(&deselect, &out, nullptr, &outcome), RESULT_SUCCESS) << outcome.message;
  }
  registry_server_list_free(&list);
}

using mailtest::wire_body;

constexpr const char* kTask = "Dec-14-26_08-00-00-am-up01";

// The engine's fixture with the mail database in its data folder and the
// send worker free to run: the ground of the upload and queued-send tests.
class MailEngineFixture : public engine_test::EngineFixture {
 protected:
  void start_mail() {
    start(false);
    if (HasFatalFailure()) return;
    paths_data_dir_override(dir_.c_str());
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    start_manager();
    send_worker_stop_set(false);
  }
  void stop_mail() {
    send_worker_stop_set(false);
    transfer_manager_shutdown();
    policy_test_reset();
    ombrix_db_close();
    paths_data_dir_override(nullptr);
  }
  // Runs `body` in a child process on the database opened again there (the
  // parent's manager and database are closed first, as a crash would leave
  // them to the next process); the child exits 0 after it, 3 when it could
  // not open.
  template <typename Body>
  pid_t fork_on_reopened_db(Body body) {
    transfer_manager_shutdown();
    ombrix_db_close();
    const pid_t pid = fork();
    if (pid == 0) {
      if (ombrix_db_open(dir_.c_str(), nullptr, 0) != RESULT_SUCCESS || init_manager() != RESULT_SUCCESS) _exit(3);
      body();
      _exit(0);
    }
    return pid;
  }
  // The database and manager opened again, as the next process does.
  void reopen_mail() {
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    start_manager();
  }
};

class UploadFixture : public MailEngineFixture {
 protected:
  void SetUp() override {
    start_mail();
    if (HasFatalFailure()) return;
    crypto_random_fill(guid_, 16);
    const uint8_t request[] = {1, 2, 3};
    ASSERT_EQ(parent_create(guid_, kTask, request, sizeof request), RESULT_SUCCESS);
    ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
    wallet_ = dir_ + "/wallet";
  }
  void TearDown() override {
    testnet_set_knobs(net_, -1, &plain_knobs());
    stop_mail();
    EngineFixture::TearDown();
  }
  static const TestnetNodeKnobs& plain_knobs() {
    static TestnetNodeKnobs k = [] {
      TestnetNodeKnobs x;
      testnet_knobs_init(&x);
      return x;
    }();
    return k;
  }
  void set_node(int node, uint32_t delay_ms, bool down) {
    TestnetNodeKnobs k = plain_knobs();
    k.delay_ms = delay_ms;
    k.down = down ? 1 : 0;
    ASSERT_EQ(testnet_set_knobs(net_, node, &k), RESULT_SUCCESS);
  }
  // PUT_RANGE requests all 25 nodes have answered.
  uint32_t put_ranges_total() {
    uint32_t total = 0;
    for (int i = 0; i < 25; i++) total += object_service_served(svc_, i, OBJECT_CMD_PUT_RANGE);
    return total;
  }
  // The prep- folders under ObjectTransfers/<GUID>.
  int staging_folders() {
    char hex[33];
    hex_encode_upper(guid_, 16, hex);
    const std::string root = dir_ + "/ObjectTransfers/" + hex;
    int count = 0;
    if (DIR* d = opendir(root.c_str())) {
      while (dirent* e = readdir(d))
        if (strncmp(e->d_name, "prep-", 5) == 0) count++;
      closedir(d);
    }
    return count;
  }
  // Rebuilds the file from the objects the slots' nodes store, without the
  // parity stripe when `skip_parity` (or without data stripe 0).
  std::vector<uint8_t> rebuild_from_nodes(const uint8_t* nodes, int n, uint8_t file_type, uint64_t size,
                                          int missing) {
    std::vector<std::string> stored(25);
    const char* paths[25] = {};
    for (int s = 0; s < n; s++) {
      if (s == missing) continue;
      ObjectServiceObject o;
      memset(&o, 0, sizeof o);
      if (object_service_object(svc_, nodes[s], guid_, file_type, &o) != RESULT_SUCCESS || !o.found) continue;
      stored[s] = o.path;
      paths[s] = stored[s].c_str();
    }
    const std::string out = dir_ + "/rebuilt.bin";
    uint32_t rebuilt = 0;
    char error[256] = "";
    if (stripe_files_rebuild(paths, n - 1, n - 1, size, nullptr, out.c_str(), &rebuilt, error, sizeof error) !=
        RESULT_SUCCESS) {
      ADD_FAILURE() << error;
      return {};
    }
    return engine_test::read_file(out);
  }

  uint8_t guid_[16];
};

// A file request for the simulated nodes `nodes` (slot list of a node plan).
struct NodeFile {
  std::vector<uint8_t> bytes;
  std::vector<std::string> lockers;
  std::vector<const char*> locker_ptrs;
  FileUploadRequest q;

  NodeFile(const NodeFile&) = delete;
  NodeFile& operator=(const NodeFile&) = delete;
  NodeFile(const std::string& wallet, const uint8_t* guid, const std::vector<uint8_t>& nodes, size_t size,
           uint8_t file_type, uint32_t seed) {
    bytes = engine_test::pattern(size, seed);
    // The simulated nodes refuse an upload without a storage locker.
    for (size_t s = 0; s < nodes.size(); s++) lockers.push_back("TESTLOCKER-S" + std::to_string(s));
    for (auto& l : lockers) locker_ptrs.push_back(l.c_str());
    memset(&q, 0, sizeof q);
    wallet_ = wallet;
    q.wallet_path = wallet_.c_str();
    q.source_data = bytes.data();
    q.file_size = bytes.size();
    q.object_guid = guid;
    q.file_type = file_type;
    q.storage_class = 1;
    q.retention_seconds = 7 * 86400;
    for (size_t s = 0; s < nodes.size(); s++) q.slot_list[s] = nodes[s];
    q.server_count = int32_t(nodes.size());
    q.data_stripes = int32_t(nodes.size()) - 1;
    q.locker_codes = locker_ptrs.data();
    q.task_id = kTask;
    q.file_index = 0;
    q.file_count = 1;
    q.durable = 1;
  }
  std::string wallet_;
};

}  // namespace uploadtest
