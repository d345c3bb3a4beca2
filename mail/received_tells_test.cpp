/*
 * Exercises storing, claiming, giving up, trashing and listing of received tells against the
 * database of the MailDbTest fixture. Records built by make_tell and with_manifest go through the
 * calls under test, and col then reads single columns back, so the stored row is checked as well
 * as the return code. Claim and failure times are small numbers passed as arguments, which lets a
 * test land exactly on a lease or age limit without waiting. The lease takeover also needs a
 * second process: ClaimTakeover opens the same data folder, and a ready signal and a marker file
 * keep the two processes in step.
 */
#include "mail/received_tells.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "mail/emails.h"
#include "mail/mail_test_support.h"
#include "mail/tell_query.h"
#include "mail/tell_test_support.h"
#include "testing/process_test_support.h"

namespace {

// The same n gives the same GUID, so a second make_tell(1) acts as a re-announcement of the first.
// The manifest version and length stay 0, so the tell counts as having no manifest even though a
// file count and one entry are filled in. Tests that need a real manifest call with_manifest
// afterwards.
std::unique_ptr<TellRecord> make_tell(uint32_t n, uint32_t timestamp = 1000) {
  auto t = std::make_unique<TellRecord>();
  memset(t.get(), 0, sizeof(TellRecord));
  mailtest::guid_of(static_cast<int>(n), t->file_guid);
  t->locker_code[0] = 0x44;
  t->sender_sn = 777;
  t->sender_denomination = 1;
  t->timestamp = timestamp;
  t->total_file_size = 5000;
  t->purpose = TELL_PURPOSE_NONE;
  t->manifest_entry_size = 16;
  t->manifest_file_count = 1;
  t->short_manifest[0][0] = 1;
  t->short_manifest[0][1] = 1;
  return t;
}

// Sets the version and a length that agrees with the count, 16 bytes per entry, so that the
// manifest is valid. The first byte of each entry differs: three files give 1, 11 and 12 and a
// length of 48, which lets a read-back tell the entries apart.
void with_manifest(TellRecord* t, uint8_t files) {
  t->manifest_version = 1;
  t->manifest_entry_size = 16;
  t->manifest_file_count = files;
  t->manifest_len = static_cast<uint16_t>(files * 16);
  for (int i = 0; i < files; i++) t->short_manifest[i][0] = static_cast<uint8_t>(i == 0 ? 1 : 10 + i);
}

// Only the first byte is set and the rest are zero; the tests need nothing more than two tokens
// that differ.
const uint8_t kTokenA[16] = {0xA};
const uint8_t kTokenB[16] = {0xB};

// Used by both processes: the child limits its wait for the marker file with it, and the parent
// limits its waits for the ready signal and for the child's exit.
constexpr int kChildTimeoutMs = 60000;

// The second process of the lease takeover (args: data folder, tell guid in
// hex, the file whose appearance says the first process has tried its stale
// finish): takes the claim over at exactly its expiry, says so, and once the
// first process is done finishes the download.
TEST_CHILD(ClaimTakeover) {
  // Each failure has its own exit code, and the parent adds the output file to its failure
  // message, so a failed run shows which step stopped.
  if (args.size() != 3) return 2;
  uint8_t guid[16];
  hex_decode(args[1].c_str(), guid, sizeof guid);
  platform_set_data_dir(args[0].c_str());
  if (ombrix_db_open(args[0].c_str(), nullptr, 0) != RESULT_SUCCESS) return 10;
  int s = -1;
  // The parent claimed at 1000 for 60 s, so the lease ends at 1060. At 1059 it is still live and
  // the call succeeds with state HELD; at 1060 the same call takes the claim. The expiry second
  // itself therefore no longer belongs to the old holder.
  if (tell_try_claim(guid, kTokenB, 1059, 60, &s) != RESULT_SUCCESS || s != TELL_CLAIM_HELD) {
    printf("at 1059 the claim was not held by the first process (state %d)\n", s);
    return 11;
  }
  if (tell_try_claim(guid, kTokenB, 1060, 60, &s) != RESULT_SUCCESS || s != TELL_CLAIM_TAKEN) {
    printf("at 1060 the claim was not taken over (state %d)\n", s);
    return 12;
  }
  // Must come after the takeover, because the parent starts its stale calls as soon as it sees
  // this signal.
  test_child_ready();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
  // Polls for the marker file instead of finishing at once, so that the parent's late calls meet a
  // claim that is taken over but not yet finished. The deadline keeps the child from waiting
  // forever if the parent stops early.
  while (!std::filesystem::exists(args[2])) {
    if (std::chrono::steady_clock::now() >= until) {
      printf("the first process did not try its stale finish within %d s\n", kChildTimeoutMs / 1000);
      return 14;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (tell_finish_claim(guid, kTokenB, true) != RESULT_SUCCESS) {
    printf("the finish of the taken-over claim failed\n");
    return 15;
  }
  ombrix_db_close();
  return 0;
}

class ReceivedTells : public mailtest::MailDbTest {
 protected:
  // The column text goes into the SELECT unchanged, so an expression works as well as a name: the
  // tests also pass "COUNT(*)" and "download_claim_token IS NULL".
  int64_t col(const TellRecord& t, const char* column) {
    char hex[33];
    hex_encode_upper(t.file_guid, 16, hex);
    return scalar(std::string("SELECT ") + column + " FROM ombrix_received_tells WHERE file_guid = x'" + hex + "'");
  }
};

}  // namespace

TEST_F(ReceivedTells, InsertTwiceKeepsOneRowAndTheLargerTimestamp) {
  auto t = make_tell(1, 1000);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  // An older timestamp must not move the stored one back: 900 leaves 1000 in place, while 1100
  // replaces it. Both calls still report success.
  t->timestamp = 900;
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "timestamp"), 1000);
  t->timestamp = 1100;
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "timestamp"), 1100);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_received_tells"), 1);
}

TEST_F(ReceivedTells, ReannouncementReopensOnlyUnclaimedSingleFileRows) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  // Marks the row downloaded without any claim, so the reopening below starts from a finished row
  // that no one holds.
  ASSERT_EQ(tell_mark_downloaded(t->file_guid), RESULT_SUCCESS);
  auto plain = make_tell(1, 2000);  // no manifest: a downloaded row stays as it is
  plain->total_file_size = 9;
  ASSERT_EQ(tell_insert(plain.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "downloaded"), 1);
  EXPECT_EQ(col(*t, "total_file_size"), 5000);

  auto three = make_tell(1, 2000);
  with_manifest(three.get(), 3);
  ASSERT_EQ(tell_insert(three.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "downloaded"), 0);
  EXPECT_EQ(col(*t, "download_state"), TELL_DL_PENDING);
  EXPECT_EQ(col(*t, "manifest_file_count"), 3);

  // The same re-announcement while claimed changes neither flag.
  auto u = make_tell(2);
  ASSERT_EQ(tell_insert(u.get()), RESULT_SUCCESS);
  int state = -1;
  ASSERT_EQ(tell_try_claim(u->file_guid, kTokenA, 100, 60, &state), RESULT_SUCCESS);
  ASSERT_EQ(state, TELL_CLAIM_TAKEN);
  auto u3 = make_tell(2);
  with_manifest(u3.get(), 3);
  ASSERT_EQ(tell_insert(u3.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*u, "download_state"), TELL_DL_CLAIMED);
}

TEST_F(ReceivedTells, ReannouncementFromAnotherSenderOrForOwnMailIsIgnored) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  // The later timestamp, 5000, would show up in the row if any part of this announcement were
  // merged. An ignored tell still returns success, so only the unchanged columns and the warning
  // reveal the refusal.
  auto other = make_tell(1, 5000);
  other->sender_sn = 999;
  other->locker_code[0] = 0x55;
  LogCapture log;
  ASSERT_EQ(tell_insert(other.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "sender_sn"), 777);
  EXPECT_EQ(col(*t, "timestamp"), 1000);
  EXPECT_TRUE(log.contains("does not match the stored sender", LOG_WARN));
  other->sender_sn = 777;
  other->sender_denomination = 2;  // same serial, another class
  ASSERT_EQ(tell_insert(other.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "timestamp"), 1000);

  // A message in Sent with the tell's GUID marks it as the user's own mail. The insert then
  // succeeds without creating a row, which is why the count is checked.
  auto sent = make_tell(7);
  EmailRecord mail{};
  memcpy(mail.email_id, sent->file_guid, 16);
  snprintf(mail.subject, sizeof mail.subject, "mine");
  mail.folder = MAIL_FOLDER_SENT;
  ASSERT_EQ(email_insert(&mail), RESULT_SUCCESS);
  ASSERT_EQ(tell_insert(sent.get()), RESULT_SUCCESS);
  EXPECT_EQ(col(*sent, "COUNT(*)"), 0);
}

TEST_F(ReceivedTells, StoredTellReadsBackWithServersAndManifest) {
  auto t = make_tell(1);
  with_manifest(t.get(), 2);
  t->server_count = 3;
  auto node = telltest::node_entry(0, 0, 14);
  tell_server_entry_decode(node.data(), &t->servers[0], nullptr, nullptr);
  auto server = telltest::node_entry(1, 1, 0x21);
  server[3] = 1;
  server[4] = 5;
  be_put32(&server[5], 123456);
  server[25] = 9;
  tell_server_entry_decode(server.data(), &t->servers[1], nullptr, nullptr);
  // This entry is not decoded but set up by hand as refused. On reading, the stripe value has to
  // come from the stored raw bytes being refused again.
  t->servers[2].stripe_index = TELL_STRIPE_REFUSED;
  t->servers[2].raw[3] = 7;
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);

  auto back = std::make_unique<TellRecord>();
  ASSERT_EQ(tell_get_by_guid(t->file_guid, back.get()), RESULT_SUCCESS);
  EXPECT_EQ(back->server_count, 3);
  EXPECT_EQ(back->servers[0].server, 14);
  EXPECT_EQ(back->servers[1].kind, TELL_ENTRY_KIND_SERVER);
  EXPECT_EQ(back->servers[1].identity[0], 5);
  EXPECT_EQ(memcmp(back->servers[1].raw, server.data(), 32), 0);
  EXPECT_EQ(back->servers[2].stripe_index, TELL_STRIPE_REFUSED);
  // Of the three entries only the first counts as a data stripe; the second, of the other stripe
  // type, and the refused one are left out.
  EXPECT_EQ(tell_data_stripe_count(back.get()), 1);
  EXPECT_TRUE(tell_has_short_manifest(back.get()));
  EXPECT_EQ(back->short_manifest[1][0], 11);
  EXPECT_EQ(memcmp(back->locker_code, t->locker_code, 16), 0);
  uint8_t missing[16] = {1, 2, 3};
  EXPECT_EQ(tell_get_by_guid(missing, back.get()), RESULT_NOT_FOUND);
}

TEST_F(ReceivedTells, OlderRowsReadAsBefore) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  // Replaces the stored list with objects that have no "raw", so the reader must fall back to
  // stripe, type and server. The UPDATE has no WHERE clause and relies on the table holding a
  // single row.
  exec(
      "UPDATE ombrix_received_tells SET server_list_json = '[{\"stripe\":0,\"type\":1,\"server\":14},"
      "{\"type\":0,\"server\":3},{}]', manifest_version = 2, manifest_file_count = 1, manifest_entry_size = 16, "
      "manifest_len = 16, manifest_blob = zeroblob(16)");
  auto back = std::make_unique<TellRecord>();
  ASSERT_EQ(tell_get_by_guid(t->file_guid, back.get()), RESULT_SUCCESS);
  ASSERT_EQ(back->server_count, 1);  // the objects without a stripe are skipped
  EXPECT_EQ(back->servers[0].kind, TELL_ENTRY_KIND_NODE);
  EXPECT_EQ(back->servers[0].stripe_type, TELL_STRIPE_PARITY);
  EXPECT_EQ(back->servers[0].server, 14);
  EXPECT_EQ(back->manifest_version, 1);  // 2 reads as 1

  // A legacy row (no manifest) keeps its synthesized body entry.
  exec(
      "UPDATE ombrix_received_tells SET manifest_version = 0, manifest_file_count = 0, manifest_entry_size = 0, "
      "manifest_len = 0, manifest_blob = NULL");
  ASSERT_EQ(tell_get_by_guid(t->file_guid, back.get()), RESULT_SUCCESS);
  uint8_t body[16];
  ASSERT_TRUE(tell_find_body_entry(back.get(), body));
  // The size in the synthesized entry is big-endian from byte 4 and comes from the tell's
  // total_file_size, which make_tell set to 5000.
  EXPECT_EQ(be_get64(body + 4), 5000u);
}

TEST_F(ReceivedTells, ClaimLeaseInOneProcess) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  int state = -1;
  EXPECT_EQ(tell_try_claim(t->file_guid, kTokenA, -1, 60, &state), RESULT_INVALID_PARAM);
  EXPECT_EQ(tell_try_claim(t->file_guid, kTokenA, 1, 0, &state), RESULT_INVALID_PARAM);
  // INT64_MAX - 5 plus 10 does not fit in 64 bits, so the claim is refused before an expiry can
  // wrap round.
  EXPECT_EQ(tell_try_claim(t->file_guid, kTokenA, INT64_MAX - 5, 10, &state), RESULT_INVALID_PARAM);
  ASSERT_EQ(tell_try_claim(t->file_guid, kTokenA, 100, 10, &state), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_CLAIM_TAKEN);
  ASSERT_EQ(tell_try_claim(t->file_guid, kTokenB, 109, 10, &state), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_CLAIM_HELD);

  TellRecord* pending = nullptr;
  int count = -1;
  ASSERT_EQ(tell_get_pending(109, &pending, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(tell_get_pending(110, &pending, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 1);  // an expired claim is pending again
  tell_list_free(pending);

  // The new expiry is counted from the time passed in, not added to the old one: 105 + 10 gives
  // 115, where extending the earlier 110 would give 120.
  EXPECT_EQ(tell_extend_claim(t->file_guid, kTokenA, 105, 10), RESULT_SUCCESS);
  int64_t expires = 0;
  ASSERT_EQ(tell_claim_state(t->file_guid, &state, &expires), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_DL_CLAIMED);
  EXPECT_EQ(expires, 115);
  // Finishing needs the token that holds the claim. Token B only saw HELD, so its release is
  // refused and the row stays claimed for A, whose own release then clears both token and expiry.
  EXPECT_EQ(tell_finish_claim(t->file_guid, kTokenB, false), RESULT_BUSY);  // not ours
  EXPECT_EQ(tell_finish_claim(t->file_guid, kTokenA, false), RESULT_SUCCESS);
  ASSERT_EQ(tell_claim_state(t->file_guid, &state, &expires), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_DL_PENDING);
  EXPECT_EQ(expires, 0);
  EXPECT_EQ(col(*t, "download_claim_token IS NULL"), 1);

  ASSERT_EQ(tell_try_claim(t->file_guid, kTokenB, 200, 10, &state), RESULT_SUCCESS);
  ASSERT_EQ(tell_finish_claim(t->file_guid, kTokenB, true), RESULT_SUCCESS);
  ASSERT_EQ(tell_try_claim(t->file_guid, kTokenA, 300, 10, &state), RESULT_SUCCESS);
  EXPECT_EQ(state, TELL_CLAIM_ALREADY_DOWNLOADED);
  EXPECT_EQ(tell_finish_claim(t->file_guid, kTokenA, true), RESULT_SUCCESS);  // downloaded anyway
  uint8_t missing[16] = {9};
  EXPECT_EQ(tell_try_claim(missing, kTokenA, 1, 1, &state), RESULT_NOT_FOUND);
}

// Two processes on one database file: the second takes the claim over at
// exactly the expiry, and the first's late renew and finish are refused.
TEST_F(ReceivedTells, LeaseTakeoverAcrossProcesses) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  int state = -1;
  ASSERT_EQ(tell_try_claim(t->file_guid, kTokenA, 1000, 60, &state), RESULT_SUCCESS);
  ASSERT_EQ(state, TELL_CLAIM_TAKEN);

  char guid[33];
  hex_encode_lower(t->file_guid, 16, guid);
  const std::string output = dir_ + "/takeover.out", go = dir_ + "/stale-finish-tried";
  int ready_fd = -1;
  const pid_t pid = test_child_start_signalling("ClaimTakeover", {dir_, guid, go}, output, &ready_fd);
  ASSERT_GT(pid, 0) << "the second process did not start";
  ASSERT_TRUE(test_child_wait_ready(pid, ready_fd, kChildTimeoutMs))
      << "the second process did not take the claim over within " << kChildTimeoutMs / 1000 << " s\n"
      << test_read_file(output);
  EXPECT_EQ(tell_extend_claim(t->file_guid, kTokenA, 1061, 60), RESULT_NOT_FOUND);
  EXPECT_EQ(tell_finish_claim(t->file_guid, kTokenA, true), RESULT_BUSY);  // stale: refused
  EXPECT_EQ(col(*t, "downloaded"), 0);
  // Written only after the stale calls and the check that the row is not downloaded. If the child
  // could finish earlier, A's finish would return success, because a tell that is already
  // downloaded counts as finished for any token.
  ASSERT_TRUE(test_write_file(go, "tried"));
  const int rc = test_program_wait(pid, kChildTimeoutMs);
  ASSERT_EQ(rc, 0) << "the second process: " << test_child_result_text(rc, kChildTimeoutMs) << "\n"
                   << test_read_file(output);
  EXPECT_EQ(col(*t, "downloaded"), 1);
  EXPECT_EQ(col(*t, "download_state"), TELL_DL_DOWNLOADED);
}

TEST_F(ReceivedTells, FailedAttemptsGiveUpAndReset) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  bool gave_up = true;
  // Attempts 1 to 7, at 1001 to 1007, stay below the limit of 8; the eighth reaches it. The 99
  // seconds since the first attempt are far under the age cap, so the count alone decides. gave_up
  // starts as true to show that the call clears it.
  for (int i = 1; i <= 7; i++) {
    ASSERT_EQ(tell_record_failed_attempt(t->file_guid, 8, 86400, 1000 + i, &gave_up), RESULT_SUCCESS);
    EXPECT_FALSE(gave_up) << i;
  }
  ASSERT_EQ(tell_record_failed_attempt(t->file_guid, 8, 86400, 1100, &gave_up), RESULT_SUCCESS);
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(col(*t, "download_state"), TELL_DL_FAILED);
  EXPECT_TRUE(tell_is_terminal(t->file_guid));
  int attempts = 0;
  int64_t first = 0;
  ASSERT_EQ(tell_get_attempts(t->file_guid, &attempts, &first), RESULT_SUCCESS);
  EXPECT_EQ(attempts, 8);
  EXPECT_EQ(first, 1001);
  ASSERT_EQ(tell_reset_failure(t->file_guid), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "download_state"), TELL_DL_PENDING);
  EXPECT_FALSE(tell_is_terminal(t->file_guid));
  EXPECT_EQ(tell_reset_failure(t->file_guid), RESULT_NOT_FOUND);

  // Age cap: a first attempt a day ago gives up at the next call.
  ASSERT_EQ(tell_record_failed_attempt(t->file_guid, 8, 86400, 5000, &gave_up), RESULT_SUCCESS);
  EXPECT_FALSE(gave_up);
  ASSERT_EQ(tell_record_failed_attempt(t->file_guid, 8, 86400, 5000 + 86400, &gave_up), RESULT_SUCCESS);
  EXPECT_TRUE(gave_up);

  // Unavailable: never reset.
  auto u = make_tell(2);
  ASSERT_EQ(tell_insert(u.get()), RESULT_SUCCESS);
  ASSERT_EQ(tell_mark_unavailable(u->file_guid), RESULT_SUCCESS);
  ASSERT_EQ(tell_record_failed_attempt(u->file_guid, 1, 0, 10, &gave_up), RESULT_SUCCESS);
  EXPECT_TRUE(gave_up);
  EXPECT_EQ(tell_reset_failure(u->file_guid), RESULT_NOT_FOUND);
}

TEST_F(ReceivedTells, TrashRestorePurgeAndDismissed) {
  auto t = make_tell(1);
  ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  EXPECT_FALSE(tell_is_dismissed(t->file_guid));
  ASSERT_EQ(tell_trash_by_guid(t->file_guid), RESULT_SUCCESS);
  EXPECT_TRUE(tell_is_dismissed(t->file_guid));
  EXPECT_TRUE(tell_is_terminal(t->file_guid));
  int count = 0;
  ASSERT_EQ(tell_count_trashed(&count), RESULT_SUCCESS);
  EXPECT_EQ(count, 1);
  TrashedTellRow* rows = nullptr;
  // A limit of 0 falls back to 64 and the offset of -3 to 0, so the one trashed tell is still
  // returned. The array belongs to the caller, hence the free below.
  ASSERT_EQ(tell_list_trashed_recent(&rows, &count, 0, -3), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_GT(rows[0].trashed_at, 0);
  free(rows);

  ASSERT_EQ(tell_restore(t->file_guid), RESULT_SUCCESS);
  EXPECT_FALSE(tell_is_dismissed(t->file_guid));
  EXPECT_EQ(tell_restore(t->file_guid), RESULT_NOT_FOUND);

  // The restore above took the tell out of the trash, so it is trashed again, by row id this time.
  // Purging works only from the trash, and a second purge therefore finds nothing to change.
  ASSERT_EQ(tell_trash_by_id(col(*t, "id")), RESULT_SUCCESS);
  ASSERT_EQ(tell_set_trashed(t->file_guid), RESULT_SUCCESS);
  EXPECT_EQ(col(*t, "is_trashed"), TELL_PURGED);
  EXPECT_EQ(tell_set_trashed(t->file_guid), RESULT_NOT_FOUND);
  EXPECT_EQ(tell_trash_by_id(424242), RESULT_NOT_FOUND);

  // The dismissed record outlives the row: a message stored later is trashed.
  exec("DELETE FROM ombrix_received_tells");
  EXPECT_TRUE(tell_is_terminal(t->file_guid));
  EmailRecord mail{};
  memcpy(mail.email_id, t->file_guid, 16);
  mail.folder = MAIL_FOLDER_INBOX;
  ASSERT_EQ(email_insert(&mail), RESULT_SUCCESS);
  EXPECT_TRUE(tell_trash_if_dismissed(t->file_guid));
  char hex[33];
  hex_encode_upper(t->file_guid, 16, hex);
  EXPECT_EQ(scalar(std::string("SELECT folder FROM ombrix_emails WHERE email_id = x'") + hex + "'"), MAIL_FOLDER_TRASH);
}

TEST_F(ReceivedTells, TerminalFailsClosedDismissedFailsOpen) {
  uint8_t guid[16] = {1};
  ombrix_db_close();
  // The two questions fail in opposite directions when the database cannot answer: terminal says
  // true and dismissed says false. The trash calls also differ, with an error by id and an invalid
  // parameter by GUID.
  EXPECT_TRUE(tell_is_terminal(guid));
  EXPECT_FALSE(tell_is_dismissed(guid));
  EXPECT_EQ(tell_trash_by_id(1), RESULT_ERROR);
  EXPECT_EQ(tell_trash_by_guid(guid), RESULT_INVALID_PARAM);
}

TEST_F(ReceivedTells, NotificationsListLimitAndOrder) {
  // Timestamps run from 1001 to 1060. The default limit of 50 must keep the newest, so the first
  // row is 1060; the contact's name reaches it through the sender serial 777.
  for (uint32_t i = 1; i <= 60; i++) {
    auto t = make_tell(i, 1000 + i);
    ASSERT_EQ(tell_insert(t.get()), RESULT_SUCCESS);
  }
  exec("INSERT INTO ombrix_contacts (serial_number, first_name, last_name) VALUES (777, 'Ada', 'L')");
  NotificationRow* rows = nullptr;
  int count = 0;
  ASSERT_EQ(notifications_list(&rows, &count, 0), RESULT_SUCCESS);
  ASSERT_EQ(count, 50);
  EXPECT_EQ(rows[0].timestamp, 1060);
  EXPECT_STREQ(rows[0].first_name, "Ada");
  free(rows);
  ASSERT_EQ(notifications_list(&rows, &count, 100), RESULT_SUCCESS);
  EXPECT_EQ(count, 60);
  free(rows);
}

TEST_F(ReceivedTells, StoreUnlessDownloadedLeavesADownloadedMessageAlone) {
  auto t = make_tell(1);
  bool downloaded = true;
  ASSERT_EQ(tell_store_unless_downloaded(t.get(), &downloaded), RESULT_SUCCESS);
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(col(*t, "downloaded"), 0);

  // Re-announced with a revised manifest after the download: a plain insert
  // would reopen the row; the guarded store must not touch it.
  ASSERT_EQ(tell_mark_downloaded(t->file_guid), RESULT_SUCCESS);
  const int64_t files_before = col(*t, "manifest_file_count");
  auto revised = make_tell(1, 2000);
  with_manifest(revised.get(), 3);
  ASSERT_EQ(tell_store_unless_downloaded(revised.get(), &downloaded), RESULT_SUCCESS);
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(col(*t, "downloaded"), 1);
  EXPECT_EQ(col(*t, "manifest_file_count"), files_before);
  EXPECT_EQ(col(*t, "timestamp"), 1000);

  EXPECT_EQ(tell_store_unless_downloaded(nullptr, &downloaded), RESULT_INVALID_PARAM);
  EXPECT_EQ(tell_store_unless_downloaded(t.get(), nullptr), RESULT_INVALID_PARAM);
  ombrix_db_close();
  // With the database closed the downloaded check fails, and the insert that still runs reports
  // the error. The output must be false, so that a failed read is not taken for a finished
  // download. The temporary tell lives until the call returns.
  EXPECT_NE(tell_store_unless_downloaded(make_tell(2).get(), &downloaded), RESULT_SUCCESS);
  EXPECT_FALSE(downloaded);
}
