/*
 * Feeds hand-written and randomly built byte sequences to the text section parser, the plain-text
 * projection and the control code helpers, and compares the items, statuses, messages and error
 * offsets that come back. The fixture supplies parsed styles and an arena, and its parse method
 * keeps the last input alive because items point into it. The random builder records the expected
 * items while it writes the bytes, so it checks the parser without using it. The scan path
 * comparison is compiled only with OMBRIX_FAILPOINTS.
 */
#include "kwix/kwix_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

// Each parse overwrites held and result, so items from an earlier parse must not be read after the
// next one. The bytes, the styles and the arena are members so that they outlast the calls that
// use them.
class KwixText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kwix_arena_init(&arena, 1024), KWIX_OK);
    // One record each of Border, Composite, Text and Table.
    kwix_test::Styles st;
    // One record per table makes index 0 the only valid one, which is why the failure rows use
    // index 1 to go out of range.
    st.table(1, header(1, 0), Bytes(9));
    st.table(4, header(1, 0), Bytes(5));
    st.table(5, header(1, 0), kwix_test::text_record());
    st.table(8, header(1, 0), Bytes(6));
    styles_bytes = st.build();
    ASSERT_EQ(kwix_styles_parse(styles_bytes.data(), styles_bytes.size(), nullptr, &styles), KWIX_OK);
  }
  void TearDown() override { kwix_arena_free(&arena); }
  // Copies the input first, since callers pass temporaries and the items refer to the copy. With
  // with_styles false the parser gets null styles, and then even index 0 is out of range, as
  // SimpleSections checks.
  KwixStatus parse(const Bytes& text, bool with_styles = true) {
    held = text;
    return kwix_text_parse(held.data(), held.size(), with_styles ? &styles : nullptr, &arena, &result);
  }
  std::vector<uint32_t> types() const {
    std::vector<uint32_t> t;
    for (uint32_t i = 0; i < result.count; ++i) t.push_back(result.items[i].type);
    return t;
  }
  KwixArena arena;
  Bytes styles_bytes;
  KwixStyles styles;
  KwixTextResult result;
  Bytes held;
};

TEST_F(KwixText, SimpleSections) {
  ASSERT_EQ(parse({0x02, 0x03}), KWIX_OK);
  EXPECT_EQ(result.count, 0u);

  ASSERT_EQ(parse({0x02, 'a', 'b', 'c', 0x03}), KWIX_OK);
  ASSERT_EQ(result.count, 1u);
  EXPECT_EQ(result.items[0].type, KWIX_ITEM_RUN);
  EXPECT_EQ(result.items[0].offset, 1u);
  EXPECT_EQ(result.items[0].data.length, 3u);
  EXPECT_EQ(result.items[0].depth, 0);

  ASSERT_EQ(parse({0x02, 0x11, 0, 'x', 0x14, 0x03}), KWIX_OK);
  // Push, run and pop: 0x11 with its index byte opens a style, x is text and 0x14 closes it. A
  // push shows the depth after it has opened and a pop the depth after it has closed, hence 1, 1,
  // 0.
  EXPECT_EQ(types(), (std::vector<uint32_t>{1, 0, 2}));
  EXPECT_EQ(result.items[0].depth, 1);
  EXPECT_EQ(result.items[1].depth, 1);
  EXPECT_EQ(result.items[2].depth, 0);
  EXPECT_EQ(result.max_depth, 1u);
  EXPECT_EQ(parse({0x02, 0x11, 0, 'x', 0x14, 0x03}, false), KWIX_BAD_SECTION);
  EXPECT_STREQ(result.message, "style index OOR");
}

TEST_F(KwixText, EveryItemType) {
  Bytes t = bytes({0x02, 0x01, 0x0C, 0x00, 0x04, 'a', 0x0B});
  kwix_test::append(t, bytes({0x0E, 2, 3, 'u', 'r', 'l', 'L', 0x0F}));                     // link
  kwix_test::append(t, bytes({0x0D, 0}));                                                  // rule
  kwix_test::append(t, bytes({0x16, 5}));                                                  // image 5 (checked later)
  kwix_test::append(t, bytes({0x1A, 2, 2, 0, 'h', 'i'}));                                  // AI prompt
  kwix_test::append(t, bytes({0x10, 1, 0, 0xEE}));                                         // data escape
  kwix_test::append(t, bytes({0x15, 0xFF, 0x34, 0x12, 0x15, 7}));                          // element ids
  kwix_test::append(t, bytes({0x12, 0, 0x13, 0, 'c', 0x1F, 'd', 0x1E, 'e', 0x17, 0x17}));  // block, table
  kwix_test::append(t, bytes({0x19, 2, 0, 'i', 0x1F, 'j', 0x17, 0x03}));                   // list item
  ASSERT_EQ(parse(t), KWIX_OK) << result.message;
  // Reading the list against the bytes: 0x01 gives 15 and 0x0C gives 14, NUL and 0x04 give
  // nothing, a gives 0 and 0x0B gives 13. A block or table gives two items, 1 and 3, while a list
  // item gives only a 3. Each 0x17 gives a 4.
  std::vector<uint32_t> want = {15, 14, 0, 13, 5, 0,  6, 7, 8, 9, 10, 16, 16, 1, 3,
                                1,  3,  0, 11, 0, 12, 0, 4, 4, 3, 0,  11, 0,  4};
  EXPECT_EQ(types(), want);
  const KwixTextItem* items = result.items;
  EXPECT_EQ(items[4].data.length, 5u);  // type, length, three bytes
  EXPECT_EQ(items[4].extra, 2);
  EXPECT_EQ(items[8].index, 5);
  EXPECT_EQ(items[9].extra, 2);
  EXPECT_EQ(items[9].data.length, 5u);
  EXPECT_EQ(items[10].data.length, 3u);
  EXPECT_EQ(items[11].data.length, 3u);
  EXPECT_EQ(items[12].data.length, 1u);
  EXPECT_EQ(items[13].kind, KWIX_KIND_BLOCK);
  EXPECT_EQ(items[15].kind, KWIX_KIND_TABLE);
  EXPECT_EQ(items[16].depth, 2);
  EXPECT_EQ(items[22].kind, KWIX_KIND_TABLE);
  EXPECT_EQ(items[23].kind, KWIX_KIND_BLOCK);
  EXPECT_EQ(items[24].kind, KWIX_KIND_LIST_ITEM);
  EXPECT_EQ(items[24].extra, 2);
  EXPECT_EQ(items[28].depth, 0);
  EXPECT_EQ(result.max_depth, 2u);
}

TEST_F(KwixText, StackDepthLimit) {
  Bytes t = {0x02};
  for (int i = 0; i < 32; ++i) kwix_test::append(t, bytes({0x11, 0}));
  for (int i = 0; i < 32; ++i) t.push_back(0x14);
  t.push_back(0x03);
  ASSERT_EQ(parse(t), KWIX_OK);
  EXPECT_EQ(result.max_depth, 32u);
  Bytes deep = {0x02};
  for (int i = 0; i < 33; ++i) kwix_test::append(deep, bytes({0x11, 0}));
  EXPECT_EQ(parse(deep), KWIX_BAD_SECTION);
  EXPECT_STREQ(result.message, "style stack overflow");
  // STX is at 0 and push number i, counted from 0, at 1 + 2i, so the 33rd push sits at 65; the
  // offset names the control byte, not its index byte.
  EXPECT_EQ(result.error_offset, 65u);
}

struct TextCase {
  const char* name;
  Bytes text;
  KwixStatus status;
  const char* message;
};

// The message, compared as well as the status, shows which check caught the fault. A payload that
// runs past the input gives KWIX_TRUNCATED: the prompt cut row declares 9 bytes and has 2 left. A
// complete but misplaced or out of range code gives KWIX_BAD_SECTION.
TEST_F(KwixText, FailureTable) {
  const TextCase cases[] = {
      {"too short", {0x02}, KWIX_TRUNCATED, "text too short"},
      {"no STX", {'a', 0x03}, KWIX_BAD_SECTION, "missing STX"},
      {"missing ETX", {0x02, 'a', 'b'}, KWIX_BAD_SECTION, "missing ETX"},
      {"bytes after ETX", {0x02, 'a', 0x03, 'b'}, KWIX_BAD_SECTION, "bytes after ETX"},
      {"unclosed style", {0x02, 0x11, 0, 'x', 0x03}, KWIX_BAD_SECTION, "unclosed block at ETX"},
      {"unclosed link", {0x02, 0x0E, 0, 3, 'a', 'b', 'c', 'x', 0x03}, KWIX_BAD_SECTION, "unclosed link at ETX"},
      {"link type 4", {0x02, 0x0E, 4, 0, 0x0F, 0x03}, KWIX_BAD_SECTION, "reserved link type"},
      {"link cut", {0x02, 0x0E, 0, 5, 'a'}, KWIX_TRUNCATED, "link payload"},
      {"LINK_END alone", {0x02, 0x0F, 0x03}, KWIX_BAD_SECTION, "LINK_END without start"},
      {"RS outside", {0x02, 0x1E, 0x03}, KWIX_BAD_SECTION, "RS outside table"},
      {"US outside", {0x02, 0x1F, 0x03}, KWIX_BAD_SECTION, "US outside table/item"},
      {"RS in list item", {0x02, 0x19, 0, 0, 0x1E, 0x17, 0x03}, KWIX_BAD_SECTION, "RS outside table"},
      {"FS", {0x02, 0x1C, 0x03}, KWIX_BAD_SECTION, "FS/GS in Text"},
      {"GS", {0x02, 0x1D, 0x03}, KWIX_BAD_SECTION, "FS/GS in Text"},
      {"STX inside", {0x02, 0x02, 0x03}, KWIX_BAD_SECTION, "unknown control code"},
      {"reserved 0x05", {0x02, 0x05, 0x03}, KWIX_BAD_SECTION, "unknown/reserved control"},
      {"reserved CAN", {0x02, 0x18, 0x03}, KWIX_BAD_SECTION, "unknown/reserved control"},
      {"reserved ESC", {0x02, 0x1B, 0x03}, KWIX_BAD_SECTION, "unknown/reserved control"},
      {"DC4 empty", {0x02, 0x14, 0x03}, KWIX_BAD_SECTION, "DC4 on empty stack"},
      {"DC4 on block", {0x02, 0x12, 0, 0x14, 0x03}, KWIX_BAD_SECTION, "DC4 requires text style on stack top"},
      {"ETB empty", {0x02, 0x17, 0x03}, KWIX_BAD_SECTION, "ETB on empty stack"},
      {"ETB on style", {0x02, 0x11, 0, 0x17, 0x03}, KWIX_BAD_SECTION, "ETB requires block on stack top"},
      {"item type 4", {0x02, 0x19, 4, 0, 0x17, 0x03}, KWIX_BAD_SECTION, "reserved item type"},
      {"item index", {0x02, 0x19, 0, 1, 0x17, 0x03}, KWIX_BAD_SECTION, "style index OOR"},
      {"item cut", {0x02, 0x19, 0}, KWIX_TRUNCATED, "item_block"},
      {"composite index", {0x02, 0x12, 1, 0x17, 0x03}, KWIX_BAD_SECTION, "style index OOR"},
      {"table index", {0x02, 0x13, 1, 0x17, 0x03}, KWIX_BAD_SECTION, "style index OOR"},
      {"style cut", {0x02, 0x11}, KWIX_TRUNCATED, "style payload"},
      {"border index", {0x02, 0x0D, 1, 0x03}, KWIX_BAD_SECTION, "border style index OOR"},
      {"rule cut", {0x02, 0x0D}, KWIX_TRUNCATED, "rule payload"},
      {"image cut", {0x02, 0x16}, KWIX_TRUNCATED, "image"},
      {"prompt type 3", {0x02, 0x1A, 3, 0, 0, 0x03}, KWIX_BAD_SECTION, "reserved AI prompt type"},
      {"prompt cut", {0x02, 0x1A, 0, 9, 0, 'a', 0x03}, KWIX_TRUNCATED, "ai_prompt"},
      {"escape cut", {0x02, 0x10, 0xFF, 0xFF, 0x03}, KWIX_TRUNCATED, "data_escape"},
      {"element id cut", {0x02, 0x15, 0xFF, 0x01}, KWIX_TRUNCATED, "element_id"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text), c.status);
    EXPECT_STREQ(result.message, c.message);
  }
  // 0x1F separates cells in a table and is also allowed in a list item, unlike 0x1E, which a row
  // above refuses there.
  EXPECT_EQ(parse({0x02, 0x19, 0, 0, 0x1F, 0x17, 0x03}), KWIX_OK);
  // Two link starts and a single end leave no link open. check_items in the writer is stricter and
  // refuses the second start.
  EXPECT_EQ(parse({0x02, 0x0E, 0, 0, 0x0E, 1, 0, 0x0F, 0x03}), KWIX_OK);  // a second SO is accepted
}

TEST_F(KwixText, ErrorOffsetsAndMissingEtxRun) {
  EXPECT_EQ(parse({0x02, 'a', 'b', 0x14, 0x03}), KWIX_BAD_SECTION);
  EXPECT_EQ(result.error_offset, 3u);
  ASSERT_EQ(result.count, 1u);  // the run before the failing code
  EXPECT_EQ(parse({0x02, 'a', 'b'}), KWIX_BAD_SECTION);
  ASSERT_EQ(result.count, 1u);  // the last run is closed before failing
  EXPECT_EQ(result.items[0].data.length, 2u);
  EXPECT_EQ(result.error_offset, 3u);
  EXPECT_EQ(parse({0x02, 'a', 0x03, 'b', 'c'}), KWIX_BAD_SECTION);
  // The offset is that of the first byte after ETX, not of ETX itself.
  EXPECT_EQ(result.error_offset, 3u);
  EXPECT_EQ(kwix_text_parse(nullptr, 2, nullptr, &arena, &result), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_text_parse(held.data(), held.size(), nullptr, nullptr, &result), KWIX_BAD_ARGUMENT);
}

TEST_F(KwixText, ManyItemsGrowTheArray) {
  Bytes t = {0x02};
  for (int i = 0; i < 5000; ++i) kwix_test::append(t, bytes({'a', 0x0B}));
  t.push_back(0x03);
  ASSERT_EQ(parse(t), KWIX_OK);
  EXPECT_EQ(result.count, 10000u);
  // Pair i puts its paragraph at 2 + 2i, so the last one, i = 4999, is item 9999 at offset 10000.
  EXPECT_EQ(result.items[9999].offset, 10000u);
}

// A section built from pieces whose items are known: text runs of every byte
// that counts as text (TAB, LF, 0x20 and up), split by paragraphs, NUL and
// EOT (which end a run and add nothing), styles, and data escapes and element
// ids whose payloads hold control bytes. Lengths cross the 64-byte blocks and
// the 2 KiB windows the parse marks text in.
struct BuiltSection {
  Bytes text;
  std::vector<KwixTextItem> want;  // data.data holds the offset into `text`
};

// Appends random pieces until the text is at least target bytes long, so the last piece may
// overshoot. With close false the ETX is left off. The generator is passed by reference, so each
// call goes on from the last and gives a new section.
BuiltSection build_section(std::mt19937& rng, size_t target, bool close) {
  BuiltSection s;
  s.text = {0x02};
  // An offset is stored instead of a pointer because s.text moves in memory as it grows; the test
  // adds it to held.data() later.
  auto item = [&](uint32_t type, uint64_t offset, uint64_t data_at, uint64_t data_length, uint8_t depth) {
    KwixTextItem it = {};
    it.type = type;
    it.offset = offset;
    it.data = {(const uint8_t*)(uintptr_t)data_at, data_length};
    it.depth = depth;
    s.want.push_back(it);
  };
  const uint8_t text_bytes[] = {'a', 'z', ' ', 0x09, 0x0A, 0x20, 0x7E, 0x7F, 0x80, 0xC3, 0xFF};
  bool bold = false, text_last = false;  // text_last: the section ends in text so far
  while (s.text.size() < target) {
    const size_t run = rng() % 5 == 0 ? rng() % 300 : rng() % 70;
    // When text_last holds, no piece has been written since the last run, so the last wanted item
    // is that run and only its length grows.
    if (run && text_last)
      s.want.back().data.length += run;  // two runs in a row make one
    else if (run)
      item(KWIX_ITEM_RUN, s.text.size(), s.text.size(), run, bold ? 1 : 0);
    for (size_t i = 0; i < run; ++i) s.text.push_back(text_bytes[rng() % sizeof(text_bytes)]);
    text_last = text_last || run > 0;
    const size_t at = s.text.size();
    const size_t before = s.text.size();
    switch (rng() % 6) {
      case 0:
        s.text.push_back(0x0B);
        item(KWIX_ITEM_PARAGRAPH, at, 0, 0, bold ? 1 : 0);
        break;
      case 1:
        // NUL and EOT add no item, yet they change the size, so text_last is cleared below and the
        // next run counts as a new item.
        s.text.push_back(rng() % 2 ? 0x00 : 0x04);
        break;
      case 2:
        if (bold) {
          s.text.push_back(0x14);
          item(KWIX_ITEM_POP, at, 0, 0, 0);
        } else {
          kwix_test::append(s.text, bytes({0x11, 0}));
          item(KWIX_ITEM_PUSH, at, 0, 0, 1);
        }
        bold = !bold;
        break;
      case 3: {
        const size_t n = rng() % 4 == 0 ? 64 + rng() % 200 : rng() % 8;
        kwix_test::append(s.text, bytes({0x10, (int)(n & 0xFF), (int)(n >> 8)}));
        // Payload values 0 to 39 cover the control codes, ETX among them, so a parser that looked
        // inside a payload would go wrong.
        for (size_t i = 0; i < n; ++i) s.text.push_back((uint8_t)(rng() % 40));
        // The item's data starts after the code byte and includes the two length bytes, so n = 5
        // gives at + 1 and length 7.
        item(KWIX_ITEM_DATA, at, at + 1, 2 + n, bold ? 1 : 0);
        break;
      }
      case 4:
        kwix_test::append(s.text, bytes({0x15, (int)(rng() % 32)}));
        item(KWIX_ITEM_ELEMENT_ID, at, at + 1, 1, bold ? 1 : 0);
        break;
      default:
        break;
    }
    if (s.text.size() != before) text_last = false;
  }
  // A style still open at ETX would make the section invalid, so it is closed first; the item is
  // recorded before the byte, while size() is still its offset.
  if (bold) {
    item(KWIX_ITEM_POP, s.text.size(), 0, 0, 0);
    s.text.push_back(0x14);
  }
  if (close) s.text.push_back(0x03);
  for (KwixTextItem& it : s.want) {
    if (it.type == KWIX_ITEM_PUSH) it.kind = KWIX_KIND_TEXT_STYLE;
    if (it.type == KWIX_ITEM_ELEMENT_ID) it.data.length = 1;
  }
  return s;
}

#ifdef OMBRIX_FAILPOINTS
// Every way of finding run ends (the vector paths this processor has and the
// byte loop of those without one) gives the items the pieces call for, with
// the same reserved array, and the same failure where the section is cut.
TEST_F(KwixText, RunsMatchThePiecesOnEveryScanPath) {
  std::mt19937 rng(20260127);
  const size_t targets[] = {2, 40, 63, 64, 65, 127, 128, 1000, 2047, 2048, 2049, 4096, 6000, 20000};
  for (size_t target : targets) {
    for (int round = 0; round < 4; ++round) {
      const BuiltSection s = build_section(rng, target, true);
      uint32_t capacity = 0;
      // The automatic mode must come first: its capacity is the reference for the other modes.
      for (int scan : {KWIX_TEXT_SCAN_AUTO, KWIX_TEXT_SCAN_BYTES, KWIX_TEXT_SCAN_AVX2, KWIX_TEXT_SCAN_WINDOWS}) {
        SCOPED_TRACE("target " + std::to_string(target) + " scan " + std::to_string(scan));
        kwix_text_test_set_scan(scan);
        ASSERT_EQ(parse(s.text), KWIX_OK) << result.message << " at " << result.error_offset;
        ASSERT_EQ(result.count, s.want.size());
        for (uint32_t i = 0; i < result.count; ++i) {
          const KwixTextItem& got = result.items[i];
          const KwixTextItem& want = s.want[i];
          ASSERT_EQ(got.type, want.type) << "item " << i;
          ASSERT_EQ(got.offset, want.offset) << "item " << i;
          ASSERT_EQ(got.depth, want.depth) << "item " << i;
          ASSERT_EQ(got.kind, want.kind) << "item " << i;
          if (want.data.length) {
            ASSERT_EQ(got.data.data, held.data() + (uintptr_t)want.data.data) << "item " << i;
            ASSERT_EQ(got.data.length, want.data.length) << "item " << i;
          }
        }
        if (scan == KWIX_TEXT_SCAN_AUTO) capacity = result.capacity;
        EXPECT_EQ(result.capacity, capacity);
        // Cut short: the last run still closes at the end, then ETX is missed.
        Bytes cut(s.text.begin(), s.text.end() - 1);
        // Only the ETX is dropped. This parse replaces held and result, so it has to follow the
        // comparisons above.
        KwixStatus st = parse(cut);
        if (st != KWIX_TRUNCATED) {
          ASSERT_EQ(st, KWIX_BAD_SECTION);
          if (std::string(result.message) == "missing ETX") {
            EXPECT_EQ(result.error_offset, cut.size());
          }
        }
      }
      kwix_text_test_set_scan(KWIX_TEXT_SCAN_AUTO);
    }
  }
}
#endif

// Projects text and returns what was written, after a failure too: the failing cases below expect
// the text before the fault. A wrong status is recorded without stopping the caller.
std::string plain(KwixArena* arena, const Bytes& text, KwixStatus want = KWIX_OK) {
  KwixSlice out;
  EXPECT_EQ(kwix_text_to_plain(text.data(), text.size(), arena, &out), want);
  return std::string((const char*)out.data, out.length);
}

TEST_F(KwixText, PlainProjection) {
  // Within a table 0x1F becomes a tab and 0x1E a line feed, and closing the table adds a last line
  // feed.
  EXPECT_EQ(plain(&arena, {0x02, 0x13, 0, 'a', 0x1F, 'b', 0x1E, 'c', 0x17, 0x03}), "a\tb\nc\n");
  EXPECT_EQ(plain(&arena, {0x02, 0x19, 0, 0, 'a', 0x1F, 'b', 0x17, 0x03}), "a\nb\n");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x0B, 'b', 0x03}), "a\n\nb");
  // Unlike the parser, the projection stops at ETX and ignores what follows, and the next case
  // shows that STX may be missing.
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x03, 'z', 'z'}), "a");
  EXPECT_EQ(plain(&arena, {'n', 'o', ' ', 's', 't', 'x'}), "no stx");
  // The link's address, the closing of a plain block, and FS and GS leave no trace, so only L and
  // B remain.
  EXPECT_EQ(plain(&arena, {0x02, 0x0E, 0, 2, 'u', 'v', 'L', 0x0F, 0x12, 0, 'B', 0x17, 0x1C, 0x1D, 0x03}), "LB");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x1E, 'b'}, KWIX_BAD_SECTION), "a");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x1F}, KWIX_BAD_SECTION), "a");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x05, 'b'}, KWIX_BAD_SECTION), "a");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x10, 9, 0}, KWIX_TRUNCATED), "a");
  std::string big(1000, 'q');
  Bytes bt = {0x02};
  kwix_test::append(bt, bytes(big));
  EXPECT_EQ(plain(&arena, bt), big);
}

TEST(KwixControl, KindsAndPayloads) {
  EXPECT_EQ(kwix_control_kind(0x0E), KWIX_PAYLOAD_TYPED8);
  EXPECT_EQ(kwix_control_kind(0x1A), KWIX_PAYLOAD_TYPED16);
  EXPECT_EQ(kwix_control_kind(0x20), KWIX_PAYLOAD_RESERVED);
  EXPECT_EQ(kwix_control_known(0x18), 0);
  EXPECT_EQ(kwix_control_known(0x19), 1);
  EXPECT_EQ(kwix_control_known(0x41), 0);
  const uint8_t id[] = {0xFF, 0x01, 0x02, 'z'};
  KwixCursor c;
  kwix_cursor_init(&c, id, sizeof(id), 0);
  KwixSlice s;
  ASSERT_EQ(kwix_control_payload(&c, 0x15, &s), KWIX_OK);
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(kwix_cursor_remaining(&c), 1u);
  // 0x10 needs two length bytes and one is left; a failed read must not move the cursor.
  EXPECT_EQ(kwix_control_payload(&c, 0x10, &s), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_remaining(&c), 1u);
  EXPECT_EQ(kwix_control_skip(&c, 0x06), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_control_skip(&c, 0x41), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_control_skip(nullptr, 0x01), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_control_skip(&c, 0x14), KWIX_OK);
}

}  // namespace
