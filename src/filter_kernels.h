// The filter's kernels: its fast paths over whole 64-byte chunks, built
// from the one template in filter_chunks.h once per instruction set, each
// in a file of its own: filter_scalar.cc for any processor, filter_sse2.cc
// and filter_avx2.cc for x86-64. CMake chooses the files of a build by
// whole file, as it chooses the platform, with the one that lists them
// (filter_kernels_x86.cc or filter_kernels_portable.cc); patchblock and
// measureblock take the best that the processor runs, chosen once.
#ifndef BLENTWICK_FILTER_KERNELS_H_
#define BLENTWICK_FILTER_KERNELS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "filter.h"

namespace blentwick {

// The entry points of one kernel, with the contract of the templates in
// filter_chunks.h.
struct Kernel {
  const char* name;
  bool (*runs_here)();  // whether this processor has the instructions it is built with
  const unsigned char* (*patch_chunks)(const unsigned char* p, const unsigned char* end,
                                       Output& out, FilterState& state);
  const unsigned char* (*measure_chunks)(const unsigned char* p, const unsigned char* end,
                                         FilterState& state, std::uint64_t& size);
};

// The kernels of this build, the plainest first; the portable one is
// always among them.
std::span<const Kernel> built_kernels();
// Those of them that this processor runs, the plainest first.
std::vector<const Kernel*> kernels_here();
// The best of them.
const Kernel& best_kernel();

// patchblock and measureblock on a given kernel, so that tests can prove
// each one equal to patchbyte.
void patchblock_with(const Kernel& kernel, std::span<const unsigned char> data, Output& out,
                     FilterState& state);
std::uint64_t measureblock_with(const Kernel& kernel, std::span<const unsigned char> data,
                                FilterState& state);

// Each kernel's entry points, in its own file.
const unsigned char* patch_chunks_scalar(const unsigned char* p, const unsigned char* end,
                                         Output& out, FilterState& state);
const unsigned char* measure_chunks_scalar(const unsigned char* p, const unsigned char* end,
                                           FilterState& state, std::uint64_t& size);
const unsigned char* patch_chunks_sse2(const unsigned char* p, const unsigned char* end,
                                       Output& out, FilterState& state);
const unsigned char* measure_chunks_sse2(const unsigned char* p, const unsigned char* end,
                                         FilterState& state, std::uint64_t& size);
const unsigned char* patch_chunks_avx2(const unsigned char* p, const unsigned char* end,
                                       Output& out, FilterState& state);
const unsigned char* measure_chunks_avx2(const unsigned char* p, const unsigned char* end,
                                         FilterState& state, std::uint64_t& size);

}  // namespace blentwick

#endif  // BLENTWICK_FILTER_KERNELS_H_
