// One call inside the wallet write gate, entered shared without a token: the
// wrapper every "..._locked" / gated entry point of coins is made of.
#pragma once

#include "core/result.h"
#include "core/wallet_gate.h"

// The gate's refusal when it cannot be entered, else what fn() answered; the
// gate is left again either way.
template <typename Fn>
CoreResult wallet_gated(Fn&& fn) {
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  rc = fn();
  wallet_gate_leave();
  return rc;
}
