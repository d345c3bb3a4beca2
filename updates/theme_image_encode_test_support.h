// Test support of the theme image checks: PNGs and JPEGs made by the real
// encoders (libpng, libjpeg), for the decoder's tests and its fuzz seeds.
#pragma once

#include <cstdint>
#include <vector>

// How a test picture's samples run.
enum ThemeTestPicture {
  THEME_TEST_PICTURE_EDGES,    // edges and noise-like bands: every filter and coefficient has work
  THEME_TEST_PICTURE_COLUMNS,  // one smooth row repeated: little to encode, compress or decode at the largest sizes
};

struct ThemeTestPng {
  int width, height;
  int color_type;  // the PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  int bit_depth;   // 1, 2, 4, 8 or 16
  bool interlaced;
  bool transparency;           // a tRNS chunk (palette and grey)
  int compression_level = -1;  // zlib's level; -1 the encoder's default, 0 stores the data
  int chunk_size = 0;          // bytes of each image data chunk; 0 the encoder's default
  ThemeTestPicture picture = THEME_TEST_PICTURE_EDGES;
};

struct ThemeTestJpeg {
  int width, height;
  bool grey;
  bool progressive;
  int restart_rows;    // restart marker every this many MCU rows, 0 none
  int restart_blocks;  // restart marker every this many MCUs, 0 none
  bool subsample;      // 4:2:0 for colour
  bool optimize;       // Huffman tables made for the picture
  int quality;
};

// The encoded image; empty when the encoder refuses the spec.
std::vector<uint8_t> theme_test_png_encode(const ThemeTestPng& spec);
std::vector<uint8_t> theme_test_jpeg_encode(const ThemeTestJpeg& spec);
