// Test support for the facade's tests (included by *_test.cpp only): a core
// that looks started without running start-up. It makes a temporary data
// root with Client_Data (Wallets with Default and Mail, Tasks, OldLogs),
// starts the simulated 25-node network with the process's node transport
// pointed at it, gives the in-process operations the folder and that
// transport, opens the mail database the way service start opens it, and
// fills a DesktopApiContext as a started core (ready, services started,
// transport installed, database open, not locked). The two wallets are
// registered, the path service's install folder is the data root, and the
// network serves coins, lockers, beacons with their Tell command, stripes,
// objects, directory records and key exchange.
//
// The data folder, transport slot, mail database and operation context are
// process-wide: one world per process (ctest runs each test in its own).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop_api/desktop_api_context.h"
#include "testing/fs_test_support.h"
#include "testnet/mail_services.h"
#include "testing/net_test_support.h"

struct TellRecord;
struct TestnetCoinService;
struct TestnetLockerService;

struct DesktopTestWorldOptions {
  bool start_network = true;  // false: no network, no transport (paths only)
  bool open_mail_db = true;
  SimNetConfig net;
  // Beacon knobs of the beacon service (its defaults unless changed).
  uint32_t beacon_ping_window_ms = 5000;
  uint8_t beacon_since_mode = 0;  // BEACON_SINCE_INCLUSIVE
};

class DesktopTestWorld {
 public:
  DesktopTestWorld() = default;
  ~DesktopTestWorld() { stop(); }
  DesktopTestWorld(const DesktopTestWorld&) = delete;
  DesktopTestWorld& operator=(const DesktopTestWorld&) = delete;

  // The first failing step's answer; on failure what started is stopped.
  CoreResult start(const DesktopTestWorldOptions& options = DesktopTestWorldOptions());
  // For a core that desktop_api_init starts itself: the data root with an
  // empty Client_Data, the network and its services, and the network's node
  // list written into Client_Data, so the core's own transport finds the
  // simulated nodes. Nothing of the core is started or filled.
  CoreResult start_for_init(const DesktopTestWorldOptions& options = DesktopTestWorldOptions());
  // start_for_init for a core started in this process: the boot health and
  // recovery passes switched off (child cores inherit that; the caller turns
  // them back on) and coin files written through the wallet gate.
  CoreResult start_in_process(const DesktopTestWorldOptions& options = DesktopTestWorldOptions());
  // Closes the database, clears the operation context and the data folder,
  // stops the network and removes the data root. Quiet when not started.
  void stop();
  // The world as arguments for a child program (DesktopTestChildWorld::attach
  // there): the data root, then the network as SimNet::child_world() gives
  // it, "node-list" for a start_for_init world (its Client_Data lists the
  // nodes) or "-" without one.
  std::vector<std::string> child_args() const;

  DesktopApiContext* context() { return &context_; }
  const std::string& data_root() const { return data_root_; }
  const std::string& client_data() const { return client_data_; }
  std::string wallets() const { return client_data_ + "/Wallets"; }
  std::string mail_wallet() const { return wallets() + "/Mail"; }
  std::string default_wallet() const { return wallets() + "/Default"; }
  SimNet* sim() { return &sim_; }
  Testnet* net() const { return raw_net_ ? raw_net_ : sim_.net(); }
  // The transport the operations send through; null without a network.
  TransportOps* transport() { return network_ ? sim_.ops() : nullptr; }
  TestnetCoinService* coins() const { return coins_; }
  TestnetLockerService* lockers() const { return lockers_; }
  BeaconService* beacons() const { return mail_.beacons; }
  DownloadService* stripes() const { return mail_.stripes; }
  ObjectService* objects() const { return mail_.objects; }

 private:
  DesktopApiContext context_{};
  std::string data_root_;
  std::string client_data_;
  CoreResult start_services(const DesktopTestWorldOptions& options);
  void stop_services();

  SimNet sim_;
  Testnet* raw_net_ = nullptr;  // the network of start_for_init
  TestnetCoinService* coins_ = nullptr;
  TestnetLockerService* lockers_ = nullptr;
  TestnetMailServices mail_;
  bool network_ = false;
  bool started_ = false;
};

// In a child program started over a parent's world: the process-wide set-up
// the world's start made there, redone here without making, starting or
// removing anything (the network and its knobs stay the parent's). Nothing
// is undone at the end: the child's process ends.
class DesktopTestChildWorld {
 public:
  DesktopTestChildWorld() = default;
  DesktopTestChildWorld(const DesktopTestChildWorld&) = delete;
  DesktopTestChildWorld& operator=(const DesktopTestChildWorld&) = delete;

  // From args[at] and args[at + 1] (the parent's child_args()): the write
  // gate's and the mail layer's hooks, the identity lock folder, the Default
  // and Mail wallets registered, the data folder and install folder, the
  // transport pointed at the parent's network as options.net says (a
  // start_for_init world's through its node list, as the core's own), the
  // in-process operations' folder and, with options.open_mail_db, the mail
  // database. The first failing step's answer.
  CoreResult attach(const std::vector<std::string>& args, size_t at = 0,
                    const DesktopTestWorldOptions& options = DesktopTestWorldOptions());

  const std::string& data_root() const { return data_root_; }
  std::string client_data() const { return data_root_ + "/Client_Data"; }
  std::string wallets() const { return client_data() + "/Wallets"; }
  std::string mail_wallet() const { return wallets() + "/Mail"; }
  std::string default_wallet() const { return wallets() + "/Default"; }
  // The transport the operations send through; null without a network.
  TransportOps* transport() { return transport_; }

 private:
  std::string data_root_;
  SimNet sim_;
  TransportOps node_list_ops_{};
  TransportOps* transport_ = nullptr;
};

// A gtest fixture around one world, started in SetUp with options().
class DesktopApiTest : public ::testing::Test {
 protected:
  virtual DesktopTestWorldOptions options() const { return DesktopTestWorldOptions(); }
  void SetUp() override { ASSERT_EQ(world_.start(options()), RESULT_SUCCESS); }
  void TearDown() override { world_.stop(); }

  DesktopApiContext* ctx() { return world_.context(); }

  DesktopTestWorld world_;
};

// World options for requests that need only the data folder: no network, no
// transport.
DesktopTestWorldOptions desktop_test_offline_options();

// The coin files of a wallet folder, in directory order.
std::vector<std::string> desktop_test_coin_files(const std::string& folder);

// Records the waits one named background worker reports while it lives, with
// a schedule second shortened to 1 ms. One recorder at a time per process.
class DesktopWaitRecorder {
 public:
  explicit DesktopWaitRecorder(const char* worker);
  ~DesktopWaitRecorder() { stop(); }
  DesktopWaitRecorder(const DesktopWaitRecorder&) = delete;
  DesktopWaitRecorder& operator=(const DesktopWaitRecorder&) = delete;
  // Removes the hook and restores the one-second second; quiet when stopped.
  void stop();
  size_t count() const;
  std::vector<uint32_t> waits() const;

 private:
  bool recording_ = false;
};

// A received Tell from mailbox 1.4242: file id `mark`, 0 x 14, `n`; timestamp
// 1760000000 + n; nothing else set.
TellRecord desktop_test_tell(uint8_t mark, uint8_t n);

// A recipient's core as a child process runs it: desktop_api_init over its
// own data root (the identity lock there too), with the mail callback set
// before and after init, recording the last message the core stored.
class DesktopTestRecipient {
 public:
  DesktopTestRecipient() = default;
  DesktopTestRecipient(const DesktopTestRecipient&) = delete;
  DesktopTestRecipient& operator=(const DesktopTestRecipient&) = delete;

  // desktop_api_init's answer; its message in `r`.
  DesktopApiCode start(const std::string& root, DesktopApiResult* r);
  // Polls up to `seconds` until a message was stored; false when none was.
  bool wait_for_mail(int seconds);
  std::string guid() const;  // hex; "" until a message is stored
  uint32_t sender() const;
  // Stops the beacon, then shuts the core down at the user's request.
  void stop();
  DesktopApiContext* context() { return &ctx_; }

 private:
  static void on_mail(void* user, const char* guid, uint32_t sender);
  DesktopApiContext ctx_{};
  mutable std::mutex mu_;
  std::string guid_;
  uint32_t sender_ = 0;
};

// A gtest fixture around a core that desktop_api_init starts over a
// start_for_init world (boot health and recovery passes off), whose Default
// wallet's Bank holds two 10 TK coins (denomination 1) the nodes know
// (serials from 31000).
// The core is shut down before the world stops.
class StartedCoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  DesktopTestWorld world_;
  DesktopApiContext ctx_;
};
