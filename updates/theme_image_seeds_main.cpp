// Writes the image seeds of the theme readers' fuzz target: small real JPEGs
// (baseline and progressive, grey and colour, with and without restart
// markers, odd sizes) and PNGs (interlaced, palette, 16-bit, grey), each made
// by a real encoder so the decoder's whole path runs from the first input.
// Each file is the target's image selector byte and the image.
//
//   ombrix-theme-image-seeds FOLDER
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kImageSelector = 5;  // the fuzz target's sixth reader: images

// A picture with edges and gradients, so every coefficient band has work.
std::vector<uint8_t> picture(int width, int height, int channels, int max_value = 255) {
  std::vector<uint8_t> out;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      for (int c = 0; c < channels; c++) {
        int v = ((x * 37 + y * 11 + c * 71) ^ (x * y * 5)) & 0xFF;
        if ((x / 3 + y / 2) % 2) v = 255 - v;
        out.push_back((uint8_t)(v % (max_value + 1)));
      }
  return out;
}

struct JpegSpec {
  const char* name;
  int width, height;
  bool grey;
  bool progressive;
  int restart_rows;    // restart marker every this many MCU rows, 0 none
  int restart_blocks;  // restart marker every this many MCUs, 0 none
  bool subsample;      // 4:2:0 for colour
  bool optimize;       // Huffman tables made for the picture
  int quality;
};

Bytes write_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = (JDIMENSION)s.width;
  c.image_height = (JDIMENSION)s.height;
  c.input_components = s.grey ? 1 : 3;
  c.in_color_space = s.grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (!s.grey && !s.subsample)
    for (int i = 0; i < c.num_components; i++) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (s.progressive) jpeg_simple_progression(&c);
  c.optimize_coding = s.optimize ? TRUE : FALSE;
  c.restart_in_rows = s.restart_rows;
  c.restart_interval = (unsigned)s.restart_blocks;
  jpeg_start_compress(&c, TRUE);
  const std::vector<uint8_t> pixels = picture(s.width, s.height, c.input_components);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(&pixels[(size_t)c.next_scanline * (size_t)s.width * c.input_components]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buffer, buffer + size);
  free(buffer);
  return out;
}

struct PngSpec {
  const char* name;
  int width, height;
  int color_type;  // PNG_COLOR_TYPE_*
  int bit_depth;
  bool interlaced;
  bool transparency;  // a tRNS chunk (palette and grey)
};

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

int png_channels(int color_type) {
  switch (color_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette indexes
  }
}

Bytes write_png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Bytes();
  }
  png_set_write_fn(png, &out, png_append, nullptr);
  png_set_IHDR(png, info, (png_uint_32)s.width, (png_uint_32)s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const int levels = 1 << (s.bit_depth < 8 ? s.bit_depth : 8);
  if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
    std::vector<png_color> palette((size_t)levels);
    std::vector<png_byte> alpha((size_t)levels);
    for (int i = 0; i < levels; i++) {
      palette[(size_t)i] = {(png_byte)(i * 53), (png_byte)(255 - i * 29), (png_byte)(i * 97)};
      alpha[(size_t)i] = (png_byte)(255 - i * 16);
    }
    png_set_PLTE(png, info, palette.data(), levels);
    if (s.transparency) png_set_tRNS(png, info, alpha.data(), levels, nullptr);
  } else if (s.transparency && s.color_type == PNG_COLOR_TYPE_GRAY) {
    png_color_16 grey = {};
    grey.gray = 1;
    png_set_tRNS(png, info, nullptr, 0, &grey);
  }
  png_write_info(png, info);
  // Samples, each one byte or (16-bit) two, big-endian; packed below 8 bits.
  const int channels = png_channels(s.color_type);
  const int max_value = s.color_type == PNG_COLOR_TYPE_PALETTE ? levels - 1 : (1 << (s.bit_depth < 8 ? s.bit_depth : 8)) - 1;
  const std::vector<uint8_t> samples = picture(s.width, s.height, channels, max_value);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<Bytes> rows((size_t)s.height, Bytes(row_bytes, 0));
  for (int y = 0; y < s.height; y++) {
    Bytes& row = rows[(size_t)y];
    for (int x = 0; x < s.width; x++)
      for (int c = 0; c < channels; c++) {
        const int index = x * channels + c;
        const uint8_t v = samples[((size_t)y * (size_t)s.width + (size_t)x) * (size_t)channels + (size_t)c];
        if (s.bit_depth == 16) {
          row[(size_t)index * 2] = v;
          row[(size_t)index * 2 + 1] = (uint8_t)(v ^ 0x5A);
        } else if (s.bit_depth == 8) {
          row[(size_t)index] = v;
        } else {
          const int per_byte = 8 / s.bit_depth;
          const int shift = 8 - s.bit_depth * (index % per_byte + 1);
          row[(size_t)(index / per_byte)] |= (uint8_t)(v << shift);
        }
      }
  }
  std::vector<png_bytep> pointers;
  for (Bytes& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

bool save(const std::string& folder, const char* name, const Bytes& image) {
  if (image.empty()) {
    std::fprintf(stderr, "ombrix-theme-image-seeds: %s could not be encoded\n", name);
    return false;
  }
  const std::string path = folder + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "ombrix-theme-image-seeds: cannot write %s\n", path.c_str());
    return false;
  }
  bool ok = std::fputc(kImageSelector, f) != EOF && std::fwrite(image.data(), 1, image.size(), f) == image.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok) std::printf("%s %zu bytes\n", path.c_str(), image.size() + 1);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ombrix-theme-image-seeds FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const JpegSpec jpegs[] = {
      {"image_jpeg_baseline_colour_420", 17, 11, false, false, 0, 0, true, false, 85},
      {"image_jpeg_baseline_colour_444", 5, 3, false, false, 0, 0, false, false, 95},
      {"image_jpeg_baseline_grey", 9, 7, true, false, 0, 0, false, false, 75},
      {"image_jpeg_baseline_optimized", 16, 16, false, false, 0, 0, true, true, 60},
      {"image_jpeg_progressive_colour", 23, 13, false, true, 0, 0, true, false, 80},
      {"image_jpeg_progressive_grey", 8, 8, true, true, 0, 0, false, false, 90},
      {"image_jpeg_restart_colour", 33, 17, false, false, 0, 1, true, false, 80},
      {"image_jpeg_restart_rows_grey", 31, 25, true, false, 1, 0, false, false, 70},
      {"image_jpeg_progressive_restart", 19, 19, false, true, 0, 2, false, false, 85},
  };
  const PngSpec pngs[] = {
      {"image_png_interlaced_rgba", 13, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
      {"image_png_interlaced_palette_2bit", 11, 9, PNG_COLOR_TYPE_PALETTE, 2, true, true},
      {"image_png_palette_8bit", 10, 6, PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"image_png_palette_1bit", 9, 3, PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"image_png_rgb_16bit", 7, 5, PNG_COLOR_TYPE_RGB, 16, false, false},
      {"image_png_interlaced_grey_alpha_16bit", 6, 6, PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
      {"image_png_grey_4bit_transparent", 15, 4, PNG_COLOR_TYPE_GRAY, 4, false, true},
  };
  bool ok = true;
  for (const JpegSpec& s : jpegs) ok = save(folder, s.name, write_jpeg(s)) && ok;
  for (const PngSpec& s : pngs) ok = save(folder, s.name, write_png(s)) && ok;
  return ok ? 0 : 1;
}
