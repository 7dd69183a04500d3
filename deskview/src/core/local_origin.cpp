// The local app origin: the program's asset table on deskview://localhost/ and
// https://deskview.localhost/.
#include "app_shared.h"
#include "deskview/assets.h"

namespace deskview {

WebResourceResponse local_origin_response(const EmbeddedConfig& config, const Url& url) {
  WebResourceResponse response;
  std::optional<ResolvedAsset> asset;
  if (config.assets) asset = resolve_asset(*config.assets, url.path, config.content_security_policy);
  if (!asset) {
    response.status = 500;
    response.reason = "Internal Server Error";
    return response;
  }
  response.headers = "Content-Type: " + asset->mime_type + "\r\n";
  // Pages of the two origin forms, and the IPC endpoints, load each other's files.
  response.headers += "Access-Control-Allow-Origin: *\r\n";
  if (asset->csp) response.headers += "Content-Security-Policy: " + *asset->csp + "\r\n";
  response.body = std::move(asset->bytes);
  return response;
}

}  // namespace deskview
