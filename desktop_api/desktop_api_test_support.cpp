/*
 * Builds throw-away data folders and test networks for desktop core tests, and tears them down
 * again. One route prepares wallets, paths, transport and a ready context by hand; the other
 * leaves a nearly empty folder and a node list for the core's real init to work on. A child
 * process can join such a world through two text arguments. Helpers record worker waits and
 * received mail from other threads, so their shared state sits behind mutexes. Much of the set-up
 * is process-wide, which is why worlds must be stopped before the next one starts.
 */
#include "desktop_api/desktop_api_test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "coins/gate_hooks.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_listing.h"
#include "coins/wallet_registry.h"
#include "core/core_config.h"
#include "core/node_list.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/receiving.h"
#include "desktop_api/worker_wait.h"
#include "mail/mail_db.h"
#include "mail/product_hooks.h"
#include "mail/received_tells.h"
#include "testnet/beacon_service.h"
#include "testnet/coin_service.h"
#include "testnet/locker_service.h"

CoreResult DesktopTestWorld::start(const DesktopTestWorldOptions& options) {
  // Ends an earlier run of the same object first, so its folder, network and overrides are not
  // left behind.
  stop();
  data_root_ = test_make_temp_dir("desktop");
  if (data_root_.empty()) return RESULT_FILE_ERROR;
  // Set once there is a folder to remove and before the first step that can fail, because stop()
  // does nothing without it. A failure further down can then be undone by the single stop() call.
  started_ = true;
  // The start-up wiring of the real core: the wallet session behind the
  // write gate, and the mail layer's hooks.
  coins_install_gate_hooks();
  mail_install_product_hooks();
  client_data_ = data_root_ + "/Client_Data";
  CoreResult rc = bootstrap_wallets_dir(client_data_.c_str());
  if (rc == RESULT_SUCCESS) rc = wallet_create_named(wallets().c_str(), "Default");
  if (rc == RESULT_SUCCESS) rc = wallet_create_named(wallets().c_str(), "Mail");
  // Identity receiver locks in the test's own folder: parallel tests may
  // hold coins of one serial number.
  desktop_api_test_set_identity_lock_dir(data_root_.c_str());
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add(default_wallet().c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add(mail_wallet().c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = platform_set_data_dir(client_data_.c_str());
  if (rc == RESULT_SUCCESS && paths_install_dir_override(data_root_.c_str()) != 0) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS && options.start_network) {
    rc = sim_.start(options.net);
    // Recorded before the services start: if start_services fails, stop() still knows that the
    // simulator has to be stopped.
    network_ = rc == RESULT_SUCCESS;
    if (rc == RESULT_SUCCESS) rc = start_services(options);
  }
  if (rc == RESULT_SUCCESS && inproc_set_paths(client_data_.c_str(), transport()) != INPROC_OK) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS && options.open_mail_db) rc = ombrix_db_open(client_data_.c_str(), nullptr, 0);
  if (rc != RESULT_SUCCESS) {
    stop();
    return rc;
  }

  // No desktop_api_init runs on this route, so the fields it would fill are written by hand. The
  // two data-root copies hold the same path, and the flags below mirror what was really brought
  // up.
  memset(&context_, 0, sizeof context_);
  str_copy_trunc(context_.data_root, data_root_.c_str(), sizeof context_.data_root);
  str_copy_trunc(context_.data_root_in_use, data_root_.c_str(), sizeof context_.data_root_in_use);
  str_copy_trunc(context_.client_data_path, client_data_.c_str(), sizeof context_.client_data_path);
  // Zero is a valid file descriptor, so the zeroed record alone would claim an open lock file.
  context_.lock_fd = -1;
  // The same first number that init leaves behind, so task numbering matches a real start.
  context_.next_task_number = 1;
  context_.ready = 1;
  context_.services_started = 1;
  context_.transport_installed = network_ ? 1 : 0;
  context_.mail_db_open = ombrix_db_is_open() ? 1 : 0;
  context_flag_store(context_.locked, 0);
  return RESULT_SUCCESS;
}

// Undoes a full or partial start in dependency order: database and mail services first, then the
// network, then the service objects, and last the process-wide registry and path overrides. The
// folder is deleted after the database has closed and nothing points into it any more. A second
// call returns at once.
void DesktopTestWorld::stop() {
  if (!started_) return;
  started_ = false;
  ombrix_db_close();
  inproc_set_paths(nullptr, nullptr);
  testnet_mail_services_shutdown(&mail_);
  if (network_) sim_.stop();  // services are freed once the network stopped
  // Set by start_for_init, whereas network_ belongs to start(); a world has at most one of the two
  // networks.
  if (raw_net_) testnet_stop(raw_net_);
  raw_net_ = nullptr;
  network_ = false;
  stop_services();
  wallet_registry_clear();
  desktop_api_test_set_identity_lock_dir(nullptr);
  paths_install_dir_override(nullptr);
  platform_set_data_dir(nullptr);
  test_remove_tree(data_root_);
  // Leaves ready at 0, so the context no longer passes for a running core.
  memset(&context_, 0, sizeof context_);
  context_.lock_fd = -1;
}

namespace {

// The network argument of a start_for_init world.
constexpr char kNodeListWorld[] = "node-list";

}  // namespace

// Produces the pair that attach() reads: the data root, then "-" for no network, the node-list
// marker for a start_for_init world, or the simulator's own description.
std::vector<std::string> DesktopTestWorld::child_args() const {
  std::string net = "-";
  if (network_)
    net = sim_.child_world();
  else if (raw_net_)
    net = kNodeListWorld;
  return {data_root_, net};
}

CoreResult DesktopTestChildWorld::attach(const std::vector<std::string>& args, size_t at,
                                         const DesktopTestWorldOptions& options) {
  // Two entries are needed from position at. With three arguments, at = 1 passes (3 < 3 is false)
  // and at = 2 is refused (3 < 4).
  if (args.size() < at + 2 || args[at].empty()) return RESULT_INVALID_PARAM;
  data_root_ = args[at];
  const std::string& net = args[at + 1];
  coins_install_gate_hooks();
  mail_install_product_hooks();
  desktop_api_test_set_identity_lock_dir(data_root_.c_str());
  // The wallets are registered but not created: their folders belong to the world that the parent
  // process built.
  CoreResult rc = wallet_registry_add(default_wallet().c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add(mail_wallet().c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = platform_set_data_dir(client_data().c_str());
  if (rc == RESULT_SUCCESS && paths_install_dir_override(data_root_.c_str()) != 0) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS && net == kNodeListWorld) {
    // The core's own way: the transport reads the node list of the data folder.
    if (options.net.install_policy) rc = test_install_policy(options.net.policy);
    if (rc == RESULT_SUCCESS) rc = transport_get_ops(&node_list_ops_);
    if (rc == RESULT_SUCCESS) {
      // The core is handed the address of this member, so the object must outlive the use of the
      // transport.
      core_set_transport(&node_list_ops_);
      transport_ = &node_list_ops_;
    }
  } else if (rc == RESULT_SUCCESS && net != "-") {
    rc = sim_.attach(net, options.net);
    if (rc == RESULT_SUCCESS) transport_ = sim_.ops();
  }
  if (rc == RESULT_SUCCESS && inproc_set_paths(client_data().c_str(), transport_) != INPROC_OK) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS && options.open_mail_db) rc = ombrix_db_open(client_data().c_str(), nullptr, 0);
  return rc;
}

// Starts the services in sequence and stops at the first error. Those already running stay in the
// members, and the caller's stop() releases them.
CoreResult DesktopTestWorld::start_services(const DesktopTestWorldOptions& options) {
  CoreResult rc = testnet_coin_service_start(net(), &coins_);
  if (rc == RESULT_SUCCESS) rc = testnet_locker_service_start(net(), &lockers_);
  BeaconServiceKnobs knobs;
  beacon_service_knobs_init(&knobs);
  knobs.ping_window_ms = options.beacon_ping_window_ms;
  knobs.since_mode = options.beacon_since_mode;
  if (rc == RESULT_SUCCESS) rc = testnet_mail_services_start(net(), &knobs, data_root_.c_str(), &mail_);
  return rc;
}

void DesktopTestWorld::stop_services() {
  if (coins_) testnet_coin_service_free(coins_);
  if (lockers_) testnet_locker_service_free(lockers_);
  testnet_mail_services_free(&mail_);
  // Cleared so that a later start or stop does not see freed services.
  coins_ = nullptr;
  lockers_ = nullptr;
}

// Creates just the Client_Data folder and the network. Wallets, path overrides and the transport
// are left out, so that desktop_api_init has to set them up itself.
CoreResult DesktopTestWorld::start_for_init(const DesktopTestWorldOptions& options) {
  stop();
  data_root_ = test_make_temp_dir("desktop");
  if (data_root_.empty()) return RESULT_FILE_ERROR;
  started_ = true;
  client_data_ = data_root_ + "/Client_Data";
  desktop_api_test_set_identity_lock_dir(data_root_.c_str());
  CoreResult rc = os_mkdir_p(client_data_.c_str()) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  TestnetOptions net_options;
  testnet_options_init(&net_options);
  net_options.udp = options.net.udp ? 1 : 0;
  if (rc == RESULT_SUCCESS) rc = testnet_start(&net_options, &raw_net_);
  // Keeps stop() from stopping a network that never started.
  if (rc != RESULT_SUCCESS) raw_net_ = nullptr;
  if (rc == RESULT_SUCCESS) rc = start_services(options);
  // Needs the running network, since the list is written from raw_net_; the core's transport later
  // finds it in the data folder.
  if (rc == RESULT_SUCCESS) rc = testnet_write_node_list(raw_net_, (client_data_ + "/" NODE_LIST_FILE_NAME).c_str());
  if (rc != RESULT_SUCCESS) stop();
  return rc;
}

CoreResult DesktopTestWorld::start_in_process(const DesktopTestWorldOptions& options) {
  // Both variables must be in place before init runs, and they outlive this world:
  // StartedCoreTest::TearDown unsets them.
  setenv(DESKTOP_ENV_BOOT_HEALTH, "0", 1);
  setenv(DESKTOP_ENV_BOOT_RECOVERY, "0", 1);
  CoreResult rc = start_for_init(options);
  coins_install_gate_hooks();
  return rc;
}

// With start_network false, start() skips both the simulator and the services, and child_args()
// reports "-".
DesktopTestWorldOptions desktop_test_offline_options() {
  DesktopTestWorldOptions o;
  o.start_network = false;
  return o;
}

std::vector<std::string> desktop_test_coin_files(const std::string& folder) {
  char** names = nullptr;
  int count = wallet_list_bin_files(folder.c_str(), &names, 1 << 20);
  // The names are copied into strings before the list is freed, so the result does not depend on
  // it.
  std::vector<std::string> out(names, names + count);
  wallet_free_file_list(names, count);
  return out;
}

namespace {

// The wait hook takes no user pointer: the recorder's state is process-wide.
std::mutex g_wait_mutex;
std::string g_wait_worker;
std::vector<uint32_t> g_waits;

void record_wait(const char* worker, uint32_t seconds) {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  // Compares the text, not the pointer; waits of other workers are dropped.
  if (g_wait_worker != worker) return;
  g_waits.push_back(seconds);
}

}  // namespace

// Worker name and list are reset before the hook goes in, so no wait is judged against an earlier
// recorder's name. As the state is shared, one recorder can be in use at a time.
DesktopWaitRecorder::DesktopWaitRecorder(const char* worker) {
  {
    std::lock_guard<std::mutex> lock(g_wait_mutex);
    g_wait_worker = worker;
    g_waits.clear();
  }
  desktop_worker_test_set_ms_per_second(1);
  desktop_worker_test_set_wait_hook(record_wait);
  recording_ = true;
}

// Removes the hook and the time scale but keeps the list, so count() and waits() still answer
// afterwards.
void DesktopWaitRecorder::stop() {
  if (!recording_) return;
  recording_ = false;
  desktop_worker_test_set_wait_hook(nullptr);
  desktop_worker_test_set_ms_per_second(0);
}

size_t DesktopWaitRecorder::count() const {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  return g_waits.size();
}

// Returns a copy, which the caller can walk while a worker is still adding waits.
std::vector<uint32_t> DesktopWaitRecorder::waits() const {
  std::lock_guard<std::mutex> lock(g_wait_mutex);
  return g_waits;
}

// Differing mark or n gives a distinct GUID, and a higher n a later time: n = 3 puts 3 in the last
// GUID byte and gives timestamp 1760000003.
TellRecord desktop_test_tell(uint8_t mark, uint8_t n) {
  TellRecord t;
  memset(&t, 0, sizeof t);
  t.file_guid[0] = mark;
  t.file_guid[15] = n;
  t.sender_sn = 4242;
  t.sender_denomination = 1;
  t.timestamp = 1760000000 + n;
  return t;
}

DesktopApiCode DesktopTestRecipient::start(const std::string& root, DesktopApiResult* r) {
  desktop_api_test_set_identity_lock_dir(root.c_str());
  // Registered ahead of init, which keeps the callback, so mail stored during start-up is reported
  // too.
  desktop_api_set_mail_callback(&ctx_, on_mail, this);
  const DesktopApiCode code = desktop_api_init(&ctx_, root.c_str(), 0, nullptr, nullptr, r);
  desktop_api_set_mail_callback(&ctx_, on_mail, this);
  return code;
}

void DesktopTestRecipient::on_mail(void* user, const char* guid, uint32_t sender) {
  // A null GUID means that the mailbox changed without a new message; ignoring it keeps the last
  // GUID and sender.
  if (!guid) return;
  DesktopTestRecipient* self = static_cast<DesktopTestRecipient*>(user);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->guid_ = guid;
  self->sender_ = sender;
}

// Polls every 20 ms, because on_mail runs on a beacon thread and signals nothing. The GUID is
// checked before the deadline, so 0 seconds still makes one check, and mail that has already
// arrived returns at once.
bool DesktopTestRecipient::wait_for_mail(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (guid().empty()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string DesktopTestRecipient::guid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return guid_;
}

uint32_t DesktopTestRecipient::sender() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sender_;
}

void DesktopTestRecipient::stop() {
  desktop_api_beacon_stop(&ctx_);
  // The reason has to be in the record before desktop_api_shutdown is called.
  str_copy_trunc(ctx_.shutdown_reason, DESKTOP_SHUTDOWN_USER_REQUEST, sizeof ctx_.shutdown_reason);
  desktop_api_shutdown(&ctx_);
}

void StartedCoreTest::SetUp() {
  ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
  // Init keeps the mail callback it finds, so stray bytes here would survive as a function
  // pointer.
  memset(&ctx_, 0, sizeof ctx_);
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r));
  const std::string bank = world_.default_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 31000, 2, bank.c_str(), nullptr));
}

void StartedCoreTest::TearDown() {
  // The core shuts down while its folder and network still exist; world_.stop() removes both.
  desktop_api_shutdown(&ctx_);
  t10_session_test_reset();
  unsetenv(DESKTOP_ENV_BOOT_HEALTH);
  unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
  world_.stop();
}
