/*
 * Turns a JSON reply into a flat array of values, then reads, judges and writes replies from that
 * array. rest_json_parse lets the SAX parser drive TreeBuilder, which appends values in text order
 * and their keys and texts to one string. The document owns both stores, so value and text
 * pointers handed out by the getters are good until rest_json_free. Moving through the tree is
 * pointer arithmetic over counts and spans, and the typed getters differ mainly in which JSON
 * types they accept. Missing members and wrong types lead to a null or a fallback, so readers can
 * chain calls without checks between them.
 */
#include "bindings/rest_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/gui_helpers.h"
#include "core/wire_codec.h"

struct RestJsonDoc {
  // A container is followed directly by its contents. {"a":[1,2],"b":3} becomes object, array, 1,
  // 2, 3: the object has count 2 and span 5, the array count 2 and span 3, and a scalar has span
  // 1. The count holds direct children, the span the value itself and everything inside it.
  std::vector<RestJsonValue> values;
  std::string texts;  // keys and texts, each terminated
};

namespace {

// Offsets into the text store while parsing; turned into pointers once the
// store stops growing.
constexpr uint64_t NO_TEXT = ~uint64_t{0};

// Runs parallel to the values: entry i belongs to value i. Offset 0 is a real place, that of the
// first stored text, so a missing text needs its own mark.
struct PendingText {
  uint64_t key = NO_TEXT;
  uint64_t text = NO_TEXT;
};

// Builds the flat tree. Returning false from any event stops the parse
// without an exception.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TreeBuilder(RestJsonDoc* doc) : doc_(doc) {}

  bool null() override { return add(REST_JSON_NULL); }
  bool boolean(bool value) override {
    RestJsonValue* v = add_value(REST_JSON_BOOL);
    v->boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    add_value(REST_JSON_INT)->integer = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    RestJsonValue* v = add_value(REST_JSON_INT);
    // Non-negative integers arrive here. One above INT64_MAX keeps its bits and is flagged:
    // 18446744073709551615 is stored as -1 with unsigned_int set, and the writer and
    // wallet_json_get_real use the flag to restore it.
    v->integer = static_cast<int64_t>(value);
    v->unsigned_int = value > static_cast<uint64_t>(INT64_MAX) ? 1 : 0;
    return true;
  }
  bool number_float(number_float_t value, const string_t&) override {
    if (!std::isfinite(value)) return false;
    add_value(REST_JSON_REAL)->real = value;
    return true;
  }
  bool string(string_t& value) override {
    uint64_t at = store(value);
    RestJsonValue* v = add_value(REST_JSON_TEXT);
    // The length is kept beside the text because an escaped zero character may stand inside it,
    // where a C string would end.
    v->text_length = static_cast<uint32_t>(value.size());
    pending_.back().text = at;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    add_value(REST_JSON_OBJECT);
    // An index and not a pointer, since the array may move as it grows.
    open_.push_back(doc_->values.size() - 1);
    return true;
  }
  bool key(string_t& value) override {
    // The key waits here until add_value gives it to the next value, which is the member it names.
    key_ = store(value);
    key_length_ = static_cast<uint32_t>(value.size());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    add_value(REST_JSON_ARRAY);
    open_.push_back(doc_->values.size() - 1);
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Sets capacity only. A document with more values than this still works, because indexes and
  // offsets stay right when a store moves.
  void reserve(size_t values) {
    doc_->values.reserve(values);
    pending_.reserve(values);
  }

  // Offsets become pointers.
  void finish() {
    const char* base = doc_->texts.data();
    for (size_t i = 0; i < doc_->values.size(); i++) {
      RestJsonValue& v = doc_->values[i];
      // An empty key or text points at its terminator, so null is left to mean that there is none.
      // Array elements and the root have a null key.
      v.key = pending_[i].key == NO_TEXT ? nullptr : base + pending_[i].key;
      v.text = pending_[i].text == NO_TEXT ? nullptr : base + pending_[i].text;
    }
  }

 private:
  bool add(RestJsonType type) {
    add_value(type);
    return true;
  }

  // Appends one value and counts it in the innermost open container, so this has to happen before
  // a container opens itself. The returned pointer holds only until the next value is appended.
  RestJsonValue* add_value(RestJsonType type) {
    if (!open_.empty()) doc_->values[open_.back()].count++;
    RestJsonValue v{};
    v.type = type;
    v.span = 1;
    PendingText p;
    if (key_ != NO_TEXT) {
      p.key = key_;
      v.key_length = key_length_;
      // Cleared once used, or the elements of an array would inherit the array's key: in {"a":[1]}
      // only the array is named "a".
      key_ = NO_TEXT;
    }
    doc_->values.push_back(v);
    pending_.push_back(p);
    return &doc_->values.back();
  }

  bool close() {
    if (open_.empty()) return false;
    size_t at = open_.back();
    open_.pop_back();
    // Everything appended since the container opened lies inside it. An array opened at index 1
    // and closed when the store holds 4 values has span 3.
    size_t span = doc_->values.size() - at;
    // The span field has 32 bits; a larger container fails the parse instead of storing a
    // shortened span that would mislead rest_json_next.
    if (span > UINT32_MAX) return false;
    doc_->values[at].span = static_cast<uint32_t>(span);
    return true;
  }

  uint64_t store(const std::string& s) {
    uint64_t at = doc_->texts.size();
    doc_->texts.append(s);
    doc_->texts.push_back('\0');
    return at;
  }

  RestJsonDoc* doc_;
  std::vector<size_t> open_;
  std::vector<PendingText> pending_;
  uint64_t key_ = NO_TEXT;
  uint32_t key_length_ = 0;
};

// Clamps before the cast, which is undefined for values outside the range. The upper constant
// becomes 2^63 as a double, so the comparison has to include equality. 2.9 gives 2 and -2.9 gives
// -2.
int64_t real_to_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);  // truncates toward 0
}

const char* text_of(const RestJsonValue* v) { return v != nullptr && v->type == REST_JSON_TEXT ? v->text : nullptr; }

// A caller that wants no message may pass null or size 0.
void message_copy(char* message, size_t size, const char* text) {
  if (message != nullptr && size > 0) str_copy_bounded(message, size, text);
}

// Only JSON booleans count: "error":1 or "error":"x" is not true, and a missing member is neither
// true nor false.
bool is_true(const RestJsonValue* v) { return v != nullptr && v->type == REST_JSON_BOOL && v->boolean; }
bool is_false(const RestJsonValue* v) { return v != nullptr && v->type == REST_JSON_BOOL && !v->boolean; }

}  // namespace

// The caller owns the result and frees it with rest_json_free. Null stands for null input,
// malformed or empty text and failed allocation alike.
RestJsonDoc* rest_json_parse(const char* text, size_t length) {
  if (text == nullptr) return nullptr;
  // The library would skip a byte-order mark; a reply is plain UTF-8 without one.
  if (length >= 3 && static_cast<uint8_t>(text[0]) == 0xEF && static_cast<uint8_t>(text[1]) == 0xBB &&
      static_cast<uint8_t>(text[2]) == 0xBF)
    return nullptr;
  auto* doc = new (std::nothrow) RestJsonDoc;
  if (doc == nullptr) return nullptr;
  TreeBuilder builder(doc);
  bool ok = false;
  try {
    // Every value takes at least one byte of the text and every stored text
    // at most its own bytes: one allocation each for a typical reply.
    doc->texts.reserve(length + 1);
    builder.reserve(length / 16 + 1);
    // The last two arguments ask for strict parsing, so text after the value is an error, and for
    // comments to be rejected.
    ok = nlohmann::json::sax_parse(text, text + length, &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (...) {  // only allocation can throw here
    ok = false;
  }
  // A failed parse may have appended values already, so the half-built document is thrown away as
  // a whole.
  if (!ok || doc->values.empty()) {
    delete doc;
    return nullptr;
  }
  builder.finish();
  return doc;
}

RestJsonDoc* rest_json_parse_text(const char* text) {
  return text == nullptr ? nullptr : rest_json_parse(text, std::strlen(text));
}

void rest_json_free(RestJsonDoc* doc) { delete doc; }

const RestJsonValue* rest_json_root(const RestJsonDoc* doc) {
  return doc == nullptr || doc->values.empty() ? nullptr : doc->values.data();
}

const RestJsonValue* rest_json_first(const RestJsonValue* container) {
  if (container == nullptr || (container->type != REST_JSON_ARRAY && container->type != REST_JSON_OBJECT)) return nullptr;
  // The first child sits right after its container. The count has to be tested first, since the
  // value after an empty container belongs to something else.
  return container->count == 0 ? nullptr : container + 1;
}

const RestJsonValue* rest_json_next(const RestJsonValue* container, const RestJsonValue* value) {
  if (container == nullptr || value == nullptr) return nullptr;
  // The span jumps over a value's whole contents. In {"a":[1,2],"b":3} the array at index 1 has
  // span 3, so the next member is at index 4; from there index 5 reaches the object's end and
  // gives null.
  const RestJsonValue* next = value + value->span;
  return next < container + container->span ? next : nullptr;
}

bool rest_json_is_object(const RestJsonValue* value) { return value != nullptr && value->type == REST_JSON_OBJECT; }
bool rest_json_is_array(const RestJsonValue* value) { return value != nullptr && value->type == REST_JSON_ARRAY; }
bool rest_json_is_number(const RestJsonValue* value) {
  return value != nullptr && (value->type == REST_JSON_INT || value->type == REST_JSON_REAL);
}

// Unlike rest_json_is_number this also accepts a boolean, which rest_json_get_int_or reads as 1 or
// 0.
bool rest_json_has_number(const RestJsonValue* object, const char* key) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return v != nullptr && (v->type == REST_JSON_INT || v->type == REST_JSON_REAL || v->type == REST_JSON_BOOL);
}

// Searches the direct members in text order, so the first of two equal keys wins and a lookup
// costs time with the number of members. Keys are compared by length and bytes: a key that only
// starts with the wanted one does not match.
const RestJsonValue* rest_json_obj_get(const RestJsonValue* object, const char* key) {
  if (!rest_json_is_object(object) || key == nullptr) return nullptr;
  size_t n = std::strlen(key);
  for (const RestJsonValue* m = rest_json_first(object); m != nullptr; m = rest_json_next(object, m)) {
    if (m->key_length == n && std::memcmp(m->key, key, n) == 0) return m;
  }
  return nullptr;
}

const RestJsonValue* rest_json_obj_array(const RestJsonValue* object, const char* key) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return rest_json_is_array(v) ? v : nullptr;
}

const RestJsonValue* rest_json_obj_object(const RestJsonValue* object, const char* key) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return rest_json_is_object(v) ? v : nullptr;
}

// ---------------------------------------------------------------------------
// Accessors

namespace {

// Past the leading blanks and the sign of a number's text; *negative for "-".
const char* number_start(const char* text, bool* negative) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
  *negative = false;
  // Takes at most one sign. In "--5" the second one remains, and the callers find no digit there
  // and read 0.
  if (*p == '+' || *p == '-') *negative = *p++ == '-';
  return p;
}

}  // namespace

// Reads the leading digits and ignores the rest: " -42abc" gives -42, "12.9" gives 12, and text
// without a digit there gives 0.
int64_t rest_json_text_to_int(const char* text) {
  if (text == nullptr) return 0;
  bool negative;
  const char* p = number_start(text, &negative);
  uint64_t value = 0;  // wraps: values beyond the range are taken bit for bit
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  // Two's complement negation in unsigned arithmetic, so the text of INT64_MIN is read without
  // signed overflow.
  if (negative) value = ~value + 1;
  return static_cast<int64_t>(value);
}

double rest_json_text_to_real(const char* text) {
  if (text == nullptr) return 0;
  bool negative;
  const char* p = number_start(text, &negative);
  // Only plain decimal forms: digits, a fraction, an exponent.
  const char* start = p;
  while (*p >= '0' && *p <= '9') p++;
  if (*p == '.') {
    p++;
    while (*p >= '0' && *p <= '9') p++;
  }
  // At least one digit is required: ".5" and "5." pass, while "." and words such as "inf" give 0.
  if (p == start || (p == start + 1 && *start == '.')) return 0;
  if (*p == 'e' || *p == 'E') {
    const char* e = p + 1;
    if (*e == '+' || *e == '-') e++;
    // The exponent is taken only when a digit follows, so "2e" and "2e+" both read as 2.
    if (*e >= '0' && *e <= '9') {
      while (*e >= '0' && *e <= '9') e++;
      p = e;
    }
  }
  double value = 0;
  // std::from_chars ignores the locale, so the decimal point stays a point. It takes no leading
  // plus, which is one reason why number_start removes the sign first.
  auto r = std::from_chars(start, p, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) value = HUGE_VAL;
  else if (r.ec != std::errc()) return 0;
  return negative ? -value : value;
}

const char* rest_json_get_str(const RestJsonValue* object, const char* key) {
  return text_of(rest_json_obj_get(object, key));
}

namespace {

// What an integer accessor takes besides integers and reals.
enum : unsigned { TAKE_BOOL = 1, TAKE_TEXT = 2 };

// The member as an integer under `takes`; `fallback` for anything else.
int64_t int_member(const RestJsonValue* object, const char* key, unsigned takes, int64_t fallback) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  if (v == nullptr) return fallback;
  switch (v->type) {
    case REST_JSON_INT: return v->integer;
    case REST_JSON_REAL: return real_to_int(v->real);
    case REST_JSON_BOOL: return (takes & TAKE_BOOL) != 0 ? (v->boolean ? 1 : 0) : fallback;
    case REST_JSON_TEXT: return (takes & TAKE_TEXT) != 0 ? rest_json_text_to_int(v->text) : fallback;
    default: return fallback;
  }
}

}  // namespace

// Booleans count as 1 and 0, but a number written as text, such as "12", gives the fallback.
int64_t rest_json_get_int_or(const RestJsonValue* object, const char* key, int64_t fallback) {
  return int_member(object, key, TAKE_BOOL, fallback);
}

bool rest_json_get_bool(const RestJsonValue* object, const char* key, bool fallback) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return v != nullptr && v->type == REST_JSON_BOOL ? v->boolean : fallback;
}

// The widest of the integer getters, with booleans and texts both accepted. Text without digits
// gives 0 and not the fallback; the fallback is for missing members and other types.
int64_t wallet_json_get_int(const RestJsonValue* object, const char* key, int64_t fallback) {
  return int_member(object, key, TAKE_BOOL | TAKE_TEXT, fallback);
}

int64_t rest_json_get_int(const RestJsonValue* object, const char* key) { return wallet_json_get_int(object, key, 0); }

int64_t contact_json_get_int(const RestJsonValue* object, const char* key) {
  return int_member(object, key, TAKE_BOOL, 0);
}

// Text is read and booleans are not: "12" gives 12, while true gives the fallback.
int64_t directory_json_get_int(const RestJsonValue* object, const char* key, int64_t fallback) {
  return int_member(object, key, TAKE_TEXT, fallback);
}

int32_t setup_json_get_flag(const RestJsonValue* object, const char* key, int32_t fallback) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  if (v == nullptr || (v->type != REST_JSON_INT && v->type != REST_JSON_REAL && v->type != REST_JSON_BOOL))
    return fallback;
  // Keeps the low 32 bits, so 4294967297 gives 1. The value is not reduced to 0 or 1: a 2 stays 2.
  return static_cast<int32_t>(static_cast<uint32_t>(int_member(object, key, TAKE_BOOL, 0)));
}

// Tells whether wallet_json_get_int would use the member or its fallback. A text counts even
// without digits, in which case the getter answers 0.
bool wallet_json_int_readable(const RestJsonValue* object, const char* key) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return v != nullptr && (v->type == REST_JSON_INT || v->type == REST_JSON_REAL || v->type == REST_JSON_BOOL ||
                          v->type == REST_JSON_TEXT);
}

// The matching test for wallet_json_get_real, which gives its fallback for a boolean.
bool wallet_json_real_readable(const RestJsonValue* object, const char* key) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  return v != nullptr && (v->type == REST_JSON_INT || v->type == REST_JSON_REAL || v->type == REST_JSON_TEXT);
}

double wallet_json_get_real(const RestJsonValue* object, const char* key, double fallback) {
  const RestJsonValue* v = rest_json_obj_get(object, key);
  if (v == nullptr) return fallback;
  switch (v->type) {
    // Goes through uint64_t for flagged integers, or 18446744073709551615 would come out as -1.
    case REST_JSON_INT: return v->unsigned_int ? static_cast<double>(static_cast<uint64_t>(v->integer))
                                               : static_cast<double>(v->integer);
    case REST_JSON_REAL: return v->real;
    case REST_JSON_TEXT: return rest_json_text_to_real(v->text);
    default: return fallback;
  }
}

// ---------------------------------------------------------------------------
// Failure tests

namespace {

// The reply failed: `root` is no object, or a test member says so. The
// message is the reply's "message", else (when `error_text` is set) an
// "error" text, else "core error".
bool failed_with(const RestJsonValue* root, bool test_success, bool error_text, char* message, size_t size) {
  if (!rest_json_is_object(root)) {
    message_copy(message, size, REST_TEXT_NOT_OBJECT);
    return true;
  }
  if (!is_true(rest_json_obj_get(root, "error")) && !(test_success && is_false(rest_json_obj_get(root, "success"))))
    return false;
  const char* m = rest_json_get_str(root, "message");
  if (m == nullptr && error_text) m = rest_json_get_str(root, "error");
  message_copy(message, size, m != nullptr ? m : REST_TEXT_CORE_ERROR);
  return true;
}

}  // namespace

// Looks at "error" alone, so a reply with "success" false passes as good here, unlike in the three
// tests below.
bool mail_reply_failed(const RestJsonValue* root, char* message, size_t message_size) {
  return failed_with(root, false, false, message, message_size);
}

bool transfer_reply_failed(const RestJsonValue* root, char* message, size_t message_size) {
  return failed_with(root, true, false, message, message_size);
}

bool rest_reply_failed(const RestJsonValue* root, char* message, size_t message_size) {
  return failed_with(root, true, false, message, message_size);
}

// The only one of these tests that falls back to the text of "error" when the reply has no
// "message".
bool wallet_reply_failed(const RestJsonValue* root, char* message, size_t message_size) {
  return failed_with(root, true, true, message, message_size);
}

const RestJsonValue* setup_reply_root(const char* text, RestJsonDoc** doc) {
  *doc = rest_json_parse_text(text);
  // The document is handed out even when the answer is null, for instance for a reply with "error"
  // true, so the caller frees *doc in both cases. A "success" of false is not looked at.
  const RestJsonValue* root = rest_json_root(*doc);
  if (!rest_json_is_object(root) || is_true(rest_json_obj_get(root, "error"))) return nullptr;
  return root;
}

// ---------------------------------------------------------------------------
// Writers

namespace {

void write_text(std::string* out, const char* s, size_t n) {
  static const char HEX[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < n; i++) {
    // Unsigned, so that the bytes of UTF-8 characters, from 0x80 up, do not compare below 0x20.
    // They are copied as they are.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(HEX[c >> 4]);
          out->push_back(HEX[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void write_scalar(std::string* out, const RestJsonValue* v) {
  char buf[40];
  switch (v->type) {
    case REST_JSON_NULL: out->append("null"); break;
    case REST_JSON_BOOL: out->append(v->boolean ? "true" : "false"); break;
    case REST_JSON_INT: {
      auto r = v->unsigned_int ? std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v->integer))
                               : std::to_chars(buf, buf + sizeof buf, v->integer);
      out->append(buf, r.ptr);
      break;
    }
    case REST_JSON_REAL: {
      // Writes the shortest form that reads back to the same double, which fits the buffer easily.
      // 3.0 comes out as "3" and gets its ".0" below, while 1e+30 already shows that it is a real.
      auto r = std::to_chars(buf, buf + sizeof buf, v->real);
      out->append(buf, r.ptr);
      // Keep a real a real when read back.
      if (std::strpbrk(std::string(buf, r.ptr).c_str(), ".eE") == nullptr) out->append(".0");
      break;
    }
    case REST_JSON_TEXT: write_text(out, v->text, v->text_length); break;
    default: break;
  }
}

void newline(std::string* out, size_t depth) {
  out->push_back('\n');
  out->append(depth * 2, ' ');
}

}  // namespace

// Writes `value` and its contents in one forward pass without recursion. The root's own key is not
// written, so a member can be written as a document by itself. `limit` counts bytes; it is checked
// between values, and the surplus is cut at the end.
void rest_json_write(const RestJsonValue* value, bool pretty, size_t limit, std::string* out) {
  out->clear();
  if (value == nullptr) {
    out->append("null");
    return;
  }
  // Open containers, innermost last; the end of each is known from its span.
  std::vector<const RestJsonValue*> open;
  const RestJsonValue* v = value;
  const RestJsonValue* end = value + value->span;
  while (v < end && out->size() < limit) {
    // Close the containers that ended before v.
    while (!open.empty() && v >= open.back() + open.back()->span) {
      // One step can close several containers, innermost first. In {"a":[1,2],"b":3} the array
      // ends at index 4, where "b" stands, so its bracket is written before the comma and the key.
      const RestJsonValue* c = open.back();
      open.pop_back();
      if (pretty) newline(out, open.size());
      out->push_back(c->type == REST_JSON_OBJECT ? '}' : ']');
    }
    if (!open.empty()) {
      // Only the first child sits directly behind its container, so any other position needs a
      // comma.
      if (v != open.back() + 1) out->push_back(',');
      if (pretty) newline(out, open.size());
      if (open.back()->type == REST_JSON_OBJECT) {
        write_text(out, v->key != nullptr ? v->key : "", v->key_length);
        out->append(pretty ? ": " : ":");
      }
    }
    if (v->type == REST_JSON_OBJECT || v->type == REST_JSON_ARRAY) {
      if (v->count == 0) {
        // An empty container is finished at once and not opened, which keeps it on one line in the
        // pretty form.
        out->append(v->type == REST_JSON_OBJECT ? "{}" : "[]");
      } else {
        out->push_back(v->type == REST_JSON_OBJECT ? '{' : '[');
        open.push_back(v);
      }
    } else {
      write_scalar(out, v);
    }
    // One step and not a span: the next value is the first child, or whatever follows when there
    // is none.
    v++;
  }
  // Containers that end together with the root have no later value to close them, so they are
  // closed here.
  while (!open.empty() && out->size() < limit) {
    const RestJsonValue* c = open.back();
    open.pop_back();
    if (pretty) newline(out, open.size());
    out->push_back(c->type == REST_JSON_OBJECT ? '}' : ']');
  }
  // The cut falls on a byte, so shortened output may end inside a token or a UTF-8 character and
  // need not parse.
  if (out->size() > limit) out->resize(limit);
}

// ---------------------------------------------------------------------------

uint64_t email_row_id(const char* email_id) {
  // Makes the numeric key from an email id. 0 also stands for a missing, empty or unreadable id.
  if (email_id == nullptr || email_id[0] == '\0') return 0;
  size_t n = std::strlen(email_id);
  // 16 hex digits fill 64 bits, so only the tail of a longer id is used:
  // aaaaaaaaaaaaaaaa00000000000000ab gives 0xab. Ids that differ only before the tail share a key,
  // so the full id cannot be rebuilt from it.
  const char* p = n > 16 ? email_id + n - 16 : email_id;
  uint64_t id = 0;
  for (; *p != '\0'; p++) {
    const int d = hex_digit_value(*p);
    // One character in the tail that is no hex digit spoils the whole key. Characters before the
    // tail are not checked.
    if (d < 0) return 0;
    id = (id << 4) | static_cast<uint64_t>(d);
  }
  return id;
}
