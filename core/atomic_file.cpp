/*
 * Replaces a file by building its new content under a temporary name in the same folder and
 * renaming that over the target. The order carries the guarantee: mode, content, sync and close
 * come before the rename, and the folder is synced after it. A failure up to and including the
 * rename removes the temporary file and leaves the target alone. After the rename there is no way
 * back, so a failure there is reported as uncertain durability instead.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace {

// Attempts at a fresh temporary name before giving up (a clash needs an equal
// 32-bit random suffix, or a leftover of an earlier crash).
constexpr int kTempNameTries = 8;

void set_message(char* message, size_t size, const char* what, const std::string& path, int err) {
  if (!message || size == 0) return;
  snprintf(message, size, "%s %s: %s", what, path.c_str(), strerror(err));
}

// Works on the text alone: "a/b.csv" gives "a", "b.csv" gives "." and "/b.csv" gives "/", so the
// result is never empty and can be opened as a folder.
std::string parent_folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

#ifdef OMBRIX_FAILPOINTS
// Negative means off, which leaves 0 usable as an exit code.
int g_exit_before_rename = -1;
#endif

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void atomic_file_test_exit_before_rename(int exit_code) { g_exit_before_rename = exit_code; }
#endif

CoreResult atomic_file_write(const char* path, const void* data, size_t length, mode_t mode, char* message,
                             size_t message_size) {
  if (message && message_size > 0) message[0] = '\0';
  if (!path || path[0] == '\0' || (!data && length > 0)) {
    if (message && message_size > 0) snprintf(message, message_size, "missing path or data");
    return RESULT_INVALID_PARAM;
  }
  const std::string target = path;

  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < kTempNameTries && !fd; attempt++) {
    uint8_t r[4];
    platform_random_bytes(r, sizeof r);
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x.tmp", r[0], r[1], r[2], r[3]);
    temp = target + suffix;
    // O_EXCL makes open fail on an existing name instead of reusing that file. Only that failure,
    // EEXIST, is worth another random name; any other error ends the loop at once.
    fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    set_message(message, message_size, "cannot create", temp, errno);
    return RESULT_FILE_ERROR;
  }

  // The umask may have narrowed the mode given to open.
  bool ok = fchmod(fd.get(), mode & 07777) == 0;
  // Names the step tried last. Later steps run only while ok holds, so on failure it names the
  // first one that failed.
  const char* failed = "cannot set mode of";
  if (ok) {
    ok = file_io_write_all(fd.get(), data, length);
    failed = "cannot write";
  }
  if (ok) {
    // The content must reach storage before the rename; otherwise a power loss could leave the
    // target's name on a file with missing data.
    ok = fs_fsync_retry(fd.get()) == 0;
    failed = "cannot sync";
  }
  // Saved because close and unlink may change errno. A close error is taken over only when nothing
  // failed earlier, so the first cause is the one reported.
  int err = errno;
  if (fd.close_checked() != 0 && ok) {
    ok = false;
    err = errno;
    failed = "cannot close";
  }
  if (!ok) {
    set_message(message, message_size, failed, temp, err);
    unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }

#ifdef OMBRIX_FAILPOINTS
  if (g_exit_before_rename >= 0) _exit(g_exit_before_rename);
#endif

  if (rename(temp.c_str(), target.c_str()) != 0) {
    set_message(message, message_size, "cannot replace", target, errno);
    unlink(temp.c_str());
    return RESULT_FILE_ERROR;
  }

  const std::string folder = parent_folder(target);
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is a change to the folder, so it needs a sync of its own. The new content is
  // already visible under the target's name, hence no cleanup here.
  if (!dir || fs_fsync_retry(dir.get()) != 0) {
    set_message(message, message_size, "replaced but cannot sync folder", folder, errno);
    return RESULT_DURABILITY_UNCERTAIN;
  }
  return RESULT_SUCCESS;
}
