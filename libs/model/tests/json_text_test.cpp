/*
 * Checks the JSON text codec from both sides. parse_json_text must accept exactly one strict
 * document and throw CodecError for anything else, with messages that name duplicate keys, the
 * depth limit, and the line and column. write_compact and write_pretty must keep key order and
 * number kinds, escape only what JSON needs, and print floats in the shortest form that reads back
 * to the same double. Both writers must throw an AppError of kind SerializationError on bytes that
 * are not UTF-8. The helpers nested and mixed build documents of a chosen depth, so the limit can
 * be probed at 127 and 128 levels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mivo/model/json.hpp"

namespace mivo {
namespace {

using namespace std::string_literals;

// Puts depth empty arrays one inside another, with no scalar at the centre: nested(3) is [[[]]],
// three levels.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Arrays and objects taking turns, `depth` levels in all.
std::string mixed(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    // Even levels open an array and odd levels open an object with key k. close grows by
    // prepending, so closers come out in reverse order of their openers. Trace for mixed(3): open
    // is [{"k":[ and close is ]}], giving [{"k":[1]}].
    open += i % 2 ? "{\"k\":" : "[";
    close.insert(0, i % 2 ? "}" : "]");
  }
  return open + "1" + close;
}

TEST(ParseJsonText, AcceptsStrictJsonWithSurroundingWhiteSpace) {
  // The last two cases sit exactly at the accepted depth of 127; the same builders at 128 appear
  // among the rejected texts below.
  const std::string cases[] = {
      R"({"a":1})", " \t\r\n{}\r\n\t ", "[1,-2,3.5,true,false,null]", R"("x")", "0", R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})",
      nested(127), mixed(127),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(parse_json_text(text));
  }
}

TEST(ParseJsonText, RejectsWhatIsNotOneStrictDocument) {
  const std::string cases[] = {
      "",
      "   ",
      R"({"a":1,"a":2})",                  // key given twice
      R"({"o":{"k":1,"b":2,"k":3}})",      // ... also deeper down
      R"({"a":1} x)",                      // trailing text
      "{}{}",                              // a second document
      "{}\f",                              // form feed is not white space
      "{}\xC2\xA0",                        // nor is a no-break space
      "\xEF\xBB\xBF{}",                    // byte-order mark
      "{}\0 garbage"s,                     // NUL ends the text for the parser: must not hide the rest
      R"({"a":1,})",                       // trailing comma
      "// note\n{}",                       // comments
      "[01]",
      "[1e400]",                           // overflows a double
      "[+1]",
      "[.5]",
      "\"\xFF\"",                          // not UTF-8
      R"("\ud800")",                       // lone surrogate
      "\"a\tb\"",                          // raw control character
      "{'a':1}",
      nested(128),
      mixed(128),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // The case passes only if CodecError is thrown; a different exception type, or no exception,
    // fails it.
    EXPECT_THROW(parse_json_text(text), CodecError);
  }
}

TEST(ParseJsonText, NamesDuplicatesAndDepthInTheError) {
  try {
    parse_json_text(R"({"theme":"dark","theme":"light"})");
    FAIL();
  } catch (const CodecError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate key \"theme\""), std::string::npos) << e.what();
  }
  try {
    parse_json_text(nested(128));
    FAIL();
  } catch (const CodecError& e) {
    // The input is 128 levels deep, yet the message must carry 127, the limit that was passed.
    EXPECT_NE(std::string(e.what()).find("127"), std::string::npos) << e.what();
  }
  try {
    parse_json_text("{\"a\":");
    FAIL();
  } catch (const CodecError& e) {
    // rfind with start 0 tests for a prefix, so the message must begin with this text. Column 6 is
    // one past the five characters of {"a":, which is where the input ends.
    EXPECT_EQ(std::string(e.what()).rfind("parse error at line 1, column 6", 0), 0u) << e.what();
  }
}

TEST(ParseJsonText, KeepsKeyOrderAndNumberKinds) {
  Json j = parse_json_text(R"({"b":1,"a":[18446744073709551615,-3,18446744073709551616,-0,2.0],"c":"é"})");
  // The integer one above the unsigned 64-bit maximum falls back to double and is written in
  // exponent form. -0 becomes -0.0 and 2.0 keeps its fraction, so each number's kind survives the
  // round trip.
  EXPECT_EQ(write_compact(j), R"({"b":1,"a":[18446744073709551615,-3,1.8446744073709552e19,-0.0,2.0],"c":"é"})");
  EXPECT_TRUE(j["a"][0].is_number_unsigned());
  EXPECT_TRUE(j["a"][1].is_number_integer());
  EXPECT_TRUE(j["a"][3].is_number_float());  // "-0" carries a sign: not an unsigned zero
}

TEST(WriteJson, CompactAndPrettyLayout) {
  Json j = parse_json_text(R"({"a":[1,{"b":null,"c":[]}],"d":{},"e":"x"})");
  EXPECT_EQ(write_compact(j), R"({"a":[1,{"b":null,"c":[]}],"d":{},"e":"x"})");
  EXPECT_EQ(write_pretty(j),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": null,\n"
            "      \"c\": []\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": \"x\"\n"
            "}");
  // Empty containers print on one line, with no newline inside the brackets.
  EXPECT_EQ(write_pretty(Json::array()), "[]");
  EXPECT_EQ(write_pretty(Json::object()), "{}");
}

TEST(WriteJson, EscapesOnlyWhatJsonRequires) {
  Json s = "q\" b\\ \b\t\n\f\r \x01\x1f\x7f é € / <"s;
  // Only quote, backslash and the control bytes below 0x20 are escaped. DEL, non-ASCII text, slash
  // and < pass through raw, and both writers give the same bytes for a bare string.
  const std::string expected = R"("q\" b\\ \b\t\n\f\r \u0001\u001f)"s + "\x7f é € / <\"";
  EXPECT_EQ(write_compact(s), expected);
  EXPECT_EQ(write_pretty(s), expected);
}

TEST(WriteJson, FloatsAreShortestRoundTripWithWholeNumbersMarked) {
  const std::pair<double, const char*> cases[] = {
      {120.0, "120.0"}, {0.0, "0.0"}, {-3.0, "-3.0"}, {0.1, "0.1"}, {1.5, "1.5"}, {123.456, "123.456"},
      {-0.0, "-0.0"}, {1.0 / 3.0, "0.3333333333333333"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {0.00001234, "0.00001234"}, {1e-7, "1e-7"}, {1.5e300, "1.5e300"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, text] : cases) {
    // Each case checks three things: the written text, that reading it back gives an equal double,
    // and that the sign bit survives. The sign check is needed because -0.0 == 0.0 is true, so
    // equality alone would miss a lost sign.
    EXPECT_EQ(write_pretty(Json(value)), text);
    EXPECT_EQ(parse_json_text(text).get<double>(), value);
    EXPECT_EQ(std::signbit(parse_json_text(text).get<double>()), std::signbit(value));
  }
}

TEST(WriteJson, InvalidUtf8IsASerializationError) {
  const std::string bad[] = {"\xFF", "a\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"};
  for (const auto& text : bad) {
    for (auto writer : {&write_compact, &write_pretty}) {
      SCOPED_TRACE(text);
      try {
        // The bad bytes sit in an object value, so the check must reach nested strings; a bad key
        // is tested after the loop.
        writer(Json{{"k", text}});
        FAIL();
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::SerializationError);
        EXPECT_NE(e.message().find("UTF-8"), std::string::npos) << e.message();
      }
    }
  }
  EXPECT_THROW(write_compact(Json{{"bad \xFF key", 1}}), AppError);
  EXPECT_EQ(write_compact(Json("\xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF")),
            "\"\xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\"");
}

// An object of very many keys is checked for duplicates in linear time: 200,000 keys read
// at once (a quadratic check takes minutes), and a duplicate at the very end is still found.
TEST(ParseJsonText, ManyKeysAndALateDuplicate) {
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\": 0, ";
  // Builds 200,000 keys plus "last", so the object's size() is 200001.
  EXPECT_EQ(parse_json_text(text + "\"last\": 1}").size(), 200001u);
  // k0 is the very first key, so this duplicate is caught only if every earlier key is still
  // remembered when the last member is read.
  EXPECT_THROW(parse_json_text(text + "\"k0\": 1}"), CodecError);
}

}  // namespace
}  // namespace mivo
