// The decoder fuzz target's seed corpus: small valid documents of every
// layout. The committed files under fuzz_seeds/kwix_decode_fuzz/ were written
// once by the disabled test below:
//   OMBRIX_KWIX_SEED_DIR=kwix/fuzz_seeds/kwix_decode_fuzz ombrix_kwix_tests
//     --gtest_also_run_disabled_tests --gtest_filter='*WriteSeeds'
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

Bytes rich_styles() {
  kwix_test::Styles st;
  st.layout_id = 0x10C;
  st.page_background = bytes({0xFF, 0xFF, 0, 0, 1, 2});
  st.table(0, header(1, 1), Bytes(12, 3));
  st.table(1, header(1, 0), Bytes(9, 1));
  st.table(4, header(1, 0), Bytes(5, 2));
  Bytes text_records = kwix_test::text_record(4001, 18, 1, 17);
  kwix_test::append(text_records, kwix_test::text_record(0, 12, 6, 0xF800));
  text_records.resize(16);
  Bytes tier2 = text_records;
  tier2.resize(32, 0x21);
  st.table(5, header(2, 2), tier2);
  st.table(6, header(2, 0), bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  st.table(8, header(1, 0), Bytes(6, 0));
  st.table(9, header(1, 0), bytes({0, 1, 0, 0, 0, 0, 0, 0}));
  return st.build();
}

Bytes rich_text() {
  Bytes t = bytes({0x02, 0x11, 0, 'T', 'i', 't', 'l', 'e', 0x14, 0x0B});
  kwix_test::append(t, bytes({0x12, 0, 0x0E, 0, 3, 'u', 'r', 'l', 'l', 'i', 'n', 'k', 0x0F, 0x17}));
  kwix_test::append(t, bytes({0x13, 0, 'a', 0x1F, 'b', 0x1E, 'c', 0x1F, 'd', 0x17}));
  kwix_test::append(t, bytes({0x19, 0, 1, 'o', 'n', 'e', 0x1F, 't', 'w', 'o', 0x17}));
  kwix_test::append(t, bytes({0x0D, 0, 0x16, 0, 0x1A, 1, 2, 0, 'a', 'i', 0x10, 2, 0, 0xDE, 0xAD}));
  kwix_test::append(t, bytes({0x15, 0xFF, 0x01, 0x02, 0x01, 0x0C, 'e', 'n', 'd', 0x03}));
  return t;
}

Bytes with_hash(kwix_test::V1 v, int alg) {
  uint8_t d[32];
  size_t n = 0;
  kwix_content_hash_compute(v.styles.data(), v.styles.size(), v.text.data(), v.text.size(), v.resources.data(),
                            v.resources.size(), alg, d, sizeof(d), &n);
  Bytes value = {(uint8_t)alg};
  value.insert(value.end(), d, d + n);
  v.pairs.push_back({45, value});
  return v.build();
}

std::vector<std::pair<std::string, Bytes>> seeds() {
  std::vector<std::pair<std::string, Bytes>> out;
  Bytes guid(16, 0x42), addr = bytes({1, 0, 0, 0, 9, 0, 2});
  out.push_back({"v0_plain", kwix_test::v0({{2, bytes("Hello")}, {13, addr}, {19, addr}, {25, {1, 2, 3, 4}}},
                                           "Plain body\nsecond line")});
  out.push_back({"v0_wire_body", kwix_test::v0({{0, {1}},
                                                {1, guid},
                                                {3, bytes("a.txt")},
                                                {4, {1, 0}},
                                                {5, {1, 2, 3, 4}},
                                                {6, bytes("page")},
                                                {12, {1}},
                                                {46, {1}},
                                                {47, {0}},
                                                {207, Bytes(16, 7)}},
                                               "body")});
  out.push_back({"meta_only", kwix_test::meta({{33, {1}}, {2, bytes("Only meta")}, {36, bytes("preview")}})});

  kwix_test::V1 v;
  v.pairs = {{30, {1}}, {2, bytes("Styled")}, {42, {0x3F, 0x04}}, {44, bytes("en")}};
  v.styles = rich_styles();
  v.text = rich_text();
  v.with_resources = true;
  kwix_test::resource(v.resources, 0, 0, bytes("\x89PNG"));
  kwix_test::resource(v.resources, 1, 4, bytes("font"));
  kwix_test::resource(v.resources, 2, 9, bytes("?"));
  v.tail = bytes({0x1C, 7, 2, 0, 0, 0, 'x', 'y'});
  out.push_back({"v1_rich", with_hash(v, 2)});

  kwix_test::V1 simple;
  simple.styles = kwix_test::Styles{}.build();
  simple.text = bytes({0x02, 'h', 'i', 0x03});
  out.push_back({"v1_minimal", simple.build()});
  out.push_back({"v1_md5", with_hash(simple, 1)});
  kwix_test::V1 with_offset = simple;
  with_offset.pairs.push_back({40, {0, 0, 0, 0}});
  out.push_back({"v1_text_offset", with_offset.build()});

  kwix_test::V1 z = v;
  z.pairs.push_back({31, {1}});
  z.compress = true;
  out.push_back({"v1_compressed", with_hash(z, 2)});

  kwix_test::Envelope env;
  env.inner = out[3].second;
  env.extra_pairs = {{46, {0}}};
  out.push_back({"envelope", env.build()});
  env.with_header = false;
  env.inner = simple.build();
  out.push_back({"envelope_no_header", env.build()});
  return out;
}

TEST(KwixFuzzSeeds, EverySeedDecodes) {
  for (const auto& [name, data] : seeds()) {
    SCOPED_TRACE(name);
    KwixArena arena;
    ASSERT_EQ(kwix_arena_init(&arena, 4096), KWIX_OK);
    KwixDocument doc;
    EXPECT_EQ(kwix_decode(data.data(), data.size(), nullptr, &doc, &arena), KWIX_OK) << doc.message;
    EXPECT_EQ(doc.outer_projection, 0);
    if (doc.version == KWIX_VERSION_V1) {
      EXPECT_EQ(doc.styles_parsed, 1);
      EXPECT_EQ(doc.text_parsed, 1) << doc.text.message;
      EXPECT_EQ(doc.resources_parsed, doc.resources_raw.length > 0 ? 1 : 0);
    }
    if (name.rfind("envelope", 0) == 0) {
      EXPECT_EQ(doc.from_envelope, 1);
    }
    kwix_arena_free(&arena);
  }
}

TEST(KwixFuzzSeeds, DISABLED_WriteSeeds) {
  const char* dir = std::getenv("OMBRIX_KWIX_SEED_DIR");
  ASSERT_NE(dir, nullptr) << "set OMBRIX_KWIX_SEED_DIR";
  for (const auto& [name, data] : seeds()) {
    std::string path = std::string(dir) + "/" + name + ".kwix";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
  }
}

}  // namespace
