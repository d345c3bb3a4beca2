// JobResult: what one job learned, left in its slot by the job thread and
// applied on the GUI thread during the dispatch of its UI event 14.
//
// Zero-filled per job and allocated by the job thread when the job starts;
// belongs to the job system until the reap that follows its delivery (a
// handler copies what it keeps). A runner fills only its own sections, each
// led by its flag; an applier reads a section only when its flag is set.
// Large (the status record alone is a quarter megabyte): heap only.
#pragma once

#include <cstdint>

#include "bindings/core_ops.h"
#include "gui/app_state.h"

enum : int {
  JOB_RESULT_TEXT_SIZE = 256,
  JOB_RESULT_PAGE_ROWS = 16,
  JOB_RESULT_NOTICE_ROWS = 64,
  JOB_RESULT_CONTACT_ROWS = 256,
  JOB_RESULT_TRANSACTION_ROWS = 128,
  JOB_RESULT_BALANCE_ROWS = 8,
  JOB_RESULT_LEGACY_ROWS = 32,
  JOB_RESULT_SEARCH_ROWS = 32,
  JOB_RESULT_LIST_ENTRIES = 64,
  JOB_RESULT_RECEIPT_SIZE = 8192,
};

struct JobResultIdentity {
  int32_t valid;
  IdentityInfo identity;
};

struct JobResultStatus {
  int32_t valid;
  StatusSummary summary;
};

struct JobResultFolders {
  int32_t row_count;  // 0..6
  FolderCountRow rows[CORE_FOLDER_ROWS_MAX];
};

struct JobResultPage {
  int32_t valid;
  int32_t folder;      // GuiFolder
  int32_t page;        // at least 1
  int32_t row_count;   // 0..16
  int32_t list_total;  // -1 when the core gave none
  MessageRow rows[JOB_RESULT_PAGE_ROWS];
};

struct JobResultFetched {
  int32_t valid;
  MessageDetail message;  // its id is the requested key
};

// Send results: retry and stop answers.
enum : int32_t {
  SEND_ASK_NOT_ASKED = 0,
  SEND_ASK_OK = 1,
  SEND_ASK_FAILED = -1,
};

// Cancel answers.
enum : int32_t {
  SEND_CANCEL_DONE = 1,
  SEND_CANCEL_TOO_LATE = 2,
  SEND_CANCEL_UNSUPPORTED = 3,
};

struct JobResultSend {
  int32_t submitted;
  uint64_t draft_id;  // kind 5: the saved draft; kinds 4 and 34: the draft that left Drafts with the send
  char task_id[64];
  char send_text[JOB_RESULT_TEXT_SIZE];
  char label[128];  // the subject quoted in notices
  int32_t pending_record_read;
  int32_t pending_values[3];  // servers done, server count, stuck
  int32_t retry_result;       // SEND_ASK_*
  int32_t stop_result;        // SEND_ASK_*
  int32_t restored_state;
  char pending_time[64];
  ComposeRecord restored;
  int32_t cancel_result;  // SEND_CANCEL_*, 0 not asked
  int32_t acknowledged;
  char cancel_text[JOB_RESULT_TEXT_SIZE];
  int32_t lost_track;
  int32_t past_cancelling;  // the upload has started
  int32_t may_already_be_sent;
  char refused_to[256];  // a failed send: the recipients that refused it, joined by ", "
};

struct JobResultDownload {
  int32_t done;
  int32_t cancelled;
  uint64_t message_key;
  int32_t attachment_index;
  char saved_path[256];
};

struct JobResultContacts {
  int32_t valid;
  int32_t parameter;  // echoed
  int32_t row_count;
  ContactRow rows[JOB_RESULT_CONTACT_ROWS];
  ContactIndexEntry* index;  // owned (malloc'd by the binding); freed by the reap
  int32_t index_size;
  int32_t change_done;
  char change_text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultWallets {
  int32_t valid;
  int32_t row_count;  // 0..128
  TransactionRow rows[JOB_RESULT_TRANSACTION_ROWS];
  int32_t has_receipt[JOB_RESULT_TRANSACTION_ROWS];
  int32_t wallet_count;
  char failure_text[JOB_RESULT_TEXT_SIZE];  // also kinds 13 and 14
};

struct JobResultReceipt {
  int32_t done;
  char name[128];
  char content[JOB_RESULT_RECEIPT_SIZE];
};

struct JobResultLegacy {
  int32_t valid;
  int32_t count;
  int32_t counter_a;
  int32_t counter_b;
  LegacyWalletRow rows[JOB_RESULT_LEGACY_ROWS];
};

struct JobResultBalances {
  int32_t valid;
  int32_t row_count;  // 0..8
  BalanceInfo rows[JOB_RESULT_BALANCE_ROWS];
};

struct JobResultWalletAction {
  int32_t done;
  int32_t ok;
  WalletActionResult output;  // headline: the text; detail: the summary; path: the started task id
};

struct JobResultDirectory {
  int32_t valid;
  int32_t answered_locally;  // directory_lookup_direct
  char address[64];
  int32_t found;
  DirectoryUser record;
  int32_t nodes_saved;
  int32_t post_done;
  char post_text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultDirectorySearch {
  int32_t valid;
  int32_t row_count;
  DirectorySearchRow rows[JOB_RESULT_SEARCH_ROWS];
};

struct JobResultSetupStatus {
  int32_t valid;
  SetupStatus status;
};

struct JobResultSetupAction {
  int32_t done;
  int32_t action;
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultMessageAction {
  int32_t done;
  MessageAction request;
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultSearch {
  int32_t valid;
  char query[128];  // the hits are the page's rows
};

struct JobResultNotices {
  int32_t valid;  // pending notices; for the Trash section: merged
  int32_t count;
  NoticeRow rows[JOB_RESULT_NOTICE_ROWS];
};

struct JobResultUpdate {
  int32_t check_valid;
  UpdateInfo info;
  int32_t transfers_open;  // kind 33
  int32_t transfer_answer;  // kind 33: 1 none open, 0 some, -1 failed
  int32_t download_done;
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultBulk {
  int32_t done;
  int32_t messages_done;
  BulkRequest request;
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultLists {
  int32_t valid;
  int32_t count;
  ListEntry entries[JOB_RESULT_LIST_ENTRIES];
  int32_t change_done;
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultSupport {
  int32_t done;
  char zip_path[256];
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResultServer {
  int64_t request_id;
  int32_t operation;
  int32_t status;
  ServerOpReply reply;  // both row counts at most 64
  char text[JOB_RESULT_TEXT_SIZE];
};

struct JobResult {
  int32_t kind;    // JobKind
  int32_t status;  // CoreCode
  char message[JOB_RESULT_TEXT_SIZE];
  JobResultIdentity identity;
  JobResultStatus status_section;
  JobResultFolders folders;
  JobResultPage page;
  JobResultFetched fetched;
  JobResultSend send;
  JobResultDownload download;
  JobResultContacts contacts;
  JobResultWallets wallets;
  JobResultReceipt receipt;
  JobResultLegacy legacy;
  JobResultBalances balances;
  JobResultWalletAction wallet_action;
  JobResultDirectory directory;
  JobResultDirectorySearch directory_search;
  JobResultSetupStatus setup_status;
  JobResultSetupAction setup_action;
  JobResultMessageAction message_action;
  JobResultSearch search;
  JobResultNotices pending;
  JobResultNotices trash;  // valid = merged
  int32_t inbox_new_messages;
  JobResultUpdate update;
  JobResultBulk bulk;
  JobResultLists lists;
  JobResultSupport support;
  JobResultServer server;
};

// Frees a result and the contacts index it holds; null: nothing.
void job_result_free(JobResult* result);
