/*
 * Scrolls a kit container by writing the clamped offset through the position pointer the kit
 * returns.
 */
#include "gui/shell/ui_context.h"

UiContext* ui_current_context = nullptr;

int32_t ui_scroll_by(UiContext* ctx, const char* id, float delta) {
  if (!ctx || !ctx->kit || !id || delta == 0) return 0;
  kit_set_current(ctx->kit);
  KitScrollData data = kit_get_scroll_container_data(kit_id(id));
  if (!data.found || !data.scroll_position) return 0;
  const float range = data.content.height - data.viewport.height;
  if (!(range > 0)) return 0;
  const float old_position = data.scroll_position->y;
  // With content 500 and viewport 200, moving -290 by -50 stops at -300; a repeat changes nothing
  // and returns 0.
  float position = old_position + delta;
  if (position < -range) position = -range;
  if (position > 0) position = 0;
  if (position == old_position) return 0;
  data.scroll_position->y = position;
  return 1;
}
