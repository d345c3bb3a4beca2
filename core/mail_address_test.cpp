/*
 * Checks address formatting, the three parse calls and the symbol code against tables of literal
 * inputs and expected results. Formatting and parsing are tested apart and then against each
 * other, so changing one side of the text form alone breaks a round trip. The refusal tests start
 * their outputs at nonzero markers (7, 9 or 77), which tells a cleared output from an untouched
 * one; the parse calls differ in just that. Refusal texts are compared with literals, in full or
 * by their beginning, so rewording a message means changing the tables here.
 */
#include "core/mail_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(MailAddress, FormatsTheCanonicalForm) {
  // The serials sit at the byte borders where the number of groups changes: 255 still fits one
  // group, 256 needs two (1.0), 65535 is the last with two and 65536 the first with three. 300 is
  // 1 * 256 + 44, hence 1.44.
  struct Row {
    uint32_t serial;
    int denomination;
    const char* text;
  } rows[] = {
      {5, 0, "5@bit"},
      {255, 1, "255@byte"},
      {256, 2, "1.0@kilo"},
      {300, 2, "1.44@kilo"},
      {65535, 3, "255.255@mega"},
      {65536, 4, "1.0.0@giga"},
      {66051, 5, "1.2.3@epic"},
      {16777215, 0, "255.255.255@bit"},
  };
  for (const Row& row : rows) {
    char out[MAIL_ADDRESS_SIZE];
    ASSERT_EQ(mail_address_format(row.serial, row.denomination, out), RESULT_SUCCESS) << row.text;
    EXPECT_STREQ(out, row.text);
  }
}

TEST(MailAddress, FormatRefusesBadInputAndEmptiesTheText) {
  // The old text makes the clearing visible, since a refused call that left the buffer alone would
  // still show it.
  char out[MAIL_ADDRESS_SIZE] = "stale";
  EXPECT_EQ(mail_address_format(0, 1, out), RESULT_INVALID_PARAM);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(mail_address_format(16777216, 1, out), RESULT_INVALID_PARAM);
  // The serial 7 is valid here, so the class is what fails, and that has its own result code.
  EXPECT_EQ(mail_address_format(7, 6, out), RESULT_ERROR);
  EXPECT_EQ(mail_address_format(7, -1, out), RESULT_ERROR);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(mail_address_format(7, 1, nullptr), RESULT_INVALID_PARAM);
}

TEST(MailAddress, ParsesEverySpellingOfOneMailbox) {
  // Groups are decimal even with leading zeros: 044 read as octal would be 36 and give 292, not
  // 300. In the two spellings without '@' the last group, 2, is the class.
  const char* spellings[] = {"1.44@kilo", "1.44@KILO", "0.1.44@Kilo", "001.044@kilo", "1.44.2", "0.1.44.2"};
  for (const char* text : spellings) {
    uint8_t denom = 99;
    uint32_t serial = 99;
    char message[128] = "x";
    ASSERT_EQ(mail_address_parse_message(text, &denom, &serial, message, sizeof message), RESULT_SUCCESS) << text;
    EXPECT_EQ(denom, 2) << text;
    EXPECT_EQ(serial, 300u) << text;
    EXPECT_STREQ(message, "") << text;
  }
}

TEST(MailAddress, FormattedTextParsesBack) {
  // The serials cover one, two and three groups: 4660 is 18.52 and 1193046 is 18.52.86.
  for (uint32_t serial : {1u, 200u, 4660u, 1193046u, 16777215u}) {
    for (int denom = 0; denom < 6; denom++) {
      char text[MAIL_ADDRESS_SIZE];
      ASSERT_EQ(mail_address_format(serial, denom, text), RESULT_SUCCESS);
      uint8_t d = 0;
      uint32_t s = 0;
      ASSERT_EQ(mail_address_parse_message(text, &d, &s, nullptr, 0), RESULT_SUCCESS) << text;
      EXPECT_EQ(d, denom);
      EXPECT_EQ(s, serial);
    }
  }
}

TEST(MailAddress, RefusalsExplainThemselves) {
  const std::string sample = "; a valid address looks like 1.10@bit, 1.10.0 or 0.1.10.0";
  // Several rows break more than one rule and so fix which check reports first: "1.2.@bit" is
  // refused for its last dot, not for an empty group, and the six letters of "server" bring the
  // 0-255 text while the three of "srv" bring the digits text.
  struct Row {
    const char* text;
    std::string message;
  } rows[] = {
      {nullptr, "Address is empty"},
      {"", "Address is empty"},
      {"@bit", "Address must not start with '@'" + sample},
      {"1@bit@byte", "Address has more than one '@'" + sample},
      {"1.2@", "Missing denomination after '@'" + sample},
      {"1..2@bit", "Address has an empty number group" + sample},
      {"1234@bit", "Each number in the address must be 0-255" + sample},
      {"1.256@bit", "Each number in the address must be 0-255" + sample},
      {"1.a@bit", "Address numbers may only contain digits" + sample},
      {"1.2.3.4.0", "Address has too many number groups" + sample},
      {"1.2.", "Address must not end with '.'" + sample},
      {"1.2.@bit", "Address must not end with '.'" + sample},
      {"0.1.2.3@bit", "Address has too many number groups before '@'" + sample},
      {"1.2@tera", "Denomination after '@' must be bit, byte, kilo, mega, giga or epic"},
      {"17", "Address needs a serial number and a denomination" + sample},
      {"1.2.6", "Denomination code must be 0-5 (bit, byte, kilo, mega, giga, epic)"},
      {"0.0@bit", "Serial number 0 is reserved and not a valid address"},
      {"0.3", "Serial number 0 is reserved and not a valid address"},
      {"server.example.org", "Each number in the address must be 0-255" + sample},
      {"srv.1.2", "Address numbers may only contain digits" + sample},
  };
  for (const Row& row : rows) {
    uint8_t denom = 7;
    uint32_t serial = 7;
    char message[256];
    EXPECT_EQ(mail_address_parse_message(row.text, &denom, &serial, message, sizeof message), RESULT_INVALID_PARAM)
        << (row.text ? row.text : "(null)");
    EXPECT_EQ(message, row.message) << (row.text ? row.text : "(null)");
    // Unlike mail_address_parse, this call clears the outputs on failure too.
    EXPECT_EQ(denom, 0);
    EXPECT_EQ(serial, 0u);
  }
}

TEST(MailAddress, MessageIsCutToTheBuffer) {
  // Room for seven characters and the NUL, so "Address is empty" is cut after its first word.
  char message[8];
  EXPECT_EQ(mail_address_parse_message("", nullptr, nullptr, message, sizeof message), RESULT_INVALID_PARAM);
  EXPECT_STREQ(message, "Address");
  // Such a long group is also out of the 0-255 range; expecting the length text shows that the
  // length is checked first.
  std::string long_text(300, '1');
  char full[256];
  EXPECT_EQ(mail_address_parse_message(long_text.c_str(), nullptr, nullptr, full, sizeof full), RESULT_INVALID_PARAM);
  EXPECT_EQ(std::string(full).rfind("Address is too long", 0), 0u);
}

TEST(MailAddress, ClassWordAndDottedFormsNameTheSameMailbox) {
  // Without '@' the last group is the class, so "1.2" is serial 1 of class 2, not serial 258.
  // 66051 is 1 * 65536 + 2 * 256 + 3.
  struct Row {
    const char* text;
    uint32_t serial;
    uint8_t denomination;
    const char* canonical;
  } rows[] = {
      {"5@BYTE", 5, 1, "5@byte"},
      {"0.5@bit", 5, 0, "5@bit"},
      {"5@bit", 5, 0, "5@bit"},
      {"5.0", 5, 0, "5@bit"},
      {"0.5.0", 5, 0, "5@bit"},
      {"1.2", 1, 2, "1@kilo"},
      {"1.2.3@kilo", 66051, 2, "1.2.3@kilo"},
      {"1.2.3.4", 66051, 4, "1.2.3@giga"},
      {"255.255.255@epic", 16777215, 5, "255.255.255@epic"},
      {"1.0.5", 256, 5, "1.0@epic"},
  };
  for (const Row& row : rows) {
    uint32_t serial = 0;
    uint8_t denom = 99;
    const char* message = "untouched";
    ASSERT_EQ(mail_address_parse(row.text, &serial, &denom, &message), RESULT_SUCCESS) << row.text;
    EXPECT_STREQ(message, "untouched");
    EXPECT_EQ(serial, row.serial) << row.text;
    EXPECT_EQ(denom, row.denomination) << row.text;
    char out[MAIL_ADDRESS_SIZE];
    ASSERT_EQ(mail_address_format(serial, denom, out), RESULT_SUCCESS);
    EXPECT_STREQ(out, row.canonical);
    // The numeric spelling of the canonical text names the same mailbox.
    char dotted[MAIL_ADDRESS_SIZE];
    // Spells the serial as three bytes plus the class, so small serials get leading 0 groups: 256
    // with class 5 becomes 0.1.0.5.
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", serial >> 16, (serial >> 8) & 255, serial & 255, denom);
    uint32_t s2 = 0;
    uint8_t d2 = 0;
    ASSERT_EQ(mail_address_parse(dotted, &s2, &d2, nullptr), RESULT_SUCCESS) << dotted;
    EXPECT_EQ(s2, serial);
    EXPECT_EQ(d2, denom);
  }
}

TEST(MailAddress, ParseRefusesWithoutTouchingTheOutputs) {
  // "@bit" differs from the mail_address_parse_message table: that call has its own reason for a
  // leading '@', while here the empty group before the '@' is reported.
  struct Row {
    const char* text;
    const char* prefix;
  } rows[] = {
      {"12", "Address needs a serial number and a denomination"},
      {"1.6", "Denomination code must be 0-5"},
      {"1.2.3.4@kilo", "Address has too many number groups before '@'"},
      {"1.2.3.4.5", "Address has too many number groups"},
      {"0.0@bit", "Serial number 0 is reserved"},
      {"0.0.0.3", "Serial number 0 is reserved"},
      {"256@bit", "Each number in the address must be 0-255"},
      {"1a@bit", "Address numbers may only contain digits"},
      {"1..2", "Address has an empty number group"},
      {"5@", "Missing denomination after '@'"},
      {"5@bit@bit", "Address has more than one '@'"},
      {"5@bits", "Denomination after '@' must be"},
      {"@bit", "Address has an empty number group"},
  };
  for (const Row& row : rows) {
    uint32_t serial = 77;
    uint8_t denom = 77;
    const char* message = nullptr;
    EXPECT_EQ(mail_address_parse(row.text, &serial, &denom, &message), RESULT_INVALID_PARAM) << row.text;
    ASSERT_NE(message, nullptr) << row.text;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(message).rfind(row.prefix, 0), 0u) << row.text << ": " << message;
    EXPECT_EQ(serial, 77u);
    EXPECT_EQ(denom, 77);
  }
}

TEST(MailAddress, QuietParseClearsOutputsAndRefusesEmptyAndLeadingAt) {
  uint32_t serial = 9;
  uint8_t denom = 9;
  EXPECT_EQ(mail_address_parse_quiet("", &serial, &denom), RESULT_INVALID_PARAM);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(denom, 0);
  EXPECT_EQ(mail_address_parse_quiet(nullptr, &serial, &denom), RESULT_INVALID_PARAM);
  EXPECT_EQ(mail_address_parse_quiet("@5", &serial, &denom), RESULT_INVALID_PARAM);
  serial = 9;
  EXPECT_EQ(mail_address_parse_quiet("x", &serial, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(mail_address_parse_quiet("3.1@mega", &serial, &denom), RESULT_SUCCESS);
  // 3.1 is 3 * 256 + 1.
  EXPECT_EQ(serial, 769u);
  EXPECT_EQ(denom, 3);
}

TEST(MailAddress, SymbolCodeRoundTrips) {
  // Each symbol carries five bits. 31 is the last symbol, 9, and 32 carries over to BA. The
  // largest value has six symbols for its low 30 bits, each 31, and the top two bits make 3, which
  // is D.
  struct Row {
    uint32_t value;
    const char* text;
  } rows[] = {{0, "A"}, {31, "9"}, {32, "BA"}, {1024, "BAA"}, {4294967295u, "D999999"}};
  for (const Row& row : rows) {
    char out[8];
    ASSERT_EQ(symbol_code_encode(row.value, out, sizeof out), RESULT_SUCCESS) << row.text;
    EXPECT_STREQ(out, row.text);
    uint32_t back = 1;
    ASSERT_EQ(symbol_code_decode(row.text, &back), RESULT_SUCCESS);
    EXPECT_EQ(back, row.value);
  }
  uint32_t value = 0;
  EXPECT_EQ(symbol_code_decode("ba", &value), RESULT_SUCCESS);
  EXPECT_EQ(value, 32u);
  EXPECT_EQ(symbol_code_decode("I", &value), RESULT_INVALID_PARAM);
  EXPECT_EQ(symbol_code_decode("0", &value), RESULT_INVALID_PARAM);
  EXPECT_EQ(symbol_code_decode("", &value), RESULT_INVALID_PARAM);
  EXPECT_EQ(symbol_code_decode("BAAAAAAA", &value), RESULT_INVALID_PARAM);  // past 32 bits
  // One byte short of the eight that D999999 needs; the old text must survive, so the size has to
  // be checked before anything is written.
  char small[7] = "keep";
  EXPECT_EQ(symbol_code_encode(4294967295u, small, sizeof small), RESULT_INVALID_PARAM);
  EXPECT_STREQ(small, "keep");
  EXPECT_EQ(symbol_code_encode(1, small, 1), RESULT_INVALID_PARAM);
}

}  // namespace
