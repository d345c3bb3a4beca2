/*
 * Runs a simulated node network in the test process, points the real transport at it, and offers
 * helpers that send single requests directly or through the executor. SimNet::start() brings up
 * the network, the transport's operations and the slot in that order, and stop() takes them down
 * in reverse. child_world() and attach() carry the same network to a child process as text. The
 * unavailable flags are global to the process, so SimNet objects share them.
 */
#include "testing/net_test_support.h"

#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/executor.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"

namespace {

// Global because the node_available callback gets no SimNet. start() clears the flags and attach()
// fills them from the parent's text.
bool g_unavailable[TESTNET_NODE_COUNT];

// An index outside the network counts as available.
bool node_available(int node, void*) { return node < 0 || node >= TESTNET_NODE_COUNT || !g_unavailable[node]; }

}  // namespace

CoreResult test_install_policy(const TestPolicy& policy) {
  TimingPolicy p;
  // Starts from the defaults, so a kept field gets the default value and not that of a policy
  // installed earlier.
  policy_defaults(&p);
  if (policy.attempt_timeout_ms != 0)
    for (uint32_t& t : p.attempt_timeout_ms) t = policy.attempt_timeout_ms;
  // Here 0 is a real setting, so a negative value means keep; for the other fields 0 means keep.
  if (policy.early_finish_count >= 0) p.executor_early_finish_count = static_cast<uint32_t>(policy.early_finish_count);
  if (policy.early_finish_grace_ms != 0) p.executor_early_finish_grace_ms = policy.early_finish_grace_ms;
  if (policy.poll_interval_ms != 0) p.executor_poll_interval_ms = policy.poll_interval_ms;
  return policy_install(&p);
}

SimNetConfig test_net_tcp_only() {
  SimNetConfig config;
  config.udp = false;
  config.install_slot = false;
  return config;
}

CoreResult SimNet::start(const SimNetConfig& config) {
  // Makes a second start() on the same object begin from nothing.
  stop();
  CoreResult rc = RESULT_SUCCESS;
  // Nothing is running yet, so a refused policy can return without stop().
  if (config.install_policy && (rc = test_install_policy(config.policy)) != RESULT_SUCCESS) return rc;
  TestnetOptions options;
  testnet_options_init(&options);
  options.udp = config.udp ? 1 : 0;
  if ((rc = testnet_start(&options, &net_)) != RESULT_SUCCESS) {
    // Keeps stop() from being run later on a network that did not start.
    net_ = nullptr;
    return rc;
  }
  if (config.quiet_echo_times) transport_echo_times_set_autosave(false);
  // The network runs from here on, so each later failure goes through stop().
  if ((rc = transport_get_ops(&ops_)) != RESULT_SUCCESS) {
    stop();
    return rc;
  }
  // Set only once the operations are taken, because stop() releases them on this flag alone.
  have_ops_ = true;
  if ((rc = testnet_point_transport(net_)) != RESULT_SUCCESS) {
    stop();
    return rc;
  }
  // Clears what an earlier SimNet in this process may have set.
  for (bool& u : g_unavailable) u = false;
  // Goes into the table before the table goes into the slot, so the slot is never given one
  // without the override.
  if (config.availability_override) ops_.node_available = node_available;
  if (config.install_slot) {
    core_set_transport(&ops_);
    slot_ = true;
  }
  return RESULT_SUCCESS;
}

// The text is the address, a space, then the ports in node order. Ports 4001, 4002 and 4003 with
// node 1 unavailable read "4001,4002-,4003". attach() parses exactly this form, so the two must
// change together.
std::string SimNet::child_world() const {
  if (net_ == nullptr) return "";
  std::string text = testnet_address(net_);
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
    text += (i == 0 ? ' ' : ',') + std::to_string(testnet_node_port(net_, i));
    if (g_unavailable[i]) text += '-';  // reported unavailable
  }
  return text;
}

CoreResult SimNet::attach(const std::string& world, const SimNetConfig& config) {
  stop();
  std::istringstream in(world);
  std::string address, ports;
  if (!(in >> address >> ports)) return RESULT_INVALID_PARAM;
  // The text is parsed into locals first; apart from the stop() above, malformed text leaves the
  // process's transport and flags as they were.
  NodeEndpoint endpoints[TESTNET_NODE_COUNT] = {};
  bool unavailable[TESTNET_NODE_COUNT] = {};
  std::istringstream list(ports);
  std::string item;
  int n = 0;
  while (std::getline(list, item, ',')) {
    if (n >= TESTNET_NODE_COUNT || item.empty()) return RESULT_INVALID_PARAM;
    unavailable[n] = item.back() == '-';
    // atoi stops at the trailing dash, so "4002-" gives 4002. A lone "-" gives 0 and fails the
    // range check below.
    const int port = atoi(item.c_str());
    if (port <= 0 || port > 65535) return RESULT_INVALID_PARAM;
    endpoints[n].index = static_cast<uint8_t>(n);
    snprintf(endpoints[n].host, sizeof endpoints[n].host, "%s", address.c_str());
    endpoints[n].port = static_cast<uint16_t>(port);
    endpoints[n].valid = 1;
    ++n;
  }
  // Too many ports are refused in the loop, too few here.
  if (n != TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  CoreResult rc = RESULT_SUCCESS;
  if (config.install_policy && (rc = test_install_policy(config.policy)) != RESULT_SUCCESS) return rc;
  if (config.quiet_echo_times) transport_echo_times_set_autosave(false);
  if ((rc = transport_get_ops(&ops_)) != RESULT_SUCCESS) return rc;
  have_ops_ = true;
  // The endpoints are set one by one; when one is refused, stop() releases the operations taken
  // above.
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i)
    if ((rc = transport_node_set_endpoint(i, &endpoints[i])) != RESULT_SUCCESS) {
      stop();
      return rc;
    }
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) g_unavailable[i] = unavailable[i];
  if (config.availability_override) ops_.node_available = node_available;
  if (config.install_slot) {
    core_set_transport(&ops_);
    slot_ = true;
  }
  return RESULT_SUCCESS;
}

// Empties the slot before releasing the operations it points to, and stops the network last. Each
// flag is cleared on the way, so a second call does nothing. After attach() net_ is null, so a
// child leaves its parent's network running.
void SimNet::stop() {
  if (slot_) core_set_transport(nullptr);
  slot_ = false;
  if (have_ops_) transport_release_ops();
  have_ops_ = false;
  if (net_ != nullptr) testnet_stop(net_);
  net_ = nullptr;
}

CoreResult SimNet::change_knobs(int node, void (*change)(TestnetNodeKnobs*)) {
  // A negative node applies the change to each node in turn. It ends at the first failure, and the
  // nodes before that one keep their change.
  if (node < 0) {
    for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
      CoreResult rc = change_knobs(i, change);
      if (rc != RESULT_SUCCESS) return rc;
    }
    return RESULT_SUCCESS;
  }
  TestnetNodeKnobs k;
  // Reads the current knobs first, so the ones that `change` leaves alone keep their values.
  CoreResult rc = testnet_get_knobs(net_, node, &k);
  if (rc != RESULT_SUCCESS) return rc;
  change(&k);
  return testnet_set_knobs(net_, node, &k);
}

void SimNet::set_unavailable(int node, bool unavailable) {
  // An index out of range is ignored. The flag affects this process's transport only when the
  // configuration asked for the override, but child_world() writes it out either way.
  if (node >= 0 && node < TESTNET_NODE_COUNT) g_unavailable[node] = unavailable;
}

uint32_t SimNet::requests(int node) const {
  // Starts at zero because the call's answer is not checked: a call that fills in nothing counts
  // as no requests.
  TestnetNodeStats s{};
  testnet_node_stats(net_, node, &s);
  return s.requests;
}

uint32_t SimNet::total_requests() const {
  uint32_t n = 0;
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) n += requests(i);
  return n;
}

TestNodeAnswer test_node_call(const Testnet* net, int node, uint8_t group, uint8_t command,
                              const std::vector<uint8_t>& payload, const KeyMaterial* key, uint32_t timeout_ms) {
  TestNodeAnswer a;
  NodeRequest r;
  // The request stays alive until the answer is parsed, because the parser takes it too. Its
  // payload is therefore freed on both ways out of this function.
  node_request_init(&r);
  r.node_index = static_cast<uint8_t>(node);
  r.group = group;
  r.command = command;
  // Without a key the encryption type stays as node_request_init left it.
  if (key != nullptr) {
    r.enc_type = key->kind;
    r.key = key;
  }
  node_request_set_payload(&r, payload.data(), payload.size());
  uint8_t* frame = nullptr;
  size_t n = 0;
  a.rc = kaldu_frame_build_request(&r, &frame, &n);
  if (a.rc != RESULT_SUCCESS) {
    node_request_free_payload(&r);
    return a;
  }
  NodeEndpoint e;
  memset(&e, 0, sizeof e);
  e.index = static_cast<uint8_t>(node);
  str_copy_trunc(e.host, testnet_address(net), sizeof e.host);
  e.port = testnet_node_port(net, node);
  e.valid = 1;
  TransportResult tr;
  transport_result_init(&tr);
  // a.rc is overwritten by building, sending and parsing in turn, and a later step runs only after
  // success, so the caller sees the first failure.
  a.rc = transport_tcp_request_checked(&e, frame, n, timeout_ms, 0, 0, &tr);
  kaldu_frame_free(frame, n);
  if (a.rc == RESULT_SUCCESS) {
    NodeResponse resp;
    a.rc = kaldu_frame_parse_response(tr.response, tr.response_len, &r, &resp);
    if (a.rc == RESULT_SUCCESS) {
      a.status = resp.status;
      a.proof_result = resp.proof_result;
      // The body is copied out before the response's own buffer is freed.
      a.body.assign(resp.body, resp.body + resp.body_len);
      node_response_free_body(&resp);
    }
  }
  transport_result_free(&tr);
  node_request_free_payload(&r);
  return a;
}

CoreResult test_net_register_coins(Testnet* net, std::initializer_list<const CoinRecord*> coins) {
  for (const CoinRecord* c : coins) {
    // Coins registered before a failing one stay registered.
    CoreResult rc = testnet_register_coin(net, c->denomination, c->serial_number, c->an);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

namespace {

// Moves a built frame into a vector and frees the original, passing the builder's answer through.
// A builder that fails and leaves the null pointer and zero length its caller set gives an empty
// vector.
CoreResult take_frame(CoreResult rc, uint8_t* frame, size_t length, std::vector<uint8_t>* out) {
  out->assign(frame, frame + length);
  kaldu_frame_free(frame, length);
  return rc;
}

}  // namespace

CoreResult test_build_request_frame(NodeRequest* request, std::vector<uint8_t>* out) {
  uint8_t* frame = nullptr;
  size_t length = 0;
  CoreResult rc = kaldu_frame_build_request(request, &frame, &length);
  return take_frame(rc, frame, length, out);
}

CoreResult test_build_hv2_request_frame(const KalduHv2Params* params, std::vector<uint8_t>* out) {
  uint8_t* frame = nullptr;
  size_t length = 0;
  CoreResult rc = kaldu_frame_build_hv2_request(params, &frame, &length);
  return take_frame(rc, frame, length, out);
}

CoreResult test_start_tcp_net_in(SimNet* sim, const std::string& data_dir) {
  if (sim == nullptr || data_dir.empty()) return RESULT_INVALID_PARAM;
  // The data folder is set before the start, and it stays set when the start fails.
  platform_set_data_dir(data_dir.c_str());
  return sim->start(test_net_tcp_only());
}

TestExecutorReply test_executor_call(int node, uint8_t group, uint8_t command, const std::vector<uint8_t>& payload,
                                     ExecutorOptions* options, bool gated) {
  NodeResult r;
  executor_result_init(&r);
  TestExecutorReply out;
  out.rc = gated
               ? executor_run_single(node, group, command, payload.data(), payload.size(), options, &r)
               : executor_send_one(node, nullptr, group, command, payload.data(), nullptr, payload.size(), options, &r);
  out.answered = r.answered != 0;
  out.status = r.status;
  out.unauthenticated_status = r.unauthenticated_status;
  // The body is copied only while the record holds a response, and before the release below.
  if (r.response_held && r.response.body != nullptr)
    out.body.assign(r.response.body, r.response.body + r.response.body_len);
  executor_result_release(&r);
  return out;
}

CoreResult test_coin_keyed_options(ExecutorOptions* options, TransportOps* ops, uint32_t timeout_ms,
                                   int8_t denomination, uint32_t serial, const uint8_t ans[][16]) {
  // Must come first, since it sets up the whole structure. The options then keep the `ops`
  // pointer, so the table has to outlive them.
  executor_options_init(options);
  options->transport = ops;
  options->timeout_ms = timeout_ms;
  return executor_options_set_coin_material(options, denomination, serial, ans, true);
}

CoreResult test_register_patterned_coin(Testnet* net, int8_t denomination, uint32_t serial, uint8_t step,
                                        uint8_t ans[][16]) {
  // With step 10, node 2 has 2 * 10 + 3 + 1 = 24 at byte 3. Values wrap at 256, so with step 16
  // node 16 would repeat node 0's numbers; choose a step that keeps the nodes apart.
  for (int i = 0; i < TESTNET_NODE_COUNT; i++)
    for (int j = 0; j < 16; j++) ans[i][j] = static_cast<uint8_t>(i * step + j + 1);
  return testnet_register_coin(net, denomination, serial, ans);
}
