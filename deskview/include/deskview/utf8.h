#pragma once
// UTF-8 as text arrives from outside: checked, or made valid the way browsers and ICU read it.
#include <string>
#include <string_view>

namespace deskview {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart (the longest start of a sequence that could still
// have been well formed, or else one byte) replaced by one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The Unicode scalar values of the text, its ill-formed parts read as to_valid_utf8 reads them.
std::u32string utf8_scalars(std::string_view bytes);

}  // namespace deskview
