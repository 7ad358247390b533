#include "desktop/pair_qr.hpp"

#include <fmt/format.h>
#include <qrcodegen.hpp>

namespace velmo_desktop::pair_qr {

namespace {

// The texts drawn are a few hundred bytes at most; one that does not fit a symbol is a
// programming error, and the encoder's exception ends the process.
qrcodegen::QrCode encode(std::string_view text) {
    return qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
}

}  // namespace

std::string svg(std::string_view text) {
    const auto qr = encode(text);
    const int s = qr.getSize(), n = s + 6;
    std::string path;
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x)
            if (qr.getModule(x, y)) path += fmt::format("M{},{}h1v1h-1z", x + 3, y + 3);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path d=\"{1}\" fill=\"#000\"/></svg>",
        n, path);
}

std::string terminal_text(std::string_view text) {
    const auto qr = encode(text);
    const int s = qr.getSize();
    // getModule answers light outside the symbol.
    std::string out;
    for (int y = -2; y < s + 2; y += 2) {
        out += "  ";
        for (int x = -2; x <= s + 1; ++x) {
            const bool top = qr.getModule(x, y), bottom = qr.getModule(x, y + 1);
            if (!top && !bottom) {
                out += "\x1b[107m \x1b[0m";
            } else if (top && !bottom) {
                out += "\x1b[30;107m\u2580\x1b[0m";
            } else if (!top) {
                out += "\x1b[30;107m\u2584\x1b[0m";
            } else {
                out += "\x1b[40m \x1b[0m";
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace velmo_desktop::pair_qr
