/*
 * Sends mail actions and Trash requests for messages that a test has just stored, then checks the
 * returned code, the text for the user and the message in the result. A test puts a message into
 * the mail database with store(), passes its guid to act() or to a Trash request, and reads the
 * folder back with folder_of(). The text buffer and the result are shared by successive calls, so
 * a check has to follow its own call before the next one is made.
 */
#include "desktop_api/mail_actions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/received_tells.h"

namespace {

class MailActionTest : public DesktopApiTest {
 protected:
  DesktopTestWorldOptions options() const override { return desktop_test_offline_options(); }
  // Fills guid for the caller: 0xC0 first, n last and zeros between, so a different n within one
  // test gives a different message.
  void store(uint8_t n, int folder, uint8_t guid[16]) {
    memset(guid, 0, 16);
    guid[0] = 0xC0;
    guid[15] = n;
    EmailRecord r;
    memset(&r, 0, sizeof r);
    memcpy(r.email_id, guid, 16);
    snprintf(r.subject, sizeof r.subject, "Message %d", n);
    r.folder = folder;
    r.sender_sn = 4242;
    r.sender_denomination = 1;
    ASSERT_EQ(RESULT_SUCCESS, email_insert(&r));
  }
  // Gives -1 for a message that is not in the database, and exists reports the same thing
  // separately. The record is zeroed first because its body is freed on both paths, found or not.
  int32_t folder_of(const uint8_t guid[16], bool* exists = nullptr) {
    EmailRecord r;
    memset(&r, 0, sizeof r);
    const bool found = email_get(guid, &r) == RESULT_SUCCESS;
    if (exists != nullptr) *exists = found;
    email_record_free_body(&r);
    return found ? r.folder : -1;
  }
  // flag and target default to 0, so a kind that reads neither can be called with just the guid.
  DesktopApiCode act(int32_t kind, const uint8_t guid[16], int32_t flag = 0, int32_t target = 0) {
    ApiMailAction a{};
    a.kind = kind;
    memcpy(a.guid, guid, 16);
    a.flag = flag;
    a.target_folder = target;
    return desktop_api_mail_action(ctx(), &a, text, sizeof text, &result);
  }

  char text[256] = {};
  DesktopApiResult result{};
};

TEST_F(MailActionTest, EachActionSaysWhatItDid) {
  uint8_t g[16];
  store(1, MAIL_FOLDER_INBOX, g);
  struct Case {
    int32_t kind, flag, target;
    DesktopApiCode code;
    const char* text;
    const char* message;
  };
  // The rows run in order on one message, and Trash comes last so that the folder check after the
  // loop sees it there. Flag 7 shows that any non-zero value sets. Targets 5 and 6 lie on either
  // side of the upper limit, as kinds 0 and 9 lie just outside 1 to 8. A refused row expects an
  // empty text although an earlier row left "Moved" in the buffer.
  const Case cases[] = {
      {MAIL_ACTION_READ, 1, 0, DESKTOP_API_OK, "Marked read", ""},
      {MAIL_ACTION_READ, 0, 0, DESKTOP_API_OK, "Marked unread", ""},
      {MAIL_ACTION_STAR, 7, 0, DESKTOP_API_OK, "Starred", ""},
      {MAIL_ACTION_STAR, 0, 0, DESKTOP_API_OK, "Unstarred", ""},
      {MAIL_ACTION_MOVE, 0, 5, DESKTOP_API_OK, "Moved", ""},
      {MAIL_ACTION_MOVE, 0, 6, DESKTOP_API_BAD_ARGUMENTS, "", "invalid target folder"},
      {0, 0, 0, DESKTOP_API_BAD_ARGUMENTS, "", "unknown mail action"},
      {9, 0, 0, DESKTOP_API_BAD_ARGUMENTS, "", "unknown mail action"},
      {MAIL_ACTION_TRASH, 0, 0, DESKTOP_API_OK, "Moved to Trash", ""},
  };
  for (const Case& c : cases) {
    // Names the failing row by one number: kind 2 with flag 7 gives 270, kind 3 with target 6
    // gives 306.
    SCOPED_TRACE(c.kind * 100 + c.flag * 10 + c.target);
    EXPECT_EQ(c.code, act(c.kind, g, c.flag, c.target));
    EXPECT_STREQ(c.text, text);
    EXPECT_STREQ(c.message, result.message);
  }
  EXPECT_EQ(MAIL_FOLDER_TRASH, folder_of(g));
  uint8_t unknown[16] = {0x77};
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, act(MAIL_ACTION_READ, unknown, 1));
  EXPECT_STREQ("set-read failed", result.message);
}

TEST_F(MailActionTest, DeletePermanentlyTakesDraftsAndTrashOnly) {
  uint8_t inbox[16], draft[16], trashed[16];
  store(1, MAIL_FOLDER_INBOX, inbox);
  store(2, MAIL_FOLDER_DRAFTS, draft);
  store(3, MAIL_FOLDER_INBOX, trashed);
  ASSERT_EQ(RESULT_SUCCESS, email_move_to_trash(trashed));
  // A message that exists but lies in the wrong folder is a bad argument and stays where it is; a
  // guid that is not stored, at the end of the test, is not found.
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, act(MAIL_ACTION_DELETE, inbox));
  EXPECT_STREQ("delete failed", result.message);
  EXPECT_EQ(MAIL_FOLDER_INBOX, folder_of(inbox));
  // The draft is deleted straight from Drafts, without passing through Trash first.
  for (const uint8_t* g : {draft, trashed}) {
    EXPECT_EQ(DESKTOP_API_OK, act(MAIL_ACTION_DELETE, g));
    EXPECT_STREQ("Deleted permanently", text);
    bool exists = true;
    folder_of(g, &exists);
    EXPECT_FALSE(exists);
  }
  uint8_t unknown[16] = {0x78};
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, act(MAIL_ACTION_DELETE, unknown));
}

TEST_F(MailActionTest, ATrashedNotificationIsDeletedForGoodOnce) {
  TellRecord t = desktop_test_tell(0xD1, 0);
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  ASSERT_EQ(RESULT_SUCCESS, tell_trash_by_guid(t.file_guid));
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_trash_delete(ctx(), t.file_guid, text, sizeof text, &result));
  EXPECT_STREQ("Deleted permanently", text);
  EXPECT_TRUE(tell_is_dismissed(t.file_guid));
  // The first delete took the notification out of Trash, so the same request now finds nothing
  // there.
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_trash_delete(ctx(), t.file_guid, text, sizeof text, &result));
  EXPECT_STREQ("message is not in Trash", result.message);
}

TEST_F(MailActionTest, RestoreToStarredGoesToTheInbox) {
  uint8_t g[16];
  store(1, MAIL_FOLDER_ARCHIVE, g);
  // 5 is within the range of target folders, so the refusal comes from where the message lies, the
  // Archive, and not from the target.
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_trash_restore(ctx(), g, 5, text, sizeof text, &result));
  EXPECT_STREQ("message is not in Trash", result.message);
  ASSERT_EQ(RESULT_SUCCESS, email_move_to_trash(g));
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_trash_restore(ctx(), g, MAIL_FOLDER_STARRED, text, sizeof text, &result));
  EXPECT_STREQ("Moved back to Inbox", text);
  EXPECT_EQ(MAIL_FOLDER_INBOX, folder_of(g));
  // The first restore took the message out of Trash, so it must go back in before the Archive can
  // be tried as a target.
  ASSERT_EQ(RESULT_SUCCESS, email_move_to_trash(g));
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_trash_restore(ctx(), g, MAIL_FOLDER_ARCHIVE, text, sizeof text, &result));
  EXPECT_EQ(MAIL_FOLDER_ARCHIVE, folder_of(g));
}

TEST_F(MailActionTest, RefusedWhileLockedAndWithTheDatabaseClosed) {
  // No message is stored under this guid. Getting NOT_READY and not NOT_FOUND shows that the state
  // of the context is checked before the message is looked up.
  uint8_t g[16] = {1};
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(DESKTOP_API_NOT_READY, act(MAIL_ACTION_READ, g, 1));
  EXPECT_STREQ("Ombrix is locked", result.message);
  // Unlocked again, so that the second refusal can come only from the closed database.
  context_flag_store(ctx()->locked, 0);
  ctx()->mail_db_open = 0;
  EXPECT_EQ(DESKTOP_API_NOT_READY, act(MAIL_ACTION_READ, g, 1));
  EXPECT_STREQ("mail database is not open", result.message);
}

}  // namespace
