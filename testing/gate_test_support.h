// Test support: wallet write-gate session hooks for tests whose wallets hold
// no encrypted coin files, so the gate lets node commands pass. Header-only:
// the receive benchmark reaches it through mail's receive support and does
// not link the test-support library.
#pragma once

#include "core/result.h"
#include "core/wallet_gate.h"

// No key session (NO_KEY), the encrypted cache valid and empty, no authority.
inline const WalletGateSessionHooks kTestPlainWallet = {
    [] { return 0; },
    [] { return true; },
    []() -> CoreResult { return RESULT_SUCCESS; },
    [] { return false; },
    [](const T10Authority*) { return false; },
};

// A confirmed session over the same wallets: every authority token passes.
inline const WalletGateSessionHooks kTestOpenWallets = {
    [] { return 3; },
    [] { return true; },
    []() -> CoreResult { return RESULT_SUCCESS; },
    [] { return false; },
    [](const T10Authority*) { return true; },
};

// The confirmed table as a pointer, for wallet_gate_set_session_hooks.
inline const WalletGateSessionHooks* test_confirmed_session_hooks() { return &kTestOpenWallets; }
