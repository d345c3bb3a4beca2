#include "core/consensus_fetch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/log.h"
#include "testnet/file_service.h"
#include "testing/log_test_support.h"

// Every test here drives a test-only hook.
#ifdef OMBRIX_FAILPOINTS
namespace {

class ConsensusFetch : public FileServiceSuite<FILE_SERVICE_MAX_NODES> {
 protected:
  static void SetUpTestSuite() {
    FileServiceSuite::SetUpTestSuite();
    ASSERT_NE(service, nullptr);
    ASSERT_EQ(consensus_set_service_host(testnet_file_service_ip(service), testnet_file_service_port_base(service)),
              RESULT_SUCCESS);
  }
  void SetUp() override {
    FileServiceSuite::SetUp();
    captured.clear();
  }
  void TearDown() override {
    consensus_test_set_nodes(nullptr, 0);
    consensus_set_availability_source(nullptr);
  }

  static void ask_nodes(std::vector<int> nodes) { consensus_test_set_nodes(nodes.data(), (int)nodes.size()); }
  static void body(int node, const std::string& name, const std::string& text) {
    testnet_file_service_set_node_body(service, node, name.c_str(), text.data(), text.size());
  }
  static void mode(int node, int m, int status = 0) {
    testnet_file_service_set_node_mode(service, node, m, status, nullptr);
  }
  static void publish(const std::string& name, const std::string& text) {
    testnet_file_service_publish(service, name.c_str(), text.data(), text.size());
  }
  LogCapture captured;

  struct Outcome {
    CoreResult rc;
    std::string body;
    int32_t unpublished;
  };
  static Outcome fetch(const std::string& name, ConsensusOptions options = {}) {
    int32_t flag = -1;
    options.unpublished_flag = &flag;
    char* out = nullptr;
    Outcome o{};
    o.rc = consensus_fetch(name.c_str(), &options, &out);
    if (out) o.body = out;
    free(out);
    o.unpublished = flag;
    return o;
  }
};

TEST_F(ConsensusFetch, TwoIdenticalOfThreeAreAccepted) {
  publish("pub_two", "version 7\n");
  body(2, "pub_two", "version 8\n");

  ask_nodes({0, 1, 2});
  Outcome o = fetch("pub_two");
  EXPECT_EQ(o.rc, RESULT_SUCCESS);
  EXPECT_EQ(o.body, "version 7\n");
  EXPECT_EQ(captured.count("consensus reached (2/2 match)", LOG_INFO), 1) << "decided after the second fetch";

  // The odd body first: decided only with all three in.
  captured.clear();
  ask_nodes({2, 0, 1});
  o = fetch("pub_two");
  EXPECT_EQ(o.rc, RESULT_SUCCESS);
  EXPECT_EQ(o.body, "version 7\n");
  EXPECT_EQ(captured.count("consensus reached (2/3 match)", LOG_INFO), 1);

  // A node that never answers does not count; the other two still agree.
  mode(1, FILE_SERVICE_NO_ANSWER);
  ask_nodes({1, 0, 3});
  o = fetch("pub_two");
  EXPECT_EQ(o.rc, RESULT_SUCCESS);
  EXPECT_EQ(o.body, "version 7\n");
}

TEST_F(ConsensusFetch, DifferingBodiesAreRefused) {
  body(0, "pub_diff", "a");
  body(1, "pub_diff", "b");
  body(2, "pub_diff", "c");
  ask_nodes({0, 1, 2});
  Outcome o = fetch("pub_diff");
  EXPECT_EQ(o.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.unpublished, 0);
  EXPECT_EQ(captured.count("no consensus (3 responses, needed 2 matching)", LOG_WARN), 1);

  // Bodies that differ only after an identical prefix are different.
  body(0, "pub_prefix", "abc");
  body(1, "pub_prefix", "abcd");
  body(2, "pub_prefix", "ab");
  EXPECT_EQ(fetch("pub_prefix").rc, RESULT_NOT_FOUND);
}

TEST_F(ConsensusFetch, NodesThatDoNotAnswerGiveOne) {
  for (int n : {4, 5, 6}) mode(n, FILE_SERVICE_NO_ANSWER);
  publish("pub_silent", "x");
  ask_nodes({4, 5, 6});
  Outcome o = fetch("pub_silent");
  EXPECT_EQ(o.rc, RESULT_ERROR);
  EXPECT_EQ(captured.count("all fetches failed", LOG_ERROR), 1);
  EXPECT_EQ(captured.count("fetch failed", LOG_WARN), 3);
}

TEST_F(ConsensusFetch, UnpublishedWhenEnoughNodesAnswer404) {
  ConsensusOptions tracked{};
  tracked.unpublished_label = "component manifest";

  // A tracked success first: the once-only INFO line is armed again.
  publish(CONSENSUS_PUB_CLIENT_MANIFEST, "manifest v1");
  ask_nodes({0, 1, 2});
  ASSERT_EQ(fetch(CONSENSUS_PUB_CLIENT_MANIFEST, tracked).rc, RESULT_SUCCESS);
  testnet_file_service_unpublish(service, CONSENSUS_PUB_CLIENT_MANIFEST);

  captured.clear();
  Outcome o = fetch(CONSENSUS_PUB_CLIENT_MANIFEST, tracked);
  EXPECT_EQ(o.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(o.unpublished, 1);
  EXPECT_EQ(captured.count("no component manifest published (3 of 3 servers answer HTTP 404)", LOG_INFO), 1);

  captured.clear();
  o = fetch(CONSENSUS_PUB_CLIENT_MANIFEST, tracked);
  EXPECT_EQ(o.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(o.unpublished, 1);
  EXPECT_EQ(captured.count("no component manifest published", LOG_INFO), 0) << "later times log at DEBUG only";

  // Other names get the general text; the once-only flag is shared.
  publish("pub_other", "y");
  ASSERT_EQ(fetch("pub_other", tracked).rc, RESULT_SUCCESS);
  captured.clear();
  o = fetch("pub_missing", tracked);
  EXPECT_EQ(o.unpublished, 1);
  EXPECT_EQ(captured.count("publication unavailable (3 of 3 servers answer HTTP 404)", LOG_INFO), 1);
}

TEST_F(ConsensusFetch, NotFoundMixtures) {
  ConsensusOptions tracked{};
  tracked.unpublished_label = "x";
  struct Case {
    const char* what;
    std::vector<int> modes;  // per asked node 0, 1, 2
    bool node2_has_body;
    CoreResult rc;
    int32_t unpublished;
  } cases[] = {
      // A node responded: not unpublished, and no consensus either.
      {"two 404 and a body",
       {FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NORMAL},
       true,
       RESULT_NOT_FOUND,
       0},
      // Two 404s reach the needed count while the third stays silent.
      {"two 404 and silence",
       {FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NO_ANSWER},
       false,
       RESULT_NOT_FOUND,
       1},
      // One 404 is not enough.
      {"one 404", {FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NO_ANSWER, FILE_SERVICE_NO_ANSWER}, false, RESULT_ERROR, 0},
      // A 500 page is a response, never a publication.
      {"404s and an error page",
       {FILE_SERVICE_NOT_FOUND, FILE_SERVICE_NOT_FOUND, FILE_SERVICE_STATUS},
       false,
       RESULT_ERROR,
       0},
  };
  body(2, "pub_mix", "only here");
  ask_nodes({0, 1, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int n = 0; n < 3; ++n) mode(n, c.modes[n], 500);
    Outcome o = fetch("pub_mix", tracked);
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.unpublished, c.unpublished);
  }
}

TEST_F(ConsensusFetch, ErrorPagesAreNeverAgreedOn) {
  // Without tracking, three identical 404 pages (or 500 pages) are not a publication.
  ask_nodes({0, 1, 2});
  Outcome o = fetch("pub_never_published");
  EXPECT_EQ(o.rc, RESULT_ERROR);
  EXPECT_EQ(o.unpublished, 0);
  for (int n = 0; n < 3; ++n) mode(n, FILE_SERVICE_STATUS, 500);
  EXPECT_EQ(fetch("pub_never_published").rc, RESULT_ERROR);
}

TEST_F(ConsensusFetch, ResponderMajorityWithMinimum) {
  // 25 asked: 11 identical tables, 9 distinct ones, 5 silent nodes.
  for (int n = 0; n <= 10; ++n) body(n, "pub_table", "table A");
  for (int n = 11; n <= 19; ++n) body(n, "pub_table", "table " + std::to_string(n));
  for (int n = 20; n <= 24; ++n) mode(n, FILE_SERVICE_NO_ANSWER);
  std::vector<int> all;
  for (int n = 0; n < 25; ++n) all.push_back(n);
  std::reverse(all.begin(), all.end());  // the order of arrival does not matter
  ask_nodes(all);

  ConsensusOptions discovery{};
  discovery.ask_count = 25;
  discovery.responder_majority = 1;
  discovery.only_available = 1;
  Outcome o = fetch("pub_table", discovery);
  EXPECT_EQ(o.rc, RESULT_SUCCESS);
  EXPECT_EQ(o.body, "table A");
  EXPECT_EQ(captured.count("responder majority reached (11/20 match)", LOG_INFO), 1);
  // From here on the five answer with an error page instead of silence (quicker, and equally not counted).
  for (int n = 20; n <= 24; ++n) mode(n, FILE_SERVICE_STATUS, 503);

  // A minimum above the majority decides.
  discovery.min_identical = 12;
  o = fetch("pub_table", discovery);
  EXPECT_EQ(o.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(captured.count("no consensus (20 responses, needed 12 matching)", LOG_WARN), 1);
  discovery.min_identical = 11;
  EXPECT_EQ(fetch("pub_table", discovery).rc, RESULT_SUCCESS);

  // Only 10 identical of 20: refused.
  discovery.min_identical = 0;
  body(10, "pub_table", "table 10");
  o = fetch("pub_table", discovery);
  EXPECT_EQ(o.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(captured.count("no consensus (20 responses, needed 11 matching)", LOG_WARN), 1);

  // Three identical responders: a majority of 2, but a minimum of 5 refuses them.
  publish("pub_small", "same");
  ask_nodes({0, 1, 2});
  discovery.min_identical = 5;
  EXPECT_EQ(fetch("pub_small", discovery).rc, RESULT_NOT_FOUND);
  discovery.min_identical = 3;
  EXPECT_EQ(fetch("pub_small", discovery).rc, RESULT_SUCCESS);
}

// Normal form: carriage returns dropped; refuses bodies that start with '#'.
// Counts its calls, which come from several fetch threads at once.
bool normalise(char* body, size_t length, void* user) {
  ++*static_cast<std::atomic<int>*>(user);
  if (body[0] == '#') return false;
  size_t w = 0;
  for (size_t r = 0; r < length; ++r)
    if (body[r] != '\r') body[w++] = body[r];
  body[w] = '\0';
  return true;
}

TEST_F(ConsensusFetch, ValidatorNormalisesAndRefuses) {
  body(0, "pub_valid", "row1\r\nrow2");
  body(1, "pub_valid", "row1\nrow2");
  body(2, "pub_valid", "# row1\nrow2");
  ask_nodes({2, 0, 1});
  std::atomic<int> calls{0};
  ConsensusOptions options{};
  options.validator = normalise;
  options.validator_user = &calls;
  Outcome o = fetch("pub_valid", options);
  EXPECT_EQ(o.rc, RESULT_SUCCESS);
  EXPECT_EQ(o.body, "row1\nrow2");
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(captured.count("response failed validation", LOG_WARN), 1);
  EXPECT_EQ(captured.count("consensus reached (2/2 match)", LOG_INFO), 1);
}

TEST_F(ConsensusFetch, RealNodeChoiceAndOptionRanges) {
  publish("pub_everywhere", "same everywhere");
  auto total_requests = [] {
    uint32_t sum = 0;
    for (int n = 0; n < 25; ++n) sum += testnet_file_service_request_count(service, n);
    return sum;
  };

  struct Case {
    int ask;
    int need;
    uint32_t asked;
    const char* reached;
  } cases[] = {
      {0, 0, 3, "(2/2 match)"},   // defaults
      {30, 0, 3, "(2/2 match)"},  // out of range: 3
      {3, 5, 3, "(2/2 match)"},   // need above ask: 2
      {5, 4, 5, "(4/4 match)"},  {1, 1, 1, "(1/1 match)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ask " << c.ask << " need " << c.need);
    captured.clear();
    ConsensusOptions options{};
    options.ask_count = c.ask;
    options.need_count = c.need;
    uint32_t before = total_requests();
    Outcome o = fetch("pub_everywhere", options);
    EXPECT_EQ(o.rc, RESULT_SUCCESS);
    EXPECT_EQ(o.body, "same everywhere");
    EXPECT_EQ(total_requests() - before, c.asked);
    EXPECT_EQ(captured.count(std::string("consensus reached ") + c.reached, LOG_INFO), 1);
  }

  // only_available consults the transport's flags through the installed source.
  static int consulted;
  consulted = 0;
  consensus_set_availability_source([](int) {
    ++consulted;
    return true;
  });
  EXPECT_TRUE(consensus_node_available(3));
  ConsensusOptions options{};
  options.only_available = 1;
  consulted = 0;
  EXPECT_EQ(fetch("pub_everywhere", options).rc, RESULT_SUCCESS);
  EXPECT_EQ(consulted, 25);
  consensus_set_availability_source([](int node) { return node != 3; });
  EXPECT_FALSE(consensus_node_available(3));
  consensus_set_availability_source(nullptr);
  EXPECT_TRUE(consensus_node_available(3));
}

TEST_F(ConsensusFetch, ArgumentsAndServiceUrl) {
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(consensus_fetch(nullptr, nullptr, &out), RESULT_INVALID_PARAM);
  EXPECT_EQ(consensus_fetch("x", nullptr, nullptr), RESULT_INVALID_PARAM);
  int32_t flag = 7;
  ConsensusOptions options{};
  options.unpublished_flag = &flag;
  for (const char* bad : {"", "../etc", "a/b", "a?b", ".hidden", "name with space"}) {
    SCOPED_TRACE(bad);
    out = reinterpret_cast<char*>(1);
    EXPECT_EQ(consensus_fetch(bad, &options, &out), RESULT_INVALID_PARAM);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(flag, 0);
  }

  char saved[CONSENSUS_HOST_TEMPLATE_SIZE];
  int saved_port = 0;
  consensus_get_service_host(saved, &saved_port);
  char url[CONSENSUS_URL_SIZE];
  ASSERT_EQ(consensus_set_service_host("kaldu{i}.files.test", 0), RESULT_SUCCESS);
  ASSERT_EQ(consensus_service_url(7, "kaldu_servers", url, sizeof url), RESULT_SUCCESS);
  EXPECT_STREQ(url, "https://kaldu7.files.test/service/kaldu_servers");
  ASSERT_EQ(consensus_set_service_host("127.0.{i}.{i}", 50000), RESULT_SUCCESS);
  ASSERT_EQ(consensus_service_url(24, "v", url, sizeof url), RESULT_SUCCESS);
  EXPECT_STREQ(url, "https://127.0.24.24:50024/service/v");
  EXPECT_EQ(consensus_service_url(25, "v", url, sizeof url), RESULT_INVALID_PARAM);
  EXPECT_EQ(consensus_service_url(0, "v", url, 20), RESULT_INVALID_PARAM);
  for (const char* bad : {"", "a/b", "user@host", "h:1", "{j}", "{i", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(consensus_set_service_host(bad, 0), RESULT_INVALID_PARAM);
  }
  EXPECT_EQ(consensus_set_service_host("h", 65512), RESULT_INVALID_PARAM);
  EXPECT_EQ(consensus_set_service_host("h", -1), RESULT_INVALID_PARAM);
  ASSERT_EQ(consensus_set_service_host(saved, saved_port), RESULT_SUCCESS);
}

TEST(ConsensusJkx, RedeemConsensusNeedsThirteenAgreeingNodes) {
  struct Case {
    int32_t success;
    uint32_t agreed;
    bool consensus;
  } cases[] = {{13, 1, true}, {25, 1, true}, {12, 1, false}, {25, 0, false}, {0, 1, false}, {-1, 1, false}};
  for (const Case& c : cases) {
    JkxRedeemResult tally{};
    tally.success_count = c.success;
    tally.coin_agreed = c.agreed;
    EXPECT_EQ(jkx_redeem_has_consensus(&tally), c.consensus) << c.success << " " << c.agreed;
  }
  EXPECT_FALSE(jkx_redeem_has_consensus(nullptr));
}

}  // namespace
#endif  // OMBRIX_FAILPOINTS
