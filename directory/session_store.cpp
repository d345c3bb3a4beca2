/*
 * Keeps the sessions and the request journal of one coin owner in an SQLite store, each value
 * sealed with AES-256-GCM under a key shared by the folder. Opening a persistent cache checks the
 * folder, rebuilds outdated stores, loads the key, takes the in-process lane and the owner's file
 * lock, and only then opens the database. Rows pass through one sealed read and one sealed write
 * function, and changes that belong together go into one transaction. A rebuild or purge carries
 * over only the request names, with their contents erased, by way of work files that let an
 * interrupted run continue.
 */
#include "directory/session_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

// Schema of a store (on disk).
static const char kSchema[] =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;"
    // One transaction: a kill in the middle leaves no store with half a schema.
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS s(k TEXT PRIMARY KEY,b BLOB NOT NULL,p TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS j(k TEXT PRIMARY KEY,b BLOB NOT NULL);"
    "PRAGMA user_version=3; COMMIT;";
// Ends inside an open transaction: migrate_build_ready adds the names and commits them together
// with the version. The journal can stay in memory because a half-built work file is never used,
// only erased by the next attempt.
static const char kMigrateSchema[] =
    "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=FULL;"
    " CREATE TABLE s(k TEXT PRIMARY KEY,b BLOB NOT NULL,p TEXT NOT NULL);"
    " CREATE TABLE j(k TEXT PRIMARY KEY,b BLOB NOT NULL); BEGIN";

// The bytes are wiped before clear(), which only resets the size. Only the current buffer is
// covered: a vector that grows leaves copies in its old buffers, so the functions here size theirs
// once. Null is accepted.
void session_wipe_vector(std::vector<uint8_t>* v) {
  if (!v) return;
  if (!v->empty()) crypto_wipe(v->data(), v->size());
  v->clear();
  v->shrink_to_fit();
}

// ---- private files ----

// The file behind `fd` is a regular file of the effective user without group
// or other bits (and, when asked, with exactly one link).
static bool fd_private(int fd, bool one_link) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // The mask 077 covers all group and other bits: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  // A link count of 1 rules out a second name for the same file.
  return !one_link || st.st_nlink == 1;
}

// Opens (creating with 0600 when `create`) without following links. -1 on
// failure; -2 when the file is not private.
static int open_private(const char* path, int flags, bool create, bool one_link) {
  // The checks below run on the open descriptor, so the file checked is the file used even if the
  // path changes meanwhile. The mode 0600 applies only when this call creates the file.
  UniqueFd fd(open(path, flags | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600));
  if (!fd) return -1;
  if (!fd_private(fd.get(), one_link)) return -2;
  return fd.release();
}

// Also false for a missing file.
static bool path_private(const char* path, bool one_link) {
  int fd = open_private(path, O_RDONLY, false, one_link);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// lstat looks at the entry itself, so a symbolic link fails the folder test whatever it points to.
static bool dir_private(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// RESULT_PERMISSION_DENIED for anything but a private folder of this user
// (a link to one is refused too).
static CoreResult ensure_dir(const char* path) {
  // The result is not looked at, because the check that follows decides for an existing folder and
  // a failed creation alike.
  file_io_make_dir(path, false);
  return dir_private(path) ? RESULT_SUCCESS : RESULT_PERMISSION_DENIED;
}

// Syncing the folder makes a newly created entry in it durable. This is best effort: a failure is
// not reported.
static void sync_dir(const char* dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Overwrites the file with zeros in 4096-byte blocks and syncs it. A missing
// file is fine. false on failure.
static bool wipe_file(const char* path) {
  // Opened without O_TRUNC, so that the zeros are written over the existing length of the file.
  int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  static const uint8_t zeros[4096] = {0};
  off_t left = ok ? st.st_size : 0;
  while (ok && left > 0) {
    // The last block may be shorter: a file of 10000 bytes takes 4096, 4096 and 1808.
    const size_t n = left > (off_t)sizeof zeros ? sizeof zeros : (size_t)left;
    ok = file_io_write_all(fd, zeros, n);
    left -= (off_t)n;
  }
  if (ok && fsync(fd) != 0) ok = false;
  close(fd);
  return ok;
}

// Overwrites first, since unlink removes only the name. When the overwrite fails the file stays,
// and a later attempt can find it again.
static bool wipe_and_remove(const char* path) {
  if (!wipe_file(path)) return false;
  return unlink(path) == 0 || errno == ENOENT;
}

// ---- sqlite helpers ----

static int user_version(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  // Stays -1 when the version cannot be read. Callers compare the result with
  // SESSION_CACHE_USER_VERSION, so such a store counts as out of date.
  int v = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    v = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  return v;
}

static sqlite3* open_db(const char* path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when the open fails, and that handle has to be closed
    // too.
    sqlite3_close(db);
    return nullptr;
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// ---- migration ----

// The query listing the request names of an old store, from whichever of its
// two tables exist (a store killed while its schema was being created may
// have one or none); null when it has neither, and so no names.
static const char* names_query(sqlite3* db) {
  sqlite3_stmt* t = nullptr;
  bool has_s = false, has_j = false, read = false;
  if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name IN ('s','j')", -1, &t,
                         nullptr) == SQLITE_OK) {
    int rc;
    while ((rc = sqlite3_step(t)) == SQLITE_ROW) {
      const unsigned char* n = sqlite3_column_text(t, 0);
      if (n && n[0] == 's') has_s = true;
      if (n && n[0] == 'j') has_j = true;
    }
    // Only SQLITE_DONE proves that the whole list was seen; after any other end the two flags may
    // be incomplete.
    read = rc == SQLITE_DONE;
  }
  sqlite3_finalize(t);
  // An unreadable catalogue: the full query, whose failure stops the rebuild.
  if (!read || (has_s && has_j)) return "SELECT k FROM j UNION SELECT p FROM s WHERE p<>''";
  if (has_j) return "SELECT k FROM j";
  if (has_s) return "SELECT p FROM s WHERE p<>''";
  return nullptr;
}

static bool migrate_build_ready(const std::string& store, bool force, bool* current) {
  *current = false;
  // Builds the replacement next to the old store: names are copied into a temporary file, which is
  // committed, synced and then renamed to ".migrate-ready". That name therefore appears only on a
  // finished build. Returns true with *current set when the store already has the right version
  // and `force` is off.
  sqlite3* old_db = open_db(store.c_str(), SQLITE_OPEN_READWRITE);
  if (!old_db) return false;
  // In this mode SQLite leaves a rollback journal on disk instead of unlinking it, so
  // migrate_install_ready can still overwrite it.
  sqlite3_exec(old_db, "PRAGMA journal_mode=PERSIST", nullptr, nullptr, nullptr);
  const int version = user_version(old_db);
  if (version == SESSION_CACHE_USER_VERSION && !force) {
    sqlite3_close(old_db);
    *current = true;
    return true;
  }
  const std::string tmp = store + ".migrate-tmp";
  // A temporary file left by a stopped attempt is erased, but only after it proves to be a private
  // file with a single link.
  if (access(tmp.c_str(), F_OK) == 0) {
    if (!path_private(tmp.c_str(), true) || !wipe_and_remove(tmp.c_str())) {
      sqlite3_close(old_db);
      return false;
    }
  }
  // O_EXCL makes sure this call created the file. It gets mode 0600 here, before SQLite opens it
  // without the create flag.
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    sqlite3_close(old_db);
    return false;
  }
  close(fd);
  sqlite3* new_db = open_db(tmp.c_str(), SQLITE_OPEN_READWRITE);
  bool ok = new_db && sqlite3_exec(new_db, kMigrateSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* ins = nullptr;
  const char* names = ok ? names_query(old_db) : nullptr;
  if (ok && names) {
    // The one-byte value X'00' marks an erased name. It is too short to be a sealed blob, so
    // session_cache_read_sealed returns -1 for it, not the 0 of an absent name.
    ok = sqlite3_prepare_v2(old_db, names, -1, &sel, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(new_db, "INSERT OR IGNORE INTO j VALUES(?,X'00')", -1, &ins, nullptr) == SQLITE_OK;
  }
  while (ok && names) {
    const int rc = sqlite3_step(sel);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      ok = false;
      break;
    }
    const unsigned char* k = sqlite3_column_text(sel, 0);
    // SQLite allows NULL in a TEXT primary key; such a row carries no name to keep.
    if (!k) continue;
    // A statement that has been stepped must be reset before it takes a new binding.
    sqlite3_reset(ins);
    ok = sqlite3_bind_text(ins, 1, (const char*)k, -1, SQLITE_TRANSIENT) == SQLITE_OK &&
         sqlite3_step(ins) == SQLITE_DONE;
  }
  // Both statements are finalized before the databases are closed, because sqlite3_close refuses a
  // connection that still has open statements.
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  // The version is set inside the transaction, so the names and the version number take effect
  // together.
  if (ok) ok = sqlite3_exec(new_db, "PRAGMA user_version=3; COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (new_db) sqlite3_close(new_db);
  sqlite3_close(old_db);
  if (!ok) return false;
  // Synced once more before the rename, so that the ready name cannot outlive a crash while
  // pointing at unwritten content.
  UniqueFd synced(open(tmp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!synced || fsync(synced.get()) != 0) return false;
  synced.reset();
  return fs_rename_durable(tmp.c_str(), (store + ".migrate-ready").c_str()) == RESULT_SUCCESS;
}

static bool migrate_install_ready(const std::string& store) {
  // Swaps the finished build in. Everything is verified before the old store is touched, and the
  // ready file keeps its name until the last step. A stop after the wipe therefore still leaves a
  // complete file, and the next run resumes here.
  const std::string ready = store + ".migrate-ready";
  if (!path_private(ready.c_str(), true)) return false;
  sqlite3* db = open_db(ready.c_str(), SQLITE_OPEN_READONLY);
  if (!db) return false;
  bool ok = false;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    ok = t && strcmp((const char*)t, "ok") == 0;
  }
  sqlite3_finalize(st);
  st = nullptr;
  if (ok) ok = user_version(db) == SESSION_CACHE_USER_VERSION;
  if (ok) {
    // The build may hold names only. Any session row, or any journal row whose value is not X'00',
    // makes the sum non-zero and stops the installation.
    ok = sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM s)+(SELECT count(*) FROM j WHERE b<>X'00')", -1, &st,
                            nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int64(st, 0) == 0;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  if (!ok) return false;
  // A missing store counts as wiped, so a repeated run gets past this point.
  if (!wipe_file(store.c_str())) return false;
  // Side files of the old store must go before the rename, or SQLite could take them for those of
  // the new store under the same name.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (!wipe_and_remove((store + suffix).c_str())) return false;
  }
  return fs_rename_durable(ready.c_str(), store.c_str()) == RESULT_SUCCESS;
}

// Returns 1 when the store is current or was rebuilt, 0 on failure. Callers hold the owner's lock
// file during the call, which keeps the store from being in use while it is replaced.
int session_cache_migrate(const char* store_path, bool force) {
  if (!store_path || !*store_path) return 0;
  const std::string store = store_path;
  const std::string ready = store + ".migrate-ready";
  // A ready file is installed without building again: an earlier run may already have zeroed the
  // old store, and a rebuild from that would lose the names.
  if (access(ready.c_str(), F_OK) != 0) {
    bool current = false;
    if (!migrate_build_ready(store, force, &current)) {
      log_warn(LOG_GEN, "Session cache: rebuilding a store failed; its work files stay for the next attempt");
      return 0;
    }
    if (current) return 1;
  }
  if (!migrate_install_ready(store)) {
    log_warn(LOG_GEN, "Session cache: installing a rebuilt store failed; its work files stay for the next attempt");
    return 0;
  }
  log_info(LOG_GEN, "Session cache: a store was rebuilt; its request names were kept as erased");
  return 1;
}

// ---- create ----

static void owner_hash_hex(const char* owner_text, char out[65]) {
  // Gives 64 hex digits and the terminator. They are brought to lower case because
  // session_cache_purge_coin accepts only 0-9 and a-f in a store's name.
  sha256_hex(owner_text, strlen(owner_text), out);
  for (int i = 0; out[i]; i++)
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = (char)(out[i] - 'A' + 'a');
}

// Goes through uint8_t so that a negative denomination puts no minus sign into a file name: -1
// becomes 255.
static unsigned den_u(int8_t denomination) { return (unsigned)(uint8_t)denomination; }

// Takes the lock file exclusively without waiting: fd, -1 busy or unopenable,
// -2 not private.
static int take_lock(const char* path) {
  const int opened = open_private(path, O_RDWR, true, true);
  if (opened < 0) return opened;
  UniqueFd fd(opened);
  // The lock belongs to this open descriptor and lasts until it is unlocked or closed, so the
  // caller must keep the descriptor. Even within one process a second open of the file conflicts
  // with it.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  return fd.release();
}

// Migrates every store of the folder that needs it, before any store of the
// folder is opened.
static CoreResult migrate_folder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return RESULT_FILE_ERROR;
  // The names are collected first because a migration creates and renames files in the same
  // folder, which would disturb a running readdir.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // Work files end in ".migrate-tmp" or ".migrate-ready" and so do not match the suffix.
    if (n.rfind("cache-", 0) == 0 && str_ends_with(n.c_str(), ".sqlite")) names.push_back(n);
  }
  closedir(d);
  for (const std::string& n : names) {
    const std::string store = dir + "/" + n;
    const std::string ready = store + ".migrate-ready";
    bool needs = access(ready.c_str(), F_OK) == 0;
    if (!needs) {
      sqlite3* db = open_db(store.c_str(), SQLITE_OPEN_READONLY);
      // A store that cannot be opened for reading counts as needing migration, as does one with
      // another version.
      needs = !db || user_version(db) != SESSION_CACHE_USER_VERSION;
      if (db) sqlite3_close(db);
    }
    if (!needs) continue;
    if (!path_private(store.c_str(), true)) return RESULT_PERMISSION_DENIED;
    // Cuts the 6 characters of "cache-" and the 7 of ".sqlite": "cache-1-5-ab.sqlite" has 19
    // characters, which leaves 19 - 13 = 6, "1-5-ab", for the lock name.
    const std::string lock = dir + "/owner-" + n.substr(6, n.size() - 6 - 7) + ".lock";
    const int fd = take_lock(lock.c_str());
    if (fd == -2) return RESULT_PERMISSION_DENIED;
    // One outdated store that is in use stops the whole call, so opening one owner's cache can
    // fail because of another owner's store.
    if (fd < 0) return RESULT_BUSY;
    const int ok = session_cache_migrate(store.c_str(), false);
    flock(fd, LOCK_UN);
    close(fd);
    if (!ok) return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

static CoreResult load_cache_key(const std::string& dir, uint8_t key[SESSION_CACHE_KEY_LEN]) {
  const std::string path = dir + "/" SESSION_CACHE_KEY_FILE;
  const int opened = open_private(path.c_str(), O_RDWR, true, true);
  if (opened == -2) return RESULT_PERMISSION_DENIED;
  if (opened < 0) return RESULT_FILE_ERROR;
  UniqueFd owned(opened);
  const int fd = owned.get();
  // Waits for the lock. When two processes start together, the second reads the key that the first
  // has finished writing instead of creating its own.
  if (flock(fd, LOCK_EX) != 0) return RESULT_BUSY;
  CoreResult rc = RESULT_FILE_ERROR;
  struct stat st;
  // Only a file of exactly the key length is read as a key. A file just created has size 0 and
  // takes the other branch, which writes a random key and syncs it.
  if (fstat(fd, &st) == 0 && st.st_size == (off_t)SESSION_CACHE_KEY_LEN &&
      file_io_pread_exact(fd, key, SESSION_CACHE_KEY_LEN, 0)) {
    rc = RESULT_SUCCESS;
  } else if (crypto_random_bytes(key, SESSION_CACHE_KEY_LEN) == RESULT_SUCCESS &&
             file_io_pwrite_all(fd, key, SESSION_CACHE_KEY_LEN, 0) && ftruncate(fd, SESSION_CACHE_KEY_LEN) == 0 &&
             fsync(fd) == 0) {
    // The key file may be new, and its folder entry has to survive a crash as well as its content.
    sync_dir(dir.c_str());
    rc = RESULT_SUCCESS;
  }
  if (rc != RESULT_SUCCESS) crypto_wipe(key, SESSION_CACHE_KEY_LEN);
  flock(fd, LOCK_UN);
  return rc;
}

// Lanes of this process: the owner lock is a file lock, which two threads
// of one process cannot share, so they take turns on the lane here first
// and a second opener waits instead of finding the file lock busy.
static Mutex g_lanes_mutex;
static std::condition_variable g_lanes_free;
// Holds the lock file paths of the lanes in use. Lanes are compared as text, so the same folder
// spelled differently counts as another lane.
static std::set<std::string> g_lanes_held OMBRIX_GUARDED_BY(g_lanes_mutex);
// The process the table belongs to (a forked child starts empty).
static pid_t g_lanes_pid OMBRIX_GUARDED_BY(g_lanes_mutex) = 0;

static void lane_enter(SessionCache* c, const std::string& lock) {
  MutexLock g(g_lanes_mutex);
  // A forked child inherits the table but not the threads that would release its entries, so the
  // table is emptied on first use in a new process.
  if (g_lanes_pid != getpid()) {
    g_lanes_held.clear();
    g_lanes_pid = getpid();
  }
  // The mutex is released while waiting and the condition is tested again after each wake-up. A
  // thread that already has this owner's cache open must close it first, or it would wait for
  // itself.
  g_lanes_free.wait(g.native(), [&] {
    g_lanes_mutex.assert_held();
    return g_lanes_held.count(lock) == 0;
  });
  g_lanes_held.insert(lock);
  c->lane = lock;
}

static void lane_leave(SessionCache* c) {
  // Empty for an in-memory cache and for a creation that failed before the lane was entered.
  if (c->lane.empty()) return;
  {
    MutexLock g(g_lanes_mutex);
    if (g_lanes_pid == getpid()) g_lanes_held.erase(c->lane);
  }
  c->lane.clear();
  // Wakes every waiter, since they may be waiting for different lanes and only the matching one
  // can go on.
  g_lanes_free.notify_all();
}

// Also cleans up half-built caches, so each part is released only if it was obtained. The database
// closes first, then the file lock goes and the lane last. The next thread admitted to the lane
// thus finds the file lock free.
static void free_context(SessionCache* c) {
  if (!c) return;
  if (c->db) sqlite3_close(c->db);
  c->db = nullptr;
  if (c->lock_fd >= 0) {
    flock(c->lock_fd, LOCK_UN);
    close(c->lock_fd);
  }
  c->lock_fd = -1;
  lane_leave(c);
  crypto_wipe(&c->owner, sizeof c->owner);
  crypto_wipe(c->cache_key, sizeof c->cache_key);
  {
    MutexLock g(c->mutex);  // no other user is left; held for the analysis
    c->open_fn = nullptr;
    c->transport_fn = nullptr;
    c->callback_user = nullptr;
  }
  delete c;
}

CoreResult session_cache_create(const char* data_dir, const CoinRecord* owner, bool persistent, const char* owner_text,
                                SessionCache** out) {
  // Until the end of a successful call *out stays null; each failure goes through free_context,
  // which undoes the steps taken so far.
  if (!data_dir || !owner || !owner_text || !out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  SessionCache* c = new (std::nothrow) SessionCache();
  if (!c) return RESULT_MEMORY_ERROR;
  c->db = nullptr;
  c->lock_fd = -1;
  c->owner = *owner;
  {
    MutexLock g(c->mutex);  // not shared yet; held for the analysis
    c->open_fn = nullptr;
    c->transport_fn = nullptr;
    c->callback_user = nullptr;
    c->usable = 1;
  }
  // An in-memory cache keeps this random key for its lifetime; for a persistent one load_cache_key
  // overwrites it with the folder's key.
  if (crypto_random_bytes(c->cache_key, sizeof c->cache_key) != RESULT_SUCCESS) {
    free_context(c);
    return RESULT_ERROR;
  }
  const std::string dir = std::string(data_dir) + "/" SESSION_CACHE_DIR;
  if (dir.size() >= SESSION_PATH_SIZE) {
    free_context(c);
    return RESULT_INVALID_PARAM;
  }
  char hash[65];
  owner_hash_hex(owner_text, hash);
  char tail[128];
  // Names the files by denomination, serial number and hash, as in "1-90001-" plus 64 hex digits.
  // At most 3 + 1 + 10 + 1 + 64 = 79 characters are needed.
  snprintf(tail, sizeof tail, "%u-%u-%s", den_u(owner->denomination), owner->serial_number, hash);
  crypto_wipe(hash, sizeof hash);
  const std::string store = dir + "/cache-" + tail + ".sqlite";
  const std::string lock = dir + "/owner-" + tail + ".lock";

  // An in-memory cache uses no folder, key file, lane or lock, and its content is gone when it is
  // closed.
  if (!persistent) {
    c->db = open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
    if (!c->db || sqlite3_exec(c->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      free_context(c);
      return RESULT_FILE_ERROR;
    }
    *out = c;
    return RESULT_SUCCESS;
  }

  CoreResult rc = ensure_dir(dir.c_str());
  // Runs before this cache takes its own lock. It locks outdated stores through descriptors of its
  // own, and flock would treat those as rivals of a lock already held here.
  if (rc == RESULT_SUCCESS) rc = migrate_folder(dir);
  if (rc == RESULT_SUCCESS) rc = load_cache_key(dir, c->cache_key);
  if (rc == RESULT_SUCCESS) {
    lane_enter(c, lock);
    const int fd = take_lock(lock.c_str());
    if (fd < 0)
      rc = RESULT_BUSY;  // another process holds the lane
    else
      c->lock_fd = fd;
  }
  if (rc == RESULT_SUCCESS) {
    // Creates the file with mode 0600 before SQLite sees it. The descriptor is closed before the
    // database is opened, because closing any descriptor of a file drops the process's POSIX locks
    // on it, and SQLite relies on those.
    const int fd = open_private(store.c_str(), O_RDWR, true, false);
    if (fd < 0)
      rc = fd == -2 ? RESULT_PERMISSION_DENIED : RESULT_FILE_ERROR;
    else
      close(fd);
  }
  if (rc == RESULT_SUCCESS) {
    c->db = open_db(store.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // The schema creates its tables only if they are absent, so an existing store keeps its rows.
    if (!c->db || sqlite3_exec(c->db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) rc = RESULT_FILE_ERROR;
  }
  if (rc != RESULT_SUCCESS) {
    free_context(c);
    return rc;
  }
  *out = c;
  return RESULT_SUCCESS;
}

CoreResult session_cache_open(const char* data_dir, const CoinRecord* owner, bool persistent, const char* owner_text,
                              SessionCache** out) {
  // Cleared ahead of the checks, so a refused call leaves no old pointer behind.
  if (out) *out = nullptr;
  if (!data_dir || !owner || !out || owner->serial_number == 0) return RESULT_INVALID_PARAM;
  if (!owner_text) owner_text = "";
  if (strlen(owner_text) > SESSION_OWNER_TEXT_MAX) return RESULT_INVALID_PARAM;
  return session_cache_create(data_dir, owner, persistent, owner_text, out);
}

CoreResult session_cache_open_default(const char* data_dir, const CoinRecord* owner, bool persistent,
                                      SessionCache** out) {
  return session_cache_open(data_dir, owner, persistent, "", out);
}

// Accepts null. The record is deleted, so no other thread may still be using the cache.
void session_cache_close(SessionCache* cache) { free_context(cache); }

CoreResult session_cache_wipe_all(SessionCache* c) {
  if (!c) return RESULT_INVALID_PARAM;
  MutexLock g(c->mutex);
  // Sessions are deleted and journal values reduced to X'00' in one transaction. The names stay,
  // so a request already journalled still reads as known rather than absent.
  if (!c->db || sqlite3_exec(c->db, "BEGIN IMMEDIATE; DELETE FROM s; UPDATE j SET b=X'00'; COMMIT;", nullptr, nullptr,
                             nullptr) != SQLITE_OK) {
    if (c->db) sqlite3_exec(c->db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return RESULT_FILE_ERROR;
  }
  // The keys are dropped only after the commit; when the transaction fails the cache stays as it
  // was. The database and the lock remain held until session_cache_close.
  crypto_wipe(&c->owner, sizeof c->owner);
  crypto_wipe(c->cache_key, sizeof c->cache_key);
  c->usable = 0;
  return RESULT_SUCCESS;
}

CoreResult session_cache_purge_coin(const char* data_dir, const CoinRecord* owner) {
  // Finds the stores of this coin for every owner text, locks them all and then rebuilds each one
  // by force. With no matching store the result is RESULT_SUCCESS. A cache of the coin that is
  // still open, even in this process, gives RESULT_BUSY.
  if (!data_dir || !owner) return RESULT_INVALID_PARAM;
  const std::string dir = std::string(data_dir) + "/" SESSION_CACHE_DIR;
  if (!dir_private(dir.c_str())) return RESULT_PERMISSION_DENIED;
  char prefix[64];
  // The closing dash keeps serial numbers apart: "cache-1-5-" does not match a store named
  // "cache-1-50-...".
  snprintf(prefix, sizeof prefix, "cache-%u-%u-", den_u(owner->denomination), owner->serial_number);
  DIR* d = opendir(dir.c_str());
  if (!d) return RESULT_FILE_ERROR;
  std::vector<std::string> tails;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind(prefix, 0) != 0 || !str_ends_with(n.c_str(), ".sqlite")) continue;
    const std::string hex = n.substr(strlen(prefix), n.size() - strlen(prefix) - 7);
    if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    tails.push_back(n.substr(6, n.size() - 6 - 7));
  }
  closedir(d);
  // Bounds the number of lock descriptors held open at once.
  if (tails.size() > SESSION_PURGE_MAX_FILES) return RESULT_ERROR;
  std::vector<int> locks;
  CoreResult rc = RESULT_SUCCESS;
  // All locks are taken and all stores checked before the first rebuild, so one busy store leaves
  // the others unchanged.
  for (const std::string& t : tails) {
    const int fd = take_lock((dir + "/owner-" + t + ".lock").c_str());
    if (fd < 0) {
      rc = fd == -2 ? RESULT_PERMISSION_DENIED : RESULT_BUSY;
      break;
    }
    locks.push_back(fd);
    if (!path_private((dir + "/cache-" + t + ".sqlite").c_str(), true)) {
      rc = RESULT_PERMISSION_DENIED;
      break;
    }
  }
  if (rc == RESULT_SUCCESS) {
    for (const std::string& t : tails) {
      // `force` is needed because a store of the current version still holds contents to erase. A
      // failure is remembered while the remaining stores are still rebuilt.
      if (!session_cache_migrate((dir + "/cache-" + t + ".sqlite").c_str(), true)) rc = RESULT_FILE_ERROR;
    }
  }
  for (int fd : locks) {
    flock(fd, LOCK_UN);
    close(fd);
  }
  return rc;
}

// ---- rows ----

static const char* select_sql(char table) {
  // A table name cannot be bound as a parameter, so the statement is picked from fixed texts.
  // Callers have already limited the letter to s or j.
  return table == 's' ? "SELECT b,p FROM s WHERE k=?" : "SELECT b FROM j WHERE k=?";
}

int session_cache_read_sealed(SessionCache* c, char table, const char* key, uint8_t** plain, size_t* plain_len,
                              char* p_out) {
  // Returns 1 with a malloc'd plaintext that the caller frees, 0 when there is no such row and -1
  // on any failure, including a value that does not decrypt. Callers must keep 0 and -1 apart.
  // `p_out` needs room for SESSION_NAME_MAX + 1 characters.
  if (plain) *plain = nullptr;
  if (plain_len) *plain_len = 0;
  if (p_out) p_out[0] = '\0';
  if (!c || !c->db || !key || !plain || !plain_len || (table != 's' && table != 'j')) return -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c->db, select_sql(table), -1, &st, nullptr) != SQLITE_OK) return -1;
  sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
  const int step = sqlite3_step(st);
  if (step == SQLITE_DONE) {
    sqlite3_finalize(st);
    return 0;
  }
  if (step != SQLITE_ROW) {
    sqlite3_finalize(st);
    return -1;
  }
  // Column p is stored unsealed, so it is handed out even when the decryption below fails.
  if (table == 's' && p_out) {
    const unsigned char* p = sqlite3_column_text(st, 1);
    if (p) str_copy_trunc(p_out, (const char*)p, SESSION_NAME_MAX + 1);
  }
  const uint8_t* b = (const uint8_t*)sqlite3_column_blob(st, 0);
  const size_t n = (size_t)sqlite3_column_bytes(st, 0);
  int result = -1;
  // Sealed layout: format byte at 0, IV at 1 to 12, tag from 13, ciphertext from
  // SESSION_SEALED_OVERHEAD. An erased value has one byte and stops at this length check.
  if (b && n >= SESSION_SEALED_OVERHEAD && n <= SESSION_SEALED_OVERHEAD + SESSION_PLAIN_MAX &&
      b[0] == SESSION_SEALED_FORMAT) {
    const size_t m = n - SESSION_SEALED_OVERHEAD;
    uint8_t* out = (uint8_t*)malloc(m ? m : 1);
    if (out) {
      // SQLite's blob pointer is valid only until the statement is finalized, and the decryption
      // works in place, so the bytes are copied first.
      memcpy(out, b + SESSION_SEALED_OVERHEAD, m);
      uint8_t dummy = 0;
      // The row key is authenticated along with the data, so a blob copied to another key does not
      // decrypt.
      if (crypto_aes256_gcm_decrypt(c->cache_key, b + 1, (const uint8_t*)key, strlen(key), m ? out : &dummy, m,
                                    b + 13) == RESULT_SUCCESS) {
        *plain = out;
        *plain_len = m;
        result = 1;
      } else {
        crypto_wipe(out, m);
        free(out);
      }
    }
  }
  sqlite3_finalize(st);
  return result;
}

CoreResult session_cache_write_sealed(SessionCache* c, char table, const char* key, const uint8_t* plain,
                                      size_t plain_len, const char* p) {
  if (!c || !c->db || !key || (!plain && plain_len) || (table != 's' && table != 'j')) return RESULT_INVALID_PARAM;
  // The same limit as in session_cache_read_sealed, so whatever is written can be read back.
  if (plain_len > SESSION_PLAIN_MAX) return RESULT_INVALID_PARAM;
  std::vector<uint8_t> sealed;
  try {
    sealed.resize(SESSION_SEALED_OVERHEAD + plain_len);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  sealed[0] = SESSION_SEALED_FORMAT;
  // Each write draws a new IV, because AES-GCM loses its protection when an IV repeats under the
  // same key.
  crypto_random_fill(sealed.data() + 1, 12);
  if (plain_len) memcpy(sealed.data() + SESSION_SEALED_OVERHEAD, plain, plain_len);
  uint8_t dummy = 0;
  CoreResult rc = crypto_aes256_gcm_encrypt(c->cache_key, sealed.data() + 1, (const uint8_t*)key, strlen(key),
                                            plain_len ? sealed.data() + SESSION_SEALED_OVERHEAD : &dummy, plain_len,
                                            sealed.data() + 13);
  if (rc != RESULT_SUCCESS) {
    session_wipe_vector(&sealed);
    return RESULT_ERROR;
  }
  const char* sql =
      table == 's' ? "INSERT OR REPLACE INTO s(k,b,p) VALUES(?,?,?)" : "INSERT OR REPLACE INTO j(k,b) VALUES(?,?)";
  sqlite3_stmt* st = nullptr;
  rc = RESULT_FILE_ERROR;
  if (sqlite3_prepare_v2(c->db, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, key, -1, SQLITE_TRANSIENT);
    // SQLITE_STATIC means SQLite does not copy the blob, so `sealed` must stay intact until the
    // statement is finalized; the wipe comes after that.
    sqlite3_bind_blob(st, 2, sealed.data(), (int)sealed.size(), SQLITE_STATIC);
    if (table == 's') sqlite3_bind_text(st, 3, p ? p : "", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_DONE) rc = RESULT_SUCCESS;
  }
  sqlite3_finalize(st);
  session_wipe_vector(&sealed);
  return rc;
}

// IMMEDIATE takes the write lock at the start, so a conflict with another writer shows up here and
// not halfway through. Fails inside a transaction that is already open.
CoreResult session_cache_begin(SessionCache* c) {
  return sqlite3_exec(c->db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK ? RESULT_SUCCESS
                                                                                         : RESULT_FILE_ERROR;
}

// A failed commit can leave the transaction open, so the caller has to follow it with
// session_cache_rollback.
CoreResult session_cache_commit(SessionCache* c) {
  return sqlite3_exec(c->db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

void session_cache_rollback(SessionCache* c) { sqlite3_exec(c->db, "ROLLBACK;", nullptr, nullptr, nullptr); }

CoreResult session_cache_delete_session(SessionCache* c, const char* row_key) {
  sqlite3_stmt* st = nullptr;
  CoreResult rc = RESULT_FILE_ERROR;
  if (sqlite3_prepare_v2(c->db, "DELETE FROM s WHERE k=?", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, row_key, -1, SQLITE_TRANSIENT);
    // Deleting a key that has no row also ends in SQLITE_DONE and counts as success.
    if (sqlite3_step(st) == SQLITE_DONE) rc = RESULT_SUCCESS;
  }
  sqlite3_finalize(st);
  return rc;
}

int session_cache_retire(SessionCache* c, const char* row_key, const char* name, const uint8_t digest[32],
                         uint32_t kind) {
  // Journals the request name and drops the session row in one transaction, so a crash leaves
  // either both changes or neither. Returns 1 on success and 0 otherwise, and must not be called
  // inside an open transaction.
  if (!c || !c->db || !row_key || !name || !digest) return 0;
  uint8_t rec[SESSION_JOURNAL_HEADER];
  // The zeros stand for status 0, no stored session and two lengths of 0, so session_journal_parse
  // accepts the bare header as a complete record.
  memset(rec, 0, sizeof rec);
  memcpy(rec, digest, 32);
  be_put32(rec + 32, kind);
  if (session_cache_begin(c) != RESULT_SUCCESS) return 0;
  if (session_cache_write_sealed(c, 'j', name, rec, sizeof rec, nullptr) != RESULT_SUCCESS ||
      session_cache_delete_session(c, row_key) != RESULT_SUCCESS || session_cache_commit(c) != RESULT_SUCCESS) {
    session_cache_rollback(c);
    return 0;
  }
  return 1;
}

// ---- journal records ----

CoreResult session_journal_build(const uint8_t digest[32], uint32_t kind, int32_t status, const uint8_t* session80,
                                 const uint8_t* request, size_t request_len, const uint8_t* reply, size_t reply_len,
                                 std::vector<uint8_t>* out) {
  if (!digest || !out || (!request && request_len) || (!reply && reply_len)) return RESULT_INVALID_PARAM;
  const size_t total = SESSION_JOURNAL_HEADER + request_len + reply_len;
  // Each length is checked on its own as well, because a huge one could wrap the sum round to a
  // small total.
  if (request_len > SESSION_PLAIN_MAX || reply_len > SESSION_PLAIN_MAX || total > SESSION_PLAIN_MAX) {
    return RESULT_INVALID_PARAM;
  }
  // Wipes and releases the previous content, so `request`, `reply` and `session80` must not point
  // into *out.
  session_wipe_vector(out);
  try {
    // Filled with zeros, so a record built without `session80` carries 80 zero bytes at offset 40.
    out->assign(total, 0);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  uint8_t* r = out->data();
  memcpy(r, digest, 32);
  be_put32(r + 32, kind);
  // A negative status survives the cast: -1 is stored as FF FF FF FF and turned back by
  // session_journal_parse.
  be_put32(r + 36, (uint32_t)status);
  if (session80) memcpy(r + 40, session80, CS_STORED_SESSION_LEN);
  be_put32(r + 120, (uint32_t)request_len);
  be_put32(r + 124, (uint32_t)reply_len);
  if (request_len) memcpy(r + SESSION_JOURNAL_HEADER, request, request_len);
  if (reply_len) memcpy(r + SESSION_JOURNAL_HEADER + request_len, reply, reply_len);
  return RESULT_SUCCESS;
}

CoreResult session_journal_parse(const uint8_t* b, size_t n, SessionJournalRecord* out) {
  if (!b || !out) return RESULT_INVALID_PARAM;
  // Fills `out` from the bytes without copying request or reply: both pointers lead into `b`,
  // which must outlive the record. Too few bytes for the header give RESULT_INVALID_PARAM, lengths
  // that do not add up RESULT_CORRUPT_FILE.
  memset(out, 0, sizeof *out);
  if (n < SESSION_JOURNAL_HEADER) return RESULT_INVALID_PARAM;
  memcpy(out->digest, b, 32);
  out->kind = be_get32(b + 32);
  out->status = (int32_t)be_get32(b + 36);
  memcpy(out->session, b + 40, CS_STORED_SESSION_LEN);
  out->request_len = be_get32(b + 120);
  out->reply_len = be_get32(b + 124);
  // Summed in 64 bits, since in 32 bits two lengths such as FFFFFFFF and 1 would wrap to 0. The
  // total must match exactly, so extra bytes at the end are refused, and the two pointers stay
  // null.
  if ((uint64_t)SESSION_JOURNAL_HEADER + out->request_len + out->reply_len != n) return RESULT_CORRUPT_FILE;
  out->request = b + SESSION_JOURNAL_HEADER;
  out->reply = b + SESSION_JOURNAL_HEADER + out->request_len;
  return RESULT_SUCCESS;
}
