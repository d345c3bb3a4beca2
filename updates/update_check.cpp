/*
 * Finds out whether a newer release is published, downloads and stages it, and keeps the small
 * text files that say what is staged and what was rolled back. A check reads the staged record
 * first, then a manifest agreed on by consensus, and falls back to the plain version publication
 * when the manifest decides nothing. A download starts from the version publication and then
 * follows either the component path or the legacy path, depending on the kind of manifest. A
 * client package is entered in the current-update file only after its files are in place, and the
 * reader tests that record again before offering it. The progress values are shared between
 * threads under one mutex.
 */
#include "updates/update_check.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/file_line.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"
#include "updates/component_record.h"
#include "updates/install_plan.h"
#include "updates/platform_file.h"
#include "updates/update_json.h"
#include "updates/update_recovery.h"
#include "updates/version.h"

namespace {

// Texts the GUI shows.
#define MSG_UP_TO_DATE "Ombrix is up to date"
#define MSG_NEWER "A newer Ombrix version is available"
#define MSG_STAGED_READY "A verified Ombrix update is ready to install"
// Used as a printf format by note_rolled_back; the one %s takes the version.
#define MSG_UNDONE "Update %s could not start and was undone"
#define MSG_NO_MANIFEST "no component manifest published"
#define MSG_COMPONENTS_AVAILABLE "Component updates are available"
#define MSG_COMPONENTS_CURRENT "Ombrix components are up to date"
#define MSG_COMPONENTS_INVALID "Component manifest or installed inventory failed validation"
#define MSG_STAGED_OFFLINE "A staged update is ready; update servers are unavailable"
#define MSG_OFFLINE "Could not reach update servers"

// The single member a version publication's JSON object may have; its value is the release date.
#define PUBLICATION_MEMBER "linux-tar-gz"
// Written to the current-update file, but current_update_read does not look at this key.
#define PLATFORM_LINE "platform=exe"
// The reader compares the value with "2", so this text and that comparison must change together.
#define COMPONENT_PLAN_LINE "component_plan=2"

// Longest accepted lines without the NUL; buffers are one byte larger. A longer line is skipped
// whole, not cut.
enum : size_t { CURRENT_LINE_MAX = 8191, FAILED_LINE_MAX = 255 };

// ---------------------------------------------------------------------------
// Progress

std::mutex g_progress_mutex;
// -1 means that no component is in progress; update_progress_poll tests for >= 0.
int32_t g_progress_component = -1;
uint64_t g_progress_done = 0;
uint64_t g_progress_total = 0;
// Stays set once requested, until a poll with a negative request clears it. Progress reports leave
// it alone.
bool g_progress_cancel = false;

// ---------------------------------------------------------------------------
// Small helpers

void set_result(UpdateResult* result, int32_t code, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A null result is accepted, so callers may leave it out. A message that is too long is cut to the
// size of the field.
void set_result(UpdateResult* result, int32_t code, const char* format, ...) {
  if (result == nullptr) return;
  result->code = code;
  va_list args;
  va_start(args, format);
  vsnprintf(result->message, sizeof result->message, format, args);
  va_end(args);
}

// Builds the path of the updates folder, or of a file in it when a name is given. A path that does
// not fit gives false instead of a shortened path.
bool updates_path(const char* data_folder, const char* name, char* out, size_t size) {
  char updates[UPDATE_FILE_PATH_MAX + 1];
  if (path_join(updates, sizeof updates, data_folder, UPDATE_FOLDER_NAME) != 0) return false;
  if (name == nullptr) {
    // Equality is refused too, because the NUL needs a byte of its own.
    if (strlen(updates) >= size) return false;
    memcpy(out, updates, strlen(updates) + 1);
    return true;
  }
  return path_join(out, size, updates, name) == 0 && strlen(out) <= UPDATE_FILE_PATH_MAX;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 2024 and 2000 are leap years; 1900 is not, being divisible by 100 but not by 400.
bool leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// "YYYY-MM-DD", a real calendar day of a year other than 0000.
bool date_text_ok(const char* text, size_t length) {
  // The length is tested first, so the fixed positions read below exist.
  if (length != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return false;
  const unsigned year = (text[0] - '0') * 1000u + (text[1] - '0') * 100u + (text[2] - '0') * 10u + (text[3] - '0');
  const unsigned month = (text[5] - '0') * 10u + (text[6] - '0');
  const unsigned day = (text[8] - '0') * 10u + (text[9] - '0');
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be known to be 1 to 12 before it indexes kDays.
  if (year == 0 || month < 1 || month > 12 || day < 1) return false;
  // For "2023-02-29" the last day is 28 and the date is refused; for "2024-02-29" it is 29 and the
  // date passes.
  const unsigned last = kDays[month - 1] + (month == 2 && leap_year(year) ? 1 : 0);
  return day <= last;
}

// Adapts the publication check to the validator signature. The check also shortens an accepted
// body in place to the bare date.
bool version_validator(char* body, size_t length, void* user) {
  (void)user;
  return update_version_publication_check(body, length) == 1;
}

// Fetches a publication by consensus (ask 3, need 2). True with the text.
bool fetch_publication(const char* name, ConsensusValidatorFn validator, const char* unpublished_label,
                       std::string* out, bool* unpublished) {
  ConsensusOptions options{};
  options.ask_count = 3;
  options.need_count = 2;
  options.validator = validator;
  // The options hold a pointer to this local, so it has to live until the fetch has returned.
  int32_t flag = 0;
  // Label and flag are set as a pair; without a label the flag stays 0 and the caller is told
  // false.
  if (unpublished_label != nullptr) {
    options.unpublished_label = unpublished_label;
    options.unpublished_flag = &flag;
  }
  char* body = nullptr;
  const CoreResult rc = consensus_fetch(name, &options, &body);
  if (unpublished != nullptr) *unpublished = flag != 0;
  // The body may be null or set on failure; free accepts both.
  if (rc != RESULT_SUCCESS || body == nullptr) {
    free(body);
    return false;
  }
  // Copies up to the first NUL, after which the fetched buffer can be released.
  out->assign(body);
  free(body);
  return true;
}

// Gives the bare date text. An empty answer counts as no answer, so callers need not test for it.
bool fetch_latest_version(std::string* latest) {
  return fetch_publication(CONSENSUS_PUB_CLIENT_VERSION, version_validator, nullptr, latest, nullptr) &&
         !latest->empty();
}

bool manifest_validator(char* body, size_t length, void* user) {
  (void)user;
  return update_manifest_publication_check(body, length) == 1;
}

// A text that goes to the component path rather than the legacy reader.
bool is_component_text(const std::string& text) {
  // Empty and oversized texts count as component texts, so the legacy reader is not given them.
  // The kind is asked only for texts of 1 to UPDATE_MANIFEST_MAX_BYTES bytes.
  return text.empty() || text.size() > UPDATE_MANIFEST_MAX_BYTES ||
         update_manifest_kind(text.c_str(), text.size()) != 0;
}

// Latest starts equal to current, so a status that no later step fills does not announce a newer
// version.
void status_init(UpdateStatus* status) {
  memset(status, 0, sizeof *status);
  str_copy_trunc(status->program, UPDATE_PROGRAM_NAME, sizeof status->program);
  str_copy_trunc(status->current_version, OMBRIX_CLIENT_VERSION, sizeof status->current_version);
  str_copy_trunc(status->latest_version, OMBRIX_CLIENT_VERSION, sizeof status->latest_version);
}

// Cuts at the last separator of either kind: "a/b\c" gives "a/b". A path without a separator, or a
// folder that does not fit with its NUL, gives false.
bool folder_of(const char* path, char* out, size_t size) {
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  if (slash == nullptr || (size_t)(slash - path) >= size) return false;
  memcpy(out, path, slash - path);
  out[slash - path] = '\0';
  return true;
}

// ---------------------------------------------------------------------------
// Verified download of one file

struct VerifiedDownload {
  int fd;
  // Created and freed by update_download_verified_file; the chunk callback only feeds it.
  Sha256Ctx* sha;
  uint64_t written;
  // Written never goes above this value, which keeps the subtraction in verified_chunk from
  // wrapping.
  uint64_t limit;
  // Records a failed write or hash step, so the result does not rest on the transfer's return code
  // alone.
  bool failed;
};

// Stream callback: 1 goes on, 0 stops the transfer.
int verified_chunk(void* user, const uint8_t* bytes, size_t length) {
  VerifiedDownload* d = static_cast<VerifiedDownload*>(user);
  // Compares with the room that is left, since a sum could overflow. With a limit of 100 and 90
  // written, a chunk of 11 is refused and one of 10 passes.
  if (length > d->limit - d->written) return 0;
  // The same bytes go to the file and to the hash, so the digest can be taken without reading the
  // file back.
  if (!file_io_write_all(d->fd, bytes, length) || sha256_ctx_update(d->sha, bytes, length) != RESULT_SUCCESS) {
    d->failed = true;
    return 0;
  }
  d->written += length;
  return 1;
}

// ---------------------------------------------------------------------------
// Legacy client download steps

#define MSG_BAD_NAME "update manifest version or filename is invalid"

// The name is joined to a folder and added to a URL, so separators, ':' and ".." are refused. Five
// characters is the shortest form, as in "a.exe"; the ending may be in either case.
bool package_name_ok(const char* name) {
  const size_t n = strlen(name);
  if (n < 5 || strstr(name, "..") != nullptr || strpbrk(name, "/\\:") != nullptr) return false;
  return strcasecmp(name + n - 4, ".exe") == 0;
}

// What a failed download leaves: nothing of the staging folder.
void remove_download_folder(const char* folder, const char* package_name) {
  // The files a legacy download can have put there. Those not yet written make unlink fail, which
  // is ignored.
  const char* names[] = {package_name, COMPONENT_SERVER_PROGRAM, COMPONENT_SUPERVISOR_PROGRAM,
                         UPDATE_SERVER_RECEIPT_FILE};
  for (const char* name : names) {
    char path[UPDATE_TXN_PATH_SIZE];
    if (name != nullptr && path_join(path, sizeof path, folder, name) == 0) unlink(path);
  }
  // Removes the folder only if it is empty, so an unexpected file keeps it in place.
  rmdir(folder);
}

struct LegacyDownload {
  // These three pointers are borrowed from the arguments of legacy_download and must outlive the
  // struct.
  const char* data_folder;
  const LegacyManifest* manifest;
  const std::string* latest;
  // Site root that the manifest's download base must begin with; the server programs are fetched
  // from below it.
  char root[UPDATE_URL_SIZE];
  char folder[UPDATE_TXN_PATH_SIZE];
  char package_path[UPDATE_TXN_PATH_SIZE];
  // Set from the bytes received, and later written to the current-update file.
  uint64_t package_size;
};

bool download_package(LegacyDownload* d) {
  const LegacyManifest& m = *d->manifest;
  char url[UPDATE_STAGING_URL_MAX];
  const size_t base_length = strlen(m.download_base);
  // Adds a slash only where the base lacks one, so "x" and "x/" both lead to "x/a.exe".
  const char* slash = base_length > 0 && m.download_base[base_length - 1] == '/' ? "" : "/";
  int n = snprintf(url, sizeof url, "%s%s%s", m.download_base, slash, m.filename);
  // A result as long as the buffer means the URL was cut, and a cut URL must not be requested.
  if (n < 0 || (size_t)n >= sizeof url) return false;
  if (path_join(d->package_path, sizeof d->package_path, d->folder, m.filename) != 0) return false;
  const HttpTimeouts timeouts{UPDATE_DOWNLOAD_TIMEOUT_S, UPDATE_DOWNLOAD_CONNECT_TIMEOUT_S};
  return update_download_verified_file(url, &timeouts, d->package_path, m.sha256, m.size, &d->package_size) == 1;
}

// Downloads both server programs from "bin/"; false names the failed one.
bool download_server_programs(LegacyDownload* d, std::string* receipt, const char** failed) {
  // Names and digests are paired by index; both arrays must keep the same order.
  const char* names[COMPONENT_SERVER_FILE_COUNT] = {COMPONENT_SERVER_PROGRAM, COMPONENT_SUPERVISOR_PROGRAM};
  const char* digests[COMPONENT_SERVER_FILE_COUNT] = {d->manifest->server_sha256, d->manifest->supervisor_sha256};
  const HttpTimeouts timeouts{UPDATE_DOWNLOAD_TIMEOUT_S, UPDATE_DOWNLOAD_CONNECT_TIMEOUT_S};
  for (size_t i = 0; i < COMPONENT_SERVER_FILE_COUNT; i++) {
    *failed = names[i];
    char url[UPDATE_STAGING_URL_MAX];
    char path[UPDATE_TXN_PATH_SIZE];
    int n = snprintf(url, sizeof url, "%s" UPDATE_DOWNLOAD_BASE_DIR "%s", d->root, names[i]);
    if (n < 0 || (size_t)n >= sizeof url || path_join(path, sizeof path, d->folder, names[i]) != 0) return false;
    uint64_t size = 0;
    // Size 0 means that no exact size is known: the general file limit applies and the digest
    // decides.
    if (update_download_verified_file(url, &timeouts, path, digests[i], 0, &size) != 1) return false;
    // One receipt line for a program that passed: its name, a space, its digest.
    receipt->append(names[i]).append(" ").append(digests[i]).append("\n");
  }
  return true;
}

// The receipt is written before the current-update record, because the reader accepts a legacy
// package only with the receipt beside it. In the other order, a stop between the two would leave
// a record that is not usable.
bool finalize_bundle(LegacyDownload* d, const std::string& receipt) {
  char path[UPDATE_TXN_PATH_SIZE];
  if (path_join(path, sizeof path, d->folder, UPDATE_SERVER_RECEIPT_FILE) != 0) return false;
  if (fs_replace_file_shared_sync(path, receipt.data(), receipt.size(), FILE_IO_FILE_MODE) != RESULT_SUCCESS)
    return false;
  return current_update_write(d->data_folder, d->latest->c_str(), d->package_path, d->manifest->sha256,
                              d->package_size, false) == 1;
}

// Steps of the legacy path after the manifest parsed; the staging folder is
// removed on any failure once made.
int legacy_download(const char* data_folder, const std::string& latest, const LegacyManifest& m, UpdateStatus* status,
                    UpdateResult* result) {
  // The manifest must name the same version that the version publication gave, character for
  // character.
  if (strcmp(m.version, latest.c_str()) != 0 || !package_name_ok(m.filename)) {
    set_result(result, UPDATE_RESULT_FAILED, MSG_BAD_NAME);
    return UPDATE_RESULT_FAILED;
  }
  // Matches version and digest together, so a rebuilt package of the same version can still be
  // tried.
  if (failed_updates_lookup(data_folder, m.version, m.sha256, nullptr, 0) == 1) {
    set_result(result, UPDATE_RESULT_FAILED,
               "This update could not start and was undone; waiting for a different package");
    return UPDATE_RESULT_FAILED;
  }
  // The struct holds several path and URL buffers; on the heap they do not add to this function's
  // stack use.
  std::unique_ptr<LegacyDownload> d(new LegacyDownload{});
  d->data_folder = data_folder;
  d->manifest = &m;
  d->latest = &latest;
  // Compares only the leading characters; the full URL has a check of its own below.
  if (update_download_site_root(d->root, sizeof d->root) != 0 ||
      strncmp(m.download_base, d->root, strlen(d->root)) != 0) {
    set_result(result, UPDATE_RESULT_FAILED, "update URL is outside the allowlist");
    return UPDATE_RESULT_FAILED;
  }
  char url[UPDATE_STAGING_URL_MAX];
  const size_t base_length = strlen(m.download_base);
  const char* slash = base_length > 0 && m.download_base[base_length - 1] == '/' ? "" : "/";
  // Builds the same URL as download_package, so that it is tested before a folder is made or a
  // byte is fetched. The two must stay alike.
  int n = snprintf(url, sizeof url, "%s%s%s", m.download_base, slash, m.filename);
  if (n < 0 || (size_t)n >= sizeof url || !update_url_allowed(url)) {
    set_result(result, UPDATE_RESULT_FAILED, "Update URL authority or path is invalid");
    return UPDATE_RESULT_FAILED;
  }
  char updates[UPDATE_FILE_PATH_MAX + 1];
  if (!updates_path(data_folder, nullptr, updates, sizeof updates) ||
      file_io_make_dir(updates, true) != RESULT_SUCCESS) {
    set_result(result, UPDATE_RESULT_FAILED, "Could not create update directory");
    return UPDATE_RESULT_FAILED;
  }
  // The download gets a staging folder of its own, so the cleanup below concerns this attempt
  // only.
  if (!update_staging_folder_make(updates, platform_wall_ms(), nullptr, 0, d->folder, sizeof d->folder)) {
    set_result(result, UPDATE_RESULT_FAILED, "Could not isolate download");
    return UPDATE_RESULT_FAILED;
  }
  // Every path in "Updates" stays within UPDATE_FILE_PATH_MAX; never shortened.
  if (strlen(d->folder) + 1 + strlen(m.filename) > UPDATE_FILE_PATH_MAX) {
    // The folder is still empty here, so rmdir is enough.
    rmdir(d->folder);
    set_result(result, UPDATE_RESULT_FAILED, "Could not isolate download");
    return UPDATE_RESULT_FAILED;
  }
  std::string receipt;
  const char* failed_program = nullptr;
  // Package, server programs and record follow in this order. The first failure chooses the
  // message and goes on to the cleanup below.
  if (!download_package(d.get())) {
    set_result(result, UPDATE_RESULT_FAILED, "Ombrix download failed size/SHA-256 verification (128 MiB limit)");
  } else if (!download_server_programs(d.get(), &receipt, &failed_program)) {
    set_result(result, UPDATE_RESULT_FAILED, "Update aborted: %s failed download/size/SHA-256 verification",
               failed_program);
  } else if (!finalize_bundle(d.get(), receipt)) {
    set_result(result, UPDATE_RESULT_FAILED, "Could not finalize the complete update bundle");
  } else {
    UpdateResult check{};
    // Resets the status and fills it again from the record just written. Its outcome goes to a
    // separate variable, so the caller's result keeps the download's own message; the flags and
    // the message are then set over it.
    update_check(data_folder, status, &check);
    status->staged_update_available = 1;
    status->update_available = 1;
    snprintf(status->message, sizeof status->message, "Ombrix %s downloaded and verified", latest.c_str());
    set_result(result, UPDATE_RESULT_OK, "%s", status->message);
    return UPDATE_RESULT_OK;
  }
  remove_download_folder(d->folder, m.filename);
  return UPDATE_RESULT_FAILED;
}

// ---------------------------------------------------------------------------
// The check's steps

// Component manifest: fills the status from the evaluation.
void check_components(const char* data_folder, const std::string& text, UpdateStatus* status) {
  // Anything but 1 from the evaluation leaves the staged fields as they were and reports failure
  // in the status.
  std::unique_ptr<UpdateTransaction> txn(new UpdateTransaction);
  if (update_components_evaluate(text.c_str(), text.size(), data_folder, txn.get()) != 1) {
    status->success = 0;
    str_copy_trunc(status->message, MSG_COMPONENTS_INVALID, sizeof status->message);
    return;
  }
  status->success = 1;
  // Non-zero flags mean that at least one component was selected. An update already staged counts
  // as available too.
  status->update_available = (txn->flags != 0 || status->staged_update_available) ? 1 : 0;
  str_copy_trunc(status->latest_version, txn->manifest.components[COMPONENT_CLIENT].version,
                 sizeof status->latest_version);
  // Replaces the size that came from the staged record with the total of this transaction.
  status->size_bytes = txn->total;
  str_copy_trunc(status->message, status->update_available ? MSG_COMPONENTS_AVAILABLE : MSG_COMPONENTS_CURRENT,
                 sizeof status->message);
}

// Compares the published version with the running one. Without a published version the check
// counts as failed, but a staged update is still offered, since it needs no server.
void check_latest(const std::string& latest, bool have_latest, UpdateStatus* status) {
  if (!have_latest) {
    status->success = 0;
    status->update_available = status->staged_update_available;
    str_copy_trunc(status->message, status->staged_update_available ? MSG_STAGED_OFFLINE : MSG_OFFLINE,
                   sizeof status->message);
    return;
  }
  status->success = 1;
  str_copy_trunc(status->latest_version, latest.c_str(), sizeof status->latest_version);
  status->update_available = version_compare(latest.c_str(), OMBRIX_CLIENT_VERSION) > 0 ? 1 : 0;
  // A staged update takes precedence over the news of a newer version, even if both are true.
  const char* message = status->staged_update_available ? MSG_STAGED_READY
                        : status->update_available      ? MSG_NEWER
                                                        : MSG_UP_TO_DATE;
  str_copy_trunc(status->message, message, sizeof status->message);
}

// A rolled-back update is named while nothing is staged.
void note_rolled_back(const char* data_folder, UpdateStatus* status) {
  if (status->staged_update_available) return;
  char last[32] = "";
  // Without a version nothing can match, so the return value is of no use here; the call only
  // fetches the last version listed.
  failed_updates_lookup(data_folder, nullptr, nullptr, last, sizeof last);
  if (last[0] == '\0') return;
  snprintf(status->message, sizeof status->message, MSG_UNDONE, last);
  // The offer is withdrawn only if the latest version is itself on the list, with whatever digest.
  // If 2024-01-05 failed and 2024-02-01 is the latest, the message names the first and the second
  // stays available.
  if (failed_updates_lookup(data_folder, status->latest_version, nullptr, nullptr, 0) == 1)
    status->update_available = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress

int update_progress_poll(int request, int32_t* component, uint64_t* done, uint64_t* total) {
  // A negative request resets, 0 only reads, and a positive one asks for cancellation. One lock
  // covers the change and the copies, so component, done and total belong together.
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  int answer = 0;
  if (request < 0) {
    g_progress_component = -1;
    g_progress_done = 0;
    g_progress_total = 0;
    g_progress_cancel = false;
  } else {
    if (request > 0) g_progress_cancel = true;
    // Bit 0 says that a component is in progress, bit 1 that cancellation was requested; 3 means
    // both.
    answer = (g_progress_component >= 0 ? 1 : 0) | (g_progress_cancel ? 2 : 0);
  }
  // Copied after the reset, so a negative request reports -1, 0 and 0.
  if (component) *component = g_progress_component;
  if (done) *done = g_progress_done;
  if (total) *total = g_progress_total;
  return answer;
}

// Has the form of the cancelled callback in UpdateOps; it reads the flag without clearing it.
int update_progress_cancelled(void* user) {
  (void)user;
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  return g_progress_cancel ? 1 : 0;
}

// Stores the latest report and leaves the cancel flag alone, so a report cannot undo a request to
// stop.
void update_progress_set(void* user, uint32_t component, uint64_t done, uint64_t total) {
  (void)user;
  std::lock_guard<std::mutex> lock(g_progress_mutex);
  g_progress_component = (int32_t)component;
  g_progress_done = done;
  g_progress_total = total;
}

// Returns 1 when no transfer is active, 0 when some are, and -1 when the list could not be read.
// On -1 the count stays 0, so callers must look at the return value and not only at the count.
int update_pending_transfers_count(int* count, char* message, size_t message_size) {
  if (count != nullptr) *count = 0;
  if (message != nullptr && message_size > 0) message[0] = '\0';
  ObjectTransfer* list = nullptr;
  size_t total = 0;
  const CoreResult rc = transfer_store_list_resumable(&list, &total);
  if (rc != RESULT_SUCCESS) {
    if (message != nullptr && message_size > 0) str_copy_trunc(message, core_result_name(rc), message_size);
    return -1;
  }
  int running = 0;
  // Resumable transfers that are not active at the moment are in the list but do not count.
  for (size_t i = 0; i < total; i++)
    if (transfer_is_active(list[i].operation_id)) running++;
  transfer_store_free_list(list);
  if (count != nullptr) *count = running;
  return running == 0 ? 1 : 0;
}

// Value initialisation leaves a member not set below at zero or null.
UpdateOps update_standard_ops() {
  UpdateOps ops{};
  ops.download = update_ops_download;
  ops.now = update_ops_now_ms;
  ops.free_space = platform_free_space;
  ops.cancelled = update_progress_cancelled;
  ops.progress = update_progress_set;
  return ops;
}

// ---------------------------------------------------------------------------
// Published texts

int update_version_publication_check(char* text, size_t length) {
  // The length is tested before the text is searched; the text need not end in a NUL.
  if (text == nullptr || length > UPDATE_PUBLICATION_MAX_BYTES) return 0;
  // The JSON begins after the first newline. The first line is skipped without being looked at,
  // and a text without a newline is refused.
  const char* newline = static_cast<const char*>(memchr(text, '\n', length));
  if (newline == nullptr) return 0;
  const size_t offset = (size_t)(newline + 1 - text);
  UpdateJson root;
  if (update_json_parse(text + offset, length - offset, &root) != UPDATE_JSON_OK || !root.is_object() ||
      root.size() != 1)
    return 0;
  auto it = root.find(PUBLICATION_MEMBER);
  if (it == root.end() || !it->is_string()) return 0;
  // Refers to a string inside root, so root must stay alive until the copy below is done.
  const std::string& date = it->get_ref<const std::string&>();
  // Only what the version comparison can read: a later year it cannot parse
  // would count as no newer release.
  if (!date_text_ok(date.c_str(), date.size()) || version_parse(date.c_str(), nullptr) != 1) return 0;
  // Fits in place: the date and its NUL take 11 bytes, and the JSON that held the quoted date was
  // longer than that.
  memcpy(text, date.c_str(), date.size() + 1);
  return 1;
}

// ---------------------------------------------------------------------------
// The files in "Updates"

int current_update_write(const char* data_folder, const char* version, const char* package_path,
                         const char* sha256, uint64_t size, bool component_plan) {
  if (data_folder == nullptr || version == nullptr || package_path == nullptr || sha256 == nullptr) return 0;
  char path[UPDATE_FILE_PATH_MAX + 1];
  if (!updates_path(data_folder, UPDATE_CURRENT_FILE, path, sizeof path)) return 0;
  char text[2048];
  int n = snprintf(text, sizeof text,
                   "current_version=%s\nversion=%s\npackage_path=%s\nsha256=%s\nsize_bytes=%" PRIu64
                   "\n" PLATFORM_LINE "\n%s",
                   OMBRIX_CLIENT_VERSION, version, package_path, sha256, size,
                   component_plan ? COMPONENT_PLAN_LINE "\n" : "");
  // A cut record is not written, as it could lose its last lines or end inside a value.
  if (n < 0 || (size_t)n >= sizeof text) return 0;
  // The file is replaced as a whole, so the reader does not have to merge old and new lines.
  return fs_replace_file_shared_sync(path, text, (size_t)n, FILE_IO_FILE_MODE) == RESULT_SUCCESS ? 1 : 0;
}

// Fills the staged fields from the current-update file. They are filled even if the record then
// proves unusable, so callers must go by staged_update_available. Without a readable file the
// status is left as it was, which is why update_check initialises it first.
void current_update_read(const char* data_folder, UpdateStatus* status) {
  if (data_folder == nullptr || status == nullptr) return;
  char path[UPDATE_FILE_PATH_MAX + 1];
  if (!updates_path(data_folder, UPDATE_CURRENT_FILE, path, sizeof path)) return;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return;
  std::unique_ptr<char[]> line(new char[CURRENT_LINE_MAX + 1]);
  bool component_plan = false;
  FileLine read;
  while (file_line_read(f, line.get(), CURRENT_LINE_MAX + 1, &read)) {
    // Taken in pieces, a long line's tail would be read as a key of its own.
    if (read.length > CURRENT_LINE_MAX || read.nul) continue;
    // Splits at the first '=', so a value may itself contain one. When a key comes twice, the
    // later line wins.
    char* eq = strchr(line.get(), '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    char* value = eq + 1;
    const char* key = line.get();
    if (strcmp(key, "version") == 0) {
      str_copy_trunc(status->staged_version, value, sizeof status->staged_version);
    } else if (strcmp(key, "package_path") == 0) {
      str_copy_trunc(status->package_path, value, sizeof status->package_path);
    } else if (strcmp(key, "sha256") == 0) {
      str_copy_trunc(status->sha256, value, sizeof status->sha256);
    } else if (strcmp(key, "size_bytes") == 0) {
      // A value without leading digits gives 0; the size plays no part in whether the record is
      // usable.
      status->size_bytes = strtoull(value, nullptr, 10);
    } else if (strcmp(key, "component_plan") == 0) {
      component_plan = strcmp(value, "2") == 0;
    }
  }
  fclose(f);
  // A package removed since it was staged makes the record unusable.
  bool usable = status->staged_version[0] != '\0' && status->package_path[0] != '\0' && status->sha256[0] != '\0' &&
                file_io_is_file(status->package_path);
  char folder[UPDATE_TXN_PATH_SIZE];
  char beside[UPDATE_TXN_PATH_SIZE];
  if (usable) {
    // The file beside the package shows that staging was completed: the install plan for a
    // component update, the server receipt for a legacy one.
    usable = folder_of(status->package_path, folder, sizeof folder) &&
             path_join(beside, sizeof beside, folder,
                       component_plan ? INSTALL_PLAN_FILE : UPDATE_SERVER_RECEIPT_FILE) == 0 &&
             file_io_exists(beside);
  }
  // A legacy package must be newer than the running program, so a record left over after
  // installing is not offered again. For a component plan this comparison is left out.
  if (usable && !component_plan) usable = version_compare(status->staged_version, OMBRIX_CLIENT_VERSION) > 0;
  // A staged package that was rolled back is not offered a second time; the digest must match too.
  if (usable && failed_updates_lookup(data_folder, status->staged_version, status->sha256, nullptr, 0) == 1)
    usable = false;
  status->staged_update_available = usable ? 1 : 0;
}

// Returns 1 if the version is listed, and with a digest given only if both match. Independently of
// that, out receives the version of the last well-formed line, which is why the loop does not stop
// at a match. Out is left unchanged if there is no such line.
int failed_updates_lookup(const char* data_folder, const char* version, const char* sha256, char* out,
                          size_t out_size) {
  if (data_folder == nullptr) return 0;
  char path[UPDATE_FILE_PATH_MAX + 1];
  if (!updates_path(data_folder, UPDATE_FAILED_FILE, path, sizeof path)) return 0;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return 0;
  char line[FAILED_LINE_MAX + 1];
  int found = 0;
  FileLine read;
  while (file_line_read(f, line, sizeof line, &read)) {
    if (read.length > FAILED_LINE_MAX || read.nul) continue;  // never a tail as a line of its own
    char v[32], s[65];
    // The widths 31 and 64 leave a byte for the NUL in each array. A line with a digest of another
    // length is skipped.
    if (sscanf(line, "failed=%31s %64s", v, s) != 2 || strlen(s) != UPDATE_SHA256_HEX_LENGTH) continue;
    if (out != nullptr && out_size > 0) str_copy_trunc(out, v, out_size);
    // A null digest matches any; digests are compared without regard to case, versions exactly.
    if (version != nullptr && strcmp(v, version) == 0 && (sha256 == nullptr || strcasecmp(s, sha256) == 0))
      found = 1;
  }
  fclose(f);
  return found;
}

int update_download_verified_file(const char* url, const HttpTimeouts* timeouts, const char* path,
                                  const char* expected_sha256, uint64_t expected_size, uint64_t* size_out) {
  if (url == nullptr || path == nullptr || expected_sha256 == nullptr || expected_size > UPDATE_FILE_SIZE_MAX)
    return 0;
  // Zeroing makes sha null, so the cleanup below can tell whether a hash was created.
  VerifiedDownload d{};
  // Also bounds the transfer while it runs: a body that is too long is stopped at the limit, not
  // after it has filled the disk.
  d.limit = expected_size != 0 ? expected_size : UPDATE_FILE_SIZE_MAX;
  // An older file is emptied first, and O_NOFOLLOW makes the open fail if the last part of the
  // path is a symbolic link.
  d.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (d.fd < 0) return 0;
  bool ok = sha256_ctx_new(&d.sha) == RESULT_SUCCESS;
  if (ok) ok = http_download_stream_direct(url, timeouts, verified_chunk, &d) == RESULT_SUCCESS && !d.failed;
  // An empty file is refused even when no size was given.
  ok = ok && d.written > 0 && (expected_size == 0 || d.written == expected_size);
  uint8_t digest[32];
  if (ok) ok = sha256_ctx_final(d.sha, digest) == RESULT_SUCCESS;
  if (d.sha) sha256_ctx_free(d.sha);
  if (ok) {
    char actual[UPDATE_SHA256_HEX_LENGTH + 1];
    hex_encode_lower(digest, sizeof digest, actual);
    ok = strcasecmp(actual, expected_sha256) == 0;
  }
  // The data is brought to disk before success is reported, because callers go on to write records
  // that point to this file.
  if (ok) ok = fs_fsync_retry(d.fd) == 0;
  // Close can report a late write error, so its result counts as well.
  if (close(d.fd) != 0) ok = false;
  // On failure the file is removed, so a file with the wrong content does not stay under the final
  // name.
  if (!ok) {
    unlink(path);
    return 0;
  }
  if (size_out) *size_out = d.written;
  return 1;
}

// ---------------------------------------------------------------------------
// The check and the download

int update_check(const char* data_folder, UpdateStatus* status, UpdateResult* result) {
  if (data_folder == nullptr || status == nullptr) {
    set_result(result, UPDATE_RESULT_ARGS, "update status args");
    return UPDATE_RESULT_ARGS;
  }
  // Must come before the staged record is read, since it clears the whole status. The later steps
  // in turn rely on the staged flag which that read sets.
  status_init(status);
  current_update_read(data_folder, status);
  std::string manifest;
  bool decided = false;
  // No validator is passed; the text is judged below, and a component text that fails validation
  // is reported instead of being replaced by the fallback.
  if (fetch_publication(CONSENSUS_PUB_CLIENT_MANIFEST, nullptr, MSG_NO_MANIFEST, &manifest, nullptr)) {
    if (is_component_text(manifest)) {
      check_components(data_folder, manifest, status);
      decided = true;
    } else {
      std::unique_ptr<LegacyManifest> legacy(new LegacyManifest);
      // If the legacy text does not parse, decided stays false and the version publication is
      // asked instead.
      if (legacy_manifest_parse(manifest.c_str(), legacy.get()) == 1) {
        check_latest(legacy->version, legacy->version[0] != '\0', status);
        decided = true;
      }
    }
  }
  if (!decided) {
    std::string latest;
    const bool have = fetch_latest_version(&latest);
    check_latest(latest, have, status);
  }
  // Comes last because it replaces the message and needs the latest version set by the steps
  // before.
  note_rolled_back(data_folder, status);
  set_result(result, UPDATE_RESULT_OK, "%s", status->message);
  // OK means only that the check ran; whether the servers answered is in status->success.
  return UPDATE_RESULT_OK;
}

int update_client_download(const char* data_folder, UpdateStatus* status, UpdateResult* result) {
  if (data_folder == nullptr || status == nullptr) {
    set_result(result, UPDATE_RESULT_ARGS, "update download args");
    return UPDATE_RESULT_ARGS;
  }
  std::string latest;
  if (!fetch_latest_version(&latest)) {
    set_result(result, UPDATE_RESULT_FAILED, "could not determine latest Ombrix version");
    return UPDATE_RESULT_FAILED;
  }
  const bool newer = version_compare(latest.c_str(), OMBRIX_CLIENT_VERSION) > 0;
  std::string manifest;
  // Without a manifest the answer depends on the version: a newer release makes this a failure,
  // otherwise there is nothing to do.
  if (!fetch_publication(CONSENSUS_PUB_CLIENT_MANIFEST, manifest_validator, MSG_NO_MANIFEST, &manifest, nullptr)) {
    if (newer) {
      set_result(result, UPDATE_RESULT_FAILED, "could not fetch a valid update manifest");
      return UPDATE_RESULT_FAILED;
    }
    set_result(result, UPDATE_RESULT_NOTHING, "Ombrix is already up to date");
    return UPDATE_RESULT_NOTHING;
  }
  // Comes before the test for a newer client, because another component may need an update while
  // the client is current.
  if (is_component_text(manifest))
    return update_components_stage(manifest.c_str(), manifest.size(), data_folder, status, result);
  if (!newer) {
    set_result(result, UPDATE_RESULT_NOTHING, "Ombrix is already up to date");
    return UPDATE_RESULT_NOTHING;
  }
  std::unique_ptr<LegacyManifest> legacy(new LegacyManifest);
  if (legacy_manifest_parse(manifest.c_str(), legacy.get()) != 1) {
    set_result(result, UPDATE_RESULT_FAILED, "could not fetch a valid update manifest");
    return UPDATE_RESULT_FAILED;
  }
  return legacy_download(data_folder, latest, *legacy, status, result);
}

// Joins the client's file name to the install folder of the running program; false if the folder
// is unknown or the path does not fit.
bool update_client_program_path(char* out, size_t size) {
  char folder[UPDATE_TXN_PATH_SIZE];
  if (out == nullptr || paths_install_dir_of_exe(folder, sizeof folder) != 0) return false;
  return path_join(out, size, folder, UPDATE_CLIENT_LOGICAL_NAME) == 0;
}

// Validates the manifest, reads the installed record of each component kind and lets the selection
// fill txn. Success with txn->flags at 0 means that nothing needs an update; 0 as the return value
// means that no decision was possible.
int update_components_evaluate(const char* manifest_text, size_t length, const char* data_folder,
                               UpdateTransaction* txn) {
  if (manifest_text == nullptr || data_folder == nullptr || txn == nullptr) return 0;
  std::unique_ptr<UpdateManifest> manifest(new UpdateManifest);
  char message[128];
  if (update_manifest_validate(manifest_text, length, manifest.get(), message, sizeof message) != 1) {
    log_write(LOG_WARN, LOG_GEN, "Rejected v2 update manifest: %s", message);
    return 0;
  }
  char client_path[UPDATE_TXN_PATH_SIZE];
  if (!update_client_program_path(client_path, sizeof client_path)) return 0;
  std::unique_ptr<ComponentRecord[]> records(new ComponentRecord[COMPONENT_KIND_COUNT]);
  // One record that cannot be read ends the evaluation, so the selection does not work from a
  // partial inventory.
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    memset(&records[kind], 0, sizeof records[kind]);
    if (component_record_read(data_folder, client_path, kind, &records[kind]) != 1) return 0;
  }
  ComponentRecord& client = records[COMPONENT_CLIENT];
  // A client record without a version takes that of the running program, so the selection has a
  // value to compare with.
  if (client.installed_version[0] == '\0')
    str_copy_trunc(client.installed_version, OMBRIX_CLIENT_VERSION, sizeof client.installed_version);
  return update_txn_select(manifest.get(), records.get(), UPDATE_SELECT_AUTOMATIC, txn);
}

int update_components_stage(const char* manifest_text, size_t length, const char* data_folder, UpdateStatus* status,
                            UpdateResult* result) {
  std::unique_ptr<UpdateTransaction> txn(new UpdateTransaction);
  // A null status is refused here, before the code below writes to it.
  if (status == nullptr || update_components_evaluate(manifest_text, length, data_folder, txn.get()) != 1) {
    set_result(result, UPDATE_RESULT_FAILED, "Component manifest or inventory failed validation");
    return UPDATE_RESULT_FAILED;
  }
  if (txn->flags == 0) {
    set_result(result, UPDATE_RESULT_NOTHING, "All installed components are up to date");
    return UPDATE_RESULT_NOTHING;
  }
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    // Bit positions are component kinds: flags 6 selects kinds 1 and 2, and the loop looks up kind
    // 1 and then leaves.
    if (!(txn->flags & (1u << kind))) continue;
    const ManifestComponent& c = txn->manifest.components[kind];
    if (failed_updates_lookup(data_folder, c.version, c.files[0].sha256, nullptr, 0) == 1) {
      set_result(result, UPDATE_RESULT_FAILED, "This component update was rolled back; waiting for a different release");
      return UPDATE_RESULT_FAILED;
    }
    break;
  }
  char client_path[UPDATE_TXN_PATH_SIZE];
  const UpdateOps ops = update_standard_ops();
  // The order matters: files are staged first, and the install plan is written only for a
  // transaction that staged fully.
  if (!update_client_program_path(client_path, sizeof client_path) ||
      update_txn_stage_lenient(txn.get(), data_folder, &ops) != 1 ||
      install_plan_write(txn.get(), data_folder, client_path) != 1) {
    set_result(result, UPDATE_RESULT_FAILED, "Component staging failed; installed components were preserved");
    return UPDATE_RESULT_FAILED;
  }
  // Catches a request that arrived after staging had finished, while nothing has yet been recorded
  // or launched.
  if (update_progress_cancelled(nullptr)) {
    set_result(result, UPDATE_RESULT_FAILED, "Update cancelled; installed components preserved");
    return UPDATE_RESULT_FAILED;
  }
  // With the client selected, the update is only recorded and waits to be installed. Without it,
  // the installer is launched at once further down.
  if (txn->flags & UPDATE_SELECT_CLIENT) {
    const ManifestComponent& client = txn->manifest.components[COMPONENT_CLIENT];
    char package[UPDATE_TXN_PATH_SIZE];
    // The digest recorded is that of the client's first file, the same one the lookup of failed
    // updates above uses.
    if (path_join(package, sizeof package, txn->path, UPDATE_CLIENT_LOGICAL_NAME) != 0 ||
        current_update_write(data_folder, client.version, package, client.files[0].sha256, txn->total, true) != 1) {
      set_result(result, UPDATE_RESULT_FAILED, "Could not publish staged component transaction");
      return UPDATE_RESULT_FAILED;
    }
    // Clears the status and reads it back from the file just written, so path, digest and staged
    // flag are those the next check will find. The fields that the file does not supply are set
    // afterwards.
    memset(status, 0, sizeof *status);
    current_update_read(data_folder, status);
    str_copy_trunc(status->program, UPDATE_PROGRAM_NAME, sizeof status->program);
    str_copy_trunc(status->current_version, OMBRIX_CLIENT_VERSION, sizeof status->current_version);
    status->success = 1;
    status->update_available = 1;
    str_copy_trunc(status->latest_version, client.version, sizeof status->latest_version);
    snprintf(status->message, sizeof status->message, "Verified %llu bytes; ready to install selected components",
             (unsigned long long)txn->total);
    set_result(result, UPDATE_RESULT_OK, "%s", status->message);
    return UPDATE_RESULT_OK;
  }
  char install_folder[UPDATE_TXN_PATH_SIZE];
  // The launch reports failure as 0, unlike the folder lookup beside it, where 0 is success.
  if (paths_install_dir_of_exe(install_folder, sizeof install_folder) != 0 ||
      platform_launch_component_installer(txn.get(), data_folder, client_path, install_folder, 0) == 0) {
    set_result(result, UPDATE_RESULT_FAILED, "Could not launch the optional component installer; stop hosting and retry");
    return UPDATE_RESULT_FAILED;
  }
  // Update_available stays 0 here, since the installer is already at work and nothing is left for
  // the user to start.
  memset(status, 0, sizeof *status);
  status->success = 1;
  str_copy_trunc(status->message, "Installing verified optional components; Ombrix can remain open",
                 sizeof status->message);
  set_result(result, UPDATE_RESULT_OK, "%s", status->message);
  return UPDATE_RESULT_OK;
}
