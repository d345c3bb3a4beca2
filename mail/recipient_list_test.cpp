/*
 * Exercises list splitting, token rejection and contact resolution on top of a mail database
 * fixture. The contact test stores one contact, reaches it through several spellings and closes
 * the database only at the end, so its steps depend on their order.
 */
#include "mail/recipient_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail/mail_test_support.h"

namespace {

using RecipientList = mailtest::MailDbTest;

TEST_F(RecipientList, SplitsTrimsAndTakesBareNumbersAsByteClass) {
  RecipientEntry entries[8];
  int n = recipient_list_parse(" 5@bit , ,,; 77 ;", 2, entries, 8);
  // The text splits into six pieces, four of them blank after trimming, which leaves "5@bit" and
  // "77".
  ASSERT_EQ(n, 2);
  EXPECT_EQ(entries[0].serial_number, 5u);
  EXPECT_EQ(entries[0].denomination, 0);
  EXPECT_STREQ(entries[0].text, "5@bit");
  EXPECT_EQ(entries[0].kind, 2);
  EXPECT_EQ(entries[0].beacon_pair, 11 | (14 << 8));
  EXPECT_EQ(entries[1].serial_number, 77u);
  EXPECT_EQ(entries[1].denomination, 1);
  EXPECT_STREQ(entries[1].text, "77");
  // The second address is valid too, but a capacity of one ends the parse after the first.
  EXPECT_EQ(recipient_list_parse("1.2, 3.4", 0, entries, 1), 1);
  EXPECT_EQ(recipient_list_parse("5@bit", 0, entries, 0), 0);
  EXPECT_EQ(recipient_list_parse(nullptr, 0, entries, 4), 0);
}

TEST_F(RecipientList, TokensThatNameNoMailboxAreSkippedWithAWarning) {
  LogCapture log;
  RecipientEntry entries[8];
  // "12abc" is not mailbox 12; an overflowing or out-of-range number names none.
  int n = recipient_list_parse("x; 12abc; 99999999999999999999; 16777216; 0; 16777215; 1.6", 0, entries, 8);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(entries[0].serial_number, 16777215u);
  int warnings = 0;
  for (const auto& line : log.all())
    if (line.find("Ombrix: cannot resolve a recipient token") != std::string::npos) warnings++;
  // Seven tokens go in and only 16777215, the highest serial number, is taken, so six warnings
  // remain.
  EXPECT_EQ(warnings, 6);
}

TEST_F(RecipientList, ContactsResolveByAddressSerialOrParsedAddress) {
  ContactRecord c;
  memset(&c, 0, sizeof c);
  c.serial_number = 300;
  c.denomination = 2;
  strcpy(c.auto_address, "1.44@kilo");
  strcpy(c.first_name, "Kim");
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);

  ContactRecord out;
  // Found by the stored address text; the next call finds the same contact through its serial
  // number instead.
  ASSERT_EQ(recipient_resolve_contact("1.44@kilo", &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Kim");
  ASSERT_EQ(recipient_resolve_contact("300", &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Kim");
  // Another spelling of the same serial: the contact with the parsed class.
  ASSERT_EQ(recipient_resolve_contact("0.1.44.5", &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Kim");
  EXPECT_EQ(out.denomination, 5);
  EXPECT_STREQ(out.class_name, "epic");
  EXPECT_STREQ(out.auto_address, "1.44@kilo");
  // An unknown mailbox gets its canonical address.
  ASSERT_EQ(recipient_resolve_contact("0.9.1", &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.auto_address, "9@byte");
  EXPECT_EQ(out.custom_sn, 9u);
  EXPECT_EQ(out.beacon, 11);
  EXPECT_EQ(recipient_resolve_contact("77", &out), RESULT_NOT_FOUND);
  EXPECT_EQ(recipient_resolve_contact("@bit", &out), RESULT_NOT_FOUND);
  EXPECT_EQ(recipient_resolve_contact("1.9", &out), RESULT_NOT_FOUND);  // class 9
  EXPECT_EQ(recipient_resolve_contact_checked("", &out), RESULT_INVALID_PARAM);

  RecipientEntry entries[4];
  // Both tokens name mailbox 300 in class 2, and both stay because parsing does not remove
  // duplicates.
  ASSERT_EQ(recipient_list_parse("300; 1.44.2", 1, entries, 4), 2);
  EXPECT_STREQ(entries[0].text, "1.44@kilo");
  EXPECT_EQ(entries[0].denomination, 2);
  EXPECT_STREQ(entries[1].text, "1.44@kilo");

  // A closed database counts as not found: parsed addresses still resolve.
  ombrix_db_close();
  // The address now resolves from its own text alone, which carries no name, while "300" needs a
  // readable contact and fails.
  ASSERT_EQ(recipient_resolve_contact("1.44@kilo", &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "");
  EXPECT_EQ(recipient_resolve_contact("300", &out), RESULT_NOT_FOUND);
}

}  // namespace
