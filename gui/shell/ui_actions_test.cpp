/*
 * Checks how presses on laid-out elements become queued events, and how the queue, the element
 * boxes and the action names behave. The usual path is to lay out a frame through the harness,
 * hand a pointer to ui_pointer_update, then drain the queue and compare the arguments. Tests about
 * the order of callbacks skip the layout and call the hover callback directly, because nesting
 * would fix that order for them. Events stay queued between updates until drained, so a test that
 * drains late is checking several steps at once.
 */
#include "gui/shell/ui_actions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "gui/shell/ui_context_test_support.h"
#include "gui/ui_event.h"

namespace {

// Builds the first frame of a press. Shift and release_pending stay 0, so a test that needs them
// sets them afterwards.
UiPointerInput press_at(float x, float y, int32_t click_count = 1) {
  UiPointerInput in{};
  in.x = x;
  in.y = y;
  in.down = 1;
  in.new_press = 1;
  in.click_count = click_count;
  return in;
}

// The same button state as a press but with new_press left at 0, which is what separates a held
// pointer or a drag from a fresh click.
UiPointerInput held_at(float x, float y) {
  UiPointerInput in{};
  in.x = x;
  in.y = y;
  in.down = 1;
  return in;
}

// Takes the whole queue. The buffer is larger than the queue, so no event is lost to the capacity,
// and the resize cuts it to the number copied. It also leaves the queue empty for the next step of
// a test.
std::vector<UiEvent> drain(UiContext* ctx) {
  std::vector<UiEvent> out(UI_EVENT_QUEUE_SIZE + 4);
  out.resize(static_cast<size_t>(ui_event_drain(ctx, out.data(), static_cast<int32_t>(out.size()))));
  return out;
}

// Zeroes the whole event first, so the arguments that the caller does not set have known values.
UiEvent click_event(int32_t kind, int32_t first) {
  UiEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.kind = kind;
  ev.args.click.first = first;
  return ev;
}

// Calls the hover callback directly, as the kit would for a press this frame.
void direct_press(UiContext* ctx, int32_t code, int32_t index) {
  // Stands in for ui_pointer_update, which makes the context current while the callbacks run. It
  // is set back to null below, so that a later stray callback finds no context.
  ui_current_context = ctx;
  ui_on_hover_action(kit_id("direct"), KitPointerData{KitVec2{1, 1}, KIT_POINTER_PRESSED_THIS_FRAME, false},
                     ui_action_pack(code, index));
  ui_current_context = nullptr;
}

// ---- The click mapper through the kit ----------------------------------------------

struct MapCase {
  // One row of the mapping table. When `queued` is false the kind and the three arguments are not
  // compared.
  const char* what;
  int32_t code, index;
  bool queued;
  int32_t kind, first, second, third;
};

// Pins the mapping from code and index to event arguments. A change here changes what the
// controllers receive.
TEST(UiClickMapper, PressOnOneElementGivesTheMappedEvent) {
  // The index is decoded differently by code. BULK reads nibbles from the low end, so 0x321 gives
  // 1, 2, 3; SERVER and ATTACH read the low byte and then the high byte, so 0x0205 gives 5, 2.
  // THEME reads a signed 16-bit value, so 0xFFFE gives -2. Install and uninstall give -200 and
  // -300 minus the index (2 gives -202, 3 gives -303), while font download gives -600 even with
  // index 9.
  const MapCase cases[] = {
      {"page back", UI_ACTION_PAGE, 0, true, UI_EVENT_PAGE, -1, 0, 0},
      {"page on", UI_ACTION_PAGE, 3, true, UI_EVENT_PAGE, 1, 0, 0},
      {"menu item", UI_ACTION_MENU_ITEM, 7, true, UI_EVENT_MENU, -1, 7, 0},
      {"menu open none", UI_ACTION_MENU_OPEN, 0xFFFF, true, UI_EVENT_MENU, -1, 0, 0},
      {"sound test", UI_ACTION_SOUND, 100, true, UI_EVENT_SOUND_TEST, 0, 0, 0},
      {"sound quieter", UI_ACTION_SOUND, 101, true, UI_EVENT_SOUND_VOLUME, -10, 0, 0},
      {"sound louder", UI_ACTION_SOUND, 102, true, UI_EVENT_SOUND_VOLUME, 10, 0, 0},
      {"sound choice", UI_ACTION_SOUND, 40, true, UI_EVENT_SOUND_CHOICE, 40, 0, 0},
      {"theme uninstall", UI_ACTION_THEME_UNINSTALL, 3, true, UI_EVENT_THEME, -303, 0, 0},
      {"theme install", UI_ACTION_THEME_INSTALL, 2, true, UI_EVENT_THEME, -202, 0, 0},
      {"font download", UI_ACTION_THEME_FONT_DOWNLOAD, 9, true, UI_EVENT_THEME, -600, 0, 0},
      {"theme signed", UI_ACTION_THEME, 0xFFFE, true, UI_EVENT_THEME, -2, 0, 0},
      {"bulk nibbles", UI_ACTION_BULK, 0x321, true, UI_EVENT_BULK, 1, 2, 3},
      {"list", UI_ACTION_LIST, 0x521, true, UI_EVENT_LIST, 1, 2, 5},
      {"server", UI_ACTION_SERVER, 0x0205, true, UI_EVENT_SERVER, 5, 2, 0},
      {"attach", UI_ACTION_ATTACH, 0x0104, true, UI_EVENT_ATTACH, 4, 1, 0},
      {"titlebar close", UI_ACTION_TITLEBAR, 1000, true, UI_EVENT_TITLEBAR, -4, 0, 0},
      {"titlebar colour", UI_ACTION_TITLEBAR, 5, true, UI_EVENT_TITLEBAR, 5, 0, 0},
      {"tx wallet none", UI_ACTION_TX_WALLET, 0xFFFF, true, UI_EVENT_TX_WALLET, -1, 0, 0},
      {"pick all", UI_ACTION_PICK_ALL, 9, true, UI_EVENT_PICK_ALL, 1, 0, 0},
      {"search focus", UI_ACTION_SEARCH, 0, true, UI_EVENT_FOCUS, 1, 0, 0},
      {"root focus", UI_ACTION_ROOT, 0, true, UI_EVENT_FOCUS, 0, 0, 0},
      {"unnamed 73", UI_ACTION_SEND_DISMISS, 4, true, UI_EVENT_SEND_DISMISS, 4, 0, 0},
      {"unnamed 74", UI_ACTION_DOC_FOCUS, 0, true, UI_EVENT_FOCUS, 35, 0, 0},
      {"send open", UI_ACTION_SEND_OPEN, 6, true, UI_EVENT_SEND_OPEN, 6, 0, 0},
      {"code 184", 184, 1, false, 0, 0, 0, 0},
      {"code 75", 75, 1, false, 0, 0, 0, 0},
      {"code 173", 173, 1, false, 0, 0, 0, 0},
      {"code 0", 0, 1, false, 0, 0, 0, 0},
      {"negative code", -3, 1, false, 0, 0, 0, 0},
  };
  UiContextHarness h;
  for (const MapCase& c : cases) {
    // A new frame per case replaces the target's action word. The box covers 0 to 100 on both
    // axes, so the press at 50,50 lands on it.
    h.frame([&] { ui_test_box(kit_id("target"), 100, 100, ui_action_pack(c.code, c.index)); });
    const UiPointerInput in = press_at(50, 50);
    ui_pointer_update(h.ctx(), &in);
    const std::vector<UiEvent> got = drain(h.ctx());
    if (!c.queued) {
      EXPECT_TRUE(got.empty()) << c.what;
      continue;
    }
    // Must stop the test on a mismatch, since the lines below index got[0].
    ASSERT_EQ(1u, got.size()) << c.what;
    EXPECT_EQ(c.kind, got[0].kind) << c.what;
    EXPECT_EQ(c.first, got[0].args.click.first) << c.what;
    EXPECT_EQ(c.second, got[0].args.click.second) << c.what;
    EXPECT_EQ(c.third, got[0].args.click.third) << c.what;
  }
  // Outside ui_pointer_update the callback finds no context and does nothing.
  ui_on_hover_action(kit_id("target"), KitPointerData{KitVec2{50, 50}, KIT_POINTER_PRESSED_THIS_FRAME, false},
                     ui_action_pack(UI_ACTION_SEND, 0));
  // The last case left the queue drained, so a count of 0 shows that this call added nothing.
  EXPECT_EQ(0, h.ctx()->event_queue.count);
}

// The first press proves that the target responds, so the silence afterwards comes from the
// pointer state and not from a miss.
TEST(UiClickMapper, HeldOrReleasedPointerQueuesNothing) {
  UiContextHarness h;
  h.frame([&] { ui_test_box(kit_id("target"), 100, 100, ui_action_pack(UI_ACTION_SEND, 0)); });
  UiPointerInput in = press_at(50, 50);
  ui_pointer_update(h.ctx(), &in);
  EXPECT_EQ(1u, drain(h.ctx()).size());
  in = held_at(50, 50);
  // There is no drain between the held and the released update; the final check covers both.
  ui_pointer_update(h.ctx(), &in);
  in.down = 0;
  ui_pointer_update(h.ctx(), &in);
  EXPECT_TRUE(drain(h.ctx()).empty());
}

// ---- Rows and their buttons --------------------------------------------------------------

constexpr uint64_t kRowKey = 0xABCDEF0123456789ULL;

// The last argument pads the row by 10, so the star covers 10 to 30 on both axes. Both elements
// carry the same index, which is how the mapper can tell that the star belongs to this row.
void lay_out_row(UiContextHarness& h, int32_t index) {
  h.frame([&] {
    ui_test_box(kit_id("row"), 400, 60, ui_action_pack(UI_ACTION_ROW, index), [&] {
      ui_test_box(kit_id("row_star"), 20, 20, ui_action_pack(UI_ACTION_ROW_STAR, index));
    }, 10);
  });
}

// A press on the star lies inside both boxes, yet one event must come out. Otherwise starring a
// row would also report a click on the row.
TEST(UiClickMapper, StarPressInsideARowQueuesOnlyTheStar) {
  UiContextHarness h;
  // Row events take their key from this table by index, so it must be filled before the press.
  h.ctx()->row_keys[5] = kRowKey;
  lay_out_row(h, 5);
  UiPointerInput in = press_at(15, 15);  // on the star, which lies inside the row
  ui_pointer_update(h.ctx(), &in);
  std::vector<UiEvent> got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(UI_EVENT_ROW_STAR, got[0].kind);
  EXPECT_EQ(5, got[0].args.row.position);
  EXPECT_EQ(kRowKey, got[0].args.row.key);

  in = press_at(200, 40);  // on the row only
  ui_pointer_update(h.ctx(), &in);
  got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(UI_EVENT_ROW, got[0].kind);
  EXPECT_EQ(kRowKey, got[0].args.row.key);

  // Rows past the key table carry no key.
  lay_out_row(h, 80);
  in = press_at(200, 40);
  ui_pointer_update(h.ctx(), &in);
  got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0u, got[0].args.row.key);
}

// Covers both callback orders: a child's event blocks a later event of its row, and it also
// removes row events that are already queued. Both rules match on the row index.
TEST(UiClickMapper, RowChildrenRemoveRowEventsWhicheverComesFirst) {
  UiContextHarness h;
  UiContext* ctx = h.ctx();
  // The child first: the row's event that follows is dropped.
  direct_press(ctx, UI_ACTION_ROW_STAR, 5);
  direct_press(ctx, UI_ACTION_ROW, 5);
  direct_press(ctx, UI_ACTION_ROW, 6);  // another row stays
  std::vector<UiEvent> got = drain(ctx);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(UI_EVENT_ROW_STAR, got[0].kind);
  EXPECT_EQ(UI_EVENT_ROW, got[1].kind);
  // The row's index is read through args.click here, so it has to be readable there as well as
  // through the row arguments.
  EXPECT_EQ(6, got[1].args.click.first);

  // Pick, read and trash take out the first queued row event only; star and
  // download take out two.
  struct Case {
    int32_t code;
    size_t rows_left;
  };
  for (const Case c : {Case{UI_ACTION_ROW_PICK, 1}, Case{UI_ACTION_ROW_READ, 1}, Case{UI_ACTION_ROW_TRASH, 1},
                       Case{UI_ACTION_ROW_STAR, 0}, Case{UI_ACTION_ROW_DOWNLOAD, 0}}) {
    // Pushing past the mapper is what allows two identical row events in the queue, which shows
    // how many of them a child takes out.
    const UiEvent row = click_event(UI_EVENT_ROW, 3);
    ui_event_push(ctx, &row);
    ui_event_push(ctx, &row);
    direct_press(ctx, c.code, 3);
    got = drain(ctx);
    // The extra one is the child's own event, which is appended behind whatever row events are
    // left.
    ASSERT_EQ(c.rows_left + 1, got.size()) << c.code;
    for (size_t i = 0; i < c.rows_left; i++) EXPECT_EQ(UI_EVENT_ROW, got[i].kind) << c.code;
    EXPECT_NE(UI_EVENT_ROW, got.back().kind) << c.code;
  }
}

// Separates two limits that look alike: a full queue keeps the earliest sixteen events and drops
// the newest, while nested elements yield a single event however deep they go.
TEST(UiClickMapper, SeventeenthPressOfAFrameIsLost) {
  UiContextHarness h;
  // Seventeen callbacks with a press in one frame: the queue keeps sixteen.
  for (int32_t i = 0; i < 17; i++) direct_press(h.ctx(), UI_ACTION_FOLDER, i);
  EXPECT_EQ(16, h.ctx()->event_queue.count);
  const std::vector<UiEvent> got = drain(h.ctx());
  ASSERT_EQ(16u, got.size());
  for (int32_t i = 0; i < 16; i++) EXPECT_EQ(i, got[static_cast<size_t>(i)].args.click.first);

  // Seventeen nested elements under one point: the innermost takes the press.
  std::function<void(int32_t)> nest = [&](int32_t i) {
    // Ends the recursion after boxes 0 to 16. The lambda calls itself through the std::function it
    // captures by reference, so `nest` must outlive the layout call.
    if (i == 17) return;
    // Without padding the seventeen boxes share one origin and size, so the press at 10,10 lies
    // inside all of them and index 16 is the innermost.
    ui_test_box(kit_idi("nest", static_cast<uint32_t>(i)), 100, 100, ui_action_pack(UI_ACTION_FOLDER, i),
                [&] { nest(i + 1); });
  };
  h.frame([&] { nest(0); });
  const UiPointerInput in = press_at(10, 10);
  ui_pointer_update(h.ctx(), &in);
  const std::vector<UiEvent> inner = drain(h.ctx());
  ASSERT_EQ(1u, inner.size());
  EXPECT_EQ(16, inner[0].args.click.first);
}

// A press on the scrim must close the dialog, but one on the modal must not, although the modal
// lies inside the scrim.
TEST(UiClickMapper, ScrimClosesOnlyOutsideTheModal) {
  UiContextHarness h;
  auto lay_out = [&](bool with_modal) {
    h.frame([&] {
      ui_test_box(kit_id("compose_scrim"), 400, 400, ui_action_pack(UI_ACTION_SCRIM, 0), [&] {
        // The padding of 50 puts the modal at 50 to 150 on both axes. The press at 150,150 is on
        // its edge and still counts as inside, while 300,300 hits the scrim alone. The modal's
        // word is 0, a code the mapper ignores.
        if (with_modal) ui_test_box(kit_id("modal"), 100, 100, 0);
      }, 50);
    });
  };
  struct Case {
    bool with_modal;
    float x, y;
    size_t events;
  };
  for (const Case c : {Case{true, 100, 100, 0}, Case{true, 150, 150, 0}, Case{true, 300, 300, 1},
                       Case{false, 100, 100, 1}}) {
    // The same point, 100,100, gives no event with the modal and one without it, so the layout has
    // to be redone for each case.
    lay_out(c.with_modal);
    const UiPointerInput in = press_at(c.x, c.y);
    ui_pointer_update(h.ctx(), &in);
    const std::vector<UiEvent> got = drain(h.ctx());
    ASSERT_EQ(c.events, got.size()) << c.x << "," << c.y;
    if (c.events) {
      EXPECT_EQ(UI_EVENT_MODAL_CLOSE, got[0].kind);
    }
  }
}

// The index holds the attachment in its low byte and the sub-action in its high byte: 0x0104 is
// attachment 4, sub-action 1. The seven presses share one queue and leave (4,2), (5,1), (5,3).
TEST(UiClickMapper, AttachReplacesOrDropsQueuedEventsOfTheSameAttachment) {
  UiContextHarness h;
  UiContext* ctx = h.ctx();
  // Sub-action 2 overwrites the first queued event of its attachment.
  direct_press(ctx, UI_ACTION_ATTACH, 0x0104);
  // Overwrites in place, so the event keeps its position at the front of the queue instead of
  // moving behind later ones.
  direct_press(ctx, UI_ACTION_ATTACH, 0x0204);
  direct_press(ctx, UI_ACTION_ATTACH, 0x0204);  // already 2: nothing
  direct_press(ctx, UI_ACTION_ATTACH, 0x0104);  // a 2 is queued: dropped
  direct_press(ctx, UI_ACTION_ATTACH, 0x0105);  // another attachment
  direct_press(ctx, UI_ACTION_ATTACH, 0x0105);  // same sub-action: dropped
  direct_press(ctx, UI_ACTION_ATTACH, 0x0305);  // another sub-action: kept
  const std::vector<UiEvent> got = drain(ctx);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(4, got[0].args.click.first);
  EXPECT_EQ(2, got[0].args.click.second);
  EXPECT_EQ(5, got[1].args.click.first);
  EXPECT_EQ(1, got[1].args.click.second);
  EXPECT_EQ(3, got[2].args.click.second);
}

// ---- Text fields ---------------------------------------------------------------------------

constexpr const char* kFieldText = "hello world";
// Not 0, because 0 in drag_field and word_anchor_field means that no field is active.
constexpr int32_t kSlot = 4;

// Lays out a 200 by 40 field. With `laid_out` false the clickable box exists but its text is not
// placed in this frame.
void lay_out_field(UiContextHarness& h, bool laid_out = true) {
  h.frame([&] {
    ui_test_box(kit_id("compose_subject"), 200, 40, ui_action_pack(UI_ACTION_FIELD, kSlot));
    if (laid_out)
      ui_field_layout(h.ctx(), kSlot, kFieldText, static_cast<int32_t>(strlen(kFieldText)), 0, 0, 200, 12);
  });
}

// In a field event the arguments are slot, caret, extend-selection flag and double-click flag, in
// that order. Shift sets the third.
TEST(UiClickMapper, FieldPressCarriesTheCaretUnderThePointer) {
  UiContextHarness h;
  lay_out_field(h);
  UiPointerInput in = press_at(20, 10);  // 8 px a byte: nearest boundary after "hel"
  in.shift = 1;
  ui_pointer_update(h.ctx(), &in);
  std::vector<UiEvent> got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(UI_EVENT_FIELD, got[0].kind);
  EXPECT_EQ(kSlot, got[0].args.click.first);
  EXPECT_EQ(3, got[0].args.click.second);
  EXPECT_EQ(1, got[0].args.click.third);
  EXPECT_EQ(0, got[0].args.click.fourth);
  // The press also starts a drag, which lasts until an update reports the pointer up.
  EXPECT_EQ(kSlot, h.ctx()->drag_field);

  // Without a laid-out slot the caret is unknown; the press still counts.
  lay_out_field(h, false);
  // Cleared by hand, so the case does not depend on what the earlier layout left in the slot.
  h.ctx()->field_slots[kSlot].laid_out = 0;
  in = press_at(20, 10);
  ui_pointer_update(h.ctx(), &in);
  got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(UI_CARET_UNKNOWN, got[0].args.click.second);
}

// Walks one gesture through its states: double click, hold, drag inside, drag outside, release.
// The steps build on each other through drag_field and word_anchor_field, so their order matters.
TEST(UiClickMapper, DoubleClickHoldsUntilThePointerMoves) {
  UiContextHarness h;
  lay_out_field(h);
  UiPointerInput in = press_at(20, 10, 2);
  ui_pointer_update(h.ctx(), &in);
  std::vector<UiEvent> got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1, got[0].args.click.fourth);
  EXPECT_EQ(kSlot, h.ctx()->word_anchor_field);

  in = held_at(20, 10);  // held, not moved
  // The click count stays at 2 while the button is held. Without the wait for movement, the hold
  // would queue a plain caret event and undo the word selection.
  in.click_count = 2;
  ui_pointer_update(h.ctx(), &in);
  EXPECT_TRUE(drain(h.ctx()).empty());

  // 60 px at 8 px a byte is 7.5, which lands on boundary 8. The third argument is 1 without shift,
  // because a drag extends the selection.
  in.x = 60;  // moved inside the field
  ui_pointer_update(h.ctx(), &in);
  got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(UI_EVENT_FIELD, got[0].kind);
  EXPECT_EQ(8, got[0].args.click.second);
  EXPECT_EQ(1, got[0].args.click.third);

  // The field ends at 200, so its hover callback no longer runs. The caret is held to the end of
  // the text, byte 11.
  in.x = 500;  // dragged out of the field: the pointer update goes on selecting
  ui_pointer_update(h.ctx(), &in);
  got = drain(h.ctx());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(static_cast<int32_t>(strlen(kFieldText)), got[0].args.click.second);
  EXPECT_EQ(1, got[0].args.click.third);

  in.down = 0;  // released: the drag ends
  ui_pointer_update(h.ctx(), &in);
  EXPECT_EQ(0, h.ctx()->drag_field);
  EXPECT_EQ(0, h.ctx()->word_anchor_field);
  EXPECT_TRUE(drain(h.ctx()).empty());
}

// A drag past the lower edge must both scroll the clip and keep extending the selection.
TEST(UiClickMapper, DragBelowTheMessageBodyScrollsItsClip) {
  UiContextHarness h;
  auto lay_out = [&] {
    h.frame([&] {
      ui_test_scroll_clip_open(kit_id("compose_body_clip"), 200, 100);
      // Attaches to the clip, which is still open at this point; the text box inside it carries no
      // action. kit_close then ends the clip, so this call has to stay between the two.
      kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_FIELD, 3));
      ui_test_box(kit_id("compose_body_text"), 200, 500, 0);
      kit_close();
      ui_field_layout(h.ctx(), 3, kFieldText, static_cast<int32_t>(strlen(kFieldText)), 1, 0, 200, 12);
    });
  };
  lay_out();
  lay_out();  // the kit knows the container's sizes from the second frame on
  UiPointerInput in = press_at(10, 10);
  ui_pointer_update(h.ctx(), &in);
  ASSERT_EQ(1u, drain(h.ctx()).size());
  // The pointer is 50 below the clip's bottom edge at 100. Each frame adds 20 to the scroll,
  // giving 20 and then 40, well short of the 400 by which the text overflows.
  for (int frame = 1; frame <= 2; frame++) {
    lay_out();
    in = held_at(10, 150);
    ui_pointer_update(h.ctx(), &in);
    EXPECT_FLOAT_EQ(20.0f * static_cast<float>(frame), h.ctx()->field_slots[3].scroll);
    const std::vector<UiEvent> got = drain(h.ctx());
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(UI_EVENT_FIELD, got[0].kind);
    EXPECT_EQ(1, got[0].args.click.third);
  }
}

// ---- The queue -------------------------------------------------------------------------------

TEST(UiEventQueue, DrainCopiesUpToCapacityAndAlwaysEmpties) {
  // Numbering the events from 0 makes both their order and the loss of any of them visible in
  // `first`.
  UiContextHarness h;
  UiContext* ctx = h.ctx();
  auto fill = [&](int32_t n) {
    for (int32_t i = 0; i < n; i++) {
      const UiEvent ev = click_event(UI_EVENT_FOLDER, i);
      ui_event_push(ctx, &ev);
    }
  };
  UiEvent out[UI_EVENT_QUEUE_SIZE];
  fill(10);
  EXPECT_EQ(4, ui_event_drain(ctx, out, 4));
  for (int32_t i = 0; i < 4; i++) EXPECT_EQ(i, out[i].args.click.first);
  EXPECT_EQ(0, ui_event_drain(ctx, out, 4));  // the other six are lost

  fill(3);
  // A return of 0 does not mean the queue was left alone, so the count is checked separately.
  EXPECT_EQ(0, ui_event_drain(ctx, out, 0));
  EXPECT_EQ(0, ctx->event_queue.count);
  fill(3);
  EXPECT_EQ(0, ui_event_drain(ctx, nullptr, 8));
  EXPECT_EQ(0, ctx->event_queue.count);
  EXPECT_EQ(0, ui_event_drain(nullptr, out, 8));

  // Seventeen pushes keep events 0 to 15; the last one read is 15, so the newest was dropped and
  // the oldest was not overwritten.
  fill(UI_EVENT_QUEUE_SIZE + 1);
  EXPECT_EQ(UI_EVENT_QUEUE_SIZE, ui_event_drain(ctx, out, UI_EVENT_QUEUE_SIZE));
  EXPECT_EQ(UI_EVENT_QUEUE_SIZE - 1, out[UI_EVENT_QUEUE_SIZE - 1].args.click.first);
  ui_event_push(ctx, nullptr);
  // out[0] is a valid event here, so the null context is the one thing under test.
  ui_event_push(nullptr, &out[0]);
  EXPECT_EQ(0, ctx->event_queue.count);
}

// An index of -1 looks up the plain name, 0 or more the indexed element. Outputs passed as null
// are skipped and the others are still written.
TEST(UiEventQueue, ElementRectAnswersFromTheLastLayout) {
  UiContextHarness h;
  h.frame([&] {
    ui_test_box(kit_id("panel"), 300, 200, 0, [&] {
      for (uint32_t i = 0; i < 3; i++) ui_test_box(kit_idi("cell", i), 50, 40, 0);
    }, 10);
  });
  // Starting at -1 makes sure that the 0 expected for x was really written.
  float x = -1, y = -1, w = -1, hgt = -1;
  ASSERT_EQ(1, ui_element_rect(h.ctx(), "panel", -1, &x, &y, &w, &hgt));
  EXPECT_EQ(0, x);
  EXPECT_EQ(300, w);
  EXPECT_EQ(200, hgt);
  ASSERT_EQ(1, ui_element_rect(h.ctx(), "cell", 2, nullptr, &y, nullptr, nullptr));
  // Cells stack downwards inside a padding of 10, so cell 2 starts at 10 + 2 * 40 = 90.
  EXPECT_EQ(90, y);
  EXPECT_EQ(0, ui_element_rect(h.ctx(), "cell", 3, &x, &y, &w, &hgt));
  EXPECT_EQ(0, ui_element_rect(h.ctx(), "absent", -1, &x, &y, &w, &hgt));
  EXPECT_EQ(0, ui_element_rect(h.ctx(), nullptr, -1, &x, &y, &w, &hgt));
  EXPECT_EQ(0, ui_element_rect(nullptr, "panel", -1, &x, &y, &w, &hgt));
}

// ---- Names ------------------------------------------------------------------------------------

TEST(UiActionNames, StoredOrderAndBothWayLookup) {
  // Rebuilds the stored order from its ranges: 36 + 5 + 30 + 4 + 5 + 2 = 82 entries. A new named
  // code has to be added here as well as to the table.
  std::vector<int32_t> order;
  for (int32_t c = 1; c <= 36; c++) order.push_back(c);
  for (int32_t c = 179; c <= 183; c++) order.push_back(c);
  for (int32_t c = 37; c <= 66; c++) order.push_back(c);
  for (int32_t c = 69; c <= 72; c++) order.push_back(c);
  for (int32_t c = 174; c <= 178; c++) order.push_back(c);
  order.push_back(68);
  order.push_back(67);
  ASSERT_EQ(static_cast<size_t>(UI_ACTION_NAME_COUNT), order.size());

  const UiActionName* names = ui_action_names();
  // The round trip also requires names and codes to be unique, since a duplicate would resolve to
  // a single entry and fail for the other.
  for (int32_t i = 0; i < UI_ACTION_NAME_COUNT; i++) {
    EXPECT_EQ(order[static_cast<size_t>(i)], names[i].code) << i;
    EXPECT_STREQ(names[i].name, ui_action_name(names[i].code));
    EXPECT_EQ(names[i].code, ui_action_code(names[i].name));
  }
  EXPECT_STREQ("FOLDER", ui_action_name(UI_ACTION_FOLDER));
  EXPECT_STREQ("WALLET_RECEIPT", ui_action_name(UI_ACTION_WALLET_RECEIPT));
  EXPECT_EQ(UI_ACTION_THEME_FONT_DOWNLOAD, ui_action_code("THEME_FONT_DOWNLOAD"));
  // 73 and 74 have no name, though the mapper knows them.
  EXPECT_EQ(nullptr, ui_action_name(UI_ACTION_SEND_DISMISS));
  EXPECT_EQ(nullptr, ui_action_name(UI_ACTION_DOC_FOCUS));
  // The lookup is case sensitive.
  EXPECT_EQ(0, ui_action_code("folder"));
  EXPECT_EQ(0, ui_action_code(""));
  EXPECT_EQ(0, ui_action_code(nullptr));
}

TEST(UiActionNames, PackedWordKeepsCodeAndSixteenBitIndex) {
  // An index of -1 must become 0xFFFF without its sign bits spilling into the code above it.
  const intptr_t word = ui_action_pack(UI_ACTION_MENU_OPEN, -1);
  EXPECT_EQ(UI_ACTION_MENU_OPEN, static_cast<int32_t>(word >> 16));
  EXPECT_EQ(0xFFFF, static_cast<int32_t>(word & 0xFFFF));
  // The index is cut to 16 bits, so 0x12345 keeps 0x2345 and its bit 16 does not alter the code.
  // The shift keeps the sign, so -2 comes back as -2.
  const intptr_t negative = ui_action_pack(-2, 0x12345);
  EXPECT_EQ(-2, static_cast<int32_t>(negative >> 16));
  EXPECT_EQ(0x2345, static_cast<int32_t>(negative & 0xFFFF));
}

}  // namespace
