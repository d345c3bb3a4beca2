// The Ombrix program as a child on the X display with the compiled-in sample
// data: the first frame's screenshot, a SIGTERM that ends a running window,
// and automation mode, which this platform cannot start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_setup.h"
#include "testnet/fs_test_support.h"
#include "testnet/process_test_support.h"

namespace {

constexpr int kWaitMs = 120000;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The child opens a real window on the display.
class OmbrixWindowProgram : public GuiProgramChildTest<> {
 protected:
  OmbrixWindowProgram() : GuiProgramChildTest("ombrixwindow", true) {}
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
  gui_program_test_expect_exit(code, out);
  ASSERT_TRUE(std::filesystem::exists(bmp)) << out;
  const std::string kept = gui_test_artifacts_dir() + "/first-frame";
  std::error_code ignored;
  std::filesystem::copy_file(bmp, kept + ".bmp", std::filesystem::copy_options::overwrite_existing, ignored);
  EXPECT_EQ(0, app_screenshot_png_copy(bmp.c_str(), (kept + ".png").c_str()));
}

TEST_F(OmbrixWindowProgram, SigtermEndsARunningWindow) {
  const std::string output = dir_ + "/output.txt";
  const pid_t pid = test_program_start(args({}), output);
  ASSERT_GT(pid, 0);
  // The window is up once its size is logged; polled with a generous bound.
  bool up = false;
  for (int i = 0; i < 6000 && !up; i++) {
    up = has(test_read_file(output), "skerro logical ");
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(up) << test_read_file(output);
  ASSERT_EQ(0, kill(pid, SIGTERM));
  EXPECT_EQ(0, test_program_wait(pid, kWaitMs)) << test_read_file(output);
  EXPECT_TRUE(has(test_read_file(output), "shutdown: worker joined")) << test_read_file(output);
}

TEST_F(OmbrixWindowProgram, AutomationCannotStartHere) {
  std::string out;
  EXPECT_EQ(1, test_program_run(args({"--automation", "--hidden"}), &out, kWaitMs)) << out;
  const std::string line =
      "automation: not available on this platform (the transport is a Windows named pipe; a Unix socket is not "
      "implemented yet)";
  EXPECT_TRUE(has(out, line)) << out;
  // The log masks its string arguments.
  EXPECT_TRUE(has(out, "startup: could not [TEXT]: [TEXT]")) << out;
}

}  // namespace
