// Strict JSON reading for the updater's documents (manifests, component
// records, journals): nlohmann::ordered_json without exceptions, member order
// kept, and the tree rule applied while parsing, where a repeated key can
// still be seen (a parsed object keeps only the last of repeated keys).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

using UpdateJson = nlohmann::ordered_json;

enum UpdateJsonResult : int {
  UPDATE_JSON_OK = 0,
  UPDATE_JSON_SYNTAX = 1,  // not strict JSON (also invalid UTF-8)
  UPDATE_JSON_TREE = 2,    // valid JSON that breaks the tree rule: too deep or a repeated key
};

// Parses `length` bytes into `out`. On UPDATE_JSON_SYNTAX `out` is null; on
// UPDATE_JSON_TREE it holds the document cut at the refused depth.
UpdateJsonResult update_json_parse(const char* text, size_t length, UpdateJson* out);

// The value when it is a number the parser read as unsigned (so 2.0, -0 and
// "2" are not); false otherwise.
bool update_json_unsigned(const UpdateJson& value, uint64_t* out);
// The member's string when present and a string shorter than `limit`
// characters without a NUL inside; false otherwise.
bool update_json_string(const UpdateJson& object, const char* key, size_t limit, const char** out);
