// The kernels of an x86-64 build with GCC or Clang: the portable one, SSE2,
// which every such processor has, and AVX2 for those that have all of its
// features. Compiled without them, as the test for them must be.
#include "filter_avx2_features.h"
#include "filter_kernels.h"

namespace blentwick {
namespace {

bool avx2_runs_here() {
  __builtin_cpu_init();
  return BLENTWICK_AVX2_FEATURES_PRESENT;
}

}  // namespace

std::span<const Kernel> built_kernels() {
  static const Kernel kernels[] = {
      {"scalar", [] { return true; }, patch_chunks_scalar, measure_chunks_scalar},
      {"sse2", [] { return true; }, patch_chunks_sse2, measure_chunks_sse2},
      {"avx2", avx2_runs_here, patch_chunks_avx2, measure_chunks_avx2},
  };
  return kernels;
}

}  // namespace blentwick
