/*
 * Keeps track of which provider holds each stripe of a message, estimates what removing a provider
 * would cost, and brings directory reports, discovered servers and the node list into the servers
 * table. Writers share one path: check the arguments, take RegistryLock, begin a transaction,
 * write rows, bump a revision and commit, with a rollback when a step they depend on fails.
 * Placement rows have a revision of their own, which a removal assessment hands out with its
 * counts, while changes to servers bump the registry revision. Choosing upload endpoints only
 * reads the server list.
 */
#include "directory/stripe_placement.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>

#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"
#include "directory/server_registry.h"

namespace {

constexpr const char* kNotOpen = "The server registry is not open.";
// The text an assessment starts with. It stays in place when the counting fails, so the caller
// still has a warning to show.
constexpr const char* kUnchecked =
    "The effect on your existing messages has not been checked. Removing this server may make some messages "
    "unrecoverable.";
constexpr const char* kReportsNotSaved = "Could not save directory reports; previous values retained.";
constexpr const char* kCannotBegin = "Could not start a registry transaction.";

// On disk: the placement table, made on first use.
constexpr const char* kCreatePlacement =
    "CREATE TABLE IF NOT EXISTS placement(message BLOB NOT NULL,file_type INTEGER NOT NULL,stripe INTEGER NOT "
    "NULL,provider BLOB NOT NULL,present INTEGER NOT NULL,PRIMARY KEY(message,file_type,stripe));";

// Runs before registry_begin in the writers, so a rollback of the rows does not undo the table.
// The assessment calls it too, so a registry with no placements yet counts zero instead of failing
// on a missing table. The primary key allows one provider per stripe of a message and file type.
bool ensure_placement_table() OMBRIX_REQUIRES(registry_mutex()) {
  RegistryStatement s(kCreatePlacement);
  return s.step_done();
}

// Lock held: writes one stripe row per endpoint, all or none.
// Lock held, write unit open: bumps the placement revision when `changed`
// and commits. RESULT_FILE_ERROR when the bump fails, RESULT_ERROR when the
// commit does (rolled back either way).
CoreResult finish_placement_change(bool changed) OMBRIX_REQUIRES(registry_mutex()) {
  // The bump belongs to the same transaction as the rows, so the revision and the rows it
  // describes are saved or dropped together.
  if (changed && registry_bump_meta(REGISTRY_META_PLACEMENT_REVISION, nullptr) != RESULT_SUCCESS) {
    registry_rollback();
    return RESULT_FILE_ERROR;
  }
  if (registry_commit() != RESULT_SUCCESS) {
    registry_rollback();
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// Stripe numbers are the positions in `endpoints`: the entry at index 2 becomes stripe 2, with
// present[2] as its flag. Rows with numbers at or above `count` from an earlier call are not
// touched.
CoreResult placement_record(const uint8_t* message, uint8_t file_type, const ServerEndpoint* endpoints,
                            const uint8_t* present, int count, bool replace) {
  if (!message || !endpoints || !present || count < PLACEMENT_MIN_STRIPES || count > PLACEMENT_MAX_STRIPES) {
    return RESULT_INVALID_PARAM;
  }
  // The keys are built and compared before the lock is taken, so bad input costs no transaction.
  // Two stripes on one provider are refused, because losing that provider would then lose both.
  uint8_t keys[PLACEMENT_MAX_STRIPES][PLACEMENT_PROVIDER_KEY_SIZE];
  for (int j = 0; j < count; j++) {
    if (registry_provider_key(&endpoints[j], keys[j]) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
    for (int k = 0; k < j; k++) {
      if (memcmp(keys[j], keys[k], PLACEMENT_PROVIDER_KEY_SIZE) == 0) return RESULT_INVALID_PARAM;
    }
  }
  RegistryLock lock;
  if (!registry_db()) return RESULT_INVALID_PARAM;
  if (!ensure_placement_table() || registry_begin() != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  {
    // A stripe recorded on another provider changes no row: it stays where it
    // is unless `replace` is set and its recorded copy is not present.
    RegistryStatement s(
        "INSERT INTO placement(message,file_type,stripe,provider,present) VALUES(?1,?2,?3,?4,?5) "
        "ON CONFLICT(message,file_type,stripe) DO UPDATE SET present=excluded.present,provider=excluded.provider "
        "WHERE provider=excluded.provider OR (?6=1 AND placement.present=0)");
    // One prepared statement serves every stripe; the reset makes it ready for the next set of
    // values.
    for (int j = 0; j < count; j++) {
      s.reset();
      s.bind_blob(1, message, PLACEMENT_MESSAGE_GUID_SIZE);
      s.bind_int(2, file_type);
      s.bind_int(3, j);
      s.bind_blob(4, keys[j], PLACEMENT_PROVIDER_KEY_SIZE);
      s.bind_int(5, present[j] ? 1 : 0);
      s.bind_int(6, replace ? 1 : 0);
      // A conflict whose WHERE clause is false ends without an error but changes 0 rows, so the
      // change count has to be tested as well. Example: stripe 2 is recorded on A with present=1
      // and the call names B. Even with `replace` the row stays, the count is 0, and stripes 0 and
      // 1 written just before are rolled back too. With present=0 and `replace` set, the row moves
      // to B and counts as 1. Repeating the same provider also counts as 1, so a repeated call
      // succeeds.
      if (!s.step_done() || registry_changes() != 1) {
        registry_rollback();
        return RESULT_FILE_ERROR;
      }
    }
  }
  return finish_placement_change(true);
}

// Lock held: stores one report on the live row it names, checked against
// the endpoint's profile, key id and node id; a row that no longer matches
// is left alone.
bool update_reports(int64_t server_id, const ServerEndpoint* endpoint, const DirectoryReport* r)
    OMBRIX_REQUIRES(registry_mutex()) {
  // Values whose mask bit is clear are stored as 0, and reported_present keeps the mask, so a
  // reader can tell "not reported" from a reported 0. The jurisdiction text is stored whatever the
  // mask says.
  const uint32_t m = r->present_mask;
  RegistryStatement s(
      "UPDATE servers SET reported_present=?1,reported_upload_bps=?2,reported_download_bps=?3,"
      "reported_storage_bytes=?4,reported_jurisdiction=?5,reported_at=?6,reported_version=?11 "
      "WHERE server_id=?7 AND retired=0 AND profile=?8 AND key_id=?9 AND node_id=?10");
  s.bind_int(1, m);
  s.bind_int(2, (m & REGISTRY_REPORT_UPLOAD) ? r->upload_bps : 0);
  s.bind_int(3, (m & REGISTRY_REPORT_DOWNLOAD) ? r->download_bps : 0);
  s.bind_int(4, (m & REGISTRY_REPORT_STORAGE) ? r->storage_bytes : 0);
  s.bind_text(5, r->jurisdiction);
  s.bind_int(6, registry_now());
  s.bind_int(7, server_id);
  s.bind_int(8, endpoint->profile);
  s.bind_int(9, endpoint->key_id);
  s.bind_int(10, endpoint->node_id);
  s.bind_int(11, (m & REGISTRY_REPORT_VERSION) ? r->version : 0);
  // True means the statement ran, not that a row matched. When the key id or node id differs from
  // the row, nothing is written and the caller still sees success.
  return s.step_done();
}

// Looks for the terminator inside the array's own size, so text from a directory can be handled as
// a C string later without reading past the field.
bool terminated_within(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

bool directory_endpoint_valid(const ServerEndpoint* e) {
  return e->kind == ENDPOINT_KIND_SERVER && terminated_within(e->address, sizeof e->address) &&
         terminated_within(e->host, sizeof e->host);
}

// Adds or refreshes a server the directory reported.
CoreResult import_discovered(const ServerEndpoint* discovered, const DirectoryReport* report, RegistryServer* out,
                             RegistryOutcome* outcome) {
  // Checks that need neither the network nor the database come first. The node id must lie between
  // 0 and ENDPOINT_NODE_COUNT - 1.
  if (!directory_endpoint_valid(discovered) || discovered->profile != ENDPOINT_PROFILE_SERVER ||
      discovered->node_id > ENDPOINT_NODE_COUNT - 1) {
    registry_outcome_set(outcome, REGISTRY_REASON_UNSUPPORTED_ENDPOINT, REGISTRY_FIELD_KIND, 0,
                         "Unsupported discovered endpoint.");
    return RESULT_INVALID_PARAM;
  }
  CoreResult rc = registry_check_port_number(discovered->port, outcome);
  if (rc == RESULT_SUCCESS) rc = registry_check_host(discovered->host, outcome);
  if (rc != RESULT_SUCCESS) return rc;

  ServerEndpoint e;
  char message[REGISTRY_MESSAGE_SIZE];
  // The endpoint is built again from the address, host and port, and both identity forms must
  // equal the ones the directory sent. An entry whose address says one server and whose identity
  // says another is refused as a conflict.
  if (endpoint_init_server(&e, discovered->address, discovered->host, discovered->port, message, sizeof message) !=
          RESULT_SUCCESS ||
      !e.has_identity || memcmp(e.identity, discovered->identity, SERVER_IDENTITY_SIZE) != 0 ||
      memcmp(e.cs_id, discovered->cs_id, SERVER_IDENTITY_FORM16_SIZE) != 0) {
    registry_outcome_set(outcome, REGISTRY_REASON_CONFLICT, REGISTRY_FIELD_ADDRESS, 0, "Invalid discovered identity.");
    return RESULT_INVALID_PARAM;
  }
  // These fields are not among the inputs to endpoint_init_server, so they are copied by hand.
  // update_reports later matches the row on key_id and node_id, so they must be set before it
  // runs.
  e.key_id = discovered->key_id;
  e.node_id = discovered->node_id;
  e.source = ENDPOINT_SOURCE_DIRECTORY;

  char literal[ENDPOINT_LITERAL_SIZE];
  // Resolving happens before the lock is taken, so a slow lookup does not keep other registry
  // users waiting.
  rc = registry_resolve_host(e.host, e.port, literal, sizeof literal, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  if (endpoint_set_resolved_address(&e, literal) != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, 0,
                         "The resolved address could not be stored.");
    return RESULT_NETWORK_ERROR;
  }

  RegistryLock lock;
  // registry_add_discovered tested for an open registry before the host was resolved. The registry
  // may have been closed since then, so the test is repeated under the lock.
  if (!registry_db()) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  int64_t existing = 0;
  if (registry_find_server(&e, &existing) != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "Could not read the registry.");
    return RESULT_ERROR;
  }
  // A server already listed keeps its row: only the report columns can change, and only when a
  // report was given. Without one nothing is written and no revision moves; the stored server is
  // just read into `out`.
  if (existing != 0) {
    const uint64_t id = static_cast<uint64_t>(existing);
    if (report) {
      if (registry_begin() != RESULT_SUCCESS) {
        registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, id, "Could not save the directory report.");
        return RESULT_ERROR;
      }
      if (!update_reports(existing, &e, report) || registry_bump_revision(nullptr) != RESULT_SUCCESS ||
          registry_commit() != RESULT_SUCCESS) {
        registry_rollback();
        registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, id, "Could not save the directory report.");
        return RESULT_FILE_ERROR;
      }
    }
    if (registry_server_get(existing, out, nullptr) != RESULT_SUCCESS) {
      registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, id, "Could not read the existing server.");
      return RESULT_ERROR;
    }
    return RESULT_SUCCESS;
  }
  if (registry_begin() != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "%s", kCannotBegin);
    return RESULT_ERROR;
  }
  int64_t id = 0;
  // The new row, its report and the revision bump form one transaction, so a server whose report
  // cannot be stored is not added either. The insert has to come before update_reports, which
  // needs the new id.
  if (registry_server_insert(&e, false, registry_now(), &id) != RESULT_SUCCESS ||
      (report && !update_reports(id, &e, report)) || registry_bump_revision(nullptr) != RESULT_SUCCESS ||
      registry_commit() != RESULT_SUCCESS) {
    registry_rollback();
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "The imported server could not be saved.");
    return RESULT_ERROR;
  }
  // The commit is already done here. An error from this read means the server could not be
  // returned, not that it was not added.
  if (registry_server_get(id, out, nullptr) != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "The imported server could not be read back.");
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

}  // namespace

// ---- helpers -------------------------------------------------------------

CoreResult registry_provider_key(const ServerEndpoint* endpoint, uint8_t out[PLACEMENT_PROVIDER_KEY_SIZE]) {
  EndpointTarget target;
  if (!out || endpoint_target_get(endpoint, &target) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  // The whole key is cleared first because keys are compared as full blobs, both by memcmp and in
  // SQL. A node fills only two bytes: node 7 gives its kind, then 7, then zeros. Without the
  // clearing, leftover bytes would make one provider look like two.
  memset(out, 0, PLACEMENT_PROVIDER_KEY_SIZE);
  out[0] = static_cast<uint8_t>(target.kind);
  if (target.kind == ENDPOINT_KIND_NODE) {
    out[1] = target.node_index;
  } else {
    memcpy(out + 1, target.identity, SERVER_IDENTITY_SIZE);
  }
  return RESULT_SUCCESS;
}

// The counts start at -1, which a real count cannot be, so "not checked" stays distinct from "no
// messages affected".
void registry_removal_assessment_init(RemovalAssessment* assessment) {
  if (!assessment) return;
  memset(assessment, 0, sizeof *assessment);
  assessment->tracked = -1;
  assessment->with_unavailable = -1;
  str_copy_trunc(assessment->message, kUnchecked, sizeof assessment->message);
}

bool registry_directory_report_valid(const DirectoryReport* report) {
  // A mask above REGISTRY_REPORT_ALL is refused. Numbers are tested only where their bit is set,
  // since update_reports stores 0 for the others; the jurisdiction must be terminated in any case,
  // because it is always stored.
  if (!report || report->present_mask > REGISTRY_REPORT_ALL) return false;
  const uint32_t m = report->present_mask;
  if ((m & REGISTRY_REPORT_UPLOAD) && report->upload_bps < 0) return false;
  if ((m & REGISTRY_REPORT_DOWNLOAD) && report->download_bps < 0) return false;
  if ((m & REGISTRY_REPORT_STORAGE) && report->storage_bytes < 0) return false;
  return terminated_within(report->jurisdiction, sizeof report->jurisdiction);
}

// ---- placement -----------------------------------------------------------

CoreResult registry_placement_add_absent(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                         const ServerEndpoint* endpoints, const uint8_t* present, int count) {
  // Both add functions store the `present` flags as given. They differ in one thing: this one
  // never moves a stripe to another provider, so naming a new provider for a recorded stripe fails
  // the whole call.
  return placement_record(message, file_type, endpoints, present, count, false);
}

CoreResult registry_placement_add_present(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                          const ServerEndpoint* endpoints, const uint8_t* present, int count) {
  // Here a stripe may move to a new provider, provided its recorded copy is marked not present.
  return placement_record(message, file_type, endpoints, present, count, true);
}

CoreResult registry_placement_set_present(const uint8_t message[PLACEMENT_MESSAGE_GUID_SIZE], uint8_t file_type,
                                          const ServerEndpoint* endpoint, bool present) {
  uint8_t key[PLACEMENT_PROVIDER_KEY_SIZE];
  if (!message || registry_provider_key(endpoint, key) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  RegistryLock lock;
  if (!registry_db()) return RESULT_INVALID_PARAM;
  if (!ensure_placement_table() || registry_begin() != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  bool changed = false;
  {
    // The last condition leaves out rows that already hold the value, so the change count shows
    // whether anything really changed. Setting the same flag twice, or naming a provider with no
    // stripe of this message, succeeds without bumping the placement revision.
    RegistryStatement s(
        "UPDATE placement SET present=?1 WHERE message=?2 AND file_type=?3 AND provider=?4 AND present<>?1");
    s.bind_int(1, present ? 1 : 0);
    s.bind_blob(2, message, PLACEMENT_MESSAGE_GUID_SIZE);
    s.bind_int(3, file_type);
    s.bind_blob(4, key, PLACEMENT_PROVIDER_KEY_SIZE);
    if (!s.step_done()) {
      registry_rollback();
      return RESULT_FILE_ERROR;
    }
    changed = registry_changes() > 0;
  }
  return finish_placement_change(changed);
}

// ---- removal assessment --------------------------------------------------

CoreResult registry_removal_assessment(const ServerEndpoint* endpoint, RemovalAssessment* out) {
  // Takes no lock itself; registry_assess_removal calls it with the lock held, so the revision and
  // the counts describe the same state. `out` gets its results only after every read has worked.
  if (!out) return RESULT_FILE_ERROR;
  registry_removal_assessment_init(out);
  uint8_t key[PLACEMENT_PROVIDER_KEY_SIZE];
  if (registry_provider_key(endpoint, key) != RESULT_SUCCESS || !registry_db() || !ensure_placement_table()) {
    return RESULT_FILE_ERROR;
  }
  int64_t revision = 0;
  if (registry_meta_get(REGISTRY_META_PLACEMENT_REVISION, &revision, 0) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  // The first count is the messages with a stripe on this provider, the second those where another
  // provider's stripe of the same file type is already absent. Example: one message has stripes on
  // A (present), B (absent) and C (present). Assessing A gives 1 and 1. Assessing B gives 1 and 0,
  // because B's own missing stripe is not "elsewhere". DISTINCT counts a message once even if
  // several file types match.
  RegistryStatement s(
      "SELECT COUNT(DISTINCT a.message),COUNT(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM placement b WHERE "
      "b.message=a.message AND b.file_type=a.file_type AND b.provider<>a.provider AND b.present=0) THEN a.message "
      "END) FROM placement a WHERE a.provider=?1");
  s.bind_blob(1, key, PLACEMENT_PROVIDER_KEY_SIZE);
  if (s.step() != SQLITE_ROW) return RESULT_FILE_ERROR;
  const int64_t tracked = sqlite3_column_int64(s.stmt, 0);
  const int64_t with_unavailable = sqlite3_column_int64(s.stmt, 1);
  out->placement_revision = revision;
  out->tracked = tracked;
  out->with_unavailable = with_unavailable;
  out->level = with_unavailable > 0 ? REMOVAL_LEVEL_UNAVAILABLE_ELSEWHERE : REMOVAL_LEVEL_NONE;
  snprintf(out->message, sizeof out->message,
           "%lld tracked message(s) use this provider; %lld already have an unavailable stripe elsewhere. Removing "
           "this provider may make those messages unrecoverable. Older messages may not be inventoried.",
           static_cast<long long>(tracked), static_cast<long long>(with_unavailable));
  return RESULT_SUCCESS;
}

CoreResult registry_assess_removal(int64_t server_id, RemovalAssessment* out, RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (!out) return RESULT_INVALID_PARAM;
  registry_removal_assessment_init(out);
  RegistryLock lock;
  if (!registry_db()) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  RegistryServer server;
  bool retired = false;
  CoreResult rc = registry_server_get(server_id, &server, &retired);
  // A retired row still exists in the table, so it is reported the same way as a missing one.
  if (rc == RESULT_NOT_FOUND || (rc == RESULT_SUCCESS && retired)) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_LISTED, 0, 0, "That server is no longer in your list.");
    return RESULT_NOT_FOUND;
  }
  if (rc != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  return registry_removal_assessment(&server.endpoint, out);
}

// ---- directory reports ---------------------------------------------------

CoreResult registry_save_directory_reports(const ServerEndpoint* endpoints, const DirectoryReport* reports, int count,
                                           RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (count < 0 || (count > 0 && (!endpoints || !reports))) return RESULT_INVALID_PARAM;
  // The whole batch is checked before anything is written, so one bad entry rejects all of them.
  for (int i = 0; i < count; i++) {
    if (!registry_directory_report_valid(&reports[i]) || !directory_endpoint_valid(&endpoints[i])) {
      registry_outcome_set(outcome, REGISTRY_REASON_BAD_REQUEST, 0, 0, "The directory reports are not valid.");
      return RESULT_INVALID_PARAM;
    }
  }
  auto not_saved = [&]() {
    registry_mutex().assert_held();  // called under the lock below
    registry_rollback();
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "%s", kReportsNotSaved);
    return RESULT_FILE_ERROR;
  };
  RegistryLock lock;
  if (!registry_db() || registry_begin() != RESULT_SUCCESS) return not_saved();
  for (int i = 0; i < count; i++) {
    int64_t id = 0;
    if (registry_find_server(&endpoints[i], &id) != RESULT_SUCCESS) return not_saved();
    // An id of 0 means the server is not in the registry. Its report is skipped, not treated as an
    // error, and no server is added here. A failed write undoes the reports already stored in this
    // batch.
    if (id != 0 && !update_reports(id, &endpoints[i], &reports[i])) return not_saved();
  }
  if (registry_bump_revision(nullptr) != RESULT_SUCCESS || registry_commit() != RESULT_SUCCESS) return not_saved();
  return RESULT_SUCCESS;
}

CoreResult registry_add_discovered(const ServerEndpoint* discovered, const DirectoryReport* report, RegistryServer* out,
                                   RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (!discovered || !out) return RESULT_INVALID_PARAM;
  if (report && !registry_directory_report_valid(report)) {
    registry_outcome_set(outcome, REGISTRY_REASON_BAD_REQUEST, 0, 0, "The directory report is not valid.");
    return RESULT_INVALID_PARAM;
  }
  // Cleared before the remaining steps, so a later failure does not leave the caller's old data in
  // `out`.
  memset(out, 0, sizeof *out);
  if (!registry_is_open()) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  return import_discovered(discovered, report, out, outcome);
}

CoreResult registry_add_discovered_no_report(const ServerEndpoint* discovered, RegistryServer* out,
                                             RegistryOutcome* outcome) {
  return registry_add_discovered(discovered, nullptr, out, outcome);
}

// ---- node list -----------------------------------------------------------

CoreResult registry_refresh_topology(const ServerEndpoint* nodes, int count, int* inserted_out, int* updated_out,
                                     RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (inserted_out) *inserted_out = 0;
  if (updated_out) *updated_out = 0;
  if (!nodes || count <= 0) return RESULT_INVALID_PARAM;
  RegistryLock lock;
  if (!registry_db()) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  if (registry_begin() != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "%s", kCannotBegin);
    return RESULT_ERROR;
  }
  const int64_t now = registry_now();
  int inserted = 0;
  int updated = 0;
  for (int i = 0; i < count; i++) {
    const ServerEndpoint* n = &nodes[i];
    // Unusable entries are passed over, so one bad node does not stop the refresh of the others.
    if (n->kind != ENDPOINT_KIND_NODE || n->node_index >= ENDPOINT_NODE_COUNT || n->port == 0) continue;
    bool has_row = false;
    int64_t server_id = 0;
    int64_t source = 0;
    {
      RegistryStatement s("SELECT server_id,source FROM servers WHERE retired=0 AND kind=?1 AND kaldu_index=?2");
      s.bind_int(1, ENDPOINT_KIND_NODE);
      s.bind_int(2, n->node_index);
      if (s.step() == SQLITE_ROW) {
        has_row = true;
        server_id = sqlite3_column_int64(s.stmt, 0);
        source = sqlite3_column_int64(s.stmt, 1);
      }
    }
    if (has_row) {
      // An address the user entered wins over the node list.
      if (source == ENDPOINT_SOURCE_USER) continue;
      RegistryStatement s(
          "UPDATE servers SET revision=revision+1,host=?1,literal=?2,port=?3,resolved_at=?4,updated_at=?4 "
          "WHERE server_id=?5");
      s.bind_text(1, n->host);
      s.bind_text(2, n->literal);
      s.bind_int(3, n->port);
      s.bind_int(4, now);
      s.bind_int(5, server_id);
      if (s.step_done() && registry_changes() == 1) updated++;
      continue;
    }
    ServerEndpoint e = *n;
    e.source = ENDPOINT_SOURCE_NODE_LIST;
    if (registry_server_insert(&e, false, now, nullptr) == RESULT_SUCCESS) inserted++;
  }
  if (registry_bump_revision(nullptr) != RESULT_SUCCESS || registry_commit() != RESULT_SUCCESS) {
    registry_rollback();
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "The topology refresh could not be saved.");
    return RESULT_ERROR;
  }
  // The totals are handed out only after the commit; on failure the caller keeps the zeros set at
  // the top. They count rows actually written, so skipped nodes are in neither.
  if (inserted_out) *inserted_out = inserted;
  if (updated_out) *updated_out = updated;
  return RESULT_SUCCESS;
}

CoreResult registry_seed_node_servers() {
  uint8_t indexes[NODE_LIST_COUNT];
  int count = 0;
  mail_servers_copy_indexes(indexes, &count);
  if (count < 0 || count > NODE_LIST_COUNT) return RESULT_ERROR;

  RegistryLock lock;
  if (!registry_db()) return RESULT_ERROR;
  if (registry_begin() != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  const int64_t now = registry_now();
  int added = 0;
  for (int i = 0; i < count; i++) {
    const int index = indexes[i];
    {
      // There is no filter on `retired`, unlike in registry_refresh_topology, so a node whose row
      // was retired is not added again by seeding.
      RegistryStatement s("SELECT 1 FROM servers WHERE kind=0 AND kaldu_index=?1 LIMIT 1");
      s.bind_int(1, index);
      int rc = s.step();
      if (rc == SQLITE_ROW) continue;
      if (rc != SQLITE_DONE) {
        registry_rollback();
        return RESULT_FILE_ERROR;
      }
    }
    NodeEndpoint node;
    ServerEndpoint e;
    // A node without a usable endpoint is skipped and gets no row, so a later call can still add
    // it.
    if (transport_node_get_endpoint(index, &node) != RESULT_SUCCESS ||
        endpoint_init_node(&e, index, node.host, node.port) != RESULT_SUCCESS || !endpoint_is_sendable(&e)) {
      continue;
    }
    e.source = ENDPOINT_SOURCE_NODE_LIST;
    if (registry_server_insert(&e, true, now, nullptr) != RESULT_SUCCESS) {
      registry_rollback();
      return RESULT_FILE_ERROR;
    }
    added++;
  }
  // The revision moves only when a row was added, so seeding an already complete registry leaves
  // it unchanged.
  if ((added > 0 && registry_bump_revision(nullptr) != RESULT_SUCCESS) || registry_commit() != RESULT_SUCCESS) {
    registry_rollback();
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// ---- upload endpoints ----------------------------------------------------

CoreResult registry_upload_endpoints(ServerEndpoint* out, int wanted, int* count_out) {
  if (count_out) *count_out = 0;
  if (!out || !count_out || wanted < 1 || wanted > ENDPOINT_NODE_COUNT) return RESULT_INVALID_PARAM;
  RegistryServerList list;
  RegistryOutcome outcome;
  CoreResult rc = registry_list_servers(false, &list, nullptr, &outcome);
  if (rc != RESULT_SUCCESS) return rc;
  // A list shorter than its total is incomplete and could lack selected servers, so it is refused
  // instead of used in part.
  if (list.count < list.total) {
    registry_server_list_free(&list);
    return RESULT_ERROR;
  }
  int count = 0;
  for (int i = 0; i < list.count && count < wanted; i++) {
    const RegistryServer& server = list.items[i];
    if (!server.selected_for_upload) continue;
    // A selected server that cannot be sent to fails the call; it is not silently dropped. Entries
    // after the point where `wanted` is reached are not looked at. Go by the result code, since
    // `out` may already hold earlier entries.
    if (!endpoint_is_sendable(&server.endpoint)) {
      registry_server_list_free(&list);
      return RESULT_INVALID_PARAM;
    }
    bool seen = false;
    // Two rows can lead to the same target, and each target is returned once. Fewer than `wanted`
    // is still a success: with 5 wanted and 3 distinct servers selected, the count is 3, so the
    // caller must check it.
    for (int k = 0; k < count && !seen; k++) seen = endpoint_same_target(&out[k], &server.endpoint);
    if (seen) continue;
    out[count++] = server.endpoint;
    *count_out = count;
  }
  registry_server_list_free(&list);
  return RESULT_SUCCESS;
}
