// Plaintext wallet backup and the wallet folder utilities around it. The
// backup copies one payment wallet, every coin decrypted, into a new folder
// outside the data folder: first into a staging folder whose name says it is
// incomplete, then reads the copy back and compares every coin, and only
// then writes BACKUP-COMPLETE.txt and renames the staging folder to the
// destination (never replacing anything).
//
// The backup runs with the wallet write gate held exclusively (the gated
// form), so no coin file changes while the tree is copied and verified. The
// other utilities hold the gate shared or not at all.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On-disk names and texts of a backup.
#define BACKUP_STAGING_INFIX ".incomplete-"
#define BACKUP_README_NAME "README-COINS-UNENCRYPTED.txt"
#define BACKUP_README_TEXT                                                                                 \
  "This backup contains the selected payment wallet's coins unencrypted. The Mail identity wallet is not " \
  "included. Keep it safe.\nA folder whose name contains .incomplete- is not a completed backup.\n"
#define BACKUP_COMPLETE_NAME "BACKUP-COMPLETE.txt"
#define BACKUP_COMPLETE_FORMAT "Verified coin count: %llu\n"
// Its next two lines: the coins the balance counts, and the rest.
#define BACKUP_SPENDABLE_FORMAT \
  "Spendable coins (Bank and Fracked): %llu\nCoins in other folders (not spendable): %llu\n"
// Texts the desktop core shows for a failed backup.
#define BACKUP_MESSAGE_INSIDE_DATA "backup destination must be outside Client_Data"
#define BACKUP_MESSAGE_FAILED "wallet backup failed"
#define BACKUP_MESSAGE_EXISTS "backup destination already exists; choose a new folder"

enum { BACKUP_PATH_SIZE = 512 };

// Backs up `wallet` to the new folder `destination`. RESULT_SUCCESS done; RESULT_INVALID_PARAM
// missing argument; RESULT_PERMISSION_DENIED the destination lies in the data folder or in the
// wallet; RESULT_BUSY it exists already; RESULT_CORRUPT_FILE the copy differs from the wallet (the
// staging folder stays, without BACKUP-COMPLETE.txt); RESULT_FILE_ERROR or
// RESULT_DURABILITY_UNCERTAIN file errors; RESULT_ERROR random failure; a coin reader's or writer's
// code.
CoreResult wallet_plaintext_backup(const char* wallet, const char* destination);
// The same with the wallet write gate held exclusively; `message` (optional)
// receives the text to show on failure.
CoreResult wallet_plaintext_backup_gated(const char* wallet, const char* destination, char* message, size_t size);

// Copies (verify false) or verifies (verify true) a folder tree. Copying never replaces a file
// (RESULT_BUSY), decrypts Type 10 coin files into plaintext ones, and refuses symbolic links
// (RESULT_FILE_ERROR). Verifying compares coin files coin by coin (serial number, denomination,
// authenticity numbers) and other files by size and SHA-256 (RESULT_CORRUPT_FILE on a difference)
// and adds the coins seen to *coin_count.
CoreResult wallet_tree_copy(const char* source, const char* destination, bool verify, uint64_t* coin_count);

// Deletes a folder and everything below it. Symbolic links are removed, never followed, so the
// delete never reaches outside the folder. 1 a path of 512 characters or longer; RESULT_FILE_ERROR
// a removal failed (the walk stops at the first).
CoreResult folder_delete_tree(const char* path);
// The same inside the wallet write gate (shared); RESULT_INVALID_PARAM without a path.
CoreResult folder_delete_tree_gated(const char* path);
