// The in-process server handler: request kinds 1..6 on the server registry
// (list, add, select or deselect, test, browse, add a discovered server),
// kinds 7..19 handed to the hosting glue, and the debt kinds 20 and 21
// (inproc_server_debt.cpp). Every registry kind that
// succeeds ends with the list, so the reply always carries the registry as
// it now stands; a failure leaves the lists empty and its text in the
// reply's message.
#include "bindings/inproc_server.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_adapters.h"
#include "core/crypto.h"
#include "core/wire_codec.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/inproc_context.h"
#include "directory/jkx.h"
#include "directory/mail_identity.h"
#include "directory/server_registry.h"
#include "directory/session_cache.h"
#include "hosting/hosting_backend.h"
#include "transfer/object_dispatch.h"

namespace {

// Turns one ServerOpRequest into a ServerOpReply. inproc_server_handler clears the reply, answers
// the debt kinds, checks that the backend is ready, passes hosting kinds on, and opens and seeds
// the registry before it switches on the remaining kinds. The functions behind the switch fail
// through inproc_server_fail or finish by filling in the list. Requests share g_state: a browse
// leaves a snapshot there that a later add_discovered searches, and a connection test leaves its
// busy mark there for the reply. inproc_server_handler_install must run first, since it supplies
// the desktop context that the ready check needs.
#define TEXT_NOT_READY "The desktop backend is not ready."
#define TEXT_UNSUPPORTED "Unsupported server operation."
#define TEXT_REGISTRY_CLOSED "The server registry could not be opened. Check the data folder and database."
#define TEXT_SEED_FAILED "Built-in Ombrix server choices could not be loaded."
#define TEXT_NO_REQUEST_ID "Cannot generate a registry request identifier."
#define TEXT_PORT_RANGE "A port from 1 to 65535 is required."
#define TEXT_BAD_SERVER_ID "Invalid server identifier. Refresh the list."
#define TEXT_SNAPSHOT_EXPIRED "That discovery snapshot expired. Browse the directory again."
#define TEXT_OPERATION_FAILED "The server registry operation failed."

// The connection test's texts and states (stored by the registry).
#define TEXT_TEST_NEEDS_IDENTITY "Authenticated test requires a mailbox identity and Type-9 endpoint."
#define TEXT_TEST_NODE_OK "Authenticated Object Transfer capabilities confirmed."
#define TEXT_TEST_NODE_FAILED "Authenticated KALDU test could not complete (%d)."
#define TEXT_TEST_NO_CACHE "Session cache unavailable or busy (%d)."
#define TEXT_TEST_BUSY "Server is busy or timed out; retry later (status %d)."
#define TEXT_TEST_OK "Authenticated Type-9 connection succeeded."
#define TEXT_TEST_FAILED "Type-9 test did not establish success (result %d, status %d)."
// Set when an exchange gave a definite failure or no probe could be made. A missing identity, an
// unavailable cache, a busy server or a failed node query leaves the state at untested instead.
enum : uint32_t { TEST_STATE_FAILED = 3 };
enum : int32_t {
  STATUS_SUCCESS = 250,
  STATUS_LONG_POLL_TIMEOUT = 245,  // the server had nothing in time
  STATUS_BUSY = 251,
};
enum : size_t { PROBE_RANDOM_BYTES = 16 };
#define PROBE_PREFIX "test:"

// Zero until the handler is installed, so desktop is null and requests that need the core are
// answered as not ready.
ServerHandlerState g_state;

// ---- reply pieces ------------------------------------------------------------

CoreCode fail_with_outcome(ServerOpReply* reply, const RegistryOutcome& outcome) {
  // Callers clear the outcome before the registry call, so a failure that wrote no text of its own
  // gets the general one.
  return inproc_server_fail(reply, outcome.message[0] ? outcome.message : TEXT_OPERATION_FAILED);
}

// ---- request checks ----------------------------------------------------------

// A registry server id: decimal digits only, above 0, within 63 bits (the
// registry stores it signed).
bool server_id_parse(const char* text, uint64_t* out) {
  if (!text || !text[0]) return false;
  uint64_t value = 0;
  for (const char* p = text; *p; p++) {
    // Signs and spaces are refused too, and so is a discovery key such as "d:3:0", which arrives
    // in the same server_key field.
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = (uint64_t)(*p - '0');
    // Tested before multiplying, so the value cannot pass INT64_MAX, 9223372036854775807. With
    // 922337203685477580 read so far, a final 7 gives a limit of 922337203685477580 and passes; a
    // final 8 lowers the limit to 922337203685477579 and is refused.
    if (value > ((uint64_t)INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Leading zeros are accepted, so "007" is 7, but "0" and "000" are not ids. The output is
  // written on success alone.
  if (value == 0) return false;
  *out = value;
  return true;
}

// 32 lower-case hex digits of 16 random bytes.
bool random_hex_id(char out[33]) {
  // 16 bytes make 32 digits; the 33rd character of the output is for the terminator.
  uint8_t bytes[16];
  if (crypto_random_bytes(bytes, sizeof bytes) != RESULT_SUCCESS) return false;
  hex_encode_lower(bytes, sizeof bytes, out);
  return true;
}

// ---- kind 2: add by hand --------------------------------------------------------

CoreCode add_server(ServerHandlerState* state, const ServerOpRequest* request, const char* request_id,
                    ServerOpReply* reply) {
  // Checked while the port is still wide: the cast to 16 bits below would turn 70000 into 4464 and
  // 65536 into 0.
  if (request->port < 1 || request->port > 65535) return inproc_server_fail(reply, TEXT_PORT_RANGE);
  RegistryAddRequest add;
  memset(&add, 0, sizeof add);
  // The add request holds pointers, not copies, so the id and the caller's request must outlive
  // the registry call.
  add.request_id = request_id;
  add.address = request->address;
  add.host = request->host;
  add.port = (uint16_t)request->port;
  RegistryServer row;
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  if (registry_add_server(&add, &row, &outcome) != RESULT_SUCCESS) return fail_with_outcome(reply, outcome);
  return inproc_server_list(state, reply);
}

// ---- kind 3: select or deselect -----------------------------------------------

CoreCode select_server(ServerHandlerState* state, const ServerOpRequest* request, const char* request_id,
                       ServerOpReply* reply) {
  uint64_t server_id = 0;
  if (!server_id_parse(request->server_key, &server_id)) return inproc_server_fail(reply, TEXT_BAD_SERVER_ID);
  RegistrySelectRequest select;
  memset(&select, 0, sizeof select);
  select.request_id = request_id;
  select.server_id = server_id;
  // A negative revision becomes 0; a plain cast would turn -1 into the largest 64-bit value.
  select.expected_revision = request->expected_revision < 0 ? 0 : (uint64_t)request->expected_revision;
  select.selected = request->select ? 1 : 0;

  bool checked = false;
  uint64_t acknowledged_value = 0;
  // Deselecting can affect what is already placed on the server, so it is assessed first.
  // Selecting skips this and goes to the registry with checked false.
  if (!select.selected) {
    RemovalAssessment assessment;
    registry_removal_assessment_init(&assessment);
    RegistryOutcome outcome;
    registry_outcome_clear(&outcome);
    if (registry_assess_removal((int64_t)server_id, &assessment, &outcome) != RESULT_SUCCESS)
      return fail_with_outcome(reply, outcome);
    if (assessment.level != REMOVAL_LEVEL_NONE) {
      // The user's consent counts for one assessment only. If they agreed to revision 7 and the
      // placement is now at 8, the numbers differ and the question is asked again with the new
      // text.
      const bool acknowledged =
          request->acknowledged && request->acknowledged_assessment == assessment.placement_revision;
      if (!acknowledged) {
        // The refusal carries the revision that the caller must send back as
        // acknowledged_assessment, together with acknowledged, to get through on the next try.
        reply->confirmation_needed = 1;
        reply->assessment_to_confirm = assessment.placement_revision;
        return inproc_server_fail(reply, assessment.message);
      }
      checked = true;
      acknowledged_value = (uint64_t)assessment.placement_revision;
    }
  }
  RegistryServer row;
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  // The acknowledged revision goes along, so the registry learns which assessment was agreed to.
  // When selecting, or when the assessment asks for nothing, checked is false and the value is 0.
  if (registry_set_upload_selection(&select, checked, acknowledged_value, checked, &row, nullptr, &outcome) !=
      RESULT_SUCCESS)
    return fail_with_outcome(reply, outcome);
  return inproc_server_list(state, reply);
}

// ---- kind 4: authenticated connection test ----------------------------------------

struct TestContext {
  // Carried through the registry's untyped context pointer to connection_tester, so the test can
  // mark the handler state busy.
  ServerHandlerState* state;
  int32_t time_limit_ms;
};

void test_node(TestContext* test, const ServerEndpoint* endpoint, RegistryTestResult* result) {
  ObjectCapabilities* caps = static_cast<ObjectCapabilities*>(calloc(1, sizeof(ObjectCapabilities)));
  // A failed allocation becomes an ordinary result code and takes the same path as a failed query.
  // The capabilities themselves are not examined: getting them is the proof, so they are freed at
  // once.
  const CoreResult rc = caps ? transfer_query_node_capabilities(inproc_paths()->default_wallet,
                                                                endpoint_node_index(endpoint), caps)
                             : RESULT_MEMORY_ERROR;
  free(caps);
  if (rc == RESULT_SUCCESS) {
    result->connection_state = REGISTRY_CONNECTION_OK;
    result->error_code = 0;
    str_copy_bounded(result->message, sizeof result->message, TEXT_TEST_NODE_OK);
    return;
  }
  // Only the message changes on failure; the state and error code stay as connection_tester set
  // them.
  snprintf(result->message, sizeof result->message, TEXT_TEST_NODE_FAILED, (int)rc);
  if (rc == RESULT_TIMEOUT || rc == RESULT_BUSY) test->state->busy = 1;
}

// Echo (group 0, command 0) of the probe text, journalled under the probe
// itself: success is status 250 with the same bytes back.
void test_server(TestContext* test, const ServerEndpoint* endpoint, RegistryTestResult* result) {
  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  // Without an identity the result keeps the text connection_tester put there, which says that one
  // is needed.
  if (mail_identity_get(inproc_paths()->wallets, &key, nullptr) != RESULT_SUCCESS) {
    encryption_key_result_clear(&key);
    return;
  }
  CoinRecord owner;
  memset(&owner, 0, sizeof owner);
  owner.denomination = key.denomination;
  owner.serial_number = key.serial_number;
  memcpy(owner.an, key.an, sizeof owner.an);
  // The owner record now has what the cache needs, so the key is cleared here and not held during
  // the network exchange.
  encryption_key_result_clear(&key);

  SessionCache* cache = nullptr;
  const DesktopApiContext* desktop = test->state->desktop;
  CoreResult rc = session_cache_open_default(desktop->client_data_path, &owner, false, &cache);
  // Wiped before the result is looked at, so the copied key material is gone on the failure path
  // as well.
  crypto_wipe(&owner, sizeof owner);
  if (rc != RESULT_SUCCESS) {
    snprintf(result->message, sizeof result->message, TEXT_TEST_NO_CACHE, (int)rc);
    return;
  }
  // sizeof the prefix counts its terminator: 6 + 32 = 38 bytes, which holds 5 prefix characters,
  // 32 hex digits and the final zero.
  char probe[sizeof PROBE_PREFIX + 2 * PROBE_RANDOM_BYTES] = PROBE_PREFIX;
  if (!random_hex_id(probe + strlen(PROBE_PREFIX))) {
    // The cache is open from here on, so each way out has to close it.
    session_cache_close(cache);
    snprintf(result->message, sizeof result->message, TEXT_TEST_FAILED, (int)RESULT_ERROR, -1);
    result->connection_state = TEST_STATE_FAILED;
    return;
  }
  const size_t probe_length = strlen(probe);
  int32_t pending = 0, status = -1;
  uint8_t* answer = nullptr;
  size_t answer_length = 0;
  rc = session_cache_exchange(cache, endpoint, probe, false, 0, 0, reinterpret_cast<const uint8_t*>(probe),
                              probe_length, test->time_limit_ms, &pending, &status, &answer, &answer_length);
  // Compared before the answer is wiped and freed. An answer of another length is rejected before
  // memcmp could read past its end.
  const bool echoed = answer && answer_length == probe_length && memcmp(answer, probe, probe_length) == 0;
  if (answer) {
    crypto_wipe(answer, answer_length);
    free(answer);
  }
  session_cache_close(cache);

  // Tested before the result code, so a busy server is reported as busy whatever rc says, and its
  // state stays untested, not failed.
  if (status == STATUS_BUSY || status == STATUS_LONG_POLL_TIMEOUT) {
    test->state->busy = 1;
    snprintf(result->message, sizeof result->message, TEXT_TEST_BUSY, (int)status);
    return;
  }
  // All three are required: the exchange worked, the server reported success, and the same bytes
  // came back.
  if (rc == RESULT_SUCCESS && status == STATUS_SUCCESS && echoed) {
    result->connection_state = REGISTRY_CONNECTION_OK;
    result->error_code = 0;
    str_copy_bounded(result->message, sizeof result->message, TEXT_TEST_OK);
    return;
  }
  result->connection_state = TEST_STATE_FAILED;
  // The exchange itself may succeed while the status or the echo is wrong. A general error is
  // stored then, so that a failed test does not carry the success code.
  result->error_code = rc == RESULT_SUCCESS ? (uint32_t)RESULT_ERROR : (uint32_t)rc;
  snprintf(result->message, sizeof result->message, TEXT_TEST_FAILED, (int)rc, (int)status);
}

// Called back by registry_record_test_result. It first fills in a complete "untested" result, so
// the helpers can return early and still leave a valid answer, and an endpoint that fits neither
// branch keeps that answer.
void connection_tester(void* context, const ServerEndpoint* endpoint, uint32_t parameter, RegistryTestResult* result) {
  TestContext* test = static_cast<TestContext*>(context);
  memset(result, 0, sizeof *result);
  result->connection_state = REGISTRY_CONNECTION_UNTESTED;
  result->error_code = RESULT_NOT_FOUND;
  str_copy_bounded(result->message, sizeof result->message, TEXT_TEST_NEEDS_IDENTITY);
  // A parameter of 0 keeps the limit already in the context.
  if (parameter != 0) test->time_limit_ms = (int32_t)parameter;
  if (endpoint->kind == ENDPOINT_KIND_NODE && endpoint_node_index(endpoint) >= 0)
    test_node(test, endpoint, result);
  else if (endpoint->kind == ENDPOINT_KIND_SERVER && endpoint->has_identity)
    test_server(test, endpoint, result);
}

CoreCode test_server_kind(ServerHandlerState* state, const ServerOpRequest* request, ServerOpReply* reply) {
  uint64_t server_id = 0;
  if (!server_id_parse(request->server_key, &server_id)) return inproc_server_fail(reply, TEXT_BAD_SERVER_ID);
  // The state outlives the request, so a busy mark from an earlier test would otherwise be
  // reported for this one.
  state->busy = 0;
  RegistryTestRequest test;
  memset(&test, 0, sizeof test);
  test.server_id = server_id;
  test.expected_revision = request->expected_revision < 0 ? 0 : (uint64_t)request->expected_revision;
  test.resolve = 1;
  test.tester_parameter = SERVER_TEST_TIME_LIMIT_MS;
  TestContext context = {state, SERVER_TEST_TIME_LIMIT_MS};
  RegistryServer row;
  RegistryTestResult result;
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  // connection_tester runs inside this call and gets the context pointer, so context has to stay
  // alive until it returns.
  const CoreResult rc = registry_record_test_result(&test, &row, &result, &outcome, connection_tester, &context);
  // Copied before the result is checked, so a failing reply also tells whether the server was
  // busy.
  reply->server_busy = state->busy;
  if (rc != RESULT_SUCCESS) return fail_with_outcome(reply, outcome);
  return inproc_server_list(state, reply);
}

// ---- kind 6: add a discovered server -----------------------------------------------

CoreCode add_discovered(ServerHandlerState* state, const ServerOpRequest* request, ServerOpReply* reply) {
  int32_t index = -1;
  for (int32_t i = 0; i < state->snapshot_count && index < 0; i++) {
    char key[sizeof request->server_key];
    // The key is rebuilt for each entry and compared as text, not parsed: entry 0 of snapshot 3 is
    // "d:3:0". After another browse the number is 4, so a key from the older list matches nothing
    // and is answered as expired.
    snprintf(key, sizeof key, "d:%" PRIu64 ":%d", state->snapshot_id, (int)i);
    if (strcmp(key, request->server_key) == 0) index = i;
  }
  if (index < 0) return inproc_server_fail(reply, TEXT_SNAPSHOT_EXPIRED);
  const ServerDiscovered& entry = state->discovered[index];
  RegistryServer row;
  RegistryOutcome outcome;
  registry_outcome_clear(&outcome);
  // An invalid report does not stop the add; the server is then registered without one.
  const DirectoryReport* report = registry_directory_report_valid(&entry.report) ? &entry.report : nullptr;
  if (registry_add_discovered(&entry.endpoint, report, &row, &outcome) != RESULT_SUCCESS)
    return fail_with_outcome(reply, outcome);
  return inproc_server_list(state, reply);
}

// ---- kinds 7..19: hosting -------------------------------------------------------------

CoreCode hosting_request(ServerHandlerState* state, const ServerOpRequest* request, ServerOpReply* reply) {
  // Both records are zeroed, so a field not copied below reaches the glue as 0. If one allocation
  // fails, the other is still freed, since freeing null does nothing.
  HostingBackendRequest* forward = static_cast<HostingBackendRequest*>(calloc(1, sizeof(HostingBackendRequest)));
  HostingBackendReply* answer = static_cast<HostingBackendReply*>(calloc(1, sizeof(HostingBackendReply)));
  if (!forward || !answer) {
    free(forward);
    free(answer);
    return inproc_server_fail(reply, HOSTING_BACKEND_NOT_SAVED);
  }
  forward->kind = request->kind;
  forward->revision = request->expected_revision;
  forward->flag = request->acknowledged;
  str_copy_bounded(forward->folder, sizeof forward->folder, request->storage_folder);
  forward->port = request->hosting_port;
  forward->access = request->access;
  forward->values[0] = request->hosting_value_a;
  forward->values[1] = request->hosting_value_b;
  forward->advertise = request->advertise;
  str_copy_bounded(forward->public_ip_alternate, sizeof forward->public_ip_alternate, request->public_ip_alternate);
  str_copy_bounded(forward->text, sizeof forward->text, request->hosting_text);
  str_copy_bounded(forward->public_ip_override, sizeof forward->public_ip_override, request->public_ip_override);

  const int rc = hosting_backend_request(state->desktop->client_data_path, forward, answer);
  reply->hosting_present = answer->hosting_present;
  reply->hosting_header_a = answer->header_a;
  reply->hosting_header_b = answer->header_b;
  // Without this flag the reply's hosting view stays at the zeros the handler wrote at the start.
  if (answer->hosting_present) reply->hosting = answer->view;
  // Copied on success as well as failure, since the glue may have something to say either way. It
  // has to happen before the answer is freed.
  str_copy_bounded(reply->message, sizeof reply->message, answer->message);
  free(forward);
  free(answer);
  // The glue's own answer: 0 done, 1 with the message saying why.
  return rc;
}

// ---- common steps ------------------------------------------------------------------------

bool backend_ready(const ServerHandlerState* state) {
  const DesktopApiContext* desktop = state ? state->desktop : nullptr;
  // Tested left to right, so a missing context is never read; an empty data path counts as not
  // ready, because the registry and hosting calls need the folder.
  return desktop && desktop->ready && desktop->client_data_path[0];
}

// Listing and browsing go on without an id, so a failing random source does not stop them.
bool kind_needs_request_id(int32_t kind) {
  return kind == SERVER_KIND_ADD || kind == SERVER_KIND_SELECT || kind == SERVER_KIND_TEST ||
         kind == SERVER_KIND_ADD_DISCOVERED;
}

}  // namespace

ServerHandlerState* inproc_server_handler_state() { return &g_state; }

// Returns the failure code itself, so a caller can set the text and leave in one statement.
CoreCode inproc_server_fail(ServerOpReply* reply, const char* text) {
  str_copy_bounded(reply->message, sizeof reply->message, text);
  return CORE_CODE_FAILED;
}

CoreCode inproc_server_handler(void* context, const ServerOpRequest* request, ServerOpReply* reply) {
  ServerHandlerState* state = static_cast<ServerHandlerState*>(context);
  // Refused without a text, because there may be no reply to write it into.
  if (!request || !reply) return CORE_CODE_REFUSED;
  // The functions below rely on this: they set just the fields they have values for.
  memset(reply, 0, sizeof *reply);
  // The debt lives in the data folder: it is read and abandoned also while
  // the core is not started.
  if (request->kind == SERVER_DEBT_KIND_LIST || request->kind == SERVER_DEBT_KIND_ABANDON)
    return inproc_server_debt(state, request, reply);
  if (!backend_ready(state)) return inproc_server_fail(reply, TEXT_NOT_READY);
  const int32_t kind = request->kind;
  // Decided before the registry is opened, so hosting requests still work when the registry cannot
  // be.
  if (kind >= SERVER_KIND_HOSTING_FIRST && kind <= SERVER_KIND_HOSTING_LAST)
    return hosting_request(state, request, reply);
  // With hosting already gone, this leaves exactly the six registry kinds, so the default branch
  // of the switch can only be add-discovered.
  if (kind < SERVER_KIND_LIST || kind > SERVER_KIND_ADD_DISCOVERED) return inproc_server_fail(reply, TEXT_UNSUPPORTED);

  // Opening and seeding run again for each registry request, so both calls must tolerate being
  // repeated.
  if (registry_open(state->desktop->client_data_path) != RESULT_SUCCESS)
    return inproc_server_fail(reply, TEXT_REGISTRY_CLOSED);
  if (registry_seed_node_servers() != RESULT_SUCCESS) return inproc_server_fail(reply, TEXT_SEED_FAILED);
  // The registry journals the id, so a repeated request changes nothing twice.
  char request_id[33] = "";
  if (kind_needs_request_id(kind) && !random_hex_id(request_id))
    return inproc_server_fail(reply, TEXT_NO_REQUEST_ID);

  switch (kind) {
    case SERVER_KIND_LIST:
      return inproc_server_list(state, reply);
    case SERVER_KIND_ADD:
      return add_server(state, request, request_id, reply);
    case SERVER_KIND_SELECT:
      return select_server(state, request, request_id, reply);
    case SERVER_KIND_TEST:
      return test_server_kind(state, request, reply);
    case SERVER_KIND_BROWSE:
      return inproc_server_browse(state, reply);
    default:
      return add_discovered(state, request, reply);
  }
}

void inproc_server_handler_install(CoreOps* ops, DesktopApiContext* desktop) {
  // This also drops the last snapshot and any replaced directory functions, so a caller that sets
  // directory_keys or directory_page must do it after installing.
  memset(&g_state, 0, sizeof g_state);
  g_state.desktop = desktop;
  core_ops_set_server_handler(ops, inproc_server_handler, &g_state);
}
