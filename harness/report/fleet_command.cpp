/*
 * Turns the command line of the two commands into reports, output files and an exit status. Both
 * commands check the output paths against the inputs before reading anything, since a page written
 * over a report would destroy it. Each input then passes through read_report_file, which gives a
 * FleetReport either way, with the reason in its problem field when the text could not be read.
 * The fleet command keeps such a report as one of its machines, while the compare command stops at
 * it with status 2. Both end in write_outputs, where a failed write replaces the status worked out
 * from the reports.
 */
#include "fleet_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common.h"
#include "fleet.h"
#include "paths.h"
#include "report.h"

namespace certify {

namespace {

// "HOST=PATH" names the machine; a plain name of letters, digits, ".", "_" and "-" before the
// first "=" only, so a path holding "=" stays a path.
bool plain_name(const std::string& s) {
    // An empty name is refused, so an argument such as "=report.json" stays a path as a whole.
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return false;
    return true;
}

// One report argument split in two; host is empty when the argument named no machine.
struct Entry {
    std::string host, path;
};

Entry entry_of(const std::string& arg) {
    // Only the first "=" can split. "web1=/tmp/r.json" gives host "web1"; "/data/a=b.json" stays
    // whole because "/data/a" holds a slash. A bare "a=b.json" is taken as host "a", so such a
    // file has to be given as "./a=b.json".
    auto eq = arg.find('=');
    if (eq != std::string::npos && plain_name(arg.substr(0, eq)))
        return {arg.substr(0, eq), arg.substr(eq + 1)};
    return {"", arg};
}

// The whole of a report file, read into a buffer of the file's size (a buffer grown as it
// fills would hold up to three times the text while it moves); "" and `why` when it cannot be.
std::string read_whole(const std::string& path, std::string& why) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW makes a
    // link as the last path component fail with ELOOP, which gets its own wording below.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return "";
    }
    std::string text;
    struct stat st;
    // The type and size come from the open descriptor, not the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > kFleetLargestInput) {
        why = "larger than 256 MiB";
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // A read may return less than asked, so the loop goes on from got. Bytes appended after
        // the fstat are not read; an end of file before the full size is an error.
        while (got < text.size()) {
            ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = n < 0 ? std::strerror(errno) : "it shrank while it was read";
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    // A partly read text is dropped, so a caller gets the whole file or nothing.
    return why.empty() ? text : "";
}

// A machine's JSON report, however it came back from the machine: a file of its own, regular,
// of a report's size.
FleetReport read_report_file(const std::string& path) {
    // The test is on why, not on the text: an empty file is read without error and goes on to the
    // parser, which rejects it as no JSON object.
    std::string why;
    std::string text = read_whole(path, why);
    if (why.empty()) return read_fleet_report(path, text);
    FleetReport unreadable;
    unreadable.path = path;
    unreadable.problem = why;
    return unreadable;
}

bool same_file(const std::string& a, const std::string& b) {
    // Device and inode catch two spellings or links of one file. When either path cannot be looked
    // up, as with an output not yet created, the results of report_target are compared instead.
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return report_target(a) == report_target(b);
}

// No output may be one of the inputs: writing it would replace a machine's report.
void refuse_outputs_over_inputs(const char* command, const Options& opt,
                                const std::vector<std::string>& inputs) {
    // The first pair is spelled out so that the list's type can be deduced; the path is held by
    // pointer, so no string is copied.
    for (auto [path, option] :
         {std::pair{&opt.html, "--html"}, {&opt.junit, "--junit"}, {&opt.json, "--json"}}) {
        if (path->empty()) continue;
        for (const auto& in : inputs)
            if (same_file(*path, in)) {
                std::fprintf(stderr,
                             "certify %s: %s %s is one of the reports read; write it to a file "
                             "of its own\n",
                             command, option, path->c_str());
                std::exit(2);
            }
    }
}

// The inputs together are bounded, so what the page holds is too.
void refuse_too_much_input(const std::vector<std::string>& inputs) {
    uint64_t total = 0;
    for (const auto& in : inputs) {
        struct stat st;
        // An input that cannot be looked up or is not a regular file adds nothing here; reading it
        // later gives the reason for that one machine. The limit itself is allowed: sixteen files
        // of 256 MiB make exactly 4 GiB and pass.
        if (stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    if (total > kFleetTotalInput) {
        std::fprintf(stderr,
                     "certify fleet: the reports add up to %llu MiB, more than the %llu MiB one "
                     "page is made of; make pages of fewer machines\n",
                     static_cast<unsigned long long>(total >> 20),
                     static_cast<unsigned long long>(kFleetTotalInput >> 20));
        std::exit(2);
    }
}

// Writes each named output and goes on after a failure, so one bad path does not cost the others.
// Status 2 then takes the place of the 0 or 1 passed in. The paths are pointers into the options,
// which must outlive the call.
int write_outputs(const std::vector<std::pair<const std::string*, std::string>>& outs, int status) {
    for (const auto& [path, text] : outs) {
        if (path->empty()) continue;
        if (!write_file(*path, text, 0644)) {
            std::fprintf(stderr, "certify: cannot write %s: %s\n", path->c_str(),
                         std::strerror(errno));
            status = 2;
        } else {
            std::printf("report: %s\n", path->c_str());
        }
    }
    return status;
}

}  // namespace

int fleet_command(const Options& opt) {
    if (opt.html.empty() && opt.junit.empty() && opt.json.empty()) {
        std::fprintf(stderr,
                     "certify fleet: name the page to write (--html FILE), the JUnit "
                     "file (--junit FILE), the JSON document (--json FILE) or more\n");
        return 2;
    }
    check_report_paths(opt);
    std::vector<Entry> entries;
    std::vector<std::string> inputs;
    for (const auto& arg : opt.fleet_reports) {
        entries.push_back(entry_of(arg));
        inputs.push_back(entries.back().path);
    }
    refuse_outputs_over_inputs("fleet", opt, inputs);
    refuse_too_much_input(inputs);
    std::vector<std::pair<std::string, std::string>> silent;  // host, last seen
    for (const auto& u : opt.fleet_unreachable) {
        auto at = u.find('@');
        // Without an "@", find gives npos and substr takes the whole argument as the host. Only
        // the first "@" splits, so the time may hold others.
        std::string host = u.substr(0, at);
        if (!plain_name(host)) {
            std::fprintf(stderr, "certify fleet: --unreachable %s: give HOST@WHEN\n", u.c_str());
            return 2;
        }
        silent.emplace_back(host,
                            at == std::string::npos ? "at an unknown time" : u.substr(at + 1));
    }
    std::vector<FleetReport> reports;
    for (const auto& e : entries) {
        FleetReport r = read_report_file(e.path);
        // The host and run are set after reading, on an unreadable report too, so its line and its
        // place in the outputs can still name the machine.
        r.host = e.host;
        r.run = opt.fleet_run;
        // Only an entry given as HOST=PATH can match. If a host is listed as unreachable twice,
        // the later time stays.
        for (const auto& [host, seen] : silent)
            if (!e.host.empty() && host == e.host) {
                r.unreachable = true;
                r.last_seen = seen;
            }
        std::printf("%s\n", plain_text(fleet_line(r)).c_str());
        reports.push_back(std::move(r));
    }
    int status = fleet_exit_status(reports, opt.fleet_strict);
    std::string page_dir = std::filesystem::path(opt.html).parent_path().string();
    // A text is built only for an output that was named, and all of them are built before the
    // first is written.
    return write_outputs({{&opt.html, opt.html.empty() ? "" : fleet_html(reports, page_dir)},
                          {&opt.junit, opt.junit.empty() ? "" : fleet_junit(reports)},
                          {&opt.json, opt.json.empty() ? "" : fleet_json(reports)}},
                         status);
}

int compare_command(const Options& opt) {
    check_report_paths(opt);
    refuse_outputs_over_inputs("compare", opt, opt.compare_reports);
    std::vector<FleetReport> runs;
    for (const auto& path : opt.compare_reports) {
        runs.push_back(read_report_file(path));
        // A comparison needs both sides, so the first report that cannot be read ends the command
        // before any output is written.
        if (!runs.back().problem.empty()) {
            std::fprintf(stderr, "certify compare: cannot read %s: %s\n", path.c_str(),
                         runs.back().problem.c_str());
            return 2;
        }
    }
    // The option is in percent and the comparison takes a fraction: 10 becomes 0.1. The order
    // matters: the first report is the old run, the second the new, and both must be present.
    Comparison c = compare_reports(runs[0], runs[1], opt.compare_threshold / 100);
    std::string text = comparison_text(c);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return write_outputs({{&opt.json, opt.json.empty() ? "" : comparison_json(c)},
                          {&opt.html, opt.html.empty() ? "" : comparison_html(c)}},
                         c.regressions() ? 1 : 0);
}

}  // namespace certify
