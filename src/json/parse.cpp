#include "json/parse.h"

#include <utility>
#include <vector>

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

}  // namespace

json parse_json_taking(std::string text) {
  json document;
  TakingBuilder builder(document);
  json::sax_parse(text, &builder);
  return document;
}

}  // namespace zererir
