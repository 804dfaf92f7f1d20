// What a person sees of the progress display: its bytes replayed through a
// minimal terminal (carriage return, backspace, overwrite in place).
#include <gtest/gtest.h>

#include <string>

#include "terminal_run.h"

namespace {

TEST(ProgressOnATerminal, FieldIsOverwrittenInPlaceAndTheLineBlankedOnClose) {
  TerminalOptions demo;
  demo.program = PROGRESS_DEMO;
  TerminalRun run({}, demo);
  run.Wait();
  const std::string &bytes = run.screen;
  const size_t mark = bytes.find('#');
  ASSERT_NE(mark, std::string::npos);
  Screen open;
  for (size_t i = 0; i < mark; ++i) open.Put(bytes[i]);
  // The second label blanked the first. Every update overwrote the field in
  // place; only the second column of the wider "wait" text, written from
  // the field's start two columns left of it, is still seen before it.
  ASSERT_EQ(open.lines.size(), 1u) << bytes;
  EXPECT_EQ(open.Text()[0], "Clustering w-) 62 % done") << open.lines[0];
  Screen all;
  all.Put(bytes);
  ASSERT_EQ(all.lines.size(), 1u) << bytes;
  EXPECT_EQ(all.column, 0u);
  EXPECT_EQ(all.Text()[0], "") << all.lines[0];
  EXPECT_GE(all.lines[0].size(), 70u);
}

}  // namespace
