// Test-only fixture for content-server sessions: 25 simulated nodes serving
// the key exchange, the content-server double on the same loopback address
// (server_test_support.h), the node transport pointed at the nodes, and a
// data folder of the test's own. The session-opening callback runs the real
// key exchange keyed by a type-1 key coin (no wallet needed) with the owner
// coin as ticket coin.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/gate_hooks.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/server_test_support.h"
#include "directory/session_cache.h"
#include "testing/fs_test_support.h"
#include "testnet/testnet.h"

namespace session_test {

using server_test::coin_key;
using server_test::make_coin;

class SessionNet : public ::testing::Test {
 protected:
  static constexpr uint8_t kKeyId = server_test::TestContentServer::kKeyId;
  static constexpr uint8_t kNodeId = server_test::TestContentServer::kNodeId;

  void SetUp() override { start_all(true); }
  void TearDown() override { stop_all(); }

  // `with_redeemer`: the double redeems tickets (else ticket sessions stay tentative).
  void start_all(bool with_redeemer) {
    dir_ = test_make_temp_dir("sess");
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    coins_install_gate_hooks();
    TestnetOptions o;
    testnet_options_init(&o);
    o.udp = 0;
    ASSERT_EQ(testnet_start(&o, &net_), RESULT_SUCCESS);
    ASSERT_EQ(transport_get_ops(&ops_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_point_transport(net_), RESULT_SUCCESS);
    core_set_transport(&ops_);
    jkx_unregistered_clear();

    cs_.start(net_, &ops_, with_redeemer);
    if (::testing::Test::HasFatalFailure()) return;
    key_coin_ = make_coin(1, 777, 0x55);
    owner_ = make_coin(3, 90001, 0x77);
    for (const CoinRecord* c : {&key_coin_, &owner_})
      ASSERT_EQ(testnet_register_coin(net_, c->denomination, c->serial_number, c->an), RESULT_SUCCESS);
  }

  void stop_all() {
    cs_.stop_server();
    core_set_transport(nullptr);
    transport_release_ops();
    if (net_) testnet_stop(net_);
    net_ = nullptr;
    cs_.stop_exchange();
    platform_set_data_dir(nullptr);
    if (!dir_.empty()) test_remove_tree(dir_);
    dir_.clear();
  }

  // For the double, or with `cs_id` for another server the nodes hold keys of.
  JkxShareRequest share_request(bool tickets, const uint8_t* cs_id = nullptr) {
    return server_test::ticket_share_request(&key_coin_, cs_id ? cs_id : cs_.cs_id, kKeyId,
                                             tickets ? &owner_ : nullptr);
  }

  // The key exchange's context for share_request(tickets); a failed
  // exchange is reported and leaves a zeroed context (which no open accepts).
  JkxKeyContext key_context(bool tickets) {
    JkxShareRequest r = share_request(tickets);
    JkxKeyContext x;
    memset(&x, 0, sizeof x);
    EXPECT_EQ(jkx_fetch_key_context(&r, &x), RESULT_SUCCESS);
    return x;
  }

  // Session-opening callback for caches: the key exchange with tickets, for
  // the server the endpoint names.
  static CoreResult open_cb(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s,
                            int32_t* status) {
    SessionNet* t = static_cast<SessionNet*>(user);
    t->opens_++;
    uint8_t denomination = 0, cs_id[16];
    uint32_t serial = 0;
    if (server_identity_read(ep->identity, &denomination, &serial) != RESULT_SUCCESS ||
        server_identity_pack(denomination, serial, cs_id) != RESULT_SUCCESS)
      return RESULT_INVALID_PARAM;
    JkxShareRequest r = t->share_request(true, cs_id);
    return session_cache_open_via_jkx(&r, ep, s, status);
  }

  std::string dir_;
  Testnet* net_ = nullptr;
  TransportOps ops_{};
  server_test::TestContentServer cs_;
  CoinRecord key_coin_, owner_;
  int opens_ = 0;
};

}  // namespace session_test
