// Coin images: one coin written as a PNG picture, a template image with the
// coin's 439-byte TKv3 file embedded in an ancillary chunk of its own
// ("tVSk") just before the image's end chunk. Templates live in a wallet's
// `Templates` folder; the name of the last one used is remembered in
// `last_png_template.txt` beside it.
//
// Names joined to `Templates` (a stored template, the remembered name, a
// name to delete) are plain file names: no separator, not "." or "..". A
// template path the user chose is opened as given.
//
// The image export holds the wallet write gate shared (gated form) or not at
// all; the template operations take no lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On disk and in every image (never change).
#define COIN_IMAGE_CHUNK_TYPE "tVSk"
#define COIN_IMAGE_TEMPLATES_DIR "Templates"
#define COIN_IMAGE_LAST_TEMPLATE_FILE "last_png_template.txt"
#define COIN_IMAGE_DEFAULT_TEMPLATE "default.png"
#define COIN_IMAGE_EXTENSION ".png"
enum : int {
  COIN_IMAGE_CHUNK_DATA_SIZE = 439,  // the TKv3 single-coin file
  COIN_IMAGE_CHUNK_SIZE = 451,       // length, type, data, CRC
  COIN_IMAGE_IEND_SIZE = 12,         // an empty IEND chunk
  COIN_IMAGE_PATH_SIZE = 512,
};

// The 451-byte chunk of a coin file image: length 439 (big-endian), type, data, CRC-32 of type and
// data (big-endian). RESULT_INVALID_PARAM missing argument.
CoreResult coin_image_build_chunk(const uint8_t tkv3[COIN_IMAGE_CHUNK_DATA_SIZE], uint8_t out[COIN_IMAGE_CHUNK_SIZE]);

// Writes Bank/<coin_name> of the wallet as an image. `template_path` (may be null or empty: the
// remembered template in Templates) is opened as given; `output` (may be null or empty) defaults to
// "<wallet>/Export/<coin name>.png". RESULT_SUCCESS done; RESULT_INVALID_PARAM missing argument, a
// coin name or remembered name that is not a plain file name; the reader's code; RESULT_ERROR a
// path too long; RESULT_FILE_ERROR template unreadable or empty, or the output cannot be written;
// RESULT_MEMORY_ERROR no memory; RESULT_CORRUPT_FILE a template shorter than 12 bytes or without an
// empty IEND chunk (nothing written).
CoreResult coin_png_export(const char* wallet, const char* coin_name, const char* template_path, const char* output);
CoreResult coin_png_export_gated(const char* wallet, const char* coin_name, const char* template_path,
                                 const char* output);

// The remembered template name. Save: RESULT_ERROR path too long; RESULT_INVALID_PARAM not a plain
// file name; RESULT_FILE_ERROR cannot write. Load: RESULT_ERROR path too long; otherwise
// RESULT_SUCCESS with the name, or "default.png" when the file is missing, unreadable or empty.
// Checked forms answer 4 on a missing argument.
CoreResult png_template_save_last(const char* folder, const char* name);
CoreResult png_template_load_last(const char* folder, char* buffer, size_t size);
CoreResult png_template_save_last_checked(const char* folder, const char* name);
CoreResult png_template_load_last_checked(const char* folder, char* buffer, size_t size);

// Templates of a folder. List: RESULT_ERROR path empty or too long; the creation's code;
// RESULT_SUCCESS (also when the folder cannot be opened). Add: copies the source under its last
// component (RESULT_INVALID_PARAM when that is not a plain file name; the copy's code) and puts the
// name into `name_out`. Delete: RESULT_PERMISSION_DENIED for "default.png"; RESULT_INVALID_PARAM
// not a plain file name; RESULT_FILE_ERROR removal failed.
typedef bool (*TemplateNameFn)(const char* name, void* user);
CoreResult templates_list(const char* folder, TemplateNameFn callback, void* user);
CoreResult template_add(const char* folder, const char* source, char* name_out, size_t size);
CoreResult template_delete(const char* folder, const char* name);
