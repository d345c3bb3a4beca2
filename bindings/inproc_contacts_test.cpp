// The address book slots over a started core and its real mail database:
// display names, the 256-row cap, the index, unknown contacts, serial numbers
// that do not fit the core's 32 bits, and the never-ask preference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_test_support.h"

namespace {

class InprocContacts : public InprocAccountTest {
 protected:
  // Goes through the table slot as the GUI would. The slot's text is dropped here, so a test that
  // needs the reason reads last_error().
  CoreCode create(int64_t serial, int32_t denomination, const char* first, const char* last) {
    ContactInput input{};
    input.serial_number = serial;
    input.denomination = denomination;
    str_copy_bounded(input.first_name, sizeof input.first_name, first);
    str_copy_bounded(input.last_name, sizeof input.last_name, last);
    char text[64];
    return ops_.contact_create(st(), &input, text, sizeof text);
  }

  std::vector<ContactRow> list(int32_t max = 16) {
    std::vector<ContactRow> rows((size_t)max);
    // Starting at -1 separates a count the slot never wrote from a real count of 0; both end as an
    // empty vector.
    int32_t count = -1;
    EXPECT_EQ(ops_.contacts_list(st(), 0, rows.data(), max, &count), CORE_CODE_DONE) << last_error();
    rows.resize(count < 0 ? 0 : (size_t)count);
    return rows;
  }

  std::vector<ContactIndexEntry> index() {
    // The slot hands over a malloc-family array, so it is copied and then released with free(). An
    // empty book gives null and 0, from which an empty vector is built.
    ContactIndexEntry* entries = nullptr;
    int32_t count = -1;
    EXPECT_EQ(ops_.contacts_index(st(), &entries, &count), CORE_CODE_DONE);
    std::vector<ContactIndexEntry> out(entries, entries + (count > 0 ? count : 0));
    free(entries);
    return out;
  }
};

// Builds the expected address with the same formatter the core's code uses, so these tests check
// which serial number and class were stored, not the format itself.
std::string address_of(uint32_t serial, int32_t klass) {
  char text[64];
  mailbox_address_format(serial, klass, text, sizeof text);
  return text;
}

TEST_F(InprocContacts, ListAndIndexShowBothNamesOneNameOrTheAddress) {
  struct Case {
    int64_t serial;
    int32_t denomination;
    const char* first;
    const char* last;
    int32_t listed_class;  // no denomination: the core's own default class
    std::string list_name;
    std::string index_name;
  };
  // The last case gives neither a name nor a class. The core then stores class 1, the list falls
  // back to that address, and the index keeps an empty name.
  const Case cases[] = {
      {7, 4, "Ann", "Lee", 4, "Ann Lee", "Ann Lee"},
      {8, 2, "", "Kay", 2, "Kay", "Kay"},
      {9, 3, "Bo", "", 3, "Bo", "Bo"},
      {10, -1, "", "", 1, address_of(10, 1), ""},
  };
  for (const Case& c : cases) ASSERT_EQ(create(c.serial, c.denomination, c.first, c.last), CORE_CODE_DONE) << last_error();

  // Rows are looked up by serial number because the order of the list is not part of what this
  // test checks.
  std::map<int64_t, ContactRow> listed;
  for (const ContactRow& row : list()) listed[row.serial_number] = row;
  std::map<int64_t, ContactIndexEntry> indexed;
  for (const ContactIndexEntry& entry : index()) indexed[entry.serial_number] = entry;
  ASSERT_EQ(listed.size(), 4u);
  ASSERT_EQ(indexed.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    EXPECT_EQ(listed[c.serial].display_name, c.list_name);
    EXPECT_EQ(listed[c.serial].denomination, c.listed_class);
    EXPECT_EQ(listed[c.serial].address, address_of((uint32_t)c.serial, c.listed_class));
    EXPECT_EQ(indexed[c.serial].display_name, c.index_name);
    EXPECT_EQ(indexed[c.serial].denomination, c.listed_class);
    EXPECT_EQ(indexed[c.serial].name_prompt_suppressed, 0);
  }
}

TEST_F(InprocContacts, ListReturnsAtMost256RowsAndAnEmptyBookIndexesToNull) {
  // The pointer starts as a non-null dummy and the count as -1, so the expectations below hold
  // only if the slot really clears both for an empty book.
  ContactIndexEntry* entries = reinterpret_cast<ContactIndexEntry*>(0x1);
  int32_t count = -1;
  EXPECT_EQ(ops_.contacts_index(st(), &entries, &count), CORE_CODE_DONE);
  EXPECT_EQ(entries, nullptr);
  EXPECT_EQ(count, 0);

  // With 260 contacts the list passes its cap by four. The room for 1000 rows shows that the cap,
  // not the caller's array, limits the list to 256, while the index returns all 260.
  for (int64_t serial = 1; serial <= 260; serial++) ASSERT_EQ(create(serial, 1, "N", ""), CORE_CODE_DONE);
  EXPECT_EQ(list(1000).size(), 256u);
  EXPECT_EQ(index().size(), 260u);
}

TEST_F(InprocContacts, DeleteAndFavoriteOfAnUnknownContactAnswerNotFound) {
  char text[64];
  EXPECT_EQ(ops_.contact_delete(st(), 4242, text, sizeof text), CORE_CODE_NOT_FOUND);
  EXPECT_NE(text[0], '\0');
  // The same failure text must reach both the caller's buffer and the last error.
  EXPECT_STREQ(text, last_error());
  EXPECT_EQ(ops_.contact_favorite(st(), 4242, 1, text, sizeof text), CORE_CODE_NOT_FOUND);
  EXPECT_STREQ(text, last_error());

  // The same serial number now exists, so the two calls that just failed must succeed. That ties
  // the earlier answers to the missing contact and not to the number itself.
  ASSERT_EQ(create(4242, 1, "Ada", ""), CORE_CODE_DONE);
  EXPECT_EQ(ops_.contact_favorite(st(), 4242, 1, text, sizeof text), CORE_CODE_DONE);
  EXPECT_STREQ(text, "Favorited");
  EXPECT_EQ(list().at(0).favourite, 1);
  EXPECT_EQ(ops_.contact_delete(st(), 4242, text, sizeof text), CORE_CODE_DONE);
  EXPECT_STREQ(text, "Contact deleted");
  EXPECT_TRUE(list().empty());
}

// The core keys contacts by 32 bits: 2^32 + 5 must not become contact 5.
TEST_F(InprocContacts, ASerialBeyond32BitsIsRefusedNotCut) {
  // UINT32_MAX + 6 is 2^32 + 5, which would become 5 when cut to 32 bits; -5 would become
  // 4294967291. Either would name a different contact.
  for (int64_t serial : {(int64_t)UINT32_MAX + 6, (int64_t)-5}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(create(serial, 1, "Wide", ""), CORE_CODE_REFUSED);
    EXPECT_STREQ(last_error(), "serial number out of range");
  }
  EXPECT_TRUE(list().empty());
}

TEST_F(InprocContacts, NeverAskStoresASuppressedContactForBitToGigaOnly) {
  struct Case {
    int64_t serial;
    int32_t klass;
    CoreCode code;
  };
  // The cases sit on both sides of each bound: classes -1 and 5 are refused while 0 and 4 pass,
  // and serial numbers 0 and 0x1000000 lie just outside the range.
  const Case cases[] = {
      {7, 5, CORE_CODE_REFUSED},         // epic
      {7, -1, CORE_CODE_REFUSED},        //
      {0, 1, CORE_CODE_REFUSED},         //
      {-3, 1, CORE_CODE_REFUSED},        //
      {0x1000000, 1, CORE_CODE_REFUSED},  // no address holds more than 24 bits
      {7, 4, CORE_CODE_DONE},            // giga
      {0x10203, 0, CORE_CODE_DONE},      // bit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial * 10 + c.klass);
    AddressRef address{c.serial, c.klass};
    // The buffer starts with old text, so an empty string after a refusal proves that the slot
    // cleared it.
    char text[64] = "stale";
    EXPECT_EQ(ops_.address_never_ask(st(), &address, text, sizeof text), c.code);
    EXPECT_STREQ(text, c.code == CORE_CODE_DONE ? "Won't ask again for this address" : "");
  }
  std::map<int64_t, ContactRow> listed;
  for (const ContactRow& row : list()) listed[row.serial_number] = row;
  // Only the two accepted cases may have left a contact; the refused ones must not have stored
  // anything.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_STREQ(listed[7].address, "7@giga");
  EXPECT_EQ(listed[7].name_prompt_suppressed, 1);
  EXPECT_STREQ(listed[0x10203].address, "1.2.3@bit");
  EXPECT_STREQ(last_error(), "");  // a preference: its failures stay out of the last error
}

TEST_F(InprocContacts, NeverAskKeepsAnExistingContactsNames) {
  ASSERT_EQ(create(12, 2, "Eve", "Ng"), CORE_CODE_DONE);
  AddressRef address{12, 2};
  // A null text with size 0 is allowed: the result code alone tells the outcome.
  ASSERT_EQ(ops_.address_never_ask(st(), &address, nullptr, 0), CORE_CODE_DONE);
  const std::vector<ContactRow> rows = list();
  // One row means that the existing contact was marked and no second one was added beside it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_STREQ(rows[0].display_name, "Eve Ng");
  EXPECT_EQ(rows[0].name_prompt_suppressed, 1);
}

}  // namespace
