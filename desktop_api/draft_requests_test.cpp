// Draft requests over a started-looking core with the real mail database:
// the attachment limit, numbered copy folders, a refused source name, an
// update whose row write fails, an update without a stored document, and an
// update aimed at a message outside Drafts.
#include "desktop_api/draft_requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_drafts.h"
#include "kwix/kwix_store.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

namespace fs = std::filesystem;

// Gives each test two source files that share the name report.pdf but hold different text, so a
// copy's content tells which source it came from. The helpers run one step each and look at the
// result from three sides: the draft list, the attachment rows and the files beside the document.
// save() and update() write into the same text_ and result_, so a test has to check these before
// its next call.
class DraftRequests : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    sources_ = world_.data_root() + "/sources";
    fs::create_directories(sources_ + "/a");
    fs::create_directories(sources_ + "/b");
    ASSERT_TRUE(test_write_file(sources_ + "/a/report.pdf", "first report"));
    ASSERT_TRUE(test_write_file(sources_ + "/b/report.pdf", "second report"));
  }
  int drafts() {
    DraftList list = {};
    EXPECT_EQ(inproc_draft_list(0, 0, &list), INPROC_OK);
    int count = list.count;
    inproc_draft_list_free(&list);
    return count;
  }
  std::string document_path(const uint8_t id[16]) {
    char path[512];
    EXPECT_EQ(kwix_document_path(id, path, sizeof path), 1);
    return path;
  }
  std::vector<AttachmentRecord> rows(const uint8_t id[16]) {
    AttachmentRecord* list = nullptr;
    int count = 0;
    EXPECT_EQ(attachment_list(id, &list, &count), RESULT_SUCCESS);
    // The records are copied out so that callers need not free anything. EXPECT does not stop the
    // helper, so a failed listing is reported and the code still runs on.
    std::vector<AttachmentRecord> out(list, list + count);
    // Copying a record copies only its data pointer, and the list behind it is freed on the next
    // line. Clearing the pointer keeps a test from reading freed memory.
    for (AttachmentRecord& r : out) r.data = nullptr;
    attachment_list_free(list, count);
    return out;
  }
  DesktopApiCode save(const ApiDraft& draft, uint8_t id[16]) {
    return desktop_api_save_draft(ctx(), &draft, id, nullptr, text_, sizeof text_, &result_);
  }
  DesktopApiCode update(const uint8_t id[16], const ApiDraft& draft) {
    // Room for the 32 hex digits that the update request takes, plus the terminating null.
    char hex[33];
    guid_to_hex(id, hex);
    return desktop_api_update_draft(ctx(), hex, &draft, text_, sizeof text_, &result_);
  }

  // The names beside the document that belong to it ("<id>.kwix", its
  // attachment folders), sorted, the document's own name as "doc".
  std::vector<std::string> beside(const std::string& doc) {
    const std::string stem = fs::path(doc).filename().string();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(doc).parent_path())) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 is a prefix test. With the document "X.kwix", the entry
      // "X.kwix.attach-0" becomes ".attach-0", while files of other drafts in the same folder are
      // skipped.
      if (name.rfind(stem, 0) == 0) names.push_back(name == stem ? "doc" : name.substr(stem.size()));
    }
    // Directory iteration has no set order. After sorting, the folders come before "doc", because
    // '.' sorts ahead of letters, and the expected lists are written in that order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string sources_;
  char text_[64] = {};
  DesktopApiResult result_{};
};

TEST_F(DraftRequests, ThirtyThreeAttachmentsAreRefusedAndNothingIsWritten) {
  std::string source = sources_ + "/a/report.pdf";
  // One more than API_DRAFT_ATTACHMENTS_MAX. Every entry points to the same readable file, so the
  // count is the only reason for a refusal.
  std::vector<const char*> many(33, source.c_str());
  ApiDraft draft = {nullptr, "Hello", "Body", "", "", many.data(), 33};
  uint8_t id[16];
  EXPECT_EQ(save(draft, id), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "save draft args");
  EXPECT_EQ(drafts(), 0);
  // Passes when the document folder is absent or when it is empty. The existence test has to come
  // first, since fs::is_empty throws on a missing path.
  EXPECT_FALSE(file_io_exists((world_.client_data() + "/" KWIX_STORE_DIR_NAME).c_str()) &&
               !fs::is_empty(world_.client_data() + "/" KWIX_STORE_DIR_NAME));
}

TEST_F(DraftRequests, TwoAttachmentsOfOneNameLandInNumberedFolders) {
  std::string a = sources_ + "/a/report.pdf", b = sources_ + "/b/report.pdf";
  const char* files[2] = {a.c_str(), b.c_str()};
  // The To text mixes one address with a word that is not one. The save is still expected to
  // succeed, and the word is left out of the stored contacts.
  ApiDraft draft = {nullptr, "Reports", "Two of them", "1.2.3@byte, nonsense", "", files, 2};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "Draft saved");
  std::string doc = document_path(id);
  EXPECT_TRUE(file_io_exists(doc.c_str()));
  // The folder number follows the position in the attachment list, and the text proves that the
  // second file did not overwrite the first.
  EXPECT_EQ(test_read_file(doc + ".attach-0/report.pdf"), "first report");
  EXPECT_EQ(test_read_file(doc + ".attach-1/report.pdf"), "second report");
  std::vector<AttachmentRecord> stored = rows(id);
  ASSERT_EQ(stored.size(), 2u);
  for (const AttachmentRecord& r : stored) {
    EXPECT_EQ(r.storage_mode, 1);
    EXPECT_GE(r.file_type, 10);
  }
  EXPECT_EQ(drafts(), 1);
  // Only the address of the To text is stored.
  EmailRecord stored_draft = {};
  ASSERT_EQ(email_get(id, &stored_draft), RESULT_SUCCESS);
  // The body is memory the caller has to free. The contacts are part of the record itself and stay
  // readable afterwards.
  free(stored_draft.body);
  ASSERT_EQ(stored_draft.contact_count, 1);
  // The three parts of the address are packed into one number: 1.2.3 gives 65536 + 512 + 3 =
  // 66051.
  EXPECT_EQ(stored_draft.contacts[0].serial_number, (1u << 16) | (2u << 8) | 3u);
}

TEST_F(DraftRequests, ASourceNamedDotDotFailsAndLeavesNoDraftRow) {
  // The good file is listed first, so there is a finished copy to undo by the time the name ".."
  // is refused.
  std::string a = sources_ + "/a/report.pdf", up = sources_ + "/a/..";
  const char* files[2] = {a.c_str(), up.c_str()};
  ApiDraft draft = {nullptr, "Bad", "Body", "", "", files, 2};
  uint8_t id[16];
  EXPECT_EQ(save(draft, id), DESKTOP_API_FAILED);
  EXPECT_STREQ(result_.message,
               "Draft not saved: could not preserve every attachment. Your message is kept in Compose.");
  EXPECT_EQ(drafts(), 0);
  // The copy of the first attachment went too.
  int copies = 0;
  // The walk covers every level below the document folder, so a copy left in any numbered folder
  // would be counted. The iterator throws if that folder does not exist.
  for (const auto& e : fs::recursive_directory_iterator(world_.client_data() + "/" KWIX_STORE_DIR_NAME))
    if (e.path().filename() == "report.pdf") ++copies;
  EXPECT_EQ(copies, 0);
}

TEST_F(DraftRequests, AFailedRowUpdatePutsTheOldDocumentBackAndRemovesTheStagedCopies) {
  std::string a = sources_ + "/a/report.pdf", b = sources_ + "/b/report.pdf";
  const char* first[1] = {a.c_str()};
  ApiDraft draft = {nullptr, "Version one", "One", "", "", first, 1};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  std::string doc = document_path(id);
  std::vector<uint8_t> before = test_read_bytes(doc);
  ASSERT_FALSE(before.empty());

  // The new source has the same file name as the old one, so only the content can show which of
  // the two survives.
  const char* second[1] = {b.c_str()};
  ApiDraft changed = {nullptr, "Version two, much longer than before", "Two", "", "", second, 1};
  // Arms a single failure. The second update below needs no reset and runs with the same input.
  draft_requests_test_fail_next_row_update();
  EXPECT_EQ(update(id, changed), DESKTOP_API_FAILED);
  EXPECT_STREQ(result_.message, "update draft failed");
  EXPECT_EQ(test_read_bytes(doc), before);
  int staged = 0;
  for (const auto& e : fs::directory_iterator(fs::path(doc).parent_path()))
    if (e.path().filename().string().find(".attach-update-") != std::string::npos) ++staged;
  EXPECT_EQ(staged, 0);
  EXPECT_EQ(test_read_file(doc + ".attach-0/report.pdf"), "first report");

  // Then the same update goes through and the old copy goes.
  ASSERT_EQ(update(id, changed), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "Draft updated");
  EXPECT_NE(test_read_bytes(doc), before);
  EXPECT_FALSE(file_io_exists((doc + ".attach-0/report.pdf").c_str()));
  std::vector<AttachmentRecord> stored = rows(id);
  ASSERT_EQ(stored.size(), 1u);
  // The path is taken from the row, which ties the stored record to the file on disk without
  // fixing the folder number.
  EXPECT_EQ(test_read_file(stored[0].file_path), "second report");
}

// Compose opens a draft with its own copies as the attachment paths and saves
// it with them again, as often as the user opens and closes it: the copies
// stay where they are, and each later save still finds them.
TEST_F(DraftRequests, ADraftSavedAgainWithItsOwnCopiesKeepsThemInPlace) {
  std::string a = sources_ + "/a/report.pdf";
  const char* files[1] = {a.c_str()};
  ApiDraft draft = {nullptr, "Notes", "Body", "", "", files, 1};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  const std::string doc = document_path(id);
  std::vector<AttachmentRecord> stored = rows(id);
  ASSERT_EQ(stored.size(), 1u);
  const std::string copy = stored[0].file_path;
  EXPECT_EQ(copy, doc + ".attach-0/report.pdf");
  struct stat first;
  // The inode is noted because equal bytes at an equal path could also come from a fresh copy.
  ASSERT_EQ(stat(copy.c_str(), &first), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const char* opened[1] = {copy.c_str()};
    ApiDraft again = {nullptr, "Notes", "Body, edited", "", "", opened, 1};
    ASSERT_EQ(update(id, again), DESKTOP_API_OK) << result_.message;
    // The rows are read again in each round, since an update may rewrite them even when the path
    // stays the same.
    stored = rows(id);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(copy, stored[0].file_path);
    EXPECT_EQ(stored[0].file_type, 10);
    EXPECT_EQ(test_read_file(copy), "first report");
    struct stat now;
    ASSERT_EQ(stat(copy.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, first.st_ino);  // the same file, never copied again
    EXPECT_EQ(beside(doc), (std::vector<std::string>{".attach-0", "doc"}));
  }
}

// One kept copy, one dropped and a new file of the same name as the kept one:
// the new copy takes a folder no copy uses, the dropped copy goes with its
// folder, the kept one stays put.
TEST_F(DraftRequests, AnUpdateKeepsDropsAndAddsCopiesWithoutMovingTheKeptOne) {
  std::string a = sources_ + "/a/report.pdf", b = sources_ + "/b/report.pdf";
  const char* files[2] = {a.c_str(), b.c_str()};
  ApiDraft draft = {nullptr, "Reports", "Two", "", "", files, 2};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  const std::string doc = document_path(id);
  const std::string kept = doc + ".attach-1/report.pdf";
  // The kept entry is the draft's own copy in folder 1. The other is the original source file, so
  // it counts as new, although its text equals that of the dropped copy in folder 0.
  const char* next[2] = {kept.c_str(), a.c_str()};
  ApiDraft changed = {nullptr, "Reports", "Two again", "", "", next, 2};
  ASSERT_EQ(update(id, changed), DESKTOP_API_OK) << result_.message;
  std::vector<AttachmentRecord> stored = rows(id);
  ASSERT_EQ(stored.size(), 2u);
  // The helper promises no row order, so the rows are put in order by file_type. The attachment
  // listed first is expected to have the lower value.
  std::sort(stored.begin(), stored.end(),
            [](const AttachmentRecord& x, const AttachmentRecord& y) { return x.file_type < y.file_type; });
  EXPECT_EQ(kept, stored[0].file_path);
  EXPECT_EQ(test_read_file(stored[0].file_path), "second report");
  // Folder 0 is not reused: its copy is removed only once the update is stored, so both 0 and 1
  // are still taken when the new copy is made.
  EXPECT_EQ(doc + ".attach-2/report.pdf", stored[1].file_path);
  EXPECT_EQ(test_read_file(stored[1].file_path), "first report");
  EXPECT_EQ(beside(doc), (std::vector<std::string>{".attach-1", ".attach-2", "doc"}));
}

// A file that cannot be read fails the update, which leaves the draft as it
// was and no folder behind.
TEST_F(DraftRequests, AnUnreadableFileFailsTheUpdateAndLeavesNoFolder) {
  std::string a = sources_ + "/a/report.pdf", gone = sources_ + "/a/gone.txt";
  const char* files[1] = {a.c_str()};
  ApiDraft draft = {nullptr, "Notes", "Body", "", "", files, 1};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  const std::string doc = document_path(id);
  const std::string copy = doc + ".attach-0/report.pdf";
  // SetUp never creates gone.txt. The draft's own copy stands beside it in the list, to show that
  // a kept file survives the failed update.
  const char* next[2] = {copy.c_str(), gone.c_str()};
  ApiDraft changed = {nullptr, "Notes", "Body", "", "", next, 2};
  EXPECT_EQ(update(id, changed), DESKTOP_API_FAILED);
  // This text differs from the "update draft failed" of a failed row write, so it shows that the
  // update stopped while copying the attachments.
  EXPECT_STREQ(result_.message, "Draft attachments could not be staged; the original draft is unchanged");
  std::vector<AttachmentRecord> stored = rows(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(copy, stored[0].file_path);
  EXPECT_EQ(test_read_file(copy), "first report");
  EXPECT_EQ(beside(doc), (std::vector<std::string>{".attach-0", "doc"}));
}

TEST_F(DraftRequests, AnUpdateWithoutAStoredDocumentSucceedsAndAFailedOneRemovesTheNewFile) {
  ApiDraft draft = {nullptr, "Plain", "Body", "", "", nullptr, 0};
  uint8_t id[16];
  ASSERT_EQ(save(draft, id), DESKTOP_API_OK);
  std::string doc = document_path(id);
  // Removes only the document and leaves the row, so the next update has no earlier bytes to put
  // back. Undoing it then means deleting the file it has just written.
  ASSERT_EQ(unlink(doc.c_str()), 0);
  draft_requests_test_fail_next_row_update();
  EXPECT_EQ(update(id, draft), DESKTOP_API_FAILED);
  EXPECT_FALSE(file_io_exists(doc.c_str()));
  ASSERT_EQ(update(id, draft), DESKTOP_API_OK) << result_.message;
  EXPECT_TRUE(file_io_exists(doc.c_str()));
}

TEST_F(DraftRequests, UpdatingAnInboxMessageIsRefusedAndLeavesItsDocument) {
  EmailRecord inbox = {};
  // Fills the id with the distinct bytes 0xA0 to 0xAF. The message is inserted directly, because a
  // save request would put it in Drafts.
  for (int i = 0; i < 16; ++i) inbox.email_id[i] = static_cast<uint8_t>(0xA0 + i);
  snprintf(inbox.subject, sizeof inbox.subject, "Received");
  inbox.folder = MAIL_FOLDER_INBOX;
  inbox.received_timestamp = inbox.sent_timestamp = 1700000000;
  ASSERT_EQ(email_insert(&inbox), RESULT_SUCCESS);
  const uint8_t original[] = "received document bytes";
  ASSERT_EQ(kwix_document_save(inbox.email_id, original, sizeof original), 1);
  std::string doc = document_path(inbox.email_id);
  struct stat before;
  ASSERT_EQ(stat(doc.c_str(), &before), 0);
  std::string a = sources_ + "/a/report.pdf";
  // An attachment is included so that a copy made before the folder check would show up as a
  // folder beside the document.
  const char* files[1] = {a.c_str()};
  ApiDraft draft = {nullptr, "Hijack", "New body", "", "", files, 1};
  EXPECT_EQ(update(inbox.email_id, draft), DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message, "update draft failed");
  std::vector<uint8_t> bytes = test_read_bytes(doc);
  EXPECT_EQ(std::vector<uint8_t>(original, original + sizeof original), bytes);
  struct stat after;
  ASSERT_EQ(stat(doc.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // never written over, not even for a moment
  int folders = 0;
  for (const auto& e : fs::directory_iterator(fs::path(doc).parent_path()))
    if (e.path().filename().string().find(".attach") != std::string::npos) ++folders;
  EXPECT_EQ(folders, 0);
}

TEST_F(DraftRequests, RefusedWhileLockedButNotWhileOfflineUnconfirmed) {
  ApiDraft draft = {nullptr, "S", "B", "", "", nullptr, 0};
  uint8_t id[16];
  ctx()->offline_unconfirmed = 1;
  EXPECT_EQ(save(draft, id), DESKTOP_API_OK) << result_.message;
  // The offline flag stays set from the first save, which succeeded with it, so the lock alone
  // accounts for this refusal.
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(save(draft, id), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
}

}  // namespace
