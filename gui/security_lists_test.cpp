/*
 * Drives the security dialog, the lock and the address lists through click events on a scripted
 * core, then checks the shared GUI state. A click raises a request flag in the state, and settle()
 * lets that request reach the core and its answer come back. Checks placed before settle()
 * therefore see what was asked, and checks placed after it see what the core recorded and what the
 * answer changed. Some tests skip settle() on purpose and write the state by hand, so that one
 * rule can be tried without a real operation behind it.
 */
#include "gui/security_lists.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "gui/app_state.h"
#include "gui/job_loop_test_support.h"
#include "gui/ui_dispatch.h"

namespace {

// Every byte is compared because a text cleared by a terminator at its first byte would pass as
// empty and still hold the secret behind it.
bool all_zero(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; i++)
    if (bytes[i] != 0) return false;
  return true;
}

// The settings-side controllers on the scripted core, a kilo-class identity.
class SecurityLists : public ScriptedJobLoop {
 protected:
  // The identity goes into the scripted core before the base SetUp runs, so that anything the base
  // reads from the core at its start already finds it.
  void SetUp() override {
    core.identity.class_code = 3;  // kilo
    std::snprintf(core.identity.address, sizeof core.identity.address, "0.0.9@kilo");
    ScriptedJobLoop::SetUp();
  }
  void security(int32_t choice) { click(UI_EVENT_SECURITY, choice); }
  void list(int32_t choice, int32_t which, int32_t index = 0) { click(UI_EVENT_LIST, choice, which, index); }
  size_t setup_requests() {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.setup_requests.size();
  }
  // Returns a copy, so the caller can compare it after the lock is released. An index past the end
  // makes at() throw, which is why the tests assert the count first.
  SetupActionRequest setup_request(size_t i) {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.setup_requests.at(i);
  }
  // Plaintext coin files an encryption could protect.
  void plaintext_files() {
    // All three fields are written, because a caller may have left encrypted files behind: the
    // unlock prompt test sets one encrypted file and then relies on this to take it back to 0.
    s->setup_status.plaintext_file_count = 2;
    s->setup_status.encrypted_file_count = 0;
    s->setup_status.login_required = 0;
  }
};

// The first start protects a mailbox of any class; Settings does the same.
TEST_F(SecurityLists, CoinEncryptionOpensForEveryClass) {
  for (int32_t class_value : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(class_value);
    // The rounds share one state, so each starts by closing the dialog and emptying the toast that
    // an earlier round may have left.
    security(0);
    s->toast[0] = '\0';
    plaintext_files();
    s->identity_class_code = class_value;
    security(2);
    EXPECT_EQ(1, s->security_mode);
    EXPECT_STREQ("", s->toast);
    EXPECT_EQ(FOCUS_PASSWORD, s->focus) << "a new password is typed first";
    EXPECT_EQ(1, s->setup_status_request);
    text_field_set_text(&s->password_field, "eight888");
    text_field_set_text(&s->password_confirm_field, "eight888");
    // Without settle() the password action stays queued in the state, and encrypt_after_password
    // is the only sign that an encryption must follow it.
    security(1);
    EXPECT_STREQ("", s->toast);
    EXPECT_EQ(1, s->encrypt_after_password);
    EXPECT_EQ(1, s->setup_action_request);
    EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_LOAD_PASSWORD), s->setup_action.action);
    // Undone by hand because no core answer comes in this test. A leftover security_op_running
    // would turn the next round's security(0) into a cancel request instead of a close.
    s->setup_action_request = 0;
    s->setup_action_busy = 0;
    s->security_op_running = 0;
    s->encrypt_after_password = 0;
  }
}

TEST_F(SecurityLists, NewPasswordRules) {
  // "seven77" has 7 characters and "eight888" has 8, so the pair sits on both sides of the length
  // limit. "eight889" differs from "eight888" in its last character only, which a comparison of
  // lengths or beginnings would miss. The accepted case is the last one, since its round runs the
  // whole operation and closes the dialog.
  struct Case {
    const char* password;
    const char* confirm;
    const char* message;  // null: sent
    int32_t focus;
  } cases[] = {
      {"", "", "Enter your coin encryption password", FOCUS_PASSWORD},
      {"seven77", "seven77", "Use at least 8 characters", FOCUS_PASSWORD},
      {"eight888", "eight889", "The two passwords do not match", FOCUS_PASSWORD_CONFIRM},
      {"eight888", "eight888", nullptr, FOCUS_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    plaintext_files();
    security(2);
    text_field_set_text(&s->password_field, c.password);
    text_field_set_text(&s->password_confirm_field, c.confirm);
    EXPECT_EQ(1, security_needs_confirm(s));
    security(1);
    // A refused password queues nothing, and the focus goes to the field that has to be corrected:
    // the confirm field for a mismatch, the password field otherwise.
    if (c.message) {
      EXPECT_STREQ(c.message, s->security_message);
      EXPECT_EQ(c.focus, s->focus);
      EXPECT_EQ(0, s->setup_action_request);
      continue;
    }
    ASSERT_EQ(1, s->setup_action_request);
    EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_LOAD_PASSWORD), s->setup_action.action);
    EXPECT_STREQ("eight888", s->setup_action.first);
    EXPECT_EQ(1, s->encrypt_after_password);
    EXPECT_EQ(1, s->security_op_running);
    settle();
    // The loaded password is followed by the encryption itself, once.
    ASSERT_EQ(2u, setup_requests());
    EXPECT_STREQ("eight888", setup_request(0).first);
    // The encryption carries no password of its own, since the first request has already loaded it
    // into the core.
    EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_ENCRYPT), setup_request(1).action);
    EXPECT_STREQ("", setup_request(1).first);
    EXPECT_TRUE(all_zero(s->setup_action.first, sizeof s->setup_action.first)) << "no password left behind";
    EXPECT_EQ(0, s->encrypt_after_password);
    EXPECT_EQ(0, s->security_op_running) << "its result ends the operation";
    EXPECT_EQ(0, s->security_mode) << "the encryption result closes the dialog";
    EXPECT_STREQ("Coin files encrypted", s->toast);
    EXPECT_TRUE(all_zero(s->password, sizeof s->password));
  }
}

// With login_required left unset the dialog goes straight to the decryption: no field takes the
// focus, and decrypt_after_password stays 0 because no password step comes before it.
TEST_F(SecurityLists, RemovalWhileUnlockedDecryptsWithoutAPassword) {
  s->setup_status.encrypted_file_count = 3;
  security(3);
  EXPECT_EQ(2, s->security_mode);
  EXPECT_EQ(FOCUS_NONE, s->focus);
  security(1);
  ASSERT_EQ(1, s->setup_action_request);
  EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_DECRYPT), s->setup_action.action);
  EXPECT_STREQ("", s->setup_action.first);
  EXPECT_EQ(0, s->decrypt_after_password);
}

// The secrets are put in after the submitting click, so the zeros found at the end can come only
// from the finished result and not from opening or submitting the dialog.
TEST_F(SecurityLists, TheFinishedRemovalClosesTheDialogAndWipesThePassphrase) {
  s->setup_status.encrypted_file_count = 3;
  security(3);
  security(1);
  ASSERT_EQ(1, s->setup_action_request);
  // A passphrase shown while the decryption runs, and a typed password.
  std::snprintf(s->passphrase_text, sizeof s->passphrase_text, "maple river stone");
  text_field_set_text(&s->password_field, "maple river stone");
  settle();
  ASSERT_EQ(1u, setup_requests());
  EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_DECRYPT), setup_request(0).action);
  EXPECT_EQ(0, s->security_mode);
  EXPECT_STREQ("Coin files decrypted", s->toast);
  EXPECT_TRUE(all_zero(s->passphrase_text, sizeof s->passphrase_text));
  EXPECT_TRUE(all_zero(s->password, sizeof s->password));
  EXPECT_TRUE(all_zero(s->password_masked, sizeof s->password_masked));
  EXPECT_EQ(FOCUS_NONE, s->focus);
}

TEST_F(SecurityLists, ClosingTheDialogZeroFillsThePassphrase) {
  plaintext_files();
  security(2);
  std::snprintf(s->passphrase_text, sizeof s->passphrase_text, "maple river stone");
  text_field_set_text(&s->password_field, "maple river stone");
  security(0);
  EXPECT_EQ(0, s->security_mode);
  EXPECT_TRUE(all_zero(s->passphrase_text, sizeof s->passphrase_text));
  EXPECT_TRUE(all_zero(s->password, sizeof s->password));
  EXPECT_EQ(FOCUS_NONE, s->focus);
  // While an operation runs, cancel asks the core to stop instead.
  security(2);
  // Set by hand, so that security(0) meets a running operation. The dialog then stays in mode 1,
  // because cancelling is a request that the core still has to answer.
  s->security_op_running = 1;
  security(0);
  EXPECT_EQ(1, s->security_cancel_request);
  EXPECT_EQ(1, s->security_mode);
}

TEST_F(SecurityLists, LockNowTwiceSaysAlreadyLocked) {
  s->setup_status.encrypted_file_count = 1;
  security(6);
  EXPECT_STREQ("Locking after active coin work finishes...", s->toast);
  ASSERT_EQ(1, s->setup_action_request);
  EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_LOCK_NOW), s->setup_action.action);
  settle();
  ASSERT_EQ(1u, setup_requests());
  EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_LOCK_NOW), setup_request(0).action);
  // This click comes after settle(), when the first lock has been answered. It gets a toast and
  // leaves setup_action_request at 0, so a second lock is not sent.
  security(6);
  EXPECT_STREQ("Ombrix is already locked", s->toast);
  EXPECT_EQ(0, s->setup_action_request);
}

// The state is built up step by step so that each refusal has one cause: first there is nothing to
// lock, then there is a key but an operation is running, and once that flag is cleared the same
// click goes through.
TEST_F(SecurityLists, LockNowRefusals) {
  security(6);
  EXPECT_STREQ("No encrypted wallet or active key to lock", s->toast);
  EXPECT_EQ(0, s->setup_action_request);
  std::snprintf(s->setup_status.key_state, sizeof s->setup_status.key_state, "unconfirmed");
  s->security_op_running = 1;
  security(6);
  EXPECT_STREQ("Finish or cancel the current security operation before locking", s->toast);
  s->security_op_running = 0;
  security(6);
  EXPECT_EQ(1, s->setup_action_request) << "an unconfirmed key can be locked";
}

TEST_F(SecurityLists, IdleChoiceCyclesAndTheTimerLocks) {
  // Starting from 0, each click takes the next value, and the click after 60 turns the timer off
  // with 0 before the round begins again.
  const int32_t expected[] = {5, 15, 30, 60, 0};
  for (int32_t minutes : expected) {
    security(5);
    EXPECT_EQ(minutes, s->lock_idle_minutes);
    EXPECT_EQ(1, s->lock_idle_save_request);
    s->lock_idle_save_request = 0;
  }
  s->lock_idle_minutes = 7;
  security(5);
  EXPECT_EQ(0, s->lock_idle_minutes) << "an unknown value starts over";

  // Gives the timer a key to lock.
  s->setup_status.key_set = 1;
  security(5);  // 5 minutes, the timer restarted
  // Four ticks of 60000 ms and one of 59999 make 299999 ms, one short of the 300000 in 5 minutes,
  // so the lock must not have been asked for yet. The tick of 1 ms reaches the limit.
  for (int i = 0; i < 4; i++) tick(60000);
  tick(59999);
  EXPECT_EQ(0, s->setup_action_request);
  tick(1);
  ASSERT_EQ(1, s->setup_action_request);
  EXPECT_EQ(static_cast<uint32_t>(SETUP_ACTION_LOCK_NOW), s->setup_action.action);
  // The state already counts as locked when the request is raised; it does not wait for the core's
  // answer.
  EXPECT_EQ(1, s->setup_status.login_required);
}

// Fills the places where message text, typed words or secrets can sit, then locks and looks for
// what is left. The selected row is the exception: its id has to survive, so that the same message
// can be chosen again after unlocking.
TEST_F(SecurityLists, LockWipesTheMessageStateAndRemembersTheSelection) {
  FolderBlock& inbox = s->folders[0];
  inbox.row_count = 2;
  inbox.rows[1].id = 4242;
  std::snprintf(inbox.fetched[1].subject, sizeof inbox.fetched[1].subject, "Secret plans");
  s->current_folder = 0;
  s->selected_row = 1;
  s->compose_open = 1;
  text_field_set_text(&s->compose_subject_field, "Draft words");
  text_field_set_text(&s->compose_body_field, "Body words");
  std::snprintf(s->copy_buffer, sizeof s->copy_buffer, "copied text");
  text_field_set_text(&s->help_text_field, "help words");
  std::snprintf(s->passphrase_text, sizeof s->passphrase_text, "a b c");
  text_field_set_text(&s->password_field, "password1");
  s->search_hit_count = 1;
  s->search_hits[0].id = 7;
  s->message_load_pending = 1;
  s->list_refresh_pending = 1;
  s->page_request = 1;
  s->security_mode = 1;

  lock_reset_state(s);
  // By now the rows are gone, so a second run that read the selection again would lose the key
  // 4242 remembered by the first.
  lock_reset_state(s);  // the next locked status runs it again

  EXPECT_EQ(1, s->setup_status.login_required);
  EXPECT_EQ(0, s->security_mode);
  EXPECT_EQ(4, s->setup_stage);
  EXPECT_EQ(1, s->select_after_load);
  EXPECT_EQ(4242u, s->select_after_load_key) << "the second run keeps the remembered key";
  EXPECT_EQ(1, s->lock_views_drop_request);
  EXPECT_EQ(0, inbox.row_count);
  EXPECT_TRUE(all_zero(inbox.fetched, sizeof inbox.fetched));
  EXPECT_EQ(0, s->search_hit_count);
  EXPECT_TRUE(all_zero(s->search_hits, sizeof s->search_hits));
  EXPECT_EQ(0, s->compose_open);
  EXPECT_STREQ("", s->compose_subject);
  EXPECT_STREQ("", s->compose_body);
  EXPECT_TRUE(all_zero(s->copy_buffer, sizeof s->copy_buffer));
  EXPECT_STREQ("", s->help_text);
  EXPECT_TRUE(all_zero(s->passphrase_text, sizeof s->passphrase_text));
  EXPECT_TRUE(all_zero(s->password, sizeof s->password));
  // A load or page request still standing would bring message content back into the state that was
  // just emptied.
  EXPECT_EQ(0, s->message_load_pending);
  EXPECT_EQ(0, s->list_refresh_pending);
  EXPECT_EQ(0, s->page_request);
  EXPECT_EQ(FOCUS_PASSWORD, s->focus);
}

// One encrypted file leaves the setup stage at 0. Two plaintext files and none encrypted lead to
// stage 4, the stage lock_reset_state also sets.
TEST_F(SecurityLists, UnlockPromptOnlyWhenEncryptionCanBeOffered) {
  s->setup_status.encrypted_file_count = 1;
  security(7);
  EXPECT_EQ(0, s->setup_stage);
  plaintext_files();
  security(7);
  EXPECT_EQ(4, s->setup_stage);
  EXPECT_EQ(FOCUS_PASSWORD, s->focus);
}

// Starts from a zeroed entry, and snprintf cuts a text that is too long, so both strings are
// always terminated.
ListEntry entry(int32_t class_code, int64_t serial, const char* type, const char* address) {
  ListEntry e{};
  e.denomination = class_code;
  e.serial_number = serial;
  std::snprintf(e.list_type, sizeof e.list_type, "%s", type);
  std::snprintf(e.address, sizeof e.address, "%s", address);
  return e;
}

TEST_F(SecurityLists, AddingAnAddressNamesTheListItIsOn) {
  // 3.7@kilo is serial 3 * 256 + 7 of class 2.
  s->lists[0] = entry(2, 775, "black", "3.7@kilo");
  s->lists[1] = entry(2, 9, "white", "9@kilo");
  s->list_count = 2;
  // Marks the two entries above as a finished load, so that the adds are checked against them.
  s->lists_loaded = 1;
  // The same list gives "already on", the other list gives "Remove it there first". The upper-case
  // 3.7@KILO must still find the stored address, and the message shows it as it is stored. None of
  // the cases may queue a change.
  struct Case {
    int32_t list;
    const char* typed;
    const char* error;
    int32_t focus;
  } cases[] = {
      {0, "3.7@kilo", "3.7@kilo is on the block list. Remove it there first; an address cannot be on both.",
       FOCUS_LIST_ALLOW},
      {1, "3.7@KILO", "3.7@kilo is already on the block list", FOCUS_LIST_BLOCK},
      {1, "9@kilo", "9@kilo is on the allow list. Remove it there first; an address cannot be on both.",
       FOCUS_LIST_BLOCK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    text_field_set_text(c.list ? &s->list_block_field : &s->list_allow_field, c.typed);
    list(0, c.list);
    EXPECT_STREQ(c.error, s->list_error);
    EXPECT_EQ(c.focus, s->focus);
    EXPECT_EQ(c.list, s->list_chosen);
    EXPECT_EQ(0, s->lists_change_request);
  }
  text_field_set_text(&s->list_allow_field, "no address");
  list(0, 0);
  // Only a non-empty error is required here, so the wording for an unreadable address may change
  // without breaking the test.
  EXPECT_STRNE("", s->list_error);
  EXPECT_EQ(0, s->lists_change_request);
}

TEST_F(SecurityLists, AddAndRemoveReachTheCore) {
  text_field_set_text(&s->list_block_field, "3.7@kilo");
  list(0, 1);
  ASSERT_EQ(1, s->lists_change_request);
  EXPECT_EQ(0, s->list_change.operation);
  EXPECT_EQ(2, s->list_change.class_code);
  EXPECT_EQ(775u, s->list_change.serial_number);
  EXPECT_STREQ("black", s->list_change.list_word);
  list(0, 1);  // a second add waits for the first
  settle();
  // A count of 1 shows that the second add was dropped, not queued behind the first.
  EXPECT_EQ(1, scripted_core_calls(&core, "hyl_list_set"));
  EXPECT_STREQ("List updated", s->toast);
  EXPECT_STREQ("", s->list_block);
  EXPECT_EQ(0, s->lists_change_busy);

  s->lists[0] = entry(2, 775, "black", "3.7@kilo");
  s->list_count = 1;
  list(1, 1, 0);
  ASSERT_EQ(1, s->lists_change_request);
  EXPECT_EQ(1, s->list_change.operation);
  EXPECT_EQ(775u, s->list_change.serial_number);
  EXPECT_TRUE(all_zero(s->list_change.list_word, sizeof s->list_change.list_word)) << "a removal names no list";
  // The answer is scripted before settle(), because the removal reaches the core during that call.
  // The text given here must come out unchanged in list_error.
  core.answers["hyl_list_remove"] = {CORE_CODE_FAILED, "directory unreachable"};
  settle();
  EXPECT_EQ(1, scripted_core_calls(&core, "hyl_list_remove"));
  EXPECT_STREQ("directory unreachable", s->list_error);
}

TEST_F(SecurityLists, OpeningThePanelLoadsTheListsOnce) {
  list(3, 0);
  EXPECT_EQ(1, s->lists_open);
  EXPECT_EQ(FOCUS_LIST_ALLOW, s->focus);
  settle();
  EXPECT_EQ(1, s->lists_loaded);
  // The count after the first load is the reference, so the test does not depend on how many calls
  // one load makes. Closing and reopening the panel must leave it unchanged.
  const int calls = scripted_core_calls(&core, "hyl_list_get");
  list(4, 0);
  list(3, 0);
  settle();
  EXPECT_EQ(calls, scripted_core_calls(&core, "hyl_list_get"));
  list(4, 0);
  EXPECT_EQ(0, s->lists_open);
  EXPECT_EQ(FOCUS_NONE, s->focus);
}

}  // namespace
