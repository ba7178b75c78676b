// What every part of certify shares: the set-up error that ends it, and the whole-file write and
// small-file read it uses on the test directory and on the report paths.
//
// The caller expects set-up errors before the programs run (and a failure to start one): the
// message goes to standard error as "certify: <text>" and certify exits with status 2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

[[noreturn]] void setup_error(const std::string& text);

// Writes `text` as the whole of `path` with permission `mode` (created or emptied, never through
// a symbolic link); false with errno set when any step fails.
bool write_file(const std::string& path, const std::string& text, mode_t mode);

// The first bytes of a small file: reading stops once more than `limit` bytes have arrived.
// Nothing when the file cannot be opened (errno tells why).
std::optional<std::string> read_small_file(const std::string& path, size_t limit = 4096);

// The lines of `text`, without their newlines (a last line without one counts too).
std::vector<std::string> lines_of(std::string_view text);

}  // namespace certify
