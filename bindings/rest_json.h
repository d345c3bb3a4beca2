// JSON access for the REST reply readers: a strict parse into a small tree
// that keeps object members in reply order, repeated keys included (the
// readers take the first member with a key and must see a key given twice),
// the value accessors each reply group reads with, the failure tests of the
// reply groups and the two writers (pretty and compact) that hand a member
// back as text.
//
// Strict JSON only: no comments, no trailing commas, no NaN or Infinity, no
// invalid UTF-8, nothing after the value, and no byte-order mark in front.
// The tree is one flat array in document order, so building, walking and
// freeing it never recurse: a deeply nested reply cannot exhaust the stack.
//
// No state; any thread may call. Nothing a reader copies out points into
// the document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum RestJsonType : uint8_t {
  REST_JSON_NULL = 0,
  REST_JSON_BOOL,
  REST_JSON_INT,   // signed 64-bit; an unsigned value above the signed range is kept bit for bit
  REST_JSON_REAL,  // finite double
  REST_JSON_TEXT,
  REST_JSON_ARRAY,
  REST_JSON_OBJECT,
};

// One value. A container's children follow it directly; the next sibling of
// any value lies `span` values further on.
struct RestJsonValue {
  RestJsonType type;
  uint8_t unsigned_int;  // REST_JSON_INT that came as an unsigned above the signed range
  uint32_t key_length;
  uint32_t text_length;
  uint32_t span;   // values in this value's subtree, itself included
  uint32_t count;  // members or elements of a container
  const char* key;   // member key (terminated), or null outside an object
  const char* text;  // REST_JSON_TEXT (terminated; may hold a NUL from \u0000)
  union {
    int64_t integer;
    double real;
    bool boolean;
  };
};

struct RestJsonDoc;

// Parses `length` bytes. Null when the text does not parse (or no text);
// release with rest_json_free.
RestJsonDoc* rest_json_parse(const char* text, size_t length);
// The same over a terminated text.
RestJsonDoc* rest_json_parse_text(const char* text);
void rest_json_free(RestJsonDoc* doc);  // null: nothing
// The root value; null for a null document.
const RestJsonValue* rest_json_root(const RestJsonDoc* doc);

// Frees its document when it goes out of scope.
struct RestJsonHold {
  RestJsonDoc* doc;
  explicit RestJsonHold(RestJsonDoc* d) : doc(d) {}
  RestJsonHold(const RestJsonHold&) = delete;
  RestJsonHold& operator=(const RestJsonHold&) = delete;
  ~RestJsonHold() { rest_json_free(doc); }
  const RestJsonValue* root() const { return rest_json_root(doc); }
};

// Walking: the first child of a container (null when empty or not a
// container) and the value after `value` among its parent's children (null
// after the last). `parent` bounds the walk.
const RestJsonValue* rest_json_first(const RestJsonValue* container);
const RestJsonValue* rest_json_next(const RestJsonValue* container, const RestJsonValue* value);

bool rest_json_is_object(const RestJsonValue* value);
bool rest_json_is_array(const RestJsonValue* value);
bool rest_json_is_number(const RestJsonValue* value);  // integer or real
// The member exists and is an integer, a real or a boolean.
bool rest_json_has_number(const RestJsonValue* object, const char* key);

// The first member of `object` whose key has the same bytes; null when there
// is none or `object` is not an object.
const RestJsonValue* rest_json_obj_get(const RestJsonValue* object, const char* key);
// The first such member when it is an array / object; null otherwise (a later
// member with the same key is never looked at).
const RestJsonValue* rest_json_obj_array(const RestJsonValue* object, const char* key);
const RestJsonValue* rest_json_obj_object(const RestJsonValue* object, const char* key);

// ---------------------------------------------------------------------------
// Value accessors; each reply group uses its own.

// The member's text, or null when absent or not a text.
const char* rest_json_get_str(const RestJsonValue* object, const char* key);
// Integer; real truncated toward 0; boolean 0 or 1; else `fallback`.
int64_t rest_json_get_int_or(const RestJsonValue* object, const char* key, int64_t fallback);
// Boolean; else `fallback`.
bool rest_json_get_bool(const RestJsonValue* object, const char* key, bool fallback);
// Integer, truncated real, boolean 0/1, or a decimal text read as far as it
// forms a number; else 0.
int64_t rest_json_get_int(const RestJsonValue* object, const char* key);
// As rest_json_get_int with the caller's fallback.
int64_t wallet_json_get_int(const RestJsonValue* object, const char* key, int64_t fallback);
// Integer converted, real, or a decimal text read as a number; else `fallback`.
double wallet_json_get_real(const RestJsonValue* object, const char* key, double fallback);
// Integer, truncated real, boolean 0/1; else 0.
int64_t contact_json_get_int(const RestJsonValue* object, const char* key);
// Integer, truncated real, decimal text; a boolean or anything else gives
// `fallback`.
int64_t directory_json_get_int(const RestJsonValue* object, const char* key, int64_t fallback);
// The low 32 bits of an integer, a truncated real, boolean 0/1; else `fallback`.
int32_t setup_json_get_flag(const RestJsonValue* object, const char* key, int32_t fallback);

// Whether wallet_json_get_int / wallet_json_get_real can read the member (a
// number, a boolean for the integer form, or a text).
bool wallet_json_int_readable(const RestJsonValue* object, const char* key);
bool wallet_json_real_readable(const RestJsonValue* object, const char* key);

// A decimal text read as far as it forms a number (leading blanks and a sign
// allowed); 0 when it starts with none.
int64_t rest_json_text_to_int(const char* text);
double rest_json_text_to_real(const char* text);

// ---------------------------------------------------------------------------
// Failure tests: true when the reply failed; the message (when a buffer is
// given) receives the failure text. `root` is null for an empty document.

bool mail_reply_failed(const RestJsonValue* root, char* message, size_t message_size);
bool transfer_reply_failed(const RestJsonValue* root, char* message, size_t message_size);
bool wallet_reply_failed(const RestJsonValue* root, char* message, size_t message_size);
bool rest_reply_failed(const RestJsonValue* root, char* message, size_t message_size);
// The root object of a setup, update or support reply; null for a missing
// or unparsable text, a root that is not an object or an "error" of true.
// The document (to free) is given back through `doc`.
const RestJsonValue* setup_reply_root(const char* text, RestJsonDoc** doc);

#define REST_TEXT_NOT_OBJECT "not a JSON object"
#define REST_TEXT_CORE_ERROR "core error"

// ---------------------------------------------------------------------------
// Writers

// `value` written out as JSON text: compact (no added blanks) or pretty
// (members and elements on their own lines, two blanks a level). Replaces
// `out`. Null writes "null". Writing stops once `limit` bytes are written
// (the text is then cut there): indentation grows with depth, so a deep
// value written pretty would otherwise need memory by the square of it.
void rest_json_write(const RestJsonValue* value, bool pretty, size_t limit, std::string* out);

// ---------------------------------------------------------------------------
// Message ids

// The GUI's row id of an email id: its last 16 characters (all of it when
// shorter) read as hexadecimal digits; 0 for any other character and for an
// empty or absent id.
uint64_t email_row_id(const char* email_id);
