// What certify tells a person about a run: the why line of a failed test, the figures that count,
// the bad blocks once each, the machine, the reports' shapes, the live view at any width and the
// fleet's reading of other machines' reports.
#include "report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>

#include "common.h"
#include "harness_records.h"
#include "machine.h"
#include "record.h"
#include "report/parts.h"
#include "run.h"
#include "screen.h"

using namespace certify;

namespace {

// A test that started and ran one iteration, then the lines given, then (when `stop` is set) its
// stop line.
std::string run_of(const std::string& name, const std::string& body, const char* stop) {
    // Each log line opens with the test's name, the elapsed seconds and the clock, so "disk:" +
    // "60: 10:01:00 : " gives "disk:60: 10:01:00 : ". The bodies passed in carry this prefix
    // themselves.
    std::string p = name + ":";
    // The start and the first iteration are logged at second 1, so figures and errors in the body
    // fall into iteration 1 until the body starts another iteration itself.
    std::string log = p + "1: 10:00:00 : Starting " + name + " test for duration: 1 min\n" + p +
                      "1: 10:00:00 : Iteration 1: Starting\n" + body;
    // A null stop leaves the log open-ended, which stands for a test still running, killed or
    // hung, or for a stop line that was lost.
    if (stop) log += p + "60: 10:01:00 : " + stop + "\n";
    return log;
}

// Builds the log of one bad block: the error line, the header of the dump, the raw bytes and the
// end marker. The bytes carry no line prefix, so the block number and the second come from the
// lines around them. Empty bytes still give a dump, one with nothing in it.
std::string dump_of(const std::string& name, int block, int at, const std::string& bytes) {
    std::string p = name + ":" + std::to_string(at) + ": 10:00:00 : ";
    return p + "ERROR: Block " + std::to_string(block) + " not match\n" + p + "here is bad block " +
           std::to_string(block) + ":\n" + bytes + "\n" + p + "end of bad block " +
           std::to_string(block) + "\n";
}

// Gives the pattern of block number from, to be dumped under another block's number. Dumped as
// block 300, moved_block(9000) is then reported as a whole block from another place.
std::string moved_block(int from) {
    return pattern_block(0, static_cast<unsigned>(from));
}

// Feeds a log and judges it as a finished test. The defaults stand for a process that ended by
// itself with status 0; a row that needs a crash or a hang passes its own values.
TestRecord judged(const std::string& name, const std::string& log, int exit_code = 0, int sig = 0,
                  bool hung = false) {
    TestRecord r = fed(name, log);
    r.exit_code = exit_code;
    r.term_signal = sig;
    r.hung = hung;
    // The 300 is what the floppy row of the why lines expects back as "no progress for 300 s".
    r.hung_seconds = hung ? 300 : 0;
    // judge() comes after the fields above, because the exit code, the signal and the hang are
    // facts the log alone does not give it.
    r.judge();
    return r;
}

}  // namespace

// Each row is a whole log with the way the process ended, and the why line must match to the last
// character. The rows cover one cause each, or a cause joined by "; " to the way the run ended.
TEST(ReportWhy, OneLineSaysWhatFailed) {
    const char* stop0 = "Stopping test normally, 0 errors";
    std::string full_disk;
    // Child 1 fails at 7 and 9 s, child 2 at 8 and 10 s, since the second is at + child - 1. That
    // makes four write errors, each followed by its reason line, and the why line must give the
    // first second, 7, and the count, 4.
    for (int child = 1; child <= 2; child++)
        for (int at : {7, 9})
            full_disk += "disk:" + std::to_string(at + child - 1) + ": 10:00:07 :child " +
                         std::to_string(child) +
                         ": Write error\ndisk:" + std::to_string(at + child - 1) +
                         ": 10:00:07 :child " + std::to_string(child) +
                         ": reason: No space left on device\n";
    // This line only sums up what child 1 already logged, so it must not turn the four write
    // errors into five.
    full_disk += "disk:12: 10:00:12 : ERROR: Child 1 had errors, see above\n";
    std::string stick;
    // Four different blocks in iteration 1, each holding the pattern of block 9. Four numbers are
    // few enough for the why line to list them all.
    for (int block : {7, 300, 5000, 150000})
        stick += dump_of("penstick", block, 20, moved_block(9));
    // Block 300 is bad again in iteration 2. The stop line then says 5 errors, but the why line
    // counts blocks, not sightings, and stays at 4.
    stick += "penstick:21: 10:00:21 : Iteration 2: Starting\n" +
             dump_of("penstick", 300, 40, moved_block(9));
    struct Case {
        const char* name;
        std::string log;
        // A process killed by a signal has no exit status of its own, so the cpu row that dies on
        // signal 11 passes -1 here and the signal in sig.
        int exit_code, sig;
        bool hung;
        // An empty text means that there is nothing to explain: the last row passes, so its why
        // line is empty.
        const char* why;
    } cases[] = {
        {"disk", run_of("disk", full_disk, "Stopping test normally, 4 errors"), 0, 0, false,
         "disk: FAIL: no space left on device in /mnt/run at 7 s (4 write errors)"},
        // The status file froze and the stop line was lost with the disk.
        {"disk", run_of("disk", full_disk, nullptr), 0, 0, false,
         "disk: FAIL: no space left on device in /mnt/run at 7 s (4 write errors); ended without "
         "its stop line"},
        {"network",
         run_of("network",
                "network:3: 10:00:03 : Server refused PASS: 530 Login incorrect.\n"
                "network:3: 10:00:03 : ERROR: errors ocurred, see above\n",
                "Stopping test normally, 1 errors"),
         0, 0, false, "network: FAIL: the server refused the login: 530 Login incorrect."},
        {"network",
         run_of("network", "network:2: 10:00:02 : Server refused the connection: 421 Too many.\n",
                "Stopping test normally, 1 errors"),
         0, 0, false, "network: FAIL: the server refused the connection: 421 Too many."},
        {"network",
         run_of("network", "network:5: 10:00:05 : Server did not complete STOR: 451 Local error.\n",
                "Stopping test normally, 1 errors"),
         0, 0, false, "network: FAIL: the server did not complete the upload: 451 Local error."},
        {"network",
         run_of("network",
                "network:5: 10:00:05 : Connect to 10.0.0.9 failed\n"
                "network:5: 10:00:05 : reason: Connection refused\n"
                "network:36: 10:00:36 : Connect to 10.0.0.9 failed\n"
                "network:36: 10:00:36 : reason: Connection refused\n",
                "Stopping test normally, 2 errors"),
         0, 0, false,
         "network: FAIL: cannot connect to 10.0.0.9: connection refused at 5 s (2 errors)"},
        {"penstick", run_of("penstick", stick, "Stopping test normally, 5 errors"), 0, 0, false,
         "penstick: FAIL: 4 bad blocks (7, 300, 5000, 150000), see the decode"},
        {"cdrom",
         run_of("cdrom",
                "cdrom:12: 10:00:12 : ERROR: Block 5 not match, sum expected 1 sum obtained: 2\n",
                "Stopping test normally, 1 errors"),
         0, 0, false, "cdrom: FAIL: 1 bad block (5)"},
        {"cdrom",
         run_of("cdrom",
                "cdrom:12: 10:00:12 : Read error on CDROM\n"
                "cdrom:12: 10:00:12 : reason: Input/output error\n",
                "Stopping test normally, 1 errors"),
         0, 0, false, "cdrom: FAIL: read error on CDROM: input/output error at 12 s"},
        {"memory",
         run_of("memory",
                "memory:40: 10:00:40 : ERROR: memory block 12 offset 5 holds 0x00, expected 0x41\n"
                "memory:40: 10:00:40 : ERROR: memory block 90 offset 0 holds 0x00, expected 0x41\n",
                "Stopping test normally, 2 errors"),
         0, 0, false,
         "memory: FAIL: memory block 12 offset 5 holds 0x00, expected 0x41 at 40 s (2 errors)"},
        {"floppy",
         run_of("floppy",
                "floppy:30: 10:00:30 : Read error on floppy, block 5\n"
                "floppy:31: 10:00:31 : reason: Input/output error\n",
                nullptr),
         0, 0, true, "floppy: FAIL: 1 unreadable block (5); hung: no progress for 300 s"},
        {"cpu", run_of("cpu", "", nullptr), -1, 11, false,
         "cpu: FAIL: died on signal 11 (Segmentation fault)"},
        {"cpu",
         run_of("cpu",
                "cpu:3: 10:00:03 : ERROR: errors ocurred, see above\n"
                "cpu:5: 10:00:05 : ERROR: errors ocurred, see above\n",
                "Stopping test normally, 2 errors"),
         0, 0, false, "cpu: FAIL: 2 errors at 3 s, the log names no cause"},
        {"disk", "disk:0: 10:00:00 : ERROR: Bad data in /t/config\n", 0, 0, false,
         "disk: FAIL: refused to start: Bad data in /t/config"},
        {"disk", run_of("disk", "", nullptr), 3, 0, false,
         "disk: FAIL: exited with status 3 (log lines or status updates were lost)"},
        {"disk",
         run_of("disk", "disk:40: 10:00:40 : 5000 blocks summed, 4 seconds, 1.22 Mb/sec\n", stop0),
         0, 0, false, ""},
    };
    Plan plan;
    // The folder in "no space left on device in /mnt/run" comes from the plan; the log lines do
    // not name it.
    plan.dir = "/mnt/run";
    for (const auto& c : cases) {
        auto r = judged(c.name, c.log, c.exit_code, c.sig, c.hung);
        EXPECT_EQ(why_line(r, plan), c.why) << c.log;
    }
}

// The count of errors has three sources: the stop line, the status and the log lines. A stop line
// decides alone; without one, the larger of the other two holds.
TEST(ReportJudge, WithoutAStopLineTheLargerCountHolds) {
    // Five lines, three errors: two write errors and one bad block. The reason belongs to the
    // write error before it, and the "Child 1 had errors" line only sums up.
    const std::string lines =
        "disk:7: 10:00:07 :child 1: Write error\n"
        "disk:7: 10:00:07 :child 1: reason: No space left on device\n"
        "disk:8: 10:00:08 :child 2: Write error\n"
        "disk:8: 10:00:08 : ERROR: Child 1 had errors, see above\n"
        "disk:9: 10:00:09 : ERROR: Block 7 not match\n";
    struct Case {
        const char* stop;
        // Set against the three error lines: a status of 0 gives 3, a status of 5 gives 5, and
        // with a stop line that says 1 even a status of 9 gives 1.
        int status_errors;
        int want;
    } cases[] = {
        {nullptr, 0, 3},  // frozen status: the three lines that stand for an error each
        {nullptr, 5, 5},
        {"Stopping test normally, 1 errors", 9, 1},  // the program's own last word
    };
    for (const auto& c : cases) {
        auto r = fed("disk", run_of("disk", lines, c.stop));
        r.status = Status{"Running", 1, c.status_errors, 42, 9};
        r.exit_code = 0;
        r.judge();
        // The count taken from the lines is the same 3 in each row; only the choice between the
        // sources changes.
        EXPECT_EQ(r.error_lines_counted(), 3);
        EXPECT_EQ(r.errors_counted, c.want) << c.status_errors;
        EXPECT_EQ(live_errors(r), c.want);  // one count for the live view and the reports
    }
}

// The cases where the live view, the plain lines and the summary used to disagree: the live view
// mid-run (status written, no stop line yet) and the judged record tell the same count.
TEST(ReportCount, OneCountWhileRunningAndAfter) {
    std::string stick;  // three passes, each one bad block and the coverage line after it
    // Each pass logs two ERROR lines but is one error: the coverage line after a bad block adds
    // nothing. Three passes thus make 3, as the stop line says, not 6.
    for (int i = 1; i <= 3; i++) {
        std::string p = "penstick:" + std::to_string(i * 10) + ": 10:00:10 : ";
        stick += p + "Iteration " + std::to_string(i + 1) + ": Starting\n" + p +
                 "ERROR: Block 7 not match\n" + p + "ERROR: only 195.3 of 195.3 MB readable\n";
    }
    // The parent and its four children each log the abort, five lines in all for one event.
    std::string aborts = "disk:9: 10:00:09 : ERROR: Abort received\n";
    for (int child = 1; child <= 4; child++)
        aborts += "disk:9: 10:00:09 :child " + std::to_string(child) + ": ERROR: Abort received\n";
    // Status and stop line give the program's own count, want the count to be shown. They differ
    // in the two rows with hung_up, where the abort that the person asked for is taken off: 1
    // becomes 0, and 2 becomes 1 because the write error before it is real. In the network rows,
    // the lines that tell of one failed step count once, so six lines from two children make 2.
    struct Case {
        const char* what;
        std::string name, body;
        const char* stop;
        int status_errors;
        bool hung_up;
        int want;
    } cases[] = {
        {"coverage line after a bad block", "penstick", stick, "Stopping test normally, 3 errors",
         3, false, 3},
        {"coverage line alone is the pass's error", "penstick",
         "penstick:9: 10:00:09 : ERROR: only 0.0 of 256.0 MB readable\n",
         "Stopping test normally, 1 errors", 1, false, 1},
        {"every process aborted by the person's second Ctrl-C", "disk", aborts,
         "Stopping test abnormally, 1 errors", 1, true, 0},
        {"a real error before the person's hang-up", "disk",
         "disk:5: 10:00:05 :child 2: Write error\n" + aborts, "Stopping test abnormally, 2 errors",
         2, true, 1},
        {"one failed network step told in two lines, twice", "network",
         "network:5: 10:00:05 :child 1: Connection closed\n"
         "network:5: 10:00:05 :child 1: Protocol error\n"
         "network:6: 10:00:06 :child 2: Protocol or socket error\n"
         "network:6: 10:00:06 :child 2: reason: Broken pipe\n"
         "network:6: 10:00:06 :child 2: Timed out: no progress from peer for 60 seconds\n"
         "network:7: 10:00:07 :child 2: Protocol error\n",
         "Stopping test normally, 2 errors", 2, false, 2},
        {"full disk: status frozen, stop line lost", "disk",
         "disk:7: 10:00:07 : Write error\ndisk:7: 10:00:07 : reason: No space left on device\n"
         "disk:8: 10:00:08 : Write error\n",
         nullptr, 0, false, 2},
    };
    for (const auto& c : cases) {
        // The live record never sees a stop line, whatever the row holds, because a running test
        // has not written one yet.
        TestRecord live = fed(c.name, run_of(c.name, c.body, nullptr));
        // In the last row the status still says 0 while two write errors are in the log, so the
        // live count has to come from the lines there.
        live.status = Status{"Running", 3, c.status_errors, 42, 30};
        // The flag has to be set on both records. It tells an abort caused by the harness from an
        // error of the test, which the log text alone cannot do.
        live.hung_up_by_harness = c.hung_up;
        // The same body with the row's own stop line, or none, is the same test once it has ended.
        TestRecord done = fed(c.name, run_of(c.name, c.body, c.stop));
        done.status = live.status;
        done.hung_up_by_harness = c.hung_up;
        done.exit_code = 0;
        done.judge();
        // Three counts have to agree: the one shown during the run, the one judge() stores, and
        // the one the live view shows for the judged record.
        EXPECT_EQ(live_errors(live), c.want) << c.what;
        EXPECT_EQ(done.errors_counted, c.want) << c.what;
        EXPECT_EQ(live_errors(done), c.want) << c.what;
    }
}

// A log line gives whole seconds and two decimals, so a quick pass prints 0 seconds and 0.00. Such
// a figure says nothing about speed and would pull a minimum or a median down to zero.
TEST(ReportFigures, PassesThatTimedNothingAreLeftOut) {
    // A rate of 0.00 alone does not settle it: 10 blocks in 100 seconds also prints 0.00, yet
    // blocks moved and time passed, so it counts. A MIPS line has no blocks or seconds to go by,
    // so there the rate itself decides.
    struct Case {
        const char* line;
        bool measured;
    } cases[] = {
        {"5000 blocks written, 0 seconds, 0.00 Mb/sec", false},
        {"0 blocks written, 3 seconds, 0.00 Mb/sec", false},
        {"10 blocks written, 100 seconds, 0.00 Mb/sec", true},  // a crawling device, measured
        {"5000 blocks written, 2 seconds, 2.44 Mb/sec", true},
        {"   0.00 MIPS (add/sub)", false},  // a benchmark stopped before its first second
        {" 737.70 MIPS (add/sub)", true},
    };
    for (const auto& c : cases) {
        // The result of parse_figure is dereferenced without a check, so a row added here must
        // hold a line that it can read.
        FigureSample s{1, 0, 0, *parse_figure(c.line)};
        EXPECT_EQ(s.measured(), c.measured) << c.line;
    }
    // The memory test times its passes with a clock of its own: a rate of a pass under a second.
    Figure swept{"swept", "Mb/sec", 9870.5, 2000, 0};
    // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
    EXPECT_TRUE((FigureSample{1, 0, 0, swept}.measured()));

    // A stick read in under a second every other pass, and a cpu run stopped in its first second.
    std::string stick, cpu = "cpu:9: 10:00:09 :  737.70 MIPS (add/sub)\n";
    // Even turns give a pass of 1 second at 15.62, odd turns one of 0 seconds at 0.00: three of
    // each, all in iteration 1.
    for (int i = 0; i < 6; i++)
        stick += i % 2 ? "penstick:9: 10:00:09 : 16000 blocks summed, 0 seconds, 0.00 Mb/sec\n"
                       : "penstick:9: 10:00:09 : 16000 blocks summed, 1 seconds, 15.62 Mb/sec\n";
    // The 0.00 MIPS of iteration 2 is the figure of a run stopped before its first second was
    // over; only the 737.70 of iteration 1 may count.
    cpu += "cpu:70: 10:01:10 : Iteration 2: Starting\ncpu:70: 10:01:10 :    0.00 MIPS (add/sub)\n";
    auto s = fed("penstick", run_of("penstick", stick, nullptr)).figure_stats();
    // An ASSERT, not an EXPECT, because the lines below read s[0] and must not run on an empty
    // list.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].unit, "Mb/sec");
    // Of six samples three count and three are left out. The left-out ones are reported as a
    // number of their own, not dropped in silence.
    EXPECT_EQ(s[0].count, 3);
    EXPECT_EQ(s[0].left_out, 3);
    EXPECT_DOUBLE_EQ(s[0].min, 15.62);
    // With the three zeros kept in, the median of the six would be 7.81, halfway between 0.00 and
    // 15.62.
    EXPECT_DOUBLE_EQ(s[0].median, 15.62);
    auto c = fed("cpu", run_of("cpu", cpu, nullptr)).figure_stats();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].count, 1);
    EXPECT_DOUBLE_EQ(c[0].min, 737.70);

    // The charts show only what was measured, and say what was left out.
    RunResult run;
    run.tests.push_back(judged("penstick", run_of("penstick", stick, nullptr)));
    auto html = to_html(run);
    // A left-out pass must not be drawn as a point at zero. The search text is the exact markup of
    // a point, so a change of the radius or the colour would make this check pass without testing
    // anything.
    EXPECT_EQ(html.find("r=\"3\" fill=\"#1f77b4\"><title>summed MiB/s, iteration 1: 0.00"),
              std::string::npos);
    EXPECT_NE(html.find("3 passes of under a second left out"), std::string::npos);
    // The number in brackets is the count of samples behind the statistics; the passes left out
    // follow it.
    EXPECT_NE(summary_table(run).find("(3), 3 passes of under a second left out"),
              std::string::npos);
}

// A pass that failed or that a stop cut short moved what it moved, but its rate is no speed of
// the device: kept and marked, left out of the statistics.
TEST(ReportFigures, FailedAndCutPassesAreLeftOut) {
    // Starts iteration 2 at 20 s, which lets a row show that a mark on one iteration's figure does
    // not reach the next iteration, or that a stop reaches only the last one.
    const std::string it2 = "disk:20: 10:00:20 : Iteration 2: Starting\n";
    struct Case {
        const char* what;
        std::string body;
        const char* stop;
        long stop_requested;            // -1: the stop file was not certify's
        // An empty reason means that the figure counts. A write error fails the pass of the
        // process that logged it: child 1's error marks child 1's figure and leaves child 2's
        // alone. A block that reads back wrong marks nothing, as the read ran at full pace.
        std::vector<const char*> want;  // each figure's left_out_reason, in log order
    } cases[] = {
        {"a write error before the write pass's figure",
         "disk:9: 10:00:09 : Write error\ndisk:9: 10:00:09 : reason: No space left on device\n"
         "disk:9: 10:00:09 : 60 blocks written, 1 seconds, 0.06 Mb/sec\n" +
             it2 + "disk:25: 10:00:25 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n",
         "Stopping test normally, 1 errors",
         -1,
         {"failed", ""}},
        {"another process's error fails only its own pass",
         "disk:9: 10:00:09 :child 1: Write error\n"
         "disk:9: 10:00:09 :child 2: 9000 blocks written, 4 seconds, 2.20 Mb/sec\n"
         "disk:9: 10:00:09 :child 1: 60 blocks written, 1 seconds, 0.06 Mb/sec\n",
         "Stopping test normally, 1 errors",
         -1,
         {"", "failed"}},
        {"a block read back wrong is still read at the device's pace",
         "disk:9: 10:00:09 : ERROR: Block 7 not match\n"
         "disk:9: 10:00:09 : 9000 blocks summed, 4 seconds, 2.20 Mb/sec\n",
         "Stopping test normally, 1 errors",
         -1,
         {""}},
        {"certify's stop at 22 s cuts the passes logged from then on",
         "disk:9: 10:00:09 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n" + it2 +
             "disk:21: 10:00:21 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n"
             "disk:22: 10:00:22 : 900 blocks summed, 1 seconds, 0.88 Mb/sec\n",
         "Stopping test abnormally, 0 errors",
         22,
         {"", "", "stopped"}},
        {"another's stop file: the last iteration's passes may all be cut",
         "disk:9: 10:00:09 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n" + it2 +
             "disk:21: 10:00:21 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n",
         "Stopping test abnormally, 0 errors",
         -1,
         {"", "stopped"}},
        {"a run that ran its time",
         "disk:9: 10:00:09 : 9000 blocks written, 4 seconds, 2.20 Mb/sec\n",
         "Stopping test normally, 0 errors",
         -1,
         {""}},
    };
    for (const auto& c : cases) {
        TestRecord r = fed("disk", run_of("disk", c.body, c.stop));
        // Set before judge(), like the exit code. With 22 here, the figure at 21 s counts and the
        // one at 22 s is marked, so the second of the stop itself belongs to the cut part. With -1
        // and an abnormal stop, the whole last iteration is marked.
        r.stop_requested_elapsed = c.stop_requested;
        r.exit_code = 0;
        r.judge();
        // The wanted texts are copied into strings so that the two lists compare by content; plain
        // char pointers would compare by address.
        std::vector<std::string> got, want(c.want.begin(), c.want.end());
        for (const auto& f : r.figures) got.push_back(f.left_out_reason());
        EXPECT_EQ(got, want) << c.what;
    }
    // The summary names what it left out, and the JSON marks each such figure.
    RunResult run;
    // This leans on the first row of the table: one failed pass and one good one, hence "(1), 1
    // failed pass left out". Another row put first would break the checks below.
    run.tests.push_back(judged("disk", run_of("disk", cases[0].body, cases[0].stop)));
    EXPECT_NE(summary_table(run).find("(1), 1 failed pass left out"), std::string::npos);
    // The failed write pass is the first figure of iteration 1. It stays in the document with its
    // reason, so a reader of the JSON can still see it.
    auto figure = run_document(run)["tests"][0]["iterations"][0]["figures"][0];
    EXPECT_EQ(figure["measured"], false);
    EXPECT_EQ(figure["left_out"], "failed");
}

TEST(ReportBadBlocks, EachBlockOnceWithTheIterationsThatSawIt) {
    // The block's own pattern with one byte altered at offset 0x45: damage in place, unlike block
    // 300, which holds another block's content.
    std::string changed = pattern_block(0, 7);
    changed[0x45] = 'Z';
    std::string log;
    // run_of has already started iteration 1, so the log names that iteration twice. The lists
    // expected below hold it once all the same.
    for (int it = 1; it <= 3; it++) {
        std::string at = std::to_string(it * 10);
        log += "penstick:" + at + ": 10:00:00 : Iteration " + std::to_string(it) + ": Starting\n";
        log += dump_of("penstick", 7, it * 10, changed);
        // Block 300 reads as another block, and once as zeros.
        log += dump_of("penstick", 300, it * 10, it == 3 ? "" : moved_block(9000));
    }
    // Two bad blocks in each of three iterations give the 6 errors of the stop line.
    auto r = judged("penstick", run_of("penstick", log, "Stopping test normally, 6 errors"));
    auto groups = r.bad_block_groups();
    // Six dumps become two groups, one per block number, in the order 7, 300.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].block, 7);
    EXPECT_EQ(groups[0].iterations, (std::vector<int>{1, 2, 3}));
    // Block 300 failed in two ways, so its group has two readings: the moved block in iterations 1
    // and 2, and the empty dump in iteration 3.
    ASSERT_EQ(groups[1].readings.size(), 2u);
    EXPECT_EQ(groups[1].readings[0].iterations, (std::vector<int>{1, 2}));
    // A dump with no bytes cannot be matched to a pattern and gets the kind "not-pattern".
    EXPECT_EQ(groups[1].readings[1].first->kind, "not-pattern");
    RunResult run;
    run.tests.push_back(r);
    auto table = summary_table(run);
    size_t lines = 0;
    // The comma belongs to the search text: without it a line for a block such as 70 would be
    // counted as well. Each search starts one past the last hit, so the loop moves on and ends.
    for (size_t at = table.find("bad block 7,"); at != std::string::npos;
         at = table.find("bad block 7,", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u);
    // The line gives the iterations of the whole group, 1-3, with the first reading; the iteration
    // that read otherwise is named after it.
    EXPECT_NE(table.find("bad block 300, iterations 1-3: a whole block from another place"),
              std::string::npos);
    EXPECT_NE(table.find("read otherwise in iteration 3: not pattern at all"), std::string::npos);
    // Runs of neighbours are joined, even a run of two: 9 and 10 become "9-10", while 7 stands
    // alone. An empty list gives an empty text.
    EXPECT_EQ(number_ranges({1, 2, 3, 7, 9, 10}), "1-3, 7, 9-10");
    EXPECT_EQ(number_ranges({}), "");
}

TEST(ReportAxes, RoundTicksInTheUnitThatReads) {
    // The top is the first multiple of the step that reaches the maximum: 1074.2 with a step of
    // 200 ends at 1200, 0.031 with 0.01 at 0.04. A maximum of 0 has no such multiple to draw and
    // gets an axis from 0 to 1.
    struct Case {
        double max;
        double step, top;
        int decimals;
    } cases[] = {
        {1074.2, 200, 1200, 0}, {737.7, 200, 800, 0},
        {0.98, 0.2, 1.0, 1},    {5, 1, 5, 0},
        {0, 0.2, 1, 1},         {0.031, 0.01, 0.04, 2},
        {60, 10, 60, 0},        {8960340.74, 2e6, 1e7, 0},
    };
    for (const auto& c : cases) {
        // The 5 is a number of steps to aim for, not a limit: 1074.2 gets six steps of 200, and
        // 8960340.74 gets five of 2 million.
        Axis a = round_axis(c.max, 5);
        EXPECT_DOUBLE_EQ(a.step, c.step) << c.max;
        EXPECT_NEAR(a.top, c.top, 1e-9) << c.max;
        EXPECT_EQ(a.decimals, c.decimals) << c.max;
        // The small allowance is for maxima that lie right on the top, such as 5 and 60, where
        // rounding could leave the top a hair below.
        EXPECT_GE(a.top + 1e-9, c.max);
        // Labels are written out in full: a step of 2 million must not read "2e+06".
        EXPECT_EQ(tick_label(a, a.ticks[1]).find("e"), std::string::npos);
    }
    // The unit follows the length of the run, and the axis is then counted in that unit, not in
    // seconds: 3600 s ends at 60 (min), 8 hours at 8 (h).
    EXPECT_STREQ(time_axis(60).unit, "s");
    EXPECT_STREQ(time_axis(3600).unit, "min");
    EXPECT_DOUBLE_EQ(time_axis(3600).axis.top, 60);
    EXPECT_STREQ(time_axis(8 * 3600).unit, "h");
    EXPECT_DOUBLE_EQ(time_axis(8 * 3600).axis.top, 8);
}

namespace {

void write(const std::filesystem::path& p, const std::string& text) {
    // Makes the folders on the way first, as opening a file for writing does not create them.
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is on file
    // before the next call reads it.
    std::ofstream(p) << text;
}

}  // namespace

TEST(ReportMachine, IdentityFromTheKernelsFiles) {
    namespace fs = std::filesystem;
    // A small copy of the kernel's file tree is built in the temporary folder and passed to
    // read_machine as its root. The process id in the name keeps test programs that run at the
    // same time apart.
    fs::path root = fs::temp_directory_path() / ("velk-machine-" + std::to_string(getpid()));
    write(root / "proc/sys/kernel/hostname", "bench-07\n");
    write(root / "proc/sys/kernel/ostype", "Linux\n");
    write(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    write(root / "proc/sys/kernel/version", "#1 SMP Debian 6.1.76-1\n");
    // Lists a single processor on purpose: the 4 logical processors expected below are those of
    // the online range 0-3, not a count of the entries here.
    write(root / "proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU 3000\n");
    write(root / "proc/meminfo", "MemTotal:       32768000 kB\nMemFree: 1 kB\n");
    write(root / "sys/devices/system/cpu/online", "0-3\n");
    // Processors 0 and 2 share one core, 1 and 3 the other. The four files hold only two different
    // lists, which gives 2 physical processors.
    for (int c = 0; c < 4; c++)
        write(root / ("sys/devices/system/cpu/cpu" + std::to_string(c) +
                      "/topology/thread_siblings_list"),
              c % 2 ? "1,3\n" : "0,2\n");
    write(root / "sys/class/dmi/id/sys_vendor", "Maker Inc.\n");
    write(root / "sys/class/dmi/id/product_name", "Box 9\n");
    // The model ends in a space and the vendor below is padded with several; both are expected
    // back trimmed.
    write(root / "sys/block/sda/device/model", "Example SSD 1TB \n");
    write(root / "sys/block/sda/device/vendor", "ATA     \n");
    // The kernel counts a disk's size in sectors of 512 bytes, whatever the device itself uses,
    // hence the factor 512 in the check below.
    write(root / "sys/block/sda/size", "1953525168\n");
    write(root / "sys/block/sda/removable", "0\n");
    write(root / "sys/block/vda/device/vendor", "0x1af4\n");
    write(root / "sys/block/vda/size", "1048576\n");
    write(root / "sys/block/loop0/size", "2048\n");  // no device behind it
    Machine m = read_machine(root.string());
    // The tree goes as soon as it has been read, before the checks, so that an ASSERT that ends
    // the test early leaves no files behind.
    fs::remove_all(root);
    EXPECT_EQ(m.hostname, "bench-07");
    EXPECT_EQ(m.cpu_model, "Example CPU 3000");
    EXPECT_EQ(m.physical_cpus, 2);
    EXPECT_EQ(m.logical_cpus, 4);
    EXPECT_EQ(m.memory_bytes, 32768000ull * 1024);
    // Three files joined by spaces: ostype, osrelease and version, each without its line end.
    EXPECT_EQ(m.kernel, "Linux 6.1.0-18-amd64 #1 SMP Debian 6.1.76-1");
    EXPECT_EQ(m.dmi_vendor, "Maker Inc.");
    EXPECT_EQ(m.dmi_product, "Box 9");
    EXPECT_EQ(m.dmi_serial, "");  // not there (root's only on a real machine)
    // Three block devices were written but two are expected: loop0 has a size and no device
    // folder, so it is not a disk of the machine.
    ASSERT_EQ(m.disks.size(), 2u);
    EXPECT_EQ(m.disks[0].name, "sda");
    EXPECT_EQ(m.disks[0].model, "Example SSD 1TB");
    EXPECT_EQ(m.disks[0].vendor, "ATA");
    EXPECT_EQ(m.disks[0].size_bytes, 1953525168ull * 512);
    EXPECT_EQ(m.disks[1].vendor, "");  // a PCI number is no vendor's name
    // size_text counts in powers of 1000, as disks are sold: 1953525168 * 512 is 1000204886016
    // bytes, thus 1 TB. The same bytes are 931.5 GiB in the table below.
    EXPECT_EQ(size_text(1953525168ull * 512), "1 TB");
    EXPECT_EQ(size_text(1500000000000ull), "1.5 TB");
    EXPECT_EQ(size_text(512), "512 bytes");
    // What certify shows is in IEC units: the same bytes are one size everywhere.
    struct Size {
        // One byte below 1 TiB must read "1.0 TiB", not "1024.0 GiB", so rounding has to be taken
        // into account when the unit is chosen. The last row is the largest value the type holds.
        unsigned long long bytes;
        const char* shown;
    } sizes[] = {{512, "512 bytes"},
                 {204800000, "195.3 MiB"},
                 {256ull << 30, "256.0 GiB"},
                 {1953525168ull * 512, "931.5 GiB"},
                 {(1ull << 40) - 1, "1.0 TiB"},
                 {~0ull, "16.0 EiB"}};
    for (const auto& c : sizes) EXPECT_EQ(iec_size(c.bytes), c.shown) << c.bytes;
    // Only the name of the unit changes on the way to the reader, not the number, since the
    // programs already count in powers of 1024. Units that are not amounts of data stay as logged.
    struct Unit {
        const char* logged;
        const char* shown;
    } units[] = {{"summed Mb/sec", "summed MiB/s"},
                 {"written Kb/sec", "written KiB/s"},
                 {"writes/sec", "writes/sec"},
                 {"MIPS (add/sub)", "MIPS (add/sub)"}};
    for (const auto& c : units) EXPECT_EQ(shown_label(c.logged), c.shown);
    // This matches the logged rates: 5000 blocks of 1024 bytes in 2 seconds, divided by 1048576,
    // give the 2.44 Mb/sec of the figure lines.
    EXPECT_EQ(bytes_per_unit("Mb/sec"), 1048576);
    // Nothing to read: nothing made up.
    Machine none = read_machine("/nonexistent-root");
    EXPECT_EQ(none.cpu_model, "");
    EXPECT_TRUE(none.disks.empty());
}

namespace {

// A run with one failed and one passed test, shared by the tests of the JSON, the page, the
// summary and the fleet. Several of them check its texts and numbers word for word, so a change
// here reaches them all.
RunResult failed_run() {
    RunResult run;
    run.plan.tests = {"disk", "cpu"};
    run.plan.time_label = "1 min";
    run.plan.seconds = 60;
    run.plan.hostname = "bench-07";
    run.plan.dir = "/mnt/run";
    run.started_at = 1800000000;
    // 65 seconds after the start: the summary's closing line shows it as 0:01:05, and JUnit gives
    // it as the suite's time, 65.000.
    run.ended_at = 1800000065;
    run.machine.hostname = "bench-07";
    run.machine.cpu_model = "Example CPU";
    // Only the serial number of the DMI fields is set. The vendor stays empty, so that the JSON
    // can be checked to give null for it instead of an empty text.
    run.machine.dmi_serial = "SN-1";
    run.reports = {"/out/r.json", "/out/r.xml", "/out/r.html"};
    auto disk = judged("disk", run_of("disk",
                                      "disk:7: 10:00:07 : Write error\n"
                                      "disk:7: 10:00:07 : reason: No space left on device\n",
                                      "Stopping test normally, 1 errors"));
    // This is 65.1 as near as a double holds it. The reports must round it, to 65.1 in the JSON
    // and 65.100 in JUnit, and not print the long tail of digits.
    disk.wall_seconds = 65.099999999999994;
    run.tests.push_back(disk);
    auto cpu = judged("cpu", run_of("cpu", "cpu:9: 10:00:09 :  737.70 MIPS (add/sub)\n",
                                    "Stopping test normally, 0 errors"));
    run.tests.push_back(cpu);
    // Worked out once both tests are in the list, as it depends on all of them.
    run.exit_status = run_exit_status(run.tests);
    return run;
}

// "2026-12-20T23:46:46+01:00": digits where the pattern has 9, the rest as it stands.
bool zoned_iso(const std::string& s) {
    const std::string shape = "9999-99-99T99:99:99+99:99";
    // The lengths have to match before the loop, which reads s and shape at the same index. It
    // also turns down a time that ends in "Z" or has no zone at all.
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); i++) {
        // The cast is needed because isdigit is undefined for a negative char. The sign of the
        // zone may be plus or minus. Only the shape is checked, so a month 99 would pass.
        bool ok = shape[i] == '9'   ? std::isdigit(static_cast<unsigned char>(s[i]))
                  : shape[i] == '+' ? s[i] == '+' || s[i] == '-'
                                    : s[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The JSON written piece by piece is the document itself; a long run's pages hold the iterations
// a page can draw, the first and the last among them.
TEST(ReportJson, WrittenInPiecesIsTheWholeDocument) {
    RunResult run = failed_run();
    std::string log;
    // Starts at 2 because run_of writes iteration 1 itself, one without a figure. The test ends up
    // with 25001 iterations.
    for (int it = 2; it <= 25001; it++)
        log += "cpu:" + std::to_string(it) + ": 10:00:00 : Iteration " + std::to_string(it) +
               ": Starting\ncpu:" + std::to_string(it) + ": 10:00:00 :  737.70 MIPS (add/sub)\n";
    run.tests.push_back(judged("cpu", run_of("cpu", log, "Stopping test normally, 0 errors")));
    run.tests.back().name = "memory";  // a name of its own beside the short cpu run
    // Counting the calls shows that the text really comes in parts; joining the parts allows the
    // comparison with the document built in one go.
    size_t pieces = 0;
    std::string text;
    // The callback's answer steers the writer: true means go on. A piece is only a view, so its
    // text is appended to a string here before the call returns.
    ASSERT_TRUE(write_json(run, [&](std::string_view piece) {
        pieces++;
        text.append(piece);
        return true;
    }));
    // More pieces than 25000 means about one per iteration at least, so a long run is not put
    // together as one huge text before it is written.
    EXPECT_GT(pieces, 25000u);
    // ordered_json keeps the order of the keys, so the comparison covers their order as well as
    // their values.
    EXPECT_EQ(nlohmann::ordered_json::parse(text), run_document(run));
    // A callback that refuses a piece, as a full disk would, must make write_json return false.
    EXPECT_FALSE(write_json(run, [](std::string_view) { return false; }));

    auto page = page_document(run);
    const auto& long_test = page["tests"][2];
    // The page states the true number of iterations although it holds only 10000 of them, so a
    // reader can tell that some were left out.
    EXPECT_EQ(long_test["iteration_count"], 25001);
    ASSERT_EQ(long_test["iterations"].size(), 10000u);
    EXPECT_EQ(long_test["iterations"].front()["number"], 1);
    EXPECT_EQ(long_test["iterations"].back()["number"], 25001);
    // The iterations that are kept stay complete: the last one still has its figure.
    EXPECT_EQ(long_test["iterations"].back()["figures"].size(), 1u);
    EXPECT_EQ(page["tests"][1], run_document(run)["tests"][1]);  // a short test whole
}

TEST(ReportShapes, JsonTimesZonedJUnitInMillisecondsWhyEverywhere) {
    auto run = failed_run();
    // One text for every report: the JSON, the JUnit failure, the page and the summary table must
    // all carry this same line.
    const std::string why = "disk: FAIL: no space left on device in /mnt/run at 7 s";
    auto doc = nlohmann::json::parse(to_json(run));
    EXPECT_EQ(doc["schema_version"], kReportSchemaVersion);
    EXPECT_FALSE(doc["suite_version"].get<std::string>().empty());
    EXPECT_EQ(doc["block_size"], 1024);
    EXPECT_EQ(doc["verdict"], "FAIL");
    // A list with a single entry: the failed disk test has a why line, the passed cpu test adds
    // nothing.
    EXPECT_EQ(doc["why"], nlohmann::json::array({why}));
    // Only the file name is kept of /out/r.html, so the link still works when the folder with the
    // reports is moved as a whole.
    EXPECT_EQ(doc["reports"]["html"], "r.html");
    EXPECT_EQ(doc["machine"]["dmi"]["serial"], "SN-1");
    EXPECT_TRUE(doc["machine"]["dmi"]["vendor"].is_null());
    // Three times that are made in different ways: the start of the run, the start of an iteration
    // and the moment of an error line. Each must carry its zone.
    for (const auto* t : {&doc["started"], &doc["tests"][0]["iterations"][0]["started"],
                          &doc["tests"][0]["error_lines"][0]["at"]})
        EXPECT_TRUE(zoned_iso(t->get<std::string>())) << *t;
    EXPECT_EQ(doc["tests"][0]["error_lines"][0]["elapsed"], 7);
    EXPECT_EQ(doc["tests"][0]["wall_seconds"], 65.1);
    EXPECT_TRUE(doc["tests"][1]["why"].is_null());

    pugi::xml_document xml;
    // The file has to parse before anything is read from it; a why text that was not escaped
    // properly could fail here.
    ASSERT_TRUE(xml.load_string(to_junit(run).c_str()));
    auto suite = xml.child("testsuites").child("testsuite");
    EXPECT_STREQ(suite.child("testcase").attribute("time").value(), "65.100");
    EXPECT_STREQ(suite.attribute("time").value(), "65.000");
    // 19 characters are a date and a time without a zone, as in "2026-12-20T23:46:46". The JSON
    // times have 25, with the zone at the end.
    EXPECT_EQ(std::string(suite.attribute("timestamp").value()).size(), 19u);
    EXPECT_EQ(why, suite.child("testcase").child("failure").attribute("message").value());

    auto html = to_html(run);
    EXPECT_NE(html.find("<section id=\"verdict\" class=\"banner FAIL\">"), std::string::npos);
    EXPECT_NE(html.find("<li>" + why + "</li>"), std::string::npos);
    EXPECT_NE(html.find("id=\"machine-serial\"><th>serial number</th><td>SN-1"), std::string::npos);
    EXPECT_NE(summary_table(run).find("\n" + why + "\n"), std::string::npos);
}

TEST(ReportShapes, RepeatedErrorLinesOnceWithTheirCount) {
    std::string lines;
    // Forty lines at 10 to 49 s, from children 1 to 4 in turn. Second and child differ from line
    // to line; only the message is the same, and that is what they are grouped by.
    for (int i = 0; i < 40; i++)
        lines += "disk:" + std::to_string(10 + i) + ": 10:00:00 :child " +
                 std::to_string(1 + i % 4) + ": Write error\n";
    RunResult run;
    run.tests.push_back(judged("disk", run_of("disk", lines, "Stopping test normally, 40 errors")));
    auto html = to_html(run);
    // The cells are the message, how often it came, the first and the last second, the children
    // and the iteration.
    EXPECT_NE(html.find("<tr><td>Write error</td><td>40</td><td>10 s</td><td>49 s</td><td>child 1, "
                        "child 2, child 3, child 4</td><td>1</td></tr>"),
              std::string::npos);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(to_junit(run).c_str()));
    EXPECT_STREQ(xml.select_node("//failure").node().text().get(),
                 "10 s to 49 s, 40 times: Write error\n");
}

// The summary fits the terminal: "how it stopped" wraps in its column, the verdict stands whole at
// the end of the test's row, and no text is lost; off a terminal every cell is whole on its line.
TEST(ReportSummary, FitsTheTerminalWidth) {
    RunResult run = failed_run();
    auto& disk = run.tests[0];
    // Set by hand after the judging, just to have a text too long for its column. The verdict is
    // not worked out again.
    disk.how_stopped = "exited with status 3 (log lines or status updates were lost)";
    // Width 0 stands for output that does not go to a terminal: no limit and no wrapping.
    for (size_t width : {0, 100, 80, 60}) {
        auto lines = lines_of(summary_table(run, width));
        // The place of the heading tells where the column starts at this width; the loop below
        // cuts the cell out of the lines by it.
        size_t column = lines[0].find("how it stopped");
        std::string how;
        bool row = false;
        for (const auto& l : lines) {
            if (width > 0) {
                EXPECT_LE(l.size(), width) << width << ": " << l;
            }
            // The first line of the disk row. Its last five characters must be " FAIL", also when
            // the cell beside it goes on in the next lines.
            if (l.rfind("disk ", 0) == 0) {
                row = true;
                EXPECT_EQ(l.substr(l.size() - 5), " FAIL") << width << ": " << l;
                how = l.substr(column, l.size() - 5 - column);
                // Drops the padding in front of the verdict. For a cell of nothing but spaces the
                // search gives npos, and adding 1 makes it 0, so the whole text goes.
                how.erase(how.find_last_not_of(' ') + 1);
            } else if (row && l.size() > column && l.find_first_not_of(' ') == column) {
                // A line whose first character stands right at the column carries the cell on. The
                // parts are joined by one space, so the result equals the original only if lines
                // were broken at spaces. Any other line ends the row.
                how += " " + l.substr(column);
            } else {
                row = false;
            }
        }
        while (!how.empty() && how.back() == ' ') how.pop_back();
        EXPECT_EQ(how, disk.how_stopped) << width;
        std::string why = why_line(disk, run.plan);
        std::string table = summary_table(run, width);
        if (width == 0) {
            EXPECT_NE(table.find("\n" + why + "\n"), std::string::npos);
        }
        if (width == 60) {
            // At 60 columns the whole why line is no longer found in one piece, yet its first 40
            // characters are, so it was broken further on and not dropped.
            EXPECT_EQ(table.find(why), std::string::npos);  // wrapped, not cut
            EXPECT_NE(table.find(why.substr(0, 40)), std::string::npos);
        }
    }
    // The empty second path is a report that was not written; the closing line must leave it out
    // and not show a gap between two commas.
    ReportPaths written{"/out/r.json", "", "/out/r.html"};
    EXPECT_EQ(closing_line(run, written),
              "certify: FAIL, 2 tests: 1 failed, 1 passed, in 0:01:05; reports: /out/r.json, "
              "/out/r.html; logs: /mnt/run");
    EXPECT_NE(closing_line(run, {}).find("; no reports asked for"), std::string::npos);
}

// After the person's Ctrl-C a running test says it is stopping, with the iteration it finishes.
TEST(ReportLive, StoppingAfterTheStopRequest) {
    auto r = fed("disk", run_of("disk", "", nullptr));
    // The fields used here are the state, the iteration, the error count and, last, the elapsed
    // seconds.
    r.status = Status{"Running", 1, 0, 42, 24};
    r.stop_file_by_harness = true;
    // One test that has run 24 s of a 300 s plan, drawn 120 columns wide. The width is ample, so a
    // missing word is not a matter of space.
    auto lines = live_block({{&r, true, 24}}, 300, 120);
    EXPECT_NE(lines[0].find("Stopping"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("iter 1"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("stopping"), std::string::npos) << lines[0];
    // Once a stop was asked for, the time left of the plan means nothing, so it gives way to the
    // word for stopping.
    EXPECT_EQ(lines[0].find("left"), std::string::npos) << lines[0];
    // Both flags are set now, and the later step wins: the line speaks of the hang-up.
    r.hung_up_by_harness = true;
    EXPECT_NE(live_block({{&r, true, 25}}, 300, 120)[0].find("hung up"), std::string::npos);
}

TEST(ReportLive, TimeLeftAndTheFigureAtEveryWidth) {
    // The summed pass of 0 seconds is logged after the written one but timed nothing. The live
    // line must go on showing 217.01, the last figure that was measured.
    auto running = fed("disk", run_of("disk",
                                      "disk:20: 10:00:20 : 30720 blocks written, 30 seconds, "
                                      "217.01 Mb/sec\n"
                                      "disk:20: 10:00:20 : 100 blocks summed, 0 seconds, 0.00 "
                                      "Mb/sec\n"
                                      "disk:21: 10:00:21 : Write error\n"
                                      "disk:21: 10:00:21 : reason: No space left on device\n",
                                      nullptr));
    running.status = Status{"Running", 1, 0, 42, 24};  // frozen at 0 errors
    auto over = fed("cpu", run_of("cpu", "cpu:61: 10:01:01 :  737.70 MIPS (add/sub)\n", nullptr));
    // At 66 s this test is past its plan of 60 s, and the line must say "over +0:00:06" and not a
    // negative time left.
    over.status = Status{"Running", 1, 0, 43, 66};
    // The list holds pointers to the two records above, so they have to outlive it.
    std::vector<LiveTest> tests = {{&running, true, 24}, {&over, true, 66}};
    // What goes first when the screen gets narrow: the bar is gone at 80 columns, the iteration at
    // 60. Time, errors and figure still show at 60.
    struct Case {
        size_t width;
        bool bar, iter;
    } cases[] = {{120, true, true}, {80, false, true}, {60, false, false}, {40, false, false}};
    for (const auto& c : cases) {
        auto lines = live_block(tests, 60, c.width);
        // One line for each of the two tests and one for the run as a whole.
        ASSERT_EQ(lines.size(), 3u);
        // Strictly less than the width: a line that fills the last column can make a terminal
        // wrap, and the block would then take more lines than were counted.
        for (const auto& l : lines) EXPECT_LT(l.size(), c.width) << l;
        if (c.width < 60) continue;  // past the figure: cut, never wrapped
        // 60 s planned less 24 s elapsed.
        EXPECT_NE(lines[0].find("0:00:36 left"), std::string::npos) << lines[0];
        // The frozen status says 0, but the write error in the log counts. Its reason line does
        // not count again.
        EXPECT_NE(lines[0].find("errors 1"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("217.01 written MiB/s"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("over +0:00:06"), std::string::npos) << lines[1];
        EXPECT_NE(lines[1].find("737.70 MIPS (add/sub)"), std::string::npos) << lines[1];
        EXPECT_EQ(lines[0].find('[') != std::string::npos, c.bar) << lines[0];
        EXPECT_EQ(lines[0].find("iter 1") != std::string::npos, c.iter) << lines[0];
        // The run is over when its slowest test's plan is: cpu is past it already.
        EXPECT_EQ(lines[2].rfind("run", 0), 0u);
        EXPECT_NE(lines[2].find("0:00:36 left"), std::string::npos) << lines[2];
        // The sum over both tests: 1 from disk and 0 from cpu.
        EXPECT_NE(lines[2].find("errors 1"), std::string::npos) << lines[2];
        // Columns line up: the time column starts at the same place in every line.
        EXPECT_EQ(lines[0].find("0:00:36"), lines[1].find("over"));
    }
    // The test has ended now: the false below says that it no longer runs, and its 61 s are shown
    // as the time it took.
    running.exit_code = 0;
    auto ended = live_block({{&running, false, 61}}, 60, 100);
    EXPECT_NE(ended[0].find("ended 0:01:01"), std::string::npos) << ended[0];
    EXPECT_NE(ended[1].find("ended"), std::string::npos) << ended[1];
}

// certify's record folder keeps the last runs' records: the oldest go, and nothing else does.
TEST(ReportRecord, TheFolderKeepsTheLastRuns) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("records-" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left, since one stray record would
    // change the number pruned.
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x\n"; };
    // Five runs, two of them in one second (pids 99 and 100: the shorter is the older).
    for (const char* name :
         {"20270101-100000-7.log", "20270101-100001-99.log", "20270101-100001-100.log",
          "20270102-080000-5.log", "20270102-090000-6.log"})
        touch(name);
    // Four entries that must survive: a file with another kind of name, one with a letter in its
    // time, a folder and a symbolic link. The last two have proper names with the oldest date, so
    // going by the name alone would remove them first.
    touch("notes.txt");
    touch("20270101-09000x-1.log");
    fs::create_directory(dir / "20260101-000000-1.log");
    fs::create_symlink(dir / "notes.txt", dir / "20260101-000000-2.log");
    // Five records, three to keep, so two go: those with pids 7 and 99. Sorted as plain text,
    // "100" would come before "99" and the wrong one of that second would be removed.
    EXPECT_EQ(RunRecord::prune(dir.string(), 3), 2);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{"20270101-100001-100.log", "20270102-080000-5.log",
                                     "20270102-090000-6.log", "notes.txt", "20270101-09000x-1.log",
                                     "20260101-000000-1.log", "20260101-000000-2.log"}));
    // A second call finds just the three records left to keep and removes nothing.
    EXPECT_EQ(RunRecord::prune(dir.string(), 3), 0);
    fs::remove_all(dir);
}

// A report from elsewhere may hold any number: one out of range is an unreadable field, never a
// converted one (1e300 cores was once "-9223372036854775808 cores").
TEST(ReportFleet, NumbersOutOfRangeAreUnreadable) {
    // The limits are those of a 64-bit long, about 9.22e18: 9.3e18 and 18446744073709551615 lie
    // above it, while 3000000000 fits a long but not an int.
    auto doc = nlohmann::ordered_json::parse(
        R"({"a": 1e300, "b": -1e300, "c": 3.7, "d": "7", "e": 18446744073709551615, "f": 42,
            "g": 9.3e18, "h": -5, "i": 3000000000})");
    struct Case {
        const char* key;
        long count;
        int as_int;
    } cases[] = {{"a", -1, -1}, {"b", -1, -1}, {"c", 3, 3},   {"d", -1, -1},         {"e", -1, -1},
                 {"f", 42, 42}, {"g", -1, -1}, {"h", -5, -5}, {"i", 3000000000L, -1}};
    for (const auto& c : cases) {
        // The last argument is what comes back for a value that cannot be used, here -1. A
        // fraction is cut off, 3.7 to 3; a number in quotes is not converted; and -5 comes back as
        // itself, so negative numbers are allowed.
        EXPECT_EQ(json_count(doc, c.key, -1), c.count) << c.key;
        EXPECT_EQ(json_int(doc, c.key, -1), c.as_int) << c.key;
    }
    auto machine = nlohmann::ordered_json::parse(
        R"({"machine": {"cpu_model": "X", "physical_cpus": 1e300, "logical_cpus": 4,
                        "memory_bytes": 1e300}})");
    // 43 is the length of the expected text. The rest of the line, where the memory would come, is
    // not compared.
    EXPECT_EQ(machine_line(machine).substr(0, 43), "X, cores not readable, 4 logical processors");
}

TEST(ReportFleet, OtherMachinesReportsAreCheckedBeforeUse) {
    // The rows run from no JSON at all, through JSON of another kind, to the right format with a
    // schema version that does not match. The version as the text "1" is turned down too.
    struct Case {
        const char* text;
        const char* problem;
    } cases[] = {
        {"", "not a JSON object"},
        {"[1, 2]", "not a JSON object"},
        {"{\"format\": \"other\"}", "not a certify report"},
        {"{\"format\": \"velk-certify-report\", \"schema_version\": 3}", "another schema version"},
        {"{\"format\": \"velk-certify-report\", \"schema_version\": \"1\"}",
         "another schema version"},
    };
    for (const auto& c : cases)
        EXPECT_NE(read_fleet_report("m.json", c.text).problem.find(c.problem), std::string::npos)
            << c.text;
    // Brackets nested 100000 deep could exhaust the stack of code that calls itself for each
    // level. The report must come back with a problem text instead.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_NE(read_fleet_report("deep.json", deep).problem.find("nested too deep"),
              std::string::npos);
    // Fields of the wrong type read as missing: the page and the JUnit file are still written.
    auto odd = read_fleet_report(
        "odd.json",
        "{\"format\": \"velk-certify-report\", \"schema_version\": 2, \"host\": 5, \"verdict\": "
        "\"FAIL\", \"why\": [1, \"x: FAIL: <b>\"], \"tests\": [{\"name\": [], \"verdict\": "
        "\"FAIL\", \"error_lines\": 3, \"figures\": [{\"count\": \"many\"}]}], \"machine\": 7, "
        "\"reports\": {\"html\": \"../../etc/passwd\"}}");
    // Wrong types inside a report do not make it unusable: the format and the schema version are
    // right, so it has no problem text and its verdict still counts.
    ASSERT_EQ(odd.problem, "");
    // The path leads out of the report's own folder, so it is not taken over as a link.
    EXPECT_EQ(odd.html, "");
    auto good = read_fleet_report("/out/a/run.json", to_json(failed_run()));
    auto broken = read_fleet_report("/out/c/run.json", "{");
    // One of each kind: a sound report of a failed run, an odd but usable one, and one that cannot
    // be read.
    std::vector<FleetReport> all = {good, odd, broken};
    auto page = fleet_html(all, "/out");
    // Text from another machine's report goes into the page escaped, so markup in a why line shows
    // as text.
    EXPECT_NE(page.find("x: FAIL: &lt;b&gt;"), std::string::npos);
    // This also means that the page's own markup cannot use a plain b tag without breaking the
    // check.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    EXPECT_NE(page.find("bench-07: disk: FAIL: no space left on device"), std::string::npos);
    EXPECT_NE(page.find("cannot read /out/c/run.json: not a JSON object"), std::string::npos);
    pugi::xml_document xml;
    ASSERT_TRUE(xml.load_string(fleet_junit(all).c_str()));
    auto suites = xml.child("testsuites");
    // One suite per report. The unreadable one gets a suite as well, so a machine cannot drop out
    // of the result unnoticed.
    EXPECT_EQ(
        std::distance(suites.children("testsuite").begin(), suites.children("testsuite").end()), 3);
    // The unreadable report counts as an error; the failed disk test and the failed test of the
    // odd report are the 2 failures.
    EXPECT_STREQ(suites.attribute("errors").value(), "1");
    EXPECT_STREQ(suites.attribute("failures").value(), "2");
    EXPECT_EQ(fleet_exit_status(all), 1);
    // With no reports there is nothing that failed, so the status is 0.
    EXPECT_EQ(fleet_exit_status({}), 0);
}

TEST(ReportCharts, ALongRunStaysReadable) {
    // An indefinite run stopped after twenty minutes, of 3000 short iterations of four processes.
    std::string log;
    // Five iterations share each second, as it / 5 is a whole-number division: 1 to 4 fall on
    // second 0, 5 to 9 on second 1, and the last on second 600.
    for (int it = 1; it <= 3000; it++) {
        std::string at = std::to_string(it / 5);
        log += "disk:" + at + ": 10:00:00 : Iteration " + std::to_string(it) + ": Starting\n";
        for (int child = 1; child <= 4; child++)
            log += "disk:" + at + ": 10:00:00 :child " + std::to_string(child) +
                   ": 1000 blocks written, 1 seconds, 0.98 Mb/sec\n";
    }
    RunResult run;
    // A plan of a thousand hours stands for a run without an end. An axis drawn to this length
    // would squeeze the 1200 s that the run lasted into nothing.
    run.plan.seconds = 3600000;
    run.started_at = 1800000000;
    run.ended_at = run.started_at + 1200;
    run.tests.push_back(judged("disk", run_of("disk", log, "Stopping test abnormally, 0 errors")));
    auto html = to_html(run);
    // The medians' line without 12000 points; the timeline spans the twenty minutes it ran.
    EXPECT_EQ(html.find("<circle cx"), std::string::npos);
    // With this many samples a line is drawn in place of the points, so the page stays small and
    // the chart can be read.
    EXPECT_NE(html.find("<polyline"), std::string::npos);
    EXPECT_NE(html.find("time since the start (min)"), std::string::npos);
    // The tick at 20 shows that the axis follows the 1200 s between start and end, not the plan.
    EXPECT_NE(html.find(">20</text>"), std::string::npos);
}

TEST(ReportCharts, MemorysTwoFiguresGetAChartEach) {
    // The memory test's figure lines per iteration: its writes per second and its sweep's rate
    // (a sweep under a second still has a rate: it is timed with a clock of its own).
    auto r = judged("memory", run_of("memory", "", "Stopping test normally, 0 errors"));
    // The figures are added by hand after the judging, three of each kind, so no log line has to
    // be read for them.
    for (int it = 1; it <= 3; it++) {
        // The -1 says that this figure has no count of blocks; the rate of the writes stands for
        // itself.
        r.figures.push_back({it, 0, 60L * it, {"writes", "writes/sec", 8960340.74 + it, -1, 60}});
        // 0 seconds with a real rate, which has to be charted and must not be taken for a pass
        // that timed nothing.
        r.figures.push_back({it, 0, 60L * it, {"swept", "Mb/sec", 9870.5 - it, 12340224, 0}});
    }
    RunResult run;
    run.tests.push_back(r);
    auto html = to_html(run);
    // The two units differ by a factor of about a thousand in their numbers; on one shared axis
    // the sweep would lie flat along the bottom.
    EXPECT_NE(html.find("<h4>writes/sec per iteration</h4>"), std::string::npos);
    EXPECT_NE(html.find("<h4>MiB/s per iteration</h4>"), std::string::npos);
    EXPECT_NE(html.find("rotate(-90)\" text-anchor=\"middle\">writes/sec</text>"),
              std::string::npos);
    size_t charts = 0;
    for (size_t at = html.find("<svg class=\"chart\""); at != std::string::npos;
         at = html.find("<svg class=\"chart\"", at + 1))
        charts++;
    // Two units, two charts, with the three iterations of each kind together in one.
    EXPECT_EQ(charts, 2u);
    // No figure may be left out here: the sweeps print 0 seconds but have a rate, so they count as
    // measured.
    EXPECT_EQ(html.find("left out"), std::string::npos);
}
