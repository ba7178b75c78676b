// The resolution of device and image paths on any path into a small tree of folders, files and
// links (made once, in a private folder): it never crashes or loops, and a path it takes resolves
// to what the system itself resolves it to (realpath), as a clean absolute path that is no link,
// having followed the links it names. A path holding a zero byte is always refused.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "paths.h"

namespace {

// The tree: own (0755) with an image, links to it (relative, absolute, through "..", a chain of
// them) and a loop of links; pub (1777) with a link and an image; a folder link.
const std::string& tree() {
    static std::string root = [] {
        char tmpl[] = "/tmp/fuzz_device_path.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        std::string r = tmpl;
        auto ok = [](int rc) {
            if (rc != 0) abort();
        };
        ok(chmod(r.c_str(), 0755));
        ok(mkdir((r + "/own").c_str(), 0755));
        ok(mkdir((r + "/own/sub").c_str(), 0755));
        ok(mkdir((r + "/pub").c_str(), 0755));
        ok(chmod((r + "/pub").c_str(), 01777));
        for (const char* f : {"/own/disk.img", "/own/sub/x.img", "/pub/p.img"}) {
            FILE* file = fopen((r + f).c_str(), "w");
            if (file == nullptr) abort();
            fclose(file);
        }
        ok(symlink("disk.img", (r + "/own/rel").c_str()));
        ok(symlink((r + "/own/disk.img").c_str(), (r + "/own/abs").c_str()));
        ok(symlink("../own/sub/../disk.img", (r + "/own/dots").c_str()));
        ok(symlink("rel", (r + "/own/chain").c_str()));
        ok(symlink("loop2", (r + "/own/loop1").c_str()));
        ok(symlink("loop1", (r + "/own/loop2").c_str()));
        ok(symlink("sub", (r + "/own/dir").c_str()));
        ok(symlink("/", (r + "/own/top").c_str()));
        ok(symlink("../own/disk.img", (r + "/pub/link").c_str()));
        static std::string made = r;
        std::atexit([] { std::filesystem::remove_all(made); });
        return r;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    std::string path = tree() + "/" + std::string(reinterpret_cast<const char*>(data), size);
    certify::DevicePath p = certify::resolve_device_path(path);
    bool zero = path.find('\0') != std::string::npos;
    if (zero && p.refusal.empty()) abort();
    if (!p.refusal.empty()) return 0;
    const std::string& r = p.resolved;
    if (r.empty() || r[0] != '/' || r.find("//") != std::string::npos ||
        r.find("/./") != std::string::npos || r.find("/../") != std::string::npos)
        abort();
    struct stat st;
    if (lstat(r.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) abort();
    char real[PATH_MAX];
    if (realpath(path.c_str(), real) == nullptr || r != real) abort();
    return 0;
}
