#include "cli.h"

#include <netdb.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "common.h"
#include "config.h"

namespace fs = std::filesystem;

// The installed programs' folder relative to certify's own; the build sets it from its install
// layout.
#ifndef VELK_INSTALLED_PROGRAMS
#define VELK_INSTALLED_PROGRAMS "../lib/velk/bin"
#endif

namespace certify {

namespace {

std::string host_name() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

// Checks that a report can be written where it was asked for, before the run starts.
void check_report_path(const std::string& path, const char* option) {
    if (path.empty()) return;
    fs::path p = fs::absolute(path);
    std::error_code ec;
    if (fs::is_directory(p, ec)) setup_error(std::string(option) + ": " + path + " is a directory");
    if (access(p.parent_path().c_str(), W_OK) != 0)
        setup_error(std::string(option) + ": cannot write into " + p.parent_path().string());
}

bool unix_display_answers(int number) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "/tmp/.X11-unix/X%d", number);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

bool tcp_display_answers(const std::string& host, int number) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string port = std::to_string(6000 + number);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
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
        if (contains(plan.tests, t)) setup_error("test \"" + t + "\" is named twice");
        if (access((programs_dir + "/" + t).c_str(), X_OK) != 0)
            setup_error(t + " is not built (looked in " + programs_dir + ")");
        plan.tests.push_back(t);
    }
}

// A directory the person named: made when missing, and never one where an earlier run left its
// files, since the logs are appended to and an old stop file would end the run at once.
void check_named_directory(const Plan& plan) {
    std::error_code ec;
    if (!fs::exists(plan.dir, ec) && !fs::create_directories(plan.dir, ec))
        setup_error("cannot make the test directory " + plan.dir + ": " + ec.message());
    if (!fs::is_directory(plan.dir, ec)) setup_error(plan.dir + " is not a directory");
    if (access(plan.dir.c_str(), W_OK | X_OK) != 0) setup_error("cannot write into " + plan.dir);
    if (plan.dir.size() > 900)
        setup_error("the test directory's path is too long for the programs");
    struct stat st;
    if (lstat((plan.dir + "/stop").c_str(), &st) == 0)
        setup_error(plan.dir +
                    " holds a stop file of an earlier run; remove it or choose another directory");
    for (const auto& t : plan.tests)
        if (lstat((plan.dir + "/" + t + ".log").c_str(), &st) == 0)
            setup_error(plan.dir + " holds " + t +
                        ".log of an earlier run; choose an empty directory");
}

}  // namespace

std::string self_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::string default_programs_dir() {
    std::string own = self_dir();
    // The installed layout, relative to certify's own folder, so any prefix works.
    fs::path installed = fs::path(own) / VELK_INSTALLED_PROGRAMS;
    std::error_code ec;
    if (fs::is_directory(installed, ec)) return installed.lexically_normal().string();
    return own;
}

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
    for (const auto& [label, seconds] : runtime_labels())
        if (!spelling.empty() && (spelling == label || spelling == short_runtime_spelling(label)))
            return label;
    return "";
}

Plan plan_from_options(const Options& opt) {
    Plan plan;
    plan.time_label = runtime_label_for(opt.time_label);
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
    plan.peer = opt.peer;
    plan.user = opt.user;
    plan.password_file = opt.password_file;
    if (!opt.password_file.empty()) plan.password = read_password_file(opt.password_file);
    plan.binpath = opt.binpath;
    plan.cdpattern = opt.cdpattern;
    plan.usbdevice = opt.usbdevice;
    plan.cddevice = opt.cddevice;
    plan.hostname = host_name();
    if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
    return plan;
}

std::vector<std::string> choose_tests(const Options& opt, const std::string& programs_dir,
                                      Plan& plan) {
    std::vector<std::string> notes;
    if (opt.tests.empty()) {
        std::vector<std::string> wanted = {"disk", "cpu", "memory"};
        if (x_display_answers()) wanted.push_back("graphics");
        if (!opt.peer.empty()) wanted.push_back("network");
        for (const auto& t : wanted) {
            if (access((programs_dir + "/" + t).c_str(), X_OK) == 0)
                plan.tests.push_back(t);
            else
                notes.push_back("certify: " + t + " is not built here (" + programs_dir +
                                "); left out");
        }
        if (plan.tests.empty()) setup_error("no test program is built in " + programs_dir);
    } else {
        check_named_tests(opt, programs_dir, plan);
    }
    if (contains(plan.tests, "network") && plan.peer.empty())
        setup_error("the network test needs --peer (and --user, --password-file)");
    return notes;
}

void check_report_paths(const Options& opt) {
    check_report_path(opt.json, "--json");
    check_report_path(opt.junit, "--junit");
    check_report_path(opt.html, "--html");
}

void make_test_directory(Plan& plan, const std::string& dir) {
    if (dir.empty()) {
        char tmpl[] = "/var/tmp/certify.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            setup_error(std::string("cannot make a test directory: ") + std::strerror(errno));
        plan.dir = tmpl;
        return;
    }
    plan.dir = fs::absolute(dir).lexically_normal().string();
    if (plan.dir.size() > 1 && plan.dir.back() == '/') plan.dir.pop_back();
    check_named_directory(plan);
}

void write_config(const Plan& plan) {
    if (!write_file(plan.dir + "/config", config_text(plan), 0600))
        setup_error("cannot write " + plan.dir + "/config: " + std::strerror(errno));
}

// An X display answers when its socket accepts a connection.
bool x_display_answers() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return false;
    std::string d = display;
    auto colon = d.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = d.substr(0, colon);
    int number = std::atoi(d.c_str() + colon + 1);
    if (host.empty() || host == "unix") return unix_display_answers(number);
    return tcp_display_answers(host, number);
}

std::string read_password_file(const std::string& path) {
    auto text = read_small_file(path, 1024);
    if (!text) setup_error("cannot read the password file " + path + ": " + std::strerror(errno));
    std::string pw = *text;
    // One line: a final newline (and a carriage return before it) is not part of the password.
    if (!pw.empty() && pw.back() == '\n') pw.pop_back();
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
};
static_assert(std::size(plan_keys) == std::size(config_keys), "every configuration key is planned");

const PlanKey& plan_key(const ConfigKey& key) {
    for (const auto& k : plan_keys)
        if (std::strcmp(k.key, key.key) == 0) return k;
    setup_error(std::string("no plan value for ") + key.key);
}

}  // namespace

std::string check_plan_values(const Plan& plan) {
    for (const ConfigKey& key : config_keys) {
        const PlanKey& k = plan_key(key);
        std::string value = k.value(plan);
        if (value.find_first_of("\r\n") != std::string::npos)
            return std::string(k.option) + ": the value may not hold a line break";
        if (value.find('\0') != std::string::npos)
            return std::string(k.option) + ": the value may not hold a zero byte";
        if (key.kind == ConfigKey::Text && value.size() > key.size - 1)
            return std::string(k.option) + ": the value is longer than " +
                   std::to_string(key.size - 1) + " characters";
    }
    return "";
}

std::string config_text(const Plan& plan, const std::vector<std::string>& extra_tests) {
    std::string out;
    for (const ConfigKey& key : config_keys) out += key.key + plan_key(key).value(plan) + "\n";
    const char* mode = plan.mode == "gentle" ? "Gentle" : "Hard";
    for (const auto& t : plan.tests) out += "test:" + t + ":Enabled:" + mode + "\n";
    for (const auto& t : extra_tests) out += "test:" + t + ":Enabled:" + mode + "\n";
    return out;
}

}  // namespace certify
