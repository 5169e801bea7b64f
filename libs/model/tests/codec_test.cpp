// The generic reader and writer on plain values and small records.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mivo/model/records.hpp"

namespace mivo {
namespace {

// The failure text of reading `text` as T, or "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  // Only CodecError is turned into text; any other exception escapes and fails the calling test,
  // so a row expecting failure cannot pass through an unrelated error.
  try {
    (void)read_record_text<T>(text);
    return "";
  } catch (const CodecError& e) {
    return e.what();
  }
}

template <class T>
bool reads(std::string_view text) {
  return read_error<T>(text).empty();
}

// Each row gives the text and whether it reads as u8, u16, u32 and u64. The limits are 255, 65535,
// 4294967295 and 18446744073709551615, and one past each must fail. A minus sign (even on zero), a
// fractional form such as 13.0, a quoted number, a boolean or null never reads as an unsigned
// integer.
TEST(Codec, IntegersMustFitTheFieldWidth) {
  struct Case {
    const char* text;
    bool u8, u16, u32, u64;
  };
  const Case cases[] = {
      {"0", true, true, true, true},
      {"255", true, true, true, true},
      {"256", false, true, true, true},
      {"65535", false, true, true, true},
      {"65536", false, false, true, true},
      {"4294967295", false, false, true, true},
      {"4294967296", false, false, false, true},
      {"18446744073709551615", false, false, false, true},
      {"18446744073709551616", false, false, false, false},
      {"-1", false, false, false, false},
      {"-0", false, false, false, false},
      {"13.5", false, false, false, false},
      {"13.0", false, false, false, false},
      {"\"13\"", false, false, false, false},
      {"true", false, false, false, false},
      {"null", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(reads<std::uint8_t>(c.text), c.u8);
    EXPECT_EQ(reads<std::uint16_t>(c.text), c.u16);
    EXPECT_EQ(reads<std::uint32_t>(c.text), c.u32);
    EXPECT_EQ(reads<std::uint64_t>(c.text), c.u64);
  }
  // The largest u64 comes back exactly, which a trip through a double could not give.
  EXPECT_EQ(read_record_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  // Values built in code hold signed integers; they read the same.
  EXPECT_EQ(from_json<std::uint8_t>(Json(200)), 200);
  // A Json built from a signed int is accepted when in range, and -1 is refused with CodecError
  // rather than wrapping to 255.
  EXPECT_THROW(from_json<std::uint8_t>(Json(-1)), CodecError);
}

// There is no coercion between JSON types: integer text reads into a double, but a quoted number,
// null, or 1 for a boolean are refused.
TEST(Codec, PlainValuesCheckTheirJsonType) {
  EXPECT_EQ(read_record_text<double>("120"), 120.0);
  EXPECT_EQ(read_record_text<double>("-7"), -7.0);
  EXPECT_EQ(read_record_text<double>("0.25"), 0.25);
  EXPECT_FALSE(reads<double>("\"1\""));
  EXPECT_FALSE(reads<double>("null"));
  EXPECT_TRUE(read_record_text<bool>("true"));
  EXPECT_FALSE(reads<bool>("1"));
  EXPECT_EQ(read_record_text<std::string>("\"a\\u00e9\""), "a\xC3\xA9");
  EXPECT_FALSE(reads<std::string>("null"));
  EXPECT_FALSE(reads<std::string>("[\"a\"]"));
  // For an optional, null reads as nullopt and a present value is wrapped.
  EXPECT_EQ(read_record_text<std::optional<std::string>>("null"), std::nullopt);
  EXPECT_EQ(read_record_text<std::optional<std::string>>("\"x\""), "x");
  EXPECT_EQ(read_record_text<std::vector<std::uint16_t>>("[1,2,3]"), (std::vector<std::uint16_t>{1, 2, 3}));
  EXPECT_FALSE(reads<std::vector<std::uint16_t>>("{}"));
  // A single null element fails the whole vector rather than being skipped.
  EXPECT_FALSE(reads<std::vector<std::uint16_t>>("[1,null]"));

  EXPECT_EQ(write_compact(to_json(std::optional<std::string>())), "null");
  EXPECT_EQ(write_compact(to_json(std::vector<std::string>{"a", "b"})), R"(["a","b"])");
  EXPECT_EQ(write_compact(to_json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(write_compact(to_json(std::uint8_t{7})), "7");
}

// An enumeration reads from its exact lowercase string, or from an object with exactly one such
// key whose value is null. Other casing, a non-null value, two keys, an empty object, a number,
// null or an array all fail.
TEST(Codec, EnumerationsTakeTheExactStringOrAUnitVariantObject) {
  struct Case {
    const char* text;
    std::optional<Theme> theme;
  };
  const Case cases[] = {
      {R"("dark")", Theme::Dark},     {R"("light")", Theme::Light},  {R"("system")", Theme::System},
      {R"({"dark":null})", Theme::Dark}, {R"({"system":null})", Theme::System},
      {R"("Dark")", std::nullopt},    {R"("DARK")", std::nullopt},   {R"("")", std::nullopt},
      {R"({"Dark":null})", std::nullopt}, {R"({"dark":1})", std::nullopt}, {R"({"dark":{}})", std::nullopt},
      {R"({"dark":null,"light":null})", std::nullopt}, {R"({})", std::nullopt},
      {"0", std::nullopt},            {"null", std::nullopt},        {R"(["dark"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.theme) EXPECT_EQ(read_record_text<Theme>(c.text), *c.theme);
    else EXPECT_FALSE(reads<Theme>(c.text));
  }
  // Multi-word variants use their written form, hyphenated as in-progress or run together as
  // javascriptreact, both when read and when written.
  EXPECT_EQ(read_record_text<TaskLane>(R"("in-progress")"), TaskLane::InProgress);
  EXPECT_EQ(write_compact(to_json(TaskLane::InProgress)), R"("in-progress")");
  EXPECT_EQ(write_compact(to_json(LspLanguage::JavaScriptReact)), R"("javascriptreact")");
  EXPECT_EQ(write_compact(to_json(SymbolKind::Section)), R"("section")");
}

// Messages name the fault, then "at" and the path of the field; a fault at the top level, such as
// a missing field there, has no path. The array form is positional and must hold exactly three
// elements, so both four and one fail.
TEST(Codec, ErrorsNameTheFaultAndWhereItIs) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"font_size":13})", "missing field `theme`"},
      {R"({"theme":"dark","font_size":"x"})", R"(invalid type: string "x", expected u8 at `font_size`)"},
      {R"({"theme":"dark","font_size":256})", "invalid value: integer `256`, expected u8 at `font_size`"},
      {R"({"theme":"dark","font_size":13.5})", "invalid type: floating point `13.5`, expected u8 at `font_size`"},
      {R"({"theme":"Dark","font_size":1})",
       "unknown variant `Dark`, expected one of `dark`, `light`, `system` at `theme`"},
      {R"({"theme":"dark","font_size":1,"show_hidden_files":null})",
       "invalid type: null, expected a boolean at `show_hidden_files`"},
      {R"("dark")", R"(invalid type: string "dark", expected struct WorkspaceSettings)"},
      {R"(["dark",1,false,1])", "invalid length 4, expected struct WorkspaceSettings with 3 elements"},
      {R"(["dark"])", "invalid length 1, expected struct WorkspaceSettings with 3 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error<WorkspaceSettings>(c.text), c.error);
  }
  // A missing field inside a nested record carries the path of that record.
  EXPECT_EQ(read_error<WorkspaceConfig>(R"({"version":1,"settings":{"font_size":1}})"),
            "missing field `theme` at `settings`");
  // Paths index arrays and descend through nested symbols: the second file's first symbol has end
  // [1,-4], whose second number is the column, and -4 fails as u32.
  EXPECT_EQ(read_error<WorkspaceIndex>(
                R"({"version":1,"indexed_at":"","files":[
                  {"path":"a","relative_path":"a","modified_millis":1,"text_searchable":true},
                  {"path":"b","relative_path":"b","modified_millis":1,"text_searchable":true,"symbols":[
                    {"name":"s","kind":"function","path":"b","range":{"start":[1,0],"end":[1,-4]}}]}]})"),
            "invalid value: integer `-4`, expected u32 at `files[1].symbols[0].range.end.column`");
}

// Unknown keys are skipped however deeply their values nest. The writer then emits fields in a
// fixed order (theme, font_size, show_hidden_files), not the order they were read in.
TEST(Codec, ObjectFormTakesKeysInAnyOrderAndSkipsUnknownOnes) {
  auto s = read_record_text<WorkspaceSettings>(
      R"({"extra":{"deep":[1,2]},"show_hidden_files":true,"font_size":0,"theme":"light"})");
  EXPECT_EQ(s, (WorkspaceSettings{Theme::Light, 0, true}));
  EXPECT_EQ(write_compact(to_json(s)), R"({"theme":"light","font_size":0,"show_hidden_files":true})");
}

// For an optional member, an absent key and null both give nullopt; a missing required member has
// no "at" path, while a wrong type names the key.
TEST(Codec, MemberReaderTreatsAnAbsentOptionalAsNone) {
  Json args = parse_json_text(R"({"path":"/w","flag":null,"n":"7"})");
  EXPECT_EQ(from_json_member<std::string>(args, "path"), "/w");
  EXPECT_EQ(from_json_member<std::optional<bool>>(args, "flag"), std::nullopt);
  EXPECT_EQ(from_json_member<std::optional<bool>>(args, "other"), std::nullopt);
  try {
    (void)from_json_member<std::string>(args, "content");
    FAIL();
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), "missing field `content`");
  }
  try {
    (void)from_json_member<std::uint16_t>(args, "n");
    FAIL();
  } catch (const CodecError& e) {
    EXPECT_STREQ(e.what(), R"(invalid type: string "7", expected u16 at `n`)");
  }
}

// The stored files are written straight from the records; the text must be exactly what the
// document writer gives, for every kind of value the records hold.
TEST(Codec, DirectTextWriterMatchesTheDocumentWriter) {
  // The name holds a quote, a backslash, a tab, a control character and non-ASCII text, so the
  // escaping of both writers is compared.
  DocumentSymbol leaf{"inner \"q\" \\ \t\u0001 é 日本", SymbolKind::Method, "/w/a.rs", {{3, 4}, {5, 0}}, "Outer", {}};
  DocumentSymbol outer{"Outer", SymbolKind::Struct, "/w/a.rs", {{1, 0}, {9, 1}}, std::nullopt, {leaf, leaf}};
  WorkspaceIndex index;
  index.indexed_at = "2025-01-01T00:00:00Z";
  // The millisecond count is above 32 bits, and the two files give one optional field set and one
  // absent.
  index.files.push_back({"/w/a.rs", "a.rs", 1700000000123u, true, "rust", {outer}});
  index.files.push_back({"/w/b.txt", "b.txt", 0, false, std::nullopt, {}});
  EXPECT_EQ(write_pretty_record(index), write_pretty(to_json(index)));
  EXPECT_EQ(write_pretty_record(WorkspaceIndex{}), write_pretty(to_json(WorkspaceIndex{})));

  TaskCache tasks;
  tasks.items.push_back({"ship it", true, "/w/t.md", 7, TaskLane::InProgress});
  EXPECT_EQ(write_pretty_record(tasks), write_pretty(to_json(tasks)));

  // Fields left out when empty, and nulls.
  SessionState session;
  // A default session checks that both writers leave out the same empty fields.
  EXPECT_EQ(write_pretty_record(session), write_pretty(to_json(session)));
  session.open_tabs = {"/w/a.rs"};
  session.active_tab = "/w/a.rs";
  EXPECT_EQ(write_pretty_record(session), write_pretty(to_json(session)));

  // Free-form JSON values, numbers of every kind and nested empties.
  const WorkspaceConfig config = default_workspace_config();
  EXPECT_EQ(write_pretty_record(config), write_pretty(to_json(config)));
  // The free-form values cover negative, fractional and very large numbers, nested empty arrays
  // and objects, null and a bare boolean.
  const std::vector<Json> values{Json::parse(R"({"a": [1, -2, 2.5, 1e300, [], {}, [[]]], "b": {"c": null}})"),
                                 Json(), Json::array(), Json(true)};
  EXPECT_EQ(write_pretty_record(values), write_pretty(to_json(values)));

  // Text that is not UTF-8 is refused the same way.
  DocumentSymbol bad = leaf;
  bad.name = "\xff";
  // Invalid UTF-8 in a name is refused with AppError, not CodecError.
  EXPECT_THROW((void)write_pretty_record(bad), AppError);
}

}  // namespace
}  // namespace mivo
