/*
 * Runs a simulated network for tests and points the core's transport at it. Start installs the
 * timing policy, starts the network, fetches the transport ops, aims the transport and, if asked,
 * fills the core's slot; stop clears the slot, releases the ops and stops the network. slot_,
 * have_ops_ and net_ record how far start came, so stop also works after a partial start. Node
 * availability lives in one file-wide table that all SimNet objects share and start resets.
 */
#include "testnet/net_test_support.h"

#include "core/timing_policy.h"
#include "core/transport_slot.h"

namespace {

bool g_unavailable[TESTNET_NODE_COUNT];

// An index outside the table counts as available, so the range test must come before the array
// read.
bool node_available(int node, void*) { return node < 0 || node >= TESTNET_NODE_COUNT || !g_unavailable[node]; }

}  // namespace

CoreResult test_install_policy(const TestPolicy& policy) {
  TimingPolicy p;
  policy_defaults(&p);
  if (policy.attempt_timeout_ms != 0)
    for (uint32_t& t : p.attempt_timeout_ms) t = policy.attempt_timeout_ms;
  // Here a negative value keeps the default, unlike the zero used by the other fields, because 0
  // is a count a test may ask for.
  if (policy.early_finish_count >= 0) p.executor_early_finish_count = static_cast<uint32_t>(policy.early_finish_count);
  if (policy.early_finish_grace_ms != 0) p.executor_early_finish_grace_ms = policy.early_finish_grace_ms;
  if (policy.poll_interval_ms != 0) p.executor_poll_interval_ms = policy.poll_interval_ms;
  return policy_install(&p);
}

CoreResult SimNet::start(const SimNetConfig& config) {
  stop();
  CoreResult rc = RESULT_SUCCESS;
  if (config.install_policy && (rc = test_install_policy(config.policy)) != RESULT_SUCCESS) return rc;
  TestnetOptions options;
  testnet_options_init(&options);
  options.udp = config.udp ? 1 : 0;
  if ((rc = testnet_start(&options, &net_)) != RESULT_SUCCESS) {
    net_ = nullptr;
    return rc;
  }
  if (config.quiet_echo_times) transport_echo_times_set_autosave(false);
  if ((rc = transport_get_ops(&ops_)) != RESULT_SUCCESS) {
    stop();
    return rc;
  }
  have_ops_ = true;
  if ((rc = testnet_point_transport(net_)) != RESULT_SUCCESS) {
    stop();
    return rc;
  }
  for (bool& u : g_unavailable) u = false;
  if (config.availability_override) ops_.node_available = node_available;
  if (config.install_slot) {
    core_set_transport(&ops_);
    slot_ = true;
  }
  return RESULT_SUCCESS;
}

void SimNet::stop() {
  if (slot_) core_set_transport(nullptr);
  slot_ = false;
  if (have_ops_) transport_release_ops();
  have_ops_ = false;
  if (net_ != nullptr) testnet_stop(net_);
  net_ = nullptr;
}

CoreResult SimNet::change_knobs(int node, void (*change)(TestnetNodeKnobs*)) {
  // A negative node means all nodes. The first failure ends the loop, and the nodes before it keep
  // their changed knobs.
  if (node < 0) {
    for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
      CoreResult rc = change_knobs(i, change);
      if (rc != RESULT_SUCCESS) return rc;
    }
    return RESULT_SUCCESS;
  }
  TestnetNodeKnobs k;
  CoreResult rc = testnet_get_knobs(net_, node, &k);
  if (rc != RESULT_SUCCESS) return rc;
  change(&k);
  return testnet_set_knobs(net_, node, &k);
}

void SimNet::set_unavailable(int node, bool unavailable) {
  if (node >= 0 && node < TESTNET_NODE_COUNT) g_unavailable[node] = unavailable;
}

uint32_t SimNet::requests(int node) const {
  TestnetNodeStats s{};
  testnet_node_stats(net_, node, &s);
  return s.requests;
}

uint32_t SimNet::total_requests() const {
  uint32_t n = 0;
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) n += requests(i);
  return n;
}
