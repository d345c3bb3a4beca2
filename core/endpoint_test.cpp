/*
 * Pins down the behaviour of server identities and endpoint records through their public
 * functions. One helper builds a server endpoint with its numeric address filled in; another
 * compares a stored record with bytes written out by hand, reads it back and stores it again. The
 * expected bytes and offsets are literals in the byte tests, so a change of the stored or sent
 * layout makes them fail instead of moving along with the constants. Refusals are checked by
 * spoiling one input of a call or record that would otherwise pass.
 */
#include "core/endpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies into a vector so that EXPECT_EQ compares contents and prints them; comparing two raw
// arrays would compare their addresses.
std::vector<uint8_t> bytes_of(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Serialises `e` and checks the stored record: the 14-byte head, the host at
// 32 and the literal at 160, zeros elsewhere. Reads it back into `back`, and
// the read-back endpoint serialises to the same bytes.
void expect_golden_record(const ServerEndpoint& e, const uint8_t (&head)[14], const char* host, const char* literal,
                          ServerEndpoint* back) {
  uint8_t record[ENDPOINT_RECORD_SIZE];
  // ASSERT_EQ leaves only this helper, not the test. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or they would go on to read a `back` that was not filled.
  ASSERT_EQ(endpoint_serialize(&e, record), RESULT_SUCCESS);
  std::vector<uint8_t> golden(ENDPOINT_RECORD_SIZE, 0);
  // `head` is a reference to an array, so sizeof gives 14; as a plain pointer parameter it would
  // give the size of a pointer.
  memcpy(golden.data(), head, sizeof head);
  // The NUL need not be copied, because the vector is zero already. The comparison thus also
  // demands zeros after the text, up to the end of the field.
  memcpy(golden.data() + 32, host, strlen(host));
  memcpy(golden.data() + 160, literal, strlen(literal));
  EXPECT_EQ(bytes_of(record, sizeof record), golden);

  ASSERT_EQ(endpoint_deserialize(record, back), RESULT_SUCCESS);
  uint8_t again[ENDPOINT_RECORD_SIZE];
  // Storing the read-back endpoint again shows a field that was lost in reading, without comparing
  // fields the record does not hold, such as instance_seq.
  ASSERT_EQ(endpoint_serialize(back, again), RESULT_SUCCESS);
  EXPECT_EQ(bytes_of(again, sizeof again), golden);
}

ServerEndpoint resolved_server(const char* address, const char* host, const char* literal, uint16_t port) {
  ServerEndpoint e;
  char message[256];
  // EXPECT, not ASSERT: gtest's ASSERT macros need a function that returns void. After a failure
  // the test goes on with the endpoint as it is.
  EXPECT_EQ(endpoint_init_server(&e, address, host, port, message, sizeof message), RESULT_SUCCESS) << message;
  EXPECT_EQ(endpoint_set_resolved_address(&e, literal), RESULT_SUCCESS);
  return e;
}

TEST(ServerIdentity, MakeReadPackAndRefuse) {
  uint8_t id[SERVER_IDENTITY_SIZE];
  ASSERT_EQ(server_identity_make(3, 0x01020304, id), RESULT_SUCCESS);
  // The serial has four different bytes, so a wrong byte order cannot pass: 0x01020304 must follow
  // the denomination as 1, 2, 3, 4.
  EXPECT_EQ(bytes_of(id, 5), (std::vector<uint8_t>{3, 1, 2, 3, 4}));
  uint8_t d = 0;
  uint32_t s = 0;
  ASSERT_EQ(server_identity_read(id, &d, &s), RESULT_SUCCESS);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(s, 0x01020304u);
  uint8_t form16[16];
  // The fill shows that pack writes the 11 trailing zeros itself and does not count on a cleared
  // buffer.
  memset(form16, 0xAA, sizeof form16);
  ASSERT_EQ(server_identity_pack(3, 0x01020304, form16), RESULT_SUCCESS);
  EXPECT_EQ(bytes_of(form16, 16), (std::vector<uint8_t>{3, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(server_identity_make(5, 1, id), RESULT_SUCCESS);  // hosted servers may be class 3 to 5
  // 6 is the first denomination above the maximum, and serial 0 is refused even with a valid
  // denomination.
  EXPECT_EQ(server_identity_make(6, 1, id), RESULT_INVALID_PARAM);
  EXPECT_EQ(server_identity_make(1, 0, id), RESULT_INVALID_PARAM);
  EXPECT_EQ(server_identity_make(1, 1, nullptr), RESULT_INVALID_PARAM);
  const uint8_t zero_serial[5] = {1, 0, 0, 0, 0};
  EXPECT_EQ(server_identity_read(zero_serial, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(server_identity_copy(zero_serial, form16), RESULT_INVALID_PARAM);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST(Endpoint, SequenceNeverHandsOutZero) {
  // Puts the counter two steps before its wrap: it hands out 0xFFFFFFFE, 0xFFFFFFFF and then 1,
  // skipping 0. The two endpoints built next take 2 and 3. The counter belongs to the process, so
  // tests that run later continue from here; none of them checks instance_seq.
  endpoint_test_set_sequence(0xFFFFFFFEu);
  EXPECT_EQ(endpoint_next_sequence(), 0xFFFFFFFEu);
  EXPECT_EQ(endpoint_next_sequence(), 0xFFFFFFFFu);
  EXPECT_EQ(endpoint_next_sequence(), 1u);
  ServerEndpoint a, b;
  ASSERT_EQ(endpoint_init_node(&a, 0, "127.0.0.1", 50000), RESULT_SUCCESS);
  ASSERT_EQ(endpoint_init_node(&b, 0, "127.0.0.1", 50000), RESULT_SUCCESS);
  EXPECT_EQ(a.instance_seq, 2u);
  EXPECT_EQ(b.instance_seq, 3u);
}
#endif  // OMBRIX_FAILPOINTS

TEST(Endpoint, NodeInitLimitsAndSendability) {
  ServerEndpoint e;
  // 24 is the last valid index; 25, tried below, is the first one refused.
  ASSERT_EQ(endpoint_init_node(&e, 24, "127.0.0.1", 50024), RESULT_SUCCESS);
  EXPECT_TRUE(endpoint_is_sendable(&e));
  EXPECT_EQ(endpoint_node_index(&e), 24);
  // A node's host also becomes its literal, so a node can be sent to without a separate resolve
  // step.
  EXPECT_STREQ(e.literal, "127.0.0.1");
  EXPECT_EQ(e.key_id, 1);
  EXPECT_EQ(e.kind, ENDPOINT_KIND_NODE);

  EXPECT_EQ(endpoint_init_node(&e, 25, "127.0.0.1", 1), RESULT_INVALID_PARAM);
  const std::string seventy(70, 'h');
  // 70 characters fit `host` (at most 127) but not `literal` (at most 63). The init therefore
  // fails halfway, with the host set and the literal empty.
  EXPECT_EQ(endpoint_init_node(&e, 3, seventy.c_str(), 50003), RESULT_INVALID_PARAM);
  EXPECT_EQ(e.host, seventy);
  EXPECT_STREQ(e.literal, "");
  EXPECT_FALSE(endpoint_is_sendable(&e));
  EXPECT_EQ(endpoint_init_node(&e, 3, std::string(128, 'h').c_str(), 50003), RESULT_INVALID_PARAM);

  // A null host is accepted, but it leaves no address to connect to.
  ASSERT_EQ(endpoint_init_node(&e, 3, nullptr, 50003), RESULT_SUCCESS);
  EXPECT_FALSE(endpoint_is_sendable(&e));
  EXPECT_FALSE(endpoint_is_sendable(nullptr));
  EXPECT_EQ(endpoint_node_index(nullptr), -1);
}

TEST(Endpoint, ServerInitMessages) {
  // Each row spoils one argument of a call that would otherwise succeed, so the exact text can be
  // tied to that argument.
  struct Row {
    const char* address;
    const char* host;
    uint16_t port;
    const char* message;
  } rows[] = {
      {"1.2@kilo", "", 443, "host is required"},
      {nullptr, "example.test", 443, "address and host are required"},
      {"1.2@kilo", nullptr, 443, "address and host are required"},
      {"1.2@kilo", "example.test", 0, "port must be between 1 and 65535"},
      {"", "example.test", 443, "Address is empty"},
      {"1.2@tera", "example.test", 443, "Denomination after '@' must be bit, byte, kilo, mega, giga or epic"},
  };
  for (const Row& row : rows) {
    ServerEndpoint e;
    // Starts with text in the buffer, so a failure that wrote no message would show up as "stale".
    char message[256] = "stale";
    EXPECT_NE(endpoint_init_server(&e, row.address, row.host, row.port, message, sizeof message), RESULT_SUCCESS);
    EXPECT_STREQ(message, row.message);
  }
  ServerEndpoint e;
  char message[256];
  EXPECT_EQ(endpoint_init_server(&e, "1.2@kilo", std::string(128, 'h').c_str(), 1, message, sizeof message),
            RESULT_INVALID_PARAM);
  EXPECT_STREQ(message, "host is too long");
  ASSERT_EQ(endpoint_init_server(&e, "1.2@epic", "example.test", 443, message, sizeof message), RESULT_SUCCESS);
  // The names in the message above run from denomination 0 to 5, so "epic", the last one, gives 5.
  EXPECT_EQ(e.identity[0], 5);
}

TEST(Endpoint, UnresolvedServerIsNotSendableNorStorable) {
  ServerEndpoint e;
  char message[256];
  ASSERT_EQ(endpoint_init_server(&e, "1.2@kilo", "cs.example.test", 8443, message, sizeof message), RESULT_SUCCESS);
  EXPECT_STREQ(e.address, "1.2@kilo");
  EXPECT_EQ(e.kind, ENDPOINT_KIND_SERVER);
  EXPECT_EQ(e.source, ENDPOINT_SOURCE_USER);
  EXPECT_EQ(e.profile, ENDPOINT_PROFILE_SERVER);
  EXPECT_EQ(e.node_index, ENDPOINT_NO_NODE);
  EXPECT_EQ(endpoint_node_index(&e), -1);
  EXPECT_FALSE(endpoint_is_sendable(&e));
  uint8_t record[ENDPOINT_RECORD_SIZE];
  // As long as the literal is empty the endpoint cannot be stored either.
  EXPECT_EQ(endpoint_serialize(&e, record), RESULT_INVALID_PARAM);
  EXPECT_EQ(endpoint_set_resolved_address(&e, ""), RESULT_INVALID_PARAM);
  // 64 characters leave no room for the NUL in the 64-byte field. Neither failed attempt stops the
  // valid address below from being set.
  EXPECT_EQ(endpoint_set_resolved_address(&e, std::string(64, '1').c_str()), RESULT_INVALID_PARAM);
  ASSERT_EQ(endpoint_set_resolved_address(&e, "127.0.0.1"), RESULT_SUCCESS);
  EXPECT_TRUE(endpoint_is_sendable(&e));
}

TEST(Endpoint, StoredNodeRecordGoldenBytesAndRoundTrip) {
  ServerEndpoint e;
  ASSERT_EQ(endpoint_init_node(&e, 7, "127.0.0.1", 50007), RESULT_SUCCESS);
  // 0xC3, 0x57 is the port in big-endian order: 195 * 256 + 87 = 50007. The 1 before it is the
  // key_id that the node init sets.
  const uint8_t head[14] = {1, 0, 7, 0, 1, 0xC3, 0x57, 0, 0, 0, 0, 0, 0, 0};
  ServerEndpoint back;
  ASSERT_NO_FATAL_FAILURE(expect_golden_record(e, head, "127.0.0.1", "127.0.0.1", &back));
  EXPECT_EQ(back.kind, ENDPOINT_KIND_NODE);
  EXPECT_EQ(back.node_index, 7);
  EXPECT_EQ(back.port, 50007);
  EXPECT_STREQ(back.host, "127.0.0.1");
  EXPECT_STREQ(back.literal, "127.0.0.1");
  EXPECT_EQ(back.has_identity, 0);
  EXPECT_TRUE(endpoint_same_target(&e, &back));
}

TEST(Endpoint, StoredServerRecordGoldenBytesAndRoundTrip) {
  ServerEndpoint e = resolved_server("1.2.3@giga", "cs.example.test", "127.0.0.9", 8443);
  // Set by hand so that bytes 3 and 12 of the record hold something other than zero.
  e.node_id = 9;
  e.source = ENDPOINT_SOURCE_DIRECTORY;
  // Byte 2 is 255 because a server has no node index. The port is 0x20 * 256 + 0xFB = 8443, and
  // "1.2.3@giga" gives denomination 4 and serial 0x00010203.
  const uint8_t head[14] = {1, 1, 255, 9, 1, 0x20, 0xFB, 4, 0, 0x01, 0x02, 0x03, 3, 1};
  ServerEndpoint back;
  ASSERT_NO_FATAL_FAILURE(expect_golden_record(e, head, "cs.example.test", "127.0.0.9", &back));
  EXPECT_EQ(back.kind, ENDPOINT_KIND_SERVER);
  // The record has no field for the mailbox address or cs_id, so reading has to build both again
  // from the denomination and serial.
  EXPECT_STREQ(back.address, "1.2.3@giga");
  EXPECT_EQ(back.has_identity, 1);
  EXPECT_EQ(bytes_of(back.cs_id, 16), bytes_of(e.cs_id, 16));
  EXPECT_EQ(back.node_id, 9);
  EXPECT_EQ(back.source, ENDPOINT_SOURCE_DIRECTORY);
  EXPECT_EQ(back.profile, ENDPOINT_PROFILE_SERVER);
  EXPECT_STREQ(back.host, "cs.example.test");
  EXPECT_TRUE(endpoint_is_sendable(&back));
}

TEST(Endpoint, DeserializeRefusesBadRecords) {
  ServerEndpoint e;
  ASSERT_EQ(endpoint_init_node(&e, 7, "127.0.0.1", 50007), RESULT_SUCCESS);
  uint8_t good[ENDPOINT_RECORD_SIZE];
  ASSERT_EQ(endpoint_serialize(&e, good), RESULT_SUCCESS);
  struct Row {
    int offset;
    uint8_t value;
  } rows[] = {
      {ENDPOINT_REC_VERSION, 2}, {ENDPOINT_REC_KIND, 2},        {ENDPOINT_REC_SOURCE, 4},
      {ENDPOINT_REC_PROFILE, 2}, {ENDPOINT_REC_NODE_INDEX, 25}, {ENDPOINT_REC_PORT + 1, 0},
      {ENDPOINT_REC_LITERAL, 0}, {ENDPOINT_REC_KIND, 1},  // a server record without a valid identity
  };
  for (const Row& row : rows) {
    // A fresh copy of the good record for each row, so that a refusal comes from this row's change
    // alone.
    uint8_t bad[ENDPOINT_RECORD_SIZE];
    memcpy(bad, good, sizeof bad);
    bad[row.offset] = row.value;
    // Clearing only the low byte of 50007 would leave 0xC300, still a valid port, so the high byte
    // is cleared too.
    if (row.offset == ENDPOINT_REC_PORT + 1) bad[ENDPOINT_REC_PORT] = 0;
    ServerEndpoint out;
    EXPECT_EQ(endpoint_deserialize(bad, &out), RESULT_CORRUPT_FILE) << row.offset;
  }
  uint8_t unterminated[ENDPOINT_RECORD_SIZE];
  memcpy(unterminated, good, sizeof unterminated);
  // Fills all 128 bytes, which leaves no NUL inside the field; the host text would run on into the
  // literal at offset 160.
  memset(unterminated + ENDPOINT_REC_HOST, 'h', ENDPOINT_HOST_SIZE);
  EXPECT_EQ(endpoint_deserialize(unterminated, &e), RESULT_CORRUPT_FILE);
  // Back to the good record, so that only the literal lacks its NUL. That field ends with the
  // record (160 + 64 = 224), so an unbounded read would leave the buffer.
  memcpy(unterminated, good, sizeof unterminated);
  memset(unterminated + ENDPOINT_REC_LITERAL, '1', ENDPOINT_LITERAL_SIZE);
  EXPECT_EQ(endpoint_deserialize(unterminated, &e), RESULT_CORRUPT_FILE);
}

TEST(Endpoint, TargetsCompareByNodeOrIdentity) {
  // `a` and `b` share an identity and differ in host, address and port; `c` differs from `a` in
  // the serial. The two nodes share index 4 only.
  ServerEndpoint a = resolved_server("1.2@kilo", "one.example.test", "127.0.0.2", 1);
  ServerEndpoint b = resolved_server("1.2@kilo", "two.example.test", "127.0.0.3", 2);
  ServerEndpoint c = resolved_server("1.3@kilo", "one.example.test", "127.0.0.2", 1);
  ServerEndpoint n1, n2;
  ASSERT_EQ(endpoint_init_node(&n1, 4, "127.0.0.1", 50004), RESULT_SUCCESS);
  ASSERT_EQ(endpoint_init_node(&n2, 4, "127.0.0.5", 1), RESULT_SUCCESS);
  EXPECT_TRUE(endpoint_same_target(&a, &b));
  EXPECT_FALSE(endpoint_same_target(&a, &c));
  EXPECT_TRUE(endpoint_same_target(&n1, &n2));
  EXPECT_FALSE(endpoint_same_target(&a, &n1));
  EXPECT_FALSE(endpoint_same_target(&a, nullptr));

  EndpointTarget t;
  ASSERT_EQ(endpoint_target_get(&a, &t), RESULT_SUCCESS);
  // 4 + 1 + 5 + 2 bytes, with no padding.
  static_assert(sizeof(EndpointTarget) == 12);
  EXPECT_EQ(t.kind, ENDPOINT_KIND_SERVER);
  EXPECT_EQ(t.node_index, 255);
  // "kilo" is denomination 2, and 1.2 is serial 1 * 256 + 2 = 258.
  EXPECT_EQ(bytes_of(t.identity, 5), (std::vector<uint8_t>{2, 0, 0, 1, 2}));
  ServerEndpoint cleared;
  endpoint_clear(&cleared);
  EXPECT_EQ(endpoint_target_get(&cleared, &t), RESULT_INVALID_PARAM);
}

TEST(Endpoint, KeyRefGoldenBytesAndRebuild) {
  static_assert(sizeof(EndpointKeyRef) == 42);
  ServerEndpoint node;
  ASSERT_EQ(endpoint_init_node(&node, 13, "127.0.0.1", 50013), RESULT_SUCCESS);
  EndpointKeyRef ref;
  ASSERT_EQ(endpoint_key_ref(&node, 2, 0, &ref), RESULT_SUCCESS);
  // Byte 9 stays zero although the node's key_id is 1: the key id is written for servers only.
  std::vector<uint8_t> golden(42, 0);
  golden[0] = 2;
  golden[2] = 13;
  EXPECT_EQ(bytes_of(ref.bytes, 42), golden);
  ServerEndpoint back;
  ASSERT_EQ(endpoint_from_target(&back, ref.bytes, "127.0.0.1", 50013), RESULT_SUCCESS);
  EXPECT_EQ(back.source, ENDPOINT_SOURCE_STORED_TARGET);
  EXPECT_TRUE(endpoint_same_target(&node, &back));
  EXPECT_TRUE(endpoint_is_sendable(&back));

  ServerEndpoint server = resolved_server("0.1.2.1", "cs.example.test", "127.0.0.4", 9000);
  ASSERT_STREQ(server.address, "1.2@byte");  // serial 258 in the numeric form
  server.node_id = 6;
  server.key_id = 3;
  ASSERT_EQ(endpoint_key_ref(&server, 8, 1, &ref), RESULT_SUCCESS);
  golden.assign(42, 0);
  // For a server, byte 2 carries node_id (6) and not the index 255, and byte 9 carries key_id (3).
  const uint8_t head[10] = {8, 1, 6, 1, 1, 0, 0, 0x01, 0x02, 3};
  memcpy(golden.data(), head, sizeof head);
  EXPECT_EQ(bytes_of(ref.bytes, 42), golden);
  // The target holds no host, so a null one is accepted. The result names its server but cannot be
  // sent to yet.
  ASSERT_EQ(endpoint_from_target(&back, ref.bytes, nullptr, 9000), RESULT_SUCCESS);
  EXPECT_TRUE(endpoint_same_target(&server, &back));
  EXPECT_EQ(back.node_id, 6);
  EXPECT_EQ(back.key_id, 3);
  EXPECT_EQ(back.source, ENDPOINT_SOURCE_STORED_TARGET);
  EXPECT_STREQ(back.host, "");
  EXPECT_FALSE(endpoint_is_sendable(&back));

  uint8_t bad[42] = {};
  bad[ENDPOINT_REF_KIND] = 2;
  EXPECT_EQ(endpoint_from_target(&back, bad, nullptr, 1), RESULT_INVALID_PARAM);
  bad[ENDPOINT_REF_KIND] = 1;  // identity all zero
  EXPECT_EQ(endpoint_from_target(&back, bad, nullptr, 1), RESULT_INVALID_PARAM);
  bad[ENDPOINT_REF_KIND] = 0;
  // 25 is the first node index out of range.
  bad[ENDPOINT_REF_NODE] = 25;
  EXPECT_EQ(endpoint_from_target(&back, bad, nullptr, 1), RESULT_INVALID_PARAM);
  ServerEndpoint cleared;
  endpoint_clear(&cleared);
  EXPECT_EQ(endpoint_key_ref(&cleared, 0, 0, &ref), RESULT_INVALID_PARAM);
}

}  // namespace
