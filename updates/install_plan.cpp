/*
 * Turns a staged update transaction into a JSON install plan and puts its output in the
 * transaction folder. install_plan_write passes each selected component through plan_component,
 * which builds a record, fills in its files, turns those into plan items and finally writes and
 * hashes the record itself. Themes take a longer path: their pack is unpacked and validated first,
 * then compared with the installed theme record to separate files to replace, retire or leave
 * alone. A shared Plan collects the results, and the plan file is written last, so a failure in
 * any component leaves no new plan behind.
 */
#include "updates/install_plan.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "updates/platform_file.h"
#include "updates/theme_assets.h"
#include "updates/theme_pack.h"

namespace {

// Indexed by component kind, so the order must match the kind constants; the id goes into the
// record's file name.
const char* const kComponentIds[COMPONENT_KIND_COUNT] = {"client", "server", "themes"};
// Bundle files at the top level that are neither fonts nor themes.
const char* const kBundleTextFiles[] = {"LICENSES.txt", "fonts.txt", "OFL-1.1.txt"};
constexpr size_t kThemeFolderNameMax = 63;
constexpr size_t kPathSize = COMPONENT_PATH_MAX + 1;

// Lowercases A to F so that digests have one spelling in the record: 'B' is 66, and 66 - 65 + 97
// gives 98, 'b'.
std::string lower_hex(const char* hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Appends one entry and returns false when the record is full or the name does not fit. In the
// second case the slot is already counted, so callers must give up on the record.
bool add_file(ComponentRecord* record, const char* name, const char* sha256, uint64_t size) {
  if (record->file_count >= COMPONENT_MAX_FILES) return false;
  InstalledFile& f = record->files[record->file_count++];
  str_copy_trunc(f.relative_path, name, sizeof f.relative_path);
  str_copy_trunc(f.sha256, lower_hex(sha256).c_str(), sizeof f.sha256);
  f.size = size;
  // A shortened copy differs from the original name, so this comparison catches truncation.
  return strcmp(f.relative_path, name) == 0;
}

// ---------------------------------------------------------------------------
// Theme step

bool ends_with_font_suffix(const char* name) {
  // Only the part from the last dot is compared, ignoring case: "Sans.v2.TTF" yields ".TTF" and
  // matches. A name without a dot is no font.
  const char* dot = strrchr(name, '.');
  return dot != nullptr && (strncasecmp(dot, ".ttf", 4) == 0 || strncasecmp(dot, ".otf", 4) == 0);
}

bool is_bundle_text_file(const char* name) {
  for (const char* text : kBundleTextFiles)
    if (strcmp(name, text) == 0) return true;
  return false;
}

// Extracts the named entry into a new file at `destination`.
bool extract_entry(zip_t* archive, const char* name, const char* destination) {
  zip_int64_t index = zip_name_locate(archive, name, 0);
  if (index < 0) return false;
  zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (entry == nullptr) return false;
  // O_EXCL makes an existing destination an error, so an entry can neither overwrite an earlier
  // one nor write through a link in the last path component.
  UniqueFd fd(open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE));
  bool ok = fd.valid();
  std::vector<uint8_t> block(65536);
  while (ok) {
    zip_int64_t n = zip_fread(entry, block.data(), block.size());
    if (n < 0) ok = false;
    // Zero means the end of the entry and leaves ok true; a negative count is a read error and has
    // just cleared it.
    if (n <= 0) break;
    ok = file_io_write_all(fd.get(), block.data(), static_cast<size_t>(n));
  }
  // Closing can report a delayed write error, so its result counts towards success.
  if (fd.close_checked() != 0) ok = false;
  zip_fclose(entry);
  return ok;
}

bool unpack_bundle(const char* pack, const std::string& themes_dir, const ComponentRecord* record) {
  int error = 0;
  zip_t* archive = zip_open(pack, ZIP_RDONLY, &error);
  if (archive == nullptr) return false;
  bool ok = true;
  for (uint64_t i = 0; ok && i < record->file_count; i++) {
    const InstalledFile& f = record->files[i];
    const std::string destination = themes_dir + "/" + f.relative_path;
    const std::string parent = destination.substr(0, destination.rfind('/'));
    // The order matters: links are checked before folders are made and again once the parent
    // exists, just before the file is created. The extracted file must then match its listed
    // entry. The first failure stops the loop and leaves earlier files in place.
    ok = theme_path_link_free(destination.c_str()) && file_io_make_dir(parent.c_str(), true) == RESULT_SUCCESS &&
         theme_path_link_free(destination.c_str()) && extract_entry(archive, f.relative_path, destination.c_str()) &&
         component_installed_file_ok(destination.c_str(), &f);
  }
  zip_discard(archive);
  return ok;
}

// Sorts each unpacked file into bundle text, font or theme folder content, and fails on the first
// that fits none of these or does not pass its check.
bool validate_unpacked(const std::string& themes_dir, const ComponentRecord* record) {
  std::set<std::string> validated;
  for (uint64_t i = 0; i < record->file_count; i++) {
    const char* name = record->files[i].relative_path;
    // The whole relative path is compared, so these names are exempt only at the top level.
    if (is_bundle_text_file(name)) continue;
    const std::string path = themes_dir + "/" + name;
    if (ends_with_font_suffix(name)) {
      if (theme_font_check(path.c_str()) != 1) return false;
      continue;
    }
    const char* slash = strchr(name, '/');
    // For "dark/a.png" the folder length is 4. A top-level file that is neither text nor font has
    // no slash and is rejected.
    if (slash == nullptr || static_cast<size_t>(slash - name) > kThemeFolderNameMax) return false;
    const std::string folder(name, static_cast<size_t>(slash - name));
    // Files here must pass the font check even without a font suffix.
    if (folder == THEME_FONTS_DIR) {
      if (theme_font_check(path.c_str()) != 1) return false;
      continue;
    }
    // The folder is validated as a whole, so its further files can be skipped.
    if (!validated.insert(folder).second) continue;
    std::unique_ptr<ThemeRecord> theme(new ThemeRecord());
    const std::string folder_path = themes_dir + "/" + folder;
    if (theme_folder_validate_quiet(folder_path.c_str(), folder.c_str(), theme.get()) != 1) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The plan

struct Plan {
  // The pointers are borrowed and must outlive the plan.
  const UpdateTransaction* txn;
  const char* data_folder;
  const char* client_program_path;
  UpdateJson preserved = UpdateJson::array();
  UpdateJson items = UpdateJson::array();
};

void build_record(const UpdateTransaction* txn, uint32_t kind, ComponentRecord* record) {
  // The record is allocated uninitialised; clearing it also sets file_count to 0, which add_file
  // relies on.
  memset(record, 0, sizeof *record);
  record->kind = kind;
  record->state = COMPONENT_STATE_READY;
  str_copy_trunc(record->installed_version, txn->manifest.components[kind].version, sizeof record->installed_version);
  str_copy_trunc(record->transaction_id, txn->name, sizeof record->transaction_id);
  record->unverified = kind == COMPONENT_SERVER && txn->unverified ? 1 : 0;
}

bool fill_files(const UpdateTransaction* txn, uint32_t kind, ComponentRecord* record) {
  if (kind == COMPONENT_THEMES) return install_plan_theme_step(txn, record) == 1;
  UpdateStagedFile files[3];
  const size_t count = update_txn_component_files(txn, kind, files);
  if (count == 0) return false;
  for (size_t i = 0; i < count; i++)
    if (!add_file(record, files[i].name, files[i].file->sha256, files[i].file->size)) return false;
  return true;
}

// Finds an entry by exact, case-sensitive path; the pointer refers into the given record, and null
// means not listed.
const InstalledFile* installed_entry(const ComponentRecord& installed, const char* relative_path) {
  for (uint64_t i = 0; i < installed.file_count; i++)
    if (strcmp(installed.files[i].relative_path, relative_path) == 0) return &installed.files[i];
  return nullptr;
}

// One item per file of the new record; a theme file the user owns or changed
// leaves the record and goes to "preserved".
bool add_file_items(Plan* plan, uint32_t kind, ComponentRecord* record) {
  const UpdateTransaction* txn = plan->txn;
  const ComponentRecord& installed = txn->records[COMPONENT_THEMES];
  // Number of entries kept so far. Kept entries move down over dropped ones: if the second of
  // three is preserved, the third lands in slot 1 and file_count becomes 2.
  uint64_t kept = 0;
  for (uint64_t i = 0; i < record->file_count; i++) {
    const InstalledFile f = record->files[i];
    char staged[kPathSize], destination[kPathSize];
    const std::string relative =
        kind == COMPONENT_THEMES ? std::string(INSTALL_PLAN_THEMES_FOLDER "/") + f.relative_path : f.relative_path;
    // The staged copy is checked again here, so an item is only planned for a file that still
    // matches its entry.
    if (path_join(staged, sizeof staged, txn->path, relative.c_str()) != 0 || !component_installed_file_ok(staged, &f))
      return false;
    if (!component_installed_path(plan->data_folder, plan->client_program_path, kind, f.relative_path, destination,
                                  sizeof destination))
      return false;
    UpdateJson item = {{"component", kind}, {"name", f.relative_path}, {"sha256", f.sha256}, {"size", f.size}};
    if (kind == COMPONENT_THEMES) {
      std::string previous;
      if (file_io_exists(destination)) {
        const InstalledFile* owned = installed_entry(installed, f.relative_path);
        // Either no installed record lists this file, or it no longer matches what was installed;
        // both count as the user's.
        if (owned == nullptr || !component_installed_file_ok(destination, owned)) {
          plan->preserved.push_back(f.relative_path);
          continue;
        }
        previous = owned->sha256;
      }
      // Stays empty when nothing exists at the destination; otherwise it holds the recorded digest
      // the current file has just matched.
      item["previous_sha256"] = previous;
    }
    plan->items.push_back(item);
    record->files[kept++] = f;
  }
  record->file_count = kept;
  return true;
}

// Installed theme files the new pack no longer has: unchanged ones are
// retired, changed ones left alone.
bool add_remove_items(Plan* plan, const ComponentRecord& pack) {
  const ComponentRecord& installed = plan->txn->records[COMPONENT_THEMES];
  for (uint64_t i = 0; i < installed.file_count; i++) {
    const InstalledFile& f = installed.files[i];
    if (installed_entry(pack, f.relative_path) != nullptr) continue;
    char destination[kPathSize];
    if (!component_installed_path(plan->data_folder, plan->client_program_path, COMPONENT_THEMES, f.relative_path,
                                  destination, sizeof destination))
      return false;
    // A file that is already gone needs neither removal nor preserving.
    if (!file_io_exists(destination)) continue;
    if (component_installed_file_ok(destination, &f)) {
      plan->items.push_back({{"component", COMPONENT_THEMES},
                             {"name", f.relative_path},
                             {"sha256", f.sha256},
                             {"previous_sha256", f.sha256},
                             {"remove", true}});
    } else {
      plan->preserved.push_back(f.relative_path);
    }
  }
  return true;
}

// Must run after add_file_items, because the record on disk has to list only the files that were
// kept. The digest is taken from the written file, not from memory.
bool add_record_item(Plan* plan, uint32_t kind, const ComponentRecord* record) {
  char path[kPathSize];
  int n = snprintf(path, sizeof path, INSTALL_PLAN_RECORD_FORMAT, plan->txn->path, kComponentIds[kind]);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path || component_record_write(path, record) != 1) return false;
  char sha[UPDATE_SHA256_HEX_LENGTH + 1];
  if (platform_file_sha256_hex(path, sha, sizeof sha) != PLATFORM_FILE_OK) return false;
  plan->items.push_back({{"component", kind}, {"name", INSTALL_PLAN_RECORD_ITEM_NAME}, {"sha256", sha}});
  return true;
}

bool plan_component(Plan* plan, uint32_t kind) {
  std::unique_ptr<ComponentRecord> record(new ComponentRecord);
  build_record(plan->txn, kind, record.get());
  if (!fill_files(plan->txn, kind, record.get())) return false;
  std::unique_ptr<ComponentRecord> pack;
  // Copy of the full pack list, taken before add_file_items drops preserved entries. Compared with
  // the reduced record, a changed theme file would look absent from the pack and be listed as
  // preserved twice.
  if (kind == COMPONENT_THEMES) pack.reset(new ComponentRecord(*record));
  if (!add_file_items(plan, kind, record.get())) return false;
  if (kind == COMPONENT_THEMES && !add_remove_items(plan, *pack)) return false;
  return add_record_item(plan, kind, record.get());
}

// Creates the plan file exclusively and writes it whole and synced; a plan
// that could not be written completely is removed again.
bool write_plan_file(const UpdateTransaction* txn, const std::string& text) {
  char path[kPathSize];
  if (path_join(path, sizeof path, txn->path, INSTALL_PLAN_FILE) != 0) return false;
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
  // Returns without unlinking, so a plan that already exists is left untouched.
  if (fd < 0) return false;
  // Syncing comes before the close, so success means the contents were flushed and not just handed
  // to the kernel.
  bool ok = file_io_write_all(fd, text.data(), text.size()) && fs_fsync_retry(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path);
  return ok;
}

}  // namespace

// Lists, unpacks and validates the theme pack, filling only the file list of the record. Returns 1
// on success and 0 otherwise, when the list may be partly filled.
int install_plan_theme_step(const UpdateTransaction* txn, ComponentRecord* record) {
  if (txn == nullptr || record == nullptr || txn->path[0] == '\0') return 0;
  const ManifestComponent& themes = txn->manifest.components[COMPONENT_THEMES];
  if (themes.file_count == 0) return 0;
  char pack[kPathSize], themes_dir[kPathSize];
  if (path_join(pack, sizeof pack, txn->path, themes.files[0].logical_name) != 0 ||
      path_join(themes_dir, sizeof themes_dir, txn->path, INSTALL_PLAN_THEMES_FOLDER) != 0)
    return 0;
  std::vector<ThemePackEntry> entries(THEME_BUNDLE_MAX_FILES);
  int count = 0;
  if (theme_bundle_list(pack, entries.data(), &count) != 1 || count < 0 ||
      static_cast<size_t>(count) > COMPONENT_MAX_FILES)
    return 0;
  record->file_count = 0;
  for (int i = 0; i < count; i++)
    if (!add_file(record, entries[i].name, entries[i].sha256, entries[i].size)) return 0;
  bool created = false;
  // The folder must be new, so that nothing left from before mixes with the unpacked files; a
  // second run in the same transaction folder returns 0.
  if (file_io_make_dir(themes_dir, false, &created) != RESULT_SUCCESS || !created) return 0;
  if (!unpack_bundle(pack, themes_dir, record)) return 0;
  return validate_unpacked(themes_dir, record) ? 1 : 0;
}

int install_plan_write(const UpdateTransaction* txn, const char* data_folder, const char* client_program_path) {
  // A transaction that selects no component is refused instead of producing an empty plan.
  if (txn == nullptr || data_folder == nullptr || txn->flags == 0 || txn->path[0] == '\0' ||
      !path_free_of_links(txn->path))
    return 0;
  Plan plan;
  plan.txn = txn;
  plan.data_folder = data_folder;
  plan.client_program_path = client_program_path;
  // Each kind has its own bit: flags of 5 selects kinds 0 and 2.
  for (uint32_t kind = 0; kind < COMPONENT_KIND_COUNT; kind++)
    if ((txn->flags & (1u << kind)) && !plan_component(&plan, kind)) return 0;
  UpdateJson document = UpdateJson::object();
  document["schema"] = INSTALL_PLAN_SCHEMA;
  document["selected"] = txn->flags;
  document["transaction_id"] = txn->name;
  document["preserved"] = plan.preserved;
  document["items"] = plan.items;
  return write_plan_file(txn, document.dump()) ? 1 : 0;
}
