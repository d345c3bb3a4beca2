// The hosted path between programs: ombrix-testnet as a child issuing the
// operator's coins into a fresh data folder's Mail wallet, then
// ombrix-hosting-road hosting that folder's server under the supervisor,
// testing its connectivity through the world's file service, killing it once
// and stopping hosting.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hosting/hosting_run_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/testnet_program_test_support.h"

namespace {

constexpr int kProgramWaitMs = 300000;

class HostingRoadProgram : public TestnetProgramTest {
 protected:
  HostingRoadProgram() : TestnetProgramTest("hostingroad") {}
  void TearDown() override {
    // The road program leaves its supervisor and server behind when it is
    // killed at its limit: they go before the folder.
    if (!dir_.empty()) hosting_run_test::end_programs_in(data() + "/Server");
    TestnetProgramTest::TearDown();
  }

  // ombrix-testnet with `extra`; waits until it serves.
  void start_world(const std::vector<std::string>& extra) { start_testnet(OMBRIX_TESTNET_PROGRAM, data(), extra); }
  std::string data() const { return dir_ + "/Client_Data"; }
  // What the world's log says after `label` up to the closing parenthesis.
  std::string logged(const std::string& label) const {
    const std::string log = test_read_file(log_);
    const size_t at = log.find(label);
    if (at == std::string::npos) return "";
    const size_t start = at + label.size();
    return log.substr(start, log.find(')', start) - start);
  }
};

TEST_F(HostingRoadProgram, HostsKillsOnceAndStops) {
  start_world({"--operator", data() + "/Wallets/Mail/Bank"});
  if (HasFatalFailure()) return;
  const std::string issued = test_read_file(log_);
  EXPECT_NE(std::string::npos, issued.find("Issued 1 coins of 1000 TK")) << issued;
  // The server binds the world's address (public access behind the world's
  // router) and is tested through the world's own file service.
  const std::string ca = logged("HTTPS file service: " + address_ + " ports 44300-44324 (CA certificate ");
  ASSERT_FALSE(ca.empty()) << issued;
  const std::string service = "https://" + address_ + ":44300/service/ombrix-server-test";
  std::string out;
  ASSERT_EQ(0, setenv("CURL_CA_BUNDLE", ca.c_str(), 1));
  const int rc = test_program_run({OMBRIX_HOSTING_ROAD_PROGRAM, "--data-dir", data(), "--server", OMBRIX_SERVER_PROGRAM,
                                   "--supervisor", OMBRIX_SUPERVISOR_PROGRAM, "--wait", "60", "--bind", address_,
                                   "--connectivity-service", service},
                                  &out, kProgramWaitMs);
  unsetenv("CURL_CA_BUNDLE");
  ASSERT_EQ(0, rc) << out;
  EXPECT_NE(std::string::npos, out.find("Keys: JKX accepted keys on 25/25 nodes.")) << out;
  EXPECT_NE(std::string::npos, out.find("Connectivity test: Public Ombrix listener reached. Speed sampled; a path "
                                        "estimate, not guaranteed capacity. Service: " +
                                        service + " Upload: "))
      << out;
  const size_t running = out.find("Running: hosting status running, server pid ");
  const size_t relaunched = out.find("Relaunched: hosting status running, server pid ");
  ASSERT_NE(std::string::npos, running) << out;
  ASSERT_NE(std::string::npos, relaunched) << out;
  EXPECT_NE(std::stoi(out.substr(running + 45)), std::stoi(out.substr(relaunched + 48))) << out;
  // Each step's status matches the server's state: once it runs, no line
  // says it is still being restarted, and a stopped server has no pid.
  EXPECT_NE(std::string::npos, out.find("Stopped: hosting status stopped\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("Restarting server (automatic recovery)")) << out;
  // A status read during a launch does not call off the automatic test of the server that runs.
  EXPECT_EQ(std::string::npos, out.find("Automatic test did not run")) << out;
  // A retried connectivity test is not reported as failed.
  EXPECT_EQ(std::string::npos, out.find("the connectivity test failed")) << out;
  EXPECT_NE(std::string::npos, out.find("The supervisor exited with 0")) << out;
  // The demonstration's autostart entry stays in the data folder.
  EXPECT_TRUE(std::filesystem::exists(data() + "/autostart-config/autostart")) << out;
}

TEST_F(HostingRoadProgram, RefusesAMailboxBelowClassThree) {
  start_world({"--issue", "1", "--denomination", "1", "--into", data() + "/Wallets/Mail/Bank"});
  if (HasFatalFailure()) return;
  std::string out;
  EXPECT_EQ(1, test_program_run({OMBRIX_HOSTING_ROAD_PROGRAM, "--data-dir", data(), "--server", OMBRIX_SERVER_PROGRAM,
                                 "--supervisor", OMBRIX_SUPERVISOR_PROGRAM},
                                &out, kProgramWaitMs));
  EXPECT_NE(std::string::npos, out.find("Hosting requires a Mega (1,000 TK, 0x03) or higher mailbox coin.")) << out;
}

}  // namespace
