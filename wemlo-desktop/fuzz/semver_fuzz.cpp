// Semantic versions: parsing, the canonical text, and that comparison is a consistent order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wemlo::desktop;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto split = text.find('\n');
  auto a = parse_semver(strip_leading_v(text.substr(0, split)));
  // Whatever parses must print back exactly as it was written once a leading v is stripped, so
  // "v1.2.3" must give "1.2.3".
  if (a && a->text() != strip_leading_v(text.substr(0, split))) std::abort();
  if (split == std::string_view::npos) return 0;
  // A second version exists only after a line feed, and it is parsed with no v stripped.
  auto b = parse_semver(text.substr(split + 1));
  if (a && b) {
    auto ab = compare_versions(*a, *b), ba = compare_versions(*b, *a);
    // Swapping the operands must flip the sign of the result and keep equality.
    if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
    if ((ab == 0) != (a->text() == b->text())) std::abort();
    // Wherever precedence alone decides, the full comparison must give that same value; the full
    // comparison only settles precedence ties.
    if (compare_precedence(*a, *b) != 0 && compare_precedence(*a, *b) != ab) std::abort();
  }
  return 0;
}
