/*
 * Reads the body of a stored document as plain text and rewrites plain, Markdown or HTML bodies as
 * native styled documents. A conversion finds the format, gets the source through
 * kwix_document_body_text, then lets a parser feed one BodyConverter, which gathers text and a
 * style index for each byte until compose_build_kwix makes the new document. Markdown arrives
 * through md4c callbacks, HTML through a single forward scan, and both report a full text or style
 * table as failure. For a body taken from an envelope, kwix_document_body_text also calls the
 * converter, through compare_projection, to log whether older clients see other text.
 */
#include "kwix/kwix_body_text.h"

#include <md4c.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/wire_codec.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_outgoing.h"
#include "kwix/kwix_writer.h"

const char* const KWIX_MSG_ENCRYPTED_BODY =
    "This message uses encryption this version of Ombrix cannot read. Update Ombrix to read it.";
const char* const KWIX_MSG_NEWER_BODY =
    "This message needs a newer Ombrix version. Its original content has been preserved.";
const char* const KWIX_MSG_INVALID_DOCUMENT = "Invalid KWIX document; original content preserved";
const char* const KWIX_MSG_UNSUPPORTED_FORMAT = "[Unsupported body format: showing source]\n";

namespace {

constexpr size_t kBodyArenaBytes = 64 * 1024;
// The limit is inclusive: a document of 524288 bytes is still decoded, one of 524289 fails before
// decoding.
constexpr size_t kDocumentMax = 524288;
// Lists nested deeper than this are still counted in list_open, but they get no entry of their own
// in lists.
constexpr int kMaxLists = 16;
constexpr size_t kTextMax = COMPOSE_TEXT_MAX;
const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
// 24 em dashes of three bytes each, so one rule uses 72 bytes of the text limit.
const char kRuleDashes[] =
    "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"
    "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94"
    "\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94\xE2\x80\x94";

// Copies with malloc because callers release the text with free(). A length of 0 still gives a
// one-byte string, so null means only that memory ran out.
char* dup_text(const char* data, size_t length) {
  char* out = (char*)std::malloc(length + 1);
  if (!out) return nullptr;
  if (length) std::memcpy(out, data, length);
  out[length] = '\0';
  return out;
}

void set_message(char* message, size_t size, const char* text) {
  if (message && size > 0) std::snprintf(message, size, "%s", text);
}

// A fixed ASCII set, so the result does not change with the locale as isspace would.
bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "https://" or "http://", at least one byte more, and after the prefix no
// whitespace, quote or angle bracket.
bool is_web_address(const char* s, size_t n) {
  size_t prefix = 0;
  if (n > 8 && std::strncmp(s, "https://", 8) == 0)
    prefix = 8;
  else if (n > 7 && std::strncmp(s, "http://", 7) == 0)
    prefix = 7;
  else
    return false;
  for (size_t i = prefix; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>') return false;
  }
  return true;
}

// UTF-8 of a code point (1 to 4 bytes).
size_t utf8_encode(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = (char)cp;
    return 1;
  }
  // Two bytes carry 5 and 6 bits. For 0xE9 the upper part is 3 and the lower 0x29, giving 0xC3
  // 0xA9.
  if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  // The caller must keep cp at or below 0x10FFFF, as entity_decode does. 0x1F600 gives 0xF0 0x9F
  // 0x98 0x80.
  out[0] = (char)(0xF0 | (cp >> 18));
  out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

// The entity rule: the five named XML entities and &nbsp;, and numeric
// references to code points 32 .. 0x10FFFF outside the surrogates. Writes the
// replacement into `out` (at least 4 bytes) and its length; 0 when the
// reference stays as it is.
size_t entity_decode(const char* s, size_t n, char* out) {
  // Names include the '&' and the ';' and are matched with their exact case. A non-breaking space
  // becomes an ordinary space.
  static const struct {
    const char* name;
    char value;
  } kNamed[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}};
  for (const auto& e : kNamed) {
    if (std::strlen(e.name) == n && std::memcmp(s, e.name, n) == 0) {
      out[0] = e.value;
      return 1;
    }
  }
  // Four bytes are the least a numeric reference can have: '&', '#', one digit and ';'.
  if (n < 4 || n > 31 || s[0] != '&' || s[1] != '#' || s[n - 1] != ';') return 0;
  size_t i = 2;
  int base = 10;
  if (s[i] == 'x' || s[i] == 'X') {
    base = 16;
    ++i;
  }
  // "&#x;" ends here: i is 3 and so is n - 1, so there is no digit to read.
  if (i >= n - 1) return 0;
  uint64_t v = 0;
  for (; i < n - 1; ++i) {
    // Digits are looked up as hexadecimal in both bases, so a decimal reference such as "&#1F;" is
    // refused here, because 15 is not below 10.
    const int d = hex_digit_value(s[i]);
    if (d < 0 || d >= base) return 0;
    v = v * (uint64_t)base + (uint64_t)d;
    // Testing after each digit keeps v small enough that the next multiplication cannot overflow,
    // however many digits follow.
    if (v > 0x10FFFF) return 0;
  }
  // "&#31;" and "&#xD800;" therefore stay as written. The lower bound also keeps references from
  // adding line breaks or a NUL to the text.
  if (v < 32 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  return utf8_encode((uint32_t)v, out);
}

// The working record of one conversion.
struct BodyConverter {
  // Holds the table of distinct styles and char_style, which gives the table index for the text
  // byte at the same offset.
  ComposeStyles styles;
  // The extra byte is for the NUL that raw writes after the last byte, even when the text is at
  // its limit.
  char text[kTextMax + 1];
  size_t length;
  int quote_depth;
  // These are depths, not flags, so an inner closing tag does not end the outer element's style.
  // The exception is heading, which holds the level 1 to 6, or 0 outside a heading.
  int strong, em, underline, heading, code;
  struct {
    int ordered;
    // The number the next item of an ordered list will show.
    int next;
  } lists[kMaxLists];
  int list_depth;  // tracked lists (0 .. 16)
  int list_open;   // all open lists, tracked or not
  // Cells begun in the current Markdown table row; above 0, the next cell needs a separator first.
  int cell;
  // Offset in text where the open link's own text begins, so link_end can compare that text with
  // the target.
  size_t link_start;
  // Empty when no address is to be shown after the link. Holds up to 255 bytes and a NUL.
  char link_target[256];
  // Once set it stays set: raw then refuses all further output, and both converters report
  // failure.
  bool failed;

  // Builds the 8-byte style record for the current depths and looks for an equal one in the table,
  // adding it if it is new. Returns its index, or -1 when a new record finds the table full.
  int style_index() {
    uint8_t e[8] = {0, 0, COMPOSE_DEFAULT_SIZE, 0, KWIX_COLOUR_THEME_TEXT, 0, KWIX_COLOUR_DEFAULT2, 0};
    // A level 1 heading gets size 30 and level 6 gets 20.
    if (heading > 0) e[2] = (uint8_t)(32 - 2 * heading);
    // Set after the heading size, so code inside a heading is shown at 14 but stays bold.
    if (code > 0) e[2] = 14;
    if (heading > 0 || strong > 0) e[3] |= COMPOSE_FLAG_BOLD;
    if (em > 0) e[3] |= COMPOSE_FLAG_ITALIC;
    if (underline > 0) e[3] |= COMPOSE_FLAG_UNDERLINE;
    for (int i = 0; i < styles.style_count; ++i)
      if (std::memcmp(styles.styles[i], e, 8) == 0) return i;
    if (styles.style_count >= COMPOSE_MAX_STYLES) return -1;
    std::memcpy(styles.styles[styles.style_count], e, 8);
    return styles.style_count++;
  }
  // All output goes through here, which keeps text, char_style and length in step. A piece that
  // does not fit is refused whole, not cut, and sets failed.
  bool raw(const char* s, size_t n) {
    if (failed) return false;
    if (n == 0) return true;
    int style = style_index();
    if (style < 0 || length + n > kTextMax) {
      failed = true;
      return false;
    }
    std::memcpy(text + length, s, n);
    std::memset(styles.char_style + length, style, n);
    length += n;
    text[length] = '\0';
    return true;
  }
  bool raw(const char* s) { return raw(s, std::strlen(s)); }
  // Indents by four spaces for each open quote when s starts a line. Only the first byte of s is
  // examined, so line breaks further inside s bring no indent, and text that itself begins with a
  // newline gets none, which keeps blank lines empty.
  bool append(const char* s, size_t n) {
    if (n > 0 && s[0] != '\n' && (length == 0 || text[length - 1] == '\n'))
      for (int q = 0; q < quote_depth; ++q)
        if (!raw("    ", 4)) return false;
    return raw(s, n);
  }
  bool append(const char* s) { return append(s, std::strlen(s)); }
  // Plain bytes with NUL replaced (a NUL would end the text early).
  bool append_source(const char* s, size_t n) {
    // Copies the stretches between NULs and puts three replacement bytes for each NUL: 'a', NUL,
    // 'b' becomes five bytes. It uses raw, so quote depth has no effect.
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] != '\0') continue;
      if (!raw(s + start, i - start) || !raw(kReplacement)) return false;
      start = i + 1;
    }
    return raw(s + start, n - start);
  }
  // Writes nothing at the very start of the text, so a first block does not leave an empty line
  // above it.
  bool newline_if_needed() {
    if (length > 0 && text[length - 1] != '\n') return raw("\n", 1);
    // Passes an earlier failure on even though this call has nothing to write.
    return !failed;
  }
  // Ends the line and leaves one empty line: "a" becomes "a\n\n", and calling it again adds
  // nothing. Blocks that both ask for a gap therefore share one.
  bool blank_line() {
    if (!newline_if_needed()) return false;
    if (length >= 2 && text[length - 2] != '\n') return raw("\n", 1);
    return true;
  }
  bool entity(const char* s, size_t n) {
    char buf[4];
    size_t m = entity_decode(s, n, buf);
    return m ? append(buf, m) : append(s, n);
  }
  // One link is held at a time, and a new one replaces it. A target that is missing, too long or
  // not a web address leaves link_target empty, so the link shows its text alone.
  void link_begin(const char* target, size_t n) {
    link_start = length;
    link_target[0] = '\0';
    if (target && n <= 255 && is_web_address(target, n)) {
      std::memcpy(link_target, target, n);
      link_target[n] = '\0';
    }
  }
  bool link_end() {
    size_t t = std::strlen(link_target);
    bool ok = true;
    if (t > 0 && length > link_start) {
      size_t shown = length - link_start;
      if (shown != t || std::memcmp(text + link_start, link_target, t) != 0)
        ok = raw(" (") && raw(link_target, t) && raw(")");
    }
    link_target[0] = '\0';
    return ok;
  }
};

// Stops at zero so that a closing tag without an opening one cannot cancel the style of a later
// element.
void dec(int& v) {
  if (v > 0) --v;
}

// Markdown through md4c.
int md_enter_block(MD_BLOCKTYPE type, void* detail, void* user) {
  // md4c hands back the pointer given to md_parse. A non-zero return from a callback stops the
  // parse, which is how a failed write ends the conversion early.
  BodyConverter& c = *(BodyConverter*)user;
  bool ok = true;
  switch (type) {
    case MD_BLOCK_QUOTE:
      ++c.quote_depth;
      ok = c.newline_if_needed();
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      // A seventeenth nested list takes no entry; its items then use the kind and running number
      // of the sixteenth.
      if (c.list_depth < kMaxLists) {
        bool ordered = type == MD_BLOCK_OL;
        c.lists[c.list_depth].ordered = ordered;
        // An ordered list keeps its first number from the source, so "3. a" and "4. b" stay 3 and
        // 4.
        c.lists[c.list_depth].next = ordered ? (int)((MD_BLOCK_OL_DETAIL*)detail)->start : 0;
        ++c.list_depth;
      }
      ++c.list_open;
      ok = c.newline_if_needed();
      break;
    case MD_BLOCK_LI: {
      ok = c.newline_if_needed();
      // Starts at 1 because the outermost list is not indented; an item in a second-level list
      // gets four spaces.
      for (int i = 1; ok && i < c.list_depth; ++i) ok = c.append("    ");
      MD_BLOCK_LI_DETAIL* li = (MD_BLOCK_LI_DETAIL*)detail;
      if (!ok) break;
      // Tested before the ordered case, so a task item in a numbered list shows its box and uses
      // up no number.
      if (li && li->is_task) {
        ok = c.append(li->task_mark == ' ' ? "[ ] " : "[x] ");
      } else if (c.list_depth > 0 && c.lists[c.list_depth - 1].ordered) {
        char num[24];
        std::snprintf(num, sizeof(num), "%d. ", c.lists[c.list_depth - 1].next++);
        ok = c.append(num);
      } else {
        ok = c.append("\xE2\x80\xA2 ");  // bullet
      }
      break;
    }
    case MD_BLOCK_HR:
      // The first blank_line also ends a line in progress; the second keeps the following block
      // off the rule.
      ok = c.blank_line() && c.append(kRuleDashes) && c.blank_line();
      break;
    case MD_BLOCK_H:
    case MD_BLOCK_CODE:
    case MD_BLOCK_TABLE:
    case MD_BLOCK_TR:
      // Each starts on a line of its own.
      if (type == MD_BLOCK_H) c.heading = (int)((MD_BLOCK_H_DETAIL*)detail)->level;
      if (type == MD_BLOCK_CODE) ++c.code;
      // Without this reset the first cell of the second row would start with a separator.
      if (type == MD_BLOCK_TR) c.cell = 0;
      ok = c.newline_if_needed();
      break;
    case MD_BLOCK_TH:
    case MD_BLOCK_TD:
      // Header cells borrow the strong depth to become bold; leaving the cell takes it back.
      if (type == MD_BLOCK_TH) ++c.strong;
      if (c.cell > 0) ok = c.append(" | ");
      ++c.cell;
      break;
    default:
      break;
  }
  return ok ? 0 : -1;
}

int md_leave_block(MD_BLOCKTYPE type, void*, void* user) {
  BodyConverter& c = *(BodyConverter*)user;
  bool ok = true;
  switch (type) {
    case MD_BLOCK_QUOTE:
      dec(c.quote_depth);
      ok = c.blank_line();
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL: {
      // Lists nested beyond the tracked ones close without popping a tracked one.
      bool tracked = c.list_open <= kMaxLists;
      // The test above uses the count before this step. With 17 lists open it is false and
      // list_depth stays 16; the next close finds 16 and drops it to 15.
      dec(c.list_open);
      if (tracked && c.list_depth > 0) --c.list_depth;
      // A nested list ends with a plain line break so that the outer list goes on without a gap;
      // only the outermost leaves an empty line.
      ok = (c.list_depth == 0) ? c.blank_line() : c.newline_if_needed();
      break;
    }
    case MD_BLOCK_LI:
    case MD_BLOCK_TR:
      ok = c.newline_if_needed();
      break;
    case MD_BLOCK_H:
      // Cleared before the blank line is written, so those line breaks do not take the heading's
      // size and bold.
      c.heading = 0;
      ok = c.blank_line();
      break;
    case MD_BLOCK_CODE:
      dec(c.code);
      ok = c.blank_line();
      break;
    case MD_BLOCK_P:
      // Paragraphs inside list items end with one line break, which keeps loosely spaced lists as
      // compact as tight ones.
      ok = c.list_depth > 0 ? c.newline_if_needed() : c.blank_line();
      break;
    case MD_BLOCK_TABLE:
      ok = c.blank_line();
      break;
    case MD_BLOCK_TH:
      dec(c.strong);
      break;
    default:
      break;
  }
  return ok ? 0 : -1;
}

// The nesting depth a styling span of `type` counts in; null for other spans.
int* span_depth(BodyConverter& c, MD_SPANTYPE type) {
  switch (type) {
    case MD_SPAN_EM:
      return &c.em;
    case MD_SPAN_STRONG:
      return &c.strong;
    case MD_SPAN_CODE:
      return &c.code;
    case MD_SPAN_U:
      return &c.underline;
    // Strikethrough and images come here: their text still arrives through md_text and keeps the
    // surrounding style.
    default:
      return nullptr;
  }
}

int md_enter_span(MD_SPANTYPE type, void* detail, void* user) {
  BodyConverter& c = *(BodyConverter*)user;
  if (int* depth = span_depth(c, type)) {
    ++*depth;
  } else if (type == MD_SPAN_A) {
    // An autolink's text is its address, so it never gets a suffix.
    MD_SPAN_A_DETAIL* a = (MD_SPAN_A_DETAIL*)detail;
    // The href text in md4c has no terminating NUL, so its size must be passed along.
    c.link_begin(a ? a->href.text : nullptr, a ? (size_t)a->href.size : 0);
  }
  return 0;
}

int md_leave_span(MD_SPANTYPE type, void*, void* user) {
  BodyConverter& c = *(BodyConverter*)user;
  if (int* depth = span_depth(c, type)) dec(*depth);
  if (type == MD_SPAN_A) return c.link_end() ? 0 : -1;
  return 0;
}

int md_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  BodyConverter& c = *(BodyConverter*)user;
  bool ok;
  switch (type) {
    case MD_TEXT_NULLCHAR:
      ok = c.append(kReplacement);
      break;
    case MD_TEXT_BR:
      ok = c.append("\n");
      break;
    case MD_TEXT_SOFTBR:
      // A line break within a paragraph joins the lines with a space, so "> q" and "> r" become
      // one quoted line, "q r".
      ok = c.append(" ");
      break;
    case MD_TEXT_ENTITY:
      ok = c.entity(text, size);
      break;
    default:
      ok = c.append(text, size);
      break;
  }
  return ok ? 0 : -1;
}

bool convert_markdown(BodyConverter& c, const char* src, size_t n) {
  MD_PARSER parser;
  // Zeroing leaves the optional callbacks that are not set below null, which md4c takes as absent.
  std::memset(&parser, 0, sizeof(parser));
  parser.abi_version = 0;
  // HTML is switched off, so tags in a Markdown body appear as ordinary text. Bare web addresses
  // are reported as links.
  parser.flags = MD_FLAG_PERMISSIVEURLAUTOLINKS | MD_FLAG_NOHTMLBLOCKS | MD_FLAG_NOHTMLSPANS | MD_FLAG_TABLES |
                 MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = md_enter_block;
  parser.leave_block = md_leave_block;
  parser.enter_span = md_enter_span;
  parser.leave_span = md_leave_span;
  parser.text = md_text;
  return md_parse(src, (MD_SIZE)n, &parser, &c) == 0 && !c.failed;
}

// HTML through a tag scanner.
bool name_is(const char* name, const char* want) { return std::strcmp(name, want) == 0; }

bool name_in(const char* name, const char* const* list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (name_is(name, list[i])) return true;
  return false;
}

// Attribute text that hides the element: a display:none or visibility:hidden
// style (blanks and quotes ignored), or a bare hidden attribute.
bool hides(const char* tag, size_t n, size_t name_start) {
  // Squeezing lets one search cover different spellings: style="display : none" becomes
  // style=display:none.
  std::string squeezed;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ch = (unsigned char)tag[i];
    if (is_space(ch) || ch == '"' || ch == '\'') continue;
    squeezed.push_back((char)std::tolower(ch));
  }
  if (squeezed.find("display:none") != std::string::npos || squeezed.find("visibility:hidden") != std::string::npos)
    return true;
  // Past the tag name, the word must follow whitespace. In class="hidden" a quote stands before
  // it, so the element stays visible.
  for (size_t i = name_start; i + 6 <= n; ++i) {
    if (i != name_start && !is_space((unsigned char)tag[i - 1])) continue;
    bool word = true;
    for (size_t k = 0; k < 6 && word; ++k) word = std::tolower((unsigned char)tag[i + k]) == "hidden"[k];
    if (!word) continue;
    if (i + 6 == n || is_space((unsigned char)tag[i + 6]) || tag[i + 6] == '=') return true;
  }
  return false;
}

// The value after the first href= (case-insensitive): quoted, or up to whitespace.
void href_of(const char* tag, size_t n, const char** value, size_t* length) {
  *value = nullptr;
  *length = 0;
  // The value points into the source without a NUL at its end. Without an href the outputs remain
  // null and 0.
  for (size_t i = 0; i + 5 <= n; ++i) {
    bool match = true;
    for (size_t k = 0; k < 5 && match; ++k) match = std::tolower((unsigned char)tag[i + k]) == "href="[k];
    if (!match) continue;
    size_t at = i + 5;
    if (at < n && (tag[at] == '"' || tag[at] == '\'')) {
      char q = tag[at++];
      size_t end = at;
      while (end < n && tag[end] != q) ++end;
      *value = tag + at;
      *length = end - at;
    } else {
      size_t end = at;
      while (end < n && !is_space((unsigned char)tag[end])) ++end;
      *value = tag + at;
      *length = end - at;
    }
    return;
  }
}

// Where the text after the raw-text element `name` (script, style) that
// opened just before `from` resumes: after the '>' of its matching closing
// tag "</name" (any case; a nested "<name" counts one level more); the end of
// the source when it is never closed. Any other '<' inside is text.
size_t raw_text_end(const char* src, size_t n, size_t from, const char* name, size_t name_length) {
  // For "<style><style>p{}</style>x</style>ok" scanned after the first tag, depth goes 2, 1, 0 and
  // the result is the offset of "ok".
  int depth = 1;
  for (size_t k = from; k < n; ++k) {
    if (src[k] != '<') continue;
    const bool closing = k + 1 < n && src[k + 1] == '/';
    const size_t at = k + 1 + (closing ? 1 : 0);
    // Later positions would leave no more room for the name, so the search can stop and the
    // element counts as unclosed.
    if (at + name_length > n) break;
    bool match = true;
    for (size_t m = 0; m < name_length && match; ++m) match = std::tolower((unsigned char)src[at + m]) == name[m];
    const size_t after = at + name_length;
    // The name must end here: "</scripts>" does not close a script, while "</SCRIPT >" does.
    if (!match || (after < n && src[after] != '>' && src[after] != '/' && !is_space((unsigned char)src[after])))
      continue;
    const void* end = std::memchr(src + after, '>', n - after);
    if (!end) return n;
    const size_t next = (size_t)((const char*)end - src) + 1;
    // next - 2 is the byte before '>', so a self-closing tag opens no further level.
    if (!closing && src[next - 2] != '/') ++depth;
    if (closing && --depth == 0) return next;
    // Leaves k on the '>' so that the loop's own step goes to the byte after it.
    k = next - 1;
  }
  return n;
}

bool convert_html(BodyConverter& c, const char* src, size_t n) {
  // These elements have no closing tag, so they must not start a skip: nothing would end it.
  static const char* const kVoid[] = {"br", "hr", "img", "input", "meta", "link", "source", "area", "wbr"};
  static const char* const kSkipped[] = {"script", "style", "iframe", "object", "head", "template", "noscript"};
  char skip_name[20] = "";
  // 0 while content is shown; otherwise the number of open elements named skip_name, whose content
  // is dropped.
  int skip_level = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char ch = (unsigned char)src[i];
    if (ch == '<') {
      size_t j = i + 1;
      // A '>' inside a quoted attribute value does not end the tag.
      char quote = 0;
      while (j < n) {
        if (quote) {
          if (src[j] == quote) quote = 0;
        } else if (src[j] == '"' || src[j] == '\'') {
          quote = src[j];
        } else if (src[j] == '>') {
          break;
        }
        ++j;
      }
      // With no closing '>' the rest is shown as text, so "a <b" stays whole; inside a skipped
      // element it is dropped.
      if (j >= n) {
        if (skip_level == 0 && !c.append_source(src + i, n - i)) return false;
        break;
      }
      const char* tag = src + i + 1;
      size_t tn = j - i - 1;
      // Moves past the tag before it is examined, so each continue below resumes with what follows
      // it.
      i = j + 1;
      bool closing = tn > 0 && tag[0] == '/';
      size_t p = closing ? 1 : 0;
      while (p < tn && is_space((unsigned char)tag[p])) ++p;
      size_t name_start = p;
      char name[20];
      size_t nl = 0;
      while (p < tn && std::isalnum((unsigned char)tag[p])) {
        // Longer names are cut to 19 characters, but p still passes the whole name so that the
        // attributes start at the right place.
        if (nl < 19) name[nl++] = (char)std::tolower((unsigned char)tag[p]);
        ++p;
      }
      name[nl] = '\0';
      const bool self_closing = tn > 0 && tag[tn - 1] == '/';
      const bool is_void = name_in(name, kVoid, sizeof(kVoid) / sizeof(kVoid[0]));
      if (nl == 0) continue;  // comments, declarations: not elements
      if (skip_level > 0) {
        // Other names are ignored while skipping, so their missing or extra closing tags do not
        // matter. With a hidden div around another div the level goes 1, 2, 1, 0.
        if (name_is(name, skip_name)) {
          if (!closing && !is_void && !self_closing) ++skip_level;
          if (closing) --skip_level;
        }
        continue;
      }
      if (!closing) {
        bool starts_skip = name_in(name, kSkipped, sizeof(kSkipped) / sizeof(kSkipped[0]));
        // The final '/' is left out so that a bare hidden attribute just before it still ends at
        // the end of the text.
        bool hidden = !starts_skip && hides(tag, self_closing ? tn - 1 : tn, name_start);
        if (starts_skip && !self_closing && (name_is(name, "script") || name_is(name, "style"))) {
          // Raw text: a '<' inside is not a tag, so jump to the closing tag.
          i = raw_text_end(src, n, i, name, nl);
          continue;
        }
        if ((starts_skip || hidden) && !is_void && !self_closing) {
          // Both buffers have 20 bytes and nl is at most 19, so the name and its NUL fit.
          std::memcpy(skip_name, name, nl + 1);
          skip_level = 1;
          continue;
        }
        // A hidden element without content needs no skip, but it must not write its own line break
        // or rule.
        if (hidden) continue;
      }
      bool ok = true;
      if (name_is(name, "a")) {
        if (!closing) {
          const char* href = nullptr;
          size_t hn = 0;
          href_of(tag + p, tn - p, &href, &hn);
          c.link_begin(hn < 256 ? href : nullptr, hn);
        } else {
          ok = c.link_end();
        }
      }
      int delta = closing ? -1 : 1;
      auto bump = [&](int& v) {
        if (delta > 0)
          ++v;
        else
          dec(v);
      };
      if (name_is(name, "b") || name_is(name, "strong")) bump(c.strong);
      if (name_is(name, "i") || name_is(name, "em")) bump(c.em);
      if (name_is(name, "u")) bump(c.underline);
      if (name_is(name, "code") || name_is(name, "pre")) bump(c.code);
      // The length test keeps "hr" and longer names beginning with 'h' from being taken as
      // headings.
      const bool heading = nl == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
      if (ok && heading) {
        // The line break comes before the level changes, so on opening it keeps the outer style.
        ok = c.newline_if_needed();
        c.heading = closing ? 0 : name[1] - '0';
      }
      // Applies to opening and closing tags alike. In "a <br/> b" the break follows "a " and the
      // next blank is then dropped, giving "a \nb".
      if (ok && (name_is(name, "br") || name_is(name, "p") || name_is(name, "div") || name_is(name, "li") ||
                 name_is(name, "tr") || name_is(name, "pre")))
        ok = c.newline_if_needed();
      if (ok && !closing && name_is(name, "hr")) ok = c.blank_line() && c.append(kRuleDashes) && c.blank_line();
      if (ok && closing &&
          (name_is(name, "p") || name_is(name, "pre") || name_is(name, "ul") || name_is(name, "ol") ||
           name_is(name, "table") || heading))
        ok = c.blank_line();
      if (ok && !closing && name_is(name, "li")) ok = c.append("\xE2\x80\xA2 ");
      // Two spaces go in at both ends of a cell, so neighbours are four apart: cells 1 and 2 give
      // "  1    2  ".
      if (ok && (name_is(name, "td") || name_is(name, "th"))) ok = c.append("  ");
      if (!ok) return false;
      continue;
    }
    if (skip_level > 0) {
      ++i;
      continue;
    }
    if (ch == '&') {
      // Looks for the ';' within 48 bytes and before any whitespace. Without one, as in "& z", the
      // '&' is copied as an ordinary character below.
      size_t k = i + 1;
      while (k < n && k - i <= 48 && src[k] != ';' && !is_space((unsigned char)src[k])) ++k;
      if (k < n && k - i <= 48 && src[k] == ';') {
        if (!c.entity(src + i, k - i + 1)) return false;
        i = k + 1;
        continue;
      }
    }
    bool ok;
    if (ch == '\0')
      ok = c.append(kReplacement);
    else if (c.code > 0)
      ok = c.raw(src + i, 1);
    else if (is_space(ch))
      ok = (c.length > 0 && !is_space((unsigned char)c.text[c.length - 1])) ? c.raw(" ", 1) : true;
    else
      ok = c.raw(src + i, 1);
    // UTF-8 characters pass a byte at a time. Their bytes stay in order and share one style, since
    // only tags change it.
    if (!ok) return false;
    ++i;
  }
  return !c.failed;
}

}  // namespace

int kwix_body_format(const uint8_t* doc, size_t length) {
  if (!doc || length < 2) return KWIX_BODY_NATIVE;
  // The pair count is stored low byte first: bytes 1, 0 mean one pair.
  uint32_t count = doc[0] | (doc[1] << 8);
  size_t at = 2;
  int format = -1;
  bool envelope = false;
  for (uint32_t i = 0; i < count; ++i) {
    // Neither subtraction can wrap, because each pair is checked to fit before at moves past it.
    if (length - at < 2) return KWIX_BODY_FORMAT_UNREADABLE;
    uint8_t key = doc[at], len = doc[at + 1];
    if (length - at - 2 < len) return KWIX_BODY_FORMAT_UNREADABLE;
    if (key == KWIX_KEY_BODY_FORMAT) {
      if (format >= 0 || len != 1) return KWIX_BODY_FORMAT_UNREADABLE;
      format = doc[at + 2];
    }
    if (key == KWIX_KEY_ENVELOPE_HEADER || key == KWIX_KEY_ENVELOPE_CHUNK) envelope = true;
    at += 2 + (size_t)len;
  }
  // In an envelope the outer pairs do not decide; the document has to be decoded to learn the
  // inner format.
  if (!envelope) return format < 0 ? KWIX_BODY_NATIVE : format;
  KwixArena arena;
  if (kwix_arena_init(&arena, kBodyArenaBytes) != KWIX_OK) return KWIX_BODY_FORMAT_UNREADABLE;
  KwixDocument d;
  int result = KWIX_BODY_FORMAT_UNREADABLE;
  if (kwix_decode(doc, length, nullptr, &d, &arena) == KWIX_OK) {
    // The value used when the decoded meta names no format: plain if the outer projection is
    // shown, native otherwise.
    result = d.outer_projection ? KWIX_BODY_PLAIN : KWIX_BODY_NATIVE;
    for (uint32_t i = 0; i < d.meta.count; ++i) {
      const KwixMetaPair& p = d.meta.pairs[i];
      if (p.key != KWIX_KEY_BODY_FORMAT) continue;
      result = p.length == 1 ? (int)p.value[0] : (int)KWIX_BODY_FORMAT_UNREADABLE;
    }
  }
  kwix_arena_free(&arena);
  return result;
}

namespace {

// Logs whether older clients see the same text as the inner document shows.
void compare_projection(const KwixDocument& d, const char* text, size_t length, KwixArena* arena) {
  // Compares the text older clients get with the text shown here. Markdown and HTML are first
  // re-encoded, converted and read back, since their source is not what the reader sees. The
  // outcome is only logged; the caller's result does not depend on it.
  uint8_t format = 0;
  int32_t present = 0;
  KwixSlice outer = d.outer_body;
  std::string shown(text, length);
  for (uint32_t i = 0; i < d.meta.count; ++i)
    if (d.meta.pairs[i].key == KWIX_KEY_BODY_FORMAT && d.meta.pairs[i].length == 1) {
      format = d.meta.pairs[i].value[0];
      present = 1;
    }
  if (present && (format == KWIX_BODY_MARKDOWN || format == KWIX_BODY_HTML)) {
    KwixSlice inner = {nullptr, 0};
    uint8_t* converted = nullptr;
    size_t converted_length = 0;
    char* converted_text = nullptr;
    size_t converted_text_length = 0;
    char ignored[128];
    // Each step needs the one before, so the first failure skips the rest. The pointers begin as
    // null, which lets both free calls run in either case.
    bool ok = kwix_encode_compressed(&d, arena, &inner) == KWIX_OK &&
              kwix_convert_body_format(inner.data, (size_t)inner.length, &converted, &converted_length) &&
              kwix_document_body_text(converted, converted_length, &converted_text, &converted_text_length, ignored,
                                      sizeof(ignored)) == KWIX_BODY_TEXT_READABLE;
    if (ok) shown.assign(converted_text, converted_text_length);
    std::free(converted);
    std::free(converted_text);
    if (!ok) {
      log_info(LOG_GEN, "Ombrix envelope: projection comparison unavailable");
      return;
    }
  }
  // The lengths are compared first, and memcmp is left out for an empty text, whose pointer may be
  // null.
  if (shown.size() != outer.length || (outer.length && std::memcmp(shown.data(), outer.data, outer.length) != 0))
    log_info(LOG_GEN, "Ombrix envelope: shown differently to older clients");
}

}  // namespace

int kwix_document_body_text(const uint8_t* document, size_t length, char** out_text, size_t* out_length, char* message,
                            size_t message_size) {
  // Cleared before any check, so a caller may free the text even after a failure.
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (!document || length == 0 || length > kDocumentMax || !out_text || !out_length) return KWIX_BODY_TEXT_FAILED;
  KwixArena arena;
  if (kwix_arena_init(&arena, kBodyArenaBytes) != KWIX_OK) return KWIX_BODY_TEXT_FAILED;
  int result = KWIX_BODY_TEXT_FAILED;
  const char* text = nullptr;
  size_t text_length = 0;
  KwixDocument d;
  KwixStatus st = kwix_decode(document, length, nullptr, &d, &arena);
  if (st != KWIX_OK) {
    // Asked before the status is considered: a document that is both encrypted and of a newer
    // version gets the encryption notice.
    if (kwix_has_shared_secret(document, length) == 1) {
      text = KWIX_MSG_ENCRYPTED_BODY;
      result = KWIX_BODY_TEXT_NOTICE;
    } else if (st == KWIX_NONZERO_LOGIC || st == KWIX_UNSUPPORTED_COMPRESSION || st == KWIX_UNSUPPORTED_VERSION ||
               st == KWIX_UNSUPPORTED_FEATURE) {
      text = KWIX_MSG_NEWER_BODY;
      result = KWIX_BODY_TEXT_NOTICE;
    }
    if (text) text_length = std::strlen(text);
  } else {
    if (d.outer_projection)
      log_info(LOG_GEN,
               "Ombrix envelope: inner document invalid, unsupported or failed integrity; showing outer projection");
    if (kwix_has_shared_secret(document, length) == 1) {
      text = KWIX_MSG_ENCRYPTED_BODY;
      text_length = std::strlen(text);
      result = KWIX_BODY_TEXT_NOTICE;
    } else if (d.text_parsed) {
      if (d.version == KWIX_VERSION_V1) {
        KwixSlice plain = {nullptr, 0};
        // Style or resource sections that did not parse make the whole body fail, even if its text
        // could be read.
        if (d.styles_parsed && (d.resources_raw.length == 0 || d.resources_parsed) &&
            kwix_text_to_plain(d.text_raw.data, (size_t)d.text_raw.length, &arena, &plain) == KWIX_OK) {
          text = (const char*)plain.data;
          text_length = (size_t)plain.length;
          // An empty body is a readable result, so it needs a pointer of its own rather than null.
          if (!text) text = "";
          result = KWIX_BODY_TEXT_READABLE;
        }
      } else if (d.version == KWIX_VERSION_V0) {
        // The first byte of the section is not part of the text, so the start moves up by one and
        // the length down by one.
        text = (const char*)d.text_raw.data + 1;
        text_length = (size_t)d.text_raw.length - 1;
        result = KWIX_BODY_TEXT_READABLE;
      }
      if (result == KWIX_BODY_TEXT_READABLE && d.from_envelope) compare_projection(d, text, text_length, &arena);
    }
  }
  // The text may still point into the arena or the document, so it is copied before the arena is
  // freed. A failed copy turns the result into a failure with the usual message.
  if (result != KWIX_BODY_TEXT_FAILED) {
    *out_text = dup_text(text, text_length);
    if (*out_text)
      *out_length = text_length;
    else
      result = KWIX_BODY_TEXT_FAILED;
  }
  if (result == KWIX_BODY_TEXT_FAILED) set_message(message, message_size, KWIX_MSG_INVALID_DOCUMENT);
  kwix_arena_free(&arena);
  return result;
}

int kwix_convert_body_format(const uint8_t* document, size_t length, uint8_t** out, size_t* out_length) {
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!document || length < 2 || !out || !out_length) return 0;
  const int format = kwix_body_format(document, length);
  // Other values go on, including 255 for an unreadable format, which takes the default case
  // below.
  if (format == KWIX_BODY_NATIVE) return 0;
  char* source = nullptr;
  size_t source_length = 0;
  char ignored[128];
  // A notice counts as failure here, so the encryption or newer-version text is never turned into
  // a document.
  if (kwix_document_body_text(document, length, &source, &source_length, ignored, sizeof(ignored)) !=
      KWIX_BODY_TEXT_READABLE) {
    std::free(source);
    return 0;
  }
  // The converter relies on starting from zero: empty text, no open elements and failed not set.
  BodyConverter* c = (BodyConverter*)std::calloc(1, sizeof(BodyConverter));
  if (!c) {
    std::free(source);
    return 0;
  }
  compose_styles_init(&c->styles);
  c->styles.no_auto_format = 1;
  bool ok;
  switch (format) {
    case KWIX_BODY_PLAIN:
      c->styles.body_format = KWIX_BODY_PLAIN;
      ok = c->append_source(source, source_length);
      break;
    case KWIX_BODY_MARKDOWN:
      ok = convert_markdown(*c, source, source_length);
      break;
    case KWIX_BODY_HTML:
      ok = convert_html(*c, source, source_length);
      break;
    default:
      // The source follows the note unparsed, so no content is lost when the format is unknown.
      ok = c->raw(KWIX_MSG_UNSUPPORTED_FORMAT) && c->append_source(source, source_length);
      break;
  }
  int result = 0;
  // Trailing line breaks left by closing blocks are removed here, after they have already counted
  // towards the text limit.
  if (ok) {
    while (c->length > 0 && c->text[c->length - 1] == '\n') c->text[--c->length] = '\0';
    char message[128] = "";
    result = compose_build_kwix("", c->text, &c->styles, out, out_length, message, sizeof(message));
  }
  std::free(c);
  std::free(source);
  return result;
}
