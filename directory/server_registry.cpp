/*
 * Keeps a list of servers in an SQLite database: adds, edits, tests, selects for upload, removes
 * and imports rows, and explains refusals through a RegistryOutcome. An operation checks its input
 * first, then reads under the registry lock and writes inside one begin/commit unit; changing an
 * existing row also needs the revision the caller last saw. Host lookups and connection tests run
 * with the lock released, so the code checks again after retaking it. A request that carries an id
 * is fingerprinted and journalled in the same unit as its change, so a retry is answered from the
 * journal instead of being carried out twice.
 */
#include "directory/server_registry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/platform.h"
#include "core/transport.h"

namespace {

// These texts are handed over as the argument of a "%s" format, not as the format itself, so a
// percent sign in one of them would be printed as it stands.
constexpr const char* kNotOpen = "The server registry is not open.";
constexpr const char* kNeedRequestId = "A request id is required to make this operation safe to retry.";
constexpr const char* kNotInList = "That server is no longer in your list.";
constexpr const char* kChangedElsewhere = "This server was changed elsewhere. Review it and try again.";
constexpr const char* kCannotBegin = "Could not start a registry transaction.";
constexpr const char* kCannotRead = "Could not read the registry.";
constexpr const char* kAlreadyAttempted = "That request was already attempted and did not succeed.";
constexpr const char* kResolvedNotStored = "The resolved address could not be stored.";
constexpr const char* kPortRequired = "A port is required (1-65535). There is no default.";

#ifdef OMBRIX_FAILPOINTS
// Null means the real lookup. Atomic because a test may set it while another thread is inside
// system_resolve.
std::atomic<RegistryTestResolverFn> g_test_resolver{nullptr};
#endif

// The answer when registry_db() is null under the lock. Operations that release the lock for a
// lookup or a test ask again after retaking it, since the registry may have been closed in
// between.
CoreResult not_open(RegistryOutcome* outcome) {
  registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
  return RESULT_ERROR;
}

// `value` travels in the outcome as extra data: import passes the id of the existing row it could
// not read, the other callers pass 0.
CoreResult storage_failure(RegistryOutcome* outcome, uint64_t value, const char* message) {
  registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, value, "%s", message);
  return RESULT_ERROR;
}

// Refuses a missing or malformed request id: false with
// REGISTRY_REASON_BAD_REQUEST set; true when the id is usable.
bool request_id_ok(const char* request_id, RegistryOutcome* outcome) {
  if (registry_request_id_valid(request_id)) return true;
  registry_outcome_set(outcome, REGISTRY_REASON_BAD_REQUEST, 0, 0, "%s", kNeedRequestId);
  return false;
}

// Lock held. Reads the journal entry of `request_id`: RESULT_SUCCESS, or
// RESULT_ERROR with REGISTRY_REASON_STORAGE when the read fails.
CoreResult read_request_entry(const char* request_id, RegistryRequestEntry* entry, RegistryOutcome* outcome)
    OMBRIX_REQUIRES(registry_mutex()) {
  if (registry_request_lookup(request_id, entry) != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotRead);
  return RESULT_SUCCESS;
}

// Only for use while a write unit is open, including after a failed commit. The rollback comes
// first so that no unit stays open for the next registry_begin.
CoreResult fail_and_rollback(RegistryOutcome* outcome, const char* message) OMBRIX_REQUIRES(registry_mutex()) {
  registry_rollback();
  return storage_failure(outcome, 0, message);
}

// Lock held, write unit open. Ends a change: when it was `saved`, bumps the
// registry revision and commits, then reads the row back into `out`; else
// rolls back with `not_saved`. `not_read` reports a failed read-back.
CoreResult commit_and_read_back(bool saved, int64_t server_id, RegistryServer* out, RegistryOutcome* outcome,
                                const char* not_saved, const char* not_read) OMBRIX_REQUIRES(registry_mutex()) {
  // The order matters: an unsaved change never bumps the revision, and a failed bump never reaches
  // the commit, so the row change, its journal entry and the registry revision are stored together
  // or not at all.
  if (!saved || registry_bump_revision(nullptr) != RESULT_SUCCESS || registry_commit() != RESULT_SUCCESS) {
    return fail_and_rollback(outcome, not_saved);
  }
  // The commit is already done here, so a failed read-back returns RESULT_ERROR although the
  // change is stored. There is nothing left to roll back; a journalled request repeated with the
  // same id finds its entry and reads the row again.
  if (registry_server_get(server_id, out, nullptr) != RESULT_SUCCESS) return storage_failure(outcome, 0, not_read);
  return RESULT_SUCCESS;
}

// Lock held. Reads a live row: RESULT_SUCCESS; RESULT_NOT_FOUND with
// REGISTRY_REASON_NOT_LISTED for a missing or retired row; RESULT_ERROR with
// REGISTRY_REASON_STORAGE when the read fails.
CoreResult read_live(uint64_t server_id, RegistryServer* out, RegistryOutcome* outcome)
    OMBRIX_REQUIRES(registry_mutex()) {
  bool retired = false;
  // Requests carry the id unsigned while the database functions take it signed, hence the cast.
  CoreResult rc = registry_server_get(static_cast<int64_t>(server_id), out, &retired);
  // A retired row still exists in the table, kept by registry_remove_server for servers that once
  // passed a test, but callers must see it as gone.
  if (rc == RESULT_NOT_FOUND || (rc == RESULT_SUCCESS && retired)) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_LISTED, 0, 0, "%s", kNotInList);
    return RESULT_NOT_FOUND;
  }
  if (rc != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotRead);
  return RESULT_SUCCESS;
}

// Lock held. Reads a live row and checks the revision the caller saw.
CoreResult read_expected(uint64_t server_id, uint64_t expected_revision, RegistryServer* out, RegistryOutcome* outcome)
    OMBRIX_REQUIRES(registry_mutex()) {
  CoreResult rc = read_live(server_id, out, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  // Optimistic locking: a caller that loaded revision 4 is refused with RESULT_BUSY once another
  // change has made it 5, and has to reload the row before trying again.
  if (static_cast<uint64_t>(out->revision) != expected_revision) {
    registry_outcome_set(outcome, REGISTRY_REASON_CHANGED, 0, server_id, "%s", kChangedElsewhere);
    return RESULT_BUSY;
  }
  return RESULT_SUCCESS;
}

// Lock held. Opens the write unit and reads the row at the expected
// revision; on a failure no unit stays open.
CoreResult begin_at_revision(uint64_t server_id, uint64_t expected_revision, RegistryServer* current,
                             RegistryOutcome* outcome) OMBRIX_REQUIRES(registry_mutex()) {
  // The revision is checked after the unit is opened, so the check and the caller's UPDATE belong
  // to the same unit. On success the unit stays open, and the caller must end it with a commit or
  // a rollback on each path.
  if (registry_begin() != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotBegin);
  CoreResult rc = read_expected(server_id, expected_revision, current, outcome);
  if (rc != RESULT_SUCCESS) registry_rollback();
  return rc;
}

// Lock held. Answers a repeated request from its journal entry: the recorded
// failure, or the row it saved.
CoreResult answer_repeat(const RegistryRequestEntry& entry, RegistryServer* out, RegistryOutcome* outcome,
                         const char* gone_message) OMBRIX_REQUIRES(registry_mutex()) {
  // The recorded reason and result code are given back unchanged, but with a general message
  // instead of the first attempt's own text.
  if (entry.outcome != RESULT_SUCCESS) {
    registry_outcome_set(outcome, entry.reason, 0, 0, "%s", kAlreadyAttempted);
    return entry.outcome;
  }
  bool retired = false;
  // The request did succeed once, but its row may have been deleted or retired since. The id from
  // the journal goes into the outcome, as there is no row to return.
  if (registry_server_get(entry.server_id, out, &retired) != RESULT_SUCCESS || retired) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_LISTED, 0, static_cast<uint64_t>(entry.server_id), "%s",
                         gone_message);
    return RESULT_NOT_FOUND;
  }
  return RESULT_SUCCESS;
}

// All three must hold. An id reused for another operation, or for the same operation with another
// port, is not a repeat, because the port is part of the fingerprint.
bool same_request(const RegistryRequestEntry& entry, uint32_t operation, uint64_t fingerprint) {
  return entry.found && entry.operation == operation && entry.fingerprint == fingerprint;
}

// Lock held. Reads the journal entry of `request_id`; *repeat tells whether it
// records this same request carried out. RESULT_SUCCESS, or the storage
// failure (outcome set).
CoreResult lookup_repeat(const char* request_id, uint32_t operation, uint64_t fingerprint, RegistryRequestEntry* entry,
                         bool* repeat, RegistryOutcome* outcome) OMBRIX_REQUIRES(registry_mutex()) {
  *repeat = false;
  // Only a journalled success counts as a repeat here, so an entry with a failure lets the caller
  // carry on. Add and edit use same_request directly instead and leave recorded failures to
  // answer_repeat.
  CoreResult rc = read_request_entry(request_id, entry, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  *repeat = same_request(*entry, operation, fingerprint) && entry->outcome == RESULT_SUCCESS;
  return RESULT_SUCCESS;
}

// The outcome carries the id of the row already in the list, so the caller can point the user to
// it.
CoreResult duplicate(RegistryOutcome* outcome, int64_t server_id) {
  registry_outcome_set(outcome, REGISTRY_REASON_DUPLICATE, REGISTRY_FIELD_HOST, static_cast<uint64_t>(server_id),
                       "That server is already in your list.");
  return RESULT_INVALID_PARAM;
}

// Builds a server endpoint from user text; RESULT_INVALID_PARAM with
// REGISTRY_REASON_BAD_REQUEST on failure.
CoreResult build_server_endpoint(ServerEndpoint* e, const char* address, const char* host, uint16_t port,
                                 RegistryOutcome* outcome) {
  // endpoint_init_server puts its own explanation here; the general text below is used only when
  // it leaves the buffer empty.
  char message[REGISTRY_MESSAGE_SIZE];
  CoreResult rc = endpoint_init_server(e, address, host, port, message, sizeof message);
  if (rc == RESULT_SUCCESS) return RESULT_SUCCESS;
  registry_outcome_set(outcome, REGISTRY_REASON_BAD_REQUEST, REGISTRY_FIELD_ADDRESS, 0, "%s",
                       message[0] ? message : "That Ombrix address is not valid.");
  return rc;
}

// Resolves the endpoint's host into its literal, without the lock.
CoreResult resolve_into(ServerEndpoint* e, RegistryOutcome* outcome) {
  // The answer lands in a local buffer first, so a failed lookup leaves the endpoint's earlier
  // literal as it was.
  char literal[ENDPOINT_LITERAL_SIZE];
  CoreResult rc = registry_resolve_host(e->host, e->port, literal, sizeof literal, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  // An answer the endpoint does not accept is reported like a failed lookup, with
  // RESULT_NETWORK_ERROR and the host field marked, so callers have one kind of failure to handle.
  if (endpoint_set_resolved_address(e, literal) != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, 0, "%s", kResolvedNotStored);
    return RESULT_NETWORK_ERROR;
  }
  return RESULT_SUCCESS;
}

// 0 dotted text; 1 lookup failed; 2 no IPv4 answer; 3 text does not fit.
int system_resolve(const char* host, uint16_t port, char* out, size_t size) {
#ifdef OMBRIX_FAILPOINTS
  // A test resolver replaces the whole lookup. It answers with the same codes as this function and
  // is not given the port.
  if (RegistryTestResolverFn fn = g_test_resolver.load()) return fn(host, out, size);
#endif
  addrinfo* list = nullptr;
  if (transport_resolve_host(host, port, SOCK_STREAM, &list) != RESULT_SUCCESS) return 1;
  int answer = 2;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Entries of other address families are passed over, so a host with only IPv6 answers ends
    // with code 2.
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    char text[INET_ADDRSTRLEN];
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) continue;
    // The strict comparison leaves room for the terminator: a text of 15 characters needs a size
    // of at least 16, and with 15 the answer is 3. The first IPv4 entry that converts decides;
    // later ones are not tried even when it does not fit.
    answer = strlen(text) < size ? 0 : 3;
    if (answer == 0) memcpy(out, text, strlen(text) + 1);
    break;
  }
  // Reached on each path after a successful lookup; the early return of 1 is taken only when the
  // lookup reported failure.
  freeaddrinfo(list);
  return answer;
}

// Hashes the merged endpoint, not which fields the request named, so an edit giving only a port
// and one that also repeats the stored host count as the same request. The expected revision is
// included, so the same edit made from revision 4 and from revision 5 are two requests. The
// literal is left out, so a retry whose lookup answers differently still matches.
uint64_t edit_fingerprint(uint64_t server_id, uint64_t expected_revision, const ServerEndpoint& e, bool selected) {
  uint64_t h = registry_fingerprint_start(REGISTRY_OP_EDIT);
  h = registry_fingerprint_u64(h, server_id);
  h = registry_fingerprint_u64(h, expected_revision);
  h = registry_fingerprint_text(h, e.address);
  h = registry_fingerprint_text(h, e.host);
  h = registry_fingerprint_u64(h, e.port);
  return registry_fingerprint_u64(h, selected ? 1 : 0);
}

// False for null text as well as for text without a terminator in its first `size` bytes, so the
// text can be tested before anything walks it to its end.
bool terminated_within(const char* text, size_t size) { return text && memchr(text, '\0', size) != nullptr; }

}  // namespace

#ifdef OMBRIX_FAILPOINTS
// Passing null brings the real lookup back.
void registry_test_set_resolver(RegistryTestResolverFn resolver) { g_test_resolver.store(resolver); }
#endif

// ---- input checks --------------------------------------------------------

CoreResult registry_check_host(const char* host, RegistryOutcome* outcome) {
  if (!host || host[0] == '\0') {
    registry_outcome_set(outcome, REGISTRY_REASON_HOST_INVALID, REGISTRY_FIELD_HOST, 0,
                         "A hostname or IP address is required.");
    return RESULT_INVALID_PARAM;
  }
  // The terminator has to lie within ENDPOINT_HOST_SIZE bytes, so the longest accepted host has
  // ENDPOINT_HOST_SIZE - 1 characters. This must come before the loop below, which relies on the
  // terminator.
  if (!terminated_within(host, ENDPOINT_HOST_SIZE)) {
    registry_outcome_set(outcome, REGISTRY_REASON_HOST_INVALID, REGISTRY_FIELD_HOST, 0,
                         "Host is too long (limit %d characters).", ENDPOINT_HOST_SIZE - 1);
    return RESULT_INVALID_PARAM;
  }
  // Compares against ASCII ranges instead of using isalnum, so the result does not depend on the
  // locale. A name such as my_host is refused for its underscore. Only the characters are checked,
  // not the form of the name; whether it leads anywhere is decided by the lookup.
  for (const char* p = host; *p; p++) {
    const char c = *p;
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    if (!ok) {
      registry_outcome_set(outcome, REGISTRY_REASON_HOST_INVALID, REGISTRY_FIELD_HOST, 0,
                           "Host contains an invalid character.");
      return RESULT_INVALID_PARAM;
    }
  }
  return RESULT_SUCCESS;
}

// A uint16_t cannot exceed 65535, so 0 is the only value left to refuse.
CoreResult registry_check_port_number(uint16_t port, RegistryOutcome* outcome) {
  if (port != 0) return RESULT_SUCCESS;
  registry_outcome_set(outcome, REGISTRY_REASON_PORT_INVALID, REGISTRY_FIELD_PORT, 0, "%s", kPortRequired);
  return RESULT_INVALID_PARAM;
}

// Checks in stages: empty text, then characters, then range. The first refusal stops the later
// stages, so "12x" is reported as not a whole number. *port_out is 0 whenever the text is refused.
CoreResult registry_check_port(const char* port_text, uint16_t* port_out, RegistryOutcome* outcome) {
  if (port_out) *port_out = 0;
  const char* refusal = nullptr;
  uint32_t value = 0;
  if (!port_text || port_text[0] == '\0') {
    refusal = kPortRequired;
  } else {
    for (const char* p = port_text; *p && !refusal; p++) {
      if (*p < '0' || *p > '9') refusal = "Port must be a whole number between 1 and 65535.";
    }
    // The range is tested after each digit, so the value cannot overflow however long the text is:
    // the largest value carried into a step is 65535, and 65535 * 10 + 9 = 655359 fits in 32 bits.
    // For "65536" the value goes 6, 65, 655, 6553, 65536 and is refused at the last digit. Leading
    // zeros are harmless: "0080" gives 80.
    for (const char* p = port_text; *p && !refusal; p++) {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (value > 65535) refusal = "Port must be between 1 and 65535.";
    }
    // Catches "0" and "000", which pass both loops.
    if (!refusal && value == 0) refusal = "Port must be between 1 and 65535.";
  }
  if (refusal) {
    registry_outcome_set(outcome, REGISTRY_REASON_PORT_INVALID, REGISTRY_FIELD_PORT, 0, "%s", refusal);
    return RESULT_INVALID_PARAM;
  }
  if (port_out) *port_out = static_cast<uint16_t>(value);
  return RESULT_SUCCESS;
}

// Blocks for as long as the name lookup takes, so it must not be called with the registry lock
// held. The output is emptied at the start and again on failure, so a caller never finds an old
// address in it. Null or zero-sized arguments are refused without setting the outcome.
CoreResult registry_resolve_host(const char* host, uint16_t port, char* address_out, size_t address_size,
                                 RegistryOutcome* outcome) {
  if (address_out && address_size > 0) address_out[0] = '\0';
  if (!host || !address_out || address_size == 0) return RESULT_INVALID_PARAM;
  switch (system_resolve(host, port, address_out, address_size)) {
    case 0:
      return RESULT_SUCCESS;
    case 1:
      registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, 0,
                           "Could not look up '%s'. Check the address and try again.", host);
      break;
    case 2:
      registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, 0,
                           "'%s' did not resolve to a usable address.", host);
      break;
    // Takes code 3 and also any number outside the listed ones that a test resolver may return.
    default:
      registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, 0,
                           "Resolved address for '%s' is too long to store.", host);
      break;
  }
  // Clears whatever a test resolver may have written before it reported a failure.
  address_out[0] = '\0';
  return RESULT_NETWORK_ERROR;
}

// ---- add -----------------------------------------------------------------

CoreResult registry_add_server(const RegistryAddRequest* request, RegistryServer* out, RegistryOutcome* outcome) {
  // Clearing the outcome and zeroing `out` before any check means a refusal cannot leave results
  // from an earlier call in the caller's structures.
  registry_outcome_clear(outcome);
  if (!request || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (!request_id_ok(request->request_id, outcome)) return RESULT_INVALID_PARAM;
  // The checks that need neither lock nor network come first, so bad input is refused without
  // touching the database or waiting for a lookup.
  CoreResult rc = registry_check_port_number(request->port, outcome);
  if (rc == RESULT_SUCCESS) rc = registry_check_host(request->host, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  ServerEndpoint e;
  rc = build_server_endpoint(&e, request->address, request->host, request->port, outcome);
  if (rc != RESULT_SUCCESS) return rc;

  // The fingerprint uses the text of the built endpoint and is taken before the host is resolved.
  // A changed lookup answer therefore does not turn a retry into a different request.
  uint64_t fp = registry_fingerprint_start(REGISTRY_OP_ADD);
  fp = registry_fingerprint_text(fp, e.address);
  fp = registry_fingerprint_text(fp, e.host);
  fp = registry_fingerprint_u64(fp, e.port);
  fp = registry_fingerprint_u64(fp, request->selected ? 1 : 0);

  // Repeats and duplicates first, so a retry never resolves again.
  auto check_journal_and_duplicate = [&](bool* answered) -> CoreResult {
    registry_mutex().assert_held();  // called under the lock below
    *answered = true;
    // *answered stays true on each early return, including read failures, and the caller then
    // returns this result as it is. It becomes false only when the id is unused and the server is
    // not yet listed, which is the one case where the add may go on.
    RegistryRequestEntry entry;
    CoreResult read_rc = read_request_entry(request->request_id, &entry, outcome);
    if (read_rc != RESULT_SUCCESS) return read_rc;
    if (same_request(entry, REGISTRY_OP_ADD, fp)) {
      return answer_repeat(entry, out, outcome, "The server saved by that request no longer exists.");
    }
    // The id is known but belongs to another operation or other values. Carrying on would leave
    // two different changes behind one id, and a later retry could not tell which one it repeats.
    if (entry.found) {
      registry_outcome_set(outcome, REGISTRY_REASON_DUPLICATE, 0, static_cast<uint64_t>(entry.server_id),
                           "That request id was already used for a different request.");
      return RESULT_INVALID_PARAM;
    }
    // An id of 0 means that no matching server was found.
    int64_t existing = 0;
    if (registry_find_server(&e, &existing) != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotRead);
    if (existing != 0) return duplicate(outcome, existing);
    *answered = false;
    return RESULT_SUCCESS;
  };

  {
    // This first pass holds the lock only for the reads; the block ends before the lookup, so a
    // slow name server does not hold up other users of the registry.
    RegistryLock lock;
    if (!registry_db()) return not_open(outcome);
    bool answered = false;
    rc = check_journal_and_duplicate(&answered);
    if (answered) return rc;
  }

  // A host that cannot be resolved is not added. Nothing has been written or journalled at this
  // point, so the same request id can be used again.
  rc = resolve_into(&e, outcome);
  if (rc != RESULT_SUCCESS) return rc;

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  if (registry_begin() != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotBegin);
  bool answered = false;
  // The same checks run again inside the write unit, because another thread may have added this
  // server, or finished this very request, while the lock was released for the lookup.
  rc = check_journal_and_duplicate(&answered);
  if (answered) {
    // The unit was opened before the checks, so it has to be closed even when the answer is a
    // successful repeat.
    registry_rollback();
    return rc;
  }
  // The row and its journal entry are written in one unit. If the entry were stored separately, a
  // stop between the two would leave a saved server whose retry is refused as a duplicate.
  int64_t id = 0;
  bool saved =
      registry_server_insert(&e, request->selected != 0, registry_now(), &id) == RESULT_SUCCESS &&
      registry_request_record(request->request_id, REGISTRY_OP_ADD, fp, RESULT_SUCCESS, 0, id, 1) == RESULT_SUCCESS;
  return commit_and_read_back(saved, id, out, outcome, "The server could not be saved.",
                              "The server was saved but could not be read back.");
}

// ---- edit ----------------------------------------------------------------

CoreResult registry_edit_server(const RegistryEditRequest* request, RegistryServer* out, RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (!request || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  // Unlike add, select and remove, an edit may come without a request id. It is then not
  // journalled, and only the expected revision keeps a retry from being applied twice.
  const char* request_id = request->request_id ? request->request_id : "";
  const bool journalled = request_id[0] != '\0';
  if (journalled && !request_id_ok(request_id, outcome)) return RESULT_INVALID_PARAM;

  RegistryServer stored;
  {
    RegistryLock lock;
    if (!registry_db()) return not_open(outcome);
    CoreResult rc = read_live(request->server_id, &stored, outcome);
    if (rc != RESULT_SUCCESS) return rc;
    // A repeat of an edit that went through sees the revision it made; the
    // journal answers it below, so only a fresh request is refused here.
    RegistryRequestEntry entry;
    // Example: an edit at expected revision 4 was saved, so the row is now at 5. Its retry still
    // says 4 and would be refused as stale without this exception. The fingerprint is not known
    // yet, so the operation alone decides here; begin_at_revision below still refuses a request
    // that turns out not to be a repeat.
    bool maybe_repeat = journalled && registry_request_lookup(request_id, &entry) == RESULT_SUCCESS && entry.found &&
                        entry.operation == REGISTRY_OP_EDIT;
    if (!maybe_repeat && static_cast<uint64_t>(stored.revision) != request->expected_revision) {
      registry_outcome_set(outcome, REGISTRY_REASON_CHANGED, 0, request->server_id, "%s", kChangedElsewhere);
      return RESULT_BUSY;
    }
  }

  // Works on a copy of the stored endpoint, so fields the request does not name keep their values.
  ServerEndpoint e = stored.endpoint;
  int64_t resolved_at = stored.resolved_at;
  bool resolve = false;
  if (request->has_address) {
    if (stored.selected_for_upload) {
      registry_outcome_set(outcome, REGISTRY_REASON_CONFLICT, REGISTRY_FIELD_ADDRESS, request->server_id,
                           "This server is selected for uploads. Deselect it before changing its Ombrix address: "
                           "a different address is a different provider.");
      return RESULT_INVALID_PARAM;
    }
    if (stored.endpoint.kind != ENDPOINT_KIND_SERVER) {
      registry_outcome_set(outcome, REGISTRY_REASON_UNSUPPORTED_ENDPOINT, REGISTRY_FIELD_KIND, request->server_id,
                           "A network node has no Ombrix address to change.");
      return RESULT_INVALID_PARAM;
    }
    // A new address means building the endpoint anew, which needs a host and a port as well; those
    // the request does not give come from the stored row.
    const char* host = request->has_host ? request->host : stored.endpoint.host;
    const uint16_t port = request->has_port ? request->port : stored.endpoint.port;
    CoreResult rc = registry_check_host(host, outcome);
    if (rc == RESULT_SUCCESS) rc = registry_check_port_number(port, outcome);
    if (rc == RESULT_SUCCESS) rc = build_server_endpoint(&e, request->address, host, port, outcome);
    if (rc != RESULT_SUCCESS) return rc;
    // build_server_endpoint worked only from address, host and port, so the remaining details are
    // carried over from the stored endpoint.
    e.source = stored.endpoint.source;
    e.profile = stored.endpoint.profile;
    e.key_id = stored.endpoint.key_id;
    e.node_id = stored.endpoint.node_id;
    memcpy(e.literal, stored.endpoint.literal, sizeof e.literal);
    // An address change always looks the host up again, even when the host text is the same.
    resolve = true;
  } else {
    if (request->has_host) {
      CoreResult rc = registry_check_host(request->host, outcome);
      if (rc != RESULT_SUCCESS) return rc;
      // Sending the stored host again costs no lookup. The comparison is exact, so a difference in
      // letter case alone does cause one.
      resolve = strcmp(request->host, stored.endpoint.host) != 0;
      str_copy_trunc(e.host, request->host, sizeof e.host);
    }
    if (request->has_port) {
      CoreResult rc = registry_check_port_number(request->port, outcome);
      if (rc != RESULT_SUCCESS) return rc;
      // A new port alone keeps the literal and resolved_at, since the host still leads to the same
      // address.
      e.port = request->port;
    }
  }
  if (resolve) {
    CoreResult rc = resolve_into(&e, outcome);
    if (rc != RESULT_SUCCESS) return rc;
    // The time moves only with a successful lookup, so resolved_at keeps describing the literal
    // stored beside it.
    resolved_at = registry_now();
  }
  const bool selected = request->has_selected ? request->selected != 0 : stored.selected_for_upload != 0;
  const uint64_t fp = edit_fingerprint(request->server_id, request->expected_revision, e, selected);

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  if (journalled) {
    RegistryRequestEntry entry;
    // Comes before the revision check, which a completed edit would fail. The stored row already
    // holds the edited values, so merging the same request into it gives the same address, host
    // and port, and with them the same fingerprint.
    if (registry_request_lookup(request_id, &entry) == RESULT_SUCCESS && same_request(entry, REGISTRY_OP_EDIT, fp)) {
      return answer_repeat(entry, out, outcome, "That server no longer exists.");
    }
  }
  RegistryServer current;
  // The row was read before the lookup with the lock released since; this makes sure the values
  // merged above still rest on the current revision.
  CoreResult rc = begin_at_revision(request->server_id, request->expected_revision, &current, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  bool saved = false;
  {
    // Each saved edit clears the reported_ columns, even one that changes only the selection. The
    // key id and the ls_ columns of the last successful test are not touched.
    RegistryStatement s(
        "UPDATE servers SET revision=revision+1,address=?1,identity=?2,cs_id=?3,has_identity=?4,host=?5,"
        "literal=?6,port=?7,selected_for_upload=?8,resolved_at=?9,updated_at=?10,reported_present=0,"
        "reported_upload_bps=0,reported_download_bps=0,reported_storage_bytes=0,reported_jurisdiction='',"
        "reported_at=0,reported_version=0 WHERE server_id=?11 AND revision=?12");
    s.bind_text(1, e.address);
    // Without an identity both blobs get a null pointer, and has_identity is stored as 0 to match.
    s.bind_blob(2, e.has_identity ? e.identity : nullptr, SERVER_IDENTITY_SIZE);
    s.bind_blob(3, e.has_identity ? e.cs_id : nullptr, SERVER_IDENTITY_FORM16_SIZE);
    s.bind_int(4, e.has_identity ? 1 : 0);
    s.bind_text(5, e.host);
    s.bind_text(6, e.literal);
    s.bind_int(7, e.port);
    s.bind_int(8, selected ? 1 : 0);
    s.bind_int(9, resolved_at);
    s.bind_int(10, registry_now());
    s.bind_int(11, static_cast<int64_t>(request->server_id));
    s.bind_int(12, static_cast<int64_t>(request->expected_revision));
    // Exactly one changed row is required: a statement that runs but matches no row counts as not
    // saved. The count has to be read before another statement changes it.
    saved = s.step_done() && registry_changes() == 1;
  }
  if (saved && journalled) {
    // The journal keeps the row revision this edit produces: expected revision 4 is recorded as 5,
    // matching the revision+1 in the UPDATE.
    saved = registry_request_record(request_id, REGISTRY_OP_EDIT, fp, RESULT_SUCCESS, 0,
                                    static_cast<int64_t>(request->server_id),
                                    static_cast<int64_t>(request->expected_revision + 1)) == RESULT_SUCCESS;
  }
  return commit_and_read_back(saved, static_cast<int64_t>(request->server_id), out, outcome,
                              "The change could not be saved.", "The change was saved but could not be read back.");
}

// ---- connection test -----------------------------------------------------

CoreResult registry_record_test_result(const RegistryTestRequest* request, RegistryServer* out,
                                       RegistryTestResult* result_out, RegistryOutcome* outcome,
                                       RegistryTesterFn tester, void* tester_context) {
  // Runs in three steps: read the row under the lock, resolve and test without it, then store the
  // result if the row is still the same. A failed connection is a result like any other and is
  // saved, so RESULT_SUCCESS means that the outcome was recorded, not that the server answered.
  // There is no request id; a saved test raises the revision, so a repeat with the old one is
  // refused.
  registry_outcome_clear(outcome);
  if (!request || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (result_out) memset(result_out, 0, sizeof *result_out);

  RegistryServer stored;
  {
    RegistryLock lock;
    if (!registry_db()) return not_open(outcome);
    CoreResult rc = read_expected(request->server_id, request->expected_revision, &stored, outcome);
    if (rc != RESULT_SUCCESS) return rc;
  }

  ServerEndpoint e = stored.endpoint;
  int64_t resolved_at = stored.resolved_at;
  RegistryTestResult result;
  memset(&result, 0, sizeof result);
  if (request->resolve) {
    // A separate outcome keeps a lookup failure out of the caller's one, because it becomes part
    // of the test result and not a failure of this call.
    RegistryOutcome resolve_outcome;
    registry_outcome_clear(&resolve_outcome);
    if (resolve_into(&e, &resolve_outcome) != RESULT_SUCCESS) {
      result.connection_state = REGISTRY_CONNECTION_UNRESOLVED;
      result.error_code = REGISTRY_REASON_HOST_UNRESOLVED;  // stored as the test's code
      str_copy_trunc(result.message, resolve_outcome.message, sizeof result.message);
    } else {
      // On a failed lookup both the literal and this time stay as stored, and the UPDATE below
      // writes the old values back.
      resolved_at = registry_now();
    }
  }
  // The tester is skipped when the lookup failed, as there is no fresh address to try. Without
  // request->resolve it runs against the stored literal.
  if (result.error_code == 0) {
    if (tester) {
      // The tester gets its own copy, so nothing it does to the endpoint reaches the literal that
      // is saved below.
      ServerEndpoint copy = e;
      tester(tester_context, &copy, request->tester_parameter, &result);
      // Guards the later text binding against a tester that filled the whole buffer without a
      // terminator.
      result.message[sizeof result.message - 1] = '\0';
    } else {
      result.connection_state = REGISTRY_CONNECTION_UNTESTED;
      result.error_code = RESULT_NOT_FOUND;  // nothing to test with
      str_copy_trunc(result.message, "Connection testing is not available in this build.", sizeof result.message);
    }
  }
  // Handed over before the result is stored, so the caller has it even when the row changed
  // meanwhile or the save fails.
  if (result_out) *result_out = result;

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  if (registry_begin() != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotBegin);
  RegistryServer current;
  bool retired = false;
  // The test may have taken long, and its result describes the endpoint as it was read at the
  // start. If the row was edited, retired or deleted since, storing the result would attach it to
  // a different endpoint.
  if (registry_server_get(static_cast<int64_t>(request->server_id), &current, &retired) != RESULT_SUCCESS || retired ||
      static_cast<uint64_t>(current.revision) != request->expected_revision) {
    registry_rollback();
    registry_outcome_set(outcome, REGISTRY_REASON_CHANGED, 0, request->server_id,
                         "This server was changed while it was being tested.");
    return RESULT_BUSY;
  }
  bool saved = false;
  {
    // Only state 2 updates the last_success_at, has_last_success and ls_ columns; any other state
    // leaves the previous success in place. ls_literal takes ?1 because in an SQL UPDATE the
    // expressions see the old column values, so the literal column would still give the address
    // before this lookup. has_last_success later makes removal retire the row instead of deleting
    // it.
    RegistryStatement s(
        "UPDATE servers SET revision=revision+1,literal=?1,resolved_at=?2,last_attempt_at=?3,connection_state=?4,"
        "last_error_code=?5,last_error_message=?6,updated_at=?3,"
        "last_success_at=CASE WHEN ?4=2 THEN ?3 ELSE last_success_at END,"
        "has_last_success=CASE WHEN ?4=2 THEN 1 ELSE has_last_success END,"
        "ls_host=CASE WHEN ?4=2 THEN host ELSE ls_host END,"
        "ls_literal=CASE WHEN ?4=2 THEN ?1 ELSE ls_literal END,"
        "ls_port=CASE WHEN ?4=2 THEN port ELSE ls_port END,"
        "ls_key_id=CASE WHEN ?4=2 THEN key_id ELSE ls_key_id END,"
        "ls_profile=CASE WHEN ?4=2 THEN profile ELSE ls_profile END "
        "WHERE server_id=?7 AND revision=?8");
    s.bind_text(1, e.literal);
    s.bind_int(2, resolved_at);
    s.bind_int(3, registry_now());
    s.bind_int(4, result.connection_state);
    s.bind_int(5, result.error_code);
    s.bind_text(6, result.message);
    s.bind_int(7, static_cast<int64_t>(request->server_id));
    s.bind_int(8, static_cast<int64_t>(request->expected_revision));
    saved = s.step_done() && registry_changes() == 1;
  }
  return commit_and_read_back(saved, static_cast<int64_t>(request->server_id), out, outcome,
                              "The test result could not be saved.", "The test result could not be read back.");
}

// With no tester the lookup still runs if requested, and the row is saved as untested with
// RESULT_NOT_FOUND as its error code, unless the lookup failed first.
CoreResult registry_test_without_tester(const RegistryTestRequest* request, RegistryServer* out,
                                        RegistryTestResult* result_out, RegistryOutcome* outcome) {
  return registry_record_test_result(request, out, result_out, outcome, nullptr, nullptr);
}

// ---- selection -----------------------------------------------------------

CoreResult registry_set_upload_selection(const RegistrySelectRequest* request, bool checked,
                                         uint64_t assessment_placement_revision, bool acknowledged, RegistryServer* out,
                                         RemovalAssessment* assessment_out, RegistryOutcome* outcome) {
  // Selecting needs an address to send to; deselecting needs a removal assessment, as the server
  // may still be in use. `checked` adds the demand that the caller has seen and acknowledged that
  // same assessment.
  registry_outcome_clear(outcome);
  if (!request || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (assessment_out) registry_removal_assessment_init(assessment_out);
  if (!request_id_ok(request->request_id, outcome)) return RESULT_INVALID_PARAM;
  uint64_t fp = registry_fingerprint_start(REGISTRY_OP_SELECT);
  fp = registry_fingerprint_u64(fp, request->server_id);
  fp = registry_fingerprint_u64(fp, request->expected_revision);
  fp = registry_fingerprint_u64(fp, request->selected ? 1 : 0);

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  RegistryRequestEntry entry;
  bool repeat = false;
  // The journal is read before the revision check: a completed selection raised the revision, so
  // its retry would otherwise be refused as changed.
  CoreResult read_rc = lookup_repeat(request->request_id, REGISTRY_OP_SELECT, fp, &entry, &repeat, outcome);
  if (read_rc != RESULT_SUCCESS) return read_rc;
  if (repeat) return answer_repeat(entry, out, outcome, "That server no longer exists.");

  RegistryServer current;
  CoreResult rc = begin_at_revision(request->server_id, request->expected_revision, &current, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  if (!request->selected) {
    RemovalAssessment assessment;
    CoreResult assessed = registry_removal_assessment(&current.endpoint, &assessment);
    // Passed out before it is judged, so a caller refused below already holds the current
    // assessment to show. Example for the checked form: the user acknowledged placement revision
    // 8, the assessment now says 9, and the call returns RESULT_BUSY. The unchecked form only
    // requires that the assessment could be made.
    if (assessment_out) *assessment_out = assessment;
    if (assessed != RESULT_SUCCESS ||
        (checked &&
         (static_cast<uint64_t>(assessment.placement_revision) != assessment_placement_revision || !acknowledged))) {
      registry_rollback();
      registry_outcome_set(outcome, REGISTRY_REASON_CHANGED, 0, request->server_id,
                           "The removal assessment changed or requires acknowledgement. Review it again.");
      return RESULT_BUSY;
    }
  } else if (!endpoint_is_sendable(&current.endpoint)) {
    // Reached when the endpoint is not sendable, as can happen with an imported server, which is
    // stored without a lookup.
    registry_rollback();
    registry_outcome_set(outcome, REGISTRY_REASON_HOST_UNRESOLVED, REGISTRY_FIELD_HOST, request->server_id,
                         "This server has no resolved address yet. Test it first.");
    return RESULT_INVALID_PARAM;
  }
  bool saved = false;
  {
    RegistryStatement s(
        "UPDATE servers SET revision=revision+1,selected_for_upload=?1,updated_at=?2 WHERE server_id=?3 AND "
        "revision=?4");
    s.bind_int(1, request->selected ? 1 : 0);
    s.bind_int(2, registry_now());
    s.bind_int(3, static_cast<int64_t>(request->server_id));
    s.bind_int(4, static_cast<int64_t>(request->expected_revision));
    saved = s.step_done() && registry_changes() == 1;
  }
  // The short-circuit keeps a failed UPDATE from being journalled as a success.
  saved = saved && registry_request_record(request->request_id, REGISTRY_OP_SELECT, fp, RESULT_SUCCESS, 0,
                                           static_cast<int64_t>(request->server_id),
                                           static_cast<int64_t>(request->expected_revision + 1)) == RESULT_SUCCESS;
  return commit_and_read_back(saved, static_cast<int64_t>(request->server_id), out, outcome,
                              "The selection could not be saved.",
                              "The selection was saved but could not be read back.");
}

// The unchecked form: 0 and false are placeholders that are not looked at while `checked` is
// false.
CoreResult registry_select_upload(const RegistrySelectRequest* request, RegistryServer* out,
                                  RemovalAssessment* assessment_out, RegistryOutcome* outcome) {
  return registry_set_upload_selection(request, false, 0, false, out, assessment_out, outcome);
}

// The caller passes back the placement revision of the assessment it showed to the user; it
// matters only when deselecting.
CoreResult registry_select_upload_checked(const RegistrySelectRequest* request, uint64_t assessment_placement_revision,
                                          bool acknowledged, RegistryServer* out, RemovalAssessment* assessment_out,
                                          RegistryOutcome* outcome) {
  return registry_set_upload_selection(request, true, assessment_placement_revision, acknowledged, out, assessment_out,
                                       outcome);
}

// ---- removal -------------------------------------------------------------

CoreResult registry_remove_server(const RegistryRemoveRequest* request, int64_t* new_revision_out,
                                  RemovalAssessment* assessment_out, RegistryOutcome* outcome) {
  // Both outputs get neutral values before any check, so a refusal reports a revision of 0 and an
  // empty assessment instead of old data.
  registry_outcome_clear(outcome);
  if (new_revision_out) *new_revision_out = 0;
  if (assessment_out) registry_removal_assessment_init(assessment_out);
  if (!request) return RESULT_INVALID_PARAM;
  if (!request_id_ok(request->request_id, outcome)) return RESULT_INVALID_PARAM;
  uint64_t fp = registry_fingerprint_start(REGISTRY_OP_REMOVE);
  fp = registry_fingerprint_u64(fp, request->server_id);
  fp = registry_fingerprint_u64(fp, request->expected_revision);

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  RegistryRequestEntry entry;
  bool repeat = false;
  CoreResult read_rc = lookup_repeat(request->request_id, REGISTRY_OP_REMOVE, fp, &entry, &repeat, outcome);
  if (read_rc != RESULT_SUCCESS) return read_rc;
  if (repeat) {
    // Answered from the journal entry alone, since answer_repeat would look for the row this
    // request removed and report it as not listed. The value is the registry revision recorded by
    // the removal, not a row revision as for edit and select.
    if (new_revision_out) *new_revision_out = entry.revision;
    return RESULT_SUCCESS;
  }

  RegistryServer current;
  CoreResult rc = begin_at_revision(request->server_id, request->expected_revision, &current, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  RemovalAssessment assessment;
  CoreResult assessed = registry_removal_assessment(&current.endpoint, &assessment);
  if (assessment_out) *assessment_out = assessment;
  // Removal goes ahead only if the placement data are still at the revision the user was shown and
  // the warning was acknowledged. The assessment is passed out above first, so a refused caller
  // can display it.
  const bool same_revision = static_cast<uint64_t>(assessment.placement_revision) == request->placement_revision;
  if (assessed != RESULT_SUCCESS || !same_revision || !request->acknowledged) {
    registry_rollback();
    registry_outcome_set(outcome, same_revision ? REGISTRY_REASON_NOT_OPEN : REGISTRY_REASON_CHANGED, 0,
                         request->server_id,
                         "Review and acknowledge the current removal warning before removing this server.");
    return RESULT_BUSY;
  }
  bool removed = false;
  {
    // A server that once passed a test is kept as a retired, deselected row; one that never did is
    // deleted outright. A retired row is hidden by read_live, so later operations answer that it
    // is not listed.
    RegistryStatement s(current.has_last_success
                            ? "UPDATE servers SET retired=1,selected_for_upload=0,revision=revision+1,updated_at=?2 "
                              "WHERE server_id=?1"
                            : "DELETE FROM servers WHERE server_id=?1");
    s.bind_int(1, static_cast<int64_t>(request->server_id));
    // The DELETE has only one parameter, so the time is bound only for the UPDATE.
    if (current.has_last_success) s.bind_int(2, registry_now());
    removed = s.step_done() && registry_changes() == 1;
  }
  int64_t revision = 0;
  // Does not go through commit_and_read_back: the journal entry needs the new registry revision
  // before the commit, and afterwards there is no live row to read back. A failure at any step
  // undoes the removal as well.
  if (!removed || registry_bump_revision(&revision) != RESULT_SUCCESS ||
      registry_request_record(request->request_id, REGISTRY_OP_REMOVE, fp, RESULT_SUCCESS, 0,
                              static_cast<int64_t>(request->server_id), revision) != RESULT_SUCCESS ||
      registry_commit() != RESULT_SUCCESS) {
    return fail_and_rollback(outcome, "The server could not be removed.");
  }
  // Set only after the commit, so a failed removal leaves the 0 from the start.
  if (new_revision_out) *new_revision_out = revision;
  return RESULT_SUCCESS;
}

// ---- import from a stored target -----------------------------------------

CoreResult registry_import_server(const uint8_t* target_record, const char* host, uint16_t port, RegistryServer* out,
                                  RegistryOutcome* outcome) {
  // Importing is repeatable without a request id: a server that is already listed is returned as
  // it stands and nothing is written. No lookup is made, so no network is needed and the lock can
  // be held throughout.
  registry_outcome_clear(outcome);
  if (!target_record || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  CoreResult rc = registry_check_port_number(port, outcome);
  if (rc != RESULT_SUCCESS) return rc;
  ServerEndpoint e;
  if (endpoint_from_target(&e, target_record, host, port) != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_CONFLICT, 0, 0, "That server entry could not be read.");
    return RESULT_INVALID_PARAM;
  }
  rc = registry_check_host(host, outcome);
  if (rc != RESULT_SUCCESS) return rc;

  RegistryLock lock;
  if (!registry_db()) return not_open(outcome);
  // The search, the insert and the commit happen under one hold of the lock, so two threads
  // importing the same server cannot both find it missing.
  int64_t existing = 0;
  if (registry_find_server(&e, &existing) != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotRead);
  if (existing != 0) {
    if (registry_server_get(existing, out, nullptr) != RESULT_SUCCESS) {
      return storage_failure(outcome, static_cast<uint64_t>(existing), "Could not read the existing server.");
    }
    return RESULT_SUCCESS;
  }
  if (registry_begin() != RESULT_SUCCESS) return storage_failure(outcome, 0, kCannotBegin);
  int64_t id = 0;
  // An imported server is not selected for uploads, and it gets 0 where an add passes the current
  // time, because its host was not resolved. It has to be selected in a separate step.
  bool saved = registry_server_insert(&e, false, 0, &id) == RESULT_SUCCESS;
  return commit_and_read_back(saved, id, out, outcome, "The imported server could not be saved.",
                              "The imported server could not be read back.");
}
