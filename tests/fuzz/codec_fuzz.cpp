// libFuzzer target for the stored-file reader and the record codec: any bytes are read as JSON
// text, then as each kind of stored record; whatever reads is written back and must read again
// to the same JSON. Run it with: scripts/dev fuzz codec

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
