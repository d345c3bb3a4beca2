/*
 * Runs the hosting tick for one data folder under an exclusive folder lock, or abandons a single
 * withdrawal debt and exits. Both ways start in supervisor_main, which checks the arguments,
 * creates the folder, makes its path canonical and freezes the paths before anything else uses
 * them. The supervising loop takes the folder lock first, then hands the hosting context the same
 * lock function and list, so a lock taken through the context joins that list and is released with
 * the rest at the end.
 */
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_config.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "hosting/child_process.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_command.h"
#include "hosting/update_maintenance.h"

// A folder is recognised by device and inode, not by its path, because flock belongs to the open
// file description: locking a second descriptor of the same folder would be refused even within
// this process. On a match the new descriptor is simply closed, which leaves the lock on the first
// one in place.
int supervisor_folder_lock(void* argument, const char* folder) {
  SupervisorLock** list = static_cast<SupervisorLock**>(argument);
  if (!list || !folder || !folder[0] || fs_mkdir_p(folder, 0700) != RESULT_SUCCESS) return 0;
  UniqueFd fd(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return 0;
  for (SupervisorLock* l = *list; l; l = l->next) {
    if (l->device == st.st_dev && l->inode == st.st_ino) return 1;  // already held
  }
  // LOCK_NB makes a folder held elsewhere an immediate 0 instead of a wait.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return 0;
  SupervisorLock* lock = static_cast<SupervisorLock*>(calloc(1, sizeof(SupervisorLock)));
  if (!lock) return 0;
  // From here the list owns the descriptor. On the earlier returns UniqueFd closes it, which also
  // drops a lock just taken.
  lock->fd = fd.release();
  lock->device = st.st_dev;
  lock->inode = st.st_ino;
  lock->next = *list;
  *list = lock;
  return 1;
}

void supervisor_locks_release(SupervisorLock** list) {
  while (list && *list) {
    SupervisorLock* l = *list;
    *list = l->next;
    close(l->fd);
    free(l);
  }
}

void supervisor_policy_load(const char* data_folder) {
  transport_echo_times_set_autosave(false);
  if (!data_folder) return;
  CoreConfig* config = static_cast<CoreConfig*>(calloc(1, sizeof(CoreConfig)));
  if (!config) return;
  // Only an invalid parameter is logged; other load results pass silently. The struct serves just
  // this call and is freed below.
  if (core_config_load(data_folder, config) == RESULT_INVALID_PARAM)
    log_warn(LOG_GEN, "Supervisor: KALDU timeout policy in vivu_roda.conf rejected (%s); using default timeouts",
             config->error_text[0] ? config->error_text : "invalid value");
  free(config);
}

TransportOps supervisor_core_transport() {
  TransportOps ops;
  memset(&ops, 0, sizeof ops);
  transport_echo_times_set_autosave(false);
  // A table without send_node counts as a failure too, and is zeroed again so that no partly
  // filled table gets out.
  if (transport_init() != RESULT_SUCCESS || transport_get_ops(&ops) != RESULT_SUCCESS || !ops.send_node)
    memset(&ops, 0, sizeof ops);
  return ops;
}

const char* supervisor_result_name(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Error";
    case 2: return "Timeout";
    case 3: return "Network error";
    case 4: return "Invalid parameter";
    case 5: return "Memory error";
    case 6: return "File error";
    case 11: return "Not found";
    default: break;
  }
  static char other[32];
  snprintf(other, sizeof other, "Result %d", code);
  return other;
}

bool supervisor_coin_parse(const char* text, int32_t* dn, uint32_t* sn) {
  unsigned d = 0, s = 0;
  char extra = 0;
  // The trailing %c catches leftovers: "3.5x" converts three items instead of two and is refused.
  if (!text || sscanf(text, "%u.%u%c", &d, &s, &extra) != 2 || d < 3 || d > 5 || s == 0) return false;
  char back[SUPERVISOR_COIN_TEXT_MAX + 1];
  // Printing the numbers back rejects other spellings: "3.007" reads as 3 and 7, prints as "3.7"
  // and differs. The outputs are written only after this check.
  snprintf(back, sizeof back, "%u.%u", d, s);
  if (strcmp(back, text) != 0) return false;
  *dn = (int32_t)d;
  *sn = s;
  return true;
}

namespace {

int abandon(const char* folder, const char* coin_text) {
  int32_t dn = 0;
  uint32_t sn = 0;
  if (!supervisor_coin_parse(coin_text, &dn, &sn)) return SUPERVISOR_EXIT_USAGE;
  char message[HOSTING_MESSAGE_SIZE] = "";
  if (hosting_debt_abandon(folder, dn, sn, 1, "CLI", message, sizeof message) != 0) {
    fprintf(stderr, "%s\n", message);
    return SUPERVISOR_EXIT_FAILED;
  }
  fprintf(stderr, "Local withdrawal debt abandoned. Remote directory entries may remain.\n");
  return SUPERVISOR_EXIT_DONE;
}

int supervise(const char* folder) {
  SupervisorLock* locks = nullptr;
  // A refused lock has several causes; the probe separates a folder locked by another process
  // (exit 10) from one that could not be set up (exit 2).
  if (!supervisor_folder_lock(&locks, folder))
    return folder_lock_probe(folder) == 1 ? SUPERVISOR_EXIT_RUNNING : SUPERVISOR_EXIT_USAGE;
  HostingContext context;
  if (hosting_context_init(&context, folder) != 0) {
    supervisor_locks_release(&locks);
    return SUPERVISOR_EXIT_USAGE;
  }
  context.lock = supervisor_folder_lock;
  context.lock_argument = &locks;
  supervisor_policy_load(folder);
  int first_run = 1;
  int result = 1;
  for (;;) {
    // During update maintenance the tick is skipped but the folder lock stays held. first_run
    // stays 1 until a tick has really run, so a start during maintenance still gets its first-run
    // tick.
    if (!hosting_update_maintenance_active()) {
      result = hosting_tick_run(&context, first_run);
      // A tick result of 0 is the one way out of the loop; any other value means another round
      // after the sleep.
      if (result == 0) break;
      first_run = 0;
    }
    platform_sleep_ms(SUPERVISOR_TICK_MS);
  }
  hosting_context_clear(&context);
  transport_release_ops();
  // The locks go last, so no other supervisor can take the folder while this one is still clearing
  // its context and transport.
  supervisor_locks_release(&locks);
  return result;
}

}  // namespace

int supervisor_main(int argc, char** argv) {
  char coin[SUPERVISOR_COIN_TEXT_MAX + 1] = "";
  if (argc == 6) {
    if (strcmp(argv[3], "--abandon-withdrawal") != 0 || strcmp(argv[5], "--confirm-coin-lost") != 0)
      return SUPERVISOR_EXIT_USAGE;
    // A longer argument is cut to 63 characters. It still cannot pass as a coin, since the longest
    // accepted text, "5.4294967295", has 12.
    snprintf(coin, sizeof coin, "%s", argv[4]);
  } else if (argc != 3) {
    return SUPERVISOR_EXIT_USAGE;
  }
  if (strcmp(argv[1], "--config") != 0) return SUPERVISOR_EXIT_USAGE;
  // The data folder is created when missing, so it can be made canonical.
  if (fs_mkdir_p(argv[2], 0700) != RESULT_SUCCESS) return SUPERVISOR_EXIT_USAGE;
  char folder[PATHS_MAX + 1];
  if (!fs_realpath_bounded(argv[2], folder, sizeof folder)) return SUPERVISOR_EXIT_USAGE;
  if (paths_data_dir_override(folder) != 0 || paths_freeze() != 0) return SUPERVISOR_EXIT_USAGE;
  if (argc == 6) return abandon(folder, coin);
  return supervise(folder);
}
