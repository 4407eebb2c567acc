#include "filter.h"

#include <cstring>

#include "filter_chunks.h"
#include "filter_kernels.h"

namespace blentwick {
namespace {

using chunks::kClose;
using chunks::kLineBreak;
using chunks::kOpen;

bool is_brace(unsigned char c) { return c == kOpen || c == kClose; }

// Indentation is copied from the spaces of the lead template, a piece at a
// time, so any depth is written without allocating.
constexpr const char* kSpaces = chunks::kLead.bytes + 1;
constexpr std::size_t kUnitsPerRun = (sizeof chunks::kLead.bytes - 1) / kIndentWidth;

void indent(std::uint64_t units, Output& out) {
  while (units > kUnitsPerRun) {
    out.append(kSpaces, kIndentWidth * kUnitsPerRun);
    units -= kUnitsPerRun;
  }
  out.append(kSpaces, kIndentWidth * units);
}

// Offset of the first brace in [data, data + size), or size if none. Only
// the tails of blocks, and outputs too small for the kernels, come here.
std::size_t find_brace(const unsigned char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size && !is_brace(data[i])) ++i;
  return i;
}

// The layout of one byte. Inlined where the state is a local copy that the
// compiler can keep in registers.
[[gnu::always_inline]] inline void patch_one(unsigned char data, Output& out, FilterState& state) {
  if (data == kOpen) ++state.ident;
  if (is_brace(data)) {
    ++state.numfile;
    out.put(kLineBreak);
    if (state.ident > 1) indent(static_cast<std::uint64_t>(state.ident - 1), out);
  }
  out.put(static_cast<char>(data));
  if (data == kClose) --state.ident;
  if (state.after_close) out.put(kLineBreak);
  state.after_close = data == kClose;
}

// patchblock for any input and any output buffer: runs of ordinary bytes
// are copied whole, each brace and each byte after a closing brace takes
// patch_one's way.
void patch_plainly(const unsigned char* p, const unsigned char* end, Output& out,
                   FilterState& state) {
  while (p != end) {
    if (is_brace(*p) || state.after_close) {
      patch_one(*p++, out, state);
      continue;
    }
    const std::size_t run = find_brace(p, static_cast<std::size_t>(end - p));
    out.append(reinterpret_cast<const char*>(p), run);
    p += run;
  }
}

// Bytes in front of a brace met at depth `ident` (counted after an opening
// brace, before a closing one): the line break and the indentation.
std::uint64_t lead_of_brace(std::int64_t ident) {
  if (ident <= 1) return 1;
  const auto units = static_cast<std::uint64_t>(ident - 1);
  return units > (kMostBytes - 1) / kIndentWidth ? kMostBytes : 1 + kIndentWidth * units;
}

// measureblock for any input, brace by brace.
std::uint64_t measure_plainly(const unsigned char* p, const unsigned char* end,
                              FilterState& state) {
  std::uint64_t size = static_cast<std::uint64_t>(end - p);
  // The byte after a closing brace ends its line, even across blocks.
  if (p != end && state.after_close) size = add_saturated(size, 1);
  for (p += find_brace(p, static_cast<std::size_t>(end - p)); p != end;
       p += find_brace(p, static_cast<std::size_t>(end - p))) {
    ++state.numfile;
    if (*p == kOpen) {
      ++state.ident;
      size = add_saturated(size, lead_of_brace(state.ident));
    } else {
      size = add_saturated(size, lead_of_brace(state.ident));
      --state.ident;
      if (p + 1 != end) size = add_saturated(size, 1);
    }
    ++p;
  }
  return size;
}

// The indentation units of a brace met at depth `ident`, counted as the
// layout counts it.
std::uint64_t units_of(std::int64_t ident) {
  return ident > 1 ? static_cast<std::uint64_t>(ident - 1) : 0;
}

// Whether `spaces` are exactly the indentation of `units` units.
bool is_indentation(std::int64_t spaces, std::uint64_t units) {
  return spaces >= 0 && static_cast<std::uint64_t>(spaces) % kIndentWidth == 0 &&
         static_cast<std::uint64_t>(spaces) / kIndentWidth == units;
}

// A brace of the text: it stands right after its lead, the line break and
// its indentation, and is counted as the filter counts it.
void check_brace(unsigned char brace, LayoutCheck& check) {
  if (brace == kOpen) ++check.ident;
  if (!is_indentation(check.lead, units_of(check.ident))) check.failed = true;
  if (brace == kClose) --check.ident;
  check.lead = -1;
}

[[gnu::always_inline]] inline void check_one(unsigned char data, LayoutCheck& check) {
  using Owed = LayoutCheck::Owed;
  switch (check.owed) {
    case Owed::kLineBreak:
      if (data != kLineBreak) check.failed = true;
      check.owed = check.closes_again ? Owed::kByteAfterClose : Owed::kNothing;
      check.lead = -1;
      return;
    case Owed::kByteAfterClose:
      if (data == kLineBreak) {
        // The byte after the brace, or the first of a brace's lead.
        check.owed = Owed::kLeadAfterClose;
        check.lead = 0;
        return;
      }
      if (is_brace(data)) break;  // with no lead in front of it
      check.owed = Owed::kLineBreak;
      check.closes_again = false;
      check.lead = -1;
      return;
    case Owed::kLeadAfterClose:
      if (data == ' ') {
        ++check.lead;
        return;
      }
      if (is_brace(data)) {
        // Its lead: the line break it owed comes after it.
        check_brace(data, check);
        check.owed = Owed::kLineBreak;
        check.closes_again = data == kClose;
        return;
      }
      // The line break was the byte after the brace: this one ends its
      // line, and begins no lead.
      if (data != kLineBreak || check.lead != 0) check.failed = true;
      check.owed = Owed::kNothing;
      check.lead = -1;
      return;
    case Owed::kNothing:
      break;
  }
  if (is_brace(data)) {
    check_brace(data, check);
    if (data == kClose) check.owed = Owed::kByteAfterClose;
  } else if (data == kLineBreak) {
    check.lead = 0;
  } else if (data == ' ' && check.lead >= 0) {
    ++check.lead;
  } else {
    check.lead = -1;
  }
}

// The lead that stands at `end`, after the bytes from `begin`, which hold
// no brace, where `lead` stood at `begin` and nothing was owed: only the
// spaces since the last line break count, found from the end backwards.
std::int64_t lead_at(const unsigned char* begin, const unsigned char* end, std::int64_t lead) {
  const unsigned char* spaces = end;
  while (spaces != begin && spaces[-1] == ' ') --spaces;
  const auto count = static_cast<std::int64_t>(end - spaces);
  if (spaces == begin) return lead >= 0 ? lead + count : -1;
  return spaces[-1] == kLineBreak ? count : -1;
}

}  // namespace

void checkbyte(unsigned char data, LayoutCheck& check) {
  if (!check.failed) check_one(data, check);
}

void checkblock(std::span<const unsigned char> data, LayoutCheck& check) {
  LayoutCheck local = check;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  while (p != end && !local.failed) {
    if (local.owed != LayoutCheck::Owed::kNothing) {
      check_one(*p++, local);
      continue;
    }
    // Until the next brace, only the lead changes.
    const unsigned char* const brace = p + find_brace(p, static_cast<std::size_t>(end - p));
    local.lead = lead_at(p, brace, local.lead);
    if (brace == end) break;
    check_one(*brace, local);
    p = brace + 1;
  }
  check = local;
}

bool laid_out(const LayoutCheck& check) {
  // A byte after a closing brace, or the start of a lead after it, owes
  // the line break that would end its line.
  return !check.failed && (check.owed == LayoutCheck::Owed::kNothing ||
                           check.owed == LayoutCheck::Owed::kByteAfterClose);
}

Output::Room Output::renew(char* cursor, std::size_t bytes) {
  if (cursor != nullptr) used_ = static_cast<std::size_t>(cursor - buffer_.data());
  if (bytes > buffer_.size() - used_) flush();
  return {buffer_.data() + used_, buffer_.data() + buffer_.size()};
}

Output::Room write_deep_lead(Output& out, char* cursor, std::uint64_t units, std::size_t room) {
  out.renew(cursor, 0);
  out.put(kLineBreak);
  indent(units, out);
  return out.renew(nullptr, room);
}

std::vector<const Kernel*> kernels_here() {
  std::vector<const Kernel*> here;
  for (const Kernel& kernel : built_kernels())
    if (kernel.runs_here()) here.push_back(&kernel);
  return here;
}

// The processor does not change while the program runs: asked once.
const Kernel& best_kernel() {
  static const Kernel& best = *kernels_here().back();
  return best;
}

void patchblock_with(const Kernel& kernel, std::span<const unsigned char> data, Output& out,
                     FilterState& state) {
  // A local copy of the state, so that it can live in registers: through a
  // reference, every store into the output's char buffer might change it.
  FilterState local = state;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  if (out.capacity() >= chunks::kDirectBuffer) p = kernel.patch_chunks(p, end, out, local);
  patch_plainly(p, end, out, local);
  state = local;
}

std::uint64_t measureblock_with(const Kernel& kernel, std::span<const unsigned char> data,
                                FilterState& state) {
  FilterState local = state;
  const unsigned char* p = data.data();
  const unsigned char* const end = p + data.size();
  std::uint64_t size = 0;
  p = kernel.measure_chunks(p, end, local, size);
  size = add_saturated(size, measure_plainly(p, end, local));
  if (!data.empty()) local.after_close = data.back() == chunks::kClose;
  state = local;
  return size;
}

void patchbyte(unsigned char data, Output& out, FilterState& state) { patch_one(data, out, state); }

void patchblock(std::span<const unsigned char> data, Output& out, FilterState& state) {
  patchblock_with(best_kernel(), data, out, state);
}

std::uint64_t measureblock(std::span<const unsigned char> data, FilterState& state) {
  return measureblock_with(best_kernel(), data, state);
}

}  // namespace blentwick
