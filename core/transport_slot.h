// The transport slot: the one place where the running program keeps the
// table of node transport operations (transport.h) that every command which
// talks to the nodes fetches before it sends. The desktop facade fills it at
// start, once the transport is up, and empties it at shut-down after the
// workers that read it were stopped.
//
// Filling the slot also points the consensus fetch's availability question
// (consensus_set_availability_source) at the table's node-available
// operation, so fetches that ask only available nodes follow the transport;
// emptying it removes that source again.
//
// Thread safety: the pointer is atomic, so any thread may read it at any
// time; the table it points at must stay alive until the slot is emptied.
#pragma once

#include "core/transport.h"

// Stores `ops` (borrowed; null empties the slot).
void core_set_transport(const TransportOps* ops);
// The stored table, or null when none is installed.
const TransportOps* core_transport();
