/*
 * Finds this host's public IPv4 address and checks whether its listener can be reached from
 * outside by asking an HTTPS test service. Detection and the full test share one run: it checks
 * the settings, makes a nonce, asks the configured service and then fleet nodes until one gives a
 * valid reply, and stores the result in the caller's HostingState. The full test then measures
 * download and upload speed against the service that answered. Separately, the local network
 * address is read from the route to a probe address, which is shared between threads under a
 * mutex.
 */
#include "hosting/connectivity.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/platform.h"

namespace {

#define MSG_BAD_SERVICE "Enter the K11 connectivity service HTTPS address, without a path query or credentials."
#define MSG_BAD_PORT "Start public hosting on a port 1024-65535 before testing the forwarded port."
#define MSG_LOCAL_ONLY                                                                                   \
  "Connectivity test skipped: hosting is limited to this computer. Select public access to test router " \
  "forwarding."
#define MSG_ALL_FAILED "Primary and fleet test services unavailable. External reachability is unknown."
#define MSG_NO_BANDWIDTH "Bandwidth measurement unavailable."
#define MSG_BANDWIDTH "Speed sampled; a path estimate, not guaranteed capacity."
#define MSG_OVERRIDE_KEPT " Manual override retained; the callback tests the detected address."
#define MSG_MANUAL_UNTESTED "Manual address retained; its reachability was not tested."
#define MSG_REACHED "Public Ombrix listener reached."
#define MSG_NOT_REACHED "Listener could not be reached. Check router forwarding/firewall."

enum { kModeTest = 0, kModeDetect = 1 };
// Two hex digits for each nonce byte, plus the terminator.
enum { kNonceHexSize = HOSTING_TEST_NONCE_BYTES * 2 + 1, kHostSize = 64 };
constexpr const char* kForbiddenInService = "?#@\r\n";
// Fleet attempts step through the nodes by these offsets from the nonce.
constexpr int kFleetOffsets[HOSTING_TEST_ATTEMPTS - 1] = {0, 7, 14};

// Guards g_lan_probe, which one thread may set while another reads it.
std::mutex g_lan_mutex;
char g_lan_probe[kHostSize] = HOSTING_LAN_PROBE_ADDRESS_DEFAULT;

void put_message(char* message, size_t size, const char* text) {
  if (message && size) snprintf(message, size, "%s", text);
}

// Parses "a.b.c.d" strictly; false for anything else.
bool parse_ipv4(const char* text, unsigned parts[4]) {
  if (!text) return false;
  unsigned a, b, c, d;
  char tail;
  // The trailing %c matches only when something follows the fourth number, which makes the count 5
  // and refuses the text. Three digits at most keep each number far from overflow.
  if (sscanf(text, "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255) return false;
  char again[16];
  snprintf(again, sizeof again, "%u.%u.%u.%u", a, b, c, d);
  if (strcmp(again, text) != 0) return false;  // no leading zeros, signs or spaces
  parts[0] = a, parts[1] = b, parts[2] = c, parts[3] = d;
  return true;
}

bool in_net(const unsigned p[4], unsigned a, unsigned b, unsigned c, int prefix) {
  const uint32_t value = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  const uint32_t net = (a << 24) | (b << 16) | (c << 8);
  // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined.
  const uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  return (value & mask) == (net & mask);
}

// The base without its trailing '/' characters.
size_t base_length(const char* base) {
  size_t n = strlen(base);
  while (n > 0 && base[n - 1] == '/') n--;
  return n;
}

// Takes the length because the base may still carry the trailing slashes that base_length leaves
// out.
bool is_script(const char* base, size_t length) { return length >= 4 && strncmp(base + length - 4, ".php", 4) == 0; }

bool operation_url(const char* base, const char* operation, char* out, size_t size) {
  const size_t n = base_length(base);
  int w = is_script(base, n) ? snprintf(out, size, "%.*s?op=%s", (int)n, base, operation)
                             : snprintf(out, size, "%.*s/v1/%s", (int)n, base, operation);
  return w >= 0 && (size_t)w < size;
}

// operation_url adds its own path or query to the end, so a '?' or '#' already in the address
// would misplace it. '@' is refused because it would allow credentials before the host.
bool service_ok(const char* service) {
  if (strncmp(service, "https://", 8) != 0 || service[8] == '\0') return false;
  return strpbrk(service, kForbiddenInService) == nullptr;
}

size_t write_bounded(char* data, size_t one, size_t count, void* user) {
  HostingResponse* r = static_cast<HostingResponse*>(user);
  const size_t n = one * count;
  // used never passes capacity, so the subtraction cannot wrap. Returning a count other than n
  // makes libcurl stop the transfer with a write error.
  if (n > r->capacity - r->used) return 0;  // overflow fails the request
  memcpy(r->data + r->used, data, n);
  r->used += n;
  return n;
}

// The fleet base of one attempt (1..3); empty when it cannot be named.
void fleet_base(int attempt, uint8_t first_nonce_byte, const char* primary, char* out, size_t size) {
  // A first nonce byte of 30 gives 30 % 25 = 5, so attempts 1 to 3 ask nodes 5, 12 and 19. With 20
  // they are 20, 2 and 9. The offsets keep the three nodes distinct.
  int c = (first_nonce_byte % 25 + kFleetOffsets[attempt - 1]) % 25;
  if (consensus_service_url(c, HOSTING_TEST_FLEET_NAME, out, size) != RESULT_SUCCESS) {
    out[0] = '\0';
    return;
  }
  // The primary has already been tried, so a node with the same address gives way to the next one.
  // That neighbour is not the node of another attempt, as those lie at least 7 apart.
  const size_t n = base_length(primary);
  if (strlen(out) == n && strncmp(out, primary, n) == 0 &&
      consensus_service_url((c + 1) % 25, HOSTING_TEST_FLEET_NAME, out, size) != RESULT_SUCCESS)
    out[0] = '\0';
}

// The contents of one accepted reply, meaningful only after probe returned true.
struct Probe {
  char ip[kHostSize];
  int reachable;
};

bool probe(const char* base, const HostingState* st, const char* nonce, Probe* out) {
  char url[HOSTING_TEST_URL_SIZE];
  if (!operation_url(base, HOSTING_TEST_PROBE, url, sizeof url)) return false;
  const size_t used = strlen(url);
  // The full test has already refused such ports; detection has not, and still needs some port to
  // name in its request.
  const int port = st->port >= 1024 && st->port <= 65535 ? st->port : HOSTING_TEST_DEFAULT_PORT;
  // A script URL already has "?op=", so the parameters continue with '&'; a path URL starts its
  // query here.
  int w = snprintf(url + used, sizeof url - used, "%cport=%d&node=%d&nonce=%s",
                   is_script(base, base_length(base)) ? '&' : '?', port, st->node_id, nonce);
  if (w < 0 || (size_t)w >= sizeof url - used) return false;
  uint8_t reply[HOSTING_PROBE_REPLY_MAX];
  HostingResponse response = {reply, 0, sizeof reply};
  if (!hosting_https_request(url, nullptr, 0, &response)) return false;
  // A reply counts only if it repeats this run's nonce and names a public address.
  return hosting_probe_reply_read(reply, response.used, nonce, out->ip, sizeof out->ip, &out->reachable) == 1;
}

// Download then upload of `transfer` bytes; false with the rates as far as
// measured.
bool measure(const char* base, size_t transfer, HostingState* st) {
  uint8_t* sent = static_cast<uint8_t*>(malloc(transfer));
  uint8_t* received = static_cast<uint8_t*>(malloc(transfer));
  // Random bytes barely compress, so compression on the way cannot make the upload look faster
  // than the path is.
  bool ok = sent && received && crypto_random_bytes(sent, transfer) == RESULT_SUCCESS;
  char url[HOSTING_TEST_URL_SIZE];
  if (ok) {
    ok = operation_url(base, HOSTING_TEST_DOWNLOAD, url, sizeof url);
    HostingResponse response = {received, 0, transfer};
    const int64_t start = platform_monotonic_ms();
    // The body must be exactly the requested size: a shorter one fails this comparison and a
    // longer one overflows the buffer in write_bounded.
    ok = ok && hosting_https_request(url, nullptr, 0, &response) && response.used == transfer;
    const int64_t ms = platform_monotonic_ms() - start;
    // Keeps the division below from dividing by zero when the clock did not advance.
    ok = ok && ms >= 1;
    // Bytes over milliseconds become bits per second: 1,000,000 bytes in 500 ms give 16,000,000.
    // The time includes connecting, since each request opens its own connection.
    if (ok) st->download_bps = (int64_t)(transfer * 8 * 1000 / (uint64_t)ms);
  }
  // The upload runs only after a good download. If it fails, download_bps keeps its value while
  // the caller marks the bandwidth as unknown.
  if (ok) {
    ok = operation_url(base, HOSTING_TEST_UPLOAD, url, sizeof url);
    uint8_t reply[HOSTING_PROBE_REPLY_MAX];
    HostingResponse response = {reply, 0, sizeof reply};
    const int64_t start = platform_monotonic_ms();
    ok = ok && hosting_https_request(url, sent, transfer, &response) &&
         hosting_upload_reply_ok(reply, response.used, transfer);
    const int64_t ms = platform_monotonic_ms() - start;
    ok = ok && ms >= 1;
    if (ok) st->upload_bps = (int64_t)(transfer * 8 * 1000 / (uint64_t)ms);
  }
  free(sent);
  free(received);
  return ok;
}

// Returns 1 when a service gave a valid answer, even if that answer is that the listener could not
// be reached. A return of 0 means nothing was learned.
int connectivity_run(HostingState* st, int mode, char* message, size_t size) {
  if (message && size) message[0] = '\0';
  if (!st) return 0;
  // -1 stands for unknown. Setting it first means that an early return cannot leave the verdict of
  // an earlier run in place.
  st->external_reachable = -1;
  // Detection measures no speed, so it leaves the figures of the last test alone.
  if (mode == kModeTest) {
    st->bandwidth_known = 0;
    st->upload_bps = 0;
    st->download_bps = 0;
  }
  if (!service_ok(st->test_service)) {
    put_message(message, size, MSG_BAD_SERVICE);
    return 0;
  }
  if (mode == kModeTest) {
    const bool port_ok = st->port >= 1024 && st->port <= 65535 && st->status == HOSTING_STATUS_RUNNING;
    if (!port_ok || st->access != 1) {
      // The port message appears only with public access selected. Any other access setting gives
      // the local-only message, whatever the port.
      put_message(message, size, !port_ok && st->access == 1 ? MSG_BAD_PORT : MSG_LOCAL_ONLY);
      return 0;
    }
  }
  uint8_t raw[HOSTING_TEST_NONCE_BYTES];
  if (crypto_random_bytes(raw, sizeof raw) != RESULT_SUCCESS) return 0;
  char nonce[kNonceHexSize];
  // Each call writes two digits and a terminator that the next one overwrites; the last terminator
  // falls on the final byte of the buffer.
  for (int i = 0; i < HOSTING_TEST_NONCE_BYTES; i++) snprintf(nonce + 2 * i, 3, "%02x", raw[i]);

  for (int attempt = 0; attempt < HOSTING_TEST_ATTEMPTS; attempt++) {
    char base[HOSTING_TEST_URL_SIZE];
    if (attempt == 0)
      snprintf(base, sizeof base, "%s", st->test_service);
    else
      fleet_base(attempt, raw[0], st->test_service, base, sizeof base);
    Probe found;
    // A base that could not be named and a failed probe both move on to the next attempt. The
    // first valid reply ends the run, as both modes return further down.
    if (!base[0] || !probe(base, st, nonce, &found)) continue;

    // The addresses change only after a valid reply, so a run in which every service fails keeps
    // the ones found earlier.
    snprintf(st->detected_public_host, sizeof st->detected_public_host, "%s", found.ip);
    snprintf(st->public_host, sizeof st->public_host, "%s",
             st->public_ip_override[0] ? st->public_ip_override : found.ip);
    // The service called back the address it detected, so its verdict holds for public_host only
    // when the two are equal. With a differing override the result stays unknown.
    st->external_reachable = strcmp(st->public_host, st->detected_public_host) == 0 ? found.reachable : -1;
    if (mode == kModeDetect) {
      // Detection does not require a running public listener, and without one a failed callback
      // would say nothing about the router.
      if (st->status != HOSTING_STATUS_RUNNING || st->access != 1) st->external_reachable = -1;
      if (message && size)
        snprintf(message, size, "Detected public IPv4: %s.%s", found.ip,
                 st->public_ip_override[0] ? MSG_OVERRIDE_KEPT : "");
      return 1;
    }
    const size_t n = base_length(base);
    const size_t transfer = is_script(base, n) ? HOSTING_TEST_SCRIPT_BYTES : HOSTING_TEST_PATH_BYTES;
    // A failed measurement only changes the wording of the message; the reachability result stands
    // and the run still counts as successful.
    st->bandwidth_known = measure(base, transfer, st) ? 1 : 0;
    const char* verdict = st->external_reachable == -1  ? MSG_MANUAL_UNTESTED
                          : st->external_reachable == 1 ? MSG_REACHED
                                                        : MSG_NOT_REACHED;
    if (message && size)
      snprintf(message, size, "%s %s Service: %s", verdict, st->bandwidth_known ? MSG_BANDWIDTH : MSG_NO_BANDWIDTH,
               base);
    return 1;
  }
  put_message(message, size, MSG_ALL_FAILED);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

int hosting_public_ipv4_valid(const char* text) {
  unsigned p[4];
  if (!parse_ipv4(text, p)) return 0;
  // These ranges are decided by the first octet alone; the ones below need a longer prefix.
  if (p[0] == 0 || p[0] == 10 || p[0] == 127 || p[0] >= 224) return 0;
  if (in_net(p, 100, 64, 0, 10) || in_net(p, 169, 254, 0, 16) || in_net(p, 172, 16, 0, 12) ||
      in_net(p, 192, 0, 0, 24) || in_net(p, 192, 0, 2, 24) || in_net(p, 192, 168, 0, 16) || in_net(p, 198, 18, 0, 15) ||
      in_net(p, 198, 51, 100, 24) || in_net(p, 203, 0, 113, 24))
    return 0;
  return 1;
}

// Null restores the default. The text is not checked here: one that is not an IPv4 address makes
// hosting_lan_address_detect return 0.
void hosting_lan_probe_address_set(const char* ipv4) {
  std::lock_guard<std::mutex> lock(g_lan_mutex);
  snprintf(g_lan_probe, sizeof g_lan_probe, "%s", ipv4 ? ipv4 : HOSTING_LAN_PROBE_ADDRESS_DEFAULT);
}

int hosting_lan_address_detect(char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(HOSTING_LAN_PROBE_PORT);
  {
    // Held only while the shared text is converted, so a setter never waits for the socket calls.
    std::lock_guard<std::mutex> lock(g_lan_mutex);
    if (inet_pton(AF_INET, g_lan_probe, &target.sin_addr) != 1) return 0;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in self{};
  socklen_t length = sizeof self;
  // A UDP connect only picks the route and source address; nothing is sent.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) == 0;
  close(fd);
  if (!ok) return 0;
  const uint32_t a = ntohl(self.sin_addr.s_addr);
  const unsigned first = a >> 24;
  // Refuses addresses no other machine on the network could use, such as loopback and link-local
  // ones; the shifted constant is 169.254 as the top 16 bits. Private ranges pass, as they are
  // normal on a local network.
  if (first == 0 || first == 127 || first >= 224 || (a >> 16) == ((169u << 8) | 254u)) return 0;
  int n = snprintf(out, size, "%u.%u.%u.%u", first, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// HTTPS

int hosting_https_request(const char* address, const void* body, size_t body_size, HostingResponse* response) {
  // A null buffer is accepted only with capacity 0, and then any body at all fails the request.
  if (!address || !response || (!response->data && response->capacity)) return 0;
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, address);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so one arrives as a 3xx status and fails the check for 200 at the
  // end.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The service reports the address it is called from, and only an IPv4 address is accepted in its
  // reply.
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, (long)CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, (long)HOSTING_TEST_CONNECT_TIMEOUT_S);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, (long)HOSTING_TEST_TOTAL_TIMEOUT_S);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (const char* bundle = http_client_ca_bundle()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  if (const char* folder = http_client_ca_dir()) curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_bounded);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps the pointer without copying, so the body must stay valid until
    // curl_easy_perform returns. The size is given because the body may contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body_size);
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The transfer uses the header list, so it is freed only after the request has finished.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 200 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Reply readers

int hosting_probe_reply_read(const uint8_t* body, size_t length, const char* nonce, char* ip_out, size_t ip_size,
                             int* reachable_out) {
  if (!body || !nonce || !ip_out || ip_size == 0 || !reachable_out) return 0;
  ip_out[0] = '\0';
  // A zero byte would cut the address short when it is later read as a C string, so such a reply
  // is refused whole.
  if (length > HOSTING_PROBE_REPLY_MAX || memchr(body, '\0', length)) return 0;
  const std::string text(reinterpret_cast<const char*>(body), length);
  // The start must match byte for byte, including the order of the lines. The repeated nonce ties
  // the reply to this run.
  const std::string head = std::string("version=1\nnonce=") + nonce + "\nip=";
  if (text.compare(0, head.size(), head) != 0 || text.size() < head.size()) return 0;
  const size_t ip_start = head.size();
  const size_t ip_end = text.find('\n', ip_start);
  if (ip_end == std::string::npos) return 0;
  const std::string ip = text.substr(ip_start, ip_end - ip_start);
  // The tail begins with the line break that ends the address and must match to its last byte, so
  // extra lines or a missing final break refuse the reply.
  const std::string tail = text.substr(ip_end);
  int reachable;
  if (tail == "\nreachable=1\n")
    reachable = 1;
  else if (tail == "\nreachable=0\n")
    reachable = 0;
  else
    return 0;
  // A well-formed reply is still refused when it names a private or reserved address. The
  // reachable flag is written only once everything has passed.
  if (ip.empty() || ip.size() > 63 || ip.size() >= ip_size || !hosting_public_ipv4_valid(ip.c_str())) return 0;
  memcpy(ip_out, ip.c_str(), ip.size() + 1);
  *reachable_out = reachable;
  return 1;
}

int hosting_upload_reply_ok(const uint8_t* body, size_t length, size_t transfer_size) {
  if (!body) return 0;
  char expected[40];
  int n = snprintf(expected, sizeof expected, "bytes=%zu\n", transfer_size);
  // Comparing the lengths first keeps memcmp inside both buffers. For a transfer of 1000 the reply
  // must be exactly the 11 bytes "bytes=1000\n".
  return n > 0 && (size_t)n == length && memcmp(body, expected, length) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Detection and test

int hosting_public_address_detect(HostingState* state, char* message, size_t size) {
  // Works without a running listener; only the service address has to be valid.
  return connectivity_run(state, kModeDetect, message, size);
}

int hosting_connectivity_test(HostingState* state, char* message, size_t size) {
  return connectivity_run(state, kModeTest, message, size);
}
