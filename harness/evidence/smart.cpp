/*
 * Runs smartctl as a child process, collects its standard output through a pipe under a deadline,
 * and turns the JSON into a report and a line of text. smart_report() does the process work and
 * hands the text and exit status to parse_smartctl_json(); smart_text() words the result. Failures
 * on the way come back as a report with a reason, not as exceptions. JSON lookups go through
 * member() and the typed helpers, so a missing key or a value of the wrong type reads as absent.
 */
#include "evidence/smart.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

namespace certify {

namespace {

using nlohmann::json;

// Never throws, so lookups can be chained on any document. The pointer leads into `j` and is valid
// only while that value lives unchanged.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

std::string text_of(const json& j, const char* key) {
    const json* v = member(j, key);
    return v && v->is_string() ? v->get<std::string>() : "";
}

// Strings, booleans and fractions give nothing; no conversion is tried.
std::optional<long long> integer_of(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_unsigned()) {
        auto u = v->get<unsigned long long>();
        if (u <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<long long>(u);
    }
    return std::nullopt;
}

std::optional<long long> integer_of(const json& j, const char* key) {
    return integer_of(member(j, key));
}

// The raw value of ATA attribute `id` in the attribute table.
std::optional<long long> ata_attribute(const json& doc, int id) {
    const json* table = member(doc, "ata_smart_attributes");
    if (table) table = member(*table, "table");
    if (table == nullptr || !table->is_array()) return std::nullopt;
    for (const auto& a : *table) {
        // A row without an integer id gives nullopt, which equals no id, so the row is passed
        // over.
        if (integer_of(a, "id") != id) continue;
        const json* raw = member(a, "raw");
        if (raw == nullptr) return std::nullopt;
        // The low 48 bits carry the count; some drives pack more into the rest.
        auto v = integer_of(*raw, "value");
        // A raw value of 281474976710661 (2^48 + 5) gives 5.
        if (v && *v >= 0) return *v & 0xffffffffffffLL;
        return std::nullopt;
    }
    return std::nullopt;
}

// Why smartctl told nothing: its first error message, else its exit status.
std::string no_smart_reason(const json& doc, int exit_status) {
    const json* sc = member(doc, "smartctl");
    const json* messages = sc ? member(*sc, "messages") : nullptr;
    if (messages && messages->is_array())
        for (const auto& m : *messages) {
            std::string s = text_of(m, "string");
            if (!s.empty()) return s;
        }
    return "smartctl ended with status " + std::to_string(exit_status) + " and no SMART data";
}

}  // namespace

SmartReport parse_smartctl_json(std::string_view text, int exit_status) {
    SmartReport r;
    // The last argument turns exceptions off: bad text comes back as a discarded value, tested
    // next.
    json doc = json::parse(text, nullptr, false);
    // smartctl's exit status is a set of flag bits, so a nonzero one can come with a full report.
    // It is therefore never a ground for refusal here and only appears in the reason.
    if (doc.is_discarded() || !doc.is_object() || member(doc, "smartctl") == nullptr) {
        r.reason = "smartctl gave no JSON document (status " + std::to_string(exit_status) + ")";
        return r;
    }
    if (const json* dev = member(doc, "device")) r.protocol = text_of(*dev, "protocol");
    r.model = text_of(doc, "model_name");
    r.serial = text_of(doc, "serial_number");
    r.firmware = text_of(doc, "firmware_version");
    if (const json* status = member(doc, "smart_status"))
        if (const json* passed = member(*status, "passed"); passed && passed->is_boolean())
            r.passed = passed->get<bool>();
    if (const json* temp = member(doc, "temperature")) r.temperature = integer_of(*temp, "current");
    r.reallocated = ata_attribute(doc, 5);
    r.pending = ata_attribute(doc, 197);
    r.crc_errors = ata_attribute(doc, 199);
    if (const json* nvme = member(doc, "nvme_smart_health_information_log")) {
        r.media_errors = integer_of(*nvme, "media_errors");
        r.percentage_used = integer_of(*nvme, "percentage_used");
        // The log's temperature only fills a gap; the general one wins when both are there.
        if (!r.temperature) r.temperature = integer_of(*nvme, "temperature");
    }
    // A temperature, CRC count or wear figure alone doesn't make a report: a document with nothing
    // but 31 C is not available.
    r.available = r.passed.has_value() || r.reallocated || r.pending || r.media_errors;
    if (!r.available) r.reason = no_smart_reason(doc, exit_status);
    return r;
}

std::string find_smartctl() {
    // The system's own folders only: certify runs as root, and a PATH entry of someone else's
    // would run their program.
    for (const char* path : {"/usr/sbin/smartctl", "/sbin/smartctl", "/usr/local/sbin/smartctl"}) {
        struct stat st;
        // stat follows links, so the tests apply to the file finally reached. Mode 0755 owned by
        // root passes; 0775 doesn't, because its group could replace the contents.
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && st.st_uid == 0 &&
            !(st.st_mode & 022))
            return path;
    }
    return "";
}

SmartReport smart_report(const std::string& smartctl, const std::string& node, int seconds) {
    SmartReport none;
    if (smartctl.empty()) {
        none.reason = "smartctl is not installed";
        return none;
    }
    int out[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in the process. A stray copy
    // of the write end would hold back the end of file that the read loop waits for.
    if (pipe2(out, O_CLOEXEC) != 0) {
        none.reason = std::string("cannot run smartctl: ") + std::strerror(errno);
        return none;
    }
    // Built before fork(), so the child needs no allocation between fork and exec, where another
    // thread's lock could be held forever.
    std::string args[] = {smartctl, "--json=c", "-x", node};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 2);
        }
        // The copy made by dup2 doesn't carry the close-on-exec flag, so descriptor 1 survives
        // execv.
        dup2(out[1], 1);
        close_range(3, ~0U, 0);
        // The signal mask and ignored signals pass through exec. The child starts with nothing
        // blocked (`all` is an empty set) and the default SIGPIPE.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv);
        // _exit leaves the stdio buffers copied from the parent unflushed. The parent reads status
        // 127 as a failed start.
        _exit(127);
    }
    // Saved at once, since close() may change errno before the fork failure is reported.
    int err = errno;
    // With the parent's write end open, read() would never see the end of the output.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        none.reason = std::string("cannot run smartctl: ") + std::strerror(err);
        return none;
    }
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p = {out[0], POLLIN, 0};
        // The wait is cut into slices of at most a second, which also keeps the cast to int in
        // range for any `seconds`.
        int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buf[65536];
        // Reading goes on after the size limit below is reached and the excess is dropped; a full
        // pipe would block smartctl.
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A report is a few tens of kilobytes; more than a few MB is no report of ours.
        if (text.size() < (4u << 20)) text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    // Killed or not, the child has to be reaped, or it would stay as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) {
        none.reason =
            "smartctl gave no answer for " + node + " within " + std::to_string(seconds) + " s";
        return none;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) {
        none.reason = "smartctl could not be run";
        return none;
    }
    return parse_smartctl_json(text, WEXITSTATUS(status));
}

std::string smart_text(const SmartReport& r) {
    if (!r.available) return "not available (" + r.reason + ")";
    std::string out = r.model.empty() ? "(no model)" : r.model;
    std::string ids;
    if (!r.serial.empty()) ids = r.serial;
    // With a serial number this gives "S1, firmware F2", without one "firmware F2".
    if (!r.firmware.empty()) ids += (ids.empty() ? "firmware " : ", firmware ") + r.firmware;
    if (!ids.empty()) out += " (" + ids + ")";
    out += ": ";
    out += !r.passed ? "no verdict" : *r.passed ? "PASSED" : "FAILED";
    // An absent value leaves no trace in the line, while a known zero is shown, as in "pending 0".
    auto add = [&](const char* what, const std::optional<long long>& v, const char* unit = "") {
        if (v) out += std::string(", ") + what + std::to_string(*v) + unit;
    };
    add("", r.temperature, " C");
    add("reallocated ", r.reallocated);
    add("pending ", r.pending);
    add("CRC errors ", r.crc_errors);
    add("media errors ", r.media_errors);
    add("used ", r.percentage_used, "%");
    return out;
}

}  // namespace certify
