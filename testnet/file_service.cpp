/*
 * Runs an HTTPS file server double in which each node is a port of one loopback address with a
 * listener thread of its own. Starting it binds the ports, has the openssl tool issue a
 * certificate for the address from a CA made once per process, and only then starts the threads. A
 * thread takes one client at a time: it reads the node's knobs, does the TLS handshake, reads one
 * request and answers from the connectivity test, a knob, a stored body or the folder. The setters
 * change knobs and bodies under the service's mutex while it runs, and the threads look at a stop
 * flag between short polls.
 */
#include "testnet/file_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/platform.h"

extern char** environ;

namespace {

// How long a listener waits on one client before giving up on it, and how
// often idle loops look at the stop flag.
constexpr int kClientIoTimeoutS = 5;
constexpr int kPollMs = 100;
// Checked before each read, so the head can end up a little longer: 8191 bytes plus one read of
// 2048 makes 10239 at most.
constexpr size_t kMaxRequestHead = 8192;

// ---------------------------------------------------------------------------
// openssl tool

bool run_openssl(const std::vector<std::string>& args, const std::string& log_path) {
  // The pointers refer to the strings in args, which outlive the spawn. The list must end with a
  // null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("openssl"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, the tool can't sit waiting for an answer at a prompt.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to the log in append mode, so the runs of one process follow each other there.
  // Descriptor 2 is copied from 1 and so must come after it.
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and doesn't report through errno.
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_text(const std::string& path, const std::string& text) {
  return file_io_write_file(path.c_str(), text.data(), text.size()) == RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test CA, one per process

std::mutex g_ca_mutex;
// Set only once the key and certificate exist. This flag and the folder name are guarded by
// g_ca_mutex.
bool g_ca_ready = false;
std::string g_ca_dir;

// Runs at process exit. The error_code form keeps a failed removal from throwing there.
void remove_ca_dir() {
  std::error_code ec;
  if (!g_ca_dir.empty()) std::filesystem::remove_all(g_ca_dir, ec);
}

// Caller holds g_ca_mutex.
bool make_ca_locked() {
  if (g_ca_ready) return true;
  const char* base = getenv("OMBRIX_TEST_TMP");
  if (!base || !*base) base = "/tmp";
  file_io_make_dir(base, true);  // a failure shows in the next call
  // Process id and random tag together keep test processes that run side by side out of each
  // other's folder.
  uint32_t tag = 0;
  platform_random_bytes(&tag, sizeof tag);
  char dir[512];
  snprintf(dir, sizeof dir, "%s/ombrix-test-ca-%d-%08x", base, (int)getpid(), tag);
  bool created = false;  // a fresh folder of its own, never one already there
  if (file_io_make_dir(dir, false, &created) != RESULT_SUCCESS || !created) return false;
  g_ca_dir = dir;
  // Registered before the first file is written, so the folder is also removed when a later step
  // fails.
  atexit(remove_ca_dir);

  std::string cnf = g_ca_dir + "/ca.cnf";
  if (!write_text(cnf,
                  "[req]\ndistinguished_name = dn\nprompt = no\n"
                  "[dn]\nCN = Ombrix Test CA\n"
                  "[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
                  "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"))
    return false;
  std::string log = g_ca_dir + "/openssl.log";
  // Makes the key and the self-signed certificate in one go. The key is stored without a
  // passphrase, since nobody is there to type one.
  if (!run_openssl({"req", "-x509", "-config", cnf, "-extensions", "ca_ext", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", g_ca_dir + "/ca.key", "-out",
                    g_ca_dir + "/ca.pem", "-days", "2"},
                   log))
    return false;
  g_ca_ready = true;
  return true;
}

// Leaf certificate for one IP address, signed by the process CA.
bool make_leaf(const std::string& ip, std::string* cert_path, std::string* key_path) {
  // Held to the end, so one certificate is made at a time, and the CA can't be created twice by
  // services starting together.
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  if (!make_ca_locked()) return false;
  uint64_t serial = 0;
  platform_random_bytes(&serial, sizeof serial);
  // Clearing the two top bits keeps the serial below 2^62, and setting the lowest keeps it from
  // being zero: a random value of 0 becomes 1.
  serial &= 0x3fffffffffffffffULL;
  serial |= 1;
  std::string stem = g_ca_dir + "/leaf-" + ip;
  std::string cnf = stem + ".cnf";
  if (!write_text(cnf,
                  "[req]\ndistinguished_name = dn\nprompt = no\n"
                  "[dn]\nCN = " +
                      ip +
                      "\n"
                      "[leaf_ext]\nbasicConstraints = CA:FALSE\n"
                      "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                      "subjectAltName = IP:" +
                      ip + "\nauthorityKeyIdentifier = keyid\n"))
    return false;
  std::string log = g_ca_dir + "/openssl.log";
  // First a key and a signing request for the address.
  if (!run_openssl({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", stem + ".key", "-out", stem + ".csr"},
                   log))
    return false;
  // Then the CA signs it. The extensions are given again here from the config file, among them the
  // IP entry that clients compare with the address they connect to. The output paths are set only
  // after this succeeds.
  if (!run_openssl({"x509", "-req", "-in", stem + ".csr", "-CA", g_ca_dir + "/ca.pem", "-CAkey", g_ca_dir + "/ca.key",
                    "-set_serial", std::to_string(serial), "-days", "2", "-extfile", cnf, "-extensions", "leaf_ext",
                    "-out", stem + ".pem"},
                   log))
    return false;
  *cert_path = stem + ".pem";
  *key_path = stem + ".key";
  return true;
}

// ---------------------------------------------------------------------------
// Per-node state

struct NodeKnobs {
  // The two modes are separate: mode shapes the file answers, while test_mode counts only for the
  // connectivity test, which is reached in normal mode.
  int mode = FILE_SERVICE_NORMAL;
  int test_mode = FILE_SERVICE_TEST_NORMAL;
  // Used by the STATUS mode only, as location is by REDIRECT.
  int status = 0;
  std::string location;
  std::map<std::string, std::string> bodies;  // name -> this node's own body
};

}  // namespace

// Address, ports, prefix, folder and TLS context are set before the threads start and don't change
// after that, so the threads read them without the mutex.
struct FileService {
  std::string ip;
  int port_base = 0;
  int node_count = 0;
  std::string prefix = "/service/";  // served names follow it
  std::string folder;                // empty: nothing served from disk
  in_addr probe_ip{};                 // where the connectivity probe connects
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards published, knobs
  std::map<std::string, std::string> published;
  NodeKnobs knobs[FILE_SERVICE_MAX_NODES];
  // Atomic, so tests can read the counters while the listener threads add to them, without taking
  // the mutex.
  std::atomic<uint32_t> requests[FILE_SERVICE_MAX_NODES] = {};
  std::atomic<uint32_t> probes[FILE_SERVICE_MAX_NODES] = {};
  // Not initialised here; only the first node_count entries hold a descriptor, once bind_all has
  // succeeded.
  int listen_fd[FILE_SERVICE_MAX_NODES];
  std::thread threads[FILE_SERVICE_MAX_NODES];
};

CoreResult testnet_tls_ca_path(char* out, size_t size) {
  if (!out || size == 0) return RESULT_INVALID_PARAM;
  // From here on a failure leaves an empty string, not old contents.
  out[0] = '\0';
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  if (!make_ca_locked()) return RESULT_ERROR;
  std::string path = g_ca_dir + "/ca.pem";
  // The terminating zero needs room too: a path of 30 characters takes a buffer of 31.
  if (path.size() >= size) return RESULT_INVALID_PARAM;
  memcpy(out, path.c_str(), path.size() + 1);
  return RESULT_SUCCESS;
}

CoreResult testnet_tls_ca_install() {
  // Large enough: the folder name is at most 511 characters, and "/ca.pem" with its zero adds 8.
  char path[600];
  CoreResult rc = testnet_tls_ca_path(path, sizeof path);
  if (rc != RESULT_SUCCESS) return rc;
  // Changes the environment of the whole process, so call it before other threads use the
  // environment.
  return setenv("CURL_CA_BUNDLE", path, 1) == 0 ? RESULT_SUCCESS : RESULT_ERROR;
}

// ---------------------------------------------------------------------------
// Serving

static bool ssl_write_all(SSL* ssl, const char* data, size_t length) {
  while (length > 0) {
    // SSL_write takes an int, so long data goes out in pieces of at most 1 MiB: 2.5 MiB becomes
    // two full pieces and a half one.
    int chunk = length > (1u << 20) ? (1 << 20) : (int)length;
    int n = SSL_write(ssl, data, chunk);
    if (n <= 0) return false;
    data += n;
    length -= (size_t)n;
  }
  return true;
}

static const char* reason_of(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    // A test may ask for a status not listed here; the status line still gets some text.
    default:
      return "Status";
  }
}

static void send_head(SSL* ssl, int status, uint64_t length, const std::string& location, bool* ok) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
  // Each connection carries one answer, and the client is told so. The length given must match
  // what the caller sends after the head.
  head += "Content-Type: text/plain\r\nConnection: close\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (!location.empty()) head += "Location: " + location + "\r\n";
  head += "\r\n";
  *ok = ssl_write_all(ssl, head.data(), head.size());
}

static void send_response(SSL* ssl, int status, const std::string& body, const std::string& location) {
  bool ok = false;
  send_head(ssl, status, body.size(), location, &ok);
  // After a failed head the connection is of no more use, so the body isn't tried.
  if (ok) ssl_write_all(ssl, body.data(), body.size());
}

// A found body as the knob shapes it: one byte more, or its first byte
// changed (an empty body gets one byte either way).
static void shape_body(int mode, std::string* body) {
  if (mode == FILE_SERVICE_LONGER) {
    body->push_back('\n');
  } else if (mode == FILE_SERVICE_ALTERED) {
    // The XOR mask isn't zero, so the first byte really changes while the length stays the same:
    // 'a' (0x61) becomes ';' (0x3b). Modes other than these two leave the body alone.
    if (body->empty())
      body->push_back('x');
    else
      (*body)[0] = (char)((*body)[0] ^ 0x5a);
  }
}

// A name is looked up in the folder only as a plain relative path.
static bool folder_name_ok(const std::string& name) {
  if (name.empty() || name.size() > 1024) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty segment comes from a leading, doubled or trailing slash, as in "/a", "a//b" or
    // "a/". A ".." would climb out of the folder.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Streams a regular file of the folder as a 200 answer, shaped by `mode`;
// false when there is no such file (nothing sent).
static bool send_folder_file(SSL* ssl, const std::string& path, int mode) {
  // A symbolic link as the last part of the path isn't followed; the open fails and the caller
  // answers as for a missing file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // Checks the opened descriptor, not the path, so the type and size belong to the very file that
  // is read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  const uint64_t size = (uint64_t)st.st_size;
  // One byte more for LONGER, and for ALTERED of an empty file (shape_body's rule).
  const bool extra_byte = mode == FILE_SERVICE_LONGER || (mode == FILE_SERVICE_ALTERED && size == 0);
  bool ok = false;
  // The announced length includes the added byte: a file of 10 bytes is announced as 11 in LONGER
  // mode.
  send_head(ssl, 200, size + (extra_byte ? 1 : 0), "", &ok);
  std::vector<char> block(1u << 20);
  bool first = true;
  while (ok) {
    ssize_t n = file_io_read_upto(fd, block.data(), block.size());
    if (n <= 0) break;
    // Only the first block is touched. For an empty file the loop ends before this line, and the
    // extra byte below makes the difference.
    if (first && mode == FILE_SERVICE_ALTERED) block[0] = (char)(block[0] ^ 0x5a);
    first = false;
    ok = ssl_write_all(ssl, block.data(), (size_t)n);
  }
  if (ok && extra_byte) {
    const char extra = mode == FILE_SERVICE_LONGER ? '\n' : 'x';
    ssl_write_all(ssl, &extra, 1);
  }
  close(fd);
  // Also true when a write failed: an answer was begun, and the caller must not send a second
  // head.
  return true;
}

// Waits until the client goes away or the service stops.
static void hold_silently(FileService* service, int fd) {
  // What the client sends is read and thrown away without any TLS answer. The stop flag is checked
  // at least every 100 ms, so a silent client can't hold up the stop for long.
  while (!service->stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, kPollMs);
    if (r < 0 && errno != EINTR) return;
    if (r > 0) {
      char scratch[512];
      ssize_t n = recv(fd, scratch, sizeof scratch, 0);
      if (n <= 0) return;
    }
  }
}

// ---------------------------------------------------------------------------
// Connectivity-test service

constexpr size_t kTestPathBytes = 2097152;
// Size of a full download in the fleet form of the service, half that of the path form.
constexpr size_t kTestScriptBytes = 1048576;
// Limit on the announced upload size; a larger one gets no answer.
constexpr size_t kMaxUploadBytes = 4u << 20;

// The value of `key` in a query ("a=1&b=2"); empty when absent.
static std::string query_value(const std::string& query, const std::string& key) {
  size_t start = 0;
  // The comparison lets an empty query take one turn, which finds nothing and ends.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    std::string pair = query.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The "=" is part of the comparison, so "port" doesn't match "ports=1". The first match wins,
    // and the value is returned without percent-decoding.
    if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// Splits a test-service path into its operation and query; false for any
// other path. `script` tells the fleet form.
static bool parse_test_path(const std::string& path, std::string* op, std::string* query, bool* script) {
  const std::string primary = FILE_SERVICE_TEST_PRIMARY "/v1/";
  const std::string fleet = FILE_SERVICE_TEST_FLEET "?";
  // Path form: the operation is the part up to "?". After the prefix, "probe?nonce=5" gives
  // operation "probe" and query "nonce=5".
  if (path.compare(0, primary.size(), primary) == 0) {
    std::string rest = path.substr(primary.size());
    size_t q = rest.find('?');
    *op = rest.substr(0, q);
    *query = q == std::string::npos ? "" : rest.substr(q + 1);
    *script = false;
    return true;
  }
  // Fleet form: the operation is itself a query value, so "op=probe&nonce=5" gives "probe", and
  // the query keeps the op pair.
  if (path.compare(0, fleet.size(), fleet) == 0) {
    *query = path.substr(fleet.size());
    *op = query_value(*query, "op");
    *script = true;
    return true;
  }
  return false;
}

static bool loopback_port_open(const in_addr& ip, int port) {
  // A missing or unreadable port arrives here as 0 and counts as closed without a connection
  // attempt.
  if (port < 1 || port > 65535) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ip;
  sa.sin_port = htons((uint16_t)port);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  // The connect alone is the answer; no byte is sent, so the probed listener sees a connection
  // that ends at once.
  close(fd);
  return open;
}

// Reads the rest of a request body announced by Content-Length; the bytes
// already read after the head count. The number of body bytes, or -1.
static long long read_body(SSL* ssl, const std::string& head) {
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) return -1;
  std::string lower;
  // Header names may come in any case, so the search runs on a lower-case copy.
  for (size_t i = 0; i < end; i++) lower.push_back((char)tolower((unsigned char)head[i]));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the searched text: two line-end characters, 14 for the name and the colon.
  // strtoull skips the blank that may follow.
  unsigned long long expected = strtoull(lower.c_str() + at + 17, nullptr, 10);
  if (expected > kMaxUploadBytes) return -1;
  // The read that completed the head may have brought body bytes along: with 300 bytes read and
  // the blank line starting at 196, the body starts at 200 and 100 bytes are already here.
  unsigned long long got = head.size() - (end + 4);
  char buffer[16384];
  while (got < expected) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return -1;
    got += (unsigned long long)n;
  }
  return (long long)got;
}

// Answers one test-service request; false (nothing sent) for no answer.
static bool serve_test(FileService* service, int node, SSL* ssl, const std::string& method, const std::string& head,
                       const std::string& op, const std::string& query, bool script) {
  int mode;
  {
    // The mode is copied, so the mutex isn't held while the answer is built and sent.
    std::lock_guard<std::mutex> lock(service->mutex);
    mode = service->knobs[node].test_mode;
  }
  // By now the handshake is done and the request read; the client sees the connection close
  // without an answer.
  if (mode == FILE_SERVICE_TEST_NO_ANSWER) return false;
  const size_t transfer = script ? kTestScriptBytes : kTestPathBytes;
  if (op == "probe" && method == "GET") {
    service->probes[node].fetch_add(1);
    std::string nonce = query_value(query, "nonce");
    // Keeps the length but always changes the first character: "7f" becomes "00", "0abc" becomes
    // "1111".
    if (mode == FILE_SERVICE_TEST_WRONG_NONCE)
      nonce = nonce.empty() ? "0" : std::string(nonce.size(), nonce[0] == '0' ? '1' : '0');
    // Connects from this node's thread before answering, so the result describes the port at the
    // time of the probe.
    const bool reachable = loopback_port_open(service->probe_ip, atoi(query_value(query, "port").c_str()));
    std::string body = "version=1\nnonce=" + nonce +
                       "\nip=" FILE_SERVICE_TEST_PUBLIC_IP "\nreachable=" + (reachable ? "1" : "0") + "\n";
    if (mode == FILE_SERVICE_TEST_EXTRA_LINE) body += "extra=1\n";
    send_response(ssl, 200, body, "");
  } else if (op == "download" && method == "GET") {
    // The head announces the shortened length, so the answer is complete as HTTP and only its size
    // is wrong: 1 MiB in place of 2 in the path form.
    const size_t length = mode == FILE_SERVICE_TEST_SHORT_DOWNLOAD ? transfer / 2 : transfer;
    send_response(ssl, 200, std::string(length, 'd'), "");
  } else if (op == "upload" && method == "POST") {
    long long got = read_body(ssl, head);
    if (got < 0) return false;
    send_response(ssl, 200, "bytes=" + std::to_string(got) + "\n", "");
  } else {
    // Also reached by a known operation with the wrong method, such as a POST to "probe".
    send_response(ssl, 404, "not found\n", "");
  }
  return true;
}

static void serve_client(FileService* service, int node, int fd) {
  // Counted before the handshake, so connections that fail it or get no answer are included. The
  // descriptor stays the caller's to close.
  service->requests[node].fetch_add(1);
  int mode;
  {
    std::lock_guard<std::mutex> lock(service->mutex);
    mode = service->knobs[node].mode;
  }
  if (mode == FILE_SERVICE_NO_ANSWER) {
    hold_silently(service, fd);
    return;
  }

  // The node's thread serves one client at a time, so one that stalls would otherwise keep the
  // others waiting without limit. The limit applies to each socket read and write, not to the
  // whole exchange.
  timeval tv{kClientIoTimeoutS, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(service->ctx);
  if (!ssl) return;
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }

  std::string head;
  char buffer[2048];
  // The whole text is searched each time, so a blank line split over two reads is found. If the
  // client stops early, whatever came is parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, (size_t)n);
  }

  // The default answer; it stays in force whenever nothing below matches.
  int status = 404;
  std::string body = "not found\n";
  std::string location;
  size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end == std::string::npos ? head.size() : line_end);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  // For "GET /service/a.txt HTTP/1.1" the blanks are at 3 and 18, so 14 characters from position 4
  // make the path. Without a second blank the path is empty.
  std::string path = sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string test_op, test_query;
  bool test_script = false;
  // The test service answers in normal mode only; in the other modes its paths are handled like
  // any other.
  if (mode == FILE_SERVICE_NORMAL && parse_test_path(path, &test_op, &test_query, &test_script)) {
    serve_test(service, node, ssl, method, head, test_op, test_query, test_script);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    return;
  }
  const std::string& prefix = service->prefix;
  std::string disk_path;  // set when the folder may answer
  int body_mode = FILE_SERVICE_NORMAL;
  {
    // The answer is chosen and copied under the lock and sent after it, so a slow client doesn't
    // block the setters. The mode is read anew here and may have changed since the connection came
    // in.
    std::lock_guard<std::mutex> lock(service->mutex);
    const NodeKnobs& k = service->knobs[node];
    // Comes before the knobs, so a request other than GET gets 405 even from a node set to a fixed
    // status or a redirect.
    if (method != "GET") {
      status = 405;
      body = "method not allowed\n";
    } else if (k.mode == FILE_SERVICE_STATUS) {
      status = k.status;
      body = "status " + std::to_string(k.status) + "\n";
    } else if (k.mode == FILE_SERVICE_REDIRECT) {
      status = 302;
      body = "moved\n";
      location = k.location;
    } else if ((k.mode == FILE_SERVICE_NORMAL || k.mode == FILE_SERVICE_LONGER || k.mode == FILE_SERVICE_ALTERED) &&
               path.compare(0, prefix.size(), prefix) == 0) {
      std::string name = path.substr(prefix.size());
      auto own = k.bodies.find(name);
      auto shared = service->published.find(name);
      body_mode = k.mode;
      // The node's own body wins over the published one, and both win over a file in the folder.
      if (own != k.bodies.end()) {
        status = 200;
        body = own->second;
      } else if (shared != service->published.end()) {
        status = 200;
        body = shared->second;
      } else if (!service->folder.empty() && folder_name_ok(name)) {
        // The status stays 404 on purpose: if the file turns out not to exist, the default answer
        // goes out.
        disk_path = service->folder + "/" + name;
      }
    }
  }
  // Only stored bodies are shaped here. With a STATUS knob of 200 body_mode is still NORMAL and
  // nothing changes; files are shaped while they are streamed.
  if (status == 200) shape_body(body_mode, &body);
  if (disk_path.empty() || !send_folder_file(ssl, disk_path, body_mode)) send_response(ssl, status, body, location);
  SSL_shutdown(ssl);
  SSL_free(ssl);
}

static void listener_loop(FileService* service, int node) {
  int lfd = service->listen_fd[node];
  while (!service->stop.load()) {
    pollfd p{lfd, POLLIN, 0};
    // The time-out bounds how long an idle node takes to see the stop flag.
    int r = poll(&p, 1, kPollMs);
    if (r <= 0) continue;
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // Served on this same thread, so a node's next client waits in the backlog until this one is
    // done.
    serve_client(service, node, fd);
    close(fd);
  }
}

// Binds every node's port on `ip`; false (nothing left open) on any failure.
static bool bind_all(FileService* service, const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  for (int i = 0; i < service->node_count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr = addr;
      // Node i listens on port_base + i, so with base 9000 node 3 gets 9003.
      sa.sin_port = htons((uint16_t)(service->port_base + i));
      ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 16) == 0;
    }
    if (!ok) {
      if (fd >= 0) close(fd);
      // Closes the ports of the nodes before this one, so that the caller can try another address
      // from a clean state: a failure at node 3 closes 0, 1 and 2.
      for (int k = 0; k < i; ++k) close(service->listen_fd[k]);
      return false;
    }
    service->listen_fd[i] = fd;
  }
  return true;
}

static std::string random_loopback_ip() {
  uint8_t r[3];
  platform_random_bytes(r, sizeof r);
  char ip[16];
  snprintf(ip, sizeof ip, "127.%u.%u.%u", 64u + (r[0] & 63u), 1u + r[1] % 254u, 1u + r[2] % 254u);
  return ip;
}

CoreResult testnet_file_service_start(const FileServiceOptions* options, FileService** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  // Zero, like missing options, stands for the default.
  int node_count = options && options->node_count ? options->node_count : FILE_SERVICE_MAX_NODES;
  int port_base = options && options->port_base ? options->port_base : FILE_SERVICE_PORT_BASE_DEFAULT;
  // The last node's port must exist too: base 65530 allows 6 nodes, ending at 65535, but not 7.
  if (node_count < 1 || node_count > FILE_SERVICE_MAX_NODES || port_base < 1 || port_base + node_count - 1 > 65535)
    return RESULT_INVALID_PARAM;
  bool fixed_ip = options && options->ip && *options->ip;
  // Checks the first number only; a text that isn't an address fails later, when bind_all parses
  // it.
  if (fixed_ip && strncmp(options->ip, "127.", 4) != 0) return RESULT_INVALID_PARAM;
  in_addr probe_ip{htonl(INADDR_LOOPBACK)};
  if (options && options->probe_ip && *options->probe_ip &&
      (inet_pton(AF_INET, options->probe_ip, &probe_ip) != 1 || (ntohl(probe_ip.s_addr) >> 24) != 127))
    return RESULT_INVALID_PARAM;

  // A client that goes away mid-answer must not kill the process.
  signal(SIGPIPE, SIG_IGN);

  const char* prefix = options && options->path_prefix && *options->path_prefix ? options->path_prefix : "/service/";
  // Both slashes are needed because names are cut off right after the prefix. A single "/" passes,
  // being first and last character at once.
  if (prefix[0] != '/' || prefix[strlen(prefix) - 1] != '/') return RESULT_INVALID_PARAM;

  FileService* service = new FileService();
  service->prefix = prefix;
  if (options && options->folder) service->folder = options->folder;
  service->port_base = port_base;
  service->probe_ip = probe_ip;
  service->node_count = node_count;
  bool bound = false;
  // On a random address one of the ports may be taken, so others are tried, up to 20. A fixed
  // address gets one attempt.
  for (int attempt = 0; attempt < (fixed_ip ? 1 : 20) && !bound; ++attempt) {
    service->ip = fixed_ip ? options->ip : random_loopback_ip();
    bound = bind_all(service, service->ip);
  }
  std::string cert, key;
  // The certificate names the address and so can be made only after the binding has settled it.
  if (!bound || !make_leaf(service->ip, &cert, &key)) {
    // A failed bind_all has already closed its sockets; closing them again could hit unrelated
    // descriptors.
    if (bound)
      for (int i = 0; i < node_count; ++i) close(service->listen_fd[i]);
    delete service;
    return RESULT_ERROR;
  }
  service->ctx = SSL_CTX_new(TLS_server_method());
  if (!service->ctx || SSL_CTX_use_certificate_chain_file(service->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(service->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The error queue belongs to the thread, and old entries could confuse its later OpenSSL
    // calls.
    ERR_clear_error();
    if (service->ctx) SSL_CTX_free(service->ctx);
    for (int i = 0; i < node_count; ++i) close(service->listen_fd[i]);
    delete service;
    return RESULT_ERROR;
  }
  // Comes last, because the threads read the descriptors and the TLS context as soon as they run.
  for (int i = 0; i < node_count; ++i) service->threads[i] = std::thread(listener_loop, service, i);
  *out = service;
  return RESULT_SUCCESS;
}

void testnet_file_service_stop(FileService* service) {
  if (!service) return;
  // Set once for all nodes, so the threads wind down side by side while the loop joins them in
  // turn.
  service->stop.store(true);
  for (int i = 0; i < service->node_count; ++i) {
    if (service->threads[i].joinable()) service->threads[i].join();
    // Closed only after the join, since the thread polls this descriptor until it ends. The TLS
    // context likewise goes after the last thread.
    close(service->listen_fd[i]);
  }
  SSL_CTX_free(service->ctx);
  delete service;
}

// The text belongs to the service and is valid until it is stopped.
const char* testnet_file_service_ip(const FileService* service) { return service ? service->ip.c_str() : ""; }

int testnet_file_service_port_base(const FileService* service) { return service ? service->port_base : 0; }

CoreResult testnet_file_service_url(const FileService* service, int node, const char* path, char* out, size_t size) {
  if (!service || !path || !out || size == 0 || node < 0 || node >= service->node_count) return RESULT_INVALID_PARAM;
  // The path is put right behind the port, so it must bring its own leading slash.
  int n = snprintf(out, size, "https://%s:%d%s", service->ip.c_str(), service->port_base + node, path);
  // A result that doesn't fit counts as an error, though the buffer then holds the cut text.
  return n >= 0 && (size_t)n < size ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

void testnet_file_service_publish(FileService* service, const char* name, const void* body, size_t length) {
  if (!service || !name) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  // The name is stored without the prefix, and an earlier body of that name is replaced. The
  // length is given, so zero bytes are kept; a null body makes an empty file.
  service->published[name] = body ? std::string(static_cast<const char*>(body), length) : std::string();
}

// Removes the shared body only. A node's own body stays, and a file of that name in the folder can
// be served from then on.
void testnet_file_service_unpublish(FileService* service, const char* name) {
  if (!service || !name) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->published.erase(name);
}

void testnet_file_service_set_node_body(FileService* service, int node, const char* name, const void* body,
                                        size_t length) {
  if (!service || !name || node < 0 || node >= service->node_count) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->knobs[node].bodies[name] = body ? std::string(static_cast<const char*>(body), length) : std::string();
}

// Each call sets all three values, so a null location clears an earlier one. Connections already
// being answered may still use the old values.
void testnet_file_service_set_node_mode(FileService* service, int node, int mode, int status, const char* location) {
  if (!service || node < 0 || node >= service->node_count) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  NodeKnobs& k = service->knobs[node];
  k.mode = mode;
  k.status = status;
  k.location = location ? location : "";
}

void testnet_file_service_set_test_mode(FileService* service, int node, int mode) {
  if (!service || node < 0 || node >= service->node_count) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->knobs[node].test_mode = mode;
}

// Counts GET probes that got as far as the connectivity test, with wrong-nonce answers included
// and NO_ANSWER ones left out.
uint32_t testnet_file_service_probe_count(const FileService* service, int node) {
  if (!service || node < 0 || node >= service->node_count) return 0;
  return service->probes[node].load();
}

// Counts accepted connections, even those on which no request was ever read.
uint32_t testnet_file_service_request_count(const FileService* service, int node) {
  if (!service || node < 0 || node >= service->node_count) return 0;
  return service->requests[node].load();
}
