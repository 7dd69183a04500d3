/*
 * Tells whether a URL is one of the two local app origins, refusing any with credentials or a
 * port.
 */
#include "deskview/origin.h"

#include "deskview/url.h"

namespace deskview {

bool is_local_origin_url(const Url& url) {
  if (!url.username.empty() || url.password || url.port || !url.host) return false;
  return (url.scheme == kCustomScheme && *url.host == kCustomSchemeHost) ||
         (url.scheme == "https" && *url.host == kLocalAppHost);
}

}  // namespace deskview
