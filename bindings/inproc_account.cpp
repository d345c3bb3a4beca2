// The in-process account group: contacts, wallets, directory, security,
// setup, updates and support. This file holds the directory, security, setup,
// update and support slots, and the
// group's table filling; the contact and wallet slots have files of their own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_parts.h"
#include "bindings/inproc_adapters.h"
#include "bindings/inproc_binding.h"
#include "bindings/inproc_state.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "core/amount_text.h"
#include "core/crypto.h"
#include "core/paths.h"
#include "core/platform.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/directory_requests.h"
#include "desktop_api/security_ops.h"
#include "desktop_api/setup_actions.h"
#include "desktop_api/status_requests.h"
#include "desktop_api/update_requests.h"
#include "directory/hyl_local.h"
#include "directory/mail_identity.h"
#include "updates/version.h"

namespace {

// The texts ending in "failed" or "unavailable" are handed to inproc_fail along with the core's
// result, one for each kind of operation.
constexpr const char* kLookupFailed = "directory lookup failed";
constexpr const char* kPostFailed = "directory post failed";
constexpr const char* kSearchFailed = "directory search failed";
constexpr const char* kListGetFailed = "list get failed";
constexpr const char* kListSetFailed = "list set failed";
constexpr const char* kListRemoveFailed = "list remove failed";
constexpr const char* kSetupFailed = "setup action failed";
constexpr const char* kUpdateCheckFailed = "update check failed";
constexpr const char* kUpdateDownloadFailed = "update download unavailable";
constexpr const char* kSupportFailed = "support zip failed";
constexpr const char* kSerialOutOfRange = "serial number out of range";
// Stands in for an empty inbox fee in both directions, when a profile is read and when one is
// posted.
constexpr const char* kNoFee = "0";
// A printf format: its one %d takes the node count in directory_profile_post, so an edit must keep
// exactly that conversion.
constexpr const char* kNodeTotalText = "Saved to %d of 25 KALDU servers";

constexpr const char* kProgramName = "Ombrix";
constexpr const char* kWalletsFolder = "Wallets";

// Setup key states (the settings screen compares them).
constexpr const char* kKeyRegistryError = "registry_error";
// Chosen in key_state_text, where the order of the tests decides which state wins when several
// apply.
constexpr const char* kKeyUnconfirmed = "unconfirmed";
constexpr const char* kKeyCandidate = "candidate";
constexpr const char* kKeyConfirmed = "confirmed";
constexpr const char* kKeyEstablishingReady = "establishing_ready";
constexpr const char* kKeyNone = "none";

// The local lookup reads at most this many mirror rows of one serial number.
constexpr int kLocalLookupRows = 32;

// Pass phrases: 16 random bytes, each two syllables (high, then low four
// bits), two bytes to a group of eight letters, groups joined by one blank.
constexpr size_t kPassphraseBytes = 16;
// Sixteen entries cover the values of four bits. Each must be exactly two letters, because
// random_passphrase copies two characters per entry and sizes its output by that.
constexpr const char* kSyllables[16] = {"ba", "ce", "di", "fo", "gu", "ha", "je", "ki",
                                        "lo", "mu", "na", "pe", "ri", "so", "tu", "ve"};

// The highest action number that setup_action lets through; an action numbered above it is refused
// until this is raised.
constexpr int32_t kSetupActionLast = SETUP_LOCK_NOW;


int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Directory

CoreCode directory_user_get(void* state, int32_t denomination, uint64_t serial_number, DirectoryUser* out, char* text,
                            size_t text_size) {
  // The text is emptied before anything can fail, so a caller does not show a message left from an
  // earlier call. The other slots with a text buffer start in the same way.
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st || !out) return CORE_CODE_REFUSED;
  // Clearing the record first means that each later return leaves either zeros or values of this
  // request.
  memset(out, 0, sizeof *out);
  // The core keys records by a 32-bit serial number: a wider one would name
  // another record once cut.
  if (serial_number > UINT32_MAX) {
    inproc_set_last_error(st, kSerialOutOfRange);
    core_text_set(text, text_size, kSerialOutOfRange);
    return CORE_CODE_REFUSED;
  }
  ApiProfile profile{};
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_profile_get(st->desktop, denomination, (uint32_t)serial_number, &profile, &result);
  if (code == DESKTOP_API_NOT_FOUND) {
    // A missing user is an answer too: the record repeats the requested denomination and serial
    // number with registered at 0, and the code differs from that of a failed lookup.
    out->registered = 0;
    out->denomination = denomination;
    out->serial_number = (int64_t)serial_number;
    return inproc_fail(st, result, kLookupFailed, text, text_size, CORE_CODE_NOT_FOUND);
  }
  if (code != DESKTOP_API_OK) return inproc_fail(st, result, kLookupFailed, text, text_size, CORE_CODE_FAILED);
  // The class and serial number come from the profile that was found, not from the request.
  core_directory_user_found(out, profile.coin_class, profile.serial_number, profile.first_name, profile.last_name,
                            profile.description);
  str_copy_bounded(out->inbox_fee, sizeof out->inbox_fee, profile.inbox_fee[0] != '\0' ? profile.inbox_fee : kNoFee);
  out->first_symbol = profile.first_symbol;
  out->second_symbol = profile.second_symbol;
  out->class_rejection = profile.class_rejection;
  out->pass_count = profile.node_count;
  out->created_time = profile.created_at;
  return CORE_CODE_DONE;
}

// Reads the directory mirror alone; no request of the core.
CoreCode directory_local_lookup(void*, int32_t denomination, uint64_t serial_number, DirectoryUser* out) {
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  // Serial numbers are 32-bit; a larger value would turn into the filter's
  // "any serial number" once converted.
  if (serial_number > UINT32_MAX) return CORE_CODE_NOT_FOUND;
  HylSearchFilter filter;
  hyl_local_search_filter_init(&filter);
  // The filter names just the serial number. Rows of other denominations can therefore come back,
  // and the loop below sorts them out.
  filter.serial_number = (int64_t)serial_number;
  filter.limit = kLocalLookupRows;
  // Zeroed heap memory for the rows; from here on the function leaves through the one free at its
  // end.
  auto* rows = static_cast<HylUserRecord*>(calloc(kLocalLookupRows, sizeof(HylUserRecord)));
  if (!rows) return CORE_CODE_NO_MEMORY;
  int count = 0;
  CoreCode code = CORE_CODE_NOT_FOUND;
  // A search that fails is not told apart from one without a match: code keeps its starting value
  // CORE_CODE_NOT_FOUND.
  if (hyl_local_search(&filter, rows, kLocalLookupRows, &count, nullptr, nullptr) == RESULT_SUCCESS) {
    // Bounded by the array as well as by count, so a larger count cannot lead past the rows.
    for (int i = 0; i < count && i < kLocalLookupRows; i++) {
      const HylUserRecord& row = rows[i];
      // Both keys must match, and the first such row wins. With serial 7 stored under two
      // denominations, the row of the other one is passed over.
      if (row.denomination != denomination || row.serial_number != serial_number) continue;
      core_directory_user_found(out, row.denomination, row.serial_number, row.first_name, row.last_name,
                                row.description);
      // The mirror holds the fee as a number of units, while the profile in directory_user_get
      // already carries it as text.
      tk_units_to_text(row.inbox_fee, out->inbox_fee, (int)sizeof out->inbox_fee);
      out->first_symbol = row.first_symbol;
      out->second_symbol = row.second_symbol;
      out->class_rejection = row.class_rejection;
      out->created_time = row.created_at;
      code = CORE_CODE_DONE;
      break;
    }
  }
  free(rows);
  return code;
}

CoreCode directory_profile_post(void* state, const DirectoryProfile* profile, int32_t* nodes_stored, char* text,
                                size_t text_size) {
  core_text_set(text, text_size, "");
  // Set before the checks, so a refused or failed post reports 0 nodes.
  if (nodes_stored) *nodes_stored = 0;
  InprocState* st = inproc_state_of(state);
  if (!st || !profile) return CORE_CODE_REFUSED;
  ApiProfileInput input{};
  // The input borrows the caller's strings instead of copying them, so the profile has to stay
  // unchanged until the post returns.
  input.first_name = profile->first_name;
  input.last_name = profile->last_name;
  input.description = profile->description;
  input.inbox_fee = profile->inbox_fee[0] != '\0' ? profile->inbox_fee : kNoFee;
  input.first_symbol = profile->first_symbol;
  input.second_symbol = profile->second_symbol;
  input.class_rejection = (int8_t)profile->class_rejection;
  ApiProfile posted{};
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_profile_post(st->desktop, &input, &posted, &result);
  if (code != DESKTOP_API_OK)
    return inproc_fail(st, result, kPostFailed, text, text_size, inproc_code_of(code, true, false));
  if (nodes_stored) *nodes_stored = posted.node_count;
  // Written when at least one node stored the profile; otherwise the text stays empty although the
  // call succeeds.
  if (posted.node_count > 0 && text && text_size > 0) snprintf(text, text_size, kNodeTotalText, posted.node_count);
  return CORE_CODE_DONE;
}

CoreCode directory_search(void* state, const char* first_name, const char* last_name, DirectorySearchRow* rows,
                          int32_t max, int32_t* count, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  // A null state here ends the call before any row is touched.
  InprocState* st = inproc_list_state(state, rows, max, count);
  if (!st) return CORE_CODE_REFUSED;
  // The smaller of the caller's room and the fixed limit. It sizes the scratch table, limits the
  // request and bounds the copy, so the three agree.
  const int capacity = smaller(max, CORE_SEARCH_ROWS_MAX);
  // The core fills its own row type, which differs from the caller's, so the results land here
  // first and are copied field by field.
  auto* users = static_cast<ApiDirectoryUser*>(calloc((size_t)capacity, sizeof(ApiDirectoryUser)));
  if (!users) return CORE_CODE_NO_MEMORY;
  int found = 0;
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_hyl_search(st->desktop, first_name, last_name, users, capacity, &found,
                                                     &result);
  // The scratch table must be released on this path too. The caller's rows have not been written
  // at this point.
  if (code != DESKTOP_API_OK) {
    free(users);
    return inproc_fail(st, result, kSearchFailed, text, text_size, inproc_code_of(code, true, false));
  }
  for (int i = 0; i < found && i < capacity; i++) {
    DirectorySearchRow& row = rows[i];
    // Passing through uint32_t before widening keeps a serial with its top bit set positive:
    // 0xFFFFFFFF becomes 4294967295, not -1.
    row.serial_number = (int64_t)(uint32_t)users[i].serial_number;
    row.denomination = users[i].coin_class;
    str_copy_bounded(row.first_name, sizeof row.first_name, users[i].first_name);
    str_copy_bounded(row.last_name, sizeof row.last_name, users[i].last_name);
    str_copy_bounded(row.description, sizeof row.description, users[i].description);
    str_copy_bounded(row.address, sizeof row.address, users[i].address);
    str_copy_bounded(row.inbox_fee, sizeof row.inbox_fee, users[i].inbox_fee);
  }
  *count = smaller(found, capacity);
  free(users);
  return CORE_CODE_DONE;
}

CoreCode hyl_list_get(void* state, CoreHylListEntry* rows, int32_t max, int32_t* count, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_list_state(state, rows, max, count);
  if (!st) return CORE_CODE_REFUSED;
  // The array below has CORE_HYL_ROWS_MAX entries, so this limit also keeps the core's writes
  // inside it when the caller offers more room.
  const int capacity = smaller(max, CORE_HYL_ROWS_MAX);
  ApiListEntry entries[CORE_HYL_ROWS_MAX] = {};
  int listed = 0;
  DesktopApiResult result{};
  if (desktop_api_hyl_list_get(st->desktop, entries, capacity, &listed, &result) != DESKTOP_API_OK)
    return inproc_fail(st, result, kListGetFailed, text, text_size, CORE_CODE_FAILED);
  // If the core reports more entries than capacity, the rest is left out here and the count
  // returned below is lowered to match.
  for (int i = 0; i < listed && i < capacity; i++) {
    rows[i].denomination = entries[i].coin_class;
    rows[i].serial_number = (int64_t)(uint32_t)entries[i].serial_number;
    str_copy_bounded(rows[i].list_type, sizeof rows[i].list_type, entries[i].list_name);
    str_copy_bounded(rows[i].address, sizeof rows[i].address, entries[i].address);
  }
  *count = smaller(listed, capacity);
  return CORE_CODE_DONE;
}

CoreCode hyl_list_set(void* state, int32_t denomination, uint32_t serial_number, const char* list_type, char* text,
                      size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  // The list name is required and is checked here for null alone; its content goes to the core as
  // it is.
  if (!st || !list_type) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_hyl_list_set(st->desktop, denomination, serial_number, list_type, text, text_size, &result);
  // The core receives the text buffer itself, so whatever it writes there on success reaches the
  // caller unchanged.
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  return inproc_fail(st, result, kListSetFailed, text, text_size, inproc_code_of(code, true, false));
}

CoreCode hyl_list_remove(void* state, int32_t denomination, uint32_t serial_number, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_hyl_list_remove(st->desktop, denomination, serial_number, text, text_size, &result);
  // Follows hyl_list_set: success returns at once with the core's text, and other codes are
  // translated by inproc_code_of.
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  return inproc_fail(st, result, kListRemoveFailed, text, text_size, inproc_code_of(code, true, false));
}

// ---------------------------------------------------------------------------
// Security and pass phrases

// May be called from another thread while a security operation runs: it only
// sets the core's cancel flag.
void security_op_cancel(void* state) {
  InprocState* st = inproc_state_of(state);
  if (st) desktop_api_security_op_cancel(st->desktop);
}

int32_t security_op_progress(void* state) {
  InprocState* st = inproc_state_of(state);
  // Without a state the progress reads 0, so a caller can poll this without a check of its own.
  return st ? (int32_t)desktop_api_security_op_progress(st->desktop) : 0;
}

// Turns 128 random bits into text without losing any: each four bits select one of sixteen
// different syllables. The output has 64 letters and 7 blanks, 71 characters, and needs 72 bytes
// with the terminator.
CoreCode random_passphrase(void*, char* out, size_t size) {
  if (!out) return CORE_CODE_REFUSED;
  // A buffer with any room holds an empty text from here on, so a failure cannot leave an old
  // phrase in it.
  if (size > 0) out[0] = '\0';
  // The loop below writes without checking the size again, so this test has to guarantee room for
  // all 72 bytes.
  if (size < (size_t)CORE_PASSPHRASE_SIZE_MIN) return CORE_CODE_FAILED;
  uint8_t bytes[kPassphraseBytes];
  if (platform_urandom_bytes(bytes, sizeof bytes) != RESULT_SUCCESS) return CORE_CODE_FAILED;
  size_t at = 0;
  for (size_t i = 0; i < kPassphraseBytes; i++) {
    // A blank goes before bytes 2, 4 and so on up to 14, which makes eight groups with none at the
    // start or end.
    if (i > 0 && i % 2 == 0) out[at++] = ' ';
    // For the byte 0x1F the high half 1 picks "ce" and the low half 15 picks "ve", giving "ceve".
    const char* high = kSyllables[bytes[i] >> 4];
    const char* low = kSyllables[bytes[i] & 0x0F];
    out[at++] = high[0];
    out[at++] = high[1];
    out[at++] = low[0];
    out[at++] = low[1];
  }
  out[at] = '\0';
  // The bytes determine the phrase completely, so they are erased from the stack once the letters
  // are written.
  crypto_wipe(bytes, sizeof bytes);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Status snapshot

const char* key_state_text(const DesktopApiContext* desktop, bool key_set) {
  // The first match wins, so the order is the priority: the two context flags hide whatever the
  // session reports, and a candidate hides a confirmed key. "none" remains when nothing else
  // applies. A null desktop skips the flags and leaves the session to decide.
  if (desktop && desktop->registry_save_failed) return kKeyRegistryError;
  if (desktop && desktop->offline_unconfirmed) return kKeyUnconfirmed;
  if (t10_session_state() == T10_CANDIDATE) return kKeyCandidate;
  if (key_set) return kKeyConfirmed;
  if (t10_session_is_establishing_ready()) return kKeyEstablishingReady;
  return kKeyNone;
}

void snapshot_coin_files(const DesktopApiContext* desktop, SetupStatus* out) {
  // The condition covers the whole && expression: without a desktop the result is 0, and the flag
  // is not read.
  out->login_required = desktop && context_flag_load(desktop->locked) ? 1 : 0;
  // Read once and used for both key_set and key_state, so the two fields rest on the same answer.
  const bool key_set = t10_session_is_confirmed();
  out->key_set = key_set ? 1 : 0;
  T10ScanResult scan{};
  // When the scan fails the three counts keep the zeros that status_snapshot put there.
  if (t10_scan_counts(&scan) == RESULT_SUCCESS) {
    out->encrypted_file_count = (int32_t)scan.type10_count;
    out->plaintext_file_count = (int32_t)scan.plaintext_count;
    out->further_scan_count = scan.legacy_count;
  }
  str_copy_bounded(out->key_state, sizeof out->key_state, key_state_text(desktop, key_set));
}

void snapshot_folders(const DesktopApiContext* desktop, SetupStatus* out) {
  // Without a client data path no folder is filled in, not even the themes and server folders,
  // which do not use that path.
  if (!desktop || desktop->client_data_path[0] == '\0') return;
  str_copy_bounded(out->root_path, sizeof out->root_path, desktop->client_data_path);
  // The 16 extra bytes leave room for a separator, the folder name and the terminator after the
  // longest data path.
  char wallets[DESKTOP_CLIENT_DATA_SIZE + 16];
  // The path helpers report success as 0. The mail wallet path is derived from the wallets folder,
  // so it is tried only after this join has worked.
  if (path_join(wallets, sizeof wallets, desktop->client_data_path, kWalletsFolder) == 0) {
    str_copy_bounded(out->wallets_folder, sizeof out->wallets_folder, wallets);
    char mail[DESKTOP_CLIENT_DATA_SIZE + 32];
    if (mail_wallet_path(wallets, mail, sizeof mail) == RESULT_SUCCESS)
      str_copy_bounded(out->mail_wallet_path, sizeof out->mail_wallet_path, mail);
  }
  char folder[DESKTOP_CLIENT_DATA_SIZE + 32];
  // The buffer serves two lookups in turn, so each path is copied out before the next call
  // overwrites it.
  if (paths_themes_dir(folder, sizeof folder) == 0) str_copy_bounded(out->themes_folder, sizeof out->themes_folder, folder);
  if (paths_server_dir(folder, sizeof folder) == 0) str_copy_bounded(out->server_folder, sizeof out->server_folder, folder);
}

// While the password is not confirmed the identity cannot be read yet: the
// flags then say whether an identity coin is present.
void snapshot_identity(DesktopApiContext* desktop, SetupStatus* out) {
  ApiIdentityStatus identity{};
  DesktopApiResult result{};
  // Both conditions count: a call that succeeds without a confirmed identity leaves the flags and
  // the address at zero.
  if (desktop_api_identity_status(desktop, &identity, &result) == DESKTOP_API_OK && identity.confirmed) {
    out->identity_present = 1;
    out->identity_exists = 1;
    str_copy_bounded(out->identity_address, sizeof out->identity_address, identity.address);
  }
  // Runs after the block above and overrides its two flags, so while the password is unconfirmed
  // they follow the coin's presence alone. The address is not touched.
  if (desktop && desktop->offline_unconfirmed) {
    out->identity_present = desktop->identity_coin_present ? 1 : 0;
    out->identity_exists = out->identity_present;
  }
}

CoreCode status_snapshot(void* state, SetupStatus* out, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st || !out) return CORE_CODE_REFUSED;
  // The parts below write a field when they have a value for it, so this clearing supplies the
  // default for those that fail or are skipped.
  memset(out, 0, sizeof *out);
  // Steps are numbered 0 to 6 in rising order: each report comes before the part it announces, and
  // 6 follows the last one. A new part needs a number that keeps this order.
  inproc_report_step(st, 0);
  str_copy_bounded(out->program, sizeof out->program, kProgramName);
  str_copy_bounded(out->disclaimer, sizeof out->disclaimer, app_about_text());
  inproc_report_step(st, 1);
  str_copy_bounded(out->current_version, sizeof out->current_version, OMBRIX_CLIENT_VERSION);
  str_copy_bounded(out->latest_version, sizeof out->latest_version, OMBRIX_CLIENT_VERSION);
  inproc_report_step(st, 2);
  out->update_required = 0;
  out->on_usb = 1;
  inproc_report_step(st, 3);
  snapshot_coin_files(st->desktop, out);
  inproc_report_step(st, 4);
  snapshot_folders(st->desktop, out);
  inproc_report_step(st, 5);
  snapshot_identity(st->desktop, out);
  inproc_report_step(st, 6);
  // Parts that could not be read do not fail the snapshot; they show as zero or empty fields.
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Setup, updates and support

CoreCode setup_action(void* state, const SetupActionRequest* request, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st || !request) return CORE_CODE_REFUSED;
  // The number is checked before the cast below, so a value outside 1 to the last action does not
  // become an enum value the core has to handle.
  if (request->action < 1 || request->action > (uint32_t)kSetupActionLast) return CORE_CODE_REFUSED;
  ApiSetupAction action{};
  action.kind = (SetupActionKind)request->action;
  // A secret is passed on just for the action that uses it; for other actions the pointer is null,
  // even if the request still holds text. Both pointers borrow from the request, which must live
  // until the call returns.
  action.password = request->action == SETUP_LOAD_PASSWORD ? request->first : nullptr;
  action.locker_key = request->action == SETUP_LOCKER_DOWNLOAD ? request->second : nullptr;
  DesktopApiResult result{};
  // The core may fill the text itself, and on success it is returned untouched.
  const DesktopApiCode code = desktop_api_setup_action(st->desktop, &action, text, text_size, &result);
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  return inproc_fail(st, result, kSetupFailed, text, text_size, inproc_code_of(code, true, false));
}

CoreCode update_check(void* state, UpdateInfo* out, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st || !out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  UpdateStatus status{};
  DesktopApiResult result{};
  // A failed call ends here with the record still zeroed, so no half-filled update information
  // reaches the caller.
  if (desktop_api_update_check(st->desktop, &status, &result) != DESKTOP_API_OK)
    return inproc_fail(st, result, kUpdateCheckFailed, text, text_size, CORE_CODE_FAILED);
  // This flag is separate from the result of the call: the slot can return CORE_CODE_DONE while
  // success is 0, so a caller has to look at both.
  out->success = status.success ? 1 : 0;
  str_copy_bounded(out->program, sizeof out->program, status.program);
  str_copy_bounded(out->current_version, sizeof out->current_version, status.current_version);
  str_copy_bounded(out->latest_version, sizeof out->latest_version, status.latest_version);
  out->update_available = status.update_available ? 1 : 0;
  str_copy_bounded(out->message, sizeof out->message, status.message);
  // The staged fields describe a package apart from the plain version comparison above, with its
  // own version, path, checksum and size.
  out->staged_available = status.staged_update_available ? 1 : 0;
  str_copy_bounded(out->staged_version, sizeof out->staged_version, status.staged_version);
  str_copy_bounded(out->package_path, sizeof out->package_path, status.package_path);
  str_copy_bounded(out->sha256, sizeof out->sha256, status.sha256);
  out->staged_size = (int64_t)status.size_bytes;
  return CORE_CODE_DONE;
}

// The core downloads before it returns, so there is no task to follow.
CoreCode update_download(void* state, char* task_id, size_t task_id_size, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  // The task id is emptied and stays empty, even on success, which tells the caller that there is
  // nothing to poll.
  core_text_set(task_id, task_id_size, "");
  InprocState* st = inproc_state_of(state);
  if (!st) return CORE_CODE_REFUSED;
  char path[8] = "";
  DesktopApiResult result{};
  if (desktop_api_update_download(st->desktop, path, sizeof path, text, text_size, &result) == DESKTOP_API_OK)
    return CORE_CODE_DONE;
  return inproc_fail(st, result, kUpdateDownloadFailed, text, text_size, CORE_CODE_FAILED);
}

CoreCode support_bundle(void* state, char* path, size_t path_size, char* text, size_t text_size) {
  core_text_set(text, text_size, "");
  core_text_set(path, path_size, "");
  InprocState* st = inproc_state_of(state);
  // A path buffer is required here, unlike the text, because the path is the result of the call.
  if (!st || !path || path_size == 0) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  if (desktop_api_support_bundle(st->desktop, path, path_size, &result) == DESKTOP_API_OK) return CORE_CODE_DONE;
  // Removes anything the core may have written before it failed, so that a path is present only on
  // success. The check above has ensured room for this byte.
  path[0] = '\0';
  return inproc_fail(st, result, kSupportFailed, text, text_size, CORE_CODE_FAILED);
}

}  // namespace

void inproc_fill_account_ops(CoreOps* ops) {
  // A null table is ignored. Otherwise the two helpers fill the contact and wallet slots and the
  // lines below set this file's own; slots outside this group are not assigned here.
  if (!ops) return;
  inproc_fill_contact_ops(ops);
  inproc_fill_wallet_ops(ops);
  ops->directory_user_get = directory_user_get;
  ops->directory_local_lookup = directory_local_lookup;
  ops->directory_profile_post = directory_profile_post;
  ops->directory_search = directory_search;
  ops->security_op_cancel = security_op_cancel;
  ops->security_op_progress = security_op_progress;
  ops->random_passphrase = random_passphrase;
  ops->status_snapshot = status_snapshot;
  ops->setup_action = setup_action;
  ops->update_check = update_check;
  ops->update_download = update_download;
  ops->hyl_list_get = hyl_list_get;
  ops->hyl_list_set = hyl_list_set;
  ops->hyl_list_remove = hyl_list_remove;
  ops->support_bundle = support_bundle;
}
