/*
 * Decides whether folders, device paths and report files may be used, judging who else could
 * change them. check_folder and resolve_device_path each walk a path part by part with lstat,
 * following links themselves, so that every folder and link passed on the way is judged and not
 * just the end. The parts still to take lie on a stack, and a link's target is pushed on top of
 * them. make_trusted_folder carries on from a check_folder answer that names missing folders, and
 * report_path_refusal uses the same walk for a report's folder. Refusals come back as text for the
 * user, so callers must look at that text before using a resolved path.
 */
#include "paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace certify {

namespace {

// Counted over the whole walk, not for each part, so links that lead to each other end it: 40 are
// followed and the 41st is refused.
constexpr int kMostLinks = 40;

// Root counts as well as this user because root can change any file anyway. The effective user is
// asked for, the one new files will belong to.
bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

std::string mode_text(mode_t mode) {
    char text[8];
    // The mask drops the file type and keeps the sticky and set-id bits: 041777 reads "1777".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string uid_text(uid_t uid) {
    return "uid " + std::to_string(uid);
}

// Pushes the parts of `path` so that the first is taken first.
void push_parts(std::vector<std::string>& todo, const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// Takes its own copy of the stack and empties that, so the caller's walk is untouched. Empty and
// "." parts are left out, and ".." stays in.
std::string rest_of(std::vector<std::string> todo) {
    std::string out;
    while (!todo.empty()) {
        if (!todo.back().empty() && todo.back() != ".")
            out += (out.empty() ? "" : "/") + todo.back();
        todo.pop_back();
    }
    return out;
}

const char* const kFixWay =
    "use a folder whose every parent belongs to you or root and is writable by nobody else";

// A folder on the way: it must belong to this user or root, and others may write into it only
// when it is sticky. False with the refusal set in `out`.
bool ancestor_ok(const std::string& path, const struct stat& st, FolderCheck& out) {
    if (!trusted_owner(st.st_uid)) {
        out.refusal = path + ", a folder on the way, belongs to " + uid_text(st.st_uid);
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        out.refusal = path + ", a folder on the way, is writable by others and not sticky (mode " +
                      mode_text(st.st_mode) + ")";
    } else {
        return true;
    }
    out.fix = kFixWay;
    out.untrusted = true;
    return false;
}

bool target_ok(const std::string& path, const struct stat& st, Owner owner, FolderCheck& out) {
    // A shared folder needs no more than a folder on the way does, so /tmp will do. The other
    // kinds fall through to the stricter tests, where the sticky bit is no excuse: mode 1777 is
    // refused there.
    if (owner == Owner::shared) return ancestor_ok(path, st, out);
    if (owner == Owner::self ? st.st_uid != geteuid() : !trusted_owner(st.st_uid)) {
        out.refusal = path + " belongs to " + uid_text(st.st_uid) + ", not to you (" +
                      uid_text(geteuid()) + (owner == Owner::or_root ? ") or root" : ")");
        out.fix = owner == Owner::self
                      ? "use a folder of your own (certify makes one that is missing)"
                      : "use a folder of your own or root's";
        out.untrusted = true;
        return false;
    }
    // Comes after the owner test, so the advice to run chmod is given only for a folder of this
    // user's or root's.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        out.refusal = path + " is writable by others (mode " + mode_text(st.st_mode) + ")";
        out.fix =
            "take their write permission away (chmod go-w " + path + ") or use another folder";
        out.untrusted = true;
        return false;
    }
    return true;
}

void refuse(FolderCheck& out, std::string refusal, std::string fix = "name a folder") {
    out.refusal = std::move(refusal);
    out.fix = std::move(fix);
}

}  // namespace

FolderCheck check_folder(const std::string& path, Owner owner, bool allow_missing) {
    FolderCheck out;
    if (path.empty() || path[0] != '/') {
        refuse(out, path + " is not an absolute path");
        return out;
    }
    std::vector<std::string> todo;
    push_parts(todo, path);
    std::string cur;  // the folder reached so far ("" is the root), every step of it checked
    struct stat st;
    if (lstat("/", &st) != 0) {
        refuse(out, std::string("/: ") + std::strerror(errno));
        return out;
    }
    // The root is judged here because the loop looks only at names below it.
    if (!ancestor_ok("/", st, out)) return out;
    int links = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `cur` holds no links, so dropping its last name gives the real parent: "/a/b"
            // becomes "/a", "/a" becomes "", and the root stays the root.
            cur.erase(cur.empty() ? 0 : cur.rfind('/'));
            continue;
        }
        std::string next = cur + "/" + part;
        if (lstat(next.c_str(), &st) != 0) {
            // Kept at once, since the calls that follow may change errno.
            int err = errno;
            std::string rest = rest_of(todo);
            // What is missing can be made only if no ".." follows it. For "/home/u/runs/a" with no
            // "runs", resolved is "/home/u" and missing is "runs/a". The last existing folder has
            // passed ancestor_ok by then, though not the stricter target_ok.
            if (err == ENOENT && allow_missing && rest.find("..") == std::string::npos) {
                out.resolved = cur.empty() ? "/" : cur;
                out.missing = part + (rest.empty() ? "" : "/" + rest);
                return out;
            }
            refuse(out,
                   err == ENOENT ? next + " does not exist" : next + ": " + std::strerror(err));
            return out;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > kMostLinks) {
                refuse(out, path + ": too many symbolic links on the way");
                return out;
            }
            if (!trusted_owner(st.st_uid)) {
                refuse(out,
                       next + " is a symbolic link of " + uid_text(st.st_uid) +
                           ", who chooses where it leads",
                       "name the folder itself, not a link of another user's");
                out.untrusted = true;
                return out;
            }
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target);
            // readlink cuts a long target without saying so, so a full buffer is treated as a
            // failure. It adds no final zero either, hence the length given to `to`.
            if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) {
                refuse(out, next + ": cannot read the link");
                return out;
            }
            std::string to(target, static_cast<size_t>(n));
            // An absolute target starts again from the root; a relative one goes on from `cur`,
            // the folder that holds the link.
            if (to[0] == '/') cur.clear();
            push_parts(todo, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            refuse(out, next + " is " + std::string(file_kind(st.st_mode)) + ", not a folder");
            return out;
        }
        // The folder itself is judged by the stricter rules below.
        if (!rest_of(todo).empty() && !ancestor_ok(next, st, out)) return out;
        cur = next;
    }
    out.resolved = cur.empty() ? "/" : cur;
    // Looked at afresh, because after a ".." or for "/" itself `st` may describe something other
    // than the folder the walk ended in.
    if (lstat(out.resolved.c_str(), &st) != 0) {
        refuse(out, out.resolved + ": " + std::strerror(errno));
        return out;
    }
    // The result is not needed: a refusal is already in `out`, next to the resolved path.
    target_ok(out.resolved, st, owner, out);
    return out;
}

namespace {

// Whether a user other than this one and root could write into the folder: it is theirs (they
// may change its mode), or its mode lets a group or everyone write, sticky or not.
bool others_may_write(const struct stat& st) {
    // Stricter than ancestor_ok on purpose of use: a sticky folder still lets anyone add a name,
    // which matters where a link or an image file is about to be believed.
    return !trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Meant for a folder others_may_write has said yes to; for another one the second sentence would
// be untrue.
std::string who_writes(const std::string& folder, const struct stat& st) {
    if (!trusted_owner(st.st_uid)) return folder + ", which belongs to " + uid_text(st.st_uid);
    return folder + ", which others may write into (mode " + mode_text(st.st_mode) + ")";
}

// The walk of resolve_device_path: the real folder reached so far (every step of it checked) and
// what lstat told of it, the parts still to take (the next one last), and the answer so far.
struct DeviceWalk {
    std::vector<std::string> todo;
    std::string cur;  // "" is the root
    // Must describe the folder in `cur` at every step, as follow and judge_last take their verdict
    // from it. Whoever changes `cur` therefore calls look_at_folder or sets this too.
    struct stat folder {};
    int links = 0;
    DevicePath out;

    std::string at() const { return cur.empty() ? "/" : cur; }
    // Returns false so that a step can refuse and stop in one statement.
    bool refuse(std::string text) {
        out.refusal = std::move(text);
        return false;
    }
    bool look_at_folder() {
        if (lstat(at().c_str(), &folder) != 0) return refuse(at() + ": " + std::strerror(errno));
        return true;
    }
    bool follow(const std::string& path, const std::string& next, const struct stat& st);
    void judge_last(const std::string& next, const struct stat& st);
};

// A link at `next`, in the folder reached: taken when it is this user's or root's and no other
// user could have put it there; its target's parts come next.
bool DeviceWalk::follow(const std::string& path, const std::string& next, const struct stat& st) {
    if (++links > kMostLinks) return refuse(path + ": too many symbolic links on the way");
    char target[PATH_MAX];
    ssize_t n = readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
        return refuse(next + ": cannot read the link");
    std::string to(target, static_cast<size_t>(n));
    // Noted before it is judged, so the list also holds the link that caused a refusal.
    out.links.push_back({next, to, st.st_uid});
    if (!trusted_owner(st.st_uid))
        return refuse(next + " is a symbolic link of " + uid_text(st.st_uid) + " to " + to +
                      ", who chooses where it leads");
    // Applies to this user's own links as well: one in /tmp, mode 1777, is refused although
    // ancestor_ok let /tmp itself pass.
    if (others_may_write(folder))
        return refuse(next + " is a symbolic link (to " + to + ") in " + who_writes(at(), folder) +
                      ": another user could have put it there");
    if (to[0] == '/') {
        cur.clear();
        // The folder is now the root, and the next link or file must be judged by that one, not by
        // the folder the link was in.
        if (!look_at_folder()) return false;
    }
    push_parts(todo, to);
    return true;
}

// The path's last part, no link: a block device, or an image file no other user could change.
void DeviceWalk::judge_last(const std::string& next, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        refuse(next + " is neither a block device nor an image file");
    } else if (S_ISREG(st.st_mode) && !trusted_owner(st.st_uid)) {
        refuse(next + " is an image file of " + uid_text(st.st_uid) + ", not yours or root's");
    } else if (S_ISREG(st.st_mode) && others_may_write(folder)) {
        refuse(next + " is an image file in " + who_writes(at(), folder) +
               ": another user could put another file in its place");
    } else {
        out.resolved = next;
    }
}

}  // namespace

// Every way out leaves either a refusal or a resolved path in the answer, not both.
DevicePath resolve_device_path(const std::string& path) {
    DeviceWalk w;
    if (path.empty() || path[0] != '/') {
        w.refuse(path + " is not an absolute path");
        return w.out;
    }
    // The system would read the name only up to a zero byte: another path than the one judged.
    if (path.find('\0') != std::string::npos) {
        w.refuse("the path holds a zero byte");
        return w.out;
    }
    push_parts(w.todo, path);
    // Scratch space for ancestor_ok; only its refusal text is carried over.
    FolderCheck way;
    if (!w.look_at_folder()) return w.out;
    if (!ancestor_ok("/", w.folder, way)) {
        w.refuse(way.refusal);
        return w.out;
    }
    while (!w.todo.empty()) {
        std::string part = std::move(w.todo.back());
        w.todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            w.cur.erase(w.cur.empty() ? 0 : w.cur.rfind('/'));
            if (!w.look_at_folder()) return w.out;
            continue;
        }
        std::string next = w.cur + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            w.refuse(next + ": " + std::strerror(errno));
            return w.out;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!w.follow(path, next, st)) return w.out;
            continue;
        }
        // Nothing at all may follow the last part: "image/" and "image/." name no file.
        if (w.todo.empty()) {
            w.judge_last(next, st);
            return w.out;
        }
        if (!S_ISDIR(st.st_mode)) {
            w.refuse(next + " is " + std::string(file_kind(st.st_mode)) + ", not a folder");
            return w.out;
        }
        if (!ancestor_ok(next, st, way)) {
            w.refuse(way.refusal);
            return w.out;
        }
        w.cur = next;
        w.folder = st;
    }
    // Reached when the parts run out without a last name to judge, as with "/", "/dev/" or
    // "/dev/..".
    w.refuse(path + " is neither a block device nor an image file");
    return w.out;
}

std::optional<std::string> make_trusted_folder(const FolderCheck& check, FolderCheck& made) {
    // The root becomes "" so that the first name added gives "/a" and not "//a".
    std::string at = check.resolved == "/" ? "" : check.resolved;
    std::vector<std::string> parts;
    push_parts(parts, check.missing);
    while (!parts.empty()) {
        std::string part = std::move(parts.back());
        parts.pop_back();
        if (part.empty() || part == ".") continue;
        at += "/" + part;
        // mkdir's mode is masked by the umask, so a folder made here is never writable by others.
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            refuse(made, "cannot make " + at + ": " + std::strerror(errno));
            return std::nullopt;
        }
    }
    // The fresh walk judges what is really there now, including folders someone else may have made
    // in between. It also covers a check with nothing missing, where the loop makes nothing.
    made = check_folder(at.empty() ? "/" : at, Owner::self);
    if (!made.refusal.empty()) return std::nullopt;
    return made.resolved;
}

// The caller must keep the returned descriptor open for as long as it needs the folder, since
// closing it gives up the lock.
int lock_directory(const std::string& dir, std::string& refusal) {
    std::string path = dir + "/certify.lock";
    // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a
    // special file. O_CLOEXEC matters because a program started with a copy of the descriptor
    // would go on holding the lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        refusal = "cannot open " + path + ": " +
                  (errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        return -1;
    }
    struct stat st;
    std::string why;
    // fstat asks about the file actually opened, whatever the name leads to by now. A second name
    // is refused because the file is emptied further down, and that would empty whatever else the
    // name belongs to.
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = std::string("it is ") + file_kind(st.st_mode) + ", not a regular file";
    else if (st.st_uid != geteuid())
        why = "it belongs to " + uid_text(st.st_uid);
    else if (st.st_nlink != 1)
        why = "it has " + std::to_string(st.st_nlink) + " names";
    if (!why.empty()) {
        close(fd);
        refusal = "cannot use " + path + ": " + why;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char text[32] = "";
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        close(fd);
        if (err != EWOULDBLOCK) {
            refusal = "cannot lock " + path + ": " + std::strerror(err);
            return -1;
        }
        long pid = 0;
        // from_chars stops at the newline, so "4321\n" gives 4321. If the holder has not written
        // its pid yet, n is 0 and the message goes out without one.
        bool known = n > 0 && std::from_chars(text, text + n, pid).ec == std::errc() && pid > 0;
        refusal = dir + " is in use by another certify run" +
                  (known ? " (pid " + std::to_string(pid) + ")" : std::string()) +
                  ", which holds " + path;
        return -1;
    }
    // Written only once the lock is held, so a run that loses cannot overwrite the holder's pid.
    // Emptying the file first leaves no tail: "99\n" over "12345\n" would read "99\n45\n".
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
        // The lock holds all the same; only the pid for the next run's message is missing.
    }
    return fd;
}

std::string report_path_refusal(const std::string& path) {
    fs::path p = fs::absolute(path);
    // A path ending in a slash has no file name. The absolute form also gives a bare "report.html"
    // a parent folder to judge.
    if (!p.has_filename() || p.filename() == "." || p.filename() == "..")
        return path + " names a folder, not a file";
    std::string folder = p.parent_path().string();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return "cannot use the folder " + folder + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    FolderCheck check = check_folder(folder, Owner::shared);
    if (!check.refusal.empty())
        return check.refusal +
               (check.untrusted ? ": other users could lead the report onto a file of yours" : "") +
               "; " + check.fix;
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return "cannot write into " + folder + ": " + std::strerror(errno);
    // lstat does not follow a link, so a link at this name is refused even when it leads to a
    // regular file. A name that does not exist yet passes.
    if (lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return path + " is " + file_kind(st.st_mode) + "; a report replaces only a regular file";
    return "";
}

std::string report_target(const std::string& path) {
    fs::path p = fs::absolute(path);
    std::error_code ec;
    // Only the folder is resolved; the last name stays as given. If the folder cannot be resolved,
    // "." and ".." are worked out from the text alone.
    fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) folder = p.parent_path().lexically_normal();
    return (folder / p.filename()).string();
}

std::optional<unsigned long long> free_bytes(const std::string& folder) {
    struct statvfs sv;
    if (statvfs(folder.c_str(), &sv) != 0) return std::nullopt;
    // f_bavail leaves out the blocks kept back for root, and f_frsize is the unit it counts in.
    // The cast comes before the product so that it is worked out in the wide type.
    return static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
}

}  // namespace certify
