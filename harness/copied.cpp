/*
 * Tells a copied line by its first nine characters; shorter text never matches.
 */
#include "copied.h"

namespace certify {

bool copied_output(std::string_view text) {
    return text.substr(0, 9) == "x11perf: ";
}

}  // namespace certify
