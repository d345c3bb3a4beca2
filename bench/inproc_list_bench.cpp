// One page of 64 Inbox rows through the in-process binding's messages_list
// (the facade's list plus turning each row into the GUI's record and
// remembering its id) against the facade's list_messages alone, in the same
// run. x_list_adapter is (list_messages time) / (adapter time): the share of
// the adapter's time that the facade's own listing takes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "bindings/inproc_adapters.h"
#include "bindings/inproc_state.h"
#include "core/log.h"
#include "core/platform.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/message_reads.h"
#include "mail/emails.h"
#include "mail/mail_db.h"

namespace {

// Sets the rows stored, the size of both page buffers and the count each listing asks for, so one
// full page holds the whole store.
constexpr int kRows = 64;

bool store_inbox() {
  for (int i = 0; i < kRows; ++i) {
    EmailRecord record{};
    record.email_id[0] = 0x42;
    // The row number in the last byte keeps the ids distinct; the cast wraps at 256, so a larger
    // kRows would repeat them.
    record.email_id[15] = uint8_t(i);
    snprintf(record.subject, sizeof record.subject, "Quarterly figures, part %d", i);
    std::string body(400, 'b');
    // The record only points into body, which dies at the end of this pass, so the insert has to
    // happen within it.
    record.body = body.data();
    record.body_length = body.size();
    // Each row arrives one second after the one before and 1000 s after it was sent: row 63 has
    // 1760000063 and 1759999063.
    record.received_timestamp = 1760000000 + i;
    record.sent_timestamp = 1759999000 + i;
    record.folder = 0;
    record.sender_sn = 4242 + uint32_t(i);
    record.sender_denomination = 1;
    if (email_insert(&record) != RESULT_SUCCESS) return false;
  }
  return true;
}

void BM_InprocMessagesList64(benchmark::State& state) {
  bench_quiet_log();
  const std::string dir = bench_data_dir("inproc_list");
  auto context = std::make_unique<DesktopApiContext>();
  auto inproc = std::make_unique<InprocState>();
  std::vector<MessageRow> rows(kRows);
  std::vector<ApiMessageSummary> page(kRows);
  // The order matters: paths first, then the store, then the rows, and the first failure skips the
  // rest.
  if (dir.empty() || inproc_set_paths(dir.c_str(), nullptr) != INPROC_OK ||
      ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS || !store_inbox()) {
    state.SkipWithError("mail store not ready");
    return;
  }
  *context = {};
  // Zero is a valid descriptor number, so the cleared field has to be set to -1.
  context->lock_fd = -1;
  context->ready = 1;
  context->services_started = 1;
  context->mail_db_open = 1;
  // Plain pointers: context and inproc keep ownership and must outlive the calls through ops.
  inproc->desktop = context.get();
  CoreOps ops{};
  ops.state = inproc.get();
  inproc_fill_mail_ops(&ops);

  const double anchor = bench_anchor::seconds_per_op("inproc_list:list_messages", [&] {
    int32_t count = 0;
    DesktopApiResult result{};
    list_messages(context.get(), 0, kRows, 0, page.data(), kRows, &count, &result);
    benchmark::DoNotOptimize(count);
  });
  for (auto _ : state) {
    // Reset on each pass so that an earlier count cannot satisfy the check below.
    int32_t count = 0;
    if (ops.messages_list(ops.state, GUI_FOLDER_INBOX, rows.data(), kRows, &count) != CORE_CODE_DONE ||
        count != kRows) {
      state.SkipWithError("list failed");
      // Leaves only the loop, so the store is still closed and the paths reset.
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  bench_anchor::set_ratio(state, "x_list_adapter", anchor);
  ombrix_db_close();
  inproc_set_paths(nullptr, nullptr);
}

}  // namespace

BENCHMARK(BM_InprocMessagesList64)->Unit(benchmark::kMicrosecond);
