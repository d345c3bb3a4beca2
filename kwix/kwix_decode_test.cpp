/*
 * Tests the reader and the decoder on documents built byte by byte with the helpers of kwix_test.
 * The first half covers the layouts, a table of refused inputs with their statuses, and the record
 * that kwix_decode fills; the second half covers envelopes, both those that yield the inner
 * document and those that fall back to the outer body. Tests go through the read and decode
 * helpers of one fixture, which keep the input alive in `held` and share one arena, so a result is
 * valid only until the next call replaces it.
 */
#include "kwix/kwix_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "kwix/kwix_arena_test_support.h"
#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;
using kwix_test::Pair;

// One more than this is the first length refused for styles, logic and the inflated blob;
// resources have a larger cap of 64 MiB.
constexpr uint32_t k16MiB = 16u << 20;

class KwixDecode : public KwixArenaTest<64 << 10> {
 protected:
  // Stores the input in the fixture before reading, because the result holds slices that may point
  // into it. A temporary passed by a test would otherwise be gone before its expectations run.
  KwixStatus read(const Bytes& data) {
    held = data;
    return kwix_read_document_wire(held.data(), held.size(), &arena, &result);
  }
  KwixStatus decode(const Bytes& data) {
    held = data;
    return kwix_decode(held.data(), held.size(), nullptr, &doc, &arena);
  }
  KwixReadResult result;
  KwixDocument doc;
  Bytes held;
};

// STX, a push of text style 0, the run "hi", 0x14 to close the push, and ETX: seven bytes that
// parse into three items.
Bytes styled_text() { return bytes({0x02, 0x11, 0, 'h', 'i', 0x14, 0x03}); }
// Holds a single text style, so index 0 is valid and a text that uses index 9 is out of range.
Bytes one_text_style() { return kwix_test::Styles{}.table(5, header(1, 0), kwix_test::text_record()).build(); }

// The smallest complete v1 document used here: a subject, one style and a text that uses it. Tests
// change one field of their own copy to provoke one fault.
kwix_test::V1 sample_v1() {
  kwix_test::V1 v;
  v.pairs.push_back({2, bytes("subject")});
  v.styles = one_text_style();
  v.text = styled_text();
  return v;
}

// Builds from pointer and length, so control bytes such as the leading STX take part in the
// comparison.
std::string str(const KwixSlice& s) { return std::string((const char*)s.data, s.length); }

TEST_F(KwixDecode, Layouts) {
  // v0 with no pairs.
  ASSERT_EQ(read(kwix_test::v0({}, "hello")), KWIX_OK);
  EXPECT_EQ(result.version, KWIX_VERSION_V0);
  EXPECT_EQ(str(result.text), "\x02hello");
  // Two bytes of pair count and two FS come before the STX, which puts the text at offset 4.
  EXPECT_EQ(result.text_offset, 4u);
  // v0 whose body is only STX.
  ASSERT_EQ(read(kwix_test::v0({{2, bytes("s")}}, "")), KWIX_OK);
  EXPECT_EQ(result.text.length, 1u);
  // Compression 1 without Version reads as v0.
  ASSERT_EQ(read(kwix_test::v0({{31, {1}}}, "x")), KWIX_OK);
  EXPECT_EQ(result.version, KWIX_VERSION_V0);
  EXPECT_EQ(result.compression, 1);
  // Meta-only.
  ASSERT_EQ(read(kwix_test::meta({{33, {1}}, {2, bytes("only")}})), KWIX_OK);
  EXPECT_EQ(result.version, KWIX_VERSION_META_ONLY);
  EXPECT_EQ(result.text.data, nullptr);
  // v1 ending after the text: no resources, no logic slot required.
  kwix_test::V1 v = sample_v1();
  Bytes d = v.build();
  ASSERT_EQ(read(d), KWIX_OK);
  EXPECT_EQ(result.version, KWIX_VERSION_V1);
  EXPECT_EQ(result.version_byte, 1);
  EXPECT_EQ(result.styles.length, v.styles.size());
  EXPECT_EQ(result.text.length, v.text.size());
  EXPECT_EQ(result.resources.data, nullptr);
  // The length field is four bytes and the section bytes follow it directly.
  EXPECT_EQ(result.styles_length_offset + 4, result.styles_offset);
  // The five bytes between the end of the styles and the text are one FS and a four-byte length.
  EXPECT_EQ(result.text_offset, result.styles_offset + v.styles.size() + 5);
  EXPECT_EQ(held[result.text_offset], 0x02);
  // v1 with resources, an empty logic slot and one extension.
  v.with_resources = true;
  kwix_test::resource(v.resources, 1, KWIX_RES_PNG, bytes("png"));
  // FS, the extension's type byte 7 and a four-byte length of 0. The type is not known to the
  // reader, which skips it with a warning instead of failing.
  v.tail = bytes({0x1C, 7, 0, 0, 0, 0});
  ASSERT_EQ(read(v.build()), KWIX_OK);
  EXPECT_EQ(result.resources.length, v.resources.size());
  ASSERT_EQ(result.warnings.count, 1u);
  EXPECT_EQ(result.warnings.codes[0], KWIX_WARN_UNKNOWN_EXTENSION);
  // Compressed v1.
  kwix_test::V1 z = sample_v1();
  z.pairs.push_back({31, {1}});
  z.compress = true;
  ASSERT_EQ(read(z.build()), KWIX_OK);
  EXPECT_EQ(str(result.styles), str({z.styles.data(), z.styles.size()}));
  EXPECT_EQ(str(result.text), str({z.text.data(), z.text.size()}));
  // The blob is a four-byte styles length, the styles, an FS, a four-byte text length and the
  // text, so the framing adds 4 + 1 + 4 = 9 bytes.
  EXPECT_EQ(result.decomp_length, 9 + z.styles.size() + z.text.size());
}

struct ReadCase {
  const char* name;
  Bytes data;
  KwixStatus status;
  const char* message;  // null: not checked
};

// Takes the document by value, so the caller's copy keeps its own tail.
Bytes with_tail(kwix_test::V1 v, Bytes tail) {
  v.tail = tail;
  return v.build();
}

// A v1 document whose compressed header is written by hand.
Bytes compressed(uint32_t comp_length, uint32_t decomp_length, const Bytes& stream) {
  // Pair 30 sets version 1 and pair 31 sets compression 1. Both lengths are written as given and
  // not checked against the stream, which lets a case declare wrong ones.
  Bytes d = kwix_test::meta({{30, {1}}, {31, {1}}});
  d.push_back(0x1C);
  kwix_test::put_u32(d, comp_length);
  kwix_test::put_u32(d, decomp_length);
  kwix_test::append(d, stream);
  return d;
}

// Each row is a document with the status it must give, and in many cases the message that shows
// which check refused it. Some rows succeed on purpose, to pin down the accepted side of a limit.
TEST_F(KwixDecode, ReadFailureTable) {
  Bytes meta_v1 = kwix_test::meta({{30, {1}}});
  auto v1_raw = [&](Bytes after) {
    Bytes d = meta_v1;
    kwix_test::append(d, after);
    return d;
  };
  Bytes styles = one_text_style();
  Bytes good_sections;
  kwix_test::section(good_sections, styles);
  kwix_test::section(good_sections, styled_text());
  Bytes res_only = good_sections;
  // Valid up to an empty resources section, but with no logic slot after it. The logic cases below
  // are built on top of this.
  kwix_test::section(res_only, {});
  Bytes logic1 = res_only;
  // A logic slot that declares one byte and has it, so only the nonzero length can be the reason
  // for the refusal.
  kwix_test::append(logic1, bytes({0x1C, 1, 0, 0, 0, 0}));
  Bytes logic_big = res_only;
  logic_big.push_back(0x1C);
  // No logic bytes follow, yet the expected status is the limit and not a bad length: the cap is
  // checked before the remaining data.
  kwix_test::put_u32(logic_big, k16MiB + 1);
  Bytes styles_big = {0x1C};
  kwix_test::put_u32(styles_big, k16MiB + 1);
  Bytes text_beyond = {0x1C};
  kwix_test::put_u32(text_beyond, (uint32_t)styles.size());
  kwix_test::append(text_beyond, styles);
  // Declares ten bytes of text but supplies one, which is below the cap and so must fail as a bad
  // length.
  kwix_test::append(text_beyond, bytes({0x1C, 10, 0, 0, 0, 0x02}));
  Bytes res_big = good_sections;
  res_big.push_back(0x1C);
  kwix_test::put_u32(res_big, (64u << 20) + 1);

  Bytes blob = kwix_test::blob(styles, styled_text());
  Bytes z = kwix_test::deflate9(blob);
  Bytes z_trailing = z;
  // The extra byte is counted in CompLen by the case that uses it, so the overrun check passes and
  // the inflate step has to notice it.
  z_trailing.push_back(0);
  Bytes bad_blob = blob;
  // The offset skips the four-byte styles length and the styles. The changed blob is compressed
  // again, so it inflates cleanly and only the split can fail.
  bad_blob[4 + styles.size()] = 0x1D;  // FS between styles and text

  kwix_test::V1 v = sample_v1();
  const ReadCase cases[] = {
      {"pair count cap", {0x01, 0x10}, KWIX_LIMIT_EXCEEDED, "pair_count cap"},
      {"duplicate subject", kwix_test::v0({{2, {}}, {2, {}}}, ""), KWIX_DUP_META_KEY, nullptr},
      {"retired key", kwix_test::v0({{34, {}}}, ""), KWIX_KEY_RETIRED, nullptr},
      {"version 2", kwix_test::v0({{30, {2}}}, ""), KWIX_UNSUPPORTED_VERSION, KWIX_MSG_NEWER_VERSION},
      {"version 2 meta only", kwix_test::meta({{30, {2}}, {33, {1}}}), KWIX_UNSUPPORTED_VERSION,
       KWIX_MSG_NEWER_VERSION},
      {"features 0x1000", kwix_test::v0({{42, {0, 0x10}}}, ""), KWIX_UNSUPPORTED_FEATURE, KWIX_MSG_NEWER_FEATURES},
      {"features bit 31", kwix_test::v0({{42, {0, 0, 0, 0x80}}}, ""), KWIX_UNSUPPORTED_FEATURE, nullptr},
      {"features 0x0FFF", kwix_test::v0({{42, {0xFF, 0x0F}}}, ""), KWIX_OK, nullptr},
      {"features five bytes", kwix_test::v0({{42, {1, 0, 0, 0, 0}}}, ""), KWIX_BAD_META, nullptr},
      {"meta only trailing",
       [] {
         Bytes d = kwix_test::meta({{33, {1}}});
         d.push_back(0);
         return d;
       }(),
       KWIX_BAD_SECTION, "meta-only document has trailing bytes"},
      {"compression 3", kwix_test::v0({{30, {1}}, {31, {3}}}, ""), KWIX_UNSUPPORTED_COMPRESSION,
       "compression codec not implemented"},
      {"compression 9", kwix_test::v0({{31, {9}}}, ""), KWIX_BAD_META, "reserved compression value"},
      {"v0 nothing after meta", kwix_test::meta({}), KWIX_TRUNCATED, "v0 first FS"},
      {"v0 GS",
       [] {
         Bytes d = kwix_test::meta({});
         kwix_test::append(d, {0x1C, 0x1D});
         return d;
       }(),
       KWIX_BAD_SECTION, "v0 expected empty styles FS"},
      {"v0 wrong first",
       [] {
         Bytes d = kwix_test::meta({});
         d.push_back(0x02);
         return d;
       }(),
       KWIX_BAD_SECTION, "v0 expected FS after meta"},
      {"v0 no STX",
       [] {
         Bytes d = kwix_test::meta({});
         kwix_test::append(d, {0x1C, 0x1C, 'a'});
         return d;
       }(),
       KWIX_BAD_SECTION, "v0 expected STX"},
      {"v0 cut before STX",
       [] {
         // Ends exactly where the STX should be, so the reader reports missing bytes; the case
         // above has a wrong byte there and gets a bad section instead.
         Bytes d = kwix_test::meta({});
         kwix_test::append(d, {0x1C, 0x1C});
         return d;
       }(),
       KWIX_TRUNCATED, "v0 STX"},
      {"v1 nothing", v1_raw({}), KWIX_TRUNCATED, "styles section"},
      {"v1 styles no FS", v1_raw({0x1D, 0, 0, 0, 0}), KWIX_BAD_SECTION, "styles section"},
      {"v1 styles cut", v1_raw({0x1C, 5, 0}), KWIX_TRUNCATED, "styles section"},
      {"v1 styles big", v1_raw(styles_big), KWIX_LIMIT_EXCEEDED, "styles section"},
      {"v1 styles beyond", v1_raw({0x1C, 9, 0, 0, 0, 1}), KWIX_BAD_LENGTH, "styles section"},
      {"v1 text beyond", v1_raw(text_beyond), KWIX_BAD_LENGTH, "text section"},
      {"v1 resources no logic", v1_raw(res_only), KWIX_BAD_SECTION, "Logic slot required after Resources"},
      {"v1 resources big", v1_raw(res_big), KWIX_LIMIT_EXCEEDED, "resources section"},
      {"logic length 1", v1_raw(logic1), KWIX_NONZERO_LOGIC, "nonzero LogicLen (Phase III fence)"},
      {"logic 16 MiB + 1", v1_raw(logic_big), KWIX_LIMIT_EXCEEDED, "logic section"},
      {"extension", with_tail(v, {}), KWIX_OK, nullptr},
      {"garbage after logic",
       [&] {
         kwix_test::V1 r = v;
         r.with_resources = true;
         r.tail = {0x00};
         return r.build();
       }(),
       KWIX_BAD_SECTION, "trailing garbage (expected FS or EOF)"},
      {"extension overrun",
       [&] {
         kwix_test::V1 r = v;
         r.with_resources = true;
         // The header of the extension is complete, but its declared nine bytes do not exist: a
         // bad length.
         r.tail = {0x1C, 1, 9, 0, 0, 0};
         return r.build();
       }(),
       KWIX_BAD_LENGTH, nullptr},
      {"extension cut",
       [&] {
         kwix_test::V1 r = v;
         r.with_resources = true;
         // Only one of the four length bytes is present, so the length itself cannot be read:
         // truncated, not a bad length.
         r.tail = {0x1C, 1, 0};
         return r.build();
       }(),
       KWIX_TRUNCATED, nullptr},
      {"garbage after text", with_tail(v, {0x00}), KWIX_BAD_SECTION, "resources section"},
      {"compressed good", compressed((uint32_t)z.size(), (uint32_t)blob.size(), z), KWIX_OK, nullptr},
      {"compressed no FS", kwix_test::meta({{30, {1}}, {31, {1}}}), KWIX_TRUNCATED, "compressed FS"},
      {"compressed wrong FS",
       [] {
         Bytes d = kwix_test::meta({{30, {1}}, {31, {1}}});
         d.push_back(0x1D);
         return d;
       }(),
       KWIX_BAD_SECTION, "expected FS before blob"},
      {"compressed DecompLen cut",
       [] {
         Bytes d = kwix_test::meta({{30, {1}}, {31, {1}}});
         // CompLen is complete with the value 1, and the data stops after the first byte of
         // DecompLen.
         kwix_test::append(d, {0x1C, 1, 0, 0, 0, 1});
         return d;
       }(),
       KWIX_TRUNCATED, "DecompLen"},
      {"DecompLen cap", compressed((uint32_t)z.size(), k16MiB + 1, z), KWIX_LIMIT_EXCEEDED, "DecompLen cap"},
      {"CompLen overrun", compressed((uint32_t)z.size() + 1, (uint32_t)blob.size(), z), KWIX_BAD_LENGTH,
       "CompLen overrun"},
      {"blob one short", compressed((uint32_t)z.size(), (uint32_t)blob.size() + 1, z), KWIX_BAD_LENGTH, "zlib inflate"},
      {"blob one long", compressed((uint32_t)z.size(), (uint32_t)blob.size() - 1, z), KWIX_BAD_SECTION, "zlib inflate"},
      {"blob trailing byte", compressed((uint32_t)z_trailing.size(), (uint32_t)blob.size(), z_trailing),
       KWIX_BAD_SECTION, "zlib inflate"},
      {"blob bad split",
       compressed((uint32_t)kwix_test::deflate9(bad_blob).size(), (uint32_t)bad_blob.size(),
                  kwix_test::deflate9(bad_blob)),
       KWIX_BAD_SECTION, "styles+text blob"},
  };
  // Each document is read directly and then decoded, and both must give the same status, including
  // the rows that succeed.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.data), c.status);
    EXPECT_EQ(result.status, c.status);
    if (c.message) {
      EXPECT_STREQ(result.message, c.message);
    }
    // The decoder reports the reader's failure in the record.
    EXPECT_EQ(decode(c.data), c.status);
    EXPECT_EQ(doc.status, c.status);
  }
}

TEST_F(KwixDecode, VersionRefusalOffsetIsTheMetaLength) {
  Bytes d = kwix_test::v0({{2, bytes("abc")}, {30, {5}}}, "body");
  EXPECT_EQ(read(d), KWIX_UNSUPPORTED_VERSION);
  // Two bytes of pair count, five for the subject pair (key, length, "abc") and three for the
  // version pair: the offset is 10, just past the meta section.
  EXPECT_EQ(result.error_offset, 2u + 5u + 3u);
  d = kwix_test::v0({{42, {0, 0x20}}}, "body");
  EXPECT_EQ(read(d), KWIX_UNSUPPORTED_FEATURE);
  // Two bytes of count and a pair of key, length and two value bytes.
  EXPECT_EQ(result.error_offset, 6u);
}

TEST_F(KwixDecode, DocumentRecord) {
  kwix_test::V1 v = sample_v1();
  v.with_resources = true;
  kwix_test::resource(v.resources, 4, KWIX_RES_FONT, bytes("font"));
  ASSERT_EQ(decode(v.build()), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_V1);
  EXPECT_EQ(doc.styles_parsed, 1);
  EXPECT_EQ(doc.text_parsed, 1);
  EXPECT_EQ(doc.resources_parsed, 1);
  EXPECT_EQ(doc.text.count, 3u);
  EXPECT_EQ(doc.resources.count, 1u);
  EXPECT_EQ(doc.from_envelope, 0);
  EXPECT_EQ(doc.outer_projection, 0);
  // Sections are copies in the arena, not views of the input.
  EXPECT_TRUE(doc.text_raw.data < held.data() || doc.text_raw.data >= held.data() + held.size());
  KwixSlice subject;
  int32_t present = 0;
  ASSERT_EQ(kwix_meta_subject(&doc.meta, &subject, &present), KWIX_OK);
  EXPECT_EQ(str(subject), "subject");

  // A text that fails to parse still decodes, with text parsed 0.
  kwix_test::V1 bad_text = sample_v1();
  // The push of style 0 is not closed by 0x14, which makes the text invalid while the section
  // itself is well framed.
  bad_text.text = bytes({0x02, 0x11, 0, 'x', 0x03});
  ASSERT_EQ(decode(bad_text.build()), KWIX_OK);
  EXPECT_EQ(doc.styles_parsed, 1);
  EXPECT_EQ(doc.text_parsed, 0);
  EXPECT_EQ(doc.text_raw.length, 5u);
  // Styles that fail leave the text checked against empty styles.
  kwix_test::V1 bad_styles = sample_v1();
  bad_styles.styles.push_back(0x1D);  // a thirteenth GS
  ASSERT_EQ(decode(bad_styles.build()), KWIX_OK);
  EXPECT_EQ(doc.styles_parsed, 0);
  // The text is still the valid sample, but its style index 0 does not exist once the styles have
  // failed.
  EXPECT_EQ(doc.text_parsed, 0);
  // This text uses no style, so it parses even against empty styles.
  bad_styles.text = bytes({0x02, 'p', 0x03});
  ASSERT_EQ(decode(bad_styles.build()), KWIX_OK);
  EXPECT_EQ(doc.text_parsed, 1);
  // Resources that fail leave their flag at 0.
  kwix_test::V1 bad_res = sample_v1();
  bad_res.with_resources = true;
  bad_res.resources = bytes({1, 0, 9, 0, 0, 0});
  ASSERT_EQ(decode(bad_res.build()), KWIX_OK);
  EXPECT_EQ(doc.resources_parsed, 0);
  // The raw section stays available in full although its parse failed.
  EXPECT_EQ(doc.resources_raw.length, 6u);

  // v0: one run over the whole body, its STX included.
  ASSERT_EQ(decode(kwix_test::v0({{46, {1}}}, "plain")), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_V0);
  ASSERT_EQ(doc.text.count, 1u);
  EXPECT_EQ(doc.text.items[0].type, KWIX_ITEM_RUN);
  // Item offsets count from the start of the section, so the run that includes the STX begins at
  // 0.
  EXPECT_EQ(doc.text.items[0].offset, 0u);
  EXPECT_EQ(str(doc.text.items[0].data), "\x02plain");
  EXPECT_EQ(doc.styles_parsed, 0);
  // Meta-only with a subject: no sections.
  ASSERT_EQ(decode(kwix_test::meta({{33, {1}}, {2, bytes("s")}})), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_META_ONLY);
  EXPECT_EQ(doc.text_parsed, 0);
  EXPECT_EQ(doc.text_raw.data, nullptr);

  EXPECT_EQ(kwix_decode(nullptr, 0, nullptr, &doc, &arena), KWIX_BAD_ARGUMENT);
  // With a null record there is nowhere to store a status, so the return value is the only report.
  EXPECT_EQ(kwix_decode(held.data(), held.size(), nullptr, nullptr, &arena), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_decode(held.data(), held.size(), nullptr, &doc, nullptr), KWIX_BAD_ARGUMENT);
}

// The text section is copied by its parse: the copy holds the section's
// bytes whether the parse succeeds, stops at a fault or never starts.
TEST_F(KwixDecode, TextCopyHoldsTheSectionWhateverItsParse) {
  // Builds a text of exactly n bytes: STX, filler up to n - 1, then ETX. The filler is cycling
  // letters with 0x0B at each index divisible by 97, so a length of 200 has marks at 97 and 194.
  auto prose = [](size_t n, bool fault) {
    Bytes t = {0x02};
    while (t.size() + 1 < n) {
      t.push_back(t.size() % 97 == 0 ? 0x0B : (uint8_t)('a' + t.size() % 26));
      // The size is tested after a push, so the FS lands at index n / 2, which is 2500 for a text
      // of 5000 bytes.
      if (fault && t.size() == n / 2) t.push_back(0x1C);  // FS: never allowed in a text
    }
    t.push_back(0x03);
    return t;
  };
  const struct {
    Bytes text;
    int parsed;
  } cases[] = {
      {styled_text(), 1},                      // shorter than one block
      {prose(200, false), 1},                  // blocks and a tail
      {prose(5000, false), 1},                 // marks kept for the whole section
      {prose(5000, true), 0},                  // a fault half-way
      {bytes({0x02, 0x11, 9, 'x', 0x03}), 0},  // a style index out of range
  };
  for (const auto& c : cases) {
    kwix_test::V1 v = sample_v1();
    v.text = c.text;
    ASSERT_EQ(decode(v.build()), KWIX_OK);
    EXPECT_EQ(doc.text_parsed, c.parsed) << c.text.size();
    // Must hold before the bytes are compared below, since the range is built from this length.
    ASSERT_EQ(doc.text_raw.length, c.text.size());
    EXPECT_TRUE(doc.text_raw.data < held.data() || doc.text_raw.data >= held.data() + held.size());
    // Compares the whole section, so a parse that stopped at the fault and left the rest of its
    // copy unfilled would show up here.
    EXPECT_EQ(Bytes(doc.text_raw.data, doc.text_raw.data + doc.text_raw.length), c.text);
  }
}

TEST_F(KwixDecode, ArenaCapBoundsTheWork) {
  // An inflated blob bigger than what the arena may hold fails with 12.
  arena.max_bytes = 1 << 20;
  kwix_test::V1 z = sample_v1();
  z.pairs.push_back({31, {1}});
  z.compress = true;
  z.text = {0x02};
  z.text.insert(z.text.end(), 2 << 20, 'a');
  z.text.push_back(0x03);
  EXPECT_EQ(decode(z.build()), KWIX_OOM);
  EXPECT_STREQ(doc.message, "zlib inflate");
  // The second half needs a new arena with a cap of its own; the fixture's arena is released first
  // so that the new init does not lose its memory.
  kwix_arena_free(&arena);

  // Items past the cap: the text does not parse, the decode still succeeds.
  ASSERT_EQ(kwix_arena_init(&arena, 64 << 10), KWIX_OK);
  // The section of 200002 bytes fits easily, but 4 MiB leaves only about 21 bytes for each of the
  // 200000 marks, less than one text item takes.
  arena.max_bytes = 4 << 20;
  kwix_test::V1 many = sample_v1();
  many.text = {0x02};
  many.text.insert(many.text.end(), 200000, 0x0B);
  many.text.push_back(0x03);
  ASSERT_EQ(decode(many.build()), KWIX_OK);
  EXPECT_EQ(doc.styles_parsed, 1);
  EXPECT_EQ(doc.text_parsed, 0);
  // Running out of room must not push the heap use over the cap.
  EXPECT_LE(arena.heap_bytes, 4u << 20);
}

// ---- envelope

Bytes inner_document(int hash_alg = 2, bool corrupt_hash = false) {
  // Returns the v1 document that envelopes carry, with a content hash pair unless hash_alg is 0.
  // Resources are hashed as null and empty because the sample has none.
  kwix_test::V1 v = sample_v1();
  if (hash_alg) {
    uint8_t d[32];
    size_t n = 0;
    kwix_content_hash_compute(v.styles.data(), v.styles.size(), v.text.data(), v.text.size(), nullptr, 0, hash_alg, d,
                              sizeof(d), &n);
    // The pair value is the algorithm byte followed by the digest.
    Bytes value = {(uint8_t)hash_alg};
    value.insert(value.end(), d, d + n);
    // Index 0 is the algorithm byte, so flipping index 1 spoils the digest and leaves a hash that
    // is still well formed but does not match.
    if (corrupt_hash) value[1] ^= 0xFF;
    v.pairs.push_back({45, value});
  }
  return v.build();
}

TEST_F(KwixDecode, EnvelopeCarriesTheInnerDocument) {
  kwix_test::Envelope env;
  env.inner = inner_document();
  // Pair 46 is the body format of the outer document. It plays no part here, since a usable
  // envelope replaces the outer record.
  env.extra_pairs = {{46, {0}}};
  ASSERT_EQ(decode(env.build()), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 1);
  EXPECT_EQ(doc.outer_projection, 0);
  EXPECT_EQ(doc.version, KWIX_VERSION_V1);
  EXPECT_EQ(doc.text_parsed, 1);
  // The STX of the outer text is not part of outer_body.
  EXPECT_EQ(str(doc.outer_body), "plain body");

  // Without a header pair the chunks are used unchecked.
  env.with_header = false;
  ASSERT_EQ(decode(env.build()), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 1);

  // An MD5 content hash that matches is accepted too; a large inner spans many chunks.
  kwix_test::V1 big = sample_v1();
  big.text = {0x02};
  big.text.insert(big.text.end(), 5000, 'w');
  big.text.push_back(0x03);
  kwix_test::Envelope env2;
  env2.inner = big.build();
  ASSERT_EQ(decode(env2.build()), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 1);
  // STX, 5000 letters and ETX.
  EXPECT_EQ(doc.text_raw.length, 5002u);
  env2.inner = inner_document(1);
  ASSERT_EQ(decode(env2.build()), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 1);
}

struct EnvelopeCase {
  const char* name;
  Bytes data;
};

// Each case spoils one property of a working envelope. The decode must still succeed, with the
// outer document as v0 and its body format read as plain text.
TEST_F(KwixDecode, BadEnvelopesFallBackToTheOuterBody) {
  auto make = [](auto tweak) {
    kwix_test::Envelope env;
    env.inner = inner_document();
    // Format 2 differs from the plain value 1 that is expected at the end, so the rewrite of the
    // pair is visible.
    env.extra_pairs = {{46, {2}}};
    tweak(env);
    return env.build();
  };
  // The body alone already has 512 KiB, so the pairs in front of it take the document over the
  // limit.
  Bytes oversized = make([](kwix_test::Envelope& e) { e.body = std::string(512 << 10, 'b'); });
  ASSERT_GT(oversized.size(), 512u << 10);
  Bytes wrong_digest = make([](kwix_test::Envelope&) {});
  // Skips the pair count (2), the file type pair (3), key and length of the header pair (2), the
  // magic (4) and the inner length (4), which gives index 15.
  wrong_digest[2 + 3 + 2 + 4 + 4] ^= 1;  // first digest byte of the header
  const EnvelopeCase cases[] = {
      {"length off by one", make([](kwix_test::Envelope& e) { e.header_length_delta = 1; })},
      {"wrong digest", wrong_digest},
      {"oversized", oversized},
      {"content hash mismatch", make([](kwix_test::Envelope& e) { e.inner = inner_document(2, true); })},
      {"inner is v0", make([](kwix_test::Envelope& e) { e.inner = kwix_test::v0({}, "x"); })},
      {"inner does not decode", make([](kwix_test::Envelope& e) {
         // One pair with key 34 and no value. The key is retired, so the inner decode fails in its
         // meta section.
         e.inner = bytes({1, 0, 34, 0});
       })},
      {"inner text bad", make([](kwix_test::Envelope& e) {
         kwix_test::V1 v = sample_v1();
         // An ETX before the last byte makes the text invalid, while the inner document as a whole
         // still decodes.
         v.text = bytes({0x02, 0x03, 0x03});
         e.inner = v.build();
       })},
      {"bad chunk magic", make([](kwix_test::Envelope& e) {
         // The pair is long enough but its magic is wrong; one such pair makes the whole envelope
         // unusable, although the other chunks are intact.
         e.extra_pairs.push_back({199, bytes("OBDXz")});
       })},
      {"empty chunk", make([](kwix_test::Envelope& e) {
         e.extra_pairs.push_back({199, bytes("OBD1")});
       })},
      {"two headers", make([](kwix_test::Envelope& e) {
         Pair h{198, bytes("OBH1")};
         // Filling the value up to 40 bytes makes it a well-formed header, so the refusal comes
         // from the count of headers.
         h.value.resize(40);
         e.extra_pairs.push_back(h);
       })},
      {"short header", make([](kwix_test::Envelope& e) {
         // The magic is right, but the value has 4 bytes instead of 40.
         e.extra_pairs.push_back({198, bytes("OBH1")});
       })},
      {"header only", make([](kwix_test::Envelope& e) { e.inner.clear(); })},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(decode(c.data), KWIX_OK);
    EXPECT_EQ(doc.outer_projection, 1);
    EXPECT_EQ(doc.from_envelope, 0);
    EXPECT_EQ(doc.version, KWIX_VERSION_V0);
    KwixSlice format;
    int32_t present = 0;
    ASSERT_EQ(kwix_meta_find(&doc.meta, KWIX_KEY_BODY_FORMAT, &format, &present), KWIX_OK);
    // Checked before the value is read, since a pair that was not found leaves nothing to compare.
    ASSERT_EQ(present, 1);
    EXPECT_EQ(str(format), "\x01");
  }
  // The input itself is never written to.
  EXPECT_EQ(held, cases[std::size(cases) - 1].data);
}

// Pads the outer body to exactly 512 KiB, where the envelope is still used, and then adds one
// byte, which must switch to the outer projection.
TEST_F(KwixDecode, EnvelopeSizeLimitIsInclusive) {
  kwix_test::Envelope env;
  env.inner = inner_document();
  size_t base = env.build().size();
  // The outer body has no length field and runs to the end of the input, so each byte added to it
  // grows the document by exactly one.
  env.body += std::string((512u << 10) - base, 'p');
  Bytes exact = env.build();
  ASSERT_EQ(exact.size(), 512u << 10);
  ASSERT_EQ(decode(exact), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 1);
  env.body += "p";
  ASSERT_EQ(decode(env.build()), KWIX_OK);
  EXPECT_EQ(doc.from_envelope, 0);
  EXPECT_EQ(doc.outer_projection, 1);
}

TEST_F(KwixDecode, NotAnEnvelope) {
  kwix_test::Envelope env;
  env.inner = inner_document();
  Bytes d = env.build();
  // Index 4 is the value of the first pair, after the two-byte count, its key and its length.
  d[2 + 2] = 0;  // MetaFileType 0: an ordinary v0 document
  ASSERT_EQ(decode(d), KWIX_OK);
  EXPECT_EQ(doc.outer_projection, 0);
  EXPECT_EQ(doc.from_envelope, 0);
  EXPECT_EQ(doc.version, KWIX_VERSION_V0);
  // The header pair and the single chunk pair are ordinary unknown keys to the reader.
  EXPECT_EQ(doc.meta.unknown_count, 2u);
  // A candidate whose outer fails reports the outer's failure.
  kwix_test::Envelope dup;
  dup.inner = inner_document();
  // The scan does not look for duplicate keys, so this input is still a candidate; the repeated
  // subject is refused when the outer document is decoded, before any chunk is joined.
  dup.extra_pairs = {{2, bytes("a")}, {2, bytes("b")}};
  EXPECT_EQ(decode(dup.build()), KWIX_DUP_META_KEY);
  EXPECT_EQ(doc.status, KWIX_DUP_META_KEY);
}

}  // namespace
