// Parses with libgumbo and writes the tree back following the HTML fragment serialisation
// algorithm (doctype, then the document's children).
#include "html_form.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <gumbo.h>

namespace deskview::asset_pack {
namespace {

// Elements in this set get neither children nor an end tag, and the set is consulted only for
// HTML-namespace elements.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA: case GUMBO_TAG_BASE: case GUMBO_TAG_BASEFONT: case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_BR: case GUMBO_TAG_COL: case GUMBO_TAG_EMBED: case GUMBO_TAG_FRAME:
    case GUMBO_TAG_HR: case GUMBO_TAG_IMG: case GUMBO_TAG_INPUT: case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_LINK: case GUMBO_TAG_META: case GUMBO_TAG_PARAM: case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK: case GUMBO_TAG_WBR:
      return true;
    default:
      return false;
  }
}

// Text inside these is written as it is. The parser runs with scripting off, so <noscript>
// content is markup and its text is escaped like any other.
bool is_raw_text(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_STYLE: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_XMP: case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_PLAINTEXT:
      return true;
    default:
      return false;
  }
}

// Lowers ASCII letters only; every other byte, UTF-8 included, is left as it is.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string tag_name(const GumboElement& element) {
  std::string name;
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(element.tag);
  } else {
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    name = lower(std::string_view(piece.data, piece.length));
  }
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG) {
    const GumboStringPiece piece{name.data(), name.size()};
    // gumbo_normalize_svg_tagname gives null when the name needs no camel-case fix, so the lowered
    // name stays in that case.
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) name = adjusted;
  }
  return name;
}

std::string attribute_name(const GumboAttribute& attribute) {
  switch (attribute.attr_namespace) {
    case GUMBO_ATTR_NAMESPACE_XML:
      return std::string("xml:") + attribute.name;
    case GUMBO_ATTR_NAMESPACE_XMLNS:
      // A bare xmlns attribute stays "xmlns" rather than becoming "xmlns:xmlns".
      return std::strcmp(attribute.name, "xmlns") == 0 ? std::string("xmlns")
                                                       : std::string("xmlns:") + attribute.name;
    case GUMBO_ATTR_NAMESPACE_XLINK:
      return std::string("xlink:") + attribute.name;
    default:
      return attribute.name;
  }
}

// Example: "a&b", then U+00A0, then "<" becomes "a&amp;b&nbsp;&lt;". Quotes are escaped only in
// attribute values, which are always written inside double quotes.
void escape(std::string& out, std::string_view text, bool attribute) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"' && attribute) {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
}

// Appends to form while walking the tree once. The parent element is passed down so that text can
// tell whether it sits in raw-text context.
class Writer {
 public:
  HtmlForm form;

  void document(const GumboNode* node) {
    const GumboDocument& doc = node->v.document;
    if (doc.has_doctype) {
      // Only the doctype name is written; public and system identifiers are dropped, giving, say,
      // "<!DOCTYPE html>".
      form.html += "<!DOCTYPE ";
      form.html += doc.name;
      form.html += ">";
    }
    children(doc.children, nullptr);
  }

 private:
  void children(const GumboVector& list, const GumboElement* parent) {
    for (unsigned i = 0; i < list.length; ++i) {
      node(static_cast<const GumboNode*>(list.data[i]), parent);
    }
  }

  void node(const GumboNode* n, const GumboElement* parent) {
    switch (n->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(n->v.element);
        break;
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const std::string_view text = n->v.text.text;
        // Raw-text handling requires an HTML parent, so text of a <style> inside <svg> is still
        // escaped.
        if (parent && parent->tag_namespace == GUMBO_NAMESPACE_HTML && is_raw_text(parent->tag)) {
          form.html += text;
        } else {
          escape(form.html, text, false);
        }
        break;
      }
      case GUMBO_NODE_COMMENT:
        form.html += "<!--";
        // Comment text is written back unchanged.
        form.html += n->v.text.text;
        form.html += "-->";
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }

  void element(const GumboElement& e) {
    const std::string name = tag_name(e);
    form.html += '<';
    form.html += name;
    bool has_src = false;
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string attr_name = attribute_name(*attribute);
      if (attr_name == "src") has_src = true;
      form.html += ' ';
      form.html += attr_name;
      // Every attribute is written with a quoted value, even an empty one, which gives name="".
      form.html += "=\"";
      escape(form.html, attribute->value, true);
      form.html += '"';
    }
    form.html += '>';
    const bool html_element = e.tag_namespace == GUMBO_NAMESPACE_HTML;
    if (html_element && is_void(e.tag)) return;

    children(e.children, &e);
    form.html += "</";
    form.html += name;
    form.html += '>';

    // A script with a src attribute is external, so its text is not collected. The check matches
    // exactly "src" after prefixing, so xlink:src does not count.
    if (html_element && e.tag == GUMBO_TAG_SCRIPT && !has_src) {
      std::string text;
      for (unsigned i = 0; i < e.children.length; ++i) {
        const auto* child = static_cast<const GumboNode*>(e.children.data[i]);
        if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE ||
            child->type == GUMBO_NODE_CDATA) {
          text += child->v.text.text;
        }
      }
      // An empty <script></script> adds nothing, so inline_scripts follows document order but
      // leaves out empty scripts.
      if (!text.empty()) form.inline_scripts.push_back(std::move(text));
    }
  }
};

}  // namespace

HtmlForm reserialize_html(std::string_view source) {
  struct OutputDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
  };
  // The length is passed explicitly, so source need not be NUL-terminated. The deleter frees the
  // tree on return, which is after Writer has copied every string it needs into form.
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, source.data(), source.size()));
  Writer writer;
  writer.document(output->document);
  return std::move(writer.form);
}

}  // namespace deskview::asset_pack
