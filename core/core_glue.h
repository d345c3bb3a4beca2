// Small core glue that many layers share: creating folders for the locker,
// registry, facade and send sides, a plain existence test, and the stand-in
// for the transaction-receipt hook until receipts are written there.
//
// All functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>

#include "core/result.h"

// ---------------------------------------------------------------------------
// Folders

// Creates the folder and its missing parents (fs_mkdir_p; every folder made
// gets mode 0700). The first serves lockers, the server registry and the
// desktop facade; the second the send side (receipts, sent archive, send
// log). 0 when the folder exists at the end; 4 missing path; 6 otherwise.
CoreResult core_ensure_dir(const char* path);
CoreResult core_ensure_dir_send(const char* path);

// True when something exists at the path (links are followed); false for a
// null path.
bool fs_path_accessible(const char* path);

// ---------------------------------------------------------------------------
// Receipts

// The receipt hook of the legacy upgrade: writes no receipt, empties
// path_out when one is given (with a size above 0) and answers 18.
CoreResult core_receipt_write_unavailable(const char* wallet, const char* kind, const char* text, char* path_out,
                                          size_t path_out_size);
