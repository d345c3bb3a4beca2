/*
 * Checks theme files in layers, each refusing before the next spends more: a link-free path and
 * bounded read, then the image header's size limits, then a full decode under a memory budget
 * worked out from that header. The folder functions at the end build on these, listing a folder,
 * checking its entries and then loading theme.txt, the suggested fonts and the textures. Failures
 * come back as null, false, 0 or -1, and the folder loaders also clear the record. The state kept
 * between calls is per thread: the decoder's budget, which is set and reset around each decode,
 * and a decode counter.
 */
#include "updates/theme_assets.h"

#include <dirent.h>
#include <fcntl.h>
#include <ft2build.h>
#include <sys/stat.h>
#include <unistd.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "updates/theme_catalog.h"
#include "updates/theme_image_stb.h"

namespace {

// ---------------------------------------------------------------------------
// Image headers

enum ImageKind { IMAGE_NONE, IMAGE_PNG, IMAGE_JPEG };

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more shifted by
// 24 would overflow.
uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// C4, C8 and CC lie in the same range but mark Huffman tables, a reserved extension and arithmetic
// conditioning, not frames.
bool is_sof_marker(uint8_t m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// A JPEG: fill bytes, SOI, then segments up to a frame header.
bool jpeg_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  size_t i = 0;
  while (i < n && p[i] == 0xFF) i++;
  if (i == 0 || i >= n || p[i] != 0xD8) return false;
  i++;
  while (i < n) {
    if (p[i] != 0xFF) return false;
    while (i < n && p[i] == 0xFF) i++;
    if (i >= n) return false;
    uint8_t marker = p[i++];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;  // image data before any frame header
    if (i + 2 > n) return false;
    // The length counts its own two bytes, so below 2 is malformed and adding it to i lands on the
    // next marker. With i = 4 and seg = 16 the next marker is expected at 20.
    size_t seg = (size_t)p[i] << 8 | p[i + 1];
    if (seg < 2 || i + seg > n) return false;
    if (is_sof_marker(marker)) {
      // The size ends at byte i + 6: two length bytes, one of precision, two of height, two of
      // width. With i + seg <= n already checked, seg >= 7 keeps these reads inside the buffer.
      if (seg < 7) return false;
      *h = (uint32_t)p[i + 3] << 8 | p[i + 4];
      *w = (uint32_t)p[i + 5] << 8 | p[i + 6];
      return true;
    }
    i += seg;
  }
  return false;
}

bool png_size(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  // 24 bytes cover the signature (8), the chunk's length and type (4 + 4) and the width and height
  // (4 + 4). Nothing past them is guaranteed to exist, which png_decode_need has to allow for.
  if (n < 24 || memcmp(p, kPngSignature, 8) != 0 || memcmp(p + 12, "IHDR", 4) != 0) return false;
  *w = be32(p + 16);
  *h = be32(p + 20);
  return true;
}

// The kind and size from the header (JPEG first, then PNG) when within the
// pixel limits; IMAGE_NONE otherwise.
ImageKind image_header(const uint8_t* p, size_t n, uint32_t* w, uint32_t* h) {
  ImageKind kind = IMAGE_NONE;
  if (jpeg_size(p, n, w, h))
    kind = IMAGE_JPEG;
  else if (png_size(p, n, w, h))
    kind = IMAGE_PNG;
  // On a refusal *w and *h may still hold the rejected size, so callers must go by the returned
  // kind.
  if (kind == IMAGE_NONE) return IMAGE_NONE;
  if (*w < 1 || *h < 1 || *w > THEME_IMAGE_MAX_SIDE || *h > THEME_IMAGE_MAX_SIDE) return IMAGE_NONE;
  // The side limit alone is not enough: 4096 x 4096 is 16,777,216 pixels and is refused here,
  // while 4000 x 4000 is exactly 16,000,000 and passes.
  if ((uint64_t)*w * *h > THEME_IMAGE_MAX_PIXELS) return IMAGE_NONE;
  return kind;
}

// ---------------------------------------------------------------------------
// The decoder's budget

// Bytes of a PNG's inflated image data for a w x h frame: a filter byte and
// the packed samples of each row.
uint64_t png_rows_bytes(uint64_t w, uint64_t h, uint64_t channels, uint64_t depth) {
  // Rows are rounded up to whole bytes: 10 x 3 grey pixels at 1 bit take (2 + 1) * 3 = 9 bytes. An
  // empty interlace pass has no rows and so no filter bytes either.
  return w == 0 || h == 0 ? 0 : ((channels * w * depth + 7) / 8 + 1) * h;
}

// The largest single allocation the decoder makes for a PNG of this header
// with `length` bytes in all: its inflated data, which starts at the decoder's
// guess (the rows of a plain image) and doubles until the data fits (an
// interlaced image's passes hold more rows); its compressed data, which
// doubles up to twice the input; and its pixels, 8 bytes each for 16-bit
// samples before they are reduced. Header values the decoder refuses count as
// the most demanding ones.
uint64_t png_decode_need(const uint8_t* p, size_t length, uint64_t w, uint64_t h) {
  // Depth, colour type and interlacing are bytes 24, 25 and 28. A file too short to hold one of
  // them is counted as 16-bit, four channels or interlaced.
  uint64_t depth = length > 24 ? p[24] : 16;
  if (depth != 1 && depth != 2 && depth != 4 && depth != 8) depth = 16;
  // Samples per pixel by colour type: grey, -, RGB, palette index, grey and alpha, -, RGBA.
  static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const int type = length > 25 ? p[25] : 6;
  const uint64_t channels = type < 7 && kChannels[type] ? kChannels[type] : 4;
  const bool interlaced = length <= 28 || p[28] != 0;
  uint64_t rows = png_rows_bytes(w, h, channels, depth);
  if (interlaced) {
    static const int kX0[7] = {0, 4, 0, 2, 0, 1, 0}, kY0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int kDx[7] = {8, 8, 4, 4, 2, 2, 1}, kDy[7] = {8, 8, 8, 4, 4, 2, 2};
    rows = 0;
    for (int pass = 0; pass < 7; pass++) {
      // Counts the columns a pass takes, rounding up. For w = 10, pass 0 takes columns 0 and 8,
      // (10 - 0 + 7) / 8 = 2, and pass 1 takes only column 4, (10 - 4 + 7) / 8 = 1. The comparison
      // in front keeps the unsigned subtraction from wrapping on narrow images.
      const uint64_t pw = w > (uint64_t)kX0[pass] ? (w - kX0[pass] + kDx[pass] - 1) / kDx[pass] : 0;
      const uint64_t ph = h > (uint64_t)kY0[pass] ? (h - kY0[pass] + kDy[pass] - 1) / kDy[pass] : 0;
      rows += png_rows_bytes(pw, ph, channels, depth);
    }
  }
  // The added h keeps this above zero for any image that passed image_header, so the doubling
  // below always ends.
  uint64_t inflated = ((w * depth + 7) / 8) * h * channels + h;  // the decoder's guess
  while (inflated < rows) inflated *= 2;
  const uint64_t pixels = w * h * 4 * (depth == 16 ? 2 : 1);
  const uint64_t compressed = 2 * (uint64_t)length;
  return std::max({inflated, pixels, compressed});
}

// The same for a JPEG: its pixels, and each component's plane padded to whole
// blocks of up to 32 x 32 pixels, at 2 bytes a sample while a progressive
// image's coefficients gather.
uint64_t jpeg_decode_need(uint64_t w, uint64_t h) {
  // 100 x 50 pads to 128 x 64, a plane of 16,399 bytes, so the pixels decide with 20,001. For 33 x
  // 1 the plane decides, with 4,111 against 133.
  const uint64_t plane = ((w + 31) / 32 * 32) * ((h + 31) / 32 * 32) * 2 + 15;
  return std::max(w * h * 4 + 1, plane);
}

// The decoder's budget for an image whose header passed image_header: what
// it needs for the image, with room for its small tables; never above the
// most demanding legal image's need.
size_t decode_budget(ImageKind kind, const uint8_t* p, size_t length, uint32_t w, uint32_t h) {
  const uint64_t need = kind == IMAGE_PNG ? png_decode_need(p, length, w, h) : jpeg_decode_need(w, h);
  // The sum is capped while still 64 bits wide, before it is narrowed to size_t.
  return (size_t)std::min<uint64_t>(need + THEME_DECODE_BUDGET_RESTING, THEME_DECODE_ALLOCATION_MAX);
}

// ---------------------------------------------------------------------------
// Names

bool name_chars_ok(const char* name, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

std::string join(const char* folder, const char* name) {
  std::string p = folder;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

// Loads and decodes one image of the folder; true when both pass.
bool image_file_ok(const std::string& path) {
  size_t length = 0;
  // The loader checks the header, so a file of another kind or an excessive size is refused before
  // the decoder runs.
  uint8_t* bytes = theme_image_file_load(path.c_str(), &length);
  if (!bytes) return false;
  int w = 0, h = 0;
  uint8_t* pixels = theme_image_decode(bytes, length, &w, &h);
  free(bytes);
  if (!pixels) return false;
  theme_image_free(pixels);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and files

bool theme_path_link_free(const char* path, size_t max_length) {
  if (!path) return false;
  size_t n = strlen(path);
  if (n == 0 || n > max_length) return false;
  std::string prefix;
  prefix.reserve(n);
  // Runs one step past the last character so that the whole path is tested as well. "/a/b" tests
  // "/a" and then "/a/b"; the empty prefix before the first slash is skipped.
  for (size_t i = 0; i <= n; i++) {
    if (i == n || path[i] == '/' || path[i] == '\\') {
      if (!prefix.empty()) {
        struct stat st;
        // The prefix is tested before its separator is appended, because lstat on a name ending in
        // '/' would follow the link instead of reporting it.
        if (lstat(prefix.c_str(), &st) == 0) {
          if (S_ISLNK(st.st_mode)) return false;
        } else if (errno != ENOENT && errno != ENOTDIR) {
          // Any other error leaves it unknown whether the prefix is a link, so the path is
          // refused.
          return false;
        }
      }
    }
    if (i < n) prefix += path[i];
  }
  return true;
}

char* theme_file_read_bounded(const char* path, size_t cap, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!path || !length_out || !theme_path_link_free(path)) return nullptr;
  // O_NOFOLLOW makes the open fail if the last component has become a link since the walk above.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st;
  char* buffer = nullptr;
  // Type and size are taken from the open descriptor, so they describe the very file that is read,
  // whatever happens to the path meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 && (uint64_t)st.st_size <= cap) {
    size_t size = (size_t)st.st_size;
    buffer = static_cast<char*>(malloc(size + 1));
    // Read one byte past the size to see a file that grew since fstat.
    if (buffer) {
      char extra;
      if (!file_io_read_exact(fd, buffer, size) || file_io_read_upto(fd, &extra, 1) != 0) {
        free(buffer);
        buffer = nullptr;
      } else {
        // The NUL is not counted in the length. The file may hold NULs of its own, so parsers
        // should go by the length.
        buffer[size] = '\0';
        *length_out = size;
      }
    }
  }
  close(fd);
  return buffer;
}

bool theme_folder_names(const char* folder, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = folder ? opendir(folder) : nullptr;
  if (!dir) return false;
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call. After an error `names` keeps the entries read so far.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
      ok = errno == 0;
      break;
    }
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  // closedir may change errno, which callers read to learn why the listing failed.
  int saved = errno;
  closedir(dir);
  errno = saved;
  return ok;
}

// ---------------------------------------------------------------------------
// Suggested fonts

bool theme_font_name_ok(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  if (n < 1 || n > 127 || name[0] == '.' || strstr(name, "..") || !name_chars_ok(name, n)) return false;
  // Only the last dot counts, so "a.ttf.zip" is refused. The suffix comparison can stay
  // case-sensitive because capitals have already failed name_chars_ok.
  const char* dot = strrchr(name, '.');
  return dot && (strcmp(dot, ".ttf") == 0 || strcmp(dot, ".otf") == 0);
}

int suggested_fonts_parse(const char* text, size_t length, char (*names)[THEME_FONT_NAME_SIZE], int capacity) {
  if (capacity < 0 || (!text && length > 0) || length > THEME_SUGGESTED_FONTS_MAX_BYTES) return -1;
  if (capacity > 0 && !names) return -1;
  if (length > 0 && memchr(text, 0, length)) return -1;
  int count = 0;
  size_t start = 0;
  while (start < length) {
    // "# x\r\nab.ttf" gives a first line of 4 characters, 3 without the '\r', which is skipped as
    // a comment. The second starts at 5, runs to the end at 11 and is stored, and start = 12 ends
    // the loop.
    const char* nl = static_cast<const char*>(memchr(text + start, '\n', length - start));
    size_t end = nl ? (size_t)(nl - text) : length;
    size_t n = end - start;
    if (n > 0 && text[start + n - 1] == '\r') n--;
    // Holds for comment lines too, and keeps the copy and its NUL within name[256].
    if (n > 255) return -1;
    if (n > 0 && text[start] != '#') {
      char name[256];
      memcpy(name, text + start, n);
      name[n] = '\0';
      // Room is checked only when a name turns up, so a capacity of 0 still accepts a text of
      // blank lines and comments. After -1, `names` may hold the entries stored before the bad
      // line.
      if (!theme_font_name_ok(name) || count >= capacity) return -1;
      for (int k = 0; k < count; k++)
        if (strcmp(names[k], name) == 0) return -1;
      memcpy(names[count++], name, n + 1);
    }
    start = end + 1;
  }
  return count;
}

// ---------------------------------------------------------------------------
// Images and fonts

uint8_t* theme_image_file_load(const char* path, size_t* length_out) {
  size_t length = 0;
  char* bytes = theme_file_read_bounded(path, THEME_FILE_MAX_BYTES, &length);
  // Stays 0 unless the header passes as well, so a refused image never reports the length of a
  // freed buffer.
  if (length_out) *length_out = 0;
  if (!bytes) return nullptr;
  uint32_t w = 0, h = 0;
  if (image_header(reinterpret_cast<uint8_t*>(bytes), length, &w, &h) == IMAGE_NONE) {
    free(bytes);
    return nullptr;
  }
  if (length_out) *length_out = length;
  return reinterpret_cast<uint8_t*>(bytes);
}

uint8_t* theme_thumbnail_file_load(const char* path, size_t* length_out) {
  // Unlike theme_image_file_load this does not look at the header; theme_thumbnail_decode does
  // that.
  size_t length = 0;
  char* bytes = theme_file_read_bounded(path, THEME_THUMBNAIL_MAX_BYTES, &length);
  if (length_out) *length_out = length;
  return reinterpret_cast<uint8_t*>(bytes);
}

namespace {
thread_local uint64_t t_decodes = 0;

// Averages each w/dw x h/dh block of `src` into one pixel of `dst`.
void scale_down(const uint8_t* src, int w, int h, int dw, int dh, uint8_t* dst) {
  // Needs 1 <= dw <= w and 1 <= dh <= h, so that each output pixel has source pixels. Scaling 5
  // columns to 2 maps them to 0, 0, 0, 1, 1, and per_column becomes 3 and 2.
  std::vector<int> column(static_cast<size_t>(w));
  std::vector<uint32_t> per_column(static_cast<size_t>(dw), 0);
  for (int x = 0; x < w; x++) {
    column[(size_t)x] = (int)((int64_t)x * dw / w);
    per_column[(size_t)column[(size_t)x]]++;
  }
  std::vector<uint64_t> sums(static_cast<size_t>(dw) * 4);
  int y = 0;
  for (int oy = 0; oy < dh; oy++) {
    std::fill(sums.begin(), sums.end(), 0);
    // y carries on from the previous band, so bands neither overlap nor leave gaps, and the last
    // one ends at h. With h = 5 and dh = 2 the ends are 2 and 5, bands of two and three rows.
    const int end = (int)((int64_t)(oy + 1) * h / dh);
    const int first = y;
    for (; y < end; y++) {
      const uint8_t* row = src + (size_t)y * (size_t)w * 4;
      for (int x = 0; x < w; x++)
        for (int k = 0; k < 4; k++) sums[(size_t)column[(size_t)x] * 4 + (size_t)k] += row[(size_t)x * 4 + (size_t)k];
    }
    const uint64_t rows = (uint64_t)(end - first);
    for (int ox = 0; ox < dw; ox++) {
      // Adding n / 2 rounds to nearest: a sum of 1000 over 6 pixels gives 1003 / 6 = 167.
      const uint64_t n = rows * per_column[(size_t)ox];
      for (int k = 0; k < 4; k++)
        dst[((size_t)oy * (size_t)dw + (size_t)ox) * 4 + (size_t)k] =
            (uint8_t)(n ? (sums[(size_t)ox * 4 + (size_t)k] + n / 2) / n : 0);
    }
  }
}
}  // namespace

uint64_t theme_image_decodes_on_this_thread() { return t_decodes; }

bool theme_thumbnail_decode(const uint8_t* bytes, size_t length, int box_width, int box_height,
                            std::vector<uint8_t>* rgba, int* width, int* height) {
  if (width) *width = 0;
  if (height) *height = 0;
  if (!rgba) return false;
  rgba->clear();
  // clear() alone would keep the memory of a larger thumbnail decoded earlier into the same
  // vector.
  rgba->shrink_to_fit();
  if (!bytes || length == 0 || length > THEME_THUMBNAIL_MAX_BYTES || box_width < 1 || box_height < 1) return false;
  uint32_t hw = 0, hh = 0;
  if (image_header(bytes, length, &hw, &hh) == IMAGE_NONE || (uint64_t)hw * hh > THEME_THUMBNAIL_MAX_PIXELS)
    return false;
  int w = 0, h = 0;
  uint8_t* pixels = theme_image_decode(bytes, length, &w, &h);
  if (!pixels) return false;
  int dw = w, dh = h;
  if (w > box_width || h > box_height) {
    // Compares the shapes by cross-multiplying, without fractions. 800 x 600 in a 200 x 200 box
    // gives 160,000 >= 120,000, so the width becomes 200 and the height 600 * 200 / 800 = 150. A
    // very flat image, such as 1000 x 2 in 100 x 100, would round to height 0, hence the minimum
    // of 1.
    if ((int64_t)w * box_height >= (int64_t)h * box_width) {  // wider than the box: fill its width
      dw = box_width;
      dh = std::max(1, (int)((int64_t)h * box_width / w));
    } else {
      dh = box_height;
      dw = std::max(1, (int)((int64_t)w * box_height / h));
    }
  }
  rgba->resize((size_t)dw * (size_t)dh * 4);
  if (dw == w && dh == h)
    memcpy(rgba->data(), pixels, rgba->size());
  else
    scale_down(pixels, w, h, dw, dh, rgba->data());
  theme_image_free(pixels);
  if (width) *width = dw;
  if (height) *height = dh;
  return true;
}

uint8_t* theme_image_decode(const uint8_t* bytes, size_t length, int* width_out, int* height_out) {
  // Counted before any check, so refused input counts as a call too.
  t_decodes++;
  if (width_out) *width_out = 0;
  if (height_out) *height_out = 0;
  if (!bytes || length == 0 || length > THEME_FILE_MAX_BYTES) return nullptr;
  uint32_t w = 0, h = 0;
  const ImageKind kind = image_header(bytes, length, &w, &h);
  if (kind == IMAGE_NONE) return nullptr;
  theme_decode_budget_set(decode_budget(kind, bytes, length, w, h));
  int dw = 0, dh = 0;
  uint8_t* pixels = theme_stb_decode_rgba(bytes, length, &dw, &dh);
  // Reset before the result is looked at, so a failed decode does not leave the raised budget on
  // the thread.
  theme_decode_budget_reset();
  if (!pixels) return nullptr;
  if ((uint32_t)dw != w || (uint32_t)dh != h) {  // the decoder read another frame than the header said
    theme_stb_free(pixels);
    return nullptr;
  }
  if (width_out) *width_out = dw;
  if (height_out) *height_out = dh;
  return pixels;
}

void theme_image_free(uint8_t* pixels) {
  if (pixels) theme_stb_free(pixels);
}

int theme_font_check(const char* path) {
  size_t length = 0;
  char* bytes = theme_file_read_bounded(path, THEME_FILE_MAX_BYTES, &length);
  if (!bytes) return 0;
  int ok = 0;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) == 0) {
    FT_Face face = nullptr;
    // FreeType reads from `bytes` without copying it, so the buffer must stay until the face and
    // the library are closed.
    if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes), (FT_Long)length, 0, &face) == 0) {
      ok = FT_IS_SCALABLE(face) && face->num_glyphs > 0 && face->family_name && face->family_name[0] &&
           FT_Load_Glyph(face, 0, FT_LOAD_DEFAULT) == 0;
      FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
  }
  free(bytes);
  return ok;
}

// ---------------------------------------------------------------------------
// Theme folders

int theme_folder_assets_check(const char* folder) {
  std::vector<std::string> names;
  if (!theme_folder_names(folder, &names)) return 0;
  if (names.size() > THEME_FOLDER_MAX_ENTRIES) return 0;
  uint64_t total = 0;
  for (const std::string& name : names) {
    // Anything but the two text files has to be an image with an allowed name, so a font or a
    // subfolder fails the whole folder.
    const bool image = name != THEME_TXT_NAME && name != THEME_SUGGESTED_FONTS_NAME;
    if (image && !theme_image_name_ok(name.c_str())) return 0;
    std::string path = join(folder, name.c_str());
    struct stat st;
    // lstat reports a link as itself, so a link to a good image is refused as not being a regular
    // file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        (uint64_t)st.st_size > THEME_FILE_MAX_BYTES)
      return 0;
    total += (uint64_t)st.st_size;
    // The running total, text files included, is tested before this image is decoded.
    if (total > THEME_FOLDER_MAX_TOTAL || (image && !image_file_ok(path))) return 0;
  }
  return 1;
}

int theme_folder_load(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason) {
  const char* why = nullptr;
  if (!folder || !record || !expected_id) {
    why = THEME_REASON_THEME_TXT;
  } else if (strlen(folder) > THEME_FOLDER_PATH_MAX) {
    why = THEME_REASON_PATH_LONG;
  } else {
    size_t length = 0;
    char* text = theme_file_read_bounded(join(folder, THEME_TXT_NAME).c_str(), THEME_TXT_MAX_BYTES, &length);
    int parsed = text ? theme_txt_parse(text, length, record) : 0;
    free(text);
    // The parser may have written to the record by now; the failure path below zeroes it.
    if (!parsed || strcmp(record->id, expected_id) != 0) why = THEME_REASON_THEME_TXT;
  }
  if (!why) {
    std::string fonts_path = join(folder, THEME_SUGGESTED_FONTS_NAME);
    struct stat st;
    // A link with no target still counts as present here, and the bounded read then refuses it.
    // When lstat fails, the file is treated as absent, which is allowed.
    if (lstat(fonts_path.c_str(), &st) == 0) {
      size_t length = 0;
      char* text = theme_file_read_bounded(fonts_path.c_str(), THEME_SUGGESTED_FONTS_MAX_BYTES, &length);
      // The names are parsed only to validate the file and are then dropped. Zero names is fine;
      // only a negative result fails.
      char scratch[THEME_SUGGESTED_FONTS_FOLDER_MAX][THEME_FONT_NAME_SIZE];
      if (!text || suggested_fonts_parse(text, length, scratch, THEME_SUGGESTED_FONTS_FOLDER_MAX) < 0)
        why = THEME_REASON_SUGGESTED_FONTS;
      free(text);
    }
  }
  for (int i = 0; !why && i < THEME_TEXTURES; i++)
    if (record->texture_names[i][0] && !image_file_ok(join(folder, record->texture_names[i])))
      why = THEME_REASON_TEXTURE;
  if (why) {
    if (record) memset(record, 0, sizeof *record);
    if (reason) *reason = why;
    return 0;
  }
  snprintf(record->folder, sizeof record->folder, "%s", folder);
  // This points into the record itself, so a copied ThemeRecord still refers to the original's
  // folder text until the pointer is set again.
  record->style.folder = record->folder;
  if (reason) *reason = nullptr;
  return 1;
}

int theme_folder_validate(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason) {
  const char* why = nullptr;
  // The first failure decides the reason. Textures that pass the asset check are decoded again in
  // theme_folder_load, which can also be called on its own and so does not rely on this check.
  if (theme_id_reserved(expected_id))
    why = THEME_REASON_RESERVED;
  else if (!folder || !theme_path_link_free(folder))
    why = THEME_REASON_LINKED;
  else if (!theme_folder_assets_check(folder))
    why = THEME_REASON_ASSET;
  if (why) {
    if (record) memset(record, 0, sizeof *record);
    if (reason) *reason = why;
    return 0;
  }
  return theme_folder_load(folder, expected_id, record, reason);
}

int theme_folder_validate_quiet(const char* folder, const char* expected_id, ThemeRecord* record) {
  return theme_folder_validate(folder, expected_id, record, nullptr);
}
