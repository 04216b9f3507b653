#include "json.hpp"

#include <cmath>
#include <iterator>
#include <set>

namespace quorvina::core::json {
namespace {

// Counts lines and columns as the parser consumes characters.
struct Tracker {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  void step(char c) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
};

class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    t_->step(*p_);
    ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  Tracker* t_ = nullptr;
};

// Builds a Value tree, stamps each node with its place and refuses repeated keys.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(const Tracker& t) : t_(t) {}

  bool null() { return put(Value(), 0); }
  bool boolean(bool b) { return put(Value(b), 0); }
  // The lexer has read one character past a number when it reports it.
  bool number_integer(number_integer_t i) { return put(Value(static_cast<std::int64_t>(i)), 1); }
  bool number_unsigned(number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u)), 1); }
  bool number_float(number_float_t f, const string_t&) { return put(Value(static_cast<double>(f)), 1); }
  bool string(string_t& s) { return put(Value(std::move(s)), 0); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    open(Value(Value::Members{}));
    return true;
  }
  bool key(string_t& k) {
    Frame& f = stack_.back();
    auto& members = f.node->members();
    bool repeated = false;
    if (members.size() < 16) {
      for (const auto& m : members) repeated = repeated || m.first == k;
    } else {
      if (f.keys.empty())
        for (const auto& m : members) f.keys.insert(m.first);
      repeated = !f.keys.insert(k).second;
    }
    if (repeated) return fail("duplicate field `" + k + "`");
    if (!f.keys.empty()) f.keys.insert(k);
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    open(Value(Value::Array{}));
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the sentence.
    std::string what = ex.what();
    auto colon = what.find(": ");
    return fail(colon == std::string::npos ? what : what.substr(colon + 2));
  }

  Value root;
  std::string error;

 private:
  struct Frame {
    Value* node;
    std::set<std::string> keys;  // filled only for objects with many keys
  };

  Place here(std::uint32_t back) const {
    return Place{t_.line, t_.column > back ? t_.column - back : t_.column};
  }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text) + at(here(0));
    return false;
  }
  Value* insert(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back().node;
    if (top.is_array()) {
      auto& arr = top.items();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& members = top.members();
    members.emplace_back(std::move(pending_key_), std::move(v));
    return &members.back().second;
  }
  bool put(Value v, std::uint32_t back) {
    Value* node = insert(std::move(v));
    node->place = here(back);
    return true;
  }
  void open(Value v) { stack_.push_back(Frame{insert(std::move(v)), {}}); }
  bool close() {
    stack_.back().node->place = here(0);
    stack_.pop_back();
    return true;
  }

  const Tracker& t_;
  std::vector<Frame> stack_;
  std::string pending_key_;
};

std::string number_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return std::to_string(v.int_value());
    case Value::Kind::UInt:
      return std::to_string(v.uint_value());
    default:
      return Json(v.number()).dump();
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The lexer would skip a byte-order mark and stop at a NUL byte as if the text ended there; neither is
  // JSON. A raw NUL can stand nowhere in valid JSON, so the text up to the first one is parsed and
  // anything from the NUL on counts as trailing characters.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value" + at(Place{1, 1}));
  const auto nul = text.find('\0');
  std::string_view head = text.substr(0, nul);
  Tracker tracker;
  Builder builder(tracker);
  TrackingIterator first(head.data(), &tracker);
  TrackingIterator last(head.data() + head.size(), &tracker);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    if (builder.error.empty()) builder.error = "invalid JSON" + at(Place{tracker.line, tracker.column});
    return std::unexpected(std::move(builder.error));
  }
  if (nul != std::string_view::npos) {
    Tracker end;
    for (char c : head) end.step(c);
    return std::unexpected("trailing characters" + at(Place{end.line, end.column + 1}));
  }
  return std::move(builder.root);
}

std::string at(Place p) {
  if (p.line == 0) return {};
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string at(const Value& v) {
  return at(v.place);
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return std::string("boolean `") + (v.boolean() ? "true" : "false") + "`";
    case Value::Kind::Int:
    case Value::Kind::UInt:
      return "integer `" + number_text(v) + "`";
    case Value::Kind::Float:
      return "floating point `" + number_text(v) + "`";
    case Value::Kind::String:
      return "string " + dump(Json(v.string()));
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

namespace detail {
std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected) + at(v);
}
std::string invalid_value(const Value& v, std::string_view expected) {
  return "invalid value: " + unexpected(v) + ", expected " + std::string(expected) + at(v);
}
}  // namespace detail

Result<Object> Object::of(const Value& v, std::string_view name) {
  if (!v.is_object()) return std::unexpected(detail::invalid_type(v, "struct " + std::string(name)));
  Object o;
  o.v_ = &v;
  return o;
}

double Value::number() const {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(int_value());
    case Kind::UInt:
      return static_cast<double>(uint_value());
    default:
      return std::get<double>(data_);
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const auto& m : members())
    if (m.first == key) return &m.second;
  return nullptr;
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.boolean();
    case Value::Kind::Int:
      return v.int_value();
    case Value::Kind::UInt:
      return v.uint_value();
    case Value::Kind::Float:
      return v.number();
    case Value::Kind::String:
      return v.string();
    case Value::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& e : v.items()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : v.members()) out[m.first] = to_nlohmann(m.second);
      return out;
    }
  }
  return nullptr;
}

std::string Object::missing(std::string_view key) const {
  return "missing field `" + std::string(key) + "`" + at(*v_);
}

}  // namespace quorvina::core::json
