/*
 * Starts a program through fork and exec with a pause between the two, then finds it again later
 * through /proc. process_spawn_gated records pid, start time and path while the child blocks in
 * gated_child; the caller must follow with process_spawn_release or process_spawn_abort, which
 * close the gate. The liveness and signalling calls compare that record with what the kernel
 * reports now. The start time settles whether the pid still means the same process, and the exe
 * link whether exec has happened.
 */
#include "hosting/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file_io.h"
#include "core/unique_fd.h"

enum : int { STAT_READ_MAX = 4095, STAT_FIELDS_AFTER_STATE = 19 };

static int pidfd_open_raw(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }
static int pidfd_signal_raw(int pidfd, int sig) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0); }

// The child's side of the gate; never returns.
[[noreturn]] static void gated_child(int gate, const char* program, const char* config_argument) {
  unsigned char byte = 0;
  ssize_t got;
  do {
    got = read(gate, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // A read of 0 is end of file, meaning the parent closed its end or died before releasing.
  if (got != 1 || byte != 1) _exit(CHILD_GATE_EXIT_CODE);
  close(gate);
  if (setsid() < 0) _exit(CHILD_GATE_EXIT_CODE);
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) _exit(CHILD_GATE_EXIT_CODE);
  // If the parent ran with descriptor 0 closed, null_fd may itself be 0: it is then skipped here
  // and must stay open below.
  for (int fd = 0; fd <= 2; fd++)
    if (null_fd != fd && dup2(null_fd, fd) < 0) _exit(CHILD_GATE_EXIT_CODE);
  if (null_fd > 2) close(null_fd);
  execl(program, program, "--config", config_argument, (char*)nullptr);
  _exit(CHILD_GATE_EXIT_CODE);
}

static void wait_blocking(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int process_spawn_gated(const char* program, const char* config_argument, ChildProcess* child) {
  if (!program || !config_argument || !child || strlen(program) >= sizeof child->exe_path) {
    errno = EINVAL;
    return -1;
  }
  if (access(program, X_OK) != 0) return -1;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  UniqueFd gate(pair[0]), child_end(pair[1]);
  pid_t pid = fork();
  if (pid < 0) return -1;  // closing the pair keeps fork's errno
  if (pid == 0) {
    // The child's inherited copy of the parent's end must go, or its own read would never see end
    // of file.
    gate.reset();
    gated_child(child_end.get(), program, config_argument);
  }
  child_end.reset();
  // The child is held at the gate here, and exec changes neither pid nor start time, so this value
  // stays valid for the released program.
  uint64_t start = process_start_time(pid, nullptr);
  if (start == 0) {
    gate.reset();  // the child reads end of file and exits, so the wait ends
    wait_blocking(pid);
    errno = ESRCH;
    return -1;
  }
  child->pid = pid;
  child->start_time = start;
  snprintf(child->exe_path, sizeof child->exe_path, "%s", program);
  child->gate_fd = gate.release();  // process_spawn_release or _abort closes it
  return 0;
}

int process_spawn_release(ChildProcess* child) {
  if (!child || child->gate_fd <= 0) return -1;
  const unsigned char one = 1;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a dead child into a failed send instead of a SIGPIPE that could kill the
    // parent.
    sent = send(child->gate_fd, &one, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(child->gate_fd);
  child->gate_fd = 0;
  return sent == 1 ? 0 : -1;
}

void process_spawn_abort(ChildProcess* child) {
  if (!child || child->gate_fd <= 0) return;
  close(child->gate_fd);
  child->gate_fd = 0;
  if (child->pid > 0) wait_blocking(child->pid);
}

uint64_t process_start_time(int32_t pid, char* state_out) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", (unsigned)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[STAT_READ_MAX + 1];
  ssize_t n = file_io_read_upto(fd, text, STAT_READ_MAX);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last one: "7 (a) b) S 1" gives state S.
  char* p = strrchr(text, ')');
  if (!p || p[1] != ' ') return 0;
  p += 2;
  if (*p == '\0' || *p == ' ') return 0;
  if (state_out) *state_out = *p;
  // Skip the state and the 18 fields after it: p then stands on field 22.
  for (int skipped = 0; skipped < STAT_FIELDS_AFTER_STATE; skipped++) {
    p = strchr(p, ' ');
    if (!p) return 0;
    p++;
  }
  // strtoull would accept leading blanks or a sign, turning "-1" into a huge value, so a digit is
  // required first.
  if (*p < '0' || *p > '9') return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(p, &end, 10);
  if (errno != 0 || end == p || (*end != ' ' && *end != '\0' && *end != '\n')) return 0;
  return (uint64_t)value;
}

bool process_identity_check(const ChildProcess* child) {
  if (!child || child->pid <= 0) return false;
  char path[64], link[STAT_READ_MAX + 1];
  snprintf(path, sizeof path, "/proc/%u/exe", (unsigned)child->pid);
  // readlink adds no terminator. The kernel gives the resolved path, so a program started through
  // a symbolic link does not match the link's name.
  ssize_t n = readlink(path, link, STAT_READ_MAX);
  if (n <= 0) return false;
  link[n] = '\0';
  if (strcmp(link, child->exe_path) != 0) return false;
  snprintf(path, sizeof path, "/proc/%u", (unsigned)child->pid);
  struct stat st;
  return stat(path, &st) == 0 && st.st_uid == geteuid();
}

// Same start time and not a zombie; a zombie child of ours is reaped.
static bool same_live_process(const ChildProcess* child) {
  if (child->pid <= 0 || child->start_time == 0) return false;
  char state = 0;
  // Comparing first keeps the reaping below away from a different process that now has this pid. A
  // failed read gives 0, which cannot match because a recorded 0 was refused above.
  if (process_start_time(child->pid, &state) != child->start_time) return false;
  if (state == 'Z') {
    int code;
    process_reap(child->pid, &code);
    return false;
  }
  return true;
}

bool process_alive(const ChildProcess* child) {
  return child && same_live_process(child) && process_identity_check(child);
}

bool process_launching(const ChildProcess* child) {
  if (!child || !same_live_process(child) || process_identity_check(child)) return false;
  // The identity check can fail on path or on owner, so ownership is tested again alone to leave
  // the path as the difference.
  char path[64];
  snprintf(path, sizeof path, "/proc/%u", (unsigned)child->pid);
  struct stat st;
  return stat(path, &st) == 0 && st.st_uid == geteuid();
}

int process_terminate(const ChildProcess* child) {
  if (!child || child->pid <= 0) return -1;
  // The descriptor stays bound to one process: if the pid is recycled before this open the checks
  // fail, and if later the signal cannot reach the newcomer.
  int pidfd = pidfd_open_raw(child->pid);
  if (pidfd < 0) return -1;
  int rc = -1;
  if (same_live_process(child) && process_identity_check(child)) rc = pidfd_signal_raw(pidfd, SIGTERM) == 0 ? 0 : -1;
  close(pidfd);
  return rc;
}

int process_reap(int32_t pid, int* exit_code) {
  if (exit_code) *exit_code = -1;
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == 0 || (got < 0 && errno == EINTR)) return 1;
  if (got == pid && exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A waitpid error such as ECHILD also lands here, as gone with code -1; a normal exit with 127
  // gives 127.
  return 0;
}

int32_t process_pid(const ChildProcess* child) { return child ? child->pid : 0; }

void process_handle_release(int32_t) {}

int folder_lock_probe(const char* folder) {
  if (!folder || !folder[0]) return -1;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = flock(fd, LOCK_EX | LOCK_NB);
  // close may overwrite errno, so it is saved first. Closing also drops a lock just taken, so a
  // result of 0 reserves nothing for the caller.
  int err = errno;
  close(fd);
  if (rc == 0) return 0;
  return err == EWOULDBLOCK ? 1 : -1;
}
