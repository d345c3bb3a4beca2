// Node discovery against the file service stand-in (HTTPS on loopback) and
// the simulated node network; every test runs in its own process (ctest).
#include "core/node_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/consensus_fetch.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/file_service.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

// A table for `host`: row i is host:50000+i, flagged V on even rows.
std::string table(const std::string& host, const char* eol = "\n", bool lower = false) {
  std::string t;
  for (int i = 0; i < 25; i++) {
    char flag = i % 2 == 0 ? 'V' : 'N';
    if (lower) flag = static_cast<char>(flag + ('a' - 'A'));
    t += host + ":" + std::to_string(50000 + i) + "," + flag + eol;
  }
  return t;
}

// The file form of the same table (node_list_write: one LF after every row).
std::string file_form(const std::string& host) { return table(host, "\n"); }

bool parse(std::string text, std::string* normal = nullptr, size_t capacity = 0) {
  std::vector<char> buf(text.begin(), text.end());
  buf.resize(std::max(text.size(), capacity) + 1, '\0');
  bool ok = node_list_parse_published(buf.data(), capacity ? capacity : text.size());
  if (normal) *normal = buf.data();
  return ok;
}

TEST(PublishedTable, ValidTablesAreNormalised) {
  std::string t = table("n.example-1", "\r\n");
  t.replace(0, t.find('\r'), "  n.example-1 : 50000 ,  v ");
  t = "\n\r\n" + t + "\r\n\r\n  \n";
  std::string normal;
  ASSERT_TRUE(parse(t, &normal));
  std::string want = table("n.example-1");
  want.pop_back();  // no final line feed
  EXPECT_EQ(normal, want);

  // CR LF against LF, and flag case, give the same normal form.
  std::string a, b;
  ASSERT_TRUE(parse(table("10.0.0.7", "\r\n"), &a));
  ASSERT_TRUE(parse(table("10.0.0.7", "\n", true), &b));
  EXPECT_EQ(a, b);

  // The normal form must fit the capacity; otherwise the text is left alone.
  std::string padded = "   " + table("h");  // normal form is 4 characters shorter
  EXPECT_TRUE(parse(padded, nullptr, padded.size() - 4));
  std::string kept;
  std::string tight = table("h");  // normal form: one character shorter
  EXPECT_FALSE(parse(tight, &kept, tight.size() - 2));
  EXPECT_EQ(kept, tight);
}

TEST(PublishedTable, Refusals) {
  auto with_row0 = [](const std::string& row) {
    std::string t = table("h");
    return row + t.substr(t.find('\n'));
  };
  std::string t26 = table("h") + "h:50025,V\n";
  std::string t24 = table("h");
  t24 = t24.substr(0, t24.rfind("h:50024"));
  const std::string cases[] = {
      with_row0("h:50001,V"),                        // row 0 must carry 50000
      with_row0("bad_host:50000,V"),                 // underscore
      with_row0("h:50000,X"),                        // flag letter
      with_row0("h:50000,VN"),                       // two letters
      with_row0("h:50000"),                          // no flag
      with_row0("h:5:0000,V"),                       // two colons
      with_row0("h:5000a,V"),                        // not digits
      with_row0(":50000,V"),                         // empty host
      with_row0(std::string(64, 'h') + ":50000,V"),  // host too long
      with_row0("h:650000,V"),                       // above 65535
      t26,
      t24,
      "",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c.substr(0, 40));
    EXPECT_FALSE(parse(c));
  }
  EXPECT_TRUE(parse(with_row0(std::string(63, 'h') + ":50000,n")));
  std::string normal;
  ASSERT_TRUE(parse(with_row0("h:050000,V"), &normal));  // the number is what counts
  EXPECT_EQ(normal.substr(0, normal.find('\n')), "h:50000,V");
  EXPECT_FALSE(node_list_validate_published(nullptr, 5));
  char empty[1] = "";
  EXPECT_FALSE(node_list_validate_published(empty, 0));
  EXPECT_FALSE(node_list_parse_published(nullptr, 10));
}

TEST(DiscoverySchedule, RetryDelays) {
  const uint32_t want[] = {60, 120, 240, 480, 600, 600, 600};
  for (int i = 0; i < 7; i++) EXPECT_EQ(discovery_retry_delay_s(i), want[i]);
}

class Discovery : public ::testing::Test {
 protected:
  FileService* service = nullptr;
  Testnet* net = nullptr;
  TransportOps ops{};
  std::string dir;
  std::string list_path;
  LogCapture captured;

  void SetUp() override {
    ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS);
    dir = test_make_temp_dir("discovery");
    ASSERT_FALSE(dir.empty());
    list_path = dir + "/" NODE_LIST_FILE_NAME;
    platform_set_data_dir(dir.c_str());
    // Only the attempt time-out changes: every table here does come, so the
    // limit is for a busy machine's TLS handshakes, not a silent node.
    TestPolicy policy;
    policy.attempt_timeout_ms = 30000;
    policy.early_finish_count = -1;
    policy.poll_interval_ms = 0;
    ASSERT_EQ(test_install_policy(policy), RESULT_SUCCESS);

    ASSERT_EQ(testnet_file_service_start(nullptr, &service), RESULT_SUCCESS);
    ASSERT_EQ(consensus_set_service_host(testnet_file_service_ip(service), testnet_file_service_port_base(service)),
              RESULT_SUCCESS);
    TestnetOptions options;
    testnet_options_init(&options);
    ASSERT_EQ(testnet_start(&options, &net), RESULT_SUCCESS);
    ASSERT_EQ(testnet_node_port(net, 0), 50000);
    captured.clear();
  }

  // Starts the transport on the list file as it stands, and installs it.
  void start_transport() {
    transport_echo_times_set_autosave(false);
    ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);
    core_set_transport(&ops);
  }

  void TearDown() override {
    discovery_worker_stop();
    core_set_transport(nullptr);
    transport_release_ops();
    testnet_stop(net);
    testnet_file_service_stop(service);
    platform_set_data_dir(nullptr);
    test_remove_tree(dir);
  }

  std::string net_host() const { return testnet_address(net); }

  void serve(int node, const std::string& body) {
    testnet_file_service_set_node_body(service, node, CONSENSUS_PUB_NODE_TABLE, body.data(), body.size());
  }
  void publish(const std::string& body) {
    testnet_file_service_publish(service, CONSENSUS_PUB_NODE_TABLE, body.data(), body.size());
  }

  // One discovery pass: its source, how many rows it changed, and the list
  // file it leaves.
  void expect_apply(int32_t want_source, int want_updated, const std::string& want_file) {
    int updated = -1;
    int32_t source = -1;
    ASSERT_EQ(discovery_apply(&updated, &source), RESULT_SUCCESS);
    EXPECT_EQ(source, want_source);
    EXPECT_EQ(updated, want_updated);
    EXPECT_EQ(test_read_file(list_path), want_file);
  }

  int echo_answers() {
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = core_transport();
    o.early_finish_count = 0;
    ExecutorResults res;
    EXPECT_EQ(executor_run(0, 0, nullptr, nullptr, &o, &res), RESULT_SUCCESS);
    executor_results_release(&res);
    return res.answered_count;
  }
};

TEST_F(Discovery, ValidTableRewritesTheListAndRepointsTheTransport) {
  start_transport();  // creates the file from the built-in list (127.0.0.1)
  const std::string before = test_read_file(list_path);
  ASSERT_NE(before.find("127.0.0.1:50000,"), std::string::npos);
  transport_node_record_result(6, 42, true, false);

  publish(table(net_host()));
  expect_apply(DISCOVERY_SOURCE_CONSENSUS, 25, file_form(net_host()));
  NodeEndpoint e;
  ASSERT_EQ(transport_node_get_endpoint(24, &e), RESULT_SUCCESS);
  EXPECT_STREQ(e.host, net_host().c_str());
  EXPECT_EQ(e.port, 50024);
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(6, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.success_count, 0u);  // a moved node starts its statistics afresh
  EXPECT_EQ(echo_answers(), 25);
  EXPECT_EQ(captured.count("Consensus found! Updating server list."), 1);

  // The same table again: nothing to write, nothing to move.
  expect_apply(DISCOVERY_SOURCE_CONSENSUS, 0, file_form(net_host()));
  EXPECT_EQ(captured.count("already current; skipping write"), 1);
}

TEST_F(Discovery, TransportStartedWithDiscoveryUsesTheAgreedTable) {
  publish(table(net_host()));
  transport_echo_times_set_autosave(false);
  ASSERT_EQ(transport_init_discover(), RESULT_SUCCESS);
  EXPECT_EQ(captured.count("Consensus found! Updating server list."), 1);
  EXPECT_EQ(test_read_file(list_path), file_form(net_host()));
  for (int node : {0, 13, 24}) {
    NodeEndpoint e;
    ASSERT_EQ(transport_node_get_endpoint(node, &e), RESULT_SUCCESS);
    EXPECT_STREQ(e.host, net_host().c_str()) << node;
    EXPECT_EQ(e.port, 50000 + node);
  }
  ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);  // already initialised: no second discovery
  core_set_transport(&ops);
  EXPECT_EQ(captured.count("DNS Discovery Attempt 1/3"), 1);
  EXPECT_EQ(echo_answers(), 25);
}

TEST_F(Discovery, InvalidTableKeepsTheOldList) {
  start_transport();
  const std::string before = test_read_file(list_path);
  std::string bad = table(net_host());
  bad.replace(bad.find(":50003,"), 7, ":50033,");  // row 3 names the wrong port
  publish(bad);
  expect_apply(DISCOVERY_SOURCE_CACHED_FILE, 0, before);
  EXPECT_EQ(captured.count("Attempt 3 failed: No consensus."), 1);
  EXPECT_EQ(captured.count("All DNS discovery attempts failed"), 1);
  NodeEndpoint e;
  ASSERT_EQ(transport_node_get_endpoint(3, &e), RESULT_SUCCESS);
  EXPECT_STREQ(e.host, "127.0.0.1");
}

TEST_F(Discovery, AFewIdenticalTablesAreNotEnough) {
  // 20 nodes answer (5 say 404): 11 identical tables are a majority of the
  // responders but not of the fleet, so the list stays; 13 are enough.
  start_transport();
  const std::string before = test_read_file(list_path);
  const std::string a = table(net_host());
  const std::string b = table("10.9.8.7");
  struct Case {
    int agreeing;
    bool accepted;
  };
  for (Case c : {Case{11, false}, Case{13, true}}) {
    SCOPED_TRACE(c.agreeing);
    for (int i = 0; i < 25; i++) {
      testnet_file_service_set_node_mode(service, i, i < 5 ? FILE_SERVICE_NOT_FOUND : FILE_SERVICE_NORMAL, 0, nullptr);
      if (i >= 5) serve(i, i < 5 + c.agreeing ? a : b);
    }
    int32_t source = -1;
    NodeListEntry list[NODE_LIST_COUNT];
    ASSERT_EQ(node_list_load_or_discover(list, &source), RESULT_SUCCESS);
    if (c.accepted) {
      EXPECT_EQ(source, DISCOVERY_SOURCE_CONSENSUS);
      EXPECT_EQ(test_read_file(list_path), file_form(net_host()));
      EXPECT_STREQ(list[7].host, net_host().c_str());
      EXPECT_TRUE(list[0].mail_capable);
      EXPECT_FALSE(list[1].mail_capable);
    } else {
      EXPECT_EQ(source, DISCOVERY_SOURCE_CACHED_FILE);
      EXPECT_EQ(test_read_file(list_path), before);
      EXPECT_STREQ(list[7].host, "127.0.0.1");
    }
  }
}

TEST_F(Discovery, LineEndsAndFlagCaseDoNotSplitTheVote) {
  start_transport();
  for (int i = 0; i < 25; i++) serve(i, i % 2 ? table(net_host(), "\r\n") : table(net_host(), "\n", true));
  int32_t source = -1;
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_load_or_discover(list, &source), RESULT_SUCCESS);
  EXPECT_EQ(source, DISCOVERY_SOURCE_CONSENSUS);
  EXPECT_EQ(test_read_file(list_path), file_form(net_host()));
}

TEST_F(Discovery, OldFileWithoutFlagsIsUpgraded) {
  // The file names the same nodes, in the old form without the flag column.
  std::string old;
  for (int i = 0; i < 25; i++) old += net_host() + ":" + std::to_string(50000 + i) + "\n";
  test_write_file(list_path, old);
  start_transport();
  // The built-in flags stand in for the missing column, so publish those.
  std::string t;
  for (int i = 0; i < 25; i++)
    t += net_host() + ":" + std::to_string(50000 + i) + "," + (node_builtin_is_mail(i) ? "V" : "N") + "\n";
  publish(t);
  expect_apply(DISCOVERY_SOURCE_CONSENSUS, 0, t);
  EXPECT_EQ(captured.count("Upgrading kaldu_ips.csv to authoritative ip:port,<V|N> format"), 1);
}

TEST_F(Discovery, MissingFileIsCreatedFromTheBuiltInList) {
  ASSERT_FALSE(platform_path_exists(list_path.c_str()));
  int32_t source = -1;
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_load_or_discover(list, &source), RESULT_SUCCESS);  // nothing published
  EXPECT_EQ(source, DISCOVERY_SOURCE_BUILTIN);
  EXPECT_EQ(captured.count("KALDU file not found. Creating from hardcoded list."), 1);
  NodeListEntry builtin[NODE_LIST_COUNT];
  node_list_builtin(builtin);
  EXPECT_EQ(memcmp(list, builtin, sizeof list), 0);
  NodeListEntry written[NODE_LIST_COUNT];
  ASSERT_EQ(node_list_read(list_path.c_str(), written), RESULT_SUCCESS);
  EXPECT_STREQ(written[12].host, builtin[12].host);
  EXPECT_EQ(node_list_load_or_discover(nullptr, &source), RESULT_INVALID_PARAM);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST_F(Discovery, BackgroundWorkerRetriesUntilConsensus) {
  start_transport();
  discovery_test_set_ms_per_second(1);  // 60 s of the schedule = 60 ms
  ASSERT_EQ(discovery_worker_start(), RESULT_SUCCESS);
  EXPECT_EQ(discovery_worker_start(), RESULT_SUCCESS);  // one worker at a time
  const int64_t start = platform_monotonic_ms();
  while (captured.count("All DNS discovery attempts failed") < 2 && platform_monotonic_ms() - start < 60000)
    platform_sleep_ms(20);
  ASSERT_GE(captured.count("All DNS discovery attempts failed"), 2);
  publish(table(net_host()));
  while (discovery_worker_running() && platform_monotonic_ms() - start < 60000) platform_sleep_ms(20);
  EXPECT_FALSE(discovery_worker_running());
  EXPECT_EQ(test_read_file(list_path), file_form(net_host()));
  NodeEndpoint e;
  ASSERT_EQ(transport_node_get_endpoint(0, &e), RESULT_SUCCESS);
  EXPECT_STREQ(e.host, net_host().c_str());
  discovery_worker_stop();

  // A worker waiting out a long pause stops at once.
  testnet_file_service_unpublish(service, CONSENSUS_PUB_NODE_TABLE);
  test_write_file(list_path, file_form("127.0.0.1"));
  discovery_test_set_ms_per_second(0);
  ASSERT_EQ(discovery_worker_start(), RESULT_SUCCESS);
  while (captured.count("All DNS discovery attempts failed") < 3 && platform_monotonic_ms() - start < 60000)
    platform_sleep_ms(20);
  discovery_worker_stop();
  EXPECT_FALSE(discovery_worker_running());
}
#endif  // OMBRIX_FAILPOINTS

}  // namespace
