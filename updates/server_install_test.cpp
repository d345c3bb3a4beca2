/*
 * Runs the server install entry points against a scratch data folder and checks the message, the
 * staging folder and the count of installer starts. Each install test first sets the scene (a
 * settings line, local programs, or a published manifest) and then calls install(). Each install
 * attempt is expected to return -1, because even the runs that get furthest stop at the installer
 * start, so the text and the files tell one outcome from another.
 */
#include "updates/server_install.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "testing/file_test_support.h"
#include "updates/install_plan.h"
#include "updates/update_check_test_support.h"
#include "updates/update_recovery.h"

namespace {

// The data folder is "<test folder>/Client_Data", so the local build folder
// is the test folder itself.
class ServerInstallTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    client_data_ = data_path("Client_Data");
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir(client_data_.c_str(), false));
  }
  const char* client_data() const { return client_data_.c_str(); }
  // Clears the text first, so a message left by an earlier call in the same test cannot satisfy
  // the next comparison.
  int install(bool allow_local_build) {
    message_[0] = '\0';
    return update_server_install_run(client_data(), allow_local_build, message_, sizeof message_);
  }
  void settings(const std::string& text) { ASSERT_TRUE(test_write_file(client_data_ + "/settings.txt", text)); }
  // The only staging folder in "Updates" ("" when there is none or several).
  std::string staging_folder() const {
    std::string found;
    int count = 0;
    DIR* dir = opendir((client_data_ + "/Updates").c_str());
    // Before anything has been staged "Updates" may not exist, which counts as no staging folder.
    if (dir == nullptr) return "";
    while (dirent* e = readdir(dir))
      if (strncmp(e->d_name, "obu-", 4) == 0) {
        found = client_data_ + "/Updates/" + e->d_name;
        count++;
      }
    closedir(dir);
    return count == 1 ? found : "";
  }
  // Only the minimum client version varies. The contents published here are repeated in the
  // arguments of component_manifest, so change both together.
  void publish_server_release(const std::string& min_client) {
    publish("client.bin", "client");
    publish("s/srv.bin", "server");
    publish("s/sup.bin", "supervisor");
    publish("s/ctl.bin", "control");
    publish_manifest(component_manifest("2026.11.01", "client", "2026.11.01", min_client, "server", "supervisor",
                                        "control"));
  }

  std::string client_data_;
  char message_[512];
};

TEST_F(ServerInstallTest, DevSwitchRefusesTheVerifiedEntryWithoutAFetch) {
  settings("theme=dark\ndev_local_components=1\n");
  // Taken after the settings are written and just before the install, so an equal count afterwards
  // shows that the refusal came before any request.
  const uint32_t before = service_requests();
  EXPECT_EQ(-1, install(false));
  EXPECT_STREQ("Verification failed: local build cannot be verified against a KALDU release", message_);
  EXPECT_EQ(before, service_requests());
}

TEST_F(ServerInstallTest, DevSwitchLastLineDecides) {
  // The third text has no final newline, so an unterminated last line must still count. The
  // leading space in the last one shows that the key has to begin its line.
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"dev_local_components=1\n", true},
      {"dev_local_components=1\ndev_local_components=0\n", false},
      {"dev_local_components=0\ndev_local_components=1", true},
      {"dev_local_components=\n", false},
      {"dev_local_components=yes\n", false},
      {" dev_local_components=1\n", false},
  };
  for (const Case& c : cases) {
    settings(c.text);
    EXPECT_EQ(c.on, dev_local_components_enabled(client_data())) << c.text;
  }
  EXPECT_FALSE(dev_local_components_enabled(data_path("missing").c_str()));
}

// "Client_Data" has no folder part, so there is no parent in which to look for a local build.
TEST_F(ServerInstallTest, DataFolderWithoutParentIsRefused) {
  char message[256];
  EXPECT_EQ(-1, update_server_install_run("Client_Data", true, message, sizeof message));
  EXPECT_STREQ("The client data parent could not be resolved.", message);
}

TEST_F(ServerInstallTest, LocalBuildMissingSupervisorNamesFolderAndUnpublishedRelease) {
  // data_path writes into the test folder, the parent of Client_Data, which is where the local
  // build is looked for. Only one of the two programs is there.
  ASSERT_TRUE(test_write_file(data_path(COMPONENT_SERVER_PROGRAM), "built server"));
  EXPECT_EQ(-1, install(true));
  EXPECT_EQ("Local build install: ombrix-host-supervisor was not found in " + std::string(data()) +
                ". Build both server programs, then try again. (No verified server download is published yet.)",
            std::string(message_));
  EXPECT_EQ("", staging_folder());
}

TEST_F(ServerInstallTest, LocalBuildPlansAnUnverifiedServerAndStopsAtTheInstaller) {
  ASSERT_TRUE(test_write_file(data_path(COMPONENT_SERVER_PROGRAM), "built server"));
  ASSERT_TRUE(test_write_file(data_path(COMPONENT_SUPERVISOR_PROGRAM), "built supervisor"));
  EXPECT_EQ(-1, install(true));
  EXPECT_STREQ("The local build installer could not start. Stop hosting and retry.", message_);
  EXPECT_EQ(1u, platform_launch_test_installer_count());

  // The staging folder outlives the failed installer start, which is what lets the test read the
  // plan, the programs and the record.
  const std::string folder = staging_folder();
  ASSERT_NE("", folder);
  EXPECT_TRUE(test_exists(folder + "/" INSTALL_PLAN_FILE));
  EXPECT_EQ("built server", test_read_file(folder + "/" COMPONENT_SERVER_PROGRAM));
  EXPECT_EQ("built supervisor", test_read_file(folder + "/" COMPONENT_SUPERVISOR_PROGRAM));
  const std::string record = test_read_file(folder + "/server.component.txt");
  EXPECT_NE(std::string::npos, record.find("\"local-build (not verified)\"")) << record;
  EXPECT_NE(std::string::npos, record.find("\"unverified\":true")) << record;
}

// The tests that publish "2026.10.01" get past the minimum client check, so the pair brackets the
// running client's version: at least 2026.10.01 and below 2026.11.01.
TEST_F(ServerInstallTest, NewerMinimumClientAsksForTheClientFirst) {
  publish_server_release("2026.11.01");
  // Allowing a local build must not replace this answer with the one about missing local programs.
  for (bool allow_local_build : {false, true}) {
    EXPECT_EQ(-1, install(allow_local_build));
    EXPECT_STREQ(SERVER_INSTALL_NEEDS_CLIENT_MESSAGE, message_);
  }
}

TEST_F(ServerInstallTest, VerifiedReleaseStagesPlansAndStopsAtTheInstaller) {
  publish_server_release("2026.10.01");
  EXPECT_EQ(-1, install(false));
  EXPECT_STREQ("The verified server installer could not start. Stop hosting and retry.", message_);
  EXPECT_EQ(1u, platform_launch_test_installer_count());
  const std::string folder = staging_folder();
  ASSERT_NE("", folder);
  EXPECT_EQ("server", test_read_file(folder + "/" COMPONENT_SERVER_PROGRAM));
  EXPECT_EQ("supervisor", test_read_file(folder + "/" COMPONENT_SUPERVISOR_PROGRAM));
  EXPECT_TRUE(test_exists(folder + "/" INSTALL_PLAN_FILE));
}

TEST_F(ServerInstallTest, VerifiedReleaseWithoutRoomPreservesTheInstalledServer) {
  publish_server_release("2026.10.01");
  // One free byte cannot hold the programs, so the run must fail in the download and never reach
  // the installer, hence the count of zero.
  fs_test_set_free_space(true, 1);
  EXPECT_EQ(-1, install(false));
  EXPECT_STREQ("Server download failed; installed components were preserved.", message_);
  EXPECT_EQ(0u, platform_launch_test_installer_count());
}

TEST_F(ServerInstallTest, NoReleaseWithoutLocalBuildSaysSo) {
  EXPECT_EQ(-1, install(false));
  EXPECT_STREQ("Verification failed: No published server release is available", message_);
}

}  // namespace
