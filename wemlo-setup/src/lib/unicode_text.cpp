/*
 * Wraps ICU for the folder rules: root-locale lower-casing with one measured retry, upper-casing
 * character by character as Windows compares names, and trimming of White_Space at both ends.
 */
#include "unicode_text.h"

#include <cstdint>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace wemlo::setup::unicode {
namespace {

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// Lets unique_ptr close the case map on every return.
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

std::string lower_case(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian tailoring, whatever the user's language.
  std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status));
  // If ICU fails, the text comes back unchanged rather than not at all.
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  // Sixteen spare bytes cover most growth, since lower-casing can lengthen UTF-8: U+0130 (2 bytes)
  // becomes i plus U+0307 (3 bytes).
  std::string lower(text.size() + 16, '\0');
  int32_t needed = ucasemap_utf8ToLower(map.get(), lower.data(), static_cast<int32_t>(lower.size()),
                                        text.data(), length, &status);
  // On overflow, ICU has put the exact length in needed, and one retry with that size follows.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    lower.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map.get(), lower.data(), needed, text.data(), length, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  lower.resize(static_cast<std::size_t>(needed));
  return lower;
}

std::string windows_upper_case(std::string_view text) {
  std::string upper;
  upper.reserve(text.size());
  const auto* s = bytes_of(text);
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // An ill-formed sequence gives a negative c and is written as U+FFFD, so the output stays
    // valid UTF-8.
    if (c < 0) c = 0xFFFD;
    // A character beyond U+FFFF is two surrogate units to Windows, which its table leaves alone.
    UChar32 mapped = c <= 0xFFFF ? u_toupper(c) : c;
    // A mapping that would need more than one unit is refused, and c is kept.
    if (mapped > 0xFFFF) mapped = c;
    char bytes[U8_MAX_LENGTH];
    int32_t written = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(bytes), written, U8_MAX_LENGTH, mapped, error);
    (void)error;  // a scalar value always fits four bytes
    upper.append(bytes, static_cast<std::size_t>(written));
  }
  return upper;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = bytes_of(text);
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    // Ill-formed bytes stop the trim like any other character that is not white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    // U8_PREV never steps below begin, so text made only of white space ends empty.
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace wemlo::setup::unicode
