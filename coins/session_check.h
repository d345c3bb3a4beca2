// The session check record: a small record sealed under the wallet key in each encrypted wallet's
// Recovery folder ("session.check", not a journal: it never counts as pending). It lets a restart
// confirm the password without the nodes and without any coin: an encrypted wallet whose coins
// were all spent, or whose only coins wait in unfinished work, still tells the right password (the
// record opens; its GCM tag proves the key) from a wrong one (it does not open: refused). A wallet
// emptied before the record existed has none: it confirms as before (a coin the nodes know, or a
// sealed POWN journal) and gets its record at the next confirmation.
//
// The record is also what keeps an emptied wallet encrypted: while it is there the wallet counts as
// holding Type 10 files (the keyless scan reports it), so its next coins are sealed, never written
// in plaintext. A full decryption removes it.
//
// Any thread; no lock of its own.
#pragma once

#include <cstdint>

#include "core/result.h"

// On disk: the record's name in the wallet's Recovery folder.
#define SESSION_CHECK_NAME "session.check"

// Writes (replaces) the record in every registered wallet while the wallets hold Type 10 files;
// only under a CONFIRMED session. Failures are logged; nothing else changes.
void session_check_write_all();
// The session's candidate key proved locally: RESULT_SUCCESS when a sealed POWN journal or a sealed
// check record of a registered wallet opens with it; RESULT_KEY_UNCONFIRMED when none opens and a
// whole check record, sealed under a salt the session has a key for, fails its tag (the key is
// wrong); RESULT_NOT_FOUND when there is nothing to try; RESULT_ENCRYPTION_ERROR when only journals
// failed to open (that proves nothing: one may be sealed under a salt whose key is not at hand).
CoreResult session_check_key_proof();

// Without a key: the salt the wallet's record is sealed under. RESULT_SUCCESS; RESULT_NOT_FOUND
// when the wallet has no sealed record (none, or a file that is not one: it proves nothing);
// RESULT_FILE_ERROR when the record is there but cannot be read.
CoreResult session_check_salt(const char* wallet, uint8_t salt_out[16]);
// Removes the wallet's record (after its coins were all decrypted). RESULT_SUCCESS, also when there
// is none; RESULT_FILE_ERROR or RESULT_DURABILITY_UNCERTAIN from the removal.
CoreResult session_check_remove(const char* wallet);
