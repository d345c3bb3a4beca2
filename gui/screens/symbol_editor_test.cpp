/*
 * Tests the symbol editor by setting view model fields, laying out a frame, and reading back
 * boxes, colours, texts, images and queued events by element id. The fixture opens the editor with
 * known symbols; its picture and text helpers look at the modal's own layer, because the profile
 * pane is laid out beneath it. A view model change shows up after the next layout call, so fields
 * are set first and read back after it.
 */
#include "gui/screens/symbol_editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "gui/screens/screen_frame_test_support.h"
#include "gui/shell/ui_actions.h"
#include "render/avatar.h"

namespace {

// The symbol editor open over the profile pane.
class SymbolEditor : public ::testing::Test {
 protected:
  // The avatar's drawings 10 and 20 differ from the slot symbols 3 and 7, so a test can tell which
  // source a picture came from.
  void SetUp() override {
    ViewModel& v = f_.view();
    v.destination = 4;
    v.symbols_open = 1;
    v.identity_address = "0.0.42.1";
    v.class_code = 3;
    v.class_badge = "KILO CLASS";
    v.identity_avatar = AvatarKey{42, 3, 10, 20};
    v.symbol_top = 3;
    v.symbol_bottom = 7;
    v.symbol_armed_slot = 0;
    v.profile_notice = "";
    v.profile_result = "";
    v.profile_first_name.text = "";
    v.profile_last_name.text = "";
    v.profile_description.text = "";
    v.profile_inbox_fee.text = "";
  }
  // The default size gives the 20 column grid.
  void layout(float width = 1300, float height = 900) { f_.layout(width, height); }
  // The PROFILE_SYMBOL indexes among a press's events.
  std::vector<int32_t> symbol_presses(const char* id, int32_t index = -1) {
    // Events of other kinds are dropped, so an empty result does not mean that nothing was queued.
    std::vector<int32_t> out;
    for (const UiEvent& e : f_.press(id, index))
      if (e.kind == UI_EVENT_PROFILE_SYMBOL) out.push_back(e.args.click.first);
    return out;
  }
  // The avatar records of the image commands drawn inside an element.
  std::vector<AvatarSpec> pictures_in(const char* id, int32_t index = -1) {
    // Containment alone would also catch pane images lying under the modal, so the z index is
    // checked too. Records are copied because the preview's is rewritten by the next layout.
    const KitBox outer = f_.box(id, index);
    std::vector<AvatarSpec> out;
    const KitRenderCommandArray& commands = f_.ctx()->render_commands;
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      if (c.type == KIT_RENDER_IMAGE && c.z_index == kModalZ && c.image.image_data && screen_box_inside(c.box, outer))
        out.push_back(*static_cast<const AvatarSpec*>(c.image.image_data));
    }
    return out;
  }

  // The colour of the modal's run that reads `text`; 0 when it has none (the
  // pane below may draw the same text).
  uint32_t modal_text_colour(const std::string& text) {
    const KitRenderCommandArray& commands = f_.ctx()->render_commands;
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      if (c.type != KIT_RENDER_TEXT || c.z_index != kModalZ) continue;
      if (std::string(c.text.text.chars, static_cast<size_t>(c.text.text.length)) != text) continue;
      const KitColor k = c.text.color;
      // Packs red lowest and alpha highest, to compare with f_.colour: 0x11, 0x22, 0x33, 0xff
      // becomes 0xff332211.
      return static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 | static_cast<uint32_t>(k.b) << 16 |
             static_cast<uint32_t>(k.a) << 24;
    }
    return 0;
  }

  // Must equal kScrimZ in symbol_editor.cpp, whose unnamed namespace keeps it out of reach here;
  // otherwise the picture and text helpers find nothing.
  static constexpr int16_t kModalZ = 32;
  ScreenFrame f_;
};

// Checks the sizes twice, from ui_symbol_geometry and from the boxes of a real layout, so drawing
// that strays from the computed sizes fails too.
TEST_F(SymbolEditor, GeometryFollowsTheWindowWidth) {
  struct Case {
    float window;
    float modal;
    int32_t columns;
    float cell;
    float preview;
  };
  // After the 64 margin, 1164 and 544 land exactly on the limits 1100 and 480, while 1000 and 900
  // straddle the change from 20 to 10 columns.
  const Case cases[] = {
      {1300, 1100, 20, 49.6f, 200},  // (1068 - 76) / 20; the preview kept at 200
      {1164, 1100, 20, 49.6f, 200},  // W - 64 is not above 1100
      {1000, 936, 20, 41.4f, 189},
      {900, 836, 10, 76.8f, 166},  // 20 columns would be 36.4 wide
      {700, 636, 10, 56.8f, 121},
      {544, 480, 10, 41.2f, 96},  // W - 64 is not below 480; the preview kept at 96
      {500, 484, 10, 41.6f, 96},  // W - 64 is below 480: W - 16
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const SymbolEditorGeometry g = ui_symbol_geometry(f_.theme(), c.window, 900);
    EXPECT_FLOAT_EQ(c.modal, g.modal_width);
    // 32 is the padding of 16 on both sides.
    EXPECT_FLOAT_EQ(c.modal - 32, g.inner_width);
    EXPECT_EQ(c.columns, g.columns);
    EXPECT_NEAR(c.cell, g.cell, 1e-4);
    EXPECT_FLOAT_EQ(c.preview, g.preview);

    layout(c.window, 900);
    const KitBox modal = f_.box("symbol_modal"), scrim = f_.box("symbol_modal_scrim");
    EXPECT_FLOAT_EQ(c.window, scrim.width);
    EXPECT_FLOAT_EQ(900, scrim.height);
    EXPECT_FLOAT_EQ(c.modal, modal.width);
    EXPECT_FLOAT_EQ(836, modal.height);
    const KitBox first = f_.box("symbol_choice", 0);
    EXPECT_NEAR(c.cell, first.width, 1e-3);
    EXPECT_NEAR(c.cell, first.height, 1e-3);
    // The first row's last cell shares its y with cell 0 and the next cell lies lower, which
    // proves the column count as drawn.
    EXPECT_FLOAT_EQ(first.y, f_.box("symbol_choice", c.columns - 1).y);
    EXPECT_GT(f_.box("symbol_choice", c.columns).y, first.y);
    EXPECT_FLOAT_EQ(c.preview, f_.box("symbol_slot_picture", 0).width);
    EXPECT_FLOAT_EQ(c.preview, f_.box("symbol_slot_picture", 1).height);
    // 24 is the box's padding of 12 on both sides.
    EXPECT_NEAR(24 + 0.72f * c.preview, f_.box("symbol_preview").width, 1e-3);
  }
}

TEST_F(SymbolEditor, LastGridRowIsPartlyFilled) {
  struct Case {
    float window;
    int32_t last_row;
  };
  // 1300 gives 20 columns and 256 = 12 * 20 + 16; 700 gives 10 columns and 256 = 25 * 10 + 6.
  for (const Case& c : {Case{1300, 16}, Case{700, 6}}) {
    layout(c.window, 900);
    const float last_y = f_.box("symbol_choice", 255).y;
    int32_t in_last_row = 0;
    // Adds 1 for a cell at the same y as cell 255.
    for (int32_t k = 0; k < 256; k++) in_last_row += f_.box("symbol_choice", k).y == last_y;
    EXPECT_EQ(c.last_row, in_last_row) << c.window;
  }
}

TEST_F(SymbolEditor, SavingStopsTheGridButNotLeaving) {
  struct Case {
    int32_t saving;
    int32_t can_save;
    bool save_button;
  };
  // These are the four pairs of the two flags. The last shows that the Save button depends on
  // unsaved changes alone, even during a save.
  const Case cases[] = {{0, 1, true}, {0, 0, false}, {1, 0, false}, {1, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saving * 10 + c.can_save);
    f_.view().profile_saving = c.saving;
    f_.view().symbols_dirty = c.can_save;
    layout();
    EXPECT_EQ(c.saving != 0, f_.text("Saving...") != nullptr);
    EXPECT_EQ(c.save_button, f_.has("symbol_save"));
    if (!c.save_button) {
      ASSERT_NE(nullptr, f_.text("Save"));  // the chip stands in
    }
    // With 20 columns these cells lie in the first row, at the top of the scrolling grid.
    for (int32_t k : {0, 5, 19}) {
      // A word of 0 means that no action is bound; the press below confirms it through the event
      // queue.
      EXPECT_EQ(c.saving ? 0 : ui_action_pack(UI_ACTION_PROFILE_SYMBOL, 256 + k), f_.word("symbol_choice", k));
      EXPECT_EQ(c.saving ? std::vector<int32_t>{} : std::vector<int32_t>{256 + k}, symbol_presses("symbol_choice", k));
    }
    EXPECT_EQ(std::vector<int32_t>{513}, symbol_presses("symbol_close"));
    EXPECT_EQ(std::vector<int32_t>{516}, symbol_presses("symbol_cancel"));
  }
}

TEST_F(SymbolEditor, StatusLines) {
  struct Case {
    // Mind the names: error is stored in profile_notice and notice in profile_result, while
    // waiting is stored in profile_reading.
    int32_t can_save, saving, waiting;
    const char* error;
    const char* notice;
    bool wait_line;
  };
  const Case cases[] = {
      {0, 0, 1, "", "", true},                        // nothing known yet
      {0, 0, 0, "", "", true},                        // record held, nothing changed
      {0, 0, 0, "Directory unavailable", "", false},  // the read failed: the error says it
      {0, 0, 1, "Saving your directory record...", "", true},
      {1, 0, 0, "", "", false},
      {0, 1, 0, "", "", false},
      {0, 0, 0, "", "Saved.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + c.notice + std::to_string(c.can_save * 100 + c.saving * 10 + c.waiting));
    ViewModel& v = f_.view();
    v.symbols_dirty = c.can_save;
    v.profile_saving = c.saving;
    v.profile_reading = c.waiting;
    v.profile_notice = c.error;
    v.profile_result = c.notice;
    layout();
    // A hidden line is expected as 0, which modal_text_colour returns when no run matches, so
    // presence and colour are checked at once.
    EXPECT_EQ(c.wait_line ? f_.colour(THEME_COLOUR_TEXT_MUTED) : 0u,
              modal_text_colour("Waiting for your directory record..."));
    // Retry follows the text alone, so the saving message brings it up too.
    EXPECT_EQ(*c.error != 0, f_.has("symbol_retry"));
    if (*c.error) {
      EXPECT_EQ(f_.colour(THEME_COLOUR_WARN), modal_text_colour(c.error));
    }
    if (*c.notice) {
      EXPECT_EQ(f_.colour(THEME_COLOUR_ACCENT_2), modal_text_colour(c.notice));
    }
  }
}

// Arms the slots in turn, so the highlight has to move with symbol_armed_slot both in the slots
// and in the grid.
TEST_F(SymbolEditor, ArmedSlotAndItsSymbolStandOut) {
  for (int32_t armed = 0; armed < 2; armed++) {
    SCOPED_TRACE(armed);
    f_.view().symbol_armed_slot = armed;
    layout();
    const int32_t other = 1 - armed;
    EXPECT_EQ(f_.colour(THEME_COLOUR_ROW_SELECTED), f_.fill("symbol_slot", armed));
    EXPECT_EQ(f_.colour(THEME_COLOUR_ACCENT), f_.border("symbol_slot", armed));
    EXPECT_EQ(f_.colour(THEME_COLOUR_ROW_BG), f_.fill("symbol_slot", other));
    EXPECT_EQ(f_.colour(THEME_COLOUR_DIVIDER), f_.border("symbol_slot", other));
    const std::vector<UiTestText> hint = f_.texts_in("symbol_slot", armed);
    bool armed_hint = false;
    for (const UiTestText& t : hint) armed_hint |= t.text == "Armed: pick a symbol below";
    EXPECT_TRUE(armed_hint);

    // The other slot's symbol is expected to look plain in the grid, although it is in use.
    const int32_t chosen = armed == 0 ? 3 : 7, plain = armed == 0 ? 7 : 3;
    EXPECT_EQ(f_.colour(THEME_COLOUR_ACCENT_DIM), f_.fill("symbol_choice", chosen));
    EXPECT_EQ(f_.colour(THEME_COLOUR_ACCENT), f_.border("symbol_choice", chosen));
    EXPECT_EQ(f_.colour(THEME_COLOUR_ROW_BG), f_.fill("symbol_choice", plain));
    EXPECT_EQ(f_.colour(THEME_COLOUR_DIVIDER), f_.border("symbol_choice", plain));
  }
}

TEST_F(SymbolEditor, CellsAndSlotsDrawTheBareSymbol) {
  layout();
  // Each entry is an id, an element index and the expected symbol. For cells the index is the
  // symbol itself; for slots it is the side, with 3 and 7 coming from SetUp.
  for (const auto& [id, index, symbol] :
       {std::tuple{"symbol_choice", 5, 5}, {"symbol_choice", 0, 0}, {"symbol_slot_picture", 0, 3},
        {"symbol_slot_picture", 1, 7}}) {
    const std::vector<AvatarSpec> pictures = pictures_in(id, index);
    // Ends the test on a wrong count, because the checks below read pictures[0].
    ASSERT_EQ(1u, pictures.size()) << id << index;
    EXPECT_EQ(0u, pictures[0].seed);
    EXPECT_EQ(-1, pictures[0].palette);
    EXPECT_EQ(symbol, pictures[0].drawing);
    EXPECT_EQ(-1, pictures[0].drawing2);
  }
  // The preview is the identity's own avatar.
  const std::vector<AvatarSpec> preview = pictures_in("symbol_preview");
  // The values below come from identity_avatar; a preview fed from the slots would give 3 and 7 as
  // its drawings.
  ASSERT_EQ(1u, preview.size());
  EXPECT_EQ(42u, preview[0].seed);
  EXPECT_EQ(10, preview[0].drawing);
  EXPECT_EQ(20, preview[0].drawing2);
}

TEST_F(SymbolEditor, PressesQueueTheirActions) {
  // Save is a button while there are unsaved changes, and Retry exists while a notice is set, so
  // both fields are set before the layout.
  f_.view().symbols_dirty = 1;
  f_.view().profile_notice = "Directory unavailable";
  layout();
  EXPECT_EQ(std::vector<int32_t>{0}, symbol_presses("symbol_slot", 0));
  EXPECT_EQ(std::vector<int32_t>{1}, symbol_presses("symbol_slot", 1));
  // A pick is sent as 256 plus the symbol, here 256 + 5.
  EXPECT_EQ(std::vector<int32_t>{261}, symbol_presses("symbol_choice", 5));
  EXPECT_EQ(std::vector<int32_t>{513}, symbol_presses("symbol_close"));
  EXPECT_EQ(std::vector<int32_t>{516}, symbol_presses("symbol_cancel"));
  // A Randomize press lands in its slot too, which arms the same slot.
  for (const auto& [id, index] : {std::pair{"symbol_random_top", 514}, {"symbol_random_bottom", 515}}) {
    const std::vector<int32_t> got = symbol_presses(id);
    // Searches the list instead of comparing it whole, since the slot's own index may be queued
    // beside this one.
    EXPECT_NE(got.end(), std::find(got.begin(), got.end(), index)) << id;
  }
  // 3 is the section index the Save button carries, kSaveSymbols in the editor.
  screen_expect_one_event(f_.press("symbol_save"), UI_EVENT_PROFILE_SAVE, 3);
  const std::vector<UiEvent> retry = f_.press("symbol_retry");
  ASSERT_EQ(1u, retry.size());
  EXPECT_EQ(UI_EVENT_REFRESH, retry[0].kind);
  // The scrim closes nothing; the pane below is out of reach.
  EXPECT_TRUE(f_.press_at(4, 4).empty());
}

// SetUp leaves the editor open, so the flag is cleared before the layout; ui_symbol_modal then
// returns without opening the scrim.
TEST_F(SymbolEditor, ClosedEditorDrawsNothing) {
  f_.view().symbols_open = 0;
  layout();
  EXPECT_FALSE(f_.has("symbol_modal_scrim"));
  EXPECT_FALSE(f_.has("symbol_choice", 0));
}

}  // namespace
