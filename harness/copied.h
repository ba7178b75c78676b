// Lines a program copied into its log from a tool it ran: graphics marks every line of x11perf's
// output "x11perf: " behind the log prefix. What such a line says is the tool's (or its X
// server's), outside text: never an error, a dump, an iteration or a stop line of the program.
// The readers of the log ask copied_output before they read a line as one of the frame's.
#pragma once

#include <string_view>

namespace certify {

// Whether the text of a prefixed log line is a copy of a tool's output.
bool copied_output(std::string_view text);

}  // namespace certify
