// The coin-file security dialog, the lock, and the allow and block lists.
// GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

// 1 when coin files are password-encrypted (the setup status counts some, or
// the status summary says so).
int32_t security_coin_files_encrypted(const AppState* state);
void security_action(AppState* state, int32_t choice);
// Closes the security dialog: mode 0, both after-password flags cleared,
// both password fields and the passphrase zero-filled, focus off them.
void security_dialog_close(AppState* state);
// Enter in the confirm field, or in the password field when no confirmation
// is needed.
void security_submit(AppState* state);
// 1 when the dialog asks for a confirmation of the password.
int32_t security_needs_confirm(const AppState* state);
// Wipes the GUI's message state when the core locks.
void lock_reset_state(AppState* state);
// Adds the address typed in the allow (list 0) or block (list 1) input.
void list_add(AppState* state, int32_t list);
void list_action(AppState* state, int32_t choice, int32_t list, int32_t index);
void lists_result_apply(AppState* state, const JobResult* result);
