/*
 * Checks kwix_encode by building small document models, encoding them and comparing the status,
 * the exact bytes or what kwix_decode reads back. Model supplies zeroed documents whose pairs
 * point at bytes it stores, Arena supplies the memory for encoding and decoding, and encode copies
 * a result out into bytes the test owns. Two tests start from bytes made by the kwix_test builders
 * instead, decode them and feed the decoded document to the writer. Slices set directly on a
 * document are borrowed, so the buffers behind them have to stay alive until the encode call
 * returns.
 */
#include "kwix/kwix_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

// Ties the arena's lifetime to the scope, so a failed ASSERT that returns early still frees it.
// Decoded documents used with it should not be read after it goes out of scope.
struct Arena {
  KwixArena a;
  Arena() { kwix_arena_init(&a, 1 << 16); }
  ~Arena() { kwix_arena_free(&a); }
  // Overloading the address operator lets a test write &arena where a KwixArena pointer is
  // expected. The address of the wrapper itself is therefore not available through a plain &.
  KwixArena* operator&() { return &a; }
};

// Copies the slice, so the result stays valid after the arena that may hold the original bytes is
// gone.
Bytes to_bytes(const KwixSlice& s) { return Bytes(s.data, s.data + s.length); }

// A hand-made model over pairs that live as long as the test.
struct Model {
  // The pairs point into these elements, and doc.meta points into pairs. A copied Model would
  // still have doc.meta.pairs aimed at the vector of the original, so a Model is used in place and
  // not copied.
  std::vector<Bytes> values;
  std::vector<KwixMetaPair> pairs;
  KwixDocumentModel doc;
  Model(int version) {
    // Zeroing leaves null pointers, zero counts and cleared parsed flags, so a test sets just the
    // sections it is about.
    std::memset(&doc, 0, sizeof(doc));
    doc.version = version;
  }
  Model& pair(uint8_t key, const Bytes& value) {
    values.reserve(64);
    values.push_back(value);
    pairs.push_back({key, values.back().data(), values.back().size()});
    // push_back may have moved the pair array, so the pointer and count in the document are
    // refreshed after each added pair.
    doc.meta.pairs = pairs.data();
    doc.meta.count = (uint32_t)pairs.size();
    return *this;
  }
};

KwixStatus encode(const KwixDocumentModel& m, const KwixWriteOptions* opt, KwixArena* arena, Bytes* out) {
  KwixSlice s = {nullptr, 0};
  KwixStatus st = kwix_encode(&m, opt, arena, &s);
  // On failure the caller's buffer keeps its earlier contents, so tests must look at the status
  // before they use it.
  if (st == KWIX_OK) *out = to_bytes(s);
  return st;
}

// Decodes `bytes`, re-encodes with the options taken from the document.
Bytes reencode(const Bytes& in, KwixArena* arena, KwixDocument* doc) {
  // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
  // in a function that returns Bytes.
  EXPECT_EQ(kwix_decode(in.data(), in.size(), nullptr, doc, arena), KWIX_OK);
  KwixWriteOptions opt;
  kwix_write_options_from(doc, &opt);
  Bytes out;
  EXPECT_EQ(encode(*doc, &opt, arena, &out), KWIX_OK);
  return out;
}

TEST(KwixWriter, EmptyV1ModelWritesMinimalDocumentThatReadsBack) {
  Arena arena;
  Model m(KWIX_VERSION_V1);
  m.pair(KWIX_KEY_VERSION, {1}).pair(KWIX_KEY_SUBJECT, bytes("hi"));
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  kwix_test::V1 expect;
  // The model lists the version pair (30) before the subject (2), while the expected document has
  // 2 before 30. The comparison therefore also proves that the writer orders pairs by key.
  expect.pairs = {{2, bytes("hi")}, {30, {1}}};
  expect.styles = kwix_test::Styles().build();
  expect.with_resources = true;
  EXPECT_EQ(out, expect.build());
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_V1);
  EXPECT_EQ(doc.meta.count, 2u);
  EXPECT_TRUE(doc.styles_parsed && doc.text_parsed);
}

// The model has no version pair, yet the document must decode as v1 with version byte 1, so the
// writer has to add the pair itself.
TEST(KwixWriter, V1ModelWithoutVersionGetsOne) {
  Arena arena;
  Model m(KWIX_VERSION_V1);
  m.pair(KWIX_KEY_SUBJECT, bytes("x"));
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_V1);
  EXPECT_EQ(doc.version_byte, 1);
}

TEST(KwixWriter, PairRefusals) {
  struct Case {
    const char* name;
    int version;
    std::vector<kwix_test::Pair> pairs;
    KwixStatus want;
  };
  // Each row holds the model version, its pairs and the status wanted. In the two timestamps row
  // key 13 also occurs twice, but that is allowed, as the end of this test shows, so the duplicate
  // status comes from key 25. A value of 256 bytes is one more than a single length byte can hold;
  // a long subject is cut instead, which has its own test.
  const std::vector<Case> cases = {
      {"retired 34", KWIX_VERSION_V1, {{34, {}}}, KWIX_KEY_RETIRED},
      {"annotation without allow", KWIX_VERSION_V1, {{208, Bytes(8, 0)}}, KWIX_BAD_META},
      {"bad value length", KWIX_VERSION_V1, {{KWIX_KEY_GUID, Bytes(15, 0)}}, KWIX_BAD_META},
      {"content language 36", KWIX_VERSION_V0, {{KWIX_KEY_CONTENT_LANGUAGE, Bytes(36, 'a')}}, KWIX_BAD_META},
      {"two subjects", KWIX_VERSION_V1, {{2, bytes("a")}, {2, bytes("b")}}, KWIX_DUP_META_KEY},
      {"two timestamps",
       KWIX_VERSION_V0,
       {{13, Bytes(7, 0)}, {13, Bytes(7, 0)}, {25, Bytes(4, 0)}, {25, Bytes(4, 0)}},
       KWIX_DUP_META_KEY},
      {"version 2 in v1", KWIX_VERSION_V1, {{30, {2}}}, KWIX_BAD_META},
      {"version 0 in v1", KWIX_VERSION_V1, {{30, {0}}}, KWIX_BAD_META},
      {"version 1 in v0", KWIX_VERSION_V0, {{30, {1}}}, KWIX_BAD_META},
      {"eof 2", KWIX_VERSION_V0, {{33, {2}}}, KWIX_BAD_META},
      {"meta-only model with eof 0", KWIX_VERSION_META_ONLY, {{33, {0}}}, KWIX_BAD_META},
      {"value over 255", KWIX_VERSION_V0, {{KWIX_KEY_AI_SUMMARY, Bytes(256, 'a')}}, KWIX_BAD_META},
  };
  for (const Case& c : cases) {
    // A fresh arena and model per row keep a refused model from influencing the next one.
    Arena arena;
    Model m(c.version);
    for (const auto& p : c.pairs) m.pair(p.key, p.value);
    Bytes out;
    EXPECT_EQ(encode(m.doc, nullptr, &arena, &out), c.want) << c.name;
  }
  // Unknown keys may repeat; To repeats.
  Arena arena;
  Model m(KWIX_VERSION_V0);
  m.pair(6, bytes("a")).pair(6, bytes("b")).pair(13, Bytes(7, 1)).pair(13, Bytes(7, 2));
  Bytes out;
  EXPECT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
}

TEST(KwixWriter, AnnotationsWrittenOnlyWhenAllowed) {
  Arena arena;
  Model m(KWIX_VERSION_V1);
  m.pair(KWIX_KEY_ANN_WRITE_TIME, Bytes(8, 7));
  KwixWriteOptions opt;
  kwix_write_options_default(&opt);
  Bytes out;
  // The default options refuse the annotation with an error instead of dropping it silently. The
  // same model passes once allow_annotations is set.
  EXPECT_EQ(encode(m.doc, &opt, &arena, &out), KWIX_BAD_META);
  opt.allow_annotations = 1;
  ASSERT_EQ(encode(m.doc, &opt, &arena, &out), KWIX_OK);
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(doc.meta.annotation_count, 1u);
  // A bad annotation value is refused even when allowed.
  Model bad(KWIX_VERSION_V1);
  // Seven bytes where the accepted value above had eight.
  bad.pair(KWIX_KEY_ANN_WRITE_TIME, Bytes(7, 7));
  EXPECT_EQ(encode(bad.doc, &opt, &arena, &out), KWIX_BAD_META);
}

TEST(KwixWriter, SubjectCutOnWholeCharacterInEveryLayout) {
  std::string subject;
  while (subject.size() < 300) subject += "\xC3\xA9";  // é, two bytes
  // The loop gives 300 bytes, or 150 characters of two bytes, and the prefix makes 301. The first
  // 255 bytes are then the letter and 127 whole characters, 1 + 254, so the full 255 can be kept.
  subject = "a" + subject;                             // shift so byte 255 splits a character
  for (int version : {KWIX_VERSION_V0, KWIX_VERSION_V1}) {
    Arena arena;
    Model m(version);
    m.pair(KWIX_KEY_SUBJECT, bytes(subject));
    Bytes out;
    ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
    KwixDocument doc;
    ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
    KwixSlice s;
    int32_t present = 0;
    ASSERT_EQ(kwix_meta_subject(&doc.meta, &s, &present), KWIX_OK);
    EXPECT_EQ(s.length, 255u) << version;
    EXPECT_EQ(std::string((const char*)s.data, 255), subject.substr(0, 255));
  }
  // 254 bytes when the 255th would split.
  Arena arena;
  Model m(KWIX_VERSION_V0);
  // Without the leading letter the characters start at even offsets, so a cut at 255 would leave
  // half of one. The writer steps back to 254, which is 127 characters.
  m.pair(KWIX_KEY_SUBJECT, bytes(subject.substr(1)));
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  EXPECT_EQ(out[3], 254);
}

TEST(KwixWriter, MetaOnlyDropsSectionPairs) {
  Arena arena;
  Model m(KWIX_VERSION_V1);
  // Pair 33 with value 1 is what turns this v1 model into a meta-only document. The pairs are
  // given out of key order on purpose of the input, and those describing sections have to vanish
  // because no sections are written.
  m.pair(30, {1}).pair(33, {1}).pair(32, {3}).pair(37, {1}).pair(31, {1}).pair(40, Bytes(4, 0)).pair(42, {1});
  m.pair(2, bytes("only meta"));
  // Compression, a hash and copied features are requested together, to show that they do not bring
  // section pairs back into a meta-only document.
  KwixWriteOptions opt = {1, 2, 0, KWIX_FEATURES_COPY};
  Bytes out;
  ASSERT_EQ(encode(m.doc, &opt, &arena, &out), KWIX_OK);
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_META_ONLY);
  for (uint8_t key : {31, 32, 37, 40, 42, 43}) EXPECT_EQ(kwix_meta_count(&doc.meta, key), 0u) << (int)key;
  // The model has no pair 45, so the one found here was added by the writer.
  EXPECT_EQ(kwix_meta_count(&doc.meta, 45), 1u);
  // A meta-only model without EofFlag gets it; a v0 model made meta-only gets Version 1.
  Model mo(KWIX_VERSION_META_ONLY);
  mo.pair(2, bytes("s"));
  ASSERT_EQ(encode(mo.doc, nullptr, &arena, &out), KWIX_OK);
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(doc.version, KWIX_VERSION_META_ONLY);
  Model v0(KWIX_VERSION_V0);
  v0.pair(33, {1});
  ASSERT_EQ(encode(v0.doc, nullptr, &arena, &out), KWIX_OK);
  EXPECT_EQ(out, kwix_test::meta({{30, {1}}, {33, {1}}}));
}

TEST(KwixWriter, V0WritesStxAndConvertsCarriageReturns) {
  Arena arena;
  Model m(KWIX_VERSION_V0);
  m.pair(KWIX_KEY_SUBJECT, bytes("s"));
  // Holds both a CR LF pair and a lone CR. Each becomes one LF, so six bytes shrink to five. The
  // document borrows this buffer through text_raw.
  Bytes body = bytes("a\r\nb\rc");
  m.doc.text_raw = {body.data(), body.size()};
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  EXPECT_EQ(out, kwix_test::v0({{2, bytes("s")}}, "a\nb\nc"));
  // Re-encoding the decoded body is stable.
  KwixDocument doc;
  // The first encoding left no CR to convert, so a second pass must give the same bytes.
  EXPECT_EQ(reencode(out, &arena, &doc), out);
}

TEST(KwixWriter, StylesFromParsedFormAndGsCollisions) {
  Arena arena;
  kwix_test::Styles st;
  st.layout_id = 0x10C;
  st.page_background = bytes({1, 2, 3, 4, 5, 6});
  st.table(5, header(2, 0), kwix_test::text_record());
  kwix_test::append(st.tables[5].records, kwix_test::text_record(0, 20, 1, 0xF800));
  Bytes styles = st.build();
  KwixStyles parsed;
  ASSERT_EQ(kwix_styles_parse(styles.data(), styles.size(), &arena, &parsed), KWIX_OK);
  Model m(KWIX_VERSION_V1);
  // Only the parsed form is set and styles_raw stays empty, so the equality below shows that the
  // writer rebuilds the section byte for byte from the parsed tables.
  m.doc.styles = parsed;
  m.doc.styles_parsed = 1;
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  EXPECT_EQ(to_bytes(doc.styles_raw), styles);
  uint32_t required = 0;
  int32_t present = 0;
  ASSERT_EQ(kwix_meta_features(&doc.meta, KWIX_KEY_REQUIRED_FEATURES, &required, &present), KWIX_OK);
  // The model carries no feature pair, so these bits were worked out by the writer from the styles
  // it wrote.
  EXPECT_EQ(required, (uint32_t)(KWIX_FEATURE_STYLES | KWIX_FEATURE_WIDE_LAYOUT));

  // Seven tier-1 Text records would write the header byte GS.
  Model seven(KWIX_VERSION_V1);
  seven.doc.styles_parsed = 1;
  Bytes records(7 * 12, 0);
  // Tier 1, seven records of 12 bytes and 84 bytes of data agree with each other, which leaves the
  // header byte as the reason for the refusal.
  seven.doc.styles.tables[5] = {1, 7, 12, {records.data(), records.size()}};
  EXPECT_EQ(encode(seven.doc, nullptr, &arena, &out), KWIX_BAD_SECTION);
  // A page background whose first byte is GS would read as no background.
  Model bg(KWIX_VERSION_V1);
  bg.doc.styles_parsed = 1;
  Bytes gs_bg = bytes({0x1D, 0, 0, 0, 0, 0});
  bg.doc.styles.has_page_background = 1;
  bg.doc.styles.page_background = {gs_bg.data(), 6};
  EXPECT_EQ(encode(bg.doc, nullptr, &arena, &out), KWIX_BAD_SECTION);
}

TEST(KwixWriter, TextItemChecks) {
  // Items of a text that the parser would refuse.
  auto run = [](std::vector<KwixTextItem> items, uint8_t text_count = 1) {
    Arena arena;
    Model m(KWIX_VERSION_V1);
    Bytes rec = kwix_test::text_record();
    Bytes recs;
    for (int i = 0; i < text_count; ++i) kwix_test::append(recs, rec);
    m.doc.styles_parsed = 1;
    m.doc.styles.tables[5] = {0, text_count, 8, {recs.data(), recs.size()}};
    m.doc.text_parsed = 1;
    m.doc.text.items = items.data();
    m.doc.text.count = (uint32_t)items.size();
    Bytes out;
    return encode(m.doc, nullptr, &arena, &out);
  };
  static const uint8_t kX[] = {'x'};
  // A link target starts with its length in two bytes, high byte first, here 1, followed by that
  // many bytes. Cutting the slice to 2 for bad_link leaves a length of 1 with no target byte
  // behind it.
  static const uint8_t kLink[] = {0, 1, 'u'};
  // Items with every other member zero.
  auto item = [](uint32_t type, KwixSlice data = {}) {
    KwixTextItem i{};
    i.type = type;
    i.data = data;
    return i;
  };
  KwixTextItem x = item(KWIX_ITEM_RUN, {kX, 1});
  KwixTextItem push0 = item(KWIX_ITEM_PUSH);
  push0.kind = KWIX_KIND_TEXT_STYLE;
  KwixTextItem push1 = push0;
  push1.index = 1;
  KwixTextItem pop = item(KWIX_ITEM_POP);
  KwixTextItem close = item(KWIX_ITEM_CLOSE);
  KwixTextItem link = item(KWIX_ITEM_LINK_START, {kLink, 3});
  KwixTextItem link_end = item(KWIX_ITEM_LINK_END);
  KwixTextItem bad_link = item(KWIX_ITEM_LINK_START, {kLink, 2});
  EXPECT_EQ(run({push0, x, pop}), KWIX_OK);
  EXPECT_EQ(run({push1, x, pop}), KWIX_BAD_SECTION);  // index out of range
  EXPECT_EQ(run({push0, x}), KWIX_BAD_SECTION);       // unclosed
  EXPECT_EQ(run({pop}), KWIX_BAD_SECTION);
  // A close item does not count as the pop that a pushed style needs.
  EXPECT_EQ(run({push0, close}), KWIX_BAD_SECTION);
  EXPECT_EQ(run({link, x, link_end}), KWIX_OK);
  EXPECT_EQ(run({link, link, x, link_end}), KWIX_BAD_SECTION);
  EXPECT_EQ(run({link_end}), KWIX_BAD_SECTION);
  EXPECT_EQ(run({bad_link, x, link_end}), KWIX_BAD_SECTION);
  // The pushes all come before the pops, so the nesting depth equals the number of pushes. Depth
  // 32 is accepted and 33 is refused.
  std::vector<KwixTextItem> deep(32, push0), deeper(33, push0);
  deep.insert(deep.end(), 32, pop);
  deeper.insert(deeper.end(), 33, pop);
  EXPECT_EQ(run(deep), KWIX_OK);
  EXPECT_EQ(run(deeper), KWIX_BAD_SECTION);
}

TEST(KwixWriter, RoundTripKeepsCompressionHashAndRecomputesTextOffset) {
  kwix_test::V1 v;
  v.pairs = {{2, bytes("subject")}, {30, {1}}, {40, Bytes(4, 0)}};
  kwix_test::Styles st;
  st.table(5, header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  v.text = bytes({0x02, 0x11, 0, 'h', 'i', 0x14, 0x03});
  Arena arena;
  // The model's TextOffset value (0) is wrong; the writer puts the right one.
  Bytes in = v.build();
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(in.data(), in.size(), nullptr, &doc, &arena), KWIX_OK);
  Bytes out;
  ASSERT_EQ(encode(doc, nullptr, &arena, &out), KWIX_OK);
  KwixReadResult read;
  ASSERT_EQ(kwix_read_document(out.data(), out.size(), &arena, nullptr, &read), KWIX_OK);
  uint32_t text_offset = 0;
  int32_t present = 0;
  ASSERT_EQ(kwix_meta_text_offset(&read.meta, &text_offset, &present), KWIX_OK);
  EXPECT_EQ(present, 1);
  // The reader reports where the text length really lies in the output, which gives a value
  // independent of the pair to compare with.
  EXPECT_EQ(text_offset, read.text_length_offset);

  // The first set asks for compression with hash algorithm 2, the second for no compression with
  // algorithm 1. reencode takes its options from the decoded document, so equal bytes mean that
  // both choices can be recovered from the file.
  for (KwixWriteOptions opt : {KwixWriteOptions{1, 2, 0, 0}, KwixWriteOptions{0, 1, 0, 0}}) {
    Bytes first;
    ASSERT_EQ(encode(doc, &opt, &arena, &first), KWIX_OK);
    KwixDocument again;
    Bytes second = reencode(first, &arena, &again);
    EXPECT_EQ(second, first);
    EXPECT_EQ(again.compression, opt.compress);
    KwixSlice hash;
    ASSERT_EQ(kwix_meta_content_hash(&again.meta, &hash, &present), KWIX_OK);
    ASSERT_EQ(present, 1);
    EXPECT_EQ(hash.data[0], opt.hash_algorithm);
    int verdict = -1;
    kwix_content_hash_check(&again.meta, again.styles_raw.data, again.styles_raw.length, again.text_raw.data,
                            again.text_raw.length, again.resources_raw.data, again.resources_raw.length, &verdict);
    EXPECT_EQ(verdict, KWIX_HASH_MATCH);
    // A compressed document carries no text offset pair, although the model still has one.
    EXPECT_EQ(kwix_meta_count(&again.meta, KWIX_KEY_TEXT_OFFSET), opt.compress ? 0u : 1u);
  }
}

TEST(KwixWriter, PairLimitAndCopiedFeatures) {
  Arena arena;
  Model m(KWIX_VERSION_V0);
  // 4096 pairs is the largest accepted count, and v0 gets no version pair added to it. Asking for
  // a hash adds one pair, and 4097 exceeds the limit.
  for (int i = 0; i < 4096; ++i) m.pair(13, Bytes(7, 0));
  Bytes out;
  EXPECT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  KwixWriteOptions hash = {0, 2, 0, 0};
  EXPECT_EQ(encode(m.doc, &hash, &arena, &out), KWIX_LIMIT_EXCEEDED);

  KwixWriteOptions copy = {0, 0, 0, KWIX_FEATURES_COPY};
  Model f(KWIX_VERSION_V1);
  f.pair(42, {0xFF, 0x0F});
  EXPECT_EQ(encode(f.doc, &copy, &arena, &out), KWIX_OK);
  Model g(KWIX_VERSION_V1);
  // Sets a bit that the accepted value above lacks. Copying a feature the writer does not support
  // is refused, not masked.
  g.pair(42, {0x00, 0x10});
  EXPECT_EQ(encode(g.doc, &copy, &arena, &out), KWIX_UNSUPPORTED_FEATURE);
  Model h(KWIX_VERSION_V1);
  // Five bytes are too long for a feature set, which is read into 32 bits.
  h.pair(42, {1, 0, 0, 0, 0});
  EXPECT_EQ(encode(h.doc, &copy, &arena, &out), KWIX_BAD_META);
}

TEST(KwixWriter, ResourcesSortedAndChecked) {
  Arena arena;
  Bytes raw;
  // Id 5 is placed before id 2, so finding 2 first after decoding shows that the writer sorts raw
  // resources.
  kwix_test::resource(raw, 5, KWIX_RES_PNG, bytes("five"));
  kwix_test::resource(raw, 2, KWIX_RES_FONT, bytes("two"));
  Model m(KWIX_VERSION_V1);
  m.doc.resources_raw = {raw.data(), raw.size()};
  Bytes out;
  ASSERT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_OK);
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &doc, &arena), KWIX_OK);
  ASSERT_TRUE(doc.resources_parsed);
  ASSERT_EQ(doc.resources.count, 2u);
  EXPECT_EQ(doc.resources.items[0].id, 2);
  EXPECT_EQ(doc.resources.items[1].id, 5);
  uint32_t required = 0;
  int32_t present = 0;
  kwix_meta_features(&doc.meta, 42, &required, &present);
  EXPECT_EQ(required, 0u);  // raw resources are not counted; the model had no parsed ones
  EXPECT_EQ(reencode(out, &arena, &doc), out);

  Bytes dup;
  kwix_test::resource(dup, 3, KWIX_RES_PNG, bytes("a"));
  kwix_test::resource(dup, 3, KWIX_RES_PNG, bytes("b"));
  m.doc.resources_raw = {dup.data(), dup.size()};
  EXPECT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_BAD_SECTION);
  Bytes cut = raw;
  // With its last byte gone, the second resource is shorter than it declares.
  cut.pop_back();
  m.doc.resources_raw = {cut.data(), cut.size()};
  EXPECT_EQ(encode(m.doc, nullptr, &arena, &out), KWIX_BAD_SECTION);
  // Parsed resources with a repeated id.
  KwixResource items[2] = {{3, 0, {raw.data(), 1}, 0, 0}, {3, 0, {raw.data(), 1}, 0, 0}};
  Model p(KWIX_VERSION_V1);
  p.doc.resources_parsed = 1;
  p.doc.resources.items = items;
  p.doc.resources.count = 2;
  EXPECT_EQ(encode(p.doc, nullptr, &arena, &out), KWIX_BAD_SECTION);
}

TEST(KwixWriter, RawTextWithCarriageReturnIsRewrittenFromItems) {
  // A link target of 13 bytes puts 0x0D into the text; items rebuild it exactly.
  kwix_test::V1 v;
  v.styles = kwix_test::Styles().build();
  // The last byte is the target length, 13, which equals CR. A conversion to LF as in v0 would
  // turn it into 10 and cut the link three bytes short.
  Bytes text = {0x02, 0x0E, 0, 13};
  kwix_test::append(text, bytes("https://a.bcd"));
  kwix_test::append(text, bytes("go"));
  text.push_back(0x0F);
  text.push_back(0x03);
  v.text = text;
  Bytes in = v.build();
  Arena arena;
  KwixDocument doc;
  ASSERT_EQ(kwix_decode(in.data(), in.size(), nullptr, &doc, &arena), KWIX_OK);
  // The rebuilding depends on parsed items, so the test stops here if decoding gave none.
  ASSERT_TRUE(doc.text_parsed);
  Bytes out;
  ASSERT_EQ(encode(doc, nullptr, &arena, &out), KWIX_OK);
  KwixDocument again;
  ASSERT_EQ(kwix_decode(out.data(), out.size(), nullptr, &again, &arena), KWIX_OK);
  EXPECT_EQ(to_bytes(again.text_raw), text);
}

}  // namespace
