// The names of the files the run works on: which names it takes, and how a
// name is shown on a terminal.
#ifndef BLENTWICK_NAMES_H_
#define BLENTWICK_NAMES_H_

#include <string>
#include <string_view>

namespace blentwick {

// Whether the name is one the run rewrites, by its spelling alone: ".hc" at
// the end in any letter case, after a base name that does not begin with ".".
bool is_script_name(std::string_view name);

// Whether Windows takes the name for something other than a file of the
// folder: a device's (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, their
// superscript forms, CONIN$ and CONOUT$, in any letter case, with any
// extension), or one with ':' (a drive, or a stream of another file).
bool misread_by_windows(std::string_view name);

// The name as it is safe to show on a terminal, read as UTF-8. A backslash
// becomes \\, so that every escape below is unambiguous. Control
// characters, C1 ones included, and bytes that are not UTF-8 become \xHH,
// one per byte. Characters that are invisible or turn the direction of the
// text (bidirectional controls, zero-width and other format characters)
// become \u{hex}. Every other character stays as it is.
std::string printable_name(std::string_view name);

// A name as Windows gives it, in UTF-16 that may hold a lone surrogate, in
// UTF-8 in which such a surrogate is encoded like any other code point (as
// in WTF-8), so that every name can be converted back and opened; shown, its
// bytes are escaped.
std::string utf8_from_utf16(std::u16string_view name);
// The way back, for any bytes: those that are not such UTF-8 stand for
// themselves.
std::u16string utf16_from_utf8(std::string_view name);

}  // namespace blentwick

#endif  // BLENTWICK_NAMES_H_
