// The contacts pane and the attachment downloads: UI events through the
// dispatcher, contact and download jobs through the request table and the job
// system on a scripted core, results back through the ring, one frame at a
// time.
#include "gui/contacts_pane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// What the contact and download slots of the test core answer and saw. The
// job thread reads and writes it under the lock.
struct TestCore {
  // The tests lock it while a job may be running. Before a job is asked for and after settle()
  // some of them touch the fields directly.
  std::mutex lock;
  std::vector<ContactRow> rows;
  // Kept apart from `rows` because the list and the index are two core calls, so a test can fill
  // one and leave the other empty.
  std::vector<ContactIndexEntry> index;
  std::vector<ContactInput> created;
  CoreCode create_code = CORE_CODE_DONE;
  std::string create_text;
  std::vector<std::string> download_names;
  std::vector<std::string> download_folders;
  std::string download_bytes = "the attachment's bytes";
  bool hold_downloads = false;  // a held download runs until cancelled or released
  bool release_downloads = false;
};
// The core functions below ignore their first argument and reach the running test's book through
// this pointer, so it must be set for as long as a job can call them.
TestCore* g_book = nullptr;

CoreCode t_contacts_list(void*, int32_t, ContactRow* rows, int32_t max, int32_t* count) {
  std::lock_guard<std::mutex> hold(g_book->lock);
  int32_t n = 0;
  for (const ContactRow& row : g_book->rows) {
    // Rows past the caller's `max` are dropped without an error, and the count reports the rows
    // written, not the rows in the book.
    if (n >= max) break;
    rows[n++] = row;
  }
  *count = n;
  return CORE_CODE_DONE;
}

// The array is allocated here and handed over through `entries`; nothing in this function frees
// it. An empty index still allocates one zeroed entry, because calloc of zero elements may return
// null, while the count stays 0.
CoreCode t_contacts_index(void*, ContactIndexEntry** entries, int32_t* count) {
  std::lock_guard<std::mutex> hold(g_book->lock);
  const size_t n = g_book->index.size();
  *entries = static_cast<ContactIndexEntry*>(std::calloc(n > 0 ? n : 1, sizeof(ContactIndexEntry)));
  for (size_t i = 0; i < n; i++) (*entries)[i] = g_book->index[i];
  *count = static_cast<int32_t>(n);
  return CORE_CODE_DONE;
}

// The input is recorded before the scripted code is returned, so a refused save shows up in
// `created` as well.
CoreCode t_contact_create(void*, const ContactInput* input, char* text, size_t text_size) {
  std::lock_guard<std::mutex> hold(g_book->lock);
  g_book->created.push_back(*input);
  str_copy_bounded(text, text_size, g_book->create_text.c_str());
  return g_book->create_code;
}

// Writes the scripted bytes to `folder`/`file_name`. Every stop asked for through the progress
// function returns before the write, which is why the tests can take a missing file as proof of a
// cancelled download.
CoreCode t_attachment_download(void*, uint64_t, int64_t, const char* file_name, const char* folder,
                               CoreAttachmentProgressFn progress, void* user, char* path, size_t path_size, char*,
                               size_t) {
  bool hold_on = false;
  std::string bytes;
  {
    // What the rest of the function needs is copied in this block, so the lock is free during the
    // progress calls and the wait. Holding it through the loop would block downloads_entered() and
    // the release in TearDown.
    std::lock_guard<std::mutex> hold(g_book->lock);
    g_book->download_names.push_back(file_name);
    g_book->download_folders.push_back(folder);
    hold_on = g_book->hold_downloads;
    bytes = g_book->download_bytes;
  }
  // As the core: a first report before any byte, which may already say stop.
  if (progress && progress(user, 0, 0) == 0) return CORE_CODE_NOT_FOUND;
  if (hold_on) {
    // Runs until the GUI cancels it (the progress function says stop) or the
    // test lets it finish; bounded so a broken cancel fails instead of hanging.
    for (int i = 0; i < 20000; i++) {
      // Called without a null check, so a held download needs a progress function. The total of 0
      // means that no total is reported.
      if (progress(user, 1536, 0) == 0) return CORE_CODE_NOT_FOUND;
      {
        std::lock_guard<std::mutex> hold(g_book->lock);
        // A release leaves the loop and goes on to the write below, so the download ends as an
        // ordinary save and not as a cancel.
        if (g_book->release_downloads) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  const std::string saved = std::string(folder) + "/" + file_name;
  // A failed write leaves `path` untouched and skips the final report, in which done equals total.
  if (!test_write_file(saved, bytes)) return CORE_CODE_FAILED;
  if (progress) progress(user, static_cast<int64_t>(bytes.size()), static_cast<int64_t>(bytes.size()));
  str_copy_bounded(path, path_size, saved.c_str());
  return CORE_CODE_DONE;
}

// The address is formatted from the serial and the class, so a row without names still has a text
// to be shown by. Fields not set here stay zero, `favourite` among them.
ContactRow contact(int64_t serial, int32_t class_code, const char* first, const char* last = "") {
  ContactRow row{};
  row.serial_number = serial;
  row.denomination = class_code;
  str_copy_bounded(row.first_name, sizeof row.first_name, first);
  str_copy_bounded(row.last_name, sizeof row.last_name, last);
  mailbox_address_format(static_cast<uint32_t>(serial), class_code, row.address, sizeof row.address);
  return row;
}

// open_message() gives this id to the row and to its fetched copy, and slot_of() looks for it in
// the slots.
constexpr uint64_t kMessageKey = 42;
// The dialog kind that a click on Save leaves in `file_dialog_kind`; the simulated answer has to
// carry the same value.
constexpr int32_t kDialogDownload = 10;

// Each test drives the state `s` by clicks and typed text. frame() lets the requests left in `s`
// become jobs, and settle() brings their results back. A test that writes files sets `folder`,
// which TearDown removes.
class ContactsPane : public ScriptedJobLoop {
 protected:
  void SetUp() override {
    // Set before the base class starts up, so the pointer is valid before any job could call into
    // the test core.
    g_book = &book;
    frame_ms = 0;  // toasts and the cancel arming keep their full length
    ScriptedJobLoop::SetUp();
  }
  // The job system works on a copy of this table, so a test that changes `ops` later must call
  // system_restart() for the change to count.
  void script_ops() override {
    ops.contacts_list = t_contacts_list;
    ops.contacts_index = t_contacts_index;
    ops.contact_create = t_contact_create;
    ops.attachment_download = t_attachment_download;
  }
  // The order matters: first let a held download leave its loop, then shut down the base, and only
  // then remove the folder and clear g_book, which a running job may still be using.
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(book.lock);
      book.release_downloads = true;
    }
    ScriptedJobLoop::TearDown();
    if (!folder.empty()) test_remove_tree(folder);
    g_book = nullptr;
  }

  // Fills the form by UI events but does not submit it, so a test can still change the state
  // before it saves.
  void form(const char* first, const char* last, const char* address) {
    click(UI_EVENT_CONTACT_ADD);
    type(FOCUS_CONTACT_FIRST, first);
    type(FOCUS_CONTACT_LAST, last);
    type(FOCUS_CONTACT_ADDRESS, address);
  }
  void load_contacts() {
    // Cleared so that one test can load several times; the request flag is taken up by the next
    // frame().
    s->contacts_loaded = 0;
    s->contacts_list_request = 1;
    frame();
    settle();
  }

  // Inbox row 0 is open with `count` attachments of 1,536 bytes each.
  void open_message(int32_t count) {
    // The row and its fetched copy must carry the same id for the message to count as open. With a
    // fetched id of 0 the card clicks do nothing, which CardsOfNoOpenMessageDoNothing relies on.
    FolderBlock& block = s->folders[GUI_FOLDER_INBOX];
    s->current_folder = GUI_FOLDER_INBOX;
    block.row_count = 1;
    block.rows[0].id = kMessageKey;
    block.fetched[0].id = kMessageKey;
    block.fetched[0].attachment_count = count;
    for (int32_t i = 0; i < count; i++) {
      AttachmentRow& a = block.fetched[0].attachments[i];
      std::snprintf(a.name, sizeof a.name, "part%d.pdf", i);
      a.attachment_id = 100 + i;
      a.size_bytes = 1536;
    }
    s->selected_row = 0;
  }
  // The save dialog answering `path`; null: cancelled.
  void dialog_done(const char* path) {
    // A cancelled dialog is an answer with an empty list of paths, not a missing answer.
    test_file_dialog_done(s, kDialogDownload, path ? std::vector<std::string>{path} : std::vector<std::string>{});
  }
  // Card `index`: Save, then the dialog answers `path`.
  void save_as(int32_t index, const char* path) {
    // No frame runs between the click and the answer. The result is at most a filled slot and a
    // raised `download_request`; the job is submitted by the next frame().
    click(UI_EVENT_ATTACH, index, 0);
    dialog_done(path);
  }
  // Free slots (state 0) are skipped, but finished and cancelled ones are still found. The pointer
  // leads into `s->downloads`, so a test that keeps it sees the later states of the slot.
  const DownloadSlot* slot_of(int32_t index) {
    for (const DownloadSlot& slot : s->downloads)
      if (slot.state != 0 && slot.message_key == static_cast<int64_t>(kMessageKey) && slot.attachment_index == index)
        return &slot;
    return nullptr;
  }
  size_t downloads_entered() {
    std::lock_guard<std::mutex> hold(book.lock);
    return book.download_names.size();
  }

  TestCore book;
  std::string folder;
};

// ---------------------------------------------------------------------------
// Contacts

TEST_F(ContactsPane, FirstNameOfTwoWordsWithEmptyLastNameSavesBoth) {
  form("Ann Lee", "", "5.1");
  // The click checks the form and sets `contact_busy` at once, while the core is not called until
  // the frame below submits the job.
  click(UI_EVENT_CONTACT_SUBMIT);
  ASSERT_EQ(1, s->contact_busy);
  frame();
  settle();
  ASSERT_EQ(1u, book.created.size());
  EXPECT_STREQ("Ann", book.created[0].first_name);
  EXPECT_STREQ("Lee", book.created[0].last_name);
  EXPECT_EQ(5, book.created[0].serial_number) << "5.1 is serial 5 of class 1";
  EXPECT_EQ(1, book.created[0].denomination);
  EXPECT_STREQ("byte", book.created[0].class_text);
  // The save closed and emptied the form.
  EXPECT_EQ(0, s->contact_busy);
  EXPECT_EQ(0, s->contact_form);
  EXPECT_STREQ("", s->contact_first);
  EXPECT_STREQ("", s->contact_address);
  EXPECT_STREQ("Contacts updated", s->toast);
  EXPECT_EQ(FOCUS_NONE, s->focus);
}

// With an empty last name, the first word becomes the first name and the rest the last name: "
// Ann   Lee Smith" gives "Ann" and "Lee Smith". A single word leaves the last name empty, and a
// last name that was typed keeps "Ann Lee" whole.
TEST_F(ContactsPane, NamesSplitOnlyWhenTheLastNameIsEmpty) {
  struct Case {
    const char* first;
    const char* last;
    const char* want_first;
    const char* want_last;
  } cases[] = {
      {"Ann Lee", "", "Ann", "Lee"},
      {"  Ann   Lee Smith", "", "Ann", "Lee Smith"},
      {"Ann Lee", "Bo", "Ann Lee", "Bo"},
      {"  Ann", "", "Ann", ""},
      {"", "Lee", "", "Lee"},
  };
  for (const Case& c : cases) {
    // No frame runs here, so an accepted save leaves the pane busy. Without the reset the next
    // call would also return 1 but ask nothing, and the checks would see the previous case's
    // names.
    s->contact_busy = 0;
    form(c.first, c.last, "7@kilo");
    ASSERT_EQ(1, contact_save_request(s)) << c.first;
    EXPECT_STREQ(c.want_first, s->contact_op.first_name) << c.first << "|" << c.last;
    EXPECT_STREQ(c.want_last, s->contact_op.last_name) << c.first << "|" << c.last;
    EXPECT_EQ(JOB_KIND_CONTACT_SAVE, s->contact_op_kind);
  }
}

TEST_F(ContactsPane, AddressWithoutClassAsksForTheDenomination) {
  struct Case {
    const char* address;
    int32_t prefilled;
    const char* status_start;
    int32_t focus;
  } cases[] = {
      {"51", 0, "Add the denomination to the address, for example 51@bit", FOCUS_CONTACT_ADDRESS},
      {"51", 1, "Add the denomination", FOCUS_CONTACT_FIRST},
      {"x@kilo", 0, "Serial part must be 1 to 3 numbers 0-255", FOCUS_CONTACT_ADDRESS},
      {"", 0, "Address is empty", FOCUS_CONTACT_ADDRESS},
  };
  for (const Case& c : cases) {
    form("Ann", "", c.address);
    // The flag decides where the focus goes after a refusal: for the same address "51" it is the
    // address field when 0 and the first name when 1.
    s->contact_prefilled = c.prefilled;
    EXPECT_EQ(0, contact_save_request(s)) << c.address;
    const char* status = s->pane_notices[NOTICE_CONTACTS];
    // Only the start of the text is compared, so a case may give a shortened form of the message.
    EXPECT_EQ(0, std::strncmp(c.status_start, status, std::strlen(c.status_start))) << status;
    EXPECT_EQ(c.focus, s->focus) << c.address;
    EXPECT_EQ(0, s->contact_op_request) << "nothing is saved";
    EXPECT_EQ(0, s->contact_busy);
    EXPECT_EQ(1, s->contact_form) << "the form stays open";
  }
}

TEST_F(ContactsPane, RecipientPromptNeedsAName) {
  s->recipient_prompt_active = 1;
  // The address is valid, so only the missing name can refuse this save.
  form("", "", "7@kilo");
  s->recipient_prompt_active = 1;  // opening the form as new ended the prompt
  EXPECT_EQ(0, contact_save_request(s));
  EXPECT_STREQ("Enter a name to save this recipient", s->pane_notices[NOTICE_CONTACTS]);
  EXPECT_EQ(FOCUS_CONTACT_FIRST, s->focus);
  EXPECT_EQ(0, s->contact_op_request);
}

TEST_F(ContactsPane, RefusedSaveKeepsTheFormWithTheCoreText) {
  // A refusal by the core arrives with the job's result, unlike the form's own checks: the pane is
  // busy until then, and afterwards the form is open again for another try.
  book.create_code = CORE_CODE_REFUSED;
  book.create_text = "Address book is full";
  form("Ann", "Lee", "7@kilo");
  click(UI_EVENT_CONTACT_SUBMIT);
  frame();
  settle();
  EXPECT_EQ(0, s->contact_busy);
  EXPECT_EQ(1, s->contact_form);
  EXPECT_STREQ("Address book is full", s->pane_notices[NOTICE_CONTACTS]);
  EXPECT_STREQ("Ann", s->contact_first) << "the user's input is kept";
  EXPECT_EQ(FOCUS_CONTACT_ADDRESS, s->focus);
}

TEST_F(ContactsPane, SecondSaveWhileOneRunsAsksNothing) {
  form("Ann", "", "7@kilo");
  ASSERT_EQ(1, contact_save_request(s));
  s->contact_op_request = 0;  // as if submitted; the job still runs
  // The changed field would show up in `contact_op` if the second call filled it again; it must
  // keep the names of the job that is still running.
  str_copy_bounded(s->contact_first, sizeof s->contact_first, "Bo");
  EXPECT_EQ(1, contact_save_request(s));
  EXPECT_EQ(0, s->contact_op_request);
  EXPECT_STREQ("Ann", s->contact_op.first_name);
}

TEST_F(ContactsPane, ThreeHundredContactsKeep256AndTheSelection) {
  auto result = test_job_result(JOB_KIND_CONTACT_LIST);
  result->contacts.valid = 1;
  // The count is cut to the 256 rows the pane holds, so a reported 300 must not lead to reads past
  // the array.
  result->contacts.row_count = 300;  // more than the result and the pane hold
  // The remainders mix the names: row 1 has both, row 2 only "Lee", row 3 only "Ann" and row 0
  // neither, which covers the four display name cases checked below.
  for (int32_t i = 0; i < JOB_RESULT_CONTACT_ROWS; i++)
    result->contacts.rows[i] = contact(1000 + i, 2, i % 2 ? "Ann" : "", i % 3 ? "Lee" : "");
  // The selected contact (serial 1010) moved to row 200 in the new list.
  s->contacts[3] = contact(1010, 2, "Old");
  s->contact_count = 4;
  // The selection is an index, so a new list has to find it again by contact: index 3 held serial
  // 1010, which the swap below moves from row 10 to row 200.
  s->contact_selected = 3;
  std::swap(result->contacts.rows[10], result->contacts.rows[200]);
  contacts_result_apply(s, result.get());
  EXPECT_EQ(256, s->contact_count);
  EXPECT_EQ(1, s->contacts_loaded);
  EXPECT_EQ(200, s->contact_selected);
  EXPECT_EQ(1010, s->contacts[200].serial_number);
  // Display names: both names, either alone, or the address.
  EXPECT_STREQ("Ann Lee", s->contacts[1].display_name);
  EXPECT_STREQ("Lee", s->contacts[2].display_name);
  EXPECT_STREQ("Ann", s->contacts[3].display_name);
  EXPECT_STREQ(s->contacts[0].address, s->contacts[0].display_name);

  // A selected contact that is gone leaves no selection.
  s->contact_selected = 200;
  result->contacts.rows[200] = contact(9999, 2, "New");
  contacts_result_apply(s, result.get());
  EXPECT_EQ(-1, s->contact_selected);
}

// The count is rounded up to a power of two and doubled, with 16 as the smallest capacity: 9
// entries go to 16 and then 32, 17 go to 32 and then 64. The table is therefore at most half full,
// as with 8 entries in 16 places.
TEST_F(ContactsPane, IndexCapacityIsTwiceThePowerOfTwoOfItsEntries) {
  struct Case {
    int32_t entries;
    int32_t capacity;
  } cases[] = {{0, 16}, {8, 16}, {9, 32}, {16, 32}, {17, 64}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> hold(book.lock);
      book.index.clear();
      for (int32_t i = 0; i < c.entries; i++) {
        ContactIndexEntry entry{};
        entry.serial_number = 500 + i;
        entry.denomination = i % 6;
        std::snprintf(entry.display_name, sizeof entry.display_name, "name %d", i);
        book.index.push_back(entry);
      }
    }
    load_contacts();
    EXPECT_EQ(c.capacity, s->contacts_index_capacity) << c.entries << " entries";
    for (int32_t i = 0; i < c.entries; i++) {
      // The lookup takes the serial and the class together, and each entry must be found again
      // after every rebuild, not just after the first.
      const ContactIndexEntry* found = contacts_index_find(s, 500 + i, static_cast<uint32_t>(i % 6));
      ASSERT_NE(nullptr, found) << i;
      EXPECT_EQ(500 + i, found->serial_number);
    }
  }
}

TEST_F(ContactsPane, ListLoadTakesTheRowsAndTheChoice) {
  {
    std::lock_guard<std::mutex> hold(book.lock);
    book.rows = {contact(7, 2, "Ann", "Lee"), contact(8, 2, "")};
  }
  // Set before the load, to show that applying the new list does not reset it.
  s->contacts_choice = 1;
  load_contacts();
  EXPECT_EQ(2, s->contact_count);
  EXPECT_EQ(1, s->contacts_choice);
  EXPECT_STREQ("Ann Lee", s->contacts[0].display_name);
}

TEST_F(ContactsPane, FailedListLoadIsShownAndNotRetried) {
  ops.contacts_list = nullptr;  // the core cannot list contacts
  system_restart();  // the job system copied the table
  load_contacts();
  // A failed load counts as loaded too. If the flag stayed 0, the pane could ask again on the
  // following frames and fail each time.
  EXPECT_EQ(1, s->contacts_loaded);
  EXPECT_STRNE("", s->pane_notices[NOTICE_CONTACTS]);
  frame();
  EXPECT_TRUE(idle()) << "no second load";
}

TEST_F(ContactsPane, RowCommands) {
  s->contacts[0] = contact(7, 2, "Ann");
  s->contacts[0].favourite = 1;
  s->contacts[1] = contact(8, 3, "Bo");
  s->contact_count = 2;
  click(UI_EVENT_CONTACT, 1, 0);
  EXPECT_EQ(1, s->contact_selected);
  click(UI_EVENT_CONTACT, 1, 0);
  EXPECT_EQ(-1, s->contact_selected) << "a second click clears the selection";
  // Only two rows exist, so index 5 is past the count and must be ignored.
  click(UI_EVENT_CONTACT, 5, 0);
  EXPECT_EQ(-1, s->contact_selected) << "no such row";

  click(UI_EVENT_CONTACT, 0, 1);  // favourite
  EXPECT_EQ(JOB_KIND_CONTACT_FAVOURITE, s->contact_op_kind);
  EXPECT_EQ(7u, s->contact_op.serial_number);
  EXPECT_EQ(0, s->contact_op.favourite) << "the flag is turned over";
  EXPECT_EQ(1, s->contact_busy);

  click(UI_EVENT_CONTACT, 1, 2);  // delete asks nothing while a job runs
  EXPECT_EQ(0, s->contact_form);
  // No frame has run the favourite job, so the busy flag is cleared by hand to let the delete
  // through.
  s->contact_busy = 0;
  click(UI_EVENT_CONTACT, 1, 2);
  // Form 2 is the delete question, where 1 is the form for adding. The click only notes the serial
  // and selects the row; no delete job is asked for yet.
  EXPECT_EQ(2, s->contact_form);
  EXPECT_EQ(8u, s->contact_delete_serial);
  EXPECT_EQ(1, s->contact_selected);
}

TEST_F(ContactsPane, FailedFavouriteIsToasted) {
  core.answers["contact_favorite"] = {CORE_CODE_FAILED, "Contact is locked"};
  s->contacts[0] = contact(7, 2, "Ann");
  s->contact_count = 1;
  click(UI_EVENT_CONTACT, 0, 1);
  frame();
  settle();
  EXPECT_EQ(0, s->contact_busy);
  EXPECT_STREQ("Contact is locked", s->toast);
  // The toast still has its full time although frames have passed, because the fixture sets
  // `frame_ms` to 0.
  EXPECT_EQ(3000, s->toast_ms);
}

TEST_F(ContactsPane, DirectoryResultOpensAPrefilledForm) {
  s->dir_result_count = 1;
  str_copy_bounded(s->dir_results[0].address, sizeof s->dir_results[0].address, "9@mega");
  // A serial left over from a recipient prompt. If opening the directory form kept it, the save
  // would go out as an edit of contact 77.
  s->recipient_existing_serial = 77;
  click(UI_EVENT_CONTACT, 0, 5);
  EXPECT_EQ(1, s->contact_form);
  EXPECT_EQ(1, s->contact_prefilled);
  EXPECT_STREQ("9@mega", s->contact_address);
  EXPECT_EQ(FOCUS_CONTACT_FIRST, s->focus);
  type(FOCUS_CONTACT_FIRST, "Cy");
  ASSERT_EQ(1, contact_save_request(s));
  EXPECT_EQ(0u, s->contact_op.editing_serial_number) << "a directory contact replaces no other";
}

// ---------------------------------------------------------------------------
// Downloads

TEST_F(ContactsPane, SavedAttachmentLandsInTheChosenFolderAndOpens) {
  folder = test_make_temp_dir("contacts_pane");
  open_message(2);
  click(UI_EVENT_ATTACH, 1, 0);
  // The click only raises a request and suggests a name; no slot is taken until the dialog
  // answers.
  EXPECT_EQ(1, s->open_files_request);
  EXPECT_EQ(kDialogDownload, s->file_dialog_kind);
  EXPECT_STREQ("part1.pdf", s->download.name) << "the dialog's suggestion";
  frame();  // the dialog is up
  // The chosen name differs from the suggested part1.pdf, so the checks below show that the
  // dialog's path decides both the folder and the name.
  dialog_done((folder + "/minutes.pdf").c_str());
  const DownloadSlot* slot = slot_of(1);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(1, slot->state);
  // The total comes from the attachment's listed size, before any progress has arrived.
  EXPECT_EQ(1536, slot->bytes_total);
  EXPECT_STREQ(folder.c_str(), s->download.folder);
  EXPECT_STREQ("minutes.pdf", s->download.name);
  frame();
  settle();
  EXPECT_EQ(2, slot->state);
  EXPECT_EQ(folder + "/minutes.pdf", std::string(slot->saved_path));
  EXPECT_STREQ("Saved | minutes.pdf", slot->label);
  EXPECT_STREQ("Attachment saved", s->toast);
  EXPECT_EQ(book.download_bytes, test_read_file(folder + "/minutes.pdf"));

  click(UI_EVENT_ATTACH, 1, 2);
  // The frame loop's open request, which it hands to the system's opener.
  EXPECT_EQ(1, s->open_path_request);
  EXPECT_EQ(folder + "/minutes.pdf", std::string(s->open_path));
}

TEST_F(ContactsPane, FifthDownloadIsRefused) {
  open_message(6);
  for (int32_t i = 0; i < 4; i++) {
    // Slots filled by hand with invented job numbers, so all four count as running without any job
    // behind them.
    DownloadSlot& slot = s->downloads[i];
    slot.state = 1;
    slot.message_key = kMessageKey;
    slot.attachment_index = i;
    slot.job = 10 + i;
  }
  save_as(4, "/tmp/part4.pdf");
  EXPECT_STREQ("Too many downloads running", s->toast);
  EXPECT_EQ(0, s->download_dialog_pending) << "the fifth choice is dropped";
  EXPECT_EQ(0, s->download_request);
  EXPECT_EQ(nullptr, slot_of(4));

  // A finished slot is taken for the next one.
  s->downloads[2].state = 2;
  // Slot 2 is the only one not running, so the same choice that was refused above now reuses it.
  save_as(4, "/tmp/part4.pdf");
  EXPECT_EQ(1, s->download_request);
  EXPECT_EQ(1, s->downloads[2].state);
  EXPECT_EQ(4, s->downloads[2].attachment_index);
}

TEST_F(ContactsPane, SecondDownloadOfARunningAttachmentIsRefused) {
  open_message(2);
  // The running slot is the last one and the three before it are free. The search has to look at
  // all slots before it takes a free one, or slot 0 would start the same attachment again.
  s->downloads[3].state = 1;
  s->downloads[3].message_key = kMessageKey;
  s->downloads[3].attachment_index = 1;
  save_as(1, "/tmp/part1.pdf");
  EXPECT_STREQ("Too many downloads running", s->toast);
  EXPECT_EQ(0, s->download_request);
  EXPECT_EQ(0, s->downloads[0].state) << "no second slot for the same attachment";
}

// The path is split at its last slash or backslash. A root keeps its separator, giving "/" and
// "C:\", since "C:" alone would mean the current directory of that drive. A path with no folder or
// no file name starts nothing, just like a cancelled dialog.
TEST_F(ContactsPane, SaveDialogPaths) {
  struct Case {
    const char* path;
    int32_t started;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/home/ann/a.pdf", 1, "/home/ann", "a.pdf"},
      {"/a.pdf", 1, "/", "a.pdf"},
      {"C:\\a.pdf", 1, "C:\\", "a.pdf"},
      {"C:\\docs\\a.pdf", 1, "C:\\docs", "a.pdf"},
      {"a.pdf", 0, "", ""},
      {"/home/ann/", 0, "", ""},
      {nullptr, 0, "", ""},
  };
  open_message(1);
  for (const Case& c : cases) {
    // The case before may have left a running slot for attachment 0, and a second download of the
    // same attachment would be refused.
    std::memset(s->downloads, 0, sizeof s->downloads);
    s->download_request = 0;
    save_as(0, c.path);
    EXPECT_EQ(0, s->download_dialog_pending) << (c.path ? c.path : "(cancelled)");
    EXPECT_EQ(c.started, s->download_request) << (c.path ? c.path : "(cancelled)");
    if (!c.started) continue;
    EXPECT_STREQ(c.folder, s->download.folder) << c.path;
    EXPECT_STREQ(c.name, s->download.name) << c.path;
  }
}

TEST_F(ContactsPane, CancelTakesTwoClicksOnTheSameCard) {
  {
    std::lock_guard<std::mutex> hold(book.lock);
    book.hold_downloads = true;
  }
  folder = test_make_temp_dir("contacts_pane");
  open_message(2);
  save_as(0, (folder + "/a.pdf").c_str());
  frame();  // submitted
  // Waits until the job is inside the core function, so the cancel below meets a running download
  // and not a queued one.
  ASSERT_TRUE(scripted_eventually([&] { return downloads_entered() == 1; })) << "the download runs";
  const DownloadSlot* slot = slot_of(0);
  ASSERT_NE(nullptr, slot);
  ASSERT_NE(0, slot->job);
  // A copy gives the second card a running slot without a second job, so both slots carry the same
  // job number for now.
  s->downloads[3] = *slot;  // a second running card
  s->downloads[3].attachment_index = 1;

  click(UI_EVENT_ATTACH, 0, 1);
  // The armed card is stored as its index plus one, so that 0 can mean none: card 0 gives 1 and
  // card 1 gives 2.
  EXPECT_EQ(1, s->download_cancel_arm);
  EXPECT_STREQ("Click the X again to cancel this download", s->toast);
  EXPECT_EQ(0, s->download_cancel_request);
  click(UI_EVENT_ATTACH, 1, 1);
  EXPECT_EQ(2, s->download_cancel_arm) << "another card's X arms that one instead";
  EXPECT_EQ(0, s->download_cancel_request);
  // The copy goes before the real cancel, so that only slot 0 carries the job number when the
  // result comes back.
  s->downloads[3] = DownloadSlot{};

  click(UI_EVENT_ATTACH, 0, 1);
  EXPECT_EQ(1, s->download_cancel_arm);
  // The second click disarms the card, raises the request and changes the label at once. The next
  // frame passes the cancel on, the progress function then answers 0, and the test core returns
  // before it writes the file.
  click(UI_EVENT_ATTACH, 0, 1);
  EXPECT_EQ(0, s->download_cancel_arm);
  EXPECT_EQ(1, s->download_cancel_request);
  EXPECT_STREQ("Cancelling...", slot->label);
  frame();
  settle();
  EXPECT_EQ(4, slot->state);
  EXPECT_STREQ("Cancelled", slot->label);
  EXPECT_FALSE(test_exists(folder + "/a.pdf"));
}

TEST_F(ContactsPane, CancelWhileTheDownloadWaitsForTheWorker) {
  folder = test_make_temp_dir("contacts_pane");
  // The worker is busy with an inbox sync, so the download stays queued.
  scripted_core_block(&core, "sync_now");
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_INBOX_SYNC, nullptr, 0));
  // The sync must already hold the worker before the download is submitted, or the download could
  // run first.
  ASSERT_TRUE(scripted_core_wait_entered(&core, "sync_now", 1));
  open_message(1);
  save_as(0, (folder + "/a.pdf").c_str());
  frame();  // submitted, waiting
  const DownloadSlot* slot = slot_of(0);
  ASSERT_NE(nullptr, slot);
  click(UI_EVENT_ATTACH, 0, 1);
  click(UI_EVENT_ATTACH, 0, 1);
  frame();  // the cancel reaches the queued job
  // Released only after the frame that carries the cancel; earlier, the worker could pick up the
  // download and save the file.
  scripted_core_release(&core, "sync_now");
  settle();
  EXPECT_EQ(4, slot->state);
  EXPECT_STREQ("Cancelled", slot->label);
  EXPECT_FALSE(test_exists(folder + "/a.pdf")) << "a cancelled download saves nothing";
}

TEST_F(ContactsPane, ProgressOfADownloadJobRelabelsItsSlot) {
  s->downloads[1].state = 1;
  s->downloads[1].job = 77;
  UiEvent e{};
  e.kind = UI_EVENT_TRANSFER_PROGRESS;
  // The values are job, percent, bytes done and bytes total: 262144 / 1024 is 256 KiB and 1048576
  // is 1.0 MiB.
  e.args.transfer = {77, 25, 262144, 1048576};
  ui_event_dispatch(s, &e);
  EXPECT_STREQ("Receiving | 25% | 256 KiB of 1.0 MiB", s->downloads[1].label);
  e.args.transfer = {77, 50, 524288, 0};  // no total: the known one stays
  ui_event_dispatch(s, &e);
  EXPECT_STREQ("Receiving | 50% | 512 KiB of 1.0 MiB", s->downloads[1].label);
  // No slot has job 78, so this event must leave slot 1 at its 50 percent.
  e.args.transfer = {78, 90, 999, 1000};
  ui_event_dispatch(s, &e);
  EXPECT_EQ(50, s->downloads[1].percent) << "another job's progress";
}

// KiB are rounded, so 1536 bytes show as 2 KiB. The unit is chosen before rounding: 1048575 is
// just below 1 MiB and reads 1024 KiB. A total of 0 or less drops the percentage and the total,
// and a status text replaces the whole progress line.
TEST_F(ContactsPane, Labels) {
  struct Case {
    int32_t state;
    int32_t percent;
    int64_t done;
    int64_t total;
    const char* status;
    const char* path;
    const char* label;
  } cases[] = {
      {1, 0, 1536, 0, "", "", "Receiving | 2 KiB"},
      {1, 0, 1023, 0, "", "", "Receiving | 1023 B"},
      {1, 0, 1024, -1, "", "", "Receiving | 1 KiB"},
      {1, 99, 1048575, 1048576, "", "", "Receiving | 99% | 1024 KiB of 1.0 MiB"},
      {1, 10, 0, 5, "Cancelling...", "", "Cancelling..."},
      {3, 0, 0, 0, "Download queue is full", "", "Download queue is full"},
      {4, 0, 0, 0, "Cancelled", "", "Cancelled"},
      {2, 100, 9, 9, "", "/home/ann/minutes.pdf", "Saved | minutes.pdf"},
      {2, 100, 9, 9, "", "C:\\docs\\minutes.pdf", "Saved | minutes.pdf"},
      {0, 0, 0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    DownloadSlot slot{};
    // Old text in the label shows that every state rewrites it, including state 0, which must
    // leave it empty.
    str_copy_bounded(slot.label, sizeof slot.label, "stale");
    slot.state = c.state;
    slot.percent = c.percent;
    slot.bytes_done = c.done;
    slot.bytes_total = c.total;
    str_copy_bounded(slot.status_text, sizeof slot.status_text, c.status);
    str_copy_bounded(slot.saved_path, sizeof slot.saved_path, c.path);
    download_label_update(&slot);
    EXPECT_STREQ(c.label, slot.label);
  }
}

TEST_F(ContactsPane, LongSavedNameIsCutAtACharacterBoundary) {
  DownloadSlot slot{};
  slot.state = 2;
  std::string path = "/x/";
  // Forty characters make 80 bytes of name, meant to be more than the label can take after its
  // prefix.
  for (int i = 0; i < 40; i++) path += "\xC3\xA9";  // two-byte characters
  str_copy_bounded(slot.saved_path, sizeof slot.saved_path, path.c_str());
  download_label_update(&slot);
  // The length counts bytes. After the 8 bytes of "Saved | " each character takes two, so an odd
  // remainder would mean that the last one was split.
  const size_t n = std::strlen(slot.label);
  EXPECT_LE(n, sizeof slot.label - 1);
  EXPECT_EQ(0u, (n - std::strlen("Saved | ")) % 2) << "no half character at the end";
}

TEST_F(ContactsPane, CardsOfNoOpenMessageDoNothing) {
  open_message(1);
  s->folders[GUI_FOLDER_INBOX].fetched[0].id = 0;  // not fetched yet
  click(UI_EVENT_ATTACH, 0, 0);
  EXPECT_EQ(0, s->download_dialog_pending);
  // Opening the message again restores the fetched id, so the next click can only fail because
  // index 1 is past the single attachment.
  open_message(1);
  click(UI_EVENT_ATTACH, 1, 0);  // past the attachments
  EXPECT_EQ(0, s->download_dialog_pending);
  click(UI_EVENT_ATTACH, 0, 2);  // open without a saved copy or a local path
  EXPECT_EQ(0, s->open_path_request);
}

}  // namespace
