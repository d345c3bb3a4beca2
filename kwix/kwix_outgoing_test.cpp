/*
 * Tests that build messages with two encoders, one for the wire body and one for an outgoing
 * document that carries an inner document in chunks, and check the bytes and what they decode to.
 * A test fills a KwixOutgoingMessage, a helper copies the encoder's buffer into a Bytes and frees
 * it, and the shared fixture decodes that copy. The decoded document refers to the fixture's bytes
 * and arena, so encoding into the same bytes again ends the use of earlier slices.
 */
#include "kwix/kwix_outgoing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kwix/kwix_body_text.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;

const uint8_t kGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Clearing the struct leaves each optional pointer, count and flag at zero, so a test sets only
// what it needs. The body pointer is kept as given, so the string must outlive the message.
KwixOutgoingMessage message(const char* body) {
  KwixOutgoingMessage m;
  std::memset(&m, 0, sizeof(m));
  m.guid = kGuid;
  m.subject = "Hello";
  m.body = body;
  m.body_format = 0;
  m.from_denomination = 1;
  m.from_serial = 0x010203;
  return m;
}

// The overloaded address operator hands out the inner KwixArena, so `&arena` goes straight into
// the library calls. Results stored in it end with its scope.
struct Arena {
  KwixArena a;
  Arena() { kwix_arena_init(&a, 1 << 16); }
  ~Arena() { kwix_arena_free(&a); }
  KwixArena* operator&() { return &a; }
};

// The buffer must come from malloc or a relative, since it is released with free; it must not be
// read through the old pointer afterwards.
Bytes take(uint8_t* p, size_t n) {
  Bytes b(p, p + n);
  std::free(p);
  return b;
}

// *out changes only on success, so after a refused message it still holds the bytes of the last
// good one.
CoreResult wire(const KwixOutgoingMessage& m, Bytes* out) {
  uint8_t* p = nullptr;
  size_t n = 0;
  CoreResult r = kwix_encode_wire_body(&m, &p, &n);
  if (r == RESULT_SUCCESS) *out = take(p, n);
  EXPECT_EQ(r == RESULT_SUCCESS, p != nullptr);
  return r;
}

CoreResult outgoing(const KwixOutgoingMessage& m, Bytes* out) {
  uint8_t* p = nullptr;
  size_t n = 0;
  CoreResult r = kwix_build_outgoing_document(&m, &p, &n);
  if (r == RESULT_SUCCESS)
    *out = take(p, n);
  else
    EXPECT_TRUE(p == nullptr && n == 0);
  return r;
}

// `m` encoded by `encode` (wire or outgoing) into *b, decoded into *d.
::testing::AssertionResult decoded(CoreResult (*encode)(const KwixOutgoingMessage&, Bytes*),
                                   const KwixOutgoingMessage& m, Bytes* b, KwixArena* arena, KwixDocument* d) {
  const CoreResult rc = encode(m, b);
  if (rc != RESULT_SUCCESS) return ::testing::AssertionFailure() << "encode: " << rc;
  const KwixStatus st = kwix_decode(b->data(), b->size(), nullptr, d, arena);
  if (st != KWIX_OK) return ::testing::AssertionFailure() << "decode: " << st;
  return ::testing::AssertionSuccess();
}

// A message encoded into `doc` and decoded into `d` (which points into `doc`
// and `arena`).
class Encoded : public ::testing::Test {
 protected:
  ::testing::AssertionResult decode(CoreResult (*encode)(const KwixOutgoingMessage&, Bytes*),
                                    const KwixOutgoingMessage& m) {
    return decoded(encode, m, &doc, &arena, &d);
  }
  Bytes doc;
  Arena arena;
  KwixDocument d;
};
using KwixWireBody = Encoded;
using KwixOutgoing = Encoded;

// Each key is followed by a space, the last one too, so expected lists end in a space.
std::string key_list(const KwixDocument& d) {
  std::string s;
  for (uint32_t i = 0; i < d.meta.count; ++i) s += std::to_string(d.meta.pairs[i].key) + " ";
  return s;
}

TEST_F(KwixWireBody, LayoutAndPairs) {
  KwixRecipientRef to[2] = {{0x112233, 2}, {5, 0}};
  KwixRecipientRef cc[1] = {{7, 1}};
  KwixOutgoingMessage m = message("body text");
  // A null subject must still produce a pair: the lookup below expects it to be present with
  // length 0.
  m.subject = nullptr;
  m.shared_secret = 1;
  m.to = to;
  m.to_count = 2;
  m.copy_to = cc;
  m.copy_to_count = 1;
  ASSERT_TRUE(decode(wire, m));
  EXPECT_EQ(d.version, KWIX_VERSION_V0);
  EXPECT_EQ(key_list(d), "0 46 47 1 2 12 13 13 14 19 25 ");
  KwixSlice s;
  int32_t present = 0;
  kwix_meta_subject(&d.meta, &s, &present);
  EXPECT_EQ(present, 1);
  EXPECT_EQ(s.length, 0u);
  kwix_meta_find(&d.meta, KWIX_KEY_TO, &s, &present);
  // The first recipient {0x112233, 2} has its second field written first, then the number in four
  // bytes, low byte first: 2, 0x33, 0x22, 0x11, 0.
  EXPECT_EQ(Bytes(s.data, s.data + 7), (Bytes{0, 6, 2, 0x33, 0x22, 0x11, 0}));
  // The raw text keeps its leading STX. The literal is split because b is a hex digit, which the
  // \x02 escape would otherwise swallow.
  EXPECT_EQ(std::string((const char*)d.text_raw.data, d.text_raw.length),
            "\x02"
            "body text");
  EXPECT_EQ(kwix_has_shared_secret(doc.data(), doc.size()), 1);
  m.shared_secret = 0;
  // This overwrites doc, which d points into, so from here on only doc may be examined.
  ASSERT_EQ(wire(m, &doc), RESULT_SUCCESS);
  EXPECT_EQ(kwix_has_shared_secret(doc.data(), doc.size()), 0);
  // File type: given below 4, else 1.
  m.has_file_type = 1;
  m.file_type = 3;
  ASSERT_EQ(wire(m, &doc), RESULT_SUCCESS);
  // Two count bytes, then the key and length of the first pair, put that pair's value at offset 4.
  EXPECT_EQ(doc[4], 3);
  m.file_type = 4;
  ASSERT_EQ(wire(m, &doc), RESULT_SUCCESS);
  EXPECT_EQ(doc[4], 1);
  // Missing pieces.
  KwixOutgoingMessage bad = message(nullptr);
  EXPECT_EQ(wire(bad, &doc), RESULT_INVALID_PARAM);
  bad = message("x");
  bad.guid = nullptr;
  EXPECT_EQ(wire(bad, &doc), RESULT_INVALID_PARAM);
}

TEST_F(KwixWireBody, AttachmentSlots) {
  std::vector<std::string> names(300);
  std::vector<const char*> ptrs(300);
  for (int i = 0; i < 300; ++i) {
    names[i] = "file" + std::to_string(i);
    ptrs[i] = names[i].c_str();
  }
  // A missing name must still take its slot, as an empty value, or the names after it would shift;
  // the lookup of entry 1 below checks this.
  ptrs[1] = nullptr;
  std::vector<uint8_t> paged(300, 0), algos(300, 1);
  std::vector<int16_t> pages(300, 9);
  // Slot 2 alone is flagged as paged. The page counts are all 9, yet slot 0 must report 0 and slot
  // 2 must report 9, so the flag decides. Only three page entries are given, so later slots get
  // none.
  paged[2] = 1;
  std::vector<uint64_t> sizes(300, 1000), stored(300, 600);
  KwixOutgoingMessage m = message("b");
  m.attachment_names = ptrs.data();
  m.attachment_name_count = 300;
  m.attachment_count = 300;
  m.paged_flags = paged.data();
  m.page_counts = pages.data();
  m.page_entry_count = 3;
  m.compression_algorithms = algos.data();
  m.uncompressed_sizes = sizes.data();
  m.stored_sizes = stored.data();
  m.storage_entry_count = 300;
  ASSERT_TRUE(decode(wire, m));
  EXPECT_EQ(kwix_meta_count(&d.meta, KWIX_KEY_ATTACHMENT_NAME), 244u);
  EXPECT_EQ(kwix_meta_count(&d.meta, KWIX_KEY_TOTAL_PAGES), 3u);
  EXPECT_EQ(kwix_meta_count(&d.meta, KWIX_KEY_PAGED_ATTACHMENT), 244u);
  KwixSlice s;
  int32_t present = 0;
  kwix_meta_find(&d.meta, KWIX_KEY_ATTACH_COUNT, &s, &present);
  EXPECT_EQ(s.data[0], 255);
  kwix_meta_find_nth(&d.meta, KWIX_KEY_ATTACHMENT_NAME, 1, &s, &present);
  EXPECT_EQ(s.length, 0u);
  kwix_meta_find_nth(&d.meta, KWIX_KEY_TOTAL_PAGES, 2, &s, &present);
  EXPECT_EQ(s.data[0], 9);
  kwix_meta_find_nth(&d.meta, KWIX_KEY_TOTAL_PAGES, 0, &s, &present);
  EXPECT_EQ(s.data[0], 0);
  kwix_meta_find(&d.meta, KWIX_KEY_PAGED_ATTACHMENT, &s, &present);
  uint8_t alg = 0;
  uint64_t un = 0, st = 0;
  ASSERT_EQ(kwix_paged_attachment_parse(s.data, s.length, &alg, &un, &st), 1);
  EXPECT_EQ(alg, 1);
  EXPECT_EQ(un, 1000u);
  EXPECT_EQ(st, 600u);
  EXPECT_EQ(kwix_paged_attachment_parse(s.data, 16, &alg, &un, &st), 0);
  // Slot order: name, pages, storage entry for each slot.
  EXPECT_EQ(d.meta.pairs[4].key, KWIX_KEY_ATTACHMENT_NAME);
  EXPECT_EQ(d.meta.pairs[5].key, KWIX_KEY_TOTAL_PAGES);
  EXPECT_EQ(d.meta.pairs[6].key, KWIX_KEY_PAGED_ATTACHMENT);
  // Attachment count alone: 255 slots at most; a name of 300 bytes is cut.
  KwixOutgoingMessage c = message("b");
  c.attachment_count = 300;
  std::string long_name(300, 'n');
  const char* one[1] = {long_name.c_str()};
  c.attachment_names = one;
  c.attachment_name_count = 1;
  ASSERT_TRUE(decode(wire, c));
  kwix_meta_find(&d.meta, KWIX_KEY_ATTACH_COUNT, &s, &present);
  EXPECT_EQ(s.data[0], 255);
  kwix_meta_find(&d.meta, KWIX_KEY_ATTACHMENT_NAME, &s, &present);
  EXPECT_EQ(s.length, 255u);
}

TEST(KwixSharedSecretScan, Edges) {
  Bytes zero = {0, 0};
  EXPECT_EQ(kwix_has_shared_secret(zero.data(), 2), 0);
  Bytes cut = {1, 0, 47};
  EXPECT_EQ(kwix_has_shared_secret(cut.data(), 3), -1);
  // A pair 47 with value 1 comes first, yet the answer is -1, so finding the flag does not settle
  // the result.
  Bytes after = kwix_test::meta({{47, {1}}, {2, {}}}, 3);
  EXPECT_EQ(kwix_has_shared_secret(after.data(), after.size()), -1);
  Bytes off = kwix_test::meta({{47, {0}}});
  EXPECT_EQ(kwix_has_shared_secret(off.data(), off.size()), 0);
}

// Chunk pairs of an outgoing document and the inner document they carry.
struct Envelope {
  Bytes inner;
  std::vector<size_t> chunk_sizes;
  uint32_t header_length = 0;
};
// Walks the pairs by hand, so the chunk layout is checked without the library's decoder. It
// follows lengths as read and therefore needs a complete document from the encoder.
Envelope envelope_of(const Bytes& doc) {
  Envelope e;
  uint32_t count = doc[0] | (doc[1] << 8);
  size_t at = 2;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t key = doc[at], len = doc[at + 1];
    const uint8_t* v = doc.data() + at + 2;
    // The length is in value bytes 4 to 7, low byte first. The top byte is widened before its
    // shift to keep it out of an int's sign bit.
    if (key == 198) e.header_length = v[4] | (v[5] << 8) | (v[6] << 16) | ((uint32_t)v[7] << 24);
    if (key == 199) {
      // The first 4 bytes of a chunk value are not part of the inner document. The length byte
      // allows at most 255, so a chunk carries at most 251.
      e.chunk_sizes.push_back(len - 4u);
      e.inner.insert(e.inner.end(), v + 4, v + len);
    }
    at += 2 + (size_t)len;
  }
  return e;
}

TEST_F(KwixOutgoing, PlainMessageCarriesStyledInnerDocument) {
  KwixRecipientRef to[1] = {{42, 3}};
  KwixOutgoingMessage m = message("Hello there\n- item\nhttps://ex.org/x");
  m.to = to;
  m.to_count = 1;
  ASSERT_TRUE(decode(outgoing, m));
  ASSERT_LE(doc.size(), 524288u);
  EXPECT_EQ(d.from_envelope, 1);
  EXPECT_EQ(d.version, KWIX_VERSION_V1);
  EXPECT_EQ(d.compression, KWIX_COMPRESSION_ZLIB);
  EXPECT_EQ(kwix_meta_count(&d.meta, KWIX_KEY_TO), 1u);
  EXPECT_EQ(kwix_meta_count(&d.meta, KWIX_KEY_VERSION), 1u);
  EXPECT_EQ(std::string((const char*)d.outer_body.data, d.outer_body.length), "Hello there\nitem\n\nhttps://ex.org/x");
  EXPECT_EQ(kwix_body_format(doc.data(), doc.size()), 0);
  Envelope e = envelope_of(doc);
  EXPECT_EQ(e.header_length, e.inner.size());
  for (size_t i = 0; i + 1 < e.chunk_sizes.size(); ++i) EXPECT_EQ(e.chunk_sizes[i], 251u);
  // Rounds up: 251 inner bytes give 501 / 251 = 1 chunk, and 252 give 502 / 251 = 2.
  EXPECT_EQ(e.chunk_sizes.size(), (e.inner.size() + 250) / 251);
  // The outer document alone reads as plain text.
  KwixDocument outer;
  ASSERT_EQ(kwix_decode_document(doc.data(), doc.size(), nullptr, &outer, &arena), KWIX_OK);
  EXPECT_EQ(outer.version, KWIX_VERSION_V0);
  // The 9 is a start value that a body format pair has to replace; without such a pair the
  // comparison below fails.
  uint8_t format = 9;
  int32_t present = 0;
  for (uint32_t i = 0; i < outer.meta.count; ++i)
    if (outer.meta.pairs[i].key == KWIX_KEY_BODY_FORMAT) format = outer.meta.pairs[i].value[0];
  EXPECT_EQ(format, KWIX_BODY_PLAIN);
  (void)present;
}

TEST_F(KwixOutgoing, ChunkBoundaries) {
  // Bodies of growing length until inner documents of 251 and 252 bytes turn up.
  bool saw251 = false, saw252 = false;
  std::string body;
  uint32_t seed = 7;
  for (int i = 0; i < 400 && !(saw251 && saw252); ++i) {
    // The seed is fixed, so each run builds the same bodies; the first character is 'K', from
    // 52332 % 90 = 42 added to '!'. Varied characters compress poorly, so the inner document keeps
    // growing in small steps.
    seed = seed * 1103515245u + 12345u;
    body.push_back((char)('!' + (seed >> 16) % 90));
    KwixOutgoingMessage m = message(body.c_str());
    ASSERT_EQ(outgoing(m, &doc), RESULT_SUCCESS);
    Envelope e = envelope_of(doc);
    if (e.inner.size() == 251) {
      saw251 = true;
      EXPECT_EQ(e.chunk_sizes, (std::vector<size_t>{251}));
    }
    if (e.inner.size() == 252) {
      saw252 = true;
      EXPECT_EQ(e.chunk_sizes, (std::vector<size_t>{251, 1}));
    }
  }
  // Without this check the test would pass even if neither size ever came up.
  EXPECT_TRUE(saw251 && saw252);
}

TEST_F(KwixOutgoing, MarkdownAndSharedSecretOuterText) {
  KwixOutgoingMessage m = message("# Title\n\nSee [site](https://ex.org/s)");
  m.body_format = KWIX_BODY_MARKDOWN;
  ASSERT_TRUE(decode(outgoing, m));
  ASSERT_EQ(d.from_envelope, 1);
  EXPECT_EQ(std::string((const char*)d.outer_body.data, d.outer_body.length), "Title\n\nSee site (https://ex.org/s)");
  EXPECT_EQ(kwix_body_format(doc.data(), doc.size()), KWIX_BODY_MARKDOWN);

  m.shared_secret = 1;
  ASSERT_TRUE(decode(outgoing, m));
  ASSERT_EQ(d.from_envelope, 1);
  // With a shared secret the outer text is a fixed notice and no longer the message's own words.
  EXPECT_EQ(std::string((const char*)d.outer_body.data, d.outer_body.length), KWIX_MSG_ENCRYPTED_BODY);
  EXPECT_EQ(kwix_has_shared_secret(doc.data(), doc.size()), 1);
}

TEST_F(KwixOutgoing, GivenDocuments) {
  auto cs = std::make_unique<ComposeStyles>();
  compose_styles_init(cs.get());
  compose_styles_apply(cs.get(), 0, 4, COMPOSE_CHANGE_BOLD);
  uint8_t* styled = nullptr;
  size_t n = 0;
  char msg[128];
  ASSERT_EQ(compose_build_kwix("s", "bold text", cs.get(), &styled, &n, msg, sizeof(msg)), 1);
  Bytes given = take(styled, n);
  KwixOutgoingMessage m = message("ignored for the inner document");
  // With a document set, the outer text is taken from it and not from the body, so "bold text" is
  // expected below.
  m.document = given.data();
  m.document_length = given.size();
  ASSERT_TRUE(decode(outgoing, m));
  ASSERT_EQ(d.from_envelope, 1);
  EXPECT_EQ(std::string((const char*)d.outer_body.data, d.outer_body.length), "bold text");
  KwixTextStyle st;
  kwix_text_style_get(&d.styles, 1, &st);
  EXPECT_EQ(st.flags, COMPOSE_FLAG_BOLD);

  // Refusals: Version 2, a text section that does not decode, no Version, too long.
  kwix_test::V1 v;
  v.styles = kwix_test::Styles().build();
  v.pairs = {{30, {2}}};
  Bytes bad = v.build();
  m.document = bad.data();
  m.document_length = bad.size();
  EXPECT_EQ(outgoing(m, &doc), RESULT_INVALID_PARAM);
  v.pairs = {{30, {1}}};
  v.text = {0x02, 0x11, 0, 'x', 0x14, 0x03};  // style 0 does not exist
  bad = v.build();
  m.document = bad.data();
  m.document_length = bad.size();
  EXPECT_EQ(outgoing(m, &doc), RESULT_INVALID_PARAM);
  Bytes v0 = kwix_test::v0({}, "plain");
  m.document = v0.data();
  m.document_length = v0.size();
  EXPECT_EQ(outgoing(m, &doc), RESULT_INVALID_PARAM);
  // The pointer stays set while the length is 0. This is refused too; the body does not step in
  // for an empty document.
  m.document_length = 0;
  EXPECT_EQ(outgoing(m, &doc), RESULT_INVALID_PARAM);
  EXPECT_EQ(kwix_build_outgoing_document(nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(KwixOutgoing, SizeLimits) {
  // Text beyond the compose limit cannot be styled.
  std::string big(16384, 'x');
  KwixOutgoingMessage m = message(big.c_str());
  // The message is refused as a whole, with no fallback to an unstyled document.
  EXPECT_EQ(outgoing(m, &doc), RESULT_INVALID_PARAM);
  // The largest composable text fits.
  std::string body(16000, 'y');
  m = message(body.c_str());
  ASSERT_EQ(outgoing(m, &doc), RESULT_SUCCESS);
  EXPECT_LE(doc.size(), 524288u);
}

}  // namespace
