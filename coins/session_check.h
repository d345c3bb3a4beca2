// The session check record: a small record sealed under the wallet key in each encrypted wallet's
// Recovery folder ("session.check", not a journal: it never counts as pending). It lets a restart
// confirm the password without the nodes and without any coin: an encrypted wallet whose coins
// were all spent, or whose only coins wait in unfinished work, still tells the right password (the
// record opens; its GCM tag proves the key) from a wrong one (it does not open, the session stays
// unconfirmed). A wallet emptied before the record existed has none: it confirms as before (a coin
// the nodes know, or a sealed POWN journal) and gets its record at the next confirmation.
#pragma once

#include "core/result.h"

#define SESSION_CHECK_NAME "session.check"

// Writes (replaces) the record in every registered wallet while the wallets hold Type 10 files;
// only under a CONFIRMED session. Failures are logged; nothing else changes.
void session_check_write_all();
// The session's candidate key proved locally: RESULT_SUCCESS when a sealed POWN journal or a sealed
// check record of a registered wallet opens with it; RESULT_NOT_FOUND when there is nothing to
// try; RESULT_ENCRYPTION_ERROR when none opens.
CoreResult session_check_key_proof();
