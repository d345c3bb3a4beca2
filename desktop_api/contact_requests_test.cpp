// Contact requests over the real mail database: the default class, the
// popular list's bound, favourites of missing contacts and the lock rules.
#include "desktop_api/contact_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"

namespace {

// Holds the reply buffers the tests share. Each test gets a new fixture object, so both start out
// empty.
class ContactRequests : public DesktopApiTest {
 protected:
  DesktopApiResult result_{};
  char text_[32] = {};
};

// Follows one contact from the add reply to the listed row, then tries two refusals. The reply and
// the row are filled by different code, so class and address are checked in both.
TEST_F(ContactRequests, AContactAddedWithoutAClassIsAByte) {
  ApiContactInput input = {};
  input.serial_number = 70000;
  input.first_name = "Ada";
  input.last_name = "Lovelace";
  ApiContact added;
  ASSERT_EQ(desktop_api_add_contact(ctx(), &input, &added, text_, sizeof text_, &result_), DESKTOP_API_OK)
      << result_.message;
  EXPECT_STREQ(text_, "Contact added");
  EXPECT_EQ(added.coin_class, 1);
  ApiContact rows[4];
  int count = 0;
  ASSERT_EQ(desktop_api_list_contacts(ctx(), 0, rows, 4, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].coin_class, 1);
  EXPECT_STREQ(rows[0].first_name, "Ada");
  EXPECT_STREQ(rows[0].address, added.address);
  EXPECT_NE(std::string(rows[0].address).find("@"), std::string::npos);

  // Serial 0 is stopped by the request itself, which is why the message names the field.
  input.serial_number = 0;
  EXPECT_EQ(desktop_api_add_contact(ctx(), &input, nullptr, text_, sizeof text_, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "serial_number required");
  // Class 6 lies one above the highest class, 5. The request lets it through and the contact layer
  // refuses it, so the message is the general one with the same code.
  input.serial_number = 70001;
  input.class_given = 1;
  input.coin_class = 6;
  EXPECT_EQ(desktop_api_add_contact(ctx(), &input, nullptr, text_, sizeof text_, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "add contact failed");
}

TEST_F(ContactRequests, FavouritesAndDeletionOfMissingContactsAreNotFound) {
  // Nothing has been added yet, so 123 is missing; the same call succeeds once the contact exists.
  EXPECT_EQ(desktop_api_favorite_contact(ctx(), 123, 1, text_, sizeof text_, &result_), DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message, "favorite contact failed");
  ApiContactInput input = {};
  input.serial_number = 123;
  ASSERT_EQ(desktop_api_add_contact(ctx(), &input, nullptr, text_, sizeof text_, &result_), DESKTOP_API_OK);
  ASSERT_EQ(desktop_api_favorite_contact(ctx(), 123, 1, text_, sizeof text_, &result_), DESKTOP_API_OK);
  EXPECT_STREQ(text_, "Favorited");
  ApiContact rows[2];
  int count = 0;
  ASSERT_EQ(desktop_api_list_contacts(ctx(), 1, rows, 2, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rows[0].favorite, 1);
  ASSERT_EQ(desktop_api_delete_contact(ctx(), 123, text_, sizeof text_, &result_), DESKTOP_API_OK);
  EXPECT_STREQ(text_, "Contact deleted");
  // A repeated delete finds no contact and says so; it does not count as a success.
  EXPECT_EQ(desktop_api_delete_contact(ctx(), 123, text_, sizeof text_, &result_), DESKTOP_API_NOT_FOUND);
}

// Adds serials 1001 to 1105, five more than the bound. The array of 200 is larger than both
// answers, so the 100 can come from the bound alone, and the full list of 105 shows that every
// contact was stored.
TEST_F(ContactRequests, APopularListNeverReturnsMoreThanOneHundred) {
  ApiContactInput input = {};
  for (uint32_t i = 1; i <= 105; ++i) {
    input.serial_number = 1000 + i;
    ASSERT_EQ(desktop_api_add_contact(ctx(), &input, nullptr, nullptr, 0, &result_), DESKTOP_API_OK);
  }
  std::vector<ApiContact> rows(200);
  int count = 0;
  ASSERT_EQ(desktop_api_list_contacts(ctx(), 1, rows.data(), 200, &count, &result_), DESKTOP_API_OK);
  EXPECT_EQ(count, 100);
  ASSERT_EQ(desktop_api_list_contacts(ctx(), 0, rows.data(), 200, &count, &result_), DESKTOP_API_OK);
  EXPECT_EQ(count, 105);
}

// Sets the context's state by hand and leaves the core running. The lock flag is one of the atomic
// fields and goes through context_flag_store; the other two are plain fields.
TEST_F(ContactRequests, LockedRefusesOfflineUnconfirmedDoesNotAndAClosedDatabaseListsNothing) {
  ApiContact rows[2];
  int count = -1;
  ctx()->offline_unconfirmed = 1;
  EXPECT_EQ(desktop_api_list_contacts(ctx(), 0, rows, 2, &count, &result_), DESKTOP_API_OK);
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(desktop_api_list_contacts(ctx(), 0, rows, 2, &count, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
  context_flag_store(ctx()->locked, 0);
  // The same closed state gives two answers: a list succeeds with no rows, while a change is
  // refused as not ready.
  ctx()->mail_db_open = 0;
  EXPECT_EQ(desktop_api_list_contacts(ctx(), 0, rows, 2, &count, &result_), DESKTOP_API_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(desktop_api_delete_contact(ctx(), 5, text_, sizeof text_, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "mail database is not open");
}

}  // namespace
