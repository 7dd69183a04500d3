// asset-pack: turns a front-end folder into the generated C++ source of an EmbeddedAssets table.
//
//   asset-pack --dir <folder> --function <c++ name> --cpp <out.cpp> --header <out.h>
//              --blob <out.bin> [--depfile <out.d>] [--csp] [--quality 0..11] [--jobs n]
//
// The compressed streams go into the blob, which the generated source pulls in with the
// assembler's .incbin: a table of tens of megabytes then compiles as fast as a small one.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "deskview/assets.h"
#include "asset_names.h"
#include "html_form.h"
#include "perfect_hash.h"
#include "deskview/base64.h"
#include "deskview/hex.h"

namespace fs = std::filesystem;
using deskview::asset_pack::build_perfect_hash;
using deskview::asset_pack::PerfectHashLayout;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset-pack: " << message << '\n';
  std::exit(1);
}

struct Options {
  fs::path dir, cpp, header, blob, depfile;
  std::string function;
  bool csp = false;
  int quality = BROTLI_MAX_QUALITY;
  unsigned jobs = 0;
};

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--dir") o.dir = value();
    else if (arg == "--cpp") o.cpp = value();
    else if (arg == "--header") o.header = value();
    else if (arg == "--blob") o.blob = value();
    else if (arg == "--depfile") o.depfile = value();
    else if (arg == "--function") o.function = value();
    else if (arg == "--csp") o.csp = true;
    else if (arg == "--quality") o.quality = std::stoi(value());
    else if (arg == "--jobs") o.jobs = static_cast<unsigned>(std::stoul(value()));
    else fail("unknown argument " + arg);
  }
  if (o.dir.empty() || o.cpp.empty() || o.header.empty() || o.blob.empty() || o.function.empty()) {
    fail("usage: asset-pack --dir D --function NAME --cpp F --header F --blob F [--depfile F] "
         "[--csp] [--quality Q] [--jobs N]");
  }
  if (o.quality < BROTLI_MIN_QUALITY || o.quality > BROTLI_MAX_QUALITY) fail("quality out of range");
  return o;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr)) fail("SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string hex(std::string_view bytes) {
  return deskview::lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// "'sha256-" + base64 of the digest + "'": how a policy names one script by its content.
std::string csp_hash_source(std::string_view text) {
  const std::string digest = sha256(text);
  return "'sha256-" +
         deskview::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size())) + "'";
}

// Browsers hash scripts after turning CR LF and lone CR into LF; the stored bytes stay as they are.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string compress(std::string_view input, int quality) {
  BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) fail("cannot create a Brotli encoder");
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 22);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_SIZE_HINT,
                            static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), 1u << 30)));
  std::string out;
  std::size_t avail_in = input.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(input.data());
  std::uint8_t buffer[65536];
  for (;;) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    if (!BrotliEncoderCompressStream(state, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      BrotliEncoderDestroyInstance(state);
      fail("Brotli compression failed");
    }
    out.append(reinterpret_cast<const char*>(buffer), next_out - buffer);
    if (BrotliEncoderIsFinished(state)) break;
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

struct File {
  std::string key;  // "/" + path relative to the folder, "/" between folders
  std::size_t stream = 0;
};

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

// A C++ string literal of arbitrary bytes; octal escapes never run into the next character.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string string_view_expr(std::string_view bytes) {
  return "std::string_view(" + cpp_literal(bytes) + ", " + std::to_string(bytes.size()) + ")";
}

// Assembler strings take the same backslash escapes for the characters that matter here.
std::string asm_path_literal(const std::string& path) {
  std::string out = "\\\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += "\\\\\\";
    out.push_back(c);
  }
  out += "\\\"";
  return out;
}

std::string depfile_escape(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '#' || c == '\\') out.push_back('\\');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out;
}

struct QualifiedName {
  std::vector<std::string> namespaces;
  std::string name;
};

QualifiedName split_name(const std::string& function) {
  QualifiedName q;
  std::string rest = function;
  for (std::size_t pos; (pos = rest.find("::")) != std::string::npos;) {
    q.namespaces.push_back(rest.substr(0, pos));
    rest = rest.substr(pos + 2);
  }
  q.name = rest;
  auto valid = [](const std::string& id) {
    if (id.empty() || std::isdigit(static_cast<unsigned char>(id[0]))) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
  };
  if (!valid(q.name) || !std::all_of(q.namespaces.begin(), q.namespaces.end(), valid)) {
    fail("not a C++ function name: " + function);
  }
  return q;
}

std::string open_namespaces(const QualifiedName& q) {
  std::string out;
  for (const std::string& ns : q.namespaces) out += "namespace " + ns + " {\n";
  return out;
}

std::string close_namespaces(const QualifiedName& q) {
  std::string out;
  for (std::size_t i = q.namespaces.size(); i-- > 0;) out += "}  // namespace " + q.namespaces[i] + "\n";
  return out;
}

std::string pairs_expr(const std::string& name, const PerfectHashLayout& layout, std::string& defs) {
  if (layout.pairs.empty()) return "{}";
  defs += "constexpr deskview::DisplacementPair " + name + "[] = {";
  for (std::size_t i = 0; i < layout.pairs.size(); ++i) {
    defs += (i % 6 == 0 ? "\n    " : " ");
    defs += "{" + std::to_string(layout.pairs[i].d1) + "u, " + std::to_string(layout.pairs[i].d2) + "u},";
  }
  defs += "\n};\n";
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_args(argc, argv);
  const QualifiedName qualified = split_name(options.function);

  // Files are named by their place in the folder, in key order, so that the same files always
  // give the same output; nothing from outside the folder is ever read.
  const auto listing = deskview::asset_pack::list_front_end_files(options.dir);
  if (!listing) fail(listing.error().message);

  std::vector<File> files;
  std::vector<std::string> contents;  // distinct contents, by first appearance
  std::map<std::string, std::size_t, std::less<>> content_index;
  std::vector<std::pair<std::string, std::string>> script_hashes;  // (key, hash)
  std::vector<Page> pages;
  for (const deskview::asset_pack::FolderFile& file : listing->files) {
    const std::string& key = file.key;
    std::string bytes = read_file(file.source);
    if (key.ends_with(".js") || key.ends_with(".mjs")) {
      script_hashes.emplace_back(key, csp_hash_source(normalize_newlines(bytes)));
    }
    if (options.csp && key.ends_with(".html")) {
      deskview::asset_pack::HtmlForm form = deskview::asset_pack::reserialize_html(bytes);
      Page page{key, {}};
      for (const std::string& script : form.inline_scripts) page.hashes.push_back(csp_hash_source(script));
      pages.push_back(std::move(page));
      bytes = std::move(form.html);
    }
    auto [it, inserted] = content_index.try_emplace(bytes, contents.size());
    if (inserted) contents.push_back(std::move(bytes));
    files.push_back(File{key, it->second});
  }

  // Compressing at the highest quality is the slow part of the build; spread it over threads.
  std::vector<std::string> streams(contents.size());
  {
    unsigned jobs = options.jobs ? options.jobs : std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < contents.size();) streams[i] = compress(contents[i], options.quality);
      });
    }
    for (std::thread& t : workers) t.join();
  }

  std::string blob;
  std::vector<std::size_t> offsets;
  for (const std::string& s : streams) {
    offsets.push_back(blob.size());
    blob += s;
  }

  std::vector<std::string> file_keys;
  for (const File& f : files) file_keys.push_back(f.key);
  const auto file_layout = build_perfect_hash(file_keys);
  if (!file_layout) fail("no perfect hash found for the files");
  std::vector<std::string> page_keys;
  for (const Page& p : pages) page_keys.push_back(p.key);
  const auto page_layout = build_perfect_hash(page_keys);
  if (!page_layout) fail("no perfect hash found for the pages");

  // Generated source.
  std::string symbol = "deskview_asset_blob";
  for (const std::string& ns : qualified.namespaces) symbol += "_" + ns;
  symbol += "_" + qualified.name;

  std::string cpp;
  cpp += "// Generated by asset-pack from " + options.dir.filename().string() + "; do not edit.\n";
  cpp += "// Blob SHA-256: " + hex(sha256(blob)) + "\n";
  cpp += "#include <cstdint>\n#include <span>\n#include <string_view>\n\n";
  cpp += "#include \"" + options.header.filename().string() + "\"\n\n";
  if (!blob.empty()) {
    const std::string blob_path = fs::absolute(options.blob).string();
    // The blob goes into a read-only section of its own: ELF on Linux, COFF for Windows.
    cpp += "#if defined(_WIN32)\n";
    // COFF has no section stack: the blob's section is left for .text, where the compiler's
    // own output begins.
    cpp += "asm(\".section .rdata$" + symbol + ",\\\"dr\\\"\\n\"\n";
    cpp += "    \".balign 16\\n\"\n";
    cpp += "    \".globl " + symbol + "\\n\"\n";
    cpp += "    \"" + symbol + ":\\n\"\n";
    cpp += "    \".incbin " + asm_path_literal(blob_path) + "\\n\"\n";
    cpp += "    \".text\\n\");\n";
    cpp += "extern \"C\" const std::uint8_t " + symbol + "[" + std::to_string(blob.size()) + "];\n";
    cpp += "#else\n";
    cpp += "asm(\".pushsection .rodata." + symbol + ",\\\"a\\\"\\n\"\n";
    cpp += "    \".balign 16\\n\"\n";
    cpp += "    \".globl " + symbol + "\\n\"\n";
    cpp += "    \".hidden " + symbol + "\\n\"\n";
    cpp += "    \".type " + symbol + ", %object\\n\"\n";
    cpp += "    \"" + symbol + ":\\n\"\n";
    cpp += "    \".incbin " + asm_path_literal(blob_path) + "\\n\"\n";
    cpp += "    \".size " + symbol + ", .-" + symbol + "\\n\"\n";
    cpp += "    \".popsection\\n\");\n";
    cpp += "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " + symbol + "[" +
           std::to_string(blob.size()) + "];\n";
    cpp += "#endif\n\n";
  }
  cpp += "namespace {\n\n";
  std::string defs;
  const std::string file_pairs = pairs_expr("kFilePairs", *file_layout, defs);
  const std::string page_pairs = pairs_expr("kPagePairs", *page_layout, defs);
  cpp += defs;

  std::string file_entries = "{}";
  if (!files.empty()) {
    std::vector<const File*> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[file_layout->slot_of[i]] = &files[i];
    cpp += "constinit const deskview::AssetEntry kFiles[] = {\n";
    for (const File* f : by_slot) {
      cpp += "    {" + string_view_expr(f->key) + ", std::span<const std::uint8_t>(" + symbol + " + " +
             std::to_string(offsets[f->stream]) + ", " + std::to_string(streams[f->stream].size()) + "), " +
             std::to_string(contents[f->stream].size()) + "},\n";
    }
    cpp += "};\n";
    file_entries = "kFiles";
  }

  std::string global = "{}";
  if (!script_hashes.empty()) {
    cpp += "constexpr deskview::CspSourceHash kGlobalHashes[] = {\n";
    for (const auto& [key, hash] : script_hashes) {
      cpp += "    {deskview::CspSourceHash::Kind::script, " + cpp_literal(hash) + "},  // " + cpp_literal(key) + "\n";
    }
    cpp += "};\n";
    global = "kGlobalHashes";
  }

  std::string page_entries = "{}";
  if (!pages.empty()) {
    std::vector<std::size_t> by_slot(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) by_slot[page_layout->slot_of[i]] = i;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (pages[i].hashes.empty()) continue;
      cpp += "constexpr deskview::CspSourceHash kPage" + std::to_string(i) + "[] = {\n";
      for (const std::string& hash : pages[i].hashes) {
        cpp += "    {deskview::CspSourceHash::Kind::script, " + cpp_literal(hash) + "},\n";
      }
      cpp += "};\n";
    }
    cpp += "constinit const deskview::PageCspEntry kPages[] = {\n";
    for (std::size_t i : by_slot) {
      const std::string list = pages[i].hashes.empty() ? "{}" : "kPage" + std::to_string(i);
      cpp += "    {" + string_view_expr(pages[i].key) + ", " + list + "},\n";
    }
    cpp += "};\n";
    page_entries = "kPages";
  }

  cpp += "\nconstinit const deskview::EmbeddedAssets kAssets{\n";
  cpp += "    {" + file_pairs + ", " + file_entries + ", " + std::to_string(file_layout->key) + "ULL},\n";
  cpp += "    " + global + ",\n";
  cpp += "    {" + page_pairs + ", " + page_entries + ", " + std::to_string(page_layout->key) + "ULL},\n";
  cpp += "};\n\n}  // namespace\n\n";
  cpp += open_namespaces(qualified);
  cpp += "const deskview::EmbeddedAssets& " + qualified.name + "() { return kAssets; }\n";
  cpp += close_namespaces(qualified);

  std::string header = "// Generated by asset-pack; do not edit.\n#pragma once\n#include \"deskview/assets.h\"\n\n";
  header += open_namespaces(qualified);
  header += "// The embedded asset table built from " + options.dir.filename().string() + ".\n";
  header += "const deskview::EmbeddedAssets& " + qualified.name + "();\n";
  header += close_namespaces(qualified);

  write_file(options.blob, blob);
  write_file(options.header, header);
  write_file(options.cpp, cpp);

  if (!options.depfile.empty()) {
    // Folders are listed too: adding or removing a file changes its folder's time stamp.
    std::string dep = depfile_escape(fs::absolute(options.cpp).string()) + ":";
    for (const fs::path& folder : listing->folders) dep += " \\\n  " + depfile_escape(folder.string());
    for (const auto& file : listing->files) dep += " \\\n  " + depfile_escape(file.source.string());
    dep += "\n";
    write_file(options.depfile, dep);
  }
  return 0;
}
