// The road of one message between programs: ombrix-testnet as a child (its
// printed ports read back), a sender's and a recipient's data root with
// their identity coins, ombrix-mail-road sending from one process and
// printing the message as the other process stored it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mail_address.h"
#include "core/unique_fd.h"
#include "desktop_api/receiving.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/testnet_program_test_support.h"

namespace {

constexpr int kProgramWaitMs = 300000;

class RoadPrograms : public TestnetProgramTest {
 protected:
  RoadPrograms() : TestnetProgramTest("roadprograms") {}

  // ombrix-testnet with the common options and `extra`; waits until it serves.
  void start_world(const std::vector<std::string>& extra) {
    start_testnet(OMBRIX_TESTNET_PROGRAM, sender_data(), extra);
  }
  // The first serial number the last start issued ("serial numbers N-M").
  uint32_t issued_serial() {
    const std::string out = test_read_file(log_);
    const size_t at = out.find("serial numbers ");
    return at == std::string::npos ? 0 : uint32_t(std::stoul(out.substr(at + 15)));
  }
  std::string sender_data() const { return dir_ + "/sender/Client_Data"; }
  std::string recipient_data() const { return dir_ + "/recipient/Client_Data"; }
};

TEST_F(RoadPrograms, OneMessageFromOneProcessIsStoredByAnother) {
  // One start issues the paying wallet's coin and the two identity coins
  // (serial numbers in that order) and stays up for the road.
  start_world({"--issue", "3", "--denomination", "1", "--into", dir_ + "/issued"});
  if (HasFatalFailure()) return;
  const uint32_t first = issued_serial();
  ASSERT_GT(first, 0u);
  const uint32_t recipient_serial = first + 2;
  const std::string banks[3] = {sender_data() + "/Wallets/Default/Bank", sender_data() + "/Wallets/Mail/Bank",
                                recipient_data() + "/Wallets/Mail/Bank"};
  for (int i = 0; i < 3; i++) {
    std::error_code ec;
    std::filesystem::create_directories(banks[i], ec);
    const std::string mark = "#" + std::to_string(first + uint32_t(i));  // "<value> <tag> #<serial>[ <hash>].bin"
    bool moved = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/issued", ec)) {
      const std::string name = entry.path().filename().string();
      const size_t at = name.find(mark);
      if (at == std::string::npos || (name[at + mark.size()] != ' ' && name[at + mark.size()] != '.')) continue;
      std::filesystem::rename(entry.path(), banks[i] + "/" + name, ec);
      moved = !ec;
      break;
    }
    ASSERT_TRUE(moved) << mark << "\n" << test_read_file(log_);
  }
  // The printed ports are the ones the node list names.
  const std::string out = test_read_file(log_);
  const std::string ports = "25 nodes on " + address_ + " ports ";
  ASSERT_NE(std::string::npos, out.find(ports)) << out;
  const std::string first_port = out.substr(out.find(ports) + ports.size(), 5);
  const std::string node_list = test_read_file(sender_data() + "/kaldu_ips.csv");
  EXPECT_NE(std::string::npos, node_list.find(address_ + ":" + first_port)) << node_list;
  EXPECT_NE(std::string::npos, out.find("Content server: " + address_ + " port ")) << out;
  EXPECT_NE(std::string::npos, out.find("HTTPS file service: " + address_ + " ports ")) << out;
  ASSERT_TRUE(test_write_file(recipient_data() + "/kaldu_ips.csv", node_list));

  const std::string attachment = dir_ + "/figures.txt";
  ASSERT_TRUE(test_write_file(attachment, std::string(5000, 'f')));
  char to[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(recipient_serial, 1, to));
  std::string sent;
  ASSERT_EQ(0, test_program_run({OMBRIX_MAIL_ROAD_PROGRAM, "send", "--data-root", dir_ + "/sender", "--to", to,
                                 "--attach", attachment},
                                &sent, kProgramWaitMs))
      << sent;
  EXPECT_NE(std::string::npos, sent.find("success (Message and documents sent)")) << sent;
  // Every world issues the same identity coins, so a receiver started by a
  // test locks its identity in the test's own folder: a holder of the
  // machine's lock for it (a test beside this one) does not stop it.
  auto lock_file = [&](const std::string& folder) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, DESKTOP_IDENTITY_LOCK_FORMAT, folder.c_str(), 1, (unsigned)recipient_serial);
    return std::string(path);
  };
  UniqueFd held(open(lock_file(DESKTOP_IDENTITY_LOCK_DIR).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (held) flock(held.get(), LOCK_EX | LOCK_NB);  // taken by a test beside this one is as good
  std::string stored;
  ASSERT_EQ(0, test_program_run({OMBRIX_MAIL_ROAD_PROGRAM, "receive", "--data-root", dir_ + "/recipient", "--wait",
                                 "120"},
                                &stored, kProgramWaitMs))
      << stored;
  EXPECT_NE(std::string::npos, stored.find("Subject:     The road of one message")) << stored;
  EXPECT_NE(std::string::npos, stored.find(std::string("To:          ") + to)) << stored;
  EXPECT_NE(std::string::npos, stored.find("    figures.txt (")) << stored;
  EXPECT_TRUE(std::filesystem::exists(lock_file(dir_))) << lock_file(dir_);
}

}  // namespace
