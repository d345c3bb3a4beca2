// Checks on theme assets that come from outside the program (a downloaded
// pack, an update, a folder dropped into Themes): paths free of links,
// bounded file reads, "Suggested-fonts.txt", image headers and full decodes
// under a per-thread memory budget, fonts opened by FreeType, and whole theme
// folders. The theme registry, the pack installer, the catalogue's
// thumbnails and the install plan use them.
//
// Buffers returned here are owned by the caller: files from
// theme_file_read_bounded and theme_image_file_load are freed with free(),
// decoded images with theme_image_free. The decoder's budget is a per-thread
// value, so threads decode at the same time without affecting each other.
// Everything else is plain file access on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "updates/theme_text.h"

// Limits.
enum : size_t {
  THEME_LINK_PATH_MAX = 4095,    // longest path theme_path_link_free walks
  THEME_FOLDER_PATH_MAX = 1023,  // longest folder theme_folder_load takes
  THEME_FILE_MAX_BYTES = 16u * 1024u * 1024u,
  THEME_FOLDER_MAX_ENTRIES = 64,
  THEME_FOLDER_MAX_TOTAL = 64u * 1024u * 1024u,
  THEME_SUGGESTED_FONTS_MAX_BYTES = 4096,
  THEME_SUGGESTED_FONTS_FOLDER_MAX = 32,  // names read from a folder
  THEME_FONT_NAME_SIZE = 128,             // a font file name and its NUL
  THEME_IMAGE_MAX_SIDE = 4096,
  THEME_IMAGE_MAX_PIXELS = 16000000,
  THEME_DECODE_BUDGET_RESTING = 64u * 1024u,
  // The decoder's largest allocation for a legal image: the inflated data of an
  // interlaced 16-bit RGBA PNG of the most pixels, 8 bytes a pixel and a filter
  // byte a row, doubled once to hold the passes' extra rows.
  THEME_DECODE_ALLOCATION_MAX =
      2 * (8 * (size_t)THEME_IMAGE_MAX_PIXELS + THEME_IMAGE_MAX_SIDE) + THEME_DECODE_BUDGET_RESTING,
};

// File names in a theme folder.
#define THEME_TXT_NAME "theme.txt"
#define THEME_SUGGESTED_FONTS_NAME "Suggested-fonts.txt"

// Reasons of theme_folder_validate and theme_folder_load (static texts).
#define THEME_REASON_RESERVED "reserved built-in ID"
#define THEME_REASON_LINKED "linked or redirected path"
#define THEME_REASON_ASSET "forbidden, oversized or invalid asset (fonts belong in Themes/fonts)"
#define THEME_REASON_PATH_LONG "path too long"
#define THEME_REASON_THEME_TXT "missing, unreadable or invalid theme.txt"
#define THEME_REASON_SUGGESTED_FONTS "invalid Suggested-fonts.txt"
#define THEME_REASON_TEXTURE "missing or invalid texture image"

// ---------------------------------------------------------------------------
// Paths and files

// True when neither the path nor any prefix of it ending before a '/' or '\'
// is a symbolic link (a prefix that does not exist is no link); false for a
// null path or one longer than `max_length` characters.
bool theme_path_link_free(const char* path, size_t max_length = THEME_LINK_PATH_MAX);
// The whole file, NUL-terminated, in a malloc'd buffer, and its length, when
// the path is link-free, opens, and holds 1 to `cap` bytes; null (length 0)
// otherwise.
char* theme_file_read_bounded(const char* path, size_t cap, size_t* length_out);

// The names of the folder's entries other than "." and "..", in directory
// order, into `names` (replaced). False when the folder cannot be opened or
// read (errno tells which; ENOENT for a missing folder).
bool theme_folder_names(const char* folder, std::vector<std::string>* names);

// ---------------------------------------------------------------------------
// Suggested fonts

// A font file name: 1 to 127 characters of a-z, 0-9, '.', '-' and '_', not
// beginning with '.', without "..", ending ".ttf" or ".otf".
bool theme_font_name_ok(const char* name);
// Parses "Suggested-fonts.txt" into `names` (room for `capacity` names of
// THEME_FONT_NAME_SIZE bytes). The number of names, or -1 when the text
// breaks a rule, has more than `capacity` names, is longer than 4096 bytes,
// holds a NUL, or `capacity` is negative.
int suggested_fonts_parse(const char* text, size_t length, char (*names)[THEME_FONT_NAME_SIZE], int capacity);

// ---------------------------------------------------------------------------
// Images and fonts

// The file's bytes (malloc'd, read with a cap of 16 MiB) when its header is a
// PNG or JPEG header within the size limits; null otherwise.
uint8_t* theme_image_file_load(const char* path, size_t* length_out);
// Decodes a PNG or JPEG into 8-bit RGBA rows from the top (width * 4 bytes a
// row), under the calling thread's decoder budget, raised for the call to what
// the decoder needs for the image the header names (its size, and a PNG's
// depth, colour type and interlacing, with the input's length) and at most
// THEME_DECODE_ALLOCATION_MAX. Null for input above 16 MiB, another kind, a
// size outside the limits or a failed decode.
uint8_t* theme_image_decode(const uint8_t* bytes, size_t length, int* width_out, int* height_out);
void theme_image_free(uint8_t* pixels);
// theme_image_decode calls made on the calling thread so far (tests check
// which thread decodes).
uint64_t theme_image_decodes_on_this_thread();
// 1 when the file (at most 16 MiB) opens as face 0 in FreeType, the face is
// scalable, has a glyph and a family name, and glyph 0 loads; else 0.
int theme_font_check(const char* path);

// ---------------------------------------------------------------------------
// Catalogue thumbnails

enum : size_t {
  // The most pixels a catalogue thumbnail's header may name. A thumbnail is
  // shown a few hundred pixels wide at most; a larger one would cost seconds
  // and tens of MB to decode only to be scaled down, so it is refused unread.
  THEME_THUMBNAIL_MAX_PIXELS = 1024u * 1024u,
};

// A thumbnail file's bytes (malloc'd, NUL-terminated), read only when the
// path is link-free and the file holds 1 to THEME_THUMBNAIL_MAX_BYTES (2 MiB)
// bytes; null (length 0) otherwise.
uint8_t* theme_thumbnail_file_load(const char* path, size_t* length_out);
// Decodes a PNG or JPEG thumbnail and scales it down by averaging to fit
// within box_width x box_height, keeping its shape (never enlarged): 8-bit
// RGBA rows from the top into *rgba, its size in *width and *height. False
// (rgba emptied) for more than THEME_THUMBNAIL_MAX_BYTES of input, a header
// naming more than THEME_THUMBNAIL_MAX_PIXELS pixels, an empty box, or when
// theme_image_decode fails.
bool theme_thumbnail_decode(const uint8_t* bytes, size_t length, int box_width, int box_height,
                            std::vector<uint8_t>* rgba, int* width, int* height);

// ---------------------------------------------------------------------------
// Theme folders

// 1 when every entry of the folder passes the asset rules; 0 otherwise (also
// when the folder cannot be opened). Stops at the first failure.
int theme_folder_assets_check(const char* folder);
// Reads "theme.txt" (its id must be `expected_id`), "Suggested-fonts.txt"
// when present, and every texture. 1 with the record filled and its folder
// set; 0 with one of the THEME_REASON_ texts in *reason (when given).
int theme_folder_load(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason);
// The reserved-id, link and asset checks, then theme_folder_load.
int theme_folder_validate(const char* folder, const char* expected_id, ThemeRecord* record, const char** reason);
int theme_folder_validate_quiet(const char* folder, const char* expected_id, ThemeRecord* record);
