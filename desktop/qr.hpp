// QR codes of short texts (the pairing offer, the Plus link text, the page-unlock
// text), drawn as an SVG document for the page or as coloured terminal text.
//
// The symbol: the text as text segments of the encoder's choice, the smallest version
// that holds it at error correction M, the level then raised to Q and H while the data
// still fits that version, the mask by the standard's penalty rule.
#pragma once

#include <string>
#include <string_view>

namespace velmo_desktop::qr {

// One line: a white square of N = S + 6 units and one black path of unit squares, one
// per dark module, shifted by a border of 3.
std::string svg(std::string_view text);

// Two rows of modules per line, half blocks on a bright white background, a light
// border of 2 modules left, right and on top (3 below, S being odd).
std::string terminal_text(std::string_view text);

}  // namespace velmo_desktop::qr
