// The filter on standard input: a text laid out as a rewrite lays out a
// file, from standard input onto standard output, for an editor or a
// pipe. Touches no file of the directory.
#ifndef BLENTWICK_STREAM_H_
#define BLENTWICK_STREAM_H_

#include <cstdio>

namespace blentwick {

// Lays out all of `in` onto `out`, a block at a time, byte for byte as a
// rewrite would: memory stays the same whatever the text's size. A read
// or a write that fails is reported on `err`. Returns the exit status.
int lay_out_stream(std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace blentwick

#endif  // BLENTWICK_STREAM_H_
