/*
 * Works on text byte by byte without shared state or locale, so only ASCII letters fold and only
 * ASCII digits count. percent_decode() builds its result through hex_value(), and host_allowed()
 * splits off the port before ascii_iequals() compares the name.
 */
#include "common/text.hpp"

namespace tollvane {

std::string_view trim(std::string_view text) {
    const std::size_t start = text.find_first_not_of(WHITE_SPACE);
    // Text of white space alone has to leave here: substr() throws when its start is npos.
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(WHITE_SPACE) - start + 1);
}

bool equal_in_constant_time(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    // volatile: the loop must not stop at the first difference, whatever the optimiser sees.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff = diff | static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two more bytes: "%4" has 0 + 2 >= 2 and is refused, while "%41"
            // passes and gives 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= text.size()) return std::nullopt;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        // Tested after decoding, so "%00" and a raw NUL byte are both refused.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

bool host_allowed(std::string_view host) {
    std::string_view name = host;
    if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
        // The first colon splits, so "::1" leaves ":1" as its port and is refused below.
        const std::string_view port = host.substr(colon + 1);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
        }
        name = host.substr(0, colon);
    }
    return ascii_iequals(name, "localhost") || name == "127.0.0.1";
}

}  // namespace tollvane
