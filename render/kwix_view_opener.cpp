/*
 * Runs view preparations on one worker thread, with room for one waiting request and one finished
 * result. Submit fills the first, the worker moves it through kwix_view_prepare_request into the
 * second, and take hands that out by id. One mutex guards both places, and one condition variable
 * wakes worker and waiters alike, hence notify_all.
 */
#include "render/kwix_view_opener.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "core/thread_annotations.h"

struct KwixViewOpener {
  Mutex mutex;
  std::condition_variable wake;  // a request or the stop for the worker; a result for waiters
  std::optional<KwixOpenRequest> waiting OMBRIX_GUARDED_BY(mutex);
  uint64_t working_id OMBRIX_GUARDED_BY(mutex) = 0;  // the request the worker is on; 0 none
  KwixViewPrepared* result OMBRIX_GUARDED_BY(mutex) = nullptr;
  uint64_t result_id OMBRIX_GUARDED_BY(mutex) = 0;
  bool stopping OMBRIX_GUARDED_BY(mutex) = false;
  std::thread worker;
};

namespace {

void opener_run(KwixViewOpener* o) {
  MutexLock lock(o->mutex);
  for (;;) {
    o->wake.wait(lock.native(), [o] {
      o->mutex.assert_held();
      return o->stopping || o->waiting.has_value();
    });
    // Stopping wins over a waiting request, which is then dropped unprepared.
    if (o->stopping) return;
    KwixOpenRequest request = std::move(*o->waiting);
    // A moved-from optional still has a value; without the reset the loop would run the emptied
    // request again.
    o->waiting.reset();
    o->working_id = request.id;
    lock.unlock();
    KwixViewPrepared* made = kwix_view_prepare_request(request);
    lock.lock();
    o->working_id = 0;
    // If request 2 arrives while 1 is being prepared, result 1 is still published and then
    // replaced here. It is freed outside the lock so the GUI thread is not held up.
    KwixViewPrepared* stale = o->result;
    o->result = made;
    o->result_id = request.id;
    o->wake.notify_all();
    lock.unlock();
    kwix_view_prepared_free(stale);
    lock.lock();
  }
}

}  // namespace

KwixViewPrepared* kwix_view_prepare_request(const KwixOpenRequest& r) {
  KwixViewPrepared* p =
      r.path.empty()
          ? kwix_view_prepare_markup(r.subject.c_str(), r.body.c_str(), r.text_colour, r.background, r.font_size)
          : kwix_view_prepare_preserved_file_styled(r.path.c_str(), r.text_colour, r.background);
  // A failed preparation gets no kit block.
  if (p && r.want_kit && p->handle) kwix_view_kit_make(&p->kit);
  return p;
}

KwixViewOpener* kwix_view_opener_start() {
  KwixViewOpener* o = new (std::nothrow) KwixViewOpener();
  if (!o) return nullptr;
  try {
    o->worker = std::thread(opener_run, o);
  } catch (...) {
    delete o;
    return nullptr;
  }
  return o;
}

void kwix_view_opener_stop(KwixViewOpener* o) {
  if (!o) return;
  {
    MutexLock lock(o->mutex);
    o->stopping = true;
  }
  o->wake.notify_all();
  // Joined before the result is collected, since the worker may still publish one after `stopping`
  // is set.
  if (o->worker.joinable()) o->worker.join();
  KwixViewPrepared* left = nullptr;
  {
    MutexLock lock(o->mutex);
    left = o->result;
    o->result = nullptr;
  }
  kwix_view_prepared_free(left);
  delete o;
}

void kwix_view_opener_submit(KwixViewOpener* o, KwixOpenRequest request) {
  if (!o) return;
  KwixViewPrepared* stale = nullptr;
  {
    MutexLock lock(o->mutex);
    // A result with the same id is kept, so a reused id could be answered with the earlier
    // document.
    if (o->result && o->result_id != request.id) {
      stale = o->result;
      o->result = nullptr;
      o->result_id = 0;
    }
    o->waiting = std::move(request);
  }
  o->wake.notify_all();
  kwix_view_prepared_free(stale);
}

KwixViewPrepared* kwix_view_opener_take(KwixViewOpener* o, uint64_t id) {
  if (!o) return nullptr;
  MutexLock lock(o->mutex);
  if (!o->result || o->result_id != id) return nullptr;
  KwixViewPrepared* p = o->result;
  o->result = nullptr;
  o->result_id = 0;
  return p;
}

// Only looks; the result stays for take. A replaced request's id waits out the whole timeout.
bool kwix_view_opener_wait(KwixViewOpener* o, uint64_t id, int32_t timeout_ms) {
  if (!o) return false;
  MutexLock lock(o->mutex);
  return o->wake.wait_for(lock.native(), std::chrono::milliseconds(timeout_ms), [o, id] {
    o->mutex.assert_held();
    return o->result && o->result_id == id;
  });
}
