// Test-only fixture for content-server sessions: 25 simulated nodes serving
// the key exchange (their secrets set for the server key), the content-server
// double on the same loopback address redeeming tickets through JKX-REDEEM,
// the node transport pointed at the nodes, and a data folder of the test's
// own. The session-opening callback runs the real key exchange keyed by a
// type-1 key coin (no wallet needed) with the owner coin as ticket coin.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/gate_hooks.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/session_cache.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testnet/testnet.h"

namespace session_test {

inline std::string make_temp_dir(const char* tag) {
  const char* base = getenv("OMBRIX_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  mkdir(root.c_str(), 0700);
  std::string tmpl = root + "/" + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return std::string();
  return buf.data();
}

inline CoinRecord make_coin(int8_t denomination, uint32_t serial, uint8_t salt) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial;
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    for (int j = 0; j < COIN_AN_SIZE; j++) c.an[i][j] = (uint8_t)(salt + i * 7 + j * 13);
  return c;
}

inline CoreResult coin_key(int node, KeyMaterial* out, void* user) {
  const CoinRecord* c = static_cast<const CoinRecord*>(user);
  memset(out, 0, sizeof *out);
  out->kind = ENC_TYPE_KEY_COIN;
  out->denomination_a = c->denomination;
  out->serial_a = c->serial_number;
  memcpy(out->key_a, c->an[node], 16);
  return RESULT_SUCCESS;
}

class SessionNet : public ::testing::Test {
 protected:
  static constexpr uint8_t kKeyId = 2;
  static constexpr uint8_t kNodeId = 7;

  void SetUp() override { start_all(true); }
  void TearDown() override { stop_all(); }

  // `with_redeemer`: the double redeems tickets (else ticket sessions stay tentative).
  void start_all(bool with_redeemer) {
    dir_ = make_temp_dir("sess");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    coins_install_gate_hooks();
    TestnetOptions o;
    testnet_options_init(&o);
    o.udp = 0;
    ASSERT_EQ(testnet_start(&o, &net_), RESULT_SUCCESS);
    ASSERT_EQ(jkx_service_start(net_, &svc_), RESULT_SUCCESS);
    ASSERT_EQ(transport_get_ops(&ops_), RESULT_SUCCESS);
    for (int i = 0; i < TRANSPORT_NODE_COUNT; i++) {
      NodeEndpoint e;
      memset(&e, 0, sizeof e);
      e.index = (uint8_t)i;
      str_copy_trunc(e.host, testnet_address(net_), sizeof e.host);
      e.port = testnet_node_port(net_, i);
      e.valid = 1;
      ASSERT_EQ(transport_node_set_endpoint(i, &e), RESULT_SUCCESS);
    }
    core_set_transport(&ops_);
    jkx_unregistered_clear();

    server_ = make_coin(2, 0x1234, 0x21);
    key_coin_ = make_coin(1, 777, 0x55);
    owner_ = make_coin(3, 90001, 0x77);
    for (const CoinRecord* c : {&server_, &key_coin_, &owner_})
      ASSERT_EQ(testnet_register_coin(net_, c->denomination, c->serial_number, c->an), RESULT_SUCCESS);

    ContentServerOptions so;
    content_server_options_init(&so);
    str_copy_trunc(so.address, testnet_address(net_), sizeof so.address);
    ASSERT_EQ(server_identity_pack((uint8_t)server_.denomination, server_.serial_number, so.cs_id), RESULT_SUCCESS);
    memcpy(cs_id_, so.cs_id, 16);
    so.key_id = kKeyId;
    so.node_id = kNodeId;
    for (int i = 0; i < JKX_NODE_COUNT; i++)
      for (int j = 0; j < JKX_SECRET_LEN; j++) so.secrets[i][j] = (uint8_t)(i * 31 + j * 3 + 9);
    for (int i = 0; i < JKX_NODE_COUNT; i++)
      ASSERT_EQ(jkx_service_set_secret(svc_, i, so.cs_id, kKeyId, so.secrets[i]), RESULT_SUCCESS);
    memset(&call_, 0, sizeof call_);
    call_.transport = &ops_;
    call_.enc_type = ENC_TYPE_KEY_COIN;
    call_.key_provider = coin_key;
    call_.key_provider_user = &server_;
    call_.timeout_ms = 5000;
    if (with_redeemer) {
      so.redeem = redeem;
      so.redeem_user = this;
    }
    ASSERT_EQ(content_server_start(&so, &server_double_), RESULT_SUCCESS);

    endpoint_clear(&ep_);
    ep_.kind = ENDPOINT_KIND_SERVER;
    ep_.profile = ENDPOINT_PROFILE_SERVER;
    ep_.source = ENDPOINT_SOURCE_USER;
    ep_.node_index = ENDPOINT_NO_NODE;
    ASSERT_EQ(endpoint_set_identity(&ep_, (uint8_t)server_.denomination, server_.serial_number), RESULT_SUCCESS);
    str_copy_trunc(ep_.host, content_server_address(server_double_), sizeof ep_.host);
    str_copy_trunc(ep_.literal, content_server_address(server_double_), sizeof ep_.literal);
    ep_.port = content_server_port(server_double_);
    ep_.key_id = kKeyId;
    ep_.node_id = kNodeId;
  }

  void stop_all() {
    if (server_double_) content_server_stop(server_double_);
    server_double_ = nullptr;
    core_set_transport(nullptr);
    transport_release_ops();
    if (net_) testnet_stop(net_);
    net_ = nullptr;
    if (svc_) jkx_service_stop(svc_);
    svc_ = nullptr;
    platform_set_data_dir(nullptr);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The double's redeem function: JKX-REDEEM keyed by the server's identity coin.
  static int redeem(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
    SessionNet* t = static_cast<SessionNet*>(user);
    JkxRedeemResult tally;
    JkxRedeemNode n[JKX_NODE_COUNT];
    if (jkx_redeem_tickets(tickets, den, sn, &t->call_, &tally, n) != RESULT_SUCCESS) return 1;
    for (int i = 0; i < 25; i++) {
      nodes[i].answered = n[i].status >= 0;
      nodes[i].success = n[i].success;
      nodes[i].denomination = n[i].denomination;
      nodes[i].serial_number = n[i].serial_number;
    }
    return 0;
  }

  JkxShareRequest share_request(bool tickets) {
    JkxShareRequest r;
    memset(&r, 0, sizeof r);
    r.enc_type = ENC_TYPE_KEY_COIN;
    r.enc_key = &key_coin_;
    memcpy(r.cs_id, cs_id_, 16);
    r.key_id = kKeyId;
    if (tickets) {
      r.ticket_coin = &owner_;
      r.tickets_wanted = 1;
    }
    r.shares_needed = JKX_MIN_SHARES;
    return r;
  }

  // Session-opening callback for caches: the key exchange with tickets.
  static CoreResult open_cb(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s,
                            int32_t* status) {
    SessionNet* t = static_cast<SessionNet*>(user);
    t->opens_++;
    JkxShareRequest r = t->share_request(true);
    return session_cache_open_via_jkx(&r, ep, s, status);
  }

  std::string dir_;
  Testnet* net_ = nullptr;
  JkxService* svc_ = nullptr;
  TransportOps ops_{};
  ContentServerDouble* server_double_ = nullptr;
  CoinRecord server_, key_coin_, owner_;
  uint8_t cs_id_[16];
  JkxCallOptions call_;
  ServerEndpoint ep_;
  int opens_ = 0;
};

}  // namespace session_test
