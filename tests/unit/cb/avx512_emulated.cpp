// The AVX-512 int16 kernels over SIMDe's portable AVX-512, so that the
// tests hold their lane layouts to the plain kernels on any x86 processor
// with AVX2 (built with -mavx2 -mfma only).
#define TARVEN_AVX512_EMULATED 1
#include "avx512_emulated.h"
#include "fastsearch_avx512.cpp"
