// Strict JSON reading and compact JSON writing shared by every command and record reader.
// Reading: keys in any order, unknown keys skipped, a repeated key refused, required keys, integer types
// with range checks; every fault is described in English with " at line L column C" where it has a place.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvina::core::json {

template <class T>
using Result = std::expected<T, std::string>;

// Where a value ends in its text (1-based line, column of its last character); 0 when unknown.
struct Place {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A parsed JSON tree whose every node remembers where it ends in the text.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Members = std::vector<Member>;

  Value() = default;
  explicit Value(bool b) : data_(b) {}
  explicit Value(std::int64_t i) : data_(i) {}
  explicit Value(std::uint64_t u) : data_(u) {}
  explicit Value(double f) : data_(f) {}
  explicit Value(std::string s) : data_(std::move(s)) {}
  explicit Value(Array a) : data_(std::move(a)) {}
  explicit Value(Members m) : data_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool boolean() const { return std::get<bool>(data_); }
  std::int64_t int_value() const { return std::get<std::int64_t>(data_); }
  std::uint64_t uint_value() const { return std::get<std::uint64_t>(data_); }
  double number() const;  // any number as a double
  const std::string& string() const { return std::get<std::string>(data_); }
  const Array& items() const { return std::get<Array>(data_); }
  Array& items() { return std::get<Array>(data_); }
  const Members& members() const { return std::get<Members>(data_); }
  Members& members() { return std::get<Members>(data_); }
  const Value* find(std::string_view key) const;  // an object's member, or null

  Place place;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Members> data_;
};

// The same tree as nlohmann::json (objects with sorted keys), for values passed on as they are.
nlohmann::json to_nlohmann(const Value& v);

// Records keep their declared key order; values built at run time use nlohmann::json (sorted keys).
using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// Parses one JSON value; whitespace may surround it, nothing else may follow it.
Result<Value> parse(std::string_view text);

// " at line L column C", or "" when the value has no place.
std::string at(const Value& v);
std::string at(Place p);

// Serde-style name of what a value is: "integer `5`", "string \"x\"", "map", ...
std::string unexpected(const Value& v);

// Compact text; a number that is not finite is written as null, invalid UTF-8 is replaced.
template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "integer";
}

std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
}  // namespace detail

// Reads one value as T: bool, an integer type (no fractions, range checked), float/double (any number),
// std::string, std::vector<U>, std::optional<U> (null is absent), or Value itself.
template <class T>
Result<T> as(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return std::unexpected(detail::invalid_type(v, "a boolean"));
    return v.boolean();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char* name = detail::int_name<T>();
    if (v.kind() == Value::Kind::UInt) {
      auto u = v.uint_value();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::unexpected(detail::invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.kind() == Value::Kind::Int) {
      auto i = v.int_value();
      if constexpr (std::is_unsigned_v<T>) {
        return std::unexpected(detail::invalid_value(v, name));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return std::unexpected(detail::invalid_value(v, name));
        return static_cast<T>(i);
      }
    }
    return std::unexpected(detail::invalid_type(v, name));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number())
      return std::unexpected(detail::invalid_type(v, std::is_same_v<T, float> ? "f32" : "f64"));
    return static_cast<T>(v.number());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    return v.string();
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = as<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.items().size());
    for (const auto& e : v.items()) {
      auto item = as<typename T::value_type>(e);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// A JSON object read as the record `name` (named in messages as "struct <name>").
class Object {
 public:
  static Result<Object> of(const Value& v, std::string_view name);

  const Value* find(std::string_view key) const { return v_->find(key); }
  const Value& value() const { return *v_; }

  // A required key.
  template <class T>
  Result<T> req(std::string_view key) const {
    const Value* f = find(key);
    if (!f) return std::unexpected(missing(key));
    return as<T>(*f);
  }
  // A key that takes `fallback` when absent.
  template <class T>
  Result<T> opt(std::string_view key, T fallback) const {
    const Value* f = find(key);
    if (!f) return fallback;
    return as<T>(*f);
  }
  std::string missing(std::string_view key) const;

 private:
  const Value* v_ = nullptr;
};

}  // namespace quorvina::core::json

// Unwraps a Result into `var`, or returns its error from the enclosing function.
#define QV_TRY(var, expr)                                                       \
  auto var##_result_ = (expr);                                                  \
  if (!var##_result_) return std::unexpected(std::move(var##_result_).error()); \
  auto var = std::move(*var##_result_)
