#pragma once
// Pages served under a content security policy are stored in the form an HTML parser gives them
// back, so that the hashes of their inline scripts match what a browser hashes.
#include <string>
#include <string_view>
#include <vector>

namespace deskview::asset_pack {

struct HtmlForm {
  std::string html;                         // the document re-serialised
  std::vector<std::string> inline_scripts;  // text of each non-empty inline script, in order
};

HtmlForm reserialize_html(std::string_view source);

}  // namespace deskview::asset_pack
