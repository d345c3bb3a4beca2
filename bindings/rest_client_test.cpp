#include "bindings/rest_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Twenty zeros and a four-digit number: key 1 gives an id ending in 1001 and key 193 one ending in
// 1193. At 24 characters the id stays below the map's 39-character cut and comes back whole.
std::string email_id_of(uint64_t key) { return "00000000000000000000" + std::to_string(1000 + key); }

// The 193rd new key replaces the one remembered first. Key 1 is looked up just before that and is
// dropped all the same, so a lookup does not renew an entry.
TEST(RestIdMap, DropsTheOldestKeyAfter192) {
  auto client = std::make_unique<RestClient>();
  for (uint64_t key = 1; key <= 192; key++) rest_idmap_remember(client.get(), key, email_id_of(key).c_str());
  EXPECT_EQ(192, client->id_count);
  ASSERT_NE(nullptr, rest_idmap_find(client.get(), 1));
  rest_idmap_remember(client.get(), 193, email_id_of(193).c_str());
  EXPECT_EQ(192, client->id_count);
  EXPECT_EQ(nullptr, rest_idmap_find(client.get(), 1));
  ASSERT_NE(nullptr, rest_idmap_find(client.get(), 2));
  EXPECT_EQ(email_id_of(193), rest_idmap_find(client.get(), 193));
}

TEST(RestIdMap, SameKeyKeepsOneEntryWithTheLaterIdCut) {
  auto client = std::make_unique<RestClient>();
  // Key 0 is an ordinary key: it has to be missing from an empty map, where a search through
  // zeroed entries regardless of the count would find it, and present once remembered below.
  EXPECT_EQ(nullptr, rest_idmap_find(client.get(), 0));
  rest_idmap_remember(client.get(), 0, "first");
  rest_idmap_remember(client.get(), 7, "seven");
  // Remembering key 0 again overwrites its id in place, so the count stays 2. The 50 characters
  // come back as 39, and the neighbouring entry of key 7 must survive the long id.
  rest_idmap_remember(client.get(), 0, std::string(50, 'a').c_str());
  EXPECT_EQ(2, client->id_count);
  EXPECT_EQ(std::string(39, 'a'), rest_idmap_find(client.get(), 0));
  EXPECT_STREQ("seven", rest_idmap_find(client.get(), 7));
}

}  // namespace

// ---------------------------------------------------------------------------
// The client against transports

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "bindings/rest_fixture_test_support.h"
#include "bindings/rest_json.h"
#include "bindings/rest_transport.h"

namespace {

// The stand-in transport: answers each op from a recorded reply (status 0
// with the reply; an op without one answers CORE_CODE_UNAVAILABLE) and keeps
// every op name and argument text it was given.
struct RecordingTransport {
  // Handed-out replies point into these strings, so a reply is good only until its entry is
  // reassigned or erased.
  std::map<std::string, std::string> replies;
  std::map<std::string, CoreCode> statuses;  // overrides the status of an op
  std::vector<std::pair<std::string, std::string>> calls;

  // Reply and status are looked up apart from each other, so a test can give an op a reply
  // together with a failing status, or a failing status and no reply. The call is recorded before
  // either lookup and is therefore seen even when it fails. A null argument is recorded as "",
  // which makes it equal to an empty one in the comparisons.
  static CoreCode answer(RecordingTransport* self, const char* op, const char* argument, const char** reply) {
    self->calls.push_back({op, argument ? argument : ""});
    *reply = nullptr;
    auto found = self->replies.find(op);
    if (found != self->replies.end()) *reply = found->second.c_str();
    auto status = self->statuses.find(op);
    if (status != self->statuses.end()) return status->second;
    return *reply ? CORE_CODE_DONE : CORE_CODE_UNAVAILABLE;
  }
  static CoreCode call(void* record, const char* op, const char* argument, ByteArena*, const char** reply,
                       size_t* length) {
    // The arena goes unused because the map already owns the reply text. The length comes from
    // strlen, so a recorded reply ends at its first zero byte.
    CoreCode status = answer(static_cast<RecordingTransport*>(record), op, argument, reply);
    *length = *reply ? strlen(*reply) : 0;
    return status;
  }
  // Writes no file and reports no progress: the destination, the progress function and its context
  // are ignored, and only the op, its argument and the reply matter.
  static CoreCode download(void* record, const char* op, const char* argument, const char*, RestProgressFn, void*,
                           ByteArena*, const char** reply) {
    return answer(static_cast<RecordingTransport*>(record), op, argument, reply);
  }

  // Names in call order with repeats kept, so comparing the whole vector also proves that no
  // further op was called.
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.first);
    return out;
  }
  // The argument of the latest call of `op`.
  std::string argument_of(const std::string& op) const {
    for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
      if (c->first == op) return c->second;
    }
    // A marker instead of "", since "" is what a call without an argument records. A missing call
    // then fails the comparison with a readable text.
    return "<not called>";
  }
};

// Every test starts with its own transport, hooks and client state, so ids listed in one test are
// unknown in the next.
class RestClientOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks carry the address of the transport member, so replies that a test adds after SetUp
    // are still found by its calls.
    hooks = {&transport, RecordingTransport::call, nullptr, RecordingTransport::download};
    ops = {};
    rest_client_ops_init(&ops, &hooks, nullptr);
  }
  void TearDown() override {
#ifdef OMBRIX_FAILPOINTS
    // The sleep override is set without naming a client, so it is cleared after each test;
    // otherwise a counting sleep could reach the tests that follow.
    rest_client_set_sleep(nullptr);
#endif
  }

  CoreCode send(double payment, const char* subject, std::string* text, const char* to = "1.2@kilo") {
    auto form = std::make_unique<ComposeRecord>();
    // Members not set below stay zero or empty, which leaves the payment, subject and recipient as
    // the only input that varies.
    memset(form.get(), 0, sizeof *form);
    str_copy_bounded(form->to, sizeof form->to, to);
    str_copy_bounded(form->subject, sizeof form->subject, subject);
    form->payment_amount = payment;
    char task_id[64];
    char message[256];
    CoreCode code = ops.send_message(ops.state, form.get(), task_id, sizeof task_id, message, sizeof message);
    *text = message;
    // The message was read as a C string whatever the code is, so send_message has to terminate it
    // on its failing paths too.
    return code;
  }

  // Lists one page of messages whose email ids end in the given keys.
  void list_keys(uint64_t first, uint64_t last) {
    std::string reply = "{\"emails\":[";
    for (uint64_t key = first; key <= last; key++) {
      char row[96];
      // The key becomes 32 hex digits with leading zeros. Key 77 gives an id ending in 4d, and
      // email_row_id turns the last 16 digits back into 77.
      snprintf(row, sizeof row, "%s{\"email_id\":\"%032llx\"}", key == first ? "" : ",", (unsigned long long)key);
      reply += row;
    }
    reply += "]}";
    transport.replies["ombrix.db.messages.list"] = reply;
    MessageRow rows[CORE_MESSAGE_ROWS_MAX];
    int32_t count = 0;
    // One page has to fit into CORE_MESSAGE_ROWS_MAX rows, which is why the id map test lists its
    // 192 keys in three pages of 64. An ASSERT in this helper leaves only the helper; the calling
    // test goes on.
    ASSERT_EQ(CORE_CODE_DONE, ops.messages_list(ops.state, GUI_FOLDER_INBOX, rows, CORE_MESSAGE_ROWS_MAX, &count));
    ASSERT_EQ((int32_t)(last - first + 1), count);
  }

  RecordingTransport transport;
  RestTransportHooks hooks{};
  CoreOps ops{};
};

TEST_F(RestClientOps, FillsFortyFourSlotsAndEmptiesTheServerPair) {
  CoreOps table{};
  // The handler starts as a non-null word that is not called, so the check after the init proves
  // that the init clears it rather than leaving it as it was.
  table.server_handler = reinterpret_cast<CoreServerHandlerFn>(&table);
  rest_client_ops_init(&table, &hooks, nullptr);
  EXPECT_EQ(nullptr, table.server_handler);
  // The table is read as an array of pointer-sized words. Counting starts at word 1, so word 0 is
  // not part of the 44; a slot added to or removed from the client has to change this number.
  auto** words = reinterpret_cast<void**>(&table);
  int filled = 0;
  for (int slot = 1; slot < CORE_OPS_WORDS; slot++) filled += words[slot] != nullptr;
  EXPECT_EQ(44, filled);
  EXPECT_EQ(nullptr, table.address_never_ask);
  EXPECT_EQ(nullptr, table.sync_now);
  // Comes after the count because it writes progress_context into the table, which could change
  // the number of filled words.
  rest_client_set_notify(&table, reinterpret_cast<CoreProgressFn>(&table), &table);
  EXPECT_EQ(&table, table.progress_context);
}

TEST_F(RestClientOps, QueryTextFollowsTheFilter) {
  struct Case {
    uint8_t read;
    int32_t sort;
    const char* piece;
  };
  // Read filter 1 asks for is_read=0 and 2 for is_read=1. The sort pieces end in "&" so that the
  // whole value is matched: 7 goes out as date and 3 as subject.
  const Case cases[] = {{1, 0, "&is_read=0"}, {2, 0, "&is_read=1"}, {0, 7, "&sort=date&"}, {0, 3, "&sort=subject&"}};
  for (const Case& c : cases) {
    transport.calls.clear();
    MessageFilter filter{};
    filter.read = c.read;
    filter.sort = c.sort;
    MessageRow rows[4];
    int32_t count = 0;
    int32_t total = 0;
    // The -3 must reach the wire as offset=0, the row capacity 4 becomes the limit, and the folder
    // SENT becomes folder=1. The search text "a&b c" needs encoding, or its ampersand would start
    // a new parameter.
    ops.messages_query(ops.state, GUI_FOLDER_SENT, -3, &filter, "a&b c", rows, 4, &count, &total);
    std::string argument = transport.argument_of("ombrix.db.messages.list");
    EXPECT_NE(std::string::npos, argument.find(c.piece)) << argument;
    EXPECT_EQ(0u, argument.find("query:folder=1&limit=4&offset=0&")) << argument;
    EXPECT_NE(std::string::npos, argument.find("&query=a%26b%20c")) << argument;
    // No reply is recorded for this op, so the slot fails after the argument was sent. The total
    // is still written: -1 replaces the 0 it was preset to.
    EXPECT_EQ(-1, total);
  }
}

TEST_F(RestClientOps, QueryGivesTheFolderTotalOfItsListReply) {
  struct Case {
    const char* reply;
    CoreCode code;
    int32_t count;
    int32_t total;
  };
  // An integer total is passed on, the real 2.5 counts as no total and gives -1, and an error
  // reply gives -1 even though it carries a usable 41.
  const Case cases[] = {
      {R"({"emails":[{"email_id":"00000000000000000000000000000001"}],"total_in_folder":41})", CORE_CODE_DONE, 1, 41},
      {R"({"emails":[],"total_in_folder":2.5})", CORE_CODE_DONE, 0, -1},
      {R"({"error":true,"emails":[],"total_in_folder":41})", CORE_CODE_FAILED, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    transport.replies["ombrix.db.messages.list"] = c.reply;
    MessageFilter filter{};
    MessageRow rows[4];
    // Both outputs are preset to values that the cases don't expect, so a slot that leaves one
    // untouched fails the test.
    int32_t count = -1;
    int32_t total = 0;
    EXPECT_EQ(c.code, ops.messages_query(ops.state, GUI_FOLDER_INBOX, 0, &filter, nullptr, rows, 4, &count, &total));
    EXPECT_EQ(c.count, count);
    EXPECT_EQ(c.total, total);
  }
}

TEST_F(RestClientOps, ExportAlwaysSendsAnAmount) {
  WalletActionRequest request{};
  request.action = 4;
  // A zero amount still has to appear as amount=0. In the destination the slash and the blank are
  // encoded, to %2F and %20.
  request.amount = 0;
  str_copy_bounded(request.folder, sizeof request.folder, "/media/a b");
  WalletActionResult result{};
  ops.wallet_action(ops.state, &request, &result);
  EXPECT_EQ("query:amount=0&destination=%2Fmedia%2Fa%20b", transport.argument_of("transactions.export"));
  request.action = 0;
  EXPECT_EQ(CORE_CODE_REFUSED, ops.wallet_action(ops.state, &request, &result));
}

TEST_F(RestClientOps, WalletPathWithAQuoteReadsBackEqual) {
  const char* path = "/w/My \"odd\" \\ wallet";
  BalanceInfo balance{};
  ops.wallet_balance(ops.state, path, &balance);
  std::string argument = transport.argument_of("wallets.balance");
  // Reads the argument back with the parser instead of comparing escapes, so what is proved is
  // that the quotes and backslashes of the path survive the trip.
  RestJsonDoc* doc = rest_json_parse_text(argument.c_str());
  ASSERT_NE(nullptr, doc) << argument;
  EXPECT_STREQ(path, rest_json_get_str(rest_json_root(doc), "wallet_path"));
  rest_json_free(doc);
  // An empty path sends no wallet_path member at all: the recorded argument is "".
  ops.wallet_balance(ops.state, "", &balance);
  EXPECT_EQ("", transport.calls.back().second);
}

TEST_F(RestClientOps, PaymentsBelowTheMinimumAreRefusedAndAPaymentAloneSendsNoMail) {
  std::string text;
  // The minimum is checked before anything is sent: 499.99 leaves the call list empty, while 500
  // below is accepted.
  EXPECT_EQ(CORE_CODE_REFUSED, send(499.99, "", &text));
  EXPECT_EQ("Payment must be at least 500 TK", text);
  EXPECT_TRUE(transport.calls.empty());
  transport.replies["ombrix.kaldu.payments.send"] = "{\"success\":true}";
  // With an empty subject only the payment goes out. The recipient is what stands before the first
  // separator, and ", ;a" starts with one, so "to" is empty.
  ASSERT_EQ(CORE_CODE_DONE, send(500, "", &text, ", ;a"));
  EXPECT_EQ("Payment sent", text);
  EXPECT_EQ((std::vector<std::string>{"ombrix.kaldu.payments.send"}), transport.ops());
  EXPECT_EQ("path:to=&amount=500.0000&purpose=0", transport.calls[0].second);
  transport.calls.clear();
  // Of "  a&b@x ; c" the part before the semicolon is used; its leading blanks are dropped and the
  // trailing one stays as %20. The payment succeeds and the mail has no reply, so the mail's code
  // is answered and the text has to say that the payment already went through.
  ASSERT_EQ(CORE_CODE_UNAVAILABLE, send(500, "hi", &text, "  a&b@x ; c"));
  EXPECT_EQ("path:to=a%26b%40x%20&amount=500.0000&purpose=0", transport.calls[0].second);
  EXPECT_EQ("Payment sent; mail failed: ombrix.net.messages.upload_and_tell: transport error 2", text);
  EXPECT_EQ(CORE_CODE_REFUSED, send(0, "", &text));
  EXPECT_EQ("Nothing to send", text);
}

// Repeats the limit of the map through the operations: three pages of 64 fill it with 192 keys,
// then listing key 193 pushes out key 1. Reading message 1 in between does not save its entry.
TEST_F(RestClientOps, IdMapDropsTheOldestListedKeyAfter192) {
  list_keys(1, 64);
  list_keys(65, 128);
  list_keys(129, 192);
  auto detail = std::make_unique<MessageDetail>();
  transport.replies["ombrix.db.messages.get"] = rest_fixture("message_get.json");
  EXPECT_EQ(CORE_CODE_DONE, ops.message_get(ops.state, 1, detail.get()));
  list_keys(193, 193);
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.message_get(ops.state, 1, detail.get()));
  EXPECT_STREQ("message id not in the last list", core_ops_last_error(&ops));
  EXPECT_EQ(CORE_CODE_DONE, ops.message_get(ops.state, 2, detail.get()));
  // The request carries the full 32-digit id as it was listed, not the numeric key.
  EXPECT_EQ("{\"email_id\":\"00000000000000000000000000000002\"}", transport.argument_of("ombrix.db.messages.get"));
}

TEST_F(RestClientOps, ServerDeletionOfAnUnknownKeyIsNotFoundFirst) {
  MessageActionRequest request{};
  request.action = 8;
  request.message_id = 77;
  char text[256];
  // The key is looked up before the transport is asked. Once 77 is listed, the same request gets
  // past the lookup and fails with CORE_CODE_UNAVAILABLE, because no reply is recorded for its op.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.message_action(ops.state, &request, text, sizeof text));
  EXPECT_STREQ("message id not in the last list", text);
  list_keys(77, 77);
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.message_action(ops.state, &request, text, sizeof text));
  request.action = 3;
  request.target_gui_folder = GUI_FOLDER_TRASH;
  transport.replies["ombrix.db.messages.move"] = "{\"success\":true,\"message\":\"Moved\"}";
  EXPECT_EQ(CORE_CODE_DONE, ops.message_action(ops.state, &request, text, sizeof text));
  EXPECT_STREQ("Moved", text);
  // Key 77 is 4d in hex, and GUI_FOLDER_TRASH goes out as folder=3.
  EXPECT_EQ("path:email_id=0000000000000000000000000000004d&folder=3",
            transport.argument_of("ombrix.db.messages.move"));
}

#ifdef OMBRIX_FAILPOINTS
int64_t g_slept_ms = 0;
// Adds up the requested time instead of waiting, so the five minutes pass at once.
void sleep_counted(int32_t ms) { g_slept_ms += ms; }

TEST_F(RestClientOps, SetupTaskThatStaysRunningAnswersAfterThreeHundredSeconds) {
  g_slept_ms = 0;
  rest_client_set_sleep(sleep_counted);
  transport.replies["system.load-password"] = "{\"task_id\":\"t-7\",\"message\":\"Loading\"}";
  // The task reports "running" on every poll, so only the time limit can end the wait. The answer
  // is then CORE_CODE_DONE with the message of the latest poll, not a failure.
  transport.replies["system.tasks"] = "{\"status\":\"running\",\"progress\":10,\"message\":\"Still loading\"}";
  SetupActionRequest request{};
  request.action = 1;
  str_copy_bounded(request.first, sizeof request.first, "p&ss word");
  char text[256];
  ASSERT_EQ(CORE_CODE_DONE, ops.setup_action(ops.state, &request, text, sizeof text));
  EXPECT_STREQ("Still loading", text);
  // The sleeps must add up to at least 300000 ms and may pass that by no more than 500 ms.
  EXPECT_GT(g_slept_ms, 299999);
  EXPECT_LE(g_slept_ms, 300000 + 500);
  EXPECT_EQ("form:password=p%26ss%20word", transport.argument_of("system.load-password"));
  EXPECT_EQ("{\"task_id\":\"t-7\"}", transport.argument_of("system.tasks"));
}
#endif

TEST_F(RestClientOps, DraftSaveTakesTheDataIdThenUpdates) {
  transport.replies["ombrix.db.drafts.create"] =
      "{\"success\":true,\"message\":\"Draft saved\",\"data\":{\"email_id\":\"aaaaaaaaaaaaaaaa00000000000000ab\"}}";
  auto form = std::make_unique<ComposeRecord>();
  memset(form.get(), 0, sizeof *form);
  str_copy_bounded(form->subject, sizeof form->subject, "Say \"hi\"");
  uint64_t key = 0;
  char text[256];
  ASSERT_EQ(CORE_CODE_DONE, ops.draft_save(ops.state, form.get(), &key, text, sizeof text));
  // The key is the last 16 digits of the new id, 00000000000000ab. The sixteen leading "a" digits
  // are lost in it, so the update below can send the right email_id only if draft_save remembered
  // the full text.
  EXPECT_EQ(0xabu, key);
  EXPECT_EQ("{\"subject\":\"Say \\\"hi\\\"\",\"body\":\"\",\"to\":\"\",\"cc\":\"\"}",
            transport.argument_of("ombrix.db.drafts.create"));
  transport.replies["ombrix.db.drafts.update"] = "{\"success\":true}";
  // A draft id other than 0 selects the update op. Its reply names no id, and the key has to stay
  // 0xab.
  form->draft_id = key;
  ASSERT_EQ(CORE_CODE_DONE, ops.draft_save(ops.state, form.get(), &key, text, sizeof text));
  EXPECT_EQ(0xabu, key);
  EXPECT_EQ(
      "{\"subject\":\"Say \\\"hi\\\"\",\"body\":\"\",\"to\":\"\",\"cc\":\"\","
      "\"email_id\":\"aaaaaaaaaaaaaaaa00000000000000ab\"}",
      transport.argument_of("ombrix.db.drafts.update"));
  form->draft_id = 5;
  // Key 5 was not listed or created here, so it has no id to send. The text is left empty in this
  // case, unlike that of message_action.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.draft_save(ops.state, form.get(), &key, text, sizeof text));
  EXPECT_STREQ("", text);
}

TEST_F(RestClientOps, CommonCallFailureTexts) {
  WalletRow rows[8];
  int32_t count = 0;
  transport.replies["wallets.list"] = rest_fixture("wallets.json");
  // A reply that arrives with a failing status is still read, and the rows decide the result.
  // Without a reply the same status gives "core unreachable".
  transport.statuses["wallets.list"] = CORE_CODE_FAILED;
  EXPECT_EQ(CORE_CODE_DONE, ops.wallets_list(ops.state, rows, 8, &count));
  EXPECT_EQ(3, count);  // rows with a path
  transport.replies.erase("wallets.list");
  EXPECT_EQ(CORE_CODE_FAILED, ops.wallets_list(ops.state, rows, 8, &count));
  EXPECT_STREQ("wallets.list: core unreachable", core_ops_last_error(&ops));
  // Valid JSON, but an array where the reader wants an object, so the call itself succeeds and its
  // reader fails.
  transport.replies["wallets.list"] = "[1]";
  transport.statuses.clear();
  EXPECT_EQ(CORE_CODE_FAILED, ops.wallets_list(ops.state, rows, 8, &count));
  EXPECT_STREQ("wallets.list: bad response", core_ops_last_error(&ops));

  CoreOps table{};
  // Without hooks the table is still filled and has a usable state: the slot answers
  // CORE_CODE_REFUSED and the error text can be read.
  rest_client_ops_init(&table, nullptr, nullptr);
  EXPECT_EQ(CORE_CODE_REFUSED, table.wallets_list(table.state, rows, 8, &count));
  EXPECT_STREQ("no transport", core_ops_last_error(&table));
}

TEST_F(RestClientOps, StatusSummaryReadsTheMailWallet) {
  transport.replies["wallets.list"] = rest_fixture("wallets.json");
  transport.replies["wallets.balance"] = rest_fixture("balance.json");
  auto summary = std::make_unique<StatusSummary>();
  // The other ops of the summary, such as kaldu.echo, have no reply here, and the summary still
  // answers CORE_CODE_DONE.
  ASSERT_EQ(CORE_CODE_DONE, ops.status_summary(ops.state, summary.get()));
  EXPECT_STREQ("Mail wallet 1250 TK (7 coins, fracked)", summary->wallet_label);
  EXPECT_EQ(1250, summary->mail_wallet_value);
  // The path comes from the wallets.list reply, so the balance can only be asked after the list
  // was read.
  EXPECT_EQ("{\"wallet_path\":\"/w/Mail\"}", transport.argument_of("wallets.balance"));
  EXPECT_EQ("{\"timeout\":1500}", transport.argument_of("kaldu.echo"));
}

TEST_F(RestClientOps, DirectorySearchFallsBackToTheNetworkSearch) {
  // A successful local answer without users is what leads to the second search. Both ops must
  // appear, in this order.
  transport.replies["hyl.local.search"] = "{\"success\":true,\"users\":[]}";
  transport.replies["hyl.user.search"] = rest_fixture("directory_search.json");
  transport.statuses["hyl.user.search"] = CORE_CODE_FAILED;  // read like a plain answer
  DirectorySearchRow rows[8];
  int32_t count = 0;
  char text[256];
  ASSERT_EQ(CORE_CODE_DONE, ops.directory_search(ops.state, "Ann e", "", rows, 8, &count, text, sizeof text));
  EXPECT_GT(count, 0);
  EXPECT_EQ((std::vector<std::string>{"hyl.local.search", "hyl.user.search"}), transport.ops());
  // "Ann e" goes out whole as the first name, with its blank encoded rather than used to split the
  // name.
  EXPECT_EQ("query:first_name=Ann%20e", transport.argument_of("hyl.user.search"));
}

TEST_F(RestClientOps, ListEntriesEncodeTheTypeAndNameTheFailure) {
  char text[256];
  transport.replies["hyl.list.set"] = "{\"success\":false}";
  EXPECT_EQ(CORE_CODE_FAILED, ops.hyl_list_set(ops.state, 0, 144, "bl&ck", text, sizeof text));
  // The colons between the fields stay plain and only the type text is encoded. The failing reply
  // has no message, so the text falls back to a fixed sentence, while the removal below passes on
  // the core's "Removed".
  EXPECT_EQ("query:entries=0:144:bl%26ck", transport.argument_of("hyl.list.set"));
  EXPECT_STREQ("Could not add to the list", text);
  transport.replies["hyl.list.remove"] = "{\"success\":true,\"message\":\"Removed\"}";
  EXPECT_EQ(CORE_CODE_DONE, ops.hyl_list_remove(ops.state, 1, 203, text, sizeof text));
  EXPECT_EQ("query:entries=1:203", transport.argument_of("hyl.list.remove"));
  EXPECT_STREQ("Removed", text);
}

// ---------------------------------------------------------------------------
// The Linux transport: nothing answers

class RestClientLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // No transport is stood in here: the hooks come from rest_transport_init, and it has to run
    // before the client is initialised with them.
    rest_transport_init(&hooks, nullptr, 0, nullptr);
    ops = {};
    rest_client_ops_init(&ops, &hooks, nullptr);
  }
  RestTransportHooks hooks{};
  CoreOps ops{};
};

// The transport's code comes through unchanged, and the text starts with the op name. Slots
// without a text buffer leave that text as the last error.
TEST_F(RestClientLinux, PlainOperationsAnswerTransportError) {
  WalletRow wallets[2];
  int32_t count = 0;
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.wallets_list(ops.state, wallets, 2, &count));
  EXPECT_STREQ("wallets.list: transport error 2", core_ops_last_error(&ops));

  char text[256];
  CoreHylListEntry entries[2];
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.hyl_list_get(ops.state, entries, 2, &count, text, sizeof text));
  EXPECT_STREQ("hyl.list.get: transport error 2", text);
  CoreObjectCapabilities capabilities{};
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.object_capabilities(ops.state, 3, &capabilities, text, sizeof text));
  EXPECT_STREQ("ombrix.net.objects.capabilities: transport error 2", text);
  // Contact 5 needs no earlier list, unlike a message key: the call reaches the transport at once.
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.contact_delete(ops.state, 5, text, sizeof text));
  EXPECT_STREQ("ombrix.db.contacts.delete: transport error 2", text);
  SetupActionRequest setup{};
  setup.action = 2;
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.setup_action(ops.state, &setup, text, sizeof text));
  EXPECT_STREQ("system.encrypt_existing_files: transport error 2", text);
}

TEST_F(RestClientLinux, StatusLinesSnapshotAndUpdates) {
  auto summary = std::make_unique<StatusSummary>();
  // A failing call costs its line and not the summary: the code is still CORE_CODE_DONE, and the
  // labels show placeholders.
  ASSERT_EQ(CORE_CODE_DONE, ops.status_summary(ops.state, summary.get()));
  EXPECT_STREQ("KALDU --", summary->node_label);
  EXPECT_STREQ("Ombrix offline", summary->server_label);
  EXPECT_STREQ("Coin files --", summary->coin_label);
  EXPECT_STREQ("Mail wallet --", summary->wallet_label);
  EXPECT_STREQ("Lockers --", summary->lockers_label);
  EXPECT_STREQ("Staked --", summary->staked_label);

  auto status = std::make_unique<SetupStatus>();
  char text[256];
  // The snapshot answers CORE_CODE_FAILED, whereas update_check below passes on
  // CORE_CODE_UNAVAILABLE; the text names the op that failed in both.
  EXPECT_EQ(CORE_CODE_FAILED, ops.status_snapshot(ops.state, status.get(), text, sizeof text));
  EXPECT_STREQ("ombrix.local.identity.get: transport error 2", text);
  UpdateInfo update{};
  EXPECT_EQ(CORE_CODE_UNAVAILABLE, ops.update_check(ops.state, &update, text, sizeof text));
  EXPECT_STREQ("system.update.apply: transport error 2", text);
}

// Nothing was listed, so key 9 is unknown. CORE_CODE_NOT_FOUND instead of CORE_CODE_UNAVAILABLE
// shows that the lookup comes before the transport.
TEST_F(RestClientLinux, OperationsOnAMessageAnswerNotFound) {
  auto detail = std::make_unique<MessageDetail>();
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.message_get(ops.state, 9, detail.get()));
  char path[256];
  char text[256];
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.attachment_download(ops.state, 9, 1, "a.txt", "/tmp", nullptr, nullptr, path,
                                                         sizeof path, text, sizeof text));
  EXPECT_STREQ("message id not in the last list", text);
  MessageActionRequest request{};
  request.action = 1;
  request.message_id = 9;
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.message_action(ops.state, &request, text, sizeof text));
  auto form = std::make_unique<ComposeRecord>();
  memset(form.get(), 0, sizeof *form);
  form->draft_id = 9;
  uint64_t key = 0;
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.draft_save(ops.state, form.get(), &key, text, sizeof text));
}

}  // namespace
