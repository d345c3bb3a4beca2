/*
 * Keeps objects and uploads as lists in memory, and the objects also as files in one folder: a
 * record per generation and, for a committed one, a data file. Opening empties the tmp folder,
 * scans the records and loads the newest generation of each object. An upload writes ranges into a
 * part file under tmp; object_commit_files copies it to a data file and only then writes the
 * record, because the scan accepts a committed record only beside its whole data file. Functions
 * that write or remove object files leave the lists alone, so their callers keep the two in step
 * under the store's lock.
 */
#include "server/object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

namespace {

// Path limits: longer names are an error of the operation that builds them.
constexpr size_t kObjectPathMax = 640;
constexpr size_t kPartPathMax = 512;
// Bytes moved per read and write when a part file is copied, and the size of the buffer for it.
constexpr size_t kCopyStep = 65536;
constexpr const char kRecordExt[] = "rec";
constexpr const char kDataExt[] = "dat";
constexpr const char kTmpFolder[] = "tmp";

// "<objects>/<object id hex>.<file type>.<generation>.<ext>"; false when it
// does not fit.
bool generation_path(const ObjectStore* store, const uint8_t object_id[16], uint8_t file_type, uint64_t generation,
                     const char* ext, std::string* out) {
  char hex[33];
  hex_encode_lower(object_id, 16, hex);
  char buffer[kObjectPathMax];
  // File type 2 and generation 7 give "<32 hex digits>.2.7.dat". snprintf returns the length it
  // wanted to write, so a result of the buffer's size or more means the name was cut off.
  int n = snprintf(buffer, sizeof buffer, "%s/%s.%u.%llu.%s", store->objects_dir.c_str(), hex, (unsigned)file_type,
                   (unsigned long long)generation, ext);
  if (n < 0 || (size_t)n >= sizeof buffer) return false;
  *out = buffer;
  return true;
}

bool object_path(const ObjectStore* store, const StoredObject* object, const char* ext, std::string* out) {
  return generation_path(store, object->object_id, object->file_type, object->generation, ext, out);
}

// Creates a private file afresh: a leftover under the name (never a record:
// callers pass data and temporary names) is replaced, and the new file gets
// 0600 whatever the old one had.
int create_private(const char* path) {
  unlink(path);
  // O_EXCL makes the open fail if the name is taken again after the unlink, so an existing file is
  // never written through.
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
}

// Closes now; a file written here counts only when its close succeeded.
bool close_ok(UniqueFd& fd) { return fd.close_checked() == 0 || errno == EINTR; }

// Deletes the part file and wipes the key, but leaves the transfer in its list; the caller erases
// it. Clearing part_path makes a second call harmless and makes later part reads and writes fail.
void transfer_free_files(UploadTransfer* t) {
  if (!t->part_path.empty()) unlink(t->part_path.c_str());
  t->part_path.clear();
  crypto_wipe(t->locker_key, sizeof t->locker_key);
}

// An open transfer is never dropped to make room, and its owner is told through upload_dropped
// when it expires.
bool transfer_is_open(const UploadTransfer& t) {
  return t.state == TRANSFER_RECEIVING || t.state == TRANSFER_COMPLETE;
}

// UINT64_MAX - b cannot wrap, so the test is exact: 5 + UINT64_MAX gives UINT64_MAX instead of 4.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// ---------------------------------------------------------------------------
// Opening

void reset_fields(ObjectStore* store) OMBRIX_REQUIRES(store->lock) {
  // The keys are wiped before clear() frees the memory that holds them.
  for (UploadTransfer& t : store->transfers) crypto_wipe(t.locker_key, sizeof t.locker_key);
  store->transfers.clear();
  store->objects.clear();
  store->objects_dir.clear();
  store->writable = 0;
  store->max_object_bytes = OBJECT_MAX_OBJECT_BYTES;
  store->max_chunk_bytes = OBJECT_MAX_CHUNK_BYTES;
  store->preferred_chunk_bytes = OBJECT_PREFERRED_CHUNK_BYTES;
  store->max_read_bytes = OBJECT_MAX_READ_BYTES;
  store->max_transfers = OBJECT_MAX_TRANSFERS;
  store->max_ranges = OBJECT_MAX_RANGES;
  store->transfer_ttl_sec = OBJECT_TRANSFER_TTL_SEC;
  store->max_objects = OBJECT_MAX_OBJECTS;
}

// Part files left by a previous run belong to uploads nobody can finish.
void empty_tmp_folder(const std::string& tmp) {
  DIR* dir = opendir(tmp.c_str());
  if (!dir) return;
  // This descriptor belongs to dir and is closed by closedir, so it must not be closed separately.
  int fd = dirfd(dir);
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlinkat(fd, e->d_name, 0);  // folders are left alone
  }
  closedir(dir);
}

// Creates and removes a real file instead of looking at permission bits, so a read-only mount or a
// missing folder shows up too.
bool prove_writable(const std::string& objects_dir) {
  const std::string probe = objects_dir + "/.writable";
  int fd = create_private(probe.c_str());
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

bool ends_with_rec(const char* name) {
  size_t n = strlen(name);
  // At least one character must precede the extension. A leftover "x.rec.tmp" does not match, so a
  // record that was never renamed into place is not loaded.
  return n >= 5 && strcmp(name + n - 4, ".rec") == 0;
}

bool read_record_file(const std::string& path, StoredObject* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  uint8_t bytes[OBJECT_RECORD_SIZE];
  // A file shorter than a record fails here; bytes beyond the record's size are not read.
  bool ok = file_io_read_exact(fd, bytes, sizeof bytes);
  close(fd);
  return ok && object_record_decode(bytes, sizeof bytes, out);
}

// A committed record counts only with its whole data file beside it.
bool data_file_matches(const ObjectStore* store, const StoredObject* object) {
  std::string data;
  if (!object_path(store, object, kDataExt, &data)) return false;
  struct stat st;
  // The size must match exactly, so a data file that was cut short hides its record instead of
  // being served.
  return stat(data.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (uint64_t)st.st_size == object->size;
}

// Unreadable or refused records are skipped and their files stay on disk. A folder that cannot be
// opened gives an empty result, the same as an empty folder.
std::vector<StoredObject> scan_records(const ObjectStore* store) {
  std::vector<StoredObject> found;
  DIR* dir = opendir(store->objects_dir.c_str());
  if (!dir) return found;
  while (struct dirent* e = readdir(dir)) {
    if (!ends_with_rec(e->d_name)) continue;
    StoredObject object;
    if (!read_record_file(store->objects_dir + "/" + e->d_name, &object)) continue;
    if (object.state == OBJECT_COMMITTED && !data_file_matches(store, &object)) continue;
    found.push_back(object);
  }
  closedir(dir);
  return found;
}

// One entry per object id and file type: a replacement or deletion writes the
// new generation's record before it removes the old generation's files, so a
// crash between the two leaves both. The higher generation is the one that
// was being put in place; the other's files are what the command would have
// removed next. Two records of one generation (a copied record file) share
// their files, so only the entry is dropped.
void load_latest_generations(ObjectStore* store, std::vector<StoredObject>* found) OMBRIX_REQUIRES(store->lock) {
  std::map<std::string, size_t> latest;  // key: object id + file type
  std::vector<bool> keep(found->size(), true);
  for (size_t i = 0; i < found->size(); i++) {
    const StoredObject& o = (*found)[i];
    std::string key((const char*)o.object_id, 16);
    key.push_back((char)o.file_type);
    auto [it, inserted] = latest.emplace(key, i);
    if (inserted) continue;
    StoredObject& held = (*found)[it->second];
    // With generations 3, 5 and 4 in scan order, 5 beats the held 3 and takes over the map entry,
    // then 4 loses to 5. On a tie the later record loses.
    size_t loser = o.generation > held.generation ? it->second : i;
    if (loser == it->second) it->second = i;
    keep[loser] = false;
    // held still refers to the earlier record even when the map entry has moved on, so this
    // compares the same two generations as above.
    if (o.generation != held.generation) object_files_remove(store, &(*found)[loser]);
  }
  for (size_t i = 0; i < found->size(); i++)
    if (keep[i]) store->objects.push_front((*found)[i]);
}

// ---------------------------------------------------------------------------
// Committing

bool copy_part_to_data(int in, int out, uint64_t size) {
  std::vector<uint8_t> buffer(kCopyStep);
  bool ok = true;
  for (uint64_t done = 0; ok && done < size;) {
    // A size of 150000 is copied in steps of 65536, 65536 and 18928.
    size_t step = size - done < kCopyStep ? (size_t)(size - done) : kCopyStep;
    ok = file_io_read_exact(in, buffer.data(), step) && file_io_write_all(out, buffer.data(), step);
    done += step;
  }
  // The buffer held object content, so it is wiped before its memory is freed, also after a failed
  // copy.
  crypto_wipe(buffer.data(), buffer.size());
  return ok;
}

// Returns 0 only once the content, the close and the folder entry have all succeeded, so the
// caller may then write a record that points at this file. A failure after the file was created
// removes it again.
int write_data_file(const std::string& part_path, const std::string& data_path, uint64_t size) {
  UniqueFd in(open(part_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return -1;
  UniqueFd out(create_private(data_path.c_str()));
  if (!out) return -1;
  bool ok = copy_part_to_data(in.get(), out.get(), size);
  in.reset();
  ok = ok && fs_fsync_retry(out.get()) == 0;
  // close_ok stands first so that the file is closed even when an earlier step failed.
  ok = close_ok(out) && ok;
  ok = ok && sync_parent_dir(data_path.c_str()) == 0;
  if (!ok) {
    unlink(data_path.c_str());
    return -1;
  }
  return 0;
}

void fill_committed_object(const UploadTransfer* t, StoredObject* o) {
  memset(o, 0, sizeof *o);
  memcpy(o->object_id, t->object_id, 16);
  o->file_type = t->file_type;
  o->state = OBJECT_COMMITTED;
  o->storage_class = t->storage_class;
  o->generation = t->generation;
  o->size = t->size;
  memcpy(o->sha256, t->sha256, 32);  // verified by the caller
  o->committed_at = t->commit_time;
  // A huge retention means "for as long as can be said", never a wrapped
  // moment in the past.
  o->expires_at = t->retention_sec != 0 ? saturating_add(t->commit_time, t->retention_sec) : 0;
  o->owner = t->owner;
  o->payment = t->payment;
  o->record_flag = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record codec

void object_record_encode(const StoredObject* o, uint8_t out[OBJECT_RECORD_SIZE]) {
  // Bytes that no field covers, such as 8..10 and 103, stay zero, so equal objects encode to equal
  // bytes. The decoder insists on zeros at 8..10.
  memset(out, 0, OBJECT_RECORD_SIZE);
  memcpy(out, OBJECT_RECORD_MAGIC, 8);
  out[11] = OBJECT_RECORD_VERSION;
  memcpy(out + 12, o->object_id, 16);
  out[28] = o->file_type;
  out[29] = o->state;
  be_put16(out + 30, o->storage_class);
  be_put64(out + 32, o->generation);
  be_put64(out + 40, o->size);
  memcpy(out + 48, o->sha256, 32);
  be_put64(out + 80, o->committed_at);
  be_put64(out + 88, o->expires_at);
  out[96] = o->owner.denomination;
  be_put32(out + 97, o->owner.serial);
  out[101] = o->payment;
  out[102] = o->record_flag;
  memcpy(out + 104, o->reserved, 32);
}

// Checks only the length, the magic and the version; field values are passed on as stored. out is
// not touched until those checks have passed.
bool object_record_decode(const uint8_t* bytes, size_t length, StoredObject* out) {
  if (!bytes || !out || length < OBJECT_RECORD_SIZE) return false;
  if (memcmp(bytes, OBJECT_RECORD_MAGIC, 8) != 0 || bytes[8] != 0 || bytes[9] != 0 || bytes[10] != 0 ||
      bytes[11] != OBJECT_RECORD_VERSION)
    return false;
  memset(out, 0, sizeof *out);
  memcpy(out->object_id, bytes + 12, 16);
  out->file_type = bytes[28];
  out->state = bytes[29];
  out->storage_class = be_get16(bytes + 30);
  out->generation = be_get64(bytes + 32);
  out->size = be_get64(bytes + 40);
  memcpy(out->sha256, bytes + 48, 32);
  out->committed_at = be_get64(bytes + 80);
  out->expires_at = be_get64(bytes + 88);
  out->owner.denomination = bytes[96];
  out->owner.serial = be_get32(bytes + 97);
  out->payment = bytes[101];
  out->record_flag = bytes[102];
  memcpy(out->reserved, bytes + 104, 32);
  return true;
}

// Makes a created or renamed name in path's folder durable; syncing the file alone does not cover
// its directory entry.
int sync_parent_dir(const char* path) {
  if (!path || strlen(path) >= kObjectPathMax) return -1;
  std::string folder = path;
  size_t slash = folder.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current folder.
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  int fd = file_io_open_read(folder.c_str());
  if (fd < 0) return -1;
  int r = fs_fsync_retry(fd);
  // Saved first because close may overwrite errno.
  int saved = errno;
  close(fd);
  // EINVAL is what fsync reports for something that does not support syncing, so such a folder is
  // not treated as a failure.
  return r == 0 || saved == EINVAL ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Open and close

int object_store_open(ObjectStore* store, const char* storage_dir) {
  if (!store || !storage_dir || !storage_dir[0]) return -1;
  RecursiveMutexLock guard(store->lock);  // not shared yet; held for the analysis
  reset_fields(store);
  store->objects_dir = std::string(storage_dir) + "/objects";
  // With 511 characters for the folder, the longest generation name adds 62 (slash, 32 hex digits,
  // 3-digit type, 20-digit generation, dots and extension), which stays below kObjectPathMax even
  // with ".tmp" added.
  if (store->objects_dir.size() > 511) return -1;
  const std::string tmp = store->objects_dir + "/" + kTmpFolder;
  file_io_make_dir(storage_dir, true);
  file_io_make_dir(store->objects_dir.c_str(), false);
  file_io_make_dir(tmp.c_str(), false);
  // The results of the folder calls above are not looked at; this test catches a folder that could
  // not be made. writable stays 0 when it fails.
  if (!prove_writable(store->objects_dir)) return -1;
  store->writable = 1;
  empty_tmp_folder(tmp);
  std::vector<StoredObject> found = scan_records(store);
  load_latest_generations(store, &found);
  return 0;
}

// Unfinished uploads do not survive a close: their part files are deleted. Object files stay and
// are read again by the next open.
void object_store_close(ObjectStore* store) {
  if (!store) return;
  RecursiveMutexLock guard(store->lock);
  for (UploadTransfer& t : store->transfers) transfer_free_files(&t);
  store->transfers.clear();
  store->objects.clear();
  store->writable = 0;
}

// For callers that cannot use a scoped guard; each lock needs its own unlock.
void object_store_lock(ObjectStore* store) { store->lock.lock(); }
void object_store_unlock(ObjectStore* store) { store->lock.unlock(); }

// ---------------------------------------------------------------------------
// Lookups

StoredObject* object_store_find_object(ObjectStore* store, const uint8_t object_id[16], uint8_t file_type) {
  if (!store || !object_id) return nullptr;
  for (StoredObject& o : store->objects)
    if (o.file_type == file_type && memcmp(o.object_id, object_id, 16) == 0) return &o;
  return nullptr;
}

// A transfer of another owner gives the same null as an unknown id, so the caller cannot tell the
// two apart.
UploadTransfer* object_store_find_transfer(ObjectStore* store, const ObjectOwner* owner,
                                           const uint8_t transfer_id[16]) {
  if (!store || !owner || !transfer_id) return nullptr;
  for (UploadTransfer& t : store->transfers)
    if (object_owner_matches(&t.owner, owner) && memcmp(t.transfer_id, transfer_id, 16) == 0) return &t;
  return nullptr;
}

uint32_t object_store_committed_count(const ObjectStore* store) {
  uint32_t n = 0;
  if (store)
    for (const StoredObject& o : store->objects) n += o.state == OBJECT_COMMITTED ? 1 : 0;
  return n;
}

bool object_is_readable(const StoredObject* object, uint64_t now) {
  // The expiry moment itself is already too late: with expires_at 1000, 999 is readable and 1000
  // is not.
  return object && object->state == OBJECT_COMMITTED && (object->expires_at == 0 || now < object->expires_at);
}

bool object_owner_matches(const ObjectOwner* a, const ObjectOwner* b) {
  return a && b && a->denomination == b->denomination && a->serial == b->serial;
}

// ---------------------------------------------------------------------------
// Uploads

uint32_t object_store_purge_transfers(ObjectStore* store, uint64_t now) {
  if (!store) return 0;
  uint32_t dropped = 0;
  for (auto it = store->transfers.begin(); it != store->transfers.end();) {
    bool expired = it->expires_at != 0 && it->expires_at <= now;
    if (!expired) {
      ++it;
      continue;
    }
    // Called before the files are freed, so the callback still sees the part path and the key.
    if (transfer_is_open(*it) && store->upload_dropped) store->upload_dropped(store->upload_dropped_context, &*it);
    transfer_free_files(&*it);
    it = store->transfers.erase(it);
    dropped++;
  }
  // Finished uploads are kept only to answer a repeated commit or status
  // query; they never keep a new upload out.
  while (store->transfers.size() >= store->max_transfers) {
    auto oldest = store->transfers.end();
    for (auto it = store->transfers.begin(); it != store->transfers.end(); ++it)
      if (!transfer_is_open(*it)) oldest = it;
    // Only open transfers are left, so the list may still be full on return.
    if (oldest == store->transfers.end()) break;
    transfer_free_files(&*oldest);
    store->transfers.erase(oldest);
    dropped++;
  }
  return dropped;
}

int upload_part_create(ObjectStore* store, UploadTransfer* transfer) {
  if (!store || !transfer) return -1;
  char hex[33];
  hex_encode_lower(transfer->transfer_id, 16, hex);
  char path[kPartPathMax];
  int n = snprintf(path, sizeof path, "%s/%s/%s.part", store->objects_dir.c_str(), kTmpFolder, hex);
  // Cleared first, so after a failure the transfer has no path and the part functions refuse it.
  transfer->part_path.clear();
  if (n < 0 || (size_t)n >= sizeof path) return -1;
  UniqueFd fd(create_private(path));
  if (!fd) return -1;
  // Full size at once, so ranges land anywhere and unwritten bytes read 0.
  const uint8_t zero = 0;
  // One zero byte at the last position sets the length: size 1000 writes at offset 999. Size 0 is
  // left out because size - 1 would wrap.
  bool ok = transfer->size == 0 || file_io_pwrite_all(fd.get(), &zero, 1, transfer->size - 1);
  ok = close_ok(fd) && ok;
  if (!ok) {
    unlink(path);
    return -1;
  }
  transfer->part_path = path;
  return 0;
}

namespace {

bool range_inside(const UploadTransfer* t, uint64_t offset, size_t length) {
  // Comparing with size - offset avoids the overflow that offset + length could have. With size
  // 100 and offset 90, length 10 fits and 11 does not.
  return offset <= t->size && length <= t->size - offset;
}

}  // namespace

int upload_part_write(UploadTransfer* transfer, uint64_t offset, const void* bytes, size_t length) {
  if (!transfer || (!bytes && length) || transfer->part_path.empty() || !range_inside(transfer, offset, length))
    return -1;
  // Opened without O_CREAT, so a part file that has disappeared is an error and is not replaced by
  // an empty one.
  UniqueFd fd(open(transfer->part_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return -1;
  bool ok = file_io_pwrite_all(fd.get(), bytes, length, offset);
  ok = close_ok(fd) && ok;
  return ok ? 0 : -1;
}

int upload_part_read(UploadTransfer* transfer, uint64_t offset, void* buffer, size_t length) {
  if (!transfer || (!buffer && length) || transfer->part_path.empty() || !range_inside(transfer, offset, length))
    return -1;
  int fd = open(transfer->part_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  bool ok = file_io_pread_exact(fd, buffer, length, offset);
  close(fd);
  return ok ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Object files

int object_commit_files(ObjectStore* store, UploadTransfer* transfer, StoredObject* record_out) {
  if (!store || !transfer || !record_out || transfer->part_path.empty()) return -1;
  std::string data_path, record_path;
  if (!generation_path(store, transfer->object_id, transfer->file_type, transfer->generation, kDataExt, &data_path) ||
      !generation_path(store, transfer->object_id, transfer->file_type, transfer->generation, kRecordExt,
                       &record_path))
    return -1;
  struct stat st;
  if (lstat(record_path.c_str(), &st) == 0) return -1;  // that generation exists
  // The data file comes before the record: a crash in between leaves data without a record, which
  // the scan never looks at. A later commit of that generation replaces the leftover.
  if (write_data_file(transfer->part_path, data_path, transfer->size) != 0) return -1;
  StoredObject object;
  fill_committed_object(transfer, &object);
  if (object_record_write(store, &object) != 0) {
    unlink(data_path.c_str());
    return -1;
  }
  *record_out = object;
  return 0;
}

// Writes to a temporary name, syncs it and renames it over the final one, so a reader finds either
// the old record or the whole new one. An existing record of the same generation is replaced.
int object_record_write(ObjectStore* store, const StoredObject* object) {
  if (!store || !object) return -1;
  std::string path;
  if (!object_path(store, object, kRecordExt, &path) || path.size() + 4 >= kObjectPathMax) return -1;
  const std::string tmp = path + ".tmp";
  uint8_t bytes[OBJECT_RECORD_SIZE];
  object_record_encode(object, bytes);
  UniqueFd fd(create_private(tmp.c_str()));
  if (!fd) return -1;
  // Synced before the rename, so the final name cannot end up on content that never reached the
  // disk.
  bool ok = file_io_write_all(fd.get(), bytes, sizeof bytes) && fs_fsync_retry(fd.get()) == 0;
  ok = close_ok(fd) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return sync_parent_dir(path.c_str());
}

// Looks at neither state nor expiry, so the caller checks object_is_readable first where that
// matters.
int object_data_read(ObjectStore* store, const StoredObject* object, uint64_t offset, uint64_t length, void* buffer) {
  if (!store || !object || (!buffer && length)) return -1;
  std::string path;
  if (!object_path(store, object, kDataExt, &path)) return -1;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  bool ok = file_io_pread_exact(fd, buffer, (size_t)length, offset);
  close(fd);
  return ok ? 0 : -1;
}

// On success the caller owns both results: it closes the descriptor and releases the path with
// free. On failure neither output is set.
int object_data_open(ObjectStore* store, const StoredObject* object, int* fd_out, char** path_out) {
  if (!store || !object || !fd_out || !path_out) return -1;
  std::string path;
  if (!object_path(store, object, kDataExt, &path)) return -1;
  // Copied before the open, so running out of memory leaves no descriptor to close.
  char* copy = strdup(path.c_str());
  if (!copy) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    free(copy);
    return -1;
  }
  *fd_out = fd;
  *path_out = copy;
  return 0;
}

// Files that are already gone are no error, and nothing is reported. The entry in the store's list
// is the caller's to remove.
void object_files_remove(ObjectStore* store, const StoredObject* object) {
  if (!store || !object) return;
  std::string data, record;
  // Data goes first: after a crash in between, a committed record is left without its data file
  // and the next scan skips it.
  if (object_path(store, object, kDataExt, &data)) unlink(data.c_str());
  if (object_path(store, object, kRecordExt, &record)) {
    unlink(record.c_str());
    unlink((record + ".tmp").c_str());
  }
}
