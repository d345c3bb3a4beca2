// The render walk: draws the last frame layout's render commands through the
// render context, in order. Text and image pointers that pointed into the
// live view model are first moved into the UI context's copy of it, so the
// walk never reads a view model that has since been rebuilt. Main thread only.
#pragma once

#include <cstdint>

struct UiContext;      // ui_context.h
struct RenderContext;  // render/render_context.h

// 0, or 1 when either argument is missing.
int32_t ui_render_commands(UiContext* ctx, RenderContext* render);
// The reading document's drawn content height and viewport height from the
// last walk (0 when it was not drawn); outputs optional, 0 without a context.
void ui_reading_doc_metrics(const UiContext* ctx, float* out_content_height, float* out_viewport_height);
