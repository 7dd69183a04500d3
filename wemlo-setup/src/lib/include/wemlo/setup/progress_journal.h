#pragma once
// The engine's progress journal: lines of "<session id>|<state>", ended by LF or CR LF, the last
// possibly without an end. Lines of other sessions and anything else are ignored.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace wemlo::setup {

inline constexpr std::string_view progress_journal_file_name = "progress.txt";

// Every state the engine writes, in the order of an installation.
inline constexpr std::array<std::string_view, 9> journal_states = {
    "checking", "components", "copying",     "registering",  "shortcuts",
    "success",  "failed",     "app_running", "check_failed"};

// One walk over a journal text for one session; lives no longer than the text.
struct JournalCursor {
  std::string_view text;
  std::string_view session_id;
  std::size_t position = 0;
};

// The state of the next line that counts, as a view into the journal text; none at the end.
std::optional<std::string_view> next_journal_state(JournalCursor& cursor);

// All states of the session's lines in order, duplicates kept; views into journal.
std::vector<std::string_view> read_journal_states(std::string_view journal,
                                                  std::string_view session_id);

}  // namespace wemlo::setup
