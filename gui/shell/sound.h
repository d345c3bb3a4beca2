// The notification sound: an MP3 file from the "sounds" folder of the assets
// beside the program, decoded once and kept (one sound at a time), played on
// the default playback device at a volume. sound_play is the play_sound slot
// of the platform services. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of sound_play.
enum : int {
  SOUND_OK = 0,            // played, or silent by request
  SOUND_BAD_NAME = 1,      // the name holds '/', '\\' or ".."
  SOUND_NOT_FOUND = 3,     // no such file in the sounds folder
  SOUND_FAILED = 5,        // not decodable, or the audio could not start
};

// Plays `file_name` from the sounds folder at `volume` (0..100; more plays at
// full volume), restarting a sound that still plays. A missing or empty name,
// "none" or a volume of 0 or less plays nothing (SOUND_OK). The user data word
// is not used.
int sound_play(void* user_data, const char* file_name, int volume);

// Closes the audio stream and forgets the cached sound. Called when the frame
// loop ends and again at shut-down; harmless when nothing is open.
void sound_stop();

// What is cached and open. samples points into the cache: valid until the
// next sound_play or sound_stop.
struct SoundInfo {
  const char* name;  // "" when nothing is cached
  const int16_t* samples;
  size_t sample_count;  // over all channels
  int channels;
  int rate;
  int stream_channels;     // 0 without a stream
  int stream_rate;
  uint32_t streams_opened;  // streams opened since the process started
};
void sound_info(SoundInfo* out);
