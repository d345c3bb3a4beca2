// Screenshots of screens no start page opens: the frame loop in this process
// on SDL's offscreen driver with the sample-data core, a screen reached by
// real presses or by fixtures in the state, and the loop's own screenshot
// step saving the frame it drew into the build folder's test-artifacts/gui/
// (BMP and a PNG copy, for review).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "bindings/fake_core.h"
#include "bindings/fake_core_data.h"
#include "bindings/inproc_adapters.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "core/sql.h"
#include "desktop_api/desktop_api_context.h"
#include "gui/app_state.h"
#include "gui/compose.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/server_panel.h"
#include "gui/shell/app.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/frame_loop.h"
#include "gui/shell/frame_setup.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/themes_controller.h"
#include "gui/shell/ui_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "hosting/hosting_state.h"
#include "render/theme_registry.h"
#include "testing/fs_test_support.h"
#include "testnet/file_service.h"
#include "testnet/themes_service.h"
#include "updates/theme_catalog.h"
#include "updates/theme_pack.h"
#include "updates/theme_test_support.h"

namespace {

void set_text(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

class FrameShots : public InProcessFrameLoop {
 protected:
  void SetUp() override {
    make_folder("frame_shots");
    if (HasFatalFailure()) return;
    fake_core_reset();
    CoreOps ops{};
    fake_core_ops_init(&ops);
    make_app(ops);
    if (HasFatalFailure()) return;
    app_->state.list_refresh_pending = 1;
    // The wizard's disclaimer would cover every screen of a fresh folder.
    app_->state.disclaimer_accepted = 1;
    start_loop();
    if (HasFatalFailure()) return;
    // The offscreen display is small, so the set-up zoomed out; the shots
    // are taken at the program's default size and zoom instead.
    app_->zoom = 1.0f;
    SDL_SetWindowSize(app_->window, 1440, 900);
    ASSERT_TRUE(until([&] { return scripted_jobs_idle(app_->jobs); }));
  }

  void TearDown() override {
    InProcessFrameLoop::TearDown();
    wallet_registry_clear();
  }

  // The next frame's screenshot step saves `name`.bmp; only its PNG copy is kept.
  void shot(const char* name) {
    const std::string kept = gui_test_artifacts_dir() + "/" + name;
    const std::string bmp = kept + ".bmp";
    std::error_code ignored;
    std::filesystem::remove(bmp, ignored);
    set_text(app_->screenshot_path, sizeof app_->screenshot_path, bmp.c_str());
    app_->screenshot_delay_ms = 1;
    app_->screenshot_taken = 0;
    step();
    EXPECT_EQ(1, app_->screenshot_taken);
    app_->screenshot_path[0] = '\0';
    ASSERT_TRUE(std::filesystem::exists(bmp)) << bmp;
    EXPECT_EQ(0, gui_test_keep_shot(bmp, name));
  }

  ServerPanelState& panel() { return app_->state.server_panel; }

  ServerRow& server_row(ServerRow* rows, int32_t* count, int32_t i, const char* name, int32_t port, bool in_use) {
    ServerRow& r = rows[i];
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.server_key, sizeof r.server_key, "%d", i + 1);
    set_text(r.name, sizeof r.name, name);
    set_text(r.host, sizeof r.host, "host.example");
    r.port = port;
    r.second_endpoint_value = in_use ? 1 : 0;
    if (*count < i + 1) *count = i + 1;
    return r;
  }

  // Three servers in use (one measured, one unreachable), two more on offer
  // in the directory.
  void servers_fixture() {
    ServerPanelState& p = panel();
    p.list_loaded = 1;
    p.directory_loaded = 1;
    p.registry_available = 1;
    p.directory_available = 1;
    ServerRow& measured = server_row(p.registry_rows, &p.registry_count, 0, "north.relay", 8001, true);
    set_text(measured.resolved_address, sizeof measured.resolved_address, "10.1.2.3");
    measured.report_presence = 1 | 2 | 4 | 8;
    measured.upload_bps = 12499999;
    measured.download_bps = 3500000;
    measured.storage_bytes = 999500000000ll;
    measured.jurisdiction = 20260214;                                // the version date (YYYYMMDD)
    set_text(measured.version, sizeof measured.version, "Iceland");  // the jurisdiction
    p.check_state[0] = 2;
    server_row(p.registry_rows, &p.registry_count, 1, "south.relay", 8002, true);
    p.check_state[1] = 3;
    p.check_time[1] = 1700000000;
    server_row(p.registry_rows, &p.registry_count, 2, "east.relay", 8003, true);
    server_row(p.directory_rows, &p.directory_count, 0, "west.offer", 9001, false);
    server_row(p.directory_rows, &p.directory_count, 1, "harbour.offer", 9002, false);
  }

  // A running public server on port 8080.
  void hosting_fixture() {
    ServerPanelState& p = panel();
    p.status_loaded = 1;
    p.server_handler_available = 1;
    p.access_modes = 3;
    p.hosting.server_state = HOSTING_STATE_RUNNING;
    p.hosting.component_state = 2;
    p.hosting.public_access = 1;
    p.hosting.port = 8080;
    p.hosting.listening_port = 8080;
    set_text(p.hosting.storage_folder, sizeof p.hosting.storage_folder, (folder_ + "/Server").c_str());
    text_field_set_text(&p.storage_folder_field, p.hosting.storage_folder);
    p.hosting_view.enabled = 1;
  }

  // hosting.sqlite with three owed withdrawals and a registered Mail wallet.
  void debt_fixture() {
    sqlite3* db = nullptr;
    ASSERT_EQ(0, hosting_db_open(folder_.c_str(), 1, &db));
    ASSERT_EQ(1, hosting_db_bootstrap(db));
    ASSERT_EQ(1, hosting_schema_migrate(db));
    for (uint32_t sn : {4001u, 4002u, 4003u}) {
      const std::string sql = "INSERT INTO directory_debt(dn,sn,wallets,pending,cleared,attempts,retry) VALUES(3," +
                              std::to_string(sn) + ",'" + folder_ + "',1,7,2,0)";
      EXPECT_EQ(SQLITE_OK, sql_exec(db, sql.c_str())) << sql;
    }
    sqlite3_close(db);
    const std::string mail = folder_ + "/Wallets/Mail";
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(mail.c_str()));
    ASSERT_TRUE(test_write_file(folder_ + "/" + WALLET_REGISTRY_FILE, mail + "\n"));
    wallet_registry_clear();
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_load(folder_.c_str()));
  }
};

TEST_F(FrameShots, OpenMessage) {
  ASSERT_TRUE(until([&] { return loop_.view->list_row_count >= 1 && scripted_jobs_idle(app_->jobs); }));
  step();
  click_at("mail_row", 0);
  ASSERT_TRUE(until([&] { return app_->reading_view != nullptr && scripted_jobs_idle(app_->jobs); }));
  step();
  EXPECT_TRUE(shown("reading_subject"));
  shot("open_message");
}

TEST_F(FrameShots, SendingPane) {
  push(UI_EVENT_COMPOSE);
  step();
  text_field_set_text(&app_->state.compose_to_field, FAKE_RETRY_ADDRESS);
  text_field_set_text(&app_->state.compose_subject_field, "Minutes");
  text_field_set_text(&app_->state.compose_body_field, "See you at ten.");
  push(UI_EVENT_SEND);
  // The sample core keeps a send to this address pending: the form polls it.
  ASSERT_TRUE(until([&] { return app_->state.compose.gui_tag[0] != '\0'; }));
  push(UI_EVENT_FOLDER, 6);  // the navigation pane's Sending row
  ASSERT_TRUE(until([&] { return shown("sending_rows"); }));
  step();
  EXPECT_TRUE(shown("send_item", 0));
  shot("sending_pane");
}

TEST_F(FrameShots, OpenMenu) {
  step();
  click_at("menu_title", 1);
  step();
  EXPECT_EQ(1, app_->state.menu_open);
  EXPECT_TRUE(shown("menu_drop", 1));
  shot("open_menu");
}

// The eight settings sections, each drawn through the real loop.
TEST_F(FrameShots, SettingsSections) {
  push(UI_EVENT_DEST, 6);
  step();
  for (int32_t section = 0; section < 8; section++) {
    SCOPED_TRACE(section);
    app_->state.settings_section = section;
    step();
    step();
    EXPECT_EQ(0, app_->state.setup_shown);
    shot(("settings_section_" + std::to_string(section)).c_str());
  }
}

TEST_F(FrameShots, ServersSection) {
  push(UI_EVENT_DEST, 6);
  step();
  app_->state.settings_section = 6;
  servers_fixture();
  step();
  step();
  EXPECT_TRUE(shown("server_row_1_0"));
  shot("servers_section");
}

TEST_F(FrameShots, ServerControlPanel) {
  push(UI_EVENT_DEST, 7);
  step();
  hosting_fixture();
  step();
  step();
  EXPECT_TRUE(shown("hosting_panel"));
  shot("server_control_panel");
}

TEST_F(FrameShots, WithdrawalDebtDialog) {
  debt_fixture();
  // The sample core has no server handler: the dialog's jobs go to the
  // in-process one, on this folder.
  const auto desktop = std::make_unique<DesktopApiContext>();
  std::snprintf(desktop->client_data_path, sizeof desktop->client_data_path, "%s", folder_.c_str());
  inproc_server_handler_install(&app_->ops, desktop.get());
  push(UI_EVENT_DEST, 7);
  step();
  hosting_fixture();
  server_panel_apply(&panel(), SERVER_ACTION_ABANDON_OPEN, 0);
  ASSERT_TRUE(until([&] { return panel().abandon.loaded != 0; }));
  step();
  EXPECT_EQ(3, panel().abandon.count);
  EXPECT_TRUE(shown("debt_modal"));
  shot("withdrawal_debt_dialog");
}

TEST_F(FrameShots, HostingInstallDialog) {
  push(UI_EVENT_DEST, 7);
  step();
  hosting_fixture();
  panel().hosting.component_state = 0;
  panel().confirm_install_anyway = 1;
  set_text(panel().verification_text, sizeof panel().verification_text,
           "the downloaded server package does not match its published checksum");
  step();
  step();
  EXPECT_TRUE(shown("hosting_install_modal"));
  shot("hosting_install_dialog");
}

TEST_F(FrameShots, ServerControlPanelLongFolder) {
  push(UI_EVENT_DEST, 7);
  step();
  hosting_fixture();
  const std::string folder = folder_ + "/Hosting/" + std::string(120, 'x') + "/Server";
  set_text(panel().hosting.storage_folder, sizeof panel().hosting.storage_folder, folder.c_str());
  text_field_set_text(&panel().storage_folder_field, panel().hosting.storage_folder);
  step();
  step();
  EXPECT_TRUE(shown("hosting_folder"));
  shot("server_control_panel_long_folder");
}

// The Themes section after installing a theme from the themes stand-in:
// the section opened through the loop refreshes the signed catalogue, and
// a real press on the first card's Install fetches and installs the pack.
TEST_F(FrameShots, ThemesSectionAfterAnInstall) {
  ASSERT_EQ(RESULT_SUCCESS, testnet_tls_ca_install());
  ThemesService* service = nullptr;
  ASSERT_EQ(RESULT_SUCCESS, themes_service_start(nullptr, 0, &service));
  struct StandIn {
    ThemesService* service;
    ~StandIn() {
      theme_catalog_test_set_key(nullptr);
      theme_base_set(nullptr);
      themes_service_stop(service);
    }
  } stand_in{service};
  const std::string base = themes_service_base(service);
  ASSERT_EQ(0, theme_base_set(base.c_str()));
  uint8_t key[THEME_CATALOG_KEY_BYTES];
  themes_service_public_key(service, key);
  theme_catalog_test_set_key(key);

  std::string entries;
  // The catalogue names a theme by its id.
  for (const char* id : {"harbour", "meadow", "slate"}) {
    const std::string zip = folder_ + "/" + id + ".zip";
    ASSERT_TRUE(test_write_zip(zip, {{"theme.txt", test_theme_txt(id)}}));
    const std::string bytes = test_read_file(zip);
    const std::string stem = std::string(id) + "/1.0/";
    themes_service_put_file(service, (stem + "theme.zip").c_str(), bytes.data(), bytes.size());
    themes_service_put_thumbnail(service, (stem + "thumbnail.png").c_str(), THEMES_THUMBNAIL_PNG, 3000);
    char sha[65];
    ASSERT_EQ(RESULT_SUCCESS, sha256_hex(bytes.data(), bytes.size(), sha));
    entries += std::string(entries.empty() ? "" : ",") + "{\"id\":\"" + id + "\",\"name\":\"" + id +
               "\",\"author\":\"Studio Larkspur\",\"version\":\"1.0\",\"thumbnail\":\"" + base + stem +
               "thumbnail.png\",\"zip\":\"" + base + stem + "theme.zip\",\"sha256\":\"" + sha +
               "\",\"size\":" + std::to_string(bytes.size()) + ",\"suggested_fonts\":[]}";
  }
  const std::string catalog = "{\"schema\":1,\"generation\":3,\"themes\":[" + entries + "],\"fonts\":[]}";
  ASSERT_EQ(RESULT_SUCCESS, themes_service_put_catalog(service, catalog.data(), catalog.size()));

  push(UI_EVENT_DEST, 6);
  step();
  app_->state.settings_section = 7;
  ASSERT_TRUE(until([&] { return app_->state.theme_catalog != nullptr && !app_->state.themes_busy; }))
      << app_->state.themes_status;
  step();
  ASSERT_TRUE(shown("theme_install_0"));
  click_at("theme_install_0");
  ASSERT_TRUE(until([&] { return !app_->state.themes_busy && theme_count() > 7; })) << app_->state.themes_status;
  step();
  EXPECT_STREQ(THEME_MSG_INSTALLED, app_->state.themes_status);
  EXPECT_STREQ("harbour", theme_id_at(7));
  EXPECT_FALSE(shown("theme_install_0"));
  EXPECT_TRUE(shown("theme_install_1"));
  EXPECT_TRUE(shown("theme_thumbnail", 0));
  EXPECT_EQ(0, app_->state.setup_shown);
  shot("themes_section_installed");
  // The registry forgets the theme with its folder.
  char themes[PATHS_MAX + 1];
  ASSERT_EQ(0, paths_themes_dir(themes, sizeof themes));
  test_remove_tree(std::string(themes) + "/harbour");
  theme_scan_installed(nullptr);
}

}  // namespace
