/*
 * Turns the server's "key = value" text into checked settings and decides whether a server may be
 * launched with them. A file or a text becomes a ConfigDocument that keeps its raw bytes, their
 * hash and an index of lines by offset; server_config_parse_doc then walks that index and hands
 * each value to the setter for its key. server_config_load is a second, streaming reader that
 * fills a ServerConfig directly, through the same server_config_set_key. Setters judge one value
 * at a time, so a filled record still needs server_config_validate, and
 * server_config_check_for_launch runs read, validate and the vault check in that order. Failures
 * return -1 with a message in `err`.
 */
#include "hosting/server_config.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/number_text.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "hosting/config_edit.h"
#include "hosting/vault.h"

namespace {

// A key listed here also needs a branch in server_config_set_key, or setting it ends in "unknown
// key". A branch without an entry here is not reached from a document, because parse_setting picks
// the setter by this table.
const char* const kServerKeys[] = {
    "bind_address", "port",   "storage_dir", "kaldu_map_file", "wallets_root",    "cs_denomination",
    "cs_serial",    "key_id", "node_id",     "max_sessions",   "session_ttl_sec", "require_control_token"};
// The counterpart for set_hosting_key. The position in this table, added to the number of server
// keys, is the key's slot in the duplicate check.
const char* const kHostingKeys[] = {
    "config_version",      "hosting_enabled",    "hyl_enabled",          "autostart",
    "restart_after_crash", "public_ip_override", "connectivity_service", "port_forward_ack"};
// Both counts come from the tables, so the array used for the duplicate check grows with them when
// a key is added.
constexpr int kServerKeyCount = sizeof(kServerKeys) / sizeof(kServerKeys[0]);
constexpr int kHostingKeyCount = sizeof(kHostingKeys) / sizeof(kHostingKeys[0]);

// Line ends do not count as blank, so callers strip CR and LF on their own.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts a text that does not fit and does not report it, so the setters check the length before
// they copy.
void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

// ---------------------------------------------------------------------------
// Value rules

bool parse_serial(const char* value, uint32_t* out) {
  // Leading blanks are skipped here rather than by strtoull, so that the sign test below looks at
  // the first real character.
  const char* p = value;
  while (is_blank(*p)) p++;
  // strtoull takes a sign and negates modulo 2^64: without this test "-18446744073709551615" would
  // be read as serial 1.
  if (*p == '+' || *p == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(p, &end, 10);
  // Refuses text without digits, trailing characters ("12x"), zero and anything above 32 bits.
  // "4294967296" converts without error in 64 bits and is stopped only by the last comparison; the
  // cast below would otherwise turn it into 0.
  if (end == p || *end != '\0' || errno == ERANGE || v == 0 || v > 4294967295ull) return false;
  *out = (uint32_t)v;
  return true;
}

// 1 true, 0 false, -1 not one of the six words (case matters).
int parse_bool(const char* value) {
  if (strcmp(value, "true") == 0 || strcmp(value, "1") == 0 || strcmp(value, "yes") == 0) return 1;
  if (strcmp(value, "false") == 0 || strcmp(value, "0") == 0 || strcmp(value, "no") == 0) return 0;
  return -1;
}

// inet_pton wants all four decimal parts, so host names and short forms such as "127.1" fail. The
// parsed address is dropped, as the settings keep the text.
bool is_ipv4(const char* value) {
  in_addr addr;
  return inet_pton(AF_INET, value, &addr) == 1;
}

// `field` must have room for SERVER_CONFIG_PATH_MAX characters and the terminator, because no size
// is passed in. Whether the path exists is not looked at, and a refused value leaves the field as
// it was.
int set_path_key(char* field, const char* key, const char* value, char* err, size_t err_size) {
  const size_t n = strlen(value);
  if (n == 0) {
    str_format_trunc(err, err_size, "%s: value is empty", key);
    return -1;
  }
  if (n > SERVER_CONFIG_PATH_MAX) {
    str_format_trunc(err, err_size, "%s: value is too long (max %u)", key, (unsigned)SERVER_CONFIG_PATH_MAX);
    return -1;
  }
  // The extra byte copies the terminator along with the text.
  memcpy(field, value, n + 1);
  return 0;
}

bool valid_service(const char* value) {
  static const char kScheme[] = "https://";
  const size_t n = strlen(value);
  if (n > SERVER_CONFIG_SERVICE_MAX || n <= sizeof(kScheme) - 1) return false;
  if (strncmp(value, kScheme, sizeof(kScheme) - 1) != 0) return false;
  return strpbrk(value, "?#@\r\n \t") == nullptr;
}

// Takes neither sign nor blanks, and an empty text is no number.
bool all_digits(const char* value) {
  if (*value == '\0') return false;
  for (const char* p = value; *p; p++)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// Sets one hosting key, writing the field only after its value has passed. Messages name the key
// but no file or line; parse_setting adds those. It is also where a misspelt key ends up, since
// whatever is not a server key is sent here.
int set_hosting_key(HostingSettings* s, const char* key, const char* value, char* err, size_t err_size) {
  if (strcmp(key, "config_version") == 0) {
    long v = 0;
    // The digit test comes first, so "+2" or " 2" is refused whatever the number parser would
    // accept.
    if (!all_digits(value) || !number_text_parse_long(value, 1, SERVER_CONFIG_VERSION_MAX, &v)) {
      str_format_trunc(err, err_size, "config_version: '%s' is not 1..%d", value, (int)SERVER_CONFIG_VERSION_MAX);
      return -1;
    }
    s->config_version = (int32_t)v;
    return 0;
  }
  if (strcmp(key, "public_ip_override") == 0) {
    // An empty value is valid for this key and clears the override. Other text must fit the field
    // as well as parse, so the copy below cannot cut it.
    if (value[0] != '\0' && (strlen(value) > SERVER_CONFIG_PUBLIC_IP_MAX || !is_ipv4(value))) {
      str_format_trunc(err, err_size,
                       "public_ip_override: '%s' is not an IPv4 literal (blank means automatic detection)", value);
      return -1;
    }
    copy_text(s->public_ip_override, sizeof s->public_ip_override, value);
    return 0;
  }
  if (strcmp(key, "connectivity_service") == 0) {
    if (!valid_service(value)) {
      str_format_trunc(err, err_size,
                       "connectivity_service: must be an https:// address without query, fragment or credentials");
      return -1;
    }
    copy_text(s->connectivity_service, sizeof s->connectivity_service, value);
    return 0;
  }
  // The keys left are all booleans: the chain only picks the field, and one check of the value
  // serves them all. If no name matches, the pointer stays null and the key is unknown.
  int32_t* field = nullptr;
  if (strcmp(key, "hosting_enabled") == 0)
    field = &s->hosting_enabled;
  else if (strcmp(key, "hyl_enabled") == 0)
    field = &s->hyl_enabled;
  else if (strcmp(key, "autostart") == 0)
    field = &s->autostart;
  else if (strcmp(key, "restart_after_crash") == 0)
    field = &s->restart_after_crash;
  else if (strcmp(key, "port_forward_ack") == 0)
    field = &s->port_forward_ack;
  if (field == nullptr) {
    str_format_trunc(err, err_size, "unknown key '%s'", key);
    return -1;
  }
  // 0 is the valid answer "false", so only a negative result is an error.
  const int b = parse_bool(value);
  if (b < 0) {
    str_format_trunc(err, err_size, "%s: '%s' is not a boolean (true/false, 1/0, yes/no)", key, value);
    return -1;
  }
  *field = b;
  return 0;
}

// Index of a known key among the twenty (server keys first), or -1.
int known_key_index(const char* key) {
  for (int i = 0; i < kServerKeyCount; i++)
    if (strcmp(key, kServerKeys[i]) == 0) return i;
  // Hosting keys follow the 12 server keys: "autostart", the fourth in its table, gets 12 + 3 =
  // 15. server_config_is_server_key and server_config_is_hosting_key rely on this split.
  for (int i = 0; i < kHostingKeyCount; i++)
    if (strcmp(key, kHostingKeys[i]) == 0) return kServerKeyCount + i;
  return -1;
}

// ---------------------------------------------------------------------------
// Line index

// Length of the line's content: its bytes without LF, CR LF, or a final CR.
uint32_t content_length(const char* text, const ConfigLine& line) {
  // Takes off at most one line end: "a\r\r\n" has length 4 and yields 2, so the first CR stays
  // part of the content.
  uint32_t n = line.length;
  if (n > 0 && text[line.start + n - 1] == '\n') {
    n--;
    if (n > 0 && text[line.start + n - 1] == '\r') n--;
  } else if (n > 0 && text[line.start + n - 1] == '\r') {
    n--;
  }
  return n;
}

// Fills in key, value offset and value length if the line has the form key = value; otherwise
// returns with is_setting still 0, which relies on the caller having cleared the line. In "port =
// 80 # x" the '=' is at 5, the value starts at 7, the '#' at 10 moves the end to 9, and the value
// length is 2.
void index_setting(const char* text, ConfigLine* line) {
  const char* c = text + line->start;
  const uint32_t n = content_length(text, *line);
  uint32_t i = 0;
  while (i < n && is_blank(c[i])) i++;
  // Blank lines and whole-line comments are left unmarked here, just like malformed lines;
  // ignorable_line tells the two apart later.
  if (i == n || c[i] == '#') return;
  const char* eq = static_cast<const char*>(memchr(c + i, '=', n - i));
  if (eq == nullptr) return;
  uint32_t key_end = (uint32_t)(eq - c);
  while (key_end > i && is_blank(c[key_end - 1])) key_end--;
  const uint32_t key_len = key_end - i;
  // A line with no key, or one too long for the key field, stays unmarked, and parsing later
  // reports it as not a 'key = value' line.
  if (key_len == 0 || key_len > SERVER_CONFIG_KEY_MAX) return;
  uint32_t v = (uint32_t)(eq - c) + 1;
  while (v < n && is_blank(c[v])) v++;
  uint32_t end = n;
  // Only a '#' with a blank before it starts a trailing comment, so the one in "C:/a#b" stays in
  // the path.
  for (uint32_t k = v + 1; k < n; k++) {
    if (c[k] == '#' && is_blank(c[k - 1])) {
      end = k - 1;
      break;
    }
  }
  while (end > v && is_blank(c[end - 1])) end--;
  memcpy(line->key, c + i, key_len);
  line->key[key_len] = '\0';
  // The value is kept as an offset into the document text, not as a copy. It has no terminator of
  // its own, so readers must go by value_length.
  line->value_start = line->start + v;
  line->value_length = end - v;
  line->is_setting = 1;
}

// Cuts the text into consecutive lines that together cover every byte after the byte order mark; a
// last line without LF counts too. Offsets are from the start of the text, mark included, and fit
// 32 bits because both ways of making a document limit its size.
int index_lines(ConfigDocument* doc, char* err, size_t err_size) {
  size_t pos = doc->bom ? 3 : 0;
  uint32_t crlf_lines = 0, lf_lines = 0;
  doc->line_count = 0;
  while (pos < doc->length) {
    // Tested before a slot is taken: exactly SERVER_CONFIG_MAX_LINES lines are accepted, and one
    // more fails the whole document.
    if (doc->line_count == SERVER_CONFIG_MAX_LINES) {
      str_format_trunc(err, err_size, "configuration has too many lines");
      return -1;
    }
    const char* nl = static_cast<const char*>(memchr(doc->text + pos, '\n', doc->length - pos));
    const size_t end = nl != nullptr ? (size_t)(nl - doc->text) + 1 : doc->length;
    ConfigLine& line = doc->lines[doc->line_count++];
    // Clears is_setting and the key, since index_setting leaves both alone on lines that are not
    // settings.
    memset(&line, 0, sizeof line);
    line.start = (uint32_t)pos;
    line.length = (uint32_t)(end - pos);
    if (nl != nullptr) {
      // The length test keeps the look-back inside this line. For a lone "\n" at offset 0, `end -
      // 2` would lie before the text.
      if (end - pos >= 2 && doc->text[end - 2] == '\r')
        crlf_lines++;
      else
        lf_lines++;
    }
    index_setting(doc->text, &line);
    pos = end;
  }
  // The more frequent line end decides for the document; a tie, or a text without line ends,
  // counts as LF.
  doc->crlf = crlf_lines > lf_lines ? 1 : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Parsing

bool ignorable_line(const char* text, const ConfigLine& line) {
  // True when the line holds nothing but blanks and line ends, or when its first other character
  // is '#'. An unmarked line that fails this test is an error in the file.
  for (uint32_t i = 0; i < line.length; i++) {
    const char c = text[line.start + i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '#';
  }
  return true;
}

// Applies one indexed setting to the records. `first_seen` has a slot for each known key with the
// 1-based number of the line that set it, so 0 means not seen yet.
int parse_setting(const ConfigDocument* doc, uint32_t index, int first_seen[], ServerConfig* config,
                  HostingSettings* settings, char* err, size_t err_size) {
  const ConfigLine& line = doc->lines[index];
  const int number = (int)index + 1;
  const int known = known_key_index(line.key);
  // Unknown keys have index -1 and skip this check; set_hosting_key refuses them further down.
  if (known >= 0 && first_seen[known] != 0) {
    str_format_trunc(err, err_size, "%s:%d: duplicate key '%s' (first set on line %d)", doc->path, number, line.key,
                     first_seen[known]);
    return -1;
  }
  if (known >= 0) first_seen[known] = number;
  if (line.value_length > SERVER_CONFIG_VALUE_MAX) {
    str_format_trunc(err, err_size, "%s:%d: value is too long", doc->path, number);
    return -1;
  }
  // The setters need terminated text, which the document does not hold for a single value. The
  // length check above guarantees that the value and its terminator fit.
  char value[SERVER_CONFIG_VALUE_MAX + 1];
  memcpy(value, doc->text + line.value_start, line.value_length);
  value[line.value_length] = '\0';
  char message[SERVER_CONFIG_ERROR_SIZE] = "";
  int rc = 0;
  if (server_config_is_server_key(line.key))
    rc = server_config_set_key(config, line.key, value, message, sizeof message);
  else
    rc = set_hosting_key(settings, line.key, value, message, sizeof message);
  // The setter's message gets its place in front, for example "a.conf:3: port: '0' is not
  // 1..65535".
  if (rc != 0) {
    str_format_trunc(err, err_size, "%s:%d: %s", doc->path, number, message);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The default text

std::string build_default_text() {
  // The text is in two parts because the connectivity_service line between them is put together at
  // run time. Every line not starting with '#' has to pass the parser. storage_dir and cs_serial
  // are commented out, so the text parses as it stands, but server_config_validate refuses it
  // until the owner fills them in.
  static const char* const kHead[] = {
      "# ombrix-server configuration.",
      "#",
      "# Format: key = value, one per line. Lines beginning '#' are comments,",
      "# and a '#' preceded by whitespace starts a trailing comment. Edit this",
      "# file with a text editor, or let Ombrix's Settings > Server edit it; Ombrix",
      "# changes only the values of the keys it owns and keeps everything else.",
      "#",
      "# An UNKNOWN KEY IS A FATAL ERROR: a misspelt safety setting that was",
      "# silently ignored would leave this server in a state nobody chose.",
      "# Check the file with: ombrix-server --config <this file> --check-config",
      "",
      "# ---- Listener --------------------------------------------------------",
      "",
      "# Address to bind. 127.0.0.1 means this computer only. 0.0.0.0 makes the",
      "# server reachable from the network and is a deliberate choice; the",
      "# router must also forward the TCP port below (port_forward_ack).",
      "# IPv4 literal only.",
      "bind_address = 127.0.0.1",
      "",
      "# TCP port for Type 9 sessions. Forward this port in the router for",
      "# public access. 1..65535; ports above 1023 avoid privilege problems.",
      "port = 28091",
      "",
      "# ---- Storage and identity -------------------------------------------",
      "",
      "# Directory this server owns: vault, status file, control token, objects",
      "# and the single-instance lock. REQUIRED.",
      "# storage_dir = C:/OmbrixServer",
      "",
      "# Where the 25 KALDU live, for Locker Peek and Collection: one line per",
      "# KALDU, 'id host port'. Unset means no payment engine: objects stay",
      "# PAYMENT_PENDING and the status file reports payment_active = false.",
      "# kaldu_map_file = C:/OmbrixServer/kaldu.txt",
      "",
      "# The wallet directory holding wallet_paths.txt (normally Client_Data).",
      "# It lets this server redeem tickets, provision master keys and register",
      "# in the directory. Unset means no authenticated sessions.",
      "# wallets_root = C:/Ombrix/Client_Data",
      "",
      "# Server identity: the owner's mailbox coin. Hosting requires a Mega",
      "# (1,000 TK, denomination 3), Giga (4) or Epic (5) coin. LOSING THIS COIN",
      "# LOSES THE SERVER IDENTITY; back it up. cs_serial must be non-zero.",
      "cs_denomination = 3",
      "# cs_serial = 12345",
      "",
      "# Master key set in the vault; 1..255. Leave at 1 unless rotating keys.",
      "key_id = 1",
      "",
      "# KALDU index echoed in responses. 0 accepts and echoes any request KI,",
      "# which is what a standalone server wants.",
      "node_id = 0",
      "",
      "# ---- Sessions --------------------------------------------------------",
      "",
      "# Largest number of concurrent sessions, 1..1000000.",
      "max_sessions = 1024",
      "",
      "# Idle session lifetime in seconds, 1..2592000.",
      "session_ttl_sec = 86400",
      "",
      "# Issue a control token in storage_dir, readable only by the account",
      "# running the server. Turning this off makes control unauthenticated.",
      "require_control_token = true",
      "",
      "# ---- Hosting (supervisor and Ombrix) ----------------------------------",
      "",
      "# Layout version of this file. Written by the program; do not change.",
      "config_version = 2",
      "",
      "# Whether the supervisor keeps this server running. Off until you turn",
      "# it on here or in Ombrix's Settings > Server. Turning it on requires the",
      "# Mega-or-higher identity above and provisioned master keys",
      "# (ombrix-server --provision).",
      "hosting_enabled = false",
      "",
      "# Register this server in the KALDU directory (HYL) so senders can find",
      "# it. A separate choice from hosting; requires public bind and a",
      "# forwarded port. Turning it off withdraws the registration.",
      "hyl_enabled = false",
      "",
      "# Start the supervisor when you sign in (only while hosting_enabled).",
      "autostart = true",
      "",
      "# Relaunch the server after an unexpected exit, with backoff.",
      "restart_after_crash = true",
      "",
      "# Public IPv4 to publish instead of the detected one. Blank means",
      "# automatic detection through the connectivity service.",
      "# public_ip_override = 203.0.113.5",
      "",
      "# HTTPS service that reports your public address and tests the forwarded",
      "# port. Three fleet nodes are tried when it is unavailable.",
  };
  static const char* const kTail[] = {
      "",
      "# Set to true once the router forwards the TCP port to this computer. A",
      "# public bind alone never means the server is reachable from outside.",
      "port_forward_ack = false",
  };
  std::string text;
  for (const char* line : kHead) text.append(line).append("\n");
  text.append("connectivity_service = ").append(server_config_connectivity_default()).append("\n");
  for (const char* line : kTail) text.append(line).append("\n");
  return text;
}

}  // namespace

// Gives code outside this file the same line-end rule as the index. `line` must belong to `doc`,
// because its offsets are applied to that document's text; a missing argument gives 0.
uint32_t config_line_content_length(const ConfigDocument* doc, const ConfigLine* line) {
  return doc != nullptr && doc->text != nullptr && line != nullptr ? content_length(doc->text, *line) : 0;
}

// ---------------------------------------------------------------------------
// Records and keys

const char* server_config_connectivity_default() {
  // Built on the first call, which C++ makes safe between threads, and then kept, so callers may
  // hold on to the pointer without freeing it.
  static const std::string address = [] {
    char text[SERVER_CONFIG_SERVICE_MAX + 1];
    snprintf(text, sizeof text, "https://%s:%d%s", CONSENSUS_HOST_TEMPLATE_DEFAULT, (int)CONSENSUS_PORT_BASE_DEFAULT,
             SERVER_CONFIG_CONNECTIVITY_PATH);
    return std::string(text);
  }();
  return address.c_str();
}

// The cleared fields matter as well: storage_dir stays empty and cs_serial 0, two values that
// server_config_validate refuses, so a file that leaves them out cannot pass. cs_denomination
// becomes 0, which the launch check refuses when keys are required.
void server_config_defaults(ServerConfig* config) {
  if (config == nullptr) return;
  memset(config, 0, sizeof *config);
  copy_text(config->bind_address, sizeof config->bind_address, SERVER_CONFIG_DEFAULT_BIND);
  config->port = SERVER_CONFIG_DEFAULT_PORT;
  config->key_id = SERVER_CONFIG_DEFAULT_KEY_ID;
  config->max_sessions = SERVER_CONFIG_DEFAULT_MAX_SESSIONS;
  config->session_ttl_sec = SERVER_CONFIG_DEFAULT_SESSION_TTL;
  config->require_control_token = 1;
}

// hosting_enabled, hyl_enabled and port_forward_ack stay 0, so a file that does not mention them
// leaves all three off.
void server_config_hosting_defaults(HostingSettings* settings) {
  if (settings == nullptr) return;
  memset(settings, 0, sizeof *settings);
  // A file without config_version counts as layout 1, whereas the default text writes 2.
  settings->config_version = 1;
  settings->autostart = 1;
  settings->restart_after_crash = 1;
  copy_text(settings->connectivity_service, sizeof settings->connectivity_service,
            server_config_connectivity_default());
}

namespace {

// `value` as a whole number in lo..hi into `v`; else false with
// "<key>: '<value>' is not lo..hi".
bool parse_ranged(const char* key, const char* value, long lo, long hi, long* v, char* err, size_t err_size) {
  if (number_text_parse_long(value, lo, hi, v)) return true;
  str_format_trunc(err, err_size, "%s: '%s' is not %ld..%ld", key, value, lo, hi);
  return false;
}

}  // namespace

// Sets one server key, and is shared by both readers so that they accept the same values. A
// refused value leaves the record unchanged. Rules about keys that were never set are not checked
// here but in server_config_validate.
int server_config_set_key(ServerConfig* config, const char* key, const char* value, char* err, size_t err_size) {
  if (config == nullptr || key == nullptr || value == nullptr) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  long v = 0;
  if (strcmp(key, "bind_address") == 0) {
    if (strlen(value) > SERVER_CONFIG_BIND_MAX || !is_ipv4(value)) {
      str_format_trunc(err, err_size,
                       "bind_address: '%s' is not an IPv4 literal (hostnames are resolved at entry time, not here)",
                       value);
      return -1;
    }
    copy_text(config->bind_address, sizeof config->bind_address, value);
  } else if (strcmp(key, "port") == 0) {
    // As with the other ranged keys, the limits fit the field's type, so the narrowing cast after
    // the check loses nothing.
    if (!parse_ranged(key, value, 1, 65535, &v, err, err_size)) return -1;
    config->port = (uint16_t)v;
  } else if (strcmp(key, "storage_dir") == 0) {
    return set_path_key(config->storage_dir, key, value, err, err_size);
  } else if (strcmp(key, "kaldu_map_file") == 0) {
    return set_path_key(config->kaldu_map_file, key, value, err, err_size);
  } else if (strcmp(key, "wallets_root") == 0) {
    return set_path_key(config->wallets_root, key, value, err, err_size);
  } else if (strcmp(key, "cs_denomination") == 0) {
    // Anything that fits the signed byte passes here. The limit to 3..5 applies only in
    // server_config_check_for_launch, and only when keys are required.
    if (!parse_ranged(key, value, -128, 127, &v, err, err_size)) return -1;
    config->cs_denomination = (int8_t)v;
  } else if (strcmp(key, "cs_serial") == 0) {
    uint32_t serial = 0;
    // Serials reach 4294967295, more than a long holds where it has 32 bits, so they go through
    // parse_serial and not parse_ranged.
    if (!parse_serial(value, &serial)) {
      str_format_trunc(err, err_size, "cs_serial: '%s' is not 1..4294967295 (D-P.1 requires a non-zero serial)", value);
      return -1;
    }
    config->cs_serial = serial;
  } else if (strcmp(key, "key_id") == 0) {
    if (!parse_ranged(key, value, 1, 255, &v, err, err_size)) return -1;
    config->key_id = (uint8_t)v;
  } else if (strcmp(key, "node_id") == 0) {
    if (!parse_ranged(key, value, 0, 255, &v, err, err_size)) return -1;
    config->node_id = (uint8_t)v;
  } else if (strcmp(key, "max_sessions") == 0) {
    if (!parse_ranged(key, value, 1, SERVER_CONFIG_MAX_SESSIONS_LIMIT, &v, err, err_size)) return -1;
    config->max_sessions = (uint32_t)v;
  } else if (strcmp(key, "session_ttl_sec") == 0) {
    if (!parse_ranged(key, value, 1, SERVER_CONFIG_SESSION_TTL_LIMIT, &v, err, err_size)) return -1;
    config->session_ttl_sec = (uint32_t)v;
  } else if (strcmp(key, "require_control_token") == 0) {
    const int b = parse_bool(value);
    if (b < 0) {
      str_format_trunc(err, err_size, "require_control_token: '%s' is not a boolean (true/false, 1/0, yes/no)", value);
      return -1;
    }
    config->require_control_token = (uint8_t)b;
  } else {
    str_format_trunc(err, err_size, "unknown key '%s'", key);
    return -1;
  }
  return 0;
}

// Checks what single values cannot show, namely that the required keys were set at all. Only the
// first problem in this order is reported. The denomination is not looked at.
int server_config_validate(const ServerConfig* config, char* err, size_t err_size) {
  const char* message = nullptr;
  if (config == nullptr)
    message = "internal: null config";
  else if (config->storage_dir[0] == '\0')
    message = "storage_dir is required (config file or --storage-dir)";
  else if (config->port == 0)
    message = "port is required and must be 1..65535";
  else if (config->bind_address[0] == '\0')
    message = "bind_address is required";
  else if (config->cs_serial == 0)
    message = "cs_serial is required and must be non-zero (D-P.1)";
  else if (config->key_id == 0)
    message = "key_id must be 1..255";
  if (message == nullptr) return 0;
  str_format_trunc(err, err_size, "%s", message);
  return -1;
}

// Builds the identity as the denomination byte, the serial big-endian, then zeros. Denomination 3
// with serial 12345 (0x3039) gives 03 00 00 30 39 and zeros to the end. The vault check compares
// these bytes, so the layout must match what the vault stores.
int server_config_cs_id(const ServerConfig* config, ContentServerIdentity* out) {
  if (config == nullptr || out == nullptr || config->cs_serial == 0) return -1;
  memset(out->bytes, 0, sizeof out->bytes);
  out->bytes[0] = (uint8_t)config->cs_denomination;
  out->bytes[1] = (uint8_t)(config->cs_serial >> 24);
  out->bytes[2] = (uint8_t)(config->cs_serial >> 16);
  out->bytes[3] = (uint8_t)(config->cs_serial >> 8);
  out->bytes[4] = (uint8_t)config->cs_serial;
  return 0;
}

// Adds a '/' unless the folder already ends in a slash or backslash: "/srv/x" and "/srv/x/" both
// give "/srv/x/name". Meant for a validated record, because an empty storage_dir would give
// "/name".
int server_config_storage_path(const ServerConfig* config, const char* name, char* out, size_t out_size) {
  if (config == nullptr || name == nullptr || out == nullptr || out_size == 0) return -1;
  const char* dir = config->storage_dir;
  const size_t n = strlen(dir);
  const bool has_sep = n > 0 && (dir[n - 1] == '/' || dir[n - 1] == '\\');
  const int written = snprintf(out, out_size, "%s%s%s", dir, has_sep ? "" : "/", name);
  // snprintf returns the length the full path needs, so a result of out_size or more means it was
  // cut. The output is then emptied, so that no shortened path can be used by mistake.
  if (written < 0 || (size_t)written >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int server_config_is_server_key(const char* key) {
  // A null key gets the same -1 as an unknown one, so neither this function nor
  // server_config_is_hosting_key claims it.
  const int i = key != nullptr ? known_key_index(key) : -1;
  return i >= 0 && i < kServerKeyCount ? 1 : 0;
}

int server_config_is_hosting_key(const char* key) {
  const int i = key != nullptr ? known_key_index(key) : -1;
  return i >= kServerKeyCount ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Documents

int server_config_sha256_hex(const void* data, size_t length, char out[65]) {
  // Stands in for a null pointer so that empty input can be hashed too. Null data is only valid
  // with length 0, as there is just this one byte behind it.
  static const char kEmpty = '\0';
  return sha256_hex(data != nullptr ? data : &kEmpty, length, out) == RESULT_SUCCESS ? 0 : -1;
}

// Frees the text but not the ConfigDocument itself, which belongs to the caller. The pointer is
// reset, so a second call does no harm; path, hash and the existed mark remain.
void config_doc_free(ConfigDocument* doc) {
  if (doc == nullptr) return;
  free(doc->text);
  doc->text = nullptr;
  doc->length = 0;
  doc->line_count = 0;
}

namespace {

// Takes ownership of `text` (malloc'd, NUL-terminated, `length` bytes).
int config_doc_adopt_text(ConfigDocument* doc, char* text, size_t length, char* err, size_t err_size) {
  // From here on the document owns the text. The failure paths below free it through
  // config_doc_free, so callers must not free it again.
  doc->text = text;
  doc->length = length;
  // The hash covers the raw bytes, including byte order mark and line ends, so any change to the
  // file changes it.
  if (server_config_sha256_hex(text, length, doc->hash) != 0) {
    str_format_trunc(err, err_size, "internal: hash failed");
    config_doc_free(doc);
    return -1;
  }
  // Has to be set before index_lines, which starts at offset 3 when the mark is there; otherwise
  // the mark's bytes would become part of the first key.
  doc->bom = length > 2 && (uint8_t)text[0] == 0xEF && (uint8_t)text[1] == 0xBB && (uint8_t)text[2] == 0xBF;
  if (index_lines(doc, err, err_size) != 0) {
    config_doc_free(doc);
    return -1;
  }
  return 0;
}

}  // namespace

int config_doc_read(const char* path, ConfigDocument* doc, char* err, size_t err_size) {
  if (doc == nullptr || path == nullptr) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  // Clears the document without freeing anything, so one that still holds text must go through
  // config_doc_free before it is used again.
  memset(doc, 0, sizeof *doc);
  if (strlen(path) > SERVER_CONFIG_DOC_PATH_MAX) {
    str_format_trunc(err, err_size, "configuration path is too long");
    return -1;
  }
  copy_text(doc->path, sizeof doc->path, path);
  std::string bytes;
  const CoreResult rc = file_io_read_file(path, &bytes, SERVER_CONFIG_MAX_BYTES);
  // A missing file is no error: the caller gets an empty document with `existed` 0, which parses
  // to the defaults.
  if (rc == RESULT_NOT_FOUND) {
    // One zero byte rather than a null pointer, because parsing and config_doc_get treat a
    // document with null text as not loaded.
    char* empty = static_cast<char*>(calloc(1, 1));
    if (empty == nullptr) {
      str_format_trunc(err, err_size, "out of memory");
      return -1;
    }
    return config_doc_adopt_text(doc, empty, 0, err, err_size);
  }
  if (rc == RESULT_CORRUPT_FILE) {
    str_format_trunc(err, err_size, "%s: %s", path, "larger than 1 MiB");
    return -1;
  }
  if (rc == RESULT_MEMORY_ERROR) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  if (rc != RESULT_SUCCESS) {
    str_format_trunc(err, err_size, "%s: cannot be read", path);
    return -1;
  }
  // Set only once the bytes have been read. A file that is there but unreadable leaves it 0, so
  // callers must look at the return value first.
  doc->existed = 1;
  // The bytes move to a block of their own because the document outlives the local string and
  // releases its text with free().
  char* text = str_dup_bytes(bytes.data(), bytes.size());
  if (text == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  return config_doc_adopt_text(doc, text, bytes.size(), err, err_size);
}

int config_doc_from_text(ConfigDocument* doc, const char* path, const char* text, size_t length, char* err,
                         size_t err_size) {
  if (doc == nullptr) {
    str_format_trunc(err, err_size, "internal: bad document text");
    return -1;
  }
  // As in config_doc_read, earlier contents are overwritten and not freed. `existed` stays 0 here,
  // since no file is opened and `path` only labels messages.
  memset(doc, 0, sizeof *doc);
  if (text == nullptr || length > SERVER_CONFIG_MAX_BYTES) {
    str_format_trunc(err, err_size, "internal: bad document text");
    return -1;
  }
  if (path != nullptr && strlen(path) > SERVER_CONFIG_DOC_PATH_MAX) {
    str_format_trunc(err, err_size, "configuration path is too long");
    return -1;
  }
  if (path != nullptr) copy_text(doc->path, sizeof doc->path, path);
  // The input needs no terminator, so the copy gets one; the caller keeps its own buffer.
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  memcpy(copy, text, length);
  copy[length] = '\0';
  return config_doc_adopt_text(doc, copy, length, err, err_size);
}

int config_doc_get(const ConfigDocument* doc, const char* key, char* out, size_t out_size) {
  if (doc == nullptr || key == nullptr || out == nullptr || out_size == 0 || doc->text == nullptr) return -1;
  // Searches from the last line back, so when a key appears twice the later value is returned,
  // although server_config_parse_doc would refuse such a document if the key is a known one. The
  // value is raw text that no setter has checked.
  for (uint32_t i = doc->line_count; i-- > 0;) {
    const ConfigLine& line = doc->lines[i];
    if (!line.is_setting || strcmp(line.key, key) != 0) continue;
    // The terminator needs a byte too: a value of 5 characters requires an out_size of 6. The
    // answer is the same -1 as for a missing key, and `out` is not touched.
    if (line.value_length >= out_size) return -1;
    memcpy(out, doc->text + line.value_start, line.value_length);
    out[line.value_length] = '\0';
    return 0;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Parsing

int server_config_parse_doc(const ConfigDocument* doc, ServerConfig* config, HostingSettings* settings, char* err,
                            size_t err_size) {
  if (doc == nullptr || doc->text == nullptr) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  // Parsing fills local records that are copied out only after the last line has passed, so a
  // failed parse leaves the caller's records as they were. Either output may be null, which makes
  // the call a mere check.
  ServerConfig local;
  HostingSettings local_settings;
  server_config_defaults(&local);
  server_config_hosting_defaults(&local_settings);
  int first_seen[kServerKeyCount + kHostingKeyCount] = {};
  for (uint32_t i = 0; i < doc->line_count; i++) {
    const ConfigLine& line = doc->lines[i];
    if (line.is_setting) {
      if (parse_setting(doc, i, first_seen, &local, &local_settings, err, err_size) != 0) return -1;
    } else if (!ignorable_line(doc->text, line)) {
      str_format_trunc(err, err_size, "%s:%d: not a 'key = value' line", doc->path, (int)i + 1);
      return -1;
    }
  }
  if (config != nullptr) *config = local;
  if (settings != nullptr) *settings = local_settings;
  return 0;
}

// Reads and parses in one call. A missing file succeeds with the defaults and `existed_out` 0, so
// a caller that needs a real file has to test that flag.
int server_config_read(const char* path, ServerConfig* config, HostingSettings* settings, int* existed_out, char* err,
                       size_t err_size) {
  if (existed_out != nullptr) *existed_out = 0;
  // ConfigDocument contains its whole table of lines, which makes it large, so it is allocated
  // here instead of being placed on the stack.
  ConfigDocument* doc = static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument)));
  if (doc == nullptr) {
    str_format_trunc(err, err_size, "out of memory");
    return -1;
  }
  int rc = config_doc_read(path, doc, err, err_size);
  if (existed_out != nullptr) *existed_out = doc->existed;
  if (rc == 0) rc = server_config_parse_doc(doc, config, settings, err, err_size);
  config_doc_free(doc);
  free(doc);
  return rc;
}

// Writes into `config` as it goes: the caller sets the defaults beforehand, values the file does
// not mention stay, and after an error the lines before it remain applied.
int server_config_load(ServerConfig* config, const char* path, int* existed_out, char* err, size_t err_size) {
  if (existed_out != nullptr) *existed_out = 0;
  if (config == nullptr || path == nullptr) {
    str_format_trunc(err, err_size, "internal: null argument");
    return -1;
  }
  // The "e" asks for close-on-exec, so a program started by this process does not inherit the open
  // file.
  FILE* file = fopen(path, "re");
  if (file == nullptr) {
    // No file counts as success with the record unchanged, and `existed_out` keeps the 0 set
    // above.
    if (errno == ENOENT) return 0;
    str_format_trunc(err, err_size, "%s: cannot be read", path);
    return -1;
  }
  if (existed_out != nullptr) *existed_out = 1;
  char piece[SERVER_CONFIG_VALUE_MAX + 1];
  unsigned number = 0;
  int rc = 0;
  while (rc == 0 && fgets(piece, sizeof piece, file) != nullptr) {
    number++;
    if (piece[0] == '\n' || piece[0] == '\r' || piece[0] == '#') continue;
    char* eq = strchr(piece, '=');
    if (eq == nullptr) {
      const char* p = piece;
      while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
      if (*p == '\0' || *p == '#') continue;
      str_format_trunc(err, err_size, "%s:%u: not a 'key = value' line", path, number);
      rc = -1;
      break;
    }
    *eq = '\0';
    char* key = piece;
    while (is_blank(*key)) key++;
    size_t key_len = strlen(key);
    while (key_len > 0 && is_blank(key[key_len - 1])) key[--key_len] = '\0';
    if (key_len == 0) {
      str_format_trunc(err, err_size, "%s:%u: empty key", path, number);
      rc = -1;
      break;
    }
    char* value = eq + 1;
    // For an empty value, `value + 1` already lies past the terminator; testing `*value` first
    // keeps the loop from reading there.
    for (char* p = value + 1; *value != '\0' && *p != '\0'; p++) {
      if (*p == '#' && is_blank(p[-1])) {
        *p = '\0';
        break;
      }
    }
    size_t n = strlen(value);
    while (n > 0 && (is_blank(value[n - 1]) || value[n - 1] == '\r' || value[n - 1] == '\n')) value[--n] = '\0';
    while (is_blank(*value)) value++;
    char message[SERVER_CONFIG_ERROR_SIZE] = "";
    if (server_config_set_key(config, key, value, message, sizeof message) != 0) {
      str_format_trunc(err, err_size, "%s:%u: %s", path, number, message);
      rc = -1;
    }
  }
  // fgets returns null both at the end of the file and on a read error. Without this test a file
  // that was only partly read would pass as complete.
  if (rc == 0 && ferror(file)) {
    str_format_trunc(err, err_size, "%s: cannot be read", path);
    rc = -1;
  }
  fclose(file);
  return rc;
}

// ---------------------------------------------------------------------------
// Finding and checking

int server_config_locate(const char* data_folder, const char* storage_folder, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  // Emptied first, so that `out` holds no old path after any of the failures below.
  out[0] = '\0';
  if (storage_folder != nullptr && storage_folder[0] != '\0') {
    char candidate[SERVER_CONFIG_LOCATE_MAX + 1];
    const int n = snprintf(candidate, sizeof candidate, "%s/" SERVER_CONFIG_FILE_NAME, storage_folder);
    // The storage folder's file wins, but only if it exists; a path that is too long or has no
    // file falls through to the data folder.
    if (n > 0 && (size_t)n < sizeof candidate && file_io_exists(candidate)) {
      // A file that was found but does not fit `out` ends the search, as falling through would
      // name a different configuration.
      if ((size_t)n >= out_size) return -1;
      memcpy(out, candidate, (size_t)n + 1);
      return 0;
    }
  }
  // The fallback path is composed without a look at the disk, so success does not mean that the
  // file exists.
  if (data_folder == nullptr || data_folder[0] == '\0') return -1;
  char server_folder[SERVER_CONFIG_LOCATE_MAX + 1];
  if (path_join(server_folder, sizeof server_folder, data_folder, SERVER_CONFIG_SERVER_FOLDER) != 0) return -1;
  if (path_join(out, out_size, server_folder, SERVER_CONFIG_FILE_NAME) != 0) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

namespace {

// Expects a record that server_config_validate has passed. Since cs_serial is then non-zero, the
// first check can only fail on the length of the path, as its message says.
int check_vault(const ServerConfig& config, char* err, size_t err_size) {
  char vault_path[SERVER_CONFIG_VAULT_PATH_MAX + 1];
  ContentServerIdentity id;
  if (server_config_storage_path(&config, VAULT_FILE_NAME, vault_path, sizeof vault_path) != 0 ||
      server_config_cs_id(&config, &id) != 0) {
    str_format_trunc(err, err_size, "storage_dir is too long for the vault path");
    return -1;
  }
  VaultKeySet set;
  vault_init(&set);
  // The order counts: the set's contents are looked at only after the load has succeeded. The
  // vault must hold keys, belong to exactly this identity and contain the configured key_id; one
  // message covers every case.
  const bool keys_ok = vault_load(&set, vault_path) == 0 && set.slot_count > 0 &&
                       memcmp(set.identity, id.bytes, sizeof id.bytes) == 0 &&
                       vault_find_key(&set, config.key_id) != nullptr;
  // Released before the result is judged, so the loaded keys are given back on success and failure
  // alike.
  vault_release(&set);
  if (!keys_ok) {
    str_format_trunc(err, err_size,
                     "no provisioned master keys for this identity and key_id in %s; run ombrix-server --provision",
                     vault_path);
    return -1;
  }
  // Good keys are not enough: any non-zero answer about the file's permissions refuses the launch
  // as well.
  if (vault_permissions_loose(vault_path) != 0) {
    str_format_trunc(err, err_size, "%s must be readable by the owner only", vault_path);
    return -1;
  }
  return 0;
}

}  // namespace

// With `keys_required` 0 only the file and its values are checked, so this also works before keys
// have been provisioned. The settings are handed out only when every check has passed.
int server_config_check_for_launch(const char* path, int keys_required, HostingSettings* settings_out, char* err,
                                   size_t err_size) {
  ServerConfig config;
  HostingSettings settings;
  int existed = 0;
  if (server_config_read(path, &config, &settings, &existed, err, err_size) != 0) return -1;
  // server_config_read succeeds without a file, so absence is caught here; otherwise the owner
  // would be told that storage_dir is missing, not that there is no file.
  if (!existed) {
    str_format_trunc(err, err_size, "%s: no configuration file (run --write-default-config to create one)", path);
    return -1;
  }
  if (server_config_validate(&config, err, err_size) != 0) return -1;
  if (keys_required) {
    // Tested before the vault, so a coin of the wrong denomination is named as the cause and not
    // reported as missing keys.
    if (config.cs_denomination < 3 || config.cs_denomination > 5) {
      str_format_trunc(err, err_size,
                       "hosting requires a Mega (1,000 TK, cs_denomination 3), Giga (4) or Epic (5) mailbox coin; "
                       "cs_denomination is %d",
                       (int)config.cs_denomination);
      return -1;
    }
    if (check_vault(config, err, err_size) != 0) return -1;
  }
  if (settings_out != nullptr) *settings_out = settings;
  return 0;
}

const char* server_config_default_text() {
  // Built once on first use and kept, so the returned pointer stays valid and must not be freed.
  static const std::string text = build_default_text();
  return text.c_str();
}
