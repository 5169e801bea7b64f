// The stored-file reader reads text straight into records; the document reader (parse the
// text, then read the document) is the reference. Whatever the text, both must answer the same
// record or fail with the same error, and the stored files that the program writes must take
// the fast way.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mivo/model/records.hpp"

namespace mivo {
namespace {

// "ok:<compact record>" or "error:<message>" for one reader.
template <class T, class Read>
std::string outcome(Read read) {
  try {
    return "ok:" + write_compact(to_json(read()));
  } catch (const CodecError& e) {
    return std::string("error:") + e.what();
  }
}

template <class T>
void expect_same_as_document(std::string_view text) {
  SCOPED_TRACE(std::string(text.substr(0, 200)));
  const std::string fast = outcome<T>([&] { return read_record_text<T>(text); });
  const std::string reference = outcome<T>([&] { return read_record_document<T>(text); });
  EXPECT_EQ(fast, reference);
  // What the fast reader takes by itself, it takes to the reference's value.
  if (const std::optional<T> taken = try_read_record_text<T>(text)) {
    EXPECT_EQ(*taken, read_record_document<T>(text));
  }
}

DocumentSymbol symbol(std::string name, SymbolKind kind, std::uint32_t line, std::optional<std::string> parent = {}) {
  return DocumentSymbol{std::move(name), kind, "/w/src/a.rs", {{line, 4}, {line + 2, 1}}, std::move(parent), {}};
}

// Odd texts, every kind of symbol, a chain as deep as the manifest keeps, files with and
// without language and symbols.
WorkspaceIndex rich_index() {
  WorkspaceIndex index;
  index.indexed_at = "2025-06-01T12:00:00Z";
  const std::vector<std::string> names = {
      "plain",       "quote \" back \\ slash /",     "tab\tnew\nline\rcr\bbs\fff", std::string("nul\0ctl\x01\x1f", 9),
      "é ü ß",       "日本語の名前",                     "emoji 😀 𝄞",                  "",
      "\x7f del",   "long " + std::string(300, 'x')};
  IndexedFile a{"/w/src/a.rs", "src/a.rs", 1700000000123u, true, "rust", {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    DocumentSymbol s = symbol(names[i], static_cast<SymbolKind>(i % 6), static_cast<std::uint32_t>(i + 1));
    s.children.push_back(symbol("child of " + names[i], SymbolKind::Method, 100, names[i]));
    a.symbols.push_back(std::move(s));
  }
  // A chain of nested symbols, 61 levels deep (the deepest a manifest holds).
  DocumentSymbol deep = symbol("level 61", SymbolKind::Section, 61, "level 60");
  for (int level = 60; level >= 1; --level) {
    DocumentSymbol outer =
        symbol("level " + std::to_string(level), SymbolKind::Heading, static_cast<std::uint32_t>(level));
    if (level > 1) outer.parent_name = "level " + std::to_string(level - 1);
    outer.children.push_back(std::move(deep));
    deep = std::move(outer);
  }
  IndexedFile notes{"/w/notes.md", "notes.md", 0, true, "markdown", {deep}};
  IndexedFile plain{"/w/z/plain.txt", "z/plain.txt", UINT64_MAX, false, std::nullopt, {}};
  index.files = {a, notes, plain};
  return index;
}

TEST(TextReader, StoredFilesTakeTheFastWayToTheSameRecords) {
  const WorkspaceIndex index = rich_index();
  for (const std::string& text : {write_pretty_record(index), write_compact(to_json(index))}) {
    const std::optional<WorkspaceIndex> taken = try_read_record_text<WorkspaceIndex>(text);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, index);
    EXPECT_EQ(*taken, read_record_document<WorkspaceIndex>(text));
    EXPECT_EQ(write_pretty_record(*taken), write_pretty_record(index));  // round trip, byte for byte
  }

  TaskCache tasks{1, "2025-06-01T12:00:00Z", {{"ship \"it\" ✓", true, "/w/t.md", 7, TaskLane::InProgress},
                                              {"", false, "/w/t.md", 4294967295u, TaskLane::Done}}};
  EXPECT_EQ(try_read_record_text<TaskCache>(write_pretty_record(tasks)), tasks);

  SessionState session{1, {"/w/a", "/w/b"}, "/w/b", {{"/w/a", 120.0}, {"/w/b", 0.1}, {"/w/c", -3.5e-7}}};
  EXPECT_EQ(try_read_record_text<SessionState>(write_pretty_record(session)), session);

  const WorkspaceConfig config = default_workspace_config();
  EXPECT_EQ(try_read_record_text<WorkspaceConfig>(write_pretty_record(config)), config);
}

TEST(TextReader, EveryFormReadsAsTheDocumentReaderReadsIt) {
  // Texts both readers take: escapes, keys written with escapes, unknown keys of every kind,
  // the array form, numbers at their limits, white space everywhere.
  const std::vector<std::string> index_texts = {
      R"({"version":1,"indexed_at":"t","files":[]})",
      R"(  {"files":[],"indexed_at":"\u0074\u00e9\ud83d\ude00\/\"","version":4294967295} )"
      "\r\n\t",
      R"({"version":1,"indexed_at":"","files":[{"path":"a","relative_path":"a","modified_millis":18446744073709551615,"text_searchable":false,"language":null,"symbols":[]}]})",
      R"({"ver\u0073ion":1,"indexed_at":"","files":[]})",
      R"({"version":1,"indexed_at":"","x":{"a":[1,-2,3.5e10,true,false,null,"s",{}],"b":{"c":[]}},"y":"z","files":[]})",
      R"([1,"t",[["a","a",1,true,"rust",[["n","class","a",[[1,2],[3,4]],null,[]]]]]])",
      R"([1,"t"])",
      R"({"version":1,"indexed_at":"","files":[["a","a",1,true]]})",
      R"({"version":1,"indexed_at":"","files":[{"path":"a","relative_path":"a","modified_millis":1,"text_searchable":true,"symbols":[{"name":"n","kind":{"class":null},"path":"a","range":{"start":{"line":1,"column":0},"end":[2,0]}}]}]})",
  };
  for (const std::string& text : index_texts) expect_same_as_document<WorkspaceIndex>(text);
  EXPECT_TRUE(try_read_record_text<WorkspaceIndex>(index_texts[4]).has_value());  // unknown keys: still fast

  const std::vector<std::string> session_texts = {
      R"({"version":1,"open_tabs":[],"scroll_positions":[{"path":"a","top":120},{"path":"b","top":-0.0},{"path":"c","top":1e308},{"path":"d","top":-7},{"path":"e","top":5e-324}]})",
      R"({"version":1,"open_tabs":[],"scroll_positions":[{"path":"a","top":-0}]})",
      R"({"version":1,"open_tabs":[],"scroll_positions":[{"path":"a","top":12345678901234567890123}]})",
      R"([1,[],null])",
      R"([1,["a"],"a",[]])",
  };
  for (const std::string& text : session_texts) expect_same_as_document<SessionState>(text);
}

TEST(TextReader, DamagedTextsFailWithTheDocumentReadersError) {
  const std::vector<std::string> texts = {
      "",
      " ",
      "{",
      "\xEF\xBB\xBF{\"version\":1,\"indexed_at\":\"\",\"files\":[]}",  // byte-order mark
      R"({"version":1,"indexed_at":"","files":[]} {})",                   // a second document
      std::string("{\"version\":1,\"indexed_at\":\"\",\"files\":[]}\0", 40),
      R"({"version":1,"version":1,"indexed_at":"","files":[]})",          // a key twice
      R"({"version":1,"indexed_at":"","files":[],"x":1,"x":2})",          // an unknown key twice
      R"({"version":1,"indexed_at":"","files":[],"x":{"a":1,"a":1}})",    // twice, deep inside
      R"({"version":1,"indexed_at":"","files":[],"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
      R"({"version":1,"indexed_at":"","files":[],"x":)" + std::string(126, '[') + std::string(126, ']') + "}",
      R"({"version":1,"indexed_at":"\ud800","files":[]})",                // a lone high surrogate
      R"({"version":1,"indexed_at":"\udc00","files":[]})",                // a lone low surrogate
      R"({"version":1,"indexed_at":"\ud800\u0041","files":[]})",
      R"({"version":1,"indexed_at":"\x","files":[]})",
      R"({"version":1,"indexed_at":"\u12g4","files":[]})",
      "{\"version\":1,\"indexed_at\":\"a\tb\",\"files\":[]}",             // a raw control character
      "{\"version\":1,\"indexed_at\":\"\xC3\x28\",\"files\":[]}",         // not UTF-8
      "{\"version\":1,\"indexed_at\":\"\xED\xA0\x80\",\"files\":[]}",     // an encoded surrogate
      "{\"version\":1,\"indexed_at\":\"\xF4\x90\x80\x80\",\"files\":[]}",
      R"({"version":-0,"indexed_at":"","files":[]})",
      R"({"version":1.0,"indexed_at":"","files":[]})",
      R"({"version":4294967296,"indexed_at":"","files":[]})",
      R"({"version":01,"indexed_at":"","files":[]})",
      R"({"version":1.,"indexed_at":"","files":[]})",
      R"({"version":1e,"indexed_at":"","files":[]})",
      R"({"version":+1,"indexed_at":"","files":[]})",
      R"({"version":1,"files":[]})",                                      // a required key missing
      R"({"version":null,"indexed_at":"","files":[]})",
      R"({"version":1,"indexed_at":"","files":null})",
      R"({"version":1,"indexed_at":"","files":[{"path":"a","relative_path":"a","modified_millis":1,"text_searchable":1}]})",
      R"({"version":1,"indexed_at":"","files":[{"path":"a","relative_path":"a","modified_millis":1,"text_searchable":true,"symbols":[{"name":"n","kind":"Class","path":"a","range":{"start":[1,0],"end":[1,0]}}]}]})",
      R"({"version":1,"indexed_at":"","files":[{"path":"a","relative_path":"a","modified_millis":1,"text_searchable":true,"symbols":[{"name":"n","kind":"class","path":"a","range":{"start":[1,0],"end":[1,-4]}}]}]})",
      R"([1,"t",[],4])",
      R"([1])",
      R"({"version":1,"indexed_at":"","files":[],})",
      R"({"version":1,"indexed_at":"","files":[,]})",
      R"({"version":1 "indexed_at":"","files":[]})",
      R"({"version":1,"indexed_at":"","files":[]],)",
      R"({"version":tru,"indexed_at":"","files":[]})",
      R"("a string")",
      R"(null)",
  };
  for (const std::string& text : texts) expect_same_as_document<WorkspaceIndex>(text);
}

// Numbers beyond the range of a double are damage wherever they stand, in a value the record
// reads or in one it passes over; numbers that only lose precision or come out as zero read.
TEST(TextReader, OutOfRangeNumbersAreDamageOnBothWays) {
  const std::string settings = R"("settings":{"theme":"dark","font_size":13,"show_hidden_files":false})";
  struct Case {
    std::string extra;
    bool damaged;
  };
  const Case cases[] = {
      {R"("zz":[1.5e+9999])", true},
      {R"("zz":{"a":-1e400})", true},
      {R"("zz":)" + std::string(400, '9'), true},
      {R"("zz":)" + std::string(400, '9') + ".5", true},
      {R"("zz":[1e-9999])", false},
      {R"("zz":123456789012345678901234567890)", false},
      {R"("zz":-0)", false},
      {R"("zz":[1.5e300,-2.5e-300])", false},
  };
  for (const Case& c : cases) {
    const std::string text = "{\"version\":1," + settings + "," + c.extra + "}";
    SCOPED_TRACE(c.extra.substr(0, 60));
    expect_same_as_document<WorkspaceConfig>(text);
    bool failed = false;
    try {
      (void)read_record_text<WorkspaceConfig>(text);
    } catch (const CodecError&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.damaged);
  }
}

// Every single-byte change of a stored manifest, drawn at random with a fixed seed: the two
// readers agree on each.
TEST(TextReader, RandomDamageOfAManifestIsReadAlike) {
  WorkspaceIndex index = rich_index();
  index.files[1].symbols[0].children.clear();  // keep the text short
  const std::string text = write_pretty_record(index);
  const std::string bytes = "{}[],:\"\\/ \n\t\r0123456789-+.eEtrufalsn\x01\x80\xC3\xA9\xF0\xFF";
  std::mt19937 random(14);
  for (int round = 0; round < 3000; ++round) {
    std::string damaged = text;
    const int changes = 1 + round % 3;
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0: damaged[at] = bytes[random() % bytes.size()]; break;
        case 1: damaged.erase(at, 1 + random() % 4); break;
        default: damaged.insert(at, 1, bytes[random() % bytes.size()]); break;
      }
    }
    expect_same_as_document<WorkspaceIndex>(damaged);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace mivo
