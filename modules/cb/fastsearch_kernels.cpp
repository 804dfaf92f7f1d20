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
  static const KernelLevel best = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")
                                      ? KernelLevel::Avx2
                                      : KernelLevel::Plain;
  return best;
#else
  return KernelLevel::Plain;
#endif
}

KernelLevel ActiveKernelLevel() {
  const int32_t level = activeLevel.load(std::memory_order_relaxed);
  return level < 0 ? BestKernelLevel() : static_cast<KernelLevel>(level);
}

KernelLevel SetKernelLevel(KernelLevel level) {
  const KernelLevel before = ActiveKernelLevel();
  const KernelLevel best = BestKernelLevel();
  activeLevel.store(static_cast<int32_t>(level > best ? best : level), std::memory_order_relaxed);
  return before;
}

const SearchKernels *ActiveSearchKernels(const PreparedTrainingSet *prepared) {
  switch (ActiveKernelLevel()) {
#if TARVEN_X86_KERNELS
    case KernelLevel::Avx2:
      switch (prepared->Packing) {
        case PackedBits:
          return &Avx2KernelsBits;
        case PackedInt16:
          return &Avx2Kernels16;
        default:
          return &Avx2KernelsF64;
      }
#endif
    default:
      switch (prepared->Packing) {
        case PackedBits:
          return &PlainKernelsBits;
        case PackedInt16:
          return &PlainKernels16;
        default:
          return &PlainKernelsF64;
      }
  }
}
