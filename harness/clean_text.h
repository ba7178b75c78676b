// The one cleaner for text certify shows that came from outside it: mount points and mount
// sources, sysfs and udev values, the folders of PATH, link targets, what a server or a tool said.
// Such text may hold bytes a terminal takes as commands (ESC starts a sequence that can move the
// cursor, retitle the window or rewrite what was shown), so none of them reaches the screen raw.
//
// Printable ASCII stays as it is. Every other byte is shown as an escape the person can read and
// copy: "\t", "\n", "\r", "\e" for the usual ones, "\xHH" for the rest (other control bytes, DEL
// and every byte from 0x80 up, which covers the 8-bit control codes and any text that is not
// ASCII), and a backslash as "\\", so the shown text tells exactly which bytes were there.
#pragma once

#include <string>
#include <string_view>

namespace certify {

std::string clean_text(std::string_view s);

}  // namespace certify
