/*
 * Runs jobs one at a time on a single worker thread and hands their outcomes back as events in a
 * ring. A submit copies the caller's data into a free slot under the system's mutex, and the
 * worker then runs the pending slot with the lowest sequence. A slot's atomic state goes from free
 * to pending, running, done and delivered, then back to free, and it decides who may touch the
 * other fields. The polling side calls job_post_progress and job_post_done to fill the ring. It
 * calls job_reap_delivered only once the posted events are handled, because a done event points at
 * the result the slot still owns.
 */
#include "gui/job_system.h"

#include <SDL.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/crypto.h"
#include "gui/job_runners.h"
#include "gui/shell/skerro_log.h"
#include "gui/ui_event.h"

namespace {

// The hooks belong to the process, not to one JobSystem. They are atomic because the worker loads
// them while another thread may set them; null means none is set.
std::atomic<JobUpdateProgressHook> g_update_hook{nullptr};
std::atomic<JobTransferCheck> g_transfer_check{nullptr};
std::atomic<JobSleepHook> g_sleep_hook{nullptr};

constexpr char kThreadName[] = "skerro-jobs";
// These three values are the first argument of the update hook and select what the call does. Only
// the read call's return value and outputs are used.
constexpr int32_t kUpdateHookReset = -1;
constexpr int32_t kUpdateHookRead = 0;
constexpr int32_t kUpdateHookCancel = 1;
constexpr int32_t kTransferCheckNoneOpen = 1;

// Frees every copy a slot holds; a setup-action buffer (it may hold a
// password) is wiped first.
void slot_free_copies(JobSlot* slot) {
  delete slot->compose;
  delete slot->download;
  delete slot->contact;
  // The wipe needs the kind and length of the job that filled the buffer, so both must still be in
  // place when this runs.
  if (slot->buffer != nullptr && slot->kind == JOB_KIND_SETUP_ACTION)
    crypto_wipe(slot->buffer, static_cast<size_t>(slot->buffer_length));
  std::free(slot->buffer);
  // Nulling the pointers makes a second call harmless, since delete and free accept null.
  slot->compose = nullptr;
  slot->download = nullptr;
  slot->contact = nullptr;
  slot->buffer = nullptr;
  slot->buffer_length = 0;
}

// Frees the result too, so it may run only when nobody still reads the pointer a done event
// carried.
void slot_free_all(JobSlot* slot) {
  job_result_free(slot->result);
  slot->result = nullptr;
  slot_free_copies(slot);
}

// Kind 33 runs inline: the registered transfer check, or "none open" without one.
void run_transfer_check(JobResult* result) {
  result->kind = JOB_KIND_TRANSFER_CHECK;
  // Loaded once, so the null test and the call use the same pointer even if the hook is changed in
  // between.
  JobTransferCheck check = g_transfer_check.load();
  result->update.transfer_answer =
      check == nullptr
          ? kTransferCheckNoneOpen
          : check(&result->update.transfers_open, result->update.text, sizeof result->update.text);
}

void run_update_download(JobSlot* slot, const CoreOps* ops, JobResult* result) {
  JobUpdateProgressHook hook = g_update_hook.load();
  int32_t stage = 0;
  int64_t done = 0, total = 0;
  if (hook != nullptr) hook(kUpdateHookReset, &stage, &done, &total);
  hook = g_update_hook.load();
  // job_cancel may have told the hook to cancel while this job was still waiting, before the reset
  // above. The slot's flag remembers that, and the cancel is repeated here after the reset.
  if (hook != nullptr && slot->cancel_requested.load() != 0) hook(kUpdateHookCancel, &stage, &done, &total);
  job_run_update_download(ops, result);
}

// Gives null when the buffer is shorter than the record, so a runner cannot read past its end. A
// longer buffer is accepted and the extra bytes are ignored.
template <typename Record>
const Record* buffer_as(const JobSlot* slot) {
  if (slot->buffer == nullptr || slot->buffer_length < sizeof(Record)) return nullptr;
  return reinterpret_cast<const Record*>(slot->buffer);
}

// A text carried in the buffer, terminated within it; null when missing.
const char* buffer_text(const JobSlot* slot) {
  if (slot->buffer == nullptr || slot->buffer_length == 0) return nullptr;
  // Without a zero byte inside the length, a runner would read on past the allocation. The bytes
  // "abc" with length 3 are refused; with length 4, counting the terminator, they pass.
  if (std::memchr(slot->buffer, '\0', static_cast<size_t>(slot->buffer_length)) == nullptr) return nullptr;
  return reinterpret_cast<const char*>(slot->buffer);
}

// Runs `runner` on the record the slot's buffer carries; false when there is none.
template <typename Record>
bool run_on_buffer(const JobSlot* slot, int32_t (*runner)(const CoreOps*, const Record*, JobResult*),
                   const CoreOps* ops, JobResult* result) {
  const Record* record = buffer_as<Record>(slot);
  if (record == nullptr) return false;
  // The runner's return value is dropped, as the outcome travels in the result. True from this
  // function means that the runner was called, not that it succeeded.
  runner(ops, record, result);
  return true;
}

// The same for a text the buffer carries.
bool run_on_text(const JobSlot* slot, int32_t (*runner)(const CoreOps*, const char*, JobResult*), const CoreOps* ops,
                 JobResult* result) {
  const char* text = buffer_text(slot);
  if (text == nullptr) return false;
  runner(ops, text, result);
  return true;
}

void run_default(JobSlot* slot, const CoreOps* ops, JobResult* result) {
  // The text goes to the runner only together with options; without options both arguments are
  // null.
  bool with_options = slot->has_options != 0;
  job_run_default(ops, slot->kind, slot->first, slot->second, slot->pointer, slot->third,
                  with_options ? &slot->options : nullptr, with_options ? slot->text : nullptr, slot->compose, result);
}

// Chooses the slot's runner; the first match wins.
void run_slot(JobSlot* slot, const CoreOps* ops, JobResult* result) {
  const int32_t kind = slot->kind;
  if ((kind == JOB_KIND_SEND || kind == JOB_KIND_SEND_STEP) && slot->compose != nullptr) {
    job_progress_clear(&slot->progress);
    // A step with an empty tag ends here without reaching job_run_send, so the result has to be
    // filled in by hand.
    if (kind == JOB_KIND_SEND_STEP && slot->compose->gui_tag[0] == '\0') {
      result->kind = JOB_KIND_SEND_STEP;
      result->status = CORE_CODE_REFUSED;
      return;
    }
    job_run_send(ops, slot->compose, &slot->progress, result);
    // Sends, send steps and support messages share one runner, so the kind is set after it returns
    // to match the job that was queued.
    result->kind = kind;
    return;
  }
  if (kind == JOB_KIND_SUPPORT_MESSAGE && slot->compose != nullptr) {
    job_progress_clear(&slot->progress);
    job_run_send(ops, slot->compose, &slot->progress, result);
    result->kind = kind;
    return;
  }
  if (kind == JOB_KIND_DRAFT_SAVE && slot->compose != nullptr) {
    // As a download's: the progress was cleared when the job was queued, so a
    // stop asked while it waited holds.
    job_run_draft_save(ops, slot->third, slot->compose, &slot->progress, result);
    return;
  }
  if (kind == JOB_KIND_DOWNLOAD && slot->download != nullptr) {
    // The progress was cleared when the job was queued; clearing it again
    // here would forget a cancel that came while the job waited.
    job_run_attachment_download(ops, slot->download, &slot->progress, result);
    return;
  }
  // Without a usable record this falls through both switches and ends in run_default, as does a
  // send, draft save or download that lacks its copy.
  if (kind == JOB_KIND_SERVER_OP && run_on_buffer(slot, job_run_server_op, ops, result)) return;
  // The kinds in this switch need no buffer to run, so each one returns without reaching the
  // fallback.
  switch (kind) {
    case JOB_KIND_CONTACT_LIST:
    case JOB_KIND_CONTACT_SAVE:
    case JOB_KIND_CONTACT_DELETE:
    case JOB_KIND_CONTACT_FAVOURITE:
    case JOB_KIND_NEVER_ASK:
      job_run_contacts(ops, kind, slot->contact_parameter, slot->contact, result);
      return;
    case JOB_KIND_WALLETS: job_run_wallets(ops, result); return;
    case JOB_KIND_BALANCE: job_run_balance(ops, result); return;
    case JOB_KIND_SETUP_STATUS: job_run_setup_status(ops, result); return;
    case JOB_KIND_PENDING_NOTICES: job_run_pending_list(ops, result); return;
    case JOB_KIND_UPDATE_CHECK: job_run_update_check(ops, result); return;
    case JOB_KIND_LISTS: job_run_lists_get(ops, result); return;
    case JOB_KIND_LEGACY_SCAN: job_run_legacy_scan(ops, result); return;
    case JOB_KIND_INBOX_SYNC: job_run_inbox_sync(ops, result); return;
    // The record is null when the buffer is missing or too short; the runner is called all the
    // same.
    case JOB_KIND_SUPPORT_PACKAGE: job_run_support_package(ops, buffer_as<ComposeRecord>(slot), result); return;
    case JOB_KIND_UPDATE_DOWNLOAD: run_update_download(slot, ops, result); return;
    case JOB_KIND_TRANSFER_CHECK: run_transfer_check(result); return;
    default: break;
  }
  // Stays false when the buffer holds no usable record or text, or when the kind is not listed.
  // Either way run_default takes the job.
  bool ran = false;
  switch (kind) {
    case JOB_KIND_RECEIPT: ran = run_on_buffer(slot, job_run_receipt, ops, result); break;
    case JOB_KIND_WALLET_ACTION: ran = run_on_buffer(slot, job_run_wallet_action, ops, result); break;
    case JOB_KIND_DIRECTORY_LOOKUP: ran = run_on_text(slot, job_run_directory_lookup, ops, result); break;
    case JOB_KIND_DIRECTORY_POST: ran = run_on_buffer(slot, job_run_directory_post, ops, result); break;
    case JOB_KIND_DIRECTORY_SEARCH: ran = run_on_text(slot, job_run_directory_search, ops, result); break;
    case JOB_KIND_SETUP_ACTION:
      ran = run_on_buffer(slot, job_run_setup_action, ops, result);
      // The request may hold a password: gone as soon as the runner is.
      if (ran) crypto_wipe(slot->buffer, static_cast<size_t>(slot->buffer_length));
      break;
    case JOB_KIND_MESSAGE_ACTION: ran = run_on_buffer(slot, job_run_message_action, ops, result); break;
    case JOB_KIND_SEARCH: ran = run_on_text(slot, job_run_search, ops, result); break;
    case JOB_KIND_BULK: ran = run_on_buffer(slot, job_run_bulk, ops, result); break;
    case JOB_KIND_LIST_CHANGE: ran = run_on_buffer(slot, job_run_lists_change, ops, result); break;
    case JOB_KIND_WITHDRAWAL_DEBT: ran = run_on_buffer(slot, job_run_withdrawal_debt, ops, result); break;
    default: break;
  }
  if (!ran) run_default(slot, ops, result);
}

// The oldest pending slot (lowest sequence), or null.
JobSlot* oldest_pending(JobSystem* system) OMBRIX_REQUIRES(system->mutex) {
  JobSlot* oldest = nullptr;
  for (JobSlot& slot : system->slots) {
    if (slot.state.load() != JOB_STATE_PENDING) continue;
    // Slot position does not matter: if slots 0 and 1 hold sequences 9 and 7, the job with 7 runs
    // first.
    if (oldest == nullptr || slot.sequence < oldest->sequence) oldest = &slot;
  }
  return oldest;
}

void job_thread_main(JobSystem* system) {
  pthread_setname_np(pthread_self(), kThreadName);
  for (;;) {
    JobSlot* slot = nullptr;
    {
      MutexLock hold(system->mutex);
      for (;;) {
        // Quit is tested before looking for work, so jobs still pending at shutdown are not run;
        // job_system_shutdown frees their copies.
        if (system->quit.load() != 0) {
          // Set and announced with the mutex held, so the waiter in job_system_shutdown cannot
          // miss it between its test and its wait.
          system->exited.store(1);
          system->exited_condition.notify_all();
          return;
        }
        slot = oldest_pending(system);
        if (slot != nullptr) break;
        // The wait releases the mutex while it sleeps. The loop tests everything again afterwards,
        // because a wakeup does not prove that there is work.
        system->condition.wait(hold.native());
      }
      // Marked as running before the mutex is released. The job itself runs unlocked, so others
      // can submit during a long one.
      slot->state.store(JOB_STATE_RUNNING);
    }
    // If memory is short the job is skipped, but the slot still becomes done, and job_post_done
    // reports CORE_CODE_FAILED for the null result.
    JobResult* result = new (std::nothrow) JobResult();
    slot->result = result;
    if (result != nullptr) {
      // The arena is reset on both sides of a run, before the slot is marked done, so a result
      // must not point into arena memory.
      arena_reset(system->arena);
      run_slot(slot, system->ops, result);
      arena_reset(system->arena);
    }
    // This store publishes the result: job_post_done reads it only after seeing the done state.
    // The worker must not touch the slot after this.
    slot->state.store(JOB_STATE_DONE);
    ui_event_wake_push(system->wake_event_type);
  }
}

// A free slot, or null.
JobSlot* free_slot(JobSystem* system) OMBRIX_REQUIRES(system->mutex) {
  for (JobSlot& slot : system->slots)
    if (slot.state.load() == JOB_STATE_FREE) return &slot;
  return nullptr;
}

// Stores the common parameters and queues the slot.
int64_t queue_slot(JobSystem* system, JobSlot* slot, int32_t kind) OMBRIX_REQUIRES(system->mutex) {
  // Numbers start at 1 and rise with each queued job, which leaves 0 free to mean "not queued" in
  // what submit returns.
  slot->sequence = static_cast<int64_t>(system->next_sequence++);
  slot->kind = kind;
  slot->result = nullptr;
  // Every submission starts clean: a reused slot never inherits the cancel or
  // progress of the job before it.
  slot->cancel_requested.store(0);
  job_progress_clear(&slot->progress);
  // No real percentage is -1, so the first poll of a running transfer posts an event even at 0
  // percent.
  slot->last_posted_percent = -1;
  slot->last_posted_key = -1;
  // Stored last, because job_cancel and the posting functions read the state without the mutex and
  // then rely on the other fields.
  slot->state.store(JOB_STATE_PENDING);
  return slot->sequence;
}

// Each submit function sets only some of these fields. Zeroing them all keeps a reused slot from
// passing on the values of an earlier job.
void slot_clear_parameters(JobSlot* slot) {
  slot->first = 0;
  slot->second = 0;
  slot->pointer = 0;
  slot->third = 0;
  slot->has_options = 0;
  std::memset(&slot->options, 0, sizeof slot->options);
  std::memset(slot->text, 0, sizeof slot->text);
  slot->contact_parameter = 0;
}

// Runs `fill` on a free slot (after its leftover copies are freed and its
// parameters cleared); `fill` answers false when a copy could not be made.
template <typename Fill>
int64_t submit(JobSystem* system, int32_t kind, Fill fill) {
  // A return of 0 means that nothing was queued: no system, no free slot, or a copy that failed.
  if (system == nullptr) return 0;
  MutexLock hold(system->mutex);
  int64_t sequence = 0;
  JobSlot* slot = free_slot(system);
  if (slot != nullptr) {
    slot_free_copies(slot);
    slot_clear_parameters(slot);
    // The state is still free when the fill fails, so dropping the partial copies is enough to
    // make the slot usable again.
    if (fill(slot)) sequence = queue_slot(system, slot, kind);
    else slot_free_copies(slot);
  }
  system->condition.notify_all();
  return sequence;
}

// Copies the bytes of the record only, so anything it points to is shared and not duplicated. Null
// comes back both for a null record and for failed memory; callers who care must tell the two
// apart. slot_free_copies deletes the copy.
template <typename Record>
Record* copy_of(const Record* record) {
  if (record == nullptr) return nullptr;
  Record* copy = new (std::nothrow) Record;
  if (copy != nullptr) std::memcpy(static_cast<void*>(copy), record, sizeof *copy);
  return copy;
}

int push_event(UiEventRing* ring, const UiEvent& event) { return ui_event_ring_push(ring, &event); }

// A send's progress the ring has not had yet: 1 posted, 0 none, -1 no room.
// Nothing stored yet posts nothing: an empty record would blank the line the
// last poll left on screen until this one answers.
int post_send_progress(JobSlot* slot, UiEventRing* ring) {
  if (slot->kind != JOB_KIND_SEND && slot->kind != JOB_KIND_SEND_STEP) return 0;
  // The counter is read before the record. If a newer record is stored in between, this event
  // carries it under the old count, and the next call posts again; the other order could lose the
  // last update.
  const int32_t counter = slot->progress.send_counter.load();
  if (counter == 0 || counter == slot->last_posted_key) return 0;
  UiEvent event{};
  event.kind = UI_EVENT_SEND_PROGRESS;
  event.args.send_progress.sequence = slot->sequence;
  job_progress_read_send(&slot->progress, &event.args.send_progress.progress);
  if (push_event(ring, event) != 0) return -1;
  // Remembered only after the push succeeded, so progress that found the ring full is tried again
  // at the next call.
  slot->last_posted_key = counter;
  return 1;
}

}  // namespace

void job_progress_clear(JobProgress* progress) {
  progress->percent.store(0);
  progress->bytes_done.store(0);
  progress->bytes_total.store(0);
  progress->cancel_mirror.store(0);
  progress->send_counter.store(0);
  MutexLock hold(progress->send_lock);
  std::memset(&progress->send, 0, sizeof progress->send);
}

void job_progress_store_send(JobProgress* progress, const SendProgress* send) {
  {
    MutexLock hold(progress->send_lock);
    progress->send = *send;
  }
  // Raised only after the record is in place, so a reader who sees the new count finds that record
  // or a later one.
  progress->send_counter.fetch_add(1);
}

void job_progress_read_send(JobProgress* progress, SendProgress* out) {
  MutexLock hold(progress->send_lock);
  *out = progress->send;
}

JobSystem* job_system_create(const CoreOps* ops, ByteArena* arena) {
  if (ops == nullptr) return nullptr;
  JobSystem* system = new (std::nothrow) JobSystem();
  if (system == nullptr) return nullptr;
  system->ops = ops;
  system->arena = arena;
  {
    MutexLock hold(system->mutex);
    system->next_sequence = 1;
  }
  for (JobSlot& slot : system->slots) {
    slot.last_posted_percent = -1;
    slot.last_posted_key = -1;
  }
  Uint32 type = SDL_RegisterEvents(1);
  // SDL answers (Uint32)-1 when it has no event numbers left; the type is then kept as 0.
  system->wake_event_type = type == static_cast<Uint32>(-1) ? 0 : type;
  try {
    // Started last, because the worker uses the fields set above at once. std::thread throws when
    // no thread can be started, and the caller then gets null.
    system->thread = std::thread(job_thread_main, system);
  } catch (...) {
    delete system;
    return nullptr;
  }
  return system;
}

// Returns 0 when the worker stopped and everything was freed, and 1 when it was left running with
// its memory.
int job_system_shutdown(JobSystem* system) {
  if (system == nullptr) return 0;
  // Quit is set before the mutex is taken to notify. The worker therefore either sees it before
  // sleeping or is already asleep and gets woken.
  system->quit.store(1);
  {
    MutexLock hold(system->mutex);
    system->condition.notify_all();
    // Waiting releases the mutex, which the worker needs in order to see quit and leave. A job
    // that runs longer than the limit ends the wait with exited still 0.
    system->exited_condition.wait_for(hold.native(), std::chrono::milliseconds(JOB_SHUTDOWN_WAIT_MS),
                                      [system] { return system->exited.load() != 0; });
  }
  if (system->exited.load() == 0) {
    // The runner still uses the system's memory: leave all of it to the thread.
    system->thread.detach();
    skerro_log("worker still busy at quit; detached");
    // The detached thread goes on using the ops and the arena given at creation, so after a 1 the
    // caller must keep both alive.
    return 1;
  }
  // The worker still holds the mutex when it sets exited, so the join has to come before the
  // delete that destroys that mutex.
  system->thread.join();
  // This also frees results already posted but not reaped, so their events must not be read after
  // shutdown.
  for (JobSlot& slot : system->slots) slot_free_all(&slot);
  delete system;
  return 0;
}

int job_system_destroy(JobSystem* system) { return system == nullptr ? 0 : job_system_shutdown(system); }

void job_set_update_progress_hook(JobUpdateProgressHook hook) { g_update_hook.store(hook); }
void job_set_transfer_check(JobTransferCheck check) { g_transfer_check.store(check); }
void job_set_sleep_hook(JobSleepHook hook) { g_sleep_hook.store(hook); }

// A registered hook replaces the real sleep altogether.
void job_sleep(int32_t ms) {
  JobSleepHook hook = g_sleep_hook.load();
  if (hook != nullptr) hook(ms);
  else sleep_ms(ms);
}

void job_wake_ui(JobSystem* system) {
  if (system != nullptr) ui_event_wake_push(system->wake_event_type);
}

int64_t job_submit(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer, int32_t third,
                   const ComposeRecord* compose, const ListOptions* options, const char* text) {
  return submit(system, kind, [&](JobSlot* slot) {
    slot->first = first;
    slot->second = second;
    slot->pointer = pointer;
    slot->third = third;
    // A compose copy that cannot be made leaves the job without one; it still runs.
    slot->compose = copy_of(compose);
    if (options != nullptr) {
      slot->has_options = 1;
      slot->options = *options;
    }
    if (text != nullptr) str_copy_bounded(slot->text, sizeof slot->text, text);
    return true;
  });
}

int64_t job_submit_ptr(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer) {
  return job_submit(system, kind, first, second, pointer, 0, nullptr, nullptr, nullptr);
}

int64_t job_submit_compose(JobSystem* system, int32_t kind, int32_t first, int32_t second, uint64_t pointer,
                           const ComposeRecord* compose) {
  return job_submit(system, kind, first, second, pointer, 0, compose, nullptr, nullptr);
}

// The folder, page and sort travel in the general first, second and third parameters, and the
// pointer is 0.
int64_t job_submit_list(JobSystem* system, int32_t kind, int32_t folder, int32_t page, int32_t sort,
                        const ListOptions* options, const char* text) {
  return job_submit(system, kind, folder, page, 0, sort, nullptr, options, text);
}

int64_t job_submit_download(JobSystem* system, const DownloadRequest* request) {
  if (request == nullptr) return 0;
  return submit(system, JOB_KIND_DOWNLOAD, [&](JobSlot* slot) {
    slot->download = copy_of(request);
    return slot->download != nullptr;
  });
}

int64_t job_submit_contact(JobSystem* system, int32_t kind, int32_t parameter, const ContactRecord* contact) {
  return submit(system, kind, [&](JobSlot* slot) {
    slot->contact_parameter = parameter;
    // Having no contact is a valid request and is queued; only a copy that failed stops the job.
    if (contact == nullptr) return true;
    slot->contact = copy_of(contact);
    return slot->contact != nullptr;
  });
}

int64_t job_submit_buffer(JobSystem* system, int32_t kind, const void* bytes, uint64_t length) {
  return submit(system, kind, [&](JobSlot* slot) {
    // An empty buffer still queues the job, and run_slot then decides what a kind without a record
    // does.
    if (bytes == nullptr || length == 0) return true;
    slot->buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (slot->buffer == nullptr) return false;
    std::memcpy(slot->buffer, bytes, static_cast<size_t>(length));
    // The length is set only once the buffer exists, so a wipe never gets a length without memory
    // behind it.
    slot->buffer_length = length;
    return true;
  });
}

// Posts only what changed since the last call and returns the number of events. A full ring ends
// the call early, and the slot's marker stays as it was, so that change is posted later.
int job_post_progress(JobSystem* system, UiEventRing* ring) {
  if (system == nullptr || ring == nullptr) return 0;
  int posted = 0;
  for (JobSlot& slot : system->slots) {
    if (slot.state.load() != JOB_STATE_RUNNING) continue;
    UiEvent event{};
    if (slot.kind == JOB_KIND_UPDATE_DOWNLOAD) {
      JobUpdateProgressHook hook = g_update_hook.load();
      if (hook == nullptr) continue;
      int32_t stage = 0;
      int64_t done = 0, total = 0;
      int32_t flags = hook(kUpdateHookRead, &stage, &done, &total);
      // The test on total also protects the division below from zero.
      if ((flags & JOB_UPDATE_PROGRESS_KNOWN) == 0 || stage < 0 || stage > 2 || total <= 0) continue;
      int32_t percent = static_cast<int32_t>(done * 100 / total);
      // Each stage gets 101 keys, one for each percentage from 0 to 100, so equal percentages in
      // different stages still differ. At 40 percent, stage 0 gives 41, stage 1 gives 142 and
      // stage 2 gives 243.
      int32_t key = percent + stage * 101 + 1;
      if (key == slot.last_posted_key) continue;
      event.kind = UI_EVENT_TRANSFER_PROGRESS;
      // The update download puts -1, -2 or -3 for stages 0 to 2 where other transfers put their
      // sequence. Sequences start at 1, so the two cannot be confused.
      event.args.transfer = {-1 - stage, percent, static_cast<uint64_t>(done), static_cast<uint64_t>(total)};
      if (push_event(ring, event) != 0) return posted;
      slot.last_posted_key = key;
      posted++;
    } else if (slot.kind == JOB_KIND_SEND || slot.kind == JOB_KIND_SEND_STEP) {
      const int sent = post_send_progress(&slot, ring);
      if (sent < 0) return posted;
      posted += sent;
    } else if (slot.kind == JOB_KIND_DOWNLOAD || slot.kind == JOB_KIND_DRAFT_SAVE) {
      // Only a new percentage posts an event; bytes that move within the same percent wait for the
      // next step.
      int32_t percent = slot.progress.percent.load();
      if (percent == slot.last_posted_percent) continue;
      event.kind = UI_EVENT_TRANSFER_PROGRESS;
      event.args.transfer = {slot.sequence, percent, static_cast<uint64_t>(slot.progress.bytes_done.load()),
                             static_cast<uint64_t>(slot.progress.bytes_total.load())};
      if (push_event(ring, event) != 0) return posted;
      slot.last_posted_percent = percent;
      posted++;
    }
  }
  return posted;
}

int job_post_done(JobSystem* system, UiEventRing* ring) {
  if (system == nullptr || ring == nullptr) return 0;
  int posted = 0;
  for (JobSlot& slot : system->slots) {
    if (slot.state.load() != JOB_STATE_DONE) continue;
    // A poll that stored its progress and ended between two frames: the
    // progress goes first, or the window never shows what the send reached.
    if (post_send_progress(&slot, ring) < 0) break;
    UiEvent event{};
    event.kind = UI_EVENT_JOB_DONE;
    event.args.job_done.sequence = slot.sequence;
    event.args.job_done.status = slot.result != nullptr ? slot.result->status : CORE_CODE_FAILED;
    event.args.job_done.result = slot.result;
    event.args.job_done.kind = slot.kind;
    // With no room the slot stays done and is tried again at the next call. Send progress that did
    // get through is not repeated, since its counter was remembered.
    if (push_event(ring, event) != 0) break;
    // The slot keeps ownership of the result after delivery, until job_reap_delivered frees it.
    slot.state.store(JOB_STATE_DELIVERED);
    posted++;
  }
  return posted;
}

void job_reap_delivered(JobSystem* system) {
  if (system == nullptr) return;
  for (JobSlot& slot : system->slots) {
    if (slot.state.load() != JOB_STATE_DELIVERED) continue;
    slot_free_all(&slot);
    // The kind is cleared only after the copies are freed, because the wipe of a setup buffer
    // depends on it.
    slot.kind = JOB_KIND_NONE;
    // Stored last: a submit on another thread may take the slot as soon as it reads as free.
    slot.state.store(JOB_STATE_FREE);
  }
}

void job_cancel(JobSystem* system, int64_t sequence) {
  if (system == nullptr) return;
  JobUpdateProgressHook hook = g_update_hook.load();
  // Without a hook this special value is treated like an ordinary sequence and goes to the search
  // below.
  if (sequence == JOB_CANCEL_UPDATE_DOWNLOAD && hook != nullptr) {
    // The flag is set before the hook is called. If the worker tests the flag too early to see it,
    // its reset is already over, and the cancel call below comes after that reset.
    for (JobSlot& slot : system->slots)
      if (slot.kind == JOB_KIND_UPDATE_DOWNLOAD) slot.cancel_requested.store(1);
    int32_t stage = 0;
    int64_t done = 0, total = 0;
    hook(kUpdateHookCancel, &stage, &done, &total);
    return;
  }
  // A cancel is only a request: the slot keeps its state, and a waiting job is still picked up and
  // reported as done. A sequence that is unknown or already finished changes nothing.
  for (JobSlot& slot : system->slots) {
    int32_t state = slot.state.load();
    if (slot.sequence != sequence || (state != JOB_STATE_PENDING && state != JOB_STATE_RUNNING)) continue;
    slot.cancel_requested.store(1);
    // Runners that can be stopped are given the progress and not the slot, so the request is
    // mirrored where they can read it.
    slot.progress.cancel_mirror.store(1);
  }
}
