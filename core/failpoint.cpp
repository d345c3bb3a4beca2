/*
 * Counts passes of a named crash point and ends the process at the armed one; the mutex keeps name
 * and countdown consistent between threads.
 */
#include "core/failpoint.h"

#ifdef OMBRIX_FAILPOINTS

#include <unistd.h>

#include <cstring>

#include "core/platform.h"

void failpoint_arm(Failpoint* fp, const char* name, int hit) {
  std::lock_guard<std::mutex> lock(fp->mutex);
  fp->name[0] = '\0';
  if (name) str_copy_trunc(fp->name, name, sizeof fp->name);
  fp->left = hit < 1 ? 1 : hit;
}

void failpoint_pass(Failpoint* fp, const char* name) {
  std::lock_guard<std::mutex> lock(fp->mutex);
  // Armed with hit 2, the first match leaves 1 and the second reaches 0 and exits.
  if (fp->name[0] && strcmp(fp->name, name) == 0 && --fp->left <= 0) _exit(fp->exit_code);
}

#endif
