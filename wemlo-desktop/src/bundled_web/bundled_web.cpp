/*
 * Serves the bundled web application from embedded assets in answer to the webview's resource
 * requests for the connected origin. install_bundled_web reads asset-manifest.json, which maps
 * request paths to asset keys. register_asset_interception then installs a filter and a handler
 * that share this state, before the first navigation. serve_bundled_asset answers only an https
 * GET to the connected host whose path is a manifest key and not a network path. Any other request
 * is left without a response, and an error comes back only when the URI or method cannot be read
 * or setting the response fails.
 */
#include "bundled_web/bundled_web.h"

#include <array>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include <deskview/url.h>

#include "main/app_origin.h"
#include "main/build_settings.h"
#include "main/texts.h"

namespace wemlo::desktop {
namespace {

// Requests under these prefixes are always left to the network, even if the manifest lists them.
constexpr std::array<std::string_view, 5> kNetworkPrefixes = {"/api", "/ws", "/uploads", "/map-next", "/map-spb"};
constexpr std::string_view kManifestKey = "asset-manifest.json";
constexpr std::string_view kContentSecurityPolicy =
    "object-src 'none'; base-uri 'self'; frame-ancestors 'self'; form-action 'self'";

}  // namespace

// Needs a JSON object whose members are all strings. The error is the parser's text, or the name
// of the first member that is not a string. Example: {"/a": "b"} maps the path "/a" to the asset
// key "b".
deskview::Result<AssetManifest> parse_asset_manifest(std::string_view text) {
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);  // strict: nothing but white space after the value
  } catch (const nlohmann::json::exception& e) {
    return deskview::make_error(std::string(e.what()));
  }
  if (!document.is_object()) return deskview::make_error("the manifest is not a JSON object");
  AssetManifest manifest;
  manifest.reserve(document.size());
  for (auto& [name, value] : document.items()) {
    if (!value.is_string()) return deskview::make_error("the member \"" + name + "\" is not a string");
    manifest.emplace(name, value.get<std::string>());
  }
  return manifest;
}

// A prefix matches only as a whole segment: "/api" and "/api/x" match, but "/apis" does not.
bool is_network_path(std::string_view path) {
  for (std::string_view prefix : kNetworkPrefixes) {
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) return true;
  }
  return false;
}

// Each header line ends in CRLF. no-store forbids caching the response, and nosniff tells the
// browser not to guess a content type other than the asset's own.
std::string bundled_response_headers(std::string_view mime_type) {
  std::string headers;
  headers.append("Content-Type: ").append(mime_type).append("\r\n");
  headers.append("Cache-Control: no-store\r\n");
  headers.append("X-Content-Type-Options: nosniff\r\n");
  headers.append("X-Wemlo-Desktop-Asset: bundled\r\n");
  headers.append("Content-Security-Policy: ").append(kContentSecurityPolicy).append("\r\n");
  return headers;
}

// Checks run from cheap to costly: the method is read only once the path is found in the manifest,
// and the asset is resolved only for a GET.
deskview::Result<void> serve_bundled_asset(const BundledWebState& state, deskview::WebResourceRequestedArgs& args) {
  auto uri = args.uri();
  if (!uri) return std::unexpected(uri.error());
  auto url = deskview::parse_url(*uri);
  if (!url) return {};
  // The parser has lower-cased the host and dropped an explicit default port.
  if (url->scheme != "https" || !url->host || *url->host != kConnectedHost || !url->username.empty() ||
      url->password || url->port) {
    return {};
  }
  if (is_network_path(url->path)) return {};
  // The lookup uses the exact path string, so "/index.html" and "/index.html/" are different keys.
  auto member = state.manifest.find(url->path);
  if (member == state.manifest.end()) return {};
  auto method = args.method();
  if (!method) return std::unexpected(method.error());
  if (*method != "GET") return {};
  if (state.assets == nullptr) return {};
  auto asset = deskview::resolve_asset(*state.assets, member->second, std::nullopt);
  if (!asset) return {};

  deskview::WebResourceResponse response;
  response.status = 200;
  response.reason = "OK";
  response.headers = bundled_response_headers(asset->mime_type);
  response.body = std::move(asset->bytes);
  return args.set_response(std::move(response));
}

// An error at any of the three steps is written to standard error, and the remaining steps are
// skipped.
void register_asset_interception(deskview::NativeWebview& webview, BundledWebState state) {
  auto report = [](const deskview::Error& error) {
    std::cerr << texts::kBundledStartupFailed << error.display() << '\n' << std::flush;
  };
  if (auto r = webview.add_web_resource_filter(connected_origin_pattern()); !r) return report(r.error());
  // The state moves into a shared_ptr, so every copy of the handler reads the same manifest and
  // assets.
  auto shared = std::make_shared<const BundledWebState>(std::move(state));
  auto handler = [shared](deskview::WebResourceRequestedArgs& args) { return serve_bundled_asset(*shared, args); };
  if (auto r = webview.set_web_resource_handler(handler); !r) return report(r.error());
  // The handler is in place before this navigation, so even the first document of the connected
  // origin comes from memory and the application's shell opens without a network.
  if (auto r = webview.navigate(connected_origin()); !r) return report(r.error());
}

// A missing manifest and an invalid one both go to deskview::fatal with their message.
AssetManifest read_bundled_manifest(const deskview::EmbeddedAssets* assets) {
  std::optional<deskview::ResolvedAsset> file;
  if (assets != nullptr) file = deskview::resolve_asset(*assets, kManifestKey, std::nullopt);
  if (!file) deskview::fatal(texts::kManifestMissing);
  const std::string_view bytes(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
  auto manifest = parse_asset_manifest(bytes);
  if (!manifest) deskview::fatal(std::string(texts::kManifestInvalid) + ": " + manifest.error().message);
  return std::move(*manifest);
}

// The manifest is read, and any failure reported, before the webview is reached.
deskview::Result<void> install_bundled_web(deskview::Window& main_window) {
  deskview::App app = main_window.app();
  const deskview::EmbeddedAssets* assets = app.config().assets;
  BundledWebState state{assets, read_bundled_manifest(assets)};
  return main_window.with_webview(
      [&state](deskview::NativeWebview& webview) { register_asset_interception(webview, std::move(state)); });
}

}  // namespace wemlo::desktop
