// Journal parsing against a plain reference parser that copies every line.
//
// Input: the session id up to the first 0x00 byte, the journal text after it.
//
// Longer runs by hand, with the fuzz preset built:
//   mkdir -p /tmp/journal-corpus   # then, as one command line:
//   build/fuzz/wemlo-setup/fuzz/progress_journal_fuzz -max_total_time=600
//       /tmp/journal-corpus wemlo-setup/fuzz/corpus/progress_journal
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wemlo/setup/progress_journal.h"

namespace {

std::vector<std::string> reference_states(const std::string& journal, const std::string& session) {
  std::vector<std::string> states;
  std::size_t start = 0;
  while (start < journal.size()) {
    std::size_t lf = journal.find('\n', start);
    std::string line;
    if (lf == std::string::npos) {
      line = journal.substr(start);
      start = journal.size();
    } else {
      line = journal.substr(start, lf - start);
      start = lf + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    const std::size_t bar = line.find('|');
    if (bar == std::string::npos || line.substr(0, bar) != session) continue;
    const std::string state = line.substr(bar + 1);
    for (std::string_view known : wemlo::setup::journal_states)
      if (state == known) states.push_back(state);
  }
  return states;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string session(split == std::string_view::npos ? std::string_view() : input.substr(0, split));
  const std::string journal(split == std::string_view::npos ? input : input.substr(split + 1));

  const auto states = wemlo::setup::read_journal_states(journal, session);
  const auto expected = reference_states(journal, session);
  if (states.size() != expected.size()) std::abort();
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (states[i] != expected[i]) std::abort();
    if (states[i].data() < journal.data() ||
        states[i].data() + states[i].size() > journal.data() + journal.size())
      std::abort();
  }
  return 0;
}
