// The data-model records: defaults, reading rules of each record and the stored-file text.
#include <gtest/gtest.h>

#include <string>

#include "mivo/model/records.hpp"
#include "model_test_support.hpp"

namespace mivo {
namespace {

// Turns a read into a bool. Only CodecError counts as refusal; any other exception escapes and
// fails the test.
template <class T>
bool reads(std::string_view text) {
  try {
    (void)read_record_text<T>(text);
    return true;
  } catch (const CodecError&) {
    return false;
  }
}

// Reads text as T and writes it back compactly, showing which keys survive a round trip and in
// what order the writer puts them.
template <class T>
std::string round_trip_compact(std::string_view text) {
  return write_compact(to_json(read_record_text<T>(text)));
}

TEST(Records, DefaultsAsStoredFiles) {
  EXPECT_EQ(write_pretty(to_json(MetadataVersion{})), "{\n  \"schema_version\": 1\n}");
  // Pins the exact byte count, 1+1+2+16+1+1+1+1+1 = 25, so a trailing newline or a different
  // indent would show.
  EXPECT_EQ(write_pretty(to_json(MetadataVersion{})).size(), 25u);
  // An absent active tab is written as null, while the empty scroll_positions list is left out
  // entirely.
  EXPECT_EQ(write_pretty(to_json(SessionState{})),
            "{\n  \"version\": 1,\n  \"open_tabs\": [],\n  \"active_tab\": null\n}");
  EXPECT_EQ(write_pretty(to_json(WorkspaceIndex{})), "{\n  \"version\": 1,\n  \"indexed_at\": \"\",\n  \"files\": []\n}");
  EXPECT_EQ(write_pretty(to_json(TaskCache{})), "{\n  \"version\": 1,\n  \"generated_at\": \"\",\n  \"items\": []\n}");
  EXPECT_EQ(write_pretty(to_json(RecentList{})), "{\n  \"version\": 1,\n  \"items\": []\n}");
  EXPECT_EQ(write_pretty(to_json(default_app_settings())), "{\n  \"version\": 1,\n  \"theme\": \"system\"\n}");
  // The default configuration's pretty text must equal the shared constant, the same text the
  // store tests expect on disk.
  EXPECT_EQ(write_pretty(to_json(default_workspace_config())), kDefaultWorkspaceJson);
}

TEST(Records, WorkspaceConfigDefaultsAndFailures) {
  const WorkspaceConfig base = default_workspace_config();
  const std::string settings = R"("settings":{"theme":"dark","font_size":13})";
  // Without lsp, or with an empty lsp object: the time-out 4000 and the TypeScript server.
  EXPECT_EQ(read_record_text<WorkspaceConfig>(R"({"version":1,)" + settings + "}"), base);
  EXPECT_EQ(read_record_text<WorkspaceConfig>(R"({"version":1,)" + settings + R"(,"lsp":{}})"), base);
  // An explicit empty server list means no servers.
  auto none = read_record_text<WorkspaceConfig>(R"({"version":7,)" + settings + R"(,"lsp":{"servers":[]}})");
  // version is taken as written, 7, not forced to 1.
  EXPECT_EQ(none.version, 7u);
  EXPECT_EQ(none.lsp, (LspSettings{4000, {}}));
  // The array form, also nested.
  auto arr = read_record_text<WorkspaceConfig>(R"([1,["light",14]])");
  // The array form maps by position: version, then settings as theme and font size. The absent
  // show_hidden_files defaults to false, and the absent lsp to the default settings.
  EXPECT_EQ(arr.settings, (WorkspaceSettings{Theme::Light, 14, false}));
  EXPECT_EQ(arr.lsp, default_lsp_settings());
  // An unknown key is read without complaint and gone when written back.
  EXPECT_EQ(round_trip_compact<WorkspaceConfig>(R"({"version":1,"extra":true,)" + settings + R"(,"lsp":{"servers":[]}})"),
            R"({"version":1,"settings":{"theme":"dark","font_size":13,"show_hidden_files":false},)"
            R"("lsp":{"request_timeout_ms":4000,"servers":[]}})");

  struct Case {
    std::string font_size;
    bool ok;
  };
  // font_size must be an integer from 0 to 255; 256, negatives, fractions and null are refused.
  for (const auto& c : {Case{"0", true}, Case{"255", true}, Case{"256", false}, Case{"-1", false},
                        Case{"13.5", false}, Case{"null", false}}) {
    SCOPED_TRACE(c.font_size);
    EXPECT_EQ(reads<WorkspaceConfig>(R"({"version":1,"settings":{"theme":"dark","font_size":)" + c.font_size + "}}"),
              c.ok);
  }
  // version and settings are both required, and theme names are case-sensitive.
  EXPECT_FALSE(reads<WorkspaceConfig>(R"({"version":1})"));
  EXPECT_FALSE(reads<WorkspaceConfig>(R"({)" + settings + "}"));
  EXPECT_FALSE(reads<WorkspaceConfig>(R"({"version":1,"settings":{"theme":"Dark","font_size":13}})"));
  // An object whose single key is the variant name, with a null value, is also read as that theme.
  EXPECT_EQ(read_record_text<WorkspaceConfig>(R"({"version":1,"settings":{"theme":{"light":null},"font_size":13}})")
                .settings.theme,
            Theme::Light);
  // A duplicated key anywhere in the text surfaces as a refused record, because parsing fails
  // first.
  EXPECT_FALSE(reads<WorkspaceConfig>(R"({"version":1,"version":1,)" + settings + "}"));
}

TEST(Records, ServerEntries) {
  auto server = read_record_text<LspServerConfig>(R"({"id":"py","display_name":"Py","command":"pyls"})");
  // Only id, display_name and command are required. args and languages default to empty, and
  // enabled defaults to true.
  EXPECT_EQ(server, (LspServerConfig{"py", "Py", "pyls", {}, {}, true}));
  // Empty args and languages are left out on write, while enabled is written even at its default.
  EXPECT_EQ(write_compact(to_json(server)), R"({"id":"py","display_name":"Py","command":"pyls","enabled":true})");
  // The writer uses its own fixed field order, whatever order the input had.
  EXPECT_EQ(round_trip_compact<LspServerConfig>(
                R"({"enabled":false,"languages":["javascript"],"args":["-x"],"command":"c","display_name":"D","id":"i"})"),
            R"({"id":"i","display_name":"D","command":"c","args":["-x"],"languages":["javascript"],"enabled":false})");
  // Refused here: each of the three required fields missing in turn, a language the enum does not
  // know, and null where args must be a list.
  for (const char* text : {R"({"id":"py","display_name":"Py"})", R"({"display_name":"Py","command":"c"})",
                           R"({"id":"py","command":"c"})", R"({"id":"a","display_name":"b","command":"c","languages":["python"]})",
                           R"({"id":"a","display_name":"b","command":"c","args":null})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(reads<LspServerConfig>(text));
  }
  // Unlike the workspace settings, the app settings record has no default for theme.
  EXPECT_TRUE(reads<AppSettings>(R"({"version":1,"theme":"light"})"));
  EXPECT_FALSE(reads<AppSettings>(R"({"version":1})"));
}

TEST(Records, SymbolsAndIndexEntriesLeaveOutEmptyKeys) {
  // A range is a start and an end, each a line and a column. parent_name none and empty children
  // are left out when written.
  DocumentSymbol leaf{"f", SymbolKind::Function, "/w/a.ts", {{1, 0}, {3, 1}}, std::nullopt, {}};
  EXPECT_EQ(write_compact(to_json(leaf)),
            R"({"name":"f","kind":"function","path":"/w/a.ts","range":{"start":{"line":1,"column":0},"end":{"line":3,"column":1}}})");
  DocumentSymbol parent{"C", SymbolKind::Class, "/w/a.ts", {{1, 0}, {9, 1}}, "M", {leaf}};
  Json j = to_json(parent);
  std::vector<std::string> keys;
  // Walks items() to capture key order; parent_name and children follow the four fields that are
  // always present.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "kind", "path", "range", "parent_name", "children"}));

  // The optional fifth field as none and the empty symbol list are both left out, so a binary file
  // writes only four keys.
  IndexedFile file{"/w/a.bin", "a.bin", 1700000000000, false, std::nullopt, {}};
  EXPECT_EQ(write_compact(to_json(file)),
            R"({"path":"/w/a.bin","relative_path":"a.bin","modified_millis":1700000000000,"text_searchable":false})");
  // parent_name null reads as none.
  EXPECT_EQ(read_record_text<DocumentSymbol>(
                R"({"name":"f","kind":"function","path":"/w/a.ts","range":[[1,0],[3,1]],"parent_name":null})"),
            leaf);
}

TEST(Records, TasksAndTaskUpdates) {
  auto item = read_record_text<TaskItem>(R"({"text":"t","checked":false,"path":"/w/a.md","line_number":4})");
  EXPECT_EQ(item.lane, TaskLane::Todo);
  EXPECT_EQ(write_compact(to_json(item)), R"({"text":"t","checked":false,"path":"/w/a.md","line_number":4,"lane":"todo"})");
  // The version of the file it was read from is optional, and left out when absent.
  const char* versioned_text =
      R"({"text":"t","checked":false,"path":"/w/a.md","line_number":4,"lane":"todo","file_version":"00ff00ff00ff00ff"})";
  item.file_version = "00ff00ff00ff00ff";
  EXPECT_EQ(read_record_text<TaskItem>(versioned_text), item);
  EXPECT_EQ(write_compact(to_json(item)), versioned_text);
  // The array form is positional and may carry file_version as its sixth element.
  EXPECT_EQ(read_record_text<TaskItem>(R"(["t",false,"/w/a.md",4,"todo","00ff00ff00ff00ff"])"), item);

  // The TaskUpdate array form takes path, line, checked and lane in that order.
  EXPECT_EQ(read_record_text<TaskUpdate>(R"(["/w/a.md",4,true,"in-progress"])"),
            (TaskUpdate{"/w/a.md", 4, true, TaskLane::InProgress}));
  // What the caller showed (text, checked state, occurrence, file version) is optional, and left
  // out when absent.
  const char* shown_text =
      R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":"done","text":"B","was_checked":false,"occurrence":2,"file_version":"0123456789abcdef"})";
  const auto shown = read_record_text<TaskUpdate>(shown_text);
  // The optional fields follow lane in the order text, was_checked, occurrence, file_version.
  EXPECT_EQ(shown, (TaskUpdate{"/w/a.md", 4, true, TaskLane::Done, "B", false, 2, "0123456789abcdef"}));
  EXPECT_EQ(write_compact(to_json(shown)), shown_text);
  // Optional fields may stop part-way: with only text given, the rest keep their defaults.
  EXPECT_EQ(read_record_text<TaskUpdate>(R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":"done","text":"B"})"),
            (TaskUpdate{"/w/a.md", 4, true, TaskLane::Done, "B"}));
  EXPECT_EQ(write_compact(to_json(TaskUpdate{"/w/a.md", 4, true, TaskLane::Done})),
            R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":"done"})");
  // lane is required, must not be null, and must use the exact lowercase hyphenated spelling. A
  // three-element array lacking the lane is refused.
  for (const char* text : {R"({"path":"/w/a.md","line_number":4,"checked":true})",
                           R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":null})",
                           R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":"In-Progress"})",
                           R"({"path":"/w/a.md","line_number":4,"checked":true,"lane":"in_progress"})",
                           R"(["/w/a.md",4,true])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(reads<TaskUpdate>(text));
  }
}

TEST(Records, SessionState) {
  auto s = read_record_text<SessionState>(R"({"version":1,"open_tabs":["/w/a"]})");
  // In the object form, an absent active_tab reads as none and absent scroll positions as empty.
  EXPECT_EQ(s, (SessionState{1, {"/w/a"}, std::nullopt, {}}));
  EXPECT_EQ(write_compact(to_json(s)), R"({"version":1,"open_tabs":["/w/a"],"active_tab":null})");

  // In the array form active_tab must be there; only scroll_positions may be cut off.
  EXPECT_FALSE(reads<SessionState>(R"([1,[]])"));
  EXPECT_EQ(read_record_text<SessionState>(R"([1,[],null])"), SessionState{});
  // open_tabs is required in the object form.
  EXPECT_FALSE(reads<SessionState>(R"({"version":1})"));
  // A fifth array element beyond scroll_positions is refused, so the array form has a fixed upper
  // length.
  EXPECT_FALSE(reads<SessionState>(R"([1,[],null,[],5])"));

  auto full = read_record_text<SessionState>(
      R"({"version":1,"open_tabs":["/w/a","/w/b"],"active_tab":"/w/b","scroll_positions":[{"path":"/w/a","top":120},["/w/b",3.5]],"x":1})");
  // Scroll entries may mix the object and array forms in one list, and the unknown top-level key x
  // is ignored.
  EXPECT_EQ(full.scroll_positions, (std::vector<TabScrollPosition>{{"/w/a", 120.0}, {"/w/b", 3.5}}));
  // top is a double, so 120 is written back as 120.0; empty fields are written out again here
  // because this session has them.
  EXPECT_EQ(write_pretty(to_json(full)),
            R"({
  "version": 1,
  "open_tabs": [
    "/w/a",
    "/w/b"
  ],
  "active_tab": "/w/b",
  "scroll_positions": [
    {
      "path": "/w/a",
      "top": 120.0
    },
    {
      "path": "/w/b",
      "top": 3.5
    }
  ]
})");
}

TEST(Records, FileEntriesRecentListsAndQueries) {
  FileEntry leaf{"a.md", "/w/a.md", false, std::nullopt};
  // children is optional: none is left out, as for files, while an empty list is written as [],
  // which keeps empty folders apart from files.
  FileEntry empty_dir{"d", "/w/d", true, std::vector<FileEntry>{}};
  FileEntry dir{"w", "/w", true, std::vector<FileEntry>{leaf, empty_dir}};
  EXPECT_EQ(write_compact(to_json(dir)),
            R"({"name":"w","path":"/w","is_dir":true,"children":[{"name":"a.md","path":"/w/a.md","is_dir":false},)"
            R"({"name":"d","path":"/w/d","is_dir":true,"children":[]}]})");
  // Reading the written tree back gives an equal tree, so the none/empty distinction survives the
  // round trip.
  EXPECT_EQ(from_json<FileEntry>(to_json(dir)), dir);

  EXPECT_FALSE(reads<RecentList>(R"({"version":1})"));
  EXPECT_TRUE(reads<RecentList>(R"({"version":1,"items":[]})"));
  // An item with only a path is refused; recent items need more than the path.
  EXPECT_FALSE(reads<RecentList>(R"({"version":1,"items":[{"path":"/w"}]})"));

  EXPECT_EQ(read_record_text<LspTextDocumentQuery>(R"({"path":"/w/a.ts","position":[3,7]})"),
            (LspTextDocumentQuery{"/w/a.ts", {3, 7}}));
  // A position must be exactly two unsigned 32-bit numbers. Negatives, 4294967296, one or three
  // elements, and object or null forms are all refused.
  for (const char* pos : {"[-1,0]", "[4294967296,0]", "[1]", "[1,2,3]", "{\"line\":1}", "null"}) {
    SCOPED_TRACE(pos);
    EXPECT_FALSE(reads<LspTextDocumentQuery>(std::string(R"({"path":"/w/a.ts","position":)") + pos + "}"));
  }
  // The largest 32-bit value, 4294967295, is accepted as a line.
  EXPECT_EQ(read_record_text<TextPosition>("[4294967295,0]").line, 4294967295u);

  EXPECT_EQ(write_compact(to_json(WorkspaceInfo{"/w", {Theme::System, 15, true}})),
            R"({"path":"/w","settings":{"theme":"system","font_size":15,"show_hidden_files":true}})");
}

TEST(Records, IndexRoundTripsThroughTheStoredText) {
  WorkspaceIndex index{1, "2024-01-02T03:04:05Z", {}};
  // The 300 files vary their flags by i modulo 2, 3 and 5, so every mix of the boolean, the
  // optional string and the symbol list appears. The relative paths hold a tab and a quote, so
  // escaping is exercised.
  for (std::uint32_t i = 0; i < 300; ++i) {
    DocumentSymbol child{"m" + std::to_string(i), SymbolKind::Method, "/w/f", {{i + 2, 2}, {i + 3, 0}}, "C", {}};
    DocumentSymbol top{"C", SymbolKind::Class, "/w/f", {{i + 1, 0}, {i + 9, 1}}, std::nullopt, {child}};
    index.files.push_back(IndexedFile{"/w/f" + std::to_string(i), "f\t\"" + std::to_string(i), 1700000000000ULL + i,
                                      i % 2 == 0, i % 3 ? std::optional<std::string>("rust") : std::nullopt,
                                      i % 5 ? std::vector<DocumentSymbol>{top} : std::vector<DocumentSymbol>{}});
  }
  // Pretty and compact text must both read back to an equal index, so layout whitespace carries no
  // meaning.
  EXPECT_EQ(read_record_text<WorkspaceIndex>(write_pretty(to_json(index))), index);
  EXPECT_EQ(read_record_text<WorkspaceIndex>(write_compact(to_json(index))), index);
}

// A read index holds each file's path once for all its symbols, and a parent's name once for
// all its children, whichever reader took the text; the values stay those of the text.
TEST(Records, SymbolsReadBackShareTheirPathAndParentName) {
  const std::string text =
      R"({"version":1,"indexed_at":"t","files":[{"path":"/w/a.rs","relative_path":"a.rs","modified_millis":1,)"
      R"("text_searchable":true,"symbols":[)"
      R"({"name":"Outer","kind":"class","path":"/w/a.rs","range":[[1,0],[9,0]],"children":[)"
      R"({"name":"one","kind":"method","path":"/w/a.rs","range":[[2,0],[3,0]],"parent_name":"Outer","children":[)"
      R"({"name":"deep","kind":"function","path":"/w/a.rs","range":[[2,4],[2,9]],"parent_name":"one"}]},)"
      R"({"name":"two","kind":"method","path":"/w/a.rs","range":[[4,0],[5,0]],"parent_name":"Outer"}]},)"
      R"({"name":"elsewhere","kind":"function","path":"/w/b.rs","range":[[7,0],[7,1]]}]}]})";
  // Runs the same checks on both readers, so sharing must hold whichever one parsed the text.
  for (const WorkspaceIndex& index : {read_record_text<WorkspaceIndex>(text), read_record_document<WorkspaceIndex>(text)}) {
    const std::vector<DocumentSymbol>& top = index.files.at(0).symbols;
    ASSERT_EQ(top.size(), 2u);
    const std::vector<DocumentSymbol>& methods = top[0].children;
    ASSERT_EQ(methods.size(), 2u);
    // shares, not equality, is tested: nested symbols with the same path must use one stored value
    // for it, down to the grandchild.
    EXPECT_TRUE(methods[0].path.shares(top[0].path));
    EXPECT_TRUE(methods[0].children.at(0).path.shares(top[0].path));
    // Sibling methods with the same parent name must share one value for it, while the value still
    // reads "Outer".
    EXPECT_TRUE(methods[1].parent_name->shares(*methods[0].parent_name));
    EXPECT_EQ(*methods[1].parent_name, "Outer");
    EXPECT_EQ(methods[0].children[0].parent_name, "one");
    // A top-level symbol with a different path keeps its own value, so sharing never changes a
    // value.
    EXPECT_EQ(top[1].path, "/w/b.rs");
    EXPECT_EQ(top[1].range.end.column, 1u);
  }
}

}  // namespace
}  // namespace mivo
