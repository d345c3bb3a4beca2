// Build-time generator of the embedded asset bundle. It draws the window icon
// "icon.bmp" (64 x 64, 32-bit with alpha) and the 256 avatar drawings
// "ombrix-avatars/NewAvatars/NNN.svg" (single-colour, 100 x 100 view box,
// each made from its drawing number), packs them as records (u32 name
// length, u32 data length, name, data; little-endian), gzips the records and
// writes a C++ source holding the 64-bit stream length followed by the
// stream.
//
// Usage: ombrix_asset_pack <output.cpp>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put_u16(Bytes& b, uint16_t v) {
  b.push_back((uint8_t)v);
  b.push_back((uint8_t)(v >> 8));
}
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
}

// ---- Window icon: a gold coin carrying a white envelope --------------------------

Bytes window_icon_bmp() {
  const int size = 64;
  const uint32_t header = 108, offset = 14 + header, pixels = size * size * 4;
  Bytes b;
  b.push_back('B');
  b.push_back('M');
  put_u32(b, offset + pixels);
  put_u32(b, 0);
  put_u32(b, offset);
  // Info header with explicit channel masks, so readers keep the alpha.
  put_u32(b, header);
  put_u32(b, size);
  put_u32(b, size);  // bottom-up rows
  put_u16(b, 1);
  put_u16(b, 32);
  put_u32(b, 3);  // bit fields
  put_u32(b, pixels);
  put_u32(b, 2835);
  put_u32(b, 2835);
  put_u32(b, 0);
  put_u32(b, 0);
  put_u32(b, 0x00FF0000);                       // red
  put_u32(b, 0x0000FF00);                       // green
  put_u32(b, 0x000000FF);                       // blue
  put_u32(b, 0xFF000000);                       // alpha
  put_u32(b, 0x73524742);                       // sRGB
  for (int i = 0; i < 48; ++i) b.push_back(0);  // end points and gamma
  for (int row = size - 1; row >= 0; --row) {
    for (int col = 0; col < size; ++col) {
      float x = col + 0.5f - 32, y = row + 0.5f - 32;
      float d = std::sqrt(x * x + y * y);
      uint8_t r = 0, g = 0, bl = 0, a = 0;
      if (d <= 30) {
        float shade = 1.0f - 0.35f * (y + 30) / 60;
        r = (uint8_t)(236 * shade);
        g = (uint8_t)(178 * shade);
        bl = (uint8_t)(46 * shade);
        a = 255;
        if (d > 26.5f) r = 150, g = 104, bl = 20;
        bool envelope = std::fabs(x) <= 16 && std::fabs(y) <= 11;
        bool flap = std::fabs(std::fabs(x) * 11.0f / 16.0f - (y + 11)) < 1.2f && y < 2;
        bool edge = envelope && (std::fabs(std::fabs(x) - 16) < 1.2f || std::fabs(std::fabs(y) - 11) < 1.2f);
        if (envelope) r = g = bl = 250;
        if (edge || (envelope && flap)) r = 70, g = 60, bl = 50;
      }
      b.push_back(bl);
      b.push_back(g);
      b.push_back(r);
      b.push_back(a);
    }
  }
  return b;
}

// ---- Avatar drawings ------------------------------------------------------------

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return v;
}

// A round head shape by bits 0-1, and a mirrored 5 x 5 pattern of cells from
// the hash, cut out of it; always symmetric, never empty.
std::string avatar_svg(unsigned n) {
  uint32_t h = mix(n * 2654435761u + 0x9E3779B9u);
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" width=\"100\" height=\"100\">";
  char buf[256];
  switch (n & 3) {
    case 0:
      s += "<circle cx=\"50\" cy=\"50\" r=\"46\" fill=\"none\" stroke=\"#fff\" stroke-width=\"6\"/>";
      break;
    case 1:
      s += "<rect x=\"6\" y=\"6\" width=\"88\" height=\"88\" rx=\"18\" fill=\"none\" stroke=\"#fff\" "
           "stroke-width=\"6\"/>";
      break;
    case 2:
      s += "<polygon points=\"50,4 96,50 50,96 4,50\" fill=\"none\" stroke=\"#fff\" stroke-width=\"6\"/>";
      break;
    default:
      s += "<polygon points=\"50,4 90,27 90,73 50,96 10,73 10,27\" fill=\"none\" stroke=\"#fff\" stroke-width=\"6\"/>";
  }
  uint32_t bits = (h >> 2) & 0x7FFF;
  if ((bits & 0x1F) == 0) bits |= 0x15;
  for (int row = 0; row < 5; ++row) {
    for (int col = 0; col < 3; ++col) {
      if (!(bits & (1u << (row * 3 + col)))) continue;
      for (int mirror : {col, 4 - col}) {
        if (col == 2 && mirror != col) continue;
        std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"11\" height=\"11\" rx=\"2\" fill=\"#fff\"/>",
                      23 + mirror * 11, 23 + row * 11);
        s += buf;
      }
    }
  }
  s += "</svg>\n";
  return s;
}

// ---- Packing ------------------------------------------------------------------------

void add_record(Bytes& out, const std::string& name, const Bytes& data) {
  put_u32(out, (uint32_t)name.size());
  put_u32(out, (uint32_t)data.size());
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), data.begin(), data.end());
}

bool gzip(const Bytes& in, Bytes* out) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, (uLong)in.size()) + 64);
  z.next_in = const_cast<Bytes::value_type*>(in.data());
  z.avail_in = (uInt)in.size();
  z.next_out = out->data();
  z.avail_out = (uInt)out->size();
  int r = deflate(&z, Z_FINISH);
  out->resize(z.total_out);
  deflateEnd(&z);
  return r == Z_STREAM_END;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
    return 2;
  }
  Bytes records;
  add_record(records, "icon.bmp", window_icon_bmp());
  for (unsigned n = 0; n < 256; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "ombrix-avatars/NewAvatars/%03u.svg", n);
    std::string svg = avatar_svg(n);
    add_record(records, name, Bytes(svg.begin(), svg.end()));
  }
  Bytes stream;
  if (!gzip(records, &stream)) {
    std::fprintf(stderr, "asset pack: deflate failed\n");
    return 1;
  }
  Bytes blob;
  uint64_t length = stream.size();
  for (int i = 0; i < 8; ++i) blob.push_back((uint8_t)(length >> (8 * i)));
  blob.insert(blob.end(), stream.begin(), stream.end());

  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "// Generated by ombrix_asset_pack; do not edit.\n#include <cstddef>\n\n");
  std::fprintf(
      f,
      "extern const unsigned char ombrix_asset_bundle_blob[];\nextern const size_t ombrix_asset_bundle_blob_size;\n");
  std::fprintf(f, "alignas(8) const unsigned char ombrix_asset_bundle_blob[] = {");
  for (size_t i = 0; i < blob.size(); ++i) std::fprintf(f, "%s%u,", i % 24 == 0 ? "\n" : "", blob[i]);
  std::fprintf(f, "\n};\nconst size_t ombrix_asset_bundle_blob_size = %zu;\n", blob.size());
  bool ok = std::fclose(f) == 0;
  return ok && std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 1;
}
