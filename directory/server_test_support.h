// Test-only: the content-server double a test talks to, as the product meets
// one. On the simulated network's own loopback address: the nodes' key
// exchange service with the server's secrets set, the server's identity coin
// registered on the nodes, the double redeeming tickets through JKX-REDEEM
// keyed by that coin, and the endpoint a user would add for it. Shared by the
// directory, transfer and mail tests (header only: it needs directory/jkx.h,
// which the testnet test-support library may not include).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/endpoint.h"
#include "core/platform.h"
#include "core/transport.h"
#include "directory/jkx.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"

namespace server_test {

// A coin whose number on node n is byte j = salt + n * 7 + j * 13.
inline CoinRecord make_coin(int8_t denomination, uint32_t serial, uint8_t salt) {
  return testnet_made_up_coin(denomination, serial, salt);
}

// The same numbers as a key coin (found).
inline EncryptionKeyCoin make_key_coin(int8_t denomination, uint32_t serial, uint8_t salt) {
  const CoinRecord c = make_coin(denomination, serial, salt);
  EncryptionKeyCoin k;
  memset(&k, 0, sizeof k);
  k.found = 1;
  k.denomination = denomination;
  k.serial_number = serial;
  memcpy(k.an, c.an, sizeof k.an);
  return k;
}

// Type-1 key per node from a coin (`user` is a const CoinRecord*).
inline CoreResult coin_key(int node, KeyMaterial* out, void* user) { return testnet_coin_key(node, out, user); }

// Registers "<data_dir>/Wallets/Default" (after clearing the registry);
// its Bank folder in *bank.
inline void register_default_wallet(const std::string& data_dir, std::string* bank) {
  wallet_registry_clear();
  const std::string wallet = data_dir + "/Wallets/Default";
  ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
  char path[WALLET_PATH_SIZE];
  ASSERT_EQ(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, path, sizeof path), RESULT_SUCCESS);
  *bank = path;
}

// The Default wallet with two key coins the nodes know in its Bank: the
// wallet whose coins key the sessions' key exchange (type 8) when a session
// is opened the product's way.
inline void register_key_wallet(Testnet* net, const std::string& data_dir) {
  std::string bank;
  register_default_wallet(data_dir, &bank);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(testnet_issue_coins(net, 1, 3000, 2, bank.c_str(), nullptr), RESULT_SUCCESS);
}

// The endpoint a user would add for the server of identity (denomination,
// serial) at host:port.
inline ServerEndpoint server_endpoint(uint8_t denomination, uint32_t serial, const char* host, uint16_t port,
                                      uint8_t key_id, uint8_t node_id) {
  ServerEndpoint ep;
  endpoint_clear(&ep);
  ep.kind = ENDPOINT_KIND_SERVER;
  ep.profile = ENDPOINT_PROFILE_SERVER;
  ep.source = ENDPOINT_SOURCE_USER;
  ep.node_index = ENDPOINT_NO_NODE;
  EXPECT_EQ(endpoint_set_identity(&ep, denomination, serial), RESULT_SUCCESS);
  str_copy_trunc(ep.host, host, sizeof ep.host);
  str_copy_trunc(ep.literal, host, sizeof ep.literal);
  ep.port = port;
  ep.key_id = key_id;
  ep.node_id = node_id;
  return ep;
}

// The key exchange for server `cs_id`, keyed by the type-1 `key_coin`; with
// `ticket_coin` it asks for one ticket of that coin to pay the session.
inline JkxShareRequest ticket_share_request(const CoinRecord* key_coin, const uint8_t cs_id[16], uint8_t key_id,
                                            const CoinRecord* ticket_coin) {
  JkxShareRequest r;
  memset(&r, 0, sizeof r);
  r.enc_type = ENC_TYPE_KEY_COIN;
  r.enc_key = key_coin;
  memcpy(r.cs_id, cs_id, 16);
  r.key_id = key_id;
  if (ticket_coin) {
    r.ticket_coin = ticket_coin;
    r.tickets_wanted = 1;
  }
  r.shares_needed = JKX_MIN_SHARES;
  return r;
}

class TestContentServer {
 public:
  static constexpr uint8_t kKeyId = 2;
  static constexpr uint8_t kNodeId = 7;

  TestContentServer() = default;
  TestContentServer(const TestContentServer&) = delete;
  TestContentServer& operator=(const TestContentServer&) = delete;

  // Starts everything on `net` (whose nodes `ops` reaches). Without
  // `with_redeemer` ticket sessions stay tentative; with `objects` the
  // double's object store is that service's server store. Fatal gtest
  // failures on error: check HasFatalFailure() after.
  // `key_id` and `node_id` are the server's numbers (a server added by hand
  // is reached with key id 1 and no node id).
  void start(Testnet* net, const TransportOps* ops, bool with_redeemer = true, ObjectService* objects = nullptr,
             uint8_t key_id = kKeyId, uint8_t node_id = kNodeId) {
    ASSERT_EQ(jkx_service_start(net, &jkx), RESULT_SUCCESS);
    coin = make_coin(2, 0x1234, 0x21);
    ASSERT_EQ(testnet_register_coin(net, coin.denomination, coin.serial_number, coin.an), RESULT_SUCCESS);

    ContentServerOptions so;
    ASSERT_EQ(content_server_options_for_coin(&so, testnet_address(net), coin.denomination, coin.serial_number, key_id),
              RESULT_SUCCESS);
    memcpy(cs_id, so.cs_id, sizeof cs_id);
    so.node_id = node_id;
    ASSERT_EQ(jkx_service_set_secrets(jkx, so.cs_id, key_id, so.secrets), RESULT_SUCCESS);
    memset(&call, 0, sizeof call);
    call.transport = ops;
    call.enc_type = ENC_TYPE_KEY_COIN;
    call.key_provider = coin_key;
    call.key_provider_user = &coin;
    call.timeout_ms = 5000;
    if (with_redeemer) {
      so.redeem = redeem;
      so.redeem_user = this;
    }
    ASSERT_EQ(content_server_start(&so, &server), RESULT_SUCCESS);
    if (objects != nullptr) {
      ASSERT_EQ(object_service_attach(objects, server), RESULT_SUCCESS);
    }

    ep = server_endpoint((uint8_t)coin.denomination, coin.serial_number, content_server_address(server),
                         content_server_port(server), key_id, node_id);
  }

  // The double; before the network stops.
  void stop_server() {
    if (server != nullptr) content_server_stop(server);
    server = nullptr;
  }
  // The key-exchange service; after the network stops (its handlers stay on
  // the nodes until then).
  void stop_exchange() {
    if (jkx != nullptr) jkx_service_stop(jkx);
    jkx = nullptr;
  }

  JkxService* jkx = nullptr;
  ContentServerDouble* server = nullptr;
  CoinRecord coin{};       // the server's identity coin
  uint8_t cs_id[16] = {};  // its identity in the 16-byte form
  JkxCallOptions call{};   // node calls keyed by the identity coin
  ServerEndpoint ep{};     // the double as a user-added server

 private:
  // The double's redeem function: JKX-REDEEM keyed by the server's identity coin.
  static int redeem(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
    TestContentServer* t = static_cast<TestContentServer*>(user);
    JkxRedeemResult tally;
    JkxRedeemNode n[JKX_NODE_COUNT];
    if (jkx_redeem_tickets(tickets, den, sn, &t->call, &tally, n) != RESULT_SUCCESS) return 1;
    for (int i = 0; i < 25; i++) {
      nodes[i].answered = n[i].status >= 0;
      nodes[i].success = n[i].success;
      nodes[i].denomination = n[i].denomination;
      nodes[i].serial_number = n[i].serial_number;
    }
    return 0;
  }
};

}  // namespace server_test
