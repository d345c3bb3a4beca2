// Receiving one message: container meta and helpers on hand-made bytes, then
// whole receives against the simulated stripe store.
#include "mail/receive_message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "core/paths.h"
#include "core/wire_codec.h"
#include "kwix/kwix_store.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_test_support.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testing/process_test_support.h"

namespace {

// Builds container meta bytes: a little-endian 16-bit pair count, then key, one-byte length and
// value for each pair. The count is passed apart from the list so a test can declare more pairs
// than it supplies. A value must stay within 255 bytes, because its length is cut to one byte
// while all of its bytes are still appended.
std::vector<uint8_t> pairs(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& list, uint16_t count) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
  for (const auto& p : list) {
    out.push_back(p.first);
    out.push_back(static_cast<uint8_t>(p.second.size()));
    out.insert(out.end(), p.second.begin(), p.second.end());
  }
  return out;
}

// A 7-byte recipient value: two fixed lead bytes, the class at index 2, then the serial in
// little-endian order. Serial 555 (0x22B) ends the value as 2B 02 00 00.
std::vector<uint8_t> recipient(uint8_t dn, uint32_t sn) {
  return {0,
          6,
          dn,
          static_cast<uint8_t>(sn),
          static_cast<uint8_t>(sn >> 8),
          static_cast<uint8_t>(sn >> 16),
          static_cast<uint8_t>(sn >> 24)};
}

}  // namespace

TEST(ReceiveHelpers, AttachmentNameSanitize) {
  // The cases fix these rules: both slash kinds end a folder part, so only what follows the last
  // one counts; reserved and control characters are dropped, not replaced; trailing spaces and
  // dots go; a leading dot starts a name, not an extension. A name with nothing left comes back
  // empty, not as an error.
  struct Case {
    const char* in;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\docs/report:final?.pdf ", "reportfinal.pdf", "pdf"},
      {"archive.tar.gz", "archive.tar.gz", "gz"},
      {".bashrc", ".bashrc", ""},
      {"name.", "name", ""},
      {"a\x01<b>|c\"*", "abc", ""},
      {"\"*:<>?|", "", ""},
      {"x/y\\", "", ""},
  };
  for (const auto& c : cases) {
    // Prefilled so that an expected empty string proves the function wrote it; an untouched buffer
    // would still read "junk".
    char name[256] = "junk", ext[32] = "junk";
    attachment_name_sanitize(c.in, name, sizeof name, ext, sizeof ext);
    EXPECT_STREQ(name, c.name) << c.in;
    EXPECT_STREQ(ext, c.ext) << c.in;
  }
  // Five bytes hold four characters and the terminator, so a name that is too long is cut to
  // "abcd" and stays terminated.
  char small[5], ext[3];
  attachment_name_sanitize("abcdefgh.txt", small, sizeof small, ext, sizeof ext);
  EXPECT_STREQ(small, "abcd");
}

TEST(ReceiveHelpers, Utf8AndFallbackCodes) {
  // Covers the accepted control characters (tab, newline, carriage return) and well-formed
  // sequences of two, three and four bytes.
  const std::string good = "Tab\tNew\nCR\r caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  EXPECT_TRUE(text_is_utf8(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  // In order: a NUL byte, an escape character, two sequences cut short, a lead byte followed by a
  // non-continuation byte, a byte that UTF-8 never uses, and a lone continuation byte. The NUL
  // needs the explicit length, since a plain literal would give an empty string and test nothing.
  const std::vector<std::string> bad = {std::string("\x00", 1), "\x1B", "\xC3", "\xE2\x82", "\xC3\x28", "\xFF", "\x80"};
  for (const auto& b : bad) EXPECT_FALSE(text_is_utf8(reinterpret_cast<const uint8_t*>(b.data()), b.size())) << b;
  for (CoreResult c : {1, 2, 3, 6}) EXPECT_TRUE(object_error_allows_fallback(c));
  for (CoreResult c : {0, 4, 5, 11, 17}) EXPECT_FALSE(object_error_allows_fallback(c));
}

TEST(ReceiveHelpers, ContainerMeta) {
  ReceiveContainerMeta* meta = receive_meta_new();
  ASSERT_NE(meta, nullptr);
  // 9 is a class that no pair below carries, so finding it again later proves the parser left the
  // caller's value alone.
  uint8_t dn = 9;
  // Overflow on the third pair: the meta ends at that pair's value.
  std::vector<uint8_t> b = pairs({{2, {'H', 'i'}}, {12, {2}}}, 3);
  // Offset of the third pair's key: 2 count bytes, 4 for the subject pair and 3 for the next make
  // 9. The pair claims 200 bytes but 10 follow, so the meta must end at 9 + 2 = 11, just past its
  // key and length.
  const size_t third = b.size();
  b.push_back(3);
  b.push_back(200);
  b.insert(b.end(), 10, 'x');
  EXPECT_EQ(receive_parse_container_meta(b.data(), b.size(), 1, meta, &dn), RESULT_SUCCESS);
  EXPECT_TRUE(meta->overflowed);
  EXPECT_EQ(meta->meta_end, third + 2);
  // Pairs read before the overflow keep their effect: the subject and the attachment count are
  // filled although the parse stopped early.
  EXPECT_STREQ(meta->subject, "Hi");
  EXPECT_EQ(meta->attachment_count, 2);

  // Recipients: length 6 adds none; 60 To pairs add 50. From with another
  // serial keeps the tell's class; with the tell's serial it replaces it.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> list;
  list.push_back({13, {0, 6, 1, 2, 3, 4}});
  // Serials run from 100 to 159. With the limit at 50, the ones kept are 100 to 149, and the key
  // 14 recipient that follows finds the list already full.
  for (uint32_t i = 0; i < 60; i++) list.push_back({13, recipient(1, 100 + i)});
  list.push_back({14, recipient(3, 999)});
  list.push_back({19, recipient(4, 555)});
  auto v = pairs(list, static_cast<uint16_t>(list.size()));
  // Bytes after the last declared pair belong to the body side. The parser stops by the pair
  // count, so meta_end must point at the first of these four.
  v.insert(v.end(), {0x1C, 0x1C, 0x02, 'b'});
  EXPECT_EQ(receive_parse_container_meta(v.data(), v.size(), 4242, meta, &dn), RESULT_SUCCESS);
  EXPECT_EQ(meta->recipient_count, 50);
  // The first slot holds the first full-length recipient, so the 6-byte value before it left no
  // blank entry behind.
  EXPECT_EQ(meta->recipients[0].serial_number, 100u);
  EXPECT_EQ(meta->recipients[49].type, 0);
  EXPECT_EQ(dn, 9);
  EXPECT_EQ(meta->meta_end, v.size() - 4);
  // Same bytes, but the serial passed in now equals the 555 of the key 19 pair, so the class
  // changes from 9 to that pair's 4.
  EXPECT_EQ(receive_parse_container_meta(v.data(), v.size(), 555, meta, &dn), RESULT_SUCCESS);
  EXPECT_EQ(dn, 4);
  // Four bytes hold the count and the first pair's key and length, with none of its value. This is
  // an error, unlike the overflow above, which still succeeded with the pairs it had read.
  EXPECT_EQ(receive_parse_container_meta(v.data(), 4, 555, meta, &dn), RESULT_ERROR);
  receive_meta_free(meta);
}

// ---- Whole receives ----------------------------------------------------------------------

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

// Gives each test a harness of its own, so the database, the stripe store and the request counters
// start fresh and tests may reuse message numbers.
class ReceiveNet : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.start()) << h_.error; }
  // googletest calls this even when SetUp failed, so the harness may be half started here; its
  // stop() checks which parts exist before it ends them.
  void TearDown() override {
    receive_result_free(&result_);
    h_.stop();
  }

  // The guid, locker and timestamp all derive from n, so a different n is a different message. The
  // two To entries and one Cc entry are what the contact counts in the first test rely on.
  OutMessage message(uint32_t n) {
    OutMessage m;
    Harness::guid_of(n, m.guid);
    Harness::locker_of(n, m.locker);
    m.timestamp = 1760000000 + n;
    m.to = {{Harness::kIdentitySn, Harness::kIdentityDn}, {31337, 0}};
    m.cc = {{5150, 3}};
    return m;
  }

  // Without `wire` the message is striped over the nodes first; with it the nodes are left as they
  // are, which tests need after changing the tell or the stripe service. The wallet argument is
  // null, so these receives cannot use the object path.
  CoreResult receive(const OutMessage& m, const std::vector<uint8_t>* wire = nullptr) {
    std::vector<uint8_t> w = wire ? *wire : h_.send(m);
    EXPECT_TRUE(Harness::parse(w, &tell_));
    // The previous receive's strings must be released before the structure is filled again; a test
    // that calls this twice would otherwise leak them.
    receive_result_free(&result_);
    return receive_durable_download(&tell_, &h_.ops, nullptr, &h_.identity, &result_);
  }

  // Sends the message and makes its stripes on `node` (-1: every node) vanish.
  void send_without_stripes(const OutMessage& m, int node, std::vector<uint8_t>* wire) {
    *wire = h_.send(m);
    // Set after the send. The knob hides the stripes without deleting them: setting zeroed knobs
    // later makes the same message available again.
    DownloadServiceKnobs k{};
    k.absent = 1;
    ASSERT_EQ(download_service_set_knobs(h_.stripes, node, &k), RESULT_SUCCESS);
  }

  // A running total over the nodes. Tests that have already received something compare it before
  // and after a call to prove that nothing was requested.
  uint32_t served() {
    uint32_t n = 0;
    for (int i = 0; i < 25; i++) n += download_service_served(h_.stripes, i);
    return n;
  }

  Harness h_;
  TellRecord tell_{};
  ReceiveResult result_{};
};

}  // namespace

TEST_F(ReceiveNet, MessageWithAttachmentIsStoredInTheInbox) {
  OutMessage m = message(1);
  m.body = "Line one\nLine two";
  // The folder part and the reserved characters must not reach the stored name, which is checked
  // below as "reportfinal.pdf".
  m.attachments.push_back({"../../etc/report:final?.pdf", std::vector<uint8_t>(70000, 0x42)});
  ASSERT_EQ(receive(m), RESULT_SUCCESS) << result_.message;
  EXPECT_EQ(result_.stored, 1);
  EXPECT_EQ(result_.objects_fetched, 3);  // two data stripes and parity, body object
  EXPECT_STREQ(result_.subject, "Quarterly figures");
  ASSERT_NE(result_.body, nullptr);
  EXPECT_NE(std::string(result_.body).find("Line two"), std::string::npos);
  EXPECT_EQ(result_.sender_denomination, Harness::kSenderDn);

  EmailRecord e{};
  ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS);
  EXPECT_EQ(e.folder, 0);
  EXPECT_STREQ(e.subject, "Quarterly figures");
  EXPECT_EQ(e.sender_sn, Harness::kSenderSn);
  EXPECT_EQ(e.sent_timestamp, m.timestamp);
  ASSERT_EQ(e.contact_count, 3);
  int to = 0, cc = 0;
  // The conditional yields the variable itself, so the increment lands on `to` or on `cc`.
  for (int i = 0; i < e.contact_count; i++) (e.contacts[i].user_type == EMAIL_CONTACT_TO ? to : cc)++;
  EXPECT_EQ(to, 2);
  EXPECT_EQ(cc, 1);
  email_record_free_body(&e);

  std::vector<AttachmentRecord> rows;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  ASSERT_EQ(rows.size(), 1u);
  // The harness numbers attachments from 10 upward, so the first one has type 10. The receive
  // registers it without fetching its bytes, which is why the row says not downloaded.
  EXPECT_EQ(rows[0].file_type, 10);
  EXPECT_EQ(rows[0].storage_mode, ATTACHMENT_NOT_DOWNLOADED);
  EXPECT_STREQ(rows[0].name, "reportfinal.pdf");
  EXPECT_STREQ(rows[0].extension, "pdf");
  EXPECT_EQ(rows[0].size_bytes, 70000);

  char doc[512];
  ASSERT_EQ(kwix_document_path(m.guid, doc, sizeof doc), 1);
  EXPECT_TRUE(std::filesystem::exists(doc));
  bool downloaded = false;
  ASSERT_EQ(tell_is_downloaded(m.guid, &downloaded), RESULT_SUCCESS);
  EXPECT_TRUE(downloaded);

  // Again: already downloaded, no request, the stored subject.
  const uint32_t before = served();
  ASSERT_EQ(receive(m), RESULT_SUCCESS);
  EXPECT_EQ(result_.stored, 1);
  EXPECT_STREQ(result_.subject, "Quarterly figures");
  EXPECT_EQ(served(), before);
}

TEST_F(ReceiveNet, ClaimHeldElsewhereIsBusy) {
  OutMessage m = message(2);
  auto wire = h_.send(m);
  ASSERT_TRUE(Harness::parse(wire, &tell_));
  // The tell has to be in the database before another owner can claim it.
  ASSERT_EQ(tell_insert(&tell_), RESULT_SUCCESS);
  uint8_t other[16] = {1, 2, 3};
  int state = -1;
  // The claim runs for 600 seconds from now, so it is still live when the receive below tries to
  // take the same tell.
  ASSERT_EQ(tell_try_claim(m.guid, other, time(nullptr), 600, &state), RESULT_SUCCESS);
  ASSERT_EQ(state, TELL_CLAIM_TAKEN);
  EXPECT_EQ(receive(m, &wire), RESULT_BUSY);
  EXPECT_STREQ(result_.message, "This message is already being downloaded");
  EXPECT_EQ(served(), 0u);
}

TEST_F(ReceiveNet, MissingAttachmentEntryLeavesTheTellPending) {
  OutMessage m = message(3);
  m.attachments.push_back({"a.txt", {1, 2, 3}});
  m.attachments.push_back({"b.txt", {4, 5, 6}});
  auto wire = h_.send(m);
  // Drop the last manifest entry: two names, one attachment entry.
  ASSERT_TRUE(Harness::parse(wire, &tell_));
  // The file count, the manifest length (2 entries x 16 bytes = 32) and the actual bytes are
  // changed together, so the tell still parses and the shortage shows up only against the two
  // names in the container.
  wire[TELL_OFF_MANIFEST_FILES] = 2;
  be_put16(wire.data() + TELL_OFF_MANIFEST_LEN, 32);
  // The manifest is the last part of the wire form, so cutting 16 bytes removes exactly the entry
  // for "b.txt".
  wire.resize(wire.size() - 16);
  EXPECT_EQ(receive(m, &wire), RESULT_ERROR);
  EXPECT_STREQ(result_.message, "Attachment manifest incomplete (2 expected, 1 available)");
  EmailRecord e{};
  // The check comes before the message row is written, and the claim is given back, so a later
  // attempt can start from a clean state.
  EXPECT_EQ(email_get(m.guid, &e), RESULT_NOT_FOUND);
  int state = -1;
  int64_t expires = 0;
  ASSERT_EQ(tell_claim_state(m.guid, &state, &expires), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_DL_PENDING);
}

TEST_F(ReceiveNet, GuidOfAnotherSendersMessageIsRefusedAndGivenUp) {
  OutMessage m = message(4);
  EmailRecord other{};
  memcpy(other.email_id, m.guid, 16);
  str_copy_trunc(other.subject, "Mine", sizeof other.subject);
  other.sender_sn = 999;
  other.sender_denomination = 1;
  // A row with the same guid but serial 999 is already stored, while the incoming tell names the
  // harness's sender, 4242. The guid alone must not let one sender overwrite another's message.
  ASSERT_EQ(email_insert(&other), RESULT_SUCCESS);
  EXPECT_EQ(receive(m), EMAIL_RECEIVE_REFUSED);
  EXPECT_EQ(result_.stored, 0);
  EXPECT_EQ(result_.refused, 1);
  char doc[512];
  ASSERT_EQ(kwix_document_path(m.guid, doc, sizeof doc), 1);
  EXPECT_FALSE(std::filesystem::exists(doc));
  EmailRecord e{};
  ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS);
  EXPECT_EQ(e.sender_sn, 999u);  // untouched
  email_record_free_body(&e);
  // A refusal is final. Trying again would meet the same stored row, so the tell must not stay
  // pending.
  EXPECT_TRUE(tell_is_terminal(m.guid));
}

TEST_F(ReceiveNet, VanishedStripesAreUnavailable) {
  OutMessage m = message(5);
  std::vector<uint8_t> wire;
  ASSERT_NO_FATAL_FAILURE(send_without_stripes(m, -1, &wire));
  EXPECT_EQ(receive(m, &wire), RESULT_NOT_FOUND);
  // The receive only reports that the servers no longer hold the message. Ending the tell is left
  // to the caller, which here is the harness's callback.
  EXPECT_EQ(result_.unavailable, 1);
  EXPECT_NE(result_.message[0], '\0');
  // The harness's callback gives it up at once.
  Harness::on_new_mail(&tell_, &h_);
  EXPECT_EQ(h_.unavailable.load(), 1);
  EXPECT_TRUE(tell_is_terminal(m.guid));
}

TEST_F(ReceiveNet, OneLostStripeIsRebuiltAndNoIdentityIsRefused) {
  OutMessage m = message(6);
  std::vector<uint8_t> wire;
  ASSERT_NO_FATAL_FAILURE(send_without_stripes(m, Harness::data_node(0), &wire));
  ASSERT_TRUE(Harness::parse(wire, &tell_));
  ReceiveResult r{};
  // A missing identity is a local problem. `unavailable` must stay 0, because the callback gives a
  // tell up when it is set; the successful receive below also shows that this refusal leaves no
  // claim behind.
  EXPECT_EQ(receive_durable_download(&tell_, &h_.ops, nullptr, nullptr, &r), RESULT_NOT_FOUND);
  EXPECT_STREQ(r.message, "No Mail identity key available for download");
  EXPECT_EQ(r.unavailable, 0);
  receive_result_free(&r);
  ASSERT_EQ(receive(m, &wire), RESULT_SUCCESS) << result_.message;
  // Node 2 held data stripe 0. The other data stripe and the parity are enough to restore it.
  EXPECT_EQ(result_.stripes_rebuilt, 1);
}

TEST_F(ReceiveNet, RetryAfterAPartialStoreRegistersTheAttachments) {
  OutMessage m = message(7);
  m.attachments.push_back({"a.txt", {1, 2, 3}});
  auto wire = h_.send(m);
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(ombrix_db_handle(),
                         "CREATE TRIGGER block_att BEFORE INSERT ON ombrix_attachments "
                         "BEGIN SELECT RAISE(ABORT, 'blocked'); END",
                         nullptr, nullptr, &error),
            SQLITE_OK)
      << (error ? error : "");
  // The trigger aborts inserts into the attachment table alone, so the message row is written and
  // the receive then fails on the attachment.
  EXPECT_EQ(receive(m, &wire), RESULT_ERROR);
  EXPECT_STREQ(result_.message, "One or more attachment records could not be stored");
  EmailRecord e{};
  ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS);  // the message row stays
  email_record_free_body(&e);
  ASSERT_EQ(sqlite3_exec(ombrix_db_handle(), "DROP TRIGGER block_att", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(receive(m, &wire), RESULT_SUCCESS) << result_.message;
  std::vector<AttachmentRecord> rows;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  // The retry has to fill in the missing attachment row and reuse the message row it finds: one of
  // each, with no duplicates.
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(email_count_folder(0), 1);
}

namespace {

// An object path serving the message's objects by file type.
std::vector<uint8_t> g_objects[16];
int g_object_calls = 0;
int g_durable_fetches = 0;  // fetches asked to leave a file that is kept
// Stands in for the real object fetcher. It picks the bytes by the entry's file type alone and
// ignores the tell and the object id; an empty slot means the object is not held.
CoreResult serve_object(const TellRecord*, const ObjectManifestEntry* entry, const char* wallet, const char* out_path,
                        bool scratch, int* fetched, int*, char* message, size_t message_size) {
  g_object_calls++;
  if (!scratch) g_durable_fetches++;
  // The range check must come before the lookup, since the table has 16 slots and the file type
  // comes from the manifest.
  if (wallet == nullptr || entry->file_type >= 16 || g_objects[entry->file_type].empty()) {
    str_copy_trunc(message, "Object not held", message_size);
    return RESULT_NOT_FOUND;
  }
  if (!test_write_file(out_path, g_objects[entry->file_type])) return RESULT_FILE_ERROR;
  if (fetched != nullptr) (*fetched)++;
  return RESULT_SUCCESS;
}

// The tell's wire form with its manifest replaced by a revised one.
std::vector<uint8_t> with_revised_manifest(std::vector<uint8_t> wire, const OutMessage& m) {
  // The manifest starts right after the fixed head and the server entries, so cutting the wire
  // form here drops the old manifest and keeps the rest.
  const size_t head = TELL_HEAD_SIZE + wire[TELL_OFF_SERVER_COUNT] * TELL_SERVER_ENTRY_SIZE;
  wire.resize(head);
  const uint8_t types[2] = {TELL_FILE_TYPE_BODY, 10};
  for (uint8_t type : types) {
    ObjectManifestEntry e{};
    e.file_type = type;
    e.flags = type == TELL_FILE_TYPE_BODY ? TELL_ENTRY_FLAG_BODY : 0;
    e.storage_protocol = 1;
    e.hash_algorithm = 1;
    memcpy(e.object_id, m.guid, 16);
    e.generation = 1;
    // Sizes are taken from g_objects, so a test must fill the table before it calls this function.
    e.size_bytes = g_objects[type].size();
    uint8_t out[OBJECT_MANIFEST_ENTRY_SIZE];
    EXPECT_EQ(object_manifest_entry_encode(&e, out), RESULT_SUCCESS);
    wire.insert(wire.end(), out, out + OBJECT_MANIFEST_ENTRY_SIZE);
  }
  wire[TELL_OFF_MANIFEST_FILES] = 2;
  wire[TELL_OFF_MANIFEST_ENTRY] = TELL_LONG_ENTRY_SIZE;
  be_put16(wire.data() + TELL_OFF_MANIFEST_LEN, 2 * TELL_LONG_ENTRY_SIZE);
  return wire;
}

}  // namespace

TEST_F(ReceiveNet, RevisedManifestUsesTheObjectPathOnly) {
  OutMessage m = message(8);
  m.attachments.push_back({"plan.txt", std::vector<uint8_t>(900, 'p')});
  auto wire = h_.send(m);
  // The body object is the whole container, not just the text, because the receive reads the
  // subject and the attachment names from it.
  g_objects[TELL_FILE_TYPE_BODY] = Harness::container(m);
  g_objects[10] = m.attachments[0].second;
  wire = with_revised_manifest(wire, m);
  ASSERT_TRUE(Harness::parse(wire, &tell_));
  ASSERT_TRUE(tell_has_long_manifest(&tell_));

  // Without the Mail wallet path the object path cannot run.
  receive_set_object_fetcher(&serve_object);
  ReceiveResult r{};
  EXPECT_EQ(receive_durable_download(&tell_, &h_.ops, nullptr, &h_.identity, &r), RESULT_NOT_FOUND);
  EXPECT_STREQ(r.message, "The Mail wallet path is unavailable for object download");
  // A missing wallet path says nothing about whether the servers hold the message, so it must not
  // count as unavailable.
  EXPECT_EQ(r.unavailable, 0);
  receive_result_free(&r);

  const uint32_t before = served();
  g_durable_fetches = 0;
  // An EXPECT rather than an ASSERT, so that a failure still reaches the next line and the
  // process-wide fetcher is not left in place for later tests.
  EXPECT_EQ(receive_durable_download(&tell_, &h_.ops, "/wallets/Mail", &h_.identity, &r), RESULT_SUCCESS) << r.message;
  receive_set_object_fetcher(nullptr);
  // The manifest lists two objects but only the body is fetched; the attachment gets its row, with
  // the size of 900 bytes, and no download.
  EXPECT_EQ(r.objects_fetched, 1);
  EXPECT_EQ(g_durable_fetches, 0);  // the rebuilt body is read back and removed: no sync asked
  EXPECT_EQ(served(), before);      // no stripe was asked for
  EXPECT_STREQ(r.subject, "Quarterly figures");
  receive_result_free(&r);
  std::vector<AttachmentRecord> rows;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].size_bytes, 900);
  // The table is global, so bytes left here could be served to a later test.
  for (auto& o : g_objects) o.clear();
}

TEST_F(ReceiveNet, SharedSecretBodyIsANoticeAndNotKept) {
  OutMessage m = message(9);
  std::vector<uint8_t> bytes;
  {
    KwixOutgoingMessage out{};
    out.guid = m.guid;
    out.subject = "Sealed";
    out.body = "ciphertext";
    out.shared_secret = 1;
    // The encoder allocates this buffer and the caller must release it with free(), so the bytes
    // are copied into the vector first.
    uint8_t* b = nullptr;
    size_t n = 0;
    ASSERT_EQ(kwix_encode_wire_body(&out, &b, &n), RESULT_SUCCESS);
    bytes.assign(b, b + n);
    free(b);
  }
  // Served through the object path as the body of a short manifest.
  auto wire = h_.send(m);
  g_objects[TELL_FILE_TYPE_BODY] = bytes;
  ASSERT_TRUE(Harness::parse(wire, &tell_));
  // The parsed tell still describes the harness's plain container. Its body entry keeps the size
  // as 8 big-endian bytes at offset 4, which must match the object that is now served.
  be_put64(tell_.short_manifest[0] + 4, bytes.size());
  // Turns the checksum request off: the entry's CRC was computed over the plain container and
  // cannot match the replaced bytes.
  tell_.manifest_flags = 0;
  receive_set_object_fetcher(&serve_object);
  ReceiveResult r{};
  EXPECT_EQ(receive_durable_download(&tell_, &h_.ops, "/wallets/Mail", &h_.identity, &r), RESULT_SUCCESS) << r.message;
  receive_set_object_fetcher(nullptr);
  ASSERT_NE(r.body, nullptr);
  // The stripe nodes still hold the plain body, so getting the notice also proves that the body
  // came through the object path.
  EXPECT_STREQ(r.body, RECEIVE_TEXT_ENCRYPTED_BODY);
  receive_result_free(&r);
  char doc[512];
  ASSERT_EQ(kwix_document_path(m.guid, doc, sizeof doc), 1);
  EXPECT_FALSE(std::filesystem::exists(doc));
  for (auto& o : g_objects) o.clear();
}

#ifdef OMBRIX_FAILPOINTS
namespace {

constexpr int kChildTimeoutMs = 120000;

std::string hex_of(const void* bytes, size_t length) {
  // One extra character leaves room for the terminator the encoder writes; the resize then removes
  // it. Three bytes need 7 characters and give a string of 6.
  std::string text(2 * length + 1, '\0');
  hex_encode_lower(bytes, length, text.data());
  text.resize(2 * length);
  return text;
}

// Expects an even number of valid hex digits, as hex_of makes them; the decoder's result is not
// checked.
std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  hex_decode(hex.c_str(), out.data(), out.size());
  return out;
}

// The harness's network as a child's SimNet::attach() reads it.
std::string world_of(const Testnet* net) {
  // Gives the address, a space, then the node ports separated by commas, in node order.
  std::string text = testnet_address(net);
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) text += (i == 0 ? ' ' : ',') + std::to_string(testnet_node_port(net, i));
  return text;
}

// The download of one tell in a process of its own, set up as the harness
// sets up the test's, ending at a file-system failpoint or a receive one.
// Args: data folder, network, the tell's wire form (hex), the identity coin
// (hex), the file-system point, the receive point (either may be empty).
TEST_CHILD(ReceiveStoppedAt) {
  // Setup failures return different small codes, so the parent's message shows which step stopped
  // the child.
  if (args.size() != 6) return 2;
  const std::string& dir = args[0];
  platform_set_data_dir(dir.c_str());
  // Both folder settings are needed: documents follow the path service's folder, not the
  // platform's, and the parent looks for them under its own.
  paths_data_dir_override(dir.c_str());
  if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) return 10;
  SimNetConfig config;
  config.quiet_echo_times = false;
  SimNet attached;
  if (attached.attach(args[1], config) != RESULT_SUCCESS) return 11;
  wallet_gate_set_session_hooks(&kTestPlainWallet);
  TellRecord tell{};
  if (!Harness::parse(bytes_of(args[2]), &tell)) return 12;
  EncryptionKeyCoin identity{};
  // The coin arrives as the raw bytes of its structure, so the length must match exactly before it
  // is decoded over the variable.
  if (args[3].size() != 2 * sizeof identity) return 13;
  hex_decode(args[3].c_str(), reinterpret_cast<uint8_t*>(&identity), sizeof identity);
  if (!args[4].empty()) fs_failpoint_arm(args[4].c_str(), 1);
  if (!args[5].empty()) test_child_stop_at(receive_test_set_failpoint, args[5].c_str());
  ReceiveResult r{};
  const CoreResult rc = receive_durable_download(&tell, attached.ops(), nullptr, &identity, &r);
  // Getting here means the failpoint never fired. The exit code 0 then fails the parent's check,
  // and this line appears in its output.
  printf("the receive ended (%d: %s) without reaching its failpoint\n", (int)rc, r.message);
  receive_result_free(&r);
  return 0;
}

}  // namespace

// A receive killed while the document is saved (temporary file synced but
// not renamed; renamed, folder not synced) has written no message row yet;
// one killed after the row (document durable, tell not marked) has its
// document in place. Either way the tell stays undownloaded. After the
// restart, with every stripe node down, nothing is lost and the tell stays;
// with the nodes up, the message is stored and marked downloaded once.
TEST_F(ReceiveNet, KilledBeforeTheDocumentIsDurableIsReceivedOnceLater) {
  // Exactly one of the two points is set in each case, and the test uses whichever it is to choose
  // the expected exit code and row state.
  struct Case {
    const char* fs_point;       // or
    const char* receive_point;  // where the child dies
  } cases[] = {{FS_FAILPOINT_SHARED_BEFORE_RENAME, nullptr},
               {FS_FAILPOINT_SHARED_BEFORE_FOLDER_SYNC, nullptr},
               {nullptr, RECEIVE_FAILPOINT_ROW_STORED}};
  // All three cases share one harness and one database, so each needs its own guid: 40, 41 and 42.
  // The final folder count of 3 depends on that.
  uint32_t n = 40;
  for (const Case& c : cases) {
    const std::string where = c.fs_point != nullptr ? c.fs_point : c.receive_point;
    OutMessage m = message(n++);
    m.body = "Body of " + where;
    const std::vector<uint8_t> wire = h_.send(m);
    ASSERT_TRUE(Harness::parse(wire, &tell_));
    ASSERT_EQ(tell_insert(&tell_), RESULT_SUCCESS);
    char doc[512];
    ASSERT_EQ(kwix_document_path(m.guid, doc, sizeof doc), 1);

    std::string output;
    const int rc = test_child_run(
        "ReceiveStoppedAt",
        {h_.dir, world_of(h_.net), hex_of(wire.data(), wire.size()), hex_of(&h_.identity, sizeof h_.identity),
         c.fs_point ? c.fs_point : "", c.receive_point ? c.receive_point : ""},
        kChildTimeoutMs, &output);
    const std::string ended =
        "the receive child (to end at " + where + "): " + test_child_result_text(rc, kChildTimeoutMs) + "\n" + output;
    ASSERT_TRUE(rc >= 0 && rc < 128) << ended;
    EXPECT_EQ(rc, c.fs_point != nullptr ? int{FS_FAILPOINT_EXIT_CODE} : int{TEST_CHILD_STOPPED}) << ended;

    // The restart; the dead download's lease runs out.
    ASSERT_EQ(sqlite3_exec(ombrix_db_handle(), "UPDATE ombrix_received_tells SET download_claim_expires_at = 0",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Starts as true, so the check below passes only if the query really wrote false.
    bool downloaded = true;
    ASSERT_EQ(tell_is_downloaded(m.guid, &downloaded), RESULT_SUCCESS);
    EXPECT_FALSE(downloaded) << where;
    EmailRecord e{};
    // False for the two file-system points and true for the row point. The offline attempt below
    // must leave this unchanged, neither adding the row nor removing it.
    const bool row_before = email_get(m.guid, &e) == RESULT_SUCCESS;
    email_record_free_body(&e);
    // The document is durable before its row is written.
    EXPECT_EQ(row_before, c.receive_point != nullptr) << where;
    if (c.receive_point != nullptr) {
      EXPECT_TRUE(std::filesystem::exists(doc)) << where;
    }

    // Offline twin: every stripe node down.
    DownloadServiceKnobs down{};
    down.absent = 1;
    ASSERT_EQ(download_service_set_knobs(h_.stripes, -1, &down), RESULT_SUCCESS);
    EXPECT_NE(receive(m, &wire), RESULT_SUCCESS) << where;
    EXPECT_EQ(result_.stored, 0) << where;
    ASSERT_EQ(tell_is_downloaded(m.guid, &downloaded), RESULT_SUCCESS);
    EXPECT_FALSE(downloaded) << where;
    // A failed attempt alone must not end the tell, even with every node answering that the
    // stripes are absent; otherwise the receive that follows could not succeed.
    EXPECT_FALSE(tell_is_terminal(m.guid)) << where;
    EXPECT_EQ(email_get(m.guid, &e) == RESULT_SUCCESS, row_before) << where;
    email_record_free_body(&e);

    // The nodes back: received and marked once.
    DownloadServiceKnobs up{};
    // Zeroed knobs make the stripes sent at the top of the loop visible again; nothing is sent a
    // second time.
    ASSERT_EQ(download_service_set_knobs(h_.stripes, -1, &up), RESULT_SUCCESS);
    ASSERT_EQ(receive(m, &wire), RESULT_SUCCESS) << where << ": " << result_.message;
    EXPECT_EQ(result_.stored, 1) << where;
    ASSERT_EQ(tell_is_downloaded(m.guid, &downloaded), RESULT_SUCCESS);
    EXPECT_TRUE(downloaded) << where;
    ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS) << where;
    EXPECT_NE(std::string(e.body).find(m.body), std::string::npos) << where;
    email_record_free_body(&e);
    const std::string kept = test_read_file(doc);  // the whole container: meta, then the body
    EXPECT_GT(kept.size(), m.body.size()) << where;
    // Compares the tail of the file with the body. The min keeps the start offset from wrapping
    // below zero when the file is shorter than the body, so that case fails as a mismatch instead
    // of throwing.
    EXPECT_EQ(kept.substr(kept.size() - std::min(kept.size(), m.body.size())), m.body) << where;
    const uint32_t before = served();
    ASSERT_EQ(receive(m, &wire), RESULT_SUCCESS) << where;  // already downloaded: nothing fetched again
    EXPECT_EQ(served(), before) << where;
  }
  // One row per case: resuming after the kill reused a row that was already written instead of
  // adding another.
  EXPECT_EQ(email_count_folder(0), 3);
}
#endif  // OMBRIX_FAILPOINTS
