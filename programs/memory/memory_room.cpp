// How much memory the memory test may take: the rooms and the fit of the area into them.
#include "memory_room.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "memory_unit.h"

namespace {

constexpr size_t LONGEST_FILE = 4 << 20;   // mountinfo of a host with many mounts fits easily
constexpr long long NO_LIMIT = 1LL << 60;  // v1 writes "unlimited" as a number near 2^63

// A kernel file read whole; empty when it cannot be read.
std::string read_text(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > LONGEST_FILE) break;
    }
    close(fd);
    return text;
}

// A byte count: digits only, up to the end or a blank; -1 for anything else ("max", empty).
long long byte_count(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    if (end == 0 || end > 19) return -1;
    if (end < text.size() && text[end] != '\n' && text[end] != ' ') return -1;
    unsigned long long v = strtoull(std::string(text.substr(0, end)).c_str(), nullptr, 10);
    return v >= static_cast<unsigned long long>(NO_LIMIT) ? NO_LIMIT : static_cast<long long>(v);
}

// The line of `text` that starts at `pos`, without its newline; `pos` moves to the next one.
std::string_view next_line(std::string_view text, size_t& pos) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return line;
}

// The value after "key" at the start of a line ("key value" or "key: value kB"), as text.
bool line_value(std::string_view text, std::string_view key, std::string_view* value) {
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = next_line(text, pos);
        if (line.size() > key.size() && line.substr(0, key.size()) == key &&
            (line[key.size()] == ' ' || line[key.size()] == '\t' || line[key.size()] == ':')) {
            std::string_view v = line.substr(key.size());
            size_t start = v.find_first_not_of(" \t:");
            *value = start == std::string_view::npos ? std::string_view() : v.substr(start);
            return true;
        }
    }
    return false;
}

// A "key: N kB" line in bytes; -1 without one.
long long kb_line(const char* text, std::string_view key) {
    std::string_view v;
    if (text == nullptr || !line_value(text, key, &v)) return -1;
    size_t digits = v.find_first_not_of("0123456789");
    std::string_view rest = v.substr(digits == std::string_view::npos ? v.size() : digits);
    if (rest.substr(0, 3) != " kB") return -1;
    long long kb = byte_count(v.substr(0, digits));
    return kb < 0 || kb > NO_LIMIT / 1024 ? -1 : kb * 1024;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) sp = line.size();
        if (sp > pos) out.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    return out;
}

// mountinfo writes a blank, tab, newline and backslash in a path as \040, \011, \012, \134.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            std::string_view oct = text.substr(i + 1, 3);
            if (oct.find_first_not_of("01234567") == std::string_view::npos) {
                out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool has_item(std::string_view list, std::string_view item) {
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        if (list.substr(pos, comma - pos) == item) return true;
        pos = comma + 1;
    }
    return false;
}

// A line of /proc/self/cgroup ("id:controllers:path") of the memory controller's version 1
// hierarchy or of the unified one, with its cgroup path.
struct CgroupLine {
    bool v1_memory = false;
    bool v2 = false;
    std::string path;
};
std::vector<CgroupLine> cgroup_lines(std::string_view text) {
    std::vector<CgroupLine> out;
    size_t pos = 0;
    while (pos < text.size()) {
        std::string_view line = next_line(text, pos);
        size_t c1 = line.find(':');
        size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        std::string_view id = line.substr(0, c1);
        std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
        CgroupLine l;
        l.path = std::string(line.substr(c2 + 1));
        if (l.path.empty() || l.path[0] != '/') continue;
        l.v2 = id == "0" && controllers.empty();
        l.v1_memory = has_item(controllers, "memory");
        if (l.v2 || l.v1_memory) out.push_back(l);
    }
    return out;
}

// The folder of cgroup `path` under a mount of the hierarchy whose root is `root`; empty when the
// mount does not show it.
std::string folder_under(const std::string& mount_point, const std::string& root,
                         const std::string& path) {
    std::string_view rel = path;
    if (root != "/") {
        if (rel.substr(0, root.size()) != root) return {};
        rel.remove_prefix(root.size());
        if (!rel.empty() && rel[0] != '/') return {};
    }
    if (rel == "/") rel = {};
    if (rel.find("/..") != std::string_view::npos) return {};
    return mount_point + std::string(rel);
}

// The limit and the use at one level of the hierarchy; -1 for a limit not set there.
long long level_room(const std::string& dir, bool v1) {
    long long limit = -1;
    long long usage = -1;
    std::string stat = read_text(dir + "/memory.stat");
    std::string_view value;
    long long reclaimable = 0;
    const char* active = v1 ? "total_active_file" : "active_file";
    const char* inactive = v1 ? "total_inactive_file" : "inactive_file";
    if (line_value(stat, active, &value)) reclaimable += std::max(0LL, byte_count(value));
    if (line_value(stat, inactive, &value)) reclaimable += std::max(0LL, byte_count(value));
    if (v1) {
        limit = byte_count(read_text(dir + "/memory.limit_in_bytes"));
        usage = byte_count(read_text(dir + "/memory.usage_in_bytes"));
    } else {
        long long max = byte_count(read_text(dir + "/memory.max"));
        long long high = byte_count(read_text(dir + "/memory.high"));
        limit = max < 0 ? high : high < 0 ? max : std::min(max, high);
        usage = byte_count(read_text(dir + "/memory.current"));
    }
    if (limit < 0 || limit >= NO_LIMIT) return -1;
    long long held = usage < 0 ? 0 : std::max(0LL, usage - reclaimable);
    return std::max(0LL, limit - held);
}

long long least(long long a, long long b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return std::min(a, b);
}

// The room a resource limit leaves beside what the process already uses; -1 without a limit.
long long rlimit_room(int resource, long long in_use) {
    struct rlimit rl;
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
    long long limit = rl.rlim_cur >= static_cast<rlim_t>(NO_LIMIT)
                          ? NO_LIMIT
                          : static_cast<long long>(rl.rlim_cur);
    return std::max(0LL, limit - std::max(0LL, in_use));
}

}  // namespace

long long memory_meminfo_available(const char* meminfo) {
    return kb_line(meminfo, "MemAvailable");
}

long long memory_status_bytes(const char* status, const char* key) {
    return kb_line(status, key);
}

MemoryCgroup memory_cgroup_of(const char* cgroup, const char* mountinfo) {
    MemoryCgroup out;
    if (cgroup == nullptr || mountinfo == nullptr) return out;
    std::vector<CgroupLine> lines = cgroup_lines(cgroup);
    // The memory controller sits on one hierarchy: a version 1 one when a line names it, else
    // the unified one.
    const CgroupLine* mine = nullptr;
    for (const CgroupLine& l : lines)
        if (l.v1_memory) mine = &l;
    if (mine == nullptr)
        for (const CgroupLine& l : lines)
            if (l.v2) mine = &l;
    if (mine == nullptr) return out;

    std::string_view text = mountinfo;
    size_t pos = 0;
    while (pos < text.size()) {
        std::vector<std::string_view> f = fields(next_line(text, pos));
        size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") dash++;
        if (f.size() < 7 || dash + 3 > f.size()) continue;
        std::string_view type = f[dash + 1];
        bool fits = mine->v1_memory ? type == "cgroup" && has_item(f[dash + 3], "memory")
                                    : type == "cgroup2";
        if (!fits) continue;
        std::string top = unescape(f[4]);
        std::string dir = folder_under(top, unescape(f[3]), mine->path);
        if (dir.empty()) continue;
        out.dir = dir;
        out.top = top;
        out.v1 = mine->v1_memory;
        return out;
    }
    return out;
}

long long memory_cgroup_room(const MemoryCgroup& cgroup) {
    if (cgroup.dir.empty()) return -1;
    long long room = -1;
    std::string level = cgroup.dir;
    for (;;) {
        room = least(room, level_room(level, cgroup.v1));
        if (level.size() <= cgroup.top.size()) break;
        size_t slash = level.rfind('/');
        if (slash == std::string::npos || slash < cgroup.top.size()) break;
        level.resize(slash);
    }
    return room;
}

MemoryRooms memory_rooms() {
    MemoryRooms rooms;
    rooms.available = memory_meminfo_available(read_text("/proc/meminfo").c_str());
    std::string status = read_text("/proc/self/status");
    rooms.address_space = rlimit_room(RLIMIT_AS, memory_status_bytes(status.c_str(), "VmSize"));
    rooms.data = rlimit_room(RLIMIT_DATA, memory_status_bytes(status.c_str(), "VmData"));
    MemoryCgroup cg = memory_cgroup_of(read_text("/proc/self/cgroup").c_str(),
                                       read_text("/proc/self/mountinfo").c_str());
    rooms.cgroup = memory_cgroup_room(cg);
    return rooms;
}

unsigned long long memory_fit(unsigned long long area, const MemoryRooms& rooms,
                              const char** limited_by) {
    *limited_by = nullptr;
    const struct {
        long long room;
        const char* text;
    } bounds[] = {
        {rooms.cgroup, "the cgroup memory limit"},
        {rooms.address_space, "the address space limit"},
        {rooms.data, "the data size limit"},
        {rooms.available, "the memory available now"},
    };
    for (const auto& b : bounds) {
        if (b.room < 0) continue;
        unsigned long long most = static_cast<unsigned long long>(b.room) / 8 * 7;
        most -= most % MEMORY_BLOCK;
        if (most < area) {
            area = most;
            *limited_by = b.text;
        }
    }
    return area;
}
