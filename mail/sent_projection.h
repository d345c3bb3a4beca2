// The sent projection: when a send is finished its summary is kept in
// ombrix_sent_emails and a read copy of the message, with its recipients,
// is placed in the Sent folder of ombrix_emails, both in one unit. Also the
// paged list of the projection, the lookup of the Sent copy and the list of
// the lockers a send consumed.
//
// Runs on the shared mail database connection (mail_db.h). Results: RESULT_SUCCESS ok,
// RESULT_ERROR database error, RESULT_INVALID_PARAM invalid argument or database closed, RESULT_NOT_FOUND not found.
// Lists are allocated here and owned by the caller, who frees them with
// free().
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/emails.h"
#include "mail/mail_sql.h"

enum {
  SENT_SUBJECT_SIZE = 256,
  SENT_RECIPIENTS_SIZE = 1024,
  SENT_PREVIEW_SIZE = 256,
  SENT_LIST_MAX = 200,  // rows a page may ask for
  CONSUMED_LOCKER_KEY_SIZE = 17,
};

struct SentEmailRecord {
  uint8_t file_guid[MAIL_GUID_SIZE];
  char subject[SENT_SUBJECT_SIZE];
  char recipients[SENT_RECIPIENTS_SIZE];
  char body_preview[SENT_PREVIEW_SIZE];
  int64_t timestamp;
};

struct ConsumedLockerRecord {
  char locker_key[CONSUMED_LOCKER_KEY_SIZE];  // first 16 characters of the stored key
  int32_t pool_type;
  int32_t funded_amount;  // whole TK
  int64_t funded_units;   // a negative stored value reads as 0
  int64_t consumed_at;
};

// Writes the projection row and the Sent copy (read, folder 1, received and
// sent time `timestamp`, body or else preview) in one savepoint. Existing
// rows of the GUID are kept; participant rows are written again. Sender and
// participant classes 0-5 are kept (unknown: sender 2, participant -1).
// At most 50 participants.
CoreResult sent_insert(const uint8_t guid[MAIL_GUID_SIZE], const char* subject, const char* recipients,
                       const char* preview, const char* body, int64_t timestamp, uint32_t sender_sn,
                       int sender_denomination, const EmailContactEntry* participants, int participant_count);
// Row id of the message's copy in the Sent folder.
CoreResult email_sent_rowid(const uint8_t guid[MAIL_GUID_SIZE], int64_t* rowid_out);
// A page, newest first: limit 50 when 0 or less, at most 200.
CoreResult sent_list(int limit, int offset, SentEmailRecord** list_out, int* count_out, int* total_out);
CoreResult pool_list_consumed(const uint8_t guid[MAIL_GUID_SIZE], ConsumedLockerRecord** list_out, int* count_out);
