/*
 * Sends user, list, server and changes requests to numbered nodes through the executor, and turns
 * the replies into records for the caller plus, for writes and consensus reads, a per-node log.
 * Writes check their arguments and give run_write a builder that makes the body for one node.
 * Consensus reads pass through read_agreed to hyl_read_consensus, which asks picked nodes until
 * two replies match under a compare function; the accepted reply is then parsed again into the
 * caller's buffer. Two functions at the end ask a single node instead. Reply bodies are released
 * before a public function returns, so results must be copied out first.
 */
#include "directory/hyl_client.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/node_choice.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

bool key_ok(const EncryptionKeyCoin* key) { return key && key->found; }
// A pair counts only when it is marked ready and both halves were found; one missing half makes
// the server functions return RESULT_INVALID_PARAM before anything is sent.
bool pair_ok(const EncryptionKeyPair* pair) { return pair && pair->ready && pair->a.found && pair->b.found; }

// Executor options for one operation: time-out, transport, keys.
CoreResult options_for(const TransportOps* transport, bool skip_offline, ExecutorOptions* o) {
  // Initialising comes first so that the fields set below replace the defaults and not the other
  // way round.
  executor_options_init(o);
  o->timeout_ms = policy_timeout_ms(POLICY_OP_HYL);
  o->transport = transport;
  // Writes and hyl_server_get_from_node pass true here. Consensus reads and hyl_changes_fetch pass
  // false, and hyl_read_consensus sets the field to 0 once more for its own rounds.
  o->check_available = skip_offline ? 1 : 0;
  return RESULT_SUCCESS;
}
CoreResult key_coin_options(const EncryptionKeyCoin* key, ExecutorOptions* o) {
  return executor_options_set_key_coin(o, key);
}
CoreResult key_pair_options(const EncryptionKeyPair* pair, ExecutorOptions* o) {
  // The header version is chosen only after the pair was accepted. On failure *o is left half
  // prepared, so callers must give it up and not run with it.
  CoreResult rc = executor_options_set_key_pair(o, pair);
  if (rc != RESULT_SUCCESS) return rc;
  return executor_options_use_header_v2(o);
}
// The options above, signed with a coin key or a key pair.
CoreResult options_for(const TransportOps* transport, bool skip_offline, const EncryptionKeyCoin* key,
                       ExecutorOptions* o) {
  // The result of the base overload can be ignored because its single path returns RESULT_SUCCESS.
  // Only attaching the key can fail, and the callers report that as RESULT_INVALID_PARAM.
  options_for(transport, skip_offline, o);
  return key_coin_options(key, o);
}
CoreResult options_for(const TransportOps* transport, bool skip_offline, const EncryptionKeyPair* key,
                       ExecutorOptions* o) {
  options_for(transport, skip_offline, o);
  return key_pair_options(key, o);
}

// The shared test for a usable reply: the request went out, something came back and it could be
// parsed. It says nothing about the status, so a node that refused the command has also replied.
bool replied(const NodeResult* r) { return r->sent && r->answered && r->parsed; }
const uint8_t* body_of(const NodeResult* r) { return r->response.body; }
// The stored length counts only while a body is held or pointed to; otherwise the result is 0.
// Callers test this length before they read the count at the start of a body.
size_t length_of(const NodeResult* r) { return r->response_held || r->response.body ? r->response.body_len : 0; }

// ExecutorResults is large: kept on the heap.
struct ResultsHolder {
  // Owned by the holder, and null when calloc failed. run_write and hyl_read_consensus test it
  // themselves, while the public reads pass it on to read_agreed, which turns null into
  // RESULT_MEMORY_ERROR.
  ExecutorResults* r;
  ResultsHolder() : r(static_cast<ExecutorResults*>(calloc(1, sizeof(ExecutorResults)))) {
    if (r) executor_results_init(r);
  }
  ~ResultsHolder() {
    if (r) {
      // Releasing the results comes before freeing the block, because the reply bodies are reached
      // through pointers stored inside it.
      executor_results_release(r);
      free(r);
    }
  }
};

// ---- Writes ------------------------------------------------------------------

CoreResult run_write(uint8_t command, const char* name, ExecutorBodyFn builder, void* user, ExecutorOptions* o,
                     HylNodeLog* log) {
  ResultsHolder holder;
  if (!holder.r) return RESULT_MEMORY_ERROR;
  CoreResult rc = executor_run(HYL_GROUP, command, builder, user, o, holder.r);
  // The log is filled only when the run succeeded; on failure *log stays as the caller left it.
  // The return value comes from the executor alone, so the outcome for single nodes has to be read
  // from the log.
  if (rc == RESULT_SUCCESS) hyl_node_results_log(holder.r, name, log);
  return rc;
}

// The owner proof `coin` gives node `node`.
struct OwnerProof {
  uint8_t bytes[HYL_OWNER_PROOF_SIZE];
};
// The proof takes an[node], so it differs from node to node. This is why bodies with a proof are
// built per node and cannot be shared through build_fixed. `node` must be a valid index into an[].
OwnerProof proof_for(const EncryptionKeyCoin* coin, int node) {
  OwnerProof p;
  hyl_owner_proof_put(p.bytes, coin->denomination, coin->serial_number, coin->an[node]);
  return p;
}

// Passed to build_post_user as its untyped user pointer. The identity is borrowed from the caller
// and must outlive the run, while the profile is held by value.
struct PostUserData {
  const EncryptionKeyCoin* identity;
  HylUserRecord profile;
};
CoreResult build_post_user(int node, uint8_t** body, size_t* length, void* user) {
  auto* d = static_cast<PostUserData*>(user);
  // The temporary proof lives until the end of this full expression, so its bytes stay valid
  // during the call. Storing the pointer in a variable first would leave it dangling.
  return hyl_post_user_body(proof_for(d->identity, node).bytes, &d->profile, body, length);
}

// Bodies of exactly an owner proof (DELETE-USER, LIST-GET).
CoreResult build_proof_only(int node, uint8_t** body, size_t* length, void* user) {
  auto* id = static_cast<const EncryptionKeyCoin*>(user);
  // The body is a fresh heap block handed over through *body, because the proof itself is a local
  // value that ends with the statement using it. On failure *body and *length are not touched.
  uint8_t* b = static_cast<uint8_t*>(malloc(HYL_OWNER_PROOF_SIZE));
  if (!b) return RESULT_MEMORY_ERROR;
  memcpy(b, proof_for(id, node).bytes, HYL_OWNER_PROOF_SIZE);
  *body = b;
  *length = HYL_OWNER_PROOF_SIZE;
  return RESULT_SUCCESS;
}

// Serves both list commands: hyl_list_set fills `entries` and hyl_list_remove fills `addresses`,
// with the other pointer null. `count` belongs to whichever one is set.
struct ListSetData {
  const EncryptionKeyCoin* owner;
  const HylListEntry* entries;
  const HylAddress* addresses;
  int count;
};
CoreResult build_list_change(int node, uint8_t** body, size_t* length, void* user) {
  auto* d = static_cast<ListSetData*>(user);
  const OwnerProof proof = proof_for(d->owner, node);
  // The non-null pointer picks the body format, not the command byte. list_change must therefore
  // get a command that fits the pointer its caller filled in.
  if (d->entries) return hyl_list_set_body(proof.bytes, d->entries, d->count, body, length);
  return hyl_list_remove_body(proof.bytes, d->addresses, d->count, body, length);
}
// LIST-SET or LIST-REMOVE (`name`) of the owner's entries or addresses in *d.
CoreResult list_change(uint8_t command, const char* name, ListSetData* d, const EncryptionKeyCoin* key,
                       HylNodeLog* log) {
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  ExecutorOptions o;
  if (options_for(transport, true, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-%s owner DN%d.%u, %d entries", name, d->owner->denomination, d->owner->serial_number,
            d->count);
  return run_write(command, name, build_list_change, d, &o, log);
}

struct ServerPostData {
  const EncryptionKeyCoin* identity;
  const HylServerRecord* record;
};
CoreResult build_server_post(int node, uint8_t** body, size_t* length, void* user) {
  auto* d = static_cast<ServerPostData*>(user);
  return hyl_server_post_body(d->identity->denomination, d->identity->serial_number, d->identity->an[node], d->record,
                              body, length);
}

// A fixed body for every node (reads).
struct FixedBody {
  const uint8_t* data;
  size_t length;
};
CoreResult build_fixed(int, uint8_t** body, size_t* length, void* user) {
  auto* d = static_cast<FixedBody*>(user);
  // At least one byte is requested because malloc(0) may return null, which would be taken for
  // running out of memory. An empty body still reports length 0.
  uint8_t* b = static_cast<uint8_t*>(malloc(d->length ? d->length : 1));
  if (!b) return RESULT_MEMORY_ERROR;
  memcpy(b, d->data, d->length);
  *body = b;
  *length = d->length;
  return RESULT_SUCCESS;
}

// ---- Comparing -------------------------------------------------------------------

bool address_less(const HylUserRecord& a, const HylUserRecord& b) {
  // The serial number decides first and the denomination breaks ties. Both reply vectors are
  // sorted with this same order, so equal sets line up index by index whatever order the nodes
  // sent them in.
  if (a.serial_number != b.serial_number) return a.serial_number < b.serial_number;
  return a.denomination < b.denomination;
}

// Reads a SEARCH body's records; false (with the part) when it breaks framing.
bool search_records(const NodeResult* r, std::vector<HylUserRecord>* out, HylDiffers* differs) {
  const uint8_t* b = body_of(r);
  const size_t n = length_of(r);
  size_t p = 1;
  // The first byte is the record count, so at most 255 records are allocated. The caller has
  // already checked that the body is not empty; b[0] is read here without another test.
  out->resize(b[0]);
  for (size_t i = 0; i < out->size(); i++) {
    if (hyl_user_record_read(b, n, &p, &(*out)[i]) != RESULT_SUCCESS) {
      hyl_differs_add(differs, "framing");
      return false;
    }
  }
  // After the last record the position must be exactly the body length. With two records of 40
  // bytes, for instance, p goes 1, 41, 81, and an 82-byte body is refused for its one spare byte.
  if (p != n) {
    hyl_differs_add(differs, "trailing_bytes");
    return false;
  }
  return true;
}

// Checks all its parts without stopping at the first difference, so that `differs` names each
// field that disagrees. updated_at is not among them: two nodes may hold the same profile with
// different times and still agree, and the reads later use that time to choose the newest copy.
bool same_profile(const HylUserRecord& a, const HylUserRecord& b, HylDiffers* differs) {
  bool equal = true;
  auto check = [&](bool same, const char* part) {
    if (!same) {
      hyl_differs_add(differs, part);
      equal = false;
    }
  };
  check(a.denomination == b.denomination && a.serial_number == b.serial_number, "address");
  check(a.inbox_fee == b.inbox_fee, "inbox_fee");
  check(a.first_symbol == b.first_symbol, "first_symbol");
  check(a.second_symbol == b.second_symbol, "second_symbol");
  check(a.class_rejection == b.class_rejection, "class_rejection");
  check(strcmp(a.first_name, b.first_name) == 0, "first_name");
  check(strcmp(a.last_name, b.last_name) == 0, "last_name");
  check(strcmp(a.description, b.description) == 0, "description");
  return equal;
}

bool read_servers(const NodeResult* r, std::vector<HylServerRecord>* out, HylDiffers* differs) {
  const uint8_t* b = body_of(r);
  const size_t n = length_of(r);
  // Grown record by record: the count alone must not size the allocation.
  const size_t count = be_get16(b);
  out->clear();
  // Records start after the two-byte count. both_counted_successes has already made sure that
  // those two bytes exist, which the be_get16 above relies on.
  size_t p = 2;
  for (size_t i = 0; i < count; i++) {
    HylServerRecord rec;
    if (hyl_server_record_read(b, n, &p, &rec) != RESULT_SUCCESS) {
      hyl_differs_add(differs, "framing");
      return false;
    }
    out->push_back(rec);
  }
  if (p != n) {
    hyl_differs_add(differs, "trailing_bytes");
    return false;
  }
  return true;
}

// Orders by serial number, then denomination, then role, because one coin can appear under several
// roles. Without the role as last key, such records could line up differently in the two replies.
bool server_less(const HylServerRecord& a, const HylServerRecord& b) {
  if (a.serial_number != b.serial_number) return a.serial_number < b.serial_number;
  if (a.denomination != b.denomination) return a.denomination < b.denomination;
  return a.role < b.role;
}

void node_reply_debug(const char* name, const NodeResult* r) {
  const int node = r->node_index;
  if (!r->sent) {
    log_debug(LOG_CMD, "HYL read %s KALDU %d: not sent", name, node);
  } else if (replied(r)) {
    log_debug(LOG_CMD, "HYL read %s KALDU %d: status=%u body=%zu bytes (%u ms)", name, node, r->status, length_of(r),
              r->response_ms);
  } else {
    // An error text from the executor is preferred; without one, the time-out flag decides between
    // the two general words.
    const char* why = r->error[0] ? r->error : (r->timed_out ? "timeout" : "error");
    log_debug(LOG_CMD, "HYL read %s KALDU %d: no reply (%s, %u ms)", name, node, why, r->response_ms);
  }
}

// Moves node i's result (and its reply body) from one set to another.
void move_result(ExecutorResults* from, ExecutorResults* to, int i) {
  // Whatever the target slot held is released first, since the assignment below overwrites its
  // body pointer and nothing could free it afterwards.
  executor_result_release(&to->nodes[i]);
  to->nodes[i] = from->nodes[i];
  // The struct copy leaves both sets pointing at one body. Clearing the source makes the target
  // its only owner; otherwise releasing the round's results would free a body that later
  // comparisons still read.
  from->nodes[i].response_held = 0;
  from->nodes[i].response.body = nullptr;
  from->nodes[i].response.body_len = 0;
}

// A read without agreement: the log carries only the differing parts.
CoreResult refused(CoreResult rc, const HylDiffers& differs, HylNodeLog* log) {
  // Clearing the whole log leaves the node entries and counters at zero, so a failed read shows no
  // pass or fail counts even though some nodes may have answered.
  memset(log, 0, sizeof *log);
  str_copy_trunc(log->differing, differs.text, sizeof log->differing);
  return rc;
}

// Merges `rec` into out[0..*count): a record already there (`same`) is
// replaced when `rec` is `newer`; a new one is appended while there is room.
// False when the buffer is full and `rec` was dropped.
template <typename Record, typename Same, typename Newer>
bool merge_record(const Record& rec, Record* out, int capacity, int* count, Same same, Newer newer) {
  int at = -1;
  for (int q = 0; q < *count; q++) {
    if (same(out[q], rec)) at = q;
  }
  if (at >= 0) {
    // On a tie `newer` is false for the comparisons used here, so the record already in the buffer
    // stays. Replacing happens in place and works even when the buffer is full.
    if (newer(rec, out[at])) out[at] = rec;
    return true;
  }
  if (*count >= capacity) return false;
  out[(*count)++] = rec;
  return true;
}

// A consensus read into `results` (RESULT_MEMORY_ERROR when they could not be
// allocated): on agreement the per-node log under `log_name` and the accepted
// node in *accepted; without, the differing parts only (refused).
CoreResult read_agreed(uint8_t command, ExecutorBodyFn builder, void* user, const ExecutorOptions* o,
                       HylCompareFn compare, void* compare_user, const char* name, const char* log_name,
                       ExecutorResults* results, int* accepted, HylNodeLog* log) {
  if (!results) return RESULT_MEMORY_ERROR;
  // Not initialised here because hyl_read_consensus clears it before its own argument check, so
  // `refused` can read it after any failure.
  HylDiffers differs;
  CoreResult rc =
      hyl_read_consensus(command, builder, user, o, compare, compare_user, name, results, accepted, &differs, nullptr);
  if (rc != RESULT_SUCCESS) return refused(rc, differs, log);
  hyl_node_results_log(results, log_name, log);
  return RESULT_SUCCESS;
}

// Reads `n` records from body[position..length) with `read` and merges each
// into out[] (see merge_record). A record that does not read ends the walk
// after `malformed(j)` (j counts from 0); one with no room left goes to `dropped`.
template <typename Record, typename Read, typename Same, typename Newer, typename Malformed, typename Dropped>
void merge_records(const uint8_t* body, size_t length, size_t position, int n, Read read, Same same, Newer newer,
                   Record* out, int capacity, int* count, Malformed malformed, Dropped dropped) {
  for (int j = 0; j < n; j++) {
    Record rec;
    // `read` moves `position` past the record it has read. After a failure the start of the next
    // record is unknown, so the walk must stop; the records merged before it stay in out[].
    if (read(body, length, &position, &rec) != RESULT_SUCCESS) {
      malformed(j);
      break;
    }
    if (!merge_record(rec, out, capacity, count, same, newer)) dropped(rec);
  }
}

}  // namespace

void hyl_differs_add(HylDiffers* differs, const char* part) {
  if (!differs || !part) return;
  // Already named?
  const size_t plen = strlen(part);
  // Walks the comma-separated names already present. Lengths are compared as well as characters,
  // so a name that is merely the beginning of another one is not mistaken for it.
  const char* t = differs->text;
  while (*t) {
    const char* end = strchr(t, ',');
    const size_t len = end ? (size_t)(end - t) : strlen(t);
    if (len == plen && strncmp(t, part, plen) == 0) return;
    if (!end) break;
    t = end + 1;
  }
  const size_t have = strlen(differs->text);
  const size_t need = have + (have ? 1 : 0) + plen;
  // A name that does not fit is left out whole, never cut. Using >= keeps one byte for the
  // terminator: adding "framing" to "status" gives need = 6 + 1 + 7 = 14, which takes 15 bytes.
  if (need >= sizeof differs->text) return;
  if (have) differs->text[have] = ',';
  // Copies the terminator along with the name, so the text is a complete string again after the
  // call.
  memcpy(differs->text + have + (have ? 1 : 0), part, plen + 1);
}

bool hyl_users_compare(const NodeResult* k, const NodeResult* m, void* user, HylDiffers* differs) {
  const HylUsersCompare* c = static_cast<const HylUsersCompare*>(user);
  // Two nodes that both say the user does not exist agree, and that is a valid answer to a single
  // lookup. It must come before the status test, which would otherwise have to judge these
  // replies. If only one of them says so, no early agreement is reached.
  if (!c->is_search && k->status == HYL_STATUS_NO_ENTRY && m->status == HYL_STATUS_NO_ENTRY) return true;
  if (!kaldu_status_is_success(k->status) || !kaldu_status_is_success(m->status)) {
    hyl_differs_add(differs, "status");
    return false;
  }
  std::vector<HylUserRecord> a, b;
  if (!c->is_search) {
    // k and m must be two different results, because the pointer decides which vector gets the
    // record. With one result passed twice both records would land in `a` and b[0] below would not
    // exist.
    for (const NodeResult* r : {k, m}) {
      HylUserRecord rec;
      size_t p = 0;
      if (!body_of(r) || hyl_user_record_read(body_of(r), length_of(r), &p, &rec) != RESULT_SUCCESS) {
        hyl_differs_add(differs, "framing");
        return false;
      }
      // A lookup reply is exactly one record, so bytes left over count as a difference even when
      // the record itself could be read.
      if (p != length_of(r)) {
        hyl_differs_add(differs, "trailing_bytes");
        return false;
      }
      // Two nodes could agree on a record for some other user. Checking each reply against the
      // requested address keeps such a pair from being accepted.
      if (rec.denomination != c->denomination || rec.serial_number != c->serial_number) {
        hyl_differs_add(differs, "wrong_address");
        return false;
      }
      (r == k ? a : b).push_back(rec);
    }
  } else {
    if (length_of(k) == 0 || length_of(m) == 0 || !body_of(k) || !body_of(m)) {
      hyl_differs_add(differs, "framing");
      return false;
    }
    // Compared before parsing so that both vectors get the same size, which the loop at the end
    // needs when it indexes b by the size of a.
    if (body_of(k)[0] != body_of(m)[0]) {
      hyl_differs_add(differs, "result_count");
      return false;
    }
    if (!search_records(k, &a, differs) || !search_records(m, &b, differs)) return false;
  }
  std::stable_sort(a.begin(), a.end(), address_less);
  std::stable_sort(b.begin(), b.end(), address_less);
  // Looking for repeats in `a` alone is enough. If only `b` has one, the addresses cannot all
  // match: serials 5, 7 against 5, 5 differ at the second place and are reported as "address".
  for (size_t i = 1; i < a.size(); i++) {
    if (a[i].serial_number == a[i - 1].serial_number && a[i].denomination == a[i - 1].denomination) {
      hyl_differs_add(differs, "duplicate");
      return false;
    }
  }
  bool equal = true;
  // same_profile stands on the left of && on purpose. The other way round, the first difference
  // would skip the remaining records and their differing fields would not be named.
  for (size_t i = 0; i < a.size(); i++) equal = same_profile(a[i], b[i], differs) && equal;
  return equal;
}

namespace {

// Both replies are successes whose bodies start with a two-byte count; else
// the part that differs is named.
bool both_counted_successes(const NodeResult* k, const NodeResult* m, HylDiffers* differs) {
  if (!kaldu_status_is_success(k->status) || !kaldu_status_is_success(m->status)) {
    hyl_differs_add(differs, "status");
    return false;
  }
  if (length_of(k) < 2 || length_of(m) < 2) {
    hyl_differs_add(differs, "framing");
    return false;
  }
  return true;
}

}  // namespace

bool hyl_lists_compare(const NodeResult* k, const NodeResult* m, void*, HylDiffers* differs) {
  if (!both_counted_successes(k, m, differs)) return false;
  const size_t count = be_get16(body_of(k));
  if (count != be_get16(body_of(m))) {
    hyl_differs_add(differs, "entry_count");
    return false;
  }
  // The length must match the count exactly, so that the loop below stays inside both bodies and
  // no trailing bytes slip through. With 6-byte entries, a count of 3 needs 2 + 18 = 20 bytes.
  if (length_of(k) != 2 + HYL_LIST_ENTRY_SIZE * count || length_of(m) != 2 + HYL_LIST_ENTRY_SIZE * count) {
    hyl_differs_add(differs, "framing");
    return false;
  }
  auto entries = [&](const NodeResult* r) {
    std::vector<std::string> v;
    // Entries are kept as raw byte strings, so the list type is compared together with the
    // address. The stride written here must stay equal to HYL_LIST_ENTRY_SIZE, which the length
    // check uses.
    for (size_t i = 0; i < count; i++) v.emplace_back((const char*)body_of(r) + 2 + i * 6, 6);
    // Sorting makes the comparison independent of the order in which a node sends its list, while
    // repeated entries still count.
    std::sort(v.begin(), v.end());
    return v;
  };
  if (entries(k) != entries(m)) {
    hyl_differs_add(differs, "entries");
    return false;
  }
  return true;
}

bool hyl_servers_compare(const NodeResult* k, const NodeResult* m, void*, HylDiffers* differs) {
  if (!both_counted_successes(k, m, differs)) return false;
  if (be_get16(body_of(k)) != be_get16(body_of(m))) {
    hyl_differs_add(differs, "server_count");
    return false;
  }
  std::vector<HylServerRecord> a, b;
  if (!read_servers(k, &a, differs) || !read_servers(m, &b, differs)) return false;
  for (auto* set : {&a, &b}) {
    // These four fields are left out of the agreement by setting them to zero in both sets. Only
    // the parsed copies change; the reply bodies keep the real values, and hyl_server_get reads
    // `revision` from them afterwards.
    for (auto& r : *set) r.value64 = r.info1 = r.revision = r.info3 = 0;
    std::stable_sort(set->begin(), set->end(), server_less);
  }
  // Equal counts were checked above and read_servers succeeds only after reading exactly that many
  // records, so both vectors have the same size.
  for (size_t i = 0; i < a.size(); i++) {
    if (!hyl_server_record_equal(&a[i], &b[i])) {
      hyl_differs_add(differs, "server_descriptor");
      return false;
    }
  }
  return true;
}

// Asks a first group of picked nodes together and then one more node per round until two replies
// match. Each new reply is compared with those that came before it. The caller must pass
// initialised `results`, which end up owning the replies of the asked nodes, also when no
// agreement is reached.
CoreResult hyl_read_consensus(uint8_t command, ExecutorBodyFn builder, void* builder_user,
                              const ExecutorOptions* options, HylCompareFn compare, void* compare_user,
                              const char* name, ExecutorResults* results, int* accepted_node, HylDiffers* differs_out,
                              int* position_out) {
  // Cleared before the argument check so that callers may read these outputs after any return
  // value.
  if (differs_out) memset(differs_out, 0, sizeof *differs_out);
  if (position_out) *position_out = 0;
  if (!options || !compare || !results || !accepted_node || !name) return RESULT_INVALID_PARAM;
  const int64_t start = platform_monotonic_ms();
  int picked[HYL_CONSENSUS_PICK];
  NodePickRequest request;
  memset(&request, 0, sizeof request);
  request.count = HYL_CONSENSUS_PICK;
  request.flags = NODE_PICK_UNKNOWN_IN_ORDER;
  const int picked_count = node_pick(&request, picked);
  *accepted_node = -1;
  // Drops what an earlier read left behind. Because of this release, `results` must have been
  // initialised before the call, as ResultsHolder does.
  executor_results_release(results);
  executor_results_init(results);
  if (picked_count <= 0) {
    log_warn(LOG_CMD, "HYL read %s: no reachable KALDU to ask", name);
    return RESULT_ERROR;
  }
  ResultsHolder round;
  if (!round.r) return RESULT_MEMORY_ERROR;
  std::vector<int> asked;
  std::string asked_text;
  HylDiffers differs;
  memset(&differs, 0, sizeof differs);
  int next = 0;
  while (next < picked_count) {
    // The first round takes HYL_CONSENSUS_FIRST nodes, or fewer if fewer were picked, and later
    // rounds take one. If five were picked and the first group were three, the rounds would ask 3,
    // 1 and 1.
    const int take = next == 0 ? std::min<int>(HYL_CONSENSUS_FIRST, picked_count) : 1;
    // Each round starts from a fresh copy, so the caller's options stay unchanged and no filter
    // entry is carried over from the round before.
    ExecutorOptions o = *options;
    o.node_filter_count = (uint32_t)take;
    for (int i = 0; i < take; i++) o.node_filter[i] = (uint8_t)picked[next + i];
    // node_pick has already chosen whom to ask, so the executor is not told to check availability
    // again for these nodes.
    o.check_available = 0;
    // Two replies are enough for an agreement, so the first round may finish early at two. With
    // one or two picked nodes there is nobody left over to skip, and the later rounds ask a single
    // node.
    o.early_finish_count = (next == 0 && picked_count > 2) ? 2 : 0;
    o.request_id = 0;
    executor_results_release(round.r);
    executor_results_init(round.r);
    CoreResult rc = executor_run(HYL_GROUP, command, builder, builder_user, &o, round.r);
    // Only running out of memory ends the read. After any other failure the nodes of this round
    // simply count as not replied and the next picked node gets its turn.
    if (rc == RESULT_MEMORY_ERROR) return rc;
    const size_t first_new = asked.size();
    for (int i = 0; i < take; i++) {
      const int node = picked[next + i];
      // The replies move into `results` because round.r is released at the start of the next
      // round, while later replies still have to be compared with these.
      move_result(round.r, results, node);
      node_reply_debug(name, &results->nodes[node]);
      asked.push_back(node);
      if (!asked_text.empty()) asked_text += ",";
      asked_text += std::to_string(node);
    }
    next += take;
    // Starts at the first node of this round, since pairs among older nodes were compared already.
    // With nodes 4, 9 asked before and 2 new, only 2 against 4 and 2 against 9 are tried.
    for (size_t ki = first_new; ki < asked.size(); ki++) {
      const NodeResult* k = &results->nodes[asked[ki]];
      if (!replied(k)) continue;
      for (size_t mi = 0; mi < ki; mi++) {
        const NodeResult* m = &results->nodes[asked[mi]];
        if (!replied(m)) continue;
        // `differs` gathers parts over the whole read, so after an agreement it can still name
        // differences found between earlier pairs.
        if (compare(k, m, compare_user, &differs)) {
          *accepted_node = asked[ki];
          if (differs_out) *differs_out = differs;
          // Counts the asked nodes up to the one that completed the match, not all that were
          // asked. If nodes 4, 9, 2 were asked together and 9 matches 4, the position is 2 and the
          // log says 2/2 after listing three nodes.
          if (position_out) *position_out = (int)ki + 1;
          log_info(LOG_CMD, "HYL read %s: KALDUs %s -> 2/%d match (%llu ms)", name, asked_text.c_str(), (int)ki + 1,
                   (unsigned long long)(platform_monotonic_ms() - start));
          return RESULT_SUCCESS;
        }
      }
    }
  }
  int replied_count = 0;
  for (int node : asked) replied_count += replied(&results->nodes[node]) ? 1 : 0;
  log_warn(LOG_CMD, "HYL read %s: KALDUs %s -> no two valid replies agree (%d replied; differing: %s) (%llu ms)", name,
           asked_text.c_str(), replied_count, differs.text[0] ? differs.text : "none compared",
           (unsigned long long)(platform_monotonic_ms() - start));
  if (differs_out) {
    *differs_out = differs;
    // An empty text here means that no difference was recorded, for example because fewer than two
    // nodes replied. The placeholder keeps the caller's log from being blank.
    if (!differs.text[0]) str_copy_trunc(differs_out->text, "none compared", sizeof differs_out->text);
  }
  return RESULT_ERROR;
}

// Sorts each node into exactly one of four groups: not asked, passed, failed or no response. The
// public reads use the `passed` marks set here to decide which replies to parse, so this has to
// run before they do.
void hyl_node_results_log(const ExecutorResults* results, const char* name, HylNodeLog* log) {
  if (!results || !log) return;
  memset(log, 0, sizeof *log);
  for (int i = 0; i < HYL_NODE_COUNT; i++) {
    const NodeResult* r = &results->nodes[i];
    HylNodeLogEntry* e = &log->nodes[i];
    e->node_index = (uint8_t)i;
    if (!r->sent) {
      // An unsent request with an error text is reported as skipped; one without is a node that
      // this command did not address, which is usual for consensus reads.
      str_copy_trunc(e->text, r->error[0] ? "skipped (marked offline)" : "not asked", sizeof e->text);
      log->not_asked_count++;
    } else if (r->answered && r->parsed) {
      e->answered = 1;
      e->status = r->status;
      if (kaldu_status_is_success(r->status)) {
        e->passed = 1;
        log->pass_count++;
      } else {
        str_copy_trunc(e->text, kaldu_status_name(r->status), sizeof e->text);
        log->fail_count++;
      }
    } else {
      str_copy_trunc(e->text, r->error[0] ? r->error : "no response", sizeof e->text);
      log->no_response_count++;
    }
    // Separates silent nodes from those not asked. Both print status 0 from the cleared entry, so
    // the text is what tells them apart in the log.
    const bool silent = r->sent && !e->answered;
    log_info(LOG_CMD, "HYL-%s KALDU %d: status=%d (0x%02X)%s%s", name, i, e->status, e->status,
             silent ? " no-response: " : "", silent ? e->text : (e->passed ? "" : e->text));
  }
  log_info(LOG_CMD, "HYL-%s summary: %d pass, %d fail, %d no-response", name, log->pass_count, log->fail_count,
           log->no_response_count);
}

// ---- Writes ------------------------------------------------------------------------

CoreResult hyl_user_post(const EncryptionKeyCoin* identity, int64_t inbox_fee, uint8_t first_symbol,
                         uint8_t second_symbol, int8_t class_rejection, const char* first_name, const char* last_name,
                         const char* description, const EncryptionKeyCoin* key, HylNodeLog* log) {
  // `identity` supplies the owner proof in the body and `key` is what the request is signed with;
  // they are separate arguments and may be different coins. Names may be empty but not null,
  // whereas a null description is taken as empty.
  if (!identity || !key_ok(key) || !log || !first_name || !last_name) return RESULT_INVALID_PARAM;
  if (!description) description = "";
  const size_t fn = strlen(first_name), ln = strlen(last_name), dl = strlen(description);
  // Accepts class_rejection from -8 to 6, zero included. The text lengths must be checked here,
  // before the copies into the profile's fixed arrays below.
  if (inbox_fee < 0 || !(class_rejection == 0 || (class_rejection >= -8 && class_rejection <= 6)) ||
      fn > HYL_NAME_MAX || ln > HYL_NAME_MAX || dl > HYL_DESCRIPTION_MAX)
    return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  auto data = std::make_unique<PostUserData>();
  data->identity = identity;
  // Fields not assigned afterwards keep their cleared values. The user's address is among them: it
  // travels in the owner proof, not in the profile.
  hyl_user_record_clear(&data->profile);
  data->profile.inbox_fee = inbox_fee;
  data->profile.first_symbol = first_symbol;
  data->profile.second_symbol = second_symbol;
  data->profile.class_rejection = class_rejection;
  // The + 1 copies the terminator too, so the stored names are complete strings.
  memcpy(data->profile.first_name, first_name, fn + 1);
  memcpy(data->profile.last_name, last_name, ln + 1);
  memcpy(data->profile.description, description, dl + 1);
  ExecutorOptions o;
  if (options_for(transport, true, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-POST-USER DN%d.%u fee=%lld class_rej=%d fn_len=%zu ln_len=%zu desc_len=%zu",
            identity->denomination, identity->serial_number, (long long)inbox_fee, class_rejection, fn, ln, dl);
  return run_write(HYL_CMD_POST_USER, "POST-USER", build_post_user, data.get(), &o, log);
}

CoreResult hyl_user_delete(const EncryptionKeyCoin* identity, const EncryptionKeyCoin* key, HylNodeLog* log) {
  if (!identity || !key_ok(key) || !log) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  ExecutorOptions o;
  if (options_for(transport, true, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-DELETE-USER DN%d.%u", identity->denomination, identity->serial_number);
  // The builder takes an untyped, non-const pointer, hence the cast. build_proof_only turns it
  // back into a const pointer and only reads the coin.
  return run_write(HYL_CMD_DELETE_USER, "DELETE-USER", build_proof_only, const_cast<EncryptionKeyCoin*>(identity), &o,
                   log);
}

CoreResult hyl_list_set(const EncryptionKeyCoin* owner, const HylListEntry* entries, int count,
                        const EncryptionKeyCoin* key, HylNodeLog* log) {
  if (!owner || !entries || count < 1 || !key_ok(key) || !log) return RESULT_INVALID_PARAM;
  // One entry with an unknown list type refuses the whole call before anything is sent, so no node
  // receives part of the change.
  for (int i = 0; i < count; i++)
    if (entries[i].list_type > HYL_LIST_BLACK) return RESULT_INVALID_PARAM;
  ListSetData d = {owner, entries, nullptr, count};
  return list_change(HYL_CMD_LIST_SET, "LIST-SET", &d, key, log);
}

CoreResult hyl_list_remove(const EncryptionKeyCoin* owner, const HylAddress* addresses, int count,
                           const EncryptionKeyCoin* key, HylNodeLog* log) {
  if (!owner || !addresses || count < 1 || !key_ok(key) || !log) return RESULT_INVALID_PARAM;
  ListSetData d = {owner, nullptr, addresses, count};
  return list_change(HYL_CMD_LIST_REMOVE, "LIST-REMOVE", &d, key, log);
}

// Checks a record before it is posted. Text lengths, the general numbers and the endpoint are
// tested for each role, while the optional fields are tested only when their bit in `present` is
// set; a bad value behind an unset bit passes unnoticed.
CoreResult hyl_server_record_check(const HylServerRecord* r) {
  if (!r || r->role > HYL_SERVER_ROLE_MAX) return RESULT_INVALID_PARAM;
  // strnlen stops at the end of the array, so a name without a terminator is not read beyond its
  // field.
  const size_t name = strnlen(r->name, sizeof r->name);
  // Role 0 must carry a node number from 0 to HYL_NODE_MAX and a name. Other roles may leave the
  // name empty, and their kaldu_id is not checked.
  if (r->role == 0 && (r->kaldu_id < 0 || r->kaldu_id > HYL_NODE_MAX || name == 0)) return RESULT_INVALID_PARAM;
  if (name > HYL_SERVER_NAME_MAX || strnlen(r->text33, sizeof r->text33) > HYL_SERVER_TEXT33_MAX ||
      strnlen(r->text49, sizeof r->text49) > HYL_SERVER_TEXT49_MAX ||
      strnlen(r->endpoint_url, sizeof r->endpoint_url) > HYL_SERVER_URL_MAX ||
      strnlen(r->session_types, sizeof r->session_types) > HYL_SERVER_SESSION_TYPES_MAX)
    return RESULT_INVALID_PARAM;
  if (r->value50 < 0 || r->value50 > 4) return RESULT_INVALID_PARAM;
  if (r->endpoint_url[0] ? strncmp(r->endpoint_url, "https://", 8) != 0 : r->endpoint_enabled != 0)
    return RESULT_INVALID_PARAM;
  // The cast makes a value48 with its top bit set appear negative, so values above 2^63 - 1 are
  // refused.
  if ((int64_t)r->value48 < 0 || r->upload_bps < 0 || r->download_bps < 0) return RESULT_INVALID_PARAM;
  const uint32_t cs_fields = HYL_HAS_PORT | HYL_HAS_FLAG39 | HYL_HAS_UPLOAD_BPS | HYL_HAS_DOWNLOAD_BPS |
                             HYL_HAS_KEY_ID | HYL_HAS_NODE_ID | HYL_HAS_VALUE44 | HYL_HAS_UPTIME | HYL_HAS_WITHDRAW;
  // The optional fields in this mask belong to role 1. A role 0 record with HYL_HAS_PORT set is
  // refused even if the port is a valid 443.
  if ((r->present & cs_fields) && r->role != 1) return RESULT_INVALID_PARAM;
  const uint32_t p = r->present;
  if ((p & HYL_HAS_PORT) && (r->port < 1 || r->port > 65535)) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_FLAG39) && r->flag39 > 1) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_KEY_ID) && (r->key_id < 1 || r->key_id > 255)) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_NODE_ID) && r->node_id > 255) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_VALUE44) && r->value44 != HYL_VALUE44_REQUIRED) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_UPTIME) && r->uptime_percent > 100) return RESULT_INVALID_PARAM;
  if ((p & HYL_HAS_WITHDRAW) && r->withdraw > 1) return RESULT_INVALID_PARAM;
  return RESULT_SUCCESS;
}

CoreResult hyl_server_post(const EncryptionKeyCoin* identity, const HylServerRecord* record,
                           const EncryptionKeyPair* key, HylNodeLog* log) {
  if (!identity || !record || !pair_ok(key) || !log) return RESULT_INVALID_PARAM;
  if (hyl_server_record_check(record) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  // The record may be posted only under the coin that signs it: half `a` of the pair must have the
  // same denomination and serial number as the identity.
  if (key->a.denomination != identity->denomination || key->a.serial_number != identity->serial_number)
    return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  ExecutorOptions o;
  if (options_for(transport, true, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-SERVER-POST role=%d identity DN%d.%u kaldu_id=%d", (int)record->role, identity->denomination,
            identity->serial_number, record->kaldu_id);
  ServerPostData d = {identity, record};
  return run_write(HYL_CMD_SERVER_POST, "SERVER-POST", build_server_post, &d, &o, log);
}

// ---- Consensus reads -------------------------------------------------------------------

CoreResult hyl_user_get(int8_t denomination, uint32_t serial_number, const EncryptionKeyCoin* key, HylUserRecord* out,
                        int* found, HylNodeLog* log) {
  if (!key_ok(key) || !out || !found || !log) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  hyl_user_record_clear(out);
  *found = 0;
  ExecutorOptions o;
  if (options_for(transport, false, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-GET-USER DN%d.%u", denomination, serial_number);
  uint8_t body[HYL_ADDRESS_SIZE];
  hyl_address_put(body, denomination, serial_number);
  FixedBody fixed = {body, sizeof body};
  // The first value marks a single lookup, so the comparison allows "no entry" and checks the
  // requested address in both replies.
  HylUsersCompare cmp = {0, denomination, serial_number};
  char name[32];
  // The longest text is "DN-128.4294967295" with 17 characters, so 32 bytes are enough.
  snprintf(name, sizeof name, "DN%d.%u", denomination, serial_number);
  ResultsHolder results;
  int accepted = -1;
  CoreResult rc = read_agreed(HYL_CMD_GET_USER, build_fixed, &fixed, &o, hyl_users_compare, &cmp, name, "GET-USER",
                              results.r, &accepted, log);
  // RESULT_SUCCESS means that two nodes agreed, not that the user exists. Callers must look at
  // *found, because agreeing on "no entry" is a successful read as well.
  if (rc != RESULT_SUCCESS) return rc;
  const NodeResult* a = &results.r->nodes[accepted];
  for (int i = 0; i < HYL_NODE_COUNT; i++) {
    const NodeResult* r = &results.r->nodes[i];
    if (!log->nodes[i].passed || !replied(r)) continue;
    HylDiffers scratch = {};
    // Replies that disagree with the accepted one are left out, even if their status was a
    // success. The accepted node skips the test, since comparing a result with itself is not
    // supported by hyl_users_compare.
    if (i != accepted && !hyl_users_compare(r, a, &cmp, &scratch)) continue;
    HylUserRecord rec;
    size_t p = 0;
    if (!body_of(r) || hyl_user_record_read(body_of(r), length_of(r), &p, &rec) != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "HYL-GET-USER KALDU %d: malformed record (%zu bytes)", i, length_of(r));
      continue;
    }
    // Agreeing replies can still differ in updated_at, and the newest wins. With times 100 and 120
    // the record from 120 is returned; on a tie the lower node index stays.
    if (!*found || rec.updated_at > out->updated_at) *out = rec;
    *found = 1;
  }
  return RESULT_SUCCESS;
}

CoreResult hyl_user_search(const char* first_name, const char* last_name, int limit, const EncryptionKeyCoin* key,
                           HylUserRecord* out, int capacity, int* count, HylNodeLog* log) {
  if (!key_ok(key) || !out || capacity < 1 || !count || !log) return RESULT_INVALID_PARAM;
  const char* fn = first_name ? first_name : "";
  const char* ln = last_name ? last_name : "";
  // At least one of the two names must be given; a null name counts as empty.
  if ((!fn[0] && !ln[0]) || strlen(fn) > HYL_NAME_MAX || strlen(ln) > HYL_NAME_MAX) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  *count = 0;
  ExecutorOptions o;
  if (options_for(transport, false, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-SEARCH first='%s' last='%s' limit=%d", fn, ln, limit);
  uint8_t* body = nullptr;
  size_t length = 0;
  CoreResult rc = hyl_search_body(fn, ln, limit, &body, &length);
  if (rc != RESULT_SUCCESS) return rc;
  // Frees the body on any later return. It has to live until read_agreed is done, because
  // FixedBody only points to it and build_fixed copies from it for each request.
  std::unique_ptr<uint8_t, decltype(&free)> owned(body, free);
  FixedBody fixed = {body, length};
  HylUsersCompare cmp = {1, 0, 0};
  ResultsHolder results;
  int accepted = -1;
  rc = read_agreed(HYL_CMD_SEARCH, build_fixed, &fixed, &o, hyl_users_compare, &cmp, "SEARCH", "SEARCH", results.r,
                   &accepted, log);
  if (rc != RESULT_SUCCESS) return rc;
  const NodeResult* a = &results.r->nodes[accepted];
  for (int i = 0; i < HYL_NODE_COUNT; i++) {
    const NodeResult* r = &results.r->nodes[i];
    // The length test protects the read of the count byte below.
    if (!log->nodes[i].passed || !replied(r) || length_of(r) < 1) continue;
    HylDiffers scratch = {};
    if (i != accepted && !hyl_users_compare(r, a, &cmp, &scratch)) continue;
    const int n = body_of(r)[0];
    // Merges each agreeing reply into the same buffer, starting after the count byte. As the
    // replies hold the same addresses, the first one fills the buffer and later ones mainly
    // replace records with newer copies. A full buffer costs records and a warning, but the read
    // still returns RESULT_SUCCESS.
    merge_records(
        body_of(r), length_of(r), 1, n, hyl_user_record_read,
        [](const HylUserRecord& x, const HylUserRecord& y) {
          return x.denomination == y.denomination && x.serial_number == y.serial_number;
        },
        [](const HylUserRecord& x, const HylUserRecord& y) { return y.updated_at < x.updated_at; }, out, capacity,
        count, [&](int j) { log_warn(LOG_CMD, "HYL-SEARCH KALDU %d: truncated at record %d/%d", i, j + 1, n); },
        [&](const HylUserRecord& rec) {
          log_warn(LOG_CMD, "HYL merge: dropping record DN%d.%u — caller buffer full (%d)", rec.denomination,
                   rec.serial_number, capacity);
        });
  }
  return RESULT_SUCCESS;
}

CoreResult hyl_list_get(const EncryptionKeyCoin* owner, const EncryptionKeyCoin* key, HylListEntry* out, int capacity,
                        int* count, HylNodeLog* log) {
  if (!owner || !key_ok(key) || !out || capacity < 1 || !count || !log) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  *count = 0;
  ExecutorOptions o;
  if (options_for(transport, false, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-LIST-GET owner DN%d.%u", owner->denomination, owner->serial_number);
  ResultsHolder results;
  int accepted = -1;
  CoreResult rc = read_agreed(HYL_CMD_LIST_GET, build_proof_only, const_cast<EncryptionKeyCoin*>(owner), &o,
                              hyl_lists_compare, nullptr, "LIST-GET", "LIST-GET", results.r, &accepted, log);
  if (rc != RESULT_SUCCESS) return rc;
  const NodeResult* r = &results.r->nodes[accepted];
  // At least two bytes are needed for the count, and the subtraction below would wrap around to a
  // huge size with fewer.
  if (!log->nodes[accepted].passed || length_of(r) <= 1) return RESULT_SUCCESS;
  size_t n = be_get16(body_of(r));
  const size_t fits = (length_of(r) - 2) / HYL_LIST_ENTRY_SIZE;
  // Keeps the loop within the body: an 18-byte reply with 6-byte entries holds (18 - 2) / 6 = 2
  // entries, whatever count it states.
  if (n > fits) {
    log_warn(LOG_CMD, "HYL-LIST-GET KALDU %d: count %d exceeds body (%zu bytes)", accepted, (int)n, length_of(r));
    n = fits;
  }
  for (size_t i = 0; i < n; i++) {
    const uint8_t* e = body_of(r) + 2 + i * HYL_LIST_ENTRY_SIZE;
    // One entry is a denomination byte, a big-endian serial number and a final byte. 01 00 00 00
    // FA 01 gives DN1.250 with 1 as its last field.
    HylListEntry entry = {(int8_t)e[0], be_get32(e + 1), e[5]};
    bool known = false;
    for (int q = 0; q < *count; q++) {
      known = known || (out[q].denomination == entry.denomination && out[q].serial_number == entry.serial_number);
    }
    // The first entry for an address wins. A later one is dropped even when its last byte differs,
    // so the caller gets an address at most once.
    if (known) continue;
    if (*count < capacity) {
      out[(*count)++] = entry;
    } else {
      log_warn(LOG_CMD, "HYL-LIST-GET: dropping entry DN%d.%u — caller buffer full (%d)", entry.denomination,
               entry.serial_number, capacity);
    }
  }
  return RESULT_SUCCESS;
}

CoreResult hyl_server_get(uint8_t role, uint8_t selector, int8_t denomination, uint32_t serial_number, int node_index,
                          const EncryptionKeyPair* key, HylServerRecord* out, int capacity, int* count,
                          HylNodeLog* log) {
  if (!pair_ok(key) || !out || capacity < 1 || !count || !log) return RESULT_INVALID_PARAM;
  // The node index matters only for HYL_SELECT_NODE. For other selectors it is ignored here and
  // sent as 0, so callers may pass any value.
  if (selector == HYL_SELECT_NODE && (node_index < 0 || node_index > HYL_NODE_MAX)) return RESULT_INVALID_PARAM;
  uint8_t body[10];
  size_t length = 0;
  if (hyl_server_get_body(role, selector, denomination, serial_number,
                          (uint8_t)(selector == HYL_SELECT_NODE ? node_index : 0), body, &length) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  *count = 0;
  ExecutorOptions o;
  if (options_for(transport, false, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-SERVER-GET role=%u selector=%u", role, selector);
  FixedBody fixed = {body, length};
  ResultsHolder results;
  int accepted = -1;
  CoreResult rc = read_agreed(HYL_CMD_SERVER_GET, build_fixed, &fixed, &o, hyl_servers_compare, nullptr, "SERVER-GET",
                              "SERVER-GET", results.r, &accepted, log);
  if (rc != RESULT_SUCCESS) return rc;
  const NodeResult* r = &results.r->nodes[accepted];
  // Only the accepted reply is read, not a merge over the nodes. Without at least two bytes there
  // is no count, and the read ends as a success with *count at 0.
  if (!log->nodes[accepted].passed || length_of(r) <= 1) return RESULT_SUCCESS;
  const uint32_t n = be_get16(body_of(r));
  // Repeats within the reply are joined by role, denomination and serial number, keeping the
  // higher revision: 7 replaces 5, and an equal one changes nothing. Records beyond `capacity` are
  // dropped with a warning.
  merge_records(
      body_of(r), length_of(r), 2, (int)n, hyl_server_record_read,
      [](const HylServerRecord& a, const HylServerRecord& b) {
        return a.role == b.role && a.denomination == b.denomination && a.serial_number == b.serial_number;
      },
      [](const HylServerRecord& a, const HylServerRecord& b) { return (int64_t)a.revision > (int64_t)b.revision; }, out,
      capacity, count,
      [&](int j) {
        log_warn(LOG_CMD, "HYL-SERVER-GET KALDU %d: malformed record %u/%u", accepted, (uint32_t)j + 1, n);
      },
      [&](const HylServerRecord& rec) {
        log_warn(LOG_CMD, "HYL server merge: dropping role %d DN%d.%u — buffer full (%d)", (int)rec.role,
                 rec.denomination, rec.serial_number, capacity);
      });
  return RESULT_SUCCESS;
}

// ---- Single node ---------------------------------------------------------------------------

CoreResult hyl_server_get_from_node(int node_index, uint8_t role, uint8_t cursor_flag, int8_t cursor_denomination,
                                    uint32_t cursor_serial_number, int page_size, const EncryptionKeyPair* key,
                                    HylServerRecord* out, HylServerPage* page) {
  if (node_index < 0 || node_index > HYL_NODE_MAX || page_size < 1 || page_size > HYL_SERVER_PAGE_MAX ||
      !pair_ok(key) || !out || !page)
    return RESULT_INVALID_PARAM;
  uint8_t body[10];
  if (hyl_server_page_body(role, cursor_flag, cursor_denomination, cursor_serial_number, (uint16_t)page_size, body) !=
      RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  memset(page, 0, sizeof *page);
  const TransportOps* transport = core_transport();
  if (!transport) return RESULT_ERROR;
  ExecutorOptions o;
  if (options_for(transport, true, key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  NodeResult r;
  executor_result_init(&r);
  CoreResult rc = executor_run_single(node_index, HYL_GROUP, HYL_CMD_SERVER_GET, body, sizeof body, &o, &r);
  // Once the request has gone out, a failure is reported as RESULT_ERROR. If it was not sent, the
  // executor's own code is kept so that the caller sees the local reason.
  if (rc != RESULT_SUCCESS && r.sent) rc = RESULT_ERROR;
  if (replied(&r)) {
    page->responded = 1;
    page->status = r.status;
  }
  // Asks for exactly KALDU_STATUS_SUCCESS, unlike the wider kaldu_status_is_success used by the
  // other reads.
  if (rc == RESULT_SUCCESS && (!replied(&r) || r.status != KALDU_STATUS_SUCCESS)) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS) {
    // No capacity is passed for `out`; page_size is the only size the parser gets, so `out` should
    // have room for that many records. Parsing must come before the release below, which frees the
    // body.
    rc = hyl_server_page_parse(r.status, body_of(&r), length_of(&r), role, cursor_flag, cursor_denomination,
                               cursor_serial_number, (uint16_t)page_size, out, page);
  }
  executor_result_release(&r);
  return rc;
}

// Asks one node for a page of changes in one shard. The transport comes from the caller, not from
// core_transport. RESULT_SUCCESS also covers a node that answered with a failure status, so
// callers must check page->status before using the entries.
CoreResult hyl_changes_fetch(int node_index, int shard_count, int shard_index, const HylChangesCursor* cursor,
                             int64_t before, uint8_t mode, int page_size, const EncryptionKeyCoin* key,
                             const TransportOps* transport, uint32_t executor_mode, HylChangesPage* page) {
  // The shard index counts from 0, so it must stay below shard_count. The page_size limit protects
  // the narrowing to 16 bits below, where 65536 would turn into 0; 0 itself is allowed.
  if (node_index < 0 || node_index > HYL_NODE_MAX || shard_count < 1 || shard_count > HYL_SHARD_COUNT_MAX ||
      shard_index < 0 || shard_index >= shard_count || mode > HYL_CHANGES_MODE_MAX || page_size < 0 ||
      page_size > 0xFFFF || !key_ok(key) || !transport || !page)
    return RESULT_INVALID_PARAM;
  HylChangesRequest req;
  memset(&req, 0, sizeof req);
  req.shard_count = (uint8_t)shard_count;
  req.shard_index = (uint8_t)shard_index;
  // A null cursor leaves the zeroed one in place.
  if (cursor) req.cursor = *cursor;
  req.before = before;
  req.mode = mode;
  req.page_size = (uint16_t)page_size;
  uint8_t body[HYL_CHANGES_REQUEST_SIZE];
  if (hyl_changes_request_write(&req, body) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  // Frees entries from an earlier fetch, so one page can be reused in a loop. The page must be
  // initialised before its first use for the same reason.
  hyl_changes_page_free(page);
  // Until a reply is parsed, the next cursor equals the requested one. A caller that goes on from
  // it after a silent or refusing node asks for the same place again and skips nothing.
  page->next_cursor = req.cursor;
  ExecutorOptions o;
  options_for(transport, false, &o);
  o.mode = executor_mode;
  if (key_coin_options(key, &o) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  log_debug(LOG_CMD, "HYL-CHANGES kaldu=%d shard=%d/%d cursor=%lld den=%d sn=%u before=%lld mode=%u page_size=%u",
            node_index, shard_index, shard_count, (long long)req.cursor.updated_at, req.cursor.denomination,
            req.cursor.serial_number, (long long)before, mode, (unsigned)page_size);
  NodeResult r;
  executor_result_init(&r);
  CoreResult rc = executor_run_single(node_index, HYL_GROUP, HYL_CMD_CHANGES, body, sizeof body, &o, &r);
  // A request that went out and came back with nothing is a silent node,
  // whatever the transport called it.
  if (rc != RESULT_SUCCESS && !r.sent) {
    log_error(LOG_CMD, "HYL-CHANGES kaldu=%d executor failed: res=%d", node_index, rc);
    executor_result_release(&r);
    return rc;
  }
  // Reached also when the executor failed after sending. Any such request without a usable reply
  // gives RESULT_ERROR, and page->responded is not set here.
  if (!replied(&r)) {
    log_warn(LOG_CMD, "HYL-CHANGES kaldu=%d: no response (%s)", node_index, r.error[0] ? r.error : "timeout/network");
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  page->responded = 1;
  page->status = r.status;
  log_info(LOG_CMD, "HYL-CHANGES kaldu=%d: status=%d (0x%02X) body_len=%zu", node_index, r.status, r.status,
           length_of(&r));
  // The exchange itself worked, so this is RESULT_SUCCESS with the node's status in the page. The
  // body is not parsed, and next_cursor still holds the requested position.
  if (!kaldu_status_is_success(r.status)) {
    log_warn(LOG_CMD, "HYL-CHANGES kaldu=%d non-success status=%d (%s)", node_index, r.status,
             kaldu_status_name(r.status));
    executor_result_release(&r);
    return RESULT_SUCCESS;
  }
  HylChangesFault f;
  rc = hyl_changes_page_parse(body_of(&r), length_of(&r), page, &f);
  // The reply body is gone after this line, so neither the page nor the fault details may point
  // into it.
  executor_result_release(&r);
  if (rc == RESULT_MEMORY_ERROR) {
    log_error(LOG_CMD, "HYL-CHANGES: out of memory for %u entries", f.count);
    return rc;
  }
  if (rc != RESULT_SUCCESS) {
    // At most one of these messages applies, chosen by the fault kind. They add the place of the
    // damage to the log; the caller gets plain RESULT_ERROR for each.
    if (f.kind == HYL_CHANGES_FAULT_SHORT) log_warn(LOG_CMD, "HYL-CHANGES response too short (%zu bytes)", f.length);
    if (f.kind == HYL_CHANGES_FAULT_TRUNCATED)
      log_warn(LOG_CMD, "HYL-CHANGES truncated at entry %u/%u (offset %zu, len %zu)", f.entry, f.count, f.offset,
               f.length);
    if (f.kind == HYL_CHANGES_FAULT_TOMBSTONE)
      log_warn(LOG_CMD, "HYL-CHANGES truncated tombstone at entry %u/%u", f.entry, f.count);
    if (f.kind == HYL_CHANGES_FAULT_LIVE)
      log_warn(LOG_CMD, "HYL-CHANGES malformed live record at entry %u/%u", f.entry, f.count);
    log_error(LOG_CMD, "HYL-CHANGES kaldu=%d: failed to parse response body", node_index);
    return RESULT_ERROR;
  }
  log_debug(LOG_CMD, "HYL-CHANGES kaldu=%d: count=%d has_more=%d resync=%d next_cursor=%lld den=%d sn=%u", node_index,
            page->count, page->has_more, page->resync_required, (long long)page->next_cursor.updated_at,
            page->next_cursor.denomination, page->next_cursor.serial_number);
  return RESULT_SUCCESS;
}
