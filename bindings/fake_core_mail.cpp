// The sample-data core's mailbox: six folders of sample messages, the mail
// operations over them and the table filling.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bindings/binding_convert.h"
#include "bindings/fake_core.h"
#include "bindings/fake_core_data.h"
#include "bindings/gui_helpers.h"
#include "core/file_io.h"

// FOLDER_MESSAGES_MAX sizes the message array of each folder, so whatever adds a message has to
// make sure of a free slot first. FIRST_STORED_KEY lies above the highest sample key, 50, so ids
// given out at run time cannot collide with the seeded ones. LEDGER_TOTAL_BYTES equals the
// size_bytes of the sample attachment ledger.csv, 96256.
enum : int32_t {
  FOLDER_MESSAGES_MAX = 16,
  FIRST_STORED_KEY = 100,
  DOWNLOAD_SIZE_MAX = 262144,
  DOWNLOAD_SIZE_EMPTY = 4096,
  DOWNLOAD_PASSES = 8,
  DOWNLOAD_PASS_WAIT_MS = 40,
  DOWNLOAD_CREATE_TRIES = 8,  // a unique name taken meanwhile is chosen again
  LEDGER_DONE_BYTES = 59392,
  LEDGER_TOTAL_BYTES = 96256,
  RETRY_TASK_PROGRESS = 76,
  DOWNLOAD_PATH_SIZE = 4096,
};

// The refusal text in fake_send_message spells out 500 on its own, so the two have to change
// together.
static constexpr double MINIMUM_PAYMENT_TK = 500;

// fake_send_message builds its queued ids from this prefix and fake_task_status recognises them by
// it alone, so any other task id must not start this way.
#define RETRY_TASK_PREFIX "fake-retry-"

// The row is what listings copy and the detail is what opening a message returns. Both are filled
// when the message is created and repeat some fields, such as subject and time. Later edits (read,
// star, download) change the row alone.
struct SampleMessage {
  MessageRow row;
  MessageDetail detail;
};

// messages[0] to messages[message_count - 1] are in use and counts.total moves along with
// message_count. counts.unread is kept separately: it need not equal the number of rows flagged
// unread.
struct SampleFolder {
  FolderCountRow counts;
  int32_t message_count;
  SampleMessage messages[FOLDER_MESSAGES_MAX];  // newest first
};

// next_key is the id the next stored message will get. retry_count is both the number of queued
// retry sends and the index of the next free entry in retry_ids.
struct SampleMailbox {
  SampleFolder folders[GUI_FOLDER_COUNT];
  uint64_t next_key;
  int32_t retry_count;
  char retry_ids[FAKE_RETRY_SENDS_MAX][64];
};

// Process-wide, built on first use; only the GUI's job thread touches it.
static SampleMailbox* g_mailbox = nullptr;
// An empty first byte means the address has not been formatted yet. The buffer lies outside the
// mailbox, so fake_mail_reset leaves it as it is.
static char g_identity_address[64];

// ---------------------------------------------------------------------------
// Shared small helpers

void fake_address(uint32_t serial_number, int32_t denomination, char out[64]) {
  mailbox_address_format(serial_number, denomination, out, 64);
}

const char* fake_identity_address() {
  // Formatted on the first call and reused afterwards, which is why callers may keep the pointer.
  // There is no lock around this check.
  if (!g_identity_address[0]) fake_address(FAKE_IDENTITY_SERIAL, FAKE_IDENTITY_DENOMINATION, g_identity_address);
  return g_identity_address;
}

// Only A to Z are changed, whatever the locale; bytes outside that range, such as those of UTF-8
// text, pass through and must match exactly.
static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

bool fake_contains_nocase(const char* haystack, const char* needle) {
  // The needle is tested before the haystack, so an empty or null needle matches even a null
  // haystack.
  if (!needle || !needle[0]) return true;
  if (!haystack) return false;
  size_t needle_length = strlen(needle);
  // Each position is tried as a start. With "Sealed ombrix" and "OMB" the inner loop fails at
  // offsets 0 to 6 and runs through all three characters at offset 7. The test of at[i] ends a
  // comparison at the end of the haystack, so a needle longer than the rest cannot read past it.
  for (const char* at = haystack; *at; at++) {
    size_t i = 0;
    while (i < needle_length && at[i] && lower_ascii(at[i]) == lower_ascii(needle[i])) i++;
    if (i == needle_length) return true;
  }
  return false;
}

// Operations call this first, so that a refusal without its own message does not leave the text of
// an earlier call in the caller's buffer.
static void text_clear(char* text, size_t text_size) { core_text_set(text, text_size, ""); }

// ---------------------------------------------------------------------------
// The sample messages

struct SampleSeed {
  int32_t folder;
  // Becomes the message id. The keys must differ across all folders, because message_find stops at
  // the first match, and must stay below FIRST_STORED_KEY.
  uint64_t key;
  const char* subject;
  const char* preview;  // null: "Sent from <identity>"
  // Display and sender address: a contact (1 or 2), a fixed text, or the
  // address of (serial, denomination).
  int32_t contact;
  // Consulted when contact is neither 1 nor 2; null then selects the address of serial and
  // denomination.
  const char* display_text;
  // Has an effect only together with display_text, where it puts the identity's address in as the
  // sender. Without it such a row has an empty sender address.
  bool sender_is_identity;
  uint32_t serial;
  int32_t denomination;
  const char* time_label;
  int32_t class_code;
  int32_t starred, not_downloaded, has_attachments, draft;
  const char* to_text;  // null: "you"; Sent mail: the display address
  const char* body;     // null: the preview
};

enum { NO_CONTACT = 0 };

static const char MESSAGE1_BODY[] =
    "The locker code for the Q3 working papers is in the attachment. The locker is pre-funded with 300 TK, so you can "
    "claim it without touching your own wallet.\n\n"
    "Please claim it before Friday; after that the code is rotated.\n\n"
    "Nothing went through a mail server intact: the ledger is split across the array, and opening it on another "
    "machine runs the stripe collection again.\n\n"
    "-- D.";

// Folder order, newest first within a folder.
static const SampleSeed SAMPLES[] = {
    {GUI_FOLDER_INBOX, 1, "Locker key for the audit files",
     "The locker code for the Q3 working papers is inside -- it is pre-funded, so you can claim it...", 1, nullptr,
     false, 0, 0, "10:42", 4, 1, 0, 1, 0, "", MESSAGE1_BODY},
    {GUI_FOLDER_INBOX, 2, "Sealed ombrix", "Queued for decryption | 2 attachments | fee 25 TK", NO_CONTACT, nullptr,
     false, 300, 0, "09:15", 1, 0, 1, 1, 0, nullptr, "Queued for decryption."},
    {GUI_FOLDER_INBOX, 3, "Re: transfer receipt",
     "The locker code cleared on the third try -- the first two attempts timed out on KALDU 9...", 2, nullptr, false, 0,
     0, "Yesterday", 3, 0, 0, 1, 0, nullptr, "The locker code cleared on the third try."},
    {GUI_FOLDER_INBOX, 4, "Inbox fee received | 25 TK",
     "Paid to reach your inbox. Refund it from the row menu if you would rather not accept.", NO_CONTACT, nullptr,
     false, 778, 4, "Mon", 5, 0, 0, 0, 0, nullptr, "Paid to reach your inbox."},
    {GUI_FOLDER_INBOX, 5, "Beacon redundancy notes",
     "Two of the beacons answered from the same subnet, which defeats the point...", NO_CONTACT, nullptr, false, 2381,
     1, "Fri", 2, 0, 0, 0, 0, nullptr, "Two of the beacons answered from the same subnet."},
    {GUI_FOLDER_INBOX, 6, "Draft | no subject", "(no message body)", NO_CONTACT, "saved locally", false, 0, 0, "Thu", 3,
     0, 0, 0, 1, nullptr, ""},
    {GUI_FOLDER_STARRED, 20, "Starred sample", "A starred note", 1, nullptr, false, 0, 0, "Tue", 4, 1, 0, 0, 0, nullptr,
     nullptr},
    {GUI_FOLDER_SENT, 10, "Re: transfer receipt", nullptr, 2, nullptr, false, 0, 0, "Yesterday", 3, 0, 0, 0, 0, nullptr,
     nullptr},
    {GUI_FOLDER_SENT, 11, "Locker key for the audit files", "Outgoing copy", 1, nullptr, false, 0, 0, "10:05", 4, 0, 0,
     1, 0, nullptr, nullptr},
    {GUI_FOLDER_SENT, 12, "Invoice draft", "Saved and sent", NO_CONTACT, nullptr, false, 51975, 1, "Mon", 2, 0, 0, 0, 0,
     "", nullptr},
    {GUI_FOLDER_DRAFTS, 30, "Unfinished draft", "still editing", NO_CONTACT, "you", true, 0, 0, "Wed", 3, 0, 0, 0, 1,
     "", nullptr},
    {GUI_FOLDER_ARCHIVE, 40, "Old thread", "archived", NO_CONTACT, nullptr, false, 2381, 1, "Apr", 2, 0, 0, 0, 0,
     nullptr, nullptr},
    {GUI_FOLDER_TRASH, 50, "Deleted sample", "in trash", NO_CONTACT, nullptr, false, 300, 0, "Mar", 1, 0, 0, 0, 0,
     nullptr, nullptr},
};

// The sources are tried in a fixed order: contact, then display_text, then serial and
// denomination. A contact shows its name but keeps its real address as the sender. In the last
// case the same formatted address serves for both, as with the "Beacon redundancy notes" message
// from serial 2381.
static void sample_addresses(const SampleSeed& seed, char display[64], char sender[64]) {
  display[0] = sender[0] = '\0';
  if (seed.contact == 1) {
    str_copy_bounded(display, 64, FAKE_CONTACT1_INITIAL_NAME);
    fake_address(FAKE_CONTACT1_SERIAL, FAKE_CONTACT1_DENOMINATION, sender);
  } else if (seed.contact == 2) {
    str_copy_bounded(display, 64, FAKE_CONTACT2_INITIAL_NAME);
    fake_address(FAKE_CONTACT2_SERIAL, FAKE_CONTACT2_DENOMINATION, sender);
  } else if (seed.display_text) {
    str_copy_bounded(display, 64, seed.display_text);
    if (seed.sender_is_identity) str_copy_bounded(sender, 64, fake_identity_address());
  } else {
    fake_address(seed.serial, seed.denomination, display);
    str_copy_bounded(sender, 64, display);
  }
}

// size_text is taken as given and not worked out from size, so the two must be kept in step by
// hand: 96256 bytes / 1024 gives the "94 KiB" of ledger.csv. A progress of 100 goes with the
// "ready" in that text.
static void attachment_set(AttachmentRow* row, int64_t id, const char* name, int64_t size, const char* size_text) {
  row->attachment_id = id;
  str_copy_bounded(row->name, sizeof row->name, name);
  row->size_bytes = size;
  str_copy_bounded(row->size, sizeof row->size, size_text);
  row->progress = 100;
}

// Reads the finished row as well as the seed, so the row's subject, addresses, time and preview
// must be filled before this runs.
static void sample_detail(const SampleSeed& seed, const MessageRow& row, MessageDetail* detail) {
  detail->id = row.id;
  str_copy_bounded(detail->subject, sizeof detail->subject, row.subject);
  detail->sender_class_code = row.sender_class_code;
  str_copy_bounded(detail->time_label, sizeof detail->time_label, row.time_label);
  // Sent mail turns the roles round: the row displays the recipient, so the identity goes into the
  // sender fields here and the row's display address becomes the "to" text.
  bool sent = seed.folder == GUI_FOLDER_SENT;
  str_copy_bounded(detail->from, sizeof detail->from, sent ? fake_identity_address() : row.display_address);
  str_copy_bounded(detail->sender_address, sizeof detail->sender_address,
                   sent ? fake_identity_address() : row.sender_address);
  // Sent mail went to the row's display address.
  const char* to = sent ? row.display_address : (seed.to_text ? seed.to_text : "you");
  str_copy_bounded(detail->to, sizeof detail->to, to);
  // Only a null body falls back to the preview. The empty body of "Draft | no subject" is kept
  // empty although its preview reads "(no message body)". When the preview is null too, the body
  // becomes the generated "Sent from" line.
  str_copy_bounded(detail->body, sizeof detail->body, seed.body ? seed.body : row.body_preview);
  str_copy_bounded(detail->storage_line, sizeof detail->storage_line, "Rebuilt from 25 of 25 KALDU");
  detail->has_server_objects = sent ? 1 : 0;
  str_copy_bounded(detail->read_state, sizeof detail->read_state, "Awaiting your reply");
  str_copy_bounded(detail->payment_line, sizeof detail->payment_line, "Fee paid 25 TK");
}

// Message 1 carries a recipient list, a longer time and two attachments.
static void sample_message1_extras(MessageDetail* detail) {
  // The same serial and denomination as the recipient of the "Invoice draft" sample in Sent.
  char other[64];
  fake_address(51975, 1, other);
  snprintf(detail->to, sizeof detail->to, "you, %s, +2 more", other);
  str_copy_bounded(detail->time_label, sizeof detail->time_label, "Today, 10:42");
  detail->attachment_count = 2;
  attachment_set(&detail->attachments[0], 1, "audit-q3-working-papers.zip", 19293798, "18.4 MiB | ready");
  attachment_set(&detail->attachments[1], 2, "ledger.csv", 96256, "94 KiB | ready");
}

// Appends at the end, which makes the order of SAMPLES the order on screen. The free slot is not
// checked here, so SAMPLES may hold at most FOLDER_MESSAGES_MAX entries for any one folder.
static void sample_message_add(SampleFolder* folder, const SampleSeed& seed) {
  SampleMessage* message = &folder->messages[folder->message_count];
  // Fields the seed has no value for stay zero, among them inbox_fee, so the fee conditions of the
  // list and query functions match none of the sample rows.
  memset(message, 0, sizeof *message);
  MessageRow& row = message->row;
  row.id = seed.key;
  str_copy_bounded(row.subject, sizeof row.subject, seed.subject);
  if (seed.preview) {
    str_copy_bounded(row.body_preview, sizeof row.body_preview, seed.preview);
  } else {
    snprintf(row.body_preview, sizeof row.body_preview, "Sent from %s", fake_identity_address());
  }
  sample_addresses(seed, row.display_address, row.sender_address);
  str_copy_bounded(row.time_label, sizeof row.time_label, seed.time_label);
  row.sender_class_code = seed.class_code;
  row.unread = 1;
  row.starred = seed.starred;
  row.not_downloaded = seed.not_downloaded;
  row.has_attachments = seed.has_attachments;
  row.draft = seed.draft;
  sample_detail(seed, row, &message->detail);
  // Runs after sample_detail because it overwrites the recipient text and time label set there.
  if (seed.key == 1) sample_message1_extras(&message->detail);
  folder->message_count++;
  folder->counts.total++;
  folder->counts.unread++;
}

static void sample_mailbox_build() {
  // Makes repeated calls cheap: mailbox() comes through here on each access, and the samples are
  // built again only after a reset.
  if (g_mailbox) return;
  // The empty braces zero the whole structure, so the message counts, folder counters and
  // retry_count all start at 0.
  g_mailbox = new SampleMailbox{};
  for (int32_t f = 0; f < GUI_FOLDER_COUNT; f++) {
    SampleFolder* folder = &g_mailbox->folders[f];
    folder->counts.kind = f;
    str_copy_bounded(folder->counts.name, sizeof folder->counts.name, gui_folder_name(f));
  }
  for (const SampleSeed& seed : SAMPLES) sample_message_add(&g_mailbox->folders[seed.folder], seed);
  // The sample's own counter figures, not a count of the unread flags.
  for (int32_t f = 0; f < GUI_FOLDER_COUNT; f++) g_mailbox->folders[f].counts.unread = 0;
  // All six Inbox samples carry the unread flag while the counter starts at 4. Code that lowers
  // the counter therefore tests for zero first: after four messages are marked read it stands at
  // 0, and marking the other two leaves it there.
  g_mailbox->folders[GUI_FOLDER_INBOX].counts.unread = 4;
  g_mailbox->next_key = FIRST_STORED_KEY;
}

// The way to reach the mailbox from the operations: it builds the samples when needed, so no
// operation depends on fake_core_ops_init having run since the last reset. Pointers taken from the
// result last until fake_mail_reset.
static SampleMailbox* mailbox() {
  sample_mailbox_build();
  return g_mailbox;
}

// Invalidates pointers into the mailbox, including the texts returned by fake_retry_send_id.
// Setting the pointer to null is what makes the next mailbox() call build fresh samples.
void fake_mail_reset() {
  delete g_mailbox;
  g_mailbox = nullptr;
}

int32_t fake_retry_send_count() { return mailbox()->retry_count; }

// The text belongs to the mailbox and lasts until the next reset. An index outside 0 to
// retry_count - 1 gives an empty string, not null.
const char* fake_retry_send_id(int32_t index) {
  SampleMailbox* box = mailbox();
  if (index < 0 || index >= box->retry_count) return "";
  return box->retry_ids[index];
}

// ---------------------------------------------------------------------------
// Folder edits

struct MessagePlace {
  // A place is a position and not a lasting handle: an insert or removal in the folder shifts the
  // indexes, so it has to be used before the folder changes.
  int32_t folder;
  int32_t index;
};

// The first message with `key`, folders in code order.
static bool message_find(uint64_t key, MessagePlace* place) {
  SampleMailbox* box = mailbox();
  // Starring puts a copy with the same id into the Starred folder, so one key can occur twice. The
  // occurrence in the folder with the lower code is returned, and the action that follows works on
  // that one.
  for (int32_t f = 0; f < GUI_FOLDER_COUNT; f++) {
    for (int32_t i = 0; i < box->folders[f].message_count; i++) {
      if (box->folders[f].messages[i].row.id == key) {
        *place = {f, i};
        return true;
      }
    }
  }
  return false;
}

static SampleMessage* message_at(const MessagePlace& place) {
  return &mailbox()->folders[place.folder].messages[place.index];
}

// Closes the gap; count, total and (for an unread message) unread go down.
static void folder_remove(SampleFolder* folder, int32_t index) {
  // Has to be read before the memmove, which puts the next message into this slot.
  bool unread = folder->messages[index].row.unread != 0;
  // With 6 messages and index 2, the three messages at 3 to 5 move down by one. For the last
  // message the length is 0 and nothing moves. The old bytes behind the new end stay in place but
  // lie outside message_count.
  memmove(&folder->messages[index], &folder->messages[index + 1],
          sizeof(SampleMessage) * (size_t)(folder->message_count - index - 1));
  folder->message_count--;
  folder->counts.total--;
  // The zero test matters because a folder can hold more flagged rows than its counter says, as
  // the Inbox samples do.
  if (unread && folder->counts.unread > 0) folder->counts.unread--;
}

// The folder must have room. First or last place; an unread message raises
// the unread counter.
static void folder_insert(SampleFolder* folder, const SampleMessage& message, bool first) {
  if (first) {
    // memmove and not memcpy, because source and destination overlap. In an empty folder the
    // length is 0.
    memmove(&folder->messages[1], &folder->messages[0], sizeof(SampleMessage) * (size_t)folder->message_count);
    folder->messages[0] = message;
  } else {
    folder->messages[folder->message_count] = message;
  }
  folder->message_count++;
  folder->counts.total++;
  if (message.row.unread) folder->counts.unread++;
}

// Stores a new message first in `folder`, dropping the oldest when full.
static SampleMessage* sample_message_store(int32_t folder_code, const ComposeRecord* form, bool draft) {
  // Used for sent mail, for the Inbox copy of mail to oneself and for drafts. The row and detail
  // are built in a static buffer and then copied into slot 0, so the buffer can be reused by the
  // next call.
  SampleMailbox* box = mailbox();
  SampleFolder* folder = &box->folders[folder_code];
  // Frees the last slot, index 15, before the shift below, which would otherwise write past the
  // array. folder_remove also corrects the counters for the dropped message.
  if (folder->message_count == FOLDER_MESSAGES_MAX) folder_remove(folder, FOLDER_MESSAGES_MAX - 1);
  static SampleMessage message;  // too large for the job thread's stack
  // The static buffer still holds the previous message, so without this its flags and attachments
  // would show up in the new one.
  memset(&message, 0, sizeof message);
  MessageRow& row = message.row;
  // Ids start at 100 and rise by one for each stored message, so a number is not used again before
  // a reset, even after a delete.
  row.id = box->next_key++;
  const char* subject = form->subject;
  // The row and the detail both receive the replaced subject; the form itself is left unchanged.
  if (!subject[0]) subject = draft ? "Draft | no subject" : "(no subject)";
  str_copy_bounded(row.subject, sizeof row.subject, subject);
  str_copy_bounded(row.body_preview, sizeof row.body_preview, form->body);
  str_copy_bounded(row.display_address, sizeof row.display_address, "you");
  str_copy_bounded(row.sender_address, sizeof row.sender_address, fake_identity_address());
  str_copy_bounded(row.time_label, sizeof row.time_label, "Now");
  row.sender_class_code = CORE_CLASS_KILO;
  row.draft = draft ? 1 : 0;
  MessageDetail& detail = message.detail;
  detail.id = row.id;
  str_copy_bounded(detail.subject, sizeof detail.subject, row.subject);
  detail.sender_class_code = row.sender_class_code;
  str_copy_bounded(detail.time_label, sizeof detail.time_label, "Just now");
  str_copy_bounded(detail.from, sizeof detail.from, "you");
  str_copy_bounded(detail.sender_address, sizeof detail.sender_address, fake_identity_address());
  str_copy_bounded(detail.to, sizeof detail.to, form->to);
  str_copy_bounded(detail.body, sizeof detail.body, form->body);
  // The counters stay as they were: a stored row is read.
  memmove(&folder->messages[1], &folder->messages[0], sizeof(SampleMessage) * (size_t)folder->message_count);
  folder->messages[0] = message;
  folder->message_count++;
  folder->counts.total++;
  // The pointer refers to slot 0 and is good only until the next insert or removal in this folder.
  return &folder->messages[0];
}

// ---------------------------------------------------------------------------
// Listing and reading

static bool folder_code_valid(int32_t folder) { return folder >= 0 && folder < GUI_FOLDER_COUNT; }

// The unnamed first argument is ignored here and in the other operations of the table; what they
// work on is held in this file's static data.
static CoreCode fake_identity_get(void*, IdentityInfo* out) {
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  str_copy_bounded(out->address, sizeof out->address, fake_identity_address());
  out->class_code = CORE_CLASS_KILO;
  return CORE_CODE_DONE;
}

// A smaller max yields the first folders in code order and still succeeds. Entries after the
// reported count are not touched, whereas the message lists clear their whole buffer.
static CoreCode fake_folder_counts(void*, FolderCountRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  SampleMailbox* box = mailbox();
  int32_t n = max < GUI_FOLDER_COUNT ? max : GUI_FOLDER_COUNT;
  for (int32_t f = 0; f < n; f++) rows[f] = box->folders[f].counts;
  *count = n;
  return CORE_CODE_DONE;
}

// Copies the first min(max, count) rows of a folder; the number copied.
static int32_t folder_rows_copy(int32_t folder_code, MessageRow* rows, int32_t max) {
  const SampleFolder& folder = mailbox()->folders[folder_code];
  int32_t n = max < folder.message_count ? max : folder.message_count;
  for (int32_t i = 0; i < n; i++) rows[i] = folder.messages[i].row;
  return n;
}

// max must not be negative: the cast to size_t would turn it into a huge length. The operations
// check max < 1 before they get here.
static void rows_clear(MessageRow* rows, int32_t max) { memset(rows, 0, sizeof(MessageRow) * (size_t)max); }

static CoreCode fake_messages_list(void*, int32_t folder, MessageRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  if (!folder_code_valid(folder)) return CORE_CODE_REFUSED;
  // Clears all max entries, so the caller's buffer must really hold that many, even for a folder
  // with few messages.
  rows_clear(rows, max);
  *count = folder_rows_copy(folder, rows, max);
  return CORE_CODE_DONE;
}

// Despite the word sort, these values select rows and do not reorder them: what list_sort_keeps
// accepts stays in folder order. Any other value keeps everything.
enum : int32_t { LIST_SORT_UNREAD = 1, LIST_SORT_FEE = 2, LIST_SORT_STARRED = 3 };

static bool list_sort_keeps(const MessageRow& row, int32_t sort) {
  switch (sort) {
    case LIST_SORT_UNREAD:
      return row.unread != 0;
    case LIST_SORT_FEE:
      return row.inbox_fee > 0;
    case LIST_SORT_STARRED:
      return row.starred != 0;
    default:
      return true;
  }
}

// Keeps the rows `keep` accepts, in their order; the number kept.
template <typename Keep>
static int32_t rows_filter(MessageRow* rows, int32_t n, Keep keep) {
  // Works in place, since kept is never ahead of i. From rows A, B, C with B rejected, C moves to
  // index 1, index 2 is zeroed and the result is 2.
  int32_t kept = 0;
  for (int32_t i = 0; i < n; i++) {
    if (!keep(rows[i])) continue;
    if (kept != i) rows[kept] = rows[i];
    kept++;
  }
  // Zeroes the tail so that rejected or moved rows do not remain behind the reported count.
  if (kept < n) rows_clear(rows + kept, n - kept);
  return kept;
}

static CoreCode fake_messages_list_sorted(void*, int32_t folder, int32_t offset, int32_t sort, MessageRow* rows,
                                          int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  if (!folder_code_valid(folder)) return CORE_CODE_REFUSED;
  rows_clear(rows, max);
  // Later pages are empty but still succeed, with the count at 0, so a caller that pages onward
  // simply reaches the end.
  if (offset > 0) return CORE_CODE_DONE;  // one page only
  // The copy comes before the filter, so the filter looks at the first max rows of the folder. A
  // buffer of FOLDER_MESSAGES_MAX rows covers a full folder.
  int32_t n = folder_rows_copy(folder, rows, max);
  *count = rows_filter(rows, n, [sort](const MessageRow& row) { return list_sort_keeps(row, sort); });
  return CORE_CODE_DONE;
}

// A tri-state filter byte: 0 any, 1 the condition, 2 its opposite.
static bool tri_state_keeps(uint8_t filter, bool condition) {
  if (filter == 1) return condition;
  if (filter == 2) return !condition;
  // Values above 2 act like 0 and keep the row.
  return true;
}

static bool query_keeps(const MessageRow& row, const MessageFilter& filter, const char* search) {
  // Tells names from addresses by the display text: "D. Whitfield" has no @, while an address such
  // as "250.250@kilo" does. Fixed texts without an @, such as "you", therefore count as a contact
  // as well.
  bool from_contact = row.display_address[0] && !strchr(row.display_address, '@');
  // filter.read is compared with the unread flag, so 1 keeps unread rows and 2 keeps read ones.
  // All conditions must hold together, while the search text needs to occur in just one of
  // subject, preview or display address.
  return tri_state_keeps(filter.read, row.unread != 0) && tri_state_keeps(filter.starred, row.starred != 0) &&
         tri_state_keeps(filter.has_attachments, row.has_attachments != 0) &&
         tri_state_keeps(filter.from_contact, from_contact) && tri_state_keeps(filter.has_fee, row.inbox_fee > 0) &&
         (!search || !search[0] || fake_contains_nocase(row.subject, search) ||
          fake_contains_nocase(row.body_preview, search) || fake_contains_nocase(row.display_address, search));
}

// Numbered differently from the LIST_SORT values: 2 means fee there and sender here, so the two
// sets cannot be swapped.
enum : int32_t { QUERY_SORT_FEE = 1, QUERY_SORT_SENDER = 2, QUERY_SORT_SUBJECT = 3 };

// Negative when `a` orders before `b` ascending.
static int query_compare(const MessageRow& a, const MessageRow& b, int32_t sort) {
  switch (sort) {
    case QUERY_SORT_FEE:
      // Gives 1, 0 or -1 from two comparisons, which avoids narrowing a fee difference to int.
      return (a.inbox_fee > b.inbox_fee) - (a.inbox_fee < b.inbox_fee);
    case QUERY_SORT_SENDER:
      // strcmp orders by byte value, so capitals come before small letters, unlike the search,
      // which ignores case.
      return strcmp(a.display_address, b.display_address);
    case QUERY_SORT_SUBJECT:
      return strcmp(a.subject, b.subject);
    default:
      return 0;
  }
}

static bool query_before(const MessageRow& a, const MessageRow& b, const MessageFilter& filter) {
  // Decided before the chosen sort and independent of its direction: unread rows lead in
  // descending order too. Two rows with the same state go on to the comparison below.
  if (filter.unread_first && (a.unread != 0) != (b.unread != 0)) return a.unread != 0;
  int order = query_compare(a, b, filter.sort);
  // A direction of 1 is ascending and any other value descending. Equal rows give false either
  // way, which is what keeps the sort stable.
  return filter.direction == 1 ? order < 0 : order > 0;
}

// Stable insertion sort: equal rows keep folder order.
static void query_sort(MessageRow* rows, int32_t n, const MessageFilter& filter) {
  static MessageRow moving;
  for (int32_t i = 1; i < n; i++) {
    moving = rows[i];
    int32_t j = i;
    // Larger neighbours move up until the row fits. Descending fees 5, 9, 7 become 9, 5, 7 and
    // then 9, 7, 5. Because the test is strict, a row stops behind an equal one and does not pass
    // it.
    while (j > 0 && query_before(moving, rows[j - 1], filter)) {
      rows[j] = rows[j - 1];
      j--;
    }
    rows[j] = moving;
  }
}

static CoreCode fake_messages_query(void*, int32_t folder, int32_t offset, const MessageFilter* filter,
                                    const char* search, MessageRow* rows, int32_t max, int32_t* count, int32_t* total) {
  // Both outputs are zeroed before the argument check, so a refused call also leaves defined
  // values. total may be null, but count may not.
  if (count) *count = 0;
  if (total) *total = 0;
  if (!filter || !rows || !count || max < 1) return CORE_CODE_REFUSED;
  if (!folder_code_valid(folder)) return CORE_CODE_REFUSED;
  rows_clear(rows, max);
  int32_t n = folder_rows_copy(folder, rows, max);
  int32_t kept = rows_filter(rows, n, [&](const MessageRow& row) { return query_keeps(row, *filter, search); });
  query_sort(rows, kept, *filter);
  // Set before the offset test, so a request for a later page still learns how many rows matched
  // although it receives none.
  if (total) *total = kept;
  if (offset > 0) {  // one page only
    rows_clear(rows, kept);
    return CORE_CODE_DONE;
  }
  *count = kept;
  return CORE_CODE_DONE;
}

static CoreCode fake_messages_search(void*, const char* query, MessageRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  rows_clear(rows, max);
  SampleMailbox* box = mailbox();
  int32_t kept = 0;
  // Goes through the folders in code order and stops in both loops once max rows are filled. A
  // starred message that also has a copy in Starred can appear twice. An empty query matches every
  // message.
  for (int32_t f = 0; f < GUI_FOLDER_COUNT && kept < max; f++) {
    const SampleFolder& folder = box->folders[f];
    for (int32_t i = 0; i < folder.message_count && kept < max; i++) {
      const MessageRow& row = folder.messages[i].row;
      if (!fake_contains_nocase(row.subject, query) && !fake_contains_nocase(row.body_preview, query) &&
          !fake_contains_nocase(row.display_address, query)) {
        continue;
      }
      rows[kept] = row;
      // Set on the caller's copy alone, because results from several folders share one list and
      // the stored row does not record its folder.
      rows[kept].gui_folder = f;
      kept++;
    }
  }
  *count = kept;
  return CORE_CODE_DONE;
}

// Hands out a copy and leaves the unread flag alone; marking a message read is a separate action
// through fake_message_action.
static CoreCode fake_message_get(void*, uint64_t message_id, MessageDetail* out) {
  if (!out) return CORE_CODE_REFUSED;
  MessagePlace place;
  if (!message_find(message_id, &place)) return CORE_CODE_NOT_FOUND;
  *out = message_at(place)->detail;
  return CORE_CODE_DONE;
}

static CoreCode fake_notifications_list(void*, CoreNotificationRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(CoreNotificationRow) * (size_t)max);
  *count = 0;  // nothing is ever announced here
  return CORE_CODE_DONE;
}

static CoreCode fake_trashed_tells_list(void*, int32_t, CoreNotificationRow* rows, int32_t max, int32_t* count,
                                        int32_t* total) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(CoreNotificationRow) * (size_t)max);
  *count = 0;  // nothing is ever trashed before download here
  if (total) *total = 0;
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Send and drafts

static bool form_has_content(const ComposeRecord& form) {
  // Recipients and payment do not count as content. An attachment alone is enough.
  return form.subject[0] || form.body[0] || form.attachment_count > 0;
}

// "@nowhere" names a recipient whose inbox fee the sample wallet cannot pay.
static bool to_names_nowhere(const char* to) {
  for (const char* at = strchr(to, '@'); at; at = strchr(at + 1, '@')) {
    if (strncmp(at + 1, "nowhere", 7) == 0) return true;
  }
  return false;
}

// The checks run in order: recipient, payment amount, content, inbox fee. The mailbox changes only
// after all have passed, so a refused or failed send stores nothing. After that the send is either
// queued for retry or delivered at once.
static CoreCode fake_send_message(void*, const ComposeRecord* form, char* task_id, size_t task_id_size, char* text,
                                  size_t text_size) {
  text_clear(text, text_size);
  core_text_set(task_id, task_id_size, "");
  if (!form) return CORE_CODE_REFUSED;
  if (!form->to[0]) {
    core_text_set(text, text_size, "Add at least one recipient");
    return CORE_CODE_REFUSED;
  }
  double payment = form->payment_amount;
  // Zero or a negative amount means no payment. 499 is refused here and 500 goes through.
  if (payment > 0 && payment < MINIMUM_PAYMENT_TK) {
    core_text_set(text, text_size, "Payment must be at least 500 TK");
    return CORE_CODE_REFUSED;
  }
  bool content = form_has_content(*form);
  bool paying = payment >= MINIMUM_PAYMENT_TK;
  if (!content && !paying) {
    core_text_set(text, text_size, "Write a subject or a message, or attach a payment");
    return CORE_CODE_REFUSED;
  }
  if (to_names_nowhere(form->to)) {
    core_text_set(text, text_size, "Recipient inbox fee 25 TK exceeds wallet balance (payment required)");
    return CORE_CODE_FAILED;
  }
  SampleMailbox* box = mailbox();
  // The address may stand anywhere in the recipient text, and the whole send is then queued with
  // nothing stored in Sent. Once four are queued, a fifth send to this address goes on to the
  // ordinary delivery below.
  if (strstr(form->to, FAKE_RETRY_ADDRESS) && box->retry_count < FAKE_RETRY_SENDS_MAX) {
    char* id = box->retry_ids[box->retry_count];
    // The slot index starts at 0 and the number in the id at 1, so the first queued send is
    // "fake-retry-1". The count is raised afterwards because both the slot and the number are
    // taken from its old value.
    snprintf(id, sizeof box->retry_ids[0], RETRY_TASK_PREFIX "%d", box->retry_count + 1);
    box->retry_count++;
    core_text_set(task_id, task_id_size, id);
    core_text_set(text, text_size, "Durable send queued");
    return CORE_CODE_DONE;
  }
  // A payment without subject, body or attachment leaves no message in Sent.
  if (content) {
    sample_message_store(GUI_FOLDER_SENT, form, false);
    if (strstr(form->to, fake_identity_address())) {
      // A second store gives the Inbox copy its own id, so reading or deleting it does not affect
      // the one in Sent.
      SampleMessage* own = sample_message_store(GUI_FOLDER_INBOX, form, false);
      // sample_message_store leaves a message read, so the flag and the folder counter are raised
      // together here. The pointer is still good because nothing has been inserted since.
      own->row.unread = 1;
      box->folders[GUI_FOLDER_INBOX].counts.unread++;
    }
  }
  // Lacks the retry prefix, so fake_task_status reports this task as finished on the first poll.
  core_text_set(task_id, task_id_size, "fake-task");
  if (paying) {
    core_text_set(text, text_size, content ? "Payment sent; Sent (fake)" : "Payment sent (fake)");
  } else {
    core_text_set(text, text_size, "Sent (fake)");
  }
  return CORE_CODE_DONE;
}

static CoreCode fake_task_status(void*, const char* task_id, TaskStatus* out) {
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  // Only the prefix is compared, not whether such a send is really queued. The answer is the same
  // on each poll, so a queued send stays pending for good.
  if (task_id && strncmp(task_id, RETRY_TASK_PREFIX, strlen(RETRY_TASK_PREFIX)) == 0) {
    out->state = 0;
    out->progress = RETRY_TASK_PROGRESS;
    str_copy_bounded(out->message, sizeof out->message, "Send pending: KALDU 0 did not answer. Retrying in 1 min.");
    // The figures agree with each other: 11 of 13 servers is 84.6 percent, cut to 84. They are
    // separate from the overall progress of 76 set above.
    str_copy_bounded(out->result, sizeof out->result,
                     "{\"phase\":\"uploading\",\"upload_percent\":84,\"servers_completed\":11,\"server_count\":13}");
    return CORE_CODE_DONE;
  }
  // Any other id, an unknown or null one included, counts as completed.
  out->state = 1;
  out->progress = 100;
  str_copy_bounded(out->message, sizeof out->message, "Uploaded to 25 of 25 KALDU (fake)");
  return CORE_CODE_DONE;
}

static CoreCode fake_draft_save(void*, const ComposeRecord* form, uint64_t* draft_id, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!form) return CORE_CODE_REFUSED;
  // An edited draft is stored as a new one too: the samples keep no history.
  sample_message_store(GUI_FOLDER_DRAFTS, form, true);
  // Returns the form's own draft id, or 1 for a form without one. The key that
  // sample_message_store gave the stored message is a different number.
  if (draft_id) *draft_id = form->draft_id ? form->draft_id : 1;
  core_text_set(text, text_size, "Draft saved (fake)");
  return CORE_CODE_DONE;
}

static CoreCode fake_draft_create(void*, const char* subject, const char* body, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!subject || !body) return CORE_CODE_REFUSED;
  static ComposeRecord form;  // too large for the job thread's stack
  // The static form keeps the values of the previous call. Clearing it leaves the recipient,
  // payment and attachments of the new draft empty.
  memset(&form, 0, sizeof form);
  str_copy_bounded(form.subject, sizeof form.subject, subject);
  str_copy_bounded(form.body, sizeof form.body, body);
  sample_message_store(GUI_FOLDER_DRAFTS, &form, true);
  core_text_set(text, text_size, "Draft created");
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Attachment download

// The attachment with `id` in the message's detail; the later one wins.
static const AttachmentRow* attachment_find(const MessageDetail& detail, int64_t id) {
  const AttachmentRow* found = nullptr;
  // Limits the loop to the size of the attachment array, whatever the count says.
  int32_t n = detail.attachment_count < CORE_MAX_ATTACHMENTS ? detail.attachment_count : CORE_MAX_ATTACHMENTS;
  for (int32_t i = 0; i < n; i++) {
    if (detail.attachments[i].attachment_id == id) found = &detail.attachments[i];
  }
  return found;
}

// Creates a new file under a unique name in `folder`; -1 when none can be
// made. A name another writer takes between the choice and the create is
// chosen again.
static int download_file_create(const char* folder, const char* file_name, char* path, size_t path_size) {
  for (int32_t attempt = 0; attempt < DOWNLOAD_CREATE_TRIES; attempt++) {
    download_path_make_unique(folder, file_name, path, path_size);
    if (!path[0]) return -1;
    // O_EXCL makes the call fail if the name exists by now, so a file already there is never
    // overwritten or truncated. That failure arrives as EEXIST and leads to another choice of
    // name; any other error, such as a missing folder, ends the attempt at once.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  // After eight lost tries the buffer holds a name that belongs to another writer, so it is
  // emptied.
  path[0] = '\0';
  return -1;
}

// Writes `size` bytes of 'x' in eight passes with progress after each;
// CORE_CODE_NOT_FOUND when the callback cancels, CORE_CODE_REFUSED when a
// write fails.
static CoreCode download_passes_write(int fd, int64_t size, CoreAttachmentProgressFn progress, void* user) {
  // Shared by all writes and kept off the stack because of its size. One pass writes about an
  // eighth of size, and the caller limits size to DOWNLOAD_SIZE_MAX, so a pass cannot read beyond
  // the buffer.
  static char filler[DOWNLOAD_SIZE_MAX];
  memset(filler, 'x', sizeof filler);
  int64_t written = 0;
  for (int32_t pass = 1; pass <= DOWNLOAD_PASSES; pass++) {
    // Computes the running total and not a fixed step, so rounding loses no bytes. For a size of
    // 10 the totals are 1, 2, 3, 5, 6, 7, 8 and 10, and the last pass always ends exactly at size.
    int64_t target = (int64_t)pass * size / DOWNLOAD_PASSES;
    if (!file_io_write_all(fd, filler, (size_t)(target - written))) return CORE_CODE_REFUSED;
    written = target;
    // Reported after the bytes are written. A return of 0 cancels, even in the last pass when the
    // file is already complete.
    if (progress && progress(user, written, size) == 0) return CORE_CODE_NOT_FOUND;
    // Eight waits of 40 ms stretch a download to at least 320 ms, which leaves time for progress
    // to show and for a cancel.
    sleep_ms(DOWNLOAD_PASS_WAIT_MS);
  }
  return CORE_CODE_DONE;
}

static CoreCode fake_attachment_download(void*, uint64_t message_id, int64_t attachment_id, const char* file_name,
                                         const char* folder, CoreAttachmentProgressFn progress, void* progress_user,
                                         char* path, size_t path_size, char* text, size_t text_size) {
  text_clear(text, text_size);
  core_text_set(path, path_size, "");
  MessagePlace place;
  const AttachmentRow* attachment = nullptr;
  // A missing message and a missing attachment both leave the pointer null and get the same
  // answer. The pointer leads into the mailbox, so the message must stay where it is while the
  // download runs.
  if (message_find(message_id, &place)) attachment = attachment_find(message_at(place)->detail, attachment_id);
  if (!attachment) {
    core_text_set(text, text_size, "Attachment not found");
    return CORE_CODE_NOT_FOUND;
  }
  // Chosen by name: an attachment with "ledger" in it always fails here, after one report of 59392
  // of 96256 bytes, about 61 percent. No file is created, and the callback's answer is ignored
  // because there is nothing to cancel.
  if (strstr(attachment->name, "ledger")) {
    if (progress) progress(progress_user, LEDGER_DONE_BYTES, LEDGER_TOTAL_BYTES);
    core_text_set(text, text_size, "Only 14 of 25 stripes answered; try again later");
    return CORE_CODE_FAILED;
  }
  // The chosen path must fit the caller's buffer whole.
  char target[DOWNLOAD_PATH_SIZE];
  // Uses the smaller of the two buffer sizes while the name is chosen, so that the later copy to
  // the caller cannot cut the path short. Without a caller buffer the local size applies.
  size_t target_size = (path && path_size > 0 && path_size < sizeof target) ? path_size : sizeof target;
  int fd = download_file_create(folder, file_name, target, target_size);
  if (fd < 0) {
    core_text_set(text, text_size, "Cannot write to the download folder");
    return CORE_CODE_REFUSED;
  }
  int64_t size = attachment->size_bytes;
  if (size <= 0) size = DOWNLOAD_SIZE_EMPTY;
  // The file holds filler of limited length, not the stated size: the 19293798 bytes of the zip
  // sample become 262144, written in eight passes of 32768.
  if (size > DOWNLOAD_SIZE_MAX) size = DOWNLOAD_SIZE_MAX;
  CoreCode code = download_passes_write(fd, size, progress, progress_user);
  // Closed before the result is examined, so the descriptor is released on success, cancel and
  // write failure alike.
  close(fd);
  if (code != CORE_CODE_DONE) {
    // Removes the partial file, so a cancelled or failed download leaves nothing in the folder.
    unlink(target);
    core_text_set(text, text_size, code == CORE_CODE_NOT_FOUND ? "Cancelled" : "Cannot write to the download folder");
    return code;
  }
  // Filled in only now, so a path in the caller's buffer means that the whole file was written.
  core_text_set(path, path_size, target);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Mail actions

static CoreCode action_download_now(uint64_t key, char* text, size_t text_size) {
  // Searches by itself and not through message_find, because a starred copy can share the key. The
  // first occurrence still waiting for download is taken, and one already downloaded is passed
  // over.
  SampleMailbox* box = mailbox();
  for (int32_t f = 0; f < GUI_FOLDER_COUNT; f++) {
    for (int32_t i = 0; i < box->folders[f].message_count; i++) {
      MessageRow& row = box->folders[f].messages[i].row;
      if (row.id != key || !row.not_downloaded) continue;
      row.not_downloaded = 0;
      core_text_set(text, text_size, "Downloading from the KALDU now");
      return CORE_CODE_DONE;
    }
  }
  core_text_set(text, text_size, "This message is no longer listed");
  return CORE_CODE_NOT_FOUND;
}

static void action_read(const MessagePlace& place, int32_t value, char* text, size_t text_size) {
  SampleFolder* folder = &mailbox()->folders[place.folder];
  MessageRow& row = folder->messages[place.index].row;
  int32_t unread = value ? 0 : 1;
  // The counter moves only when the state really changes, so marking a read message read again
  // does not lower it twice.
  if (row.unread && !unread && folder->counts.unread > 0) folder->counts.unread--;
  if (!row.unread && unread) folder->counts.unread++;
  row.unread = unread;
  core_text_set(text, text_size, value ? "Marked read" : "Marked unread");
}

static int32_t folder_index_of(const SampleFolder& folder, uint64_t key) {
  for (int32_t i = 0; i < folder.message_count; i++) {
    if (folder.messages[i].row.id == key) return i;
  }
  return -1;
}

static void action_star(const MessagePlace& place, int32_t value, char* text, size_t text_size) {
  SampleMailbox* box = mailbox();
  SampleMessage* message = message_at(place);
  message->row.starred = value ? 1 : 0;
  core_text_set(text, text_size, value ? "Starred" : "Unstarred");
  // A message found in the Starred folder itself just changes its flag; it is neither copied nor
  // removed, so after unstarring it stays listed there.
  if (place.folder == GUI_FOLDER_STARRED) return;
  SampleFolder* starred = &box->folders[GUI_FOLDER_STARRED];
  int32_t copy = folder_index_of(*starred, message->row.id);
  // The copy is made after the flag was set, so it shows as starred too, and it goes last in the
  // folder. An existing copy is not doubled. When Starred is full the flag still changes and the
  // call still reports "Starred".
  if (value && copy < 0 && starred->message_count < FOLDER_MESSAGES_MAX) folder_insert(starred, *message, false);
  if (!value && copy >= 0) folder_remove(starred, copy);
}

// Moves to the top of `target`. A full target refuses and the message stays.
static CoreCode action_move(const MessagePlace& place, int32_t target_code, const char* done, char* text,
                            size_t text_size) {
  SampleMailbox* box = mailbox();
  if (!folder_code_valid(target_code)) return CORE_CODE_REFUSED;
  SampleFolder* source = &box->folders[place.folder];
  SampleFolder* target = &box->folders[target_code];
  // A move within the same folder is allowed even when it is full, because the removal below frees
  // the slot that the insert needs. The test comes before any change, so a refused move leaves
  // both folders as they were.
  if (target != source && target->message_count >= FOLDER_MESSAGES_MAX) return CORE_CODE_NO_MEMORY;
  static SampleMessage moving;  // too large for the job thread's stack
  // The copy must be taken before folder_remove, which closes the gap over this slot. Removing and
  // then inserting carries the total and unread counters over to the target.
  moving = source->messages[place.index];
  folder_remove(source, place.index);
  folder_insert(target, moving, true);
  core_text_set(text, text_size, done);
  return CORE_CODE_DONE;
}

static CoreCode fake_message_action(void*, const MessageActionRequest* request, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!request) return CORE_CODE_REFUSED;
  // Handled before the common lookup because it finds its message by its own rule and has its own
  // text for a missing one.
  if (request->action == MESSAGE_ACTION_DOWNLOAD_NOW) return action_download_now(request->message_id, text, text_size);
  MessagePlace place;
  if (!message_find(request->message_id, &place)) {
    core_text_set(text, text_size, "Message not found");
    return CORE_CODE_NOT_FOUND;
  }
  switch (request->action) {
    case MESSAGE_ACTION_READ:
      action_read(place, request->value, text, text_size);
      return CORE_CODE_DONE;
    case MESSAGE_ACTION_STAR:
      action_star(place, request->value, text, text_size);
      return CORE_CODE_DONE;
    case MESSAGE_ACTION_MOVE:
      // The target comes from the request, and action_move checks its range. A code outside the
      // folders is refused with the text left empty.
      return action_move(place, request->target_gui_folder, "Moved", text, text_size);
    case MESSAGE_ACTION_TRASH:
      return action_move(place, GUI_FOLDER_TRASH, "Moved to Trash", text, text_size);
    case MESSAGE_ACTION_DELETE:
    case MESSAGE_ACTION_DELETE_FROM_SERVERS:
      // Removes this one occurrence. Both delete actions do the same to the mailbox and differ
      // only in the text they report.
      folder_remove(&mailbox()->folders[place.folder], place.index);
      core_text_set(
          text, text_size,
          request->action == MESSAGE_ACTION_DELETE ? "Deleted permanently" : "Deleted from Ombrix servers and Sent");
      return CORE_CODE_DONE;
    // This and the refund action below require the message to exist but change nothing in the
    // mailbox; they only report success.
    case MESSAGE_ACTION_CLAIM_PAYMENT:
      core_text_set(text, text_size, "Payment claimed");
      return CORE_CODE_DONE;
    case MESSAGE_ACTION_MARK_REFUNDED:
      core_text_set(text, text_size, "Payment marked refunded");
      return CORE_CODE_DONE;
    default:
      return CORE_CODE_REFUSED;
  }
}

// ---------------------------------------------------------------------------
// Table filling

void fake_core_ops_init(CoreOps* ops) {
  // Runs before the null test, so a call without a table still prepares the samples.
  sample_mailbox_build();
  if (!ops) return;
  // The operations here need no state or server context, so these slots are set to null explicitly
  // and keep nothing from an earlier use of the table.
  ops->state = nullptr;
  ops->server_handler = nullptr;
  ops->server_context = nullptr;
  ops->trashed_tells_list_ex = nullptr;
  ops->identity_get = fake_identity_get;
  ops->folder_counts = fake_folder_counts;
  ops->messages_list = fake_messages_list;
  ops->messages_list_sorted = fake_messages_list_sorted;
  ops->messages_query = fake_messages_query;
  ops->send_message = fake_send_message;
  ops->task_status = fake_task_status;
  ops->draft_save = fake_draft_save;
  ops->message_get = fake_message_get;
  ops->attachment_download = fake_attachment_download;
  ops->message_action = fake_message_action;
  ops->messages_search = fake_messages_search;
  ops->notifications_list = fake_notifications_list;
  ops->draft_create = fake_draft_create;
  ops->trashed_tells_list = fake_trashed_tells_list;
  // The account half fills its own slots in the same table, so one call to this function installs
  // both halves.
  fake_account_fill(ops);
}

#ifdef OMBRIX_FAILPOINTS
// Drops the data of both halves but does not touch a table already filled: its functions stay
// valid, and the mailbox is rebuilt on next use with the keys starting at 100 and no queued
// retries.
void fake_core_reset() {
  fake_mail_reset();
  fake_account_reset();
}
#endif
