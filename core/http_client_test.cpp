/*
 * Exercises the HTTP client against a local file service whose nodes can be told to fail, redirect
 * or stay silent. A typical test publishes a document, sets a node's mode where needed, sends a
 * request and checks the result code, the status and the bytes received. Where no request may
 * leave the process, the service's request counter is compared before and after. The override
 * tests use a fake callback steered by namespace-level variables, and the last test changes
 * environment variables and puts them back.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core_test_support.h"
#include "core/platform.h"
#include "testnet/file_service.h"

namespace {

class HttpClient : public FileServiceSuite<3> {
 protected:
  // Runs even when an ASSERT leaves a test early, so an override installed by one test cannot
  // answer the requests of the next.
  void TearDown() override { http_get_override_set(nullptr); }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  static std::string url(int node, const std::string& path) {
    char out[256];
    EXPECT_EQ(testnet_file_service_url(service, node, path.c_str(), out, sizeof out), RESULT_SUCCESS);
    return out;
  }
  static std::string plain_url(int node, const std::string& path) {
    return "http://" + std::string(testnet_file_service_ip(service)) + ":" +
           std::to_string(testnet_file_service_port_base(service) + node) + path;
  }
  // Repeatable pseudo-random bytes: the same length and seed give the same string. The seed wraps
  // modulo 2^32, and bits 16 to 23 are used because the low bits of such a generator repeat
  // quickly. Seed 7 becomes 3429651764, whose first byte out is 108.
  static std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      s[i] = (char)(seed >> 16);
    }
    return s;
  }
};

struct Got {
  CoreResult rc;
  std::string body;
  int status;
  // Stays false when no body was handed out, so it is only meaningful after a success.
  bool terminated;
};

Got get(const std::string& u, const HttpTimeouts* timeouts = nullptr) {
  char* body = nullptr;
  size_t length = 0;
  // Starts at a value the client does not report by itself, so a call that left the status
  // untouched would show up as -1.
  int status = -1;
  Got g{};
  g.rc = http_get_with_status(u.c_str(), timeouts, &body, &length, &status);
  g.status = status;
  if (body) {
    g.body.assign(body, length);
    // Reading one byte past the length is allowed here, since the buffer holds a terminator that
    // the length leaves out.
    g.terminated = body[length] == '\0';
    free(body);
  }
  return g;
}

// A short write, for example on a full disk, gives 0 and so aborts the download.
int write_to_file(void* user, const uint8_t* bytes, size_t length) {
  return fwrite(bytes, 1, length, static_cast<FILE*>(user)) == length;
}
int append_to_string(void* user, const uint8_t* bytes, size_t length) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), length);
  return 1;
}
int refuse(void*, const uint8_t*, size_t) { return 0; }

TEST_F(HttpClient, GetIntoMemoryReturnsBodyAndStatus) {
  testnet_file_service_publish(service, "greeting", "hello nodes\n", 12);
  Got g = get(url(1, "/service/greeting"));
  EXPECT_EQ(g.rc, RESULT_SUCCESS);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello nodes\n");
  EXPECT_TRUE(g.terminated);

  char* body = nullptr;
  size_t length = 0;
  ASSERT_EQ(http_get(url(0, "/service/greeting").c_str(), &body, &length), RESULT_SUCCESS);
  EXPECT_EQ(std::string(body, length), "hello nodes\n");
  free(body);

  // An error page is a body with 0; only the status tells.
  g = get(url(1, "/service/missing"));
  EXPECT_EQ(g.rc, RESULT_SUCCESS);
  EXPECT_EQ(g.status, 404);
  // The GET follows the transfer and not the status, so the service's error text arrives like any
  // other body.
  EXPECT_EQ(g.body, "not found\n");

  // An empty body still comes back terminated.
  testnet_file_service_publish(service, "empty", "", 0);
  g = get(url(2, "/service/empty"));
  EXPECT_EQ(g.rc, RESULT_SUCCESS);
  EXPECT_EQ(g.body, "");
  EXPECT_TRUE(g.terminated);
}

TEST_F(HttpClient, BodyCapIsEightMebibytes) {
  // 8 MiB over TLS in a sanitizer build on a busy machine: a generous bound.
  const HttpTimeouts slow{120, 30};
  // Exactly 8388608 bytes, the largest body accepted; with its terminator it fills the client's
  // buffer to the last byte.
  std::string at_cap = pattern(HTTP_BODY_MAX, 7);
  testnet_file_service_publish(service, "at_cap", at_cap.data(), at_cap.size());
  Got g = get(url(0, "/service/at_cap"), &slow);
  ASSERT_EQ(g.rc, RESULT_SUCCESS);
  // Compared with EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(g.body == at_cap);

  // One byte over the cap, 8388609 in all, is enough for the refusal.
  std::string above = at_cap + "x";
  testnet_file_service_publish(service, "above_cap", above.data(), above.size());
  g = get(url(0, "/service/above_cap"), &slow);
  EXPECT_EQ(g.rc, RESULT_NETWORK_ERROR);
  EXPECT_TRUE(g.body.empty()) << "nothing handed out";
}

TEST_F(HttpClient, StreamedDownloadToFile) {
  // 3145745 bytes, which is 48 reads of 65536 and a last one of 17, so the read-back loop also
  // meets a partial chunk.
  std::string content = pattern(3 * 1024 * 1024 + 17, 11);
  testnet_file_service_publish(service, "big.bin", content.data(), content.size());
  const char* base = getenv("OMBRIX_TEST_TMP");
  // The process id keeps test processes that run side by side from writing to the same file.
  std::string path = std::string(base && *base ? base : "/tmp") + "/http_dl_" + std::to_string(getpid());
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  int status = 0;
  CoreResult rc = http_download_stream(url(2, "/service/big.bin").c_str(), nullptr, write_to_file, f, &status);
  // Closing flushes the buffered bytes, which must happen before the file is read back below.
  fclose(f);
  EXPECT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(status, 200);
  std::string back;
  f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) back.append(chunk, n);
  fclose(f);
  unlink(path.c_str());
  EXPECT_TRUE(back == content);

  // The direct form, and an abort by the write function.
  std::string direct;
  EXPECT_EQ(http_download_stream_direct(url(0, "/service/big.bin").c_str(), nullptr, append_to_string, &direct),
            RESULT_SUCCESS);
  EXPECT_TRUE(direct == content);
  // The server answers 200 here, but the write function turns down the first chunk, so the
  // transfer counts as failed and the status does not save it.
  EXPECT_EQ(http_download_stream(url(0, "/service/big.bin").c_str(), nullptr, refuse, nullptr, &status),
            RESULT_NETWORK_ERROR);
}

TEST_F(HttpClient, DownloadStatusMapping) {
  // Each row gives the node's mode and status setting, then the result and status expected with a
  // status output, and last the result expected without one. Only the 404 row differs between the
  // two: with no status output it becomes a general network error.
  struct Case {
    int mode;
    int knob_status;
    CoreResult with_status;
    int reported;
    CoreResult without_status;
  } cases[] = {
      {FILE_SERVICE_NOT_FOUND, 0, RESULT_NOT_FOUND, 404, RESULT_NETWORK_ERROR},
      {FILE_SERVICE_STATUS, 500, RESULT_NETWORK_ERROR, 500, RESULT_NETWORK_ERROR},
      {FILE_SERVICE_STATUS, 204, RESULT_NETWORK_ERROR, 204, RESULT_NETWORK_ERROR},
  };
  testnet_file_service_publish(service, "doc", "abc", 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    testnet_file_service_set_node_mode(service, 1, c.mode, c.knob_status, nullptr);
    std::string sink;
    int status = 0;
    EXPECT_EQ(http_download_stream(url(1, "/service/doc").c_str(), nullptr, append_to_string, &sink, &status),
              c.with_status);
    EXPECT_EQ(status, c.reported);
    EXPECT_EQ(http_download_stream(url(1, "/service/doc").c_str(), nullptr, append_to_string, &sink, nullptr),
              c.without_status);
  }
}

TEST_F(HttpClient, PlainHttpIsRefusedWithoutNetworkAccess) {
  testnet_file_service_publish(service, "doc", "abc", 3);
  // Taken before the refused calls; an equal count at the end shows that node 0 saw none of them.
  uint32_t before = testnet_file_service_request_count(service, 0);
  std::string plain = plain_url(0, "/service/doc");
  std::string sink;
  int status = 0;
  char* body = nullptr;
  size_t length = 0;
  EXPECT_EQ(http_download_stream(plain.c_str(), nullptr, append_to_string, &sink, &status), RESULT_INVALID_PARAM);
  EXPECT_EQ(http_download_stream_direct(plain.c_str(), nullptr, append_to_string, &sink), RESULT_INVALID_PARAM);
  EXPECT_EQ(http_get(plain.c_str(), &body, &length), RESULT_INVALID_PARAM);
  EXPECT_EQ(http_get("ftp://127.0.0.1/x", &body, &length), RESULT_INVALID_PARAM);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(testnet_file_service_request_count(service, 0), before);

  // Missing arguments.
  EXPECT_EQ(http_get(nullptr, &body, &length), RESULT_INVALID_PARAM);
  // These URLs are valid https ones, so the missing pointer is what causes the refusal.
  EXPECT_EQ(http_get(url(0, "/").c_str(), nullptr, &length), RESULT_INVALID_PARAM);
  EXPECT_EQ(http_get(url(0, "/").c_str(), &body, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(http_download_stream(url(0, "/").c_str(), nullptr, nullptr, nullptr, &status), RESULT_INVALID_PARAM);
}

TEST_F(HttpClient, RedirectsOnlyToHttps) {
  testnet_file_service_publish(service, "doc", "the document", 12);
  // To another https node: followed by the in-memory GET.
  testnet_file_service_set_node_mode(service, 0, FILE_SERVICE_REDIRECT, 0, url(2, "/service/doc").c_str());
  Got g = get(url(0, "/service/doc"));
  EXPECT_EQ(g.rc, RESULT_SUCCESS);
  // The status belongs to the last response in the chain, not to the 302 that led there.
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "the document");

  // Downloads never follow: the 302 is a failure.
  std::string sink;
  int status = 0;
  EXPECT_EQ(http_download_stream(url(0, "/service/doc").c_str(), nullptr, append_to_string, &sink, &status),
            RESULT_NETWORK_ERROR);
  EXPECT_EQ(status, 302);
  // stream_write passes on bytes of a 200 only, so any text sent along with the redirect is
  // dropped.
  EXPECT_TRUE(sink.empty());

  // To plain http: refused, and the plain target is never contacted.
  uint32_t before = testnet_file_service_request_count(service, 2);
  testnet_file_service_set_node_mode(service, 0, FILE_SERVICE_REDIRECT, 0, plain_url(2, "/service/doc").c_str());
  g = get(url(0, "/service/doc"));
  EXPECT_EQ(g.rc, RESULT_NETWORK_ERROR);
  EXPECT_TRUE(g.body.empty());
  EXPECT_EQ(testnet_file_service_request_count(service, 2), before);
}

TEST_F(HttpClient, SilentServerTimesOut) {
  testnet_file_service_set_node_mode(service, 2, FILE_SERVICE_NO_ANSWER, 0, nullptr);
  Got g = get(url(2, "/service/doc"));  // ends by the 3 s default time-out
  EXPECT_EQ(g.rc, RESULT_NETWORK_ERROR);
  EXPECT_EQ(g.status, 0);

  // One second for each limit; with the defaults the silent node would hold this download until
  // the 60-second low-speed limit.
  HttpTimeouts one{1, 1};
  std::string sink;
  int status = -1;
  EXPECT_EQ(http_download_stream(url(2, "/service/doc").c_str(), &one, append_to_string, &sink, &status),
            RESULT_NETWORK_ERROR);
  EXPECT_EQ(status, 0);
}

namespace fake {
std::string last_url;
CoreResult answer_rc = RESULT_SUCCESS;
int answer_status = 0;
const char* answer_body = "from override";
// Allocates with malloc because the client side releases the body with free(). On a failing
// answer_rc it leaves the body null, and answer_status is passed on as it is, with 0 meaning none.
CoreResult callback(void*, const char* u, const HttpTimeouts*, char** body, size_t* length, int* status) {
  last_url = u;
  if (answer_body && answer_rc == RESULT_SUCCESS) {
    *length = strlen(answer_body);
    *body = static_cast<char*>(malloc(*length + 1));
    // The extra byte copies the terminator, which the override contract asks for.
    memcpy(*body, answer_body, *length + 1);
  }
  *status = answer_status;
  return answer_rc;
}
}  // namespace fake

TEST_F(HttpClient, OverrideAnswersWithoutNetwork) {
  HttpGetOverride o{fake::callback, nullptr};
  EXPECT_EQ(http_get_override_set(&o), 1);
  ASSERT_NE(http_get_override_get(), nullptr);
  EXPECT_EQ(http_get_override_get()->callback, fake::callback);
  uint32_t before = testnet_file_service_request_count(service, 0);

  fake::answer_rc = RESULT_SUCCESS;
  fake::answer_status = 0;
  Got g = get(url(0, "/service/doc"));
  EXPECT_EQ(g.rc, RESULT_SUCCESS);
  EXPECT_EQ(g.body, "from override");
  EXPECT_EQ(fake::last_url, url(0, "/service/doc"));

  std::string sink;
  int status = 0;
  EXPECT_EQ(http_download_stream(url(0, "/x").c_str(), nullptr, append_to_string, &sink, &status), RESULT_SUCCESS);
  // The fake reported 0, which a successful download turns into 200.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(sink, "from override");
  // Refused before the callback is called, as there is nowhere to put the status.
  EXPECT_EQ(http_download_stream(url(0, "/x").c_str(), nullptr, append_to_string, &sink, nullptr),
            RESULT_NOT_SUPPORTED);
  EXPECT_EQ(http_download_stream_direct(url(0, "/x").c_str(), nullptr, append_to_string, &sink), RESULT_NOT_SUPPORTED);
  EXPECT_EQ(http_download_stream(url(0, "/x").c_str(), nullptr, refuse, nullptr, &status), RESULT_NETWORK_ERROR);

  fake::answer_rc = RESULT_NOT_FOUND;
  g = get(url(0, "/service/doc"));
  // answer_status is still 0, so the 404 checked next is filled in by the client from the result
  // code.
  EXPECT_EQ(g.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(http_download_stream(url(0, "/x").c_str(), nullptr, append_to_string, &sink, &status), RESULT_NOT_FOUND);
  EXPECT_EQ(status, 404);

  fake::answer_rc = RESULT_SUCCESS;
  // The fake still allocates one byte for the terminator, but a length of 0 makes the download
  // fail without calling the write function.
  fake::answer_body = "";
  EXPECT_EQ(http_download_stream(url(0, "/x").c_str(), nullptr, append_to_string, &sink, &status),
            RESULT_NETWORK_ERROR);
  // These variables outlive the test, so the default body is put back.
  fake::answer_body = "from override";

  EXPECT_EQ(testnet_file_service_request_count(service, 0), before);
  EXPECT_EQ(http_get_override_set(nullptr), 0);
  EXPECT_EQ(http_get_override_get(), nullptr);
  // A struct without a callback is handled like null: it removes the override and answers 0.
  HttpGetOverride empty{nullptr, nullptr};
  EXPECT_EQ(http_get_override_set(&empty), 0);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST(HttpClientCa, BundleChoiceFollowsTheEnvironment) {
  // Restores the environment the suite's requests rely on.
  struct Saved {
    std::string name;
    // Tells an unset variable from an empty one, so that the destructor can restore either state.
    bool had;
    std::string value;
    explicit Saved(const char* n) : name(n) {
      const char* v = getenv(n);
      had = v != nullptr;
      if (v) value = v;
    }
    // Runs when the test's scope ends, also after a failed ASSERT, so the changed variables do not
    // leak into other tests.
    ~Saved() {
      if (had)
        setenv(name.c_str(), value.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  } a("CURL_CA_BUNDLE"), b("SSL_CERT_FILE");

  char ca[512];
  ASSERT_EQ(testnet_tls_ca_path(ca, sizeof ca), RESULT_SUCCESS);
  char chosen[512];
  setenv("CURL_CA_BUNDLE", ca, 1);
  setenv("SSL_CERT_FILE", "/nonexistent/file.pem", 1);
  // The hook searches afresh each time; http_client_ca_bundle would keep returning its first
  // answer whatever the environment says now.
  ASSERT_TRUE(http_client_test_choose_ca_bundle(chosen, sizeof chosen));
  EXPECT_STREQ(chosen, ca);

  // Set but empty: the second variable is used.
  setenv("CURL_CA_BUNDLE", "", 1);
  setenv("SSL_CERT_FILE", ca, 1);
  ASSERT_TRUE(http_client_test_choose_ca_bundle(chosen, sizeof chosen));
  EXPECT_STREQ(chosen, ca);

  // Set but unreadable: the second variable is not tried; the system list is.
  setenv("CURL_CA_BUNDLE", "/nonexistent/bundle.pem", 1);
  bool found = http_client_test_choose_ca_bundle(chosen, sizeof chosen);
  // The outcome depends on the host: without a readable system bundle the search finds nothing,
  // and there is nothing to check.
  if (found) {
    EXPECT_STRNE(chosen, ca);
    // Each entry in the system list is an absolute path, so a match must begin with a slash.
    EXPECT_EQ(strncmp(chosen, "/", 1), 0);
  }
}
#endif  // OMBRIX_FAILPOINTS

}  // namespace
