// The commands that show a file: info (its header, duplicates and
// centroid), print (the listing of its vectors) and csv.
#include "vqtool.h"

#include <cstring>

#include "file.h"

void InfoCommand(const VqtoolArguments *arguments) {
  char name[FileNameCapacity];
  Codebook codebook;
  // Either kind is accepted here; name receives the resolved file name, which is what the first
  // line prints.
  int type = ReadVectorFile(arguments->Positional[0], &codebook, name);
  std::printf("File:             %s\n", name);
  std::printf("Kind:             %s\n", KindName(type));
  std::printf("VersionString:    %s\n", codebook.VersionString);
  std::printf("BlockSizeX:       %d\n", codebook.BlockSizeX);
  std::printf("BlockSizeY:       %d\n", codebook.BlockSizeY);
  std::printf("CodebookSize:     %d\n", codebook.CodebookSize);
  std::printf("TotalFreq:        %d\n", codebook.TotalFreq);
  std::printf("BytesPerElement:  %d\n", codebook.BytesPerElement);
  std::printf("SpareValue1:      %d\n", codebook.SpareValue1);
  std::printf("MaxValue:         %d\n", codebook.MaxValue);
  std::printf("SpareValue2:      %d\n", codebook.SpareValue2);
  std::printf("GenerationMethod: %s\n", codebook.GenerationMethod);
  // A vector counts when an equal one follows it, so three equal vectors give 2.
  std::printf("Duplicates:       %d\n", CountDuplicateVectors(&codebook));
  // With a total frequency of 0 there is no weight to divide by, so the centroid is not computed
  // at all.
  if (codebook.TotalFreq == 0) {
    std::printf("Centroid:         none (the total frequency is 0)\n");
  } else {
    int length = VectorLength(&codebook);
    VectorElement *centroid = CreateEmptyVector(length);
    CodebookCentroid(&codebook, centroid);
    // One space fewer than in the other lines, since each element prints its own leading space;
    // the first value still lines up with the column above.
    std::printf("Centroid:        ");
    for (int k = 0; k < length; ++k) std::printf(" %d", centroid[k]);
    std::printf("\n");
    FreeVector(centroid);
  }
  FreeCodebook(&codebook);
}

void PrintCommand(const VqtoolArguments *arguments) {
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  WriteListing(stdout, &codebook);
  FreeCodebook(&codebook);
}

// csv FILE [OUT]: standard output without OUT or with "-".
void CsvCommand(const VqtoolArguments *arguments) {
  char name[FileNameCapacity];
  Codebook codebook;
  (void)ReadVectorFile(arguments->Positional[0], &codebook, name);
  // The count of arguments was checked before the command ran, so anything but 2 means that OUT
  // was left out.
  const char *output = arguments->PositionalCount == 2 ? arguments->Positional[1] : "-";
  // Standard output skips the name and overwrite checks and is not closed here.
  if (std::strcmp(output, "-") == 0) {
    WriteCsv(stdout, &codebook);
  } else {
    // The comparison uses the resolved input name: with "a" typed for a.ts, the output "a.ts" is
    // still recognised as the input. OUT itself is taken as given, with no extension added.
    CheckOutputName(output, name, arguments->Overwrite);
    // The overwrite flag is passed on to the opening too, so the decision does not rest on the
    // earlier check alone.
    std::FILE *file = OpenFile(output, CreateForWriting, arguments->Overwrite);
    WriteCsv(file, &codebook);
    CloseWrittenFile(file, output);
  }
  FreeCodebook(&codebook);
}
