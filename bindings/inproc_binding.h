// The in-process binding: the default filling of the core operations table.
// The desktop program starts the core itself (desktop_api_init) and hands its
// context here; every slot then becomes an adapter that calls one desktop_api
// request and turns its answer into the GUI's records and codes. Filling the
// table also installs the server handler and starts the watchdog that keeps
// the hosting supervisor program running.
//
// Calling order: desktop_api_init, then inproc_ops_init, then
// inproc_set_progress_callback; the table is used only after all three. The
// binding's state (InprocState) is one process-wide record; the binding has
// no stop function: at shut-down the desktop program stops the watchdog
// (host_supervisor_watch_stop) and shuts the core down.
//
// Threads: the GUI's job thread calls the table one slot at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/inproc_state.h"

struct DesktopApiContext;

// Set-up

// Fills `ops` (nothing for a null table): every word emptied, the state
// zeroed with `desktop`, the server handler installed, the supervisor
// watchdog started for the context's Client_Data folder, then the state word
// and the operation slots 1..46, 49, 50..60, 63 and 64. Slots 47 and 48 stay
// empty until inproc_set_progress_callback. Called once per process.
void inproc_ops_init(CoreOps* ops, DesktopApiContext* desktop);
// Stores the GUI's progress pair in the binding's state and, with a table,
// in slots 47 and 48.
void inproc_set_progress_callback(CoreOps* ops, CoreProgressFn fn, void* user);

// Progress

// One step of the status snapshot through the state's progress function:
// nothing without one; a step above 0 first pauses 90 ms, then the function
// gets (user, step, 6, step).
// Sets a state's progress pair as a whole, safe against a report running on
// another thread.
void inproc_state_set_progress(InprocState* state, CoreProgressFn fn, void* user);
void inproc_report_step(InprocState* state, int32_t step);

// Status (slot 1)

// The status bar's summary from one health snapshot of the core, the Mail
// wallet's label, and at most every 30 s one hosting tick of this data
// folder while the coin session is confirmed and the core unlocked.
// CORE_CODE_REFUSED only without the record.
CoreCode inproc_status_summary(void* state, StatusSummary* out);

// The status bar's wallet label: "Mail wallet 1,250 TK (3 coins, fracked)",
// the value rounded to whole TK and never below 0, "coin" for one coin,
// ", fracked" when any coin is fracked; cut to `size`.
void inproc_wallet_label_format(double total_tk, int32_t bank_coins, int32_t fracked_coins, char* out, size_t size);

#ifdef OMBRIX_FAILPOINTS
// Test builds: hosting ticks status_summary has run, and a reset of that
// count and of the 30-second slot.
int32_t inproc_test_hosting_ticks();
void inproc_test_reset_hosting_tick();
#endif
