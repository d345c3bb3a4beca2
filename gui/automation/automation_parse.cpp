/*
 * Turns one line of text into an automation command, and a key chord into a key code with modifier
 * bits. automation_parse_command cuts off the first word, finds it in kWords and gives the rest of
 * the line to parse_rest, which picks the argument rule by the word's shape. Words travel as spans
 * into the caller's line and are copied when they are stored or need a terminator. A rule that
 * refuses its arguments writes a message and returns 0, and the command is then cleared, so
 * half-read values do not reach the caller.
 */
#include "gui/automation/automation_parse.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// These limits count characters without the terminator, so the buffers made from them are larger.
constexpr int32_t kWordMax = 31;
constexpr int32_t kNumberMax = 63;
constexpr int32_t kChordMax = 63;
// The longest argument list is that of a drag between two points.
constexpr int32_t kArgsCounted = 4;
// The bound keeps the conversion to int32_t in range, and a float holds every whole number up to
// it exactly.
constexpr double kNumberLimit = 10000000.0;

// These messages are passed to fail as its format string, so a percent sign in them would have to
// be doubled.
constexpr const char* kElementMessage = "expected an element (id, id#N, hit:KIND[:N], text:LABEL) or <x> <y>";
constexpr const char* kTooLong = "element reference too long";
constexpr const char* kPointOnly = "expected: <x> <y> (layout px, as `ids` reports)";
constexpr const char* kWheelMessage = "expected: wheel <x> <y> <delta> | wheel <element> <delta>";
constexpr const char* kKeyMessage =
    "key: unknown key (Enter, Esc, Tab, Backspace, Delete, arrows, Home, End, F5, F11, ctrl+a/c/x/v/n/f/r, "
    "ctrl+enter ...)";
constexpr const char* kResizeMessage = "resize: expected integer width 640..7680 and height 480..4320";
constexpr const char* kDragMessage = "drag: expected <id> <x2> <y2> or <x1> <y1> <x2> <y2>";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The first text needs no terminator, the second does. Lengths are compared first, so "clic" does
// not match "click".
bool equal_nocase(const char* a, size_t n, const char* b) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A view into text owned by someone else. It has no terminator of its own, so it must not go to
// functions that expect one.
struct Span {
  const char* p;
  size_t n;
};

Span trim(Span s) {
  while (s.n > 0 && blank(s.p[0])) ++s.p, --s.n;
  while (s.n > 0 && blank(s.p[s.n - 1])) --s.n;
  return s;
}

void fail(char* error, int32_t size, const char* format, ...) {
  // A caller that wants no message may pass null or a size of 0.
  if (!error || size <= 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error, static_cast<size_t>(size), format, args);
  va_end(args);
}

// Writes the result only on success. strtod also takes exponents and hexadecimal, so "1e3" gives
// 1000.
bool number(Span s, float* out) {
  if (s.n < 1 || s.n > kNumberMax) return false;
  // strtod needs a terminated string, and the span may be followed by more of the line.
  char buf[kNumberMax + 1];
  memcpy(buf, s.p, s.n);
  buf[s.n] = '\0';
  char* end = nullptr;
  const double v = strtod(buf, &end);
  // Stopping before the end refuses "3x". NaN needs its own test because its comparisons with the
  // limits are both false, while infinity fails the range.
  if (end != buf + s.n || std::isnan(v) || v < -kNumberLimit || v > kNumberLimit) return false;
  *out = static_cast<float>(v);
  return true;
}

// Accepts "640.0" as well as "640", but not "640.5".
bool whole(Span s, int32_t* out) {
  float v = 0;
  if (!number(s, &v) || v != std::floor(v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool copy_text(Span s, char* out, size_t size) {
  // A text as long as the buffer is refused too, since the terminator needs a byte.
  if (s.n >= size) return false;
  memcpy(out, s.p, s.n);
  out[s.n] = '\0';
  return true;
}

struct Args {
  Span arg[kArgsCounted];
  int32_t count;  // kArgsCounted + 1 when there are more
};

Args split(Span rest) {
  Args a{};
  size_t i = 0;
  while (i < rest.n) {
    while (i < rest.n && blank(rest.p[i])) ++i;
    if (i >= rest.n) break;
    const size_t start = i;
    while (i < rest.n && !blank(rest.p[i])) ++i;
    // A fifth word only raises the count to 5. It is not stored, but the exact count checks in the
    // argument rules then fail.
    if (a.count == kArgsCounted) {
      a.count = kArgsCounted + 1;
      break;
    }
    a.arg[a.count++] = Span{rest.p + start, i - start};
  }
  return a;
}

struct Word {
  const char* name;
  int32_t kind;
  int32_t shape;
};

enum Shape : int32_t {
  SHAPE_NONE,
  SHAPE_RESIZE,
  SHAPE_ZOOM,
  SHAPE_TARGET,
  SHAPE_POINT,
  SHAPE_WHEEL,
  SHAPE_KEY,
  SHAPE_TYPE,
  SHAPE_SHOT,
  SHAPE_WAIT,
  SHAPE_DRAG,
};

// The "-xy" words give the same kinds as the plain ones but accept only a point. "click 10 20" and
// "click-xy 10 20" yield the same command, while "click-xy send" is refused.
constexpr Word kWords[] = {
    {"ids", AUTOMATION_IDS, SHAPE_NONE},          {"state", AUTOMATION_STATE, SHAPE_NONE},
    {"close", AUTOMATION_CLOSE, SHAPE_NONE},      {"maximize", AUTOMATION_MAXIMIZE, SHAPE_NONE},
    {"quit", AUTOMATION_QUIT, SHAPE_NONE},        {"resize", AUTOMATION_RESIZE, SHAPE_RESIZE},
    {"zoom", AUTOMATION_ZOOM, SHAPE_ZOOM},        {"click", AUTOMATION_CLICK, SHAPE_TARGET},
    {"dclick", AUTOMATION_DCLICK, SHAPE_TARGET},  {"tclick", AUTOMATION_TCLICK, SHAPE_TARGET},
    {"rclick", AUTOMATION_RCLICK, SHAPE_TARGET},  {"hover", AUTOMATION_HOVER, SHAPE_TARGET},
    {"click-xy", AUTOMATION_CLICK, SHAPE_POINT},  {"dclick-xy", AUTOMATION_DCLICK, SHAPE_POINT},
    {"tclick-xy", AUTOMATION_TCLICK, SHAPE_POINT}, {"rclick-xy", AUTOMATION_RCLICK, SHAPE_POINT},
    {"wheel", AUTOMATION_WHEEL, SHAPE_WHEEL},     {"key", AUTOMATION_KEY, SHAPE_KEY},
    {"type", AUTOMATION_TYPE, SHAPE_TYPE},        {"shot", AUTOMATION_SHOT, SHAPE_SHOT},
    {"wait-idle", AUTOMATION_WAIT_IDLE, SHAPE_WAIT}, {"drag", AUTOMATION_DRAG, SHAPE_DRAG},
    {"wdrag", AUTOMATION_WDRAG, SHAPE_DRAG},
};

bool ends_with_nocase(Span s, const char* tail) {
  const size_t n = strlen(tail);
  return s.n >= n && equal_nocase(s.p + s.n - n, n, tail);
}

int32_t parse_type(Span rest, AutomationCommand* out, char* error, int32_t error_size) {
  // Only the one blank that separates the word from its text is dropped. Further spaces belong to
  // the text, so two spaces before "a" type " a"; trailing spaces stay as well, and only line ends
  // are removed.
  if (rest.n > 0 && (rest.p[0] == ' ' || rest.p[0] == '\t')) ++rest.p, --rest.n;
  while (rest.n > 0 && (rest.p[rest.n - 1] == '\r' || rest.p[rest.n - 1] == '\n')) --rest.n;
  if (rest.n == 0) {
    fail(error, error_size, "type: no text");
    return 0;
  }
  copy_text(rest, out->text, sizeof out->text);
  return 1;
}

int32_t parse_shot(Span rest, AutomationCommand* out, char* error, int32_t error_size) {
  Span s = trim(rest);
  static constexpr size_t kFlag = 11;  // "--overwrite"
  // The flag counts only when it is a whole word, so "--overwrite.png" is a path. The character
  // after it is read only when the span is longer than the flag.
  if (s.n >= kFlag && equal_nocase(s.p, kFlag, "--overwrite") && (s.n == kFlag || blank(s.p[kFlag]))) {
    out->overwrite = 1;
    // What remains is taken as one path, so it may contain spaces.
    s = trim(Span{s.p + kFlag, s.n - kFlag});
  }
  if (s.n == 0) {
    fail(error, error_size, "shot: no path");
    return 0;
  }
  // Five characters are an extension with at least one character before it, so ".png" alone is
  // refused.
  if (s.n < 5 || !(ends_with_nocase(s, ".png") || ends_with_nocase(s, ".bmp"))) {
    fail(error, error_size, "shot: the path must end in .png or .bmp");
    return 0;
  }
  copy_text(s, out->text, sizeof out->text);
  return 1;
}

int32_t parse_reference(Span s, AutomationCommand* out, char* error, int32_t error_size) {
  // Only the ends are trimmed. Blanks inside stay, so "text:Send now" is one reference.
  s = trim(s);
  if (s.n == 0) {
    fail(error, error_size, kElementMessage);
    return 0;
  }
  if (!copy_text(s, out->element, sizeof out->element)) {
    fail(error, error_size, kTooLong);
    return 0;
  }
  return 1;
}

int32_t parse_wheel(Span rest, const Args& a, AutomationCommand* out, char* error, int32_t error_size) {
  // Three numbers are a point and a delta. Anything else is tried as an element followed by a
  // delta.
  if (a.count == 3 && number(a.arg[0], &out->x) && number(a.arg[1], &out->y) && number(a.arg[2], &out->value)) {
    out->has_point = 1;
    return 1;
  }
  // The delta is the line's last word; the reference is everything before it.
  const Span s = trim(rest);
  // Walks back to the last blank: "text:Send now -3" splits into "text:Send now" and -3. A single
  // word leaves the cut at 0 and the reference empty, which is refused.
  size_t cut = s.n;
  while (cut > 0 && !blank(s.p[cut - 1])) --cut;
  const Span ref = trim(Span{s.p, cut});
  if (ref.n == 0 || !number(Span{s.p + cut, s.n - cut}, &out->value)) {
    out->value = 0;
    fail(error, error_size, kWheelMessage);
    return 0;
  }
  return parse_reference(ref, out, error, error_size);
}

int32_t parse_drag(const Args& a, AutomationCommand* out, char* error, int32_t error_size) {
  float first = 0;
  if (a.count == 4 && number(a.arg[0], &out->x) && number(a.arg[1], &out->y) && number(a.arg[2], &out->x2) &&
      number(a.arg[3], &out->y2)) {
    out->has_point = 1;
    return 1;
  }
  // The first word must not be a number, so three numbers are refused as an incomplete pair of
  // points. The words were split at blanks, so the element here is a single word.
  if (a.count == 3 && !number(a.arg[0], &first) && a.arg[0].n < AUTOMATION_ELEMENT_SIZE &&
      number(a.arg[1], &out->x2) && number(a.arg[2], &out->y2)) {
    out->x = out->y = 0;
    copy_text(a.arg[0], out->element, sizeof out->element);
    return 1;
  }
  out->x = out->y = out->x2 = out->y2 = 0;
  fail(error, error_size, kDragMessage);
  return 0;
}

int32_t parse_rest(const Word& w, const char* typed, Span rest, AutomationCommand* out, char* error,
                   int32_t error_size) {
  // The split words serve the rules that count arguments. Typed text, paths, references and keys
  // work on the unsplit rest, where blanks matter.
  const Args a = split(rest);
  switch (w.shape) {
    case SHAPE_NONE:
      if (a.count != 0) {
        fail(error, error_size, "%s takes no arguments", typed);
        return 0;
      }
      return 1;
    case SHAPE_RESIZE:
      // Both ends of each range are allowed.
      if (a.count == 2 && whole(a.arg[0], &out->width) && whole(a.arg[1], &out->height) && out->width >= 640 &&
          out->width <= 7680 && out->height >= 480 && out->height <= 4320)
        return 1;
      out->width = out->height = 0;
      fail(error, error_size, kResizeMessage);
      return 0;
    case SHAPE_ZOOM:
      if (a.count == 1 && equal_nocase(a.arg[0].p, a.arg[0].n, "in")) out->value = 1;
      else if (a.count == 1 && equal_nocase(a.arg[0].p, a.arg[0].n, "out")) out->value = -1;
      else if (a.count == 1 && equal_nocase(a.arg[0].p, a.arg[0].n, "reset")) out->value = 0;
      else {
        fail(error, error_size, "zoom: expected in, out, or reset");
        return 0;
      }
      return 1;
    case SHAPE_TARGET:
      // Two numbers make a point, and all else is a reference. A lone number is one too: "click
      // 10" looks for an element named "10".
      if (a.count == 2 && number(a.arg[0], &out->x) && number(a.arg[1], &out->y)) {
        out->has_point = 1;
        return 1;
      }
      // In "click 5 apples" the 5 has already been stored when the second word fails, so it is
      // cleared before the text is taken as a reference.
      out->x = out->y = 0;
      return parse_reference(rest, out, error, error_size);
    case SHAPE_POINT:
      if (a.count == 2 && number(a.arg[0], &out->x) && number(a.arg[1], &out->y)) {
        out->has_point = 1;
        return 1;
      }
      out->x = out->y = 0;
      fail(error, error_size, kPointOnly);
      return 0;
    case SHAPE_WHEEL:
      return parse_wheel(rest, a, out, error, error_size);
    case SHAPE_KEY: {
      const Span s = trim(rest);
      char chord[kChordMax + 2] = {};
      // A chord that is too long is not copied, and the next test refuses it before the parser is
      // called.
      if (s.n <= kChordMax) copy_text(s, chord, sizeof chord);
      if (s.n > kChordMax || !automation_parse_key(chord, &out->key, &out->modifiers)) {
        fail(error, error_size, kKeyMessage);
        return 0;
      }
      return 1;
    }
    case SHAPE_TYPE:
      return parse_type(rest, out, error, error_size);
    case SHAPE_SHOT:
      return parse_shot(rest, out, error, error_size);
    case SHAPE_WAIT: {
      // With no argument the default set by automation_parse_command stays.
      if (a.count == 0) return 1;
      if (a.count > 1) {
        fail(error, error_size, "wait-idle takes one optional timeout in ms");
        return 0;
      }
      float ms = 0;
      if (!number(a.arg[0], &ms) || ms < 0 || ms > 600000) {
        fail(error, error_size, "wait-idle: timeout must be 0..600000 ms");
        return 0;
      }
      // A fraction is dropped, so 250.7 waits 250 ms.
      out->wait_ms = static_cast<int32_t>(ms);
      return 1;
    }
    case SHAPE_DRAG:
      return parse_drag(a, out, error, error_size);
  }
  return 0;
}

struct KeyName {
  const char* name;
  int32_t code;
};

// Several spellings may share a code, as "enter" and "return" do. Letters that are not listed here
// are unknown keys.
constexpr KeyName kKeys[] = {
    {"enter", 7}, {"return", 7}, {"esc", 8},   {"escape", 8}, {"tab", 9},   {"backspace", 1}, {"delete", 2},
    {"del", 2},   {"left", 3},   {"right", 4}, {"up", 14},    {"down", 15}, {"home", 5},      {"end", 6},
    {"a", 10},    {"c", 11},     {"x", 12},    {"v", 13},     {"n", 16},    {"f", 17},        {"r", 18},
    {"f5", AUTOMATION_KEY_F5},  {"f11", AUTOMATION_KEY_F11},
};

}  // namespace

int32_t automation_parse_key(const char* chord, int32_t* key, int32_t* modifiers) {
  if (!chord) return 0;
  Span s = trim(Span{chord, strlen(chord)});
  if (s.n == 0 || s.n > kChordMax) return 0;
  int32_t mods = 0;
  // Each pass takes off one modifier up to the next plus sign, and what is left is the key:
  // "ctrl+shift+a" sets both bits and leaves "a". Blanks around a plus sign are not trimmed, so
  // "ctrl + a" is refused, and "ctrl+" leaves an empty name that matches no key.
  for (;;) {
    const char* plus = static_cast<const char*>(memchr(s.p, '+', s.n));
    if (!plus) break;
    const size_t n = static_cast<size_t>(plus - s.p);
    if (equal_nocase(s.p, n, "ctrl") || equal_nocase(s.p, n, "control")) mods |= AUTOMATION_MOD_CTRL;
    else if (equal_nocase(s.p, n, "shift")) mods |= AUTOMATION_MOD_SHIFT;
    else return 0;
    s = Span{plus + 1, s.n - n - 1};
  }
  for (const KeyName& k : kKeys) {
    if (!equal_nocase(s.p, s.n, k.name)) continue;
    // Both results are optional and are written only when a key matches.
    if (key) *key = k.code;
    if (modifiers) *modifiers = mods;
    return 1;
  }
  return 0;
}

int32_t automation_parse_command(const char* line, AutomationCommand* out, char* error, int32_t error_size) {
  // The message is emptied first, so text from an earlier call does not remain after a success.
  if (error && error_size > 0) error[0] = '\0';
  if (out) memset(out, 0, sizeof *out);
  if (!out) return 0;
  // The default is set before the word is known, so commands other than wait-idle carry it too.
  out->wait_ms = AUTOMATION_WAIT_DEFAULT_MS;
  // A null line counts as empty and gets the "empty command" message.
  const size_t length = line ? strlen(line) : 0;
  if (length > static_cast<size_t>(AUTOMATION_LINE_MAX)) {
    fail(error, error_size, "command longer than %d bytes", AUTOMATION_LINE_MAX);
    return 0;
  }
  size_t i = 0;
  while (i < length && blank(line[i])) ++i;
  if (i == length) {
    fail(error, error_size, "empty command");
    return 0;
  }
  const size_t start = i;
  while (i < length && !blank(line[i])) ++i;
  const size_t word_length = i - start;
  // The length is checked before the copy into the fixed buffer.
  if (word_length > static_cast<size_t>(kWordMax)) {
    fail(error, error_size, "unknown command");
    return 0;
  }
  char typed[kWordMax + 1];
  memcpy(typed, line + start, word_length);
  typed[word_length] = '\0';
  // The rest still begins with the blank after the word, which parse_type counts on when it drops
  // one separator.
  const Span rest{line + i, length - i};
  for (const Word& w : kWords) {
    if (!equal_nocase(typed, word_length, w.name)) continue;
    out->kind = w.kind;
    if (parse_rest(w, typed, rest, out, error, error_size)) return 1;
    memset(out, 0, sizeof *out);
    return 0;
  }
  fail(error, error_size,
       "unknown command '%s' (ids, click, drag, zoom, dclick, rclick, hover, wheel, type, key, state, shot, "
       "wait-idle, close, resize, quit)",
       typed);
  return 0;
}
