// A small JSON value for the tool's reports: objects keep their keys in the
// order they were set, numbers are integers or doubles.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tool {

class Json {
 public:
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;

  Json() : value_(nullptr) {}
  Json(std::nullptr_t) : value_(nullptr) {}
  Json(bool b) : value_(b) {}
  Json(int v) : value_(static_cast<int64_t>(v)) {}
  Json(unsigned v) : value_(static_cast<uint64_t>(v)) {}
  Json(long v) : value_(static_cast<int64_t>(v)) {}
  Json(unsigned long v) : value_(static_cast<uint64_t>(v)) {}
  Json(long long v) : value_(static_cast<int64_t>(v)) {}
  Json(unsigned long long v) : value_(static_cast<uint64_t>(v)) {}
  Json(double v) : value_(v) {}
  Json(const char* s) : value_(std::string(s)) {}
  Json(std::string s) : value_(std::move(s)) {}
  Json(Array a) : value_(std::move(a)) {}
  Json(Object o) : value_(std::move(o)) {}

  static Json MakeArray() { return Json(Array{}); }
  static Json MakeObject() { return Json(Object{}); }

  // Object: sets (or replaces) a key. Array: appends.
  Json& Set(const std::string& key, Json value);
  Json& Push(Json value);

  // Reading back, for tests of the documents: the member `key` of an
  // object, the element `index` of an array (null when absent or of another
  // kind); the value as a bool, integer or string (nullopt when of another
  // kind); the number of elements or members.
  const Json* Get(const std::string& key) const;
  const Json* At(size_t index) const;
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value_); }
  std::optional<bool> Bool() const;
  std::optional<int64_t> Int() const;
  std::optional<double> Number() const;  // any number
  std::optional<std::string> Str() const;
  size_t Size() const;

  // Serialised with two-space indentation when `indent` is true, else on
  // one line.
  std::string Dump(bool indent = true) const;

 private:
  void DumpTo(std::string* out, bool indent, int depth) const;
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> value_;
};

std::string JsonEscape(const std::string& text);

}  // namespace tool
