/*
 * Ties what the machine reports during a run (kernel records, temperatures, throttle and memory
 * error counters, disk health) to the tests it concerns. plan_scopes turns the plan into one
 * TestScope per test, and kernel records are matched against those scopes as they arrive. The
 * order is start, program_started for a launched program, tick again and again, then finish;
 * attach comes last because it compares readings taken before and after. scopes_, test_events_ and
 * told_ share one index, so they must stay the same length and order. The functions at the end
 * work only on a TestRecord that already carries its evidence.
 */
#include "evidence/collector.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "common.h"
#include "evidence/sensors.h"
#include "evidence/smart.h"

namespace certify {

namespace {

// Past this cap only the stored copy is dropped: take_kernel_records still counts the record and
// still returns its line.
constexpr size_t kEventsKept = 10000;     // per test, and for the machine
constexpr size_t kSamplesKept = 2000;     // per sensor: beyond, every other one goes
// Limits what follow_processes adds. The program's own pid and the victim of an out-of-memory kill
// are inserted without looking at it.
constexpr size_t kPidsFollowed = 100000;  // per test

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The whole disk a block device belongs to ("sda" for "sda1").
std::string whole_disk(const std::string& name, const std::string& root) {
    std::string link = root + "/sys/class/block/" + name;
    // Only a partition's sysfs directory has this entry, so a whole disk returns here under its
    // own name.
    if (!exists(link + "/partition")) return name;
    // The class entry is a link into the device tree, where a partition's directory lies inside
    // its disk's: .../block/sda/sda1 loses its last part and the base name left is sda.
    std::string real = real_path(link);
    if (real.empty()) return name;
    return base_name(real.substr(0, real.find_last_of('/')));
}

// An empty text is no number, so a bare "ata" or "nvme" in a path is not taken for a port.
bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// What lies on the way from the machine to `disk` in sysfs and a kernel record may name: its
// ATA port (ata3), NVMe controller (nvme0) and USB devices (1-1, 1-1.2).
std::set<std::string> ports_of(const std::string& disk, const std::string& root) {
    std::set<std::string> out;
    std::string real = real_path(root + "/sys/block/" + disk);
    size_t pos = 0;
    // Looks at each component of the resolved path in turn. An nvme0 component is kept, while
    // nvme0n1 is not, because "0n1" is not all digits.
    while (pos < real.size()) {
        size_t slash = real.find('/', pos);
        if (slash == std::string::npos) slash = real.size();
        std::string part = real.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.starts_with("ata") && all_digits(part.substr(3))) out.insert(part);
        if (part.starts_with("nvme") && all_digits(part.substr(4))) out.insert(part);
        size_t dash = part.find('-');
        // For 1-1.2 the part before the dash is digits and the rest is digits and dots, so it is
        // kept. 1-1.2:1.0 names an interface of that device and the colon rules it out.
        if (dash != std::string::npos && all_digits(part.substr(0, dash)) &&
            part.find(':') == std::string::npos && dash + 1 < part.size() &&
            part.find_first_not_of("0123456789.", dash + 1) == std::string::npos)
            out.insert(part);
    }
    return out;
}

// Matches by prefix, so loop3 and dm-0 both count. start writes a reason for these disks instead
// of asking for a SMART report.
bool virtual_disk(const std::string& name) {
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "nbd", "md"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// The interface the machine reaches `host` through, "" when that cannot be told.
std::string route_interface(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), "21", &hints, &found) != 0 || found == nullptr) return "";
    std::string name;
    int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // Connecting a datagram socket sends nothing; it makes the kernel pick a route and a local
    // address, which getsockname then reads. Only the first address the lookup returned is tried.
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        ifaddrs* ifs = nullptr;
        if (getifaddrs(&ifs) == 0) {
            for (ifaddrs* i = ifs; i; i = i->ifa_next) {
                // An interface may be listed without an address, and the casts below are valid
                // only when its family is that of the local address.
                if (!i->ifa_addr || i->ifa_addr->sa_family != local.ss_family) continue;
                bool same = false;
                if (local.ss_family == AF_INET)
                    same = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr ==
                           reinterpret_cast<sockaddr_in*>(&local)->sin_addr.s_addr;
                else if (local.ss_family == AF_INET6)
                    same = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr,
                                       &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr,
                                       sizeof(in6_addr)) == 0;
                if (same) {
                    // Copied into a string here because ifa_name points into the list that
                    // freeifaddrs releases.
                    name = i->ifa_name;
                    break;
                }
            }
            freeifaddrs(ifs);
        }
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return name;
}

// The process group of `pid` from /proc/<pid>/stat (a zombie's too), 0 when it cannot be read.
pid_t process_group(pid_t pid, const std::string& root) {
    auto text = read_small_file(root + "/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return 0;
    // The command name stands in parentheses and may hold blanks or parentheses itself, so parsing
    // starts after the last one. "42 (a) b) S 1 40" leaves "S 1 40": state S, parent 1, group 40.
    size_t close_paren = text->rfind(')');
    if (close_paren == std::string::npos) return 0;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(text->c_str() + close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
        return 0;
    return pgrp;
}

// Setting the wall clock does not move this clock, so elapsed times cannot jump with it.
double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Takes units of 1024 bytes: 1572864 gives "1.5 GiB".
std::string gib(unsigned long long kb) {
    char out[32];
    std::snprintf(out, sizeof out, "%.1f GiB", static_cast<double>(kb) / (1024.0 * 1024.0));
    return out;
}

// The dots count towards the limit: a text of 130 bytes becomes its first 117 and "...", 120 in
// all.
std::string shortened(const std::string& text, size_t most = 120) {
    return text.size() <= most ? text : text.substr(0, most - 3) + "...";
}

}  // namespace

// Each kind of record names a different sort of thing, so the kind decides which sets are
// searched. Kinds not listed belong to no test, and take_kernel_records files them under the
// machine.
bool TestScope::owns(const KernelEvent& e) const {
    auto in = [&](const std::set<std::string>& s) { return s.count(e.device) > 0; };
    switch (e.kind) {
        case KernelKind::block_io:
        case KernelKind::buffer_io:
        case KernelKind::filesystem:
            return in(disks) || in(partitions);
        case KernelKind::storage:
        case KernelKind::nvme:
            return in(disks) || in(ports);
        case KernelKind::usb_disconnect:
            return in(ports);
        case KernelKind::oom_kill:
            return e.pid > 0 && (pids.count(e.pid) > 0 || e.pid == group);
        case KernelKind::link_down:
            return in(interfaces);
        default:
            return false;
    }
}

std::string filesystem_device(const std::string& path, const std::string& root) {
    struct stat st;
    // Major number 0 marks a filesystem without a block device of its own, such as tmpfs; the
    // empty name then makes add_device do nothing.
    if (stat(path.c_str(), &st) != 0 || major(st.st_dev) == 0) return "";
    // Device 8:1 is looked up as /sys/dev/block/8:1, a link whose target directory carries the
    // kernel name, such as sda1.
    std::string link = root + "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev));
    std::string real = real_path(link);
    return real.empty() ? "" : base_name(real);
}

// Returns one scope per entry of plan.tests, in that order, even when nothing was found for it.
// The order matters: a record that several scopes could own goes to the first.
std::vector<TestScope> plan_scopes(const Plan& plan, const std::string& root) {
    std::vector<TestScope> out;
    for (const auto& test : plan.tests) {
        TestScope s;
        s.test = test;
        // Accepts a disk or a partition. For sda1 it enters disk sda, partition sda1 and the ports
        // on the way to sda, since a kernel record may name any of these.
        auto add_device = [&](const std::string& name) {
            if (name.empty()) return;
            std::string disk = whole_disk(name, root);
            s.disks.insert(disk);
            if (disk != name) s.partitions.insert(name);
            for (auto& p : ports_of(disk, root)) s.ports.insert(p);
        };
        if (test == "disk") {
            std::string fs = filesystem_device(plan.dir, root);
            add_device(fs);
            if (!fs.empty()) s.partitions.insert(fs);
        }
        for (const auto& use : plan.devices) {
            if (use.test != test) continue;
            add_device(use.device.facts.name);
            // A test may be given the whole disk while a filesystem record names a partition on
            // it, so the partitions known from discovery are entered too.
            for (const auto& p : use.device.facts.partitions) s.partitions.insert(p);
        }
        // When no interface can be told the set stays empty, and a lost link is then filed under
        // the machine.
        if (test == "network" && !plan.peer.empty())
            if (auto ifc = route_interface(plan.peer); !ifc.empty()) s.interfaces.insert(ifc);
        out.push_back(std::move(s));
    }
    return out;
}

EvidenceCollector::EvidenceCollector(const Plan& plan, EvidenceSources sources)
    : plan_(plan), src_(std::move(sources)) {}

// Whole seconds since start, with the fraction dropped; it means nothing before start has set
// mono_start_.
long EvidenceCollector::elapsed_now() const {
    return static_cast<long>(monotonic_seconds() - mono_start_);
}

void EvidenceCollector::start() {
    // Comes first because every elapsed time, the kernel records' included, is counted from here.
    mono_start_ = monotonic_seconds();
    scopes_ = plan_scopes(plan_, src_.root);
    test_events_.assign(scopes_.size(), {});
    told_.assign(scopes_.size(), false);
    // Failing to open the kernel log does not stop the run: the problem is kept, and
    // take_kernel_records returns at once while the log is not open.
    run_.kmsg_read = kmsg_.open(src_.kmsg);
    run_.kmsg_problem = kmsg_.problem();
    run_.edac_before = read_edac(src_.root);
    run_.smartctl = src_.smartctl == "auto" ? find_smartctl() : src_.smartctl;
    // Every disk a test reads or writes, and the test directory's, once each.
    std::map<std::string, std::vector<std::string>> disks;
    std::string dir_fs = filesystem_device(plan_.dir, src_.root);
    // The index alone creates the entry, so the directory's disk is examined even when no test
    // claims it. Its list of tests then stays empty, and attach gives its health to none.
    if (!dir_fs.empty()) disks[whole_disk(dir_fs, src_.root)];
    for (const auto& s : scopes_)
        for (const auto& d : s.disks) disks[d].push_back(s.test);
    for (auto& [name, tests] : disks) {
        DiskHealth h;
        h.name = name;
        h.node = "/dev/" + name;
        h.tests = tests;
        if (virtual_disk(name))
            h.before.reason = name + " is a virtual device, without SMART";
        else
            h.before = smart_report(run_.smartctl, h.node);
        run_.disks.push_back(std::move(h));
    }
    // The reading at 0 s is the baseline: attach measures throttling from the first stored sample.
    sample(0);
}

// The pid is also taken as the process group that follow_processes compares, so the program must
// lead a group of its own for its children to be found.
void EvidenceCollector::program_started(const std::string& test, pid_t pid) {
    for (auto& s : scopes_)
        if (s.test == test) {
            s.group = pid;
            s.pids.insert(pid);
        }
}

std::vector<EvidenceCollector::Line> EvidenceCollector::tick() {
    std::vector<Line> lines;
    // Runs before the kernel records are read, so that a process killed for lack of memory is,
    // where possible, already known to its scope.
    follow_processes();
    take_kernel_records(lines);
    long now = elapsed_now();
    if (now - last_sample_ >= src_.sample_seconds) sample(now);
    return lines;
}

void EvidenceCollector::finish() {
    std::vector<Line> ignored;
    // Drains the log one last time before it is closed. The lines are dropped, but the events are
    // still stored with their tests.
    take_kernel_records(ignored);
    run_.kmsg_missed = kmsg_.missed();
    kmsg_.close();
    sample(elapsed_now());
    run_.edac_after = read_edac(src_.root);
    for (auto& h : run_.disks) {
        if (!h.before.available)
            h.after = h.before;  // what told nothing before tells nothing now
        else
            h.after = smart_report(run_.smartctl, h.node);
    }
}

void EvidenceCollector::follow_processes() {
    // Spares the walk through /proc until some program has been started.
    bool running =
        std::any_of(scopes_.begin(), scopes_.end(), [](const TestScope& s) { return s.group > 0; });
    if (!running) return;
    std::string proc = src_.root + "/proc";
    DIR* d = opendir(proc.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        // Nine digits at most keep atoi within the range of an int.
        if (!all_digits(e->d_name) || std::strlen(e->d_name) > 9) continue;
        pid_t pid = std::atoi(e->d_name);
        pid_t group = 0;
        for (auto& s : scopes_) {
            if (s.group <= 0 || s.pids.count(pid) || s.pids.size() >= kPidsFollowed) continue;
            // Read only once a scope needs it, then reused for the other scopes. A pid stays in
            // the set after its process has gone, because the record of its death may be read
            // later.
            if (group == 0) group = process_group(pid, src_.root);
            if (group == s.group) s.pids.insert(pid);
        }
    }
    closedir(d);
}

void EvidenceCollector::take_kernel_records(std::vector<Line>& lines) {
    if (!kmsg_.is_open()) return;
    for (const auto& r : kmsg_.read_new()) {
        run_.kmsg_records++;
        auto e = classify_kernel_record(r);
        if (!e) continue;
        // Kernel stamps are microseconds on a clock that also runs from boot: 125500000 with a
        // start at 120.0 gives 5.5, stored as 5. Records older than the start are set to 0.
        double at = static_cast<double>(e->usec) / 1e6 - mono_start_;
        e->elapsed = at < 0 ? 0 : static_cast<long>(at);
        if (e->kind == KernelKind::oom_kill) {
            // A process killed between two looks at /proc: its group tells whose it was (a
            // zombie keeps it until it is reaped).
            pid_t group = process_group(e->pid, src_.root);
            for (auto& s : scopes_)
                if (group > 0 && group == s.group) s.pids.insert(e->pid);
        }
        std::string owner;
        bool notice = false;
        // Stops at the first owner, so a record is stored for one test only, even when two tests
        // share a disk.
        for (size_t i = 0; i < scopes_.size() && owner.empty(); i++) {
            if (!scopes_[i].owns(*e)) continue;
            owner = scopes_[i].test;
            if (test_events_[i].size() < kEventsKept) test_events_[i].push_back(*e);
            // told_ allows one notice per test, for its first hardware error or out-of-memory
            // kill; later ones give only the plain line.
            if (!told_[i] && (e->hardware_error() || e->kind == KernelKind::oom_kill))
                notice = told_[i] = true;
        }
        if (owner.empty() && run_.machine_events.size() < kEventsKept)
            run_.machine_events.push_back(*e);
        char head[96];
        std::snprintf(head, sizeof head, "kernel at %ld s (record %llu, %s): ", e->elapsed,
                      static_cast<unsigned long long>(e->seq),
                      owner.empty() ? "the machine" : owner.c_str());
        lines.push_back({head + e->text, false});
        if (notice)
            lines.push_back({owner + ": kernel " + kernel_kind_name(e->kind) + " at " +
                                 std::to_string(e->elapsed) + " s: " + e->text,
                             true});
    }
}

void EvidenceCollector::sample(long elapsed) {
    last_sample_ = elapsed;
    auto temps = read_temperatures(src_.root);
    for (const auto& [sensor, celsius] : temps) {
        // A plain reference, because not every compiler lets a lambda capture a structured
        // binding.
        const std::string& name = sensor;
        auto it = std::find_if(run_.sensors.begin(), run_.sensors.end(),
                               [&name](const SensorSeries& s) { return s.name == name; });
        if (it == run_.sensors.end()) {
            run_.sensors.push_back({name, {}});
            // push_back may move the vector's storage, so the iterator is taken afresh.
            it = run_.sensors.end() - 1;
        }
        it->samples.push_back({elapsed, celsius});
        if (it->samples.size() > kSamplesKept) {
            // A long run keeps its shape: every other sample goes, the first and the highest stay.
            std::vector<std::pair<long, double>> kept;
            double top = it->max();
            // With 2001 samples the 1001 at even indexes stay, plus those at odd indexes that
            // equal the maximum. Repeated thinning leaves older stretches sparser than recent
            // ones, so samples are not evenly spaced.
            for (size_t i = 0; i < it->samples.size(); i++)
                if (i % 2 == 0 || it->samples[i].second == top) kept.push_back(it->samples[i]);
            it->samples = std::move(kept);
        }
    }
    // Series from earlier samples are kept, so one successful reading is enough to clear the
    // problem for the rest of the run.
    if (run_.sensors.empty())
        run_.sensors_problem = "no temperature sensor is readable (hwmon, thermal zones)";
    else
        run_.sensors_problem.clear();
    // A stretch of equal counters is kept as its first and last sample: the same counts at 0, 10
    // and 20 s leave entries at 0 and 20. Two equal entries are needed before the last one moves,
    // or the start of the stretch would be lost.
    if (auto t = read_throttle(src_.root)) {
        t->elapsed = elapsed;
        // The counters only grow: a sample equal to the last one adds nothing but the end.
        if (run_.throttle.size() >= 2 && run_.throttle.back().core == t->core &&
            run_.throttle.back().package == t->package &&
            run_.throttle[run_.throttle.size() - 2].core == t->core &&
            run_.throttle[run_.throttle.size() - 2].package == t->package)
            run_.throttle.back().elapsed = elapsed;
        else
            run_.throttle.push_back(*t);
    }
}

// Builds the evidence afresh and replaces whatever the record held. It needs finish to have run,
// since the disk and memory comparisons use the later readings.
void EvidenceCollector::attach(TestRecord& rec) const {
    TestEvidence ev;
    for (size_t i = 0; i < scopes_.size(); i++)
        if (scopes_[i].test == rec.name) ev.kernel = test_events_[i];
    for (const auto& h : run_.disks) {
        if (std::find(h.tests.begin(), h.tests.end(), rec.name) == h.tests.end()) continue;
        for (auto& f : h.failures()) ev.health_failures.push_back(f);
        for (auto& w : h.warnings()) ev.health_warnings.push_back(w);
    }
    if (rec.name == "memory" && run_.edac_before.available && run_.edac_after.available) {
        // A counter that went down, as after a reset, counts as no growth; the plain unsigned
        // difference would wrap to a huge number.
        auto grown = [](unsigned long long a, unsigned long long b) { return b > a ? b - a : 0; };
        ev.uncorrected_memory = grown(run_.edac_before.uncorrected, run_.edac_after.uncorrected);
        ev.corrected_memory = grown(run_.edac_before.corrected, run_.edac_after.corrected);
    }
    if (!run_.throttle.empty()) {
        // The first sample taken after the test ended holds what its window saw.
        long end = static_cast<long>(rec.wall_seconds);
        const ThrottleSample& first = run_.throttle.front();
        const ThrottleSample* last = &run_.throttle.back();
        for (const auto& s : run_.throttle)
            if (s.elapsed >= end) {
                last = &s;
                break;
            }
        ev.throttle_events =
            static_cast<long long>((last->core - first.core) + (last->package - first.package));
    }
    rec.evidence = std::move(ev);
}

bool fails_on_evidence(const TestRecord& t) {
    return t.evidence.fails();
}

// True only when SIGKILL ended the test's own process and an out-of-memory record names that same
// pid. The kill of a child is stored as evidence but does not explain the test's end.
bool evidence_tells_end(const TestRecord& t) {
    return t.term_signal == SIGKILL &&
           std::any_of(t.evidence.kernel.begin(), t.evidence.kernel.end(), [&](const auto& e) {
               return e.kind == KernelKind::oom_kill && e.pid == t.pid;
           });
}

// Phrases come in a fixed order: the first out-of-memory kill, block errors per device, other
// kernel errors, failed disk health, uncorrected memory. Health warnings, corrected memory errors
// and throttling give no phrase.
std::vector<std::string> evidence_phrases(const TestRecord& t) {
    std::vector<std::string> out;
    const auto& events = t.evidence.kernel;
    for (const auto& e : events)
        if (e.kind == KernelKind::oom_kill) {
            out.push_back("killed by the kernel's out-of-memory killer at " +
                          std::to_string(e.elapsed) + " s (" + gib(e.resident_kb) + " resident)");
            break;
        }
    // The block layer's errors per device, with the sectors they name.
    std::vector<std::string> devices;
    for (const auto& e : events)
        if (e.kind == KernelKind::block_io &&
            std::find(devices.begin(), devices.end(), e.device) == devices.end())
            devices.push_back(e.device);
    for (const auto& dev : devices) {
        long count = 0;
        // -1 means no sector seen yet. A record without a sector still counts: errors at 2048, at
        // no named sector and at 4096 on sdb give "3 I/O errors on sdb (sectors 2048-4096)".
        long long low = -1, high = -1;
        for (const auto& e : events) {
            if (e.kind != KernelKind::block_io || e.device != dev) continue;
            count++;
            if (e.sector < 0) continue;
            low = low < 0 ? e.sector : std::min(low, e.sector);
            high = std::max(high, e.sector);
        }
        std::string text = "the kernel reported " + std::to_string(count) +
                           (count == 1 ? " I/O error on " : " I/O errors on ") + dev;
        if (low >= 0)
            text += low == high
                        ? " (sector " + std::to_string(low) + ")"
                        : " (sectors " + std::to_string(low) + "-" + std::to_string(high) + ")";
        out.push_back(text);
    }
    // Every other kind of hardware error: its count and the first record in the kernel's words.
    for (KernelKind kind :
         {KernelKind::storage, KernelKind::nvme, KernelKind::filesystem, KernelKind::buffer_io,
          KernelKind::usb_disconnect, KernelKind::link_down}) {
        if (kind == KernelKind::buffer_io && !devices.empty()) continue;  // the same failures
        const KernelEvent* first = nullptr;
        long count = 0;
        for (const auto& e : events)
            if (e.kind == kind) {
                count++;
                if (!first) first = &e;
            }
        if (!first) continue;
        std::string name = kernel_kind_name(kind);
        std::string one = (kind == KernelKind::nvme ? "an " : "a ") + name;
        out.push_back("the kernel reported " +
                      (count == 1 ? one : std::to_string(count) + " " + name + "s") + " at " +
                      std::to_string(first->elapsed) + " s: \"" + shortened(first->text) + "\"");
    }
    for (const auto& f : t.evidence.health_failures) out.push_back(f);
    if (t.evidence.uncorrected_memory > 0)
        out.push_back("the memory controllers counted " +
                      std::to_string(t.evidence.uncorrected_memory) +
                      (t.evidence.uncorrected_memory == 1 ? " uncorrected memory error"
                                                          : " uncorrected memory errors") +
                      " during the run");
    return out;
}

}  // namespace certify
