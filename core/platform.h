// The platform layer: the thin seam between the core and the operating system.
// Clocks, sleep, local time, threads with plain and timed joins, mutex records
// that tolerate use before set-up, random bytes, descriptor helpers, the
// program's folder, the process data folder, bounded string copies and the
// os_* file-system wrappers. Porting the core means replacing this layer.
//
// The thread, mutex and random functions answer CoreResult codes; the os_*
// wrappers answer 0 or -1 as the operating system does.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "core/result.h"

// Clocks and sleep
int64_t platform_wall_ms();
int64_t platform_monotonic_ms();  // aborts the process when the clock cannot be read
void platform_sleep_ms(int64_t ms);
bool platform_localtime(const time_t* time, struct tm* out);

// Threads. `started` is set only when the thread was created; a plain join
// clears it whatever the join answered, a timed join only when it joined.
// `state` is owned by the record from create until a successful join; a
// record given up on (never joined) leaks it together with the thread.
// Timed joins wait on the monotonic clock, so wall-clock steps do not move
// their deadline.
struct PlatformThreadState;
struct PlatformThread {
  pthread_t handle;
  uint8_t started;
  PlatformThreadState* state;
};
typedef void* (*PlatformThreadFn)(void* argument);

CoreResult platform_thread_create(PlatformThread* thread, PlatformThreadFn entry, void* argument);
CoreResult platform_thread_join(PlatformThread* thread);
CoreResult platform_thread_join_timeout(PlatformThread* thread, int64_t ms);  // 2 when still running
CoreResult platform_thread_join_all(PlatformThread* threads, int count);
// True while the thread's entry has not returned (a finished but unjoined
// thread is not alive).
bool platform_thread_alive(const PlatformThread* thread);

// Mutexes. Lock and unlock do nothing on a record whose set-up failed, so a
// subsystem without its mutex still runs single-threaded instead of crashing.
struct PlatformMutex {
  pthread_mutex_t mutex;
  uint8_t initialised;
};

CoreResult platform_mutex_init(PlatformMutex* mutex);
void platform_mutex_destroy(PlatformMutex* mutex);
void platform_mutex_lock(PlatformMutex* mutex);
void platform_mutex_unlock(PlatformMutex* mutex);

// Random bytes, always from the kernel CSPRNG (getrandom, else /dev/urandom).
// platform_random_bytes never returns without filling the buffer: when no
// kernel source works it logs at ERROR and aborts the process, since its
// callers check nothing. platform_urandom_bytes is the strict form for key
// material: RESULT_INVALID_PARAM for an empty request,
// RESULT_ENCRYPTION_ERROR (buffer zeroed) when the bytes cannot be had.
void platform_random_bytes(void* buffer, size_t length);
CoreResult platform_urandom_bytes(void* buffer, size_t length);

// Descriptors and errno
void platform_close(int fd);
bool platform_set_nonblocking(int fd, bool on);  // true on failure
int platform_errno();
bool platform_errno_would_block(int err);
bool platform_errno_in_progress(int err);

// Folders. The process data folder is set at start and cleared at shut-down
// (by the desktop core); a path longer than 511 characters is refused (4, an
// error logged, the folder in force unchanged), since cutting it would name
// another folder. When none is set, platform_data_dir answers paths_data_dir,
// else "".
enum { PLATFORM_DATA_DIR_SIZE = 512 };
CoreResult platform_exe_dir(char* out, size_t size);  // 1 when unreadable or too long for out
bool platform_path_exists(const char* path);
CoreResult platform_set_data_dir(const char* path);
void platform_data_dir(char out[PLATFORM_DATA_DIR_SIZE]);

// Bounded strings
void str_copy_trunc(char* dst, const char* src, size_t size);
void str_append_trunc(char* dst, const char* src, size_t size);
int os_strcpy_bounded(const char* src, char* dst, size_t size);
// Whether `text` ends with `suffix` (an empty suffix always; false for null);
// the second ignores ASCII case.
bool str_ends_with(const char* text, const char* suffix);
bool str_ends_with_nocase(const char* text, const char* suffix);
// A malloc'd copy of `size` bytes of `data` with a NUL after them (the bytes
// may hold NULs of their own); the caller frees it. Null when out of memory.
char* str_dup_bytes(const void* data, size_t size);

// File-system wrappers: 0 success, -1 failure; new folders get mode 0700.
FILE* os_fopen(const char* path, const char* mode);
int os_fflush_fsync(FILE* stream);
bool os_stat_exists(const char* path, bool* is_dir_out);
bool os_is_symlink(const char* path);
int os_mkdir_tolerant(const char* path);
int os_mkdir(const char* path);
int os_mkdir_p(const char* path);
int os_rmdir(const char* path);
int os_unlink(const char* path);
int os_rename(const char* from, const char* to);
// Never replaces the target. Without kernel support a file is hard-linked
// then unlinked, a folder renamed onto a freshly made empty folder.
int os_rename_noreplace(const char* from, const char* to);
int os_realpath(const char* path, char* out, size_t size);
const char* os_sqlite_vfs_name();  // nullptr: the database library's default

#ifdef OMBRIX_FAILPOINTS
// Test-only fault injection, process-wide.
// Makes both kernel random sources fail (random_bytes then aborts).
void platform_test_set_random_unavailable(bool on);
// Makes os_rename_noreplace take its fallback as if the kernel lacked the
// no-replace rename.
void platform_test_force_noreplace_fallback(bool on);
// The next `count` kernel random draws give all-zero bytes.
void platform_test_zero_random_draws(int count);
#endif
