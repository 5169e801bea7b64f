// Conversions, positions, URIs and edit application.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/convert.hpp"
#include "lsp/lsp_manager.hpp"
#include "lsp/rename.hpp"

namespace mivo::lsp {
namespace {

// Turns either outcome into a string, so a single expected column can hold both offsets and exact
// error messages. Only AppError is caught, so any other exception still fails the test.
std::string offset_or_error(std::string_view text, std::uint64_t line, std::uint64_t character) {
  try {
    return std::to_string(lsp_position_to_offset(text, line, character));
  } catch (const AppError& e) {
    return e.message();
  }
}

TEST(LspPositions, OffsetsCountUtf16UnitsAndLineEnds) {
  // Both texts must match the thrown messages word for word.
  const std::string beyond_line = "LSP edit referenced a character beyond line length";
  const std::string beyond_text = "LSP edit referenced a line beyond document length";
  // Lines and characters are 64-bit here, so positions larger than a protocol uint32 can be passed
  // in.
  struct Case {
    std::string text;
    std::uint64_t line, character;
    std::string expected;
  } cases[] = {
      {"ab\ncd\n", 1, 2, "5"},            // a character equal to the length points before the line feed
      {"ab\ncd\n", 2, 0, "6"},            // (lines, 0) is the end of the text
      {"ab\ncd\n", 2, 1, beyond_text},
      {"ab\ncd\n", 0, 3, beyond_line},
      {"ab\ncd", 1, 2, "5"},
      {"", 0, 0, "0"},
      {"", 0, 1, beyond_text},
      {"a\r\nb", 0, 2, "2"},              // the carriage return is the line's last character
      {"\xF0\x9F\x98\x80x", 0, 2, "4"},   // outside the BMP: two units, four bytes
      {"\xF0\x9F\x98\x80x", 0, 3, "5"},
      {"\xC3\xA9t\xC3\xA9", 0, 3, "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(offset_or_error(c.text, c.line, c.character), c.expected) << c.text;
}

TEST(LspPositions, EditsApplyLastFirstAndKeepTheirOrderAtOnePlace) {
  // At characters 4 and 10 of one line: 10 first, so 4 still finds its place.
  EXPECT_EQ(apply_text_edits("0123456789ABC", {{0, 4, 0, 5, "x"}, {0, 10, 0, 11, "y"}}), "0123x56789yBC");
  // Two insertions at one position: the second one ends up before the first.
  EXPECT_EQ(apply_text_edits("", {{0, 0, 0, 0, "A"}, {0, 0, 0, 0, "B"}}), "BA");
  // A single edit has nothing to overlap with, so this throw comes from the check that an edit
  // does not end before it starts.
  EXPECT_THROW(apply_text_edits("abc", {{0, 2, 0, 1, "x"}}), AppError);  // ends before it starts
}

// Every case runs on "abcdefgh\nij". Example: "touching" sorts B first, giving "abcdB\nij", and
// then A replaces "abcd" to give "AB\nij".
TEST(LspPositions, OverlappingEditsAreRefusedTouchingOnesApply) {
  struct Case {
    const char* name;
    std::vector<TextEdit> edits;
    const char* expected;  // nullptr: refused
  } cases[] = {
      {"one reaches into the next", {{0, 0, 0, 4, "ZZ"}, {0, 2, 0, 6, "ZZ"}}, nullptr},
      {"the same range twice", {{0, 1, 0, 3, "x"}, {0, 1, 0, 3, "x"}}, nullptr},
      {"one inside another", {{0, 0, 0, 8, "x"}, {0, 3, 0, 4, "y"}}, nullptr},
      {"an insertion inside a replacement", {{0, 2, 0, 5, "x"}, {0, 3, 0, 3, "y"}}, nullptr},
      {"across lines", {{0, 6, 1, 2, "x"}, {1, 0, 1, 1, "y"}}, nullptr},
      {"touching", {{0, 0, 0, 4, "A"}, {0, 4, 0, 8, "B"}}, "AB\nij"},
      {"an insertion at a replacement's start", {{0, 2, 0, 4, "x"}, {0, 2, 0, 2, "y"}}, "abyxefgh\nij"},
      {"an insertion at a replacement's end", {{0, 2, 0, 4, "x"}, {0, 4, 0, 4, "y"}}, "abxyefgh\nij"},
  };
  for (const Case& c : cases) {
    // A refused case must fail with the overlap message itself, so a different error from the
    // edits does not pass.
    if (c.expected == nullptr) {
      try {
        apply_text_edits("abcdefgh\nij", c.edits);
        // Reached only when no exception was thrown.
        ADD_FAILURE() << c.name << ": applied";
      } catch (const AppError& e) {
        EXPECT_EQ(e.message(), "Workspace edit contained overlapping edits") << c.name;
      }
    } else {
      EXPECT_EQ(apply_text_edits("abcdefgh\nij", c.edits), c.expected) << c.name;
    }
  }
}

// Repeated slashes and "./" segments are dropped, space, '#' and '%' are percent-encoded, and
// non-ASCII text is encoded byte by byte. Of the hosts tried, only an empty one and "localhost"
// are accepted.
TEST(LspUris, PathsAndUrisConvertBothWays) {
  EXPECT_EQ(path_to_file_uri("/"), "file:///");
  EXPECT_EQ(path_to_file_uri("/my dir//a#b/./c%d.ts"), "file:///my%20dir/a%23b/c%25d.ts");
  EXPECT_EQ(path_to_file_uri("/caf\xC3\xA9"), "file:///caf%C3%A9");
  EXPECT_THROW(path_to_file_uri("relative/x"), AppError);
  EXPECT_EQ(file_uri_to_path("file:///my%20dir/a.ts"), "/my dir/a.ts");
  EXPECT_EQ(file_uri_to_path("file://localhost/a.ts"), "/a.ts");
  for (const char* bad : {"https://x/a.ts", "file://host/a.ts", "untitled:Untitled-1", "no scheme"}) {
    EXPECT_THROW(file_uri_to_path(bad), AppError) << bad;
  }
}

// A null hover gives no value, while a hover without contents throws. The expected range shows
// each line raised by one and characters left unchanged.
TEST(LspConversions, HoverCompletionAndSymbolKinds) {
  EXPECT_EQ(render_hover(Json::parse(R"({"contents":{"kind":"plaintext","value":"x"}})"))->contents, "x");
  EXPECT_FALSE(render_hover(nullptr).has_value());
  EXPECT_EQ(render_hover(Json::parse(R"({"contents":[]})"))->contents, "");
  auto hover = render_hover(Json::parse(R"({"contents":"x","range":{"start":{"line":0,"character":1},"end":{"line":2,"character":3}}})"));
  EXPECT_EQ(hover->range, (TextRange{{1, 1}, {3, 3}}));
  EXPECT_THROW(render_hover(Json::parse(R"({"range":null})")), AppError);
  EXPECT_EQ(completion_kind_text(20), "enum_member");
  EXPECT_EQ(completion_kind_text(22), "struct");
  EXPECT_EQ(completion_kind_text(25), "type_parameter");
  EXPECT_EQ(completion_kind_text(-3), "completionitemkind(-3)");
  EXPECT_EQ(convert_completions(nullptr), LspCompletionList{});
  // An item without a label makes the whole list fail, rather than just that item being skipped.
  EXPECT_THROW(convert_completions(Json::parse(R"([{"detail":"no label"}])")), AppError);
  EXPECT_EQ(symbol_kind_from_lsp(9), SymbolKind::Section);
  EXPECT_EQ(symbol_kind_from_lsp(23), SymbolKind::Struct);
  EXPECT_EQ(to_lsp_position({0, 3}), Json::parse(R"({"character":3,"line":0})"));
  // The symbol's path comes from its own location's URI rather than from the requested "/req.ts",
  // and containerName becomes parent_name.
  auto flat = convert_document_symbols(
      Json::parse(R"([{"name":"m","kind":6,"containerName":"C","location":{"uri":"file:///other.ts",)"
                  R"("range":{"start":{"line":1,"character":2},"end":{"line":1,"character":3}}}}])"),
      "/req.ts");
  ASSERT_EQ(flat.size(), 1u);
  EXPECT_EQ(flat[0].path, "/other.ts");
  EXPECT_EQ(flat[0].parent_name, "C");
}

}  // namespace
}  // namespace mivo::lsp
