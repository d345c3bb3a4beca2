/*
 * Parks a send inside the core's queue hand-over until the test opens a gate. Install closes the
 * gate and puts held_queue in the core's place; a send then marks the gate entered and sleeps
 * until release opens it. The gate is shared between threads, so its flags are touched only under
 * its mutex.
 */
#include "gui/screens/compose_road_test_support.h"

#include <condition_variable>
#include <mutex>

#include "desktop_api/inproc_send.h"
#include "mail/dsend_queue.h"

namespace {

struct SendGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};
SendGate g_gate;

// The queue hand-over waits until the gate opens, then runs as the core's own.
CoreResult held_queue(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                      UploadResult* run, TellSendResult* result) {
  {
    std::unique_lock<std::mutex> hold(g_gate.mutex);
    g_gate.entered = true;
    g_gate.changed.notify_all();
    // The predicate is checked under the lock, so an earlier release is not missed and a spurious
    // wake sleeps on.
    g_gate.changed.wait(hold, [] { return g_gate.open; });
  }
  return dsend_enqueue_job(job, message, transport, run, result);
}

}  // namespace

void compose_road_hold_install() {
  {
    std::lock_guard<std::mutex> hold(g_gate.mutex);
    g_gate.entered = false;
    g_gate.open = false;
  }
  inproc_send_test_set_queue(held_queue);
}

void compose_road_hold_release() {
  {
    std::lock_guard<std::mutex> hold(g_gate.mutex);
    g_gate.open = true;
    g_gate.changed.notify_all();
  }
  inproc_send_test_set_queue(nullptr);
}

bool compose_road_hold_entered() {
  std::lock_guard<std::mutex> hold(g_gate.mutex);
  return g_gate.entered;
}
