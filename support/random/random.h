#pragma once
// The program's one pseudo-random generator: a combined Tausworthe generator
// with two state words, and the draws derived from it. Every output is a fixed
// function of the two words, the same on every platform. The state is the
// module's own; nothing here allocates or ends the process.

// One raw output, 0 to 0x7FFFFFFF (one generator step).
int CombTaus();
// Uniform in lo..hi, both included. An empty range (hi < lo) draws nothing
// and returns lo.
int irand(int lo, int hi);
// irand(lo, hi) prepared for many draws of one range: irandIn gives the
// same numbers from the same steps, without a division per draw.
struct IntRange {
  int Low = 0;
  unsigned long long Count = 0;     // hi - lo + 1 (0: the empty range, no step)
  unsigned long long Quotient = 1;  // 0x7FFFFFFF / Count, at least 1
  double Inverse = 1.0;             // 1 / Quotient
};
IntRange PrepareIntRange(int lo, int hi);
int irandIn(const IntRange *range);
// Uniform in [0, 1), double and single precision (one step each).
double drand();
float frand();
// Normally distributed, mean 0 and variance 1 (two steps, cosine branch).
double dgauss();
// Seeds both words from seed; 0 means the clock second XOR (pid << 2).
void initrandom(int seed);
// Sets the two state words directly, the first cut to 31 bits and the
// second to 29 (a state from getseeds2 taken back).
void setrangen2(int first, int second);
// The two state words as they are now, for setrangen2.
void getseeds2(int *first, int *second);
// Forward Fisher-Yates shuffle of count elements of size bytes each, in
// place in the caller's memory (one irand per element but the last).
void ShuffleMemory(void *base, int count, int size);

// A bound on the generator steps, for harnesses that must end a run that
// draws too long (the tool never sets one): after count more steps, spent is
// called once, from inside the step that took the last one; if it returns,
// the generator goes on unbounded. A count of 0 removes the bound. The
// outputs are the same with and without a bound.
void SetStepBudget(unsigned long long count, void (*spent)());
