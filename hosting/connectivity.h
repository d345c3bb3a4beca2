// Public address detection and the connectivity test of a content server
// hosted behind a home router. An HTTPS test service tells which public IPv4
// address it sees this computer as, tries to reach the server's forwarded
// port from outside, and serves a download and takes an upload so the
// speeds can be sampled. The primary service is the state's `test_service`;
// when it fails, up to three fleet services on the nodes' hosts (chosen by
// this run's nonce) are tried.
//
// Also here: the public-address check of user-entered addresses, and the
// local address of this computer.
//
// Every function runs on the caller's thread, outside any database
// transaction, and blocks for at most four probes, one download and one
// upload (each bounded by 5 s to connect and 20 s in all).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

// Paths and names of the test service (on the wire).
#define HOSTING_TEST_FLEET_NAME "ombrix-server-test.php"
#define HOSTING_TEST_PROBE "probe"
#define HOSTING_TEST_DOWNLOAD "download"
#define HOSTING_TEST_UPLOAD "upload"

enum : size_t {
  HOSTING_TEST_PATH_BYTES = 2097152,    // transfer size of a path address
  HOSTING_TEST_SCRIPT_BYTES = 1048576,  // transfer size of a script (".php") address
  HOSTING_PROBE_REPLY_MAX = 511,
  HOSTING_TEST_URL_SIZE = 1024,
  HOSTING_CONNECTIVITY_MESSAGE_SIZE = 768,
};
enum : int {
  HOSTING_TEST_ATTEMPTS = 4,
  HOSTING_TEST_NONCE_BYTES = 16,
  HOSTING_TEST_CONNECT_TIMEOUT_S = 5,
  HOSTING_TEST_TOTAL_TIMEOUT_S = 20,
  HOSTING_TEST_DEFAULT_PORT = 49152,  // probed when the state's port lies outside 1024..65535
};

// Where the local-address lookup points its UDP socket (nothing is sent).
#define HOSTING_LAN_PROBE_ADDRESS_DEFAULT "192.0.2.1"
enum : int { HOSTING_LAN_PROBE_PORT = 9 };

// ---------------------------------------------------------------------------
// Addresses

// 1 when the text is a public IPv4 address in canonical dotted form, else 0.
int hosting_public_ipv4_valid(const char* text);
// The local IPv4 address as dotted text: 1, or 0 with an empty buffer when
// none qualifies (no route, loopback, link-local).
int hosting_lan_address_detect(char* out, size_t size);
// The address the lookup connects to; null restores the default. The text
// is copied (at most 63 characters).
void hosting_lan_probe_address_set(const char* ipv4);

// ---------------------------------------------------------------------------
// HTTPS

// A response buffer owned by the caller; a reply longer than `capacity`
// fails the request.
struct HostingResponse {
  uint8_t* data;
  size_t used;
  size_t capacity;
};
// One HTTPS GET (no body) or POST (octet-stream body). 1 when it completed
// with HTTP status 200, else 0.
int hosting_https_request(const char* address, const void* body, size_t body_size, HostingResponse* response);

// ---------------------------------------------------------------------------
// Reply readers (the service is outside this program: read as hostile)

// A probe reply: "version=1\nnonce=<nonce>\nip=<address>\nreachable=<0|1>\n"
// and nothing else, the address public. 1 with the address and verdict, else 0.
int hosting_probe_reply_read(const uint8_t* body, size_t length, const char* nonce, char* ip_out, size_t ip_size,
                             int* reachable_out);
// 1 when an upload reply is exactly "bytes=<transfer size>\n".
int hosting_upload_reply_ok(const uint8_t* body, size_t length, size_t transfer_size);

// ---------------------------------------------------------------------------
// Detection and test

// Probe only: fills `detected_public_host`, `public_host` and
// `external_reachable`. 1 when a probe succeeded, else 0; the message
// always says what happened.
int hosting_public_address_detect(HostingState* state, char* message, size_t size);
// Probe and speed sample of a running, publicly bound server; also fills
// `bandwidth_known` and the rates. As above.
int hosting_connectivity_test(HostingState* state, char* message, size_t size);
