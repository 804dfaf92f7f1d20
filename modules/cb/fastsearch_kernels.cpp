// The kernel levels: which one the processor runs and the build allows,
// the one the searches use, and its table for a prepared packing.
#include "fastsearch_kernels.h"

#include <atomic>
#include <cstdint>

namespace {

// Set only between searches; atomic so that workers reading it while a
// test switches it between runs stay well defined.
std::atomic<int32_t> activeLevel{-1};  // -1: not set, the best level

}  // namespace

KernelLevel BestKernelLevel() {
#if TARVEN_X86_KERNELS && !(defined(TARVEN_FORCE_SCALAR) && TARVEN_FORCE_SCALAR)
  static const KernelLevel best = [] {
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
      return KernelLevel::Plain;
    if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("avx512bw"))
      return KernelLevel::Avx2;
    return __builtin_cpu_supports("avx512vnni") ? KernelLevel::Avx512Vnni : KernelLevel::Avx512;
  }();
  return best;
#else
  return KernelLevel::Plain;
#endif
}

KernelLevel ActiveKernelLevel() {
  // Relaxed order is enough because no other data is published through the level.
  const int32_t level = activeLevel.load(std::memory_order_relaxed);
  return level < 0 ? BestKernelLevel() : static_cast<KernelLevel>(level);
}

KernelLevel SetKernelLevel(KernelLevel level) {
  // Read before the store, and as the level in effect rather than the raw -1. Restoring it
  // therefore stores an explicit level, and nested guards unwind correctly in reverse order.
  const KernelLevel before = ActiveKernelLevel();
  const KernelLevel best = BestKernelLevel();
  activeLevel.store(static_cast<int32_t>(level > best ? best : level), std::memory_order_relaxed);
  return before;
}

const SearchKernels *ActiveSearchKernels(const PreparedTrainingSet *prepared) {
  const KernelLevel level = ActiveKernelLevel();
  switch (level) {
#if TARVEN_X86_KERNELS
    // At the AVX-512 levels the int16 search has kernels of its own; the
    // float64 and bit-mask packings and the lean bytes run the AVX2 ones.
    case KernelLevel::Avx512Vnni:
    case KernelLevel::Avx512:
    case KernelLevel::Avx2:
      switch (prepared->Packing) {
        case PackedBits:
          return &Avx2KernelsBits;
        case PackedInt16:
          if (prepared->Groups8 != nullptr) return &Avx2Kernels8;
          return level == KernelLevel::Avx512Vnni ? &Avx512VnniKernels16
                 : level == KernelLevel::Avx512   ? &Avx512Kernels16
                                                  : &Avx2Kernels16;
        default:
          return &Avx2KernelsF64;
      }
#endif
    default:
      switch (prepared->Packing) {
        case PackedBits:
          return &PlainKernelsBits;
        case PackedInt16:
          return prepared->Groups8 != nullptr ? &PlainKernels8 : &PlainKernels16;
        default:
          return &PlainKernelsF64;
      }
  }
}
