// stb_image, compiled here with our own allocator: every allocation of the
// decoder must fit within the calling thread's budget (theme_decode_budget_*)
// and within THEME_DECODE_ALLOCATION_MAX. Only PNG and JPEG are built in, and
// nothing reads files. The header is the tree's pinned copy
// (third_party/stb_image), whatever stb the system has.
#include "updates/theme_image_stb.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "updates/theme_assets.h"

namespace {
thread_local size_t g_budget = THEME_DECODE_BUDGET_RESTING;

bool allocation_fits(size_t size) { return size <= g_budget && size <= THEME_DECODE_ALLOCATION_MAX; }
}  // namespace

static void* budget_malloc(size_t size) { return allocation_fits(size) ? malloc(size) : nullptr; }
static void* budget_realloc(void* p, size_t size) { return allocation_fits(size) ? realloc(p, size) : nullptr; }
static void budget_free(void* p) { free(p); }

#define STBI_MALLOC(sz) budget_malloc(sz)
#define STBI_REALLOC(p, newsz) budget_realloc(p, newsz)
#define STBI_FREE(p) budget_free(p)
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#define STBI_NO_THREAD_LOCALS
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include "third_party/stb_image/stb_image.h"
#pragma GCC diagnostic pop

namespace {

// ---------------------------------------------------------------------------
// Input the decoder would misread, refused before it sees any of it. The walk
// below follows the decoder's own reading (a byte past the end reads as 0, a
// skip past the end stops at the end) so it reaches every table the decoder
// would. Where the decoder would fail anyway the walk may refuse as well; it
// never refuses an image the decoder reads soundly.

enum : int { MARKER_NONE = 0xFF, MAX_HUFFMAN_SYMBOLS = 256 };

// The most scans one component may take part in. Encoders write a few dozen
// at most (a split into one scan per coefficient is 64); a file of thousands
// of tiny scans made the decoder walk every block that many times.
constexpr int kScanPassesPerComponentMax = 128;

struct DecoderReader {
  const uint8_t* p;
  size_t n;
  size_t i = 0;

  bool at_end() const { return i >= n; }
  int get8() { return i < n ? p[i++] : 0; }
  int get16() {
    int hi = get8();
    return hi << 8 | get8();
  }
  void skip(int count) { i = count < 0 || (size_t)count > n - i ? n : i + (size_t)count; }
};

// The decoder's marker read: 0xFF fill bytes, then the marker; MARKER_NONE
// when the next byte is no 0xFF.
int jpeg_marker(DecoderReader* r) {
  int x = r->get8();
  if (x != 0xFF) return MARKER_NONE;
  while (x == 0xFF) x = r->get8();
  return x;
}

// The Huffman tables defined so far. The decoder's tables start as whatever
// its allocation held, so a scan that uses one never defined reads far past
// them.
struct JpegTables {
  bool dc[4] = {};
  bool ac[4] = {};
};

// A Huffman table segment: every table may hold at most 256 symbols, the
// size of the decoder's code and symbol arrays.
bool jpeg_huffman_tables_sound(DecoderReader* r, JpegTables* tables) {
  int left = r->get16() - 2;
  while (left > 0) {
    int q = r->get8();
    if ((q >> 4) > 1 || (q & 15) > 3) return false;
    int symbols = 0;
    for (int i = 0; i < 16; i++) symbols += r->get8();
    if (symbols > MAX_HUFFMAN_SYMBOLS) return false;
    ((q >> 4) ? tables->ac : tables->dc)[q & 15] = true;
    r->skip(symbols);
    left -= 17 + symbols;
  }
  return left == 0;
}

// A scan header, read as the decoder reads it: every table the scan decodes
// with must be defined. A progressive scan uses only its DC tables (a first DC
// pass) or only its AC tables; a sequential one uses both.
bool jpeg_scan_tables_defined(DecoderReader* r, const JpegTables& tables, bool progressive, int* components) {
  const int length = r->get16();
  const int count = r->get8();
  if (count < 1 || count > 4 || length != 6 + 2 * count) return false;
  *components = count;
  int dc[4], ac[4];
  for (int c = 0; c < count; c++) {
    r->get8();  // component id
    const int q = r->get8();
    dc[c] = q >> 4;
    ac[c] = q & 15;
    if (dc[c] > 3 || ac[c] > 3) return false;
  }
  const int spectral_start = r->get8();
  r->get8();  // spectral end
  const int approximation_high = r->get8() >> 4;
  const bool uses_dc = !progressive || (spectral_start == 0 && approximation_high == 0);
  const bool uses_ac = !progressive || spectral_start != 0;
  for (int c = 0; c < count; c++) {
    if (uses_dc && !tables.dc[dc[c]]) return false;
    if (uses_ac && !tables.ac[ac[c]]) return false;
  }
  return true;
}

// One segment other than a frame or scan header, read as far as the decoder
// reads it; false for a marker it refuses.
bool jpeg_segment_sound(DecoderReader* r, int marker, JpegTables* tables) {
  if (marker == 0xC4) return jpeg_huffman_tables_sound(r, tables);
  if (marker == 0xDD) {  // restart interval
    if (r->get16() != 4) return false;
    r->get16();
    return true;
  }
  if (marker == 0xDB) {  // quantisation tables of 64 bytes or 64 words
    int left = r->get16() - 2;
    while (left > 0) {
      int q = r->get8();
      if ((q >> 4) > 1 || (q & 15) > 3) return false;
      r->skip((q >> 4) ? 128 : 64);
      left -= (q >> 4) ? 129 : 65;
    }
    return left == 0;
  }
  if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE) {  // application data, comment
    int length = r->get16();
    if (length < 2) return false;
    r->skip(length - 2);
    return true;
  }
  return false;
}

// After a scan header: the entropy-coded bytes up to the next marker (0xFF 0x00
// is a data byte, 0xFF 0xD0..0xD7 a restart); -1 at the end of the input.
int jpeg_after_entropy_data(DecoderReader* r) {
  while (!r->at_end()) {
    if (r->get8() != 0xFF) continue;
    int c = r->get8();
    while (c == 0xFF) c = r->get8();
    if (c == 0x00 || (c >= 0xD0 && c <= 0xD7)) continue;
    return c;
  }
  return -1;
}

bool jpeg_frame_marker(int m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }

bool jpeg_sound(const uint8_t* bytes, size_t length) {
  DecoderReader r{bytes, length};
  JpegTables tables;
  if (jpeg_marker(&r) != 0xD8) return false;
  // Up to the frame header the decoder also steps over stray bytes between segments.
  int m = jpeg_marker(&r);
  while (!jpeg_frame_marker(m)) {
    if (!jpeg_segment_sound(&r, m, &tables)) return false;
    m = jpeg_marker(&r);
    while (m == MARKER_NONE) {
      if (r.at_end()) return false;
      m = jpeg_marker(&r);
    }
  }
  const bool progressive = m == 0xC2;
  int frame = r.get16();
  if (frame < 2) return false;
  // Precision, height and width, then the component count.
  const int frame_components = r.i + 5 < r.n ? r.p[r.i + 5] : 0;
  const int passes_max = kScanPassesPerComponentMax * (frame_components > 0 ? frame_components : 1);
  int passes = 0;
  r.skip(frame - 2);
  m = jpeg_marker(&r);
  while (m != 0xD9) {
    if (m == 0xDA) {
      int scan_components = 0;
      if (!jpeg_scan_tables_defined(&r, tables, progressive, &scan_components)) return false;
      // Each scan walks every block of its components, however few bytes it
      // carries: the work is bounded by the picture's size, not the file's.
      passes += scan_components;
      if (passes > passes_max) return false;
      m = jpeg_after_entropy_data(&r);
      if (m < 0) return false;
      continue;
    }
    if (m == 0xDC) {  // line count
      if (r.get16() != 4) return false;
      r.get16();
    } else if (!jpeg_segment_sound(&r, m, &tables)) {
      return false;
    }
    m = jpeg_marker(&r);
  }
  return true;
}

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Image data chunks of length 0 carry nothing, but one before any image data
// reaches the decoder's copy with no buffer yet (a copy to a null pointer):
// `png` without them, in *out; false when it has none (nothing copied). Stops
// at IEND or at a cut, as the decoder does.
bool png_without_empty_data(const uint8_t* png, size_t length, std::vector<uint8_t>* out) {
  size_t i = sizeof kPngSignature;
  size_t copied = 0;  // bytes of `png` before i already in *out
  bool found = false;
  while (length - i >= 8) {
    const uint8_t* c = png + i;
    const uint32_t chunk = (uint32_t)c[0] << 24 | (uint32_t)c[1] << 16 | (uint32_t)c[2] << 8 | c[3];
    if (chunk == 0 && memcmp(c + 4, "IDAT", 4) == 0) {
      if (!found) out->reserve(length);
      found = true;
      out->insert(out->end(), png + copied, png + i);
      // One whose check value is cut short still reaches the copy: it goes
      // with the rest of the input.
      i += length - i >= 12 ? 12 : length - i;
      copied = i;
      continue;
    }
    if (memcmp(c + 4, "IEND", 4) == 0) break;
    if ((uint64_t)chunk + 12 > length - i) break;
    i += 12 + (size_t)chunk;
  }
  if (found) out->insert(out->end(), png + copied, png + length);
  return found;
}

// True when the decoder may read the bytes: a JPEG free of the layouts above,
// or any other input (which the decoder refuses itself; a PNG's empty image
// data chunks are taken out before).
bool decoder_input_sound(const uint8_t* bytes, size_t length) {
  if (length >= 1 && bytes[0] == 0xFF) return jpeg_sound(bytes, length);
  return true;
}

}  // namespace

void theme_decode_budget_set(size_t bytes) { g_budget = bytes; }
void theme_decode_budget_reset() { g_budget = THEME_DECODE_BUDGET_RESTING; }

uint8_t* theme_stb_decode_rgba(const uint8_t* bytes, size_t length, int* width, int* height) {
  if (length > static_cast<size_t>(INT32_MAX)) return nullptr;
  if (!decoder_input_sound(bytes, length)) return nullptr;
  std::vector<uint8_t> without_empty;
  if (length >= sizeof kPngSignature && memcmp(bytes, kPngSignature, sizeof kPngSignature) == 0 &&
      png_without_empty_data(bytes, length, &without_empty)) {
    bytes = without_empty.data();
    length = without_empty.size();
  }
  int channels = 0;
  // 16-bit PNG channels come back reduced to 8 bits by this call.
  return stbi_load_from_memory(bytes, static_cast<int>(length), width, height, &channels, 4);
}

void theme_stb_free(void* pixels) { stbi_image_free(pixels); }

bool theme_stb_input_sound(const uint8_t* bytes, size_t length) { return decoder_input_sound(bytes, length); }
