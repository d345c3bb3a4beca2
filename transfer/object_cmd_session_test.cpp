// Object Transfer commands over a content-server session against the real
// ombrix-server as a child process, run without a payment engine (no
// kaldu_map_file), so the BEGIN's locker code is accepted as it stands.
// Sessions are opened the product's way (a key pair from the registered
// wallet, tickets paid with the identity coin, redeemed by the server's own
// operator wallet through the nodes), and every request goes through the
// persistent session cache of its lane.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "directory/real_server_test_support.h"
#include "directory/session_test_support.h"
#include "testing/coin_test_support.h"
#include "testnet/coin_service.h"
#include "transfer/object_cmd.h"
#include "transfer/object_cmd_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using object_test::seq;

Bytes object_of(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(i * 13 + (i >> 9));
  return b;
}

class ObjectSession : public session_test::SessionNet {
 protected:
  void SetUp() override {
    SessionNet::SetUp();
    if (HasFatalFailure()) return;
    server_test::register_key_wallet(net_, dir_);
    if (HasFatalFailure()) return;
    // The server shares the nodes' key exchange with the fixture's double,
    // which serves nothing here.
    server_.start(net_, dir_, true, {}, cs_.jkx);
    if (HasFatalFailure()) return;

    core_settings_set_allow_private_content_servers(true);  // the server listens on loopback
    memset(&ctx_, 0, sizeof ctx_);
    ctx_.identity = test_coin_as_key(owner_);
    ctx_.mode_byte = 1;
    ctx_.timeout_ms = 5000;
    ctx_.endpoint = &server_.ep;
    str_copy_trunc(ctx_.owner, "00112233445566778899AABBCCDDEEFF", sizeof ctx_.owner);
    object_result_init(&res_);
  }
  void TearDown() override {
    object_result_free(&res_);
    encryption_key_result_clear(&ctx_.identity);
    core_settings_set_allow_private_content_servers(false);
    server_.stop_server();
    wallet_registry_clear();
    SessionNet::TearDown();
  }

  ObjectRequest begin_request(const Bytes& object) { return object_test::begin_request(++rid_, object); }
  CoreResult put(const ObjectRequest& begin, const Bytes& object, uint64_t offset, uint32_t length) {
    ObjectRequest r = object_test::put_request(++rid_, begin, object, offset, length);
    return object_cmd_put_range(&ctx_, &r, object.data() + offset, length, 0, nullptr, &res_);
  }
  ObjectRequest status_request(const ObjectRequest& begin) {
    return object_test::status_request(++rid_, begin, OBJECT_LIST_MISSING, 16);
  }
  ObjectRequest commit_request(const ObjectRequest& begin) { return object_test::commit_request(++rid_, begin, 0); }
  uint64_t served(uint8_t command) const { return server_.served(OBJECT_GROUP, command); }
  // STATUS of the upload: `received` bytes and the one missing extent.
  void expect_one_missing(const ObjectRequest& begin, uint64_t received, uint64_t want_offset, uint64_t want_length) {
    ObjectRequest st = status_request(begin);
    ASSERT_EQ(object_cmd_transfer_status(&ctx_, &st, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
    ASSERT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
    // STATUS is not journalled: the caller's id goes out and comes back.
    EXPECT_EQ(res_.reply.request_id, st.request_id);
    EXPECT_EQ(res_.reply.status.received_bytes, received);
    ASSERT_EQ(res_.reply.status.count, 1);
    ASSERT_NE(res_.payload, nullptr);
    uint64_t offset = 0, length = 0;
    ASSERT_EQ(object_status_extent_get(res_.data, res_.data_length, 0, &offset, &length), RESULT_SUCCESS);
    EXPECT_EQ(offset, want_offset);
    EXPECT_EQ(length, want_length);
  }

  server_test::RealContentServer server_;
  ObjectCommandContext ctx_{};
  ObjectCommandResult res_{};
  uint64_t rid_ = 0x5000;
};

TEST_F(ObjectSession, BeginPutStatusCommitAgainstTheServer) {
  const Bytes object = object_of(3000);
  const ObjectRequest begin = begin_request(object);
  ASSERT_EQ(object_cmd_begin(&ctx_, &begin, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(res_.success, 1);
  EXPECT_EQ(res_.answered, 1);
  EXPECT_EQ(res_.node_index, ENDPOINT_NO_NODE);
  EXPECT_EQ(memcmp(res_.reply.begin.transfer_id, begin.begin.transfer_id, 16), 0);
  EXPECT_EQ(res_.reply.begin.accepted_chunk, 1024u);
  // Journalled: the id on the wire comes from the request's digest.
  const uint64_t begin_id = res_.reply.request_id;
  EXPECT_NE(begin_id, begin.request_id);
  EXPECT_EQ(served(OBJECT_CMD_BEGIN), 1u);

  // The same BEGIN again (another caller id): the same wire id, answered from
  // the journal without reaching the server.
  ObjectRequest again = begin;
  again.request_id = ++rid_;
  ASSERT_EQ(object_cmd_begin(&ctx_, &again, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.reply.request_id, begin_id);
  EXPECT_EQ(served(OBJECT_CMD_BEGIN), 1u);

  // Ranges travel on their own lanes (sessions of their own).
  ASSERT_EQ(put(begin, object, 0, 1024), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(res_.reply.put_range.received_bytes, 1024u);
  ASSERT_EQ(put(begin, object, 2048, 952), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.reply.put_range.received_bytes, 1976u);

  // The missing extent comes as trailing data.
  expect_one_missing(begin, 1976, 1024, 1024);
  if (HasFatalFailure()) return;

  // An early COMMIT is a rejection without a body.
  ObjectRequest commit = commit_request(begin);
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_TRANSFER_INCOMPLETE);
  EXPECT_EQ(res_.success, 0);

  ASSERT_EQ(put(begin, object, 1024, 1024), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.reply.put_range.complete, 1u);
  // The same COMMIT request again: its journal entry holds the rejection, so
  // a probe proves the upload alive and the request goes out once more.
  ASSERT_EQ(object_cmd_commit(&ctx_, &commit, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  ASSERT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(res_.reply.commit.object_state, OBJECT_STATE_STORED);
  EXPECT_EQ(res_.reply.commit.size, 3000u);

  EXPECT_NE(server_.stored_file(3000, begin.begin.object_hash), "");
}

TEST_F(ObjectSession, RecoveringRequestsAreReconciledFirst) {
  const Bytes object = object_of(1500);
  ctx_.recovering = 1;
  // A create BEGIN never sent: no upload and no object, so it may go.
  const ObjectRequest begin = begin_request(object);
  ASSERT_EQ(object_cmd_begin(&ctx_, &begin, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(served(OBJECT_CMD_BEGIN), 1u);
  EXPECT_EQ(served(OBJECT_CMD_INFO), 1u);

  // A range of an upload the server does not know: nothing is sent.
  ObjectRequest unknown = begin;
  seq(unknown.begin.transfer_id, 0x90, 16);
  EXPECT_EQ(put(unknown, object, 0, 100), RESULT_NOT_FOUND);
  EXPECT_EQ(res_.answered, 0);
  EXPECT_STREQ(res_.error, "Type-9 request unresolved (11); retain the durable transfer for recovery.");
  EXPECT_EQ(served(OBJECT_CMD_PUT_RANGE), 0u);

  // A range of the live upload: the probe proves it, the range goes.
  ASSERT_EQ(put(begin, object, 0, 1024), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(res_.reply.put_range.received_bytes, 1024u);
  EXPECT_EQ(served(OBJECT_CMD_PUT_RANGE), 1u);
}

TEST_F(ObjectSession, ServersFromATellStayOffPrivateAddresses) {
  core_settings_set_allow_private_content_servers(false);
  ServerEndpoint from_tell = server_.ep;
  from_tell.source = ENDPOINT_SOURCE_STORED_TARGET;
  ctx_.endpoint = &from_tell;
  const uint64_t before = server_.connections();
  ObjectRequest caps = object_test::fresh_request(++rid_);
  EXPECT_EQ(object_cmd_capabilities(&ctx_, &caps, 0, nullptr, &res_), RESULT_PERMISSION_DENIED);
  EXPECT_STREQ(res_.error, "Type-9 request unresolved (10); retain the durable transfer for recovery.");
  EXPECT_EQ(server_.connections(), before);

  // A server the user entered is reached on loopback all the same.
  ctx_.endpoint = &server_.ep;
  caps.request_id = ++rid_;
  ASSERT_EQ(object_cmd_capabilities(&ctx_, &caps, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
  EXPECT_EQ(res_.reply.request_id, caps.request_id);

  // Allowed by the setting, the tell's server is used too.
  core_settings_set_allow_private_content_servers(true);
  ctx_.endpoint = &from_tell;
  caps.request_id = ++rid_;
  ASSERT_EQ(object_cmd_capabilities(&ctx_, &caps, 0, nullptr, &res_), RESULT_SUCCESS) << res_.error;
  EXPECT_EQ(res_.status, OBJECT_STATUS_SUCCESS);
}

TEST_F(ObjectSession, UnregisteredServerKeysAreNamed) {
  ServerEndpoint other_key = server_.ep;
  other_key.key_id = kKeyId + 1;  // no node holds a secret for it
  ctx_.endpoint = &other_key;
  ObjectRequest caps = object_test::fresh_request(++rid_);
  EXPECT_EQ(object_cmd_capabilities(&ctx_, &caps, 0, nullptr, &res_), RESULT_KEYS_UNREGISTERED);
  EXPECT_STREQ(res_.error, "The Ombrix server's keys are not registered on the KALDU (JKX status 212).");
  EXPECT_EQ(res_.answered, 0);
  EXPECT_EQ(res_.sent, 1);
  EXPECT_EQ(served(OBJECT_CMD_CAPABILITIES), 0u);
}

}  // namespace
