/*
 * Serves a signed theme catalogue, theme packs and thumbnails over a one-node file service, and
 * can spoil the replies on request. Small builders make PNG, JPEG, GIF and zip bytes in memory, so
 * no fixture files are needed. A new catalogue or knob is stored under the service's mutex, then
 * publish_locked signs the catalogue afresh and lays out the pair of index files. Other files go
 * straight to the file service, past mutex and knob. publish_world runs the whole path: packs and
 * thumbnails first, then the catalogue that names them with their hashes and sizes.
 */
#include "testnet/themes_service.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "core/crypto.h"
#include "testnet/file_service.h"

namespace {
constexpr size_t kCatalogMax = 1048576;
constexpr const char* kIndex = "index.json";
constexpr const char* kSignature = "index.json.sig";
constexpr size_t kPngChunkOverhead = 12;  // length, type, CRC
constexpr size_t kJpegSegmentMax = 65535;  // a segment's length field counts itself
constexpr size_t kJpegSegmentOverhead = 4;  // marker and length

// Big-endian, as PNG lengths and CRCs and the zlib checksum want it: 8 becomes 00 00 00 08. The
// zip code uses put32le instead.
void put32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The reflected CRC-32 that PNG and zip share, so both builders call it. An empty input gives 0.
uint32_t crc32_of(const std::string& bytes) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
      uint32_t c = n;
      // The subtraction makes a mask without a branch: all ones when the low bit of c is set, so
      // the polynomial is mixed in, and zero otherwise.
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[n] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

// `type` must hold at least four characters. The length field counts the data alone, while the CRC
// covers type and data, hence the joined string.
void png_chunk(std::string* out, const char* type, const std::string& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out->append(typed);
  put32(out, crc32_of(typed));
}

// An 8 x 8 grey PNG whose image data is one stored deflate block; `pad`
// bytes more go into a private ancillary chunk (or after IEND when a chunk
// does not fit).
std::string make_png(size_t pad) {
  // Eight rows of a filter byte and eight pixels make 72 bytes, few enough for one stored block,
  // whose length field has 16 bits.
  std::string raw;
  for (int y = 0; y < 8; y++) {
    raw.push_back('\0');  // filter: none
    raw.append(8, static_cast<char>(0x80));
  }
  // Adler-32 of the uncompressed rows, which closes the zlib stream. The bytes are read as
  // unsigned char because 0x80 could otherwise be added as -128.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // Two bytes of zlib header, then the byte that opens a final stored block. Its length follows
  // low byte first, then the complement of that length: 72 gives 48 00 B7 FF.
  std::string zlib = "\x78\x01\x01";
  const uint16_t n = static_cast<uint16_t>(raw.size());
  zlib.push_back(static_cast<char>(n & 0xFF));
  zlib.push_back(static_cast<char>(n >> 8));
  zlib.push_back(static_cast<char>(~n & 0xFF));
  zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
  zlib += raw;
  put32(&zlib, b << 16 | a);

  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(&ihdr, 8);
  put32(&ihdr, 8);
  ihdr.append("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  png_chunk(&out, "IHDR", ihdr);
  // The chunk's own 12 bytes count towards `pad`, so the file grows by exactly `pad`: 60 gives a
  // chunk of 48 zeros, and 12 gives an empty chunk.
  if (pad >= kPngChunkOverhead) png_chunk(&out, "ozPd", std::string(pad - kPngChunkOverhead, '\0'));
  png_chunk(&out, "IDAT", zlib);
  png_chunk(&out, "IEND", "");
  if (pad > 0 && pad < kPngChunkOverhead) out.append(pad, '\0');
  return out;
}

// A 1 x 1 grey baseline JPEG: one quantisation table, one-code Huffman
// tables and a scan of a zero DC difference and an end of block. `pad` bytes
// more go into comment segments (or after EOI when a segment does not fit).
std::string make_jpeg(size_t pad) {
  std::string out = "\xFF\xD8";
  size_t trailing = 0;
  while (pad > 0) {
    if (pad < kJpegSegmentOverhead) {
      trailing = pad;
      break;
    }
    // n is the size of the whole segment, marker included. The marker's two bytes are not in the
    // length field, so a segment can take 65537 bytes of padding.
    size_t n = pad < kJpegSegmentMax + 2 ? pad : kJpegSegmentMax + 2;
    // Leaves enough for another segment when the rest would be one to three bytes. With pad 65539,
    // n drops from 65537 to 65533, and the remaining 6 bytes make a second segment with two spaces
    // in it.
    if (pad - n > 0 && pad - n < kJpegSegmentOverhead) n -= kJpegSegmentOverhead;
    const size_t length = n - 2;
    out += "\xFF\xFE";
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
    out.append(n - kJpegSegmentOverhead, ' ');
    pad -= n;
  }
  // These strings hold zero bytes, so each append gives its length; without it the copy would end
  // at the first zero.
  out.append("\xFF\xDB\x00\x43\x00", 5);
  out.append(64, '\x01');
  out.append("\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00", 13);
  for (const char* table : {"\x00", "\x10"}) {  // DC 0, then AC 0: one code of one bit for symbol 0
    out.append("\xFF\xC4\x00\x14", 4);
    out.append(table, 1);
    out.push_back('\x01');
    out.append(15, '\0');
    out.push_back('\0');
  }
  out.append("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  out.push_back('\x3F');  // "0" DC, "0" end of block, then ones
  out.append("\xFF\xD9", 2);
  // Reached with a non-zero count only when the caller's `pad` is 1 to 3, since the loop above
  // never leaves so small a rest behind a segment.
  out.append(trailing, '\0');
  return out;
}

// The simulated world's catalogue key pair (a test fixture): the Ed25519
// seed here, its public key in themes_service_key.pub.
constexpr uint8_t kWorldSeed[32] = {0xc6, 0x7d, 0x1f, 0x5a, 0x41, 0x47, 0x35, 0x68, 0xc6, 0x70, 0x90,
                                    0x2e, 0x12, 0x53, 0x1e, 0x7e, 0x69, 0x41, 0x67, 0x84, 0x3f, 0x65,
                                    0x75, 0xe1, 0x4c, 0x70, 0xdc, 0x75, 0x79, 0x89, 0x59, 0x5c};

// The world's themes: id (also the label's stem) and the colours that make
// them look their own.
struct WorldTheme {
  const char* id;
  const char* label;
  // Whole key=value lines, each ending in a newline, because publish_world appends the text
  // unchanged to theme.txt.
  const char* palette;
};
// A count raised without a new entry here would leave null pointers, which publish_world turns
// into strings.
constexpr WorldTheme kWorldThemes[THEMES_WORLD_COUNT] = {
    {"harbour", "Harbour",
     "background=#0F2231FF\nsurface=#163247FF\nnav_bg=#0B1A26FF\nstatus_bg=#0B1A26FF\naccent=#3FA7D6FF\n"
     "accent_dim=#1D4E66FF\ntext=#E6F1F7FF\ntext_muted=#9DB7C6FF\nrow_bg=#122A3BFF\n"},
    {"meadow", "Meadow",
     "background=#F3F7EEFF\nsurface=#FFFFFFFF\nnav_bg=#E4EEDAFF\nstatus_bg=#E4EEDAFF\naccent=#3E7B27FF\n"
     "accent_dim=#B9D8A8FF\ntext=#1F2A1AFF\ntext_muted=#4C5C44FF\nrow_bg=#F8FBF5FF\n"},
};

// Zip fields are little-endian: the signature 0x04034b50 goes out as 50 4B 03 04.
void put16le(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32le(std::string* out, uint32_t v) {
  put16le(out, v & 0xFFFF);
  put16le(out, v >> 16);
}

// A zip archive of one stored file.
std::string make_zip(const std::string& name, const std::string& data) {
  const uint32_t crc = crc32_of(data), size = static_cast<uint32_t>(data.size());
  const uint32_t kDosDate = 0x21;  // 1980-01-01
  // The run of fields that the local header and the central directory entry have in common,
  // written by one lambda so that the two copies agree.
  auto common = [&](std::string* out) {
    put16le(out, 20);  // version needed
    put16le(out, 0);   // flags
    put16le(out, 0);   // stored
    put16le(out, 0);   // time
    put16le(out, kDosDate);
    put32le(out, crc);
    put32le(out, size);
    put32le(out, size);
    put16le(out, static_cast<uint32_t>(name.size()));
    put16le(out, 0);  // extra
  };
  std::string zip;
  put32le(&zip, 0x04034b50);
  common(&zip);
  zip += name + data;
  // The end record needs the directory's offset from the start of the archive. With the name
  // theme.txt and 100 bytes of data it is 30 + 9 + 100 = 139.
  const uint32_t central_at = static_cast<uint32_t>(zip.size());
  std::string central;
  put32le(&central, 0x02014b50);
  put16le(&central, 20);  // made by
  common(&central);
  put16le(&central, 0);   // comment
  put16le(&central, 0);   // disk
  put16le(&central, 0);   // internal attributes
  put32le(&central, 0);   // external attributes
  put32le(&central, 0);   // local header offset
  central += name;
  zip += central;
  put32le(&zip, 0x06054b50);
  put16le(&zip, 0);
  put16le(&zip, 0);
  put16le(&zip, 1);
  put16le(&zip, 1);
  put32le(&zip, static_cast<uint32_t>(central.size()));
  put32le(&zip, central_at);
  put16le(&zip, 0);
  return zip;
}

// The explicit length of 35 keeps the zero bytes in the literal. Padding goes after the 0x3B
// trailer, outside the image's blocks.
std::string make_gif(size_t pad) {
  std::string out("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF"
                  "\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3B",
                  35);
  out.append(pad, '\0');
  return out;
}
}  // namespace

struct ThemesService {
  // Owned: started by themes_service_start and stopped by themes_service_stop. Like base and the
  // keys, it is set before the service is handed out and then stays the same, so it is read
  // without the mutex.
  FileService* files = nullptr;
  std::string base;
  uint8_t seed[32];
  uint8_t public_key[32];
  std::mutex mutex;  // guards catalog and knob
  std::string catalog;
  std::string previous_catalog;  // the one published before `catalog`
  // A flag of its own, since a catalogue of zero length is accepted and still counts as one.
  bool has_catalog = false;
  bool has_previous = false;
  int knob = THEMES_SERVICE_NORMAL;
};

// Lays the catalogue and its signature out as the knob says.
static void publish_locked(ThemesService* s) {
  testnet_file_service_unpublish(s->files, kIndex);
  testnet_file_service_unpublish(s->files, kSignature);
  if (!s->has_catalog) return;
  // Before a second catalogue has been put there is no earlier one, and this knob serves the
  // current one.
  const bool previous = s->knob == THEMES_SERVICE_PREVIOUS_CATALOG && s->has_previous;
  std::string body = previous ? s->previous_catalog : s->catalog;
  // Pads to 1048577 bytes, one over the limit. Signing comes later and covers the spaces, so size
  // is the only thing wrong with the reply.
  if (s->knob == THEMES_SERVICE_CATALOG_OVERSIZE && body.size() <= kCatalogMax) body.append(kCatalogMax + 1 - body.size(), ' ');
  uint8_t sig[64];
  // Signs one byte more than is served: the signature has the right length and form but does not
  // verify against the body.
  std::string signed_bytes = s->knob == THEMES_SERVICE_SIGNATURE_WRONG ? body + " " : body;
  if (crypto_ed25519_sign(s->seed, signed_bytes.data(), signed_bytes.size(), sig) != RESULT_SUCCESS) return;
  std::string signature(reinterpret_cast<const char*>(sig), sizeof sig);
  if (s->knob == THEMES_SERVICE_SIGNATURE_63) signature.pop_back();
  if (s->knob == THEMES_SERVICE_SIGNATURE_65) signature.push_back('\0');
  if (s->knob != THEMES_SERVICE_CATALOG_404) testnet_file_service_publish(s->files, kIndex, body.data(), body.size());
  if (s->knob != THEMES_SERVICE_SIGNATURE_404)
    testnet_file_service_publish(s->files, kSignature, signature.data(), signature.size());
}

// Port 0 selects the default port. On a failure after the first check *out is null and there is
// nothing to stop.
CoreResult themes_service_start(const char* ip, int port, ThemesService** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  ThemesService* s = new ThemesService();
  memcpy(s->seed, kWorldSeed, sizeof s->seed);
  if (crypto_ed25519_public_key(s->seed, s->public_key) != RESULT_SUCCESS) {
    delete s;
    return RESULT_ERROR;
  }
  FileServiceOptions options{};
  options.ip = ip;
  options.port_base = port ? port : THEMES_SERVICE_PORT_DEFAULT;
  // One node only, which is why the other calls name node 0.
  options.node_count = 1;
  options.path_prefix = "/themes/";
  CoreResult rc = testnet_file_service_start(&options, &s->files);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(s->seed, sizeof s->seed);
    delete s;
    return rc;
  }
  char url[128];
  testnet_file_service_url(s->files, 0, "/themes/", url, sizeof url);
  s->base = url;
  *out = s;
  return RESULT_SUCCESS;
}

// Accepts null. The pointer from themes_service_base dies with the service.
void themes_service_stop(ThemesService* service) {
  if (!service) return;
  testnet_file_service_stop(service->files);
  crypto_wipe(service->seed, sizeof service->seed);
  delete service;
}

const char* themes_service_base(const ThemesService* service) { return service ? service->base.c_str() : ""; }

void themes_service_public_key(const ThemesService* service, uint8_t out32[32]) {
  if (service && out32) memcpy(out32, service->public_key, 32);
}

CoreResult themes_service_put_catalog(ThemesService* service, const void* bytes, size_t length) {
  if (!service || (!bytes && length > 0)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->mutex);
  // Each call moves the current catalogue back one step, even when the new bytes are the same, and
  // anything older is forgotten.
  if (service->has_catalog) {
    service->previous_catalog = service->catalog;
    service->has_previous = true;
  }
  service->catalog.assign(static_cast<const char*>(bytes), length);
  service->has_catalog = true;
  publish_locked(service);
  return RESULT_SUCCESS;
}

// Knobs do not alter files put here. The two index names belong to publish_locked, which withdraws
// them at the next catalogue or knob change.
void themes_service_put_file(ThemesService* service, const char* name, const void* bytes, size_t length) {
  if (service) testnet_file_service_publish(service->files, name, bytes, length);
}

void themes_service_remove_file(ThemesService* service, const char* name) {
  if (service) testnet_file_service_unpublish(service->files, name);
}

void themes_service_set_knob(ThemesService* service, int knob) {
  if (!service) return;
  std::lock_guard<std::mutex> lock(service->mutex);
  service->knob = knob;
  // Set on every call, so that moving on from NO_ANSWER makes the node answer again. The catalogue
  // pair is then laid out anew, which undoes the previous knob.
  testnet_file_service_set_node_mode(service->files, 0,
                                     knob == THEMES_SERVICE_NO_ANSWER ? FILE_SERVICE_NO_ANSWER : FILE_SERVICE_NORMAL, 0,
                                     nullptr);
  publish_locked(service);
}

uint32_t themes_service_request_count(const ThemesService* service) {
  return service ? testnet_file_service_request_count(service->files, 0) : 0;
}

void themes_service_put_file_changed(ThemesService* service, const char* name, const void* bytes, size_t length,
                                     int how) {
  if (!service || (!bytes && length > 0)) return;
  std::string served(static_cast<const char*>(bytes), length);
  if (how == THEMES_FILE_ONE_BYTE_MORE) served.push_back('x');
  // Flips one bit in the middle and keeps the length, so a size check passes and only the content
  // differs: of 10 bytes, byte 5 changes. Empty input stays as it is.
  if (how == THEMES_FILE_ALTERED && !served.empty()) served[served.size() / 2] ^= 0x01;
  testnet_file_service_publish(service->files, name, served.data(), served.size());
}

// Returns the published bytes so that the caller can compare them. A size below the smallest
// image, 0 included, gives the smallest: the PNG takes 140 bytes, so a size of 200 means 60 of
// padding. An unknown format gives a PNG.
std::string themes_service_put_thumbnail(ThemesService* service, const char* name, int format, size_t size) {
  auto make = [format](size_t pad) {
    return format == THEMES_THUMBNAIL_JPEG ? make_jpeg(pad) : format == THEMES_THUMBNAIL_GIF ? make_gif(pad)
                                                                                               : make_png(pad);
  };
  const size_t smallest = make(0).size();
  const std::string bytes = make(size > smallest ? size - smallest : 0);
  if (service) testnet_file_service_publish(service->files, name, bytes.data(), bytes.size());
  return bytes;
}

// An index out of range gives an empty string, not null.
const char* themes_world_id(int index) {
  return index >= 0 && index < THEMES_WORLD_COUNT ? kWorldThemes[index].id : "";
}

const char* themes_world_label(int index) {
  return index >= 0 && index < THEMES_WORLD_COUNT ? kWorldThemes[index].label : "";
}

// Does not take the mutex itself, because put_catalog locks it and std::mutex cannot be locked
// twice by one thread.
CoreResult themes_service_publish_world(ThemesService* service) {
  if (!service) return RESULT_INVALID_PARAM;
  std::string themes;
  for (const WorldTheme& t : kWorldThemes) {
    const std::string id = t.id, folder = id + "/1.0/";
    const std::string text = "schema=1\nid=" + id + "\nlabel=" + t.label + "\nblurb=A theme of the simulated world.\n" +
                             t.palette;
    // The zip carries a fixed date, so the same text gives the same pack and digest on every run.
    const std::string pack = make_zip("theme.txt", text);
    themes_service_put_file(service, (folder + "theme.zip").c_str(), pack.data(), pack.size());
    themes_service_put_thumbnail(service, (folder + "thumbnail.png").c_str(), THEMES_THUMBNAIL_PNG, 0);
    char digest[65];
    sha256_hex(pack.data(), pack.size(), digest);
    if (!themes.empty()) themes += ",";
    // Values go into the JSON unescaped, so ids must stay free of quotes and backslashes. The base
    // is joined directly to the folder and so has to end in a slash.
    themes += "{\"id\":\"" + id + "\",\"name\":\"" + id + "\",\"author\":\"Ombrix testnet\",\"version\":\"1.0\"," +
              "\"thumbnail\":\"" + service->base + folder + "thumbnail.png\",\"zip\":\"" + service->base + folder +
              "theme.zip\",\"sha256\":\"" + digest + "\",\"size\":" + std::to_string(pack.size()) +
              ",\"suggested_fonts\":[]}";
  }
  const std::string catalog = "{\"schema\":1,\"generation\":1,\"themes\":[" + themes + "],\"fonts\":[]}";
  return themes_service_put_catalog(service, catalog.data(), catalog.size());
}
