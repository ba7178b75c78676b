/*
 * Turns parsed options into a checked Plan, and makes or only probes the test directory the plan
 * will run in. plan_from_options fills the plain values, choose_tests adds the tests, and
 * make_test_directory then sets plan.dir, which write_config and the look for an earlier run's
 * files need. check_test_directory does the same for --plan without making the folder. A bad
 * option ends certify through setup_error, so the code after such a check relies on the value. The
 * configuration text comes from one table that joins each key to its plan field and its option.
 */
#include "cli.h"

#include <netdb.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "common.h"
#include "config.h"
#include "paths.h"
#include "report.h"

namespace fs = std::filesystem;

// The installed programs' folder relative to certify's own; the build sets it from its install
// layout.
#ifndef VELK_INSTALLED_PROGRAMS
#define VELK_INSTALLED_PROGRAMS "../lib/velk/bin"
#endif

namespace certify {

namespace {

// The buffer starts zeroed and gethostname gets one byte less than its size, so the name stays
// terminated even when a long one is cut.
std::string host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Ends certify when `check` refused the folder named by `option`; `risk` says what another user
// could do with it.
void refuse_folder(const char* option, const std::string& given, const FolderCheck& check,
                   const char* risk) {
    // An empty refusal means the folder passed; callers go on to use the check's result only after
    // this call returns.
    if (check.refusal.empty()) return;
    // The risk is added only when the folder was refused as untrusted; for other refusals it would
    // mislead. The message reads option, folder, refusal, risk, then the fix.
    setup_error(std::string(option) + " " + given + ": " + check.refusal +
                (check.untrusted ? std::string(": ") + risk : std::string()) + "; " + check.fix);
}

// A folder certify starts programs from, resolved; it must be one no other user can write into.
std::string trusted_program_folder(const char* option, const std::string& given, const char* risk) {
    // A relative path is taken from the current directory first. Callers keep the resolved path
    // that comes back, not the spelling the person gave.
    FolderCheck check = check_folder(fs::absolute(given).string(), Owner::or_root);
    refuse_folder(option, given, check, risk);
    return check.resolved;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The tests named on the command line, each of which must be known, new and built.
void check_named_tests(const Options& opt, const std::string& programs_dir, Plan& plan) {
    for (const auto& t : opt.tests) {
        if (!is_known_test(t)) {
            std::string all;
            for (const auto& k : known_tests()) all += " " + k;
            setup_error("unknown test \"" + t + "\"; the tests are:" + all);
        }
        // plan.tests holds the names accepted so far, so the second mention of a test is the one
        // refused. Two copies would share one log name in the test directory.
        if (contains(plan.tests, t)) setup_error("test \"" + t + "\" is named twice");
        if (access((programs_dir + "/" + t).c_str(), X_OK) != 0)
            setup_error(t + " is not built (looked in " + programs_dir + ")");
        plan.tests.push_back(t);
    }
}

const char* const kDirRisk =
    "other users could plant files or links there for the tests to write through";

// The test directory the person named, made when missing, resolved.
std::string named_directory(const std::string& dir) {
    std::string given = fs::absolute(dir).string();
    // The last argument lets the folder be absent: check.missing then holds the part still to be
    // made below check.resolved.
    FolderCheck check = check_folder(given, Owner::self, true);
    refuse_folder("--dir", dir, check, kDirRisk);
    if (check.missing.empty()) return check.resolved;
    // Making the folder fills a second check, and it has to be looked at before path is
    // dereferenced: the first one only judged what existed before.
    FolderCheck made;
    auto path = make_trusted_folder(check, made);
    refuse_folder("--dir", dir, made, kDirRisk);
    return *path;
}

// Never a directory where an earlier run left its files, since the logs are appended to and an
// old stop file would end the run at once.
void check_no_earlier_run(const Plan& plan) {
    if (access(plan.dir.c_str(), W_OK | X_OK) != 0) setup_error("cannot write into " + plan.dir);
    // Counts the folder alone, without the file names added to it: 900 characters pass, 901 do
    // not.
    if (plan.dir.size() > 900)
        setup_error("the test directory's path is too long for the programs");
    struct stat st;
    // lstat looks at the name itself, so a symbolic link called "stop" counts even when it points
    // to nothing. The same holds for the logs below.
    if (lstat((plan.dir + "/stop").c_str(), &st) == 0)
        setup_error(plan.dir +
                    " holds a stop file of an earlier run; remove it or choose another directory");
    // Only the logs of the tests planned now are looked for; other files in the folder do not stop
    // the run.
    for (const auto& t : plan.tests)
        if (lstat((plan.dir + "/" + t + ".log").c_str(), &st) == 0)
            setup_error(plan.dir + " holds " + t +
                        ".log of an earlier run; choose an empty directory");
}

}  // namespace

std::string self_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the current directory stands in for certify's own folder.
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string default_programs_dir() {
    // With certify in /opt/x/bin and the default setting, this gives /opt/x/bin/../lib/velk/bin,
    // returned as /opt/x/lib/velk/bin.
    std::string own = self_dir();
    // The installed layout, relative to certify's own folder, so any prefix works.
    fs::path installed = fs::path(own) / VELK_INSTALLED_PROGRAMS;
    std::error_code ec;
    // The error code form keeps a missing folder from throwing; certify's own folder is then used,
    // where the programs may lie beside it.
    if (fs::is_directory(installed, ec)) return installed.lexically_normal().string();
    return own;
}

// Shortens a label of the form "5 min" to "5m" and "5 hr" to "5h". Any other unit gives an empty
// string, meaning the label has no short form.
std::string short_runtime_spelling(const std::string& label) {
    if (label == "Indefinite") return "indefinite";
    auto space = label.find(' ');
    if (space == std::string::npos) return "";
    std::string unit = label.substr(space + 1);
    if (unit == "min") return label.substr(0, space) + "m";
    if (unit == "hr") return label.substr(0, space) + "h";
    return "";
}

std::string runtime_label_for(const std::string& spelling) {
    // The test for an empty spelling matters because a label without a short form yields an empty
    // string, which an empty option would otherwise match.
    for (const auto& [label, seconds] : runtime_labels())
        if (!spelling.empty() && (spelling == label || spelling == short_runtime_spelling(label)))
            return label;
    return "";
}

// Reads digits and an optional k or m in either case: "64k" gives 65536 and "1M" gives 1048576.
// Signs, spaces and longer units such as "KB" give no value.
std::optional<int> io_size_bytes(const std::string& spelling) {
    size_t digits = 0;
    while (digits < spelling.size() && spelling[digits] >= '0' && spelling[digits] <= '9') digits++;
    // Nine digits keep stoll from throwing and the product in range: 999999999 times 1048576 is
    // about 10^15, far below the limit of long long.
    if (digits == 0 || digits > 9) return std::nullopt;
    long long value = std::stoll(spelling.substr(0, digits));
    std::string unit = spelling.substr(digits);
    if (unit == "k" || unit == "K") {
        value *= 1024;
    } else if (unit == "m" || unit == "M") {
        value *= 1024 * 1024;
    } else if (!unit.empty()) {
        return std::nullopt;
    }
    constexpr long long kMost = 64LL * 1024 * 1024;
    // The value must be whole KiB after the unit is applied, so "1500" is refused and "2048"
    // passes. The upper limit, 67108864, also makes the cast to int lossless.
    if (value < 1024 || value > kMost || value % 1024 != 0) return std::nullopt;
    return static_cast<int>(value);
}

// Has no return after setup_error, so it relies on that call ending certify.
int checked_io_size(const std::string& spelling) {
    if (auto bytes = io_size_bytes(spelling)) return *bytes;
    setup_error("--io-size \"" + spelling +
                "\" is not an I/O size; use a whole number of KiB from 1k to 64M: 1k (one block "
                "per call), 64k, 1M, or bytes (1048576)");
}

Plan plan_from_options(const Options& opt) {
    Plan plan;
    plan.time_label = runtime_label_for(opt.time_label);
    // An unknown spelling arrives here as an empty label; a negative number of seconds is what
    // marks it as no run time.
    plan.seconds = runtime_seconds(plan.time_label);
    if (plan.seconds < 0) {
        std::string all;
        for (const auto& [l, s] : runtime_labels())
            all +=
                (all.empty() ? "" : ", ") + ("\"" + l + "\" (" + short_runtime_spelling(l) + ")");
        setup_error("--time \"" + opt.time_label + "\" is not a run time; use one of " + all);
    }
    plan.mode = opt.mode;
    plan.errormax = opt.errormax;
    plan.latency_limit = opt.latency_limit;
    plan.io_size = checked_io_size(opt.io_size);
    plan.direct = opt.direct ? 1 : 0;
    plan.peer = opt.peer;
    plan.user = opt.user;
    plan.password_file = opt.password_file;
    if (!opt.password_file.empty()) plan.password = read_password_file(opt.password_file);
    // Left empty when the option is absent. Otherwise the plan, and so the config, holds the
    // resolved folder.
    if (!opt.binpath.empty())
        plan.binpath = trusted_program_folder(
            "--binpath", opt.binpath,
            "another user could put an x11perf there for the graphics test to run as you");
    plan.cdpattern = opt.cdpattern;
    plan.usbdevice = opt.usbdevice;
    plan.cddevice = opt.cddevice;
    plan.hostname = host_name();
    // Comes last because it reads every value that goes into the config, the password included.
    // The tests, devices and directory are not set yet and are not covered.
    if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
    return plan;
}

// A default test that is not built is left out with a note, while a test named by the person must
// exist. The returned notes are for the caller to show.
std::vector<std::string> choose_tests(const Options& opt, const std::string& programs_dir,
                                      Plan& plan) {
    std::vector<std::string> notes;
    if (opt.tests.empty()) {
        std::vector<std::string> wanted = {"disk", "cpu", "memory"};
        if (x_display_answers()) wanted.push_back("graphics");  // and x11perf: plan_tools
        if (!opt.peer.empty()) wanted.push_back("network");
        for (const auto& t : wanted) {
            if (access((programs_dir + "/" + t).c_str(), X_OK) == 0)
                plan.tests.push_back(t);
            else
                notes.push_back("certify: " + t + " is not built here (" + programs_dir +
                                "); left out");
        }
        // Leaving out tests is acceptable only while at least one remains to run.
        if (plan.tests.empty()) setup_error("no test program is built in " + programs_dir);
    } else {
        check_named_tests(opt, programs_dir, plan);
    }
    // Concerns a network test named on the command line; the default set adds it only when a peer
    // was given.
    if (contains(plan.tests, "network") && plan.peer.empty())
        setup_error("the network test needs --peer (and --user, --password-file)");
    return notes;
}

std::string programs_folder(const Options& opt) {
    if (opt.programs.empty()) return default_programs_dir();
    return trusted_program_folder(
        "--programs", opt.programs,
        "another user could put programs there for certify to run as you");
}

// Checks each report asked for, then compares its target with those accepted before it. Two
// reports in one file would leave only the later one.
void check_report_paths(const Options& opt) {
    struct Report {
        const std::string& path;
        const char* option;
    } reports[] = {{opt.json, "--json"}, {opt.junit, "--junit"}, {opt.html, "--html"}};
    std::vector<std::pair<std::string, const char*>> targets;
    for (const auto& r : reports) {
        if (r.path.empty()) continue;
        if (auto why = report_path_refusal(r.path); !why.empty())
            setup_error(std::string(r.option) + ": " + why);
        // Targets are compared instead of the paths as typed, so two spellings that lead to the
        // same target are caught.
        std::string target = report_target(r.path);
        for (const auto& [other, option] : targets)
            if (other == target)
                setup_error(std::string(r.option) + " " + r.path + " names the file of " + option +
                            "; give each report a file of its own");
        targets.emplace_back(target, r.option);
    }
}

// Sets plan.dir and returns the descriptor of its lock, which the caller must keep open until the
// run is over.
int make_test_directory(Plan& plan, const std::string& dir) {
    if (dir.empty()) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/var/tmp/certify.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            setup_error(std::string("cannot make a test directory: ") + std::strerror(errno));
        // The new folder is checked too, which also gives its resolved path.
        FolderCheck check = check_folder(tmpl, Owner::self);
        refuse_folder("the test directory", tmpl, check, kDirRisk);
        plan.dir = check.resolved;
    } else {
        plan.dir = named_directory(dir);
    }
    // The lock comes before the look for an earlier run's files, so a second run started at the
    // same time is told who holds the folder.
    std::string refusal;
    int lock = lock_directory(plan.dir, refusal);
    if (lock < 0) setup_error(refusal + "; wait for it to end or choose another --dir");
    check_no_earlier_run(plan);
    return lock;
}

// The counterpart of make_test_directory for --plan. It returns an existing folder on whose file
// system free space can be measured, which differs from plan.dir when that is still to be made.
std::string check_test_directory(Plan& plan, const std::string& dir) {
    if (dir.empty()) {
        // Stays as a pattern for display, since no folder is made; the caller measures /var/tmp
        // instead.
        plan.dir = "/var/tmp/certify.XXXXXX";
        if (access("/var/tmp", W_OK | X_OK) != 0)
            setup_error(std::string("cannot make a test directory: /var/tmp: ") +
                        std::strerror(errno));
        return "/var/tmp";
    }
    std::string given = fs::absolute(dir).string();
    FolderCheck check = check_folder(given, Owner::self, true);
    refuse_folder("--dir", dir, check, kDirRisk);
    if (!check.missing.empty()) {
        if (access(check.resolved.c_str(), W_OK | X_OK) != 0)
            setup_error("--dir " + dir + ": cannot make " + check.missing + " in " +
                        check.resolved + ": " + std::strerror(errno));
        // For --dir /data/a/b where only /data exists, plan.dir becomes /data/a/b and /data is
        // returned. A folder that does not exist can hold neither a lock nor old logs, so those
        // checks are skipped.
        plan.dir = (fs::path(check.resolved) / check.missing).lexically_normal().string();
        return check.resolved;
    }
    plan.dir = check.resolved;
    // A lock file of an earlier run is tried (and let go at once); none is made.
    struct stat st;
    if (lstat((plan.dir + "/certify.lock").c_str(), &st) == 0) {
        std::string refusal;
        int lock = lock_directory(plan.dir, refusal);
        if (lock < 0) setup_error(refusal + "; wait for it to end or choose another --dir");
        close(lock);
    }
    check_no_earlier_run(plan);
    return plan.dir;
}

// Needs plan.dir, so the test directory must have been made before.
void write_config(const Plan& plan) {
    if (!write_file(plan.dir + "/config", config_text(plan), 0600))
        setup_error("cannot write " + plan.dir + "/config: " + std::strerror(errno));
}

// An empty folder means plan.dir itself is measured. An empty result means there is nothing to
// warn of, or that the free space could not be learned.
std::string disk_space_warning(const Plan& plan, const std::string& folder) {
    if (!contains(plan.tests, "disk")) return "";
    // Each process of the disk test writes one pattern file of up to 2,000,000 blocks of 1024
    // bytes a pass; hard mode runs four of them side by side.
    constexpr unsigned long long kPerFile = 2000000ULL * 1024;
    // Everything but "gentle" counts as hard, as in config_text. Gentle needs 2,048,000,000 bytes
    // and hard 8,192,000,000.
    bool hard = plan.mode != "gentle";
    unsigned long long needed = kPerFile * (hard ? 4 : 1);
    auto free = free_bytes(folder.empty() ? plan.dir : folder);
    if (!free || *free >= needed) return "";
    return "warning: the disk test writes up to " + grouped(needed) + " bytes a pass into " +
           plan.dir + (hard ? " (four files of " + grouped(kPerFile) + ")" : "") +
           ", but its file system has " + grouped(*free) +
           " bytes free: the test will fill it and fail for want of space, not for a fault of "
           "the disk; free some space" +
           (hard ? ", use --mode gentle" : "") + " or use a --dir on a larger file system";
}

// Ends certify when the file cannot be read or holds more than one line. Spaces are kept as part
// of the password.
std::string read_password_file(const std::string& path) {
    std::string why;
    auto text = read_small_file(path, 1024, &why);
    if (!text) setup_error("cannot read the password file " + path + ": " + why);
    std::string pw = *text;
    // One line: a final newline (and a carriage return before it) is not part of the password.
    if (!pw.empty() && pw.back() == '\n') pw.pop_back();
    // The newline goes first, so "abc\r\n" becomes "abc". Only one line end is removed: "abc\n\n"
    // still holds a newline and is refused below.
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (pw.find_first_of("\r\n") != std::string::npos)
        setup_error("the password file " + path + " must hold one line");
    return pw;
}

namespace {

// Where the value of each configuration key comes from in the plan, and the option that sets it.
// The keys themselves, their order and their fields' sizes are the library's (config_keys).
struct PlanKey {
    const char* key;
    const char* option;
    std::string (*value)(const Plan&);
};
// Entries are found by key, so their order here is free; the order in the config is that of
// config_keys.
const PlanKey plan_keys[] = {
    {"config:runtime:", "--time", [](const Plan& p) { return p.time_label; }},
    {"config:errormax:", "--errormax", [](const Plan& p) { return std::to_string(p.errormax); }},
    {"config:netmachine:", "--peer", [](const Plan& p) { return p.peer; }},
    {"config:ftpuser:", "--user", [](const Plan& p) { return p.user; }},
    {"config:ftppass:", "--password-file", [](const Plan& p) { return p.password; }},
    {"config:binpath:", "--binpath", [](const Plan& p) { return p.binpath; }},
    {"config:cdpattern:", "--cdpattern", [](const Plan& p) { return std::to_string(p.cdpattern); }},
    {"config:cddevice:", "--cddevice", [](const Plan& p) { return p.cddevice; }},
    {"config:usbdevice:", "--usbdevice", [](const Plan& p) { return p.usbdevice; }},
    {"config:latencylimit:", "--latency-limit",
     [](const Plan& p) { return std::to_string(p.latency_limit); }},
    {"config:iosize:", "--io-size", [](const Plan& p) { return std::to_string(p.io_size); }},
    {"config:direct:", "--direct", [](const Plan& p) { return std::to_string(p.direct); }},
};
// Compares only the number of entries. A key spelled differently in the two tables still compiles
// and is caught by plan_key when the plan is checked.
static_assert(std::size(plan_keys) == std::size(config_keys), "every configuration key is planned");

const PlanKey& plan_key(const ConfigKey& key) {
    for (const auto& k : plan_keys)
        if (std::strcmp(k.key, key.key) == 0) return k;
    setup_error(std::string("no plan value for ") + key.key);
}

}  // namespace

// Returns the first problem in the order of config_keys, named by the option that set the value,
// or an empty string.
std::string check_plan_values(const Plan& plan) {
    for (const ConfigKey& key : config_keys) {
        const PlanKey& k = plan_key(key);
        std::string value = k.value(plan);
        // The config holds one key per line, so a line break inside a value would start a line of
        // its own.
        if (value.find_first_of("\r\n") != std::string::npos)
            return std::string(k.option) + ": the value may not hold a line break";
        if (value.find('\0') != std::string::npos)
            return std::string(k.option) + ": the value may not hold a zero byte";
        // One byte of the field is kept back, so a size of 64 allows 63 characters. Only text keys
        // have this limit.
        if (key.kind == ConfigKey::Text && value.size() > key.size - 1)
            return std::string(k.option) + ": the value is longer than " +
                   std::to_string(key.size - 1) + " characters";
    }
    return "";
}

// Writes the keys first, then one line per test, such as "test:disk:Enabled:Hard". Extra tests get
// the plan's mode as well.
std::string config_text(const Plan& plan, const std::vector<std::string>& extra_tests) {
    std::string out;
    // Each key already ends in a colon, so the value follows directly; an empty value still gets
    // its line.
    for (const ConfigKey& key : config_keys) out += key.key + plan_key(key).value(plan) + "\n";
    const char* mode = plan.mode == "gentle" ? "Gentle" : "Hard";
    for (const auto& t : plan.tests) out += "test:" + t + ":Enabled:" + mode + "\n";
    for (const auto& t : extra_tests) out += "test:" + t + ":Enabled:" + mode + "\n";
    return out;
}

}  // namespace certify
