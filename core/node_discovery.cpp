/*
 * Keeps the table of node addresses current: it loads a list from the data directory or the
 * built-in one, asks for a published table that enough nodes agree on, saves it, and hands changed
 * addresses to the transport. discovery_apply drives one whole run and node_list_load_or_discover
 * does the list part under a mutex. The background worker repeats discovery_apply with growing
 * delays until a run ends in consensus or it is stopped. Failing to reach consensus is not an
 * error: the list loaded first stays in use, and the source value tells the caller which case
 * applied.
 */
#include "core/node_discovery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/consensus_fetch.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"

namespace {

constexpr uint32_t kRetryDelaysS[DISCOVERY_RETRY_STEPS] = {60, 120, 240, 480, 600};
// One byte of the entry's host array is reserved for the terminator, so a host that passes host_ok
// is never cut by the later copy.
constexpr size_t kHostMax = NODE_LIST_HOST_SIZE - 1;  // 63
constexpr uint32_t kPortMax = 65535;

// Serialises discovery runs: one writer of the node list file at a time.
std::mutex g_discovery_mutex;

// Line breaks are left out because parse_table has already split the text at them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) b++;
  while (e > b && is_space(s[e - 1])) e--;
  return s.substr(b, e - b);
}

// Checks length and character set only. Refusing commas, colons and spaces also keeps the
// rewritten host:port,flag rows unambiguous.
bool host_ok(const std::string& host) {
  if (host.empty() || host.size() > kHostMax) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

struct PublishedRow {
  std::string host;
  uint16_t port;
  char flag;  // 'V' or 'N'
};

// One trimmed, non-empty row; `index` is its row number.
bool parse_row(const std::string& row, int index, PublishedRow* out) {
  // The flag follows the last comma. An earlier comma ends up in the host or port text and is
  // refused there.
  const size_t comma = row.rfind(',');
  if (comma == std::string::npos) return false;
  const std::string flag = trim(row.substr(comma + 1));
  if (flag.size() != 1) return false;
  const char f = flag[0];
  if (f != 'V' && f != 'v' && f != 'N' && f != 'n') return false;
  const std::string address = row.substr(0, comma);
  const size_t colon = address.find(':');
  // Exactly one colon is allowed, so IPv6 literals are refused.
  if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) return false;
  const std::string host = trim(address.substr(0, colon));
  const std::string port = trim(address.substr(colon + 1));
  if (!host_ok(host) || port.empty()) return false;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Testing after every digit keeps the value from overflowing: it is at most 65535 before a
    // step, so at most 655359 after it.
    if (value > kPortMax) return false;
  }
  // The port doubles as a row check: row 3 must carry the base port plus 3, so a missing, repeated
  // or reordered row makes the table invalid.
  if (value != static_cast<uint32_t>(DISCOVERY_PUBLISHED_PORT_BASE + index)) return false;
  out->host = host;
  out->port = static_cast<uint16_t>(value);
  out->flag = (f == 'V' || f == 'v') ? 'V' : 'N';
  return true;
}

// The rows of a published table, or false.
bool parse_table(const char* text, size_t length, std::vector<PublishedRow>* rows) {
  // On failure the rows parsed before the bad one remain in the vector; a caller must check the
  // result or the row count.
  rows->clear();
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n' && text[end] != '\r') end++;
    const std::string row = trim(std::string(text + i, end - i));
    if (!row.empty()) {
      if (rows->size() >= NODE_LIST_COUNT) return false;
      PublishedRow r;
      if (!parse_row(row, static_cast<int>(rows->size()), &r)) return false;
      rows->push_back(r);
    }
    i = end;
    while (i < length && (text[i] == '\n' || text[i] == '\r')) i++;
  }
  return rows->size() == NODE_LIST_COUNT;
}

void rows_to_list(const std::vector<PublishedRow>& rows, NodeListEntry out[NODE_LIST_COUNT]) {
  // Clearing everything first leaves entries without a row marked as not present, with an empty
  // host.
  memset(out, 0, sizeof(NodeListEntry) * NODE_LIST_COUNT);
  for (size_t i = 0; i < rows.size() && i < NODE_LIST_COUNT; i++) {
    str_copy_trunc(out[i].host, rows[i].host.c_str(), sizeof out[i].host);
    out[i].port = rows[i].port;
    out[i].present = 1;
    out[i].mail_capable = rows[i].flag == 'V' ? 1 : 0;
  }
}

// Mail capability is compared as true or false, so differing nonzero values count as equal. The
// present field is not compared.
bool lists_equal(const NodeListEntry a[NODE_LIST_COUNT], const NodeListEntry b[NODE_LIST_COUNT]) {
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    if (a[i].port != b[i].port || (a[i].mail_capable != 0) != (b[i].mail_capable != 0) ||
        strcmp(a[i].host, b[i].host) != 0)
      return false;
  }
  return true;
}

// True when any line of the file holds a comma (the flag column).
bool file_has_flags(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  // fgets returns an overlong line in pieces, and each piece is searched, so a comma far along the
  // line is still found.
  char line[NODE_LIST_LINE_MAX + 1];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) found = strchr(line, ',') != nullptr;
  fclose(f);
  return found;
}

std::string list_path() {
  char dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(dir);
  // An empty path means there is no data directory; callers test for it and carry on without a
  // file.
  if (dir[0] == '\0') return std::string();
  return std::string(dir) + "/" + NODE_LIST_FILE_NAME;
}

// Validation also rewrites the body in place, so a body that passes is already in normal form.
bool consensus_validator(char* body, size_t length, void*) { return node_list_validate_published(body, length); }

const char* source_text(int32_t source) {
  switch (source) {
    case DISCOVERY_SOURCE_CONSENSUS:
      return "fleet consensus";
    case DISCOVERY_SOURCE_CACHED_FILE:
      return "CACHED FILE ONLY, no consensus";
    default:
      return "HARDCODED FALLBACK, no consensus";
  }
}

// The list in use before discovery: the file, else the built-in list (also
// written out when there is no file). Where it came from.
int32_t load_current_list(const std::string& path, NodeListEntry out[NODE_LIST_COUNT]) {
  if (!path.empty() && file_io_exists(path.c_str())) {
    log_info(LOG_NET, "KALDU file found at %s. Loading servers.", path.c_str());
    if (node_list_read(path.c_str(), out) == RESULT_SUCCESS) return DISCOVERY_SOURCE_CACHED_FILE;
    // An existing file that cannot be read is not overwritten here; the built-in list is written
    // only when no file exists.
    log_error(LOG_NET, "Failed to read existing KALDU file. Falling back to hardcoded.");
    node_list_builtin(out);
    return DISCOVERY_SOURCE_BUILTIN;
  }
  log_warn(LOG_NET, "KALDU file not found. Creating from hardcoded list.");
  // The list is filled before the write is tried, so a failed write costs only the file and not
  // the addresses in use.
  node_list_builtin(out);
  if (path.empty() || node_list_write_builtin(path.c_str()) != RESULT_SUCCESS)
    log_error(LOG_NET, "Failed to write initial KALDU file!");
  return DISCOVERY_SOURCE_BUILTIN;
}

// Up to DISCOVERY_ATTEMPTS consensus fetches of the published node table.
// The agreed text (the caller frees it), or null.
char* fetch_agreed_table() {
  ConsensusOptions options;
  memset(&options, 0, sizeof options);
  options.ask_count = DISCOVERY_ASK_COUNT;
  options.responder_majority = 1;
  options.min_identical = DISCOVERY_MIN_IDENTICAL;
  options.only_available = 1;
  options.validator = consensus_validator;
  // This loop adds no pause between attempts; the long waits between whole runs belong to
  // worker_main.
  for (int attempt = 1; attempt <= DISCOVERY_ATTEMPTS; attempt++) {
    log_info(LOG_NET, "DNS Discovery Attempt %d/%d...", attempt, DISCOVERY_ATTEMPTS);
    char* body = nullptr;
    if (consensus_fetch(CONSENSUS_PUB_NODE_TABLE, &options, &body) == RESULT_SUCCESS && body) return body;
    // Covers a fetch that failed but still set a body; freeing null does nothing.
    free(body);
    log_warn(LOG_NET, "Attempt %d failed: No consensus.", attempt);
  }
  return nullptr;
}

// Writes the agreed table to the list file unless it is short (the file is
// kept) or already current. False when the write failed.
bool save_agreed_table(const std::string& path, char* body) {
  // Has to be read before the file is rewritten, since the new content always has the flag column.
  const bool had_flags = !path.empty() && file_has_flags(path);
  NodeListEntry existing[NODE_LIST_COUNT];
  if (path.empty() || node_list_read(path.c_str(), existing) != RESULT_SUCCESS) node_list_builtin(existing);
  std::vector<PublishedRow> rows;
  parse_table(body, strlen(body), &rows);
  // This function owns the body and frees it as soon as it is parsed, so the returns below need no
  // cleanup.
  free(body);

  if (rows.size() < NODE_LIST_COUNT) {
    log_warn(LOG_NET, "Consensus parsed %d/%d rows; keeping existing KALDU file", static_cast<int>(rows.size()),
             NODE_LIST_COUNT);
    return true;
  }
  NodeListEntry agreed_list[NODE_LIST_COUNT];
  rows_to_list(rows, agreed_list);
  // Equal addresses are not enough to skip the write: a file without the flag column is still
  // rewritten so that it gains one.
  if (lists_equal(agreed_list, existing) && had_flags) {
    log_info(LOG_NET, "KALDU server list already current; skipping write");
    return true;
  }
  if (!had_flags) log_info(LOG_NET, "Upgrading kaldu_ips.csv to authoritative ip:port,<V|N> format");
  if (path.empty() || node_list_write(path.c_str(), agreed_list) != RESULT_SUCCESS) {
    log_error(LOG_NET, "Failed to save KALDU consensus server list; addresses NOT updated");
    return false;
  }
  return true;
}

CoreResult load_or_discover_locked(NodeListEntry out[NODE_LIST_COUNT], int32_t* source_out) {
  const std::string path = list_path();
  // Filling the output before any fetch is what lets each failure path below return success with a
  // usable list. The caller must hold g_discovery_mutex.
  const int32_t source = load_current_list(path, out);
  if (source_out) *source_out = source;

  char* body = fetch_agreed_table();
  if (!body) {
    log_error(LOG_NET, "All DNS discovery attempts failed. Using servers loaded from file or hardcoded fallback.");
    return RESULT_SUCCESS;
  }
  log_info(LOG_NET, "Consensus found! Updating server list.");
  if (!save_agreed_table(path, body)) return RESULT_SUCCESS;

  // The addresses in use are always what the file holds now.
  NodeListEntry reread[NODE_LIST_COUNT];
  if (path.empty() || node_list_read(path.c_str(), reread) != RESULT_SUCCESS) {
    log_error(LOG_NET, "Consensus saved but kaldu_ips.csv could not be re-read; addresses NOT updated");
    return RESULT_SUCCESS;
  }
  memcpy(out, reread, sizeof reread);
  // Set only after the re-read, so a failed save or read still reports the earlier source and the
  // worker tries again.
  if (source_out) *source_out = DISCOVERY_SOURCE_CONSENSUS;
  return RESULT_SUCCESS;
}

// ---- background worker ----

struct Worker {
  std::mutex mutex;  // guards the fields below; never held while discovery runs
  std::condition_variable cv;
  std::thread thread;
  bool running = false;
  bool stop = false;
  // Atomic because the worker sets it without taking the mutex, while start and running read it.
  std::atomic<bool> finished{false};
};
Worker g_worker;
std::atomic<uint32_t> g_ms_per_second{1000};

void worker_main() {
  for (int run = 0;; run++) {
    int32_t source = DISCOVERY_SOURCE_BUILTIN;
    discovery_apply(nullptr, &source);
    if (source == DISCOVERY_SOURCE_CONSENSUS) break;
    // After the first failed run this is 60 * 1000 = 60000 ms. The product is widened to 64 bits
    // so a large scale cannot overflow.
    const uint64_t wait_ms = static_cast<uint64_t>(discovery_retry_delay_s(run)) * g_ms_per_second.load();
    std::unique_lock<std::mutex> lock(g_worker.mutex);
    // The predicate catches a stop requested while discovery was running, before this wait began,
    // and ignores spurious wakeups. A timeout returns false and starts the next run.
    if (g_worker.cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [] { return g_worker.stop; })) break;
  }
  // Stored last, after the wait lock is released, so whoever sees it true can join the thread
  // while holding the mutex.
  g_worker.finished.store(true);
}

}  // namespace

// ---------------------------------------------------------------------------
// The published table

bool node_list_parse_published(char* text, size_t capacity) {
  if (!text) return false;
  const size_t length = strlen(text);
  std::vector<PublishedRow> rows;
  if (!parse_table(text, length, &rows)) return false;
  // Normal form is host:port,flag with an uppercase flag, no spaces, and a single line break
  // between rows but none at the end.
  std::string normal;
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) normal += '\n';
    normal += rows[i].host + ":" + std::to_string(rows[i].port) + "," + rows[i].flag;
  }
  // Capacity does not count the terminator, so the buffer needs capacity + 1 bytes. On failure the
  // text is left as it was.
  if (normal.size() > capacity) return false;
  memcpy(text, normal.c_str(), normal.size() + 1);
  return true;
}

// The body's own length can serve as capacity because normalising only drops spaces, blank lines
// and leading port zeros, so the text never grows. The body must be zero-terminated.
bool node_list_validate_published(char* text, size_t length) {
  if (!text || length == 0 || text[0] == '\0') return false;
  return node_list_parse_published(text, length);
}

// ---------------------------------------------------------------------------
// Discovery

CoreResult node_list_load_or_discover(NodeListEntry out[NODE_LIST_COUNT], int32_t* source) {
  if (!out) return RESULT_INVALID_PARAM;
  // Held for the whole run, network fetches included, so a second caller may wait a long time
  // before its own run starts.
  std::lock_guard<std::mutex> lock(g_discovery_mutex);
  return load_or_discover_locked(out, source);
}

CoreResult node_list_discover(NodeListEntry out[NODE_LIST_COUNT]) { return node_list_load_or_discover(out, nullptr); }

CoreResult discovery_apply(int* updated, int32_t* source_out) {
  if (updated) *updated = 0;
  NodeListEntry list[NODE_LIST_COUNT];
  int32_t source = DISCOVERY_SOURCE_BUILTIN;
  const CoreResult rc = node_list_load_or_discover(list, &source);
  int count = 0;
  // Success does not imply consensus, so addresses from the file or the built-in list are applied
  // here too.
  if (rc == RESULT_SUCCESS) {
    for (int i = 0; i < NODE_LIST_COUNT; i++) {
      if (list[i].host[0] == '\0') continue;
      NodeEndpoint current;
      memset(&current, 0, sizeof current);
      const bool readable = transport_node_get_endpoint(i, &current) == RESULT_SUCCESS;
      // An unchanged node is skipped so that its statistics survive the run; one whose endpoint
      // cannot be read is treated as changed.
      if (readable && current.port == list[i].port && strcmp(current.host, list[i].host) == 0) continue;
      NodeEndpoint next;
      memset(&next, 0, sizeof next);
      next.index = static_cast<uint8_t>(i);
      str_copy_trunc(next.host, list[i].host, sizeof next.host);
      next.port = list[i].port;
      next.valid = 1;
      // A refused endpoint is not counted and keeps its statistics, since the reset comes only
      // after the change is accepted.
      if (transport_node_set_endpoint(i, &next) != RESULT_SUCCESS) continue;
      transport_node_stats_reset(i);
      count++;
      log_info(LOG_NET, "Discovery: KALDU %2d -> %s:%u (was %s:%u)", i, next.host, next.port,
               readable ? current.host : "", readable ? current.port : 0u);
    }
  }
  log_info(LOG_NET, "Discovery: %s (%s), %d server address(es) updated",
           rc == RESULT_SUCCESS ? "complete" : core_result_name(rc), source_text(source), count);
  if (updated) *updated = count;
  if (source_out) *source_out = source;
  return rc;
}

CoreResult discovery_apply_simple(int* updated) { return discovery_apply(updated, nullptr); }

// ---------------------------------------------------------------------------
// Background runs

uint32_t discovery_retry_delay_s(int run) {
  // Out-of-range runs are clamped: a negative run waits 60 s like run 0, run 3 waits 480 s, and
  // runs past the table keep its last delay.
  if (run < 0) run = 0;
  if (run >= DISCOVERY_RETRY_STEPS) run = DISCOVERY_RETRY_STEPS - 1;
  return kRetryDelaysS[run];
}

CoreResult discovery_worker_start() {
  std::lock_guard<std::mutex> lock(g_worker.mutex);
  // Starting twice is harmless: while a worker is active the call succeeds without creating
  // another.
  if (g_worker.running && !g_worker.finished.load()) return RESULT_SUCCESS;
  // A worker that reached consensus ended by itself; its thread only needs joining.
  if (g_worker.thread.joinable()) g_worker.thread.join();
  // Cleared before the thread starts; a leftover stop would end the new worker after its first
  // run.
  g_worker.stop = false;
  g_worker.finished.store(false);
  try {
    g_worker.thread = std::thread(worker_main);
  } catch (...) {
    return RESULT_ERROR;
  }
  g_worker.running = true;
  return RESULT_SUCCESS;
}

void discovery_worker_stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(g_worker.mutex);
    if (!g_worker.running) return;
    g_worker.stop = true;
    g_worker.running = false;
    // The thread is moved out and joined after the lock is released. The worker takes the same
    // mutex to wait, so joining under it could deadlock.
    thread = std::move(g_worker.thread);
  }
  g_worker.cv.notify_all();
  // Waking the worker ends only its wait; a discovery run in progress is finished first, so this
  // call can block for that long.
  if (thread.joinable()) thread.join();
}

bool discovery_worker_running() {
  std::lock_guard<std::mutex> lock(g_worker.mutex);
  // A worker that reached consensus reports false here even though running stays set until stop is
  // called.
  return g_worker.running && !g_worker.finished.load();
}

#ifdef OMBRIX_FAILPOINTS
// Scales the retry waits: a value of 1 turns the 60 s delay into 60 ms, and 0 restores real
// seconds. A wait already under way keeps its old length.
void discovery_test_set_ms_per_second(uint32_t ms) { g_ms_per_second.store(ms == 0 ? 1000 : ms); }
#endif
