/*
 * Installs and removes theme folders, clears leftover staging folders and lists the files of a
 * bundle archive. Each zip entry goes through entry_info for its facts, then through pack_entry_ok
 * or bundle_entry_ok, and only then through entry_stream, which feeds a file or a hash. An
 * installation compares the archive's hash with the catalogue entry before it opens the zip, and
 * renames the staging folder as its last step, so the target name appears only with validated
 * contents. Deletion goes through remove_plain_folder, which removes plain files and does not
 * descend into subfolders.
 */
#include "updates/theme_pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "updates/theme_assets.h"
#include "updates/update_manifest.h"

namespace {

// Upper bound of the read buffer in entry_stream; a larger entry passes through it in several
// reads.
constexpr size_t kChunk = 64 * 1024;
// External attribute bits an entry must not carry: a reparse point and a
// device (the low, DOS half).
constexpr uint32_t kAttrReparse = 0x400, kAttrDevice = 0x40;
// File type bits of a Unix mode, which a zip entry keeps in the upper half of its external
// attributes. A mode of 0100644 masked with 0170000 gives 0100000, a regular file.
constexpr uint32_t kUnixTypeMask = 0170000, kUnixRegular = 0100000, kUnixFolder = 0040000;

#ifdef OMBRIX_FAILPOINTS
Failpoint g_failpoint(THEME_FAILPOINT_EXIT_CODE);
#define THEME_FAILPOINT(name) failpoint_pass(&g_failpoint, name)
#else
// The argument is dropped here, so the failpoint names, which exist only in test builds, need not
// be defined.
#define THEME_FAILPOINT(name) ((void)0)
#endif

// A null buffer or a size of zero is skipped, which is what makes the message optional for
// callers.
void set_message(char* message, size_t size, const char* text) {
  if (message && size > 0) str_copy_trunc(message, text, size);
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Folds ASCII letters only; other bytes stay as they are, so accented letters that differ in case
// still count as different.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Two names that differ only in case would be one file on a file system that ignores case, so the
// duplicate checks use this.
bool equal_nocase(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// ---------------------------------------------------------------------------
// Archive entries

struct EntryInfo {
  std::string name;
  // Unpacked size as the archive declares it; entry_stream holds the real data to it.
  uint64_t size = 0;
  // Unix mode, if any, in the upper 16 bits and DOS attributes in the lower ones.
  uint32_t attributes = 0;
  bool folder = false;  // the name ends in '/'
};

// The facts of entry `index` that every rule needs; false when the entry is
// encrypted, neither stored nor deflated, or unreadable.
bool entry_info(zip_t* za, zip_uint64_t index, EntryInfo* out) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return false;
  // The valid mask tells which fields libzip filled in; a field missing from it must not be relied
  // on.
  const zip_uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & need) != need || !st.name) return false;
  if (st.encryption_method != ZIP_EM_NONE) return false;
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  out->name = st.name;
  out->size = st.size;
  out->attributes = attributes;
  out->folder = !out->name.empty() && out->name.back() == '/';
  // The facts are already stored when the attributes are judged, so *out may be filled although
  // the result is false. Callers must go by the result.
  return (attributes & (kAttrReparse | kAttrDevice)) == 0;
}

// Reads entry `index` in order, handing each chunk to `sink`; true when
// exactly `declared` bytes came and the sink took them all. Never reads more
// than one byte past the declared size.
template <typename Sink>
bool entry_stream(zip_t* za, zip_uint64_t index, uint64_t declared, Sink sink) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return false;
  // Sized to the entry when it is small: most theme files are a few KiB.
  std::vector<uint8_t> buffer(declared < kChunk ? (size_t)declared + 1 : kChunk);
  uint64_t done = 0;
  bool ok = true;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
    // A negative count covers damaged data, including a checksum that does not match at the end of
    // the entry.
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    // The size test comes before the sink, so no chunk that crosses the declared size is written
    // or hashed. With 10 bytes declared the buffer holds 11; a read of 11 gives 0 + 11 > 10 and
    // fails.
    if (done + (uint64_t)n > declared || !sink(buffer.data(), (size_t)n)) {
      ok = false;
      break;
    }
    done += (uint64_t)n;
  }
  zip_fclose(zf);
  return ok && done == declared;
}

zip_t* open_archive(const char* path) {
  int error = 0;
  return zip_open(path, ZIP_RDONLY, &error);
}

// ---------------------------------------------------------------------------
// Packs

bool pack_name_ok(const std::string& name) {
  // These two names match only in their exact case; any other spelling has to pass as an image
  // name.
  if (name == THEME_TXT_NAME || name == THEME_SUGGESTED_FONTS_NAME) return true;
  return theme_image_name_ok(name.c_str());
}

// One pack entry by the pack rules, against the entries before it.
bool pack_entry_ok(const EntryInfo& e, const std::vector<std::string>& seen, uint64_t* total) {
  // A pack is flat: without folders or slashes each file lands directly in the staging folder,
  // where remove_plain_folder can delete it again.
  if (e.folder || e.name.find('/') != std::string::npos || !pack_name_ok(e.name)) return false;
  // Accepts a mode of zero or a regular file. A regular file's type is 0x8000, outside the mask,
  // while a folder (0x4000) or a symbolic link (0xA000) leaves a bit set.
  if (((e.attributes >> 16) & 0x7000) != 0) return false;
  for (const std::string& s : seen)
    if (equal_nocase(s, e.name)) return false;
  uint64_t cap = THEME_FILE_MAX_BYTES;
  if (e.name == THEME_TXT_NAME) cap = THEME_PACK_TXT_MAX;
  if (e.name == THEME_SUGGESTED_FONTS_NAME) cap = THEME_PACK_SUGGESTED_MAX;
  if (e.size < 1 || e.size > cap) return false;
  *total += e.size;
  // The total counts declared sizes, and entry_stream lets no entry exceed its own, so this also
  // bounds the bytes written to disk.
  return *total <= THEME_PACK_MAX_BYTES;
}

// Writes entry `index` to a new file in the staging folder.
bool unpack_entry(zip_t* za, zip_uint64_t index, const EntryInfo& e, const std::string& staging) {
  std::string path = join(staging, e.name);
  // O_EXCL makes the open fail if the name already exists, even as a link, so nothing present is
  // overwritten or followed.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd < 0) return false;
  bool ok = entry_stream(za, index, e.size,
                         [fd](const uint8_t* data, size_t n) { return file_io_write_all(fd, data, n); });
  // A delayed write error may show up only at close, so it counts as a failure. The incomplete
  // file stays for the caller to remove with the staging folder.
  if (close(fd) != 0) ok = false;
  return ok;
}

// Unpacks every entry of the archive into the staging folder; false at the
// first entry that breaks a rule.
bool unpack_pack(const char* archive_path, const std::string& staging) {
  zip_t* za = open_archive(archive_path);
  if (!za) return false;
  zip_int64_t count = zip_get_num_entries(za, 0);
  bool ok = count >= 1 && count <= (zip_int64_t)THEME_PACK_MAX_ENTRIES;
  std::vector<std::string> seen;
  uint64_t total = 0;
  for (zip_int64_t i = 0; ok && i < count; i++) {
    EntryInfo e;
    // The order matters: an entry is written only after its facts and name have passed. Entries
    // before a refused one are already on disk by then, and theme_pack_install deletes them.
    ok = entry_info(za, (zip_uint64_t)i, &e) && pack_entry_ok(e, seen, &total) &&
         unpack_entry(za, (zip_uint64_t)i, e, staging);
    if (ok) seen.push_back(e.name);
    THEME_FAILPOINT(THEME_FAILPOINT_UNPACKED_ENTRY);
  }
  // The archive was only read, so it is closed without writing anything back.
  zip_discard(za);
  bool has_txt = false;
  for (const std::string& s : seen) has_txt |= s == THEME_TXT_NAME;
  return ok && has_txt;
}

// The unpacked folder's suggested fonts equal the entry's, in order.
bool suggested_fonts_match(const std::string& staging, const ThemeCatalogEntry* entry) {
  std::string path = join(staging, THEME_SUGGESTED_FONTS_NAME);
  struct stat st;
  // A pack without the file fits only an entry that lists no fonts.
  if (lstat(path.c_str(), &st) != 0) return entry->suggested_font_count == 0;
  size_t length = 0;
  char* text = theme_file_read_bounded(path.c_str(), THEME_PACK_SUGGESTED_MAX, &length);
  if (!text) return false;
  char names[THEME_CATALOG_MAX_SUGGESTED][THEME_FONT_NAME_SIZE];
  int count = suggested_fonts_parse(text, length, names, THEME_CATALOG_MAX_SUGGESTED);
  free(text);
  // A negative parse result cannot match, because theme_pack_install has already required a count
  // from 0 to THEME_CATALOG_MAX_SUGGESTED. That range also keeps the loop inside both arrays.
  if (count != entry->suggested_font_count) return false;
  for (int i = 0; i < count; i++)
    if (strcmp(names[i], entry->suggested_fonts[i]) != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Folders of plain files

// The entry names of the folder at `path`: 1 when listed, 0 when there is
// nothing there, -1 when it is no folder or cannot be read.
int folder_listing(const std::string& path, std::vector<std::string>* names) {
  struct stat st;
  // lstat does not follow links, so a link to a folder gives -1 and its target is never listed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISDIR(st.st_mode) && theme_folder_names(path.c_str(), names) ? 1 : -1;
}

// Deletes every plain file of the folder and then the folder. True when the
// folder is gone; one entry that is not a plain file makes it fail, but the
// others are still deleted.
bool remove_plain_folder(const std::string& path) {
  std::vector<std::string> names;
  const int listed = folder_listing(path, &names);
  // A folder that does not exist counts as removed; one that could not be listed is a failure.
  if (listed <= 0) return listed == 0;
  bool ok = true;
  for (const std::string& name : names) {
    std::string child = join(path, name);
    struct stat cs;
    // Links and subfolders fail the type test and stay where they are; the loop goes on to the
    // next name.
    if (lstat(child.c_str(), &cs) != 0 || !S_ISREG(cs.st_mode) || unlink(child.c_str()) != 0) ok = false;
  }
  if (!ok) return false;
  // ENOENT means the folder vanished in the meantime, which is the wanted result.
  return rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Removes every staging folder directly in `folder`; a missing folder is clean.
bool clean_staging_in(const std::string& folder) {
  std::vector<std::string> names;
  const int listed = folder_listing(folder, &names);
  if (listed <= 0) return listed == 0;
  // In the loop the removal stands to the left of "&& ok", so it runs even after an earlier
  // failure. Swapped, the first failure would leave the remaining staging folders in place.
  bool ok = true;
  for (const std::string& name : names)
    if (theme_staging_name_ok(name.c_str())) ok = theme_staging_remove(folder.c_str(), name.c_str()) && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// Bundles

bool bundle_extension_ok(const std::string& name) {
  // The last dot of the whole path counts. "dark/A.PNG" gives ".png" and passes, while
  // "v1.2/readme" gives ".2/readme" and matches nothing.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = lower(name.substr(dot));
  return ext == ".txt" || ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".ttf" || ext == ".otf";
}

// A file's name: a root licence or font list, or "<folder>/<file>" one level
// deep under a folder that is not a reserved theme id.
bool bundle_file_name_ok(const std::string& name) {
  size_t slash = name.find('/');
  if (slash == std::string::npos) return name == "LICENSES.txt" || name == "fonts.txt" || name == "OFL-1.1.txt";
  if (name.find('/', slash + 1) != std::string::npos) return false;
  std::string folder = name.substr(0, slash);
  // Refuses an empty folder name, one longer than the 63 characters of a theme id, and a path that
  // ends at the slash.
  if (folder.empty() || folder.size() > 63 || slash + 1 >= name.size()) return false;
  return !theme_id_reserved(lower(folder).c_str()) && bundle_extension_ok(name);
}

// `a` continues with '/' where `b` ends, compared without regard to case.
bool is_folder_of(const std::string& folder, const std::string& name) {
  // With the folder "Dark", "dark/a.png" has '/' at index 4 and an equal start, so it matches;
  // "darker/a.png" has 'e' there and does not.
  return name.size() > folder.size() && name[folder.size()] == '/' &&
         equal_nocase(name.substr(0, folder.size()), folder);
}

struct BundleState {
  // Accepted file names in their original spelling, used to find collisions and to count files.
  std::vector<std::string> files;
  std::vector<std::string> folders;  // spellings seen, from folder entries and file paths
  // Sum of the declared sizes of the files so far.
  uint64_t total = 0;
};

// Records a folder spelling; false when the same folder was spelled otherwise.
bool note_folder(BundleState* s, const std::string& folder) {
  // After "Dark" is noted, "Dark" is accepted again but "dark" is refused, so the list holds one
  // spelling for each folder.
  for (const std::string& f : s->folders) {
    if (f == folder) return true;
    if (equal_nocase(f, folder)) return false;
  }
  s->folders.push_back(folder);
  return true;
}

// Judges one entry against those before it and records it. A refusal can leave the state half
// updated, with a folder noted or the total raised, so the caller must stop at the first false, as
// theme_bundle_list does.
bool bundle_entry_ok(const EntryInfo& e, BundleState* s) {
  // Zero means that the archive stored no Unix type; links and devices have a type of their own
  // and are refused.
  uint32_t type = (e.attributes >> 16) & kUnixTypeMask;
  if (type != 0 && type != kUnixRegular && type != kUnixFolder) return false;
  std::string name = e.folder ? e.name.substr(0, e.name.size() - 1) : e.name;
  if (!update_name_ok(name.c_str())) return false;
  if (e.folder) {
    if (e.size != 0) return false;
    // A folder entry must come before the files in it: "dark/" after "dark/a.png" is refused, and
    // so is "dark/" after a file named "dark".
    for (const std::string& f : s->files)
      if (equal_nocase(f, name) || is_folder_of(name, f)) return false;
    return note_folder(s, name);
  }
  // An entry whose mode says folder but whose name lacks the final '/' contradicts itself and is
  // refused.
  if (type == kUnixFolder || !bundle_file_name_ok(name)) return false;
  // Three collisions are caught: the same name, a new file below an existing file, and an existing
  // file below the new one.
  for (const std::string& f : s->files)
    if (equal_nocase(f, name) || is_folder_of(f, name) || is_folder_of(name, f)) return false;
  for (const std::string& f : s->folders)
    if (equal_nocase(f, name)) return false;  // a file where a folder entry stands
  size_t slash = name.find('/');
  if (slash != std::string::npos && !note_folder(s, name.substr(0, slash))) return false;
  if (e.size < 1 || e.size > THEME_FILE_MAX_BYTES) return false;
  s->total += e.size;
  // The count is tested before the name is added: the 256th file sees 255 and passes, the 257th
  // sees 256 and fails. This keeps theme_bundle_list inside its caller's array.
  if (s->total > THEME_BUNDLE_MAX_TOTAL || s->files.size() >= THEME_BUNDLE_MAX_FILES) return false;
  s->files.push_back(name);
  return true;
}

bool entry_sha256(zip_t* za, zip_uint64_t index, uint64_t declared, char out65[65]) {
  Sha256Ctx* ctx = nullptr;
  if (sha256_ctx_new(&ctx) != RESULT_SUCCESS) return false;
  bool ok = entry_stream(za, index, declared, [ctx](const uint8_t* data, size_t n) {
    return sha256_ctx_update(ctx, data, n) == RESULT_SUCCESS;
  });
  uint8_t digest[32];
  // The digest is finished only if the whole entry was read; the context is freed in either case,
  // and out65 is written only on success.
  ok = ok && sha256_ctx_final(ctx, digest) == RESULT_SUCCESS;
  sha256_ctx_free(ctx);
  if (!ok) return false;
  hex_encode_lower(digest, sizeof digest, out65);
  return true;
}

// The file's SHA-256 as lower-case hexadecimal and its byte count, in one pass.
bool file_sha256_hex(const char* path, char out65[65], uint64_t* size) {
  uint8_t digest[32];
  if (sha256_file(path, digest, size) != RESULT_SUCCESS) return false;
  hex_encode_lower(digest, sizeof digest, out65);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

bool theme_id_installable(const char* id) {
  if (!id) return false;
  size_t n = strlen(id);
  if (n < 1 || n > 63) return false;
  for (size_t i = 0; i < n; i++) {
    char c = id[i];
    // No dot, slash or capital passes. An id is therefore a single path component, cannot collide
    // with the dotted staging names, and never differs from another id only in case.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return !theme_id_reserved(id);
}

bool theme_staging_name_ok(const char* name) {
  if (!name) return false;
  if (strcmp(name, THEME_STAGING_CATALOG_DOWNLOAD) == 0 || strcmp(name, THEME_STAGING_FONT_DOWNLOAD) == 0) return true;
  size_t prefix = strlen(THEME_STAGING_INSTALL_PREFIX);
  // The bare prefix is refused. Reading name[prefix] stays within the string because the prefix
  // has just matched.
  if (strncmp(name, THEME_STAGING_INSTALL_PREFIX, prefix) != 0 || name[prefix] == '\0') return false;
  // These characters include all those of an installable id, so the staging name built by
  // theme_pack_install passes this test.
  for (const char* p = name + prefix; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' || *p == '_')) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Install and remove

int theme_pack_install(const char* themes_folder, const ThemeCatalogEntry* entry, const char* archive_path,
                       char* message, size_t message_size) {
  // Set first so that an early return without a text of its own, such as a failure to create the
  // Themes folder, still reports something.
  set_message(message, message_size, THEME_MSG_INSTALL_FAILED);
  if (!themes_folder || !archive_path || !theme_path_link_free(themes_folder, THEME_STAGING_PATH_MAX) ||
      !theme_path_link_free(archive_path, THEME_STAGING_PATH_MAX)) {
    set_message(message, message_size, THEME_MSG_LINKED);
    return 0;
  }
  // The entry, the destination and the archive itself.
  std::string target = entry ? join(themes_folder, entry->id) : std::string();
  struct stat st;
  // The null test must lead, since the later conditions read the entry. The path limit is the one
  // theme_uninstall applies, so an installed theme does not exceed it later. The destination must
  // be absent: lstat also finds a dangling link, and an error other than ENOENT does not count as
  // absence.
  bool valid = entry && theme_id_installable(entry->id) && strcmp(entry->id, entry->name) == 0 && entry->size >= 1 &&
               entry->size <= THEME_PACK_MAX_BYTES && target.size() <= THEME_UNINSTALL_PATH_MAX &&
               lstat(target.c_str(), &st) != 0 && errno == ENOENT;
  if (valid) {
    uint64_t size = 0;
    char hex[65];
    // Size and hash come from the same pass over the file. The comparison respects case, so the
    // entry's hash has to be lower-case.
    valid = file_sha256_hex(archive_path, hex, &size) && size == entry->size && strcmp(hex, entry->sha256) == 0;
  }
  if (!valid) {
    set_message(message, message_size, THEME_MSG_ARCHIVE_INVALID);
    return 0;
  }
  // Reached only after the archive has matched, so a wrong archive does not create the Themes
  // folder.
  if (file_io_make_dir(themes_folder, true) != RESULT_SUCCESS) return 0;

  std::string staging_name = std::string(THEME_STAGING_INSTALL_PREFIX) + entry->id;
  std::string staging = join(themes_folder, staging_name);
  // Clears what an interrupted installation of the same id left; nothing there counts as success.
  if (!theme_staging_remove(themes_folder, staging_name.c_str())) {
    // Large enough for the whole text: the target has at most 1199 characters, the staging prefix
    // adds 9 and the fixed words 80, so 1288 in all.
    char text[1400];
    snprintf(text, sizeof text, THEME_MSG_STALE_STAGING, staging.c_str());
    set_message(message, message_size, text);
    return 0;
  }
  bool created = false;
  // A folder that already exists is refused even though the call succeeded, because another
  // operation may have made it since the removal above.
  if (file_io_make_dir(staging.c_str(), false, &created) != RESULT_SUCCESS || !created) {
    set_message(message, message_size, THEME_MSG_NO_STAGING);
    return 0;
  }

  // Holds the text of the first step that fails; the else-if chain keeps later steps from running.
  // Validation must precede the rename, which makes the theme visible. Of the rename's results
  // only RESULT_FILE_ERROR counts as a failure.
  const char* failure = nullptr;
  ThemeRecord record;
  if (!unpack_pack(archive_path, staging))
    failure = THEME_MSG_UNSAFE_ZIP;
  else if (entry->suggested_font_count < 0 || entry->suggested_font_count > (int)THEME_CATALOG_MAX_SUGGESTED ||
           !theme_folder_validate_quiet(staging.c_str(), entry->id, &record) ||
           !suggested_fonts_match(staging, entry))
    failure = THEME_MSG_DESCRIPTOR;
  else if (fs_rename_noreplace_guarded(staging.c_str(), target.c_str()) == RESULT_FILE_ERROR)
    failure = THEME_MSG_EXISTS;
  if (failure) {
    // The result is ignored: the installation has failed anyway, and leftovers are tried again by
    // the next installation of this id or by theme_staging_cleanup.
    remove_plain_folder(staging);
    set_message(message, message_size, failure);
    return 0;
  }
  set_message(message, message_size, THEME_MSG_INSTALLED);
  return 1;
}

bool theme_uninstall(const char* themes_folder, const char* id, char* message, size_t message_size) {
  set_message(message, message_size, THEME_MSG_UNINSTALL_FAILED);
  if (!themes_folder || !theme_id_installable(id) || !theme_path_link_free(themes_folder)) return false;
  std::string folder = join(themes_folder, id);
  if (folder.size() > THEME_UNINSTALL_PATH_MAX || !theme_path_link_free(folder.c_str())) return false;
  ThemeRecord record;
  // Nothing is deleted unless the folder validates as a theme with this id, so an unrelated folder
  // of that name is left alone.
  if (!theme_folder_validate_quiet(folder.c_str(), id, &record)) return false;
  remove_plain_folder(folder);
  struct stat st;
  // The file system decides, not the result of the removal. If the folder holds a subfolder, its
  // plain files are deleted but the folder remains, and this returns false.
  if (lstat(folder.c_str(), &st) == 0 || errno != ENOENT) return false;
  set_message(message, message_size, THEME_MSG_UNINSTALLED);
  return true;
}

bool theme_font_file_verify(const char* path, const ThemeFontEntry* font) {
  if (!path || !font || !theme_path_link_free(path, THEME_STAGING_PATH_MAX)) return false;
  if (font->size < 1 || font->size > THEME_FONT_MAX_BYTES) return false;
  struct stat st;
  // The cheap size test spares hashing a file that cannot match; the hashing pass then counts the
  // bytes again, in case the file changed in between.
  if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size != font->size) return false;
  uint64_t size = 0;
  char hex[65];
  if (!file_sha256_hex(path, hex, &size) || size != font->size) return false;
  // The font check runs only on a file whose hash has matched.
  return strcmp(hex, font->sha256) == 0 && theme_font_check(path) == 1;
}

// ---------------------------------------------------------------------------
// Staging folders

bool theme_staging_cleanup(const char* themes_folder, char* message, size_t message_size) {
  bool ok = themes_folder && theme_path_link_free(themes_folder);
  if (ok) {
    ok = clean_staging_in(themes_folder);
    std::string fonts = join(themes_folder, THEME_FONTS_DIR);
    // Themes/fonts is cleaned even if Themes itself failed, because the earlier result is joined
    // last.
    ok = theme_path_link_free(fonts.c_str()) && clean_staging_in(fonts) && ok;
  }
  // On success the message buffer is left untouched.
  if (!ok && message && message_size > 0) {
    char text[1400];
    snprintf(text, sizeof text, THEME_MSG_CLEANUP_FAILED, themes_folder ? themes_folder : "");
    set_message(message, message_size, text);
  }
  return ok;
}

bool theme_staging_remove(const char* themes_folder, const char* staging_name) {
  // The name test limits deletion to staging folders: a theme id, a null or a name with a slash is
  // refused here.
  if (!themes_folder || !theme_staging_name_ok(staging_name)) return false;
  std::string path = join(themes_folder, staging_name);
  if (!theme_path_link_free(path.c_str(), THEME_STAGING_PATH_MAX)) return false;
  return remove_plain_folder(path);
}

// ---------------------------------------------------------------------------
// Bundles

int theme_bundle_list(const char* bundle_path, ThemePackEntry* entries, int* count_out) {
  // Zeroed before any check so that every failure reports no files, even if some entries were
  // already filled in.
  if (count_out) *count_out = 0;
  if (!bundle_path || !entries || !count_out || !theme_path_link_free(bundle_path)) return 0;
  zip_t* za = open_archive(bundle_path);
  if (!za) return 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  bool ok = count >= 1 && count <= (zip_int64_t)THEME_BUNDLE_MAX_ENTRIES;
  BundleState state;
  int listed = 0;
  for (zip_int64_t i = 0; ok && i < count; i++) {
    EntryInfo e;
    ok = entry_info(za, (zip_uint64_t)i, &e) && bundle_entry_ok(e, &state);
    // Folder entries are checked and noted but not listed. After a refusal the loop condition ends
    // the loop.
    if (!ok || e.folder) continue;
    ThemePackEntry* out = &entries[listed];
    ok = entry_sha256(za, (zip_uint64_t)i, e.size, out->sha256);
    if (!ok) break;
    str_copy_trunc(out->name, e.name.c_str(), sizeof out->name);
    out->size = e.size;
    listed++;
  }
  zip_discard(za);
  // A bundle that contains only folders fails as well.
  if (!ok || listed == 0) return 0;
  *count_out = listed;
  return 1;
}

#ifdef OMBRIX_FAILPOINTS
void theme_pack_failpoint_arm(const char* name, int hit) { failpoint_arm(&g_failpoint, name, hit); }
#endif
