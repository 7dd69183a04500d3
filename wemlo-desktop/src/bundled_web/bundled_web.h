#pragma once
// The bundled web, the web application answered from memory under its real HTTPS origin: a request
// filter on the main window's webview answers the files of asset-manifest.json, and everything
// else (API, sockets, uploads, maps, unknown files) goes to the network.
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include <deskview/app.h>
#include <deskview/assets.h>
#include <deskview/error.h>
#include <deskview/webview.h>
#include <deskview/window.h>

namespace wemlo::desktop {

// Request path (as the URL parser serialises it) -> asset key (the file's path without "/").
using AssetManifest = std::unordered_map<std::string, std::string>;

// Exactly a JSON object whose members are all strings; otherwise the parser's error text.
deskview::Result<AssetManifest> parse_asset_manifest(std::string_view text);

// Paths under these prefixes belong to the application's services, not to the bundled web.
bool is_network_path(std::string_view path);

// The header block of an answered request, each line ended by CR LF.
std::string bundled_response_headers(std::string_view mime_type);

struct BundledWebState {
  const deskview::EmbeddedAssets* assets = nullptr;
  AssetManifest manifest;
};

// The request handler: answers a GET of a bundled-web path on the connected origin (no credentials,
// no port) from memory; every other request is left to the network by returning success without
// a response. A failing engine call answers its error.
deskview::Result<void> serve_bundled_asset(const BundledWebState& state, deskview::WebResourceRequestedArgs& args);

// The packaged manifest of `assets`; a fatal report when it is missing or not a JSON object of
// strings.
AssetManifest read_bundled_manifest(const deskview::EmbeddedAssets* assets);

// Installs the filter and handler on the main window's webview and navigates it to the connected
// origin. Failures here go to standard error and leave the window where it is.
void register_asset_interception(deskview::NativeWebview& webview, BundledWebState state);

// Reads the packaged manifest (a fatal report when it is missing or invalid) and has the framework
// run register_asset_interception with the window's webview.
deskview::Result<void> install_bundled_web(deskview::Window& main_window);

}  // namespace wemlo::desktop
