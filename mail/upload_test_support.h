// Test harness of the upload of a send (included by tests only): the
// transfer engine's fixture (simulated nodes with their object store, the
// transport pointed at them, the Mail wallet with the identity coin and a
// paying wallet, the transfer manager) plus the mail database in the same
// data folder, a parent job for one send and its task record; and the child
// program's side, which runs a send as the next process of that folder.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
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
#include "testing/net_test_support.h"
#include "testing/process_test_support.h"
#include "transfer/object_cmd.h"
#include "transfer/object_receive.h"
#include "transfer/transfer_engine_test_support.h"
#include "transfer/transfer_manager.h"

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

// A child's answer when its set-up failed (it prints the failing step).
constexpr int kChildSetUpFailed = 3;

// In a child program started by MailEngineFixture::start_child: the
// fixture's process-wide set-up redone over the parent's data folder and
// nodes (the write gate's hooks, the Mail and paying wallets registered, the
// transport pointed at the parent's nodes as the fixture points it, the mail
// database and the transfer manager, retrying quickly). Nothing is made,
// started on the network or undone: the nodes and their knobs stay the
// parent's, and the child's process ends without tearing down.
class MailChild {
 public:
  // From args[0] (data folder) and args[1] (engine_test::world_of); false,
  // with the failing step printed, when a step fails.
  bool attach(const std::vector<std::string>& args) {
    if (args.size() < 2) return failed("arguments", RESULT_INVALID_PARAM);
    dir_ = args[0];
    CoreResult rc = platform_set_data_dir(dir_.c_str());
    if (rc != RESULT_SUCCESS) return failed("data folder", rc);
    if (paths_data_dir_override(dir_.c_str()) != 0) return failed("data folder override", RESULT_ERROR);
    coins_install_gate_hooks();
    for (const char* wallet : {"/Wallets/Mail", "/wallet"})
      if ((rc = wallet_registry_add((dir_ + wallet).c_str(), 0)) != RESULT_SUCCESS) return failed(wallet, rc);
    SimNetConfig config;
    config.install_slot = false;  // the fixture hands the operations to each call
    if ((rc = net_.attach(args[1], config)) != RESULT_SUCCESS) return failed("nodes", rc);
    char db[MAIL_DB_PATH_SIZE];
    if ((rc = ombrix_db_open(dir_.c_str(), db, sizeof db)) != RESULT_SUCCESS) return failed("mail database", rc);
    transfer_manager_test_set_retry_base_ms(20);
    transfer_manager_install_default_runners();
    if ((rc = transfer_manager_init(db, net_.ops())) != RESULT_SUCCESS) return failed("transfer manager", rc);
    return true;
  }
  // The server registry of the folder, opened as keep_registry_servers left it.
  bool open_registry() {
    const CoreResult rc = registry_open(dir_.c_str());
    return rc == RESULT_SUCCESS || failed("server registry", rc);
  }
  const std::string& dir() const { return dir_; }
  TransportOps* ops() { return net_.ops(); }

 private:
  static bool failed(const char* step, CoreResult rc) {
    printf("child set-up failed at %s: result %d\n", step, int(rc));
    return false;
  }
  std::string dir_;
  SimNet net_;
};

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
  // Starts the child body `name` over this fixture's world (MailChild::attach
  // there: the data folder and the simulated nodes) with the arguments
  // `more`, as the next process of the data folder: the parent's manager and
  // database are closed first, as a crash would leave them to it. Its output
  // goes to child_log(name). With `ready_fd` the child is started
  // signalling (test_child_start_signalling). The pid, or -1.
  pid_t start_child(const char* name, const std::vector<std::string>& more, int* ready_fd = nullptr) {
    transfer_manager_shutdown();
    ombrix_db_close();
    std::vector<std::string> args = {dir_, engine_test::world_of(net_)};
    args.insert(args.end(), more.begin(), more.end());
    unlink(child_log(name).c_str());  // each start's output its own
    if (ready_fd) return test_child_start_signalling(name, args, child_log(name), ready_fd);
    return test_child_start(name, args, child_log(name));
  }
  std::string child_log(const char* name) const { return dir_ + "/child-" + name + ".log"; }
  // What the child `name` printed, for a failure message.
  std::string child_printed(const char* name) const { return test_read_file(child_log(name)); }
  // Waits up to 30 s until no transfer worker holds a transfer (running it,
  // or waiting to retry it): what a later attempt in the same process finds
  // once the workers' own retries have run out.
  void wait_no_transfer_worker() {
    int active = transfer_manager_test_active_count();
    for (int i = 0; i < 600 && active > 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      active = transfer_manager_test_active_count();
    }
    ASSERT_EQ(active, 0) << "transfers still held by their workers after 30 s";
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
