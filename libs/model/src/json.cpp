/*
 * Reads and writes JSON text for Json values. parse_json_text feeds the library's event parser
 * into DocumentBuilder, which refuses duplicate keys and nesting past kMaxDepth while the text is
 * read. write_value lays a document out compactly or pretty-printed, using its own string escaping
 * and double formatting, and TextWriter reproduces that layout one call at a time. TextReader
 * pulls values straight from the text by position and calls leave() wherever the text does not
 * fit. The detail helpers build error messages and paths, read typed numbers and variants out of
 * Json values, and keep a per-thread cache of recent shared texts.
 */
#include "mivo/model/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace mivo {

namespace {

// DocumentBuilder and TextReader share this limit, so each accepts at most 127 nested arrays and
// objects and refuses the 128th.
constexpr std::size_t kMaxDepth = 127;

// nlohmann prefixes its messages with "[json.exception.<name>.<id>] "; the rest is the text.
std::string library_message(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Builds the document from parser events, so that duplicate keys and depth are caught while
// the text is read. Each open array or object is a frame; a finished value moves into its parent.
class DocumentBuilder {
 public:
  using string_t = Json::string_t;

  // Every handler returns true so that parsing goes on; errors are reported by throwing CodecError
  // instead.
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool b) { return add(Json(b)); }
  bool number_integer(Json::number_integer_t n) {
    // Only a written minus sign makes the parser call this. "-0" stays a signed number rather
    // than turning into an unsigned 0, so an unsigned field refuses it like any other sign.
    if (n == 0) return add(Json(-0.0));
    return add(Json(n));
  }
  bool number_unsigned(Json::number_unsigned_t n) { return add(Json(n)); }
  bool number_float(Json::number_float_t x, const string_t&) { return add(Json(x)); }
  bool string(string_t& s) { return add(Json(std::move(s))); }
  // Returning false stops the parse, so sax_parse returns false and parse_json_text throws
  // "invalid JSON text".
  bool binary(Json::binary_t&) { return false; }  // JSON text has no binary values

  bool start_object(std::size_t) { return open(Json(Json::value_t::object)); }
  bool key(string_t& k) {
    // The parser calls key only inside an object, so the top frame is that object's frame.
    auto& frame = frames_.back();
    // One hash look-up per key, so an object of many keys costs linear time.
    if (!frame.keys.insert(k).second) throw CodecError("duplicate key \"" + k + "\" in one object");
    frame.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json(Json::value_t::array)); }
  bool end_array() { return close(); }

  // Throwing here means syntax errors never reach the false return of sax_parse; the message keeps
  // only the library's text after its prefix.
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    throw CodecError(library_message(e.what()));
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;                      // the key whose value comes next, in an object
    std::unordered_set<std::string> keys;  // the keys of the object so far
  };

  // The check comes before the push: with 127 frames already open, a 128th container is refused.
  bool open(Json container) {
    if (frames_.size() == kMaxDepth) throw CodecError("nesting deeper than 127 arrays and objects");
    frames_.push_back(Frame{std::move(container), {}, {}});
    return true;
  }

  // The finished container leaves its frame and goes into the parent through add, or becomes the
  // root when it was the outermost.
  bool close() {
    Json done = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(done));
  }

  // Members are appended, so arrays and objects keep the order of the text.
  bool add(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (auto& top = frames_.back(); top.value.is_array()) {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
    } else {
      // The key was checked for duplicates when it was read.
      top.value.get_ref<Json::object_t&>().emplace_back(std::move(top.key), std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Json root_;
};

// Used in read errors. Strings are dumped with invalid UTF-8 replaced, so building the message
// cannot itself throw.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + write_compact(value) + "`";
    case Json::value_t::number_float: return "floating point `" + write_compact(value) + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "a value of another kind";
  }
}

std::string one_of(std::span<const std::string_view> names) {
  // Example: names {"a", "b"} give "one of `a`, `b`".
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

std::size_t variant_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // The failure carries an empty path, which callers can extend with prepend_key and
  // prepend_index.
  throw detail::ReadFailure{"unknown variant `" + std::string(name) + "`, expected " + one_of(names), {}};
}


// ---- writing ----

// Length of the well-formed UTF-8 sequence at s[i], or 0 (overlong forms, surrogates and
// code points above U+10FFFF are not well formed).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  // A byte past the end reads as 0, which no continuation range accepts, so a sequence cut short
  // by the end of s yields 0 without further bounds checks.
  auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = byte(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // E0 needs A0 or more to rule out overlong forms, and ED allows at most 9F to rule out
    // surrogates.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs 90 or more to rule out overlong forms, and F4 allows at most 8F to stay at or below
    // U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy a run of plain ASCII in one piece.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] != '"' && s[run] != '\\') ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    // Non-ASCII bytes are checked as whole sequences and copied unescaped. Example of the error:
    // byte 0xFF at index 3 gives "invalid UTF-8 byte at index 3: 0xff".
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s, i);
      if (n == 0) {
        throw AppError::serialization("invalid UTF-8 byte at index " + std::to_string(i) + ": 0x" + kHex[c >> 4] +
                                      kHex[c & 15]);
      }
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// The shortest digits that read back to the same double, laid out in plain decimal notation
// for ordinary magnitudes (a whole number gets ".0") and as "<digits>e<exponent>" otherwise.
void write_double(std::string& out, double x) {
  // JSON has no infinity or NaN, so these are written as null.
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  char buf[64];
  // Scientific format without a precision gives the shortest digits that round-trip.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits += ch;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int len = static_cast<int>(digits.size());
  // Example: 1234.5 gives "1.2345e+03", so digits is "12345", kk = 4 and k = -1, and the second
  // branch writes "1234.5". For 100.0, digits is "1" and kk = 3, k = 2, giving "100.0". For 0.001,
  // kk = -2, giving "0.001". For 1e20, kk = 21, giving "1e20".
  const int kk = exponent + 1;  // 10^(kk-1) <= |x| < 10^kk
  const int k = kk - len;       // power of ten of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    // The exponent is written with no plus sign and no leading zeros.
    out += std::to_string(kk - 1);
  }
}

template <class N>
void write_integer(std::string& out, N n) {
  // 24 bytes hold the 20 digits of the largest uint64 or a minus sign with 19 digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void newline(std::string& out, int indent, int level) {
  // A line break and its indentation in one append: the pretty layout writes one per line.
  static constexpr std::string_view kBreak =
      "\n                                                                                "
      "                                                                                "
      "                                                                                ";
  const auto spaces = static_cast<std::size_t>(indent * level);
  // Levels deeper than the literal can cover fall back to a separate newline and a run of spaces.
  if (spaces < kBreak.size()) {
    out.append(kBreak.data(), spaces + 1);
    return;
  }
  out += '\n';
  out.append(spaces, ' ');
}

// indent < 0: compact; otherwise the pretty layout with `indent` spaces per level.
void write_value(std::string& out, const Json& value, int indent, int level) {
  // level counts the enclosing containers; the members of a container sit one level deeper, and
  // its closing bracket sits at its own level.
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_unsigned: write_integer(out, value.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: write_integer(out, value.get<std::int64_t>()); break;
    case Json::value_t::number_float: write_double(out, value.get<double>()); break;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      const auto& array = value.get_ref<const Json::array_t&>();
      // Empty containers are written as [] and {} with no line break, in both layouts.
      if (array.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) newline(out, indent, level + 1);
        write_value(out, array[i], indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      const auto& object = value.get_ref<const Json::object_t&>();
      if (object.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : object) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        write_string(out, key);
        // The pretty layout puts a space after the colon; the compact one does not.
        out += indent >= 0 ? ": " : ":";
        write_value(out, member, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      break;
    }
    default: throw AppError::serialization("a binary or discarded value has no JSON text form");
  }
}

}  // namespace

Json parse_json_text(std::string_view text) {
  // The text is checked for a byte-order mark and for NUL bytes before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) throw CodecError("a byte-order mark is not JSON text");
  // The parser stops at a NUL byte as if the text ended there; JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) throw CodecError("NUL byte in JSON text");
  DocumentBuilder builder;
  // Strict: only white space may follow the document.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false)) {
    // With parse_error throwing, this is reached when a handler returned false, which binary()
    // does.
    throw CodecError("invalid JSON text");
  }
  return builder.take();
}

std::string write_compact(const Json& value) {
  std::string out;
  // An indent of -1 selects the compact layout.
  write_value(out, value, -1, 0);
  return out;
}

std::string write_pretty(const Json& value) {
  std::string out;
  // Two spaces per level.
  write_value(out, value, 2, 0);
  return out;
}

// ---- TextWriter: the layout of write_value, one piece at a time ----

void TextWriter::before_value() {
  maybe_flush();
  // A value right after key() follows the colon directly; key() has already written the comma and
  // line break.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level nothing precedes a value. Inside a container, every member but the first gets a
  // comma, then a line break at level_.
  if (has_members_.empty()) return;
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  if (indent_ >= 0) newline(out_, indent_, level_);
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::unsigned_number(std::uint64_t n) {
  before_value();
  write_integer(out_, n);
}

void TextWriter::signed_number(std::int64_t n) {
  before_value();
  write_integer(out_, n);
}

void TextWriter::number(double x) {
  before_value();
  write_double(out_, x);
}

void TextWriter::string(std::string_view s) {
  before_value();
  write_string(out_, s);
}

void TextWriter::value(const Json& value) {
  before_value();
  // The whole value is written at the current level, so its nested layout matches write_value.
  write_value(out_, value, indent_, level_);
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  // false records that the container has no member yet; close uses this to write an empty
  // container as [] or {}.
  has_members_.push_back(false);
  ++level_;
}

void TextWriter::end_array() { close(']'); }

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  has_members_.push_back(false);
  ++level_;
}

void TextWriter::key(std::string_view k) {
  before_value();
  write_string(out_, k);
  // key goes through before_value like a value, so the comma comes before the key; after_key_ then
  // keeps the value from getting another.
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
}

void TextWriter::end_object() { close('}'); }

// Must match an earlier begin_array or begin_object; the closing bracket goes on its own line only
// when the container has members.
void TextWriter::close(char bracket) {
  maybe_flush();
  const bool any = has_members_.back();
  has_members_.pop_back();
  --level_;
  if (any && indent_ >= 0) newline(out_, indent_, level_);
  out_ += bracket;
}

// ---- TextReader ----

namespace detail {

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII but the quotation
// mark and the backslash.
constexpr auto kPlainStringByte = [] {
  // Bytes of 0x80 and above are not plain, so decode_string sends them through UTF-8 validation.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

int hex_digit(char c) {
  // Both letter cases are accepted, and -1 marks a non-hex character.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  // Example: U+00E9 becomes C3 A9. The decoder passes values up to U+10FFFF, with no lone
  // surrogates.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void TextReader::skip_space() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white-space characters are skipped.
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

char TextReader::peek() {
  skip_space();
  // Running out of text where a token is expected is an error, so peek never reads past the end.
  if (pos_ >= text_.size()) leave();
  return text_[pos_];
}

void TextReader::open() {
  // The depth check matches kMaxDepth in DocumentBuilder. first_ lets the first member go without
  // a comma.
  if (++depth_ > static_cast<int>(kMaxDepth)) leave();
  ++pos_;
  first_ = true;
}

void TextReader::begin_object() {
  if (peek() != '{') leave();
  open();
}

void TextReader::begin_array() {
  if (peek() != '[') leave();
  open();
}

bool TextReader::next_member(char close) {
  const char c = peek();
  // first_ is a single flag, not a stack. After a nested container closes it is false, so the
  // parent's next member must be preceded by a comma. Example: "[1,[2],3]".
  if (c == close) {
    ++pos_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (c != ',') leave();
    ++pos_;
  }
  first_ = false;
  return true;
}

bool TextReader::next_key(std::string_view& key) {
  if (!next_member('}')) return false;
  if (peek() != '"') leave();
  // A key without escapes is a view of the text.
  const std::size_t start = pos_ + 1;
  std::size_t end = start;
  while (end < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[end])]) ++end;
  // Fast path: a key with no escapes or non-ASCII bytes is returned as a view of the text.
  // Otherwise it is decoded into key_, and the view stays valid until the next decoded key.
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    decode_string(key_);
    key = key_;
  }
  // A colon must follow every key.
  if (peek() != ':') leave();
  ++pos_;
  return true;
}

bool TextReader::next_element() { return next_member(']'); }

void TextReader::string(std::string& out) {
  if (peek() != '"') leave();
  decode_string(out);
}

// At the opening quotation mark; decodes up to and past the closing one.
void TextReader::decode_string(std::string& out) {
  // Reading starts one past the opening quote; pos_ moves only once the closing quote is found.
  out.clear();
  std::size_t i = pos_ + 1;
  const std::size_t n = text_.size();
  while (true) {
    const std::size_t run = i;
    while (i < n && kPlainStringByte[static_cast<unsigned char>(text_[i])]) ++i;
    out.append(text_.data() + run, i - run);
    // The text ended inside the string.
    if (i >= n) leave();
    const auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(text_, i);
      if (len == 0) leave();
      out.append(text_.data() + i, len);
      i += len;
      continue;
    }
    // Control bytes below 0x20 must be escaped in JSON strings.
    if (c != '\\') leave();  // a control character
    if (i + 1 >= n) leave();
    const char e = text_[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::size_t at) -> std::uint32_t {
          if (at + 4 > n) leave();
          std::uint32_t v = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            const int d = hex_digit(text_[at + k]);
            if (d < 0) leave();
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          return v;
        };
        std::uint32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) leave();  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > n || text_[i] != '\\' || text_[i + 1] != 'u') leave();
          const std::uint32_t low = hex4(i + 2);
          if (low < 0xDC00 || low > 0xDFFF) leave();
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: leave();
    }
  }
}

bool TextReader::boolean() {
  const char c = peek();
  // Only the exact words true and false are accepted; "tru" or "fals" is refused.
  if (c == 't' && text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (c == 'f' && text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  leave();
}

bool TextReader::null() {
  // This returns false without consuming anything when the next token is not null, so the caller
  // can read a value instead; text beginning with n that is not null is refused.
  if (peek() != 'n') return false;
  if (text_.substr(pos_, 4) != "null") leave();
  pos_ += 4;
  return true;
}

TextReader::NumberText TextReader::number_text() {
  skip_space();
  NumberText number;
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  auto digit = [&](std::size_t at) { return at < n && text_[at] >= '0' && text_[at] <= '9'; };
  std::size_t i = pos_;
  // The grammar is strict JSON. A leading zero ends the integer part, so "012" yields "0" and
  // leaves "12" for the caller to reject. Example: "-1.5e3" is negative and not an integer.
  if (i < n && text_[i] == '-') {
    number.negative = true;
    ++i;
  }
  if (!digit(i)) leave();
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    number.integer = false;
    ++i;
    if (!digit(i)) leave();
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    number.integer = false;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) leave();
    while (digit(i)) ++i;
  }
  number.text = text_.substr(start, i - start);
  pos_ = i;
  return number;
}

// Integers as the document reader classifies them: digits alone are unsigned (a float when
// they overflow), with a minus sign signed ("-0" a float); anything else a float.
std::uint64_t TextReader::unsigned_number(std::uint64_t max) {
  // Overflow makes from_chars report an error, so "18446744073709551616" is refused, as is any
  // value above max.
  const NumberText number = number_text();
  if (number.negative || !number.integer) leave();
  std::uint64_t value = 0;
  const auto res = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  if (res.ec != std::errc() || value > max) leave();
  return value;
}

std::int64_t TextReader::signed_number(std::int64_t min, std::int64_t max) {
  const NumberText number = number_text();
  if (!number.integer) leave();
  if (number.negative) {
    std::int64_t value = 0;
    const auto res = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
    // "-0" is refused because the document reader makes it a float. Positive numbers are parsed as
    // unsigned so that they can be compared with max before the cast.
    if (res.ec != std::errc() || value == 0 || value < min || value > max) leave();
    return value;
  }
  std::uint64_t value = 0;
  const auto res = std::from_chars(number.text.data(), number.text.data() + number.text.size(), value);
  if (res.ec != std::errc() || value > static_cast<std::uint64_t>(max)) leave();
  return static_cast<std::int64_t>(value);
}

double TextReader::number() {
  const NumberText number = number_text();
  const char* begin = number.text.data();
  const char* end = begin + number.text.size();
  // Integers are parsed as integers and then converted, and "-0" is refused as in signed_number.
  // For floats, the whole text must be consumed and the result finite, so "1e400" is refused.
  if (number.integer) {
    if (number.negative) {
      std::int64_t value = 0;
      const auto res = std::from_chars(begin, end, value);
      if (res.ec != std::errc() || value == 0) leave();
      return static_cast<double>(value);
    }
    std::uint64_t value = 0;
    const auto res = std::from_chars(begin, end, value);
    if (res.ec != std::errc()) leave();
    return static_cast<double>(value);
  }
  double value = 0;
  const auto res = std::from_chars(begin, end, value);
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(value)) leave();
  return value;
}

void TextReader::skip_value() {
  const char c = peek();
  switch (c) {
    case '{': {
      begin_object();
      KeySet keys;
      std::string_view key;
      while (next_key(key)) {
        // A key that keys.insert refuses makes the reader leave, in skipped objects as in read
        // ones.
        if (!keys.insert(key)) leave();
        skip_value();
      }
      return;
    }
    case '[':
      begin_array();
      while (next_element()) skip_value();
      return;
    case '"': {
      std::string ignored;
      decode_string(ignored);
      return;
    }
    case 't':
    case 'f': (void)boolean(); return;
    case 'n': (void)null(); return;
    // Read as a value is read, so that a number the document reader refuses (one beyond the
    // range of a double) is refused here too, wherever it stands.
    default: (void)number(); return;
  }
}

void TextReader::finish() {
  skip_space();
  // Only white space may follow the value.
  if (pos_ != text_.size()) leave();
}

}  // namespace detail

namespace detail {

void fail_type(const Json& value, std::string_view expected) {
  // Example: the value 5 with expected "string" gives "invalid type: integer `5`, expected
  // string".
  throw ReadFailure{"invalid type: " + describe(value) + ", expected " + std::string(expected), {}};
}

void fail_value(const Json& value, std::string_view expected) {
  throw ReadFailure{"invalid value: " + describe(value) + ", expected " + std::string(expected), {}};
}

void fail_missing(std::string_view key) { throw ReadFailure{"missing field `" + std::string(key) + "`", {}}; }

void fail_length(std::size_t got, std::string_view record, std::size_t fields) {
  // Example: "invalid length 2, expected struct Point with 3 elements".
  throw ReadFailure{"invalid length " + std::to_string(got) + ", expected struct " + std::string(record) +
                        " with " + std::to_string(fields) + " elements",
                    {}};
}

void prepend_key(std::string& path, std::string_view key) {
  // Paths are built from the inside out. Key "owner" before "name" gives "owner.name", and key
  // "items" before "[2]" gives "items[2]".
  if (path.empty()) path = key;
  else if (path.front() == '[') path.insert(0, key);
  else path = std::string(key) + "." + path;
}

void prepend_index(std::string& path, std::size_t index) {
  // Example: "" gives "[0]", "name" gives "[0].name", and "[1]" gives "[0][1]".
  std::string step = "[" + std::to_string(index) + "]";
  if (path.empty() || path.front() == '[') path.insert(0, step);
  else path = step + "." + path;
}

std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  std::uint64_t n = 0;
  if (value.type() == Json::value_t::number_unsigned) {
    n = value.get<std::uint64_t>();
  } else if (value.type() == Json::value_t::number_integer) {
    auto s = value.get<std::int64_t>();
    // A negative integer is refused as a value; floats and other types are refused as a type.
    if (s < 0) fail_value(value, name);
    n = static_cast<std::uint64_t>(s);
  } else {
    fail_type(value, name);
  }
  if (n > max) fail_value(value, name);
  return n;
}

std::int64_t read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
  std::int64_t n = 0;
  if (value.type() == Json::value_t::number_integer) {
    n = value.get<std::int64_t>();
  } else if (value.type() == Json::value_t::number_unsigned) {
    auto u = value.get<std::uint64_t>();
    // Checked before the cast, so an unsigned value too large for int64 cannot wrap to a negative
    // number.
    if (u > static_cast<std::uint64_t>(max)) fail_value(value, name);
    n = static_cast<std::int64_t>(u);
  } else {
    fail_type(value, name);
  }
  if (n < min || n > max) fail_value(value, name);
  return n;
}

double read_double(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return static_cast<double>(value.get<std::int64_t>());
    // Any number type converts to a double; anything else is a type error.
    default: fail_type(value, "f64");
  }
}

std::size_t read_variant(const Json& value, std::span<const std::string_view> names) {
  if (value.is_string()) return variant_index(value.get_ref<const std::string&>(), names);
  // A unit variant is written either as "Name" or as {"Name": null}; any other shape fails with
  // the list of names.
  if (value.is_object() && value.size() == 1) {
    const auto& member = *value.get_ref<const Json::object_t&>().begin();
    std::size_t index = variant_index(member.first, names);
    if (!member.second.is_null()) fail_type(member.second, "unit variant `" + member.first + "`");
    return index;
  }
  fail_type(value, one_of(names));
}

const Json* find_key(const Json::object_t& object, std::string_view key) {
  // This is a linear scan that returns the first match; the parser has already refused duplicate
  // keys.
  for (const auto& member : object) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

SharedText shared_text(std::string_view text) {
  // The texts this thread made last, newest first: a symbol's path and the names of the
  // symbols it lies in alternate while a file's symbols are read.
  thread_local std::array<SharedText, 8> recent;
  // A hit is rotated to the front, so the array stays ordered from newest to oldest.
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (recent[i] == text) {
      std::rotate(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(i),
                  recent.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      return recent[0];
    }
  }
  // A miss rotates right, moving the oldest entry to slot 0, where the new text overwrites it.
  std::rotate(recent.begin(), recent.end() - 1, recent.end());
  recent[0] = SharedText(text);
  return recent[0];
}

std::string& shared_text_buffer() {
  // A per-thread scratch string; the reference stays valid for the life of the thread.
  thread_local std::string buffer;
  return buffer;
}

}  // namespace detail

}  // namespace mivo
