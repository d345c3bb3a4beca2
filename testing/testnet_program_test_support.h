// Test support: ombrix-testnet as a child program of a test - a temporary
// folder, a loopback address of its own, the world started with the common
// options and stopped with SIGINT at the end of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

class TestnetProgramTest : public ::testing::Test {
 protected:
  // `tag` names the temporary folder.
  explicit TestnetProgramTest(const char* tag) : tag_(tag) {}
  void SetUp() override;
  void TearDown() override;

  // `program` (ombrix-testnet) on the test's address with its state in
  // "<dir_>/net", `data_dir` as its data folder, then `extra`; waits until it
  // serves. Its output goes to log_.
  void start_testnet(const char* program, const std::string& data_dir, const std::vector<std::string>& extra);
  // Stops a started world with SIGINT and waits for it to end.
  void stop_testnet();

  std::string dir_, address_, log_;
  pid_t pid_ = -1;

 private:
  const char* tag_;
};
