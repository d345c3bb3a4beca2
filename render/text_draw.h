// Drawing text with a text engine through SDL's 2D renderer: one layout-kit
// text command at a time, as one style or as several style runs sharing one
// baseline, glyph by glyph from the atlas pages, tinted with the text colour
// and optionally preceded by a shadow or glow. Also the walker that draws a
// document view's whole command list. Every glyph copy is one textured
// rectangle with colour and alpha modulation; a page is uploaded only when
// dirty, right before its first glyph is drawn. GUI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

#include "render/text_engine.h"
#include "render/text_shape.h"
#include "uikit/kit.h"

// Effect kinds (byte 0 of a TextEffect).
enum : uint8_t { TEXT_EFFECT_SHADOW = 1, TEXT_EFFECT_GLOW = 2 };

// A command's user_data, when not null, is a StyledText.
void text_engine_draw_text(TextEngine* engine, SDL_Renderer* renderer, const KitRenderCommand* command);
void text_engine_draw_runs(TextEngine* engine, SDL_Renderer* renderer, const KitRenderCommand* command,
                           const StyledText* styled);
// One shaped run on one line; style bit 0 bold, bit 1 italic.
void draw_glyph_run(TextEngine* engine, SDL_Renderer* renderer, LoadedFont* font, const char* text, size_t length,
                    int32_t size, float x, float y, float line_height, bool bold, bool italic, uint8_t r, uint8_t g,
                    uint8_t b, uint8_t a, TextEffect effect, int16_t effect_ref_size);
// A document view's frame; the caller started the engine's frame.
void doc_render_commands(SDL_Renderer* renderer, TextEngine* engine, const KitRenderCommandArray* commands);
