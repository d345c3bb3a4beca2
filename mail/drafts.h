// Drafts and wallet export journals.
//
// A draft is a message row in folder 2 (Drafts), read, whose sent time is
// the time it was last saved; its recipients and attachments are the rows
// of any message. The compose screen saves, lists, updates and deletes
// drafts here. Every draft operation that finds no draft of the GUID in
// folder 2 answers 11 and changes nothing.
//
// A wallet export journal records the locker code and the coins of an
// export before the coins move, so that an export interrupted by a crash can
// be finished or undone at the next start; it is deleted when settled.
//
// Runs on the shared mail database connection (mail_db.h). Results: RESULT_SUCCESS ok,
// RESULT_ERROR database error, RESULT_INVALID_PARAM invalid argument or database closed, RESULT_MEMORY_ERROR out of
// memory, RESULT_NOT_FOUND not found.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/attachments.h"
#include "mail/emails.h"

enum {
  DRAFT_MAX_ATTACHMENTS = 32,
  DRAFT_LIST_MAX = 200,
  WALLET_EXPORT_LOCKER_SIZE = 64,  // a code the user typed may be as long as a locker key's input
};

// What a journal of a put into a locker is for (on disk; older journals are
// all exports).
enum : int32_t {
  // An export: interrupted, its coins are taken back from the locker.
  WALLET_EXPORT_STATE_EXPORT = 0,
  // A locker upload: its coins are meant for the locker; interrupted, they
  // wait until the nodes settle them and the user is told where they went.
  WALLET_EXPORT_STATE_UPLOAD = 1,
};

struct WalletExportCoin {
  uint32_t serial_number;
  uint8_t denomination;
};

struct WalletExportJournal {
  int64_t id;
  char locker_code[WALLET_EXPORT_LOCKER_SIZE];  // at most 63 characters
  int32_t state;                                // WALLET_EXPORT_STATE_*
  int64_t created_at;       // Unix seconds
  WalletExportCoin* coins;  // heap, owned by the journal
  int32_t coin_count;
};

// Drafts
// Sets folder 2 and read on a copy of the record and stores it (email_insert).
CoreResult draft_insert(const EmailRecord* record);
// A page by save time, newest first: limit 50 when 0 or less, at most 200.
// The array is returned even when empty (free with email_list_free).
CoreResult drafts_list(int limit, int offset, EmailRecord** list_out, int* count_out, int* total_out);
// Rewrites the given parts (null: kept) and the save time.
CoreResult draft_update(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                        uint64_t body_length);
// Replaces the recipients (none given: the draft has none).
CoreResult draft_set_contacts(const uint8_t guid[MAIL_GUID_SIZE], const EmailContactEntry* participants, int count);
// All of a draft's changes in one transaction. Participants: null keeps
// them. Attachments: null keeps them, a count of 0 removes them all.
// 4 for more than 50 participants or 32 attachments.
CoreResult draft_update_full(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* body,
                             uint64_t body_length, const EmailContactEntry* participants, int participant_count,
                             const AttachmentRecord* attachments, int attachment_count);
CoreResult draft_delete(const uint8_t guid[MAIL_GUID_SIZE]);

// Wallet export journals
// An export's journal (WALLET_EXPORT_STATE_EXPORT).
CoreResult wallet_export_journal_insert(const char* locker_code, const WalletExportCoin* coins, int count,
                                        int64_t* id_out);
// A journal of the given state; RESULT_INVALID_PARAM also for a code of 64
// characters or more.
CoreResult wallet_export_journal_insert_state(const char* locker_code, const WalletExportCoin* coins, int count,
                                              int32_t state, int64_t* id_out);
// Every journal with its coins, oldest first; no list for an empty table.
CoreResult wallet_export_journal_list(WalletExportJournal** list_out, int* count_out);
CoreResult wallet_export_journal_delete(int64_t id);  // coins go by the cascade
void wallet_export_journal_list_free(WalletExportJournal* list, int count);
