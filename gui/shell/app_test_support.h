// Test support for the program's start-up and frame loop run in this process
// (SDL's offscreen driver, real fonts, a real settings file) and for the
// program run as a child on the X display: the app record and its loop,
// presses at the middle of laid-out elements, the texts a frame drew, the
// shots' folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/app.h"
#include "gui/shell/frame_loop.h"
#include "testing/fs_test_support.h"

constexpr const char* kGuiTestNeedsDisplay = "needs a display (run scripts/test.sh or xvfb-run)";

// The build folder's test-artifacts/gui/ (beside test_tmp), made when missing.
std::string gui_test_artifacts_dir();
// Keeps the screenshot `bmp` among the artefacts as `name`.png only (the BMP,
// ten times its size, is removed, also one an older run left there). 0 or -1.
int gui_test_keep_shot(const std::string& bmp, const std::string& name);

// False when there is no X display; else sets what a child window on it
// needs: the X driver, the software renderer (no GL library, whose drivers'
// allocations look leaked once SDL unloads it) and, with `excuse_leaks`, the
// system libraries' known losses excused from the leak check.
bool gui_program_test_display_env(bool excuse_leaks);
// SDL's offscreen video, software renderer and no audio, as ctest sets them
// (gui/CMakeLists.txt), so that a run by hand draws the same.
void gui_test_offscreen_env();
// A fresh data folder with its Client_Data; empty on failure.
std::string gui_program_test_folder(const char* tag);
// The program as a child on the X display over a fresh data folder `dir_`
// (with Client_Data); without a display the test fails at once.
template <typename Base = ::testing::Test>
class GuiProgramChildTest : public Base {
 protected:
  GuiProgramChildTest(const char* tag, bool excuse_leaks) : tag_(tag), excuse_leaks_(excuse_leaks) {}
  void SetUp() override {
    if (!gui_program_test_display_env(excuse_leaks_)) GTEST_FAIL() << kGuiTestNeedsDisplay;
    dir_ = gui_program_test_folder(tag_);
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) test_remove_tree(dir_);
  }
  std::string dir_;

 private:
  const char* tag_;
  bool excuse_leaks_;
};

// A screenshot run's exit: the first frame's time limit is the benchmark's
// business, so over it the code is 1 and the output says so; else 0.
void gui_program_test_expect_exit(int code, const std::string& out);

// The program's argument vector over owned words.
struct ProgramArgs {
  explicit ProgramArgs(const std::vector<std::string>& words);
  int argc() const { return static_cast<int>(argv.size()) - 1; }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// Parses `args` as the program does and starts the app on them; *app stays
// null when it did not start, *code says why.
void frame_loop_test_startup(ProgramArgs* args, App** app, int* code);
// Writes `settings` as Client_Data/settings.txt under `dir` and starts the
// app there on the sample-data core with `extra` words after
// "Ombrix --core=fake --data-dir dir"; *args keeps the words. Null (and a
// failed check) when it did not start.
App* app_test_start_sample(const std::string& dir, const std::string& settings, const std::vector<std::string>& extra,
                           std::unique_ptr<ProgramArgs>* args);
// Starts on the sample-data core (see app_test_start_sample) over a scratch
// data folder "<tag>...", the skerro log quiet meanwhile.
class AppSampleTest : public ::testing::Test {
 protected:
  explicit AppSampleTest(const char* tag) : tag_(tag) {}
  void SetUp() override;
  void TearDown() override;
  App* start(const std::string& settings, const std::vector<std::string>& extra) {
    return app_test_start_sample(dir_, settings, extra, &args_);
  }
  std::string dir_;
  std::unique_ptr<ProgramArgs> args_;

 private:
  const char* tag_;
};

// A press and release at the middle of the last frame's element, as the
// window system sends them; no frame. False (a failed check) when the
// element was not laid out or a press could not be queued.
bool frame_loop_test_press(App* app, const char* name, int32_t index);
// The texts the last frame drew, one a line.
std::string frame_loop_test_drawn_text(const App* app);

// The loop in this process over a core table of the test's choice.
class InProcessFrameLoop : public ::testing::Test {
 protected:
  static constexpr int kFramesMax = 400;  // a hung loop fails instead of hanging

  // The software renderer (as ctest sets it), a fresh data folder with the
  // settings file, the theme catalogue reset to scan its Themes.
  void make_folder(const char* tag);
  // The app record over `ops`: its state, the dark theme, settings over
  // settings_path_, the job system waking the ring.
  void make_app(const CoreOps& ops);
  // The loop's set-up.
  void start_loop();
  void TearDown() override;

  // One frame; the loop's answer.
  int32_t step() { return frame_loop_step(app_, &loop_); }
  // Frames until `done` holds; false when it never did.
  template <typename F>
  bool until(F done) {
    for (int i = 0; i < kFramesMax; i++) {
      if (done()) return true;
      if (step() >= 0) return done();
    }
    return done();
  }
  void push(int32_t kind, int32_t first = 0);
  bool shown(const char* name, int32_t index = -1);
  // A press at the middle of the last frame's element, then one frame.
  void click_at(const char* name, int32_t index = -1);
  // Runs between a click's press and its frame.
  virtual void before_click_frame() {}

  std::string folder_;
  std::string settings_path_;
  App* app_ = nullptr;
  FrameLoop loop_{};
  bool started_ = false;
};
