/*
 * Keeps the ordered list of wallet folders in memory and carries it to and from a text file with
 * one path per line. Paths from callers or the file go through wallet_registry_resolve and then
 * make_entry, so a plain strcmp can tell entries apart. A load builds its list aside and swaps it
 * in; a save copies the paths out before it writes. Functions that change the list call
 * tell_changed after g_mutex is released. Changes reach the disk only through
 * wallet_registry_save, which wallet_registry_rebase_report calls itself after a repair.
 */
#include "coins/wallet_registry.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

// Lock order: g_save_mutex, then g_mutex. Nothing else is taken while g_mutex
// is held (the session is told about changes after it is released).
std::mutex g_mutex;
// Held from the copying of the list to the end of the write. Without it, a save with an older copy
// could finish after a newer one and put the old list back on disk.
std::mutex g_save_mutex;
std::vector<WalletRegistryEntry> g_entries;  // guarded by g_mutex
std::atomic<WalletRegistryChangeHook> g_change_hook{nullptr};

// Call it with g_mutex released: the mutex is not recursive, so a hook that reads the registry
// would block on it forever.
void tell_changed() {
  WalletRegistryChangeHook hook = g_change_hook.load();
  if (hook != nullptr) hook();
}

// Backslashes to slashes, trailing slashes removed while more than one
// character remains.
std::string normalise_text(const char* path) {
  std::string s(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

// Refuses a path of 512 characters or more, because a cut path would name another folder. The name
// may be cut, to 63 characters, as entries are not compared by it.
bool make_entry(const char* resolved, int kind, WalletRegistryEntry* out) {
  memset(out, 0, sizeof *out);
  if (strlen(resolved) >= sizeof out->path) return false;
  str_copy_trunc(out->path, resolved, sizeof out->path);
  str_copy_trunc(out->name, last_component(out->path), sizeof out->name);
  out->kind = kind;
  return true;
}

// Whether `path` equals `wallet` or lies inside it.
bool path_within(const char* path, const char* wallet) {
  // The character after the common prefix decides. For wallet "/w/A" (n = 4), "/w/A/x" has '/' at
  // index 4 and is inside, while "/w/AB" has 'B' there and is not.
  size_t n = strlen(wallet);
  if (strncmp(path, wallet, n) != 0) return false;
  if (path[n] == '\0' || path[n] == '/') return true;
  // With "/" as the wallet, path[1] is already the first letter of a name, so the test above fails
  // for "/home".
  return n == 1 && wallet[0] == '/';  // the file-system root holds everything
}

}  // namespace

// Tries realpath on the whole path and, while it does not exist, moves the last component from
// `head` to the front of `tail`. With only "/d" present, "/d/a/b" fails twice, leaving head "/d"
// and tail "/a/b", which are joined again.
CoreResult wallet_registry_resolve(const char* path, char* out, size_t size) {
  if (out == nullptr || size == 0) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  if (path == nullptr || path[0] == '\0') return RESULT_INVALID_PARAM;
  std::string head = normalise_text(path);
  std::string tail;  // components below the existing part, each with its leading '/'
  for (;;) {
    char real[PATH_MAX];
    if (realpath(head.c_str(), real) != nullptr) {
      std::string resolved = real;
      // The root already ends in a slash; kept, it would turn "/" and "/x" into "//x".
      if (resolved == "/" && !tail.empty()) resolved.clear();
      resolved += tail;
      if (resolved.size() >= size) return RESULT_INVALID_PARAM;
      memcpy(out, resolved.c_str(), resolved.size() + 1);
      return RESULT_SUCCESS;
    }
    // Peeling helps only with a missing component or one below something that is not a folder.
    // Other failures, such as denied access or a loop of links, leave the real location unknown.
    if (errno != ENOENT && errno != ENOTDIR) return RESULT_INVALID_PARAM;
    size_t slash = head.rfind('/');
    std::string base;
    // A bare relative name is placed in the working directory: "foo" becomes head "." and tail
    // "/foo".
    if (slash == std::string::npos) {
      base = head;
      head = ".";
    } else {
      base = head.substr(slash + 1);
      head = slash == 0 ? "/" : head.substr(0, slash);
    }
    // A component that does not exist yet is taken as written; "." and ".."
    // below a missing folder have no meaning the kernel could confirm.
    if (base == "." || base == "..") return RESULT_INVALID_PARAM;
    if (!base.empty()) tail = "/" + base + tail;
    if (tail.size() >= size) return RESULT_INVALID_PARAM;
  }
}

void wallet_registry_set_change_hook(WalletRegistryChangeHook hook) { g_change_hook.store(hook); }

void wallet_registry_install_gate_hooks() {
  static const WalletGateRegistryHooks kHooks = {wallet_registry_count, wallet_registry_path_at};
  wallet_gate_set_registry_hooks(&kHooks);
}

namespace {

// The usable paths of "<folder>/wallet_paths.txt" (none when it is missing).
CoreResult read_registry_file(const char* folder, std::vector<WalletRegistryEntry>* loaded) {
  std::string file = std::string(folder) + "/" WALLET_REGISTRY_FILE;
  FILE* in = fopen(file.c_str(), "re");
  if (in == nullptr) {
    if (errno == ENOENT) return RESULT_SUCCESS;
    log_error(LOG_GEN, "Wallet registry: cannot read %s (errno %d)", file.c_str(), errno);
    return RESULT_FILE_ERROR;
  }
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  // The limit counts accepted paths, so empty and skipped lines do not use it up. It is tested
  // first, so no line is read once 1,000 entries are held.
  while (loaded->size() < WALLET_REGISTRY_MAX && (length = getline(&line, &capacity, in)) >= 0) {
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    if (length == 0) continue;
    char resolved[WALLET_REGISTRY_PATH_SIZE];
    WalletRegistryEntry entry;
    // The raw length counts too: a line of 512 characters or more is skipped even if it would
    // resolve to something shorter. The file holds no kind, so entries get 0.
    if (static_cast<size_t>(length) >= WALLET_REGISTRY_PATH_SIZE ||
        wallet_registry_resolve(line, resolved, sizeof resolved) != RESULT_SUCCESS || !make_entry(resolved, 0, &entry)) {
      log_warn(LOG_GEN, "Wallet registry: skipping unusable path '%s'", line);
      continue;
    }
    loaded->push_back(entry);
  }
  // getline answers -1 both at end of file and on a read error. ferror tells them apart and must
  // be asked while the stream is open.
  bool failed = ferror(in) != 0;
  free(line);
  fclose(in);
  if (failed) {
    log_error(LOG_GEN, "Wallet registry: read error on %s", file.c_str());
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult wallet_registry_load(const char* folder) {
  if (folder == nullptr) return RESULT_ERROR;
  // Called before the file is read, so the hook runs even when the load then fails and the old
  // list stays.
  tell_changed();
  std::vector<WalletRegistryEntry> loaded;
  CoreResult rc = read_registry_file(folder, &loaded);
  if (rc != RESULT_SUCCESS) return rc;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.swap(loaded);
  }
  tell_changed();
  return RESULT_SUCCESS;
}

CoreResult wallet_registry_merge(const char* folder) {
  if (folder == nullptr) return RESULT_ERROR;
  std::vector<WalletRegistryEntry> loaded;
  CoreResult rc = read_registry_file(folder, &loaded);
  if (rc != RESULT_SUCCESS) return rc;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const WalletRegistryEntry& entry : loaded) {
      bool known = false;
      // Compared with the growing list, so a path repeated inside the file is added once. Once the
      // registry is full, further new paths are passed over and the result is still success.
      for (const WalletRegistryEntry& e : g_entries) known = known || strcmp(e.path, entry.path) == 0;
      if (known || g_entries.size() >= WALLET_REGISTRY_MAX) continue;
      g_entries.push_back(entry);
      added = true;
    }
  }
  if (added) tell_changed();
  return RESULT_SUCCESS;
}

CoreResult wallet_registry_save(const char* folder) {
  if (folder == nullptr) return RESULT_ERROR;
  std::lock_guard<std::mutex> save_lock(g_save_mutex);
  std::string content;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const WalletRegistryEntry& e : g_entries) {
      content += e.path;
      content += '\n';
    }
  }
  std::string file = std::string(folder) + "/" WALLET_REGISTRY_FILE;
  char message[CORE_MESSAGE_SIZE];
  CoreResult rc = atomic_file_write(file.c_str(), content.data(), content.size(), 0600, message, sizeof message);
  if (rc != RESULT_SUCCESS) log_error(LOG_GEN, "Wallet registry: save failed (%d): %s", rc, message);
  return rc;
}

CoreResult wallet_registry_rebase(const char* new_data_root, int* changed_out) {
  if (changed_out != nullptr) *changed_out = 0;
  if (new_data_root == nullptr) return RESULT_INVALID_PARAM;
  std::string root = normalise_text(new_data_root);
  size_t slash = root.rfind('/');
  std::string root_name = slash == std::string::npos ? root : root.substr(slash + 1);
  if (root.empty() || root_name.empty()) return RESULT_INVALID_PARAM;

  int changed = 0;
  {
    // Held through the file-system checks below, so no entry can be added or removed before the
    // swap. wallet_registry_resolve takes no lock, so calling it here cannot deadlock.
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<WalletRegistryEntry> kept;
    kept.reserve(g_entries.size());
    for (const WalletRegistryEntry& original : g_entries) {
      WalletRegistryEntry entry = original;
      std::string path = normalise_text(entry.path);
      // The last "<root name>/Wallets" pair of components marks where the old
      // data root ended.
      size_t cut = std::string::npos;
      size_t start = 0;
      // Walks the components that are followed by a slash. For "/old/Client_Data/Wallets/A" and
      // root name "Client_Data", the match spans 5 to 16, "Wallets" follows, and cut becomes 16;
      // the moved path is the new root plus "/Wallets/A". A later pair overwrites cut.
      while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) break;
        if (path.compare(start, end - start, root_name) == 0 && end - start == root_name.size()) {
          size_t next_end = path.find('/', end + 1);
          std::string next =
              path.substr(end + 1, next_end == std::string::npos ? std::string::npos : next_end - end - 1);
          if (next == "Wallets") cut = end;
        }
        start = end + 1;
      }
      if (cut != std::string::npos) {
        std::string moved = (root == "/" ? std::string() : root) + path.substr(cut);
        char resolved[WALLET_REGISTRY_PATH_SIZE];
        WalletRegistryEntry rebased;
        // An entry moves only when the target folder exists, so a wallet that was not carried over
        // keeps its old path. One already under the new root compares equal and is not counted.
        if (file_io_is_dir(moved.c_str()) &&
            wallet_registry_resolve(moved.c_str(), resolved, sizeof resolved) == RESULT_SUCCESS &&
            strcmp(resolved, entry.path) != 0 && make_entry(resolved, entry.kind, &rebased)) {
          log_info(LOG_GEN, "Wallet registry: rebased moved path '%s' -> '%s'", entry.path, rebased.path);
          entry = rebased;
          ++changed;
        }
      }
      bool duplicate = false;
      // The first of two equal paths stays. Entries can become equal through the move itself, when
      // the new location was registered as well.
      for (const WalletRegistryEntry& k : kept)
        if (strcmp(k.path, entry.path) == 0) duplicate = true;
      if (duplicate) {
        log_info(LOG_GEN, "Wallet registry: removed duplicate path '%s'", entry.path);
        ++changed;
        continue;
      }
      kept.push_back(entry);
    }
    g_entries.swap(kept);
  }
  tell_changed();
  if (changed_out != nullptr) *changed_out = changed;
  return RESULT_SUCCESS;
}

CoreResult wallet_registry_rebase_report(const char* data_folder, int* rebased_out) {
  if (rebased_out != nullptr) *rebased_out = 0;
  CoreResult rc = wallet_registry_load(data_folder);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_GEN, "Wallet registry: load failed (%s); continuing with empty registry", core_result_name(rc));
  int rebased = 0;
  rc = wallet_registry_rebase(data_folder, &rebased);
  if (rebased_out != nullptr) *rebased_out = rebased;
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "Wallet registry: rebase failed (%s)", core_result_name(rc));
    return rc;
  }
  // With nothing changed the file is left alone, so a list that could not be read at start is not
  // overwritten with an empty one.
  if (rebased == 0) return RESULT_SUCCESS;
  rc = wallet_registry_save(data_folder);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_GEN,
              "Wallet registry: %d path(s) rebased in memory but " WALLET_REGISTRY_FILE
              " could NOT be saved (%s); the repair will be lost at exit",
              rebased, core_result_name(rc));
    return rc;
  }
  log_info(LOG_GEN, "Wallet registry: %d path(s) rebased onto %s", rebased, data_folder);
  return RESULT_SUCCESS;
}

CoreResult wallet_registry_add(const char* path, int kind) {
  // The file keeps one path per line, so a line break inside a path would come back as two
  // entries.
  if (path == nullptr || strpbrk(path, "\r\n") != nullptr) return RESULT_INVALID_PARAM;
  char resolved[WALLET_REGISTRY_PATH_SIZE];
  WalletRegistryEntry entry;
  if (wallet_registry_resolve(path, resolved, sizeof resolved) != RESULT_SUCCESS || !make_entry(resolved, kind, &entry))
    return RESULT_INVALID_PARAM;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Looked up before the limit is tested, so a known path succeeds even when the registry is
    // full.
    for (const WalletRegistryEntry& e : g_entries)
      if (strcmp(e.path, entry.path) == 0) return RESULT_SUCCESS;
    if (g_entries.size() >= WALLET_REGISTRY_MAX) return RESULT_MEMORY_ERROR;
    g_entries.push_back(entry);
  }
  tell_changed();
  return RESULT_SUCCESS;
}

CoreResult wallet_registry_remove(const char* path) {
  if (path == nullptr) return RESULT_ERROR;
  char resolved[WALLET_REGISTRY_PATH_SIZE];
  if (wallet_registry_resolve(path, resolved, sizeof resolved) != RESULT_SUCCESS) return RESULT_ERROR;
  std::string text = normalise_text(path);
  bool removed = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_entries.begin(); it != g_entries.end(); ++it) {
      // The stored form, or the text as given when the folder has since been
      // replaced by a link.
      if (strcmp(it->path, resolved) == 0 || text == it->path) {
        g_entries.erase(it);
        removed = true;
        break;
      }
    }
  }
  if (!removed) return RESULT_ERROR;
  tell_changed();
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void wallet_registry_clear() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_entries.clear();
  }
  tell_changed();
}
#endif

// The number may be out of date as soon as the lock is released; a loop up to it has to accept
// false from wallet_registry_path_at.
int wallet_registry_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return static_cast<int>(g_entries.size());
}

bool wallet_registry_path_at(int index, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index < 0 || static_cast<size_t>(index) >= g_entries.size()) return false;
  const char* path = g_entries[index].path;
  if (strlen(path) >= size) return false;
  str_copy_trunc(out, path, size);
  return true;
}

CoreResult wallet_registry_snapshot(WalletRegistrySnapshot* out) {
  if (out == nullptr) return RESULT_ERROR;
  out->entries = nullptr;
  out->count = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_entries.empty()) return RESULT_SUCCESS;
  out->entries = static_cast<WalletRegistryEntry*>(malloc(g_entries.size() * sizeof(WalletRegistryEntry)));
  if (out->entries == nullptr) return RESULT_MEMORY_ERROR;
  // Entries hold their text in arrays and no pointers, so a byte copy is complete.
  memcpy(out->entries, g_entries.data(), g_entries.size() * sizeof(WalletRegistryEntry));
  out->count = static_cast<int>(g_entries.size());
  return RESULT_SUCCESS;
}

void wallet_registry_snapshot_free(WalletRegistrySnapshot* snapshot) {
  if (snapshot == nullptr) return;
  free(snapshot->entries);
  snapshot->entries = nullptr;
  snapshot->count = 0;
}

// Resolves before taking the lock, because the failure branch calls wallet_registry_count, which
// locks the same mutex.
bool wallet_path_is_registered(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  char resolved[WALLET_REGISTRY_PATH_SIZE];
  if (wallet_registry_resolve(path, resolved, sizeof resolved) != RESULT_SUCCESS) {
    // Cannot be placed: inside a wallet as far as anyone can tell.
    return wallet_registry_count() > 0;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const WalletRegistryEntry& e : g_entries)
    if (path_within(resolved, e.path)) return true;
  return false;
}

bool wallet_is_mail_wallet(const char* path) {
  if (path == nullptr) return false;
  // Works on the text alone: the folder need not exist, links are not followed and case matters.
  // "/" is reduced to an empty name and gives false.
  std::string s = normalise_text(path);
  while (!s.empty() && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  return last == WALLET_MAIL_WALLET_NAME;
}
