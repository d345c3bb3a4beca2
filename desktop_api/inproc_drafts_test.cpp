/*
 * Exercises the recipient parser on its own, then drafts and contacts against the mail database
 * that the DesktopApiTest fixture sets up. The draft cases save first, turn the returned 16-byte
 * id into 32 hex digits for update and delete, and read the stored row back with email_get, so
 * they check what was kept and not only the answer codes.
 */
#include "desktop_api/inproc_drafts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/wire_codec.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/inproc_contacts.h"
#include "mail/contacts.h"
#include "mail/emails.h"

namespace {

TEST(DraftRecipients, ParsesSerialsAndClassesAndSkipsTheRest) {
  DraftRecipient entries[10];
  // Three of the seven items survive: 16777216 is one above the largest serial, 9 is above class
  // 5, and "7:" counts as class 0, while a bare "12" reports -1.
  const int n = draft_recipients_parse("12, 3:2, abc, 0, 16777216, 5:9, 7:", 0, entries, 10);
  ASSERT_EQ(3, n);
  EXPECT_EQ(12u, entries[0].serial);
  EXPECT_EQ(-1, entries[0].klass);
  EXPECT_EQ(3u, entries[1].serial);
  EXPECT_EQ(2, entries[1].klass);
  EXPECT_EQ(7u, entries[2].serial);
  EXPECT_EQ(0, entries[2].klass);
  EXPECT_EQ(1, draft_recipients_parse("4,5", 1, entries, 1));
  EXPECT_EQ(1, entries[0].kind);
}

class DraftStore : public DesktopApiTest {
 protected:
  // Each number is followed by a comma, so serial_list(100, 2) gives "100,101," and the parser
  // also meets an empty last item.
  static std::string serial_list(int first, int count) {
    std::string text;
    for (int i = 0; i < count; i++) text += std::to_string(first + i) + ",";
    return text;
  }
  int kind_count(const EmailRecord& m, uint8_t kind) {
    int n = 0;
    for (int i = 0; i < m.contact_count; i++) n += m.contacts[i].user_type == kind;
    return n;
  }
  // The body is released before the record is returned, so callers may use only the other fields,
  // such as subject and contacts.
  EmailRecord read(const DraftSaveResult& saved) {
    EmailRecord m{};
    EXPECT_EQ(RESULT_SUCCESS, email_get(saved.draft_id, &m));
    email_record_free_body(&m);
    return m;
  }
};

TEST_F(DraftStore, FortyToAndTwentyCcKeepFortyAndTen) {
  const std::string to = serial_list(100, 40), cc = serial_list(500, 20);
  const DraftSaveRequest request{"Plan", "Body", to.c_str(), cc.c_str()};
  DraftSaveResult saved;
  ASSERT_EQ(INPROC_OK, inproc_draft_save(&request, &saved));
  const EmailRecord m = read(saved);
  EXPECT_EQ(2, m.folder);
  // To is filled first: 40 of the 50 places are taken, which leaves 10 of the 20 Cc entries, and
  // the save still succeeds.
  EXPECT_EQ(40, kind_count(m, 0));
  EXPECT_EQ(10, kind_count(m, 1));
}

TEST_F(DraftStore, UpdateReplacesOrKeepsRecipientsAndDeleteOnlyTouchesDrafts) {
  const DraftSaveRequest request{"Plan", "Body", "1,2", "3"};
  DraftSaveResult saved;
  ASSERT_EQ(INPROC_OK, inproc_draft_save(&request, &saved));
  char id[33];
  hex_encode_lower(saved.draft_id, 16, id);
  const DraftUpdateRequest keep{"New", nullptr, nullptr, nullptr, nullptr, 0};
  ASSERT_EQ(INPROC_OK, inproc_draft_update(id, &keep));
  EXPECT_EQ(3, read(saved).contact_count);
  EXPECT_STREQ("New", read(saved).subject);
  // One given list replaces both: the empty To text with a null Cc also removes the stored Cc
  // entry 3, so the count drops from 3 to 0.
  const DraftUpdateRequest clear{nullptr, nullptr, "", nullptr, nullptr, 0};
  ASSERT_EQ(INPROC_OK, inproc_draft_update(id, &clear));
  EXPECT_EQ(0, read(saved).contact_count);
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_draft_update("123", &clear));

  EmailRecord inbox{};
  memset(inbox.email_id, 0x21, 16);
  inbox.sender_sn = 9;
  ASSERT_EQ(RESULT_SUCCESS, email_insert(&inbox));
  char inbox_id[33];
  hex_encode_lower(inbox.email_id, 16, inbox_id);
  EXPECT_EQ(INPROC_NOT_FOUND, inproc_draft_delete(inbox_id));
  EXPECT_EQ(INPROC_NOT_FOUND, inproc_draft_update(inbox_id, &keep));
  EmailRecord still{};
  EXPECT_EQ(RESULT_SUCCESS, email_get(inbox.email_id, &still));
  email_record_free_body(&still);
  EXPECT_EQ(INPROC_OK, inproc_draft_delete(id));
  DraftList list;
  ASSERT_EQ(INPROC_OK, inproc_draft_list(0, -1, &list));
  EXPECT_EQ(0, list.count);
  inproc_draft_list_free(&list);
}

TEST_F(DraftStore, ContactsAddWithTheirAddressAndRefuseBadValues) {
  ContactAddRequest request{};
  request.serial = 300;
  request.first_name = "Ada";
  ContactAddResult added;
  ASSERT_EQ(INPROC_OK, inproc_contact_add(&request, &added));
  // 300 is 1 * 256 + 44, hence "1.44".
  EXPECT_STREQ("1.44@byte", added.address);  // byte when no class is given
  ContactRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, contact_get(300, &stored));
  EXPECT_EQ(1, stored.denomination);
  request.class_given = 1;
  request.klass = 6;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_contact_add(&request, &added));  // no class word
  // Each refusal has a single cause, so the class is valid again before the trust level is tried.
  request.klass = 2;
  request.trust_given = 1;
  request.trust_level = 2;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_contact_add(&request, &added));
  request.serial = 0;
  request.trust_given = 0;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_contact_add(&request, &added));
  EXPECT_EQ(INPROC_OK, inproc_contact_set_favorite(300, 1));
  EXPECT_EQ(INPROC_NOT_FOUND, inproc_contact_delete(301));
  EXPECT_EQ(INPROC_OK, inproc_contact_delete(300));
  ContactList list;
  ASSERT_EQ(INPROC_OK, inproc_contact_list_load(&list));
  EXPECT_EQ(0, list.count);
  inproc_contact_list_free(&list);
}

}  // namespace
