/*
 * Checks that the mailbox identity follows its contact row through the installed lookup. The
 * fixture puts an identity coin on disk and opens a mail database; the test then resolves the
 * identity with no contact, with one, and with the database closed, expecting the address to fall
 * back to the one derived from the serial number whenever the row cannot be read.
 */
#include "mail/product_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/coin_file_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "directory/mail_identity.h"
#include "mail/contacts.h"
#include "mail/mail_test_support.h"

namespace {

using coin_test::make_coin;
using coin_test::tkv3;

// A mail database and a Mail wallet whose identity coin is serial 5000 of
// class 1, with the product hooks installed.
class IdentityContact : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    // The cached identity and the wallet registry outlive a single test, so both are emptied
    // before the new wallet is laid out.
    mail_identity_test_reset();
    wallet_registry_clear();
    wallets_ = dir_ + "/Wallets";
    const std::string mail = wallets_ + "/Mail";
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(mail.c_str()));
    ASSERT_TRUE(test_write_file(mail + "/" + wallet_folder_name(WALLET_FOLDER_BANK) + "/1.5000.bin",
                                tkv3(make_coin(5000, 1))));
    mail_install_product_hooks();
  }
  void TearDown() override {
    mail_identity_test_reset();
    MailDbTest::TearDown();
  }
  // Resolves again on each call before reading the cache; reading the cache alone could return the
  // identity from before the contact changed.
  MailIdentity resolved() {
    MailIdentity id;
    memset(&id, 0, sizeof id);
    EXPECT_EQ(RESULT_SUCCESS, mail_identity_resolve(wallets_.c_str()));
    mail_identity_get_cached(&id);
    return id;
  }

  std::string wallets_;
};

TEST_F(IdentityContact, TheMailboxTakesNamesAndAddressFromItsContactRow) {
  MailIdentity id = resolved();  // no contact yet: the canonical address only
  // The canonical address writes the serial number in base 256: 5000 = 19 * 256 + 136.
  EXPECT_STREQ("19.136@byte", id.address);
  EXPECT_STREQ("", id.first_name);

  ContactRecord contact;
  memset(&contact, 0, sizeof contact);
  contact.serial_number = 5000;
  contact.denomination = 1;
  strcpy(contact.first_name, "Ada");
  strcpy(contact.last_name, "Lovelace");
  strcpy(contact.description, "my mailbox");
  strcpy(contact.auto_address, "Ada.Lovelace@byte");
  strcpy(contact.class_name, "byte");
  contact.beacon = MAIL_IDENTITY_PRIMARY_BEACON;
  contact.secondary_beacon = MAIL_IDENTITY_SECONDARY_BEACON;
  ASSERT_EQ(RESULT_SUCCESS, contact_add(&contact));
  id = resolved();
  EXPECT_STREQ("Ada.Lovelace@byte", id.address);
  EXPECT_STREQ("Ada", id.first_name);
  EXPECT_STREQ("Lovelace", id.last_name);
  EXPECT_STREQ("my mailbox", id.description);
  EXPECT_EQ(MAIL_IDENTITY_PRIMARY_BEACON, id.primary_beacon);

  // With the database closed the row is out of reach.
  ombrix_db_close();
  // The lookup is called directly first, to show that the closed database gives NOT_FOUND.
  // Resolving afterwards must still succeed and drop the names taken earlier.
  MailIdentityContact out;
  EXPECT_EQ(RESULT_NOT_FOUND, mail_identity_contact(5000, &out));
  id = resolved();
  EXPECT_STREQ("19.136@byte", id.address);
  EXPECT_STREQ("", id.first_name);
}

}  // namespace
