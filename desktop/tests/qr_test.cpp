// QR drawings: the SVG form read back by an outside decoder, its exact shape, and the
// terminal form showing the same modules.
#include "desktop/qr.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/tests/temp_folder.hpp"
#include "platform/tests/linux_only.hpp"

namespace qr = velmo_desktop::qr;

namespace {

using Module = std::pair<int, int>;  // (x, y) in the symbol

const std::vector<std::string> kTexts = {
    "velmounlock:1:0123456789abcdef:00112233445566778899aabbccddeeff",
    "velmolink:1:MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43UOV3HO6DZPIYTEMZUGU3DOOBZGAYTEMZUGU3DOOBZGBRGGZDFMZTWQ2LKNNWG23TP",
    "HELLO 123",
};

// The output of a shell command.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Reads a decimal number at text[at], moving at past it; -1 when there is none.
int read_number(std::string_view text, std::size_t& at) {
    int value = -1;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = (value < 0 ? 0 : value * 10) + (text[at++] - '0');
    return value;
}

// The path data of an SVG drawing.
std::string path_data(const std::string& svg) {
    std::size_t begin = svg.find(" d=\"") + 4, end = svg.find('"', begin);
    return svg.substr(begin, end - begin);
}

// The dark modules of an SVG drawing, and its N; an empty set when the path holds
// anything but unit squares "M{x},{y}h1v1h-1z".
std::pair<std::set<Module>, int> svg_modules(const std::string& svg) {
    std::size_t at = svg.find("viewBox=\"0 0 ") + 13;
    int n = read_number(svg, at);
    std::set<Module> dark;
    const std::string path = path_data(svg);
    for (std::size_t i = 0; i < path.size();) {
        if (path[i++] != 'M') return {{}, n};
        int x = read_number(path, i);
        if (i >= path.size() || path[i++] != ',') return {{}, n};
        int y = read_number(path, i);
        if (x < 0 || y < 0 || path.compare(i, 8, "h1v1h-1z") != 0) return {{}, n};
        i += 8;
        if (!dark.insert({x - 3, y - 3}).second) return {{}, n};
    }
    return {dark, n};
}

class QrDrawing : public velmo_test::TempFolderTest {};

}  // namespace

TEST_F(QrDrawing, SvgReadsBackAsTheText) {
    VELMOD_LINUX_ONLY("the drawing is read back with rsvg-convert and zbarimg");
    for (const auto& text : kTexts) {
        put("code.svg", qr::svg(text));
        const std::string svg = (dir() / "code.svg").string(), png = (dir() / "code.png").string();
        ASSERT_EQ(std::system(("rsvg-convert -w 400 -h 400 -o '" + png + "' '" + svg + "'").c_str()), 0);
        EXPECT_EQ(run("zbarimg --quiet --raw '" + png + "'"), text + "\n");
    }
}

TEST(Qr, SvgShape) {
    const std::string svg = qr::svg(kTexts[0]);
    auto [dark, n] = svg_modules(svg);
    const int s = n - 6;
    EXPECT_EQ(s % 4, 1);  // 21, 25, ... : a real symbol size
    const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(n) + " " +
                             std::to_string(n) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
                             std::to_string(n) + "\" height=\"" + std::to_string(n) +
                             "\" fill=\"#fff\"/><path d=\"M3,3h1v1h-1z";
    EXPECT_EQ(svg.rfind(head, 0), 0u) << svg.substr(0, 200);
    const std::string tail = "\" fill=\"#000\"/></svg>";
    EXPECT_EQ(svg.substr(svg.size() - tail.size()), tail);
    EXPECT_EQ(svg.find('\n'), std::string::npos);
    // Nothing but squares inside the path, each module once.
    const std::string path = path_data(svg);
    ASSERT_FALSE(dark.empty());
    EXPECT_EQ(static_cast<std::size_t>(std::count(path.begin(), path.end(), 'M')), dark.size());
    for (auto [x, y] : dark) EXPECT_TRUE(x >= 0 && y >= 0 && x < s && y < s);
    EXPECT_EQ(qr::svg(kTexts[0]), svg);  // the same text, the same drawing
}

// The terminal form: (S + 5) / 2 lines of S + 4 cells, a light first line, and the
// same modules as the SVG form.
TEST(Qr, TerminalShowsTheSameModules) {
    for (const auto& text : kTexts) {
        auto [dark, n] = svg_modules(qr::svg(text));
        const int s = n - 6;
        const std::string light = "\x1b[107m \x1b[0m", upper = "\x1b[30;107m\u2580\x1b[0m",
                          lower = "\x1b[30;107m\u2584\x1b[0m", both = "\x1b[40m \x1b[0m";
        const std::string drawing = qr::terminal_text(text);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < drawing.size();) {
            std::size_t nl = drawing.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            lines.push_back(drawing.substr(at, nl - at));
            at = nl + 1;
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>((s + 5) / 2));
        std::set<Module> seen;
        for (std::size_t row = 0; row < lines.size(); ++row) {
            std::string_view line = lines[row];
            ASSERT_EQ(line.substr(0, 2), "  ");
            line.remove_prefix(2);
            int y = -2 + 2 * static_cast<int>(row);
            for (int x = -2; x <= s + 1; ++x) {
                bool top = false, bottom = false;
                if (line.rfind(light, 0) == 0) line.remove_prefix(light.size());
                else if (line.rfind(upper, 0) == 0) top = true, line.remove_prefix(upper.size());
                else if (line.rfind(lower, 0) == 0) bottom = true, line.remove_prefix(lower.size());
                else if (line.rfind(both, 0) == 0) top = bottom = true, line.remove_prefix(both.size());
                else FAIL() << "unknown cell at line " << row << " column " << x;
                if (top) seen.insert({x, y});
                if (bottom) seen.insert({x, y + 1});
                if (row == 0) {
                    EXPECT_FALSE(top || bottom);
                }
            }
            EXPECT_TRUE(line.empty()) << "line " << row << " holds more than S + 4 cells";
        }
        EXPECT_EQ(seen, dark) << text;
    }
}
