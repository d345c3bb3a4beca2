/*
 * Keeps each background task as a small JSON file and changes it by writing a temporary file and
 * renaming it into place. Most writers go through update_locked, which under one mutex reads the
 * file, parses it into a Record, merges the change in apply and hands the new text to
 * write_record. Creation uses the same writer but does not replace an existing task. Readers take
 * no lock and rely on the rename. The mutex covers this process only. The start-up sweep ends
 * tasks still marked running, so live ones must be named in its keep list.
 */
#include "core/task_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/crypto.h"
#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"

namespace {

using Json = nlohmann::ordered_json;  // members keep the order they were written in

// Serialises every read-modify-write of a task file in this process.
std::mutex g_task_mutex;

constexpr int kCreateNewTries = 16;       // fresh ids drawn before task_create_new gives up
// The sweep derives the length of a temporary name from this same constant, so writer and sweep
// agree on the pattern.
constexpr size_t kTempRandomBytes = 16;   // 32 hex digits in the temporary name
// Taken off TASK_MAX_MEMBERS in apply, so that a rendered record still passes shape_ok when it is
// read back.
constexpr size_t kRecordMembers = 5;      // status, task_id, progress, message, data
constexpr size_t kRecoverStatusMax = 23;  // status characters the recovery compares
constexpr size_t kRecoverDataMax = 2047;  // data text the recovery inspects

// Messages on disk and in logs.
constexpr const char* kDefaultCreateMessage = "Starting task...";
constexpr const char* kDefaultProgressMessage = "Processing...";
constexpr const char* kDefaultCompleteMessage = "Task complete";
constexpr const char* kDefaultFailMessage = "Task failed";
constexpr const char* kDefaultCancelMessage = "Background task stopped";
constexpr const char* kSyncStoppedMessage = "Background directory sync stopped when Ombrix closed";
// Keep exactly one %s and no other conversion: task_failed_as_interrupted splits the text there to
// recognise these messages. Rewording it also means that records already on disk no longer match.
constexpr const char* kInterruptedFormat =
    "Ombrix closed before %s finished. Nothing was lost; start it again if you still need it.";

// Fixed names keep ids independent of the locale and inside the characters that is_id_char
// accepts.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

#ifdef OMBRIX_FAILPOINTS
// Nothing here holds this together with g_task_mutex, so the two need no lock order.
std::mutex g_script_mutex;
std::vector<std::string> g_script_ids;  // answered first to last
#endif

// ------------------------------------------------------------------ Text

bool is_id_char(char c) {
  // Neither '/' nor '.' is accepted, so an id is a single path component and cannot contain the
  // extension.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Longest prefix of at most `max` bytes that does not end inside a UTF-8
// sequence (invalid bytes are left for the serialiser to replace).
size_t utf8_cut_length(const char* s, size_t length, size_t max) {
  if (length <= max) return length;
  size_t n = max;
  // Step back over continuation bytes to the lead byte of the cut sequence.
  size_t back = 0;
  // s[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
  // character. For "a" and the bytes E2 82 AC with max 3, n goes from 3 to 2 to 1, where E2 is a
  // lead byte, and only "a" is kept. The limit of four steps stops a long run of stray
  // continuation bytes from eating the text.
  while (n > 0 && back < 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
    n--;
    back++;
  }
  return n;
}

// Length of the well-formed UTF-8 sequence at `s` (at most `left` bytes),
// 0 when it is not one: no overlong forms, surrogates or values above
// U+10FFFF, as a strict JSON reader demands.
size_t utf8_sequence(const unsigned char* s, size_t left) {
  // Reads the first byte unchecked, so `left` must be at least 1; the loop in utf8_clean ensures
  // it.
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
    // surrogate, as ED A0 80 would be U+D800.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass the last
    // code point, as F4 90 80 80 would be U+110000.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so s[1] is not read beyond the text. The narrowed range applies to
  // this byte alone.
  if (left < n || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; i++) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A caller's text as well-formed UTF-8 of at most `max` bytes: each byte
// that starts no valid sequence becomes U+FFFD, and the text ends before the
// first character that would not fit. What is stored is then exactly what
// is read back.
std::string utf8_clean(const char* s, size_t max) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t left = strlen(s);
  std::string out;
  out.reserve(left < max ? left : max);
  while (left > 0) {
    size_t n = utf8_sequence(p, left);
    const char* piece = n ? reinterpret_cast<const char*>(p) : kReplacement;
    size_t piece_length = n ? n : 3;
    // Stops here and does not look for a shorter character further on, so the result has no gap.
    // With max 4, "ab" followed by a three-byte character gives "ab", since 2 + 3 is 5.
    if (out.size() + piece_length > max) break;
    out.append(piece, piece_length);
    // A bad byte is passed over alone and the next one is judged afresh: E2 followed by "A"
    // becomes U+FFFD and then "A".
    p += n ? n : 1;
    left -= n ? n : 1;
  }
  return out;
}

void copy_cut(char* out, size_t size, const std::string& s) {
  // A null or empty buffer is skipped, which lets callers of the read functions leave out results
  // they do not want.
  if (!out || size == 0) return;
  // One byte is kept back for the NUL.
  size_t n = utf8_cut_length(s.data(), s.size(), size - 1);
  memcpy(out, s.data(), n);
  out[n] = '\0';
}

// JSON text of a value. Invalid UTF-8 becomes U+FFFD, so the file always
// parses; control characters are escaped.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One linear pass that bounds what the parser is given: nesting and the
// number of object members (one ':' outside strings per member). Keeps the
// parse and the recursive serialiser off deep or member-heavy inputs.
bool shape_ok(const char* text, size_t length, int max_depth, size_t max_members) {
  // Both kinds of bracket share one depth, and mismatched or stray closers are not refused here;
  // the parser rejects those.
  int depth = 0;
  size_t members = 0;
  bool in_string = false;
  for (size_t i = 0; i < length; i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        i++;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (++depth > max_depth) return false;
        break;
      case '}':
      case ']':
        depth--;
        break;
      case ':':
        // {"a":1,"b":{"c":2}} has three colons outside strings, the same figure that count_members
        // gives for it.
        if (++members > max_members) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

bool parse_object(const char* text, size_t length, int max_depth, Json* out) {
  if (!shape_ok(text, length, max_depth, TASK_MAX_MEMBERS)) return false;
  *out = Json::parse(text, text + length, nullptr, false);
  // With exceptions turned off, a syntax error yields a discarded value. *out has been overwritten
  // by then, so callers must not use it after a false answer.
  return !out->is_discarded() && out->is_object();
}

bool is_space_or_comma(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; }

// Member text ("k": v, ...) as an object. Blanks and commas around it are
// ignored; an empty text is an empty object.
bool members_from_text(const char* members, Json* out) {
  // Only the ends are trimmed: ` "a": 1, ` becomes {"a": 1}, while a doubled comma between members
  // still fails to parse.
  size_t begin = 0, end = strlen(members);
  while (begin < end && is_space_or_comma(members[begin])) begin++;
  while (end > begin && is_space_or_comma(members[end - 1])) end--;
  std::string wrapped;
  wrapped.reserve(end - begin + 2);
  // The added braces do not let a text break out of its object: "a":1},{"b":2 turns into two
  // objects, and the parser refuses anything after the first.
  wrapped += '{';
  wrapped.append(members + begin, end - begin);
  wrapped += '}';
  // Two levels go to the record and its data object.
  return parse_object(wrapped.data(), wrapped.size(), TASK_MAX_DEPTH - 2, out);
}

// Counts members at every level, one for each key plus whatever its value holds; array elements
// cost nothing themselves. {"counts":{"bank":1,"limbo":2}} counts 3.
size_t count_members(const Json& value) {
  size_t n = 0;
  if (value.is_object()) {
    for (const auto& item : value.items()) n += 1 + count_members(item.value());
  } else if (value.is_array()) {
    for (const auto& item : value) n += count_members(item);
  }
  return n;
}

// ---------------------------------------------------------------- Records

struct Record {
  std::string status;  // "" when missing or not a string
  // Not held to 0 to 100: parsing clamps to the range of int and apply stores any non-negative
  // number it is given.
  int progress = 0;
  std::string message;
  // Tells a record with an empty data object from one without the member; apply preserves that
  // difference when nothing is added.
  bool has_data = false;
  Json data = Json::object();
};

CoreResult record_from_text(const char* text, size_t length, Record* out) {
  // Only text that does not parse to an object is an error. A member that is missing or of the
  // wrong type leaves the field of *out as it was, so callers pass a fresh Record to get the
  // defaults.
  Json root;
  if (!parse_object(text, length, TASK_MAX_DEPTH, &root)) return RESULT_CORRUPT_FILE;
  auto it = root.find("status");
  if (it != root.end() && it->is_string()) out->status = it->get_ref<const std::string&>();
  it = root.find("progress");
  if (it != root.end() && it->is_number()) {
    // The library reports unsigned values as integers too and parses non-negative literals as
    // unsigned, so the second test leaves just the signed ones, in practice the negative ones, to
    // this branch.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      int64_t v = it->get<int64_t>();
      out->progress = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    } else if (it->is_number_unsigned()) {
      uint64_t v = it->get<uint64_t>();
      // 50 passes unchanged; 3000000000 is held at 2147483647.
      out->progress = v > INT_MAX ? INT_MAX : static_cast<int>(v);
    } else {
      double v = it->get<double>();
      // The range is tested before the cast because converting an out-of-range double to int is
      // undefined. A fraction is dropped, so 42.9 gives 42, and v == v fails only for NaN, which
      // gives 0.
      out->progress = v >= INT_MAX ? INT_MAX : v <= INT_MIN ? INT_MIN : v == v ? static_cast<int>(v) : 0;
    }
  }
  it = root.find("message");
  if (it != root.end() && it->is_string()) {
    const std::string& m = it->get_ref<const std::string&>();
    // A message longer than the limit may stand in a file that was not written here, so it is cut
    // on reading as well.
    out->message.assign(m, 0, utf8_cut_length(m.data(), m.size(), TASK_MESSAGE_MAX));
  }
  it = root.find("data");
  if (it != root.end() && it->is_object()) {
    out->has_data = true;
    // Moves the object out of root, which is not used again.
    out->data = std::move(*it);
  }
  return RESULT_SUCCESS;
}

// Blanks surround the top level only, nested values stay compact: { "a": 1, "b": {"c":2} }. The
// recovery searches this text for quoted key names.
std::string data_text(const Json& data) {
  if (data.empty()) return "{}";
  std::string s = "{ ";
  bool first = true;
  for (const auto& item : data.items()) {
    if (!first) s += ", ";
    first = false;
    s += dump(Json(item.key()));
    s += ": ";
    s += dump(item.value());
  }
  s += " }";
  return s;
}

// The file layout: one member per line, indented by two blanks.
std::string render(const std::string& status, const char* id, int progress, const std::string& message,
                   const std::string* data) {
  // The strings pass through dump for quoting and escaping. `data` must already be JSON text,
  // because it goes in as it stands; null leaves the member out altogether.
  std::string s = "{\n  \"status\": ";
  s += dump(Json(status));
  s += ",\n  \"task_id\": ";
  s += dump(Json(id));
  s += ",\n  \"progress\": ";
  s += std::to_string(progress);
  s += ",\n  \"message\": ";
  s += dump(Json(message));
  if (data) {
    s += ",\n  \"data\": ";
    s += *data;
  }
  s += "\n}\n";
  return s;
}

// Cancelled is not among them, so apply lets any later status replace it.
bool is_finished(const std::string& status) { return status == TASK_STATUS_SUCCESS || status == TASK_STATUS_FAILED; }

// Checks statuses given by callers. One read from a file is not checked and is carried along when
// an update names no status.
bool is_known_status(const char* status) {
  return strcmp(status, TASK_STATUS_RUNNING) == 0 || strcmp(status, TASK_STATUS_SUCCESS) == 0 ||
         strcmp(status, TASK_STATUS_FAILED) == 0 || strcmp(status, TASK_STATUS_CANCELLED) == 0;
}

// One update applied to a parsed record. `members` null adds none (the data
// object is then written only when the record had one). 22 when a finished
// task is left as it is. With `end_once` a success keeps its outcome: a
// failure or cancel after it is left out.
CoreResult apply(const char* id, Record& cur, const char* status, int progress, const char* message,
                 const Json* members, bool force_running, bool end_once, std::string* out) {
  // A record without a usable status counts as running, and is written back that way when the
  // update names none.
  std::string current = cur.status.empty() ? std::string(TASK_STATUS_RUNNING) : cur.status;
  std::string next;
  if (!is_finished(current)) {
    next = status ? status : current;
  } else if (!status) {
    // With no status given, a finished task still accepts data, a message or a progress value and
    // keeps its outcome.
    next = current;
  } else if (strcmp(status, TASK_STATUS_RUNNING) == 0 && !force_running) {
    return RESULT_NO_CHANGE;  // a late progress report does not revive a finished task
  } else if (end_once && current == TASK_STATUS_SUCCESS && strcmp(status, TASK_STATUS_SUCCESS) != 0) {
    return RESULT_NO_CHANGE;  // a late writer does not turn a success into a failure
  } else {
    // What remains is allowed: failed may become success or cancelled, success may be written
    // again with a new message, and force_running takes a finished task back to running.
    next = status;
  }
  // Cleaning here makes the stored text equal to what a later read returns, length limit included.
  std::string text = message ? utf8_clean(message, TASK_MESSAGE_MAX) : cur.message;
  // Negative means keep: a task that fails at 40 percent is written with -1 and stays at 40.
  int pct = progress >= 0 ? progress : cur.progress;

  // Members that are present but empty still count, so such an update gives a record without data
  // an empty object.
  bool has_data = cur.has_data || members != nullptr;
  if (!has_data) {
    *out = render(next, id, pct, text, nullptr);
    return RESULT_SUCCESS;
  }

  // Current members not overridden, in their order, then the new ones. The
  // record must stay readable: bounded in bytes and members.
  std::string head = render(next, id, pct, text, nullptr);
  // head already includes the closing lines of the file. The text that introduces the data takes
  // 12 of the 16 bytes held back.
  const size_t cap = TASK_FILE_MAX_BYTES - head.size() - 16;  // room for ",\n  \"data\": "
  size_t member_budget = TASK_MAX_MEMBERS - kRecordMembers;
  std::string data = "{ ";
  size_t added = 0;
  bool truncated = false;
  // Once a member does not fit, every later one is dropped too, even a smaller one, and the update
  // still succeeds. Current members are added before new ones, so when room runs out the new ones
  // go first.
  auto add = [&](const std::string& key, const Json& value) {
    if (truncated) return;
    std::string member = dump(Json(key)) + ": " + dump(value);
    size_t cost = 1 + count_members(value);
    // Counts the ", " before any member but the first, and the closing " }" that is still to come.
    size_t need = data.size() + (added ? 2 : 0) + member.size() + 2;
    if (need > cap || cost > member_budget) {
      truncated = true;
      log_warn(LOG_GEN, "TASK-MERGE output truncated at %zu bytes (cap %zu); some data fields were dropped",
               data.size(), cap);
      return;
    }
    if (added) data += ", ";
    data += member;
    member_budget -= cost;
    added++;
  };
  // Object lookups are linear in an ordered object: index the new keys.
  std::unordered_set<std::string> replaced;
  // Replacement is by top-level key and takes the whole value: a new "counts" object displaces the
  // old one, and the two are not merged.
  if (members) {
    for (const auto& item : members->items()) replaced.insert(item.key());
  }
  // A replaced key moves to the end: a, b, c updated with a new b is written as a, c, b.
  for (const auto& item : cur.data.items()) {
    if (replaced.count(item.key())) continue;
    add(item.key(), item.value());
  }
  if (members) {
    for (const auto& item : members->items()) add(item.key(), item.value());
  }
  // With nothing added the opening "{ " is discarded, so an empty object reads {} here as it does
  // in data_text.
  data = added ? data + " }" : std::string("{}");
  *out = render(next, id, pct, text, &data);
  return RESULT_SUCCESS;
}

// ------------------------------------------------------------------ Files

CoreResult tasks_dir(char* out, size_t size) {
  char root[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(root);
  if (!root[0]) return RESULT_FILE_ERROR;
  int n = snprintf(out, size, "%s/%s", root, TASK_DIR_NAME);
  // A cut path would name some other folder, so one that does not fit is refused.
  return n < 0 || static_cast<size_t>(n) >= size ? RESULT_INVALID_PARAM : RESULT_SUCCESS;
}

CoreResult read_whole(const char* path, std::string* out) {
  // A size outside the limits comes back as RESULT_CORRUPT_FILE and is turned into
  // RESULT_FILE_ERROR below. Callers can thus take RESULT_CORRUPT_FILE to mean that the text was
  // read but is not a record.
  CoreResult r = file_io_read_file(path, out, TASK_FILE_MAX_BYTES);
  if (r != RESULT_CORRUPT_FILE) return r;
  log_error(LOG_GEN, "Task file %s has invalid size %ld", path, static_cast<long>(fs_file_size_or_neg(path)));
  return RESULT_FILE_ERROR;
}

// Writes `text` to a fresh "<path>.<32 hex>.tmp", syncs it and renames it
// over `path` (or, when `exclusive`, only where nothing is: 16 otherwise).
CoreResult write_record(const char* path, const std::string& text, bool exclusive) {
  // Callers hold g_task_mutex from here until the rename; remove_temporaries depends on that to
  // tell leftovers from writes in progress.
  const char* failed_open = exclusive ? "Failed to create task file: %s" : "Failed to rewrite task file: %s";
  uint8_t random[kTempRandomBytes];
  if (platform_urandom_bytes(random, sizeof random) != RESULT_SUCCESS) {
    log_error(LOG_GEN, failed_open, "no random source");
    return RESULT_FILE_ERROR;
  }
  char hex[2 * kTempRandomBytes + 1];
  // Each call writes two digits and a NUL that the next call overwrites; the last NUL is why the
  // buffer has one byte more.
  for (size_t i = 0; i < kTempRandomBytes; i++) snprintf(hex + 2 * i, 3, "%02x", random[i]);
  char temp[FS_PATH_SIZE];
  // The temporary file lies beside its target because a rename cannot cross file systems.
  int n = snprintf(temp, sizeof temp, "%s.%s.tmp", path, hex);
  if (n < 0 || static_cast<size_t>(n) >= sizeof temp) {
    log_error(LOG_GEN, failed_open, "path too long");
    return RESULT_FILE_ERROR;
  }
  // O_EXCL makes the open fail on a name already in use, so no other file's contents are
  // overwritten.
  int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    log_error(LOG_GEN, failed_open, strerror(errno));
    return RESULT_FILE_ERROR;
  }
  // The umask can take bits from the mode given to open, so fchmod sets it exactly. The sync comes
  // before the rename; otherwise a crash could leave the final name on a file whose bytes never
  // reached the disk.
  bool ok = fchmod(fd, 0600) == 0 && file_io_write_all(fd, text.data(), text.size()) && fs_fsync_retry(fd) == 0;
  // close can report a write error that had been delayed, so its failure also discards the
  // temporary file.
  if (close(fd) != 0) ok = false;
  if (!ok) {
    os_unlink(temp);
    return RESULT_FILE_ERROR;
  }
  // At this point the new text is complete while the task file is still the old one, or absent.
  failpoint(TASK_FAILPOINT_TEMP_WRITTEN);
  CoreResult r = exclusive ? fs_rename_noreplace_guarded(temp, path) : fs_rename_durable_guarded(temp, path);
  if (r == RESULT_SUCCESS) return r;
  os_unlink(temp);  // gone already when the rename took place
  // Passed on unchanged so that callers can tell them from a plain failure; done() and
  // update_locked count uncertain durability as written.
  if (r == RESULT_DURABILITY_UNCERTAIN || r == RESULT_LOCKED || r == RESULT_CANCELLED) return r;
  // Looks only after the rename has failed, to name the cause. RESULT_BUSY is the answer on which
  // task_create_new draws another id.
  if (exclusive && file_io_exists_nofollow(path)) return RESULT_BUSY;
  return RESULT_FILE_ERROR;
}

// Read, update and write one task under the task mutex. `changed` (optional)
// tells whether the file was rewritten; `end_once` as for apply (the named
// ending writers).
CoreResult update_locked(const char* id, const char* status, int progress, const char* message, const Json* members,
                         bool force_running, bool* changed, bool end_once = false) {
  // Cleared before the first early return, so a caller that logs on `changed` stays quiet after
  // any failure.
  if (changed) *changed = false;
  if (!task_id_is_valid(id) || (status && !is_known_status(status))) return RESULT_INVALID_PARAM;
  // Passed before the mutex is taken, so a hook may itself write a task; std::mutex cannot be
  // locked twice by one thread.
  if (status && strcmp(status, TASK_STATUS_RUNNING) != 0) failpoint(TASK_FAILPOINT_FINISHING);
  char path[FS_PATH_SIZE];
  CoreResult r = task_file_path(id, path, sizeof path);
  if (r != RESULT_SUCCESS) return r;
  try {
    // Held from the read to the rename. Without that, two writers could start from the same record
    // and the later rename would lose the earlier change.
    std::lock_guard<std::mutex> lock(g_task_mutex);
    std::string text;
    r = read_whole(path, &text);
    if (r != RESULT_SUCCESS) return r;
    Record cur;
    r = record_from_text(text.data(), text.size(), &cur);
    if (r != RESULT_SUCCESS) return r;
    std::string next;
    r = apply(id, cur, status, progress, message, members, force_running, end_once, &next);
    // Leaving a finished task alone is a success to the caller; only `changed`, still false, shows
    // that nothing was written.
    if (r == RESULT_NO_CHANGE) return RESULT_SUCCESS;
    if (r != RESULT_SUCCESS) return r;
    r = write_record(path, next, false);
    if (changed) *changed = r == RESULT_SUCCESS || r == RESULT_DURABILITY_UNCERTAIN;
    return r;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  } catch (...) {
    return RESULT_ERROR;
  }
}

// Member text to an object for the writers that refuse bad members: 4.
CoreResult members_or_refuse(const char* members, Json* out) {
  try {
    // Text that does not parse is the caller's mistake and gives RESULT_INVALID_PARAM, unlike a
    // bad file, which gives RESULT_CORRUPT_FILE.
    return members_from_text(members, out) ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  } catch (...) {
    return RESULT_ERROR;
  }
}

// Uncertain durability counts as done because the new record is then in place, even if a crash
// might still undo it.
bool done(CoreResult r) { return r == RESULT_SUCCESS || r == RESULT_DURABILITY_UNCERTAIN; }

const char* or_default(const char* message, const char* fallback) { return message ? message : fallback; }

// The failing writers, with their log level.
CoreResult fail_with(const char* id, const char* message, const Json* members, int level) {
  const char* text = or_default(message, kDefaultFailMessage);
  bool changed = false;
  // -1 keeps the progress reached so far. The final true is end_once: a failure that arrives after
  // a success changes nothing, and so is not logged either.
  CoreResult r = update_locked(id, TASK_STATUS_FAILED, -1, text, members, false, &changed, true);
  if (changed) log_write(level, LOG_GEN, "Task %s failed: %s", id, text);
  return r;
}

// Where the object text of task_complete ends: the brace that closes the
// first one, strings and escapes honoured; 0 when there is none.
size_t object_extent(const char* text, size_t* begin_out) {
  // For ` {"a":"}"} tail` the start is 1 and the length 9: the brace inside the string is not
  // counted and the text after the object is ignored.
  size_t i = 0;
  while (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n') i++;
  *begin_out = i;
  if (text[i] != '{') return 0;
  int depth = 0;
  bool in_string = false;
  for (size_t j = i; text[j]; j++) {
    char c = text[j];
    if (in_string) {
      // Looks ahead first, so a backslash at the very end does not carry the loop past the NUL.
      if (c == '\\' && text[j + 1])
        j++;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && --depth == 0) {
      return j + 1 - i;
    }
  }
  return 0;
}

// Hands `text` to the caller as a malloc'd, terminated copy.
CoreResult give_text(const std::string& text, char** out, size_t* out_length) {
  // The caller owns the copy; *out is left alone when the allocation fails.
  char* copy = str_dup_bytes(text.data(), text.size());
  if (!copy) return RESULT_MEMORY_ERROR;
  *out = copy;
  if (out_length) *out_length = text.size();
  return RESULT_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------- Ids

bool task_id_is_valid(const char* id) {
  if (!id) return false;
  size_t n = 0;
  // Accepts exactly TASK_ID_MAX_LENGTH characters and stops at the next one, so an overlong string
  // is not read to its end.
  for (; id[n]; n++) {
    if (n >= TASK_ID_MAX_LENGTH || !is_id_char(id[n])) return false;
  }
  return n > 0;
}

CoreResult task_id_generate(char* out, size_t size) {
  if (!out || size < TASK_ID_GENERATED_LENGTH + 1) return RESULT_INVALID_PARAM;
  out[0] = '\0';
#ifdef OMBRIX_FAILPOINTS
  {
    std::lock_guard<std::mutex> lock(g_script_mutex);
    // Scripted ids come before generated ones, which lets a test bring about a collision; once the
    // list is empty, generation goes on as usual.
    if (!g_script_ids.empty()) {
      str_copy_trunc(out, g_script_ids.front().c_str(), size);
      g_script_ids.erase(g_script_ids.begin());
      return RESULT_SUCCESS;
    }
  }
#endif
  time_t now = time(nullptr);
  struct tm tm;
  // The month is checked because it indexes kMonths below.
  if (!platform_localtime(&now, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return RESULT_ERROR;
  uint8_t r[2];
  // Two bytes give 65536 endings within one second, so ids can still collide; task_create_new
  // handles that by retrying.
  crypto_random_fill(r, sizeof r);
  // Hour 0 becomes 12 am, 12 stays 12 pm and 13 becomes 1 pm.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  int year = (tm.tm_year + 1900) % 100;
  // 5 March 2025 at 13:07:09 with random bytes a1 b2 gives Mar-05-25_01-07-09-pm-a1b2. The hour is
  // on a 12-hour clock, so sorting ids by name does not sort them by time.
  snprintf(out, size, "%s-%02d-%02d_%02d-%02d-%02d-%s-%02x%02x", kMonths[tm.tm_mon], tm.tm_mday,
           year < 0 ? -year : year, hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "am" : "pm", r[0], r[1]);
  log_debug(LOG_GEN, "Generated task ID: %s", out);
  return RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void task_test_set_failpoint(void (*hook)(const char* point)) { failpoint_hook_set(&g_failpoint, hook); }

// Replaces any earlier script; null ids or a count of 0 just clears it. A null entry becomes an
// empty id, which task_create refuses.
void task_test_script_ids(const char* const* ids, int count) {
  std::lock_guard<std::mutex> lock(g_script_mutex);
  g_script_ids.clear();
  for (int i = 0; ids && i < count; i++) g_script_ids.emplace_back(ids[i] ? ids[i] : "");
}
#endif

CoreResult task_file_path(const char* id, char* out, size_t size) {
  // Emptied first, so after any failure the caller holds an empty string and not an old or
  // shortened path.
  if (out && size) out[0] = '\0';
  if (!out || size == 0 || !task_id_is_valid(id)) return RESULT_INVALID_PARAM;
  char dir[FS_PATH_SIZE];
  CoreResult r = tasks_dir(dir, sizeof dir);
  if (r != RESULT_SUCCESS) return r;
  int n = snprintf(out, size, "%s/%s%s", dir, id, TASK_FILE_EXTENSION);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// ----------------------------------------------------------------- Creating

CoreResult task_create(const char* id, const char* message) {
  if (!task_id_is_valid(id)) return RESULT_INVALID_PARAM;
  const char* text = or_default(message, kDefaultCreateMessage);
  char dir[FS_PATH_SIZE], path[FS_PATH_SIZE];
  CoreResult r = tasks_dir(dir, sizeof dir);
  if (r == RESULT_SUCCESS) r = task_file_path(id, path, sizeof path);
  if (r != RESULT_SUCCESS) return r;
  try {
    const std::string empty_data = "{}";
    // Rendered before the mutex is taken, so only the file work happens under it.
    std::string record = render(TASK_STATUS_RUNNING, id, 0, utf8_clean(text, TASK_MESSAGE_MAX), &empty_data);
    std::lock_guard<std::mutex> lock(g_task_mutex);
    // The folder is made when the first task needs it.
    if (!file_io_exists(dir) && file_io_make_dir(dir, true) != RESULT_SUCCESS) {
      log_error(LOG_GEN, "Failed to create task file: %s", path);
      return RESULT_FILE_ERROR;
    }
    // Exclusive: a task that already has this id is left untouched and the answer is RESULT_BUSY.
    r = write_record(path, record, true);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  if (done(r)) log_debug(LOG_GEN, "Created task %s: %s", id, text);
  return r;
}

CoreResult task_create_new(char* id_out, size_t id_size, const char* message) {
  if (!id_out || id_size < TASK_ID_GENERATED_LENGTH + 1) return RESULT_INVALID_PARAM;
  // Starts as busy so that the loop runs. Only a taken id leads to another try; any other failure
  // ends the loop at once.
  CoreResult r = RESULT_BUSY;
  for (int attempt = 0; attempt < kCreateNewTries && r == RESULT_BUSY; attempt++) {
    r = task_id_generate(id_out, id_size);
    if (r != RESULT_SUCCESS) break;
    r = task_create(id_out, message);
  }
  // The id is kept when durability is uncertain, because the task file then exists.
  if (!done(r)) id_out[0] = '\0';
  return r;
}

// ------------------------------------------------------------------ Writers

CoreResult task_file_update(const char* id, const char* status, int progress, const char* message,
                            const char* members) {
  Json parsed;
  // Null and empty text differ: null adds no data member, while empty text parses to an empty
  // object and gives the record one.
  if (members) {
    CoreResult r = members_or_refuse(members, &parsed);
    if (r != RESULT_SUCCESS) return r;
  }
  return update_locked(id, status, progress, message, members ? &parsed : nullptr, false, nullptr);
}

CoreResult task_progress(const char* id, int percent, const char* message) {
  const char* text = or_default(message, kDefaultProgressMessage);
  bool changed = false;
  // Without force_running a report that arrives after success or failure is ignored, and `changed`
  // keeps it out of the log.
  CoreResult r = update_locked(id, TASK_STATUS_RUNNING, percent, text, nullptr, false, &changed);
  if (changed) log_debug(LOG_GEN, "Task %s: progress=%d%% - %s", id, percent, text);
  return r;
}

CoreResult task_complete(const char* id, const char* message, const char* data_json) {
  const char* text = or_default(message, kDefaultCompleteMessage);
  Json members;
  bool have = false;
  if (data_json) {
    try {
      size_t begin = 0;
      size_t length = object_extent(data_json, &begin);
      // One level less than a whole record may have, because this object will sit inside one. The
      // size is checked before any parsing.
      have = length > 0 && length <= TASK_DATA_OBJECT_MAX &&
             parse_object(data_json + begin, length, TASK_MAX_DEPTH - 1, &members);
    } catch (const std::bad_alloc&) {
      return RESULT_MEMORY_ERROR;
    }
    // Bad data does not hold up the completion: the task still succeeds and keeps the data it had.
    if (!have)
      log_warn(LOG_GEN, "Task %s: data_json malformed or too large at completion; preserving existing data only",
               id ? id : "");
  }
  bool changed = false;
  CoreResult r = update_locked(id, TASK_STATUS_SUCCESS, 100, text, have ? &members : nullptr, false, &changed, true);
  if (changed) log_info(LOG_GEN, "Task %s completed: %s", id, text);
  return r;
}

CoreResult task_complete_plain(const char* id, const char* message) {
  const char* text = or_default(message, kDefaultCompleteMessage);
  bool changed = false;
  // Null members leave the data already recorded as it is.
  CoreResult r = update_locked(id, TASK_STATUS_SUCCESS, 100, text, nullptr, false, &changed, true);
  if (changed) log_info(LOG_GEN, "Task %s completed: %s", id, text);
  return r;
}

CoreResult task_fail(const char* id, const char* message) { return fail_with(id, message, nullptr, LOG_ERROR); }

// Writes the same record as task_fail; only the log level differs.
CoreResult task_fail_quiet(const char* id, const char* message) { return fail_with(id, message, nullptr, LOG_DEBUG); }

CoreResult task_fail_with_data(const char* id, const char* message, const char* members) {
  Json parsed;
  bool have = false;
  if (members) {
    CoreResult r = members_or_refuse(members, &parsed);
    // Running out of memory is returned before the task is touched; any other trouble with the
    // members only drops them.
    if (r == RESULT_MEMORY_ERROR) return r;
    have = r == RESULT_SUCCESS;
    // Failing matters more than the detail: the task still fails.
    if (!have) log_warn(LOG_GEN, "Task %s: data members malformed at failure; failing without them", id ? id : "");
  }
  return fail_with(id, message, have ? &parsed : nullptr, LOG_ERROR);
}

CoreResult task_cancel(const char* id, const char* message) {
  bool changed = false;
  // Cancels a running task and also one that failed, but not one that succeeded, since end_once is
  // set.
  CoreResult r = update_locked(id, TASK_STATUS_CANCELLED, -1, or_default(message, kDefaultCancelMessage), nullptr,
                               false, &changed, true);
  if (changed) log_info(LOG_GEN, "Task %s: background task stopped", id);
  return r;
}

CoreResult task_force_running(const char* id, int percent, const char* message) {
  // The one writer here that takes a finished task back to running. A null message keeps the old
  // one, where task_progress would put in its default.
  return update_locked(id, TASK_STATUS_RUNNING, percent, message, nullptr, true, nullptr);
}

CoreResult task_update_running(const char* id, int percent, const char* message, const char* members) {
  Json parsed;
  if (members) {
    CoreResult r = members_or_refuse(members, &parsed);
    if (r != RESULT_SUCCESS) return r;
  }
  // Bad members refuse the whole update, and like task_force_running this keeps the current
  // message when none is given.
  return update_locked(id, TASK_STATUS_RUNNING, percent, message, members ? &parsed : nullptr, false, nullptr);
}

CoreResult task_add_string(const char* id, const char* key, const char* value) {
  if (!key || !value) return RESULT_INVALID_PARAM;
  try {
    Json members = Json::object();
    members[utf8_clean(key, TASK_STRING_VALUE_MAX)] = utf8_clean(value, TASK_STRING_VALUE_MAX);
    // Null status, -1 and null message keep all three as they are, so this changes data alone and
    // works on a finished task too.
    return update_locked(id, nullptr, -1, nullptr, &members, false, nullptr);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult task_add_counts(const char* id, uint32_t bank, uint32_t fracked, uint32_t counterfeit, uint32_t limbo,
                           uint32_t duplicate, uint32_t error) {
  try {
    // Key names and order on disk.
    Json counts = Json::object();
    counts["bank"] = bank;
    counts["fracked"] = fracked;
    counts["counterfeit"] = counterfeit;
    counts["limbo"] = limbo;
    counts["duplicate"] = duplicate;
    counts["error"] = error;
    Json members = Json::object();
    // All six counts sit under one key, so the next call replaces the whole set.
    members["counts"] = std::move(counts);
    return update_locked(id, nullptr, -1, nullptr, &members, false, nullptr);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult task_add_data(const char* id, const char* members) {
  if (!members) return RESULT_INVALID_PARAM;
  Json parsed;
  CoreResult r = members_or_refuse(members, &parsed);
  if (r != RESULT_SUCCESS) return r;
  return update_locked(id, nullptr, -1, nullptr, &parsed, false, nullptr);
}

// ------------------------------------------------------------------ Reading

CoreResult task_file_read(const char* id, char** text_out, size_t* length_out) {
  // Both results are cleared before the checks, so they hold null and 0 after any failure.
  if (text_out) *text_out = nullptr;
  if (length_out) *length_out = 0;
  if (!text_out) return RESULT_INVALID_PARAM;
  char path[FS_PATH_SIZE];
  CoreResult r = task_file_path(id, path, sizeof path);
  if (r != RESULT_SUCCESS) return r;
  try {
    std::string text;
    // The text is handed over unparsed, so a file that is not a valid record is returned as well.
    r = read_whole(path, &text);
    if (r != RESULT_SUCCESS) return r;
    return give_text(text, text_out, length_out);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

namespace {

CoreResult read_record(const char* id, Record* out) {
  char path[FS_PATH_SIZE];
  CoreResult r = task_file_path(id, path, sizeof path);
  if (r != RESULT_SUCCESS) return r;
  std::string text;
  r = read_whole(path, &text);
  if (r != RESULT_SUCCESS) return r;
  return record_from_text(text.data(), text.size(), out);
}

}  // namespace

CoreResult task_read_status(const char* id, char* status, size_t status_size, int* progress, char* message,
                            size_t message_size) {
  // Cleared first, so on failure the caller sees empty texts and 0, not values from an earlier
  // call.
  if (status && status_size) status[0] = '\0';
  if (message && message_size) message[0] = '\0';
  if (progress) *progress = 0;
  try {
    Record rec;
    CoreResult r = read_record(id, &rec);
    if (r != RESULT_SUCCESS) return r;
    copy_cut(status, status_size, rec.status);
    copy_cut(message, message_size, rec.message);
    if (progress) *progress = rec.progress;
    return RESULT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult task_read_data(const char* id, char* out, size_t size) {
  if (!out || size == 0) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  try {
    Record rec;
    CoreResult r = read_record(id, &rec);
    if (r != RESULT_SUCCESS) return r;
    // A record without data leaves the empty string, one with an empty object gives {}. Text
    // longer than the buffer is cut and is then no longer complete JSON, with the result still a
    // success.
    if (rec.has_data) copy_cut(out, size, data_text(rec.data));
    return RESULT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

// ----------------------------------------------------------------- Recovery

namespace {

// "<task id>.json.<32 lower-case hex>.tmp": a write's temporary file.
bool is_task_temporary(const char* name) {
  // The tail is a dot, 32 hex digits and ".tmp", 37 characters in all.
  const size_t n = strlen(name), ext = strlen(TASK_FILE_EXTENSION), tail = 1 + 2 * kTempRandomBytes + 4;
  // "Not longer than" also rules out a name with nothing before the extension, and it keeps the
  // pointer steps below inside the name.
  if (n <= ext + tail || strcmp(name + n - 4, ".tmp") != 0) return false;
  const char* dot = name + n - tail;
  if (*dot != '.' || strncmp(dot - ext, TASK_FILE_EXTENSION, ext) != 0) return false;
  for (const char* h = dot + 1; h < name + n - 4; h++)
    if (!((*h >= '0' && *h <= '9') || (*h >= 'a' && *h <= 'f'))) return false;
  // What comes before the extension has to be a valid id, so other programs' .tmp files do not
  // match by their ending alone.
  const std::string id(name, size_t(dot - ext - name));
  return task_id_is_valid(id.c_str());
}

// Removes the temporary files of writes a killed process left. Every writer
// of this process holds the task mutex from making its temporary file to
// renaming it, so under the mutex none of them is one still being written.
void remove_temporaries(const char* dir, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(g_task_mutex);
  for (const std::string& name : names) {
    const std::string path = std::string(dir) + "/" + name;
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link or a folder with a matching name stays.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (os_unlink(path.c_str()) == 0)
      log_info(LOG_GEN, "Task sweep: removed %s left by an interrupted write", name.c_str());
  }
}

}  // namespace

bool task_failed_as_interrupted(const char* status, const char* message) {
  if (!status || !message || strcmp(status, TASK_STATUS_FAILED) != 0) return false;
  // The format's text around the activity's name.
  const std::string format = kInterruptedFormat;
  // The head is "Ombrix closed before " and the tail begins at " finished."; whatever stands
  // between them is taken as the activity.
  const size_t at = format.find("%s");
  const std::string head = format.substr(0, at), tail = format.substr(at + 2);
  const std::string text = message;
  // Longer than both parts together means that the activity is not empty. Tested first, it also
  // keeps the subtraction for the tail from wrapping.
  return text.size() > head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool task_recover_interrupted(const char* id) {
  char path[FS_PATH_SIZE];
  if (task_file_path(id, path, sizeof path) != RESULT_SUCCESS) return false;
  try {
    // Read and rewrite under one hold, so a writer finishing the task in
    // between is never overwritten.
    std::lock_guard<std::mutex> lock(g_task_mutex);
    std::string text;
    if (read_whole(path, &text) != RESULT_SUCCESS) return false;
    Record cur;
    if (record_from_text(text.data(), text.size(), &cur) != RESULT_SUCCESS) return false;
    // Any other status is left alone, so running the recovery again on the same task does nothing.
    if (cur.status.size() > kRecoverStatusMax || cur.status != TASK_STATUS_RUNNING) return false;

    std::string data = cur.has_data ? data_text(cur.data) : std::string();
    // A marker beyond this length is not seen, and the task is then treated as an ordinary one.
    if (data.size() > kRecoverDataMax) data.resize(kRecoverDataMax);
    const std::string& m = cur.message;
    // A sync is known by its message, or by a "phase" key together with "healthy" or
    // "shard_index". The quotes in the search stop a longer key that merely contains the word from
    // matching.
    bool sync = m.find("HYL sync") != std::string::npos || m.find("HYL full sync") != std::string::npos ||
                (data.find("\"phase\"") != std::string::npos &&
                 (data.find("\"healthy\"") != std::string::npos || data.find("\"shard_index\"") != std::string::npos));
    std::string next;
    if (sync) {
      // A stopped sync is marked cancelled, not failed, and the answer stays false so that the
      // sweep does not count it.
      if (apply(id, cur, TASK_STATUS_CANCELLED, -1, kSyncStoppedMessage, nullptr, false, false, &next) == RESULT_SUCCESS &&
          done(write_record(path, next, false)))
        log_info(LOG_GEN, "Task %s: background HYL sync stopped at restart", id);
      return false;
    }

    const char* activity = "this task";
    static const struct {
      const char* lower;
      const char* upper;
      const char* name;
    } kActivities[] = {{"upload", "Upload", "the upload"},
                       {"download", "Download", "the download"},
                       {"deposit", "Deposit", "the deposit"},
                       {"withdraw", "Withdraw", "the withdrawal"},
                       {"send", "Send", "the send"}};
    // The first entry that matches wins: "Sending upload" is reported as the upload. Both
    // spellings are listed because the search respects case.
    for (const auto& a : kActivities) {
      if (m.find(a.lower) != std::string::npos || m.find(a.upper) != std::string::npos) {
        activity = a.name;
        break;
      }
    }
    // The longest message comes to about 100 bytes. It must not be cut, or
    // task_failed_as_interrupted would no longer find its ending.
    char message[256];
    snprintf(message, sizeof message, kInterruptedFormat, activity);
    if (apply(id, cur, TASK_STATUS_FAILED, -1, message, nullptr, false, false, &next) != RESULT_SUCCESS) return false;
    if (!done(write_record(path, next, false))) return false;
    log_error(LOG_GEN, "Task %s failed: %s", id, message);
    return true;
  } catch (...) {
    return false;
  }
}

int task_sweep_at_start(const char* const* keep_ids, int keep_count) {
  char dir[FS_PATH_SIZE];
  if (tasks_dir(dir, sizeof dir) != RESULT_SUCCESS) return 0;
  DIR* d = opendir(dir);
  // A missing folder just means that no task was ever created; any other failure to open it is
  // reported as -1.
  if (!d) return errno == ENOENT ? 0 : -1;
  const size_t ext = strlen(TASK_FILE_EXTENSION);
  std::vector<std::string> ids, temporaries;
  try {
    // Listed first: the rewrites below add and rename entries in the folder.
    while (dirent* e = readdir(d)) {
      size_t n = strlen(e->d_name);
      if (is_task_temporary(e->d_name)) temporaries.emplace_back(e->d_name);
      // The length alone rules out names with no id or with one too long; a temporary name fails
      // the extension test below, as it ends in .tmp.
      if (n <= ext || n > TASK_ID_MAX_LENGTH + ext) continue;
      if (strcmp(e->d_name + n - ext, TASK_FILE_EXTENSION) != 0) continue;
      std::string id(e->d_name, n - ext);
      if (task_id_is_valid(id.c_str())) ids.push_back(std::move(id));
    }
  } catch (...) {
    // The directory handle is a plain pointer, so it has to be closed by hand when adding a name
    // runs out of memory.
    closedir(d);
    return -1;
  }
  closedir(d);
  remove_temporaries(dir, temporaries);

  int failed = 0;
  for (const std::string& id : ids) {
    bool keep = false;
    for (int i = 0; keep_ids && i < keep_count && !keep; i++) {
      // Null and empty entries in the keep list match nothing.
      keep = keep_ids[i] && keep_ids[i][0] && id == keep_ids[i];
    }
    // Each recovery takes the mutex for itself, so other writers can get in between two tasks.
    // Only tasks marked failed are counted, not stopped syncs.
    if (!keep && task_recover_interrupted(id.c_str())) failed++;
  }
  return failed;
}

// -------------------------------------------------------------- Record text

CoreResult task_record_parse(const char* text, size_t length, TaskRecordFields* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  // Null text with length 0 is let through and treated as empty text, which then gives
  // RESULT_CORRUPT_FILE.
  if (!text && length) return RESULT_INVALID_PARAM;
  try {
    Record rec;
    CoreResult r = record_from_text(text ? text : "", length, &rec);
    if (r != RESULT_SUCCESS) return r;
    copy_cut(out->status, sizeof out->status, rec.status);
    copy_cut(out->message, sizeof out->message, rec.message);
    out->progress = rec.progress;
    out->has_data = rec.has_data;
    return RESULT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

// Does to a text in memory what update_locked does to a file, with the same parsing and merging
// but no mutex and no end_once, so here a success can be turned into a failure.
CoreResult task_record_apply(const char* id, const char* text, size_t length, const char* status, int progress,
                             const char* message, const char* members, bool force_running, char** out,
                             size_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!out || !task_id_is_valid(id) || (!text && length) || (status && !is_known_status(status)))
    return RESULT_INVALID_PARAM;
  try {
    Json parsed;
    // Empty member text is accepted as an empty object; only text that does not parse is refused.
    if (members && !members_from_text(members, &parsed)) return RESULT_INVALID_PARAM;
    Record cur;
    CoreResult r = record_from_text(text ? text : "", length, &cur);
    if (r != RESULT_SUCCESS) return r;
    std::string next;
    r = apply(id, cur, status, progress, message, members ? &parsed : nullptr, force_running, false, &next);
    // Unlike update_locked, this passes RESULT_NO_CHANGE on to the caller, with *out still null.
    if (r != RESULT_SUCCESS) return r;
    return give_text(next, out, out_length);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}
