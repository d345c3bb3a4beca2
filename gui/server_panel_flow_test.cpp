// The server panel over the in-process binding on a scratch data folder and
// the simulated nodes: each request the panel makes runs through the job
// runner into the real server handler, and its reply comes back to the panel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bindings/inproc_test_support.h"
#include "core/transport_slot.h"
#include "directory/server_registry_db.h"
#include "directory/server_test_support.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/server_panel.h"

namespace {

// The clear comes first, so the field holds exactly `text` afterwards and not an insertion into
// what a status reply or an earlier edit put there.
void type_into(TextField* field, const std::string& text) {
  text_field_clear(field);
  text_field_insert(field, text.c_str(), static_cast<int32_t>(text.size()));
}

// Joins the panel to the real job runner. The panel sets `request_wanted`, run() plays the job
// thread, and the reply goes back through server_op_result_apply. No thread is started here, so a
// test decides when each reply arrives.
class ServerPanelFlow : public inproctest::InprocBindingTest {
 protected:
  void SetUp() override {
    InprocBindingTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the set-up would go on over a half-built binding.
    if (HasFatalFailure()) return;
    ASSERT_NE(nullptr, ops_.server_handler);
    panel_.reset(new ServerPanelState());
    server_panel_state_init(panel());
    result_.reset(new JobResult());
  }
  // The order matters to the double: its server part stops before the base tears the binding down,
  // and its exchange part stops after it. The registry is closed ahead of both.
  void TearDown() override {
    registry_close();
    double_.stop_server();
    InprocBindingTest::TearDown();
    double_.stop_exchange();
  }
  ServerPanelState* panel() { return panel_.get(); }

  // Runs the request the panel wants as the job thread would, and hands the
  // result back.
  void run() {
    // Fails when the panel asked for nothing, so a refused action shows up here and not as a stale
    // reply. The flag is cleared as the job side takes the request; the reply stays in `result_`,
    // where a test can still read it after the panel has applied it.
    ASSERT_EQ(1, panel()->request_wanted);
    panel()->request_wanted = 0;
    job_run_server_op(&ops_, &panel()->request, result_.get());
    server_op_result_apply(panel(), &result_->server);
  }
  // Gives the index of the first row on `port`, or -1. Tests look the row up again after each
  // reply that brings a new list, since an index from the old list need not fit the new one.
  int32_t row_with_port(int32_t port) {
    for (int32_t i = 0; i < panel()->registry_count; i++)
      if (panel()->registry_rows[i].port == port) return i;
    return -1;
  }

  std::unique_ptr<ServerPanelState> panel_;
  std::unique_ptr<JobResult> result_;
  server_test::TestContentServer double_;
};

// Follows one server through four requests: list, add, check and select. The test asks for the
// first two itself; the check comes from a tick, and the select comes from applying the check's
// reply.
TEST_F(ServerPanelFlow, AServerAddedByHandIsCheckedAndPutInUse) {
  server_panel_apply(panel(), SERVER_REQUEST_LIST, 0);
  run();
  ASSERT_EQ(1, panel()->list_loaded) << panel()->general_error;
  EXPECT_EQ(1, panel()->registry_available);
  // The list may already hold servers, so the add is measured against this count and not against a
  // fixed number.
  const int32_t listed = panel()->registry_count;

  // The double answers as a server added by hand is reached: key id 1, no node id.
  double_.start(world_.net(), core_transport(), true, nullptr, 1, 0);
  if (HasFatalFailure()) return;
  // The port is the one the double really listens on, and it also serves to find the row later.
  const int32_t port = content_server_port(double_.server);
  type_into(&panel()->add_address_field, inproctest::address_of(double_.coin.serial_number, double_.coin.denomination));
  type_into(&panel()->add_host_field, content_server_address(double_.server));
  type_into(&panel()->add_port_field, std::to_string(port));
  server_panel_apply(panel(), SERVER_REQUEST_ADD, 0);
  ASSERT_EQ(SERVER_REQUEST_ADD, panel()->request.kind) << panel()->add_notice;
  run();
  ASSERT_STREQ("", panel()->add_notice);
  EXPECT_EQ(listed + 1, panel()->registry_count);
  const int32_t row = row_with_port(port);
  ASSERT_GE(row, 0);
  // Adding alone does not put the server in use. The panel remembers its key in `pending_add_key`
  // and points `check_cursor` at its row, and the next tick starts from there.
  EXPECT_EQ(0, server_row_in_use(&panel()->registry_rows[row]));
  EXPECT_STREQ(panel()->registry_rows[row].server_key, panel()->pending_add_key);
  EXPECT_EQ(row, panel()->check_cursor);

  // The check of that server alone, then putting it in use.
  server_panel_tick(panel(), 16);
  // The check runs as a background refresh, though the user's add led to it.
  ASSERT_EQ(SERVER_REQUEST_CHECK, panel()->request.kind);
  EXPECT_EQ(1, panel()->background_refresh);
  run();
  EXPECT_STREQ("", panel()->add_notice);
  // No action was applied between the check and this request: the successful reply made the panel
  // ask for it, with `put_in_use` set to 1.
  ASSERT_EQ(SERVER_REQUEST_SELECT, panel()->request.kind) << panel()->add_notice;
  EXPECT_EQ(1, panel()->request.put_in_use);
  run();
  EXPECT_STREQ("", panel()->general_error);
  const int32_t used = row_with_port(port);
  ASSERT_GE(used, 0);
  EXPECT_EQ(1, server_row_in_use(&panel()->registry_rows[used]));
  EXPECT_EQ(1, panel()->registry_rows[used].connection_state);
  // 2 is the state of a row whose check succeeded; a failed check leaves 3.
  EXPECT_EQ(2, panel()->check_state[used]);
  EXPECT_EQ(0, panel()->request_busy);
  // The cursor is put back to -1 by the tick after the last check, not by the reply.
  server_panel_tick(panel(), 16);
  EXPECT_EQ(-1, panel()->check_cursor);

  // A fresh list reads the same.
  server_panel_apply(panel(), SERVER_REQUEST_LIST, 0);
  run();
  const int32_t again = row_with_port(port);
  ASSERT_GE(again, 0);
  EXPECT_EQ(1, server_row_in_use(&panel()->registry_rows[again]));
}

TEST_F(ServerPanelFlow, TheStatusFillsTheBlockAndASaveSendsTheEdits) {
  server_panel_refresh(panel());
  run();
  ASSERT_EQ(1, panel()->status_loaded) << panel()->general_error;
  // `view` refers to the reply inside `result_`, which the next run() overwrites. Comparisons with
  // the first status therefore have to stand before the save is run.
  const HostingStatusView& view = result_->server.reply.hosting;
  const ServerHostingStatus& h = panel()->hosting;
  EXPECT_EQ(1, panel()->server_handler_available);
  // The second header value is a bit mask of access modes, compared as unsigned to match the
  // panel's field.
  EXPECT_EQ(static_cast<uint32_t>(result_->server.reply.hosting_header_b), panel()->access_modes);
  EXPECT_EQ(view.revision, h.config_id);
  EXPECT_STREQ(view.folder, h.storage_folder);
  EXPECT_EQ(view.port, h.port);
  EXPECT_EQ(view.access, h.public_access);
  EXPECT_EQ(view.status, h.server_state);
  EXPECT_STREQ(view.status_text, h.error_text);
  EXPECT_EQ(view.reported_port, h.listening_port);
  EXPECT_EQ(view.identity_ok, h.identity_eligible);
  EXPECT_EQ(0, h.auto_start_pending);
  EXPECT_EQ(view.autostart, h.flags[0]);
  EXPECT_EQ(view.restart_crash, h.flags[1]);
  EXPECT_EQ(view.advertise, h.flags[2]);
  EXPECT_STREQ(view.service_message, h.last_error);
  EXPECT_EQ(view.external_reachable, h.reachability);
  EXPECT_STREQ(view.public_ip_override, h.public_address_override);
  EXPECT_EQ(view.connectivity_on_start, h.connectivity_test_running);
  EXPECT_EQ(view.random_port, h.detected_port);
  EXPECT_EQ(view.config_exists, h.config_error_present);
  EXPECT_EQ(view.config_valid, h.config_error_ok);
  EXPECT_EQ(view.component.state, h.component_state);
  EXPECT_STREQ(view.component.status, h.install_error);
  EXPECT_EQ(view.component.check_failed, h.component_check_error);
  EXPECT_EQ(1, panel()->fields_loaded);
  EXPECT_STREQ(view.folder, panel()->storage_folder_field.buffer);

  // The edits of a save, in the handler's record.
  const std::string folder = world_.data_root() + "/hosted";
  type_into(&panel()->storage_folder_field, folder);
  type_into(&panel()->port_field, "40555");
  // Picks mode 1 if bit 2 of the mask is set, else mode 0: a mask of 3 gives 1, a mask of 1 gives
  // 0. The save thus asks for a mode the handler has offered.
  panel()->access_mode = (panel()->access_modes & 2u) ? 1 : 0;
  server_panel_apply(panel(), SERVER_ACTION_CHOOSE_OVERRIDE, 1);
  type_into(&panel()->public_address_field, "8.8.4.4");
  panel()->edit_flags[0] = 1;
  panel()->edit_flags[1] = 0;
  panel()->edit_flags[2] = 1;
  server_panel_apply(panel(), SERVER_REQUEST_SAVE, 0);
  ASSERT_EQ(SERVER_REQUEST_SAVE, panel()->request.kind) << panel()->general_error << panel()->folder_error;
  // The record is filled here just to look at it. The run() below sends the panel's own request,
  // so these checks do not alter what the handler gets.
  ServerOpRequest op;
  memset(&op, 0, sizeof op);
  server_op_request_fill(&panel()->request, &op);
  EXPECT_EQ(SERVER_REQUEST_SAVE, op.kind);
  // The save carries the revision of the status its edits were based on.
  EXPECT_EQ(view.revision, op.expected_revision);
  EXPECT_STREQ(folder.c_str(), op.storage_folder);
  EXPECT_EQ(40555, op.hosting_port);
  EXPECT_EQ(panel()->access_mode, op.access);
  EXPECT_STREQ("8.8.4.4", op.public_ip_override);
  EXPECT_EQ(1, op.hosting_value_a);
  EXPECT_EQ(0, op.hosting_value_b);
  EXPECT_EQ(1, op.advertise);
  // A plain save acknowledges no warning, and the texts it has no use for stay empty.
  EXPECT_EQ(0, op.acknowledged);
  EXPECT_STREQ("", op.public_ip_alternate);
  EXPECT_STREQ("", op.hosting_text);

  // The hosting side keeps what was sent, and the panel takes it back.
  run();
  ASSERT_EQ(0, result_->server.status) << result_->server.text;
  // These values come from the save's reply. hosting_panel_is_dirty compares the edits with the
  // last applied status, so 0 at the end means that the fields and the stored settings agree
  // again.
  EXPECT_STREQ(folder.c_str(), panel()->hosting.storage_folder);
  EXPECT_EQ(40555, panel()->hosting.port);
  EXPECT_EQ(op.access, panel()->hosting.public_access);
  EXPECT_STREQ("8.8.4.4", panel()->hosting.public_address_override);
  EXPECT_EQ(0, hosting_panel_is_dirty(panel()));
}

}  // namespace
