/*
 * Checks the styles parser and the Text record reader against payloads assembled by the Styles
 * builder or written out as raw bytes. Valid sections are parsed and their tables inspected, while
 * a table of malformed ones pins down status, message and offset together. The reader is tested
 * through a helper that parses a one-record section first, since it works on a parsed result.
 * Parsed records point into the payload, so tests that read record bytes keep the payload in a
 * named variable.
 */
#include "kwix/kwix_styles.h"

#include <gtest/gtest.h>

#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;
using kwix_test::Styles;

KwixStatus parse(const Bytes& data, KwixStyles* out) {
  return kwix_styles_parse(data.data(), data.size(), nullptr, out);
}

TEST(KwixStylesParse, MinimalSection) {
  KwixStyles s;
  Bytes data = Styles{}.build();
  // Two LayoutID bytes and twelve bare GS separators.
  ASSERT_EQ(data.size(), 14u);
  ASSERT_EQ(parse(data, &s), KWIX_OK);
  EXPECT_EQ(s.layout_id, 0);
  EXPECT_EQ(s.layout_known, 1);
  EXPECT_EQ(s.has_page_background, 0);
  for (const KwixStyleTable& t : s.tables) {
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.tier, 0);
  }
}

TEST(KwixStylesParse, RecordsAndBackground) {
  Styles st;
  st.layout_id = 0x132;  // unknown ids are accepted
  st.page_background = bytes({1, 2, 3, 4, 5, 6});
  st.table(0, header(1, 2), Bytes(20, 7));
  st.table(5, header(2, 0), Bytes(16, 1));
  // Two records of four bytes with ids 1 and 2; equal first bytes would fail the duplicate check.
  st.table(6, header(2, 0), bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  st.table(9, header(1, 0), Bytes(8, 9));
  st.table(11, 0x00, {});
  KwixStyles s;
  Bytes data = st.build();  // the result points into it
  ASSERT_EQ(parse(data, &s), KWIX_OK);
  EXPECT_EQ(s.layout_id, 0x132);
  EXPECT_EQ(s.layout_known, 0);
  EXPECT_EQ(s.has_page_background, 1);
  EXPECT_EQ(s.page_background.length, 6u);
  EXPECT_EQ(s.page_background.data[5], 6);
  EXPECT_EQ(s.tables[0].tier, 2);
  EXPECT_EQ(s.tables[0].stride, 20);
  EXPECT_EQ(s.tables[5].count, 2);
  EXPECT_EQ(s.tables[5].records.length, 16u);
  EXPECT_EQ(s.tables[9].records.data[0], 9);
  // Tier 1 with no records on Text is accepted and recorded.
  Styles t1;
  t1.table(5, header(0, 1), {});
  // The payload is a temporary that is gone after this statement, so the checks below read the
  // tier and count but no record bytes.
  ASSERT_EQ(parse(t1.build(), &s), KWIX_OK);
  EXPECT_EQ(s.tables[5].tier, 1);
  EXPECT_EQ(s.tables[5].count, 0);
  // A header of count 7, tier 1 is the byte GS: read as the next sub-table.
  Styles collide;
  // The section then holds thirteen GS bytes: the intended header serves as the separator of
  // sub-table 1, each later separator shifts by one, and the last is left over at offset 14.
  collide.table(0, 0x1D, {});
  EXPECT_EQ(parse(collide.build(), &s), KWIX_BAD_SECTION);  // one GS too many
  EXPECT_STREQ(s.message, "trailing bytes in styles");
}

// One malformed payload and its expected failure. Several cases share a status, so the message and
// the offset from the payload's start tell which check fired.
struct StylesCase {
  const char* name;
  Bytes data;
  KwixStatus status;
  const char* message;
  uint64_t offset;
};

TEST(KwixStylesParse, FailureTable) {
  Bytes twelve_gs(12, 0x1D);
  // Other sub-tables are bare separators, so the GS of sub-table i is at 2 + i, its header at 3 +
  // i and its records start at 4 + i. That gives offset 9 for the Text overrun.
  auto with = [](int index, uint8_t head, Bytes records) { return Styles{}.table(index, head, records).build(); };
  Bytes trailing = Styles{}.build();
  trailing.push_back(0x1D);
  Bytes forms_then_byte = Styles{}.table(11, 0x00, {}).build();
  forms_then_byte.push_back(0);
  Bytes short_bg = bytes({0, 0, 1, 2, 3});
  Bytes eleven = bytes({0, 0});
  eleven.insert(eleven.end(), 11, 0x1D);
  // Sub-table 0 has a header with no records, so 0x1C stands where the GS of sub-table 1 is due.
  // Right after a GS the same byte is a header instead: count 7 at tier 0, which asks Background
  // for 42 bytes.
  Bytes wrong_sep = bytes({0, 0, 0x1D, 0x00, 0x1C});
  // The overrun case needs 16 bytes, but 8 record bytes and the 6 separators behind them leave 14.
  // In the duplicate case the records start at 10, so the third, which repeats id 4, is at 18.
  const StylesCase cases[] = {
      {"one byte", {0}, KWIX_TRUNCATED, "LayoutID", 0},
      {"two bytes", {0, 0}, KWIX_TRUNCATED, "sub-table GS", 2},
      {"eleven GS", eleven, KWIX_TRUNCATED, "sub-table GS", 13},
      {"short background", short_bg, KWIX_TRUNCATED, "page bg", 2},
      {"background, no GS", bytes({0, 0, 1, 2, 3, 4, 5, 6}), KWIX_TRUNCATED, "sub-table GS", 8},
      {"FS instead of GS", wrong_sep, KWIX_BAD_SECTION, "expected GS", 4},
      {"header FS overruns", bytes({0, 0, 0x1D, 0x1C}), KWIX_BAD_LENGTH, "sub-table overrun", 4},
      {"tier 3", with(0, 0x03, {}), KWIX_BAD_SECTION, "reserved style tier 3", 4},
      {"tier 1 on Border", with(1, header(1, 1), Bytes(9)), KWIX_BAD_SECTION, "non-tiered sub-table requires base tier",
       5},
      {"forms not empty", with(11, 0x04, {}), KWIX_BAD_SECTION, "forms sub-table must be empty", 15},
      {"overrun", with(5, header(2, 0), Bytes(8)), KWIX_BAD_LENGTH, "sub-table overrun", 9},
      {"duplicate effect", with(6, header(3, 0), bytes({4, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0})), KWIX_BAD_SECTION,
       "duplicate font effect id", 18},
      {"trailing", trailing, KWIX_BAD_SECTION, "trailing bytes in styles", 14},
      {"forms then byte", forms_then_byte, KWIX_BAD_SECTION, "trailing bytes in styles", 15},
  };
  for (const StylesCase& c : cases) {
    SCOPED_TRACE(c.name);
    KwixStyles s;
    EXPECT_EQ(parse(c.data, &s), c.status);
    EXPECT_STREQ(s.message, c.message);
    EXPECT_EQ(s.error_offset, c.offset);
  }
  KwixStyles s;
  EXPECT_EQ(parse(with(11, 0x00, {}), &s), KWIX_OK);
  EXPECT_EQ(kwix_styles_parse(nullptr, 0, nullptr, &s), KWIX_BAD_ARGUMENT);
  // The result pointer is checked before the data, and with no result to write to, the status is
  // the whole report.
  EXPECT_EQ(kwix_styles_parse(twelve_gs.data(), 0, nullptr, nullptr), KWIX_BAD_ARGUMENT);
}

TEST(KwixStylesParse, Strides) {
  EXPECT_EQ(kwix_style_stride(0, 2), 20);
  EXPECT_EQ(kwix_style_stride(5, 1), 12);
  // Border exists but has no tier 1; the next two calls go one past the last table and the last
  // tier. All three give 0.
  EXPECT_EQ(kwix_style_stride(1, 1), 0);
  EXPECT_EQ(kwix_style_stride(12, 0), 0);
  EXPECT_EQ(kwix_style_stride(0, 3), 0);
  EXPECT_STREQ(kwix_style_table_name(9), "ImageDef");
  EXPECT_STREQ(kwix_style_table_name(12), "unknown");
}

// A styles section of one Text table holding `record` at `tier`, in *data
// (the parsed styles point into it), parsed into *s; style 0 read into *ts.
::testing::AssertionResult parse_text_table(int tier, const Bytes& record, Bytes* data, KwixStyles* s,
                                            KwixTextStyle* ts) {
  Styles st;
  // The record must be as long as the tier's stride, 8, 12 or 16 bytes, for the next GS to be
  // found in its place.
  st.table(5, header(1, tier), record);
  *data = st.build();
  const KwixStatus rc = kwix_styles_parse(data->data(), data->size(), nullptr, s);
  if (rc != KWIX_OK) return ::testing::AssertionFailure() << "styles parse: " << rc;
  kwix_text_style_get(s, 0, ts);
  return ::testing::AssertionSuccess();
}

TEST(KwixTextStyle, UnpacksByTier) {
  KwixTextStyle ts;
  kwix_text_style_get(nullptr, 0, &ts);
  EXPECT_EQ(ts.size, 16);
  EXPECT_EQ(ts.colour2, 12);
  EXPECT_EQ(ts.font_id, 0);

  // Tier 2 record: font 4001, size 20, flags 3, colour 0xF800, colour2 17,
  // packed a=-1 (0x3F), b=5, c=9; nibbles 0x4 / 0xA; value16 0xBEEF.
  uint16_t packed = (uint16_t)(0x3F | (5 << 6) | (9 << 12));
  // Multi-byte fields are little-endian: 0xA1, 0x0F is 4001, and packed is 0x917F, stored as 0x7F,
  // 0x91. Bytes 10, 11 and 13 are not unpacked.
  Bytes rec = bytes({0xA1, 0x0F, 20, 3, 0x00, 0xF8, 17, 0, packed & 0xFF, packed >> 8, 0, 0, 0xA4, 0, 0xEF, 0xBE});
  Bytes data;
  KwixStyles s;
  ASSERT_TRUE(parse_text_table(2, rec, &data, &s, &ts));
  EXPECT_EQ(ts.font_id, 4001);
  EXPECT_EQ(ts.size, 20);
  EXPECT_EQ(ts.flags, 3);
  EXPECT_EQ(ts.colour, 0xF800);
  EXPECT_EQ(ts.colour2, 17);
  EXPECT_EQ(ts.signed_a, -1);
  EXPECT_EQ(ts.signed_b, 5);
  EXPECT_EQ(ts.unsigned_c, 9);
  EXPECT_EQ(ts.nibble_low, 4);
  EXPECT_EQ(ts.nibble_high, 0xA);
  EXPECT_EQ(ts.value16, 0xBEEF);
  // Beyond the records: the default.
  kwix_text_style_get(&s, 1, &ts);
  // The previous read left font 4001 and size 20 in ts, so this also shows that the reader resets
  // the style before it rejects an index.
  EXPECT_EQ(ts.font_id, 0);
  EXPECT_EQ(ts.size, 16);

  // Tier 0 keeps the defaults of the fields it lacks.
  ASSERT_TRUE(parse_text_table(0, kwix_test::text_record(7, 0, 1, 0x001F), &data, &s, &ts));
  EXPECT_EQ(ts.font_id, 7);
  // The stored 0 comes through unchanged; the default of 16 is not put in its place.
  EXPECT_EQ(ts.size, 0);
  EXPECT_EQ(ts.colour, 0x001F);
  EXPECT_EQ(ts.signed_a, 0);
  EXPECT_EQ(ts.value16, 0);
}

}  // namespace
