/*
 * Runs the themes controller against a local TLS service that serves signed catalogues and packs,
 * inside a temporary data folder. A test publishes a catalogue built as JSON text, changes the app
 * state as the GUI would (entering Settings section 7 or setting theme_command), and ticks until
 * no worker exists. It then checks the status text, the catalogue in the app state and the files
 * under the Themes folder. The controller is process-wide, so each test starts and ends with a
 * reset. The service's base URL and key must be set before the first tick.
 */
#include "gui/shell/themes_controller.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/platform.h"
#include "gui/keyboard.h"
#include "gui/menu_actions.h"
#include "gui/shell/app.h"
#include "gui/shell/themes_test_support.h"
#include "render/theme_registry.h"
#include "testnet/file_service.h"
#include "testing/fs_test_support.h"
#include "testnet/themes_service.h"
#include "updates/theme_assets.h"
#include "updates/theme_catalog.h"
#include "updates/theme_pack.h"
#include "updates/theme_test_support.h"

namespace {

// The payload of the suggested font test, taken from the system. That test asserts that the file
// is not empty, so it fails early on a machine without this font.
constexpr char kFontSource[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Uses lstat, so a dangling symbolic link counts as existing too. The checks that something was
// removed are stricter for it.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The controller's opener is a plain function pointer without a context argument, so record_url
// reaches the running fixture's list through this global. It is null between tests, and a URL
// opened then is dropped.
std::vector<std::string>* g_opened = nullptr;
int record_url(const char* url) {
  if (g_opened) g_opened->push_back(url);
  return 0;
}

// Holds one service, one App and the paths of one test. A test that stops the service itself sets
// service_ to null, so that TearDown does not pass the stopped service a second time.
class ThemesController : public ::testing::Test {
 protected:
  // Once for the suite, before any service starts: the workers fetch over https from the test
  // service, whose certificate has to be accepted.
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  void SetUp() override {
    g_opened = &opened_;
    themes_test_begin(data_.path(), record_url, &themes_);
    // A failed ASSERT inside a helper returns only from that helper, so the failure has to be
    // looked for here before going on.
    if (HasFatalFailure()) return;
    start_service(nullptr, 0);
    base_ = themes_service_base(service_);
    app_.reset(new App());
  }

  // The order matters: themes_test_end joins a worker that may still be talking to the service, so
  // the service is stopped last.
  void TearDown() override {
    themes_test_end();
    g_opened = nullptr;
    themes_service_stop(service_);
  }

  // Points downloads and the signature check at the service just started. The key is read from the
  // service at each start, so the check follows the one that signs now. The offline test passes
  // the old address and port to come back under the same base URL.
  void start_service(const char* ip, int port) {
    ASSERT_EQ(themes_service_start(ip, port, &service_), RESULT_SUCCESS);
    ASSERT_EQ(theme_base_set(themes_service_base(service_)), 0);
    uint8_t key[32];
    themes_service_public_key(service_, key);
    theme_catalog_test_set_key(key);
  }

  // Publishes a pack for `id` and answers its catalogue entry.
  // The thumbnail is a PNG unless `thumbnail` gives other bytes; `font`
  // names the one suggested font, if any.
  std::string publish_pack(const std::string& id, const std::string& thumbnail = "", const std::string& font = "",
                           bool one_byte_more = false) {
    // The pack is written as a real ZIP in the data folder and read back, because the catalogue
    // entry needs the exact bytes for its hash and size.
    const std::string zip = data_.file(id + ".zip");
    std::vector<TestZipEntry> entries = {{"theme.txt", test_theme_txt(id)}};
    if (!font.empty()) entries.emplace_back("Suggested-fonts.txt", font + "\n");
    EXPECT_TRUE(test_write_zip(zip, entries));
    std::string bytes = test_read_file(zip);
    // Only the served copy grows. The entry below still states the hash and size of the shorter
    // pack, so a pack of 500 bytes is served as 501 and must be refused.
    const std::string served = one_byte_more ? bytes + "x" : bytes;
    themes_service_put_file(service_, (id + "/1.0/theme.zip").c_str(), served.data(), served.size());
    // An empty `thumbnail` selects the default 8 x 8 PNG, so an empty image cannot be published
    // through this helper.
    const std::string image = thumbnail.empty() ? test_png_text(8, 8) : thumbnail;
    themes_service_put_file(service_, (id + "/1.0/thumbnail.png").c_str(), image.data(), image.size());
    const std::string fonts = font.empty() ? "[]" : "[\"" + font + "\"]";
    // The strings go into the JSON unescaped, so ids and font names must need no escaping. base_
    // ends in a slash, which is why the id follows it directly.
    return "{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"author\":\"Someone\",\"version\":\"1.0\",\"thumbnail\":\"" +
           base_ + id + "/1.0/thumbnail.png\",\"zip\":\"" + base_ + id + "/1.0/theme.zip\",\"sha256\":\"" +
           sha256_hex_of(bytes) + "\",\"size\":" + std::to_string(bytes.size()) + ",\"suggested_fonts\":" + fonts + "}";
  }

  // `themes` and `fonts` are finished JSON objects joined by commas; an empty string gives an
  // empty array. A generation lower than the cached one makes the controller refuse the catalogue.
  void publish_catalog(const std::string& themes, int generation, const std::string& fonts = "") {
    const std::string text = "{\"schema\":1,\"generation\":" + std::to_string(generation) + ",\"themes\":[" + themes +
                             "],\"fonts\":[" + fonts + "]}";
    ASSERT_EQ(themes_service_put_catalog(service_, text.data(), text.size()), RESULT_SUCCESS);
  }

  // The usual catalogue: "ocean" with a PNG thumbnail and "river" with a GIF
  // one (served as ".png"); with `large`, also "lake" with a PNG of 3 MiB.
  void publish_default(int generation = 3, bool large = false) {
    const std::string ocean = publish_pack("ocean");
    // The length is given because the bytes contain zeros. Built from the pointer alone, the
    // string would end after 7 of its 14 bytes.
    const std::string river = publish_pack("river", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    std::string themes = ocean + "," + river;
    if (large) {
      std::string image = test_png_text(8, 8);
      // Appends zeros up to 3 << 20 = 3145728 bytes. The start remains that of a PNG, so length
      // and not file type sets this image apart from ocean's.
      image.resize(3u << 20, '\0');
      themes += "," + publish_pack("lake", image);
    }
    publish_catalog(themes, generation);
  }

  // Ticks until no worker is left; the frame loop's view of a finished worker.
  void run_until_idle() {
    // The first tick starts whatever the test has set up. The worker exists until a tick joins it
    // and applies its result, so the state is complete on return. The loop has no limit of its
    // own: a request that the service holds back must be ended before this is called.
    themes_controller_tick(app_.get());
    while (themes_controller_test_worker_exists()) {
      sched_yield();
      themes_controller_tick(app_.get());
    }
  }

  // Only changes the state; the controller notices the opening at its next tick.
  void open_section() {
    app_->state.dest_pane = DEST_SETTINGS;
    app_->state.settings_section = 7;
  }
  void leave_section() { app_->state.dest_pane = 0; }

  // Opens the section (leaving it first) and waits for its refresh.
  void refresh() {
    leave_section();
    // This tick lets the controller see the section closed. Without it the section would seem to
    // have stayed open, and no refresh would start.
    themes_controller_tick(app_.get());
    open_section();
    run_until_idle();
  }

  // Runs one action to its end. Tests that want the busy text set theme_command and tick once
  // themselves, since it is gone when this returns.
  void command(int32_t code) {
    app_->state.theme_command = code;
    run_until_idle();
  }

  std::string status() const { return app_->state.themes_status; }
  std::string cache(const std::string& name) const { return themes_ + "/.catalog-cache/" + name; }

  TestDir data_{"themes_controller"};
  std::string themes_;
  std::string base_;
  ThemesService* service_ = nullptr;
  std::unique_ptr<App> app_;
  std::vector<std::string> opened_;
};

TEST_F(ThemesController, OpeningTheSectionRefreshesAndCachesTheCatalogue) {
  publish_default(3, true);
  open_section();
  // One tick starts the worker without waiting for it, so the busy flag and text can be seen
  // before the result replaces them.
  themes_controller_tick(app_.get());
  EXPECT_EQ(app_->state.themes_busy, 1);
  EXPECT_EQ(status(), THEMES_MSG_CHECKING);
  run_until_idle();

  EXPECT_EQ(app_->state.themes_busy, 0);
  EXPECT_EQ(status(), "");
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  const ThemeCatalog* catalog = app_->state.theme_catalog;
  ASSERT_EQ(catalog->theme_count, 3);
  EXPECT_EQ(catalog->generation, 3u);
  EXPECT_TRUE(exists(cache("verified.catalog")));
  // The temporary name must not be left behind once the verified copy is in place.
  EXPECT_FALSE(exists(cache("verified.catalog.tmp")));
  // The PNG preview is cached and used; a GIF or a 3 MiB image is neither.
  const std::string png = catalog->themes[0].thumbnail_path;
  // The preview's name joins the id and the hash of the pack, not of the image, so a changed pack
  // gets a preview file of its own.
  EXPECT_EQ(png, cache("ocean-" + std::string(catalog->themes[0].sha256) + ".png"));
  EXPECT_TRUE(exists(png));
  // Entry 1 is the GIF and entry 2 the 3 MiB PNG. Both stay in the catalogue and merely lack a
  // preview path and a cached file.
  for (int i = 1; i < 3; ++i) {
    SCOPED_TRACE(catalog->themes[i].id);
    EXPECT_STREQ(catalog->themes[i].thumbnail_path, "");
    EXPECT_FALSE(exists(cache(std::string(catalog->themes[i].id) + "-" + catalog->themes[i].sha256 + ".png")));
  }
}

// Tab in the section walks the catalogue's entries that can be installed,
// then the current installed theme's Uninstall.
TEST_F(ThemesController, TheKeyboardReachesTheCatalogueEntries) {
  publish_default();
  refresh();
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  ASSERT_EQ(app_->state.theme_catalog->theme_count, 2);
  app_->state.menu_open = -1;  // no menu-bar menu open
  std::vector<int32_t> seen;
  for (int i = 0; i < 3; i++) {
    keyboard_key(&app_->state, UI_KEY_TAB, 0);
    seen.push_back(app_->state.theme_highlight);
  }
  // Three Tabs over two entries show the wrap: entry 0, entry 1, then entry 0 again. Nothing is
  // installed, so no Uninstall stop comes in between.
  EXPECT_EQ((std::vector<int32_t>{THEME_COMMAND_INSTALL, THEME_COMMAND_INSTALL + 1, THEME_COMMAND_INSTALL}), seen);
}

TEST_F(ThemesController, AFinishedWorkerIsAppliedOnce) {
  publish_default();
  refresh();
  EXPECT_EQ(app_->state.theme_changed, 1);
  // The flag is cleared and the status given a marker text. Applying the same result a second time
  // would set the one and overwrite the other.
  app_->state.theme_changed = 0;
  str_copy_bounded(app_->state.themes_status, sizeof app_->state.themes_status, "kept");
  const uint32_t requests = themes_service_request_count(service_);
  for (int i = 0; i < 3; ++i) themes_controller_tick(app_.get());
  EXPECT_EQ(app_->state.theme_changed, 0);
  EXPECT_EQ(status(), "kept");
  EXPECT_EQ(app_->state.themes_busy, 0);
  // Staying in the section does not refresh again.
  EXPECT_EQ(themes_service_request_count(service_), requests);
}

// One way to spoil a catalogue: a service knob that damages the signature or a generation that is
// too low, with the status text expected for it.
struct RefusedCase {
  const char* name;
  int knob;
  int generation;
  const char* text;
};

TEST_F(ThemesController, ARefusedCatalogueKeepsThePreviousOne) {
  const RefusedCase cases[] = {
      {"wrong signature", THEMES_SERVICE_SIGNATURE_WRONG, 3, "Theme catalog signature is invalid."},
      {"short signature", THEMES_SERVICE_SIGNATURE_63, 3, "Theme catalog is unsigned or its signature is missing."},
      {"older generation", THEMES_SERVICE_NORMAL, 2, "Theme catalog is older than the verified cached generation."},
  };
  publish_default(3);
  refresh();
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  const std::string verified = test_read_file(cache("verified.catalog"));
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The refused catalogue holds "forest" alone, so accepting it by mistake would show in
    // themes[0]. The signature cases keep generation 3, equal to the cached one, so the age rule
    // cannot be what refuses them.
    const std::string other = publish_pack("forest");
    publish_catalog(other, c.generation);
    themes_service_set_knob(service_, c.knob);
    refresh();
    EXPECT_EQ(status(), c.text);
    ASSERT_NE(app_->state.theme_catalog, nullptr);
    EXPECT_EQ(app_->state.theme_catalog->generation, 3u);
    EXPECT_STREQ(app_->state.theme_catalog->themes[0].id, "ocean");
    // The cached copy must stay the same byte for byte, as the next start loads the catalogue from
    // it.
    EXPECT_EQ(test_read_file(cache("verified.catalog")), verified);
    themes_service_set_knob(service_, THEMES_SERVICE_NORMAL);
  }
}

TEST_F(ThemesController, InstallMakesThePaletteKnown) {
  publish_default();
  refresh();
  // 0 means that the palette is unknown. This proves that the 1 after the install comes from the
  // install.
  EXPECT_EQ(theme_load_palette("ocean", &app_->theme), 0);
  app_->state.theme_changed = 0;
  app_->state.theme_command = THEME_COMMAND_INSTALL + 0;
  themes_controller_tick(app_.get());
  EXPECT_EQ(status(), THEMES_MSG_INSTALLING);
  run_until_idle();
  EXPECT_EQ(status(), THEME_MSG_INSTALLED);
  EXPECT_EQ(theme_load_palette("ocean", &app_->theme), 1);
  EXPECT_EQ(app_->state.theme_changed, 1);
  // The staging folder is removed after a success as well, not only after a failure.
  EXPECT_FALSE(exists(themes_ + "/.catalog-download"));
  // An index past the catalogue starts nothing.
  command(THEME_COMMAND_INSTALL + 5);
  EXPECT_EQ(status(), THEME_MSG_INSTALLED);
}

TEST_F(ThemesController, APackLongerThanCataloguedIsRefusedAndRemoved) {
  const std::string ocean = publish_pack("ocean", "", "", true);
  publish_catalog(ocean, 3);
  refresh();
  command(THEME_COMMAND_INSTALL + 0);
  // The status must name the size and not give the general failure text. The checks after it make
  // sure that neither the staging folder nor a half-installed theme remains.
  EXPECT_EQ(status(), THEMES_MSG_ZIP_SIZE);
  EXPECT_FALSE(exists(themes_ + "/.catalog-download/theme.zip"));
  EXPECT_FALSE(exists(themes_ + "/.catalog-download"));
  EXPECT_FALSE(exists(themes_ + "/ocean"));
  EXPECT_EQ(theme_load_palette("ocean", &app_->theme), 0);
}

TEST_F(ThemesController, UninstallingTheCurrentThemeFallsBackToDark) {
  publish_default();
  refresh();
  command(THEME_COMMAND_INSTALL + 0);
  ASSERT_EQ(theme_installed_count(), 1);
  str_copy_bounded(app_->state.theme_name, sizeof app_->state.theme_name, "ocean");
  ASSERT_EQ(theme_apply_or_dark(app_.get(), &app_->theme), 1);

  // The first command only records the id as pending; nothing is removed until a confirm with the
  // same index follows.
  command(THEME_COMMAND_UNINSTALL + 0);
  EXPECT_STREQ(app_->state.theme_uninstall_pending, "ocean");
  command(THEME_COMMAND_CANCEL_UNINSTALL + 0);
  EXPECT_STREQ(app_->state.theme_uninstall_pending, "");
  // Confirming without a pending uninstall, or for another index, does nothing.
  command(THEME_COMMAND_CONFIRM_UNINSTALL + 0);
  command(THEME_COMMAND_UNINSTALL + 0);
  // Entry 0 is pending, so a confirm for index 1 changes nothing and does not clear the pending id
  // either.
  command(THEME_COMMAND_CONFIRM_UNINSTALL + 1);
  EXPECT_EQ(theme_installed_count(), 1);
  EXPECT_STREQ(app_->state.theme_uninstall_pending, "ocean");

  command(THEME_COMMAND_CONFIRM_UNINSTALL + 0);
  EXPECT_EQ(status(), THEME_MSG_UNINSTALLED);
  EXPECT_STREQ(app_->state.theme_uninstall_pending, "");
  EXPECT_EQ(theme_installed_count(), 0);
  EXPECT_STREQ(app_->state.theme_name, "dark");
  EXPECT_FALSE(exists(themes_ + "/ocean"));
  // The name has become "dark", which still loads after the pack's folder is gone.
  EXPECT_EQ(theme_apply_or_dark(app_.get(), &app_->theme), 1);
}

TEST_F(ThemesController, AnUnknownThemeIsAppliedAsDark) {
  str_copy_bounded(app_->state.theme_name, sizeof app_->state.theme_name, "gone");
  EXPECT_EQ(theme_apply_or_dark(app_.get(), &app_->theme), 1);
  EXPECT_STREQ(app_->state.theme_name, "dark");
  // Loaded separately as the reference: the name alone would not show that the colours were
  // replaced too.
  ThemeRecord dark{};
  theme_load_palette("dark", &dark);
  EXPECT_EQ(memcmp(&dark.style, &app_->theme.style, sizeof dark.style), 0);
}

TEST_F(ThemesController, StopJoinsAWorkerInTheMiddleOfADownload) {
  publish_default();
  refresh();
  // Set after the refresh, so that the pack download is the request held and not the catalogue's.
  themes_service_set_knob(service_, THEMES_SERVICE_NO_ANSWER);
  const uint32_t before = themes_service_request_count(service_);
  app_->state.theme_command = THEME_COMMAND_INSTALL + 0;
  themes_controller_tick(app_.get());
  ASSERT_EQ(app_->state.themes_busy, 1);
  while (themes_service_request_count(service_) == before) sched_yield();  // the pack request is held

  // Stopping blocks until the worker ends, and the worker ends only once its held request does.
  // The stop therefore runs on a second thread while this one takes the service down. This thread
  // leaves the controller alone until the join.
  std::thread stopper(themes_worker_stop);
  themes_service_stop(service_);  // ends the held download
  service_ = nullptr;
  stopper.join();
  EXPECT_EQ(themes_controller_test_worker_exists(), 0);
  EXPECT_FALSE(exists(themes_ + "/.catalog-download"));
  EXPECT_FALSE(exists(themes_ + "/ocean"));
}

TEST_F(ThemesController, ASecondOpeningDuringARefreshStartsNoSecondWorker) {
  publish_default();
  // Set before the first opening, so the refresh itself is held and its worker surely still exists
  // at the second opening.
  themes_service_set_knob(service_, THEMES_SERVICE_NO_ANSWER);
  open_section();
  themes_controller_tick(app_.get());
  ASSERT_EQ(themes_controller_test_worker_exists(), 1);
  while (themes_service_request_count(service_) == 0) sched_yield();
  leave_section();
  themes_controller_tick(app_.get());
  open_section();
  themes_controller_tick(app_.get());
  EXPECT_EQ(app_->state.theme_command, 0);  // not queued either
  EXPECT_EQ(themes_service_request_count(service_), 1u);

  themes_service_stop(service_);
  service_ = nullptr;
  // With the service gone the held request fails, and the waiting result can be applied at last.
  run_until_idle();
  EXPECT_EQ(status(), "Theme catalog is unreachable. Try again later.");
}

// Offline twin of the refresh: the service goes away and comes back.
TEST_F(ThemesController, ARefreshWithTheServiceDownLosesNothingAndALaterOneSucceeds) {
  publish_default(3);
  refresh();
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  const std::string verified = test_read_file(cache("verified.catalog"));
  // The scheme prefix takes 8 characters. With a host of 9 characters the colon is at 17:
  // substr(8, 9) is the host, and atoi reads the port from 18 up to the slash.
  const std::string ip = base_.substr(8, base_.find(':', 8) - 8);
  const int port = atoi(base_.c_str() + base_.find(':', 8) + 1);
  themes_service_stop(service_);
  service_ = nullptr;

  refresh();
  EXPECT_EQ(status(), "Theme catalog is unreachable. Try again later.");
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  EXPECT_EQ(app_->state.theme_catalog->theme_count, 2);
  EXPECT_EQ(test_read_file(cache("verified.catalog")), verified);

  start_service(ip.c_str(), port);
  // publish_pack builds its URLs from base_, so the new service has to answer under the same base.
  ASSERT_EQ(std::string(themes_service_base(service_)), base_);
  // The restarted service has no files yet, so the packs are published again. The higher
  // generation shows that the later refresh took the new catalogue.
  publish_default(4);
  refresh();
  EXPECT_EQ(status(), "");
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  EXPECT_EQ(app_->state.theme_catalog->generation, 4u);
}

// Offline twin of the catalogue load: the first tick reads only the cache.
TEST_F(ThemesController, ACorruptVerifiedCopyFallsBackToTheDownloadedPair) {
  publish_default();
  refresh();
  std::string verified = test_read_file(cache("verified.catalog"));
  // The verified copy is a 64-byte signature followed by the index, so anything longer than 64
  // bytes has both parts.
  ASSERT_GT(verified.size(), 64u);
  themes_controller_test_reset();
  themes_service_stop(service_);
  service_ = nullptr;
  ASSERT_TRUE(test_write_file(cache("index.json.sig"), verified.substr(0, 64)));
  ASSERT_TRUE(test_write_file(cache("index.json"), verified.substr(64)));
  // Flips the lowest bit of byte 70 - 64 = 6 of the index, so the signature in front no longer
  // matches. The separate pair was written before this and stays valid.
  verified[70] ^= 1;
  ASSERT_TRUE(test_write_file(cache("verified.catalog"), verified));

  app_.reset(new App());
  // A single tick is enough for the catalogue, because the cache is read during the tick itself.
  // Only the preview needs a worker.
  themes_controller_tick(app_.get());
  ASSERT_NE(app_->state.theme_catalog, nullptr);
  EXPECT_EQ(app_->state.theme_catalog->theme_count, 2);
  // The cached preview is found without the network, by the preview worker.
  run_until_idle();
  EXPECT_STRNE(app_->state.theme_catalog->themes[0].thumbnail_path, "");

  // With neither copy valid there is no catalogue.
  std::string index = verified.substr(64);
  // `verified` already carries the flipped bit, and now the first byte changes too, so index.json
  // no longer matches index.json.sig. The broken verified.catalog is still in place from above.
  index[0] = ' ';
  ASSERT_TRUE(test_write_file(cache("index.json"), index));
  themes_controller_test_reset();
  app_.reset(new App());
  themes_controller_tick(app_.get());
  EXPECT_EQ(app_->state.theme_catalog, nullptr);
}

// A thumbnail is decoded on a worker, at a refresh and at start alike, and
// kept scaled to its card; one whose header names too many pixels is refused
// unread. The main thread never decodes one.
TEST_F(ThemesController, ThumbnailsAreDecodedOffTheMainThreadAndKeptAtCardSize) {
  // 960 x 960 is 921600 pixels and is accepted; 2000 x 1000 is 2000000 and is refused.
  const std::string large = test_png_text(960, 960);
  const std::string huge = test_png_text(2000, 1000);
  publish_catalog(publish_pack("ocean", large) + "," + publish_pack("lake", huge), 3);
  // The count is kept per thread, so an unchanged value on this thread shows that the decoding
  // happened elsewhere.
  const uint64_t main_decodes = theme_image_decodes_on_this_thread();
  refresh();
  // The first round checks the result of the refresh. The end of the loop then resets the
  // controller and loads from the cache, and the second round checks that result with the same
  // expectations.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start ? "at start, from the cache" : "at a refresh");
    const ThemeCatalog* catalog = app_->state.theme_catalog;
    ASSERT_NE(catalog, nullptr);
    ASSERT_EQ(catalog->theme_count, 2);
    EXPECT_STRNE(catalog->themes[0].thumbnail_path, "");
    int width = 0, height = 0;
    ASSERT_EQ(themes_controller_test_thumbnail(0, &width, &height), 1);
    // The smaller of 240 / 960 and 144 / 960 decides: 960 x 0.15 = 144 for both sides.
    EXPECT_EQ(width, 144);  // a square within 2 x (120 x 72)
    EXPECT_EQ(height, 144);
    EXPECT_STREQ(catalog->themes[1].thumbnail_path, "");
    EXPECT_EQ(themes_controller_test_thumbnail(1, &width, &height), 0);
    EXPECT_EQ(theme_image_decodes_on_this_thread(), main_decodes);

    themes_service_stop(service_);  // the second round reads the cache alone
    service_ = nullptr;
    themes_controller_test_reset();
    app_.reset(new App());
    themes_controller_tick(app_.get());
    ASSERT_NE(app_->state.theme_catalog, nullptr);
    // The thumbnails come from the preview worker, so the next round may look at them only after
    // it has been joined.
    run_until_idle();
  }
}

TEST_F(ThemesController, SuggestedFontsDownloadVerifyAndEmptyTheLabel) {
  const std::string font = test_read_file(kFontSource);
  ASSERT_FALSE(font.empty());
  themes_service_put_file(service_, "fonts/dejavu-sans.ttf", font.data(), font.size());
  const std::string ocean = publish_pack("ocean", "", "dejavu-sans.ttf");
  // The catalogue's font entry states the hash and size of the very bytes served above, so the
  // download passes verification.
  const std::string font_entry = "{\"name\":\"DejaVu Sans\",\"file\":\"dejavu-sans.ttf\",\"sha256\":\"" +
                                 sha256_hex_of(font) + "\",\"licence\":\"Bitstream Vera\",\"size\":" +
                                 std::to_string(font.size()) + "}";
  publish_catalog(ocean, 3, font_entry);
  refresh();
  command(THEME_COMMAND_INSTALL + 0);
  char expected[96];
  // A megabyte is 1000000 bytes in the label: a font of 750000 bytes reads "0.75 MB".
  snprintf(expected, sizeof expected, THEMES_FONTS_LABEL_FORMAT, 1, static_cast<double>(font.size()) / 1000000.0);
  EXPECT_STREQ(app_->state.theme_fonts_label, expected);

  app_->state.theme_command = THEME_COMMAND_FONTS;
  themes_controller_tick(app_.get());
  EXPECT_EQ(status(), THEMES_MSG_FONTS_RUNNING);
  run_until_idle();
  EXPECT_EQ(status(), THEMES_MSG_FONTS_DONE);
  EXPECT_STREQ(app_->state.theme_fonts_label, "");
  // Compared inside EXPECT_TRUE so that a failure does not print the whole font.
  EXPECT_TRUE(test_read_file(themes_ + "/fonts/dejavu-sans.ttf") == font);
  EXPECT_FALSE(exists(themes_ + "/fonts/.font-download"));

  // Nothing left to fetch: the action is ignored.
  str_copy_bounded(app_->state.themes_status, sizeof app_->state.themes_status, "kept");
  command(THEME_COMMAND_FONTS);
  EXPECT_EQ(status(), "kept");
}

TEST_F(ThemesController, FolderAndLicencePagesOpenAsUrls) {
  // Gets the first-tick cache load over before any action is given.
  themes_controller_tick(app_.get());
  command(THEMES_ACTION_OPEN_LICENCES);
  ASSERT_EQ(opened_.size(), 1u);
  // Without a local licences folder the page on the themes server opens. Once the folder exists,
  // the same action opens it as a file URL.
  EXPECT_EQ(opened_[0], base_ + "fonts/licences/");
  ASSERT_EQ(os_mkdir_p((themes_ + "/fonts/licences").c_str()), 0);
  command(THEMES_ACTION_OPEN_LICENCES);
  command(THEMES_ACTION_OPEN_FOLDER);
  ASSERT_EQ(opened_.size(), 3u);
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(opened_[1].rfind("file://", 0), 0u);
  EXPECT_NE(opened_[1].find("/Themes/fonts/licences"), std::string::npos);
  EXPECT_EQ(opened_[2].rfind("file://", 0), 0u);
  EXPECT_NE(opened_[2].find("/Themes"), std::string::npos);
  command(THEMES_ACTION_FONT_SOURCE + 0);
  ASSERT_EQ(opened_.size(), 4u);
  EXPECT_EQ(opened_[3], theme_font_credit_at(0)->source);
  // Code 100 + 98 = 198 is the top of the range. It passes as a font source action, but no credit
  // has that index, so nothing opens.
  command(THEMES_ACTION_FONT_SOURCE + 98);  // no such credit
  EXPECT_EQ(opened_.size(), 4u);
}

}  // namespace
