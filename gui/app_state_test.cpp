/*
 * Checks what app_state_init leaves in an AppState and how the functions that work on it behave
 * afterwards: focus switching, the per-frame reset, the contacts lookup and the notice text. Each
 * test builds its own state through test_app_state, so no test depends on another's changes. Tests
 * that need content first fill a CoreOps table with test_sample_core_ops, which resets the sample
 * core, and compare against that table or a second state. The others run on the null table and set
 * the fields they need by hand.
 */
#include "gui/app_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "bindings/fake_core.h"
#include "gui/app_state_test_support.h"

namespace {

// The expected values are read back from the same table after init, so no sample content is
// written into the test. Changed sample data then needs no change here, as long as there are still
// six folders and the first has rows.
TEST(AppState, InitOnTheSampleCoreFillsTheFirstScreen) {
  CoreOps ops;
  test_sample_core_ops(&ops);
  TestAppState state = test_app_state(&ops);
  ASSERT_TRUE(state);

  IdentityInfo identity{};
  ASSERT_EQ(CORE_CODE_DONE, ops.identity_get(ops.state, &identity));
  EXPECT_STREQ(identity.address, state->identity_address);
  EXPECT_EQ(1, state->status_valid);
  EXPECT_NE('\0', state->status.node_label[0]);

  FolderCountRow rows[6];
  int32_t count = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops.folder_counts(ops.state, rows, 6, &count));
  // This assertion stops the test before the loop could compare rows the core never filled in.
  ASSERT_EQ(6, count);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(rows[i].kind, state->folders[i].folder_code) << i;
    EXPECT_STREQ(rows[i].name, state->folders[i].name);
    EXPECT_EQ(rows[i].total, state->folders[i].total);
    EXPECT_EQ(rows[i].unread, state->folders[i].unread);
    // folder_pages is indexed by the folder's kind, while folders is indexed by position, so the
    // two must not share an index.
    EXPECT_EQ(1, state->folder_pages[rows[i].kind]);
  }
  const FolderBlock& inbox = state->folders[0];
  ASSERT_GT(inbox.row_count, 0);
  // rows and fetched run in parallel: the message at index i belongs to the row at index i.
  // Matching ids show that the pairing held for the whole first page.
  for (int32_t i = 0; i < inbox.row_count; i++) {
    EXPECT_EQ(inbox.rows[i].id, inbox.fetched[i].id) << "row " << i << " has its fetched message";
    EXPECT_STREQ(inbox.rows[i].subject, inbox.fetched[i].subject);
  }
  // Sixteen rows make a page and a part page counts as one: a total of 17 gives (17 + 15) / 16 =
  // 2. An empty folder still has one page.
  EXPECT_EQ(inbox.total < 1 ? 1 : (inbox.total + 15) / 16, state->page_count);
  EXPECT_EQ(1, state->current_page);
  EXPECT_EQ(1, state->first_frame);
  EXPECT_EQ(1440, state->window_width);
  EXPECT_EQ(900, state->window_height);
}

TEST(AppState, InitDefaultsAndBindings) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(2, state->compose_purpose);
  EXPECT_EQ(5, state->compose_retention_days);
  EXPECT_EQ(-1, state->menu_open);
  EXPECT_EQ(-1, state->legacy_index);
  EXPECT_EQ(-1, state->contact_selected);
  // Init itself raises this request, so the contacts list is asked for without any click.
  EXPECT_EQ(1, state->contacts_list_request);
  EXPECT_STREQ("Default", state->wallet_name);
  EXPECT_STREQ("default.mp3", state->sound_file);
  EXPECT_EQ(70, state->sound_volume);
  EXPECT_EQ(1, state->page_count);
  // The hook points at a member of the same record. A bytewise copy of an AppState would therefore
  // keep pointing into the record it was copied from.
  EXPECT_EQ(&state->compose_styles, state->compose_body_field.editor_hook);
  EXPECT_EQ(1, state->compose_styles.body_format);
  EXPECT_EQ(1, state->compose_styles.style_count);
  EXPECT_EQ(-1, state->server_panel.check_cursor);
  EXPECT_EQ(-1, state->server_panel.row_menu[0]);
  // Only a nonzero seed is required; its value is left open.
  EXPECT_NE(0u, state->server_panel.port_seed);
  // A null state is refused with 1. test_app_state turns any nonzero return into a null pointer.
  EXPECT_EQ(1, app_state_init(nullptr, nullptr));

  struct FieldCase {
    int32_t code;
    int32_t capacity;
    int multi_line;
  };
  // The rows give code, capacity and multi-line flag, and the codes are not in numeric order.
  // Codes 3 and 20 are the two multi-line fields, and they also have the largest capacity.
  const FieldCase fields[] = {{1, 128, 0},  {2, 256, 0},  {3, 16384, 1}, {4, 128, 0}, {21, 32, 0}, {5, 128, 0},
                              {6, 128, 0},  {32, 64, 0},  {33, 256, 0},  {7, 64, 0},  {8, 24, 0},  {9, 32, 0},
                              {10, 64, 0},  {11, 64, 0},  {12, 64, 0},   {13, 256, 0}, {14, 24, 0}, {15, 256, 0},
                              {16, 256, 0}, {17, 32, 0},  {18, 16, 0},   {19, 64, 0}, {22, 64, 0}, {20, 16384, 1},
                              {23, 256, 0}, {29, 256, 0}, {34, 256, 0}};
  for (const FieldCase& f : fields) {
    TextField* field = text_field_by_code(state.get(), f.code);
    ASSERT_NE(nullptr, field) << f.code;
    EXPECT_EQ(f.capacity, field->capacity) << f.code;
    EXPECT_EQ(f.multi_line, field->multi_line) << f.code;
    // Finding the field proves only that the code is known. Inserting a byte also shows that init
    // gave the field somewhere to store text.
    ASSERT_EQ(0, text_field_insert(field, "x", 1)) << f.code << " is bound to a buffer";
  }
  // These codes lie around the valid ones: 30 and 31 fall in the gap between 29 and 32, 35 is one
  // past the highest, and 0 and -1 are below the lowest.
  for (int32_t code : {0, 30, 31, 35, -1}) EXPECT_EQ(nullptr, text_field_by_code(state.get(), code)) << code;
}

// A record fresh from calloc (its ring lock made, as the program allocates
// it) starts as app_state_init would leave it, without being zeroed again.
TEST(AppState, InitOfAZeroedRecordMatchesTheFullInit) {
  CoreOps ops;
  test_sample_core_ops(&ops);
  TestAppState full = test_app_state(&ops);
  ASSERT_TRUE(full);
  // The core is reset a second time so that both inits start from the same sample data, whatever
  // the first one did to it.
  test_sample_core_ops(&ops);
  TestAppState fresh(static_cast<AppState*>(std::calloc(1, sizeof(AppState))));
  ASSERT_TRUE(fresh);
  // calloc runs no constructor, so the lock is built in place. AppStateRelease later calls its
  // destructor by hand, and the two must stay paired.
  new (&fresh->ring.lock) Mutex();
  ASSERT_EQ(0, app_state_init_zeroed(fresh.get(), &ops));
  EXPECT_EQ(1, app_state_init_zeroed(nullptr, &ops));

  EXPECT_STREQ(full->identity_address, fresh->identity_address);
  EXPECT_EQ(full->status_valid, fresh->status_valid);
  for (int i = 0; i < APP_FOLDERS; i++) {
    EXPECT_STREQ(full->folders[i].name, fresh->folders[i].name) << i;
    EXPECT_EQ(full->folders[i].total, fresh->folders[i].total) << i;
    EXPECT_EQ(full->folders[i].row_count, fresh->folders[i].row_count) << i;
    EXPECT_EQ(full->folders[i].list_total, fresh->folders[i].list_total) << i;
  }
  EXPECT_EQ(full->page_count, fresh->page_count);
  EXPECT_EQ(full->current_folder, fresh->current_folder);
  EXPECT_EQ(full->first_frame, fresh->first_frame);
  EXPECT_EQ(full->menu_open, fresh->menu_open);
  EXPECT_EQ(full->contacts_list_request, fresh->contacts_list_request);
  EXPECT_STREQ(full->wallet_name, fresh->wallet_name);
  EXPECT_EQ(full->window_width, fresh->window_width);
  // Compared with the record's own member and not with full's pointer, since the two records
  // rightly hold different addresses.
  EXPECT_EQ(&fresh->compose_styles, fresh->compose_body_field.editor_hook);
  TextField* field = text_field_by_code(fresh.get(), 1);
  ASSERT_NE(nullptr, field);
  EXPECT_EQ(0, text_field_insert(field, "x", 1));
  UiEvent ev{};
  EXPECT_EQ(0, ui_event_ring_push(&fresh->ring, &ev));
}

TEST(AppState, FocusSwitchAndRefusals) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  ui_dest_switch(state.get(), FOCUS_COMPOSE_BODY);
  // compose_part follows the focus: 3 for the body, 0 for the To field further down, and -1 once
  // the focus is outside the form.
  EXPECT_EQ(3, state->compose_part);
  EXPECT_EQ(1, state->compose_body_field.focused);
  EXPECT_EQ(&state->compose_body_field, text_field_focused(state.get()));
  ui_dest_switch(state.get(), FOCUS_SERVER_PORT);
  EXPECT_EQ(-1, state->compose_part);
  EXPECT_EQ(0, state->compose_body_field.focused);
  EXPECT_EQ(1, state->server_panel.port_field.focused);
  // The port field keeps its focused flag while the request runs, but text_field_focused reports
  // no field, so callers must not read the flag alone.
  state->server_panel.request_busy = 1;
  EXPECT_EQ(nullptr, text_field_focused(state.get()));
  state->server_panel.request_busy = 0;
  ui_dest_switch(state.get(), FOCUS_NONE);
  EXPECT_EQ(0, state->server_panel.port_field.focused);
  // One for each switch so far: to the body, to the port and to none.
  EXPECT_EQ(3, state->focus_changes);

  // The compose fields are locked while the form saves a draft.
  ui_dest_switch(state.get(), FOCUS_COMPOSE_TO);
  EXPECT_EQ(0, state->compose_part);
  state->compose_busy = 1;
  state->compose_draft_saving = 1;
  EXPECT_EQ(nullptr, text_field_focused(state.get()));
  // compose_busy stays 1 here, so it is the draft flag that locks the fields and not the busy flag
  // by itself.
  state->compose_draft_saving = 0;
  EXPECT_EQ(&state->compose_to_field, text_field_focused(state.get()));
}

TEST(AppState, FrameResetKeepsTheRetriedRequests) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  int32_t* kept[] = {&state->list_refresh_pending,   &state->page_request,          &state->message_load_pending,
                     &state->send_request,           &state->draft_request,         &state->download_request,
                     &state->transfer_check_request, &state->server_panel.request_wanted, &state->job_cancel_request,
                     &state->support_send_request,   &state->profile_lookup_request, &state->wallet_cancel_request};
  int32_t* cleared[] = {&state->contacts_list_request, &state->wallets_request,      &state->search_request,
                        &state->bulk_request,          &state->setup_status_request, &state->setup_action_request,
                        &state->dir_post_request,      &state->wallet_action_request, &state->copy_buffer_request,
                        &state->paste_request,         &state->refresh_clicked,      &state->sound_play_request};
  // Every flag is raised first, so a cleared one cannot pass merely because init had left it at 0.
  for (int32_t* flag : kept) *flag = 1;
  for (int32_t* flag : cleared) *flag = 1;
  std::strcpy(state->setup_action.first, "hunter2");
  state->setup_action.action = 1;
  app_state_frame_reset(state.get());
  for (int32_t* flag : kept) EXPECT_EQ(1, *flag);
  for (int32_t* flag : cleared) EXPECT_EQ(0, *flag);
  EXPECT_EQ(1u, state->setup_action.action);
  // Checked byte by byte to the end of the array: a wipe of the first byte alone would already
  // read as an empty string. The action code beside it is kept.
  for (char c : state->setup_action.first) ASSERT_EQ('\0', c) << "a dropped setup request leaves no password";
}

TEST(AppState, ContactsIndexFindProbesUntilAnEmptySlot) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  // With no table allocated yet, the lookup must return null without probing.
  EXPECT_EQ(nullptr, contacts_index_find(state.get(), 775, 0));
  // The capacity has to be a power of two, because slots wrap with a mask: after slot 7 comes (7 +
  // 1) & 7 = 0.
  constexpr int32_t capacity = 8;
  auto* index = static_cast<ContactIndexEntry*>(std::calloc(capacity, sizeof(ContactIndexEntry)));
  // The state owns the table from here on. AppStateRelease passes it to std::free, which is why it
  // comes from calloc and not from new.
  state->contacts_index = index;
  state->contacts_index_capacity = capacity;
  // Works out the first slot the lookup probes, by mixing serial and class and folding the high
  // half onto the low one. It must stay equal to the hash in contacts_index_find, or the entries
  // below are planted in the wrong slots.
  const auto start = [](uint64_t serial, uint32_t class_code) {
    const uint64_t h = (serial * 0x9E3779B97F4A7C15ull) ^ (class_code * 0xBF58476D1CE4E5B9ull);
    return static_cast<uint32_t>((h >> 32) ^ h) & (capacity - 1);
  };
  // 775@bit sits one slot after its start (another entry took the start).
  const uint32_t s = start(775, 0);
  index[s] = ContactIndexEntry{999, 3, 0, "other"};
  index[(s + 1) & (capacity - 1)] = ContactIndexEntry{775, 0, 0, "Ann"};
  const ContactIndexEntry* found = contacts_index_find(state.get(), 775, 0);
  ASSERT_NE(nullptr, found);
  EXPECT_STREQ("Ann", found->display_name);
  EXPECT_EQ(nullptr, contacts_index_find(state.get(), 775, 1)) << "class must match";
  // An empty slot ends the search even when the entry lies beyond it.
  index[(s + 1) & (capacity - 1)] = ContactIndexEntry{};
  index[(s + 2) & (capacity - 1)] = ContactIndexEntry{775, 0, 0, "Ann"};
  EXPECT_EQ(nullptr, contacts_index_find(state.get(), 775, 0));
  // A full table without the entry ends after one round.
  for (int32_t i = 0; i < capacity; i++) index[i] = ContactIndexEntry{static_cast<int64_t>(5000 + i), 1, 0, ""};
  // No slot is empty now, so only a bound on the number of probes can end the search.
  EXPECT_EQ(nullptr, contacts_index_find(state.get(), 775, 0));
}

TEST(AppState, ActiveNoticeText) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  std::strcpy(state->pane_notices[NOTICE_WALLET], "Enter an amount");
  // A text stored for a pane is not shown by itself; a raised focus and source must select it.
  EXPECT_STREQ("", active_notice_text(state.get()));
  state->raised_notice_focus = FOCUS_WALLET_AMOUNT;
  state->raised_notice_source = NOTICE_WALLET;
  EXPECT_STREQ("Enter an amount", active_notice_text(state.get()));
  // With the focus still set, source 8 gives an empty string, not the wallet's text and not null.
  state->raised_notice_source = 8;
  EXPECT_STREQ("", active_notice_text(state.get()));
}

}  // namespace
