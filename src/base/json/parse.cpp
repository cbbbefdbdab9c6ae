#include "base/json/parse.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/json/depth.h"

namespace zererir {

namespace {

using json = nlohmann::json;

// Builds the document from the parser's events, as the library's own builder does, but takes
// strings and keys over instead of copying them.
class TakingBuilder {
 public:
  explicit TakingBuilder(json& root) : _root(root) {}

  bool null() { return _add(nullptr); }
  bool boolean(bool value) { return _add(value); }
  bool number_integer(json::number_integer_t value) { return _add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return _add(value); }
  bool number_float(json::number_float_t value, const std::string&) { return _add(value); }
  bool string(std::string& value) { return _add(std::move(value)); }
  bool binary(json::binary_t& value) { return _add(std::move(value)); }
  bool start_object(std::size_t) { return _open(json::value_t::object); }
  bool key(std::string& name) {
    _member = &(*_open_values.back())[std::move(name)];
    return true;
  }
  bool end_object() { return _close(); }
  bool start_array(std::size_t) { return _open(json::value_t::array); }
  bool end_array() { return _close(); }
  [[noreturn]] bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    if (const auto* out_of_range = dynamic_cast<const json::out_of_range*>(&error))
      throw *out_of_range;
    if (const auto* parse_error = dynamic_cast<const json::parse_error*>(&error))
      throw *parse_error;
    throw error;
  }

 private:
  // Places `value` where the document stands: the root, the next element of the open array,
  // or the member whose key came last.
  template <typename Value>
  json* _place(Value&& value) {
    if (_open_values.empty()) {
      _root = json(std::forward<Value>(value));
      return &_root;
    }
    json& open = *_open_values.back();
    if (open.is_array()) {
      open.emplace_back(std::forward<Value>(value));
      return &open.back();
    }
    *_member = json(std::forward<Value>(value));
    return _member;
  }
  template <typename Value>
  bool _add(Value&& value) {
    _place(std::forward<Value>(value));
    return true;
  }
  bool _open(json::value_t type) {
    // The document's own recursion (its destruction among it) must stay shallow.
    if (_open_values.size() >= MAX_JSON_DEPTH)
      throw JsonTooDeep("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    _open_values.push_back(_place(type));
    return true;
  }
  bool _close() {
    _open_values.pop_back();
    return true;
  }

  json& _root;
  // The arrays and objects not yet closed, innermost last. Only the innermost one grows, so
  // the pointers to the others stay valid.
  std::vector<json*> _open_values;
  json* _member = nullptr;
};

// The bytes of a ByteSource as an input iterator, the form the library reads any text in. All
// copies share one block; only the end iterator has no source.
class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  struct Blocks {
    const ByteSource& source;
    std::vector<char> block = std::vector<char>(64 * 1024);
    std::size_t size = 0;
    std::size_t at = 0;
    bool ended = false;

    // Whether a byte is at hand, reading the next block when the last one is used up.
    bool has_byte() {
      if (at == size && !ended) {
        size = source(block.data(), block.size());
        at = 0;
        ended = size == 0;
      }
      return at < size;
    }
  };

  SourceIterator() = default;
  explicit SourceIterator(Blocks& blocks) : _blocks(&blocks) {}

  reference operator*() const {
    _blocks->has_byte();
    return _blocks->block[_blocks->at];
  }
  SourceIterator& operator++() {
    if (_blocks->has_byte()) ++_blocks->at;
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SourceIterator& other) const { return at_end() == other.at_end(); }
  bool operator!=(const SourceIterator& other) const { return !(*this == other); }

 private:
  bool at_end() const { return _blocks == nullptr || !_blocks->has_byte(); }

  Blocks* _blocks = nullptr;
};

}  // namespace

json parse_json_taking(std::string text) {
  json document;
  TakingBuilder builder(document);
  json::sax_parse(text, &builder);
  return document;
}

json parse_json_taking(const ByteSource& source) {
  json document;
  TakingBuilder builder(document);
  SourceIterator::Blocks blocks{source};
  json::sax_parse(SourceIterator(blocks), SourceIterator(), &builder);
  return document;
}

}  // namespace zererir
