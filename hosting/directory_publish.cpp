/*
 * Builds one directory record per call, either a full registration or a bare withdrawal, posts it
 * and condenses the node answers into one sentence. Keys are prepared first because both paths
 * sign with them. Only a registration then goes through the readiness, address and configuration
 * checks and the intent hook. Both paths meet at a single post, which updates `directory_votes`,
 * the message and the mask. A step that refuses leaves its own message, and nothing is sent.
 */
#include "hosting/directory_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/file_io.h"
#include "core/platform.h"
#include "directory/hyl_client.h"
#include "hosting/identity_keys.h"
#include "hosting/server_config.h"

namespace {

#define MSG_NOT_READY \
  "Enable directory registration and public access, provision keys, and start hosting before publishing."
#define MSG_NO_PUBLIC_HOST "Set the router's public IPv4 address before publishing."
#define MSG_INTENT_FAILED "Registration intent could not be saved or settings changed."

enum : size_t {
  kErroredSize = 256,
  kUnreachableSize = 96,
  kMaxIpv4Text = 15,
  kMainLogLineMax = 511,
};
// Values the directory expects of a content server's entry.
constexpr const char* kSessionTypes = "9";
enum : uint32_t { kRoleContentServer = 1, kOptionByte = 1, kEntryFlag = 1 };

void put_message(char* message, size_t size, const char* text) {
  if (message && size) snprintf(message, size, "%s", text);
}

// Needs a terminated `list`. With "3" in it and item "7" the result is "3,7"; a full list is left
// as it is, and an item that only partly fits is cut.
void append_item(char* list, size_t size, const char* item) {
  size_t used = strlen(list);
  if (used + 1 >= size) return;
  snprintf(list + used, size - used, "%s%s", used ? "," : "", item);
}

bool registration_ready(const HostingState* st) {
  return st->advertise && st->access == 1 && st->status == HOSTING_STATUS_RUNNING && st->identity_active &&
         st->provision_votes >= COIN_NODE_QUORUM;
}

// The configuration read for key id and node id; false with the reader's
// message.
bool read_config(const HostingState* st, ServerConfig* config, char* message, size_t size) {
  // Defaults go in first, so the early return for an over-long path still hands back a filled
  // configuration.
  server_config_defaults(config);
  char path[HOSTING_DB_PATH_MAX];
  // A configured path wins; otherwise the standard file name inside the hosting folder is used.
  int n = st->config_path[0] ? snprintf(path, sizeof path, "%s", st->config_path)
                             : snprintf(path, sizeof path, "%s/%s", st->folder, SERVER_CONFIG_FILE_NAME);
  if (n < 0 || (size_t)n >= sizeof path) return true;  // too long to name: defaults
  char err[SERVER_CONFIG_ERROR_SIZE] = "";
  if (server_config_read(path, config, nullptr, nullptr, err, sizeof err) != 0) {
    put_message(message, size, err);
    return false;
  }
  return true;
}

void build_registration(const HostingState* st, const ServerConfig* config, int32_t dn, uint32_t sn,
                        uint32_t software_version, HylServerRecord* r) {
  hyl_server_record_init(r);
  r->role = kRoleContentServer;
  r->kaldu_id = -1;
  r->denomination = (int8_t)dn;
  r->serial_number = sn;
  snprintf(r->ipv4, sizeof r->ipv4, "%.15s", st->public_host);
  snprintf(r->session_types, sizeof r->session_types, "%s", kSessionTypes);
  r->flag53 = kEntryFlag;
  r->port = (uint32_t)st->port;
  r->flag39 = kOptionByte;
  r->key_id = config->key_id;
  r->node_id = config->node_id;
  r->value44 = HYL_VALUE44_REQUIRED;
  // Clamped while still signed, since a negative value would turn into a huge unsigned one: -5 is
  // sent as 0 and 130 as 100.
  r->uptime_percent = (uint32_t)(st->uptime < 0 ? 0 : st->uptime > 100 ? 100 : st->uptime);
  r->version = software_version;
  // An optional field and its bit in `present` go together, so a new optional field needs both.
  r->present = HYL_HAS_PORT | HYL_HAS_FLAG39 | HYL_HAS_KEY_ID | HYL_HAS_NODE_ID | HYL_HAS_VALUE44 | HYL_HAS_UPTIME |
               HYL_HAS_VERSION;
  // Free space that is negative when seen as a signed 64-bit number is left out together with its
  // bit, so no bogus size is announced.
  if (st->storage_ok && (int64_t)st->storage_free_bytes >= 0) {
    r->storage_bytes = st->storage_free_bytes;
    r->present |= HYL_HAS_STORAGE_BYTES;
  }
  // Unmeasured bandwidth stays unmarked rather than being announced as a speed.
  if (st->bandwidth_known) {
    r->upload_bps = st->upload_bps;
    r->download_bps = st->download_bps;
    r->present |= HYL_HAS_UPLOAD_BPS | HYL_HAS_DOWNLOAD_BPS;
  }
}

// Needs neither the hosting state nor the configuration, which is why an entry can be withdrawn
// while hosting is stopped or not ready.
void build_withdrawal(int32_t dn, uint32_t sn, HylServerRecord* r) {
  hyl_server_record_init(r);
  r->role = kRoleContentServer;
  r->kaldu_id = -1;
  r->denomination = (int8_t)dn;
  r->serial_number = sn;
  r->withdraw = 1;
  r->present = HYL_HAS_WITHDRAW;
}

// Sorts the nodes into acknowledged, errored and unreachable and writes the
// outcome sentence; gives the acknowledged count and the confirmation mask.
int judge_nodes(const HylNodeLog* log, int withdraw, uint32_t* mask, char* message, size_t size) {
  char errored[kErroredSize] = "";
  char unreachable[kUnreachableSize] = "";
  int acknowledged = 0;
  *mask = 0;
  for (int i = 0; i < HOSTING_DIRECTORY_NODES; i++) {
    const HylNodeLogEntry& e = log->nodes[i];
    // A node that holds no entry has nothing left to withdraw, so that status counts as an
    // acknowledgement and a withdrawal can be repeated. For a registration the same status is an
    // error.
    const bool ack = e.answered && (e.passed || (withdraw && e.status == HOSTING_NO_ENTRY_STATUS));
    char item[16];
    if (ack) {
      acknowledged++;
      // Bit i stands for node i, so 25 confirmations give HOSTING_ALL_NODES_MASK. A registration
      // leaves the mask at 0.
      if (withdraw) *mask |= 1u << i;
    } else if (e.answered) {
      snprintf(item, sizeof item, "%d=%d", i, (int)e.status);
      append_item(errored, sizeof errored, item);
    } else {
      snprintf(item, sizeof item, "%d", i);
      append_item(unreachable, sizeof unreachable, item);
    }
  }
  // With 23 acknowledgements, status 7 from node 4 and silence from node 9 this reads "Directory
  // registration acknowledged by 23/25; errored: 4=7; unreachable/offline: 9. Retry."
  if (message && size)
    snprintf(message, size, "Directory %s acknowledged by %d/25; errored: %s; unreachable/offline: %s%s",
             withdraw ? "withdrawal" : "registration", acknowledged, errored[0] ? errored : "none",
             unreachable[0] ? unreachable : "none", acknowledged < HOSTING_DIRECTORY_NODES ? ". Retry." : "");
  return acknowledged;
}

}  // namespace

int hosting_directory_publish(int32_t denomination, uint32_t serial_number, HostingState* state,
                              uint32_t software_version, int withdraw, HostingIntentHook hook, void* hook_argument,
                              uint32_t* mask_out, char* message, size_t size) {
  if (mask_out) *mask_out = 0;
  if (message && size) message[0] = '\0';
  if (!state) return 0;
  // From here on every path must run to the end of the function, where the keys are cleared and
  // freed; do not add an early return.
  DirectoryKeySet* keys = new DirectoryKeySet();
  // 0 means refused and -1 means the record is ready. The post replaces -1 with 0 or 1, so a
  // caller does not see it.
  int result = 0;
  HylServerRecord record;
  if (!hosting_directory_keys_prepare(state->wallets_root[0] ? state->wallets_root : nullptr, denomination,
                                      serial_number, keys, message, size)) {
    // the key step's message stands
  } else if (withdraw) {
    build_withdrawal(denomination, serial_number, &record);
    result = -1;  // go on to post
  } else if (!registration_ready(state)) {
    put_message(message, size, MSG_NOT_READY);
  } else if (state->public_host[0] == '\0' || strlen(state->public_host) > kMaxIpv4Text) {
    put_message(message, size, MSG_NO_PUBLIC_HOST);
  } else {
    ServerConfig config;
    if (read_config(state, &config, message, size)) {
      build_registration(state, &config, denomination, serial_number, software_version, &record);
      // Runs last, with the record already built, so an intent is not recorded for a registration
      // that a check would still refuse.
      if (hook && !hook(hook_argument))
        put_message(message, size, MSG_INTENT_FAILED);
      else
        result = -1;  // go on to post
    }
  }
  if (result == -1) {
    HylNodeLog* log = new HylNodeLog();
    const CoreResult rc = hyl_server_post(&keys->pair.a, &record, &keys->pair, log);
    state->directory_votes = log->pass_count;
    uint32_t mask = 0;
    judge_nodes(log, withdraw, &mask, message, size);
    if (mask_out) *mask_out = mask;
    result = rc == RESULT_SUCCESS && log->pass_count == HOSTING_DIRECTORY_NODES ? 1 : 0;
    delete log;
    // Only outcomes of a post are logged; refusals from the checks above go to the caller alone.
    if (message) hosting_main_log_line(message);
  }
  hosting_directory_keys_clear(keys);
  delete keys;
  return result;
}

int hosting_directory_publish_version(int32_t denomination, uint32_t serial_number, HostingState* state,
                                      uint32_t software_version, int withdraw, char* message, size_t size) {
  return hosting_directory_publish(denomination, serial_number, state, software_version, withdraw, nullptr, nullptr,
                                   nullptr, message, size);
}

// A registration made this way announces software version 0.
int hosting_directory_publish_plain(int32_t denomination, uint32_t serial_number, HostingState* state, int withdraw,
                                    char* message, size_t size) {
  return hosting_directory_publish_version(denomination, serial_number, state, 0, withdraw, message, size);
}

void hosting_main_log_line(const char* text) {
  if (!text) return;
  char folder[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(folder);
  if (!folder[0]) return;
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  if (!localtime_r(&now, &local) || strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) return;
  char line[kMainLogLineMax + 1];
  int n = snprintf(line, sizeof line, "[%s] [INFO/HOST ] %s\n", stamp, text);
  // The stamp, tag and newline take 36 bytes, which leaves 475 for the text. A longer line is
  // dropped whole, so the log gets no entry without its newline.
  if (n < 0 || (size_t)n > kMainLogLineMax) return;
  char path[PLATFORM_DATA_DIR_SIZE + 16];
  snprintf(path, sizeof path, "%s/main.log", folder);
  // O_APPEND puts each write at the current end even when other writers have the file open, and
  // O_NOFOLLOW makes the open fail if main.log is a symbolic link. Logging is best effort:
  // failures are not reported.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  file_io_write_all(fd, line, (size_t)n);
  close(fd);
}
