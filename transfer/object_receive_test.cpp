// Striped objects end to end: four stripes (three data, one parity) uploaded
// to four simulated nodes by a child process that is killed in the middle of
// the ranges, resumed by the parent, then received by revised manifest and
// rebuilt (also with one stripe server down); the stripe-file rebuild and the
// receive geometry rules on their own.
#include "transfer/object_receive.h"

#include <sys/wait.h>

#include <csignal>
#include <fstream>

#include "testnet/hash_test_support.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/stripe_test_support.h"
#include "transfer/striped_test_support.h"
#include "transfer/transfer_engine_test_support.h"

using namespace engine_test;
using namespace striped_test;

namespace {

using stripe_test::make_stripes;

// The revised-manifest entry of `data` stored as object `oid`, generation 1.
ObjectManifestEntry manifest_for(const std::vector<uint8_t>& data, const uint8_t oid[16]) {
  ObjectManifestEntry e;
  memset(&e, 0, sizeof e);
  e.file_type = 1;
  e.storage_protocol = 1;
  e.hash_algorithm = 1;
  memcpy(e.object_id, oid, 16);
  e.generation = 1;
  e.size_bytes = data.size();
  EXPECT_EQ(crypto_sha256(data.data(), data.size(), e.object_hash), RESULT_SUCCESS);
  return e;
}

class Striped : public StripedFixture {
 protected:
  void SetUp() override { start(false); }

  ObjectReceiveTell tell_for(const int nodes[4]) {
    ObjectReceiveTell t;
    memset(&t, 0, sizeof t);
    t.server_count = 4;
    for (int i = 0; i < 4; i++) {
      t.servers[i].stripe_index = (uint8_t)i;
      t.servers[i].stripe_type = i == kD ? 1 : 0;
      t.servers[i].server_byte = (uint8_t)nodes[i];
      t.servers[i].kind = 0;
    }
    return t;
  }

  // Receives the object `data` stored as `oid` in stripes on `nodes` by its
  // revised-manifest entry (*e) into files/<name> (*out). Call under
  // ASSERT_NO_FATAL_FAILURE.
  void receive(const int nodes[4], const std::vector<uint8_t>& data, const uint8_t oid[16], const char* name,
               ObjectManifestEntry* e, std::string* out, ObjectReceiveSummary* sum) {
    ObjectReceiveTell tell = tell_for(nodes);
    *e = manifest_for(data, oid);
    *out = file(name);
    char err[256] = "";
    ASSERT_EQ(object_receive_by_manifest(&tell, e, wallet_.c_str(), out->c_str(), sum, err, sizeof err), RESULT_SUCCESS)
        << err;
  }
};

TEST_F(Striped, UploadKilledMidRangeResumesWithoutResendingAndRebuilds) {
  const int nodes[4] = {10, 11, 12, 13};
  StripedObject o;
  make_object(5 * 1024 * 1024, 42, &o);
  ASSERT_EQ(o.stripes[0].size(), object_receive_stripe_size(o.data.size(), kD));
  if (HasFailure()) return;

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: start the four uploads; the process dies by SIGKILL after ten
    // ranges have completed (others are in flight).
    if (init_manager() != RESULT_SUCCESS) _exit(3);
    transfer_range_test_kill_after(10);
    FILE* f = fopen(o.ids_file.c_str(), "wb");
    for (int i = 0; i < 4; i++) {
      UploadRequest q = upload_request(o.srcs[i], nodes[i], o.oid);
      q.preferred_chunk = kChunk;
      ObjectTransfer r;
      if (transfer_start_upload(&q, &r) != RESULT_SUCCESS) _exit(4);
      fwrite(r.operation_id, 1, 16, f);
    }
    fclose(f);
    for (int i = 0; i < 6000; i++) usleep(10000);
    _exit(5);  // never killed: the test fails below
  }
  ResumeCounts counts;
  ASSERT_NO_FATAL_FAILURE(resume_after_kill(pid, o, nodes, &counts));

  // Receive by manifest and compare.
  wallet_ = dir_ + "/wallet";
  ObjectManifestEntry e;
  std::string out;
  ObjectReceiveSummary sum;
  ASSERT_NO_FATAL_FAILURE(receive(nodes, o.data, o.oid, "received.bin", &e, &out, &sum));
  EXPECT_EQ(sum.operation_count, 4);
  test_expect_file_sha256(out, o.data.size(), e.object_hash);
  if (HasFatalFailure()) return;
  receive_staging_cleanup(&sum);
}

TEST_F(Striped, ReceiveRebuildsWithOneStripeServerDown) {
  start_manager();
  const int nodes[4] = {14, 15, 16, 17};
  auto data = pattern(7 * 1024 * 1024 + 333, 7);
  auto stripes = make_stripes(data, kD);
  uint8_t oid[16];
  crypto_random_fill(oid, 16);
  std::vector<ObjectTransfer> ups(4);
  for (int i = 0; i < 4; i++) {
    std::string src = file(("s" + std::to_string(i)).c_str());
    ASSERT_TRUE(test_write_file(src, stripes[i]));
    UploadRequest q = upload_request(src, nodes[i], oid);
    ASSERT_EQ(transfer_start_upload(&q, &ups[i]), RESULT_SUCCESS);
  }
  for (auto& u : ups) ASSERT_EQ(wait_settled(u.operation_id).state, TRANSFER_STATE_COMPLETED);
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.down = 1;
  ASSERT_EQ(testnet_set_knobs(net_, nodes[1], &k), RESULT_SUCCESS);

  ObjectManifestEntry e;
  std::string out;
  ObjectReceiveSummary sum;
  ASSERT_NO_FATAL_FAILURE(receive(nodes, data, oid, "down.bin", &e, &out, &sum));
  EXPECT_EQ(sum.stripes_downloaded, 3u);
  EXPECT_EQ(sum.stripes_rebuilt, 1u);
  EXPECT_EQ(read_file(out), data);
}

TEST_F(Striped, GeometryAndProviderRules) {
  start_manager();
  ObjectManifestEntry e;
  memset(&e, 0, sizeof e);
  e.file_type = 1;
  e.storage_protocol = 1;
  e.hash_algorithm = 1;
  e.object_id[0] = 1;
  e.size_bytes = 100;
  std::string w = dir_ + "/wallet";
  char err[256];
  ObjectReceiveTell t;
  memset(&t, 0, sizeof t);
  t.server_count = 2;
  t.servers[0] = {0, 1, 3, 0, {}};  // parity at index 0: invalid
  t.servers[1] = {1, 0, 4, 0, {}};
  EXPECT_EQ(object_receive_by_manifest(&t, &e, w.c_str(), file("x").c_str(), nullptr, err, sizeof err), RESULT_ERROR);
  EXPECT_STREQ(err, "The revised-manifest stripe geometry is invalid");
  t.servers[0] = {0, 0, 3, 0, {}};
  t.servers[1] = {1, 0, 3, 0, {}};  // two stripes on node 3
  EXPECT_EQ(object_receive_by_manifest(&t, &e, w.c_str(), file("x").c_str(), nullptr, err, sizeof err),
            RESULT_INVALID_PARAM);
  EXPECT_STREQ(err, "The message assigns multiple stripes to one provider.");
  EXPECT_EQ(object_receive_stripe_size(3 * 1024 * 1024 + 10, 3), 1048580u);
}

TEST(ReceiveAddress, PrivateRangesAreRecognised) {
  const char* priv[] = {"127.0.0.1",   "10.1.2.3",    "172.16.0.1", "172.31.255.255",
                        "192.168.1.1", "169.254.0.9", "0.0.0.0",    "not-an-address"};
  for (const char* a : priv) EXPECT_TRUE(transfer_address_is_private(a)) << a;
  const char* pub[] = {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "1.1.1.1"};
  for (const char* a : pub) EXPECT_FALSE(transfer_address_is_private(a)) << a;
}

TEST(StripeFilesRebuild, RebuildsAMissingStripeAndChecksTheHash) {
  TestDir tmp("rebuild");
  const std::string dir = tmp.path();
  auto data = pattern(5 * 1024 * 1024 + 17, 3);
  auto stripes = make_stripes(data, kD);
  std::vector<std::string> paths(25);
  for (int i = 0; i <= kD; i++) {
    paths[i] = dir + "/s" + std::to_string(i);
    ASSERT_TRUE(test_write_file(paths[i], stripes[i]));
  }
  uint8_t sha[32];
  crypto_sha256(data.data(), data.size(), sha);
  const char* p[25] = {};
  for (int i = 0; i <= kD; i++) p[i] = paths[i].c_str();
  p[1] = nullptr;  // lost: rebuilt from parity
  uint32_t rebuilt = 0;
  char err[256] = "";
  std::string dest = dir + "/sub/out.bin";
  ASSERT_EQ(stripe_files_rebuild(p, kD, kD, data.size(), sha, dest.c_str(), &rebuilt, err, sizeof err), RESULT_SUCCESS)
      << err;
  EXPECT_EQ(rebuilt, 1u);
  EXPECT_EQ(read_file(dest), data);
  sha[0] ^= 1;
  EXPECT_EQ(stripe_files_rebuild(p, kD, kD, data.size(), sha, dest.c_str(), &rebuilt, err, sizeof err), RESULT_ERROR);
  EXPECT_STREQ(err, "The reconstructed object failed revised-manifest SHA-256 verification");
  p[2] = nullptr;  // two lost: not recoverable
  EXPECT_EQ(stripe_files_rebuild(p, kD, kD, data.size(), nullptr, dest.c_str(), &rebuilt, err, sizeof err),
            RESULT_ERROR);
  EXPECT_STREQ(err, "The revised-manifest object does not have a recoverable stripe set");
}

}  // namespace
