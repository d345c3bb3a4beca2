/*
 * Turns the kit's list of render commands into renderer calls. A walk first redirects pointers
 * from the live view model into the context's snapshot, then queues visible shapes, text and
 * images in a Regrouper, which draws them with fewer switches between textures and plain fills.
 * Clip and custom commands flush that queue and are then drawn at once, so queued commands are
 * drawn under the clip they were tested against. Drawing the reading document also leaves its
 * heights in the context for ui_reading_doc_metrics.
 */
#include "gui/shell/ui_render_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "gui/shell/ui_context.h"
#include "render/avatar.h"
#include "render/gui_thread.h"
#include "render/icons.h"
#include "render/kwix_view_api.h"
#include "render/named_image.h"
#include "render/render_context.h"

namespace {

constexpr uint32_t kPlaceholderColour = 0xFFEBE2DAu;  // opaque (218, 226, 235)
constexpr float kRoundedThreshold = 0.5f;
// Half the reach of a clip that leaves an axis open (beyond any window).
constexpr float kUnclipped = 100000.0f;

// Clamps to 0..255 and drops the fraction, so an alpha of 0.9 becomes 0. Written as !(v > 0), the
// first test also turns NaN into 0, which keeps the cast defined.
uint32_t channel(float v) {
  if (!(v > 0)) return 0;
  if (v > 255) return 255;
  return static_cast<uint32_t>(v);
}

uint32_t pack(const KitColor& c) {
  return channel(c.r) | (channel(c.g) << 8) | (channel(c.b) << 16) | (channel(c.a) << 24);
}

bool invisible(const KitColor& c) { return c.a < 0 || (pack(c) >> 24) == 0; }

bool points_into(const void* p, const ViewModel* source) {
  const auto a = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(source);
  return source && p && a >= base && a < base + sizeof(ViewModel);
}

// Keeps the byte offset and swaps the base: a pointer 100 bytes into the live model comes back 100
// bytes into vm_snapshot. Pointers outside the model, null included, come back unchanged.
template <typename T>
T* moved(UiContext* ctx, T* p) {
  if (!points_into(p, ctx->snapshot_source)) return p;
  const auto offset = reinterpret_cast<const char*>(p) - reinterpret_cast<const char*>(ctx->snapshot_source);
  return reinterpret_cast<T*>(reinterpret_cast<char*>(&ctx->vm_snapshot) + offset);
}

void rebase(UiContext* ctx) {
  KitRenderCommandArray& cmds = ctx->render_commands;
  for (int32_t i = 0; i < cmds.length; i++) {
    KitRenderCommand& c = cmds.items[i];
    if (c.type == KIT_RENDER_TEXT && points_into(c.text.text.chars, ctx->snapshot_source)) {
      c.text.text.chars = moved(ctx, c.text.text.chars);
      c.text.text.base_chars = moved(ctx, c.text.text.base_chars);
    } else if (c.type == KIT_RENDER_IMAGE) {
      c.image.image_data = moved(ctx, c.image.image_data);
    }
  }
  // Later walks over the same commands skip the rebase. New commands are redirected only if this
  // flag is 0 again when their walk starts.
  ctx->snapshot_rebased = 1;
}

// Image data is an untyped pointer to one of several records, told apart by their first four
// bytes, so non-null data must have at least four readable bytes.
uint32_t image_tag(const void* data) {
  uint32_t tag;
  memcpy(&tag, data, sizeof tag);
  return tag;
}

void draw_image(RenderContext* render, const KitRenderCommand& c) {
  const KitBox& b = c.box;
  const KitColor& tint = c.image.tint;
  const void* data = c.image.image_data;
  if (!data) {
    const uint32_t colour = tint.a > 0 && (pack(tint) >> 24) != 0 ? pack(tint) : kPlaceholderColour;
    render_fill_rect(render, colour, b.x, b.y, b.width, b.height);
    return;
  }
  const uint32_t tag = image_tag(data);
  if (tag == RENDER_ICON_TAG) {
    render_draw_icon(render, static_cast<const IconHandle*>(data), pack(tint), b.x, b.y, b.width, b.height);
  } else if (tag == RENDER_IMAGE_TAG) {
    const int result = render_draw_image(render, static_cast<const ImageHandle*>(data), b.x, b.y, b.width, b.height);
    if (tint.a < 0) return;
    // The tint has two roles. If the picture could not be drawn, the tint fills its box at any
    // alpha above 0. If it was drawn, the tint goes over it as a translucent layer; alpha 255 is
    // left out because it would hide the picture completely.
    const uint32_t colour = pack(tint);
    const uint32_t alpha = colour >> 24;
    if (result != RENDER_OK) {
      if (alpha != 0) render_fill_rect(render, colour, b.x, b.y, b.width, b.height);
    } else if (alpha >= 1 && alpha <= 254) {
      render_fill_rect(render, colour, b.x, b.y, b.width, b.height);
    }
  } else {
    render_draw_avatar(render, static_cast<const AvatarSpec*>(data), b.x, b.y, b.width, b.height);
  }
}

void draw_custom(UiContext* ctx, RenderContext* render, const KitRenderCommand& c) {
  const auto* doc = static_cast<const DocPaneRecord*>(c.custom.custom_data);
  if (!doc || !doc->view) return;
  // An alpha of 0 or less counts as unset and draws the view fully opaque.
  kwix_view_set_alpha(doc->view, doc->alpha > 0 ? doc->alpha : 255);
  float content_height = 0;
  const KitBox& b = c.box;
  kwix_view_draw(render, doc->view, &content_height, b.x, b.y, b.width, b.height, doc->scroll, doc->zoom);
  // Matched by address: another record showing the same view leaves the reading metrics alone.
  if (doc == &ctx->reading_doc) {
    ctx->reading_doc_height = content_height;
    ctx->reading_view_height = b.height;
  }
}

void draw_command(UiContext* ctx, RenderContext* render, const KitRenderCommand& c) {
  const KitBox& b = c.box;
  switch (c.type) {
    case KIT_RENDER_RECTANGLE:
      if (invisible(c.rectangle.color)) break;
      if (c.rectangle.corner_radius.top_left > kRoundedThreshold)
        render_fill_rounded_rect(render, pack(c.rectangle.color), b.x, b.y, b.width, b.height,
                                 c.rectangle.corner_radius.top_left);
      else
        render_fill_rect(render, pack(c.rectangle.color), b.x, b.y, b.width, b.height);
      break;
    case KIT_RENDER_BORDER:
      if (invisible(c.border.color)) break;
      render_rounded_border(render, pack(c.border.color), b.x, b.y, b.width, b.height, c.border.width.top,
                            c.border.width.right, c.border.width.bottom, c.border.width.left,
                            c.border.corner_radius.top_left);
      break;
    case KIT_RENDER_TEXT:
      render_draw_text(render, c.text.text.chars, c.text.text.length, c.text.font_id, c.text.font_size,
                       pack(c.text.color), b.x, b.y);
      break;
    case KIT_RENDER_IMAGE:
      draw_image(render, c);
      break;
    case KIT_RENDER_CLIP_START: {
      // A box that clips one way only leaves the other way to the clips
      // around it: a row cut across must not cut its letters' tops and
      // descenders, which reach past the measured line.
      const bool across = c.clip.horizontal || !c.clip.vertical, down = c.clip.vertical || !c.clip.horizontal;
      // With neither flag set both axes are cut, the same as with both set. An open axis runs from
      // -100000 to 100000.
      render_push_clip(render, across ? b.x : -kUnclipped, down ? b.y : -kUnclipped,
                       across ? b.width : 2 * kUnclipped, down ? b.height : 2 * kUnclipped);
      break;
    }
    case KIT_RENDER_CLIP_END:
      render_pop_clip(render);
      break;
    case KIT_RENDER_CUSTOM:
      draw_custom(ctx, render, c);
      break;
    default:
      break;
  }
}

// The area a command may touch: letters reach past their measured line
// (accents, descenders, slanted faces), a drawing without background is as
// tall as it is wide, and shapes cover the pixels whose centres they hold.
KitBox reach(const KitRenderCommand& c) {
  KitBox b = c.box;
  float m = 0.5f;
  // Text of size 14 gets a margin of 0.5 + 7 + 1 = 8.5 on each side.
  if (c.type == KIT_RENDER_TEXT) m += c.text.font_size / 2.0f + 1;
  if (c.type == KIT_RENDER_IMAGE && b.width > b.height) b.height = b.width;
  return KitBox{b.x - m, b.y - m, b.width + 2 * m, b.height + 2 * m};
}

bool overlap(const KitBox& a, const KitBox& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

KitBox united(const KitBox& a, const KitBox& b) {
  const float x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  const float x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return KitBox{x0, y0, x1 - x0, y1 - y0};
}

// True when the renderer's clip leaves nothing of the command to draw (a
// list scrolled inside its container declares every row).
bool clipped_away(const RenderContext* render, const KitRenderCommand& c) {
  if (render->clip_depth < 1) return false;
  const RenderClip& clip = render->clips[render->clip_depth - 1];
  KitBox r = reach(c);
  // One more unit of slack, so that borderline commands are drawn. A rectangle starting at x 32 is
  // tested from 30.5 and skipped by a clip ending at 30; one starting at 31 is kept.
  r = KitBox{r.x - 1, r.y - 1, r.width + 2, r.height + 2};
  return !overlap(r, KitBox{(float)clip.x, (float)clip.y, (float)clip.width, (float)clip.height});
}

// Draws between two clip changes, regrouped so texture draws (letters,
// pictures) and plain shapes reach the renderer in few runs: switching
// between the two stalls some GL drivers for each switch, and a grid of
// pictures on bordered cells switches twice a cell. A command joins the
// earliest run of its kind that no overlapping command follows, so every
// pixel still sees its commands in their order.
class Regrouper {
 public:
  void add(UiContext* ctx, RenderContext* render, int32_t index) {
    const KitRenderCommand& c = ctx->render_commands.items[index];
    if (item_count_ == kItems) flush(ctx, render);
    const bool textured = c.type != KIT_RENDER_RECTANGLE && c.type != KIT_RENDER_BORDER;
    const KitBox r = reach(c);
    int32_t target = -1;
    // Looks back from the newest run and remembers the earliest one of the right kind. The kind is
    // checked before the overlap because joining the overlapping run itself is fine: the command
    // is appended after what it covers. Looking past that run would draw the command too early,
    // underneath something it should cover. kScan bounds the cost for each command.
    for (int32_t j = run_count_ - 1; j >= 0 && j >= run_count_ - kScan; --j) {
      if (runs_[j].textured == textured) target = j;
      if (touches(j, r)) break;
    }
    if (target < 0) {
      // With the run table full, the queued commands are drawn first, which keeps the order. The
      // retry finds no runs and opens run 0, so it recurses only once.
      if (run_count_ == kRuns) {
        flush(ctx, render);
        return add(ctx, render, index);
      }
      target = run_count_++;
      runs_[target] = Run{textured, r, -1, -1};
    }
    Run& run = runs_[target];
    Item& item = items_[item_count_];
    item = Item{index, r, -1};
    if (run.last >= 0)
      items_[run.last].next = item_count_;
    else
      run.first = item_count_;
    run.last = item_count_++;
    run.all = united(run.all, r);
  }

  // Draws run after run, each in the order its items were added. Items hold indices into the
  // command array, so that array must not change between add and flush.
  void flush(UiContext* ctx, RenderContext* render) {
    for (int32_t j = 0; j < run_count_; ++j)
      for (int32_t i = runs_[j].first; i >= 0; i = items_[i].next)
        draw_command(ctx, render, ctx->render_commands.items[items_[i].command]);
    run_count_ = 0;
    item_count_ = 0;
  }

 private:
  static constexpr int32_t kItems = 2048, kRuns = 64, kScan = 16;
  struct Item {
    int32_t command;
    KitBox reach;
    int32_t next;
  };
  // A linked list threaded through items_, since the commands of one run need not be added one
  // after another; -1 ends it.
  struct Run {
    bool textured;
    KitBox all;
    int32_t first, last;
  };

  bool touches(int32_t run, const KitBox& r) const {
    // The united box rejects distant runs cheaply, but it also spans the gaps between items, so a
    // hit has to be confirmed item by item.
    if (!overlap(runs_[run].all, r)) return false;
    for (int32_t i = runs_[run].first; i >= 0; i = items_[i].next)
      if (overlap(items_[i].reach, r)) return true;
    return false;
  }

  Item items_[kItems];
  Run runs_[kRuns];
  int32_t item_count_ = 0, run_count_ = 0;
};

}  // namespace

int32_t ui_render_commands(UiContext* ctx, RenderContext* render) {
  gui_thread_check();
  if (!ctx || !render) return 1;
  // Cleared up front, so a walk that does not draw the reading document reports 0 and not the
  // previous heights.
  ctx->reading_doc_height = 0;
  ctx->reading_view_height = 0;
  if (!ctx->snapshot_rebased) rebase(ctx);
  const KitRenderCommandArray& cmds = ctx->render_commands;
  thread_local Regrouper regrouper;  // too large for the stack
  for (int32_t i = 0; i < cmds.length; i++) {
    const KitRenderCommand& c = cmds.items[i];
    switch (c.type) {
      case KIT_RENDER_RECTANGLE:
        // Tested here and not at the flush: clip commands run as the walk meets them, so the
        // renderer's top clip is the one this command belongs to.
        if (!invisible(c.rectangle.color) && !clipped_away(render, c)) regrouper.add(ctx, render, i);
        break;
      case KIT_RENDER_BORDER:
        if (!invisible(c.border.color) && !clipped_away(render, c)) regrouper.add(ctx, render, i);
        break;
      case KIT_RENDER_TEXT:
      case KIT_RENDER_IMAGE:
        if (!clipped_away(render, c)) regrouper.add(ctx, render, i);
        break;
      case KIT_RENDER_CLIP_START:
      case KIT_RENDER_CLIP_END:
      case KIT_RENDER_CUSTOM:
        // Queued commands have to be drawn before the clip changes or a document is painted; later
        // they would meet the wrong clip or cover the document.
        regrouper.flush(ctx, render);
        draw_command(ctx, render, c);
        break;
      default:
        break;
    }
  }
  regrouper.flush(ctx, render);
  return 0;
}

void ui_reading_doc_metrics(const UiContext* ctx, float* out_content_height, float* out_viewport_height) {
  if (out_content_height) *out_content_height = ctx ? ctx->reading_doc_height : 0;
  if (out_viewport_height) *out_viewport_height = ctx ? ctx->reading_view_height : 0;
}
