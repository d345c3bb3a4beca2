#include "testing/testnet_program_test_support.h"

#include <signal.h>
#include <stdlib.h>

#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/testnet.h"

void TestnetProgramTest::SetUp() {
  dir_ = test_make_temp_dir(tag_);
  ASSERT_FALSE(dir_.empty());
  char address[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(address);
  address_ = address;
  // Every world issues the same identity coins: the receivers of the
  // programs this test starts lock them in this test's folder, not the
  // machine's, or a test running beside it would find them taken.
  setenv("OMBRIX_TEST_IDENTITY_LOCK_DIR", dir_.c_str(), 1);
}

void TestnetProgramTest::TearDown() {
  stop_testnet();
  unsetenv("OMBRIX_TEST_IDENTITY_LOCK_DIR");
  test_remove_tree(dir_);
}

void TestnetProgramTest::start_testnet(const char* program, const std::string& data_dir,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> args = {program,       "--address",  address_, "--state-dir",
                                   dir_ + "/net", "--data-dir", data_dir};
  args.insert(args.end(), extra.begin(), extra.end());
  log_ = dir_ + "/testnet.log";
  std::string out;
  pid_ = test_program_start_ready(args, log_, "stop with Ctrl-C", 60000, &out);
  ASSERT_GT(pid_, 0) << out;
}

void TestnetProgramTest::stop_testnet() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);
  EXPECT_EQ(0, test_program_wait(pid_, 60000));
  pid_ = -1;
}
