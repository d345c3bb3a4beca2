/*
 * Pins the codecs down with fixed vectors, round trips and the edges of their argument rules.
 * Expected bytes and sums are mostly written out as literals, so that an encoder and decoder
 * sharing the same mistake do not pass by agreeing with each other. Buffers and lengths often
 * start with a marker value, which shows whether a call wrote, left alone or cleared them. The
 * status tests keep their own copies of the expected sets, so a change to the tables has to be
 * made here too.
 */
#include "core/wire_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Big-endian

TEST(BigEndian, PutWritesMostSignificantFirstAndGetReadsBack) {
  uint8_t b[8];
  // The two bytes differ, so a swapped order cannot pass.
  be_put16(b, 0xABCD);
  EXPECT_EQ(b[0], 0xAB);
  EXPECT_EQ(b[1], 0xCD);
  EXPECT_EQ(be_get16(b), 0xABCD);

  be_put32(b, 0x01020304u);
  EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(be_get32(b), 0x01020304u);

  be_put64(b, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  EXPECT_EQ(be_get64(b), 0x0102030405060708ull);
  // All bits set reveals a reader that loses or truncates the upper bytes.
  be_put64(b, UINT64_MAX);
  EXPECT_EQ(be_get64(b), UINT64_MAX);
}

TEST(BigEndian, Put24DropsTheHighByte) {
  // The fourth byte is a guard: it must still be 0x55 after a three-byte write.
  uint8_t b[4] = {0x55, 0x55, 0x55, 0x55};
  be_put24(b, 0xFF123456u);
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  EXPECT_EQ(b[2], 0x56);
  EXPECT_EQ(b[3], 0x55) << "writes exactly three bytes";
  EXPECT_EQ(be_get24(b), 0x123456u);
}

TEST(BigEndian, NullPointersAreIgnoredOrReadAsZero) {
  be_put16(nullptr, 1);
  be_put24(nullptr, 1);
  be_put32(nullptr, 1);
  be_put64(nullptr, 1);
  EXPECT_EQ(be_get16(nullptr), 0);
  EXPECT_EQ(be_get24(nullptr), 0u);
  EXPECT_EQ(be_get32(nullptr), 0u);
  EXPECT_EQ(be_get64(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Hexadecimal

TEST(LittleEndian, BytesAreTheBigEndianBytesReversedAndReadBack) {
  uint8_t le[8], be[8];
  le_put32(le, 0x01020304u);
  // Literal bytes anchor the order. The mirrored comparison below would also pass if both families
  // were reversed.
  const uint8_t golden[] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, memcmp(le, golden, 4));
  // The narrower widths use the low part of each value, for example 0x05060708 for 32 bits. 0x80
  // has the top bit of a byte set, which would expose sign extension.
  for (uint64_t v : {uint64_t(0x0102030405060708ull), uint64_t(0x80), uint64_t(0), uint64_t(UINT64_MAX)}) {
    SCOPED_TRACE(v);
    le_put64(le, v);
    be_put64(be, v);
    // The reverse iterator built from be + 8 starts at be[7], so the two arrays are compared in
    // mirror order.
    EXPECT_TRUE(std::equal(le, le + 8, std::reverse_iterator<uint8_t*>(be + 8)));
    EXPECT_EQ(v, le_get64(le));
    le_put32(le, uint32_t(v));
    be_put32(be, uint32_t(v));
    EXPECT_TRUE(std::equal(le, le + 4, std::reverse_iterator<uint8_t*>(be + 4)));
    EXPECT_EQ(uint32_t(v), le_get32(le));
    le_put16(le, uint16_t(v));
    be_put16(be, uint16_t(v));
    EXPECT_TRUE(le[0] == be[1] && le[1] == be[0]);
    EXPECT_EQ(uint16_t(v), le_get16(le));
  }
  le_put32(nullptr, 1);
  EXPECT_EQ(le_get32(nullptr), 0u);
}

TEST(BytesAllZero, OnlyAnAllZeroRunIsZero) {
  uint8_t b[33] = {};
  EXPECT_TRUE(bytes_all_zero(b, sizeof b));
  EXPECT_TRUE(bytes_all_zero(nullptr, 0));
  // The first, a middle and the last position, so a loop that misses either end is caught.
  for (size_t i : {size_t(0), size_t(16), sizeof b - 1}) {
    b[i] = 0x80;
    EXPECT_FALSE(bytes_all_zero(b, sizeof b)) << i;
    // The run after the marked byte must be zero. For the last index it is empty, which also
    // counts as all zero.
    EXPECT_TRUE(bytes_all_zero(b + i + 1, sizeof b - i - 1)) << i;
    // Cleared again so that the next position is tested alone.
    b[i] = 0;
  }
}

TEST(Hex, EncodeUpperAndRoundTrip) {
  // 0x0A checks that a leading zero is kept, and 0xC3 that the high nibble comes first.
  const uint8_t data[] = {0x00, 0x0A, 0x7F, 0xFF, 0xC3};
  char text[2 * sizeof data + 1];
  hex_encode_upper(data, sizeof data, text);
  EXPECT_STREQ(text, "000A7FFFC3");
  char lower[2 * sizeof data + 1];
  hex_encode_lower(data, sizeof data, lower);
  EXPECT_STREQ(lower, "000a7fffc3");
  uint8_t back[sizeof data];
  hex_decode(text, back, sizeof back);
  EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);

  // One byte is just enough for the terminator, which must replace the 'x' although there is no
  // data to encode.
  char empty[1] = {'x'};
  hex_encode_upper(data, 0, empty);
  EXPECT_STREQ(empty, "");
}

TEST(Hex, DecodeIsCaseBlindAndReadsOtherCharactersAsZero) {
  // A bad character keeps its place as a zero digit: "g1" reads as 0x01 and "1 " as 0x10, not as a
  // shorter number.
  struct Row {
    const char* text;
    uint8_t byte;
  } rows[] = {{"zz", 0x00}, {"0a", 0x0A}, {"0A", 0x0A}, {"fF", 0xFF}, {"g1", 0x01}, {"1 ", 0x10}};
  for (const Row& r : rows) {
    // The marker shows that "zz" really writes a 0 and does not merely leave the byte alone.
    uint8_t b = 0x99;
    hex_decode(r.text, &b, 1);
    EXPECT_EQ(b, r.byte) << r.text;
  }
}

// Besides the range ends, the rows take the neighbours just outside them, such as '/' and ':'
// around the digits and '@' before 'A'. '\xff' is negative where char is signed.
TEST(Hex, DigitValueReadsEitherCaseAndRefusesTheRest) {
  struct Row {
    char c;
    int value;
  } rows[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},
              {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const Row& r : rows) EXPECT_EQ(hex_digit_value(r.c), r.value) << int(r.c);
  static_assert(hex_digit_value('c') == 12, "usable in constant expressions");
}

TEST(Hex, DecodeStopsAtAnEarlyEndOfText) {
  // Only "AB" is there for three bytes: the rest reads as zero and nothing
  // past the terminator is touched (the sanitizer watches the heap copy).
  std::vector<char> text = {'A', 'B', 'C', '\0'};
  uint8_t out[3] = {0x11, 0x22, 0x33};
  hex_decode(text.data(), out, 3);
  EXPECT_EQ(out[0], 0xAB);
  // The odd digit C fills the high nibble, and the missing low one reads as 0.
  EXPECT_EQ(out[1], 0xC0);
  EXPECT_EQ(out[2], 0x00);
}

TEST(Hex, MissingArgumentsDoNothing) {
  uint8_t b = 0x42;
  hex_decode(nullptr, &b, 1);
  hex_decode("FF", &b, 0);
  // Neither the null text nor the zero count may touch the byte.
  EXPECT_EQ(b, 0x42);
  hex_decode("FF", nullptr, 1);
  hex_encode_upper(nullptr, 1, nullptr);
}

// ---------------------------------------------------------------------------
// CRC-32

TEST(Crc32, CheckValueAndKnownVectors) {
  // The standard check value of this CRC, computed over the nine ASCII digits without the
  // terminator.
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
  EXPECT_EQ(crc32("a", 1), 0xE8B7BE43u);
  EXPECT_EQ(crc32(nullptr, 5), 0u);
  EXPECT_EQ(crc32("x", 0), 0u);
}

TEST(Crc32, IncrementalEqualsOneShotForEverySplit) {
  std::vector<uint8_t> buf(300);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t whole = crc32(buf.data(), buf.size());
  // Cuts at 0 and 300 make one of the two updates empty, which must leave the register unchanged.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{17}, size_t{150}, size_t{299}, size_t{300}}) {
    uint32_t reg = crc32_table_init();
    EXPECT_EQ(reg, 0xFFFFFFFFu);
    reg = crc32_update(reg, buf.data(), cut);
    reg = crc32_update(reg, nullptr, 10);  // missing data leaves the register alone
    reg = crc32_update(reg, buf.data() + cut, buf.size() - cut);
    EXPECT_EQ(crc32_finish(reg), whole) << "cut at " << cut;
  }
}

TEST(Crc32, ConcurrentFirstUseAgrees) {
  // Sized before the threads start and not resized, so each thread can write its own element
  // without a lock.
  std::vector<uint32_t> got(8);
  std::vector<std::thread> threads;
  // The index is captured by value, because the loop changes it while earlier threads may still be
  // running.
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&got, t] { got[t] = crc32("123456789", 9); });
  for (auto& th : threads) th.join();
  for (uint32_t v : got) EXPECT_EQ(v, 0xCBF43926u);
}

// ---------------------------------------------------------------------------
// Base64url

struct B64Vector {
  // A std::string because the bytes may include zeros. Such vectors are built with an explicit
  // length.
  std::string bytes;
  const char* text;
};

// RFC 4648 section 10, mapped to the url alphabet without padding, plus
// bytes that land on the two url-specific characters.
const B64Vector kB64Vectors[] = {
    {"", ""},
    {"f", "Zg"},
    {"fo", "Zm8"},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg"},
    {"fooba", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xFF", 1), "_w"},
    {std::string("\xFB\xFF", 2), "-_8"},
    {std::string("\x00\x00\x00", 3), "AAAA"},
};

TEST(Base64Url, EncodeVectors) {
  for (const B64Vector& v : kB64Vectors) {
    char out[32];
    // Prefilled so that a missing terminator would show up in the string comparison.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(base64url_encode(v.bytes.data(), v.bytes.size(), out, sizeof out), static_cast<int>(std::strlen(v.text)))
        << v.text;
    EXPECT_STREQ(out, v.text);
  }
}

TEST(Base64Url, DecodeVectors) {
  for (const B64Vector& v : kB64Vectors) {
    uint8_t out[32];
    // Starts at 99 so that the empty vector proves the length is written, not just left at 0.
    size_t n = 99;
    ASSERT_EQ(base64url_decode(v.text, out, sizeof out, &n), 0) << v.text;
    // Built with the decoded length, so zero bytes take part in the comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), v.bytes) << v.text;
  }
}

TEST(Base64Url, EncodeNeedsFourPerStartedGroupPlusTerminator) {
  const uint8_t ff = 0xFF;
  char out[8];
  EXPECT_EQ(base64url_encode(&ff, 1, out, 4), -1);  // "_w" fits, but the rule wants 5
  EXPECT_EQ(base64url_encode(&ff, 1, out, 5), 2);
  EXPECT_STREQ(out, "_w");
  // "Zm9v" itself would fit in 4, but its terminator needs a fifth character.
  EXPECT_EQ(base64url_encode("foo", 3, out, 4), -1);
  EXPECT_EQ(base64url_encode("foo", 3, out, 5), 4);
}

TEST(Base64Url, EncodeRejectsMissingArguments) {
  char out[8];
  EXPECT_EQ(base64url_encode("a", 1, nullptr, 8), -1);
  EXPECT_EQ(base64url_encode("a", 1, out, 0), -1);
  EXPECT_EQ(base64url_encode(nullptr, 1, out, sizeof out), -1);
  // Null data is accepted only together with length 0, and the result is an empty string.
  EXPECT_EQ(base64url_encode(nullptr, 0, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(Base64Url, DecodeSkipsWhitespaceAndPaddingButNotForeignCharacters) {
  struct Row {
    const char* text;
    int rc;
    const char* bytes;  // expected when rc == 0
  } rows[] = {
      {"Zm9v+Yg", -1, nullptr},  // '+' is not in the url alphabet
      {"Zm9v/Yg", -1, nullptr},    {"Zm9v*Yg", -1, nullptr}, {" Zm9v\tYg==\r\n", 0, "foob"},
      {"Z=m 9\nv Y g", 0, "foob"},  // skipped anywhere, not only at the end
      {"Zm9vY", -1, nullptr},       // a final single character
      {"Z", -1, nullptr},          {" \t=\n", 0, ""},
  };
  for (const Row& r : rows) {
    uint8_t out[16];
    // A nonzero start makes the clearing on failure visible in the else branch below.
    size_t n = 77;
    EXPECT_EQ(base64url_decode(r.text, out, sizeof out, &n), r.rc) << r.text;
    if (r.rc == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), r.bytes) << r.text;
    } else {
      EXPECT_EQ(n, 0u) << "length cleared on failure: " << r.text;
    }
  }
}

TEST(Base64Url, DecodeFailsWhenTheOutputIsTooSmall) {
  // Each way a text can end is tried with a buffer that fits exactly and one that is a byte short,
  // since each has its own capacity check.
  struct Row {
    const char* text;
    size_t out_size;
    int rc;
  } rows[] = {
      {"Zm9vYmFy", 6, 0}, {"Zm9vYmFy", 5, -1},  // full groups
      {"Zm9vYmE", 5, 0},  {"Zm9vYmE", 4, -1},   // final three characters
      {"Zm9vYg", 4, 0},   {"Zm9vYg", 3, -1},    // final two characters
      {"Zg", 0, -1},
  };
  for (const Row& r : rows) {
    uint8_t out[8];
    size_t n = 0;
    EXPECT_EQ(base64url_decode(r.text, out, r.out_size, &n), r.rc) << r.text << " into " << r.out_size;
  }
}

TEST(Base64Url, DecodeArgumentRules) {
  uint8_t out[4];
  size_t n = 5;
  EXPECT_EQ(base64url_decode(nullptr, out, sizeof out, &n), -1);
  EXPECT_EQ(base64url_decode("Zg", out, sizeof out, nullptr), -1);
  EXPECT_EQ(base64url_decode("", nullptr, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  // A null buffer that claims room is refused, even though the text itself is valid.
  EXPECT_EQ(base64url_decode("Zg", nullptr, 4, &n), -1);
  // Skipped characters produce no bytes, so a null buffer of size 0 is enough.
  EXPECT_EQ(base64url_decode("  ", nullptr, 0, &n), 0);
}

TEST(Base64Url, RoundTripOfEveryByteAtEveryLength) {
  std::vector<uint8_t> data(256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
  // The step widens with the length: 0 to 8 one by one, then 10, 12, 14, 16, 19 and so on. The
  // short lengths cover all three remainders modulo 3.
  for (size_t len = 0; len <= data.size(); len += 1 + len / 8) {
    // Exactly the size the encoder demands, with (len + 2) / 3 rounding up to started groups;
    // length 0 gives 1.
    std::vector<char> text(4 * ((len + 2) / 3) + 1);
    const int tl = base64url_encode(data.data(), len, text.data(), text.size());
    ASSERT_GE(tl, 0);
    // The extra byte gives the vector storage even at length 0, so the pointer passed on is not
    // null.
    std::vector<uint8_t> back(len + 1);
    size_t n = 0;
    ASSERT_EQ(base64url_decode(text.data(), back.data(), back.size(), &n), 0);
    ASSERT_EQ(n, len);
    EXPECT_EQ(std::memcmp(back.data(), data.data(), len), 0) << len;
  }
}

// ---------------------------------------------------------------------------
// Node statuses

TEST(KalduStatus, NamesOfSelectedStatuses) {
  // 12 and 251 are gaps in the table, and -1 and 256 lie outside a byte; all four give the
  // fallback. 186 has a similar text of its own that must not be mistaken for it.
  struct Row {
    int status;
    const char* name;
  } rows[] = {
      {0, "No error"},
      {1, "Invalid dravo ID"},
      {12, "Unknown status code"},
      {33, "Invalid EOF (missing terminator)"},
      {91, "No exact target prefix (drop failed coins and retry)"},
      {186, "Unknown error"},
      {237, "Sender coin class below recipient's minimum"},
      {243, "Mixed results"},
      {251, "Unknown status code"},
      {255, "Invalid routing"},
      {-1, "Unknown status code"},
      {256, "Unknown status code"},
  };
  for (const Row& r : rows) EXPECT_STREQ(kaldu_status_name(r.status), r.name) << r.status;
}

TEST(KalduStatus, ExactlyOneHundredTwentySevenStatusesAreNamed) {
  int named = 0;
  std::set<std::string> texts;
  for (int s = 0; s < 256; ++s) {
    const std::string t = kaldu_status_name(s);
    // A status counts as named when its text differs from the fallback. A status entered twice in
    // the table would lower this count, though the row count there stays the same.
    if (t != "Unknown status code") {
      ++named;
      texts.insert(t);
    }
  }
  EXPECT_EQ(named, 127);
  EXPECT_EQ(texts.size(), 127u) << "every text is distinct";
}

TEST(KalduStatus, SuccessAndTransientSets) {
  const std::set<int> success = {0, 241, 250};
  const std::set<int> transient = {17,  20,  42,  47,  48,  49,  53,  54,  55,  57,  58,  59,  150, 160, 167, 178,
                                   180, 181, 183, 186, 187, 188, 189, 194, 197, 204, 205, 206, 217, 252, 253, 254};
  // Starts below 0 and ends above 255, so the range checks of both functions are covered as well.
  for (int s = -2; s < 258; ++s) {
    EXPECT_EQ(kaldu_status_is_success(s), success.count(s) == 1) << s;
    EXPECT_EQ(kaldu_status_is_transient(s), transient.count(s) == 1) << s;
  }
}

}  // namespace
