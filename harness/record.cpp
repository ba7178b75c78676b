/*
 * Writes a run's log into a folder held to the trust rules of paths.h, and deletes that folder's
 * oldest logs beyond a fixed number. open() checks or makes the folder, creates the file, reserves
 * room and prunes; from then on text goes through line(), which output() and end_output() also
 * feed with what the tested programs print. They share the descriptor fd_: while it is negative,
 * line() and close() do nothing. Set-up failures come back as text, whereas a failed write is only
 * counted, so a full disk does not stop the caller.
 */
#include "record.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "paths.h"
#include "report.h"

namespace certify {

namespace {

// Room reserved for the record at its start: some 20,000 lines, more than a run's verdict needs.
constexpr off_t kReserved = 2 << 20;
// A program's output line longer than this goes into the record in pieces.
constexpr size_t kLongestOutput = 4096;

// A relative HOME is passed over for the password entry of the effective user; "" means neither
// gave a folder, which the callers turn into a refusal.
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    struct passwd* pw = getpwuid(geteuid());
    return pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "";
}

}  // namespace

RunRecord::~RunRecord() {
    close();
}

std::string RunRecord::default_folder() {
    // A relative value is ignored, as it would make the folder depend on the current directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/certify";
    if (geteuid() == 0) return "/var/log/certify";
    std::string home = home_folder();
    return home.empty() ? "" : home + "/.local/state/certify";
}

namespace {

const char* const kRecordRisk = "other users could plant links there for certify to write through";

std::string refusal_text(const std::string& folder, const FolderCheck& check) {
    return "the record's folder " + folder + ": " + check.refusal +
           (check.untrusted ? std::string(": ") + kRecordRisk : std::string()) + "; " + check.fix;
}

}  // namespace

namespace {

// "<yyyymmdd-hhmmss>-<pid>.log": the names of the records, which sort by their start.
bool is_record_name(const std::string& n) {
    // The shortest name that passes has a one-digit pid: 8 + 1 + 6 + 1 + 1 + 4 = 21 characters, as
    // in "20250102-030405-7.log". The length is tested first so that the fixed positions after it
    // exist.
    if (n.size() < 21 || n.compare(n.size() - 4, 4, ".log") != 0 || n[8] != '-' || n[15] != '-')
        return false;
    for (size_t i = 0; i + 4 < n.size(); i++)
        if (i != 8 && i != 15 && !std::isdigit(static_cast<unsigned char>(n[i]))) return false;
    return true;
}

}  // namespace

int RunRecord::prune(const std::string& folder, int keep) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return 0;
    std::vector<std::string> records;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st;
        // A link, a folder or another user's file is left alone even when its name fits.
        if (is_record_name(name) &&
            fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == geteuid())
            records.push_back(name);
    }
    // Sorted by start time; two of one second by their pid's digits, oldest first at equal width.
    std::sort(records.begin(), records.end(), [](const std::string& a, const std::string& b) {
        // Within one second a shorter name has a shorter pid, so "-999.log" sorts before
        // "-1000.log"; plain text order would reverse them.
        return a.size() != b.size() && a.compare(0, 15, b, 0, 15) == 0 ? a.size() < b.size()
                                                                       : a < b;
    });
    int removed = 0;
    // Adding `keep` to the index avoids an unsigned subtraction that would wrap when there are
    // fewer records than that: 12 records with keep 10 lose indexes 0 and 1, 3 records lose none.
    // A negative keep counts as 0.
    for (size_t i = 0; i + static_cast<size_t>(std::max(keep, 0)) < records.size(); i++)
        removed += unlinkat(dirfd(d), records[i].c_str(), 0) == 0;
    closedir(d);
    return removed;
}

// Makes the same folder check as open() but creates nothing, so it can be asked ahead of a run.
// When the last parts are missing, write access is tested on the deepest existing folder, where
// they would be made.
std::string RunRecord::folder_refusal(const std::string& folder) {
    if (folder.empty()) return "no folder for the record: set XDG_STATE_HOME or HOME";
    FolderCheck check = check_folder(folder, Owner::self, true);
    if (!check.refusal.empty()) return refusal_text(folder, check);
    if (access(check.resolved.c_str(), W_OK | X_OK) != 0)
        return "the record's folder " + folder + ": cannot write into " + check.resolved + ": " +
               std::strerror(errno);
    return "";
}

std::string RunRecord::open(const std::string& folder) {
    if (folder.empty()) return "no folder for the record: set XDG_STATE_HOME or HOME";
    FolderCheck check = check_folder(folder, Owner::self, true);
    std::string resolved = check.resolved;
    if (check.refusal.empty() && !check.missing.empty()) {
        FolderCheck made;
        auto path = make_trusted_folder(check, made);
        // Taking over the second check lets the one test below report both a refused folder and a
        // failed creation.
        check = made;
        if (path) resolved = *path;
    }
    if (!check.refusal.empty()) return refusal_text(folder, check);
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char name[64];
    strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
    path_ = resolved + "/" + name + "-" + std::to_string(getpid()) + ".log";
    // O_EXCL makes an existing name an error, so an earlier record is never continued or
    // overwritten.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC,
                 0600);
    if (fd_ < 0) return "cannot make the record " + path_ + ": " + std::strerror(errno);
    // Where the file system does not reserve room (tmpfs does; some do not), the record simply
    // takes its chances with the rest.
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, kReserved) != 0) {
    }
    // Must be set before the first line(), which stamps seconds elapsed since it.
    clock_gettime(CLOCK_MONOTONIC, &started_);
    // The new file already exists here and so counts towards the number kept.
    int removed = prune(resolved, kKeptRecords);
    char when[64];
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S%z", &tm);
    line(std::string("certify's record of the run started ") + when);
    if (removed > 0)
        line("removed the " + std::to_string(removed) + " oldest record" +
             (removed == 1 ? "" : "s") + " of this folder: it keeps the last " +
             std::to_string(kKeptRecords) + " runs'");
    return "";
}

void RunRecord::line(std::string_view text) {
    if (fd_ < 0) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long seconds = static_cast<long>(now.tv_sec - started_.tv_sec);
    std::string out;
    size_t start = 0;
    // Runs at least once, so empty text still gives a stamped blank line; "a\nb" gives two lines
    // with one stamp, and a final newline adds no blank line.
    do {
        size_t nl = text.find('\n', start);
        std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%6ld  ", seconds);
        out += stamp + plain_text(piece) + "\n";
        start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    } while (start < text.size());
    // One write: the record is appended to by this process alone, but a line is never split.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(fd_, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Counts calls that lost text, not bytes, and keeps the first error only; a write of 0
            // bytes sets no errno, so it is noted as a full disk.
            if (lost_++ == 0) lost_errno_ = n < 0 ? errno : ENOSPC;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// `pending` belongs to the caller and carries an unfinished line between calls: after "ab\ncd",
// "ab" is recorded and "cd" waits for its newline.
void RunRecord::output(const std::string& test, std::string& pending, std::string_view bytes) {
    pending.append(bytes);
    size_t start = 0;
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
        line(test + " output: " + pending.substr(start, nl - start));
        start = nl + 1;
    }
    pending.erase(0, start);
    // Bounds what a program that prints no newline can pile up: 10000 pending bytes become two
    // pieces of 4096, and 1808 stay.
    while (pending.size() > kLongestOutput) {
        line(test + " output: " + pending.substr(0, kLongestOutput));
        pending.erase(0, kLongestOutput);
    }
}

void RunRecord::end_output(const std::string& test, std::string& pending) {
    if (!pending.empty()) line(test + " output: " + pending);
    pending.clear();
}

void RunRecord::close() {
    if (fd_ < 0) return;
    // A truncation to its own size gives back the room reserved beyond the end.
    off_t size = lseek(fd_, 0, SEEK_END);
    if (size >= 0 && ftruncate(fd_, size) != 0) size = -1;
    ::close(fd_);
    // Makes a second close(), such as the destructor's, harmless.
    fd_ = -1;
}

}  // namespace certify
