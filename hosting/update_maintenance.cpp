/*
 * Decides from the marker first, then the journal, then the marker's age, so a journal without its
 * marker does not pause hosting.
 */
#include "hosting/update_maintenance.h"

#include <sys/stat.h>

#include <ctime>

#include "core/file_io.h"
#include "core/paths.h"

int hosting_update_maintenance_active() {
  char updates[4096], marker[4200], journal[4200];
  if (paths_updates_dir(updates, sizeof updates) != 0 ||
      path_join(marker, sizeof marker, updates, HOSTING_MAINTENANCE_FILE) != 0 ||
      path_join(journal, sizeof journal, updates, HOSTING_MAINTENANCE_JOURNAL) != 0)
    return 1;
  if (!file_io_exists(marker)) return 0;
  if (file_io_exists(journal)) return 1;
  struct stat st;
  if (stat(marker, &st) != 0) return 1;
  // A marker exactly 600 s old still counts, as does one dated in the future.
  return time(nullptr) - st.st_mtime <= HOSTING_MAINTENANCE_WINDOW_S ? 1 : 0;
}
