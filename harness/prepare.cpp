#include "prepare.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "badblock.h"
#include "clean_text.h"
#include "common.h"
#include "devices.h"
#include "logread.h"
#include "paths.h"
#include "report.h"
#include "screen.h"
#include "supervisor.h"

namespace fs = std::filesystem;

namespace certify {

namespace {

// `name` is what the user types, `program` the executable, and `test` the test a newly written
// configuration is made for; cd and dvd share one test.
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
    // There is no return after this: the function, like its callers, counts on setup_error not
    // coming back.
    setup_error("prepare: the medium is usb, cd or dvd");
}

// The folder's "res", where the program finds its configuration: one no other user can plant a
// configuration in (it names the device the program overwrites), made when missing and `make`.
void check_res_folder(const std::string& dir, bool make) {
    FolderCheck check = check_folder(fs::absolute(dir).string() + "/res", Owner::self, true);
    FolderCheck made;
    // Makes the folder only when being missing is all that stands against it. `made` then replaces
    // `check`, so a failure to create it, or a refusal of the result, is reported by the same
    // message below.
    if (make && check.refusal.empty() && !check.missing.empty()) {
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

// The folder's res/velk.config as it stands: its text and the device values it names (a later
// line overrides an earlier one, as the programs read it).
struct FolderConfig {
    std::string path;
    bool exists = false;
    std::string text;
    std::string usbdevice, cddevice;  // "" when the file names none
    // Tells a line with an empty value from no line at all; pass_config falls back to "auto" only
    // in the second case.
    bool has_usbdevice = false, has_cddevice = false;
};

FolderConfig read_folder_config(const std::string& dir) {
    FolderConfig f;
    f.path = dir + "/res/velk.config";
    struct stat st;
    // lstat first, so that a link leading nowhere counts as present and is then refused by stat.
    // With stat alone it would look like a missing file, and prepare would go on to write one in
    // its place.
    if (lstat(f.path.c_str(), &st) != 0) return f;
    // Read as the programs would: through a link too, but only a regular file of a sane size.
    if (stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        setup_error("prepare: " + f.path + " is not a regular file");
    // A result longer than the limit is possible and means that the file is too large, hence the
    // size test beside the null test.
    auto text = read_small_file(f.path, 65536);
    if (!text || text->size() > 65536)
        setup_error("prepare: cannot read " + f.path + (text ? ": larger than 64 KB" : ""));
    f.exists = true;
    f.text = *text;
    for (const auto& line : lines_of(f.text)) {
        // The key must start the line, and the rest is taken as it stands:
        // "config:usbdevice:/dev/sdb" gives "/dev/sdb". Each match overwrites the value before it.
        for (auto [key, value, has] :
             {std::tuple{"config:usbdevice:", &f.usbdevice, &f.has_usbdevice},
              std::tuple{"config:cddevice:", &f.cddevice, &f.has_cddevice}}) {
            if (line.rfind(key, 0) != 0) continue;
            *value = line.substr(std::strlen(key));
            *has = true;
        }
    }
    // pass_config appends whole lines to this text; without a final newline the first of them
    // would run on from the file's last line.
    if (!f.text.empty() && f.text.back() != '\n') f.text += '\n';
    return f;
}

// Block devices are compared by device number, so two node names of one disk agree; other files by
// file system and inode. A block device and a file do not match, whatever their numbers.
bool same_file(const Identity& a, const Identity& b) {
    return a.block == b.block &&
           (a.block ? a.rdev == b.rdev : a.file_dev == b.file_dev && a.inode == b.inode);
}

// The stick penwriter writes: --usbdevice, else the folder's config:usbdevice:, else "auto" (the
// one USB disk found). When both name a device they must name the same one.
Identity choose_stick(const Options& opt, const FolderConfig& folder, const std::string& dir,
                      const Discovered& machine) {
    // The folder's value is read relative to the folder, as penwriter reads it.
    std::string theirs = folder.usbdevice;
    if (!theirs.empty() && theirs != "auto" && theirs[0] != '/') theirs = dir + "/" + theirs;
    std::string wanted = opt.usbdevice_given ? opt.usbdevice
                         : !theirs.empty()   ? theirs
                                             : std::string("auto");
    const char* named_by = opt.usbdevice_given ? "--usbdevice" : "res/velk.config";
    std::string why;
    auto pick = [&](std::string s, const char* by) {
        if (s == "auto") {
            auto found = machine.usb_sticks();
            if (found.empty())
                setup_error("prepare: no USB disk found; plug one in or name it with --usbdevice");
            if (found.size() > 1) {
                std::string list;
                for (const BlockDevice* d : found) {
                    Identity id;
                    list += "\n  " +
                            (identify(d->node, machine, id, why) ? identity_text(id) : d->node);
                }
                setup_error("prepare: more than one USB disk found; name one with --usbdevice:" +
                            list);
            }
            s = found.front()->node;
        }
        Identity id;
        if (!identify(s, machine, id, why)) setup_error(std::string(by) + ": " + why);
        return id;
    };
    Identity chosen = pick(wanted, named_by);
    if (opt.usbdevice_given && !theirs.empty() && theirs != "auto") {
        Identity other;
        if (!identify(theirs, machine, other, why) || !same_file(chosen, other))
            setup_error("prepare: --usbdevice names " + clean_text(chosen.path) + " but " +
                        folder.path + " names " + clean_text(folder.usbdevice) +
                        "; certify writes only a device both agree on: change one of them");
    }
    return chosen;
}

// The optical drive cdrw or dvdrw burns and reads back: --cdrom, else the one found.
Identity choose_burner(const Options& opt, const Discovered& machine) {
    std::string wanted = opt.cdrom;
    if (wanted == "auto") {
        auto found = machine.optical();
        if (found.size() != 1)
            setup_error(found.empty() ? "prepare: no optical drive found; name one with --cdrom"
                                      : "prepare: more than one optical drive found; name one "
                                        "with --cdrom");
        wanted = found.front()->node;
    }
    Identity id;
    std::string why;
    if (!identify(wanted, machine, id, why)) setup_error("--cdrom: " + why);
    return id;
}

// The configuration the program reads: the folder's own (or a new one for the medium), with the
// device lines that make it write exactly the device chosen. `own` receives the folder's text.
std::string pass_config(const Options& opt, const Medium& m, const FolderConfig& folder,
                        const DeviceUse& use, std::string& own) {
    Plan plan;
    plan.time_label = opt.time_label;
    plan.mode = opt.mode;
    bool usb = std::string(m.name) == "usb";
    plan.usbdevice = !opt.usbdevice_given             ? "auto"
                     : usb && opt.usbdevice != "auto" ? use.device.resolved
                                                      : opt.usbdevice;
    plan.cddevice = opt.cddevice_given    ? opt.cddevice
                    : folder.has_cddevice ? folder.cddevice
                                          : "auto";
    if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
    // The burner's device named as a path is held to the rules of every device path (paths.h).
    if (!usb && !plan.cddevice.empty() && plan.cddevice[0] == '/') {
        DevicePath burner = resolve_device_path(plan.cddevice);
        if (!burner.refusal.empty())
            setup_error("prepare: the burner's device " + clean_text(plan.cddevice) + ": " +
                        clean_text(burner.refusal) + "; nothing was written");
    }
    plan.io_size = checked_io_size(opt.io_size);
    plan.direct = opt.direct ? 1 : 0;
    own = folder.exists ? folder.text : config_text(plan, {m.test});
    std::string seen = own;
    // The folder's own I/O lines hold unless the person asked otherwise on the command line.
    if (folder.exists && opt.io_size_given)
        seen += "config:iosize:" + std::to_string(plan.io_size) + "\n";
    if (folder.exists && opt.direct) seen += "config:direct:1\n";
    if (usb) {
        // An image is written by its resolved path, which no other user can change (paths.h).
        std::string target = use.fixed.empty() ? use.device.resolved : use.fixed.front();
        if ((folder.exists ? folder.usbdevice : plan.usbdevice) != target)
            seen += "config:usbdevice:" + target + "\n";
    } else {
        if (opt.cddevice_given && folder.has_cddevice && folder.cddevice != opt.cddevice)
            setup_error("prepare: --cddevice names " + opt.cddevice + " but " + folder.path +
                        " names " + folder.cddevice + "; change one of them");
        if (plan.cddevice == "auto") seen += "config:cddevice:" + use.device.resolved + "\n";
    }
    return seen == own ? "" : seen;
}

// Ctrl-C (or SIGTERM): the first only warns, every later one hangs the program up.
void on_interrupt(int sfd, int& interrupts, pid_t pid, const char* program) {
    signalfd_siginfo si;
    // The descriptor does not block, so this takes every signal waiting and ends when read finds
    // no more.
    while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        interrupts++;
        if (interrupts == 1) {
            std::printf(
                "\ncertify: %s cannot stop half way without spoiling the medium; Ctrl-C "
                "again ends it\n",
                program);
        } else {
            std::printf("\ncertify: ending %s (SIGHUP)\n", program);
            // A negative pid addresses the whole process group, so helpers the program started in
            // it are reached too.
            kill(-pid, SIGHUP);
        }
        std::fflush(stdout);
    }
}

// Shows the program's output and answers the signals until the program closes its output.
void relay(int pipe_fd, int sfd, pid_t pid, const char* program, PassOutput& output) {
    int interrupts = 0;
    for (;;) {
        // Set up afresh each round: after a poll broken off by a signal both revents are 0 and
        // nothing is read by mistake.
        pollfd pfd[2] = {{pipe_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(pfd, 2, -1) < 0 && errno != EINTR) break;
        if (pfd[1].revents & POLLIN) on_interrupt(sfd, interrupts, pid, program);
        // Once the writers are gone and the pipe is empty, poll may report POLLHUP without POLLIN.
        // It must lead to the read too, which then returns 0 and ends the loop; otherwise the loop
        // would spin.
        if (pfd[0].revents & (POLLIN | POLLHUP)) {
            char buf[8192];
            ssize_t n = read(pipe_fd, buf, sizeof buf);
            if (n <= 0) break;
            output.feed(std::string_view(buf, static_cast<size_t>(n)));
        }
    }
}

// Runs the program in `dir` (in its namespace) with its output through a pipe; the exit status of
// prepare.
int run_pass(const std::string& path, const std::string& dir, const char* program,
             const DeviceNamespace& devices) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) setup_error("pipe: " + std::string(std::strerror(errno)));
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked before the program starts: a signal that is not blocked would take its default
    // action and end certify instead of arriving at the signalfd.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int sfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    SpawnOrder order;
    order.argv = {path};
    order.out_fd = pipefd[1];
    order.dir = dir;
    order.devices = &devices;
    pid_t pid = spawn(order);
    if (pid < 0) setup_error("cannot start " + path);
    // While certify keeps this end open the pipe has a writer, and relay would wait for ever after
    // the program has gone.
    close(pipefd[1]);
    PassOutput output(stdout, isatty(STDOUT_FILENO));
    relay(pipefd[0], sfd, pid, program, output);
    // Comes before the verdict, since a last line without a newline may be the very "Format
    // complete" it looks for.
    output.finish();
    close(pipefd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output.progress_drawn()) std::printf("\n");
    // Exit status 0 is not enough: the program must also have printed "Format complete", and not
    // the line that reports errors. A program that stops early but exits with 0 therefore fails.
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
    checked_io_size(opt.io_size);  // a bad --io-size is refused before any device is looked at
    std::string path = programs_dir + "/" + m.program;
    if (access(path.c_str(), X_OK) != 0)
        setup_error(std::string(m.program) + " is not built (looked in " + programs_dir + ")");
    std::string dir = opt.dir.empty() ? "." : opt.dir;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) setup_error("prepare: " + dir + " is not a directory");
    Discovered machine = discover();
    check_res_folder(dir, false);  // nothing is made before the person has confirmed
    FolderConfig folder = read_folder_config(dir);
    DeviceUse use;
    use.test = m.program;
    use.writes = true;
    bool usb = std::string(m.name) == "usb";
    use.device = usb ? choose_stick(opt, folder, dir, machine) : choose_burner(opt, machine);
    if (use.device.block || !usb) use.fixed = fixed_paths(m.program);
    check_write_target(use, usb ? "usb" : "optical", opt.force);
    std::string own;
    DeviceNamespace devices = namespace_for({use}, m.program);
    devices.config_text = pass_config(opt, m, folder, use, own);
    if (!devices.empty() && geteuid() != 0)
        setup_error(std::string(m.program) + " writes " + use.device.path +
                    " from a private mount namespace, which needs root");
    if (opt.plan_only) {
        Plan plan;
        plan.tests = {m.program};
        plan.time_label = opt.time_label;
        plan.mode = opt.mode;
        plan.devices = {use};
        std::string where = "folder: " + fs::absolute(dir).lexically_normal().string();
        std::string title = std::string("config ") + m.program + " would read (" + folder.path +
                            (folder.exists ? "" : ", written new") +
                            (devices.config_text.empty() ? "" : ", with certify's lines added") +
                            ")";
        std::string text = plan_text(plan, where, title,
                                     devices.config_text.empty() ? own : devices.config_text, {});
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    confirm_writes({use}, opt.yes);
    if (folder.exists) {
        std::printf("certify: using %s\n", folder.path.c_str());
    } else {
        check_res_folder(dir, true);
        if (!write_file(folder.path, own, 0600))
            setup_error("cannot write " + folder.path + ": " + std::strerror(errno));
        std::printf("certify: wrote %s\n", folder.path.c_str());
    }
    std::fflush(stdout);
    recheck_devices({use});
    // The program runs inside `dir`: a path relative to here would name another file there.
    return run_pass(fs::absolute(path).string(), dir, m.program, devices);
}

void PassOutput::feed(std::string_view bytes) {
    pending_.append(bytes);
    size_t start = 0;
    // Output arrives in arbitrary pieces: "Format com" stays in pending_ until "plete\n" makes it
    // one line. The lines handled are erased together after the loop, so `start` stays valid
    // within it.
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
    std::fprintf(out_, "%s%s\n", progress_drawn_ ? "\n" : "", clean_text(line).c_str());
    progress_drawn_ = false;
    std::fflush(out_);
}

// The end line of a dumped block (what stands before its end marker is the dump's last piece).
void PassOutput::end_dump(const std::string& line, size_t at) {
    dump_ += line.substr(0, at);
    in_dump_ = false;
    auto bb = decode_bad_block(dump_, dump_block_, 0);
    std::string diagnosis = "bad block " + std::to_string(dump_block_) + ": " + bb.diagnosis;
    std::fprintf(out_, "%s%s\n", progress_drawn_ ? "\n" : "", clean_text(diagnosis).c_str());
    progress_drawn_ = false;
}

// "N percent complete": the bar on a terminal, else a plain line at each new tenth.
bool PassOutput::progress(const std::string& line) {
    // A line of blanks makes find_first_not_of return npos, which substr would answer with an
    // exception; min turns it into the line's length and so into "". "  42 percent complete" gives
    // 42, and any other line is left to the caller.
    auto percent = int_between(line.substr(std::min(line.find_first_not_of(' '), line.size())), "",
                               " percent complete");
    if (!percent) return false;
    int pct = *percent;
    if (live_) {
        std::fprintf(out_, "\r%3d%% %s", pct, bar(pct / 100.0, 40).c_str());
        // "\r" redraws the bar in place, so no newline follows it; this flag makes the next
        // ordinary line supply one.
        progress_drawn_ = true;
    } else if (pct / 10 != last_shown_) {
        // 40 to 49 share the tenth 4, so the first of them to arrive is printed and the rest are
        // not. A fall to a lower tenth prints too.
        std::fprintf(out_, "%3d percent complete\n", pct);
    }
    last_shown_ = pct / 10;
    std::fflush(out_);
    return true;
}

}  // namespace certify
