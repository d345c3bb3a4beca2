#include "testnet/object_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "testnet/node_request.h"

namespace {

// Wire constants of the command set, kept here on purpose rather than taken
// from the client codec: the service is a second, independent reading of the
// same layouts.
enum : uint8_t {
  kGroup = 6,
  kBegin = 76,
  kPut = 77,
  kStatus = 78,
  kCommit = 79,
  kAbort = 80,
  kInfo = 81,
  kGet = 82,
  kCaps = 83,
  kDelete = 84,
};
constexpr uint16_t kRequestLength[] = {144, 80, 48, 80, 32, 48, 64, 16, 56};  // 76..84
constexpr uint16_t kReplyLength[] = {80, 64, 72, 96, 48, 112, 104, 80, 64};
constexpr size_t kPrefix = 32;  // identity prefix of a node body

enum : uint8_t {
  kSuccess = 250,
  kVerifying = 246,
  kPaymentRequired = 169,
  kFilesystem = 194,
  kInvalidParameter = 198,
  kInvalidAn = 200,
  kNotFound = 202,
  kUnsupportedProtocol = 219,
  kTooLarge = 220,
  kRangeTooLarge = 221,
  kTransferNotFound = 222,
  kTransferExpired = 223,
  kRangeConflict = 224,
  kIncomplete = 225,
  kHashMismatch = 226,
  kNotCommitted = 228,
  kInvalidRange = 229,
  kInvalidObjectState = 231,
  kNotOwner = 232,
  kGenerationConflict = 233,
  kTransferConflict = 234,
};

enum : uint8_t { kReceiving = 0, kAllReceived = 1, kCommitted = 2, kAborted = 3, kExpired = 4 };
enum : uint8_t { kStored = 1, kDeleted = 2 };

constexpr uint64_t kAvailableBytes = 1ull << 40;

using Id = std::array<uint8_t, 16>;

struct Owner {
  uint8_t denomination = 0;
  uint32_t serial = 0;
  bool operator==(const Owner& o) const { return denomination == o.denomination && serial == o.serial; }
};

struct Upload {
  Owner owner;
  std::array<uint8_t, 112> begin_fields{};  // BEGIN bytes 32..143, to recognise a repeat
  Id object_id{};
  uint8_t file_type = 0;
  uint8_t operation = 0;
  uint16_t storage_class = 0;
  uint32_t accepted_chunk = 0;
  uint16_t max_parallel = 0;
  uint64_t total_size = 0;
  uint64_t expected_generation = 0;
  uint64_t target_generation = 0;
  uint64_t accepted_retention = 0;
  uint64_t expires_at = 0;
  uint8_t hash[32] = {};
  std::map<uint64_t, uint64_t> received;  // offset -> end, merged, disjoint
  uint64_t received_bytes = 0;
  uint8_t state = kReceiving;
  bool verifying = false;
  int64_t verify_ready_ms = 0;
  bool hash_failed = false;  // the last verification failed: the next COMMIT says so
  uint32_t ranges_written = 0;
  std::string path;
  // Raised whenever the held bytes are forgotten: a write begun before it
  // no longer counts.
  uint64_t epoch = 0;
  // Ranges being written outside the lock (offset -> end); a PUT overlapping
  // one waits for it, so held bytes are compared before they are replaced.
  std::map<uint64_t, uint64_t> writing;
};

struct StoredObject {
  Owner owner;
  uint8_t state = kStored;
  uint64_t generation = 0;
  uint64_t size = 0;
  uint8_t hash[32] = {};
  uint16_t storage_class = 0;
  uint64_t commit_time = 0;
  uint64_t expires_at = 0;
  uint64_t deleted_at = 0;
  std::string path;
};

using ObjectKey = std::pair<Id, uint8_t>;  // object id, file type

struct NodeStore {
  std::mutex mu;
  std::condition_variable changed;  // a range write outside `mu` ended
  ObjectServiceKnobs knobs;
  std::string dir;
  std::map<Id, Upload> uploads;
  std::map<ObjectKey, StoredObject> objects;
  std::map<ObjectKey, uint32_t> info_answers;  // INFO answers given per object (the lie knob counts them)
  uint32_t served[9] = {};
};

}  // namespace

struct ObjectService {
  Testnet* net = nullptr;
  NodeStore nodes[TESTNET_NODE_COUNT + 1];  // the last one is the content server's
};

namespace {

int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t now_s() { return (uint64_t)time(nullptr); }

Id id_at(const uint8_t* p) {
  Id id;
  memcpy(id.data(), p, 16);
  return id;
}

std::string hex_of(const uint8_t* p, size_t n) {
  std::string s(2 * n, '0');
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}

// A malloc'd byte buffer with one owner; the network frees a reply payload
// with free(), so a body is handed over without a copy.
struct Buffer {
  uint8_t* p = nullptr;
  size_t n = 0;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer& operator=(Buffer&& o) noexcept {
    std::swap(p, o.p);
    std::swap(n, o.n);
    return *this;
  }
  ~Buffer() { free(p); }
  uint8_t* release() {
    uint8_t* q = p;
    p = nullptr;
    n = 0;
    return q;
  }
};

// A reply body: the 16-byte head echoing the request id, the fixed part
// zeroed, then the trailing data (zeroed too, unless the caller fills all of
// it: `trailing_filled`). Without
// memory for it the fixed part goes to `spare` and the answer is 252; the
// trailing part may be written only when ok().
struct Reply {
  Buffer buf;
  uint8_t* b = nullptr;
  uint8_t spare[128];
  Reply(uint8_t command, uint64_t request_id, size_t trailing = 0, bool trailing_filled = false) {
    const uint16_t n = kReplyLength[command - kBegin];
    buf.p = (uint8_t*)malloc(n + trailing);
    if (buf.p) buf.n = n + trailing;
    b = buf.p ? buf.p : spare;
    memset(b, 0, buf.p && !trailing_filled ? n + trailing : n);
    be_put16(b, 1);
    be_put16(b + 2, n);
    be_put64(b + 8, request_id);
  }
  bool ok() const { return buf.p != nullptr; }
  uint8_t* at(size_t offset) { return b + offset; }
};

// What a command answers: its status and, on success, the reply body. The
// node handler and the content-server entry each turn it into their framing.
struct Answer {
  uint8_t status = 0;
  Buffer body;
};

void answer(Answer* out, uint8_t status) {
  out->status = status;
  Buffer none;
  out->body = std::move(none);
}

void answer(Answer* out, Reply& r) {
  if (!r.ok()) return answer(out, 252);
  out->status = kSuccess;
  out->body = std::move(r.buf);
  r.b = r.spare;
}

bool read_at(const std::string& path, uint64_t offset, uint8_t* out, size_t n) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = file_io_pread_exact(fd, out, n, offset);
  close(fd);
  return ok;
}

bool file_sha256(const std::string& path, uint8_t out[32], uint64_t* size) {
  return sha256_file(path.c_str(), out, size) == RESULT_SUCCESS;
}

// Marks an uncommitted upload past its expiry as expired, and finishes an
// asynchronous verification whose time has come.
void settle(NodeStore& s, Upload& u);

void expire(Upload& u) {
  if ((u.state == kReceiving || u.state == kAllReceived) && !u.verifying && now_s() > u.expires_at) {
    u.state = kExpired;
    unlink(u.path.c_str());
  }
}

// An object's file and the record beside it that lets a store started again
// on the same folder know it: "obj-<id>-f<type>.bin" and ".rec".
std::string object_file(const NodeStore& s, const Id& id, uint8_t file_type, const char* suffix) {
  char name[96];
  snprintf(name, sizeof name, "/obj-%s-f%03u.%s", hex_of(id.data(), 16).c_str(), (unsigned)file_type, suffix);
  return s.dir + name;
}

// Writes the object's record (a new file renamed over the old one, so a
// stop halfway leaves the earlier record whole).
bool record_save(const NodeStore& s, const Id& id, uint8_t file_type, const StoredObject& o) {
  const std::string path = object_file(s, id, file_type, "rec");
  const std::string fresh = path + ".new";
  FILE* f = fopen(fresh.c_str(), "we");
  if (!f) return false;
  const int n = fprintf(f, "%u %u %u %llu %llu %s %u %llu %llu %llu\n", (unsigned)o.owner.denomination,
                        (unsigned)o.owner.serial, (unsigned)o.state, (unsigned long long)o.generation,
                        (unsigned long long)o.size, hex_of(o.hash, 32).c_str(), (unsigned)o.storage_class,
                        (unsigned long long)o.commit_time, (unsigned long long)o.expires_at,
                        (unsigned long long)o.deleted_at);
  const bool written = fclose(f) == 0 && n > 0;
  if (!written || rename(fresh.c_str(), path.c_str()) != 0) {
    unlink(fresh.c_str());
    return false;
  }
  return true;
}

// Reads the records a store left in its folder: each stored object whose
// file is still whole, and each tombstone. Uploads that were not committed
// are not resumed; their partial files go.
void records_load(NodeStore& s) {
  DIR* d = opendir(s.dir.c_str());
  if (!d) return;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("up-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      unlink((s.dir + "/" + name).c_str());
      continue;
    }
    char hex[33] = "";
    unsigned type = 0;
    char tail[8] = "";
    if (sscanf(name.c_str(), "obj-%32[0-9a-f]-f%3u.%7s", hex, &type, tail) != 3 || strlen(hex) != 32 || type > 255 ||
        strcmp(tail, "rec") != 0)
      continue;
    Id id;
    hex_decode(hex, id.data(), 16);
    FILE* f = fopen((s.dir + "/" + name).c_str(), "re");
    if (!f) continue;
    unsigned dn = 0, serial = 0, state = 0, storage_class = 0;
    unsigned long long generation = 0, size = 0, commit_time = 0, expires_at = 0, deleted_at = 0;
    char hash[65] = "";
    const int got = fscanf(f, "%u %u %u %llu %llu %64s %u %llu %llu %llu", &dn, &serial, &state, &generation, &size,
                           hash, &storage_class, &commit_time, &expires_at, &deleted_at);
    fclose(f);
    if (got != 10 || dn > 255 || strlen(hash) != 64 || storage_class > 65535 || (state != kStored && state != kDeleted))
      continue;
    StoredObject o;
    o.owner.denomination = (uint8_t)dn;
    o.owner.serial = serial;
    o.state = (uint8_t)state;
    o.generation = generation;
    o.size = size;
    hex_decode(hash, o.hash, 32);
    o.storage_class = (uint16_t)storage_class;
    o.commit_time = commit_time;
    o.expires_at = expires_at;
    o.deleted_at = deleted_at;
    if (o.state == kStored) {
      o.path = object_file(s, id, (uint8_t)type, "bin");
      struct stat st;
      if (stat(o.path.c_str(), &st) != 0 || (uint64_t)st.st_size != o.size) continue;
    }
    s.objects[{id, (uint8_t)type}] = o;
  }
  closedir(d);
}

// Verifies the upload's file and, when it matches, stores it as the object.
// Answers the status a synchronous COMMIT gives.
uint8_t verify_and_store(NodeStore& s, Upload& u) {
  uint8_t digest[32];
  uint64_t size = 0;
  if (!file_sha256(u.path, digest, &size)) return kFilesystem;
  if (size != u.total_size || memcmp(digest, u.hash, 32) != 0) {
    // The bytes held do not make the announced object: forget them so that
    // the client sends them again.
    u.received.clear();
    u.received_bytes = 0;
    u.state = kReceiving;
    u.hash_failed = true;
    u.epoch++;
    unlink(u.path.c_str());
    return kHashMismatch;
  }
  StoredObject& o = s.objects[{u.object_id, u.file_type}];
  const std::string dest = object_file(s, u.object_id, u.file_type, "bin");
  if (rename(u.path.c_str(), dest.c_str()) != 0) return kFilesystem;
  o.owner = u.owner;
  o.state = kStored;
  o.generation = u.target_generation;
  o.size = u.total_size;
  memcpy(o.hash, u.hash, 32);
  o.storage_class = u.storage_class;
  o.commit_time = now_s();
  o.expires_at = o.commit_time + u.accepted_retention;
  o.deleted_at = 0;
  o.path = dest;
  u.state = kCommitted;
  u.hash_failed = false;
  // Without its record the object is still served, only not after a restart.
  record_save(s, u.object_id, u.file_type, o);
  return kSuccess;
}

void settle(NodeStore& s, Upload& u) {
  if (u.verifying && mono_ms() >= u.verify_ready_ms) {
    u.verifying = false;
    verify_and_store(s, u);
  }
  expire(u);
}

// The generation rule of a BEGIN (and again at COMMIT): 0 when the upload may
// create or replace the object as asked, else the status.
uint8_t generation_check(NodeStore& s, const Owner& owner, const Id& object_id, uint8_t file_type, uint8_t operation,
                         uint64_t expected, uint64_t target) {
  auto it = s.objects.find({object_id, file_type});
  if (it == s.objects.end()) return operation == 0 ? 0 : kGenerationConflict;
  const StoredObject& o = it->second;
  if (!(o.owner == owner)) return kNotOwner;
  if (o.state == kDeleted) return operation == 0 && target > o.generation ? 0 : kGenerationConflict;
  if (operation == 0) return kGenerationConflict;
  return expected == o.generation && target > o.generation ? 0 : kGenerationConflict;
}

void put_object_reply_fields(Reply& r, const StoredObject& o, uint8_t file_type, const Id& id) {
  memcpy(r.at(16), id.data(), 16);
  r.b[32] = file_type;
  r.b[33] = o.state;
}

// Commands. `q` is the request body after the identity prefix; its head is
// already checked.

void cmd_begin(NodeStore& s, const Owner& owner, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id transfer = id_at(q + 16);
  const Id object = id_at(q + 32);
  const uint8_t file_type = q[64];
  const uint64_t retention = be_get64(q + 65);
  const uint8_t hash_alg = q[73];
  const uint8_t operation = q[74];
  const uint16_t storage_class = be_get16(q + 75);
  const uint32_t preferred = be_get32(q + 84);
  const uint64_t total = be_get64(q + 88);
  const uint64_t expected = be_get64(q + 96);
  const uint64_t target = be_get64(q + 104);
  if (bytes_all_zero(transfer.data(), 16) || hash_alg != 1 || operation > 1 || q[77] != 0 ||
      !bytes_all_zero(q + 78, 6) || total == 0 || target == 0 || (operation == 0 && expected != 0) ||
      (operation == 1 && expected >= target)) {
    return answer(out, kInvalidParameter);
  }
  if (s.knobs.payment_required && bytes_all_zero(q + 48, 16)) return answer(out, kPaymentRequired);
  if (total > s.knobs.max_object_bytes) return answer(out, kTooLarge);

  auto it = s.uploads.find(transfer);
  if (it != s.uploads.end()) {
    Upload& u = it->second;
    settle(s, u);
    if (!(u.owner == owner) || memcmp(u.begin_fields.data(), q + 32, 112) != 0) {
      return answer(out, kTransferConflict);
    }
    if (u.state == kExpired) return answer(out, kTransferExpired);
    if (u.state == kAborted) return answer(out, kInvalidObjectState);
  } else {
    const uint8_t g = generation_check(s, owner, object, file_type, operation, expected, target);
    if (g) return answer(out, g);
    Upload u;
    u.owner = owner;
    memcpy(u.begin_fields.data(), q + 32, 112);
    u.object_id = object;
    u.file_type = file_type;
    u.operation = operation;
    u.storage_class = storage_class ? storage_class : 1;
    u.accepted_chunk = preferred && preferred < s.knobs.max_chunk ? preferred : s.knobs.max_chunk;
    u.max_parallel = s.knobs.max_parallel;
    u.total_size = total;
    u.expected_generation = expected;
    u.target_generation = target;
    u.accepted_retention = retention ? retention : s.knobs.retention_s;
    u.expires_at = now_s() + s.knobs.upload_ttl_s;
    memcpy(u.hash, q + 112, 32);
    u.path = s.dir + "/up-" + hex_of(transfer.data(), 16) + ".part";
    int fd = open(u.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return answer(out, kFilesystem);
    const bool sized = ftruncate(fd, (off_t)total) == 0;
    close(fd);
    if (!sized) return answer(out, kFilesystem);
    it = s.uploads.emplace(transfer, std::move(u)).first;
  }
  const Upload& u = it->second;
  Reply r(kBegin, rid);
  memcpy(r.at(16), transfer.data(), 16);
  be_put32(r.at(32), u.accepted_chunk);
  be_put16(r.at(36), u.max_parallel);
  be_put16(r.at(38), u.storage_class);
  r.b[40] = 1;
  r.b[41] = u.operation;
  be_put64(r.at(42), u.expires_at);
  be_put64(r.at(50), u.expected_generation);
  be_put64(r.at(58), u.target_generation);
  be_put64(r.at(66), u.accepted_retention);
  answer(out, r);
}

// Adds [offset, end) to the merged extent map.
void add_extent(std::map<uint64_t, uint64_t>& m, uint64_t offset, uint64_t end) {
  auto it = m.upper_bound(offset);
  if (it != m.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= offset) {
      offset = prev->first;
      if (prev->second > end) end = prev->second;
      it = m.erase(prev);
    }
  }
  while (it != m.end() && it->first <= end) {
    if (it->second > end) end = it->second;
    it = m.erase(it);
  }
  m[offset] = end;
}

uint64_t extent_total(const std::map<uint64_t, uint64_t>& m) {
  uint64_t n = 0;
  for (const auto& e : m) n += e.second - e.first;
  return n;
}

// The owner's upload `transfer`, settled; null when there is none or it is
// another owner's.
Upload* owned_upload(NodeStore& s, const Id& transfer, const Owner& owner) {
  auto it = s.uploads.find(transfer);
  if (it == s.uploads.end() || !(it->second.owner == owner)) return nullptr;
  settle(s, it->second);
  return &it->second;
}

// The range's SHA-256 and its write run without the lock, so that ranges of
// one node are stored in parallel; ranges overlapping a write in progress wait
// for it, so a range is always compared with bytes already held.
void cmd_put(NodeStore& s, std::unique_lock<std::mutex>& lock, const Owner& owner, const uint8_t* q, size_t data_len,
             uint64_t rid, Answer* out) {
  const Id transfer = id_at(q + 16);
  const uint64_t offset = be_get64(q + 32);
  const uint32_t length = be_get32(q + 40);
  const uint8_t* data = q + 80;
  if (q[44] != 1 || !bytes_all_zero(q + 45, 3) || length == 0 || length != data_len)
    return answer(out, kInvalidParameter);
  lock.unlock();
  uint8_t digest[32];
  const bool hashed = crypto_sha256(data, length, digest) == RESULT_SUCCESS;
  lock.lock();
  Upload* found = nullptr;
  for (;;) {
    found = owned_upload(s, transfer, owner);
    if (!found) return answer(out, kTransferNotFound);
    Upload& u = *found;
    if (u.state == kExpired) return answer(out, kTransferExpired);
    if (u.state == kCommitted || u.state == kAborted || u.verifying) return answer(out, kInvalidObjectState);
    if (length > u.accepted_chunk) return answer(out, kRangeTooLarge);
    if (offset > u.total_size || length > u.total_size - offset) return answer(out, kInvalidRange);
    if (!hashed) return answer(out, 252);
    if (memcmp(digest, q + 48, 32) != 0) return answer(out, kHashMismatch);
    auto w = u.writing.lower_bound(offset + length);
    if (w == u.writing.begin() || std::prev(w)->second <= offset) break;
    s.changed.wait(lock);
  }
  Upload& u = *found;

  // Bytes already held must be the same bytes.
  const uint64_t end = offset + length;
  bool news = false;
  uint64_t pos = offset;
  for (const auto& e : u.received) {
    if (e.second <= offset || e.first >= end) continue;
    const uint64_t a = e.first > offset ? e.first : offset;
    const uint64_t b = e.second < end ? e.second : end;
    if (a > pos) news = true;
    std::vector<uint8_t> held(b - a);
    if (!read_at(u.path, a, held.data(), held.size())) return answer(out, kFilesystem);
    if (memcmp(held.data(), data + (a - offset), held.size()) != 0) return answer(out, kRangeConflict);
    pos = b;
  }
  if (pos < end) news = true;
  if (news) {
    const int fd = open(u.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return answer(out, kFilesystem);
    const uint64_t epoch = u.epoch;
    u.writing[offset] = end;
    lock.unlock();
    const bool written = file_io_pwrite_all(fd, data, length, offset);
    close(fd);
    lock.lock();
    u.writing.erase(offset);
    s.changed.notify_all();
    if (!written) return answer(out, kFilesystem);
    // An upload that was aborted or expired while the bytes went out answers
    // as if the range had come just before that.
    if (u.epoch == epoch && (u.state == kReceiving || u.state == kAllReceived)) {
      add_extent(u.received, offset, end);
      u.received_bytes = extent_total(u.received);
      u.ranges_written++;
    }
  }
  const bool complete = u.received_bytes == u.total_size;
  if (complete && u.state == kReceiving) u.state = kAllReceived;
  Reply r(kPut, rid);
  memcpy(r.at(16), transfer.data(), 16);
  be_put64(r.at(32), offset);
  be_put32(r.at(40), length);
  be_put32(r.at(44), complete ? 1 : 0);
  be_put64(r.at(48), u.received_bytes);
  answer(out, r);
}

void cmd_status(NodeStore& s, const Owner& owner, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id transfer = id_at(q + 16);
  const uint64_t cursor = be_get64(q + 32);
  const uint8_t kind = q[40];
  const uint16_t max = be_get16(q + 42);
  if (kind > 1 || q[41] != 0 || max == 0 || max > 256 || !bytes_all_zero(q + 44, 4))
    return answer(out, kInvalidParameter);
  Upload* found = owned_upload(s, transfer, owner);
  if (!found) return answer(out, kTransferNotFound);
  Upload& u = *found;
  std::vector<std::pair<uint64_t, uint64_t>> list;  // offset, length
  if (kind == 1) {
    for (const auto& e : u.received) list.emplace_back(e.first, e.second - e.first);
  } else if (u.state == kReceiving || u.state == kAllReceived) {
    uint64_t pos = 0;
    for (const auto& e : u.received) {
      if (e.first > pos) list.emplace_back(pos, e.first - pos);
      pos = e.second;
    }
    if (pos < u.total_size) list.emplace_back(pos, u.total_size - pos);
  }
  const size_t first = cursor < list.size() ? (size_t)cursor : list.size();
  const size_t count = list.size() - first < max ? list.size() - first : max;
  const bool more = first + count < list.size();
  Reply r(kStatus, rid, count * 16);
  if (!r.ok()) return answer(out, 252);
  memcpy(r.at(16), transfer.data(), 16);
  r.b[32] = u.state;
  r.b[33] = kind;
  be_put16(r.at(34), more ? 1 : 0);
  be_put64(r.at(36), u.target_generation);
  be_put64(r.at(44), u.total_size);
  be_put64(r.at(52), u.received_bytes);
  be_put64(r.at(60), more ? first + count : 0);
  be_put16(r.at(68), (uint16_t)count);
  for (size_t i = 0; i < count; i++) {
    be_put64(r.at(72 + 16 * i), list[first + i].first);
    be_put64(r.at(80 + 16 * i), list[first + i].second);
  }
  answer(out, r);
}

void commit_reply(NodeStore& s, const Upload& u, uint64_t rid, Answer* out) {
  const StoredObject& o = s.objects[{u.object_id, u.file_type}];
  Reply r(kCommit, rid);
  put_object_reply_fields(r, o, u.file_type, u.object_id);
  be_put16(r.at(34), o.storage_class);
  be_put64(r.at(36), o.generation);
  be_put64(r.at(44), o.size);
  r.b[52] = 1;
  memcpy(r.at(56), o.hash, 32);
  be_put64(r.at(88), o.commit_time);
  answer(out, r);
}

void cmd_commit(NodeStore& s, const Owner& owner, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id transfer = id_at(q + 16);
  const uint64_t total = be_get64(q + 32);
  const uint8_t async = q[41];
  if (total == 0 || q[40] != 1 || async > 1 || !bytes_all_zero(q + 42, 6)) return answer(out, kInvalidParameter);
  Upload* found = owned_upload(s, transfer, owner);
  if (!found) return answer(out, kTransferNotFound);
  Upload& u = *found;
  if (total != u.total_size) return answer(out, kInvalidParameter);
  if (memcmp(q + 48, u.hash, 32) != 0) return answer(out, kHashMismatch);
  if (u.state == kCommitted) return commit_reply(s, u, rid, out);
  if (u.state == kExpired) return answer(out, kTransferExpired);
  if (u.state == kAborted) return answer(out, kInvalidObjectState);
  if (u.verifying) return answer(out, kVerifying);
  if (u.hash_failed) {
    u.hash_failed = false;
    return answer(out, kHashMismatch);
  }
  if (u.received_bytes != u.total_size) return answer(out, kIncomplete);
  const uint8_t g =
      generation_check(s, owner, u.object_id, u.file_type, u.operation, u.expected_generation, u.target_generation);
  if (g) return answer(out, g);
  if (async && s.knobs.async_commit) {
    u.verifying = true;
    u.verify_ready_ms = mono_ms() + s.knobs.verify_delay_ms;
    return answer(out, kVerifying);
  }
  const uint8_t st = verify_and_store(s, u);
  if (st != kSuccess) {
    u.hash_failed = false;  // this answer already says so
    return answer(out, st);
  }
  commit_reply(s, u, rid, out);
}

void cmd_abort(NodeStore& s, const Owner& owner, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id transfer = id_at(q + 16);
  Upload* found = owned_upload(s, transfer, owner);
  if (!found) return answer(out, kTransferNotFound);
  Upload& u = *found;
  if (u.state == kCommitted || u.verifying) return answer(out, kInvalidObjectState);
  u.state = kAborted;
  unlink(u.path.c_str());
  Reply r(kAbort, rid);
  memcpy(r.at(16), transfer.data(), 16);
  r.b[32] = kAborted;
  answer(out, r);
}

// The object a read names: 0 and the object, or the status.
uint8_t find_readable(NodeStore& s, const Id& id, uint8_t file_type, uint64_t generation, StoredObject** out) {
  for (auto& e : s.uploads) {
    if (e.second.object_id == id && e.second.file_type == file_type) settle(s, e.second);
  }
  auto it = s.objects.find({id, file_type});
  if (it == s.objects.end() || it->second.state != kStored) {
    for (const auto& e : s.uploads) {
      const Upload& u = e.second;
      if (u.object_id == id && u.file_type == file_type && u.state != kAborted && u.state != kExpired &&
          u.state != kCommitted) {
        return kNotCommitted;
      }
    }
    return kNotFound;
  }
  if (generation != 0 && generation != it->second.generation) return kNotFound;
  *out = &it->second;
  return 0;
}

// ---- Lies --------------------------------------------------------------------

// CRC-32 arithmetic on residues modulo its generator, highest degree first.
constexpr uint32_t kCrcPoly = 0x04C11DB7u;

uint32_t crc_mulx(uint32_t a) { return (a << 1) ^ ((a & 0x80000000u) ? kCrcPoly : 0u); }

uint32_t crc_mulmod(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int bit = 31; bit >= 0; bit--) {
    r = crc_mulx(r);
    if (b & (1u << bit)) r ^= a;
  }
  return r;
}

// Stripe bit offsets (below 33) whose flips leave the CRC-32 of the joined
// file as it was. Flipping stripe bit b flips file bit d*b + i, which changes
// the CRC by x^(D - d*b) for a D common to all of them; 33 powers of x^d in
// a space of 32 dimensions always have a subset that sums to zero.
std::vector<int> keep_crc_bits(int d) {
  uint32_t y = 1;
  for (int i = 0; i < d; i++) y = crc_mulx(y);
  uint32_t rows[33];
  uint64_t used[33];  // which powers make up each row
  uint32_t power = 1;
  for (int k = 0; k < 33; k++) {
    rows[k] = power;
    used[k] = 1ull << k;
    power = crc_mulmod(power, y);
  }
  for (int k = 0; k < 33; k++) {
    for (int j = 0; j < k; j++) {
      const uint32_t pivot = rows[j] & (~rows[j] + 1);  // lowest set bit of row j
      if (rows[j] != 0 && (rows[k] & pivot)) {
        rows[k] ^= rows[j];
        used[k] ^= used[j];
      }
    }
    if (rows[k] == 0) {
      std::vector<int> bits;
      for (int e = 0; e < 33; e++)
        if (used[k] & (1ull << e)) bits.push_back(32 - e);  // power e is stripe bit 32 - e
      return bits;
    }
  }
  return {};
}

// Stripe bit offsets (below 769) whose flips keep the CRC-32 of the joined
// file whatever its data stripe count (1 to 24): the same reasoning over the
// 24 counts at once, 769 powers in a space of 24 x 32 dimensions. Computed
// once.
const std::vector<int>& keep_crc_bits_any() {
  static const std::vector<int> bits = [] {
    constexpr int kCounts = 24, kDims = 32 * kCounts, kCandidates = kDims + 1;
    using Row = std::bitset<kDims>;
    using Used = std::bitset<kCandidates>;
    std::vector<Row> rows(kCandidates);
    std::vector<Used> used(kCandidates);
    std::vector<int> pivot(kCandidates, -1);
    uint32_t y[kCounts], power[kCounts];
    for (int d = 1; d <= kCounts; d++) {
      y[d - 1] = 1;
      for (int i = 0; i < d; i++) y[d - 1] = crc_mulx(y[d - 1]);
      power[d - 1] = 1;
    }
    for (int k = 0; k < kCandidates; k++) {
      Row& row = rows[size_t(k)];
      for (int c = 0; c < kCounts; c++) {
        for (int bit = 0; bit < 32; bit++)
          if (power[c] & (1u << bit)) row.set(size_t(32 * c + bit));
        power[c] = crc_mulmod(power[c], y[c]);
      }
      used[size_t(k)].set(size_t(k));
      for (int j = 0; j < k; j++) {
        if (pivot[size_t(j)] >= 0 && row.test(size_t(pivot[size_t(j)]))) {
          row ^= rows[size_t(j)];
          used[size_t(k)] ^= used[size_t(j)];
        }
      }
      if (row.none()) {
        std::vector<int> out;
        for (int e = 0; e < kCandidates; e++)
          if (used[size_t(k)].test(size_t(e))) out.push_back(kCandidates - 1 - e);
        return out;
      }
      for (int b = 0; b < kDims; b++)
        if (row.test(size_t(b))) {
          pivot[size_t(k)] = b;
          break;
        }
    }
    return std::vector<int>();
  }();
  return bits;
}

// The answer a lying node gives about one object: bytes to serve instead of
// the stored ones (empty: the stored ones) and the SHA-256 it reports.
struct Lie {
  std::vector<uint8_t> bytes;
  uint8_t hash[32];
};

bool read_whole(const std::string& path, uint64_t size, std::vector<uint8_t>* out) {
  out->resize((size_t)size);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = file_io_pread_exact(fd, out->data(), (size_t)size, 0);
  close(fd);
  return ok;
}

// Whether the node lies about `key` now (`info`: this is an INFO answer,
// which the knob counts), and the lie. Caller holds the store's mutex.
bool lie_about(NodeStore& s, const ObjectKey& key, const StoredObject& o, bool info, Lie* lie) {
  const ObjectServiceKnobs& k = s.knobs;
  if (k.lie == OBJECT_LIE_NONE) return false;
  uint32_t& answers = s.info_answers[key];
  if (info) answers++;
  if (k.lie_answers != 0 && answers > k.lie_answers) return false;
  lie->bytes.clear();
  switch (k.lie) {
    case OBJECT_LIE_KEEP_CRC: {
      if (!read_whole(o.path, o.size, &lie->bytes) ||
          object_service_forge_keep_crc(lie->bytes.data(), lie->bytes.size(), k.lie_data_stripes) != RESULT_SUCCESS)
        return false;
      return sha256(lie->bytes.data(), lie->bytes.size(), lie->hash) == RESULT_SUCCESS;
    }
    case OBJECT_LIE_OTHER_OBJECT:
      for (const auto& e : s.objects) {
        const StoredObject& other = e.second;
        if (e.first.second != key.second || e.first.first == key.first || other.state != kStored ||
            other.size != o.size)
          continue;
        if (!read_whole(other.path, other.size, &lie->bytes)) return false;
        memcpy(lie->hash, other.hash, 32);
        return true;
      }
      return false;
    case OBJECT_LIE_DIGEST:
      memcpy(lie->hash, o.hash, 32);
      lie->hash[0] ^= 0x01;
      return true;
    default:
      return false;
  }
}

void cmd_info(NodeStore& s, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id id = id_at(q + 16);
  const uint8_t file_type = q[32];
  if (!bytes_all_zero(q + 33, 7)) return answer(out, kInvalidParameter);
  if (s.knobs.reads_absent) return answer(out, kNotFound);
  StoredObject* o = nullptr;
  const uint8_t st = find_readable(s, id, file_type, be_get64(q + 40), &o);
  if (st) return answer(out, st);
  Reply r(kInfo, rid);
  put_object_reply_fields(r, *o, file_type, id);
  be_put16(r.at(34), o->storage_class);
  r.b[36] = 1;
  be_put64(r.at(40), o->generation);
  be_put64(r.at(48), o->size);
  be_put32(r.at(56), s.knobs.max_get_range);
  be_put64(r.at(64), o->commit_time);
  be_put64(r.at(72), o->expires_at);
  Lie lie;
  memcpy(r.at(80), lie_about(s, {id, file_type}, *o, true, &lie) ? lie.hash : o->hash, 32);
  answer(out, r);
}

// The bytes are read without the lock, from the file opened under it.
void cmd_get(NodeStore& s, std::unique_lock<std::mutex>& lock, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id id = id_at(q + 16);
  const uint8_t file_type = q[32];
  const uint64_t offset = be_get64(q + 48);
  const uint32_t length = be_get32(q + 56);
  if (q[33] != 0 || !bytes_all_zero(q + 34, 6) || !bytes_all_zero(q + 60, 4) || length == 0) {
    return answer(out, kInvalidParameter);
  }
  if (s.knobs.reads_absent) return answer(out, kNotFound);
  StoredObject* o = nullptr;
  const uint8_t st = find_readable(s, id, file_type, be_get64(q + 40), &o);
  if (st) return answer(out, st);
  if (offset >= o->size) return answer(out, kInvalidRange);
  uint64_t n = o->size - offset;
  if (n > length) n = length;
  if (n > s.knobs.max_get_range) n = s.knobs.max_get_range;
  Reply r(kGet, rid, (size_t)n, true);
  if (!r.ok()) return answer(out, 252);
  const int fd = open(o->path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return answer(out, kFilesystem);
  memcpy(r.at(16), id.data(), 16);
  r.b[32] = file_type;
  r.b[34] = 1;
  be_put64(r.at(36), o->generation);
  be_put64(r.at(44), offset);
  be_put32(r.at(52), (uint32_t)n);
  be_put32(r.at(56), s.knobs.max_get_range);
  be_put64(r.at(60), o->size);
  Lie lie;
  const bool lying = lie_about(s, {id, file_type}, *o, false, &lie);
  memcpy(r.at(68), lying ? lie.hash : o->hash, 32);
  if (lying && !lie.bytes.empty()) {
    close(fd);
    memcpy(r.at(104), lie.bytes.data() + offset, (size_t)n);
    return answer(out, r);
  }
  lock.unlock();
  const bool read = file_io_pread_exact(fd, r.at(104), (size_t)n, offset);
  close(fd);
  lock.lock();
  if (!read) return answer(out, kFilesystem);
  answer(out, r);
}

void cmd_caps(NodeStore& s, uint64_t rid, Answer* out) {
  Reply r(kCaps, rid, 64);
  if (!r.ok()) return answer(out, 252);
  const ObjectServiceKnobs& k = s.knobs;
  be_put16(r.at(16), 1);
  be_put16(r.at(18), 1);
  be_put16(r.at(20), 1);
  be_put16(r.at(22), k.offer);
  be_put32(r.at(24), 1);
  be_put32(r.at(28), k.preferred_chunk);
  be_put32(r.at(32), k.max_chunk);
  be_put32(r.at(36), k.max_get_range);
  be_put32(r.at(40), 64);
  be_put16(r.at(44), k.max_parallel);
  be_put16(r.at(46), 1);
  be_put64(r.at(48), k.max_object_bytes);
  const uint64_t now = now_s();
  be_put64(r.at(56), now);
  be_put64(r.at(64), now + 60);
  uint8_t* c = r.at(80);  // one storage class
  be_put16(c, 1);
  c[3] = 1;
  be_put64(c + 4, k.max_object_bytes);
  be_put64(c + 20, kAvailableBytes);
  answer(out, r);
}

void cmd_delete(NodeStore& s, const Owner& owner, const uint8_t* q, uint64_t rid, Answer* out) {
  const Id id = id_at(q + 16);
  const uint8_t file_type = q[32];
  const uint64_t expected = be_get64(q + 40);
  const uint64_t tombstone = be_get64(q + 48);
  if (!bytes_all_zero(q + 33, 7) || tombstone <= expected) return answer(out, kInvalidParameter);
  auto it = s.objects.find({id, file_type});
  if (it == s.objects.end()) return answer(out, kNotFound);
  StoredObject& o = it->second;
  if (!(o.owner == owner)) return answer(out, kNotOwner);
  if (o.state == kDeleted) {
    if (o.generation != tombstone) return answer(out, kGenerationConflict);  // a repeat answers as the first
  } else {
    if ((expected != 0 && expected != o.generation) || tombstone <= o.generation) {
      return answer(out, kGenerationConflict);
    }
    unlink(o.path.c_str());
    o.path.clear();
    o.state = kDeleted;
    o.generation = tombstone;
    o.deleted_at = now_s();
    record_save(s, id, file_type, o);
  }
  Reply r(kDelete, rid);
  put_object_reply_fields(r, o, file_type, id);
  be_put64(r.at(40), o.generation);
  be_put64(r.at(48), o.deleted_at);
  answer(out, r);
}

// One request after the identity prefix (or as a content server receives
// it). The store's mutex is held by the caller in `lock`; PUT_RANGE and
// GET_RANGE let it go while they hash, write or read range bytes.
void serve(NodeStore& s, std::unique_lock<std::mutex>& lock, const Owner& owner, uint8_t cmd, const uint8_t* q,
           size_t qn, Answer* out) {
  const uint16_t fixed = kRequestLength[cmd - kBegin];
  if (!q || qn < 16) return answer(out, kInvalidParameter);
  if (be_get16(q) != 1) return answer(out, kUnsupportedProtocol);
  if (be_get16(q + 2) != fixed || be_get32(q + 4) != 0 || qn < fixed) return answer(out, kInvalidParameter);
  if (cmd != kPut && qn != fixed) return answer(out, kInvalidParameter);
  if (cmd != kCaps && bytes_all_zero(q + 16, 16)) return answer(out, kInvalidParameter);
  const uint64_t rid = be_get64(q + 8);
  switch (cmd) {
    case kBegin:
      return cmd_begin(s, owner, q, rid, out);
    case kPut:
      return cmd_put(s, lock, owner, q, qn - fixed, rid, out);
    case kStatus:
      return cmd_status(s, owner, q, rid, out);
    case kCommit:
      return cmd_commit(s, owner, q, rid, out);
    case kAbort:
      return cmd_abort(s, owner, q, rid, out);
    case kInfo:
      return cmd_info(s, q, rid, out);
    case kGet:
      return cmd_get(s, lock, q, rid, out);
    case kCaps:
      return cmd_caps(s, rid, out);
    case kDelete:
      return cmd_delete(s, owner, q, rid, out);
  }
}

void handle(const TestnetCall* call, TestnetReply* out, void* user) {
  ObjectService* svc = (ObjectService*)user;
  NodeStore& s = svc->nodes[call->node];
  const uint8_t cmd = call->command;
  std::unique_lock<std::mutex> lock(s.mu);
  s.served[cmd - kBegin]++;

  Answer a;
  const uint8_t* p = call->payload;
  const size_t n = call->payload_len;
  // A node set to answer another status refuses the command as an object
  // node does, with no body: it serves nothing.
  TestnetNodeKnobs knobs;
  const bool refusing = testnet_get_knobs(call->net, call->node, &knobs) == RESULT_SUCCESS &&
                        knobs.status_override >= 0 && knobs.status_override != kSuccess;
  if (refusing) {
    answer(&a, uint8_t(knobs.status_override));
  } else if (!p || n < kPrefix + 16) {
    answer(&a, kInvalidParameter);
  } else if (!bytes_all_zero(p, 8) || be_get16(p + 8) != 6) {
    answer(&a, kInvalidParameter);
  } else {
    // Identity prefix: the owner's coin and its number for this node.
    Owner owner;
    owner.denomination = p[10];
    owner.serial = be_get32(p + 11);
    uint8_t an[16];
    if (!testnet_node_coin_an(call->net, call->node, (int8_t)owner.denomination, owner.serial, an) ||
        memcmp(an, p + 16, 16) != 0) {
      answer(&a, kInvalidAn);
    } else {
      serve(s, lock, owner, cmd, p + kPrefix, n - kPrefix, &a);
    }
  }
  lock.unlock();
  out->status = a.status;
  if (a.body.p) {
    // The network frees the payload with free(): the body is handed over.
    testnet_reply_set_payload(out, nullptr, 0);
    out->payload_len = a.body.n;
    out->payload = a.body.release();
  }
}

bool store_ok(int store) { return store >= 0 && store <= OBJECT_SERVICE_SERVER_STORE; }

}  // namespace

CoreResult object_service_forge_keep_crc(uint8_t* stripe, size_t length, int data_stripes) {
  if (!stripe || data_stripes < 0 || data_stripes > 24 ||
      length < (data_stripes == 0 ? size_t(OBJECT_LIE_KEEP_CRC_ANY_MIN) : size_t(OBJECT_LIE_KEEP_CRC_MIN)))
    return RESULT_INVALID_PARAM;
  const std::vector<int> bits = data_stripes == 0 ? keep_crc_bits_any() : keep_crc_bits(data_stripes);
  if (bits.empty()) return RESULT_ERROR;
  for (int b : bits) stripe[b / 8] ^= uint8_t(1u << (b % 8));
  return RESULT_SUCCESS;
}

void object_service_knobs_init(ObjectServiceKnobs* k) {
  if (!k) return;
  memset(k, 0, sizeof *k);
  k->preferred_chunk = 1u << 20;
  k->max_chunk = 4u << 20;
  k->max_get_range = 4u << 20;
  k->max_parallel = 4;
  k->max_object_bytes = 1ull << 30;
  k->upload_ttl_s = 86400;
  k->retention_s = 30ull * 86400;
  k->async_commit = 1;
  k->verify_delay_ms = 0;
  k->offer = 1;
}

CoreResult object_service_start(Testnet* net, const char* scratch_dir, ObjectService** out) {
  if (!scratch_dir || !*scratch_dir) return RESULT_INVALID_PARAM;
  ObjectService* svc = nullptr;
  const CoreResult made = testnet_new_service(net, out, &svc);
  if (made != RESULT_SUCCESS) return made;
  svc->net = net;
  for (int i = 0; i <= OBJECT_SERVICE_SERVER_STORE; i++) {
    char dir[600];
    if (i == OBJECT_SERVICE_SERVER_STORE) {
      snprintf(dir, sizeof dir, "%s/server", scratch_dir);
    } else {
      snprintf(dir, sizeof dir, "%s/node_%02d", scratch_dir, i);
    }
    if (file_io_make_dir(dir, true) != RESULT_SUCCESS) {
      delete svc;
      return RESULT_FILE_ERROR;
    }
    svc->nodes[i].dir = dir;
    object_service_knobs_init(&svc->nodes[i].knobs);
    records_load(svc->nodes[i]);
  }
  uint8_t commands[kDelete - kBegin + 1];
  for (size_t i = 0; i < sizeof commands; i++) commands[i] = (uint8_t)(kBegin + i);
  return testnet_install_service(net, kGroup, commands, sizeof commands, handle, svc, out);
}

void object_service_stop(ObjectService* service) { delete service; }

CoreResult object_service_set_knobs(ObjectService* service, int node, const ObjectServiceKnobs* knobs) {
  if (!service || !knobs || (node != -1 && !store_ok(node))) return RESULT_INVALID_PARAM;
  for (int i = 0; i <= OBJECT_SERVICE_SERVER_STORE; i++) {
    if (node != -1 && i != node) continue;
    std::lock_guard<std::mutex> lock(service->nodes[i].mu);
    service->nodes[i].knobs = *knobs;
  }
  return RESULT_SUCCESS;
}

CoreResult object_service_upload(ObjectService* service, int node, const uint8_t transfer_id[16],
                                 ObjectServiceUpload* out) {
  if (!service || !store_ok(node) || !transfer_id || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  NodeStore& s = service->nodes[node];
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.uploads.find(id_at(transfer_id));
  if (it == s.uploads.end()) return RESULT_NOT_FOUND;
  Upload& u = it->second;
  settle(s, u);
  out->found = 1;
  out->state = u.state;
  out->verifying = u.verifying ? 1 : 0;
  out->total_size = u.total_size;
  out->received_bytes = u.received_bytes;
  out->ranges_written = u.ranges_written;
  return RESULT_SUCCESS;
}

CoreResult object_service_object(ObjectService* service, int node, const uint8_t object_id[16], uint8_t file_type,
                                 ObjectServiceObject* out) {
  if (!service || !store_ok(node) || !object_id || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  NodeStore& s = service->nodes[node];
  std::lock_guard<std::mutex> lock(s.mu);
  for (auto& e : s.uploads) settle(s, e.second);
  auto it = s.objects.find({id_at(object_id), file_type});
  if (it == s.objects.end()) return RESULT_NOT_FOUND;
  const StoredObject& o = it->second;
  out->found = 1;
  out->state = o.state;
  out->generation = o.generation;
  out->size = o.size;
  memcpy(out->hash, o.hash, 32);
  str_copy_trunc(out->path, o.path.c_str(), sizeof out->path);
  return RESULT_SUCCESS;
}

uint32_t object_service_served(ObjectService* service, int node, uint8_t command) {
  if (!service || !store_ok(node) || command < kBegin || command > kDelete) return 0;
  NodeStore& s = service->nodes[node];
  std::lock_guard<std::mutex> lock(s.mu);
  return s.served[command - kBegin];
}

CoreResult object_service_serve_server(ObjectService* service, uint8_t command, int8_t owner_denomination,
                                       uint32_t owner_serial, const uint8_t* request, size_t length,
                                       uint8_t* status_out, uint8_t** body_out, size_t* body_length_out) {
  if (!service || command < kBegin || command > kDelete || !status_out || !body_out || !body_length_out) {
    return RESULT_INVALID_PARAM;
  }
  *body_out = nullptr;
  *body_length_out = 0;
  NodeStore& s = service->nodes[OBJECT_SERVICE_SERVER_STORE];
  Answer a;
  {
    std::unique_lock<std::mutex> lock(s.mu);
    s.served[command - kBegin]++;
    Owner owner;
    owner.denomination = (uint8_t)owner_denomination;
    owner.serial = owner_serial;
    serve(s, lock, owner, command, request, length, &a);
  }
  *status_out = a.status;
  *body_length_out = a.body.n;
  *body_out = a.body.release();
  return RESULT_SUCCESS;
}

namespace {

int server_handler(const CsdRequest* request, void* user, uint8_t* status_out, uint8_t** body_out,
                   size_t* body_len_out) {
  return object_service_serve_server((ObjectService*)user, request->command, request->payer_denomination,
                                     request->payer_serial, request->payload, request->payload_len, status_out,
                                     body_out, body_len_out) == RESULT_SUCCESS
             ? 0
             : 1;
}

}  // namespace

CoreResult object_service_attach(ObjectService* service, ContentServerDouble* server) {
  if (!service || !server) return RESULT_INVALID_PARAM;
  for (uint8_t cmd = kBegin; cmd <= kDelete; cmd++) {
    CoreResult rc = content_server_set_handler(server, kGroup, cmd, server_handler, service);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}
