// Kinds 20 and 21 of the server handler: the withdrawal debt kept in
// hosting.sqlite of the data folder, read and abandoned through the hosting
// module's own calls (which take the directory-job lock and write the audit
// row), so the window never opens the hosting database itself.
#include <memory>
#include <new>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_server.h"
#include "desktop_api/desktop_api_context.h"
#include "hosting/directory_debt.h"
#include "hosting/identity_keys.h"
#include "hosting/update_maintenance.h"

namespace {

#define TEXT_NO_DATA_FOLDER "The Ombrix data folder could not be found."
#define TEXT_UNREADABLE "The withdrawal records in hosting.sqlite could not be read."
#define TEXT_TOO_MANY "At most 16 withdrawals can be abandoned at once."

constexpr char kOrigin[] = "GUI";

const char* data_folder_of(const ServerHandlerState* state) {
  const DesktopApiContext* desktop = state ? state->desktop : nullptr;
  return desktop && desktop->client_data_path[0] ? desktop->client_data_path : nullptr;
}

// One target: its coin is looked for again (it may have come back since the
// list was read), then the hosting side abandons it or says why not.
void abandon_one(const char* folder, const ServerDebtTarget& target, ServerDebtOutcome* out) {
  out->dn = target.dn;
  out->sn = target.sn;
  const int presence = hosting_identity_coin_present(target.wallets, target.dn, target.sn);
  if (presence == 1) {
    out->outcome = SERVER_DEBT_COIN_PRESENT;
    return;
  }
  if (presence < 0) {
    out->outcome = SERVER_DEBT_COIN_UNKNOWN;
    return;
  }
  char error[HOSTING_DEBT_ERROR_SIZE] = "";
  if (hosting_debt_abandon(folder, target.dn, target.sn, 1, kOrigin, error, sizeof error) == 0) {
    out->outcome = SERVER_DEBT_ABANDONED;
    return;
  }
  out->outcome = SERVER_DEBT_REFUSED;
  str_copy_bounded(out->message, sizeof out->message, error);
}

// The owed rows (one more than shown, to tell a cut list) and the audit log.
bool read_debt(const char* folder, ServerDebtSection* debt) {
  debt->maintenance = hosting_update_maintenance_active();
  std::unique_ptr<DirectoryDebtRow[]> rows(new (std::nothrow) DirectoryDebtRow[SERVER_DEBT_ROWS_MAX + 1]());
  const int n = rows ? hosting_debt_list(folder, rows.get(), SERVER_DEBT_ROWS_MAX + 1) : -1;
  if (n < 0) {
    debt->read_failed = 1;
    return false;
  }
  debt->truncated = n > SERVER_DEBT_ROWS_MAX ? 1 : 0;
  debt->count = n > SERVER_DEBT_ROWS_MAX ? SERVER_DEBT_ROWS_MAX : n;
  for (int32_t i = 0; i < debt->count; i++) {
    const DirectoryDebtRow& from = rows[i];
    ServerDebtRow& row = debt->rows[i];
    row.dn = from.dn;
    row.sn = from.sn;
    row.nodes_pending = from.nodes_owing;
    row.attempts = from.attempts;
    row.retry_at = from.retry;
    str_copy_bounded(row.wallets, sizeof row.wallets, from.wallets);
    str_copy_bounded(row.last_error, sizeof row.last_error, from.last_error);
    row.is_current = from.is_current;
    row.coin_present = from.coin_present;
  }
  DirectoryAbandonAuditRow audit[SERVER_DEBT_AUDIT_MAX];
  const int audits = hosting_debt_audit_list(folder, audit, SERVER_DEBT_AUDIT_MAX);
  for (int i = 0; i < audits && i < SERVER_DEBT_AUDIT_MAX; i++) {
    ServerDebtAudit& entry = debt->audit[i];
    entry.dn = audit[i].dn;
    entry.sn = audit[i].sn;
    entry.utc = audit[i].utc;
    str_copy_bounded(entry.origin, sizeof entry.origin, audit[i].origin);
    debt->audit_count = i + 1;
  }
  return true;
}

}  // namespace

CoreCode inproc_server_debt(ServerHandlerState* state, const ServerOpRequest* request, ServerOpReply* reply) {
  const char* folder = data_folder_of(state);
  if (!folder) return inproc_server_fail(reply, TEXT_NO_DATA_FOLDER);
  const bool abandon = request->kind == SERVER_DEBT_KIND_ABANDON;
  if (abandon && (request->debt_count < 0 || request->debt_count > SERVER_DEBT_ROWS_MAX))
    return inproc_server_fail(reply, TEXT_TOO_MANY);
  ServerDebtSection* debt = &reply->debt;
  debt->present = 1;
  if (abandon) {
    for (int32_t i = 0; i < request->debt_count; i++) abandon_one(folder, request->debt_targets[i], &debt->outcomes[i]);
    debt->outcome_count = request->debt_count;
  }
  if (!read_debt(folder, debt)) return inproc_server_fail(reply, TEXT_UNREADABLE);
  return CORE_CODE_DONE;
}
