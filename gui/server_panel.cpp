// The server control panel's controller: actions become one request at a
// time for job kind 32; the reply of that request comes back through
// server_op_result_apply, after which the actions remembered while it was in
// flight run.
#include "gui/server_panel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bindings/gui_helpers.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "gui/app_state.h"
#include "gui/job_result.h"

namespace {

#define TEXT_NO_HANDLER "Server management is unavailable from this backend."
#define TEXT_STILL_LOADING "Server settings are still loading. Please try again shortly."
#define TEXT_WAIT_STATUS "Wait for server status to load before starting."
#define TEXT_NEEDS_COMPONENTS "Download the server components before turning hosting on."
#define TEXT_NEEDS_MEGA "Hosting requires a Mega (1,000 TK) or higher mailbox coin as the server identity."
// The precision caps the inserted text at 180 bytes, however long the configuration message in the
// status reply is.
#define TEXT_FIX_CONFIG "Fix the server configuration first: %.180s"
#define TEXT_OVERRIDE_EMPTY "Enter a public IPv4 override or choose the detected address."
#define TEXT_FOLDER_EMPTY "Enter a storage folder or use Browse."
#define TEXT_FOLDER_NOT_ABSOLUTE "Use an absolute folder path without . or .. components."
#define TEXT_FOLDER_TOO_LONG "The folder path is too long."
#define TEXT_DRIVE_NOT_FOUND "Storage drive not found."
#define TEXT_FOLDER_MISSING "Storage folder does not exist."
#define TEXT_NO_SPACE "At least 100 MB of free space is needed here."
#define TEXT_PORT_RANGE "Enter a listening port from 1 to 65535."
#define TEXT_ACCESS_UNSUPPORTED "This access mode is not supported by the server."
#define TEXT_CANNOT_WRITE "Ombrix cannot create or write to this folder."
#define TEXT_ADD_ADDRESS \
  "Enter the server's Ombrix address, for example Mega.Lisbon.Harbor.4242 (at most 63 characters)."
#define TEXT_ADD_HOST "Enter the server's host name or IP address."
#define TEXT_ADD_PORT "Enter the server's port, a number from 1 to 65535."
#define TEXT_ADD_FAILED "The server could not be added."
#define TEXT_REQUEST_FAILED "Server request failed."
#define TEXT_DID_NOT_START "Server did not start: %.230s"
#define TEXT_START_PREREQUISITES "Startup prerequisites were not completed. Try Turn on again."
// The inserted reason carries its own full stop, which is why the reason texts below end in one
// and the sentence after it follows with just a space.
#define TEXT_NOT_PUT_IN_USE "Added to the list but not put in use: %.150s It is listed under Available."
#define TEXT_REASON_BUSY "the server is busy, try again later."
#define TEXT_REASON_NO_ANSWER "the server did not answer the check."
// Matched byte for byte against the start of a failed install's text in apply_failure, so it has
// to stay equal to what the job writes there.
#define VERIFICATION_PREFIX "Verification failed: "
// A macro rather than a constant so that write_probe can join it to its format string. A change in
// its length must be carried over to kWriteTestSuffix: the 18 characters here plus the slash make
// 19.
#define WRITE_TEST_NAME ".ombrix-write-test"

// Random ports run from 49152 to 49152 + 16383 = 65535, so base and span together must not exceed
// 65536. The countdowns are milliseconds and are written to refresh_countdown when a reply has
// been handled.
enum : int32_t {
  COUNTDOWN_AFTER_RESULT_MS = 2000,
  COUNTDOWN_AFTER_FAILURE_MS = 5000,
  RANDOM_PORT_BASE = 49152,
  RANDOM_PORT_SPAN = 16384,
  WRITE_TEST_PATH_MAX = 287,
};
constexpr uint64_t kFreeSpaceNeeded = 104857599;  // above this: 100 MiB
constexpr size_t kWriteTestSuffix = 19;           // "/" and the probe name

// The mark shown for a registry row. server_panel_tick sets CHECK_RUNNING when it sends a check;
// the reply replaces it with one of the others.
enum : uint8_t { CHECK_NONE = 0, CHECK_RUNNING = 1, CHECK_AVAILABLE = 2, CHECK_UNREACHABLE = 3, CHECK_BUSY = 4 };

// Null counts as empty text, so callers may pass optional strings straight through.
void set_text(char* out, size_t size, const char* text) { str_copy_bounded(out, size, text ? text : ""); }

// Replaces the whole content of the field; null or empty text leaves it cleared.
void field_set(TextField* field, const char* text) {
  text_field_clear(field);
  if (text && text[0]) text_field_insert(field, text, static_cast<int32_t>(strlen(text)));
}

// Relies on the numeric order of the request kinds: whatever lies between the two ends counts as a
// hosting request and is given the configuration id in request_begin.
bool hosting_kind(int32_t kind) { return kind >= SERVER_REQUEST_STATUS && kind <= SERVER_REQUEST_ACCEPT_PRESENT; }

bool state_stopped_or_failed(const ServerHostingStatus& h) {
  return h.server_state == HOSTING_STATE_STOPPED || h.server_state == HOSTING_STATE_FAILED;
}

int32_t in_use_count(const ServerPanelState* p) { return server_list_count_by_use(p, 1); }

// An empty key matches nothing. Requests start zeroed, so one that concerns no row gives -1 here
// instead of hitting a row with a blank key.
int32_t row_by_key(const ServerPanelState* p, const char* key) {
  if (!key || !key[0]) return -1;
  for (int32_t i = 0; i < p->registry_count; i++)
    if (strcmp(p->registry_rows[i].server_key, key) == 0) return i;
  return -1;
}

void pages_to_first(ServerPanelState* p) {
  p->registry_page = 0;
  p->available_page = 0;
}

// The first element is the list, 0 for in use and 1 for available, and the second is the row in
// it; -1 in both means no menu is open.
void close_row_menu(ServerPanelState* p) {
  p->row_menu[0] = -1;
  p->row_menu[1] = -1;
}

// The same key twice sorts descending, a third time ascending again.
void sort_by(ServerPanelState* p, int32_t key) {
  // Clicking key 1 three times gives ascending, descending, ascending: the third click finds
  // sort_descending already set and falls into the other branch.
  if (p->sort_column == key && !p->sort_descending) {
    p->sort_descending = 1;
  } else {
    p->sort_column = key;
    p->sort_descending = 0;
  }
  pages_to_first(p);
}

void page_step(int32_t* page, int32_t rows, int32_t step) {
  // The last page index. Subtracting one first keeps an exactly full page from producing an empty
  // page after it, and no rows at all still gives page 0.
  const int32_t last = rows > 0 ? (rows - 1) / SERVER_PANEL_PAGE_ROWS : 0;
  int32_t next = *page + step;
  if (next < 0) next = 0;
  if (next > last) next = last;
  *page = next;
}

// ---- sending ------------------------------------------------------------------

void request_begin(ServerPanelState* p, ServerRequest* r, int32_t kind) {
  // Fields that a kind does not use must reach the job as zero, so each request starts from a
  // cleared block. The previous error goes too, since it belonged to an earlier action.
  memset(r, 0, sizeof *r);
  r->kind = kind;
  p->general_error[0] = '\0';
  // The id held here is the revision from the last status reply, see hosting_from_view. Row
  // requests put the revision of their row in the same field instead.
  if (hosting_kind(kind)) r->server_id = p->hosting.config_id;
}

// The single point where a request leaves the panel. Callers must have made sure that none is in
// flight, because the held request is overwritten and its reply could then no longer be matched.
void send(ServerPanelState* p, const ServerRequest& r) {
  p->request = r;
  // The new id replaces whatever the caller's copy carried, so a request that is sent again gets a
  // reply of its own in server_op_result_apply.
  p->request.id = ++p->request_counter;
  // Requests count as foreground by default. server_panel_refresh and server_panel_tick raise the
  // flag after sending; raising it before would be undone here.
  p->background_refresh = 0;
  p->request_wanted = 1;
  p->request_busy = 1;
}

// The flag comes from the last status reply. When it is off the refusal is written to the general
// error line, so callers just return.
bool handler_ready(ServerPanelState* p) {
  if (p->server_handler_available) return true;
  set_text(p->general_error, sizeof p->general_error, TEXT_NO_HANDLER);
  return false;
}

void send_kind(ServerPanelState* p, int32_t kind) {
  ServerRequest r;
  request_begin(p, &r, kind);
  send(p, r);
}

// Kinds 3, 4 and 6 act on one row of the registry (3, 4) or directory (6).
void send_row(ServerPanelState* p, int32_t kind, int32_t index) {
  const bool listed = kind == SERVER_REQUEST_ADD_LISTED;
  const int32_t count = listed ? p->directory_count : p->registry_count;
  // The index comes from a click and the lists may have shrunk since then, so an index out of
  // range sends nothing.
  if (index < 0 || index >= count) return;
  const ServerRow& row = listed ? p->directory_rows[index] : p->registry_rows[index];
  ServerRequest r;
  request_begin(p, &r, kind);
  r.server_id = row.revision;
  set_text(r.key, sizeof r.key, row.server_key);
  set_text(r.address, sizeof r.address, row.name);
  set_text(r.host, sizeof r.host, row.host);
  r.port = row.port;
  // Selecting works as a toggle: a row in use asks to be taken out of use, another asks to be put
  // in use. A check leaves the field at zero.
  if (kind != SERVER_REQUEST_CHECK) r.put_in_use = server_row_in_use(&row) ? 0 : 1;
  // The registry key of the new entry is not known yet. The name is kept so that
  // server_op_result_apply can find the row once the add has succeeded.
  if (listed) set_text(p->pending_dir_add, sizeof p->pending_dir_add, row.name);
  send(p, r);
}

// The held block with the edits of save and turn on laid over it.
void send_hosting_block(ServerPanelState* p, int32_t kind, const char* folder, int32_t port) {
  ServerRequest r;
  request_begin(p, &r, kind);
  // Starting from the held block sends back unchanged whatever the panel does not edit.
  r.hosting = p->hosting;
  set_text(r.hosting.storage_folder, sizeof r.hosting.storage_folder, folder);
  r.hosting.port = port;
  r.hosting.public_access = p->access_mode;
  for (int i = 0; i < 3; i++) r.hosting.flags[i] = p->edit_flags[i];
  set_text(r.hosting.public_address_override, sizeof r.hosting.public_address_override,
           p->public_address_field.buffer);
  if (kind == SERVER_REQUEST_START) r.force = 1;
  send(p, r);
}

// Carries the three flags alone over the held block. Unsaved edits of folder, port, access mode or
// address stay behind in the fields and are not sent with a flag change.
void send_publish(ServerPanelState* p) {
  ServerRequest r;
  request_begin(p, &r, SERVER_REQUEST_PUBLISH);
  r.hosting = p->hosting;
  for (int i = 0; i < 3; i++) r.hosting.flags[i] = p->edit_flags[i];
  send(p, r);
}

// ---- settings validation ------------------------------------------------------------

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Both kinds of slash end a component, but the path must begin with a forward one. "/srv/../x" is
// refused at its second component, while "/srv/..data" passes because that component is six
// characters long. Repeated and trailing separators give empty components, which are accepted.
bool folder_components_ok(const char* folder) {
  if (folder[0] != '/') return false;
  const char* p = folder;
  while (*p) {
    while (is_separator(*p)) p++;
    const char* start = p;
    while (*p && !is_separator(*p)) p++;
    const size_t length = static_cast<size_t>(p - start);
    if ((length == 1 && start[0] == '.') || (length == 2 && start[0] == '.' && start[1] == '.')) return false;
  }
  return true;
}

// The nearest folder of `folder` that exists, cut lexically; false when none.
bool nearest_existing(const char* folder, char* out, size_t size) {
  // With only "/srv" present, "/srv/a/b" is tried as it stands, then as "/srv/a", then as "/srv",
  // which is what stays in out. The result is thus a leading part of the folder text, and
  // remove_created depends on that when it compares lengths.
  set_text(out, size, folder);
  char resolved[FS_PATH_SIZE];
  while (!fs_realpath_bounded(out, resolved, sizeof resolved)) {
    char* cut = nullptr;
    for (char* c = out; *c; c++)
      if (is_separator(*c)) cut = c;
    if (!cut) return false;
    const size_t before = strlen(out);
    // For "/a" the only separator is the first character; cutting there would leave an empty
    // string instead of the root.
    if (cut == out) cut[1] = '\0';  // keep the leading "/"
    else
      *cut = '\0';
    // When "/" itself cannot be resolved the cut changes nothing, and without this test the loop
    // would not end.
    if (strlen(out) == before) return false;
  }
  return true;
}

// Removes the folders below `existing` on the way up from `folder` that are
// empty (the ones the write test made).
void remove_created(const char* folder, const char* existing) {
  char path[256];
  set_text(path, sizeof path, folder);
  // Since existing is a leading part of folder, its length marks where to stop. For "/srv/a/b"
  // with "/srv" as existing, b and then a are removed and "/srv" is left. A folder that was there
  // all along has the same length, so the loop does not run.
  const size_t floor = strlen(existing);
  while (strlen(path) > floor) {
    // rmdir refuses a folder that has anything in it, so contents are not lost and the climb ends
    // there.
    if (rmdir(path) != 0) return;
    char* cut = strrchr(path, '/');
    if (!cut) return;
    *cut = '\0';
  }
}

// A probe created here (never through a link, never over a file that is not
// a plain one) is written, closed and removed.
#ifdef OMBRIX_FAILPOINTS
std::atomic<int32_t> g_fail_write_probe{0};
#endif

bool write_probe(const char* folder) {
#ifdef OMBRIX_FAILPOINTS
  if (g_fail_write_probe.load()) return false;
#endif
  char probe[WRITE_TEST_PATH_MAX + 1];
  const int n = snprintf(probe, sizeof probe, "%s/" WRITE_TEST_NAME, folder);
  // A truncated name would test some other path, so it counts as a failed probe.
  if (n < 0 || n >= static_cast<int>(sizeof probe)) return false;
  // With O_CREAT, O_EXCL makes the open fail when the name exists in any form, a symbolic link
  // included, so the bytes go into a file made by this call.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(probe, flags, 0600);
  // A probe left behind by an interrupted run would otherwise make each later test fail. It is
  // removed only when lstat, which does not follow links, reports a regular file; the second open
  // is as strict as the first.
  if (fd < 0 && errno == EEXIST) {
    struct stat st;
    if (lstat(probe, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (unlink(probe) != 0) return false;
    fd = open(probe, flags, 0600);
  }
  if (fd < 0) return false;
  static const char kBytes[] = "ombrix";
  // Six bytes are expected, without the terminating zero. A short write counts as a failure, as on
  // a full disk.
  const bool wrote = write(fd, kBytes, sizeof kBytes - 1) == static_cast<ssize_t>(sizeof kBytes - 1);
  // Close and unlink have their own statements so that both run even when the write failed. Joined
  // into one condition, a failed write would skip them and leave the descriptor open and the probe
  // on disk.
  const bool closed = close(fd) == 0;
  const bool removed = unlink(probe) == 0;
  return wrote && closed && removed;
}

bool folder_writable(const char* folder, const char* existing) {
  // On success the folder stays, ready for the server. On failure the folders created on the way
  // are taken back, so that a refused path leaves no empty ones behind.
  if (file_io_make_dir(folder, true) == RESULT_SUCCESS && write_probe(folder)) return true;
  remove_created(folder, existing);
  return false;
}

// The checks of save and turn on, each refusal a message in its line. On
// success the validated port.
bool settings_valid(ServerPanelState* p, bool turning_on, int32_t* port_out) {
  // Both lines are cleared first so that a message from an earlier attempt does not stand beside
  // the new one. The checks that only read come first and the write test, which changes the disk,
  // comes last: a wrong port is refused before any folder is created.
  p->general_error[0] = '\0';
  p->folder_error[0] = '\0';
  if (p->override_chosen && !p->public_address_field.buffer[0]) {
    set_text(p->general_error, sizeof p->general_error, TEXT_OVERRIDE_EMPTY);
    return false;
  }
  const char* folder = p->storage_folder_field.buffer;
  const char* folder_refusal = nullptr;
  char existing[256] = "";
  // The order matters: the length is settled before nearest_existing copies the path into its
  // 256-byte buffer. The limit leaves room for the probe name, so a folder of 236 characters
  // passes (236 + 19 = 255) and one of 237 is too long.
  if (!folder[0]) folder_refusal = TEXT_FOLDER_EMPTY;
  else if (!folder_components_ok(folder))
    folder_refusal = TEXT_FOLDER_NOT_ABSOLUTE;
  else if (strlen(folder) + kWriteTestSuffix > 255)
    folder_refusal = TEXT_FOLDER_TOO_LONG;
  else if (!nearest_existing(folder, existing, sizeof existing))
    folder_refusal = folder[1] == ':' ? TEXT_DRIVE_NOT_FOUND : TEXT_FOLDER_MISSING;
  else {
    uint64_t free_bytes = 0;
    // Measured on the nearest existing folder, because the wanted one may not exist yet. Exactly
    // 104857600 free bytes pass and one byte less is refused; a failed query is reported as too
    // little space.
    if (!fs_free_space(existing, &free_bytes) || free_bytes <= kFreeSpaceNeeded) folder_refusal = TEXT_NO_SPACE;
  }
  if (folder_refusal) {
    set_text(p->folder_error, sizeof p->folder_error, folder_refusal);
    return false;
  }
  // Turning on with an empty port box falls back to the held port and shows it in the box. Saving
  // does not, so there an empty box is refused below.
  if (turning_on && !p->port_field.buffer[0] && p->hosting.port >= 1 && p->hosting.port <= 65535) {
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(p->hosting.port));
    field_set(&p->port_field, text);
  }
  int32_t port = 0;
  if (!parse_port_text(p->port_field.buffer, 1, 65535, &port)) {
    set_text(p->general_error, sizeof p->general_error, TEXT_PORT_RANGE);
    return false;
  }
  // access_modes has one bit for each mode: a value of 5, binary 101, accepts modes 0 and 2. The
  // range is tested first because shifting a 32-bit value by a negative amount or by 32 and more
  // is undefined.
  if (p->access_mode < 0 || p->access_mode > 31 || !((p->access_modes >> p->access_mode) & 1u)) {
    set_text(p->general_error, sizeof p->general_error, TEXT_ACCESS_UNSUPPORTED);
    return false;
  }
  if (!folder_writable(folder, existing)) {
    set_text(p->folder_error, sizeof p->folder_error, TEXT_CANNOT_WRITE);
    return false;
  }
  *port_out = port;
  return true;
}

bool start_checks(ServerPanelState* p) {
  const ServerHostingStatus& h = p->hosting;
  const char* refusal = nullptr;
  // Comes first because the other conditions read the held status, which means nothing before a
  // status reply has arrived.
  if (!p->status_loaded || !state_stopped_or_failed(h)) refusal = TEXT_WAIT_STATUS;
  else if (h.component_state != 2 && h.component_state != 3)
    refusal = TEXT_NEEDS_COMPONENTS;
  else if (!h.identity_eligible)
    refusal = TEXT_NEEDS_MEGA;
  if (refusal) {
    set_text(p->general_error, sizeof p->general_error, refusal);
    return false;
  }
  // hosting_from_view fills these from "config exists" and "config valid". A configuration that
  // does not exist yet therefore does not block a start; one that exists and is not valid does.
  if (h.config_error_present && !h.config_error_ok) {
    snprintf(p->general_error, sizeof p->general_error, TEXT_FIX_CONFIG, h.config_error_text);
    return false;
  }
  return true;
}

// ---- actions while idle ------------------------------------------------------------

void action_save(ServerPanelState* p) {
  // The handler is asked first so that its absence is reported even when nothing was edited. An
  // unchanged panel sends nothing and shows nothing.
  if (!handler_ready(p) || !hosting_panel_is_dirty(p)) return;
  int32_t port = 0;
  if (!settings_valid(p, false, &port)) return;
  send_hosting_block(p, SERVER_REQUEST_SAVE, p->storage_folder_field.buffer, port);
}

void action_turn_on(ServerPanelState* p) {
  p->general_error[0] = '\0';
  if (!handler_ready(p) || !start_checks(p)) return;
  int32_t port = 0;
  if (!settings_valid(p, true, &port)) return;
  // The start request carries the edited fields itself, so no separate save is needed before
  // turning on.
  send_hosting_block(p, SERVER_REQUEST_START, p->storage_folder_field.buffer, port);
}

void action_manual_add(ServerPanelState* p) {
  // This form reports in its own notice line; the general error line is not used for its refusals.
  p->add_notice[0] = '\0';
  const char* address = p->add_address_field.buffer;
  const char* host = p->add_host_field.buffer;
  int32_t port = 0;
  const char* refusal = nullptr;
  if (!address[0] || strlen(address) > 63) refusal = TEXT_ADD_ADDRESS;
  else if (!host[0])
    refusal = TEXT_ADD_HOST;
  else if (!parse_port_text(p->add_port_field.buffer, 1, 65535, &port))
    refusal = TEXT_ADD_PORT;
  if (refusal) {
    set_text(p->add_notice, sizeof p->add_notice, refusal);
    return;
  }
  // The reply to an add names no key for the new row. Address and port are remembered so that
  // apply_registry can recognise it, and the old key is dropped so that an earlier add cannot
  // trigger the follow-up.
  set_text(p->pending_add_address, sizeof p->pending_add_address, address);
  p->pending_add_port = port;
  p->pending_add_key[0] = '\0';
  ServerRequest r;
  request_begin(p, &r, SERVER_REQUEST_ADD);
  set_text(r.address, sizeof r.address, address);
  set_text(r.host, sizeof r.host, host);
  r.port = port;
  send(p, r);
}

void action_toggle_access(ServerPanelState* p) {
  // Mode 0 goes to 1 and any other mode goes to 0. If the server does not offer the target mode,
  // nothing changes.
  const int32_t other = p->access_mode == 0 ? 1 : 0;
  if (!((p->access_modes >> other) & 1u)) return;
  p->access_mode = other;
  if (p->hosting.server_state == HOSTING_STATE_RUNNING || p->hosting.auto_start_pending) {
    server_panel_apply(p, SERVER_REQUEST_STOP, 0);
    // Has to come after the stop, because handling a stop clears this flag. When the stop was
    // refused nothing is in flight, so no restart is remembered.
    if (p->request_busy) p->restart_after_stop = 1;
  } else if (p->storage_folder_field.buffer[0]) {
    // With the server down the new mode only needs saving. An empty folder would make the save
    // fail with a message about something the user did not touch, so it is skipped then and the
    // mode waits in the field.
    server_panel_apply(p, SERVER_REQUEST_SAVE, 0);
  }
}

void action_flags(ServerPanelState* p, int32_t action, int32_t argument) {
  if (!p->status_loaded || !p->server_handler_available) {
    set_text(p->general_error, sizeof p->general_error, TEXT_STILL_LOADING);
    return;
  }
  // Publishing is set to the given value, while the other codes flip the flag they stand for. The
  // change is sent at once; if the request fails, apply_failure puts back the held flags.
  if (action == SERVER_ACTION_SET_PUBLISH) p->edit_flags[2] = argument ? 1 : 0;
  else {
    int32_t* flag = &p->edit_flags[action - SERVER_ACTION_TOGGLE_FLAG_FIRST];
    *flag = *flag ? 0 : 1;
  }
  p->remove_needs_confirm = 0;
  send_publish(p);
}

void action_random_port(ServerPanelState* p) {
  // Zero is a fixed point of these shifts: the sequence would stay there for good, so 1 takes its
  // place both on the way in and on the way out.
  uint32_t x = p->port_seed ? p->port_seed : 1;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  p->port_seed = x ? x : 1;
  char text[16];
  // A seed of 1 becomes 8193, stays so through the right shift and ends as 270369. Modulo 16384
  // that is 8225, so the box shows 49152 + 8225 = 57377.
  snprintf(text, sizeof text, "%u", static_cast<unsigned>(RANDOM_PORT_BASE + x % RANDOM_PORT_SPAN));
  field_set(&p->port_field, text);
}

void abandon_action(ServerPanelState* p, int32_t action, int32_t argument) {
  AbandonWithdrawalState* a = &p->abandon;
  switch (action) {
    case SERVER_ACTION_ABANDON_OPEN:
      // Opening starts from a blank state, so no selection from an earlier visit survives, and
      // asks for a fresh list.
      memset(a, 0, sizeof *a);
      a->open = 1;
      a->reload_requested = 1;
      return;
    case SERVER_ACTION_ABANDON_TOGGLE:
      // The selection is frozen while a run is in progress. The index is held against both the
      // count and the array size, since the count may be larger than the array.
      if (a->abandoning || argument < 0 || argument >= a->count || argument >= ABANDON_WITHDRAWALS_MAX) return;
      if (a->coin_present[argument]) return;
      a->selected[argument] = a->selected[argument] ? 0 : 1;
      return;
    case SERVER_ACTION_ABANDON_RUN: {
      // Does no withdrawal work itself: it raises abandoning once at least one selected row
      // without a present coin is found, and otherwise leaves everything as it was.
      if (!a->loaded || a->maintenance) return;
      for (int32_t i = 0; i < a->count && i < ABANDON_WITHDRAWALS_MAX; i++)
        if (a->selected[i] && !a->coin_present[i]) {
          a->abandoning = 1;
          return;
        }
      return;
    }
    default:
      // A close during a run is ignored, so the window stays open until the run is over.
      if (!a->abandoning) a->open = 0;
      return;
  }
}

// Expects that no request is in flight. Each branch sends at most one request; branches that only
// change fields send none, and callers tell the two apart by looking at request_busy afterwards.
void apply_idle(ServerPanelState* p, int32_t action, int32_t argument) {
  switch (action) {
    case SERVER_REQUEST_LIST:
    case SERVER_REQUEST_BROWSE:
    case SERVER_REQUEST_STATUS:
      send_kind(p, action);
      return;
    case SERVER_REQUEST_ADD:
      action_manual_add(p);
      return;
    case SERVER_REQUEST_SELECT:
    case SERVER_REQUEST_CHECK:
    case SERVER_REQUEST_ADD_LISTED:
      send_row(p, action, argument);
      return;
    case SERVER_REQUEST_SAVE:
      action_save(p);
      return;
    case SERVER_REQUEST_START:
    case SERVER_ACTION_TURN_ON:
      action_turn_on(p);
      return;
    case SERVER_REQUEST_STOP:
      // An explicit stop overrides what was remembered before it; otherwise the server would come
      // up again as soon as the stop had finished.
      p->pending_toggle_access = 0;
      p->restart_after_stop = 0;
      p->remove_needs_confirm = 0;
      if (handler_ready(p)) send_kind(p, SERVER_REQUEST_STOP);
      return;
    case 11:
    case 12:
    case SERVER_REQUEST_WITHDRAW:
    case SERVER_REQUEST_CONNECTIVITY:
    case SERVER_REQUEST_DETECT:
      if (handler_ready(p)) send_kind(p, action);
      return;
    case SERVER_REQUEST_PUBLISH:
      if (handler_ready(p)) send_publish(p);
      return;
    case SERVER_REQUEST_INSTALL_VERIFIED:
      if (!handler_ready(p)) return;
      // The old failure text must go before a new attempt, because that text is what allows
      // installing anyway. After this, only a failure of the new attempt can offer it again.
      p->verification_text[0] = '\0';
      p->remove_needs_confirm = 0;
      p->confirm_install_anyway = 0;
      send_kind(p, action);
      return;
    case SERVER_REQUEST_INSTALL_LOCAL:
      // Needs both the open confirmation and a held verification failure. The confirmation is used
      // up before sending, so a second click finds it closed.
      if (!p->confirm_install_anyway || !p->verification_text[0]) return;
      p->confirm_install_anyway = 0;
      if (handler_ready(p)) send_kind(p, action);
      return;
    case SERVER_REQUEST_ACCEPT_PRESENT:
      if (!p->confirm_accept_current) return;
      p->confirm_accept_current = 0;
      if (handler_ready(p)) send_kind(p, action);
      return;
    case 32:
    case 33:
    case 34:
      sort_by(p, action - SERVER_ACTION_SORT_NAME);
      return;
    case 64:
    case 65:
    case 66:
    case 67:
      // The first three sort keys are taken by the codes above, so these four continue at 3.
      sort_by(p, 3 + action - SERVER_ACTION_SORT_UPLOAD);
      return;
    case SERVER_ACTION_RANDOM_PORT:
      action_random_port(p);
      return;
    case SERVER_ACTION_TOGGLE_ACCESS:
      action_toggle_access(p);
      return;
    case SERVER_ACTION_IN_USE_PREVIOUS:
    case SERVER_ACTION_IN_USE_NEXT:
      page_step(&p->registry_page, in_use_count(p), action == SERVER_ACTION_IN_USE_NEXT ? 1 : -1);
      return;
    case SERVER_ACTION_AVAILABLE_PREVIOUS:
    case SERVER_ACTION_AVAILABLE_NEXT:
      page_step(&p->available_page, server_list_count_by_use(p, 0), action == SERVER_ACTION_AVAILABLE_NEXT ? 1 : -1);
      return;
    case SERVER_ACTION_REMOVE_ANYWAY: {
      if (!p->remove_needs_confirm || p->request.kind != SERVER_REQUEST_SELECT) return;
      // A copy, because send overwrites the held request. It repeats the refused selection with
      // force set and with the assessment the failed reply asked to have confirmed.
      ServerRequest r = p->request;
      r.force = 1;
      r.assessment = p->remove_assessment;
      p->remove_needs_confirm = 0;
      p->general_error[0] = '\0';
      send(p, r);
      return;
    }
    case SERVER_ACTION_KEEP_SELECTED:
      p->remove_needs_confirm = 0;
      p->general_error[0] = '\0';
      return;
    case SERVER_ACTION_DISMISS_ERROR:
      p->general_error[0] = '\0';
      return;
    case SERVER_ACTION_ROW_MENU_IN_USE:
    case SERVER_ACTION_ROW_MENU_AVAILABLE: {
      const int32_t list = action - SERVER_ACTION_ROW_MENU_IN_USE;
      // A second click on the same row of the same list closes its menu; a click elsewhere moves
      // it.
      if (p->row_menu[0] == list && p->row_menu[1] == argument) close_row_menu(p);
      else {
        p->row_menu[0] = list;
        p->row_menu[1] = argument;
      }
      return;
    }
    case 73:
    case 74:
    case 75:
    case SERVER_ACTION_SET_PUBLISH:
      action_flags(p, action, argument);
      return;
    case SERVER_ACTION_CUSTOM_PORT:
      p->custom_port = argument ? 1 : 0;
      // Leaving the custom port brings the detected one back into the box. A value of 0 or less
      // means none is known, and the typed port then stays.
      if (!p->custom_port && p->hosting.detected_port > 0) {
        char text[16];
        snprintf(text, sizeof text, "%d", static_cast<int>(p->hosting.detected_port));
        field_set(&p->port_field, text);
      }
      return;
    case SERVER_ACTION_CHOOSE_OVERRIDE:
      p->override_chosen = argument ? 1 : 0;
      // The address field is sent with save and start whatever the choice is, so it has to be
      // emptied when the detected address is chosen.
      if (!p->override_chosen) text_field_clear(&p->public_address_field);
      return;
    case SERVER_ACTION_RELOAD_AND_CHECK:
      // The checks cannot start yet, since the rows are about to be replaced. apply_registry sees
      // this flag in the list reply and sets up the pass, which server_panel_tick then works
      // through.
      p->reload_before_check = 1;
      send_kind(p, SERVER_REQUEST_LIST);
      return;
    default:
      return;
  }
}

// Codes that work whether or not a request is in flight.
bool apply_any_time(ServerPanelState* p, int32_t action, int32_t argument) {
  // Returning true means the code has been dealt with, also when its conditions were not met and
  // nothing changed. Otherwise it would run on into the idle or busy handling.
  switch (action) {
    case SERVER_ACTION_HEADER_SORT: {
      // A negative key marks a column that cannot be sorted by; the click is swallowed.
      const int32_t key = server_list_column_sort_key(argument);
      if (key < 0) return true;
      sort_by(p, key);
      close_row_menu(p);
      return true;
    }
    case SERVER_ACTION_ABANDON_OPEN:
    case SERVER_ACTION_ABANDON_TOGGLE:
    case SERVER_ACTION_ABANDON_RUN:
    case SERVER_ACTION_ABANDON_CLOSE:
      abandon_action(p, action, argument);
      return true;
    case SERVER_ACTION_OPEN_INSTALL_ANYWAY:
      if (p->verification_text[0] && !p->request_busy) p->confirm_install_anyway = 1;
      return true;
    case SERVER_ACTION_CLOSE_CONFIRMATIONS:
      p->confirm_install_anyway = 0;
      p->confirm_accept_current = 0;
      return true;
    case SERVER_ACTION_OPEN_ACCEPT_CURRENT: {
      const ServerHostingStatus& h = p->hosting;
      const bool offered = h.component_state == 0 || h.component_state == 4 || h.component_check_error;
      if (!p->request_busy && p->status_loaded && offered) {
        // The two confirmations exclude each other, so opening one closes the other.
        p->confirm_install_anyway = 0;
        p->confirm_accept_current = 1;
      }
      return true;
    }
    default:
      return false;
  }
}

// While a request is in flight only a background one lets actions through,
// and most of those wait for its reply.
void apply_busy(ServerPanelState* p, int32_t action, int32_t argument) {
  const bool background = p->background_refresh != 0;
  switch (action) {
    case SERVER_ACTION_CUSTOM_PORT:
    case SERVER_ACTION_CHOOSE_OVERRIDE:
      // These two only change fields of the panel and send nothing, so they need not wait for the
      // reply.
      if (background) apply_idle(p, action, argument);
      return;
    case SERVER_REQUEST_INSTALL_LOCAL:
    case SERVER_REQUEST_ACCEPT_PRESENT: {
      int32_t* open = action == SERVER_REQUEST_INSTALL_LOCAL ? &p->confirm_install_anyway : &p->confirm_accept_current;
      // The confirmation is closed now and the action kept. run_deferred opens it again just
      // before running the action, because apply_idle refuses the action without it.
      if (!*open || !background) return;
      *open = 0;
      p->deferred_action = action;
      return;
    }
    default:
      break;
  }
  if (!background) return;
  switch (action) {
    case SERVER_REQUEST_SAVE:
    case SERVER_REQUEST_START:
    case SERVER_REQUEST_STOP:
      // A confirmed install or acceptance that is already waiting is not displaced by these. Among
      // themselves the latest click wins, as there is a single slot.
      if (p->deferred_action == SERVER_REQUEST_INSTALL_LOCAL || p->deferred_action == SERVER_REQUEST_ACCEPT_PRESENT)
        return;
      p->deferred_action = action;
      if (action == SERVER_REQUEST_STOP) {
        p->pending_toggle_access = 0;
        p->restart_after_stop = 0;
      }
      return;
    case SERVER_REQUEST_CONNECTIVITY:
      // A flag rather than a queue: several clicks during one request end in one check.
      p->pending_check = 1;
      return;
    case SERVER_REQUEST_DETECT:
      p->pending_detect = 1;
      return;
    case SERVER_ACTION_TOGGLE_ACCESS:
      p->pending_toggle_access = 1;
      return;
    case SERVER_ACTION_SET_PUBLISH:
      // Stored one higher so that 0 can mean nothing is waiting: switching off is kept as 1 and
      // switching on as 2.
      p->pending_publish = (argument ? 1 : 0) + 1;
      return;
    default:
      return;
  }
}

// ---- results -------------------------------------------------------------------

void run_deferred(ServerPanelState* p) {
  // Runs what was remembered, in a fixed order, until one of the steps sends a request. The rest
  // keeps its flags and is taken up after that request's reply. Each flag is cleared before its
  // action runs, so that an action is not repeated when it is refused.
  if (p->request_busy) return;
  if (p->deferred_action) {
    const int32_t action = p->deferred_action;
    p->deferred_action = 0;
    if (action == SERVER_REQUEST_INSTALL_LOCAL) p->confirm_install_anyway = 1;
    if (action == SERVER_REQUEST_ACCEPT_PRESENT) p->confirm_accept_current = 1;
    // The action may be refused without sending anything, and then the later steps still get their
    // turn.
    server_panel_apply(p, action, 0);
    if (p->request_busy) return;
  }
  if (p->restart_after_stop) {
    // While the server is not down yet the restart stays remembered and is looked at again after
    // the next reply. An access toggle clicked in the meantime runs here, since it may need a stop
    // of its own.
    if (p->hosting.auto_start_pending || !state_stopped_or_failed(p->hosting)) {
      if (p->pending_toggle_access) {
        p->pending_toggle_access = 0;
        server_panel_apply(p, SERVER_ACTION_TOGGLE_ACCESS, 0);
      }
    } else {
      p->restart_after_stop = 0;
      server_panel_apply(p, SERVER_REQUEST_START, 0);
    }
  } else if (p->pending_toggle_access) {
    p->pending_toggle_access = 0;
    server_panel_apply(p, SERVER_ACTION_TOGGLE_ACCESS, 0);
  }
  if (p->request_busy) return;
  if (p->pending_publish) {
    const int32_t value = p->pending_publish - 1;
    p->pending_publish = 0;
    server_panel_apply(p, SERVER_ACTION_SET_PUBLISH, value);
    if (p->request_busy) return;
  }
  // One of the two at a time: a waiting detection keeps its flag until the connectivity check has
  // been answered.
  if (p->pending_check) {
    p->pending_check = 0;
    server_panel_apply(p, SERVER_REQUEST_CONNECTIVITY, 0);
  } else if (p->pending_detect) {
    p->pending_detect = 0;
    server_panel_apply(p, SERVER_REQUEST_DETECT, 0);
  }
}

// Sets up a pass of a single row. A total of 1 makes server_panel_tick stop after this row's reply
// instead of going on down the table.
void check_alone(ServerPanelState* p, int32_t row) {
  p->check_state[row] = CHECK_NONE;
  p->check_cursor = row;
  p->check_total = 1;
  p->check_done = 0;
}

// After the check of a server just added by hand: put it in use when it
// answered, else say why it stays under Available.
void added_server_follow_up(ServerPanelState* p, const ServerRequest& request, const JobResultServer* result) {
  // Replies for other rows leave here. The key is cleared right after it matched, so the follow-up
  // happens once for each added server.
  if (!p->pending_add_key[0] || strcmp(request.key, p->pending_add_key) != 0) return;
  p->pending_add_key[0] = '\0';
  const ServerOpReply& reply = result->reply;
  const int32_t row = row_by_key(p, request.key);
  const bool ok = result->status == 0;
  if (ok && !reply.server_busy && row >= 0 && p->registry_rows[row].connection_state == 1) {
    // Raised before the request goes out so that apply_registry, on the selection's reply, keeps
    // the fresh mark and does not check the same server again. It is taken back when nothing was
    // sent.
    p->put_in_use_after_add = 1;
    server_panel_apply(p, SERVER_REQUEST_SELECT, row);
    if (!p->request_busy) p->put_in_use_after_add = 0;
    return;
  }
  // The most specific reason wins: the text of a failed request, then a busy server, then the
  // row's own status, and this general one when none of them applies.
  const char* reason = TEXT_REASON_NO_ANSWER;
  if (!ok && result->text[0]) reason = result->text;
  else if (reply.server_busy)
    reason = TEXT_REASON_BUSY;
  else if (row >= 0 && p->registry_rows[row].status[0])
    reason = p->registry_rows[row].status;
  snprintf(p->add_notice, sizeof p->add_notice, TEXT_NOT_PUT_IN_USE, reason);
}

// Translates the reply's block into the one the panel works with. Clearing it first gives any
// member not assigned below a value of zero.
ServerHostingStatus hosting_from_view(const HostingStatusView& v) {
  ServerHostingStatus h;
  memset(&h, 0, sizeof h);
  h.config_id = v.revision;
  set_text(h.storage_folder, sizeof h.storage_folder, v.folder);
  h.port = v.port;
  h.public_access = v.access;
  h.server_state = v.status;
  set_text(h.error_text, sizeof h.error_text, v.status_text);
  h.listening_port = v.reported_port;
  h.identity_eligible = v.identity_ok;
  h.auto_start_pending = 0;  // the reply does not report one
  h.flags[0] = v.autostart;
  h.flags[1] = v.restart_crash;
  h.flags[2] = v.advertise;
  set_text(h.last_error, sizeof h.last_error, v.service_message);
  h.reachability = v.external_reachable;
  set_text(h.public_address_override, sizeof h.public_address_override, v.public_ip_override);
  h.connectivity_test_running = v.connectivity_on_start;
  h.detected_port = v.random_port;
  h.config_error_present = v.config_exists;
  h.config_error_ok = v.config_valid;
  set_text(h.config_error_text, sizeof h.config_error_text, v.config_message);
  h.component_state = v.component.state;
  set_text(h.install_error, sizeof h.install_error, v.component.status);
  h.install_percent = v.component.progress_percent;
  h.component_check_error = v.component.check_failed;
  return h;
}

void apply_registry(ServerPanelState* p, const ServerOpReply& reply, const ServerRequest& request, bool check_reply) {
  p->registry_available = reply.registry_section ? 1 : 0;
  p->directory_available = reply.discovery_section ? 1 : 0;
  // Keeps the number the server reported, which can be larger than the rows held: the copy below
  // stops at SERVER_PANEL_ROWS.
  p->endpoint_total = reply.registry_count;
  int32_t count = reply.registry_count;
  if (count < 0) count = 0;
  if (count > SERVER_PANEL_ROWS) count = SERVER_PANEL_ROWS;
  // Check marks are stored by slot, but a reply may order the rows differently, so they move along
  // by key. If A was in slot 0 and the reply lists B, A, then slot 1 takes over A's mark. The
  // temporaries are needed because writing in place would overwrite slots that are still to be
  // read.
  uint8_t states[SERVER_PANEL_ROWS] = {};
  int64_t times[SERVER_PANEL_ROWS] = {};
  for (int32_t i = 0; i < count; i++) {
    p->registry_rows[i] = reply.registry_rows[i];
    for (int32_t k = 0; k < SERVER_PANEL_ROWS; k++)
      if (p->check_keys[k][0] && strcmp(p->check_keys[k], reply.registry_rows[i].server_key) == 0) {
        states[i] = p->check_state[k];
        times[i] = p->check_time[k];
        break;
      }
  }
  p->registry_count = count;
  for (int32_t i = 0; i < SERVER_PANEL_ROWS; i++) {
    // Done after all lookups, since these keys describe the previous order. Slots beyond the count
    // are blanked so that a server which went away does not leave its mark to a later one.
    set_text(p->check_keys[i], sizeof p->check_keys[i], i < count ? p->registry_rows[i].server_key : "");
    p->check_state[i] = i < count ? states[i] : static_cast<uint8_t>(CHECK_NONE);
    p->check_time[i] = i < count ? times[i] : 0;
  }
  for (int32_t i = 0; i < count; i++) {
    const ServerRow& row = p->registry_rows[i];
    const bool checked = strcmp(row.server_key, request.key) == 0;
    // The returned row knows more than the bare success of the request, so its connection state
    // replaces the mark that server_op_result_apply set a moment ago.
    if (check_reply && checked) {
      if (reply.server_busy) p->check_state[i] = CHECK_BUSY;
      else if (row.connection_state == 1)
        p->check_state[i] = CHECK_AVAILABLE;
      else if (row.connection_state == 0)
        p->check_state[i] = CHECK_UNREACHABLE;
      else
        p->check_state[i] = CHECK_NONE;
    }
    // Marks are kept for servers in use, for one just added and waiting for its check, and for the
    // one being put in use by this request. A row that has gone back to the available list loses
    // its mark.
    const bool keep = server_row_in_use(&row) || (p->pending_add_key[0] && strcmp(row.server_key, p->pending_add_key) == 0) ||
                      (p->put_in_use_after_add && checked);
    if (!keep) p->check_state[i] = CHECK_NONE;
  }
  p->list_loaded = 1;

  switch (request.kind) {
    case SERVER_REQUEST_LIST:
      if (p->reload_before_check) {
        p->reload_before_check = 0;
        p->check_done = 0;
        // The pass covers the servers in use; without any, the cursor is set to -1 and no pass
        // begins.
        p->check_total = in_use_count(p);
        p->check_cursor = p->check_total > 0 ? 0 : -1;
      }
      break;
    case SERVER_REQUEST_ADD:
      p->add_notice[0] = '\0';
      text_field_clear(&p->add_address_field);
      text_field_clear(&p->add_host_field);
      text_field_clear(&p->add_port_field);
      for (int32_t i = 0; i < count; i++) {
        const ServerRow& row = p->registry_rows[i];
        // The new server is recognised by name and port among the rows not in use. If there is
        // none, no key is set, and so neither a check nor a follow-up takes place.
        if (strcmp(row.name, p->pending_add_address) != 0 || row.port != p->pending_add_port || server_row_in_use(&row))
          continue;
        set_text(p->pending_add_key, sizeof p->pending_add_key, row.server_key);
        check_alone(p, i);
        break;
      }
      p->pending_add_address[0] = '\0';
      break;
    case SERVER_REQUEST_SELECT:
    case SERVER_REQUEST_ADD_LISTED:
      pages_to_first(p);
      if (request.kind == SERVER_REQUEST_SELECT && request.put_in_use) {
        // A server added by hand has just passed its check, so only the flag is cleared. One
        // picked from a list has not been tried yet and gets a check of its own.
        if (p->put_in_use_after_add) {
          p->put_in_use_after_add = 0;
        } else {
          const int32_t row = row_by_key(p, request.key);
          if (row >= 0 && server_row_in_use(&p->registry_rows[row])) check_alone(p, row);
        }
      }
      break;
    default:
      break;
  }
  // The menu remembers a row position, which may belong to another server after this reply.
  if (p->row_menu[0] == 0) close_row_menu(p);
  // The list may have become shorter than the start of the page being shown.
  if (p->registry_page * SERVER_PANEL_PAGE_ROWS >= in_use_count(p)) p->registry_page = 0;
}

void apply_directory(ServerPanelState* p, const ServerOpReply& reply) {
  p->directory_loaded = 1;
  set_text(p->directory_notice, sizeof p->directory_notice, reply.summary);
  p->directory_available = reply.discovery_section ? 1 : 0;
  int32_t count = reply.discovered_count;
  if (count < 0) count = 0;
  if (count > SERVER_PANEL_ROWS) count = SERVER_PANEL_ROWS;
  p->directory_count = count;
  if (p->row_menu[0] == 1) close_row_menu(p);
  for (int32_t i = 0; i < count; i++) p->directory_rows[i] = reply.discovered_rows[i];
  if (p->available_page * SERVER_PANEL_PAGE_ROWS >= server_list_count_by_use(p, 0)) p->available_page = 0;
}

// Overwrites whatever was typed, so apply_status calls it only for the first status and after a
// save or a start.
void fill_fields(ServerPanelState* p) {
  const ServerHostingStatus& h = p->hosting;
  field_set(&p->storage_folder_field, h.storage_folder);
  char text[16];
  snprintf(text, sizeof text, "%d", static_cast<int>(h.port));
  field_set(&p->port_field, text);
  p->access_mode = h.public_access;
  p->custom_port = h.port != h.detected_port ? 1 : 0;
  p->override_chosen = h.public_address_override[0] ? 1 : 0;
  for (int i = 0; i < 3; i++) p->edit_flags[i] = h.flags[i];
  field_set(&p->public_address_field, h.public_address_override);
  p->fields_loaded = 1;
  // The reference values for hosting_panel_is_dirty are read back from the fields rather than from
  // the status. If a field stores a text differently from how it was given, the panel still counts
  // as unchanged.
  set_text(p->applied_folder, sizeof p->applied_folder, p->storage_folder_field.buffer);
  int32_t port = 0;
  // Zero is allowed here, unlike in the checks before sending, because a status can carry port 0.
  p->applied_port = parse_port_text(p->port_field.buffer, 0, 65535, &port) ? port : 0;
  p->applied_access = p->access_mode;
  set_text(p->applied_address, sizeof p->applied_address, p->public_address_field.buffer);
  p->applied_held = 1;
}

void apply_status(ServerPanelState* p, const ServerOpReply& reply, int32_t kind) {
  p->server_handler_available = reply.hosting_header_a ? 1 : 0;
  p->access_modes = static_cast<uint32_t>(reply.hosting_header_b);
  p->hosting = hosting_from_view(reply.hosting);
  p->hosting_view = reply.hosting;
  p->status_loaded = 1;
  const ServerHostingStatus& h = p->hosting;
  // The request itself succeeded, yet the server is neither starting nor running, so this is shown
  // as a failed start, with the server's last error when there is one.
  if (kind == SERVER_REQUEST_START && !h.auto_start_pending && h.server_state != HOSTING_STATE_STARTING &&
      h.server_state != HOSTING_STATE_RUNNING)
    snprintf(p->general_error, sizeof p->general_error, TEXT_DID_NOT_START,
             h.last_error[0] ? h.last_error : TEXT_START_PREREQUISITES);
  // Other status replies, the background ones among them, leave the fields alone; otherwise a
  // refresh would wipe out text while it is being typed.
  if (!p->fields_loaded || kind == SERVER_REQUEST_SAVE || kind == SERVER_REQUEST_START) fill_fields(p);
  // Withdrawing changes the publish flag on the server side, so this one is taken from the reply
  // while the other edits stay.
  if (kind == SERVER_REQUEST_WITHDRAW) p->edit_flags[2] = h.flags[2];
  if (kind == SERVER_REQUEST_PUBLISH)
    for (int i = 0; i < 3; i++) p->edit_flags[i] = h.flags[i];
}

// Decides where a failure is shown: at the add form, in the follow-up of an added server, nowhere
// for a quiet refresh, or else in the general error line. The order of the early returns makes
// that choice.
void apply_failure(ServerPanelState* p, const ServerRequest& request, const JobResultServer* result, bool background,
                   bool check_reply) {
  const int32_t kind = request.kind;
  if (kind == SERVER_REQUEST_LIST && p->reload_before_check) p->reload_before_check = 0;
  const size_t prefix = strlen(VERIFICATION_PREFIX);
  // From "Verification failed: bad size" the text "bad size" is kept. Having it is what makes
  // installing anyway possible afterwards.
  if (kind == SERVER_REQUEST_INSTALL_VERIFIED && strncmp(result->text, VERIFICATION_PREFIX, prefix) == 0)
    set_text(p->verification_text, sizeof p->verification_text, result->text + prefix);
  if (kind == SERVER_REQUEST_ADD_LISTED) p->pending_dir_add[0] = '\0';
  if (kind == SERVER_REQUEST_SELECT) p->put_in_use_after_add = 0;
  if (kind == SERVER_REQUEST_ADD) {
    set_text(p->add_notice, sizeof p->add_notice, result->text[0] ? result->text : TEXT_ADD_FAILED);
    p->refresh_countdown = COUNTDOWN_AFTER_FAILURE_MS;
    run_deferred(p);
    return;
  }
  // A failed check in a pass already shows as the row's mark and raises no error. What was clicked
  // meanwhile is run by server_panel_tick when the pass ends.
  if (check_reply) {
    added_server_follow_up(p, request, result);
    return;
  }
  // Once a status is held, a failed refresh stays silent and is tried again later. Before the
  // first one the failure is shown, because the panel has nothing else to go by.
  if (background && p->status_loaded) {
    p->refresh_countdown = COUNTDOWN_AFTER_FAILURE_MS;
    run_deferred(p);
    return;
  }
  // If the stop itself failed, starting afterwards would make no sense, so the remembered restart
  // is dropped.
  if (!background) p->restart_after_stop = 0;
  if (kind == SERVER_REQUEST_PUBLISH)
    for (int i = 0; i < 3; i++) p->edit_flags[i] = p->hosting.flags[i];
  // A refusal that may be overridden brings the assessment with it. Both are held for the "remove
  // anyway" action; any other failure clears them.
  p->remove_needs_confirm = result->reply.confirmation_needed ? 1 : 0;
  p->remove_assessment = result->reply.confirmation_needed ? result->reply.assessment_to_confirm : 0;
  set_text(p->general_error, sizeof p->general_error, result->text[0] ? result->text : TEXT_REQUEST_FAILED);
  p->refresh_countdown = COUNTDOWN_AFTER_FAILURE_MS;
  run_deferred(p);
}

// A cursor of -1 is how server_panel_tick recognises that no pass is under way.
void end_check(ServerPanelState* p) {
  p->check_cursor = -1;
  p->check_total = 0;
  p->check_done = 0;
}

}  // namespace

// ---------------------------------------------------------------------------

#ifdef OMBRIX_FAILPOINTS
void server_panel_test_fail_write_probe(int32_t on) { g_fail_write_probe.store(on ? 1 : 0); }
#endif

// Accepts plain digits only: a sign, a space or any other character makes it return 0 and leaves
// out untouched. Empty text counts as 0 and therefore passes only when min allows 0.
int32_t parse_port_text(const char* text, int32_t min, int32_t max, int32_t* out) {
  if (!text) return 0;
  int64_t value = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9') return 0;
    value = value * 10 + (*c - '0');
    // Tested after each digit, so value cannot overflow however long the text is. For "65536" it
    // goes from 6553 to 65536 and is refused against a maximum of 65535.
    if (value > max) return 0;
  }
  if (value < min) return 0;
  if (out) *out = static_cast<int32_t>(value);
  return 1;
}

// The entry for clicks and also for remembered actions, so it may be called again from within
// reply handling. By then request_busy must already be cleared, or the action would be put off
// once more.
void server_panel_apply(ServerPanelState* panel, int32_t action, int32_t argument) {
  if (!panel) return;
  if (apply_any_time(panel, action, argument)) return;
  if (panel->request_busy) apply_busy(panel, action, argument);
  else
    apply_idle(panel, action, argument);
}

void server_panel_refresh(ServerPanelState* panel) {
  if (!panel || panel->request_busy) return;
  ServerRequest r;
  // Built by hand instead of through request_begin, which would wipe the error line each time the
  // status is refreshed.
  memset(&r, 0, sizeof r);
  r.kind = SERVER_REQUEST_STATUS;
  r.server_id = panel->hosting.config_id;
  send(panel, r);
  panel->background_refresh = 1;
}

void server_panel_tick(ServerPanelState* panel, int32_t elapsed_ms) {
  if (!panel) return;
  if (panel->request_busy) {
    if (elapsed_ms > 0) panel->request_age += elapsed_ms;
    return;
  }
  panel->request_age = 0;
  if (!panel->list_loaded || panel->check_cursor < 0) return;
  // Sends one check per call and comes back to the next row after the reply. Rows neither in use
  // nor just added are passed over without being counted, so check_done stays in step with a total
  // that counts only the rows to be checked.
  while (panel->check_cursor < panel->registry_count && panel->check_done < panel->check_total) {
    const int32_t row = panel->check_cursor++;
    const ServerRow& r = panel->registry_rows[row];
    if (!server_row_in_use(&r) && strcmp(r.server_key, panel->pending_add_key) != 0) continue;
    panel->check_state[row] = CHECK_RUNNING;
    apply_idle(panel, SERVER_REQUEST_CHECK, row);
    if (panel->request_busy) {
      // Marks the check as background, so that clicks made during it are remembered by apply_busy
      // and not dropped.
      panel->background_refresh = 1;
      return;
    }
  }
  end_check(panel);
  // What was clicked during the check waited for it; when its last reply
  // failed nothing ran those clicks yet.
  run_deferred(panel);
}

void server_op_result_apply(ServerPanelState* panel, const JobResultServer* result) {
  // A reply counts only while its request is in flight and its id matches; a late or repeated one
  // is dropped without a trace.
  if (!panel || !result || !panel->request_busy || result->request_id != panel->request.id) return;
  // A copy, because the steps below can send a follow-up, which overwrites the panel's held
  // request.
  const ServerRequest request = panel->request;
  const ServerOpReply& reply = result->reply;
  const bool background = panel->background_refresh != 0;
  const bool check_reply = background && request.kind == SERVER_REQUEST_CHECK;
  const bool ok = result->status == 0;

  if (check_reply) {
    // Looked up in the rows as they were when the check was sent; apply_registry replaces them
    // further down and carries the mark over by key.
    const int32_t row = row_by_key(panel, request.key);
    if (row >= 0) {
      if (reply.server_busy) panel->check_state[row] = CHECK_BUSY;
      else if (!ok || !reply.registry_present)
        panel->check_state[row] = CHECK_UNREACHABLE;
      else
        panel->check_state[row] = CHECK_AVAILABLE;
      panel->check_time[row] = static_cast<int64_t>(time(nullptr));
    }
    // Counted for failures as well, so that a server which does not answer cannot keep the pass
    // from ending.
    if (panel->check_done < panel->check_total) panel->check_done++;
  }
  // Cleared before the reply is applied, as the follow-ups go through server_panel_apply and would
  // be treated as clicks during a request otherwise. The background flag was read beforehand for
  // the same reason.
  panel->request_wanted = 0;
  panel->request_busy = 0;
  panel->background_refresh = 0;

  if (!ok) {
    apply_failure(panel, request, result, background, check_reply);
    return;
  }
  if (reply.registry_present) apply_registry(panel, reply, request, check_reply);
  if (reply.discovery_present) apply_directory(panel, reply);
  if (reply.hosting_present) apply_status(panel, reply, request.kind);
  panel->refresh_countdown = COUNTDOWN_AFTER_RESULT_MS;
  // Has to follow apply_registry, since it reads the connection state from the refreshed row.
  if (check_reply) added_server_follow_up(panel, request, result);
  // Adding from the directory takes two requests: the entry is now in the registry but not in use,
  // so it is found by name and selected. The remembered name is dropped whether or not a row
  // matched.
  if (request.kind == SERVER_REQUEST_ADD_LISTED && !panel->request_busy) {
    for (int32_t i = 0; i < panel->registry_count; i++) {
      const ServerRow& row = panel->registry_rows[i];
      if (strcmp(row.name, panel->pending_dir_add) == 0 && !server_row_in_use(&row)) {
        server_panel_apply(panel, SERVER_REQUEST_SELECT, i);
        break;
      }
    }
    panel->pending_dir_add[0] = '\0';
  }
  // Returns at once when a follow-up above has sent a request; the remembered clicks then wait for
  // that reply.
  run_deferred(panel);
}

// Compares the fields with what was last loaded from a status. The three flags are left out
// because changing them sends a request of its own at once.
int32_t hosting_panel_is_dirty(const ServerPanelState* panel) {
  if (!panel || !panel->applied_held) return 0;
  if (strcmp(panel->storage_folder_field.buffer, panel->applied_folder) != 0) return 1;
  if (panel->access_mode != panel->applied_access) return 1;
  if (strcmp(panel->public_address_field.buffer, panel->applied_address) != 0) return 1;
  // Catches the case where both texts are empty but an override was chosen. The panel then counts
  // as changed, and saving leads to the request for an address.
  if (panel->override_chosen && !panel->applied_address[0]) return 1;
  int32_t port = 0;
  // A port text that is no valid port does not count as a change by itself.
  if (parse_port_text(panel->port_field.buffer, 1, 65535, &port) && port != panel->applied_port) return 1;
  return 0;
}
