// Reply readers: each turns one JSON reply of the core's REST interface into
// the records the GUI's table uses (core_ops_records.h), so the GUI sees the
// same records from the REST client as from the in-process binding. Plus the
// request-side form encoder of a message to send and the base64 forms of a
// directory description.
//
// Every reader is a plain function of the reply text: it parses (rest_json.h),
// fills the caller's record, releases the document and answers a CoreCode:
// CORE_CODE_REFUSED for a missing required argument (no text, no record, a
// capacity below 1), CORE_CODE_FAILED when the reply does not parse, failed
// or lacks what the reader needs, CORE_CODE_DONE otherwise;
// CORE_CODE_NOT_FOUND where stated. A row count, when asked for, is set to 0
// first. Every text copied is cut to its field and terminated; nothing
// written points into the document. No state; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/rest_json.h"

// ---------------------------------------------------------------------------
// Mail replies

// Called for each list row whose reply object has an email id; the text is
// valid only during the call.
typedef void (*RestMessageRowFn)(void* context, uint64_t row_id, const char* email_id);

CoreCode rest_parse_identity(const char* text, IdentityInfo* out);
CoreCode rest_parse_folder_counts(const char* text, FolderCountRow* rows, int32_t max, int32_t* count);
CoreCode rest_parse_message_list(const char* text, int64_t now, MessageRow* rows, int32_t max, int32_t* count,
                                 RestMessageRowFn on_row, void* context);
// Sets *count only when the root's first "total_in_folder" is an integer;
// CORE_CODE_DONE whenever the text parses.
CoreCode rest_parse_total_in_folder(const char* text, int32_t* count);
// A list page and its folder total from one parse: as rest_parse_message_list,
// and when the rows are read, *total (when given) as rest_parse_total_in_folder
// sets it.
CoreCode rest_parse_message_page(const char* text, int64_t now, MessageRow* rows, int32_t max, int32_t* count,
                                 int32_t* total, RestMessageRowFn on_row, void* context);
CoreCode rest_parse_message(const char* text, int64_t now, MessageDetail* out);
// Fills the attachment list of a message read before; CORE_CODE_REFUSED (rows
// kept) when the reply holds more than 32.
CoreCode rest_parse_attachments(const char* text, MessageDetail* out);
CoreCode rest_parse_notifications(const char* text, int64_t now, CoreNotificationRow* rows, int32_t max,
                                  int32_t* count);

// ---------------------------------------------------------------------------
// Object transfers, wallets and receipts

CoreCode rest_parse_object_capabilities(const char* text, CoreObjectCapabilities* out, char* message,
                                        size_t message_size);
CoreCode rest_parse_transfer_info(const char* text, ObjectTransferInfo* out, char* message, size_t message_size);
// Does not clear: on failure the caller's record is unchanged.
CoreCode rest_parse_balance(const char* text, BalanceInfo* out, char* message, size_t message_size);
CoreCode rest_parse_coin_breakdown(const char* text, CoinBreakdown* out);
// Actions 1..7 as WalletActionRequest. The record receives: headline = the
// reply's message (or the failure text), detail = the summary line,
// short_result = the locker key, path = the task id (a backup: where it was
// written).
CoreCode rest_parse_wallet_action(const char* text, int32_t action, WalletActionResult* out);
// Appends the grade counts and value of a reply object to `buffer`.
void rest_parse_grade_result(const RestJsonValue* object, char* buffer, size_t size);
CoreCode rest_parse_wallets(const char* text, WalletRow* rows, int32_t max, int32_t* count);
CoreCode rest_parse_transactions(const char* text, const WalletRow* wallet, TransactionRow* rows, int32_t max,
                                 int32_t* count);
CoreCode rest_parse_receipts(const char* text, CoreReceiptName* names, int32_t max, int32_t* count);
CoreCode rest_parse_receipt(const char* text, char* content, size_t content_size, char* message,
                            size_t message_size);

#define REST_TEXT_BACKUP_WRITTEN "Backup written"
#define REST_TEXT_RECEIPT_NO_CONTENT "Receipt has no content"

// ---------------------------------------------------------------------------
// Contacts and directory

CoreCode rest_parse_contacts(const char* text, ContactRow* rows, int32_t max, int32_t* count);
// *entries comes from malloc (null first, and for an empty list); the caller
// frees it. CORE_CODE_NO_MEMORY when it cannot be had.
CoreCode rest_parse_contact_index(const char* text, ContactIndexEntry** entries, int32_t* count);
// CORE_CODE_NOT_FOUND for a failure naming an unregistered user, only with a
// message buffer.
CoreCode rest_parse_directory_user(const char* text, DirectoryUser* out, char* message, size_t message_size);
CoreCode rest_parse_directory_search(const char* text, DirectorySearchRow* rows, int32_t max, int32_t* count,
                                     char* message, size_t message_size);
CoreCode rest_parse_hyl_list(const char* text, CoreHylListEntry* rows, int32_t max, int32_t* count, char* message,
                             size_t message_size);
// One user object of a directory reply.
void directory_record_read(const RestJsonValue* user, DirectorySearchRow* row);

// Standard or url-safe base64 up to the end or the first "=", into `out`
// (terminated). 0 on a character outside both alphabets or no room; no text
// gives "" and 1.
int base64_decode_any(const char* text, char* out, size_t size);
// A terminated text as unpadded base64url (core's encoder), terminated. 1, or
// 0 when it does not fit; no text gives "" and 1.
int base64url_encode_text(const char* text, char* out, size_t size);

#define REST_TEXT_NO_USER "Directory answer has no user"

// ---------------------------------------------------------------------------
// Setup status, updates and the support package

// Each writes only its own fields of the snapshot; none clears it.
CoreCode rest_parse_disclaimer(const char* text, SetupStatus* out);
CoreCode rest_parse_usb_config(const char* text, SetupStatus* out);
CoreCode rest_parse_setup_encryption(const char* text, SetupStatus* out);
CoreCode rest_parse_provision_status(const char* text, SetupStatus* out);
CoreCode rest_parse_version_check(const char* text, SetupStatus* out);
// Either text may be absent; CORE_CODE_REFUSED only with neither.
CoreCode rest_parse_update_info(const char* version_text, const char* staged_text, UpdateInfo* out);
CoreCode rest_parse_support_zip(const char* text, char* path, size_t path_size, char* message,
                                size_t message_size);

#define REST_TEXT_SUPPORT_INVALID "Invalid support-zip response"
#define REST_TEXT_SUPPORT_EMPTY "Support ZIP contained no files"
#define REST_TEXT_SUPPORT_FAILED "Failed to create support ZIP"

// ---------------------------------------------------------------------------
// Status and task replies, the compose form

CoreCode rest_parse_echo(const char* text, int32_t* ready, int32_t* total);
CoreCode rest_parse_local_status(const char* text, int32_t* healthy_beacons, int32_t* beacon_total,
                                 int32_t* server_count);
CoreCode rest_parse_encryption_status(const char* text, int32_t* encrypted, int32_t* plaintext,
                                      int32_t* login_required);
CoreCode rest_parse_task_started(const char* text, char* task_id, size_t task_id_size, char* message,
                                 size_t message_size);
CoreCode rest_parse_task_status(const char* text, TaskStatus* out);
// The reply's boolean "success" as 1 or 0 (0 for every failure).
int rest_parse_success(const char* text, char* message, size_t message_size);

enum : int { RECIPIENT_LIST_SIZE = 256 };

// "a, ;b;" -> "a;b": separators "," and ";" become one ";", blanks around
// them dropped, blanks inside a name kept.
void recipient_list_normalize(const char* text, char* out /* RECIPIENT_LIST_SIZE */);
// Appends name=value (blank as "+", other unsafe bytes "%XX") at *position;
// an empty value appends nothing. 0 when it does not fit.
int form_field_append(char* buffer, size_t size, size_t* position, const char* name, const char* value);
// The message form of a send upload. 0 without buffer or record, with more
// than 32 attachments, or when the form does not fit.
int compose_form_encode(const ComposeRecord* record, char* buffer, size_t size);
