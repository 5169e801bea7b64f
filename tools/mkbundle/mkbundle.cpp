// mkbundle: packs the page's build output into the desktop binary.
//
//   mkbundle <dist_dir> <icon_png> <out_dir>
//
// Writes into <out_dir>:
//   bundle.bin        every file of <dist_dir> compressed with Brotli, one blob
//                     after the other, then the icon PNG as it is;
//   bundle.S          places bundle.bin in .rodata between two symbols;
//   bundle_index.cpp  the table of files (path, offset, compressed size,
//                     uncompressed size), the icon's place and the digests of
//                     the scripts ("'sha256-<base64>'").
// Files are taken in byte order of their paths, so the output only depends on
// the input.

#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Record {
  std::string path;  // "/assets/x.js"
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t uncompressed_size = 0;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return data;
}

void write_file(const fs::path& file, const std::string& data) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string brotli_compress(const std::string& input, const std::string& name) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
  if (out.empty()) out.resize(input.size() + 1024);  // only for absurdly large inputs
  std::size_t out_size = out.size();
  const bool ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, input.size(),
                                        reinterpret_cast<const std::uint8_t*>(input.data()), &out_size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) throw std::runtime_error("compression failed for " + name);
  out.resize(out_size);
  return out;
}

std::string script_digest(const std::string& content) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(content.data()), static_cast<gssize>(content.size()));
  guint8 digest[32];
  gsize digest_len = sizeof digest;
  g_checksum_get_digest(checksum, digest, &digest_len);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, digest_len);
  std::string entry = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return entry;
}

bool is_script(const std::string& path) {
  auto ends_with = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  return ends_with(".js") || ends_with(".mjs");
}

// A C++ string literal for arbitrary bytes. Octal escapes always take three
// digits, so no following character can be swallowed by an escape.
std::string cpp_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {  // '?' avoids trigraph warnings
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// A string for the assembler's .incbin directive.
std::string asm_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::vector<fs::path> collect_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::string web_path(const fs::path& root, const fs::path& file) {
  return "/" + file.lexically_relative(root).generic_string();
}

int run(const fs::path& dist, const fs::path& icon, const fs::path& out_dir) {
  if (!fs::is_directory(dist)) throw std::runtime_error("not a directory: " + dist.string());
  fs::create_directories(out_dir);

  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& file : collect_files(dist)) files.emplace_back(web_path(dist, file), file);
  std::sort(files.begin(), files.end());
  if (files.empty()) throw std::runtime_error("no files in " + dist.string());

  std::string blob;
  std::vector<Record> records;
  std::vector<std::string> digests;
  for (const auto& [path, file] : files) {
    const std::string content = read_file(file);
    const std::string compressed = brotli_compress(content, path);
    records.push_back({path, blob.size(), compressed.size(), content.size()});
    blob += compressed;
    if (is_script(path)) digests.push_back(script_digest(content));
  }
  const std::string icon_png = read_file(icon);
  const std::size_t icon_offset = blob.size();
  blob += icon_png;

  const fs::path bin_path = fs::absolute(out_dir / "bundle.bin");
  write_file(bin_path, blob);

  std::ostringstream as;
  as << "/* Generated by mkbundle. */\n"
     << "\t.section .rodata\n"
     << "\t.balign 16\n"
     << "\t.globl mivo_assets_blob_begin\n"
     << "\t.hidden mivo_assets_blob_begin\n"
     << "\t.type mivo_assets_blob_begin, @object\n"
     << "mivo_assets_blob_begin:\n"
     << "\t.incbin " << asm_string(bin_path.string()) << "\n"
     << "\t.globl mivo_assets_blob_end\n"
     << "\t.hidden mivo_assets_blob_end\n"
     << "mivo_assets_blob_end:\n"
     << "\t.section .note.GNU-stack,\"\",@progbits\n";
  write_file(out_dir / "bundle.S", as.str());

  std::ostringstream cpp;
  cpp << "// Generated by mkbundle. Do not edit.\n"
      << "#include \"bundle_index.hpp\"\n\n"
      << "#include <array>\n\n"
      << "extern \"C\" const unsigned char mivo_assets_blob_begin[];\n"
      << "\n"
      << "namespace mivo::assets::detail {\n"
      << "namespace {\n\n"
      << "using namespace std::string_view_literals;\n\n"
      << "constexpr std::array<Record, " << records.size() << "> kRecords{{\n";
  for (const auto& r : records) {
    cpp << "    {" << cpp_literal(r.path) << "sv, " << r.offset << "u, " << r.size << "u, " << r.uncompressed_size
        << "u},\n";
  }
  cpp << "}};\n\n"
      << "constexpr std::array<std::string_view, " << digests.size() << "> kScriptDigests{{\n";
  for (const auto& d : digests) cpp << "    " << cpp_literal(d) << "sv,\n";
  cpp << "}};\n\n"
      << "}  // namespace\n\n"
      << "std::span<const Record> records() { return kRecords; }\n"
      << "std::span<const std::string_view> script_digests() { return kScriptDigests; }\n"
      << "std::string_view blob() {\n"
      << "  return {reinterpret_cast<const char*>(mivo_assets_blob_begin), " << blob.size() << "u};\n"
      << "}\n"
      << "Range icon() { return {" << icon_offset << "u, " << icon_png.size() << "u}; }\n\n"
      << "}  // namespace mivo::assets::detail\n";
  write_file(out_dir / "bundle_index.cpp", cpp.str());

  std::cout << "mkbundle: " << records.size() << " files, " << digests.size() << " scripts, " << blob.size()
            << " bytes\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mkbundle <dist_dir> <icon_png> <out_dir>\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "mkbundle: " << e.what() << "\n";
    return 1;
  }
}
