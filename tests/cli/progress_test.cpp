// What a person sees of the progress display: its bytes replayed through a
// minimal terminal (carriage return, backspace, overwrite in place).
#include <gtest/gtest.h>

#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct Screen {
  std::string line;
  size_t column = 0;
  void Put(char c) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else {
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  std::string Trimmed() const { return line.substr(0, line.find_last_not_of(' ') + 1); }
};

std::string RunUnderTerminal(const char *program) {
  int master = -1;
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child == 0) {
    execl(program, program, nullptr);
    _exit(127);
  }
  std::string bytes;
  char chunk[4096];
  ssize_t got;
  while ((got = read(master, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(got));
  waitpid(child, nullptr, 0);
  close(master);
  return bytes;
}

TEST(ProgressOnATerminal, FieldIsOverwrittenInPlaceAndTheLineBlankedOnClose) {
  const std::string bytes = RunUnderTerminal(PROGRESS_DEMO);
  const size_t mark = bytes.find('#');
  ASSERT_NE(mark, std::string::npos);
  Screen open;
  for (size_t i = 0; i < mark; ++i) open.Put(bytes[i]);
  // The second label blanked the first. Every update overwrote the field in
  // place; only the second column of the wider "wait" text, written from
  // the field's start two columns left of it, is still seen before it.
  EXPECT_EQ(open.Trimmed(), "Clustering w-) 62 % done") << open.line;
  Screen all;
  for (char c : bytes) all.Put(c);
  EXPECT_EQ(all.column, 0u);
  EXPECT_EQ(all.Trimmed(), "") << all.line;
  EXPECT_GE(all.line.size(), 70u);
}

}  // namespace
