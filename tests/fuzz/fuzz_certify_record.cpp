// The whole per-test record on any bytes: a log of any test read as certify reads it while the
// program runs (cut anywhere, settled at any point), a status file, how the process ended and what
// the harness did, then finish, judge and the figure statistics. Nothing may throw or crash, and
// what comes out must hold together: a verdict of the three, a count never below zero, a failure
// for every death or hang, figures only of the test's own kinds, statistics in order. Read whole
// or in pieces (without settling), a log gives the same record.
//
// Input: byte 0 the test, byte 1 what the harness did, byte 2 the exit status, byte 3 a signal,
// byte 4 where the feeds are cut; then the status file's text up to the first "\n--\n", and the
// log after it (all of it is the log when there is no such line).
#include <stdint.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "logread.h"
#include "run.h"

namespace {

using certify::TestRecord;

const char* const kTests[] = {"disk",   "cpu",      "memory",   "network", "cdrom",
                              "floppy", "penstick", "graphics", "other"};

// Reads the log in feeds of the lengths the seed chooses, settling after some of them.
TestRecord read_record(const std::string& name, std::string_view log, unsigned seed, bool settle) {
    TestRecord r;
    r.name = name;
    certify::LogReader reader(name);
    size_t at = 0;
    if (seed == 0) {  // in one piece
        for (const auto& l : reader.feed(log)) r.feed(l);
        at = log.size();
    }
    while (at < log.size()) {
        seed = seed * 1103515245u + 12345u;
        size_t len = 1 + (seed >> 16) % 1500;
        for (const auto& l : reader.feed(log.substr(at, len))) r.feed(l);
        at += len;
        if (settle && (seed >> 8) % 3 == 0)
            for (const auto& l : reader.settle()) r.feed(l);
    }
    for (const auto& l : reader.finish()) r.feed(l);
    r.finish();
    return r;
}

bool same(const TestRecord& a, const TestRecord& b) {
    if (a.iterations.size() != b.iterations.size() || a.errors.size() != b.errors.size() ||
        a.figures.size() != b.figures.size() || a.bad_blocks.size() != b.bad_blocks.size())
        return false;
    for (size_t i = 0; i < a.bad_blocks.size(); i++)
        if (a.bad_blocks[i].bytes != b.bad_blocks[i].bytes) return false;
    for (size_t i = 0; i < a.errors.size(); i++)
        if (a.errors[i].text != b.errors[i].text) return false;
    return a.stop_kind == b.stop_kind && a.stop_errors == b.stop_errors &&
           a.error_lines_logged == b.error_lines_logged && a.log_lines == b.log_lines;
}

void judge_and_check(TestRecord& r, const uint8_t* head, std::string_view status_text) {
    r.status = certify::parse_status_text(status_text);
    r.hung = head[1] & 1;
    r.hung_state = (head[1] & 2) ? 'T' : 0;
    r.hung_seconds = head[1];
    r.stop_file_by_harness = head[1] & 4;
    r.hung_up_by_harness = head[1] & 8;
    r.killed_by_harness = head[1] & 16;
    r.exit_code = head[2] == 255 ? -1 : head[2];
    r.term_signal = head[3] % 65;
    r.judge();
    if (r.verdict != "PASS" && r.verdict != "STOPPED" && r.verdict != "FAIL") abort();
    if (r.errors_counted < 0 || r.how_stopped.empty()) abort();
    if ((r.term_signal != 0 || r.hung || r.exit_code > 0) && r.verdict != "FAIL") abort();
    if (!r.bad_blocks.empty() && r.verdict != "FAIL") abort();
    for (const auto& f : r.figures)
        if (!certify::figure_of_test(r.name, f.figure) || !std::isfinite(f.figure.value)) abort();
    // A label whose every sample was left out (timed nothing, failed, cut by a stop) has none
    // measured: its statistics are empty, never out of order.
    size_t samples = 0;
    for (const auto& st : r.figure_stats()) {
        if (st.count < 0 || st.left_out < st.left_out_failed + st.left_out_stopped) abort();
        if (st.count > 0 && !(st.min <= st.median && st.median <= st.max)) abort();
        samples += static_cast<size_t>(st.count + st.left_out);
    }
    if (samples != r.figures.size()) abort();
    for (const auto& bb : r.bad_blocks)
        if (bb.bytes.size() > certify::LogReader::kLongestDump) abort();
    r.latest_figure();
    r.current_iteration();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    std::string name = kTests[data[0] % (sizeof kTests / sizeof kTests[0])];
    std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);
    std::string_view status_text, log = text;
    if (size_t sep = text.find("\n--\n"); sep != std::string_view::npos) {
        status_text = text.substr(0, sep + 1);
        log = text.substr(sep + 4);
    }
    TestRecord whole = read_record(name, log, 0, false);
    TestRecord pieces = read_record(name, log, data[4] * 2654435761u + 1, false);
    if (!same(whole, pieces)) abort();
    TestRecord settled = read_record(name, log, data[4] * 2654435761u + 1, true);
    judge_and_check(whole, data, status_text);
    judge_and_check(settled, data, status_text);
    return 0;
}
