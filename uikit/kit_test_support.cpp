/*
 * Runs the layout kit inside a test and turns its render commands into text that can be compared.
 * make() builds a context over block_ and makes it current; frame() then wraps the caller's
 * declarations between kit_begin_layout and kit_end_layout, and box() and kit_test_format read the
 * outcome. Errors reported by the kit arrive through record_error in the fixture's errors_, where
 * count() tallies them by type. make() has to come before frame() and box(), which rely on the
 * current context.
 */
#include "uikit/kit_test_support.h"

#include <cstdio>

int KitTestErrors::count(KitErrorType t) const {
  int n = 0;
  for (KitErrorType x : types) n += x == t;
  return n;
}

KitDims kit_test_measure8(KitStringSlice text, const KitTextConfig*, void*) {
  // Five bytes measure 40 x 16. The config is ignored, so font size and line height do not change
  // the result.
  return KitDims{8.0f * (float)text.length, 16};
}

// The cast relies on make() passing &errors_ as the user data.
static void record_error(KitErrorData e) { static_cast<KitTestErrors*>(e.user_data)->types.push_back(e.type); }

void KitTest::make(int32_t elements, int32_t words, KitDims size) {
  // The context is built inside this block, so block_ must not be resized while ctx_ is in use.
  block_.assign(kit_min_memory_size(elements, words), 0);
  ctx_ = kit_initialize(block_.data(), block_.size(), elements, words, size, record_error, &errors_);
  ASSERT_NE(ctx_, nullptr);
  kit_set_current(ctx_);
  kit_set_measure_text(kit_test_measure8, nullptr);
}

void KitTest::TearDown() { kit_set_current(nullptr); }

KitRenderCommandArray KitTest::frame(const std::function<void()>& declare) {
  kit_begin_layout();
  declare();
  return kit_end_layout();
}

KitBox KitTest::box(const char* name, uint32_t index) {
  KitElementData d = kit_get_element_data(kit_idi(name, index));
  // A missing element fails the test but does not stop it; the box from the failed lookup is still
  // returned.
  EXPECT_TRUE(d.found) << name;
  return d.box;
}

KitElementDecl kit_test_decl(KitSizingAxis w, KitSizingAxis h, KitLayoutDirection dir) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{w, h};
  d.layout.direction = dir;
  return d;
}

void kit_test_el(KitElementId id, const KitElementDecl& d, const std::function<void()>& children) {
  kit_open(id);
  kit_configure(&d);
  // Children run between configure and close, so the elements they open nest in this one. An empty
  // function is skipped because calling it would throw.
  if (children) children();
  kit_close();
}

KitTextConfig kit_test_text_config(KitWrapMode mode, uint16_t line_height) {
  KitTextConfig t{};
  t.color = KitColor{0, 0, 0, 255};
  t.font_size = 16;
  t.line_height = line_height;
  t.wrap_mode = mode;
  return t;
}

static const char* type_name(KitRenderCommandType t) {
  switch (t) {
    case KIT_RENDER_RECTANGLE: return "RECT";
    case KIT_RENDER_BORDER: return "BORDER";
    case KIT_RENDER_TEXT: return "TEXT";
    case KIT_RENDER_IMAGE: return "IMAGE";
    case KIT_RENDER_CLIP_START: return "CLIP";
    case KIT_RENDER_CLIP_END: return "UNCLIP";
    case KIT_RENDER_CUSTOM: return "CUSTOM";
    default: return "NONE";
  }
}

std::string kit_test_format(const KitRenderCommandArray& commands, const std::vector<std::string>& names) {
  std::string out;
  char line[256];
  for (int32_t i = 0; i < commands.length; ++i) {
    const KitRenderCommand& c = commands.items[i];
    std::string name;
    for (const std::string& n : names)
      if (kit_id(n.c_str()).id == c.id) name = n;
    // Ids are compared by hash, so an unlisted one cannot be turned back into a name: 0x2a prints
    // as #0000002a.
    if (name.empty()) {
      snprintf(line, sizeof line, "#%08x", c.id);
      name = c.type == KIT_RENDER_TEXT ? "text" : line;
    }
    snprintf(line, sizeof line, "%s %s z%d %g,%g %gx%g", type_name(c.type), name.c_str(), c.z_index, c.box.x, c.box.y,
             c.box.width, c.box.height);
    out += line;
    // The number after @ is the byte offset of this piece in its base string, so a wrapped line
    // that starts at byte 6 ends in @6.
    if (c.type == KIT_RENDER_TEXT)
      out += " \"" + std::string(c.text.text.chars, (size_t)c.text.text.length) + "\"@" +
             std::to_string(c.text.text.chars - c.text.text.base_chars);
    if (c.type == KIT_RENDER_RECTANGLE) {
      snprintf(line, sizeof line, " rgba(%g,%g,%g,%g)", c.rectangle.color.r, c.rectangle.color.g, c.rectangle.color.b,
               c.rectangle.color.a);
      out += line;
    }
    if (c.type == KIT_RENDER_BORDER) {
      snprintf(line, sizeof line, " w%d,%d,%d,%d", c.border.width.left, c.border.width.right, c.border.width.top,
               c.border.width.bottom);
      out += line;
    }
    out += "\n";
  }
  return out;
}
