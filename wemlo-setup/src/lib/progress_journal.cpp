/*
 * Walks a journal text line by line for one session. read_journal_states calls next_journal_state
 * until it gives none, and the cursor's position carries the walk from one call to the next.
 */
#include "wemlo/setup/progress_journal.h"

#include <algorithm>

namespace wemlo::setup {

std::optional<std::string_view> next_journal_state(JournalCursor& cursor) {
  const std::string_view text = cursor.text;
  while (cursor.position < text.size()) {
    const std::size_t start = cursor.position;
    const std::size_t lf = text.find('\n', start);
    std::string_view line;
    if (lf == std::string_view::npos) {
      // A last line without its end counts as it stands, a CR at its end included.
      line = text.substr(start);
      cursor.position = text.size();
    } else {
      line = text.substr(start, lf - start);
      cursor.position = lf + 1;
      // A CR is dropped only from a line that an LF ended.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    const std::size_t bar = line.find('|');
    // The session must equal all the text before the first bar; "s|copying|x" yields the state
    // "copying|x", which is no known state.
    if (bar == std::string_view::npos || line.substr(0, bar) != cursor.session_id) continue;
    const std::string_view state = line.substr(bar + 1);
    // Unknown states are skipped and the walk goes on to the next line.
    if (std::find(journal_states.begin(), journal_states.end(), state) != journal_states.end())
      return state;
  }
  return std::nullopt;
}

std::vector<std::string_view> read_journal_states(std::string_view journal,
                                                  std::string_view session_id) {
  std::vector<std::string_view> states;
  states.reserve(4);
  JournalCursor cursor{journal, session_id, 0};
  while (const auto state = next_journal_state(cursor)) states.push_back(*state);
  return states;
}

}  // namespace wemlo::setup
