// The in-process server handler (slots 61/62): the server registry of the
// settings screen, the directory browse for published servers, and the
// hosting requests of the user's own content server, which go whole to the
// hosting glue (hosting_backend_request), and the withdrawal debt of
// identities this computer once published.
//
// ServerHandlerState is process-wide, zeroed when the handler is installed.
// The handler runs on the GUI's job thread, one request at a time, so the
// state has no lock; the registry serialises its own writers.
#pragma once

#include <cstdint>

#include "bindings/core_ops.h"
#include "coins/key_coin.h"
#include "core/endpoint.h"
#include "directory/hyl_protocol.h"
#include "directory/stripe_placement.h"

struct DesktopApiContext;

enum : int32_t {
  SERVER_KIND_LIST = 1,
  SERVER_KIND_ADD = 2,
  SERVER_KIND_SELECT = 3,
  SERVER_KIND_TEST = 4,
  SERVER_KIND_BROWSE = 5,
  SERVER_KIND_ADD_DISCOVERED = 6,
  SERVER_KIND_HOSTING_FIRST = 7,
  SERVER_KIND_HOSTING_LAST = 19,
};

enum : int {
  SERVER_SNAPSHOT_MAX = 64,  // discovered servers one browse keeps
  SERVER_REPORT_TABLE_MAX = 64,
  SERVER_NODE_NAME_SIZE = 65,
  SERVER_BROWSE_PAGE_RECORDS = 64,
  SERVER_BROWSE_PAGES_MAX = 8,
  SERVER_TEST_TIME_LIMIT_MS = 5000,
};

// The two directory requests of a browse, replaceable for a caller that
// reads the directory another way; empty means the real requests.
typedef CoreResult (*ServerDirectoryKeysFn)(void* user, EncryptionKeyPair* out);
typedef CoreResult (*ServerDirectoryPageFn)(void* user, int node_index, uint8_t role, uint8_t cursor_flag,
                                            int8_t cursor_denomination, uint32_t cursor_serial_number, int page_size,
                                            const EncryptionKeyPair* key, HylServerRecord* out, HylServerPage* page);

// What the directory reported of one server, as the server rows show it.
struct ServerReportEntry {
  int8_t denomination;
  uint32_t serial_number;
  uint32_t port;
  uint32_t presence;  // SERVER_REPORT_* bits
  int64_t present_time;
  int64_t storage_bytes;
  int32_t jurisdiction;
};

struct ServerNodeEntry {
  char name[SERVER_NODE_NAME_SIZE];
  uint32_t serial_number;
  int8_t denomination;
  uint32_t presence;  // SERVER_REPORT_* bits
  int64_t present_time;
  int64_t storage_bytes;
  int32_t jurisdiction;
  int32_t withdrawn;
  int32_t known;  // filled by the last browse
};

struct ServerDiscovered {
  ServerEndpoint endpoint;
  DirectoryReport report;
};

struct ServerHandlerState {
  DesktopApiContext* desktop;
  void* directory_user;
  ServerDirectoryKeysFn directory_keys;
  ServerDirectoryPageFn directory_page;
  uint64_t snapshot_id;  // one more at every browse
  int32_t snapshot_count;
  ServerDiscovered discovered[SERVER_SNAPSHOT_MAX];
  int32_t report_count;
  ServerReportEntry reports[SERVER_REPORT_TABLE_MAX];
  ServerNodeEntry nodes[ENDPOINT_NODE_COUNT];
  int32_t busy;  // the last test met a busy or timed-out server
};

// The process's handler record (valid for the life of the process).
ServerHandlerState* inproc_server_handler_state();
// The handler that inproc_server_handler_install writes into slot 61; its
// context is a ServerHandlerState.
CoreCode inproc_server_handler(void* context, const ServerOpRequest* request, ServerOpReply* reply);

// Kind 1 into the reply: CORE_CODE_DONE, or CORE_CODE_FAILED with the text.
CoreCode inproc_server_list(ServerHandlerState* state, ServerOpReply* reply);
// Kind 5: reads the directory into a new snapshot, saves the reports and
// ends with the list.
CoreCode inproc_server_browse(ServerHandlerState* state, ServerOpReply* reply);
// The directory report values a registry report mask (REGISTRY_REPORT_*)
// names, into the row's SERVER_REPORT_* values and version text.
void inproc_server_row_reports(uint32_t registry_present, int64_t upload_bps, int64_t download_bps,
                               int64_t storage_bytes, uint32_t version, ServerRow* row);
// Kinds 20 and 21 on hosting.sqlite of the data folder: the owed
// withdrawals into the reply's debt section, after kind 21's abandonments.
// Needs only the data folder, not a started core. CORE_CODE_DONE, or
// CORE_CODE_FAILED with the text (and `read_failed` when the records could
// not be read).
CoreCode inproc_server_debt(ServerHandlerState* state, const ServerOpRequest* request, ServerOpReply* reply);
// The reply's failure text.
CoreCode inproc_server_fail(ServerOpReply* reply, const char* text);
