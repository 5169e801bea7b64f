// libFuzzer target for the stored-file reader and the record codec: any bytes are read as JSON
// text, then as each kind of stored record; whatever reads is written back and must read again
// to the same JSON. The fast stored-file reader must answer exactly what the document reader
// answers. Run it with: scripts/dev fuzz codec

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mivo/model/json.hpp"
#include "mivo/model/records.hpp"

namespace {

template <class T>
void round_trip(const mivo::Json& value) {
  T record;
  try {
    record = mivo::from_json<T>(value);
  } catch (const mivo::CodecError&) {
    return;
  }
  mivo::Json written;
  std::string text;
  try {
    written = mivo::to_json(record);
    text = mivo::write_compact(written);
  } catch (const mivo::AppError&) {
    return;  // text that is not UTF-8 cannot be written
  }
  // What was written reads back as the same record and so writes the same text again.
  const T again = mivo::read_record_text<T>(text);
  if (mivo::write_compact(mivo::to_json(again)) != text) std::abort();
}

// The fast stored-file reader against the document reader: the same record or the same error.
template <class T>
void same_as_document(std::string_view text) {
  std::string fast;
  std::string reference;
  try {
    fast = "ok:" + mivo::write_compact(mivo::to_json(mivo::read_record_text<T>(text)));
  } catch (const mivo::CodecError& e) {
    fast = std::string("error:") + e.what();
  } catch (const mivo::AppError&) {
    fast = "unwritable";
  }
  try {
    reference = "ok:" + mivo::write_compact(mivo::to_json(mivo::read_record_document<T>(text)));
  } catch (const mivo::CodecError& e) {
    reference = std::string("error:") + e.what();
  } catch (const mivo::AppError&) {
    reference = "unwritable";
  }
  if (fast != reference) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  same_as_document<mivo::WorkspaceIndex>(text);
  same_as_document<mivo::TaskCache>(text);
  same_as_document<mivo::SessionState>(text);
  same_as_document<mivo::WorkspaceConfig>(text);
  mivo::Json value;
  try {
    value = mivo::parse_json_text(text);
  } catch (const mivo::CodecError&) {
    return 0;
  }
  try {
    const std::string compact = mivo::write_compact(value);
    if (mivo::parse_json_text(compact) != value) std::abort();
    (void)mivo::write_pretty(value);
  } catch (const mivo::AppError&) {
  }
  round_trip<mivo::WorkspaceConfig>(value);
  round_trip<mivo::AppSettings>(value);
  round_trip<mivo::WorkspaceIndex>(value);
  round_trip<mivo::TaskCache>(value);
  round_trip<mivo::RecentList>(value);
  round_trip<mivo::SessionState>(value);
  round_trip<mivo::TaskUpdate>(value);
  round_trip<mivo::LspRenameQuery>(value);
  round_trip<mivo::MetadataVersion>(value);
  return 0;
}
