/*
 * Reads the renderer's current pixels into a surface, encodes them as PNG or BMP in memory and
 * writes the result to the path in one call. The target is not touched until encoding has
 * succeeded, and each way out leaves one reply in the buffer, an error or an empty ok.
 */
#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file_io.h"
#include "gui/automation/automation_executor.h"

namespace {

// The suffix is compared without case, so "a.PNG" counts; a null or shorter path does not.
bool png_path(const char* path) {
  const size_t n = path ? strlen(path) : 0;
  return n >= 4 && SDL_strcasecmp(path + n - 4, ".png") == 0;
}

void error_with_sdl(JsonBuffer* reply, const char* what) {
  char message[512];
  snprintf(message, sizeof message, "%s: %s", what, SDL_GetError());
  automation_json_error(reply, message);
}

}  // namespace

void automation_shot_reply(JsonBuffer* reply, SDL_Renderer* renderer, const char* path, int32_t overwrite) {
  if (!overwrite && file_io_exists_nofollow(path)) {
    char message[AUTOMATION_TEXT_SIZE + 64];
    snprintf(message, sizeof message, "shot: %s exists (shot --overwrite PATH replaces it)", path);
    automation_json_error(reply, message);
    return;
  }
  int w = 0, h = 0;
  SDL_Surface* frame = nullptr;
  if (!renderer) SDL_SetError("no renderer");
  else if (SDL_GetRendererOutputSize(renderer, &w, &h) == 0 && w > 0 && h > 0)
    frame = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!frame || SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, frame->pixels, frame->pitch) != 0) {
    error_with_sdl(reply, "screenshot readback failed");
    // The frame may be null here, which SDL_FreeSurface accepts.
    SDL_FreeSurface(frame);
    return;
  }
  // Room for the raw pixels, PNG's row filters and stored blocks, and headers.
  const size_t raw = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  // For 1280x800, raw is 4096000 and room is 4096000 + 800 + 251 * 8 + 4096 = 4102904 bytes.
  const size_t room = raw + static_cast<size_t>(h) + (raw / 16384 + 1) * 8 + 4096;
  void* memory = malloc(room);
  SDL_RWops* stream = memory ? SDL_RWFromMem(memory, static_cast<int>(room)) : nullptr;
  if (!stream) {
    if (!memory) SDL_SetError("out of memory");
    error_with_sdl(reply, "screenshot encode failed");
  } else {
    // The 0 keeps the stream open after encoding, so its position can still be read as the encoded
    // size.
    const int encoded = png_path(path) ? IMG_SavePNG_RW(frame, stream, 0) : SDL_SaveBMP_RW(frame, stream, 0);
    const Sint64 size = SDL_RWtell(stream);
    if (encoded != 0) error_with_sdl(reply, "screenshot encode failed");
    else if (size <= 0) automation_json_error(reply, "screenshot encode produced no data");
    else if (file_io_write_file(path, memory, static_cast<size_t>(size)) != RESULT_SUCCESS) {
      char message[AUTOMATION_TEXT_SIZE + 64];
      snprintf(message, sizeof message, "shot: cannot write %s: %s", path, strerror(errno));
      automation_json_error(reply, message);
    } else {
      automation_json_ok(reply, "");
    }
    // Closing the stream does not free the memory under it, so that is released separately
    // afterwards.
    SDL_RWclose(stream);
  }
  free(memory);
  SDL_FreeSurface(frame);
}
