/*
 * Installs the server programs, either from a verified release or from a build folder on this
 * machine. update_server_install reads the component records, fetches and validates the manifest,
 * selects what has to change, and then fills one UpdateTransaction through install_verified or the
 * local build functions. Both routes stage the files first, write the install plan second and
 * start the installer last, each step only after the one before succeeded. The message buffer
 * carries the reason of a failure to the caller and is emptied on success.
 */
#include "updates/server_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "updates/install_plan.h"
#include "updates/update_check.h"
#include "updates/update_recovery.h"
#include "updates/version.h"

namespace {

// In bytes. The last one leaves out the terminator, so the validation buffer is 192.
enum : size_t { COPY_BLOCK = 65536, SETTINGS_MAX_BYTES = 1048576, VALIDATION_MESSAGE_MAX = 191 };

// Index i means the same program here, in kManifestNames and in the files of the server component,
// so the orders must change together.
const char* const kPrograms[COMPONENT_SERVER_FILE_COUNT] = {COMPONENT_SERVER_PROGRAM, COMPONENT_SUPERVISOR_PROGRAM};
// Slots of the manifest's server files the programs stand in.
const char* const kManifestNames[COMPONENT_SERVER_FILE_COUNT] = {UPDATE_MANIFEST_SERVER_NAME,
                                                                 UPDATE_MANIFEST_SUPERVISOR_NAME};

bool is_regular_file(const char* path) { return file_io_exists(path) && !file_io_is_dir(path); }

// Copies one program into the staging folder, hashing it; fills the entry.
bool copy_program(const char* source, const char* destination, ManifestFile* file) {
  if (!path_free_of_links(source)) return false;
  UniqueFd in(file_io_open_read(source));
  if (!in) return false;
  // O_EXCL and O_NOFOLLOW make the open fail when anything, even a link, already has this name. An
  // existing file is therefore not written over, and the unlink on failure is aimed at the file
  // this call created.
  UniqueFd out(open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE));
  if (!out) return false;
  Sha256Ctx* sha = nullptr;
  bool ok = sha256_ctx_new(&sha) == RESULT_SUCCESS;
  uint64_t total = 0;
  std::unique_ptr<uint8_t[]> block(new uint8_t[COPY_BLOCK]);
  while (ok) {
    const ssize_t n = file_io_read_upto(in.get(), block.get(), COPY_BLOCK);
    // Zero is the end of the file and leaves ok as it was; a negative count is a read error. Both
    // end the loop.
    if (n < 0) ok = false;
    if (n <= 0) break;
    // The hash takes the very block that was written, so the digest describes the staged copy even
    // if the source changes later.
    ok = file_io_write_all(out.get(), block.get(), (size_t)n) &&
         sha256_ctx_update(sha, block.get(), (size_t)n) == RESULT_SUCCESS;
    total += (uint64_t)n;
  }
  // An empty program counts as a failed copy.
  ok = ok && total > 0;
  uint8_t digest[32];
  if (ok) ok = sha256_ctx_final(sha, digest) == RESULT_SUCCESS;
  if (sha) sha256_ctx_free(sha);
  // The data is synced before the entry is filled, and the close is checked as well because a
  // write error may only show up there. Either failure discards the copy.
  if (ok) ok = fs_fsync_retry(out.get()) == 0;
  if (out.close_checked() != 0) ok = false;
  in.reset();
  if (!ok) {
    unlink(destination);
    return false;
  }
  // Reached only by a complete copy; on failure the entry keeps its earlier digest and size.
  hex_encode_lower(digest, sizeof digest, file->sha256);
  file->size = total;
  return true;
}

// Fills txn->name and txn->path, which the later copies build their destinations from. The chain
// stops at the first failure, so no folder is made when the path cannot be joined or fails the
// link check.
bool make_local_staging_folder(UpdateTransaction* txn, const char* data_folder, int64_t now_ms) {
  char updates[UPDATE_TXN_PATH_SIZE];
  return path_join(updates, sizeof updates, data_folder, UPDATE_FOLDER_NAME) == 0 && path_free_of_links(updates) &&
         file_io_make_dir(updates, true) == RESULT_SUCCESS &&
         update_staging_folder_make(updates, now_ms, txn->name, sizeof txn->name, txn->path, sizeof txn->path);
}

// Needs an answer of 1 for every component kind: a single record that cannot be read stops the
// whole install, before anything is fetched or staged.
bool read_records(const char* data_folder, const char* client_path, ComponentRecord* records) {
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) {
    memset(&records[kind], 0, sizeof records[kind]);
    if (component_record_read(data_folder, client_path, kind, &records[kind]) != 1) return false;
  }
  ComponentRecord& client = records[COMPONENT_CLIENT];
  // A client record without a version gets the version of the running build, so that selection is
  // not handed an empty one.
  if (client.installed_version[0] == '\0')
    str_copy_trunc(client.installed_version, OMBRIX_CLIENT_VERSION, sizeof client.installed_version);
  return true;
}

// The arguments that stay the same through one install. All pointers are borrowed from the caller
// and must outlive the call; local_build_out may be null.
struct InstallRequest {
  const char* data_folder;
  const char* local_build_folder;
  const char* client_path;
  bool* local_build_out;
  char* message;
  size_t message_size;
};

// Sets the flag before trying, so it reports that a local build was attempted, not that it
// succeeded. The local build folder is passed twice, as the source of the programs and as the
// folder of the installer.
int take_local_build(const InstallRequest& r, const ComponentRecord* records, UpdateTransaction* txn) {
  if (r.local_build_out) *r.local_build_out = true;
  return update_install_local_build(r.data_folder, r.local_build_folder, r.client_path, r.local_build_folder, records,
                                    txn, r.message, r.message_size);
}

// Stages the verified release, writes its plan and starts the installer.
int install_verified(const InstallRequest& r, UpdateTransaction* txn, bool strict) {
  update_progress_poll(-1, nullptr, nullptr, nullptr);
  const UpdateOps ops = update_standard_ops();
  const int staged = strict ? update_txn_stage_strict(txn, r.data_folder, &ops)
                            : update_txn_stage_lenient(txn, r.data_folder, &ops);
  // The plan is written only when staging answered 1, since it describes the staged transaction.
  if (staged != 1 || install_plan_write(txn, r.data_folder, r.client_path) != 1) {
    // Prefers the reason recorded in the transaction; the general text is for failures that left
    // none.
    if (txn->last_error[0] != '\0')
      str_format_trunc(r.message, r.message_size, "Verification failed: %s", txn->last_error);
    else
      str_format_trunc(r.message, r.message_size, "Server download failed; installed components were preserved.");
    return -1;
  }
  if (platform_launch_component_installer(txn, r.data_folder, r.client_path, r.local_build_folder, 0) == 0) {
    str_format_trunc(r.message, r.message_size,
                     "The verified server installer could not start. Stop hosting and retry.");
    return -1;
  }
  // Clears the default message that update_server_install put in on entry, so that success leaves
  // empty text.
  str_format_trunc(r.message, r.message_size, "%s", "");
  return 0;
}

}  // namespace

// Answers 0 with the manifest in text, 1 when the fetch reports that none is published, and -1 for
// any other failure. The text is changed only on 0. Callers rely on the difference between 1 and
// -1 to choose their message.
int update_fetch_manifest(std::string* text) {
  if (text == nullptr) return -1;
  ConsensusOptions options{};
  options.ask_count = 3;
  options.need_count = 2;
  int32_t unpublished = 0;
  options.unpublished_label = "no component manifest published";
  options.unpublished_flag = &unpublished;
  char* body = nullptr;
  const CoreResult rc = consensus_fetch(CONSENSUS_PUB_CLIENT_MANIFEST, &options, &body);
  if (rc == RESULT_SUCCESS && body != nullptr) {
    text->assign(body);
    free(body);
    return 0;
  }
  // Also covers a body that came with a failure code; freeing null does nothing.
  free(body);
  return unpublished ? 1 : -1;
}

// Scans the settings file line by line for lines that begin with the key. The last such line
// decides: one with '1' followed by one with '0' leaves the switch off. A file that is missing,
// unreadable or too large also means off.
bool dev_local_components_enabled(const char* data_folder) {
  char path[UPDATE_TXN_PATH_SIZE];
  std::string text;
  if (data_folder == nullptr || path_join(path, sizeof path, data_folder, PATHS_SETTINGS_FILE_NAME) != 0 ||
      file_io_read_file(path, &text, SETTINGS_MAX_BYTES) != RESULT_SUCCESS)
    return false;
  const size_t key_length = strlen(SERVER_INSTALL_DEV_SWITCH_KEY);
  bool on = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack a line end. Then end is the text's size, start moves one past it and
    // the loop stops.
    if (end == std::string::npos) end = text.size();
    // The bound on end keeps the look at the value inside this line: a line that holds nothing
    // after the key counts as off.
    if (text.compare(start, key_length, SERVER_INSTALL_DEV_SWITCH_KEY) == 0)
      on = start + key_length < end && text[start + key_length] == '1';
    start = end + 1;
  }
  return on;
}

// Without a usable release this fails with a message and does not turn to a local build.
int update_server_install_verified(const char* data_folder, char* message, size_t message_size) {
  return update_server_install_run(data_folder, false, message, message_size);
}

int update_server_install_allow_local_build(const char* data_folder, char* message, size_t message_size) {
  return update_server_install_run(data_folder, true, message, message_size);
}

int update_server_install_run(const char* data_folder, bool allow_local_build, char* message, size_t message_size) {
  str_format_trunc(message, message_size, SERVER_INSTALL_DEFAULT_MESSAGE);
  char program_folder[UPDATE_TXN_PATH_SIZE];
  if (data_folder == nullptr || paths_install_dir_of_exe(program_folder, sizeof program_folder) != 0) return -1;
  // The parent of the data folder serves as the local build folder. Both separators are accepted
  // and the later one wins: in "/a/b\c" the slash is at 2 and the backslash at 4, which gives
  // "/a/b".
  const char* slash = strrchr(data_folder, '/');
  const char* back = strrchr(data_folder, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  if (slash == nullptr) {
    str_format_trunc(message, message_size, "The client data parent could not be resolved.");
    return -1;
  }
  std::string local_build(data_folder, (size_t)(slash - data_folder));
  // For a folder directly under the root, such as "/data", the only slash is at 0 and the cut
  // leaves nothing, so the root is put back.
  if (local_build.empty()) local_build = "/";
  return update_server_install(data_folder, program_folder, local_build.c_str(), update_fetch_manifest,
                               dev_local_components_enabled, nullptr, allow_local_build, message, message_size);
}

// Returns 0 when the installer was started or when nothing needed installing, otherwise -1. The
// fetch and the developer switch are passed in, so a caller can replace both.
int update_server_install(const char* data_folder, const char* program_folder, const char* local_build_folder,
                          UpdateManifestFetchFn fetch, DevSwitchFn dev_switch, bool* local_build_out,
                          bool allow_local_build, char* message, size_t message_size) {
  str_format_trunc(message, message_size, SERVER_INSTALL_DEFAULT_MESSAGE);
  // Cleared before the argument checks, so that an early return does not leave an old value with
  // the caller.
  if (local_build_out) *local_build_out = false;
  if (data_folder == nullptr || program_folder == nullptr || local_build_folder == nullptr || fetch == nullptr ||
      dev_switch == nullptr)
    return -1;
  std::unique_ptr<ComponentRecord[]> records(new (std::nothrow) ComponentRecord[COMPONENT_KIND_COUNT]);
  std::unique_ptr<UpdateTransaction> txn(new (std::nothrow) UpdateTransaction);
  if (!records || !txn) return -1;
  memset(txn.get(), 0, sizeof *txn);
  char client_path[UPDATE_TXN_PATH_SIZE];
  if (path_join(client_path, sizeof client_path, program_folder, UPDATE_CLIENT_LOGICAL_NAME) != 0) return -1;
  if (!read_records(data_folder, client_path, records.get())) return -1;
  const InstallRequest r{data_folder, local_build_folder, client_path, local_build_out, message, message_size};

  // Decided before the fetch: with the switch on, the manifest is not asked for at all, and the
  // call either takes the local build or fails.
  if (dev_switch(data_folder)) {
    if (allow_local_build) return take_local_build(r, records.get(), txn.get());
    str_format_trunc(message, message_size, "Verification failed: %s",
                     "local build cannot be verified against a KALDU release");
    return -1;
  }
  std::string text;
  const int fetched = fetch(&text);
  // An empty manifest is handled like a failed fetch.
  if (fetched != 0 || text.empty()) {
    if (allow_local_build) {
      if (local_build_out) *local_build_out = true;
      log_write(LOG_INFO, LOG_GEN, "Server components: no verified manifest is available; trying the local build in %s",
                local_build_folder);
      const int rc = take_local_build(r, records.get(), txn.get());
      // The hint is added only when nothing is published and the local programs are missing too.
      // It is recognised by the words "was not found" in the message of
      // update_txn_stage_local_build, so rewording that message would silently drop the hint.
      if (rc != 0 && fetched == 1 && message != nullptr && strstr(message, "was not found") != nullptr)
        str_append_trunc(message, " (No verified server download is published yet.)", message_size);
      return rc;
    }
    str_format_trunc(message, message_size, "Verification failed: %s",
                     fetched == 1 ? "No published server release is available"
                                  : "The KALDU release manifest is unavailable or disagrees");
    return -1;
  }
  std::unique_ptr<UpdateManifest> manifest(new UpdateManifest);
  char validation[VALIDATION_MESSAGE_MAX + 1] = "";
  // Selection works on the parsed manifest, so it runs only after validation answered 1.
  if (update_manifest_validate(text.c_str(), text.size(), manifest.get(), validation, sizeof validation) != 1 ||
      update_txn_select(manifest.get(), records.get(), UPDATE_SELECT_MODE_SERVER, txn.get()) != 1) {
    if (allow_local_build) return take_local_build(r, records.get(), txn.get());
    str_format_trunc(message, message_size, "Verification failed: %s", validation);
    return -1;
  }
  // A client that must be updated first ends the install even where local builds are allowed;
  // there is no fallback from here.
  if (txn->flags & UPDATE_SELECT_CLIENT) {
    str_format_trunc(message, message_size, SERVER_INSTALL_NEEDS_CLIENT_MESSAGE);
    return -1;
  }
  // Stands before the test for empty flags, because a manifest that lists no server files could
  // otherwise pass as "nothing to do" and return success.
  if (manifest->components[COMPONENT_SERVER].file_count == 0) {
    if (allow_local_build) return take_local_build(r, records.get(), txn.get());
    str_format_trunc(message, message_size, "Verification failed: no published server release is available");
    return -1;
  }
  // Nothing was selected, so this succeeds without staging or starting an installer.
  if (txn->flags == 0) {
    str_format_trunc(message, message_size, "%s", "");
    return 0;
  }
  // Allowing local builds also selects strict staging for a verified release; otherwise staging is
  // lenient.
  return install_verified(r, txn.get(), allow_local_build);
}

int update_install_local_build(const char* data_folder, const char* local_build_folder,
                               const char* client_program_path, const char* installer_folder,
                               const ComponentRecord records[COMPONENT_KIND_COUNT], UpdateTransaction* txn,
                               char* message, size_t message_size) {
  // A failed staging has already written its own message, which is kept.
  if (update_txn_stage_local_build(txn, data_folder, local_build_folder, records, platform_wall_ms(), message,
                                   message_size) != 1)
    return -1;
  // Must come after staging, which zeroes the transaction, and before the plan is written, so that
  // the plan writer sees the mark.
  txn->unverified = 1;
  if (install_plan_write(txn, data_folder, client_program_path) != 1) {
    str_format_trunc(message, message_size,
                     "Local build install could not be prepared; installed components were preserved.");
    return -1;
  }
  // These digests were computed while the programs were copied, so the log names the bytes that
  // were staged.
  const ManifestFile* files = txn->manifest.components[COMPONENT_SERVER].files;
  log_write(LOG_WARN, LOG_GEN,
            "Server components: installing from local build (not verified), no manifest or signature check. Source "
            "%s: %s sha256=%s, %s sha256=%s",
            local_build_folder, kPrograms[0], files[0].sha256, kPrograms[1], files[1].sha256);
  if (platform_launch_component_installer(txn, data_folder, client_program_path, installer_folder, 0) == 0) {
    str_format_trunc(message, message_size, "The local build installer could not start. Stop hosting and retry.");
    return -1;
  }
  str_format_trunc(message, message_size, "%s", "");
  return 0;
}

// Builds by hand the transaction that selection would otherwise fill from a manifest, then copies
// both programs into a new staging folder. Answers 1 when staged; the caller treats any other
// value as failure.
int update_txn_stage_local_build(UpdateTransaction* txn, const char* data_folder, const char* local_build_folder,
                                 const ComponentRecord records[COMPONENT_KIND_COUNT], int64_t now_ms, char* message,
                                 size_t message_size) {
  str_format_trunc(message, message_size, "%s", "");
  if (txn == nullptr || data_folder == nullptr || local_build_folder == nullptr || records == nullptr) {
    str_format_trunc(message, message_size, "Local build install: invalid request.");
    return 0;
  }
  // The caller's earlier contents are lost here. The records are copied in only further down, so
  // they must not point into this same transaction.
  memset(txn, 0, sizeof *txn);
  char sources[COMPONENT_SERVER_FILE_COUNT][UPDATE_TXN_PATH_SIZE];
  // Both programs are looked for before anything is created, so an incomplete build leaves no
  // folder and no changed record behind.
  for (size_t i = 0; i < COMPONENT_SERVER_FILE_COUNT; i++) {
    if (path_join(sources[i], sizeof sources[i], local_build_folder, kPrograms[i]) != 0 ||
        !is_regular_file(sources[i])) {
      str_format_trunc(message, message_size,
                       "Local build install: %s was not found in %s. Build both server programs, then try again.",
                       kPrograms[i], local_build_folder);
      return 0;
    }
  }
  ManifestComponent& server = txn->manifest.components[COMPONENT_SERVER];
  str_copy_trunc(server.version, COMPONENT_VERSION_LOCAL_BUILD, sizeof server.version);
  // Only the names are known yet; copy_program adds each file's digest and size.
  for (size_t i = 0; i < COMPONENT_SERVER_FILE_COUNT; i++) {
    str_copy_trunc(server.files[i].logical_name, kManifestNames[i], sizeof server.files[i].logical_name);
    str_copy_trunc(server.files[i].file, kPrograms[i], sizeof server.files[i].file);
  }
  server.file_count = COMPONENT_SERVER_FILE_COUNT;
  txn->flags = UPDATE_SELECT_SERVER;
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++) txn->records[kind] = records[kind];
  if (!make_local_staging_folder(txn, data_folder, now_ms)) {
    str_format_trunc(message, message_size, "Local build install: the Updates staging folder could not be created.");
    return 0;
  }
  // The records say downloading before the first copy starts, and move on to available or failed
  // once the copies are over.
  bool ok = update_txn_write_records(txn, data_folder, COMPONENT_STATE_DOWNLOADING, nullptr) == 1;
  // ok is part of the condition, so the first failure, including that of the record write above,
  // skips the remaining copies.
  for (size_t i = 0; ok && i < COMPONENT_SERVER_FILE_COUNT; i++) {
    char destination[UPDATE_TXN_PATH_SIZE];
    ok = path_join(destination, sizeof destination, txn->path, kPrograms[i]) == 0 &&
         copy_program(sources[i], destination, &server.files[i]);
    if (ok) txn->total += server.files[i].size;
  }
  if (!ok) {
    str_format_trunc(message, message_size,
                     "Local build install: copying the server programs from %s failed; installed components were "
                     "preserved.",
                     local_build_folder);
    update_txn_write_records(txn, data_folder, COMPONENT_STATE_FAILED, "Local build staging failed; installed bytes preserved");
    return 0;
  }
  return update_txn_write_records(txn, data_folder, COMPONENT_STATE_UPDATE_AVAILABLE, nullptr);
}
