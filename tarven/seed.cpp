// The seed of a run: TARVEN_SEED when the environment sets it, else the clock.
#include <cerrno>
#include <cstdlib>

#include "interfc.h"
#include "tarven.h"

int RunSeed() {
  const char *text = std::getenv("TARVEN_SEED");
  if (text == nullptr) return 0;
  // Digits only: strtol alone would take white space, a sign or "0x".
  bool digits = text[0] != '\0';
  for (const char *c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') digits = false;
  errno = 0;
  const long value = digits ? std::strtol(text, nullptr, 10) : 0;
  if (!digits || errno == ERANGE || value < 1 || value > 2147483647) {
    ErrorMessage("ERROR: TARVEN_SEED must be a whole number from 1 to 2147483647: %s\n", text);
    ExitProcess(-1);
  }
  return static_cast<int>(value);
}
