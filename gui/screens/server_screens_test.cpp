/*
 * Lays out the servers section, the server control panel and the hosting dialogs one frame at a
 * time over a real kit context, then checks what was drawn and which events a press queues. A test
 * writes fields of the ServerPanelState that the view points to, declares a frame, and reads
 * boxes, texts and colours back from that frame's render commands. Changed state shows only after
 * another frame, so nearly every change is followed by a new section() or control_panel() call. A
 * second fixture measures text eight times wider, which forces the wrapping and clipping that the
 * first fixture avoids.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/screens/screen_test_support.h"
#include "gui/screens/server_panel_screen.h"
#include "gui/screens/servers_section.h"
#include "gui/server_panel.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// One pixel per unit of length and a fixed height of 16, whatever the font. Long texts then fit
// their cells on one line, so a test can look for the whole string: "Unreachable, checked 14:05"
// is 26 wide in a speed column of 140.
KitDims measure1(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{static_cast<float>(text.length), 16};
}

// Cuts a text that is too long for the field and still ends it with a zero, so a test can pass
// sizeof of any of the panel's char arrays.
void set_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text); }

// 14:05:00 today, local time, as a check time.
int64_t today_at_1405() {
  // Starting from the current time fills in the date and the daylight saving flag. mktime reads
  // the fields as local time and the section formats with localtime_r, so the row shows 14:05 in
  // whatever zone the test runs.
  time_t now = time(nullptr);
  struct tm at {};
  localtime_r(&now, &at);
  at.tm_hour = 14;
  at.tm_min = 5;
  at.tm_sec = 0;
  return static_cast<int64_t>(mktime(&at));
}

// The servers section and the control panel laid out alone in a root of the
// layout's size, over a real kit context and a server panel state.
class ServerScreens : public ::testing::Test, public ScreenHarness {
 protected:
  // The measuring function is a parameter so that a derived fixture can run the same helpers with
  // wider text.
  explicit ServerScreens(KitMeasureFn measure = measure1) : ScreenHarness(measure) {}
  // The view gets a plain pointer, and panel_ keeps ownership. A test may set view_->server_panel
  // to null without losing the state.
  void SetUp() override {
    panel_ = std::make_unique<ServerPanelState>();
    server_panel_state_init(panel_.get());
    view_->server_panel = panel_.get();
  }
  // The size goes both into the context, where server_table_columns reads the width, and into the
  // kit and the root element; the two must agree or the columns are computed for another layout.
  // The commands are kept in the context because fill_of and column_texts read them after the
  // frame has ended.
  void frame(const std::function<void()>& declare, float width = 2400, float height = 3000) {
    ctx_->layout_dims[0] = width;
    ctx_->layout_dims[1] = height;
    begin_frame(KitDims{width, height});
    screen_test_root("test_root", KitSizing{kit_fixed(width), kit_fixed(height)}, declare);
    ctx_->render_commands = kit_end_layout();
  }
  void section(float width = 2400) {
    frame([&] { ui_servers_section(ctx_, view_.get(), &theme_); }, width);
  }
  void control_panel() {
    frame([&] { ui_server_control_panel(ctx_, view_.get(), &theme_); });
  }

  // These overloads take std::string so that ids can be built with to_string. They hide the
  // harness functions of the same name, so the calls must stay qualified: a plain has(id.c_str())
  // would convert back to std::string and call itself without end.
  bool has(const std::string& id) { return ScreenHarness::has(id.c_str()); }
  KitBox rect(const std::string& id) { return ScreenHarness::rect(id.c_str()); }
  const UiTestText* text_in(const std::string& id, const std::string& text) {
    return ScreenHarness::text_in(id.c_str(), text);
  }
  // The result tells whether a rectangle was found for the element; callers assert on it before
  // they read the colour.
  bool fill_of(const std::string& id, uint32_t* out) {
    return screen_test_command_colour(ctx_->render_commands, kit_id(id.c_str()).id, KIT_RENDER_RECTANGLE, out);
  }
  std::vector<UiEvent> press(const std::string& id) { return press_all(id.c_str()); }
  // The one SERVER event a press on `id` queues: operation and value.
  void expect_server(const std::string& id, int32_t operation, int32_t value) {
    // The trace names the element in a failure, as many presses are checked from one test. The
    // no-fatal-failure guard leaves the function when the event check fails, so events[0] is not
    // read from an empty list.
    SCOPED_TRACE(id);
    const std::vector<UiEvent> events = press(id);
    ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(events, UI_EVENT_SERVER, operation));
    EXPECT_EQ(value, events[0].args.click.second);
  }

  // Clears and refills registry row i, with i + 1 as its key. A second_endpoint_value of 1 is what
  // puts the row in the in-use table; with 0 it is listed as available. The returned reference
  // lets a test add measured values.
  ServerRow& row(int32_t i, const char* name, int32_t port, bool in_use) {
    ServerRow& r = panel_->registry_rows[i];
    memset(&r, 0, sizeof r);
    snprintf(r.server_key, sizeof r.server_key, "%d", i + 1);
    set_text(r.name, sizeof r.name, name);
    set_text(r.host, sizeof r.host, "host.example");
    r.port = port;
    r.second_endpoint_value = in_use ? 1 : 0;
    // The count only grows, so rows may be set in any order, but a test that wants fewer rows has
    // to reset registry_count itself.
    if (panel_->registry_count < i + 1) panel_->registry_count = i + 1;
    return r;
  }
  // registry_available turns the Add and Remove buttons on and directory_available the discovery
  // button; without them those labels are plain text and no press can be tested.
  void loaded_registry() {
    panel_->list_loaded = 1;
    panel_->registry_available = 1;
    panel_->directory_available = 1;
  }
  // An installed, running server whose settings are enabled. Only the access mode and the port
  // vary here; votes, reachability and bind address are left to the test.
  void running(int32_t public_access, int32_t port) {
    panel_->status_loaded = 1;
    panel_->server_handler_available = 1;
    panel_->access_modes = 3;
    panel_->hosting.server_state = HOSTING_STATE_RUNNING;
    panel_->hosting.component_state = 2;
    panel_->hosting.public_access = public_access;
    panel_->hosting.port = port;
    panel_->hosting_view.enabled = 1;
  }

  // Must live as long as frames are laid out, since the view only points to it.
  std::unique_ptr<ServerPanelState> panel_;
};

// All four entry points have to return before declaring an element when the view carries no panel.
TEST_F(ServerScreens, NothingWithoutAPanel) {
  view_->server_panel = nullptr;
  section();
  EXPECT_FALSE(has("server_heading"));
  control_panel();
  EXPECT_FALSE(has("hosting_panel"));
  frame([&] {
    ui_debt_modal(ctx_, view_.get(), &theme_);
    ui_hosting_install_modal(ctx_, view_.get(), &theme_);
  });
  EXPECT_FALSE(has("debt_modal"));
  EXPECT_FALSE(has("hosting_install_modal"));
}

// A page holds 16 rows, so 16 rows need no pager and the seventeenth brings it. On page 0 of 17
// rows only Next can be pressed; on page 1 only Previous.
TEST_F(ServerScreens, InUsePagerAppearsFromSeventeenRows) {
  loaded_registry();
  struct Case {
    int32_t rows, page;
    bool pager, previous, next;
  };
  const Case cases[] = {{0, 0, false, false, false},
                        {16, 0, false, false, false},
                        {17, 0, true, false, true},
                        {17, 1, true, true, false}};
  for (const Case& c : cases) {
    // Rows and page in one number: 171 is 17 rows on page 1.
    SCOPED_TRACE(c.rows * 10 + c.page);
    // row() never lowers the count, so the rows of the previous case would otherwise stay listed.
    panel_->registry_count = 0;
    for (int32_t i = 0; i < c.rows; i++) row(i, ("s" + std::to_string(100 + i)).c_str(), 8000, true);
    panel_->registry_page = c.page;
    section();
    EXPECT_EQ(c.rows == 0, has("server_empty_1"));
    // The label is drawn even when the button is inactive, so the pager is detected by its text
    // and each button's state by its id.
    EXPECT_EQ(c.pager, shows("Previous"));
    EXPECT_EQ(c.previous, has("servers_prev"));
    EXPECT_EQ(c.next, has("servers_next"));
    // Row ids carry the position in the whole sorted list, not on the page: page 1 begins with
    // server_row_1_16. The next check makes sure that the page stops after 16 rows.
    EXPECT_EQ(c.rows > 0, has("server_row_1_" + std::to_string(c.page * 16)));
    EXPECT_FALSE(has("server_row_1_" + std::to_string(c.page * 16 + 16)));
  }
  panel_->registry_page = 0;
  section();
  expect_server("servers_next", SERVER_ACTION_IN_USE_NEXT, 0);
  panel_->registry_page = 1;
  section();
  expect_server("servers_prev", SERVER_ACTION_IN_USE_PREVIOUS, 0);
}

// A listed server counts as already configured when name and port both match. The hosts differ in
// both cases here, so the host plays no part: port 9000 hides the listed row, port 9001 shows it
// as a second available row.
TEST_F(ServerScreens, DirectoryRowMatchingAConfiguredServerIsNotAvailable) {
  loaded_registry();
  row(0, "mega.4.77", 9000, false);
  struct Case {
    int32_t port;
    bool listed;
  };
  for (const Case& c : {Case{9000, false}, Case{9001, true}}) {
    SCOPED_TRACE(c.port);
    ServerRow& d = panel_->directory_rows[0];
    memset(&d, 0, sizeof d);
    set_text(d.name, sizeof d.name, "mega.4.77");
    set_text(d.host, sizeof d.host, "listed.example");
    d.port = c.port;
    panel_->directory_count = 1;
    section();
    EXPECT_TRUE(has("server_select_0_0"));  // the configured row
    EXPECT_EQ(c.listed, has("server_select_1_0"));
    EXPECT_EQ(c.listed, has("server_row_0_1"));
  }
  // The frame of the last case, port 9001, is still laid out, so both rows can be pressed. The
  // same button asks for a different operation depending on whether its row comes from the
  // directory or from the registry.
  expect_server("server_select_1_0", SERVER_REQUEST_ADD_LISTED, 0);
  expect_server("server_select_0_0", SERVER_REQUEST_SELECT, 0);
}

// Check states are 1 checking, 2 reachable, 3 unreachable and 4 busy. Only the reachable state
// changes the fill of the row; the others replace the speed cell's text.
TEST_F(ServerScreens, ReachabilityColoursTheInUseRows) {
  loaded_registry();
  row(0, "a.reachable", 8001, true);
  row(1, "b.unreachable", 8002, true);
  row(2, "c.busy", 8003, true);
  row(3, "d.checking", 8004, true);
  panel_->check_state[0] = 2;
  panel_->check_state[1] = 3;
  panel_->check_state[2] = 4;
  panel_->check_state[3] = 1;
  // Only the unreachable row gets a check time. The busy row has none, so its text must be the
  // bare "Busy" without a clock part.
  panel_->check_time[1] = today_at_1405();
  section();
  uint32_t fill = 0;
  ASSERT_TRUE(fill_of("server_row_1_0", &fill));
  EXPECT_EQ(colour(THEME_COLOUR_SUCCESS_BG), fill);
  const UiTestText* name = text_in("server_row_1_0", "a.reachable");
  ASSERT_NE(nullptr, name);
  EXPECT_EQ(colour(THEME_COLOUR_SUCCESS_TEXT), name->colour);
  ASSERT_TRUE(fill_of("server_row_1_1", &fill));
  EXPECT_EQ(colour(THEME_COLOUR_SURFACE), fill);
  const UiTestText* unreachable = text_in("server_row_1_1", "Unreachable, checked 14:05");
  ASSERT_NE(nullptr, unreachable);
  EXPECT_EQ(colour(THEME_COLOUR_DANGER_TEXT), unreachable->colour);
  const UiTestText* busy = text_in("server_row_1_2", "Busy");
  ASSERT_NE(nullptr, busy);
  EXPECT_EQ(colour(THEME_COLOUR_WARN), busy->colour);
  EXPECT_NE(nullptr, text_in("server_row_1_3", "Checking\xE2\x80\xA6"));
}

// The values sit on rounding edges. 12499999 rounds down to 12 and 3500000 up to 4, and
// 999500000000 bytes read as 1.0 TB, not as a thousand of the smaller unit. The date 20260231 is
// only split into its digits, without a calendar check.
TEST_F(ServerScreens, CellsShowTheMeasuredValues) {
  loaded_registry();
  ServerRow& r = row(0, "a.measured", 8001, true);
  set_text(r.resolved_address, sizeof r.resolved_address, "10.1.2.3");
  r.report_presence = 1 | 2 | 4 | 8;
  r.upload_bps = 12499999;
  r.download_bps = 3500000;
  r.storage_bytes = 999500000000ll;
  r.jurisdiction = 20260231;
  ServerRow& other = row(1, "b.combined", 0, true);
  // Flag 16 selects the single combined speed in present_time: 999999 rounds to 1 and is shown
  // without a slash.
  other.report_presence = 16;
  other.present_time = 999999;
  section();
  EXPECT_NE(nullptr, text_in("server_row_1_0", "10.1.2.3:8001"));
  EXPECT_NE(nullptr, text_in("server_row_1_0", "12/4"));
  EXPECT_NE(nullptr, text_in("server_row_1_0", "1.0 TB"));
  EXPECT_NE(nullptr, text_in("server_row_1_0", "2026.02.31"));
  EXPECT_NE(nullptr, text_in("server_row_1_1", "1"));
}

// At 800 wide the pane works out at 800 - 240 - 200 - 64 = 296 and is raised to 360. With a
// spacing of 30 the free width is 360 - 14 - 240 - 116 = -10, so the scale falls to its floor of a
// quarter.
TEST_F(ServerScreens, ColumnsShrinkToAQuarterOnANarrowLayout) {
  theme_.style.metrics[THEME_METRIC_SPACE_XS] = 30;
  // The empty frame is there only to put the width into the context, from which the column
  // function reads it.
  frame([] {}, 800, 600);
  float widths[SERVER_TABLE_WIDTHS];
  server_table_columns(widths, ctx_, &theme_);
  const float base[6] = {130, 180, 112, 88, 110, 96};
  float total = 8 * 30 + 116;
  for (int c = 0; c < 6; c++) {
    EXPECT_FLOAT_EQ(base[c] / 4, widths[c]) << c;
    total += base[c] / 4;
  }
  EXPECT_FLOAT_EQ(116, widths[6]);
  EXPECT_FLOAT_EQ(total, widths[7]);
  // A wide layout with default metrics: W capped at 1600, F = 1600 - 14 - 32 - 116.
  theme_defaults(&theme_);
  // The free width of 1438 over a base of 716 gives a scale of about 2, which is capped at 1.25.
  frame([] {}, 3000, 600);
  server_table_columns(widths, ctx_, &theme_);
  EXPECT_FLOAT_EQ(130 * 1.25f, widths[0]);
  frame([] {}, 1400, 600);
  server_table_columns(widths, ctx_, &theme_);
  // Between the limits the columns scale in proportion: w is 896 and f is 734, so the address
  // column is 180 * 734 / 716, about 184.5.
  const float w = 1400 - 240 - 200 - 64, f = w - 14 - 8 * 4 - 116;
  EXPECT_NEAR(180 * f / 716, widths[1], 0.01);
}

// The text counts the server being checked, the bar only the finished ones. With 2 done it says 3
// of 10 and fills 0.2 of the 260 pixels, which is 52. With none done the fill keeps a minimum of
// 0.04, which is 10.4.
TEST_F(ServerScreens, ActivityLineAndBarFollowTheCheck) {
  loaded_registry();
  row(0, "a", 8001, true);
  panel_->request_busy = 1;
  panel_->background_refresh = 1;
  panel_->request.kind = SERVER_REQUEST_CHECK;
  panel_->check_total = 10;
  struct Case {
    int32_t done_before;
    const char* line;
    float fill;
  };
  const Case cases[] = {
      {2, "Checking your current Ombrix servers' availability (3 of 10)...", 0.2f * 260},
      {0, "Checking your current Ombrix servers' availability (1 of 10)...", 0.04f * 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    panel_->check_done = c.done_before;
    section();
    EXPECT_NE(nullptr, text_in("server_activity", c.line));
    EXPECT_NEAR(c.fill, rect("server_activity_fill").width, 0.01);
    EXPECT_FLOAT_EQ(260, rect("server_activity_bar").width);
  }
  // Without a count the band moves with the request's age.
  panel_->request.kind = SERVER_REQUEST_LIST;
  // 700 is half of the 1400 ms period, so the band has moved half of its 182 pixels of travel,
  // which is 91.
  panel_->request_age = 700;
  section();
  EXPECT_NE(nullptr, text_in("server_activity", "Loading your Ombrix servers..."));
  EXPECT_FALSE(has("server_activity_fill"));
  EXPECT_NEAR(rect("server_activity_bar").x + 91, rect("server_activity_band").x, 0.01);
}

// The header press carries the column index, and both tables use the same operation. Pressing the
// label of the add row queues a field event for slot 23, the address field, instead of a server
// operation.
TEST_F(ServerScreens, SectionPressesQueueTheirOperations) {
  loaded_registry();
  row(0, "a", 8001, true);
  panel_->remove_needs_confirm = 1;
  section();
  expect_server("server_refresh", SERVER_ACTION_RELOAD_AND_CHECK, 0);
  expect_server("server_head_1_3", SERVER_ACTION_HEADER_SORT, 3);
  expect_server("server_head_0_5", SERVER_ACTION_HEADER_SORT, 5);
  expect_server("server_confirm_deselect", SERVER_ACTION_REMOVE_ANYWAY, 0);
  expect_server("server_cancel_deselect", SERVER_ACTION_KEEP_SELECTED, 0);
  expect_server("server_add", SERVER_REQUEST_ADD, 0);
  expect_server("server_discover", SERVER_REQUEST_BROWSE, 0);
  screen_expect_one_event(press("server_add_label"), UI_EVENT_FIELD, 23);
  // While a request runs, the buttons are plain text.
  panel_->request_busy = 1;
  panel_->request.kind = SERVER_REQUEST_SAVE;
  section();
  EXPECT_FALSE(has("server_refresh"));
  EXPECT_FALSE(has("server_add"));
  EXPECT_FALSE(has("server_select_0_0"));
  // The label registers its press whatever request is running, unlike the buttons beside it.
  EXPECT_TRUE(press("server_add_label").size() == 1);
}

// A private server has the OK colour whatever its reachability says, as no one outside is meant to
// reach it. A public one needs reachability 1; with 0 the dot warns.
TEST_F(ServerScreens, RunningPrivateServerHasAnOkDot) {
  struct Case {
    int32_t public_access, reachability;
    int32_t key;
  };
  const Case cases[] = {{0, 0, THEME_COLOUR_OK}, {0, 2, THEME_COLOUR_OK}, {1, 1, THEME_COLOUR_OK},
                        {1, 0, THEME_COLOUR_WARN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.public_access * 10 + c.reachability);
    running(c.public_access, 28000);
    panel_->hosting.reachability = c.reachability;
    control_panel();
    uint32_t fill = 0;
    ASSERT_TRUE(fill_of("hosting_state_dot", &fill));
    EXPECT_EQ(colour(c.key), fill);
  }
}

// 1024 is the lowest port that can be tested. For port 80 the label is still drawn but queues
// nothing, so the text and the press are checked separately.
TEST_F(ServerScreens, RunTestNeedsAPortFrom1024) {
  running(1, 80);
  control_panel();
  EXPECT_TRUE(text_in("hosting_connectivity", "Run test") != nullptr);
  EXPECT_TRUE(press("hosting_connectivity").empty());
  running(1, 1024);
  control_panel();
  expect_server("hosting_connectivity", SERVER_REQUEST_CONNECTIVITY, 0);
  running(0, 1024);  // local access: nothing to test from outside
  control_panel();
  EXPECT_TRUE(press("hosting_connectivity").empty());
}

// Thirteen votes are the threshold: 12 is still pending, 13 is published. A server that is not
// enabled reads No even with 13 votes, and a pending withdrawal overrides 20 votes. The button's
// label follows only the edited wish in edit_flags[2], not the published value.
TEST_F(ServerScreens, PublishedValueFollowsTheConfirmations) {
  running(1, 28000);
  panel_->edit_flags[2] = 1;
  struct Case {
    int32_t votes, enabled, wanted, withdraw;
    const char* value;
  };
  const Case cases[] = {
      {12, 1, 1, 0, "Pending publication"}, {13, 1, 1, 0, "Yes"},  {13, 1, 0, 0, "Withdrawal pending"},
      {13, 0, 1, 0, "No"},                  {0, 1, 0, 0, "No"},    {20, 1, 1, 1, "Withdrawal pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    panel_->hosting_view.directory_votes = c.votes;
    panel_->hosting_view.enabled = c.enabled;
    panel_->hosting_view.reply_withdraw_pending = c.withdraw;
    panel_->edit_flags[2] = c.wanted;
    control_panel();
    EXPECT_TRUE(shows(c.value));
    EXPECT_NE(nullptr, text_in("hosting_advertise", c.wanted ? "Change to no" : "Change to yes"));
  }
}

TEST_F(ServerScreens, ListeningOnNamesTheBindAddress) {
  running(1, 8080);
  panel_->hosting.listening_port = 8080;
  struct Case {
    const char* bind;
    const char* text;
  };
  const Case cases[] = {{"", "port 8080 (all network adapters)"},
                        {"0.0.0.0", "port 8080 (all network adapters)"},
                        {"::", "port 8080 (all network adapters)"},
                        {"192.168.1.5", "port 8080 on 192.168.1.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bind);
    set_text(panel_->hosting_view.bind_address, sizeof panel_->hosting_view.bind_address, c.bind);
    control_panel();
    EXPECT_TRUE(shows(c.text));
  }
  // listening_port still holds 8080 here, so the server state must take precedence over the port.
  panel_->hosting.server_state = HOSTING_STATE_STOPPED;
  control_panel();
  EXPECT_TRUE(shows("Not listening"));
}

// Walks one panel through three situations: not installed, installed with unsaved settings, and a
// request in flight. Each stage changes only some fields, so the later ones depend on what the
// earlier ones set.
TEST_F(ServerScreens, ControlPanelPressesQueueTheirActions) {
  panel_->status_loaded = 1;
  panel_->server_handler_available = 1;
  panel_->access_modes = 3;
  panel_->hosting.server_state = HOSTING_STATE_STOPPED;
  panel_->hosting.component_state = 0;
  panel_->hosting.identity_eligible = 1;
  // A verification text offers both ways round the failed check, installing anyway and accepting
  // the present files; each press only opens its confirmation.
  set_text(panel_->verification_text, sizeof panel_->verification_text, "hash differs");
  set_text(panel_->general_error, sizeof panel_->general_error, "Refresh and retry.");
  control_panel();
  expect_server("hosting_download", SERVER_REQUEST_INSTALL_VERIFIED, 0);
  expect_server("hosting_install_anyway_open", SERVER_ACTION_OPEN_INSTALL_ANYWAY, 0);
  expect_server("hosting_accept_current_open", SERVER_ACTION_OPEN_ACCEPT_CURRENT, 0);
  expect_server("hosting_reload", SERVER_REQUEST_STATUS, 0);
  expect_server("hosting_dismiss_error", SERVER_ACTION_DISMISS_ERROR, 0);
  expect_server("hosting_access", SERVER_ACTION_TOGGLE_ACCESS, 0);
  expect_server("hosting_custom_ip", SERVER_ACTION_CHOOSE_OVERRIDE, 1);
  expect_server("hosting_custom_port", SERVER_ACTION_CUSTOM_PORT, 1);
  expect_server("hosting_advertise", SERVER_ACTION_SET_PUBLISH, 1);
  EXPECT_FALSE(has("hosting_toggle"));  // not installed: Turn on is plain text
  // Choosing a folder is not a server operation, so it arrives as a pick event with its own target
  // number.
  screen_expect_one_event(press("hosting_folder"), UI_EVENT_WALLET_PICK, 11);
  // Installed with a folder typed: Turn on, and the dirty settings' Apply.
  panel_->hosting.component_state = 2;
  panel_->applied_held = 1;
  set_text(panel_->storage_folder_buffer, sizeof panel_->storage_folder_buffer, "/srv/ombrix");
  // The buffer was written directly, not through text_field_set_text, so the field's length has to
  // be set to match.
  panel_->storage_folder_field.length = static_cast<int32_t>(strlen("/srv/ombrix"));
  control_panel();
  expect_server("hosting_toggle", SERVER_REQUEST_START, 0);
  expect_server("hosting_save", SERVER_REQUEST_SAVE, 0);
  EXPECT_FALSE(has("hosting_required_folder"));
  // A user request in flight blocks the panel's buttons; Dismiss stays.
  panel_->request_busy = 1;
  // background_refresh is still 0, which makes this a request of the user and therefore one that
  // blocks.
  panel_->request.kind = SERVER_REQUEST_SAVE;
  control_panel();
  EXPECT_FALSE(has("hosting_reload"));
  EXPECT_TRUE(press("hosting_folder").empty());
  expect_server("hosting_dismiss_error", SERVER_ACTION_DISMISS_ERROR, 0);
  // A background refresh leaves them usable.
  panel_->background_refresh = 1;
  control_panel();
  expect_server("hosting_toggle", SERVER_REQUEST_START, 0);
}

// The install note names the folder as this system writes paths.
TEST_F(ServerScreens, InstallNoteNamesTheServerFolderWithSlashes) {
  panel_->status_loaded = 1;
  panel_->server_handler_available = 1;
  control_panel();
  // A note that wraps is drawn as several texts, so they are joined with blanks before the folder
  // is searched for.
  std::string all;
  for (const UiTestText& t : texts()) all += t.text + " ";
  EXPECT_NE(std::string::npos, all.find("under Client_Data/Server.")) << all;
  EXPECT_EQ(std::string::npos, all.find('\\')) << all;
}

// The flag alone does not open the dialog; there must also be a verification result to override.
TEST_F(ServerScreens, InstallDialogConfirmsOrCancels) {
  panel_->confirm_install_anyway = 1;
  frame([&] { ui_hosting_install_modal(ctx_, view_.get(), &theme_); });
  EXPECT_FALSE(has("hosting_install_modal"));  // nothing offered
  set_text(panel_->verification_text, sizeof panel_->verification_text, "size differs");
  frame([&] { ui_hosting_install_modal(ctx_, view_.get(), &theme_); });
  EXPECT_TRUE(shows("Install unverified server files?"));
  expect_server("hosting_install_anyway_confirm", SERVER_REQUEST_INSTALL_LOCAL, 0);
  expect_server("hosting_install_anyway_cancel", SERVER_ACTION_CLOSE_CONFIRMATIONS, 0);
  // Both confirmations are now set and the accept-current one is shown. The failed file check
  // supplies the reason in the text, although "size differs" is still stored.
  panel_->confirm_accept_current = 1;
  panel_->hosting.component_check_error = 1;
  panel_->request_busy = 1;
  frame([&] { ui_hosting_install_modal(ctx_, view_.get(), &theme_); });
  EXPECT_TRUE(shows("Use current unverified server code?"));
  EXPECT_TRUE(shows("The server programs on this computer could not be verified (the server file check failed). Use "
                    "them anyway? Only do this if you trust where they came from."));
  EXPECT_FALSE(has("hosting_accept_current_confirm"));  // blocked: plain text
  expect_server("hosting_accept_current_cancel", SERVER_ACTION_CLOSE_CONFIRMATIONS, 0);
  // Once the request has ended, the same dialog offers its confirm button again; Cancel was
  // pressable throughout.
  panel_->request_busy = 0;
  frame([&] { ui_hosting_install_modal(ctx_, view_.get(), &theme_); });
  expect_server("hosting_accept_current_confirm", SERVER_REQUEST_ACCEPT_PRESENT, 0);
}

}  // namespace

namespace {

// Texts eight pixels a byte, so that cells and cards are too narrow for them.
class ServerScreensWide : public ServerScreens {
 protected:
  ServerScreensWide() : ServerScreens(ui_test_measure8) {}
  // The texts drawn inside `row` whose left edge lies in the column of
  // header cell `column`.
  std::vector<UiTestText> column_texts(const std::string& row, int32_t column) {
    // Body cells have no ids, so the header cell above gives the horizontal range. Only table 1 is
    // covered. A wrapped text yields one entry for each of its lines.
    const KitBox line = rect(row);
    const KitBox head = rect("server_head_1_" + std::to_string(column));
    std::vector<UiTestText> out;
    for (const UiTestText& t : ui_test_texts(ctx_->render_commands))
      if (t.box.y >= line.y && t.box.y < line.y + line.height && t.box.x >= head.x &&
          t.box.x < head.x + head.width)
        out.push_back(t);
    return out;
  }
};

// At 1440 the scale is 774 / 716, which makes the speed column about 121 wide. The whole text
// needs 26 * 8 = 208 and must break, while "checked 14:05" needs 104 and fits on a line of its
// own.
TEST_F(ServerScreensWide, UnreachableTextWrapsInsideTheSpeedColumn) {
  loaded_registry();
  row(0, "a.down", 8001, true);
  panel_->check_state[0] = 3;
  panel_->check_time[0] = today_at_1405();
  section(1440);
  const KitBox head = rect("server_head_1_2");
  const std::vector<UiTestText> texts = column_texts("server_row_1_0", 2);
  ASSERT_FALSE(texts.empty());
  std::string joined;
  for (const UiTestText& t : texts) {
    EXPECT_LE(t.box.x + t.box.width, head.x + head.width + 0.01f) << t.text;
    EXPECT_EQ(colour(THEME_COLOUR_DANGER_TEXT), t.colour);
    joined += t.text;
  }
  // The lines are joined without a blank, so each half is searched for by itself.
  EXPECT_NE(std::string::npos, joined.find("Unreachable,")) << joined;
  EXPECT_NE(std::string::npos, joined.find("checked 14:05")) << joined;
  EXPECT_GE(texts.size(), 2u);
}

// The column is fed by the row's text `version` and the date column by its number `jurisdiction`.
// The second row reports neither and shows a dash in both. The error in `status` must not appear
// anywhere. At 2400 the columns are wide enough for one line each: the date takes 80 of 120
// pixels.
TEST_F(ServerScreensWide, JurisdictionColumnShowsTheReportedJurisdiction) {
  loaded_registry();
  ServerRow& r = row(0, "a.far", 8001, true);
  r.report_presence = SERVER_REPORT_JURISDICTION;
  r.jurisdiction = 20260214;
  set_text(r.version, sizeof r.version, "IS");
  set_text(r.status, sizeof r.status, "refused");
  ServerRow& bare = row(1, "b.near", 8002, true);
  set_text(bare.status, sizeof bare.status, "refused");
  section(2400);
  const struct {
    const char* row;
    int32_t column;
    const char* text;
  } cells[] = {
      {"server_row_1_0", 4, "IS"},
      {"server_row_1_0", 5, "2026.02.14"},
      {"server_row_1_1", 4, "\xE2\x80\x93"},
      {"server_row_1_1", 5, "\xE2\x80\x93"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(std::string(c.row) + " column " + std::to_string(c.column));
    const std::vector<UiTestText> texts = column_texts(c.row, c.column);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(c.text, texts[0].text);
  }
  EXPECT_FALSE(shows("refused"));
}

// Sorting by the Jurisdiction column orders the rows by the text that
// column shows, both ways, rows without one last; the last error a row
// also carries plays no part.
TEST_F(ServerScreensWide, JurisdictionSortFollowsTheShownJurisdiction) {
  // The error texts are chosen to give another order: sorted by them, c.three with "aa timed out"
  // would come before b.two with "zz refused".
  loaded_registry();
  const struct {
    const char* name;
    const char* shown;
    const char* error;
  } servers[] = {{"a.one", "Norway", ""}, {"b.two", "Chile", "zz refused"}, {"c.three", "", "aa timed out"},
                 {"d.four", "Iceland", "mm reset"}};
  for (int32_t i = 0; i < 4; i++) {
    ServerRow& r = row(i, servers[i].name, 8001 + i, true);
    set_text(r.version, sizeof r.version, servers[i].shown);
    set_text(r.status, sizeof r.status, servers[i].error);
  }
  // The sort key is looked up from the column index, as the header does when it decides where to
  // draw the arrow.
  panel_->sort_column = server_list_column_sort_key(4);
  const struct {
    int32_t descending;
    std::vector<std::string> order;
  } cases[] = {{0, {"Chile", "Iceland", "Norway", "\xE2\x80\x93"}}, {1, {"Norway", "Iceland", "Chile", "\xE2\x80\x93"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descending ? "descending" : "ascending");
    panel_->sort_descending = c.descending;
    section(2400);
    std::vector<std::string> shown;
    for (int32_t pos = 0; pos < 4; pos++) {
      const std::vector<UiTestText> texts = column_texts("server_row_1_" + std::to_string(pos), 4);
      ASSERT_EQ(1u, texts.size()) << pos;
      shown.push_back(texts[0].text);
    }
    EXPECT_EQ(c.order, shown);
  }
}

// The path has 221 bytes, which at eight pixels each would take 1768 pixels, more than the whole
// layout of 1440. The folder box must lie inside the card; for the path itself only the left edge
// is checked.
TEST_F(ServerScreensWide, LongStorageFolderStaysInsideTheStatusCard) {
  running(1, 8080);
  const std::string path = "/home/someone/" + std::string(200, 'd') + "/Server";
  text_field_set_text(&panel_->storage_folder_field, path.c_str());
  frame([&] { ui_server_control_panel(ctx_, view_.get(), &theme_); }, 1440, 3000);
  const KitBox card = rect("hosting_sec_status");
  EXPECT_TRUE(screen_box_inside(rect("hosting_folder"), card));
  const KitBox field = rect("hosting_folder_path");
  EXPECT_GE(field.x, card.x);
  EXPECT_LT(field.x, card.x + card.width);
}

}  // namespace
