/*
 * Runs the address parser over tables of accepted and rejected texts and compares each output,
 * including the exact error text. Separate tests cover null outputs, a short error buffer and the
 * number reader on its own.
 */
#include "gui/mailbox_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string HINT = "; a valid address looks like 3.7@bit, 3.7.0 or 0.3.7.0";

// One text with the values expected in all outputs; a rejected text expects serial 0, class -1 and
// an empty word.
struct AddressCase {
  const char* text;
  int32_t ok;
  uint32_t serial;
  int32_t class_code;
  const char* word;
  std::string error;
};

TEST(MailboxAddress, ParseCases) {
  // The first three rows are the same mailbox, 3 * 256 + 7 = 775. 16777215 and 16777216 stand on
  // either side of the limit, and the twenty nines must be refused without wrapping round to a
  // valid serial. "51." counts as the dotted form, so it fails for its shape.
  const std::vector<AddressCase> cases = {
      {" 3.7@BIT \n", 1, 775, 0, "bit", ""},
      {"3.7.0", 1, 775, 0, "bit", ""},
      {"0.3.7.0", 1, 775, 0, "bit", ""},
      {"1@epic", 1, 1, 5, "epic", ""},
      {"\t2.1.4@Giga", 1, 2 * 65536 + 256 + 4, 4, "giga", ""},
      {"5.1", 1, 5, 1, "byte", ""},
      {"51", 1, 51, -1, "", ""},
      {"16777215", 1, 16777215, -1, "", ""},
      {"007.0", 1, 7, 0, "bit", ""},
      {"3.7.5", 0, 0, -1, "", "Denomination code must be 0-4" + HINT},
      {"1.2.3.4@bit", 0, 0, -1, "", "Serial part must be 1 to 3 numbers 0-255" + HINT},
      {"256@bit", 0, 0, -1, "", "Serial part must be 1 to 3 numbers 0-255" + HINT},
      {"@bit", 0, 0, -1, "", "Address must not start with '@'" + HINT},
      {"0.0@kilo", 0, 0, -1, "", "Serial number 0 is reserved" + HINT},
      {"0", 0, 0, -1, "", "Serial number 0 is reserved" + HINT},
      {"16777216", 0, 0, -1, "", "Serial number is out of range" + HINT},
      {"99999999999999999999", 0, 0, -1, "", "Serial number is out of range" + HINT},
      {"51.", 0, 0, -1, "", "Address has the wrong shape" + HINT},
      {"1.2.3.4.0", 0, 0, -1, "", "Address has the wrong shape" + HINT},
      {"12a", 0, 0, -1, "", "Address has the wrong shape" + HINT},
      {"51@bits", 0, 0, -1, "", "Unknown denomination word after '@'" + HINT},
      {"1@b\xC3\x8Dt", 0, 0, -1, "", "Unknown denomination word after '@'" + HINT},
      {"   ", 0, 0, -1, "", "Address is empty"},
      {"", 0, 0, -1, "", "Address is empty"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The outputs start with wrong values, so a failing parse must be seen to reset them.
    uint32_t serial = 99;
    int32_t class_code = 99;
    char word[16] = "junk";
    char error[256] = "junk";
    EXPECT_EQ(c.ok, mailbox_address_parse(c.text, &serial, &class_code, word, sizeof word, error, sizeof error));
    EXPECT_EQ(c.serial, serial);
    EXPECT_EQ(c.class_code, class_code);
    EXPECT_STREQ(c.word, word);
    EXPECT_EQ(c.error, error);
  }
}

TEST(MailboxAddress, OutputsAreOptionalAndCut) {
  EXPECT_EQ(1, mailbox_address_parse("3.7@bit", nullptr, nullptr, nullptr, 0, nullptr, 0));
  EXPECT_EQ(0, mailbox_address_parse(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0));
  // Room for 11 characters and the terminator, so the message is cut after "Address has".
  char error[12];
  EXPECT_EQ(0, mailbox_address_parse("x", nullptr, nullptr, nullptr, 0, error, sizeof error));
  EXPECT_STREQ("Address has", error);
}

TEST(MailboxAddress, NumbersParse) {
  struct NumbersCase {
    const char* text;
    int32_t count;
  };
  // Empty parts, blanks, a fifth number and values above 255 all give -1, never a partial count.
  for (const NumbersCase& c : std::vector<NumbersCase>{
           {"1", 1}, {"1.2.3.4", 4}, {"000.255", 2}, {"1.2.3.4.5", -1}, {"256", -1}, {"1..2", -1}, {".1", -1},
           {"1.", -1}, {"1 2", -1}, {"", -1}}) {
    int32_t values[4] = {};
    EXPECT_EQ(c.count, address_numbers_parse(c.text, std::string(c.text).size(), values)) << c.text;
  }
}

}  // namespace
