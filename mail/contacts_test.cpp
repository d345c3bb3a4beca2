/*
 * Runs the contact operations against the mail database of the MailDbTest fixture, and uses exec
 * and scalar to set or check columns that a record cannot show. The tests build records with
 * make_contact and follow rules that span several calls: what a replace keeps, what a directory
 * sync may overwrite, how sends are counted and how lists are ordered. They rely on an empty
 * contacts table at the start.
 */
#include "mail/contacts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mail/mail_test_support.h"

namespace {

using Contacts = mailtest::MailDbTest;

ContactRecord make_contact(uint32_t serial, const char* first, const char* last, const char* address) {
  ContactRecord c;
  // Zeroed first, so fee, flags, notes and counters start at 0 or empty and a test sets just what
  // it needs. The strcpy calls rely on the short literals fitting the fields.
  memset(&c, 0, sizeof c);
  c.serial_number = serial;
  c.denomination = 1;
  strcpy(c.first_name, first);
  strcpy(c.last_name, last);
  strcpy(c.auto_address, address);
  strcpy(c.class_name, "byte");
  c.created_at = 100;
  c.updated_at = 200;
  return c;
}

TEST_F(Contacts, AddAndGetRoundTripWithFixedBeacons) {
  ContactRecord c = make_contact(77, "Ann", "Lee", "77@byte");
  c.inbox_fee_units = 123;
  c.is_favorite = true;
  c.trust_level = 3;
  strcpy(c.user_notes, "note");
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  // Other values are put in the beacon columns to prove that the 11 and 14 below do not come from
  // the row.
  exec("UPDATE ombrix_contacts SET beacon_kaldu = 3, secondary_beacon_kaldu = 4");

  ContactRecord out;
  ASSERT_EQ(contact_get(77, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Ann");
  EXPECT_STREQ(out.auto_address, "77@byte");
  EXPECT_EQ(out.beacon, 11);
  EXPECT_EQ(out.secondary_beacon, 14);
  EXPECT_EQ(out.inbox_fee_units, 123);
  EXPECT_TRUE(out.is_favorite);
  EXPECT_EQ(out.trust_level, 3);
  EXPECT_STREQ(out.user_notes, "note");
  // The empty description was stored as NULL, not as an empty text.
  EXPECT_EQ(scalar("SELECT description IS NULL FROM ombrix_contacts"), 1);
  ASSERT_EQ(contact_get_by_address("77@byte", &out), RESULT_SUCCESS);
  EXPECT_EQ(out.serial_number, 77u);
  EXPECT_EQ(contact_get_by_address("77@BYTE", &out), RESULT_NOT_FOUND);
  EXPECT_EQ(contact_get(78, &out), RESULT_NOT_FOUND);
}

TEST_F(Contacts, LegacyWholeCoinFeeReadsAsUnits) {
  // 3 whole coins are 3 * 100000000 units, and a negative fee reads as none. 100000000000 coins
  // would be 10^19 units, above the int64_t maximum of about 9.2 * 10^18, so the value is clamped.
  struct Row {
    int64_t whole;
    int64_t expected;
  } rows[] = {{3, 300000000}, {0, 0}, {-4, 0}, {100000000000LL, INT64_MAX}};
  for (const Row& row : rows) {
    exec("DELETE FROM ombrix_contacts");
    // Both columns written at once so the legacy trigger leaves units at 0.
    exec("INSERT INTO ombrix_contacts (serial_number, inbox_fee, inbox_fee_units) VALUES (9, 0, 0)");
    exec("UPDATE ombrix_contacts SET inbox_fee = " + std::to_string(row.whole) + ", inbox_fee_units = 0");
    ContactRecord out;
    ASSERT_EQ(contact_get(9, &out), RESULT_SUCCESS);
    EXPECT_EQ(out.inbox_fee_units, row.expected) << row.whole;
  }
}

TEST_F(Contacts, AddingAgainKeepsCountersAndTakesOverAnAddress) {
  ContactRecord c = make_contact(5, "A", "B", "5@byte");
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  ASSERT_EQ(contact_record_send(5, 1, "5@byte", 999), RESULT_SUCCESS);
  ASSERT_EQ(contact_insert_if_new(5, 1, "5@byte"), RESULT_SUCCESS);
  strcpy(c.first_name, "Changed");
  // The record still has send_count 0 and the flag false; the 1, 999 and true read back come from
  // the row it replaced.
  ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  ContactRecord out;
  ASSERT_EQ(contact_get(5, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Changed");
  EXPECT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.last_sent_at, 999);
  EXPECT_TRUE(out.suppress_name_prompt);

  // Serial 6 arrives with the address of serial 5, so the replace removes contact 5 and one row is
  // left.
  ContactRecord other = make_contact(6, "C", "D", "5@byte");
  ASSERT_EQ(contact_add(&other), RESULT_SUCCESS);
  EXPECT_EQ(contact_get(5, &out), RESULT_NOT_FOUND);
  EXPECT_EQ(contact_count(), 1);
}

TEST_F(Contacts, SyncAndRecordSend) {
  ContactRecord dir = make_contact(40, "Dir", "Name", "40@kilo");
  strcpy(dir.description, "desc");
  dir.inbox_fee_units = 500;
  ASSERT_EQ(contact_sync(&dir), RESULT_SUCCESS);
  ContactRecord out;
  ASSERT_EQ(contact_get(40, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "");
  EXPECT_STREQ(out.description, "");
  EXPECT_EQ(out.inbox_fee_units, 500);

  // The same serial number is added with names, then synced again: the directory's address and fee
  // of 900 get in, its names do not.
  ContactRecord named = make_contact(40, "Kept", "Names", "40@kilo");
  ASSERT_EQ(contact_add(&named), RESULT_SUCCESS);
  dir.inbox_fee_units = 900;
  strcpy(dir.auto_address, "0.40@kilo");
  ASSERT_EQ(contact_sync(&dir), RESULT_SUCCESS);
  ASSERT_EQ(contact_get(40, &out), RESULT_SUCCESS);
  EXPECT_STREQ(out.first_name, "Kept");
  EXPECT_STREQ(out.auto_address, "0.40@kilo");
  EXPECT_EQ(out.inbox_fee_units, 900);

  ASSERT_EQ(contact_record_send(41, 2, "41@kilo", 50), RESULT_SUCCESS);
  ASSERT_EQ(contact_get(41, &out), RESULT_SUCCESS);
  EXPECT_EQ(out.send_count, 1u);
  EXPECT_EQ(out.beacon, 11);
  // Packs both columns into one number, 11 * 100 + 14. contact_get could not show this, since it
  // fills in the constants itself.
  EXPECT_EQ(scalar("SELECT beacon_kaldu * 100 + secondary_beacon_kaldu FROM ombrix_contacts WHERE serial_number = 41"),
            1114);
  ASSERT_EQ(contact_record_send(41, 2, "41@kilo", 60), RESULT_SUCCESS);
  ASSERT_EQ(contact_get(41, &out), RESULT_SUCCESS);
  EXPECT_EQ(out.send_count, 2u);
  EXPECT_EQ(out.last_sent_at, 60);
  // Another contact already holds the address: the insert is ignored.
  ASSERT_EQ(contact_record_send(42, 2, "41@kilo", 70), RESULT_SUCCESS);
  EXPECT_EQ(contact_get(42, &out), RESULT_NOT_FOUND);
  EXPECT_EQ(contact_record_send(0, 2, "x", 1), RESULT_INVALID_PARAM);
}

TEST_F(Contacts, ListsAndFavourites) {
  // Nonsense start values show that contact_list clears its outputs when the table is empty.
  ContactRecord* list = reinterpret_cast<ContactRecord*>(1);
  int count = 7;
  ASSERT_EQ(contact_list(&list, &count), RESULT_SUCCESS);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);

  // Serial numbers follow the array: Adams is 2, Smith 3, Brown 4 and King 9, so name order cannot
  // be confused with insertion order.
  const char* lasts[] = {"Jones", "Adams", "Smith", "Brown", "Clark", "Evans", "Green", "Hill", "King", "Lewis"};
  for (uint32_t i = 0; i < 10; i++) {
    char address[32];
    snprintf(address, sizeof address, "%u@byte", i + 1);
    ContactRecord c = make_contact(i + 1, "F", lasts[i], address);
    ASSERT_EQ(contact_add(&c), RESULT_SUCCESS);
  }
  ASSERT_EQ(contact_set_favorite(9, 1), RESULT_SUCCESS);
  ASSERT_EQ(contact_record_send(4, 1, "4@byte", 10), RESULT_SUCCESS);
  EXPECT_EQ(contact_set_favorite(99, 1), RESULT_NOT_FOUND);
  EXPECT_EQ(contact_delete(99), RESULT_NOT_FOUND);

  ASSERT_EQ(contact_list(&list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 10);
  EXPECT_STREQ(list[0].last_name, "Adams");
  EXPECT_STREQ(list[9].last_name, "Smith");
  contact_list_free(list);

  // 9 leads as the favourite and 4 follows with its one send. The other eight tie on every sort
  // key, so the third entry is not checked.
  ASSERT_EQ(contact_list_popular(3, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(list[0].serial_number, 9u);
  EXPECT_EQ(list[1].serial_number, 4u);
  contact_list_free(list);
  EXPECT_EQ(contact_list_popular(0, &list, &count), RESULT_INVALID_PARAM);

  ASSERT_EQ(contact_delete(9), RESULT_SUCCESS);
  EXPECT_EQ(contact_count(), 9);
}

TEST_F(Contacts, ClosedDatabaseRefuses) {
  // Without a handle the calls are refused as invalid rather than reported as not found, and the
  // count falls back to 0.
  ombrix_db_close();
  ContactRecord c = make_contact(1, "a", "b", "1@byte");
  ContactRecord out;
  EXPECT_EQ(contact_add(&c), RESULT_INVALID_PARAM);
  EXPECT_EQ(contact_get(1, &out), RESULT_INVALID_PARAM);
  EXPECT_EQ(contact_count(), 0);
}

}  // namespace
