/*
 * Drives the text field through its edits and compares text, caret and anchor with expected
 * values, also watching the bytes around the text. Most checks sit in one table: a row names a
 * starting text, a capacity, an edit to run and the result, and a single loop then tests the
 * terminator, the zeroed tail and the guard bytes for all rows. Separate tests cover copying,
 * missing arguments and the styles that follow an edit. Positions are bytes, so a two-byte
 * character counts as two.
 */
#include "gui/text_field.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kwix/kwix_compose.h"

namespace {

constexpr const char* E_ACUTE = "\xC3\xA9";  // two bytes

// A field over a buffer larger than its capacity, so writes past the
// capacity show up as changed guard bytes.
struct Field {
  // field.buffer points into this vector, so the vector must not be resized after the constructor,
  // and a copied Field would still edit the original's bytes.
  std::vector<char> storage;
  TextField field{};
  Field(const std::string& text, int32_t capacity) : storage(capacity + 16, '#') {
    std::fill(storage.begin(), storage.begin() + capacity, '\0');  // as in a zero-filled AppState
    // A text longer than the capacity runs on into the guard bytes, so that bind has to do the
    // cutting: 20 letters at capacity 16 fill bytes 0 to 20 of the 32.
    std::memcpy(storage.data(), text.c_str(), text.size() + 1 <= storage.size() ? text.size() + 1 : storage.size());
    text_field_bind(&field, storage.data(), capacity, 0);
  }
  // Built from the length and not up to the first NUL, so a wrong length shows up in the
  // comparison.
  std::string text() const { return std::string(field.buffer, static_cast<size_t>(field.length)); }
  // Starts at the length, so the terminator itself is checked too.
  bool freed_bytes_zero() const {
    for (int32_t i = field.length; i < field.capacity; i++)
      if (storage[i] != 0) return false;
    return true;
  }
};

struct EditCase {
  const char* name;
  std::string text;
  int32_t capacity;
  std::function<int32_t(TextField*)> edit;  // returns what the operation answered (0 when nothing)
  int32_t answer;
  std::string want;
  int32_t caret;
  // Equal to caret when nothing is selected; caret 3 with anchor 0 means bytes 0 to 2 are
  // selected.
  int32_t anchor;
};

TEST(TextField, EditCases) {
  const std::string e = E_ACUTE;
  // Capacity 8 leaves 7 bytes for text. After five letters 2 are free, so "a" goes in but the
  // two-byte character behind it does not; after six letters that character does not fit at all.
  const std::vector<EditCase> cases = {
      {"bind cuts a long text", std::string(20, 'x'), 16, [](TextField*) { return 0; }, 0, std::string(15, 'x'), 15,
       15},
      {"bind never splits a character", std::string(14, 'x') + e, 16, [](TextField*) { return 0; }, 0,
       std::string(14, 'x'), 14, 14},
      {"insert keeps the letter when the next character does not fit", std::string(5, 'x'), 8,
       [e](TextField* f) { return text_field_insert(f, ("a" + e).c_str(), 3); }, TEXT_FIELD_CUT, "xxxxxa", 6, 6},
      {"insert of a character that does not fit answers full", std::string(6, 'x'), 8,
       [e](TextField* f) { return text_field_insert(f, e.c_str(), 2); }, 4, "xxxxxx", 6, 6},
      {"insert cut to the room keeps a whole last character", std::string(5, 'x'), 8,
       [e](TextField* f) { return text_field_insert(f, (e + "b").c_str(), 3); }, TEXT_FIELD_CUT, "xxxxx" + e, 7,
       7},
      {"insert replaces the selection", "hello world", 32,
       [](TextField* f) {
         // Without extend the call moves caret and anchor together; the second call extends,
         // moving the caret alone, which selects "hello".
         text_field_set_caret(f, 0, 0);
         text_field_set_caret(f, 5, 1);
         return text_field_insert(f, "bye", 3);
       },
       0, "bye world", 3, 3},
      {"selection goes even when nothing then fits", "abcdefg", 8,
       [e](TextField* f) {
         // Selects "b". Its removal leaves six bytes and room for one, too little for the first
         // two-byte character, so the answer is full although the text has changed.
         text_field_set_caret(f, 1, 0);
         text_field_set_caret(f, 2, 1);
         return text_field_insert(f, (e + e + e).c_str(), 6);
       },
       4, "acdefg", 1, 1},
      {"a full field refuses after deleting the selection", "abcdefg", 8,
       [](TextField* f) {
         // "Z" takes the place of the selected "b" and the text is back at 7 bytes, so "Q" finds
         // no room and no selection to replace.
         text_field_set_caret(f, 1, 0);
         text_field_set_caret(f, 2, 1);
         text_field_insert(f, "Z", 1);
         return text_field_insert(f, "Q", 1);
       },
       4, "aZcdefg", 2, 2},
      {"a NUL ends the inserted text", "", 16, [](TextField* f) { return text_field_insert(f, "ab\0cd", 5); }, 0,
       "ab", 2, 2},
      {"backspace removes a whole two-byte character", "a" + e, 16,
       [](TextField* f) {
         text_field_backspace(f);
         return 0;
       },
       0, "a", 1, 1},
      {"delete removes a whole two-byte character", "a" + e + "b", 16,
       [](TextField* f) {
         text_field_set_caret(f, 1, 0);
         text_field_delete_forward(f);
         return 0;
       },
       0, "ab", 1, 1},
      {"left with a selection collapses to its start", "abcdef", 16,
       [](TextField* f) {
         // Anchor 2 and caret 5: the move goes to the lower end, 2, and not one step left of the
         // caret to 4.
         text_field_set_caret(f, 2, 0);
         text_field_set_caret(f, 5, 1);
         text_field_move(f, -1, 0);
         return 0;
       },
       0, "abcdef", 2, 2},
      {"right steps over a whole character", e + "x", 16,
       [](TextField* f) {
         text_field_home(f, 0);
         text_field_move(f, 1, 0);
         return 0;
       },
       0, e + "x", 2, 2},
      {"a click inside a character lands on its start", "a" + e, 16,
       [](TextField* f) {
         // Offset 2 is the second byte of the character that starts at 1.
         text_field_set_caret(f, 2, 0);
         return 0;
       },
       0, "a" + e, 1, 1},
      {"word select on the blank between two words takes the first", "one two", 16,
       [](TextField* f) {
         text_field_set_caret(f, 3, 0);
         text_field_select_word(f);
         return 0;
       },
       0, "one two", 3, 0},
      {"word select on the second of two blanks takes the first blank", "one  two", 16,
       [](TextField* f) {
         // The blanks are bytes 3 and 4, so the character before caret 4 is a blank and the
         // selection is that blank alone.
         text_field_set_caret(f, 4, 0);
         text_field_select_word(f);
         return 0;
       },
       0, "one  two", 4, 3},
      {"word select at the end takes the last word", "one two", 16,
       [](TextField* f) {
         // Needs no caret call, since bind has left the caret at the end, 7.
         text_field_select_word(f);
         return 0;
       },
       0, "one two", 7, 4},
      {"clear empties the field", "secret", 16,
       [](TextField* f) {
         text_field_clear(f);
         return 0;
       },
       0, "", 0, 0},
  };
  // Each row gets its own field, so rows do not depend on their order.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Field f(c.text, c.capacity);
    EXPECT_EQ(c.answer, c.edit(&f.field));
    EXPECT_EQ(c.want, f.text());
    EXPECT_EQ(c.caret, f.field.caret);
    EXPECT_EQ(c.anchor, f.field.anchor);
    EXPECT_EQ('\0', f.storage[f.field.length]);
    EXPECT_TRUE(f.freed_bytes_zero()) << "bytes past the text must be zero";
    // Usually the capacity, but the 20-letter row wrote 21 bytes with its NUL, so its guard bytes
    // begin at 21.
    const size_t guard = std::max<size_t>(c.capacity, c.text.size() + 1);  // past what the test itself wrote
    for (size_t i = guard; i < f.storage.size(); i++) ASSERT_EQ('#', f.storage[i]) << "wrote past capacity";
  }
}

TEST(TextField, CopySelection) {
  Field f("hello world", 32);
  char out[8];
  // The array starts uninitialised, so the empty string checked next must have been written by
  // this call.
  EXPECT_EQ(0, text_field_copy_selection(&f.field, out, sizeof out));
  EXPECT_STREQ("", out);
  text_field_select_all(&f.field);
  EXPECT_EQ(7, text_field_copy_selection(&f.field, out, sizeof out));
  EXPECT_STREQ("hello w", out);
  EXPECT_EQ(0, text_field_copy_selection(&f.field, nullptr, 8));
}

TEST(TextField, MissingFieldOrBufferIsIgnored) {
  TextField unbound{};
  // The answer 1 is TEXT_FIELD_NOTHING, not a full field.
  EXPECT_EQ(1, text_field_insert(&unbound, "a", 1));
  text_field_backspace(&unbound);
  text_field_clear(nullptr);
  EXPECT_EQ(0, text_field_delete_range(nullptr, 0, 1));
  Field f("abc", 8);
  EXPECT_EQ(1, text_field_insert(&f.field, nullptr, 1));
  EXPECT_EQ(1, text_field_insert(&f.field, "x", 0));
  // An empty range answers 0, not the unchanged length 3.
  EXPECT_EQ(0, text_field_delete_range(&f.field, 2, 2));
  EXPECT_EQ("abc", f.text());
}

TEST(TextField, EditorHookFollowsEveryEdit) {
  auto styles = std::make_unique<ComposeStyles>();
  compose_styles_init(styles.get());
  Field f("ab", 32);
  // Has to follow the binding in Field's constructor, because bind clears the hook.
  f.field.editor_hook = styles.get();
  styles->char_style[0] = 0;
  styles->char_style[1] = 5;  // 'b' styled

  // Bind left the caret at the end; inserting there would not move 'b', and the test would show
  // nothing.
  text_field_set_caret(&f.field, 0, 0);
  ASSERT_EQ(0, text_field_insert(&f.field, "xy", 2));
  EXPECT_EQ(5, styles->char_style[3]) << "the style moves with its byte";
  text_field_delete_range(&f.field, 0, 2);
  EXPECT_EQ(5, styles->char_style[1]);
}

}  // namespace
