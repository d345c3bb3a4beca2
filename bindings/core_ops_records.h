// The records that cross the core operations table (core_ops.h) between the
// GUI's job runners and a binding. The GUI owns every record (a job result or
// a stack record) and passes a pointer; the binding zeroes an output record,
// fills it field by field and never keeps the pointer. Every binding fills
// the same records.
//
// Texts are fixed-size arrays of UTF-8, always terminated: a text of width n
// holds at most n - 1 characters and is written with str_copy_bounded or a
// bounded print (gui_helpers.h). Counts and flags are 32-bit signed
// unless stated; times are signed seconds since 1970 (local time only when
// printed); amounts in TK are doubles unless stated as units.
//
// Plain memory with no operations; copied by value. Some records are large
// (StatusSummary holds 4,096 pending-send texts): keep them off small stacks.
#pragma once

#include <cstdint>

#include "hosting/hosting_backend.h"  // HostingStatusView, the hosting part of ServerOpReply
#include "kwix/kwix_compose.h"        // ComposeStyles, carried untouched

// Limits of the records.
enum : int {
  CORE_TEXT_SIZE = 256,              // the common text width; failure texts fit in 255 characters
  CORE_MAX_ATTACHMENTS = 32,         // ComposeRecord and MessageDetail
  CORE_MAX_DEPOSIT_FILES = 16,       // WalletActionRequest
  CORE_MAX_BREAKDOWN_LINES = 20,     // CoinBreakdown
  CORE_MAX_STORAGE_CLASSES = 8,      // CoreObjectCapabilities
  CORE_MAX_PENDING_SENDS = 4096,     // StatusSummary
  CORE_MAX_SERVER_ROWS = 64,         // ServerOpReply, each list
  CORE_MAX_ACTION_WALLET_LINES = 2,  // WalletActionResult
  CORE_RECEIPT_NAME_SIZE = 80,       // a receipt file name (slot 33)
  CORE_TIME_LABEL_SIZE = 64,         // time labels
};

// Class codes of IdentityInfo and MessageRow: 1 bit, 2 byte, 3 kilo, 4 mega,
// 5 giga; 0 none, unknown or another class.
enum : int32_t {
  CORE_CLASS_NONE = 0,
  CORE_CLASS_BIT = 1,
  CORE_CLASS_BYTE = 2,
  CORE_CLASS_KILO = 3,
  CORE_CLASS_MEGA = 4,
  CORE_CLASS_GIGA = 5,
};

// GUI folder codes (GuiFolder): what the table's folder arguments carry.
enum GuiFolder : int32_t {
  GUI_FOLDER_INBOX = 0,
  GUI_FOLDER_STARRED = 1,
  GUI_FOLDER_SENT = 2,
  GUI_FOLDER_DRAFTS = 3,
  GUI_FOLDER_ARCHIVE = 4,
  GUI_FOLDER_TRASH = 5,
  GUI_FOLDER_COUNT = 6,
};

// ---------------------------------------------------------------------------
// Identity, folders and messages

// Slot 2.
struct IdentityInfo {
  char address[64];  // class-word form, or "No identity"
  int32_t class_code;
};

// Slot 3: one per GUI folder.
struct FolderCountRow {
  int32_t kind;  // GuiFolder
  char name[64];
  int32_t total;
  int32_t unread;
};

// Slots 4, 5, 6, 51.
struct MessageRow {
  uint64_t id;  // big-endian bytes 8..15 of the message GUID
  char subject[128];
  char body_preview[256];
  char display_address[64];  // the sender; for Sent and Drafts the first recipient
  char sender_address[64];
  char time_label[CORE_TIME_LABEL_SIZE];  // msg_time_label_format
  int64_t sort_time;                      // trashed time for a trashed message, else received time
  int64_t sent_time;                      // received time when no sent time is known
  int32_t sender_class_code;              // as IdentityInfo; 0 unknown
  int32_t unread;
  int32_t starred;
  int32_t not_downloaded;  // 1: only the notification is here; message_action 9 fetches it
  int32_t has_attachments;
  int32_t draft;
  int32_t inbox_fee;  // whole TK
  int32_t gui_folder;
};

// Slot 6. Each tri-state byte: 0 any, 1 required, 2 excluded.
struct MessageFilter {
  uint8_t read;  // 0 any, 1 unread only, 2 read only
  uint8_t starred;
  uint8_t has_attachments;
  uint8_t from_contact;
  uint8_t has_fee;
  int32_t sort;       // 0 date, 1 fee, 2 sender, 3 subject
  int32_t direction;  // 1 ascending, anything else descending
  int32_t unread_first;
};

// Slots 7, 14, 16: the outgoing-message form.
struct ComposeRecord {
  uint64_t draft_id;  // 0 for a new message, else the draft it edits
  // The GUI's own tracking; no binding reads or writes it (slot 14 clears it
  // with the rest of the record).
  char gui_tag[64];
  int32_t gui_words[4];
  // Filled only by slot 14 from a durable send.
  int32_t send_revision;
  int32_t send_flag;
  int32_t saved_as_draft;
  int32_t delivered;
  ComposeStyles styles;
  char to[256];
  char cc[256];
  char subject[128];
  char body[16384];
  int32_t retention_weeks;  // the REST client sends it as "duration"
  int32_t retention_days;
  int32_t attachment_count;  // 0..32; any other count is refused (code 1)
  char attachment_paths[CORE_MAX_ATTACHMENTS][256];
  double payment_amount;  // TK; 0 for none, else at least 500
  uint8_t payment_purpose;
  // Slot 16 only, set by the caller on its own copy for the call (never
  // kept): told the bytes of the draft's attachment copies made so far and
  // their total between chunks; zero stops the save, which is then undone.
  // Null: not told. A binding that copies nothing ignores it.
  int32_t (*draft_copy_progress)(void* user, int64_t done, int64_t total);
  void* draft_copy_user;
};

// Slot 8.
struct TaskStatus {
  int32_t state;  // 0 running or unknown, 1 finished with success, 2 failed
  int32_t progress;
  char message[256];
  char result[7424];  // the task's result data, as the core stores it
};

// One attachment of a MessageDetail.
struct AttachmentRow {
  char name[256];
  char size[64];     // "%.1f MB", "%lld B" or "%.0f KB", " | flagged" appended when dangerous
  int32_t progress;  // 100 when listed
  int64_t attachment_id;
  int64_t size_bytes;
  int32_t dangerous;
  char file_path[256];
};

// Slot 17.
struct MessageDetail {
  char document_path[1200];  // the stored message document; empty when the binding has none
  uint64_t id;
  char subject[128];
  char body[16384];
  char from[64];  // display copy of the sender
  char sender_address[64];
  char to[128];  // recipients joined by ", "
  char cc[128];
  char time_label[CORE_TIME_LABEL_SIZE];
  int32_t sender_class_code;
  char read_state[64];  // "Unread" or empty
  char payment_line[64];
  char storage_line[64];
  int32_t core_flags;  // copied from the core's message record
  int32_t has_payment;
  int32_t payment_state;  // 1 claimed, 3 refunded, other values open
  int32_t unclaimed;
  int32_t has_server_objects;  // Sent: stored objects of the message are still on the servers
  int32_t attachment_count;  // 0..32
  AttachmentRow attachments[CORE_MAX_ATTACHMENTS];
};

// Slots 52, 63, 64: a received notification whose message is not downloaded.
struct CoreNotificationRow {
  uint64_t id;    // from the GUID, as message ids
  char guid[40];  // 32 hexadecimal digits
  char sender_address[64];
  int64_t sort_time;          // pending list: the notification's time; trashed lists: when trashed
  int64_t notification_time;  // trashed lists only; 0 in the pending list
  int32_t total_size;
  int32_t download_failed;
  int32_t unavailable;
  char time_label[CORE_TIME_LABEL_SIZE];  // of the notification's time
  // Detail block (slot 52).
  int32_t detail_present;
  int32_t download_activity;  // 0 none
  int32_t failed_attempts;
  int64_t first_failed_time;
  int32_t stored_value_a;  // copied from the stored notification record
  int32_t stored_value_b;
  int32_t stored_type;
  char detail_address[64];
};

// Slot 50: MessageActionRequest.action.
enum : int32_t {
  MESSAGE_ACTION_READ = 1,  // value 1 read, 0 unread
  MESSAGE_ACTION_STAR = 2,  // value 1 starred, 0 not
  MESSAGE_ACTION_MOVE = 3,  // to target_gui_folder
  MESSAGE_ACTION_TRASH = 4,
  MESSAGE_ACTION_DELETE = 5,
  MESSAGE_ACTION_CLAIM_PAYMENT = 6,
  MESSAGE_ACTION_MARK_REFUNDED = 7,
  MESSAGE_ACTION_DELETE_FROM_SERVERS = 8,
  MESSAGE_ACTION_DOWNLOAD_NOW = 9,
};

struct MessageActionRequest {
  int32_t action;
  uint64_t message_id;
  int32_t current_gui_folder;
  int32_t target_gui_folder;
  int32_t value;
};

// ---------------------------------------------------------------------------
// Contacts

// Slot 25.
struct ContactRow {
  int64_t serial_number;
  int32_t denomination;
  char first_name[64];
  char last_name[64];
  char address[64];
  char description[256];
  char class_text[64];
  int32_t favourite;
  int32_t trust_level;
  int32_t send_count;
  int32_t name_prompt_suppressed;
  char display_name[128];
};

// Slot 26: the array is allocated by the binding with malloc and freed by the
// caller with free.
struct ContactIndexEntry {
  int64_t serial_number;
  int32_t denomination;
  int32_t name_prompt_suppressed;
  char display_name[128];
};

// Slot 27.
struct ContactInput {
  int64_t serial_number;
  int32_t denomination;  // below 0 for none
  char class_text[64];
  char first_name[64];
  char last_name[64];
  char description[256];
};

// Slot 30.
struct AddressRef {
  int64_t serial_number;  // above 0
  int32_t class_index;    // 0..4
};

// ---------------------------------------------------------------------------
// Wallets, transactions and receipts

// Slots 31, 32. Its first two fields are the wallet argument of
// wallet_transaction_row_parse.
struct WalletRow {
  char name[64];
  char path[256];
  int32_t online;  // the core's network transport was up when listed
};

// Slot 32: one line of a wallet's transaction list.
struct TransactionRow {
  char wallet_name[64];
  char wallet_path[256];
  char symbol[8];
  char task_id[64];
  char date[32];
  char description[64];  // "Transaction" when the list has none
  char memo[256];
  double deposit;  // TK
  double withdraw;
  double balance;
  int32_t core_flags;  // copied from the core's row
  int64_t time;        // transaction_date_key of the date text
};

struct CoinBreakdownLine {
  double denomination_value;  // TK
  int32_t coin_count;
};

// The last part of BalanceInfo; the only part slot 36 writes.
struct CoinBreakdown {
  int32_t line_count;  // 0..20
  CoinBreakdownLine lines[CORE_MAX_BREAKDOWN_LINES];
};

// Slots 35, 36.
struct BalanceInfo {
  char wallet_name[64];
  char wallet_path[256];
  int32_t online;
  double total_value;  // TK
  int32_t total_notes;
  int32_t bank_notes;
  int32_t fracked_notes;
  int32_t limbo_notes;
  double bank_value;
  double fracked_value;
  double limbo_value;
  CoinBreakdown breakdown;
};

// Slot 37: WalletActionRequest.action.
enum : uint32_t {
  WALLET_ACTION_DEPOSIT_FILES = 1,
  WALLET_ACTION_DEPOSIT_FOLDER = 2,
  WALLET_ACTION_LOCKER_DOWNLOAD = 3,  // add funds from a locker
  WALLET_ACTION_EXPORT = 4,
  WALLET_ACTION_LOCKER_FILL = 5,  // put coins into a locker
  WALLET_ACTION_AUTHENTICATE = 6,
  WALLET_ACTION_BACKUP = 7,
};

struct WalletActionRequest {
  uint32_t action;
  int32_t file_count;  // action 1
  char file_paths[CORE_MAX_DEPOSIT_FILES][256];
  char folder[256];     // deposit folder (action 2), backup destination (action 7)
  char locker_key[32];  // actions 3 and 5
  double amount;        // TK; actions 4 and 5
  char memo[256];       // deposits
};

struct WalletActionLine {
  char name[16];
  double value_a;
  double value_b;
  int32_t coin_count;
};

// Slot 37.
struct WalletActionResult {
  int32_t action;
  int32_t done;
  char headline[256];
  char detail[256];
  char short_result[32];      // an export's or locker's reference
  char path[256];             // the deposit's note or the backup's path
  int32_t wallet_line_count;  // 0..2
  WalletActionLine wallet_lines[CORE_MAX_ACTION_WALLET_LINES];
};

// Slot 38: coins of an older program found on the computer.
struct LegacyWalletRow {
  char program[48];
  char wallet[128];
  char folder[16];
  char path[256];
  int32_t coin_count;
};

// ---------------------------------------------------------------------------
// Directory and lists

// Slots 39, 40.
struct DirectoryUser {
  int32_t registered;
  int32_t denomination;
  int64_t serial_number;
  char first_name[64];
  char last_name[64];
  char description[256];
  char inbox_fee[24];  // TK; "0" for none
  int32_t first_symbol;
  int32_t second_symbol;
  int32_t class_rejection;
  int32_t pass_count;
  int64_t created_time;
};

// Slot 41 (input): the user's own record. Read: names, description, inbox
// fee (empty counts as "0"), both symbols, class rejection and pass count;
// the registered flag, denomination, serial number and created time are
// ignored.
typedef DirectoryUser DirectoryProfile;

// Slot 42.
struct DirectorySearchRow {
  int64_t serial_number;
  int32_t denomination;
  char first_name[64];
  char last_name[64];
  char description[256];
  char address[64];
  char inbox_fee[24];
};

// Slot 57.
struct CoreHylListEntry {
  int32_t denomination;
  int64_t serial_number;
  char list_type[8];  // "white" or "black"
  char address[64];
};

// ---------------------------------------------------------------------------
// Setup, updates and status

// Slot 46.
struct SetupStatus {
  char disclaimer[4096];
  char program[64];
  char current_version[32];
  char latest_version[32];
  int32_t update_available;
  int32_t update_required;
  int32_t on_usb;       // portable installation
  char root_path[256];  // the data folder
  int32_t login_required;
  int32_t key_set;
  int32_t encrypted_file_count;
  int32_t plaintext_file_count;
  int64_t further_scan_count;
  // "registry_error", "unconfirmed", "candidate", "confirmed",
  // "establishing_ready" or "none".
  char key_state[32];
  int32_t identity_present;
  char identity_address[64];
  int32_t can_finish;
  int32_t identity_exists;
  char mail_wallet_path[256];
  char wallets_folder[256];
  char themes_folder[256];
  char server_folder[256];
};

// Slot 49: SetupActionRequest.action.
enum : uint32_t {
  SETUP_ACTION_LOAD_PASSWORD = 1,
  SETUP_ACTION_ENCRYPT = 2,
  SETUP_ACTION_PROVISION_IDENTITY = 3,
  SETUP_ACTION_HEAL_IDENTITY = 4,
  SETUP_ACTION_LOCKER_DOWNLOAD = 5,
  SETUP_ACTION_DECRYPT = 6,
  SETUP_ACTION_OPEN_OFFLINE = 7,
  SETUP_ACTION_LOCK_NOW = 8,
};

struct SetupActionRequest {
  uint32_t action;
  char first[256];   // the password for action 1
  char second[256];  // the locker key for action 5
};

// Slot 55.
struct UpdateInfo {
  int32_t success;
  char program[64];
  char current_version[32];
  char latest_version[32];
  int32_t update_available;
  char message[256];
  int32_t staged_available;
  char staged_version[32];
  char package_path[256];
  char sha256[72];  // 64 hexadecimal digits
  int64_t staged_size;
};

// Slot 1: the status bar's summary.
struct StatusSummary {
  int32_t locked;
  int32_t password_unconfirmed;
  int32_t nodes_answering;
  int32_t node_total;  // 25
  int32_t mail_servers_reachable;
  int32_t mail_servers_total;
  int32_t coin_files_encrypted;
  int32_t mail_wallet_value;  // whole TK
  char staked_label[64];
  char node_label[64];    // such as "KALDU %d/%d"
  char server_label[64];  // such as "Ombrix %d/%d servers"
  int32_t unfinished_send_count;
  int32_t second_send_count;
  char first_unfinished_send[64];
  int32_t pending_send_count;
  char pending_sends[CORE_MAX_PENDING_SENDS][64];
  char pending_line[64];
  char coin_label[64];
  char wallet_label[64];
  char lockers_label[64];
  uint32_t node_answer_mask;  // bit n for node n
  uint32_t mail_server_mask;
  int32_t coin_file_counts[4];
  char coin_security_summary[256];
  char coin_security_detail[4096];
  char first_wallet_path[256];
  int32_t health_state;
  char health_text[128];
  // 1 while another Ombrix on this machine receives for this mailbox's
  // identity, so this process does not receive at all.
  int32_t other_instance_receives;
  // Coins of an interrupted locker upload that the start found in their
  // locker, with its code to keep; "" for none.
  char locker_note[1024];
  // The largest attachment the core takes, in bytes; 0 when the binding
  // does not say (its send and draft save still refuse a larger one).
  uint64_t max_attachment_bytes;
};

// ---------------------------------------------------------------------------
// Object transfers

struct CoreStorageClass {
  int32_t class_id;
  int32_t media_type;
  int64_t largest_object_bytes;
  int64_t available_bytes;
};

// Slot 19.
struct CoreObjectCapabilities {
  int32_t node_index;
  int32_t lowest_protocol;
  int32_t highest_protocol;
  int64_t preferred_chunk_bytes;
  int64_t largest_chunk_bytes;
  int64_t most_active_transfers;
  int64_t most_parallel_ranges;
  int64_t largest_object_bytes;
  int32_t payment_mode;
  int32_t storage_class_count;  // 0..8
  CoreStorageClass storage_classes[CORE_MAX_STORAGE_CLASSES];
};

// Slot 20.
struct ObjectUploadRequest {
  char source_path[256];
  int32_t node_index;
  int32_t file_type;
  int32_t storage_class;
  int64_t retention_seconds;
};

// Slot 21.
struct ObjectDownloadRequest {
  char object_id[40];  // 32 hexadecimal digits
  char destination_path[256];
  int32_t node_index;
  int32_t file_type;
  int64_t generation;
};

// Slots 20 to 24.
struct ObjectTransferInfo {
  char operation_id[40];
  char task_id[64];
  char direction[16];
  char state[24];
  int32_t node_index;
  char object_id[40];
  int32_t file_type;
  int64_t total_bytes;
  int64_t completed_bytes;
  int32_t progress;  // percent
  int32_t cancel_requested;
  char error[256];
  char path[256];  // destination of a download, source of an upload
};

// ---------------------------------------------------------------------------
// Server registry and hosting (the server handler, slots 61 and 62)

// The withdrawal debt of the hosting side (kinds 20 and 21): the owed
// directory withdrawals of identities this computer once published.
enum : int32_t {
  SERVER_DEBT_KIND_LIST = 20,
  SERVER_DEBT_KIND_ABANDON = 21,  // carried out with confirmation 1 and origin "GUI"
  SERVER_DEBT_ROWS_MAX = 16,       // rows a reply shows; one more tells a cut list
  SERVER_DEBT_AUDIT_MAX = 6,       // audit rows a reply shows, newest first
  SERVER_DEBT_WALLETS_SIZE = 512,
  SERVER_DEBT_ERROR_SIZE = 160,
  SERVER_DEBT_ORIGIN_SIZE = 8,
};

// One identity kind 21 is to abandon, with the wallet folder its row named
// (where its coin is looked for once more).
struct ServerDebtTarget {
  int32_t dn;
  uint32_t sn;
  char wallets[SERVER_DEBT_WALLETS_SIZE];
};

// Request kinds 1..21: registry kinds 1..6, hosting kinds 7..19, the
// withdrawal debt 20 (list) and 21 (abandon, then list).
struct ServerOpRequest {
  int32_t kind;
  int64_t expected_revision;  // of the server row shown; the hosting kinds: the hosting revision
  char server_key[64];        // registry id in decimal, or "d:%lu:%d" for kind 6
  char address[64];           // kind 2
  char host[256];             // kind 2
  int32_t port;               // kind 2
  int32_t select;             // kind 3: 1 select for uploads, 0 deselect
  int32_t acknowledged;       // kind 3; the hosting kinds read their own value here
  // Hosting kinds 7..19.
  char storage_folder[256];
  int32_t hosting_port;
  int32_t access;
  int32_t hosting_value_a;
  int32_t hosting_value_b;
  int32_t advertise;
  char public_ip_override[64];
  char public_ip_alternate[64];
  char hosting_text[256];
  int64_t acknowledged_assessment;  // kind 3
  int32_t debt_count;               // kind 21: targets, 0..16
  ServerDebtTarget debt_targets[SERVER_DEBT_ROWS_MAX];
};

struct ServerRow {
  char server_key[64];  // registry id in decimal, or "d:%lu:%d" for a discovered server
  char name[64];
  char host[256];
  char resolved_address[64];
  int64_t revision;
  int32_t port;
  int32_t second_endpoint_value;
  int32_t connection_state;  // 1 last test succeeded, 0 it failed, -1 never tested
  int32_t key_unregistered;
  char status[128];  // last error, or "Reported endpoint; not tested"
  // SERVER_REPORT_* bits telling which report values below are present.
  uint32_t report_presence;
  int64_t upload_bps;
  int64_t download_bps;
  int64_t storage_bytes;
  int64_t present_time;
  int32_t jurisdiction;
  char version[65];
};

enum : uint32_t {
  SERVER_REPORT_UPLOAD = 0x01,
  SERVER_REPORT_DOWNLOAD = 0x02,
  SERVER_REPORT_STORAGE = 0x04,
  SERVER_REPORT_JURISDICTION = 0x08,
  SERVER_REPORT_PRESENT_TIME = 0x10,
};

// One owed withdrawal (kinds 20 and 21).
struct ServerDebtRow {
  int32_t dn;  // 3..5
  uint32_t sn;
  int32_t nodes_pending;  // directory nodes that have not confirmed, 0..25
  int32_t attempts;
  int64_t retry_at;  // Unix seconds, 0 none
  char wallets[SERVER_DEBT_WALLETS_SIZE];
  char last_error[SERVER_DEBT_ERROR_SIZE];
  int32_t is_current;    // the hosting row's own identity
  int32_t coin_present;  // 1 in a wallet, 0 not, -1 could not tell
};

struct ServerDebtAudit {
  int32_t dn;
  uint32_t sn;
  int64_t utc;
  char origin[SERVER_DEBT_ORIGIN_SIZE];
};

// What kind 21 did with one target.
enum : int32_t {
  SERVER_DEBT_ABANDONED = 1,
  SERVER_DEBT_COIN_PRESENT = 2,  // its coin is back: not abandoned
  SERVER_DEBT_COIN_UNKNOWN = 3,  // the wallet could not be checked: not abandoned
  SERVER_DEBT_REFUSED = 4,       // the hosting side refused; `message` says why (may be empty)
};

struct ServerDebtOutcome {
  int32_t dn;
  uint32_t sn;
  int32_t outcome;  // SERVER_DEBT_*
  char message[256];
};

// The debt section of a reply to kinds 20 and 21. `present` is set once the
// handler got to the records; `read_failed` when hosting.sqlite could not
// be read (a data folder without it has nothing owed). Kind 21's outcomes
// come before the list read after them.
struct ServerDebtSection {
  int32_t present;
  int32_t read_failed;
  int32_t maintenance;  // an update or migration was in progress at the read
  int32_t truncated;    // more than 16 owed
  int32_t count;        // 0..16
  ServerDebtRow rows[SERVER_DEBT_ROWS_MAX];
  int32_t audit_count;  // 0..6
  ServerDebtAudit audit[SERVER_DEBT_AUDIT_MAX];
  int32_t outcome_count;  // 0..16
  ServerDebtOutcome outcomes[SERVER_DEBT_ROWS_MAX];
};

// The registry kinds fill the lists, summary and confirmation; the hosting
// kinds (7..19) fill `hosting` (the hosting status view with the component
// status) with its present and header words; the debt kinds (20, 21) fill
// `debt`. `message` is every kind's failure text.
struct ServerOpReply {
  int32_t registry_present;
  int32_t discovery_present;
  int32_t hosting_present;
  int32_t registry_section;   // 1, set with the registry list
  int32_t discovery_section;  // 1, set with the discovery list
  int32_t hosting_header_a;   // the hosting glue sets 1
  int32_t hosting_header_b;   // the hosting glue sets 3
  int32_t registry_count;     // 0..64
  int32_t discovered_count;   // 0..64
  ServerRow registry_rows[CORE_MAX_SERVER_ROWS];
  ServerRow discovered_rows[CORE_MAX_SERVER_ROWS];
  HostingStatusView hosting;
  int32_t registry_revision;
  char summary[256];  // the browse result
  char message[256];  // the failure text of every kind
  int32_t confirmation_needed;
  int64_t assessment_to_confirm;
  int32_t server_busy;  // a test met a busy or timed-out server
  ServerDebtSection debt;  // kinds 20 and 21
};
