// Slots 19..24 of the in-process binding over a core that desktop_api_init
// started against the simulated nodes: the main paths copy the transfer
// manager's records into the GUI's, and every failure carries the core's
// text (or the slot's default) in the last error and the text argument.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bindings/inproc_adapters.h"
#include "bindings/inproc_core_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// Adds the transfer slots to the table of the base fixture, whose core, state and simulated nodes
// each test then uses through `ops_` and `state_`.
class InprocTransfer : public InprocCoreTest {
 protected:
  void SetUp() override {
    InprocCoreTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be looked
    // for here before `ctx_` is used.
    if (HasFatalFailure()) return;
    // Without a running manager the requests would fail as not ready, so the tests stop here with
    // a clear cause.
    ASSERT_TRUE(ctx_.transfer_manager_running);
    inproc_fill_transfer_ops(&ops_);
  }

  char text_[CORE_TEXT_SIZE] = "";
};

// Node 3 is checked for its echoed index and for plausible limits rather than exact values, so the
// test does not depend on the figures the node reports.
TEST_F(InprocTransfer, CapabilitiesOfANodeAreCopied) {
  CoreObjectCapabilities caps;
  ASSERT_EQ(ops_.object_capabilities(&state_, 3, &caps, text_, sizeof text_), CORE_CODE_DONE) << state_.last_error;
  EXPECT_STREQ(text_, "Object Transfer capabilities");
  EXPECT_EQ(caps.node_index, 3);
  EXPECT_GT(caps.largest_chunk_bytes, 0);
  EXPECT_GE(caps.highest_protocol, caps.lowest_protocol);
  EXPECT_LE(caps.storage_class_count, CORE_MAX_STORAGE_CLASSES);
}

// One transfer is followed through three slots: the upload yields the operation id, and status and
// cancel are then asked with it.
TEST_F(InprocTransfer, AnUploadIsAcceptedWatchedAndCancelled) {
  const std::string source = world_.data_root() + "/payload.bin";
  ASSERT_TRUE(test_write_file(source, std::string(3000, 'p')));
  // Zeroing the request leaves the storage class and the retention at 0, so only the path, the
  // node and the file type are chosen by the test.
  ObjectUploadRequest up{};
  snprintf(up.source_path, sizeof up.source_path, "%s", source.c_str());
  up.node_index = 4;
  up.file_type = 2;
  ObjectTransferInfo info;
  ASSERT_EQ(ops_.object_upload(&state_, &up, &info, text_, sizeof text_), CORE_CODE_DONE) << state_.last_error;
  EXPECT_STREQ(text_, "Object upload accepted");
  // An operation id is 32 characters long; the failure test below relies on this when it builds an
  // unknown one.
  EXPECT_EQ(strlen(info.operation_id), 32u);
  EXPECT_EQ(info.node_index, 4);
  EXPECT_EQ(info.file_type, 2);
  EXPECT_EQ(std::string(info.path), source);

  const std::string id = info.operation_id;
  ObjectTransferInfo again;
  // The stale text proves that the slot clears the buffer: without `text_clear` the word would
  // survive, since status writes no text on success.
  strcpy(text_, "stale");
  ASSERT_EQ(ops_.object_status(&state_, id.c_str(), &again, text_, sizeof text_), CORE_CODE_DONE);
  EXPECT_STREQ(text_, "");  // no success text of its own
  EXPECT_EQ(std::string(again.operation_id), id);
  // `id` is a separate copy, so it outlives the clearing of `again` at the start of this call.
  ASSERT_EQ(ops_.object_cancel(&state_, id.c_str(), &again, text_, sizeof text_), CORE_CODE_DONE);
  EXPECT_EQ(again.cancel_requested, 1);
}

// Every failing slot: its code, and the core's text in both places.
TEST_F(InprocTransfer, FailuresCarryTheCoresTextAndCode) {
  const std::string dest = world_.data_root() + "/out.bin";
  // The zeroed request names node 0 and carries a usable destination, which leaves the object id
  // as the part the core is expected to reject.
  ObjectDownloadRequest bad_object{};
  snprintf(bad_object.object_id, sizeof bad_object.object_id, "not-hex");
  snprintf(bad_object.destination_path, sizeof bad_object.destination_path, "%s", dest.c_str());
  ObjectUploadRequest far_node{};
  snprintf(far_node.source_path, sizeof far_node.source_path, "/etc/hostname");
  far_node.node_index = 25;
  // This id has 32 hex digits, so it passes the check of its form and fails the lookup. The short
  // "0011" below fails the form check instead, hence refused there and not found here.
  const char* unknown = "00112233445566778899aabbccddeeff";

  // Each call returns the slot's code and takes the record to fill. The two capabilities cases
  // ignore that record because they fill one of another type.
  struct Case {
    const char* name;
    std::function<CoreCode(ObjectTransferInfo*)> call;
    CoreCode code;
    const char* text;
  };
  const Case cases[] = {
      {"capabilities of node 25",
       [&](ObjectTransferInfo*) {
         CoreObjectCapabilities caps;
         return ops_.object_capabilities(&state_, 25, &caps, text_, sizeof text_);
       },
       CORE_CODE_REFUSED, "kaldu_id out of range"},
      {"capabilities of node -1",
       [&](ObjectTransferInfo*) {
         CoreObjectCapabilities caps;
         return ops_.object_capabilities(&state_, -1, &caps, text_, sizeof text_);
       },
       CORE_CODE_REFUSED, "kaldu_id out of range"},
      {"upload to node 25", [&](ObjectTransferInfo* o) { return ops_.object_upload(&state_, &far_node, o, text_, sizeof text_); },
       CORE_CODE_REFUSED, "kaldu_id out of range"},
      {"download of a bad id",
       [&](ObjectTransferInfo* o) { return ops_.object_download(&state_, &bad_object, o, text_, sizeof text_); },
       CORE_CODE_REFUSED, "invalid object_id"},
      {"status of a short id", [&](ObjectTransferInfo* o) { return ops_.object_status(&state_, "0011", o, text_, sizeof text_); },
       CORE_CODE_REFUSED, "invalid operation_id"},
      {"resume of an unknown id",
       [&](ObjectTransferInfo* o) { return ops_.object_resume(&state_, unknown, o, text_, sizeof text_); },
       CORE_CODE_NOT_FOUND, "transfer not found"},
      {"cancel of an unknown id",
       [&](ObjectTransferInfo* o) { return ops_.object_cancel(&state_, unknown, o, text_, sizeof text_); },
       CORE_CODE_NOT_FOUND, "transfer not found"},
  };
  for (const Case& c : cases) {
    ObjectTransferInfo out;
    // The filler makes every byte non-zero, so an empty operation id afterwards can only come from
    // the slot's own clearing.
    memset(&out, 0x5a, sizeof out);
    // Several cases expect the same text in a row. Emptying the last error first keeps one case
    // from passing on the message of the case before.
    inproc_set_last_error(&state_, "");
    // EXPECT lets the remaining cases run after a mismatch, and the case name tells which one
    // failed.
    EXPECT_EQ(c.call(&out), c.code) << c.name;
    EXPECT_STREQ(text_, c.text) << c.name;
    EXPECT_STREQ(state_.last_error, c.text) << c.name;
    // The first 12 characters are the whole word "capabilities"; those cases never touch `out`,
    // which still holds the filler.
    if (strncmp(c.name, "capabilities", 12) != 0) {
      EXPECT_STREQ(out.operation_id, "") << c.name;  // emptied first
    }
  }

  // The manager stopped: a failure the core names, answered as failed.
  ctx_.transfer_manager_running = 0;
  CoreObjectCapabilities caps;
  // Node 3 is valid, so the stopped manager is the only cause left. Its code is neither not-found
  // nor bad-arguments, which makes `fail` answer CORE_CODE_FAILED.
  EXPECT_EQ(ops_.object_capabilities(&state_, 3, &caps, text_, sizeof text_), CORE_CODE_FAILED);
  EXPECT_STREQ(state_.last_error, "object transfer manager is not ready");
  // The flag is put back so that the fixture's teardown finds the context as SetUp left it.
  ctx_.transfer_manager_running = 1;
}

// Covers a missing id, request, record and state in turn, each with the other arguments present.
TEST_F(InprocTransfer, MissingArgumentsAreRefusedWithoutTheCore) {
  ObjectTransferInfo out;
  EXPECT_EQ(ops_.object_status(&state_, nullptr, &out, text_, sizeof text_), CORE_CODE_REFUSED);
  EXPECT_EQ(ops_.object_upload(&state_, nullptr, &out, text_, sizeof text_), CORE_CODE_REFUSED);
  EXPECT_EQ(ops_.object_capabilities(&state_, 1, nullptr, text_, sizeof text_), CORE_CODE_REFUSED);
  EXPECT_EQ(ops_.object_cancel(nullptr, "x", &out, text_, sizeof text_), CORE_CODE_REFUSED);
  // These refusals return before `fail` is reached, so the last error is still empty after all
  // four calls.
  EXPECT_STREQ(state_.last_error, "");
}

}  // namespace
