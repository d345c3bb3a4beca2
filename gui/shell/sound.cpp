/*
 * Plays one sound at a time out of a single process-wide cache, g_sound, which keeps the decoded
 * samples and the open playback stream between calls. A play request passes the volume and name
 * checks, then loading, audio start and stream opening, and the first step that fails ends it with
 * its code. A repeated name skips the file, and a repeated format keeps the stream. sound_stop
 * drops both, and sound_info hands out pointers into the cache.
 */
#include "gui/shell/sound.h"

#include "core/file_io.h"
#include "gui/shell/platform.h"
#include "render/gui_thread.h"
#include "uikit/sdl_layer.h"

#include <SDL2/SDL.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Sound files are a few seconds at most.
constexpr size_t kSoundFileMaxBytes = 16u << 20;

struct SoundCache {
  std::string name;  // the file the samples were decoded from
  SdlxPcm pcm{};
  SDL_AudioDeviceID device = 0;
  int device_channels = 0;
  int device_rate = 0;
  uint32_t streams_opened = 0;
};

SoundCache g_sound;

bool silent_request(const char* file_name, int volume) {
  return !file_name || !file_name[0] || strcmp(file_name, "none") == 0 || volume <= 0;
}

bool name_leaves_folder(const char* file_name) {
  return strchr(file_name, '/') || strchr(file_name, '\\') || strstr(file_name, "..");
}

int load_sound(const char* file_name) {
  if (g_sound.name == file_name) return SOUND_OK;
  const std::string relative = std::string("sounds/") + file_name;
  const char* path = asset_path_beside_exe(relative.c_str());
  if (!path) return SOUND_NOT_FOUND;
  std::vector<uint8_t> bytes;
  if (file_io_read_file(path, &bytes, kSoundFileMaxBytes) != RESULT_SUCCESS) return SOUND_FAILED;
  // Decoded into a local first, so a failed read or decode leaves the cached sound and its name as
  // they were.
  SdlxPcm decoded{};
  if (sdlx_mp3_decode(bytes.data(), bytes.size(), &decoded) != 0) return SOUND_FAILED;
  sdlx_pcm_free(&g_sound.pcm);
  g_sound.pcm = decoded;
  g_sound.name = file_name;
  return SOUND_OK;
}

int start_audio() {
  // SDL counts subsystem starts, so starting again on each play would need as many quits to close
  // the audio.
  if (SDL_WasInit(SDL_INIT_AUDIO)) return SOUND_OK;
  return SDL_InitSubSystem(SDL_INIT_AUDIO) == 0 ? SOUND_OK : SOUND_FAILED;
}

// A stream for another channel count or rate is replaced.
int open_stream_for_sound() {
  const SdlxPcm& pcm = g_sound.pcm;
  if (g_sound.device != 0 && g_sound.device_channels == pcm.channels && g_sound.device_rate == pcm.rate)
    return SOUND_OK;
  sdlx_audio_close(g_sound.device);
  // Cleared before the open: if that fails, the next play sees no stream and tries again instead
  // of matching the closed one.
  g_sound.device = 0;
  g_sound.device_channels = g_sound.device_rate = 0;
  const SDL_AudioDeviceID device = sdlx_audio_open(pcm.channels, pcm.rate);
  if (device == 0) return SOUND_FAILED;
  g_sound.device = device;
  g_sound.device_channels = pcm.channels;
  g_sound.device_rate = pcm.rate;
  ++g_sound.streams_opened;
  return SOUND_OK;
}

}  // namespace

int sound_play(void*, const char* file_name, int volume) {
  gui_thread_check();
  // Must come first, because the name check reads the string and cannot take null.
  if (silent_request(file_name, volume)) return SOUND_OK;
  if (name_leaves_folder(file_name)) return SOUND_BAD_NAME;
  int rc = load_sound(file_name);
  if (rc == SOUND_OK) rc = start_audio();
  if (rc == SOUND_OK) rc = open_stream_for_sound();
  if (rc != SOUND_OK) return rc;
  const SdlxPcm& pcm = g_sound.pcm;
  return sdlx_audio_play(g_sound.device, pcm.samples, pcm.sample_count, volume) == 0 ? SOUND_OK : SOUND_FAILED;
}

void sound_stop() {
  gui_thread_check();
  sdlx_audio_close(g_sound.device);
  g_sound.device = 0;
  g_sound.device_channels = g_sound.device_rate = 0;
  sdlx_pcm_free(&g_sound.pcm);
  // A name left here would make the next play of it skip decoding and use freed samples.
  g_sound.name.clear();
}

void sound_info(SoundInfo* out) {
  if (!out) return;
  out->name = g_sound.name.c_str();
  out->samples = g_sound.pcm.samples;
  out->sample_count = g_sound.pcm.sample_count;
  out->channels = g_sound.pcm.channels;
  out->rate = g_sound.pcm.rate;
  out->stream_channels = g_sound.device_channels;
  out->stream_rate = g_sound.device_rate;
  out->streams_opened = g_sound.streams_opened;
}
