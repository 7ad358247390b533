// Accent folding shared by message search and the lexicon.
#include "core/text.hpp"

namespace velmo_core::text {

// Maps accented Latin letters to plain ASCII ones, so that texts can be compared without regard to
// accents. fold_text lower-cases first, then fold_accents walks the UTF-8 bytes and sends each
// character beyond ASCII through the table in fold_char. That order matters: the table knows
// lower-case letters only, so a capital "É" given straight to fold_accents comes out unchanged.
char32_t fold_char(char32_t c) {
    if (c < 0xDF) return c;
    if (c <= 0xFF) {
        switch (c) {
            // One character always gives one character: "straße" becomes "strase", not "strasse".
            case 0xDF: return 's';
            case 0xE0: case 0xE1: case 0xE2: case 0xE3: case 0xE4: case 0xE5: return 'a';
            case 0xE7: return 'c';
            case 0xE8: case 0xE9: case 0xEA: case 0xEB: return 'e';
            case 0xEC: case 0xED: case 0xEE: case 0xEF: return 'i';
            case 0xF1: return 'n';
            case 0xF2: case 0xF3: case 0xF4: case 0xF5: case 0xF6: case 0xF8: return 'o';
            case 0xF9: case 0xFA: case 0xFB: case 0xFC: return 'u';
            case 0xFD: case 0xFF: return 'y';
            default: return c;
        }
    }
    switch (c) {
        case 0x101: case 0x105: return 'a';
        case 0x107: case 0x10D: return 'c';
        case 0x10F: return 'd';
        case 0x113: case 0x119: case 0x11B: return 'e';
        case 0x12B: return 'i';
        case 0x142: return 'l';
        case 0x144: case 0x148: return 'n';
        case 0x14D: return 'o';
        case 0x159: return 'r';
        case 0x15B: case 0x161: return 's';
        case 0x165: return 't';
        case 0x16B: case 0x16F: return 'u';
        case 0x17A: case 0x17C: case 0x17E: return 'z';
        default: return c;
    }
}

void fold_accents(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {  // ASCII passes unchanged
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // This branch has no step of its own: next_char moves i past the whole character.
        text::append_char(out, fold_char(text::next_char(text, i)));
    }
}

std::string fold_text(std::string_view text) {
    std::string out;
    const std::string lower = text::lower(text);
    // Table entries shrink from two bytes to one, so well-formed text needs no more room than
    // this.
    out.reserve(lower.size());
    fold_accents(lower, out);
    return out;
}

}  // namespace velmo_core::text
