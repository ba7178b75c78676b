// What every part of certify shares: the set-up error that ends it, and the whole-file write and
// small-file read it uses on the test directory, the report paths and the password file.
//
// The caller expects set-up errors before the programs run (and a failure to start one): the
// message goes to standard error as "certify: <text>" and certify exits with status 2.
//
// Neither file function ever waits on something outside or goes through a name someone else
// planted: a write goes to a new file of its own beside the target and is renamed over it, a read
// opens without following a link and without waiting (a FIFO or a device is refused at once).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

[[noreturn]] void setup_error(const std::string& text);

// Writes `text` as the whole of `path` with permission `mode`: into a new file beside it (created
// with O_EXCL and O_NOFOLLOW under a name of its own), synced, then renamed over `path`. So `path`
// keeps its old content or gets the whole new text, never a part, and a link or FIFO planted under
// its name is replaced, never followed. False with errno set when a step fails; the new file is
// removed then.
bool write_file(const std::string& path, const std::string& text, mode_t mode);

// The same for a text made piece by piece (a report too large to hold whole): `produce` hands
// each piece to the writer it is given, which returns false when the piece could not be written
// (errno set); `produce` returns false to give up.
using PieceWriter = std::function<bool(std::string_view)>;
bool write_file_pieces(const std::string& path, mode_t mode,
                       const std::function<bool(const PieceWriter&)>& produce);

// The whole of a small regular file. Opened with O_NONBLOCK and O_NOFOLLOW, so a FIFO, a device
// or a symbolic link under its name is refused at once and never waited on. Nothing when it cannot
// be read; `why`, when given, then holds the reason: "it is a symbolic link", "it is a FIFO, not
// a regular file", "it is larger than N bytes", or the system's text.
std::optional<std::string> read_small_file(const std::string& path, size_t limit = 4096,
                                           std::string* why = nullptr);

// The last component of a path ("sda" of "/sys/block/sda"), and the path with every link
// resolved ("" when it cannot be).
std::string base_name(const std::string& path);
std::string real_path(const std::string& path);

// "a FIFO", "a directory", "a symbolic link", "a device", "a socket" or "a regular file".
const char* file_kind(mode_t mode);

// One unit system in everything certify shows: sizes in IEC units ("195.3 MiB", "256.0 GiB",
// "512 bytes"), one decimal from KiB on.
std::string iec_size(unsigned long long bytes);

// The unit a program's rate is shown in: its logs say "Mb/sec" and "Kb/sec" for what are
// mebibytes (1,048,576 bytes) and kibibytes a second, shown as "MiB/s" and "KiB/s"; other units
// ("MIPS", "writes/sec") as they are. `label` is a figure's label ending in its unit.
std::string shown_unit(const std::string& unit);
std::string shown_label(const std::string& label);
// The bytes a second of one of the rate units ("Mb/sec", "Kb/sec"), 0 for another unit.
double bytes_per_unit(const std::string& unit);

// 2048000000 as "2,048,000,000".
std::string grouped(unsigned long long n);

// The lines of `text`, without their newlines (a last line without one counts too).
std::vector<std::string> lines_of(std::string_view text);

}  // namespace certify
