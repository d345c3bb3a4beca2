// Test support for core's own tests: hex test vectors, a fixture that points
// the process's data folder at a fresh temporary folder, one that resets
// process-wide state around each test, and the loops that check tables of
// amount texts (signed TK amounts and unsigned units).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/result.h"
#include "testnet/file_service.h"
#include "testing/fs_test_support.h"

// The bytes a hex text names (two digits a byte; see hex_decode).
std::vector<uint8_t> test_hex(const std::string& hex);

// A fresh temporary folder as the data folder for each test; the data folder
// is process-wide, and ctest runs each test in its own process.
class DataDirTest : public ::testing::Test {
 protected:
  explicit DataDirTest(const char* tag) : tmp_(tag) {}
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
  }
  void TearDown() override { platform_set_data_dir(nullptr); }

  TestDir tmp_;
  const std::string dir_ = tmp_.path();
};

// A fixture that resets process-wide state (`Reset`) before and after each test.
template <void (*Reset)()>
class ResetEachTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
};

template <typename T>
struct AmountReadCase {
  const char* text;
  CoreResult rc;
  T units;
};

// Reads each case's text with `read` into a value preset to `untouched`: the
// case's answer, and its units on success or the value left alone otherwise.
// Then the refusals of a missing text or a missing output.
template <typename T, typename Read>
void test_expect_amount_reads(const std::vector<AmountReadCase<T>>& cases, Read read, T untouched) {
  for (const AmountReadCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    T units = untouched;
    EXPECT_EQ(c.rc, read(c.text, &units));
    EXPECT_EQ(c.rc == 0 ? c.units : untouched, units);
  }
  T units;
  EXPECT_EQ(RESULT_INVALID_PARAM, read(nullptr, &units));
  EXPECT_EQ(RESULT_INVALID_PARAM, read("1", nullptr));
}

template <typename T>
struct AmountWriteCase {
  T units;
  const char* text;
};

// Writes each case's units with `write` into a 32-byte buffer and checks the
// text; `then(c, text)` adds a case's further checks.
template <typename T, typename Write, typename Then>
void test_expect_amount_writes(const std::vector<AmountWriteCase<T>>& cases, Write write, Then then) {
  for (const AmountWriteCase<T>& c : cases) {
    SCOPED_TRACE(c.text);
    char buf[32];
    write(c.units, buf, sizeof buf);
    EXPECT_STREQ(c.text, buf);
    then(c, buf);
  }
}

// A file service shared by every test of a suite: started once per process
// with the test CA installed (before any request of this process: the CA
// paths are found once), with `kNodes` nodes; each test starts with every
// node serving normally.
template <int kNodes>
class FileServiceSuite : public ::testing::Test {
 protected:
  static inline FileService* service = nullptr;

  static void SetUpTestSuite() {
    ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS);
    FileServiceOptions options{};
    options.node_count = kNodes;
    ASSERT_EQ(testnet_file_service_start(&options, &service), RESULT_SUCCESS);
  }
  static void TearDownTestSuite() {
    testnet_file_service_stop(service);
    service = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < kNodes; ++i) testnet_file_service_set_node_mode(service, i, FILE_SERVICE_NORMAL, 0, nullptr);
  }
};
