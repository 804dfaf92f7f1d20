#pragma once
// The AVX-512 kernel tables built over SIMDe for the tests; they run on
// any processor with AVX2.

#include "fastsearch_kernels.h"

extern const SearchKernels Avx512EmulatedKernels16;
extern const SearchKernels Avx512VnniEmulatedKernels16;
