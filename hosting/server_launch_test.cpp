/*
 * Runs the launch against programs set up by the shared fixture, and checks the sign-in autostart
 * entry on its own. The launch tests prepare programs, configuration and vault, load a state and
 * launch from it; the child they get is still gated, so each test then aborts or releases it. The
 * autostart test depends on environment variables and the data folder override, both process-wide,
 * so it sets them before the calls and drops the override at the end.
 */
#include "hosting/server_launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "hosting/hosting_run_test_support.h"

using hosting_run_test::HostingRun;
using hosting_run_test::wait_exit;

namespace {

class ServerLaunch : public HostingRun {
 protected:
  // A loaded state ready for hosting_server_launch.
  hosting_run_test::State loaded() {
    // Starts at -1, so a load that left rc unset would fail the expectation.
    int rc = -1;
    std::string message;
    auto st = load(&rc, &message);
    EXPECT_EQ(rc, 0) << message;
    return st;
  }
  // Polls up to 3000 times with 10 ms between reads, about 30 seconds, before giving up.
  bool wait_status_running() {
    for (int i = 0; i < 3000; i++) {
      if (test_read_file(storage_ + "/" HOSTING_STATUS_FILE).find("state=running") != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  // The text starts empty, so a launch that writes no message hands back an empty string, not one
  // left from an earlier call.
  int launch(HostingState* st, std::string* message) {
    char text[320] = "";
    int rc = hosting_server_launch(st, text, sizeof text);
    *message = text;
    return rc;
  }
};

TEST_F(ServerLaunch, OnlyAcceptedUnchangedProgramsLaunch) {
  install_programs();
  write_config(true);
  write_row(true);
  provision(25);
  std::string message;
  auto st = loaded();
  // The vault already passes, so the refusal below can be put down to the programs not being
  // accepted.
  ASSERT_EQ(st->vault_ok, 1);
  EXPECT_EQ(launch(st.get(), &message), -1);
  EXPECT_EQ(message, HOSTING_UNVERIFIED_MESSAGE);
  EXPECT_EQ(st->child.pid, 0);

  accept_programs();
  ASSERT_EQ(launch(st.get(), &message), 0) << message;
  // An open gate descriptor shows that the child is still held and has to be released or aborted.
  EXPECT_GT(st->child.gate_fd, 0);
  // The canonical program path is what runs and what is recorded.
  char canonical[4096];
  ASSERT_NE(realpath((data_ + "/Server/ombrix-server").c_str(), canonical), nullptr);
  EXPECT_STREQ(st->child.exe_path, canonical);
  ChildProcess child = st->child;
  process_spawn_abort(&child);

  // One changed byte in the server program refuses the next launch.
  std::string path = data_ + "/Server/ombrix-server";
  {
    // Opening for both input and output keeps the existing content. Flipping the lowest bit of
    // byte 100 leaves the file size unchanged, so a size comparison alone could not notice it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    char c;
    f.seekg(100);
    f.get(c);
    f.seekp(100);
    f.put((char)(c ^ 1));
  }
  auto again = loaded();
  EXPECT_EQ(launch(again.get(), &message), -1);
  EXPECT_EQ(message, HOSTING_UNVERIFIED_MESSAGE);
}

TEST_F(ServerLaunch, LaunchedServerRunsAndReportsRunning) {
  ready_to_host(true);
  auto st = loaded();
  std::string message;
  ASSERT_EQ(launch(st.get(), &message), 0) << message;
  ASSERT_EQ(process_spawn_release(&st->child), 0);
  // Until the child has replaced itself with the program its exe link names
  // this test program: wait for the server's own status.
  ASSERT_TRUE(wait_status_running()) << "the server did not report state=running within 30 s: "
                                     << test_read_file(storage_ + "/" HOSTING_STATUS_FILE);
  EXPECT_TRUE(process_alive(&st->child));
  EXPECT_EQ(process_terminate(&st->child), 0);
  EXPECT_EQ(wait_exit(st->child.pid), 0);
}

TEST(Autostart, NameContentAndRelativeConfigHome) {
  TestDir dir("autostart");
  std::string data = dir.file("Client_Data");
  paths_unfreeze();
  ASSERT_EQ(paths_data_dir_override(data.c_str()), 0);
  char name[64];
  ASSERT_EQ(hosting_autostart_name("/a", name, sizeof name), 0);
  // FNV-1a of the bytes '/' and 'a' from the offset basis.
  unsigned long long h = (((0x14650fb0739d0383ULL ^ '/') * 0x100000001b3ULL) ^ 'a') * 0x100000001b3ULL;
  char want[64];
  snprintf(want, sizeof want, "OmbrixHosting-%016llx.desktop", h);
  EXPECT_STREQ(name, want);
  char other[64];
  ASSERT_EQ(hosting_autostart_name("/b", other, sizeof other), 0);
  EXPECT_STRNE(name, other);

  // An absolute folder inside the test directory keeps the entry out of the real autostart folder
  // of whoever runs the test.
  setenv("XDG_CONFIG_HOME", dir.file("xdg").c_str(), 1);
  ASSERT_EQ(hosting_autostart_name(data.c_str(), name, sizeof name), 0);
  std::string entry = dir.file("xdg") + "/autostart/" + name;
  ASSERT_EQ(hosting_autostart_update(data.c_str(), 1), 0);
  EXPECT_EQ(test_read_file(entry), "[Desktop Entry]\nType=Application\nName=Ombrix Hosting\nExec=\"" + data +
                                       "/Server/ombrix-host-supervisor\" --config \"" + data +
                                       "\"\nTerminal=false\n");
  ASSERT_EQ(hosting_autostart_update(data.c_str(), 0), 0);
  EXPECT_NE(access(entry.c_str(), F_OK), 0);
  EXPECT_EQ(hosting_autostart_update(data.c_str(), 0), 0);  // already gone

  // A relative XDG_CONFIG_HOME: nothing handled, even with a usable HOME.
  setenv("HOME", dir.path().c_str(), 1);
  // Both calls must fail instead of falling back to HOME, and the two access checks show that
  // neither candidate folder was created.
  setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
  EXPECT_EQ(hosting_autostart_update(data.c_str(), 1), -1);
  EXPECT_EQ(hosting_autostart_update(data.c_str(), 0), -1);
  EXPECT_NE(access((dir.path() + "/.config").c_str(), F_OK), 0);
  EXPECT_NE(access("relative", F_OK), 0);
  paths_data_dir_override(nullptr);
}

}  // namespace
