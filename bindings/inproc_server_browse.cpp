// Kind 5 of the server handler: reads the content servers that others
// publish in the HYL directory, page by page from one node (node 0, else 1,
// else 2), into a new snapshot that kind 6 adds from, saves their reports in
// the registry and ends with the registry list. A failure applies nothing:
// the snapshot is emptied and no report is saved.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_server.h"
#include "core/mail_address.h"
#include "directory/hyl_client.h"

namespace {

#define TEXT_NO_MEMORY "Not enough memory to read the directory."
#define TEXT_NO_KEYS "Directory encryption keys are unavailable. Check wallet setup."
#define TEXT_READ_FAILED "Directory request failed or the node lacks pagination. No new results were applied."
#define TEXT_NOT_ADVANCING "Directory returned a non-advancing cursor."
#define TEXT_SAVE_FAILED "Could not save directory reports; previous values retained."
#define TEXT_NOT_TESTED "Reported endpoint; not tested"

enum : int { FIRST_PAGE_NODES = 3 };  // nodes 0, 1 and 2 are asked for the first page
enum : uint32_t {
  ROLE_NODE = 0,
  ROLE_CONTENT_SERVER = 1,
  RECORD_FORMAT_VERSION = 1,  // the descriptor's format (flag36; 1 when absent)
  RECORD_REQUIRED = HYL_HAS_PORT | HYL_HAS_KEY_ID | HYL_HAS_NODE_ID | HYL_HAS_VALUE44,  // 0x1c40
  RECORD_KEY_ID_MAX = 255,
  RECORD_NODE_ID_MAX = 24,
  RECORD_KEY_SCHEME = HYL_VALUE44_REQUIRED,
};
// A string, not a number, because the record lists its types as comma-separated text and
// transport_list_has_type9 compares items by length and characters.
#define RECORD_TYPE9_SESSIONS "9"

// What one browse gathered; copied into the state only when it succeeds.
struct Browse {
  ServerHandlerState* state;
  ServerOpReply* reply;
  EncryptionKeyPair keys;
  // The same buffer serves each page, so a page's records must be taken before the next read_page
  // overwrites them.
  HylServerRecord* records;  // one page
  int node;                  // the node that answered the first page
  // Each record taken counts here and then in exactly one of usable or older, so found equals
  // usable plus older.
  int32_t found;
  int32_t usable;
  int32_t older;
  // Set when the snapshot is full with records left, or when the page limit is reached while the
  // node still has more.
  bool more_unread;
};

// Reads one page into b->records and its count and cursor into page. A directory_page callback in
// the state takes the place of the network client. With cursor_flag 0 the denomination and serial
// are passed as 0; with 1 they are the cursor of the page before.
CoreResult read_page(Browse* b, int node, uint8_t role, uint8_t cursor_flag, int8_t denomination, uint32_t serial,
                     HylServerPage* page) {
  memset(page, 0, sizeof *page);
  ServerHandlerState* s = b->state;
  if (s->directory_page)
    return s->directory_page(s->directory_user, node, role, cursor_flag, denomination, serial,
                             SERVER_BROWSE_PAGE_RECORDS, &b->keys, b->records, page);
  return hyl_server_get_from_node(node, role, cursor_flag, denomination, serial, SERVER_BROWSE_PAGE_RECORDS, &b->keys,
                                  b->records, page);
}

// Fills b->keys, which each read_page call passes on, so this must succeed before the first page
// is read.
CoreResult read_keys(Browse* b) {
  ServerHandlerState* s = b->state;
  if (s->directory_keys) return s->directory_keys(s->directory_user, &b->keys);
  EncryptionKeyPairQuery query;
  encryption_key_pair_query_init(&query);
  CoreResult rc = encryption_key_get_pair(&query, &b->keys);
  // A successful lookup can still yield a pair that is not ready; it is turned into an error here
  // so that the browse stops before it asks a node.
  if (rc == RESULT_SUCCESS && !b->keys.ready) rc = RESULT_NOT_FOUND;
  return rc;
}

// Looks for a whole item equal to "9". In "1,9,12" the second item has length 1 and matches; in
// "19,90" both items have length 2 and neither does. Spaces are not trimmed, and an empty list
// gives false.
bool transport_list_has_type9(const char* list) {
  const size_t want = strlen(RECORD_TYPE9_SESSIONS);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    const size_t length = end ? (size_t)(end - p) : strlen(p);
    if (length == want && strncmp(p, RECORD_TYPE9_SESSIONS, want) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

// Decides whether a record may enter the snapshot. The upper limits on port, key_id and node_id
// also guarantee that the narrowing casts in endpoint_of lose nothing, so a limit raised here
// needs a wider field there.
bool record_usable(const HylServerRecord& r) {
  const bool withdrawn = (r.present & HYL_HAS_WITHDRAW) && r.withdraw != 0;
  return r.flag36 == (int32_t)RECORD_FORMAT_VERSION && !withdrawn && (r.present & RECORD_REQUIRED) == RECORD_REQUIRED &&
         r.port >= 1 && r.port <= 65535 && r.key_id <= RECORD_KEY_ID_MAX && r.node_id <= RECORD_NODE_ID_MAX &&
         r.value44 == RECORD_KEY_SCHEME && transport_list_has_type9(r.session_types);
}

// The report values a server row shows, by SERVER_REPORT_* bit. The
// directory record carries no present time or numeric jurisdiction.
void report_entry_of(const HylServerRecord& r, ServerReportEntry* out) {
  memset(out, 0, sizeof *out);
  out->denomination = r.denomination;
  out->serial_number = r.serial_number;
  // Port 0 stands for an absent port. When the list matches reports to a registered server that
  // has a port, such an entry does not match it.
  out->port = (r.present & HYL_HAS_PORT) ? r.port : 0;
  if (r.present & HYL_HAS_STORAGE_BYTES) {
    out->presence |= SERVER_REPORT_STORAGE;
    out->storage_bytes = (int64_t)r.storage_bytes;
  }
}

// The report the registry keeps of a discovered server (the name is what a
// content server shows as its jurisdiction).
void directory_report_of(const HylServerRecord& r, DirectoryReport* out) {
  memset(out, 0, sizeof *out);
  // A negative speed is treated like an absent one: its bit stays clear and the field stays 0, so
  // the row does not show it as reported.
  if ((r.present & HYL_HAS_UPLOAD_BPS) && r.upload_bps >= 0) {
    out->present_mask |= REGISTRY_REPORT_UPLOAD;
    out->upload_bps = r.upload_bps;
  }
  if ((r.present & HYL_HAS_DOWNLOAD_BPS) && r.download_bps >= 0) {
    out->present_mask |= REGISTRY_REPORT_DOWNLOAD;
    out->download_bps = r.download_bps;
  }
  if ((r.present & HYL_HAS_STORAGE_BYTES) && (int64_t)r.storage_bytes >= 0) {
    out->present_mask |= REGISTRY_REPORT_STORAGE;
    out->storage_bytes = (int64_t)r.storage_bytes;
  }
  if (r.present & HYL_HAS_VERSION) {
    out->present_mask |= REGISTRY_REPORT_VERSION;
    out->version = r.version;
  }
  // The name has no bit in present_mask; an empty name simply gives an empty jurisdiction.
  str_copy_bounded(out->jurisdiction, sizeof out->jurisdiction, r.name);
}

// Builds the registry endpoint of a record that has passed record_usable. False means that the
// coin identity could not be set, and take_page then counts the record as older.
bool endpoint_of(const HylServerRecord& r, ServerEndpoint* out) {
  endpoint_clear(out);
  out->kind = ENDPOINT_KIND_SERVER;
  out->source = ENDPOINT_SOURCE_DIRECTORY;
  out->profile = ENDPOINT_PROFILE_SERVER;
  out->node_index = ENDPOINT_NO_NODE;
  // The sign is tested before the cast, since a denomination of -1 would otherwise become 255.
  if (r.denomination < 0 || endpoint_set_identity(out, (uint8_t)r.denomination, r.serial_number) != RESULT_SUCCESS)
    return false;
  char address[MAIL_ADDRESS_SIZE];
  // A failed format does not reject the record; the endpoint just goes without a formatted mail
  // address.
  if (mail_address_format(r.serial_number, r.denomination, address) == RESULT_SUCCESS)
    str_copy_bounded(out->address, sizeof out->address, address);
  str_copy_bounded(out->host, sizeof out->host, r.ipv4);
  out->port = (uint16_t)r.port;
  out->key_id = (uint8_t)r.key_id;
  out->node_id = (uint8_t)r.node_id;
  return true;
}

// Writes the reply row for snapshot slot index. The entry's endpoint and report must be filled
// first, because the name fallback and the report values come from them.
void discovered_row_fill(const Browse& b, int32_t index, const HylServerRecord& r, const ServerDiscovered& entry,
                         ServerRow* row) {
  memset(row, 0, sizeof *row);
  // The key joins the snapshot number and the slot: the third usable record of snapshot 7 gets
  // "d:7:2". The prefix keeps it apart from the plain numeric keys of registry rows.
  snprintf(row->server_key, sizeof row->server_key, "d:%" PRIu64 ":%d", b.state->snapshot_id, (int)index);
  str_copy_bounded(row->name, sizeof row->name, r.name[0] ? r.name : entry.endpoint.address);
  str_copy_bounded(row->host, sizeof row->host, r.ipv4);
  row->port = (int32_t)r.port;
  // The same value the registry list gives an untested server.
  row->connection_state = -1;
  str_copy_bounded(row->status, sizeof row->status, TEXT_NOT_TESTED);
  const DirectoryReport& report = entry.report;
  inproc_server_row_reports(report.present_mask, report.upload_bps, report.download_bps, report.storage_bytes,
                            report.version, row);
}

// One page's records into the report table and the snapshot; false once the
// snapshot is full.
bool take_page(Browse* b, const HylServerPage& page) {
  ServerHandlerState* s = b->state;
  for (uint32_t i = 0; i < page.count; i++) {
    // Tested before the record is counted, so records that no longer fit appear in none of the
    // three totals.
    if (s->snapshot_count >= SERVER_SNAPSHOT_MAX) {
      b->more_unread = true;
      return false;
    }
    const HylServerRecord& r = b->records[i];
    b->found++;
    // Reports are kept for unusable records too, as the server may already be in the registry,
    // where row_fill looks it up by coin and port. Once this table is full, further reports are
    // skipped without ending the browse.
    if (s->report_count < SERVER_REPORT_TABLE_MAX) report_entry_of(r, &s->reports[s->report_count++]);
    // The slot is borrowed before the record is accepted. A rejected record does not advance
    // snapshot_count, so the next one overwrites whatever endpoint_of left there.
    ServerDiscovered& entry = s->discovered[s->snapshot_count];
    if (!record_usable(r) || !endpoint_of(r, &entry.endpoint)) {
      b->older++;
      continue;
    }
    directory_report_of(r, &entry.report);
    // Row and snapshot entry share one index, which is also the number in the row's key; the count
    // may advance only after both are filled.
    discovered_row_fill(*b, s->snapshot_count, r, entry, &b->reply->discovered_rows[s->snapshot_count]);
    s->snapshot_count++;
    b->usable++;
  }
  // Covers a snapshot filled exactly by the last record of a page: the loop ends without meeting
  // the test at its top, and has_more tells that something was left out.
  if (s->snapshot_count >= SERVER_SNAPSHOT_MAX && page.has_more) {
    b->more_unread = true;
    return false;
  }
  return true;
}

// Orders cursors by denomination first, then by serial: (2, 0) comes after (1, 900), and (1, 500)
// after (1, 499). Equal cursors give false.
bool cursor_after(int8_t denomination, uint32_t serial, int8_t previous_denomination, uint32_t previous_serial) {
  if (denomination != previous_denomination) return denomination > previous_denomination;
  return serial > previous_serial;
}

// Pages of content servers: the first from node 0, 1 or 2, the rest from
// the node that answered, at most 8 in all. Null, or the failure text.
const char* read_servers(Browse* b) {
  HylServerPage page;
  b->node = -1;
  for (int node = 0; node < FIRST_PAGE_NODES && b->node < 0; node++) {
    if (read_page(b, node, ROLE_CONTENT_SERVER, 0, 0, 0, &page) == RESULT_SUCCESS) b->node = node;
  }
  // The count comes from the node and take_page indexes the records by it, so a count larger than
  // the buffer must be refused first.
  if (b->node < 0 || page.count > SERVER_BROWSE_PAGE_RECORDS) return TEXT_READ_FAILED;
  for (int pages = 1;; pages++) {
    // A full snapshot is a shortened result and not a failure, hence null here as well.
    if (!take_page(b, page)) return nullptr;
    if (!page.has_more) return nullptr;
    if (pages >= SERVER_BROWSE_PAGES_MAX) {
      b->more_unread = true;
      return nullptr;
    }
    // Kept aside because read_page clears the page, and the new cursor must still be compared with
    // the old one.
    const int8_t previous_denomination = page.next_denomination;
    const uint32_t previous_serial = page.next_serial_number;
    // No other node is tried from here on: a failed later page fails the whole browse, and
    // browse_failed drops the servers already gathered.
    if (read_page(b, b->node, ROLE_CONTENT_SERVER, 1, previous_denomination, previous_serial, &page) !=
            RESULT_SUCCESS ||
        page.count > SERVER_BROWSE_PAGE_RECORDS)
      return TEXT_READ_FAILED;
    // A cursor that stays put or goes back would fetch the same records again. On the last page
    // the cursor is not used, so it is not checked.
    if (page.has_more &&
        !cursor_after(page.next_denomination, page.next_serial_number, previous_denomination, previous_serial))
      return TEXT_NOT_ADVANCING;
  }
}

// The nodes' own records: names and reports for the node rows. A node that
// does not answer leaves the table as the last browse filled it.
void read_nodes(Browse* b) {
  HylServerPage page;
  // Needs the node chosen by read_servers, and reuses the record buffer, whose servers have been
  // taken by then.
  if (read_page(b, b->node, ROLE_NODE, 0, 0, 0, &page) != RESULT_SUCCESS) return;
  ServerHandlerState* s = b->state;
  // Cleared only after a good answer. A node missing from that answer becomes unknown, and its row
  // falls back to the numbered name.
  memset(s->nodes, 0, sizeof s->nodes);
  for (uint32_t i = 0; i < page.count && i < SERVER_BROWSE_PAGE_RECORDS; i++) {
    const HylServerRecord& r = b->records[i];
    const bool withdrawn = (r.present & HYL_HAS_WITHDRAW) && r.withdraw != 0;
    // kaldu_id is the index into the table, so it is range-checked before use.
    if (r.kaldu_id < 0 || r.kaldu_id >= ENDPOINT_NODE_COUNT || withdrawn) continue;
    ServerNodeEntry& n = s->nodes[r.kaldu_id];
    ServerReportEntry report;
    report_entry_of(r, &report);
    str_copy_bounded(n.name, sizeof n.name, r.name);
    n.serial_number = r.serial_number;
    n.denomination = r.denomination;
    n.presence = report.presence;
    n.storage_bytes = report.storage_bytes;
    n.known = 1;
  }
}

// Null, or the failure text (in `text`, which must outlive the call's use).
const char* save_reports(Browse* b, char* text, size_t size) {
  ServerHandlerState* s = b->state;
  // With nothing usable there is nothing to save, which counts as success.
  if (s->snapshot_count == 0) return nullptr;
  ServerEndpoint* endpoints = static_cast<ServerEndpoint*>(calloc((size_t)s->snapshot_count, sizeof(ServerEndpoint)));
  DirectoryReport* reports = static_cast<DirectoryReport*>(calloc((size_t)s->snapshot_count, sizeof(DirectoryReport)));
  const char* failure = nullptr;
  if (!endpoints || !reports) {
    failure = TEXT_NO_MEMORY;
  } else {
    for (int32_t i = 0; i < s->snapshot_count; i++) {
      // The registry call takes two parallel arrays, so entry i of both must describe the same
      // server.
      endpoints[i] = s->discovered[i].endpoint;
      reports[i] = s->discovered[i].report;
    }
    RegistryOutcome outcome;
    registry_outcome_clear(&outcome);
    if (registry_save_directory_reports(endpoints, reports, s->snapshot_count, &outcome) != RESULT_SUCCESS) {
      // The outcome ends with this block, so its message is copied into the caller's buffer before
      // the pointer is returned.
      str_copy_bounded(text, size, outcome.message[0] ? outcome.message : TEXT_SAVE_FAILED);
      failure = text;
    }
  }
  free(endpoints);
  free(reports);
  return failure;
}

void summary_write(const Browse& b, ServerOpReply* reply) {
  // With 5 found, 4 usable and 1 older, this gives "Found 5 servers in the directory. 4 can be
  // used by this version of Ombrix; 1 older or incomplete registration is hidden."
  snprintf(reply->summary, sizeof reply->summary,
           "Found %d %s in the directory. %d can be used by this version of Ombrix; %d older or incomplete %s %s "
           "hidden.%s",
           (int)b.found, b.found == 1 ? "server" : "servers", (int)b.usable, (int)b.older,
           b.older == 1 ? "registration" : "registrations", b.older == 1 ? "is" : "are",
           b.more_unread ? " Only the first 64 are shown." : "");
}

// Takes back what the browse put into the snapshot and the discovery part of the reply, then
// reports the failure.
CoreCode browse_failed(ServerHandlerState* state, ServerOpReply* reply, const char* text) {
  state->snapshot_count = 0;
  reply->discovery_present = 0;
  reply->discovery_section = 0;
  reply->discovered_count = 0;
  memset(reply->discovered_rows, 0, sizeof reply->discovered_rows);
  // Compares pointers, not text: when the failing list call has already put its message in the
  // reply, there is nothing to write again.
  if (text == reply->message) return CORE_CODE_FAILED;
  return inproc_server_fail(reply, text);
}

}  // namespace

CoreCode inproc_server_browse(ServerHandlerState* state, ServerOpReply* reply) {
  // Raised even if the browse then fails, so row keys from an earlier snapshot do not carry the
  // number of the new one.
  state->snapshot_id++;
  state->snapshot_count = 0;
  state->report_count = 0;
  Browse* b = static_cast<Browse*>(calloc(1, sizeof(Browse)));
  HylServerRecord* records =
      static_cast<HylServerRecord*>(calloc(SERVER_BROWSE_PAGE_RECORDS, sizeof(HylServerRecord)));
  // Either allocation may be the one that failed; free accepts null, so both are released here.
  if (!b || !records) {
    free(b);
    free(records);
    return browse_failed(state, reply, TEXT_NO_MEMORY);
  }
  b->state = state;
  b->reply = reply;
  b->records = records;

  char save_text[REGISTRY_MESSAGE_SIZE] = "";
  const char* failure = nullptr;
  // Each stage runs only if the ones before it left no failure: keys, servers, then node records
  // and saving.
  if (read_keys(b) != RESULT_SUCCESS) failure = TEXT_NO_KEYS;
  if (!failure) failure = read_servers(b);
  if (!failure) {
    read_nodes(b);
    failure = save_reports(b, save_text, sizeof save_text);
  }
  CoreCode code = CORE_CODE_DONE;
  if (failure) {
    code = browse_failed(state, reply, failure);
  } else {
    reply->discovery_present = 1;
    reply->discovery_section = 1;
    reply->discovered_count = state->snapshot_count;
    summary_write(*b, reply);
    // Must follow read_nodes and save_reports, because the list reads the node table, the report
    // table and the values just saved in the registry.
    code = inproc_server_list(state, reply);
    if (code != CORE_CODE_DONE) code = browse_failed(state, reply, reply->message);
  }
  // Reached on success and on failure alike; the key material is wiped before its memory is given
  // back.
  encryption_key_pair_clear(&b->keys);
  free(records);
  free(b);
  return code;
}
