#include "desktop_api/receiving.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "coins/key_coin.h"
#include "core/log.h"
#include "core/log_detail.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "directory/mail_identity.h"
#include "mail/beacon_poller.h"
#include "mail/mail_db.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"
#include "mail/server_health.h"
#include "transfer/transfer_manager.h"
#include "desktop_api/worker_wait.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// A test that starts this program gives it a lock folder of its own, so
// parallel tests whose worlds issue the same identity coins do not refuse
// each other's receivers.
std::string initial_lock_dir() {
  const char* folder = getenv(DESKTOP_TEST_IDENTITY_LOCK_DIR_ENV);
  return folder && folder[0] ? folder : DESKTOP_IDENTITY_LOCK_DIR;
}
Mutex g_lock_dir_mutex;
std::string g_lock_dir OMBRIX_GUARDED_BY(g_lock_dir_mutex) = initial_lock_dir();
std::string lock_dir() {
  MutexLock lock(g_lock_dir_mutex);
  return g_lock_dir;
}
#else
std::string lock_dir() { return DESKTOP_IDENTITY_LOCK_DIR; }
#endif

void notify(DesktopApiContext* context, const char* guid_hex, uint32_t sender) {
  if (context) desktop_api_mail_notify(context, guid_hex, sender);
}

// Opens and locks the identity's lock file on `path`. The folder is shared
// by every user of the machine: the file is never followed through a link,
// never truncated, and any file this process cannot open or lock counts as
// busy. The holder's process id goes at the start of a file that is this
// user's own and has no other name, so a refused start can say who holds it.
int identity_lock_open(const char* path) {
  UniqueFd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) {
    char holder[24];
    const int n = snprintf(holder, sizeof holder, "%20ld\n", (long)getpid());
    if (pwrite(fd.get(), holder, (size_t)n, 0) != n)
      log_warn(LOG_GEN, "Beacon: could not note this process in its identity lock");
  }
  return fd.release();
}

// The process noted in a lock this process could not take: its id, 0 when
// the file names none, -1 when this user cannot open it.
long identity_lock_holder(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return -1;
  char text[32] = "";
  const ssize_t n = pread(fd.get(), text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  const long pid = strtol(text, &end, 10);
  return pid > 0 && end != text && *end == '\n' ? pid : 0;
}

// Who holds a lock that refused a start: its file (the key is the node
// list digits of an older build's name) and its holder (identity_lock_holder).
struct BusyLock {
  bool older = false;
  unsigned long long key = 0;
  long holder = -1;
};

// The refusal, in numbers only (the log never takes a string argument).
#define IDENTITY_BUSY_TEXT(holder, file)                                                                          \
  "Beacon: NOT started: another Ombrix on this machine already receives for identity DN%d.%u: " holder          \
  " holds its lock (" file " in the temporary folder). Close it first; two receivers on one identity lose mail." \
  " This instance will not poll for mail either."
#define IDENTITY_FILE "ombrix-identity-%d-%u.lock"
#define IDENTITY_OLDER_FILE "ombrix-identity-%d-%u-%016llx.lock"
void log_identity_busy(int8_t denomination, uint32_t serial, const BusyLock& busy) {
  const int dn = denomination;
  const unsigned sn = serial;
  const long pid = busy.holder;
  const unsigned long long key = busy.key;
  if (!busy.older && pid > 0) {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("process %ld", IDENTITY_FILE), dn, sn, pid, dn, sn);
  } else if (!busy.older && pid == 0) {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("a process that did not note its id", IDENTITY_FILE), dn, sn, dn, sn);
  } else if (!busy.older) {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("another user's process", IDENTITY_FILE), dn, sn, dn, sn);
  } else if (pid > 0) {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("process %ld", IDENTITY_OLDER_FILE), dn, sn, pid, dn, sn, key);
  } else if (pid == 0) {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("a process that did not note its id", IDENTITY_OLDER_FILE), dn, sn, dn, sn,
              key);
  } else {
    log_error(LOG_GEN, IDENTITY_BUSY_TEXT("another user's process", IDENTITY_OLDER_FILE), dn, sn, dn, sn, key);
  }
}
#undef IDENTITY_BUSY_TEXT
#undef IDENTITY_FILE
#undef IDENTITY_OLDER_FILE

// Looks in `folder` for a lock an older build holds for the identity: its
// name ends in 16 hex digits of the node list that build started with, which
// tell nothing of this process's network, so every such name counts. A file
// this process cannot open or lock counts as held, as the lock itself does;
// one it can lock is let go at once (nothing is written to it).
bool older_lock_held(const char* folder, int denomination, uint32_t serial, BusyLock* busy) {
  char prefix[64];
  snprintf(prefix, sizeof prefix, "ombrix-identity-%d-%u-", denomination, (unsigned)serial);
  const size_t prefix_len = strlen(prefix);
  constexpr size_t kDigits = 16;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return false;
  bool held = false;
  while (!held) {
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    if (strncmp(name, prefix, prefix_len) != 0 || strlen(name) != prefix_len + kDigits + 5 ||
        strcmp(name + prefix_len + kDigits, ".lock") != 0)
      continue;
    const char* digits = name + prefix_len;
    if (strspn(digits, "0123456789abcdef") < kDigits) continue;
    const std::string path = std::string(folder) + "/" + name;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT) continue;  // removed meanwhile
    if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) continue;
    held = true;
    busy->older = true;
    busy->key = strtoull(std::string(digits, kDigits).c_str(), nullptr, 16);
    busy->holder = identity_lock_holder(path.c_str());
  }
  closedir(dir);
  return held;
}

int identity_lock_close(DesktopApiContext* context) {
  const uint64_t held = context->identity_lock_fd_plus_one;
  if (held == 0) return 0;
  context->identity_lock_fd_plus_one = 0;
  const int fd = (int)(held - 1);
  flock(fd, LOCK_UN);
  return close(fd) == 0 ? 0 : -1;
}

// Serialises the starts and stops of receiving (the beacon, its identity
// lock, the download-retry worker): a stop waits for a start in progress,
// which sees the stop asked (receiving_stop_asked or shutting_down) and
// undoes itself. Taken after the operation mutex; never by a beacon thread.
Mutex g_receiving_mutex;

#ifdef OMBRIX_FAILPOINTS
Mutex g_failpoint_mutex;
void (*g_failpoint)(const char* point) OMBRIX_GUARDED_BY(g_failpoint_mutex) = nullptr;
void failpoint(const char* point) {
  void (*hook)(const char*) = nullptr;
  {
    MutexLock lock(g_failpoint_mutex);
    hook = g_failpoint;
  }
  if (hook) hook(point);
}
#define RECEIVING_FAILPOINT(point) failpoint(point)
#else
#define RECEIVING_FAILPOINT(point) ((void)0)
#endif

bool stop_asked(DesktopApiContext* context) {
  return context_flag_load(context->receiving_stop_asked) != 0 || desktop_api_is_shutting_down(context);
}

bool retry_should_stop(void* user) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(user);
  return context_flag_load(context->download_retry_stop) != 0;
}

// Fills the beacon as start-up gives it: identity, beacon nodes, wallet
// paths, key coin copy, timestamps file and the callbacks.
void beacon_fill(DesktopApiContext* context, BeaconConfig* beacon, const TransportOps* transport,
                 const EncryptionKeyCoin* key, const char* wallets) {
  MutexLock lock(beacon->mutex);
  beacon->transport = transport;
  beacon->identity_denomination = key->denomination;
  beacon->identity_serial_number = key->serial_number;
  memcpy(beacon->primary_an, key->an[BEACON_PRIMARY_NODE], sizeof beacon->primary_an);
  beacon->enabled = 1;
  beacon->primary_node = BEACON_PRIMARY_NODE;
  beacon->secondary_node = BEACON_SECONDARY_NODE;
  beacon->slots[0].node_index = BEACON_PRIMARY_NODE;
  beacon->slots[1].node_index = BEACON_SECONDARY_NODE;
  mail_wallet_path(wallets, beacon->mail_wallet_path, sizeof beacon->mail_wallet_path);
  snprintf(beacon->default_wallet_path, sizeof beacon->default_wallet_path, "%s/%s", wallets, "Default");
  if (beacon->identity_key == nullptr) beacon->identity_key = new (std::nothrow) EncryptionKeyCoin;
  if (beacon->identity_key != nullptr) *beacon->identity_key = *key;
  if (path_join(beacon->ts_path, sizeof beacon->ts_path, context->client_data_path, DESKTOP_BEACON_TS_FILE) != 0)
    beacon->ts_path[0] = '\0';
  beacon->download = beacon_on_tell_download;
  beacon->give_up = beacon_on_tell_give_up;
  beacon->batch_status = beacon_on_batch_status;
  beacon->user = context;
}

void retry_worker_start(DesktopApiContext* context) OMBRIX_REQUIRES(g_receiving_mutex) {
  if (context->download_retry_thread.started) return;
  context_flag_store(context->download_retry_stop, 0);
  if (platform_thread_create(&context->download_retry_thread, desktop_api_download_retry_worker, context) !=
      RESULT_SUCCESS) {
    log_warn(LOG_GEN, "Ombrix download-retry: worker could not start");
  }
}

void retry_worker_stop(DesktopApiContext* context) OMBRIX_REQUIRES(g_receiving_mutex) {
  context_flag_store(context->download_retry_stop, 1);
  if (context->download_retry_thread.started) platform_thread_join(&context->download_retry_thread);
}

// Stops the beacon's threads (when receiving), saves its cursors, frees it.
void beacon_end(DesktopApiContext* context) OMBRIX_REQUIRES(g_receiving_mutex) {
  BeaconConfig* beacon = context->beacon;
  if (context_flag_load(context->receiving) && beacon != nullptr) {
    beacon_stop_request(beacon);
    transport_abort_all();
    beacon_join_threads();
    if (beacon->ts_path[0]) beacon_ts_save(beacon->ts_path, beacon);
    context_flag_store(context->receiving, 0);
    log_info(LOG_GEN, "Ombrix beacon stopped");
  }
  if (beacon != nullptr) {
    beacon_config_free(beacon);  // frees the key copy with it
    context->beacon = nullptr;
  }
  context_flag_store(context->receiving, 0);
}

// A start that met a stop asked: nothing of it stays (the stop frees the
// beacon object when it gets the lock).
DesktopApiCode start_withdrawn(DesktopApiContext* context, DesktopApiResult* result)
    OMBRIX_REQUIRES(g_receiving_mutex) {
  identity_lock_close(context);
  log_info(LOG_GEN, "Beacon: not started (receiving is stopping)");
  return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "receiving is stopping");
}

}  // namespace

bool desktop_identity_lock_path(char* out, size_t size, const char* folder, int denomination, uint32_t serial) {
  const int n = snprintf(out, size, DESKTOP_IDENTITY_LOCK_FORMAT, folder, denomination, (unsigned)serial);
  return n >= 0 && (size_t)n < size;
}

namespace {

DesktopApiCode beacon_start_locked(DesktopApiContext* context, DesktopApiResult* result)
    OMBRIX_REQUIRES(g_receiving_mutex) {
  if (context_flag_load(context->receiving)) return DESKTOP_API_OK;
  if (!context->mail_db_open || !context->transport_installed)
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "database or transport not ready");
  if (stop_asked(context)) return start_withdrawn(context, result);

  char wallets[PLATFORM_DATA_DIR_SIZE];
  if (path_join(wallets, sizeof wallets, context->client_data_path, "Wallets") != 0) wallets[0] = '\0';
  std::unique_ptr<EncryptionKeyCoin> key(new (std::nothrow) EncryptionKeyCoin);
  if (!key) return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "out of memory");
  memset(key.get(), 0, sizeof *key);
  if (!wallets[0] || mail_identity_get(wallets, key.get(), nullptr) != RESULT_SUCCESS || !key->found) {
    encryption_key_result_clear(key.get());
    log_info(LOG_GEN, "Beacon: not started (no identity coin in the Mail wallet yet)");
    return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "no identity coin");
  }

  const std::string folder = lock_dir();
  char path[PLATFORM_DATA_DIR_SIZE];
  const bool named =
      desktop_identity_lock_path(path, sizeof path, folder.c_str(), key->denomination, key->serial_number);
  int fd = named ? identity_lock_open(path) : -1;
  BusyLock busy;
  if (fd < 0) {
    busy.holder = named ? identity_lock_holder(path) : -1;
  } else if (older_lock_held(folder.c_str(), key->denomination, key->serial_number, &busy)) {
    close(fd);  // lets our own lock go with it
    fd = -1;
  }
  if (fd < 0) {
    context_flag_store(context->identity_busy, 1);
    log_identity_busy(key->denomination, key->serial_number, busy);
    encryption_key_result_clear(key.get());
    return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "another Ombrix already receives for this identity");
  }
  context_flag_store(context->identity_busy, 0);
  context->identity_lock_fd_plus_one = (uint64_t)fd + 1;

  const TransportOps* transport = core_transport();
  if (!transport) {
    identity_lock_close(context);
    encryption_key_result_clear(key.get());
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "transport adapter not available");
  }
  if (!context->beacon) context->beacon = beacon_config_new(transport, nullptr);
  if (!context->beacon) {
    identity_lock_close(context);
    encryption_key_result_clear(key.get());
    return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "out of memory");
  }
  beacon_fill(context, context->beacon, transport, key.get(), wallets);
  encryption_key_result_clear(key.get());
  beacon_ts_load(context->beacon->ts_path, context->beacon);
  RECEIVING_FAILPOINT(RECEIVING_FAILPOINT_BEACON_MADE);
  if (stop_asked(context)) return start_withdrawn(context, result);

  if (beacon_start_threads(context->beacon) != RESULT_SUCCESS) {
    identity_lock_close(context);
    return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "beacon threads could not start");
  }
  context_flag_store(context->receiving, 1);
  log_info(LOG_GEN, "Ombrix beacon started (SN=%u, primary=%2d, secondary=%2d, last_ts=%u)",
           (unsigned)context->beacon->identity_serial_number, BEACON_PRIMARY_NODE, BEACON_SECONDARY_NODE,
           (unsigned)beacon_last_timestamp(context->beacon));
  retry_worker_start(context);
  return DESKTOP_API_OK;
}

// Counts a stop asked, so that a start in progress undoes itself, and takes
// the lock once that start has left. The count drops with the lock.
class OMBRIX_SCOPED_CAPABILITY StopLock {
 public:
  explicit StopLock(DesktopApiContext* context) OMBRIX_ACQUIRE(g_receiving_mutex) : context_(context) {
    std::atomic_ref<uint64_t>(context_->receiving_stop_asked).fetch_add(1);
    RECEIVING_FAILPOINT(RECEIVING_FAILPOINT_STOP_WAITS);
    g_receiving_mutex.lock();
  }
  ~StopLock() OMBRIX_RELEASE() {
    std::atomic_ref<uint64_t>(context_->receiving_stop_asked).fetch_sub(1);
    g_receiving_mutex.unlock();
  }
  StopLock(const StopLock&) = delete;
  StopLock& operator=(const StopLock&) = delete;

 private:
  DesktopApiContext* context_;
};

}  // namespace

DesktopApiCode desktop_api_beacon_start(DesktopApiContext* context, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  MutexLock lock(g_receiving_mutex);
  return beacon_start_locked(context, result);
}

DesktopApiCode desktop_api_beacon_request(DesktopApiContext* context, DesktopApiResult* result) {
  if (context && (context_flag_load(context->locked) || context->offline_unconfirmed)) {
    desktop_api_result_clear(result);
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "Ombrix is locked");
  }
  return desktop_api_beacon_start(context, result);
}

void desktop_api_download_retry_stop(DesktopApiContext* context) {
  if (!context) return;
  context_flag_store(context->download_retry_stop, 1);  // also ends a pass under way now
  MutexLock lock(g_receiving_mutex);
  retry_worker_stop(context);
}

int desktop_api_beacon_download_now(DesktopApiContext* context, const TellRecord* tell) {
  if (!context) return 5;
  MutexLock lock(g_receiving_mutex);
  if (!context_flag_load(context->receiving) || context->beacon == nullptr) return 5;
  return beacon_download_now(context->beacon, tell);
}

void desktop_api_beacon_stop_request(DesktopApiContext* context) {
  if (!context) return;
  StopLock lock(context);
  if (context_flag_load(context->receiving) && context->beacon) beacon_stop_request(context->beacon);
}

void desktop_api_beacon_stop(DesktopApiContext* context) {
  if (!context) return;
  context_flag_store(context->shutting_down, 1);
  if (context->transfer_manager_running) transfer_manager_begin_shutdown();
  transport_abort_all();
  {
    StopLock lock(context);
    retry_worker_stop(context);
    beacon_end(context);
    identity_lock_close(context);
  }
  desktop_api_set_mail_callback(context, nullptr, nullptr);
}

int desktop_api_beacon_release(DesktopApiContext* context) {
  if (!context) return 0;
  StopLock lock(context);
  retry_worker_stop(context);
  beacon_end(context);
  return identity_lock_close(context);
}

// ---------------------------------------------------------------------------
// Callbacks

namespace {

// Whether the download that just failed was the tell's last: the retries
// before it (counted by beacon_on_tell_give_up) reach the limit with it, or
// the tell is past its age cap.
bool retries_spent(const TellRecord* tell, int64_t now) {
  int attempts = 0;
  int64_t first = 0;
  if (tell_get_attempts(tell->file_guid, &attempts, &first) != RESULT_SUCCESS) return false;
  return attempts + 1 >= (int)DESKTOP_GIVE_UP_ATTEMPTS || (first != 0 && now - first >= (int64_t)DESKTOP_GIVE_UP_AGE_S);
}

// Servers that answer "absent" may answer again (one restarted, one that
// dropped its answers for a while): the tell stays on the download-retry
// schedule, and only once its retries are spent is it given up and marked
// unavailable.
void on_not_on_servers(DesktopApiContext* context, const TellRecord* tell, const char* guid) {
  const int64_t now = (int64_t)time(nullptr);
  if (!retries_spent(tell, now)) {
    log_warn(LOG_GEN, "Beacon: message %s from SN=%u was not found on the Ombrix servers; it will be tried again", guid,
             (unsigned)tell->sender_sn);
    return;
  }
  bool gave_up = false;
  tell_record_failed_attempt(tell->file_guid, DESKTOP_GIVE_UP_ATTEMPTS, DESKTOP_GIVE_UP_AGE_S, now, &gave_up);
  tell_mark_unavailable(tell->file_guid);
  log_warn(LOG_GEN, "Beacon: message %s from SN=%u is not on the Ombrix servers; marked unavailable after %d attempts",
           guid, (unsigned)tell->sender_sn, (int)DESKTOP_GIVE_UP_ATTEMPTS);
  notify(context, nullptr, 0);
}

}  // namespace

void beacon_on_tell_download(const TellRecord* tell, void* user) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(user);
  if (!tell || !context) return;
  char guid[33];
  hex_encode_upper(tell->file_guid, 16, guid);
  BeaconConfig* beacon = context->beacon;
  if (!beacon || !beacon->transport) {
    log_error(LOG_GEN, "Beacon: cannot download %s: transport not available", guid);
    return;
  }
  log_info(LOG_GEN, "Beacon: downloading email guid=%s from SN=%u (%u bytes, %d servers)", guid,
           (unsigned)tell->sender_sn, (unsigned)tell->total_file_size, (int)tell->server_count);
  ReceiveResult received;
  memset(&received, 0, sizeof received);
  const char* wallet = beacon->mail_wallet_path[0] ? beacon->mail_wallet_path : nullptr;
  // A copy: a re-key frees the beacon's key while this download runs.
  std::unique_ptr<EncryptionKeyCoin> key;
  {
    MutexLock lock(beacon->mutex);
    if (beacon->identity_key != nullptr) key.reset(new (std::nothrow) EncryptionKeyCoin(*beacon->identity_key));
  }
  const CoreResult rc = receive_durable_download(tell, beacon->transport, wallet, key.get(), &received);
  if (key) encryption_key_result_clear(key.get());
  if (rc != RESULT_SUCCESS && received.unavailable && ombrix_db_is_open()) {
    on_not_on_servers(context, tell, guid);
  } else if (rc != RESULT_SUCCESS) {
    // Why it failed (sizes, digests, which server) is no secret: written plainly.
    log_write_detail(LOG_WARN, LOG_GEN, received.message[0] ? received.message : core_result_name(rc),
                     "Beacon: download failed guid=%s: ", guid);
  } else if (received.stored) {
    const bool marked = tell_mark_downloaded(tell->file_guid) == RESULT_SUCCESS;
    if (marked)
      log_info(LOG_GEN, "Beacon: email stored guid=%s [SUBJECT]", guid);
    else
      log_info(LOG_GEN, "Beacon: email stored guid=%s [SUBJECT] (tell could not be marked downloaded)", guid);
    if (tell_trash_if_dismissed(tell->file_guid, received.email_id)) {
      log_info(LOG_GEN, "Beacon: %s landed after it was deleted; moved to Trash", guid);
      notify(context, nullptr, 0);
    } else {
      // The stored row: for mail to one's own mailbox its Inbox copy, not the Sent one.
      char stored[33];
      hex_encode_upper(received.email_id, 16, stored);
      notify(context, stored, tell->sender_sn);
    }
  } else {
    log_warn(LOG_GEN, "Beacon: email downloaded but DB store failed guid=%s: %s", guid, received.message);
  }
  receive_result_free(&received);
}

void beacon_on_tell_give_up(const TellRecord* tell, void* user) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(user);
  if (!tell || !ombrix_db_is_open()) return;
  bool downloaded = false;
  if (tell_is_downloaded(tell->file_guid, &downloaded) == RESULT_SUCCESS && downloaded) return;
  int state = TELL_DL_PENDING;
  if (tell_claim_state(tell->file_guid, &state, nullptr) == RESULT_SUCCESS && state == TELL_DL_CLAIMED) return;
  bool gave_up = false;
  tell_record_failed_attempt(tell->file_guid, DESKTOP_GIVE_UP_ATTEMPTS, DESKTOP_GIVE_UP_AGE_S, (int64_t)time(nullptr),
                             &gave_up);
  if (!gave_up) return;
  char guid[33];
  hex_encode_upper(tell->file_guid, 16, guid);
  log_warn(LOG_GEN, "Ombrix download-retry: giving up on tell %s after %d failed attempts (or age cap)", guid,
           (int)DESKTOP_GIVE_UP_ATTEMPTS);
  notify(context, nullptr, 0);
}

void beacon_on_batch_status(int new_count, void* user) {
  (void)new_count;
  notify(static_cast<DesktopApiContext*>(user), nullptr, 0);
}

// ---------------------------------------------------------------------------
// Download-retry worker

namespace {

bool retry_worker_done(DesktopApiContext* context) {
  return context_flag_load(context->download_retry_stop) != 0 || !ombrix_db_is_open() || context->beacon == nullptr;
}

// One pass; the number of tells queued (and waiting ones in *waiting).
int retry_pass(DesktopApiContext* context, DownloadRetrySchedule* schedule, int* waiting) {
  const int64_t now = (int64_t)time(nullptr);
  TellRecord* pending = nullptr;
  int count = 0;
  if (tell_get_pending(now, &pending, &count) != RESULT_SUCCESS) return 0;
  int queued = 0;
  if (schedule) {
    uint32_t counters[HEALTH_NODE_COUNT];
    health_recovery_snapshot(counters);
    dlretry_on_node_health(schedule, counters);
  }
  bool stopped = false;
  for (int i = 0; i < count; ++i) {
    if (context_flag_load(context->download_retry_stop)) {
      stopped = true;
      break;
    }
    const TellRecord* tell = &pending[i];
    if (schedule && !dlretry_is_due(schedule, tell->file_guid, now)) {
      ++*waiting;
      continue;
    }
    if (!beacon_requeue_tell(context->beacon, tell, now)) continue;
    if (schedule) dlretry_record_attempt(schedule, tell->file_guid, dlretry_tell_node_mask(tell), now);
    ++queued;
  }
  if (schedule && !stopped) dlretry_sweep_unseen(schedule);
  if (pending) tell_list_free(pending);
  if (queued > 0)
    log_info(LOG_GEN,
             "Ombrix download-retry: %d undownloaded tell(s), %d queued for another attempt, %d waiting for their "
             "back-off",
             count, queued, *waiting);
  return queued;
}

}  // namespace

void* desktop_api_download_retry_worker(void* argument) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(argument);
  context_flag_store(context->download_retry_running, 1);
  std::unique_ptr<DownloadRetrySchedule> schedule(new (std::nothrow) DownloadRetrySchedule);
  if (schedule) dlretry_init(schedule.get());
  log_info(LOG_GEN,
           "Ombrix download-retry: worker started (first pass after %d s, back-off 1/2/5/15/60 min per tell)",
           (int)DESKTOP_RETRY_FIRST_WAIT_S);
  uint32_t wait = DESKTOP_RETRY_FIRST_WAIT_S;
  for (;;) {
#ifdef OMBRIX_FAILPOINTS
    desktop_worker_test_report_wait("download-retry", wait);
#endif
    if (!desktop_worker_wait(wait, retry_should_stop, context)) break;
    if (retry_worker_done(context)) break;
    int waiting = 0;
    retry_pass(context, schedule.get(), &waiting);
    wait = schedule ? DESKTOP_RETRY_PASS_WAIT_S : DESKTOP_RETRY_FIRST_WAIT_S;
  }
  schedule.reset();
  context_flag_store(context->download_retry_running, 0);
  log_info(LOG_GEN, "Ombrix download-retry: stopped");
  return nullptr;
}

#ifdef OMBRIX_FAILPOINTS
void receiving_test_set_failpoint(void (*hook)(const char* point)) {
  MutexLock lock(g_failpoint_mutex);
  g_failpoint = hook;
}

void desktop_api_test_set_identity_lock_dir(const char* folder) {
  MutexLock lock(g_lock_dir_mutex);
  g_lock_dir = folder && folder[0] ? folder : DESKTOP_IDENTITY_LOCK_DIR;
}
#endif
