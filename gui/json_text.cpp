/*
 * Turns the text of a JSON array or object into indented lines for a reader, in one pass and
 * without checking the syntax. The render loop walks the characters, hands strings to
 * render_string and turns brackets and commas into level changes and line breaks. Renderer holds
 * the output and the stack of open levels, and its write adds the indentation at each line start.
 * For example, {"a_b":[1,2]} becomes "a b: " with 1 and 2 on deeper lines below.
 */
#include "gui/json_text.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"

namespace {

constexpr size_t RESERVE = 9;  // bytes left unused at the end of the output

struct Level {
  bool array;
  int32_t element;  // arrays: number of the current element, from 1
};

// Once stopped is set it stays set, so no shorter piece can follow one that was left out.
struct Renderer {
  char* out;
  size_t size;
  size_t used = 0;
  bool stopped = false;
  int32_t depth = 0;  // open levels; only the first JSON_TEXT_LEVELS are tracked
  Level levels[JSON_TEXT_LEVELS] = {};
  bool expect_key = false;

  // Deeper levels still count in depth, so closings pair up, but the indentation stops growing.
  int32_t indent_levels() const { return depth < JSON_TEXT_LEVELS ? depth : JSON_TEXT_LEVELS; }
  Level* top() { return depth > 0 ? &levels[indent_levels() - 1] : nullptr; }
  bool at_line_start() const { return used == 0 || out[used - 1] == '\n'; }

  bool fits(size_t need) {
    if (stopped || used + need + RESERVE > size) {
      stopped = true;
      return false;
    }
    return true;
  }

  // Indentation and bytes are checked as one: at depth 2 a single character needs 5 bytes at a
  // line start.
  void write(const char* bytes, size_t n) {
    const size_t indent = at_line_start() ? 2 * static_cast<size_t>(indent_levels()) : 0;
    if (!fits(indent + n)) return;
    std::memset(out + used, ' ', indent);
    used += indent;
    std::memcpy(out + used, bytes, n);
    used += n;
  }

  void write_char(char c) { write(&c, 1); }

  // Does nothing at a line start, so "]}" leaves no blank line.
  void new_line() {
    if (at_line_start() || !fits(1)) return;
    out[used++] = '\n';
  }

  void open(bool array) {
    if (depth < JSON_TEXT_LEVELS) levels[depth] = Level{array, 1};
    depth++;
    expect_key = !array;
  }

  void close() {
    if (depth > 0) depth--;
    new_line();
    expect_key = false;
  }
};

// Copies the string starting after its opening quote; returns the position
// after its closing quote (or the end of the text).
const char* render_string(Renderer* r, const char* p, bool key) {
  while (*p && *p != '"' && !r->stopped) {
    if (*p == '\\') {
      const char escaped = p[1];
      // Returns the terminator's position, so a trailing backslash cannot carry the scan past the
      // end.
      if (!escaped) return p + 1;
      if (escaped == 'n') r->write_char(' ');
      else if (escaped == '"' || escaped == '/' || escaped == '\\') r->write_char(escaped);
      p += 2;
      continue;
    }
    r->write_char(key && *p == '_' ? ' ' : *p);
    p++;
  }
  return *p == '"' ? p + 1 : p;
}

void render(Renderer* r, const char* p) {
  while (*p && !r->stopped) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      p++;
      continue;
    }
    if (c == '"') {
      const bool key = r->expect_key && r->top() && !r->top()->array;
      p = render_string(r, p + 1, key);
      r->expect_key = false;
      continue;
    }
    switch (c) {
      case '[':
        if (r->used > 0) r->new_line();
        r->open(true);
        break;
      case '{': {
        // An object inside an array gets its element number on a line of its own, such as "2." for
        // the second.
        Level* parent = r->top();
        if (parent && parent->array) {
          char number[16];
          const int n = std::snprintf(number, sizeof number, "%d.", parent->element);
          r->new_line();
          r->write(number, static_cast<size_t>(n));
          r->new_line();
        }
        r->open(false);
        break;
      }
      case ']':
      case '}':
        r->close();
        break;
      case ',': {
        Level* level = r->top();
        if (level && level->array) level->element++;
        // After a comma, a string is a key only within an object.
        r->expect_key = level && !level->array;
        r->new_line();
        break;
      }
      case ':':
        r->expect_key = false;
        r->write(": ", 2);
        break;
      default:
        r->write_char(c);
        break;
    }
    p++;
  }
}

}  // namespace

int32_t json_readable_text(char* out, size_t size, const char* text) {
  const char* p = text ? text : "";
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  // Other text, or a tiny buffer, gets a bounded copy of the original, leading blanks included.
  if (!out || size <= 8 || (*p != '[' && *p != '{')) return str_copy_bounded(out, size, text);
  Renderer r{out, size};
  render(&r, p);
  // The reserve keeps this index inside the buffer, even after an early stop.
  out[r.used] = '\0';
  return 0;
}
