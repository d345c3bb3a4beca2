/*
 * The hooks return constants and capture nothing, so the gate is told of the same session on every
 * call.
 */
#include "testnet/gate_test_support.h"

namespace {

const WalletGateSessionHooks kConfirmedSession = {
    [] { return 3; },
    [] { return true; },
    []() -> CoreResult { return 0; },
    [] { return false; },
    [](const T10Authority*) { return true; },
};

}  // namespace

const WalletGateSessionHooks* test_confirmed_session_hooks() { return &kConfirmedSession; }
