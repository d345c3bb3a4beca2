// Round trips of the node transport over loopback: one call each way against
// a responder thread that answers every request with an empty 32-byte reply.
// Measures the transport's own cost (socket set-up, registry, copies).
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include "bench/tcp_anchor.h"
#include "core/transport.h"

namespace {

using tcp_anchor::kRequestSize;
using tcp_anchor::Responder;

void round_trips(benchmark::State& state, int type) {
  Responder responder(type);
  const NodeEndpoint endpoint = responder.endpoint();
  uint8_t frame[kRequestSize] = {1};
  TransportResult result;
  for (auto _ : state) {
    CoreResult rc = type == SOCK_DGRAM ? transport_udp_request(&endpoint, frame, sizeof frame, 2000, 0, &result)
                                       : transport_tcp_request(&endpoint, frame, sizeof frame, 2000, 0, 0, &result);
    if (rc != RESULT_SUCCESS) {
      state.SkipWithError(result.error);
      break;
    }
    transport_result_free(&result);
  }
}

void BM_TransportUdpRoundTrip(benchmark::State& state) { round_trips(state, SOCK_DGRAM); }
void BM_TransportTcpRoundTrip(benchmark::State& state) { round_trips(state, SOCK_STREAM); }

BENCHMARK(BM_TransportUdpRoundTrip)->UseRealTime();
BENCHMARK(BM_TransportTcpRoundTrip)->UseRealTime();

}  // namespace
