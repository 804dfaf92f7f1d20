#pragma once
// Files: opening under the program's existence and overwrite rules,
// fixed-width integer I/O, file names and bit streams. Every failure message
// goes through ErrorMessage; the operations that cannot go on end the process
// through Fatal (status -1). Streams belong to whoever opened them.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Open modes of FileOpen and OpenFile.
constexpr int CreateForWriting = 0;  // "wb+"
constexpr int OpenForReading = 1;    // "rb"

// Room for any name the system accepts, plus a dot and a default extension.
constexpr size_t FileNameCapacity = 4096 + 16;

// 1 if the file can be opened for reading, else 0.
[[nodiscard]] int ExistFile(const char *name);
// Opens name in the given mode; only overwrite == 1 replaces an existing
// file. Null after an error message. Reading refuses a directory ("ERROR:
// NAME is a directory") and notes a compressed file on standard error (see
// NoteCompressedStream). A new file is written under a temporary name in the
// same folder (a file it replaces stays as it is) and takes its name when
// closed through CloseWrittenFile or CloseFile; an error, an exit or a stop
// signal (see SetStopCleanup) removes the temporary. A device, a FIFO, a
// link, or a folder where no file can be made is written in place, as
// OpenFileInPlace does.
[[nodiscard]] std::FILE *FileOpen(const char *name, int mode, int overwrite);
// As FileOpen, but ends the process on failure.
[[nodiscard]] std::FILE *OpenFile(const char *name, int mode, int overwrite);
// Creates name for writing under its own name, so that what is written shows
// at once: an existing regular file is deleted first when overwrite is 1 (a
// device or a FIFO is written as it is). Ends the process on failure.
[[nodiscard]] std::FILE *OpenFileInPlace(const char *name, int overwrite);
// Opens name for reading with no message and no note: null when it cannot be
// read or is a directory. For a look at a file's first line; close it with
// CloseFile.
[[nodiscard]] std::FILE *OpenForLook(const char *name);
// Prints "NOTE: NAME is gzip-compressed; decompress it first (...)." on
// standard error when the count bytes, a file's first, begin as a gzip, xz,
// zstd or bzip2 file does; the reader then refuses it with its own message.
// isPath: name is a file's path, which the suggested command is given;
// otherwise (standard input, a pipe) it suggests decompressing with -c.
void NoteCompression(const char *name, int isPath, const unsigned char *bytes, size_t count);
// The same for a stream about to be read: its first bytes are looked at and
// put back, so that a pipe is still read once from its start. False when
// they could not be put back.
[[nodiscard]] bool NoteCompressedStream(std::FILE *file, const char *name);
// Closes a stream from these opens; a new file takes its name with what was
// written. The stream is gone afterwards.
void CloseFile(std::FILE *file);
// Closes every stream from these opens not closed yet, removing the
// temporaries; for runs that ended in a trapped exit (tests, the Python
// module, fuzzing).
void CloseOpenedFiles();
// Closes a stream written by the caller; a new file then takes its name. A
// failed write, close or rename removes the temporary and ends the process
// with "ERROR: Couldn't write the file: %s\n".
void CloseWrittenFile(std::FILE *file, const char *name);

// width bytes, most significant first (width 4: signed two's complement).
// Ends the process with "ERROR: premature end of file\n" at the end of stream.
[[nodiscard]] int ReadIntegerFromFile(std::FILE *file, int width);
// The same, least significant byte first.
[[nodiscard]] int ReadLittleEndianIntegerFromFile(std::FILE *file, int width);
// Writes width bytes, most significant first. Widths 0 to 3 refuse a
// positive value that needs more bits (ends the process).
void WriteIntegerToFile(std::FILE *file, int value, int width);

// Integers in text, as the "%i" conversion reads them after its white space:
// an optional sign, hexadecimal digits after 0x, octal after a leading 0,
// decimal otherwise. Values outside 32 bits are reported, never wrapped.
enum ScanResult { ScanRead, ScanNone, ScanOutOfRange };
[[nodiscard]] ScanResult ScanInteger(std::FILE *file, int32_t *value);
// Skips white space; returns the next character (left in the stream) or EOF.
int SkipWhiteSpace(std::FILE *file);

// Gives a name without extension "." and extension. The buffer holds
// capacity bytes; returns 0, or -1 (name unchanged) when the result would
// not fit.
int CheckFileName(char *name, const char *extension, size_t capacity = FileNameCapacity);
// 1 if the names are equal without regard to letter case, else 0.
[[nodiscard]] int EqualFileNames(const char *a, const char *b);
// Copies source into destination (capacity bytes, cut to fit) up to its first ".".
void PickFileName(const char *source, char *destination, size_t capacity = FileNameCapacity);

// A bit-level reader or writer over a stream the caller opened and closes.
// Bits go most significant first within a byte. None of these end the process.
struct BitStream {
  std::FILE *File = nullptr;
  int BitCount = 0;
  int BitBuffer = 0;
};

// Binds the record to file with no bits waiting.
void InitializeBitStream(BitStream *stream, std::FILE *file);
// 0 or 1; -1 (after "Unexpected EOF in input file.\n") at the end of stream.
int InputBit(BitStream *stream);
// bit must be 0 or 1; any other value ends the process (status -1, after an
// "ERROR: " message) in every build, before anything is written. A full byte
// is written at once.
void OutputBit(BitStream *stream, int bit);
// Drops the bits left of the current input byte.
void FlushInput(BitStream *stream);
// Writes the waiting bits as one byte padded with zeros; nothing if none wait.
void FlushOutput(BitStream *stream);
// bits bits, the first read being the least significant; a missing bit
// counts as 1.
int InputValue(BitStream *stream, int bits);
// The low bits bits of value, least significant first.
void OutputValue(BitStream *stream, int value, int bits);
