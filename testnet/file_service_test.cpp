/*
 * Runs the simulated file service inside the test process and fetches from it over HTTPS, so
 * listeners, certificate and knobs are exercised together. The fixture installs the test CA,
 * builds node URLs and turns one GET into a comparable result. The tests then cover per-node
 * answers, two services running at once, stopping while a client is still connected, and refused
 * options.
 */
#include "testnet/file_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/http_client.h"
#include "testing/wait_test_support.h"

namespace {

class FileServiceTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first request, because the CA path goes into the environment that
  // the HTTPS client reads.
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  static std::string url(FileService* s, int node, const char* path) {
    char out[256];
    EXPECT_EQ(testnet_file_service_url(s, node, path, out, sizeof out), RESULT_SUCCESS);
    return out;
  }
  struct Answer {
    CoreResult rc;
    int status;
    std::string body;
  };
  // Short timeouts bound the wait on a node that never answers. The body is copied by length, so
  // zero bytes in it survive, and the buffer is freed here.
  static Answer get(const std::string& u) {
    Answer a{};
    char* body = nullptr;
    size_t length = 0;
    HttpTimeouts t{2, 2};
    a.rc = http_get_with_status(u.c_str(), &t, &body, &length, &a.status);
    if (body) a.body.assign(body, length);
    free(body);
    return a;
  }
};

TEST_F(FileServiceTest, KnobsPerNode) {
  FileService* s = nullptr;
  FileServiceOptions options{};
  options.node_count = 5;
  ASSERT_EQ(testnet_file_service_start(&options, &s), RESULT_SUCCESS);
  testnet_file_service_publish(s, "doc", "shared", 6);
  testnet_file_service_set_node_body(s, 1, "doc", "own", 3);
  testnet_file_service_set_node_mode(s, 2, FILE_SERVICE_NOT_FOUND, 0, nullptr);
  testnet_file_service_set_node_mode(s, 3, FILE_SERVICE_STATUS, 503, nullptr);
  testnet_file_service_set_node_mode(s, 4, FILE_SERVICE_NO_ANSWER, 0, nullptr);

  struct Case {
    int node;
    const char* path;
    CoreResult rc;
    int status;
    const char* body;
  } cases[] = {
      {0, "/service/doc", RESULT_SUCCESS, 200, "shared"},
      {1, "/service/doc", RESULT_SUCCESS, 200, "own"},
      {2, "/service/doc", RESULT_SUCCESS, 404, "not found\n"},
      {3, "/service/doc", RESULT_SUCCESS, 503, "status 503\n"},
      {4, "/service/doc", RESULT_NETWORK_ERROR, 0, ""},
      {0, "/service/other", RESULT_SUCCESS, 404, "not found\n"},
      {0, "/elsewhere/doc", RESULT_SUCCESS, 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.node << c.path);
    Answer a = get(url(s, c.node, c.path));
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  // Three rows of the table ask node 0, and its 404 answers count too. This must be read before
  // the requests below raise it.
  EXPECT_EQ(testnet_file_service_request_count(s, 0), 3u);
  EXPECT_EQ(testnet_file_service_request_count(s, 4), 1u);

  // Unpublishing drops only the shared body: node 0 turns to 404 while node 1 still serves its
  // own.
  testnet_file_service_unpublish(s, "doc");
  EXPECT_EQ(get(url(s, 0, "/service/doc")).status, 404);
  EXPECT_EQ(get(url(s, 1, "/service/doc")).body, "own");
  testnet_file_service_stop(s);
}

TEST_F(FileServiceTest, ServicesRunSideBySideAndStopWhileHoldingAClient) {
  FileService* a = nullptr;
  FileService* b = nullptr;
  FileServiceOptions options{};
  options.node_count = 2;
  ASSERT_EQ(testnet_file_service_start(&options, &a), RESULT_SUCCESS);
  ASSERT_EQ(testnet_file_service_start(&options, &b), RESULT_SUCCESS);
  // Both services use the default port base, so they can only coexist on different loopback
  // addresses.
  EXPECT_STRNE(testnet_file_service_ip(a), testnet_file_service_ip(b));
  EXPECT_EQ(strncmp(testnet_file_service_ip(a), "127.", 4), 0);
  testnet_file_service_publish(a, "n", "from a", 6);
  testnet_file_service_publish(b, "n", "from b", 6);
  EXPECT_EQ(get(url(a, 1, "/service/n")).body, "from a");
  EXPECT_EQ(get(url(b, 1, "/service/n")).body, "from b");
  testnet_file_service_stop(b);

  // A client held by a silent node does not keep the service from stopping.
  testnet_file_service_set_node_mode(a, 0, FILE_SERVICE_NO_ANSWER, 0, nullptr);
  // A bare TCP client that sends nothing. Waiting for the count to rise proves the listener holds
  // the connection before the stop is tried.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)testnet_file_service_port_base(a));
  inet_pton(AF_INET, testnet_file_service_ip(a), &sa.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(test_wait_until([&] { return testnet_file_service_request_count(a, 0) != 0; }, 30000, 10))
      << "the silent node never took the connection";
  // The client socket is closed only after the stop returns, otherwise the hang-up itself could
  // release the listener.
  testnet_file_service_stop(a);
  close(fd);
}

TEST_F(FileServiceTest, RefusesBadOptions) {
  // A non-null starting value shows that a refused start clears the output pointer.
  FileService* s = reinterpret_cast<FileService*>(1);
  FileServiceOptions options{};
  options.ip = "10.0.0.1";
  EXPECT_EQ(testnet_file_service_start(&options, &s), RESULT_INVALID_PARAM);
  EXPECT_EQ(s, nullptr);
  options = {};
  options.node_count = 26;
  EXPECT_EQ(testnet_file_service_start(&options, &s), RESULT_INVALID_PARAM);
  options = {};
  // With the default 25 nodes the last port would be 65530 + 24 = 65554, above 65535.
  options.port_base = 65530;
  EXPECT_EQ(testnet_file_service_start(&options, &s), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_file_service_start(nullptr, nullptr), RESULT_INVALID_PARAM);
  char out[8];
  EXPECT_EQ(testnet_tls_ca_path(out, sizeof out), RESULT_INVALID_PARAM);
  testnet_file_service_stop(nullptr);
}

}  // namespace
