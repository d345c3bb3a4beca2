// The status snapshot over a started-looking core: wallet security states,
// the echo and the mail-capable nodes with and without a transport, the
// sending line, the lock, and interrupted coin exports parked for review or
// left waiting (and left alone while locked).
#include "desktop_api/status_snapshot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/task_file.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/server_health.h"
#include "testing/coin_test_support.h"
#include "testing/process_test_support.h"

namespace {

namespace fs = std::filesystem;

bool exists_at(const std::string& path) { return file_io_exists(path.c_str()); }

// Fixture shared by the online, offline and export tests: the base class builds the world and its
// context, and each test changes files, tasks or context flags and then calls take() to see what
// the next snapshot makes of them.
class StatusSnapshot : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    // The record goes on the heap because it is large: send_task_ids alone takes 4096 * 64 =
    // 262144 bytes.
    snapshot_ = std::make_unique<ApiStatusSnapshot>();
  }
  // Each call fills the same snapshot and result again, so snap() and result_ show only the latest
  // call. Check the values of one state before taking the next.
  DesktopApiCode take(uint32_t echo_ms = 500) {
    return desktop_api_security_status_text(ctx(), echo_ms, snapshot_.get(), &result_);
  }
  ApiStatusSnapshot& snap() { return *snapshot_; }

  std::unique_ptr<ApiStatusSnapshot> snapshot_;
  DesktopApiResult result_{};
};

TEST_F(StatusSnapshot, EncryptedAndPlaintextFilesShowMixedOrNotYetConfirmed) {
  CoinRecord coin = test_coin(0, 42, 1);
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/Bank/plain.bin", test_coin_tkv3(coin)));
  // Only the first byte is set, to 10, and the rest stays zero. That is enough for the snapshot to
  // count the file as encrypted, so no real sealed coin is needed here.
  std::vector<uint8_t> sealed(TYPE10_FILE_SIZE, 0);
  sealed[0] = 10;
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/Fracked/sealed.bin", sealed));
  // This copy is counted in export_files and not in plaintext_files, which is why both are
  // expected to be 1 below.
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/Exported/gone.bin", test_coin_tkv3(coin)));

  ASSERT_EQ(take(), DESKTOP_API_OK);
  // One encrypted file in Fracked and one plaintext file in Bank make the wallet mixed. The line
  // joins the wallets with a bar, while the details give each wallet's state followed by its path
  // on a line of its own.
  EXPECT_STREQ(snap().security_line, "Default: mixed | Mail: no coins");
  EXPECT_EQ(std::string(snap().security_details),
            "Default: mixed\n" + world_.default_wallet() + "\nMail: no coins\n" + world_.mail_wallet());
  EXPECT_EQ(snap().all_encrypted, 0);
  EXPECT_EQ(snap().encrypted_files, 1);
  EXPECT_EQ(snap().plaintext_files, 1);
  EXPECT_EQ(snap().export_files, 1);
  EXPECT_EQ(std::string(snap().first_wallet_path), world_.default_wallet());

  // The files are unchanged, so the flag alone turns "mixed" into "not yet confirmed". Mail, which
  // has no coins, keeps its own state.
  ctx()->offline_unconfirmed = 1;
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_STREQ(snap().security_line, "Default: not yet confirmed | Mail: no coins");
  EXPECT_EQ(snap().offline_unconfirmed, 1);

  ctx()->offline_unconfirmed = 0;
  // With the Bank file gone the wallet reads as encrypted although the plaintext copy in Exported
  // is still there, so that copy does not decide the wallet's state. all_encrypted nevertheless
  // stays 0.
  ASSERT_EQ(remove((world_.default_wallet() + "/Bank/plain.bin").c_str()), 0);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_STREQ(snap().security_line, "Default: encrypted | Mail: no coins");
  EXPECT_EQ(snap().all_encrypted, 0);
}

TEST_F(StatusSnapshot, TheEchoRunsOverTheTransportAndFeedsTheMailNodes) {
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_EQ(snap().echo_performed, 1);
  EXPECT_EQ(snap().node_count, 25);
  EXPECT_EQ(snap().nodes_answered, 25);
  // Bits 0 to 24 set, one for each of the 25 nodes: (1 << 25) - 1 = 33554431.
  EXPECT_EQ(snap().answer_mask, (1u << 25) - 1);
  EXPECT_GT(snap().mail_node_count, 0);
  EXPECT_EQ(snap().mail_nodes_up, snap().mail_node_count);
}

class StatusSnapshotOffline : public StatusSnapshot {
 protected:
  DesktopTestWorldOptions options() const override { return desktop_test_offline_options(); }
  void TearDown() override {
    // The tracker is reached through free functions without a handle, so its state would outlive
    // this test. It is shut down before the base class takes the world apart.
    health_tracker_shutdown();
    StatusSnapshot::TearDown();
  }
};

TEST_F(StatusSnapshotOffline, WithoutTransportTheHealthTrackerJudgesTheMailNodes) {
  // The list of mail-capable nodes has to be set up before its indexes are copied.
  mail_servers_ensure();
  uint8_t indexes[25];
  int count = 0;
  mail_servers_copy_indexes(indexes, &count);
  // At least two are needed, or "one node up" could not be told from "all nodes up".
  ASSERT_GE(count, 2);
  // The tracker saw only the first mail-capable node answer.
  health_tracker_init();
  uint8_t reached[25], no_reply[25];
  int32_t latency[25] = {};
  for (int n = 0; n < 25; ++n) {
    reached[n] = 1;
    // The flag is inverted: 0 means the node replied. Only the first mail-capable node gets 0, and
    // below it is also the only one given a latency.
    no_reply[n] = n == indexes[0] ? 0 : 1;
  }
  latency[indexes[0]] = 12;
  health_update_from_echo(25, reached, no_reply, latency);

  ASSERT_EQ(take(), DESKTOP_API_OK);
  // No echo ran and no node counts as answered, so the one mail node reported up can only come
  // from the tracker.
  EXPECT_EQ(snap().echo_performed, 0);
  EXPECT_EQ(snap().nodes_answered, 0);
  EXPECT_EQ(snap().mail_node_count, count);
  EXPECT_EQ(snap().mail_nodes[0], indexes[0]);
  EXPECT_EQ(snap().mail_nodes_up, 1);
  // The mask goes by position in the mail node list, not by node number: if the first listed node
  // were node 7, bit 0 would still be the one set.
  EXPECT_EQ(snap().mail_up_mask, 1u);
}

TEST(SendSummary, LinesByRecords) {
  auto rec = [](int percent, int stored, int total, int unknown, const char* message) {
    SendSummaryRecord r{};
    r.percent = percent;
    r.stripes_stored = stored;
    r.stripes_total = total;
    r.finished_or_unknown = unknown;
    snprintf(r.message, sizeof r.message, "%s", message);
    return r;
  };
  // The resumable count is separate from the records because it sets the number in the line: no
  // records with a count of 4 still give "Sending 4 messages".
  struct Case {
    std::vector<SendSummaryRecord> records;
    int resumable;
    const char* line;
  } cases[] = {
      {{rec(10, 0, 0, 0, "Uploading"), rec(0, 0, 0, 0, "Retrying in 2 minutes"), rec(0, 0, 0, 0, "Staging")},
       3,
       "Sending 3 messages (1 retrying)"},
      {{rec(10, 0, 0, 0, "Uploading"), rec(0, 0, 0, 0, "Staging")}, 2, "Sending 2 messages"},
      {{rec(0, 0, 0, 0, "Staging files")}, 1, "Sending 1 message: 0% (preparing)"},
      {{rec(40, 2, 5, 0, "Uploading stripes")}, 1, "Sending 1 message: 2 of 5 stored (uploading)"},
      {{rec(90, 0, 0, 0, "Telling recipients")}, 1, "Sending 1 message: 90% (notifying)"},
      {{rec(5, 0, 0, 0, "Send pending")}, 1, "Sending 1 message: 5% (retrying)"},
      {{rec(5, 0, 0, 0, "Network pending")}, 1, "Sending 1 message: 5% (waiting for network)"},
      {{rec(5, 0, 0, 0, "")}, 1, "Sending 1 message: 5% (working)"},
      {{rec(5, 0, 0, 1, "")}, 1, "Sending 1 message"},
      {{}, 1, "Sending 1 message"},
      {{}, 4, "Sending 4 messages"},
  };
  // With several sends the line gives only their number and how many are retrying. With one send,
  // stripe counts win over the percentage: 40% with 2 of 5 stripes reads "2 of 5 stored". A
  // finished or unknown send gets neither progress nor a phase.
  for (const Case& c : cases) {
    char line[128];
    send_summary_text(c.records.data(), static_cast<int>(c.records.size()), c.resumable, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
  // The old text shows that the buffer is really emptied when nothing is resumable, not just left
  // alone.
  char line[128] = "stale";
  send_summary_text_or_empty(nullptr, 0, 0, line, sizeof line);
  EXPECT_STREQ(line, "");
}

// Durable sends as the send queue leaves them: a parent job per send and its
// task record with the last progress message.
void open_send(int n, int percent, const char* message) {
  // The remaining bytes are zero, so n alone tells the sends apart; the cast keeps them distinct
  // for n up to 255.
  uint8_t guid[16] = {0x5E, static_cast<uint8_t>(n)};
  const std::string task = "send-" + std::to_string(n);
  // The parent job and the task record share the same task name, which ties the progress message
  // to the send and comes back as first_send_task_id.
  ASSERT_EQ(parent_create(guid, task.c_str(), "request", 7), RESULT_SUCCESS);
  ASSERT_EQ(task_create(task.c_str(), "Sending"), RESULT_SUCCESS);
  ASSERT_EQ(task_progress(task.c_str(), percent, message), RESULT_SUCCESS);
}

TEST_F(StatusSnapshot, SendingLinesFromTheOpenSends) {
  open_send(1, 0, "Staging attachments");
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_EQ(snap().resumable_sends, 1);
  EXPECT_STREQ(snap().send_summary, "Sending 1 message: 0% (preparing)");
  EXPECT_STREQ(snap().first_send_task_id, "send-1");

  open_send(2, 40, "Retrying in 2 minutes");
  open_send(3, 60, "Uploading stripes");
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_EQ(snap().resumable_sends, 3);
  EXPECT_EQ(snap().send_task_id_count, 3);
  // The percentages 0, 40 and 60 are dropped once there is more than one send; only the message of
  // the second one adds to the retrying count.
  EXPECT_STREQ(snap().send_summary, "Sending 3 messages (1 retrying)");
}

TEST_F(StatusSnapshot, ALockedCoreGetsASnapshotWithLockedSet) {
  context_flag_store(ctx()->locked, 1);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_EQ(snap().locked, 1);
  EXPECT_EQ(result_.code, DESKTOP_API_OK);
  EXPECT_EQ(desktop_api_security_status_text(ctx(), 0, nullptr, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "health args");
  // The lock is still set here, so the call reports a core that is not ready even while locked.
  // This comes last because later calls on this context would be refused.
  ctx()->ready = 0;
  EXPECT_EQ(take(), DESKTOP_API_NOT_READY);
}

// How long the exporting child may take: a hang bound, not a speed goal.
constexpr int kExportLimitMs = 120000;

// args: the world (child_args()), then the export's destination. A 10 TK
// export of the Default wallet into one file tagged "gift", killed once its
// output is written.
TEST_CHILD(StatusSnapshotExportKilledAtState1) {
  DesktopTestChildWorld world;
  const CoreResult rc = world.attach(args);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "the world could not be attached (%d)\n", (int)rc);
    return 1;
  }
  // The request keeps bare pointers, so this string and args must outlive the export call.
  const std::string wallet = world.default_wallet();
  ExportRequest request{};
  request.wallet = wallet.c_str();
  request.destination = args.at(2).c_str();
  request.tag = "gift";
  // Amounts are in units of 1/100000000 TK: 10 TK is 1000000000 units.
  request.amount = 10ULL * 100000000ULL;
  request.file_count = 1;
  request.one_file = 1;
  // Must be armed before the export starts, since the kill happens inside the call below.
  export_test_arm_failpoint("export.state1");
  ExportResult result{};
  const CoreResult done = export_coins_guarded(&request, &result);
  // Reached only if the failpoint did not fire. The return value 2, like the 1 above, differs from
  // the code of a killed child, so the parent's check fails and prints this text.
  fprintf(stderr, "the export answered %d without being killed\n", (int)done);
  return 2;
}

// Interrupted exports: an export of the Default wallet stopped once its
// output was written (journal state 1).
class StatusSnapshotExport : public StatusSnapshot {
 protected:
  void SetUp() override {
    StatusSnapshot::SetUp();
    out_ = world_.data_root() + "/exports";
    // Written before the child starts, because the child attaches to this same world and exports
    // from this wallet.
    ASSERT_TRUE(test_write_file(world_.default_wallet() + "/Bank/x.bin", test_coin_tkv3(test_coin(1, 77, 3))));
    wallet_ = world_.default_wallet();
    std::vector<std::string> args = world_.child_args();
    // Lands at index 2, behind the entries from child_args(), where the child reads its
    // destination.
    args.push_back(out_);
    std::string output;
    const int code = test_child_run("StatusSnapshotExportKilledAtState1", args, kExportLimitMs, &output);
    // A child ended by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137.
    ASSERT_EQ(128 + SIGKILL, code) << "the exporting child: " << test_child_result_text(code, kExportLimitMs)
                                   << "\n"
                                   << output;
    std::vector<uint8_t> bytes = test_read_bytes(journal());
    ExportJournal journal{};
    ASSERT_EQ(export_journal_decode(bytes.data(), bytes.size(), &journal), RESULT_SUCCESS);
    // Makes sure the kill came at the intended point; both tests rely on a journal whose output is
    // already written.
    ASSERT_EQ(journal.header.state, EXPORT_STATE_OUTPUT_WRITTEN);
    destination_ = journal.header.destination;
    staged_ = journal.header.staged_output;
    export_journal_free(&journal);
    t10_boot_scan();  // start-up's scan: no encrypted files
  }
  std::string journal() const { return world_.default_wallet() + "/" EXPORT_JOURNAL_NAME; }

  std::string wallet_, out_, destination_, staged_;
};

TEST_F(StatusSnapshotExport, OutputAndDestinationGoneIsParkedForReview) {
  // With neither the staged output nor the destination file left, there is nothing to finish the
  // export from, so it goes to review instead of waiting.
  ASSERT_EQ(remove(staged_.c_str()), 0);
  ASSERT_FALSE(exists_at(destination_));
  context_flag_store(ctx()->locked, 1);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_TRUE(exists_at(journal()));  // locked: not touched
  EXPECT_EQ(std::string(snap().security_details).find("Coin export"), std::string::npos);

  // The same journal is now handled within one call: it leaves the wallet folder, and its new
  // place is kept in the context and named in the details.
  context_flag_store(ctx()->locked, 0);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_FALSE(exists_at(journal()));
  std::string review = ctx()->export_review_path;
  ASSERT_FALSE(review.empty());
  EXPECT_TRUE(exists_at(review));
  std::string details = snap().security_details;
  EXPECT_NE(details.find("\nCoin export needs manual review. Held coins and output were preserved:\n" + review),
            std::string::npos)
      << details;
}

TEST_F(StatusSnapshotExport, StagedOutputWithItsDestinationFolderGoneWaits) {
  // The journal names a destination whose folder is gone; its staged output
  // is still there.
  std::vector<uint8_t> bytes = test_read_bytes(journal());
  ExportJournal j{};
  ASSERT_EQ(export_journal_decode(bytes.data(), bytes.size(), &j), RESULT_SUCCESS);
  // Keeps the file name but puts it under a folder that is not created.
  destination_ = out_ + "/unplugged/" + fs::path(destination_).filename().string();
  snprintf(j.header.destination, sizeof j.header.destination, "%s", destination_.c_str());
  // The buffer is sized from the entry count and the journal is freed only after encoding, which
  // still needs its entries.
  bytes.assign(export_journal_size(j.header.entry_count), 0);
  ASSERT_EQ(export_journal_encode(&j, bytes.data(), bytes.size()), RESULT_SUCCESS);
  export_journal_free(&j);
  ASSERT_TRUE(test_write_file(journal(), bytes));
  ASSERT_TRUE(exists_at(staged_));

  context_flag_store(ctx()->locked, 1);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  EXPECT_STREQ(ctx()->export_waiting_path, "");

  context_flag_store(ctx()->locked, 0);
  ASSERT_EQ(take(), DESKTOP_API_OK);
  // Waiting changes nothing on disk: the journal and the staged output both stay, so a later call
  // can try again. The details name the destination it waits for.
  EXPECT_TRUE(exists_at(journal()));
  EXPECT_TRUE(exists_at(staged_));
  EXPECT_STREQ(ctx()->export_review_path, "");
  std::string details = snap().security_details;
  EXPECT_NE(details.find("\nInterrupted coin export waiting for:\n" + destination_), std::string::npos) << details;
}

}  // namespace
