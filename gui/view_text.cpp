#include "gui/view_text.h"

#include "gui/view_model.h"

// Filled in with the display texts.
const char* contact_display_name(const AppState*, const char*) { return ""; }
void recipients_display(const AppState*, const char*, char out[RECIPIENTS_DISPLAY_SIZE]) {
  if (out) out[0] = '\0';
}
void detail_line_add(ViewModel*, const char*, const char*, ...) {}
