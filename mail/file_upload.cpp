#include "mail/file_upload.h"

#include <atomic>

namespace {
std::atomic<bool> g_send_worker_stopping{false};
}  // namespace

void send_worker_stop_set(bool stopping) { g_send_worker_stopping.store(stopping); }

bool send_worker_stopping() { return g_send_worker_stopping.load(std::memory_order_relaxed); }
