/*
 * Replaces whole files in one step, reads small files under strict conditions, and turns sizes,
 * rates and counts into the text people see. Both write functions end in write_file_pieces, which
 * fills a new file made by create_beside and renames it over the target once its content is
 * synced. Failures on that path are reported through errno, so the clean-up steps save it and put
 * it back. The unit functions share one table, kRateUnits, so a unit added there is known to all
 * of them.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace certify {

namespace {

// write() may take only part of the text, so the loop goes on from `done` and repeats a call a
// signal broke off. A result of 0 is turned into ENOSPC, as the loop would otherwise never end.
// Empty text succeeds without a write.
bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file beside `path`, "<folder>/.<name>.<16 hex digits>", created by this call alone.
int create_beside(const std::string& path, mode_t mode, std::string& made) {
    // The new file must be in the target's own folder, because rename() cannot cross file systems.
    // "out/run.json" splits into "out/" and "run.json"; a bare name leaves the folder empty,
    // meaning the current one.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned long long r = 0;
        // If no random bytes come, process number and attempt make the name. That is enough, since
        // O_EXCL, not the name, guarantees a new file; the attempt number gives each retry another
        // name.
        if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            r = static_cast<unsigned long long>(getpid()) * 1000003u + attempt;
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx", r);
        made = folder + "." + name + suffix;
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another try; any other error goes back at once with
        // its errno.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

void setup_error(const std::string& text) {
    std::fprintf(stderr, "certify: %s\n", text.c_str());
    std::exit(2);
}

bool write_file(const std::string& path, const std::string& text, mode_t mode) {
    return write_file_pieces(path, mode, [&](const PieceWriter& w) { return w(text); });
}

bool write_file_pieces(const std::string& path, mode_t mode,
                       const std::function<bool(const PieceWriter&)>& produce) {
    std::string tmp;
    // Until the content is complete only the owner can open the file: a `mode` of 0644 starts as
    // 0600. The later fchmod sets the full mode, which the umask does not cut down.
    int fd = create_beside(path, mode & 0600, tmp);
    if (fd < 0) return false;
    // Pieces are gathered into writes of about a megabyte.
    constexpr size_t kChunk = 1 << 20;
    std::string held;
    bool failed = false;
    // True may only mean the piece is held in memory, so a full disk can show up at a later piece
    // or at the last write. After one failure every further piece is refused, so no text follows a
    // gap.
    PieceWriter writer = [&](std::string_view piece) {
        if (failed) return false;
        held.append(piece);
        if (held.size() >= kChunk) {
            failed = !write_all(fd, held);
            held.clear();
        }
        return !failed;
    };
    // Cleared so that a `produce` that gives up without a system error is reported as EIO below,
    // not with a stale errno.
    errno = 0;
    // The rest of the held text, the mode and the sync must all come before the rename. Renaming
    // first could leave a cut-off file under the final name after a crash.
    bool ok = produce(writer) && !failed && write_all(fd, held) && fchmod(fd, mode) == 0 &&
              fsync(fd) == 0;
    int err = errno != 0 ? errno : EIO;
    // close() can report a late write error, which must stop the rename. If something failed
    // earlier, that first error is kept.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        // unlink() may change errno, so the saved cause is set again after it.
        unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

std::optional<std::string> read_small_file(const std::string& path, size_t limit,
                                           std::string* why) {
    auto refuse = [&](std::string text) -> std::optional<std::string> {
        if (why != nullptr) *why = std::move(text);
        return std::nullopt;
    };
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait. O_NOFOLLOW covers the last
    // component only; links in the folders above are still followed.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        struct stat st;
        // ELOOP can also come from looping links among the folders, so lstat confirms that the
        // name itself is a link.
        if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return refuse("it is a symbolic link");
        errno = err;
        return refuse(std::strerror(err));
    }
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is the one read even if
    // the name changes meanwhile.
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return refuse(std::strerror(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(std::string("it is ") + file_kind(st.st_mode) + ", not a regular file");
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return refuse(std::strerror(err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Stops once the limit is passed, so a huge or growing file costs at most one buffer more
        // than `limit`. With 4096, a file of 4096 bytes is accepted and one of 4097 refused.
        if (out.size() > limit) break;
    }
    close(fd);
    if (out.size() > limit) return refuse("it is larger than " + std::to_string(limit) + " bytes");
    return out;
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : "";
}

const char* file_kind(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "an unknown kind of file";
}

// 1536 gives "1.5 KiB". 1048575 divides to 1023.999, which would print as "1024.0 KiB", so it is
// divided again and gives "1.0 MiB". The bound on `u` keeps the index inside the table.
std::string iec_size(unsigned long long bytes) {
    static const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes);
    int u = 0;
    // A value that would round up to 1024.0 is shown in the next unit.
    while (v >= 1023.95 && u < 6) {
        v /= 1024;
        u++;
    }
    char out[32];
    std::snprintf(out, sizeof out, "%.1f %s", v, units[u]);
    return out;
}

namespace {

struct RateUnit {
    const char* logged;
    const char* shown;
    double bytes;
};
constexpr RateUnit kRateUnits[] = {{"Mb/sec", "MiB/s", 1048576}, {"Kb/sec", "KiB/s", 1024}};

}  // namespace

std::string shown_unit(const std::string& unit) {
    for (const auto& r : kRateUnits)
        if (unit == r.logged) return r.shown;
    return unit;
}

std::string shown_label(const std::string& label) {
    for (const auto& r : kRateUnits) {
        std::string_view logged = r.logged;
        // The length test comes first because the subtraction is unsigned and would wrap for a
        // label shorter than the unit.
        if (label.size() >= logged.size() &&
            label.compare(label.size() - logged.size(), logged.size(), logged) == 0)
            return label.substr(0, label.size() - logged.size()) + r.shown;
    }
    return label;
}

double bytes_per_unit(const std::string& unit) {
    for (const auto& r : kRateUnits)
        if (unit == r.logged) return r.bytes;
    return 0;
}

std::string grouped(unsigned long long n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in where the digits left are a multiple of three: 1234567 gets one before
        // the 2 and one before the 5.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// An empty line in the middle is kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines, and a carriage return stays in its line.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace certify
