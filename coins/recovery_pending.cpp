#include "coins/recovery_pending.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "coins/coin_export.h"
#include "coins/convert_journal.h"
#include "coins/convert_recovery.h"
#include "coins/credit_journal.h"
#include "coins/deposit_journal.h"
#include "coins/locker_download.h"
#include "coins/make_change.h"
#include "coins/tx_list.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"

namespace {

// The endings of the journals kept in Recovery (conversion journals and
// credit journals among them: the ids in a credit journal hold its value).
const char* const kJournalExtensions[] = {DEPOSIT_JOURNAL_EXTENSION,     MAKE_CHANGE_JOURNAL_EXTENSION,
                                          LOCKER_JOURNAL_EXTENSION,      WALLET_MOVE_JOURNAL_EXTENSION,
                                          CONVERT_JOURNAL_EXTENSION,     CREDIT_JOURNAL_EXTENSION};

bool ends_with(const char* name, const char* ext) {
  const size_t n = strlen(name), e = strlen(ext);
  return n > e && strcmp(name + n - e, ext) == 0;
}

// A journal, or the temporary of a credit journal whose first write never
// reached its name: until renamed it is the only copy of the session's ids.
bool is_journal_name(const char* folder, const char* name) {
  for (const char* ext : kJournalExtensions)
    if (ends_with(name, ext)) return true;
  if (!ends_with(name, CREDIT_JOURNAL_EXTENSION CREDIT_JOURNAL_TMP_SUFFIX)) return false;
  char live[WALLET_PATH_SIZE * 2];
  const int n = snprintf(live, sizeof live, "%s/%.*s", folder, (int)(strlen(name) - strlen(CREDIT_JOURNAL_TMP_SUFFIX)),
                         name);
  struct stat st;
  return n > 0 && (size_t)n < sizeof live && lstat(live, &st) != 0;
}

}  // namespace

int wallet_recovery_pending_in(const char* wallet) {
  if (wallet == nullptr || wallet[0] == '\0') return 0;
  char folder[WALLET_PATH_SIZE];
  const int n = snprintf(folder, sizeof folder, "%s/Recovery", wallet);
  if (n < 0 || (size_t)n >= sizeof folder) return -1;
  int count = export_journal_exists(wallet) ? 1 : 0;
  DIR* d = opendir(folder);
  if (d == nullptr) return count;
  while (struct dirent* e = readdir(d)) {
    if (!is_journal_name(folder, e->d_name)) continue;
    char path[WALLET_PATH_SIZE * 2];
    const int m = snprintf(path, sizeof path, "%s/%s", folder, e->d_name);
    if (m < 0 || (size_t)m >= sizeof path) continue;
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ++count;
  }
  closedir(d);
  return count;
}

int wallet_recovery_pending_count() {
  convert_recovery_install_hook();
  int total = 0;
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (!wallet_registry_path_at(i, wallet, sizeof wallet)) continue;
    const int c = wallet_recovery_pending_in(wallet);
    if (c < 0) return -1;
    total += c;
  }
  return total;
}
