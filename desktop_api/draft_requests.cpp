#include "desktop_api/draft_requests.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_settings.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_drafts.h"
#include "desktop_api/inproc_message.h"
#include "desktop_api/mailbox_text.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_store.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

constexpr const char* kSaveArgs = "save draft args";
constexpr const char* kUpdateArgs = "update draft args";
constexpr const char* kUpdateFailed = "update draft failed";
constexpr const char* kNotPreserved = "Could not preserve the rich draft";
constexpr const char* kAttachmentsLost =
    "Draft not saved: could not preserve every attachment. Your message is kept in Compose.";
constexpr const char* kNotStaged = "Draft attachments could not be staged; the original draft is unchanged";
constexpr const char* kOriginalNotKept = "Could not preserve the original draft document";
constexpr const char* kDocumentNotUpdated = "The formatted draft could not be updated";
// The window says that the draft was not saved and where the message is.
constexpr const char* kSavePastLimit = "%s";
constexpr const char* kUpdatePastLimit = "%s; the original draft is unchanged";
constexpr const char* kSaveStopped = "The draft save was stopped";
constexpr const char* kUpdateStopped = "The draft save was stopped; the original draft is unchanged";
constexpr size_t kReasonSize = DESKTOP_API_MESSAGE_SIZE - 64;  // a refusal's words around its reason
constexpr uint8_t kFirstAttachmentType = 10;  // attachment n has file type 10 + n
constexpr int32_t kStoredAsFile = 1;          // storage mode: a file outside the database
constexpr size_t kPathLimit = 512;            // folder and copy paths stay shorter
constexpr size_t kRecipientsText = 1024;
constexpr int kFolderNumbers = 4 * API_DRAFT_ATTACHMENTS_MAX;  // "<document>.attach-<k>" tried for a new copy

#ifdef OMBRIX_FAILPOINTS
std::atomic<bool> g_fail_next_row_update{false};
#endif
FailpointHook g_failpoint;

bool admit(const DesktopApiContext* context, DesktopApiResult* result, const char* args, bool args_ok,
           DesktopApiCode* code, char* text, size_t text_size) {
  DesktopRequestRule rule = {args, DESKTOP_REQUEST_NEEDS_DB, nullptr, text, text_size};
  return desktop_request_admit(context, &rule, args_ok, result, code);
}

bool draft_args_ok(const ApiDraft* draft) {
  return draft != nullptr && draft->attachment_count >= 0 && draft->attachment_count <= API_DRAFT_ATTACHMENTS_MAX &&
         (draft->attachment_count == 0 || draft->attachments != nullptr);
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

// A malloc'd document built by the compose builder.
struct Document {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  ~Document() { free(bytes); }
};

// The To and Cc texts as "serial[:class]" lists.
struct Recipients {
  char to[kRecipientsText];
  char cc[kRecipientsText];
};

void normalise(const ApiDraft* draft, Recipients* out) {
  recipient_serials_text(or_empty(draft->to_text), out->to, sizeof out->to);
  recipient_serials_text(or_empty(draft->cc_text), out->cc, sizeof out->cc);
}

// Last path component; empty for a name that would leave the folder.
std::string attachment_name(const char* source) {
  if (source == nullptr) return std::string();
  const char* name = source;
  for (const char* p = source; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return std::string();
  return name;
}

// The new copies of one save or update: told to the caller's watch as one
// run of bytes, each copy held to the attachment limit (a file that grew
// past it since it was measured stops its copy).
struct CopyRun {
  const FsCopyWatch* caller = nullptr;
  uint64_t limit = 0;
  uint64_t total = 0;   // bytes of the sources, measured before the first copy
  uint64_t before = 0;  // bytes of the copies already made
  bool past_limit = false;
  bool stopped = false;
};

bool copy_chunk(void* context, uint64_t done, uint64_t) {
  CopyRun* run = static_cast<CopyRun*>(context);
  if (done > run->limit) {
    run->past_limit = true;
    return false;
  }
  const FsCopyWatch* caller = run->caller;
  if (caller != nullptr && caller->chunk != nullptr &&
      !caller->chunk(caller->context, run->before + done, std::max(run->total, run->before + done))) {
    run->stopped = true;
    return false;
  }
  failpoint_hook_pass(&g_failpoint, DRAFT_FAILPOINT_COPY_CHUNK);
  return true;
}

// Sets up the run of `watch` and measures the sources into run->total. A
// source past the attachment limit refuses the whole operation before
// anything is written: false, the refusal (`format` around the limit's
// words) in `result` and its code in *code. A source that cannot be measured
// is left to its copy, which then fails.
bool copy_run_begin(const ApiDraft* draft, const FsCopyWatch* watch, const char* format, CopyRun* run,
                    DesktopApiResult* result, DesktopApiCode* code) {
  run->caller = watch;
  run->limit = core_settings_max_attachment_bytes();
  for (int n = 0; n < draft->attachment_count; ++n) {
    struct stat st;
    if (draft->attachments[n] == nullptr || stat(draft->attachments[n], &st) != 0) continue;
    const uint64_t bytes = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (bytes > run->limit) {
      char reason[kReasonSize];
      core_attachment_limit_text(attachment_name(draft->attachments[n]).c_str(), run->limit, reason, sizeof reason);
      char refusal[DESKTOP_API_MESSAGE_SIZE];
      snprintf(refusal, sizeof refusal, format, reason);
      *code = desktop_api_result_set(result, 1, refusal);
      log_warn(LOG_GEN, "Draft refused: attachment %d holds %llu bytes, past the attachment limit of %llu bytes", n + 1,
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(run->limit));
      return false;
    }
    run->total += bytes;
  }
  return true;
}

// Copies one attachment into "<folder>/<name>" (the folder made first, the
// copy never replacing a file) and fills its row. False on any failure; a
// copy that was made is left in `row.file_path` for the caller to remove, a
// folder made for a copy that failed or was stopped is removed again (a
// stopped copy removes its own partial file).
bool stage_attachment(const uint8_t draft_id[16], const char* source, const std::string& folder, int n,
                      CopyRun* run, AttachmentRecord* row) {
  memset(row, 0, sizeof *row);
  std::string name = attachment_name(source);
  if (name.empty() || folder.size() >= kPathLimit) return false;
  std::string copy = folder + "/" + name;
  if (copy.size() >= kPathLimit || name.size() >= ATTACHMENT_NAME_SIZE) return false;
  bool made = false;
  if (file_io_make_dir(folder.c_str(), true, &made) != RESULT_SUCCESS) return false;
  bool existed = false;
  const FsCopyWatch watch{copy_chunk, run};
  if (fs_copy_file_noreplace_watched(source, copy.c_str(), &existed, &watch) != RESULT_SUCCESS || existed) {
    if (made) rmdir(folder.c_str());
    return false;
  }
  struct stat st;
  memcpy(row->email_id, draft_id, 16);
  row->file_type = static_cast<uint8_t>(kFirstAttachmentType + n);
  str_copy_trunc(row->name, name.c_str(), sizeof row->name);
  row->storage_mode = kStoredAsFile;
  str_copy_trunc(row->file_path, copy.c_str(), sizeof row->file_path);
  if (stat(copy.c_str(), &st) != 0) return false;
  row->size_bytes = static_cast<int64_t>(st.st_size);
  run->before += static_cast<uint64_t>(st.st_size);
  return true;
}

// Removes each staged copy and its folder once empty.
void remove_staged(std::vector<AttachmentRecord>* rows) {
  staged_files_remove(rows->data(), static_cast<int>(rows->size()));
  rows->clear();
}

bool starts_with(const char* text, const std::string& prefix) {
  return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

// True when `guid` names a message in the Drafts folder.
bool is_draft(const char* guid_hex) {
  EmailRecord message = {};
  if (inproc_message_get(guid_hex, &message) != INPROC_OK) return false;
  bool draft = message.folder == MAIL_FOLDER_DRAFTS;
  inproc_message_free(&message);
  return draft;
}

InprocResult update_row(const char* guid_hex, const DraftUpdateRequest* request) {
#ifdef OMBRIX_FAILPOINTS
  if (g_fail_next_row_update.exchange(false)) return INPROC_STORAGE_FAILED;
#endif
  return inproc_draft_update(guid_hex, request);
}

// The draft's attachments as they are before an update: its own copies
// ("<document>.attach-<...>/<name>") stay where they are when the update
// lists them again, so that every later open, save and send reads one place.
struct OwnedFiles {
  std::string prefix;             // "<document>.attach-"
  std::vector<std::string> used;  // folders of the old rows and of this update's copies
};

std::string folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
}

bool owned_copy(const OwnedFiles& owned, const AttachmentRecord& row) {
  return row.storage_mode == kStoredAsFile && starts_with(row.file_path, owned.prefix);
}

// The old row whose own copy `source` is, when that copy is still there.
const AttachmentRecord* kept_row(const OwnedFiles& owned, const AttachmentRecord* rows, int count, const char* source) {
  for (int i = 0; i < count; i++)
    if (owned_copy(owned, rows[i]) && strcmp(rows[i].file_path, source) == 0 && file_io_exists(source)) return &rows[i];
  return nullptr;
}

bool folder_empty(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  for (dirent* e; empty && (e = readdir(dir)) != nullptr;)
    empty = strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
  closedir(dir);
  return empty;
}

// The first "<document>.attach-<k>" that no row uses and that holds nothing.
std::string free_folder(OwnedFiles* owned) {
  for (int k = 0; k < kFolderNumbers; k++) {
    std::string folder = owned->prefix + std::to_string(k);
    bool used = false;
    for (const std::string& u : owned->used) used = used || u == folder;
    if (used || (file_io_exists(folder.c_str()) && !folder_empty(folder))) continue;
    owned->used.push_back(folder);
    return folder;
  }
  return std::string();
}

// Empty folders an earlier update left beside the document go.
void empty_folders_remove(const char* document_path) {
  const std::string folder = folder_of(document_path);
  const std::string stem = std::string(fs_basename(document_path)) + ".attach-";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  for (dirent* e; (e = readdir(dir)) != nullptr;)
    if (strncmp(e->d_name, stem.c_str(), stem.size()) == 0) names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string& name : names) rmdir((folder + "/" + name).c_str());  // only when empty
}

// The document as it was before the update, to put back on failure.
struct KeptDocument {
  bool existed = false;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  ~KeptDocument() { free(bytes); }
};

// False when a document is there but cannot be kept whole.
bool keep_document(const char* path, KeptDocument* kept) {
  if (!file_io_exists(path)) return true;
  kept->existed = true;
  return compose_file_read(path, &kept->bytes, &kept->length) == 1;
}

void restore_document(const uint8_t id[16], const char* path, const KeptDocument& kept) {
  if (kept.existed)
    kwix_document_save(id, kept.bytes, kept.length);
  else
    unlink(path);
}

// A file that grew past the attachment limit while it was copied.
DesktopApiCode past_limit(DesktopApiResult* result, const char* format, uint64_t limit) {
  char reason[kReasonSize], refusal[DESKTOP_API_MESSAGE_SIZE];
  core_attachment_limit_text("An attachment", limit, reason, sizeof reason);
  snprintf(refusal, sizeof refusal, format, reason);
  return desktop_api_result_set(result, 1, refusal);
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void draft_requests_test_fail_next_row_update() { g_fail_next_row_update.store(true); }
void draft_requests_test_set_failpoint(FailpointHookFn fn) { failpoint_hook_set(&g_failpoint, fn); }
#endif

void draft_files_remove(const uint8_t guid[16]) {
  char document_path[kPathLimit];
  if (guid == nullptr || kwix_document_path(guid, document_path, sizeof document_path) != 1) return;
  unlink(document_path);
  empty_folders_remove(document_path);
}

DesktopApiCode desktop_api_save_draft(DesktopApiContext* context, const ApiDraft* draft, uint8_t guid_out[16],
                                      int64_t* created_out, char* text, size_t text_size, DesktopApiResult* result) {
  return desktop_api_save_draft_watched(context, draft, guid_out, created_out, text, text_size, result, nullptr);
}

DesktopApiCode desktop_api_save_draft_watched(DesktopApiContext* context, const ApiDraft* draft, uint8_t guid_out[16],
                                              int64_t* created_out, char* text, size_t text_size,
                                              DesktopApiResult* result, const FsCopyWatch* watch) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, kSaveArgs, draft_args_ok(draft), &code, text, text_size)) return code;
  CopyRun run;
  if (!copy_run_begin(draft, watch, kSavePastLimit, &run, result, &code)) return code;
  Recipients recipients;
  normalise(draft, &recipients);
  Document document;
  char message[DESKTOP_API_MESSAGE_SIZE] = {};
  if (compose_build_kwix(or_empty(draft->subject), or_empty(draft->body), draft->styles, &document.bytes,
                         &document.length, message, sizeof message) != 1)
    return desktop_api_result_set(result, 1, message);

  DraftSaveRequest request = {draft->subject, draft->body, recipients.to, recipients.cc};
  DraftSaveResult saved = {};
  InprocResult rc = inproc_draft_save(&request, &saved);
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "save draft failed");
  char id_hex[33];
  guid_to_hex(saved.draft_id, id_hex);
  if (kwix_document_save(saved.draft_id, document.bytes, document.length) != 1) {
    inproc_draft_delete(id_hex);
    return desktop_api_result_set(result, 6, kNotPreserved);
  }

  char document_path[kPathLimit];
  bool ok = kwix_document_path(saved.draft_id, document_path, sizeof document_path) == 1;
  std::vector<AttachmentRecord> rows;
  for (int n = 0; ok && n < draft->attachment_count; ++n) {
    char folder[kPathLimit + 64];
    snprintf(folder, sizeof folder, "%s.attach-%d", document_path, n);
    AttachmentRecord row;
    ok = stage_attachment(saved.draft_id, draft->attachments[n], folder, n, &run, &row);
    if (row.file_path[0] != '\0') rows.push_back(row);
    ok = ok && attachment_replace_atomic(&row) == RESULT_SUCCESS;
  }
  if (!ok) {
    remove_staged(&rows);
    inproc_draft_delete(id_hex);
    if (run.stopped) {
      // Nothing of a stopped save stays: the user chose to leave it.
      draft_files_remove(saved.draft_id);
      return desktop_api_result_set(result, DESKTOP_API_CANCELLED, kSaveStopped);
    }
    if (run.past_limit) return past_limit(result, kSavePastLimit, run.limit);
    return desktop_api_result_set(result, 6, kAttachmentsLost);
  }
  if (guid_out != nullptr) memcpy(guid_out, saved.draft_id, 16);
  if (created_out != nullptr) *created_out = saved.saved_at;
  if (text != nullptr && text_size > 0) str_copy_trunc(text, "Draft saved", text_size);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_update_draft(DesktopApiContext* context, const char* guid_hex, const ApiDraft* draft,
                                        char* text, size_t text_size, DesktopApiResult* result) {
  return desktop_api_update_draft_watched(context, guid_hex, draft, text, text_size, result, nullptr);
}

DesktopApiCode desktop_api_update_draft_watched(DesktopApiContext* context, const char* guid_hex,
                                                const ApiDraft* draft, char* text, size_t text_size,
                                                DesktopApiResult* result, const FsCopyWatch* watch) {
  DesktopApiCode code = DESKTOP_API_OK;
  uint8_t id[16];
  bool args_ok = draft_args_ok(draft) && guid_text_parse_lenient(guid_hex, id) == INPROC_OK;
  if (!admit(context, result, kUpdateArgs, args_ok, &code, text, text_size)) return code;
  // Only a draft is ever written over: any other message keeps its document.
  if (!is_draft(guid_hex)) return desktop_api_result_set(result, 3, kUpdateFailed);
  CopyRun run;
  if (!copy_run_begin(draft, watch, kUpdatePastLimit, &run, result, &code)) return code;
  Document document;
  char message[DESKTOP_API_MESSAGE_SIZE] = {};
  if (compose_build_kwix(or_empty(draft->subject), or_empty(draft->body), draft->styles, &document.bytes,
                         &document.length, message, sizeof message) != 1)
    return desktop_api_result_set(result, 1, message);

  AttachmentRecord* old_rows = nullptr;
  int old_count = 0;
  char document_path[kPathLimit];
  if (attachment_list(id, &old_rows, &old_count) != RESULT_SUCCESS ||
      kwix_document_path(id, document_path, sizeof document_path) != 1) {
    attachment_list_free(old_rows, old_count);
    return desktop_api_result_set(result, 6, kNotStaged);
  }
  OwnedFiles owned;
  owned.prefix = std::string(document_path) + ".attach-";
  for (int i = 0; i < old_count; i++)
    if (owned_copy(owned, old_rows[i])) owned.used.push_back(folder_of(old_rows[i].file_path));
  std::vector<AttachmentRecord> rows;    // the draft's rows after the update
  std::vector<AttachmentRecord> staged;  // the copies this update made
  bool ok = true;
  for (int n = 0; ok && n < draft->attachment_count; ++n) {
    AttachmentRecord row;
    const AttachmentRecord* kept = kept_row(owned, old_rows, old_count, draft->attachments[n]);
    if (kept != nullptr) {
      row = *kept;
      row.data = nullptr;
      row.file_type = static_cast<uint8_t>(kFirstAttachmentType + n);
    } else {
      const std::string folder = free_folder(&owned);
      ok = !folder.empty() && stage_attachment(id, draft->attachments[n], folder, n, &run, &row);
      if (row.file_path[0] != '\0') staged.push_back(row);
    }
    if (ok) rows.push_back(row);
  }
  DesktopApiCode failure = DESKTOP_API_OK;
  KeptDocument kept;
  if (!ok && run.stopped) {
    failure = desktop_api_result_set(result, DESKTOP_API_CANCELLED, kUpdateStopped);
  } else if (!ok && run.past_limit) {
    failure = past_limit(result, kUpdatePastLimit, run.limit);
  } else if (!ok) {
    failure = desktop_api_result_set(result, 6, kNotStaged);
  } else if (!keep_document(document_path, &kept)) {
    failure = desktop_api_result_set(result, 6, kOriginalNotKept);
  } else if (kwix_document_save(id, document.bytes, document.length) != 1) {
    failure = desktop_api_result_set(result, 6, kDocumentNotUpdated);
  } else {
    Recipients recipients;
    normalise(draft, &recipients);
    static const AttachmentRecord kNoRows[1] = {};
    DraftUpdateRequest request = {draft->subject,
                                  draft->body,
                                  recipients.to,
                                  recipients.cc,
                                  rows.empty() ? kNoRows : rows.data(),
                                  static_cast<int32_t>(rows.size())};
    InprocResult rc = update_row(guid_hex, &request);
    if (rc != INPROC_OK) {
      restore_document(id, document_path, kept);
      failure = desktop_api_result_from_inproc(result, rc, kUpdateFailed);
    }
  }
  if (failure != DESKTOP_API_OK) {
    remove_staged(&staged);
    attachment_list_free(old_rows, old_count);
    return failure;
  }
  // The old copies the draft no longer lists go, and with them the folders
  // left empty.
  for (int i = 0; i < old_count; i++) {
    if (!owned_copy(owned, old_rows[i])) continue;
    bool listed = false;
    for (const AttachmentRecord& row : rows) listed = listed || strcmp(row.file_path, old_rows[i].file_path) == 0;
    if (!listed) unlink(old_rows[i].file_path);
  }
  attachment_list_free(old_rows, old_count);
  empty_folders_remove(document_path);
  if (text != nullptr && text_size > 0) str_copy_trunc(text, "Draft updated", text_size);
  return DESKTOP_API_OK;
}
