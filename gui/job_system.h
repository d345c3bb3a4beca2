// The job system: every GUI call into the core that may take longer than a
// frame runs as a job on one background thread, "skerro-jobs". Sixteen slots
// bound the work in flight; the GUI thread submits jobs (with private copies
// of their parameters), the job thread runs the oldest pending one against the
// CoreOps table and leaves a JobResult in its slot, and the GUI thread posts
// progress and finished jobs into the UI event ring once a frame, then reaps
// the delivered slots.
//
// Threads: submission, cancel, posting, reaping and shut-down belong to the GUI
// thread; runners run only on the job thread. The mutex guards slot choice,
// the sequence counter and the wait for work, never a running runner. Slot
// states are atomic: a slot in state FREE or DELIVERED belongs to the GUI
// thread, PENDING to whoever holds the mutex, RUNNING to the job thread (but
// its cancel flags and progress area, which the GUI thread reads), DONE to
// the GUI thread for reading.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "bindings/core_ops.h"
#include "bindings/gui_helpers.h"
#include "core/thread_annotations.h"
#include "gui/job_result.h"
#include "gui/task_progress.h"

struct UiEventRing;

enum : int {
  JOB_SLOT_COUNT = 16,
  JOB_TEXT_SIZE = 128,
  JOB_SHUTDOWN_WAIT_MS = 2000,
};

// JobState: a slot's life.
enum : int32_t {
  JOB_STATE_FREE = 0,
  JOB_STATE_PENDING = 1,
  JOB_STATE_RUNNING = 2,
  JOB_STATE_DONE = 3,
  JOB_STATE_DELIVERED = 4,
};

// JobKind: what a job does. The numbers travel in UI event 14 and are kept by
// the requesters; do not renumber.
enum JobKind : int32_t {
  JOB_KIND_NONE = 0,
  JOB_KIND_REFRESH = 1,
  JOB_KIND_PAGE = 2,
  JOB_KIND_FETCH = 3,
  JOB_KIND_SEND = 4,
  JOB_KIND_DRAFT_SAVE = 5,
  JOB_KIND_DOWNLOAD = 6,
  JOB_KIND_CONTACT_LIST = 7,
  JOB_KIND_CONTACT_SAVE = 8,
  JOB_KIND_CONTACT_DELETE = 9,
  JOB_KIND_CONTACT_FAVOURITE = 10,
  JOB_KIND_WALLETS = 11,
  JOB_KIND_RECEIPT = 12,
  JOB_KIND_BALANCE = 13,
  JOB_KIND_WALLET_ACTION = 14,
  JOB_KIND_DIRECTORY_LOOKUP = 15,
  JOB_KIND_DIRECTORY_POST = 16,
  JOB_KIND_DIRECTORY_SEARCH = 17,
  JOB_KIND_SETUP_STATUS = 18,
  JOB_KIND_SETUP_ACTION = 19,
  JOB_KIND_MESSAGE_ACTION = 20,
  JOB_KIND_SEARCH = 21,
  JOB_KIND_PENDING_NOTICES = 22,
  JOB_KIND_UPDATE_CHECK = 23,
  JOB_KIND_UPDATE_DOWNLOAD = 24,
  JOB_KIND_BULK = 25,
  JOB_KIND_LISTS = 26,
  JOB_KIND_LIST_CHANGE = 27,
  JOB_KIND_SUPPORT_PACKAGE = 28,
  JOB_KIND_HEALTH = 29,
  JOB_KIND_LEGACY_SCAN = 30,
  JOB_KIND_INBOX_SYNC = 31,
  JOB_KIND_SERVER_OP = 32,
  JOB_KIND_TRANSFER_CHECK = 33,
  JOB_KIND_SEND_STEP = 34,
  JOB_KIND_SUPPORT_MESSAGE = 35,
  JOB_KIND_NEVER_ASK = 36,
  JOB_KIND_WITHDRAWAL_DEBT = 37,  // the abandon-withdrawal dialog's list or abandonment
};

// job_cancel's value that cancels the update download instead of a job.
enum : int64_t { JOB_CANCEL_UPDATE_DOWNLOAD = -4 };

// Written by the running job, read by the GUI thread without the mutex. The
// SendProgress copy is guarded by its own lock (held only for the copy, and
// after the system's mutex when a submission clears the area), so the GUI
// never posts a torn record.
struct JobProgress {
  std::atomic<int32_t> percent;
  std::atomic<int64_t> bytes_done;
  std::atomic<int64_t> bytes_total;
  std::atomic<int32_t> cancel_mirror;       // set by job_cancel; read by the download progress callback
  std::atomic<int32_t> send_counter;        // bumped by the send steps at every parsed progress
  Mutex send_lock;
  SendProgress send OMBRIX_GUARDED_BY(send_lock);
};

// Clears every field of the area (the job thread before a runner, the GUI
// thread at submission).
void job_progress_clear(JobProgress* progress);
// Stores a fresh SendProgress and bumps the counter (job thread).
void job_progress_store_send(JobProgress* progress, const SendProgress* send);
// Copies the SendProgress under its lock (GUI thread).
void job_progress_read_send(JobProgress* progress, SendProgress* out);

struct JobSlot {
  std::atomic<int32_t> state;
  int64_t sequence;  // only grows; 0 is never given
  int32_t kind;      // JobKind
  int32_t first;     // kinds 1..3: GUI folder
  int32_t second;    // kinds 1, 2: page
  uint64_t pointer;  // kind 3: message list key
  int32_t third;     // kinds 1, 2: sort code
  int32_t has_options;
  ListOptions options;
  char text[JOB_TEXT_SIZE];          // kinds 1, 2: search text
  ComposeRecord* compose;            // owned: kinds 4, 5, 34, 35
  DownloadRequest* download;         // owned: kind 6
  ContactRecord* contact;            // owned: kinds 8, 9, 10, 36
  int32_t contact_parameter;         // kinds 7..10, 36
  uint8_t* buffer;                   // owned: kinds 11..33, 37
  uint64_t buffer_length;
  std::atomic<int32_t> cancel_requested;
  JobProgress progress;
  int32_t last_posted_percent;       // kind 6
  int32_t last_posted_key;           // kinds 4, 34: send counter; kind 24: update key
  JobResult* result;                 // owned; allocated when the job starts
};

// Update progress hook (request, stage, done, total) -> flags: a negative
// request resets, a positive one cancels, 0 reads. Answer bit 0: a stage is
// known; bit 1: cancellation asked.
typedef int32_t (*JobUpdateProgressHook)(int32_t request, int32_t* stage, int64_t* done, int64_t* total);
enum : int32_t { JOB_UPDATE_PROGRESS_KNOWN = 1 };
// Transfer check (count out, text out, size) -> 1 none open, 0 some open, -1
// failed with the text.
typedef int32_t (*JobTransferCheck)(int32_t* count, char* text, size_t size);
// How a runner waits: the process sleeps by default; tests install virtual time.
typedef void (*JobSleepHook)(int32_t ms);

struct JobSystem {
  const CoreOps* ops;   // not owned; outlives the system
  ByteArena* arena;     // not owned; emptied before and after every job
  std::thread thread;
  Mutex mutex;
  std::condition_variable condition;         // work and quit; broadcast
  std::condition_variable exited_condition;  // the thread has left its loop
  std::atomic<int32_t> quit;
  std::atomic<int32_t> exited;
  JobSlot slots[JOB_SLOT_COUNT];
  uint64_t next_sequence OMBRIX_GUARDED_BY(mutex);
  uint32_t wake_event_type;  // registered SDL user event; 0 when registration failed
};

// ---------------------------------------------------------------------------
// Creation and shut-down

// A started system, or null when ops is missing or a resource cannot be made.
// `arena` may be null (then nothing is emptied).
JobSystem* job_system_create(const CoreOps* ops, ByteArena* arena);
// Stops the thread and frees the system; returns 0. When the job thread is
// still inside a runner after JOB_SHUTDOWN_WAIT_MS, logs "worker still busy at
// quit; detached", detaches it and returns 1 without freeing anything: the
// system's memory then stays for the thread, as must whatever its runner
// touches (the CoreOps table and the binding).
int job_system_shutdown(JobSystem* system);
// job_system_shutdown for a given system; 0 for null.
int job_system_destroy(JobSystem* system);

// Process-wide hooks, installed before the frame loop starts; either may be
// null. The sleep hook (null restores the real sleep) serves every runner wait.
void job_set_update_progress_hook(JobUpdateProgressHook hook);
void job_set_transfer_check(JobTransferCheck check);
void job_set_sleep_hook(JobSleepHook hook);
// A runner's wait of `ms` milliseconds, through the sleep hook.
void job_sleep(int32_t ms);

// Pushes one SDL user event of the system's wake type, so that the GUI's event
// wait returns; nothing for null or an unregistered type. Any thread. (A
// caller that must not touch the system reads the type and uses
// ui_event_wake_push.)
void job_wake_ui(JobSystem* system);

// ---------------------------------------------------------------------------
// Submission (GUI thread). Each answers the job's sequence number, or 0 when
// no slot is free or a copy could not be made; a failed submission uses no
// number.

int64_t job_submit(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer, int32_t third,
                   const ComposeRecord* compose, const ListOptions* options, const char* text);
int64_t job_submit_ptr(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer);
int64_t job_submit_compose(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer,
                           const ComposeRecord* compose);
int64_t job_submit_list(JobSystem* system, int32_t kind, int32_t folder, int32_t page, int32_t sort,
                        const ListOptions* options, const char* text);
int64_t job_submit_download(JobSystem* system, const DownloadRequest* request);
int64_t job_submit_contact(JobSystem* system, int32_t kind, int32_t parameter, const ContactRecord* contact);
int64_t job_submit_buffer(JobSystem* system, int32_t kind, const void* bytes, uint64_t length);

// ---------------------------------------------------------------------------
// Control and delivery (GUI thread, once a frame, in this order)

// Posts UI events 33 and 34 for running jobs whose progress changed; stops at
// a full ring. Answers the number posted.
int job_post_progress(JobSystem* system, UiEventRing* ring);
// Posts UI event 14 for every done job in slot order and marks it delivered,
// a send's progress not yet posted (event 34) just before its event 14; stops
// at a full ring (the rest stay done for a later frame). Answers the number of
// event 14s posted.
int job_post_done(JobSystem* system, UiEventRing* ring);
// Frees the results and copies of delivered slots and frees the slots.
void job_reap_delivered(JobSystem* system);
// Sets the cancel flags of the pending or running job with that sequence
// number; JOB_CANCEL_UPDATE_DOWNLOAD (with the update hook set) marks every
// kind-24 slot and tells the hook to cancel.
void job_cancel(JobSystem* system, int64_t sequence);
