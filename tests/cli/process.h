#pragma once
// Runs the real tarven binary (or another program) as a child process and
// collects its standard output, standard error and exit status.

#include <string>
#include <vector>

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal when killed by one
};

struct ProcessOptions {
  std::string input;             // bytes on standard input (a pipe)
  std::string workingDirectory;  // "" keeps the current one
  long memoryLimitBytes = 0;     // RLIMIT_AS of the child; 0: none
  // RLIMIT_FSIZE of the child, SIGXFSZ ignored: a write beyond it fails as
  // on a full disk. 0: none.
  long fileSizeLimitBytes = 0;
  int timeoutSeconds = 60;  // the child is killed after this
  // Changes to the child's environment: "NAME=VALUE" sets, "NAME" removes.
  std::vector<std::string> environment;
};

ProcessResult RunProcess(const std::string &program, const std::vector<std::string> &arguments,
                         const ProcessOptions &options = {});

// The tool under test.
ProcessResult RunTarven(const std::vector<std::string> &arguments,
                        const ProcessOptions &options = {});

std::string TarvenBinary();

// In a forked child: applies the environment changes (as in ProcessOptions)
// and becomes the program; exits with status 127 when it cannot.
[[noreturn]] void ExecChild(const std::string &program, const std::vector<std::string> &arguments,
                            const std::vector<std::string> &environment);
