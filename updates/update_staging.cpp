/*
 * Picks the components to update, then downloads, checks and records them. update_txn_select must
 * run first: it fills the transaction with flags, total and copies of the manifest and records
 * that the staging steps read. The private stage function then goes in fixed order: Updates
 * folder, free space, fresh staging folder, "downloading" records, files, final records. Refusals
 * before the first record write leave the records as they were; later ones mark the selected
 * components failed. The caller's operations table supplies clock, network, free space, cancel and
 * progress, so tests can replace each.
 */
#include "updates/update_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "updates/theme_pack.h"
#include "updates/version.h"

namespace {

const char* const kKindLabels[COMPONENT_KIND_COUNT] = {"Client", "Server", "Themes"};

// ---------------------------------------------------------------------------
// Selection

bool needs_update(const ComponentRecord& record, const ManifestComponent& component) {
  // The first three conditions skip the version comparison, so such a component is wanted even
  // when the manifest's version is equal or older. Otherwise the manifest must be strictly newer:
  // 2026.11.01 over an installed 2026.11.01 is not an update.
  return record.installed_version[0] == '\0' || record.unverified != 0 || component_is_local_build(&record) ||
         version_compare(component.version, record.installed_version) > 0;
}

// A manifest component without files counts as not offered, whatever its version says.
bool has_files(const ManifestComponent& component) { return component.file_count > 0; }

// Turns the mode into flag bits. Automatic mode takes the server and themes only if their records
// list files, while an explicit mode may also install a component for the first time.
uint32_t select_flags(const UpdateManifest& m, const ComponentRecord records[], int mode) {
  const ManifestComponent& client = m.components[COMPONENT_CLIENT];
  const ManifestComponent& server = m.components[COMPONENT_SERVER];
  const ManifestComponent& themes = m.components[COMPONENT_THEMES];
  const bool client_wanted = has_files(client) && needs_update(records[COMPONENT_CLIENT], client);
  const bool server_wanted = has_files(server) && needs_update(records[COMPONENT_SERVER], server);
  const bool themes_wanted = has_files(themes) && needs_update(records[COMPONENT_THEMES], themes);
  uint32_t flags = 0;
  switch (mode) {
    case UPDATE_SELECT_AUTOMATIC:
      if (client_wanted) flags |= UPDATE_SELECT_CLIENT;
      if (records[COMPONENT_SERVER].file_count > 0 && server_wanted) flags |= UPDATE_SELECT_SERVER;
      if (records[COMPONENT_THEMES].file_count > 0 && themes_wanted) flags |= UPDATE_SELECT_THEMES;
      break;
    case UPDATE_SELECT_MODE_CLIENT:
      if (client_wanted) flags |= UPDATE_SELECT_CLIENT;
      break;
    case UPDATE_SELECT_MODE_SERVER:
      if (server_wanted) flags |= UPDATE_SELECT_SERVER;
      break;
    // Reached for the themes mode alone, since update_txn_select has already refused modes outside
    // -1 to 2.
    default:
      if (themes_wanted) flags |= UPDATE_SELECT_THEMES;
      break;
  }
  // A server release may need a newer client than the one installed.
  if ((mode == UPDATE_SELECT_AUTOMATIC || mode == UPDATE_SELECT_MODE_SERVER) && (flags & UPDATE_SELECT_SERVER) &&
      version_compare(server.min_client, records[COMPONENT_CLIENT].installed_version) > 0)
    flags |= UPDATE_SELECT_CLIENT;
  // The client bit above is added without asking whether the manifest has client files or a newer
  // client. update_txn_select settles both afterwards: it refuses an older client, and a selected
  // component for which no files are found.
  return flags;
}

// ---------------------------------------------------------------------------
// Staging steps

struct ComponentRecordDeleter {
  void operator()(ComponentRecord* r) const { delete r; }
};

// The path is checked for links before the folder is made, so a refused path is not created.
bool updates_folder_ready(const char* data_folder, char* updates, size_t size) {
  if (path_join(updates, size, data_folder, UPDATE_FOLDER_NAME) != 0) return false;
  if (!path_free_of_links(updates)) return false;
  return file_io_make_dir(updates, true) == RESULT_SUCCESS;
}

bool enough_free_space(const UpdateTransaction* txn, const UpdateOps* ops, const char* updates) {
  // A total of 10 bytes needs 3 x 10 + 1048576 = 1048606 free bytes; exactly that many is enough.
  const uint64_t needed = UPDATE_STAGING_FREE_SPACE_FACTOR * txn->total + UPDATE_STAGING_FREE_SPACE_MARGIN;
  const uint64_t free_bytes = ops->free_space(ops->user, updates);
  if (free_bytes >= needed) return true;
  log_write(LOG_WARN, LOG_GEN, "Update staging needs %" PRIu64 " free bytes in %s, %" PRIu64 " available", needed,
            updates, free_bytes);
  return false;
}

bool make_staging_folder(UpdateTransaction* txn, const UpdateOps* ops, const char* updates) {
  // The clock is read once, so the names tried differ only in their attempt number. The name and
  // path land in the transaction, where the records and stage_file pick them up.
  return update_staging_folder_make(updates, ops->now(ops->user), txn->name, sizeof txn->name, txn->path,
                                    sizeof txn->path);
}

// State of one file's download, handed to the write function.
struct FileDownload {
  const UpdateOps* ops;
  uint32_t kind;
  int fd;
  // Created and freed by stage_file; write_chunk only feeds it.
  Sha256Ctx* sha;
  // Bytes of this file that were both written and hashed.
  uint64_t written;
  uint64_t component_done;  // bytes of the component's earlier files
  uint64_t component_total;
  int64_t started_ms;
  // Lets stage_file fail the file even if the download operation still answers success after a
  // refused chunk.
  bool write_failed;
};

// Runs for each piece of the body; answering 0 asks the download to stop. The limits and the
// cancel are tested before the write, so a refused chunk adds nothing to the file or the digest.
int write_chunk(void* context, const uint8_t* bytes, size_t length) {
  FileDownload* d = static_cast<FileDownload*>(context);
  // Comparing with the room left avoids the overflow that written + length could have. The
  // subtraction cannot wrap, because each accepted chunk keeps written at or below the maximum.
  if (length > UPDATE_FILE_SIZE_MAX - d->written) return 0;
  if (d->ops->cancelled && d->ops->cancelled(d->ops->user)) return 0;
  // The cast keeps the comparison signed: if the wall clock is set back, the negative difference
  // stays small instead of turning into a huge unsigned number and ending the download.
  if (d->ops->now(d->ops->user) - d->started_ms > (int64_t)UPDATE_STAGING_FILE_TIMEOUT_MS) return 0;
  if (!file_io_write_all(d->fd, bytes, length) || sha256_ctx_update(d->sha, bytes, length) != RESULT_SUCCESS) {
    d->write_failed = true;
    return 0;
  }
  d->written += length;
  // Progress spans the component, not the file: with 3145728 bytes done earlier and 524288 of this
  // file, it reports 3670016.
  if (d->ops->progress) d->ops->progress(d->ops->user, d->kind, d->component_done + d->written, d->component_total);
  return 1;
}

// The extra character compares the terminators too, so a longer string that merely starts with the
// digest does not match. Letter case is ignored, as the computed digest is lower case and the
// manifest's may not be.
bool same_hex(const char* a, const char* b) { return strncasecmp(a, b, UPDATE_SHA256_HEX_LENGTH + 1) == 0; }

// The downloaded bytes must be the manifest's: a difference is logged and
// kept in `last_error`, and fails the file.
bool matches_manifest(UpdateTransaction* txn, uint32_t kind, const UpdateStagedFile& staged, const char* actual_hex,
                      uint64_t actual_size) {
  const ManifestFile* f = staged.file;
  const bool sha_ok = same_hex(actual_hex, f->sha256);
  if (sha_ok && actual_size == f->size) return true;
  // A 64-bit size has at most 20 digits, so 32 characters hold it.
  char expected[32], actual[32];
  const char* expected_text = f->sha256;
  const char* actual_text = actual_hex;
  if (sha_ok) {  // a size difference alone: the sizes stand in for the digests
    snprintf(expected, sizeof expected, "%" PRIu64, f->size);
    snprintf(actual, sizeof actual, "%" PRIu64, actual_size);
    expected_text = expected;
    actual_text = actual;
  }
  log_write(LOG_WARN, LOG_GEN, "%s component SHA-256 mismatch for %s: expected %s, actual %s", kKindLabels[kind],
            staged.name, expected_text, actual_text);
  // The details stay in the transaction and the log; the records get the general text that stage
  // passes after a failure.
  snprintf(txn->last_error, sizeof txn->last_error, "SHA-256 mismatch for %s (expected %s, actual %s)", staged.name,
           expected_text, actual_text);
  return false;
}

// A staged themes file must be a themes bundle; the listing is not kept.
bool lists_as_bundle(const char* path) {
  // Sized for the largest bundle, since theme_bundle_list gets no capacity argument.
  std::vector<ThemePackEntry> entries(THEME_BUNDLE_MAX_FILES);
  int count = 0;
  if (theme_bundle_list(path, entries.data(), &count) == 1) return true;
  log_write(LOG_WARN, LOG_GEN, "Staged themes file %s is no valid themes bundle", path);
  return false;
}

// Downloads one file into the staging folder and checks it; false leaves no
// file behind.
bool stage_file(UpdateTransaction* txn, const UpdateOps* ops, uint32_t kind, const UpdateStagedFile& staged,
                uint64_t component_done, uint64_t component_total) {
  char destination[UPDATE_TXN_PATH_SIZE];
  char url[UPDATE_STAGING_URL_MAX];
  if (path_join(destination, sizeof destination, txn->path, staged.name) != 0) return false;
  // A URL of 599 characters still fits; a longer one would be cut, so it is refused before any
  // file is created.
  int n = snprintf(url, sizeof url, "%s%s", txn->manifest.download_base, staged.file->file);
  if (n < 0 || (size_t)n >= sizeof url || !update_url_allowed(url)) return false;

  // Zeroing leaves sha null, which the release below relies on when creating the digest context
  // fails.
  FileDownload d{};
  d.ops = ops;
  d.kind = kind;
  d.component_done = component_done;
  d.component_total = component_total;
  // O_EXCL insists on a new file, so the unlink at the end removes only what this call created; if
  // the name is taken, the function returns without touching it.
  d.fd = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  if (d.fd < 0) return false;
  bool ok = sha256_ctx_new(&d.sha) == RESULT_SUCCESS;
  if (ok) {
    d.started_ms = ops->now(ops->user);
    // An empty body fails as well, even when the download reports success.
    ok = ops->download(ops->user, url, write_chunk, &d) != 0 && !d.write_failed && d.written > 0;
  }
  uint8_t digest[32];
  char actual[UPDATE_SHA256_HEX_LENGTH + 1];
  if (ok) ok = sha256_ctx_final(d.sha, digest) == RESULT_SUCCESS;
  // Freed on the failure paths too, hence outside the checks on ok.
  if (d.sha) sha256_ctx_free(d.sha);
  if (ok) {
    hex_encode_lower(digest, sizeof digest, actual);
    ok = matches_manifest(txn, kind, staged, actual, d.written);
  }
  // Flushed before the records can say that the update is available, so that state does not get
  // ahead of the file's contents.
  if (ok) ok = fs_fsync_retry(d.fd) == 0;
  // The descriptor is closed whatever happened before, and a close error also fails the file.
  if (close(d.fd) != 0) ok = false;
  if (ok && kind == COMPONENT_THEMES) ok = lists_as_bundle(destination);
  if (!ok) unlink(destination);
  return ok;
}

// Goes through the components in kind order and stops at the first failure. Files already staged
// stay in the folder.
bool stage_components(UpdateTransaction* txn, const UpdateOps* ops) {
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    if (!(txn->flags & (1u << kind))) continue;
    UpdateStagedFile files[3];
    const size_t count = update_txn_component_files(txn, kind, files);
    uint64_t component_total = 0;
    for (size_t i = 0; i < count; i++) component_total += files[i].file->size;
    uint64_t done = 0;
    for (size_t i = 0; i < count; i++) {
      if (!stage_file(txn, ops, kind, files[i], done, component_total)) return false;
      // The manifest size equals the bytes received here, because stage_file accepts no other
      // size.
      done += files[i].file->size;
    }
  }
  return true;
}

int stage(UpdateTransaction* txn, const char* data_folder, const UpdateOps* ops) {
  // Cancel and progress are not required here; write_chunk tests them before each call.
  if (txn == nullptr || data_folder == nullptr || ops == nullptr || txn->flags == 0 || ops->download == nullptr ||
      ops->now == nullptr || ops->free_space == nullptr)
    return 0;
  char updates[UPDATE_TXN_PATH_SIZE];
  if (!updates_folder_ready(data_folder, updates, sizeof updates)) return 0;
  if (!enough_free_space(txn, ops, updates)) return 0;
  if (!make_staging_folder(txn, ops, updates)) return 0;
  // If a "downloading" record cannot be written, no download starts. Either failure rewrites the
  // selected records as failed, including those just written.
  if (!update_txn_write_records(txn, data_folder, COMPONENT_STATE_DOWNLOADING, nullptr) ||
      !stage_components(txn, ops)) {
    update_txn_write_records(txn, data_folder, COMPONENT_STATE_FAILED, UPDATE_STAGING_FAILED_ERROR);
    return 0;
  }
  // Staged files alone are not success: if a final record cannot be written, the answer is 0.
  return update_txn_write_records(txn, data_folder, COMPONENT_STATE_UPDATE_AVAILABLE, nullptr);
}

}  // namespace

int update_txn_select(const UpdateManifest* manifest, const ComponentRecord records[COMPONENT_KIND_COUNT], int mode,
                      UpdateTransaction* txn) {
  if (manifest == nullptr || records == nullptr || txn == nullptr || mode < UPDATE_SELECT_AUTOMATIC ||
      mode > UPDATE_SELECT_MODE_THEMES)
    return 0;
  // Cleared before the refusals below, so a refused selection leaves flags at 0, which stage
  // rejects.
  memset(txn, 0, sizeof *txn);
  const uint32_t flags = select_flags(*manifest, records, mode);
  // No downgrade of the client.
  if ((flags & UPDATE_SELECT_CLIENT) &&
      version_compare(manifest->components[COMPONENT_CLIENT].version, records[COMPONENT_CLIENT].installed_version) < 0)
    return 0;
  // Must come before the file lookup below, which reads the transaction's own manifest copy and
  // returns pointers into it.
  txn->manifest = *manifest;
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) txn->records[kind] = records[kind];
  txn->flags = flags;
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    if (!(flags & (1u << kind))) continue;
    UpdateStagedFile files[3];
    const size_t count = update_txn_component_files(txn, kind, files);
    // A selected component without a usable file list voids the whole selection, not just that
    // component.
    if (count == 0) {
      memset(txn, 0, sizeof *txn);
      return 0;
    }
    for (size_t i = 0; i < count; i++) txn->total += files[i].file->size;
  }
  return 1;
}

size_t update_txn_component_files(const UpdateTransaction* txn, uint32_t kind, UpdateStagedFile out[3]) {
  if (txn == nullptr || out == nullptr || kind >= COMPONENT_KIND_COUNT) return 0;
  const ManifestComponent& c = txn->manifest.components[kind];
  // Caps the count at the three entries that out can hold.
  const size_t available = c.file_count < 3 ? (size_t)c.file_count : 3;
  if (kind != COMPONENT_SERVER) {
    for (size_t i = 0; i < available; i++) out[i] = UpdateStagedFile{&c.files[i], c.files[i].logical_name};
    return available;
  }
  // The server component is its two programs, in record order; the control
  // program of the manifest is not part of it.
  static const char* const kManifestNames[COMPONENT_SERVER_FILE_COUNT] = {UPDATE_MANIFEST_SERVER_NAME,
                                                                          UPDATE_MANIFEST_SUPERVISOR_NAME};
  static const char* const kProgramNames[COMPONENT_SERVER_FILE_COUNT] = {COMPONENT_SERVER_PROGRAM,
                                                                         COMPONENT_SUPERVISOR_PROGRAM};
  size_t count = 0;
  // The outer loop runs over the programs, so the order of out does not depend on the manifest's
  // order.
  for (size_t slot = 0; slot < COMPONENT_SERVER_FILE_COUNT; slot++)
    for (size_t i = 0; i < available; i++)
      if (strcmp(c.files[i].logical_name, kManifestNames[slot]) == 0)
        out[count++] = UpdateStagedFile{&c.files[i], kProgramNames[slot]};
  // A list with just one match gives 1 and a list with three gives 3; both are refused as 0.
  return count == COMPONENT_SERVER_FILE_COUNT ? count : 0;
}

int update_txn_stage_lenient(UpdateTransaction* txn, const char* data_folder, const UpdateOps* ops) {
  return stage(txn, data_folder, ops);
}

int update_txn_stage_strict(UpdateTransaction* txn, const char* data_folder, const UpdateOps* ops) {
  return stage(txn, data_folder, ops);
}

bool update_staging_folder_make(const char* updates, int64_t now_ms, char* name_out, size_t name_size, char* path_out,
                                size_t path_size) {
  if (updates == nullptr) return false;
  for (unsigned attempt = 0; attempt < UPDATE_STAGING_ATTEMPTS; attempt++) {
    char name[UPDATE_TXN_NAME_SIZE];
    char path[UPDATE_TXN_PATH_SIZE];
    // The longest name has 4 + 20 + 1 + 2 = 27 characters, well within the buffer.
    int n = snprintf(name, sizeof name, UPDATE_TXN_NAME_FORMAT, (unsigned long long)now_ms, attempt);
    if (n < 0 || (size_t)n >= sizeof name || path_join(path, sizeof path, updates, name) != 0) return false;
    // Output sizes are checked before the folder is made, so a buffer that is too small leaves no
    // stray folder.
    if ((name_out != nullptr && strlen(name) >= name_size) || (path_out != nullptr && strlen(path) >= path_size))
      return false;
    bool created = false;
    // An existing folder does not count as created, so the next number is tried and two
    // transactions do not share a folder. A failed creation also moves on.
    if (file_io_make_dir(path, false, &created) == RESULT_SUCCESS && created) {
      if (name_out != nullptr) memcpy(name_out, name, strlen(name) + 1);
      if (path_out != nullptr) memcpy(path_out, path, strlen(path) + 1);
      return true;
    }
  }
  return false;
}

// Starts each record from the copy taken at selection, so a later state does not build on an
// earlier write. A failed record does not stop the others; it only turns the answer to 0.
int update_txn_write_records(const UpdateTransaction* txn, const char* data_folder, uint32_t state, const char* error) {
  if (txn == nullptr || data_folder == nullptr) return 0;
  std::unique_ptr<ComponentRecord> record(new ComponentRecord);
  int all = 1;
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    if (!(txn->flags & (1u << kind))) continue;
    *record = txn->records[kind];
    record->kind = kind;
    record->state = state;
    // A component that was not installed keeps no installed version, and after successful staging
    // its state is "absent" rather than "update_available". The candidate version and transaction
    // id are still recorded.
    if (record->file_count == 0) {
      record->installed_version[0] = '\0';
      if (state == COMPONENT_STATE_UPDATE_AVAILABLE) record->state = COMPONENT_STATE_ABSENT;
    }
    str_copy_trunc(record->candidate_version, txn->manifest.components[kind].version, sizeof record->candidate_version);
    str_copy_trunc(record->transaction_id, txn->name, sizeof record->transaction_id);
    // A null error clears the text left by an earlier attempt.
    str_copy_trunc(record->last_error, error ? error : "", sizeof record->last_error);
    char path[COMPONENT_PATH_MAX + 1];
    char folder[COMPONENT_PATH_MAX + 1];
    bool ok = component_record_path(data_folder, kind, path, sizeof path) && path_free_of_links(path);
    if (ok) {
      str_copy_trunc(folder, path, sizeof folder);
      char* slash = strrchr(folder, '/');
      if (slash) *slash = '\0';
      // The record's folder is made first, as it may not exist before the first record.
      ok = file_io_make_dir(folder, true) == RESULT_SUCCESS && component_record_write(path, record.get()) == 1;
    }
    if (!ok) all = 0;
  }
  return all;
}

int update_ops_download(void* user, const char* url, HttpWriteFn write, void* context) {
  (void)user;
  // Checked here as well as in stage_file, since this operation can be called directly.
  if (url == nullptr || write == nullptr || !update_url_allowed(url)) return 0;
  const HttpTimeouts timeouts{UPDATE_DOWNLOAD_TIMEOUT_S, UPDATE_DOWNLOAD_CONNECT_TIMEOUT_S};
  return http_download_stream_direct(url, &timeouts, write, context) == RESULT_SUCCESS ? 1 : 0;
}

int64_t update_ops_now_ms(void* user) {
  (void)user;
  return platform_wall_ms();
}
