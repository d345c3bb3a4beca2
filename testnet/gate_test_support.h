// Test support: wallet write-gate hooks for tests that run without a wallet
// session.
#pragma once

#include "core/wallet_gate.h"

// A confirmed wallet session with a valid encrypted cache and no encrypted
// files: the write gate lets node commands through. A static table, so it
// may be passed to wallet_gate_set_session_hooks as it stands.
const WalletGateSessionHooks* test_confirmed_session_hooks();
