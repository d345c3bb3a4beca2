// Test support: the simulated 25-node network with the process's real node
// transport pointed at it, in one call. A test (or a fixture) holds a SimNet,
// calls start() in its set-up and stop() (or lets the destructor stop it) in
// its tear-down; services the test starts on net() are its own to stop. The
// transport, its slot and the timing policy are process-wide: one SimNet at
// a time per process (each ctest test runs in its own process).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/coin_status.h"
#include "core/node_crypto.h"
#include "core/result.h"
#include "core/transport.h"
#include "testnet/testnet.h"

// A timing policy for tests. Fields left at their "keep" value keep the
// default policy's value.
struct TestPolicy {
  uint32_t attempt_timeout_ms = 3000;  // every operation's attempt time-out; 0 keeps
  // Answers the executor waits for before finishing early; 0 waits for every
  // node (up to the time-out), so a slow machine never turns a late answer
  // into a cut-off one. -1 keeps.
  int early_finish_count = 0;
  uint32_t early_finish_grace_ms = 0;  // 0 keeps
  uint32_t poll_interval_ms = 10;      // 0 keeps
};
// Installs the defaults changed by `policy`; the policy_install answer.
CoreResult test_install_policy(const TestPolicy& policy = TestPolicy());

struct SimNetConfig {
  bool udp = true;               // the nodes listen on UDP too (testnet option)
  bool install_slot = true;      // the transport goes into the slot (core_set_transport)
  bool quiet_echo_times = true;  // the transport does not save echo times
  bool install_policy = false;   // test_install_policy(policy) before the start
  TestPolicy policy;
  // The transport asks SimNet whether a node is available (set_unavailable).
  bool availability_override = false;
};

// The configuration of tests that ask the nodes through their own calls: the
// nodes serve TCP only and the slot stays empty.
SimNetConfig test_net_tcp_only();

class SimNet {
 public:
  SimNet() = default;
  ~SimNet() { stop(); }
  SimNet(const SimNet&) = delete;
  SimNet& operator=(const SimNet&) = delete;

  // Starts a network on its own loopback address, takes the real transport's
  // operations, points them at the network's 25 nodes and (by default)
  // installs them in the slot. The first failing step's answer; on failure
  // nothing stays started.
  CoreResult start(const SimNetConfig& config = SimNetConfig());
  // Empties the slot (if this filled it), releases the transport and stops
  // the network. Quiet when not started.
  void stop();

  // The running network as one argument for a child program (its address,
  // each node's port and the nodes set unavailable), for attach() there.
  std::string child_world() const;
  // In a child program: points the real transport at the network the
  // parent's child_world() names, as start() would with `config`, without
  // starting a network (net() stays null).
  CoreResult attach(const std::string& world, const SimNetConfig& config = SimNetConfig());

  Testnet* net() const { return net_; }
  TransportOps* ops() { return &ops_; }
  const char* address() const { return testnet_address(net_); }

  // Changes one node's knobs in place (node -1: each node's own knobs).
  CoreResult change_knobs(int node, void (*change)(TestnetNodeKnobs*));
  // With availability_override: the transport reports the node unavailable.
  void set_unavailable(int node, bool unavailable);
  // Requests a node (or all 25 nodes together) have received.
  uint32_t requests(int node) const;
  uint32_t total_requests() const;

 private:
  Testnet* net_ = nullptr;
  TransportOps ops_{};
  bool have_ops_ = false;
  bool slot_ = false;
};

// Registers each coin's numbers on every node of the network; the first
// failing answer.
CoreResult test_net_register_coins(Testnet* net, std::initializer_list<const CoinRecord*> coins);

// One request straight to one simulated node over TCP, without the executor:
// the frame is built here (encrypted with `key`, plain without one), sent to
// the node's port on the network's address, and the answer parsed.
struct TestNodeAnswer {
  CoreResult rc = RESULT_ERROR;  // sending or parsing; RESULT_SUCCESS when an answer was read
  uint8_t status = 0;
  uint32_t proof_result = 0;  // KALDU_PROOF_*
  std::vector<uint8_t> body;
};
TestNodeAnswer test_node_call(const Testnet* net, int node, uint8_t group, uint8_t command,
                              const std::vector<uint8_t>& payload, const KeyMaterial* key, uint32_t timeout_ms = 10000);

struct KalduHv2Params;
struct NodeRequest;

// A request frame built by kaldu_frame_build_request (or, for an HV2 request,
// kaldu_frame_build_hv2_request) copied into *out; the builder's answer.
CoreResult test_build_request_frame(NodeRequest* request, std::vector<uint8_t>* out);
CoreResult test_build_hv2_request_frame(const KalduHv2Params* params, std::vector<uint8_t>* out);

// Makes `data_dir` the process's data folder, then starts `sim` serving TCP
// only (test_net_tcp_only): RESULT_INVALID_PARAM when there is no folder, else
// the start's answer.
CoreResult test_start_tcp_net_in(SimNet* sim, const std::string& data_dir);

struct ExecutorOptions;

// One command to one node through the executor, as a test sees it.
struct TestExecutorReply {
  CoreResult rc = RESULT_ERROR;  // the executor's answer
  bool answered = false;         // an authenticated reply was accepted
  uint8_t status = 0;            // of the accepted reply
  uint8_t unauthenticated_status = 0;
  std::vector<uint8_t> body;  // the accepted reply's body; empty without
};
// Sends `payload` as group/command to `node` with `options` (transport,
// time-out and keys are the caller's): through the wallet gate
// (executor_run_single) or, with `gated` false, straight to the node
// (executor_send_one). The node's record is released here.
TestExecutorReply test_executor_call(int node, uint8_t group, uint8_t command, const std::vector<uint8_t>& payload,
                                     ExecutorOptions* options, bool gated = true);

// Initialises `options` for calls over `ops` waiting up to `timeout_ms`,
// keyed (type 1) by the coin denomination.serial whose numbers on the nodes
// are `ans`; the keying's answer.
CoreResult test_coin_keyed_options(ExecutorOptions* options, TransportOps* ops, uint32_t timeout_ms,
                                   int8_t denomination, uint32_t serial, const uint8_t ans[][16]);

// Gives the coin denomination.serial simple numbers in `ans` (node i, byte
// j: i * step + j + 1) and registers them on every node of `net`.
CoreResult test_register_patterned_coin(Testnet* net, int8_t denomination, uint32_t serial, uint8_t step,
                                        uint8_t ans[][16]);
