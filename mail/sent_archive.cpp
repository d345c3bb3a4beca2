/*
 * Keeps a copy of what was sent in a folder named after the send's guid, and clears such folders
 * when nothing refers to them any more. A snapshot copies a source file into the archive early;
 * archiving later writes the body and document, uses snapshots where they lie, copies other
 * sources, and adds an attachment row for each. New files are built under a random temporary name
 * beside their target and then renamed into place. The start-up sweep works from names, change
 * times and database references to pick what an interrupted send left behind.
 */
#include "mail/sent_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "mail/attachments.h"
#include "mail/mail_db.h"

namespace {

enum { kRandomBytes = 16 };

bool path_join(char out[SENT_PATH_SIZE], const char* folder, const char* name) {
  const int n = snprintf(out, SENT_PATH_SIZE, "%s/%s", folder, name);
  // snprintf returns the length it wanted to write, so a value of SENT_PATH_SIZE or more means the
  // path was cut and must not be used.
  return n > 0 && n < SENT_PATH_SIZE;
}

bool snapshots_folder(const uint8_t guid[16], char out[SENT_PATH_SIZE]) {
  char archive[SENT_PATH_SIZE];
  return sent_archive_folder(guid, archive) == RESULT_SUCCESS && path_join(out, archive, SENT_SNAPSHOTS_FOLDER);
}

// Removes a temporary file this call created and answers `code`.
CoreResult drop_temporary(const char* path, CoreResult code) {
  fs_remove_guarded(path);
  return code;
}

// Copies `source` to a fresh temporary name beside `target` and moves it
// there durably; *size_out is the copy's size. The temporary file never stays
// behind a failure.
CoreResult copy_beside(const char* source, const char* target, uint64_t* size_out,
                       const FsCopyWatch* watch = nullptr) {
  char temporary[SENT_PATH_SIZE];
  CoreResult rc = sent_temp_path_make(target, temporary);
  if (rc != RESULT_SUCCESS) return rc;
  bool existed = false;
  // A name that already exists is reported through `existed` and belongs to someone else, so that
  // case must be handled before any branch that deletes the temporary file.
  rc = fs_copy_file_noreplace_watched(source, temporary, &existed, watch);
  if (existed) return RESULT_FILE_ERROR;  // not ours: leave it
  // Cancelling keeps its own code so the caller can tell it from a failed copy; other copy errors
  // all become RESULT_FILE_ERROR.
  if (rc == RESULT_CANCELLED) return drop_temporary(temporary, RESULT_CANCELLED);
  if (rc != RESULT_SUCCESS) return drop_temporary(temporary, RESULT_FILE_ERROR);
  // Measures the finished copy rather than the source, so the size recorded is that of the
  // archived bytes, and does so while a failure can still drop the file.
  if (size_out && !fs_file_size(temporary, size_out)) return drop_temporary(temporary, RESULT_FILE_ERROR);
  rc = fs_rename_durable_guarded(temporary, target);
  if (rc != RESULT_SUCCESS) return drop_temporary(temporary, rc);
  return RESULT_SUCCESS;
}

// The row name and extension of a cleaned file name: the extension is the
// text after the last '.', lower-cased, unless the only '.' is the first
// character or nothing follows it ("bin" then, and the whole name is kept).
void row_name_split(const char* clean, char name[ATTACHMENT_NAME_SIZE], char extension[ATTACHMENT_EXTENSION_SIZE]) {
  if (!clean[0]) {
    snprintf(name, ATTACHMENT_NAME_SIZE, "attachment");
    snprintf(extension, ATTACHMENT_EXTENSION_SIZE, "bin");
    return;
  }
  const char* dot = strrchr(clean, '.');
  // ".profile" and "notes." both keep their whole name and get "bin". "a.tar.GZ" passes on to the
  // lines below and becomes name "a.tar" with extension "gz".
  if (!dot || dot == clean || dot[1] == '\0') {
    utf8_truncate_copy(clean, strlen(clean), name, SENT_ROW_NAME_MAX + 1);
    snprintf(extension, ATTACHMENT_EXTENSION_SIZE, "bin");
    return;
  }
  utf8_truncate_copy(clean, static_cast<size_t>(dot - clean), name, SENT_ROW_NAME_MAX + 1);
  utf8_truncate_copy(dot + 1, strlen(dot + 1), extension, SENT_ROW_EXTENSION_MAX + 1);
  // Lower-cases ASCII letters only, so the bytes of multi-byte UTF-8 characters stay as they are.
  for (char* c = extension; *c; c++)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
}

bool archive_arguments_ok(const uint8_t* guid, const char* body, size_t body_length, const uint8_t* document,
                          size_t document_length, const char* const* paths, int count) {
  // A null body or document is fine as long as its length is 0. The whole argument list is checked
  // before the first file is written, so a bad path at the end does not leave half an archive.
  if (!guid || (body_length && !body) || (document_length && !document)) return false;
  if (count < 0 || count > SENT_MAX_ATTACHMENTS || (count > 0 && !paths)) return false;
  for (int i = 0; i < count; i++)
    if (!paths[i] || !paths[i][0]) return false;
  return true;
}

CoreResult ensure_folder(const char* folder) {
  if (core_ensure_dir_send(folder) == RESULT_SUCCESS) return RESULT_SUCCESS;
  log_warn(LOG_GEN, "sent_archive: cannot create %s", folder);
  return RESULT_FILE_ERROR;
}

// Archives attachment `number` (1-based): a snapshot of this send in place,
// any other source copied under "attachments"; then its row.
CoreResult archive_attachment(const uint8_t guid[16], const char* archive, const char* source, int number) {
  if (!platform_path_exists(source)) {
    log_warn(LOG_GEN, "sent_archive: attachment source missing: %s", source);
    return RESULT_FILE_ERROR;
  }
  char last[SENT_PATH_SIZE], clean[SENT_NAME_SIZE];
  if (fs_last_component(source, last, sizeof last) != RESULT_SUCCESS || !last[0])
    snprintf(last, sizeof last, "attachment_%d.bin", number);
  sent_file_name_sanitize(last, clean);
  // Decided from the resolved path and not from the name: a file elsewhere that merely starts with
  // the snapshot prefix is copied and keeps that prefix.
  const bool snapshot = sent_snapshot_path_check(guid, source);
  const size_t prefix = strlen(SENT_SNAPSHOT_PREFIX);
  // Takes off the prefix the capture added, so the row shows the user's file name. The ranges
  // overlap, hence memmove, and the + 1 carries the NUL along.
  if (snapshot && strncmp(clean, SENT_SNAPSHOT_PREFIX, prefix) == 0) memmove(clean, clean + prefix, strlen(clean) - prefix + 1);

  char folder[SENT_PATH_SIZE], target[SENT_PATH_SIZE];
  if (!path_join(folder, archive, SENT_ATTACHMENTS_FOLDER)) return RESULT_INVALID_PARAM;
  CoreResult rc = ensure_folder(folder);
  if (rc != RESULT_SUCCESS) return rc;
  // The number keeps attachments with equal names apart: a second "a.pdf" is stored as "002-a.pdf"
  // next to "001-a.pdf".
  const int n = snprintf(target, sizeof target, "%s/%03d-%s", folder, number, clean);
  if (n <= 0 || n >= static_cast<int>(sizeof target)) return RESULT_INVALID_PARAM;

  AttachmentRecord row;
  memset(&row, 0, sizeof row);
  uint64_t size = 0;
  if (snapshot) {
    // No second copy is made; the row points at the snapshot itself, which therefore has to stay
    // where it is for as long as the row does.
    if (!fs_realpath_bounded(source, row.file_path, sizeof row.file_path) || !fs_file_size(row.file_path, &size))
      return RESULT_FILE_ERROR;
  } else {
    rc = copy_beside(source, target, &size);
    if (rc != RESULT_SUCCESS) return rc;
    snprintf(row.file_path, sizeof row.file_path, "%s", target);
  }
  memcpy(row.email_id, guid, 16);
  row.file_type = static_cast<uint8_t>(SENT_FILE_TYPE_BASE + number);
  row_name_split(clean, row.name, row.extension);
  row.storage_mode = ATTACHMENT_FILE;
  row.size_bytes = static_cast<int64_t>(size);
  // The row comes last, when the file is in place and its size known, so a failure before this
  // point leaves no row naming a file that was never finished.
  rc = attachment_replace_atomic(&row);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "sent_archive: attachment_insert failed for %s (%s)", clean, core_result_name(rc));
    return rc;
  }
  log_info(LOG_GEN, "sent_archive: stored attachment %d '%s' (%zu bytes)", number, clean, static_cast<size_t>(size));
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult sent_archive_folder(const uint8_t guid[16], char out[SENT_PATH_SIZE]) {
  if (!guid || !out) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  // No data folder gives RESULT_ERROR, while a path that does not fit gives RESULT_INVALID_PARAM;
  // sent_archive logs only the first. The function builds the path and creates nothing.
  if (!data[0]) return RESULT_ERROR;
  char hex[2 * 16 + 1];
  hex_encode_lower(guid, 16, hex);
  const int n = snprintf(out, SENT_PATH_SIZE, "%s/%s/%s", data, SENT_ARCHIVE_FOLDER, hex);
  if (n <= 0 || n >= SENT_PATH_SIZE) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

CoreResult sent_file_name_sanitize(const char* name, char out[SENT_NAME_SIZE]) {
  if (!out) return RESULT_INVALID_PARAM;
  size_t n = 0;
  // A null name and an empty one both end with n at 0 and get the fallback name below.
  for (; name && name[n] && n < SENT_NAME_SIZE - 1; n++) {
    const auto c = static_cast<unsigned char>(name[n]);
    // Path separators, control characters and the other listed characters become '_', so "a/b:c"
    // turns into "a_b_c". Bytes from 128 up pass through, which keeps UTF-8 names readable.
    const bool bad = c < 32 || c == 127 || strchr("\"*/:<>?\\|", c) != nullptr;
    out[n] = bad ? '_' : static_cast<char>(c);
  }
  out[n] = '\0';
  if (n == 0) snprintf(out, SENT_NAME_SIZE, "attachment.bin");
  return RESULT_SUCCESS;
}

CoreResult sent_temp_path_make(const char* target, char out[SENT_PATH_SIZE]) {
  if (!target || !out) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  uint8_t random[kRandomBytes];
  if (platform_urandom_bytes(random, sizeof random) != RESULT_SUCCESS) return RESULT_ERROR;
  char hex[2 * kRandomBytes + 1];
  hex_encode_lower(random, sizeof random, hex);
  // Stays in the target's own folder, because a rename can replace a file in one step only within
  // one file system.
  const int n = snprintf(out, SENT_PATH_SIZE, "%s.%s.tmp", target, hex);
  if (n <= 0 || n >= SENT_PATH_SIZE) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

CoreResult sent_file_write_atomic(const char* target, const void* bytes, size_t length) {
  if (!target || (length && !bytes)) return RESULT_INVALID_PARAM;
  char temporary[SENT_PATH_SIZE];
  CoreResult rc = sent_temp_path_make(target, temporary);
  if (rc != RESULT_SUCCESS) return rc;
  // O_EXCL makes the open fail when the name exists, so a file reached past this line was created
  // by this call and may be deleted on failure.
  UniqueFd fd(open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_IO_FILE_MODE));
  if (!fd) return RESULT_FILE_ERROR;
  FILE* file = fdopen(fd.get(), "wb");
  if (!file) {
    fd.reset();
    return drop_temporary(temporary, RESULT_FILE_ERROR);
  }
  // From here the stream owns the descriptor. Without the release it would be closed twice, once
  // by fclose and once by the destructor.
  fd.release();  // the stream closes it
  if (length && fwrite(bytes, 1, length, file) != length) {
    fclose(file);
    return drop_temporary(temporary, RESULT_FILE_ERROR);
  }
  // The bytes have to reach the disk before the rename; otherwise a crash could leave the target
  // name on an empty or partial file.
  rc = fs_fflush_fsync(file);
  if (rc != RESULT_SUCCESS) {
    fclose(file);
    return drop_temporary(temporary, rc);
  }
  // Closing can still report a write error, so its result is checked before the file takes the
  // target's name.
  if (fclose(file) != 0) return drop_temporary(temporary, RESULT_FILE_ERROR);
  rc = fs_rename_durable_guarded(temporary, target);
  if (rc != RESULT_SUCCESS) return drop_temporary(temporary, rc);
  return RESULT_SUCCESS;
}

bool sent_snapshot_path_check(const uint8_t guid[16], const char* path) {
  if (!guid || !path || !path[0]) return false;
  char folder[SENT_PATH_SIZE], folder_real[SENT_PATH_SIZE], path_real[SENT_PATH_SIZE];
  if (!snapshots_folder(guid, folder)) return false;
  // Both sides are resolved first, so symbolic links and ".." parts cannot make an outside file
  // look as if it lay in the folder. A path that does not exist fails here too.
  if (!fs_realpath_bounded(folder, folder_real, sizeof folder_real) ||
      !fs_realpath_bounded(path, path_real, sizeof path_real))
    return false;
  const size_t n = strlen(folder_real);
  // The character after the prefix must be a separator: with the folder "/d/s", "/d/s/x/f" passes
  // while "/d/s2/f" does not.
  if (strncmp(path_real, folder_real, n) != 0 || (path_real[n] != '/' && path_real[n] != '\\')) return false;
  return file_io_is_file(path_real) && fs_path_in_data_root(path_real);
}

CoreResult sent_snapshot_capture(const uint8_t guid[16], const char* source, char snapshot_out[SENT_PATH_SIZE],
                                 const FsCopyWatch* watch) {
  if (snapshot_out) snapshot_out[0] = '\0';
  if (!guid || !source || !source[0] || !snapshot_out) return RESULT_INVALID_PARAM;
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  if (!data[0]) return RESULT_ERROR;

  char folder[SENT_PATH_SIZE], subfolder[SENT_PATH_SIZE];
  if (!snapshots_folder(guid, folder)) return RESULT_INVALID_PARAM;
  uint8_t random[kRandomBytes];
  if (platform_urandom_bytes(random, sizeof random) != RESULT_SUCCESS) return RESULT_ERROR;
  char hex[2 * kRandomBytes + 1];
  hex_encode_lower(random, sizeof random, hex);
  // Each capture gets its own random subfolder, so two sources with the same file name do not
  // collide and the name itself can stay unchanged.
  if (!path_join(subfolder, folder, hex)) return RESULT_INVALID_PARAM;
  // chmod is not subject to the umask, so the folder ends up with exactly this mode.
  if (core_ensure_dir_send(subfolder) != RESULT_SUCCESS || chmod(subfolder, FILE_IO_DIR_MODE) != 0)
    return RESULT_FILE_ERROR;

  char last[SENT_PATH_SIZE], clean[SENT_NAME_SIZE], file_name[SENT_PATH_SIZE], snapshot[SENT_PATH_SIZE];
  if (fs_last_component(source, last, sizeof last) != RESULT_SUCCESS || !last[0]) return RESULT_INVALID_PARAM;
  sent_file_name_sanitize(last, clean);
  snprintf(file_name, sizeof file_name, "%s%s", SENT_SNAPSHOT_PREFIX, clean);
  if (!path_join(snapshot, subfolder, file_name)) return RESULT_INVALID_PARAM;

  CoreResult rc = copy_beside(source, snapshot, nullptr, watch);
  if (rc != RESULT_SUCCESS) return rc;
  // Hands back the resolved path and puts it through the same check archive_attachment uses, so a
  // path returned here is later recognised as a snapshot and not copied again.
  if (!fs_realpath_bounded(snapshot, snapshot_out, SENT_PATH_SIZE) || !sent_snapshot_path_check(guid, snapshot_out)) {
    snapshot_out[0] = '\0';
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult sent_archive(const uint8_t guid[16], const char* body, size_t body_length, const uint8_t* document,
                        size_t document_length, const char* const* attachment_paths, int attachment_count) {
  if (!archive_arguments_ok(guid, body, body_length, document, document_length, attachment_paths, attachment_count))
    return RESULT_INVALID_PARAM;
  char archive[SENT_PATH_SIZE];
  CoreResult rc = sent_archive_folder(guid, archive);
  if (rc == RESULT_ERROR) log_warn(LOG_GEN, "sent_archive: Client_Data path unavailable");
  if (rc != RESULT_SUCCESS) return rc;
  rc = ensure_folder(archive);
  if (rc != RESULT_SUCCESS) return rc;

  char path[SENT_PATH_SIZE];
  // An empty body or document writes no file at all; a missing file in the archive therefore
  // stands for empty content.
  if (body_length) {
    if (!path_join(path, archive, SENT_BODY_FILE)) return RESULT_INVALID_PARAM;
    rc = sent_file_write_atomic(path, body, body_length);
    if (rc != RESULT_SUCCESS) return rc;
  }
  if (document_length) {
    if (!path_join(path, archive, SENT_DOCUMENT_FILE)) return RESULT_INVALID_PARAM;
    rc = sent_file_write_atomic(path, document, document_length);
    if (rc != RESULT_SUCCESS) return rc;
  }
  for (int i = 0; i < attachment_count; i++) {
    // Stops at the first failure. Attachments handled before it keep their files and rows.
    rc = archive_attachment(guid, archive, attachment_paths[i], i + 1);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

void utf8_truncate_copy(const char* text, size_t length, char* out, size_t size) {
  if (!out || size == 0) return;
  if (!text || length == 0 || size == 1) {
    out[0] = '\0';
    return;
  }
  size_t cut = length;
  // Example: "aé" is the bytes 61 C3 A9. With size 3 the cut starts at 2, where A9 is a
  // continuation byte, and moves back to 1, so the result is "a" and not half a character.
  if (length > size - 1) {
    // Back over continuation bytes (10xxxxxx) so no character is split.
    cut = size - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  }
  memcpy(out, text, cut);
  out[cut] = '\0';
}

// ---------------------------------------------------------------------------
// Start-up sweep

namespace {

// A LIKE pattern matching the paths inside the archive folder of the send
// whose GUID is `hex`.
std::string archive_pattern(const char* hex) { return std::string("%" SENT_ARCHIVE_FOLDER "/") + hex + "/%"; }

// 1 when a message row, parent job or sent intent names the send, or an
// attachment row of another message points into its archive (a draft may
// keep using its snapshots); 0 when nothing does; -1 when the database
// cannot say. The send's own attachment rows do not count: sent_archive
// writes them before the send is queued, so a kill in between leaves them
// naming a send that nothing will ever run.
int send_named(sqlite3* db, const uint8_t guid[16], const char* hex) {
  SqlStmt stmt;
  // The SELECT always yields one row when it runs, so anything but SQLITE_ROW means the question
  // was not answered and must not be read as "nothing names it".
  if (sql_prepare_bound(db, &stmt,
                        "SELECT EXISTS(SELECT 1 FROM ombrix_emails WHERE email_id=?1) "
                        "OR EXISTS(SELECT 1 FROM ombrix_parent_jobs WHERE guid=?1) "
                        "OR EXISTS(SELECT 1 FROM ombrix_sent_intents WHERE guid=?1) "
                        "OR EXISTS(SELECT 1 FROM ombrix_attachments WHERE email_id<>?1 AND file_path LIKE ?2)",
                        SqlGuid{guid}, archive_pattern(hex).c_str()) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW)
    return -1;
  return sqlite3_column_int(stmt, 0) != 0 ? 1 : 0;
}

// The newest change time (seconds) of a leftover and, for a folder, of
// everything in it; INT64_MAX when it cannot be read (never old enough).
int64_t newest_change(const std::string& path, bool folder) {
  struct stat st;
  // lstat takes a symbolic link's own time and does not follow it to a file outside the folder.
  if (lstat(path.c_str(), &st) != 0) return INT64_MAX;
  int64_t newest = int64_t(st.st_mtime);
  if (!folder) return newest;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (lstat(it->path().c_str(), &st) != 0) return INT64_MAX;
    if (int64_t(st.st_mtime) > newest) newest = int64_t(st.st_mtime);
  }
  // An error during the walk ends the loop as well; without this test a half-read folder would be
  // judged by the part that was seen.
  return ec ? INT64_MAX : newest;
}

bool hex32(const char* text, size_t length) {
  if (length != 32) return false;
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The send GUID a leftover's name carries ("<32 hex>" for an archive folder,
// "<prefix><32 HEX>_<n>.tmp" for a compression temporary), or false.
bool leftover_guid(const char* name, const char* temp_prefix, bool folder, uint8_t guid[16], char hex[33]) {
  const char* digits = name;
  if (!folder) {
    const size_t p = strlen(temp_prefix);
    const size_t n = strlen(name);
    // The 6 stands for the shortest ending: '_', one digit and ".tmp". Testing the length before
    // the later comparisons keeps name + n - 4 and name[p + 32] inside the string.
    if (strncmp(name, temp_prefix, p) != 0 || n < p + 32 + 6 || strcmp(name + n - 4, ".tmp") != 0 ||
        name[p + 32] != '_')
      return false;
    for (size_t i = p + 33; i < n - 4; i++)
      if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
    digits = name + p;
  } else if (strlen(name) != 32) {
    return false;
  }
  if (!hex32(digits, 32)) return false;
  hex_decode(digits, guid, 16);
  // Encoding the bytes again gives the lower-case form that archive folders use, whatever case the
  // name had.
  hex_encode_lower(guid, 16, hex);
  return true;
}

// Removes the leftovers of `dir` older than `before`: every compression
// temporary (only the send call that made it reads it; a queued send keeps
// its own copy among its snapshots), and every archive folder nothing names,
// with its own attachment rows first (a folder left by a failed removal is
// taken at the next start; a row left pointing at nothing would never be).
int sweep_dir(sqlite3* db, const std::string& dir, const char* temp_prefix, bool folders, int64_t before) {
  // All names are gathered before anything is deleted, so the folder does not change while readdir
  // walks it.
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that does not exist or cannot be opened counts as nothing to remove, not as a
  // failure.
  if (!d) return 0;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    uint8_t guid[16];
    char hex[33];
    if (!leftover_guid(name.c_str(), temp_prefix, folders, guid, hex)) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // The entry must be of the expected kind, and a symbolic link is neither. An unreadable change
    // time arrives as INT64_MAX, is never below `before`, and so keeps the entry.
    if (lstat(path.c_str(), &st) != 0 || (folders ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) ||
        newest_change(path, folders) >= before)
      continue;
    if (folders) {
      const int named = send_named(db, guid, hex);
      // A database that cannot answer ends the sweep; going on could delete the archive of a send
      // still in use.
      if (named < 0) return -1;
      if (named) continue;
      SqlStmt rows;
      if (sql_prepare_bound(db, &rows, "DELETE FROM ombrix_attachments WHERE email_id=?1 AND file_path LIKE ?2",
                            SqlGuid{guid}, archive_pattern(hex).c_str()) != SQLITE_OK ||
          ombrix_db_step_retry(rows) != SQLITE_DONE)
        return -1;
    }
    std::error_code ec;
    if (folders) std::filesystem::remove_all(path, ec);
    // Only a removal that succeeded is counted; an entry that could not be removed is passed over
    // and the loop goes on.
    if (folders ? !ec : unlink(path.c_str()) == 0) {
      log_info(LOG_GEN, "Start-up sweep: removed %s left by an interrupted send", name.c_str());
      removed++;
    }
  }
  return removed;
}

}  // namespace

int sent_archive_sweep_leftovers(const char* temp_prefix, int64_t before) {
  // An empty prefix would match every name, leaving just the digits and the ending to tell a
  // temporary file from others.
  if (!temp_prefix || !temp_prefix[0]) return -1;
  sqlite3* db = ombrix_db_handle();
  if (!db) return -1;
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  if (!data[0]) return -1;
  // Held across both passes, so another thread using this lock cannot add a reference between the
  // check of a folder and its removal.
  MailDbLock hold;
  const int temps = sweep_dir(db, data, temp_prefix, false, before);
  if (temps < 0) return -1;
  const int folders = sweep_dir(db, std::string(data) + "/" SENT_ARCHIVE_FOLDER, temp_prefix, true, before);
  // A failure in the folder pass answers -1 even when temporary files were already removed, so -1
  // does not mean that nothing changed.
  return folders < 0 ? -1 : temps + folders;
}
