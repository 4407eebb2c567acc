// The kernels of a build for any other processor or compiler: the portable
// one alone.
#include "filter_kernels.h"

namespace blentwick {

std::span<const Kernel> built_kernels() {
  static const Kernel kernels[] = {
      {"scalar", [] { return true; }, patch_chunks_scalar, measure_chunks_scalar},
  };
  return kernels;
}

}  // namespace blentwick
