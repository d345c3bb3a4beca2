// Striped objects end to end: four stripes (three data, one parity) uploaded
// to four simulated nodes by a child process that is killed in the middle of
// the ranges, resumed by the parent, then received by revised manifest and
// rebuilt (also with one stripe server down); the stripe-file rebuild and the
// receive geometry rules on their own.
#include "transfer/object_receive.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "testing/fs_test_support.h"
#include "testing/hash_test_support.h"
#include "testing/log_test_support.h"
#include "testnet/object_service.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/stripe_test_support.h"
#include "transfer/striped_test_support.h"
#include "transfer/transfer_engine_test_support.h"

using namespace engine_test;
using namespace striped_test;

namespace {

using stripe_test::make_stripes;

// The four stripe uploads of an object (args: child_args(), then the file
// for the operation ids, the object id, and each stripe's source and node),
// the process dying by SIGKILL after ten ranges have completed (others are
// in flight).
TEST_CHILD(StripedUploadKilled) {
  if (args.size() != kChildSetupArgs + 10) return 2;
  SimNet attached;
  const CoreResult rc = child_setup(args, &attached);
  if (rc != RESULT_SUCCESS) {
    printf("child set-up failed (%d)\n", (int)rc);
    return 3;
  }
  const std::string wallet = args[0] + "/wallet";
  const std::vector<uint8_t> oid = bytes_of(args[kChildSetupArgs + 1]);
  transfer_range_test_kill_after(10);
  FILE* f = fopen(args[kChildSetupArgs].c_str(), "wb");
  if (f == nullptr) return 4;
  for (int i = 0; i < 4; i++) {
    const std::string& src = args[kChildSetupArgs + 2 + 2 * i];
    UploadRequest q =
        upload_request_for(wallet.c_str(), src.c_str(), atoi(args[kChildSetupArgs + 3 + 2 * i].c_str()), oid.data());
    q.preferred_chunk = kChunk;
    ObjectTransfer r;
    if (transfer_start_upload(&q, &r) != RESULT_SUCCESS) {
      printf("upload %d did not start\n", i);
      return 4;
    }
    fwrite(r.operation_id, 1, 16, f);
  }
  fclose(f);
  return await_range_kill();
}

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

  std::vector<std::string> more = {o.ids_file, hex_of(o.oid, 16)};
  for (int i = 0; i < 4; i++) more.insert(more.end(), {o.srcs[i], std::to_string(nodes[i])});
  const pid_t pid = test_child_start("StripedUploadKilled", child_args(more), child_output());
  ASSERT_GT(pid, 0) << "the uploading child did not start";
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

// What the servers of the first data stripes answer about what they hold.
struct StripeLie {
  const char* name;
  uint8_t lie;
  int liars;
  uint32_t lie_answers;  // 0: the lie lasts
  uint32_t rebuilt;      // stripes the receive rebuilds from parity
  int attempts;          // receives until the object is whole
};

// Each object is striped over the same four nodes; the receive by manifest
// must give back exactly what was stored, whatever one consistent liar (or
// two that lied once) answered. Another object of the same size lies on the
// same nodes for the liar that serves it instead.
TEST_F(Striped, ObjectsFromLyingStripeServersRebuildExactly) {
  start_manager();
  wallet_ = dir_ + "/wallet";
  const int nodes[4] = {18, 19, 20, 21};
  const size_t size = 300 * 1024 + 77;
  auto store = [&](const std::vector<uint8_t>& data, uint8_t oid[16]) {
    auto stripes = make_stripes(data, kD);
    crypto_random_fill(oid, 16);
    std::vector<ObjectTransfer> ups(4);
    for (int i = 0; i < 4; i++) {
      std::string src = file(("lie-" + hex_of(oid, 4) + std::to_string(i)).c_str());
      ASSERT_TRUE(test_write_file(src, stripes[i]));
      UploadRequest q = upload_request(src, nodes[i], oid);
      ASSERT_EQ(transfer_start_upload(&q, &ups[i]), RESULT_SUCCESS);
    }
    for (auto& u : ups) ASSERT_EQ(wait_settled(u.operation_id).state, TRANSFER_STATE_COMPLETED);
  };
  uint8_t other[16];
  ASSERT_NO_FATAL_FAILURE(store(pattern(size, 99), other));

  const StripeLie lies[] = {
      {"bits flipped so the file keeps its CRC-32", OBJECT_LIE_KEEP_CRC, 1, 0, 1, 1},
      {"another object's stripe of the same size", OBJECT_LIE_OTHER_OBJECT, 1, 0, 1, 1},
      {"two stripes described falsely once, then honestly", OBJECT_LIE_DIGEST, 2, 1, 0, 1},
      // Both forgeries served whole the first time: no stripe is kept and
      // all are fetched once more, from servers honest by then.
      {"two stripes forged once, then honest", OBJECT_LIE_KEEP_CRC, 2, 1, 0, 1},
  };
  uint32_t seed = 1;
  for (const StripeLie& c : lies) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> data = pattern(size, seed++);
    uint8_t oid[16];
    ASSERT_NO_FATAL_FAILURE(store(data, oid));
    for (int i = 0; i < c.liars; i++) {
      ObjectServiceKnobs k;
      object_service_knobs_init(&k);
      k.lie = c.lie;
      k.lie_data_stripes = kD;
      k.lie_answers = c.lie_answers;
      ASSERT_EQ(object_service_set_knobs(svc_, nodes[i], &k), RESULT_SUCCESS);
    }
    ObjectManifestEntry e = manifest_for(data, oid);
    const std::string out = file(("lie" + std::to_string(seed) + ".bin").c_str());
    ObjectReceiveSummary sum;
    ObjectReceiveTell tell = tell_for(nodes);
    CoreResult rc = RESULT_ERROR;
    for (int attempt = 1; attempt <= c.attempts && rc != RESULT_SUCCESS; attempt++) {
      char err[256] = "";
      rc = object_receive_by_manifest(&tell, &e, wallet_.c_str(), out.c_str(), &sum, err, sizeof err);
      EXPECT_EQ(rc, attempt == c.attempts ? RESULT_SUCCESS : RESULT_REBUILD_FAILED)
          << "attempt " << attempt << ": " << err;
    }
    EXPECT_TRUE(read_file(out) == data);
    EXPECT_EQ(sum.stripes_rebuilt, c.rebuilt);
    receive_staging_cleanup(&sum);
    ObjectServiceKnobs honest;
    object_service_knobs_init(&honest);
    ASSERT_EQ(object_service_set_knobs(svc_, -1, &honest), RESULT_SUCCESS);
  }
}

// The forgery the lying servers use: bits of one data stripe flipped so that
// the joined file differs but keeps its CRC-32, for any stripe and count.
TEST(StripeForgery, KeepsTheCrc32OfTheJoinedFile) {
  for (int d : {1, 2, 3, 11, 24})
    for (size_t size : {size_t(6) * size_t(d), size_t(98) * size_t(d), size_t(700 * 1024 + 5)})  // one block
      for (int told : {d, 0}) {  // the forger told the stripe count, or not
        SCOPED_TRACE(testing::Message() << "d=" << d << " size=" << size << " told=" << told);
        const std::vector<uint8_t> data = pattern(size, uint32_t(d * 7 + size % 13));
        auto stripes = make_stripes(data, d);
        const int forged = d > 1 ? d - 1 : 0;
        std::vector<uint8_t> stripe = stripes[size_t(forged)];
        if (told == 0 && stripe.size() < OBJECT_LIE_KEEP_CRC_ANY_MIN) continue;
        ASSERT_EQ(object_service_forge_keep_crc(stripe.data(), stripe.size(), told), RESULT_SUCCESS);
        stripes[size_t(forged)] = stripe;
        const uint8_t* parts[24];
        size_t lengths[24];
        for (int i = 0; i < d; i++) {
          parts[i] = stripes[size_t(i)].data();
          lengths[i] = stripes[size_t(i)].size();
        }
        uint8_t* joined = nullptr;
        size_t joined_length = 0;
        ASSERT_EQ(stripe_join(parts, lengths, d, size, &joined, &joined_length), RESULT_SUCCESS);
        const std::vector<uint8_t> file(joined, joined + joined_length);
        stripe_buffer_free(joined);
        EXPECT_FALSE(file == data);
        EXPECT_EQ(crc32(file.data(), file.size()), crc32(data.data(), data.size()));
      }
  uint8_t short_stripe[OBJECT_LIE_KEEP_CRC_MIN - 1] = {};
  EXPECT_EQ(object_service_forge_keep_crc(short_stripe, sizeof short_stripe, 3), RESULT_INVALID_PARAM);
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
            RESULT_NOT_FOUND);
  EXPECT_STREQ(err, "The revised-manifest object does not have a recoverable stripe set");
}

// The stripe files of one object in a folder of their own, and a destination
// that already holds other bytes.
class StripeRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = pattern(2 * kD * OBJECT_STRIPE_BLOCK + 1001, 7);  // two whole blocks and a short one
    crypto_sha256(data_.data(), data_.size(), sha_);
    auto stripes = make_stripes(data_, kD);
    for (int i = 0; i <= kD; i++) {
      paths_[i] = dir_.file("s" + std::to_string(i));
      ASSERT_TRUE(test_write_file(paths_[i], stripes[i]));
    }
    dest_ = dir_.file("out/object.bin");
    ASSERT_EQ(file_io_make_dir(dir_.file("out").c_str(), false), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(dest_, std::string("earlier")));
  }
  const char** given() {
    for (int i = 0; i < 25; i++) p_[i] = i <= kD ? paths_[i].c_str() : nullptr;
    return p_;
  }
  CoreResult rebuild(const char* const* p, int parity = kD, const uint8_t* sha = nullptr, const char* dest = nullptr,
                     uint64_t size = 0) {
    err_[0] = '\0';
    rebuilt_ = 99;
    return stripe_files_rebuild(p, kD, parity, size ? size : data_.size(), sha ? sha : sha_, dest ? dest : dest_.c_str(),
                                &rebuilt_, err_, sizeof err_);
  }
  // Temporary files left anywhere in the folder tree.
  int temporaries() {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_.path(), ec))
      if (e.path().string().find(".ombrix.rebuild") != std::string::npos) n++;
    return n;
  }
  TestDir dir_{"stripe_rebuild"};
  std::vector<uint8_t> data_;
  uint8_t sha_[32];
  std::string paths_[kD + 1];
  const char* p_[25];
  std::string dest_;
  char err_[256];
  uint32_t rebuilt_ = 0;
};

TEST_F(StripeRebuild, AllDataStripesPresentNeverReadsParity) {
  const char** p = given();
  p[kD] = "/nonexistent/parity";
  ASSERT_EQ(rebuild(p), RESULT_SUCCESS) << err_;
  EXPECT_EQ(rebuilt_, 0u);
  EXPECT_EQ(read_file(dest_), data_);
  EXPECT_EQ(rebuild(p, -1), RESULT_SUCCESS) << err_;  // no parity index at all
  EXPECT_EQ(temporaries(), 0);
}

TEST_F(StripeRebuild, OneMissingOrUnopenableStripeIsRebuiltFromParity) {
  const char** p = given();
  p[0] = "";
  ASSERT_EQ(rebuild(p), RESULT_SUCCESS) << err_;
  EXPECT_EQ(rebuilt_, 1u);
  EXPECT_EQ(read_file(dest_), data_);
  p = given();
  p[kD - 1] = "/nonexistent/stripe";  // cannot be opened: missing
  ASSERT_EQ(rebuild(p), RESULT_SUCCESS) << err_;
  EXPECT_EQ(rebuilt_, 1u);
  EXPECT_EQ(read_file(dest_), data_);
}

// A kept destination is synced with its folders; a scratch one (read back
// and removed by the caller) is rebuilt and verified alike but never synced.
TEST_F(StripeRebuild, OnlyAKeptDestinationIsSynced) {
  std::vector<std::string> synced;
  fs_test_observe_syncs(
      [](const char* path, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(path); },
      &synced);
  const char** p = given();
  p[0] = "";  // one stripe comes from parity on both roads
  const std::string scratch = dir_.file("out/scratch.bin");
  uint32_t rebuilt = 0;
  EXPECT_EQ(stripe_files_rebuild_scratch(p, kD, kD, data_.size(), sha_, scratch.c_str(), &rebuilt, err_, sizeof err_),
            RESULT_SUCCESS)
      << err_;
  const std::vector<std::string> scratch_syncs = synced;
  uint8_t wrong_sha[32];
  memcpy(wrong_sha, sha_, 32);
  wrong_sha[0] ^= 1;
  EXPECT_EQ(
      stripe_files_rebuild_scratch(p, kD, kD, data_.size(), wrong_sha, scratch.c_str(), nullptr, err_, sizeof err_),
      RESULT_ERROR);
  ASSERT_EQ(rebuild(p), RESULT_SUCCESS) << err_;
  fs_test_observe_syncs(nullptr, nullptr);
  EXPECT_EQ(rebuilt, 1u);
  EXPECT_EQ(read_file(scratch), data_);  // the failed second call left the first result
  EXPECT_EQ(read_file(dest_), data_);
  EXPECT_EQ(temporaries(), 0);
  EXPECT_TRUE(scratch_syncs.empty());
  // The kept one: the folder that holds it was synced after the rename.
  EXPECT_NE(std::find(synced.begin(), synced.end(), dir_.file("out")), synced.end());
}

// Every failure leaves the destination as it was and no temporary file.
TEST_F(StripeRebuild, FailuresNeverTouchTheDestination) {
  uint8_t wrong_sha[32];
  memcpy(wrong_sha, sha_, 32);
  wrong_sha[31] ^= 0x80;
  const std::string short_stripe = dir_.file("short");
  ASSERT_TRUE(test_write_file(short_stripe, std::vector<uint8_t>(OBJECT_STRIPE_BLOCK + 5, 1)));
  struct Case {
    const char* name;
    std::function<void(const char**)> change;
    int parity;
    bool wrong_digest;
    uint64_t size;
    CoreResult rc;
    const char* text;
  } cases[] = {
      {"wrong SHA-256", [](const char**) {}, kD, true, 0, RESULT_ERROR,
       "The reconstructed object failed revised-manifest SHA-256 verification"},
      {"wrong SHA-256 after a rebuild", [](const char** p) { p[1] = nullptr; }, kD, true, 0, RESULT_ERROR,
       "The reconstructed object failed revised-manifest SHA-256 verification"},
      {"data stripe truncated", [&](const char** p) { p[1] = short_stripe.c_str(); }, kD, false, 0, RESULT_FILE_ERROR,
       "A downloaded data stripe is truncated"},
      {"parity truncated", [&](const char** p) { p[0] = nullptr, p[kD] = short_stripe.c_str(); }, kD, false, 0,
       RESULT_FILE_ERROR, "The downloaded parity stripe is truncated"},
      {"two missing", [](const char** p) { p[0] = nullptr, p[2] = ""; }, kD, false, 0, RESULT_NOT_FOUND,
       "The revised-manifest object does not have a recoverable stripe set"},
      {"parity cannot be opened", [](const char** p) { p[0] = nullptr, p[kD] = "/nonexistent/p"; }, kD, false, 0,
       RESULT_FILE_ERROR, "The parity stripe could not be opened"},
      {"no parity index", [](const char** p) { p[0] = nullptr; }, -1, false, 0, RESULT_NOT_FOUND,
       "The revised-manifest object does not have a recoverable stripe set"},
      {"parity index inside the data", [](const char** p) { p[2] = nullptr; }, 0, false, 0, RESULT_NOT_FOUND,
       "The revised-manifest object does not have a recoverable stripe set"},
      {"announced size too large", [](const char**) {}, kD, false, 4 * kD * OBJECT_STRIPE_BLOCK, RESULT_FILE_ERROR,
       "A downloaded data stripe is truncated"},
  };
  for (const Case& c : cases) {
    const char** p = given();
    c.change(p);
    EXPECT_EQ(rebuild(p, c.parity, c.wrong_digest ? wrong_sha : nullptr, nullptr, c.size), c.rc) << c.name;
    EXPECT_STREQ(err_, c.text) << c.name;
    EXPECT_EQ(test_read_file(dest_), "earlier") << c.name;
    EXPECT_EQ(temporaries(), 0) << c.name;
    EXPECT_EQ(rebuilt_, 0u) << c.name;
  }
}

TEST_F(StripeRebuild, DestinationAndArguments) {
  // A folder is made with its parents; a destination whose folder is a file
  // cannot be.
  const std::string deep = dir_.file("a/b/c/object.bin");
  ASSERT_EQ(rebuild(given(), kD, nullptr, deep.c_str()), RESULT_SUCCESS) << err_;
  EXPECT_EQ(read_file(deep), data_);
  const std::string under_file = dest_ + "/x.bin";
  EXPECT_EQ(rebuild(given(), kD, nullptr, under_file.c_str()), RESULT_FILE_ERROR);
  EXPECT_STREQ(err_, "The reconstructed object directory could not be created");
  EXPECT_EQ(rebuild(given(), kD, nullptr, ""), RESULT_FILE_ERROR);
  EXPECT_STREQ(err_, "The reconstructed object directory could not be created");
  // The temporary path (destination and 32 more characters) must stay under
  // 4,096 characters; the destination itself under 4,096 too.
  const std::string near_limit = dir_.file(std::string(4096 - 32 - dir_.path().size() - 1, 'n'));
  EXPECT_EQ(rebuild(given(), kD, nullptr, near_limit.c_str()), RESULT_INVALID_PARAM);
  const std::string too_long = dir_.file(std::string(4096 - dir_.path().size() - 1, 'n'));
  EXPECT_EQ(rebuild(given(), kD, nullptr, too_long.c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(temporaries(), 0);

  const char** p = given();
  uint32_t n = 0;
  EXPECT_EQ(stripe_files_rebuild(nullptr, kD, kD, 10, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_files_rebuild(p, kD, kD, 10, nullptr, nullptr, &n, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_files_rebuild(p, 0, kD, 10, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_files_rebuild(p, 25, kD, 10, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_files_rebuild(p, kD, kD, 0, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_files_rebuild(p, kD, 25, 10, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_INVALID_PARAM);
  // Without a text buffer a failure still answers its code.
  p[0] = p[1] = nullptr;
  EXPECT_EQ(stripe_files_rebuild(p, kD, kD, 10, nullptr, dest_.c_str(), &n, nullptr, 0), RESULT_NOT_FOUND);
  EXPECT_EQ(test_read_file(dest_), "earlier");
}

}  // namespace

namespace {

// Each staged download that cannot be retired is logged as a warning and the
// next one is still tried; at most 25 are looked at.
TEST(ReceiveStagingCleanup, FailuresWarnAndTheRestIsTried) {
  ObjectReceiveSummary summary;
  memset(&summary, 0, sizeof summary);
  summary.operation_count = 40;
  for (int i = 0; i < OBJECT_RECEIVE_MAX_SERVERS; i++) summary.operation_ids[i][0] = (uint8_t)(i + 1);
  LogCapture log;
  receive_staging_cleanup(&summary);  // no transfer manager: every retirement fails
  EXPECT_EQ(log.count("Attachment staging cleanup deferred", LOG_WARN), OBJECT_RECEIVE_MAX_SERVERS);
  receive_staging_cleanup(nullptr);
}

}  // namespace
