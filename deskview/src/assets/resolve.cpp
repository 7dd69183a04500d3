// The request-path resolution shared by the local app origin and a program's handler of its
// bundled files, and the Content-Security-Policy header value of pages served under a configured
// policy.
#include <algorithm>
#include <random>

#include "deskview/assets.h"
#include "deskview/hex.h"
#include "deskview/percent_decode.h"
#include "deskview/utf8.h"

namespace deskview {
namespace {

// "/" followed by the path's folder components; "\" separates too, empty and "." components go.
std::string table_key(std::string_view path) {
  // Builds "/" followed by the non-empty, non-"." components joined with "/", so "a//./b\c"
  // becomes "/a/b/c" and an empty path becomes "/" alone.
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
      // Moving start past each separator lets two adjacent separators yield an empty component,
      // which the check above drops.
      start = i + 1;
    }
  }
  return key;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits on ';' into directives and on single spaces into words; the first word is the name and
// the rest are its sources, so "default-src 'self'; img-src *" yields two directives.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  std::size_t start = 0;
  // The "<=" still runs one pass when the policy ends in ';' or is empty; that pass finds no name
  // and adds nothing.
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

// Appends to the first directive called name, or to a new one added at the end; nothing changes
// when added is empty.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& added) {
  if (added.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back(Directive{std::string(name), {}});
    it = directives.end() - 1;
  }
  // Puts 'self' ahead of the added sources, unless it is already there, and never adds it twice.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), added.begin(), added.end());
}

// Four draws from std::random_device, each passed to lower_hex with 8, joined into one string.
std::string fresh_nonce() {
  std::random_device device;
  std::string nonce;
  for (int i = 0; i < 4; ++i) nonce += lower_hex(device(), 8);
  return nonce;
}

// Replaces every occurrence of `token` in `bytes` with its own fresh nonce and returns the
// "'nonce-...'" sources for the policy.
std::vector<std::string> replace_nonce_tokens(std::vector<std::uint8_t>& bytes,
                                              std::string_view token) {
  // Without a match the bytes are left as they are and no copy is made.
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
    // Each occurrence gets its own nonce, so two tokens in one page produce two different
    // 'nonce-...' sources.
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
  // Script tokens are replaced before style tokens, and the page's bytes change in place. The
  // hashes below are added after the nonces.
  std::vector<std::string> script = replace_nonce_tokens(bytes, kScriptNonceToken);
  std::vector<std::string> style = replace_nonce_tokens(bytes, kStyleNonceToken);
  for (const CspSourceHash& hash : page_csp_hashes(assets, key)) {
    (hash.kind == CspSourceHash::Kind::script ? script : style).emplace_back(hash.text);
  }
  add_sources(directives, "script-src", script);
  add_sources(directives, "style-src", style);

  // Directives keep their parsed order and are joined with "; ". A directive with no sources is
  // written as its name alone.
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
  // Only one trailing "/" is removed, and it is removed before percent-decoding, so an encoded
  // slash at the end stays.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string request = to_valid_utf8(percent_decode(path));
  if (request.empty()) {
    request = "index.html";
  } else if (request.front() == '/') {
    request.erase(0, 1);
  }

  // Tried in order, so "docs" looks up "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html". The last key means any path without a match falls back to the root page.
  const std::string candidates[] = {table_key(request), table_key(request + ".html"),
                                    table_key(request + "/index.html"), table_key("index.html")};
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> bytes = lookup_asset(assets, key);
    if (!bytes) continue;
    ResolvedAsset asset;
    asset.bytes = std::move(*bytes);
    // Only keys ending in ".html" get a policy, and that includes the root fallback.
    if (csp_policy && key.ends_with(".html")) {
      asset.csp = page_policy(assets, key, *csp_policy, asset.bytes);
    }
    // The type is taken from the request path and from the bytes after the nonce rewrite, not from
    // the key that matched.
    asset.mime_type = std::string(mime_type_for(asset.bytes, request));
    return asset;
  }
  return std::nullopt;
}

}  // namespace deskview
