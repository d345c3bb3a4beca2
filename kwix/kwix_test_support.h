// Test-only KWIX document builder: assembles documents byte by byte so the
// tests, the fuzz seed writer and the benchmarks can make fixtures without the
// codec's writer. Builds exactly what it is told, malformed or not.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"

namespace kwix_test {

using Bytes = std::vector<uint8_t>;

struct Pair {
  uint8_t key;
  Bytes value;
};

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int v : list) out.push_back((uint8_t)v);
  return out;
}
inline void put_u16(Bytes& out, uint16_t v) {
  out.push_back((uint8_t)v);
  out.push_back((uint8_t)(v >> 8));
}
inline void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Pair count (u16) and the pairs; `count_override` >= 0 writes that count instead.
inline Bytes meta(const std::vector<Pair>& pairs, int count_override = -1) {
  Bytes out;
  put_u16(out, count_override >= 0 ? (uint16_t)count_override : (uint16_t)pairs.size());
  for (const Pair& p : pairs) {
    out.push_back(p.key);
    out.push_back((uint8_t)p.value.size());
    append(out, p.value);
  }
  return out;
}

// v0: meta, FS FS STX, body to the end.
inline Bytes v0(const std::vector<Pair>& pairs, const std::string& body) {
  Bytes out = meta(pairs);
  out.push_back(0x1C);
  out.push_back(0x1C);
  out.push_back(0x02);
  append(out, bytes(body));
  return out;
}

// A styles payload: LayoutID, optional 6-byte page background, twelve
// sub-tables. `tables[i]` is the header byte and records of sub-table i; an
// empty entry writes only the GS.
struct SubTable {
  bool present = false;
  uint8_t header = 0;
  Bytes records;
};
struct Styles {
  uint16_t layout_id = 0;
  Bytes page_background;  // 0 or 6 bytes
  SubTable tables[12];
  Styles& table(int index, uint8_t header, const Bytes& records) {
    tables[index].present = true;
    tables[index].header = header;
    tables[index].records = records;
    return *this;
  }
  Bytes build() const {
    Bytes out;
    put_u16(out, layout_id);
    append(out, page_background);
    for (const SubTable& t : tables) {
      out.push_back(0x1D);
      if (t.present) {
        out.push_back(t.header);
        append(out, t.records);
      }
    }
    return out;
  }
};
inline uint8_t header(int count, int tier) { return (uint8_t)((count << 2) | tier); }
// One Text record of tier 0 (8 bytes).
inline Bytes text_record(uint16_t font_id = 0, uint8_t size = 16, uint8_t flags = 0, uint16_t colour = 17) {
  Bytes r;
  put_u16(r, font_id);
  r.push_back(size);
  r.push_back(flags);
  put_u16(r, colour);
  put_u16(r, 12);
  return r;
}

// One resource record.
inline void resource(Bytes& out, uint8_t id, uint8_t type, const Bytes& data) {
  out.push_back(id);
  out.push_back(type);
  put_u32(out, (uint32_t)data.size());
  append(out, data);
}

inline void section(Bytes& out, const Bytes& payload) {
  out.push_back(0x1C);
  put_u32(out, (uint32_t)payload.size());
  append(out, payload);
}

// zlib at level 9, as the writer produces it.
inline Bytes deflate9(const Bytes& in) {
  uLongf bound = compressBound((uLong)in.size());
  Bytes out(bound);
  if (compress2(out.data(), &bound, in.data(), (uLong)in.size(), 9) != Z_OK) return {};
  out.resize(bound);
  return out;
}

// The inflated blob of a compressed document.
inline Bytes blob(const Bytes& styles, const Bytes& text) {
  Bytes b;
  b.reserve(9 + styles.size() + text.size());
  put_u32(b, (uint32_t)styles.size());
  append(b, styles);
  b.push_back(0x1C);
  put_u32(b, (uint32_t)text.size());
  append(b, text);
  return b;
}

struct V1 {
  std::vector<Pair> pairs = {{30, {1}}};  // Version 1
  Bytes styles;
  Bytes text = bytes({0x02, 0x03});
  bool compress = false;
  bool with_resources = false;
  Bytes resources;
  bool with_logic = true;  // only when with_resources
  uint32_t logic_length = 0;
  Bytes tail;  // extensions or garbage after the logic slot (or after the text)
  Bytes build() const {
    Bytes out = meta(pairs);
    if (compress) {
      Bytes b = blob(styles, text);
      Bytes z = deflate9(b);
      out.push_back(0x1C);
      put_u32(out, (uint32_t)z.size());
      put_u32(out, (uint32_t)b.size());
      append(out, z);
    } else {
      section(out, styles);
      section(out, text);
    }
    if (with_resources) {
      section(out, resources);
      if (with_logic) {
        out.push_back(0x1C);
        put_u32(out, logic_length);
        out.insert(out.end(), logic_length < 64 ? logic_length : 0, 0);
      }
    }
    append(out, tail);
    return out;
  }
};

// Appends words picked from `words` by a fixed pseudo-random sequence from
// `seed`, a bold run (style 1) now and then and a line break (VT) every dozen
// words, while `t` is shorter than `limit` bytes.
inline void append_prose(Bytes& t, const char* const* words, size_t word_count, uint32_t seed, size_t limit) {
  int count = 0;
  while (t.size() < limit) {
    seed = seed * 1103515245u + 12345u;
    const char* w = words[(seed >> 16) % word_count];
    bool bold = ((seed >> 8) & 31) == 0;
    if (bold) append(t, {0x11, 0});
    t.insert(t.end(), w, w + std::strlen(w));
    if (bold) t.push_back(0x14);
    t.push_back(' ');
    if (++count % 12 == 0) t.push_back(0x0B);
  }
}

inline Bytes sha256_of(const Bytes& data) {
  Bytes d(32);
  crypto_sha256(data.data(), data.size(), d.data());
  return d;
}

// An envelope: a v0 document with MetaFileType 1, an optional header pair and
// the inner document cut into chunk pairs of at most 251 bytes.
struct Envelope {
  Bytes inner;
  std::string body = "plain body";
  bool with_header = true;
  int64_t header_length_delta = 0;  // added to the inner length in the header
  std::vector<Pair> extra_pairs;
  Bytes build() const {
    std::vector<Pair> pairs = {{0, {1}}};
    if (with_header) {
      Pair h{198, bytes("OBH1")};
      put_u32(h.value, (uint32_t)((int64_t)inner.size() + header_length_delta));
      append(h.value, sha256_of(inner));
      pairs.push_back(h);
    }
    for (size_t at = 0; at < inner.size(); at += 251) {
      size_t n = inner.size() - at < 251 ? inner.size() - at : 251;
      Pair c{199, bytes("OBD1")};
      c.value.insert(c.value.end(), inner.begin() + (long)at, inner.begin() + (long)(at + n));
      pairs.push_back(c);
    }
    for (const Pair& p : extra_pairs) pairs.push_back(p);
    return v0(pairs, body);
  }
};

}  // namespace kwix_test
