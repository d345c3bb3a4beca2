// Kind 1 of the server handler: the registry's live servers as ServerRows,
// brought up to date with what the last directory browse reported of each.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_server.h"
#include "directory/jkx.h"
#include "directory/server_registry_db.h"

namespace {

// Gives 1 for a good connection, -1 for an untested one and 0 for all other states.
int32_t connection_state_of(const RegistryServer& server) {
  if (server.connection_state == REGISTRY_CONNECTION_OK) return 1;
  if (server.connection_state == REGISTRY_CONNECTION_UNTESTED) return -1;
  return 0;
}

// One reported value: when `present`, its bit into the row's presence and
// the value into its field.
template <typename T>
void report_take(ServerRow* row, bool present, uint32_t bit, T* field, T value) {
  // An absent value leaves the row untouched: 0 in a fresh row, or the value an earlier source put
  // there.
  if (!present) return;
  row->report_presence |= bit;
  *field = value;
}

// Copies the values whose presence bits are set.
void latest_reports(uint32_t presence, int64_t present_time, int64_t storage_bytes, int32_t jurisdiction,
                    ServerRow* row) {
  report_take(row, presence & SERVER_REPORT_PRESENT_TIME, SERVER_REPORT_PRESENT_TIME, &row->present_time,
              present_time);
  report_take(row, presence & SERVER_REPORT_STORAGE, SERVER_REPORT_STORAGE, &row->storage_bytes, storage_bytes);
  report_take(row, presence & SERVER_REPORT_JURISDICTION, SERVER_REPORT_JURISDICTION, &row->jurisdiction,
              jurisdiction);
}

void row_fill(const ServerHandlerState* state, const RegistryServer& server, ServerRow* row) {
  const ServerEndpoint& e = server.endpoint;
  // The registry id in decimal, without the "d:" prefix that rows of a directory browse carry.
  snprintf(row->server_key, sizeof row->server_key, "%" PRId64, server.server_id);
  // A node is named by its index, so 7 gives "KALDU07"; the remainder by 100 keeps the number to
  // two digits. A server without an address takes the same branch.
  const bool node = e.kind == ENDPOINT_KIND_NODE;
  if (!node && e.address[0])
    str_copy_bounded(row->name, sizeof row->name, e.address);
  else
    snprintf(row->name, sizeof row->name, "KALDU%02u", (unsigned)(e.node_index % 100));
  str_copy_bounded(row->host, sizeof row->host, e.host);
  str_copy_bounded(row->resolved_address, sizeof row->resolved_address, e.literal);
  row->revision = server.revision;
  row->port = e.port;
  row->second_endpoint_value = server.selected_for_upload ? 1 : 0;  // in use for uploads
  row->connection_state = connection_state_of(server);
  // Asked only of servers with an identity, since the check needs cs_id and key_id.
  row->key_unregistered = !node && e.has_identity && jkx_is_known_unregistered(e.cs_id, e.key_id) ? 1 : 0;
  str_copy_bounded(row->status, sizeof row->status, server.last_error_message);
  // The registry's saved values go in first. latest_reports runs later and overwrites the storage
  // figure when the last browse reported one.
  inproc_server_row_reports(server.reported_present, server.reported_upload_bps, server.reported_download_bps,
                            server.reported_storage_bytes, server.reported_version, row);

  if (node) {
    // The index is checked before it reaches the node table; a node outside the table keeps what
    // it has so far.
    if (e.node_index >= ENDPOINT_NODE_COUNT) return;
    const ServerNodeEntry& n = state->nodes[e.node_index];
    if (!n.known) return;
    if (n.name[0]) str_copy_bounded(row->name, sizeof row->name, n.name);
    latest_reports(n.presence, n.present_time, n.storage_bytes, n.jurisdiction, row);
    return;
  }
  if (!e.has_identity) return;
  uint8_t denomination = 0;
  uint32_t serial = 0;
  if (server_identity_read(e.identity, &denomination, &serial) != RESULT_SUCCESS) return;
  // The first entry with the same coin and a fitting port wins, and the search ends there.
  for (int32_t i = 0; i < state->report_count; i++) {
    const ServerReportEntry& r = state->reports[i];
    if (r.denomination != (int8_t)denomination || r.serial_number != serial) continue;
    // An endpoint without a port accepts a report with any port; one with port 5000 skips a report
    // for 5001.
    if (e.port != 0 && r.port != e.port) continue;
    latest_reports(r.presence, r.present_time, r.storage_bytes, r.jurisdiction, row);
    return;
  }
}

}  // namespace

// Translates registry report bits into row report bits; the registry list and the directory browse
// share it, so both kinds of row are filled alike.
void inproc_server_row_reports(uint32_t registry_present, int64_t upload_bps, int64_t download_bps,
                               int64_t storage_bytes, uint32_t version, ServerRow* row) {
  report_take(row, registry_present & REGISTRY_REPORT_UPLOAD, SERVER_REPORT_UPLOAD, &row->upload_bps, upload_bps);
  report_take(row, registry_present & REGISTRY_REPORT_DOWNLOAD, SERVER_REPORT_DOWNLOAD, &row->download_bps,
              download_bps);
  report_take(row, registry_present & REGISTRY_REPORT_STORAGE, SERVER_REPORT_STORAGE, &row->storage_bytes,
              storage_bytes);
  // The version has no bit in report_presence; an absent one leaves the text as it was, which is
  // empty in a cleared row.
  if (registry_present & REGISTRY_REPORT_VERSION) snprintf(row->version, sizeof row->version, "%u", version);
}

CoreCode inproc_server_list(ServerHandlerState* state, ServerOpReply* reply) {
  RegistryServerList list;
  // Cleared first because the list is also freed when the call fails.
  memset(&list, 0, sizeof list);
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  if (registry_list_servers(false, &list, nullptr, &outcome) != RESULT_SUCCESS) {
    registry_server_list_free(&list);
    return inproc_server_fail(reply, outcome.message[0] ? outcome.message : "The server list could not be read.");
  }
  reply->registry_present = 1;
  reply->registry_section = 1;
  reply->registry_revision = (int32_t)list.registry_revision;
  // Servers beyond CORE_MAX_SERVER_ROWS are left out, and registry_count gives the rows written,
  // not the registry's total.
  int32_t count = list.count < CORE_MAX_SERVER_ROWS ? list.count : CORE_MAX_SERVER_ROWS;
  for (int32_t i = 0; i < count; i++) {
    memset(&reply->registry_rows[i], 0, sizeof reply->registry_rows[i]);
    row_fill(state, list.items[i], &reply->registry_rows[i]);
  }
  reply->registry_count = count;
  // Freed only after the loop, as row_fill reads its text and numbers from the list's items.
  registry_server_list_free(&list);
  return CORE_CODE_DONE;
}
