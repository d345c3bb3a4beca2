// The road of one message between programs: ombrix-testnet as a child (its
// printed ports read back), a sender's and a recipient's data root with
// their identity coins, ombrix-mail-road sending from one process and
// printing the message as the other process stored it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/unique_fd.h"
#include "desktop_api/receiving.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/testnet_program_test_support.h"
#include "testnet/testnet.h"

namespace {

constexpr int kProgramWaitMs = 300000;

// The identity receiver lock of an identity in `folder`.
std::string identity_lock_file(const std::string& folder, int denomination, uint32_t serial) {
  char path[PATH_MAX];
  return desktop_identity_lock_path(path, sizeof path, folder.c_str(), denomination, serial) ? path : "";
}

// Moves the coin file of `serial` from the folder `issued` into `bank`.
bool move_issued_coin(const std::string& issued, uint32_t serial, const std::string& bank) {
  std::error_code ec;
  std::filesystem::create_directories(bank, ec);
  const std::string mark = "#" + std::to_string(serial);  // "<value> <tag> #<serial>[ <hash>].bin"
  for (const auto& entry : std::filesystem::directory_iterator(issued, ec)) {
    const std::string name = entry.path().filename().string();
    const size_t at = name.find(mark);
    if (at == std::string::npos || (name[at + mark.size()] != ' ' && name[at + mark.size()] != '.')) continue;
    std::filesystem::rename(entry.path(), bank + "/" + name, ec);
    return !ec;
  }
  return false;
}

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
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(move_issued_coin(dir_ + "/issued", first + uint32_t(i), banks[i])) << test_read_file(log_);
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
  // A receiver started by a test locks its identity in the test's own
  // folder: a holder of the machine's lock for it does not stop it.
  auto lock_file = [&](const std::string& folder) { return identity_lock_file(folder, 1, recipient_serial); };
  const std::string machine_lock = lock_file(DESKTOP_IDENTITY_LOCK_DIR);
  UniqueFd held(open(machine_lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  ASSERT_TRUE(held) << machine_lock;
  ASSERT_EQ(0, flock(held.get(), LOCK_EX | LOCK_NB)) << machine_lock;
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { unlink(path.c_str()); }
  } remove_machine_lock{machine_lock};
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

// One storage node forges its stripe of every file so that the file keeps
// its CRC-32 (the sender's world lies from the start; node 0 holds a data
// stripe). The recipient shows the body as sent and saves the attachment
// byte for byte, rebuilt from the parity stripe without the forged one, and
// its log names the node that lied.
TEST_F(RoadPrograms, AForgedStripeThatKeepsTheCrc32ChangesNothingTheRecipientKeeps) {
  start_world({"--issue", "3", "--denomination", "1", "--into", dir_ + "/issued", "--lie", "0:keep-crc"});
  if (HasFatalFailure()) return;
  const uint32_t first = issued_serial();
  ASSERT_GT(first, 0u);
  const uint32_t recipient_serial = first + 2;
  const std::string banks[3] = {sender_data() + "/Wallets/Default/Bank", sender_data() + "/Wallets/Mail/Bank",
                                recipient_data() + "/Wallets/Mail/Bank"};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(move_issued_coin(dir_ + "/issued", first + uint32_t(i), banks[i])) << test_read_file(log_);
  ASSERT_NE(std::string::npos, test_read_file(log_).find("Node 0 lies about the objects it holds"));
  ASSERT_TRUE(test_write_file(recipient_data() + "/kaldu_ips.csv", test_read_file(sender_data() + "/kaldu_ips.csv")));

  // Long enough that every data stripe of the body and the attachment is forged.
  std::string body = "Body of body_crcflip:";
  for (int i = 0; body.size() < 6000; i++) body += " line " + std::to_string(1000 + i);
  std::string figures;
  for (int i = 0; figures.size() < 60000; i++) figures += "figure " + std::to_string(100000 + i) + "\n";
  const std::string attachment = dir_ + "/figures.txt";
  ASSERT_TRUE(test_write_file(attachment, figures));
  char to[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(recipient_serial, 1, to));
  std::string sent;
  ASSERT_EQ(0, test_program_run({OMBRIX_MAIL_ROAD_PROGRAM, "send", "--data-root", dir_ + "/sender", "--to", to,
                                 "--subject", "Forged on one server", "--body", body, "--attach", attachment},
                                &sent, kProgramWaitMs))
      << sent;
  EXPECT_NE(std::string::npos, sent.find("success (Message and documents sent)")) << sent;

  const std::string saved = dir_ + "/saved";
  std::error_code ec;
  std::filesystem::create_directories(saved, ec);
  std::string stored;
  ASSERT_EQ(0, test_program_run({OMBRIX_MAIL_ROAD_PROGRAM, "receive", "--data-root", dir_ + "/recipient", "--wait",
                                 "120", "--save-to", saved},
                                &stored, kProgramWaitMs))
      << stored;
  EXPECT_NE(std::string::npos, stored.find("  Body:        " + body + "\n")) << stored;
  EXPECT_NE(std::string::npos, stored.find("Saved figures.txt")) << stored;
  EXPECT_TRUE(test_read_file(saved + "/figures.txt") == figures) << "the saved attachment is not the one sent";
  const std::string main_log = test_read_file(recipient_data() + "/main.log");
  EXPECT_NE(std::string::npos, main_log.find("KALDU 0 answered stripe 0 of")) << main_log;
}

// Two worlds on one machine issue serial numbers of their own, so the
// receivers of their identities both run with the machine's own lock folder
// (the test folder's override is taken away). A second receiver for one of
// the identities, whose node list differs in one entry, is refused and told
// which process holds the lock.
TEST_F(RoadPrograms, TwoWorldsReceiveForTheirOwnIdentitiesAndASecondReceiverIsRefused) {
  unsetenv(DESKTOP_TEST_IDENTITY_LOCK_DIR_ENV);
  struct World {
    std::string address, root, log;
    pid_t pid = -1;
    uint32_t serial = 0;
  } worlds[2];
  struct EndAll {
    std::vector<pid_t> pids;
    std::vector<std::string> files;
    ~EndAll() {
      for (pid_t pid : pids) test_program_end(pid);
      for (const std::string& file : files) unlink(file.c_str());
    }
  } end_all;
  for (int w = 0; w < 2; w++) {
    World& world = worlds[w];
    char address[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(address);
    world.address = w == 0 ? address_ : address;
    world.root = dir_ + "/world" + std::to_string(w);
    world.log = dir_ + "/world" + std::to_string(w) + ".log";
    std::string out;
    world.pid = test_program_start_ready(
        {OMBRIX_TESTNET_PROGRAM, "--address", world.address, "--state-dir", world.root + "/net", "--data-dir",
         world.root + "/receiver/Client_Data", "--issue", "1", "--denomination", "1", "--into", world.root + "/issued"},
        world.log, "stop with Ctrl-C", 60000, &out);
    ASSERT_GT(world.pid, 0) << out;
    end_all.pids.push_back(world.pid);
    const size_t at = out.find("serial numbers ");
    ASSERT_NE(std::string::npos, at) << out;
    world.serial = uint32_t(std::stoul(out.substr(at + 15)));
    ASSERT_TRUE(
        move_issued_coin(world.root + "/issued", world.serial, world.root + "/receiver/Client_Data/Wallets/Mail/Bank"))
        << out;
    end_all.files.push_back(identity_lock_file(DESKTOP_IDENTITY_LOCK_DIR, 1, world.serial));
  }
  ASSERT_NE(worlds[0].serial, worlds[1].serial) << "each world issues serial numbers of its own";

  pid_t receivers[2];
  for (int w = 0; w < 2; w++) {
    std::string out;
    receivers[w] = test_program_start_ready(
        {OMBRIX_MAIL_ROAD_PROGRAM, "receive", "--data-root", worlds[w].root + "/receiver", "--wait", "600"},
        worlds[w].root + "/receiver.txt", "Receiving (", kProgramWaitMs, &out);
    ASSERT_GT(receivers[w], 0) << "world " << w << ":\n" << out;
    end_all.pids.push_back(receivers[w]);
  }

  // A second receiver for the first world's identity: its own data root with
  // a copy of the coin and of the node list, one entry of it changed.
  const std::string second = worlds[0].root + "/second";
  std::error_code ec;
  std::filesystem::create_directories(second + "/Client_Data", ec);
  std::filesystem::copy(worlds[0].root + "/receiver/Client_Data/Wallets", second + "/Client_Data/Wallets",
                        std::filesystem::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
  NodeListEntry list[NODE_LIST_COUNT];
  ASSERT_EQ(RESULT_SUCCESS,
            node_list_read((worlds[0].root + "/receiver/Client_Data/" NODE_LIST_FILE_NAME).c_str(), list));
  list[NODE_LIST_COUNT - 1].port = uint16_t(list[NODE_LIST_COUNT - 1].port + 1000);
  ASSERT_EQ(RESULT_SUCCESS, node_list_write((second + "/Client_Data/" NODE_LIST_FILE_NAME).c_str(), list));
  std::string refused;
  EXPECT_EQ(1, test_program_run({OMBRIX_MAIL_ROAD_PROGRAM, "receive", "--data-root", second, "--wait", "1"}, &refused,
                                kProgramWaitMs))
      << refused;
  EXPECT_NE(std::string::npos,
            refused.find("receiving did not start: another Ombrix already receives for this identity"))
      << refused;
  const std::string said = "Beacon: NOT started: another Ombrix on this machine already receives for identity DN1." +
                           std::to_string(worlds[0].serial) + ": process " +
                           std::to_string(receivers[0]) + " holds its lock (" +
                           std::filesystem::path(end_all.files[0]).filename().string() + " in the temporary folder).";
  const std::string main_log = test_read_file(second + "/Client_Data/main.log");
  EXPECT_NE(std::string::npos, main_log.find(said)) << said << "\n" << main_log << "\n" << refused;

  // Both receivers still run (a wait of no time finds them running and ends them).
  for (int w = 0; w < 2; w++)
    EXPECT_EQ(TEST_CHILD_HUNG, test_program_wait(receivers[w], 0)) << test_read_file(worlds[w].root + "/receiver.txt");
  for (int w = 0; w < 2; w++) {
    kill(worlds[w].pid, SIGINT);
    EXPECT_EQ(0, test_program_wait(worlds[w].pid, 60000)) << test_read_file(worlds[w].log);
  }
}

}  // namespace
