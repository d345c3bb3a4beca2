/*
 * Lays screens out without a real window and reads back what they drew. The constructor fills a
 * default theme and creates a UI context; layout_window runs the real frame layout, while
 * layout_alone wraps one piece of UI in a root of its own. Either one leaves its last pass in the
 * context, and the lookups search that pass's render commands and element boxes, so a layout has
 * to come before them. The free functions do the colour, box, icon and event matching that the
 * harness methods build on.
 */
#include "gui/screens/screen_test_support.h"

#include <gtest/gtest.h>

#include "gui/shell/ui_actions.h"
#include "render/icons.h"
#include "uikit/kit.h"

// The config is ignored, so a 9-byte run is 36 wide at every font size, and a multi-byte character
// counts once for each of its bytes.
KitDims screen_test_measure4(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{4.0f * static_cast<float>(text.length), 16};
}

// Red 1, green 2, blue 3 and alpha 4 pack to 0x04030201. Each channel is widened before its shift.
uint32_t screen_test_pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

// Index 0 already gives an indexed id, distinct from the bare name; only a negative index means
// the plain element.
KitElementId screen_test_id(const char* name, int32_t index) {
  return index >= 0 ? kit_idi(name, static_cast<uint32_t>(index)) : kit_id(name);
}

// The 0.01 on each side absorbs float rounding where position and size are added, so a box that
// just touches the outer edge still counts as inside.
bool screen_box_inside(const KitBox& inner, const KitBox& outer) {
  return inner.x >= outer.x - 0.01f && inner.y >= outer.y - 0.01f &&
         inner.x + inner.width <= outer.x + outer.width + 0.01f &&
         inner.y + inner.height <= outer.y + outer.height + 0.01f;
}

// The bounds test here is exact, unlike screen_box_inside; callers that want slack widen `area`
// first.
std::vector<std::string> screen_test_icons_within(const KitRenderCommandArray& commands, const KitBox& area) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_IMAGE || !c.image.image_data) continue;
    if (c.box.x < area.x || c.box.y < area.y || c.box.x + c.box.width > area.x + area.width ||
        c.box.y + c.box.height > area.y + area.height)
      continue;
    const char* name = render_icon_name(static_cast<const IconHandle*>(c.image.image_data));
    if (name) names.emplace_back(name);
  }
  return names;
}

// Leaves both outputs untouched when nothing matches, so callers preset the colour they want to
// see for "not drawn".
bool screen_test_command_colour(const KitRenderCommandArray& commands, uint32_t id, KitRenderCommandType type,
                                uint32_t* colour, uint16_t* width) {
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.id != id || c.type != type) continue;
    *colour = screen_test_pack(type == KIT_RENDER_BORDER ? c.border.color : c.rectangle.color);
    if (width) *width = c.border.width.left;
    return true;
  }
  return false;
}

// The root's event is told apart by a first argument of 0; focus events with another first
// argument stay, and the order is kept.
std::vector<UiEvent> screen_test_without_root(const std::vector<UiEvent>& events) {
  std::vector<UiEvent> out;
  for (const UiEvent& ev : events)
    if (!(ev.kind == UI_EVENT_FOCUS && ev.args.click.first == 0)) out.push_back(ev);
  return out;
}

std::vector<UiEvent> screen_test_without_focus(const std::vector<UiEvent>& events) {
  std::vector<UiEvent> out;
  for (const UiEvent& ev : events)
    if (ev.kind != UI_EVENT_FOCUS) out.push_back(ev);
  return out;
}

// The fatal check on the size returns from this helper before events[0] is read from an empty
// list. It does not end the calling test, which goes on after the failure.
void screen_expect_one_event(const std::vector<UiEvent>& events, int32_t kind, int32_t first, const std::string& what) {
  ASSERT_EQ(1u, events.size()) << what;
  EXPECT_EQ(kind, events[0].kind) << what;
  EXPECT_EQ(first, events[0].args.click.first) << what;
}

void screen_expect_one_text(const std::vector<UiTestText>& runs, const std::string& text, uint32_t colour,
                            const std::string& what) {
  ASSERT_EQ(1u, runs.size()) << what;
  EXPECT_EQ(text, runs[0].text) << what;
  EXPECT_EQ(colour, runs[0].colour) << what;
}

// With the pointer left at 0, 0 it would lie over whatever covers the top left corner; -1, -1
// keeps it off the window so nothing there shows as hovered.
UiFrameInput screen_test_input(float width, float height, bool pointer_away) {
  UiFrameInput input{};
  input.width = width;
  input.height = height;
  if (pointer_away) {
    input.pointer.x = -1;
    input.pointer.y = -1;
  }
  return input;
}

// `declare` has to close every element it opens, because the final kit_close names no element and
// is meant for the root.
void screen_test_root(const char* id, KitSizing sizing, const std::function<void()>& declare) {
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = sizing;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  declare();
  kit_close();
}

// make_unique value-initialises the view model. A failed context creation is only recorded, since
// GoogleTest's fatal assertions cannot be used in a constructor.
ScreenHarness::ScreenHarness(KitMeasureFn measure) : view_(std::make_unique<ViewModel>()) {
  theme_defaults(&theme_);
  EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(measure, nullptr, &ctx_));
}

// Clears the global first so that it cannot keep pointing at the freed context. It does so
// whichever context is current, even one of another harness.
ScreenHarness::~ScreenHarness() {
  ui_current_context = nullptr;
  ui_context_free(ctx_);
}

// Every pass gets the same input, and the first one that fails ends the loop.
void ScreenHarness::layout_window(const UiFrameInput& input, int passes) {
  for (int pass = 0; pass < passes; pass++) ASSERT_EQ(0, ui_frame_layout(ctx_, view_.get(), &theme_, &input));
}

// The kit calls take no context argument, so this context's kit must be made current before the
// measure function and the size are set.
void ScreenHarness::begin_frame(KitDims kit) {
  ctx_->fmt_count = 0;
  ctx_->wrap_count = 0;
  kit_set_current(ctx_->kit);
  kit_set_measure_text(ui_measure_bridge, ctx_);
  kit_set_layout_dimensions(kit);
  kit_begin_layout();
}

void ScreenHarness::layout_alone(float width, float height, const std::function<void()>& declare, int passes) {
  for (int pass = 0; pass < passes; pass++) {
    // Set before `declare` runs, because helpers such as window_size read the size from the
    // context and would otherwise use their defaults.
    ctx_->layout_dims[0] = width;
    ctx_->layout_dims[1] = height;
    begin_frame(KitDims{width, height});
    screen_test_root("root", KitSizing{kit_fixed(width), kit_fixed(height)}, declare);
    ctx_->render_commands = kit_end_layout();
  }
}

// The runs are kept in found_ because the returned pointer points into them; a local list would be
// gone on return.
const UiTestText* ScreenHarness::text(const std::string& s) const {
  found_ = texts();
  return ui_test_find_text(found_, s);
}

int32_t ScreenHarness::count_text(const std::string& s) const {
  int32_t n = 0;
  for (const UiTestText& t : texts()) n += t.text == s ? 1 : 0;
  return n;
}

bool ScreenHarness::has(const char* name, int32_t index) {
  return ui_element_rect(ctx_, name, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

KitBox ScreenHarness::box(const char* name, int32_t index) {
  KitBox b{};
  ui_element_rect(ctx_, name, index, &b.x, &b.y, &b.width, &b.height);
  return b;
}

// The check is non-fatal because a fatal one needs a void function, so a caller still gets a box
// after the failure.
KitBox ScreenHarness::rect(const char* name, int32_t index) {
  KitBox b{};
  EXPECT_EQ(1, ui_element_rect(ctx_, name, index, &b.x, &b.y, &b.width, &b.height)) << name << " " << index;
  return b;
}

std::vector<UiTestText> ScreenHarness::texts_within(const KitBox& box) const {
  std::vector<UiTestText> out;
  for (const UiTestText& t : texts())
    if (screen_box_inside(t.box, box)) out.push_back(t);
  return out;
}

std::vector<std::string> ScreenHarness::strings_within(const KitBox& box) const {
  std::vector<std::string> out;
  for (const UiTestText& t : texts_within(box)) out.push_back(t.text);
  return out;
}

// Refills the same found_ as text(), so a call to either ends the life of a pointer from the
// other.
const UiTestText* ScreenHarness::text_within(const KitBox& box, const std::string& s) const {
  found_ = texts();
  for (const UiTestText& t : found_)
    if (t.text == s && screen_box_inside(t.box, box)) return &t;
  return nullptr;
}

// Width and height are compared exactly, so `w` and `h` must be the very values the layout yields.
std::vector<uint32_t> ScreenHarness::rectangles_within(const KitBox& area, float w, float h) const {
  std::vector<uint32_t> out;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.box.width == w && c.box.height == h && screen_box_inside(c.box, area))
      out.push_back(screen_test_pack(c.rectangle.color));
  }
  return out;
}

// Moving the origin by 0.01 and adding 0.02 to the size leaves 0.01 of slack on all four sides.
std::vector<std::string> ScreenHarness::icons_in(const char* name, int32_t index) {
  const KitBox b = rect(name, index);
  return screen_test_icons_within(ctx_->render_commands,
                                  KitBox{b.x - 0.01f, b.y - 0.01f, b.width + 0.02f, b.height + 0.02f});
}

std::vector<std::string> ScreenHarness::icons_at(const char* name, int32_t index) {
  // Uses box rather than rect, so a missing element records no failure.
  const KitBox b = box(name, index);
  return screen_test_icons_within(ctx_->render_commands, KitBox{b.x, b.y, b.width + 0.5f, b.height + 0.5f});
}

// A fill whose four channels are all zero also packs to 0, so 0 alone does not prove that nothing
// was drawn.
uint32_t ScreenHarness::fill(const char* name, int32_t index) {
  uint32_t colour = 0;
  screen_test_command_colour(ctx_->render_commands, screen_test_id(name, index).id, KIT_RENDER_RECTANGLE, &colour);
  return colour;
}

uint32_t ScreenHarness::border(const char* name, int32_t index) {
  uint32_t colour = 0;
  screen_test_command_colour(ctx_->render_commands, screen_test_id(name, index).id, KIT_RENDER_BORDER, &colour);
  return colour;
}

std::vector<UiEvent> ScreenHarness::press_all(const char* name, int32_t index) {
  float x = 0, y = 0;
  // A failure here does not stop the press, which still goes ahead with x and y as they are.
  EXPECT_TRUE(ui_test_centre(ctx_, name, index, &x, &y)) << name << " " << index << " is not laid out";
  return ui_test_press(ctx_, x, y);
}
