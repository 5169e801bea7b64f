#pragma once
// JSON text (strict reading, compact and pretty writing) and the one generic record codec.
//
// Every record is described once, next to its type, by a Record<T> specialisation:
//
//   template <>
//   struct Record<WorkspaceSettings> {
//     static constexpr std::string_view name = "WorkspaceSettings";
//     static constexpr auto fields = std::make_tuple(
//         field("theme", &WorkspaceSettings::theme),                                   // required
//         field("show_hidden_files", &WorkspaceSettings::show_hidden_files, defaulted(false)));
//   };
//
// List every member, in declaration order: that order is the key order when writing and the
// element order of the array form when reading. Field rules:
//   field(key, &R::m)                         required; always written. A std::optional member
//                                             reads an absent key or null as none in the object
//                                             form, must be present (null allowed) in the array
//                                             form, and is written as null when none.
//   field(key, &R::m, defaulted())            absent key -> a value-initialised member (empty
//                                             list, none, 0, false); may be cut off in the array
//                                             form; always written.
//   field(key, &R::m, defaulted(v))           as above with v; v may also be a function that
//                                             returns the default (e.g. default_lsp_servers).
//   field(key, &R::m, defaulted(...), omit_empty)
//                                             as above, and left out when writing if the member
//                                             is an empty container or a std::optional holding
//                                             none (an empty list inside an optional is written).
// An enumeration is described by its lower-case strings, in the order of its values (0, 1, ...):
//
//   template <>
//   struct EnumNames<Theme> {
//     static constexpr std::string_view names[] = {"dark", "light", "system"};
//   };
//
// from_json<T> and to_json<T> then read and write the record, as do the lists, optionals and
// records that contain it.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mivo/model/app_error.hpp"
#include "mivo/model/shared_text.hpp"

namespace mivo {

// A value that could not be read: bad JSON text or a value that does not fit the wanted type.
struct CodecError : std::runtime_error {
  explicit CodecError(const std::string& message) : std::runtime_error(message) {}
  // "<message> at `<path>`", the path naming the key (and list index) where the fault lies.
  CodecError(const std::string& message, const std::string& path)
      : std::runtime_error(path.empty() ? message : message + " at `" + path + "`") {}
};

// Strict RFC 8259 reading of a whole stored document. Fails (CodecError) on a key given twice
// in one object, nesting deeper than 127 arrays and objects, anything but space, tab, line feed
// or carriage return after the document, and a leading byte-order mark.
Json parse_json_text(std::string_view text);

// The writers escape only what JSON requires (control characters as \b \t \n \f \r or \u00xx)
// and write other text unchanged; floats get their shortest round-trip digits, whole numbers
// with ".0" (120.0), very large or small ones as 1e16 or 1e-7; NaN and infinities as null.
// Use them, not Json::dump, for everything sent or stored.
//
// No spaces, no line breaks. Throws AppError(SerializationError) on text that is not UTF-8.
std::string write_compact(const Json& value);
// Two-space indentation, ": " after keys, "{}" and "[]" when empty, no final line break.
// Throws AppError(SerializationError) on text that is not UTF-8.
std::string write_pretty(const Json& value);

// The same text written piece by piece, straight from records (see write_pretty_record), so
// that a large record never exists twice in memory as a document and as text. Values go in
// the order they appear; an object's members as key() then the value.
class TextWriter {
 public:
  // indent < 0: compact; otherwise the pretty layout with `indent` spaces per level.
  TextWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  // From now on, whenever `out` holds `threshold` bytes or more (looked at before each value
  // and each closing bracket), hands it to `flush` and empties it: a document of many megabytes
  // then never lies whole in memory. What is left at the end stays in `out`.
  void flush_every(std::size_t threshold, std::function<void(std::string_view)> flush) {
    flush_threshold_ = threshold;
    flush_ = std::move(flush);
  }

  void null();
  void boolean(bool b);
  void unsigned_number(std::uint64_t n);
  void signed_number(std::int64_t n);
  void number(double x);
  void string(std::string_view s);
  void value(const Json& value);  // a whole document, laid out at the current level
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();

 private:
  void before_value();
  void close(char bracket);
  void maybe_flush() {
    if (flush_ && out_.size() >= flush_threshold_) {
      flush_(out_);
      out_.clear();
    }
  }

  std::string& out_;
  int indent_;
  std::size_t flush_threshold_ = 0;
  std::function<void(std::string_view)> flush_;
  int level_ = 0;
  // Per open container: whether it has had a member yet. An object's value follows its key.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

// ---- record and enumeration descriptions -------------------------------------------------

template <class T>
struct Record;  // specialised per record: name and fields
template <class E>
struct EnumNames;  // specialised per enumeration: names

struct NoDefault {};
struct ValueInit {};
template <class V>
struct Default {
  V value;
};
struct OmitEmpty {};
inline constexpr OmitEmpty omit_empty{};

constexpr Default<ValueInit> defaulted() { return {}; }
template <class V>
constexpr Default<V> defaulted(V value) {
  return {value};
}

template <class R, class T, class D>
struct Field {
  std::string_view key;
  T R::*member;
  D fallback;  // NoDefault or Default<V>
  bool omit_when_empty;
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Emptiable = IsOptional<T>::value || requires(const T& t) {
  { t.empty() } -> std::convertible_to<bool>;
};

}  // namespace detail

template <class R, class T>
constexpr Field<R, T, NoDefault> field(std::string_view key, T R::*member) {
  return {key, member, {}, false};
}
template <class R, class T, class V>
constexpr Field<R, T, Default<V>> field(std::string_view key, T R::*member, Default<V> fallback) {
  return {key, member, fallback, false};
}
template <class R, class T, class V>
  requires detail::Emptiable<T>
constexpr Field<R, T, Default<V>> field(std::string_view key, T R::*member, Default<V> fallback, OmitEmpty) {
  return {key, member, fallback, true};
}

// ---- the codec ---------------------------------------------------------------------------

namespace detail {

// Thrown while reading; the path grows as the failure travels out through the fields.
struct ReadFailure {
  std::string message;
  std::string path;
};

[[noreturn]] void fail_type(const Json& value, std::string_view expected);
[[noreturn]] void fail_value(const Json& value, std::string_view expected);
[[noreturn]] void fail_missing(std::string_view key);
[[noreturn]] void fail_length(std::size_t got, std::string_view record, std::size_t fields);
void prepend_key(std::string& path, std::string_view key);
void prepend_index(std::string& path, std::size_t index);

std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view name);
std::int64_t read_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name);
double read_double(const Json& value);
// Index of the variant named by a string, or by a one-key object {"<name>": null}.
std::size_t read_variant(const Json& value, std::span<const std::string_view> names);
const Json* find_key(const Json::object_t& object, std::string_view key);

// The keys of one object met so far: one hash look-up per key, so that an object of many keys
// is read in linear time.
class KeySet {
 public:
  // False when the key was there already.
  bool insert(std::string_view key) { return keys_.emplace(key).second; }

 private:
  std::unordered_set<std::string> keys_;
};

// Thrown by the text reader for anything it does not take itself: bad text, a value of the
// wrong kind, or a rare form it leaves to the document reader. read_record_text then reads the
// same text through parse_json_text and from_json, which answer or fail as they always do.
struct LeaveToDocument {};

// Reads JSON text straight into records, without a document in between. It takes only what
// parse_json_text and from_json would take, to the same values; everything else throws
// LeaveToDocument. Its checks are those of parse_json_text: strict RFC 8259, well-formed UTF-8,
// no key twice in one object, at most 127 levels of arrays and objects.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // The first character of the next value, after white space.
  char peek();
  void begin_object();
  // The next key of the open object (decoded; valid until the next call), or false once the
  // object has closed.
  bool next_key(std::string_view& key);
  void begin_array();
  // Whether the open array has another element; false once it has closed.
  bool next_element();
  void string(std::string& out);
  bool boolean();
  // Consumes a null and answers true, or answers false with nothing consumed.
  bool null();
  std::uint64_t unsigned_number(std::uint64_t max);
  std::int64_t signed_number(std::int64_t min, std::int64_t max);
  double number();
  // Checks and passes over a whole value.
  void skip_value();
  // Only white space may follow the document.
  void finish();

 private:
  [[noreturn]] static void leave() { throw LeaveToDocument{}; }
  void skip_space();
  void open();
  // Steps over the comma before the next member of the open object or array; false, with the
  // container closed, at `close`.
  bool next_member(char close);
  // The text of a number, with what it holds.
  struct NumberText {
    std::string_view text;
    bool negative = false;
    bool integer = true;  // no fraction, no exponent
  };
  NumberText number_text();
  void decode_string(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // whether the container just opened has had no member yet
  std::string key_;     // a key that needed decoding
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

// Codec<T>::read(const Json&) -> T (throws detail::ReadFailure) and Codec<T>::write(const T&) -> Json.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static bool read(const Json& v) {
    if (!v.is_boolean()) detail::fail_type(v, "a boolean");
    return v.get<bool>();
  }
  static void read_text(detail::TextReader& r, bool& out) { out = r.boolean(); }
  static Json write(bool b) { return Json(b); }
  static void write_text(bool b, TextWriter& w) { w.boolean(b); }
};

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static T read(const Json& v) {
    return static_cast<T>(detail::read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>()));
  }
  static void read_text(detail::TextReader& r, T& out) {
    out = static_cast<T>(r.unsigned_number(std::numeric_limits<T>::max()));
  }
  static Json write(T n) { return Json(static_cast<std::uint64_t>(n)); }
  static void write_text(T n, TextWriter& w) { w.unsigned_number(static_cast<std::uint64_t>(n)); }
};

template <std::signed_integral T>
struct Codec<T> {
  static T read(const Json& v) {
    return static_cast<T>(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                              detail::integer_name<T>()));
  }
  static void read_text(detail::TextReader& r, T& out) {
    out = static_cast<T>(r.signed_number(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  }
  static Json write(T n) { return Json(static_cast<std::int64_t>(n)); }
  static void write_text(T n, TextWriter& w) { w.signed_number(static_cast<std::int64_t>(n)); }
};

template <>
struct Codec<double> {
  static double read(const Json& v) { return detail::read_double(v); }
  static void read_text(detail::TextReader& r, double& out) { out = r.number(); }
  static Json write(double x) { return Json(x); }
  static void write_text(double x, TextWriter& w) { w.number(x); }
};

template <>
struct Codec<std::string> {
  static std::string read(const Json& v) {
    if (!v.is_string()) detail::fail_type(v, "a string");
    return v.get_ref<const std::string&>();
  }
  static void read_text(detail::TextReader& r, std::string& out) { r.string(out); }
  static Json write(const std::string& s) { return Json(s); }
  static void write_text(const std::string& s, TextWriter& w) { w.string(s); }
};

namespace detail {
// The text as a SharedText; equal to one of the few this thread made last, that one is shared.
// Records read one after another mostly repeat the texts of those before (the symbols of a file
// all carry its path, siblings their parent's name), so they end up holding one block.
SharedText shared_text(std::string_view text);
// A string buffer of this thread for reading such texts.
std::string& shared_text_buffer();
}  // namespace detail

template <>
struct Codec<SharedText> {
  static SharedText read(const Json& v) {
    if (!v.is_string()) detail::fail_type(v, "a string");
    return detail::shared_text(v.get_ref<const std::string&>());
  }
  static void read_text(detail::TextReader& r, SharedText& out) {
    std::string& buffer = detail::shared_text_buffer();
    r.string(buffer);
    out = detail::shared_text(buffer);
    if (buffer.capacity() > 4096) std::string().swap(buffer);  // a long one is not kept for later
  }
  static Json write(const SharedText& s) { return Json(s.str()); }
  static void write_text(const SharedText& s, TextWriter& w) { w.string(s.view()); }
};

// Any JSON value, taken and given as it is.
template <>
struct Codec<Json> {
  static Json read(const Json& v) { return v; }
  // Free-form values are rare in stored files: the document reader takes them.
  static void read_text(detail::TextReader&, Json&) { throw detail::LeaveToDocument{}; }
  static Json write(const Json& v) { return v; }
  static void write_text(const Json& v, TextWriter& w) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
  static void read_text(detail::TextReader& r, std::optional<T>& out) {
    if (r.null()) {
      out.reset();
      return;
    }
    Codec<T>::read_text(r, out.emplace());
  }
  static Json write(const std::optional<T>& o) { return o ? Codec<T>::write(*o) : Json(nullptr); }
  static void write_text(const std::optional<T>& o, TextWriter& w) {
    if (o) Codec<T>::write_text(*o, w);
    else w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Json& v) {
    if (!v.is_array()) detail::fail_type(v, "a sequence");
    const auto& array = v.get_ref<const Json::array_t&>();
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
      try {
        out.push_back(Codec<T>::read(array[i]));
      } catch (detail::ReadFailure& f) {
        detail::prepend_index(f.path, i);
        throw;
      }
    }
    return out;
  }
  static void read_text(detail::TextReader& r, std::vector<T>& out) {
    out.clear();
    r.begin_array();
    while (r.next_element()) Codec<T>::read_text(r, out.emplace_back());
    // A stored index holds lists by the hundred thousand: none keeps spare room.
    out.shrink_to_fit();
  }
  static Json write(const std::vector<T>& items) {
    Json j(Json::value_t::array);
    auto& array = j.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (const auto& item : items) array.push_back(Codec<T>::write(item));
    return j;
  }
  static void write_text(const std::vector<T>& items, TextWriter& w) {
    w.begin_array();
    for (const auto& item : items) Codec<T>::write_text(item, w);
    w.end_array();
  }
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
struct Codec<E> {
  static E read(const Json& v) { return static_cast<E>(detail::read_variant(v, EnumNames<E>::names)); }
  // The string form; the one-key object form is left to the document reader.
  static void read_text(detail::TextReader& r, E& out) {
    if (r.peek() != '"') throw detail::LeaveToDocument{};
    std::string name;
    r.string(name);
    std::span<const std::string_view> names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return;
      }
    }
    throw detail::LeaveToDocument{};
  }
  static Json write(E e) {
    std::span<const std::string_view> names = EnumNames<E>::names;
    auto i = static_cast<std::size_t>(e);
    if (i >= names.size()) throw AppError::serialization("enumeration value out of range");
    return Json(std::string(names[i]));
  }
  static void write_text(E e, TextWriter& w) {
    std::span<const std::string_view> names = EnumNames<E>::names;
    auto i = static_cast<std::size_t>(e);
    if (i >= names.size()) throw AppError::serialization("enumeration value out of range");
    w.string(names[i]);
  }
};

template <class T>
concept Described = requires {
  Record<T>::name;
  Record<T>::fields;
};

namespace detail {

template <class T, class D>
T default_of(const D& fallback, std::string_view key) {
  if constexpr (std::is_same_v<D, Default<ValueInit>>) {
    return T{};
  } else if constexpr (std::is_same_v<D, NoDefault>) {
    if constexpr (IsOptional<T>::value) return std::nullopt;
    else fail_missing(key);
  } else if constexpr (std::is_invocable_v<decltype(fallback.value)>) {
    return T(std::invoke(fallback.value));
  } else {
    return T(fallback.value);
  }
}

template <class R, class T, class D>
void read_field(const Field<R, T, D>& f, const Json& value, R& out) {
  try {
    out.*f.member = Codec<T>::read(value);
  } catch (ReadFailure& failure) {
    prepend_key(failure.path, f.key);
    throw;
  }
}

template <class R, class T, class D>
void read_keyed(const Field<R, T, D>& f, const Json::object_t& object, R& out) {
  if (const Json* value = find_key(object, f.key)) read_field(f, *value, out);
  else out.*f.member = default_of<T>(f.fallback, f.key);
}

template <class R, class T, class D>
void read_positional(const Field<R, T, D>& f, const Json::array_t& array, std::size_t index, R& out,
                     std::size_t count) {
  if (index < array.size()) read_field(f, array[index], out);
  else if constexpr (std::is_same_v<D, NoDefault>) fail_length(array.size(), Record<R>::name, count);
  else out.*f.member = default_of<T>(f.fallback, f.key);
}

// Whether a field's value is left out of the stored text (its key's "left out when empty" rule).
template <class R, class T, class D>
bool left_out([[maybe_unused]] const Field<R, T, D>& f, [[maybe_unused]] const T& value) {
  if constexpr (Emptiable<T>) {
    if (f.omit_when_empty) {
      if constexpr (IsOptional<T>::value) return !value.has_value();
      else return value.empty();
    }
  }
  return false;
}

template <class R, class T, class D>
void write_field(const Field<R, T, D>& f, const R& record, Json::object_t& object) {
  const T& value = record.*f.member;
  if (left_out(f, value)) return;
  object.emplace_back(std::string(f.key), Codec<T>::write(value));
}

template <class R, class T, class D>
void write_field_text(const Field<R, T, D>& f, const R& record, TextWriter& w) {
  const T& value = record.*f.member;
  if (left_out(f, value)) return;
  w.key(f.key);
  Codec<T>::write_text(value, w);
}

// The text reader's object form: the member named `key`, if it is one of the fields. A field
// given twice is left to the document reader, which refuses the duplicate key.
template <class R, class Fields, std::size_t... I>
bool read_member_text(const Fields& fields, std::string_view key, TextReader& r, R& out, std::uint64_t& seen,
                      std::index_sequence<I...>) {
  bool matched = false;
  auto try_field = [&](const auto& f, std::size_t index) {
    if (matched || f.key != key) return;
    matched = true;
    if (seen & (std::uint64_t{1} << index)) throw LeaveToDocument{};
    seen |= std::uint64_t{1} << index;
    using T = std::remove_cvref_t<decltype(out.*f.member)>;
    Codec<T>::read_text(r, out.*f.member);
  };
  (try_field(std::get<I>(fields), I), ...);
  return matched;
}

// Absent members take their defaults; a required one is left to the document reader.
template <class R, class T, class D>
void default_member_text(const Field<R, T, D>& f, R& out, bool present) {
  if (present) return;
  if constexpr (std::is_same_v<D, NoDefault> && !IsOptional<T>::value) throw LeaveToDocument{};
  else out.*f.member = default_of<T>(f.fallback, f.key);
}

// The array form: the next field from the next element, while the array lasts.
template <class R, class T, class D>
void read_positional_text(const Field<R, T, D>& f, TextReader& r, R& out, bool& open) {
  if (open && r.next_element()) {
    Codec<T>::read_text(r, out.*f.member);
    return;
  }
  open = false;
  if constexpr (std::is_same_v<D, NoDefault>) throw LeaveToDocument{};
  else out.*f.member = default_of<T>(f.fallback, f.key);
}

}  // namespace detail

template <Described R>
struct Codec<R> {
  static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

  static R read(const Json& v) {
    R out{};
    if (v.is_object()) {
      const auto& object = v.get_ref<const Json::object_t&>();
      std::apply([&](const auto&... f) { (detail::read_keyed(f, object, out), ...); }, Record<R>::fields);
    } else if (v.is_array()) {
      const auto& array = v.get_ref<const Json::array_t&>();
      if (array.size() > count) detail::fail_length(array.size(), Record<R>::name, count);
      std::size_t i = 0;
      std::apply([&](const auto&... f) { (detail::read_positional(f, array, i++, out, count), ...); },
                 Record<R>::fields);
    } else {
      detail::fail_type(v, "struct " + std::string(Record<R>::name));
    }
    return out;
  }

  static void read_text(detail::TextReader& r, R& out) {
    const auto& fields = Record<R>::fields;
    static_assert(count <= 64, "a record of more than 64 fields");
    const char first = r.peek();
    if (first == '{') {
      r.begin_object();
      std::uint64_t seen = 0;
      detail::KeySet unknown;
      std::string_view key;
      while (r.next_key(key)) {
        if (detail::read_member_text(fields, key, r, out, seen, std::make_index_sequence<count>{})) continue;
        // Unknown keys are passed over, but must still be keys of their own.
        if (!unknown.insert(key)) throw detail::LeaveToDocument{};
        r.skip_value();
      }
      std::size_t i = 0;
      std::apply([&](const auto&... f) { (detail::default_member_text(f, out, (seen >> i++) & 1), ...); }, fields);
    } else if (first == '[') {
      r.begin_array();
      bool open = true;
      std::apply([&](const auto&... f) { (detail::read_positional_text(f, r, out, open), ...); }, fields);
      if (open && r.next_element()) throw detail::LeaveToDocument{};  // more elements than fields
    } else {
      throw detail::LeaveToDocument{};
    }
  }

  static Json write(const R& record) {
    Json j(Json::value_t::object);
    auto& object = j.get_ref<Json::object_t&>();
    object.reserve(count);
    std::apply([&](const auto&... f) { (detail::write_field(f, record, object), ...); }, Record<R>::fields);
    return j;
  }

  static void write_text(const R& record, TextWriter& w) {
    w.begin_object();
    std::apply([&](const auto&... f) { (detail::write_field_text(f, record, w), ...); }, Record<R>::fields);
    w.end_object();
  }
};

template <class T>
concept Codable = requires(const Json& j, const T& t) {
  { Codec<T>::read(j) } -> std::same_as<T>;
  { Codec<T>::write(t) } -> std::same_as<Json>;
};

// Reads a value; throws CodecError naming the key path of the fault.
template <Codable T>
T from_json(const Json& value) {
  try {
    return Codec<T>::read(value);
  } catch (detail::ReadFailure& f) {
    throw CodecError(f.message, f.path);
  }
}

// Reads the member `key` of an object: an absent key is none for a std::optional and a
// missing field otherwise.
template <Codable T>
T from_json_member(const Json& object, std::string_view key) {
  try {
    if (!object.is_object()) detail::fail_type(object, "a map");
    if (const Json* value = detail::find_key(object.get_ref<const Json::object_t&>(), key)) {
      try {
        return Codec<T>::read(*value);
      } catch (detail::ReadFailure& f) {
        detail::prepend_key(f.path, key);
        throw;
      }
    }
    if constexpr (detail::IsOptional<T>::value) return std::nullopt;
    else detail::fail_missing(key);
  } catch (detail::ReadFailure& f) {
    throw CodecError(f.message, f.path);
  }
}

template <Codable T>
Json to_json(const T& value) {
  return Codec<T>::write(value);
}

// write_pretty(to_json(value)), byte for byte, without the document in between.
template <Codable T>
std::string write_pretty_record(const T& value) {
  std::string out;
  TextWriter writer(out, 2);
  Codec<T>::write_text(value, writer);
  return out;
}

// parse_json_text, then from_json: the reference reader, kept for texts the fast one leaves.
template <Codable T>
T read_record_document(std::string_view text) {
  return from_json<T>(parse_json_text(text));
}

// The fast reader alone: the record, or none when the text is left to the document reader.
// Whatever it reads is what read_record_document reads from the same text; its checks include
// that every byte of the text is UTF-8.
template <Codable T>
std::optional<T> try_read_record_text(std::string_view text) {
  try {
    detail::TextReader reader(text);
    std::optional<T> out(std::in_place);
    Codec<T>::read_text(reader, *out);
    reader.finish();
    return out;
  } catch (const detail::LeaveToDocument&) {
  } catch (const detail::ReadFailure&) {
  }
  return std::nullopt;
}

// The reader of stored files: what from_json(parse_json_text(text)) answers, value for value,
// or the same CodecError. The text is read straight into the record; only a text that the fast
// reader leaves (a damaged file, a rare form) goes through the document.
template <Codable T>
T read_record_text(std::string_view text) {
  if (std::optional<T> read = try_read_record_text<T>(text)) return std::move(*read);
  return read_record_document<T>(text);
}


}  // namespace mivo
