// Starting a program (spawn) and looking at its processes (process_state, stopped_state), for the
// supervisor and for `certify prepare` (supervisor.h).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common.h"
#include "supervisor.h"

namespace certify {

namespace {

// Sets the signal back to its default. The C library keeps a few signals below SIGRTMIN for
// itself and refuses to change them, but an ignore inherited from certify's own parent holds
// across exec for them too: those are set through the kernel directly.
void all_signals_default(int sig) {
    if (signal(sig, SIG_DFL) != SIG_ERR || sig < 32) return;
    struct {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } action = {SIG_DFL, 0, nullptr, 0};
    syscall(SYS_rt_sigaction, sig, &action, nullptr, sizeof action.mask);
}

// Puts `fd` at `target` for the program to keep across exec (a descriptor already there loses
// its close-on-exec flag instead).
void hand_over(int fd, int target) {
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

// Every descriptor from 3 up, in the child just before exec.
void close_the_rest() {
    if (close_range(3, ~0U, 0) == 0) return;
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                  : 1 << 16;
    for (int fd = 3; fd < top; fd++) close(fd);
}

}  // namespace

pid_t spawn(const SpawnOrder& order) {
    std::vector<char*> argv;
    for (const auto& a : order.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // The program ends with certify: hung up when certify dies, also if that happened
        // before this line (then the parent is another process already).
        prctl(PR_SET_PDEATHSIG, SIGHUP);
        if (getppid() != parent) _exit(127);
        // The program gets a process group of its own: the terminal's Ctrl-C is the
        // harness's to handle. Signals back to their defaults (an ignored SIGCHLD inherited
        // from certify's own parent would make its waits fail), nothing blocked.
        setpgid(0, 0);
        for (int sig = 1; sig < NSIG; sig++)
            if (sig != SIGKILL && sig != SIGSTOP) all_signals_default(sig);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!order.dir.empty() && chdir(order.dir.c_str()) != 0) _exit(127);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (in >= 0) hand_over(in, 0);
        if (order.out_fd >= 0) {
            hand_over(order.out_fd, 1);
            hand_over(order.out_fd, 2);
        }
        // The devices step: the program's own /dev, with its device at its fixed path.
        if (order.devices != nullptr && !order.devices->empty() &&
            !enter_device_namespace(*order.devices))
            _exit(126);
        close_the_rest();
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before any signal is sent
    return pid;
}

char process_state(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    auto text = read_small_file(path, 4096);
    if (!text) return 0;
    // "pid (comm) S ...": the name may hold anything, parentheses too.
    size_t close = text->rfind(')');
    if (close == std::string::npos || close + 2 >= text->size()) return 0;
    return (*text)[close + 2];
}

std::vector<pid_t> process_tree(pid_t pid) {
    std::vector<pid_t> todo = {pid};
    for (size_t i = 0; i < todo.size() && i < 4096; i++) {
        // The children of every thread of the process.
        std::string tasks = "/proc/" + std::to_string(todo[i]) + "/task";
        DIR* d = opendir(tasks.c_str());
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            auto kids = read_small_file(tasks + "/" + e->d_name + "/children", 65536);
            if (!kids) continue;
            const char* p = kids->data();
            const char* end = p + kids->size();
            while (p < end) {
                pid_t kid = 0;
                auto r = std::from_chars(p, end, kid);
                if (r.ec != std::errc()) {
                    p++;
                    continue;
                }
                todo.push_back(kid);
                p = r.ptr;
            }
        }
        closedir(d);
    }
    return todo;
}

char stopped_state(pid_t pid) {
    for (pid_t p : process_tree(pid)) {
        char state = process_state(p);
        if (state == 'T' || state == 't') return state;
    }
    return 0;
}

std::optional<IoCounters> parse_proc_io(std::string_view text) {
    IoCounters io;
    static constexpr std::pair<std::string_view, unsigned long long IoCounters::*> keys[] = {
        {"rchar: ", &IoCounters::rchar},
        {"wchar: ", &IoCounters::wchar},
        {"read_bytes: ", &IoCounters::read_bytes},
        {"write_bytes: ", &IoCounters::write_bytes},
    };
    int found = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        for (const auto& [key, field] : keys) {
            if (!line.starts_with(key)) continue;
            std::string_view digits = line.substr(key.size());
            unsigned long long n = 0;
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (r.ec != std::errc() || r.ptr != digits.data() + digits.size() || digits.empty())
                return std::nullopt;
            io.*field = n;
            found++;
        }
    }
    if (found != 4) return std::nullopt;
    return io;
}

ProcessSample sample_processes(pid_t pid) {
    ProcessSample s;
    s.io_known = true;
    bool any = false;
    for (pid_t p : process_tree(pid)) {
        char state = process_state(p);
        if (state == 0) continue;  // ended meanwhile
        any = true;
        if ((state == 'T' || state == 't') && s.stopped == 0) s.stopped = state;
        if (state == 'D') s.waiting_on_device = true;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(p));
        auto text = read_small_file(path, 4096);
        auto io = text ? parse_proc_io(*text) : std::nullopt;
        if (!io) {
            s.io_known = false;
            continue;
        }
        s.io += io->rchar + io->wchar + io->read_bytes + io->write_bytes;
        s.read_bytes += io->read_bytes;
    }
    s.io_known = s.io_known && any;
    return s;
}

long device_in_flight(dev_t dev) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/inflight", major(dev), minor(dev));
    auto text = read_small_file(path, 256);
    long reads = 0, writes = 0;
    if (!text || std::sscanf(text->c_str(), "%ld %ld", &reads, &writes) != 2 || reads < 0 ||
        writes < 0)
        return -1;
    return reads + writes;
}

}  // namespace certify
