#include "gui/withdrawal_debt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/paths.h"
#include "gui/app_state.h"
#include "hosting/directory_debt.h"
#include "hosting/identity_keys.h"
#include "hosting/update_maintenance.h"

namespace {

constexpr char kNoDataFolder[] = "The Ombrix data folder could not be found.";
constexpr char kUnreadable[] =
    "The withdrawal records in hosting.sqlite could not be read. Close this window and try again.";
constexpr char kCoinInWallet[] = "This identity's coin is in your wallet - turn hosting off/withdraw normally.";
constexpr char kCoinUnchecked[] = "The wallet could not be checked for this coin, so it cannot be treated as lost.";
constexpr char kAbandoned[] = "Retries stopped; recorded in the audit log. The directory listing may remain.";
constexpr char kRefused[] = "Refused.";

template <size_t N>
void set_text(char (&out)[N], const char* text) {
  snprintf(out, N, "%s", text ? text : "");
}

// The lock text for a presence answer (1 present, negative unknown), or null.
const char* lock_text(int32_t is_current, int32_t presence) {
  if (is_current || presence == 1) return kCoinInWallet;
  if (presence < 0) return kCoinUnchecked;
  return nullptr;
}

struct KeptCheck {
  int32_t dn;
  uint32_t sn;
  int32_t checked;
};

}  // namespace

void abandon_withdrawal_load(ServerPanelState* panel, const char* data_folder) {
  if (!panel) return;
  AbandonWithdrawalState* a = &panel->abandon;
  KeptCheck kept[ABANDON_WITHDRAWALS_MAX] = {};
  int32_t kept_count = a->count < 0 ? 0 : (a->count > ABANDON_WITHDRAWALS_MAX ? ABANDON_WITHDRAWALS_MAX : a->count);
  for (int32_t i = 0; i < kept_count; i++) kept[i] = KeptCheck{a->pending[i].dn, a->pending[i].sn, a->selected[i]};
  a->loaded = 0;
  a->read_error = 0;
  a->truncated = 0;
  a->count = 0;
  a->maintenance = hosting_update_maintenance_active();

  DirectoryDebtRow* rows = static_cast<DirectoryDebtRow*>(calloc(ABANDON_WITHDRAWALS_READ, sizeof(DirectoryDebtRow)));
  const int n = rows ? hosting_debt_list(data_folder, rows, ABANDON_WITHDRAWALS_READ) : -1;
  if (n < 0) {
    free(rows);
    a->read_error = 1;
    set_text(a->message, kUnreadable);
    return;
  }
  a->truncated = n > ABANDON_WITHDRAWALS_MAX ? 1 : 0;
  const int32_t shown = n > ABANDON_WITHDRAWALS_MAX ? ABANDON_WITHDRAWALS_MAX : n;
  for (int32_t i = 0; i < shown; i++) {
    const DirectoryDebtRow& from = rows[i];
    AbandonRow& row = a->pending[i];
    memset(&row, 0, sizeof row);
    row.dn = from.dn;
    row.sn = from.sn;
    row.nodes_pending = from.nodes_owing;
    row.attempts = from.attempts;
    row.retry_at = from.retry;
    set_text(row.wallets, from.wallets);
    set_text(row.last_error, from.last_error);
    const char* lock = lock_text(from.is_current, from.coin_present);
    row.locked = lock ? 1 : 0;
    set_text(row.lock_reason, lock);
    a->coin_present[i] = row.locked;
    a->selected[i] = 0;
    for (int32_t k = 0; k < kept_count && !row.locked; k++)
      if (kept[k].dn == row.dn && kept[k].sn == row.sn) a->selected[i] = kept[k].checked ? 1 : 0;
  }
  for (int32_t i = shown; i < ABANDON_WITHDRAWALS_MAX; i++) {
    a->selected[i] = 0;
    a->coin_present[i] = 0;
  }
  free(rows);
  a->count = shown;

  DirectoryAbandonAuditRow audit[ABANDON_AUDIT_ROWS];
  const int audits = hosting_debt_audit_list(data_folder, audit, ABANDON_AUDIT_ROWS);
  a->audit_count = 0;
  for (int i = 0; i < audits && i < ABANDON_AUDIT_ROWS; i++) {
    AbandonAuditEntry& entry = a->audit[i];
    entry.dn = audit[i].dn;
    entry.sn = audit[i].sn;
    entry.utc = audit[i].utc;
    set_text(entry.origin, audit[i].origin);
    a->audit_count = i + 1;
  }
  a->loaded = 1;
}

void abandon_withdrawal_step(ServerPanelState* panel, const char* data_folder) {
  if (!panel) return;
  AbandonWithdrawalState* a = &panel->abandon;
  if (!a->abandoning) {
    a->reload_requested = 0;
    abandon_withdrawal_load(panel, data_folder);
    return;
  }
  a->abandoning = 0;
  a->message[0] = '\0';
  int32_t results = 0;
  for (int32_t i = 0; i < a->count && i < ABANDON_WITHDRAWALS_MAX && results < ABANDON_WITHDRAWALS_MAX; i++) {
    if (!a->selected[i] || a->coin_present[i]) continue;
    AbandonRow& result = a->results[results++];
    result = a->pending[i];
    // The coin may have come back since the list was read.
    const char* lock = lock_text(0, hosting_identity_coin_present(result.wallets, result.dn, result.sn));
    if (lock) {
      result.locked = 1;
      set_text(result.lock_reason, lock);
      result.result_status = 2;
      set_text(result.result_message, lock);
      continue;
    }
    char error[256] = "";
    if (hosting_debt_abandon(data_folder, result.dn, result.sn, 1, "GUI", error, sizeof error) == 0) {
      result.result_status = 1;
      set_text(result.result_message, kAbandoned);
    } else {
      result.result_status = 2;
      set_text(result.result_message, error[0] ? error : kRefused);
    }
  }
  a->result_count = results;
  abandon_withdrawal_load(panel, data_folder);
  a->reload_requested = 0;
}

void abandon_withdrawal_refresh(ServerPanelState* panel) {
  if (!panel) return;
  AbandonWithdrawalState* a = &panel->abandon;
  if (!a->reload_requested && !a->abandoning) return;
  char data_folder[4096];
  if (paths_data_dir(data_folder, sizeof data_folder) != 0) {
    a->reload_requested = 0;
    a->abandoning = 0;
    a->loaded = 0;
    a->read_error = 1;
    set_text(a->message, kNoDataFolder);
    return;
  }
  abandon_withdrawal_step(panel, data_folder);
}
