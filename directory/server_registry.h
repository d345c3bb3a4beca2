// Server registry operations: what the servers section of the settings screen
// and the send side do to the registry. Add a server by mailbox address, host
// and port; edit it; store the result of a connection test; select or
// deselect it for uploads; remove it; register a server that a stored
// transfer names.
//
// Every operation clears its RegistryOutcome first and fills it on refusal;
// the outcome's message is meant for the user as it stands. A missing
// request or output answers RESULT_INVALID_PARAM without a message; a closed
// registry answers RESULT_ERROR with REGISTRY_REASON_NOT_OPEN. Add, edit, select and remove carry a request id (1..63
// bytes; an edit may leave it empty and is then not journalled): repeating a
// request that succeeded answers its first result without changing anything.
// Host resolution and the connection test run without the registry lock;
// each change is re-checked against the row revision inside its transaction,
// and a change that landed meanwhile answers REGISTRY_REASON_CHANGED with
// RESULT_BUSY.
// Any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"
#include "directory/server_registry_db.h"
#include "directory/stripe_placement.h"

// Requests. Texts are the caller's and are only read during the call.
struct RegistryAddRequest {
  const char* request_id;
  const char* address;  // mailbox address text, any accepted form
  const char* host;
  uint16_t port;
  uint8_t selected;  // select for uploads at once
};

struct RegistryEditRequest {
  const char* request_id;  // may be empty: the edit is then not journalled
  uint64_t server_id;
  uint64_t expected_revision;
  uint8_t has_host;
  const char* host;
  uint8_t has_port;
  uint16_t port;
  uint8_t has_address;
  const char* address;
  uint8_t has_selected;
  uint8_t selected;
};

struct RegistryTestRequest {
  uint64_t server_id;
  uint64_t expected_revision;
  uint8_t resolve;            // resolve the host again before testing
  uint32_t tester_parameter;  // handed to the tester unchanged
};

// Filled by the tester, stored by the registry.
struct RegistryTestResult {
  uint32_t connection_state;  // REGISTRY_CONNECTION_OK (2) on success
  uint32_t error_code;        // result code; 0 on success
  uint32_t value;             // the tester's own; not stored
  char message[REGISTRY_MESSAGE_SIZE];
};

struct RegistrySelectRequest {
  const char* request_id;
  uint64_t server_id;
  uint64_t expected_revision;
  uint8_t selected;
};

struct RegistryRemoveRequest {
  const char* request_id;
  uint64_t server_id;
  uint64_t expected_revision;
  uint64_t placement_revision;  // of the removal assessment the user saw
  uint8_t acknowledged;
};

// Runs a connection test against `endpoint` (a copy the tester may not keep)
// on the caller's thread, without the registry lock, and fills `result`.
typedef void (*RegistryTesterFn)(void* context, const ServerEndpoint* endpoint, uint32_t parameter,
                                 RegistryTestResult* result);

// Input checks: RESULT_SUCCESS, or RESULT_INVALID_PARAM with
// REGISTRY_REASON_HOST_INVALID or REGISTRY_REASON_PORT_INVALID and the field.
CoreResult registry_check_host(const char* host, RegistryOutcome* outcome);
CoreResult registry_check_port_number(uint16_t port, RegistryOutcome* outcome);
CoreResult registry_check_port(const char* port_text, uint16_t* port_out, RegistryOutcome* outcome);

// Resolves `host` to dotted IPv4 text with the node transport's resolver
// (numeric first, then a name lookup; the first IPv4 answer).
// RESULT_SUCCESS, or RESULT_NETWORK_ERROR with
// REGISTRY_REASON_HOST_UNRESOLVED. Blocks on the system resolver; call without the registry lock.
CoreResult registry_resolve_host(const char* host, uint16_t port, char* address_out, size_t address_size,
                                 RegistryOutcome* outcome);

// User operations. `out` receives the row as stored after the change.
CoreResult registry_add_server(const RegistryAddRequest* request, RegistryServer* out, RegistryOutcome* outcome);
// Every edit clears the server's directory report values.
CoreResult registry_edit_server(const RegistryEditRequest* request, RegistryServer* out, RegistryOutcome* outcome);
// Stores what the tester found (or that the host did not resolve). The
// operation's code says whether the result was stored, not whether the
// test passed; `result_out` (optional) gets the test result.
CoreResult registry_record_test_result(const RegistryTestRequest* request, RegistryServer* out,
                                       RegistryTestResult* result_out, RegistryOutcome* outcome,
                                       RegistryTesterFn tester, void* tester_context);
CoreResult registry_test_without_tester(const RegistryTestRequest* request, RegistryServer* out,
                                        RegistryTestResult* result_out, RegistryOutcome* outcome);

// Selection. Deselecting computes the removal assessment of the server and
// copies it to `assessment_out` (optional); the checked form also requires
// that the caller acknowledged an assessment of the same placement revision.
// Selecting needs an endpoint that can send.
CoreResult registry_set_upload_selection(const RegistrySelectRequest* request, bool checked,
                                         uint64_t assessment_placement_revision, bool acknowledged, RegistryServer* out,
                                         RemovalAssessment* assessment_out, RegistryOutcome* outcome);
CoreResult registry_select_upload(const RegistrySelectRequest* request, RegistryServer* out,
                                  RemovalAssessment* assessment_out, RegistryOutcome* outcome);
CoreResult registry_select_upload_checked(const RegistrySelectRequest* request, uint64_t assessment_placement_revision,
                                          bool acknowledged, RegistryServer* out, RemovalAssessment* assessment_out,
                                          RegistryOutcome* outcome);

// Removal needs an acknowledged assessment of the current placement revision.
// A server that ever passed a test is retired (its row stays, deselected);
// any other row is deleted. `new_revision_out` (optional) gets the new
// registry revision.
CoreResult registry_remove_server(const RegistryRemoveRequest* request, int64_t* new_revision_out,
                                  RemovalAssessment* assessment_out, RegistryOutcome* outcome);

// Registers the server a stored stripe target names (EndpointKeyRef layout,
// bytes 2..9 read) at host and port, not selected and not resolved; answers
// the live row when one with the same kind, node index, address, host and
// port exists. RESULT_SUCCESS, RESULT_ERROR or RESULT_INVALID_PARAM.
CoreResult registry_import_server(const uint8_t* target_record, const char* host, uint16_t port, RegistryServer* out,
                                  RegistryOutcome* outcome);

#ifdef OMBRIX_FAILPOINTS
// Replaces the system resolver for registry_resolve_host (null restores it).
// The function answers 0 with dotted text, 1 when the lookup failed, 2 when
// no IPv4 address came back.
typedef int (*RegistryTestResolverFn)(const char* host, char* out, size_t size);
void registry_test_set_resolver(RegistryTestResolverFn resolver);
#endif
