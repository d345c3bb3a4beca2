/*
 * Checks the route table, the hook functions and the text encoders through their public interface,
 * with no core process involved. Output variables are often preset to a marker such as "stale" or
 * "unset", so a test can tell a value that was cleared from one left alone. The transport tests
 * share one process-wide record and therefore call init themselves before using it. The encoder
 * tests pin exact capacities, where one byte decides between success and failure.
 */
#include "bindings/rest_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "testing/fs_test_support.h"

namespace {

// One input of a text converter and the whole text it gives.
struct ConvertCase {
  const char* in;
  const char* out;
};

// Each case converts whole; a null input gives an empty text.
template <size_t N>
void expect_converts(int (*convert)(const char*, char*, size_t), const ConvertCase (&cases)[N]) {
  for (const ConvertCase& c : cases) {
    char buffer[128];
    // The buffer must exceed the longest expected text, since a conversion that does not fit
    // returns 0 and fails here.
    EXPECT_EQ(convert(c.in, buffer, sizeof buffer), 1) << c.in;
    EXPECT_STREQ(buffer, c.out) << c.in;
  }
  // Preset to "x" so that the empty result has to be written by the converter and cannot be left
  // over.
  char buffer[8] = "x";
  EXPECT_EQ(convert(nullptr, buffer, sizeof buffer), 1);
  EXPECT_STREQ(buffer, "");
}

TEST(RestRoutes, TableHoldsEveryOperationOnce) {
  // A literal, not REST_ROUTE_COUNT, so that changing the table's size also means changing this
  // test.
  ASSERT_EQ(rest_route_count(), 146);
  int get = 0, post = 0, del = 0;
  // A set drops duplicates, so its final size falls below 146 if two rows share an op.
  std::set<std::string> ops;
  for (int32_t i = 0; i < rest_route_count(); i++) {
    const RestRoute* r = rest_route_at(i);
    ASSERT_NE(r, nullptr);
    ops.insert(r->op);
    std::string method = r->method;
    get += method == "GET";
    post += method == "POST";
    del += method == "DELETE";
    // Each op finds its own row.
    const char* path = nullptr;
    ASSERT_EQ(rest_route_lookup(r->op, nullptr, &path), 1) << r->op;
    // Compares addresses, not text: the lookup must hand out the pointer stored in this very row.
    EXPECT_EQ(path, r->path);
    // The oauth rows sit outside "/api/". For every other row the path follows from the op by
    // turning dots into slashes, as in "system.config.usb" and "/api/system/config/usb"; hyphens
    // and underscores stay.
    if (std::strncmp(r->op, "oauth.", 6) != 0) {
      std::string expected = "/api/" + std::string(r->op);
      for (char& c : expected) c = c == '.' ? '/' : c;
      EXPECT_EQ(expected, r->path);
    }
  }
  EXPECT_EQ(ops.size(), 146u);
  // The three counts add up to 146, so a row with any other method would make at least one of them
  // fail.
  EXPECT_EQ(get, 122);
  EXPECT_EQ(post, 20);
  EXPECT_EQ(del, 4);
  EXPECT_EQ(rest_route_at(146), nullptr);
  EXPECT_EQ(rest_route_at(-1), nullptr);
}

TEST(RestRoutes, LookupIsExactAndCaseSensitive) {
  const struct {
    const char* op;
    int found;
    const char* method;
    const char* path;
  } cases[] = {
      {"ombrix.db.messages.list", 1, "GET", "/api/ombrix/db/messages/list"},
      {"ombrix.db.messages.trash", 1, "DELETE", "/api/ombrix/db/messages/trash"},
      {"ombrix.db.messages.set-star", 1, "GET", "/api/ombrix/db/messages/set-star"},
      {"ombrix.db.messages.set-read", 1, "POST", "/api/ombrix/db/messages/set-read"},
      {"system.config.usb", 1, "GET", "/api/system/config/usb"},
      {"oauth.uersinfo", 1, "GET", "/oauth/uersinfo"},
      {"oauth.token", 1, "GET", "/oauth/token"},
      {"oauth.userinfo", 0, nullptr, nullptr},
      {"Wallets.list", 0, nullptr, nullptr},
      {"wallets.list ", 0, nullptr, nullptr},
      {"wallets", 0, nullptr, nullptr},
      {"", 0, nullptr, nullptr},
  };
  // The rows that must not be found differ from real ops by a capital, a trailing space or a
  // missing part, which rules out prefix matching and trimming.
  for (const auto& c : cases) {
    const char* method = "unset";
    const char* path = "unset";
    EXPECT_EQ(rest_route_lookup(c.op, &method, &path), c.found) << c.op;
    if (c.found) {
      EXPECT_STREQ(method, c.method) << c.op;
      EXPECT_STREQ(path, c.path) << c.op;
    } else {
      // A failed lookup must leave the caller's outputs alone, so the marker has to survive.
      EXPECT_STREQ(method, "unset") << c.op;
    }
  }
  EXPECT_EQ(rest_route_lookup(nullptr, nullptr, nullptr), 0);
}

TEST(RestTransport, InitClearsAndBoundsTheRecord) {
  RestTransportHooks hooks{};
  rest_transport_init(&hooks, nullptr, 8080, nullptr);
  const RestTransport* t = rest_transport_record();
  EXPECT_STREQ(t->host, "127.0.0.1");
  EXPECT_STREQ(t->token, "");
  EXPECT_EQ(t->port, 8080);
  EXPECT_EQ(hooks.record, t);
  EXPECT_EQ(hooks.call, rest_transport_call);
  EXPECT_EQ(hooks.set_value, rest_transport_set_value);
  EXPECT_EQ(hooks.download, rest_transport_download);

  EXPECT_EQ(hooks.set_value(hooks.record, nullptr, 99), CORE_CODE_DONE);
  EXPECT_EQ(t->value, 99u);
  // A null record is accepted and still answers CORE_CODE_DONE.
  EXPECT_EQ(rest_transport_set_value(nullptr, nullptr, 5), CORE_CODE_DONE);

  // Both texts exceed the 127 characters a field can hold, so each one has to be cut.
  std::string host(200, 'h');
  std::string token(130, 't');
  // With no hook table the record must still be refilled. The pointer t from the first init stays
  // usable because there is only one record.
  rest_transport_init(nullptr, host.c_str(), 9, token.c_str());
  EXPECT_EQ(std::string(t->host), host.substr(0, 127));
  EXPECT_EQ(std::string(t->token), token.substr(0, 127));
  EXPECT_EQ(t->value, 0u);  // each init starts from a cleared record
}

TEST(RestTransport, CallsAnswerUnavailableForKnownOpsAndNotFoundOtherwise) {
  RestTransportHooks hooks{};
  rest_transport_init(&hooks, "127.0.0.1", 1, "secret");
  ByteArena* arena = arena_create(4096);
  ASSERT_NE(arena, nullptr);
  const char* reply = "stale";
  size_t length = 17;
  EXPECT_EQ(hooks.call(hooks.record, "wallets.list", nullptr, arena, &reply, &length), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(length, 0u);
  // The arena is passed in but must stay unused, as no reply is built.
  EXPECT_EQ(arena->used, 0u);
  reply = "stale";
  // One extra letter turns a known op into an unknown one. The reply is not checked here, since
  // the not-found path does not touch it.
  EXPECT_EQ(hooks.call(hooks.record, "wallets.lists", nullptr, arena, &reply, &length), CORE_CODE_NOT_FOUND);
  // A null op must be turned down without the null outputs being written through.
  EXPECT_EQ(hooks.call(hooks.record, nullptr, nullptr, arena, nullptr, nullptr), CORE_CODE_NOT_FOUND);
  EXPECT_EQ(hooks.call(hooks.record, "kaldu.version", nullptr, arena, nullptr, nullptr), CORE_CODE_UNAVAILABLE);
  arena_destroy(arena);
}

TEST(RestTransport, DownloadNeedsADestinationAndWritesNothing) {
  TestDir dir;
  std::string destination = dir.path() + "/saved.bin";
  RestTransportHooks hooks{};
  rest_transport_init(&hooks, nullptr, 0, nullptr);
  const char* reply = "stale";
  // The op is known, so the not-found answer comes from the missing destination alone. The reply
  // must be cleared even so.
  EXPECT_EQ(hooks.download(hooks.record, "ombrix.db.attachments.get", "path:id=1", nullptr, nullptr, nullptr,
                           nullptr, &reply),
            CORE_CODE_NOT_FOUND);
  EXPECT_EQ(reply, nullptr);
  reply = "stale";
  EXPECT_EQ(hooks.download(hooks.record, "ombrix.db.attachments.get", "path:id=1", destination.c_str(), nullptr,
                           nullptr, nullptr, &reply),
            CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(reply, nullptr);
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_EQ(hooks.download(hooks.record, "no.such.op", nullptr, destination.c_str(), nullptr, nullptr, nullptr,
                           nullptr),
            CORE_CODE_NOT_FOUND);
  EXPECT_EQ(hooks.download(hooks.record, nullptr, nullptr, destination.c_str(), nullptr, nullptr, nullptr, nullptr),
            CORE_CODE_NOT_FOUND);
  // Checks the whole directory, so a temporary file under some other name would be caught too.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(RestTransport, NullHooksEmptyTheReplyAndAnswerUnavailable) {
  RestTransportHooks hooks{};
  null_rest_client_init(&hooks);
  EXPECT_EQ(hooks.record, nullptr);
  const char* reply = "stale";
  size_t length = 3;
  // "anything" is not in the route table, yet the answer is CORE_CODE_UNAVAILABLE: these hooks do
  // not look names up.
  EXPECT_EQ(hooks.call(nullptr, "anything", nullptr, nullptr, &reply, &length), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(hooks.call(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), CORE_CODE_UNAVAILABLE);
  reply = "stale";
  EXPECT_EQ(hooks.download(nullptr, "x", nullptr, nullptr, nullptr, nullptr, nullptr, &reply), CORE_CODE_UNAVAILABLE);
  EXPECT_EQ(reply, nullptr);
  // There is nothing to compare; the test passes if the null table is not written through.
  null_rest_client_init(nullptr);
}

TEST(RestEncode, PercentEncodesAllButTheUnreservedBytes) {
  const ConvertCase cases[] = {
      {"a b", "a%20b"},
      {"~-._AZaz09", "~-._AZaz09"},
      {"\xC3\xA9", "%C3%A9"},
      {"a&b=c/d?e+f%", "a%26b%3Dc%2Fd%3Fe%2Bf%25"},
      {"", ""},
  };
  // Among the cases, the two bytes of "\xC3\xA9" come out as two escapes, showing that encoding
  // works on bytes and not on characters.
  expect_converts(url_encode_value, cases);
  char buffer[8] = "x";
  EXPECT_EQ(url_encode_value("a", nullptr, 4), 0);
  EXPECT_EQ(url_encode_value("a", buffer, 0), 0);
}

TEST(RestEncode, StopsWhenAPieceAndTheTerminatorDoNotFit) {
  // Four bytes hold exactly three plain characters or one escape, plus the terminator.
  char buffer[4];
  size_t at = 0;
  EXPECT_EQ(url_percent_encode(buffer, sizeof buffer, &at, "abc", 3), 1);
  EXPECT_EQ(at, 3u);
  EXPECT_STREQ(buffer, "abc");
  at = 0;
  EXPECT_EQ(url_percent_encode(buffer, sizeof buffer, &at, "abcd", 4), 0);
  EXPECT_EQ(at, 3u);  // what fitted stays
  at = 0;
  EXPECT_EQ(url_percent_encode(buffer, 3, &at, " ", 1), 0);  // "%20" and a terminator need 4 bytes
  EXPECT_EQ(at, 0u);
  at = 0;
  EXPECT_EQ(url_percent_encode(buffer, sizeof buffer, &at, " ", 1), 1);
  EXPECT_STREQ(buffer, "%20");
  // A 255-byte value always fits the 768-byte value buffer.
  std::string worst(255, '\xFF');
  char big[REST_QUERY_VALUE_SIZE];
  EXPECT_EQ(url_encode_value(worst.c_str(), big, sizeof big), 1);
  // Every byte becomes three characters, and 255 * 3 = 765; the terminator makes 766, within the
  // 768 available.
  EXPECT_EQ(std::strlen(big), 765u);
}

TEST(RestEncode, QueryFieldAppendSeparatesPairsAfterThePrefix) {
  char text[64] = "query:";
  query_field_append(text, sizeof text, "query", "a b");
  EXPECT_STREQ(text, "query:query=a%20b");
  query_field_append(text, sizeof text, "limit", "10");
  EXPECT_STREQ(text, "query:query=a%20b&limit=10");
  // A null value still adds the name and "=", so the field is present but empty.
  query_field_append(text, sizeof text, "empty", nullptr);
  EXPECT_STREQ(text, "query:query=a%20b&limit=10&empty=");
  char small[16] = "query:";
  query_field_append(small, sizeof small, "wallet_path", "/x/y");
  // 16 bytes leave 15 characters: 6 for "query:" and 9 for "wallet_pa". The value is never
  // reached.
  EXPECT_STREQ(small, "query:wallet_pa");  // cut at the capacity
}

TEST(RestEncode, JsonObjectToQueryKeepsFlatMembersInOrder) {
  const ConvertCase cases[] = {
      {R"({"name":"a b","count":12,"list":[1,[2],{"x":3}],"ok":true})", "name=a%20b&count=12&ok=true"},
      {R"(  {"path":"C:\\dir\"x", "n" : null})", "path=C%3A%5C%5Cdir%5C%22x&n=null"},
      {R"({"nested":{"a":{"b":1}},"after":"z"})", "after=z"},
      {"no object here", ""},
      {"{}", ""},
      {R"({"a":1 "b":2})", "a=1&b=2"},
      {R"({"a":1; "b":2})", "a=1%3B&b=2"},
  };
  // The cases cover dropped containers in first and middle position, escapes kept as written,
  // members with no comma between them, and a bare value that runs on to the next blank, which is
  // why "1;" gives "1%3B".
  expect_converts(json_object_to_query, cases);
  char buffer[8] = "x";
  // Seven letters of "long_name" fill the 8-byte buffer up to the terminator's place, so the
  // eighth is refused and the whole conversion reports 0.
  EXPECT_EQ(json_object_to_query(R"({"long_name":"value"})", buffer, sizeof buffer), 0);
}

}  // namespace
