// Coin file names: the amount text, the names the writers give coin files
// ("1,000 Tavisk #12345.bin", "0.5 Tavisk 'gift'.bin"), the tag sanitiser,
// and the parsers that read a serial number or tag back out of a name,
// including the older dotted names ("1.Tavisk.12345.tag.bin").
//
// Pure text functions; any thread. Names are on disk and shown to users:
// keep their shape.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Pieces of every name (on disk).
#define COIN_FILE_NAME_WORD " Tavisk"
#define COIN_FILE_EXTENSION ".bin"
enum { COIN_FILE_TAG_LIMIT = 64, COIN_FILE_TAG_MAX = 63 };

// The amount of `value_units` (100,000,000 units to one TK): whole TK with commas every three
// digits, then, when not whole, "." and the fraction without trailing zeros, a hyphen after its
// fourth digit when it has more ("1.1234-5678"). RESULT_INVALID_PARAM missing buffer; RESULT_ERROR
// does not fit (out emptied).
CoreResult coin_file_amount_text(char* out, size_t size, uint64_t value_units);

// "<amount> Tavisk #<sn> '<tag>'.bin" (one coin), "<amount> Tavisk '<tag>'.bin" (several), and the
// same without the quoted part when the tag is null or empty. The tag is sanitised first so that it
// cannot reach outside the name. RESULT_INVALID_PARAM missing buffer; RESULT_ERROR does not fit
// (out emptied).
CoreResult coin_file_name_format(char* out, size_t size, uint64_t value_units, uint32_t count, uint32_t serial_number,
                                 const char* tag);
// The name of one coin of a denomination (its value in units).
CoreResult coin_file_name_for_coin(char* out, size_t size, int denomination, uint32_t serial_number, const char* tag);

// Removes \ / : % * ? " ' < > | from the tag in place, looking at no more
// than `limit` characters (64 when 0); the text is cut there.
void coin_file_tag_sanitize(char* tag, size_t limit);

// The serial number of a name: the number after the first "#" followed by a non-zero number, else
// the third field of a dotted name of three or more fields. RESULT_SUCCESS found; RESULT_ERROR
// none; RESULT_INVALID_PARAM missing argument.
CoreResult coin_file_name_parse_sn(const char* name, uint32_t* serial_out);
// A name longer than three characters ending in ".bin", in any case.
bool coin_file_name_is_bin(const char* name);
// Whether the tag in a name (after its last '/' or '\') equals `tag`
// exactly; a name without a tag has the empty tag. A dotted name that does
// not begin with a number and "." never matches.
bool coin_file_name_has_tag(const char* name, const char* tag);
