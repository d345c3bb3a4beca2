/*
 * Holds the process-wide stop flag that uploads poll, joins it with the per-task cancel check, and
 * resets a status's staging facts.
 */
#include "mail/file_upload.h"

#include <atomic>
#include <cstring>

#include "mail/send_cancel.h"

namespace {
std::atomic<bool> g_send_worker_stopping{false};
}  // namespace

void send_worker_stop_set(bool stopping) { g_send_worker_stopping.store(stopping); }

// Relaxed order is enough: the flag only says stop, and no other data is published through it.
bool send_worker_stopping() { return g_send_worker_stopping.load(std::memory_order_relaxed); }

bool send_upload_stopping(const char* task_id) {
  return send_worker_stopping() || send_cancel_check(task_id, false);
}

void file_upload_status_clear_staging(FileUploadStatus* status) {
  if (!status) return;
  status->staged = 0;
  status->digests_valid = 0;
  status->file_crc32 = 0;
  memset(status->stripe_digests, 0, sizeof status->stripe_digests);
  memset(status->file_digest, 0, sizeof status->file_digest);
  memset(status->staged_bytes, 0, sizeof status->staged_bytes);
}
