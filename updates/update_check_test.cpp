/*
 * Runs the update check, the client download and the file readers against publications and a
 * download site that the fixture supplies, then compares result codes, messages and files in
 * "Updates". A typical test publishes a version, the files and a manifest, calls the check or the
 * download, and inspects what is left on disk. The check and the download share state through
 * "current_update.txt" and "failed_updates.txt", so several tests write these first to act as an
 * earlier run or the installer. The progress values and the transfer store outlive a single call,
 * which is why their tests reset or close them.
 */
#include "updates/update_check.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/fs_durable.h"
#include "core/log.h"
#include "transfer/transfer_store.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "updates/update_check_test_support.h"

namespace {

// These strings are both the served bytes and the source of the sizes and hashes in the manifest,
// so changing one keeps a release consistent.
const std::string kPackage = "new Ombrix package bytes";
const std::string kServer = "server program bytes";
const std::string kSupervisor = "supervisor program bytes";

// Staging folders left in "Updates".
std::vector<std::string> staging_folders(const std::string& updates) {
  std::vector<std::string> names;
  DIR* dir = opendir(updates.c_str());
  // A missing "Updates" folder gives an empty list, so a test that expects no leftovers also
  // passes when the folder was never created.
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir))
    if (strncmp(e->d_name, "obu-", 4) == 0) names.push_back(e->d_name);
  closedir(dir);
  return names;
}

class UpdateCheckTest : public UpdateServiceTest {
 protected:
  UpdateStatus check() {
    // Left uninitialised on purpose: update_check zeroes the status itself before filling it.
    UpdateStatus status;
    UpdateResult result{};
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value.
    EXPECT_EQ(UPDATE_RESULT_OK, update_check(data(), &status, &result));
    return status;
  }
  // Publishes a release of 2026-10-02: the version, the package and both
  // programs, and a legacy manifest naming them.
  void publish_release(const std::string& filename = "Ombrix-2026-10-02.exe", uint64_t size = 0,
                       const std::string& package_sha = "", const std::string& base = "") {
    publish_version("2026-10-02");
    publish(filename, kPackage);
    publish(COMPONENT_SERVER_PROGRAM, kServer);
    publish(COMPONENT_SUPERVISOR_PROGRAM, kSupervisor);
    // Size 0 and an empty hash stand for the true values of kPackage. Anything else goes into the
    // manifest only, so the manifest then disagrees with the bytes published above.
    publish_manifest(legacy_manifest("2026-10-02", filename, package_sha.empty() ? sha_of(kPackage) : package_sha,
                                     size == 0 ? kPackage.size() : size, sha_of(kServer), sha_of(kSupervisor), base));
  }
  int download(UpdateResult* result) {
    UpdateStatus status;
    return update_client_download(data(), &status, result);
  }
  void write_failed(const std::string& lines) {
    // The folder has to exist before the file is written, as this runs before any check or
    // download. A failed ASSERT leaves this helper only, not the calling test.
    ASSERT_EQ(RESULT_SUCCESS, fs_mkdir_p(updates_file("").c_str(), 0700));
    ASSERT_TRUE(test_write_file(updates_file(UPDATE_FAILED_FILE), lines));
  }
};

// The accepted cases show that the first line may be empty and that 2028 is a leap year, while 29
// February 2026 is refused. The years 1999 and 3000 fall just outside the accepted range. A
// repeated or additional member is refused even when its date is good.
TEST(UpdateVersionPublication, ValidatorTable) {
  struct Case {
    const char* text;
    int accepted;
  } cases[] = {
      {"Ombrix\n{\"linux-tar-gz\":\"2026-10-02\"}", 1},
      {"\n{\"linux-tar-gz\":\"2028-02-29\"}", 1},
      {"{\"linux-tar-gz\":\"2026-10-02\"}", 0},  // no line feed
      {"x\n{\"linux-tar-gz\":\"2026-10-02\",\"linux-tar-gz\":\"2026-10-03\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2026-02-29\"}", 0},
      {"x\n{\"linux-tar-gz\":\"1900-02-29\"}", 0},
      {"x\n{\"linux-tar-gz\":\"0000-01-01\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2999-12-31\"}", 1},
      {"x\n{\"linux-tar-gz\":\"3000-01-01\"}", 0},  // beyond what the version comparison reads
      {"x\n{\"linux-tar-gz\":\"1999-12-31\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2026-13-01\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2026-04-31\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2026-1-01\"}", 0},
      {"x\n{\"linux-tar-gz\":\"2026-10-02\",\"other\":1}", 0},
      {"x\n{\"windows\":\"2026-10-02\"}", 0},
      {"x\n[\"2026-10-02\"]", 0},
  };
  for (const Case& c : cases) {
    // Each case needs a writable copy, since the validator replaces the text in place; std::string
    // also provides the extra byte for the NUL.
    std::string text = c.text;
    EXPECT_EQ(c.accepted, update_version_publication_check(text.data(), text.size())) << c.text;
    if (c.accepted) {
      // "YYYY-MM-DD" is 10 characters, so this length shows that the publication was cut down to
      // its date and terminated.
      EXPECT_EQ(10u, strlen(text.c_str())) << c.text;
    }
  }
  // Trailing spaces are legal in JSON, so only the length can refuse this text: 31 bytes of valid
  // publication plus 65536 spaces is 65567, above the limit of 65536.
  std::string big = "x\n{\"linux-tar-gz\":\"2026-10-02\"}" + std::string(65536, ' ');
  EXPECT_EQ(0, update_version_publication_check(big.data(), big.size()));
}

TEST_F(UpdateCheckTest, VersionPublicationDecidesWithoutManifest) {
  // The installed version reads "10.01.2026", month first, and the published one year first. Both
  // mean 1 October 2026, so the comparison has to go by date and not by text; one day later counts
  // as newer.
  publish_version("2026-10-01");
  UpdateStatus status = check();
  EXPECT_EQ(1u, status.success);
  EXPECT_STREQ("Ombrix is up to date", status.message);
  EXPECT_EQ(0u, status.update_available);
  EXPECT_STREQ("Ombrix", status.program);
  EXPECT_STREQ("10.01.2026", status.current_version);

  publish_version("2026-10-02");
  status = check();
  EXPECT_STREQ("A newer Ombrix version is available", status.message);
  EXPECT_EQ(1u, status.update_available);
  EXPECT_STREQ("2026-10-02", status.latest_version);
}

TEST_F(UpdateCheckTest, NoPublicationMeansUnreachable) {
  // The call still answers UPDATE_RESULT_OK, which check() expects; that no conclusion was reached
  // shows only in `success`.
  UpdateStatus status = check();
  EXPECT_EQ(0u, status.success);
  EXPECT_STREQ("Could not reach update servers", status.message);
}

TEST_F(UpdateCheckTest, RolledBackVersionIsNamedAndNotOffered) {
  // The second line is malformed and has to be skipped; otherwise it would become the last failed
  // version and be the one named in the message.
  write_failed("failed=2026-11-01 " + std::string(64, 'a') + "\nfailed=short abc\n");
  publish_version("2026-11-01");
  UpdateStatus status = check();
  EXPECT_STREQ("Update 2026-11-01 could not start and was undone", status.message);
  EXPECT_EQ(0u, status.update_available);
  // A newer release keeps the message while nothing is staged, and is offered.
  publish_version("2026-11-02");
  // The message follows the last recorded failure, but the offer is withheld only for the version
  // that failed: 2026-11-02 is not in the file, so it is available.
  status = check();
  EXPECT_STREQ("Update 2026-11-01 could not start and was undone", status.message);
  EXPECT_EQ(1u, status.update_available);
}

// A line longer than the reader's buffer (or with a NUL) is left out whole:
// read in pieces, its tail would be taken as a line of its own.
TEST_F(UpdateCheckTest, UpdateFilesLeaveALongOrNulLineOutWhole) {
  const std::string sha(64, 'b');
  const std::string failed_tail = "failed=2026.12.01 " + sha;
  struct Case {
    const char* name;
    std::string failed;
  } failed_cases[] = {
      // fgets would read the tail after each 255 characters as a line.
      {"just over", std::string(255, 'x') + failed_tail},
      {"far over", std::string(16 * 255, 'x') + failed_tail},
      {"with a NUL", failed_tail + std::string("\0", 1) + "x"},
  };
  for (const Case& c : failed_cases) {
    SCOPED_TRACE(c.name);
    // A good line follows the bad one, so the reader must pick up again at the next line feed
    // instead of giving up on the rest of the file.
    write_failed(c.failed + "\nfailed=2026.11.01 " + std::string(64, 'a') + "\n");
    EXPECT_EQ(0, failed_updates_lookup(data(), "2026.12.01", nullptr, nullptr, 0));
    char last[32] = {};
    // Without a hash the version alone decides. The copied version is the last valid line's, which
    // proves that the tail was not taken as a record.
    EXPECT_EQ(1, failed_updates_lookup(data(), "2026.11.01", nullptr, last, sizeof last));
    EXPECT_STREQ("2026.11.01", last);
  }

  const std::string current = updates_file(UPDATE_CURRENT_FILE);
  // In the first three texts the version is the tail of an overlong line. In the last, the count
  // 16 covers the 15 characters of "package_path=/p" and the NUL, and the version line stands
  // alone, so the loop does not compare `staged_version`.
  const std::string current_cases[] = {
      "package_path=/" + std::string(8191, 'p') + "version=2099.01.01\n",
      "package_path=/" + std::string(20000, 'p') + "version=2099.01.01\n",
      "package_path=/p\r" + std::string(8191, 'p') + "version=2099.01.01\n",
      std::string("package_path=/p\0", 16) + "\nversion=2099.01.01\n",
  };
  for (const std::string& text : current_cases) {
    // The hash line comes first to show that dropping the bad line keeps what was read before it.
    ASSERT_TRUE(test_write_file(current, "sha256=" + sha + "\n" + text));
    UpdateStatus status{};
    current_update_read(data(), &status);
    EXPECT_STREQ(sha.c_str(), status.sha256);
    EXPECT_STREQ("", status.package_path);
    EXPECT_EQ(0u, status.staged_update_available);
  }
}

TEST_F(UpdateCheckTest, StagedUpdateNeedsItsReceiptBeside) {
  const std::string folder = updates_file("obu-1-0");
  ASSERT_EQ(RESULT_SUCCESS, fs_mkdir_p(folder.c_str(), 0700));
  ASSERT_TRUE(test_write_file(folder + "/Ombrix.exe", kPackage));
  ASSERT_EQ(1, current_update_write(data(), "2026.11.01", (folder + "/Ombrix.exe").c_str(), sha_of(kPackage).c_str(),
                                    kPackage.size(), false));
  UpdateStatus status{};
  current_update_read(data(), &status);
  EXPECT_STREQ("2026.11.01", status.staged_version);
  // The version is newer and the package is in place, yet the update is not usable until the
  // receipt lies in the same folder.
  EXPECT_EQ(0u, status.staged_update_available);

  // The content "x" is enough here: this reader's answer changes with the presence of the receipt,
  // without a well-formed one.
  ASSERT_TRUE(test_write_file(folder + "/" UPDATE_SERVER_RECEIPT_FILE, "x"));
  memset(&status, 0, sizeof status);
  current_update_read(data(), &status);
  EXPECT_EQ(1u, status.staged_update_available);

  // Not newer than the client's own version: not usable.
  ASSERT_EQ(1, current_update_write(data(), "2026.10.01", (folder + "/Ombrix.exe").c_str(), sha_of(kPackage).c_str(),
                                    kPackage.size(), false));
  // The previous read left the flag at 1; clearing it makes the 0 below the result of this read.
  // 2026.10.01 equals the installed 10.01.2026, and an equal version is not newer.
  memset(&status, 0, sizeof status);
  current_update_read(data(), &status);
  EXPECT_EQ(0u, status.staged_update_available);
}

TEST_F(UpdateCheckTest, ProgressPollAnswersCancelAndDownloadBits) {
  // Nothing downloads yet, so only the cancellation bit is set.
  EXPECT_EQ(2, update_progress_poll(1, nullptr, nullptr, nullptr));
  // The progress is process-wide, so the cancellation asked above would otherwise still be there
  // for the steps below.
  EXPECT_EQ(0, update_progress_poll(-1, nullptr, nullptr, nullptr));
  update_progress_set(nullptr, COMPONENT_SERVER, 5, 10);
  int32_t component = -1;
  uint64_t done = 0, total = 0;
  // Bit 1 for the running component plus bit 2 for the cancellation gives 3, and the same call
  // also hands out the current values.
  EXPECT_EQ(3, update_progress_poll(1, &component, &done, &total));
  EXPECT_EQ((int32_t)COMPONENT_SERVER, component);
  EXPECT_EQ(5u, done);
  EXPECT_EQ(10u, total);
  // The request stays in force after the poll that made it, so a transfer that asks later still
  // sees it.
  EXPECT_EQ(1, update_progress_cancelled(nullptr));
}

TEST_F(UpdateCheckTest, LegacyDownloadStagesPackageAndProgramsWithReceipts) {
  publish_release();
  UpdateResult result{};
  UpdateStatus status;
  ASSERT_EQ(UPDATE_RESULT_OK, update_client_download(data(), &status, &result)) << result.message;
  EXPECT_STREQ("Ombrix 2026-10-02 downloaded and verified", result.message);
  EXPECT_STREQ("Ombrix 2026-10-02 downloaded and verified", status.message);
  EXPECT_EQ(1u, status.staged_update_available);

  const std::vector<std::string> folders = staging_folders(updates_file(""));
  ASSERT_EQ(1u, folders.size());
  // The folder's name is chosen by the download, so the test finds it by its prefix and builds the
  // expected paths from it.
  const std::string folder = updates_file(folders[0]);
  EXPECT_EQ(kPackage, test_read_file(folder + "/Ombrix-2026-10-02.exe"));
  EXPECT_EQ(kServer, test_read_file(folder + "/ombrix-server"));
  EXPECT_EQ(kSupervisor, test_read_file(folder + "/ombrix-host-supervisor"));
  EXPECT_EQ("ombrix-server " + sha_of(kServer) + "\nombrix-host-supervisor " + sha_of(kSupervisor) + "\n",
            test_read_file(folder + "/server-update.txt"));
  // The installer script reads this file, so its text is compared whole. `current_version` keeps
  // the installed spelling and `version` the published one; a legacy package has no
  // "component_plan" line.
  EXPECT_EQ("current_version=10.01.2026\nversion=2026-10-02\npackage_path=" + folder +
                "/Ombrix-2026-10-02.exe\nsha256=" + sha_of(kPackage) + "\nsize_bytes=" +
                std::to_string(kPackage.size()) + "\nplatform=exe\n",
            test_read_file(updates_file(UPDATE_CURRENT_FILE)));

  // A new check finds the staged update through the files alone, and its message takes the place
  // of the one about a newer version.
  EXPECT_STREQ("A verified Ombrix update is ready to install", check().message);
}

// In the first two cases the manifest is wrong about good bytes, for example 25 bytes claimed for
// a package of 24. In the other two the manifest is right and the site serves something else. All
// four must end with the same message and nothing left behind.
TEST_F(UpdateCheckTest, PackageThatFailsItsCheckLeavesNoStagingFolder) {
  struct Case {
    const char* label;
    uint64_t size;
    std::string sha;
    int site_mode;
  } cases[] = {
      {"manifest size one byte longer", kPackage.size() + 1, "", DOWNLOAD_SITE_NORMAL},
      {"manifest names another SHA-256", 0, std::string(64, 'e'), DOWNLOAD_SITE_NORMAL},
      {"served one byte longer", 0, "", DOWNLOAD_SITE_LONGER},
      {"served bytes altered", 0, "", DOWNLOAD_SITE_ALTERED},
  };
  for (const Case& c : cases) {
    testnet_download_site_set_mode(site(), c.site_mode);
    publish_release("Ombrix-2026-10-02.exe", c.size, c.sha);
    UpdateResult result{};
    EXPECT_EQ(UPDATE_RESULT_FAILED, download(&result)) << c.label;
    EXPECT_STREQ("Ombrix download failed size/SHA-256 verification (128 MiB limit)", result.message) << c.label;
    EXPECT_TRUE(staging_folders(updates_file("")).empty()) << c.label;
    // Without this file the installer script has no staged update to act on.
    EXPECT_FALSE(test_exists(updates_file(UPDATE_CURRENT_FILE))) << c.label;
  }
}

TEST_F(UpdateCheckTest, EmptyServerProgramAbortsTheUpdate) {
  publish_release();
  publish(COMPONENT_SERVER_PROGRAM, "");
  // The manifest gives the hash of the empty program, so the hashes agree and the refusal has to
  // come from the size.
  publish_manifest(legacy_manifest("2026-10-02", "Ombrix-2026-10-02.exe", sha_of(kPackage), kPackage.size(),
                                   sha_of(""), sha_of(kSupervisor)));
  UpdateResult result{};
  EXPECT_EQ(UPDATE_RESULT_FAILED, download(&result));
  EXPECT_STREQ("Update aborted: ombrix-server failed download/size/SHA-256 verification", result.message);
  // The package is valid in this release, so a failing server program must take the whole staging
  // folder with it.
  EXPECT_TRUE(staging_folders(updates_file("")).empty());
}

TEST_F(UpdateCheckTest, BaseOutsideTheDownloadSiteIsRefused) {
  publish_release("Ombrix-2026-10-02.exe", 0, "", "https://127.0.0.9:1/bin/");
  UpdateResult result{};
  EXPECT_EQ(UPDATE_RESULT_FAILED, download(&result));
  EXPECT_STREQ("update URL is outside the allowlist", result.message);
  // The base address is refused before anything is fetched; no request reaches the site.
  EXPECT_EQ(0u, testnet_download_site_request_count(site()));
}

TEST_F(UpdateCheckTest, RolledBackPackageWaitsForAnother) {
  // The record carries the hash of the very package published next, so the download refuses it
  // with a failure, not with UPDATE_RESULT_NOTHING.
  write_failed("failed=2026-10-02 " + sha_of(kPackage) + "\n");
  publish_release();
  UpdateResult result{};
  EXPECT_EQ(UPDATE_RESULT_FAILED, download(&result));
  EXPECT_STREQ("This update could not start and was undone; waiting for a different package", result.message);
}

TEST_F(UpdateCheckTest, PackageNameTable) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"Ombrix-NEW.EXE", true}, {"a..b.exe", false}, {"a:b.exe", false}, {".exe", false}, {"Ombrix.ex", false},
  };
  for (const Case& c : cases) {
    // The file is published under the same odd name, so a refusal is due to the name and not to a
    // missing file. The extension is matched without regard to case, and needs a name before it.
    publish_release(c.name);
    UpdateResult result{};
    const int rc = download(&result);
    if (c.valid) {
      EXPECT_EQ(UPDATE_RESULT_OK, rc) << c.name << ": " << result.message;
    } else {
      EXPECT_EQ(UPDATE_RESULT_FAILED, rc) << c.name;
      EXPECT_STREQ("update manifest version or filename is invalid", result.message) << c.name;
    }
  }
}

TEST_F(UpdateCheckTest, NothingNewerIsAlreadyUpToDate) {
  publish_version("2026-10-01");
  UpdateResult result{};
  // Having nothing to do has its own code, so a caller can tell it from a failed download.
  EXPECT_EQ(UPDATE_RESULT_NOTHING, download(&result));
  EXPECT_STREQ("Ombrix is already up to date", result.message);
}

TEST_F(UpdateCheckTest, ComponentPathStagesTheClientAndPublishesThePlan) {
  const std::string client = "component client bytes";
  publish("client.bin", client);
  publish_version("2026-11-01");
  // The same entry point serves both manifest kinds; this one sends the download down the
  // component path, where the client is the only component fetched.
  publish_manifest(component_manifest("2026.11.01", client, "2026.11.01", "2026.10.01", "s", "u", "c"));
  UpdateResult result{};
  UpdateStatus status;
  ASSERT_EQ(UPDATE_RESULT_OK, update_client_download(data(), &status, &result)) << result.message;
  // The total is that of the selected components, here the 22 bytes of the client.
  const std::string expected =
      "Verified " + std::to_string(client.size()) + " bytes; ready to install selected components";
  EXPECT_EQ(expected, result.message);
  EXPECT_EQ(1u, status.staged_update_available);
  const std::string current = test_read_file(updates_file(UPDATE_CURRENT_FILE));
  // The "component_plan" line directly after the platform is what sets this file apart from that
  // of a legacy package.
  EXPECT_NE(std::string::npos, current.find("\nplatform=exe\ncomponent_plan=2\n")) << current;
}

TEST_F(UpdateCheckTest, ComponentPathWithoutRoomPreservesComponents) {
  const std::string client = "component client bytes";
  publish("client.bin", client);
  publish_version("2026-11-01");
  publish_manifest(component_manifest("2026.11.01", client, "2026.11.01", "2026.10.01", "s", "u", "c"));
  // With a single byte reported free, the 22 bytes of the client cannot be staged.
  fs_test_set_free_space(true, 1);
  UpdateResult result{};
  EXPECT_EQ(UPDATE_RESULT_FAILED, download(&result));
  EXPECT_STREQ("Component staging failed; installed components were preserved", result.message);
  EXPECT_FALSE(test_exists(updates_file(UPDATE_CURRENT_FILE)));
}

}  // namespace

namespace {

TEST(UpdatePendingTransfers, CountsOnlyRunningTransfers) {
  int count = 7;
  char message[64];
  // The first half needs a closed store, so a store left open by another test has to stop this
  // one.
  ASSERT_FALSE(transfer_store_is_open());
  EXPECT_EQ(-1, update_pending_transfers_count(&count, message, sizeof message));
  EXPECT_STREQ(core_result_name(RESULT_INVALID_PARAM), message);

  ASSERT_EQ(RESULT_SUCCESS, transfer_store_open(":memory:"));
  // The parentheses zero the whole record, so only the fields that matter are set below.
  std::unique_ptr<ObjectTransfer> record(new ObjectTransfer());
  record->operation_id[0] = 1;
  record->direction = TRANSFER_DIRECTION_DOWNLOAD;
  record->state = TRANSFER_STATE_PAUSED;
  record->total_size = 10;
  ASSERT_EQ(RESULT_SUCCESS, transfer_store_insert(record.get()));
  // Resumable but not run by the manager: nothing holds the user back.
  EXPECT_EQ(1, update_pending_transfers_count(&count, message, sizeof message));
  // The answer 1 means that none run, and the 7 from the start is overwritten with 0.
  EXPECT_EQ(0, count);
  // The store is shared by the process; closing it lets a later test start from a closed one.
  transfer_store_close();
}

}  // namespace
