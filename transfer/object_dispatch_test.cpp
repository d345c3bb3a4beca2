// One transfer's command context shared by its range threads: a send only
// reads it, so threads sending at once neither race on it nor change it.
#include "transfer/object_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "transfer/object_cmd.h"

namespace {

// A server-target context whose mailbox identity is missing: every send is
// refused (RESULT_INVALID_PARAM) before anything leaves the process.
std::unique_ptr<TransferCommandContext> refused_server_context() {
  auto c = std::make_unique<TransferCommandContext>();
  memset(c.get(), 0, sizeof *c);
  c->record.has_endpoint = 1;
  c->record.endpoint.kind = ENDPOINT_KIND_SERVER;
  c->record.endpoint.node_index = 255;
  c->request.endpoint = &c->record.endpoint;
  return c;
}

TEST(TransferSendConcurrency, ThreadsSendingOnOneContextLeaveItAsItWas) {
  struct Case {
    const char* name;
    bool moved;  // the endpoint pointer still names the copy it was moved from
  };
  const Case cases[] = {{"built in place", false}, {"moved", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = refused_server_context();
    ServerEndpoint old_copy = c->record.endpoint;
    if (k.moved) c->request.endpoint = &old_copy;
    const ServerEndpoint* const before = c->request.endpoint;

    constexpr int kThreads = 4;
    constexpr int kSends = 200;
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
        ObjectCommandResult res;
        object_result_init(&res);
        for (int i = 0; i < kSends; i++) {
          ObjectRequest q;
          memset(&q, 0, sizeof q);
          if (transfer_send(c.get(), OBJECT_CMD_INFO, &q, nullptr, 0, &res) == RESULT_INVALID_PARAM) refused++;
        }
        object_result_free(&res);
      });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(refused.load(), kThreads * kSends);
    EXPECT_EQ(c->request.endpoint, before) << "a send changed the shared context";
  }
}

}  // namespace
