/*
 * Runs selection and staging against a local download site, a scratch data folder and real record
 * files. A typical test builds a manifest and installed records, selects a transaction, adjusts
 * the standard operations and stages. It then compares the answer with three results: the
 * transaction, the staging folder and the records read back from disk. Together they show how far
 * staging got before it stopped. Some tests swap in their own download, clock, cancel or progress
 * functions, whose state travels through the operations' user pointer.
 */
#include "updates/update_staging.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "testnet/download_site.h"
#include "testnet/file_service.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "updates/platform_file.h"
#include "updates/theme_test_support.h"
#include "updates/update_staging_test_support.h"

namespace {

// Reached through the user pointer, so a test using failing_download must point ops.user at one of
// these.
struct Counts {
  int downloads = 0;
};

// Operations whose download never reaches a network: it delivers nothing and
// fails, so a test sees how far staging got before downloading.
int failing_download(void* user, const char*, HttpWriteFn, void*) {
  static_cast<Counts*>(user)->downloads++;
  return 0;
}
// A constant clock makes the staging folder names predictable, such as obu-1700000000000-0.
int64_t fixed_now(void*) { return 1700000000000; }

// Gives an empty set both for an empty folder and for one that cannot be opened, so a test
// expecting emptiness accepts either.
std::set<std::string> folder_names(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
  closedir(dir);
  return names;
}

class UpdateStagingTest : public StagingSiteTest {};

TEST_F(UpdateStagingTest, FreeSpaceMustCoverThreeTimesTheTotalAndAMebibyte) {
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "Ombrix.50.exe", std::string(64, 'a'), 52428800);
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  ASSERT_EQ(txn->total, 52428800u);

  Counts counts;
  UpdateOps ops = standard_ops();
  ops.user = &counts;
  ops.download = failing_download;
  // One byte short: 3 x 52428800 + 1048576 = 158334976.
  fs_test_set_free_space(true, 158334975);
  EXPECT_EQ(0, update_txn_stage_strict(txn.get(), data(), &ops));
  // The space check comes before the staging folder, the records and the download, so none of the
  // three may show a trace.
  EXPECT_EQ(0, counts.downloads);
  EXPECT_TRUE(folder_names(data_path("Updates")).empty()) << "no staging folder";
  EXPECT_FALSE(read_record(COMPONENT_CLIENT).present) << "no record";

  // Exactly the needed amount passes. The same transaction can be used again, because the refusal
  // came before it got a name or path.
  fs_test_set_free_space(true, 158334976);
  // Still 0, but now because failing_download delivers nothing; the counter and the failed record
  // tell this refusal from the first.
  EXPECT_EQ(0, update_txn_stage_strict(txn.get(), data(), &ops));
  EXPECT_EQ(1, counts.downloads) << "the check passed and staging went on";
  EXPECT_EQ("failed", read_record(COMPONENT_CLIENT).state);
}

TEST_F(UpdateStagingTest, RealFreeSpaceLetsASmallUpdateStage) {
  auto m = manifest();
  const std::string client = publish("Ombrix.2026.11.01.exe", "new client program");
  // Digest and size come from the published bytes, so the comparison with the manifest must
  // succeed.
  set_client(m.get(), "2026.11.01", "Ombrix.2026.11.01.exe", sha_of(client), client.size());
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_AUTOMATIC);
  ASSERT_EQ(txn->flags, (uint32_t)UPDATE_SELECT_CLIENT);
  UpdateOps ops = standard_ops();
  ASSERT_EQ(1, update_txn_stage_lenient(txn.get(), data(), &ops));

  EXPECT_EQ(0, strncmp(txn->name, "obu-", 4));
  // The file is staged under the manifest's logical name, not under the versioned name it was
  // published with.
  EXPECT_EQ(test_read_file(std::string(txn->path) + "/Ombrix.exe"), client);
  RecordView record = read_record(COMPONENT_CLIENT);
  EXPECT_EQ("update_available", record.state);
  // Staging leaves the installed version alone and puts the new one beside it as the candidate.
  EXPECT_EQ("2026.10.01", record.installed_version);
  EXPECT_EQ("2026.11.01", record.candidate_version);
  // The staging folder's name doubles as the transaction id, which ties the record to its files.
  EXPECT_EQ(txn->name, record.transaction_id);
  EXPECT_EQ("", record.last_error);
}

TEST_F(UpdateStagingTest, AClientFileAbove128MiBAbortsAndOneOfExactly128MiBStages) {
  // 128 x 1024 x 1024 = 134217728 bytes, the largest size this test expects to pass.
  const std::string big(134217728, 'z');
  const std::string name = "Ombrix.big.exe";
  publish(name, big);
  auto m = manifest();
  set_client(m.get(), "2026.11.01", name.c_str(), sha_of(big), big.size());
  auto records = installed_records();
  UpdateOps ops = standard_ops();

  LogCapture log;
  auto longer = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  testnet_download_site_set_mode(site(), DOWNLOAD_SITE_LONGER);  // 134,217,729 bytes
  EXPECT_EQ(0, update_txn_stage_strict(longer.get(), data(), &ops));
  // A complete body of the wrong length would have reached matches_manifest and logged a mismatch.
  // The silent log shows that write_chunk ended the transfer first.
  EXPECT_FALSE(log.contains("mismatch")) << "aborted in the write function, before any comparison";
  // The part received before the abort must be unlinked.
  EXPECT_FALSE(file_io_exists((std::string(longer->path) + "/Ombrix.exe").c_str()));

  auto exact = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  testnet_download_site_set_mode(site(), DOWNLOAD_SITE_NORMAL);
  // With the whole body written the room left is 0, and the size limit refuses only what exceeds
  // the room, so the exact size is accepted.
  ASSERT_EQ(1, update_txn_stage_strict(exact.get(), data(), &ops));
  uint64_t size = 0;
  EXPECT_TRUE(fs_file_size((std::string(exact->path) + "/Ombrix.exe").c_str(), &size));
  EXPECT_EQ(size, 134217728u);
}

TEST_F(UpdateStagingTest, ServerWithANewerMinClientSelectsTheClientToo) {
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "c.exe", std::string(64, 'a'), 10);
  set_server(m.get(), "2026.11.01", "2026.11.01", 11, 12, 13);
  // The flags are sums of bits: 1 is the client, 2 the server, 3 both. The rows vary the installed
  // client around the server's minimum; an installed client equal to or above it is not pulled in,
  // and client mode ignores the minimum.
  struct Case {
    int mode;
    const char* installed_client;
    const char* min_client;
    const char* manifest_client;
    int answer;
    uint32_t flags;
  } cases[] = {
      {UPDATE_SELECT_MODE_SERVER, "2026.10.01", "2026.11.01", "2026.11.01", 1, 3},
      {UPDATE_SELECT_AUTOMATIC, "2026.10.01", "2026.11.01", "2026.11.01", 1, 3},
      {UPDATE_SELECT_MODE_SERVER, "2026.11.01", "2026.11.01", "2026.11.01", 1, 2},
      {UPDATE_SELECT_MODE_SERVER, "2026.12.01", "2026.11.01", "2026.11.01", 1, 2},
      // The client it would pull in is older than the installed one.
      {UPDATE_SELECT_MODE_SERVER, "2026.10.15", "2026.11.01", "2026.10.01", 0, 0},
      {UPDATE_SELECT_MODE_CLIENT, "2026.10.01", "2026.11.01", "2026.11.01", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.installed_client << " " << c.manifest_client);
    // The server is marked as installed, because automatic mode would otherwise skip it and the
    // minimum client would not matter.
    auto records = installed_records(c.installed_client, /*server_installed=*/true);
    snprintf(m->components[COMPONENT_SERVER].min_client, sizeof m->components[0].min_client, "%s", c.min_client);
    snprintf(m->components[COMPONENT_CLIENT].version, sizeof m->components[0].version, "%s", c.manifest_client);
    // The structure starts uninitialised, so the refused row's flags of 0 prove that
    // update_txn_select clears it before refusing.
    std::unique_ptr<UpdateTransaction> txn(new UpdateTransaction);
    // In the refused row the minimum 2026.11.01 exceeds the installed 2026.10.15 and adds the
    // client. The manifest's client 2026.10.01 is older than the installed one, so the whole
    // selection fails.
    EXPECT_EQ(c.answer, update_txn_select(m.get(), records.get(), c.mode, txn.get()));
    EXPECT_EQ(c.flags, txn->flags);
  }
}

TEST_F(UpdateStagingTest, SelectionTable) {
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "c.exe", std::string(64, 'a'), 10);
  set_server(m.get(), "2026.11.01", "2026.10.01", 11, 12, 13);
  set_themes(m.get(), "2026.11.01", "t.zip", std::string(64, 'c'), 20);
  auto fresh = installed_records("2026.11.01");  // client current; server and themes not installed
  auto txn = select(*m, fresh.get(), UPDATE_SELECT_AUTOMATIC);
  EXPECT_EQ(0u, txn->flags) << "automatic never installs a component that is not there";
  EXPECT_EQ(0u, txn->total);
  // Naming the component lifts the rule that it must already be installed; the total is then the
  // 20 bytes of its one file.
  txn = select(*m, fresh.get(), UPDATE_SELECT_MODE_THEMES);
  EXPECT_EQ((uint32_t)UPDATE_SELECT_THEMES, txn->flags);
  EXPECT_EQ(20u, txn->total);

  auto local = installed_records("2026.11.01", true);
  // This version text makes the record a local build, which needs_update accepts without comparing
  // versions.
  snprintf(local[COMPONENT_SERVER].installed_version, 32, "%s", COMPONENT_VERSION_LOCAL_BUILD);
  // The client stays out: it is current, and the server's minimum 2026.10.01 is below the
  // installed 2026.11.01.
  txn = select(*m, local.get(), UPDATE_SELECT_AUTOMATIC);
  EXPECT_EQ((uint32_t)UPDATE_SELECT_SERVER, txn->flags) << "a local build is always replaced";

  std::unique_ptr<UpdateTransaction> t(new UpdateTransaction);
  // 3 and -2 lie just outside the valid modes, which run from -1 to 2.
  EXPECT_EQ(0, update_txn_select(m.get(), fresh.get(), 3, t.get()));
  EXPECT_EQ(0, update_txn_select(m.get(), fresh.get(), -2, t.get()));
  EXPECT_EQ(0, update_txn_select(nullptr, fresh.get(), -1, t.get()));
}

TEST_F(UpdateStagingTest, AServerTransactionStagesTheTwoProgramsOnly) {
  auto m = manifest();
  const std::string server = publish("s/srv.bin", "server program bytes");
  const std::string supervisor = publish("s/sup.bin", "supervisor program");
  const std::string control = publish("s/ctl.bin", "control program, never fetched");
  set_server_files(m.get(), server, supervisor, control);
  auto records = installed_records();
  // Server mode is needed because the server is not installed here, and automatic mode would leave
  // it out.
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_SERVER);
  ASSERT_EQ((uint32_t)UPDATE_SELECT_SERVER, txn->flags);
  EXPECT_EQ(server.size() + supervisor.size(), txn->total) << "the control program is not counted";

  UpdateOps ops = standard_ops();
  ASSERT_EQ(1, update_txn_stage_strict(txn.get(), data(), &ops));
  // The set holds the program names rather than the published paths, and an exact match also rules
  // out leftover files.
  EXPECT_EQ((std::set<std::string>{COMPONENT_SERVER_PROGRAM, COMPONENT_SUPERVISOR_PROGRAM}), folder_names(txn->path));
  EXPECT_EQ(server, test_read_file(std::string(txn->path) + "/" COMPONENT_SERVER_PROGRAM));
  EXPECT_EQ(supervisor, test_read_file(std::string(txn->path) + "/" COMPONENT_SUPERVISOR_PROGRAM));
  // One request for each program; a third would mean that the control program was fetched.
  EXPECT_EQ(2u, testnet_download_site_request_count(site()));
  RecordView record = read_record(COMPONENT_SERVER);
  EXPECT_EQ("absent", record.state) << "not installed before";
  EXPECT_EQ("", record.installed_version);
  EXPECT_EQ(0u, txn->unverified);
}

TEST_F(UpdateStagingTest, AFileThatDiffersFromTheManifestFailsBothVariants) {
  const std::string server = "server program bytes";
  const std::string supervisor = "supervisor program";
  publish("s/srv.bin", server);
  publish("s/sup.bin", supervisor);
  publish("s/ctl.bin", "control");
  // Each kind of difference runs through the entry point that strict selects, to show that neither
  // variant lets it pass.
  struct Case {
    const char* label;
    int mode;
    bool strict;
    bool wrong_size_in_manifest;  // the bytes are right, the manifest's size is not
  } cases[] = {
      {"longer lenient", DOWNLOAD_SITE_LONGER, false, false},   {"longer strict", DOWNLOAD_SITE_LONGER, true, false},
      {"altered lenient", DOWNLOAD_SITE_ALTERED, false, false}, {"altered strict", DOWNLOAD_SITE_ALTERED, true, false},
      {"size only strict", DOWNLOAD_SITE_NORMAL, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = manifest();
    set_server_files(m.get(), server, supervisor, "control");
    // The server text has 20 bytes, so the manifest now claims 25 while the digest still matches.
    // That leads to the branch that reports sizes instead of digests.
    if (c.wrong_size_in_manifest) m->components[COMPONENT_SERVER].files[0].size = server.size() + 5;
    // Kept for the checks after staging, which prove that the transaction's manifest was not
    // overwritten with downloaded values.
    const ManifestFile expected = m->components[COMPONENT_SERVER].files[0];
    auto records = installed_records();
    auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_SERVER);
    testnet_download_site_set_mode(site(), c.mode);
    UpdateOps ops = standard_ops();
    LogCapture log;
    const int answer =
        c.strict ? update_txn_stage_strict(txn.get(), data(), &ops) : update_txn_stage_lenient(txn.get(), data(), &ops);
    EXPECT_EQ(0, answer);
    EXPECT_FALSE(file_io_exists((std::string(txn->path) + "/" COMPONENT_SERVER_PROGRAM).c_str()));
    std::string actual;
    // For a size difference alone the message carries decimal sizes: expected 25, actual 20.
    if (c.wrong_size_in_manifest) {
      actual = std::to_string(server.size());
    } else {
      // Rebuilds the body the site is expected to send in this mode, one newline longer or with
      // its first byte changed, so that the digest in the message can be predicted.
      std::string served = server;
      if (c.mode == DOWNLOAD_SITE_LONGER)
        served.push_back('\n');
      else
        served[0] = (char)(served[0] ^ 0x5a);
      actual = sha_of(served);
    }
    const std::string want = c.wrong_size_in_manifest ? std::to_string(expected.size) : expected.sha256;
    // The log masks its arguments; the values are checked in `last_error`.
    EXPECT_EQ(1, log.count("[TEXT] component SHA-256 mismatch for [TEXT]: expected [TEXT], actual [TEXT]", LOG_WARN));
    EXPECT_FALSE(log.contains("not enforced"));
    // The whole text is compared, so rewording the message in matches_manifest means changing this
    // line too.
    EXPECT_EQ("SHA-256 mismatch for " COMPONENT_SERVER_PROGRAM " (expected " + want + ", actual " + actual + ")",
              std::string(txn->last_error));
    EXPECT_EQ(0u, txn->unverified);
    EXPECT_STREQ(expected.sha256, txn->manifest.components[COMPONENT_SERVER].files[0].sha256) << "manifest kept";
    EXPECT_EQ(expected.size, txn->manifest.components[COMPONENT_SERVER].files[0].size);
    RecordView record = read_record(COMPONENT_SERVER);
    EXPECT_EQ("failed", record.state);
    // The record holds the general failure text; the digests or sizes appear only in the
    // transaction's last_error.
    EXPECT_EQ(UPDATE_STAGING_FAILED_ERROR, record.last_error);
  }
  testnet_download_site_set_mode(site(), DOWNLOAD_SITE_NORMAL);
}

TEST_F(UpdateStagingTest, AMissingFileFailsTheStagingAndKeepsEarlierFiles) {
  auto m = manifest();
  // The client is the part that succeeds: its bytes are published and match the manifest.
  const std::string client = publish("c.exe", "client");
  set_client(m.get(), "2026.11.01", "c.exe", sha_of(client), client.size());
  set_server(m.get(), "2026.11.01", "2026.10.01", 11, 12, 13);  // never laid out: 404
  auto records = installed_records("2026.10.01", true);
  auto txn = select(*m, records.get(), UPDATE_SELECT_AUTOMATIC);
  // 3 is client 1 plus server 2; both must be selected for the order of staging to matter.
  ASSERT_EQ(3u, txn->flags);
  UpdateOps ops = standard_ops();
  EXPECT_EQ(0, update_txn_stage_lenient(txn.get(), data(), &ops));
  // The client is staged before the server, so its file is already complete when the server
  // download fails. Only the failing file is removed.
  EXPECT_EQ((std::set<std::string>{"Ombrix.exe"}), folder_names(txn->path));
  // The client's record fails too although its file is good, because all selected components share
  // the transaction's outcome.
  EXPECT_EQ("failed", read_record(COMPONENT_CLIENT).state);
  EXPECT_EQ("failed", read_record(COMPONENT_SERVER).state);
}

TEST_F(UpdateStagingTest, AThemesFileMustBeAThemesBundle) {
  TestDir scratch("staging_zip");
  struct Case {
    const char* label;
    std::vector<TestZipEntry> entries;
    int answer;
  } cases[] = {
      {"bundle", {{"LICENSES.txt", "licences\n"}, {"calm/theme.txt", test_theme_txt("calm")}}, 1},
      {"a file at the top", {{"README.md", "hello\n"}}, 0},
      {"a reserved folder", {{"nord/theme.txt", test_theme_txt("nord")}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(test_write_zip(scratch.file("t.zip"), c.entries));
    const std::string bundle = publish("t.zip", test_read_file(scratch.file("t.zip")));
    auto m = manifest();
    // Digest and size fit the archive in each case, so a refusal can come only from the bundle
    // check that follows the comparison.
    set_themes(m.get(), "2026.11.01", "t.zip", sha_of(bundle), bundle.size());
    // The records may be temporary here, because update_txn_select copies them into the
    // transaction.
    auto txn = select(*m, installed_records().get(), UPDATE_SELECT_MODE_THEMES);
    UpdateOps ops = standard_ops();
    EXPECT_EQ(c.answer, update_txn_stage_strict(txn.get(), data(), &ops));
    // A refused archive is deleted even though its bytes were the manifest's.
    EXPECT_EQ(c.answer == 1, file_io_exists((std::string(txn->path) + "/themes.zip").c_str()));
    // Success reads "absent" because themes were not installed before; see
    // update_txn_write_records.
    EXPECT_EQ(c.answer == 1 ? "absent" : "failed", read_record(COMPONENT_THEMES).state);
  }
}

// Holds the last progress report and decides when to cancel; both callbacks get it through
// ops.user.
struct Watch {
  uint64_t last_done = 0;
  uint64_t last_total = 0;
  int reports = 0;
  int cancel_after = -1;  // reports before a cancel is seen; -1 never
};
int watch_cancelled(void* user) {
  Watch* w = static_cast<Watch*>(user);
  // The count of reports drives the cancel, so it does not depend on timing.
  return w->cancel_after >= 0 && w->reports >= w->cancel_after;
}
void watch_progress(void* user, uint32_t kind, uint64_t done, uint64_t total) {
  Watch* w = static_cast<Watch*>(user);
  EXPECT_EQ((uint32_t)COMPONENT_SERVER, kind);
  // The count must not fall back when the second file starts, which holds because the first file's
  // bytes are carried over.
  EXPECT_GE(done, w->last_done);
  w->last_done = done;
  w->last_total = total;
  w->reports++;
}

TEST_F(UpdateStagingTest, ProgressCoversTheComponentAndACancelStopsTheDownload) {
  // 3145728 bytes here and 1048576 for the supervisor, so progress must end at 4194304.
  const std::string server = publish("s/srv.bin", std::string(3 << 20, 's'));
  const std::string supervisor = publish("s/sup.bin", std::string(1 << 20, 'u'));
  auto m = manifest();
  set_server_files(m.get(), server, supervisor, "control");
  auto records = installed_records();
  UpdateOps ops = standard_ops();
  ops.cancelled = watch_cancelled;
  ops.progress = watch_progress;

  Watch all;
  ops.user = &all;
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_SERVER);
  ASSERT_EQ(1, update_txn_stage_lenient(txn.get(), data(), &ops));
  // The last report equals the component's total, which shows that both files were counted and the
  // control program was not.
  EXPECT_EQ(server.size() + supervisor.size(), all.last_done);
  EXPECT_EQ(server.size() + supervisor.size(), all.last_total);

  Watch cancelled;
  // The first chunk is written and reported, and the next one sees the cancel. The first file must
  // arrive in more than one chunk, or it would be complete before the cancel and the folder would
  // not be empty.
  cancelled.cancel_after = 1;
  ops.user = &cancelled;
  txn = select(*m, records.get(), UPDATE_SELECT_MODE_SERVER);
  EXPECT_EQ(0, update_txn_stage_lenient(txn.get(), data(), &ops));
  // Exactly one report: the cancel is tested before the write, so the refused chunk is not
  // reported.
  EXPECT_EQ(1, cancelled.reports);
  EXPECT_TRUE(folder_names(txn->path).empty()) << "the partial file is removed";
  RecordView record = read_record(COMPONENT_SERVER);
  EXPECT_EQ("failed", record.state);
  EXPECT_EQ(UPDATE_STAGING_FAILED_ERROR, record.last_error);
}

TEST_F(UpdateStagingTest, HundredTakenFolderNamesRefuseWithoutTouchingRecords) {
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "c.exe", std::string(64, 'a'), 10);
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  ASSERT_TRUE(file_io_make_dir(data_path("Updates").c_str(), true) == RESULT_SUCCESS);
  // Takes the numbers 0 to 99, all the attempts update_staging_folder_make has for one timestamp.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(RESULT_SUCCESS,
              file_io_make_dir(data_path("Updates/obu-1700000000000-" + std::to_string(i)).c_str(), false));
  UpdateOps ops = standard_ops();
  // Without the fixed clock the names would carry the current time and miss the folders made
  // above.
  ops.now = fixed_now;
  EXPECT_EQ(0, update_txn_stage_strict(txn.get(), data(), &ops));
  // The folder is made before the first record write, so running out of names leaves no record.
  EXPECT_FALSE(read_record(COMPONENT_CLIENT).present);
}

TEST_F(UpdateStagingTest, RefusesWithoutSelectionOrOperations) {
  auto m = manifest();
  set_client(m.get(), "2026.11.01", "c.exe", std::string(64, 'a'), 10);
  auto records = installed_records();
  auto txn = select(*m, records.get(), UPDATE_SELECT_MODE_CLIENT);
  UpdateOps ops = standard_ops();
  // free_space is one of the three operations that staging requires; cancelled and progress may be
  // null.
  ops.free_space = nullptr;
  EXPECT_EQ(0, update_txn_stage_strict(txn.get(), data(), &ops));
  // The installed client equals the manifest's, so the selection succeeds with no flags, and
  // staging must refuse it.
  auto none = select(*m, installed_records("2026.11.01").get(), UPDATE_SELECT_MODE_CLIENT);
  ASSERT_EQ(0u, none->flags);
  ops = standard_ops();
  EXPECT_EQ(0, update_txn_stage_strict(none.get(), data(), &ops));
  // Both refusals come from the argument checks, before even the Updates folder is made.
  EXPECT_FALSE(file_io_exists(data_path("Updates").c_str()));
}

TEST_F(UpdateStagingTest, DownloadOperationRefusesAUrlOutsideTheDownloadBase) {
  // Accepts each chunk and drops it; a lambda without captures converts to the write function
  // pointer.
  auto noop = [](void*, const uint8_t*, size_t) { return 1; };
  // Refused by the URL check, before any connection is tried.
  EXPECT_EQ(0, update_ops_download(nullptr, "https://127.0.0.1:1/elsewhere/x.exe", noop, nullptr));
  const std::string body = publish("ok.txt", "fine");
  EXPECT_EQ(1, update_ops_download(nullptr, (base() + "ok.txt").c_str(), noop, nullptr));
  // The address is allowed but nothing is published there, so this failure comes from the transfer
  // and not from the URL check.
  EXPECT_EQ(0, update_ops_download(nullptr, (base() + "missing.txt").c_str(), noop, nullptr));
}

}  // namespace
