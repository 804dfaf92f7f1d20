// The AVX-512 int16 kernels with VNNI's fused multiply-add (vpdpwssd):
// the same source, compiled with -mavx512vnni as well.
#define TARVEN_AVX512_VNNI 1
#include "fastsearch_avx512.cpp"
