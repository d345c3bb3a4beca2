/*
 * Sets up a table of core operations that run inside this process and answers the status query
 * itself. inproc_ops_init resets the one global state, ties it to the given core context and lets
 * each adapter group fill its slots. A status query takes one snapshot from the core, copies its
 * counts, derives the labels, adds the Mail wallet's balance and may then run a hosting tick.
 * Without a core, or when the snapshot fails, it still succeeds but shows offline labels. Progress
 * reports go through a callback pair in the state, guarded by a mutex because two threads use it.
 */
#include "bindings/inproc_binding.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_adapters.h"
#include "coins/t10_session.h"
#include "core/core_settings.h"
#include "core/platform.h"
#include "core/units.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/status_snapshot.h"
#include "desktop_api/wallet_requests.h"
#include "hosting/hosting_backend.h"
#include "hosting/hosting_command.h"
#include "mail/send_receipt.h"

namespace {

constexpr int32_t kSnapshotSteps = 6;
// Waited before each step but step 0, so a full run of steps 0 to 6 spends 6 * 90 = 540 ms in
// pauses.
constexpr int32_t kStepPauseMs = 90;
constexpr uint32_t kEchoLimitMs = 1500;
constexpr int64_t kHostingTickIntervalS = 30;
constexpr size_t kHostingDbPathSize = 1200;
constexpr double kWalletLabelMaxTk = 9e10;  // keeps the grouped print within its units range

// One state for the whole process: every table set up by inproc_ops_init points here, and a second
// call resets it for the first table too.
InprocState g_state;

// The next hosting tick's time (Unix seconds); 0 lets the first call tick at
// once. Survives between status calls and is never reset.
std::atomic<int64_t> g_next_hosting_tick{0};
#ifdef OMBRIX_FAILPOINTS
std::atomic<int32_t> g_hosting_ticks{0};
#endif


// Sets labels only; the counts keep the zeros that inproc_status_summary wrote beforehand.
void summary_offline(StatusSummary* out) {
  str_copy_bounded(out->node_label, sizeof out->node_label, "KALDU --");
  str_copy_bounded(out->server_label, sizeof out->server_label, "Ombrix offline");
  str_copy_bounded(out->coin_label, sizeof out->coin_label, "Coin files unknown");
}

void summary_copy_counts(const ApiStatusSnapshot& s, StatusSummary* out) {
  out->locked = s.locked;
  out->password_unconfirmed = s.offline_unconfirmed;
  out->nodes_answering = s.nodes_answered;
  out->node_total = s.node_count;
  out->mail_servers_reachable = s.mail_nodes_up;
  out->mail_servers_total = s.mail_node_count;
  out->coin_files_encrypted = s.all_encrypted;
  out->other_instance_receives = s.other_instance_receives;
  str_copy_bounded(out->locker_note, sizeof out->locker_note, s.locker_note);
  out->node_answer_mask = s.answer_mask;
  out->mail_server_mask = s.mail_up_mask;
  out->coin_file_counts[0] = s.wallet_key_held;
  out->coin_file_counts[1] = s.encrypted_files;
  out->coin_file_counts[2] = s.plaintext_files;
  out->coin_file_counts[3] = s.export_files;
  out->unfinished_send_count = s.resumable_sends;
  str_copy_bounded(out->first_unfinished_send, sizeof out->first_unfinished_send, s.first_send_task_id);
  // The count bounds the loop over fixed-size arrays, so it is forced into range first; a negative
  // one becomes 0.
  const int32_t sends = std::clamp<int32_t>(s.send_task_id_count, 0, CORE_MAX_PENDING_SENDS);
  out->pending_send_count = sends;
  for (int32_t i = 0; i < sends; i++)
    str_copy_bounded(out->pending_sends[i], sizeof out->pending_sends[i], s.send_task_ids[i]);
  str_copy_bounded(out->coin_security_summary, sizeof out->coin_security_summary, s.security_line);
  str_copy_bounded(out->coin_security_detail, sizeof out->coin_security_detail, s.security_details);
  str_copy_bounded(out->first_wallet_path, sizeof out->first_wallet_path, s.first_wallet_path);
  // 0 not started, 1 idle, 2 busy.
  out->health_state = s.health_words[1] != 0 ? 2 : s.health_words[0] != 0 ? 1 : 0;
  str_copy_bounded(out->health_text, sizeof out->health_text, s.health_text);
}

void summary_labels(const ApiStatusSnapshot& s, StatusSummary* out) {
  // The test is whether the echo ran, not whether a node answered: an echo with no answers shows
  // as 0 of the total, not as offline.
  if (s.echo_performed)
    snprintf(out->node_label, sizeof out->node_label, "KALDU %d/%d", s.nodes_answered, s.node_count);
  else
    str_copy_bounded(out->node_label, sizeof out->node_label, "KALDU offline");

  if (s.mail_node_count > 0)
    snprintf(out->server_label, sizeof out->server_label, "Ombrix %d/%d servers", s.mail_nodes_up, s.mail_node_count);
  else
    str_copy_bounded(out->server_label, sizeof out->server_label, "Ombrix no servers");
  // The first match wins and replaces the server count set above. "Not receiving" is reached only
  // once discovery has ended in consensus and no other instance holds the identity.
  const char* replaced = nullptr;
  if (s.discovery_state == DESKTOP_DISCOVERY_RUNNING)
    replaced = "Ombrix locating servers";
  else if (s.discovery_state == DESKTOP_DISCOVERY_DEGRADED)
    replaced = "Ombrix servers unverified";
  else if (s.other_instance_receives)
    replaced = "Ombrix: identity in use elsewhere";
  else if (s.discovery_state == DESKTOP_DISCOVERY_CONSENSUS && !s.receiving)
    replaced = "Ombrix not receiving";
  if (replaced) str_copy_bounded(out->server_label, sizeof out->server_label, replaced);

  // Otherwise the line stays empty from the caller's memset.
  if (s.resumable_sends > 0 && s.send_summary[0] != '\0')
    str_copy_bounded(out->pending_line, sizeof out->pending_line, s.send_summary);

  if (s.offline_unconfirmed)
    str_copy_bounded(out->coin_label, sizeof out->coin_label, "Password not yet confirmed - offline");
  else
    str_copy_bounded(out->coin_label, sizeof out->coin_label, s.security_line);
}

// "Mail wallet 1,250 TK (3 coins, fracked)", or "Mail wallet --".
void summary_wallet(DesktopApiContext* desktop, StatusSummary* out) {
  char path[1024];
  auto tally = std::make_unique<WalletTally>();
  DesktopApiResult result{};
  // The tally is asked for only when a path was found. On either failure mail_wallet_value stays
  // 0, so the "--" label is what tells an unknown balance from an empty wallet.
  if (mail_wallet_path_get(path, sizeof path) != 0 ||
      desktop_api_wallet_tally(desktop, path, tally.get(), &result) != DESKTOP_API_OK) {
    str_copy_bounded(out->wallet_label, sizeof out->wallet_label, "Mail wallet --");
    return;
  }
  const WalletBalance& b = tally->balance;
  // Clamped before the cast, because converting a double outside the int32 range is undefined. The
  // cast drops the fraction while the label rounds: 2.7 TK gives 2 here and 3 in the label.
  out->mail_wallet_value = int32_t(std::clamp(b.total_tk, double(INT32_MIN), double(INT32_MAX)));
  inproc_wallet_label_format(b.total_tk, b.bank_count, b.fracked_count, out->wallet_label, sizeof out->wallet_label);
}

bool session_open(const DesktopApiContext* desktop) {
  return t10_session_is_confirmed() && context_flag_load(desktop->locked) == 0;
}

// The client's own hosting tick, at most every 30 s, under the core's
// operation lock so that it never overlaps another locked core operation.
void hosting_tick_maybe(DesktopApiContext* desktop) {
  if (!session_open(desktop)) return;
  const int64_t now = int64_t(time(nullptr));
  int64_t due = g_next_hosting_tick.load();
  // Of several threads that read the same due time, only the one whose exchange succeeds goes on.
  // A tick claimed at 1000 moves the due time to 1030, so a call at 1029 returns. The turn is
  // taken before the database is looked for, so a missing file is also checked at most every 30 s.
  if (now < due || !g_next_hosting_tick.compare_exchange_strong(due, now + kHostingTickIntervalS)) return;
  char db[kHostingDbPathSize];
  // snprintf returns the full length needed, so this catches a cut path, which would name a
  // different file.
  if (snprintf(db, sizeof db, "%s/hosting.sqlite", desktop->client_data_path) >= int(sizeof db)) return;
  if (!platform_path_exists(db)) return;
  desktop_api_lock();
  // Checked again because the session may have been locked while this thread waited for the
  // operation lock.
  if (session_open(desktop)) {
    HostingContext hosting{};
    if (hosting_context_init(&hosting, desktop->client_data_path) == 0) {
      hosting_tick_run(&hosting, 0);
#ifdef OMBRIX_FAILPOINTS
      g_hosting_ticks++;
#endif
    }
    hosting_context_clear(&hosting);
  }
  desktop_api_unlock();
}

}  // namespace

// Clears the table and the shared state before the groups fill their slots, which also drops any
// progress callback set earlier, so set the callback after this call. A null `desktop` is allowed:
// the folder watch is not started and the status summary reports offline.
void inproc_ops_init(CoreOps* ops, DesktopApiContext* desktop) {
  if (!ops) return;
  *ops = CoreOps{};
  g_state = InprocState{};
  g_state.desktop = desktop;
  inproc_server_handler_install(ops, desktop);
  if (desktop) host_supervisor_watch_start(desktop->client_data_path);
  ops->state = &g_state;
  inproc_fill_mail_ops(ops);
  inproc_fill_transfer_ops(ops);
  inproc_fill_account_ops(ops);
}

namespace {
// The progress pair is set and cleared by the GUI thread while a job thread
// may be reporting; a report takes the pair whole under this lock.
std::mutex g_progress_lock;
}  // namespace

// Both fields change under one lock, so a report cannot pair a new function with the old user
// pointer.
void inproc_state_set_progress(InprocState* state, CoreProgressFn fn, void* user) {
  if (!state) return;
  std::lock_guard<std::mutex> hold(g_progress_lock);
  state->progress_fn = fn;
  state->progress_user = user;
}

// The global state is updated even when `ops` is null. inproc_report_step reads the state's pair;
// the table only gets a copy.
void inproc_set_progress_callback(CoreOps* ops, CoreProgressFn fn, void* user) {
  inproc_state_set_progress(&g_state, fn, user);
  if (!ops) return;
  ops->progress_callback = fn;
  ops->progress_context = user;
}

// Looks at the callback twice: first so that no time is spent pausing when nobody listens, then
// after the pause to take the current function and user pointer together.
void inproc_report_step(InprocState* state, int32_t step) {
  if (!state) return;
  CoreProgressFn fn = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_progress_lock);
    fn = state->progress_fn;
  }
  if (!fn) return;
  if (step > 0) sleep_ms(kStepPauseMs);
  // Taken again after the pause: a shut-down may have cleared it meanwhile.
  void* user = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_progress_lock);
    fn = state->progress_fn;
    user = state->progress_user;
  }
  // Called after the lock is released, so a callback may itself set or clear the pair without
  // deadlock.
  if (fn) fn(user, step, kSnapshotSteps, step);
}

CoreCode inproc_status_summary(void* state, StatusSummary* out) {
  if (!out) return CORE_CODE_REFUSED;
  // The helpers below fill some fields only under a condition and rely on these zeros for the
  // rest.
  memset(out, 0, sizeof *out);
  out->max_attachment_bytes = core_settings_max_attachment_bytes();
  InprocState* st = inproc_state_of(state);
  DesktopApiContext* desktop = st ? st->desktop : nullptr;
  auto snapshot = std::make_unique<ApiStatusSnapshot>();
  DesktopApiResult result{};
  if (!desktop || desktop_api_security_status_text(desktop, kEchoLimitMs, snapshot.get(), &result) != DESKTOP_API_OK) {
    summary_offline(out);
    return CORE_CODE_DONE;
  }
  summary_copy_counts(*snapshot, out);
  summary_labels(*snapshot, out);
  summary_wallet(desktop, out);
  // Comes last, when the summary is complete, since it may wait for the core's operation lock.
  // Status queries are what drive the tick here; there is no timer.
  hosting_tick_maybe(desktop);
  return CORE_CODE_DONE;
}

void inproc_wallet_label_format(double total_tk, int32_t bank_coins, int32_t fracked_coins, char* out, size_t size) {
  if (!out || !size) return;
  // A negative total is shown as 0 and one above the limit as the limit, which also keeps the
  // rounding and the multiplication below within int64.
  const double shown = std::min(std::max(total_tk, 0.0), kWalletLabelMaxTk);
  char number[64];
  tk_format_units(number, sizeof number, int64_t(std::llround(shown)) * int64_t(UNITS_PER_TK));
  // The two counts do not overlap: 2 in the Bank and 1 fracked give "3 coins, fracked".
  const int32_t coins = bank_coins + fracked_coins;
  char label[160];
  snprintf(label, sizeof label, "%s %s TK (%d coin%s%s)", "Mail wallet", number, coins, coins == 1 ? "" : "s",
           fracked_coins > 0 ? ", fracked" : "");
  str_copy_bounded(out, size, label);
}

#ifdef OMBRIX_FAILPOINTS
int32_t inproc_test_hosting_ticks() { return g_hosting_ticks.load(); }
void inproc_test_reset_hosting_tick() {
  g_hosting_ticks = 0;
  g_next_hosting_tick = 0;
}
#endif
