/*
 * Builds, reads back and writes out a tree of JSON values, each held in one variant. Set and Push
 * change a value in place and return it, so calls can be chained. The readers test which kind is
 * held and give null, nullopt or 0 on a mismatch. Dump starts DumpTo at depth 0, which calls
 * itself for nested values and passes keys and strings through JsonEscape.
 */
#include "tools/json.h"

#include <cstdio>

namespace tool {

// The value must already be an object: a default Json is null, and std::get then throws
// std::bad_variant_access. A repeated key keeps its first position, so setting a, b, a writes a,
// then b.
Json& Json::Set(const std::string& key, Json value) {
  Object& object = std::get<Object>(value_);
  for (auto& entry : object) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  object.emplace_back(key, std::move(value));
  return *this;
}

// Throws in the same way unless the value is already an array.
Json& Json::Push(Json value) {
  std::get<Array>(value_).push_back(std::move(value));
  return *this;
}

// The pointer leads into this object's own storage, so a later Set that adds a key can leave it
// dangling.
const Json* Json::Get(const std::string& key) const {
  const Object* object = std::get_if<Object>(&value_);
  if (object == nullptr) return nullptr;
  for (const auto& entry : *object) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

const Json* Json::At(size_t index) const {
  const Array* array = std::get_if<Array>(&value_);
  if (array == nullptr || index >= array->size()) return nullptr;
  return &(*array)[index];
}

std::optional<bool> Json::Bool() const {
  if (const bool* b = std::get_if<bool>(&value_)) return *b;
  return std::nullopt;
}

std::optional<int64_t> Json::Int() const {
  if (const int64_t* i = std::get_if<int64_t>(&value_)) return *i;
  // Integers keep the signedness they were built with, so both kinds are tried; an unsigned value
  // above INT64_MAX gives nothing instead of turning negative.
  if (const uint64_t* u = std::get_if<uint64_t>(&value_)) {
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Json::Number() const {
  if (const double* d = std::get_if<double>(&value_)) return *d;
  // Integers beyond 2^53 may be rounded here.
  if (const int64_t* i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  if (const uint64_t* u = std::get_if<uint64_t>(&value_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<std::string> Json::Str() const {
  if (const std::string* s = std::get_if<std::string>(&value_)) return *s;
  return std::nullopt;
}

size_t Json::Size() const {
  if (const Array* array = std::get_if<Array>(&value_)) return array->size();
  if (const Object* object = std::get_if<Object>(&value_)) return object->size();
  return 0;
}

std::string JsonEscape(const std::string& text) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not compare as negative, and so below
  // 0x20; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string Json::Dump(bool indent) const {
  std::string out;
  DumpTo(&out, indent, 0);
  if (indent) out += "\n";
  return out;
}

void Json::DumpTo(std::string* out, bool indent, int depth) const {
  auto newline = [&](int d) {
    if (indent) {
      *out += "\n";
      out->append(static_cast<size_t>(d) * 2, ' ');
    }
  };
  if (std::holds_alternative<std::nullptr_t>(value_)) {
    *out += "null";
  } else if (auto* b = std::get_if<bool>(&value_)) {
    *out += *b ? "true" : "false";
  } else if (auto* i = std::get_if<int64_t>(&value_)) {
    *out += std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&value_)) {
    *out += std::to_string(*u);
  } else if (auto* d = std::get_if<double>(&value_)) {
    char buffer[32];
    // Fixed at three decimals: 1.5 is written as 1.500.
    std::snprintf(buffer, sizeof buffer, "%.3f", *d);
    *out += buffer;
  } else if (auto* s = std::get_if<std::string>(&value_)) {
    *out += JsonEscape(*s);
  } else if (auto* a = std::get_if<Array>(&value_)) {
    // Returning early keeps the brackets together, with no line break between them when indenting.
    if (a->empty()) {
      *out += "[]";
      return;
    }
    *out += "[";
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) *out += ",";
      newline(depth + 1);
      (*a)[k].DumpTo(out, indent, depth + 1);
    }
    // Back to the container's own depth, so the closing bracket stands one step left of its
    // elements.
    newline(depth);
    *out += "]";
  } else if (auto* o = std::get_if<Object>(&value_)) {
    if (o->empty()) {
      *out += "{}";
      return;
    }
    *out += "{";
    for (size_t k = 0; k < o->size(); ++k) {
      if (k) *out += ",";
      newline(depth + 1);
      *out += JsonEscape((*o)[k].first);
      *out += indent ? ": " : ":";
      (*o)[k].second.DumpTo(out, indent, depth + 1);
    }
    newline(depth);
    *out += "}";
  }
}

}  // namespace tool
