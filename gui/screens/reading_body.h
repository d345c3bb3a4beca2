// The lower half of the open message in the reading pane: the font notice,
// the document error row, the body (the document view with its zoom chip, or
// the plain text with over-long words broken), the attachment cards and the
// document's context menu. Main thread only, during the frame's layout.
#pragma once

#include <cstddef>
#include <cstdint>

struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h
struct ThemeRecord;  // updates/theme_text.h
struct UiBodyLine;   // gui/shell/ui_context.h

// What the header part of the pane measured for the frame.
struct ReadingFrame {
  float width;          // the pane's width
  float inner;          // width less the pane's side padding
  uint32_t text;        // reading text colour
  uint32_t muted;       // reading muted colour
  uint32_t panel;       // panel colour
};

// Items 3 to 7 of the open message, in order.
void ui_reading_body(UiContext* ctx, const ViewModel* vm, const ThemeRecord* theme, const ReadingFrame* frame);

// The text after the last '.' of `name`, or null when there is none.
const char* ui_reading_attachment_ext(const char* name);
// The body text with a blank put before every piece of a word that would
// make the word wider than `width` (body font); tabs and carriage returns
// become blanks. Lives in the context's scratch buffer until the next call
// with another text, width or body font (the same ones answer it again
// without measuring); the text itself when the buffer cannot grow.
const char* ui_reading_reflow(UiContext* ctx, const ThemeRecord* theme, const char* text, float width);
// The reflowed body (ui_reading_reflow) broken into lines at `width` as the
// kit wraps words; `lines` index the returned text. The lines are kept with
// the reflow, so frames that show the same body at the same width and body
// font break nothing again. No lines when memory ran out.
const char* ui_reading_body_lines(UiContext* ctx, const ThemeRecord* theme, const char* text, float width,
                                  const UiBodyLine** lines, int32_t* count);
