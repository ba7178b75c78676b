// The text cleaner on any bytes: what it gives is printable ASCII only (nothing a terminal could
// take as a command), and reading its escapes back gives exactly the bytes it was given, so no
// two texts are shown alike.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "clean_text.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The bytes a cleaned text stands for; aborts on an escape the cleaner does not write.
std::string read_back(const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown[i] != '\\') {
            out += shown[i];
            continue;
        }
        if (++i >= shown.size()) abort();
        switch (shown[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'e':
                out += '\x1b';
                break;
            case 'x': {
                if (i + 2 >= shown.size()) abort();
                int hi = hex_digit(shown[i + 1]), lo = hex_digit(shown[i + 2]);
                if (hi < 0 || lo < 0) abort();
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string shown = certify::clean_text(text);
    for (char c : shown)
        if (c < 0x20 || c > 0x7e) abort();
    if (read_back(shown) != text) abort();
    return 0;
}
