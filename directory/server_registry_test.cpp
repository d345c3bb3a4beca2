/*
 * Runs the registry's operations (add, edit, test, select, remove and import) against a real
 * database file, with host names answered by a fake resolver. Most changes name a request id,
 * which makes a retry harmless, and the row revision the caller last saw, which catches a stale
 * view; each step of a test therefore uses the revision the step before left. Refusals are checked
 * by comparing snapshot() texts taken before and after. The tests of host, port and address lookup
 * use no fixture and so no database.
 */
#include "directory/server_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/mail_address.h"
#include "directory/registry_test_support.h"

namespace {

using registry_test::Peek;

// Host names of the tests never reach a real resolver.
int fake_resolver(const char* host, char* out, size_t size) {
  // Returns 0 with an address in `out`, 1 for an unknown name and 2 for a name without a usable
  // address. The registry turns 1 into "Could not look up" and 2 into "did not resolve to a usable
  // address", so the two codes must stay apart.
  const std::string h = host;
  const char* answer = nullptr;
  if (h == "localhost" || h == "127.0.0.1") answer = "127.0.0.1";
  if (h == "alpha.test") answer = "127.0.0.2";
  if (h == "beta.test") answer = "127.0.0.3";
  if (h == "v6only.test") return 2;
  if (!answer) return 1;
  snprintf(out, size, "%s", answer);
  return 0;
}

// A refused registry request and the answer it must get.
template <typename Request>
struct RefusalCase {
  Request request;
  CoreResult code;
  uint32_t reason;
  const char* message;
};

// Runs every case through `call(case, out, outcome)` and checks its answer
// and the outcome's reason and message.
template <typename Request, size_t N, typename Call>
void expect_refusals(const RefusalCase<Request> (&cases)[N], Call call) {
  for (const RefusalCase<Request>& c : cases) {
    SCOPED_TRACE(c.message);
    RegistryServer out;
    RegistryOutcome outcome;
    // The callable gets the whole case and not just the request, so it can check more than the
    // shared fields, as the add test does with `retryable`.
    EXPECT_EQ(call(c, &out, &outcome), c.code);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_STREQ(outcome.message, c.message);
  }
}

class Registry : public registry_test::RegistryTest {
 protected:
  // The resolver goes in before the registry is opened, so nothing done with the open registry can
  // look up a name through the system.
  void SetUp() override {
    RegistryTest::SetUp();
    registry_test_set_resolver(fake_resolver);
    open_registry();
  }
  // The resolver is set through a free function and would outlast the fixture, so it is taken out
  // again; the lookup test without a fixture needs the system's own.
  void TearDown() override {
    registry_test_set_resolver(nullptr);
    RegistryTest::TearDown();
  }

  // Adds a server that is expected to be accepted and returns the stored row. Callers take the id
  // and the revision for their next request from it.
  RegistryServer add(const char* request_id, const char* address, const char* host, uint16_t port,
                     bool selected = false) {
    RegistryAddRequest r{request_id, address, host, port, static_cast<uint8_t>(selected)};
    RegistryServer server;
    RegistryOutcome outcome;
    EXPECT_EQ(registry_add_server(&r, &server, &outcome), RESULT_SUCCESS) << outcome.message;
    return server;
  }
  RegistryServer get(int64_t id) {
    RegistryServer server;
    RegistryOutcome outcome;
    EXPECT_EQ(registry_get_server(id, &server, &outcome), RESULT_SUCCESS) << outcome.message;
    return server;
  }
  // Puts three tables into one text: the servers, the counters in registry_meta and the request
  // journal. Fixed ordering makes equal content give equal text, so a single comparison shows that
  // no row, revision, next id or journal entry changed.
  std::string snapshot() {
    Peek p(db_path_);
    return p.dump("SELECT * FROM servers ORDER BY server_id") + "--\n" +
           p.dump("SELECT * FROM registry_meta ORDER BY key") + "--\n" +
           p.dump("SELECT request_id,operation,outcome,server_id,revision FROM registry_requests ORDER BY 1");
  }
  // A successful test (state 2) so that removal retires the row.
  void pass_test(const RegistryServer& server) {
    // Uses the revision of the row passed in, which must be current. Storing the result raises
    // that revision, so the caller has to read the row again before its next change.
    RegistryTestRequest t{static_cast<uint64_t>(server.server_id), static_cast<uint64_t>(server.revision), 0, 0};
    RegistryServer out;
    RegistryOutcome outcome;
    // A lambda without captures converts to a plain function pointer, so the context argument can
    // stay null.
    auto ok = [](void*, const ServerEndpoint*, uint32_t, RegistryTestResult* r) { r->connection_state = 2; };
    ASSERT_EQ(registry_record_test_result(&t, &out, nullptr, &outcome, ok, nullptr), RESULT_SUCCESS);
  }
};

// ---- input checks --------------------------------------------------------

// A check's answer: success without `message`; else a refusal naming the
// reason, the field and the message.
void expect_check(CoreResult rc, const RegistryOutcome& outcome, const char* message, uint32_t reason, uint32_t field) {
  // On success the outcome is not looked at, so callers need not prepare it for accepted input.
  if (!message) {
    EXPECT_EQ(rc, RESULT_SUCCESS);
    return;
  }
  EXPECT_EQ(rc, RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, reason);
  EXPECT_EQ(outcome.field, field);
  EXPECT_STREQ(outcome.message, message);
}

TEST(RegistryChecks, HostsAndPortTexts) {
  struct HostCase {
    const char* host;
    const char* message;  // null: accepted
  };
  // 128 characters is one over the limit; the 127 that just fit are tried after the loop.
  const std::string long_host(128, 'a');
  // Colons pass so that IPv6 addresses can be entered. \xc3\xa9 is an accented letter in UTF-8,
  // which shows that letters outside ASCII are refused just like the underscore and the space.
  const HostCase hosts[] = {
      {"mail.example.org", nullptr},
      {"127.0.0.1:", nullptr},  // an IPv4 address followed by a colon passes the character check
      {"fe80::1", nullptr},
      {"", "A hostname or IP address is required."},
      {nullptr, "A hostname or IP address is required."},
      {long_host.c_str(), "Host is too long (limit 127 characters)."},
      {"under_score.example", "Host contains an invalid character."},
      {"space host", "Host contains an invalid character."},
      {"h\xc3\xa9te", "Host contains an invalid character."},
  };
  for (const HostCase& c : hosts) {
    SCOPED_TRACE(c.host ? c.host : "(null)");
    RegistryOutcome outcome;
    registry_outcome_clear(&outcome);
    CoreResult rc = registry_check_host(c.host, &outcome);
    expect_check(rc, outcome, c.message, REGISTRY_REASON_HOST_INVALID, REGISTRY_FIELD_HOST);
  }
  // The outcome pointer may be null when the caller only wants the result code.
  EXPECT_EQ(registry_check_host(std::string(127, 'a').c_str(), nullptr), RESULT_SUCCESS);

  // `value` is what the port variable must hold afterwards, on refusal too, where it is 0.
  struct PortCase {
    const char* text;
    uint16_t value;
    const char* message;
  };
  // The kind of fault picks the message. Text with anything but digits is "not a whole number",
  // even -1 and a trailing space, while pure digits outside 1 to 65535 get the range message. The
  // long row of nines is more than 64 bits can hold, so it must not wrap round into a port that
  // looks valid. Leading zeros are plain decimal: 007 is 7.
  const PortCase ports[] = {
      {"1", 1, nullptr},
      {"65535", 65535, nullptr},
      {"007", 7, nullptr},
      {"", 0, "A port is required (1-65535). There is no default."},
      {nullptr, 0, "A port is required (1-65535). There is no default."},
      {"0", 0, "Port must be between 1 and 65535."},
      {"65536", 0, "Port must be between 1 and 65535."},
      {"99999999999999999999", 0, "Port must be between 1 and 65535."},
      {"+80", 0, "Port must be a whole number between 1 and 65535."},
      {"80 ", 0, "Port must be a whole number between 1 and 65535."},
      {"-1", 0, "Port must be a whole number between 1 and 65535."},
  };
  for (const PortCase& c : ports) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    RegistryOutcome outcome;
    // 123 is neither 0 nor a value in the table, so a check that left the port untouched would be
    // noticed.
    uint16_t port = 123;
    CoreResult rc = registry_check_port(c.text, &port, &outcome);
    EXPECT_EQ(port, c.value);
    expect_check(rc, outcome, c.message, REGISTRY_REASON_PORT_INVALID, REGISTRY_FIELD_PORT);
  }
}

TEST(RegistryResolve, NumericAddressesWithTheSystemResolver) {
  char address[64];
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  // Numeric addresses need no name server, so the test gives the same answer on a machine without
  // a network.
  ASSERT_EQ(registry_resolve_host("127.0.0.7", 80, address, sizeof address, &outcome), RESULT_SUCCESS);
  EXPECT_STREQ(address, "127.0.0.7");
  // An IPv6 address passes the character check of registry_check_host but fails here: the lookup
  // yields IPv4 addresses only.
  EXPECT_EQ(registry_resolve_host("::1", 80, address, sizeof address, &outcome), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(outcome.message, "Could not look up '::1'. Check the address and try again.");
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_HOST_UNRESOLVED);
  EXPECT_EQ(outcome.retryable, 1);
  char tiny[8];
  EXPECT_EQ(registry_resolve_host("127.0.0.7", 80, tiny, sizeof tiny, &outcome), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(outcome.message, "Resolved address for '127.0.0.7' is too long to store.");
}

// ---- add -----------------------------------------------------------------

TEST_F(Registry, AddDuplicateAndRetry) {
  RegistryServer first = add("req-1", "1.44@kilo", "localhost", 7000, true);
  EXPECT_EQ(first.server_id, 1);
  EXPECT_EQ(first.revision, 1);
  EXPECT_EQ(first.selected_for_upload, 1);
  EXPECT_EQ(first.source, static_cast<int32_t>(ENDPOINT_SOURCE_USER));
  EXPECT_STREQ(first.endpoint.address, "1.44@kilo");
  EXPECT_STREQ(first.endpoint.literal, "127.0.0.1");
  EXPECT_GT(first.resolved_at, 0);
  // This counter covers the whole registry, while first.revision belongs to one row; both are 1
  // only because this is the first change.
  EXPECT_EQ(registry_revision_get(), 1);
  const std::string after_first = snapshot();

  RegistryAddRequest again{"req-2", "1.44.2", "localhost", 7000, 1};  // same mailbox, numeric form
  RegistryServer out;
  RegistryOutcome outcome;
  EXPECT_EQ(registry_add_server(&again, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_DUPLICATE);
  EXPECT_EQ(outcome.field, REGISTRY_FIELD_HOST);
  // For a duplicate, `value` carries the id of the server already listed, here 1.
  EXPECT_EQ(outcome.value, 1u);
  EXPECT_STREQ(outcome.message, "That server is already in your list.");

  // The same id with the same content is a retry: it gets the stored row back and not the
  // duplicate refusal that req-2 got for the same endpoint.
  RegistryAddRequest retry{"req-1", "1.44@kilo", "localhost", 7000, 1};
  ASSERT_EQ(registry_add_server(&retry, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(out.server_id, 1);

  // Only the host differs from the first use of req-1. That is enough to make it a different
  // request, so the id is refused and the first answer is not repeated.
  RegistryAddRequest reused{"req-1", "1.44@kilo", "alpha.test", 7000, 1};
  EXPECT_EQ(registry_add_server(&reused, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_DUPLICATE);
  EXPECT_STREQ(outcome.message, "That request id was already used for a different request.");
  // Covers the refused duplicate, the retry and the reused id together: none added a row, raised a
  // revision or left a journal entry for req-2.
  EXPECT_EQ(snapshot(), after_first);

  // Hosted servers may carry any class, epic included.
  RegistryServer epic = add("req-3", "1.2.3@epic", "alpha.test", 7001);
  // The first identity byte is the place of the class in bit, byte, kilo, mega, giga, epic counted
  // from 0, so epic is 5.
  EXPECT_EQ(epic.endpoint.identity[0], 5);
  EXPECT_STREQ(epic.endpoint.literal, "127.0.0.2");
}

TEST_F(Registry, AddRefusalsChangeNothing) {
  const std::string before = snapshot();
  using Case = RefusalCase<RegistryAddRequest>;
  // The request holds only a pointer to the text, so the string must outlive the table of cases.
  const std::string long_id(64, 'r');
  // Apart from its one fault each request is complete, so the answer can only come from that
  // fault. A port of 0 counts as missing and gets the "required" message, not the range one.
  const Case cases[] = {
      {{"", "1@bit", "localhost", 7000, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_BAD_REQUEST,
       "A request id is required to make this operation safe to retry."},
      {{long_id.c_str(), "1@bit", "localhost", 7000, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_BAD_REQUEST,
       "A request id is required to make this operation safe to retry."},
      {{"r", "1@bit", "localhost", 0, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_PORT_INVALID,
       "A port is required (1-65535). There is no default."},
      {{"r", "1@bit", "bad_host", 7000, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_HOST_INVALID,
       "Host contains an invalid character."},
      {{"r", "1.2@tera", "localhost", 7000, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_BAD_REQUEST,
       "Denomination after '@' must be bit, byte, kilo, mega, giga or epic"},
      {{"r", "1@bit", "unknown.test", 7000, 0},
       RESULT_NETWORK_ERROR,
       REGISTRY_REASON_HOST_UNRESOLVED,
       "Could not look up 'unknown.test'. Check the address and try again."},
      {{"r", "1@bit", "v6only.test", 7000, 0},
       RESULT_NETWORK_ERROR,
       REGISTRY_REASON_HOST_UNRESOLVED,
       "'v6only.test' did not resolve to a usable address."},
  };
  expect_refusals(cases, [](const Case& c, RegistryServer* out, RegistryOutcome* outcome) {
    const CoreResult rc = registry_add_server(&c.request, out, outcome);
    // Only a failed lookup is worth sending again unchanged; the other refusals need a corrected
    // request.
    EXPECT_EQ(outcome->retryable, c.reason == REGISTRY_REASON_HOST_UNRESOLVED ? 1 : 0);
    return rc;
  });
  EXPECT_EQ(snapshot(), before);
  // A failure is never journalled: the id is free for the corrected request.
  add("r", "1@bit", "localhost", 7000);
}

TEST_F(Registry, ClosedRegistryAnswersNotOpen) {
  registry_close();
  RegistryAddRequest r{"r", "1@bit", "localhost", 7000, 0};
  RegistryServer out;
  RegistryOutcome outcome;
  EXPECT_EQ(registry_add_server(&r, &out, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
  EXPECT_STREQ(outcome.message, "The server registry is not open.");
  RegistryRemoveRequest remove{"x", 1, 1, 0, 1};
  EXPECT_EQ(registry_remove_server(&remove, nullptr, nullptr, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
  // A null request is refused before the registry's state is looked at: the code is INVALID_PARAM
  // although the registry is closed, and the message is empty.
  EXPECT_EQ(registry_add_server(nullptr, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_STREQ(outcome.message, "");
}

// ---- edit ----------------------------------------------------------------

TEST_F(Registry, EditPortKeepsResolutionAndHostResolvesAgain) {
  RegistryServer s = add("a", "1.44@kilo", "localhost", 7000);
  {
    // Plants values by SQL that no edit would produce, so it shows afterwards whether the edit
    // kept them or replaced them. The row's revision stays at 1.
    RegistryLock lock;
    RegistryStatement st(
        "UPDATE servers SET resolved_at=111,reported_present=3,reported_upload_bps=9 "
        "WHERE server_id=1");
    ASSERT_TRUE(st.step_done());
  }
  // After the request id, the server id and the expected revision come pairs of flag and value for
  // host, port and address. Only a pair whose flag is 1 is applied, so here the port changes and
  // the null host and address are ignored.
  RegistryEditRequest port_only{"e1", 1, 1, 0, nullptr, 1, 7100, 0, nullptr, 0, 0};
  RegistryServer out;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_edit_server(&port_only, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(out.endpoint.port, 7100);
  // The planted 111 survives: a new port does not alter what the host name resolves to, so no
  // lookup is made.
  EXPECT_EQ(out.resolved_at, 111);
  EXPECT_STREQ(out.endpoint.literal, "127.0.0.1");
  EXPECT_EQ(out.revision, 2);
  EXPECT_EQ(out.reported_present, 0);  // every edit clears the directory report
  EXPECT_EQ(out.reported_upload_bps, 0);

  RegistryEditRequest host{"e2", 1, 2, 1, "alpha.test", 0, 0, 0, nullptr, 0, 0};
  ASSERT_EQ(registry_edit_server(&host, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_STREQ(out.endpoint.host, "alpha.test");
  EXPECT_STREQ(out.endpoint.literal, "127.0.0.2");
  // The new host was looked up again, so the current time replaces the planted 111 along with the
  // new literal.
  EXPECT_GT(out.resolved_at, 111);

  // The address of an unselected server changes its identity.
  RegistryEditRequest address{"", 1, 3, 0, nullptr, 0, 0, 1, "2.3@mega", 0, 0};
  // The empty request id is accepted by an edit, unlike by an add; an id that is too long is still
  // refused, as the refusal test shows. The expected revision is 3 because the two edits before
  // each raised it by one.
  ASSERT_EQ(registry_edit_server(&address, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_STREQ(out.endpoint.address, "2.3@mega");
  EXPECT_EQ(out.endpoint.identity[0], 3);
  EXPECT_STREQ(out.endpoint.host, "alpha.test");
  (void)s;
}

TEST_F(Registry, EditRefusals) {
  // Selected for uploads, which is what makes the address change in the first case a conflict.
  add("a", "1.44@kilo", "localhost", 7000, true);
  // Server 2 has to be a network node. It goes in through an import, because adding a server asks
  // for an Ombrix address, which a node does not have.
  ServerEndpoint node;
  endpoint_init_node(&node, 4, "127.0.0.1", 50004);
  EndpointKeyRef ref;
  ASSERT_EQ(endpoint_key_ref(&node, 0, 0, &ref), RESULT_SUCCESS);
  RegistryServer imported;
  RegistryOutcome imported_outcome;
  ASSERT_EQ(registry_import_server(ref.bytes, "127.0.0.1", 50004, &imported, &imported_outcome), RESULT_SUCCESS);
  ASSERT_EQ(imported.server_id, 2);
  const std::string long_id(64, 'e');
  const std::string before = snapshot();
  using Case = RefusalCase<RegistryEditRequest>;
  // Server 1 stands at revision 1, so naming 7 is a stale view, and id 9 was never handed out.
  // Those two get different codes: BUSY asks the user to look again, NOT_FOUND says the row is
  // gone.
  const Case cases[] = {
      {{"e", 1, 1, 0, nullptr, 0, 0, 1, "2@bit", 0, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_CONFLICT,
       "This server is selected for uploads. Deselect it before changing its Ombrix address: a different address "
       "is a different provider."},
      {{"e", 1, 7, 1, "alpha.test", 0, 0, 0, nullptr, 0, 0},
       RESULT_BUSY,
       REGISTRY_REASON_CHANGED,
       "This server was changed elsewhere. Review it and try again."},
      {{"e", 9, 1, 1, "alpha.test", 0, 0, 0, nullptr, 0, 0},
       RESULT_NOT_FOUND,
       REGISTRY_REASON_NOT_LISTED,
       "That server is no longer in your list."},
      {{"e", 1, 1, 1, "nowhere.test", 0, 0, 0, nullptr, 0, 0},
       RESULT_NETWORK_ERROR,
       REGISTRY_REASON_HOST_UNRESOLVED,
       "Could not look up 'nowhere.test'. Check the address and try again."},
      {{"e", 1, 1, 0, nullptr, 1, 0, 0, nullptr, 0, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_PORT_INVALID,
       "A port is required (1-65535). There is no default."},
      {{"e", 2, 1, 0, nullptr, 0, 0, 1, "2@bit", 0, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_UNSUPPORTED_ENDPOINT,
       "A network node has no Ombrix address to change."},
      {{long_id.c_str(), 1, 1, 0, nullptr, 1, 7001, 0, nullptr, 0, 0},
       RESULT_INVALID_PARAM,
       REGISTRY_REASON_BAD_REQUEST,
       "A request id is required to make this operation safe to retry."},
  };
  expect_refusals(cases, [](const Case& c, RegistryServer* out, RegistryOutcome* outcome) {
    return registry_edit_server(&c.request, out, outcome);
  });
  EXPECT_EQ(snapshot(), before);
}

TEST_F(Registry, EditRetryAnswersTheFirstResultAndAReusedIdRollsBack) {
  add("a", "1.44@kilo", "localhost", 7000);
  RegistryEditRequest edit{"edit-1", 1, 1, 1, "alpha.test", 0, 0, 0, nullptr, 0, 0};
  RegistryServer first, again;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_edit_server(&edit, &first, &outcome), RESULT_SUCCESS) << outcome.message;
  const std::string after = snapshot();
  // The retry still names revision 1 although the row is now at 2. It succeeds because the journal
  // is consulted before the revision is compared; the other way round, each retry would be refused
  // as stale.
  ASSERT_EQ(registry_edit_server(&edit, &again, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(again.revision, first.revision);
  EXPECT_EQ(snapshot(), after);

  // The same id for another change: the row update is rolled back.
  RegistryEditRequest other{"edit-1", 1, 2, 0, nullptr, 1, 7999, 0, nullptr, 0, 0};
  // The expected revision 2 is right, so it is not the revision check that stops this request. It
  // fails with a storage error, where an add that reuses an id is refused as a duplicate.
  EXPECT_EQ(registry_edit_server(&other, &again, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_STORAGE);
  EXPECT_STREQ(outcome.message, "The change could not be saved.");
  EXPECT_EQ(snapshot(), after);
  // The port is still the original 7000, not the 7999 of the refused edit.
  EXPECT_EQ(get(1).endpoint.port, 7000);
}

// ---- connection test -----------------------------------------------------

TEST_F(Registry, TestResultsFillAndKeepTheLastSuccess) {
  add("a", "1.44@kilo", "localhost", 7000);
  // Passed to the tester through its context pointer: state, code and message are what it reports,
  // and seen_parameter brings back the parameter it was called with.
  struct Tester {
    uint32_t state;
    uint32_t code;
    const char* message;
    uint32_t seen_parameter;
  };
  auto run = [](void* context, const ServerEndpoint* e, uint32_t parameter, RegistryTestResult* r) {
    Tester* t = static_cast<Tester*>(context);
    t->seen_parameter = parameter;
    // Runs inside the tester, so it proves that the new address was in place before the connection
    // was tried and not only stored afterwards.
    EXPECT_STREQ(e->literal, "127.0.0.2");
    r->connection_state = t->state;
    r->error_code = t->code;
    snprintf(r->message, sizeof r->message, "%s", t->message);
  };
  // Re-resolve into a new literal, then a passing test.
  {
    RegistryLock lock;
    RegistryStatement st("UPDATE servers SET host='alpha.test' WHERE server_id=1");
    ASSERT_TRUE(st.step_done());
  }
  Tester pass{2, 0, "ok", 0};
  // The fields are the server id, the expected revision, whether to resolve the host again, and a
  // parameter handed through to the tester.
  RegistryTestRequest request{1, 1, 1, 42};
  RegistryServer out;
  RegistryTestResult result;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_record_test_result(&request, &out, &result, &outcome, run, &pass), RESULT_SUCCESS);
  EXPECT_EQ(pass.seen_parameter, 42u);
  EXPECT_EQ(out.connection_state, 2);
  EXPECT_EQ(out.has_last_success, 1);
  EXPECT_GT(out.last_success_at, 0);
  EXPECT_STREQ(out.endpoint.literal, "127.0.0.2");
  // The last success keeps its own copy of host, port and literal, so it still tells what worked
  // after the endpoint itself changes.
  EXPECT_STREQ(out.last_success.literal, "127.0.0.2");
  EXPECT_STREQ(out.last_success.host, "alpha.test");
  EXPECT_EQ(out.last_success.port, 7000);
  const int64_t success_at = out.last_success_at;

  // A failing test keeps the last success.
  Tester fail{4, 3, "refused", 0};
  // The stored result raised the revision to 2. The lookup flag is 0 this time, so the tester gets
  // the literal already in the row.
  request = {1, 2, 0, 0};
  ASSERT_EQ(registry_record_test_result(&request, &out, &result, &outcome, run, &fail), RESULT_SUCCESS);
  EXPECT_EQ(out.connection_state, 4);
  EXPECT_EQ(out.last_error_code, 3);
  EXPECT_STREQ(out.last_error_message, "refused");
  EXPECT_EQ(out.has_last_success, 1);
  EXPECT_EQ(out.last_success_at, success_at);
  EXPECT_STREQ(out.last_success.literal, "127.0.0.2");

  // A host that no longer resolves is stored as state 3 without testing.
  {
    RegistryLock lock;
    RegistryStatement st("UPDATE servers SET host='gone.test' WHERE server_id=1");
    ASSERT_TRUE(st.step_done());
  }
  request = {1, 3, 1, 0};
  // The call succeeds because the failed lookup is itself a result worth storing. The tester would
  // have reported state 4, so the unresolved state shows that it was not run.
  ASSERT_EQ(registry_record_test_result(&request, &out, &result, &outcome, run, &fail), RESULT_SUCCESS);
  EXPECT_EQ(out.connection_state, REGISTRY_CONNECTION_UNRESOLVED);
  EXPECT_EQ(out.last_error_code, 5);
  EXPECT_STREQ(out.last_error_message, "Could not look up 'gone.test'. Check the address and try again.");
  // The old literal stays in place when a lookup fails, so the row does not lose the last address
  // it had.
  EXPECT_STREQ(out.endpoint.literal, "127.0.0.2");

  // Three stored results, the failed ones included, have taken the revision from 1 to 4.
  request = {1, 4, 0, 0};
  ASSERT_EQ(registry_test_without_tester(&request, &out, &result, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(result.connection_state, 0u);
  EXPECT_EQ(result.error_code, 11u);
  EXPECT_STREQ(out.last_error_message, "Connection testing is not available in this build.");
}

TEST_F(Registry, ATestOverlappingAnEditIsNotStored) {
  add("a", "1.44@kilo", "localhost", 7000);
  // The tester edits the very server under test, moving the port from 7000 to 7200 and the
  // revision from 1 to 2 before the result can be written. This also needs the registry to accept
  // other calls while a tester runs.
  auto editing_tester = [](void*, const ServerEndpoint*, uint32_t, RegistryTestResult* r) {
    RegistryEditRequest edit{"", 1, 1, 0, nullptr, 1, 7200, 0, nullptr, 0, 0};
    RegistryServer out;
    RegistryOutcome outcome;
    EXPECT_EQ(registry_edit_server(&edit, &out, &outcome), RESULT_SUCCESS) << outcome.message;
    // Reports a pass on purpose: if the result were stored after all, has_last_success would be 1
    // below.
    r->connection_state = 2;
  };
  RegistryTestRequest request{1, 1, 0, 0};
  RegistryServer out;
  RegistryOutcome outcome;
  // The result belongs to port 7000, which the row no longer has. Storing it would credit the new
  // port with a success that was never tried.
  EXPECT_EQ(registry_record_test_result(&request, &out, nullptr, &outcome, editing_tester, nullptr), RESULT_BUSY);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_CHANGED);
  EXPECT_STREQ(outcome.message, "This server was changed while it was being tested.");
  RegistryServer now = get(1);
  EXPECT_EQ(now.endpoint.port, 7200);
  EXPECT_EQ(now.has_last_success, 0);
}

// ---- selection -----------------------------------------------------------

TEST_F(Registry, SelectionNeedsAnAddressAndDeselectionAnAcknowledgement) {
  add("a", "1.44@kilo", "localhost", 7000);
  {
    // Empties the resolved address by SQL, as no operation used here would do so; the revision
    // stays 1.
    RegistryLock lock;
    RegistryStatement st("UPDATE servers SET literal='' WHERE server_id=1");
    ASSERT_TRUE(st.step_done());
  }
  RegistrySelectRequest select{"s1", 1, 1, 1};
  RegistryServer out;
  RegistryOutcome outcome;
  EXPECT_EQ(registry_select_upload(&select, &out, nullptr, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_HOST_UNRESOLVED);
  EXPECT_STREQ(outcome.message, "This server has no resolved address yet. Test it first.");

  RegistryTestRequest t{1, 1, 1, 0};
  ASSERT_EQ(registry_test_without_tester(&t, &out, nullptr, &outcome), RESULT_SUCCESS);  // resolves again
  // The same request goes out again with only the revision changed. Its id s1 is still free,
  // because a refused selection leaves no entry in the journal.
  select.expected_revision = 2;
  ASSERT_EQ(registry_select_upload(&select, &out, nullptr, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(out.selected_for_upload, 1);
  EXPECT_EQ(out.revision, 3);
  // A retry answers the same row without a new revision.
  const int64_t revision = registry_revision_get();
  ASSERT_EQ(registry_select_upload(&select, &out, nullptr, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(registry_revision_get(), revision);

  RegistrySelectRequest deselect{"s2", 1, 3, 0};
  RemovalAssessment assessment;
  // The second argument is the placement revision the user reviewed and the third says whether the
  // warning was acknowledged. 99 does not match the current 0, so the acknowledgement belongs to
  // another assessment and does not count.
  EXPECT_EQ(registry_select_upload_checked(&deselect, 99, true, &out, &assessment, &outcome), RESULT_BUSY);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_CHANGED);
  EXPECT_STREQ(outcome.message, "The removal assessment changed or requires acknowledgement. Review it again.");
  // The assessment is filled in on refusal too, which gives the caller the number to send with the
  // next attempt.
  EXPECT_EQ(assessment.placement_revision, 0);
  EXPECT_EQ(assessment.tracked, 0);
  // Now the placement revision matches but the acknowledgement is missing; both are needed, and
  // the server stays selected.
  EXPECT_EQ(registry_select_upload_checked(&deselect, 0, false, &out, &assessment, &outcome), RESULT_BUSY);
  EXPECT_EQ(get(1).selected_for_upload, 1);
  ASSERT_EQ(registry_select_upload_checked(&deselect, 0, true, &out, &assessment, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(out.selected_for_upload, 0);

  // The id of another operation makes the journal write fail: rolled back.
  const std::string before = snapshot();
  RegistrySelectRequest reuse{"s1", 1, 4, 1};
  // s1 was journalled for a selection at revision 2, so with revision 4 it counts as a different
  // request. Revision 4 is current, which lets the request get as far as saving.
  EXPECT_EQ(registry_select_upload(&reuse, &out, nullptr, &outcome), RESULT_ERROR);
  EXPECT_STREQ(outcome.message, "The selection could not be saved.");
  EXPECT_EQ(snapshot(), before);
}

// ---- removal -------------------------------------------------------------

TEST_F(Registry, RemovalRetiresTestedServersAndDeletesOthers) {
  RegistryServer untested = add("a", "1.44@kilo", "localhost", 7000);
  RegistryServer tested = add("b", "2@byte", "alpha.test", 7000);
  pass_test(tested);
  // Read again because storing the test result raised the revision; the removal below must name
  // the current one.
  tested = get(tested.server_id);

  // After the request id come the server id, its expected revision, the placement revision and the
  // acknowledgement. The last is 0 here, which is enough to refuse the removal.
  RegistryRemoveRequest unacknowledged{"r0", 1, 1, 0, 0};
  RegistryOutcome outcome;
  RemovalAssessment assessment;
  EXPECT_EQ(registry_remove_server(&unacknowledged, nullptr, &assessment, &outcome), RESULT_BUSY);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
  EXPECT_STREQ(outcome.message, "Review and acknowledge the current removal warning before removing this server.");
  EXPECT_EQ(assessment.tracked, 0);

  RegistryRemoveRequest remove_untested{"r1", 1, 1, 0, 1};
  int64_t revision = 0;
  ASSERT_EQ(registry_remove_server(&remove_untested, &revision, nullptr, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(revision, registry_revision_get());
  Peek p(db_path_);
  // A server that never passed a test leaves no row behind.
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM servers WHERE server_id=1"), 0);

  // A retry answers the same revision and changes nothing.
  int64_t again = 0;
  // The row is already gone, so this answer can only come from the journal. Without it a client
  // that lost the first reply would be told that its server is not listed.
  ASSERT_EQ(registry_remove_server(&remove_untested, &again, nullptr, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(again, revision);
  EXPECT_EQ(registry_revision_get(), revision);

  RegistryRemoveRequest remove_tested{"r2", static_cast<uint64_t>(tested.server_id),
                                      static_cast<uint64_t>(tested.revision), 0, 1};
  ASSERT_EQ(registry_remove_server(&remove_tested, &revision, nullptr, &outcome), RESULT_SUCCESS);
  // The row of a server that once passed a test is kept and only marked as retired; it can no
  // longer be selected for uploads.
  EXPECT_EQ(p.integer("SELECT retired FROM servers WHERE server_id=2"), 1);
  EXPECT_EQ(p.integer("SELECT selected_for_upload FROM servers WHERE server_id=2"), 0);
  RegistryServer out;
  // A lookup by id still answers for a retired row, while the edit below treats the same id as no
  // longer listed.
  EXPECT_EQ(registry_get_server(2, &out, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(out.retired, 1);

  // Gone from the user's list either way.
  RegistryEditRequest edit{"", 2, static_cast<uint64_t>(out.revision), 0, nullptr, 1, 1, 0, nullptr, 0, 0};
  // The request names the row's current revision, so it is the retired mark and not a stale
  // revision that refuses it.
  EXPECT_EQ(registry_edit_server(&edit, &out, &outcome), RESULT_NOT_FOUND);
  EXPECT_STREQ(outcome.message, "That server is no longer in your list.");
  (void)untested;
}

// ---- threads -------------------------------------------------------------

TEST_F(Registry, ConcurrentWritersAreSerialised) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    // `t` is copied because the loop goes on changing it while the thread runs; the counter is
    // shared by reference and has to be atomic.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; i++) {
        char address[MAIL_ADDRESS_SIZE];
        // Gives each thread its own block of ten numbers: thread 0 takes 1 to 10 and thread 3
        // takes 31 to 40. As host and port are the same throughout, an overlap would be refused as
        // a duplicate.
        mail_address_format(static_cast<uint32_t>(1 + t * kPerThread + i), 1, address);
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        RegistryAddRequest r{id.c_str(), address, "localhost", 7000, 1};
        RegistryServer out;
        RegistryOutcome outcome;
        if (registry_add_server(&r, &out, &outcome) != RESULT_SUCCESS) failures++;
        const std::string select_id = "s" + id;
        // The id and revision come from the add just done. No other thread touches this server, so
        // a BUSY answer here would mean that writers got in each other's way.
        RegistrySelectRequest s{select_id.c_str(), static_cast<uint64_t>(out.server_id),
                                static_cast<uint64_t>(out.revision), 0};
        if (registry_select_upload(&s, &out, nullptr, &outcome) != RESULT_SUCCESS) failures++;
      }
    });
  }
  // All threads must have finished before the totals are read, and `failures` must outlive them.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each of the 40 servers costs one change for the add and one for the deselection, 80 in all.
  // Two writers that read the same old revision would leave a smaller number.
  EXPECT_EQ(registry_revision_get(), 2 * kThreads * kPerThread);
  Peek p(db_path_);
  // Counts distinct ids, so an id handed out twice would show as fewer than 40.
  EXPECT_EQ(p.integer("SELECT COUNT(DISTINCT server_id) FROM servers WHERE selected_for_upload=0"),
            kThreads * kPerThread);
}

// ---- import from a stored target -----------------------------------------

TEST_F(Registry, ImportFromStoredTargets) {
  ServerEndpoint source;
  char message[128];
  ASSERT_EQ(endpoint_init_server(&source, "1.2.3@epic", "127.0.0.9", 9000, message, sizeof message), 0);
  // Neither field is set by the address, so finding 4 and 7 in the imported row shows that they
  // travelled inside the key reference.
  source.key_id = 4;
  source.node_id = 7;
  EndpointKeyRef ref;
  ASSERT_EQ(endpoint_key_ref(&source, 2, 0, &ref), RESULT_SUCCESS);

  RegistryServer out;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_import_server(ref.bytes, "127.0.0.9", 9000, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(out.source, static_cast<int32_t>(ENDPOINT_SOURCE_STORED_TARGET));
  EXPECT_EQ(out.selected_for_upload, 0);
  EXPECT_EQ(out.resolved_at, 0);
  EXPECT_EQ(out.endpoint.key_id, 4);
  EXPECT_EQ(out.endpoint.node_id, 7);
  EXPECT_STREQ(out.endpoint.address, "1.2.3@epic");
  const int64_t revision = registry_revision_get();

  RegistryServer same;
  // Importing the same target again returns the row that exists and changes no revision, where
  // adding a listed server is refused. Imports can therefore be repeated without a request id.
  ASSERT_EQ(registry_import_server(ref.bytes, "127.0.0.9", 9000, &same, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(same.server_id, out.server_id);
  EXPECT_EQ(registry_revision_get(), revision);

  uint8_t bad[ENDPOINT_KEY_REF_SIZE] = {};
  bad[ENDPOINT_REF_KIND] = 1;  // a server without identity
  EXPECT_EQ(registry_import_server(bad, "127.0.0.9", 9000, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_CONFLICT);
  EXPECT_STREQ(outcome.message, "That server entry could not be read.");
  // The reference itself is good here, so the refusal comes from the port alone.
  EXPECT_EQ(registry_import_server(ref.bytes, "127.0.0.9", 0, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_PORT_INVALID);

  ServerEndpoint node;
  endpoint_init_node(&node, 6, "127.0.0.1", 50006);
  ASSERT_EQ(endpoint_key_ref(&node, 0, 0, &ref), RESULT_SUCCESS);
  // The call is the same as for a server: the kind and the node index are read from the reference,
  // not passed in by the caller.
  ASSERT_EQ(registry_import_server(ref.bytes, "127.0.0.1", 50006, &out, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(out.endpoint.kind, static_cast<uint32_t>(ENDPOINT_KIND_NODE));
  EXPECT_EQ(out.endpoint.node_index, 6);
}

}  // namespace
