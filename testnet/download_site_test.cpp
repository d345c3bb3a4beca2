/*
 * Fetches files from a running download site over HTTPS and compares status and body with what was
 * laid out in a temporary folder. The fixture writes one file at the root and one in bin, starts
 * the site on them, and each test goes through get, which joins a path to the site's root URL. A
 * separate test without the fixture covers options that are refused at start.
 */
#include "testnet/download_site.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/http_client.h"
#include "testnet/file_service.h"
#include "testing/fs_test_support.h"

namespace {

class DownloadSiteTest : public ::testing::Test {
 protected:
  // Done once before the first test, as the HTTPS requests depend on the test CA.
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("bin").c_str(), 0700), 0);
    ASSERT_TRUE(test_write_file(dir_.file("index.txt"), "root file"));
    ASSERT_TRUE(test_write_file(dir_.file("bin/Ombrix.exe"), "program bytes"));
    DownloadSiteOptions options{};
    options.folder = dir_.path().c_str();
    ASSERT_EQ(testnet_download_site_start(&options, &site_), RESULT_SUCCESS);
  }
  void TearDown() override { testnet_download_site_stop(site_); }

  struct Answer {
    CoreResult rc;
    int status;
    std::string body;
  };
  Answer get(const std::string& path) {
    // Zeroed so that status reads 0 if the request ends before one arrives.
    Answer a{};
    char* body = nullptr;
    size_t length = 0;
    HttpTimeouts t{2, 2};
    a.rc = http_get_with_status((testnet_download_site_root(site_) + path).c_str(), &t, &body, &length, &a.status);
    // Copied by length, so zero bytes in a file would survive.
    if (body) a.body.assign(body, length);
    free(body);
    return a;
  }

  // The folder outlives the site: TearDown stops the site before the members are destroyed.
  TestDir dir_{"download_site"};
  DownloadSite* site_ = nullptr;
};

TEST_F(DownloadSiteTest, ServesRootAndBinFromTheFolder) {
  // The first 12 characters are fixed; the rest of the address is picked at start because
  // options.ip is null.
  EXPECT_EQ(std::string(testnet_download_site_root(site_)).compare(0, 12, "https://127."), 0);
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"index.txt", 200, "root file"},         {"bin/Ombrix.exe", 200, "program bytes"},
      {"bin/missing.exe", 404, "not found\n"}, {"bin", 404, "not found\n"},  // a folder is no file
      {"bin//Ombrix.exe", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = get(c.path);
    EXPECT_EQ(a.rc, RESULT_SUCCESS);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(DownloadSiteTest, KnobsShapeEveryAnswer) {
  testnet_download_site_set_mode(site_, DOWNLOAD_SITE_LONGER);
  Answer longer = get("bin/Ombrix.exe");
  EXPECT_EQ(longer.status, 200);
  // The 13 bytes of the file and one more.
  EXPECT_EQ(longer.body.size(), 14u);
  EXPECT_EQ(longer.body.compare(0, 13, "program bytes"), 0);

  testnet_download_site_set_mode(site_, DOWNLOAD_SITE_ALTERED);
  Answer altered = get("bin/Ombrix.exe");
  EXPECT_EQ(altered.status, 200);
  EXPECT_EQ(altered.body.size(), 13u);
  EXPECT_NE(altered.body, "program bytes");
  EXPECT_EQ(altered.body.substr(1), "rogram bytes");

  testnet_download_site_set_mode(site_, DOWNLOAD_SITE_NOT_FOUND);
  EXPECT_EQ(get("bin/Ombrix.exe").status, 404);

  testnet_download_site_set_mode(site_, DOWNLOAD_SITE_NO_ANSWER);
  Answer silent = get("bin/Ombrix.exe");
  EXPECT_EQ(silent.rc, RESULT_NETWORK_ERROR);
  EXPECT_EQ(silent.status, 0);

  testnet_download_site_set_mode(site_, DOWNLOAD_SITE_NORMAL);
  EXPECT_EQ(get("bin/Ombrix.exe").body, "program bytes");
  // One request for each of the five modes set above; the one that got no answer counts too.
  EXPECT_EQ(testnet_download_site_request_count(site_), 5u);
}

TEST(DownloadSiteStartTest, RefusesAMissingFolderAndAnAddressOffLoopback) {
  DownloadSite* site = nullptr;
  DownloadSiteOptions options{};
  EXPECT_EQ(testnet_download_site_start(&options, &site), RESULT_INVALID_PARAM);
  options.folder = "/tmp";
  // testnet_download_site_start does not look at the address itself, so this refusal comes from
  // the file service and goes through the path that frees the new site and leaves `site` null.
  options.ip = "10.0.0.1";
  EXPECT_EQ(testnet_download_site_start(&options, &site), RESULT_INVALID_PARAM);
  EXPECT_EQ(site, nullptr);
}

}  // namespace
