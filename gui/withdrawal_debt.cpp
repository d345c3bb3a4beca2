/*
 * Turns the dialog's raised flags into one debt job at a time and puts the job's answer back into
 * the dialog. `job` holds the sequence in flight and blocks further requests until a result or a
 * loss with that same sequence clears it. The outcomes of an abandonment are taken before the new
 * list, because they copy rows that the list then overwrites. A failed read empties the list and
 * sets `read_error` in place of `loaded`.
 */
#include "gui/withdrawal_debt.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_system.h"

namespace {

constexpr char kUnreadable[] =
    "The withdrawal records in hosting.sqlite could not be read. Close this window and try again.";
constexpr char kNoAnswer[] = "The withdrawal records could not be read.";
constexpr char kCoinInWallet[] = "This identity's coin is in your wallet - turn hosting off/withdraw normally.";
constexpr char kCoinUnchecked[] = "The wallet could not be checked for this coin, so it cannot be treated as lost.";
constexpr char kAbandoned[] = "Retries stopped; recorded in the audit log. The directory listing may remain.";
constexpr char kRefused[] = "Refused.";

// The array's size is deduced, so a long text is cut to fit and still terminated. Null gives an
// empty text, which is how an unlocked row gets its empty reason.
template <size_t N>
void set_text(char (&out)[N], const char* text) {
  snprintf(out, N, "%s", text ? text : "");
}

// The lock text for a presence answer (1 present, negative unknown), or null.
const char* lock_text(int32_t is_current, int32_t presence) {
  if (is_current || presence == 1) return kCoinInWallet;
  // An unknown answer locks the row as well: not being able to look is no proof that the coin is
  // gone.
  if (presence < 0) return kCoinUnchecked;
  return nullptr;
}

struct KeptCheck {
  int32_t dn;
  uint32_t sn;
  int32_t checked;
};

// `abandoning` stays raised while its job runs, so without the test of `job` the same abandonment
// would be queued again at the next frame.
bool wanted(const AbandonWithdrawalState& a) { return a.job == 0 && (a.reload_requested || a.abandoning); }

// The row the list showed for dn.sn, or null.
const AbandonRow* shown_row(const AbandonWithdrawalState& a, int32_t dn, uint32_t sn) {
  for (int32_t i = 0; i < a.count && i < ABANDON_WITHDRAWALS_MAX; i++)
    if (a.pending[i].dn == dn && a.pending[i].sn == sn) return &a.pending[i];
  return nullptr;
}

// Each handled identity becomes a result: the row as it was shown, with
// what became of it.
void take_outcomes(AbandonWithdrawalState* a, const ServerDebtSection& debt) {
  int32_t results = 0;
  for (int32_t i = 0; i < debt.outcome_count && i < SERVER_DEBT_ROWS_MAX && results < ABANDON_WITHDRAWALS_MAX; i++) {
    const ServerDebtOutcome& done = debt.outcomes[i];
    AbandonRow& result = a->results[results++];
    const AbandonRow* row = shown_row(*a, done.dn, done.sn);
    if (row) {
      result = *row;
    } else {
      // An identity the list did not show still gets a result, with only its dn and sn filled in.
      memset(&result, 0, sizeof result);
      result.dn = done.dn;
      result.sn = done.sn;
    }
    const char* lock = done.outcome == SERVER_DEBT_COIN_PRESENT   ? kCoinInWallet
                       : done.outcome == SERVER_DEBT_COIN_UNKNOWN ? kCoinUnchecked
                                                                  : nullptr;
    if (lock) {
      result.locked = 1;
      set_text(result.lock_reason, lock);
      result.result_status = 2;
      set_text(result.result_message, lock);
    } else if (done.outcome == SERVER_DEBT_ABANDONED) {
      result.result_status = 1;
      set_text(result.result_message, kAbandoned);
    } else {
      result.result_status = 2;
      set_text(result.result_message, done.message[0] ? done.message : kRefused);
    }
  }
  a->result_count = results;
}

// The list of the reply; checks stay on rows of the same identity that are
// still unlocked.
void take_list(AbandonWithdrawalState* a, const ServerDebtSection& debt) {
  // The old checks are copied out first because the rows are rewritten in place. If 4.2002 was
  // checked at index 1 and comes back at index 2, its check is found by dn and sn and moves with
  // it.
  KeptCheck kept[ABANDON_WITHDRAWALS_MAX] = {};
  const int32_t kept_count =
      a->count < 0 ? 0 : (a->count > ABANDON_WITHDRAWALS_MAX ? ABANDON_WITHDRAWALS_MAX : a->count);
  for (int32_t i = 0; i < kept_count; i++) kept[i] = KeptCheck{a->pending[i].dn, a->pending[i].sn, a->selected[i]};
  a->truncated = debt.truncated ? 1 : 0;
  const int32_t shown = debt.count < 0 ? 0 : (debt.count > ABANDON_WITHDRAWALS_MAX ? ABANDON_WITHDRAWALS_MAX : debt.count);
  for (int32_t i = 0; i < shown; i++) {
    const ServerDebtRow& from = debt.rows[i];
    AbandonRow& row = a->pending[i];
    memset(&row, 0, sizeof row);
    row.dn = from.dn;
    row.sn = from.sn;
    row.nodes_pending = from.nodes_pending;
    row.attempts = from.attempts;
    row.retry_at = from.retry_at;
    set_text(row.wallets, from.wallets);
    set_text(row.last_error, from.last_error);
    const char* lock = lock_text(from.is_current, from.coin_present);
    row.locked = lock ? 1 : 0;
    set_text(row.lock_reason, lock);
    // This mirrors the lock, so it is also 1 for the current identity and for a coin that could
    // not be checked.
    a->coin_present[i] = row.locked;
    a->selected[i] = 0;
    for (int32_t k = 0; k < kept_count && !row.locked; k++)
      if (kept[k].dn == row.dn && kept[k].sn == row.sn) a->selected[i] = kept[k].checked ? 1 : 0;
  }
  // Clears what a longer list left behind: when 16 rows become 15, index 15 must not keep its
  // check.
  for (int32_t i = shown; i < ABANDON_WITHDRAWALS_MAX; i++) {
    a->selected[i] = 0;
    a->coin_present[i] = 0;
  }
  a->count = shown;
  a->audit_count = 0;
  for (int32_t i = 0; i < debt.audit_count && i < ABANDON_AUDIT_ROWS && i < SERVER_DEBT_AUDIT_MAX; i++) {
    AbandonAuditEntry& entry = a->audit[i];
    entry.dn = debt.audit[i].dn;
    entry.sn = debt.audit[i].sn;
    entry.utc = debt.audit[i].utc;
    set_text(entry.origin, debt.audit[i].origin);
    a->audit_count = i + 1;
  }
  a->loaded = 1;
}

// With the count at 0 no old row can be checked or sent. The results are left alone, so an
// abandonment's outcomes stay when the read after it fails.
void read_failed(AbandonWithdrawalState* a, const char* why) {
  a->loaded = 0;
  a->read_error = 1;
  a->truncated = 0;
  a->count = 0;
  set_text(a->message, why);
}

}  // namespace

int32_t abandon_withdrawal_request(const ServerPanelState* panel, ServerOpRequest* out) {
  if (!panel || !out || !wanted(panel->abandon)) return 0;
  const AbandonWithdrawalState& a = panel->abandon;
  memset(out, 0, sizeof *out);
  out->kind = a.abandoning ? SERVER_DEBT_KIND_ABANDON : SERVER_DEBT_KIND_LIST;
  if (!a.abandoning) return 1;
  for (int32_t i = 0; i < a.count && i < ABANDON_WITHDRAWALS_MAX && out->debt_count < SERVER_DEBT_ROWS_MAX; i++) {
    // Locked rows are left out even if checked. With no row left the request still goes out,
    // without targets, and its reply brings the list.
    if (!a.selected[i] || a.coin_present[i]) continue;
    ServerDebtTarget& target = out->debt_targets[out->debt_count++];
    target.dn = a.pending[i].dn;
    target.sn = a.pending[i].sn;
    set_text(target.wallets, a.pending[i].wallets);
  }
  return 1;
}

int64_t abandon_withdrawal_submit(ServerPanelState* panel, JobSystem* system) {
  if (!panel || !system || !wanted(panel->abandon)) return 0;
  std::unique_ptr<ServerOpRequest> request(new (std::nothrow) ServerOpRequest());
  // Returning here leaves the flags raised, so a failed allocation is tried again at the next
  // call.
  if (!request || !abandon_withdrawal_request(panel, request.get())) return 0;
  const int64_t sequence = job_submit_buffer(system, JOB_KIND_WITHDRAWAL_DEBT, request.get(), sizeof *request);
  abandon_withdrawal_submitted(panel, sequence);
  return sequence;
}

void abandon_withdrawal_submitted(ServerPanelState* panel, int64_t sequence) {
  if (!panel || sequence == 0) return;
  panel->abandon.job = sequence;
  // `abandoning` is not cleared here: it marks the abandonment as running until its result or loss
  // arrives.
  panel->abandon.reload_requested = 0;
}

void abandon_withdrawal_result_apply(ServerPanelState* panel, int64_t sequence, const JobResult* result) {
  if (!panel || !result || sequence == 0 || panel->abandon.job != sequence) return;
  AbandonWithdrawalState* a = &panel->abandon;
  a->job = 0;
  const ServerDebtSection& debt = result->server.reply.debt;
  if (result->server.operation == SERVER_DEBT_KIND_ABANDON) {
    a->abandoning = 0;
    a->message[0] = '\0';
    take_outcomes(a, debt);
  }
  a->read_error = 0;
  // The maintenance state is taken even when the read failed; a reply without a debt section
  // leaves the old one.
  if (debt.present) a->maintenance = debt.maintenance ? 1 : 0;
  if (debt.present && debt.read_failed) {
    read_failed(a, kUnreadable);
  } else if (!debt.present || result->status != CORE_CODE_DONE) {
    read_failed(a, result->message[0] ? result->message : kUnreadable);
  } else {
    take_list(a, debt);
  }
}

void abandon_withdrawal_job_lost(ServerPanelState* panel, int64_t sequence) {
  if (!panel || sequence == 0 || panel->abandon.job != sequence) return;
  AbandonWithdrawalState* a = &panel->abandon;
  a->job = 0;
  a->abandoning = 0;
  // A lost abandonment may or may not have changed the records, so the rows shown are dropped and
  // have to be read again.
  read_failed(a, kNoAnswer);
}
