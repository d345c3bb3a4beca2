/*
 * Puts font files into the render context, first at start-up and then for each applied theme.
 * platform_ui_fonts_load fetches the regular candidates and hands them to platform_ui_fonts_apply,
 * which needs one of them to open before it fills the weight slots and the fallback list.
 * app_apply_theme_fonts later replaces the default face and may fill the display slot, but leaves
 * the weight slots and the fallbacks as they are.
 */
#include "gui/shell/ui_fonts.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"
#include "render/avatar.h"
#include "render/render_context.h"
#include "render/ui_fonts.h"

namespace {

constexpr char kSystemUi[] = "system-ui";

FontSpec font_of(const FontFace& face) {
  return FontSpec{face.path, static_cast<uint32_t>(face.face_index), static_cast<uint32_t>(face.weight)};
}

const char* plural(int32_t n) { return n == 1 ? "" : "s"; }

}  // namespace

int32_t platform_ui_fonts_load(RenderContext* ctx) {
  if (!ctx) return UI_FONTS_BAD_ARGUMENT;
  FontFace candidates[UI_FONTS_CANDIDATES_MAX];
  const int count = font_face_candidates(FONT_KIND_REGULAR, candidates, UI_FONTS_CANDIDATES_MAX);
  return platform_ui_fonts_apply(ctx, candidates, count);
}

int32_t platform_ui_fonts_apply(RenderContext* ctx, const FontFace* candidates, int32_t count) {
  if (!ctx) return UI_FONTS_BAD_ARGUMENT;
  // A null list counts as an empty one, so the caller gets UI_FONTS_EMPTY and not
  // UI_FONTS_BAD_ARGUMENT.
  if (!candidates) count = 0;
  int32_t opened = -1;
  for (int32_t i = 0; i < count; i++) {
    const FontFace& face = candidates[i];
    if (!face.path[0]) continue;
    const FontSpec font = font_of(face);
    if (render_ctx_set_default_font(ctx, &font) == RENDER_OK) {
      opened = i;
      break;
    }
    skerro_log("font: could not open %s#%d; trying the next candidate", face.path, face.face_index);
  }
  if (opened < 0) {
    skerro_log("font: no regular UI face could be opened (%d candidate%s)\n%s", count, plural(count),
               font_log_text());
    return count == 0 ? UI_FONTS_EMPTY : UI_FONTS_NONE_OPENED;
  }
  const FontFace& regular = candidates[opened];
  skerro_log("font %s: %s%s", "regular", regular.path, opened > 0 ? " (first candidate unusable)" : "");

  FontFace medium, semibold;
  if (font_face_pick(FONT_KIND_MEDIUM, &medium) != 0) medium = regular;
  if (font_face_pick(FONT_KIND_SEMIBOLD, &semibold) != 0) semibold = regular;
  const char* weights = getenv("SKERRO_FONT_WEIGHTS");
  if (weights) {
    // Just the first character counts, so "Rx" acts like "R". An empty value presents its
    // terminator here and ends in the default branch, which keeps the picked faces.
    switch (weights[0]) {
      case '0':
      case 'R':
        medium = regular;
        semibold = regular;
        break;
      case '1':
        semibold = regular;
        break;
      case '2':
        medium = regular;
        break;
      default:
        break;
    }
  }
  const FontSpec medium_spec = font_of(medium);
  render_ctx_set_font_slot(ctx, 1, &medium_spec);
  skerro_log("font %s: %s (%s%s)", "medium", medium.path, medium.family, medium.weight == 500 ? " wght 500" : "");
  const FontSpec semibold_spec = font_of(semibold);
  render_ctx_set_font_slot(ctx, 2, &semibold_spec);
  skerro_log("font %s: %s (%s)", "semibold", semibold.path, semibold.family);

  std::vector<FontFace> fallbacks(UI_FONTS_FALLBACK_MAX);
  int n = font_fallback_list(fallbacks.data(), UI_FONTS_FALLBACK_MAX);
  // A negative count would turn into a huge size_t in the reserve below.
  if (n < 0) n = 0;
  std::vector<FontSpec> specs;
  specs.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) specs.push_back(font_of(fallbacks[static_cast<size_t>(i)]));
  render_ctx_set_fallback_fonts(ctx, specs.data(), n);
  skerro_log("font fallbacks: %d face%s", n, plural(n));
  return UI_FONTS_OK;
}

void app_apply_theme_fonts(App* app, RenderContext* ctx) {
  if (!app || !ctx) return;
  // Themes carry no avatar-shading flag yet: avatars stay flat.
  render_ctx_set_avatar_shading(ctx, 0);

  const ThemeStyle& style = app->theme.style;
  const char* family = style.font_family && style.font_family[0] ? style.font_family : kSystemUi;
  FontFace face;
  // Both lookups return 0 on success, and the second runs only when the first fails. If both fail,
  // face holds nothing usable and the default face is not touched.
  if (font_family_resolve(family, &face) == 0 || font_face_pick(FONT_KIND_REGULAR, &face) == 0) {
    const FontSpec font = font_of(face);
    render_ctx_set_default_font(ctx, &font);
  }

  // The slot belongs to the theme being applied; a theme without a display
  // face must not keep the previous theme's.
  app->display_font_slot = 0;
  const char* display = style.display_font;
  // The record's slot number changes only after the face has been resolved and accepted by the
  // context. Otherwise it stays 0, and since slot 4 itself is not emptied here, that 0 is what
  // tells a theme without a display face from one that has it.
  if (display && display[0] && strcmp(display, kSystemUi) != 0 && font_family_resolve(display, &face) == 0) {
    const FontSpec font = font_of(face);
    if (render_ctx_set_font_slot(ctx, UI_FONTS_DISPLAY_SLOT, &font) == RENDER_OK)
      app->display_font_slot = UI_FONTS_DISPLAY_SLOT;
  }
}
