/*
 * Checks the conversions between mailbox address texts and serial numbers, and the recipient lists
 * built from them. An address packs up to three byte-sized parts into one serial, so 1.2.3 is
 * 1*65536 + 2*256 + 3 = 66051. The tests also pin what happens at the edges: bad input, null
 * pointers and buffers too small for the text.
 */
#include "desktop_api/mailbox_text.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/emails.h"

namespace {

TEST(MailboxText, SerialOfAddressTexts) {
  struct Case {
    const char* text;
    int ok;
    uint32_t serial;
  };
  // Serials run from 1 to 16777215, three full bytes. A fourth part is taken only when the leading
  // one is 0, and a part of 256 is refused.
  const Case cases[] = {
      {"1.2.3@kilo", 1, 66051}, {"0.1.2.3", 1, 66051}, {"16777215", 1, 16777215}, {"  5@zzz \t", 1, 5},
      {"1.2.3.4", 0, 0},        {"0", 0, 0},           {"@kilo", 0, 0},           {"1..3@kilo", 0, 0},
      {"1.256@byte", 0, 0},     {"1.2.@byte", 0, 0},   {"16777216", 0, 0},        {"", 0, 0},
      {"1.2.3.4.5", 0, 0},      {"a.b@bit", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t serial = 0;
    EXPECT_EQ(c.ok, mailbox_address_serial(c.text, &serial));
    if (c.ok) EXPECT_EQ(c.serial, serial);
  }
  uint32_t serial = 0;
  EXPECT_EQ(0, mailbox_address_serial(nullptr, &serial));
  EXPECT_EQ(0, mailbox_address_serial("5", nullptr));
}

TEST(MailboxText, ClassWordTexts) {
  struct Case {
    uint32_t serial;
    int klass;
    const char* text;
  };
  // 300 is 1*256 + 44, hence 1.44. A class with no word, such as 9 or -1, leaves the bare number,
  // and a serial past three bytes gives an empty text.
  const Case cases[] = {
      {300, 2, "1.44@kilo"}, {7, 9, "7"},          {5, 5, "5@epic"}, {66051, 0, "1.2.3@bit"},
      {0, 1, "0@byte"},      {16777216, 1, ""},    {70000, -1, "1.17.112"},
  };
  for (const Case& c : cases) {
    char out[64];
    mailbox_address_text(out, sizeof out, c.serial, c.klass);
    EXPECT_STREQ(c.text, out) << c.serial << " " << c.klass;
  }
  char small[4];
  mailbox_address_text(small, sizeof small, 300, 2);
  EXPECT_STREQ("1.4", small);
}

TEST(MailboxText, SerialListsOfRecipientTexts) {
  char out[128];
  recipient_serials_text("1.2.3@kilo, not an address, 5@byte", out, sizeof out);
  // The item that does not parse is skipped without ending the list.
  EXPECT_STREQ("66051:2,5:1", out);
  recipient_serials_text("7, 8@nothing", out, sizeof out);
  EXPECT_STREQ("7,8", out);
  char tight[8];
  recipient_serials_text("1.2.3@kilo,5", tight, sizeof tight);
  EXPECT_STREQ("66051:2", tight);  // the second item would not fit
  recipient_serials_text(nullptr, out, sizeof out);
  EXPECT_STREQ("", out);
}

TEST(MailboxText, ShortRecipientLists) {
  EmailRecord m{};
  const uint32_t serials[] = {1, 2, 3, 4, 5};
  for (uint32_t s : serials) m.contacts[m.contact_count++] = {s, 1, EMAIL_CONTACT_TO};
  m.contacts[m.contact_count++] = {300, 2, EMAIL_CONTACT_CC};
  char out[128];
  recipient_list_to(out, sizeof out, &m);
  // Two names are spelled out and the other three To contacts counted; the CC contact is not among
  // them.
  EXPECT_STREQ("1@byte, 2@byte, +3 more", out);
  recipient_list_cc(out, sizeof out, &m);
  EXPECT_STREQ("1.44@kilo", out);
}

}  // namespace
