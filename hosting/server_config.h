// The content server's configuration file, "ombrix-server.conf": one
// `key = value` per line with '#' comments, read by the content server at
// start and read and edited in place by the hosting code of the desktop
// program and the supervisor. Twelve server keys fill a ServerConfig; eight
// hosting keys fill HostingSettings. An unknown key, a duplicate known key or
// a line that is neither a setting nor a comment is refused whole, so a
// misspelt setting is never silently ignored.
//
// A ConfigDocument is the file as read: its bytes, their SHA-256 (the content
// hash that later guards an edit, hosting/config_edit.h) and an index of its
// lines. Documents are owned by the caller and end with config_doc_free.
//
// Every fallible call takes an error buffer (`err`, `err_size`; null or 0
// means no message), answers 0 or -1 and writes one sentence on failure.
// Nothing here keeps state; every call may run on any thread. Readers take no
// lock: writers only ever replace the file whole by a rename.
#pragma once

#include <cstddef>
#include <cstdint>

// File name in the storage folder or the data folder's "Server" folder (on disk).
#define SERVER_CONFIG_FILE_NAME "ombrix-server.conf"
#define SERVER_CONFIG_SERVER_FOLDER "Server"
// Path of the connectivity-test service of the simulated network; the host is
// node 0's file service on this machine.
#define SERVER_CONFIG_CONNECTIVITY_PATH "/service/ombrix-server-test"

enum : int {
  SERVER_CONFIG_ERROR_SIZE = 320,  // message buffers of every caller
  SERVER_CONFIG_BIND_MAX = 45,
  SERVER_CONFIG_PATH_MAX = 511,  // storage_dir, kaldu_map_file, wallets_root
  SERVER_CONFIG_VALUE_MAX = 511,
  SERVER_CONFIG_KEY_MAX = 63,
  SERVER_CONFIG_TOKEN_LEN = 64,
  SERVER_CONFIG_PUBLIC_IP_MAX = 63,
  SERVER_CONFIG_SERVICE_MAX = 255,
  SERVER_CONFIG_VERSION_MAX = 2,  // config_version 1..2; the default text writes 2
  SERVER_CONFIG_MAX_LINES = 512,
  SERVER_CONFIG_MAX_BYTES = 1048576,
  SERVER_CONFIG_DOC_PATH_MAX = 4095,
  SERVER_CONFIG_LOCATE_MAX = 4199,
  SERVER_CONFIG_VAULT_PATH_MAX = 543,
  SERVER_CONFIG_DEFAULT_LINES = 97,
  SERVER_CONFIG_IDENTITY_SIZE = 16,
};

// Defaults of the server keys.
#define SERVER_CONFIG_DEFAULT_BIND "127.0.0.1"
enum : uint32_t {
  SERVER_CONFIG_DEFAULT_PORT = 28091,
  SERVER_CONFIG_DEFAULT_KEY_ID = 1,
  SERVER_CONFIG_DEFAULT_MAX_SESSIONS = 1024,
  SERVER_CONFIG_DEFAULT_SESSION_TTL = 86400,
  SERVER_CONFIG_MAX_SESSIONS_LIMIT = 1000000,
  SERVER_CONFIG_SESSION_TTL_LIMIT = 2592000,  // 30 days
};

struct ServerConfig {
  char bind_address[SERVER_CONFIG_BIND_MAX + 1];  // IPv4 literal
  uint16_t port;
  char storage_dir[SERVER_CONFIG_PATH_MAX + 1];     // required
  char kaldu_map_file[SERVER_CONFIG_PATH_MAX + 1];  // empty: no payment engine
  char wallets_root[SERVER_CONFIG_PATH_MAX + 1];    // empty: no ticket redemption
  int8_t cs_denomination;
  uint32_t cs_serial;  // required, never 0
  uint8_t key_id;      // 1..255
  uint8_t node_id;     // 0 accepts any request's node index
  uint32_t max_sessions;
  uint32_t session_ttl_sec;
  uint8_t require_control_token;
  uint8_t token_loaded;  // set by the content server once it holds the token
  char control_token[SERVER_CONFIG_TOKEN_LEN + 1];
};

struct HostingSettings {
  int32_t config_version;  // 1 when the key is absent
  int32_t hosting_enabled;
  int32_t hyl_enabled;
  int32_t autostart;
  int32_t restart_after_crash;
  int32_t port_forward_ack;
  char public_ip_override[SERVER_CONFIG_PUBLIC_IP_MAX + 1];  // empty: automatic detection
  char connectivity_service[SERVER_CONFIG_SERVICE_MAX + 1];
};

// Byte 0 the denomination, bytes 1..4 the serial big-endian, 5..15 zero.
struct ContentServerIdentity {
  uint8_t bytes[SERVER_CONFIG_IDENTITY_SIZE];
};

// One indexed line; offsets into the document's text. For a line that is not
// a setting only `start` and `length` mean anything.
struct ConfigLine {
  uint32_t start;
  uint32_t length;  // including the line end
  uint32_t value_start;
  uint32_t value_length;
  char key[SERVER_CONFIG_KEY_MAX + 1];
  uint8_t is_setting;
};

// About 45 KiB: keep it on the heap or in static storage, not on a small stack.
struct ConfigDocument {
  char path[SERVER_CONFIG_DOC_PATH_MAX + 1];
  char* text;  // owned, NUL-terminated (null for a document never filled)
  size_t length;
  char hash[65];  // SHA-256 of every byte read, lower-case hex
  uint8_t existed;
  uint8_t bom;   // the text begins EF BB BF
  uint8_t crlf;  // more lines end CR LF than LF
  uint32_t line_count;
  ConfigLine lines[SERVER_CONFIG_MAX_LINES];
};

// ---------------------------------------------------------------------------
// Records and keys

void server_config_defaults(ServerConfig* config);
void server_config_hosting_defaults(HostingSettings* settings);
// The built-in connectivity-test address (node 0's file service on loopback).
const char* server_config_connectivity_default();
// Sets one of the twelve server keys after its value rules; the record is
// unchanged on a refusal.
int server_config_set_key(ServerConfig* config, const char* key, const char* value, char* err, size_t err_size);
// The fields that must be set: storage_dir, port, bind_address, cs_serial, key_id.
int server_config_validate(const ServerConfig* config, char* err, size_t err_size);
// -1 when cs_serial is 0.
int server_config_cs_id(const ServerConfig* config, ContentServerIdentity* out);
// storage_dir + "/" + name (no second separator); -1 when it does not fit.
int server_config_storage_path(const ServerConfig* config, const char* name, char* out, size_t out_size);
// 1 or 0.
int server_config_is_server_key(const char* key);
int server_config_is_hosting_key(const char* key);

// ---------------------------------------------------------------------------
// Documents

// Reads and indexes a file. A missing file is an empty document (existed 0,
// hash of zero bytes), not an error.
int config_doc_read(const char* path, ConfigDocument* doc, char* err, size_t err_size);
void config_doc_free(ConfigDocument* doc);
// The value of the last setting line with the key; -1 when absent or too big.
// The line's bytes without its line end (LF, CR LF, or a final CR).
uint32_t config_line_content_length(const ConfigDocument* doc, const ConfigLine* line);
int config_doc_get(const ConfigDocument* doc, const char* key, char* out, size_t out_size);
// SHA-256 as 64 lower-case hex characters and a NUL.
int server_config_sha256_hex(const void* data, size_t length, char out[65]);

// ---------------------------------------------------------------------------
// Parsing

// Parses a document; the outputs (each optional) are written only when the
// whole document is valid, then wholly, with defaults for absent keys.
int server_config_parse_doc(const ConfigDocument* doc, ServerConfig* config, HostingSettings* settings, char* err,
                            size_t err_size);
// config_doc_read then server_config_parse_doc; a missing file gives the
// defaults. `existed_out` is reported in every case.
int server_config_read(const char* path, ServerConfig* config, HostingSettings* settings, int* existed_out, char* err,
                       size_t err_size);
// The older line reader for files of server keys only: applies the lines on
// top of the record until the first failing one. A missing file is 0 with
// existed 0 and the record unchanged.
int server_config_load(ServerConfig* config, const char* path, int* existed_out, char* err, size_t err_size);

// ---------------------------------------------------------------------------
// Finding and checking

// "<storage>/ombrix-server.conf" when that file exists, else
// "<data>/Server/ombrix-server.conf"; -1 when neither can be formed.
int server_config_locate(const char* data_folder, const char* storage_folder, char* out, size_t out_size);
// The checks before a launch: the file exists, parses and validates; with
// `keys_required` also a class 3..5 identity and an owner-only vault holding
// this identity's key id.
int server_config_check_for_launch(const char* path, int keys_required, HostingSettings* settings_out, char* err,
                                   size_t err_size);

// ---------------------------------------------------------------------------
// Default text

// The 97 lines every new file starts from (static storage, LF line ends).
const char* server_config_default_text();
