#include "prepare.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "badblock.h"
#include "common.h"
#include "logread.h"
#include "paths.h"
#include "report.h"
#include "screen.h"
#include "supervisor.h"

namespace fs = std::filesystem;

namespace certify {

namespace {

struct Medium {
    const char* name;
    const char* program;
    const char* test;
};

const Medium& find_medium(const std::string& name) {
    static const Medium media[] = {
        {"usb", "penwriter", "penstick"}, {"cd", "cdrw", "cdrom"}, {"dvd", "dvdrw", "cdrom"}};
    for (const auto& m : media)
        if (name == m.name) return m;
    setup_error("prepare: the medium is usb, cd or dvd");
}

// The folder's "res", where the program finds its configuration: made when missing, and one no
// other user can plant a configuration in (it names the device the program overwrites).
void check_res_folder(const std::string& dir) {
    FolderCheck check = check_folder(fs::absolute(dir).string() + "/res", Owner::self, true);
    FolderCheck made;
    if (check.refusal.empty() && !check.missing.empty()) {
        make_trusted_folder(check, made);
        check = made;
    }
    if (!check.refusal.empty())
        setup_error("prepare: " + check.refusal +
                    (check.untrusted
                         ? ": other users could plant a configuration there that names the device"
                         : "") +
                    "; " + check.fix);
}

// The folder's res/velk.config, or a new one for the medium when it has none.
void ensure_config(const Options& opt, const std::string& dir, const Medium& m) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) setup_error("prepare: " + dir + " is not a directory");
    check_res_folder(dir);
    std::string config = dir + "/res/velk.config";
    if (fs::exists(config, ec)) {
        std::printf("certify: using %s\n", config.c_str());
    } else {
        Plan plan;
        plan.time_label = opt.time_label;
        plan.mode = opt.mode;
        plan.usbdevice = opt.usbdevice;
        plan.cddevice = opt.cddevice;
        if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
        if (!write_file(config, config_text(plan, {m.test}), 0600))
            setup_error("cannot write " + config);
        std::printf("certify: wrote %s\n", config.c_str());
    }
    std::fflush(stdout);
}

// Ctrl-C (or SIGTERM): the first only warns, every later one hangs the program up.
void on_interrupt(int sfd, int& interrupts, pid_t pid, const char* program) {
    signalfd_siginfo si;
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        interrupts++;
        if (interrupts == 1) {
            std::printf(
                "\ncertify: %s cannot stop half way without spoiling the medium; Ctrl-C "
                "again ends it\n",
                program);
        } else {
            std::printf("\ncertify: ending %s (SIGHUP)\n", program);
            kill(-pid, SIGHUP);
        }
        std::fflush(stdout);
    }
}

// Shows the program's output and answers the signals until the program closes its output.
void relay(int pipe_fd, int sfd, pid_t pid, const char* program, PassOutput& output) {
    int interrupts = 0;
    for (;;) {
        pollfd pfd[2] = {{pipe_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR) break;
        if (pfd[1].revents & POLLIN) on_interrupt(sfd, interrupts, pid, program);
        if (pfd[0].revents & (POLLIN | POLLHUP)) {
            char buf[8192];
            ssize_t n = read(pipe_fd, buf, sizeof buf);
            if (n <= 0) break;
            output.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
}

// Runs the program in `dir` with its output through a pipe; the exit status of prepare.
int run_pass(const std::string& path, const std::string& dir, const char* program) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) setup_error("pipe: " + std::string(std::strerror(errno)));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    SpawnSpec spec;
    spec.argv = {path};
    spec.out_fd = pipefd[1];
    spec.dir = dir;
    pid_t pid = spawn(spec);
    if (pid < 0) setup_error("cannot start " + path);
    close(pipefd[1]);
    PassOutput output(stdout, isatty(STDOUT_FILENO));
    relay(pipefd[0], sfd, pid, program, output);
    output.finish();
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output.progress_drawn()) std::printf("\n");
    bool ok =
        WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.complete() && !output.with_errors();
    if (WIFSIGNALED(status))
        std::printf("certify: %s died on signal %d\n", program, WTERMSIG(status));
    std::printf("certify: %s %s\n", program, ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

int prepare(const Options& opt, const std::string& programs_dir) {
    const Medium& m = find_medium(opt.medium);
    std::string path = programs_dir + "/" + m.program;
    if (access(path.c_str(), X_OK) != 0)
        setup_error(std::string(m.program) + " is not built (looked in " + programs_dir + ")");
    std::string dir = opt.dir.empty() ? "." : opt.dir;
    ensure_config(opt, dir, m);
    // The program runs inside `dir`: a path relative to here would name another file there.
    return run_pass(fs::absolute(path).string(), dir, m.program);
}

void PassOutput::feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl = pending_.find('\n'); nl != std::string::npos;
         nl = pending_.find('\n', start)) {
        line(pending_.substr(start, nl - start));
        start = nl + 1;
    }
    pending_.erase(0, start);
}

void PassOutput::finish() {
    if (!pending_.empty()) line(pending_);
    pending_.clear();
}

void PassOutput::line(const std::string& line) {
    if (in_dump_) {
        auto at = line.find("end of bad block ");
        if (at == std::string::npos) {
            dump_ += line + "\n";
            return;
        }
        end_dump(line, at);
        return;
    }
    if (progress(line)) return;
    if (auto block = dump_start(line)) {
        dump_block_ = *block;
        in_dump_ = true;
        dump_.clear();
    }
    if (line == "Format complete") complete_ = true;
    if (line == "Format complete with errors") with_errors_ = true;
    std::fprintf(out_, "%s%s\n", progress_drawn_ ? "\n" : "", plain_text(line).c_str());
    progress_drawn_ = false;
    std::fflush(out_);
}

// The end line of a dumped block (what stands before its end marker is the dump's last piece).
void PassOutput::end_dump(const std::string& line, size_t at) {
    dump_ += line.substr(0, at);
    in_dump_ = false;
    auto bb = decode_bad_block(dump_, dump_block_, 0);
    std::string diagnosis = "bad block " + std::to_string(dump_block_) + ": " + bb.diagnosis;
    std::fprintf(out_, "%s%s\n", progress_drawn_ ? "\n" : "", plain_text(diagnosis).c_str());
    progress_drawn_ = false;
}

// "N percent complete": the bar on a terminal, else a plain line at each new tenth.
bool PassOutput::progress(const std::string& line) {
    auto percent = int_between(line.substr(std::min(line.find_first_not_of(' '), line.size())), "",
                               " percent complete");
    if (!percent) return false;
    int pct = *percent;
    if (live_) {
        std::fprintf(out_, "\r%3d%% %s", pct, bar(pct / 100.0, 40).c_str());
        progress_drawn_ = true;
    } else if (pct / 10 != last_shown_) {
        std::fprintf(out_, "%3d percent complete\n", pct);
    }
    last_shown_ = pct / 10;
    std::fflush(out_);
    return true;
}

}  // namespace certify
