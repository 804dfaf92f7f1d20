// The run's settings from the environment: TARVEN_SEED (else the clock),
// TARVEN_THREADS (else the CPUs the process may run on) and the whole
// numbers they are written as.
#include "study.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>

#include "interfc.h"

namespace {

// The CPUs of the process's affinity mask (1 to MaxThreads).
int AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count > MaxThreads ? MaxThreads : count;
}

}  // namespace

long EnvironmentWholeNumber(const char *name, const char *text, long lowest, long highest) {
  // Digits only: strtol alone would take white space, a sign or "0x".
  bool digits = text[0] != '\0';
  for (const char *c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') digits = false;
  errno = 0;
  const long value = digits ? std::strtol(text, nullptr, 10) : 0;
  if (!digits || errno == ERANGE || value < lowest || value > highest) {
    Fatal("ERROR: %s must be a whole number from %ld to %ld: %s\n", name, lowest, highest, text);
  }
  return value;
}

int RunSeed() {
  const char *text = std::getenv("TARVEN_SEED");
  if (text == nullptr) return 0;
  return static_cast<int>(EnvironmentWholeNumber("TARVEN_SEED", text, 1, LargestSeed));
}

int RunThreads() {
  const char *text = std::getenv("TARVEN_THREADS");
  if (text == nullptr) return AffinityCpus();
  return static_cast<int>(EnvironmentWholeNumber("TARVEN_THREADS", text, 1, MaxThreads));
}
