/*
 * Exercises the sent archive on real temporary folders and a mail database: name cleaning and body
 * truncation on their own, then snapshot capture, the path check and the archive call together,
 * and last the atomic write. The archive tests share a fixture that supplies a fixed GUID, a data
 * folder and a second folder that plays the user's disk. They check both results of a call, the
 * files on disk and the attachment rows read back by GUID. The expected paths are spelled out by
 * hand, so a change of the on-disk layout makes them fail.
 */
#include "mail/sent_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "mail/mail_test_support.h"

namespace {

using mailtest::attachment_rows;

// A failed call is reported but does not stop the test, because a helper that returns a value
// cannot use ASSERT.
std::string clean(const char* name) {
  char out[SENT_NAME_SIZE];
  EXPECT_EQ(sent_file_name_sanitize(name, out), RESULT_SUCCESS);
  return out;
}

// The buffer is filled with 'Z' so that the terminator has to come from the copy itself. The
// result is read back as a C string, up to that NUL.
std::string truncated(const std::string& text, size_t size) {
  std::vector<char> out(size + 1, 'Z');
  utf8_truncate_copy(text.data(), text.size(), out.data(), size);
  return out.data();
}

TEST(SentFileName, CleaningTable) {
  EXPECT_EQ(clean("a:b?.PDF"), "a_b_.PDF");
  // Nine forbidden characters give nine underscores: they are replaced one for one, not merged or
  // dropped.
  EXPECT_EQ(clean("\"*/:<>?\\|"), "_________");
  EXPECT_EQ(clean("tab\there\x7f"), "tab_here_");
  EXPECT_EQ(clean("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");  // bytes above 127 stay
  EXPECT_EQ(clean(""), "attachment.bin");
  EXPECT_EQ(clean(std::string(300, 'n').c_str()), std::string(255, 'n'));
}

TEST(SentFileName, Utf8TruncationNeverSplitsACharacter) {
  // Size 256 leaves room for 255 bytes of text, as the last byte holds the NUL.
  EXPECT_EQ(truncated(std::string(300, 'a'), 256).size(), 255u);
  // The 256th byte is the second byte of a two-byte character.
  const std::string text = std::string(254, 'a') + "\xc3\xa9" + "tail";
  // Room for 255 bytes would take 254 letters and the lead byte 0xC3 alone, so the copy steps back
  // to 254.
  EXPECT_EQ(truncated(text, 256), std::string(254, 'a'));
  // A three-byte character cut after its first or second byte goes whole.
  const std::string euro = "ab\xe2\x82\xac";
  // Five bytes of text: size 4 has room for three and size 5 for four, which both cut the euro
  // sign. Size 6 has room for all five.
  EXPECT_EQ(truncated(euro, 4), "ab");
  EXPECT_EQ(truncated(euro, 5), "ab");
  EXPECT_EQ(truncated(euro, 6), euro);
  // The text is made of continuation bytes alone, so stepping back finds no lead byte and must
  // stop at the start of the text.
  EXPECT_EQ(truncated("\x82\x82\x82", 2), "");  // the cut reaches the start
  EXPECT_EQ(truncated("abc", 1), "");
  EXPECT_EQ(truncated("", 8), "");
  char untouched = 'Q';
  utf8_truncate_copy("abc", 3, &untouched, 0);
  EXPECT_EQ(untouched, 'Q');
}

// Gives each test the GUID bytes 0 to 15 and a folder outside the data folder for the originals,
// so that archived files and their sources cannot be confused.
class SentArchive : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    for (int i = 0; i < 16; i++) guid_[i] = static_cast<uint8_t>(i);
    outside_ = test_make_temp_dir("sent_src");
    ASSERT_FALSE(outside_.empty());
  }
  void TearDown() override {
    test_remove_tree(outside_);
    MailDbTest::TearDown();
  }
  std::string source(const std::string& name, const std::string& bytes) {
    const std::string path = outside_ + "/" + name;
    EXPECT_TRUE(test_write_file(path, bytes));
    return path;
  }
  // Must match the GUID set in SetUp: bytes 0x00 to 0x0f in order, two lower-case digits each.
  std::string archive() { return dir_ + "/Ombrix_Sent/000102030405060708090a0b0c0d0e0f"; }
  std::vector<AttachmentRecord> rows() {
    std::vector<AttachmentRecord> out;
    EXPECT_EQ(attachment_rows(guid_, &out), RESULT_SUCCESS);
    return out;
  }
  uint8_t guid_[16];
  std::string outside_;
};

TEST_F(SentArchive, FolderIsNamedByTheGuidInLowerCaseHex) {
  char folder[SENT_PATH_SIZE];
  ASSERT_EQ(sent_archive_folder(guid_, folder), RESULT_SUCCESS);
  EXPECT_EQ(std::string(folder), archive());
  // No body, no document and no attachments is a valid archive: the folder appears, but no body
  // file and no rows.
  ASSERT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, nullptr, 0), RESULT_SUCCESS);
  EXPECT_TRUE(file_io_is_dir(archive().c_str()));
  EXPECT_FALSE(file_io_exists((archive() + "/body.txt").c_str()));
  EXPECT_TRUE(rows().empty());
}

// The numbers are 1-based: the third path becomes "003-x.png" with file type 9 + 3 = 12. The
// second source also carries forbidden characters, to show that the cleaned name reaches both the
// file and the row.
TEST_F(SentArchive, CopiedAttachmentGetsNumberedNameAndRow) {
  const std::string a = source("first.txt", "one");
  const std::string b = source("a:b?.PDF", "two");
  const std::string c = source("x.png", "three");
  const char* paths[] = {a.c_str(), b.c_str(), c.c_str()};
  ASSERT_EQ(sent_archive(guid_, "body", 4, reinterpret_cast<const uint8_t*>("doc"), 3, paths, 3), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(archive() + "/body.txt"), "body");
  EXPECT_EQ(test_read_file(archive() + "/message.kwix"), "doc");
  EXPECT_EQ(test_read_file(archive() + "/attachments/003-x.png"), "three");
  EXPECT_EQ(test_read_file(archive() + "/attachments/002-a_b_.PDF"), "two");
  const auto list = rows();
  ASSERT_EQ(list.size(), 3u);
  const AttachmentRecord* pdf = nullptr;
  const AttachmentRecord* png = nullptr;
  // Rows are picked by file type, so the test does not depend on the order in which they are read
  // back.
  for (const auto& r : list) {
    if (r.file_type == 11) pdf = &r;
    if (r.file_type == 12) png = &r;
  }
  ASSERT_TRUE(pdf && png);
  EXPECT_STREQ(pdf->name, "a_b_");
  // The row holds the extension in lower case, while the file on disk keeps ".PDF".
  EXPECT_STREQ(pdf->extension, "pdf");
  EXPECT_STREQ(png->name, "x");
  EXPECT_STREQ(png->extension, "png");
  EXPECT_EQ(png->storage_mode, ATTACHMENT_FILE);
  EXPECT_EQ(png->size_bytes, 5);
  EXPECT_EQ(std::string(png->file_path), archive() + "/attachments/003-x.png");
  // No temporary file stays in the folder.
  EXPECT_EQ(test_read_file(archive() + "/attachments/003-x.png.tmp"), "");
}

// A leading dot does not start an extension, and a trailing dot has nothing after it. In both
// cases the row keeps the whole name and the extension falls back to "bin".
TEST_F(SentArchive, RowNamesOfDotFilesAndLongNames) {
  const std::string dot = source(".profile", "p");
  const std::string trailing = source("notes.", "n");
  const char* paths[] = {dot.c_str(), trailing.c_str()};
  ASSERT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, paths, 2), RESULT_SUCCESS);
  const auto list = rows();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& r : list) {
    EXPECT_STREQ(r.extension, "bin");
    EXPECT_STREQ(r.name, r.file_type == 10 ? ".profile" : "notes.");
  }
}

TEST_F(SentArchive, SnapshotIsRecordedInPlace) {
  const std::string original = source("report.txt", "report bytes");
  char snapshot[SENT_PATH_SIZE];
  ASSERT_EQ(sent_snapshot_capture(guid_, original.c_str(), snapshot), RESULT_SUCCESS);
  EXPECT_TRUE(sent_snapshot_path_check(guid_, snapshot));
  EXPECT_EQ(std::string(fs_basename(snapshot)), "file-report.txt");
  EXPECT_EQ(test_read_file(snapshot), "report bytes");
  struct stat st;
  // Cuts "/file-report.txt" off the path to look at the random-named folder itself, which must be
  // open to its owner alone.
  ASSERT_EQ(stat((std::string(snapshot).substr(0, strlen(snapshot) - strlen("/file-report.txt"))).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user's file changes afterwards; the archive keeps the snapshot.
  ASSERT_TRUE(test_write_file(original, "changed"));

  const char* paths[] = {snapshot};
  ASSERT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, paths, 1), RESULT_SUCCESS);
  auto list = rows();
  ASSERT_EQ(list.size(), 1u);
  // The row shows the user's name for the file, without the "file-" prefix that the snapshot has
  // on disk.
  EXPECT_STREQ(list[0].name, "report");
  EXPECT_STREQ(list[0].extension, "txt");
  EXPECT_EQ(std::string(list[0].file_path), std::string(snapshot));
  // Twelve is the length of "report bytes". The changed original has 7 bytes, so this also proves
  // which file was measured.
  EXPECT_EQ(list[0].size_bytes, 12);
  EXPECT_FALSE(file_io_exists((archive() + "/attachments/001-report.txt").c_str()));
  // The tell step archives again with body and document: same row, same file.
  ASSERT_EQ(sent_archive(guid_, "b", 1, reinterpret_cast<const uint8_t*>("d"), 1, paths, 1), RESULT_SUCCESS);
  list = rows();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].file_path), std::string(snapshot));
}

TEST_F(SentArchive, SnapshotCheckRefusesOtherSendsAndOutsidePaths) {
  const std::string original = source("r.txt", "r");
  char snapshot[SENT_PATH_SIZE];
  ASSERT_EQ(sent_snapshot_capture(guid_, original.c_str(), snapshot), RESULT_SUCCESS);
  uint8_t other[16];
  memcpy(other, guid_, 16);
  // Flips one bit of the last byte, 0x0f to 0x0e, which is enough to make it another send.
  other[15] ^= 1;
  EXPECT_FALSE(sent_snapshot_path_check(other, snapshot));
  EXPECT_FALSE(sent_snapshot_path_check(guid_, original.c_str()));
  // ".." out of the snapshots folder does not count.
  const std::string escape = archive() + "/snapshots/../body.txt";
  // Creates body.txt so that the ".." path leads to an existing file: it is then refused for where
  // it lies, not because it is missing.
  ASSERT_EQ(sent_archive(guid_, "b", 1, nullptr, 0, nullptr, 0), RESULT_SUCCESS);
  EXPECT_FALSE(sent_snapshot_path_check(guid_, escape.c_str()));
  // A removed snapshot is no snapshot.
  ASSERT_EQ(unlink(snapshot), 0);
  EXPECT_FALSE(sent_snapshot_path_check(guid_, snapshot));
}

TEST_F(SentArchive, CaptureFailuresLeaveAnEmptyOutput) {
  // Starts with old text to show that a failed capture clears the output, so a caller cannot pick
  // up an earlier path.
  char snapshot[SENT_PATH_SIZE] = "stale";
  EXPECT_EQ(sent_snapshot_capture(guid_, (outside_ + "/missing").c_str(), snapshot), RESULT_FILE_ERROR);
  EXPECT_STREQ(snapshot, "");
  EXPECT_EQ(sent_snapshot_capture(guid_, "///", snapshot), RESULT_INVALID_PARAM);
  EXPECT_EQ(sent_snapshot_capture(guid_, nullptr, snapshot), RESULT_INVALID_PARAM);
}

TEST_F(SentArchive, BadArgumentsAndMissingSources) {
  // In turn: an empty path, a null body with a length of 3, and 245 attachments, one above the
  // limit.
  const char* empty[] = {""};
  EXPECT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, empty, 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(sent_archive(guid_, nullptr, 3, nullptr, 0, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, nullptr, SENT_MAX_ATTACHMENTS + 1), RESULT_INVALID_PARAM);
  const std::string kept = source("kept.txt", "k");
  const std::string missing = outside_ + "/gone.txt";
  const char* paths[] = {kept.c_str(), missing.c_str()};
  EXPECT_EQ(sent_archive(guid_, nullptr, 0, nullptr, 0, paths, 2), RESULT_FILE_ERROR);
  // What was written before the failure stays.
  EXPECT_EQ(rows().size(), 1u);
}

TEST(SentFileWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  TestDir dir("sent_write");
  const std::string target = dir.file("t.txt");
  ASSERT_TRUE(test_write_file(target, "old"));
  ASSERT_EQ(sent_file_write_atomic(target.c_str(), "new", 3), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The rename puts the new file in place of the old one, so the target ends up with the mode of
  // the temporary file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sent_file_write_atomic(dir.file("no/such/folder").c_str(), "x", 1), RESULT_FILE_ERROR);
  char temporary[SENT_PATH_SIZE];
  ASSERT_EQ(sent_temp_path_make(target.c_str(), temporary), RESULT_SUCCESS);
  // A dot, 32 hex digits and ".tmp" add 37 bytes. A target of 500 bytes would therefore need 537,
  // more than the 512-byte buffer.
  EXPECT_EQ(strlen(temporary), target.size() + 1 + 32 + 4);
  EXPECT_EQ(sent_temp_path_make(std::string(500, 'p').c_str(), temporary), RESULT_INVALID_PARAM);
}

}  // namespace
