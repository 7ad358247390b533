/*
 * Encodes a text as a QR symbol and draws it as an SVG string or as terminal text with colour
 * escapes. Both drawings share one encoding step, which logs and aborts the process if the encoder
 * throws, so callers get no error result. Nothing is kept between calls.
 */
#include "desktop/qr.hpp"

#include <fmt/format.h>
#include <qrcodegen.hpp>

#include <cstdlib>
#include <exception>

#include "platform/log.hpp"

namespace velmo_desktop::qr {

namespace {

using qrcodegen::QrCode;

// Every caller draws a text of a few hundred bytes at most; one that does not fit a
// version-40 symbol is a programming error.
QrCode encode(std::string_view text) {
    try {
        // The copy supplies the terminating null that a view may lack; a null inside the text
        // would end it early.
        return QrCode::encodeText(std::string(text).c_str(), QrCode::Ecc::MEDIUM);
    } catch (const std::exception& e) {
        velmo_platform::log::line(fmt::format("cannot draw a QR code: {}", e.what()));
        std::abort();
    }
}

}  // namespace

std::string svg(std::string_view text) {
    const QrCode code = encode(text);
    const int size = code.getSize();
    // A border of 3 on both sides: 21 modules give 27 units.
    const int n = size + 6;
    std::string out = fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"{0}\" height=\"{0}\" fill=\"#fff\"/><path d=\"",
        n);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (code.getModule(x, y)) fmt::format_to(std::back_inserter(out), "M{},{}h1v1h-1z", x + 3, y + 3);
    out += "\" fill=\"#000\"/></svg>";
    return out;
}

std::string terminal_text(std::string_view text) {
    const QrCode code = encode(text);
    const int size = code.getSize();
    // getModule gives light outside the symbol.
    std::string out;
    // For size 21, y runs from -2 to 22; the last pairs are 20 with 21 and 22 with 23, leaving
    // three light rows below.
    for (int y = -2; y < size + 2; y += 2) {
        out += "  ";
        for (int x = -2; x <= size + 1; ++x) {
            const bool top = code.getModule(x, y);
            const bool bottom = code.getModule(x, y + 1);
            if (!top && !bottom) out += "\x1b[107m \x1b[0m";
            else if (top && !bottom) out += "\x1b[30;107m\u2580\x1b[0m";
            else if (!top && bottom) out += "\x1b[30;107m\u2584\x1b[0m";
            else out += "\x1b[40m \x1b[0m";
        }
        out += '\n';
    }
    return out;
}

}  // namespace velmo_desktop::qr
