// Ombrix as a child on the X display, opened on Settings > Themes with the
// sample data and a screenshot: the section starts the theme catalogue
// worker on the first frame, and the program must wait for it before it
// frees what the worker writes. The child's address and leak checks report
// any fault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/app_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr int kWaitMs = 120000;
// A leak report ends the child with this code, apart from the 1 of a first
// frame over its time limit.
constexpr int kLeakExit = 23;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sets a variable for the children of one test and puts it back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// As the other program tests: a real window drawn by the software renderer,
// the system libraries' known losses excused (below, with an exit code).
class OmbrixThemesProgram : public GuiProgramChildTest<> {
 protected:
  OmbrixThemesProgram() : GuiProgramChildTest("ombrixthemes", false) {}
  void SetUp() override {
    GuiProgramChildTest::SetUp();
    if (HasFatalFailure()) return;
    leaks_ = std::make_unique<ScopedEnv>("LSAN_OPTIONS", "suppressions=" OMBRIX_SOURCE_ROOT
                                                         "/scripts/lsan.supp:print_suppressions=0:exitcode=" +
                                                             std::to_string(kLeakExit));
    // Without a session bus the display's bus library would try to start
    // one, and the half-made connection of that attempt is what a
    // first-frame exit leaves behind; a bus address that names nothing
    // keeps the attempt away.
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/no-bus");
  }
  void TearDown() override {
    bus_.reset();
    leaks_.reset();
    GuiProgramChildTest::TearDown();
  }
  std::unique_ptr<ScopedEnv> leaks_, bus_;
};

TEST_F(OmbrixThemesProgram, AThemesSectionShotEndsWithTheCatalogueWorkerJoined) {
  const std::string bmp = dir_ + "/x.bmp";
  std::string out;
  const int code = test_program_run(
      {OMBRIX_GUI_PROGRAM, "--core=fake", "--data-dir", dir_, "--start=settings:7", "--screenshot=" + bmp}, &out,
      kWaitMs);
  EXPECT_FALSE(has(out, "Sanitizer")) << out;
  gui_program_test_expect_exit(code, out);
  EXPECT_TRUE(has(out, "skerro screenshot " + bmp + " 1440x900\n")) << out;
  EXPECT_TRUE(std::filesystem::exists(bmp)) << out;
  // The shut-down ran to its end after the loop had joined the worker.
  const size_t joined = out.find("shutdown: worker joined");
  EXPECT_NE(std::string::npos, joined) << out;
  EXPECT_LT(out.find("shutting down (rc="), joined) << out;
}

}  // namespace
