// A scripted core operations table for the job tests: every slot answers from
// data the test sets (canned codes and texts per slot, message folders,
// trashed notices, a queue of task reads), records each call in a log, and
// can hold callers of a slot until the test releases them. A test empties a
// slot by writing null into the table after scripted_core_fill.
//
// The job thread calls the slots while the test thread reads the log and
// releases blocks: the log, the counters and the blocks are locked; the canned
// data must be set before the jobs that read it are submitted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/core_ops.h"

// A slot's canned answer: the code it returns and the text it writes (into
// its text buffer, when it has one).
struct ScriptedAnswer {
  CoreCode code = CORE_CODE_DONE;
  std::string text;
};

struct ScriptedCore {
  CoreBindingHeader header{};  // first: core_ops_last_error reads it

  // Canned answers by slot name ("identity_get", "send_message"...); a slot
  // without one answers CORE_CODE_DONE with no text.
  std::map<std::string, ScriptedAnswer> answers;

  IdentityInfo identity{};
  std::vector<FolderCountRow> folder_rows;
  std::vector<MessageRow> folders[GUI_FOLDER_COUNT];  // newest first
  std::vector<CoreNotificationRow> trashed;           // trashed notices, newest first
  std::vector<CoreNotificationRow> pending_notices;  // notifications_list

  // Task reads, answered in order; the last one repeats. code NOT_FOUND in an
  // entry answers that code.
  std::deque<std::pair<CoreCode, TaskStatus>> task_reads;
  int32_t task_cancellable = 0;
  int32_t task_durable = 0;
  std::string send_task_id;  // what send_message and update_download hand out
  ComposeRecord pending_record{};  // what a scripted send_pending_text restores
  UpdateInfo update_info{};  // what update_check answers

  std::vector<WalletRow> wallets;
  std::vector<TransactionRow> transactions;  // per wallet by wallet_name
  DirectoryUser directory_user{};
  int32_t nodes_stored = 0;
  ServerOpReply server_reply{};
  bool server_handler_set = false;
  int32_t bulk_fail_every = 0;  // message_action fails every n-th call when above 0
  int32_t sync_new_messages = 2;  // what each sync_now reports downloaded
  // What status_snapshot reports; a lock (setup action 8) that answers DONE
  // marks it locked, as a real core's next status does. Under `lock` once
  // jobs run.
  SetupStatus setup_status{};
  // What legacy_wallet_scan finds: candidate wallets and the programs seen.
  std::vector<LegacyWalletRow> legacy_rows;
  int32_t legacy_programs = 0;

  // Call log and blocks.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<MessageActionRequest> actions;
  std::vector<ComposeRecord> sent;  // records handed to send_message
  std::vector<WalletActionRequest> wallet_requests;  // requests handed to wallet_action
  std::vector<SetupActionRequest> setup_requests;
  std::vector<std::string> search_texts;  // messages_search queries, in order
  std::vector<std::string> list_texts;    // messages_query search texts, in order
  std::map<std::string, int> blocked;  // slot name -> 1 while callers are held
  std::map<std::string, int> entered;  // calls that reached the slot
};

// Fills every slot of `ops` with the scripted functions of `core`.
void scripted_core_fill(ScriptedCore* core, CoreOps* ops);

// A send the core takes as task `task_id` and reports finished at the first
// read; syncs bring no mail (a late one's "new message" toast would cover
// the send's).
void scripted_core_send_finishes(ScriptedCore* core, const char* task_id);

// Holds every later caller of `slot` until scripted_core_release.
void scripted_core_block(ScriptedCore* core, const std::string& slot);
void scripted_core_release(ScriptedCore* core, const std::string& slot);
// Waits until `count` calls have reached `slot`; false when that did not
// happen within a generous bound (a hung test fails instead of hanging).
bool scripted_core_wait_entered(ScriptedCore* core, const std::string& slot, int count);
// Calls of `slot` so far.
int scripted_core_calls(ScriptedCore* core, const std::string& slot);
std::vector<std::string> scripted_core_log(ScriptedCore* core);

// Polls a condition that another thread brings about; false when it never
// came within a generous bound (a hung test fails instead of hanging). Not a
// statement about time.
bool scripted_eventually(const std::function<bool()>& done);

struct AppState;
struct JobSystem;

// One frame of the GUI loop as far as jobs go: post progress and finished
// jobs, dispatch the queued events and a tick of `tick_ms`, reap, submit the
// raised requests and clear the one-frame latches. GUI (test) thread.
void scripted_frame(AppState* state, JobSystem* system, int32_t tick_ms = 16);
// Whether every job slot is free.
bool scripted_jobs_idle(JobSystem* system);

// A message row of the scripted mailbox.
MessageRow scripted_message(uint64_t id, int32_t folder, int64_t sort_time, int32_t unread = 0);
