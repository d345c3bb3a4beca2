// The in-process binding's adapter groups. Each group fills its own slots of
// a table whose state word is an InprocState; inproc_ops_init calls them all.
#pragma once

#include "bindings/core_ops.h"

struct DesktopApiContext;

// Slots 1..18, 50..54 and 63, 64: status, mail, drafts, send and tasks.
void inproc_fill_mail_ops(CoreOps* ops);
// Slots 25..46, 49 and 55..60: contacts, wallets, directory, security, setup,
// updates and support.
void inproc_fill_account_ops(CoreOps* ops);
// Slots 19..24: object transfers.
void inproc_fill_transfer_ops(CoreOps* ops);
// Zeroes the process's server handler record, gives it `desktop` and writes
// the server handler into slots 61 and 62.
void inproc_server_handler_install(CoreOps* ops, DesktopApiContext* desktop);
