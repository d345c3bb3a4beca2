#include "core/sql_checkpoint.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/fork_local.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"

struct SqlCheckpointer {
  std::string path;  // the database file the helper opens
  std::string vfs;   // the VFS of the first connection, or empty for the default
  pid_t owner = 0;   // a forked child has no helper: its commits checkpoint inline
  int users = 0;     // joined connections; guarded by the registry mutex

  // Guarded by `mutex`.
  std::mutex mutex;
  std::condition_variable cv;  // requests to the helper and its answers
  PlatformThread thread{};
  bool stop = false;
  bool failed = false;  // no helper (thread or connection): commits checkpoint inline
  bool passive_wanted = false;
  uint64_t truncate_asked = 0;   // the latest truncation request
  uint64_t truncate_served = 0;  // the latest request an ended attempt covered
  int truncate_rc = SQLITE_OK;   // that attempt's answer

  // Log frames the last passive checkpoint had copied back. One that could
  // not copy the whole log (a reader held on) is followed by the next only
  // once the log has grown by the soft limit again: each costs two syncs
  // however few pages it moves.
  std::atomic<int> backfilled{0};
};

namespace {

std::atomic<int> g_soft_pages{SQL_CHECKPOINT_SOFT_PAGES};
std::atomic<int> g_hard_pages{SQL_CHECKPOINT_HARD_PAGES};

struct Registry {
  std::mutex mutex;  // joins and leaves; before any helper's mutex
  std::vector<SqlCheckpointer*> files;
};

// A forked child starts without the parent's helpers.
Registry* registry() { return ForkLocal<Registry>::get(); }

// ---- The helper thread

bool helper_open(SqlCheckpointer* c, sqlite3** db) {
  const int rc = sqlite3_open_v2(c->path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 c->vfs.empty() ? nullptr : c->vfs.c_str());
  if (rc == SQLITE_OK && sql_exec(*db, "PRAGMA synchronous=NORMAL") == SQLITE_OK) {
    sqlite3_busy_timeout(*db, SQL_CHECKPOINT_WAIT_MS);
    return true;
  }
  log_warn(LOG_GEN, "Database checkpoints: helper connection to %s could not open (%s); commits checkpoint",
           c->path.c_str(), *db ? sqlite3_errmsg(*db) : sqlite3_errstr(rc));
  sqlite3_close_v2(*db);
  *db = nullptr;
  return false;
}

void* helper_run(void* arg) {
  auto* c = static_cast<SqlCheckpointer*>(arg);
  sqlite3* db = nullptr;
  std::unique_lock<std::mutex> lock(c->mutex);
  for (;;) {
    c->cv.wait(lock, [c] { return c->stop || c->passive_wanted || c->truncate_asked > c->truncate_served; });
    if (c->stop) break;
    const uint64_t asked = c->truncate_asked;
    const bool truncate = asked > c->truncate_served;
    c->passive_wanted = false;
    lock.unlock();
    const bool ready = db != nullptr || helper_open(c, &db);
    int rc = SQLITE_ERROR;
    if (ready) {
      int log_frames = 0, copied = 0;
      rc = sqlite3_wal_checkpoint_v2(db, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                     &log_frames, &copied);
      c->backfilled.store(!truncate && rc == SQLITE_OK && copied > 0 ? copied : 0);
      if (rc != SQLITE_OK && !sql_is_busy(rc))
        log_warn(LOG_GEN, "Database checkpoints: checkpoint of %s failed: %s", c->path.c_str(), sqlite3_errmsg(db));
    }
    lock.lock();
    if (!ready) c->failed = true;
    if (truncate) {
      c->truncate_served = asked;
      c->truncate_rc = rc;
    }
    c->cv.notify_all();
    if (!ready) break;
  }
  lock.unlock();
  sqlite3_close_v2(db);
  return nullptr;
}

void helper_stop(SqlCheckpointer* c) {
  std::unique_lock<std::mutex> lock(c->mutex);
  c->stop = true;
  c->cv.notify_all();
  const bool started = c->thread.started != 0;
  lock.unlock();
  if (started) platform_thread_join(&c->thread);
}

// ---- The policy, on the committing thread

constexpr std::chrono::milliseconds kRetryPause{100};

void checkpoint_inline(sqlite3* db, const char* schema, bool truncate) {
  sqlite3_wal_checkpoint_v2(db, schema, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr,
                            nullptr);
}

// Asks for a truncating checkpoint and waits for it, asking again after an
// attempt that a reader held up, within the hold limit. False when there is
// no helper to ask.
bool truncate_by_helper(SqlCheckpointer* c, bool wait) {
  std::unique_lock<std::mutex> lock(c->mutex);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(SQL_CHECKPOINT_HOLD_MS);
  for (;;) {
    if (c->failed || c->stop) return !c->failed;
    const uint64_t asked = ++c->truncate_asked;
    c->cv.notify_all();
    if (!wait) return true;
    const bool answered =
        c->cv.wait_until(lock, give_up, [c, asked] { return c->truncate_served >= asked || c->failed || c->stop; });
    if (!answered || c->failed || c->stop) return !c->failed;
    if (c->truncate_rc == SQLITE_OK || !sql_is_busy(c->truncate_rc)) return true;
    // A reader held on. Writers of other connections that waited meanwhile
    // get the write lock for a moment before the next attempt takes it again.
    const auto pause = std::min(give_up, std::chrono::steady_clock::now() + kRetryPause);
    c->cv.wait_until(lock, pause, [c] { return c->failed || c->stop; });
  }
}

int on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* c = static_cast<SqlCheckpointer*>(arg);
  const int soft = g_soft_pages.load(std::memory_order_relaxed);
  const int hard = g_hard_pages.load(std::memory_order_relaxed);
  if (pages < soft) return SQLITE_OK;
  const bool truncate = pages >= hard;
  bool inline_checkpoint = c->owner != getpid();
  if (!inline_checkpoint && truncate) {
    // While this connection still reads (another thread steps a statement
    // on it), no truncation can pass it: ask without waiting.
    const bool reading = sqlite3_txn_state(db, schema) != SQLITE_TXN_NONE;
    inline_checkpoint = !truncate_by_helper(c, !reading);
  } else if (!inline_checkpoint) {
    const int backfilled = c->backfilled.load(std::memory_order_relaxed);
    if (pages < backfilled) c->backfilled.store(0);  // the log started over
    if (pages < backfilled + soft) return SQLITE_OK;
    std::lock_guard<std::mutex> lock(c->mutex);
    inline_checkpoint = c->failed;
    if (!inline_checkpoint && !c->stop) {
      c->passive_wanted = true;
      c->cv.notify_all();
    }
  }
  if (inline_checkpoint) checkpoint_inline(db, schema, truncate);
  return SQLITE_OK;
}

}  // namespace

SqlCheckpointer* sql_checkpointer_join(sqlite3* db) {
  if (db == nullptr) return nullptr;
  const char* file = sqlite3_db_filename(db, "main");
  if (file == nullptr || file[0] == '\0') return nullptr;
  Registry* r = registry();
  if (r == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(r->mutex);
  SqlCheckpointer* c = nullptr;
  for (SqlCheckpointer* each : r->files)
    if (each->path == file) c = each;
  if (c == nullptr) {
    c = new (std::nothrow) SqlCheckpointer();
    if (c == nullptr) return nullptr;
    c->path = file;
    sqlite3_vfs* vfs = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs != nullptr &&
        vfs->zName != nullptr)
      c->vfs = vfs->zName;
    c->owner = getpid();
    try {
      r->files.push_back(c);
    } catch (...) {
      delete c;
      return nullptr;
    }
    if (platform_thread_create(&c->thread, helper_run, c) != RESULT_SUCCESS) {
      log_warn(LOG_GEN, "Database checkpoints: helper for %s could not start; commits checkpoint", file);
      c->failed = true;
    } else {
#ifdef __linux__
      pthread_setname_np(c->thread.handle, SQL_CHECKPOINT_THREAD_NAME);
#endif
    }
  }
  c->users++;
  sqlite3_wal_hook(db, on_commit, c);
  return c;
}

void sql_checkpointer_leave(SqlCheckpointer* checkpointer, sqlite3* db) {
  // After this no commit of `db` reaches the helper (the hook runs under
  // the connection's own mutex, which this takes).
  if (db != nullptr) sqlite3_wal_hook(db, nullptr, nullptr);
  if (checkpointer == nullptr) return;
  Registry* r = registry();
  if (r == nullptr) return;
  std::lock_guard<std::mutex> guard(r->mutex);
  auto it = std::find(r->files.begin(), r->files.end(), checkpointer);
  if (it == r->files.end()) return;  // made before a fork: the child keeps it
  if (--checkpointer->users > 0) return;
  r->files.erase(it);
  helper_stop(checkpointer);
  delete checkpointer;
}

#ifdef OMBRIX_FAILPOINTS
void sql_checkpoint_test_set_limits(int soft_pages, int hard_pages) {
  g_soft_pages = soft_pages > 0 ? soft_pages : SQL_CHECKPOINT_SOFT_PAGES;
  g_hard_pages = hard_pages > 0 ? hard_pages : SQL_CHECKPOINT_HARD_PAGES;
}
#endif
