// The preview of a run: what it would change in each script of the current
// directory, as a unified diff, with nothing written.
//
// The layout only inserts line breaks and indentation, so a line of the old
// text that holds no brace stands unchanged in the new one, and one that
// holds a brace becomes one line or more, as the filter tells by laying it
// out. Each run of such lines shows as its old lines, then the new ones
// that the filter makes of them, within a hunk that has some unchanged
// lines around it for context, as diff -U gives them. A file is read once
// to find the hunks and count their lines, and the lines of each hunk
// again to show them, so memory stays the same whatever the file's size
// or the length of its lines.
#ifndef BLENTWICK_PREVIEW_H_
#define BLENTWICK_PREVIEW_H_

#include <cstdint>
#include <cstdio>
#include <span>

#include "files.h"
#include "run.h"

namespace blentwick {

// Exit statuses of a preview, as diff has them.
inline constexpr int kPreviewSame = 0;     // no file would change
inline constexpr int kPreviewChanges = 1;  // a file would

// For every script that a run would change, a diff of its old text and its
// new one on `out`, the files named a/NAME and b/NAME; a file with no
// brace, or one laid out already, is not named. Where a run would refuse
// the directory (another run in it, a leftover temp.fil, no file to be
// made there), or a file (read-only, not this user's to write or hold, an
// owner or group it could not keep), the preview says so on `err` in a
// run's words, and shows the others. Returns kPreviewSame,
// kPreviewChanges, or kStatusTrouble.
// Each hunk has `context` unchanged lines around its changes, where the
// script has them, as diff -U gives them.
// With folders, the names are FOLDER/NAME.
int preview_scripts(std::span<const Folder> folders, std::FILE* out, std::FILE* err,
                    std::uint64_t context = 3);

}  // namespace blentwick

#endif  // BLENTWICK_PREVIEW_H_
