/*
 * Fetches HTTPS URLs through libcurl, either collecting the body in one heap buffer or passing it
 * chunk by chunk to a write function. Both routes check the URL scheme first, then let an
 * installed override answer, and otherwise make a curl handle for that one request and apply the
 * common settings to it. Requests share three things: curl's start-up and the CA paths, each
 * computed behind a once flag, and the override, guarded by a mutex. Curl has to be initialised
 * before a handle is made, so the network routes trigger the lazy start-up themselves.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/file_io.h"
#include "core/log.h"

// ---------------------------------------------------------------------------
// Library start-up

static std::once_flag g_curl_once;

// curl_global_init is reference-counted; the lazy call keeps requests safe
// when the desktop core's start-up did not run (tests, tools).
static void ensure_curl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The first call takes two curl references, one through the once flag and one directly. A single
// http_global_cleanup gives back one of them, so the lazy reference remains.
void http_global_init() {
  ensure_curl();
  curl_global_init(CURL_GLOBAL_ALL);
}

void http_global_cleanup() { curl_global_cleanup(); }

// ---------------------------------------------------------------------------
// CA paths

static const char* const kCaBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/usr/local/share/certs/ca-root-nss.crt",
};
static const char* const kCaDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// The four values below are written inside this once call and only read after it, so they need no
// mutex. The strings do not change again, which keeps the c_str() pointers handed out valid.
static std::once_flag g_ca_once;
static std::string g_ca_bundle;
static std::string g_ca_dir;
static bool g_have_ca_bundle = false;
static bool g_have_ca_dir = false;

static bool readable_file(const char* path) { return file_io_is_file(path) && access(path, R_OK) == 0; }

// The bundle the environment or the system list names; false when none is readable.
static bool choose_ca_bundle(std::string* out) {
  // CURL_CA_BUNDLE wins when set, even when unreadable (then the system list).
  const char* env = getenv("CURL_CA_BUNDLE");
  // An empty CURL_CA_BUNDLE counts as unset, so SSL_CERT_FILE gets its turn.
  if (!env || !*env) env = getenv("SSL_CERT_FILE");
  if (env && *env && readable_file(env)) {
    *out = env;
    return true;
  }
  for (const char* path : kCaBundleFiles) {
    if (readable_file(path)) {
      *out = path;
      return true;
    }
  }
  return false;
}

// Runs on the first network request or the first query of a path, whichever comes earlier; later
// changes to the environment have no effect. A missing bundle is only logged, and set_common then
// leaves curl's own CA setting alone.
static void find_ca_paths() {
  g_have_ca_bundle = choose_ca_bundle(&g_ca_bundle);
  if (g_have_ca_bundle) {
    log_info(LOG_HTTP, "http_client: CA bundle %s", g_ca_bundle.c_str());
  } else {
    log_warn(LOG_HTTP, "http_client: no CA bundle found on this host; HTTPS will fail");
  }

  const char* dir = getenv("SSL_CERT_DIR");
  if (file_io_is_dir(dir)) {
    g_ca_dir = dir;
    g_have_ca_dir = true;
  } else {
    for (const char* path : kCaDirs) {
      if (file_io_is_dir(path)) {
        g_ca_dir = path;
        g_have_ca_dir = true;
        break;
      }
    }
  }
}

const char* http_client_ca_bundle() {
  std::call_once(g_ca_once, find_ca_paths);
  return g_have_ca_bundle ? g_ca_bundle.c_str() : nullptr;
}

const char* http_client_ca_dir() {
  std::call_once(g_ca_once, find_ca_paths);
  return g_have_ca_dir ? g_ca_dir.c_str() : nullptr;
}

#ifdef OMBRIX_FAILPOINTS
bool http_client_test_choose_ca_bundle(char* out, size_t size) {
  std::string path;
  if (!out || size == 0) return false;
  out[0] = '\0';
  // The terminator must fit as well: the 17 characters of /etc/ssl/cert.pem need a size of 18.
  // With 17 the call fails and leaves an empty string.
  if (!choose_ca_bundle(&path) || path.size() >= size) return false;
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}
#endif

// ---------------------------------------------------------------------------
// Override

static std::mutex g_override_mutex;
static HttpGetOverride g_override{};
static bool g_override_set = false;

// The struct is copied, so the caller's own may go away, but what its user pointer refers to must
// live as long as requests can still use it.
int http_get_override_set(const HttpGetOverride* override_value) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  if (override_value && override_value->callback) {
    g_override = *override_value;
    g_override_set = true;
    return 1;
  }
  g_override = HttpGetOverride{};
  g_override_set = false;
  return 0;
}

const HttpGetOverride* http_get_override_get() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return g_override_set ? &g_override : nullptr;
}

// Copies the entry under the lock so that the callback runs without it: a slow answer does not
// block other requests. A request that already holds its copy keeps using it after the override is
// removed.
static bool current_override(HttpGetOverride* out) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  if (!g_override_set) return false;
  *out = g_override;
  return true;
}

// ---------------------------------------------------------------------------
// Shared request set-up

static bool is_https(const char* url) { return url && strncasecmp(url, "https://", 8) == 0; }

// Zero and negative values become the default; curl would read a total time-out of 0 as no limit.
static int64_t or_default(int64_t value, int64_t fallback) { return value > 0 ? value : fallback; }

// Settings every request carries: HTTPS only, no signals (threads), the CA
// bundle when found.
static void set_common(CURL* curl, const char* url, int64_t total_s, int64_t connect_s) {
  curl_easy_setopt(curl, CURLOPT_URL, url);
  // Without this, curl may time out name lookups with SIGALRM, which is not safe with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)total_s);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)connect_s);
  if (const char* bundle = http_client_ca_bundle()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
}

// ---------------------------------------------------------------------------
// In-memory GET

namespace {
// Grows geometrically, always NUL-terminated once allocated.
struct BodyBuffer {
  char* data = nullptr;
  size_t length = 0;
  // Includes the terminator, so it may reach HTTP_BODY_MAX + 1 while length stops at
  // HTTP_BODY_MAX.
  size_t capacity = 0;
  bool too_large = false;
  bool out_of_memory = false;
};
}  // namespace

// Doubles from 1 until the request fits, terminator included: a first chunk of 12 bytes needs 13
// and gets 16.
static bool body_reserve(BodyBuffer* b, size_t needed) {
  if (needed <= b->capacity) return true;
  size_t cap = b->capacity ? b->capacity : 1;
  while (cap < needed) cap = cap > SIZE_MAX / 2 ? needed : cap * 2;
  // A full 8 MiB body needs 8388609 bytes, where doubling gives 16777216; this cuts it back to
  // 8388609. It cannot cut below the need, because body_write has already refused larger bodies.
  if (cap > HTTP_BODY_MAX + 1) cap = HTTP_BODY_MAX + 1;
  char* grown = static_cast<char*>(realloc(b->data, cap));
  // A failed realloc leaves the old block in b->data, where get_impl still finds it to free.
  if (!grown) return false;
  b->data = grown;
  b->capacity = cap;
  return true;
}

// Curl stops with a write error when the callback returns anything but the byte count it was
// offered, so returning 0 for a non-empty chunk ends the transfer.
static size_t body_write(char* ptr, size_t size, size_t nmemb, void* userdata) {
  BodyBuffer* b = static_cast<BodyBuffer*>(userdata);
  if (nmemb && size > SIZE_MAX / nmemb) return 0;
  size_t n = size * nmemb;
  // Compared by subtraction so that no sum can overflow; length never passes HTTP_BODY_MAX, so the
  // difference cannot wrap. With 10 bytes of room, a chunk of 10 is taken and one of 11 refused.
  if (n > HTTP_BODY_MAX - b->length) {
    b->too_large = true;
    return 0;
  }
  if (!body_reserve(b, b->length + n + 1)) {
    b->out_of_memory = true;
    return 0;
  }
  memcpy(b->data + b->length, ptr, n);
  b->length += n;
  b->data[b->length] = '\0';
  return n;
}

static CoreResult get_impl(const char* url, const HttpTimeouts* timeouts, char** body, size_t* length, int* status) {
  if (status) *status = 0;
  if (!url || !body || !length) return RESULT_INVALID_PARAM;
  *body = nullptr;
  *length = 0;
  if (!is_https(url)) return RESULT_INVALID_PARAM;

  HttpGetOverride override_value;
  if (current_override(&override_value)) {
    int reported = 0;
    CoreResult rc = override_value.callback(override_value.user, url, timeouts, body, length, &reported);
    // A callback may fail after allocating; its body is freed here so that a failed call hands out
    // nothing.
    if (rc != RESULT_SUCCESS && *body) {
      free(*body);
      *body = nullptr;
      *length = 0;
    }
    if (status) *status = (rc == RESULT_NOT_FOUND && reported == 0) ? 404 : reported;
    return rc;
  }

  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return RESULT_ERROR;
  int64_t total = or_default(timeouts ? timeouts->total_seconds : 0, HTTP_GET_TIMEOUT_DEFAULT_S);
  int64_t connect = or_default(timeouts ? timeouts->connect_seconds : 0, HTTP_GET_TIMEOUT_DEFAULT_S);
  BodyBuffer buffer;
  set_common(curl, url, total, connect);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, body_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &buffer);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, HTTP_USER_AGENT);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, (long)CURL_IPRESOLVE_V4);
  // Ends the transfer early when the server announces a larger size; body_write catches bodies
  // whose size was not announced.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t)HTTP_BODY_MAX);
  if (const char* dir = http_client_ca_dir()) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

  CURLcode code = curl_easy_perform(curl);
  // Must be read before the handle is destroyed. It stays 0 when no response arrived, and is
  // reported even if the transfer broke off afterwards.
  long response = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
  curl_easy_cleanup(curl);
  if (status) *status = (int)response;

  if (code != CURLE_OK) {
    // A refusal by body_write reaches this point as an ordinary write error, so the flag is what
    // tells an oversized body from other failures.
    if (buffer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      log_warn(LOG_HTTP, "http_get: body larger than %zu bytes refused", (size_t)HTTP_BODY_MAX);
    } else {
      log_debug(LOG_HTTP, "http_get failed: curl error %d (%s) url=%s", (int)code, curl_easy_strerror(code), url);
    }
    free(buffer.data);
    return RESULT_NETWORK_ERROR;
  }
  if (!buffer.data) {
    // An empty body still comes back as a terminated buffer.
    buffer.data = static_cast<char*>(malloc(1));
    if (!buffer.data) return RESULT_MEMORY_ERROR;
    buffer.data[0] = '\0';
  }
  *body = buffer.data;
  *length = buffer.length;
  return RESULT_SUCCESS;
}

CoreResult http_get(const char* url, char** body, size_t* length) {
  return get_impl(url, nullptr, body, length, nullptr);
}

CoreResult http_get_with_timeouts(const char* url, const HttpTimeouts* timeouts, char** body, size_t* length) {
  return get_impl(url, timeouts, body, length, nullptr);
}

CoreResult http_get_with_status(const char* url, const HttpTimeouts* timeouts, char** body, size_t* length,
                                int* status) {
  return get_impl(url, timeouts, body, length, status);
}

// ---------------------------------------------------------------------------
// Streamed download

namespace {
struct StreamSink {
  HttpWriteFn write;
  void* user;
  CURL* curl;
};
}  // namespace

static size_t stream_write(char* ptr, size_t size, size_t nmemb, void* userdata) {
  StreamSink* sink = static_cast<StreamSink*>(userdata);
  if (nmemb && size > SIZE_MAX / nmemb) return 0;
  size_t n = size * nmemb;
  if (n == 0) return 0;
  // Only a 200 body reaches the caller (a redirect's or an error's never does).
  long response = 0;
  // The headers are in before any body bytes, so the status is known here. FAILONERROR deals with
  // 400 and above; this check stops others, such as the body of a 302.
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &response);
  if (response != 200) return 0;
  return sink->write(sink->user, reinterpret_cast<const uint8_t*>(ptr), n) ? n : 0;
}

// A 404 counts even when the transfer is marked failed, because FAILONERROR turns it into a curl
// error. A 200 that broke off halfway is a network error.
static CoreResult status_result(bool transferred, int status, bool want_status) {
  if (transferred && status == 200) return RESULT_SUCCESS;
  if (want_status && status == 404) return RESULT_NOT_FOUND;
  return RESULT_NETWORK_ERROR;
}

static CoreResult download_network(const char* url, const HttpTimeouts* timeouts, HttpWriteFn write, void* user,
                                   int* status) {
  ensure_curl();
  CURL* curl = curl_easy_init();
  if (!curl) return RESULT_ERROR;
  int64_t total = or_default(timeouts ? timeouts->total_seconds : 0, HTTP_DOWNLOAD_TIMEOUT_DEFAULT_S);
  int64_t connect = or_default(timeouts ? timeouts->connect_seconds : 0, HTTP_DOWNLOAD_CONNECT_TIMEOUT_DEFAULT_S);
  StreamSink sink{write, user, curl};
  set_common(curl, url, total, connect);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, stream_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The default total limit is two hours, so a stalled connection would hold its thread that long
  // without this check.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, (long)HTTP_DOWNLOAD_LOW_SPEED_TIME_S);

  CURLcode code = curl_easy_perform(curl);
  long response = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK && code != CURLE_HTTP_RETURNED_ERROR)
    log_debug(LOG_HTTP, "http_download failed: curl error %d (%s) url=%s", (int)code, curl_easy_strerror(code), url);
  if (status) *status = (int)response;
  return status_result(code == CURLE_OK, (int)response, status != nullptr);
}

CoreResult http_download_stream(const char* url, const HttpTimeouts* timeouts, HttpWriteFn write, void* user,
                                int* status) {
  if (status) *status = 0;
  if (!is_https(url) || !write) return RESULT_INVALID_PARAM;

  HttpGetOverride override_value;
  if (!current_override(&override_value)) return download_network(url, timeouts, write, user, status);
  if (!status) return RESULT_NOT_SUPPORTED;

  char* body = nullptr;
  size_t length = 0;
  int reported = 0;
  // A reported status of 0 means none was given: it becomes 404 with RESULT_NOT_FOUND, 200 with
  // RESULT_SUCCESS, and stays 0 for other results.
  CoreResult rc = override_value.callback(override_value.user, url, timeouts, &body, &length, &reported);
  if (rc == RESULT_NOT_FOUND && reported == 0) {
    free(body);
    *status = 404;
    return RESULT_NOT_FOUND;
  }
  *status = reported ? reported : (rc == RESULT_SUCCESS ? 200 : 0);
  if (rc != RESULT_SUCCESS) {
    free(body);
    return rc;
  }
  // A callback may return success with another status: 404 then gives RESULT_NOT_FOUND and 500
  // gives RESULT_NETWORK_ERROR.
  if (*status != 200) {
    free(body);
    return status_result(true, *status, true);
  }
  // The whole body goes out in a single write call. A null or empty body counts as not delivered.
  bool delivered = body && length > 0 && write(user, reinterpret_cast<const uint8_t*>(body), length) != 0;
  free(body);
  return delivered ? RESULT_SUCCESS : RESULT_NETWORK_ERROR;
}

CoreResult http_download_stream_direct(const char* url, const HttpTimeouts* timeouts, HttpWriteFn write, void* user) {
  if (!is_https(url) || !write) return RESULT_INVALID_PARAM;
  if (http_get_override_get()) return RESULT_NOT_SUPPORTED;
  return download_network(url, timeouts, write, user, nullptr);
}
