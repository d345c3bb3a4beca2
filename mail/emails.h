// Messages: every message the mailbox holds, received, sent or drafted, is
// one row of ombrix_emails with its participants in ombrix_email_contacts
// and its attachments in ombrix_attachments. This file holds the message
// record and the operations of the mail screens on these rows: insert (in a
// local and a receive mode), read, delete with the clean-up of attachment
// files, read and star flags, moves between folders, folder listings, the
// filtered query, folder counters and ranked full-text search.
//
// Every operation runs on the shared mail database connection (mail_db.h).
// Results are Result codes: RESULT_SUCCESS ok, RESULT_ERROR database error, RESULT_INVALID_PARAM invalid argument or
// database closed, RESULT_MEMORY_ERROR out of memory, RESULT_NOT_FOUND not found, EMAIL_RECEIVE_REFUSED
// (RESULT_CORRUPT_FILE) a received message refused, RESULT_BUSY busy. Lists are allocated here and owned by the caller,
// who frees them with email_list_free.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/mail_sql.h"

enum {
  EMAIL_SUBJECT_SIZE = 256,
  EMAIL_MAX_CONTACTS = 50,    // participants read back per message
  EMAIL_SEARCH_DEFAULT = 50,  // search maximum when none is given
};

// Participant kinds as the receive side and the drafts write them.
enum : uint8_t { EMAIL_CONTACT_TO = 0, EMAIL_CONTACT_CC = 1 };

// A received message whose GUID names a Sent or Drafts row, or a message of
// another sender: refused, nothing stored.
enum { EMAIL_RECEIVE_REFUSED = RESULT_CORRUPT_FILE };

struct EmailContactEntry {
  uint32_t serial_number;
  uint8_t denomination;  // class 0-5; 255 when unknown
  uint8_t user_type;     // 0 To, 1 Cc
};

struct EmailRecord {
  uint8_t email_id[MAIL_GUID_SIZE];
  char subject[EMAIL_SUBJECT_SIZE];
  char* body;            // heap, NUL-terminated, owned by the record; null when absent
  uint64_t body_length;  // without the NUL
  int64_t received_timestamp;
  int64_t sent_timestamp;
  int64_t trashed_at;  // filled by the Trash listing, the sorted listing and the query
  bool is_read;
  bool is_starred;
  bool is_trashed;
  int32_t folder;  // MailFolder
  int32_t contact_count;
  EmailContactEntry contacts[EMAIL_MAX_CONTACTS];
  uint32_t sender_sn;
  uint8_t sender_denomination;
  int64_t inbox_fee_units;
  int32_t attachment_count;  // read only
};

// The filter of ombrix_db_email_query; email_query_init sets the defaults.
struct EmailQuery {
  int32_t folder;          // -1 any, 0-5 a folder, 4 the Starred view (default 0)
  int32_t limit;           // 0 or less: all (default 50)
  int32_t offset;          // negative reads as 0
  int32_t sort_key;        // 0 date, 1 inbox fee, 2 sender name, 3 subject
  int32_t sort_direction;  // 1 ascending, else descending
  int32_t unread_first;
  // -1 ignore, 0 must not hold, other values must hold (default -1)
  int32_t read;
  int32_t starred;
  int32_t has_attachments;
  int32_t known_sender;
  int32_t paid;
  const char* match;  // full-text expression, null or empty for none; borrowed
};

// Six (total, unread) pairs indexed by folder value; pair 3 Trash, 4 Starred.
struct FolderCounts {
  int32_t counts[12];
};

// Sort kinds of email_list_sorted.
enum : int { EMAIL_SORT_NEWEST = 0, EMAIL_SORT_UNREAD_FIRST = 1, EMAIL_SORT_HIGHEST_FEE = 2, EMAIL_SORT_STARRED = 3 };

// Write
// Local mode: stores the message and its participants in one unit. On a
// GUID already stored only subject, body, sent time, sender and fee are
// replaced; received time, flags, folder and trash time stay. Any failed
// statement stores nothing (1, or 16 when the database stayed busy).
CoreResult email_insert(const EmailRecord* record);
// Receive mode: the same after email_receive_allowed agrees, in the same
// unit; 13 (logged without the subject) when it refuses.
CoreResult email_insert_received(const EmailRecord* record);
// A message sent to one's own mailbox comes back under its send GUID, which
// already names the Sent copy; the Inbox copy is stored under this id: the
// GUID with every byte XOR 0xA5 (on disk: rows, attachment folders and
// documents are named by it). Applied twice it gives the GUID back.
void email_self_copy_id(const uint8_t guid[MAIL_GUID_SIZE], uint8_t out[MAIL_GUID_SIZE]);
// The receive rule: *allowed is false when the GUID names a Sent or Drafts
// row, or a stored message of another sender (serial number or class);
// true for an unknown GUID or the same sender's message. 0, 1 or 4.
CoreResult email_receive_allowed(const uint8_t guid[MAIL_GUID_SIZE], uint32_t sender_sn, uint8_t sender_denomination,
                                 bool* allowed);
// Removes the message, its participants, server rows and attachment rows
// in one unit, then its attachment files: only files whose real path lies
// inside the data folder's Ombrix_Attachments, Ombrix_Documents or
// Ombrix_Sent; other stored paths are left on disk and logged. 11 unknown.
CoreResult email_delete(const uint8_t guid[MAIL_GUID_SIZE]);
CoreResult email_delete_permanent(const uint8_t guid[MAIL_GUID_SIZE]);  // 4 when not trashed
CoreResult email_mark_read(const uint8_t guid[MAIL_GUID_SIZE], int flag);
CoreResult email_mark_star(const uint8_t guid[MAIL_GUID_SIZE], int flag);
// Any folder value 0-5 is stored; Trash (3) sets the trashed flag and time,
// every other folder clears both. RESULT_NOT_FOUND when no row changed.
CoreResult email_move(const uint8_t guid[MAIL_GUID_SIZE], int folder);
CoreResult email_move_to_trash(const uint8_t guid[MAIL_GUID_SIZE]);

// Read
CoreResult email_get(const uint8_t guid[MAIL_GUID_SIZE], EmailRecord* out);  // caller frees out->body
// One page of a folder, newest first (Trash: most recently trashed first).
CoreResult ombrix_db_email_list(int folder, int limit, int offset, EmailRecord** list_out, int* count_out);
CoreResult email_list_sorted(int folder, int limit, int offset, int sort_kind, EmailRecord** list_out, int* count_out);
void email_query_init(EmailQuery* query);
// One page of the filtered set and (optional) the size of the whole set.
// 4 for unbalanced double quotes in the match text or a folder outside -1..5.
CoreResult ombrix_db_email_query(const EmailQuery* query, EmailRecord** list_out, int* count_out, int* total_out);
// Ranked full-text search over every folder; maximum 0 or less means 50.
// 4 for unbalanced double quotes; a malformed expression finds nothing.
CoreResult email_search(const char* match, int maximum, EmailRecord** list_out, int* count_out);
void email_list_free(EmailRecord* list, int count);
void email_record_free_body(EmailRecord* record);

// Counts (0 on any failure)
CoreResult folder_counts(FolderCounts* out);
int email_count_folder(int folder);
int email_count_unread();

// Helpers shared with the drafts and the sent projection
// Writes one participant row (INSERT OR REPLACE), class 0-5 kept, else -1.
// SQLite's answer.
int email_contact_write(sqlite3* db, const uint8_t guid[MAIL_GUID_SIZE], uint32_t serial_number, uint8_t user_type,
                        int denomination);
// Reads the participants of each record (at most 50 each).
void email_read_participants(sqlite3* db, EmailRecord* records, int count);
// The message columns every read selects, in order (alias e in queries).
#define EMAIL_COLUMNS                                                                                      \
  "email_id, subject, body, received_timestamp, sent_timestamp, is_read, is_starred, is_trashed, folder, " \
  "sender_sn, sender_denomination, inbox_fee, inbox_fee_units, "                                           \
  "(SELECT COUNT(*) FROM ombrix_attachments a WHERE a.email_id = ombrix_emails.email_id)"
#define EMAIL_COLUMNS_E                                                                              \
  "e.email_id, e.subject, e.body, e.received_timestamp, e.sent_timestamp, e.is_read, e.is_starred, " \
  "e.is_trashed, e.folder, e.sender_sn, e.sender_denomination, e.inbox_fee, e.inbox_fee_units, "     \
  "(SELECT COUNT(*) FROM ombrix_attachments a WHERE a.email_id = e.email_id)"
// Fills a record from a row of EMAIL_COLUMNS (trashed_at from the column
// after them when with_trashed_at). False when the body could not be copied.
void email_read_row(sqlite3_stmt* stmt, EmailRecord* out, bool with_trashed_at);
