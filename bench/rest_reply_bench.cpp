// Reading a 64-row message list reply (parse into the reply tree, fill 64
// MessageRow records, free) against the JSON library's own parse of the
// same text into its document, measured in the same run. x_json_parse is
// (library parse time) / (reader time): above 1 the whole reader is faster
// than the library's plain parse alone.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bindings/rest_readers.h"

namespace {

std::string message_list_reply(int rows) {
  std::string text = "{\"emails\":[";
  for (int i = 0; i < rows; i++) {
    char row[768];
    snprintf(row, sizeof row,
             "%s{\"email_id\":\"0123456789abcdef%016x\",\"subject\":\"Quarterly numbers, part %d\","
             "\"sender_address\":\"0.4.%d@Byte\",\"sender_denomination_code\":1,"
             "\"body_preview\":\"Hello, here are the figures we spoke about on Monday; the totals are in the "
             "attached sheet and the notes follow below.\",\"received_timestamp\":%d,\"sent_timestamp\":%d,"
             "\"is_read\":%s,\"is_starred\":false,\"attachment_count\":%d,\"inbox_fee\":%d,\"folder\":0}",
             i ? "," : "", i * 7919u, i, i % 256, 1700000000 + i * 60, 1699999990 + i * 60, i % 3 ? "true" : "false",
             i % 2, i % 5);
    text += row;
  }
  text += "],\"total_in_folder\":640}";
  return text;
}

void BM_RestReadMessageList64(benchmark::State& state) {
  const std::string reply = message_list_reply(64);
  std::vector<MessageRow> rows(64);
  const double anchor = bench_anchor::seconds_per_op("nlohmann_parse:message_list64", [&reply] {
    nlohmann::json doc = nlohmann::json::parse(reply, nullptr, false);
    benchmark::DoNotOptimize(doc);
  });
  for (auto _ : state) {
    int32_t count = 0;
    if (rest_parse_message_list(reply.c_str(), 1700010000, rows.data(), 64, &count, nullptr, nullptr) !=
            CORE_CODE_DONE ||
        count != 64) {
      state.SkipWithError("reply not read");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
  bench_anchor::set_ratio(state, "x_json_parse", anchor);
}

}  // namespace

BENCHMARK(BM_RestReadMessageList64);
