#include "updates/update_json.h"

#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "updates/update_manifest.h"

namespace {

// What the parser callback sees while one document is read. Keys are
// tracked per open object down to the deepest kept level; anything deeper
// breaks the tree rule anyway and is not kept, so the parsed value never
// nests deeper than the rule allows plus one.
struct TreeWatch {
  std::vector<std::unordered_set<std::string>> keys;
  bool broken = false;
};

}  // namespace

UpdateJsonResult update_json_parse(const char* text, size_t length, UpdateJson* out) {
  *out = nullptr;
  if (text == nullptr) return UPDATE_JSON_SYNTAX;
  constexpr int limit = static_cast<int>(UPDATE_JSON_MAX_DEPTH);
  TreeWatch watch;
  auto callback = [&watch](int depth, UpdateJson::parse_event_t event, UpdateJson& parsed) -> bool {
    using Event = UpdateJson::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        // A container one level below the limit means a non-empty one at it.
        if (depth > limit) {
          watch.broken = true;
          return false;
        }
        if (event == Event::object_start) watch.keys.emplace_back();
        return true;
      case Event::object_end:
        if (!watch.keys.empty()) watch.keys.pop_back();
        return true;
      case Event::key:
        if (depth > limit) {
          watch.broken = true;
        } else if (!watch.keys.empty() && !watch.keys.back().insert(parsed.get_ref<const std::string&>()).second) {
          watch.broken = true;
        }
        return true;
      case Event::value:
        if (depth > limit) watch.broken = true;
        return true;
      case Event::array_end:
        return true;
    }
    return true;
  };
  UpdateJson parsed;
  try {
    parsed = UpdateJson::parse(text, text + length, callback, false);
  } catch (...) {
    return UPDATE_JSON_SYNTAX;  // allocation failure or a parser limit
  }
  if (parsed.is_discarded()) return UPDATE_JSON_SYNTAX;
  *out = std::move(parsed);
  return watch.broken ? UPDATE_JSON_TREE : UPDATE_JSON_OK;
}

bool update_json_unsigned(const UpdateJson& value, uint64_t* out) {
  if (!value.is_number_unsigned()) return false;
  *out = value.get<uint64_t>();
  return true;
}

bool update_json_string(const UpdateJson& object, const char* key, size_t limit, const char** out) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  const std::string& s = it->get_ref<const std::string&>();
  if (s.size() >= limit || memchr(s.data(), 0, s.size()) != nullptr) return false;
  *out = s.c_str();
  return true;
}
