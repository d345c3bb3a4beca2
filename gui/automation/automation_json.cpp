/*
 * Writes JSON text into a growable buffer and turns hit regions into the automation channel's
 * replies. Every writer ends in json_buf_append_n, the one place that grows the storage and raises
 * the failed flag, so a long chain of writes needs no check between its steps. The json_first_
 * writers put no comma and the json_member_ writers put one in front, so the caller must use a
 * first writer right after an opening brace. automation_json_ids collects the regions and leaves
 * the array to automation_json_elements.
 */
#include "gui/automation/automation_json.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/shell/ui_context.h"

void json_buf_append_n(JsonBuffer* b, const char* data, size_t length) {
  if (!b || b->failed || (!data && length > 0)) return;
  // The extra byte is for the terminator, which length does not count.
  const size_t needed = b->length + length + 1;
  if (needed > b->capacity) {
    // Doubling keeps reallocations rare over many small appends. An append that outgrows the
    // doubled size gets exactly what it needs: with 1024 bytes held and 3000 needed, the capacity
    // becomes 3000.
    size_t capacity = b->capacity * 2;
    if (capacity < JSON_BUF_MIN_CAPACITY) capacity = JSON_BUF_MIN_CAPACITY;
    if (capacity < needed) capacity = needed;
    char* grown = static_cast<char*>(realloc(b->data, capacity));
    if (!grown) {
      // A failed realloc leaves the old block alive, so data keeps the text written so far and
      // still has to be freed.
      b->failed = 1;
      return;
    }
    b->data = grown;
    b->capacity = capacity;
  }
  // An empty append may come with null data, so memcpy is skipped, but the buffer still gets
  // storage and a terminator.
  if (length > 0) memcpy(b->data + b->length, data, length);
  b->length += length;
  b->data[b->length] = '\0';
}

void json_buf_append(JsonBuffer* b, const char* text) {
  if (text) json_buf_append_n(b, text, strlen(text));
}

void json_buf_printf(JsonBuffer* b, const char* format, ...) {
  if (!b || !format) return;
  char scratch[JSON_PRINTF_SCRATCH];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(scratch, sizeof scratch, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, which can exceed what scratch
  // holds, so the length is cut to the bytes really there.
  json_buf_append_n(b, scratch, static_cast<size_t>(n) < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch - 1);
}

void json_buf_append_int(JsonBuffer* b, long long value) { json_buf_printf(b, "%lld", value); }
void json_buf_append_fixed2(JsonBuffer* b, double value) { json_buf_printf(b, "%.2f", value); }

namespace {

// The length of the whole UTF-8 sequence at `p`, or 0 when its lead byte is
// not allowed or a continuation byte is missing.
size_t utf8_sequence(const unsigned char* p) {
  size_t n = 0;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so none of
  // them counts as a lead byte.
  if (p[0] >= 0xC2 && p[0] <= 0xDF) n = 2;
  else if (p[0] >= 0xE0 && p[0] <= 0xEF) n = 3;
  else if (p[0] >= 0xF0 && p[0] <= 0xF4) n = 4;
  else return 0;
  // A NUL is not a continuation byte, so a sequence cut short by the end of the string stops there
  // and nothing beyond the terminator is read.
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

void json_write_string(JsonBuffer* b, const char* text) {
  json_buf_append_n(b, "\"", 1);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (*p) {
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', static_cast<char>(c)};
      json_buf_append_n(b, escaped, 2);
      ++p;
    } else if (c == '\n') {
      json_buf_append_n(b, "\\n", 2), ++p;
    } else if (c == '\r') {
      json_buf_append_n(b, "\\r", 2), ++p;
    } else if (c == '\t') {
      json_buf_append_n(b, "\\t", 2), ++p;
    } else if (c < 0x20) {
      json_buf_printf(b, "\\u%04x", c), ++p;
    } else if (c < 0x80) {
      json_buf_append_n(b, reinterpret_cast<const char*>(p), 1), ++p;
    } else {
      const size_t n = utf8_sequence(p);
      if (n == 0) {
        // Only one byte is skipped, so the next one is tried as a lead byte again. The replacement
        // is written as a six-character ASCII escape.
        json_buf_append_n(b, "\\ufffd", 6), ++p;
      } else {
        json_buf_append_n(b, reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
  }
  json_buf_append_n(b, "\"", 1);
}

void json_write_key(JsonBuffer* b, const char* key) {
  json_write_string(b, key);
  json_buf_append_n(b, ":", 1);
}

void json_member_text(JsonBuffer* b, const char* key, const char* value) {
  json_buf_append(b, ",");
  json_first_text(b, key, value);
}

void json_member_int(JsonBuffer* b, const char* key, long long value) {
  json_buf_append(b, ",");
  json_write_key(b, key);
  json_buf_append_int(b, value);
}

void json_member_bool(JsonBuffer* b, const char* key, bool value) {
  json_buf_append(b, ",");
  json_first_bool(b, key, value);
}

void json_member_fixed2(JsonBuffer* b, const char* key, double value) {
  json_buf_append(b, ",");
  json_write_key(b, key);
  json_buf_append_fixed2(b, value);
}

// The bracket goes out as given, and the caller has to write the closing one.
void json_member_open(JsonBuffer* b, const char* key, const char* bracket) {
  json_buf_append(b, ",");
  json_write_key(b, key);
  json_buf_append(b, bracket);
}

void json_first_text(JsonBuffer* b, const char* key, const char* value) {
  json_write_key(b, key);
  json_write_string(b, value);
}

void json_first_bool(JsonBuffer* b, const char* key, bool value) {
  json_write_key(b, key);
  json_buf_append(b, value ? "true" : "false");
}

void json_buf_free(JsonBuffer* b) {
  if (!b) return;
  free(b->data);
  *b = JsonBuffer{};
}

// The extras are copied unescaped, so they must be valid JSON members that start with their own
// comma.
void automation_json_ok(JsonBuffer* b, const char* extras) {
  json_buf_append(b, "{\"ok\":true");
  json_buf_append(b, extras);
  json_buf_append(b, "}");
}

void automation_json_error(JsonBuffer* b, const char* message) {
  json_buf_append(b, "{\"ok\":false,\"error\":");
  json_write_string(b, message);
  json_buf_append(b, "}");
}

void automation_json_elements(JsonBuffer* b, const HitRegion* regions, int32_t count) {
  json_buf_append(b, "[");
  for (int32_t i = 0; regions && i < count; ++i) {
    const HitRegion& r = regions[i];
    const char* hit = r.hit ? r.hit : "";
    char ref[HIT_ID_SIZE + 64];
    // Without an id the region is named by its hit and index, as in "hit:ROW:9"; a nonzero offset
    // gives "send#2", and otherwise the id stands alone.
    if (!r.id[0]) snprintf(ref, sizeof ref, "hit:%s:%d", hit, r.index);
    else if (r.offset != 0) snprintf(ref, sizeof ref, "%s#%d", r.id, static_cast<int>(r.offset));
    else snprintf(ref, sizeof ref, "%s", r.id);
    if (i > 0) json_buf_append(b, ",");
    json_buf_append(b, "{");
    json_first_text(b, "ref", ref);
    json_member_text(b, "id", r.id);
    json_member_int(b, "offset", r.offset);
    json_member_text(b, "hit", hit);
    json_member_int(b, "kind", r.kind);
    json_member_int(b, "index", r.index);
    const struct {
      const char* key;
      float value;
    } box[] = {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
    for (const auto& m : box) json_member_fixed2(b, m.key, m.value);
    json_member_int(b, "layer", r.layer);
    json_member_bool(b, "top", r.top);
    json_member_text(b, "label", r.label);
    json_buf_append(b, "}");
  }
  json_buf_append(b, "]");
}

void automation_json_ids(JsonBuffer* b, UiContext* ctx, float zoom, HitRegion* regions) {
  int32_t count = hit_regions_collect(ctx, regions, regions ? AUTOMATION_REGIONS_MAX : 0);
  // The collector can report more regions than the array holds, so the count is cut before it is
  // used to read the array.
  if (count > AUTOMATION_REGIONS_MAX) count = AUTOMATION_REGIONS_MAX;
  if (!regions) count = 0;
  KitDims layout{0, 0};
  if (ctx && ctx->kit) {
    // kit_layout_dimensions takes no argument and works on the current kit, so this context's kit
    // must be made current first. Without a kit the size stays 0 by 0.
    kit_set_current(ctx->kit);
    layout = kit_layout_dimensions();
  }
  json_buf_printf(b, "{\"ok\":true,\"zoom\":%.3f,\"width\":%.1f,\"height\":%.1f,\"count\":%d,\"elements\":",
                  zoom > 0 ? static_cast<double>(zoom) : 1.0, static_cast<double>(layout.width),
                  static_cast<double>(layout.height), count);
  automation_json_elements(b, regions, count);
  json_buf_append(b, "}");
}
