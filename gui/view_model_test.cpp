/*
 * Fills an application state by hand, builds a view record from it and checks the rows, texts,
 * flags and pointers that come out. Tests on the fixture write straight into the state's arrays,
 * call build(), and may go on reading the same result through view_. The state carries over from
 * one build to the next within a test, so table tests either overwrite the fields they vary or run
 * SetUp() again. Separate tests cover copying a record, the text helpers called directly, and a
 * state loaded from the sample core.
 */
#include "gui/view_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/fake_core.h"
#include "gui/app_state_test_support.h"
#include "gui/view_model_test_support.h"
#include "gui/mail_list.h"

namespace {

// Within the record (pointer comparison over its whole extent).
bool points_into(const ViewModel& view, const void* pointer) {
  const char* base = reinterpret_cast<const char*>(&view);
  const char* at = static_cast<const char*>(pointer);
  // The end is exclusive: a pointer one past the record's last byte counts as outside. The casts
  // to char pointers make sizeof count in bytes.
  return at >= base && at < base + sizeof view;
}

// Puts tests on the Archive folder with no row open, and gives them helpers that append to the
// state's arrays. The Inbox tests switch current_folder themselves. The add helpers write at the
// current count and then raise it, so call order is list order.
class ViewModelTest : public ViewModelFixture {
 protected:
  // Table tests also call this in the middle of a test to drop the rows and notices of the
  // previous case. Rows, notices and details are fetched anew after such a call.
  void SetUp() override {
    ViewModelFixture::SetUp();
    // A failed assertion returns from here at once, so the two writes below do not go through a
    // missing state.
    ASSERT_TRUE(state_);
    state_->current_folder = GUI_FOLDER_ARCHIVE;
    state_->selected_row = -1;
  }

  // Appends to the folder's row array, which the caller must not overfill; the fullest test adds
  // APP_PAGE_ROWS rows. The sender goes into both address fields, so a sender without a contact is
  // shown by this same text. The returned reference lets a test set further fields, such as draft.
  MessageRow& add_row(int32_t folder, uint64_t key, const char* sender = "1.44@kilo") {
    FolderBlock& block = state_->folders[folder];
    MessageRow& row = block.rows[block.row_count++];
    row = MessageRow{};
    row.id = key;
    std::snprintf(row.subject, sizeof row.subject, "subject %llu", static_cast<unsigned long long>(key));
    std::snprintf(row.sender_address, sizeof row.sender_address, "%s", sender);
    std::snprintf(row.display_address, sizeof row.display_address, "%s", sender);
    row.gui_folder = folder;
    return row;
  }

  // Appends an Inbox notice; Trash notices live in another array and are filled by hand. The
  // default empty sender gives the unknown-sender case. The guid is the key as 32 hex digits, so
  // key 9 becomes 31 zeros and a 9.
  NoticeRow& add_notice(uint64_t key, const char* sender = "") {
    NoticeRow& notice = state_->inbox_notices[state_->inbox_notice_count++];
    notice = NoticeRow{};
    notice.id = key;
    std::snprintf(notice.sender_address, sizeof notice.sender_address, "%s", sender);
    std::snprintf(notice.guid, sizeof notice.guid, "%032llx", static_cast<unsigned long long>(key));
    return notice;
  }

  // Contacts are found by serial number and denomination, not by address text. Serial 300 with
  // denomination 2 belongs to 1.44@kilo, because 1 * 256 + 44 = 300.
  void add_contact(int64_t serial, int32_t denomination, const char* first, const char* display) {
    ContactRow& row = state_->contacts[state_->contact_count++];
    row = ContactRow{};
    row.serial_number = serial;
    row.denomination = denomination;
    std::snprintf(row.first_name, sizeof row.first_name, "%s", first);
    std::snprintf(row.display_name, sizeof row.display_name, "%s", display);
  }

  // Opens row 0 of the Archive page with its fetched detail.
  MessageDetail& open_first_row() {
    // Adds a row only when the folder is empty, so a loop that calls this repeatedly keeps reusing
    // row 501 and gets a freshly cleared detail.
    if (state_->folders[GUI_FOLDER_ARCHIVE].row_count == 0) add_row(GUI_FOLDER_ARCHIVE, 501);
    state_->selected_row = 0;
    MessageDetail& detail = state_->folders[GUI_FOLDER_ARCHIVE].fetched[0];
    detail = MessageDetail{};
    // The detail takes its id from the row, so the two describe the same message even when the
    // test added its own row first.
    detail.id = state_->folders[GUI_FOLDER_ARCHIVE].rows[0].id;
    std::snprintf(detail.sender_address, sizeof detail.sender_address, "1.44@kilo");
    std::snprintf(detail.subject, sizeof detail.subject, "Hello");
    return detail;
  }

  // The value of the first detail row with this label, or "(none)".
  std::string detail(const char* label) {
    // Reads view_, so build() has to run first. Tables use "(none)" as the expected value where a
    // detail row must be absent.
    for (int32_t i = 0; i < view_->detail_count; i++)
      if (std::strcmp(view_->detail_labels[i], label) == 0) return view_->detail_values[i];
    return "(none)";
  }

};

// ---------------------------------------------------------------------------
// Identity

TEST_F(ViewModelTest, AvatarKeyFromAddressText) {
  struct Case {
    const char* address;
    int32_t serial, denomination, a, b;
  };
  // The dotted numbers are the serial's bytes, highest first: 1.2.3 gives 1 * 65536 + 2 * 256 + 3
  // = 66051. The two lowest bytes become the avatar layers, here 2 and 3. Text that does not parse
  // gives layers of -1, which keeps it apart from 5@bit, whose first layer is a real 0.
  const Case cases[] = {
      {"1.44@kilo", 300, 2, 1, 44},
      {"1.2.3@mega", 66051, 3, 2, 3},
      {"5@bit", 5, 0, 0, 5},
      {"not an address", 0, 0, -1, -1},
      {"@bit", 0, 0, -1, -1},
      {"", 0, 0, -1, -1},
  };
  for (const Case& c : cases) {
    std::snprintf(state()->identity_address, sizeof state()->identity_address, "%s", c.address);
    const ViewModel& view = build();
    EXPECT_EQ(c.serial, view.identity_avatar.serial) << c.address;
    EXPECT_EQ(c.denomination, view.identity_avatar.denomination) << c.address;
    EXPECT_EQ(c.a, view.identity_avatar.avatar_a) << c.address;
    EXPECT_EQ(c.b, view.identity_avatar.avatar_b) << c.address;
    // The address text is passed on unchanged even when no avatar could be derived from it.
    EXPECT_STREQ(c.address, view.identity_address);
  }
  // A null address is accepted and gives the same -1 layer as text that does not parse.
  AvatarKey none = avatar_key_from_address(nullptr);
  EXPECT_EQ(-1, none.avatar_a);
}

TEST_F(ViewModelTest, ClassBadgeOnlyForClassCodesOneToFive) {
  struct Case {
    int32_t code;
    const char* badge;
  };
  const Case cases[] = {{0, ""},           {1, "BIT CLASS"},  {2, "BYTE CLASS"}, {3, "KILO CLASS"},
                        {4, "MEGA CLASS"}, {5, "GIGA CLASS"}, {6, ""},           {-1, ""}};
  for (const Case& c : cases) {
    state()->identity_class_code = c.code;
    const ViewModel& view = build();
    EXPECT_STREQ(c.badge, view.class_badge) << c.code;
    // The code passes through even where the badge is empty, so 6 and -1 arrive unchanged; only
    // the badge text is limited to the known range.
    EXPECT_EQ(c.code, view.class_code);
  }
}

TEST_F(ViewModelTest, ProfileSymbolsReplaceTheIdentityAvatarLayers) {
  std::snprintf(state()->identity_address, sizeof state()->identity_address, "1.44@kilo");
  DirectoryProfile& record = state()->profile_loaded_record;
  // Serial 300 and denomination 2 match 1.44@kilo, which makes this record the identity's own. Its
  // symbols 7 and 9 then take the place of the generated layers 1 and 44.
  record.serial_number = 300;
  record.denomination = 2;
  record.first_symbol = 7;
  record.second_symbol = 9;
  state()->profile_loaded = 1;
  EXPECT_EQ(7, build().identity_avatar.avatar_a);
  // build() refilled view_ on the line before, so these checks read that same build.
  EXPECT_EQ(9, view_->identity_avatar.avatar_b);
  EXPECT_EQ(300, view_->identity_avatar.serial);

  // Another mailbox's record leaves the generated layers.
  record.serial_number = 301;
  EXPECT_EQ(1, build().identity_avatar.avatar_a);
  EXPECT_EQ(44, view_->identity_avatar.avatar_b);

  // A symbol save in flight shows the pair being saved.
  state()->dir_post_busy = 1;
  // The loaded record still has the foreign serial 301 here, so the pair being saved is shown
  // without regard to it. The second symbol of 0 must come through as a layer of its own and not
  // be taken for a missing value.
  state()->profile_save_section = 3;
  state()->profile_post.first_symbol = 12;
  state()->profile_post.second_symbol = 0;
  EXPECT_EQ(12, build().identity_avatar.avatar_a);
  EXPECT_EQ(0, view_->identity_avatar.avatar_b);
}

// ---------------------------------------------------------------------------
// List rows

TEST_F(ViewModelTest, InboxFillsAtMostEightyRows) {
  state()->current_folder = GUI_FOLDER_INBOX;
  // Notices come before message rows in the Inbox. With 64 notices and 16 messages, row 79 is
  // message 79 - 64 = 15, which has key 2015.
  for (uint64_t k = 0; k < APP_NOTICE_ROWS; k++) add_notice(1000 + k, "1.44@kilo");
  for (uint64_t k = 0; k < APP_PAGE_ROWS; k++) add_row(GUI_FOLDER_INBOX, 2000 + k);
  ASSERT_EQ(80, mail_list_row_count(state()));
  const ViewModel& view = build();
  EXPECT_EQ(80, view.list_row_count);
  EXPECT_EQ(1000u, view.list_rows[0].key);
  EXPECT_EQ(1, view.list_rows[0].on_server);
  EXPECT_EQ(2015u, view.list_rows[79].key);
  EXPECT_EQ(79, view.list_rows[79].position);
  EXPECT_EQ(0, view.list_rows[79].empty);
  // Only the 64 notices count as being on the server; the 16 message rows do not.
  EXPECT_EQ(64, view.list_on_server);
}

TEST_F(ViewModelTest, SearchShowsAtMostSixteenHits) {
  state()->search_mode = 1;
  // The count is set above what the hit array is filled with, so the build has to clamp both the
  // row count and the reported hit count to 16. The loop stays within the array.
  state()->search_hit_count = 20;
  for (int32_t i = 0; i < APP_PAGE_ROWS; i++) {
    state()->search_hits[i].id = 300 + i;
    std::snprintf(state()->search_hits[i].subject, sizeof state()->search_hits[i].subject, "hit %d", i);
  }
  state()->search_hit_selected = 3;
  const ViewModel& view = build();
  EXPECT_EQ(16, view.list_row_count);
  EXPECT_EQ(16, view.search_hit_count);
  EXPECT_EQ(1, view.search_active);
  EXPECT_STREQ("Search", view.list_title);
  EXPECT_STREQ("hit 15", view.list_rows[15].subject);
  // The selected index marks exactly that hit as open; its neighbour stays closed.
  EXPECT_EQ(1, view.list_rows[3].open);
  EXPECT_EQ(0, view.list_rows[2].open);
}

TEST_F(ViewModelTest, HiddenPositionIsAnEmptyRow) {
  for (uint64_t k = 1; k <= 5; k++) add_row(GUI_FOLDER_ARCHIVE, k);
  // Hides by key, not by index: key 3 sits at index 2. The list keeps its five positions, so key 4
  // is still found at index 3 and does not move up.
  mail_list_hide_row(state(), 3);
  const ViewModel& view = build();
  ASSERT_EQ(5, view.list_row_count);
  EXPECT_EQ(1, view.list_rows[2].empty);
  EXPECT_EQ(0u, view.list_rows[2].key);
  EXPECT_EQ(nullptr, view.list_rows[2].subject);
  // An empty row is fully cleared, so its position reads 0 and not 2, and its subject is null.
  // Code that draws rows has to check empty before it uses the other fields.
  EXPECT_EQ(0, view.list_rows[2].position);
  EXPECT_EQ(0, view.list_rows[1].empty);
  EXPECT_EQ(4u, view.list_rows[3].key);
}

TEST_F(ViewModelTest, NoticeWithoutSenderShowsUnknownSender) {
  state()->current_folder = GUI_FOLDER_INBOX;
  add_notice(77);
  const ViewModel& view = build();
  ASSERT_EQ(1, view.list_row_count);
  const MailListRow& row = view.list_rows[0];
  EXPECT_STREQ("Unknown sender", row.display_name);
  EXPECT_STREQ("", row.sender);
  // An empty sender gives the avatar key of an unparsable address. The zeros alone would be
  // ambiguous; the -1 layers are what show that there is no avatar.
  EXPECT_EQ(0, row.avatar.serial);
  EXPECT_EQ(0, row.avatar.denomination);
  EXPECT_EQ(-1, row.avatar.avatar_a);
  EXPECT_EQ(-1, row.avatar.avatar_b);
  EXPECT_STREQ("Encrypted message", row.subject);
}

TEST_F(ViewModelTest, RowNamesComeFromContacts) {
  add_contact(300, 2, "Ann", "Ann Lee");
  add_row(GUI_FOLDER_ARCHIVE, 1, "1.44@kilo");
  // Serial 1 * 256 + 45 = 301 has no contact, so this row falls back to its address.
  add_row(GUI_FOLDER_ARCHIVE, 2, "1.45@kilo");
  const ViewModel& view = build();
  EXPECT_STREQ("Ann Lee", view.list_rows[0].display_name);
  // Compares pointers, not texts: a contact name is written into the row's own buffer inside the
  // record.
  EXPECT_EQ(view.list_rows[0].name_buffer, view.list_rows[0].display_name);
  EXPECT_STREQ("1.45@kilo", view.list_rows[1].display_name);
  // Without a contact nothing is formatted, and the pointer leads straight into the state's row.
  // The state therefore has to outlive the record and keep that row in place while it is read.
  EXPECT_EQ(state()->folders[GUI_FOLDER_ARCHIVE].rows[1].display_address, view.list_rows[1].display_name);
}

// The notice's flags decide its row state, subject and the details' status
// and next-try rows.
TEST_F(ViewModelTest, NoticeStatesAndTheirTexts) {
  struct Case {
    int32_t folder;
    int32_t failed, unavailable, activity, attempts, in_flight;
    int32_t state;
    const char* subject;
    const char* status;
    const char* next_try;
  };
  // Order of precedence: Trash gives state 0 whatever the flags say, then unavailable (3) beats
  // failed (4), since both of those cases have failed set. Either an activity or an in-flight key
  // gives 2, with different status texts, and everything else waits in state 1. Failed attempts
  // change the wording of a waiting notice but not its state. A notice in Trash has no next-try
  // row at all.
  const Case cases[] = {
      {GUI_FOLDER_INBOX, 0, 0, 0, 0, 0, 1, "Encrypted message", "Waiting for the background download",
       "within 2 minutes (background retry)"},
      {GUI_FOLDER_INBOX, 0, 0, 0, 2, 0, 1, "Encrypted message",
       "Waiting: the next automatic retry is within 2 minutes", "within 2 minutes (background retry)"},
      {GUI_FOLDER_INBOX, 0, 0, 2, 0, 0, 2, "Encrypted message", "Downloading now", "now"},
      {GUI_FOLDER_INBOX, 0, 0, 0, 0, 1, 2, "Encrypted message", "Queued to download now", "now"},
      {GUI_FOLDER_INBOX, 1, 0, 0, 5, 0, 4, "Could not download - will not retry",
       "Not downloaded: the automatic retries gave up", "none automatic: use Retry"},
      {GUI_FOLDER_INBOX, 1, 1, 0, 5, 0, 3, "Not available on the servers",
       "Not available: the servers no longer have it", "none: the servers no longer have it"},
      {GUI_FOLDER_TRASH, 1, 1, 0, 5, 0, 0, "Not available on the servers",
       "In Trash: deleted before it was downloaded", "(none)"},
  };
  for (const Case& c : cases) {
    // Without a fresh state the notices and in-flight keys of earlier cases would stay, and the
    // check for exactly one list row would fail from the second Inbox case on.
    SetUp();
    state()->current_folder = c.folder;
    NoticeRow* notice;
    if (c.folder == GUI_FOLDER_TRASH) {
      // add_notice writes to the Inbox array only, so the Trash notice is filled in directly. It
      // has no sender.
      notice = &state()->trash_notices[0];
      state()->trash_notice_count = 1;
      notice->id = 42;
    } else {
      notice = &add_notice(42, "1.44@kilo");
    }
    notice->download_failed = c.failed;
    notice->unavailable = c.unavailable;
    notice->detail_present = 1;
    notice->download_activity = c.activity;
    notice->failed_attempts = c.attempts;
    if (c.in_flight) {
      // Matches by key: 42 is the notice's id. This is what turns a waiting notice into one that
      // is queued to download now.
      state()->in_flight_keys[0] = 42;
      state()->in_flight_count = 1;
    }
    // Counts from 1, with 0 meaning that no notice is open; 1 therefore opens list row 0.
    state()->extra_row_selected = 1;
    const ViewModel& view = build();
    std::string where = "case state " + std::to_string(c.state) + " folder " + std::to_string(c.folder);
    ASSERT_EQ(1, view.list_row_count) << where;
    EXPECT_EQ(c.state, view.list_rows[0].state) << where;
    EXPECT_EQ(1, view.list_rows[0].open) << where;
    EXPECT_STREQ(c.subject, view.list_rows[0].subject) << where;
    EXPECT_EQ(1, view.details_shown) << where;
    EXPECT_EQ(c.state, view.details_state) << where;
    EXPECT_EQ(c.folder == GUI_FOLDER_TRASH, view.details_in_trash) << where;
    EXPECT_NE(nullptr, view.details_notice_text) << where;
    EXPECT_EQ(c.status, detail("Status")) << where;
    EXPECT_EQ(c.next_try, detail("Next try")) << where;
  }
}

TEST_F(ViewModelTest, NoticeDetailsSizeFilesAndSender) {
  struct Case {
    int32_t size;
    int32_t files;
    int32_t servers;
    const char* size_text;
    const char* files_text;
    const char* servers_text;
  };
  // The unit is chosen before rounding: 1048575 bytes is one short of a MiB, so it stays in KiB
  // and 1023.999 is rounded to 1024.0. The file count includes the message itself, so 3 files are
  // 2 attachments. A zero size, file count or server count leaves its row out.
  const Case cases[] = {
      {1048575, 2, 1, "1024.0 KiB", "2 (the message and 1 attachment)", "1 KALDU server"},
      {1048576, 3, 4, "1.0 MiB", "3 (the message and 2 attachments)", "4 KALDU servers"},
      {1023, 1, 0, "1023 bytes", "1 (the message)", "(none)"},
      {1024, 0, 2, "1.0 KiB", "(none)", "2 KALDU servers"},
      {0, 5, 1, "(none)", "5 (the message and 4 attachments)", "1 KALDU server"},
  };
  for (const Case& c : cases) {
    SetUp();
    state()->current_folder = GUI_FOLDER_INBOX;
    NoticeRow& notice = add_notice(9);
    notice.total_size = c.size;
    notice.detail_present = 1;
    // The value marked b carries the number of files and the value marked a the number of servers;
    // swapping the two would mix up the "Files" and "Stored on" rows.
    notice.stored_value_b = c.files;
    notice.stored_value_a = c.servers;
    state()->extra_row_selected = 1;
    build();
    EXPECT_EQ(c.size_text, detail("Size")) << c.size;
    EXPECT_EQ(c.files_text, detail("Files")) << c.files;
    EXPECT_EQ(c.servers_text, detail("Stored on")) << c.servers;
    EXPECT_EQ("Unknown sender", detail("From"));
    EXPECT_EQ(std::string(32 - 1, '0') + "9", detail("Message ID"));
  }
  // A known sender shows the contact name beside the address.
  SetUp();
  state()->current_folder = GUI_FOLDER_INBOX;
  add_contact(300, 2, "Ann", "Ann Lee");
  NoticeRow& notice = add_notice(9, "1.44@kilo");
  // A stored type of 3 is what yields the kind "Payment".
  notice.stored_type = 3;
  notice.detail_present = 1;
  state()->extra_row_selected = 1;
  build();
  EXPECT_EQ("Ann Lee <1.44@kilo>", detail("From"));
  EXPECT_EQ("Payment", detail("Kind"));
  // Unlike size or files, an attempt count of zero still gets its row.
  EXPECT_EQ("0 failed so far", detail("Attempts"));
}

TEST_F(ViewModelTest, DetailRowsStopAtFourteenAndCutAtCharacters) {
  // Calls the helper directly, without a build. Rows past the fourteenth are dropped and leave the
  // earlier ones alone, so the last value kept is 13.
  for (int i = 0; i < 20; i++) detail_line_add(view_.get(), "Row", "%d", i);
  EXPECT_EQ(14, view_->detail_count);
  EXPECT_STREQ("13", view_->detail_values[13]);

  // Resetting the count is enough to start again at row 0; the old texts are overwritten.
  view_->detail_count = 0;
  std::string ascii(200, 'x');
  detail_line_add(view_.get(), "Long", "%s", ascii.c_str());
  EXPECT_EQ(95u, std::strlen(view_->detail_values[0]));
  // 40 three-byte characters: the cut keeps 31 whole ones (93 bytes).
  std::string wide;
  for (int i = 0; i < 40; i++) wide += "\xE2\x82\xAC";
  // The limit of 95 bytes falls two bytes into the 32nd character, since 31 * 3 = 93. A cut at the
  // bare byte limit would leave a broken UTF-8 sequence at the end.
  detail_line_add(view_.get(), "Wide", "%s", wide.c_str());
  EXPECT_EQ(93u, std::strlen(view_->detail_values[1]));
  EXPECT_EQ(0, std::memcmp(view_->detail_values[1], wide.data(), 93));
}

// ---------------------------------------------------------------------------
// Reading pane

TEST_F(ViewModelTest, FortyAttachmentsGiveThirtyTwoCards) {
  MessageDetail& detail = open_first_row();
  detail.attachment_count = 40;
  for (int32_t i = 0; i < CORE_MAX_ATTACHMENTS; i++)
    std::snprintf(detail.attachments[i].name, sizeof detail.attachments[i].name, "file%d.txt", i);
  const ViewModel& view = build();
  // The count keeps the full 40 although only 32 attachments get a card. A loop over
  // attachment_cards must therefore be bounded by the cards and not by this number.
  EXPECT_EQ(40, view.attachment_count);
  EXPECT_STREQ("file31.txt", view.attachment_cards[31].name);
  EXPECT_EQ(1, view.open_in_list);
}

TEST_F(ViewModelTest, DownloadTrackersDecideCardStates) {
  struct Case {
    int32_t tracker_state;
    int32_t card_state;
    int32_t progress_state;
    int32_t percent;
  };
  // Only tracker state 1 takes the tracker's percent (40); the others keep the attachment's own
  // progress of 70. States 3 and 4 both end in card state 3. State 2 sets the card state but
  // leaves the progress state at 0. State 0 is an unused slot: its status text is ignored even
  // though it is filled in.
  const Case cases[] = {{1, 1, 1, 40}, {2, 2, 0, 70}, {3, 3, 3, 70}, {4, 3, 3, 70}, {0, 0, 0, 70}};
  for (const Case& c : cases) {
    SetUp();
    MessageDetail& detail = open_first_row();
    detail.attachment_count = 2;
    detail.attachments[0].progress = 70;
    detail.attachments[1].progress = 70;
    // A slot for another message does not match.
    state()->downloads[0] = DownloadSlot{};
    // This slot is active, has the same attachment index and comes first in the array, so a search
    // that left out the message key would pick it and show card state 1 in every case.
    state()->downloads[0].state = 1;
    state()->downloads[0].message_key = 999;
    state()->downloads[0].attachment_index = 1;
    DownloadSlot& slot = state()->downloads[1];
    slot.state = c.tracker_state;
    slot.message_key = static_cast<int64_t>(detail.id);
    slot.attachment_index = 1;
    slot.percent = 40;
    std::snprintf(slot.status_text, sizeof slot.status_text, "tracker");
    const ViewModel& view = build();
    const AttachmentCard& card = view.attachment_cards[1];
    EXPECT_EQ(c.card_state, card.state) << c.tracker_state;
    EXPECT_EQ(c.progress_state, card.progress_state) << c.tracker_state;
    EXPECT_EQ(c.percent, card.percent) << c.tracker_state;
    EXPECT_STREQ(c.tracker_state ? "tracker" : "", card.status_text) << c.tracker_state;
    // The matching slot names attachment 1, so the card beside it must stay untouched.
    EXPECT_EQ(0, view.attachment_cards[0].state);
  }
}

TEST_F(ViewModelTest, ReadingPaneFormatsRecipientsWithContactNames) {
  add_contact(300, 2, "Ann", "Ann Lee");
  MessageDetail& detail = open_first_row();
  // Spaces around entries are trimmed and the empty entry after the last comma is dropped; the
  // rest is joined again with a comma and one space.
  std::snprintf(detail.to, sizeof detail.to, "  1.44@kilo , 1.45@kilo,");
  std::snprintf(detail.cc, sizeof detail.cc, "5@bit");
  // This fetched text is out of date on purpose. The label follows the list row's unread flag,
  // which add_row left at 0, so "Read" is expected.
  std::snprintf(detail.read_state, sizeof detail.read_state, "Unread");
  const ViewModel& view = build();
  EXPECT_STREQ("Ann Lee <1.44@kilo>, 1.45@kilo", view.reading_to);
  EXPECT_STREQ("5@bit", view.reading_cc);
  EXPECT_STREQ("Ann Lee", view.reading_sender_name);
  EXPECT_STREQ("1.44@kilo", view.reading_sender);
  EXPECT_EQ(1, view.sender_avatar.avatar_a);
  // The row was read meanwhile.
  EXPECT_STREQ("Read", view.reading_read_label);
  state()->folders[GUI_FOLDER_ARCHIVE].rows[0].unread = 1;
  EXPECT_STREQ("Unread", build().reading_read_label);
}

// "Delete from servers" is offered for what the servers still hold, not for
// every message with a storage line.
TEST_F(ViewModelTest, ServerDeleteOnlyWhileTheServersHoldTheMessage) {
  MessageDetail& detail = open_first_row();
  // The storage line stays the same for both builds, so the changed answer can only come from
  // has_server_objects.
  std::snprintf(detail.storage_line, sizeof detail.storage_line, "Stored until 2027-01-01");
  detail.has_server_objects = 0;
  EXPECT_EQ(0, build().reading_on_servers);
  detail.has_server_objects = 1;
  EXPECT_EQ(1, build().reading_on_servers);
}

// Claim and Reject are offered for a payment that is still open, never for a
// message that carries no payment.
TEST_F(ViewModelTest, ClaimOnlyForAMessageWithAnOpenPayment) {
  struct Case {
    int32_t has_payment, unclaimed, offered;
  };
  // Both flags are needed. The case 0, 1 has the unclaimed flag set without a payment and must
  // still offer nothing.
  const Case cases[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}};
  for (const Case& c : cases) {
    MessageDetail& detail = open_first_row();
    detail.has_payment = c.has_payment;
    detail.unclaimed = c.unclaimed;
    EXPECT_EQ(c.offered, build().open_payment) << "payment " << c.has_payment << " unclaimed " << c.unclaimed;
  }
}

TEST(ViewText, RecipientsLineStopsBeforeOverflow) {
  char out[RECIPIENTS_DISPLAY_SIZE];
  std::string list;
  for (int i = 0; i < 20; i++) list += (i ? ", " : "") + std::string("1.") + std::to_string(100 + i) + "@kilo";
  // With null as the first argument no contact names are used, so entries appear as plain
  // addresses.
  recipients_display(nullptr, list.c_str(), out);
  // Ten entries of 10 bytes take 118 bytes; an eleventh would pass 127.
  std::string expected;
  // An entry that does not fit is left out whole, together with its separator. The eleventh would
  // add 12 bytes: 118 + 12 = 130.
  for (int i = 0; i < 10; i++) expected += (i ? ", " : "") + std::string("1.") + std::to_string(100 + i) + "@kilo";
  EXPECT_EQ(expected, std::string(out));
  // An over-long entry is cut to 63 bytes at a character boundary.
  std::string wide;
  for (int i = 0; i < 30; i++) wide += "\xC3\xA9";
  recipients_display(nullptr, wide.c_str(), out);
  EXPECT_EQ(wide.substr(0, 62), std::string(out));
  // The buffer still holds the previous result, so the empty text shows that a null list is
  // written out as an empty string and not just skipped.
  recipients_display(nullptr, nullptr, out);
  EXPECT_STREQ("", out);
}

// ---------------------------------------------------------------------------
// Records and their copies

TEST_F(ViewModelTest, FormattedTextsPointIntoTheirOwnRecord) {
  add_contact(300, 2, "Ann", "Ann Lee");
  state()->current_folder = GUI_FOLDER_INBOX;
  add_notice(70, "1.44@kilo");
  add_row(GUI_FOLDER_INBOX, 71, "1.44@kilo");
  // This index counts the folder's message rows, not list rows: message 71 is folder row 0 but
  // list row 1, because the notice comes first. Its detail belongs in the fetched slot with the
  // same index.
  state()->selected_row = 0;
  MessageDetail& detail = state()->folders[GUI_FOLDER_INBOX].fetched[0];
  detail.id = 71;
  std::snprintf(detail.sender_address, sizeof detail.sender_address, "1.44@kilo");
  std::snprintf(detail.to, sizeof detail.to, "1.44@kilo");
  std::snprintf(detail.cc, sizeof detail.cc, "5@bit");

  std::unique_ptr<ViewModel> first(new ViewModel());
  std::unique_ptr<ViewModel> second(new ViewModel());
  view_model_build(state(), first.get());
  // The second record shows the notice's details.
  state()->extra_row_selected = 1;
  view_model_build(state(), second.get());
  state()->extra_row_selected = 0;
  // Building the first record again after the second would expose texts kept in storage shared
  // between records: one build would then overwrite what the other record shows.
  view_model_build(state(), first.get());

  for (const ViewModel* view : {first.get(), second.get()}) {
    for (int32_t i = 0; i < view->list_row_count; i++) {
      EXPECT_TRUE(points_into(*view, view->list_rows[i].display_name)) << i;
      EXPECT_STREQ("Ann Lee", view->list_rows[i].display_name);
    }
    // Row 1 is the message, and its subject is borrowed from the state. Only texts that had to be
    // formatted live in the record.
    EXPECT_FALSE(points_into(*view, view->list_rows[1].subject));
  }
  EXPECT_TRUE(points_into(*first, first->reading_sender_name));
  EXPECT_TRUE(points_into(*first, first->reading_to));
  EXPECT_TRUE(points_into(*first, first->reading_cc));
  EXPECT_STREQ("Ann Lee <1.44@kilo>", first->reading_to);
  ASSERT_GT(second->detail_count, 0);
  // The first detail row is the sender; its text is formatted into the second record and must
  // survive the later build of the first.
  EXPECT_EQ("Ann Lee <1.44@kilo>", std::string(second->detail_values[0]));

  // The snapshot copy moves inner pointers and keeps outer ones.
  std::unique_ptr<ViewModel> copy(new ViewModel());
  // A plain byte copy would leave the copy's pointers aimed at buffers in the source record.
  // Pointers into the source have to be moved to the same buffer in the copy, while pointers into
  // the state stay as they are.
  view_model_copy(first.get(), copy.get());
  for (int32_t i = 0; i < copy->list_row_count; i++) {
    EXPECT_EQ(copy->list_rows[i].name_buffer, copy->list_rows[i].display_name) << i;
    EXPECT_EQ(first->list_rows[i].subject, copy->list_rows[i].subject) << i;
  }
  EXPECT_EQ(copy->reading_contact_name, copy->reading_sender_name);
  EXPECT_EQ(copy->reading_to_buffer, copy->reading_to);
  EXPECT_EQ(copy->reading_cc_buffer, copy->reading_cc);
  EXPECT_EQ(first->reading_subject, copy->reading_subject);
  EXPECT_EQ(first->server_panel, copy->server_panel);
  EXPECT_EQ(first->identity_address, copy->identity_address);
  // The source is gone: the copy still reads its own texts.
  std::memset(static_cast<void*>(first.get()), 0, sizeof *first);
  EXPECT_STREQ("Ann Lee", copy->list_rows[0].display_name);
  EXPECT_STREQ("Ann Lee <1.44@kilo>", copy->reading_to);
}

TEST_F(ViewModelTest, MissingArgumentsLeaveTheRecordCleared) {
  // A nonzero count beforehand makes the clearing visible; without a state the record must end up
  // empty and not keep old rows.
  view_->list_row_count = 5;
  view_model_build(nullptr, view_.get());
  EXPECT_EQ(0, view_->list_row_count);
  EXPECT_EQ(nullptr, view_->list_title);
  // These last three calls have no expectations of their own. They pass by returning normally for
  // a null target, a null source, and a copy of a record onto itself.
  view_model_build(state(), nullptr);
  view_model_copy(nullptr, view_.get());
  view_model_copy(view_.get(), view_.get());
}

// ---------------------------------------------------------------------------
// Status, menus and smaller groups

TEST_F(ViewModelTest, StatusGroupReadsTheStatusSummary) {
  StatusSummary& status = state()->status;
  // The failing counts are derived: 25 - 20 = 5 nodes and 3 - 1 = 2 servers.
  status.nodes_answering = 20;
  status.node_total = 25;
  status.mail_servers_reachable = 1;
  status.mail_servers_total = 3;
  // The index selects the kind of file: 1 is encrypted, 2 is plaintext and 3 is export. Different
  // numbers are used so that a mix-up would show.
  status.coin_file_counts[1] = 4;
  status.coin_file_counts[2] = 5;
  status.coin_file_counts[3] = 6;
  status.coin_files_encrypted = 1;
  std::snprintf(status.node_label, sizeof status.node_label, "KALDU 20/25");
  std::snprintf(status.coin_security_summary, sizeof status.coin_security_summary, "Protected");
  std::snprintf(status.first_wallet_path, sizeof status.first_wallet_path, "/w/Default");
  state()->setup_status.key_set = 1;
  const ViewModel& view = build();
  EXPECT_EQ(5, view.nodes_failing);
  EXPECT_EQ(2, view.servers_failing);
  EXPECT_EQ(20, view.nodes_up);
  EXPECT_EQ(3, view.servers_total);
  EXPECT_EQ(4, view.encrypted_file_count);
  EXPECT_EQ(5, view.plaintext_file_count);
  EXPECT_EQ(6, view.export_file_count);
  EXPECT_EQ(1, view.password_key_loaded);
  EXPECT_EQ(1, view.coin_files_encrypted);
  EXPECT_STREQ("KALDU 20/25", view.status_nodes_text);
  EXPECT_STREQ("Protected", view.coin_protection_text);
  // A text with nothing behind it is an empty string here, not null.
  EXPECT_STREQ("", view.coin_protection_image);
  EXPECT_STREQ("/w/Default", view.default_wallet_path);
  EXPECT_STREQ(VIEW_VERSION_TEXT, view.version_text);
  EXPECT_EQ(&state()->server_panel, view.server_panel);
  EXPECT_EQ(0, view.server_port);
}

// A window whose core could not take this mailbox's receiver lock says so
// above its panes; the banner goes once the core receives here.
TEST_F(ViewModelTest, TheReceiverBannerFollowsTheCoresRefusal) {
  StatusSummary& status = state()->status;
  EXPECT_STREQ("", build().receiver_refused_text);
  status.other_instance_receives = 1;
  std::snprintf(status.server_label, sizeof status.server_label, "Ombrix: identity in use elsewhere");
  EXPECT_STREQ(VIEW_TEXT_RECEIVER_REFUSED, build().receiver_refused_text);
  // Only the flag is cleared; the server label still holds its text. An empty banner therefore
  // shows that the flag decides, and the banner's wording is a fixed text, not the label.
  status.other_instance_receives = 0;
  EXPECT_STREQ("", build().receiver_refused_text);
  EXPECT_STREQ("", build().locker_note_text);
  std::snprintf(status.locker_note, sizeof status.locker_note, "3 coin(s) are in the locker with the code ABC-DEFG");
  EXPECT_STREQ("3 coin(s) are in the locker with the code ABC-DEFG", build().locker_note_text);
}

TEST_F(ViewModelTest, SmallGroupsFollowTheirState) {
  std::snprintf(state()->toast, sizeof state()->toast, "Moved");
  // The toast text stays in the state after its time has run out, so the remaining milliseconds
  // decide whether it is shown.
  state()->toast_ms = 0;
  EXPECT_STREQ("", build().toast_text);
  state()->toast_ms = 10;
  EXPECT_STREQ("Moved", build().toast_text);

  struct Live {
    int32_t polling, connected, mode;
  };
  // Without polling the mode is 0 even if the connection flag is still set. Polling alone gives 1,
  // and polling with a connection gives 2.
  for (const Live& c : {Live{0, 1, 0}, Live{1, 0, 1}, Live{1, 1, 2}}) {
    state()->mail_polling = c.polling;
    state()->live_connected = c.connected;
    EXPECT_EQ(c.mode, build().live_mode);
  }

  EXPECT_STREQ("Not checked", build().update_label);
  EXPECT_EQ(nullptr, view_->update_offer);
  state()->update_info_known = 1;
  state()->update_info.update_available = 1;
  EXPECT_STREQ("Upgrade available", build().update_label);
  // The offer points at the state's own record and is null until an update is known, so it must be
  // checked before use.
  EXPECT_EQ(&state()->update_info, view_->update_offer);

  // A zoom of 0 is treated as not set and becomes 1.0; a set factor passes through.
  state()->doc_zoom = 0;
  EXPECT_FLOAT_EQ(1.0f, build().reading_zoom);
  state()->doc_zoom = 1.5f;
  EXPECT_FLOAT_EQ(1.5f, build().reading_zoom);
}

TEST_F(ViewModelTest, AllPickedCountsNonDraftRows) {
  add_row(GUI_FOLDER_ARCHIVE, 1);
  // Drafts are left out of the comparison, so one pick covers this folder of two rows. The third
  // row added below is not a draft and makes the picks incomplete again.
  add_row(GUI_FOLDER_ARCHIVE, 2).draft = 1;
  state()->picked[0] = 1;
  state()->picked_count = 1;
  EXPECT_EQ(1, build().all_picked);
  EXPECT_EQ(1, view_->picked_count);
  add_row(GUI_FOLDER_ARCHIVE, 3);
  EXPECT_EQ(0, build().all_picked);
  // Only drafts: nothing to pick.
  SetUp();
  // No pickable rows and no picks would compare as equal, so the empty case has to be ruled out
  // separately.
  add_row(GUI_FOLDER_ARCHIVE, 2).draft = 1;
  EXPECT_EQ(0, build().all_picked);
}

TEST_F(ViewModelTest, MenuEnableRules) {
  struct Case {
    int32_t dest_pane;
    int32_t focus;
    int32_t class_code;
    int32_t bulk_busy;
    int32_t security_busy;
    int32_t code;
    int32_t enabled;
  };
  // The columns are pane, focus, class, bulk busy, security busy, menu code and expected result.
  // Neighbouring cases mostly differ in one input: code 21 is enabled until bulk work runs, code
  // 18 only changes with the pane, and code 16 accepts the search field as focus but not the bulk
  // dialog.
  const Case cases[] = {
      // Mail view without focus.
      {0, FOCUS_NONE, 3, 0, 0, 15, 0},
      {0, FOCUS_NONE, 3, 0, 0, 18, 1},
      {0, FOCUS_NONE, 3, 0, 0, 21, 1},
      {0, FOCUS_NONE, 3, 1, 0, 21, 0},
      {0, FOCUS_NONE, 3, 0, 0, 47, 1},
      {0, FOCUS_SEARCH, 3, 0, 0, 16, 1},
      {0, FOCUS_BULK_DIALOG, 3, 0, 0, 16, 0},
      // A destination pane without focus.
      {2, FOCUS_NONE, 3, 0, 0, 18, 0},
      {2, FOCUS_NONE, 3, 0, 0, 19, 0},
      {2, FOCUS_NONE, 3, 0, 0, 23, 0},
      {2, FOCUS_NONE, 3, 0, 0, 46, 0},
      {2, FOCUS_NONE, 3, 0, 0, 20, 1},
      // A destination pane with a focused field.
      {2, FOCUS_CONTACT_SEARCH, 3, 0, 0, 17, 1},
      {2, FOCUS_CONTACT_SEARCH, 3, 0, 0, 22, 0},
      {2, FOCUS_CONTACT_SEARCH, 3, 0, 0, 48, 0},
      // Security commands.
      // Coin encryption for every class, as the first start offers it.
      {0, FOCUS_NONE, 1, 0, 0, 11, 1},
      {0, FOCUS_NONE, 2, 0, 0, 11, 1},
      {0, FOCUS_NONE, 3, 0, 0, 11, 1},
      {0, FOCUS_NONE, 3, 0, 1, 11, 0},
      {2, FOCUS_NONE, 3, 0, 1, 12, 0},
      {2, FOCUS_NONE, 3, 0, 0, 12, 1},
      // Never available.
      {0, FOCUS_NONE, 3, 0, 0, 13, 0},
  };
  for (const Case& c : cases) {
    // All five inputs are written for every case, so nothing carries over and no fresh state is
    // needed. The menu code is used directly as an index into menu_enabled.
    state()->dest_pane = c.dest_pane;
    state()->focus = c.focus;
    state()->identity_class_code = c.class_code;
    state()->bulk_busy = c.bulk_busy;
    state()->security_op_running = c.security_busy;
    EXPECT_EQ(c.enabled, build().menu_enabled[c.code])
        << "pane " << c.dest_pane << " focus " << c.focus << " code " << c.code;
  }
  state()->menu_open = -1;
  EXPECT_EQ(-1, build().open_menu);
}

// ---------------------------------------------------------------------------
// End to end on the sample-data core

TEST(ViewModelSample, FirstScreenOfTheSampleCore) {
  // Declared before the state, so it is destroyed after it and is still there while the state goes
  // away.
  CoreOps ops;
  test_sample_core_ops(&ops);
  TestAppState state = test_app_state(&ops);
  ASSERT_TRUE(state);
  std::unique_ptr<ViewModel> view(new ViewModel());
  view_model_build(state.get(), view.get());

  EXPECT_STREQ(state->identity_address, view->identity_address);
  EXPECT_STREQ(state->status.node_label, view->status_nodes_text);
  const FolderBlock& inbox = state->folders[GUI_FOLDER_INBOX];
  // A folder without a name falls back to the fixed title.
  EXPECT_STREQ(inbox.name[0] ? inbox.name : "Inbox", view->list_title);
  EXPECT_EQ(mail_list_row_count(state.get()) > VIEW_LIST_ROWS ? VIEW_LIST_ROWS : mail_list_row_count(state.get()),
            view->list_row_count);
  int32_t page_rows = 0;
  for (int32_t i = 0; i < view->list_row_count; i++) {
    const MailListRow& row = view->list_rows[i];
    ASSERT_EQ(0, row.empty);
    ASSERT_NE(nullptr, row.subject);
    ASSERT_NE(nullptr, row.display_name);
    // page_rows doubles as a cursor: a list row counts only if it is the next Inbox message in
    // order, so notices are passed over. Once all messages are found, the index falls back to 0 to
    // stay within the filled rows, and a repeated first message would push the count too high.
    if (row.key == inbox.rows[page_rows < inbox.row_count ? page_rows : 0].id) page_rows++;
  }
  EXPECT_EQ(inbox.row_count, page_rows);
  for (int32_t f = 0; f < VIEW_FOLDER_ROWS; f++) {
    // Folder rows are in folder order, so a folder number can be used as an index, as the last
    // check here does.
    EXPECT_EQ(f, view->folder_rows[f].folder);
    EXPECT_EQ(state->folders[f].unread, view->folder_rows[f].unread);
  }
  EXPECT_EQ(1, view->folder_rows[GUI_FOLDER_INBOX].selected);
}

}  // namespace

namespace {

TEST_F(ViewModelTest, BulkFocusOnlyForTheConfirmationButtons) {
  const struct {
    // The two confirmation buttons map to 30 and 31. Focus elsewhere gives 0, even when a
    // different field such as the search box holds it.
    int32_t focus, shown;
  } cases[] = {{FOCUS_BULK_DIALOG, 30}, {FOCUS_BULK_OTHER, 31}, {FOCUS_NONE, 0}, {FOCUS_SEARCH, 0}};
  for (const auto& c : cases) {
    state()->focus = c.focus;
    EXPECT_EQ(c.shown, build().bulk_focus) << c.focus;
  }
}

}  // namespace
