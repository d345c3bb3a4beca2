// The core operations table: the single seam between the desktop window and
// the mail core. The GUI never calls the core directly; each job calls one
// slot of one CoreOps table, which a binding (in-process, REST client or
// sample data) fills once at start-up and the GUI keeps for the life of the
// process. The null binding stands in while the real one connects.
//
// Layout (kept: callers index slots by number): 65 pointer-sized words, word 0
// the binding's state, slot n at word n. An empty slot is a feature that the
// binding does not offer: callers test it before calling and report the
// feature as unavailable.
//
// Calling contract of every operation:
//  - `state` first, as the table holds it;
//  - a text argument is a pair (buffer, size in bytes): with both given the
//    binding empties the buffer, writes its own success or failure text and
//    always terminates it (cut when longer); null or size 0 means no text;
//  - a list operation takes a row array, its room (max, at least 1) and an out
//    count, empties the array first and never writes more than max rows;
//  - a missing required pointer or a max below 1 answers CORE_CODE_REFUSED
//    without touching the core.
//
// Threads: the GUI calls its table from one job thread, one call at a time;
// the null table is called on the main thread before the job thread starts.
// Binding states are not locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops_records.h"

// What every operation answers (32-bit). Stable: the REST replies and the
// GUI's runners rely on these values.
typedef int32_t CoreCode;
enum : int32_t {
  CORE_CODE_DONE = 0,
  CORE_CODE_REFUSED = 1,      // missing argument, count below 1, or values the core refused
  CORE_CODE_UNAVAILABLE = 2,  // not available in this binding; no text of the binding's own
  CORE_CODE_NOT_FOUND = 3,    // not found, or cancelled by the user
  CORE_CODE_NO_MEMORY = 4,    // out of memory while building a result list; no text
  CORE_CODE_FAILED = 5,       // the failure is in the state's last error text
  CORE_CODE_BUSY = 6,         // send queue locked elsewhere, or a stale revision; try again
};

enum : int {
  CORE_OPS_WORDS = 65,  // state + 64 slots
  CORE_LAST_ERROR_SIZE = 256,
  CORE_MESSAGE_ID_MEMORY = 192,  // message ids the in-process binding remembers
};

// Slot limits (rows a list operation returns at most).
enum : int32_t {
  CORE_FOLDER_ROWS_MAX = 6,
  CORE_MESSAGE_ROWS_MAX = 64,
  CORE_CONTACT_ROWS_MAX = 256,
  CORE_WALLET_ROWS_MAX = 8,
  CORE_TRANSACTION_ROWS_MAX = 100,
  CORE_LEGACY_ROWS_MAX = 64,
  CORE_SEARCH_ROWS_MAX = 32,
  CORE_HYL_ROWS_MAX = 64,
  CORE_PASSPHRASE_SIZE_MIN = 72,
};

// Texts shared by the bindings.
#define CORE_TEXT_NO_IDENTITY "No identity"
#define CORE_TEXT_UNKNOWN_MESSAGE_ID "message id not in the last list"

// Last error. A binding whose state word is not null starts its state with
// this header; every failed operation (CORE_CODE_FAILED, and REFUSED or
// NOT_FOUND where the slot says so) overwrites it.
struct CoreBindingHeader {
  char last_error[CORE_LAST_ERROR_SIZE];
};

// ---------------------------------------------------------------------------
// Slot types (arguments after `state`, in order)

// Slot 18's progress: called with (0, 0) before the download, by the core
// while it runs, and with (done, max(done, 1)) at the end. Non-zero goes on,
// zero cancels.
typedef int32_t (*CoreAttachmentProgressFn)(void* user, int64_t done, int64_t total);
// Slots 47/48: the GUI's progress function, called on the job thread inside
// the operation that reports progress.
typedef void (*CoreProgressFn)(void* user, int32_t step, int32_t total, int32_t value);
// Slots 61/62: the server registry and hosting handler.
typedef CoreCode (*CoreServerHandlerFn)(void* context, const ServerOpRequest* request, ServerOpReply* reply);

typedef char CoreReceiptName[CORE_RECEIPT_NAME_SIZE];

struct CoreOps {
  void* state;  // word 0: handed unchanged to every operation

  // 1..6 status, identity, folders and message lists
  CoreCode (*status_summary)(void* state, StatusSummary* out);
  CoreCode (*identity_get)(void* state, IdentityInfo* out);
  CoreCode (*folder_counts)(void* state, FolderCountRow* rows, int32_t max, int32_t* count);
  CoreCode (*messages_list)(void* state, int32_t folder, MessageRow* rows, int32_t max, int32_t* count);
  CoreCode (*messages_list_sorted)(void* state, int32_t folder, int32_t offset, int32_t sort, MessageRow* rows,
                                   int32_t max, int32_t* count);
  // `total` may be null; set to -1 first.
  CoreCode (*messages_query)(void* state, int32_t folder, int32_t offset, const MessageFilter* filter,
                             const char* search, MessageRow* rows, int32_t max, int32_t* count, int32_t* total);

  // 7..16 send, tasks, send-queue controls, drafts
  CoreCode (*send_message)(void* state, const ComposeRecord* form, char* task_id, size_t task_id_size, char* text,
                           size_t text_size);
  CoreCode (*task_status)(void* state, const char* task_id, TaskStatus* out);
  CoreCode (*send_cancel)(void* state, const char* task_id, char* text, size_t text_size);
  CoreCode (*send_task_ack_done)(void* state, const char* task_id);
  CoreCode (*send_task_state)(void* state, const char* task_id, int32_t* cancellable, int32_t* durable);
  CoreCode (*send_stop)(void* state, const char* task_id, int32_t* already_delivered);
  CoreCode (*send_retry_now)(void* state, const char* task_id, int32_t revision);
  CoreCode (*send_pending_text)(void* state, const char* task_id, ComposeRecord* form, char* text, size_t text_size,
                                char* time_label /* 64 bytes */, int32_t* servers_done, int32_t* server_count,
                                int32_t* stuck);
  CoreCode (*send_error_text)(void* state, const char* task_id, char* text, size_t text_size);
  // `draft_id` may be null.
  CoreCode (*draft_save)(void* state, const ComposeRecord* form, uint64_t* draft_id, char* text, size_t text_size);

  // 17, 18 message and attachment reads
  CoreCode (*message_get)(void* state, uint64_t message_id, MessageDetail* out);
  CoreCode (*attachment_download)(void* state, uint64_t message_id, int64_t attachment_id, const char* file_name,
                                  const char* folder, CoreAttachmentProgressFn progress, void* progress_user,
                                  char* path, size_t path_size, char* text, size_t text_size);

  // 19..24 object transfers
  CoreCode (*object_capabilities)(void* state, int32_t node_index, CoreObjectCapabilities* out, char* text,
                                  size_t text_size);
  CoreCode (*object_upload)(void* state, const ObjectUploadRequest* request, ObjectTransferInfo* out, char* text,
                            size_t text_size);
  CoreCode (*object_download)(void* state, const ObjectDownloadRequest* request, ObjectTransferInfo* out, char* text,
                              size_t text_size);
  CoreCode (*object_status)(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                            size_t text_size);
  CoreCode (*object_resume)(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                            size_t text_size);
  CoreCode (*object_cancel)(void* state, const char* operation_id, ObjectTransferInfo* out, char* text,
                            size_t text_size);

  // 25..30 contacts
  CoreCode (*contacts_list)(void* state, int32_t popular, ContactRow* rows, int32_t max, int32_t* count);
  // *entries is malloc'd by the binding and freed by the caller; null when
  // there is no mail store.
  CoreCode (*contacts_index)(void* state, ContactIndexEntry** entries, int32_t* count);
  CoreCode (*contact_create)(void* state, const ContactInput* input, char* text, size_t text_size);
  CoreCode (*contact_delete)(void* state, uint32_t serial_number, char* text, size_t text_size);
  CoreCode (*contact_favorite)(void* state, uint32_t serial_number, int32_t favourite, char* text, size_t text_size);
  CoreCode (*address_never_ask)(void* state, const AddressRef* address, char* text, size_t text_size);

  // 31..38 wallets, transactions, receipts, balance, wallet actions
  CoreCode (*wallets_list)(void* state, WalletRow* rows, int32_t max, int32_t* count);
  CoreCode (*wallet_transactions)(void* state, const WalletRow* wallet, int32_t limit, TransactionRow* rows,
                                  int32_t max, int32_t* count);
  CoreCode (*receipts_list)(void* state, const char* wallet_path, CoreReceiptName* names, int32_t max, int32_t* count);
  CoreCode (*receipt_get)(void* state, const char* wallet_path, const char* file_name, char* content,
                          size_t content_size, char* text, size_t text_size);
  // Null or empty wallet path: the Default wallet.
  CoreCode (*wallet_balance)(void* state, const char* wallet_path, BalanceInfo* out);
  CoreCode (*wallet_show_coins)(void* state, const char* wallet_path, BalanceInfo* out);
  CoreCode (*wallet_action)(void* state, const WalletActionRequest* request, WalletActionResult* out);
  CoreCode (*legacy_wallet_scan)(void* state, LegacyWalletRow* rows, int32_t max, int32_t* count, int32_t* counter_a,
                                 int32_t* counter_b);

  // 39..42 directory
  CoreCode (*directory_user_get)(void* state, int32_t denomination, uint64_t serial_number, DirectoryUser* out,
                                 char* text, size_t text_size);
  CoreCode (*directory_local_lookup)(void* state, int32_t denomination, uint64_t serial_number, DirectoryUser* out);
  CoreCode (*directory_profile_post)(void* state, const DirectoryProfile* profile, int32_t* nodes_stored, char* text,
                                     size_t text_size);
  CoreCode (*directory_search)(void* state, const char* first_name, const char* last_name, DirectorySearchRow* rows,
                               int32_t max, int32_t* count, char* text, size_t text_size);

  // 43..46 security, pass phrase, status snapshot
  void (*security_op_cancel)(void* state);
  int32_t (*security_op_progress)(void* state);  // percent
  CoreCode (*random_passphrase)(void* state, char* out, size_t size /* at least 72 */);
  CoreCode (*status_snapshot)(void* state, SetupStatus* out, char* text, size_t text_size);

  // 47, 48 the GUI's progress pair (not operations)
  CoreProgressFn progress_callback;
  void* progress_context;

  // 49..60 setup, mail actions, search, notifications, sync, drafts, updates,
  // lists, support
  CoreCode (*setup_action)(void* state, const SetupActionRequest* request, char* text, size_t text_size);
  CoreCode (*message_action)(void* state, const MessageActionRequest* request, char* text, size_t text_size);
  CoreCode (*messages_search)(void* state, const char* query, MessageRow* rows, int32_t max, int32_t* count);
  CoreCode (*notifications_list)(void* state, CoreNotificationRow* rows, int32_t max, int32_t* count);
  CoreCode (*sync_now)(void* state, int32_t* downloaded);  // `downloaded` may be null
  CoreCode (*draft_create)(void* state, const char* subject, const char* body, char* text, size_t text_size);
  CoreCode (*update_check)(void* state, UpdateInfo* out, char* text, size_t text_size);
  CoreCode (*update_download)(void* state, char* task_id, size_t task_id_size, char* text, size_t text_size);
  CoreCode (*hyl_list_get)(void* state, CoreHylListEntry* rows, int32_t max, int32_t* count, char* text,
                           size_t text_size);
  // list_type "white" or "black".
  CoreCode (*hyl_list_set)(void* state, int32_t denomination, uint32_t serial_number, const char* list_type, char* text,
                           size_t text_size);
  CoreCode (*hyl_list_remove)(void* state, int32_t denomination, uint32_t serial_number, char* text, size_t text_size);
  CoreCode (*support_bundle)(void* state, char* path, size_t path_size, char* text, size_t text_size);

  // 61, 62 the server handler pair (not operations)
  CoreServerHandlerFn server_handler;
  void* server_context;

  // 63, 64 trashed notifications; `total` may be null
  CoreCode (*trashed_tells_list)(void* state, int32_t offset, CoreNotificationRow* rows, int32_t max, int32_t* count,
                                 int32_t* total);
  CoreCode (*trashed_tells_list_ex)(void* state, int32_t offset, int32_t oldest_first, CoreNotificationRow* rows,
                                    int32_t max, int32_t* count, int32_t* total);
};

// ---------------------------------------------------------------------------
// Table set-up

// The null binding: no state; slots 1, 2 and 17 answer CORE_CODE_UNAVAILABLE
// and touch nothing; slots 3 and 4 set the out count to 0 (when given) and
// answer CORE_CODE_UNAVAILABLE; every other slot and both callback pairs are
// empty. Nothing happens for a null table.
void null_core_ops_init(CoreOps* ops);

// Writes a handler and its context into slots 61 and 62; nothing for a null
// table.
void core_ops_set_server_handler(CoreOps* ops, CoreServerHandlerFn handler, void* context);

// ---------------------------------------------------------------------------
// Last error

// The last error text of the binding that filled the table: its state's
// CoreBindingHeader. "" for a null table or an empty state word. The text
// lives as long as the binding's state and changes with its next failure.
const char* core_ops_last_error(const CoreOps* ops);

// Overwrites the header's last error with `text` (null gives ""), cut to 255
// characters. Nothing for a null header.
void core_binding_set_last_error(CoreBindingHeader* header, const char* text);
// Writes `value` (null gives "") into an operation's text pair, cut to fit;
// nothing for a null text or size 0.
void core_text_set(char* text, size_t size, const char* value);
// Marks `out` as a registered user's record with these numbers and texts
// (cut to fit); its other fields are left as they are.
void core_directory_user_found(DirectoryUser* out, int32_t denomination, int64_t serial_number, const char* first_name,
                               const char* last_name, const char* description);
