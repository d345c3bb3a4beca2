// The abandon-withdrawal dialog's rows: once per frame on the GUI thread
// (after the frame's events are dispatched, before the view model is built)
// abandon_withdrawal_refresh reads the pending withdrawals of hosting.sqlite
// and carries out a requested abandonment directly against the hosting
// service, not as a job. The dialog's open, check, run and close clicks are
// the server panel controller's (SERVER 81..84).
#pragma once

struct ServerPanelState;

enum : int { ABANDON_WITHDRAWALS_READ = 17 };  // one more than shown, to tell a cut list

// The per-frame debt poll: nothing unless a load or an execution is
// requested. Uses the data folder of the path service.
void abandon_withdrawal_refresh(ServerPanelState* panel);
// Abandons the checked, unlocked rows when asked, then reloads; or only
// reloads.
void abandon_withdrawal_step(ServerPanelState* panel, const char* data_folder);
// Reads the pending rows (at most 16 kept), their locks and the audit log;
// keeps the checks of rows that stay unlocked.
void abandon_withdrawal_load(ServerPanelState* panel, const char* data_folder);
