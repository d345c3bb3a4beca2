/*
 * Runs one three-node file service for a whole test suite, on top of the staging site, and points
 * the consensus fetch at it. The service pointer is shared by the tests of the suite, so the setup
 * of each test withdraws both published texts before the test adds its own. The manifest builders
 * only return text, and nothing reaches the nodes until a publish method is called with it.
 * Request counts are summed over the nodes, so a test can tell whether the code it ran asked them.
 */
#include "updates/update_check_test_support.h"

#include "core/consensus_fetch.h"
#include "updates/update_json.h"
#include "updates/update_recovery.h"

namespace {
// Used both as the node list of the consensus fetch and as the nodes whose requests are counted,
// so it has to agree with the node_count of 3 in SetUpTestSuite.
const int kNodes[] = {0, 1, 2};
}

void UpdateServiceTest::SetUpTestSuite() {
  StagingSiteTest::SetUpTestSuite();
  FileServiceOptions options{};
  options.node_count = 3;
  ASSERT_EQ(RESULT_SUCCESS, testnet_file_service_start(&options, &service_));
  ASSERT_EQ(RESULT_SUCCESS,
            consensus_set_service_host(testnet_file_service_ip(service_), testnet_file_service_port_base(service_)));
}

void UpdateServiceTest::TearDownTestSuite() {
  testnet_file_service_stop(service_);
  // The pointer is one static for every suite built on this fixture; null makes the assertion in
  // SetUp fail instead of handing a later suite a stopped service.
  service_ = nullptr;
}

void UpdateServiceTest::SetUp() {
  StagingSiteTest::SetUp();
  // A failed ASSERT in SetUpTestSuite returns from that function only, so the pointer is checked
  // again before it is used.
  ASSERT_NE(service_, nullptr);
  testnet_file_service_unpublish(service_, CONSENSUS_PUB_CLIENT_VERSION);
  testnet_file_service_unpublish(service_, CONSENSUS_PUB_CLIENT_MANIFEST);
  consensus_test_set_nodes(kNodes, 3);
  update_progress_poll(-1, nullptr, nullptr, nullptr);
  platform_launch_test_reset();
}

void UpdateServiceTest::TearDown() {
  consensus_test_set_nodes(nullptr, 0);
  update_progress_poll(-1, nullptr, nullptr, nullptr);
  StagingSiteTest::TearDown();
}

void UpdateServiceTest::publish_version(const std::string& date) {
  // The date "11.01.2026" gives a title line followed by {"linux-tar-gz":"11.01.2026"}. It is
  // inserted unescaped, so a quote in it would break the JSON.
  const std::string text = "Ombrix release\n{\"linux-tar-gz\":\"" + date + "\"}";
  testnet_file_service_publish(service_, CONSENSUS_PUB_CLIENT_VERSION, text.data(), text.size());
}

void UpdateServiceTest::publish_manifest(const std::string& text) {
  testnet_file_service_publish(service_, CONSENSUS_PUB_CLIENT_MANIFEST, text.data(), text.size());
}

uint32_t UpdateServiceTest::service_requests() const {
  uint32_t total = 0;
  for (int node : kNodes) total += testnet_file_service_request_count(service_, node);
  return total;
}

std::string UpdateServiceTest::legacy_manifest(const std::string& version, const std::string& filename,
                                               const std::string& package_sha, uint64_t size,
                                               const std::string& server_sha, const std::string& supervisor_sha,
                                               const std::string& base) {
  // Joined by hand, without escaping or checks, so a test can also pass malformed hashes or names.
  // An empty `base` leaves "download_base" out, and legacy_manifest_parse then falls back to the
  // configured base.
  std::string text = "{\"version\":\"" + version + "\",";
  if (!base.empty()) text += "\"download_base\":\"" + base + "\",";
  text += "\"binaries\":{\"exe\":{\"sha256\":\"" + package_sha + "\",\"size\":" + std::to_string(size) +
          ",\"filename\":\"" + filename + "\"}},\"server_sha256\":\"" + server_sha + "\",\"supervisor_sha256\":\"" +
          supervisor_sha + "\",\"control_sha256\":\"" + std::string(64, '0') + "\"}";
  return text;
}

std::string UpdateServiceTest::component_manifest(const std::string& client_version, const std::string& client,
                                                  const std::string& server_version, const std::string& min_client,
                                                  const std::string& server, const std::string& supervisor,
                                                  const std::string& control) const {
  auto file = [](const char* name, const char* path, const std::string& bytes) {
    // Hash and size come from the same bytes. Empty bytes give size 0, which the validator
    // refuses.
    return UpdateJson{{"name", name}, {"file", path}, {"sha256", sha_of(bytes)}, {"size", bytes.size()}};
  };
  UpdateJson m = UpdateJson::object();
  // The assignments follow the root order that the validator demands; ordered_json keeps insertion
  // order, so moving one makes the manifest invalid.
  m["version"] = client_version;
  m["download_base"] = base();
  m["release_notes"] = "Notes.";
  m["binaries"] = {{"exe", {{"filename", "client.bin"}, {"size", client.size()}, {"sha256", sha_of(client)}}}};
  m["server_sha256"] = sha_of(server);
  m["supervisor_sha256"] = sha_of(supervisor);
  m["control_sha256"] = sha_of(control);
  m["manifest_version"] = 2;
  UpdateJson c = {{"version", client_version},
                  {"platform", "win-x64"},
                  {"file", "client.bin"},
                  {"sha256", sha_of(client)},
                  {"size", client.size()}};
  UpdateJson s = {{"version", server_version},
                  {"platform", "win-x64"},
                  {"min_client", min_client},
                  {"files", UpdateJson::array({file(UPDATE_MANIFEST_SERVER_NAME, "s/srv.bin", server),
                                               file(UPDATE_MANIFEST_SUPERVISOR_NAME, "s/sup.bin", supervisor),
                                               file(UPDATE_MANIFEST_CONTROL_NAME, "s/ctl.bin", control)})}};
  m["components"] = {{"client", c}, {"server", s}};
  return m.dump();
}
