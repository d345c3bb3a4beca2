// Simulated HTTPS file service of the nodes: one TLS listener per node on a
// loopback address (ip:port_base+i for node i), serving published files under
// "/service/<name>". Per-node knobs make a node serve its own body, answer
// 404 (or another status), redirect, or accept and never answer.
//
// The service's certificate is signed by a test CA made at run time with the
// `openssl` command-line tool; the certificate names its IP address as a
// subjectAltName, so clients verify it against that CA like any other.
//
// One thread per listener serves one connection at a time. Every function may
// be called from any thread; knob changes apply to the next request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Test CA ----------------------------------------------------------------------

// Makes the process's test CA once (in a fresh folder under $OMBRIX_TEST_TMP
// or /tmp, removed at exit) and copies the path of its certificate to `out`.
// RESULT_ERROR when the openssl tool fails, RESULT_INVALID_PARAM for a missing
// or short buffer.
CoreResult testnet_tls_ca_path(char* out, size_t size);
// The same, and points CURL_CA_BUNDLE at the certificate. Call it before the
// process's first HTTPS request and before starting other threads (it changes
// the environment).
CoreResult testnet_tls_ca_install();

// Service ----------------------------------------------------------------------

enum { FILE_SERVICE_MAX_NODES = 25, FILE_SERVICE_PORT_BASE_DEFAULT = 44300 };

struct FileServiceOptions {
  const char* ip;  // IPv4 loopback address; null or "" picks a free 127.x.y.z
  int port_base;   // 0: FILE_SERVICE_PORT_BASE_DEFAULT
  int node_count;  // 0: 25
  // Served names follow this path (null or "": "/service/"); "/" serves a
  // site root.
  const char* path_prefix;
  // Null, or a folder whose files are served (streamed from disk) under
  // names that are neither published nor a node's own body. Names with an
  // empty, "." or ".." segment are never looked up there.
  const char* folder;
  // Loopback address where the connectivity probe looks for the tested port,
  // as a router forwards it to one host (null or "": 127.0.0.1).
  const char* probe_ip;
};

struct FileService;

// RESULT_SUCCESS with the running service; RESULT_ERROR when the certificate
// cannot be made or the ports cannot be bound, RESULT_INVALID_PARAM for bad
// options.
CoreResult testnet_file_service_start(const FileServiceOptions* options, FileService** out);
// Stops every listener (joins its thread) and frees the service; null is fine.
void testnet_file_service_stop(FileService* service);

const char* testnet_file_service_ip(const FileService* service);
int testnet_file_service_port_base(const FileService* service);
// "https://ip:port" + path for node i; RESULT_INVALID_PARAM when it does not fit or the node is
// out of range.
CoreResult testnet_file_service_url(const FileService* service, int node, const char* path, char* out, size_t size);

// Content: a publication every node serves (same body), and a node's own
// body for one name (different body). Unpublished names answer 404.
void testnet_file_service_publish(FileService* service, const char* name, const void* body, size_t length);
void testnet_file_service_unpublish(FileService* service, const char* name);
void testnet_file_service_set_node_body(FileService* service, int node, const char* name, const void* body,
                                        size_t length);

// Per-node behaviour.
enum : int {
  FILE_SERVICE_NORMAL = 0,     // serve the node's body, else the publication, else 404
  FILE_SERVICE_NOT_FOUND = 1,  // 404 for every path
  FILE_SERVICE_NO_ANSWER = 2,  // accept the connection, never answer
  FILE_SERVICE_STATUS = 3,     // answer `status` with a short text body
  FILE_SERVICE_REDIRECT = 4,   // answer 302 to `location`
  FILE_SERVICE_LONGER = 5,     // as NORMAL, with one byte more at the end of a found body
  FILE_SERVICE_ALTERED = 6,    // as NORMAL, with the first byte of a found body changed
};
// `location` is copied; it matters only for FILE_SERVICE_REDIRECT.
void testnet_file_service_set_node_mode(FileService* service, int node, int mode, int status, const char* location);
// Connectivity-test service ---------------------------------------------------
//
// Every node also serves the hosting connectivity test: the primary at
// "/service/ombrix-server-test" (operations as "/v1/probe", "/v1/download",
// "/v1/upload") and the fleet copy at "/service/ombrix-server-test.php"
// (operations as "?op=probe" and so on). The probe answers the made-up
// public address below, with "reachable=1" when a TCP connect to the probed
// port on the options' `probe_ip` (127.0.0.1 by default) succeeds; the download gives 2,097,152 bytes on the
// primary and 1,048,576 on the fleet copy; the upload (POST) answers
// "bytes=<bytes received>\n".
#define FILE_SERVICE_TEST_PRIMARY "/service/ombrix-server-test"
#define FILE_SERVICE_TEST_FLEET "/service/ombrix-server-test.php"
#define FILE_SERVICE_TEST_PUBLIC_IP "11.22.33.44"
enum : int {
  FILE_SERVICE_TEST_NORMAL = 0,
  FILE_SERVICE_TEST_NO_ANSWER = 1,       // close the connection without an answer
  FILE_SERVICE_TEST_WRONG_NONCE = 2,     // the probe echoes another nonce
  FILE_SERVICE_TEST_EXTRA_LINE = 3,      // the probe adds a line after the reachable line
  FILE_SERVICE_TEST_SHORT_DOWNLOAD = 4,  // the download gives half the bytes
};
void testnet_file_service_set_test_mode(FileService* service, int node, int mode);
// Probes the node has answered (any answer).
uint32_t testnet_file_service_probe_count(const FileService* service, int node);

// Requests the node has read so far (any path, any answer).
uint32_t testnet_file_service_request_count(const FileService* service, int node);
