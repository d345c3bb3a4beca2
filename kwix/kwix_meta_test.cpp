/*
 * Checks the key, length and value pairs of KWIX meta from raw bytes up to the typed getters. The
 * fixture tests build or spell out a byte string, run it through the parser and read one shared
 * result, so assertions belong to the parse call just before them. Which pairs are accepted
 * depends on the mode argument: a null mode acts as wire mode, where annotation keys are set
 * aside. The other tests need no fixture and cover the key tables, the standalone value check and
 * the UTF-8 prefix cutter.
 */
#include "kwix/kwix_meta.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kwix/kwix_arena_test_support.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::Pair;

// The result is overwritten by each parse, so a test must check one outcome before it parses
// again.
class KwixMeta : public KwixArenaTest<4096> {
 protected:
  KwixStatus parse(const Bytes& data, const int32_t* mode = nullptr) {
    return kwix_meta_parse(data.data(), data.size(), &arena, mode, &result);
  }
  KwixMetaResult result;
};

Bytes n_bytes(size_t n, uint8_t v = 0x41) { return Bytes(n, v); }

// A content-hash value of `n` bytes whose first byte names algorithm `alg`.
Bytes hash_value(uint8_t alg, size_t n) {
  Bytes v = n_bytes(n);
  // n must be at least 1. The algorithm byte counts towards n, so an MD5 value is 1 + 16 = 17
  // bytes.
  v[0] = alg;
  return v;
}

struct MetaCase {
  const char* name;
  std::vector<Pair> pairs;
  KwixStatus status;
  const char* message;  // null: not checked
};

// Neighbouring rows sit on both sides of a limit, such as a language of 35 bytes passing and 36
// failing, or change one pair to isolate a rule between keys: TextOffset passes with Compression 0
// and fails with 1.
TEST_F(KwixMeta, StatusTable) {
  const MetaCase cases[] = {
      {"empty", {}, KWIX_OK, nullptr},
      {"two To", {{13, n_bytes(7)}, {13, n_bytes(7)}}, KWIX_OK, nullptr},
      {"two Subject", {{2, bytes("a")}, {2, bytes("b")}}, KWIX_DUP_META_KEY, "duplicate singleton meta key"},
      {"retired 34", {{34, {}}}, KWIX_KEY_RETIRED, "key 34 retired"},
      {"GUID 15", {{1, n_bytes(15)}}, KWIX_BAD_META, "meta value length"},
      {"To 8", {{13, n_bytes(8)}}, KWIX_BAD_META, "meta value length"},
      {"EofFlag 2", {{33, {2}}}, KWIX_BAD_META, "meta value length"},
      {"SharedSecret 1", {{47, {1}}}, KWIX_OK, nullptr},
      {"SharedSecret 2", {{47, {2}}}, KWIX_BAD_META, "meta value length"},
      {"features 0x0FFF", {{42, {0xFF, 0x0F}}}, KWIX_OK, nullptr},
      {"features 5 bytes", {{42, {1, 0, 0, 0, 0}}}, KWIX_BAD_META, "meta value length"},
      {"features empty", {{43, {}}}, KWIX_BAD_META, "meta value length"},
      {"language 35", {{44, n_bytes(35)}}, KWIX_OK, nullptr},
      {"language 36", {{44, n_bytes(36)}}, KWIX_BAD_META, "meta value length"},
      {"hash md5", {{45, hash_value(1, 17)}}, KWIX_OK, nullptr},
      {"hash alg1 33", {{45, hash_value(1, 33)}}, KWIX_BAD_META, nullptr},
      {"hash alg2 17", {{45, hash_value(2, 17)}}, KWIX_BAD_META, nullptr},
      {"hash alg3", {{45, hash_value(3, 33)}}, KWIX_BAD_META, nullptr},
      {"meta only + compression", {{33, {1}}, {31, {0}}}, KWIX_BAD_META, "forbidden key with meta-only flag"},
      {"meta only + features", {{33, {1}}, {42, {1}}}, KWIX_BAD_META, "forbidden key with meta-only flag"},
      {"meta only + subject", {{33, {1}}, {2, bytes("hi")}}, KWIX_OK, nullptr},
      {"EofFlag 0 + compression", {{33, {0}}, {31, {1}}}, KWIX_OK, nullptr},
      {"TextOffset + zlib", {{31, {1}}, {40, {0, 0, 0, 0}}}, KWIX_BAD_META, "TextOffset present with compression != 0"},
      {"TextOffset + none", {{31, {0}}, {40, {0, 0, 0, 0}}}, KWIX_OK, nullptr},
      {"unknown keys repeat", {{6, {}}, {6, {1}}, {199, n_bytes(255)}}, KWIX_OK, nullptr},
      {"ann wire bad length", {{208, n_bytes(7)}}, KWIX_BAD_META, "annotation value length"},
      {"ann wire repeat", {{208, n_bytes(8)}, {208, n_bytes(8)}}, KWIX_OK, nullptr},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(kwix_test::meta(c.pairs)), c.status);
    EXPECT_EQ(result.status, c.status);
    if (c.message) {
      EXPECT_STREQ(result.message, c.message);
    }
  }
}

TEST_F(KwixMeta, PairCountAndTruncation) {
  const uint8_t none = 0;
  // A non-null pointer with no bytes is a truncated document, while a null pointer is a caller
  // error, though both have length 0.
  EXPECT_EQ(kwix_meta_parse(&none, 0, &arena, nullptr, &result), KWIX_TRUNCATED);
  EXPECT_STREQ(result.message, "pair_count");
  EXPECT_EQ(kwix_meta_parse(nullptr, 0, &arena, nullptr, &result), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(parse({0x01}), KWIX_TRUNCATED);
  // 4097 fails before any pair is read, even with no pair bytes at all.
  EXPECT_EQ(parse({0x01, 0x10}), KWIX_LIMIT_EXCEEDED);
  // The count is read low byte first: 0x01, 0x10 is 0x1001 = 4097, one over the cap.
  EXPECT_STREQ(result.message, "pair_count cap");
  // 4096 pairs of an unknown key pass, with the warnings capped at 64.
  std::vector<Pair> many(4096, Pair{6, {}});
  ASSERT_EQ(parse(kwix_test::meta(many)), KWIX_OK);
  EXPECT_EQ(result.count, 4096u);
  EXPECT_EQ(result.warnings.count, 64u);
  EXPECT_EQ(result.unknown_count, 4096u);
  // Two count bytes, then a key and a zero length byte per pair: 2 + 8192 = 8194.
  EXPECT_EQ(result.consumed, 2u + 4096u * 2u);

  struct Cut {
    Bytes data;
    const char* message;
    uint64_t offset;
  } cuts[] = {
      {{1, 0}, "meta key", 2},
      {{2, 0, 2, 1, 'x', 2}, "meta len", 5},
      {{1, 0, 2, 3, 'a', 'b'}, "meta value truncated", 2},
  };
  // The offset names the start of the pair that broke, not the byte where the input ran out. In
  // the second case bytes 2 to 4 are a whole pair and the lone key at 5 lacks its length, giving
  // 5; in the third the pair at 2 promises three value bytes and has two, giving 2.
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(parse(c.data), KWIX_TRUNCATED);
    EXPECT_STREQ(result.message, c.message);
    EXPECT_EQ(result.error_offset, c.offset);
  }
  // Pairs read before the failure stay in the result.
  EXPECT_EQ(result.count, 0u);
  parse({2, 0, 2, 1, 'x', 2});
  EXPECT_EQ(result.count, 1u);
}

TEST_F(KwixMeta, DuplicateOffsetIsTheSecondKey) {
  Bytes data = kwix_test::meta({{2, bytes("ab")}, {2, bytes("c")}});
  EXPECT_EQ(parse(data), KWIX_DUP_META_KEY);
  // The first pair takes bytes 2 to 5 (key, length, two letters), so the repeated key stands at 6.
  EXPECT_EQ(result.error_offset, 6u);
}

TEST_F(KwixMeta, AnnotationsByMode) {
  Bytes data = kwix_test::meta({{2, bytes("s")}, {208, n_bytes(8)}, {206, n_bytes(32)}, {206, n_bytes(32)}});
  // Wire mode: set aside with warning 4.
  ASSERT_EQ(parse(data), KWIX_OK);
  EXPECT_EQ(result.count, 1u);
  EXPECT_EQ(result.annotation_count, 3u);
  ASSERT_EQ(result.warnings.count, 3u);
  EXPECT_EQ(result.warnings.codes[0], KWIX_WARN_ANNOTATION_ON_WIRE);
  // A set-aside annotation is invisible to the lookup by key, though annotation_count includes it.
  EXPECT_EQ(kwix_meta_count(&result, 208), 0u);
  // Local mode: ordinary pairs; 206 may repeat, 208 may not.
  int32_t local = KWIX_META_MODE_LOCAL;
  ASSERT_EQ(parse(data, &local), KWIX_OK);
  EXPECT_EQ(result.count, 4u);
  EXPECT_EQ(result.annotation_count, 0u);
  EXPECT_EQ(result.warnings.count, 0u);
  EXPECT_EQ(parse(kwix_test::meta({{208, n_bytes(8)}, {208, n_bytes(8)}}), &local), KWIX_DUP_META_KEY);
  EXPECT_EQ(parse(kwix_test::meta({{208, n_bytes(7)}}), &local), KWIX_BAD_META);
  // Any other mode: unknown keys, no length rule.
  int32_t other = 5;
  ASSERT_EQ(parse(kwix_test::meta({{208, n_bytes(7)}, {208, n_bytes(1)}}), &other), KWIX_OK);
  EXPECT_EQ(result.count, 2u);
  EXPECT_EQ(result.unknown_count, 2u);
  EXPECT_EQ(result.warnings.codes[0], KWIX_WARN_UNKNOWN_META_KEY);
}

TEST_F(KwixMeta, UnknownKeysAreKeptAndWarned) {
  ASSERT_EQ(parse(kwix_test::meta({{6, bytes("page")}, {2, bytes("s")}, {199, bytes("OBD1x")}})), KWIX_OK);
  EXPECT_EQ(result.count, 3u);
  ASSERT_EQ(result.unknown_count, 2u);
  EXPECT_EQ(result.unknown_keys[0], 6);
  EXPECT_EQ(result.unknown_keys[1], 199);
  ASSERT_EQ(result.warnings.count, 2u);
  EXPECT_EQ(result.warnings.codes[1], KWIX_WARN_UNKNOWN_META_KEY);
}

TEST_F(KwixMeta, Getters) {
  Bytes data = kwix_test::meta({{30, {1}},
                                {2, bytes("Hello")},
                                {13, n_bytes(7, 1)},
                                {13, n_bytes(7, 2)},
                                {42, {0x05, 0x04}},
                                {40, {0x10, 0x20, 0x30, 0x40}},
                                {6, {9, 9}}});
  ASSERT_EQ(parse(data), KWIX_OK);
  uint8_t b = 0xEE;
  int32_t present = -1;
  EXPECT_EQ(kwix_meta_version(&result, &b, &present), KWIX_OK);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(kwix_meta_compression(&result, &b, &present), KWIX_OK);
  // b held 1 from the version call, so 0 here shows that the getter writes a default for an absent
  // key; present tells that apart from a stored 0.
  EXPECT_EQ(b, 0);
  EXPECT_EQ(present, 0);
  KwixSlice s;
  EXPECT_EQ(kwix_meta_subject(&result, &s, &present), KWIX_OK);
  EXPECT_EQ(std::string((const char*)s.data, s.length), "Hello");
  EXPECT_EQ(kwix_meta_count(&result, 13), 2u);
  // The index is zero-based: 1 is the second To value, filled with 2s, and 2 is past the end,
  // which gives OK with present 0 and a null slice rather than an error.
  EXPECT_EQ(kwix_meta_find_nth(&result, 13, 1, &s, &present), KWIX_OK);
  EXPECT_EQ(s.data[0], 2);
  EXPECT_EQ(kwix_meta_find_nth(&result, 13, 2, &s, &present), KWIX_OK);
  EXPECT_EQ(present, 0);
  EXPECT_EQ(s.data, nullptr);
  uint32_t v = 0;
  EXPECT_EQ(kwix_meta_features(&result, 42, &v, &present), KWIX_OK);
  EXPECT_EQ(v, 0x0405u);
  EXPECT_EQ(kwix_meta_features(&result, 41, &v, &present), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_meta_text_offset(&result, &v, &present), KWIX_OK);
  EXPECT_EQ(v, 0x40302010u);
  // Wrong-length value found by a getter: 10 with present 1.
  result.pairs[6].key = 31;  // a two-byte Compression value
  EXPECT_EQ(kwix_meta_compression(&result, &b, &present), KWIX_BAD_META);
  EXPECT_EQ(present, 1);
  // The TextOffset pair is untouched and read well above; it fails now because this getter also
  // consults Compression.
  EXPECT_EQ(kwix_meta_text_offset(&result, &v, &present), KWIX_BAD_META);
  EXPECT_EQ(kwix_meta_version(nullptr, &b, &present), KWIX_BAD_ARGUMENT);
}

TEST(KwixMetaKeys, NamesAndRepeatable) {
  EXPECT_STREQ(kwix_meta_key_name(45), "ContentHash");
  EXPECT_STREQ(kwix_meta_key_name(208), "AnnWriteTime");
  EXPECT_STREQ(kwix_meta_key_name(209), "unknown");
  EXPECT_STREQ(kwix_meta_key_name(6), "unknown");
  int repeatable = 0;
  // The counter must be wider than the key: a uint8_t would wrap from 255 to 0 and the loop would
  // not end.
  for (int k = 0; k < 256; ++k) repeatable += kwix_meta_key_repeatable((uint8_t)k);
  EXPECT_EQ(repeatable, 7);
  EXPECT_EQ(kwix_meta_value_check(34, nullptr, 0), KWIX_KEY_RETIRED);
  EXPECT_EQ(kwix_meta_value_check(2, nullptr, 0), KWIX_OK);
  // A content hash is judged by its algorithm byte as well as its length, so a null value fails
  // even at 17 bytes; a GUID is judged by length, so null passes at 16.
  EXPECT_EQ(kwix_meta_value_check(45, nullptr, 17), KWIX_BAD_META);
  EXPECT_EQ(kwix_meta_value_check(KWIX_KEY_GUID, nullptr, 16), KWIX_OK);
  EXPECT_EQ(kwix_meta_value_check(KWIX_KEY_GUID, nullptr, 15), KWIX_BAD_META);
  EXPECT_EQ(kwix_meta_value_check(KWIX_KEY_ANN_SERVER_ENTRY, nullptr, 32), KWIX_OK);
  EXPECT_EQ(kwix_meta_value_check(KWIX_KEY_ANN_SERVER_ENTRY, nullptr, 16), KWIX_BAD_META);
  EXPECT_STREQ(kwix_version_name(0), "v0");
  EXPECT_STREQ(kwix_version_name(1), "v1");
  EXPECT_STREQ(kwix_version_name(2), "meta_only");
  EXPECT_STREQ(kwix_version_name(3), "unknown");
  EXPECT_STREQ(kwix_version_name(-1), "unknown");
}

TEST(KwixUtf8Prefix, StopsOnWholeCharacters) {
  std::string s(254, 'a');
  // 254 letters plus two bytes make 256; a cut at 255 would split the character, so the result
  // falls back to 254.
  s += "\xC3\xA9";  // two-byte character straddling 255
  char out[300];
  EXPECT_EQ(kwix_utf8_prefix(s.data(), s.size(), out, sizeof(out)), 254u);
  std::string t(300, 'b');
  EXPECT_EQ(kwix_utf8_prefix(t.data(), t.size(), out, sizeof(out)), 255u);
  EXPECT_EQ(kwix_utf8_prefix("\xE2\x82", 2, out, sizeof(out)), 0u);  // cut character
  // 1 + 4 bytes fill the 5-byte buffer exactly. No room is kept for a terminator, so callers must
  // rely on the returned length.
  EXPECT_EQ(kwix_utf8_prefix("x\xF0\x9F\x98\x80", 5, out, 5), 5u);
  EXPECT_EQ(std::memcmp(out, "x\xF0\x9F\x98\x80", 5), 0);
}

}  // namespace
