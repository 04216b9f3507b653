#include "json.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_set>

namespace quorvina::core::json {

static_assert(std::endian::native == std::endian::little, "a text in place sits in the bytes after its tag");
static_assert(sizeof(Value) == 16 && sizeof(Member) == 24);
static_assert(alignof(std::max_align_t) >= 2, "heap blocks leave the low bit of their address clear");

namespace {

// The heap block of a long text, of an array or of an object: its length, then its bytes, items or members.
struct Block {
  std::size_t size;
};

Block* allocate(std::size_t size, std::size_t element_bytes) {
  return ::new (::operator new(sizeof(Block) + size * element_bytes)) Block{size};
}

template <class T>
T* elements(Block* b) {
  return std::launder(reinterpret_cast<T*>(b + 1));
}

template <class T>
const T* elements(const Block* b) {
  return std::launder(reinterpret_cast<const T*>(b + 1));
}

Block* block_of(std::uint64_t bits) {
  return reinterpret_cast<Block*>(static_cast<std::uintptr_t>(bits));
}

std::uint64_t bits_of(const Block* b) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b));
}

// A new block holding copies of the n elements at `from`; nothing leaks when a copy throws.
template <class T>
std::uint64_t copy_elements(const T* from, std::size_t n) {
  Block* b = allocate(n, sizeof(T));
  T* to = elements<T>(b);
  std::size_t done = 0;
  try {
    for (; done < n; ++done) ::new (to + done) T(from[done]);
  } catch (...) {
    while (done) to[--done].~T();
    ::operator delete(b);
    throw;
  }
  return bits_of(b);
}

// A new block that the n elements at `from` are moved into.
template <class T>
std::uint64_t move_elements(T* from, std::size_t n) {
  if (n == 0) return 0;
  Block* b = allocate(n, sizeof(T));
  T* to = elements<T>(b);
  for (std::size_t i = 0; i < n; ++i) ::new (to + i) T(std::move(from[i]));
  return bits_of(b);
}

// " at line L column C".
std::string position(std::uint64_t line, std::uint64_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::uint64_t Text::make(std::string_view s) {
  if (s.size() < 8) {
    std::uint64_t bits = s.size() << 1 | 1;
    std::memcpy(reinterpret_cast<char*>(&bits) + 1, s.data(), s.size());
    return bits;
  }
  Block* b = allocate(s.size(), 1);
  std::memcpy(elements<char>(b), s.data(), s.size());
  return bits_of(b);
}

std::uint64_t Text::copy(std::uint64_t bits) {
  return bits & 1 ? bits : make(view(bits));
}

void Text::release_block(std::uint64_t bits) noexcept {
  ::operator delete(block_of(bits));
}

std::string_view Text::view(const std::uint64_t& bits) noexcept {
  if (bits & 1)
    return {reinterpret_cast<const char*>(&bits) + 1, static_cast<std::size_t>((bits & 0xFF) >> 1)};
  const Block* b = block_of(bits);
  return {elements<char>(b), b->size};
}

Value::Value(const Value& o) : head_(o.head_), column_(o.column_), bits_(o.bits_) {
  // A copy recurses once per level; trees are at most kMaxDepth deep.
  if (is_string()) {
    bits_ = Text::copy(o.bits_);
  } else if (is_array() && bits_) {
    bits_ = copy_elements(elements<Value>(block_of(o.bits_)), block_of(o.bits_)->size);
  } else if (is_object() && bits_) {
    bits_ = copy_elements(elements<Member>(block_of(o.bits_)), block_of(o.bits_)->size);
  }
}

// Frees the text or the block below this value, and the whole tree under it: depth first, without
// recursion and without allocating, the way back up being kept in the tree itself. Going down into the
// container at slot S of block B, S is overwritten with B, B's length and S's index, and B's header with
// the slot that B was reached through (its own way up), its low bit set when B holds members.
void Value::release() noexcept {
  if (is_string()) {
    Text::release(bits_);
    return;
  }
  if (!bits_) return;
  Block* block = block_of(bits_);
  bool object = is_object();
  std::size_t size = block->size, index = 0;
  Value* up = nullptr;
  for (;;) {
    while (index < size) {
      Value* slot;
      if (object) {
        Member& m = elements<Member>(block)[index];
        Text::release(std::exchange(m.first.bits_, Text::kEmpty));
        slot = &m.second;
      } else {
        slot = &elements<Value>(block)[index];
      }
      if ((slot->is_array() || slot->is_object()) && slot->bits_) {
        Block* child = block_of(slot->bits_);
        const bool child_object = slot->is_object();
        block->size = reinterpret_cast<std::uintptr_t>(up) | (object ? 1 : 0);
        slot->head_ = static_cast<std::uint32_t>(size);
        slot->column_ = static_cast<std::uint32_t>(index);
        slot->bits_ = bits_of(block);
        up = slot;
        block = child;
        object = child_object;
        size = block->size;
        index = 0;
        continue;
      }
      if (slot->is_string()) Text::release(slot->bits_);
      ++index;
    }
    // The elements' own storage is plain bits now; the block goes as raw memory.
    ::operator delete(block);
    if (!up) break;
    block = block_of(up->bits_);
    size = up->head_;
    index = up->column_ + std::size_t{1};
    const std::uintptr_t way = block->size;
    up = reinterpret_cast<Value*>(way & ~std::uintptr_t{1});
    object = (way & 1) != 0;
  }
  bits_ = 0;
}

double Value::number() const noexcept {
  switch (kind()) {
    case Kind::Int:
      return static_cast<double>(static_cast<std::int64_t>(bits_));
    case Kind::UInt:
      return static_cast<double>(bits_);
    case Kind::Float:
      return std::bit_cast<double>(bits_);
    default:
      return 0;
  }
}

Value::Array Value::items() const noexcept {
  if (!is_array() || !bits_) return {};
  const Block* b = block_of(bits_);
  return {elements<Value>(b), b->size};
}

Value::Members Value::members() const noexcept {
  if (!is_object() || !bits_) return {};
  const Block* b = block_of(bits_);
  return {elements<Member>(b), b->size};
}

const Value* Value::find(std::string_view key) const noexcept {
  for (const auto& m : members())
    if (m.first == key) return &m.second;
  return nullptr;
}

namespace detail {

// The parser's sentence without its "; last read: '...'" excerpt of the text: the excerpt may be part of a
// password or a token, and the place that follows the sentence already says where the fault is. What came
// after the excerpt ("; expected ..." and a token name) is kept.
std::string without_excerpt(const std::string& sentence) {
  static constexpr std::string_view kExcerpt = "; last read: '";
  static constexpr std::string_view kExpected = "'; expected ";
  auto from = sentence.find(kExcerpt);
  if (from == std::string::npos) return sentence;
  std::string out = sentence.substr(0, from);
  // The excerpt is the text's own bytes, so only a tail of the parser's fixed wording is taken back.
  auto tail = sentence.rfind(kExpected);
  if (tail != std::string::npos && tail >= from + kExcerpt.size()) {
    std::string_view name = std::string_view(sentence).substr(tail + kExpected.size());
    static constexpr std::string_view kNames[] = {
        "<uninitialized>",
        "true literal",
        "false literal",
        "null literal",
        "string literal",
        "number literal",
        "'['",
        "'{'",
        "']'",
        "'}'",
        "':'",
        "','",
        "<parse error>",
        "end of input",
        "'[', '{', or a literal",
    };
    for (auto known : kNames)
      if (name == known) out += "; expected " + std::string(name);
  }
  return out;
}

// Builds a Value tree from the parser's events, stamps each node with its place, bounds the nesting and
// refuses repeated keys. The items and members of the open arrays and objects wait on two stacks and go
// into a block of their exact size when their container closes.
class Reader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  struct Tracker {
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    void step(char c) {
      if (c == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  };

  explicit Reader(const Tracker& t) : t_(t) {}

  bool null() { return put(Value(), 0); }
  bool boolean(bool b) { return put(Value(b), 0); }
  // The lexer has read one character past a number when it reports it.
  bool number_integer(number_integer_t i) { return put(Value(static_cast<std::int64_t>(i)), 1); }
  bool number_unsigned(number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u)), 1); }
  bool number_float(number_float_t f, const string_t&) { return put(Value(static_cast<double>(f)), 1); }
  bool string(string_t& s) { return put(Value(std::string_view(s)), 0); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(string_t& k) {
    if (!placeable()) return false;
    Frame& f = frames_.back();
    members_.push_back(Member{Text(k), Value()});
    const std::size_t count = members_.size() - f.start;
    bool repeated = false;
    if (f.keys) {
      repeated = !f.keys->insert(members_.size() - 1).second;
    } else {
      for (std::size_t i = f.start; i + 1 < members_.size() && !repeated; ++i)
        repeated = members_[i].first == k;
      if (!repeated && count == kIndexFrom) {
        f.keys = std::make_unique<KeyIndex>(2 * kIndexFrom, KeyHash{&members_}, KeyEqual{&members_});
        for (std::size_t i = f.start; i < members_.size(); ++i) f.keys->insert(i);
      }
    }
    if (repeated) return fail("duplicate field `" + k + "`");
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." -> the sentence.
    std::string what = ex.what();
    auto colon = what.find(": ");
    return fail(without_excerpt(colon == std::string::npos ? what : what.substr(colon + 2)));
  }

  Value root;
  std::string error;

 private:
  // Objects with this many members or more find repeated keys through a hash set of member indices.
  static constexpr std::size_t kIndexFrom = 16;

  struct KeyHash {
    const std::vector<Member>* members;
    std::size_t operator()(std::size_t i) const noexcept {
      return std::hash<std::string_view>()((*members)[i].first.view());
    }
  };
  struct KeyEqual {
    const std::vector<Member>* members;
    bool operator()(std::size_t a, std::size_t b) const noexcept {
      return (*members)[a].first.view() == (*members)[b].first.view();
    }
  };
  using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEqual>;

  struct Frame {
    bool object;
    std::size_t start;               // where its items or members begin on their stack
    std::unique_ptr<KeyIndex> keys;  // only for objects with many members
  };

  Place here(std::uint64_t back) const {
    const std::uint64_t column = t_.column > back ? t_.column - back : t_.column;
    return Place{static_cast<std::uint32_t>(t_.line), static_cast<std::uint32_t>(column)};
  }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text) + position(t_.line, t_.column);
    return false;
  }
  // A node's place keeps a line up to Value::kMaxLine.
  bool placeable() { return t_.line <= Value::kMaxLine || fail("line limit exceeded"); }
  bool insert(Value v) {
    if (frames_.empty())
      root = std::move(v);
    else if (frames_.back().object)
      members_.back().second = std::move(v);
    else
      items_.push_back(std::move(v));
    return true;
  }
  bool put(Value v, std::uint64_t back) {
    if (!placeable()) return false;
    v.set_place(here(back));
    return insert(std::move(v));
  }
  bool open(bool object) {
    if (frames_.size() == kMaxDepth) return fail("recursion limit exceeded");
    frames_.push_back(Frame{object, object ? members_.size() : items_.size(), nullptr});
    return true;
  }
  bool close() {
    if (!placeable()) return false;
    const Frame& f = frames_.back();
    Value v;
    if (f.object) {
      v.head_ = static_cast<std::uint32_t>(Value::Kind::Object);
      v.bits_ = move_elements(members_.data() + f.start, members_.size() - f.start);
      members_.resize(f.start);
    } else {
      v.head_ = static_cast<std::uint32_t>(Value::Kind::Array);
      v.bits_ = move_elements(items_.data() + f.start, items_.size() - f.start);
      items_.resize(f.start);
    }
    frames_.pop_back();
    v.set_place(here(0));
    return insert(std::move(v));
  }

  const Tracker& t_;
  std::vector<Frame> frames_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

}  // namespace detail

namespace {

using Tracker = detail::Reader::Tracker;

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
  // Places and lengths in the tree are 32-bit.
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("text longer than 4294967295 bytes"));
  const auto nul = text.find('\0');
  std::string_view head = text.substr(0, nul);
  Tracker tracker;
  detail::Reader builder(tracker);
  TrackingIterator first(head.data(), &tracker);
  TrackingIterator last(head.data() + head.size(), &tracker);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) {
    if (builder.error.empty()) builder.error = "invalid JSON" + position(tracker.line, tracker.column);
    return std::unexpected(std::move(builder.error));
  }
  if (nul != std::string_view::npos) {
    Tracker end;
    for (char c : head) end.step(c);
    return std::unexpected("trailing characters" + position(end.line, end.column + 1));
  }
  return std::move(builder.root);
}

std::string at(Place p) {
  if (p.line == 0) return {};
  return position(p.line, p.column);
}

std::string at(const Value& v) {
  return at(v.place());
}

std::string kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Int:
    case Value::Kind::UInt:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return kind_name(v) + " `" + (v.boolean() ? "true" : "false") + "`";
    case Value::Kind::Int:
    case Value::Kind::UInt:
    case Value::Kind::Float:
      return kind_name(v) + " `" + number_text(v) + "`";
    case Value::Kind::String:
      return kind_name(v) + " " + dump(Json(std::string(v.string())));
    default:
      return kind_name(v);
  }
}

Result<std::string> secret_text(const Value& v) {
  if (!v.is_string()) return std::unexpected("invalid type: " + kind_name(v) + ", expected a string" + at(v));
  return std::string(v.string());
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
      return std::string(v.string());
    case Value::Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& e : v.items()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Value::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : v.members()) out[std::string(m.first.view())] = to_nlohmann(m.second);
      return out;
    }
  }
  return nullptr;
}

std::string Object::missing(std::string_view key) const {
  return "missing field `" + std::string(key) + "`" + at(*v_);
}

}  // namespace quorvina::core::json
