/*
 * Checks the address filters and reply readers on fixed inputs, then runs detection and the full
 * connectivity test against a simulated HTTPS service. The fixture starts that service, points the
 * service-host setting at it, opens a loopback listener on a free port and builds a running,
 * publicly bound state whose primary service is on node 0. A test then changes something, such as
 * a node's mode, the port or the listener, and compares the return value, the message and the
 * state fields. The host setting and the local-address target outlive a single test, so both are
 * put back.
 */
#include "hosting/connectivity.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/consensus_fetch.h"
#include "testnet/file_service.h"
#include "testing/log_test_support.h"

namespace {

TEST(PublicIpv4, RefusesPrivateReservedAndNonCanonical) {
  const char* refused[] = {"192.168.1.10", "10.0.0.1",  "100.64.0.1",  "203.0.113.5", "0.1.2.3",    "224.0.0.1",
                           "01.2.3.4",     "127.0.0.1", "169.254.1.1", "172.16.0.1",  "198.18.0.1", "1.2.3.4 ",
                           "1.2.3",        "1.2.3.4.5", "256.1.1.1",   "+1.2.3.4",    "",           "1.2.3.4x"};
  for (const char* text : refused) EXPECT_EQ(hosting_public_ipv4_valid(text), 0) << text;
  const char* accepted[] = {"11.22.33.44", "100.128.0.1", "172.32.0.1", "8.8.4.4", "223.255.255.255"};
  for (const char* text : accepted) EXPECT_EQ(hosting_public_ipv4_valid(text), 1) << text;
  EXPECT_EQ(hosting_public_ipv4_valid(nullptr), 0);
}

TEST(LanAddress, LoopbackRouteFindsNothing) {
  // A UDP socket connected to a loopback target gets a loopback source address, which the lookup
  // has to reject.
  hosting_lan_probe_address_set("127.0.0.1");
  // Starts non-empty, so the check below proves that a failed lookup clears the buffer.
  char out[64] = "x";
  EXPECT_EQ(hosting_lan_address_detect(out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // The target is kept between calls, so the default must be restored for later lookups.
  hosting_lan_probe_address_set(nullptr);
  // With the default target the answer depends on the machine's routes; a
  // found address is never loopback.
  if (hosting_lan_address_detect(out, sizeof out)) {
    EXPECT_NE(strncmp(out, "127.", 4), 0);
  }
}

TEST(ProbeReply, AcceptsOnlyTheExactForm) {
  const char* nonce = "00112233445566778899aabbccddeeff";
  // `ok` is the expected return value. `reachable` is compared just for accepted bodies, so
  // refused ones carry a plain 0.
  struct Case {
    std::string body;
    int ok;
    int reachable;
  } cases[] = {
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=1\n", 1, 1},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=0\n", 1, 0},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=1\nextra=1\n", 0, 0},
      {"version=1\nnonce=10112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=1\n", 0, 0},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=192.168.1.1\nreachable=1\n", 0, 0},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=\nreachable=1\n", 0, 0},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=2\n", 0, 0},
      {"version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=1", 0, 0},
      {std::string("version=1\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\0\nreachable=1\n", 64), 0, 0},
      {"version=2\nnonce=00112233445566778899aabbccddeeff\nip=11.22.33.44\nreachable=1\n", 0, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start with values no accepted reply can give, so an accepted case passes only
    // if the reader wrote them.
    char ip[64] = "junk";
    int reachable = -5;
    EXPECT_EQ(hosting_probe_reply_read(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(), nonce, ip,
                                       sizeof ip, &reachable),
              c.ok)
        << c.body;
    if (c.ok) {
      EXPECT_STREQ(ip, "11.22.33.44");
      EXPECT_EQ(reachable, c.reachable);
    }
  }
  // The count must equal the transfer size asked about: 1048576 fits the script size and not the
  // 2097152 of a path address. Dropping the last byte removes the newline, which must also be
  // refused.
  const std::string upload = "bytes=1048576\n";
  const auto* u = reinterpret_cast<const uint8_t*>(upload.data());
  EXPECT_EQ(hosting_upload_reply_ok(u, upload.size(), HOSTING_TEST_SCRIPT_BYTES), 1);
  EXPECT_EQ(hosting_upload_reply_ok(u, upload.size(), HOSTING_TEST_PATH_BYTES), 0);
  EXPECT_EQ(hosting_upload_reply_ok(u, upload.size() - 1, HOSTING_TEST_SCRIPT_BYTES), 0);
}

// ---------------------------------------------------------------------------
// Against the simulated test service on the nodes' HTTPS hosts

class Connectivity : public ::testing::Test {
 protected:
  // The test authority is installed once, ahead of the first HTTPS request to the simulated hosts.
  static void SetUpTestSuite() {
    test_quiet_log();
    ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS);
  }
  void SetUp() override {
    ASSERT_EQ(testnet_file_service_start(nullptr, &service_), RESULT_SUCCESS);
    // Must come before the setting is replaced, because TearDown puts these values back.
    consensus_get_service_host(saved_host_, &saved_port_);
    ASSERT_EQ(consensus_set_service_host(testnet_file_service_ip(service_), testnet_file_service_port_base(service_)),
              RESULT_SUCCESS);
    // The server's listener whose forwarded port the service probes.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for the
    // state.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    socklen_t length = sizeof sa;
    ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length), 0);
    state_ = hosting_state_new();
    state_->port = ntohs(sa.sin_port);
    ASSERT_GE(state_->port, 1024);
    // Public access and the running status are both preconditions of the full test; tests that
    // need a refusal or a stopped server change them afterwards.
    state_->access = 1;
    state_->status = HOSTING_STATUS_RUNNING;
    set_primary(FILE_SERVICE_TEST_PRIMARY);
  }
  void TearDown() override {
    consensus_set_service_host(saved_host_, saved_port_);
    testnet_file_service_stop(service_);
    // Still -1 when SetUp stopped before creating the socket, or when a test closed it itself.
    if (listener_ >= 0) close(listener_);
  }
  // Writes the service's URL for `path` on `node` into the state. A failed ASSERT returns from
  // this helper alone, not from the calling test.
  void set_primary(const char* path, int node = 0) {
    ASSERT_EQ(testnet_file_service_url(service_, node, path, state_->test_service, sizeof state_->test_service),
              RESULT_SUCCESS);
  }
  void all_nodes(int mode) {
    // Covers every node index, because the fleet services tried depend on the run's nonce and
    // cannot be predicted here.
    for (int i = 0; i < FILE_SERVICE_MAX_NODES; i++) testnet_file_service_set_test_mode(service_, i, mode);
  }

  FileService* service_ = nullptr;
  char saved_host_[CONSENSUS_HOST_TEMPLATE_SIZE] = "";
  int saved_port_ = 0;
  int listener_ = -1;
  HostingStatePtr state_;
  char message[HOSTING_CONNECTIVITY_MESSAGE_SIZE] = "";
};

TEST_F(Connectivity, DetectsAddressReachabilityAndBandwidth) {
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1) << message;
  EXPECT_STREQ(state_->detected_public_host, FILE_SERVICE_TEST_PUBLIC_IP);
  EXPECT_STREQ(state_->public_host, FILE_SERVICE_TEST_PUBLIC_IP);
  EXPECT_EQ(state_->external_reachable, 1);
  EXPECT_EQ(state_->bandwidth_known, 1);
  EXPECT_GT(state_->download_bps, 0);
  EXPECT_GT(state_->upload_bps, 0);
  EXPECT_EQ(std::string(message),
            std::string("Public Ombrix listener reached. Speed sampled; a path estimate, not guaranteed capacity. "
                        "Service: ") +
                state_->test_service);

  // Nobody listening any more: the service cannot reach the port.
  close(listener_);
  // Keeps TearDown from closing the same descriptor number a second time.
  listener_ = -1;
  // Still 1, because the probe itself succeeded: 0 is a verdict of "not reachable", while -1 means
  // that no verdict exists.
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1);
  EXPECT_EQ(state_->external_reachable, 0);
  EXPECT_NE(strstr(message, "Listener could not be reached."), nullptr) << message;
}

TEST_F(Connectivity, ExtraLineMovesOnToAFleetService) {
  // Only node 0, which holds the primary, adds the extra line. Its reply is refused as a whole and
  // a fleet service has to supply the result.
  testnet_file_service_set_test_mode(service_, 0, FILE_SERVICE_TEST_EXTRA_LINE);
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1) << message;
  EXPECT_GE(testnet_file_service_probe_count(service_, 0), 1u);
  EXPECT_NE(strstr(message, "/service/ombrix-server-test.php"), nullptr) << message;
  EXPECT_EQ(state_->external_reachable, 1);
  EXPECT_EQ(state_->bandwidth_known, 1);  // 1 MiB on the fleet copy
}

TEST_F(Connectivity, AllFourFailingLeaveReachabilityUnknown) {
  const int modes[] = {FILE_SERVICE_TEST_NO_ANSWER, FILE_SERVICE_TEST_WRONG_NONCE};
  for (int mode : modes) {
    all_nodes(mode);
    // Preset to reachable, so the -1 below shows that a failed test discards an older verdict.
    state_->external_reachable = 1;
    EXPECT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 0);
    EXPECT_STREQ(message, "Primary and fleet test services unavailable. External reachability is unknown.");
    EXPECT_EQ(state_->external_reachable, -1);
    EXPECT_EQ(state_->bandwidth_known, 0);
  }
}

TEST_F(Connectivity, RefusalsBeforeAnyRequest) {
  // Below the lowest accepted port, 1024. Running status and public access are still set, so the
  // port alone causes the refusal.
  state_->port = 80;
  EXPECT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 0);
  EXPECT_STREQ(message, "Start public hosting on a port 1024-65535 before testing the forwarded port.");
  // A valid port again, leaving the access setting as the cause of the next refusal.
  state_->port = 40000;
  state_->access = 0;
  EXPECT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 0);
  EXPECT_STREQ(message,
               "Connectivity test skipped: hosting is limited to this computer. Select public access to test router "
               "forwarding.");
  state_->access = 1;
  // In order: plain HTTP, no host, credentials, a query and a fragment.
  const char* bad_services[] = {"http://127.0.0.1/x", "https://", "https://user@127.0.0.1/x", "https://127.0.0.1/x?y=1",
                                "https://127.0.0.1/x#y"};
  for (const char* service : bad_services) {
    snprintf(state_->test_service, sizeof state_->test_service, "%s", service);
    EXPECT_EQ(hosting_public_address_detect(state_.get(), message, sizeof message), 0) << service;
    EXPECT_STREQ(message, "Enter the K11 connectivity service HTTPS address, without a path query or credentials.");
  }
  // The sum over all nodes shows that the refusals came before any probe, including one to a fleet
  // service.
  uint32_t probes = 0;
  for (int i = 0; i < FILE_SERVICE_MAX_NODES; i++) probes += testnet_file_service_probe_count(service_, i);
  EXPECT_EQ(probes, 0u);
}

TEST_F(Connectivity, OverrideOtherThanDetectedIsKeptUntested) {
  snprintf(state_->public_ip_override, sizeof state_->public_ip_override, "%s", "8.8.4.4");
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1);
  EXPECT_STREQ(state_->public_host, "8.8.4.4");
  EXPECT_STREQ(state_->detected_public_host, FILE_SERVICE_TEST_PUBLIC_IP);
  // The callback goes to the detected address, so its verdict says nothing about the differing
  // override and must not be reported for it.
  EXPECT_EQ(state_->external_reachable, -1);
  // Compares the first 57 characters, the length of this sentence; further text may follow it.
  EXPECT_EQ(strncmp(message, "Manual address retained; its reachability was not tested.", 57), 0) << message;

  ASSERT_EQ(hosting_public_address_detect(state_.get(), message, sizeof message), 1);
  EXPECT_STREQ(message,
               "Detected public IPv4: 11.22.33.44. Manual override retained; the callback tests the detected "
               "address.");
}

TEST_F(Connectivity, ScriptPrimaryUsesScriptFormsAndOneMebibyte) {
  set_primary(FILE_SERVICE_TEST_FLEET "/", 3);  // trailing '/' dropped
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1) << message;
  // Exactly one probe on node 3 shows that the first attempt succeeded with the slash removed.
  EXPECT_EQ(testnet_file_service_probe_count(service_, 3), 1u);
  // The stand-in gives 1 MiB on the script form; the whole sample passes only
  // when the test expected exactly that.
  EXPECT_EQ(state_->bandwidth_known, 1);
}

TEST_F(Connectivity, ShortDownloadLosesOnlyTheBandwidth) {
  // Every node is set, so moving to another service could not hide the short transfer.
  all_nodes(FILE_SERVICE_TEST_SHORT_DOWNLOAD);
  ASSERT_EQ(hosting_connectivity_test(state_.get(), message, sizeof message), 1);
  EXPECT_EQ(state_->bandwidth_known, 0);
  EXPECT_STREQ(state_->detected_public_host, FILE_SERVICE_TEST_PUBLIC_IP);
  EXPECT_EQ(state_->external_reachable, 1);
  EXPECT_NE(strstr(message, "Bandwidth measurement unavailable."), nullptr) << message;
}

TEST_F(Connectivity, DetectionOfAStoppedServerLeavesReachabilityUnknown) {
  // Detection needs no running server, but without a listener a reachability verdict would mean
  // nothing, so it stays -1.
  state_->status = HOSTING_STATUS_STOPPED;
  ASSERT_EQ(hosting_public_address_detect(state_.get(), message, sizeof message), 1);
  EXPECT_STREQ(message, "Detected public IPv4: 11.22.33.44.");
  EXPECT_STREQ(state_->public_host, FILE_SERVICE_TEST_PUBLIC_IP);
  EXPECT_EQ(state_->external_reachable, -1);
}

}  // namespace
