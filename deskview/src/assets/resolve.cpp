// The request-path resolution shared by the local app origin and the packaged-content handler,
// and the Content-Security-Policy header value of pages served under a configured policy.
#include <algorithm>
#include <random>

#include "deskview/assets.h"

namespace deskview {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Invalid UTF-8 becomes U+FFFD, one per maximal ill-formed subpart, as browsers decode it.
std::string to_valid_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int needed = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      needed = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      needed = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int seen = 0;
    while (seen < needed && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

// "/" followed by the path's folder components; "\" separates too, empty and "." components go.
std::string table_key(std::string_view path) {
  std::string key = "/";
  bool first = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      const std::string_view component = path.substr(start, i - start);
      if (!component.empty() && component != ".") {
        if (!first) key.push_back('/');
        key.append(component);
        first = false;
      }
      start = i + 1;
    }
  }
  return key;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view text = policy.substr(start, end - start);
    Directive directive;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t next = text.find(' ', pos);
      if (next == std::string_view::npos) next = text.size();
      if (next > pos) {
        std::string word(text.substr(pos, next - pos));
        if (directive.name.empty()) {
          directive.name = std::move(word);
        } else {
          directive.sources.push_back(std::move(word));
        }
      }
      pos = next + 1;
    }
    if (!directive.name.empty()) directives.push_back(std::move(directive));
    start = end + 1;
  }
  return directives;
}

void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& added) {
  if (added.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = directives.end() - 1;
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), added.begin(), added.end());
}

std::string fresh_nonce() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string nonce;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = device();
    for (int j = 0; j < 8; ++j) {
      nonce.push_back(kHex[word & 0xF]);
      word >>= 4;
    }
  }
  return nonce;
}

// Replaces every occurrence of `token` in `bytes` with its own fresh nonce and returns the
// "'nonce-...'" sources for the policy.
std::vector<std::string> replace_nonce_tokens(std::vector<std::uint8_t>& bytes,
                                              std::string_view token) {
  std::vector<std::string> sources;
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (view.find(token) == std::string_view::npos) return sources;
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = view.find(token, pos);
    const std::size_t end = hit == std::string_view::npos ? view.size() : hit;
    out.insert(out.end(), bytes.begin() + pos, bytes.begin() + end);
    if (hit == std::string_view::npos) break;
    const std::string nonce = fresh_nonce();
    out.insert(out.end(), nonce.begin(), nonce.end());
    sources.push_back("'nonce-" + nonce + "'");
    pos = hit + token.size();
  }
  bytes = std::move(out);
  return sources;
}

std::string page_policy(const EmbeddedAssets& assets, std::string_view key, std::string_view policy,
                        std::vector<std::uint8_t>& bytes) {
  std::vector<Directive> directives = parse_policy(policy);
  std::vector<std::string> script = replace_nonce_tokens(bytes, kScriptNonceToken);
  std::vector<std::string> style = replace_nonce_tokens(bytes, kStyleNonceToken);
  for (const CspSourceHash& hash : page_csp_hashes(assets, key)) {
    (hash.kind == CspSourceHash::Kind::script ? script : style).emplace_back(hash.text);
  }
  add_sources(directives, "script-src", script);
  add_sources(directives, "style-src", style);

  std::string header;
  for (const Directive& directive : directives) {
    if (!header.empty()) header += "; ";
    header += directive.name;
    for (const std::string& source : directive.sources) {
      header += ' ';
      header += source;
    }
  }
  return header;
}

}  // namespace

std::optional<ResolvedAsset> resolve_asset(const EmbeddedAssets& assets, std::string_view path,
                                           const std::optional<std::string>& csp_policy) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string request = to_valid_utf8(percent_decode(path));
  if (request.empty()) {
    request = "index.html";
  } else if (request.front() == '/') {
    request.erase(0, 1);
  }

  const std::string candidates[] = {table_key(request), table_key(request + ".html"),
                                    table_key(request + "/index.html"), table_key("index.html")};
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = lookup_asset(assets, key);
    if (!bytes) continue;
    ResolvedAsset asset;
    asset.bytes = std::move(*bytes);
    if (csp_policy && key.ends_with(".html")) {
      asset.csp = page_policy(assets, key, *csp_policy, asset.bytes);
    }
    asset.mime_type = std::string(mime_type_for(asset.bytes, request));
    return asset;
  }
  return std::nullopt;
}

}  // namespace deskview
