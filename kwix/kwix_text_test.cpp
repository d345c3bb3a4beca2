#include "kwix/kwix_text.h"

#include <gtest/gtest.h>

#include <string>

#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

class KwixText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kwix_arena_init(&arena, 1024), KWIX_OK);
    // One record each of Border, Composite, Text and Table.
    kwix_test::Styles st;
    st.table(1, header(1, 0), Bytes(9));
    st.table(4, header(1, 0), Bytes(5));
    st.table(5, header(1, 0), kwix_test::text_record());
    st.table(8, header(1, 0), Bytes(6));
    styles_bytes = st.build();
    ASSERT_EQ(kwix_styles_parse(styles_bytes.data(), styles_bytes.size(), nullptr, &styles), KWIX_OK);
  }
  void TearDown() override { kwix_arena_free(&arena); }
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
  EXPECT_EQ(result.error_offset, 65u);
}

struct TextCase {
  const char* name;
  Bytes text;
  KwixStatus status;
  const char* message;
};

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
  EXPECT_EQ(parse({0x02, 0x19, 0, 0, 0x1F, 0x17, 0x03}), KWIX_OK);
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
  EXPECT_EQ(result.items[9999].offset, 10000u);
}

std::string plain(KwixArena* arena, const Bytes& text, KwixStatus want = KWIX_OK) {
  KwixSlice out;
  EXPECT_EQ(kwix_text_to_plain(text.data(), text.size(), arena, &out), want);
  return std::string((const char*)out.data, out.length);
}

TEST_F(KwixText, PlainProjection) {
  EXPECT_EQ(plain(&arena, {0x02, 0x13, 0, 'a', 0x1F, 'b', 0x1E, 'c', 0x17, 0x03}), "a\tb\nc\n");
  EXPECT_EQ(plain(&arena, {0x02, 0x19, 0, 0, 'a', 0x1F, 'b', 0x17, 0x03}), "a\nb\n");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x0B, 'b', 0x03}), "a\n\nb");
  EXPECT_EQ(plain(&arena, {0x02, 'a', 0x03, 'z', 'z'}), "a");
  EXPECT_EQ(plain(&arena, {'n', 'o', ' ', 's', 't', 'x'}), "no stx");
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
  EXPECT_EQ(kwix_control_payload(&c, 0x10, &s), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_remaining(&c), 1u);
  EXPECT_EQ(kwix_control_skip(&c, 0x06), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_control_skip(&c, 0x41), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_control_skip(nullptr, 0x01), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_control_skip(&c, 0x14), KWIX_OK);
}

}  // namespace
