// The server control panel and the settings' servers section: the action
// dispatcher, the job results, the refresh timers, and the read-only view
// functions the screens call while they lay out. One request at a time goes
// to job kind 32. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct ServerPanelState;
struct ServerRow;
struct JobResultServer;

// Request kinds of job kind 32.
enum : int32_t {
  SERVER_REQUEST_LIST = 1,
  SERVER_REQUEST_ADD = 2,
  SERVER_REQUEST_SELECT = 3,
  SERVER_REQUEST_CHECK = 4,
  SERVER_REQUEST_BROWSE = 5,
  SERVER_REQUEST_ADD_LISTED = 6,
  SERVER_REQUEST_STATUS = 7,
  SERVER_REQUEST_SAVE = 8,
  SERVER_REQUEST_START = 9,
  SERVER_REQUEST_STOP = 10,
  SERVER_REQUEST_WITHDRAW = 13,
  SERVER_REQUEST_CONNECTIVITY = 14,
  SERVER_REQUEST_PUBLISH = 15,
  SERVER_REQUEST_DETECT = 16,
  SERVER_REQUEST_INSTALL_VERIFIED = 17,
  SERVER_REQUEST_INSTALL_LOCAL = 18,
  SERVER_REQUEST_ACCEPT_PRESENT = 19,
};

// Panel action codes (besides the request kinds 1..19 sent as they stand).
enum : int32_t {
  SERVER_ACTION_SORT_NAME = 32,  // 32..34 columns 0..2
  SERVER_ACTION_RANDOM_PORT = 35,
  SERVER_ACTION_TOGGLE_ACCESS = 36,
  SERVER_ACTION_TURN_ON = 37,
  SERVER_ACTION_IN_USE_PREVIOUS = 39,
  SERVER_ACTION_IN_USE_NEXT = 40,
  SERVER_ACTION_AVAILABLE_PREVIOUS = 41,
  SERVER_ACTION_AVAILABLE_NEXT = 42,
  SERVER_ACTION_SORT_UPLOAD = 64,  // 64..67 columns 3..6
  SERVER_ACTION_REMOVE_ANYWAY = 68,
  SERVER_ACTION_KEEP_SELECTED = 69,
  SERVER_ACTION_DISMISS_ERROR = 70,
  SERVER_ACTION_ROW_MENU_IN_USE = 71,
  SERVER_ACTION_ROW_MENU_AVAILABLE = 72,
  SERVER_ACTION_TOGGLE_FLAG_FIRST = 73,  // 73..75
  SERVER_ACTION_SET_PUBLISH = 76,
  SERVER_ACTION_CUSTOM_PORT = 77,
  SERVER_ACTION_CHOOSE_OVERRIDE = 78,
  SERVER_ACTION_RELOAD_AND_CHECK = 79,
  SERVER_ACTION_HEADER_SORT = 80,
  SERVER_ACTION_ABANDON_OPEN = 81,
  SERVER_ACTION_ABANDON_TOGGLE = 82,
  SERVER_ACTION_ABANDON_RUN = 83,
  SERVER_ACTION_ABANDON_CLOSE = 84,
  SERVER_ACTION_OPEN_INSTALL_ANYWAY = 85,
  SERVER_ACTION_CLOSE_CONFIRMATIONS = 86,
  SERVER_ACTION_OPEN_ACCEPT_CURRENT = 87,
};

// Server states of the hosting block.
enum : int32_t {
  HOSTING_STATE_STOPPED = 1,
  HOSTING_STATE_STARTING = 2,
  HOSTING_STATE_RUNNING = 3,
  HOSTING_STATE_STOPPING = 4,
  HOSTING_STATE_FAILED = 5,
};

// Problem bits of hosting_panel_check.
enum : int32_t {
  HOSTING_CHECK_FOLDER = 1,
  HOSTING_CHECK_PORT = 2,
  HOSTING_CHECK_IDENTITY = 4,
  HOSTING_CHECK_ADDRESS = 8,
};

enum : int32_t { SERVER_PANEL_PAGE_ROWS = 16 };

// Controller
void server_panel_apply(ServerPanelState* panel, int32_t action, int32_t argument);
// A job kind 32 result: its request id, status, reply and text.
void server_op_result_apply(ServerPanelState* panel, const JobResultServer* result);
void server_panel_refresh(ServerPanelState* panel);
void server_panel_tick(ServerPanelState* panel, int32_t elapsed_ms);
// 1 when the edited folder, access, address or port differ from the values
// of the last applied status reply.
int32_t hosting_panel_is_dirty(const ServerPanelState* panel);
// Decimal digits only, min..max (an empty text reads 0 when min is 0). 1 with
// *out set, else 0.
int32_t parse_port_text(const char* text, int32_t min, int32_t max, int32_t* out);

// View functions (read only)
int32_t server_row_in_use(const ServerRow* row);
int32_t server_list_row_compare(const ServerPanelState* panel, const ServerRow* row_a, const ServerRow* row_b);
int32_t server_list_column_sort_key(int32_t header);
int32_t server_list_count_by_use(const ServerPanelState* panel, int32_t in_use);
int32_t hosting_panel_check(const ServerPanelState* panel);
// 1 when `text` is a public unicast IPv4 address written plainly.
int32_t hosting_public_ipv4_ok(const char* text);
// The control panel's status line into `out`; returns `out`.
const char* hosting_status_text(const ServerPanelState* panel, char* out, size_t size);
// The servers section's busy text, or null; the counts when given.
const char* server_list_working_text(const ServerPanelState* panel, int32_t* done, int32_t* total);
const char* abandon_withdrawal_status_text(const ServerPanelState* panel);
// The listening port of a running hosted server, else 0.
int32_t server_panel_listening_port(const ServerPanelState* panel);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the write test of save and turn on fails after making
// the folders (1), or runs for real (0).
void server_panel_test_fail_write_probe(int32_t on);
#endif
