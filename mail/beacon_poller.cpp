#include "mail/beacon_poller.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/atomic_file.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "mail/mail_db.h"
#include "mail/payments.h"
#include "mail/receive_deadline.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"
#include "mail/tell_payments.h"

namespace {

// ---- Process-wide queue -------------------------------------------------------------------

struct InflightSlot {
  uint8_t guid[16];
  bool used;
};

std::mutex g_queue_mutex;
// Wakes an idle download worker when an entry is queued (or a stop is asked),
// instead of at the end of its 50 ms sleep.
std::condition_variable g_queue_cv;
std::mutex g_payment_mutex;
DownloadQueueEntry* g_queue[BEACON_QUEUE_SIZE] = {};
InflightSlot g_inflight[BEACON_QUEUE_SIZE] = {};
uint64_t g_sequence = 0;

// ---- Process-wide threads ------------------------------------------------------------------

struct ThreadRecord {
  pthread_t handle{};
  bool started = false;
  std::atomic<bool> done{false};
};

struct PollerArg {
  BeaconConfig* beacon;
  int slot;
};

std::mutex g_threads_mutex;
ThreadRecord g_pollers[BEACON_SLOTS];
ThreadRecord g_workers[BEACON_WORKERS];
PollerArg g_poller_args[BEACON_SLOTS];
BeaconConfig* g_running_beacon = nullptr;
std::atomic<int> g_workers_running{0};

int64_t now_unix() { return static_cast<int64_t>(time(nullptr)); }

bool stop_requested(BeaconConfig* b) {
  std::lock_guard<std::mutex> lock(b->mutex);
  return b->stop_requested != 0;
}

// Sleeps up to ms in steps of at most 500 ms; false when a stop ended it.
bool idle(BeaconConfig* b, int64_t ms) {
  const int64_t end = platform_monotonic_ms() + ms;
  while (!stop_requested(b)) {
    const int64_t left = end - platform_monotonic_ms();
    if (left <= 0) return true;
    platform_sleep_ms(std::min<int64_t>(left, BEACON_IDLE_STEP_MS));
  }
  return false;
}

void pace(BeaconConfig* b, int64_t t0) {
  const int64_t elapsed = platform_monotonic_ms() - t0;
  if (elapsed < BEACON_PEEK_PACING_MS) idle(b, BEACON_PEEK_PACING_MS - elapsed);
}

bool start_thread(ThreadRecord* record, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, BEACON_THREAD_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  record->done.store(false);
  const bool ok = pthread_create(&record->handle, &attr, entry, arg) == 0;
  pthread_attr_destroy(&attr);
  record->started = ok;
  return ok;
}

void join_thread(ThreadRecord* record) {
  if (!record->started) return;
  pthread_join(record->handle, nullptr);
  record->started = false;
}

// ---- The pollers' transport: remembers the call in flight so a stop can cut it --------------

struct SlotTransport {
  BeaconConfig* beacon;
  int slot;
  const TransportOps* wrapped;
};

CoreResult slot_send_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                          uint32_t call_id, uint64_t response_limit, TransportResult* result, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  {
    std::lock_guard<std::mutex> lock(c->beacon->mutex);
    if (c->beacon->stop_requested) {
      if (result != nullptr) {
        transport_result_init(result);
        str_copy_trunc(result->error, "Beacon stopping", sizeof result->error);
      }
      return RESULT_CANCELLED;
    }
    c->beacon->slots[c->slot].inflight_call = call_id;
  }
  CoreResult rc = c->wrapped->send_node(node_index, kind, frame, length, timeout_ms, call_id, response_limit, result,
                                        c->wrapped->context);
  std::lock_guard<std::mutex> lock(c->beacon->mutex);
  if (c->beacon->slots[c->slot].inflight_call == call_id) c->beacon->slots[c->slot].inflight_call = 0;
  return rc;
}

void slot_cancel(uint32_t call_id, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  if (c->wrapped->cancel_call) c->wrapped->cancel_call(call_id, c->wrapped->context);
}

CoreResult slot_get_endpoint(int node_index, NodeEndpoint* out, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  return c->wrapped->get_endpoint ? c->wrapped->get_endpoint(node_index, out, c->wrapped->context)
                                  : transport_node_get_endpoint(node_index, out);
}

bool slot_node_available(int node_index, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  return c->wrapped->node_available ? c->wrapped->node_available(node_index, c->wrapped->context) : true;
}

void slot_record_result(int node_index, uint32_t response_ms, bool answered, bool timed_out, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  if (c->wrapped->record_result)
    c->wrapped->record_result(node_index, response_ms, answered, timed_out, c->wrapped->context);
}

void slot_transport_init(TransportOps* ops, SlotTransport* context) {
  memset(ops, 0, sizeof *ops);
  ops->send_node = slot_send_node;
  ops->cancel_call = slot_cancel;
  ops->get_endpoint = slot_get_endpoint;
  ops->node_available = context->wrapped->node_available ? slot_node_available : nullptr;
  ops->record_result = context->wrapped->record_result ? slot_record_result : nullptr;
  ops->context = context;
}

void cancel_inflight(BeaconConfig* b) {
  uint32_t calls[BEACON_SLOTS] = {};
  const TransportOps* transport = nullptr;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    for (int i = 0; i < BEACON_SLOTS; i++) calls[i] = b->slots[i].inflight_call;
    transport = b->transport;
  }
  if (transport == nullptr || transport->cancel_call == nullptr) return;
  for (uint32_t call : calls)
    if (call != 0) transport->cancel_call(call, transport->context);
}

void reset_slots_locked(BeaconConfig* b) {
  b->primary_node = BEACON_PRIMARY_NODE;
  b->secondary_node = BEACON_SECONDARY_NODE;
  const uint8_t nodes[BEACON_SLOTS] = {b->primary_node, b->secondary_node};
  for (int i = 0; i < BEACON_SLOTS; i++) {
    BeaconNodeSlot& s = b->slots[i];
    s.node_index = nodes[i];
    if (s.cursor == 0) s.cursor = b->global_timestamp;
    if (s.backoff_s <= 0) s.backoff_s = 1;
    s.up = 1;
    s.active = 0;
  }
}

// Stores the tell unless it was downloaded already. False without a database
// or when storing failed, logged as "<failed> tell before download (...); <then>".
bool store_tell_logged(const TellRecord* tell, bool* downloaded, const char* failed, const char* then) {
  *downloaded = false;
  if (ombrix_db_handle() == nullptr) return false;
  const CoreResult rc = tell_store_unless_downloaded(tell, downloaded);
  if (rc == RESULT_SUCCESS) return true;
  log_error(LOG_GEN, "Ombrix beacon: %s tell before download (%s); %s", failed, core_result_name(rc), then);
  return false;
}

const char kPersistFailed[] = "failed to persist";
const char kCursorHeld[] = "cursor held, batch will be re-peeked";

}  // namespace

#ifdef OMBRIX_FAILPOINTS
namespace {
FailpointHook g_failpoint;
}  // namespace
void beacon_test_set_failpoint(void (*hook)(const char* point)) { failpoint_hook_set(&g_failpoint, hook); }
#define BEACON_FAILPOINT(point) failpoint_hook_pass(&g_failpoint, point)
#else
#define BEACON_FAILPOINT(point) ((void)0)
#endif

// ---- Beacon ------------------------------------------------------------------------------------

BeaconConfig* beacon_config_new(const TransportOps* transport, const EncryptionKeyCoin* identity) {
  auto* b = new (std::nothrow) BeaconConfig();
  if (b == nullptr) return nullptr;
  b->transport = transport;
  b->enabled = 1;
  b->primary_node = BEACON_PRIMARY_NODE;
  b->secondary_node = BEACON_SECONDARY_NODE;
  b->slots[0].node_index = BEACON_PRIMARY_NODE;
  b->slots[1].node_index = BEACON_SECONDARY_NODE;
  b->slots[0].backoff_s = b->slots[1].backoff_s = 1;
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  str_copy_trunc(b->ts_path, data_dir, sizeof b->ts_path);
  str_append_trunc(b->ts_path, "/" BEACON_TS_FILE_NAME, sizeof b->ts_path);
  str_copy_trunc(b->default_wallet_path, data_dir, sizeof b->default_wallet_path);
  str_append_trunc(b->default_wallet_path, "/Wallets/Default", sizeof b->default_wallet_path);
  if (identity != nullptr && identity->found) {
    b->identity_key = new (std::nothrow) EncryptionKeyCoin(*identity);
    b->identity_denomination = identity->denomination;
    b->identity_serial_number = identity->serial_number;
    memcpy(b->primary_an, identity->an[BEACON_PRIMARY_NODE], 16);
    str_copy_trunc(b->mail_wallet_path, identity->wallet_path, sizeof b->mail_wallet_path);
  }
  return b;
}

void beacon_config_free(BeaconConfig* beacon) {
  if (beacon == nullptr) return;
  if (beacon->identity_key != nullptr) {
    encryption_key_result_clear(beacon->identity_key);
    delete beacon->identity_key;
  }
  memset(beacon->primary_an, 0, sizeof beacon->primary_an);
  delete beacon;
}

bool beacon_is_running(BeaconConfig* beacon) {
  if (beacon == nullptr) return false;
  std::lock_guard<std::mutex> lock(beacon->mutex);
  return beacon->running || beacon->slots[0].active || beacon->slots[1].active;
}

uint32_t beacon_last_timestamp(BeaconConfig* beacon) {
  if (beacon == nullptr) return 0;
  std::lock_guard<std::mutex> lock(beacon->mutex);
  return std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
}

// ---- Timestamps file -------------------------------------------------------------------------------

namespace {

char* trim(char* s) {
  while (*s != '\0' && isspace(static_cast<unsigned char>(*s))) s++;
  size_t n = strlen(s);
  while (n > 0 && isspace(static_cast<unsigned char>(s[n - 1]))) s[--n] = '\0';
  return s;
}

bool parse_u32(const char* s, uint32_t* out) {
  if (s == nullptr || *s == '\0') return false;
  uint64_t v = 0;
  for (const char* p = s; *p != '\0'; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool key_names_node(const char* key, unsigned node) {
  char plain[16], named[24];
  snprintf(plain, sizeof plain, "%u", node);
  snprintf(named, sizeof named, "kaldu%u", node);
  return strcmp(key, plain) == 0 || strcmp(key, named) == 0;
}

}  // namespace

CoreResult beacon_ts_load(const char* path, BeaconConfig* beacon) {
  if (path == nullptr || beacon == nullptr) return RESULT_INVALID_PARAM;
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    reset_slots_locked(beacon);
  }
  FILE* f = os_fopen(path, "r");
  if (f == nullptr) return RESULT_NOT_FOUND;
  bool have_global = false, any = false;
  uint32_t global = 0;
  bool have_node[BEACON_SLOTS] = {};
  uint32_t node_value[BEACON_SLOTS] = {};
  uint8_t nodes[BEACON_SLOTS];
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    nodes[0] = beacon->slots[0].node_index;
    nodes[1] = beacon->slots[1].node_index;
  }
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr) {
    // A line longer than the buffer: drop the rest of it.
    if (strchr(line, '\n') == nullptr && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
    }
    char* t = trim(line);
    if (*t == '\0' || *t == '#') continue;
    char* eq = strchr(t, '=');
    if (eq == nullptr) {
      uint32_t v = 0;
      if (parse_u32(t, &v)) {
        global = v;
        have_global = any = true;
      }
      break;
    }
    *eq = '\0';
    char* key = trim(t);
    uint32_t v = 0;
    if (!parse_u32(trim(eq + 1), &v)) continue;
    if (strcmp(key, "global") == 0 || strcmp(key, "last_tell_timestamp") == 0) {
      global = v;
      have_global = any = true;
    } else if (key_names_node(key, nodes[0])) {
      node_value[0] = v;
      have_node[0] = any = true;
    } else if (key_names_node(key, nodes[1])) {
      node_value[1] = v;
      have_node[1] = any = true;
    }
  }
  fclose(f);
  if (!any) return RESULT_NOT_FOUND;
  std::lock_guard<std::mutex> lock(beacon->mutex);
  for (int i = 0; i < BEACON_SLOTS; i++)
    if (have_node[i]) beacon->slots[i].cursor = node_value[i];
  beacon->global_timestamp = std::max(beacon->global_timestamp, global);
  if (!have_node[0] && !have_node[1]) {
    beacon->slots[0].cursor = beacon->slots[1].cursor = global;
  } else if (have_global) {
    for (auto& s : beacon->slots)
      if (s.cursor == 0) s.cursor = global;
  }
  beacon->global_timestamp = std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
  for (auto& s : beacon->slots)
    if (s.cursor != 0) s.cursor_set = 1;
  return RESULT_SUCCESS;
}

CoreResult beacon_ts_save(const char* path, BeaconConfig* beacon) {
  if (path == nullptr || beacon == nullptr) return RESULT_INVALID_PARAM;
  // Both pollers save: one at a time, so an older snapshot never lands last.
  static std::mutex save_mutex;
  std::lock_guard<std::mutex> saving(save_mutex);
  char text[256];
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    const uint32_t global = std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
    snprintf(text, sizeof text, "global=%u\n%u=%u\n%u=%u\n", global, beacon->slots[0].node_index,
             beacon->slots[0].cursor, beacon->slots[1].node_index, beacon->slots[1].cursor);
  }
  // A cursor moves only after its batch was committed, so every tell these
  // cursors pass is committed by now; a power cut may still take such a
  // commit back until the log is synced. The cursors are read first: one that
  // moved after the sync could pass commits the sync did not cover.
  const CoreResult synced = ombrix_db_sync();
  if (synced != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: stored notifications not durable (%s); timestamp state not saved to %s",
              core_result_name(synced), path);
    return RESULT_FILE_ERROR;
  }
  BEACON_FAILPOINT(BEACON_FAILPOINT_TS_WRITE);
  if (atomic_file_write(path, text, strlen(text), 0600, nullptr, 0) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: failed to save timestamp state to %s", path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult beacon_legacy_ts_read(const char* path, uint32_t* value) {
  if (path == nullptr || value == nullptr) return RESULT_INVALID_PARAM;
  *value = 0;
  FILE* f = os_fopen(path, "r");
  if (f == nullptr) return RESULT_NOT_FOUND;
  char line[64] = {};
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  return got && parse_u32(trim(line), value) ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

CoreResult beacon_legacy_ts_write(const char* path, uint32_t value) {
  if (path == nullptr) return RESULT_INVALID_PARAM;
  char text[16];
  snprintf(text, sizeof text, "%u", value);
  if (atomic_file_write(path, text, strlen(text), 0600, nullptr, 0) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Beacon: failed to save timestamp to %s", path);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// ---- Polling steps ---------------------------------------------------------------------------------

void beacon_build_context(BeaconConfig* beacon, int slot, PeekPingContext* context, EncryptionKeyCoin* key_copy) {
  if (beacon == nullptr || context == nullptr || key_copy == nullptr || slot < 0 || slot >= BEACON_SLOTS) return;
  memset(context, 0, sizeof *context);
  memset(key_copy, 0, sizeof *key_copy);
  std::lock_guard<std::mutex> lock(beacon->mutex);
  const BeaconNodeSlot& s = beacon->slots[slot];
  context->denomination = beacon->identity_denomination;
  context->serial_number = beacon->identity_serial_number;
  context->flag = PEEK_PING_FLAG;
  context->since = s.cursor;
  if (beacon->identity_key != nullptr && beacon->identity_key->found && s.node_index <= 24) {
    receive_key_from_coin(beacon->identity_key, key_copy);
    memcpy(context->an, key_copy->an[s.node_index], 16);
    context->key = key_copy;
  } else if (s.node_index == beacon->primary_node) {
    memcpy(context->an, beacon->primary_an, 16);
  }
}

uint32_t beacon_peek_since(uint32_t cursor) { return cursor > 0 ? cursor - 1 : 0; }

uint32_t beacon_ping_since(const BeaconNodeSlot* slot) {
  if (slot == nullptr) return 0;
  return slot->since_inclusive && slot->cursor < UINT32_MAX ? slot->cursor + 1 : slot->cursor;
}

int32_t beacon_slot_record_error(BeaconConfig* beacon, int slot) {
  std::lock_guard<std::mutex> lock(beacon->mutex);
  BeaconNodeSlot& s = beacon->slots[slot];
  if (s.backoff_s <= 0) s.backoff_s = 1;
  const int32_t sleep_s = s.backoff_s;
  s.up = 0;
  s.errors++;
  if (s.backoff_s <= BEACON_BACKOFF_MAX_S - 1) s.backoff_s = std::min(s.backoff_s * 2, (int32_t)BEACON_BACKOFF_MAX_S);
  beacon->last_backoff_s = s.backoff_s;
  beacon->last_error_count = s.errors;
  return sleep_s;
}

void beacon_slot_record_success(BeaconConfig* beacon, int slot) {
  std::lock_guard<std::mutex> lock(beacon->mutex);
  BeaconNodeSlot& s = beacon->slots[slot];
  s.up = 1;
  s.backoff_s = 1;
  s.errors = 0;
  if (beacon->global_timestamp < s.cursor) beacon->global_timestamp = s.cursor;
  beacon->last_backoff_s = 1;
  beacon->last_error_count = 0;
}

bool beacon_rekey(BeaconConfig* beacon) {
  char wallet[BEACON_PATH_SIZE];
  uint32_t serial = 0;
  uint8_t primary = BEACON_PRIMARY_NODE;
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    str_copy_trunc(wallet, beacon->mail_wallet_path, sizeof wallet);
    serial = beacon->identity_serial_number;
    primary = beacon->primary_node;
  }
  if (serial == 0) {
    log_error(LOG_GEN, "Ombrix beacon: no identity coin in Mail wallet, cannot re-key (will retry with backoff)");
    return false;
  }
  auto coin = std::make_unique<EncryptionKeyCoin>();
  if (wallet_find_coin_by_sn(wallet, serial, coin.get()) != RESULT_SUCCESS || !coin->found ||
      coin->serial_number != serial) {
    encryption_key_result_clear(coin.get());
    log_error(LOG_GEN, "Ombrix beacon: identity coin SN=%u not loadable from Mail wallet, will retry with backoff",
              serial);
    return false;
  }
  auto* copy = new (std::nothrow) EncryptionKeyCoin(*coin);
  encryption_key_result_clear(coin.get());
  if (copy == nullptr) return false;
  EncryptionKeyCoin* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    beacon->identity_serial_number = copy->serial_number;
    beacon->identity_denomination = copy->denomination;
    memcpy(beacon->primary_an, copy->an[primary], 16);
    old = beacon->identity_key;
    beacon->identity_key = copy;
  }
  if (old != nullptr) {
    encryption_key_result_clear(old);
    delete old;
  }
  log_info(LOG_GEN, "Ombrix beacon: re-keyed to DN%d.%u", copy->denomination, copy->serial_number);
  return true;
}

int beacon_process_batch(BeaconConfig* beacon, const PeekPingResult* result, int node, bool* all_persisted) {
  bool persisted = true;
  int queued = 0, fresh = 0;
  const int count = result != nullptr ? result->parsed_count : 0;
  for (int i = 0; i < count; i++) {
    const TellRecord* tell = &result->tells[i];
    if (stop_requested(beacon)) {
      persisted = false;
      break;
    }
    char hex[33];
    hex_encode_upper(tell->file_guid, 16, hex);
    log_info(LOG_GEN,
             "Ombrix beacon KALDU%d: notification %d/%d - guid=%s sender=DN%d.%u size=%u servers=%d files=%u "
             "manifest=%u type=%d",
             node, i + 1, count, hex, tell->sender_denomination, tell->sender_sn, tell->total_file_size,
             tell->server_count, tell->manifest_file_count, tell->manifest_version, tell->tell_type);
    bool downloaded;
    if (!store_tell_logged(tell, &downloaded, kPersistFailed, kCursorHeld)) {
      persisted = false;
      continue;
    }
    if (downloaded) continue;
    if (tell_is_terminal(tell->file_guid)) continue;
    fresh++;
    if (stop_requested(beacon)) continue;
    const int pushed = beacon_queue_push(tell, false);
    if (pushed == 0) {
      queued++;
    } else if (pushed == 2) {
      log_warn(LOG_GEN, "Ombrix beacon: download queue full (%d); tell stays pending for the retry sweep (beacon=%d)",
               static_cast<int>(BEACON_QUEUE_SIZE), node);
    }
  }
  if (queued > 0)
    log_info(LOG_GEN, "Beacon: %d notifications listed; downloading %d at a time", fresh,
             static_cast<int>(BEACON_WORKERS));
  BeaconBatchStatusFn status = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    status = beacon->batch_status;
    user = beacon->user;
  }
  if (fresh > 0 && status != nullptr) status(fresh, user);
  if (all_persisted != nullptr) *all_persisted = persisted;
  return queued;
}

void beacon_ts_update(BeaconConfig* beacon, int slot, const PeekPingResult* result) {
  uint32_t newest = 0;
  for (int i = 0; result != nullptr && i < result->parsed_count; i++)
    newest = std::max(newest, result->tells[i].timestamp);
  bool moved = false;
  char path[BEACON_PATH_SIZE];
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    BeaconNodeSlot& s = beacon->slots[slot];
    if (newest > 0) {
      s.cursor_set = 1;
      if (s.cursor < newest) {
        s.cursor = newest;
        moved = true;
      }
    } else if (s.cursor_set) {
      const int64_t fallback = std::max<int64_t>(now_unix() - BEACON_CURSOR_FALLBACK_S, 0);
      if (s.cursor < fallback) {
        s.cursor = static_cast<uint32_t>(std::min<int64_t>(fallback, UINT32_MAX));
        moved = true;
      }
    }
    if (beacon->global_timestamp < s.cursor) {
      beacon->global_timestamp = s.cursor;
      moved = true;
    }
    str_copy_trunc(path, beacon->ts_path, sizeof path);
  }
  if (moved && path[0] != '\0') beacon_ts_save(path, beacon);
}

// ---- Poller thread ------------------------------------------------------------------------------------

namespace {

enum class Next { kContinue, kMonitor, kLeave };

// A failed poll (code 10 re-keys first). Answers true when the caller should
// retry at once (after a successful re-key).
bool handle_error(BeaconConfig* b, int slot, int node, CoreResult rc, const char* what) {
  if (rc == PEEK_PING_STATUS_REFUSED) {
    log_warn(LOG_GEN, "Ombrix beacon: authentication failed, re-reading identity key from Mail wallet");
    bool have_wallet = false;
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      have_wallet = b->mail_wallet_path[0] != '\0';
    }
    if (!have_wallet) {
      log_error(LOG_GEN, "Ombrix beacon: no Mail wallet path configured, cannot re-key");
    } else if (beacon_rekey(b)) {
      std::lock_guard<std::mutex> lock(b->mutex);
      b->slots[slot].backoff_s = 1;
      return true;
    }
  }
  uint32_t sn = 0;
  int dn = 0;
  int32_t backoff = 1;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    sn = b->identity_serial_number;
    dn = b->identity_denomination;
    backoff = std::max(b->slots[slot].backoff_s, 1);
  }
  log_warn(LOG_GEN, "Ombrix beacon KALDU%d %s error (%d), SN=%u denom=%d, backoff %ds", node, what, rc, sn, dn,
           backoff);
  const int32_t sleep_s = beacon_slot_record_error(b, slot);
  idle(b, static_cast<int64_t>(sleep_s) * 1000);
  return false;
}

// A Ping that answered a tell stamped at its since value shows a node that
// answers the since second too: later Pings ask from the second after the
// cursor. True when this reply taught it.
bool learn_since_inclusive(BeaconConfig* b, int slot, const PeekPingResult* r, uint32_t since) {
  bool at_since = false;
  for (int i = 0; i < r->parsed_count && !at_since; i++) at_since = r->tells[i].timestamp == since;
  if (!at_since || since == 0) return false;
  std::lock_guard<std::mutex> lock(b->mutex);
  if (b->slots[slot].since_inclusive) return false;
  b->slots[slot].since_inclusive = 1;
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: node answers tells at the since second; pinging past it",
           b->slots[slot].node_index);
  return true;
}

// Reads the Mail identity coin once when the beacon has none yet.
void load_identity_key(BeaconConfig* b) {
  bool need_key = false;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    need_key = b->identity_key == nullptr && b->mail_wallet_path[0] != '\0' && b->identity_serial_number != 0;
  }
  if (!need_key) return;
  auto coin = std::make_unique<EncryptionKeyCoin>();
  uint32_t serial = 0;
  char wallet[BEACON_PATH_SIZE];
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    serial = b->identity_serial_number;
    str_copy_trunc(wallet, b->mail_wallet_path, sizeof wallet);
  }
  if (wallet_find_coin_by_sn(wallet, serial, coin.get()) == RESULT_SUCCESS && coin->found) {
    auto* copy = new (std::nothrow) EncryptionKeyCoin(*coin);
    std::lock_guard<std::mutex> lock(b->mutex);
    if (copy != nullptr && b->identity_key == nullptr)
      b->identity_key = copy;
    else
      delete copy;
  }
  encryption_key_result_clear(coin.get());
}

// One poller thread's working set: its slot, node, transport, the request
// context and key, and the last answer.
struct PollerLoop {
  BeaconConfig* b = nullptr;
  int slot = 0;
  int node = 0;
  TransportOps* ops = nullptr;
  std::unique_ptr<EncryptionKeyCoin> key = std::make_unique<EncryptionKeyCoin>();
  PeekPingContext ctx{};
  PeekPingResult r;
};

// One Peek from the second before the cursor: <0 error (handled), else the number queued (0 also
// when the node listed nothing).
int peek_once(PollerLoop* p, int64_t t0) {
  BeaconConfig* b = p->b;
  beacon_build_context(b, p->slot, &p->ctx, p->key.get());
  p->ctx.since = beacon_peek_since(p->ctx.since);
  CoreResult rc = peek_run_policy(&p->ctx, p->node, p->ops, &p->r);
  if (stop_requested(b)) {
    peek_ping_result_free(&p->r);
    return -1;
  }
  if (rc != RESULT_SUCCESS) {
    peek_ping_result_free(&p->r);
    handle_error(b, p->slot, p->node, rc, "peek");
    pace(b, t0);
    return -1;
  }
  if (p->r.parsed_count == 0) {
    peek_ping_result_free(&p->r);
    beacon_slot_record_success(b, p->slot);
    return 0;
  }
  bool persisted = false;
  const int queued = beacon_process_batch(b, &p->r, p->node, &persisted);
  if (persisted) beacon_ts_update(b, p->slot, &p->r);
  beacon_slot_record_success(b, p->slot);
  peek_ping_result_free(&p->r);
  return queued;
}

// Peeks until a batch brings nothing new. True when the backlog is clear
// (not stopped).
bool catch_up(PollerLoop* p) {
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: catchup phase", p->node);
  while (!stop_requested(p->b)) {
    const int64_t t0 = platform_monotonic_ms();
    const int queued = peek_once(p, t0);
    if (queued < 0) continue;
    if (queued == 0) {
      log_info(LOG_GEN,
               "Ombrix beacon KALDU%d: catchup got only already-known tell(s); backlog clear, entering monitor phase.",
               p->node);
      return true;
    }
    pace(p->b, t0);
  }
  return false;
}

// After a Ping that brought tells: a quick answer means the node had them
// waiting, so the poller pauses before asking again.
void after_ping_with_tells(PollerLoop* p, uint64_t elapsed) {
  BeaconConfig* b = p->b;
  const bool learned = learn_since_inclusive(b, p->slot, &p->r, p->ctx.since);
  bool persisted = false;
  const int queued = beacon_process_batch(b, &p->r, p->node, &persisted);
  if (persisted) beacon_ts_update(b, p->slot, &p->r);
  beacon_slot_record_success(b, p->slot);
  const int known = p->r.parsed_count;
  peek_ping_result_free(&p->r);
  if (elapsed > static_cast<uint64_t>(BEACON_QUICK_PING_MS)) return;
  if (queued > 0) {
    idle(b, BEACON_AFTER_QUEUE_SLEEP_MS);
  } else if (learned) {
    idle(b, BEACON_REPOLL_MS);  // the next Ping asks past the known second
  } else {
    log_info(LOG_GEN,
             "Ombrix beacon KALDU%d: PING returned %d already-known tell(s) in %llu ms; idling %us before "
             "next poll.",
             p->node, known, static_cast<unsigned long long>(elapsed), static_cast<unsigned>(BEACON_IDLE_MS / 1000));
    idle(b, BEACON_IDLE_MS);
  }
}

// Long-polls with Ping until stopped.
void monitor(PollerLoop* p) {
  BeaconConfig* b = p->b;
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: monitor phase (long-poll)", p->node);
  while (!stop_requested(b)) {
    const int64_t t0 = platform_monotonic_ms();
    beacon_build_context(b, p->slot, &p->ctx, p->key.get());
    {
      std::lock_guard<std::mutex> lock(b->mutex);
      p->ctx.since = beacon_ping_since(&b->slots[p->slot]);
    }
    const uint32_t timeout = policy_timeout_ms(POLICY_OP_OMBRIX_PING);
    CoreResult rc = ping_run(&p->ctx, p->node, p->ops, timeout, &p->r);
    const uint64_t elapsed = static_cast<uint64_t>(std::max<int64_t>(platform_monotonic_ms() - t0, 0));
    if (stop_requested(b)) {
      peek_ping_result_free(&p->r);
      break;
    }
    if (rc == RESULT_SUCCESS && p->r.parsed_count > 0) {
      after_ping_with_tells(p, elapsed);
      continue;
    }
    if (rc == RESULT_SUCCESS) {
      const bool window_ended = p->r.long_poll_ended != 0;
      peek_ping_result_free(&p->r);
      beacon_slot_record_success(b, p->slot);
      // A tell stamped within the cursor's second that reached the node after the cursor moved
      // is never answered by a Ping: look for it before idling.
      if (peek_once(p, platform_monotonic_ms()) > 0) continue;
      // The node held the Ping for its whole window and no mail came: wait for mail again
      // at once, as after a long poll the transport ended. Idling here would leave the
      // mailbox unwatched for ten minutes after every quiet window. A node that ends its
      // Pings at once does not long-poll, and is not asked again every second.
      if (window_ended && elapsed > static_cast<uint64_t>(BEACON_QUICK_PING_MS)) {
        log_debug(LOG_GEN, "Ombrix beacon KALDU%d: node's long-poll window ended without mail; re-polling", p->node);
        idle(b, BEACON_REPOLL_MS);
        continue;
      }
      idle(b, BEACON_IDLE_MS);
      continue;
    }
    const uint8_t ended = p->r.long_poll_ended;
    peek_ping_result_free(&p->r);
    if (ping_long_poll_ended(rc, ended, elapsed, timeout)) {
      log_debug(LOG_GEN, "Ombrix beacon KALDU%d: long poll ended without mail after %u s; re-polling", p->node,
                timeout / 1000);
      beacon_slot_record_success(b, p->slot);
      idle(b, BEACON_REPOLL_MS);
      continue;
    }
    handle_error(b, p->slot, p->node, rc, "ping");
  }
}

void poller_run(BeaconConfig* b, int slot) {
  int node = 0;
  BeaconDownloadFn callback = nullptr;
  SlotTransport wrap{};
  TransportOps ops{};
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    node = b->slots[slot].node_index;
    callback = b->download;
    b->running = 1;
    b->slots[slot].active = 1;
    b->slots[slot].up = 1;
    if (b->slots[slot].backoff_s <= 0) b->slots[slot].backoff_s = 1;
    wrap = SlotTransport{b, slot, b->transport};
  }
  log_info(LOG_GEN, "Ombrix beacon thread started: KALDU%d %s (on_new_mail=%p)", node,
           slot == 0 ? "primary" : "secondary", reinterpret_cast<void*>(callback));
  slot_transport_init(&ops, &wrap);
  load_identity_key(b);

  PollerLoop p;
  p.b = b;
  p.slot = slot;
  p.node = node;
  p.ops = &ops;
  peek_ping_result_init(&p.r);
  if (catch_up(&p) && !stop_requested(b)) monitor(&p);
  peek_ping_result_free(&p.r);
  memset(p.key.get(), 0, sizeof *p.key);
  memset(&p.ctx, 0, sizeof p.ctx);
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    b->slots[slot].active = 0;
    b->slots[slot].inflight_call = 0;
    b->running = b->slots[1 - slot].active ? 1 : 0;
  }
  log_info(LOG_GEN, "Ombrix beacon KALDU%d thread stopped", node);
}

void* poller_entry(void* arg) {
  auto* a = static_cast<PollerArg*>(arg);
  poller_run(a->beacon, a->slot);
  g_pollers[a->slot].done.store(true);
  return nullptr;
}

// ---- Download workers ----------------------------------------------------------------------------------

DownloadQueueEntry* take_next() {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  int best = -1;
  for (int i = 0; i < BEACON_QUEUE_SIZE; i++) {
    DownloadQueueEntry* e = g_queue[i];
    if (e == nullptr || e->taken) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    DownloadQueueEntry* b = g_queue[best];
    if ((e->urgent && !b->urgent) || (e->urgent == b->urgent && e->sequence < b->sequence)) best = i;
  }
  if (best < 0) return nullptr;
  g_queue[best]->taken = 1;
  return g_queue[best];
}

void release_entry(DownloadQueueEntry* entry) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (auto& slot : g_queue) {
    if (slot == entry) {
      slot = nullptr;
      break;
    }
  }
  delete entry;
}

// 0 added; 1 a duplicate in flight; 2 added without room (no protection).
int inflight_add(const uint8_t guid[16]) {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, guid, 16) == 0) return 1;
  for (auto& s : g_inflight) {
    if (!s.used) {
      memcpy(s.guid, guid, 16);
      s.used = true;
      return 0;
    }
  }
  return 2;
}

void claim_payment(BeaconConfig* b, const TellRecord* tell) {
  char wallet[BEACON_PATH_SIZE];
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    str_copy_trunc(wallet, b->default_wallet_path, sizeof wallet);
  }
  std::lock_guard<std::mutex> pay(g_payment_mutex);
  PaymentClaimResult claim;
  CoreResult rc = ombrix_payment_claim(wallet, tell->file_guid, &claim);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "OMBRIX-PAYMENT auto-claim deferred for retry (%s)", core_result_name(rc));
    return;
  }
  if (!claim.status_recorded) {
    const int64_t amount = claim.total_units > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)claim.total_units;
    rc = tell_set_payment(tell->file_guid, amount);
    if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND) {
      log_warn(LOG_GEN, "OMBRIX-PAYMENT beacon claim status retry failed (%s); leaving pending", core_result_name(rc));
      return;
    }
    log_info(LOG_GEN, "OMBRIX-PAYMENT beacon claim status persisted on retry");
  }
  rc = tell_mark_downloaded(tell->file_guid);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_GEN, "OMBRIX-PAYMENT claimed but could not finish tell (%s)", core_result_name(rc));
}

void worker_handle(BeaconConfig* b, DownloadQueueEntry* entry) {
  const TellRecord* tell = &entry->tell;
  int beacon_node = BEACON_PRIMARY_NODE;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    beacon_node = b->primary_node;
  }
  if (ombrix_db_handle() != nullptr && tell_is_terminal(tell->file_guid)) return;
  const int added = inflight_add(tell->file_guid);
  if (added == 1) {
    log_info(LOG_GEN, "Ombrix beacon: duplicate in-flight tell ignored (beacon=%d)", beacon_node);
    return;
  }
  if (added == 2) log_warn(LOG_GEN, "Ombrix beacon: in-flight GUID table is full; duplicate protection degraded");
  struct InflightGuard {
    const TellRecord* t;
    ~InflightGuard() { beacon_inflight_remove(t); }
  } guard{tell};
  bool downloaded;
  if (!store_tell_logged(tell, &downloaded, "could not store", "download skipped, it will be offered again")) return;
  if (downloaded) {
    log_info(LOG_GEN, "Ombrix beacon: duplicate downloaded tell ignored (beacon=%d)", beacon_node);
    return;
  }
  BeaconDownloadFn download = nullptr;
  BeaconGiveUpFn give_up = nullptr;
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> lock(b->mutex);
    download = b->download;
    give_up = b->give_up;
    user = b->user;
  }
  if (tell->tell_type == TELL_TYPE_PAYMENT) {
    claim_payment(b, tell);
    // Retried payment tells count their attempts too, so a claim that keeps failing ends.
    beacon_inflight_remove(tell);
    if (entry->from_retry && give_up != nullptr && !stop_requested(b)) give_up(tell, user);
    return;
  }
  if (download == nullptr) {
    log_warn(LOG_GEN, "Ombrix beacon: on_new_mail callback not set, skipping download");
    return;
  }
  if (entry->from_retry) {
    char hex[33];
    hex_encode_upper(tell->file_guid, 16, hex);
    log_info(LOG_GEN, "Ombrix download-retry: retrying stored tell %s from DN%d.%u (%u bytes, %d servers)", hex,
             tell->sender_denomination, tell->sender_sn, tell->total_file_size, tell->server_count);
  } else {
    log_info(LOG_GEN, "Ombrix beacon: processing notification from DN%d.%u (%u bytes, %d servers, beacon=%d)",
             tell->sender_denomination, tell->sender_sn, tell->total_file_size, tell->server_count, beacon_node);
  }
  download(tell, user);
  beacon_inflight_remove(tell);
  if (entry->from_retry && give_up != nullptr && !stop_requested(b)) give_up(tell, user);
}

// Sleeps up to BEACON_WORKER_POLL_MS, less when an entry is queued meanwhile
// or a stop is asked. A wake-up that finds nothing (another worker took the
// entry) only sends the caller round its loop again.
void wait_for_entry() {
  std::unique_lock<std::mutex> lock(g_queue_mutex);
  for (const DownloadQueueEntry* e : g_queue)
    if (e != nullptr && !e->taken) return;  // queued since the look: no wait
  g_queue_cv.wait_for(lock, std::chrono::milliseconds(BEACON_WORKER_POLL_MS));
}

void* worker_entry(void* arg) {
  auto* b = static_cast<BeaconConfig*>(arg);
  g_workers_running.fetch_add(1);
  while (!stop_requested(b)) {
    DownloadQueueEntry* entry = take_next();
    if (entry == nullptr) {
      wait_for_entry();
      continue;
    }
    worker_handle(b, entry);
    release_entry(entry);
  }
  g_workers_running.fetch_sub(1);
  return nullptr;
}

}  // namespace

// ---- Start and stop -------------------------------------------------------------------------------------

CoreResult beacon_start_threads(BeaconConfig* beacon) {
  if (beacon == nullptr || beacon->transport == nullptr) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> threads(g_threads_mutex);
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    if (beacon->running) return RESULT_SUCCESS;
    beacon->stop_requested = 0;
    beacon->running = 1;
    reset_slots_locked(beacon);
  }
  g_running_beacon = beacon;
  int workers = 0;
  for (auto& w : g_workers)
    if (start_thread(&w, worker_entry, beacon)) workers++;
  bool ok = workers == BEACON_WORKERS;
  if (!ok) log_error(LOG_GEN, "Ombrix beacon: only %d of %d download workers started", workers, BEACON_WORKERS);
  for (int i = 0; ok && i < BEACON_SLOTS; i++) {
    g_poller_args[i] = PollerArg{beacon, i};
    if (!start_thread(&g_pollers[i], poller_entry, &g_poller_args[i])) {
      log_error(LOG_GEN, "Failed to start Ombrix beacon thread %d", i);
      ok = false;
    }
  }
  if (!ok) {
    {
      std::lock_guard<std::mutex> lock(beacon->mutex);
      beacon->stop_requested = 1;
    }
    receive_generation_bump();
    for (auto& p : g_pollers) join_thread(&p);
    for (auto& w : g_workers) join_thread(&w);
    std::lock_guard<std::mutex> lock(beacon->mutex);
    beacon->running = 0;
    return RESULT_ERROR;
  }
  log_info(LOG_GEN, "Started %d Ombrix beacon thread(s)", static_cast<int>(BEACON_SLOTS));
  return RESULT_SUCCESS;
}

void beacon_stop_request(BeaconConfig* beacon) {
  if (beacon == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(beacon->mutex);
    beacon->stop_requested = 1;
  }
  receive_generation_bump();
  cancel_inflight(beacon);
  g_queue_cv.notify_all();
}

void beacon_join_threads() {
  std::lock_guard<std::mutex> threads(g_threads_mutex);
  BeaconConfig* beacon = g_running_beacon;
  for (auto& p : g_pollers) {
    // A Ping may open its socket just after the stop's cut: cut again until
    // the poller has left.
    while (p.started && !p.done.load()) {
      if (beacon != nullptr) cancel_inflight(beacon);
      platform_sleep_ms(20);
    }
    join_thread(&p);
  }
  for (auto& w : g_workers) join_thread(&w);
  g_running_beacon = nullptr;
  beacon_queue_clear();
}

// ---- Queue ---------------------------------------------------------------------------------------------------

namespace {

// With the queue lock held: the queued entry for the GUID (nullptr when
// none) and the first free slot (-1 when the queue is full).
DownloadQueueEntry* queue_find(const uint8_t guid[16], int* free_slot) {
  *free_slot = -1;
  DownloadQueueEntry* found = nullptr;
  for (int i = 0; i < BEACON_QUEUE_SIZE; i++) {
    DownloadQueueEntry* e = g_queue[i];
    if (e == nullptr) {
      if (*free_slot < 0) *free_slot = i;
    } else if (found == nullptr && memcmp(e->tell.file_guid, guid, 16) == 0) {
      found = e;
    }
  }
  return found;
}

// With the queue lock held: a new entry for the tell in the free slot, next
// in sequence; nullptr without memory.
DownloadQueueEntry* queue_add(int free_slot, const TellRecord* tell) {
  auto* entry = new (std::nothrow) DownloadQueueEntry();
  if (entry == nullptr) return nullptr;
  entry->tell = *tell;
  entry->sequence = ++g_sequence;
  g_queue[free_slot] = entry;
  return entry;
}

}  // namespace

int beacon_queue_push(const TellRecord* tell, bool from_retry) {
  if (tell == nullptr) return 2;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  int free_slot;
  if (queue_find(tell->file_guid, &free_slot) != nullptr) return 1;
  if (free_slot < 0) return 2;
  DownloadQueueEntry* entry = queue_add(free_slot, tell);
  if (entry == nullptr) return 2;
  entry->from_retry = from_retry ? 1 : 0;
  g_queue_cv.notify_one();
  return 0;
}

bool beacon_requeue_tell(BeaconConfig* beacon, const TellRecord* tell, int64_t now) {
  (void)now;
  if (beacon == nullptr || tell == nullptr || ombrix_db_handle() == nullptr) return false;
  bool downloaded;
  if (!store_tell_logged(tell, &downloaded, kPersistFailed, kCursorHeld)) return false;
  if (downloaded || tell_is_terminal(tell->file_guid) || stop_requested(beacon)) return false;
  const int pushed = beacon_queue_push(tell, true);
  if (pushed == 2) {
    log_warn(LOG_GEN, "Ombrix beacon: download queue full (%d); tell stays pending for the retry sweep (beacon=%d)",
             static_cast<int>(BEACON_QUEUE_SIZE), BEACON_PRIMARY_NODE);
  }
  return pushed == 0;
}

int beacon_download_now(BeaconConfig* beacon, const TellRecord* tell) {
  if (beacon == nullptr || tell == nullptr || ombrix_db_handle() == nullptr) return 5;
  bool downloaded = false;
  if (tell_is_downloaded(tell->file_guid, &downloaded) == RESULT_SUCCESS && downloaded) return 3;
  if (tell_is_terminal(tell->file_guid)) return 4;
  if (stop_requested(beacon) || g_workers_running.load() == 0) return 5;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, tell->file_guid, 16) == 0) return 2;
  int free_slot;
  DownloadQueueEntry* queued = queue_find(tell->file_guid, &free_slot);
  if (queued != nullptr) {
    if (queued->taken) return 2;
    queued->urgent = 1;
    return 1;
  }
  if (free_slot < 0) return 5;
  DownloadQueueEntry* entry = queue_add(free_slot, tell);
  if (entry == nullptr) return 5;
  entry->urgent = 1;
  g_queue_cv.notify_one();
  return 0;
}

int beacon_tell_queue_state(const uint8_t guid[16]) {
  if (guid == nullptr) return 0;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, guid, 16) == 0) return 2;
  for (const DownloadQueueEntry* e : g_queue)
    if (e != nullptr && memcmp(e->tell.file_guid, guid, 16) == 0) return e->taken ? 2 : 1;
  return 0;
}

void beacon_inflight_remove(const TellRecord* tell) {
  if (tell == nullptr) return;
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (auto& s : g_inflight) {
    if (s.used && memcmp(s.guid, tell->file_guid, 16) == 0) {
      s.used = false;
      memset(s.guid, 0, 16);
    }
  }
}

int beacon_queue_count() {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  int n = 0;
  for (const DownloadQueueEntry* e : g_queue) n += e != nullptr;
  return n;
}

void beacon_queue_clear() {
  std::lock_guard<std::mutex> lock(g_queue_mutex);
  for (auto& e : g_queue) {
    delete e;
    e = nullptr;
  }
}
