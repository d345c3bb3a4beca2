/*
 * Checks that the CoreOps table keeps one pointer-sized word per slot in a fixed order, and that
 * the functions which fill and read it behave as callers expect. The tests reach the table in two
 * ways: by member name, to call a slot, and by word number through word_at, to see whether a slot
 * is empty. The null-table test starts from a table full of junk, so a slot that the initialiser
 * skipped would show. The last-error tests write a text through a binding state's header and read
 * it back through the table's state pointer.
 */
#include "bindings/core_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

struct SlotPlace {
  size_t offset;
  int word;
};

#define SLOT(name, n) \
  { offsetof(CoreOps, name), n }

// Every slot at the word callers index it by.
const SlotPlace SLOTS[] = {
    SLOT(state, 0),
    SLOT(status_summary, 1),
    SLOT(identity_get, 2),
    SLOT(folder_counts, 3),
    SLOT(messages_list, 4),
    SLOT(messages_list_sorted, 5),
    SLOT(messages_query, 6),
    SLOT(send_message, 7),
    SLOT(task_status, 8),
    SLOT(send_cancel, 9),
    SLOT(send_task_ack_done, 10),
    SLOT(send_task_state, 11),
    SLOT(send_stop, 12),
    SLOT(send_retry_now, 13),
    SLOT(send_pending_text, 14),
    SLOT(send_error_text, 15),
    SLOT(draft_save, 16),
    SLOT(message_get, 17),
    SLOT(attachment_download, 18),
    SLOT(object_capabilities, 19),
    SLOT(object_upload, 20),
    SLOT(object_download, 21),
    SLOT(object_status, 22),
    SLOT(object_resume, 23),
    SLOT(object_cancel, 24),
    SLOT(contacts_list, 25),
    SLOT(contacts_index, 26),
    SLOT(contact_create, 27),
    SLOT(contact_delete, 28),
    SLOT(contact_favorite, 29),
    SLOT(address_never_ask, 30),
    SLOT(wallets_list, 31),
    SLOT(wallet_transactions, 32),
    SLOT(receipts_list, 33),
    SLOT(receipt_get, 34),
    SLOT(wallet_balance, 35),
    SLOT(wallet_show_coins, 36),
    SLOT(wallet_action, 37),
    SLOT(legacy_wallet_scan, 38),
    SLOT(directory_user_get, 39),
    SLOT(directory_local_lookup, 40),
    SLOT(directory_profile_post, 41),
    SLOT(directory_search, 42),
    SLOT(security_op_cancel, 43),
    SLOT(security_op_progress, 44),
    SLOT(random_passphrase, 45),
    SLOT(status_snapshot, 46),
    SLOT(progress_callback, 47),
    SLOT(progress_context, 48),
    SLOT(setup_action, 49),
    SLOT(message_action, 50),
    SLOT(messages_search, 51),
    SLOT(notifications_list, 52),
    SLOT(sync_now, 53),
    SLOT(draft_create, 54),
    SLOT(update_check, 55),
    SLOT(update_download, 56),
    SLOT(hyl_list_get, 57),
    SLOT(hyl_list_set, 58),
    SLOT(hyl_list_remove, 59),
    SLOT(support_bundle, 60),
    SLOT(server_handler, 61),
    SLOT(server_context, 62),
    SLOT(trashed_tells_list, 63),
    SLOT(trashed_tells_list_ex, 64),
};

#undef SLOT

// Copies the word's bytes with memcpy, so data pointers and function pointers can both be read as
// one plain pointer value. The word must be below CORE_OPS_WORDS, since nothing here checks it.
const void* word_at(const CoreOps& ops, int word) {
  const void* value;
  memcpy(&value, reinterpret_cast<const char*>(&ops) + word * sizeof(void*), sizeof value);
  return value;
}

TEST(CoreOpsTable, SixtyFiveWordsEachSlotAtItsNumber) {
  // The total size catches a member added at the end, which the offsets of the 65 known slots
  // alone would not reveal.
  EXPECT_EQ(sizeof(CoreOps), 65 * sizeof(void*));
  ASSERT_EQ(sizeof SLOTS / sizeof SLOTS[0], 65u);
  for (const SlotPlace& slot : SLOTS) EXPECT_EQ(slot.offset, slot.word * sizeof(void*)) << "word " << slot.word;
}

TEST(CoreOpsNull, AnswersUnavailableToItsFiveSlotsAndLeavesTheRestEmpty) {
  CoreOps ops;
  memset(&ops, 0xA5, sizeof ops);  // a table used before: everything must be replaced
  null_core_ops_init(&ops);

  // The word numbers of status_summary, identity_get, folder_counts, messages_list and
  // message_get, as listed in SLOTS.
  const int filled[] = {1, 2, 3, 4, 17};
  for (int word = 0; word < CORE_OPS_WORDS; word++) {
    bool expect_filled = std::find(std::begin(filled), std::end(filled), word) != std::end(filled);
    // Junk bytes are not null either, so this proves the emptied slots only. That the five filled
    // ones hold real functions is shown by calling them below.
    EXPECT_EQ(word_at(ops, word) != nullptr, expect_filled) << "word " << word;
  }

  StatusSummary* summary = new StatusSummary;
  memset(summary, 0x33, sizeof *summary);
  EXPECT_EQ(ops.status_summary(ops.state, summary), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(summary)[0], 0x33);  // untouched
  delete summary;

  IdentityInfo identity;
  memset(&identity, 0x33, sizeof identity);
  EXPECT_EQ(ops.identity_get(ops.state, &identity), CORE_CODE_UNAVAILABLE);
  // Four bytes of 0x33 read as one 32-bit number, so the caller's record was left as it was.
  EXPECT_EQ(identity.class_code, 0x33333333);

  MessageDetail* detail = new MessageDetail;
  memset(detail, 0x33, sizeof *detail);
  EXPECT_EQ(ops.message_get(ops.state, 7, detail), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(detail->id, 0x3333333333333333ull);
  delete detail;

  FolderCountRow folders[6];
  // Starts at 7 so that the 0 expected afterwards can only come from the call itself.
  int32_t count = 7;
  EXPECT_EQ(ops.folder_counts(ops.state, folders, 6, &count), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ops.folder_counts(ops.state, folders, 6, nullptr), CORE_CODE_UNAVAILABLE);

  MessageRow rows[2];
  count = 7;
  EXPECT_EQ(ops.messages_list(ops.state, GUI_FOLDER_INBOX, rows, 2, &count), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ops.messages_list(ops.state, GUI_FOLDER_INBOX, rows, 2, nullptr), CORE_CODE_UNAVAILABLE);

  EXPECT_STREQ(core_ops_last_error(&ops), "");
  null_core_ops_init(nullptr);  // ignored
}

// Uses none of its arguments, which is why the test may call it through the table with null
// request and reply.
CoreCode handler(void*, const ServerOpRequest*, ServerOpReply*) { return CORE_CODE_DONE; }

TEST(CoreOpsTable, ServerHandlerFillsSlots61And62AndIgnoresANullTable) {
  CoreOps ops;
  null_core_ops_init(&ops);
  int context = 0;
  core_ops_set_server_handler(&ops, handler, &context);
  EXPECT_EQ(word_at(ops, 61), reinterpret_cast<const void*>(&handler));
  EXPECT_EQ(word_at(ops, 62), &context);
  EXPECT_EQ(ops.server_handler(ops.server_context, nullptr, nullptr), CORE_CODE_DONE);
  // The neighbours on both sides of the pair, and the progress pair, must stay empty: a handler
  // stored one word off would show here.
  for (int word : {47, 48, 60, 63}) EXPECT_EQ(word_at(ops, word), nullptr);
  core_ops_set_server_handler(nullptr, handler, &context);
}

// A binding state as every binding lays it out: the header first.
struct FakeBindingState {
  // Must stay the first member: the table holds only a pointer to the whole state, and
  // core_ops_last_error finds the header at that address.
  CoreBindingHeader header;
  int own_value;
};

TEST(CoreOpsLastError, ReadsTheStateHeaderAndIsEmptyWithoutState) {
  EXPECT_STREQ(core_ops_last_error(nullptr), "");
  CoreOps ops{};
  EXPECT_STREQ(core_ops_last_error(&ops), "");

  FakeBindingState state{};
  ops.state = &state;
  EXPECT_STREQ(core_ops_last_error(&ops), "");
  core_binding_set_last_error(&state.header, "Cannot write to the download folder");
  EXPECT_STREQ(core_ops_last_error(&ops), "Cannot write to the download folder");
  // A null text clears the earlier message instead of leaving it in place.
  core_binding_set_last_error(&state.header, nullptr);
  EXPECT_STREQ(core_ops_last_error(&ops), "");
  core_binding_set_last_error(nullptr, "ignored");
}

TEST(CoreOpsLastError, A255CharacterTextArrivesWholeALongerOneCut) {
  FakeBindingState state{};
  CoreOps ops{};
  ops.state = &state;
  // 255 characters are the longest text kept whole. Comparing with a std::string checks the
  // contents and the length together.
  const std::string exact(255, 'e');
  core_binding_set_last_error(&state.header, exact.c_str());
  EXPECT_EQ(core_ops_last_error(&ops), exact);
  core_binding_set_last_error(&state.header, std::string(300, 'x').c_str());
  EXPECT_EQ(core_ops_last_error(&ops), std::string(255, 'x'));
}

}  // namespace
