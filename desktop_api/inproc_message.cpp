/*
 * Serves message and attachment requests by turning the id text into a 16-byte GUID, calling the
 * mail database and translating its CoreResult into an InprocResult. Attachment rows become
 * AttachmentInfo entries with a cleaned name, a MIME type and an executable flag. Saving an
 * attachment goes further: the row is loaded, matched to its message, downloaded when it is still
 * on the servers, and copied into a newly created file. Records and lists handed out own heap
 * memory and go back through the matching free function, which also zeroes them.
 */
#include "desktop_api/inproc_message.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/key_coin.h"
#include "core/core_settings.h"
#include "core/file_io.h"
#include "core/platform.h"
#include "directory/mail_identity.h"
#include "mail/attachment_fetch.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/received_tells.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Atomic because the setter and a running save may be on different threads; null means nothing is
// called.
std::atomic<void (*)(const char*)> g_save_failure_hook{nullptr};
#endif

// The rows stand in id order, so an id from 0 to 5 is also the index of its row.
const InprocFolder kFolders[INPROC_FOLDER_COUNT] = {
    {0, "inbox"}, {1, "sent"}, {2, "drafts"}, {3, "trash"}, {4, "starred"}, {5, "archive"},
};

struct MimeType {
  const char* extension;
  const char* type;
};
const MimeType kMimeTypes[] = {
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};
// Written without the dot and compared without regard to case. A match only sets a flag in
// AttachmentInfo; it does not stop a save.
const char* const kExecutable[] = {"exe", "bat", "cmd", "scr", "vbs", "pif", "com",
                                   "js",  "wsf", "msi", "dll", "ps1", "reg"};

// The result is never null: an empty or unknown extension gets the general binary type.
const char* mime_type_of(const char* extension) {
  for (const MimeType& m : kMimeTypes) {
    if (strcasecmp(extension, m.extension) == 0) return m.type;
  }
  return "application/octet-stream";
}

bool is_executable(const char* extension) {
  if (extension[0] == '\0') return false;
  for (const char* e : kExecutable) {
    if (strcasecmp(extension, e) == 0) return true;
  }
  return false;
}

// The parameter is unsigned so that UTF-8 bytes from 128 up are kept; as negative chars they would
// fall under the c < 32 test. That test also catches 0, which strchr would otherwise find as the
// end of its list.
bool name_char_dropped(unsigned char c) {
  return c < 32 || c == 127 || strchr("\\/:*?\"<>|", c) != nullptr;
}

// The last path part without characters a file name must not carry and
// without ".." pairs.
void name_clean(const char* row_name, char out[ATTACHMENT_INFO_NAME_SIZE]) {
  const std::string name(row_name, strnlen(row_name, ATTACHMENT_INFO_NAME_SIZE - 1));
  const size_t cut = name.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  size_t n = 0;
  for (size_t i = 0; i < last.size() && n < ATTACHMENT_INFO_NAME_SIZE - 1; i++) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    // Both dots of a pair go, so "report..pdf" becomes "reportpdf", while "a...b" keeps its third
    // dot and becomes "a.b".
    if (c == '.' && i + 1 < last.size() && last[i + 1] == '.') {
      i++;
      continue;
    }
    if (name_char_dropped(c)) continue;
    out[n++] = char(c);
  }
  out[n] = '\0';
  // A name made up only of dropped characters, such as "::**", still needs something to show. A
  // row with an empty name stays empty.
  if (n == 0 && !name.empty()) str_copy_trunc(out, "unnamed", ATTACHMENT_INFO_NAME_SIZE);
}

InprocResult id_parse(const char* id, uint8_t guid[16]) { return guid_text_parse_checked(id, guid); }

// A request's first steps: *out cleared, then the message id read.
template <typename Out>
InprocResult clear_and_parse(const char* id, Out* out, uint8_t guid[16]) {
  // The output is zeroed before the id is read, so after a bad id the caller holds an empty struct
  // and no stale pointers. Out must be a plain struct, since memset overwrites all of it.
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  return id_parse(id, guid);
}

// Character comparison that reads a backslash of the destination as a slash
// and lets a backslash of the stored path match either.
bool same_spelling(const char* destination, const char* stored) {
  size_t i = 0;
  for (; destination[i] != '\0' && stored[i] != '\0'; i++) {
    const char d = destination[i] == '\\' ? '/' : destination[i];
    const char s = stored[i];
    // d was already turned into a slash above, so a stored backslash matches either slash in the
    // destination.
    if (s == '\\' ? (d != '/' && d != '\\') : d != s) return false;
  }
  // Both texts must end together; otherwise "/a/b" would match "/a/bc".
  return destination[i] == '\0' && stored[i] == '\0';
}

// True when writing the destination would write the stored file: the same
// text, the same real path (through "/./", "..", links of its folder), or an
// existing file that is the stored file under another name.
bool names_stored_file(const char* destination, const char* stored) {
  // The text comparison comes first because it needs neither file to exist, and it is the only one
  // of the three checks that understands backslashes.
  if (same_spelling(destination, stored)) return true;
  char stored_real[PATH_MAX];
  const bool stored_known = realpath(stored, stored_real) != nullptr;
  const std::string dest(destination);
  // The destination usually does not exist yet, so realpath can resolve only its folder, and the
  // last part is added back afterwards. The path must contain a slash, which the caller ensures by
  // accepting absolute paths only. For "/x.pdf" the slash is at 0 and the folder is "/".
  const size_t slash = dest.rfind('/');
  const std::string folder = slash == 0 ? "/" : dest.substr(0, slash);
  const std::string last = dest.substr(slash + 1);
  char folder_real[PATH_MAX];
  if (stored_known && realpath(folder.c_str(), folder_real) != nullptr) {
    std::string resolved(folder_real);
    if (resolved != "/") resolved += "/";
    resolved += last;
    if (resolved == stored_real) return true;
  }
  struct stat d, s;
  // Device and inode together identify a file, which finds hard links. stat also follows a link at
  // the destination, so a symbolic link to the stored file is recognised too.
  if (stat(destination, &d) == 0 && stat(stored, &s) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) {
    return true;
  }
  return false;
}

// Copies in chunks into a descriptor that stays open and belongs to the caller. The code tells the
// failing side: INPROC_STORAGE_FAILED for reading, memory or the size limit,
// INPROC_SEND_PREPARE_FAILED for writing. The total counts bytes read, so it equals the bytes
// written only on INPROC_OK.
InprocResult copy_file_into(const char* stored, int out_fd, int64_t* written_out) {
  const int in = open(stored, O_RDONLY | O_CLOEXEC);
  if (in < 0) return INPROC_NOT_FOUND;
  const uint64_t max_bytes = core_settings_max_attachment_bytes();
  uint8_t* buffer = static_cast<uint8_t*>(malloc(ATTACHMENT_COPY_CHUNK));
  InprocResult rc = buffer == nullptr ? INPROC_STORAGE_FAILED : INPROC_OK;
  uint64_t total = 0;
  while (rc == INPROC_OK) {
    const ssize_t n = read(in, buffer, ATTACHMENT_COPY_CHUNK);
    // A read interrupted by a signal has moved no data and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = INPROC_STORAGE_FAILED;
    if (n <= 0) break;
    total += uint64_t(n);
    // The limit is applied to the bytes really read, not to the size in the row, and the chunk
    // that crosses it is not written.
    if (total > max_bytes) rc = INPROC_STORAGE_FAILED;
    else if (!file_io_write_all(out_fd, buffer, size_t(n))) rc = INPROC_SEND_PREPARE_FAILED;
  }
  free(buffer);
  close(in);
  *written_out = int64_t(total);
  return rc;
}

// Fetches the attachment through the configured transport, then replaces *row with a fresh read
// from the database, because the old copy still describes the state before the download.
InprocResult download_from_servers(const uint8_t guid[16], AttachmentRecord* row) {
  const InprocPaths* paths = inproc_paths();
  if (paths->transport == nullptr) return INPROC_NO_TRANSPORT;
  EncryptionKeyCoin key{};
  mail_identity_get(paths->wallets[0] != '\0' ? paths->wallets : nullptr, &key, nullptr);
  char error[256] = "";
  const CoreResult rc = receive_attachment_task(guid, row->file_type, paths->transport, paths->mail_wallet, &key,
                                                row->attachment_id, error, sizeof error, false);
  // The key is wiped before the result is looked at, so the failure returns below do not leave it
  // on the stack.
  encryption_key_result_clear(&key);
  if (rc == RESULT_NOT_FOUND) return INPROC_NOT_FOUND;
  if (rc != RESULT_SUCCESS) return INPROC_DOWNLOAD_FAILED;
  // The id is kept aside because the memset below erases it, and the row's data is freed first
  // because its pointer is erased as well.
  const int64_t id = row->attachment_id;
  attachment_free_data(row);
  memset(row, 0, sizeof *row);
  return attachment_get(id, row) == RESULT_SUCCESS ? INPROC_OK : INPROC_STORAGE_FAILED;
}

// Checks the source completely before creating the destination, so a missing or empty source path,
// missing data or a destination that is the stored file leaves nothing new on disk. Modes 1 and 2
// read from file_path, other modes from the data in the row.
InprocResult save_row(const AttachmentRecord* row, const char* destination, int64_t* written) {
  const bool from_file = row->storage_mode == 1 || row->storage_mode == 2;
  if (from_file) {
    if (row->file_path[0] == '\0') return INPROC_STORAGE_FAILED;
    // This must come before the exclusive create, which would report the stored file as
    // INPROC_DESTINATION_EXISTS instead.
    if (names_stored_file(destination, row->file_path)) return INPROC_SEND_PREPARE_FAILED;
    const int probe = open(row->file_path, O_RDONLY | O_CLOEXEC);
    if (probe < 0) return INPROC_NOT_FOUND;
    close(probe);
  } else if (row->data == nullptr || row->data_length == 0) {
    return INPROC_NOT_FOUND;
  }
  // Exclusive create: a file, folder or link already there is someone
  // else's and is never truncated, followed or removed.
  const int fd = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? INPROC_DESTINATION_EXISTS : INPROC_SEND_PREPARE_FAILED;
  struct stat created;
  // Remembers which file was created, for the clean-up below. If fstat fails, a failed copy is
  // left in place, because its identity could not be proved.
  const bool created_known = fstat(fd, &created) == 0;
  InprocResult rc = INPROC_OK;
  if (from_file) {
    rc = copy_file_into(row->file_path, fd, written);
  } else if (file_io_write_all(fd, row->data, size_t(row->data_length))) {
    *written = int64_t(row->data_length);
  } else {
    rc = INPROC_SEND_PREPARE_FAILED;
  }
  // close stands first in the condition so that it runs after a failed copy too. It can report a
  // write error that came late, but an earlier error code is kept.
  if (close(fd) != 0 && rc == INPROC_OK) rc = INPROC_SEND_PREPARE_FAILED;
  // An empty result counts as a failure, so a stored file of 0 bytes ends with the new destination
  // removed.
  if (rc == INPROC_OK && *written == 0) rc = INPROC_STORAGE_FAILED;
  if (rc != INPROC_OK) {
#ifdef OMBRIX_FAILPOINTS
    if (void (*hook)(const char*) = g_save_failure_hook.load()) hook(destination);
#endif
    // Remove the name only while it still is the file created above.
    struct stat now;
    // lstat looks at the name itself, so a link that has taken the place is compared as a link and
    // not as the file it points to.
    if (created_known && lstat(destination, &now) == 0 && now.st_dev == created.st_dev &&
        now.st_ino == created.st_ino) {
      unlink(destination);
    }
  }
  return rc;
}

}  // namespace

InprocResult inproc_message_get(const char* id, EmailRecord* out) {
  uint8_t guid[16];
  const InprocResult parsed = clear_and_parse(id, out, guid);
  if (parsed != INPROC_OK) return parsed;
  const CoreResult rc = email_get(guid, out);
  if (rc == RESULT_SUCCESS) return INPROC_OK;
  // Frees whatever the failed read may have put into the record and zeroes it.
  inproc_message_free(out);
  return rc == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
}

void inproc_message_free(EmailRecord* message) {
  if (message == nullptr) return;
  email_record_free_body(message);
  memset(message, 0, sizeof *message);
}

InprocResult inproc_message_trash(const char* id) {
  uint8_t guid[16];
  if (guid_text_parse_lenient(id, guid) != INPROC_OK) return INPROC_BAD_ARGUMENT;
  const CoreResult moved = email_move_to_trash(guid);
  if (moved == RESULT_SUCCESS) return INPROC_OK;
  // Only a message that does not exist leads on to the notifications; a database error must not be
  // taken for a missing message.
  if (moved != RESULT_NOT_FOUND) return INPROC_STORAGE_FAILED;
  const CoreResult told = tell_trash_by_guid(guid);
  if (told == RESULT_SUCCESS) return INPROC_OK;
  return told == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
}

InprocResult inproc_message_delete(const char* id) {
  uint8_t guid[16];
  if (guid_text_parse_lenient(id, guid) != INPROC_OK) return INPROC_BAD_ARGUMENT;
  const CoreResult rc = email_delete_permanent(guid);
  if (rc == RESULT_SUCCESS) return INPROC_OK;
  // The GUID is well formed at this point; this is the answer for a message that is not in Trash.
  if (rc == RESULT_INVALID_PARAM) return INPROC_BAD_ARGUMENT;
  return rc == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
}

InprocResult inproc_message_list(int folder, int limit, int offset, const EmailQuery* query, InprocMessageList* out) {
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  memset(out, 0, sizeof *out);
  // An unknown folder is not an error: 7, for example, lists Drafts.
  if (folder < -1 || folder > 5) folder = 2;
  EmailRecord* rows = nullptr;
  int count = 0;
  CoreResult rc;
  // In this branch limit and offset are ignored; only the query is handed on. A query given with
  // another folder is ignored in turn.
  if (folder == -1 && query != nullptr) {
    int total = 0;
    rc = ombrix_db_email_query(query, &rows, &count, &total);
    out->folder_total = total;
  } else {
    rc = email_list_sorted(folder, limit, offset, EMAIL_SORT_NEWEST, &rows, &count);
    out->folder_total = email_count_folder(folder);
  }
  if (rc != RESULT_SUCCESS) {
    // The folder total was set before the result was checked, so it is cleared again here.
    memset(out, 0, sizeof *out);
    return rc == RESULT_INVALID_PARAM ? INPROC_BAD_ARGUMENT : INPROC_STORAGE_FAILED;
  }
  out->rows = rows;
  out->count = count;
  out->unread_total = email_count_unread();
  return INPROC_OK;
}

void inproc_message_list_free(InprocMessageList* list) {
  if (list == nullptr) return;
  email_list_free(list->rows, list->count);
  memset(list, 0, sizeof *list);
}

// The table is static and must not be freed; count_out may be null.
const InprocFolder* inproc_folder_table(int* count_out) {
  if (count_out != nullptr) *count_out = INPROC_FOLDER_COUNT;
  return kFolders;
}

InprocResult inproc_folder_counts(FolderCounts* out) {
  if (out == nullptr) return INPROC_BAD_ARGUMENT;
  return folder_counts(out) == RESULT_SUCCESS ? INPROC_OK : INPROC_STORAGE_FAILED;
}

namespace {

// The size of the file the user gets: a compressed attachment still on the
// servers is stored smaller than it is inflated on download.
int64_t user_file_size(const AttachmentRecord* row) {
  // With 400 bytes stored and an original size of 1000, the answer is 1000 while the file is on
  // the servers. In the other storage modes size_bytes is used as it stands.
  const bool inflates = row->storage_mode == ATTACHMENT_NOT_DOWNLOADED &&
                        row->comp_algo == ATTACHMENT_COMPRESSION_DEFLATE && row->comp_original_size > 0;
  return inflates ? row->comp_original_size : row->size_bytes;
}

bool ends_with_nocase(const char* text, const char* end) {
  // The length test keeps the pointer inside the text: "pdf" is shorter than ".pdf" and is refused
  // before any subtraction.
  const size_t n = strlen(text), m = strlen(end);
  return n >= m && strcasecmp(text + n - m, end) == 0;
}

// A row that keeps its name without the extension (a Sent copy's) gets it
// back, so the file is saved under the name it was sent with. "bin" stands
// for no extension as well: it is added only when the stored file has it.
void extension_restore(const AttachmentRecord* row, char name[ATTACHMENT_INFO_NAME_SIZE]) {
  if (name[0] == '\0' || row->name[0] == '\0' || row->extension[0] == '\0') return;
  char dotted[sizeof row->extension + 1];
  snprintf(dotted, sizeof dotted, ".%s", row->extension);
  if (ends_with_nocase(row->name, dotted)) return;  // the stored name has it, cleaned or not
  if (strcasecmp(row->extension, "bin") == 0 && !ends_with_nocase(row->file_path, dotted)) return;
  const size_t used = strlen(name);
  // An extension that does not fit is left out whole rather than cut. The extra byte copied is the
  // terminator.
  if (used + strlen(dotted) < ATTACHMENT_INFO_NAME_SIZE) memcpy(name + used, dotted, strlen(dotted) + 1);
}

}  // namespace

// The order matters: the MIME type and the flag are derived from the extension already copied to
// out, and extension_restore works on the cleaned name. The entry holds copies only, so the row
// can be freed afterwards.
void attachment_info_from_row(const AttachmentRecord* row, AttachmentInfo* out) {
  if (row == nullptr || out == nullptr) return;
  memset(out, 0, sizeof *out);
  out->attachment_id = row->attachment_id;
  out->file_type = row->file_type;
  str_copy_trunc(out->extension, row->extension, sizeof out->extension);
  out->size = user_file_size(row);
  out->storage_mode = row->storage_mode;
  str_copy_trunc(out->stored_path, row->file_path, sizeof out->stored_path);
  name_clean(row->name, out->name);
  extension_restore(row, out->name);
  str_copy_trunc(out->mime_type, mime_type_of(out->extension), sizeof out->mime_type);
  out->executable = is_executable(out->extension) ? 1 : 0;
}

InprocResult inproc_attachment_list(const char* id, AttachmentInfoList* out) {
  uint8_t guid[16];
  const InprocResult parsed = clear_and_parse(id, out, guid);
  if (parsed != INPROC_OK) return parsed;
  AttachmentRecord* rows = nullptr;
  int count = 0;
  if (attachment_list(guid, &rows, &count) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  // A message without attachments is a success with null entries and count 0.
  if (count > 0) {
    out->entries = static_cast<AttachmentInfo*>(calloc(size_t(count), sizeof(AttachmentInfo)));
    if (out->entries == nullptr) {
      attachment_list_free(rows, count);
      return INPROC_STORAGE_FAILED;
    }
  }
  for (int i = 0; i < count; i++) attachment_info_from_row(&rows[i], &out->entries[i]);
  out->count = count;
  attachment_list_free(rows, count);
  return INPROC_OK;
}

void inproc_attachment_list_free(AttachmentInfoList* list) {
  if (list == nullptr) return;
  free(list->entries);
  memset(list, 0, sizeof *list);
}

InprocResult inproc_attachment_save_to(const char* id, int64_t attachment_id, const char* destination,
                                       AttachmentSaveResult* out) {
  // The length limit lets saved_path hold the destination uncut: 511 characters and the
  // terminator.
  if (out == nullptr || attachment_id <= 0 || destination == nullptr || destination[0] != '/' ||
      strlen(destination) >= ATTACHMENT_INFO_PATH_SIZE) {
    return INPROC_BAD_ARGUMENT;
  }
  uint8_t guid[16];
  const InprocResult parsed = clear_and_parse(id, out, guid);
  if (parsed != INPROC_OK) return parsed;
  AttachmentRecord row{};
  const CoreResult got = attachment_get(attachment_id, &row);
  if (got != RESULT_SUCCESS) return got == RESULT_NOT_FOUND ? INPROC_NOT_FOUND : INPROC_STORAGE_FAILED;
  // An attachment id alone finds a row of any message, so the owner is compared before anything is
  // downloaded or written.
  InprocResult rc = memcmp(row.email_id, guid, 16) == 0 ? INPROC_OK : INPROC_FOREIGN_ATTACHMENT;
  if (rc == INPROC_OK && row.storage_mode == 2) rc = download_from_servers(guid, &row);
  if (rc == INPROC_OK) {
    // Filled after the download so that it shows the reloaded row. If the save then fails, info
    // and saved_path stay filled and bytes_written stays 0.
    attachment_info_from_row(&row, &out->info);
    str_copy_trunc(out->saved_path, destination, sizeof out->saved_path);
    int64_t written = 0;
    rc = save_row(&row, destination, &written);
    if (rc == INPROC_OK) out->bytes_written = written;
  }
  attachment_free_data(&row);
  return rc;
}

#ifdef OMBRIX_FAILPOINTS
void inproc_attachment_save_test_set_failure_hook(void (*hook)(const char* destination)) {
  g_save_failure_hook.store(hook);
}
#endif
