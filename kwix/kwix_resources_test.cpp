/*
 * Checks the resource section parser, image and font lookup, the zlib wrappers, the blob splitter
 * and the content hash against bytes assembled in memory. Each test builds its input with the
 * kwix_test helpers or as literal bytes, then compares the status and the outputs, and for parse
 * failures also the recorded message and offset. Limits are probed on both sides where this is
 * cheap, so an off-by-one in a bound shows up as a changed status. Several outputs are reused from
 * call to call within a test, so the order of the checks matters.
 */
#include "kwix/kwix_resources.h"

#include <gtest/gtest.h>

#include <string>

#include "kwix/kwix_arena_test_support.h"
#include "kwix/kwix_compress.h"
#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

// Supplies the `arena` that the parse, font and zlib calls take. GoogleTest constructs a new
// fixture object for each test, so no test sees another's state.
class KwixParts : public KwixArenaTest<4096> {};

// Lowercase hex, two digits a byte. snprintf needs the third byte of `b` for its terminating NUL.
std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", d[i]);
    s += b;
  }
  return s;
}

TEST_F(KwixParts, ResourcesParse) {
  Bytes sec;
  kwix_test::resource(sec, 3, KWIX_RES_PNG, bytes("img"));
  // Type 9 is not a known type. The record is still kept and flagged, and it costs a warning
  // instead of failing the whole section.
  kwix_test::resource(sec, 200, 9, bytes("??"));
  kwix_test::resource(sec, 7, KWIX_RES_FONT, {});
  KwixResources r;
  ASSERT_EQ(kwix_resources_parse(sec.data(), sec.size(), &arena, &r), KWIX_OK);
  ASSERT_EQ(r.count, 3u);
  EXPECT_EQ(r.items[1].unknown_type, 1);
  // A record is a 1-byte id, a 1-byte type, a 4-byte length and the data. The first one takes 6 +
  // 3 bytes, so the second starts at 9.
  EXPECT_EQ(r.items[1].offset, 9u);
  EXPECT_EQ(r.items[2].data.length, 0u);
  ASSERT_EQ(r.warnings.count, 1u);
  EXPECT_EQ(r.warnings.codes[0], KWIX_WARN_UNKNOWN_RESOURCE_TYPE);
  // The result must be the address of the entry inside `items`, not merely an equal record.
  EXPECT_EQ(kwix_resource_find(&r, 200), &r.items[1]);
  EXPECT_EQ(kwix_resource_find(&r, 4), nullptr);
  EXPECT_STREQ(kwix_resource_type_name(7), "kwix");
  EXPECT_STREQ(kwix_resource_type_name(8), "unknown");
  EXPECT_EQ(kwix_resource_is_image(3), 1);
  EXPECT_EQ(kwix_resource_is_image(4), 0);
  // An empty section still needs a non-null pointer, as a null one is refused whatever the length.
  // Hence the dummy byte passed with length 0.
  const uint8_t empty = 0;
  ASSERT_EQ(kwix_resources_parse(&empty, 0, &arena, &r), KWIX_OK);
  EXPECT_EQ(r.count, 0u);
}

TEST_F(KwixParts, ResourceLimits) {
  Bytes full;
  // Uses every value a one-byte id can take, once each, so the count limit is reached without
  // tripping the duplicate check.
  for (int i = 0; i < 256; ++i) kwix_test::resource(full, (uint8_t)i, KWIX_RES_AUDIO, {});
  KwixResources r;
  ASSERT_EQ(kwix_resources_parse(full.data(), full.size(), &arena, &r), KWIX_OK);
  EXPECT_EQ(r.count, 256u);
  Bytes over = full;
  over.push_back(0);  // a 257th record fails before its id is read (one byte is enough)
  EXPECT_EQ(kwix_resources_parse(over.data(), over.size(), &arena, &r), KWIX_LIMIT_EXCEEDED);
  EXPECT_STREQ(r.message, "too many resources");
  // The offset is where the refused record would start: 256 records of 6 bytes, so 1536.
  EXPECT_EQ(r.error_offset, full.size());

  // The cap on one resource is inclusive. 32 MiB + 1 is refused by the cap itself, while exactly
  // 32 MiB passes it and then fails because no data follows the 6-byte header.
  Bytes huge_len = {1, 0};
  kwix_test::put_u32(huge_len, (32u << 20) + 1);
  Bytes at_cap = {1, 0};
  kwix_test::put_u32(at_cap, 32u << 20);
  Bytes overrun = {1, 0, 5, 0, 0, 0, 'a'};
  Bytes dup;
  kwix_test::resource(dup, 3, 0, bytes("a"));
  kwix_test::resource(dup, 3, 1, bytes("b"));
  struct Case {
    const char* name;
    Bytes data;
    KwixStatus status;
    const char* message;
    // Cut fields report where the missing field starts (type at 1, length at 2). Cap, overrun and
    // duplicate errors report the start of their record, which for the second record of `dup` is 6
    // + 1 = 7.
    uint64_t offset;
  } cases[] = {
      {"type cut", {1}, KWIX_TRUNCATED, "resource type", 1},
      {"len cut", {1, 0, 5, 0}, KWIX_TRUNCATED, "resource len", 2},
      {"one cap", huge_len, KWIX_LIMIT_EXCEEDED, "resource one cap", 0},
      {"at cap overruns", at_cap, KWIX_BAD_LENGTH, "resource overrun", 0},
      {"overrun", overrun, KWIX_BAD_LENGTH, "resource overrun", 0},
      {"duplicate id", dup, KWIX_BAD_SECTION, "duplicate resource id", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kwix_resources_parse(c.data.data(), c.data.size(), &arena, &r), c.status);
    EXPECT_STREQ(r.message, c.message);
    EXPECT_EQ(r.error_offset, c.offset);
  }
  // The section limit is checked before any byte is read.
  EXPECT_EQ(kwix_resources_parse(full.data(), (64u << 20) + 1, &arena, &r), KWIX_LIMIT_EXCEEDED);
  // The length passed is far beyond the real 1536-byte buffer, so this case depends on the refusal
  // coming before any read.
  EXPECT_STREQ(r.message, "ResourcesLen");
  EXPECT_EQ(kwix_resources_parse(nullptr, 0, &arena, &r), KWIX_BAD_ARGUMENT);
}

TEST_F(KwixParts, ImageAndFontResolve) {
  // ImageDef 0 -> resource 5 (png), 1 -> resource 6 (font), 2 -> resource 9 (absent).
  Bytes defs = bytes({0, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0});
  kwix_test::Styles st;
  // The count in the header matches the three 8-byte records of `defs`. The second byte of each
  // record is its resource id.
  st.table(9, header(3, 0), defs);
  Bytes sb = st.build();
  KwixStyles styles;
  ASSERT_EQ(kwix_styles_parse(sb.data(), sb.size(), nullptr, &styles), KWIX_OK);
  Bytes sec;
  kwix_test::resource(sec, 5, KWIX_RES_PNG, bytes("p"));
  kwix_test::resource(sec, 6, KWIX_RES_FONT, bytes("f"));
  KwixResources res;
  ASSERT_EQ(kwix_resources_parse(sec.data(), sec.size(), &arena, &res), KWIX_OK);

  // Neither output starts at a value the first call should give, so an output left unwritten would
  // be noticed.
  int32_t placeholder = -1;
  uint8_t id = 0;
  EXPECT_EQ(kwix_image_resolve(&styles, &res, 0, &placeholder, &id), KWIX_OK);
  EXPECT_EQ(placeholder, 0);
  EXPECT_EQ(id, 5);
  // A resource that exists with the wrong type is an error, whereas an absent one is a success
  // with the placeholder set. The id is written in both cases.
  EXPECT_EQ(kwix_image_resolve(&styles, &res, 1, &placeholder, &id), KWIX_BAD_SECTION);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(kwix_image_resolve(&styles, &res, 2, &placeholder, &id), KWIX_OK);
  EXPECT_EQ(placeholder, 1);
  EXPECT_EQ(id, 9);
  // Index 3 is one past the last of the three definitions.
  EXPECT_EQ(kwix_image_resolve(&styles, &res, 3, &placeholder, &id), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_image_resolve(nullptr, &res, 0, &placeholder, &id), KWIX_BAD_ARGUMENT);

  KwixWarnings w = {};
  int32_t fallback = -1;
  // Font ids 4000 to 4094 stand for resource ids 0 to 94, so 4006 looks up resource 6. 3999 and
  // 4095 lie just outside the range and are argument errors, not fallbacks.
  EXPECT_EQ(kwix_font_resolve(&res, 4006, &fallback, &arena, &w), KWIX_OK);
  EXPECT_EQ(fallback, 0);
  EXPECT_EQ(w.count, 0u);
  EXPECT_EQ(kwix_font_resolve(&res, 4005, &fallback, &arena, &w), KWIX_OK);  // a png, not a font
  EXPECT_EQ(fallback, 1);
  EXPECT_EQ(kwix_font_resolve(&res, 4094, &fallback, &arena, &w), KWIX_OK);
  // Each fallback adds its own entry, so the two failed lookups above count twice even though the
  // code is the same.
  ASSERT_EQ(w.count, 2u);
  EXPECT_EQ(w.codes[0], KWIX_WARN_FONT_FALLBACK);
  EXPECT_EQ(kwix_font_resolve(&res, 4095, &fallback, &arena, &w), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_font_resolve(&res, 3999, &fallback, &arena, &w), KWIX_BAD_ARGUMENT);
  // Without resources the answer is simply the fallback. The arena and the warning list may be
  // null too, in which case nothing is recorded.
  EXPECT_EQ(kwix_font_resolve(nullptr, 4000, &fallback, nullptr, nullptr), KWIX_OK);
  EXPECT_EQ(fallback, 1);
}

TEST_F(KwixParts, InflateChecksTheExactLength) {
  Bytes plain(1000, 'k');
  Bytes z = kwix_test::deflate9(plain);
  const uint8_t* out = nullptr;
  uint64_t n = 0;
  ASSERT_EQ(kwix_zlib_inflate(z.data(), z.size(), plain.size(), &arena, &out, &n), KWIX_OK);
  EXPECT_EQ(Bytes(out, out + n), plain);
  // One byte short of DecompLen: 3. One byte more than the stream holds room for: 6.
  Bytes shorter(999, 'k');
  Bytes zs = kwix_test::deflate9(shorter);
  EXPECT_EQ(kwix_zlib_inflate(zs.data(), zs.size(), 1000, &arena, &out, &n), KWIX_BAD_LENGTH);
  // The stream still has a byte to give when the declared 999 are full, so this is a fault of the
  // stream and not a short result.
  EXPECT_EQ(kwix_zlib_inflate(z.data(), z.size(), 999, &arena, &out, &n), KWIX_BAD_SECTION);
  // A trailing byte after the stream, a cut stream, garbage: 6.
  Bytes trailing = z;
  trailing.push_back(0);
  EXPECT_EQ(kwix_zlib_inflate(trailing.data(), trailing.size(), 1000, &arena, &out, &n), KWIX_BAD_SECTION);
  EXPECT_EQ(kwix_zlib_inflate(z.data(), z.size() - 1, 1000, &arena, &out, &n), KWIX_BAD_SECTION);
  Bytes garbage(20, 0x55);
  EXPECT_EQ(kwix_zlib_inflate(garbage.data(), garbage.size(), 1000, &arena, &out, &n), KWIX_BAD_SECTION);
  // Limits come before any allocation.
  EXPECT_EQ(kwix_zlib_inflate(z.data(), z.size(), (16u << 20) + 1, &arena, &out, &n), KWIX_LIMIT_EXCEEDED);
  // The length is 2^32, one more than 32 bits can hold. The buffer is far smaller, so the call
  // must refuse on the number alone.
  EXPECT_EQ(kwix_zlib_inflate(z.data(), 0x100000000ull, 10, &arena, &out, &n), KWIX_LIMIT_EXCEEDED);
  // An empty payload round-trips.
  const uint8_t* zd = nullptr;
  uint64_t zn = 0;
  // Null is accepted for a length of 0. The output is still a real zlib stream, which is why it
  // can be fed back to the inflater.
  ASSERT_EQ(kwix_zlib_deflate(nullptr, 0, &arena, &zd, &zn), KWIX_OK);
  ASSERT_EQ(kwix_zlib_inflate(zd, zn, 0, &arena, &out, &n), KWIX_OK);
  EXPECT_EQ(n, 0u);
  // Our deflate matches zlib's compress2 at level 9.
  ASSERT_EQ(kwix_zlib_deflate(plain.data(), plain.size(), &arena, &zd, &zn), KWIX_OK);
  EXPECT_EQ(Bytes(zd, zd + zn), z);
}

TEST_F(KwixParts, BlobSplit) {
  // The layout is a 4-byte styles length, the styles, the separator 0x1C, a 4-byte text length and
  // the text. With 3 bytes of styles the separator sits at index 4 + 3 = 7, the byte changed
  // below.
  Bytes b = kwix_test::blob(bytes("STY"), bytes({2, 'x', 3}));
  KwixSlice s, t;
  ASSERT_EQ(kwix_blob_split(b.data(), b.size(), &s, &t), KWIX_OK);
  EXPECT_EQ(s.length, 3u);
  EXPECT_EQ(t.length, 3u);
  EXPECT_EQ(t.data[1], 'x');
  Bytes trailing = b;
  trailing.push_back(0);
  Bytes no_fs = b;
  no_fs[7] = 0x1D;
  // A length field or separator cut off by the end of the data is truncated. A complete length
  // larger than what follows is a bad length: 9 declared with 1 byte present, or 5 declared with
  // none. A wrong separator or bytes after the text are a bad section.
  struct Case {
    Bytes data;
    KwixStatus status;
  } cases[] = {
      {{1, 0, 0}, KWIX_TRUNCATED},
      {{9, 0, 0, 0, 'a'}, KWIX_BAD_LENGTH},
      {{1, 0, 0, 0, 'a'}, KWIX_TRUNCATED},
      {no_fs, KWIX_BAD_SECTION},
      {{0, 0, 0, 0, 0x1C, 5, 0, 0, 0}, KWIX_BAD_LENGTH},
      {{0, 0, 0, 0, 0x1C, 5, 0}, KWIX_TRUNCATED},
      {trailing, KWIX_BAD_SECTION},
  };
  for (const Case& c : cases) EXPECT_EQ(kwix_blob_split(c.data.data(), c.data.size(), &s, &t), c.status);
}

TEST_F(KwixParts, ContentHashVectors) {
  uint8_t d[32];
  size_t n = 0;
  // Empty styles, text and resources: the digest of 00000000 1C 00000000 00000000.
  ASSERT_EQ(kwix_content_hash_compute(nullptr, 0, nullptr, 0, nullptr, 0, 2, d, sizeof(d), &n), KWIX_OK);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(hex(d, n), "1e7e783091edbf9e2cdc9cb9b26de43fa48fdf6fc273d2064bce19a2c521300b");
  // Algorithm 1 gives 16 bytes and algorithm 2 gives 32. A buffer of exactly that size is enough,
  // and one byte less is refused below.
  ASSERT_EQ(kwix_content_hash_compute(nullptr, 0, nullptr, 0, nullptr, 0, 1, d, 16, &n), KWIX_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(hex(d, n), "eb005584a7053a0df6063012a7eaa0fd");
  ASSERT_EQ(kwix_content_hash_compute("abc", 3, "\x02\x03", 2, "R", 1, 2, d, sizeof(d), &n), KWIX_OK);
  EXPECT_EQ(hex(d, n), "618c5a5865fb60a625b10fed25afdd69222cd3f6936e945bbee1591343b3433a");
  // `d` is larger than this digest, so only the first `n` bytes are compared. The rest may be left
  // over from the call before.
  ASSERT_EQ(kwix_content_hash_compute("abc", 3, "\x02\x03", 2, "R", 1, 1, d, sizeof(d), &n), KWIX_OK);
  EXPECT_EQ(hex(d, n), "e60c7c2971457ca9cb386bc5b19a7442");

  EXPECT_EQ(kwix_content_hash_compute(nullptr, 0, nullptr, 0, nullptr, 0, 3, d, sizeof(d), &n), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_content_hash_compute(nullptr, 0, nullptr, 0, nullptr, 0, 2, d, 31, &n), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_content_hash_compute(nullptr, 0, nullptr, 0, nullptr, 0, 1, d, 15, &n), KWIX_BAD_ARGUMENT);
  // A null part is allowed only with length 0. Here it claims one byte.
  EXPECT_EQ(kwix_content_hash_compute(nullptr, 1, nullptr, 0, nullptr, 0, 2, d, sizeof(d), &n), KWIX_BAD_ARGUMENT);

  ASSERT_EQ(kwix_sha256("abc", 3, d), KWIX_OK);
  EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(kwix_sha256(nullptr, 0, d), KWIX_OK);
  EXPECT_EQ(hex(d, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(kwix_sha256(nullptr, 1, d), KWIX_BAD_ARGUMENT);
}

TEST_F(KwixParts, ContentHashVerdicts) {
  uint8_t d[32];
  size_t n = 0;
  ASSERT_EQ(kwix_content_hash_compute("abc", 3, "\x02\x03", 2, "R", 1, 2, d, sizeof(d), &n), KWIX_OK);
  // The check runs on pairs set by hand, as a parse would refuse most of these values.
  auto verdict_of = [&](Bytes value) {
    // The pair points into `value`, which the lambda holds by value, so the bytes stay valid
    // through the check.
    KwixMetaPair pair = {45, value.data(), value.size()};
    KwixMetaResult meta = {};
    meta.pairs = &pair;
    meta.count = 1;
    int v = -1;
    // The status is OK for every verdict. It reports argument errors only, and the outcome of the
    // comparison is in `v`.
    EXPECT_EQ(kwix_content_hash_check(&meta, "abc", 3, "\x02\x03", 2, "R", 1, &v), KWIX_OK);
    return v;
  };
  // The value of key 45 is an algorithm byte followed by the digest, so 1 + 32 = 33 bytes for
  // algorithm 2.
  Bytes good = {2};
  good.insert(good.end(), d, d + 32);
  Bytes bad = good;
  // Flips one bit in the last digest byte, so a comparison that stopped early would miss it.
  bad[32] ^= 1;
  EXPECT_EQ(verdict_of(good), KWIX_HASH_MATCH);
  EXPECT_EQ(verdict_of(bad), KWIX_HASH_MISMATCH);
  EXPECT_EQ(verdict_of(Bytes(17, 2)), KWIX_HASH_BAD_META);  // algorithm 2 with 17 bytes
  EXPECT_EQ(verdict_of({2}), KWIX_HASH_BAD_META);
  // 33 bytes would be the right length for algorithm 2, but the algorithm byte is 3, so the
  // verdict is about the algorithm.
  EXPECT_EQ(verdict_of(Bytes(33, 3)), KWIX_HASH_UNSUPPORTED_ALG);
  KwixMetaResult none = {};
  int v = -1;
  EXPECT_EQ(kwix_content_hash_check(&none, nullptr, 0, nullptr, 0, nullptr, 0, &v), KWIX_OK);
  EXPECT_EQ(v, KWIX_HASH_ABSENT);
  EXPECT_EQ(kwix_content_hash_check(&none, nullptr, 0, nullptr, 0, nullptr, 0, nullptr), KWIX_BAD_ARGUMENT);
  EXPECT_STREQ(kwix_content_hash_verdict_name(4), "unsupported_alg");
  EXPECT_STREQ(kwix_content_hash_verdict_name(5), "unknown");
}

}  // namespace
