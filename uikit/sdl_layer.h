// The thin platform layer under the GUI, over SDL2. SDL2's own calls are used
// directly where they exist (float fills and copies, clip, render scale,
// streaming and target textures, user events); this layer covers only what
// SDL2 lacks or spells differently: geometry with float vertex colours, SVG
// rasterising to a square RGBA raster, the program folder, a window title
// that is not plain ASCII, clearing the clipboard, the user's downloads
// folder, MP3 decoding and playing a sound at a volume on the default device.
// GUI thread only, except sdlx_program_folder, sdlx_downloads_folder and the
// MP3 decoder (any thread).
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

// ---- Geometry ---------------------------------------------------------------

// A vertex whose colour channels are floats 0..1.
struct SdlxVertex {
  SDL_FPoint position;
  float r, g, b, a;
  SDL_FPoint tex_coord;
};

// Draws triangles like SDL_RenderGeometry; each colour channel is clamped to
// 0..1 and rounded to the nearest byte. Returns SDL's 0 or -1.
int sdlx_render_geometry(SDL_Renderer* renderer, SDL_Texture* texture, const SdlxVertex* vertices, int vertex_count,
                         const int* indices, int index_count);

// ---- SVG --------------------------------------------------------------------------

// Rasterises an SVG document to a size x size RGBA raster (bytes R, G, B, A
// per pixel, rows of 4 x size bytes) in `out`, the drawing scaled to fit and
// centred, transparent elsewhere. out holds 4 x size x size bytes. Returns 0,
// or -1 for bad arguments or a document that does not rasterise (out is then
// left transparent).
int sdlx_svg_rasterize(const void* svg, size_t length, int size, uint8_t* out);

// ---- Program folder -----------------------------------------------------------------

// The folder of the running program with a trailing slash, read once per
// process; "" when it cannot be found. The text lives for the whole process.
const char* sdlx_program_folder();

// ---- Window title -------------------------------------------------------------------

// Sets the window's title (UTF-8; null reads as ""). SDL2 on X11 converts
// the title through the process's C library locale, which stays "C" unless
// the program changes it, and then sets no title at all for a text beyond
// ASCII; on an X11 window the title's two properties are written as UTF-8
// here as well. Returns 0, or -1 without a window.
int sdlx_window_title_set(SDL_Window* window, const char* title);

// ---- Clipboard --------------------------------------------------------------------

// SDL2 cannot empty the clipboard: it is given the empty text instead.
// Returns SDL's 0 or -1.
int sdlx_clipboard_clear();

// ---- Downloads folder ---------------------------------------------------------------

// The user's downloads folder: XDG_DOWNLOAD_DIR of user-dirs.dirs (in
// $XDG_CONFIG_HOME, else $HOME/.config; "$HOME" in it expanded), else
// $HOME/Downloads when that folder exists. Written into out (size bytes,
// terminated). Returns 0, or -1 when there is none or it does not fit.
int sdlx_downloads_folder(char* out, size_t size);

// ---- MP3 --------------------------------------------------------------------------

// A decoded sound: signed 16-bit samples, channels interleaved. samples is
// owned by the record and released with sdlx_pcm_free.
struct SdlxPcm {
  int16_t* samples;
  size_t sample_count;  // over all channels
  int channels;         // 1 or 2
  int rate;             // frames per second
};

// Decodes a whole MP3 file held in memory. Returns 0 with at least one
// sample, or -1 (bad arguments, not MP3, no samples, out of memory; out is
// then empty).
int sdlx_mp3_decode(const void* data, size_t length, SdlxPcm* out);
void sdlx_pcm_free(SdlxPcm* pcm);

// ---- Sound playback ---------------------------------------------------------------

// Opens the default playback device for signed 16-bit samples at exactly
// these channels and rate (SDL converts for the hardware) and resumes it.
// The audio subsystem must be running. Returns the device, or 0.
SDL_AudioDeviceID sdlx_audio_open(int channels, int rate);

// Drops whatever the device still has queued and queues a copy of the
// samples scaled by min(volume, 100) / 100 (the caller's samples are left as
// they are). Returns 0, or -1 for bad arguments or a refused queue.
int sdlx_audio_play(SDL_AudioDeviceID device, const int16_t* samples, size_t sample_count, int volume);

// The sample value a volume gives: sample x min(volume, 100) / 100, rounded
// towards zero; a volume of 0 or less gives 0.
int16_t sdlx_audio_scale(int16_t sample, int volume);

void sdlx_audio_close(SDL_AudioDeviceID device);
