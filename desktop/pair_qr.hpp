// The pairing offer drawn as a QR code: an SVG document for the page and coloured
// half-block text for a terminal. The symbol: the text as the encoder's own segments,
// the smallest version that holds it at error correction M, the level then raised while
// the data still fits that version.
#pragma once

#include <string>
#include <string_view>

namespace velmo_desktop::pair_qr {

// One line: a white square of S + 6 units and one black path of unit squares, one per
// dark module, shifted by a border of 3.
std::string svg(std::string_view text);

// Two rows of modules per line, half blocks on a bright white background, a light border
// of 2 modules left, right and on top.
std::string terminal_text(std::string_view text);

}  // namespace velmo_desktop::pair_qr
