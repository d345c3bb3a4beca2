// Every screen laid out from the sample-data state: no two elements of one
// frame share an id (the layout kit keeps the first and logs the rest).
#include <gtest/gtest.h>

#include <cstdint>

#include "bindings/fake_core.h"
#include "gui/app_state.h"
#include "gui/setup_wizard.h"
#include "gui/shell/ui_frame_test_support.h"
#include "gui/ui_event.h"
#include "uikit/kit.h"

namespace {

class ScreenWalk : public UiFrameJobLoop {
 protected:
  void script_ops() override {
    fake_core_reset();
    ops = CoreOps{};
    fake_core_ops_init(&ops);
  }

  // Two frames (the second reads the first's boxes), then the kit's count.
  void expect_unique_ids(const char* what) {
    SCOPED_TRACE(what);
    draw();
    draw();
    kit_set_current(ui->kit);
    EXPECT_EQ(0, kit_duplicate_id_count()) << what << ": first duplicate " << kit_duplicate_id_name();
  }
};

TEST_F(ScreenWalk, NoScreenLaysOutTwoElementsWithOneId) {
  for (int32_t stage = SETUP_STAGE_CHECKING; stage <= SETUP_STAGE_IDENTITY_READY; stage++) {
    s->setup_stage = stage;
    expect_unique_ids(("setup stage " + std::to_string(stage)).c_str());
  }
  s->setup_stage = SETUP_STAGE_DONE;
  for (int32_t dest = 0; dest <= 7; dest++) {
    click(UI_EVENT_DEST, dest);
    settle();
    expect_unique_ids(("destination " + std::to_string(dest)).c_str());
  }
  click(UI_EVENT_DEST, 4);
  settle();
  for (int32_t side = 0; side <= 1; side++) {
    s->profile_symbols_open = 1;
    s->profile_symbol_side = side;
    settle();
    expect_unique_ids(("symbol editor side " + std::to_string(side)).c_str());
  }
  s->profile_symbols_open = 0;
  click(UI_EVENT_DEST, 6);
  settle();
  for (int32_t section = 0; section <= 7; section++) {
    s->settings_section = section;
    settle();
    expect_unique_ids(("settings section " + std::to_string(section)).c_str());
  }
}

}  // namespace
