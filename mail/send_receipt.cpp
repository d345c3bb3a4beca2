/*
 * Keeps one JSON receipt per send in the wallet's receipt folder, named by the lower-case hex of
 * the send's guid. Saving runs the record through write_receipt into a JsonOut text and replaces
 * the file; loading reads the file, walks it with a Cursor and checks that the guid inside is the
 * one asked for. The update functions load the whole record, change it and save it again, and no
 * lock is taken here, so updates of one receipt have to come one after another. The reconcile pass
 * gives receipts left in progress an outcome drawn from their parent task.
 */
#include "mail/send_receipt.h"

#include <dirent.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/atomic_file.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "directory/mail_identity.h"
#include "mail/mail_sql.h"
#include "transfer/object_cmd.h"

namespace {

constexpr int kMaxNesting = 64;  // skipped values nested deeper fail the parse

// On disk: texts of a file name and the interrupted-upload outcomes.
constexpr const char* kReceiptSuffix = ".json";
// 32 hex digits of the guid and the 5 characters of ".json".
constexpr size_t kReceiptNameLength = 37;
constexpr const char* kClosedBeforeUpload =
    "Ombrix closed before the upload finished. Start it again if you still need it.";
// Goes to the parent task, while kClosedBeforeUpload goes into the receipt; reconcile_one writes
// both when the task was still running.
constexpr const char* kClosedBeforeUploadTask =
    "Ombrix closed before the upload finished. Nothing was lost; start it again if you still need it.";
constexpr const char* kInterruptedAfterSuccess =
    "Receipt finalization was interrupted after the parent task reported success; upload outcome requires "
    "verification";
constexpr const char* kInterruptedAfterFailure =
    "Receipt finalization was interrupted; the parent task had already failed";
constexpr const char* kDefaultUploadError = "Upload failed";

// Indexed by the recipient status value, so the order must follow the RECEIPT_RECIPIENT_ constants
// up to RETRY_QUEUED. The texts are stored in receipts and parsed back, so a changed text would
// make older rows read as queued.
const char* const kRecipientStatusNames[] = {"queued", "sending", "sent", "failed", "retry_queued"};

// Null becomes an empty text, and a text too long for the field is cut with its terminator kept.
void copy_text(char* out, size_t size, const char* text) {
  if (!text) text = "";
  snprintf(out, size, "%s", text);
}

bool is_hex_text(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// Exactly 2 * count hex digits.
bool hex_to_bytes(const char* text, size_t length, uint8_t* out, size_t count) {
  // Everything is checked before decoding, because hex_decode is given no text length and its
  // outcome is not looked at. For a 16-byte guid the text must have 32 digits.
  if (length != 2 * count || !is_hex_text(text, length)) return false;
  hex_decode(text, out, count);
  return true;
}

// ---------------------------------------------------------------------------
// Writer

// A record's count of entries, within 0..max.
int bounded_count(int32_t count, int max) { return count < 0 ? 0 : count > max ? max : count; }

// Builds JSON text piece by piece. Commas are not the caller's concern: the last character written
// tells whether a member or element is the first one. Brackets are not checked, so each open call
// needs its matching close.
struct JsonOut {
  std::string text;
  void raw(const char* s) { text += s; }
  void key(const char* name) {
    // After {"a":1 the key b gives {"a":1,"b": while right after an opening bracket no comma is
    // added. A string value cannot mislead this test, since it ends in its closing quote.
    if (!text.empty() && text.back() != '{' && text.back() != '[') text += ',';
    text += '"';
    text += name;
    text += "\":";
  }
  void string_value(const char* s) {
    text += '"';
    // A null text is written as an empty string. The walk is over unsigned bytes so that the
    // comparison with 0x20 does not catch bytes of 0x80 and above.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; p++) {
      if (*p == '"' || *p == '\\') {
        text += '\\';
        text += char(*p);
      } else if (*p == '\t') {
        text += "\\t";
      } else if (*p == '\n') {
        text += "\\n";
      } else if (*p == '\r') {
        text += "\\r";
      } else if (*p < 0x20) {
        char escaped[8];
        snprintf(escaped, sizeof escaped, "\\u%04x", *p);
        text += escaped;
      } else {
        text += char(*p);  // bytes of 0x80 and above stay as they are
      }
    }
    text += '"';
  }
  void str(const char* name, const char* s) {
    key(name);
    string_value(s);
  }
  void i64(const char* name, int64_t v) {
    key(name);
    text += std::to_string(v);
  }
  void u64(const char* name, uint64_t v) {
    key(name);
    text += std::to_string(v);
  }
  void boolean(const char* name, bool v) {
    key(name);
    text += v ? "true" : "false";
  }
  // A null name opens an array element: the first follows '[' directly, later ones get a comma. A
  // name opens an object member, where key places the comma.
  void open_object(const char* name) {
    if (name)
      key(name);
    else if (!text.empty() && text.back() != '[')
      text += ',';
    text += '{';
  }
  void open_array(const char* name) {
    key(name);
    text += '[';
  }
  void close_object() { text += '}'; }
  void close_array() { text += ']'; }
};

// One element of a file's "stripes" array. The flags parity, deleted and ok are stored as words,
// and read_stripe compares each with a single word: anything other than "parity", "deleted" or
// "ok" reads back as not set.
void write_stripe(JsonOut* j, const SendReceiptStripe* s) {
  char hex[33];
  j->open_object(nullptr);
  j->i64("stripe_index", s->stripe_index);
  j->i64("server_id", s->server_id);
  j->u64("stripe_size", s->stripe_size);
  j->str("stripe_type", s->parity ? "parity" : "data");
  // An id that was not set is written as an empty text rather than as zeros; read_hex_id turns the
  // empty text back into sixteen zero bytes.
  if (bytes_all_zero(s->operation_id, 16))
    hex[0] = '\0';
  else
    hex_encode_upper(s->operation_id, 16, hex);
  j->str("operation_id", hex);
  j->str("task_id", s->task_id);
  j->str("locker_code", s->locker_code);
  j->i64("expires_at", s->expires_at);
  if (bytes_all_zero(s->delete_operation_id, 16))
    hex[0] = '\0';
  else
    hex_encode_upper(s->delete_operation_id, 16, hex);
  j->str("delete_operation_id", hex);
  j->str("delete_status", s->deleted ? "deleted" : "pending");
  j->str("delete_error", s->delete_error);
  j->str("status", s->ok ? "ok" : "failed");
  // An error text left on a stripe that is ok is not written, so it is gone after the next load.
  if (!s->ok && s->error[0]) j->str("error", s->error);
  j->close_object();
}

void write_file(JsonOut* j, const SendReceiptFile* f) {
  j->open_object(nullptr);
  j->str("role", f->role);
  j->i64("file_type", f->file_type);
  j->str("source", f->source);
  j->u64("size_bytes", f->size_bytes);
  j->open_array("stripes");
  // The count is a plain field of the record, so it is held to the array size before it drives the
  // loop: -1 writes no stripes, and a count above the maximum writes just the maximum.
  const int count = bounded_count(f->stripe_count, RECEIPT_MAX_STRIPES);
  for (int i = 0; i < count; i++) write_stripe(j, &f->stripes[i]);
  j->close_array();
  j->i64("stripes_uploaded", f->stripes_uploaded);
  j->i64("stripes_failed", f->stripes_failed);
  j->str("status", f->status);
  j->close_object();
}

// The record holds the manifest entries as packed bytes, in a long or a short form chosen by
// manifest_entry_size. They are unpacked into named fields here, and read_manifest packs them
// again.
void write_manifest(JsonOut* j, const SendReceipt* r) {
  j->open_object("manifest");
  j->u64("version", r->manifest_version);
  j->u64("file_count", r->manifest_file_count);
  j->u64("entry_size", r->manifest_entry_size);
  j->u64("manifest_len", r->manifest_length);
  j->u64("flags", r->manifest_flags);
  j->open_array("files");
  const bool long_form = r->manifest_entry_size == RECEIPT_MANIFEST_LONG_ENTRY;
  // The count is unsigned, so an upper bound is enough to keep the loop inside the packed arrays.
  uint32_t count = r->manifest_file_count > uint32_t(RECEIPT_MANIFEST_MAX_FILES) ? uint32_t(RECEIPT_MANIFEST_MAX_FILES)
                                                                                 : r->manifest_file_count;
  for (uint32_t i = 0; i < count; i++) {
    j->open_object(nullptr);
    if (long_form) {
      ObjectManifestEntry e;
      // An entry that does not decode is still written, as an empty object. This keeps the later
      // entries at their index, and read_manifest leaves the bytes of such an entry at zero.
      if (object_manifest_entry_decode(r->manifest_long + i * RECEIPT_MANIFEST_LONG_ENTRY, &e) == RESULT_SUCCESS) {
        char id[33], hash[65];
        hex_encode_upper(e.object_id, 16, id);
        hex_encode_upper(e.object_hash, 32, hash);
        j->u64("file_type", e.file_type);
        j->u64("flags", e.flags);
        j->u64("storage_protocol", e.storage_protocol);
        j->u64("hash_algorithm", e.hash_algorithm);
        j->str("object_id", id);
        j->u64("generation", e.generation);
        j->u64("size_bytes", e.size_bytes);
        j->str("object_hash", hash);
      }
    } else {
      // In the short form byte 0 is the file type, byte 1 the flags, bytes 4 to 11 the big-endian
      // size and bytes 12 to 15 the big-endian checksum. Bytes 2 and 3 are not stored and come
      // back as zero.
      const uint8_t* e = r->manifest_short + i * RECEIPT_MANIFEST_SHORT_ENTRY;
      j->u64("file_type", e[0]);
      j->u64("flags", e[1]);
      j->u64("size_bytes", be_get64(e + 4));
      j->u64("crc32", be_get32(e + 12));
    }
    j->close_object();
  }
  j->close_array();
  j->close_object();
}

void write_recipient(JsonOut* j, const SendReceiptRecipient* p) {
  j->open_object(nullptr);
  j->str("address", p->address);
  j->str("kind", p->kind);
  j->u64("serial_number", p->serial_number);
  j->i64("denomination", p->denomination);
  j->i64("beacon_kaldu", p->beacon);
  // A status outside the known range is written as "queued", so a reader gets one of the five
  // names.
  j->str("status", send_receipt_recipient_status_name(p->status));
  j->i64("attempts", p->attempts);
  j->str("last_error", p->last_error);
  j->i64("tell_command_code", p->tell_command_code);
  j->i64("started_at", p->started_at);
  j->i64("finished_at", p->finished_at);
  j->close_object();
}

// Writes the whole document in a fixed key order. The reader takes keys in any order and skips
// unknown ones, so a key may be added, but a renamed key would be lost from receipts already on
// disk.
void write_receipt(JsonOut* j, const SendReceipt* r) {
  char guid_hex[33];
  // Lower case here and in send_receipt_path_make, so the guid inside the file matches the file's
  // name letter for letter.
  hex_encode_lower(r->guid, 16, guid_hex);
  j->raw("{");
  j->i64("version", r->version);
  j->str("file_guid", guid_hex);
  j->str("request_id", r->request_id);
  j->str("parent_task_id", r->parent_task_id);
  j->i64("created_at", r->created_at);
  j->i64("updated_at", r->updated_at);
  j->str("wallet_path", r->wallet_path);
  j->open_object("sender");
  j->u64("serial_number", r->sender_serial);
  j->i64("denomination", r->sender_denomination);
  j->str("email", r->sender_email);
  j->close_object();

  j->open_object("upload");
  j->str("status", r->upload_status);
  j->str("error", r->upload_error);
  j->i64("started_at", r->upload_started_at);
  j->i64("finished_at", r->upload_finished_at);
  j->str("subject", r->subject);
  j->str("body_preview", r->body_preview);
  j->open_array("files");
  const int files = bounded_count(r->file_count, RECEIPT_MAX_FILES);
  for (int i = 0; i < files; i++) write_file(j, &r->files[i]);
  j->close_array();
  j->open_object("servers");
  j->i64("total", r->servers_total);
  j->i64("ok", r->servers_ok);
  j->i64("fail", r->servers_fail);
  j->close_object();
  j->u64("total_group_size", r->total_group_size);
  write_manifest(j, r);
  j->boolean("inbox_fee_acquired", r->inbox_fee_acquired != 0);
  // The fee is written twice. This member holds whole multiples of UNITS_PER_TK, rounded down and
  // capped at 2147483647: a fee of two and a half times UNITS_PER_TK gives 2. The next member
  // holds the exact units, which win when the receipt is read.
  uint64_t tk = r->required_inbox_fee_units / UNITS_PER_TK;
  j->i64("required_inbox_fee_tk", tk > 2147483647ULL ? 2147483647LL : int64_t(tk));
  j->u64("required_inbox_fee_units", r->required_inbox_fee_units);
  j->boolean("required_inbox_fee_known", r->inbox_fee_known != 0);
  j->str("inbox_fee_locker", r->inbox_fee_locker);
  j->close_object();

  j->open_object("tell");
  j->str("status", r->tell_status);
  j->i64("started_at", r->tell_started_at);
  j->i64("finished_at", r->tell_finished_at);
  j->open_array("recipients");
  // Same guard as for files and stripes: the rows written are bounded by the array even if the
  // count is not.
  const int rows = bounded_count(r->recipient_count, RECEIPT_MAX_RECIPIENTS);
  for (int i = 0; i < rows; i++) write_recipient(j, &r->recipients[i]);
  j->close_array();
  j->open_object("summary");
  j->i64("total", r->summary_total);
  j->i64("queued", r->summary_queued);
  j->i64("sending", r->summary_sending);
  j->i64("sent", r->summary_sent);
  j->i64("failed", r->summary_failed);
  j->i64("retry_queued", r->summary_retry_queued);
  j->close_object();
  j->close_object();
  j->raw("}");
}

// ---------------------------------------------------------------------------
// Lenient reader: keys in any order, unknown keys and their values skipped,
// string escapes \b \f \n \r \t, \uXXXX as '?', any other escaped character
// as itself; texts cut to their field; bytes of 0x80 and above kept.

struct Cursor {
  // The text is the range from p up to, not including, end. No terminator is needed, so each read
  // of *p has to be preceded by a comparison with end.
  const char* p;
  const char* end;
  // Stays false once set. It tells a key handler's two kinds of false apart: an unknown key leaves
  // it true, a failed read clears it.
  bool ok = true;

  void blanks() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  }
  // Consumes c if it comes next after blanks. A miss is not an error and moves past the blanks
  // only, so callers can try one character after another.
  bool take(char c) {
    blanks();
    if (p < end && *p == c) {
      p++;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    blanks();
    return p < end && *p == c;
  }
  // Returns false so that a reader can record the failure and leave in one statement.
  bool fail() {
    ok = false;
    return false;
  }
};

// A string value, unescaped, into `out` (cut to size - 1); `full` (optional)
// gets the whole unescaped text.
bool read_string(Cursor* c, char* out, size_t size, std::string* full = nullptr) {
  if (!c->take('"')) return c->fail();
  size_t n = 0;
  while (c->p < c->end && *c->p != '"') {
    char ch = *c->p++;
    if (ch == '\\') {
      // A backslash as the last byte has nothing to escape, so the text is broken.
      if (c->p >= c->end) return c->fail();
      char e = *c->p++;
      switch (e) {
        case 'b':
          ch = '\b';
          break;
        case 'f':
          ch = '\f';
          break;
        case 'n':
          ch = '\n';
          break;
        case 'r':
          ch = '\r';
          break;
        case 't':
          ch = '\t';
          break;
        case 'u':
          // Needs four hex digits within the text. Each escape gives one '?', so a character
          // written as a surrogate pair comes back as two.
          if (c->end - c->p < 4 || !is_hex_text(c->p, 4)) return c->fail();
          c->p += 4;
          ch = '?';
          break;
        default:
          ch = e;
          break;
      }
    }
    // Keeps one byte for the terminator: with a size of 4, "abcdef" is stored as "abc". The rest
    // is still consumed, so the cursor ends behind the closing quote and parsing can go on.
    if (out && n + 1 < size) out[n++] = ch;
    if (full) *full += ch;
  }
  // The loop also ends when the text runs out, which means that the closing quote is missing.
  if (c->p >= c->end) return c->fail();
  c->p++;  // closing quote
  if (out && size) out[n] = '\0';
  return true;
}

// A bare token (number, true, false, null): up to a separator.
bool read_token(Cursor* c, std::string* out) {
  c->blanks();
  const char* start = c->p;
  while (c->p < c->end && *c->p != ',' && *c->p != '}' && *c->p != ']' && *c->p != ' ' && *c->p != '\t' &&
         *c->p != '\n' && *c->p != '\r')
    c->p++;
  // An empty token means that a value was expected but a separator or the end came, as in {"a":}.
  if (c->p == start) return c->fail();
  out->assign(start, size_t(c->p - start));
  return true;
}

bool read_i64(Cursor* c, int64_t* out) {
  std::string t;
  if (!read_token(c, &t)) return false;
  char* stop = nullptr;
  // strtoll reports overflow through errno, which successful calls do not reset, so it is cleared
  // first.
  errno = 0;
  long long v = strtoll(t.c_str(), &stop, 10);
  // Refuses overflow, tokens without digits and leftovers: 12 passes, while 12x, 1.5 and null fail
  // the parse.
  if (errno || stop == t.c_str() || *stop) return c->fail();
  *out = v;
  return true;
}

bool read_u64(Cursor* c, uint64_t* out) {
  std::string t;
  if (!read_token(c, &t)) return false;
  // strtoull accepts a minus sign and wraps the value, so -1 would become the largest number; it
  // is refused beforehand.
  if (t.empty() || t[0] == '-') return c->fail();
  char* stop = nullptr;
  errno = 0;
  unsigned long long v = strtoull(t.c_str(), &stop, 10);
  if (errno || stop == t.c_str() || *stop) return c->fail();
  *out = v;
  return true;
}

template <typename T>
bool read_int_into(Cursor* c, T* out) {
  // Reading through 64 bits lets one function serve signed and unsigned 32-bit fields: a serial
  // number of 4294967295 does not fit a signed 32-bit integer but passes through here whole.
  int64_t v = 0;
  if (!read_i64(c, &v)) return false;
  *out = T(v);
  return true;
}

// Looks at the first letter alone: true gives 1, and false, null or a number gives 0 without
// failing.
bool read_bool(Cursor* c, uint8_t* out) {
  std::string t;
  if (!read_token(c, &t)) return false;
  *out = t[0] == 't';
  return true;
}

// Declared ahead because read_object and read_array's callers need it, while it calls both of them
// for nested values.
bool skip_value(Cursor* c, int depth);

// Walks an object; `on_key` reads the value of a key it knows and answers
// true, or answers false to have the value skipped.
template <typename OnKey>
bool read_object(Cursor* c, int depth, OnKey on_key) {
  // The depth is tested before anything is consumed, which bounds the recursion on deeply nested
  // input.
  if (depth > kMaxNesting || !c->take('{')) return c->fail();
  if (c->take('}')) return true;
  for (;;) {
    std::string key;
    if (!read_string(c, nullptr, 0, &key) || !c->take(':')) return c->fail();
    // False with ok still set means an unknown key, whose value is still unread and must be
    // skipped. False with ok cleared means the handler began to read and failed.
    if (!on_key(key)) {
      if (!c->ok || !skip_value(c, depth + 1)) return c->fail();
    }
    if (!c->ok) return false;
    // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails.
    if (c->take(',')) continue;
    if (c->take('}')) return true;
    return c->fail();
  }
}

// Walks an array; `on_element` reads one element (its index given).
template <typename OnElement>
bool read_array(Cursor* c, int depth, OnElement on_element) {
  if (depth > kMaxNesting || !c->take('[')) return c->fail();
  if (c->take(']')) return true;
  for (int index = 0;; index++) {
    // Unlike a key handler, an element handler has no way to decline: false ends the parse.
    if (!on_element(index) || !c->ok) return c->fail();
    if (c->take(',')) continue;
    if (c->take(']')) return true;
    return c->fail();
  }
}

// An array of at most `max` records read into `items`, counted in `count`.
template <typename T, typename ReadOne>
bool read_records(Cursor* c, int depth, T* items, int max, int32_t* count, ReadOne read_one) {
  return read_array(c, depth, [&](int i) {
    // One record too many fails the whole receipt instead of being dropped, so a load does not
    // quietly lose stripes or recipients.
    if (i >= max) return c->fail();
    *count = i + 1;
    // The record is filled in place. Keys missing from the text leave their fields alone, so the
    // items must be zero beforehand; send_receipt_parse and read_manifest see to that.
    return read_one(&items[i]);
  });
}

bool skip_value(Cursor* c, int depth) {
  if (depth > kMaxNesting) return c->fail();
  if (c->peek('"')) return read_string(c, nullptr, 0);
  // A handler that knows no key makes read_object skip each value in turn, one level deeper, until
  // the object is closed.
  if (c->peek('{')) return read_object(c, depth, [](const std::string&) { return false; });
  if (c->peek('[')) return read_array(c, depth, [c, depth](int) { return skip_value(c, depth + 1); });
  std::string ignored;
  return read_token(c, &ignored);
}

// Reads a 16-byte id. An empty text is the stored form of an unset id and gives zeros; any other
// text must be 32 hex digits, or the parse fails.
bool read_hex_id(Cursor* c, uint8_t out[16]) {
  std::string text;
  if (!read_string(c, nullptr, 0, &text)) return false;
  memset(out, 0, 16);
  if (text.empty()) return true;
  return hex_to_bytes(text.data(), text.size(), out, 16) || c->fail();
}

bool read_stripe(Cursor* c, int depth, SendReceiptStripe* s) {
  return read_object(c, depth, [&](const std::string& k) {
    if (k == "stripe_index") return read_int_into(c, &s->stripe_index);
    if (k == "server_id") return read_int_into(c, &s->server_id);
    if (k == "stripe_size") return read_u64(c, &s->stripe_size);
    if (k == "stripe_type") {
      // Sixteen bytes hold each word compared below. A longer text is cut and then simply does not
      // match.
      char t[16];
      if (!read_string(c, t, sizeof t)) return false;
      s->parity = strcmp(t, "parity") == 0;
      return true;
    }
    if (k == "operation_id") return read_hex_id(c, s->operation_id);
    if (k == "task_id") return read_string(c, s->task_id, sizeof s->task_id);
    if (k == "locker_code") return read_string(c, s->locker_code, sizeof s->locker_code);
    if (k == "expires_at") return read_i64(c, &s->expires_at);
    if (k == "delete_operation_id") return read_hex_id(c, s->delete_operation_id);
    if (k == "delete_status") {
      char t[16];
      if (!read_string(c, t, sizeof t)) return false;
      s->deleted = strcmp(t, "deleted") == 0;
      return true;
    }
    if (k == "delete_error") return read_string(c, s->delete_error, sizeof s->delete_error);
    if (k == "status") {
      char t[16];
      if (!read_string(c, t, sizeof t)) return false;
      s->ok = strcmp(t, "ok") == 0;
      return true;
    }
    if (k == "error") return read_string(c, s->error, sizeof s->error);
    return false;
  });
}

bool read_file(Cursor* c, int depth, SendReceiptFile* f) {
  return read_object(c, depth, [&](const std::string& k) {
    if (k == "role") return read_string(c, f->role, sizeof f->role);
    if (k == "file_type") return read_int_into(c, &f->file_type);
    if (k == "source") return read_string(c, f->source, sizeof f->source);
    if (k == "size_bytes") return read_u64(c, &f->size_bytes);
    // The array lies one level below the file and each stripe two levels below, so the depths
    // handed on count the real nesting against kMaxNesting.
    if (k == "stripes")
      return read_records(c, depth + 1, f->stripes, RECEIPT_MAX_STRIPES, &f->stripe_count,
                          [&](SendReceiptStripe* s) { return read_stripe(c, depth + 2, s); });
    if (k == "stripes_uploaded") return read_int_into(c, &f->stripes_uploaded);
    if (k == "stripes_failed") return read_int_into(c, &f->stripes_failed);
    if (k == "status") return read_string(c, f->status, sizeof f->status);
    return false;
  });
}

// One manifest entry with every field either form may carry.
struct ManifestFields {
  ObjectManifestEntry entry;
  uint64_t crc32;
  // False for an empty object, which write_manifest produces for an entry it could not decode.
  bool any;
};

bool read_manifest_entry(Cursor* c, int depth, ManifestFields* m) {
  // Reads the number in 64 bits and stores its low byte; the fields it serves are one byte wide.
  auto small = [c](uint8_t* out) {
    uint64_t v = 0;
    if (!read_u64(c, &v)) return false;
    *out = uint8_t(v);
    return true;
  };
  return read_object(c, depth, [&](const std::string& k) {
    // Set before the key is compared, so an unknown key also marks the entry as present.
    m->any = true;
    if (k == "file_type") return small(&m->entry.file_type);
    if (k == "flags") return small(&m->entry.flags);
    if (k == "storage_protocol") return small(&m->entry.storage_protocol);
    if (k == "hash_algorithm") return small(&m->entry.hash_algorithm);
    if (k == "generation") return read_u64(c, &m->entry.generation);
    if (k == "size_bytes") return read_u64(c, &m->entry.size_bytes);
    if (k == "crc32") return read_u64(c, &m->crc32);
    if (k == "object_id") {
      std::string t;
      // Stricter than read_hex_id: an empty text fails here, since write_manifest writes the full
      // 32 digits for an entry it could decode.
      return read_string(c, nullptr, 0, &t) && (hex_to_bytes(t.data(), t.size(), m->entry.object_id, 16) || c->fail());
    }
    if (k == "object_hash") {
      std::string t;
      return read_string(c, nullptr, 0, &t) &&
             (hex_to_bytes(t.data(), t.size(), m->entry.object_hash, 32) || c->fail());
    }
    return false;
  });
}

// Works in two steps because keys may come in any order. The entries are collected as fields first
// and packed only when the object is closed, since "entry_size", which chooses the packed form,
// may follow "files".
bool read_manifest(Cursor* c, int depth, SendReceipt* r) {
  // The trailing parentheses zero the entries, so members absent from the text pack as zero.
  // Running out of memory fails the parse instead of throwing.
  auto entries = std::unique_ptr<ManifestFields[]>(new (std::nothrow) ManifestFields[RECEIPT_MANIFEST_MAX_FILES]());
  if (!entries) return c->fail();
  int32_t entry_count = 0;
  uint64_t v = 0;
  bool ok = read_object(c, depth, [&](const std::string& k) {
    if (k == "version") {
      if (!read_u64(c, &v)) return false;
      r->manifest_version = v == 2 ? 1 : uint32_t(v);  // version 2 reads as 1
      return true;
    }
    if (k == "file_count") {
      // Checked as 64 bits before the cast, so that a huge number cannot shrink into the valid
      // range.
      if (!read_u64(c, &v) || v > RECEIPT_MANIFEST_MAX_FILES) return c->fail();
      r->manifest_file_count = uint32_t(v);
      return true;
    }
    // The comma expression makes the result true after the assignment, whatever value was stored;
    // an entry size of 0 is not a failure.
    if (k == "entry_size") return read_u64(c, &v) && ((r->manifest_entry_size = uint32_t(v)), true);
    if (k == "manifest_len") {
      if (!read_u64(c, &v) || v > RECEIPT_MANIFEST_MAX_LENGTH) return c->fail();
      r->manifest_length = uint16_t(v);
      return true;
    }
    if (k == "flags") return read_u64(c, &v) && ((r->manifest_flags = uint32_t(v)), true);
    if (k == "files")
      return read_records(c, depth + 1, entries.get(), RECEIPT_MANIFEST_MAX_FILES, &entry_count,
                          [&](ManifestFields* m) { return read_manifest_entry(c, depth + 2, m); });
    return false;
  });
  if (!ok) return false;
  // The bytes back from the entries, in the form the entry size names.
  for (int i = 0; i < entry_count; i++) {
    const ManifestFields& m = entries[i];
    // The same test as in write_manifest: an entry size other than the long one, including 0,
    // selects the short form.
    if (r->manifest_entry_size == RECEIPT_MANIFEST_LONG_ENTRY) {
      // An entry without members is left as the zero bytes that send_receipt_parse put there,
      // instead of being encoded from empty fields.
      if (m.any) object_manifest_entry_encode(&m.entry, r->manifest_long + i * RECEIPT_MANIFEST_LONG_ENTRY);
    } else {
      uint8_t* e = r->manifest_short + i * RECEIPT_MANIFEST_SHORT_ENTRY;
      e[0] = m.entry.file_type;
      e[1] = m.entry.flags;
      be_put64(e + 4, m.entry.size_bytes);
      be_put32(e + 12, uint32_t(m.crc32));
    }
  }
  return true;
}

bool read_fee_tk(Cursor* c, SendReceipt* r) {
  int64_t tk = 0;
  if (!read_i64(c, &tk) || tk < 0) return c->fail();
  // Whole amounts count only while no exact amount is known. If the units came first they stay; if
  // they come later, read_fee_units overwrites what is derived here. Receipts that carry this
  // member alone still get a fee.
  if (r->required_inbox_fee_units == 0) {
    // Dividing the limit avoids the overflow that testing the product would run into.
    if (uint64_t(tk) > UINT64_MAX / UNITS_PER_TK) return c->fail();
    r->required_inbox_fee_units = uint64_t(tk) * UNITS_PER_TK;
  }
  return true;
}

bool read_fee_units(Cursor* c, SendReceipt* r) {
  std::string t;
  if (!read_token(c, &t)) return false;
  if (t[0] == '-') return c->fail();
  char* stop = nullptr;
  errno = 0;
  unsigned long long v = strtoull(t.c_str(), &stop, 10);
  if (errno || *stop) return c->fail();
  // Replaces any amount that read_fee_tk derived, since that one has lost its fraction.
  r->required_inbox_fee_units = v;
  return true;
}

bool read_upload(Cursor* c, int depth, SendReceipt* r) {
  return read_object(c, depth, [&](const std::string& k) {
    if (k == "status") return read_string(c, r->upload_status, sizeof r->upload_status);
    if (k == "error") return read_string(c, r->upload_error, sizeof r->upload_error);
    if (k == "started_at") return read_i64(c, &r->upload_started_at);
    if (k == "finished_at") return read_i64(c, &r->upload_finished_at);
    if (k == "subject") return read_string(c, r->subject, sizeof r->subject);
    if (k == "body_preview") return read_string(c, r->body_preview, sizeof r->body_preview);
    if (k == "files")
      return read_records(c, depth + 1, r->files, RECEIPT_MAX_FILES, &r->file_count,
                          [&](SendReceiptFile* f) { return read_file(c, depth + 2, f); });
    if (k == "servers")
      return read_object(c, depth + 1, [&](const std::string& s) {
        if (s == "total") return read_int_into(c, &r->servers_total);
        if (s == "ok") return read_int_into(c, &r->servers_ok);
        if (s == "fail") return read_int_into(c, &r->servers_fail);
        return false;
      });
    if (k == "total_group_size") return read_u64(c, &r->total_group_size);
    if (k == "manifest") return read_manifest(c, depth + 1, r);
    if (k == "inbox_fee_acquired") return read_bool(c, &r->inbox_fee_acquired);
    if (k == "required_inbox_fee_tk") return read_fee_tk(c, r);
    if (k == "required_inbox_fee_units") return read_fee_units(c, r);
    if (k == "required_inbox_fee_known") return read_bool(c, &r->inbox_fee_known);
    if (k == "inbox_fee_locker") return read_string(c, r->inbox_fee_locker, sizeof r->inbox_fee_locker);
    return false;
  });
}

bool read_recipient(Cursor* c, int depth, SendReceiptRecipient* p) {
  return read_object(c, depth, [&](const std::string& k) {
    if (k == "address") return read_string(c, p->address, sizeof p->address);
    if (k == "kind") return read_string(c, p->kind, sizeof p->kind);
    if (k == "serial_number") return read_int_into(c, &p->serial_number);
    if (k == "denomination") return read_int_into(c, &p->denomination);
    if (k == "beacon_kaldu") return read_int_into(c, &p->beacon);
    if (k == "status") {
      char t[RECEIPT_STATUS_SIZE];
      if (!read_string(c, t, sizeof t)) return false;
      // A status text that is unknown, or cut to the buffer, reads as queued and does not fail the
      // receipt.
      p->status = send_receipt_recipient_status_parse(t);
      return true;
    }
    if (k == "attempts") return read_int_into(c, &p->attempts);
    if (k == "last_error") return read_string(c, p->last_error, sizeof p->last_error);
    if (k == "tell_command_code") return read_int_into(c, &p->tell_command_code);
    if (k == "started_at") return read_i64(c, &p->started_at);
    if (k == "finished_at") return read_i64(c, &p->finished_at);
    return false;
  });
}

bool read_tell(Cursor* c, int depth, SendReceipt* r) {
  return read_object(c, depth, [&](const std::string& k) {
    if (k == "status") return read_string(c, r->tell_status, sizeof r->tell_status);
    if (k == "started_at") return read_i64(c, &r->tell_started_at);
    if (k == "finished_at") return read_i64(c, &r->tell_finished_at);
    if (k == "recipients")
      return read_records(c, depth + 1, r->recipients, RECEIPT_MAX_RECIPIENTS, &r->recipient_count,
                          [&](SendReceiptRecipient* p) { return read_recipient(c, depth + 2, p); });
    // The stored counts are taken as they stand; they are counted again from the rows when
    // settle_tell_status runs.
    if (k == "summary")
      return read_object(c, depth + 1, [&](const std::string& s) {
        if (s == "total") return read_int_into(c, &r->summary_total);
        if (s == "queued") return read_int_into(c, &r->summary_queued);
        if (s == "sending") return read_int_into(c, &r->summary_sending);
        if (s == "sent") return read_int_into(c, &r->summary_sent);
        if (s == "failed") return read_int_into(c, &r->summary_failed);
        if (s == "retry_queued") return read_int_into(c, &r->summary_retry_queued);
        return false;
      });
    return false;
  });
}

bool read_receipt(Cursor* c, SendReceipt* r) {
  // The guid is the one member a receipt cannot do without: load_checked compares it with the one
  // asked for. Other absent members leave zeros or empty texts.
  bool have_guid = false;
  bool ok = read_object(c, 0, [&](const std::string& k) {
    if (k == "version") return read_int_into(c, &r->version);
    if (k == "file_guid") {
      std::string t;
      if (!read_string(c, nullptr, 0, &t)) return false;
      have_guid = hex_to_bytes(t.data(), t.size(), r->guid, 16);
      // A guid that is not 32 hex digits must clear ok. A plain false would count as an unknown
      // key, and read_object would try to skip a value already consumed.
      return have_guid || c->fail();
    }
    if (k == "request_id") return read_string(c, r->request_id, sizeof r->request_id);
    if (k == "parent_task_id") return read_string(c, r->parent_task_id, sizeof r->parent_task_id);
    if (k == "created_at") return read_i64(c, &r->created_at);
    if (k == "updated_at") return read_i64(c, &r->updated_at);
    if (k == "wallet_path") return read_string(c, r->wallet_path, sizeof r->wallet_path);
    if (k == "sender")
      return read_object(c, 1, [&](const std::string& s) {
        if (s == "serial_number") return read_int_into(c, &r->sender_serial);
        if (s == "denomination") return read_int_into(c, &r->sender_denomination);
        if (s == "email") return read_string(c, r->sender_email, sizeof r->sender_email);
        return false;
      });
    if (k == "upload") return read_upload(c, 1, r);
    if (k == "tell") return read_tell(c, 1, r);
    return false;
  });
  return ok && c->ok && have_guid;
}

// ---------------------------------------------------------------------------
// Files

std::unique_ptr<SendReceipt> new_receipt() { return std::unique_ptr<SendReceipt>(new (std::nothrow) SendReceipt()); }

// Reads, parses and verifies one receipt. RESULT_NOT_FOUND is kept apart from the rest; a file
// that is too large, empty or unparsable gives RESULT_ERROR, and other reading trouble gives
// RESULT_FILE_ERROR.
CoreResult load_checked(const char* wallet_path, const uint8_t guid[16], SendReceipt* record) {
  char path[RECEIPT_PATH_SIZE];
  if (send_receipt_path_make(wallet_path, guid, path, sizeof path) != 0) return RESULT_ERROR;
  std::string text;
  CoreResult r = file_io_read_file(path, &text, RECEIPT_MAX_FILE_BYTES);
  if (r == RESULT_NOT_FOUND) return RESULT_NOT_FOUND;
  if (r == RESULT_CORRUPT_FILE) return RESULT_ERROR;  // larger than 4 MiB
  if (r != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  if (text.empty()) return RESULT_ERROR;
  r = send_receipt_parse(text.data(), text.size(), record);
  if (r != RESULT_SUCCESS) return r;
  // Catches a receipt copied or renamed to another send's name; later updates would otherwise be
  // saved under the guid inside it and change the wrong file.
  if (memcmp(record->guid, guid, 16) != 0) {
    log_error(LOG_GEN, "ombrix_receipt_load: file_guid mismatch in %s", record->wallet_path);
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// A fresh record holding the receipt of (wallet_path, guid): load_checked's
// answer, or RESULT_MEMORY_ERROR.
CoreResult load_new(const char* wallet_path, const uint8_t guid[16], std::unique_ptr<SendReceipt>* out) {
  *out = new_receipt();
  // The record carries its arrays of files and recipients within itself, so it is put on the heap
  // and not on the caller's stack.
  if (!*out) return RESULT_MEMORY_ERROR;
  return load_checked(wallet_path, guid, out->get());
}

// Folds the beacon numbers into two groups, 14 and all others, so that a row holding 0 matches a
// caller passing 11.
int normal_beacon(int beacon) { return beacon == 14 ? 14 : 11; }

// Derives the tell status from the rows. Of three recipients, three sent give success and three
// failed give failed; two sent and one failed give partial, as does a single queued retry; three
// still queued or sending give in progress. The finish time is set just for the two uniform
// outcomes.
void settle_tell_status(SendReceipt* r, int64_t now) {
  // The branches below read the summary counts, so these must be fresh.
  send_receipt_recount(r);
  const int total = r->recipient_count;
  if (total > 0 && r->summary_sent == total) {
    copy_text(r->tell_status, sizeof r->tell_status, RECEIPT_TELL_SUCCESS);
    r->tell_finished_at = now;
  } else if (total > 0 && r->summary_failed == total) {
    copy_text(r->tell_status, sizeof r->tell_status, RECEIPT_TELL_FAILED);
    r->tell_finished_at = now;
  } else if (r->summary_sent + r->summary_failed + r->summary_retry_queued > 0) {
    copy_text(r->tell_status, sizeof r->tell_status, RECEIPT_TELL_PARTIAL);
  } else {
    copy_text(r->tell_status, sizeof r->tell_status, RECEIPT_TELL_IN_PROGRESS);
  }
}

bool is_receipt_name(const char* name) {
  // Comes first, so that name + 32 below lies within the name.
  if (strlen(name) != kReceiptNameLength) return false;
  if (strcmp(name + 32, kReceiptSuffix) != 0) return false;
  return is_hex_text(name, 32);
}

bool is_protected(const char* task_id, const char* const* ids, int count) {
  for (int i = 0; ids && i < count; i++)
    if (ids[i] && strcmp(ids[i], task_id) == 0) return true;
  return false;
}

// Gives one interrupted receipt its outcome; true when it was changed.
bool reconcile_one(const char* wallet_path, const char* name, const char* const* protected_ids, int count) {
  uint8_t guid[16];
  // The result needs no check: is_receipt_name has already found 32 hex digits in the name.
  hex_to_bytes(name, 32, guid, 16);
  std::unique_ptr<SendReceipt> record;
  if (load_new(wallet_path, guid, &record) != RESULT_SUCCESS) return false;
  SendReceipt* r = record.get();
  // Leaves alone receipts that already have an outcome, those without a parent task to ask, and
  // those whose task the caller lists as protected.
  if (strcmp(r->upload_status, RECEIPT_UPLOAD_IN_PROGRESS) != 0 || !r->parent_task_id[0] ||
      is_protected(r->parent_task_id, protected_ids, count))
    return false;

  char status[TASK_STATUS_SIZE];
  CoreResult read = task_read_status(r->parent_task_id, status, sizeof status, nullptr, nullptr, 0);
  // Used in the log line only; a missing task has no status to name.
  const char* prior = status;
  const char* outcome = RECEIPT_UPLOAD_FAILED;
  const char* error = nullptr;
  bool fail_task = false;
  if (read == RESULT_NOT_FOUND) {
    prior = "missing";
    error = kClosedBeforeUpload;
  } else if (read != RESULT_SUCCESS) {
    // An unreadable task says nothing about the upload, so the receipt stays in progress and a
    // later pass can try again.
    return false;
  } else if (strcmp(status, TASK_STATUS_SUCCESS) == 0) {
    // The task claims success but the receipt was not finished, so neither success nor failure can
    // be stated.
    outcome = RECEIPT_UPLOAD_UNKNOWN;
    error = kInterruptedAfterSuccess;
  } else if (strcmp(status, TASK_STATUS_FAILED) == 0) {
    error = kInterruptedAfterFailure;
  } else if (strcmp(status, TASK_STATUS_RUNNING) == 0) {
    error = kClosedBeforeUpload;
    fail_task = true;
  } else {
    // Other statuses, such as cancelled, leave the receipt in progress.
    return false;
  }
  copy_text(r->upload_status, sizeof r->upload_status, outcome);
  copy_text(r->upload_error, sizeof r->upload_error, error);
  r->upload_finished_at = mail_now_seconds();
  // Saved before the task is failed. If the save does not work, the task is still running and the
  // next pass comes to the same decision; failing the task first would make that pass record a
  // prior failure instead.
  if (ombrix_receipt_save(r) != RESULT_SUCCESS) return false;
  if (fail_task) task_fail(r->parent_task_id, kClosedBeforeUploadTask);
  log_warn(LOG_GEN, "Ombrix receipt reconciliation: terminalized interrupted receipt %s (task %s, prior status %s)",
           name, r->parent_task_id, prior);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

int mail_wallet_path_get(char* out, size_t size) {
  return mail_wallet_path(nullptr, out, size) == RESULT_SUCCESS && out[0] ? 0 : 1;
}

// Answers 0 or 1, not a CoreResult. On failure a usable buffer is left holding an empty text, so
// no cut path can be opened by mistake.
int send_receipt_path_make(const char* wallet_path, const uint8_t guid[16], char* out, size_t size) {
  if (!out || size == 0) return 1;
  out[0] = '\0';
  if (!wallet_path || !guid) return 1;
  char hex[33];
  hex_encode_lower(guid, 16, hex);
  int n = snprintf(out, size, "%s%s" RECEIPT_DIR_NAME "%s%s.json", wallet_path, "/", "/", hex);
  // snprintf returns the length it wanted to write, so a result equal to size already means that
  // the last character was lost.
  if (n < 0 || size_t(n) >= size) {
    out[0] = '\0';
    return 1;
  }
  return 0;
}

CoreResult send_receipt_folder_ensure(const char* wallet_path) {
  if (!wallet_path || !wallet_path[0]) return RESULT_INVALID_PARAM;
  char folder[RECEIPT_PATH_SIZE];
  int n = snprintf(folder, sizeof folder, "%s%s" RECEIPT_DIR_NAME, wallet_path, "/");
  if (n < 0 || size_t(n) >= sizeof folder) return RESULT_ERROR;
  return core_ensure_dir_send(folder);
}

// False both for a missing file and for a path that cannot be formed, so it does not tell the two
// apart.
bool send_receipt_exists(const char* wallet_path, const uint8_t guid[16]) {
  char path[RECEIPT_PATH_SIZE];
  return send_receipt_path_make(wallet_path, guid, path, sizeof path) == 0 && file_io_is_file(path);
}

// Starts a record for a new upload. Nothing is written to disk until ombrix_receipt_save, and the
// wallet path and guid stored here decide where that call puts the file.
void send_receipt_init(SendReceipt* record, const char* wallet_path, const uint8_t guid[16], const char* task_id) {
  if (!record) return;
  memset(record, 0, sizeof *record);
  if (guid) memcpy(record->guid, guid, 16);
  copy_text(record->wallet_path, sizeof record->wallet_path, wallet_path);
  copy_text(record->request_id, sizeof record->request_id, task_id);
  // The same task id fills both fields. The parent id is the one used later, to check who marks a
  // failure and to find the task during reconciliation.
  copy_text(record->parent_task_id, sizeof record->parent_task_id, task_id);
  record->version = RECEIPT_VERSION;
  copy_text(record->upload_status, sizeof record->upload_status, RECEIPT_UPLOAD_IN_PROGRESS);
  copy_text(record->tell_status, sizeof record->tell_status, RECEIPT_TELL_NOT_STARTED);
  record->created_at = record->updated_at = mail_now_seconds();
}

void send_receipt_recount(SendReceipt* r) {
  r->summary_total = r->recipient_count;
  r->summary_queued = r->summary_sending = r->summary_sent = 0;
  r->summary_failed = r->summary_retry_queued = 0;
  // Bounded by the array as well as by the count, since the record may come from a caller and not
  // from the parser.
  for (int i = 0; i < r->recipient_count && i < RECEIPT_MAX_RECIPIENTS; i++) {
    switch (r->recipients[i].status) {
      case RECEIPT_RECIPIENT_SENDING:
        r->summary_sending++;
        break;
      case RECEIPT_RECIPIENT_SENT:
        r->summary_sent++;
        break;
      case RECEIPT_RECIPIENT_FAILED:
        r->summary_failed++;
        break;
      case RECEIPT_RECIPIENT_RETRY_QUEUED:
        r->summary_retry_queued++;
        break;
      // Unknown values count as queued, as in send_receipt_recipient_status_name, so the five
      // counts add up to the number of rows visited.
      default:
        r->summary_queued++;
        break;
    }
  }
}

const char* send_receipt_recipient_status_name(int32_t status) {
  return status >= 0 && status <= RECEIPT_RECIPIENT_RETRY_QUEUED ? kRecipientStatusNames[status]
                                                                 : kRecipientStatusNames[0];
}

// The inverse of the name lookup. Null and unknown texts give queued, so a receipt with a foreign
// status still loads.
int32_t send_receipt_recipient_status_parse(const char* text) {
  for (int32_t i = 0; text && i <= RECEIPT_RECIPIENT_RETRY_QUEUED; i++)
    if (strcmp(text, kRecipientStatusNames[i]) == 0) return i;
  return RECEIPT_RECIPIENT_QUEUED;
}

CoreResult send_receipt_to_json(const SendReceipt* record, char** text_out, size_t* length_out) {
  if (!record || !text_out) return RESULT_INVALID_PARAM;
  *text_out = nullptr;
  // Growing the text may throw; the exception is turned into a result code here and does not reach
  // the callers.
  try {
    JsonOut j;
    write_receipt(&j, record);
    // The caller owns the copy and releases it with free, as ombrix_receipt_save does.
    char* text = str_dup_bytes(j.text.data(), j.text.size());
    if (!text) return RESULT_MEMORY_ERROR;
    *text_out = text;
    if (length_out) *length_out = j.text.size();
    return RESULT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult send_receipt_parse(const char* text, size_t length, SendReceipt* record) {
  if (!text || !record) return RESULT_INVALID_PARAM;
  // The readers set just the fields whose keys they meet, so the rest must start at zero. A failed
  // parse leaves the record partly filled, and it should not be used then.
  memset(record, 0, sizeof *record);
  try {
    Cursor c{text, text + length};
    if (!read_receipt(&c, record)) {
      log_error(LOG_GEN, "ombrix_receipt_load: parse failed");
      return RESULT_ERROR;
    }
    return RESULT_SUCCESS;
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

// Writes the record to the path formed from its own wallet path and guid. It stamps updated_at in
// the caller's record before writing, so that field changes even if the write then fails.
CoreResult ombrix_receipt_save(SendReceipt* record) {
  if (!record) return RESULT_INVALID_PARAM;
  char path[RECEIPT_PATH_SIZE];
  // The path must leave room for four more characters and the terminator, which is stricter than
  // fitting the buffer alone.
  if (send_receipt_path_make(record->wallet_path, record->guid, path, sizeof path) != 0 ||
      strlen(path) + 4 >= sizeof path)
    return RESULT_ERROR;
  if (send_receipt_folder_ensure(record->wallet_path) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "ombrix_receipt_save: cannot open %s", path);
    return RESULT_FILE_ERROR;
  }
  record->updated_at = mail_now_seconds();
  char* text = nullptr;
  size_t length = 0;
  CoreResult r = send_receipt_to_json(record, &text, &length);
  if (r != RESULT_SUCCESS) return r;
  char message[256];
  r = atomic_file_write(path, text, length, FILE_IO_FILE_MODE, message, sizeof message);
  free(text);
  // The new content is already in place and only its survival of a power loss is unconfirmed.
  // Reporting a failure would make callers treat a saved receipt as unsaved, so it is logged and
  // counts as success.
  if (r == RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_GEN, "ombrix_receipt_save: %s replaced, folder sync unconfirmed: %s", path, message);
    return RESULT_SUCCESS;
  }
  if (r != RESULT_SUCCESS) {
    log_error(LOG_GEN, "ombrix_receipt_save: cannot write %s: %s", path, message);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// The record is meaningful on RESULT_SUCCESS only: after a guid mismatch it holds the other send's
// data.
CoreResult ombrix_receipt_load(const char* wallet_path, const uint8_t guid[16], SendReceipt* record) {
  if (!wallet_path || !guid || !record) return RESULT_INVALID_PARAM;
  return load_checked(wallet_path, guid, record);
}

// Records one notification result by loading, changing and saving the receipt. A serial number of
// 0 selects every row of the beacon group, otherwise the serial must match too; each matching row
// counts one more attempt.
CoreResult ombrix_receipt_update_recipient(const char* wallet_path, const uint8_t guid[16], uint32_t recipient_serial,
                                           int beacon, int32_t status, const char* text) {
  if (!wallet_path || !guid) return RESULT_INVALID_PARAM;
  std::unique_ptr<SendReceipt> record;
  CoreResult loaded = load_new(wallet_path, guid, &record);
  if (loaded != RESULT_SUCCESS) return loaded;
  SendReceipt* r = record.get();
  if (r->recipient_count <= 0) return RESULT_NOT_FOUND;
  const int64_t now = mail_now_seconds();
  int matched = 0;
  // The count needs no second bound here, since read_records refuses a receipt with more rows than
  // the array holds.
  for (int i = 0; i < r->recipient_count; i++) {
    SendReceiptRecipient* row = &r->recipients[i];
    if (normal_beacon(row->beacon) != normal_beacon(beacon)) continue;
    if (recipient_serial != 0 && row->serial_number != recipient_serial) continue;
    matched++;
    row->attempts++;
    row->status = status;
    // A null text clears the last error when a row is sent or goes back to waiting, but keeps it
    // when the row fails, so the reason from an earlier attempt is not lost.
    if (status == RECEIPT_RECIPIENT_SENT) {
      copy_text(row->last_error, sizeof row->last_error, text);
      row->finished_at = now;
    } else if (status == RECEIPT_RECIPIENT_FAILED) {
      if (text) copy_text(row->last_error, sizeof row->last_error, text);
      row->finished_at = now;
    } else {
      copy_text(row->last_error, sizeof row->last_error, text);
    }
  }
  // Without a matching row nothing is saved, so the file and its updated_at stay as they were.
  if (matched == 0) return RESULT_NOT_FOUND;
  settle_tell_status(r, now);
  return ombrix_receipt_save(r);
}

CoreResult ombrix_receipt_mark_upload_failed(const char* wallet_path, const uint8_t guid[16],
                                             const char* parent_task_id, const char* text) {
  if (!wallet_path || !guid) return RESULT_INVALID_PARAM;
  std::unique_ptr<SendReceipt> record;
  CoreResult loaded = load_new(wallet_path, guid, &record);
  if (loaded != RESULT_SUCCESS) return loaded;
  SendReceipt* r = record.get();
  // Keeps a task from marking an upload that belongs to another one. A caller without a task id,
  // null or empty, skips the check.
  if (parent_task_id && parent_task_id[0] && strcmp(parent_task_id, r->parent_task_id) != 0) {
    log_warn(LOG_GEN,
             "Ombrix receipt: refusing upload-failed mark \xE2\x80\x94 parent task mismatch (receipt='%s' "
             "caller='%s')",
             r->parent_task_id, parent_task_id);
    return RESULT_INVALID_PARAM;
  }
  copy_text(r->upload_status, sizeof r->upload_status, RECEIPT_UPLOAD_FAILED);
  r->upload_finished_at = mail_now_seconds();
  // An empty text is stored as given; the default replaces null alone.
  copy_text(r->upload_error, sizeof r->upload_error, text ? text : kDefaultUploadError);
  return ombrix_receipt_save(r);
}

// Returns the number of receipts changed, or -1 when the folder cannot be named or opened. A
// receipt that cannot be read or saved is passed over and not counted.
int receipt_reconcile_interrupted(const char* wallet_path, const char* const* protected_task_ids, int count) {
  if (!wallet_path || !wallet_path[0]) return -1;
  char folder[RECEIPT_PATH_SIZE];
  int n = snprintf(folder, sizeof folder, "%s%s" RECEIPT_DIR_NAME, wallet_path, "/");
  if (n < 0 || size_t(n) >= sizeof folder) return -1;
  // A missing folder means that there are no receipts to settle, which is not an error.
  if (!file_io_exists(folder)) return 0;
  DIR* dir = opendir(folder);
  if (!dir) return -1;
  int changed = 0;
  // Saving replaces files in the folder being listed, so a name may turn up again; the second
  // visit finds the receipt no longer in progress and leaves it.
  while (const dirent* entry = readdir(dir)) {
    if (!is_receipt_name(entry->d_name)) continue;
    if (reconcile_one(wallet_path, entry->d_name, protected_task_ids, count)) changed++;
  }
  closedir(dir);
  return changed;
}
