/*
 * Builds PNG and JPEG files in memory from computed test pictures, with the encoder settings
 * chosen by the caller. Both encoders draw their samples from one function of position and
 * channel, so equal settings give equal pixels without any stored image. Rows are generated one at
 * a time into a reused buffer and passed to libpng or libjpeg, whose output ends up in the
 * returned byte vector.
 */
#include "updates/theme_image_encode_test_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Sample c of pixel (x, y), at most max_value.
int sample(ThemeTestPicture picture, int x, int y, int c, int max_value) {
  // Depends on x and c but not on y, so all rows are equal, which the PNG encoder relies on to
  // fill its row once. At x = 40, c = 1 and maximum 255 the value is 40 / 16 + 40 = 42.
  if (picture == THEME_TEST_PICTURE_COLUMNS) return (x / 16 + c * 40) % (max_value + 1);
  int v = ((x * 37 + y * 11 + c * 71) ^ (x * y * 5)) & 0xFF;
  // Inverts every other tile of 3 by 2 pixels to make hard edges. At x = 3, y = 0, c = 0 the value
  // 111 lies in an odd tile and becomes 144.
  if ((x / 3 + y / 2) % 2) v = 255 - v;
  return v % (max_value + 1);
}

void png_append(png_structp png, png_bytep data, png_size_t length) {
  // The pointer is the vector given to png_set_write_fn; libpng calls this repeatedly, so data is
  // appended.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

int png_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;  // palette indexes
  }
}

// One row of samples, each one byte or (16-bit) two, big-endian; packed below 8 bits.
void png_fill_row(const ThemeTestPng& s, int y, int channels, int max_value, Bytes* row) {
  // Packed samples are ORed in below, so bits of the previous row must be gone first.
  std::fill(row->begin(), row->end(), 0);
  for (int x = 0; x < s.width; x++)
    for (int c = 0; c < channels; c++) {
      const int index = x * channels + c;
      const uint8_t v = (uint8_t)sample(s.picture, x, y, c, max_value);
      if (s.bit_depth == 16) {
        (*row)[(size_t)index * 2] = v;
        (*row)[(size_t)index * 2 + 1] = (uint8_t)(s.picture == THEME_TEST_PICTURE_COLUMNS ? v : v ^ 0x5A);
      } else if (s.bit_depth == 8) {
        (*row)[(size_t)index] = v;
      } else {
        const int per_byte = 8 / s.bit_depth;
        // The leftmost sample takes the highest bits. At 2 bits, index 5 goes to byte 1 with shift
        // 8 - 2 * 2 = 4.
        const int shift = 8 - s.bit_depth * (index % per_byte + 1);
        (*row)[(size_t)(index / per_byte)] |= (uint8_t)(v << shift);
      }
    }
}

}  // namespace

Bytes theme_test_png_encode(const ThemeTestPng& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Both pointers are tested first because png_jmpbuf needs a live struct. A later libpng error
  // comes back here with a non-zero value, and the result is empty.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Bytes();
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  // Zero is a real level (no compression), so only a negative one keeps libpng's default.
  if (s.compression_level >= 0) png_set_compression_level(png, s.compression_level);
  // libpng emits an IDAT chunk whenever this buffer fills, so its size bounds the data per chunk.
  if (s.chunk_size > 0) png_set_compression_buffer_size(png, (size_t)s.chunk_size);
  png_set_IHDR(png, info, (png_uint_32)s.width, (png_uint_32)s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const int levels = 1 << (s.bit_depth < 8 ? s.bit_depth : 8);
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette((size_t)levels);
    std::vector<png_byte> alpha((size_t)levels);
    for (int i = 0; i < levels; i++) {
      palette[(size_t)i] = {(png_byte)(i * 53), (png_byte)(255 - i * 29), (png_byte)(i * 97)};
      // Opaque at index 0 and falling by 16 per index; index 16 gives -1, which wraps to 255
      // again.
      alpha[(size_t)i] = (png_byte)(255 - i * 16);
    }
    png_set_PLTE(png, info, palette.data(), levels);
    if (s.transparency) png_set_tRNS(png, info, alpha.data(), levels, nullptr);
  } else if (s.transparency && s.color_type == PNG_COLOR_TYPE_GRAY) {
    png_color_16 grey = {};
    // Makes the grey value 1 transparent. For colour types other than palette and plain grey the
    // transparency flag has no effect.
    grey.gray = 1;
    png_set_tRNS(png, info, nullptr, 0, &grey);
  }
  png_write_info(png, info);
  const int channels = png_channels(s.color_type);
  const int max_value =
      s.color_type == PNG_COLOR_TYPE_PALETTE ? levels - 1 : (1 << (s.bit_depth < 8 ? s.bit_depth : 8)) - 1;
  // Row by row, each pass of an interlaced image taking the whole rows again:
  // no copy of the whole picture.
  const int passes = png_set_interlace_handling(png);
  Bytes row(png_get_rowbytes(png, info), 0);
  for (int pass = 0; pass < passes; pass++)
    for (int y = 0; y < s.height; y++) {
      // Seven passes for Adam7, otherwise one. Rows of the columns picture are identical, so the
      // first fill serves every pass.
      if (s.picture != THEME_TEST_PICTURE_COLUMNS || (pass == 0 && y == 0))
        png_fill_row(s, y, channels, max_value, &row);
      png_write_row(png, row.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes theme_test_jpeg_encode(const ThemeTestJpeg& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // Set before the struct is created, since creation can already report errors. The standard
  // handler ends the process on a fatal error instead of returning.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = (JDIMENSION)s.width;
  c.image_height = (JDIMENSION)s.height;
  c.input_components = s.grey ? 1 : 3;
  c.in_color_space = s.grey ? JCS_GRAYSCALE : JCS_RGB;
  // Needs the input colour space set above, and overwrites the settings changed below, so it has
  // to stand between them.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  // Colour defaults to halved chroma resolution; factors of 1 throughout keep it full.
  if (!s.grey && !s.subsample)
    for (int i = 0; i < c.num_components; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (s.progressive) jpeg_simple_progression(&c);
  c.optimize_coding = s.optimize ? TRUE : FALSE;
  // A positive row count takes precedence: libjpeg then computes the interval from it.
  c.restart_in_rows = s.restart_rows;
  c.restart_interval = (unsigned)s.restart_blocks;
  jpeg_start_compress(&c, TRUE);
  Bytes row((size_t)s.width * (size_t)c.input_components);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < s.width; x++)
      for (int k = 0; k < c.input_components; k++)
        row[(size_t)(x * c.input_components + k)] =
            (uint8_t)sample(THEME_TEST_PICTURE_EDGES, x, (int)c.next_scanline, k, 255);
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer and size are final only after jpeg_finish_compress. The library allocated the
  // memory, but freeing it is left to the caller, so it outlives the destroy call.
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}
