#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/json/depth.h"
#include "base/json/readings.h"
#include "base/json/writer.h"

using namespace zererir;
using nlohmann::ordered_json;

namespace {

// Both kinds of document the daemon reads look members up the same way: a value that is no
// object has none, and a member that is null is still there.
template <typename Json>
void expect_member_lookup() {
  const Json object = Json::parse(R"({"text": "t", "null": null, "": 0})");
  ASSERT_NE(member(object, "text"), nullptr);
  EXPECT_EQ(*member(object, "text"), "t");
  ASSERT_NE(member(object, "null"), nullptr);
  EXPECT_TRUE(member(object, "null")->is_null());
  EXPECT_NE(member(object, ""), nullptr);
  EXPECT_EQ(member(object, "missing"), nullptr);
  for (const char* other : {R"(["text"])", R"("text")", "null", "3"})
    EXPECT_EQ(member(Json::parse(other), "text"), nullptr) << other;
}

TEST(JsonMemberTest, FoundOnlyInObjects) {
  expect_member_lookup<nlohmann::json>();
  expect_member_lookup<ordered_json>();
}

TEST(JsonDepthTest, CountsNestingOutsideStrings) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(512, '[') + std::string(512, ']'), false},
      {std::string(513, '[') + std::string(513, ']'), true},
      {std::string(513, '['), true},  // unclosed: refused all the same
      {std::string(300, '{') + std::string(300, '['), true},
      {"[" + std::string(600, ']') + std::string(512, '['),
       false},  // excess closers do not go negative
      {"\"" + std::string(1000, '[') + "\"", false},
      {"[\"\\\"" + std::string(1000, '{') + "\"]",
       false},                                      // an escaped quote keeps the string open
      {"[\"\\\\\"" + std::string(600, '['), true},  // an escaped backslash does not
  };
  for (const auto& [text, exceeds] : cases)
    EXPECT_EQ(json_nesting_exceeds(text), exceeds) << text.substr(0, 40);
}

// Writes `value` through the writer: the shapes it can write are objects, arrays, texts,
// whole numbers and null.
void write_value(JsonWriter& out, const ordered_json& value) {
  if (value.is_object()) {
    out.begin('{');
    for (const auto& [name, member] : value.items()) {
      out.key(name);
      write_value(out, member);
    }
    out.end('}');
  } else if (value.is_array()) {
    out.begin('[');
    for (const ordered_json& element : value) {
      out.element();
      write_value(out, element);
    }
    out.end(']');
  } else if (value.is_string()) {
    out.text(value.get_ref<const std::string&>());
  } else if (value.is_null()) {
    out.null();
  } else {
    out.number(value.get<std::int64_t>());
  }
}

// The written bytes of `value`, and those the JSON library renders for it in the same layout.
std::pair<std::string, std::string> written_and_rendered(const ordered_json& value) {
  std::string written;
  const ContentSink sink = [&](std::string_view piece) { written.append(piece); };
  JsonWriter out(sink);
  write_value(out, value);
  return {written, value.dump(2, ' ', false, ordered_json::error_handler_t::replace)};
}

TEST(JsonWriterTest, WritesTheLayoutOfTheJsonLibrary) {
  const std::string tricky = "q\" b\\ \b\f\n\r\t \x01\x1f\x7f 中文 \xE2\x80\xA8 / end";
  const std::vector<ordered_json> cases = {
      ordered_json::object(),
      ordered_json::array(),
      nullptr,
      "",
      tricky,
      "cut \xff here",  // not UTF-8: the library's own replacement
      "\xc3",
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      ordered_json::array({1, "a", nullptr, ordered_json::array(), ordered_json::object()}),
      ordered_json{{"b", 1},
                   {"a", tricky},
                   {"empty", ordered_json::object()},
                   {"list", ordered_json::array({ordered_json::array({-5, ""}), "x"})},
                   {"nested", {{"n", nullptr}, {"deeper", {{"z", ordered_json::array()}}}}}},
  };
  for (const ordered_json& value : cases) {
    const auto [written, rendered] = written_and_rendered(value);
    EXPECT_EQ(written, rendered) << rendered;
  }
}

// Texts are scanned for bytes to escape several bytes at a time: an escape at any place
// within such a word, and a text of megabytes, come out as the JSON library renders them.
TEST(JsonWriterTest, EscapesAtEveryPlaceOfALongText) {
  std::vector<std::string> texts;
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f'})
    for (std::size_t at = 0; at < 18; ++at)
      texts.push_back(std::string(at, 'a') + special + std::string(17 - at, 'b') + "\u4E2D");
  texts.push_back(std::string(3 << 20, 'x') + "\"\u4E2D\n");
  for (const std::string& text : texts) {
    const auto [written, rendered] = written_and_rendered(ordered_json{{"text", text}});
    EXPECT_EQ(written, rendered) << testing::PrintToString(text.substr(0, 40));
  }
}

}  // namespace
