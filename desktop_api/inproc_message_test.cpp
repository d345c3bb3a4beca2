/*
 * Checks attachment descriptions, attachment saving, and moving messages to Trash and deleting
 * them. The fixture stores one message with one attachment kept as a real file, and the save cases
 * aim that attachment at different destinations. They compare the answer code and then look at the
 * disk, because a refused or failed save must leave the stored file and other people's files
 * unchanged. One case needs OMBRIX_FAILPOINTS, whose hook runs between the failed copy and its
 * clean-up.
 */
#include "desktop_api/inproc_message.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/wire_codec.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/received_tells.h"
#include "testing/fs_test_support.h"

namespace {

// Everything but name and extension stays zero, so the row has no file path. That is why "README"
// with "bin" gets no extension back in the cases below.
AttachmentInfo info_of(const char* name, const char* extension) {
  AttachmentRecord row{};
  snprintf(row.name, sizeof row.name, "%s", name);
  snprintf(row.extension, sizeof row.extension, "%s", extension);
  AttachmentInfo info;
  attachment_info_from_row(&row, &info);
  return info;
}

TEST(AttachmentInfo, NamesAreCleanedAndTypesNamed) {
  struct Case {
    const char* name;
    const char* extension;
    const char* shown;
    const char* mime;
    int executable;
  };
  // In the first case the extension is not added to "reportpdf", because the test for it looks at
  // the stored name, which does end in ".pdf". The second loses its folders at the last separator
  // of either kind and then the forbidden characters.
  const Case cases[] = {
      {"report..pdf", "pdf", "reportpdf", "application/pdf", 0},
      {"C:\\docs/sub\\a<b>\"c\".txt", "txt", "abc.txt", "text/plain", 0},
      {"SETUP.EXE", "EXE", "SETUP.EXE", "application/octet-stream", 1},
      {"photo.JPEG", "JPEG", "photo.JPEG", "image/jpeg", 0},
      {"::**", "", "unnamed", "application/octet-stream", 0},
      {"", "", "", "application/octet-stream", 0},
      {"a.b", "", "a.b", "application/octet-stream", 0},
      // A Sent copy's row keeps its name without the extension.
      {"notes", "txt", "notes.txt", "text/plain", 0},
      {"README", "bin", "README", "application/octet-stream", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttachmentInfo info = info_of(c.name, c.extension);
    EXPECT_STREQ(c.shown, info.name);
    EXPECT_STREQ(c.mime, info.mime_type);
    EXPECT_EQ(c.executable, info.executable);
  }
  int count = 0;
  const InprocFolder* folders = inproc_folder_table(&count);
  ASSERT_EQ(6, count);
  EXPECT_STREQ("archive", folders[5].name);
}

class MessageAccess : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    // A fatal failure in the base SetUp only leaves that function, so it has to be checked here
    // before its world is used.
    if (HasFatalFailure()) return;
    memset(guid_, 0x5a, sizeof guid_);
    hex_encode_lower(guid_, 16, id_);
    EmailRecord m{};
    memcpy(m.email_id, guid_, 16);
    snprintf(m.subject, sizeof m.subject, "With a file");
    m.sender_sn = 77;
    m.sender_denomination = 1;
    ASSERT_EQ(RESULT_SUCCESS, email_insert(&m));
    const std::string folder = world_.client_data() + "/Ombrix_Attachments";
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir(folder.c_str(), false));
    stored_ = folder + "/report.pdf";
    ASSERT_TRUE(test_write_file(stored_, "stored bytes"));
    AttachmentRecord row{};
    memcpy(row.email_id, guid_, 16);
    row.file_type = 1;
    snprintf(row.name, sizeof row.name, "report.pdf");
    snprintf(row.extension, sizeof row.extension, "pdf");
    row.storage_mode = 1;
    snprintf(row.file_path, sizeof row.file_path, "%s", stored_.c_str());
    // The length of "stored bytes", which the save test expects as bytes_written.
    row.size_bytes = 12;
    ASSERT_EQ(RESULT_SUCCESS, attachment_replace(&row));
    // The attachment id is learned by listing the message, since the tests need it for every save.
    AttachmentInfoList list{};
    ASSERT_EQ(INPROC_OK, inproc_attachment_list(id_, &list));
    ASSERT_EQ(1, list.count);
    attachment_id_ = list.entries[0].attachment_id;
    inproc_attachment_list_free(&list);
    out_dir_ = world_.data_root() + "/out";
    ASSERT_EQ(0, mkdir(out_dir_.c_str(), 0700));
  }

  // A null id means the fixture's message. An empty text is passed on as it is, so a test can ask
  // for the missing-id answer.
  InprocResult save(const std::string& destination, const char* id = nullptr) {
    AttachmentSaveResult result;
    return inproc_attachment_save_to(id != nullptr ? id : id_, attachment_id_, destination.c_str(), &result);
  }

  uint8_t guid_[16];
  char id_[33];
  std::string stored_, out_dir_;
  int64_t attachment_id_ = 0;
};

TEST_F(MessageAccess, SavesACopyAndRefusesEverySpellingOfTheStoredFile) {
  AttachmentSaveResult result;
  ASSERT_EQ(INPROC_OK, inproc_attachment_save_to(id_, attachment_id_, (out_dir_ + "/copy.pdf").c_str(), &result));
  EXPECT_EQ(12, result.bytes_written);
  EXPECT_EQ("stored bytes", test_read_file(out_dir_ + "/copy.pdf"));

  std::string backslashed = stored_;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;
  // The first slash is put back because a destination must start with one; without it the answer
  // would be INPROC_BAD_ARGUMENT.
  backslashed[0] = '/';
  const std::string folder = stored_.substr(0, stored_.rfind('/'));
  ASSERT_EQ(0, symlink(folder.c_str(), (out_dir_ + "/link").c_str()));
  ASSERT_EQ(0, link(stored_.c_str(), (out_dir_ + "/hard.pdf").c_str()));
  // The first two are caught by comparing text, the next three by the real path of the folder, and
  // the hard link only by device and inode.
  const std::string spellings[] = {
      stored_,
      backslashed,
      folder + "/./report.pdf",
      folder + "/../Ombrix_Attachments/report.pdf",
      out_dir_ + "/link/report.pdf",
      out_dir_ + "/hard.pdf",
  };
  for (const std::string& s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_EQ(INPROC_SEND_PREPARE_FAILED, save(s));
    // Read again after every attempt, because opening the stored file for writing could already
    // have emptied it.
    EXPECT_EQ("stored bytes", test_read_file(stored_));
  }
}

TEST_F(MessageAccess, RefusesForeignIdsAndBadDestinations) {
  char other[33];
  uint8_t other_guid[16];
  memset(other_guid, 0x11, 16);
  hex_encode_lower(other_guid, 16, other);
  // The attachment exists but its row names another message, so the answer is not
  // INPROC_NOT_FOUND.
  EXPECT_EQ(INPROC_FOREIGN_ATTACHMENT, save(out_dir_ + "/x.pdf", other));
  EXPECT_EQ(INPROC_BAD_ARGUMENT, save("relative/x.pdf"));
  // 512 characters with the slash, one more than the longest path accepted.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, save("/" + std::string(511, 'a')));
  EXPECT_EQ(INPROC_MISSING_ID, save(out_dir_ + "/x.pdf", ""));
  EXPECT_EQ(INPROC_MALFORMED_ID, save(out_dir_ + "/x.pdf", "abc"));
  EXPECT_EQ(INPROC_SEND_PREPARE_FAILED, save(out_dir_ + "/missing/x.pdf"));
  struct stat st;
  EXPECT_NE(0, stat((out_dir_ + "/x.pdf").c_str(), &st));
}

// What lies at the target before the save, and how it must look after.
struct Target {
  // folder is looked at first, then link_to; with neither set the target is a regular file, which
  // may be empty.
  std::string file_content;  // a regular file with this content
  bool folder = false;
  std::string link_to;  // a symbolic link (dangling or not)
};

void make_target(const std::string& path, const Target& t) {
  if (t.folder) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700));
  } else if (!t.link_to.empty()) {
    ASSERT_EQ(0, symlink(t.link_to.c_str(), path.c_str()));
  } else {
    ASSERT_TRUE(test_write_file(path, t.file_content));
  }
}

void expect_target(const std::string& path, const Target& t) {
  struct stat st;
  // lstat examines the link itself, so a dangling one can be checked and a replaced one is
  // noticed.
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  if (t.folder) {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  } else if (!t.link_to.empty()) {
    ASSERT_TRUE(S_ISLNK(st.st_mode));
    char target[PATH_MAX] = "";
    // readlink writes no terminator; the zeroed array and the byte held back provide it.
    ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(t.link_to, target);
  } else {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(t.file_content, test_read_file(path));
  }
}

TEST_F(MessageAccess, OntoAnExistingTargetAnswersItsOwnResultAndLeavesItAsItWas) {
  const std::string victim = out_dir_ + "/victim.txt";
  ASSERT_TRUE(test_write_file(victim, "someone's notes"));
  struct Case {
    const char* name;
    Target target;
  };
  // The two links show that the create does not go through a link: the dangling one must not bring
  // its target into being, and the other must not change victim.txt.
  const Case cases[] = {
      {"file.pdf", {"the user's own bytes", false, ""}},
      {"empty.pdf", {"", false, ""}},
      {"folder.pdf", {"", true, ""}},
      {"dangling.pdf", {"", false, out_dir_ + "/nowhere/created-through-the-link"}},
      {"pointer.pdf", {"", false, victim}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = out_dir_ + "/" + c.name;
    make_target(path, c.target);
    EXPECT_EQ(INPROC_DESTINATION_EXISTS, save(path));
    expect_target(path, c.target);
  }
  EXPECT_EQ("someone's notes", test_read_file(victim));
  struct stat st;
  // Nothing was created at the place the dangling link points to, not even its folder.
  EXPECT_NE(0, lstat((out_dir_ + "/nowhere").c_str(), &st));
  // The stored file under another name is still refused as such.
  ASSERT_EQ(0, link(stored_.c_str(), (out_dir_ + "/hard.pdf").c_str()));
  EXPECT_EQ(INPROC_SEND_PREPARE_FAILED, save(out_dir_ + "/hard.pdf"));
  EXPECT_EQ("stored bytes", test_read_file(stored_));
}

TEST_F(MessageAccess, AFailedCopyRemovesOnlyTheFileItCreated) {
  // An empty stored file fails the copy after the destination was created.
  ASSERT_TRUE(test_write_file(stored_, ""));
  ASSERT_TRUE(test_write_file(out_dir_ + "/other.pdf", "keep me"));
  // The copy reads 0 bytes, which save_row turns into a storage failure after the destination has
  // been created.
  EXPECT_EQ(INPROC_STORAGE_FAILED, save(out_dir_ + "/copy.pdf"));
  struct stat st;
  EXPECT_NE(0, lstat((out_dir_ + "/copy.pdf").c_str(), &st));
  EXPECT_EQ("keep me", test_read_file(out_dir_ + "/other.pdf"));
  EXPECT_EQ("", test_read_file(stored_));
}

#ifdef OMBRIX_FAILPOINTS
// Between the failed copy and its clean-up someone else's file takes the name.
void replace_destination(const char* destination) {
  const std::string path(destination);
  // Renaming keeps the created file alive, so its inode number cannot be reused for the new file
  // and the two stay distinguishable.
  ASSERT_EQ(0, rename(path.c_str(), (path + ".ours").c_str()));
  ASSERT_TRUE(test_write_file(path, "arrived meanwhile"));
}

TEST_F(MessageAccess, AFailedCopyLeavesAFileThatTookItsNameMeanwhile) {
  ASSERT_TRUE(test_write_file(stored_, ""));
  inproc_attachment_save_test_set_failure_hook(replace_destination);
  const InprocResult rc = save(out_dir_ + "/copy.pdf");
  // Cleared before the checks so that later saves do not run the hook.
  inproc_attachment_save_test_set_failure_hook(nullptr);
  EXPECT_EQ(INPROC_STORAGE_FAILED, rc);
  EXPECT_EQ("arrived meanwhile", test_read_file(out_dir_ + "/copy.pdf"));
}
#endif

TEST_F(MessageAccess, TrashAndDelete) {
  // The same call succeeds two lines below, once the message has been moved to Trash.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_message_delete(id_));  // not in Trash
  EXPECT_EQ(INPROC_OK, inproc_message_trash(id_));
  EXPECT_EQ(INPROC_OK, inproc_message_delete(id_));
  EmailRecord m;
  EXPECT_EQ(INPROC_NOT_FOUND, inproc_message_get(id_, &m));
  // Trash reports every unreadable id as a bad argument, unlike a save, which tells missing from
  // malformed.
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_message_trash("xyz"));
  char unknown[33];
  uint8_t unknown_guid[16];
  memset(unknown_guid, 0x33, 16);
  hex_encode_lower(unknown_guid, 16, unknown);
  EXPECT_EQ(INPROC_NOT_FOUND, inproc_message_trash(unknown));
}

TEST_F(MessageAccess, TrashingANotificationNeverDownloadedMarksItTrashed) {
  TellRecord tell{};
  memset(tell.file_guid, 0x44, 16);
  tell.sender_sn = 12;
  tell.sender_denomination = 1;
  tell.timestamp = 1800000000;
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&tell));
  char id[33];
  // Upper-case digits this time; the other tests write their ids in lower case.
  hex_encode_upper(tell.file_guid, 16, id);
  EXPECT_EQ(INPROC_OK, inproc_message_trash(id));
  int trashed = 0;
  // No message has this GUID, so the request falls through to the notification, and the count
  // shows that it was marked.
  ASSERT_EQ(RESULT_SUCCESS, tell_count_trashed(&trashed));
  EXPECT_EQ(1, trashed);
}

}  // namespace
