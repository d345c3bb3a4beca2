/*
 * Checks the service table, the core port file, the URL and folder helpers and the clipboard,
 * using real files and a real X display. File cases build their input in a TestDir and then call
 * the function on it. Clipboard cases share a fixture that starts SDL's x11 video and takes this
 * program's text off again afterwards. To show that foreign text survives a clear, a second
 * process takes the clipboard over and pumps events until it is killed. The cached downloads
 * folder and the rotating asset buffers last for the whole process, so their tests depend on
 * earlier calls in it.
 */
#include "gui/shell/platform.h"

#include "gui/shell/app_test_support.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/sound.h"

#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ---- The table ------------------------------------------------------------------

TEST(PlatformServices, InitFillsEverySlotAndInertCoreHostPlaceholders) {
  PlatformServices services;
  // The filler makes user_data non-null beforehand, so the null check below shows that init resets
  // it.
  memset(&services, 0xAB, sizeof services);
  platform_services_init(&services);
  EXPECT_EQ(services.user_data, nullptr);
  EXPECT_NE(services.clipboard_clear_if_ours, nullptr);
  EXPECT_NE(services.clipboard_set_text, nullptr);
  EXPECT_NE(services.clipboard_set_rich, nullptr);
  EXPECT_NE(services.clipboard_get_text, nullptr);
  EXPECT_EQ(services.settings_get, &platform_settings_get);  // the settings file
  EXPECT_EQ(services.settings_set, &platform_settings_set);
  EXPECT_EQ(services.open_url, &platform_open_location);
  EXPECT_EQ(services.play_sound, &sound_play);
  EXPECT_EQ(services.fallback_folder(services.user_data), nullptr);
  EXPECT_NE(services.downloads_folder, nullptr);
  EXPECT_NE(services.ticks_ms, nullptr);

  // Both outputs start with other values, so the checks below show that the placeholder overwrites
  // them.
  int32_t port = 77;
  char token[8] = "abc";
  EXPECT_EQ(services.core_spawn(services.user_data, &port, token, sizeof token), PLATFORM_NOT_AVAILABLE);
  EXPECT_EQ(port, 0);
  EXPECT_STREQ(token, "");
  // Port 8000 would suit the real hook; the refusal shows that the placeholder is still in the
  // slot.
  EXPECT_EQ(services.core_attach(services.user_data, 8000, "t"), PLATFORM_NOT_AVAILABLE);
  EXPECT_EQ(services.core_stop(services.user_data), PLATFORM_NOT_AVAILABLE);
  EXPECT_EQ(services.core_port(services.user_data), 0);
  EXPECT_EQ(services.core_token(services.user_data), nullptr);
}

TEST(PlatformServices, CoreHostRecordsAnAttachedCore) {
  PlatformServices services;
  platform_services_init(&services);
  CoreHost host{};
  // Set to non-zero values so that the clearing done by a successful attach can be seen below.
  host.spawned = 1;
  host.process = 99;
  core_host_init(&services, &host);
  ASSERT_EQ(services.user_data, &host);

  EXPECT_EQ(services.core_attach(services.user_data, 0, "t"), PLATFORM_BAD_ARGUMENT);
  EXPECT_EQ(core_host_attach(nullptr, 8000, "t"), PLATFORM_BAD_ARGUMENT);
  // Still the 0 from the value-initialised host: a refused attach records nothing.
  EXPECT_EQ(services.core_port(services.user_data), 0);

  // The token field has 128 bytes, so 127 of these 200 characters are kept and the last byte holds
  // the terminator.
  const std::string long_token(200, 'k');
  ASSERT_EQ(services.core_attach(services.user_data, 8123, long_token.c_str()), PLATFORM_OK);
  EXPECT_EQ(services.core_port(services.user_data), 8123);
  EXPECT_EQ(std::string(services.core_token(services.user_data)), long_token.substr(0, 127));
  EXPECT_EQ(host.spawned, 0);
  EXPECT_EQ(host.process, 0);

  int32_t port = 5;
  char token[16];
  EXPECT_EQ(services.core_spawn(services.user_data, &port, token, sizeof token), PLATFORM_NOT_AVAILABLE);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(services.core_stop(services.user_data), PLATFORM_NOT_AVAILABLE);
  EXPECT_EQ(core_host_stop(nullptr), PLATFORM_BAD_ARGUMENT);
  EXPECT_EQ(core_host_port(nullptr), 0);
  EXPECT_EQ(core_host_token(nullptr), nullptr);
  EXPECT_EQ(core_spawn_prepare("/nowhere"), PLATFORM_OK);
}

// ---- Core port file ------------------------------------------------------------------

TEST(PlatformCorePortFile, OnlyADecimalPortInRangeCounts) {
  TestDir dir("core_port");
  // The reader looks for Client_Data/core.port below the root it is given, hence the subfolder.
  ASSERT_EQ(mkdir(dir.file("Client_Data").c_str(), 0700), 0);
  const std::string file = dir.file("Client_Data/core.port");
  // The refused texts fail at different points: "abc" and "-5" give no digit, "12ab" leaves the
  // 'a' behind the number, "0" and "65536" parse but lie out of range, "99999999999" has digits
  // left after the six that are read, and the empty file ends at the read of 0 bytes.
  struct Case {
    const char* text;
    int found;
    int32_t port;
  } cases[] = {
      {"8123\n", 1, 8123}, {"1", 1, 1},         {"65535", 1, 65535}, {" 443 \r\n", 1, 443},
      {"0", 0, 0},         {"65536", 0, 0},     {"abc", 0, 0},       {"12ab", 0, 0},
      {"-5", 0, 0},        {"", 0, 0},          {"99999999999", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("core.port holds \"") + c.text + "\"");
    ASSERT_TRUE(test_write_file(file, std::string(c.text)));
    // No valid port is -1, so finding it unchanged shows that a failed read leaves the output
    // alone.
    int32_t port = -1;
    EXPECT_EQ(core_port_file_read(dir.path().c_str(), &port), c.found);
    if (c.found) EXPECT_EQ(port, c.port);
    else EXPECT_EQ(port, -1);
  }
  // The root may end in a separator.
  ASSERT_TRUE(test_write_file(file, std::string("9000")));
  int32_t port = 0;
  EXPECT_EQ(core_port_file_read((dir.path() + "/").c_str(), &port), 1);
  EXPECT_EQ(port, 9000);
  EXPECT_EQ(core_port_file_read_checked(nullptr, &port), 0);
  EXPECT_EQ(core_port_file_read_checked(dir.path().c_str(), nullptr), 0);
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(core_port_file_read_checked(dir.path().c_str(), &port), 0);
}

// ---- Locations ---------------------------------------------------------------------------

TEST(PlatformLocation, UrlEscapesEveryByteButTheSafeOnes) {
  struct Case {
    const char* location;
    const char* url;
  } cases[] = {
      {"/home/u/My Files", "file:///home/u/My%20Files"},
      {"/home/u/a\\b\\c", "file:///home/u/a/b/c"},
      {"/x/A-z_0.9~:%#?", "file:///x/A-z_0.9~:%25%23%3F"},
      {"/x/\xC3\xA9t\xC3\xA9", "file:///x/%C3%A9t%C3%A9"},
      {"C:\\Users\\me", "file:///C:/Users/me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    char url[PLATFORM_URL_MAX + 1];
    EXPECT_EQ(platform_location_url(c.location, url, sizeof url), strlen(c.url));
    EXPECT_STREQ(url, c.url);
  }
  char url[16];
  EXPECT_EQ(platform_location_url("", url, sizeof url), 0u);
  // Empty and null locations are refused before a URL is built, so no opener is started here.
  EXPECT_EQ(platform_open_location(nullptr, ""), PLATFORM_BAD_ARGUMENT);
  EXPECT_EQ(platform_open_location(nullptr, nullptr), PLATFORM_BAD_ARGUMENT);
}

TEST(PlatformLocation, AFileOpensItsFolder) {
  TestDir dir("location");
  ASSERT_TRUE(test_write_file(dir.file("saved file.txt"), std::string("x")));
  char url[PLATFORM_URL_MAX + 1];
  ASSERT_GT(platform_location_url(dir.file("saved file.txt").c_str(), url, sizeof url), 0u);
  // Compares with the unescaped path, so it relies on the test folder's path holding only bytes
  // that are kept as they are.
  EXPECT_EQ(std::string(url), "file://" + dir.path());
  // A folder stays itself.
  ASSERT_GT(platform_location_url(dir.path().c_str(), url, sizeof url), 0u);
  EXPECT_EQ(std::string(url), "file://" + dir.path());
}

TEST(PlatformLocation, LongLocationsAreCutAndEscapesStayWhole) {
  // 255 characters of the location are used: 1 + 254 blanks, 3 bytes each.
  const std::string location = "/" + std::string(400, ' ');
  char url[PLATFORM_URL_MAX + 1];
  const size_t length = platform_location_url(location.c_str(), url, sizeof url);
  EXPECT_LE(length, (size_t)PLATFORM_URL_MAX);
  EXPECT_EQ(length, strlen(url));
  EXPECT_EQ(std::string(url, 8), "file:///");
  EXPECT_EQ((length - 8) % 3, 0u) << url;  // no half escape at the end
  EXPECT_EQ(std::string(url + length - 3), "%20");
}

// ---- Folders and assets -----------------------------------------------------------------------

TEST(PlatformFolders, DownloadsFolderComesFromUserDirsWithoutTrailingSeparators) {
  TestDir home("home");
  ASSERT_EQ(mkdir(home.file(".config").c_str(), 0700), 0);
  ASSERT_TRUE(test_write_file(home.file(".config/user-dirs.dirs"),
                              std::string("# written by a desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched//\"\n")));
  const char* old_home = getenv("HOME");
  // Copied because setenv may invalidate the text getenv returned; afterwards old_home only tells
  // whether HOME was set.
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  // If set, this variable would name another configuration folder than the .config prepared under
  // HOME.
  unsetenv("XDG_CONFIG_HOME");
  // Must be the first successful lookup in the process: an earlier one would have filled the
  // cache, and its folder would come back instead.
  const char* folder = platform_downloads_folder(nullptr);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::string(folder), home.path() + "/Fetched");
  // Cached for the process.
  ASSERT_TRUE(test_write_file(home.file(".config/user-dirs.dirs"), std::string("XDG_DOWNLOAD_DIR=\"/elsewhere\"\n")));
  // A second reading of the file would give "/elsewhere" here.
  EXPECT_EQ(std::string(platform_downloads_folder(nullptr)), home.path() + "/Fetched");
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");
}

TEST(PlatformFolders, AssetPathIsFoundBesideTheProgramOnly) {
  const char* path = asset_path_beside_exe("sounds/default.mp3");
  ASSERT_NE(path, nullptr) << "the build copies assets/ beside the test program";
  // A copy of the characters, since path itself points into one of the shared buffers.
  const std::string first = path;
  EXPECT_NE(first.find("/assets/sounds/default.mp3"), std::string::npos);
  // A failed lookup does not advance the rotation, so these three calls use up none of the buffers
  // counted on below.
  EXPECT_EQ(asset_path_beside_exe("sounds/no-such-sound.mp3"), nullptr);
  EXPECT_EQ(asset_path_beside_exe(""), nullptr);
  EXPECT_EQ(asset_path_beside_exe(nullptr), nullptr);
  // The next three results leave the first one standing.
  asset_path_beside_exe("sounds/coin.mp3");
  // With the lookup before it and the one after, this takes the three other buffers; a fourth
  // success would overwrite the text path points to.
  asset_path_beside_exe("sounds/charge.mp3");
  asset_path_beside_exe("sounds/8-bit.mp3");
  EXPECT_EQ(std::string(path), first);
}

// ---- Clipboard on a real X display ------------------------------------------------------------

class PlatformXClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    // A missing display fails the test instead of skipping it, and the fatal failure also keeps
    // the test body from running.
    if (!display || !display[0]) GTEST_FAIL() << kGuiTestNeedsDisplay;
    // Has to be set before the video subsystem starts, because SDL picks its driver then.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << kGuiTestNeedsDisplay << ": " << SDL_GetError();
    platform_services_init(&services_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when video may never have
    // started.
    if (SDL_WasInit(SDL_INIT_VIDEO)) {
      // Done while video is still up, as it reads the clipboard; it also drops the private copy,
      // so the next test starts without one.
      platform_clipboard_clear_if_ours(nullptr);
      SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
  }
  std::string clipboard() {
    char buffer[256];
    if (services_.clipboard_get_text(services_.user_data, buffer, sizeof buffer) != PLATFORM_OK) return "<none>";
    return buffer;
  }
  PlatformServices services_{};
};

TEST_F(PlatformXClipboard, TextRoundTripsAndLineEndsReadAsLineFeeds) {
  ASSERT_EQ(services_.clipboard_set_text(services_.user_data, "hello, clipboard"), PLATFORM_OK);
  EXPECT_EQ(clipboard(), "hello, clipboard");

  ASSERT_EQ(services_.clipboard_set_text(services_.user_data, "one\r\ntwo\rthree\n\r\nfour"), PLATFORM_OK);
  // The lone LF after "three" stays and the CR LF behind it becomes a second one, which leaves the
  // blank line before "four".
  EXPECT_EQ(clipboard(), "one\ntwo\nthree\n\nfour");

  // The rich offer puts its plain text on the clipboard.
  ASSERT_EQ(services_.clipboard_set_rich(services_.user_data, "plain", "<b>rich</b>"), PLATFORM_OK);
  EXPECT_EQ(clipboard(), "plain");

  // A small buffer takes what fits, terminated.
  char small[5];
  ASSERT_EQ(services_.clipboard_get_text(services_.user_data, small, sizeof small), PLATFORM_OK);
  // Five bytes hold four characters of "plain" and the terminator.
  EXPECT_STREQ(small, "plai");

  EXPECT_EQ(services_.clipboard_set_text(services_.user_data, nullptr), PLATFORM_BAD_ARGUMENT);
  EXPECT_EQ(services_.clipboard_get_text(services_.user_data, nullptr, 8), PLATFORM_BAD_ARGUMENT);
  EXPECT_EQ(services_.clipboard_get_text(services_.user_data, small, 0), PLATFORM_BAD_ARGUMENT);
}

TEST_F(PlatformXClipboard, ClearIfOursTakesOurOwnTextOff) {
  ASSERT_EQ(services_.clipboard_set_text(services_.user_data, "message text"), PLATFORM_OK);
  services_.clipboard_clear_if_ours(services_.user_data);
  EXPECT_EQ(clipboard(), "<none>");  // emptied
}

// How long the other program may take to own the clipboard: a hang bound,
// not a speed goal.
constexpr int kOwnerLimitMs = 60000;

// args: a text. Another program: puts the text on the display's clipboard,
// then answers the display's selection requests until its test ends it.
TEST_CHILD(ClipboardOwnerOfAnotherProgram) {
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0 || SDL_SetClipboardText(args.at(0).c_str()) != 0) {
    fprintf(stderr, "could not own the clipboard: %s\n", SDL_GetError());
    return 2;
  }
  // Signalled only after the text is on the clipboard, because the parent reads it as soon as the
  // wait ends.
  test_child_ready();
  const Uint32 start = SDL_GetTicks();
  // The unsigned difference stays right when the tick counter wraps. The limit is 120000 ms, twice
  // the parent's wait, so the child does not give up first, yet it ends by itself if nobody kills
  // it.
  while (SDL_GetTicks() - start < 2u * kOwnerLimitMs) {
    // On X11 the owning program hands out its text on request, so without this loop the other
    // process could not read it.
    SDL_PumpEvents();  // answers the display's selection requests
    SDL_Delay(2);
  }
  fprintf(stderr, "the clipboard's owner was never ended by its test\n");
  return 3;
}

// Another program owns the clipboard from take() until it goes away.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const char* text) : text_(text) {}
  ~ClipboardOwner() {
    // pid_ is -1 until take() runs, and to POSIX kill that number means every process the caller
    // may signal.
    if (pid_ > 0) test_program_kill(pid_);
  }
  // Starts the owner; true once it holds the clipboard.
  bool take() {
    int ready_fd = -1;
    pid_ = test_child_start_signalling("ClipboardOwnerOfAnotherProgram", {text_}, output_.file("owner.txt"),
                                       &ready_fd);
    // pid_ stays set when the wait fails, so the destructor still ends a child that started but
    // never became ready.
    return pid_ > 0 && test_child_wait_ready(pid_, ready_fd, kOwnerLimitMs);
  }
  std::string output() const { return test_read_file(output_.file("owner.txt")); }

 private:
  std::string text_;
  // Members are destroyed after the destructor's body, so the child is killed before the folder
  // with its output goes away.
  TestDir output_{"clipboard_owner"};
  pid_t pid_ = -1;
};

TEST_F(PlatformXClipboard, ClearIfOursLeavesAnotherProgramsTextAlone) {
  ClipboardOwner other("their text");
  // Our text goes first, so that a private copy exists. Without one the clear would return at once
  // and the test would prove nothing.
  ASSERT_EQ(services_.clipboard_set_text(services_.user_data, "our message text"), PLATFORM_OK);
  ASSERT_TRUE(other.take()) << "the other program did not own the clipboard within " << kOwnerLimitMs / 1000
                            << " s:\n"
                            << other.output();
  // Confirms the takeover before the clear; the clear then compares "their text" with the copy
  // "our message text" and finds no match.
  ASSERT_EQ(clipboard(), "their text");

  services_.clipboard_clear_if_ours(services_.user_data);
  EXPECT_EQ(clipboard(), "their text");
}

}  // namespace
