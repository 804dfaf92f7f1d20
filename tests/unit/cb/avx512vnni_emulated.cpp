// The AVX-512 VNNI int16 kernels over SIMDe's portable AVX-512 (see
// avx512_emulated.cpp).
#define TARVEN_AVX512_EMULATED 1
#define TARVEN_AVX512_VNNI 1
#include "avx512_emulated.h"
#include "fastsearch_avx512.cpp"
