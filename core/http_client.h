// The HTTP client: a thin layer over libcurl for HTTPS only. Two families of
// calls: GET into memory (the whole body in one buffer, capped at
// HTTP_BODY_MAX) and streamed download (the body handed to the caller's write
// function chunk by chunk). Plain-HTTP URLs are refused and redirects are
// followed only to HTTPS. The system CA bundle and folder are found once per
// process. A process-wide override lets a test harness answer every request
// without the network.
//
// Every call makes its own request handle and buffer, so calls may run in
// parallel from any thread. The override is meant to be set before requests
// start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Sent with every in-memory GET.
#define HTTP_USER_AGENT "MornalCoreHttpClient/1.0"

// Largest body an in-memory GET accepts, in bytes (above the largest
// publication); a larger one fails with RESULT_NETWORK_ERROR and its buffer
// is freed.
enum : size_t { HTTP_BODY_MAX = 8u * 1024u * 1024u };

// Defaults, in seconds, used for a field of 0 or less.
enum : int64_t {
  HTTP_GET_TIMEOUT_DEFAULT_S = 3,
  HTTP_DOWNLOAD_TIMEOUT_DEFAULT_S = 7200,
  HTTP_DOWNLOAD_CONNECT_TIMEOUT_DEFAULT_S = 15,
  HTTP_DOWNLOAD_LOW_SPEED_TIME_S = 60,  // abort below 1 byte/s for this long
};

struct HttpTimeouts {
  int64_t total_seconds;
  int64_t connect_seconds;
};

// Write function of a streamed download: non-zero to continue, 0 to abort.
// Called on the downloading thread.
typedef int (*HttpWriteFn)(void* user, const uint8_t* bytes, size_t length);

// Override: answers a request instead of the network. On success it returns
// RESULT_SUCCESS with a malloc'd, NUL-terminated body (the client takes
// ownership) and its
// length; it may report an HTTP status (left 0 when none). Any thread may call
// it.
typedef CoreResult (*HttpOverrideFn)(void* user, const char* url, const HttpTimeouts* timeouts, char** body,
                                     size_t* length, int* status);
struct HttpGetOverride {
  HttpOverrideFn callback;
  void* user;
};

// Library start-up and shut-down, once each per process (the desktop core
// calls them); requests made without http_global_init still work.
void http_global_init();
void http_global_cleanup();

// CA bundle file and CA folder, found once per process from CURL_CA_BUNDLE,
// SSL_CERT_FILE / SSL_CERT_DIR or the system's usual places. Null when none.
// The strings live for the whole process.
const char* http_client_ca_bundle();
const char* http_client_ca_dir();

// In-memory GET. On RESULT_SUCCESS `*body` is a malloc'd NUL-terminated
// buffer that the caller frees with free(), `*length` excludes the
// terminator. The HTTP status is not judged: an error page comes back as a
// body with RESULT_SUCCESS. Answers RESULT_INVALID_PARAM for missing
// arguments or a URL that is not https://, RESULT_ERROR when no request can
// be made, RESULT_NETWORK_ERROR on a transfer failure, a redirect to anything
// but HTTPS, or a body above HTTP_BODY_MAX.
CoreResult http_get(const char* url, char** body, size_t* length);
CoreResult http_get_with_timeouts(const char* url, const HttpTimeouts* timeouts, char** body, size_t* length);
// Also reports the HTTP status (0 when no response arrived).
CoreResult http_get_with_status(const char* url, const HttpTimeouts* timeouts, char** body, size_t* length,
                                int* status);

// Streamed download, redirects not followed. RESULT_SUCCESS for status 200;
// RESULT_NOT_FOUND for 404 (when `status` is given); RESULT_NETWORK_ERROR for
// other statuses, transfer failures, low speed or an abort by the write
// function; RESULT_INVALID_PARAM for a URL that is not https:// or a missing
// write function, before any network access. Goes through the override when
// one is installed (RESULT_NOT_SUPPORTED then without a status output).
CoreResult http_download_stream(const char* url, const HttpTimeouts* timeouts, HttpWriteFn write, void* user,
                                int* status);
// The same on the network only, without a status output: RESULT_NOT_SUPPORTED
// while an override is installed.
CoreResult http_download_stream_direct(const char* url, const HttpTimeouts* timeouts, HttpWriteFn write, void* user);

// Override. Set answers 1 when one with a callback was installed; null (or no
// callback) removes it and answers 0. Get answers a copy's address, valid
// until the next set, or null.
int http_get_override_set(const HttpGetOverride* override_value);
const HttpGetOverride* http_get_override_get();

#ifdef OMBRIX_FAILPOINTS
// Runs the CA bundle search against the current environment without the
// once-per-process cache.
bool http_client_test_choose_ca_bundle(char* out, size_t size);
#endif
