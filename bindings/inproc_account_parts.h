// The pieces of the in-process account group (inproc_fill_account_ops): each
// file fills the slots of one screen family, and all of them answer failures
// the same way through the helpers below. Internal to the bindings module.
//
// Threads: the GUI's job thread only, like every in-process adapter.
#pragma once

#include <cstddef>

#include "bindings/core_ops.h"
#include "desktop_api/desktop_api_context.h"

struct InprocState;

// Slots 25..30.
void inproc_fill_contact_ops(CoreOps* ops);
// Slots 31..38.
void inproc_fill_wallet_ops(CoreOps* ops);

// Writes `value` into the caller's text; nothing for a null text or size 0.
void inproc_account_text_set(char* text, size_t size, const char* value);
// The answer of a failed request: the core's message, or `fallback` when it
// left none, goes into the state's last error and into the text when the text
// is still empty. Returns `code`.
CoreCode inproc_account_fail(InprocState* state, const DesktopApiResult& result, const char* fallback, char* text,
                             size_t size, CoreCode code);
// The CoreCode of a failed request: CORE_CODE_REFUSED for the core's
// DESKTOP_API_BAD_ARGUMENTS when `refusals_pass`, CORE_CODE_NOT_FOUND for its
// DESKTOP_API_NOT_FOUND when `not_found_passes`, else CORE_CODE_FAILED.
CoreCode inproc_account_code(DesktopApiCode core, bool refusals_pass, bool not_found_passes);
