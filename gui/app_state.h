// AppState: everything the desktop GUI knows between frames.
//
// One record, created once by the program's entry (zero-filled: calloc or
// `new AppState()`, never on a stack: it holds the six folder blocks with up
// to 96 fetched messages), initialised by app_state_init and then read and
// changed in place on the GUI thread only: by the UI event handlers and
// controllers, the frame loop and the job result appliers. The one member
// other threads touch is the UI event ring (ui_event.h), which has its own
// lock.
//
// Controllers never call the core: a job-backed action fills a request record
// here and raises its request flag (with a busy flag where only one may run);
// the frame loop turns raised flags into jobs (job_requests_submit) and the
// result appliers clear the busy flags. Request parameters are copied into
// the job, so a record here may change right after its submission.
//
// Heap memory owned by the record: the send trackers and the contacts index
// (freed by their controllers); everything else is plain memory.
#pragma once

#include <cstdint>

#include "bindings/core_ops.h"
#include "gui/text_field.h"
#include "gui/ui_event.h"
#include "kwix/kwix_compose.h"

struct ThemeCatalog;

// ---------------------------------------------------------------------------
// Names shared by the groups

// The table's records under the names the GUI uses for them.
typedef MessageFilter ListOptions;           // five chips, sort key, direction, unread first
typedef CoreNotificationRow NoticeRow;       // a not-downloaded or trashed notice
typedef CoreHylListEntry ListEntry;          // an allow or block list entry
typedef MessageActionRequest MessageAction;  // a reading-pane or row action

// Focus codes: which bound field has the keyboard (0 none). Codes without a
// field (30 and 31, the bulk dialogs) mean no field has the focus.
enum FocusCode : int32_t {
  FOCUS_NONE = 0,
  FOCUS_SEARCH = 1,
  FOCUS_COMPOSE_TO = 2,
  FOCUS_COMPOSE_BODY = 3,
  FOCUS_COMPOSE_SUBJECT = 4,
  FOCUS_CONTACT_SEARCH = 5,
  FOCUS_CONTACT_FIRST = 6,
  FOCUS_CONTACT_ADDRESS = 7,
  FOCUS_WALLET_AMOUNT = 8,
  FOCUS_WALLET_KEY = 9,
  FOCUS_WALLET_MEMO = 10,
  FOCUS_PROFILE_FIRST = 11,
  FOCUS_PROFILE_LAST = 12,
  FOCUS_PROFILE_DESCRIPTION = 13,
  FOCUS_PROFILE_FEE = 14,
  FOCUS_PASSWORD = 15,
  FOCUS_PASSWORD_CONFIRM = 16,
  FOCUS_SETUP_KEY = 17,
  FOCUS_TITLEBAR_HEX = 18,
  FOCUS_LIST_ALLOW = 19,
  FOCUS_HELP_TEXT = 20,
  FOCUS_COMPOSE_PAYMENT = 21,
  FOCUS_LIST_BLOCK = 22,
  FOCUS_SERVER_ADD_ADDRESS = 23,
  FOCUS_SERVER_ADD_HOST = 24,
  FOCUS_SERVER_ADD_PORT = 25,
  FOCUS_SERVER_PORT = 26,
  FOCUS_SERVER_SPARE_A = 27,
  FOCUS_SERVER_PUBLIC_ADDRESS = 28,
  FOCUS_SERVER_SPARE_B = 29,
  FOCUS_BULK_DIALOG = 30,
  FOCUS_BULK_OTHER = 31,
  FOCUS_CONTACT_LAST = 32,
  FOCUS_CONTACT_NOTE = 33,
  FOCUS_SERVER_STORAGE_FOLDER = 34,
  FOCUS_DOCUMENT_VIEW = 35,  // the message document view's selection, no field
};

// Sources of the pane notices (AppState.pane_notices index).
enum : int32_t {
  NOTICE_COMPOSE = 0,
  NOTICE_CONTACTS = 1,
  NOTICE_WALLET = 2,
  NOTICE_PROFILE = 3,
  NOTICE_DIRECTORY_SEARCH = 4,
  NOTICE_SETUP = 5,
  NOTICE_LISTS = 6,
  NOTICE_HELP = 7,
  NOTICE_SOURCES = 8,
};

enum : int {
  APP_TEXT_SIZE = 256,
  APP_ID_SIZE = 64,
  APP_PAGE_ROWS = 16,
  APP_FOLDERS = 6,
  APP_NOTICE_ROWS = 64,
  APP_CONTACT_ROWS = 256,
  APP_TRANSACTION_ROWS = 128,
  APP_WALLET_ROWS = 8,
  APP_BALANCE_ROWS = 8,
  APP_DIRECTORY_ROWS = 32,
  APP_LEGACY_ROWS = 32,
  APP_LIST_ENTRIES = 64,
  APP_BULK_KEYS = 256,
  APP_DOWNLOAD_SLOTS = 4,
  APP_RECENT_SENDS = 8,
  APP_RECIPIENT_QUEUE = 8,
  APP_ANNOUNCED_RING = 8,
  APP_HELP_FILES = 32,
  APP_WALLET_FILES = 16,
  APP_BODY_SIZE = 16384,
  APP_COPY_BUFFER_SIZE = 16384,
  APP_BOUND_FIELDS = 24,  // in the groups of AppState; 8 more in ServerPanelState
  SERVER_PANEL_FIELDS = 7,
  SERVER_PANEL_ROWS = 64,
};

// ---------------------------------------------------------------------------
// Request records (copied whole into their jobs)

// Job kinds 8, 9, 10 and 36.
struct ContactRecord {
  uint64_t serial_number;
  int32_t class_code;
  char address[64];
  char first_name[64];
  char last_name[64];
  char note[256];
  int32_t favourite;
  uint64_t prompt_serial_number;  // the recipient prompt's address being saved, 0 otherwise
  uint64_t editing_serial_number;  // kind 8: the contact being replaced, 0 for a new one
};

// Job kind 6.
struct DownloadRequest {
  int64_t message_key;
  int64_t attachment_id;
  int32_t attachment_index;
  char name[256];  // becomes the chosen file name
  char folder[256];
};

// One of the four attachment downloads the reading pane shows.
struct DownloadSlot {
  int32_t state;  // 0 free, 1 running, 2 saved, 3 failed, 4 cancelled
  int64_t job;
  int64_t message_key;
  int32_t attachment_index;
  int32_t percent;
  int64_t bytes_done;
  int64_t bytes_total;
  char saved_path[256];
  char status_text[64];
  char label[64];
};

// Job kind 12.
struct ReceiptRequest {
  char wallet_folder[256];
  char file_name[80];
  char title[128];
};

// Job kind 27 (24 bytes).
struct ListChangeRequest {
  int32_t operation;  // 0 add, 1 remove
  int32_t class_code;
  uint64_t serial_number;
  char list_word[8];  // "white", "black", or empty for a removal
};

// BulkRequest.operation.
enum BulkOp : int32_t {
  BULK_GENERIC = 0,
  BULK_EMPTY_TRASH = 1,
  BULK_FOLDER_TO_TRASH = 2,
  BULK_FOLDER_READ = 3,
  BULK_RESTORE_TRASH = 4,
  BULK_SENDER_TO_TRASH = 5,
  BULK_SENDER_READ = 6,
  BULK_SENDER_ARCHIVE = 7,
  BULK_SENDER_JOIN = 8,
  BULK_PICKED_TRASH = 12,
  BULK_PICKED_READ = 13,
  BULK_PICKED_UNREAD = 14,
  BULK_PICKED_ARCHIVE = 15,
  BULK_DELETE_KEYS = 16,
  BULK_PICKED_RESTORE = 17,
};

// Job kind 25.
struct BulkRequest {
  int32_t operation;  // BulkOp
  int32_t folder;     // GuiFolder (0 for picked rows in search mode)
  char sender_address[64];
  char sender_name[64];
  uint64_t keys[APP_BULK_KEYS];
  int32_t key_count;
};

// A send followed after the compose form handed it to the core.
struct SendTracker {
  char task_id[64];
  int32_t stored_at_core;
  int32_t poll_now;
  int32_t poll_in_flight;
  int32_t countdown_ms;
  int64_t poll_job;
  int32_t lost_polls;
  int32_t slow;
  int32_t failed;
  int32_t may_already_be_sent;
  char phase[64];
  int32_t has_state;
  char status_text[256];
  SendProgress progress;
  ComposeRecord message;
};

// An unsent message a failed send or draft save left in Compose, set aside
// while the form holds a reply or forward.
struct ComposeAside {
  int32_t held;
  int32_t mode;  // the form's compose mode
  int32_t double_send_guard;
  int64_t draft_id;
  char status_text[256];
  char payment[32];       // the payment field's text
  ComposeRecord message;  // To, Subject, body, styles, attachments, purpose, retention
};

// ---------------------------------------------------------------------------
// Server control panel

// The hosting status block of a status reply, copied whole.
struct ServerHostingStatus {
  int64_t config_id;
  char storage_folder[256];
  int32_t port;
  int32_t public_access;  // 0 local, 1 public
  int32_t server_state;   // 0 unknown, 1 stopped, 2 starting, 3 running, 4 stopping, 5 failed
  char error_text[256];
  int32_t listening_port;
  int32_t identity_eligible;
  int32_t auto_start_pending;
  int32_t flags[3];  // two hosting switches, directory publishing
  char last_error[256];
  int32_t reachability;  // 0 not reachable, 1 reachable, other not confirmed
  char public_address_override[64];
  int32_t connectivity_test_running;
  int32_t detected_port;
  int32_t config_error_present;
  int32_t config_error_ok;
  char config_error_text[256];
  int32_t component_state;  // 0 not installed, 1 installing, 2 and 3 installed, 4 failed
  char install_error[256];
  int32_t install_percent;
  int32_t component_check_error;
};

// Job kind 32 (handed whole to the job; the runner fills the table's
// ServerOpRequest from it).
struct ServerRequest {
  int32_t kind;  // 1..6 registry, 7..19 hosting
  int64_t id;
  int64_t server_id;
  char key[64];
  char address[64];
  char host[256];
  int32_t port;
  int32_t put_in_use;
  int32_t force;
  ServerHostingStatus hosting;
  int64_t assessment;  // kind 3 with force: the value the confirming reply named
};

enum : int { ABANDON_WITHDRAWALS_MAX = 16 };
enum : int { ABANDON_AUDIT_ROWS = 6 };

// One pending withdrawal of the abandon dialog, or the outcome of one
// abandonment. A pending row's check and lock are `selected` and
// `coin_present` of AbandonWithdrawalState at its index.
struct AbandonRow {
  int32_t dn;  // 3..5
  uint32_t sn;
  int32_t nodes_pending;  // 0..25
  int32_t attempts;
  int64_t retry_at;  // Unix seconds, 0 none
  char wallets[512];
  char last_error[160];
  int32_t result_status;  // results: 1 abandoned, 2 not abandoned
  char result_message[200];
  int32_t locked;
  char lock_reason[160];
};

struct AbandonAuditEntry {
  int32_t dn;
  uint32_t sn;
  int64_t utc;
  char origin[8];
};

struct AbandonWithdrawalState {
  int32_t open;
  int32_t abandoning;
  int32_t loaded;
  int32_t read_error;
  int32_t maintenance;
  int32_t count;  // 0..16
  int32_t selected[ABANDON_WITHDRAWALS_MAX];
  int32_t coin_present[ABANDON_WITHDRAWALS_MAX];
  int32_t reload_requested;  // the hosting screens read the records again
  // The dialog's rows, kept by abandon_withdrawal_result_apply (gui/withdrawal_debt.h).
  int32_t truncated;  // more than 16 were pending
  AbandonRow pending[ABANDON_WITHDRAWALS_MAX];
  int32_t result_count;
  AbandonRow results[ABANDON_WITHDRAWALS_MAX];
  int32_t audit_count;
  AbandonAuditEntry audit[ABANDON_AUDIT_ROWS];
  char message[256];
  int64_t job;  // the sequence of the debt job in flight, 0 none
};

struct ServerPanelState {
  // Registry and directory lists
  int32_t registry_available;
  int32_t directory_available;
  int32_t server_handler_available;
  uint32_t access_modes;
  int32_t registry_count;
  int32_t directory_count;
  ServerRow registry_rows[SERVER_PANEL_ROWS];
  ServerRow directory_rows[SERVER_PANEL_ROWS];
  // Hosting status
  ServerHostingStatus hosting;
  // Request and progress
  int32_t endpoint_total;
  char directory_notice[256];
  ServerRequest request;
  int32_t request_wanted;
  int32_t request_busy;
  int32_t list_loaded;
  int32_t status_loaded;
  int32_t refresh_countdown;
  int32_t background_refresh;
  int32_t check_cursor;
  uint8_t check_state[SERVER_PANEL_ROWS];
  char check_keys[SERVER_PANEL_ROWS][64];
  char pending_dir_add[64];
  int32_t sort_column;
  int32_t sort_descending;
  int32_t access_mode;
  int32_t fields_loaded;
  int32_t registry_page;
  int32_t available_page;
  uint32_t port_seed;
  int32_t edit_flags[3];
  int64_t request_counter;
  char text_buffers[SERVER_PANEL_FIELDS][256];
  TextField add_address_field;     // FOCUS_SERVER_ADD_ADDRESS
  TextField add_host_field;        // FOCUS_SERVER_ADD_HOST
  TextField add_port_field;        // FOCUS_SERVER_ADD_PORT
  TextField port_field;            // FOCUS_SERVER_PORT
  TextField spare_field_a;         // FOCUS_SERVER_SPARE_A
  TextField public_address_field;  // FOCUS_SERVER_PUBLIC_ADDRESS
  TextField spare_field_b;         // FOCUS_SERVER_SPARE_B
  char storage_folder_buffer[256];
  char folder_error[256];
  char general_error[256];
  char verification_text[256];
  int32_t confirm_install_anyway;
  int32_t confirm_accept_current;
  TextField storage_folder_field;  // FOCUS_SERVER_STORAGE_FOLDER
  int32_t directory_loaded;
  int32_t remove_needs_confirm;
  int32_t pending_check;
  int32_t pending_detect;
  int32_t row_menu[2];
  int32_t custom_port;
  int32_t override_chosen;
  int32_t pending_toggle_access;
  int32_t restart_after_stop;
  int32_t deferred_action;
  int32_t pending_publish;
  char applied_folder[256];
  int32_t applied_port;
  int32_t applied_access;
  char applied_address[256];
  int32_t applied_held;
  int32_t reload_before_check;
  int32_t check_total;
  int32_t check_done;
  int32_t request_age;
  char add_notice[256];
  char pending_add_address[64];
  int32_t pending_add_port;
  int32_t put_in_use_after_add;
  char pending_add_key[64];
  int64_t check_time[SERVER_PANEL_ROWS];
  AbandonWithdrawalState abandon;
  int64_t remove_assessment;  // beside remove_needs_confirm: what a forced removal acknowledges
  HostingStatusView hosting_view;  // the last status reply's block as it came
};

// ---------------------------------------------------------------------------
// Message list snapshot (mail_list.h): the visible order kept while the user
// acts on rows of one folder page.

enum : int { LIST_SNAPSHOT_MAX = 80, LIST_IN_FLIGHT_MAX = 64 };

struct ListSnapshot {
  int32_t active;
  int32_t folder;  // GuiFolder
  int32_t length;  // 0..80
  uint64_t keys[LIST_SNAPSHOT_MAX];  // list keys in visible order
  uint8_t hidden[LIST_SNAPSHOT_MAX];
  int32_t acted_count;  // 0..80
  uint64_t acted_keys[LIST_SNAPSHOT_MAX];  // oldest first
  int32_t stored_extra_selection;  // the selection as the last upkeep saw it
  int32_t stored_page_selection;
  uint64_t stored_key;  // its list key, 0 none
};

// ---------------------------------------------------------------------------
// AppState groups

// One per GuiFolder.
struct FolderBlock {
  int32_t folder_code;
  char name[64];
  int32_t total;  // Sent: plus the sends still pending locally
  int32_t unread;
  int32_t third_count;
  int32_t list_total;  // -1 when the core gave none
  int32_t row_count;   // 0..16
  MessageRow rows[APP_PAGE_ROWS];
  MessageDetail fetched[APP_PAGE_ROWS];  // the fetched message of the row with the same index
};

struct AppState {
  // Window
  int32_t first_frame;
  int32_t window_width;
  int32_t window_height;
  int32_t running;  // cleared to end the frame loop

  // Identity
  char identity_address[64];
  int32_t identity_class_code;  // the value identity_get gives with the text

  // Mail list
  int32_t current_folder;  // GuiFolder
  int32_t selected_row;    // -1 none
  int32_t dest_pane;       // 0 mail .. 7 server control panel
  int32_t list_order_code;
  ListOptions list_options;
  int32_t query_menu;  // 0 none
  int32_t list_mode;
  float list_scroll;
  float list_content_height;
  float list_viewport_height;
  float doc_zoom;      // 0 means 1.0
  int32_t menu_open;   // open menu-bar menu, -1 none
  int32_t bulk_menu;   // 0 none, 1 folder menu, 2 sender menu
  int32_t bulk_menu_folder;
  int32_t extra_row_selected;  // 1-based Trash notice selection, 0 none
  int32_t select_after_load;
  uint64_t select_after_load_key;
  // Message list upkeep (mail_list.h)
  ListSnapshot list_snapshot;
  uint64_t in_flight_keys[LIST_IN_FLIGHT_MAX];  // rows with a download-now in flight
  int32_t in_flight_count;
  // Reading pane scroll: the offset the scroll-bar drag moves and the sizes
  // the view model measured (UI events 4 and 23)
  float reading_scroll;
  float reading_content_height;
  float reading_viewport_height;

  // Compose
  int32_t compose_part;  // 0 To, 1 Subject, 3 body, ... -1 none
  ComposeStyles compose_styles;
  char compose_to[256];
  // The To text a send refused for an entry that is no address; its error
  // line shows while the field still holds that text.
  int32_t compose_to_error;
  char compose_to_checked[256];
  char compose_subject[128];
  char compose_body[APP_BODY_SIZE];
  char compose_payment[32];
  int32_t compose_purpose;         // starts at 2
  int32_t compose_retention_days;  // starts at 5
  ComposeRecord compose;           // what jobs of kinds 4 and 5 copy
  int32_t compose_open;
  int32_t compose_preview;
  int32_t body_format_menu;  // 0 closed, else 1..3 highlighted
  int32_t toolbar_menu;
  float toolbar_offset;
  int32_t compose_status_kept;
  int64_t compose_draft_id;
  int32_t compose_attachment_count;
  char compose_attachments[CORE_MAX_ATTACHMENTS][256];
  int32_t compose_busy;
  int32_t compose_draft_saving;
  // The running draft save's attachment copies, in percent of their bytes.
  int32_t draft_save_percent;
  // Closed again while the closing notice waited for a draft save: the save
  // was asked to stop, and the window ends with its answer.
  int32_t draft_stop_quit;
  int64_t compose_job;
  int32_t double_send_guard;
  int32_t open_in_compose;
  // The form as a draft opened it (compose_form_sum), 0 for none: closing an
  // unchanged draft writes nothing.
  uint64_t compose_loaded_sum;
  // An unsent message Reply or Forward set aside (compose_set_aside); it comes
  // back to Compose once the form is free.
  ComposeAside compose_aside;
  // Send tracking
  int32_t send_cancel_state;  // 0 none, 1 requested, 2 cancelled, 3 too late
  char send_cancel_text[256];
  int32_t send_continues_in_background;
  int32_t quit_pending;
  int32_t send_stuck;
  char send_phase[64];
  SendProgress send_progress;
  int32_t sending_pane_row;
  int32_t stop_dialog_open;
  char stop_dialog_task_id[64];
  char stop_dialog_text[768];
  SendTracker* trackers;  // owned; capacity starts at 4 and doubles
  int32_t tracker_count;
  int32_t tracker_capacity;
  char recent_sends[APP_RECENT_SENDS][64];
  int32_t recent_send_next;
  int32_t sends_in_progress;
  int32_t sending_pane_shown;  // the sending pane is visible beside the list

  // Focus
  int32_t focus;  // FocusCode
  int32_t focus_changes;
  int32_t raised_notice_focus;   // 0 none raised
  int32_t raised_notice_source;  // 0..7
  int32_t theme_highlight;  // theme command of the keyboard-highlighted theme button, 0 none

  // Pane notices, by source (NOTICE_*): 0 is the compose status line.
  char pane_notices[NOTICE_SOURCES][256];

  // Job requests (job_requests_submit turns them into jobs)
  int32_t list_refresh_pending;  // kind 1
  int32_t refresh_clicked;       // one-frame marker
  int32_t message_load_pending;  // kind 3
  uint64_t message_load_key;
  int32_t send_request;   // kind 4
  int32_t draft_request;  // kind 5
  int64_t send_job;       // sequence number of the current send job
  int32_t send_retry_held;            // a send or draft met a full queue and holds its copy
  ComposeRecord send_retry_copy;      // the copy kept for the retry
  int32_t support_send_request;  // kind 35
  int32_t jobs_in_flight;

  // Paging
  int32_t current_page;  // starts at 1
  int32_t page_count;
  int32_t folder_pages[APP_FOLDERS];
  int32_t page_request;  // kind 2
  int32_t page_request_folder;
  int32_t page_request_page;

  // Folders
  FolderBlock folders[APP_FOLDERS];
  NoticeRow trash_notices[APP_PAGE_ROWS];
  int32_t trash_notice_count;

  // Core status: the record of the last status_summary, kept whole
  StatusSummary status;
  int32_t status_valid;
  int32_t next_poll_ms;
  int32_t health_countdown_ms;
  int32_t last_core_notice;
  int32_t interrupted_sends_count;
  char interrupted_sends_text[64];
  int32_t mail_polling;
  int32_t live_connected;
  int32_t idle_ms;
  int32_t health_request;  // kind 29

  // Notices
  char toast[128];
  int32_t toast_ms;
  char banner_subject[64];
  int32_t banner_code;
  char banner_text[256];

  // One-frame platform requests (cleared by app_state_frame_reset)
  int32_t copy_address_request;
  int32_t copy_buffer_request;
  char copy_buffer[APP_COPY_BUFFER_SIZE];
  int32_t open_path_request;
  char open_path[256];
  int32_t open_files_request;
  int32_t open_folder_request;
  int32_t file_dialog_kind;  // FileDialogKind
  int32_t theme_apply_request;
  char theme_apply_name[64];
  int32_t sound_play_request;
  int32_t sound_save_request;
  int32_t disclaimer_save_request;
  int32_t titlebar_apply_request;
  int32_t titlebar_query_request;
  int32_t fullscreen_toggle_request;
  int32_t paste_request;
  int32_t lock_idle_save_request;
  int32_t security_cancel_request;
  int32_t passphrase_request;
  int32_t theme_command;  // read and cleared by the theme catalogue worker

  // Settings
  char wallet_name[64];  // "Default"
  char sound_file[64];   // "default.mp3"
  int32_t sound_volume;  // 70
  char theme_name[64];  // id of the current theme
  // Themes section and its catalogue worker (gui/shell/themes_controller)
  int32_t themes_busy;                   // a themes worker runs
  char themes_status[256];               // status line of the section
  const ThemeCatalog* theme_catalog;     // null until a catalogue with entries is loaded
  char theme_uninstall_pending[64];      // installed id awaiting confirmation, "" none
  char theme_fonts_label[96];            // suggested-fonts button, "" when nothing to fetch
  int32_t theme_changed;                 // installed themes changed; the frame loop re-applies
  int32_t theme_focus;                   // keyboard selection of the section
  char titlebar_hex[16];
  int32_t lock_idle_minutes;
  // Shown section of the settings pane (0..7)
  int32_t settings_section;
  // The title bar's colour, "#RRGGBB" or empty (titlebar_hex is the text
  // of its field); titlebar_apply_request says it changed.
  char titlebar_colour[8];

  // Search and notices
  char search_text[128];          // FOCUS_SEARCH buffer
  char search_job_text[128];      // sent with the search job
  char current_search_text[128];  // of the running search or text filter; sent with list jobs
  int32_t search_debounce_ms;
  int32_t search_mode;
  int32_t search_request;  // kind 21
  int32_t search_busy;
  int32_t search_hit_count;
  int32_t search_hit_selected;
  MessageRow search_hits[APP_PAGE_ROWS];
  MessageDetail search_hit_detail;
  uint64_t search_open_key;
  char announced[APP_ANNOUNCED_RING][40];
  int32_t announced_count;
  NoticeRow inbox_notices[APP_NOTICE_ROWS];
  int32_t inbox_notice_count;
  int32_t notices_poll_active;
  int32_t notices_poll_ms;
  int32_t notices_request;  // kind 22
  int32_t inbox_sync_request;  // kind 31
  int32_t inbox_sync_queued;
  int32_t inbox_sync_ms;

  // Recipient prompt
  int32_t recipient_prompt_active;
  char recipient_queue[APP_RECIPIENT_QUEUE][64];
  int32_t recipient_queue_length;
  int32_t recipient_queue_index;
  int32_t recipient_waiting_contacts;
  uint64_t recipient_existing_serial;

  // Contacts
  ContactRow contacts[APP_CONTACT_ROWS];
  int32_t contact_count;
  ContactIndexEntry* contacts_index;  // owned (malloc'd by the binding); capacity a power of two
  int32_t contacts_index_capacity;
  int32_t contacts_loaded;
  int32_t contacts_choice;  // 0 all, 1 popular
  int32_t contact_selected;  // -1 none
  int32_t contacts_list_request;  // kind 7
  int32_t contact_op_request;     // kinds 8, 9, 10, 36
  int32_t contact_op_kind;
  ContactRecord contact_op;
  int32_t contact_busy;
  int32_t contact_form;  // 0 closed, 1 form open, 2 delete confirmation
  uint64_t contact_delete_serial;
  int32_t contact_prefilled;
  char contact_search[128];
  char contact_first[128];
  char contact_last[64];
  char contact_note[256];
  char contact_address[64];

  // Attachment downloads
  DownloadSlot downloads[APP_DOWNLOAD_SLOTS];
  DownloadRequest download;
  int32_t download_dialog_pending;
  int64_t download_expected_size;
  int32_t download_request;  // kind 6
  int32_t download_cancel_request;
  int64_t download_cancel_job;
  int32_t download_cancel_arm;

  // Wallet
  WalletRow wallets[APP_WALLET_ROWS];
  int32_t wallet_count;
  int32_t wallets_loaded;
  int32_t wallets_request;  // kind 11
  int32_t balance_request;  // kind 13
  BalanceInfo balances[APP_BALANCE_ROWS];
  int32_t balance_count;
  char wallet_failure_text[256];
  int32_t wallet_tab;
  int32_t wallet_add_method;
  int32_t wallet_withdraw_method;
  int32_t wallet_picked_count;
  char wallet_picked[APP_WALLET_FILES][256];
  char wallet_import_folder[256];
  char wallet_withdraw_folder[256];
  char wallet_backup_folder[256];
  char wallet_status[256];
  char wallet_amount[24];
  char wallet_key[32];
  char wallet_memo[64];
  int32_t wallet_action_request;  // kind 14
  int32_t wallet_busy;
  WalletActionRequest wallet_action;
  WalletActionResult wallet_action_result;
  int64_t wallet_job;  // the running wallet action, for its cancel
  int32_t wallet_cancel_request;
  int32_t wallet_security_op;  // a coin-file security operation rides on the wallet action
  int32_t wallet_import_running;
  int32_t legacy_index;  // -1 none
  int32_t legacy_scan_request;  // kind 30
  int32_t legacy_scan_done;
  int32_t legacy_count;
  int32_t legacy_programs;
  int32_t legacy_further;
  LegacyWalletRow legacy_rows[APP_LEGACY_ROWS];

  // Transactions and receipts
  int32_t transactions_loaded;
  int32_t transactions_request;
  TransactionRow transactions[APP_TRANSACTION_ROWS];
  int32_t transaction_count;
  int32_t transaction_total;
  char transactions_wallet[256];
  char transactions_status[256];
  int32_t tx_wallet_list_open;
  char tx_wallet_name[64];
  int32_t receipt_request;  // kind 12
  ReceiptRequest receipt;
  int32_t receipt_open;
  int32_t receipt_busy;
  char receipt_title[128];
  char receipt_text[8192];
  char receipt_status[256];
  // What the transactions pane shows beside each row
  int32_t transaction_has_receipt[APP_TRANSACTION_ROWS];
  int32_t transaction_direction[APP_TRANSACTION_ROWS];  // 1 in, -1 out, 0 neither
  char transaction_amount_text[APP_TRANSACTION_ROWS][24];  // "+1.5", U+2212 "2", "0"
  char transaction_balance_text[APP_TRANSACTION_ROWS][24];
  int32_t transactions_failed;  // the status text is why the last load failed, not a partial warning

  // Profile and directory
  DirectoryProfile profile_loaded_record;
  DirectoryProfile profile_form;
  DirectoryProfile profile_post;
  int32_t profile_loaded;
  int32_t profile_waiting;
  int32_t profile_confirmed;
  int32_t profile_requested;  // the own record has been asked for
  int32_t profile_symbol_side;
  int32_t profile_lookup_request;  // kind 15 (own mailbox)
  int32_t profile_lookup_busy;
  int32_t dir_post_request;  // kind 16
  int32_t dir_post_busy;
  int32_t profile_save_section;
  char profile_status[256];
  int32_t profile_symbols_open;
  char profile_first[64];
  char profile_last[64];
  char profile_description[256];
  char profile_fee[24];
  char dir_query[128];
  int32_t dir_search_request;  // kind 17
  int32_t dir_search_busy;
  int32_t dir_mode;
  int32_t dir_result_count;
  DirectorySearchRow dir_results[APP_DIRECTORY_ROWS];
  char dir_status[256];

  // Setup wizard
  int32_t setup_stage;  // 0 done .. 6 identity ready
  int32_t setup_shown;
  SetupStatus setup_status;
  int32_t setup_status_received;
  int32_t setup_status_request;  // kind 18
  int32_t setup_check_grace_ms;  // > 0: the first check runs behind the main window
  int32_t setup_failed;
  int32_t disclaimer_accepted;
  char accepted_disclaimer_id[68];
  int32_t accepted_early;
  int32_t usb_continue;
  char skipped_key[64];
  int32_t skip_matched;
  int32_t skip_reset;
  int32_t save_skip_request;
  int32_t identity_shown;
  int32_t identity_acknowledged;
  int32_t setup_method;
  int32_t setup_import_running;
  int32_t setup_legacy_done;
  int32_t setup_progress[3];  // done, total, value of UI_EVENT_CORE_PROGRESS
  char setup_error[256];
  char setup_info[256];
  int32_t setup_action_request;  // kind 19
  int32_t setup_action_busy;
  SetupActionRequest setup_action;
  char setup_key[32];

  // Security and lock
  int32_t security_mode;  // 0 none, 1 set up encryption, 2 remove it
  char password[256];
  char password_confirm[256];
  char password_masked[256];
  char password_confirm_masked[256];
  char security_message[256];
  char passphrase_text[256];
  int32_t encrypt_after_password;
  int32_t decrypt_after_password;
  int32_t security_op_running;
  int32_t identity_class;  // 0 bit .. 5 epic
  // One-frame request of a lock: the frame loop drops the document views and
  // wipes the clipboard copy
  int32_t lock_views_drop_request;

  // Allow and block lists
  ListEntry lists[APP_LIST_ENTRIES];
  int32_t list_count;
  int32_t lists_loaded;
  int32_t lists_open;
  int32_t list_chosen;  // 0 allow, 1 block
  char list_allow[64];
  char list_block[64];
  char list_error[256];
  ListChangeRequest list_change;
  int32_t lists_change_request;  // kind 27
  int32_t lists_change_busy;
  int32_t lists_get_request;  // kind 26
  int32_t lists_loading;

  // Bulk operations
  uint64_t picked[APP_BULK_KEYS];
  int32_t picked_count;
  BulkRequest bulk;
  int32_t bulk_request;  // kind 25
  int32_t bulk_busy;
  int32_t bulk_confirm;  // BulkOp awaiting Confirm, 0 none
  char bulk_confirm_text[256];
  char bulk_report[256];

  // Message actions
  MessageAction message_action;
  int32_t message_action_request;  // kind 20
  int32_t message_action_busy;
  uint64_t server_delete_armed_key;  // awaits its confirming click, 0 none
  int32_t compose_mode;              // 0 new, 1 reply, 2 forward
  // Requests to the reading pane's document view
  int32_t doc_copy_request;
  int32_t doc_copy_plain;
  int32_t doc_select_all;
  int32_t doc_selection_start;
  int32_t doc_selection_end;
  int32_t reading_menu_open;

  // Updates
  UpdateInfo update_info;
  int32_t update_info_known;
  int32_t update_check_request;     // kind 23
  int32_t update_download_request;  // kind 24
  int32_t update_busy;
  int32_t update_declined;
  int32_t transfer_check_request;  // kind 33
  int32_t transfer_check_busy;
  int32_t install_pending;
  int32_t transfer_check_failed;
  int32_t install_now;
  int32_t update_countdown_ms;  // -1 while the start-up check runs, -2 done
  char update_status[256];
  int32_t job_cancel_request;
  int64_t job_cancel_value;  // -4: every update download

  // Help and support
  char help_text[APP_BODY_SIZE];
  int32_t help_file_count;
  char help_files[APP_HELP_FILES][256];
  char help_status[256];
  char help_error[256];
  int32_t send_logs_confirm;
  int32_t support_bundle_request;  // kind 28
  int32_t support_busy;
  ComposeRecord support_compose;
  int32_t support_message_pending;

  // Bound text fields (FocusCode order of the table in app_state.cpp)
  TextField search_field;
  TextField compose_to_field;
  TextField compose_body_field;
  TextField compose_subject_field;
  TextField compose_payment_field;
  TextField contact_search_field;
  TextField contact_first_field;
  TextField contact_last_field;
  TextField contact_note_field;
  TextField contact_address_field;
  TextField wallet_amount_field;
  TextField wallet_key_field;
  TextField wallet_memo_field;
  TextField profile_first_field;
  TextField profile_last_field;
  TextField profile_description_field;
  TextField profile_fee_field;
  TextField password_field;
  TextField password_confirm_field;
  TextField setup_key_field;
  TextField titlebar_field;
  TextField list_allow_field;
  TextField list_block_field;
  TextField help_text_field;

  // UI event ring
  UiEventRing ring;

  // Server panel
  ServerPanelState server_panel;
};

// ---------------------------------------------------------------------------
// Life

// 1 when either argument is missing, else 0: zeroes the record (the ring's
// lock is made anew), binds the fields, sets the defaults and fills the
// identity, status, folders and first Inbox page through `ops`.
int32_t app_state_init(AppState* state, const CoreOps* ops);
// The same for a record fresh from a zero-filling allocation whose ring lock
// is already made: it skips zeroing again, which on a new record would write
// every page of its 5 MB.
int32_t app_state_init_zeroed(AppState* state, const CoreOps* ops);
// Clears the one-frame latches; once per frame after the job submission.
void app_state_frame_reset(AppState* state);

// Focus and notices
TextField* text_field_by_code(AppState* state, int32_t code);
TextField* text_field_focused(AppState* state);
void ui_dest_switch(AppState* state, int32_t code);
// The raised notice's pane text, or "".
const char* active_notice_text(const AppState* state);

// Lookup
// The contacts index entry of (serial, class), or null.
const ContactIndexEntry* contacts_index_find(const AppState* state, uint64_t serial_number, uint32_t class_code);
// Where the probe for (serial, class) starts in an index of `capacity` slots
// (a power of two).
uint32_t contacts_index_home(uint64_t serial_number, uint32_t class_code, int32_t capacity);

// Server panel
void server_panel_state_init(ServerPanelState* panel);

// Core progress
// The core progress callback (slots 47 and 48; context: the AppState):
// queues UI_EVENT_CORE_PROGRESS and wakes the GUI through the ring's wake
// target. Any thread.
void app_core_progress(void* context, int32_t first, int32_t second, int32_t third);
