/*
 * Decides whether a manifest text is acceptable and turns it into fixed-size structures. A
 * component manifest passes a strict JSON parse, the tree rule, member checks into a scratch
 * structure and at last a comparison with the raw text; a legacy manifest is read by searching the
 * raw text for quoted keys, without a JSON parse. The download site root is the one piece of
 * changeable shared state, guarded by a mutex and starting at a built-in default. The download
 * base derived from it bounds both the base a component manifest may name and the URLs that are
 * allowed, so changing the root affects later checks.
 */
#include "updates/update_manifest.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/log.h"
#include "core/platform.h"
#include "updates/version.h"

namespace {

// ---------------------------------------------------------------------------
// On-the-wire names of the component manifest (root members in their order).

const char* const kRootMembers[9] = {"version",        "download_base",    "release_notes",
                                     "binaries",       "server_sha256",    "supervisor_sha256",
                                     "control_sha256", "manifest_version", "components"};
// Matched by position and count through keys_in_order, so an additional or moved member refuses
// the manifest.
const char* const kExeMembers[3] = {"filename", "size", "sha256"};
// Index i here belongs to index i of kServerShaMembers and to files[i] of the server component;
// reorder them together.
const char* const kServerPrograms[3] = {UPDATE_MANIFEST_SERVER_NAME, UPDATE_MANIFEST_SUPERVISOR_NAME,
                                        UPDATE_MANIFEST_CONTROL_NAME};
const char* const kServerShaMembers[3] = {"server_sha256", "supervisor_sha256", "control_sha256"};
#define MANIFEST_PLATFORM "win-x64"
constexpr uint64_t kManifestVersion = 2;

constexpr size_t kVersionLimit = 32;  // a version text is shorter than this
// Text limits given to update_json_string are exclusive: the longest accepted notes have 2047
// bytes, which leaves room for the NUL in a buffer of 2048.
constexpr size_t kReleaseNotesLimit = 2048;
constexpr size_t kFontsNoticeLimit = 1024;
constexpr size_t kProgramNameLimit = 64;
constexpr size_t kSiteRootMax = 200;

// ---------------------------------------------------------------------------
// The download-site root

std::mutex g_site_mutex;
// Read and written under g_site_mutex. The limit is inclusive here, hence the extra byte for the
// NUL.
char g_site_root[kSiteRootMax + 1] = UPDATE_DOWNLOAD_SITE_DEFAULT;

// Plain ASCII ranges keep the result independent of the locale and refuse bytes above 127.
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool site_root_ok(const char* root) {
  size_t n = strlen(root);
  if (n > kSiteRootMax) return false;
  const char* p;
  if (strncmp(root, "https://", 8) == 0)
    p = root + 8;
  else if (strncmp(root, "http://", 7) == 0)
    p = root + 7;
  else
    return false;
  const char* host = p;
  while (is_alnum(*p) || *p == '-' || *p == '.') p++;
  // The scan stops at the first character outside the host set, so user names and bracketed
  // addresses fail here or at the final slash test.
  if (p == host) return false;
  if (*p == ':') {
    const char* port = ++p;
    while (is_digit(*p)) p++;
    // One to five digits must follow the colon.
    if (p == port || p - port > 5) return false;
  }
  return p[0] == '/' && p[1] == '\0';
}

// The allowed download base, copied under the lock.
std::string download_base() {
  // The mutex is not recursive, so no caller may already hold it. Callers compare against the
  // returned copy without the lock.
  std::lock_guard<std::mutex> lock(g_site_mutex);
  return std::string(g_site_root) + UPDATE_DOWNLOAD_BASE_DIR;
}

int copy_out(const std::string& s, char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  // Copies everything or nothing: 32 characters need 33 bytes, so a buffer of 32 gets an empty
  // string and the result is -1.
  if (s.size() >= size) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}

// ---------------------------------------------------------------------------
// Names

// One segment of a relative path (non-empty, allowed characters, no final
// '.', no reserved device name before its first '.').
bool segment_ok(const char* s, size_t n) {
  // Refusing a final '.' also refuses "." and "..", so a path cannot climb out of its folder.
  // Refusing an empty segment rules out leading, doubled and trailing slashes.
  if (n == 0 || s[n - 1] == '.') return false;
  for (size_t i = 0; i < n; i++)
    if (!is_alnum(s[i]) && s[i] != '-' && s[i] != '.' && s[i] != '_') return false;
  // Only the part before the first '.' counts as a device name: "con.txt" has the stem "con" and
  // is refused, "console.txt" has a stem of seven characters and passes.
  size_t stem = 0;
  while (stem < n && s[stem] != '.') stem++;
  // Room for the longest stem compared, four characters, and the NUL that strcmp needs.
  char u[5] = {0};
  if (stem == 3 || stem == 4) {
    for (size_t i = 0; i < stem; i++) u[i] = upper(s[i]);
    if (stem == 3)
      return strcmp(u, "CON") != 0 && strcmp(u, "PRN") != 0 && strcmp(u, "AUX") != 0 && strcmp(u, "NUL") != 0;
    // Exactly three letters and one digit, as in "lpt1"; a longer stem such as "com10" never gets
    // here.
    if ((strncmp(u, "COM", 3) == 0 || strncmp(u, "LPT", 3) == 0) && is_digit(u[3])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Component manifest, member by member

bool exact_hex64(const UpdateJson& v) {
  // The text check stops at the first NUL, so the size comparison is needed to refuse 64 hex
  // digits followed by a NUL and more characters.
  return v.is_string() && update_sha256_text_ok(v.get_ref<const std::string&>().c_str()) &&
         v.get_ref<const std::string&>().size() == UPDATE_SHA256_HEX_LENGTH;
}

bool version_member(const UpdateJson& object, const char* key, std::string* out) {
  const char* s = nullptr;
  // Both the length and the form must be right; `out` keeps its old value on refusal.
  if (!update_json_string(object, key, kVersionLimit, &s) || version_parse(s, nullptr) != 1) return false;
  *out = s;
  return true;
}

// A file entry: the name under `name_key`, "sha256" and "size".
bool read_file_entry(const UpdateJson& object, const char* name_key, ManifestFile* out) {
  const char* name = nullptr;
  // The limit is exclusive, so the added 1 lets a name of exactly UPDATE_NAME_MAX characters
  // through. Slashes are allowed here; a caller that wants a bare file name checks for them
  // itself.
  if (!update_json_string(object, name_key, UPDATE_NAME_MAX + 1, &name) || !update_name_ok(name)) return false;
  auto sha = object.find("sha256");
  auto size = object.find("size");
  uint64_t bytes = 0;
  if (sha == object.end() || !exact_hex64(*sha)) return false;
  if (size == object.end() || !update_json_unsigned(*size, &bytes)) return false;
  if (bytes < 1 || bytes > UPDATE_FILE_SIZE_MAX) return false;
  // All checks lie before this point, so a refused entry leaves `out` untouched.
  str_copy_trunc(out->file, name, sizeof out->file);
  str_copy_trunc(out->sha256, sha->get_ref<const std::string&>().c_str(), sizeof out->sha256);
  out->size = bytes;
  return true;
}

bool keys_in_order(const UpdateJson& object, const char* const* keys, size_t count) {
  // Equal counts are established first, which keeps keys[i] inside its array during the walk.
  if (!object.is_object() || object.size() != count) return false;
  size_t i = 0;
  // ordered_json iterates in document order, so this compares the order in the text as well as the
  // names.
  for (auto it = object.begin(); it != object.end(); ++it, ++i)
    if (it.key() != keys[i]) return false;
  return true;
}

bool platform_member_ok(const UpdateJson& component) {
  auto it = component.find("platform");
  return it != component.end() && it->is_string() && it->get_ref<const std::string&>() == MANIFEST_PLATFORM;
}

bool read_client(const UpdateJson& c, ManifestComponent* out) {
  std::string version;
  if (!c.is_object() || !version_member(c, "version", &version) || !platform_member_ok(c)) return false;
  // The entry goes straight into `out`, which may therefore be partly filled when a reader fails.
  // That is harmless to callers of validate because `out` is its scratch structure.
  if (!read_file_entry(c, "file", &out->files[0])) return false;
  str_copy_trunc(out->files[0].logical_name, UPDATE_CLIENT_LOGICAL_NAME, sizeof out->files[0].logical_name);
  str_copy_trunc(out->version, version.c_str(), sizeof out->version);
  out->file_count = 1;
  return true;
}

bool read_server(const UpdateJson& root, const UpdateJson& c, const char* client_version, ManifestComponent* out) {
  std::string version, min_client;
  if (!c.is_object() || !version_member(c, "version", &version) || !platform_member_ok(c)) return false;
  // The minimum may equal the client version of the same manifest but not compare above it, since
  // that client could then not use the server delivered with it.
  if (!version_member(c, "min_client", &min_client) || version_compare(min_client.c_str(), client_version) > 0)
    return false;
  auto files = c.find("files");
  // Exactly three entries, each with a known name and none repeated, means that every server
  // program is present.
  if (files == c.end() || !files->is_array() || files->size() != 3) return false;
  bool seen[3] = {false, false, false};
  for (const UpdateJson& f : *files) {
    const char* name = nullptr;
    if (!f.is_object() || !update_json_string(f, "name", kProgramNameLimit, &name)) return false;
    int slot = -1;
    for (int i = 0; i < 3; i++)
      if (strcmp(name, kServerPrograms[i]) == 0) slot = i;
    if (slot < 0 || seen[slot]) return false;
    seen[slot] = true;
    // Stored by slot, not by position in the document: a control program listed first still lands
    // in files[2].
    ManifestFile* file = &out->files[slot];
    if (!read_file_entry(f, "file", file)) return false;
    str_copy_trunc(file->logical_name, kServerPrograms[slot], sizeof file->logical_name);
    // Indexing a const object with a missing key is undefined, so the root must have passed
    // keys_in_order before this function is called.
    if (!exact_hex64(root[kServerShaMembers[slot]])) return false;
  }
  str_copy_trunc(out->version, version.c_str(), sizeof out->version);
  str_copy_trunc(out->min_client, min_client.c_str(), sizeof out->min_client);
  out->file_count = 3;
  return true;
}

bool read_themes(const UpdateJson& c, ManifestComponent* out) {
  std::string version;
  const char* notice = nullptr;
  if (!c.is_object() || !version_member(c, "version", &version)) return false;
  if (!read_file_entry(c, "file", &out->files[0])) return false;
  // The notice has to be present but may be empty. Themes carry no platform check, unlike the
  // client and the server.
  if (!update_json_string(c, "fonts_notice", kFontsNoticeLimit, &notice)) return false;
  str_copy_trunc(out->files[0].logical_name, UPDATE_THEMES_LOGICAL_NAME, sizeof out->files[0].logical_name);
  str_copy_trunc(out->version, version.c_str(), sizeof out->version);
  str_copy_trunc(out->fonts_notice, notice, sizeof out->fonts_notice);
  out->file_count = 1;
  return true;
}

bool download_base_ok(const std::string& value) {
  if (value.empty() || value.size() > UPDATE_NAME_MAX || value.back() != '/') return false;
  const std::string base = download_base();
  if (value == base) return true;
  // The final slash is cut because update_relative_path_ok refuses an empty last segment. For the
  // allowed base followed by "beta/", the part checked is "beta".
  std::string trimmed = value.substr(0, value.size() - 1);
  if (trimmed.compare(0, base.size(), base) != 0) return false;
  return update_relative_path_ok(trimmed.c_str() + base.size());
}

// ---------------------------------------------------------------------------
// Key search in raw text

// Where the value of the first quoted `key` at or after `from` begins, or
// npos when the key is missing or not followed by ':'.
size_t raw_value_at(const std::string& text, size_t from, const char* key) {
  // The quotes are part of the search text, so looking for "version" does not stop inside
  // "manifest_version".
  const std::string quoted = std::string("\"") + key + "\"";
  size_t at = text.find(quoted, from);
  if (at == std::string::npos) return std::string::npos;
  size_t p = at + quoted.size();
  auto skip_space = [&text](size_t i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
    return i;
  };
  p = skip_space(p);
  // The search does not go on after a first match without a colon, for example where the key's
  // name appears as a string value.
  if (p >= text.size() || text[p] != ':') return std::string::npos;
  return skip_space(p + 1);
}

// The string value at `at` with backslashes making the next character
// literal; false when it is not a string or not terminated. `raw` gets the
// characters between the quotes as they stand.
bool raw_string_at(const std::string& text, size_t at, std::string* value, std::string* raw) {
  // Accepts npos, so the result of raw_value_at can be passed on unchecked.
  if (at == std::string::npos || at >= text.size() || text[at] != '"') return false;
  value->clear();
  size_t p = at + 1;
  while (p < text.size() && text[p] != '"') {
    // The escaped character is taken as it stands, so an escaped quote does not end the string,
    // and \n yields the letter n rather than a line break.
    if (text[p] == '\\') {
      p++;
      if (p >= text.size()) return false;
    }
    value->push_back(text[p]);
    p++;
  }
  if (p >= text.size()) return false;
  // For the text a\"b between the quotes, `value` becomes a"b while `raw` keeps the backslash.
  if (raw) *raw = text.substr(at + 1, p - at - 1);
  return true;
}

// The first quoted `key` at or after `from` has exactly `expected` between
// its value's quotes (no escape sequences).
bool raw_equals(const std::string& text, size_t from, const char* key, const char* expected) {
  std::string value, raw;
  return raw_string_at(text, raw_value_at(text, from, key), &value, &raw) && raw == expected;
}

// Position of the '{' that opens the value of `key` searched from `from`.
size_t raw_object_at(const std::string& text, size_t from, const char* key) {
  size_t at = raw_value_at(text, from, key);
  return at != std::string::npos && at < text.size() && text[at] == '{' ? at : std::string::npos;
}

// Makes sure that a reader which takes the first quoted key in the text, as the legacy parse does,
// finds the same values as the JSON parser for the members compared here. A nested "version" with
// another value ahead of the root one would fail, for instance.
bool raw_text_check(const std::string& text, const UpdateJson& root, const ManifestFile& exe, const UpdateManifest& m) {
  size_t binaries = raw_object_at(text, 0, "binaries");
  if (binaries == std::string::npos) return false;
  // Starting at the brace of "binaries" skips an earlier "exe"; the file name and hash are in turn
  // searched from the brace of "exe".
  size_t exe_at = raw_object_at(text, binaries, "exe");
  if (exe_at == std::string::npos) return false;
  if (!raw_equals(text, 0, "version", m.components[COMPONENT_CLIENT].version)) return false;
  if (!raw_equals(text, 0, "download_base", m.download_base)) return false;
  if (!raw_equals(text, exe_at, "filename", exe.file) || !raw_equals(text, exe_at, "sha256", exe.sha256)) return false;
  // The reference access needs these members to be strings, which read_server has already
  // established.
  for (const char* key : kServerShaMembers)
    if (!raw_equals(text, 0, key, root[key].get_ref<const std::string&>().c_str())) return false;
  return true;
}

// Every check of a component manifest; fills `m` (already zeroed) only
// after the last one passed.
bool validate(const char* text, size_t length, UpdateManifest* m) {
  if (text == nullptr || length < 1 || length > UPDATE_MANIFEST_MAX_BYTES) return false;
  UpdateJson root;
  // A repeated key is visible only during the parse, so a TREE result is refused here along with
  // syntax errors.
  if (update_json_parse(text, length, &root) != UPDATE_JSON_OK || !root.is_object()) return false;
  // The key check also guards the lookups below: indexing this non-const object with a missing key
  // would insert a null member.
  if (!json_tree_check(root, 0) || !keys_in_order(root, kRootMembers, 9)) return false;
  uint64_t manifest_version = 0;
  if (!update_json_unsigned(root["manifest_version"], &manifest_version) || manifest_version != kManifestVersion)
    return false;

  UpdateManifest scratch;
  // Zeroing matters for the optional themes: without them that component keeps file_count 0 and
  // empty texts.
  memset(&scratch, 0, sizeof scratch);
  std::string version;
  if (!version_member(root, "version", &version)) return false;
  const UpdateJson& base = root["download_base"];
  if (!base.is_string() || !download_base_ok(base.get_ref<const std::string&>())) return false;
  const char* notes = nullptr;
  if (!update_json_string(root, "release_notes", kReleaseNotesLimit, &notes)) return false;

  const UpdateJson& binaries = root["binaries"];
  if (!binaries.is_object() || binaries.size() != 1 || !binaries.contains("exe")) return false;
  const UpdateJson& exe_json = binaries["exe"];
  ManifestFile exe;
  memset(&exe, 0, sizeof exe);
  if (!keys_in_order(exe_json, kExeMembers, 3) || !read_file_entry(exe_json, "filename", &exe)) return false;
  // The package must be a bare file name; "a/b.exe" passes the name rule in read_file_entry and is
  // stopped here.
  if (strchr(exe.file, '/') != nullptr) return false;

  const UpdateJson& components = root["components"];
  if (!components.is_object() || components.size() < 2 || components.size() > 3) return false;
  if (!components.contains("client") || !components.contains("server")) return false;
  // Together with the size limits this allows client and server, or those two and themes; a third
  // member of another name is refused.
  if (!components.contains("themes") && components.size() != 2) return false;
  // The client is read first because the server's minimum is compared with the version stored
  // here.
  if (!read_client(components["client"], &scratch.components[COMPONENT_CLIENT])) return false;
  if (!read_server(root, components["server"], scratch.components[COMPONENT_CLIENT].version,
                   &scratch.components[COMPONENT_SERVER]))
    return false;
  if (components.contains("themes") && !read_themes(components["themes"], &scratch.components[COMPONENT_THEMES]))
    return false;
  // Compared as text, so two spellings of one version do not count as equal.
  if (version != scratch.components[COMPONENT_CLIENT].version) return false;

  str_copy_trunc(scratch.download_base, base.get_ref<const std::string&>().c_str(), sizeof scratch.download_base);
  str_copy_trunc(scratch.release_notes, notes, sizeof scratch.release_notes);
  // Runs last because it compares the raw text with fields already copied into `scratch`.
  if (!raw_text_check(std::string(text, length), root, exe, scratch)) return false;
  *m = scratch;
  return true;
}

// ---------------------------------------------------------------------------
// Legacy manifest

// A string value of the key at or after `from`; false when missing, not a
// string or not terminated.
bool legacy_string(const std::string& text, size_t from, const char* key, std::string* out) {
  return raw_string_at(text, raw_value_at(text, from, key), out, nullptr);
}

bool legacy_hex64(const std::string& text, const char* key, char out[65]) {
  std::string value;
  if (!legacy_string(text, 0, key, &value) || value.size() != UPDATE_SHA256_HEX_LENGTH ||
      !update_sha256_text_ok(value.c_str()))
    return false;
  // Copies the 64 digits and the NUL, filling the 65 bytes exactly.
  memcpy(out, value.c_str(), UPDATE_SHA256_HEX_LENGTH + 1);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Rules

bool update_relative_path_ok(const char* text) {
  if (text == nullptr) return false;
  const char* p = text;
  // Empty text stands for the base folder itself and is accepted; update_name_ok refuses it where
  // a file has to be named.
  if (*p == '\0') return true;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    // A trailing slash leaves an empty last segment, so "a/" fails while "a/b" passes.
    if (!segment_ok(p, n)) return false;
    if (!slash) return true;
    p = slash + 1;
  }
}

bool update_name_ok(const char* text) {
  return text != nullptr && text[0] != '\0' && strlen(text) <= UPDATE_NAME_MAX && update_relative_path_ok(text);
}

bool update_sha256_text_ok(const char* text) {
  if (text == nullptr) return false;
  // A NUL is not a hex digit, so a short text ends the loop at its terminator and is not read
  // beyond it.
  for (size_t i = 0; i < UPDATE_SHA256_HEX_LENGTH; i++)
    if (!is_hex(text[i])) return false;
  return text[UPDATE_SHA256_HEX_LENGTH] == '\0';
}

bool update_url_allowed(const char* url) {
  if (url == nullptr) return false;
  const std::string base = download_base();
  // The prefix is compared byte for byte, so a different letter case in the host is refused.
  if (strncmp(url, base.c_str(), base.size()) != 0) return false;
  const char* rest = url + base.size();
  // What follows the base must be a relative path, which also excludes queries and fragments
  // because '?' and '#' are not allowed characters.
  return rest[0] == '\0' || (strlen(rest) <= UPDATE_NAME_MAX && update_relative_path_ok(rest));
}

bool json_tree_check(const UpdateJson& value, int depth) {
  if (!value.is_structured()) return true;
  // Tested before the depth, so an empty container may sit at the limit where a filled one is
  // refused. The parser callback draws the line at the same place.
  if (value.empty()) return true;
  if (depth >= static_cast<int>(UPDATE_JSON_MAX_DEPTH)) return false;
  if (value.is_object()) {
    std::unordered_set<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!keys.insert(it.key()).second) return false;
      if (!json_tree_check(it.value(), depth + 1)) return false;
    }
    return true;
  }
  for (const UpdateJson& element : value)
    if (!json_tree_check(element, depth + 1)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Manifests

int update_manifest_kind(const char* text, size_t length) {
  // A document that breaks only the tree rule is still classified, so a component manifest with a
  // repeated key goes on to the strict check instead of passing as legacy.
  UpdateJson root;
  if (text == nullptr || update_json_parse(text, length, &root) == UPDATE_JSON_SYNTAX || !root.is_object()) return -1;
  // Either member alone is enough to make it a component manifest; one without the other is then
  // refused by the validation.
  return root.contains("manifest_version") || root.contains("components") ? 1 : 0;
}

int update_manifest_validate(const char* text, size_t length, UpdateManifest* manifest, char* message,
                             size_t message_size) {
  // validate writes to the structure only on success, so this leaves the caller with zeros after a
  // refusal.
  if (manifest) memset(manifest, 0, sizeof *manifest);
  const bool ok = manifest != nullptr && validate(text, length, manifest);
  if (message && message_size > 0) str_copy_trunc(message, ok ? "" : UPDATE_MANIFEST_MESSAGE, message_size);
  return ok ? 1 : 0;
}

int update_manifest_v2_accept(const char* text, size_t length) {
  UpdateManifest* scratch = new UpdateManifest;
  char message[128];
  int ok = update_manifest_validate(text, length, scratch, message, sizeof message);
  delete scratch;
  if (!ok) log_warn(LOG_GEN, "Rejected v2 update manifest: %s", message);
  return ok;
}

int update_manifest_publication_check(const char* text, size_t length) {
  if (text == nullptr || length < 1 || length > UPDATE_MANIFEST_MAX_BYTES) return 0;
  int kind = update_manifest_kind(text, length);
  if (kind < 0) return 0;
  if (kind == 1) return update_manifest_v2_accept(text, length);
  const std::string s(text, length);
  // For the legacy kind only the two quoted names are looked for; legacy_manifest_parse decides
  // whether the values can be read.
  return s.find("\"version\"") != std::string::npos && s.find("\"binaries\"") != std::string::npos ? 1 : 0;
}

namespace {

// The legacy parse steps into a zeroed `out`; false at the first refusal.
bool legacy_fill(const std::string& s, LegacyManifest* out) {
  std::string value;

  // A version that does not fit is refused, not cut, since a shortened one would name a different
  // version.
  if (!legacy_string(s, 0, "version", &value) || value.size() > sizeof out->version - 1) return false;
  str_copy_trunc(out->version, value.c_str(), sizeof out->version);

  // A base that is missing, unterminated or too long is not an error; the configured one takes its
  // place.
  if (legacy_string(s, 0, "download_base", &value) && value.size() < UPDATE_NAME_MAX)
    str_copy_trunc(out->download_base, value.c_str(), sizeof out->download_base);
  else
    copy_out(download_base(), out->download_base, sizeof out->download_base);

  // Notes are optional and cut to the buffer when too long.
  if (legacy_string(s, 0, "release_notes", &value))
    str_copy_trunc(out->release_notes, value.c_str(), sizeof out->release_notes);

  size_t binaries = raw_object_at(s, 0, "binaries");
  if (binaries == std::string::npos) return false;
  size_t exe = raw_object_at(s, binaries, "exe");
  if (exe == std::string::npos) return false;

  if (!legacy_string(s, exe, "sha256", &value) || value.size() != UPDATE_SHA256_HEX_LENGTH) return false;
  str_copy_trunc(out->sha256, value.c_str(), sizeof out->sha256);

  size_t size_at = raw_value_at(s, exe, "size");
  // The size is optional and stays 0 when the key is missing or its value does not start with a
  // digit.
  if (size_at != std::string::npos) {
    uint64_t size = 0;
    for (size_t i = size_at; i < s.size() && is_digit(s[i]); i++) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // The test comes before the multiplication, so nothing wraps. With size 1844674407370955161
      // the digit 5 gives exactly UINT64_MAX, while 6 lowers the bound to 1844674407370955160 and
      // saturates; further digits keep it there.
      size = size > (UINT64_MAX - digit) / 10 ? UINT64_MAX : size * 10 + digit;  // saturates
    }
    out->size = size;
  }

  // The fallback name is built from the version, which therefore has to be copied first.
  if (legacy_string(s, exe, "filename", &value) && !value.empty())
    str_copy_trunc(out->filename, value.c_str(), sizeof out->filename);
  else
    snprintf(out->filename, sizeof out->filename, "Ombrix.%s.exe", out->version);

  if (!legacy_hex64(s, "server_sha256", out->server_sha256) ||
      !legacy_hex64(s, "supervisor_sha256", out->supervisor_sha256) ||
      !legacy_hex64(s, "control_sha256", out->control_sha256))
    return false;
  return true;
}

}  // namespace

int legacy_manifest_parse(const char* text, LegacyManifest* out) {
  if (out == nullptr) return 0;
  memset(out, 0, sizeof *out);
  if (text == nullptr) return 0;
  // No length is passed, so the text must end with a NUL.
  if (legacy_fill(std::string(text), out)) return 1;
  // Clears what the steps before the refusal had already filled in.
  memset(out, 0, sizeof *out);
  return 0;
}

// ---------------------------------------------------------------------------
// The download site

int update_download_site_set(const char* root) {
  // Null restores the built-in default. A refused root leaves the current one in place.
  if (root == nullptr) root = UPDATE_DOWNLOAD_SITE_DEFAULT;
  if (!site_root_ok(root)) return -1;
  std::lock_guard<std::mutex> lock(g_site_mutex);
  str_copy_trunc(g_site_root, root, sizeof g_site_root);
  return 0;
}

int update_download_site_root(char* out, size_t size) {
  std::string root;
  {
    std::lock_guard<std::mutex> lock(g_site_mutex);
    root = g_site_root;
  }
  // The lock is already released here; the caller's buffer is filled from the local copy.
  return copy_out(root, out, size);
}

int update_download_base(char* out, size_t size) { return copy_out(download_base(), out, size); }
