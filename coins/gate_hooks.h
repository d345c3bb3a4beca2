// Start-up wiring of the coin store: installs the real wallet session and wallet registry behind
// the wallet write gate's hook tables, and the operations built on the session (the keyless scan,
// the Type 10 salt reader, the coin reader and the key confirmation) behind the session's own
// hooks. Until this runs the gate fails closed (every checked entry answers RESULT_LOCKED) and no
// path counts as inside a wallet.
//
// The desktop core calls coins_install_gate_hooks once at start, before any other thread touches
// coin files. Calling it again installs the same tables and changes nothing.
#pragma once

void coins_install_gate_hooks();
