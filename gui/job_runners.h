// Job runners: the body of each job kind. A runner runs on the job thread,
// calls the slots of the CoreOps table in a fixed order and fills one
// JobResult; it never touches AppState. Everything it needs arrives as the
// job's private parameters.
//
// Conventions every runner keeps:
//  - the result is zero-filled and its kind set before anything else;
//  - an empty slot means the feature is absent: status CORE_CODE_UNAVAILABLE
//    and a text beginning "This client";
//  - a slot's code is passed on as the job's status;
//  - the failure text is the slot's own text, else the binding's last error
//    text, else the runner's fixed text; it goes into the result's message and
//    into the kind's own text field.
// Waits go through job_sleep (job_system.h). Each runner answers the status it
// stored in the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "gui/job_result.h"

struct JobProgress;

// The send controls a ComposeRecord carries into the send steps (kinds 4, 34,
// 35), in the words the bindings leave to the GUI: the task id in gui_tag
// (empty for a new send), the requests in gui_words.
enum : int {
  SEND_WORD_CONTROL = 0,   // SEND_CONTROL_* bits
  SEND_WORD_REVISION = 1,  // the revision a retry-now names
  SEND_WORD_POLLS = 2,     // how many times the tracker has polled this send
};
enum : int32_t {
  SEND_CONTROL_CANCEL = 1,
  SEND_CONTROL_RETRY_NOW = 2,
  SEND_CONTROL_STOP = 4,
  SEND_CONTROL_ACKNOWLEDGE = 8,
};

// The built-in support mailbox, in class-word form.
#define SUPPORT_MAILBOX_ADDRESS "1@giga"

// ---------------------------------------------------------------------------
// Mail, send and downloads

// Kinds without a runner of their own (1, 2, 3, 5, 29 and anything unknown).
// `options` and `text` may be null.
int32_t job_run_default(const CoreOps* ops, int32_t kind, int32_t folder, int32_t page, uint64_t pointer, int32_t sort,
                        const ListOptions* options, const char* text, const ComposeRecord* compose, JobResult* result);
int32_t job_run_mail(const CoreOps* ops, int32_t kind, int32_t folder, int32_t page, uint64_t pointer, int32_t sort,
                     const ListOptions* options, const char* text, const ComposeRecord* compose, JobResult* result);
// The folder counts after a change, into result->folders (left empty when
// the binding cannot count).
void folder_counts_read(const CoreOps* ops, JobResult* result);
// One page of a folder into the result's page (and, for Trash, its notices).
int32_t job_list_messages(const CoreOps* ops, int32_t folder, int32_t page, int32_t sort, const ListOptions* options,
                          const char* text, JobResult* result);
// Kinds 4, 34 and 35: zero-fills the result, sets kind 4 and runs the send
// steps; `progress` may be null.
int32_t job_run_send(const CoreOps* ops, const ComposeRecord* compose, JobProgress* progress, JobResult* result);
// Saves the form as a draft (slot 16), its attachment copies told to
// `progress` (percent, bytes) and stopped by its cancel mirror. `compose` is
// the job's own record: its copy-progress members are set for the call.
int32_t job_run_draft_save(const CoreOps* ops, int32_t sort, ComposeRecord* compose, JobProgress* progress,
                           JobResult* result);
int32_t job_send_steps(const CoreOps* ops, const ComposeRecord* compose, JobProgress* progress, JobResult* result);
void send_restart_notice_text(const char* task_message, const char* label, int still_sending, char* out,
                              size_t size);
int32_t job_run_attachment_download(const CoreOps* ops, const DownloadRequest* request, JobProgress* progress,
                                    JobResult* result);
// The download's progress callback: non-zero goes on, zero cancels.
int32_t attachment_download_progress(void* progress, int64_t done, int64_t total);

// ---------------------------------------------------------------------------
// Accounts, directory, lists and support

int32_t job_run_contacts(const CoreOps* ops, int32_t kind, int32_t parameter, const ContactRecord* contact,
                         JobResult* result);
int32_t job_run_wallets(const CoreOps* ops, JobResult* result);
int32_t job_run_receipt(const CoreOps* ops, const ReceiptRequest* request, JobResult* result);
int32_t job_run_legacy_scan(const CoreOps* ops, JobResult* result);
int32_t job_run_balance(const CoreOps* ops, JobResult* result);
int32_t job_run_wallet_action(const CoreOps* ops, const WalletActionRequest* request, JobResult* result);
// A backup goes into a new folder: into `chosen` itself when it does not
// exist yet, else into "Ombrix-wallet-backup-YYYY-MM-DD" inside it (local
// date of `now`), with "-2", "-3"... when that name is taken. False when the
// path does not fit `size`.
bool wallet_backup_destination(const char* chosen, int64_t now, char* out, size_t size);
int32_t job_run_directory_lookup(const CoreOps* ops, const char* address, JobResult* result);
// The one runner-like call of the GUI thread: answers a lookup from the local
// directory.
int32_t directory_lookup_direct(const CoreOps* ops, const char* address, JobResult* result);
int32_t job_run_directory_post(const CoreOps* ops, const DirectoryProfile* profile, JobResult* result);
int32_t job_run_directory_search(const CoreOps* ops, const char* query, JobResult* result);
int32_t job_run_setup_status(const CoreOps* ops, JobResult* result);
int32_t job_run_setup_action(const CoreOps* ops, const SetupActionRequest* request, JobResult* result);
int32_t job_run_message_action(const CoreOps* ops, const MessageAction* request, JobResult* result);
int32_t job_run_search(const CoreOps* ops, const char* text, JobResult* result);
int32_t job_run_pending_list(const CoreOps* ops, JobResult* result);
int32_t job_run_inbox_sync(const CoreOps* ops, JobResult* result);
int32_t job_run_update_check(const CoreOps* ops, JobResult* result);
int32_t job_run_update_download(const CoreOps* ops, JobResult* result);
int32_t job_run_bulk(const CoreOps* ops, const BulkRequest* request, JobResult* result);
int32_t job_run_lists_get(const CoreOps* ops, JobResult* result);
int32_t job_run_lists_change(const CoreOps* ops, const ListChangeRequest* request, JobResult* result);
// `compose` may be null (the help form's record when given).
int32_t job_run_support_package(const CoreOps* ops, const ComposeRecord* compose, JobResult* result);
int32_t support_package_send(const CoreOps* ops, const ComposeRecord* compose, JobResult* result);
int32_t job_run_server_op(const CoreOps* ops, const ServerRequest* request, JobResult* result);
// The handler's record from the panel's: the revision from server_id, select
// from put_in_use, acknowledged from force, the hosting kinds' fields from
// the carried block.
void server_op_request_fill(const ServerRequest* request, ServerOpRequest* op);
// Kind 37: the handler's debt kind (20 or 21) as the dialog built it; the
// reply lands in the result's server section, its operation the debt kind.
int32_t job_run_withdrawal_debt(const CoreOps* ops, const ServerOpRequest* request, JobResult* result);

// ---------------------------------------------------------------------------
// Shared by the runners

// Starts a result: zero-filled, kind set.
void job_result_begin(JobResult* result, int32_t kind);
// The failure text rule: `slot_text` when not empty, else the last error text,
// else `fixed`, into out[size].
void job_failure_text(const CoreOps* ops, const char* slot_text, const char* fixed, char* out, size_t size);
// A failed result: the failure text rule into its message, and `status`.
void job_result_fail(const CoreOps* ops, JobResult* result, const char* slot_text, const char* fixed, int32_t status);
// An absent feature: `text` as the message, status CORE_CODE_UNAVAILABLE.
void job_result_unavailable(JobResult* result, const char* text);
// The binding's last error text, or `fixed` when it has none.
const char* job_last_error_or(const CoreOps* ops, const char* fixed);
