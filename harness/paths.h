// The folder and path checks certify makes before a run, on a machine other users share: certify
// often runs as root, and writes, locks and runs programs only where no other user can plant a
// file, a link or a program.
//
// A folder is trusted when the path to it, link by link, holds nothing another user could change:
// every link on the way belongs to this user or root, every folder on the resolved path belongs
// to this user or root and is writable by nobody else (a sticky folder such as /tmp excepted: no
// one may remove or rename what is not theirs there), and the folder itself belongs to this user
// (or root, where that is enough) and is writable by nobody else, sticky or not.
//
// Every function here answers with a refusal text ("" when all is well) that names the path and
// what is wrong with it; the caller adds what the folder is for and ends certify with it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace certify {

enum class Owner {
    self,     // the folder must belong to the user certify runs as
    or_root,  // to that user or to root
    shared,   // to that user or to root, and others may write into it when it is sticky (/tmp):
              // a folder certify only creates new files in and renames them into place
};

struct FolderCheck {
    std::string resolved;    // the path with every link followed (the part that exists)
    std::string missing;     // the rest of the path, which does not exist ("" when it all exists)
    std::string refusal;     // "" when the folder may be trusted; else what is wrong with it
    std::string fix;         // what the person can do about it
    bool untrusted = false;  // the refusal is for what other users could do there
};

// Checks the absolute `path` by the rules above. With `allow_missing`, a path whose last parts do
// not exist is checked up to its deepest existing folder (as a folder above it) and the rest is
// left in `missing`; otherwise a missing part is a refusal.
FolderCheck check_folder(const std::string& path, Owner owner, bool allow_missing = false);

// A device or image path resolved the way certify opens it: component by component with lstat,
// every link on the way followed by hand and judged before it is. The rule of the kernel's
// fs.protected_symlinks, applied by certify itself whatever the setting (and for root too), made
// stricter where a written device is at stake:
//   - a link must belong to this user or root, and lie in a folder no other user can write into
//     (sticky or not): another user could make it, or put one of their own in its place;
//   - every folder on the way must pass as for check_folder (this user's or root's, writable by
//     others only when sticky);
//   - an image file (the path's last part, a regular file) must belong to this user or root and
//     lie in a folder no other user can write into: a file of theirs, or one they could replace,
//     is theirs to point elsewhere (a hard link to a file of root's, a new file after the check).
// A block device node only needs the folders on the way: no other user can make one.
struct LinkStep {
    std::string link;    // the link's path, as reached
    std::string target;  // what it holds
    uid_t owner = 0;
};
struct DevicePath {
    std::string resolved;         // the path with every link followed: what certify opens
    std::vector<LinkStep> links;  // the links followed, in order
    std::string refusal;          // "" when the path may be used; else what is wrong with it
};
DevicePath resolve_device_path(const std::string& path);

// Makes the missing folders `check.missing` below `check.resolved` (mode 0755, never writable by
// others whatever the umask), then checks the whole path as a folder of this user's. The resolved
// path of the folder, or nothing with `made` telling why.
std::optional<std::string> make_trusted_folder(const FolderCheck& check, FolderCheck& made);

// Locks the test directory `dir` for this run: "<dir>/certify.lock" (created with O_NOFOLLOW,
// mode 0600) is held with flock until certify ends, and holds certify's pid. The descriptor
// (close-on-exec), or -1 with `refusal` set: another run holds it (its pid named), or the name is
// not a regular file of this user's.
int lock_directory(const std::string& dir, std::string& refusal);

// Why a report cannot be written to `path`, checked before the run: its folder must exist, pass
// check_folder as a shared folder (every link and folder on the way to it this user's or root's,
// none writable by others but a sticky one) and be writable, and an existing `path` must be a
// regular file (not a link, FIFO, device or folder).
std::string report_path_refusal(const std::string& path);

// The path a report would land on, for telling two names of one file apart: the real folder and
// the name in it.
std::string report_target(const std::string& path);

// The bytes an unprivileged writer may still put into the file system holding `folder`.
std::optional<unsigned long long> free_bytes(const std::string& folder);

}  // namespace certify
