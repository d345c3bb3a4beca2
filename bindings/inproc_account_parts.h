// The pieces of the in-process account group (inproc_fill_account_ops): each
// file fills the slots of one screen family, and all of them answer failures
// the same way through the helpers of inproc_state.h. Internal to the bindings module.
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
