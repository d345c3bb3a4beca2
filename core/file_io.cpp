/*
 * Wraps the POSIX file calls so that short transfers and interrupted calls are dealt with in one
 * place. Sequential reads have a loop that tells the end of the file from an error, while writes
 * and offset transfers share a template loop in which a zero count is a failure. Whole-file reads
 * use one template for strings and byte vectors, built on the sequential read. Folder creation
 * works on a local copy of the path and relies on the link-following folder test to accept what
 * already exists.
 */
#include "core/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/unique_fd.h"

ssize_t file_io_read_upto(int fd, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes read before the error are not reported, though the buffer and the descriptor's
    // position have already changed.
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool file_io_read_exact(int fd, void* buffer, size_t size) {
  // Asking for 5 bytes with 3 left gives n = 3 and so false; those 3 bytes are consumed all the
  // same.
  ssize_t n = file_io_read_upto(fd, buffer, size);
  return n >= 0 && static_cast<size_t>(n) == size;
}

namespace {

// Repeats `step(done)` (a write, pread or pwrite of the rest) until `size`
// bytes have moved; EINTR is retried, an error or a zero count fails.
template <typename Step>
bool io_move_all(size_t size, Step step) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = step(done);
    if (n < 0 && errno == EINTR) continue;
    // A zero count, such as pread at the end of the file, must stop the loop, as done would not
    // grow and it would never finish. A size of 0 succeeds without calling step.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool file_io_write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return io_move_all(size, [&](size_t done) { return write(fd, p + done, size - done); });
}

bool file_io_pread_exact(int fd, void* buffer, size_t size, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  return io_move_all(size, [&](size_t done) {
    // pread does not move the descriptor's position, so each retry has to advance the file offset
    // along with the buffer.
    return pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
  });
}

bool file_io_pwrite_all(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  return io_move_all(size, [&](size_t done) {
    return pwrite(fd, p + done, size - done, static_cast<off_t>(offset + done));
  });
}

int file_io_open_read(const char* path) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

template <typename Buffer>
CoreResult read_whole(const char* path, Buffer* out, size_t max_size) {
  if (!path || !out) return RESULT_INVALID_PARAM;
  // Cleared before anything can fail, so that an error never leaves the caller's old contents
  // looking like file data.
  out->clear();
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  // ENOTDIR means that a parent in the path is no folder, so nothing can exist at the path either.
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? RESULT_NOT_FOUND : RESULT_FILE_ERROR;
  struct stat st;
  // Opening a folder read-only can succeed, so the type is checked on the open descriptor.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return RESULT_FILE_ERROR;
  if (static_cast<uint64_t>(st.st_size) > max_size) return RESULT_CORRUPT_FILE;
  // The file may grow while it is read: read one byte past the limit to see it.
  size_t want = static_cast<size_t>(st.st_size) < max_size ? static_cast<size_t>(st.st_size) + 1 : max_size + 1;
  // With a limit of 5, a 5-byte file asks for 6: reading 5 passes, and reading 6 shows that it
  // grew past the limit.
  out->resize(want);
  ssize_t n = file_io_read_upto(fd.get(), out->data(), want);
  fd.reset();
  if (n < 0) {
    out->clear();
    return RESULT_FILE_ERROR;
  }
  if (static_cast<size_t>(n) > max_size) {
    out->clear();
    return RESULT_CORRUPT_FILE;
  }
  out->resize(static_cast<size_t>(n));
  return RESULT_SUCCESS;
}

bool stat_mode(const char* path, mode_t* mode) {
  struct stat st;
  // On failure *mode stays unset, so callers may look at it only after a true result.
  if (!path || !path[0] || stat(path, &st) != 0) return false;
  *mode = st.st_mode;
  return true;
}

}  // namespace

CoreResult file_io_read_file(const char* path, std::string* out, size_t max_size) {
  return read_whole(path, out, max_size);
}

CoreResult file_io_read_file(const char* path, std::vector<uint8_t>* out, size_t max_size) {
  return read_whole(path, out, max_size);
}

CoreResult file_io_write_file(const char* path, const void* data, size_t size) {
  if (!path || (!data && size > 0)) return RESULT_INVALID_PARAM;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd < 0) return RESULT_FILE_ERROR;
  bool ok = file_io_write_all(fd, data, size);
  int saved = errno;
  // close can report a write error that was held back until then, so its failure counts as a
  // failed write.
  if (close(fd) != 0) ok = false;
  if (!ok) errno = saved;
  return ok ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

bool file_io_exists(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode);
}

bool file_io_exists_nofollow(const char* path) {
  struct stat st;
  return path && path[0] != '\0' && lstat(path, &st) == 0;
}

bool file_io_is_file_nofollow(const char* path) {
  struct stat st;
  return path && path[0] != '\0' && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool file_io_is_dir(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISDIR(mode);
}

bool file_io_is_file(const char* path) {
  mode_t mode;
  return stat_mode(path, &mode) && S_ISREG(mode);
}

CoreResult file_io_make_dir(const char* path, bool parents, bool* created_out) {
  if (created_out) *created_out = false;
  if (!path || !path[0]) return RESULT_INVALID_PARAM;
  char dir[PATH_MAX];
  size_t n = strlen(path);
  if (n >= sizeof dir) return RESULT_INVALID_PARAM;
  memcpy(dir, path, n + 1);
  while (n > 1 && dir[n - 1] == '/') dir[--n] = 0;
  if (parents) {
    for (size_t i = 1; i < n; i++) {
      // Cuts the path at each separator in turn: "/a/b/c" makes "/a", then "/a/b", and leaves the
      // last part to the mkdir below. Starting at 1 skips the root slash, and the second slash of
      // "a//b" is passed over.
      if (dir[i] != '/' || dir[i - 1] == '/') continue;
      dir[i] = 0;
      // A parent that is already a folder (or a link to one) is fine.
      bool ok = mkdir(dir, FILE_IO_DIR_MODE) == 0 || file_io_is_dir(dir);
      dir[i] = '/';
      if (!ok) return RESULT_FILE_ERROR;
    }
  }
  if (mkdir(dir, FILE_IO_DIR_MODE) == 0) {
    if (created_out) *created_out = true;
    return RESULT_SUCCESS;
  }
  int saved = errno;
  // EEXIST is also reported when a plain file is in the way, hence the folder test. That test may
  // change errno, so the value from mkdir is put back afterwards.
  if (saved == EEXIST && file_io_is_dir(dir)) return RESULT_SUCCESS;
  errno = saved;
  return RESULT_FILE_ERROR;
}

CoreResult core_ensure_dir(const char* path) { return file_io_make_dir(path, true); }

CoreResult core_ensure_dir_send(const char* path) { return file_io_make_dir(path, true); }
