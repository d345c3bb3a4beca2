// The sample-data core: a filling of the core operations table (core_ops.h)
// with compiled-in data, for running the window without any core, network,
// wallet or mail store (demonstrations and screenshots, `--core=fake`).
//
// Everything lives in process memory from the first call until the program
// ends: a mailbox of six folders, contacts, two wallets, receipts, directory
// users, allow and block lists, object transfers, a setup status and an update
// offer. What the user does changes that memory only; nothing is read from
// disk and the only file written is a downloaded sample attachment. Several
// replies end in "(fake)" so that they cannot be taken for real results.
//
// Threads: the GUI's one job thread is the only caller; the data has no lock.
// The table's state word stays null, so core_ops_last_error answers "" and
// the GUI's runners use their own failure wording.
#pragma once

#include "bindings/core_ops.h"

// Builds the sample mailbox once per process, then, for a table, fills 46
// slots and empties the state word, the server handler pair and slot 64. The
// send-queue controls, the contact index, the local directory look-up, the
// security slots, the progress pair and sync stay as the table had them.
void fake_core_ops_init(CoreOps* ops);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: forgets every sample record so that the next call
// rebuilds the data as at program start (keys from 100, balance 1,240 TK).
void fake_core_reset();
#endif
