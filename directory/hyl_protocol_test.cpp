// Directory protocol: request bodies against bytes written out by hand, the
// reply readers' limits, and the descriptor and page rules.
#include "directory/hyl_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds expected wire bytes by appending to `b`. Each method returns the object itself, so calls
// chain in wire order and the finished bytes are read from `.b` at the end.
struct B {
  Bytes b;
  // Keeps only the low 8 bits, so a negative value must be cast to uint8_t by the caller to show
  // its wire form, as (uint8_t)-3 gives 0xFD.
  B& u8(uint64_t v) {
    b.push_back((uint8_t)v);
    return *this;
  }
  B& be(uint64_t v, int n) {
    // Goes from the highest of the n low bytes down to the lowest, which gives big-endian order:
    // be(0x1F90, 2) appends 0x1F, then 0x90. Bits above the n bytes are dropped.
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
    return *this;
  }
  B& u16(uint64_t v) { return be(v, 2); }
  B& u32(uint64_t v) { return be(v, 4); }
  B& u64(uint64_t v) { return be(v, 8); }
  B& text(const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  B& fill(uint8_t v, size_t n) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // One type byte, a two-byte big-endian length, then the value. tlv(38, {0x1F, 0x90}) appends 26
  // 00 02 1F 90 in hex.
  B& tlv(uint8_t type, const Bytes& value) {
    u8(type).u16(value.size());
    b.insert(b.end(), value.begin(), value.end());
    return *this;
  }
  B& append(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
};

// A user record on the wire, written by hand.
Bytes user_wire(int8_t den, uint32_t sn, int64_t fee, int64_t updated, const std::string& first,
                const std::string& last, const std::string& desc) {
  // Symbols 7 and 9, class rejection -3 and creation time 1000 are the same in each record built
  // here. The numbers take 32 bytes and the three text lengths 1 + 1 + 2, which makes the 36 fixed
  // bytes. No limit is applied, so callers can also build records with texts that are too long.
  return B()
      .u8((uint8_t)den)
      .u32(sn)
      .u64((uint64_t)fee)
      .u8(7)
      .u8(9)
      .u8((uint8_t)-3)
      .u64(1000)
      .u64((uint64_t)updated)
      .u8(first.size())
      .text(first)
      .u8(last.size())
      .text(last)
      .u16(desc.size())
      .text(desc)
      .b;
}

// The 32 bytes before the TLVs: 1 + 1 + 4 + 8 + 8 + 8 + 2, with info1 as 11 and info3 as 33.
// `tlvs` is only the announced count; the caller must append that many TLVs itself, or fewer to
// build a malformed descriptor.
Bytes fixed_part(uint8_t role, int8_t den, uint32_t sn, uint16_t tlvs, uint64_t revision = 0) {
  return B().u8(role).u8((uint8_t)den).u32(sn).u64(11).u64(revision).u64(33).u16(tlvs).b;
}

TEST(HylProtocol, UserRecordReadsAtItsLimits) {
  const std::string f63(63, 'f'), l63(63, 'l'), d512(512, 'd');
  Bytes wire = user_wire(2, 0x01020304, 150000000, 2000, f63, l63, d512);
  // Guards the helper itself: 36 + 63 + 63 + 512 = 674 bytes, so the record really has all three
  // texts at their limits.
  ASSERT_EQ(wire.size(), 36u + 63 + 63 + 512);
  size_t pos = 0;
  HylUserRecord r;
  ASSERT_EQ(hyl_user_record_read(wire.data(), wire.size(), &pos, &r), 0);
  EXPECT_EQ(pos, wire.size());
  EXPECT_EQ(r.denomination, 2);
  // Four different bytes in the serial number make a swapped byte order show up.
  EXPECT_EQ(r.serial_number, 0x01020304u);
  EXPECT_EQ(r.inbox_fee, 150000000);
  EXPECT_EQ(r.first_symbol, 7);
  EXPECT_EQ(r.second_symbol, 9);
  EXPECT_EQ(r.class_rejection, -3);
  EXPECT_EQ(r.created_at, 1000);
  EXPECT_EQ(r.updated_at, 2000);
  EXPECT_EQ(std::string(r.first_name), f63);
  EXPECT_EQ(std::string(r.last_name), l63);
  EXPECT_EQ(std::string(r.description), d512);

  // The writer gives the same bytes back.
  Bytes again(wire.size());
  // `again` has exactly the size of the record, so the writer must succeed without any spare room.
  size_t written = 0;
  ASSERT_EQ(hyl_user_record_write(&r, again.data(), again.size(), &written), 0);
  EXPECT_EQ(again, wire);

  // One byte more in any text, or one byte missing, is malformed.
  const Bytes bad[] = {
      user_wire(2, 1, 0, 0, f63 + "x", "a", "b"),  user_wire(2, 1, 0, 0, "a", l63 + "x", "b"),
      user_wire(2, 1, 0, 0, "a", "b", d512 + "x"), Bytes(wire.begin(), wire.end() - 1),
      Bytes(wire.begin(), wire.begin() + 33),
  };
  // The last case has 33 bytes, one below HYL_USER_RECORD_MIN. A 64-byte name still fits its
  // one-byte length, so those cases fail on the limit and not on a wrapped length. The position
  // must stay at 0 because readers move it only on success.
  for (const Bytes& b : bad) {
    size_t p = 0;
    EXPECT_EQ(hyl_user_record_read(b.data(), b.size(), &p, &r), RESULT_CORRUPT_FILE);
    EXPECT_EQ(p, 0u);
  }
}

TEST(HylProtocol, PostUserBody) {
  uint8_t an[16];
  for (int i = 0; i < 16; i++) an[i] = (uint8_t)(0xA0 + i);
  uint8_t proof[HYL_OWNER_PROOF_SIZE];
  hyl_owner_proof_put(proof, 1, 0x00ABCDEF, an);
  HylUserRecord p;
  // Clearing first leaves the description empty, and an empty description still goes out as a
  // two-byte zero length.
  hyl_user_record_clear(&p);
  p.inbox_fee = 250000000;
  p.first_symbol = 3;
  p.second_symbol = 4;
  p.class_rejection = -8;
  strcpy(p.first_name, "Ann");
  strcpy(p.last_name, "Lee");
  uint8_t* body = nullptr;
  size_t len = 0;
  ASSERT_EQ(hyl_post_user_body(proof, &p, &body, &len), 0);
  Bytes an_bytes(an, an + 16);
  // 21 bytes of proof (denomination, serial number, AN), 11 bytes of fee, symbols and class
  // rejection, then the texts: 42 bytes in all. The class rejection -8 appears as 0xF8 in two's
  // complement.
  Bytes want = B().u8(1)
                   .u32(0x00ABCDEF)
                   .append(an_bytes)
                   .u64(250000000)
                   .u8(3)
                   .u8(4)
                   .u8(0xF8)
                   .u8(3)
                   .text("Ann")
                   .u8(3)
                   .text("Lee")
                   .u16(0)
                   .b;
  EXPECT_EQ(Bytes(body, body + len), want);
  free(body);
  // A negative fee is refused before anything can be sent; the rest of the profile is unchanged
  // and was accepted above.
  p.inbox_fee = -1;
  EXPECT_EQ(hyl_post_user_body(proof, &p, &body, &len), RESULT_INVALID_PARAM);
}

// Successful builders hand over a malloc'd body that the test frees. After a refused call nothing
// is freed, and `body` is not read again until a later call succeeds.
TEST(HylProtocol, SmallRequestBodies) {
  uint8_t* body = nullptr;
  size_t len = 0;
  ASSERT_EQ(hyl_search_body(std::string(63, 'a').c_str(), "", 10, &body, &len), 0);
  // Flag 1 announces only a first name, and the empty last name adds no bytes at all, not even a
  // zero length.
  EXPECT_EQ(Bytes(body, body + len), B().u8(1).u8(10).u8(63).text(std::string(63, 'a')).b);
  free(body);
  ASSERT_EQ(hyl_search_body("Al", "Bo", 51, &body, &len), 0);
  // Flags 1 and 2 combine to 3. The limit of 51 is one above the maximum, so it goes out as 0
  // instead of being refused.
  EXPECT_EQ(Bytes(body, body + len), B().u8(3).u8(0).u8(2).text("Al").u8(2).text("Bo").b);
  free(body);
  EXPECT_EQ(hyl_search_body("", nullptr, 5, &body, &len), RESULT_INVALID_PARAM);
  // 64 bytes is one over the name limit; the 63-byte name above was accepted.
  EXPECT_EQ(hyl_search_body(std::string(64, 'a').c_str(), "", 5, &body, &len), RESULT_INVALID_PARAM);

  uint8_t proof[HYL_OWNER_PROOF_SIZE] = {0};
  HylListEntry entries[2] = {{1, 5, HYL_LIST_WHITE}, {-2, 0x10203, HYL_LIST_BLACK}};
  ASSERT_EQ(hyl_list_set_body(proof, entries, 2, &body, &len), 0);
  // 21 bytes of proof plus two 6-byte entries, 33 bytes in all. Denomination -2 appears as 0xFE,
  // and the list type is the last byte of each entry.
  EXPECT_EQ(Bytes(body, body + len), B().fill(0, 21).u8(1).u32(5).u8(0).u8(0xFE).u32(0x10203).u8(1).b);
  free(body);
  // One bad entry refuses the whole request, even though the first entry is still valid.
  entries[1].list_type = 2;
  EXPECT_EQ(hyl_list_set_body(proof, entries, 2, &body, &len), RESULT_INVALID_PARAM);
  HylAddress addresses[1] = {{3, 77}};
  ASSERT_EQ(hyl_list_remove_body(proof, addresses, 1, &body, &len), 0);
  // Removal entries carry no list type, so each takes 5 bytes and the body is 26 bytes long.
  EXPECT_EQ(Bytes(body, body + len), B().fill(0, 21).u8(3).u32(77).b);
  free(body);
  EXPECT_EQ(hyl_list_remove_body(proof, addresses, 0, &body, &len), RESULT_INVALID_PARAM);

  // Values in field order: 4 shards, index 3, the cursor (time, denomination, serial number),
  // `before` 9, mode 2, page size 200. They fill 26 bytes, and 16 zero bytes bring the request to
  // 42.
  HylChangesRequest cr = {4, 3, {0x0102030405060708, -1, 0xA0B0C0D0}, 9, 2, 200};
  uint8_t changes[HYL_CHANGES_REQUEST_SIZE];
  ASSERT_EQ(hyl_changes_request_write(&cr, changes), 0);
  EXPECT_EQ(Bytes(changes, changes + 42),
            B().u8(4).u8(3).u64(0x0102030405060708).u8(0xFF).u32(0xA0B0C0D0).u64(9).u8(2).u16(200).fill(0, 16).b);
  // Index 4 equals the shard count. With 4 shards the valid indexes are 0 to 3, so the request
  // above used the highest one.
  cr.shard_index = 4;
  EXPECT_EQ(hyl_changes_request_write(&cr, changes), RESULT_INVALID_PARAM);

  uint8_t sg[10];
  ASSERT_EQ(hyl_server_get_body(1, 1, 2, 99, 0, sg, &len), 0);
  EXPECT_EQ(Bytes(sg, sg + len), B().u8(1).u8(1).u8(2).u32(99).b);
  // Node index 24 is the highest one allowed, and this selector sends only three bytes.
  ASSERT_EQ(hyl_server_get_body(0, 2, 0, 0, 24, sg, &len), 0);
  EXPECT_EQ(Bytes(sg, sg + len), B().u8(0).u8(2).u8(24).b);
  ASSERT_EQ(hyl_server_get_body(255, 0, 0, 0, 0, sg, &len), 0);
  EXPECT_EQ(len, 2u);
  // Node 3 is in range, so it is the role that gets this refused: role 1 does not go with the node
  // selector, while role 0 above does.
  EXPECT_EQ(hyl_server_get_body(1, 2, 0, 0, 3, sg, &len), RESULT_INVALID_PARAM);
  // Role 255 was accepted above with selector 0; any other selector must refuse it.
  EXPECT_EQ(hyl_server_get_body(255, 1, 0, 0, 0, sg, &len), RESULT_INVALID_PARAM);
  ASSERT_EQ(hyl_server_page_body(1, 1, 2, 500, 100, sg), 0);
  EXPECT_EQ(Bytes(sg, sg + 10), B().u8(1).u8(3).u8(1).u8(2).u32(500).u16(100).b);
  // Page sizes run from 1 to 100. The call above used the upper bound, and these two lie just
  // outside on either side.
  EXPECT_EQ(hyl_server_page_body(1, 0, 0, 0, 0, sg), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_server_page_body(1, 0, 0, 0, 101, sg), RESULT_INVALID_PARAM);
}

// A minimal role 1 record shared by several tests. Setting a value is not enough for port, key id,
// node id and value44: their bits in `present` must be set as well. The remaining fields keep the
// defaults from hyl_server_record_init.
HylServerRecord content_server() {
  HylServerRecord r;
  hyl_server_record_init(&r);
  r.role = 1;
  r.denomination = 2;
  r.serial_number = 4242;
  r.port = 8443;
  r.key_id = 7;
  r.node_id = 3;
  r.value44 = 2;
  r.present = HYL_HAS_PORT | HYL_HAS_KEY_ID | HYL_HAS_NODE_ID | HYL_HAS_VALUE44;
  return r;
}

// Walks `count` TLVs and returns their types in wire order. The final check that the walk ends
// exactly at `length` catches a wrong count, leftover bytes and a value that runs past the end.
std::vector<uint8_t> tlv_types(const uint8_t* tlvs, size_t length, uint16_t count) {
  std::vector<uint8_t> types;
  size_t p = 0;
  for (uint16_t i = 0; i < count && p + 3 <= length; i++) {
    types.push_back(tlvs[p]);
    // Steps over the 3-byte header and the value: a port TLV with length 00 02 moves p by 5.
    p += 3 + ((tlvs[p + 1] << 8) | tlvs[p + 2]);
  }
  EXPECT_EQ(p, length);
  return types;
}

TEST(HylProtocol, ServerPostTlvOrder) {
  uint8_t an[16] = {0};
  an[0] = 0x5A;
  HylServerRecord r = content_server();
  uint8_t* body = nullptr;
  size_t len = 0;
  ASSERT_EQ(hyl_server_post_body(2, 4242, an, &r, &body, &len), 0);
  // Nine zeros cover bytes 0 to 7 and the high byte of the two-byte coin id, whose low byte is the
  // 6. Denomination, serial number and a zero byte complete the first half; the AN starts at 16.
  EXPECT_EQ(Bytes(body, body + 16), B().fill(0, 9).u8(6).u8(2).u32(4242).u8(0).b);
  EXPECT_EQ(body[16], 0x5A);
  EXPECT_EQ(body[32], 1);
  // After the 32-byte identity block come the role at 32, the TLV count at 33 and 34, and the TLVs
  // from 35 on.
  uint16_t count = (uint16_t)((body[33] << 8) | body[34]);
  // The order is not numeric: 36 comes after 44. Types 36, 48, 50 and 51 have no bit in `present`
  // and are sent even though the record never sets them.
  EXPECT_EQ(tlv_types(body + 35, len - 35, count), (std::vector<uint8_t>{38, 42, 43, 44, 36, 48, 50, 51, 127}));
  free(body);

  strcpy(r.ipv4, "10.1.2.3");
  ASSERT_EQ(hyl_server_post_body(2, 4242, an, &r, &body, &len), 0);
  count = (uint16_t)((body[33] << 8) | body[34]);
  // The IPv4 address goes in between 44 and 36, and the other types keep their places.
  EXPECT_EQ(tlv_types(body + 35, len - 35, count), (std::vector<uint8_t>{38, 42, 43, 44, 16, 36, 48, 50, 51, 127}));
  free(body);

  // Three parts do not make an IPv4 address, so the whole post is refused instead of going out
  // without the address.
  strcpy(r.ipv4, "10.1.2");
  EXPECT_EQ(hyl_server_post_body(2, 4242, an, &r, &body, &len), RESULT_INVALID_PARAM);

  // A withdrawal is 39 bytes whatever else the record holds.
  r = content_server();
  strcpy(r.name, "somewhere");
  r.withdraw = 1;
  r.present |= HYL_HAS_WITHDRAW;
  ASSERT_EQ(hyl_server_post_body(2, 4242, an, &r, &body, &len), 0);
  ASSERT_EQ(len, 39u);
  // The 7 bytes after the identity block are the role, the special count 0x8001 and TLV 67 with a
  // one-byte value. The name, port and other fields are left out.
  EXPECT_EQ(Bytes(body + 32, body + 39), B().u8(1).u16(0x8001).u8(67).u16(1).u8(1).b);
  free(body);

  // A node: 1, 2, then the addresses.
  HylServerRecord node;
  hyl_server_record_init(&node);
  node.role = 0;
  node.kaldu_id = 5;
  strcpy(node.name, "n5");
  strcpy(node.ipv6, "::1");
  ASSERT_EQ(hyl_server_post_body(1, 9, an, &node, &body, &len), 0);
  count = (uint16_t)((body[33] << 8) | body[34]);
  // Role 0 sends none of the types 36, 48, 50 and 51 that role 1 always got above. With no IPv4
  // text set, only type 17 appears for the addresses.
  EXPECT_EQ(tlv_types(body + 35, len - 35, count), (std::vector<uint8_t>{1, 2, 17, 127}));
  free(body);
}

// Writes a descriptor, reads it back and compares every field. The optional numbers need their
// `present` bits set, because the reader sets those bits from the TLVs it finds and the comparison
// includes them.
TEST(HylProtocol, ServerDescriptorRoundTrip) {
  HylServerRecord r = content_server();
  strcpy(r.name, "Lisbon");
  strcpy(r.ipv4, "192.168.7.9");
  strcpy(r.ipv6, "fe80::1");
  strcpy(r.endpoint_url, "https://cs.example.invalid/");
  strcpy(r.session_types, "9");
  r.endpoint_enabled = 1;
  r.value48 = 12345;
  r.value50 = 3;
  r.uptime_percent = 99;
  r.upload_bps = 1000000;
  r.present |= HYL_HAS_UPTIME | HYL_HAS_UPLOAD_BPS | HYL_HAS_STORAGE_BYTES;
  // 2 to the power 40 does not fit in 32 bits, so a shortened value would fail the comparison.
  r.storage_bytes = 1ull << 40;
  r.info1 = 5;
  r.revision = 77;
  r.info3 = 6;
  r.value64 = 4;
  uint8_t buf[1500];
  size_t len = 0;
  ASSERT_EQ(hyl_server_descriptor_write(&r, buf, sizeof buf, &len), 0);
  size_t pos = 0;
  HylServerRecord back;
  ASSERT_EQ(hyl_server_record_read(buf, len, &pos, &back), 0);
  EXPECT_EQ(pos, len);
  EXPECT_TRUE(hyl_server_record_equal(&r, &back));
}

TEST(HylProtocol, ServerDescriptorRules) {
  // T = 0: 32 bytes, defaults.
  Bytes zero = fixed_part(1, 2, 3, 0);
  size_t pos = 0;
  HylServerRecord r;
  ASSERT_EQ(hyl_server_record_read(zero.data(), zero.size(), &pos, &r), 0);
  EXPECT_EQ(pos, 32u);
  EXPECT_EQ(r.kaldu_id, -1);
  EXPECT_EQ(r.flag36, 1);
  EXPECT_EQ(r.value50, 0);

  // `ok` separates two outcomes. False means that a broken rule drops the whole descriptor; true
  // means that only the odd TLV is passed over and reading goes on to the end.
  struct Case {
    const char* what;
    Bytes wire;
    bool ok;
  };
  const Case cases[] = {
      {"role 0 with a port", B().append(fixed_part(0, 1, 1, 1)).tlv(38, {0x1F, 0x90}).b, false},
      {"value44 = 3", B().append(fixed_part(1, 1, 1, 1)).tlv(44, {3}).b, false},
      {"uptime 101", B().append(fixed_part(1, 1, 1, 1)).tlv(65, {101}).b, false},
      {"key id 0", B().append(fixed_part(1, 1, 1, 1)).tlv(42, {0}).b, false},
      {"port 0", B().append(fixed_part(1, 1, 1, 1)).tlv(38, {0, 0}).b, false},
      {"two flag39", B().append(fixed_part(1, 1, 1, 2)).tlv(39, {1}).tlv(39, {0}).b, false},
      {"negative upload", B().append(fixed_part(1, 1, 1, 1)).tlv(40, Bytes(8, 0xFF)).b, false},
      {"value overruns", B().append(fixed_part(1, 1, 1, 1)).u8(2).u16(5).text("abc").b, false},
      {"header overruns", B().append(fixed_part(1, 1, 1, 1)).u8(2).u8(0).b, false},
      {"name of 65 skipped", B().append(fixed_part(1, 1, 1, 1)).tlv(2, Bytes(65, 'a')).b, true},
      {"unknown type skipped", B().append(fixed_part(3, 1, 1, 1)).tlv(99, {1, 2, 3}).b, true},
      {"wrong-length kaldu id skipped", B().append(fixed_part(0, 1, 1, 1)).tlv(1, {1, 2}).b, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pos = 0;
    EXPECT_EQ(hyl_server_record_read(c.wire.data(), c.wire.size(), &pos, &r), c.ok ? 0 : RESULT_CORRUPT_FILE);
    EXPECT_EQ(pos, c.ok ? c.wire.size() : 0u);
    if (c.ok) {
      // The skipped TLV must leave no trace: the fields it might have filled still hold their
      // defaults.
      EXPECT_STREQ(r.name, "");
      EXPECT_EQ(r.kaldu_id, -1);
    }
  }
}

// The 8-byte page header, then the descriptors. Count, has_more and next cursor are given
// separately from the descriptors, so a test can make them disagree.
Bytes page(uint16_t n, uint8_t has_more, int8_t den, uint32_t sn, const Bytes& descriptors) {
  return B().u16(n).u8(has_more).u8((uint8_t)den).u32(sn).append(descriptors).b;
}

TEST(HylProtocol, ServerPageRules) {
  HylServerRecord records[3];
  HylServerPage pg;
  Bytes empty = page(0, 0, 0, 0, {});
  EXPECT_EQ(hyl_server_page_parse(250, empty.data(), empty.size(), 1, 0, 0, 0, 10, records, &pg), 0);
  EXPECT_EQ(pg.count, 0u);
  Bytes empty_more = page(0, 1, 0, 0, {});
  EXPECT_EQ(hyl_server_page_parse(250, empty_more.data(), empty_more.size(), 1, 0, 0, 0, 10, records, &pg),
            RESULT_CORRUPT_FILE);
  // The same empty body was accepted with status 250, so this refusal comes from the status alone.
  EXPECT_EQ(hyl_server_page_parse(0, empty.data(), empty.size(), 1, 0, 0, 0, 10, records, &pg), RESULT_CORRUPT_FILE);

  // Servers are ordered by denomination first, then serial number, so (1, 5) comes before (2, 3)
  // although 5 is larger than 3.
  Bytes two = B().append(fixed_part(1, 1, 5, 0)).append(fixed_part(1, 2, 3, 0)).b;
  Bytes good = page(2, 1, 2, 3, two);
  // The cursor (1, 4) lies just before the first server (1, 5), and the announced next cursor (2,
  // 3) matches the last one.
  ASSERT_EQ(hyl_server_page_parse(250, good.data(), good.size(), 1, 1, 1, 4, 3, records, &pg), 0);
  EXPECT_EQ(pg.count, 2u);
  EXPECT_EQ(pg.has_more, 1u);
  EXPECT_EQ(pg.next_denomination, 2);
  EXPECT_EQ(pg.next_serial_number, 3u);
  EXPECT_EQ(records[1].serial_number, 3u);

  struct Case {
    const char* what;
    Bytes wire;
    uint8_t cursor_flag;
    uint16_t page_size;
  };
  // Each case breaks one rule of the page accepted above. In the first, the cursor is (1, 5),
  // equal to the first server, which shows that servers must come strictly after it. The
  // out-of-order page names its own last server as next cursor, so only the order is wrong.
  const Case bad[] = {
      {"not after the cursor", good, 1, 3},
      {"more than the page", good, 0, 1},
      {"next cursor differs", page(2, 1, 1, 5, two), 0, 3},
      {"out of order", page(2, 0, 1, 5, B().append(fixed_part(1, 2, 3, 0)).append(fixed_part(1, 1, 5, 0)).b), 0, 3},
      {"wrong role", page(1, 0, 1, 5, fixed_part(2, 1, 5, 0)), 0, 3},
      {"trailing byte", B().append(page(2, 1, 2, 3, two)).u8(0).b, 0, 3},
      {"has_more 2", page(2, 2, 2, 3, two), 0, 3},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    int8_t cursor_den = c.cursor_flag ? 1 : 0;
    uint32_t cursor_sn = c.cursor_flag ? 5 : 0;
    EXPECT_EQ(hyl_server_page_parse(250, c.wire.data(), c.wire.size(), 1, c.cursor_flag, cursor_den, cursor_sn,
                                    c.page_size, records, &pg),
              RESULT_CORRUPT_FILE);
    // `pg` is reused between calls, so the count must be reset on failure.
    EXPECT_EQ(pg.count, 0u);
  }
}

TEST(HylProtocol, ChangesPages) {
  HylChangesPage pg;
  // The parser frees what the page held before, so the entries pointer must start out as null and
  // not as stack garbage.
  memset(&pg, 0, sizeof pg);
  HylChangesFault fault;
  // Flags 3 set has_more and resync together; a page without entries may carry both.
  Bytes empty = B().u8(3).u16(0).b;
  ASSERT_EQ(hyl_changes_page_parse(empty.data(), empty.size(), &pg, &fault), 0);
  EXPECT_EQ(pg.count, 0);
  EXPECT_EQ(pg.has_more, 1);
  EXPECT_EQ(pg.resync_required, 1);

  // A live record, then a tombstone of 14 bytes: kind 1, address (2, 20) and deletion time 900.
  Bytes two = B().u8(0x01)
                  .u16(2)
                  .u8(0)
                  .append(user_wire(1, 10, 5, 700, "A", "B", ""))
                  .u8(1)
                  .u8(2)
                  .u32(20)
                  .u64(900)
                  .u8(0xEE)  // bytes after the last entry are not examined
                  .b;
  ASSERT_EQ(hyl_changes_page_parse(two.data(), two.size(), &pg, &fault), 0);
  ASSERT_EQ(pg.count, 2);
  EXPECT_EQ(pg.has_more, 1);
  EXPECT_EQ(pg.resync_required, 0);
  EXPECT_FALSE(pg.entries[0].is_tombstone);
  EXPECT_STREQ(pg.entries[0].user.first_name, "A");
  EXPECT_TRUE(pg.entries[1].is_tombstone);
  EXPECT_EQ(pg.entries[1].deleted_at, 900);
  // The last entry is a tombstone, so its deletion time becomes the cursor's time. A live last
  // entry would give its update time instead.
  EXPECT_EQ(pg.next_cursor.updated_at, 900);
  EXPECT_EQ(pg.next_cursor.denomination, 2);
  EXPECT_EQ(pg.next_cursor.serial_number, 20u);

  struct Case {
    const char* what;
    Bytes wire;
    uint8_t kind;
    uint32_t entry;
  };
  // Entry numbers start at 1, and 0 means that no entry was reached. In "count beyond body" the
  // first tombstone fills bytes 3 to 16, so entry 2 would start at 17, the end of the body. The
  // last case must keep flags 2, because the check after the loop reads the resync flag it leaves
  // behind.
  const Case bad[] = {
      {"two bytes", B().u8(1).u8(0).b, HYL_CHANGES_FAULT_SHORT, 0},
      {"count beyond body", B().u8(1).u16(3).u8(1).u8(2).u32(20).u64(900).b, HYL_CHANGES_FAULT_TRUNCATED, 2},
      {"short tombstone", B().u8(0).u16(1).u8(1).u8(2).u32(20).u32(0).b, HYL_CHANGES_FAULT_TOMBSTONE, 1},
      {"bad live record", B().u8(0).u16(1).u8(0).fill(0, 20).b, HYL_CHANGES_FAULT_LIVE, 1},
      {"huge count", B().u8(2).u16(65535).u8(1).u8(2).u32(20).u64(900).b, HYL_CHANGES_FAULT_TRUNCATED, 2},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hyl_changes_page_parse(c.wire.data(), c.wire.size(), &pg, &fault), RESULT_CORRUPT_FILE);
    EXPECT_EQ(pg.count, 0);
    // The first pass also checks that the two entries of the good page above are gone, since the
    // same page is parsed into again.
    EXPECT_EQ(pg.entries, nullptr);
    EXPECT_EQ(fault.kind, c.kind);
    EXPECT_EQ(fault.entry, c.entry);
  }
  // The flags read before a failing entry stay.
  EXPECT_EQ(pg.resync_required, 1);
  hyl_changes_page_free(&pg);
}

}  // namespace
