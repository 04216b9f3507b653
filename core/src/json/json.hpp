// Strict JSON reading and compact JSON writing shared by every command and record reader.
// Reading: keys in any order, unknown keys skipped, a repeated key refused, required keys, integer types
// with range checks, nesting bounded; every fault is described in English with " at line L column C" where
// it has a place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvina::core::json {

template <class T>
using Result = std::expected<T, std::string>;

// Arrays and objects nest at most this deep in a tree that parse gives; one level deeper is refused with
// "recursion limit exceeded". Trees are only built by parse (and copied), so every walk over one stays
// within this depth.
inline constexpr std::size_t kMaxDepth = 512;

// Where a value ends in its text (1-based line, column of its last character); 0 when unknown.
struct Place {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct Member;

// A string held in a tree: up to 7 bytes in place, a longer one in a heap block of its own.
class Text {
 public:
  Text() noexcept = default;
  explicit Text(std::string_view s) : bits_(make(s)) {}
  Text(const Text& o) : bits_(copy(o.bits_)) {}
  Text(Text&& o) noexcept : bits_(std::exchange(o.bits_, kEmpty)) {}
  Text& operator=(Text o) noexcept {
    std::swap(bits_, o.bits_);
    return *this;
  }
  ~Text() { release(bits_); }

  std::string_view view() const noexcept { return view(bits_); }
  operator std::string_view() const noexcept { return view(bits_); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  friend class Value;
  // The low bit set: in place, the low byte is (length << 1) | 1 and the bytes after it are the text (the
  // host is little-endian); clear: a pointer to the heap block.
  static constexpr std::uint64_t kEmpty = 1;
  static std::uint64_t make(std::string_view s);
  static std::uint64_t copy(std::uint64_t bits);
  static void release(std::uint64_t bits) noexcept {
    if (!(bits & 1)) release_block(bits);
  }
  static void release_block(std::uint64_t bits) noexcept;
  static std::string_view view(const std::uint64_t& bits) noexcept;

  std::uint64_t bits_ = kEmpty;
};

namespace detail {
class Reader;
}

// A parsed JSON tree whose every node remembers where it ends in the text. A node takes 16 bytes: its kind
// and place, and its scalar, its text or a pointer to one heap block holding its items or members.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  using Member = json::Member;
  using Array = std::span<const Value>;
  using Members = std::span<const Member>;

  Value() noexcept = default;
  explicit Value(bool b) noexcept : head_(static_cast<std::uint32_t>(Kind::Bool)), bits_(b ? 1 : 0) {}
  explicit Value(std::int64_t i) noexcept
      : head_(static_cast<std::uint32_t>(Kind::Int)), bits_(static_cast<std::uint64_t>(i)) {}
  explicit Value(std::uint64_t u) noexcept : head_(static_cast<std::uint32_t>(Kind::UInt)), bits_(u) {}
  explicit Value(double f) noexcept
      : head_(static_cast<std::uint32_t>(Kind::Float)), bits_(std::bit_cast<std::uint64_t>(f)) {}
  explicit Value(std::string_view s)
      : head_(static_cast<std::uint32_t>(Kind::String)), bits_(Text::make(s)) {}
  Value(const Value& o);
  Value(Value&& o) noexcept
      : head_(std::exchange(o.head_, 0)),
        column_(std::exchange(o.column_, 0)),
        bits_(std::exchange(o.bits_, 0)) {}
  Value& operator=(const Value& o) { return *this = Value(o); }
  Value& operator=(Value&& o) noexcept {
    Value old(std::move(*this));
    head_ = std::exchange(o.head_, 0);
    column_ = std::exchange(o.column_, 0);
    bits_ = std::exchange(o.bits_, 0);
    return *this;
  }
  ~Value() {
    if (kind() >= Kind::String) release();
  }

  Kind kind() const noexcept { return static_cast<Kind>(head_ & 7); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::Float; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Each reads a value of its own kind; of another kind it gives false, 0 or empty.
  bool boolean() const noexcept { return is_bool() && bits_ != 0; }
  std::int64_t int_value() const noexcept {
    return kind() == Kind::Int ? static_cast<std::int64_t>(bits_) : 0;
  }
  std::uint64_t uint_value() const noexcept { return kind() == Kind::UInt ? bits_ : 0; }
  double number() const noexcept;  // any number as a double
  std::string_view string() const noexcept { return is_string() ? Text::view(bits_) : std::string_view(); }
  Array items() const noexcept;
  Members members() const noexcept;
  const Value* find(std::string_view key) const noexcept;  // an object's member, or null

  Place place() const noexcept { return Place{head_ >> 3, column_}; }

 private:
  friend class detail::Reader;
  static constexpr std::uint32_t kMaxLine = (std::uint32_t{1} << 29) - 1;  // what the place keeps

  void set_place(Place p) noexcept {
    head_ = p.line << 3 | (head_ & 7);
    column_ = p.column;
  }
  void release() noexcept;

  std::uint32_t head_ = 0;  // line << 3 | kind
  std::uint32_t column_ = 0;
  std::uint64_t bits_ = 0;  // the scalar, the text, or the block (null for an empty array or object)
};

// One member of an object: its key and its value.
struct Member {
  Text first;
  Value second;
};

// The same tree as nlohmann::json (objects with sorted keys), for values passed on as they are.
nlohmann::json to_nlohmann(const Value& v);

// Records keep their declared key order; values built at run time use nlohmann::json (sorted keys).
using Ordered = nlohmann::ordered_json;
using Json = nlohmann::json;

// Parses one JSON value; whitespace may surround it, nothing else may follow it. Arrays and objects nested
// deeper than kMaxDepth, a value past line 536,870,911 and a text over 4 GiB are refused.
Result<Value> parse(std::string_view text);

// " at line L column C", or "" when the value has no place.
std::string at(const Value& v);
std::string at(Place p);

// Serde-style name of what a value is: "integer `5`", "string \"x\"", "map", ...
std::string unexpected(const Value& v);

// What kind of value it is, without the value: "integer", "string", "map", ...
std::string kind_name(const Value& v);

// A text that is a secret (a password): a value of another type fails naming only its kind and its
// place, never the value.
Result<std::string> secret_text(const Value& v);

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
    return std::string(v.string());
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
