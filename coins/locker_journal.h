// Recovery journals of the locker download and of make change: small files in
// a wallet's Recovery folder that hold what becomes the numbers of new coins
// before the nodes are asked, so a stop at any point loses no coin. Their
// names never end in ".bin" or ".cjournal" (those belong to the conversion
// journals that share the folder).
//
// File layout (on disk): "OBRJ", a format byte, then
//   format 1 (plain):  the payload;
//   format 2 (sealed): salt (16), nonce (12), GCM tag (16), the payload
//                      sealed with AES-256-GCM under the wallet key of that
//                      salt (the key Type 10 coin files use); the first five
//                      bytes are the associated data.
// A journal is sealed whenever the wallets hold Type 10 files: it carries what
// becomes the new coins' numbers.
//
// Any thread; no lock of its own. Writes are atomic (temporary file, sync,
// rename, folder sync).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

// On disk.
#define RECOVERY_JOURNAL_MAGIC "OBRJ"
#define RECOVERY_FOLDER_NAME "Recovery"
// Make change's journal files in the Recovery folder, and the tag of the new
// coins' file names while they wait in Suspect (both on disk). Here so the
// deposit, which make change calls, can tell them apart without including it.
#define MAKE_CHANGE_JOURNAL_EXTENSION ".mchange"
#define MAKE_CHANGE_TAG "MakeChange"
// In the file name of a broken coin waiting in Suspect, while its change's
// outcome is unknown, for fresh numbers (make_change.h).
#define MAKE_CHANGE_RENUMBER_TAG "Renumber"
enum : uint8_t { RECOVERY_JOURNAL_PLAIN = 1, RECOVERY_JOURNAL_SEALED = 2 };
enum : size_t { RECOVERY_JOURNAL_HEAD = 5, RECOVERY_JOURNAL_SEAL_HEAD = 5 + 16 + 12 + 16 };

// "<wallet>/Recovery/<name>". RESULT_INVALID_PARAM when it does not fit or a name reaches outside
// the folder.
CoreResult recovery_journal_path(const char* wallet, const char* name, std::string* out);
// Creates Recovery (0700) and writes the journal, sealed when the wallets hold Type 10 files.
// RESULT_SUCCESS; RESULT_LOCKED encrypted wallets without a usable key (nothing written);
// RESULT_INVALID_PARAM bad argument; RESULT_FILE_ERROR or RESULT_DURABILITY_UNCERTAIN from the
// writer.
CoreResult recovery_journal_write(const char* wallet, const char* name, const uint8_t* payload, size_t length);
// RESULT_SUCCESS with the payload; RESULT_NOT_FOUND no such journal; RESULT_CORRUPT_FILE not a
// journal or damaged; RESULT_LOCKED sealed and the key of its salt is not at hand (locked).
CoreResult recovery_journal_read(const char* wallet, const char* name, std::vector<uint8_t>* payload);
// Removes the journal and syncs the folder: RESULT_SUCCESS (also when it is gone),
// RESULT_FILE_ERROR.
CoreResult recovery_journal_remove(const char* wallet, const char* name);
// Names in Recovery ending in `extension` (exact case), sorted.
std::vector<std::string> recovery_journal_list(const char* wallet, const char* extension);
// Journals that can never settle (damaged, or answered in a way no later attempt changes) are
// parked: renamed to "<name>.parked", which no recovery and no pending count takes, their bytes
// kept for the user or support. Parks a file of Recovery by name (logged once, as an error, with
// `why`): RESULT_SUCCESS, or the rename's failure (the journal then stays as it was).
#define RECOVERY_JOURNAL_PARKED_SUFFIX ".parked"
CoreResult recovery_journal_park(const char* wallet, const char* name, const char* why);
// Parked journals of the wallet (0 when none).
int recovery_journal_parked_count(const char* wallet);
// The line that reports `count` parked journals to the user (the add-funds
// result, the status); shown as it stands, cut to size - 1 bytes.
void recovery_journal_parked_text(int count, char* out, size_t size);
// After a journal of Recovery failed to read or decode with `rc`: parks it when it is damaged for
// good (RESULT_CORRUPT_FILE, and never a sealed one the session might not yet hold the key of) and
// answers true; false leaves it for a later attempt.
bool recovery_journal_park_if_damaged(const char* wallet, const char* name, CoreResult rc);
// A fresh journal name: 16 random hex digits followed by `extension`.
std::string recovery_journal_new_name(const char* extension);
