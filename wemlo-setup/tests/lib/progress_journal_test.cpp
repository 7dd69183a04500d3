/*
 * Tests for read_journal_states and next_journal_state, which pull state names out of journal text
 * made of lines of the form session id, bar, state. The table cases pin exact matching: the id
 * before the bar must equal the given one in full, and the state must be a known engine state with
 * nothing around it. A line ends at LF with at most one CR before it, and a last line with no LF
 * still counts when its state is known.
 */
#include "wemlo/setup/progress_journal.h"

#include <gtest/gtest.h>

#include <string>

namespace wemlo::setup {
namespace {

// A 32-character lower-case hex id; cases change its case, length or prefix to show that only this
// exact text matches.
const std::string S = "0123456789abcdef0123456789abcdef";

TEST(ReadJournalStates, LinesThatCount) {
  struct Case {
    const char* name;
    std::string journal;
    std::vector<std::string_view> states;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"CR LF and LF", S + "|checking\r\n" + S + "|copying\n", {"checking", "copying"}},
      {"no final line end", S + "|success", {"success"}},
      {"CR without LF stays", S + "|success\r", {}},
      {"CR before the LF only", S + "|success\r\r\n", {}},
      {"another session", "fedcba9876543210fedcba9876543210|success\n", {}},
      {"capital letter", S + "|Success\n", {}},
      {"space before the bar", S + " |success\n", {}},
      {"space after the state", S + "|success \n", {}},
      {"second bar", S + "|x|success\n", {}},
      {"session id prefix", S.substr(1) + "|success\n", {}},
      {"longer session id", S + "0|success\n", {}},
      {"upper-case session id", "0123456789ABCDEF0123456789ABCDEF|success\n", {}},
      {"unknown state", S + "|installing\n" + S + "|\n", {}},
      {"no bar", S + "success\n\n\n", {}},
      {"repeated", S + "|copying\n" + S + "|copying", {"copying", "copying"}},
      {"success then failed", S + "|success\n" + S + "|failed\n", {"success", "failed"}},
      {"mixed with noise",
       "engine started\r\n" + S + "|checking\n\nother|copying\n" + S + "|components\r\n" +
           "fedcba9876543210fedcba9876543210|failed\n" + S + "|registering\n" + S +
           "|shortcuts\n" + S + "|app_running\n" + S + "|check_failed\n",
       {"checking", "components", "registering", "shortcuts", "app_running", "check_failed"}},
      {"partly written last line", S + "|copying\n" + S + "|regis", {"copying"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto states = read_journal_states(c.journal, S);
    EXPECT_EQ(states, c.states);
    // The states are views into the journal text itself.
    for (std::string_view state : states) {
      EXPECT_GE(state.data(), c.journal.data());
      EXPECT_LE(state.data() + state.size(), c.journal.data() + c.journal.size());
    }
  }
}

TEST(ReadJournalStates, EveryStateOfTheEngineCounts) {
  std::string journal;
  // One line per entry of journal_states, so every known state must be accepted and returned in
  // order.
  for (std::string_view state : journal_states) journal += S + "|" + std::string(state) + "\n";
  const auto states = read_journal_states(journal, S);
  EXPECT_EQ(states, std::vector<std::string_view>(journal_states.begin(), journal_states.end()));
}

TEST(NextJournalState, StepsThroughOneLineAtATime) {
  const std::string journal = "x\n" + S + "|checking\n" + S + "|copying";
  JournalCursor cursor{journal, S, 0};
  EXPECT_EQ(next_journal_state(cursor), "checking");
  // 2 for "x\n", 32 for S, 10 for "|checking\n": the cursor skips the noise line and stops just
  // past the LF, at 44.
  EXPECT_EQ(cursor.position, 2 + S.size() + 10);
  EXPECT_EQ(next_journal_state(cursor), "copying");
  // With no final LF, the cursor stops at the end of the text.
  EXPECT_EQ(cursor.position, journal.size());
  // Once the cursor is at the end, each further call keeps returning nullopt.
  EXPECT_EQ(next_journal_state(cursor), std::nullopt);
  EXPECT_EQ(next_journal_state(cursor), std::nullopt);
}

TEST(ReadJournalStates, EmptySessionIdMatchesOnlyLinesStartingWithTheBar) {
  // Only "|success" matches: the whole text before the bar must equal the empty id.
  EXPECT_EQ(read_journal_states("|success\n" + S + "|failed\n", ""),
            std::vector<std::string_view>{"success"});
}

}  // namespace
}  // namespace wemlo::setup
