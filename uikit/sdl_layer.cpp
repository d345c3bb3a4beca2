/*
 * Wraps SDL2, SDL_image, mpg123 and Xlib in free functions, most of which check their arguments
 * before handing on the work. State kept between calls sits in function statics: a vertex buffer
 * for each thread, the program folder and the one-time mpg123 start-up. For sound, sdlx_mp3_decode
 * yields the channels and rate that sdlx_audio_open needs and the samples that sdlx_audio_play
 * scales and queues. SDL copies queued data, so the decoded record may be freed once the play call
 * returns.
 */
#include "uikit/sdl_layer.h"

#include "core/file_io.h"

#include <SDL2/SDL_image.h>
#include <mpg123.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Last: Xlib's macros (None, Success, Bool) would upset the headers above.
#include <SDL2/SDL_syswm.h>

namespace {

// Range checks come before the cast, so the value converted always fits a byte. Halves round up:
// 0.5 gives 127.5 and so 128.
Uint8 channel_byte(float v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return (Uint8)lroundf(v * 255.0f);
}

}  // namespace

int sdlx_render_geometry(SDL_Renderer* renderer, SDL_Texture* texture, const SdlxVertex* vertices, int vertex_count,
                         const int* indices, int index_count) {
  if (!renderer || !vertices || vertex_count <= 0) return -1;
  // Kept between calls: a frame's geometry converts without allocating.
  static thread_local std::vector<SDL_Vertex> converted;
  // The buffer grows but never shrinks, so it can hold old vertices past the current ones; SDL is
  // therefore given vertex_count, not the buffer's size.
  if ((int)converted.size() < vertex_count) converted.resize((size_t)vertex_count);
  for (int i = 0; i < vertex_count; ++i) {
    const SdlxVertex& v = vertices[i];
    converted[(size_t)i] = SDL_Vertex{
        v.position, SDL_Color{channel_byte(v.r), channel_byte(v.g), channel_byte(v.b), channel_byte(v.a)}, v.tex_coord};
  }
  return SDL_RenderGeometry(renderer, texture, converted.data(), vertex_count, indices, index_count);
}

int sdlx_svg_rasterize(const void* svg, size_t length, int size, uint8_t* out) {
  if (!out || size <= 0) return -1;
  // Cleared before the document is looked at, so each later failure leaves a transparent raster. A
  // bad size returns earlier and leaves out untouched.
  memset(out, 0, (size_t)size * (size_t)size * 4);
  // SDL_RWFromConstMem takes its length as an int, hence the upper limit.
  if (!svg || length == 0 || length > INT32_MAX) return -1;
  // SDL_image 2.6 loses its parsed image (16 bytes) on every document it
  // cannot size, so text that holds no svg element never reaches it.
  static const char kTag[] = "<svg";
  const char* text = static_cast<const char*>(svg);
  bool tagged = false;
  // sizeof counts the terminator, so 1 is taken off to compare four bytes. The bound keeps memcmp
  // inside the buffer: a 3-byte document never enters the loop.
  for (size_t i = 0; !tagged && i + sizeof kTag - 1 <= length; ++i) tagged = memcmp(text + i, kTag, sizeof kTag - 1) == 0;
  if (!tagged) return -1;
  SDL_RWops* rw = SDL_RWFromConstMem(svg, (int)length);
  if (!rw) return -1;
  SDL_Surface* raw = IMG_LoadSizedSVG_RW(rw, size, size);
  SDL_RWclose(rw);
  if (!raw) return -1;
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ABGR8888, 0);  // bytes R, G, B, A
  SDL_FreeSurface(raw);
  if (!rgba) return -1;
  // A drawing that is not square comes back narrower on one side: centre it.
  const int w = rgba->w < size ? rgba->w : size;
  const int h = rgba->h < size ? rgba->h : size;
  // With size 30 and a 30 x 15 drawing, dy is 7: seven clear rows above and eight below.
  const int dx = (size - w) / 2, dy = (size - h) / 2;
  if (SDL_LockSurface(rgba) == 0) {
    // Copied row by row because the surface's pitch may include padding, while rows in out are
    // exactly 4 x size bytes apart.
    for (int y = 0; y < h; ++y)
      memcpy(out + ((size_t)(y + dy) * size + dx) * 4, (const uint8_t*)rgba->pixels + (size_t)y * rgba->pitch,
             (size_t)w * 4);
    SDL_UnlockSurface(rgba);
  }
  SDL_FreeSurface(rgba);
  return 0;
}

const char* sdlx_program_folder() {
  static std::once_flag once;
  static std::string folder;
  // call_once lets threads race here: one fills the string and the others wait. It is not written
  // again, so the returned pointer stays valid.
  std::call_once(once, [] {
    if (char* base = SDL_GetBasePath()) {
      folder = base;
      SDL_free(base);
    }
  });
  return folder.c_str();
}

int sdlx_window_title_set(SDL_Window* window, const char* title) {
  if (!window) return -1;
  const char* text = title ? title : "";
  SDL_SetWindowTitle(window, text);
#ifdef SDL_VIDEO_DRIVER_X11
  SDL_SysWMinfo info;
  // SDL reads this version to learn which layout of the struct the caller was built with, so it
  // must be set before the query.
  SDL_VERSION(&info.version);
  // Under another video driver the title SDL has just set is enough, so this still counts as
  // success.
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return 0;
  Display* display = info.info.x11.display;
  const Window x_window = info.info.x11.window;
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const int length = static_cast<int>(strlen(text));
  XChangeProperty(display, x_window, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace, bytes,
                  length);
  XChangeProperty(display, x_window, XInternAtom(display, "WM_NAME", False), utf8, 8, PropModeReplace, bytes, length);
  // Xlib buffers requests; without the flush the new title could wait until some later call sends
  // them.
  XFlush(display);
#endif
  return 0;
}

int sdlx_clipboard_clear() { return SDL_SetClipboardText(""); }

namespace {

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs text: a quoted path that
// is absolute or starts with "$HOME"; "" when the line is missing or unusable.
std::string user_dirs_download(const std::string& text, const char* home) {
  static const char kKey[] = "XDG_DOWNLOAD_DIR=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then lands past it and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t lead = line.find_first_not_of(" \t");
    // The key must be the first thing after any blanks, so a line commented out with # does not
    // match.
    if (lead == std::string::npos || line.compare(lead, sizeof kKey - 1, kKey) != 0) continue;
    std::string value = line.substr(lead + sizeof kKey - 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // The first line with the key decides: an unquoted value gives "" and later lines are not
    // tried.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return "";
    std::string raw = value.substr(1, value.size() - 2), path;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;  // shell-style escape
      path += raw[i];
    }
    // The name must end right after $HOME, so "$HOMEX/a" is not expanded and then fails the
    // absolute path test below.
    if (path.compare(0, 5, "$HOME") == 0 && (path.size() == 5 || path[5] == '/')) {
      if (!home || !*home) return "";
      return std::string(home) + path.substr(5);
    }
    return path.size() > 1 && path[0] == '/' ? path : "";
  }
  return "";
}

}  // namespace

int sdlx_downloads_folder(char* out, size_t size) {
  if (!out || size == 0) return -1;
  // Set first, so a failed lookup leaves an empty string and not stale text.
  out[0] = '\0';
  const char* home = getenv("HOME");
  const char* config = getenv("XDG_CONFIG_HOME");
  std::string dirs_file;
  // A relative XDG_CONFIG_HOME is ignored and the file is looked for under HOME.
  if (config && config[0] == '/') dirs_file = std::string(config) + "/user-dirs.dirs";
  else if (home && *home) dirs_file = std::string(home) + "/.config/user-dirs.dirs";
  std::string folder;
  std::string text;
  if (!dirs_file.empty() && file_io_read_file(dirs_file.c_str(), &text, 64 * 1024) == RESULT_SUCCESS)
    folder = user_dirs_download(text, home);
  if (folder.empty() && home && *home) {
    std::string fallback = std::string(home) + "/Downloads";
    // Just this fallback is checked for existence; a folder named in user-dirs.dirs is returned
    // even if it is not there.
    if (file_io_is_dir(fallback.c_str())) folder = fallback;
  }
  // The terminator needs room too: a folder of 9 characters needs a size of at least 10.
  if (folder.empty() || folder.size() >= size) return -1;
  memcpy(out, folder.c_str(), folder.size() + 1);
  return 0;
}

void sdlx_pcm_free(SdlxPcm* pcm) {
  if (!pcm) return;
  // The record is zeroed afterwards, so freeing it a second time does nothing.
  free(pcm->samples);
  *pcm = SdlxPcm{};
}

int sdlx_mp3_decode(const void* data, size_t length, SdlxPcm* out) {
  if (!out) return -1;
  *out = SdlxPcm{};
  if (!data || length == 0 || length > (size_t)LONG_MAX) return -1;
  static std::once_flag once;
  std::call_once(once, [] { mpg123_init(); });
  int err = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &err);
  if (!mh) return -1;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Signed 16-bit at whatever rate and channel count the file has.
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  // With the format list emptied above, allowing just 16-bit output at each rate is what lets the
  // bytes read below be copied as int16_t.
  for (size_t i = 0; i < rate_count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);

  std::vector<int16_t> pcm;
  long rate = 0;
  int channels = 0;
  bool failed = mpg123_open_feed(mh) != MPG123_OK || mpg123_feed(mh, (const unsigned char*)data, length) != MPG123_OK;
  unsigned char chunk[16384];
  while (!failed) {
    size_t done = 0;
    int rc = mpg123_read(mh, chunk, sizeof chunk, &done);
    // The format is announced before the first samples, while pcm is still empty, and is simply
    // recorded then. A later change sets failed, which ends the loop at its next test.
    if (rc == MPG123_NEW_FORMAT) {
      long new_rate = 0;
      int new_channels = 0, encoding = 0;
      mpg123_getformat(mh, &new_rate, &new_channels, &encoding);
      // A format change mid-file would garble the interleaving.
      if (!pcm.empty() && (new_rate != rate || new_channels != channels)) failed = true;
      rate = new_rate;
      channels = new_channels;
      continue;
    }
    // Samples are stored before rc is judged, because the final read may deliver data along with
    // its end code. done counts bytes: a full chunk of 16384 adds 8192 samples.
    if (done > 0) {
      const size_t n = done / sizeof(int16_t);
      const size_t at = pcm.size();
      pcm.resize(at + n);
      memcpy(pcm.data() + at, chunk, n * sizeof(int16_t));
    }
    if (rc == MPG123_OK) continue;
    if (rc != MPG123_NEED_MORE && rc != MPG123_DONE) failed = true;
    break;  // everything was fed at once: needing more means the end
  }
  mpg123_delete(mh);
  if (failed || pcm.empty() || (channels != 1 && channels != 2) || rate <= 0 || rate > INT_MAX) return -1;
  // Allocated with malloc because sdlx_pcm_free releases it with free. The fields of out are
  // filled after this last check, so failure leaves it empty.
  out->samples = (int16_t*)malloc(pcm.size() * sizeof(int16_t));
  if (!out->samples) return -1;
  memcpy(out->samples, pcm.data(), pcm.size() * sizeof(int16_t));
  out->sample_count = pcm.size();
  out->channels = channels;
  out->rate = (int)rate;
  return 0;
}

SDL_AudioDeviceID sdlx_audio_open(int channels, int rate) {
  if (channels < 1 || channels > 8 || rate <= 0) return 0;
  SDL_AudioSpec want{};
  want.freq = rate;
  want.format = AUDIO_S16SYS;
  want.channels = (Uint8)channels;
  want.samples = 1024;
  SDL_AudioSpec have{};
  // Zero allowed changes makes SDL convert to the hardware's format itself instead of handing back
  // a different one. The buffer of 1024 frames lasts about 23 ms at 44100 Hz.
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  // SDL opens a device paused, so nothing would be heard without this.
  if (device != 0) SDL_PauseAudioDevice(device, 0);
  return device;
}

int16_t sdlx_audio_scale(int16_t sample, int volume) {
  if (volume <= 0) return 0;
  if (volume > 100) volume = 100;
  // The product needs 32 bits: 32767 x 100 is 3276700. Division drops the fraction, so -1001 at 50
  // gives -500.
  return (int16_t)((int32_t)sample * volume / 100);
}

int sdlx_audio_play(SDL_AudioDeviceID device, const int16_t* samples, size_t sample_count, int volume) {
  // The upper limit keeps the byte count passed to SDL_QueueAudio within 32 bits.
  if (device == 0 || !samples || sample_count == 0 || sample_count > UINT32_MAX / sizeof(int16_t)) return -1;
  std::vector<int16_t> scaled(sample_count);
  for (size_t i = 0; i < sample_count; ++i) scaled[i] = sdlx_audio_scale(samples[i], volume);
  // Clearing first makes the new sound replace the old one; otherwise it would play after it.
  SDL_ClearQueuedAudio(device);
  return SDL_QueueAudio(device, scaled.data(), (Uint32)(sample_count * sizeof(int16_t))) == 0 ? 0 : -1;
}

void sdlx_audio_close(SDL_AudioDeviceID device) {
  // 0 is what a failed open returns, so that result can be passed here as it is.
  if (device != 0) SDL_CloseAudioDevice(device);
}
