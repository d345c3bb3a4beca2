// Screenshots of the program's screens: Ombrix as a child on the X display
// with the compiled-in sample data, opened on each start page, its shot kept
// in the build folder's test-artifacts/gui/ as BMP and PNG for review.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_setup.h"
#include "gui/shell/ui_split.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "updates/theme_text.h"

namespace {

constexpr int kWaitMs = 120000;
// Long enough for the first answers of the sample core (the list, the
// wallets, the contacts): the first frame is drawn before any job returns.
constexpr int kAfterJobsMs = 1500;
constexpr float kWindowWidth = 1440;
constexpr float kNarrowList = 599;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The stored splitter fraction that gives the list `width` layout units in a
// window of the default size (the content is the window less the navigation pane).
std::string list_fraction_for(float width) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  const float content = kWindowWidth - static_cast<float>(theme.style.metrics[THEME_METRIC_NAV_WIDTH]);
  char text[32] = "";
  ui_split_fraction_format(text, sizeof text, width / content);
  return text;
}

struct ShotCase {
  const char* label;  // the test's name and the shot's file name
  const char* page;   // --start=, empty for none
  int after_ms;       // --screenshot-after-ms=, 0 for the first frame
  bool narrow_list;   // a stored splitter fraction for a 599 px list
};

// Named by its page in test lists.
void PrintTo(const ShotCase& shot, std::ostream* out) {
  *out << (shot.page[0] ? shot.page : "(no start page)") << (shot.narrow_list ? ", list 599 px" : "");
}

const ShotCase kShots[] = {
    {"inbox", "", kAfterJobsMs, false},
    {"filters_add", "filters:add", kAfterJobsMs, false},
    {"filters_sort", "filters:sort", kAfterJobsMs, false},
    {"filters_chip", "filters:chip", kAfterJobsMs, false},
    {"list_599", "", kAfterJobsMs, true},
    {"compose", "compose", 0, false},
    {"compose_e", "compose:e", kAfterJobsMs, false},
    {"sender", "sender", kAfterJobsMs, false},
    {"setup_3", "setup:3", 0, false},
    {"setup_3a", "setup:3a", 0, false},
    {"identity_2", "identity:2", 0, false},
    {"wallet", "wallet", kAfterJobsMs, false},
    {"wallet_receipt", "wallet:receipt", kAfterJobsMs, false},
    {"wallet_auth", "wallet:auth", kAfterJobsMs, false},
    {"wallet_withdraw", "wallet:withdraw", kAfterJobsMs, false},
    {"wallet_legacy", "wallet:legacy", kAfterJobsMs, false},
    {"transactions", "transactions", kAfterJobsMs, false},
    {"contacts", "contacts", kAfterJobsMs, false},
    {"recipient", "recipient", 0, false},
    {"profile", "profile", kAfterJobsMs, false},
    {"symbols", "symbols", kAfterJobsMs, false},
    {"lists", "lists", kAfterJobsMs, false},
    {"settings_0", "settings:0", kAfterJobsMs, false},
    {"settings_1", "settings:1", kAfterJobsMs, false},
    {"settings_2", "settings:2", kAfterJobsMs, false},
    {"settings_3", "settings:3", kAfterJobsMs, false},
    {"settings_4", "settings:4", kAfterJobsMs, false},
    {"settings_5", "settings:5", kAfterJobsMs, false},
    {"settings_6", "settings:6", kAfterJobsMs, false},
    {"settings_7", "settings:7", kAfterJobsMs, false},
    {"help", "help", kAfterJobsMs, false},
};

// As the other program tests: a real window on the display, drawn by the
// software renderer, the system libraries' losses excused.
class OmbrixStartPageShot : public GuiProgramChildTest<::testing::TestWithParam<ShotCase>> {
 protected:
  OmbrixStartPageShot() : GuiProgramChildTest("ombrixshot", true) {}
};

TEST_P(OmbrixStartPageShot, KeepsAPngOfThePage) {
  const ShotCase& c = GetParam();
  if (c.narrow_list) {
    const std::string fraction = list_fraction_for(kNarrowList);
    ASSERT_TRUE(test_write_file(dir_ + "/Client_Data/settings.txt", "list_width_frac=" + fraction + "\n"));
    ThemeRecord theme{};
    theme_defaults(&theme);
    const float content = kWindowWidth - static_cast<float>(theme.style.metrics[THEME_METRIC_NAV_WIDTH]);
    ASSERT_EQ(kNarrowList, std::floor(ui_split_fraction_parse(fraction.c_str()) * content + 0.5f)) << fraction;
  }
  const std::string bmp = dir_ + "/shot.bmp";
  std::vector<std::string> args = {OMBRIX_GUI_PROGRAM, "--core=fake", "--data-dir", dir_, "--screenshot=" + bmp};
  if (c.page[0]) args.push_back(std::string("--start=") + c.page);
  if (c.after_ms > 0) args.push_back("--screenshot-after-ms=" + std::to_string(c.after_ms));
  std::string out;
  const int code = test_program_run(args, &out, kWaitMs);
  gui_program_test_expect_exit(code, out);
  EXPECT_TRUE(has(out, "skerro screenshot " + bmp + " 1440x900\n")) << out;
  ASSERT_TRUE(std::filesystem::exists(bmp)) << out;
  // Colons are kept out of file names: artifact uploads refuse them.
  EXPECT_EQ(0, gui_test_keep_shot(bmp, c.label));
  const std::string kept = gui_test_artifacts_dir() + "/" + c.label;
  EXPECT_TRUE(std::filesystem::exists(kept + ".png"));
  EXPECT_FALSE(std::filesystem::exists(kept + ".bmp"));
}

std::string shot_label(const ::testing::TestParamInfo<ShotCase>& shot) { return shot.param.label; }

INSTANTIATE_TEST_SUITE_P(Pages, OmbrixStartPageShot, ::testing::ValuesIn(kShots), shot_label);

}  // namespace
