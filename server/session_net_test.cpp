// A paid session end to end on loopback: the listener with a vault whose
// secrets the simulated nodes hold, the JKX SDK redeeming the tickets with
// the nodes (jkx_sdk_redeem_batch), and the product's session cache opening
// the session through the real key exchange and sending echo and object
// commands in it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "directory/server_test_support.h"
#include "directory/session_cache.h"
#include "hosting/hosting_test_support.h"
#include "hosting/jkx_sdk.h"
#include "server/listener_test_support.h"
#include "server/object_store.h"
#include "testing/wait_test_support.h"
#include "transfer/object_cmd.h"

namespace {

using Bytes = std::vector<uint8_t>;
using listener_test::kKeyId;
using listener_test::ServerParts;

class PaidSessionNet : public hosting_test::HostingNet {
 protected:
  void SetUp() override {
    HostingNet::SetUp();
    if (HasFatalFailure()) return;
    // The server's identity coin and a second key coin in the wallets root.
    add_coin(server_coin_, JKX_NODE_MASK_ALL);
    add_coin(enc_coin_, JKX_NODE_MASK_ALL);
    ASSERT_EQ(test_net_register_coins(jkx_.net(), {&key_coin_, &owner_}), RESULT_SUCCESS);
    identity_of(server_coin_, server_.vault.identity);
    VaultKeySlot slot = *vault_find_key(&server_.vault, kKeyId);
    ASSERT_EQ(jkx_service_set_secrets(jkx_.svc(), server_.vault.identity, kKeyId, slot.secrets), RESULT_SUCCESS);
    crypto_wipe(&slot, sizeof slot);

    JkxSdkOptions o;
    jkx_sdk_options_init(&o);
    o.wallets_root = root_.c_str();
    o.timeout_ms = 10000;
    ASSERT_EQ(jkx_sdk_create(&o, &sdk_), RESULT_SUCCESS);
    ASSERT_EQ(jkx_sdk_start(sdk_), RESULT_SUCCESS);
    redeemer_ = TicketRedeemer{nullptr, jkx_sdk_redeem_batch, sdk_, 0};
    server_.context.redeemer = &redeemer_;
    store_dir_ = root_ + "/storage";
    ASSERT_EQ(object_store_open(&store_, store_dir_.c_str()), 0);
    store_.writable = 1;
    server_.context.object_store = &store_;
    server_.listen();

    ep_ = server_test::server_endpoint((uint8_t)server_coin_.denomination, server_coin_.serial_number, server_.host(),
                                       server_.port(), kKeyId, 0);
    ASSERT_EQ(session_cache_open(root_.c_str(), &owner_, false, "lane-1", &cache_), RESULT_SUCCESS);
    session_cache_set_callbacks(cache_, open_with_tickets, nullptr, this);
  }
  void TearDown() override {
    if (cache_) session_cache_close(cache_);
    server_.stop();
    if (sdk_) jkx_sdk_destroy(sdk_);
    object_store_close(&store_);
    HostingNet::TearDown();
  }

  // The key exchange keyed by a type-1 key coin, paying with the owner coin.
  static CoreResult open_with_tickets(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s,
                                      int32_t* status) {
    PaidSessionNet* t = static_cast<PaidSessionNet*>(user);
    const JkxShareRequest r =
        server_test::ticket_share_request(&t->key_coin_, t->server_.vault.identity, kKeyId, &t->owner_);
    return session_cache_open_via_jkx(&r, ep, s, status);
  }

  struct Answer {
    CoreResult rc;
    int32_t pending = -1, status = -1;
    Bytes reply;
  };
  Answer ask(const char* name, uint8_t group, uint8_t command, const Bytes& payload) {
    Answer a;
    uint8_t* reply = nullptr;
    size_t n = 0;
    a.rc = session_cache_exchange(cache_, &ep_, name, false, group, command, payload.data(), payload.size(), 10000,
                                  &a.pending, &a.status, &reply, &n);
    if (reply) a.reply.assign(reply, reply + n);
    free(reply);
    return a;
  }

  CoinRecord server_coin_ = test_coin(3, 0x001234, 0x21);
  CoinRecord enc_coin_ = test_coin(1, 4242, 0x31);
  CoinRecord key_coin_ = test_coin(1, 777, 0x55);
  CoinRecord owner_ = test_coin(3, 90001, 0x77);
  ServerParts server_;
  JkxSdk* sdk_ = nullptr;
  TicketRedeemer redeemer_{};
  ObjectStore store_;
  std::string store_dir_;
  ServerEndpoint ep_{};
  SessionCache* cache_ = nullptr;
};

TEST_F(PaidSessionNet, TheSessionCacheOpensAPaidSessionAndRunsEchoAndObjectCommands) {
  Answer echo = ask("echo-1", 0, 0, Bytes{1, 2, 3});
  ASSERT_EQ(echo.rc, RESULT_SUCCESS);
  EXPECT_EQ(echo.status, 250);
  EXPECT_EQ(echo.reply, (Bytes{1, 2, 3}));
  EXPECT_GE(served(JKX_CMD_REDEEM), 13u);  // the tickets went back to their nodes

  // The session is paid by the owner coin.
  {
    RecursiveMutexLock held(*server_.table.lock);
    ASSERT_EQ(server_.table.active, 1u);
  }
  const ServerSession* s = &server_.table.slots[0];
  EXPECT_EQ(s->state, SESSION_STATE_ACTIVE);
  EXPECT_EQ(s->paid, 1);
  EXPECT_EQ(s->payer_denomination, owner_.denomination);
  EXPECT_EQ(s->payer_serial, owner_.serial_number);

  ObjectRequest caps{};
  caps.request_id = 77;
  uint8_t body[64];
  ASSERT_EQ(object_request_encode(OBJECT_CMD_CAPABILITIES, &caps, body, sizeof body), RESULT_SUCCESS);
  Answer a = ask("caps-1", 6, OBJECT_CMD_CAPABILITIES, Bytes(body, body + 16));
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  ASSERT_EQ(a.status, OBJECT_STATUS_SUCCESS);  // the object command's own status byte
  ObjectReply r;
  ASSERT_EQ(object_reply_decode(OBJECT_CMD_CAPABILITIES, a.reply.data(), a.reply.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.request_id, 77u);

  ObjectRequest info{};
  info.request_id = 78;
  memset(info.info.object_id, 0x42, 16);
  info.info.file_type = 1;
  ASSERT_EQ(object_request_encode(OBJECT_CMD_INFO, &info, body, sizeof body), RESULT_SUCCESS);
  Answer missing = ask("info-1", 6, OBJECT_CMD_INFO, Bytes(body, body + 48));
  ASSERT_EQ(missing.rc, RESULT_SUCCESS);
  EXPECT_EQ(missing.status, OBJECT_STATUS_NOT_FOUND);
  EXPECT_EQ(server_.context.object_command_count, 2u);
}

// While a paid open waits for slow nodes to redeem its tickets, the session
// table stays free for its other users: a reader on another thread (as the
// status writer reads the active count) gets the table lock and finds the new
// slot counted but not yet decided.
TEST_F(PaidSessionNet, TheTableStaysFreeWhileAPaidOpenRedeemsOnSlowNodes) {
  knobs(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 2500; });
  Answer echo;
  std::thread user([&] { echo = ask("echo-slow", 0, 0, Bytes{4, 5, 6}); });
  const bool redeeming = test_wait_until([&] { return served(JKX_CMD_REDEEM) >= 13; }, test_load_scaled_ms(20000), 5);

  std::atomic<bool> read{false};
  uint64_t active = 0;
  uint32_t state = SESSION_STATE_FREE;
  std::thread reader([&] {
    session_table_lock(&server_.table);
    active = server_.table.active;
    state = server_.table.slots[0].state;
    session_table_unlock(&server_.table);
    read = true;
  });
  const bool reader_done = test_wait_until([&] { return read.load(); }, test_load_scaled_ms(10000), 2);
  reader.join();
  user.join();
  ASSERT_TRUE(redeeming) << "the nodes to be asked to redeem the tickets";
  ASSERT_TRUE(reader_done) << "the reader to get the session table's lock";
  EXPECT_EQ(active, 1u);
  EXPECT_EQ(state, SESSION_STATE_TENTATIVE) << "the reader waited for the redemption to end";

  // Once redeemed the session is paid and answers.
  ASSERT_EQ(echo.rc, RESULT_SUCCESS);
  EXPECT_EQ(echo.status, 250);
  EXPECT_EQ(echo.reply, (Bytes{4, 5, 6}));
  EXPECT_EQ(server_.table.slots[0].state, SESSION_STATE_ACTIVE);
  EXPECT_EQ(server_.table.slots[0].paid, 1);
}

}  // namespace
