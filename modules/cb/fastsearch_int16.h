#pragma once
// Internal to the module and not installed.
// The int16 search's entries of one SIMD level (Total, Lanes, PreferFilter
// of its kernel table), dispatched by vector length and the scratch's
// choices from the level's kernel family. Each level's source includes it,
// so that, as with the walk, everything here is built with that level's
// instructions and has internal linkage.

#include <cstdint>

#include "fastsearch_tuning.h"
#include "fastsearch_walk.h"

namespace {

// A whole or split search through Kernel, as a template of it.
template <class Kernel>
struct TotalOf {
  static bool Run(const PreparedTrainingSet *p, const SearchScratch *c, int size, bool weighted,
                  int begin, int end, int64_t *total) {
    return SearchTotal<Kernel>(p, c, size, weighted, begin, end, total);
  }
};

// Every lane's distance to one codevector through Kernel.
template <class Kernel>
struct LanesOf {
  static void Run(const PreparedTrainingSet *p, const SearchScratch *c, int j, int64_t *out) {
    KernelLanes<Kernel>(p, c, j, out);
  }
};

// Family gives Fixed<Pairs, Wider>, the kernel of exactly Pairs element
// pairs (1 to 8 and 16) in the default or the wider span; Any, the kernel
// for every other length; and Tested<Kernel>, a kernel with the candidate
// bound.
template <class Family>
struct Int16Entries {
  template <class Kernel>
  struct TestedTotalOf {
    static bool Run(const PreparedTrainingSet *p, const SearchScratch *c, int size, bool weighted,
                    int begin, int end, int64_t *total) {
      return SearchTotal<typename Family::template Tested<Kernel>>(p, c, size, weighted, begin, end,
                                                                   total);
    }
  };

  template <class Kernel>
  struct PreferOf {
    static bool Run(const PreparedTrainingSet *p, const SearchScratch *c, int size) {
      return PreferCandidateBound<typename Family::template Tested<Kernel>>(p, c, size);
    }
  };

  // The fixed-length kernel of the scratch's variant, as a function
  // template F of it.
  template <int Pairs, template <class> class F, class... Args>
  static auto ForSpan(const PreparedTrainingSet *p, const SearchScratch *c, Args... args) {
    if constexpr (HasWiderSpan(Pairs))
      if (c->Choices.Variant != 0)
        return F<typename Family::template Fixed<Pairs, true>>::Run(p, c, args...);
    return F<typename Family::template Fixed<Pairs, false>>::Run(p, c, args...);
  }

  // The kernel for the vector length (where a length has a single
  // variant, every variant runs it), as a function template F of it.
  template <template <class> class F, class... Args>
  static auto ForPairs(const PreparedTrainingSet *p, const SearchScratch *c, Args... args) {
    switch (p->Stride / 2) {
      case 1:
        return ForSpan<1, F>(p, c, args...);
      case 2:
        return ForSpan<2, F>(p, c, args...);
      case 3:
        return ForSpan<3, F>(p, c, args...);
      case 4:
        return ForSpan<4, F>(p, c, args...);
      case 5:
        return ForSpan<5, F>(p, c, args...);
      case 6:
        return ForSpan<6, F>(p, c, args...);
      case 7:
        return ForSpan<7, F>(p, c, args...);
      case 8:
        return ForSpan<8, F>(p, c, args...);
      case 16:
        return ForSpan<16, F>(p, c, args...);
      default:
        return F<typename Family::Any>::Run(p, c, args...);
    }
  }

  static bool Total(const PreparedTrainingSet *p, const SearchScratch *c, int size, bool weighted,
                    int begin, int end, int64_t *total) {
    return c->Choices.Filter ? ForPairs<TestedTotalOf>(p, c, size, weighted, begin, end, total)
                             : ForPairs<TotalOf>(p, c, size, weighted, begin, end, total);
  }

  static void Lanes(const PreparedTrainingSet *p, const SearchScratch *c, int j, int64_t *out) {
    ForPairs<LanesOf>(p, c, j, out);
  }

  static bool Prefer(const PreparedTrainingSet *p, const SearchScratch *c, int size) {
    return ForPairs<PreferOf>(p, c, size);
  }
};

}  // namespace
