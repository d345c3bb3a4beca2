// The Ombrix program as a child on the X display with the compiled-in sample
// data: the first frame's screenshot, a SIGTERM that ends a running window,
// and automation mode answering on its Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/automation/automation_transport.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_setup.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// One generous bound, 120000 ms or two minutes, shared by whole child runs, waits for an exit and
// requests on the socket.
constexpr int kWaitMs = 120000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The child opens a real window on the display.
class OmbrixWindowProgram : public GuiProgramChildTest<> {
 protected:
  OmbrixWindowProgram() : GuiProgramChildTest("ombrixwindow", true) {}
  // The fixed arguments come first and the test's own follow, so each child uses the fake core and
  // keeps its data under the fixture's directory.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> all = {OMBRIX_GUI_PROGRAM, "--core=fake", "--data-dir", dir_};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

TEST_F(OmbrixWindowProgram, ScreenshotOfTheFirstFrame) {
  const std::string bmp = dir_ + "/first.bmp";
  std::string out;
  const int code = test_program_run(args({"--screenshot=" + bmp}), &out, kWaitMs);
  EXPECT_TRUE(has(out, "skerro screenshot " + bmp + " 1440x900\n")) << out;
  EXPECT_TRUE(has(out, "skerro first-frame ")) << out;
  EXPECT_TRUE(has(out, " ms (limit 300); text atlas ")) << out;
  // The exit code is judged together with the output instead of being compared with 0 here.
  gui_program_test_expect_exit(code, out);
  ASSERT_TRUE(std::filesystem::exists(bmp)) << out;
  EXPECT_EQ(0, gui_test_keep_shot(bmp, "first-frame"));
}

TEST_F(OmbrixWindowProgram, SigtermEndsARunningWindow) {
  const std::string output = dir_ + "/output.txt";
  const pid_t pid = test_program_start(args({}), output);
  // This must stop the test: kill() with 0 or -1 would signal the test's own process group or
  // every process it may signal.
  ASSERT_GT(pid, 0);
  // The window is up once its size is logged; polled with a generous bound.
  bool up = false;
  // The child is still writing, so the file is read afresh on each pass. 6000 passes with 10 ms
  // sleeps give at least 60 seconds; the loop ends as soon as the line appears.
  for (int i = 0; i < 6000 && !up; i++) {
    up = has(test_read_file(output), "skerro logical ");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A soft check, so that a child whose window never came up still gets the signal and is waited
  // for below.
  EXPECT_TRUE(up) << test_read_file(output);
  ASSERT_EQ(0, kill(pid, SIGTERM));
  // An exit code of 0 shows that the signal led to an orderly quit. The wait comes before the next
  // read of the output, so the shutdown line has been written by then.
  EXPECT_EQ(0, test_program_wait(pid, kWaitMs)) << test_read_file(output);
  EXPECT_TRUE(has(test_read_file(output), "shutdown: worker joined")) << test_read_file(output);
}

// A socket file as a killed run leaves it: bound, never removed.
void leave_stale_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // bind() creates the socket file and close() does not remove it. Without a listen(), a client
  // that connects to the path is refused.
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  close(fd);
}

// Sends one command and returns its reply, or the transport's error text on failure, so that a
// caller's failed comparison shows the reason. The reply buffer belongs to the caller and is freed
// once copied.
std::string send_line(const std::string& socket, const std::string& line) {
  char* reply = nullptr;
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  if (!automation_client_send(socket.c_str(), line.c_str(), kWaitMs, &reply, error, sizeof error)) return error;
  std::string text(reply);
  std::free(reply);
  return text;
}

TEST_F(OmbrixWindowProgram, AutomationAnswersEveryCommandOnItsSocket) {
  const std::string run = dir_ + "/run";
  ASSERT_EQ(0, mkdir(run.c_str(), 0700));
  // Must precede the start, because the child takes its environment from this process at that
  // moment.
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const std::string socket = run + "/ombrix-automation-road";
  leave_stale_socket(socket);
  const std::string output = dir_ + "/output.txt";
  const pid_t pid = test_program_start(args({"--automation=road", "--window=1280x800"}), output);
  ASSERT_GT(pid, 0);
  // The first answer waits for the window; the stale socket was replaced.
  const std::string state = send_line(socket, "state");
  ASSERT_TRUE(has(state, "{\"ok\":true,\"window\":")) << state << test_read_file(output);
  EXPECT_TRUE(has(state, "\"core\":\"fake\"")) << state;
  struct stat st {};
  ASSERT_EQ(0, lstat(socket.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(0600u, st.st_mode & 0777u);

  // A second program of the same name is refused and leaves the first alone.
  std::string second;
  // This run has ended before the commands below are sent, so their answers also show that the
  // first program still serves the socket.
  EXPECT_EQ(1, test_program_run(args({"--automation=road", "--hidden"}), &second, kWaitMs)) << second;
  EXPECT_TRUE(has(second, "automation: another program already answers on " + socket)) << second;
  EXPECT_TRUE(has(second, "startup: could not [TEXT]: [TEXT]")) << second;

  const std::string shot = dir_ + "/road.png";
  // The order matters: "ids" expects the zoom of 1.000 and the 1280x800 window from the start, so
  // it precedes the zoom and resize commands. Replies with varying counts or times are given only
  // up to that value.
  const struct {
    std::string line;
    const char* reply;  // the reply begins with this
  } commands[] = {
      {"ids", "{\"ok\":true,\"zoom\":1.000,\"width\":1280.0,\"height\":800.0,\"count\":"},
      {"hover 5 5", "{\"ok\":true}"},
      {"click 5 5", "{\"ok\":true}"},
      {"dclick 5 5", "{\"ok\":true}"},
      {"tclick 5 5", "{\"ok\":true}"},
      {"rclick 5 5", "{\"ok\":true}"},
      {"wheel 600 400 -1", "{\"ok\":true}"},
      {"type hello", "{\"ok\":true}"},
      {"key esc", "{\"ok\":true}"},
      {"shot " + shot, "{\"ok\":true}"},
      {"wait-idle 20000", "{\"ok\":true,\"idle\":true,\"ms\":"},
      {"drag 700 400 720 400", "{\"ok\":true}"},
      {"wdrag 700 400 690 400", "{\"ok\":true}"},
      {"zoom in", "{\"ok\":true}"},
      {"zoom reset", "{\"ok\":true}"},
      {"resize 1200 760", "{\"ok\":true,\"width\":1200.0,\"height\":760.0}"},
      {"maximize", "{\"ok\":"},  // a display without a window manager may not maximize
      {"click no-such-element", "{\"ok\":false,\"error\":\"no element matches 'no-such-element' (see ids)\"}"},
      {"frobnicate", "{\"ok\":false,\"error\":\"unknown command 'frobnicate'"},
  };
  for (const auto& c : commands) {
    // rfind with position 0 can match only at the start, so 0 means the reply has the prefix. A
    // mismatch is reported and the remaining commands still run.
    const std::string reply = send_line(socket, c.line);
    EXPECT_EQ(0u, reply.rfind(c.reply, 0)) << c.line << " -> " << reply;
  }
  EXPECT_EQ(0u, test_read_file(shot).rfind("\x89PNG", 0));
  EXPECT_TRUE(has(send_line(socket, "state"), "\"dest\":")) << test_read_file(output);
  EXPECT_EQ("{\"ok\":true}", send_line(socket, "quit"));
  EXPECT_EQ(0, test_program_wait(pid, kWaitMs)) << test_read_file(output);
  // The socket goes with its program.
  EXPECT_NE(0, lstat(socket.c_str(), &st));
}

TEST_F(OmbrixWindowProgram, AutomationCloseEndsTheProgram) {
  const std::string run = dir_ + "/run";
  ASSERT_EQ(0, mkdir(run.c_str(), 0700));
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const std::string output = dir_ + "/output.txt";
  const pid_t pid = test_program_start(args({"--automation=closing", "--hidden"}), output);
  ASSERT_GT(pid, 0);
  // Sent straight after the start, when the socket may not exist yet; the test relies on the
  // client to keep trying within its time limit.
  EXPECT_EQ("{\"ok\":true}", send_line(run + "/ombrix-automation-closing", "close")) << test_read_file(output);
  EXPECT_EQ(0, test_program_wait(pid, kWaitMs)) << test_read_file(output);
}

TEST_F(OmbrixWindowProgram, AutomationRefusesASocketPathTooLong) {
  // The directory name alone takes 100 bytes, and "/ombrix-automation-road" adds 23, so the socket
  // path passes 107 whatever dir_ is. The name itself is still short enough for mkdir.
  const std::string run = dir_ + "/" + std::string(100, 'r');
  ASSERT_EQ(0, mkdir(run.c_str(), 0700));
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  std::string out;
  EXPECT_EQ(1, test_program_run(args({"--automation=road", "--hidden"}), &out, kWaitMs)) << out;
  EXPECT_TRUE(has(out, "is longer than 107 bytes")) << out;
}

}  // namespace
