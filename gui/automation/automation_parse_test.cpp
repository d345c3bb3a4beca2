/*
 * Pins the messages, limits and output fields of automation_parse_command and automation_parse_key
 * with GoogleTest. The larger sets of cases sit in tables: a row holds an input and what must come
 * back, and for command lines parse() runs it and gathers the outcome in a Parsed. Refusals are
 * compared by their whole message, so a change of wording in the parser has to be matched here.
 * The other tests probe number and size limits and the handling of null or tiny buffers. No state
 * is carried from one test to the next.
 */
#include "gui/automation/automation_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Holds the error as a string, so a result outlives the stack buffer inside parse().
struct Parsed {
  int32_t ok;
  AutomationCommand command;
  std::string error;
};

Parsed parse(const std::string& line) {
  Parsed p{};
  // The buffer starts uninitialised, so copying it after a success relies on the parser emptying
  // it first. 512 bytes leaves room for every message compared below.
  char error[512];
  p.ok = automation_parse_command(line.c_str(), &p.command, error, sizeof error);
  p.error = error;
  return p;
}

// Messages shared by several refusal rows; they must match the parser's text byte for byte.
constexpr const char* kPointOnly = "expected: <x> <y> (layout px, as `ids` reports)";
constexpr const char* kResize = "resize: expected integer width 640..7680 and height 480..4320";
constexpr const char* kElement = "expected an element (id, id#N, hit:KIND[:N], text:LABEL) or <x> <y>";
constexpr const char* kWheel = "expected: wheel <x> <y> <delta> | wheel <element> <delta>";
constexpr const char* kDrag = "drag: expected <id> <x2> <y2> or <x1> <y1> <x2> <y2>";
constexpr const char* kKey =
    "key: unknown key (Enter, Esc, Tab, Backspace, Delete, arrows, Home, End, F5, F11, ctrl+a/c/x/v/n/f/r, "
    "ctrl+enter ...)";
// A printf format with exactly one %s, which unknown() fills; a second conversion would read an
// argument that is not passed.
constexpr const char* kUnknown =
    "unknown command '%s' (ids, click, drag, zoom, dclick, rclick, hover, wheel, type, key, state, shot, wait-idle, "
    "close, resize, quit)";

// Builds the message for a word that is echoed back. The 32-byte word in the table gets the bare
// "unknown command" instead, so that row spells its message out.
std::string unknown(const char* word) {
  char buf[512];
  snprintf(buf, sizeof buf, kUnknown, word);
  return buf;
}

// Several rows sit one step past a limit: 8192 bytes against a line maximum of 8191, width 639
// against 640, 600001 ms against 600000, and a 256-byte element against a 256-byte field that also
// needs its terminator. Eight times "control+" and an "a" make 8*8+1 = 65 bytes, over the 63 a
// chord may have. "STATE x" shows that the message repeats the word as typed, and "drag 1 2 3"
// that three numbers are not taken as an id and an end point.
TEST(AutomationParse, RefusalsCarryTheirMessages) {
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "empty command"},
      {" \t\r\n", "empty command"},
      {std::string(8192, 'x'), "command longer than 8191 bytes"},
      {std::string(32, 'x'), "unknown command"},
      {"clack 1 2", unknown("clack")},
      {"ids now", "ids takes no arguments"},
      {"STATE x", "STATE takes no arguments"},
      {"quit 1", "quit takes no arguments"},
      {"click-xy dest#3", kPointOnly},
      {"rclick-xy 1", kPointOnly},
      {"tclick-xy 1 2 3", kPointOnly},
      {"resize 800 600.5", kResize},
      {"resize 639 600", kResize},
      {"resize 7681 600", kResize},
      {"resize 800 479", kResize},
      {"resize 800", kResize},
      {"resize 800 600 1", kResize},
      {"zoom bigger", "zoom: expected in, out, or reset"},
      {"zoom", "zoom: expected in, out, or reset"},
      {"click", kElement},
      {"click   ", kElement},
      {"hover " + std::string(256, 'e'), "element reference too long"},
      {"wheel dest", kWheel},
      {"wheel dest x", kWheel},
      {"wheel " + std::string(256, 'e') + " 3", "element reference too long"},
      {"key ctrl+", kKey},
      {"key alt+a", kKey},
      {"key q", kKey},
      {"key", kKey},
      {"key control+control+control+control+control+control+control+control+a", kKey},
      {"type", "type: no text"},
      {"type ", "type: no text"},
      {"type \r\n", "type: no text"},
      {"shot", "shot: no path"},
      {"shot --overwrite", "shot: no path"},
      {"shot .png", "shot: the path must end in .png or .bmp"},
      {"shot a.jpg", "shot: the path must end in .png or .bmp"},
      {"wait-idle 600001", "wait-idle: timeout must be 0..600000 ms"},
      {"wait-idle -1", "wait-idle: timeout must be 0..600000 ms"},
      {"wait-idle soon", "wait-idle: timeout must be 0..600000 ms"},
      {"wait-idle 1 2", "wait-idle takes one optional timeout in ms"},
      {"drag 1 2 3", kDrag},
      {"drag a 1", kDrag},
      {"drag a b 1 2", kDrag},
      {"wdrag 1 2 3 4 5", kDrag},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.line);
    EXPECT_EQ(0, p.ok) << c.line;
    EXPECT_EQ(c.error, p.error) << c.line.substr(0, 40);
    // A refused line must also leave kind at AUTOMATION_NONE, so a caller that looks only at the
    // command finds nothing to run.
    EXPECT_EQ(0, p.command.kind) << c.line.substr(0, 40);
  }
}

// Unused fields are listed as zero or empty, so a value stored in the wrong field fails too. Two
// valid numbers make a point, but "click 10 abc" and "click 1e8 2" (100,000,000 is out of range)
// become element text. For "wheel" the last word is the delta: "wheel 1 2" turns the wheel by 2
// over the element "1".
TEST(AutomationParse, CommandsAndTheirFields) {
  // Blanks are treated per command. "type" drops one blank after the word and the line ending but
  // keeps the rest, so two blanks before "word" yield " word"; "click" and "shot" trim both ends.
  // "--overwrite.png" is a path because the flag counts only as a whole word.
  const struct {
    std::string line;
    int32_t kind;
    int32_t has_point;
    float x, y, x2, y2, value;
    std::string element;
    std::string text;
  } cases[] = {
      {"ids", AUTOMATION_IDS, 0, 0, 0, 0, 0, 0, "", ""},
      {"IDS", AUTOMATION_IDS, 0, 0, 0, 0, 0, 0, "", ""},
      {"  sTaTe \r\n", AUTOMATION_STATE, 0, 0, 0, 0, 0, 0, "", ""},
      {"Close", AUTOMATION_CLOSE, 0, 0, 0, 0, 0, 0, "", ""},
      {"MAXIMIZE", AUTOMATION_MAXIMIZE, 0, 0, 0, 0, 0, 0, "", ""},
      {"Quit", AUTOMATION_QUIT, 0, 0, 0, 0, 0, 0, "", ""},
      {"Click 10 20.5", AUTOMATION_CLICK, 1, 10, 20.5f, 0, 0, 0, "", ""},
      {"click dest#3", AUTOMATION_CLICK, 0, 0, 0, 0, 0, 0, "dest#3", ""},
      {"click  text:Send now \t", AUTOMATION_CLICK, 0, 0, 0, 0, 0, 0, "text:Send now", ""},
      {"click 10 abc", AUTOMATION_CLICK, 0, 0, 0, 0, 0, 0, "10 abc", ""},
      {"click 1e8 2", AUTOMATION_CLICK, 0, 0, 0, 0, 0, 0, "1e8 2", ""},
      {"DCLICK 1e2 -3", AUTOMATION_DCLICK, 1, 100, -3, 0, 0, 0, "", ""},
      {"tclick hit:row:2", AUTOMATION_TCLICK, 0, 0, 0, 0, 0, 0, "hit:row:2", ""},
      {"rclick-xy 5 6", AUTOMATION_RCLICK, 1, 5, 6, 0, 0, 0, "", ""},
      {"Click-XY 7 8", AUTOMATION_CLICK, 1, 7, 8, 0, 0, 0, "", ""},
      {"hover send", AUTOMATION_HOVER, 0, 0, 0, 0, 0, 0, "send", ""},
      {"hover " + std::string(255, 'e'), AUTOMATION_HOVER, 0, 0, 0, 0, 0, 0, std::string(255, 'e'), ""},
      {"wheel 1 2 -120", AUTOMATION_WHEEL, 1, 1, 2, 0, 0, -120, "", ""},
      {"wheel 1 2", AUTOMATION_WHEEL, 0, 0, 0, 0, 0, 2, "1", ""},
      {"wheel msg list -3", AUTOMATION_WHEEL, 0, 0, 0, 0, 0, -3, "msg list", ""},
      {"zoom IN", AUTOMATION_ZOOM, 0, 0, 0, 0, 0, 1, "", ""},
      {"zoom Out", AUTOMATION_ZOOM, 0, 0, 0, 0, 0, -1, "", ""},
      {"zoom reset", AUTOMATION_ZOOM, 0, 0, 0, 0, 0, 0, "", ""},
      {"type  word", AUTOMATION_TYPE, 0, 0, 0, 0, 0, 0, "", " word"},
      {"type\tin  two\r\n", AUTOMATION_TYPE, 0, 0, 0, 0, 0, 0, "", "in  two"},
      {"TYPE a \t", AUTOMATION_TYPE, 0, 0, 0, 0, 0, 0, "", "a \t"},
      {"shot a.PNG", AUTOMATION_SHOT, 0, 0, 0, 0, 0, 0, "", "a.PNG"},
      {"shot  /tmp/x y.bmp ", AUTOMATION_SHOT, 0, 0, 0, 0, 0, 0, "", "/tmp/x y.bmp"},
      {"shot --OVERWRITE out.png", AUTOMATION_SHOT, 0, 0, 0, 0, 0, 0, "", "out.png"},
      {"shot --overwrite.png", AUTOMATION_SHOT, 0, 0, 0, 0, 0, 0, "", "--overwrite.png"},
      {"drag 1 2 3 4", AUTOMATION_DRAG, 1, 1, 2, 3, 4, 0, "", ""},
      {"WDRAG list_splitter 300 4", AUTOMATION_WDRAG, 0, 0, 0, 300, 4, 0, "list_splitter", ""},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.line);
    // ASSERT ends the test at the first refused line, as the field checks below would say nothing
    // useful about it.
    ASSERT_EQ(1, p.ok) << c.line << ": " << p.error;
    EXPECT_EQ("", p.error);
    const AutomationCommand& m = p.command;
    EXPECT_EQ(c.kind, m.kind) << c.line;
    EXPECT_EQ(c.has_point, m.has_point) << c.line;
    EXPECT_FLOAT_EQ(c.x, m.x) << c.line;
    EXPECT_FLOAT_EQ(c.y, m.y) << c.line;
    EXPECT_FLOAT_EQ(c.x2, m.x2) << c.line;
    EXPECT_FLOAT_EQ(c.y2, m.y2) << c.line;
    EXPECT_FLOAT_EQ(c.value, m.value) << c.line;
    EXPECT_EQ(c.element, m.element) << c.line;
    EXPECT_EQ(c.text, m.text) << c.line;
  }
}

TEST(AutomationParse, NumbersSizesAndFlags) {
  // Both ends of the accepted range; the refusal table has 639, 7681 and 479 just outside it.
  Parsed p = parse("resize 640 480");
  ASSERT_EQ(1, p.ok);
  EXPECT_EQ(640, p.command.width);
  EXPECT_EQ(480, p.command.height);
  p = parse("Resize 7680 4320");
  ASSERT_EQ(1, p.ok);
  EXPECT_EQ(7680, p.command.width);
  EXPECT_EQ(4320, p.command.height);

  // Without an argument the default applies, whereas an explicit 0 is kept and not mistaken for an
  // absent one.
  EXPECT_EQ(10000, parse("wait-idle").command.wait_ms);
  EXPECT_EQ(0, parse("wait-idle 0").command.wait_ms);
  EXPECT_EQ(600000, parse("WAIT-IDLE 600000").command.wait_ms);

  EXPECT_EQ(1, parse("shot --overwrite a.bmp").command.overwrite);
  EXPECT_EQ(0, parse("shot a.bmp").command.overwrite);

  // A number is at most 63 bytes, parses whole, and lies within +-10,000,000.
  EXPECT_EQ(1, parse("click 10000000 -10000000").command.has_point);
  // has_point is the probe here: it stays 0 when either word fails as a number.
  EXPECT_EQ(0, parse("click 10000001 0").command.has_point);
  EXPECT_EQ(0, parse("click nan 0").command.has_point);
  EXPECT_EQ(0, parse("click 5px 0").command.has_point);
  // 63 zeros and a 1 make 64 bytes, one too many although the value is just 1; with 62 zeros the
  // word has 63 bytes and passes.
  EXPECT_EQ(0, parse("click " + std::string(63, '0') + "1 0").command.has_point);
  EXPECT_EQ(1, parse("click " + std::string(62, '0') + "1 0").command.has_point);

  // "type" keeps the text as written: 8,186 bytes after the word and a blank.
  const std::string text(8186, 't');
  // "type " takes 5 bytes, and 5 + 8186 = 8191, the longest line accepted.
  p = parse("type " + text);
  ASSERT_EQ(1, p.ok);
  EXPECT_EQ(text, p.command.text);
}

TEST(AutomationParse, ErrorBufferAndOutputHandling) {
  AutomationCommand m{};
  EXPECT_EQ(0, automation_parse_command(nullptr, &m, nullptr, 0));
  char small[8];
  // Eight bytes hold seven characters and the terminator, so the message is cut to "zoom: e".
  EXPECT_EQ(0, automation_parse_command("zoom far", &m, small, sizeof small));
  EXPECT_STREQ("zoom: e", small);
  char untouched[4] = "abc";
  // With size 0 the buffer must not even be emptied.
  EXPECT_EQ(0, automation_parse_command("zoom far", &m, untouched, 0));
  EXPECT_STREQ("abc", untouched);
  char error[64] = "old";
  // A success clears the text left by an earlier call.
  EXPECT_EQ(1, automation_parse_command("ids", &m, error, sizeof error));
  EXPECT_STREQ("", error);
  EXPECT_EQ(0, automation_parse_command("ids", nullptr, error, sizeof error));
}

// Key codes are plain numbers here, so renumbering them breaks the test. Modifier 3 is control (1)
// plus shift (2). The longest accepted row is 7*8 + 6 + 1 = 63 bytes, exactly the limit, and its
// repeated control sets the same bit again.
TEST(AutomationParse, KeyChords) {
  const struct {
    const char* chord;
    int32_t ok, key, modifiers;
  } cases[] = {
      {"ctrl+shift+a", 1, 10, 3},
      {"Control+Enter", 1, 7, 1},
      {"SHIFT+tab", 1, 9, 2},
      {"return", 1, 7, 0},
      {"Esc", 1, 8, 0},
      {"escape", 1, 8, 0},
      {"backspace", 1, 1, 0},
      {"DEL", 1, 2, 0},
      {"delete", 1, 2, 0},
      {"left", 1, 3, 0},
      {"right", 1, 4, 0},
      {"up", 1, 14, 0},
      {"down", 1, 15, 0},
      {"home", 1, 5, 0},
      {"end", 1, 6, 0},
      {"ctrl+c", 1, 11, 1},
      {"ctrl+x", 1, 12, 1},
      {"ctrl+v", 1, 13, 1},
      {"ctrl+n", 1, 16, 1},
      {"ctrl+f", 1, 17, 1},
      {"ctrl+r", 1, 18, 1},
      {"F5", 1, 100, 0},
      {"f11", 1, 101, 0},
      {"  ctrl+a  ", 1, 10, 1},
      {"ctrl+", 0, 0, 0},
      {"+", 0, 0, 0},
      {"alt+a", 0, 0, 0},
      {"ctrl++a", 0, 0, 0},
      {"b", 0, 0, 0},
      {"", 0, 0, 0},
      {"f12", 0, 0, 0},
      {"control+control+control+control+control+control+control+shift+a", 1, 10, 3},  // 63 bytes
  };
  for (const auto& c : cases) {
    // No row expects -1, so an output left unwritten cannot pass for a 0.
    int32_t key = -1, modifiers = -1;
    EXPECT_EQ(c.ok, automation_parse_key(c.chord, &key, &modifiers)) << c.chord;
    // What a refused chord leaves in the outputs is not pinned.
    if (!c.ok) continue;
    EXPECT_EQ(c.key, key) << c.chord;
    EXPECT_EQ(c.modifiers, modifiers) << c.chord;
  }
  EXPECT_EQ(0, automation_parse_key(nullptr, nullptr, nullptr));

  // The same chord as a full command must reach the command's own key and modifiers.
  const Parsed p = parse("key ctrl+shift+a");
  ASSERT_EQ(1, p.ok);
  EXPECT_EQ(AUTOMATION_KEY, p.command.kind);
  EXPECT_EQ(10, p.command.key);
  EXPECT_EQ(3, p.command.modifiers);
}

}  // namespace
