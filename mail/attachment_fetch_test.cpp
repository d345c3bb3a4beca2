// Attachments on demand: paths and checks on their own, then fetches of
// received messages' attachments from the simulated stripe store.
#include "mail/attachment_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/file_compress.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "mail/mail_test_support.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"

// The long case has 36 usable characters and keeps 31 of them, the whole alphabet plus "01234",
// which with the terminator bounds the output. "../.." holds no letter or digit, so nothing of a
// path survives and the fallback "bin" is used, as for empty and null.
TEST(AttachmentFetch, ExtensionsAndPages) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"t-r", "tr"},    {"", "bin"},
               {nullptr, "bin"}, {"../..", "bin"},
               {"PDF", "PDF"},   {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"}};
  for (const auto& c : cases) {
    char out[ATTACHMENT_EXTENSION_SIZE];
    attachment_extension_sanitize(c.in, out);
    EXPECT_STREQ(out, c.out) << (c.in ? c.in : "(null)");
  }
  // A page carries 262144 bytes of each data stripe. 300000 bytes over two stripes are 150000 per
  // stripe, so one page; 600000 are 300000 per stripe, so two.
  EXPECT_EQ(attachment_page_count(300000, 2), 1u);
  EXPECT_EQ(attachment_page_count(600000, 2), 2u);
  // 524288 is exactly one full page on two stripes, which pins the rounding: an exact fit must not
  // add an empty page.
  EXPECT_EQ(attachment_page_count(524288, 2), 1u);
  EXPECT_EQ(attachment_page_count(0, 2), 1u);
  EXPECT_EQ(attachment_page_count(5000, 0), 1u);
  // The count is returned uncapped even above ATTACHMENT_PAGE_LIMIT. A caller has to compare it
  // with the limit before it squeezes a page number into 16 bits.
  EXPECT_EQ(attachment_page_count(65537ull * 262144, 1), 65537u);
}

TEST(AttachmentFetch, FileCrc) {
  TestDir tmp("attcrc");
  const std::string dir = tmp.path();
  const std::string path = dir + "/f.bin";
  // 200000 bytes are three blocks of ATTACHMENT_CRC_BLOCK plus a tail of 3392, so the checksum is
  // tested on a length that is no multiple of the block.
  std::vector<uint8_t> bytes(200000);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(test_write_file(path, bytes));
  EXPECT_TRUE(file_crc32_matches(path.c_str(), crc32(bytes.data(), bytes.size())));
  EXPECT_FALSE(file_crc32_matches(path.c_str(), crc32(bytes.data(), bytes.size()) ^ 1));
  // 0 is the CRC-32 of no bytes at all, so a missing file mistaken for an empty one would match
  // here.
  EXPECT_FALSE(file_crc32_matches((dir + "/none").c_str(), 0));
}

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

// Keeps bits 13 to 20 of a multiplied index, which repeat only after 2097152 bytes. Bytes 524288
// apart, one page over two stripes, always differ by 64, so a page written at the wrong place
// shows up in a comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>((i * 2654435761u + seed) >> 13);
  return v;
}

std::vector<uint8_t> read_file(const std::string& path) {
  const std::string bytes = test_read_file(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

class AttachmentNet : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, yet TearDown still runs, so stop() is
  // also called on a harness that did not start.
  void SetUp() override { ASSERT_TRUE(h_.start()) << h_.error; }
  void TearDown() override { h_.stop(); }

  // Receives a message with the attachments; rows by file type.
  void receive(OutMessage* m) {
    // The GUID is derived from the timestamp, and both it and the locker must be filled in before
    // send() turns the message into wire bytes. An ASSERT in this helper leaves just the helper; a
    // test that must stop with it wraps the call in ASSERT_NO_FATAL_FAILURE.
    Harness::guid_of(m->timestamp, m->guid);
    Harness::locker_of(3, m->locker);
    TellRecord tell{};
    ASSERT_TRUE(Harness::parse(h_.send(*m), &tell));
    ReceiveResult r{};
    ASSERT_EQ(receive_durable_download(&tell, &h_.ops, nullptr, &h_.identity, &r), RESULT_SUCCESS) << r.message;
    receive_result_free(&r);
    ASSERT_EQ(mailtest::attachment_rows(m->guid, &rows_), RESULT_SUCCESS);
  }
  // Receives a message whose two attachments (types 10 and 11) are `body`,
  // sent compressed and without the CRC flag.
  void receive_two_compressed(OutMessage* m, uint32_t timestamp, const std::vector<uint8_t>& body) {
    // With no CRC announced, object bytes swapped in by a test have no checksum to fail, so the
    // outcome rests on decompression. Two equal attachments let one message cover a good and a bad
    // fetch.
    m->timestamp = timestamp;
    m->attachments = {{"a.txt", body}, {"b.txt", body}};
    m->compressed = {true, true};
    m->crc_flag = false;
    receive(m);
  }
  // The receive task of the attachment of `file_type`.
  std::string task_of(uint8_t file_type) { return "attachment-receive-" + std::to_string(id_of(file_type)); }
  // That task's status and message.
  void read_task(uint8_t file_type, std::string* status, std::string* message) {
    TestTaskState task;
    ASSERT_TRUE(test_task_read(task_of(file_type), &task));
    *status = task.status;
    *message = task.message;
  }
  // Searches the rows as they were listed at receive time. A type that was not received gives -1.
  int64_t id_of(uint8_t file_type) {
    for (const auto& r : rows_)
      if (r.file_type == file_type) return r.attachment_id;
    return -1;
  }
  // Reads the row afresh from the database, so it shows the mode after a fetch, unlike the list in
  // rows_. The data is released before the return: callers may use the plain fields and the path,
  // not the data.
  AttachmentRecord row(int64_t id) {
    AttachmentRecord r{};
    EXPECT_EQ(attachment_get(id, &r), RESULT_SUCCESS);
    attachment_free_data(&r);
    return r;
  }
  // Sums the requests answered over 25 node indexes. Tests compare the sum before and after a call
  // to show that no node was asked.
  uint32_t served() {
    uint32_t n = 0;
    for (int i = 0; i < 25; i++) n += download_service_served(h_.stripes, i);
    return n;
  }
  CoreResult fetch(const OutMessage& m, uint8_t type, bool automatic = false) {
    // Spoils the text of the previous call. A leftover sentence now starts with "x" and cannot
    // pass for a fresh one in an exact comparison.
    msg_[0] = 'x';
    // The wallet path is null, which rules out the object path, so these fetches go through the
    // stripes.
    return receive_attachment_task(m.guid, type, &h_.ops, nullptr, &h_.identity, id_of(type), msg_, sizeof msg_,
                                   automatic);
  }
  int pending_rows() {
    // The list belongs to the caller. It starts as null so that free() does no harm if the call
    // fails and leaves it untouched.
    PendingAttachmentDownload* list = nullptr;
    int count = 0;
    EXPECT_EQ(pending_attachment_download_due_list(&list, &count), RESULT_SUCCESS);
    free(list);
    return count;
  }

  Harness h_;
  std::vector<AttachmentRecord> rows_;
  char msg_[256] = {};
};

}  // namespace

TEST_F(AttachmentNet, SingleAndPagedAndCompressedAttachmentsLandAsFiles) {
  OutMessage m;
  m.timestamp = 1760000100;
  const auto small = pattern(300000, 1);  // one page over two data stripes
  const auto large = pattern(600000, 2);  // two pages
  const auto text = std::vector<uint8_t>(400000, 'z');
  m.attachments = {{"photo.jpg", small}, {"big.bin", large}, {"notes.t-r", text}};
  m.compressed = {false, false, true};
  receive(&m);
  ASSERT_EQ(rows_.size(), 3u);
  for (const auto& r : rows_) EXPECT_EQ(r.storage_mode, ATTACHMENT_NOT_DOWNLOADED);

  LogCapture log;
  // File types follow the order of the attachments and start at 10.
  for (uint8_t type : {10, 11, 12}) EXPECT_EQ(fetch(m, type), RESULT_SUCCESS) << msg_;
  EXPECT_TRUE(log.contains("single object (cmd-70)"));
  EXPECT_TRUE(log.contains("PAGED (cmd-75)"));
  // The user's file names must not reach the log, whichever download path writes the line.
  for (const auto& line : log.all()) {
    EXPECT_EQ(line.find("photo"), std::string::npos) << line;
    EXPECT_EQ(line.find("big.bin"), std::string::npos) << line;
  }

  const std::vector<uint8_t>* expect[] = {&small, &large, &text};
  // The stem is the file type in hex, 10 giving "0A". The sender's file name contributes nothing
  // but its cleaned extension, so "notes.t-r" ends up as "0C.tr".
  const char* names[] = {"0A.jpg", "0B.bin", "0C.tr"};
  char hex[33];
  // Each call writes two digits and a terminator that the next call overwrites. The last
  // terminator lands at index 32, hence the 33 bytes.
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", m.guid[i]);
  for (int i = 0; i < 3; i++) {
    AttachmentRecord r = row(id_of(static_cast<uint8_t>(10 + i)));
    EXPECT_EQ(r.storage_mode, ATTACHMENT_FILE);
    const std::string want = h_.dir + "/Ombrix_Attachments/" + hex + "/" + names[i];
    EXPECT_EQ(std::string(r.file_path), want);
    EXPECT_EQ(r.size_bytes, static_cast<int64_t>(expect[i]->size()));
    EXPECT_TRUE(read_file(want) == *expect[i]) << names[i];  // the compressed one arrives inflated
  }
  EXPECT_EQ(pending_rows(), 0);
  std::string status, message;
  ASSERT_NO_FATAL_FAILURE(read_task(11, &status, &message));
  EXPECT_EQ(status, "success");
  EXPECT_EQ(message, ATTACHMENT_TASK_DONE);

  // Already a file: nothing is asked of the nodes.
  const uint32_t before = served();
  // The pending row is gone by now, so success has to come from the attachment already being a
  // file, not from a new claim.
  EXPECT_EQ(fetch(m, 10), RESULT_SUCCESS);
  EXPECT_EQ(served(), before);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h_.dir + "/Ombrix_Attachments")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_NE(entry.path().extension(), ".ozdec") << entry.path();
  }
}

namespace {

// An object path that serves the harness's stored bytes (or junk).
std::vector<uint8_t> g_object_bytes;
int g_scratch_fetches = 0;  // an attachment file is kept: it must be asked for durably
// Ignores which attachment is asked for and writes g_object_bytes, so a test must set those bytes
// before each fetch that should differ.
CoreResult fake_object_fetch(const TellRecord*, const ObjectManifestEntry*, const char*, const char* out_path,
                             bool scratch, int* fetched, int*, char*, size_t) {
  if (scratch) g_scratch_fetches++;
  if (!test_write_file(out_path, g_object_bytes)) return RESULT_FILE_ERROR;
  if (fetched != nullptr) (*fetched)++;
  return RESULT_SUCCESS;
}

}  // namespace

TEST_F(AttachmentNet, ObjectPathInflatesAndABadStreamLeavesNoFile) {
  OutMessage m;
  const auto plain = std::vector<uint8_t>(50000, 'q');
  ASSERT_NO_FATAL_FAILURE(receive_two_compressed(&m, 1760000500, plain));
  // The fetcher is installed for the whole process. The checks up to the reset are EXPECTs, so a
  // failed one cannot leave the fake in place for later tests.
  receive_set_object_fetcher(&fake_object_fetch);
  g_object_bytes = Harness::wire_bytes(m, 0);
  const uint32_t before = served();
  EXPECT_EQ(
      receive_attachment_task(m.guid, 10, &h_.ops, "/wallets/Mail", &h_.identity, id_of(10), msg_, sizeof msg_, false),
      RESULT_SUCCESS)
      << msg_;
  AttachmentRecord r = row(id_of(10));
  EXPECT_EQ(r.size_bytes, 50000);
  EXPECT_TRUE(read_file(r.file_path) == plain);
  EXPECT_EQ(served(), before);  // the stripes were not needed

  // A zlib header needs compression method 8 in its low four bits; 0x55 has 5 there, so the stream
  // is refused at its first byte.
  g_object_bytes.assign(300, 0x55);  // not a zlib stream
  msg_[0] = '\0';
  EXPECT_NE(
      receive_attachment_task(m.guid, 11, &h_.ops, "/wallets/Mail", &h_.identity, id_of(11), msg_, sizeof msg_, false),
      RESULT_SUCCESS);
  receive_set_object_fetcher(nullptr);
  EXPECT_STREQ(msg_, "Attachment decompression failed");
  EXPECT_EQ(row(id_of(11)).storage_mode, ATTACHMENT_NOT_DOWNLOADED);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h_.dir + "/Ombrix_Attachments"))
    files += entry.is_regular_file();
  // Directories are not counted, as the GUID folder remains. A raw download or a half inflated
  // file of the second attachment would make this 2.
  EXPECT_EQ(files, 1u);  // only the first attachment
}

TEST_F(AttachmentNet, LostPageLeavesNoFileAndSchedulesARetry) {
  OutMessage m;
  m.timestamp = 1760000200;
  // 1200000 bytes are 600000 per stripe, which needs three pages of 262144. The loss comes after
  // earlier data was served, so the file count below also shows that no partial file is kept.
  m.attachments = {{"big.bin", pattern(1200000, 3)}};  // three pages
  receive(&m);
  // From page 2 on both data stripes fail: more than parity covers.
  DownloadServiceKnobs k{};
  k.fail_from_page = 2;
  ASSERT_EQ(download_service_set_knobs(h_.stripes, Harness::data_node(0), &k), RESULT_SUCCESS);
  ASSERT_EQ(download_service_set_knobs(h_.stripes, Harness::data_node(1), &k), RESULT_SUCCESS);
  EXPECT_EQ(fetch(m, 10), RESULT_ERROR);
  EXPECT_NE(std::string(msg_).find("Attachment download failed"), std::string::npos) << msg_;
  AttachmentRecord r = row(id_of(10));
  EXPECT_EQ(r.storage_mode, ATTACHMENT_NOT_DOWNLOADED);
  size_t files = 0;
  // The iterator throws if the folder is missing, so this loop needs the folder to exist even
  // though no file was saved.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h_.dir + "/Ombrix_Attachments"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);
  std::string status, message;
  ASSERT_NO_FATAL_FAILURE(read_task(10, &status, &message));
  EXPECT_EQ(status, "failed");
  EXPECT_NE(message.find(ATTACHMENT_TASK_RETRY), std::string::npos) << message;
  char* file = nullptr;
  ASSERT_EQ(task_file_read(task_of(10).c_str(), &file, nullptr), RESULT_SUCCESS);
  EXPECT_NE(std::string(file).find("\"retry_count\""), std::string::npos);
  free(file);

  // Automatic attempts stop at 8 retries; a manual one still goes ahead.
  sqlite3_exec(ombrix_db_handle(), "UPDATE ombrix_pending_attachment_downloads SET retry_count = 8, next_attempt = 0",
               nullptr, nullptr, nullptr);
  // The update also set next_attempt to 0, so the row is due and the retry count alone holds the
  // automatic attempt back.
  EXPECT_EQ(fetch(m, 10, true), RESULT_BUSY);
  EXPECT_STREQ(msg_, ATTACHMENT_TEXT_NOT_CLAIMED);
  k.fail_from_page = 0;
  // This one call with index -1 lifts the fault set on both data nodes; the manual fetch below
  // depends on it.
  ASSERT_EQ(download_service_set_knobs(h_.stripes, -1, &k), RESULT_SUCCESS);
  EXPECT_EQ(fetch(m, 10, false), RESULT_SUCCESS) << msg_;
  EXPECT_EQ(row(id_of(10)).storage_mode, ATTACHMENT_FILE);
}

TEST_F(AttachmentNet, MorePagesThanTheLimitAreRefusedNotCut) {
  OutMessage m;
  m.timestamp = 1760000300;
  m.attachments = {{"huge.iso", pattern(1000, 4)}};
  // The steps of receive() are repeated here because the wire bytes must be changed between
  // sending and parsing.
  Harness::guid_of(m.timestamp, m.guid);
  Harness::locker_of(3, m.locker);
  auto wire = h_.send(m);
  // Announce an attachment of 65,537 pages over two data stripes.
  const size_t entry = wire.size() - TELL_SHORT_ENTRY_SIZE;
  // The single attachment's entry ends the message, and its size is a big-endian 64-bit number at
  // offset 4. The last of 65537 pages would be number 65536, which wraps to 0 in 16 bits.
  be_put64(wire.data() + entry + 4, 65537ull * 2 * 262144);
  TellRecord tell{};
  ASSERT_TRUE(Harness::parse(wire, &tell));
  ReceiveResult r{};
  // Receiving succeeds despite the announced size, since the attachment is merely registered as
  // pending; the limit is applied when it is fetched.
  ASSERT_EQ(receive_durable_download(&tell, &h_.ops, nullptr, &h_.identity, &r), RESULT_SUCCESS) << r.message;
  receive_result_free(&r);
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows_), RESULT_SUCCESS);
  ASSERT_EQ(rows_.size(), 1u);
  const uint32_t before = served();
  EXPECT_EQ(fetch(m, 10), RESULT_NOT_SUPPORTED);
  EXPECT_NE(std::string(msg_).find("too large"), std::string::npos) << msg_;
  EXPECT_EQ(served(), before);
  EXPECT_EQ(row(id_of(10)).storage_mode, ATTACHMENT_NOT_DOWNLOADED);
}

TEST_F(AttachmentNet, WrongRowAndMissingTell) {
  OutMessage m;
  m.timestamp = 1760000400;
  m.attachments = {{"a.txt", pattern(100, 5)}};
  receive(&m);
  // The task checks that the row and the file type belong together and reports a bad parameter.
  // The direct call below looks the type up in the stored tell instead, so the same mismatch gives
  // RESULT_NOT_FOUND.
  EXPECT_EQ(receive_attachment_task(m.guid, 11, &h_.ops, nullptr, &h_.identity, id_of(10), msg_, sizeof msg_, false),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(receive_attachment_on_demand(m.guid, 11, &h_.ops, nullptr, &h_.identity, id_of(10), msg_, sizeof msg_),
            RESULT_NOT_FOUND);
  EXPECT_STREQ(msg_, "Attachment file_type 0x0B not in tell manifest");
  uint8_t other[16] = {9, 9, 9};
  // The three direct calls return the same code, so the sentence is what tells the causes apart.
  // It is cleared first to keep an earlier one from matching.
  msg_[0] = '\0';
  EXPECT_EQ(receive_attachment_on_demand(other, 10, &h_.ops, nullptr, &h_.identity, id_of(10), msg_, sizeof msg_),
            RESULT_NOT_FOUND);
  EXPECT_STREQ(msg_, "No stored tell for this email");
  msg_[0] = '\0';
  EXPECT_EQ(receive_attachment_on_demand(m.guid, 10, &h_.ops, nullptr, nullptr, id_of(10), msg_, sizeof msg_),
            RESULT_NOT_FOUND);
  EXPECT_STREQ(msg_, "No Mail identity key available");
}

TEST_F(AttachmentNet, StreamExpandingBeyondItsDeclaredSizeIsRefused) {
  // The row declares 1 KiB; the object served is about 1 KiB of deflate that
  // expands to 1 MiB.
  OutMessage m;
  const auto declared = std::vector<uint8_t>(1024, 'q');
  ASSERT_NO_FATAL_FAILURE(receive_two_compressed(&m, 1760000600, declared));
  ASSERT_EQ(row(id_of(10)).comp_original_size, 1024);

  const std::string scratch = h_.dir + "/bomb";
  ASSERT_TRUE(test_write_file(scratch, std::string(1024 * 1024, '\0')));
  int compressed = 0;
  uint64_t source_size = 0, stored_size = 0;
  ASSERT_EQ(file_compress(scratch.c_str(), (scratch + ".z").c_str(), FILE_COMPRESS_ALWAYS, nullptr, &compressed,
                          &source_size, &stored_size),
            RESULT_SUCCESS);
  // Guards the premise of the test: under 2048 bytes for 1 MiB means an expansion of more than 512
  // times.
  ASSERT_LT(stored_size, 2048u);
  g_object_bytes = read_file(scratch + ".z");
  std::filesystem::remove(scratch);
  std::filesystem::remove(scratch + ".z");

  receive_set_object_fetcher(&fake_object_fetch);
  msg_[0] = '\0';
  // The output would be 1024 times the declared size. The excess is reported as a corrupt file,
  // with the same sentence as an invalid stream.
  EXPECT_EQ(
      receive_attachment_task(m.guid, 10, &h_.ops, "/wallets/Mail", &h_.identity, id_of(10), msg_, sizeof msg_, false),
      RESULT_CORRUPT_FILE);
  EXPECT_STREQ(msg_, "Attachment decompression failed");
  EXPECT_EQ(row(id_of(10)).storage_mode, ATTACHMENT_NOT_DOWNLOADED);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h_.dir + "/Ombrix_Attachments"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, 0u);

  // A stream that keeps to its declared size lands with its real size.
  g_object_bytes = Harness::wire_bytes(m, 1);
  EXPECT_EQ(
      receive_attachment_task(m.guid, 11, &h_.ops, "/wallets/Mail", &h_.identity, id_of(11), msg_, sizeof msg_, false),
      RESULT_SUCCESS)
      << msg_;
  receive_set_object_fetcher(nullptr);
  // The counter is not reset between tests, so it covers each call of the fake so far in this
  // process.
  EXPECT_EQ(g_scratch_fetches, 0);
  AttachmentRecord r = row(id_of(11));
  EXPECT_EQ(r.size_bytes, 1024);
  EXPECT_TRUE(read_file(r.file_path) == declared);
}
