/*
 * Pins the exact texts, return codes and buffer limits of the shared GUI helpers. Tables of inputs
 * and expected results are run through each printer and the bounded copy, often into a buffer
 * filled with 'z' so that a missing terminator or a stray write shows. The arena test is one
 * ordered sequence in which each step relies on the space used before it. The help texts are split
 * at blank lines and checked for structure rather than full wording.
 */
#include "bindings/gui_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/core_ops_records.h"

namespace {

// One call and its outcome: size is what the copy is told, which may be less than the real buffer,
// and a null source is a case of its own.
struct CopyCase {
  size_t size;
  const char* source;
  int result;
  const char* written;
};

// "abc" needs four bytes with its terminator, so sizes 3 and 4 test both sides of the cut.
TEST(StrCopyBounded, CopiesWholeOrCutsAndAlwaysTerminates) {
  const CopyCase cases[] = {
      {1, "abc", STR_COPY_CUT, ""},   {1, "", STR_COPY_DONE, ""},      {4, "abc", STR_COPY_DONE, "abc"},
      {3, "abc", STR_COPY_CUT, "ab"}, {8, nullptr, STR_COPY_DONE, ""}, {8, "abc", STR_COPY_DONE, "abc"},
  };
  for (const CopyCase& c : cases) {
    char buffer[8];
    memset(buffer, 'z', sizeof buffer);
    // The word "null" replaces a null source in the failure message, because streaming a null
    // character pointer is undefined.
    EXPECT_EQ(str_copy_bounded(buffer, c.size, c.source), c.result) << c.size << " " << (c.source ? c.source : "null");
    EXPECT_STREQ(buffer, c.written);
    // At size 8 the whole array belongs to the copy, and buffer[8] would lie outside it.
    if (c.size < sizeof buffer) {
      EXPECT_EQ(buffer[c.size], 'z');  // nothing past the size
    }
  }
  char untouched[2] = {'q', 'q'};
  EXPECT_EQ(str_copy_bounded(untouched, 0, "abc"), STR_COPY_NO_ROOM);
  EXPECT_EQ(untouched[0], 'q');
  EXPECT_EQ(str_copy_bounded(nullptr, 8, "abc"), STR_COPY_NO_ROOM);
}

TEST(StrCopyBounded, A200CharacterSubjectArrivesInAMessageRowCutTo127) {
  MessageRow row{};
  memset(row.body_preview, 'p', sizeof row.body_preview);  // the next field must stay as it was
  const std::string subject(200, 's');
  EXPECT_EQ(str_copy_bounded(row.subject, sizeof row.subject, subject.c_str()), STR_COPY_CUT);
  // The expected 127 characters tie this test to a subject field of 128 bytes, terminator
  // included.
  EXPECT_EQ(std::string(row.subject), std::string(127, 's'));
  EXPECT_EQ(row.body_preview[0], 'p');
}

TEST(ByteArena, RoundsToEightAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(arena_create(0), nullptr);
  // Sixteen bytes hold exactly two blocks of 8, so the third request below must fail although it
  // asks for one byte.
  ByteArena* arena = arena_create(16);
  ASSERT_NE(arena, nullptr);
  EXPECT_EQ(arena->used, 0u);
  uint8_t* first = static_cast<uint8_t*>(arena_alloc(arena, 1));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(arena->used, 8u);
  uint8_t* second = static_cast<uint8_t*>(arena_alloc(arena, 8));
  EXPECT_EQ(second, first + 8);
  EXPECT_EQ(arena_alloc(arena, 1), nullptr);
  EXPECT_EQ(arena_alloc(arena, 0), nullptr);
  EXPECT_EQ(arena_alloc(nullptr, 8), nullptr);
  // Without the guard, SIZE_MAX + 7 would wrap to 6 and round down to 0, a size that fits even a
  // full arena.
  EXPECT_EQ(arena_alloc(arena, SIZE_MAX), nullptr);  // rounding must not wrap

  arena_reset(arena);
  // One block of the full capacity at the first address shows that the reset gave back all the
  // space.
  EXPECT_EQ(arena_alloc(arena, 16), first);
  arena_reset(nullptr);
  arena_destroy(arena);
  arena_destroy(nullptr);
}

// Checks that the calls return; no elapsed time is measured.
TEST(SleepMs, ZeroAndNegativeReturn) {
  sleep_ms(0);
  sleep_ms(-5);
  sleep_ms(1);
}

struct UnitsCase {
  int64_t units;
  const char* text;
};

// The two extremes matter most: the magnitude of INT64_MIN is one more than INT64_MAX, hence the
// last digits 8 and 7.
TEST(TkFormatUnits, GroupsWholeTkAndDropsTrailingZeros) {
  const UnitsCase cases[] = {
      {150000000, "1.5"},
      {100000000, "1"},
      {123456789012345678LL, "1,234,567,890.12345678"},
      {-5, "-0.00000005"},
      {0, "0"},
      {99999999, "0.99999999"},
      {1000000000000LL, "10,000"},
      {INT64_MIN, "-92,233,720,368.54775808"},
      {INT64_MAX, "92,233,720,368.54775807"},
  };
  for (const UnitsCase& c : cases) {
    char buffer[64];
    tk_format_units(buffer, sizeof buffer, c.units);
    EXPECT_STREQ(buffer, c.text) << c.units;
  }
  // Room for three characters and a terminator, so the long amount is cut in the middle of a digit
  // group.
  char small[4];
  tk_format_units(small, sizeof small, 123456789012345678LL);
  EXPECT_STREQ(small, "1,2");
  char untouched = 'q';
  tk_format_units(&untouched, 0, 5);
  EXPECT_EQ(untouched, 'q');
}

struct AmountCase {
  double tk;
  const char* text;
};

// The small amounts are 2.5, -2.5 and -0.4 units, which round to 3, -3 and 0. The large ones pass
// the limit of 9e18 units, which is 90,000,000,000 TK.
TEST(TkFormatAmount, RoundsHalfAwayFromZeroAndSaturates) {
  const AmountCase cases[] = {
      {500.0, "500"},           {0.000000025, "0.00000003"}, {-0.000000025, "-0.00000003"}, {-0.000000004, "0"},
      {1e20, "90,000,000,000"}, {-1e20, "-90,000,000,000"},  {NAN, "\xE2\x80\x93"},         {1.5, "1.5"},
  };
  for (const AmountCase& c : cases) {
    char buffer[64];
    memset(buffer, 'z', sizeof buffer);
    tk_format_amount(buffer, sizeof buffer, c.tk);
    EXPECT_STREQ(buffer, c.text) << c.tk;
  }
}

// Here size is the limit given to the printer; the real buffer stays at 64 bytes.
struct AddressCase {
  uint32_t serial;
  int32_t class_index;
  size_t size;
  const char* text;
};

// Serials are easier to follow as bytes: 66051 is 1 * 65536 + 2 * 256 + 3, hence "1.2.3", and 513
// is 2 * 256 + 1, hence "2.1".
TEST(MailboxAddressFormat, PrintsWholePiecesThatFit) {
  const AddressCase cases[] = {
      {7, 0, 64, "7@bit"},
      {258, 1, 64, "1.2@byte"},
      {66051, 5, 64, "1.2.3@epic"},
      {0, 2, 64, "0@kilo"},
      {65536, 3, 64, "1.0.0@mega"},
      {513, 6, 64, "2.1"},
      {513, -1, 64, "2.1"},
      {66051, 4, 4, "1"},                  // ".2" would make 3 characters, above size - 2
      {0x7F010203u, 4, 64, "1.2.3@giga"},  // only the low 24 bits
      {66051, 3, 7, "1.2.3"},              // "@mega" does not fit
      {300, 0, 2, ""},                     // "1" would leave no free byte
  };
  for (const AddressCase& c : cases) {
    char buffer[64];
    memset(buffer, 'z', sizeof buffer);
    mailbox_address_format(c.serial, c.class_index, buffer, c.size);
    EXPECT_STREQ(buffer, c.text) << c.serial << " " << c.class_index << " " << c.size;
  }
}

// Cuts at each pair of newlines and keeps empty parts. A text without such a pair comes back as
// one paragraph.
std::vector<std::string> split_paragraphs(const std::string& text) {
  std::vector<std::string> paragraphs;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("\n\n", start);
    paragraphs.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return paragraphs;
    // Skipping both newlines makes four in a row yield one empty paragraph between two others,
    // which is how the empty warranty sentence is counted.
    start = at + 2;
  }
}

// Sizes are computed in powers of 1,024 and say so: 3,000,000,000 bytes are
// 2861.0 MiB, not "MB".
TEST(ByteSizeFormat, LabelsPowersOf1024AsSuch) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {-5, "-5 B"},           {0, "0 B"},
      {1023, "1023 B"},       {1024, "1 KiB"},
      {1048575, "1024 KiB"},  {1048576, "1.0 MiB"},
      {3000000000, "2861.0 MiB"},
  };
  for (const auto& c : cases) {
    char text[32];
    byte_size_format(c.bytes, text, sizeof text);
    EXPECT_STREQ(c.text, text) << c.bytes;
  }
  // Four characters and a terminator fit, so "2861.0 MiB" is cut to its first four digits.
  char small[5] = "xxxx";
  byte_size_format(3000000000, small, sizeof small);
  EXPECT_STREQ("2861", small);
  byte_size_format(1, nullptr, 8);  // nothing to write into
}

TEST(HelpTexts, AboutHasThreeParagraphsWithAnEmptyWarrantySentence) {
  std::vector<std::string> paragraphs = split_paragraphs(app_about_text());
  ASSERT_EQ(paragraphs.size(), 3u);
  EXPECT_NE(paragraphs[0].find("Ombrix"), std::string::npos);
  EXPECT_EQ(paragraphs[1], "");
  EXPECT_FALSE(paragraphs[2].empty());
}

TEST(HelpTexts, PrivacyHasItsSevenHeadedSections) {
  const char* headings[] = {"No tracking",
                            "Your messages and files",
                            "Your directory (HYL) record",
                            "What your Beacon server sees",
                            "Servers that store stripes",
                            "Other connections",
                            "Your address"};
  std::vector<std::string> sections = split_paragraphs(app_privacy_text());
  ASSERT_EQ(sections.size(), 7u);
  for (size_t i = 0; i < 7; i++) {
    size_t line_end = sections[i].find('\n');
    ASSERT_NE(line_end, std::string::npos) << i;
    EXPECT_EQ(sections[i].substr(0, line_end), headings[i]);
    // A heading with nothing after its newline would fail here.
    EXPECT_GT(sections[i].size(), line_end + 1) << "section " << i << " has a paragraph";
  }
  size_t length = strlen(app_privacy_text());
  // The length limits are loose: they catch a lost or doubled text, not small edits.
  EXPECT_GT(length, 2500u);
  EXPECT_LT(length, 4500u);
}

}  // namespace
