/*
 * Keeps the record that ties an installed component to its files on disk. A read zeroes the
 * caller's ComponentRecord, parses the text into it, applies the shape and path rules and, for
 * client and server, checks the installed bytes; the maintenance state is laid over the result
 * last. Writing runs through layers: the ready rule, the check of the files on disk, then a
 * pending file renamed into place. An older text form of the server record crosses from reading to
 * writing, because it is stored as JSON before the read succeeds.
 */
#include "updates/component_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "updates/platform_file.h"
#include "updates/update_json.h"

namespace {

// On-disk names: ids and state names by kind and state number.
const char* const kKindIds[COMPONENT_KIND_COUNT] = {"client", "server", "themes"};
// Indexed by kind like kKindIds, so the entries must keep the order client, server, themes.
const char* const kKindFiles[COMPONENT_KIND_COUNT] = {COMPONENT_RECORD_FILE_CLIENT, COMPONENT_RECORD_FILE_SERVER,
                                                      COMPONENT_RECORD_FILE_THEMES};
// The position is the state number: the reader turns a name into its index and the writer looks
// the name up by number, so "ready" must stay at 2.
const char* const kStateNames[5] = {"absent", "downloading", "ready", "update_available", "failed"};
// The position is the slot in a server record; the older-form reader and the accept both fill
// files[] in this order.
const char* const kServerPrograms[COMPONENT_SERVER_FILE_COUNT] = {COMPONENT_SERVER_PROGRAM,
                                                                  COMPONENT_SUPERVISOR_PROGRAM};
constexpr uint64_t kRecordSchema = 1;
// The longest accepted path plus its terminating NUL.
constexpr size_t kPathSize = COMPONENT_PATH_MAX + 1;
constexpr size_t kReadBlock = 8192;
// Lines of an older-form server record (read only).
constexpr size_t kLegacyLineMax = 511;
#define LEGACY_LINE_COMPONENT "component=server"
#define LEGACY_LINE_SOURCE "source=migration"

// Folds A to Z alone, independent of the locale, so the duplicate test gives the same answer on
// every machine.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The program's slot in a server record, or -1.
int server_slot(const char* name) {
  for (size_t i = 0; i < COMPONENT_SERVER_FILE_COUNT; i++)
    if (strcmp(name, kServerPrograms[i]) == 0) return static_cast<int>(i);
  return -1;
}

// "<data>/Server/<name>" or "<data>/Themes/<relative>".
bool join3(char* out, size_t size, const char* data_folder, const char* folder, const char* name) {
  // path_join answers 0 for success; the second join runs only when the first one fitted.
  char middle[kPathSize];
  return path_join(middle, sizeof middle, data_folder, folder) == 0 && path_join(out, size, middle, name) == 0;
}

// The file counts a kind allows and no two relative paths equal ignoring
// letter case; a record that breaks them could never be read back.
bool files_shape_ok(const ComponentRecord* r) {
  // Comes first because the loop below indexes the fixed files array by this count.
  if (r->file_count > COMPONENT_MAX_FILES) return false;
  if (r->kind == COMPONENT_CLIENT && r->file_count > 1) return false;
  // A server record names both programs or none, so it cannot describe half an installation.
  if (r->kind == COMPONENT_SERVER && r->file_count != 0 && r->file_count != COMPONENT_SERVER_FILE_COUNT) return false;
  std::unordered_set<std::string> seen;
  for (uint64_t i = 0; i < r->file_count; i++) {
    std::string folded(r->files[i].relative_path);
    // "a.png" and "A.PNG" both fold to "a.png", and the second insert then reports a duplicate.
    for (char& c : folded) c = lower_ascii(c);
    if (!seen.insert(folded).second) return false;
  }
  return true;
}

// Reads the whole file in blocks; its byte count, or -1 on an error.
int64_t count_bytes(const char* path) {
  UniqueFd fd(file_io_open_read(path));
  if (!fd) return -1;
  // On the heap, so that callers which already hold path buffers do not add 8 KB of stack.
  std::vector<uint8_t> block(kReadBlock);
  int64_t total = 0;
  for (;;) {
    ssize_t n = file_io_read_upto(fd.get(), block.data(), block.size());
    if (n < 0) {
      total = -1;
      break;
    }
    total += n;
    // A block that is not filled marks the end. A file of 9017 bytes gives 8192 and then 825; one
    // of exactly 16384 bytes needs a third read that returns 0. An empty file therefore counts as
    // 0, distinct from the -1 of an error.
    if (static_cast<size_t>(n) < block.size()) break;
  }
  return total;
}

// The installed file is present as recorded: free of links, verified and
// read whole to exactly its size.
bool file_matches_on_disk(const char* path, const InstalledFile* file) {
  if (!path_free_of_links(path)) return false;
  if (platform_file_verify(path, file->sha256) != PLATFORM_FILE_OK) return false;
  int64_t n = count_bytes(path);
  // The sign is tested before the cast, which would otherwise turn -1 into a huge unsigned size.
  return n >= 0 && static_cast<uint64_t>(n) == file->size;
}

// ---------------------------------------------------------------------------
// Reading the JSON form

bool copy_string_member(const UpdateJson& root, const char* key, size_t limit, char* out, size_t size) {
  // The limits callers pass equal the sizes of the target fields, so an overlong value is to be
  // refused by the lookup and not shortened by the copy.
  const char* s = nullptr;
  if (!update_json_string(root, key, limit, &s)) return false;
  str_copy_trunc(out, s, size);
  return true;
}

// Compares as std::string, so a name with an embedded NUL does not match a shorter table entry.
int name_index(const char* const* names, size_t count, const std::string& name) {
  for (size_t i = 0; i < count; i++)
    if (name == names[i]) return static_cast<int>(i);
  return -1;
}

// The checks after parsing, in their order; fills `r` as it goes.
bool verify_json(const char* data_folder, const char* client_program_path, const UpdateJson& root, ComponentRecord* r) {
  // Eight members are required and "unverified" is the one optional ninth. Together with the tests
  // below, the count keeps unknown members out without a list of them.
  if (!root.is_object() || root.size() < 8 || root.size() > 9) return false;
  uint64_t schema = 0;
  auto it = root.find("schema");
  if (it == root.end() || !update_json_unsigned(*it, &schema) || schema != kRecordSchema) return false;
  const char* id = nullptr;
  // r->kind was set by the caller from the file it opened, so a record copied to another kind's
  // path is refused here.
  if (!update_json_string(root, "id", 32, &id) || strcmp(id, kKindIds[r->kind]) != 0) return false;
  const char* state = nullptr;
  if (!update_json_string(root, "state", 32, &state)) return false;
  int state_index = name_index(kStateNames, 5, state);
  if (state_index < 0) return false;
  r->state = static_cast<uint32_t>(state_index);
  it = root.find("unverified");
  if (it != root.end()) {
    // With "unverified" present the count must be nine, without it eight. A record of nine members
    // whose extra one is named otherwise fails the second branch.
    if (!it->is_boolean() || root.size() != 9) return false;
    r->unverified = it->get<bool>() ? 1 : 0;
  } else if (root.size() != 8) {
    return false;
  }
  if (!copy_string_member(root, "installed_version", 32, r->installed_version, sizeof r->installed_version) ||
      !copy_string_member(root, "candidate_version", 32, r->candidate_version, sizeof r->candidate_version) ||
      !copy_string_member(root, "transaction_id", 64, r->transaction_id, sizeof r->transaction_id) ||
      !copy_string_member(root, "last_error", 256, r->last_error, sizeof r->last_error))
    return false;

  it = root.find("installed_files");
  // The bound protects files[], which the loop fills by index.
  if (it == root.end() || !it->is_array() || it->size() > COMPONENT_MAX_FILES) return false;
  // Set before the entries are checked. A later refusal leaves the record half filled, and the
  // caller then clears it with mark_failed.
  r->file_count = it->size();
  for (size_t i = 0; i < it->size(); i++) {
    const UpdateJson& f = (*it)[i];
    InstalledFile* file = &r->files[i];
    const char* rel = nullptr;
    const char* sha = nullptr;
    if (!f.is_object() || !update_json_string(f, "relative_path", 256, &rel)) return false;
    auto sha_it = f.find("sha256");
    auto size_it = f.find("size");
    if (sha_it == f.end() || !sha_it->is_string() || sha_it->get_ref<const std::string&>().size() != 64) return false;
    sha = sha_it->get_ref<const std::string&>().c_str();
    if (size_it == f.end() || !update_json_unsigned(*size_it, &file->size)) return false;
    // A JSON string may hold NUL characters, so a length of 64 does not yet prove 64 usable
    // characters for the C string copied below.
    if (memchr(sha, 0, 64) != nullptr) return false;
    str_copy_trunc(file->relative_path, rel, sizeof file->relative_path);
    // 65 bytes: the 64 digits and the NUL that c_str() guarantees behind them.
    memcpy(file->sha256, sha, 65);
  }
  if (!files_shape_ok(r)) return false;
  // Runs after the shape test, so no file is hashed for a record that is refused for its form.
  for (uint64_t i = 0; i < r->file_count; i++) {
    char path[kPathSize];
    if (!component_installed_path(data_folder, client_program_path, r->kind, r->files[i].relative_path, path,
                                  sizeof path))
      return false;
    // Theme files get the path rules but no look at their bytes: a themes record still reads when
    // one of its files is gone or edited. Client and server programs must match on disk.
    if (r->kind != COMPONENT_THEMES && !component_installed_file_ok(path, &r->files[i])) return false;
  }
  // "ready" promises something installed, so it needs a version, and for client and server also
  // files. A themes record may be ready with an empty list.
  if (r->state == COMPONENT_STATE_READY &&
      (r->installed_version[0] == '\0' || (r->file_count == 0 && r->kind != COMPONENT_THEMES)))
    return false;
  return true;
}

// Drops whatever the parser had already filled in, so a caller cannot pick up a version or file
// entry from a refused record. The kind is saved across the memset.
void mark_failed(ComponentRecord* r) {
  uint32_t kind = r->kind;
  memset(r, 0, sizeof *r);
  r->kind = kind;
  r->state = COMPONENT_STATE_FAILED;
  str_copy_trunc(r->last_error, COMPONENT_VERIFY_FAILED_ERROR, sizeof r->last_error);
}

// ---------------------------------------------------------------------------
// The older server record form: text lines, rewritten as JSON once read

// The text's lines as the C library's line reader gives them from a buffer
// of kLegacyLineMax + 1 bytes: longer lines come in pieces. Line ends cut.
std::vector<std::string> legacy_lines(const std::string& text) {
  // A line of 600 characters comes out as pieces of 511 and 89, and each piece is then judged as a
  // line of its own.
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t end = p;
    while (end < text.size() && end - p < kLegacyLineMax && text[end] != '\n') end++;
    // Taking the line end in is what moves past an empty line; without it `end` would equal `p`
    // and the outer loop would not advance.
    if (end < text.size() && text[end] == '\n') end++;
    std::string line = text.substr(p, end - p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
    p = end;
  }
  return lines;
}

// One "file=<program>;<size>;<sha256>" line into its slot.
bool legacy_file_line(const char* data_folder, const std::string& line, bool seen[], ComponentRecord* r) {
  // Returns false to refuse the whole record and true both for a good entry and for a line that is
  // no file entry. The prefix includes the semicolon, so "file=ombrix-server.exe;" does not match
  // "file=ombrix-server;" and passes as an unrelated line; its slot then stays unseen, which the
  // caller refuses.
  for (size_t slot = 0; slot < COMPONENT_SERVER_FILE_COUNT; slot++) {
    const std::string prefix = std::string("file=") + kServerPrograms[slot] + ";";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    // A program named twice is refused even if both lines agree.
    if (seen[slot]) return false;
    seen[slot] = true;
    size_t p = prefix.size();
    uint64_t size = 0;
    size_t digits = 0;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
      uint64_t d = static_cast<uint64_t>(line[p] - '0');
      // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so far, a
      // next digit 5 reaches UINT64_MAX exactly and passes, while a 6 is refused.
      if (size > (UINT64_MAX - d) / 10) return false;
      size = size * 10 + d;
      p++, digits++;
    }
    // Refuses an empty size, as in ";;", and a number that is not followed directly by the
    // semicolon.
    if (digits == 0 || p >= line.size() || line[p] != ';') return false;
    std::string sha = line.substr(p + 1);
    // The rest of the line must be the digest and nothing else; one extra character makes it 65.
    if (sha.size() != 64) return false;
    char path[kPathSize];
    if (!join3(path, sizeof path, data_folder, PATHS_SERVER_DIR_NAME, kServerPrograms[slot])) return false;
    if (!path_free_of_links(path) || platform_file_verify(path, sha.c_str()) != PLATFORM_FILE_OK) return false;
    struct stat st;
    // An empty program is refused, and the lower bound also rules out a negative size before the
    // cast.
    if (stat(path, &st) != 0 || st.st_size < 1 || static_cast<uint64_t>(st.st_size) != size) return false;
    InstalledFile* file = &r->files[slot];
    str_copy_trunc(file->relative_path, kServerPrograms[slot], sizeof file->relative_path);
    str_copy_trunc(file->sha256, sha.c_str(), sizeof file->sha256);
    file->size = size;
    return true;
  }
  return true;  // another line
}

// Accepts the text only with both marker lines, in whatever position, and both programs verified
// on disk. The result is that of the store, so success means the JSON form has already replaced
// the text.
int read_legacy_server(const char* data_folder, const char* client_program_path, const std::string& text,
                       ComponentRecord* r) {
  bool component_line = false, source_line = false;
  bool seen[COMPONENT_SERVER_FILE_COUNT] = {false, false};
  for (const std::string& line : legacy_lines(text)) {
    if (line == LEGACY_LINE_COMPONENT) component_line = true;
    if (line == LEGACY_LINE_SOURCE) source_line = true;
    if (!legacy_file_line(data_folder, line, seen, r)) return 0;
  }
  if (!component_line || !source_line) return 0;
  for (bool s : seen)
    if (!s) return 0;
  r->file_count = COMPONENT_SERVER_FILE_COUNT;
  r->state = COMPONENT_STATE_READY;
  // The version for this form is a fixed word; the store refuses a ready record whose version is
  // empty.
  str_copy_trunc(r->installed_version, COMPONENT_VERSION_LEGACY, sizeof r->installed_version);
  return component_record_store(data_folder, client_program_path, r);
}

// ---------------------------------------------------------------------------
// Writing

std::string serialise(const ComponentRecord* r) {
  // Indexes the name tables without a range check: component_record_write has tested kind and
  // state before it calls this.
  UpdateJson root = UpdateJson::object();
  root["schema"] = kRecordSchema;
  root["id"] = kKindIds[r->kind];
  root["state"] = kStateNames[r->state];
  root["installed_version"] = r->installed_version;
  root["candidate_version"] = r->candidate_version;
  root["transaction_id"] = r->transaction_id;
  root["last_error"] = r->last_error;
  // Left out when clear, which gives the eight-member form; when set, the record has the nine
  // members verify_json allows.
  if (r->unverified) root["unverified"] = true;
  UpdateJson files = UpdateJson::array();
  for (uint64_t i = 0; i < r->file_count; i++) {
    UpdateJson f = UpdateJson::object();
    f["relative_path"] = r->files[i].relative_path;
    f["sha256"] = r->files[i].sha256;
    f["size"] = r->files[i].size;
    files.push_back(std::move(f));
  }
  root["installed_files"] = std::move(files);
  // An indent of -1 gives one compact line. Bytes that are not valid UTF-8, for instance in
  // last_error, are replaced instead of making dump throw.
  return root.dump(-1, ' ', false, UpdateJson::error_handler_t::replace);
}

// Creates (replacing) `tmp`, writes, syncs and closes it, then renames it
// over `path`; the temporary file is removed on any failure.
bool write_and_rename(const char* tmp, const char* path, const std::string& bytes) {
  // Readers see either the old record or the new one, because `path` itself is not opened for
  // writing and changes through the rename alone.
  int fd;
  do {
    // O_TRUNC reuses a pending file left by an interrupted write; O_NOFOLLOW makes the open fail
    // if that name is a symbolic link.
    fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Synced before the rename, so that after a crash the record's name does not point to data that
  // had not reached the disk.
  bool ok = file_io_write_all(fd, bytes.data(), bytes.size()) && fs_fsync_retry(fd) == 0;
  // close stands on the left so it runs even after a failed write; its own error counts as a
  // failure too.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp, path) == 0;
  if (!ok) {
    unlink(tmp);
    return false;
  }
  // The record is in place; a failed folder sync only leaves its durability open.
  char folder[kPathSize];
  str_copy_trunc(folder, path, sizeof folder);
  char* slash = strrchr(folder, '/');
  // Cuts the path down to its folder. A file directly under "/" has no shorter folder name, and
  // the sync is skipped.
  if (slash && slash != folder) {
    *slash = '\0';
    fs_fsync_folder_shared(folder);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and rules

bool component_record_path(const char* data_folder, uint32_t kind, char* out, size_t size) {
  // Cleared before the arguments are judged, so a caller that ignores the result finds an empty
  // path.
  if (out && size > 0) out[0] = '\0';
  if (data_folder == nullptr || out == nullptr || kind >= COMPONENT_KIND_COUNT) return false;
  return path_join(out, size, data_folder, kKindFiles[kind]) == 0;
}

bool component_installed_path(const char* data_folder, const char* client_program_path, uint32_t kind,
                              const char* relative_path, char* out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  // update_name_ok comes before the kind rules; it is what refuses names such as "../a.png" before
  // they are joined to a folder.
  if (data_folder == nullptr || out == nullptr || !update_name_ok(relative_path)) return false;
  bool formed = false;
  switch (kind) {
    case COMPONENT_CLIENT:
      // The entry carries a fixed logical name, while the file on disk may be called anything: the
      // caller's path is the answer. It must leave room for the NUL in `out` and keep to the
      // general path limit.
      formed = strcmp(relative_path, UPDATE_CLIENT_LOGICAL_NAME) == 0 && client_program_path != nullptr &&
               client_program_path[0] != '\0' && strlen(client_program_path) < size &&
               strlen(client_program_path) <= COMPONENT_PATH_MAX;
      if (formed) str_copy_trunc(out, client_program_path, size);
      break;
    case COMPONENT_SERVER:
      formed = server_slot(relative_path) >= 0 && join3(out, size, data_folder, PATHS_SERVER_DIR_NAME, relative_path);
      break;
    case COMPONENT_THEMES:
      formed = join3(out, size, data_folder, PATHS_THEMES_DIR_NAME, relative_path);
      break;
    default:
      break;
  }
  // Links are looked for on the finished path, so a linked folder below "Themes" is caught as well
  // as a linked file. A refused path is wiped again below.
  if (formed && path_free_of_links(out)) return true;
  if (size > 0) out[0] = '\0';
  return false;
}

bool path_free_of_links(const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  size_t n = strlen(path);
  // Keeps the copy below within `prefix`, which holds 4095 characters and the NUL.
  if (n > COMPONENT_PATH_MAX) return false;
  char prefix[kPathSize];
  for (size_t i = 1; i <= n; i++) {
    // Tests the path cut at each separator and then in full: "/a/b" is tried as "/a" and "/a/b".
    // Starting at 1 skips the empty prefix before a leading slash.
    if (i < n && path[i] != '/' && path[i] != '\\') continue;
    memcpy(prefix, path, i);
    prefix[i] = '\0';
    if (os_is_symlink(prefix)) return false;
  }
  return true;
}

// Repeats the link test because it takes a bare path, which need not come from
// component_installed_path. The size comes from stat here; the checked writer counts by reading.
bool component_installed_file_ok(const char* path, const InstalledFile* file) {
  if (path == nullptr || file == nullptr || !path_free_of_links(path)) return false;
  if (platform_file_verify(path, file->sha256) != PLATFORM_FILE_OK) return false;
  struct stat st;
  return stat(path, &st) == 0 && static_cast<uint64_t>(st.st_size) == file->size;
}

bool component_is_local_build(const ComponentRecord* record) {
  return record != nullptr && strcmp(record->installed_version, COMPONENT_VERSION_LOCAL_BUILD) == 0;
}

// Answers 1 when the paths cannot even be formed: not knowing is treated as maintenance, so
// callers hold back.
int update_maintenance_active(const char* data_folder) {
  char maintenance[kPathSize], journal[kPathSize];
  if (data_folder == nullptr ||
      path_join(maintenance, sizeof maintenance, data_folder, COMPONENT_MAINTENANCE_FILE) != 0 ||
      path_join(journal, sizeof journal, data_folder, COMPONENT_MAINTENANCE_JOURNAL) != 0)
    return 1;
  struct stat st;
  // The maintenance file decides first. Without it the answer is 0 even if a journal is lying
  // around.
  if (stat(maintenance, &st) != 0 && errno == ENOENT) return 0;
  if (file_io_exists(journal)) return 1;
  // Reached when the first stat failed for a reason other than a missing file, or when the file
  // vanished in between; both count as active.
  if (stat(maintenance, &st) != 0) return 1;
  // An age of 600 seconds is still active and 601 is not. A modification time in the future gives
  // a negative age and counts as active too.
  return time(nullptr) - st.st_mtime <= COMPONENT_MAINTENANCE_WINDOW_S ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Read

int component_record_read(const char* data_folder, const char* client_program_path, uint32_t kind,
                          ComponentRecord* record) {
  if (data_folder == nullptr || record == nullptr || kind >= COMPONENT_KIND_COUNT) return 0;
  char path[kPathSize];
  if (!component_record_path(data_folder, kind, path, sizeof path)) return 0;
  // Done before the file is opened, so a missing file leaves state 0, which is "absent".
  memset(record, 0, sizeof *record);
  record->kind = kind;
  if (!path_free_of_links(path)) return 0;

  std::string text;
  const CoreResult read = file_io_read_file(path, &text, COMPONENT_RECORD_MAX_BYTES);
  // errno must be read directly after the call: just ENOENT means there is no record yet, while
  // another cause is a failed read.
  if (read == RESULT_NOT_FOUND) return errno == ENOENT ? 1 : 0;
  if (read != RESULT_SUCCESS) return 0;

  // The JSON form begins with "{", so a server text that starts otherwise is taken for the older
  // form. An empty file goes to the JSON parser.
  if (kind == COMPONENT_SERVER && !text.empty() && text[0] != '{') {
    int ok = read_legacy_server(data_folder, client_program_path, text, record);
    if (!ok) return 0;
  } else {
    UpdateJson root;
    UpdateJsonResult parsed = update_json_parse(text.data(), text.size(), &root);
    // Broken syntax leaves the zeroed record; a text that parsed but broke another rule is marked
    // failed, which lets the caller tell the two apart.
    if (parsed == UPDATE_JSON_SYNTAX) return 0;
    if (parsed != UPDATE_JSON_OK || !verify_json(data_folder, client_program_path, root, record)) {
      mark_failed(record);
      return 0;
    }
  }
  // Changes the caller's copy and not the file, so the stored state shows again once maintenance
  // ends. A missing record returned earlier and stays absent.
  if (update_maintenance_active(data_folder)) record->state = COMPONENT_STATE_DOWNLOADING;
  return 1;
}

// ---------------------------------------------------------------------------
// Write

int component_record_write(const char* path, const ComponentRecord* record) {
  // Checks what serialising needs, the table ranges and the file count, but not the installed
  // files; callers wanting those checked use component_record_write_checked.
  if (path == nullptr || record == nullptr || record->kind >= COMPONENT_KIND_COUNT ||
      record->state > COMPONENT_STATE_FAILED || record->file_count > COMPONENT_MAX_FILES || !path_free_of_links(path))
    return 0;
  // The pending file lies in the record's own folder, so the rename stays within one directory.
  std::string tmp = std::string(path) + COMPONENT_RECORD_PENDING_SUFFIX;
  if (tmp.size() > COMPONENT_PATH_MAX || !path_free_of_links(tmp.c_str())) return 0;
  std::string bytes;
  // Building the JSON can throw, for example on failed allocation; callers are promised 1 or 0.
  try {
    bytes = serialise(record);
  } catch (...) {
    return 0;
  }
  return write_and_rename(tmp.c_str(), path, bytes) ? 1 : 0;
}

int component_record_write_checked(const char* data_folder, const char* client_program_path,
                                   const ComponentRecord* record) {
  // files_shape_ok also bounds file_count, which the loop below relies on.
  if (data_folder == nullptr || record == nullptr || record->kind >= COMPONENT_KIND_COUNT || !files_shape_ok(record))
    return 0;
  for (uint64_t i = 0; i < record->file_count; i++) {
    char path[kPathSize];
    if (!component_installed_path(data_folder, client_program_path, record->kind, record->files[i].relative_path, path,
                                  sizeof path))
      return 0;
    if (!file_matches_on_disk(path, &record->files[i])) return 0;
  }
  char record_path[kPathSize];
  if (!component_record_path(data_folder, record->kind, record_path, sizeof record_path)) return 0;
  return component_record_write(record_path, record);
}

int component_record_store(const char* data_folder, const char* client_program_path, const ComponentRecord* record) {
  if (record == nullptr || record->file_count > COMPONENT_MAX_FILES) return 0;
  // Stricter than the reader, which takes a ready themes record without files. Other states may be
  // stored with no files and no version.
  if (record->state == COMPONENT_STATE_READY && (record->file_count == 0 || record->installed_version[0] == '\0'))
    return 0;
  return component_record_write_checked(data_folder, client_program_path, record);
}

int component_server_accept_current(const char* data_folder, char* message, size_t message_size) {
  if (message && message_size > 0) message[0] = '\0';
  auto fail = [message, message_size]() {
    if (message && message_size > 0) str_copy_trunc(message, COMPONENT_ACCEPT_FAILED_MESSAGE, message_size);
    return -1;
  };
  // Programs may be in the middle of being replaced during maintenance, and a digest taken then
  // could describe a mixture.
  if (data_folder == nullptr || update_maintenance_active(data_folder)) return fail();
  // On the heap because of the record's size.
  std::unique_ptr<ComponentRecord> r(new ComponentRecord);
  memset(r.get(), 0, sizeof *r);
  r->kind = COMPONENT_SERVER;
  r->state = COMPONENT_STATE_READY;
  r->unverified = 1;
  str_copy_trunc(r->installed_version, COMPONENT_VERSION_ACCEPTED_CURRENT, sizeof r->installed_version);
  for (size_t slot = 0; slot < COMPONENT_SERVER_FILE_COUNT; slot++) {
    InstalledFile* file = &r->files[slot];
    char path[kPathSize];
    str_copy_trunc(file->relative_path, kServerPrograms[slot], sizeof file->relative_path);
    if (!join3(path, sizeof path, data_folder, PATHS_SERVER_DIR_NAME, kServerPrograms[slot])) return fail();
    if (!path_free_of_links(path) || platform_file_sha256_hex(path, file->sha256, sizeof file->sha256) != 0)
      return fail();
    int64_t n = count_bytes(path);
    // Refuses both a failed read (-1) and an empty program (0).
    if (n < 1) return fail();
    file->size = static_cast<uint64_t>(n);
  }
  r->file_count = COMPONENT_SERVER_FILE_COUNT;
  // The store hashes and counts both files again, so a program that changed since the loop above
  // is refused. No client path is needed for a server record.
  if (!component_record_store(data_folder, nullptr, r.get())) return fail();
  // Logged after the store, so a refused accept leaves no such line.
  for (size_t slot = 0; slot < COMPONENT_SERVER_FILE_COUNT; slot++)
    log_warn(LOG_GEN, "User accepted unverified server component %s size=%llu sha256=%s", r->files[slot].relative_path,
             static_cast<unsigned long long>(r->files[slot].size), r->files[slot].sha256);
  return 0;
}
