// vqtool stats: the summary of the error lines of one or many tarven runs:
// count, mean, standard deviation, the smallest value and where it stands,
// the quartiles and the largest, as numpy computes them on the same values;
// as text, as one CSV line, or with a text histogram.
#include "vqtool.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// Longer lines are no error value: tarven's "%f" of the largest error there
// can be and the shortest form of any double are far shorter.
constexpr int LineCapacity = 80;
// At most this many characters of a refused line go into the message.
constexpr int ShownCharacters = 40;
// The width of the histogram's longest bar.
constexpr int BarWidth = 50;
// Room for a double in its shortest form ("-1.2345678901234567e-308").
constexpr int NumberCapacity = 32;

// Where a value stands: the index of its file among the arguments, its
// line (from 1), and its index among the values in the order read.
struct Place {
  int File = 0;
  long Line = 0;
  int64_t Index = 0;
};

// Every value read, in the order read, with the places of the first
// smallest and the first largest.
struct ErrorValues {
  double *Values = nullptr;  // owned, Capacity of them
  int64_t Count = 0;
  int64_t Capacity = 0;
  Place Smallest;
  Place Largest;
};

// One line of a file as read: its first characters, and whether it was
// longer than those or held a zero byte (either makes it no value).
struct TextLine {
  char Text[LineCapacity];
  int Length = 0;
  bool Unfit = false;
};

// Reads the next line without its end ("\n" or "\r\n"); false at the end
// of the file.
bool ReadTextLine(std::FILE *file, TextLine *line) {
  line->Length = 0;
  line->Unfit = false;
  int c = std::getc(file);
  if (c == EOF) return false;
  for (; c != EOF && c != '\n'; c = std::getc(file)) {
    if (c == '\0' || line->Length == LineCapacity - 1) {
      line->Unfit = true;
      continue;
    }
    line->Text[line->Length++] = static_cast<char>(c);
  }
  if (!line->Unfit && line->Length > 0 && line->Text[line->Length - 1] == '\r') --line->Length;
  line->Text[line->Length] = '\0';
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips the digits from text; returns the first other character.
const char *SkipDigits(const char *text) {
  while (IsDigit(*text)) ++text;
  return text;
}

// The line tarven prints last at a quiet level above 0: "Time elapsed "
// and hours, then two digits of minutes and two of seconds after colons.
bool IsTimeLine(const char *text) {
  static const char Start[] = "Time elapsed ";
  if (std::strncmp(text, Start, sizeof Start - 1) != 0) return false;
  const char *p = text + sizeof Start - 1;
  const char *hours = p;
  p = SkipDigits(p);
  if (p == hours) return false;
  for (int part = 0; part < 2; ++part) {
    if (p[0] != ':' || !IsDigit(p[1]) || !IsDigit(p[2])) return false;
    p += 3;
  }
  return *p == '\0';
}

// An error value: a finite decimal number of 0 or more (digits with an
// optional point and exponent), blanks around it allowed. Hexadecimal
// forms, infinities and NaN are not errors a run prints.
bool ParseErrorValue(const char *text, double *value) {
  while (*text == ' ' || *text == '\t') ++text;
  const char *start = text;
  const char *p = SkipDigits(text);
  bool digits = p != text;
  if (*p == '.') {
    const char *fraction = p + 1;
    p = SkipDigits(fraction);
    digits = digits || p != fraction;
  }
  if (!digits) return false;
  if (*p == 'e' || *p == 'E') {
    const char *exponent = p + 1;
    if (*exponent == '+' || *exponent == '-') ++exponent;
    p = SkipDigits(exponent);
    if (p == exponent) return false;
  }
  const char *end = p;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '\0') return false;
  const std::from_chars_result read = std::from_chars(start, end, *value);
  return read.ec == std::errc{} && read.ptr == end && std::isfinite(*value);
}

// The refused line for a message: its first characters, every control or
// non-ASCII byte shown as "?", "..." when there is more.
void ShowLine(const TextLine *line, char *shown, size_t capacity) {
  int length = 0;
  for (; length < line->Length && length < ShownCharacters &&
         static_cast<size_t>(length) + 4 < capacity;
       ++length) {
    const unsigned char c = static_cast<unsigned char>(line->Text[length]);
    shown[length] = c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
  }
  if (length < line->Length || line->Unfit) {
    std::memcpy(shown + length, "...", 3);
    length += 3;
  }
  shown[length] = '\0';
}

const char *MessageName(const char *name) {
  return std::strcmp(name, "-") == 0 ? "standard input" : name;
}

void AddValue(ErrorValues *values, double value, Place place) {
  if (values->Count == values->Capacity) {
    const int64_t capacity = values->Capacity == 0 ? 1024 : values->Capacity * 2;
    values->Values = GrowArray(values->Values, values->Count, capacity);
    values->Capacity = capacity;
  }
  place.Index = values->Count;
  values->Values[values->Count++] = value;
  if (place.Index == 0 || value < values->Values[values->Smallest.Index]) values->Smallest = place;
  if (place.Index == 0 || value > values->Values[values->Largest.Index]) values->Largest = place;
}

// Reads the error lines of the file named by argument index; ends the run
// at the first line that is neither an error value nor the time line.
void ReadErrorLines(const char *name, int index, ErrorValues *values) {
  const bool standardInput = std::strcmp(name, "-") == 0;
  std::FILE *file = standardInput ? stdin : OpenFile(name, OpenForReading, 0);
  TextLine line;
  long number = 0;
  while (ReadTextLine(file, &line)) {
    ++number;
    double value = 0;
    if (!line.Unfit && ParseErrorValue(line.Text, &value)) {
      AddValue(values, value, Place{index, number, 0});
    } else if (line.Unfit || !IsTimeLine(line.Text)) {
      char shown[ShownCharacters + 4];
      ShowLine(&line, shown, sizeof shown);
      Fatal("ERROR: %s, line %ld: not an error value: \"%s\"\n", MessageName(name), number, shown);
    }
  }
  if (std::ferror(file)) Fatal("ERROR: Cannot read %s.\n", MessageName(name));
  if (!standardInput) CloseFile(file);
}

// The summary of the values.
struct Summary {
  int64_t Count = 0;
  double Mean = 0;
  double Deviation = 0;  // divided by the count, as numpy's std
  double Smallest = 0;
  double Quartiles[3] = {};
  double Largest = 0;
};

// Adds term to the sum kept as sum and compensation (Neumaier's summation).
void AddCompensated(long double term, long double *sum, long double *compensation) {
  const long double total = *sum + term;
  if (std::fabs(*sum) >= std::fabs(term))
    *compensation += (*sum - total) + term;
  else
    *compensation += (term - total) + *sum;
  *sum = total;
}

// numpy's interpolation between neighbours a and b at t, in double as it
// does it: from the nearer of the two.
double Interpolate(double a, double b, double t) {
  const double difference = b - a;
  if (t >= 0.5) return b - difference * (1 - t);
  return a + difference * t;
}

// The q-quantile of the sorted values as numpy.quantile gives it (linear).
double Quantile(const double *sorted, int64_t count, double q) {
  const double position = static_cast<double>(count - 1) * q;
  const double below = std::floor(position);
  const int64_t low = static_cast<int64_t>(below);
  const int64_t high = std::min(low + 1, count - 1);
  return Interpolate(sorted[low], sorted[high], position - below);
}

// Sorts the values and summarizes them. The mean and the squared
// deviations are summed in long double with compensation, so that both are
// the correctly rounded values but for an error far below a double's last
// digit.
void Summarize(ErrorValues *values, Summary *summary) {
  const int64_t count = values->Count;
  double *x = values->Values;
  long double sum = 0, compensation = 0;
  for (int64_t i = 0; i < count; ++i) AddCompensated(x[i], &sum, &compensation);
  const long double mean = (sum + compensation) / static_cast<long double>(count);
  sum = 0;
  compensation = 0;
  for (int64_t i = 0; i < count; ++i) {
    const long double deviation = x[i] - mean;
    AddCompensated(deviation * deviation, &sum, &compensation);
  }
  summary->Count = count;
  summary->Mean = static_cast<double>(mean);
  summary->Deviation =
      static_cast<double>(std::sqrt((sum + compensation) / static_cast<long double>(count)));
  std::sort(x, x + count);
  summary->Smallest = x[0];
  summary->Largest = x[count - 1];
  const double fractions[3] = {0.25, 0.5, 0.75};
  for (int k = 0; k < 3; ++k) summary->Quartiles[k] = Quantile(x, count, fractions[k]);
}

// The shortest text that reads back as the same double.
void FormatNumber(double value, char *text) {
  const std::to_chars_result written = std::to_chars(text, text + NumberCapacity - 1, value);
  *written.ptr = '\0';
}

void PrintValue(const char *label, double value) {
  char text[NumberCapacity];
  FormatNumber(value, text);
  std::printf("%-6s%s\n", label, text);
}

void PrintValueAt(const char *label, double value, const char *file, long line) {
  char text[NumberCapacity];
  FormatNumber(value, text);
  std::printf("%-6s%s  %s:%ld\n", label, text, file, line);
}

// A CSV field: as it is, or in double quotes with inner quotes doubled when
// it holds a comma, a quote or a line end.
void PrintCsvField(const char *text) {
  if (std::strpbrk(text, ",\"\r\n") == nullptr) {
    std::fputs(text, stdout);
    return;
  }
  std::putchar('"');
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == '"') std::putchar('"');
    std::putchar(*p);
  }
  std::putchar('"');
}

// count,mean,std,min,min_file,min_line,q1,median,q3,max,max_file,max_line
void PrintCsv(const Summary *summary, const char *smallestFile, long smallestLine,
              const char *largestFile, long largestLine) {
  char text[NumberCapacity];
  std::printf("%lld", static_cast<long long>(summary->Count));
  const double front[3] = {summary->Mean, summary->Deviation, summary->Smallest};
  for (double value : front) {
    FormatNumber(value, text);
    std::printf(",%s", text);
  }
  std::putchar(',');
  PrintCsvField(smallestFile);
  std::printf(",%ld", smallestLine);
  for (double value : summary->Quartiles) {
    FormatNumber(value, text);
    std::printf(",%s", text);
  }
  FormatNumber(summary->Largest, text);
  std::printf(",%s,", text);
  PrintCsvField(largestFile);
  std::printf(",%ld\n", largestLine);
}

// The histogram of the sorted values in bins of equal width from the
// smallest to the largest (a half either side when they are equal), each
// value in the bin whose lower edge it reaches and whose upper edge it stays
// below, the largest in the last: numpy.histogram's bins and counts.
void PrintHistogram(const double *sorted, int64_t count, int bins) {
  double first = sorted[0], last = sorted[count - 1];
  if (first == last) {
    first -= 0.5;
    last += 0.5;
  }
  // The edges as numpy.linspace makes them: i steps from the first, and the
  // last edge exactly the largest.
  double *edges = ALLOCATE_ARRAY(double, bins + 1);
  const double step = (last - first) / bins;
  for (int i = 0; i < bins; ++i) edges[i] = static_cast<double>(i) * step + first;
  edges[bins] = last;
  int64_t *counts = ALLOCATE_ARRAY(int64_t, bins);
  for (int i = 0; i < bins; ++i) counts[i] = 0;
  int bin = 0;
  for (int64_t k = 0; k < count; ++k) {
    while (bin < bins - 1 && sorted[k] >= edges[bin + 1]) ++bin;
    ++counts[bin];
  }
  int64_t most = 0;
  for (int i = 0; i < bins; ++i) most = std::max(most, counts[i]);
  // Columns as wide as their widest entry.
  size_t edgeWidth = 0, countWidth = 0;
  char text[NumberCapacity];
  for (int i = 0; i <= bins; ++i) {
    FormatNumber(edges[i], text);
    edgeWidth = std::max(edgeWidth, std::strlen(text));
  }
  for (int i = 0; i < bins; ++i)
    countWidth =
        std::max(countWidth, static_cast<size_t>(std::snprintf(nullptr, 0, "%lld",
                                                               static_cast<long long>(counts[i]))));
  for (int i = 0; i < bins; ++i) {
    char low[NumberCapacity], high[NumberCapacity];
    FormatNumber(edges[i], low);
    FormatNumber(edges[i + 1], high);
    // A bar of at least one mark for every bin that holds a value.
    const int64_t marks = counts[i] == 0 ? 0 : (counts[i] * BarWidth + most - 1) / most;
    std::printf("%*s %*s %*lld", static_cast<int>(edgeWidth), low, static_cast<int>(edgeWidth),
                high, static_cast<int>(countWidth), static_cast<long long>(counts[i]));
    if (marks > 0) std::putchar(' ');
    for (int64_t m = 0; m < marks; ++m) std::putchar('#');
    std::putchar('\n');
  }
  deallocate(counts);
  deallocate(edges);
}

}  // namespace

void StatsCommand(const VqtoolArguments *arguments) {
  if (arguments->Csv && arguments->HistogramBins > 0)
    Fatal("ERROR: --csv and --histogram exclude each other.\n");
  ErrorValues values;
  for (int i = 0; i < arguments->PositionalCount; ++i)
    ReadErrorLines(arguments->AllPositional[i], i, &values);
  if (values.Count == 0) {
    deallocate(values.Values);
    if (arguments->PositionalCount == 1)
      Fatal("ERROR: %s holds no error values.\n", MessageName(arguments->AllPositional[0]));
    Fatal("ERROR: The files hold no error values.\n");
  }
  Summary summary;
  Summarize(&values, &summary);
  const char *smallestFile = arguments->AllPositional[values.Smallest.File];
  const char *largestFile = arguments->AllPositional[values.Largest.File];
  if (arguments->Csv) {
    PrintCsv(&summary, smallestFile, values.Smallest.Line, largestFile, values.Largest.Line);
  } else {
    std::printf("%-6s%lld\n", "count", static_cast<long long>(summary.Count));
    PrintValue("mean", summary.Mean);
    PrintValue("std", summary.Deviation);
    PrintValueAt("min", summary.Smallest, smallestFile, values.Smallest.Line);
    PrintValue("25%", summary.Quartiles[0]);
    PrintValue("50%", summary.Quartiles[1]);
    PrintValue("75%", summary.Quartiles[2]);
    PrintValueAt("max", summary.Largest, largestFile, values.Largest.Line);
    if (arguments->HistogramBins > 0) {
      std::putchar('\n');
      PrintHistogram(values.Values, values.Count, arguments->HistogramBins);
    }
  }
  deallocate(values.Values);
}
