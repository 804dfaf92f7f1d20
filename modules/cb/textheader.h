#pragma once
// Internal to the module and not installed: the text header that training-set,
// codebook and partitioning files share, read by one piece for all three
// readers. Every refusal ends the process through Fatal.

#include <cstdint>
#include <cstdio>

// The line the writers put between the header and the records, without its LF.
constexpr const char *HeaderSeparator = "-------------------------------------";

// "ERROR: premature end of file\n", then the end of the process.
[[noreturn]] void PrematureEndOfFile();
// One header integer as the "%i\n" conversion reads it: white space around
// it skipped. A file that ends before it, a field without digits and a value
// beyond 32 bits end the process; field names the integer in the message.
[[nodiscard]] int32_t ReadHeaderInteger(std::FILE *file, const char *field);
// A line of at most TextLength characters, as the standard line reader takes
// it, into text (TextBufferSize bytes) without its LF. A file that ends
// before the line and a line that begins with NUL end the process.
void ReadHeaderText(std::FILE *file, char *text);
// The optional text line before the separator: empty when the separator's
// "-" comes next, else as ReadHeaderText.
void ReadOptionalHeaderText(std::FILE *file, char *text);
// Consumes the run of "-" and the character after it (the separator's LF).
void SkipHeaderSeparator(std::FILE *file);
