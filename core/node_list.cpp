/*
 * Turns the lines of a node file into a table of 25 entries and back, and derives from it a
 * compact list of the nodes that serve mail. Loading creates a missing file, reads it through the
 * same parser as a hand-edited one, and falls back to the compiled-in table when that fails. The
 * mail queries share one global table that is filled on first use, so an edit to the file after
 * that has no effect on them until the process restarts.
 */
#include "core/node_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/file_line.h"
#include "core/log.h"
#include "core/platform.h"

namespace {

// The built-in nodes: all on this machine, served by ombrix-testnet.
constexpr const char* kBuiltinHost = "127.0.0.1";

// Mail-capable nodes of the built-in list.
constexpr uint8_t kBuiltinMailNodes[] = {0, 1, 8, 11, 13, 14, 15, 17, 18, 20, 22, 24};

// Longest text of the mail-capable summary, and where it stops adding indexes.
constexpr size_t kSummaryMax = 255;
// Checked before an index is added, which appends at most 4 characters (", " and two digits): 247
// + 4 = 251 still fits in 255. Even all 25 indexes take only 88 characters.
constexpr size_t kSummaryStopAt = 247;

// `entries` and `indexes` run in parallel: slot p of both describes the same node, and only slots
// below `count` are filled. Slots follow ascending node index, so a position here is not a node
// index.
struct MailServers {
  MailServerEntry entries[NODE_LIST_COUNT];
  uint8_t indexes[NODE_LIST_COUNT];
  int count;
};

// Written only inside the call_once build. Readers must go through mail_servers_ensure() first,
// which also makes the finished table visible to their thread.
MailServers g_mail;
std::once_flag g_mail_once;

// Returns an empty string when there is no data folder. Callers must test for it, since joining
// anyway would give "/name" in the root directory.
std::string data_dir_file(const char* name) {
  char dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(dir);
  if (dir[0] == '\0') return std::string();
  return std::string(dir) + "/" + name;
}

// Runs inside call_once, so nothing called from here may use a mail_servers_* query: that would
// enter the same once flag again and deadlock. It may create the node file as a side effect of
// loading.
void mail_servers_build() {
  memset(&g_mail, 0, sizeof g_mail);
  NodeListEntry list[NODE_LIST_COUNT];
  node_list_load_cached(list);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    // Left-out nodes take no slot: with only nodes 4 and 19 flagged, they land at positions 0 and
    // 1.
    if (!list[i].present || !list[i].mail_capable) continue;
    MailServerEntry& e = g_mail.entries[g_mail.count];
    e.node_index = i;
    str_copy_trunc(e.host, list[i].host, sizeof e.host);
    e.port = list[i].port;
    e.enabled = 1;
    g_mail.indexes[g_mail.count] = static_cast<uint8_t>(i);
    g_mail.count++;
  }
  if (g_mail.count == 0) {
    log_warn(LOG_GEN, "Ombrix: no servers flagged 'V' in kaldu_ips.csv!");
    return;
  }
  std::string summary;
  for (int p = 0; p < g_mail.count && summary.size() <= kSummaryStopAt; p++) {
    if (!summary.empty()) summary += ", ";
    summary += std::to_string(g_mail.indexes[p]);
  }
  if (summary.size() > kSummaryMax) summary.resize(kSummaryMax);
  log_info(LOG_GEN, "Ombrix servers initialized (%d) from kaldu_ips.csv: KALDU {%s}", g_mail.count, summary.c_str());
}

}  // namespace

// `out` is untouched when the file cannot be opened, but partly filled after RESULT_ERROR, so a
// caller must not use it then. Success still allows entries with `present` 0, because a refused
// line counts towards the 25.
CoreResult node_list_read(const char* path, NodeListEntry out[NODE_LIST_COUNT]) {
  if (!path || !out) return RESULT_INVALID_PARAM;
  FILE* file = fopen(path, "r");
  if (!file) return RESULT_FILE_ERROR;
  memset(out, 0, sizeof(NodeListEntry) * NODE_LIST_COUNT);

  char line[NODE_LIST_LINE_MAX + 1];
  int count = 0;
  int line_number = 0;
  FileLine read;
  while (count < NODE_LIST_COUNT) {
    // Peeked because a line that starts with CR must be skipped before the length and NUL checks
    // can refuse it. C stdio guarantees one byte of pushback, so the line is still read from its
    // start.
    const int first = fgetc(file);
    if (first != EOF) ungetc(first, file);
    if (!file_line_read(file, line, sizeof line, &read)) break;
    // Counts skipped lines too, so the log names the line as an editor shows it, while `count` is
    // the node index.
    line_number++;
    // A line is cut at its first CR: empty before it, it is skipped like any
    // empty line whatever follows the CR (a long tail, a NUL), and takes no
    // node index.
    if (read.length == 0 || first == '\r') continue;
    if (read.length > NODE_LIST_LINE_MAX || read.nul) {
      // Taken in pieces it would become several entries and move every later
      // node to another index: refuse this node's entry and keep the rest.
      if (read.nul)
        log_error(LOG_GEN, "kaldu_ips.csv line %d holds a NUL byte; KALDU %d left out", line_number, count);
      else
        log_error(LOG_GEN, "kaldu_ips.csv line %d is longer than %d characters; KALDU %d left out", line_number,
                  NODE_LIST_LINE_MAX, count);
      count++;  // the entry stays empty, not present
      continue;
    }
    NodeListEntry& e = out[count];

    // The built-in flag goes in first, so a missing or unknown flag below simply leaves it
    // standing.
    e.mail_capable = node_builtin_is_mail(count) ? 1 : 0;
    if (char* comma = strchr(line, ',')) {
      *comma = '\0';
      char flag = comma[1];
      if (flag == 'V' || flag == 'v') e.mail_capable = 1;
      if (flag == 'N' || flag == 'n') e.mail_capable = 0;
    }
    if (char* colon = strchr(line, ':')) {
      *colon = '\0';
      // A colon with nothing after it gives port 0, not the default port.
      e.port = static_cast<uint16_t>(strtoul(colon + 1, nullptr, 10));
    } else {
      e.port = static_cast<uint16_t>(NODE_LIST_DEFAULT_PORT_BASE + count);
    }
    str_copy_trunc(e.host, line, sizeof e.host);
    e.present = 1;
    count++;
  }
  fclose(file);
  return count == NODE_LIST_COUNT ? RESULT_SUCCESS : RESULT_ERROR;
}

// The whole text is built and checked before the file is touched, so one bad host at the end
// changes nothing on disk. `present` is not consulted, but an entry the reader left out has an
// empty host and makes the write fail.
CoreResult node_list_write(const char* path, const NodeListEntry list[NODE_LIST_COUNT]) {
  if (!path || !list) return RESULT_INVALID_PARAM;
  std::string text;
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    const NodeListEntry& e = list[i];
    // Bounded, so a host array without a terminator measures 64 and is refused.
    size_t length = strnlen(e.host, sizeof e.host);
    // A host the reader would split or cut differently would silently move a node.
    if (length == 0 || length >= sizeof e.host || strpbrk(e.host, ":,\r\n")) return RESULT_INVALID_PARAM;
    // The longest row needs 73 bytes: 63 for the host, 5 for the port, 4 for the separators, flag
    // and line feed, and the terminator.
    char row[NODE_LIST_HOST_SIZE + 16];
    snprintf(row, sizeof row, "%s:%d,%c\n", e.host, e.port, e.mail_capable ? 'V' : 'N');
    text += row;
  }
  char message[CORE_MESSAGE_SIZE];
  CoreResult rc = atomic_file_write(path, text.data(), text.size(), NODE_LIST_FILE_MODE, message, sizeof message);
  if (rc == RESULT_DURABILITY_UNCERTAIN) return RESULT_SUCCESS;  // written; only its sync is unconfirmed
  return rc == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult node_list_write_builtin(const char* path) {
  if (!path) return RESULT_INVALID_PARAM;
  NodeListEntry list[NODE_LIST_COUNT];
  node_list_builtin(list);
  return node_list_write(path, list);
}

// Each table value is compared as an int, so -1 or 25 matches nothing and gives false.
bool node_builtin_is_mail(int node_index) {
  for (uint8_t n : kBuiltinMailNodes) {
    if (n == node_index) return true;
  }
  return false;
}

void node_list_builtin(NodeListEntry out[NODE_LIST_COUNT]) {
  if (!out) return;
  memset(out, 0, sizeof(NodeListEntry) * NODE_LIST_COUNT);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    str_copy_trunc(out[i].host, kBuiltinHost, sizeof out[i].host);
    out[i].port = static_cast<uint16_t>(NODE_LIST_DEFAULT_PORT_BASE + i);
    out[i].present = 1;
    out[i].mail_capable = node_builtin_is_mail(i) ? 1 : 0;
  }
}

// A failed creation is only logged, because the read that follows then fails too and selects the
// built-in list. That list clears `out` first, so no rows of a short file survive in it. An
// existing file that cannot be read is left as it is.
CoreResult node_list_load_cached(NodeListEntry out[NODE_LIST_COUNT]) {
  if (!out) return RESULT_INVALID_PARAM;
  const std::string path = data_dir_file(NODE_LIST_FILE_NAME);
  if (path.empty()) {
    log_error(LOG_GEN, "No data folder for the KALDU file. Using hardcoded fallback.");
    node_list_builtin(out);
    return RESULT_SUCCESS;
  }
  if (!platform_path_exists(path.c_str())) {
    log_warn(LOG_GEN, "Cached KALDU file not found. Creating from hardcoded list.");
    if (node_list_write_builtin(path.c_str()) != RESULT_SUCCESS) {
      log_error(LOG_GEN, "Failed to write initial KALDU file!");
    }
  }
  if (node_list_read(path.c_str(), out) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Failed to read cached KALDU file. Using hardcoded fallback.");
    node_list_builtin(out);
  }
  return RESULT_SUCCESS;
}

void mail_servers_ensure() { std::call_once(g_mail_once, mail_servers_build); }

int mail_servers_count() {
  mail_servers_ensure();
  return g_mail.count;
}

// An empty list also gives 0, so check the count, or that mail_server_node_at(0) is not -1, before
// using the position.
int mail_servers_last_position() {
  mail_servers_ensure();
  return g_mail.count > 0 ? g_mail.count - 1 : 0;
}

int mail_server_node_at(int position) {
  mail_servers_ensure();
  if (position < 0 || position >= g_mail.count) return -1;
  return g_mail.indexes[position];
}

bool mail_servers_contains(int node_index) { return mail_servers_position_of(node_index) >= 0; }

int mail_servers_position_of(int node_index) {
  mail_servers_ensure();
  for (int p = 0; p < g_mail.count; p++) {
    if (g_mail.indexes[p] == node_index) return p;
  }
  return -1;
}

// Only the first `count` slots are written; the rest of the caller's buffer keeps its old content.
void mail_servers_copy_indexes(uint8_t* indexes, int* count) {
  mail_servers_ensure();
  if (indexes) memcpy(indexes, g_mail.indexes, static_cast<size_t>(g_mail.count));
  if (count) *count = g_mail.count;
}

void mail_servers_copy_entries(MailServerEntry* entries, int* count) {
  mail_servers_ensure();
  if (entries) memcpy(entries, g_mail.entries, sizeof(MailServerEntry) * static_cast<size_t>(g_mail.count));
  if (count) *count = g_mail.count;
}

void random_fill16(uint8_t out[16]) {
  if (!out) return;
  // An all-zero GUID reads as "none" wherever one is stored: draw again.
  static const uint8_t kZero[16] = {0};
  do {
    platform_random_bytes(out, 16);
  } while (memcmp(out, kZero, 16) == 0);
}
