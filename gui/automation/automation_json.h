// The automation channel's replies: a growing JSON text buffer, its writers,
// and the reports built from hit regions. Every reply is one JSON object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gui/automation/hit_targets.h"

struct UiContext;

enum : int32_t {
  AUTOMATION_REGIONS_MAX = 2048,
  AUTOMATION_EXTRAS_SIZE = 1024,
  JSON_BUF_MIN_CAPACITY = 1024,
  JSON_PRINTF_SCRATCH = 512,
};

// A reply under construction. Zero is an empty buffer. Once growing fails
// the failed flag is set and every later append does nothing. The text is
// kept NUL-terminated whenever it has any storage.
struct JsonBuffer {
  char* data;
  size_t length;
  size_t capacity;
  int32_t failed;
};

void json_buf_append_n(JsonBuffer* b, const char* data, size_t length);
void json_buf_append(JsonBuffer* b, const char* text);
void json_buf_append_int(JsonBuffer* b, long long value);  // "%lld"
void json_buf_append_fixed2(JsonBuffer* b, double value);  // "%.2f"
// printf into a 512-byte scratch; at most 511 bytes are appended.
void json_buf_printf(JsonBuffer* b, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text as a JSON string; null writes "". Invalid UTF-8 bytes become
// "\ufffd" one lead byte at a time.
void json_write_string(JsonBuffer* b, const char* text);
// `"key":`
void json_write_key(JsonBuffer* b, const char* key);
// A member after the first of its object: `,"key":value`.
void json_member_text(JsonBuffer* b, const char* key, const char* value);
void json_member_int(JsonBuffer* b, const char* key, long long value);
void json_member_bool(JsonBuffer* b, const char* key, bool value);
void json_member_fixed2(JsonBuffer* b, const char* key, double value);
// `,"key":` and the opening `bracket` of an object or array that follows.
void json_member_open(JsonBuffer* b, const char* key, const char* bracket);
// The first member of an object, after its brace: `"key":value`.
void json_first_text(JsonBuffer* b, const char* key, const char* value);
void json_first_bool(JsonBuffer* b, const char* key, bool value);
void json_buf_free(JsonBuffer* b);

// {"ok":true<extras>}
void automation_json_ok(JsonBuffer* b, const char* extras);
// {"ok":false,"error":<message>}
void automation_json_error(JsonBuffer* b, const char* message);
// The array of `count` regions, each with its reference, id, offset, kind
// name, kind, index, box, layer, topmost flag and label.
void automation_json_elements(JsonBuffer* b, const HitRegion* regions, int32_t count);
// The reply of "ids": collects the current layout's regions into `regions`
// (AUTOMATION_REGIONS_MAX records) and writes zoom (1.0 when not positive),
// layout size, count (at most AUTOMATION_REGIONS_MAX) and the elements.
void automation_json_ids(JsonBuffer* b, UiContext* ctx, float zoom, HitRegion* regions);

// The index of the region that `reference` names ("id", "id#N",
// "hit:KIND[:N]", "text:LABEL"), topmost regions first; -1 when none does.
int32_t automation_resolve_element(const HitRegion* regions, int32_t count, const char* reference);

struct MessageRow;  // bindings/core_ops_records.h

// One message entry of the state report's "rows": position, id, subject,
// sender name and address, time, "on_kaldu" false, "sealed" or "local", and
// the flags (unread, starred, sealed, attachment, draft, fee_tk).
void automation_json_row(JsonBuffer* b, int32_t position, const MessageRow* row);

struct AppState;  // gui/app_state.h

// The state report's object: destination, identity, folder and page, focus,
// search, selection, the list rows, the open message, the compose form and
// the background sends, open overlays, toast, last error, profile, wallet,
// settings section and network health, in that order.
void automation_json_state(JsonBuffer* b, const AppState* state);
