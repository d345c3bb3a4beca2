/*
 * Pins down the observable behaviour of the JSON reader: what parses, how members are walked and
 * looked up, what each accessor makes of each value type, when a reply counts as failed, and what
 * the writers produce. Most tests run a table of inputs through one loop and stream the row into
 * each assertion, so a failure names its input. Documents are either freed by hand or owned by a
 * RestJsonHold, and values taken from a tree are used only while that owner is alive. The tests
 * share no state and need no particular order.
 */
#include "bindings/rest_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ParseCase {
  const char* name;
  std::string text;
  bool parses;
};

TEST(RestJson, ParsesStrictJsonOnly) {
  // Each rejected row breaks one rule, so a parser that becomes lenient fails by name. Two are
  // less obvious: 1e999 lies beyond the largest finite double (about 1.8e308), and in the invalid
  // UTF-8 row \xC3 opens a two-byte sequence that \x28 cannot continue.
  const ParseCase cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"plain value", "12.5", true},
      {"blanks around", " \n{ }\t", true},
      {"line comment", "{\"a\":1} // note", false},
      {"block comment", "{/* c */\"a\":1}", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,2,]", false},
      {"NaN", R"({"a":NaN})", false},
      {"Infinity", R"({"a":Infinity})", false},
      {"overflowing number", R"({"a":1e999})", false},
      {"invalid UTF-8", std::string("{\"a\":\"\xC3\x28\"}"), false},
      {"lone continuation byte", std::string("\"\x80\""), false},
      {"byte-order mark", std::string("\xEF\xBB\xBF{\"a\":1}"), false},
      {"text after the value", R"({"a":1} {"b":2})", false},
      {"single quotes", "{'a':1}", false},
      {"empty", "", false},
      {"unclosed", R"({"a":[1,2)", false},
  };
  for (const ParseCase& c : cases) {
    RestJsonDoc* doc = rest_json_parse(c.text.data(), c.text.size());
    EXPECT_EQ(doc != nullptr, c.parses) << c.name;
    // Runs for rejected rows too, where the document is null and freeing does nothing.
    rest_json_free(doc);
  }
  EXPECT_EQ(rest_json_parse(nullptr, 0), nullptr);
  EXPECT_EQ(rest_json_parse_text(nullptr), nullptr);
}

// Deep nesting must neither exhaust the stack while building nor while
// writing or freeing.
TEST(RestJson, DeepNestingIsBuiltWrittenAndFreedWithoutRecursion) {
  const size_t depth = 200000;
  std::string text(depth, '[');
  text.append(depth, ']');
  RestJsonHold hold(rest_json_parse(text.data(), text.size()));
  ASSERT_NE(hold.doc, nullptr);
  // Every array holds just the next one, so the root's subtree is all 200000 values, itself
  // included.
  EXPECT_EQ(hold.root()->span, depth);
  std::string written;
  // The limit is essential here: with two blanks a level, the opening brackets' lines alone would
  // need roughly 200000 * 200000 bytes, about 40 GB.
  rest_json_write(hold.root(), true, 1 << 20, &written);
  EXPECT_EQ(written.size(), size_t{1} << 20);  // cut at the limit
  EXPECT_EQ(written.substr(0, 3), "[\n ");
  // Compact output adds no blanks, so it must equal the source exactly. It also shows that the
  // earlier megabyte in the string is replaced, not appended to.
  rest_json_write(hold.root(), false, SIZE_MAX, &written);
  EXPECT_EQ(written, text);

  std::string objects;
  for (size_t i = 0; i < depth; i++) objects += "{\"k\":";
  objects += "1";
  objects.append(depth, '}');
  RestJsonHold deep_objects(rest_json_parse(objects.data(), objects.size()));
  EXPECT_NE(deep_objects.doc, nullptr);

  // Here the input ends with 200000 arrays still open, so the failure path has to cope with the
  // same depth.
  std::string unbalanced(depth, '[');
  EXPECT_EQ(rest_json_parse(unbalanced.data(), unbalanced.size()), nullptr);
}

TEST(RestJson, KeepsMembersInReplyOrderWithRepeatedKeys) {
  RestJsonHold hold(rest_json_parse_text(R"({"k":"first","x":[1,{"k":3}],"k":"second"})"));
  const RestJsonValue* root = hold.root();
  ASSERT_TRUE(rest_json_is_object(root));
  EXPECT_EQ(root->count, 3u);
  std::string keys;
  // The step from "x" to the second "k" has to jump over a subtree of four values (the array, 1,
  // the inner object and 3). Stepping by one value instead would bring nested values into the key
  // list.
  for (const RestJsonValue* m = rest_json_first(root); m != nullptr; m = rest_json_next(root, m)) {
    keys += std::string(m->key, m->key_length) + ";";
  }
  EXPECT_EQ(keys, "k;x;k;");
  EXPECT_STREQ(rest_json_get_str(root, "k"), "first");
  // A key inside a nested object is not a member of the root.
  EXPECT_EQ(rest_json_obj_array(root, "x")->count, 2u);
  // Keys are compared byte for byte, so case matters.
  EXPECT_EQ(rest_json_obj_get(root, "K"), nullptr);
  // Member lookup in anything but an object finds nothing.
  EXPECT_EQ(rest_json_obj_get(rest_json_obj_get(root, "x"), "k"), nullptr);
}

TEST(RestJson, TypedLookupTakesOnlyTheFirstMember) {
  // An array does exist under "rows", but as the second member. A lookup that searched on for a
  // matching type would return it and break the first expectation.
  RestJsonHold hold(rest_json_parse_text(R"({"rows":{"a":1},"rows":[1,2]})"));
  EXPECT_EQ(rest_json_obj_array(hold.root(), "rows"), nullptr);
  EXPECT_NE(rest_json_obj_object(hold.root(), "rows"), nullptr);
}

TEST(RestJson, KeysAndTextsWithEscapesAndNul) {
  RestJsonHold hold(rest_json_parse_text(R"({"a\u0000b":"x\u0000y","\u00e9":"\ud83d\ude00"})"));
  const RestJsonValue* first = rest_json_first(hold.root());
  ASSERT_NE(first, nullptr);
  // The decoded key is 'a', NUL, 'b'. Only the stored length shows this, as strlen would stop at
  // 1.
  EXPECT_EQ(first->key_length, 3u);
  EXPECT_EQ(first->text_length, 3u);
  EXPECT_STREQ(rest_json_get_str(hold.root(), "\xC3\xA9"), "\xF0\x9F\x98\x80");
}

// One JSON value with the result expected from each accessor. The fallbacks differ between
// columns, so a wrong result hints at which default was used.
struct AccessorCase {
  const char* value;  // the member "v"
  int64_t int_or;     // rest_json_get_int_or(fallback 99)
  int64_t get_int;    // rest_json_get_int
  double real;        // wallet_json_get_real(fallback -1)
  int64_t contact;    // contact_json_get_int
  int64_t directory;  // directory_json_get_int(fallback 77)
  int32_t flag;       // setup_json_get_flag(fallback 5)
  int bool_value;     // rest_json_get_bool(fallback false)
};

TEST(RestJson, EachAccessorTakesItsOwnTypes) {
  // In the text " -3.5e1x" an integer read stops at the dot and gives -3, while a real read takes
  // the exponent and gives -35. 4294967301 is 2^32 + 5, so its low 32 bits are 5.
  // 18446744073709551615 is 2^64 - 1: its bits read as signed are -1, but the real accessor keeps
  // the unsigned value. 1e300 is clamped to INT64_MAX, whose low 32 bits are all set, hence the
  // flag of -1.
  const AccessorCase cases[] = {
      {"42", 42, 42, 42, 42, 42, 42, 0},
      {"-7.9", -7, -7, -7.9, -7, -7, -7, 0},
      {"true", 1, 1, -1, 1, 77, 1, 1},
      {"false", 0, 0, -1, 0, 77, 0, 0},
      {"\"12abc\"", 99, 12, 12, 0, 12, 5, 0},
      {"\" -3.5e1x\"", 99, -3, -35, 0, -3, 5, 0},
      {"\"abc\"", 99, 0, 0, 0, 0, 5, 0},
      {"null", 99, 0, -1, 0, 77, 5, 0},
      {"[1]", 99, 0, -1, 0, 77, 5, 0},
      {"4294967301", 4294967301, 4294967301, 4294967301.0, 4294967301, 4294967301, 5, 0},
      {"18446744073709551615", -1, -1, 18446744073709551615.0, -1, -1, -1, 0},
      {"1e300", INT64_MAX, INT64_MAX, 1e300, INT64_MAX, INT64_MAX, -1, 0},
  };
  for (const AccessorCase& c : cases) {
    std::string text = std::string("{\"v\":") + c.value + "}";
    RestJsonHold hold(rest_json_parse_text(text.c_str()));
    const RestJsonValue* root = hold.root();
    ASSERT_NE(root, nullptr) << c.value;
    EXPECT_EQ(rest_json_get_int_or(root, "v", 99), c.int_or) << c.value;
    EXPECT_EQ(rest_json_get_int(root, "v"), c.get_int) << c.value;
    // With a fallback of 0 this accessor must agree with rest_json_get_int on every row, so both
    // share a column.
    EXPECT_EQ(wallet_json_get_int(root, "v", 0), c.get_int) << c.value;
    EXPECT_DOUBLE_EQ(wallet_json_get_real(root, "v", -1), c.real) << c.value;
    EXPECT_EQ(contact_json_get_int(root, "v"), c.contact) << c.value;
    EXPECT_EQ(directory_json_get_int(root, "v", 77), c.directory) << c.value;
    EXPECT_EQ(setup_json_get_flag(root, "v", 5), c.flag) << c.value;
    EXPECT_EQ(rest_json_get_bool(root, "v", false) ? 1 : 0, c.bool_value) << c.value;
  }
  // Absent members give each accessor's default.
  RestJsonHold empty(rest_json_parse_text("{}"));
  EXPECT_EQ(rest_json_get_int_or(empty.root(), "v", 3), 3);
  EXPECT_EQ(rest_json_get_int(empty.root(), "v"), 0);
  EXPECT_EQ(wallet_json_get_int(empty.root(), "v", -1), -1);
  EXPECT_EQ(directory_json_get_int(empty.root(), "v", -1), -1);
  EXPECT_EQ(rest_json_get_str(empty.root(), "v"), nullptr);
  EXPECT_TRUE(rest_json_get_bool(empty.root(), "v", true));
  EXPECT_EQ(setup_json_get_flag(empty.root(), "v", 9), 9);
}

struct FailureCase {
  const char* text;
  bool mail, transfer, wallet;
  const char* mail_message;
  const char* wallet_message;
};

TEST(RestJson, EachFailureTestReadsItsOwnMembers) {
  // Only a boolean counts: "error" as text and "success" as 0 are not failures. "error" of true
  // wins over "success" of true. The mail test ignores "success", and the wallet message can come
  // from a text "error".
  const FailureCase cases[] = {
      {R"({"error":true,"message":"disk full"})", true, true, true, "disk full", "disk full"},
      {R"({"error":true})", true, true, true, "core error", "core error"},
      {R"({"error":"boom"})", false, false, false, "", ""},
      {R"({"success":false})", false, true, true, "", "core error"},
      {R"({"success":false,"error":"no wallet"})", false, true, true, "", "no wallet"},
      {R"({"success":0})", false, false, false, "", ""},
      {R"({"error":true,"success":true})", true, true, true, "core error", "core error"},
      {"[1]", true, true, true, "not a JSON object", "not a JSON object"},
  };
  for (const FailureCase& c : cases) {
    RestJsonHold hold(rest_json_parse_text(c.text));
    // Fresh empty buffers for each row let the rows that do not fail expect "".
    char mail[64] = "";
    char transfer[64] = "";
    char wallet[64] = "";
    EXPECT_EQ(mail_reply_failed(hold.root(), mail, sizeof mail), c.mail) << c.text;
    EXPECT_EQ(transfer_reply_failed(hold.root(), transfer, sizeof transfer), c.transfer) << c.text;
    // Shares the transfer column, and passes no buffer to show that the verdict does not depend on
    // one.
    EXPECT_EQ(rest_reply_failed(hold.root(), nullptr, 0), c.transfer) << c.text;
    EXPECT_EQ(wallet_reply_failed(hold.root(), wallet, sizeof wallet), c.wallet) << c.text;
    EXPECT_STREQ(mail, c.mail_message) << c.text;
    EXPECT_STREQ(wallet, c.wallet_message) << c.text;
  }
  // An empty document is not an object.
  char message[32] = "";
  EXPECT_TRUE(mail_reply_failed(nullptr, message, sizeof message));
  EXPECT_STREQ(message, "not a JSON object");
  // The message is cut to its buffer.
  RestJsonHold hold(rest_json_parse_text(R"({"error":true,"message":"a long failure text"})"));
  // Seven bytes hold six characters and the terminator, so "a long failure text" becomes "a long".
  char small[7];
  EXPECT_TRUE(mail_reply_failed(hold.root(), small, sizeof small));
  EXPECT_STREQ(small, "a long");
}

TEST(RestJson, SetupRootRefusesErrorsAndNonObjects) {
  const char* bad[] = {nullptr, "{", "[1]", R"({"error":true})"};
  for (const char* text : bad) {
    // Starts null so that the free below is harmless even if the call stores nothing.
    RestJsonDoc* doc = nullptr;
    EXPECT_EQ(setup_reply_root(text, &doc), nullptr) << (text != nullptr ? text : "(none)");
    rest_json_free(doc);
  }
  RestJsonDoc* doc = nullptr;
  // The number 1 is not a boolean true, so this root is accepted.
  EXPECT_NE(setup_reply_root(R"({"error":1})", &doc), nullptr);
  rest_json_free(doc);
}

TEST(RestJson, WritesCompactAndPretty) {
  RestJsonHold hold(rest_json_parse_text(
      R"({"a": [1, -2.5, 3.0, true, null], "b": {}, "c": [], "d": {"e": "q\"\\\n\u0001/é"}, "f": 18446744073709551615})"));
  std::string out;
  rest_json_write(hold.root(), false, SIZE_MAX, &out);
  EXPECT_EQ(out, "{\"a\":[1,-2.5,3.0,true,null],\"b\":{},\"c\":[],\"d\":{\"e\":\"q\\\"\\\\\\n\\u0001/é\"},"
                 "\"f\":18446744073709551615}");
  rest_json_write(hold.root(), true, SIZE_MAX, &out);
  // Empty containers stay on one line, even in pretty form.
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n    1,\n    -2.5,\n    3.0,\n    true,\n    null\n  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n    \"e\": \"q\\\"\\\\\\n\\u0001/é\"\n  },\n"
            "  \"f\": 18446744073709551615\n"
            "}");
  // What is written reads back the same.
  RestJsonHold again(rest_json_parse(out.data(), out.size()));
  std::string compact;
  rest_json_write(again.root(), false, SIZE_MAX, &compact);
  std::string original;
  rest_json_write(hold.root(), false, SIZE_MAX, &original);
  // Compact text has no layout, so equality means the pretty form lost no value, key or order.
  EXPECT_EQ(compact, original);
  // A plain value is written as such.
  RestJsonHold text(rest_json_parse_text("\"plain\""));
  rest_json_write(text.root(), true, SIZE_MAX, &out);
  EXPECT_EQ(out, "\"plain\"");
}

TEST(RestJson, EmailRowId) {
  // A 32-digit id keeps only its second half, and digits of either case count. In the hyphenated
  // id the last 16 characters are "123-456789abcdef", so the whole result is 0 and not a partial
  // number.
  const struct {
    const char* id;
    uint64_t row;
  } cases[] = {
      {"0123456789abcdef0011223344556677", 0x0011223344556677ull},
      {"0123456789ABCDEFFEDCBA9876543210", 0xFEDCBA9876543210ull},
      {"ff", 0xFFull},
      {"01234567-89ab-cdef-0123-456789abcdef", 0},  // a hyphen among the last 16
      {"0123456789abcdef001122334455667g", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(email_row_id(c.id), c.row) << c.id;
  EXPECT_EQ(email_row_id(nullptr), 0u);
}

}  // namespace
