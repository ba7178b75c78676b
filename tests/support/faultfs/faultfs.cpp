// faultfs: a FUSE file system serving a source folder as it is, except where rules say that a
// read or write of some blocks of a file fails, that a byte reads back changed, or that a file
// announces more bytes than it holds. Tests mount it to run the real programs into real kernel
// I/O errors; README.md beside this file gives the usage and the rule lines.
//
// Every path is resolved beneath the source folder without following any symbolic link
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so nothing planted in the source leads
// the daemon outside it; the kernel follows the links it reads, inside the mount. The rules and
// the counters are written and read through the control file "/.faultfs" at the mount's root.
#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "rules.h"

namespace {

constexpr const char* kControl = "/.faultfs";
constexpr const char* kControlName = ".faultfs";

int root_fd = -1;         // the source folder (O_PATH)
bool all_direct = false;  // -o direct_io: every file bypasses the page cache
uint64_t page_size = 4096;
time_t mounted_at = 0;
fuse_conn_info_opts* conn_options = nullptr;  // -o max_readahead=N, sync_read, ...
faultfs::Rules rules;

// One open file or folder: its descriptor in the source (a folder's as a DIR), or the control
// file's text of the moment.
struct Handle {
    int fd = -1;
    DIR* dir = nullptr;
    bool root_dir = false;
    bool direct = false;
    bool control = false;
    std::string path;  // relative to the root, as the rules name it
    std::string text;  // the control file: the status when it was opened
};

// Every handle the kernel holds, so those still open when the mount goes are closed too.
std::mutex handles_mutex;
std::set<Handle*> handles;

Handle* handle_of(const fuse_file_info* fi) {
    return reinterpret_cast<Handle*>(fi->fh);
}

int fd_of(const Handle* h) {
    return h->dir != nullptr ? dirfd(h->dir) : h->fd;
}

void keep_handle(Handle* h, fuse_file_info* fi) {
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        handles.insert(h);
    }
    fi->fh = reinterpret_cast<uint64_t>(h);
}

void drop_handle(Handle* h) {
    if (h->dir != nullptr) {
        closedir(h->dir);
    } else if (h->fd >= 0) {
        close(h->fd);
    }
    delete h;
}

// "/a/b" -> "a/b", "/" -> ".".
std::string relative(const char* path) {
    while (*path == '/') path++;
    return *path ? path : ".";
}

bool is_control(const char* path) {
    return path != nullptr && strcmp(path, kControl) == 0;
}

int open_beneath(const std::string& rel, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode & 07777) : 0;  // no S_IFREG
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    return fd < 0 ? -errno : static_cast<int>(fd);
}

// The folder holding a path's last component, opened beneath the root, and that component.
class Parent {
  public:
    explicit Parent(const char* path) {
        std::string rel = relative(path);
        size_t slash = rel.rfind('/');
        if (slash == std::string::npos) {
            fd_ = root_fd;
            name_ = rel;
            return;
        }
        name_ = rel.substr(slash + 1);
        fd_ = open_beneath(rel.substr(0, slash), O_PATH | O_DIRECTORY);
        owned_ = fd_ >= 0;
    }
    ~Parent() {
        if (owned_) close(fd_);
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
    int error() const { return fd_ < 0 ? fd_ : 0; }
    int fd() const { return fd_; }
    const char* name() const { return name_.c_str(); }

  private:
    int fd_ = -1;
    bool owned_ = false;
    std::string name_;
};

int result(int rc) {
    return rc < 0 ? -errno : 0;
}

// What a caller creates is theirs, as on any file system (the daemon runs as root).
void give_to_caller(int dirfd, const char* name) {
    const fuse_context* ctx = fuse_get_context();
    if (geteuid() == 0 && (ctx->uid != 0 || ctx->gid != 0)) {
        if (fchownat(dirfd, name, ctx->uid, ctx->gid, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH) != 0) {
            fprintf(stderr, "faultfs: cannot give %s to uid %u: %s\n", name, ctx->uid,
                    strerror(errno));
        }
    }
}

void control_stat(struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_atime = st->st_mtime = st->st_ctime = mounted_at;
}

void announce(const std::string& rel, struct stat* st) {
    if (!S_ISREG(st->st_mode)) return;
    int64_t size = rules.announced_size(rel);
    if (size >= 0) st->st_size = size;
}

int fs_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (fi != nullptr && fi->fh != 0) {
        Handle* h = handle_of(fi);
        if (h->control) {
            control_stat(st);
            return 0;
        }
        if (fstat(fd_of(h), st) != 0) return -errno;
        announce(h->path, st);
        return 0;
    }
    if (is_control(path)) {
        control_stat(st);
        return 0;
    }
    Parent parent(path);
    if (parent.error()) return parent.error();
    if (fstatat(parent.fd(), parent.name(), st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    announce(relative(path), st);
    return 0;
}

int fs_opendir(const char* path, fuse_file_info* fi) {
    int fd = open_beneath(relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fd;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int e = errno;
        close(fd);
        return -e;
    }
    Handle* h = new Handle;
    h->dir = dir;
    h->root_dir = relative(path) == ".";
    keep_handle(h, fi);
    return 0;
}

int fs_readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    Handle* h = handle_of(fi);
    rewinddir(h->dir);
    for (;;) {
        errno = 0;
        dirent* e = readdir(h->dir);
        if (e == nullptr) return -errno;                                    // 0 at the end
        if (h->root_dir && strcmp(e->d_name, kControlName) == 0) continue;  // the control file
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return 0;
    }
}

int fs_release(const char*, fuse_file_info* fi) {
    Handle* h = handle_of(fi);
    {
        std::lock_guard<std::mutex> lock(handles_mutex);
        handles.erase(h);
    }
    drop_handle(h);
    return 0;
}

int fs_mkdir(const char* path, mode_t mode) {
    if (is_control(path)) return -EEXIST;
    Parent parent(path);
    if (parent.error()) return parent.error();
    if (mkdirat(parent.fd(), parent.name(), mode) != 0) return -errno;
    give_to_caller(parent.fd(), parent.name());
    return 0;
}

int fs_mknod(const char* path, mode_t mode, dev_t rdev) {
    // Test folders hold files, FIFOs and sockets; device nodes have no place in them.
    if (!S_ISREG(mode) && !S_ISFIFO(mode) && !S_ISSOCK(mode)) return -EPERM;
    if (is_control(path)) return -EEXIST;
    Parent parent(path);
    if (parent.error()) return parent.error();
    if (mknodat(parent.fd(), parent.name(), mode, rdev) != 0) return -errno;
    give_to_caller(parent.fd(), parent.name());
    return 0;
}

int fs_symlink(const char* target, const char* path) {
    if (is_control(path)) return -EEXIST;
    Parent parent(path);
    if (parent.error()) return parent.error();
    if (symlinkat(target, parent.fd(), parent.name()) != 0) return -errno;
    give_to_caller(parent.fd(), parent.name());
    return 0;
}

int fs_readlink(const char* path, char* buf, size_t size) {
    if (size == 0) return -EINVAL;
    Parent parent(path);
    if (parent.error()) return parent.error();
    ssize_t n = readlinkat(parent.fd(), parent.name(), buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = '\0';
    return 0;
}

int fs_unlink(const char* path) {
    if (is_control(path)) return -EPERM;
    Parent parent(path);
    if (parent.error()) return parent.error();
    return result(unlinkat(parent.fd(), parent.name(), 0));
}

int fs_rmdir(const char* path) {
    Parent parent(path);
    if (parent.error()) return parent.error();
    return result(unlinkat(parent.fd(), parent.name(), AT_REMOVEDIR));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
    if (is_control(from) || is_control(to)) return -EPERM;
    Parent a(from), b(to);
    if (a.error()) return a.error();
    if (b.error()) return b.error();
    return result(renameat2(a.fd(), a.name(), b.fd(), b.name(), flags));
}

int fs_link(const char* from, const char* to) {
    if (is_control(from) || is_control(to)) return -EPERM;
    Parent a(from), b(to);
    if (a.error()) return a.error();
    if (b.error()) return b.error();
    return result(linkat(a.fd(), a.name(), b.fd(), b.name(), 0));
}

// A change of a file's attributes: through its descriptor when the kernel names an open file,
// else by its name beneath the root. The control file takes every change and keeps none
// ("> .faultfs" truncates it, for one).
template <class ByFd, class ByName>
int change(const char* path, fuse_file_info* fi, ByFd by_fd, ByName by_name) {
    if (fi != nullptr && fi->fh != 0) {
        Handle* h = handle_of(fi);
        return h->control ? 0 : result(by_fd(fd_of(h)));
    }
    if (is_control(path)) return 0;
    Parent parent(path);
    if (parent.error()) return parent.error();
    return result(by_name(parent.fd(), parent.name()));
}

int fs_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    return change(
        path, fi, [&](int fd) { return fchmod(fd, mode); },
        [&](int dir, const char* name) { return fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW); });
}

int fs_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
    return change(
        path, fi, [&](int fd) { return fchown(fd, uid, gid); },
        [&](int dir, const char* name) {
            return fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW);
        });
}

int fs_utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
    return change(
        path, fi, [&](int fd) { return futimens(fd, tv); },
        [&](int dir, const char* name) { return utimensat(dir, name, tv, AT_SYMLINK_NOFOLLOW); });
}

int fs_truncate(const char* path, off_t size, fuse_file_info* fi) {
    return change(
        path, fi, [&](int fd) { return ftruncate(fd, size); },
        [&](int dir, const char* name) {
            int fd = openat(dir, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return -1;
            int rc = ftruncate(fd, size);
            int e = errno;
            close(fd);
            errno = e;
            return rc;
        });
}

// A handle for a file opened in the source; O_DIRECT stays with the kernel's side of the mount.
int open_handle(const char* path, int fd, fuse_file_info* fi) {
    Handle* h = new Handle;
    h->fd = fd;
    h->path = relative(path);
    h->direct = all_direct || rules.wants_direct_io(h->path, page_size);
    fi->direct_io = h->direct;
    keep_handle(h, fi);
    return 0;
}

int fs_open(const char* path, fuse_file_info* fi) {
    if (is_control(path)) {
        Handle* h = new Handle;
        h->control = true;
        h->text = rules.status();
        fi->direct_io = 1;  // its size is its text's, not the 0 that stat shows
        keep_handle(h, fi);
        return 0;
    }
    int fd = open_beneath(relative(path), fi->flags & ~O_DIRECT);
    if (fd < 0) return fd;
    return open_handle(path, fd, fi);
}

int fs_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (is_control(path)) return -EEXIST;
    int fd = open_beneath(relative(path), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
    if (fd < 0) return fd;
    give_to_caller(fd, "");
    return open_handle(path, fd, fi);
}

// Where the next piece of a transfer lands in the source, and how long it may be: a capacity
// file's offsets wrap onto its `real` bytes (0: no wrap).
struct Piece {
    off_t pos;
    size_t size;
};
Piece next_piece(uint64_t offset, size_t done, size_t size, uint64_t real) {
    uint64_t pos = offset + done;
    size_t n = size - done;
    if (real != 0) {
        pos %= real;
        n = static_cast<size_t>(std::min<uint64_t>(n, real - pos));
    }
    return {static_cast<off_t>(pos), n};
}

// Reads `size` bytes at `offset`; what of a capacity file's real bytes the source file does
// not hold reads as zeros, like a fresh stick.
ssize_t read_source(int fd, char* buf, size_t size, uint64_t offset, uint64_t real) {
    size_t done = 0;
    while (done < size) {
        Piece p = next_piece(offset, done, size, real);
        ssize_t got = pread(fd, buf + done, p.size, p.pos);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -errno;
        if (got == 0) {
            if (real == 0) break;  // the end of the file
            memset(buf + done, 0, p.size);
            got = static_cast<ssize_t>(p.size);
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

ssize_t write_source(int fd, const char* buf, size_t size, uint64_t offset, uint64_t real) {
    size_t done = 0;
    while (done < size) {
        Piece p = next_piece(offset, done, size, real);
        ssize_t put = pwrite(fd, buf + done, p.size, p.pos);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -errno;
        if (put == 0) return -EIO;
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

int fs_read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Handle* h = handle_of(fi);
    if (h->control) {
        if (static_cast<size_t>(offset) >= h->text.size()) return 0;
        size_t n = std::min(size, h->text.size() - static_cast<size_t>(offset));
        memcpy(buf, h->text.data() + offset, n);
        return static_cast<int>(n);
    }
    faultfs::Plan plan = rules.plan_read(h->path, static_cast<uint64_t>(offset), size, h->direct);
    if (plan.error != 0) {
        rules.failed(h->path, false);
        return -plan.error;
    }
    ssize_t n = read_source(h->fd, buf, plan.size, static_cast<uint64_t>(offset), plan.real);
    if (n < 0) return static_cast<int>(n);
    rules.served_read(h->path, static_cast<uint64_t>(offset), buf, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int fs_write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    Handle* h = handle_of(fi);
    if (h->control) {
        // Each write holds whole lines, applied together or (on a bad line) not at all.
        std::string message;
        int error = rules.apply(std::string(buf, size), message);
        if (error != 0) {
            fprintf(stderr, "%s\n", message.c_str());
            return -error;
        }
        return static_cast<int>(size);
    }
    faultfs::Plan plan = rules.plan_write(h->path, static_cast<uint64_t>(offset), size);
    if (plan.error != 0) {
        rules.failed(h->path, true);
        return -plan.error;
    }
    ssize_t n = write_source(h->fd, buf, plan.size, static_cast<uint64_t>(offset), plan.real);
    if (n < 0) return static_cast<int>(n);
    rules.served_write(h->path, static_cast<size_t>(n));
    return static_cast<int>(n);
}

int fs_fsync(const char*, int datasync, fuse_file_info* fi) {
    Handle* h = handle_of(fi);
    if (h->control) return 0;
    return result(datasync ? fdatasync(fd_of(h)) : fsync(fd_of(h)));
}

int fs_statfs(const char*, struct statvfs* st) {
    return result(fstatvfs(root_fd, st));
}

void* fs_init(fuse_conn_info* conn, fuse_config* cfg) {
    // Cached reads stay reads: no attribute request before each one (files change through the
    // mount, and every open without kernel_cache drops the cached pages anyway).
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    fuse_apply_conn_info_opts(conn_options, conn);
    // Files vanish at once when unlinked (no .fuse_hidden files left in test folders), and the
    // open ones go on by their descriptors.
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    // Rules may change a file's size at any time: the kernel keeps no attributes or names.
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

void fs_destroy(void*) {
    std::lock_guard<std::mutex> lock(handles_mutex);
    for (Handle* h : handles) drop_handle(h);
    handles.clear();
}

const fuse_operations operations = [] {
    fuse_operations op{};
    op.getattr = fs_getattr;
    op.readlink = fs_readlink;
    op.mknod = fs_mknod;
    op.mkdir = fs_mkdir;
    op.unlink = fs_unlink;
    op.rmdir = fs_rmdir;
    op.symlink = fs_symlink;
    op.rename = fs_rename;
    op.link = fs_link;
    op.chmod = fs_chmod;
    op.chown = fs_chown;
    op.truncate = fs_truncate;
    op.open = fs_open;
    op.read = fs_read;
    op.write = fs_write;
    op.statfs = fs_statfs;
    op.release = fs_release;
    op.fsync = fs_fsync;
    op.opendir = fs_opendir;
    op.readdir = fs_readdir;
    op.releasedir = fs_release;
    op.init = fs_init;
    op.destroy = fs_destroy;
    op.create = fs_create;
    op.utimens = fs_utimens;
    return op;
}();

struct Options {
    const char* source = nullptr;
    int direct_io = 0;
    int help = 0;
};

const fuse_opt option_table[] = {
    {"direct_io", offsetof(Options, direct_io), 1},
    {"-h", offsetof(Options, help), 1},
    {"--help", offsetof(Options, help), 1},
    FUSE_OPT_END,
};

// The first argument that is no option is the source folder; the next is the mount point,
// which fuse_parse_cmdline takes.
int take_source(void* data, const char* arg, int key, fuse_args*) {
    Options* o = static_cast<Options*>(data);
    if (key == FUSE_OPT_KEY_NONOPT && o->source == nullptr) {
        o->source = arg;
        return 0;
    }
    return 1;
}

void usage(FILE* out) {
    fprintf(out,
            "usage: faultfs [-o direct_io] [-o kernel_cache] [-o allow_other] [-s] [-d] "
            "SOURCE MOUNTPOINT\n"
            "Serves SOURCE at MOUNTPOINT in the foreground until unmounted or sent SIGTERM;\n"
            "rules are written to MOUNTPOINT/.faultfs, and reading it shows them and the\n"
            "counters (see README.md).\n");
}

}  // namespace

int main(int argc, char* argv[]) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Options opts;
    if (fuse_opt_parse(&args, &opts, option_table, take_source) != 0) return 2;
    if (opts.help) {
        usage(stdout);
        return 0;
    }
    fuse_cmdline_opts cmdline{};
    if (fuse_parse_cmdline(&args, &cmdline) != 0 || opts.source == nullptr ||
        cmdline.mountpoint == nullptr) {
        usage(stderr);
        return 2;
    }
    all_direct = opts.direct_io != 0;
    page_size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    mounted_at = time(nullptr);
    umask(0);  // the kernel has applied the caller's umask to every mode it sends
    root_fd = open(opts.source, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        fprintf(stderr, "faultfs: cannot open %s: %s\n", opts.source, strerror(errno));
        return 1;
    }
    // The daemon acts as root for every caller: the kernel checks the modes. Its name comes first,
    // so a test's own -o fsname= (a mount that names a device as its source) takes its place.
    fuse_opt_insert_arg(&args, 1, "-odefault_permissions,fsname=faultfs,subtype=faultfs");
    conn_options = fuse_parse_conn_info_opts(&args);
    if (conn_options == nullptr) return 2;
    fuse* fs = fuse_new(&args, &operations, sizeof operations, nullptr);
    if (fs == nullptr) return 1;
    int status = 1;
    if (fuse_mount(fs, cmdline.mountpoint) == 0) {
        fuse_session* se = fuse_get_session(fs);
        if (fuse_set_signal_handlers(se) == 0) {
            // The line a test waits for: from here on the mount answers.
            printf("faultfs: serving %s at %s\n", opts.source, cmdline.mountpoint);
            fflush(stdout);
            if (cmdline.singlethread) {
                status = fuse_loop(fs);
            } else {
                fuse_loop_config* loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(loop, static_cast<unsigned>(cmdline.clone_fd));
                fuse_loop_cfg_set_max_threads(loop, cmdline.max_threads);
                status = fuse_loop_mt(fs, loop);
                fuse_loop_cfg_destroy(loop);
            }
            fuse_remove_signal_handlers(se);
        }
        fuse_unmount(fs);
    }
    fuse_destroy(fs);
    free(cmdline.mountpoint);
    fuse_opt_free_args(&args);
    free(conn_options);
    close(root_fd);
    // The loop reports the signal that ended it: that is the ordinary end.
    bool signalled = status == SIGTERM || status == SIGINT || status == SIGHUP;
    return status == 0 || signalled ? 0 : 1;
}
