/*
 * Checks the reply parser and the server entry codec against bodies built by the telltest helpers.
 * Most cases fill a WireTell, bend one field, encode it and hand the reply body to Parsed, which
 * runs the parser and keeps the result for the assertions. A second tell behind the bent one shows
 * whether the parser found the next head, since each legacy tell can be told apart by its
 * timestamp. Cases that check log text start a LogCapture before they parse.
 */
#include "mail/tell_parse.h"

#include <gtest/gtest.h>

#include "mail/mail_test_support.h"
#include "mail/tell_test_support.h"

using telltest::WireTell;

namespace {

// Parses in its constructor and frees the tells in its destructor. The body is needed only during
// construction, so a temporary will do. Do not copy a Parsed: both copies would free the same
// tells.
struct Parsed {
  PeekPingResult r;
  CoreResult code;
  Parsed(const std::vector<uint8_t>& body) {
    peek_ping_result_init(&r);
    code = tell_reply_parse("Peek", body.data(), body.size(), &r);
  }
  ~Parsed() { peek_ping_result_free(&r); }
};

// The number n goes into both the GUID and the timestamp, so legacy(2) is recognised later by
// 1700000002.
WireTell legacy(uint32_t n) {
  WireTell t;
  telltest::guid_from(n, t.guid);
  t.timestamp = 1700000000 + n;
  t.servers.push_back(telltest::node_entry(0, 0, 3));
  return t;
}

}  // namespace

// The limits are 8 bytes for the reply head and 8 + 64 = 72 for the first tell head. One byte less
// in either case must still give success.
TEST(TellParse, ShortBodies) {
  struct Case {
    std::vector<uint8_t> body;
    int declared;
  } cases[] = {
      {{}, 0},
      {{3, 0, 0, 0, 0, 0, 0}, 0},     // 7 bytes: nothing read
      {{3, 0, 0, 0, 0, 0, 0, 0}, 3},  // head only
      {std::vector<uint8_t>(71, 0), 0},
  };
  cases[3].body[0] = 2;
  cases[3].declared = 2;  // under 72 bytes: declared but nothing parsed
  for (const auto& c : cases) {
    Parsed p(c.body);
    EXPECT_EQ(p.code, RESULT_SUCCESS);
    EXPECT_EQ(p.r.declared_count, c.declared);
    EXPECT_EQ(p.r.parsed_count, 0);
  }
}

TEST(TellParse, HeadFieldsAndLegacyEntry) {
  WireTell t = legacy(7);
  t.sender_dn = -2;
  t.type = TELL_TYPE_PAYMENT;
  t.locker[5] = 0x11;
  t.purpose = 9;
  t.size = 0x01020304;
  Parsed p(telltest::reply_body(1, {telltest::encode_tell(t)}));
  ASSERT_EQ(p.r.parsed_count, 1);
  const TellRecord& r = p.r.tells[0];
  EXPECT_EQ(memcmp(r.file_guid, t.guid, 16), 0);
  EXPECT_EQ(r.sender_denomination, -2);
  // The test never sets this value; 4242 comes from the WireTell defaults.
  EXPECT_EQ(r.sender_sn, 4242u);
  EXPECT_EQ(r.timestamp, 1700000007u);
  EXPECT_EQ(r.tell_type, TELL_TYPE_PAYMENT);
  EXPECT_EQ(r.locker_code[5], 0x11);
  EXPECT_EQ(r.purpose, 9);
  EXPECT_EQ(r.server_count, 1);
  EXPECT_EQ(r.servers[0].server, 3);
  // Legacy: one synthesized body entry carrying the total size.
  EXPECT_EQ(r.manifest_version, 0);
  EXPECT_EQ(r.manifest_file_count, 1);
  EXPECT_EQ(r.manifest_entry_size, 16);
  EXPECT_EQ(r.manifest_len, 0);
  EXPECT_EQ(r.short_manifest[0][0], 1);
  EXPECT_EQ(r.short_manifest[0][1], 1);
  // The size is a big-endian 64-bit number in entry bytes 4..11, so these four bytes land in
  // 8..11.
  EXPECT_EQ(be_get64(&r.short_manifest[0][4]), 0x01020304u);
}

// The 18 bytes are placed behind a version-0 tell through its manifest field. If the marked block
// were not skipped, the second head would be read 18 bytes too early and its timestamp would be
// wrong.
TEST(TellParse, LegacyBlockIsSteppedOverOnlyWithItsMark) {
  WireTell a = legacy(1);
  a.manifest.assign(18, 0xAB);
  a.manifest[0] = 0x50;
  a.manifest[1] = 0x10;
  {
    Parsed p(telltest::reply_body(2, {telltest::encode_tell(a), telltest::encode_tell(legacy(2))}));
    ASSERT_EQ(p.r.parsed_count, 2);
    EXPECT_EQ(p.r.tells[1].timestamp, 1700000002u);
  }
  a.manifest[1] = 0x11;  // not the mark: the 18 bytes are read as the next head
  {
    Parsed p(telltest::reply_body(2, {telltest::encode_tell(a), telltest::encode_tell(legacy(2))}));
    ASSERT_GE(p.r.parsed_count, 1);
    // The shifted head may be accepted or refused, so both counts pass. If accepted, its timestamp
    // at offset 24 falls on byte 24 - 18 = 6 of the real head, inside the GUID.
    if (p.r.parsed_count == 2) {
      EXPECT_NE(p.r.tells[1].timestamp, 1700000002u);
    }
  }
}

// Only 25 entries are stored, but the parser has to step over all 30, 960 bytes and not 800, to
// reach the second head. The second timestamp proves that it did.
TEST(TellParse, OverlongServerListKeeps25AndStaysAligned) {
  WireTell a = legacy(1);
  a.servers.clear();
  for (int i = 0; i < 30; i++) a.servers.push_back(telltest::node_entry(i % 25, 0, i % 25));
  // Must exist before Parsed, because the parser logs while Parsed is being constructed.
  LogCapture log;
  Parsed p(telltest::reply_body(2, {telltest::encode_tell(a), telltest::encode_tell(legacy(2))}));
  ASSERT_EQ(p.r.parsed_count, 2);
  EXPECT_EQ(p.r.tells[0].server_count, 25);
  EXPECT_EQ(p.r.tells[0].servers[24].server, 24);
  EXPECT_EQ(p.r.tells[1].timestamp, 1700000002u);
  EXPECT_TRUE(log.contains("reports 30 servers; stored first 25"));
}

// A refused entry keeps its slot, so the count stays 4 and later entries keep their positions. A
// zeroed slot would read as data stripe 0 on node 0, whereas index 0xFF is above 24 and gets
// skipped.
TEST(TellParse, RefusedEntriesAreMarkedNotZeroed) {
  WireTell a = legacy(1);
  a.servers.clear();
  a.servers.push_back(telltest::node_entry(0, 0, 5));
  auto bad_kind = telltest::node_entry(1, 0, 6);
  // Byte 3 is the entry kind; 2 is the first value above the known ones.
  bad_kind[3] = 2;
  a.servers.push_back(bad_kind);
  auto server = telltest::node_entry(2, 1, 0x12);
  server[3] = 1;
  server[4] = 5;  // class 5 is a valid identity class
  // The number fills wire bytes 5..8, which decode into identity[1..3] and byte8.
  be_put32(&server[5], 77);
  a.servers.push_back(server);
  auto bad_class = server;
  bad_class[4] = 6;
  a.servers.push_back(bad_class);
  LogCapture log;
  Parsed p(telltest::reply_body(1, {telltest::encode_tell(a)}));
  ASSERT_EQ(p.r.parsed_count, 1);
  const TellRecord& r = p.r.tells[0];
  EXPECT_EQ(r.server_count, 4);
  EXPECT_EQ(r.servers[0].stripe_index, 0);
  EXPECT_EQ(r.servers[1].stripe_index, TELL_STRIPE_REFUSED);
  EXPECT_EQ(r.servers[2].kind, 1);
  EXPECT_EQ(r.servers[2].identity[0], 5);
  EXPECT_EQ(r.servers[3].stripe_index, TELL_STRIPE_REFUSED);
  EXPECT_TRUE(log.contains("server entry 1 has unknown entry_kind 2; entry dropped"));
}

// The body ends after 2 x 32 entry bytes. The tell is still kept, with the count lowered to what
// was read.
TEST(TellParse, CutServerListCountsOnlyEntriesRead) {
  WireTell a = legacy(1);
  a.servers.push_back(telltest::node_entry(1, 0, 4));
  a.announced_servers = 5;  // announces five, carries two
  Parsed p(telltest::reply_body(1, {telltest::encode_tell(a)}));
  ASSERT_EQ(p.r.parsed_count, 1);
  EXPECT_EQ(p.r.tells[0].server_count, 2);
}

// The counted cases leave the override at 0xFFFF and expect the length to be files x entry size.
// With 3 files of 16 bytes the right length is 48, so 47 is refused. For 0 files the product
// matches, and only the minimum of one file refuses it.
TEST(TellParse, ManifestLimits) {
  struct Case {
    uint8_t files, entry;
    uint16_t len_override;
    bool counted;
  } cases[] = {
      {246, 72, 0xFFFF, true},                                                   // 17,712 bytes: the largest
      {246, 16, 0xFFFF, true}, {1, 16, 0xFFFF, true}, {247, 72, 0xFFFF, false},  // too many files
      {2, 32, 0xFFFF, false},                                                    // unknown entry size
      {3, 16, 47, false},                                                        // length != files x size
      {0, 16, 0, false},
  };
  for (const auto& c : cases) {
    WireTell t = legacy(1);
    telltest::set_manifest(&t, c.files, c.entry);
    t.manifest_len_override = c.len_override;
    if (c.files == 247) t.manifest.resize(17712);  // only the head lies
    Parsed p(telltest::reply_body(1, {telltest::encode_tell(t)}));
    EXPECT_EQ(p.code, RESULT_SUCCESS);
    EXPECT_EQ(p.r.parsed_count, c.counted ? 1 : 0) << int(c.files) << "x" << int(c.entry);
    if (c.counted) {
      const TellRecord& r = p.r.tells[0];
      EXPECT_EQ(r.manifest_len, c.files * c.entry);
      // Byte 0 of the last entry is expected to equal the file count, so a copy that stopped early
      // or used the wrong entry size would show.
      const uint8_t* last = c.entry == 72 ? r.long_manifest[c.files - 1] : r.short_manifest[c.files - 1];
      EXPECT_EQ(last[0], c.files);
    }
  }
}

// A manifest that cannot be read ends the parse, but tells before it are kept. Here 3 x 72 = 216
// bytes are announced and 100 are there.
TEST(TellParse, ManifestPastTheBodyOrUnknownVersionStopsTheReply) {
  WireTell first = legacy(1);
  WireTell cut = legacy(2);
  telltest::set_manifest(&cut, 3, 72);
  cut.manifest.resize(100);  // announces 216 bytes
  Parsed p(telltest::reply_body(3, {telltest::encode_tell(first), telltest::encode_tell(cut)}));
  EXPECT_EQ(p.r.parsed_count, 1);

  WireTell v2 = legacy(3);
  v2.manifest_version = 2;
  LogCapture log;
  // The intact tell behind the unsupported one is not read either, hence a count of 0.
  Parsed q(telltest::reply_body(2, {telltest::encode_tell(v2), telltest::encode_tell(legacy(4))}));
  EXPECT_EQ(q.r.parsed_count, 0);
  EXPECT_TRUE(log.contains("uses unsupported manifest version 2"));
}

// Whichever ends first stops the parse: the declared count in the first reply, the body in the
// second.
TEST(TellParse, DeclaredCountBoundsTheParse) {
  Parsed p(telltest::reply_body(1, {telltest::encode_tell(legacy(1)), telltest::encode_tell(legacy(2))}));
  EXPECT_EQ(p.r.parsed_count, 1);
  Parsed q(telltest::reply_body(255, {telltest::encode_tell(legacy(1)), telltest::encode_tell(legacy(2))}));
  EXPECT_EQ(q.r.declared_count, 255);
  EXPECT_EQ(q.r.parsed_count, 2);
}

TEST(TellServerEntry, EncodeDecodeIpv4) {
  TellServerEntryDecoded placement{};
  placement.stripe_index = 2;
  placement.stripe_type = 0;
  placement.server = 7;
  const uint8_t ip[4] = {10, 1, 2, 3};
  uint8_t wire[32];
  ASSERT_EQ(tell_server_entry_encode(&placement, ip, 443, wire), RESULT_SUCCESS);
  // Bytes 20..27 on the wire: the FF FF that marks an IPv4-mapped address, the four address bytes,
  // then the port big-endian, 443 = 0x01BB.
  const uint8_t expect[8] = {0xFF, 0xFF, 0x0A, 0x01, 0x02, 0x03, 0x01, 0xBB};
  EXPECT_EQ(memcmp(wire + 20, expect, 8), 0);
  TellServerEntryDecoded back{};
  uint8_t ip_back[4];
  uint16_t port = 0;
  ASSERT_EQ(tell_server_entry_decode(wire, &back, ip_back, &port), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(ip_back, ip, 4), 0);
  EXPECT_EQ(port, 443);
  EXPECT_EQ(back.server, 7);
  // Breaking the FF FF mark is no decode error; the IPv4 output just becomes zero.
  wire[21] = 0;  // not mapped
  ASSERT_EQ(tell_server_entry_decode(wire, &back, ip_back, &port), RESULT_SUCCESS);
  EXPECT_EQ(ip_back[0], 0);
  placement.kind = 2;
  // A null address is allowed, so it is the kind that fails here.
  EXPECT_EQ(tell_server_entry_encode(&placement, nullptr, 0, wire), RESULT_ERROR);
}
