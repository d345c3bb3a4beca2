/*
 * Decides which servers a send uploads its stripes to and repairs that choice when servers fail.
 * Before an upload, node lists are topped up and thinned of recently failed nodes, and slots are
 * flagged and dropped, all in the caller's arrays. For a stored plan, placement_recover takes the
 * placement lock, checks that the send may still change, rereads the plan, judges each slot by its
 * flag and its transfers, and writes a revision only if a slot moved. Flags are matched to
 * endpoints by index, so both arrays must keep the same order. The rest names slots in texts,
 * fetches the identity coin and runs the pool refill on a thread that inherits a database section.
 */
#include "mail/upload_servers.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/node_list.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "directory/jkx.h"
#include "directory/mail_identity.h"
#include "mail/file_resume.h"
#include "mail/locker_funding.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_progress.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

namespace {

constexpr int kMaxServers = FILE_UPLOAD_MAX_SLOTS;
constexpr int kMaxCandidates = 25;
constexpr size_t kRefillStackBytes = 8u * 1024 * 1024;

Mutex g_placement_mutex;  // one placement recovery at a time
// Atomic because the setter and a refill thread may reach it at the same time.
std::atomic<PoolReplenishHook> g_replenish_hook{nullptr};

bool in_list(const uint8_t* nodes, int count, uint8_t node) {
  for (int i = 0; i < count; i++)
    if (nodes[i] == node) return true;
  return false;
}

// ---- Placement recovery -----------------------------------------------------

struct PlanSlots {
  // Only the first n entries are filled.
  ServerEndpoint plan[kMaxServers];
  int n = 0;
  // Set when the plan was stored as node indexes; candidate_usable then takes node candidates
  // only.
  bool node_form = false;
  // Where the next revision would go. Past SEND_REVISION_LAST_SLOT the plan can no longer change.
  int next_revision_slot = 0;
};

bool transfer_cancelled(const ObjectTransfer& t) { return t.state == TRANSFER_STATE_CANCELLED; }

// An upload the send retired when it moved the slot away from its server.
bool transfer_relocated(const ObjectTransfer& t) {
  // The state alone does not say why a transfer was cancelled, so the stored text decides.
  // Retirement must keep writing exactly this text, or a server that was moved away from would
  // become a candidate again.
  return transfer_cancelled(t) && strcmp(t.error_message, FILE_RESUME_RETIRED_RELOCATION) == 0;
}

bool transfer_targets(const ObjectTransfer& t, const ServerEndpoint* server) {
  // A record without an endpoint is known only by its node index, so it can match a node but never
  // an independent server.
  if (t.has_endpoint) return endpoint_same_target(&t.endpoint, server);
  return server->kind == ENDPOINT_KIND_NODE && t.kaldu_id == server->node_index;
}

// The stored plan with its revisions applied, in endpoint form.
CoreResult read_plan(const uint8_t guid[16], PlanSlots* slots) {
  // Only a missing endpoint plan leads on to the node form. Any other error is returned, so a
  // damaged endpoint plan is not silently replaced by a node plan.
  CoreResult r = send_plan_read_endpoints(guid, slots->plan, &slots->n, &slots->next_revision_slot);
  if (r != RESULT_NOT_FOUND) return r;
  uint8_t nodes[kMaxServers];
  r = send_plan_read_nodes(guid, nodes, &slots->n, &slots->next_revision_slot);
  if (r != RESULT_SUCCESS) return r;
  slots->node_form = true;
  for (int i = 0; i < slots->n; i++) {
    // The host and port are fillers that let a node plan pass through the same slot code as an
    // endpoint plan.
    r = endpoint_init_node(&slots->plan[i], nodes[i], UPLOAD_NODE_PLAN_HOST, UPLOAD_NODE_PLAN_PORT);
    if (r != RESULT_SUCCESS) return r;
  }
  return RESULT_SUCCESS;
}

struct SlotFacts {
  bool alive = false;
  bool bad = false;
};

// What the recovery learns of one slot: whether its server still holds or
// finishes a stripe, and whether it is known bad: flagged, refusing for
// want of keys, or failing every retry of an upload of this send (no answer
// or a wrong one, send_transfer_counts_down).
CoreResult slot_facts(const uint8_t guid[16], const ServerEndpoint* server, uint8_t flag, const ObjectTransfer* ops,
                      size_t count, SlotFacts* out) {
  out->bad = flag != UPLOAD_SERVER_USABLE;
  for (size_t i = 0; i < count; i++) {
    const ObjectTransfer& t = ops[i];
    // Cancelled transfers say nothing about the slot any more, and those of other servers belong
    // to another slot's facts.
    if (transfer_cancelled(t) || !transfer_targets(t, server)) continue;
    if (memcmp(t.object_id, guid, 16) != 0 || t.direction != TRANSFER_DIRECTION_UPLOAD) return RESULT_CORRUPT_FILE;
    // A total size of 0 counts as nothing left to send. With 50 of 50 bytes done and a frozen
    // begin request the slot is alive; with 20 of 50 the frozen request alone does not make it so.
    bool bytes_left = t.total_size != 0 && t.completed_bytes < t.total_size;
    // Each of these means the server has the stripe, may be finishing it, or was paid for it, so
    // moving the slot would throw that away.
    if (t.state == TRANSFER_STATE_COMMITTING || t.state == TRANSFER_STATE_COMPLETED || transfer_locker_paid(&t) ||
        (t.begin_request_frozen && !bytes_left))
      out->alive = true;
    // Bad and alive are independent: a slot can be both, and relocate_slots then leaves it where
    // it is.
    if (send_transfer_refused(&t) || send_transfer_counts_down(&t)) out->bad = true;
  }
  return RESULT_SUCCESS;
}

// A server the send already moved a slot away from is no candidate again:
// the slot would only move back and forth between two bad servers.
bool candidate_usable(const PlanSlots* slots, const ServerEndpoint* c, const ObjectTransfer* ops, size_t count) {
  if (slots->node_form && c->kind != ENDPOINT_KIND_NODE) return false;
  if (!upload_endpoint_ipv4(c, nullptr) || c->port == 0) return false;
  // relocate_slots writes each replacement into this plan at once, so a candidate given to one
  // slot is refused for the next.
  for (int i = 0; i < slots->n; i++)
    if (endpoint_same_target(&slots->plan[i], c)) return false;
  // Live and relocated transfers both block their server; one cancelled for another reason does
  // not. The list is read once before the moves, so transfers retired during this run still appear
  // live here and block as well.
  for (size_t i = 0; i < count; i++)
    if ((!transfer_cancelled(ops[i]) || transfer_relocated(ops[i])) && transfer_targets(ops[i], c)) return false;
  return true;
}

CoreResult retire_slot_transfers(const ServerEndpoint* server, const ObjectTransfer* ops, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (transfer_cancelled(ops[i]) || !transfer_targets(ops[i], server)) continue;
    CoreResult r = transfer_retire_for_relocation(ops[i].operation_id);
    if (r != RESULT_SUCCESS) return r;
  }
  return RESULT_SUCCESS;
}

// Replaces every bad slot that holds nothing alive with a usable candidate. Every
// slot is looked at before the first transfer is retired, so a foreign
// transfer stops the recovery before it changes anything.
CoreResult relocate_slots(const uint8_t guid[16], PlanSlots* slots, const uint8_t* flags,
                          const ServerEndpoint* candidates, int candidate_count, const ObjectTransfer* ops,
                          size_t count, bool* changed) {
  SlotFacts facts[kMaxServers];
  for (int u = 0; u < slots->n; u++) {
    CoreResult r = slot_facts(guid, &slots->plan[u], flags[u], ops, count, &facts[u]);
    if (r != RESULT_SUCCESS) return r;
  }
  // Candidates are tried in the caller's order. With plan {1, 2, 3}, slot 1 bad and candidates {2,
  // 1, 8}, nodes 2 and 1 are already in the plan, so slot 1 gets 8. If no candidate fits, the slot
  // keeps its server and its transfers stay as they are.
  for (int u = 0; u < slots->n; u++) {
    if (!facts[u].bad || facts[u].alive) continue;
    for (int c = 0; c < candidate_count; c++) {
      if (!candidate_usable(slots, &candidates[c], ops, count)) continue;
      // Must come before the assignment below: the server argument points into the plan, so after
      // it the search would look for the new server's transfers.
      CoreResult r = retire_slot_transfers(&slots->plan[u], ops, count);
      if (r != RESULT_SUCCESS) return r;
      slots->plan[u] = candidates[c];
      *changed = true;
      break;
    }
  }
  return RESULT_SUCCESS;
}

// Placement recovery under the placement lock: nothing for a send already told
// or given up; else reads the plan, moves bad slots and writes the new revision.
CoreResult recover_locked(const uint8_t guid[16], const char* task_id, PlanSlots* slots, int n, const uint8_t* flags,
                          const ServerEndpoint* candidates, int candidate_count) OMBRIX_REQUIRES(g_placement_mutex) {
  bool told = false;
  CoreResult r = sent_intent_exists(guid, &told);
  if (r != RESULT_SUCCESS) return r;
  bool given_up = false;
  // A send that has told its recipients needs no second lookup, as either answer ends in
  // RESULT_BUSY.
  if (!told) r = parent_job_task_is_given_up(task_id, &given_up);
  if (r != RESULT_SUCCESS) return r;
  if (told || given_up) return RESULT_BUSY;
  r = read_plan(guid, slots);
  if (r != RESULT_SUCCESS) return r;
  // The flags are indexed by the caller's n slots; with a stored plan of another length they would
  // be paired with the wrong servers.
  if (slots->n != n) return RESULT_CORRUPT_FILE;
  // Without room for a revision no move could be recorded, so nothing is retired. The caller still
  // gets success and the plan in force.
  if (slots->next_revision_slot > SEND_REVISION_LAST_SLOT) return RESULT_SUCCESS;
  ObjectTransfer* ops = nullptr;
  size_t count = 0;
  r = transfer_list_by_parent(task_id, &ops, &count);
  if (r != RESULT_SUCCESS) return r;
  bool changed = false;
  r = relocate_slots(guid, slots, flags, candidates, candidate_count, ops, count, &changed);
  // Freed before the result is looked at, so failure and success both release the list.
  free(ops);
  // Written once after all slots are handled, so several moved slots use up a single revision.
  if (r == RESULT_SUCCESS && changed) r = send_server_list_revision_write(guid, slots->plan, n);
  return r;
}

void* refill_entry(void* arg) {
  pool_replenish_thread(static_cast<char*>(arg));
  return nullptr;
}

}  // namespace

int upload_add_mail_nodes(uint8_t* nodes, int count, int wanted) {
  if (!nodes || count < 0) return count;
  uint8_t mail[kMaxServers];
  int mail_count = 0;
  mail_servers_copy_indexes(mail, &mail_count);
  // A count already at the limit adds nothing, and the list is never shortened. With {b}, wanted 4
  // and mail nodes a, b, c, d the result is b, a, c, d.
  int limit = wanted < kMaxServers ? wanted : kMaxServers;
  for (int i = 0; i < mail_count && count < limit; i++)
    if (!in_list(nodes, count, mail[i])) nodes[count++] = mail[i];
  return count;
}

int upload_choose_servers(uint8_t* nodes, int count, int needed, uint32_t cooldown_ms) {
  if (!nodes || count < 2 || cooldown_ms == 0) return count;
  int m = count < kMaxServers ? count : kMaxServers;
  // A needed of 0 or less allows every failed node to be skipped. One of m or more allows none,
  // because remain below is at most m - 1.
  int keep = needed > 0 ? (needed < m ? needed : m) : 0;
  uint8_t kept[kMaxServers], probed[kMaxServers];
  int kept_count = 0, probed_count = 0, skipped = 0;
  for (int i = 0; i < m; i++) {
    uint64_t age = 0;
    if (!transport_node_recently_failed(nodes[i], cooldown_ms, &age)) {
      kept[kept_count++] = nodes[i];
      continue;
    }
    // What would be left if this node were skipped too; probed nodes still count as left. With 6
    // nodes, 3 of them failed and keep 4, remain is 5, then 4, then 3: two are skipped and the
    // third is probed.
    int remain = m - skipped - 1;
    if (remain < keep) {
      log_write(LOG_INFO, LOG_GEN,
                "Ombrix Upload: probing KALDU %u despite recent unavailable status; need at least %d server(s)",
                (unsigned)nodes[i], keep);
      probed[probed_count++] = nodes[i];
    } else {
      log_write(LOG_WARN, LOG_GEN,
                "Ombrix Upload: skipping KALDU %u because it was unavailable %llums ago; %d server(s) remain, need %d",
                (unsigned)nodes[i], (unsigned long long)age, remain, keep);
      skipped++;
    }
  }
  // The two groups were collected in separate buffers because nodes is both input and output.
  // Entries from the returned count on are leftovers.
  memcpy(nodes, kept, (size_t)kept_count);
  memcpy(nodes + kept_count, probed, (size_t)probed_count);
  return kept_count + probed_count;
}

void upload_server_flags(const ServerEndpoint* endpoints, const uint8_t* nodes, int n, const uint8_t* preferred,
                         int preferred_count, bool echo_known, uint8_t* flags) {
  if (!flags) return;
  int limit = n < kMaxServers ? n : kMaxServers;
  for (int i = 0; i < limit; i++) {
    flags[i] = UPLOAD_SERVER_USABLE;
    // Independent servers are judged by their key registration alone; the echo result and the
    // preferred list do not touch them.
    if (endpoints && endpoints[i].kind == ENDPOINT_KIND_SERVER) {
      if (jkx_is_known_unregistered(endpoints[i].cs_id, endpoints[i].key_id)) flags[i] = UPLOAD_SERVER_UNREGISTERED;
      continue;
    }
    uint8_t node = endpoints ? endpoints[i].node_index : nodes ? nodes[i] : uint8_t(ENDPOINT_NO_NODE);
    bool is_preferred = preferred && in_list(preferred, preferred_count, node);
    // Being absent from the preferred list means something only when an echo result is known. With
    // one known and no preferred list, every node is flagged down.
    if (echo_known && !is_preferred) flags[i] = UPLOAD_SERVER_DOWN;
  }
}

int upload_drop_flagged_servers(ServerEndpoint* endpoints, uint8_t* flags, int n, int needed) {
  // The drop array has one entry per possible slot, so a larger n is returned unchanged.
  if (!endpoints || !flags || n > kMaxServers || n <= needed) return n;
  int budget = n - (needed > 0 ? needed : 0);
  bool drop[kMaxServers] = {};
  // Two passes let unregistered servers use up the budget first. With 7 servers, slot 2 down and
  // slot 4 unregistered, needing 6 gives a budget of 1 and drops slot 4; needing 5 drops slot 2 as
  // well.
  for (uint8_t pass : {UPLOAD_SERVER_UNREGISTERED, UPLOAD_SERVER_DOWN}) {
    for (int i = 0; i < n && budget > 0; i++) {
      if (flags[i] != pass) continue;
      drop[i] = true;
      budget--;
      if (pass == UPLOAD_SERVER_UNREGISTERED)
        log_write(LOG_WARN, LOG_GEN, "Ombrix Upload: not using server %s:%u; its keys are not registered on the KALDU",
                  endpoints[i].host, (unsigned)endpoints[i].port);
      else
        log_write(LOG_WARN, LOG_GEN, "Ombrix Upload: not using KALDU %u; the last echo found it down",
                  (unsigned)endpoints[i].node_index);
    }
  }
  // Closing up starts only after both passes, because until then drop, the flags and the logged
  // endpoints share the original slot numbers.
  int kept = 0;
  for (int i = 0; i < n; i++) {
    if (drop[i]) continue;
    if (kept != i) {
      endpoints[kept] = endpoints[i];
      flags[kept] = flags[i];
    }
    kept++;
  }
  return kept;
}

CoreResult placement_recover(const uint8_t guid[16], const char* task_id, ServerEndpoint* plan, int n,
                             const uint8_t* plan_flags, const ServerEndpoint* candidates, int candidate_count) {
  // No candidates at all is valid: the call then moves nothing and just returns the plan in force.
  if (!guid || !task_id || !task_id[0] || !plan || !plan_flags || n < 2 || n > kMaxServers || candidate_count < 0 ||
      candidate_count > kMaxCandidates || (candidate_count > 0 && !candidates))
    return RESULT_INVALID_PARAM;
  std::unique_ptr<PlanSlots> slots(new (std::nothrow) PlanSlots());
  if (!slots) return RESULT_MEMORY_ERROR;
  CoreResult r;
  {
    MutexLock lock(g_placement_mutex);
    r = recover_locked(guid, task_id, slots.get(), n, plan_flags, candidates, candidate_count);
  }
  // Copied even when no slot moved, since an earlier revision may differ from the caller's plan.
  // On any error, RESULT_BUSY included, the caller's plan is left as it was.
  if (r == RESULT_SUCCESS) memcpy(plan, slots->plan, sizeof(ServerEndpoint) * (size_t)n);
  return r;
}

CoreResult placement_spare_count(const uint8_t guid[16], const char* task_id, const ServerEndpoint* candidates,
                                 int candidate_count, int* spares) {
  // The count is zeroed before the other checks, so it is defined on every later error.
  if (!spares) return RESULT_INVALID_PARAM;
  *spares = 0;
  if (!guid || !task_id || candidate_count < 0 || (candidate_count > 0 && !candidates)) return RESULT_INVALID_PARAM;
  std::unique_ptr<PlanSlots> slots(new (std::nothrow) PlanSlots());
  if (!slots) return RESULT_MEMORY_ERROR;
  // Read without the placement lock, so the count is a snapshot that a recovery running at the
  // same time can outdate.
  CoreResult r = read_plan(guid, slots.get());
  if (r != RESULT_SUCCESS) return r;
  ObjectTransfer* ops = nullptr;
  size_t count = 0;
  r = transfer_list_by_parent(task_id, &ops, &count);
  if (r != RESULT_SUCCESS) return r;
  for (int c = 0; c < candidate_count; c++)
    if (candidate_usable(slots.get(), &candidates[c], ops, count)) (*spares)++;
  free(ops);
  return RESULT_SUCCESS;
}

void upload_server_label(const ServerEndpoint* endpoints, const uint8_t* slot_list, int slot, char* out, size_t size) {
  if (!out || size == 0) return;
  // The range is checked before either list is indexed. When both lists are given, the endpoints
  // win.
  if (slot < 0 || slot >= kMaxServers || (!endpoints && !slot_list)) {
    snprintf(out, size, "slot %d", slot);
  } else if (endpoints && endpoints[slot].kind == ENDPOINT_KIND_SERVER) {
    const ServerEndpoint* e = &endpoints[slot];
    snprintf(out, size, "%s:%u", e->host[0] ? e->host : e->literal, (unsigned)e->port);
  } else if (endpoints) {
    snprintf(out, size, "KALDU %u", (unsigned)endpoints[slot].node_index);
  } else {
    snprintf(out, size, "KALDU %u", (unsigned)slot_list[slot]);
  }
}

void upload_missing_commits_text(const ServerEndpoint* endpoints, const uint8_t* slot_list,
                                 const FileUploadStatus* status, int n, char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!status) return;
  std::vector<std::string> entries;
  int limit = n < kMaxServers ? n : kMaxServers;
  for (int i = 0; i < limit; i++) {
    if (status->committed[i]) continue;
    char label[160];
    upload_server_label(endpoints, slot_list, i, label, sizeof label);
    char reason[96];
    ObjectTransfer t;
    // The reasons run from what the status already holds to a stored record, so the transfer is
    // looked up only when the status has no answer.
    if (status->keys_unregistered[i])
      snprintf(reason, sizeof reason, "server keys not registered on the KALDU");
    else if (status->last_status[i])
      snprintf(reason, sizeof reason, "status %u", (unsigned)status->last_status[i]);
    else if (status->has_operation[i] && transfer_get(status->operation_id[i], &t) == RESULT_SUCCESS)
      send_transfer_answer_text(&t, reason, sizeof reason);  // what the server answered, if anything
    else
      snprintf(reason, sizeof reason, "no response");
    entries.push_back(std::string(label) + " (" + reason + ")");
  }
  // Whole entries while they fit beside the count of those left out.
  std::string text;
  const size_t room = size - 1;
  for (size_t i = 0; i < entries.size(); i++) {
    const std::string next = text + (text.empty() ? "" : ", ") + entries[i];
    const size_t after = entries.size() - i - 1;
    // A null buffer of size 0 makes snprintf return just the length, so the exact room for the
    // tail is set aside before an entry is accepted.
    const size_t tail = after ? snprintf(nullptr, 0, " and %zu more", after) : 0;
    if (next.size() + tail <= room) {
      text = next;
      continue;
    }
    // When entry i - 1 was accepted, room was kept for this same count, size - i, so the tail fits
    // behind the whole entries.
    char rest[48];
    if (text.empty())
      snprintf(rest, sizeof rest, "%zu servers", entries.size());
    else
      snprintf(rest, sizeof rest, " and %zu more", entries.size() - i);
    text += rest;
    break;
  }
  // A buffer too short even for "N servers" gets a cut but terminated text.
  snprintf(out, size, "%s", text.c_str());
}

CoreResult upload_identity_coin(int8_t* denomination, uint32_t* serial, CoinRecord* coin, EncryptionKeyCoin* key) {
  std::unique_ptr<EncryptionKeyCoin> found(new (std::nothrow) EncryptionKeyCoin());
  std::unique_ptr<MailIdentity> identity(new (std::nothrow) MailIdentity());
  if (!found || !identity) return RESULT_MEMORY_ERROR;
  CoreResult r = mail_identity_get(nullptr, found.get(), identity.get());
  // The outputs are filled only after both checks pass, so a failure leaves them untouched.
  if (r != RESULT_SUCCESS || !found->found) {
    log_write(LOG_WARN, LOG_GEN, "Ombrix Upload: mailbox identity coin not found in Mail wallet");
    encryption_key_result_clear(found.get());
    return RESULT_NOT_FOUND;
  }
  if (!identity->valid || identity->status != MAIL_IDENTITY_OK) {
    log_write(LOG_WARN, LOG_GEN, "Ombrix Upload: mailbox identity is not registered (%s)",
              mail_identity_status_name(identity->status));
    encryption_key_result_clear(found.get());
    return RESULT_NOT_FOUND;
  }
  log_write(LOG_INFO, LOG_GEN, "Ombrix Upload: using mailbox identity coin DN%d.%u from Mail wallet",
            (int)found->denomination, found->serial_number);
  if (denomination) *denomination = found->denomination;
  if (serial) *serial = found->serial_number;
  if (coin) {
    memset(coin, 0, sizeof *coin);
    coin->denomination = found->denomination;
    coin->serial_number = found->serial_number;
    memcpy(coin->an, found->an, sizeof coin->an);
  }
  // Has to precede the clearing below, which wipes the authenticity numbers in the source.
  if (key) *key = *found;
  encryption_key_result_clear(found.get());
  return RESULT_SUCCESS;
}

void pool_replenish_start_background(const char* wallet_path) {
  // The section is entered last in the condition, so a missing path never takes one that would
  // have to be given back.
  if (!wallet_path || !wallet_path[0] || !ombrix_db_enter()) return;
  char* copy = strdup(wallet_path);
  pthread_attr_t attr;
  bool attr_ok = copy && pthread_attr_init(&attr) == 0;
  bool started = false;
  if (attr_ok) {
    pthread_attr_setstacksize(&attr, kRefillStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // On success the thread owns the path copy and the database section; neither may be touched
    // here afterwards.
    started = pthread_create(&thread, &attr, refill_entry, copy) == 0;
    pthread_attr_destroy(&attr);
  }
  // Reached when the copy, the attributes or the thread failed. Nobody else will release the two
  // resources then, and free accepts a null copy.
  if (!started) {
    free(copy);
    ombrix_db_leave();
  }
}

void pool_replenish_thread(char* wallet_path_copy) {
  PoolReplenishHook hook = g_replenish_hook.load();
  if (hook) hook(wallet_path_copy);
  ombrix_pool_replenish(wallet_path_copy);
  free(wallet_path_copy);
  // Comes last, so closing the database waits until the refill is done with it.
  ombrix_db_leave();
}

// Reaches threads that have not loaded the hook yet; a hook already running carries on.
void pool_replenish_set_hook(PoolReplenishHook hook) { g_replenish_hook.store(hook); }

bool upload_endpoint_ipv4(const ServerEndpoint* endpoint, uint8_t out[4]) {
  if (!endpoint) return false;
  const char* text = endpoint->literal[0] ? endpoint->literal : endpoint->host;
  unsigned parts[4];
  int consumed = 0;
  // sscanf does not count %n in its result, so 4 means all four numbers were read.
  if (sscanf(text, "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3], &consumed) != 4)
    return false;
  if (text[consumed] != 0) return false;
  // Three digits allow values up to 999.
  for (unsigned p : parts)
    if (p > 255) return false;
  for (const char* c = text; *c; c++)
    if (*c != '.' && (*c < '0' || *c > '9')) return false;
  if (out)
    for (int i = 0; i < 4; i++) out[i] = uint8_t(parts[i]);
  return true;
}
