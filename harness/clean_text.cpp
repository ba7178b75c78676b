/*
 * Builds an escaped copy of a string byte by byte, with a hex form as the fallback.
 */
#include "clean_text.h"

#include <cstdio>

namespace certify {

std::string clean_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Must come before the printable range, which also holds the backslash.
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0x1b) {
            out += "\\e";
        } else {
            // Four characters and the terminating zero: byte 0x07 gives \x07.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace certify
