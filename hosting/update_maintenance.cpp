#include "hosting/update_maintenance.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "core/file_io.h"
#include "core/paths.h"

static bool join(char* out, size_t size, const char* folder, const char* name) {
  int n = snprintf(out, size, "%s/%s", folder, name);
  return n >= 0 && (size_t)n < size;
}

int hosting_update_maintenance_active() {
  char updates[4096], marker[4200], journal[4200];
  if (paths_updates_dir(updates, sizeof updates) != 0 || !join(marker, sizeof marker, updates, HOSTING_MAINTENANCE_FILE) ||
      !join(journal, sizeof journal, updates, HOSTING_MAINTENANCE_JOURNAL))
    return 1;
  if (!file_io_exists(marker)) return 0;
  if (file_io_exists(journal)) return 1;
  struct stat st;
  if (stat(marker, &st) != 0) return 1;
  return time(nullptr) - st.st_mtime <= HOSTING_MAINTENANCE_WINDOW_S ? 1 : 0;
}
