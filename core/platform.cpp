#include "core/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/file_io.h"
#include "core/log.h"
#include "core/paths.h"

#ifdef OMBRIX_FAILPOINTS
static std::atomic<bool> g_test_random_unavailable{false};
static std::atomic<bool> g_test_noreplace_fallback{false};

void platform_test_set_random_unavailable(bool on) { g_test_random_unavailable.store(on); }
void platform_test_force_noreplace_fallback(bool on) { g_test_noreplace_fallback.store(on); }
static std::atomic<int> g_test_zero_draws{0};
void platform_test_zero_random_draws(int count) { g_test_zero_draws.store(count); }
#endif

// ---------------------------------------------------------------------------
// Clocks and sleep

int64_t platform_wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t platform_monotonic_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    // Every deadline in the core rests on this clock; running on without it
    // would turn every wait into a hang or a spin.
    log_error(LOG_GEN, "platform_monotonic_ms: monotonic clock unreadable (errno %d), aborting", errno);
    abort();
  }
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void platform_sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  struct timespec left;
  left.tv_sec = (time_t)(ms / 1000);
  left.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

bool platform_localtime(const time_t* time, struct tm* out) { return time && out && localtime_r(time, out) != nullptr; }

// ---------------------------------------------------------------------------
// Threads

// Shared by the record and its thread. The thread only writes `finished`; the
// record frees the state once a join has returned successfully.
struct PlatformThreadState {
  PlatformThreadFn entry;
  void* argument;
  std::atomic<bool> finished;
};

static void* platform_thread_trampoline(void* raw) {
  PlatformThreadState* state = static_cast<PlatformThreadState*>(raw);
  void* result = state->entry(state->argument);
  state->finished.store(true, std::memory_order_release);
  return result;
}

CoreResult platform_thread_create(PlatformThread* thread, PlatformThreadFn entry, void* argument) {
  if (!thread || !entry) return RESULT_INVALID_PARAM;
  memset(thread, 0, sizeof *thread);
  PlatformThreadState* state = new (std::nothrow) PlatformThreadState;
  if (!state) return RESULT_ERROR;
  state->entry = entry;
  state->argument = argument;
  state->finished.store(false);
  if (pthread_create(&thread->handle, nullptr, platform_thread_trampoline, state) != 0) {
    delete state;
    memset(&thread->handle, 0, sizeof thread->handle);
    return RESULT_ERROR;
  }
  thread->state = state;
  thread->started = 1;
  return RESULT_SUCCESS;
}

// After a join that returned 0 the thread no longer touches its state. After a
// failed join it might, so the state is abandoned rather than freed.
static void platform_thread_release(PlatformThread* thread, bool joined) {
  if (joined) delete thread->state;
  thread->state = nullptr;
  thread->started = 0;
}

CoreResult platform_thread_join(PlatformThread* thread) {
  if (!thread || !thread->started) return RESULT_INVALID_PARAM;
  int rc = pthread_join(thread->handle, nullptr);
  platform_thread_release(thread, rc == 0);
  return rc == 0 ? RESULT_SUCCESS : RESULT_ERROR;
}

// ThreadSanitizer does not intercept pthread_clockjoin_np: a join it does not
// see leaves the thread live in its books, so it reports the joined thread's
// last writes as races and fails its own check when the thread's id comes
// back. Its build joins on the wall clock through the call it does intercept.
#if defined(__SANITIZE_THREAD__)
#define PLATFORM_JOIN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_JOIN_UNDER_TSAN 1
#endif
#endif
#ifdef PLATFORM_JOIN_UNDER_TSAN
static constexpr clockid_t kJoinClock = CLOCK_REALTIME;
static int timed_join(pthread_t handle, const struct timespec& deadline) {
  return pthread_timedjoin_np(handle, nullptr, &deadline);
}
#else
static constexpr clockid_t kJoinClock = CLOCK_MONOTONIC;
static int timed_join(pthread_t handle, const struct timespec& deadline) {
  return pthread_clockjoin_np(handle, nullptr, CLOCK_MONOTONIC, &deadline);
}
#endif

CoreResult platform_thread_join_timeout(PlatformThread* thread, int64_t ms) {
  if (!thread || !thread->started) return RESULT_INVALID_PARAM;
  if (ms < 0) ms = 0;
  struct timespec deadline;
  clock_gettime(kJoinClock, &deadline);
  deadline.tv_sec += (time_t)(ms / 1000);
  deadline.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc = timed_join(thread->handle, deadline);
  if (rc == ETIMEDOUT) return RESULT_TIMEOUT;
  if (rc != 0) return RESULT_ERROR;
  platform_thread_release(thread, true);
  return RESULT_SUCCESS;
}

CoreResult platform_thread_join_all(PlatformThread* threads, int count) {
  if (!threads || count < 1) return RESULT_INVALID_PARAM;
  CoreResult result = RESULT_SUCCESS;
  for (int i = 0; i < count; i++) {
    if (!threads[i].started) continue;
    if (platform_thread_join(&threads[i]) != RESULT_SUCCESS) result = RESULT_ERROR;
  }
  return result;
}

bool platform_thread_alive(const PlatformThread* thread) {
  if (!thread || !thread->started) return false;
  // A finished but unjoined thread still answers a signal-0 probe here, so
  // the entry's own return is what counts.
  if (thread->state && thread->state->finished.load(std::memory_order_acquire)) return false;
  return pthread_kill(thread->handle, 0) == 0;
}

// ---------------------------------------------------------------------------
// Mutexes

CoreResult platform_mutex_init(PlatformMutex* mutex) {
  if (!mutex) return RESULT_INVALID_PARAM;
  bool ok = pthread_mutex_init(&mutex->mutex, nullptr) == 0;
  mutex->initialised = ok ? 1 : 0;
  return ok ? RESULT_SUCCESS : RESULT_ERROR;
}

void platform_mutex_destroy(PlatformMutex* mutex) {
  if (!mutex || !mutex->initialised) return;
  pthread_mutex_destroy(&mutex->mutex);
  mutex->initialised = 0;
}

void platform_mutex_lock(PlatformMutex* mutex) {
  if (!mutex || !mutex->initialised) return;
  pthread_mutex_lock(&mutex->mutex);
}

void platform_mutex_unlock(PlatformMutex* mutex) {
  if (!mutex || !mutex->initialised) return;
  pthread_mutex_unlock(&mutex->mutex);
}

// ---------------------------------------------------------------------------
// Random bytes

static bool read_dev_urandom(uint8_t* out, size_t length) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = file_io_read_exact(fd, out, length);
  bool closed = close(fd) == 0;
  return ok && closed;
}

// Fills the whole buffer from the kernel CSPRNG or answers false. getrandom
// first (no descriptor, works in a chroot); /dev/urandom when the kernel lacks
// it or refuses it (seccomp).
static bool kernel_random(void* buffer, size_t length) {
#ifdef OMBRIX_FAILPOINTS
  if (g_test_random_unavailable.load()) return false;
  for (int left = g_test_zero_draws.load(); left > 0;) {
    if (g_test_zero_draws.compare_exchange_weak(left, left - 1)) {
      memset(buffer, 0, length);
      return true;
    }
  }
#endif
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_dev_urandom(out, length);
    }
    done += (size_t)n;
  }
  return true;
}

void platform_random_bytes(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  if (kernel_random(buffer, length)) return;
  // Callers take these bytes unchecked for nonces and challenges; a
  // predictable value would be worse than stopping.
  log_error(LOG_GEN, "platform_random_bytes: no kernel random source (%zu bytes), aborting", length);
  fputs("platform_random_bytes: no kernel random source, aborting\n", stderr);
  abort();
}

CoreResult platform_urandom_bytes(void* buffer, size_t length) {
  if (!buffer || length == 0) return RESULT_INVALID_PARAM;
  if (kernel_random(buffer, length)) return RESULT_SUCCESS;
  explicit_bzero(buffer, length);
  return RESULT_ENCRYPTION_ERROR;
}

// ---------------------------------------------------------------------------
// Descriptors and errno

void platform_close(int fd) {
  if (fd >= 0) close(fd);
}

bool platform_set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return true;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) != 0;
}

int platform_errno() { return errno; }

bool platform_errno_would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool platform_errno_in_progress(int err) { return err == EINPROGRESS || platform_errno_would_block(err); }

// ---------------------------------------------------------------------------
// Folders

CoreResult platform_exe_dir(char* out, size_t size) {
  if (!out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = 0;
  // Read the whole link: a link cut to fit `out` would name another folder.
  char link[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", link, sizeof link);
  if (n <= 0 || (size_t)n >= sizeof link) return RESULT_ERROR;
  link[n] = 0;
  char* slash = strrchr(link, '/');
  if (!slash) return RESULT_ERROR;
  if (slash == link) {
    slash[1] = 0;  // executable in the root: "/"
  } else {
    *slash = 0;
  }
  return os_strcpy_bounded(link, out, size) == 0 ? RESULT_SUCCESS : RESULT_ERROR;
}

bool platform_path_exists(const char* path) { return file_io_exists(path); }

// Written at start and shut-down; the mutex keeps a stray late reader from
// seeing a half-written path.
static std::mutex g_data_dir_mutex;
static char g_data_dir[PLATFORM_DATA_DIR_SIZE];

CoreResult platform_set_data_dir(const char* path) {
  std::lock_guard<std::mutex> lock(g_data_dir_mutex);
  if (!path || !path[0]) {
    g_data_dir[0] = 0;
    return RESULT_SUCCESS;
  }
  // Cutting the path would name another folder: refuse it whole.
  const size_t length = strnlen(path, sizeof g_data_dir);
  if (length >= sizeof g_data_dir) {
    log_error(LOG_GEN, "Data folder path is too long (more than %d characters); not used", (int)sizeof g_data_dir - 1);
    return RESULT_INVALID_PARAM;
  }
  memcpy(g_data_dir, path, length + 1);
  return RESULT_SUCCESS;
}

void platform_data_dir(char out[PLATFORM_DATA_DIR_SIZE]) {
  if (!out) return;
  {
    std::lock_guard<std::mutex> lock(g_data_dir_mutex);
    memcpy(out, g_data_dir, PLATFORM_DATA_DIR_SIZE);
  }
  if (out[0]) return;
  if (paths_data_dir(out, PLATFORM_DATA_DIR_SIZE) != 0) out[0] = 0;
}

// ---------------------------------------------------------------------------
// Bounded strings

void str_copy_trunc(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

static bool ends_with_by(const char* text, const char* suffix, int (*compare)(const char*, const char*)) {
  if (!text || !suffix) return false;
  const size_t n = strlen(text), m = strlen(suffix);
  return n >= m && compare(text + n - m, suffix) == 0;
}

bool str_ends_with(const char* text, const char* suffix) { return ends_with_by(text, suffix, strcmp); }

bool str_ends_with_nocase(const char* text, const char* suffix) { return ends_with_by(text, suffix, strcasecmp); }

char* str_dup_bytes(const void* data, size_t size) {
  if (!data && size != 0) return nullptr;
  char* copy = static_cast<char*>(malloc(size + 1));
  if (!copy) return nullptr;
  if (size != 0) memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

void str_append_trunc(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  size_t used = strnlen(dst, size);
  if (used >= size - 1) {
    dst[size - 1] = 0;
    return;
  }
  size_t n = strnlen(src, size - 1 - used);
  memcpy(dst + used, src, n);
  dst[used + n] = 0;
}

int os_strcpy_bounded(const char* src, char* dst, size_t size) {
  if (!dst || size == 0) return -1;
  if (!src) {
    dst[0] = 0;
    return -1;
  }
  size_t n = strnlen(src, size);
  if (n >= size) {
    dst[0] = 0;
    return -1;
  }
  memcpy(dst, src, n + 1);
  return 0;
}

// ---------------------------------------------------------------------------
// File-system wrappers

FILE* os_fopen(const char* path, const char* mode) {
  if (!path || !mode) return nullptr;
  return fopen(path, mode);
}

int os_fflush_fsync(FILE* stream) {
  if (!stream) return -1;
  if (fflush(stream) != 0) return -1;
  int fd = fileno(stream);
  if (fd < 0 || fsync(fd) != 0) return -1;
  return 0;
}

bool os_stat_exists(const char* path, bool* is_dir_out) {
  if (is_dir_out) *is_dir_out = false;
  struct stat st;
  if (!path || stat(path, &st) != 0) return false;
  if (is_dir_out) *is_dir_out = S_ISDIR(st.st_mode);
  return true;
}

bool os_is_symlink(const char* path) {
  struct stat st;
  return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder makers keep their 0 / -1 answers; file_io_make_dir does the work.
int os_mkdir_tolerant(const char* path) { return file_io_make_dir(path, false) == RESULT_SUCCESS ? 0 : -1; }

int os_mkdir(const char* path) {
  bool created = false;
  return file_io_make_dir(path, false, &created) == RESULT_SUCCESS && created ? 0 : -1;
}

int os_mkdir_p(const char* path) { return file_io_make_dir(path, true) == RESULT_SUCCESS ? 0 : -1; }

int os_rmdir(const char* path) { return path && rmdir(path) == 0 ? 0 : -1; }

int os_unlink(const char* path) { return path && unlink(path) == 0 ? 0 : -1; }

int os_rename(const char* from, const char* to) { return from && to && rename(from, to) == 0 ? 0 : -1; }

// The no-replace move for kernels or file systems without RENAME_NOREPLACE.
static int rename_noreplace_fallback(const char* from, const char* to) {
  struct stat st;
  if (lstat(from, &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    // mkdir fails when anything is at the target; renaming a folder over an
    // empty folder is allowed.
    if (mkdir(to, FILE_IO_DIR_MODE) != 0) return -1;
    if (rename(from, to) != 0) {
      rmdir(to);
      return -1;
    }
    return 0;
  }
  // link never replaces. If the old name cannot go, drop the new one again so
  // the move either happened or did not.
  if (link(from, to) != 0) return -1;
  if (unlink(from) != 0) {
    unlink(to);
    return -1;
  }
  return 0;
}

int os_rename_noreplace(const char* from, const char* to) {
  if (!from || !to) return -1;
#ifdef OMBRIX_FAILPOINTS
  if (g_test_noreplace_fallback.load()) return rename_noreplace_fallback(from, to);
#endif
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno == EINVAL || errno == ENOSYS) return rename_noreplace_fallback(from, to);
  return -1;
}

int os_realpath(const char* path, char* out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  if (!path) return -1;
  char* resolved = realpath(path, nullptr);
  if (!resolved) return -1;
  int rc = os_strcpy_bounded(resolved, out, size);
  free(resolved);
  return rc;
}

const char* os_sqlite_vfs_name() { return nullptr; }
