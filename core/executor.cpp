/*
 * Sends one command to the 25 nodes, or to a single node or server, and collects a result for
 * each. The parallel run gives every node a pooled job and the serial run goes through them in
 * index order; both end in executor_send_one, which picks the key, builds the frame, passes it to
 * the transport named in the options and reads the reply. Only an authenticated reply counts as an
 * answer. Options need a transport, and a refused encryption choice blocks sending until a valid
 * one replaces it. Results own their response bodies until the caller releases them.
 */
#include "core/executor.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/crypto.h"
#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/telemetry.h"
#include "core/timing_policy.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "core/worker_pool.h"

namespace {

uint32_t elapsed_since(int64_t start_ms) {
  int64_t d = platform_monotonic_ms() - start_ms;
  // Clamped at both ends: a clock at or before the start gives 0, and a span too long for 32 bits
  // gives UINT32_MAX instead of wrapping to a small number.
  return d <= 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(d, UINT32_MAX));
}

bool valid_node(int node) { return node >= 0 && node < EXECUTOR_NODE_COUNT; }

// Echo, and the three read-only coin queries, never change a coin, so the
// wallet write gate lets them pass even while it is locked.
bool gate_exempt(uint8_t group, uint8_t command) {
  // The group 0 test does not look at the command, so a coin-changing command added to group 0
  // would pass the gate as well.
  return group == 0 || (group == 1 && (command == 10 || command == 11 || command == 12));
}

CoreResult gate_check(uint8_t group, uint8_t command) {
  return gate_exempt(group, command) ? RESULT_SUCCESS : wallet_gate_check();
}

void wipe_key(KeyMaterial* key) { crypto_wipe(key, sizeof *key); }

// Every text below is one command name of the summary line.
struct CommandName {
  uint8_t command;
  const char* name;
};

constexpr CommandName kHealingNames[] = {
    {40, "GetTicket"}, {50, "ValidateTicket"}, {60, "Find"}, {61, "Fix2"}, {80, "Fix"},
};
// Two codes may share a name here; the summary line shows only the name, so it does not tell 61
// from 71.
constexpr CommandName kContentNames[] = {
    {61, "OmbrixTell"}, {71, "OmbrixTell"},     {62, "OmbrixPing"},     {72, "OmbrixPing"},   {63, "OmbrixPeek"},
    {73, "OmbrixPeek"}, {64, "OmbrixDownload"}, {74, "OmbrixDownload"}, {70, "OmbrixUpload"},
};
constexpr CommandName kKeyExchangeNames[] = {{2, "JKXKeyShare"}, {3, "JKXShareTicket"}};
// Used for every group without a table of its own, so there the command code alone decides the
// name: code 10 reads "Detect" whatever the group.
constexpr CommandName kPlainNames[] = {
    {0, "Echo"},
    {1, "Version"},
    {3, "Count"},
    {10, "Detect"},
    {11, "DetectSum"},
    {20, "Pown"},
    {21, "PownSum"},
    {44, "GetEncryptTicket"},
    {45, "FixEncrypted"},
    {82, "PutLocker"},
    {83, "PeekLocker"},
    {90, "MakeChange"},
    {170, "ShardSwitch"},
    {171, "ShardPickup"},
    {172, "ShardGetSNs"},
    {173, "ShardRollback"},
    {174, "ShardSwitchSNs"},
    {175, "ShardSwitchNoSum"},
    {176, "ConvertAuthenticate"},
    {177, "ConvertPickup"},
    {178, "ConvertGetSNs"},
};

template <size_t N>
const char* find_name(const CommandName (&table)[N], uint8_t command, const char* fallback) {
  // The table's length is deduced from its type, so a new row needs no count elsewhere. The first
  // match wins, and a code that is not listed gives the caller's fallback.
  for (const CommandName& c : table)
    if (c.command == command) return c.name;
  return fallback;
}

// Telemetry row and node statistics of one finished call.
void record_call(int node_index, const ServerEndpoint* endpoint, uint8_t group, uint8_t command,
                 const ExecutorOptions* o, const NodeResult* r, CoreResult rc, size_t frame_length) {
  // A labelled call that got no answer is booked as cancelled, whatever ended it, and stays out of
  // the node statistics.
  const bool labelled = o->telemetry_label && o->telemetry_label[0];
  const bool is_node = !endpoint || endpoint->kind == ENDPOINT_KIND_NODE;
  if (telemetry_is_open()) {
    TelemetryCall call;
    // Fields that are not set below stay zero, so a call without an answer has status, server time
    // and response size 0 in its row.
    memset(&call, 0, sizeof call);
    call.call_id = o->request_id;
    call.cmd_group = group;
    call.cmd_code = command;
    call.transport = o->transport_kind;
    call.encryption = o->enc_type;
    call.kaldu_id = static_cast<uint8_t>(node_index);
    if (!is_node) {
      // Room for 63 characters of address, the colon, five digits of port and the NUL: 70 of the
      // 72 bytes. The copy into the row may still shorten it.
      char text[ENDPOINT_LITERAL_SIZE + 8];
      snprintf(text, sizeof text, "%s:%u", endpoint->literal, endpoint->port);
      str_copy_trunc(call.kaldu_endpoint, text, sizeof call.kaldu_endpoint);
    } else if (o->transport && o->transport->get_endpoint) {
      NodeEndpoint ne;
      memset(&ne, 0, sizeof ne);
      // If the transport cannot name the node's endpoint, the row is written with an empty one.
      if (o->transport->get_endpoint(node_index, &ne, o->transport->context) == RESULT_SUCCESS) {
        char text[TRANSPORT_HOST_SIZE + 8];
        snprintf(text, sizeof text, "%s:%u", ne.host, ne.port);
        str_copy_trunc(call.kaldu_endpoint, text, sizeof call.kaldu_endpoint);
      }
    }
    call.req_bytes = static_cast<uint32_t>(std::min<size_t>(frame_length, UINT32_MAX));
    call.coin_count = static_cast<int32_t>(o->coin_count);
    call.timeout_ms = o->timeout_ms;
    call.rtt_ms = r->response_ms;
    if (r->answered) {
      call.server_us = r->response.server_us;
      call.resp_bytes = static_cast<uint32_t>(std::min<size_t>(r->response.body_len, UINT32_MAX));
      call.status = r->status;
    }
    call.success = r->answered;
    call.timed_out = r->timed_out;
    // Several causes can hold at once, so the order of these tests decides: a time-out comes
    // before a bad reply, and a bad reply before a network error. A reply that arrived but failed
    // its proof is therefore a bad reply, not a network fault.
    if (labelled) {
      call.fail_cause = r->answered ? TELEMETRY_CAUSE_NONE : TELEMETRY_CAUSE_CANCELLED;
      call.cancelled = r->answered ? 0 : 1;
    } else if (r->answered) {
      call.fail_cause = TELEMETRY_CAUSE_NONE;
    } else if (rc == RESULT_TIMEOUT || r->timed_out) {
      call.fail_cause = TELEMETRY_CAUSE_TIMEOUT;
    } else if (r->unauthenticated_reply || r->parse_failed) {
      call.fail_cause = TELEMETRY_CAUSE_BAD_REPLY;
    } else if (rc == RESULT_NETWORK_ERROR) {
      call.fail_cause = TELEMETRY_CAUSE_NETWORK;
    } else {
      call.fail_cause = TELEMETRY_CAUSE_OTHER;
    }
    telemetry_record_call(&call);
  }
  // Node statistics feed the transport's availability, so they are kept
  // whether or not the telemetry file is open.
  if (group == 0 && command == 0 && is_node && valid_node(node_index) && o->transport && o->transport->record_result &&
      !(labelled && !r->answered)) {
    // Reports `parsed` and not `answered`: a reply that could be read is passed on as such even
    // when its proof failed. Only Echo calls to nodes get here.
    o->transport->record_result(node_index, r->response_ms, r->parsed != 0, r->timed_out != 0, o->transport->context);
  }
}

// ---- one run ------------------------------------------------------------

// What the node threads of one run share. The caller waits on `cv` for
// `completed` to grow; `cancel` is written by the caller, read by the threads.
struct RunShared {
  // Guards `completed`, `wake_at` and the `done` flag of each task. `cancel` is atomic because the
  // jobs read it without the lock.
  std::mutex mutex;
  std::condition_variable cv;
  int completed = 0;
  // A finishing job wakes the caller only once `completed` reaches this:
  // the caller sets what it waits for, so a round costs it one wake-up, not
  // one per node.
  int wake_at = 0;
  std::atomic<bool> cancel{false};
};

struct NodeTask {
  // The caller fills a task before its job starts. From then on the job alone uses `body` and
  // `result`, until it sets `done`; `started` belongs to the caller and is not read by the job.
  int node;
  uint8_t group;
  uint8_t command;
  uint8_t* body;
  size_t body_length;
  const ExecutorOptions* options;
  NodeResult* result;
  RunShared* shared;
  bool started;
  bool done;  // under shared->mutex
};

// Request bodies carry clear authenticity numbers: wipe before freeing.
void free_body(uint8_t* body, size_t length) {
  // The buffer ends in free(), so body builders and callers who hand over a buffer must allocate
  // it with malloc or its relatives. `length` is also the number of bytes wiped and must not
  // exceed the allocation.
  if (!body) return;
  crypto_wipe(body, length);
  free(body);
}

void* node_thread(void* argument) {
  NodeTask* t = static_cast<NodeTask*>(argument);
  // A job that the pool gets to only after the cut ends here without using the network. It still
  // reports itself done below, because the caller waits for every started task.
  if (t->shared->cancel.load()) {
    free_body(t->body, t->body_length);
    t->body = nullptr;
    str_format_trunc(t->result->error, sizeof t->result->error, EXECUTOR_TEXT_CANCELLED);
  } else {
    // The return code is dropped, since the result carries the outcome. The call takes the body
    // over and leaves t->body null.
    executor_send_one(t->node, nullptr, t->group, t->command, nullptr, &t->body, t->body_length, t->options, t->result);
  }
  // Notified under the lock: once the caller sees `done` it may free the
  // shared record, so nothing here touches it after the unlock.
  std::lock_guard<std::mutex> lock(t->shared->mutex);
  t->done = true;
  t->shared->completed++;
  if (t->shared->completed >= t->shared->wake_at) t->shared->cv.notify_all();
  return nullptr;
}

bool in_filter(const ExecutorOptions* o, int node) {
  // An empty filter lets every node through. A count above 25 is cut to 25, which bounds the loop.
  if (o->node_filter_count == 0) return true;
  uint32_t n = std::min<uint32_t>(o->node_filter_count, EXECUTOR_NODE_COUNT);
  for (uint32_t i = 0; i < n; i++)
    if (o->node_filter[i] == node) return true;
  return false;
}

// How a node is counted when it is settled before the send step: kNotAsked if it was screened out,
// kError if its preparation failed. kNone leaves the count to the node's result, and must stay the
// first value because the `pre` arrays start zeroed.
enum class Precount : uint8_t { kNone, kNotAsked, kError };

// Whether the node is to be asked (Precount::kNone), else how it is already
// counted.
Precount screen_node(const ExecutorOptions* o, int node, bool check_speed, NodeResult* r) {
  // A node left out by the filter gets no error text, while an unavailable or slow one does. All
  // three count as not asked, so they do not add to the errors.
  if (!in_filter(o, node)) return Precount::kNotAsked;
  if (o->check_available && o->transport && o->transport->node_available &&
      !o->transport->node_available(node, o->transport->context)) {
    str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_UNAVAILABLE);
    return Precount::kNotAsked;
  }
  // The parallel run asks for this test and the serial run does not. A latency equal to the limit
  // still passes.
  if (check_speed && o->check_speed && o->transport && o->transport->node_latency &&
      o->transport->node_latency(node, o->transport->context) > o->max_latency_ms) {
    str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_TOO_SLOW);
    return Precount::kNotAsked;
  }
  return Precount::kNone;
}

void set_gate_text(NodeResult* r, CoreResult gate) {
  str_format_trunc(r->error, sizeof r->error, "Blocked by the wallet write gate (%s)", core_result_name(gate));
}

// The end of a run: hex dumps of a few failed nodes and the summary line.
void finish_run(uint8_t group, uint8_t command, ExecutorResults* results) {
  if (results->error_count > 0 || results->timeout_count > 0) {
    // Writes dumps for at most EXECUTOR_DUMP_MAX nodes, and only the first node of each status, so
    // 25 nodes failing in the same way give one pair of dumps.
    int dumped = 0;
    int seen[EXECUTOR_DUMP_MAX];
    for (int i = 0; i < EXECUTOR_NODE_COUNT && dumped < EXECUTOR_DUMP_MAX; i++) {
      const NodeResult& r = results->nodes[i];
      if (r.answered || !r.response_head_present) continue;
      // Taken from byte 2 of the raw reply, because the result's own status is filled only by an
      // authenticated answer. A head of fewer than three bytes is treated as status -1.
      int status = r.response_head_length > 2 ? r.response_head[2] : -1;
      bool repeat = false;
      // Only the first `dumped` entries of `seen` have been written, so the search must stop
      // there.
      for (int k = 0; k < dumped; k++) repeat = repeat || seen[k] == status;
      if (repeat) continue;
      seen[dumped++] = status;
      char title[80];
      snprintf(title, sizeof title, "KALDU %2d FAILED (status %3d) - Request header", i, status);
      log_hexdump(r.request_header, r.request_header_length, title);
      snprintf(title, sizeof title, "KALDU %2d FAILED (status %3d) - Response header", i, status);
      log_hexdump(r.response_head, r.response_head_length, title);
    }
  }
  // The log function takes one array for each column, so the per-node results are turned around
  // here.
  uint32_t times[EXECUTOR_NODE_COUNT];
  uint8_t answered[EXECUTOR_NODE_COUNT], timed_out[EXECUTOR_NODE_COUNT], sent[EXECUTOR_NODE_COUNT],
      statuses[EXECUTOR_NODE_COUNT];
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    const NodeResult& r = results->nodes[i];
    times[i] = r.response_ms;
    answered[i] = r.answered;
    timed_out[i] = r.timed_out;
    sent[i] = r.sent;
    statuses[i] = r.status;
  }
  log_command_summary(executor_command_name(group, command), times, answered, timed_out, sent, statuses,
                      EXECUTOR_NODE_COUNT, results->elapsed_ms);
}

void tally(ExecutorResults* results, const Precount* pre) {
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    const NodeResult& r = results->nodes[i];
    // `pre` comes first: a node that was screened out may carry an error text and still must not
    // count as an error. Each node adds to one count at most, so 20 answers, 3 time-outs and 2
    // filtered nodes give 20, 3 and 2. A node with neither an answer, a time-out nor a text adds
    // to none.
    if (pre[i] == Precount::kNotAsked) {
      results->not_asked_count++;
    } else if (pre[i] == Precount::kError) {
      results->error_count++;
    } else if (r.answered) {
      results->answered_count++;
    } else if (r.timed_out) {
      results->timeout_count++;
    } else if (r.error[0]) {
      results->error_count++;
    }
  }
}

// Zero means that no id is set, so the loop draws again if the random value happens to be 0, and
// an id given by the caller is kept. The id is written into the options: a second run with the
// same options uses it again unless the caller puts it back to 0.
void make_request_id(ExecutorOptions* o) {
  while (o->request_id == 0) crypto_random_fill(&o->request_id, sizeof o->request_id);
}

CoreResult run_serial(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user, ExecutorOptions* o,
                      ExecutorResults* results, const std::atomic<bool>* external_cancel) {
  Precount pre[EXECUTOR_NODE_COUNT] = {};
  const int64_t start = platform_monotonic_ms();
  // Read once, so that all nodes of the run get the same decision even if the gate changes on the
  // way.
  const CoreResult gate = gate_check(group, command);
  int sent_so_far = 0;
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    NodeResult* r = &results->nodes[i];
    pre[i] = screen_node(o, i, false, r);
    if (pre[i] != Precount::kNone) continue;
    // A cancel is noticed between nodes only; a send under way runs to its end. The nodes after it
    // are marked as timed out without being contacted, and their callbacks still run.
    if (external_cancel && external_cancel->load()) {
      r->timed_out = 1;
      str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_CANCELLED);
    } else if (gate != RESULT_SUCCESS) {
      set_gate_text(r, gate);
    } else {
      uint8_t* body = nullptr;
      size_t length = 0;
      // A builder may have allocated before it failed, so its buffer is freed here as well. The
      // `continue` also skips both callbacks for this node.
      if (builder && builder(i, &body, &length, builder_user) != RESULT_SUCCESS) {
        free_body(body, length);
        str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_BODY_FAILED);
        pre[i] = Precount::kError;
        continue;
      }
      // Handing over &body gives the buffer away: `body` is null after the call, and the free
      // below then does nothing.
      executor_send_one(i, nullptr, group, command, nullptr, &body, length, o, r);
      free_body(body, length);
      if (r->sent) sent_so_far++;
    }
    if (o->on_node_result) o->on_node_result(i, r, o->callback_user);
    // Only nodes that got as far as a send are counted, while the total stays 25, so with a filter
    // the progress ends below the total.
    if (o->on_progress) o->on_progress(sent_so_far, EXECUTOR_NODE_COUNT, o->callback_user);
  }
  tally(results, pre);
  results->elapsed_ms = elapsed_since(start);
  finish_run(group, command, results);
  return RESULT_SUCCESS;
}

// Screens every node, builds its body and starts its thread; `pre` notes
// the nodes counted already. The number of threads started.
int start_node_threads(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                       const ExecutorOptions* o, ExecutorResults* results, RunShared* shared, NodeTask* tasks,
                       Precount* pre) {
  const CoreResult gate = gate_check(group, command);
  int started = 0;
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    NodeTask& t = tasks[i];
    // new[] leaves the tasks unset, yet the cut and the join look at `started` in all 25,
    // including those that never get a job.
    memset(&t, 0, sizeof t);
    t.node = i;
    t.group = group;
    t.command = command;
    t.options = o;
    t.result = &results->nodes[i];
    t.shared = shared;
    pre[i] = screen_node(o, i, true, t.result);
    if (pre[i] != Precount::kNone) continue;
    // Unlike the serial run, a closed gate is noted in `pre`, and no body is built for the node.
    if (gate != RESULT_SUCCESS) {
      set_gate_text(t.result, gate);
      pre[i] = Precount::kError;
      continue;
    }
    // Builders run here one after another on the thread that runs this loop, not in the node jobs,
    // so a builder needs no lock against itself.
    if (builder && builder(i, &t.body, &t.body_length, builder_user) != RESULT_SUCCESS) {
      free_body(t.body, t.body_length);
      t.body = nullptr;
      str_format_trunc(t.result->error, sizeof t.result->error, EXECUTOR_TEXT_BODY_FAILED);
      pre[i] = Precount::kError;
      continue;
    }
    // The job keeps pointers to this task and, through it, to the shared record, the options and
    // the result; all of them must outlive the job. If the pool refuses it, the body still belongs
    // to this function and is freed here.
    if (worker_pool_run(node_thread, &t) != RESULT_SUCCESS) {
      free_body(t.body, t.body_length);
      t.body = nullptr;
      str_format_trunc(t.result->error, sizeof t.result->error, EXECUTOR_TEXT_THREAD_FAILED);
      pre[i] = Precount::kError;
      continue;
    }
    t.started = true;
    started++;
  }
  return started;
}

// How the wait for the node threads ended.
struct RunStop {
  bool stopped = false;    // threads were still running
  bool cancelled = false;  // by the caller
  // This text also stands when the hard time-out ended the wait; only a cancel replaces it.
  const char* text = EXECUTOR_TEXT_EARLY_FINISH;
};

// Waits for every started thread, until the caller cancels, or, with early
// finish, until the grace period after enough answers or the hard time-out.
RunStop wait_for_nodes(const ExecutorOptions* o, RunShared* shared, int started, int64_t start, int64_t poll_ms,
                       const std::atomic<bool>* external_cancel) {
  RunStop stop;
  const uint32_t efc = o->early_finish_count;
  // Early finish needs at least two jobs and a threshold below the number started: with 10
  // started, a threshold of 10 means waiting for all. Without early finish this loop has no
  // deadline and ends when the last job is done or the caller cancels.
  const bool early = started > 1 && efc > 0 && efc < static_cast<uint32_t>(started);
  // Counted from the start of the run, so the time spent building bodies and starting jobs is part
  // of it.
  const int64_t hard_deadline = start + o->timeout_ms;
  // Negative until the threshold is reached and the grace period begins.
  int64_t grace_deadline = -1;
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (shared->completed < started) {
    const int64_t now = platform_monotonic_ms();
    // Nothing signals `cv` when the caller raises this flag, so it is polled; a cancel may go
    // unnoticed for up to `poll_ms`. It is tested before the deadlines, so a cancel wins over an
    // early finish.
    if (external_cancel && external_cancel->load()) {
      stop.stopped = true;
      stop.cancelled = true;
      stop.text = EXECUTOR_TEXT_CANCELLED;
      log_info(LOG_CMD, "Executor: run cancelled, %d/%d responded", shared->completed, started);
      break;
    }
    int64_t wake = now + poll_ms;
    if (early) {
      // `completed` counts jobs that ended, failed ones included, not good answers. With 25
      // started, a threshold of 20 and a grace of 500 ms, the 20th job ending at 1200 ms sets the
      // deadline to 1700 ms, and whatever still runs then is cut.
      if (grace_deadline < 0 && shared->completed >= static_cast<int>(efc)) {
        grace_deadline = now + o->early_finish_grace_ms;
        log_debug(LOG_CMD, "Early finish: %ld/%d responded (threshold %d), grace period %u ms started",
                  static_cast<long>(shared->completed), started, static_cast<int>(efc), o->early_finish_grace_ms);
      }
      if (grace_deadline >= 0 && now >= grace_deadline) {
        log_info(LOG_CMD, "Early finish: %ld/%d responded, grace period expired, skipping %ld remaining",
                 static_cast<long>(shared->completed), started, static_cast<long>(started - shared->completed));
        stop.stopped = true;
        break;
      }
      if (now >= hard_deadline) {
        log_warn(LOG_CMD, "Early finish: hard timeout %u ms reached, %ld/%d responded", o->timeout_ms,
                 static_cast<long>(shared->completed), started);
        stop.stopped = true;
        break;
      }
      if (grace_deadline >= 0) wake = std::min(wake, grace_deadline);
      wake = std::min(wake, hard_deadline);
    }
    // Before the grace period the next event that matters is the threshold, afterwards the last
    // job: with a threshold of 20 out of 25, first 20, then 25. Setting it under the lock keeps a
    // job from ending unnoticed between the loop's test and the wait.
    shared->wake_at = early && grace_deadline < 0 ? static_cast<int>(efc) : started;
    // Waits at least 1 ms, so that a wake time already reached cannot turn the loop into a busy
    // spin.
    shared->cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wake - now, 1)));
  }
  shared->wake_at = 0;  // from here every job's end is waited for
  return stop;
}

// Notes which nodes are still running, then cuts their calls. Marked before
// the sockets are cut: a cut call ends at once with a network error, and must
// still count as cut off, not as failed.
void cut_stragglers(const ExecutorOptions* o, RunShared* shared, const NodeTask* tasks,
                    bool marked[EXECUTOR_NODE_COUNT]) {
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) marked[i] = tasks[i].started && !tasks[i].done;
  }
  // The flag goes up before the sockets are cut: jobs that have not begun see it and stay off the
  // network, while calls already open are ended by the transport, which finds them by the request
  // id.
  shared->cancel.store(true);
  if (o->transport && o->transport->cancel_call) o->transport->cancel_call(o->request_id, o->transport->context);
}

// Waits until one node's job has ended, then frees its body. On a caller's
// cancel (`recut`) a straggler may open its socket just after the cut (it
// passed its own cancel check first), so the call is cut again at each poll
// until the job has ended. Early finish cuts once: a late call may still bring
// a reply worth keeping.
void join_node(NodeTask* t, const ExecutorOptions* o, RunShared* shared, bool recut, int64_t poll_ms) {
  // Twice the time-out plus a margin; for a 5000 ms time-out that is 10000 ms plus
  // EXECUTOR_JOIN_EXTRA_MS. Reaching it only causes a warning, because the wait that follows has
  // no limit.
  const int64_t join_limit = 2 * static_cast<int64_t>(o->timeout_ms) + EXECUTOR_JOIN_EXTRA_MS;
  const int64_t join_deadline = platform_monotonic_ms() + join_limit;
  std::unique_lock<std::mutex> lock(shared->mutex);
  while (!t->done) {
    const int64_t left = join_deadline - platform_monotonic_ms();
    if (left <= 0) break;
    // With `recut` the wait is sliced so that the call can be cut again; otherwise one wait lasts
    // until the job ends or the limit is reached.
    const int64_t slice = recut ? std::min<int64_t>(left, poll_ms) : left;
    shared->cv.wait_for(lock, std::chrono::milliseconds(slice));
    if (!t->done && recut && o->transport && o->transport->cancel_call) {
      // The transport is called without the lock. A finishing job needs this mutex to report
      // itself, and would be held up for as long as the cut takes.
      lock.unlock();
      o->transport->cancel_call(o->request_id, o->transport->context);
      lock.lock();
    }
  }
  if (!t->done) {
    log_warn(LOG_CMD,
             "KALDU %d thread did not finish after %u ms join timeout, doing blocking join to prevent "
             "use-after-free",
             t->node, static_cast<unsigned>(join_limit));
    // This wait must not be given up: the job still writes to its task, its result and the shared
    // record, which run_parallel deletes right after the joins.
    shared->cv.wait(lock, [t] { return t->done; });
  }
  lock.unlock();
  free_body(t->body, t->body_length);
  t->body = nullptr;
}

// The cut nodes count as timed out. A node whose thread accepted an
// authenticated reply before the join keeps it: for commands that change
// state on the nodes, that reply carries the numbers the node now holds.
void mark_cut_off(ExecutorResults* results, const bool marked[EXECUTOR_NODE_COUNT], const char* text, int64_t start) {
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    NodeResult* r = &results->nodes[i];
    if (!marked[i] || r->answered) continue;
    r->timed_out = 1;
    str_format_trunc(r->error, sizeof r->error, "%s", text);
    // A job that stopped before the transport reported a time has 0 here, so the time since the
    // start of the run stands in for it.
    if (r->response_ms == 0) r->response_ms = elapsed_since(start);
  }
}

CoreResult run_parallel(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user, ExecutorOptions* o,
                        ExecutorResults* results, const std::atomic<bool>* external_cancel) {
  const int64_t start = platform_monotonic_ms();
  RunShared* shared = new (std::nothrow) RunShared;
  NodeTask* tasks = new (std::nothrow) NodeTask[EXECUTOR_NODE_COUNT];
  if (!shared || !tasks) {
    // Either pointer may be null here, and deleting a null pointer does nothing.
    delete shared;
    delete[] tasks;
    return RESULT_MEMORY_ERROR;
  }

  Precount pre[EXECUTOR_NODE_COUNT] = {};
  const int started = start_node_threads(group, command, builder, builder_user, o, results, shared, tasks, pre);
  TimingPolicy policy;
  policy_get(&policy);
  // A policy value of 0 becomes 1 ms, so the waits below always have a length.
  const int64_t poll_ms = std::max<uint32_t>(policy.executor_poll_interval_ms, 1);
  const RunStop stop = wait_for_nodes(o, shared, started, start, poll_ms, external_cancel);

  bool marked[EXECUTOR_NODE_COUNT] = {};
  if (stop.stopped) cut_stragglers(o, shared, tasks, marked);
  // Joins every started job, whether cut or not. After this loop no job touches the results, tasks
  // or shared record, which is why the code below reads them without the lock and may delete them.
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++)
    if (tasks[i].started) join_node(&tasks[i], o, shared, stop.stopped && stop.cancelled, poll_ms);
  mark_cut_off(results, marked, stop.text, start);

  tally(results, pre);
  // Called only after all jobs have ended, in index order and on this thread, so the callback
  // needs no locking against the jobs. Unlike in the serial run, it is called for screened-out
  // nodes too, and on_progress is not called at all.
  if (o->on_node_result)
    for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) o->on_node_result(i, &results->nodes[i], o->callback_user);

  results->elapsed_ms = elapsed_since(start);
  delete[] tasks;
  delete shared;
  finish_run(group, command, results);
  return RESULT_SUCCESS;
}

CoreResult run_internal(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                        ExecutorOptions* options, ExecutorResults* results, const std::atomic<bool>* external_cancel) {
  if (!results) return RESULT_INVALID_PARAM;
  ExecutorOptions defaults;
  ExecutorOptions* o = options;
  if (!o) {
    executor_options_init(&defaults);
    // A record on this stack frame is enough, because both modes return only after the last job
    // has ended.
    o = &defaults;
  }
  // Clears the record without freeing anything. A caller who uses the same record again must
  // release it first, or the bodies of the earlier run leak.
  executor_results_init(results);
  // Tested before the run so that no body is built and no job started. executor_send_one tests it
  // again for callers that do not come through here.
  if (o->encryption_refused) {
    log_warn(LOG_CMD, "Executor: encryption choice was refused; group %u command %u not sent", group, command);
    return RESULT_INVALID_PARAM;
  }
  TimingPolicy policy;
  policy_get(&policy);
  log_debug(LOG_CMD, "KALDU policy gen=%u group=%u command=%u timeout=%u ms early=%d grace=%u ms", policy.generation,
            group, command, o->timeout_ms, static_cast<int>(o->early_finish_count), o->early_finish_grace_ms);
  // Must come before the jobs start: they all read the id from these options, and the cut uses it
  // to reach their calls.
  make_request_id(o);
  // Any mode other than EXECUTOR_MODE_PARALLEL runs serially.
  CoreResult rc = o->mode == EXECUTOR_MODE_PARALLEL
                      ? run_parallel(group, command, builder, builder_user, o, results, external_cancel)
                      : run_serial(group, command, builder, builder_user, o, results, external_cancel);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Command names

const char* executor_command_name(uint8_t group, uint8_t command) {
  // The names are string literals, so the caller may keep the pointer and must not free it.
  switch (group) {
    case 2:
      return find_name(kHealingNames, command, "HealingUnknown");
    case 6:
      return find_name(kContentNames, command, "OmbrixUnknown");
    case 15:
      return find_name(kKeyExchangeNames, command, "JKX");
    default:
      return find_name(kPlainNames, command, "Unknown");
  }
}

// ---------------------------------------------------------------------------
// Options

void executor_options_init(ExecutorOptions* options) {
  if (!options) return;
  // Leaves everything not set below at zero or null, including the transport; the caller must set
  // one, or every send fails with the "no transport" text.
  memset(options, 0, sizeof *options);
  TimingPolicy policy;
  policy_get(&policy);
  options->mode = EXECUTOR_MODE_PARALLEL;
  options->transport_kind = TRANSPORT_KIND_TCP;
  options->enc_type = ENC_TYPE_NONE;
  options->header_version = 1;
  options->header_byte3 = KALDU_SHARD_CURRENT;
  // Time-out and early finish values are copied from the policy as it is now. A later policy
  // change does not reach options that already exist, whereas the poll interval is read anew for
  // each parallel run.
  options->timeout_ms = policy.attempt_timeout_ms[POLICY_OP_DEFAULT];
  options->max_latency_ms = EXECUTOR_DEFAULT_MAX_LATENCY_MS;
  options->early_finish_count = policy.executor_early_finish_count;
  options->early_finish_grace_ms = policy.executor_early_finish_grace_ms;
}

void executor_options_init_ids(ExecutorOptions* options, uint32_t transport_kind, uint32_t mode) {
  executor_options_init(options);
  if (!options) return;
  options->transport_kind = transport_kind;
  options->mode = mode;
}

CoreResult executor_options_init_keyed(ExecutorOptions* options, uint32_t transport_kind, uint32_t mode,
                                       const KeyMaterial* key) {
  if (!options) return RESULT_INVALID_PARAM;
  executor_options_init_ids(options, transport_kind, mode);
  // Only the pointer to the key is stored, so the key must outlive every run with these options.
  // If the key is refused, the options are initialised but will not send.
  return executor_options_set_encryption(options, ENC_TYPE_KEY_COIN, key, nullptr, nullptr);
}

void executor_options_refuse_encryption(ExecutorOptions* options) {
  if (!options) return;
  // Drops every key source as well as raising the flag, so no key of an earlier choice stays
  // behind.
  crypto_wipe(options->node_keys, sizeof options->node_keys);
  options->per_node_keys = 0;
  options->key_ref = nullptr;
  options->key_callback = nullptr;
  options->key_callback_user = nullptr;
  // The challenge callback goes too, and a later valid encryption choice does not bring it back;
  // the caller has to set it again.
  options->challenge_callback = nullptr;
  options->challenge_user = nullptr;
  options->encryption_refused = 1;
}

CoreResult executor_options_set_layer(ExecutorOptions* options, uint32_t type, const KeyMaterial* key_ref,
                                      ExecutorKeyFn key_callback, void* callback_user, const KeyMaterial* node_keys) {
  if (!options) return RESULT_INVALID_PARAM;
  // A refused choice leaves the options refusing to send, never sending in
  // the clear because a caller overlooked the answer.
  const EncTypeDescriptor* d = enc_type_descriptor(type);
  if (!d) {
    log_error(LOG_CMD, "Encryption type %d is not a layer entry", static_cast<int>(type));
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  // Version 0 stands for 1, the same reading that init_request uses when the frame is built.
  const uint8_t version = options->header_version == 0 ? 1 : options->header_version;
  if (!enc_type_hv_allowed(d, version, options->allow_plain_hv2 != 0)) {
    log_error(LOG_CMD, "%s is not allowed on header version %u", d->name, version);
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  // Plain takes no key source and every other type exactly one. A shared key together with a
  // callback makes 2 and is refused, so it never has to be decided which of them wins.
  const int sources = (key_ref ? 1 : 0) + (key_callback ? 1 : 0) + (node_keys ? 1 : 0);
  if ((type == ENC_TYPE_NONE && sources != 0) || (type != ENC_TYPE_NONE && sources != 1)) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  // The key must be of the chosen kind and complete for it. Keys from a callback cannot be tested
  // here, since they are fetched only at send time.
  if (key_ref && (key_ref->kind != type || !enc_type_key_check(d, key_ref))) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  if (node_keys) {
    // One bad record refuses the whole set, so no run starts with keys for only some of the nodes.
    for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
      if (node_keys[i].kind != type || !enc_type_key_check(d, &node_keys[i])) {
        log_error(LOG_CMD, "%s: key material for KALDU %d is incomplete", d->name, i);
        executor_options_refuse_encryption(options);
        return RESULT_INVALID_PARAM;
      }
    }
  }
  // The choice is written only after all the checks, so the options hold either the whole new
  // choice or a refusal, not a mixture.
  options->enc_type = type;
  options->key_ref = key_ref;
  options->key_callback = key_callback;
  options->key_callback_user = key_callback ? callback_user : nullptr;
  if (node_keys) {
    memcpy(options->node_keys, node_keys, sizeof options->node_keys);
    options->per_node_keys = 1;
  } else {
    // choose_key prefers per-node keys to the other sources, so leaving the flag set would keep an
    // earlier choice's keys in use.
    crypto_wipe(options->node_keys, sizeof options->node_keys);
    options->per_node_keys = 0;
  }
  // A valid choice lifts an earlier refusal.
  options->encryption_refused = 0;
  return RESULT_SUCCESS;
}

CoreResult executor_options_set_encryption(ExecutorOptions* options, uint32_t type, const KeyMaterial* key_ref,
                                           ExecutorKeyFn key_callback, void* callback_user) {
  return executor_options_set_layer(options, type, key_ref, key_callback, callback_user, nullptr);
}

CoreResult executor_options_set_encryption_checked(ExecutorOptions* options, const KeyMaterial* key_ref) {
  if (!options) return RESULT_INVALID_PARAM;
  if (!key_ref) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  // The type comes from the key itself, so key and type cannot disagree. A null key was refused
  // above and does not turn into plain sending.
  return executor_options_set_encryption(options, key_ref->kind, key_ref, nullptr, nullptr);
}

CoreResult executor_options_set_plain(ExecutorOptions* options) {
  return executor_options_set_encryption(options, ENC_TYPE_NONE, nullptr, nullptr, nullptr);
}

namespace {

// Per-node material builders share this: a heap copy, so the 25 records never
// sit on a small stack twice, wiped after use.
struct NodeKeys {
  KeyMaterial keys[EXECUTOR_NODE_COUNT];
  // Zeroed so that the fields a builder does not fill, such as the second coin of a single-coin
  // key, have a defined value.
  NodeKeys() { memset(keys, 0, sizeof keys); }
  // Runs on every way out of a builder function, after the options have taken their own copy of
  // the keys.
  ~NodeKeys() { crypto_wipe(keys, sizeof keys); }
};

}  // namespace

CoreResult executor_options_set_coin_material(ExecutorOptions* options, int8_t denomination, uint32_t serial,
                                              const uint8_t ans[EXECUTOR_NODE_COUNT][16], bool found) {
  if (!options) return RESULT_INVALID_PARAM;
  // `found` is the result of the caller's own lookup. Passing it in means that a failed lookup
  // refuses the options, even if the caller does not look at the answer.
  if (!ans || !found) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  NodeKeys m;
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    // All 25 records name the same coin; only the 16-byte key differs from node to node.
    m.keys[i].kind = ENC_TYPE_KEY_COIN;
    m.keys[i].denomination_a = denomination;
    m.keys[i].serial_a = serial;
    memcpy(m.keys[i].key_a, ans[i], 16);
  }
  // The records are copied into the options, so the local set may be wiped on return.
  return executor_options_set_layer(options, ENC_TYPE_KEY_COIN, nullptr, nullptr, nullptr, m.keys);
}

CoreResult executor_options_set_node_keys(ExecutorOptions* options, int8_t denomination, uint32_t serial,
                                          const uint8_t keys[EXECUTOR_NODE_COUNT][16]) {
  // A null array is passed on as "not found" and so ends in a refusal.
  return executor_options_set_coin_material(options, denomination, serial, keys, keys != nullptr);
}

CoreResult executor_options_set_pair_material(ExecutorOptions* options, int8_t denomination_a, uint32_t serial_a,
                                              const uint8_t ans_a[EXECUTOR_NODE_COUNT][16], int8_t denomination_b,
                                              uint32_t serial_b, const uint8_t ans_b[EXECUTOR_NODE_COUNT][16],
                                              bool ready) {
  if (!options) return RESULT_INVALID_PARAM;
  // If either coin is missing the choice is refused; there is no fallback to encryption with one
  // coin.
  if (!ans_a || !ans_b || !ready) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  NodeKeys m;
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) {
    KeyMaterial& k = m.keys[i];
    k.kind = ENC_TYPE_COIN_PAIR;
    k.denomination_a = denomination_a;
    k.serial_a = serial_a;
    memcpy(k.key_a, ans_a[i], 16);
    k.denomination_b = denomination_b;
    k.serial_b = serial_b;
    memcpy(k.key_b, ans_b[i], 16);
    k.has_pair = 1;
  }
  return executor_options_set_layer(options, ENC_TYPE_COIN_PAIR, nullptr, nullptr, nullptr, m.keys);
}

CoreResult executor_options_set_locker_keys(ExecutorOptions* options, const uint8_t keys[EXECUTOR_NODE_COUNT][16]) {
  if (!options) return RESULT_INVALID_PARAM;
  if (!keys) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  NodeKeys m;
  // The helper fills the whole record, and executor_options_set_layer then refuses the set unless
  // each record has the locker kind and passes the key check.
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) key_ref_from_locker_bytes(keys[i], &m.keys[i]);
  return executor_options_set_layer(options, ENC_TYPE_LOCKER, nullptr, nullptr, nullptr, m.keys);
}

CoreResult executor_options_use_header_v2(ExecutorOptions* options) {
  if (!options) return RESULT_INVALID_PARAM;
  // Looks at the type now in the options, so the encryption has to be chosen first. With any other
  // type the options stay as they were and keep their header version; they are not marked as
  // refused.
  if (options->enc_type != ENC_TYPE_NONE && options->enc_type != ENC_TYPE_COIN_PAIR) return RESULT_INVALID_PARAM;
  options->header_version = 2;
  options->hv2_key_mode = HV2_KEY_MODE_COIN_PAIR;
  options->session_id = 0;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Results

void executor_result_init(NodeResult* result) {
  // Does not free a held response body; release the result first if it has been used.
  if (result) memset(result, 0, sizeof *result);
}

void executor_result_release(NodeResult* result) {
  if (!result) return;
  if (result->response_held) node_response_free_body(&result->response);
  // Cleared so that a second release does nothing.
  result->response_held = 0;
}

void executor_results_init(ExecutorResults* results) {
  if (!results) return;
  memset(results, 0, sizeof *results);
  // Set even for nodes that are never asked, so each entry can be told apart without its position.
  for (int i = 0; i < EXECUTOR_NODE_COUNT; i++) results->nodes[i].node_index = static_cast<uint8_t>(i);
}

void executor_results_release(ExecutorResults* results) {
  if (!results) return;
  for (NodeResult& r : results->nodes) executor_result_release(&r);
}

uint8_t executor_result_enc_status(const NodeResult* result) {
  if (!result) return 0;
  // An unproven status is passed on only if it reports an encryption failure. Any other unproven
  // status reads as 0, the same as no reply.
  if (result->answered) return result->status;
  if (result->unauthenticated_reply && kaldu_status_is_enc_failure(result->unauthenticated_status))
    return result->unauthenticated_status;
  return 0;
}

// ---------------------------------------------------------------------------
// The common step

namespace {

// Why this call cannot be made at all (the result's text says it), or
// RESULT_SUCCESS.
CoreResult check_sendable(int node_index, bool server, const ExecutorOptions* o, NodeResult* r) {
  // Must come first, as the later tests read through these pointers. send_node is required even
  // when the call goes to a server.
  if (!o || !o->transport || !o->transport->send_node) {
    str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_NO_TRANSPORT);
    return RESULT_INVALID_PARAM;
  }
  if (o->encryption_refused) {
    str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_REFUSED);
    return RESULT_INVALID_PARAM;
  }
  // send_endpoint is optional: a transport without it can still serve nodes.
  if (server && !o->transport->send_endpoint) {
    str_format_trunc(r->error, sizeof r->error, EXECUTOR_TEXT_NO_SERVER_SLOT);
    return RESULT_INVALID_PARAM;
  }
  if (!server && !valid_node(node_index)) {
    str_format_trunc(r->error, sizeof r->error, "Invalid node index %d", node_index);
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// The key of this call: the node's own, one the caller's callback gives
// (kept in `held`), or the one shared key. Servers always use the shared one.
CoreResult choose_key(int node_index, bool server, const ExecutorOptions* o, KeyMaterial* held,
                      const KeyMaterial** key_out, NodeResult* r) {
  *key_out = o->key_ref;
  // Besides using one key, a server has node_index 255, which would read far past the 25 node
  // keys.
  if (server) return RESULT_SUCCESS;
  if (o->per_node_keys) {
    *key_out = &o->node_keys[node_index];
  } else if (o->key_callback) {
    // The callback's key is written into the caller's `held`, so the pointer returned here is good
    // only as long as that variable lives.
    CoreResult kc = o->key_callback(node_index, held, o->key_callback_user);
    if (kc != RESULT_SUCCESS) {
      str_format_trunc(r->error, sizeof r->error, "Failed to get key material (%d)", kc);
      return kc;
    }
    *key_out = held;
  }
  return RESULT_SUCCESS;
}

void init_request(NodeRequest* request, int node_index, uint8_t group, uint8_t command, const ExecutorOptions* o,
                  const KeyMaterial* key) {
  node_request_init(request);
  request->node_index = static_cast<uint8_t>(node_index);
  request->group = group;
  request->command = command;
  request->enc_type = o->enc_type;
  request->header_byte3 = o->header_byte3;
  request->header_version = o->header_version == 0 ? 1 : o->header_version;
  request->hv2_key_mode = o->hv2_key_mode;
  request->session_id = o->session_id;
  request->allow_plain_hv2 = o->allow_plain_hv2;
  // Stored as a pointer. The key must stay in place until the reply is parsed, since the parser is
  // given this request again.
  request->key = key;
}

// Puts the body into the request (taking `*owned` when `take`, else copying
// `body`; the owned buffer is freed either way), asks the caller for the
// node's challenge when it supplies them, and builds the frame.
CoreResult build_frame(NodeRequest* request, int node_index, bool node_target, const uint8_t* body, uint8_t** owned,
                       bool take, size_t body_length, const ExecutorOptions* o, NodeResult* r, uint8_t** frame,
                       size_t* frame_length) {
  CoreResult rc = take ? node_request_take_payload(request, owned, body_length)
                       : node_request_set_payload(request, body, body_length);
  free_body(*owned, body_length);
  *owned = nullptr;
  if (rc != RESULT_SUCCESS) {
    str_format_trunc(r->error, sizeof r->error, "Failed to set request body (%d)", rc);
    return rc;
  }
  // Only calls to nodes use the caller's challenge, and `challenge_made` is set only after the
  // callback has succeeded.
  if (node_target && o->challenge_callback) {
    rc = o->challenge_callback(node_index, request->challenge, o->challenge_user);
    if (rc != RESULT_SUCCESS) {
      str_format_trunc(r->error, sizeof r->error, "Failed to get request challenge (%d)", rc);
      return rc;
    }
    request->challenge_made = 1;
  }
  rc = kaldu_frame_build_request(request, frame, frame_length);
  if (rc != RESULT_SUCCESS) str_format_trunc(r->error, sizeof r->error, "Failed to build packet (%d)", rc);
  return rc;
}

CoreResult send_frame(int node_index, const ServerEndpoint* endpoint, const ExecutorOptions* o, const uint8_t* frame,
                      size_t frame_length, TransportResult* tr) {
  const TransportOps* t = o->transport;
  // An endpoint of the node kind is sent by its index, like a plain node call; its own host,
  // literal and port play no part here.
  if (endpoint && endpoint->kind == ENDPOINT_KIND_SERVER)
    return t->send_endpoint(endpoint, static_cast<int>(o->transport_kind), frame, frame_length, o->timeout_ms,
                            o->request_id, o->response_limit, tr, t->context);
  return t->send_node(node_index, static_cast<int>(o->transport_kind), frame, frame_length, o->timeout_ms,
                      o->request_id, o->response_limit, tr, t->context);
}

// Keeps the request header and the head of any response for the failure
// dumps at the end of a run.
void keep_heads(const NodeRequest* request, const uint8_t* frame, size_t frame_length, const TransportResult* tr,
                NodeResult* r) {
  // The smallest of the three lengths keeps the copy inside both the frame and the result's
  // buffer: a 20-byte frame with a 32-byte header size would copy 20.
  const size_t header = std::min<size_t>(
      {node_request_header_size(request), frame_length, static_cast<size_t>(EXECUTOR_REQUEST_HEADER_MAX)});
  memcpy(r->request_header, frame, header);
  r->request_header_length = static_cast<uint32_t>(header);
  if (tr->received && tr->response && tr->response_len > 0) {
    const size_t head = std::min<size_t>(tr->response_len, EXECUTOR_RESPONSE_HEAD_SIZE);
    memcpy(r->response_head, tr->response, head);
    r->response_head_length = static_cast<uint32_t>(head);
    r->response_head_present = 1;
  }
}

// The transport's own error text, or `fallback`.
void set_transport_text(const TransportResult* tr, const char* fallback, NodeResult* r) {
  if (tr->error[0]) {
    str_format_trunc(r->error, sizeof r->error, "%s", tr->error);
  } else {
    str_format_trunc(r->error, sizeof r->error, "%s", fallback);
  }
}

// Parses a received reply. Only an authenticated reply counts as the node's
// answer and is kept in the result; any other is noted and dropped.
CoreResult read_reply(const TransportResult* tr, const NodeRequest* request, int node_index, uint8_t group,
                      uint8_t command, const ExecutorOptions* o, NodeResult* r) {
  // A limit of 0 means no limit, and a reply of exactly the limit passes. A longer one is not
  // parsed, so neither `parsed` nor `parse_failed` is set.
  if (o->response_limit && tr->response_len > o->response_limit) {
    str_format_trunc(r->error, sizeof r->error, "Response exceeds configured limit (%zu > %zu bytes)", tr->response_len,
                     static_cast<size_t>(o->response_limit));
    return RESULT_ERROR;
  }
  NodeResponse response;
  CoreResult rc = kaldu_frame_parse_response(tr->response, tr->response_len, request, &response);
  if (rc != RESULT_SUCCESS) {
    // The response is released even after a failed parse, in case the parser had already attached
    // a body.
    node_response_free_body(&response);
    r->parse_failed = 1;
    str_format_trunc(r->error, sizeof r->error, "Failed to parse response");
    return rc;
  }
  r->parsed = 1;
  r->proof_result = response.proof_result;
  if (response.proof_result == KALDU_PROOF_AUTHENTICATED) {
    r->answered = 1;
    r->authenticated = 1;
    r->status = response.status;
    // `answered` says that the reply is proven, `success` that its status is a good one. A node
    // that refuses the command in an authenticated reply is answered but not successful.
    r->success = kaldu_status_is_success(response.status) ? 1 : 0;
    // Copies the struct, body pointer included, so the result now owns the body and the local
    // response must not be freed. `response_held` tells executor_result_release to free it.
    r->response = response;
    r->response_held = 1;
    return RESULT_SUCCESS;
  }
  r->unauthenticated_reply = 1;
  // Kept apart from `status`, so that code reading `status` cannot take an unproven value for the
  // node's answer.
  r->unauthenticated_status = response.status;
  str_format_trunc(r->error, sizeof r->error, "Unauthenticated reply (%s), status %u ignored",
                   response.proof_text ? response.proof_text : kaldu_proof_result_name(response.proof_result),
                   response.status);
  log_debug(LOG_CMD, "KALDU %u: %s (group %u command %u enc %d)", static_cast<unsigned>(node_index), r->error, group,
            command, static_cast<int>(o->enc_type));
  node_response_free_body(&response);
  // Exchange and parsing worked, so the return code is success although the node has not answered.
  // Callers must test `answered`, not this code.
  return RESULT_SUCCESS;
}

// Fills the result from what the transport brought back; the call's result.
CoreResult read_outcome(CoreResult sent, const TransportResult* tr, const NodeRequest* request, int node_index,
                        uint8_t group, uint8_t command, const ExecutorOptions* o, NodeResult* r) {
  if (sent != RESULT_SUCCESS) {
    // The transport may report a time-out by its return code or by its flag; either is enough.
    r->timed_out = (sent == RESULT_TIMEOUT || tr->timed_out) ? 1 : 0;
    set_transport_text(tr, core_result_name(sent), r);
    return sent;
  }
  if (tr->received && tr->response) return read_reply(tr, request, node_index, group, command, o, r);
  // The transport answered success without a response.
  r->timed_out = tr->timed_out;
  set_transport_text(tr, "No response", r);
  return tr->timed_out ? RESULT_TIMEOUT : RESULT_NETWORK_ERROR;
}

}  // namespace

CoreResult executor_send_one(int node_index, const ServerEndpoint* endpoint, uint8_t group, uint8_t command,
                             const uint8_t* body, uint8_t** body_buffer, size_t body_length, const ExecutorOptions* o,
                             NodeResult* r) {
  // The buffer is ours from here on, whatever happens.
  uint8_t* owned = body_buffer ? *body_buffer : nullptr;
  // Cleared at once, so the caller cannot free the buffer a second time, even when this call
  // fails.
  if (body_buffer) *body_buffer = nullptr;
  if (!r) {
    free_body(owned, body_length);
    return RESULT_INVALID_PARAM;
  }
  const bool server = endpoint && endpoint->kind == ENDPOINT_KIND_SERVER;
  // The endpoint's own index replaces the argument; for a server that is 255.
  if (endpoint) node_index = endpoint->node_index;
  executor_result_init(r);
  r->node_index = static_cast<uint8_t>(node_index);

  CoreResult rc = check_sendable(node_index, server, o, r);
  if (rc != RESULT_SUCCESS) {
    free_body(owned, body_length);
    return rc;
  }
  // Says that the call passed the checks, not that bytes went out: a failure to get the key or
  // build the frame below still leaves it at 1.
  r->sent = 1;
  const int64_t start = platform_monotonic_ms();

  KeyMaterial callback_key;
  // Zeroed because the callback may not run or may fail, and the key is wiped on every path from
  // here.
  memset(&callback_key, 0, sizeof callback_key);
  const KeyMaterial* key = nullptr;
  rc = choose_key(node_index, server, o, &callback_key, &key, r);
  if (rc != RESULT_SUCCESS) {
    wipe_key(&callback_key);
    free_body(owned, body_length);
    r->response_ms = elapsed_since(start);
    return rc;
  }
  NodeRequest request;
  init_request(&request, node_index, group, command, o, key);
  // The parser needs the request, and the request points at the key, so after a send this runs
  // only once the reply has been read. The choose_key failure above returns before the request
  // exists and therefore wipes the key itself.
  auto cleanup = [&]() {
    node_request_free_payload(&request);
    wipe_key(&callback_key);
  };

  uint8_t* frame = nullptr;
  size_t frame_length = 0;
  rc = build_frame(&request, node_index, !server, body, &owned, body_buffer != nullptr, body_length, o, r, &frame,
                   &frame_length);
  if (rc != RESULT_SUCCESS) {
    cleanup();
    return rc;
  }

  TransportResult tr;
  transport_result_init(&tr);
  rc = send_frame(node_index, endpoint, o, frame, frame_length, &tr);
  // Must come before the frame and the transport's response are freed. The copies let finish_run
  // write its dumps long after both are gone.
  keep_heads(&request, frame, frame_length, &tr, r);
  kaldu_frame_free(frame, frame_length);
  r->response_ms = tr.elapsed_ms;
  // Takes the transport's code in and gives back the code of the whole call, which may be an error
  // although the sending worked.
  rc = read_outcome(rc, &tr, &request, node_index, group, command, o, r);
  transport_result_free(&tr);
  cleanup();

  // Reached only by calls that were handed to the transport; the earlier returns for checks, key
  // and frame leave no telemetry row. The frame is freed by now, so only its length is used.
  record_call(node_index, endpoint, group, command, o, r, rc, frame_length);
  return rc;
}

// ---------------------------------------------------------------------------
// Running

CoreResult executor_run(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                        ExecutorOptions* options, ExecutorResults* results) {
  return run_internal(group, command, builder, builder_user, options, results, nullptr);
}

namespace {

CoreResult run_single(int node_index, uint8_t group, uint8_t command, const uint8_t* body, uint8_t** body_buffer,
                      size_t body_length, ExecutorOptions* options, NodeResult* result) {
  // When a buffer was handed over, each early return has to wipe and free it, just as
  // executor_send_one does. With a plain `body` there is nothing to drop.
  auto drop = [&]() {
    if (body_buffer) {
      free_body(*body_buffer, body_length);
      *body_buffer = nullptr;
    }
  };
  if (!result || !valid_node(node_index)) {
    drop();
    return RESULT_INVALID_PARAM;
  }
  executor_result_init(result);
  result->node_index = static_cast<uint8_t>(node_index);
  // executor_send_one does not check the gate, so it has to be done here.
  CoreResult gate = gate_check(group, command);
  if (gate != RESULT_SUCCESS) {
    drop();
    set_gate_text(result, gate);
    return gate;
  }
  // Null options are passed on as they are; check_sendable then fails the call with the "no
  // transport" text, and the buffer is still freed.
  if (options) make_request_id(options);
  return executor_send_one(node_index, nullptr, group, command, body, body_buffer, body_length, options, result);
}

}  // namespace

CoreResult executor_run_single(int node_index, uint8_t group, uint8_t command, const uint8_t* body, size_t body_length,
                               ExecutorOptions* options, NodeResult* result) {
  // The body stays the caller's; the request works on a copy.
  return run_single(node_index, group, command, body, nullptr, body_length, options, result);
}

CoreResult executor_run_single_buffers(int node_index, uint8_t group, uint8_t command, uint8_t** body,
                                       size_t body_length, ExecutorOptions* options, NodeResult* result) {
  // On every return after this test the buffer is gone and *body is null, whether the call
  // succeeded or not, so the caller must not use or free it.
  if (!body) return RESULT_INVALID_PARAM;
  return run_single(node_index, group, command, nullptr, body, body_length, options, result);
}

CoreResult executor_run_endpoint(const ServerEndpoint* endpoint, uint8_t group, uint8_t command, const uint8_t* body,
                                 size_t body_length, ExecutorOptions* options, NodeResult* result) {
  if (!result) return RESULT_INVALID_PARAM;
  // A server whose numeric address has not been set yet stops here. The result is still
  // initialised, so the caller may read its text and release it.
  if (!endpoint || !endpoint_is_sendable(endpoint)) {
    executor_result_init(result);
    result->node_index = ENDPOINT_NO_NODE;
    str_format_trunc(result->error, sizeof result->error, EXECUTOR_TEXT_NOT_SENDABLE);
    return RESULT_INVALID_PARAM;
  }
  if (options) make_request_id(options);
  return executor_send_one(endpoint->node_index, endpoint, group, command, body, nullptr, body_length, options, result);
}

// ---------------------------------------------------------------------------
// Asynchronous run

struct ExecutorAsync {
  uint8_t group;
  uint8_t command;
  ExecutorBodyFn builder;
  void* builder_user;
  // A copy of the caller's options, which need not outlive the start. What they point to, such as
  // a shared key, the transport and the callback data, must last until the run ends.
  ExecutorOptions options;
  ExecutorResults results;
  CoreResult run_result;
  std::atomic<bool> done{false};
  std::atomic<bool> cancel{false};
  PlatformThread thread;
};

namespace {

void* async_thread(void* argument) {
  ExecutorAsync* h = static_cast<ExecutorAsync*>(argument);
  h->run_result = run_internal(h->group, h->command, h->builder, h->builder_user, &h->options, &h->results, &h->cancel);
  // Stored last: whoever reads `done` as true may read `run_result` and `results` without a lock,
  // because the thread no longer writes to them.
  h->done.store(true);
  return nullptr;
}

}  // namespace

CoreResult executor_run_async(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                              const ExecutorOptions* options, ExecutorAsync** handle_out) {
  if (!handle_out) return RESULT_INVALID_PARAM;
  *handle_out = nullptr;
  // Answered at once, instead of starting a thread whose run could only fail.
  if (options && options->encryption_refused) return RESULT_INVALID_PARAM;
  ExecutorAsync* h = new (std::nothrow) ExecutorAsync;
  if (!h) return RESULT_MEMORY_ERROR;
  h->group = group;
  h->command = command;
  h->builder = builder;
  h->builder_user = builder_user;
  if (options) {
    h->options = *options;
  } else {
    executor_options_init(&h->options);
  }
  executor_results_init(&h->results);
  h->run_result = RESULT_SUCCESS;
  memset(&h->thread, 0, sizeof h->thread);
  // The thread may begin before this call returns, so every field it reads is set above. If it
  // cannot be created, the copied keys are wiped before the handle goes.
  if (platform_thread_create(&h->thread, async_thread, h) != RESULT_SUCCESS) {
    crypto_wipe(h->options.node_keys, sizeof h->options.node_keys);
    delete h;
    return RESULT_MEMORY_ERROR;
  }
  *handle_out = h;
  return RESULT_SUCCESS;
}

bool executor_async_done(const ExecutorAsync* handle) { return handle && handle->done.load(); }

CoreResult executor_async_wait(ExecutorAsync* handle, uint32_t limit_ms) {
  if (!handle) return RESULT_INVALID_PARAM;
  const int64_t start = platform_monotonic_ms();
  while (!handle->done.load()) {
    // A limit of 0 waits without end. After a time-out the run simply goes on, and the caller may
    // wait again or cancel. The wait can overshoot the limit by about one poll interval.
    if (limit_ms != 0 && platform_monotonic_ms() - start >= limit_ms) return RESULT_TIMEOUT;
    platform_sleep_ms(EXECUTOR_ASYNC_POLL_MS);
  }
  return RESULT_SUCCESS;
}

CoreResult executor_async_take_results(ExecutorAsync* handle, ExecutorResults* out, CoreResult* run_result) {
  if (!handle || !out) return RESULT_INVALID_PARAM;
  // Until the thread has finished it may still be writing the results, so they are not given out.
  if (!handle->done.load()) return RESULT_ERROR;
  *out = handle->results;
  // The copy above handed the response bodies to `out`, which the caller must now release.
  // Clearing the handle's record keeps executor_async_free from freeing them again; taking a
  // second time gives an empty set.
  executor_results_init(&handle->results);
  if (run_result) *run_result = handle->run_result;
  return RESULT_SUCCESS;
}

void executor_async_cancel(ExecutorAsync* handle) {
  // Only raises the flag and returns. A parallel run sees it at its next poll, a serial one before
  // its next node; use executor_async_wait to learn when the run has ended.
  if (handle) handle->cancel.store(true);
}

void executor_async_free(ExecutorAsync* handle) {
  if (!handle) return;
  // Blocks until the run is over, so cancel first to keep this short. The join must come before
  // the rest, because the thread works on the options and results inside the handle.
  platform_thread_join(&handle->thread);
  executor_results_release(&handle->results);
  crypto_wipe(handle->options.node_keys, sizeof handle->options.node_keys);
  delete handle;
}
