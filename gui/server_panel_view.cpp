// What the servers section, the server control panel and the
// abandon-withdrawal modal read while they lay out. Nothing here changes the
// panel.
#include <cstdio>
#include <cstring>

#include "gui/app_state.h"
#include "gui/server_panel.h"

namespace {

// Compares instead of subtracting, so two 64-bit figures far apart cannot overflow.
int32_t sign_of(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// strcmp may return a number of any size; cutting it to -1, 0 or 1 lets the caller multiply it by
// the sort direction.
int32_t sign_of_text(const char* a, const char* b) {
  const int c = strcmp(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The value of a measured sort key, when the row has one.
bool measured_value(const ServerRow* row, int32_t key, int64_t* out) {
  // Each figure counts only when its presence bit is set, so a reported 0 is still a value. *out
  // is filled for the known keys even when the answer is false; read it only after a true.
  const uint32_t f = row->report_presence;
  switch (key) {
    case 3:
      *out = row->upload_bps;
      return (f & SERVER_REPORT_UPLOAD) != 0;
    case 4:
      *out = row->download_bps;
      return (f & SERVER_REPORT_DOWNLOAD) != 0;
    case 5:
      *out = row->storage_bytes;
      return (f & SERVER_REPORT_STORAGE) != 0;
    // Key 7 uses the upload figure only when both speeds were reported. With one of them missing
    // it falls back to present_time, and without that the row has no value.
    case 7:
      if ((f & SERVER_REPORT_UPLOAD) && (f & SERVER_REPORT_DOWNLOAD)) {
        *out = row->upload_bps;
        return true;
      }
      *out = row->present_time;
      return (f & SERVER_REPORT_PRESENT_TIME) != 0;
    case 8:
      *out = row->jurisdiction;
      // A jurisdiction of 0 counts as none, even when the row's bit says it was reported.
      return (f & SERVER_REPORT_JURISDICTION) != 0 && row->jurisdiction != 0;
    default:
      return false;
  }
}

// The base must have no bits set below the prefix length, or the masked comparison in
// hosting_public_ipv4_ok could never match it.
struct Ipv4Block {
  uint32_t base;
  int bits;
};

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// Private, shared, loopback, link-local and documentation ranges.
constexpr Ipv4Block kNotPublic[] = {
    {ip(10, 0, 0, 0), 8},     {ip(127, 0, 0, 0), 8},    {ip(169, 254, 0, 0), 16},  {ip(172, 16, 0, 0), 12},
    {ip(192, 168, 0, 0), 16}, {ip(100, 64, 0, 0), 10},  {ip(192, 0, 0, 0), 24},    {ip(192, 0, 2, 0), 24},
    {ip(198, 18, 0, 0), 15},  {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
};

// Returns a pointer into the given text, not a copy. Text without ": " comes back whole.
const char* after_first_colon(const char* text) {
  const char* colon = strstr(text, ": ");
  return colon ? colon + 2 : text;
}

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

}  // namespace

int32_t server_row_in_use(const ServerRow* row) { return row && row->second_endpoint_value != 0 ? 1 : 0; }

// A negative result puts row_a first. Rows without a value for the column go last in both
// directions, and ties are broken by ascending name.
int32_t server_list_row_compare(const ServerPanelState* panel, const ServerRow* row_a, const ServerRow* row_b) {
  if (!panel || !row_a || !row_b) return 0;
  const int32_t by_name = sign_of_text(row_a->name, row_b->name);
  const int32_t direction = panel->sort_descending ? -1 : 1;
  int32_t result = 0;
  switch (panel->sort_column) {
    case 0:
      return by_name * direction;
    case 1:
      result = sign_of_text(row_a->host, row_b->host);
      break;
    case 2:
      result = sign_of(row_a->connection_state, row_b->connection_state);
      break;
    case 6: {
      // The jurisdiction the table shows is the reported text in `version`.
      const bool has_a = row_a->version[0] != '\0', has_b = row_b->version[0] != '\0';
      // Returned before the direction is applied, so rows without a jurisdiction text stay at the
      // bottom when the order is reversed.
      if (has_a != has_b) return has_a ? -1 : 1;
      if (!has_a) return by_name;
      result = sign_of_text(row_a->version, row_b->version);
      break;
    }
    case 3:
    case 4:
    case 5:
    case 7:
    case 8: {
      int64_t a = 0, b = 0;
      const bool has_a = measured_value(row_a, panel->sort_column, &a);
      const bool has_b = measured_value(row_b, panel->sort_column, &b);
      // As with the jurisdiction text, a missing figure skips the direction and sinks the row.
      if (has_a != has_b) return has_a ? -1 : 1;
      if (!has_a) return by_name;
      result = sign_of(a, b);
      break;
    }
    default:
      return by_name;
  }
  // Only the column's own result is reversed. Descending with uploads 500 and 200, sign_of gives
  // 1, times -1 is -1, so the row with 500 comes first.
  return result != 0 ? result * direction : by_name;
}

// Turns a header's position into the key that server_list_row_compare switches on: header 2 gives
// 7, header 5 gives 8. A position outside 0 to 5 gives -1.
int32_t server_list_column_sort_key(int32_t header) {
  static const int32_t kKeys[6] = {0, 1, 7, 5, 6, 8};
  return header >= 0 && header < 6 ? kKeys[header] : -1;
}

// Directory rows add only to the count of servers not in use, and only when the registry does not
// have them. With 3 registry rows, 1 of them in use, and 4 listed rows, 2 of them known, the
// answers are 1 in use and 2 + 2 = 4 not in use.
int32_t server_list_count_by_use(const ServerPanelState* panel, int32_t in_use) {
  if (!panel) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < panel->registry_count; i++)
    if ((server_row_in_use(&panel->registry_rows[i]) != 0) == (in_use != 0)) count++;
  if (in_use) return count;
  for (int32_t d = 0; d < panel->directory_count; d++) {
    const ServerRow& listed = panel->directory_rows[d];
    bool known = false;
    // A listed server is known when both name and port match; the same name on another port counts
    // as a different server.
    for (int32_t i = 0; i < panel->registry_count && !known; i++)
      known = strcmp(panel->registry_rows[i].name, listed.name) == 0 && panel->registry_rows[i].port == listed.port;
    if (!known) count++;
  }
  return count;
}

int32_t hosting_public_ipv4_ok(const char* text) {
  if (!text) return 0;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // sscanf alone is too lenient: it also takes leading blanks, signs, leading zeros and trailing
  // text. The comparison below deals with those.
  if (sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  char back[32];
  snprintf(back, sizeof back, "%u.%u.%u.%u", a, b, c, d);
  if (strcmp(back, text) != 0) return 0;
  // Has to come before ip(), which does not mask its octets. A first octet of 0, or from 224 up
  // (multicast and reserved), is no host address.
  if (a < 1 || a > 223 || b > 255 || c > 255 || d > 255) return 0;
  const uint32_t address = ip(a, b, c, d);
  for (const Ipv4Block& block : kNotPublic) {
    const uint32_t mask = ~0u << (32 - block.bits);
    if ((address & mask) == block.base) return 0;
  }
  return 1;
}

// Returns one bit per failed requirement, so several can be shown at once. A result of 0 means no
// complaint, which is also the answer for a null panel.
int32_t hosting_panel_check(const ServerPanelState* panel) {
  if (!panel) return 0;
  int32_t bits = 0;
  if (!panel->storage_folder_field.buffer || !panel->storage_folder_field.buffer[0]) bits |= HOSTING_CHECK_FOLDER;
  if (!parse_port_text(panel->port_field.buffer, 1, 65535, nullptr)) bits |= HOSTING_CHECK_PORT;
  if (!panel->hosting.identity_eligible) bits |= HOSTING_CHECK_IDENTITY;
  const char* address = panel->public_address_field.buffer ? panel->public_address_field.buffer : "";
  // An empty address is a fault only when the override is chosen, but a typed one must pass the
  // check either way.
  if (panel->override_chosen && !address[0]) bits |= HOSTING_CHECK_ADDRESS;
  if (address[0] && !hosting_public_ipv4_ok(address)) bits |= HOSTING_CHECK_ADDRESS;
  return bits;
}

// Fixed sentences are gathered in `text` and copied at the end; those holding a port, a percentage
// or an error are printed straight into `out` and returned at once. Text too long for the buffer
// is cut.
const char* hosting_status_text(const ServerPanelState* panel, char* out, size_t size) {
  if (!out || size == 0) return out;
  const char* text = "Checking status...";
  if (!panel || !panel->status_loaded || !panel->server_handler_available) {
    snprintf(out, size, "%s", text);
    return out;
  }
  const ServerHostingStatus& h = panel->hosting;
  const bool installed = h.component_state == 2 || h.component_state == 3;
  switch (h.server_state) {
    case HOSTING_STATE_RUNNING: {
      const bool testing = h.connectivity_test_running || panel->pending_check ||
                           (panel->request_busy && panel->request.kind == SERVER_REQUEST_CONNECTIVITY);
      // The order matters: private hosting hides any test, and a running test hides the previous
      // reachability result. A reachability other than 0 or 1 reads as not confirmed.
      if (h.public_access == 0) text = "Running - private (not open to the internet)";
      else if (testing)
        text = "Running - checking internet access...";
      else if (h.reachability == 1)
        text = "Running - reachable from the internet";
      else if (h.reachability == 0) {
        // The port actually listened on is preferred; the configured one stands in while that is
        // not known.
        const int port = h.listening_port > 0 ? h.listening_port : h.port;
        snprintf(out, size, "Running - not reachable from the internet: forward TCP port %d on your router", port);
        return out;
      } else
        text = "Running - internet access not confirmed yet";
      break;
    }
    case HOSTING_STATE_STARTING:
      text = "Starting...";
      break;
    case HOSTING_STATE_STOPPING:
      text = "Stopping...";
      break;
    case HOSTING_STATE_FAILED: {
      // The error may outlive its cause: once the components are installed and their check reports
      // no error, the panel says ready instead of repeating the old failure.
      if (strstr(h.last_error, "Restart failed: Server components are unverified") && installed &&
          !h.component_check_error) {
        text = h.auto_start_pending ? "Server files ready - retrying automatic start..." : "Off - ready to turn on";
        break;
      }
      const char* error = h.last_error[0] ? h.last_error : "server failed";
      const char* button = "Turn on to retry";
      // "Restart failed: Download stopped" is shown as "Download stopped", and the word Download
      // then changes the advice to "Download again". Errors without these prefixes are shown whole
      // and keep "Turn on to retry".
      if (starts_with(h.last_error, "Restart failed: ") || starts_with(h.last_error, "Restart deferred: ")) {
        error = after_first_colon(h.last_error);
        if (strstr(error, "Download")) button = "Download again";
      }
      snprintf(out, size, "Stopped with an error: %s - click %s", error, button);
      return out;
    }
    default:
      // Problems with the server files come before the on/off wording. For the last lines, a
      // folder either typed in the field or reported by the status is enough to be ready.
      if (h.component_check_error) text = "Can't check the server files - click Download again";
      else if (h.component_state == 1) {
        snprintf(out, size, "Installing... %d%%", static_cast<int>(h.install_percent));
        return out;
      } else if (h.component_state == 4) {
        const char* error = "server files could not be installed";
        // The sentence below already opens with these words, so they are dropped to avoid saying
        // them twice.
        if (starts_with(h.install_error, "Install failed: ")) error = h.install_error + strlen("Install failed: ");
        else if (h.install_error[0])
          error = h.install_error;
        snprintf(out, size, "Install failed: %s - click Download again", error);
        return out;
      } else if (h.component_state == 0)
        text = "Not installed - click Download server";
      else if (h.server_state != HOSTING_STATE_STOPPED)
        text = "Checking status...";
      else if ((panel->storage_folder_field.buffer && panel->storage_folder_field.buffer[0]) || h.storage_folder[0])
        text = "Off - ready to turn on";
      else
        text = "Off - enter a storage folder to turn on";
      break;
  }
  snprintf(out, size, "%s", text);
  return out;
}

// Null means there is nothing to show. Both counters are optional and are zeroed first, so an
// early return leaves no stale progress.
const char* server_list_working_text(const ServerPanelState* panel, int32_t* done, int32_t* total) {
  if (done) *done = 0;
  if (total) *total = 0;
  if (!panel || !panel->request_busy) return nullptr;
  const ServerRequest& r = panel->request;
  switch (r.kind) {
    case SERVER_REQUEST_LIST:
      return panel->reload_before_check ? "Reloading your Ombrix servers before checking them"
                                        : "Loading your Ombrix servers";
    case SERVER_REQUEST_ADD:
      return "Adding the server and looking up its address";
    case SERVER_REQUEST_SELECT:
      return r.put_in_use ? "Putting the server in use" : "Removing the server from use";
    case SERVER_REQUEST_CHECK: {
      const int32_t all = panel->check_total;
      // Shows the server being checked, not the number finished: 2 done of 5 gives 3. After the
      // last one, 5 done would give 6, so it is held at 5.
      int32_t at = panel->check_done + 1;
      if (at > all) at = all;
      if (total) *total = all;
      if (all >= 2) {
        if (done) *done = at;
        return "Checking your current Ombrix servers' availability";
      }
      if (done) *done = all == 1 ? at : 0;
      return "Checking the Ombrix server's availability";
    }
    case SERVER_REQUEST_BROWSE:
      return "Loading the private servers listed on the HYL";
    case SERVER_REQUEST_ADD_LISTED:
      return "Adding the server from the HYL";
    case 0:
      return nullptr;
    default:
      // Only kinds without a case of their own are silenced by a background refresh.
      return panel->background_refresh ? nullptr : "Working";
  }
}

// Null means no message is needed: at least one selected withdrawal has no coin present. The
// earlier tests are ordered so that a running abandon outranks everything, and the count is not
// read until the records are loaded.
const char* abandon_withdrawal_status_text(const ServerPanelState* panel) {
  if (!panel) return "Unavailable.";
  const AbandonWithdrawalState& a = panel->abandon;
  if (a.abandoning) return "Abandoning...";
  if (!a.loaded) return a.read_error ? "The withdrawal records could not be read." : "Reading the withdrawal records...";
  if (a.maintenance) return "An update or migration is in progress. Try again when it has finished.";
  if (a.count <= 0) return "Nothing to abandon: there are no pending withdrawals.";
  // Bounded by the array size as well, since the count may be larger than the rows held. A
  // selected row whose coin is present does not count.
  for (int32_t i = 0; i < a.count && i < ABANDON_WITHDRAWALS_MAX; i++)
    if (a.selected[i] && !a.coin_present[i]) return nullptr;
  return "Select at least one identity whose coin is permanently lost.";
}

// Gives 0 unless a loaded status says the server is running on a port from 1 to 65535. Unlike
// hosting_status_text, it never falls back to the configured port.
int32_t server_panel_listening_port(const ServerPanelState* panel) {
  if (!panel || !panel->status_loaded || !panel->server_handler_available) return 0;
  const ServerHostingStatus& h = panel->hosting;
  if (h.server_state != HOSTING_STATE_RUNNING || h.listening_port < 1 || h.listening_port > 65535) return 0;
  return h.listening_port;
}
