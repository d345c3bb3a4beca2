#include "transfer/object_receive.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/log_detail.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "directory/server_registry.h"
#include "directory/server_registry_db.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/transfer_start.h"

namespace {

void set_error(char* error, size_t size, const char* text) {
  if (error && size) str_copy_trunc(error, text, size);
}

bool mkdir_p(const std::string& path) { return file_io_make_dir(path.c_str(), true) == RESULT_SUCCESS; }

bool is_final(int32_t s) {
  return s == TRANSFER_STATE_COMPLETED || s == TRANSFER_STATE_CANCELLED || s == TRANSFER_STATE_FAILED;
}

bool given_up(const ObjectTransfer& r) {
  return r.state == TRANSFER_STATE_PAUSED && (r.pause_requested || r.retry_count > 3) &&
         !transfer_is_active(r.operation_id);
}

}  // namespace

bool transfer_address_is_private(const char* address) { return object_address_is_private(address); }

void transfer_set_allow_private_content_servers(bool allow) { core_settings_set_allow_private_content_servers(allow); }
bool transfer_allow_private_content_servers() { return core_settings_allow_private_content_servers(); }

uint64_t object_receive_stripe_size(uint64_t size, int d) {
  if (d < 1) return 0;
  uint64_t block = (uint64_t)d * OBJECT_STRIPE_BLOCK;
  uint64_t r = size % block;
  return (size / block) * OBJECT_STRIPE_BLOCK + (r + d - 1) / d;
}

namespace {

// Texts of a rebuild that fails (shown to the user as they stand).
constexpr const char* kNoStripeSet = "The revised-manifest object does not have a recoverable stripe set";
constexpr const char* kNoParity = "The parity stripe could not be opened";
constexpr const char* kNoFolder = "The reconstructed object directory could not be created";
constexpr const char* kNoTemp = "The reconstructed object file could not be created";
constexpr const char* kDataShort = "A downloaded data stripe is truncated";
constexpr const char* kParityShort = "The downloaded parity stripe is truncated";
constexpr const char* kNotRebuilt = "The revised-manifest object could not be reconstructed";
constexpr const char* kNotVerified = "The reconstructed object failed revised-manifest SHA-256 verification";
constexpr const char* kNotMoved = "The verified object could not be moved to its destination";

enum : size_t { REBUILD_PATH_MAX = 4096 };  // paths of this many bytes or more are refused

// One rebuild: the open stripe files, their buffers and the temporary file.
// Everything it holds is released when it leaves scope.
struct Rebuild {
  const char* const* paths;
  int d;
  int parity;
  uint64_t size;
  UniqueFd fd[25];
  uint8_t* buffer[25] = {};
  int missing = -1;
  int missing_count = 0;
  std::string temp;
  UniqueFd out;
  bool keep_temp = false;
  bool durable = true;  // false: the caller reads the object back and removes it at once
  bool digest_mismatch = false;  // the object was rebuilt whole but its SHA-256 is not the expected one
  char* error;
  size_t error_size;

  ~Rebuild() {
    for (uint8_t* b : buffer) free(b);
    if (!temp.empty() && !keep_temp) unlink(temp.c_str());
  }
  CoreResult fail(CoreResult rc, const char* text) {
    set_error(error, error_size, text);
    return rc;
  }
};

// Opens every data stripe; an empty path or one that cannot be opened is
// missing. Then, with one stripe missing, the parity stripe.
CoreResult rebuild_open_stripes(Rebuild* r) {
  for (int i = 0; i < r->d; i++) {
    const char* path = r->paths[i];
    if (path && path[0]) r->fd[i].reset(file_io_open_read(path));
    if (!r->fd[i]) {
      r->missing = i;
      r->missing_count++;
    }
  }
  if (r->missing_count > 1) return r->fail(RESULT_NOT_FOUND, kNoStripeSet);
  if (r->missing_count == 0) return RESULT_SUCCESS;  // the parity stripe is never read
  // A parity index inside the data range names no parity stripe.
  if (r->parity < r->d) return r->fail(RESULT_NOT_FOUND, kNoStripeSet);
  const char* path = r->paths[r->parity];
  if (path && path[0]) r->fd[r->parity].reset(file_io_open_read(path));
  if (!r->fd[r->parity]) return r->fail(RESULT_FILE_ERROR, kNoParity);
  return RESULT_SUCCESS;
}

// Makes the destination's folder (the text before the last "/" or "\") and
// creates the temporary file beside the destination.
CoreResult rebuild_create_temp(Rebuild* r, const char* destination) {
  const size_t length = strlen(destination);
  if (length == 0 || length >= REBUILD_PATH_MAX) return r->fail(RESULT_FILE_ERROR, kNoFolder);
  uint8_t random[8];
  crypto_random_fill(random, sizeof random);
  char hex[17];
  hex_encode_upper(random, sizeof random, hex);
  const std::string dest(destination);
  const std::string temp = dest + "." + hex + ".ombrix.rebuild";
  if (temp.size() >= REBUILD_PATH_MAX) return RESULT_INVALID_PARAM;
  const size_t cut = dest.find_last_of("/\\");
  if (cut != std::string::npos && cut > 0 && !mkdir_p(dest.substr(0, cut))) return r->fail(RESULT_FILE_ERROR, kNoFolder);
  r->out.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_IO_FILE_MODE));
  if (!r->out) return r->fail(RESULT_FILE_ERROR, kNoTemp);
  r->temp = temp;
  return RESULT_SUCCESS;
}

// One 1 MiB buffer for every stripe that is read.
CoreResult rebuild_allocate(Rebuild* r) {
  for (int i = 0; i < 25; i++)
    if (r->fd[i] && !(r->buffer[i] = (uint8_t*)malloc(OBJECT_STRIPE_BLOCK))) return RESULT_MEMORY_ERROR;
  return RESULT_SUCCESS;
}

// Reads the stripes' share of one block of `length` bytes, rebuilds the
// missing stripe from parity and appends the joined block to the temporary
// file.
CoreResult rebuild_block(Rebuild* r, size_t length) {
  uint64_t share = 0;
  if (stripe_size_for(length, r->d, &share) != RESULT_SUCCESS || share == 0 || share > OBJECT_STRIPE_BLOCK)
    return r->fail(RESULT_ERROR, kNotRebuilt);
  const uint8_t* stripes[25] = {};
  size_t lengths[25] = {};
  for (int i = 0; i < r->d; i++) {
    if (i == r->missing) continue;
    if (!file_io_read_exact(r->fd[i].get(), r->buffer[i], share)) return r->fail(RESULT_FILE_ERROR, kDataShort);
    stripes[i] = r->buffer[i];
    lengths[i] = share;
  }
  uint8_t* rebuilt = nullptr;
  if (r->missing >= 0) {
    if (!file_io_read_exact(r->fd[r->parity].get(), r->buffer[r->parity], share))
      return r->fail(RESULT_FILE_ERROR, kParityShort);
    size_t rebuilt_length = 0;
    const CoreResult rc = stripe_rebuild_missing(stripes, lengths, r->d, r->buffer[r->parity], share, r->missing,
                                                 &rebuilt, &rebuilt_length);
    if (rc != RESULT_SUCCESS) return r->fail(rc, kNotRebuilt);
    stripes[r->missing] = rebuilt;
    lengths[r->missing] = rebuilt_length;
  }
  uint8_t* joined = nullptr;
  size_t joined_length = 0;
  CoreResult rc = stripe_join(stripes, lengths, r->d, length, &joined, &joined_length);
  stripe_buffer_free(rebuilt);
  if (rc == RESULT_SUCCESS && (joined_length != length || !file_io_write_all(r->out.get(), joined, joined_length)))
    rc = RESULT_FILE_ERROR;
  stripe_buffer_free(joined);
  return rc == RESULT_SUCCESS ? rc : r->fail(rc, kNotRebuilt);
}

// Closes the temporary file and checks its size and, when one is expected,
// its SHA-256.
CoreResult rebuild_verify(Rebuild* r, const uint8_t* expected_sha256) {
  const bool synced = !r->durable || fs_fsync_retry(r->out.get()) == 0;
  const bool closed = close(r->out.release()) == 0;
  if (!synced || !closed) return r->fail(RESULT_FILE_ERROR, kNotRebuilt);
  uint8_t digest[32];
  uint64_t count = 0;
  if (sha256_file(r->temp.c_str(), digest, &count) != RESULT_SUCCESS || count != r->size)
    return r->fail(RESULT_ERROR, kNotVerified);
  if (expected_sha256 && memcmp(expected_sha256, digest, sizeof digest) != 0) {
    r->digest_mismatch = true;
    char want[65], got[65];
    hex_encode_lower(expected_sha256, 32, want);
    hex_encode_lower(digest, 32, got);
    char detail[160];
    snprintf(detail, sizeof detail, "SHA-256 %s, the manifest names %s", got, want);
    log_write_detail(LOG_WARN, LOG_CMD, detail, "Ombrix object receive: the rebuilt object (%llu bytes) has ",
                     (unsigned long long)count);
    return r->fail(RESULT_ERROR, kNotVerified);
  }
  return RESULT_SUCCESS;
}

CoreResult rebuild_files(const char* const* paths, int d, int parity, uint64_t size, const uint8_t* sha,
                         const char* destination, bool durable, uint32_t* rebuilt_count, char* error, size_t error_size,
                         bool* digest_mismatch = nullptr) {
  if (rebuilt_count) *rebuilt_count = 0;
  if (digest_mismatch) *digest_mismatch = false;
  if (!paths || !destination || d < STRIPE_MIN_DATA || d > STRIPE_MAX_DATA || size == 0 || parity > 24)
    return RESULT_INVALID_PARAM;
  Rebuild r;
  r.paths = paths;
  r.d = d;
  r.parity = parity;
  r.size = size;
  r.error = error;
  r.error_size = error_size;
  r.durable = durable;
  CoreResult rc = rebuild_open_stripes(&r);
  if (rc == RESULT_SUCCESS) rc = rebuild_create_temp(&r, destination);
  if (rc == RESULT_SUCCESS) rc = rebuild_allocate(&r);
  const uint64_t block = (uint64_t)d * OBJECT_STRIPE_BLOCK;
  for (uint64_t done = 0; rc == RESULT_SUCCESS && done < size; done += block)
    rc = rebuild_block(&r, (size_t)(size - done < block ? size - done : block));
  if (rc == RESULT_SUCCESS) rc = rebuild_verify(&r, sha);
  if (digest_mismatch) *digest_mismatch = r.digest_mismatch;
  if (rc != RESULT_SUCCESS) return rc;
  // A scratch object is read back from the page cache and removed before
  // anything durable depends on it: a crash only leaves the receive to be
  // run again, so it is neither synced nor renamed durably.
  if (durable)
    rc = fs_rename_durable(r.temp.c_str(), destination);
  else
    rc = os_rename(r.temp.c_str(), destination) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  if (rc != RESULT_SUCCESS) return r.fail(rc, kNotMoved);
  r.keep_temp = true;  // it is the destination now
  if (rebuilt_count) *rebuilt_count = r.missing >= 0 ? 1 : 0;
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult stripe_files_rebuild(const char* const* paths, int d, int parity, uint64_t size, const uint8_t* sha,
                                const char* destination, uint32_t* rebuilt_count, char* error, size_t error_size) {
  return rebuild_files(paths, d, parity, size, sha, destination, true, rebuilt_count, error, error_size);
}

CoreResult stripe_files_rebuild_scratch(const char* const* paths, int d, int parity, uint64_t size, const uint8_t* sha,
                                        const char* destination, uint32_t* rebuilt_count, char* error,
                                        size_t error_size) {
  return rebuild_files(paths, d, parity, size, sha, destination, false, rebuilt_count, error, error_size);
}

void receive_staging_cleanup(const ObjectReceiveSummary* summary) {
  if (!summary) return;
  int n = summary->operation_count < OBJECT_RECEIVE_MAX_SERVERS ? summary->operation_count : OBJECT_RECEIVE_MAX_SERVERS;
  for (int i = 0; i < n; i++) {
    CoreResult rc = transfer_discard_staged_download(summary->operation_ids[i]);
    if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Attachment staging cleanup deferred (%s)", core_result_name(rc));
  }
}

namespace {

// Who serves one stripe: a node by its index, or an independent server.
struct Assigned {
  bool used = false;
  uint8_t server_byte = 0;
  bool server = false;
  ServerEndpoint endpoint{};
};

// One stripe download this receive started.
struct Started {
  bool on = false;
  bool good = false;
  bool mismatch = false;
  uint8_t id[16];
  std::string path;
};

// Everything one receive works on, from the geometry to the rebuild.
struct ReceiveRun {
  ReceiveRun(const ObjectReceiveTell* t, const ObjectManifestEntry* e, const char* wallet, ObjectReceiveSummary* sum,
             char* err, size_t err_size)
      : tell(t), entry(e), wallet_path(wallet), summary(sum), error(err), error_size(err_size) {
    hex_encode_upper(e->object_id, 16, oid);
  }
  const ObjectReceiveTell* tell;
  const ObjectManifestEntry* entry;
  const char* wallet_path;
  ObjectReceiveSummary* summary;
  char* error;
  size_t error_size;
  char oid[33];
  int considered = 0;  // tell entries read
  int P = -1;          // parity stripe index, or -1 without parity
  int d = 0;           // data stripes
  int tolerated = 0;   // stripes that may be missing
  uint64_t stripe_size = 0;
  char data_dir[PLATFORM_DATA_DIR_SIZE] = {};
  std::string staging;
  Assigned assigned[25];
  Started started[25];
  int started_count = 0;
  bool set_aside = false;  // stripes whose object failed its SHA-256 were set aside
};

// The stripe count and parity index the tell names; RESULT_ERROR (logged)
// for a geometry no object can have.
CoreResult receive_read_geometry(ReceiveRun* run) {
  const ObjectReceiveTell* tell = run->tell;
  const ObjectManifestEntry* entry = run->entry;
  int considered = tell->server_count < OBJECT_RECEIVE_MAX_SERVERS ? tell->server_count : OBJECT_RECEIVE_MAX_SERVERS;
  if (considered < 0) considered = 0;
  int P = -1, highest = -1;
  for (int i = 0; i < considered; i++) {
    const ObjectReceiveServer& s = tell->servers[i];
    if (s.stripe_index > 24) continue;
    if (s.stripe_type == 1)
      P = s.stripe_index;
    else if (s.stripe_index > highest)
      highest = s.stripe_index;
  }
  int d = P >= 1 ? P : highest + 1;
  if (P == 0 || considered == 0 || (P < 0 && (d < 1 || d > 24))) {
    log_error(LOG_CMD,
              "Ombrix object receive: invalid stripe geometry for %s f%03u g%llu: servers=%d data_stripes=%d "
              "parity_index=%d original_size=%llu",
              run->oid, (unsigned)entry->file_type, (unsigned long long)entry->generation, considered, highest + 1, P,
              (unsigned long long)entry->size_bytes);
    set_error(run->error, run->error_size, "The revised-manifest stripe geometry is invalid");
    return RESULT_ERROR;
  }
  run->considered = considered;
  run->P = P;
  run->d = d;
  run->tolerated = P >= 1 ? 1 : 0;
  run->stripe_size = object_receive_stripe_size(entry->size_bytes, d);
  return RESULT_SUCCESS;
}

// The staging folder is named by a digest of the wallet, the object and the
// tell's server list, so a repeated receive of the same tell joins the
// downloads it started before: the digest's first 16 characters, or the
// whole digest when a folder of that name is already there.
CoreResult receive_make_staging(ReceiveRun* run) {
  const ObjectReceiveTell* tell = run->tell;
  const ObjectManifestEntry* entry = run->entry;
  char wallet_norm[TRANSFER_PATH_SIZE], wallet_stored[TRANSFER_PATH_SIZE];
  int kind = 0;
  CoreResult rc = fs_normalize_in_data_root(run->wallet_path, wallet_norm, sizeof wallet_norm, &kind);
  if (rc == RESULT_SUCCESS) rc = fs_path_to_stored(wallet_norm, kind, wallet_stored, sizeof wallet_stored);
  if (rc != RESULT_SUCCESS) return rc;
  char hash_hex[65];
  hex_encode_upper(entry->object_hash, 32, hash_hex);
  std::string key;
  char buf[512];
  snprintf(buf, sizeof buf, "|%s|%llu|%u|%llu|%s|", run->oid, (unsigned long long)entry->generation,
           (unsigned)entry->file_type, (unsigned long long)entry->size_bytes, hash_hex);
  key = std::string(wallet_stored) + buf;
  for (int i = 0; i < run->considered; i++) {
    snprintf(buf, sizeof buf, "%u,%u,%u;", (unsigned)tell->servers[i].server_byte,
             (unsigned)tell->servers[i].stripe_index, (unsigned)tell->servers[i].stripe_type);
    key += buf;
  }
  if (key.size() > 6143) return RESULT_INVALID_PARAM;
  char digest_hex[65];
  rc = sha256_hex(key.data(), key.size(), digest_hex);
  if (rc != RESULT_SUCCESS) return rc;
  platform_data_dir(run->data_dir);
  if (!run->data_dir[0]) return RESULT_FILE_ERROR;
  char base[TRANSFER_PATH_SIZE + 128];
  snprintf(base, sizeof base, "%s/ObjectTransfers/Receive/%s/g%llu-f%03u-", run->data_dir, run->oid,
           (unsigned long long)entry->generation, (unsigned)entry->file_type);
  run->staging = std::string(base) + digest_hex;
  if (!file_io_exists(run->staging.c_str())) run->staging = std::string(base) + std::string(digest_hex, 16);
  if (!mkdir_p(run->staging)) {
    set_error(run->error, run->error_size, "The object-transfer receive directory could not be created");
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// An independent server named by the tell, registered so its downloads can
// find it; false when it is refused or cannot be registered.
bool receive_assign_server(const ReceiveRun* run, const ObjectReceiveServer& s, Assigned* a) {
  const uint8_t* raw = s.raw;
  if (raw[20] != 0xFF || raw[21] != 0xFF) return false;
  uint16_t port = (uint16_t)(raw[26] << 8 | raw[27]);
  char host[16];
  snprintf(host, sizeof host, "%u.%u.%u.%u", raw[22], raw[23], raw[24], raw[25]);
  if (port == 0 || (raw[22] | raw[23] | raw[24] | raw[25]) == 0) return false;
  // Servers named by a sender are outside input: never connect to a
  // private or loopback address unless the setting allows it.
  if (transfer_address_is_private(host) && !transfer_allow_private_content_servers()) {
    log_warn(LOG_CMD, "Ombrix object receive: stripe %d names a content server at a private address; refused",
             (int)s.stripe_index);
    return false;
  }
  if (endpoint_from_target(&a->endpoint, raw, host, port) != RESULT_SUCCESS) return false;
  a->endpoint.source = ENDPOINT_SOURCE_STORED_TARGET;
  if (registry_open(run->data_dir) != RESULT_SUCCESS) return false;
  RegistryServer row;
  RegistryOutcome outcome;
  if (registry_import_server(raw, host, port, &row, &outcome) != RESULT_SUCCESS) return false;
  a->server = true;
  a->server_byte = 255;
  return true;
}

// The first usable tell entry of each stripe the object needs.
void receive_assign_providers(ReceiveRun* run) {
  for (int i = 0; i < run->considered; i++) {
    const ObjectReceiveServer& s = run->tell->servers[i];
    if (s.stripe_index > 24 || run->assigned[s.stripe_index].used) continue;
    if (s.stripe_index >= run->d && s.stripe_index != run->P) continue;
    Assigned a;
    if (s.kind == 1) {
      if (!receive_assign_server(run, s, &a)) continue;
    } else {
      if (s.server_byte > 24) continue;
      a.server_byte = s.server_byte;
    }
    a.used = true;
    run->assigned[s.stripe_index] = a;
  }
}

// One provider serves at most one stripe.
bool receive_providers_distinct(const ReceiveRun* run) {
  const Assigned* assigned = run->assigned;
  for (int i = 0; i < 25; i++)
    for (int j = i + 1; j < 25; j++) {
      if (!assigned[i].used || !assigned[j].used) continue;
      bool same =
          assigned[i].server && assigned[j].server
              ? endpoint_same_target(&assigned[i].endpoint, &assigned[j].endpoint)
              : (!assigned[i].server && !assigned[j].server && assigned[i].server_byte == assigned[j].server_byte);
      if (same) return false;
    }
  return true;
}

// Nodes the last echo found down are not contacted.
void receive_skip_nodes_down(ReceiveRun* run) {
  for (int i = 0; i < 25; i++) {
    Assigned& a = run->assigned[i];
    if (a.used && !a.server && !transport_node_is_available(a.server_byte)) {
      log_info(LOG_CMD, "Ombrix object receive: KALDU %u (stripe %d) is down per the last echo; not contacting it",
               (unsigned)a.server_byte, i);
      a.used = false;
    }
  }
}

// Starts (or joins, or resumes) the durable download of stripe `i` into the
// staging folder; a stripe that cannot start is only logged. False then.
bool receive_start_one(ReceiveRun* run, int i) {
  const Assigned& a = run->assigned[i];
  char name[64];
  snprintf(name, sizeof name, "/s%02d-r%02u.bin", i, (unsigned)a.server_byte);
  std::string path = run->staging + name;
  if (path.size() >= TRANSFER_PATH_SIZE) return false;
  DownloadRequest q;
  memset(&q, 0, sizeof q);
  q.destination_path = path.c_str();
  q.wallet_path = run->wallet_path;
  q.kaldu_id = a.server ? 0 : a.server_byte;
  q.file_type = run->entry->file_type;
  q.object_id = run->entry->object_id;
  q.generation = run->entry->generation;
  q.adopt = 1;
  q.endpoint = a.server ? &a.endpoint : nullptr;
  std::unique_ptr<ObjectTransfer> out(new ObjectTransfer());
  CoreResult rc = transfer_start_download(&q, out.get());
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Ombrix object receive: stripe %d on KALDU %u could not be started (%s)", i,
             (unsigned)a.server_byte, core_result_name(rc));
    return false;
  }
  Started& s = run->started[i];
  const bool again = s.on;
  s.on = true;
  memcpy(s.id, out->operation_id, 16);
  s.path = path;
  if (again) return true;
  ObjectReceiveSummary* summary = run->summary;
  if (summary && summary->operation_count < OBJECT_RECEIVE_MAX_SERVERS)
    memcpy(summary->operation_ids[summary->operation_count++], out->operation_id, 16);
  run->started_count++;
  return true;
}

// Starts (or joins) one durable download per assigned stripe.
void receive_start_downloads(ReceiveRun* run) {
  for (int i = 0; i < 25; i++)
    if (run->assigned[i].used) receive_start_one(run, i);
}

// Whether the started (or, with good_only, the finished good) stripes are
// enough to rebuild: every data stripe, or all but one and the parity.
bool receive_enough(const ReceiveRun* run, bool good_only) {
  int data = 0;
  for (int i = 0; i < run->d; i++)
    if (run->started[i].on && (!good_only || run->started[i].good)) data++;
  bool par = run->P >= 1 && run->started[run->P].on && (!good_only || run->started[run->P].good);
  return data == run->d || (data == run->d - 1 && par);
}

// Pauses every stripe download still running, keeping its progress.
void receive_pause_live(const ReceiveRun* run) {
  ObjectTransfer* r = new ObjectTransfer();
  for (int i = 0; i < 25; i++) {
    const Started& s = run->started[i];
    if (!s.on || s.good || s.mismatch) continue;
    if (transfer_get(s.id, r) == RESULT_SUCCESS && !is_final(r->state) && !given_up(*r)) transfer_pause(s.id);
  }
  delete r;
}

// A stripe download that completed: good when its size is the stripe size;
// otherwise it is cancelled, its file removed and the first one logged.
void receive_check_completed(ReceiveRun* run, int i, const ObjectTransfer& r, bool* logged_mismatch) {
  Started& s = run->started[i];
  if (r.total_size == run->stripe_size) {
    s.good = true;
    return;
  }
  if (!*logged_mismatch) {
    *logged_mismatch = true;
    const ObjectManifestEntry* entry = run->entry;
    log_error(LOG_CMD,
              "Ombrix object receive: stripe size mismatch for %s f%03u g%llu: manifest original_size=%llu "
              "over %d data stripe(s) (parity_index=%d) expects %llu bytes/stripe; stripe %d on KALDU %u "
              "returned %llu",
              run->oid, (unsigned)entry->file_type, (unsigned long long)entry->generation,
              (unsigned long long)entry->size_bytes, run->d, run->P, (unsigned long long)run->stripe_size, i,
              (unsigned)r.kaldu_id, (unsigned long long)r.total_size);
  }
  s.mismatch = true;
  transfer_mark_cancel_requested(s.id);
  unlink(s.path.c_str());
}

// Polls the stripe downloads until all have finished, or enough are good and
// the rest had three more seconds. RESULT_SUCCESS to go on and judge;
// RESULT_BUSY on shutdown, RESULT_NOT_FOUND when too many stripes are absent,
// RESULT_TIMEOUT when the caller's deadline ran out (running downloads
// paused in each case).
CoreResult receive_wait_for_stripes(ReceiveRun* run) {
  bool logged_mismatch = false;
  int64_t enough_at = -1;
  std::unique_ptr<ObjectTransfer> rec(new ObjectTransfer());
  for (;;) {
    if (transfer_manager_stop_requested()) {
      receive_pause_live(run);
      set_error(run->error, run->error_size, "Download paused for shutdown; local progress retained");
      return RESULT_BUSY;
    }
    bool all_finished = true;
    int absent = 0;
    for (int i = 0; i < 25; i++) {
      Started& s = run->started[i];
      if (!s.on || s.good || s.mismatch) continue;
      if (transfer_get(s.id, rec.get()) != RESULT_SUCCESS) continue;
      const ObjectTransfer& r = *rec;
      if (r.last_status == OBJECT_STATUS_NOT_FOUND) absent++;
      if (r.state == TRANSFER_STATE_COMPLETED) {
        receive_check_completed(run, i, r, &logged_mismatch);
        continue;
      }
      bool finished = is_final(r.state) || given_up(r);
      if (!finished) all_finished = false;
    }
    if (absent > run->tolerated) {
      log_info(LOG_CMD, "Ombrix object receive: %d of %d stripes of %s are absent on the servers; not available",
               absent, run->started_count, run->oid);
      receive_pause_live(run);
      set_error(run->error, run->error_size,
                "The message or attachment is not available on Ombrix servers. Delete the message.");
      return RESULT_NOT_FOUND;
    }
    if (run->tell->deadline_remaining_ms && run->tell->deadline_remaining_ms(run->tell->deadline_user) == 0) {
      receive_pause_live(run);
      set_error(run->error, run->error_size, "The message download took too long; it will be retried");
      return RESULT_TIMEOUT;
    }
    if (receive_enough(run, true)) {
      if (all_finished) return RESULT_SUCCESS;
      int64_t now = platform_monotonic_ms();
      if (enough_at < 0) enough_at = now;
      if (now - enough_at >= 3000) {
        receive_pause_live(run);
        return RESULT_SUCCESS;
      }
    } else if (all_finished) {
      return RESULT_SUCCESS;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Too few good stripes: the answer that says why (helper coin rejected,
// object absent, stripes of the wrong size, or plain shortfall).
CoreResult receive_judge_shortfall(const ReceiveRun* run) {
  int missing = 0;
  bool helper = false, mismatch = false;
  std::unique_ptr<ObjectTransfer> rec(new ObjectTransfer());
  for (int i = 0; i < 25; i++) {
    const Started& s = run->started[i];
    if (!s.on) continue;
    if (s.mismatch) mismatch = true;
    if (transfer_get(s.id, rec.get()) != RESULT_SUCCESS) continue;
    if (rec->last_result == RESULT_HELPER_REJECTED) helper = true;
    if (rec->last_status == OBJECT_STATUS_NOT_FOUND ||
        (rec->last_result == RESULT_NOT_FOUND && rec->last_status != OBJECT_STATUS_NOT_COMMITTED))
      missing++;
  }
  receive_pause_live(run);
  if (helper) {
    set_error(run->error, run->error_size, "Ombrix helper coin was rejected during object download");
    return RESULT_HELPER_REJECTED;
  }
  if (missing > run->tolerated) {
    set_error(run->error, run->error_size,
              "The message or attachment is not available on Ombrix servers. Delete the message.");
    return RESULT_NOT_FOUND;
  }
  if (mismatch) {
    set_error(run->error, run->error_size, "The stored object stripes do not match the manifest geometry");
    return RESULT_CORRUPT_FILE;
  }
  set_error(run->error, run->error_size, "Not enough revised-manifest stripes could be downloaded");
  return RESULT_ERROR;
}

// Logs who served stripe `i`: a node by its index, an independent server by
// its address.
void receive_log_liar(const ReceiveRun* run, int i) {
  const ObjectManifestEntry* entry = run->entry;
  const Assigned& a = run->assigned[i];
  if (a.server) {
    const uint8_t* raw = nullptr;
    for (int k = 0; k < run->considered; k++)
      if (run->tell->servers[k].stripe_index == i) {
        raw = run->tell->servers[k].raw;
        break;
      }
    if (raw) {
      log_warn(LOG_CMD,
               "Ombrix object receive: content server %u.%u.%u.%u port %u answered stripe %d of %s f%03u g%llu with "
               "bytes that break the object's SHA-256; rebuilt from parity without it",
               raw[22], raw[23], raw[24], raw[25], (unsigned)(raw[26] << 8 | raw[27]), i, run->oid,
               (unsigned)entry->file_type, (unsigned long long)entry->generation);
      return;
    }
  }
  log_warn(LOG_CMD,
           "Ombrix object receive: KALDU %u answered stripe %d of %s f%03u g%llu with bytes that break the object's "
           "SHA-256; rebuilt from parity without it",
           (unsigned)a.server_byte, i, run->oid, (unsigned)entry->file_type, (unsigned long long)entry->generation);
}

// The parity stripe for a second rebuild: good already, or its download
// (paused once enough data stripes were good) resumed and awaited within the
// caller's deadline. False when it cannot be had now.
bool receive_fetch_parity(ReceiveRun* run) {
  if (run->P < 1) return false;
  Started& s = run->started[run->P];
  if (s.good) return true;
  if (!s.on || s.mismatch || !receive_start_one(run, run->P)) return false;
  std::unique_ptr<ObjectTransfer> rec(new ObjectTransfer());
  bool logged_mismatch = false;
  for (;;) {
    if (transfer_manager_stop_requested()) return false;
    if (run->tell->deadline_remaining_ms && run->tell->deadline_remaining_ms(run->tell->deadline_user) == 0)
      return false;
    if (transfer_get(s.id, rec.get()) != RESULT_SUCCESS) return false;
    if (rec->state == TRANSFER_STATE_COMPLETED) {
      receive_check_completed(run, run->P, *rec, &logged_mismatch);
      return s.good;
    }
    if (is_final(rec->state) || given_up(*rec)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Every data stripe came whole and as its server described it, yet the
// rebuilt object fails the manifest's SHA-256: a server answered wrong bytes
// with a digest to match. Rebuilds leaving out each data stripe in turn (the
// parity stands in for it) and keeps the one that verifies; its server lied.
// Only ever against the manifest's SHA-256: a weaker check could accept a
// forgery.
CoreResult receive_rebuild_without_liar(ReceiveRun* run, const char* destination_path, const char* const* paths,
                                        uint32_t* rebuilt) {
  if (!receive_fetch_parity(run)) {
    log_warn(LOG_CMD, "Ombrix object receive: %s f%03u g%llu fails its SHA-256 and no parity stripe is at hand",
             run->oid, (unsigned)run->entry->file_type, (unsigned long long)run->entry->generation);
    return RESULT_ERROR;
  }
  const ObjectManifestEntry* entry = run->entry;
  const char* without[25];
  for (int out = 0; out < run->d; out++) {
    for (int i = 0; i < 25; i++) without[i] = paths[i];
    without[run->P] = run->started[run->P].path.c_str();
    without[out] = nullptr;
    char error[256] = "";
    const CoreResult rc =
        run->tell->scratch_destination
            ? stripe_files_rebuild_scratch(without, run->d, run->P, entry->size_bytes, entry->object_hash,
                                           destination_path, rebuilt, error, sizeof error)
            : stripe_files_rebuild(without, run->d, run->P, entry->size_bytes, entry->object_hash, destination_path,
                                   rebuilt, error, sizeof error);
    if (rc == RESULT_SUCCESS) {
      receive_log_liar(run, out);
      return RESULT_SUCCESS;
    }
  }
  log_warn(LOG_CMD,
           "Ombrix object receive: no single stripe left out makes %s f%03u g%llu match its SHA-256 (%d data stripes)",
           run->oid, (unsigned)entry->file_type, (unsigned long long)entry->generation, run->d);
  return RESULT_ERROR;
}

// The stripes made an object that fails its SHA-256 and no single stripe
// left out mends it: which of them lied is unknown, so none is kept for the
// next attempt, which fetches them again (a server that lied once may answer
// honestly then).
void receive_discard_good(ReceiveRun* run) {
  for (int i = 0; i < 25; i++) {
    Started& s = run->started[i];
    if (!s.on || !s.good) continue;
    const CoreResult rc = transfer_discard_staged_download(s.id);
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Ombrix object receive: stripe %d of %s could not be set aside (%s)", i, run->oid,
               core_result_name(rc));
    s.good = false;
    run->set_aside = true;
  }
}

// Rebuilds the object from the good stripes into the destination, checked
// against the manifest hash unless that is all zero.
CoreResult receive_rebuild(ReceiveRun* run, const char* destination_path) {
  const ObjectManifestEntry* entry = run->entry;
  const char* paths[25] = {};
  int good = 0, data_good = 0;
  for (int i = 0; i < 25; i++)
    if (run->started[i].on && run->started[i].good) {
      paths[i] = run->started[i].path.c_str();
      good++;
      if (i < run->d) data_good++;
    }
  const bool zero_hash = bytes_all_zero(entry->object_hash, 32);
  uint32_t rebuilt = 0;
  const uint8_t* hash = zero_hash ? nullptr : entry->object_hash;
  bool digest_mismatch = false;
  CoreResult rc = run->tell->scratch_destination
                      ? rebuild_files(paths, run->d, run->P, entry->size_bytes, hash, destination_path, false, &rebuilt,
                                      run->error, run->error_size, &digest_mismatch)
                      : rebuild_files(paths, run->d, run->P, entry->size_bytes, hash, destination_path, true, &rebuilt,
                                      run->error, run->error_size, &digest_mismatch);
  if (rc != RESULT_SUCCESS && digest_mismatch && data_good == run->d &&
      receive_rebuild_without_liar(run, destination_path, paths, &rebuilt) == RESULT_SUCCESS) {
    rc = RESULT_SUCCESS;
    good = data_good;  // the stripe that lied does not count
    set_error(run->error, run->error_size, "");
  }
  if (rc != RESULT_SUCCESS && digest_mismatch) receive_discard_good(run);
  receive_pause_live(run);
  if (run->summary) {
    run->summary->stripes_downloaded = (uint32_t)good;
    run->summary->stripes_rebuilt = rebuilt;
  }
  if (rc != RESULT_SUCCESS) {
    log_error(
        LOG_CMD, "Ombrix object receive: %d/%d stripes downloaded for %s f%03u g%llu but the local rebuild failed (%d)",
        good, run->started_count, run->oid, (unsigned)entry->file_type, (unsigned long long)entry->generation, (int)rc);
    return RESULT_REBUILD_FAILED;
  }
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult object_receive_by_manifest(const ObjectReceiveTell* tell, const ObjectManifestEntry* entry,
                                      const char* wallet_path, const char* destination_path,
                                      ObjectReceiveSummary* summary, char* error, size_t error_size) {
  if (summary) memset(summary, 0, sizeof *summary);
  if (error && error_size) error[0] = '\0';
  if (!tell || !entry || !destination_path || !wallet_path || !*wallet_path) return RESULT_INVALID_PARAM;
  if (entry->storage_protocol != 1 || entry->hash_algorithm != 1 || entry->size_bytes == 0) return RESULT_INVALID_PARAM;
  std::unique_ptr<ReceiveRun> run(new ReceiveRun(tell, entry, wallet_path, summary, error, error_size));

  CoreResult rc = receive_read_geometry(run.get());
  if (rc == RESULT_SUCCESS) rc = receive_make_staging(run.get());
  if (rc != RESULT_SUCCESS) return rc;
  receive_assign_providers(run.get());
  if (!receive_providers_distinct(run.get())) {
    set_error(error, error_size, "The message assigns multiple stripes to one provider.");
    return RESULT_INVALID_PARAM;
  }
  receive_skip_nodes_down(run.get());
  receive_start_downloads(run.get());
  if (!receive_enough(run.get(), false)) {
    receive_pause_live(run.get());
    set_error(error, error_size, "Too few revised-manifest stripe downloads could be started");
    return RESULT_ERROR;
  }
  for (int round = 1;; round++) {
    rc = receive_wait_for_stripes(run.get());
    if (rc != RESULT_SUCCESS) return rc;
    if (!receive_enough(run.get(), true)) return receive_judge_shortfall(run.get());
    rc = receive_rebuild(run.get(), destination_path);
    if (rc != RESULT_REBUILD_FAILED || !run->set_aside || round == 2) return rc;
    // The stripes set aside are fetched once more at once: a server that
    // lied once may answer honestly now.
    log_info(LOG_CMD, "Ombrix object receive: fetching the stripes of %s f%03u g%llu once more", run->oid,
             (unsigned)entry->file_type, (unsigned long long)entry->generation);
    run->set_aside = false;
    for (int i = 0; i < 25; i++)
      if (run->started[i].on && !run->started[i].mismatch) receive_start_one(run.get(), i);
  }
}
