/*
 * Asks several nodes at once for the same named publication and accepts a body once enough of them
 * sent the same text. consensus_fetch picks the nodes, gives each a record and a thread running
 * consensus_fetch_worker, joins them all and compares the bodies that were kept. A worker writes
 * to its own record alone, and the records are read after the join, so they need no lock. The
 * service host and port are shared under a mutex; the availability source and the log-once flag
 * are atomics.
 */
#include "core/consensus_fetch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/coin_record.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/node_choice.h"

namespace {

constexpr int kDefaultAsk = 3;
constexpr int kDefaultNeed = 2;
constexpr int kMinCandidates = 10;  // nodes come at random from the healthiest ten (or more)
// 8 MiB, set explicitly because the default pthread stack size depends on the platform.
constexpr size_t kFetchStackBytes = 8u << 20;

// Guards template and port base as a pair, so a reader never combines a new host with an old port.
std::mutex g_host_mutex;
char g_host_template[CONSENSUS_HOST_TEMPLATE_SIZE] = CONSENSUS_HOST_TEMPLATE_DEFAULT;
int g_port_base = CONSENSUS_PORT_BASE_DEFAULT;

std::atomic<ConsensusAvailabilityFn> g_availability{nullptr};

// Once-only INFO line for unpublished answers; cleared by a later success
// with tracking on.
std::atomic<bool> g_unpublished_logged{false};

#ifdef OMBRIX_FAILPOINTS
std::mutex g_test_mutex;
std::vector<int> g_test_nodes;
#endif

bool host_template_ok(const char* t) {
  // Accepts letters, digits, '-', '.' and the exact placeholder {i}, which may occur several times
  // or not at all. The length limit leaves room for the terminator. t must not be null.
  size_t n = strlen(t);
  if (n == 0 || n >= CONSENSUS_HOST_TEMPLATE_SIZE) return false;
  for (size_t i = 0; i < n; ++i) {
    if (t[i] == '{') {
      if (strncmp(t + i, "{i}", 3) != 0) return false;
      i += 2;
    } else if (!isalnum((unsigned char)t[i]) && t[i] != '-' && t[i] != '.') {
      return false;
    }
  }
  return true;
}

bool name_ok(const char* name) {
  size_t n = strlen(name);
  // With no slash and no leading dot, a name remains one path segment below the service prefix.
  if (n == 0 || n > CONSENSUS_NAME_MAX || name[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    // The cast matters: isalnum is undefined for negative char values.
    if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

// Adapts the one-argument check to the callback type that node_pick takes.
bool plain_available(int node, void*) { return consensus_node_available(node); }

void free_record_body(ConsensusFetchRecord* r) {
  free(r->body);
  r->body = nullptr;
}

// The first kept body, in start order among the first `upto` records, that
// occurs at least `need` times; -1 when none. `copies` gets its count.
int find_consensus(const std::vector<ConsensusFetchRecord>& records, size_t upto, int need, int* copies) {
  for (size_t i = 0; i < upto; ++i) {
    if (!records[i].body) continue;
    // The inner loop also meets record i itself, so a body without a twin counts 1; bodies A, B, A
    // give A a count of 2.
    int count = 0;
    for (size_t j = 0; j < upto; ++j)
      if (records[j].body && strcmp(records[i].body, records[j].body) == 0) ++count;
    if (count >= need) {
      *copies = count;
      return (int)i;
    }
  }
  return -1;
}

int count_kept(const std::vector<ConsensusFetchRecord>& records, size_t upto) {
  int kept = 0;
  for (size_t i = 0; i < upto; ++i)
    if (records[i].body) ++kept;
  return kept;
}

// The return value carries nothing; the outcome is left in the record.
void* fetch_thread(void* argument) {
  consensus_fetch_worker(static_cast<ConsensusFetchRecord*>(argument));
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Service address

CoreResult consensus_set_service_host(const char* host_template, int port_base) {
  // The highest node is 24, so a base of up to 65511 keeps its port within 65535. A base of 0 is
  // allowed and means no port in the URL.
  if (!host_template || !host_template_ok(host_template) || port_base < 0 || port_base > 65535 - 24)
    return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_host_mutex);
  snprintf(g_host_template, sizeof g_host_template, "%s", host_template);
  g_port_base = port_base;
  return RESULT_SUCCESS;
}

void consensus_get_service_host(char out[CONSENSUS_HOST_TEMPLATE_SIZE], int* port_base) {
  std::lock_guard<std::mutex> lock(g_host_mutex);
  if (out) snprintf(out, CONSENSUS_HOST_TEMPLATE_SIZE, "%s", g_host_template);
  if (port_base) *port_base = g_port_base;
}

CoreResult consensus_service_url(int node, const char* name, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!out || size == 0 || !name || node < 0 || node >= NODE_CHOICE_NODES || !name_ok(name))
    return RESULT_INVALID_PARAM;
  // Works on a copy, so the lock is not held while the URL is built.
  char tmpl[CONSENSUS_HOST_TEMPLATE_SIZE];
  int port_base = 0;
  consensus_get_service_host(tmpl, &port_base);
  std::string url = "https://";
  std::string index = std::to_string(node);
  for (const char* p = tmpl; *p;) {
    if (strncmp(p, "{i}", 3) == 0) {
      url += index;
      p += 3;
    } else {
      url += *p++;
    }
  }
  // Each node has its own port: base 5000 and node 7 give 5007.
  if (port_base > 0) url += ":" + std::to_string(port_base + node);
  url += CONSENSUS_SERVICE_PATH_PREFIX;
  url += name;
  // Using >= reserves the byte for the terminator, which the copy below includes. On failure out
  // is empty, never a cut-off URL.
  if (url.size() >= size || url.size() >= CONSENSUS_URL_SIZE) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  memcpy(out, url.c_str(), url.size() + 1);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Availability and key exchange

void consensus_set_availability_source(ConsensusAvailabilityFn source) { g_availability.store(source); }

bool consensus_node_available(int node) {
  // Loaded once, so a source cleared by another thread cannot turn null between the test and the
  // call.
  ConsensusAvailabilityFn source = g_availability.load();
  return source ? source(node) : true;
}

bool jkx_redeem_has_consensus(const JkxRedeemResult* tally) {
  return tally && tally->success_count >= COIN_NODE_QUORUM && tally->coin_agreed == 1;
}

#ifdef OMBRIX_FAILPOINTS
void consensus_test_set_nodes(const int* nodes, int count) {
  std::lock_guard<std::mutex> lock(g_test_mutex);
  g_test_nodes.clear();
  if (nodes)
    for (int i = 0; i < count; ++i) g_test_nodes.push_back(nodes[i]);
}
#endif

// ---------------------------------------------------------------------------
// One fetch

void consensus_fetch_worker(ConsensusFetchRecord* r) {
  // The worker sets flags but never clears them, so the record must arrive zeroed apart from its
  // inputs. It ends as unpublished, failed, or responded; a body is present just in the last case,
  // and only if it was accepted.
  if (!r) return;
  const char* name = r->name ? r->name : "";
  log_info(LOG_NET, "Consensus fetch [%s] from KALDU %d", name, r->node);

  char* body = nullptr;
  size_t length = 0;
  int status = 0;
  // An empty URL means that building it was refused; the node then counts as failed without a
  // request.
  CoreResult rc = r->url[0] ? http_get_with_status(r->url, nullptr, &body, &length, &status) : RESULT_INVALID_PARAM;

  if (r->track_unpublished && status == 404) {
    log_debug(LOG_NET, "Consensus fetch [%s] KALDU %d: not published (HTTP 404)", name, r->node);
    free(body);
    r->unpublished = 1;
    return;
  }
  if (rc == RESULT_SUCCESS && body && length > 0) {
    // Set before the checks below: even a rejected answer shows that the node sent something,
    // which rules out the "not published" result later.
    r->responded = 1;
    // An error page is never a publication, however many nodes send the same one.
    if (status != 0 && (status < 200 || status > 299)) {
      log_warn(LOG_NET, "Consensus fetch [%s] KALDU %d: HTTP %d answer ignored", name, r->node, status);
      free(body);
      return;
    }
    if (r->validator && !r->validator(body, length, r->validator_user)) {
      log_warn(LOG_NET, "Consensus fetch [%s] KALDU %d: response failed validation", name, r->node);
      free(body);
      return;
    }
    // Ownership of the body moves to the record; every other path frees it here in the worker.
    r->body = body;
    return;
  }
  log_warn(LOG_NET, "Consensus fetch [%s] KALDU %d: fetch failed", name, r->node);
  free(body);
  r->failed = 1;
}

// ---------------------------------------------------------------------------
// The fetch

CoreResult consensus_fetch(const char* name, const ConsensusOptions* options, char** out_body) {
  if (!name || !out_body) return RESULT_INVALID_PARAM;
  *out_body = nullptr;
  // Cleared before the name is checked, so a rejected name does not leave an old flag behind.
  if (options && options->unpublished_flag) *options->unpublished_flag = 0;
  if (!name_ok(name)) return RESULT_INVALID_PARAM;

  bool ask_given = options && options->ask_count >= 1 && options->ask_count <= NODE_CHOICE_NODES;
  int ask = ask_given ? options->ask_count : kDefaultAsk;
  int need = (options && options->need_count >= 1 && options->need_count <= ask) ? options->need_count : kDefaultNeed;
  bool majority = options && options->responder_majority;
  // The label serves purely as a switch here; its text is not used.
  bool tracking = options && options->unpublished_label;

  // Choose the nodes.
  int wanted = ask_given ? std::max(kMinCandidates, ask) : kMinCandidates;
  int picked[NODE_CHOICE_NODES];
  int picked_count = 0;
#ifdef OMBRIX_FAILPOINTS
  {
    std::lock_guard<std::mutex> lock(g_test_mutex);
    for (int n : g_test_nodes)
      if (picked_count < NODE_CHOICE_NODES) picked[picked_count++] = n;
  }
#endif
  if (picked_count == 0) {
    NodeAvailability availability{};
    availability.plain = plain_available;
    NodePickRequest request{};
    request.count = wanted;
    request.flags = NODE_PICK_SHUFFLE_LEADING;
    request.shuffle_count = wanted;
    request.availability = (options && options->only_available) ? &availability : nullptr;
    picked_count = node_pick(&request, picked);
  }
  if (picked_count <= 0) {
    log_error(LOG_NET, "Consensus fetch [%s]: all fetches failed", name);
    return RESULT_ERROR;
  }

  // One thread per asked node.
  int asked = std::min(ask, picked_count);
  // Sized once and never grown, because the threads hold pointers to the elements.
  std::vector<ConsensusFetchRecord> records(asked);
  std::vector<pthread_t> threads(asked);
  std::vector<bool> started(asked, false);
  for (int i = 0; i < asked; ++i) {
    ConsensusFetchRecord& r = records[i];
    memset(&r, 0, sizeof r);
    r.node = picked[i];
    r.name = name;
    r.validator = options ? options->validator : nullptr;
    r.validator_user = options ? options->validator_user : nullptr;
    r.track_unpublished = tracking ? 1 : 0;
    // The result can be ignored: on failure the URL is left empty, which the worker treats as a
    // failed fetch.
    consensus_service_url(r.node, name, r.url, sizeof r.url);
  }
  for (int i = 0; i < asked; ++i) {
    pthread_attr_t attr;
    bool attr_ok = pthread_attr_init(&attr) == 0;
    if (attr_ok) pthread_attr_setstacksize(&attr, kFetchStackBytes);
    started[i] = pthread_create(&threads[i], attr_ok ? &attr : nullptr, fetch_thread, &records[i]) == 0;
    if (attr_ok) pthread_attr_destroy(&attr);
    if (!started[i]) {
      log_warn(LOG_NET, "Consensus fetch [%s]: pthread_create failed for KALDU %d", name, records[i].node);
      // Without a thread the fetch runs right here, so the node still takes part, but the
      // remaining threads start only after it finishes.
      consensus_fetch_worker(&records[i]);
    }
  }

  // Join in start order, deciding as soon as enough identical bodies are in.
  int winner = -1;
  int copies = 0;
  for (int i = 0; i < asked; ++i) {
    // Every started thread is joined even after a winner is found, since the threads use records
    // and name. An id from a failed pthread_create must not be joined.
    if (started[i]) pthread_join(threads[i], nullptr);
    if (majority || winner >= 0) continue;
    // Looks at joined records only; later ones may still be being written.
    int kept = count_kept(records, i + 1);
    if (kept < need) continue;
    winner = find_consensus(records, i + 1, need, &copies);
    if (winner >= 0) log_info(LOG_NET, "Consensus fetch [%s]: consensus reached (%d/%d match)", name, copies, kept);
  }

  int kept = count_kept(records, asked);
  int needed = need;
  if (majority && kept > 0) {
    // More than half of the kept bodies: 4 kept need 3, 5 need 3, and 1 needs 1 unless
    // min_identical raises it. Two different bodies can never both reach this.
    needed = std::max(kept / 2 + 1, options->min_identical > 0 ? (int)options->min_identical : 0);
    winner = find_consensus(records, asked, needed, &copies);
    if (winner >= 0)
      log_info(LOG_NET, "Consensus fetch [%s]: responder majority reached (%d/%d match)", name, copies, kept);
  }

  CoreResult result;
  if (winner >= 0) {
    *out_body = strdup(records[winner].body);
    // The caller gets its own copy to free, as the records release theirs at the end.
    result = *out_body ? RESULT_SUCCESS : RESULT_MEMORY_ERROR;
    if (tracking && result == RESULT_SUCCESS) g_unpublished_logged.store(false);
  } else {
    int not_found = 0;
    bool responded = false;
    for (const ConsensusFetchRecord& r : records) {
      if (r.unpublished) ++not_found;
      if (r.responded) responded = true;
    }
    // Needs as many 404 answers as matching bodies would have been needed, and no node that
    // answered with content. Two 404s and one rejected body therefore do not count as unpublished.
    if (tracking && not_found >= 1 && not_found >= needed && !responded) {
      bool manifest = strcmp(name, CONSENSUS_PUB_CLIENT_MANIFEST) == 0;
      // exchange sets the flag and returns the old value in one step, so just one of several
      // concurrent fetches logs at INFO. The flag is shared by all names.
      if (!g_unpublished_logged.exchange(true)) {
        if (manifest)
          log_info(LOG_NET, "Consensus fetch: no component manifest published (%d of %d servers answer HTTP 404)",
                   not_found, asked);
        else
          log_info(LOG_NET, "Consensus fetch: publication unavailable (%d of %d servers answer HTTP 404)", not_found,
                   asked);
      } else {
        log_debug(LOG_NET, manifest ? "Consensus fetch: no component manifest published"
                                    : "Consensus fetch: publication unavailable");
      }
      if (options->unpublished_flag) *options->unpublished_flag = 1;
      result = RESULT_NOT_FOUND;
    } else if (kept == 0) {
      log_error(LOG_NET, "Consensus fetch [%s]: all fetches failed", name);
      result = RESULT_ERROR;
    } else {
      log_warn(LOG_NET, "Consensus fetch [%s]: no consensus (%d responses, needed %d matching)", name, kept, needed);
      // The same code as for an unpublished name; unpublished_flag, still 0 here, tells the two
      // apart.
      result = RESULT_NOT_FOUND;
    }
  }

  for (ConsensusFetchRecord& r : records) free_record_body(&r);
  return result;
}
