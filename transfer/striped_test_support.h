// Test-only: a striped upload that a child process starts and is killed in
// the middle of, then resumed by the parent: the object and its stripe
// sources, and the resume with its range counts, for the node-only and the
// content-server tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "testnet/object_service.h"
#include "transfer/stripe_test_support.h"
#include "transfer/transfer_engine_test_support.h"

namespace striped_test {

constexpr int kD = 3;
// Ranges of 256 KiB over a 5 MiB object: seven ranges per stripe, as many as a
// 20 MiB object in 1 MiB ranges, at a quarter of the bytes.
constexpr uint32_t kChunk = 256 * 1024;

// An object in kD data stripes and parity, the stripes written as the upload
// sources, and the file the child writes its four operation ids to.
struct StripedObject {
  std::vector<uint8_t> data;
  std::vector<std::vector<uint8_t>> stripes;
  uint8_t oid[16];
  std::vector<std::string> srcs;
  std::string ids_file;
};

// What the resume after the kill counted: the ranges in all and those the
// holders lacked at the kill, the PUT_RANGE requests each holder had answered
// before the resume and all those answered after it.
struct ResumeCounts {
  std::vector<uint8_t> ids;
  uint64_t ranges_total = 0, missing_ranges = 0;
  uint32_t sent_before[4] = {};
  uint64_t sent_after = 0;
};

class StripedFixture : public engine_test::EngineFixture {
 protected:
  // `size` bytes of pattern `seed` under a fresh object id. Check HasFailure()
  // after: writing the sources only EXPECTs.
  void make_object(size_t size, uint32_t seed, StripedObject* o) {
    o->data = engine_test::pattern(size, seed);
    o->stripes = stripe_test::make_stripes(o->data, kD);
    crypto_random_fill(o->oid, 16);
    o->srcs = write_stripe_sources(o->stripes);
    o->ids_file = dir_ + "/ids.bin";
  }

  // PUT_RANGE requests `holder` has answered.
  virtual uint32_t put_ranges(int holder) { return object_service_served(svc_, holder, OBJECT_CMD_PUT_RANGE); }

  // After the child `pid` that started the four uploads of `o` to `holders`
  // was killed: the kill fell between the first and the last range, every
  // upload completes on resume, and what the holders lacked went out once;
  // beyond that only the ranges that were in flight at the kill (at most four
  // threads per upload) again. Call under ASSERT_NO_FATAL_FAILURE.
  void resume_after_kill(pid_t pid, const StripedObject& o, const int holders[4], ResumeCounts* c) {
    recover_after_kill(pid, o.ids_file, holders, o.stripes, kChunk, &c->ids, &c->missing_ranges, &c->ranges_total);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 4; i++) c->sent_before[i] = put_ranges(holders[i]);
    ASSERT_GT(c->missing_ranges, 0u);               // killed before the end
    ASSERT_LT(c->missing_ranges, c->ranges_total);  // and after some ranges were held
    EXPECT_EQ(transfer_manager_resume_all(), RESULT_SUCCESS);
    c->sent_after = 0;
    for (int i = 0; i < 4; i++) {
      ObjectTransfer r = engine_test::wait_settled(&c->ids[i * 16]);
      ASSERT_EQ(r.state, TRANSFER_STATE_COMPLETED) << i << ": " << r.error_message;
      c->sent_after += put_ranges(holders[i]) - c->sent_before[i];
    }
    EXPECT_GE(c->sent_after, c->missing_ranges);
    EXPECT_LE(c->sent_after, c->missing_ranges + 4 * 4);
  }
};

}  // namespace striped_test
