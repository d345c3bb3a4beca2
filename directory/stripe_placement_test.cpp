/*
 * Runs the registry's placement, removal, directory report, node list and upload calls against a
 * database opened for each Placement test. Results are checked twice where it matters: through
 * return codes and outcome records, and through SQL read from the database file with Peek. Small
 * builders make the endpoints and reports, and a fake resolver stands in for name lookup. Tests
 * that need rows in a special state write them under RegistryLock in an inner block, which must
 * end before a call that takes the registry lock itself. Checks on a closed registry come last in
 * their test, since nothing reopens it.
 */
#include "directory/stripe_placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"
#include "directory/registry_test_support.h"
#include "directory/server_registry.h"

namespace {

using registry_test::Peek;

// Knows two hosts and returns 1 for anything else without touching the output, so "elsewhere.test"
// serves as the host that cannot be resolved.
int fake_resolver(const char* host, char* out, size_t size) {
  if (strcmp(host, "dir.test") == 0 || strcmp(host, "127.0.0.1") == 0) {
    snprintf(out, size, "127.0.0.1");
    return 0;
  }
  return 1;
}

// The port follows from the index, so node(7) is on 50007. Calling it again with the same index
// gives the same target, which lets tests address a recorded provider without keeping the
// endpoint.
ServerEndpoint node(int index) {
  ServerEndpoint e;
  endpoint_init_node(&e, index, "127.0.0.1", static_cast<uint16_t>(50000 + index));
  return e;
}

// Serial and denomination fix the identity, while host and port can vary, so two calls can give
// different endpoints with one target. A failed init is reported by EXPECT but does not stop the
// test.
ServerEndpoint server(uint32_t serial, int denomination, const char* host = "dir.test", uint16_t port = 7000) {
  char address[MAIL_ADDRESS_SIZE];
  mail_address_format(serial, denomination, address);
  ServerEndpoint e;
  char message[128];
  EXPECT_EQ(endpoint_init_server(&e, address, host, port, message, sizeof message), RESULT_SUCCESS) << message;
  // The address is set by hand, so the builder does not depend on the fake resolver being
  // installed.
  endpoint_set_resolved_address(&e, "127.0.0.1");
  return e;
}

// Stores what it is given without checking: invalid masks, negative numbers and values the mask
// does not name all pass through, as the refusal tests need. A jurisdiction is cut to fit with its
// terminator, so an unterminated one has to be made by hand.
DirectoryReport report(uint32_t mask, int64_t up, int64_t down, int64_t storage, const char* jurisdiction,
                       uint32_t version) {
  DirectoryReport r;
  memset(&r, 0, sizeof r);
  r.present_mask = mask;
  r.upload_bps = up;
  r.download_bps = down;
  r.storage_bytes = storage;
  snprintf(r.jurisdiction, sizeof r.jurisdiction, "%s", jurisdiction);
  r.version = version;
  return r;
}

// Fixture with an open registry, the fake resolver and two message ids that differ in every byte,
// so rows of one message cannot be taken for the other's.
class Placement : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    // Installed before the registry opens, so name lookups already go to the fake at that point.
    registry_test_set_resolver(fake_resolver);
    open_registry();
    memset(guid_, 0x11, sizeof guid_);
    memset(other_guid_, 0x22, sizeof other_guid_);
  }
  void TearDown() override {
    // Takes the fake out before the base class tears down, so it does not stay installed after the
    // test.
    registry_test_set_resolver(nullptr);
    RegistryTest::TearDown();
  }
  // The whole placement table as text, sorted by message, file type and stripe. The fixed order
  // makes two dumps comparable: equal strings mean that no row was added, moved or reflagged
  // between them.
  std::string rows() {
    Peek p(db_path_);
    return p.dump("SELECT hex(message),file_type,stripe,hex(provider),present FROM placement ORDER BY 1,2,3");
  }
  int64_t placement_revision() { return meta(REGISTRY_META_PLACEMENT_REVISION); }

  uint8_t guid_[16];
  uint8_t other_guid_[16];
};

TEST_F(Placement, ProviderKeys) {
  uint8_t key[PLACEMENT_PROVIDER_KEY_SIZE];
  ServerEndpoint n = node(7);
  ASSERT_EQ(registry_provider_key(&n, key), RESULT_SUCCESS);
  // Kind 0, node index 7, then four zeros to fill the six bytes.
  const uint8_t node_key[] = {0, 7, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(key, node_key, sizeof key), 0);
  ServerEndpoint s = server(0x010203, 5);
  ASSERT_EQ(registry_provider_key(&s, key), RESULT_SUCCESS);
  // Kind 1, then the five identity bytes: denomination 5 followed by serial 0x010203 as four
  // bytes, highest first.
  const uint8_t server_key[] = {1, 5, 0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(memcmp(key, server_key, sizeof key), 0);
  // The kind alone does not make a target: with the identity cleared there is nothing to build a
  // key from.
  ServerEndpoint none;
  endpoint_clear(&none);
  none.kind = ENDPOINT_KIND_SERVER;
  EXPECT_EQ(registry_provider_key(&none, key), RESULT_INVALID_PARAM);
}

// The two layouts differ in stripe 1 alone, on node 2 in abc and on node 4 in adc. The move goes
// through once node 2's flag is cleared and add_present is used; each change raises the placement
// revision by one, 1 to 3, and each refusal leaves it.
TEST_F(Placement, AStripeOnAnotherProviderMovesOnlyWhenAbsentAndReplacing) {
  const ServerEndpoint a = node(1), b = node(2), c = node(3), d = node(4);
  const ServerEndpoint abc[] = {a, b, c};
  const ServerEndpoint adc[] = {a, d, c};
  const uint8_t present[] = {1, 1, 1};
  ASSERT_EQ(registry_placement_add_absent(guid_, 0, abc, present, 3), RESULT_SUCCESS);
  EXPECT_EQ(placement_revision(), 1);
  const std::string recorded = rows();

  // Stripe 1 already lies on B: nothing of the call is kept.
  EXPECT_EQ(registry_placement_add_absent(guid_, 0, adc, present, 3), RESULT_FILE_ERROR);
  EXPECT_EQ(rows(), recorded);
  EXPECT_EQ(placement_revision(), 1);
  EXPECT_EQ(registry_placement_add_present(guid_, 0, adc, present, 3), RESULT_FILE_ERROR);  // B still present
  EXPECT_EQ(rows(), recorded);
  EXPECT_EQ(placement_revision(), 1);

  // Clearing node 2's flag counts as a change of its own, hence revision 2 before any stripe has
  // moved.
  ASSERT_EQ(registry_placement_set_present(guid_, 0, &b, false), RESULT_SUCCESS);
  EXPECT_EQ(placement_revision(), 2);
  EXPECT_EQ(registry_placement_add_absent(guid_, 0, adc, present, 3), RESULT_FILE_ERROR);  // never moves
  ASSERT_EQ(registry_placement_add_present(guid_, 0, adc, present, 3), RESULT_SUCCESS);
  EXPECT_EQ(placement_revision(), 3);
  Peek p(db_path_);
  // Stripe 1 now reads 0004..., kind 0 and node index 4. Stripes 0 and 2 keep their providers.
  EXPECT_EQ(p.dump("SELECT stripe,hex(provider),present FROM placement ORDER BY stripe"),
            "0|000100000000|1\n1|000400000000|1\n2|000300000000|1\n");

  // Re-recording the same providers only updates the flags.
  const uint8_t mixed[] = {1, 0, 1};
  // add_absent accepts stripes that are already recorded as long as the provider is the same; here
  // stripe 1 goes from present to absent on node 4.
  ASSERT_EQ(registry_placement_add_absent(guid_, 0, adc, mixed, 3), RESULT_SUCCESS);
  EXPECT_EQ(p.integer("SELECT present FROM placement WHERE stripe=1"), 0);
}

TEST_F(Placement, RecordingRefusals) {
  const ServerEndpoint a = node(1), b = node(2);
  ServerEndpoint no_target;
  endpoint_clear(&no_target);
  no_target.kind = ENDPOINT_KIND_SERVER;
  // One flag more than the maximum, so the call with 26 stripes has a flag for each endpoint it
  // passes.
  const uint8_t present[PLACEMENT_MAX_STRIPES + 1] = {};
  std::vector<ServerEndpoint> many;
  for (int i = 0; i < 25; i++) many.push_back(node(i));
  // The 26th endpoint is a server with a target of its own, so the call with 26 fails for its
  // count and not for a duplicate or a missing target.
  many.push_back(server(1, 0));
  // The repeated provider sits at stripes 0 and 2, so comparing neighbours alone would miss it.
  const ServerEndpoint dup[] = {a, b, a};
  const ServerEndpoint holed[] = {a, no_target};
  const ServerEndpoint two[] = {a, b};

  EXPECT_EQ(registry_placement_add_absent(guid_, 0, two, present, 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_add_absent(guid_, 0, many.data(), present, 26), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_add_absent(guid_, 0, dup, present, 3), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_add_absent(guid_, 0, holed, present, 2), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_add_absent(nullptr, 0, two, present, 2), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_set_present(guid_, 0, &no_target, true), RESULT_INVALID_PARAM);
  // The upper limit of 25 is included. This also shows that the refused calls wrote nothing: a
  // stripe 0 left on node 1 would clash with node 0 here, and add_absent does not move stripes.
  ASSERT_EQ(registry_placement_add_absent(guid_, 0, many.data(), present, 25), RESULT_SUCCESS);
  registry_close();
  // File type 1 has no rows yet, so the closed registry is the only reason left to refuse valid
  // arguments.
  EXPECT_EQ(registry_placement_add_absent(guid_, 1, two, present, 2), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_placement_set_present(guid_, 0, &a, true), RESULT_INVALID_PARAM);
}

// Recording gives revision 1 and the first flag change 2. Setting the same flag again, or setting
// it for a message without rows, succeeds and leaves 2.
TEST_F(Placement, PresenceChangesBumpTheRevisionOnce) {
  const ServerEndpoint ab[] = {node(1), node(2)};
  const uint8_t absent[] = {0, 0};
  ASSERT_EQ(registry_placement_add_absent(guid_, 3, ab, absent, 2), RESULT_SUCCESS);
  ASSERT_EQ(registry_placement_set_present(guid_, 3, &ab[0], true), RESULT_SUCCESS);
  ASSERT_EQ(registry_placement_set_present(guid_, 3, &ab[0], true), RESULT_SUCCESS);
  EXPECT_EQ(placement_revision(), 2);
  ASSERT_EQ(registry_placement_set_present(other_guid_, 3, &ab[0], true), RESULT_SUCCESS);  // no rows
  EXPECT_EQ(placement_revision(), 2);
}

// One server holds stripe 0 of two messages. The first message is complete and the second lacks
// its other stripe, so the counts for tracked messages and for messages already short elsewhere
// must differ.
TEST_F(Placement, RemovalAssessmentCountsMessagesMissingStripesElsewhere) {
  RegistryAddRequest add{"add", "1.44@kilo", "dir.test", 7000, 1};
  RegistryServer provider;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_add_server(&add, &provider, &outcome), RESULT_SUCCESS) << outcome.message;

  RemovalAssessment a;
  ASSERT_EQ(registry_assess_removal(provider.server_id, &a, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(a.tracked, 0);
  EXPECT_EQ(a.level, REMOVAL_LEVEL_NONE);

  const ServerEndpoint first[] = {provider.endpoint, node(1), node(2)};
  const ServerEndpoint second[] = {provider.endpoint, node(3)};
  const uint8_t all[] = {1, 1, 1};
  // Stripe 0 on the assessed server is present and stripe 1 on node 3 is not; that missing stripe
  // lies elsewhere, so it counts.
  const uint8_t hole[] = {1, 0};
  ASSERT_EQ(registry_placement_add_absent(guid_, 0, first, all, 3), RESULT_SUCCESS);
  ASSERT_EQ(registry_placement_add_absent(other_guid_, 0, second, hole, 2), RESULT_SUCCESS);

  // Both messages are tracked (2), and just the second has an absent stripe on another provider
  // (1). The revision is 2 because each recording raised it once.
  ASSERT_EQ(registry_assess_removal(provider.server_id, &a, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(a.tracked, 2);
  EXPECT_EQ(a.with_unavailable, 1);
  EXPECT_EQ(a.level, REMOVAL_LEVEL_UNAVAILABLE_ELSEWHERE);
  EXPECT_EQ(a.placement_revision, 2);
  EXPECT_STREQ(a.message,
               "2 tracked message(s) use this provider; 1 already have an unavailable stripe elsewhere. Removing "
               "this provider may make those messages unrecoverable. Older messages may not be inventoried.");

  // Removal with an assessment older than the latest placement change.
  RegistryRemoveRequest stale{"rm", static_cast<uint64_t>(provider.server_id), static_cast<uint64_t>(provider.revision),
                              1, 1};
  EXPECT_EQ(registry_remove_server(&stale, nullptr, &a, &outcome), RESULT_BUSY);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_CHANGED);
  EXPECT_STREQ(outcome.message, "Review and acknowledge the current removal warning before removing this server.");
  EXPECT_EQ(a.placement_revision, 2);
  RegistryRemoveRequest current{"rm", static_cast<uint64_t>(provider.server_id),
                                static_cast<uint64_t>(provider.revision), 2, 1};
  EXPECT_EQ(registry_remove_server(&current, nullptr, nullptr, &outcome), RESULT_SUCCESS) << outcome.message;

  EXPECT_EQ(registry_assess_removal(provider.server_id, &a, &outcome), RESULT_NOT_FOUND);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_LISTED);
  // A failed assessment resets the output: the earlier count of 2 is replaced by -1 and the
  // unchecked text, so old numbers cannot be shown for a server that is gone.
  EXPECT_EQ(a.tracked, -1);
  EXPECT_STREQ(a.message,
               "The effect on your existing messages has not been checked. Removing this server may make some "
               "messages unrecoverable.");
  registry_close();
  EXPECT_EQ(registry_assess_removal(1, &a, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
}

// ---- directory reports ---------------------------------------------------

TEST(DirectoryReportCheck, Validity) {
  // 15 is the highest mask accepted and 16 the first refused. The negative cases then name one
  // field at a time, so each value is seen to be checked under its own bit.
  DirectoryReport r = report(15, 1, 2, 3, "CH", 4);
  EXPECT_TRUE(registry_directory_report_valid(&r));
  r = report(16, 0, 0, 0, "", 0);
  EXPECT_FALSE(registry_directory_report_valid(&r));
  r = report(REGISTRY_REPORT_UPLOAD, -1, 0, 0, "", 0);
  EXPECT_FALSE(registry_directory_report_valid(&r));
  r = report(REGISTRY_REPORT_DOWNLOAD, 0, -1, 0, "", 0);
  EXPECT_FALSE(registry_directory_report_valid(&r));
  r = report(REGISTRY_REPORT_STORAGE, 0, 0, -1, "", 0);
  EXPECT_FALSE(registry_directory_report_valid(&r));
  r = report(REGISTRY_REPORT_UPLOAD, 0, -1, -1, "", 0);  // values the mask does not name are not read
  EXPECT_TRUE(registry_directory_report_valid(&r));
  // Fills all the bytes and leaves no terminator. The same report was valid just before, so the
  // jurisdiction alone causes the refusal.
  memset(r.jurisdiction, 'x', sizeof r.jurisdiction);
  EXPECT_FALSE(registry_directory_report_valid(&r));
  EXPECT_FALSE(registry_directory_report_valid(nullptr));
}

// Follows one server through adding, adding again and a batch save. Each new report replaces the
// earlier one as a whole instead of being merged into it.
TEST_F(Placement, DiscoveredServersAndTheirReports) {
  ServerEndpoint discovered = server(300, 2);
  discovered.source = ENDPOINT_SOURCE_DIRECTORY;
  discovered.key_id = 3;
  discovered.node_id = 9;
  // Cleared so that the address expected below can only come from resolving "dir.test" during the
  // add.
  discovered.literal[0] = '\0';
  // The mask names upload and version, so 77 and 88 are planted to show that unnamed values are
  // stored as 0. The jurisdiction is kept all the same.
  DirectoryReport first = report(REGISTRY_REPORT_UPLOAD | REGISTRY_REPORT_VERSION, 1000, 77, 88, "CH", 12);

  RegistryServer out;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_add_discovered(&discovered, &first, &out, &outcome), RESULT_SUCCESS) << outcome.message;
  EXPECT_EQ(out.source, static_cast<int32_t>(ENDPOINT_SOURCE_DIRECTORY));
  EXPECT_EQ(out.selected_for_upload, 0);
  EXPECT_STREQ(out.endpoint.literal, "127.0.0.1");
  EXPECT_GT(out.resolved_at, 0);
  EXPECT_EQ(out.endpoint.key_id, 3);
  EXPECT_EQ(out.reported_present, static_cast<int32_t>(REGISTRY_REPORT_UPLOAD | REGISTRY_REPORT_VERSION));
  EXPECT_EQ(out.reported_upload_bps, 1000);
  EXPECT_EQ(out.reported_download_bps, 0);  // not named by the mask
  EXPECT_EQ(out.reported_storage_bytes, 0);
  EXPECT_EQ(out.reported_version, 12u);
  EXPECT_STREQ(out.reported_jurisdiction, "CH");
  const int64_t id = out.server_id;

  // Found again: the existing row takes the new report.
  DirectoryReport second = report(REGISTRY_REPORT_STORAGE, 0, 0, 5000, "IS", 0);
  ASSERT_EQ(registry_add_discovered(&discovered, &second, &out, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(out.server_id, id);
  EXPECT_EQ(out.reported_storage_bytes, 5000);
  // The first report gave 1000, but the second names storage alone, so the upload speed falls back
  // to 0.
  EXPECT_EQ(out.reported_upload_bps, 0);

  // Batch save: a known server takes its report, an unknown one is skipped.
  const ServerEndpoint batch[] = {discovered, server(301, 2)};
  const DirectoryReport reports[] = {report(REGISTRY_REPORT_DOWNLOAD, 0, 640, 0, "NO", 0),
                                     report(REGISTRY_REPORT_UPLOAD, 1, 0, 0, "", 0)};
  const int64_t revision = registry_revision_get();
  ASSERT_EQ(registry_save_directory_reports(batch, reports, 2, &outcome), RESULT_SUCCESS);
  // The batch as a whole raises the registry revision by one.
  EXPECT_EQ(registry_revision_get(), revision + 1);
  // Emptied first, so the values checked next must come from registry_get_server and not from the
  // add above.
  out = RegistryServer{};
  ASSERT_EQ(registry_get_server(id, &out, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(out.reported_download_bps, 640);
  EXPECT_STREQ(out.reported_jurisdiction, "NO");
  Peek p(db_path_);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM servers"), 1);

  // A report for a row whose key id changed is left alone.
  ServerEndpoint rekeyed = discovered;
  rekeyed.key_id = 4;
  const DirectoryReport ignored = report(REGISTRY_REPORT_DOWNLOAD, 0, 1, 0, "", 0);
  // A row that does not match is skipped and not reported as an error, so the call succeeds; the
  // stored 640 not becoming 1 is the real check.
  ASSERT_EQ(registry_save_directory_reports(&rekeyed, &ignored, 1, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(p.integer("SELECT reported_download_bps FROM servers"), 640);

  // Invalid input and a closed registry keep the earlier values.
  const DirectoryReport bad = report(99, 0, 0, 0, "", 0);
  EXPECT_EQ(registry_save_directory_reports(&discovered, &bad, 1, &outcome), RESULT_INVALID_PARAM);
  const ServerEndpoint a_node = node(1);
  // Reports belong to independent servers, so a node endpoint is refused even with a valid report.
  EXPECT_EQ(registry_save_directory_reports(&a_node, &reports[0], 1, &outcome), RESULT_INVALID_PARAM);
  registry_close();
  // The two calls report a closed registry differently: saving reports gives a storage failure,
  // adding a server gives "not open".
  EXPECT_EQ(registry_save_directory_reports(batch, reports, 2, &outcome), RESULT_FILE_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_STORAGE);
  EXPECT_STREQ(outcome.message, "Could not save directory reports; previous values retained.");
  EXPECT_EQ(registry_add_discovered(&discovered, nullptr, &out, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
}

TEST_F(Placement, DiscoveredEndpointRefusals) {
  RegistryServer out;
  RegistryOutcome outcome;
  ServerEndpoint wrong_identity = server(300, 2);
  // Flips the lowest bit of the last identity byte. Serial 300 is 0x012C, so the byte goes from
  // 0x2C to 0x2D and the identity means 301 while the address text still says 300.
  wrong_identity.identity[4] ^= 1;
  EXPECT_EQ(registry_add_discovered_no_report(&wrong_identity, &out, &outcome), RESULT_INVALID_PARAM);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_CONFLICT);
  EXPECT_EQ(outcome.field, REGISTRY_FIELD_ADDRESS);
  EXPECT_STREQ(outcome.message, "Invalid discovered identity.");

  ServerEndpoint high_node_id = server(300, 2);
  high_node_id.node_id = 25;
  ServerEndpoint a_node = node(2);
  // An out-of-range node id and an endpoint of the wrong kind end in the same refusal, reason and
  // text.
  for (const ServerEndpoint* e : {&high_node_id, &a_node}) {
    EXPECT_EQ(registry_add_discovered_no_report(e, &out, &outcome), RESULT_INVALID_PARAM);
    EXPECT_EQ(outcome.reason, REGISTRY_REASON_UNSUPPORTED_ENDPOINT);
    EXPECT_STREQ(outcome.message, "Unsupported discovered endpoint.");
  }
  ServerEndpoint unresolvable = server(300, 2, "elsewhere.test");
  EXPECT_EQ(registry_add_discovered_no_report(&unresolvable, &out, &outcome), RESULT_NETWORK_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_HOST_UNRESOLVED);
  DirectoryReport bad = report(0, 0, 0, 0, "", 0);
  bad.present_mask = 16;
  // The endpoint is valid here, so the refusal comes from the mask of 16.
  ServerEndpoint fine = server(300, 2);
  EXPECT_EQ(registry_add_discovered(&fine, &bad, &out, &outcome), RESULT_INVALID_PARAM);
  // Counted once at the end: none of the refused calls may have left a row behind.
  Peek p(db_path_);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM servers"), 0);
}

// ---- node list -----------------------------------------------------------

TEST_F(Placement, TopologyRefreshLeavesUserRowsAlone) {
  // Node 1 entered by the user, node 2 from the node list.
  {
    // registry_server_insert is called with the lock held. The block ends before
    // registry_refresh_topology, which takes the lock itself.
    RegistryLock lock;
    ServerEndpoint user_node = node(1);
    // The source is what protects this row: node 2 is inserted the same way without it and gets
    // overwritten.
    user_node.source = ENDPOINT_SOURCE_USER;
    ServerEndpoint list_node = node(2);
    ASSERT_EQ(registry_server_insert(&user_node, true, 5, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(registry_server_insert(&list_node, true, 5, nullptr), RESULT_SUCCESS);
  }

  ServerEndpoint fresh[4];
  endpoint_init_node(&fresh[0], 1, "127.0.0.8", 51001);
  endpoint_init_node(&fresh[1], 2, "127.0.0.8", 51002);
  endpoint_init_node(&fresh[2], 3, "127.0.0.8", 51003);
  endpoint_init_node(&fresh[3], 4, "127.0.0.8", 0);  // no port: skipped
  // Starting at -1 shows that the call really wrote both counts.
  int inserted = -1, updated = -1;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_refresh_topology(fresh, 4, &inserted, &updated, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(inserted, 1);
  EXPECT_EQ(updated, 1);
  Peek p(db_path_);
  // Node 1 keeps its address and revision 1. Node 2 takes the new address, goes to revision 2 and
  // stays selected. Node 3 is new and starts unselected, and node 4 has no row.
  EXPECT_EQ(p.dump("SELECT kaldu_index,host,port,source,selected_for_upload,revision FROM servers ORDER BY 1"),
            "1|127.0.0.1|50001|1|1|1\n2|127.0.0.8|51002|0|1|2\n3|127.0.0.8|51003|0|0|1\n");
  EXPECT_EQ(registry_refresh_topology(nullptr, 1, &inserted, &updated, &outcome), RESULT_INVALID_PARAM);
}

TEST_F(Placement, SeedingAddsMailNodesThatNeverHadARow) {
  platform_set_data_dir(dir_.c_str());  // node list file of this test
  // Before the transport knows the nodes, none can send: nothing is seeded.
  ASSERT_EQ(registry_seed_node_servers(), RESULT_SUCCESS);
  EXPECT_EQ(registry_revision_get(), 0);
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  uint8_t indexes[NODE_LIST_COUNT];
  int count = 0;
  mail_servers_copy_indexes(indexes, &count);
  // Two are needed: the first mail node is retired below, and indexes[1] must exist as the first
  // one seeded.
  ASSERT_GE(count, 2);

  // The first mail node once had a row, now retired.
  {
    RegistryLock lock;
    ServerEndpoint retired = node(indexes[0]);
    int64_t id = 0;
    ASSERT_EQ(registry_server_insert(&retired, false, 0, &id), RESULT_SUCCESS);
    RegistryStatement s("UPDATE servers SET retired=1 WHERE server_id=?1");
    s.bind_int(1, id);
    ASSERT_TRUE(s.step_done());
  }

  ASSERT_EQ(registry_seed_node_servers(), RESULT_SUCCESS);
  Peek p(db_path_);
  // One fewer than the mail nodes: the retired row counts as having had a row, so that node is not
  // brought back.
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM servers WHERE retired=0"), count - 1);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM servers WHERE retired=0 AND selected_for_upload=1 AND source=0"),
            count - 1);
  const int64_t revision = registry_revision_get();
  EXPECT_EQ(revision, 1);
  ASSERT_EQ(registry_seed_node_servers(), RESULT_SUCCESS);  // nothing new: no new revision
  EXPECT_EQ(registry_revision_get(), revision);

  ServerEndpoint endpoints[25];
  int got = 0;
  ASSERT_EQ(registry_upload_endpoints(endpoints, 25, &got), RESULT_SUCCESS);
  EXPECT_EQ(got, count - 1);
  // Endpoints come in ascending server id and the retired row is not live, so the second mail node
  // comes first.
  EXPECT_EQ(endpoints[0].node_index, indexes[1]);
  // The transport and the data directory were set up by this test itself, so it undoes them here.
  transport_shutdown();
  platform_set_data_dir(nullptr);
}

TEST_F(Placement, UploadEndpointsAreSelectedSendableAndDistinct) {
  {
    RegistryLock lock;
    ServerEndpoint a = server(300, 2, "dir.test", 7000);
    ServerEndpoint same_target = server(300, 2, "127.0.0.1", 7001);  // another host, same identity
    ServerEndpoint b = node(5);
    ServerEndpoint unselected = node(6);
    ASSERT_EQ(registry_server_insert(&a, true, 0, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(registry_server_insert(&same_target, true, 0, nullptr), RESULT_SUCCESS);
    // Inserted before node 5, so the gathering has to pass over an unselected row to reach its
    // second endpoint.
    ASSERT_EQ(registry_server_insert(&unselected, false, 0, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(registry_server_insert(&b, true, 0, nullptr), RESULT_SUCCESS);
  }

  ServerEndpoint out[25];
  int count = 0;
  ASSERT_EQ(registry_upload_endpoints(out, 25, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  // Both server rows have the same identity and so the same target; the one with the lower id is
  // kept and the other dropped.
  EXPECT_STREQ(out[0].host, "dir.test");
  EXPECT_EQ(out[1].node_index, 5);
  ASSERT_EQ(registry_upload_endpoints(out, 1, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(registry_upload_endpoints(out, 0, &count), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_upload_endpoints(out, 26, &count), RESULT_INVALID_PARAM);

  // A selected server that cannot send stops the gathering.
  {
    RegistryLock lock;
    // Blanks the stored address of node 5 directly in the database, leaving it selected but unable
    // to send.
    RegistryStatement s("UPDATE servers SET literal='' WHERE kaldu_index=5");
    ASSERT_TRUE(s.step_done());
  }
  EXPECT_EQ(registry_upload_endpoints(out, 25, &count), RESULT_INVALID_PARAM);
  // The server with the lower id was gathered before node 5 stopped the call, and it stays
  // counted.
  EXPECT_EQ(count, 1);
}

}  // namespace
