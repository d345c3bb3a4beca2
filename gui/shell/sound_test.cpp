#include "gui/shell/sound.h"

#include "gui/shell/platform.h"
#include "testing/fs_test_support.h"
#include "uikit/sdl_layer.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The test build copies these beside the test program, into assets/sounds/.
constexpr const char* kStereo = "tone-stereo-44100.mp3";
constexpr const char* kMono = "tone-mono-22050.mp3";
constexpr const char* kNotAudio = "not-audio.mp3";

// Every test starts without a cached sound or stream, on the audio driver it
// names (SDL reads the driver when the audio subsystem starts).
class Sound : public ::testing::Test {
 protected:
  void SetUp() override { restart_audio("dummy"); }
  void TearDown() override {
    sound_stop();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
  static void restart_audio(const char* driver) {
    sound_stop();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    setenv("SDL_AUDIODRIVER", driver, 1);
  }
  static SoundInfo info() {
    SoundInfo i{};
    sound_info(&i);
    return i;
  }
};

TEST_F(Sound, RequestsAnswerTheirCodes) {
  struct Case {
    const char* name;
    int volume;
    int result;
  } cases[] = {
      {nullptr, 70, SOUND_OK},       {"", 70, SOUND_OK},          {"none", 70, SOUND_OK},
      {kStereo, 0, SOUND_OK},        {kStereo, -3, SOUND_OK},     {"../x.mp3", 70, SOUND_BAD_NAME},
      {"..x.mp3", 70, SOUND_BAD_NAME}, {"a/b.mp3", 70, SOUND_BAD_NAME}, {"a\\b.mp3", 70, SOUND_BAD_NAME},
      {"missing.mp3", 70, SOUND_NOT_FOUND}, {kNotAudio, 70, SOUND_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " at " + std::to_string(c.volume));
    EXPECT_EQ(sound_play(nullptr, c.name, c.volume), c.result);
    // None of them decodes anything or opens a stream.
    EXPECT_STREQ(info().name, "");
    EXPECT_EQ(info().stream_channels, 0);
  }
}

TEST_F(Sound, AnotherFormatReopensTheStreamAndTheSameSoundReusesIt) {
  PlatformServices services;
  platform_services_init(&services);
  ASSERT_EQ(services.play_sound(services.user_data, kStereo, 70), SOUND_OK) << SDL_GetError();
  SoundInfo first = info();
  EXPECT_STREQ(first.name, kStereo);
  EXPECT_EQ(first.channels, 2);
  EXPECT_EQ(first.rate, 44100);
  EXPECT_EQ(first.stream_channels, 2);
  EXPECT_EQ(first.stream_rate, 44100);
  EXPECT_GT(first.sample_count, 0u);

  // Again: neither decoded again nor reopened.
  ASSERT_EQ(sound_play(nullptr, kStereo, 150), SOUND_OK);
  EXPECT_EQ(info().samples, first.samples);
  EXPECT_EQ(info().streams_opened, first.streams_opened);

  ASSERT_EQ(sound_play(nullptr, kMono, 70), SOUND_OK);
  SoundInfo second = info();
  EXPECT_STREQ(second.name, kMono);
  EXPECT_EQ(second.stream_channels, 1);
  EXPECT_EQ(second.stream_rate, 22050);
  EXPECT_EQ(second.streams_opened, first.streams_opened + 1);

  // A failed load keeps what was cached.
  EXPECT_EQ(sound_play(nullptr, kNotAudio, 70), SOUND_FAILED);
  EXPECT_STREQ(info().name, kMono);

  sound_stop();
  EXPECT_STREQ(info().name, "");
  EXPECT_EQ(info().samples, nullptr);
  EXPECT_EQ(info().stream_channels, 0);
}

// SDL's disk driver writes what the device plays into a file.
TEST_F(Sound, HalfVolumeWritesHalfScaleSamples) {
  TestDir dir("sound_disk");
  const std::string out = dir.file("played.raw");
  setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  restart_audio("disk");

  ASSERT_EQ(sound_play(nullptr, kStereo, 50), SOUND_OK) << SDL_GetError();
  const SoundInfo played = info();
  ASSERT_GT(played.sample_count, 0u);
  const std::vector<int16_t> decoded(played.samples, played.samples + played.sample_count);

  // The device writes in real time: wait (bounded) until the whole sound is out.
  const off_t wanted = (off_t)(decoded.size() * sizeof(int16_t)) + 64 * 1024;
  struct stat st {};
  for (int i = 0; i < 3000 && !(stat(out.c_str(), &st) == 0 && st.st_size >= wanted); ++i) SDL_Delay(10);
  sound_stop();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);

  const std::vector<uint8_t> bytes = test_read_bytes(out);
  std::vector<int16_t> written(bytes.size() / sizeof(int16_t));
  memcpy(written.data(), bytes.data(), written.size() * sizeof(int16_t));

  // Silence may come before the sound; line up the first sounding samples.
  auto first_sounding = [](const std::vector<int16_t>& v, auto scale) {
    for (size_t i = 0; i < v.size(); ++i)
      if (scale(v[i]) != 0) return i;
    return v.size();
  };
  auto half = [](int16_t s) { return sdlx_audio_scale(s, 50); };
  const size_t w0 = first_sounding(written, [](int16_t s) { return s; });
  const size_t d0 = first_sounding(decoded, half);
  ASSERT_LT(d0, decoded.size());
  ASSERT_LT(w0, written.size()) << "nothing sounding was written";
  const size_t n = decoded.size() - d0;
  ASSERT_GE(written.size() - w0, n) << "the sound was not written whole";

  int peak_decoded = 0, peak_written = 0;
  size_t mismatches = 0;
  for (size_t i = 0; i < n; ++i) {
    if (written[w0 + i] != half(decoded[d0 + i])) ++mismatches;
    peak_decoded = std::max(peak_decoded, std::abs((int)decoded[d0 + i]));
    peak_written = std::max(peak_written, std::abs((int)written[w0 + i]));
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(peak_decoded, 10000);  // a loud tone, so half of it means something
  EXPECT_EQ(peak_written, peak_decoded / 2);
}

}  // namespace
