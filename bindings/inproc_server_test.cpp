// The in-process server handler (slots 61/62) over a core that
// desktop_api_init started against the simulated nodes: the registry kinds
// on the real server_registry.db, the directory browse against the nodes'
// directory (servers published there with SERVER-POST), the connection test
// against the real ombrix-server and, for a busy answer, the content-server
// double, and the hosting kinds handed to the hosting glue.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bindings/inproc_adapters.h"
#include "bindings/inproc_core_test_support.h"
#include "bindings/inproc_server.h"
#include "core/transport_slot.h"
#include "directory/hyl_client.h"
#include "directory/real_server_test_support.h"
#include "directory/server_registry_db.h"
#include "directory/server_test_support.h"
#include "directory/stripe_placement.h"
#include "hosting/hosting_backend.h"
#include "testing/coin_test_support.h"
#include "testnet/content_server.h"
#include "updates/component_record.h"
#include "updates/update_manifest.h"

namespace {

#define SUMMARY_TWO_OF_THREE                                                                                   \
  "Found 3 servers in the directory. 2 can be used by this version of Ombrix; 1 older or incomplete registration " \
  "is hidden."

// A content server's directory entry as the hosting side publishes it.
HylServerRecord published(const CoinRecord& coin, const char* ipv4, uint32_t port, uint32_t key_id, uint32_t node_id) {
  // Fills an entry that a browse accepts. The session type "9", the required value44 and the full
  // set of present bits belong together; a caller that wants a hidden registration changes the
  // returned copy afterwards, as the browse test does with its third server.
  HylServerRecord r;
  hyl_server_record_init(&r);
  r.role = 1;
  r.denomination = coin.denomination;
  r.serial_number = coin.serial_number;
  snprintf(r.name, sizeof r.name, "Lisbon");
  snprintf(r.ipv4, sizeof r.ipv4, "%s", ipv4);
  snprintf(r.session_types, sizeof r.session_types, "9");
  r.port = port;
  r.key_id = key_id;
  r.node_id = node_id;
  r.value44 = HYL_VALUE44_REQUIRED;
  r.storage_bytes = 5000000;
  r.version = 7;
  // Each numeric field from port to version has its bit here. A numeric field added to this record
  // needs its bit in the mask as well, while role, denomination, serial number and the texts have
  // none.
  r.present = HYL_HAS_PORT | HYL_HAS_KEY_ID | HYL_HAS_NODE_ID | HYL_HAS_VALUE44 | HYL_HAS_STORAGE_BYTES | HYL_HAS_VERSION;
  return r;
}

// Stands in for both install hooks. The text to report arrives through `user`, so a test picks its
// own failure message and can recognise it in the reply, and the -1 makes the glue treat the
// install as failed.
int failing_install(void* user, const char*, char* message, size_t size) {
  snprintf(message, size, "%s", static_cast<const char*>(user));
  return -1;
}

class InprocServer : public InprocCoreTest {
 protected:
  void SetUp() override {
    InprocCoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // handler would be installed over a core that did not start.
    if (HasFatalFailure()) return;
    inproc_server_handler_install(&ops_, &ctx_);
    ASSERT_NE(ops_.server_handler, nullptr);
    ASSERT_EQ(ops_.server_context, inproc_server_handler_state());
  }
  void TearDown() override {
    // The hooks are set without a context and so outlive the test object. Clearing them here keeps
    // a test that ended before its own reset from leaving its hooks to the next one.
    hosting_backend_hooks_set(nullptr);
    registry_close();
    // The content servers stop while the simulated network is still up, because the base TearDown
    // takes the network away.
    if (real_) real_->stop_server();
    if (double_) double_->stop_server();
    InprocCoreTest::TearDown();
    // The key exchanges go after the network (their handlers stay on the nodes until then).
    if (real_) real_->stop_exchange();
    if (double_) double_->stop_exchange();
  }

  // Each call writes into the one reply object that the fixture owns. References and pointers to
  // its rows therefore show new contents after the next call, and a test that needs an older row
  // or number has to copy it first.
  CoreCode call(const ServerOpRequest& request) { return ops_.server_handler(ops_.server_context, &request, reply()); }
  CoreCode call_kind(int32_t kind, const char* key = "") {
    // The request starts zeroed, so expected_revision, port and select are 0. Kinds that depend on
    // one of these build their own request and go through call().
    ServerOpRequest r{};
    r.kind = kind;
    snprintf(r.server_key, sizeof r.server_key, "%s", key);
    return call(r);
  }
  ServerOpReply* reply() { return reply_.get(); }

  // SERVER-POST of `record` by its own identity coin (registered on the nodes).
  void publish(const CoinRecord& coin, const HylServerRecord& record) {
    // The nodes have to know the coin before it can identify a server, so registration comes
    // before the post.
    ASSERT_EQ(testnet_register_coin(world_.net(), coin.denomination, coin.serial_number, coin.an), RESULT_SUCCESS);
    EncryptionKeyCoin id = test_coin_as_key(coin);
    EncryptionKeyPair own = {id, id, 1, 1};
    HylNodeLog log;
    ASSERT_EQ(hyl_server_post(&id, &record, &own, &log), RESULT_SUCCESS);
    // The post must pass on all 25 nodes. Tests that later take some nodes down rely on this,
    // since whichever node answers the browse then holds the same entries.
    ASSERT_EQ(log.pass_count, 25) << log.nodes[0].text;
  }
  void set_down(int node, bool down) {
    // The current knobs are read first and only `down` is changed, so other settings of the node
    // survive the write.
    TestnetNodeKnobs k;
    ASSERT_EQ(testnet_get_knobs(world_.net(), node, &k), RESULT_SUCCESS);
    k.down = down ? 1 : 0;
    ASSERT_EQ(testnet_set_knobs(world_.net(), node, &k), RESULT_SUCCESS);
  }
  // The registry row whose port is `port`, or null.
  const ServerRow* row_with_port(int32_t port) {
    // Only the first registry_count rows are searched, and the first match wins, so tests give
    // each server its own port. The pointer leads into the shared reply and has to be used before
    // the next call.
    for (int32_t i = 0; i < reply()->registry_count; i++)
      if (reply()->registry_rows[i].port == port) return &reply()->registry_rows[i];
    return nullptr;
  }
  // Browses, adds the discovered server on `port` and answers its registry row.
  ServerRow add_published(int32_t port) {
    // The directory is browsed again on each use because discovery keys belong to the latest
    // snapshot; the port finds the key in it. The checks are EXPECTs, since ASSERT cannot be used
    // in a function that returns a value. Callers must therefore test HasFailure(), as
    // HasFatalFailure() would miss a problem here.
    EXPECT_EQ(call_kind(SERVER_KIND_BROWSE), CORE_CODE_DONE) << reply()->message;
    std::string key;
    for (int32_t i = 0; i < reply()->discovered_count; i++)
      if (reply()->discovered_rows[i].port == port) key = reply()->discovered_rows[i].server_key;
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(call_kind(SERVER_KIND_ADD_DISCOVERED, key.c_str()), CORE_CODE_DONE) << reply()->message;
    const ServerRow* row = row_with_port(port);
    EXPECT_NE(row, nullptr);
    return row ? *row : ServerRow{};
  }
  CoreCode test_row(const ServerRow& row) {
    // Key and revision are copied into the request before the handler touches the reply, so `row`
    // may itself lie inside that reply. The busy-server test passes such a row.
    ServerOpRequest r{};
    r.kind = SERVER_KIND_TEST;
    snprintf(r.server_key, sizeof r.server_key, "%s", row.server_key);
    r.expected_revision = row.revision;
    return call(r);
  }

  std::unique_ptr<ServerOpReply> reply_ = std::make_unique<ServerOpReply>();
  std::unique_ptr<server_test::RealContentServer> real_;
  std::unique_ptr<server_test::TestContentServer> double_;
};

TEST_F(InprocServer, ListShowsTheNetworksMailNodes) {
  ASSERT_EQ(call_kind(SERVER_KIND_LIST), CORE_CODE_DONE) << reply()->message;
  EXPECT_EQ(reply()->registry_present, 1);
  EXPECT_EQ(reply()->registry_section, 1);
  ASSERT_GT(reply()->registry_count, 0);
  EXPECT_GT(reply()->registry_revision, 0);
  const ServerRow& first = reply()->registry_rows[0];
  EXPECT_EQ(strncmp(first.name, "KALDU", 5), 0) << first.name;
  // A row that has not been tested has state -1; a passed connection test turns it into 1.
  EXPECT_EQ(first.connection_state, -1);
  EXPECT_STREQ(first.host, world_.net() ? testnet_address(world_.net()) : "");
  // A list request fills only the registry section, so the presence flags of the other two
  // sections stay 0.
  EXPECT_EQ(reply()->discovery_present, 0);
  EXPECT_EQ(reply()->hosting_present, 0);
}

TEST_F(InprocServer, TestingANodeAsksForItsObjectTransferCapabilities) {
  ASSERT_EQ(call_kind(SERVER_KIND_LIST), CORE_CODE_DONE) << reply()->message;
  ASSERT_GT(reply()->registry_count, 0);
  // This is a copy, not a reference, because the test below rewrites the rows and the old revision
  // is still needed for both later checks.
  const ServerRow node = reply()->registry_rows[0];
  ASSERT_EQ(test_row(node), CORE_CODE_DONE) << reply()->message;
  EXPECT_STREQ(reply()->registry_rows[0].status, "Authenticated Object Transfer capabilities confirmed.");
  EXPECT_EQ(reply()->registry_rows[0].connection_state, 1);
  // Storing the result raises the row's revision by one. The copy in `node` thereby becomes stale,
  // which the second test relies on.
  EXPECT_EQ(reply()->registry_rows[0].revision, node.revision + 1);

  // The row changed meanwhile: the registry refuses the stale revision.
  EXPECT_EQ(test_row(node), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message, "This server was changed elsewhere. Review it and try again.");
}

// Requests the handler refuses before the registry changes: code, text, and
// no list in the reply.
TEST_F(InprocServer, RefusedRequestsNameTheirFault) {
  struct Case {
    int32_t kind;
    const char* key;
    int32_t port;
    const char* text;
  };
  // The ports lie just below, far above and under zero of the range 1 to 65535. The keys cover a
  // trailing letter, an empty text, zero, a negative number and twenty nines, which exceed the
  // largest 64-bit value of about 1.8e19. "d:0:0" is well formed, but no browse has made a
  // snapshot yet. Kinds 0 and 22 belong to no operation.
  const Case cases[] = {
      {SERVER_KIND_ADD, "", 0, "A port from 1 to 65535 is required."},
      {SERVER_KIND_ADD, "", 70000, "A port from 1 to 65535 is required."},
      {SERVER_KIND_ADD, "", -1, "A port from 1 to 65535 is required."},
      {SERVER_KIND_SELECT, "12a", 0, "Invalid server identifier. Refresh the list."},
      {SERVER_KIND_SELECT, "", 0, "Invalid server identifier. Refresh the list."},
      {SERVER_KIND_SELECT, "0", 0, "Invalid server identifier. Refresh the list."},
      {SERVER_KIND_SELECT, "99999999999999999999", 0, "Invalid server identifier. Refresh the list."},
      {SERVER_KIND_TEST, "-4", 0, "Invalid server identifier. Refresh the list."},
      {SERVER_KIND_ADD_DISCOVERED, "d:0:0", 0, "That discovery snapshot expired. Browse the directory again."},
      {0, "", 0, "Unsupported server operation."},
      {22, "", 0, "Unsupported server operation."},
  };
  for (const Case& c : cases) {
    ServerOpRequest r{};
    r.kind = c.kind;
    r.port = c.port;
    r.select = 1;
    snprintf(r.server_key, sizeof r.server_key, "%s", c.key);
    // Address and host are valid in each case, so for the add requests the port is the only thing
    // left to refuse.
    snprintf(r.address, sizeof r.address, "1.2@mega");
    snprintf(r.host, sizeof r.host, "127.0.0.1");
    EXPECT_EQ(call(r), CORE_CODE_FAILED) << c.kind << " " << c.key;
    EXPECT_STREQ(reply()->message, c.text) << c.kind << " " << c.key;
    EXPECT_EQ(reply()->registry_present, 0) << c.kind;
    EXPECT_EQ(reply()->registry_count, 0) << c.kind;
  }

  // Server and hosting kinds both have to stop at the readiness check, so one of each is tried.
  ctx_.ready = 0;
  EXPECT_EQ(call_kind(SERVER_KIND_LIST), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message, "The desktop backend is not ready.");
  EXPECT_EQ(call_kind(HOSTING_KIND_STATUS), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message, "The desktop backend is not ready.");
  // Readiness comes back before the null request, so that its different code, REFUSED instead of
  // FAILED, is due to the missing request alone.
  ctx_.ready = 1;
  EXPECT_EQ(ops_.server_handler(ops_.server_context, nullptr, reply()), CORE_CODE_REFUSED);
}

TEST_F(InprocServer, AServerAddedByHandIsListed) {
  ServerOpRequest r{};
  r.kind = SERVER_KIND_ADD;
  snprintf(r.address, sizeof r.address, "7.8@giga");
  snprintf(r.host, sizeof r.host, "127.0.0.1");
  r.port = 18111;
  ASSERT_EQ(call(r), CORE_CODE_DONE) << reply()->message;
  const ServerRow* row = row_with_port(18111);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->host, "127.0.0.1");
  EXPECT_EQ(row->connection_state, -1);
  // The request carries no name, and the row shows the address in its place.
  EXPECT_STREQ(row->name, "7.8@giga");
}

// Deselecting a node whose stripes are missing elsewhere needs the user's
// acknowledgement of that very assessment.
TEST_F(InprocServer, DeselectingNeedsTheAcknowledgedAssessment) {
  ASSERT_EQ(call_kind(SERVER_KIND_LIST), CORE_CODE_DONE) << reply()->message;
  ASSERT_GE(reply()->registry_count, 2);
  const ServerRow node = reply()->registry_rows[0];
  EXPECT_EQ(node.second_endpoint_value, 1);  // in use for uploads
  ServerEndpoint stripes[2];
  ASSERT_EQ(endpoint_init_node(&stripes[0], 0, "127.0.0.1", 1), RESULT_SUCCESS);
  ASSERT_EQ(endpoint_init_node(&stripes[1], 1, "127.0.0.1", 1), RESULT_SUCCESS);
  // The message has its stripe on node 0 and lacks the one on node 1. Giving up node 0 would touch
  // a message that is already short of a stripe elsewhere, which is the "1" in the text expected
  // below.
  const uint8_t present[2] = {1, 0};
  const uint8_t message[16] = {9, 9, 9};
  ASSERT_EQ(registry_placement_add_present(message, 1, stripes, present, 2), RESULT_SUCCESS);

  ServerOpRequest r{};
  r.kind = SERVER_KIND_SELECT;
  snprintf(r.server_key, sizeof r.server_key, "%s", node.server_key);
  // The same revision serves all three attempts. The two refused ones leave the row unchanged, so
  // the last is still accepted and ends at node.revision + 1.
  r.expected_revision = node.revision;
  r.select = 0;
  ASSERT_EQ(call(r), CORE_CODE_FAILED);
  EXPECT_EQ(reply()->confirmation_needed, 1);
  // The number is copied out because the next call overwrites the reply, and the final attempt has
  // to return exactly this value.
  const int64_t assessment = reply()->assessment_to_confirm;
  EXPECT_GT(assessment, 0);
  EXPECT_NE(strstr(reply()->message, "1 already have an unavailable stripe elsewhere"), nullptr) << reply()->message;

  r.acknowledged = 1;
  // Setting the acknowledged flag is not enough: with a number that is off by one the handler asks
  // for confirmation again.
  r.acknowledged_assessment = assessment + 1;  // another assessment than the one shown
  EXPECT_EQ(call(r), CORE_CODE_FAILED);
  EXPECT_EQ(reply()->confirmation_needed, 1);

  r.acknowledged_assessment = assessment;
  ASSERT_EQ(call(r), CORE_CODE_DONE) << reply()->message;
  EXPECT_EQ(reply()->confirmation_needed, 0);
  EXPECT_EQ(reply()->registry_rows[0].revision, node.revision + 1);
  EXPECT_EQ(reply()->registry_rows[0].second_endpoint_value, 0);
}

TEST_F(InprocServer, BrowseReadsThroughNodeTwoAndOlderSnapshotsExpire) {
  const std::string host = testnet_address(world_.net());
  const CoinRecord a = server_test::make_coin(2, 5001, 0x41);
  const CoinRecord b = server_test::make_coin(2, 5002, 0x42);
  const CoinRecord old = server_test::make_coin(2, 5003, 0x43);
  publish(a, published(a, host.c_str(), 17001, 1, 0));
  publish(b, published(b, host.c_str(), 17002, 1, 0));
  HylServerRecord no_type9 = published(old, host.c_str(), 17003, 1, 0);
  // This registration lacks type 9 and is the one that the summary counts as hidden. The other two
  // make up the discovered rows.
  snprintf(no_type9.session_types, sizeof no_type9.session_types, "1,8");
  publish(old, no_type9);
  if (HasFatalFailure()) return;

  // The nodes go down only after publishing, because publish() expects all 25 to accept. With 0
  // and 1 silent, node 2 has to supply the answer.
  set_down(0, true);
  set_down(1, true);
  ASSERT_EQ(call_kind(SERVER_KIND_BROWSE), CORE_CODE_DONE) << reply()->message;
  EXPECT_STREQ(reply()->summary, SUMMARY_TWO_OF_THREE);
  EXPECT_EQ(reply()->discovery_present, 1);
  EXPECT_EQ(reply()->registry_present, 1);  // ends with the list
  ASSERT_EQ(reply()->discovered_count, 2);
  const ServerRow& first = reply()->discovered_rows[0];
  // A discovery key holds the number of the browse and then the row index from 0. The first browse
  // with two usable servers therefore gives d:1:0 and d:1:1.
  EXPECT_STREQ(first.server_key, "d:1:0");
  EXPECT_STREQ(reply()->discovered_rows[1].server_key, "d:1:1");
  EXPECT_STREQ(first.name, "Lisbon");
  EXPECT_EQ(std::string(first.host), host);
  EXPECT_EQ(first.port, 17001);
  EXPECT_EQ(first.connection_state, -1);
  EXPECT_STREQ(first.status, "Reported endpoint; not tested");
  // The whole mask is compared, so a report bit other than storage would fail here. After the
  // server is added, only the storage bit is checked.
  EXPECT_EQ(first.report_presence, (uint32_t)SERVER_REPORT_STORAGE);
  EXPECT_EQ(first.storage_bytes, 5000000);
  EXPECT_STREQ(first.version, "7");

  // A new browse makes the first snapshot's keys stale.
  ASSERT_EQ(call_kind(SERVER_KIND_BROWSE), CORE_CODE_DONE) << reply()->message;
  EXPECT_EQ(call_kind(SERVER_KIND_ADD_DISCOVERED, "d:1:0"), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message, "That discovery snapshot expired. Browse the directory again.");
  EXPECT_EQ(call_kind(SERVER_KIND_ADD_DISCOVERED, "d:2:2"), CORE_CODE_FAILED);  // past the snapshot
  // The second snapshot also has two rows, so index 1 is its last valid one and stands for the
  // server on port 17002.
  ASSERT_EQ(call_kind(SERVER_KIND_ADD_DISCOVERED, "d:2:1"), CORE_CODE_DONE) << reply()->message;
  const ServerRow* added = row_with_port(17002);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(std::string(added->host), host);
  EXPECT_EQ(added->report_presence & SERVER_REPORT_STORAGE, (uint32_t)SERVER_REPORT_STORAGE);
  EXPECT_STREQ(added->version, "7");
  // Taken before the failing browse and compared at the end, this shows that the failure left the
  // registry as it was.
  const int32_t revision = reply()->registry_revision;

  // Nodes 0 to 2 down: nothing is applied and the snapshot is gone.
  set_down(2, true);
  EXPECT_EQ(call_kind(SERVER_KIND_BROWSE), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message,
               "Directory request failed or the node lacks pagination. No new results were applied.");
  EXPECT_EQ(reply()->discovery_present, 0);
  EXPECT_EQ(reply()->discovered_count, 0);
  EXPECT_EQ(call_kind(SERVER_KIND_ADD_DISCOVERED, "d:3:0"), CORE_CODE_FAILED);
  EXPECT_STREQ(reply()->message, "That discovery snapshot expired. Browse the directory again.");
  ASSERT_EQ(call_kind(SERVER_KIND_LIST), CORE_CODE_DONE);
  EXPECT_EQ(reply()->registry_revision, revision);
}

TEST_F(InprocServer, ABrowseShowsTheFirst64Servers) {
  const std::string host = testnet_address(world_.net());
  for (uint32_t i = 0; i < 70; i++) {
    // Serial, port and the last argument differ for each of the 70 servers, so the directory holds
    // 70 separate entries and the limit of 64 is what cuts the list.
    const CoinRecord coin = server_test::make_coin(2, 6000 + i, (uint8_t)i);
    publish(coin, published(coin, host.c_str(), 20000 + i, 1, 0));
    if (HasFatalFailure()) return;
  }
  ASSERT_EQ(call_kind(SERVER_KIND_BROWSE), CORE_CODE_DONE) << reply()->message;
  // The rows run from index 0 to 63, and the summary also counts 64 found, not the 70 that were
  // published.
  EXPECT_EQ(reply()->discovered_count, 64);
  EXPECT_STREQ(reply()->discovered_rows[63].server_key, "d:1:63");
  EXPECT_STREQ(reply()->summary,
               "Found 64 servers in the directory. 64 can be used by this version of Ombrix; 0 older or incomplete "
               "registrations are hidden. Only the first 64 are shown.");
}

// The test of a hosted ombrix-server: an echo of the probe text inside an
// authenticated Type 9 session, stored with the row.
TEST_F(InprocServer, TestingAHostedServerConfirmsItsType9Session) {
  real_ = std::make_unique<server_test::RealContentServer>();
  server_test::RealContentServer& server = *real_;
  server.start(world_.net(), world_.data_root() + "/cs", true, {}, nullptr);
  if (HasFatalFailure()) return;
  // The directory entry is published with the serial, key id and node id that the server type
  // declares, together with the port it got at start, so the tested row leads to this very server.
  const CoinRecord identity = test_coin(3, server_test::RealContentServer::kSerial, 0x21);
  publish(identity, published(identity, testnet_address(world_.net()), server.ep.port,
                              server_test::RealContentServer::kKeyId, server_test::RealContentServer::kNodeId));
  if (HasFatalFailure()) return;
  const ServerRow row = add_published(server.ep.port);
  if (HasFailure()) return;

  ASSERT_EQ(test_row(row), CORE_CODE_DONE) << reply()->message;
  const ServerRow* tested = row_with_port(server.ep.port);
  ASSERT_NE(tested, nullptr);
  EXPECT_STREQ(tested->status, "Authenticated Type-9 connection succeeded.");
  EXPECT_EQ(tested->connection_state, 1);
  EXPECT_EQ(reply()->server_busy, 0);
  // The status text comes from the handler; this count comes from the server and shows that the
  // test really reached it.
  EXPECT_GE(server.served(0, 0), 1u);
}

// A server answering 245 is busy: the row stays untested and the reply says so.
TEST_F(InprocServer, ABusyServerStaysUntested) {
  double_ = std::make_unique<server_test::TestContentServer>();
  server_test::TestContentServer& cs = *double_;
  cs.start(world_.net(), core_transport(), true);
  if (HasFatalFailure()) return;
  publish(cs.coin, published(cs.coin, testnet_address(world_.net()), cs.ep.port, cs.ep.key_id, cs.ep.node_id));
  if (HasFatalFailure()) return;
  const ServerRow row = add_published(cs.ep.port);
  if (HasFailure()) return;

  // The status is forced for one answer only, which is why the second test further down succeeds
  // without resetting the double.
  content_server_force_status(cs.server, 245, 1);
  // A busy server is a result and not a failed request: the code is DONE, and server_busy together
  // with the status text tells the difference.
  ASSERT_EQ(test_row(row), CORE_CODE_DONE) << reply()->message;
  EXPECT_EQ(reply()->server_busy, 1);
  const ServerRow* tested = row_with_port(cs.ep.port);
  ASSERT_NE(tested, nullptr);
  EXPECT_STREQ(tested->status, "Server is busy or timed out; retry later (status 245).");
  EXPECT_EQ(tested->connection_state, -1);

  // Answered normally, the double passes.
  ASSERT_EQ(test_row(*tested), CORE_CODE_DONE) << reply()->message;
  EXPECT_EQ(reply()->server_busy, 0);
  EXPECT_STREQ(row_with_port(cs.ep.port)->status, "Authenticated Type-9 connection succeeded.");
}

// Kinds 7..19 go whole to the hosting glue and come back with its status.
TEST_F(InprocServer, HostingKindsReachTheHostingGlue) {
  ASSERT_EQ(call_kind(HOSTING_KIND_STATUS), 0) << reply()->message;
  EXPECT_EQ(reply()->hosting_present, 1);
  EXPECT_EQ(reply()->hosting_header_a, 1);
  EXPECT_EQ(reply()->hosting_header_b, 3);
  EXPECT_GT(reply()->hosting.revision, 0);
  EXPECT_STREQ(reply()->hosting.component.status,
               "Server components are unverified or not installed. Download server before enabling hosting.");
  // Hosting kinds leave the registry section out, just as a list leaves out the hosting section.
  EXPECT_EQ(reply()->registry_present, 0);

  // The component actions, through hooks that never reach the network.
  HostingBackendHooks hooks{};
  hooks.install_verified = failing_install;
  hooks.install_allow_local_build = failing_install;
  hooks.user = const_cast<char*>("installer stopped");
  hosting_backend_hooks_set(&hooks);
  for (int32_t kind : {HOSTING_KIND_INSTALL_VERIFIED, HOSTING_KIND_INSTALL_LOCAL}) {
    // The hook's -1 comes back as 1 with the hook's own text, and the hosting section is still
    // filled so that a failure does not blank the display.
    EXPECT_EQ(call_kind(kind), 1) << kind;
    EXPECT_STREQ(reply()->message, "installer stopped") << kind;
    EXPECT_EQ(reply()->hosting_present, 1) << kind;
  }
  hosting_backend_hooks_set(nullptr);

  // Components already installed: accepting again is refused, the status still shown.
  auto record = std::make_unique<ComponentRecord>();
  ASSERT_EQ(component_record_read(ctx_.client_data_path, nullptr, COMPONENT_SERVER, record.get()), 1);
  // Only this record is written and no server files, so the refusal below rests on the recorded
  // state.
  record->state = COMPONENT_STATE_UPDATE_AVAILABLE;
  char path[4096];
  ASSERT_TRUE(component_record_path(ctx_.client_data_path, COMPONENT_SERVER, path, sizeof path));
  // The folder is created first so that the write does not depend on an earlier install having
  // made it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(component_record_write(path, record.get()), 1);
  EXPECT_EQ(call_kind(HOSTING_KIND_ACCEPT_PRESENT), 1);
  EXPECT_STREQ(reply()->message,
               "The server files are already verified or accepted. Refresh their status before trying again.");
  EXPECT_EQ(reply()->hosting_present, 1);
  EXPECT_EQ(reply()->hosting.component.state, 3);
}

}  // namespace
