/*
 * Checks the compose functions by running text and a ComposeStyles record through the builder,
 * decoding the result and comparing its items as a compact string. The style tests instead apply
 * changes and edits straight to a record and read its tables back. Further tests cover the size
 * limits of file reading and the contrast adjustment of a finished document. Decoded documents use
 * memory of the test's arena and may point into the encoded bytes, so both must outlive every look
 * at a document.
 */
#include "kwix/kwix_compose.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_resources.h"
#include "kwix/kwix_writer.h"
#include "testing/fs_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns an arena for the length of a test. The overloaded operator& yields the inner KwixArena, so
// &arena can be passed straight to the library calls.
struct Arena {
  KwixArena a;
  Arena() { kwix_arena_init(&a, 1 << 16); }
  ~Arena() { kwix_arena_free(&a); }
  KwixArena* operator&() { return &a; }
};

// Runs compose_styles_init, which leaves one entry in the style table, so a test sets just the
// fields it is about.
std::unique_ptr<ComposeStyles> fresh() {
  auto cs = std::make_unique<ComposeStyles>();
  compose_styles_init(cs.get());
  return cs;
}

// A temporary folder whose write() returns the written file's path.
struct TempDir {
  // Must stay above path, whose initialiser calls dir.path(); members are initialised in the order
  // of their declaration.
  TestDir dir{"kwix_compose"};
  std::string path = dir.path();
  std::string write(const std::string& name, const Bytes& data) const {
    test_write_file(dir.file(name), data);
    return dir.file(name);
  }
};

// The eight signature bytes and then filler, so the size is 8 + extra: 28 bytes by default.
// Nothing after the signature is real image data.
Bytes png(size_t extra = 20) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  b.resize(8 + extra, 0x42);
  return b;
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Here size is the whole length, tag included: truetype(11) is 11 bytes with a right tag and is
// refused for its length alone.
Bytes truetype(size_t size = 64) {
  Bytes b = {0x00, 0x01, 0x00, 0x00};
  b.resize(size, 0x11);
  return b;
}

// Builds and decodes; the document lives in `arena` (and `keep`).
struct Built {
  int ok = 0;
  std::string message;
  Bytes bytes;
  KwixDocument doc{};
};
// Runs the builder and, on success, decodes its output into the arena. On failure doc stays zeroed
// and message holds the builder's sentence.
Built build(const std::string& subject, const std::string& text, const ComposeStyles* cs, KwixArena* arena) {
  Built r;
  uint8_t* out = nullptr;
  size_t n = 0;
  // Starts as "x" so that an empty message after a build shows that the builder cleared it.
  char msg[128] = "x";
  r.ok = compose_build_kwix(subject.c_str(), text.c_str(), cs, &out, &n, msg, sizeof(msg));
  r.message = msg;
  if (r.ok) {
    // The builder hands over a heap buffer that the caller frees, so the bytes are copied before
    // the free and decoded from the copy.
    r.bytes.assign(out, out + n);
    std::free(out);
    // EXPECT, not ASSERT: a failing ASSERT does a bare return, which does not compile in a
    // function that returns a value.
    EXPECT_EQ(kwix_decode(r.bytes.data(), r.bytes.size(), nullptr, &r.doc, arena), KWIX_OK);
  }
  // A move of the vector keeps its heap buffer, so slices of doc that point into bytes stay valid
  // in the caller.
  return r;
}

// The items as a compact string: runs in quotes, codes by name.
std::string shape(const KwixDocument& doc) {
  std::string s;
  for (uint32_t i = 0; i < doc.text.count; ++i) {
    const KwixTextItem& it = doc.text.items[i];
    switch (it.type) {
      case KWIX_ITEM_RUN:
        s += "'" + std::string((const char*)it.data.data, it.data.length) + "'";
        break;
      case KWIX_ITEM_PUSH:
        s += "S" + std::to_string(it.index);
        break;
      case KWIX_ITEM_POP:
        s += "/S";
        break;
      case KWIX_ITEM_OPEN:
        s += "LI";
        break;
      case KWIX_ITEM_CLOSE:
        s += "/LI";
        break;
      case KWIX_ITEM_LINK_START:
        // The address starts after the first two bytes of the item's data, so a link item must
        // hold at least two.
        s += "<" + std::string((const char*)it.data.data + 2, it.data.length - 2) + ">";
        break;
      case KWIX_ITEM_LINK_END:
        s += "</>";
        break;
      case KWIX_ITEM_IMAGE:
        s += "I" + std::to_string(it.index);
        break;
      default:
        s += "?";
        break;
    }
    // The space follows the last item too, which is why the expected strings end in one and an
    // empty document gives "".
    s += " ";
  }
  return s;
}

TEST(ComposeStyles, ApplyDerivesAndReusesEntries) {
  auto cs = fresh();
  // An entry is eight bytes: the font in 0 and 1, low byte first, the size in 2, the flags in 3
  // and the colour in 4 and 5, low byte first.
  EXPECT_EQ(cs->style_count, 1);
  EXPECT_EQ(cs->styles[0][2], 16);
  EXPECT_EQ(cs->styles[0][4], 17);
  ASSERT_EQ(compose_styles_apply(cs.get(), 2, 5, COMPOSE_CHANGE_BOLD), 1);
  EXPECT_EQ(cs->style_count, 2);
  EXPECT_EQ(cs->styles[1][3], COMPOSE_FLAG_BOLD);
  EXPECT_EQ(cs->char_style[1], 0);
  EXPECT_EQ(cs->char_style[2], 1);
  EXPECT_EQ(cs->char_style[4], 1);
  // Ranges are half open: 2 to 5 styles the characters 2, 3 and 4.
  EXPECT_EQ(cs->char_style[5], 0);
  // Bold again on the same range goes back to entry 0.
  ASSERT_EQ(compose_styles_apply(cs.get(), 2, 5, COMPOSE_CHANGE_BOLD), 1);
  EXPECT_EQ(cs->style_count, 2);
  EXPECT_EQ(cs->char_style[3], 0);
  // Size: 16 -> ... -> 24 -> 12; colour cycle.
  int sizes[] = {18, 20, 22, 24, 12};
  // An empty range changes current_style, so each call steps on from the result of the one before.
  for (int want : sizes) {
    ASSERT_EQ(compose_styles_apply(cs.get(), 0, 0, COMPOSE_CHANGE_SIZE), 1);
    EXPECT_EQ(cs->styles[cs->current_style][2], want);
  }
  // The default colour is 17, so the cycle is back at its start after three steps.
  uint16_t colours[] = {31, 0xF800, 17};
  for (uint16_t want : colours) {
    ASSERT_EQ(compose_styles_apply(cs.get(), 0, 0, COMPOSE_CHANGE_COLOUR), 1);
    const uint8_t* e = cs->styles[cs->current_style];
    EXPECT_EQ((uint16_t)(e[4] | (e[5] << 8)), want);
  }
  // Font: refused without a font file, toggles with one.
  EXPECT_EQ(compose_styles_apply(cs.get(), 0, 1, COMPOSE_CHANGE_FONT), 0);
  std::strcpy(cs->font_path, "/x/font.ttf");
  ASSERT_EQ(compose_styles_apply(cs.get(), 0, 1, COMPOSE_CHANGE_FONT), 1);
  const uint8_t* e = cs->styles[cs->char_style[0]];
  EXPECT_EQ((uint16_t)(e[0] | (e[1] << 8)), COMPOSE_FONT_EMBEDDED);
  // Refused in turn: change code 6, a range that ends before it starts, and an end of 16384, where
  // 16383 is the longest text the build tests accept.
  EXPECT_EQ(compose_styles_apply(cs.get(), 0, 1, 6), 0);
  EXPECT_EQ(compose_styles_apply(cs.get(), 3, 2, COMPOSE_CHANGE_BOLD), 0);
  EXPECT_EQ(compose_styles_apply(cs.get(), 0, 16384, COMPOSE_CHANGE_BOLD), 0);
}

TEST(ComposeStyles, FullTableRefusesNewEntriesButReusesOld) {
  auto cs = fresh();
  // The copies keep the flags of entry 0, and the sizes run from 31 to 92, so neither a bold entry
  // nor one of size 18 exists to be reused.
  for (int i = 1; i < 63; ++i) {
    std::memcpy(cs->styles[i], cs->styles[0], 8);
    cs->styles[i][2] = (uint8_t)(30 + i);  // distinct sizes
  }
  cs->style_count = 63;
  ComposeStyles before = *cs;
  // Bold on size 16 needs an entry that the full table cannot take. The comparison of the whole
  // record then shows that a refusal changes nothing, not even part of the range.
  EXPECT_EQ(compose_styles_apply(cs.get(), 0, 4, COMPOSE_CHANGE_BOLD), 0);
  EXPECT_EQ(std::memcmp(&before, cs.get(), sizeof(before)), 0);
  // Size 16 + 2 = 18 is not in the table either; an uninitialised record starts over.
  cs->style_count = 0;
  // The fresh start leaves entry 0 alone and the size change adds a second, hence 2 and not 64.
  EXPECT_EQ(compose_styles_apply(cs.get(), 0, 4, COMPOSE_CHANGE_SIZE), 1);
  EXPECT_EQ(cs->style_count, 2);
}

// The numbers passed to compose_styles_on_edit are the text length before the edit, its position,
// the length removed and the length added. Added text takes current_style.
TEST(ComposeStyles, EditsMoveStylesAndAnchors) {
  auto cs = fresh();
  compose_styles_apply(cs.get(), 0, 0, COMPOSE_CHANGE_BOLD);  // current style 1
  compose_styles_on_edit(cs.get(), 0, 0, 0, 5);               // "hello", bold
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cs->char_style[i], 1);
  cs->current_style = 0;
  cs->image_count = 3;
  cs->images[0].position = 1;
  cs->images[1].position = 3;
  cs->images[2].position = 5;
  compose_styles_on_edit(cs.get(), 5, 2, 2, 0);  // delete "ll"
  EXPECT_EQ(cs->images[0].position, 1);
  EXPECT_EQ(cs->images[1].position, 2);  // inside the removed range
  EXPECT_EQ(cs->images[2].position, 3);
  // Index 3 lies past the shortened text and falls back to 0, so no old style waits there for
  // later text.
  EXPECT_EQ(cs->char_style[3], 0);
  // The three bold characters move from 0..2 to 2..4, and the first image moves from 1 to 1 + 2 =
  // 3.
  compose_styles_on_edit(cs.get(), 3, 0, 0, 2);  // two plain bytes in front
  EXPECT_EQ(cs->char_style[0], 0);
  EXPECT_EQ(cs->char_style[2], 1);
  EXPECT_EQ(cs->char_style[4], 1);
  EXPECT_EQ(cs->images[0].position, 3);
  // Ignored edits.
  ComposeStyles before = *cs;
  // Ignored in turn: removing 2 at position 4 of a text of 5, a negative position, and an
  // insertion that would take the text to 16384.
  compose_styles_on_edit(cs.get(), 5, 4, 2, 0);
  compose_styles_on_edit(cs.get(), 5, -1, 0, 1);
  compose_styles_on_edit(cs.get(), 16383, 0, 0, 1);
  EXPECT_EQ(std::memcmp(&before, cs.get(), sizeof(before)), 0);
}

TEST(ComposeBuild, StylesListsAndLinksSurviveDecode) {
  Arena arena;
  auto cs = fresh();
  std::string text = "Hi bold\n- one\n- two\nsee https://ex.org/a, then\n";
  compose_styles_apply(cs.get(), 3, 7, COMPOSE_CHANGE_BOLD);
  Built b = build("Subject", text, cs.get(), &arena);
  ASSERT_EQ(b.ok, 1) << b.message;
  EXPECT_EQ(b.message, "");
  ASSERT_TRUE(b.doc.styles_parsed && b.doc.text_parsed);
  EXPECT_EQ(b.doc.compression, KWIX_COMPRESSION_ZLIB);
  // The list marks "- " are gone from the text, and the newline after a list line sits outside its
  // item. The address runs up to the next space, so the comma belongs to it.
  EXPECT_EQ(shape(b.doc),
            "S0 'Hi ' /S S1 'bold' /S S0 '\n' /S LI S0 'one' /S /LI S0 '\n' /S LI S0 'two' /S /LI S0 '\nsee ' "
            "<https://ex.org/a,> 'https://ex.org/a,' </> ' then\n' /S ");
  KwixTextStyle st;
  kwix_text_style_get(&b.doc.styles, 1, &st);
  EXPECT_EQ(st.flags, COMPOSE_FLAG_BOLD);
  uint8_t format = 9;
  int32_t present = 0;
  kwix_meta_compression(&b.doc.meta, &format, &present);
  EXPECT_EQ(present, 1);

  // Re-encoding the decoded document keeps its compression.
  KwixWriteOptions opt;
  kwix_write_options_from(&b.doc, &opt);
  KwixSlice again;
  ASSERT_EQ(kwix_encode(&b.doc, &opt, &arena, &again), KWIX_OK);
  KwixDocument d2;
  ASSERT_EQ(kwix_decode(again.data, again.length, nullptr, &d2, &arena), KWIX_OK);
  EXPECT_EQ(d2.compression, KWIX_COMPRESSION_ZLIB);
  EXPECT_EQ(shape(d2), shape(b.doc));
}

TEST(ComposeBuild, TextRules) {
  Arena arena;
  auto cs = fresh();
  std::string long_addr = "https://" + std::string(248, 'a');  // 256 bytes
  // One rule a row: list marks count in a native body but not in a plain one, CR LF and a lone CR
  // become LF, a 256-byte address stays text, an address straight after a letter is no link, a
  // plain body has no links, and empty text has no items.
  struct Case {
    std::string text;
    uint8_t body_format;
    std::string want;
  } cases[] = {
      {"- item", KWIX_BODY_PLAIN, "S0 '- item' /S "},
      {"- item", KWIX_BODY_NATIVE, "LI S0 'item' /S /LI "},
      {"a\r\nb\rc", KWIX_BODY_NATIVE, "S0 'a\nb\nc' /S "},
      {long_addr, KWIX_BODY_NATIVE, "S0 '" + long_addr + "' /S "},
      {"xhttps://a.b", KWIX_BODY_NATIVE, "S0 'xhttps://a.b' /S "},
      {"http://a.b", KWIX_BODY_PLAIN, "S0 'http://a.b' /S "},
      {"", KWIX_BODY_NATIVE, ""},
  };
  for (const Case& c : cases) {
    cs->body_format = c.body_format;
    Built b = build("s", c.text, cs.get(), &arena);
    ASSERT_EQ(b.ok, 1) << c.text;
    EXPECT_EQ(shape(b.doc), c.want) << c.text;
  }
  cs->body_format = KWIX_BODY_NATIVE;
  // The literal is in two pieces because "\x01b" would be read as the single byte 0x1B.
  EXPECT_EQ(build("s",
                  "a\x01"
                  "b",
                  cs.get(), &arena)
                .message,
            COMPOSE_MSG_INVALID);
  cs->char_style[0] = 1;  // beyond style_count
  EXPECT_EQ(build("s", "ab", cs.get(), &arena).ok, 0);
  // Each bad field gets a good value again before the next field is tried, so a refusal can come
  // just from the field under test.
  cs->char_style[0] = 0;
  EXPECT_EQ(build("s", std::string(16384, 'a'), cs.get(), &arena).message, COMPOSE_MSG_TOO_LONG);
  EXPECT_EQ(build("s", std::string(16383, 'a'), cs.get(), &arena).ok, 1);
  // The limit counts characters: 16,383 of three bytes each are built, one
  // more is too long.
  std::string euros;
  // 16,383 characters make 49,149 bytes, far above the limit if it counted bytes.
  for (int i = 0; i < 16383; i++) euros += "\xE2\x82\xAC";
  EXPECT_EQ(build("s", euros, cs.get(), &arena).ok, 1);
  EXPECT_EQ(build("s", euros + "\xE2\x82\xAC", cs.get(), &arena).message, COMPOSE_MSG_TOO_LONG);
  cs->body_format = 4;
  EXPECT_EQ(build("s", "a", cs.get(), &arena).message, COMPOSE_MSG_BAD_FORMAT);
  cs->body_format = 0;
  // One more than the 63 entries of the full table in the test above.
  cs->style_count = 64;
  EXPECT_EQ(build("s", "a", cs.get(), &arena).message, COMPOSE_MSG_BAD_STYLES);
  cs->style_count = 1;
  cs->image_count = 5;
  EXPECT_EQ(build("s", "a", cs.get(), &arena).message, COMPOSE_MSG_BAD_STYLES);
  cs->image_count = 0;
  cs->body_format = 0;
  cs->layout_id = 0x132;
  EXPECT_EQ(build("s", "a", cs.get(), &arena).message, COMPOSE_MSG_INVALID);
  cs->layout_id = 0x10C;
  EXPECT_EQ(build("s", "a", cs.get(), &arena).ok, 1);
  // No record: the default one.
  Built d = build("s", "plain", nullptr, &arena);
  ASSERT_EQ(d.ok, 1);
  EXPECT_EQ(shape(d.doc), "S0 'plain' /S ");
  uint8_t* out = nullptr;
  size_t n = 0;
  char msg[128];
  // The null subject brings this message; an empty text is allowed, as the last row of the table
  // shows.
  EXPECT_EQ(compose_build_kwix(nullptr, "a", nullptr, &out, &n, msg, sizeof(msg)), 0);
  EXPECT_STREQ(msg, COMPOSE_MSG_MISSING_TEXT);
}

TEST(ComposeBuild, ImagesAndFont) {
  Arena arena;
  TempDir dir;
  auto cs = fresh();
  std::strcpy(cs->font_path, dir.write("f.ttf", truetype()).c_str());
  cs->image_count = 2;
  cs->images[0].position = 0;
  std::strcpy(cs->images[0].path, dir.write("a.png", png()).c_str());
  cs->images[1].position = 3;  // at the text length: after the last character
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  std::strcpy(cs->images[1].path, dir.write("b.jpg", jpeg).c_str());
  compose_styles_apply(cs.get(), 0, 3, COMPOSE_CHANGE_FONT);
  Built b = build("s", "abc", cs.get(), &arena);
  ASSERT_EQ(b.ok, 1) << b.message;
  // An image at position 0 comes before the first style opens, and one at the text length comes
  // before the last style closes. S1 is the entry that the font change added.
  EXPECT_EQ(shape(b.doc), "I0 S1 'abc' I1 /S ");
  ASSERT_TRUE(b.doc.resources_parsed);
  ASSERT_EQ(b.doc.resources.count, 3u);
  const KwixResource* font = kwix_resource_find(&b.doc.resources, 94);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->type, KWIX_RES_FONT);
  EXPECT_EQ(kwix_resource_find(&b.doc.resources, 1)->type, KWIX_RES_JPEG);
  // Both start at values other than the expected ones, so the checks show that the call wrote
  // them.
  int32_t placeholder = 1;
  uint8_t rid = 9;
  EXPECT_EQ(kwix_image_resolve(&b.doc.styles, &b.doc.resources, 1, &placeholder, &rid), KWIX_OK);
  EXPECT_EQ(placeholder, 0);
  EXPECT_EQ(rid, 1);
  uint32_t required = 0;
  int32_t present = 0;
  kwix_meta_features(&b.doc.meta, KWIX_KEY_REQUIRED_FEATURES, &required, &present);
  // An exact match: the bits follow from what the document holds, and an extra one fails as well.
  EXPECT_EQ(required, (uint32_t)(KWIX_FEATURE_STYLES | KWIX_FEATURE_IMAGES | KWIX_FEATURE_EMBEDDED_FONTS));

  // Refusals, each with its sentence.
  auto with_font = [&](const Bytes& data) {
    auto c = fresh();
    std::strcpy(c->font_path, dir.write("x.font", data).c_str());
    // No style here uses the embedded font; a font_path alone is enough for the file to be read
    // and checked.
    return build("s", "a", c.get(), &arena).message;
  };
  EXPECT_EQ(with_font(truetype(11)), COMPOSE_MSG_FONT_TYPE);
  Bytes woff = {'w', 'O', 'F', 'F'};
  woff.resize(100, 0);
  EXPECT_EQ(with_font(woff), COMPOSE_MSG_FONT_TYPE);
  // An empty file counts as missing, not as a wrong type, in line with compose_file_read, which
  // refuses empty files.
  EXPECT_EQ(with_font(Bytes{}), COMPOSE_MSG_FONT_MISSING);
  Bytes otto = {'O', 'T', 'T', 'O'};
  otto.resize(40, 0);
  // With the "x" that build() puts in first, an empty message stands for success.
  EXPECT_EQ(with_font(otto), "");
  auto with_image = [&](const Bytes& data, int position) {
    auto c = fresh();
    c->image_count = 1;
    c->images[0].position = position;
    std::strcpy(c->images[0].path, dir.write("x.img", data).c_str());
    return build("s", "ab", c.get(), &arena).message;
  };
  EXPECT_EQ(with_image(bytes_of("GIF89a"), 0), COMPOSE_MSG_IMAGE_TYPE);
  // Position 2 would be the end of "ab"; 3 is past it and is reported with the same sentence as a
  // file that cannot be read.
  EXPECT_EQ(with_image(png(), 3), COMPOSE_MSG_IMAGE_MISSING);
  // The signature makes this file 8 bytes larger than COMPOSE_FILE_MAX.
  EXPECT_EQ(with_image(png(COMPOSE_FILE_MAX), 0), COMPOSE_MSG_IMAGE_MISSING);
  // Resources over 512 KiB together.
  auto big = fresh();
  big->image_count = 2;
  // Two files of 300,008 bytes make 600,016, over the 524,288 allowed together, though one alone
  // would fit.
  for (int k = 0; k < 2; ++k) {
    big->images[k].position = 0;
    std::strcpy(big->images[k].path, dir.write("big" + std::to_string(k), png(300000)).c_str());
  }
  EXPECT_EQ(build("s", "a", big.get(), &arena).message, COMPOSE_MSG_INVALID);
}

TEST(ComposeFile, ReadLimits) {
  TempDir dir;
  uint8_t* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(compose_file_read(dir.write("one", Bytes(1, 7)).c_str(), &out, &n), 1);
  EXPECT_EQ(n, 1u);
  std::free(out);
  EXPECT_EQ(compose_file_read(dir.write("max", Bytes(COMPOSE_FILE_MAX, 7)).c_str(), &out, &n), 1);
  EXPECT_EQ(n, (size_t)COMPOSE_FILE_MAX);
  std::free(out);
  EXPECT_EQ(compose_file_read(dir.write("over", Bytes(COMPOSE_FILE_MAX + 1, 7)).c_str(), &out, &n), 0);
  EXPECT_EQ(compose_file_read(dir.write("empty", Bytes()).c_str(), &out, &n), 0);
  EXPECT_EQ(compose_file_read((dir.path + "/missing").c_str(), &out, &n), 0);
  EXPECT_EQ(compose_file_read(dir.path.c_str(), &out, &n), 0);  // a folder
  // After the last good read out still held the freed pointer, so null here shows that a failing
  // read resets it.
  EXPECT_EQ(out, nullptr);
}

TEST(ComposeContrast, Luminance) {
  EXPECT_NEAR(rgb565_relative_luminance(0xFFFF), 1.0, 1e-9);
  EXPECT_NEAR(rgb565_relative_luminance(0x0000), 0.0, 1e-9);
  // Full red with no green or blue leaves just the weight of red.
  EXPECT_NEAR(rgb565_relative_luminance(0xF800), 0.2126, 1e-9);
  // (1.0 + 0.05) / (0.0 + 0.05) = 21, the largest ratio there is.
  EXPECT_NEAR(rgb565_contrast(0xFFFF, 0), 21.0, 1e-9);
}

// Text colours of a decoded document.
std::vector<uint16_t> colours(const KwixDocument& doc) {
  std::vector<uint16_t> out;
  for (uint32_t i = 0; i < doc.styles.tables[KWIX_STYLE_TEXT].count; ++i) {
    KwixTextStyle st;
    kwix_text_style_get(&doc.styles, i, &st);
    out.push_back(st.colour);
  }
  return out;
}

TEST(ComposeContrast, AdjustRecoloursAndKeepsWriterSettings) {
  Arena arena;
  auto cs = fresh();
  const uint16_t set[] = {0x0001, 0x8410, 0xF800, 31, 14};
  // Characters 0 to 4 get an entry of their own and the sixth stays on entry 0, so all six entries
  // are in use and the colours come back in this order.
  for (int i = 0; i < 5; ++i) {
    uint8_t e[8] = {0, 0, 16, 0, (uint8_t)set[i], (uint8_t)(set[i] >> 8), 12, 0};
    std::memcpy(cs->styles[1 + i], e, 8);
    cs->char_style[i] = (uint8_t)(1 + i);
  }
  cs->style_count = 6;
  Built b = build("s", "abcdef", cs.get(), &arena);
  ASSERT_EQ(b.ok, 1) << b.message;
  // With a content hash, so that its keeping shows.
  KwixWriteOptions opt = {1, 1, 0, KWIX_FEATURES_COPY};
  KwixSlice hashed;
  ASSERT_EQ(kwix_encode(&b.doc, &opt, &arena, &hashed), KWIX_OK);

  uint8_t* out = nullptr;
  size_t n = 0;
  ASSERT_EQ(kwix_adjust_contrast(hashed.data, hashed.length, 0xFFFF, 0, &out, &n), 1);
  Bytes adjusted(out, out + n);
  std::free(out);
  KwixDocument d;
  ASSERT_EQ(kwix_decode(adjusted.data(), adjusted.size(), nullptr, &d, &arena), KWIX_OK);
  // On black all entries take the text colour, even 0xF800, whose own contrast of (0.2126 + 0.05)
  // / 0.05 = 5.25 is above 4.5.
  EXPECT_EQ(colours(d), (std::vector<uint16_t>(6, 0xFFFF)));
  EXPECT_EQ(d.compression, KWIX_COMPRESSION_ZLIB);
  KwixSlice hash;
  int32_t present = 0;
  kwix_meta_content_hash(&d.meta, &hash, &present);
  ASSERT_EQ(present, 1);
  EXPECT_EQ(hash.data[0], KWIX_HASH_MD5);
  ASSERT_TRUE(d.styles.has_page_background);
  EXPECT_EQ(d.styles.page_background.data[0], 0);

  // Dark text on white: theme colours take the text colour, readable ones stay,
  // the rest darken until they reach 4.5:1.
  ASSERT_EQ(kwix_adjust_contrast(b.bytes.data(), b.bytes.size(), 0x0000, 0xFFFF, &out, &n), 1);
  // This overwrites the bytes that d was decoded from, so d must be decoded again before it is
  // read.
  adjusted.assign(out, out + n);
  std::free(out);
  ASSERT_EQ(kwix_decode(adjusted.data(), adjusted.size(), nullptr, &d, &arena), KWIX_OK);
  std::vector<uint16_t> c = colours(d);
  EXPECT_EQ(c[0], 0x0000);  // theme text
  EXPECT_EQ(c[1], 0x0001);  // already readable
  EXPECT_EQ(c[5], 0x0000);  // theme code 14
  // 0xF800 starts at 1.05 / 0.2626, about 4.0, so it has to change to pass here.
  for (uint16_t v : c) EXPECT_GE(rgb565_contrast(v, 0xFFFF), 4.5) << v;
  EXPECT_EQ(d.styles.page_background.data[0], 0xFF);
  // A background whose low byte is GS still gives a document.
  ASSERT_EQ(kwix_adjust_contrast(b.bytes.data(), b.bytes.size(), 0xFFFF, 0x101D, &out, &n), 1);
  std::free(out);
  // Not a v1 document.
  Bytes v0 = {0, 0, 0x1C, 0x1C, 0x02, 'a'};
  EXPECT_EQ(kwix_adjust_contrast(v0.data(), v0.size(), 0xFFFF, 0, &out, &n), 0);
}

}  // namespace
