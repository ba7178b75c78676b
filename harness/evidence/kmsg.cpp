/*
 * Reads the kernel log without blocking and turns its lines into typed events. The reader opens
 * the log at its end, and each read_new() call drains what has arrived since, splitting every
 * record into header numbers and message text. classify_kernel_record() takes one such record and
 * tries a fixed list of matchers until one accepts it. The matchers share no state: each looks at
 * the message text and fills the event it is handed, so the order of the list decides when a line
 * could fit two kinds. Until open() succeeds, read_new() returns nothing.
 */
#include "evidence/kmsg.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace certify {

namespace {

// The decimal number at `pos` (moved past it); false when there is none or it overflows.
bool take_number(std::string_view s, size_t& pos, uint64_t& out) {
    size_t start = pos;
    uint64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        uint64_t digit = static_cast<uint64_t>(s[pos] - '0');
        // Checked before multiplying, so that v * 10 + digit cannot wrap. With v at
        // 1844674407370955161 a digit of 5 still fits and gives the largest 64-bit value, while a
        // 6 is refused. On refusal `out` keeps its old value and `pos` stays at the refused digit.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
        pos++;
    }
    out = v;
    return pos > start;
}

// The number that follows `key` in `text` ("anon-rss:" -> 10245620), or nothing.
std::optional<uint64_t> number_after(std::string_view text, std::string_view key) {
    size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    size_t pos = at + key.size();
    uint64_t v = 0;
    if (!take_number(text, pos, v)) return std::nullopt;
    return v;
}

// The word of `text` from `pos` up to the first of `stops` (or the end).
std::string word_at(std::string_view text, size_t pos, std::string_view stops) {
    // `pos` may equal the length, which gives an empty word, but beyond it substr() would throw.
    // Callers pass the end of a prefix they have just matched, which keeps within that bound.
    size_t end = text.find_first_of(stops, pos);
    if (end == std::string_view::npos) end = text.size();
    return std::string(text.substr(pos, end - pos));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "<kind> error, dev sdb, sector 2048 op 0x0:(READ) ..." of the block layer.
bool block_error(std::string_view t, KernelEvent& e) {
    size_t at = t.find(" error, dev ");
    if (at == std::string_view::npos) return false;
    size_t pos = at + std::strlen(" error, dev ");
    e.device = word_at(t, pos, ", ");
    if (e.device.empty()) return false;
    e.kind = KernelKind::block_io;
    // The sector is optional: without a readable one the event still counts and e.sector keeps its
    // default of -1. For "I/O error, dev sdb, sector 2048 op 0x0:(READ)" the device is sdb and the
    // sector 2048.
    size_t sector = t.find(", sector ", pos);
    uint64_t v = 0;
    if (sector != std::string_view::npos) {
        size_t p = sector + std::strlen(", sector ");
        // The upper bound keeps the cast from producing a negative sector, which could be mistaken
        // for the -1 that means none.
        if (take_number(t, p, v) && v <= static_cast<uint64_t>(INT64_MAX))
            e.sector = static_cast<long long>(v);
    }
    return true;
}

bool buffer_error(std::string_view t, KernelEvent& e) {
    size_t at = t.find("Buffer I/O error on dev ");
    if (at == std::string_view::npos) return false;
    e.device = word_at(t, at + std::strlen("Buffer I/O error on dev "), ", ");
    e.kind = KernelKind::buffer_io;
    return !e.device.empty();
}

// "EXT4-fs error (device loop3): ...", "EXT4-fs (sda1): ... error ...", "XFS (sdb1): ...".
bool filesystem_error(std::string_view t, KernelEvent& e) {
    for (std::string_view fs : {"EXT4-fs", "EXT3-fs", "EXT2-fs"}) {
        if (!t.starts_with(fs)) continue;
        std::string_view rest = t.substr(fs.size());
        // Two layouts are accepted. The first says "error" before the device and needs no further
        // sign; the second only tags the line with its device, so the word must turn up somewhere
        // in the rest. Anything else, such as "EXT4-fs warning (device sda1)", is turned down.
        if (rest.starts_with(" error (device ")) {
            e.device = word_at(rest, std::strlen(" error (device "), ")");
        } else if (rest.starts_with(" (") && contains(lowered(rest), "error")) {
            e.device = word_at(rest, 2, ")");
        } else {
            return false;
        }
        e.kind = KernelKind::filesystem;
        return !e.device.empty();
    }
    if (t.starts_with("XFS (")) {
        std::string l = lowered(t);
        // "shut" catches both "shutdown" and "Shutting down", since the text was lowered first.
        if (!contains(l, "error") && !contains(l, "corruption") && !contains(l, "shut"))
            return false;
        e.device = word_at(t, 5, ")");
        e.kind = KernelKind::filesystem;
        return !e.device.empty();
    }
    return false;
}

// "ata3.00: exception Emask ...", "ata3: hard resetting link", "sd 2:0:0:0: [sdb] tag#0 FAILED
// Result: ...", "sd 2:0:0:0: [sdb] tag#7 timing out command, waited 180s".
bool storage_error(std::string_view t, KernelEvent& e) {
    static constexpr std::string_view ata_signs[] = {
        "exception", "failed command", "resetting link", "SError",   "timeout",
        "error",     "hard reset",     "link is slow",   "limiting", "revalidation failed"};
    // The digit after "ata" tells a port such as ata3 from other words that begin with the same
    // letters.
    if (t.starts_with("ata") && t.size() > 3 && std::isdigit(static_cast<unsigned char>(t[3]))) {
        bool sign = false;
        for (auto s : ata_signs) sign = sign || contains(t, s);
        if (!sign) return false;
        // Stopping at the dot reduces "ata3.00" to "ata3", the port form that a test's scope
        // holds, so records of the port and of a device on it give the same name.
        e.device = word_at(t, 0, ".: ");
        e.kind = KernelKind::storage;
        return true;
    }
    size_t open = t.find("[sd");
    if (open == std::string_view::npos) return false;
    static constexpr std::string_view scsi_signs[] = {
        "FAILED Result", "timing out command", "Sense Key", "Medium Error",  "Unhandled",
        "rejecting I/O", "Add. Sense",         "abort",     "Hardware Error"};
    bool sign = false;
    for (auto s : scsi_signs) sign = sign || contains(t, s);
    // The bracketed disk name alone proves nothing, as harmless lines such as "[sdb] Attached SCSI
    // disk" carry it too; one of the signs must be there as well.
    if (!sign) return false;
    e.device = word_at(t, open + 1, "]");
    e.kind = KernelKind::storage;
    return !e.device.empty();
}

// "nvme nvme0: I/O 123 QID 4 timeout, aborting", "nvme nvme0: controller is down; will reset",
// "nvme0n1: I/O Cmd(0x2) @ LBA 0, 8 blocks, I/O Error (sct 0x2 / sc 0x81)".
bool nvme_error(std::string_view t, KernelEvent& e) {
    if (t.starts_with("nvme nvme")) {
        std::string l = lowered(t);
        if (!contains(l, "timeout") && !contains(l, "reset") &&
            !contains(l, "controller is down") && !contains(l, "abort") && !contains(l, "error") &&
            !contains(l, "removing"))
            return false;
        // Skips the leading "nvme ", so this form names the controller (nvme0), while the form
        // below names the disk (nvme0n1). A test's scope lists the two separately, as ports and as
        // disks.
        e.device = word_at(t, 5, ": ");
    } else if (t.starts_with("nvme") && contains(t, "I/O Error")) {
        e.device = word_at(t, 0, ": ");
    } else {
        return false;
    }
    e.kind = KernelKind::nvme;
    return !e.device.empty();
}

bool usb_disconnect(std::string_view t, KernelEvent& e) {
    if (!t.starts_with("usb ") || !contains(t, ": USB disconnect")) return false;
    e.device = word_at(t, 4, ": ");
    e.kind = KernelKind::usb_disconnect;
    return !e.device.empty();
}

// "Out of memory: Killed process 1080 (memory) total-vm:...kB, anon-rss:10245620kB,
// file-rss:0kB, shmem-rss:0kB, UID:0 ...", and the same after "Memory cgroup out of memory: ".
bool oom_kill(std::string_view t, KernelEvent& e) {
    size_t at = t.find("Killed process ");
    // The phrase is looked for only in front of "Killed process ", and in lower case, so that "Out
    // of memory: " and "Memory cgroup out of memory: " both match.
    if (at == std::string_view::npos || !contains(lowered(t.substr(0, at)), "out of memory"))
        return false;
    size_t pos = at + std::strlen("Killed process ");
    uint64_t pid = 0;
    // The limit is the largest 32-bit signed value, so the cast to int below keeps the number
    // intact.
    if (!take_number(t, pos, pid) || pid > 0x7fffffff) return false;
    e.pid = static_cast<int>(pid);
    if (t.substr(pos).starts_with(" (")) e.process = word_at(t, pos + 2, ")");
    // Resident memory is the sum of the three parts, and a part that is absent or unreadable adds
    // nothing: 10245620, 0 and 0 kB give 10245620. Each part is held below 2^50, so the sum cannot
    // overflow.
    for (std::string_view key : {"anon-rss:", "file-rss:", "shmem-rss:"})
        if (auto kb = number_after(t, key); kb && *kb < (1ULL << 50)) e.resident_kb += *kb;
    e.kind = KernelKind::oom_kill;
    return true;
}

bool machine_check(std::string_view t, KernelEvent& e) {
    if (!contains(t, "[Hardware Error]") && !contains(t, "Machine check") &&
        !contains(t, "Machine Check"))
        return false;
    // The device stays empty, so the event names no disk or interface.
    e.kind = KernelKind::machine_check;
    return true;
}

// "EDAC MC0: 1 CE memory read error on CPU_SrcID#0_Ha#0_Chan#1_DIMM#0 ...", "... 1 UE ...".
bool edac(std::string_view t, KernelEvent& e) {
    if (!t.starts_with("EDAC ")) return false;
    bool ce = contains(t, " CE "), ue = contains(t, " UE ");
    if (!ce && !ue) return false;
    e.device = word_at(t, 5, ": ");
    // A line that mentions both kinds counts as uncorrected, the graver of the two, and that is
    // what makes hardware_error() true.
    e.uncorrected = ue;
    e.kind = KernelKind::edac;
    return true;
}

bool thermal(std::string_view t, KernelEvent& e) {
    if (!contains(t, "temperature above threshold") && !contains(t, "critical temperature"))
        return false;
    e.device = word_at(t, 0, ": ");
    e.kind = KernelKind::thermal;
    return true;
}

// "e1000e 0000:00:19.0 eth0: NIC Link is Down", "r8169 0000:02:00.0 enp2s0: Link is Down",
// "mlx5_core 0000:01:00.0 ens1f0: Link down": the interface is the word before the phrase.
bool link_down(std::string_view t, KernelEvent& e) {
    std::string l = lowered(t);
    // Lowering changes letters one for one and keeps the length, so a position found in `l` is
    // valid in `t`, from which the name is cut with its case intact.
    size_t at = l.find("link is down");
    if (at == std::string::npos) at = l.find("link down");
    if (at == std::string::npos) return false;
    std::string before(t.substr(0, at));
    auto trim = [&] {
        while (!before.empty() && (before.back() == ' ' || before.back() == ':')) before.pop_back();
    };
    // Trimming is needed on both sides of the NIC step. "e1000e 0000:00:19.0 eth0: NIC " first
    // loses its last space so that the " NIC" ending can match, then the colon that this uncovers,
    // and the last word left is eth0.
    trim();
    if (before.ends_with(" NIC")) before.resize(before.size() - 4);
    trim();
    size_t space = before.find_last_of(' ');
    e.device = space == std::string::npos ? before : before.substr(space + 1);
    // "igb: eth0 NIC Link is Down": a driver's name and a colon are no interface.
    if (e.device.empty()) return false;
    e.kind = KernelKind::link_down;
    return true;
}

}  // namespace

std::optional<KmsgRecord> parse_kmsg_record(std::string_view raw) {
    size_t semi = raw.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view head = raw.substr(0, semi);
    size_t pos = 0;
    uint64_t pri = 0, seq = 0, usec = 0;
    // Each number must be followed at once by its comma, which the increment steps over; the
    // bounds test comes first so that head[pos] is never read past the end. The time may also end
    // the header, as later fields are not needed.
    if (!take_number(head, pos, pri) || pos >= head.size() || head[pos++] != ',')
        return std::nullopt;
    if (!take_number(head, pos, seq) || pos >= head.size() || head[pos++] != ',')
        return std::nullopt;
    if (!take_number(head, pos, usec) || (pos < head.size() && head[pos] != ','))
        return std::nullopt;
    // Keeps the facility within an int after the shift below.
    if (pri > 0xffffff) return std::nullopt;
    KmsgRecord r;
    // The low three bits are the level and the rest the facility: 3 is level 3 from the kernel
    // itself, while 12 is level 4 from facility 1, which classify_kernel_record() ignores.
    r.priority = static_cast<int>(pri & 7);
    r.facility = static_cast<int>(pri >> 3);
    r.seq = seq;
    r.usec = usec;
    std::string_view message = raw.substr(semi + 1);
    // Only the first line is the message. Leaving the dictionary lines in would let the matchers
    // find their phrases in them.
    size_t nl = message.find('\n');
    if (nl != std::string_view::npos) message = message.substr(0, nl);
    r.text = std::string(message);
    return r;
}

std::optional<KernelEvent> classify_kernel_record(const KmsgRecord& record) {
    if (record.facility != 0) return std::nullopt;
    std::string_view t = record.text;
    KernelEvent e;
    bool (*const kinds[])(std::string_view, KernelEvent&) = {
        oom_kill,       buffer_error, block_error,   filesystem_error, nvme_error, storage_error,
        usb_disconnect, edac,         machine_check, thermal,          link_down};
    for (auto kind : kinds) {
        // A matcher may have written a device or kind before turning the line down, so each one
        // starts from a clean event. The record's own fields are filled in only after a match.
        e = KernelEvent{};
        if (!kind(t, e)) continue;
        e.seq = record.seq;
        e.usec = record.usec;
        e.text = record.text;
        return e;
    }
    return std::nullopt;
}

KmsgReader::~KmsgReader() {
    close();
}

bool KmsgReader::open(const std::string& path) {
    close();
    // Non-blocking mode is what lets read_new() stop when the log is drained instead of waiting
    // for the next record. Close-on-exec keeps the descriptor out of programs that are started
    // later.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        problem_ = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (lseek(fd_, 0, SEEK_END) < 0) {
        // The message is built before close(), which could change errno.
        problem_ = "cannot read " + path + " from the run's start: " + std::strerror(errno);
        close();
        return false;
    }
    problem_.clear();
    return true;
}

std::vector<KmsgRecord> KmsgReader::read_new(size_t limit) {
    std::vector<KmsgRecord> out;
    if (fd_ < 0) return out;
    // A record is at most about 8 KiB with its dictionary; a read takes exactly one.
    char buf[16384];
    // The limit counts parsed records only; whatever is left stays in the log for the next call.
    // Text that does not parse is dropped without a trace in the result.
    while (out.size() < limit) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) {  // overwritten before it was read: the next one follows
            missed_++;
            continue;
        }
        // Ends the loop on a drained log (EAGAIN), on end of file and on any other error alike,
        // returning what was gathered so far.
        if (n <= 0) break;
        if (auto r = parse_kmsg_record(std::string_view(buf, static_cast<size_t>(n))))
            out.push_back(std::move(*r));
    }
    return out;
}

void KmsgReader::close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second call harmless, which matters because open(), its
    // failure path and the destructor all call this.
    fd_ = -1;
}

const char* kernel_kind_name(KernelKind kind) {
    switch (kind) {
        case KernelKind::block_io:
            return "block I/O error";
        case KernelKind::buffer_io:
            return "buffer I/O error";
        case KernelKind::storage:
            return "storage error";
        case KernelKind::nvme:
            return "NVMe error";
        case KernelKind::filesystem:
            return "file-system error";
        case KernelKind::usb_disconnect:
            return "USB disconnect";
        case KernelKind::oom_kill:
            return "out-of-memory kill";
        case KernelKind::machine_check:
            return "machine check";
        case KernelKind::edac:
            return "memory error";
        case KernelKind::thermal:
            return "thermal throttling";
        case KernelKind::link_down:
            return "link down";
    }
    // Reached only for a value outside the enumeration. With no default case above, a compiler can
    // warn when a new kind lacks a name.
    return "kernel record";
}

bool KernelEvent::hardware_error() const {
    switch (kind) {
        case KernelKind::thermal:
            return false;
        case KernelKind::oom_kill:
            return false;  // the test's own demand, told apart
        case KernelKind::edac:
            return uncorrected;
        // Every kind not listed above counts as a fault, so a newly added kind will fail the test
        // it belongs to unless it gets its own case here.
        default:
            return true;
    }
}

}  // namespace certify
