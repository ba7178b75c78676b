// Readers for the files a test program leaves in its test directory: the log "<test>.log" (lines
// "name:elapsed: hh:mm:ss : text", "name:elapsed: hh:mm:ss :child N: text", and the raw copies of
// bad blocks in between), the five-line status file "<test>.status", and the figure lines of the
// programs' summaries ("%d blocks written, %d seconds, %4.2f Mb/sec", "%7.2f MIPS (add/sub)",
// the memory test's "%lld writes, %d seconds, %4.2f writes/sec").
//
// Every function here takes text, never a path, so tests and fuzzers can feed them anything; a
// reader never trusts the text to be well formed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace certify {

struct LogLine {
    bool prefixed = false;  // false: raw text (a dumped block), held whole in `text`
    std::string name;       // test name of the prefix
    long elapsed = 0;       // seconds since the program's start
    std::string clock;      // hh:mm:ss
    int child = 0;          // 0 in the parent
    std::string text;       // the message without its final newline, or the raw piece
    bool newline = true;    // the piece ended in a newline in the file (false: glued to a prefix
                            // that follows on the same line, or the file's unfinished last line)
};

// Parses one line that starts with a log prefix. `name` empty accepts any lower-case name.
bool parse_prefixed(std::string_view line, std::string_view name, LogLine& out);

// Splits log text into lines as it arrives. A raw block copied into the log without a final
// newline leaves the next prefixed line glued behind it; such a line is split into the raw piece
// and the prefixed line. An unfinished last line waits for the next feed.
class LogReader {
  public:
    static constexpr size_t kLongestLine = 65536;
    explicit LogReader(std::string test_name = {}) : name_(std::move(test_name)) {}
    std::vector<LogLine> feed(std::string_view bytes);
    // The unfinished rest, if any, as a last line (when the program has ended).
    std::vector<LogLine> finish();

  private:
    void split(std::string_view line, bool newline, std::vector<LogLine>& out) const;
    std::string name_;
    std::string pending_;
};

std::vector<LogLine> read_log_text(std::string_view text, const std::string& test_name = {});

// The status file: exactly five lines running=, iteration=, errors=, pid=, elapsed=.
struct Status {
    std::string running;  // Starting, Running or Stopped
    int iteration = 0;
    int errors = 0;
    int pid = 0;
    long elapsed = 0;
};
// nullopt for anything else (a file caught half written, an empty file).
std::optional<Status> parse_status_text(std::string_view text);

// A throughput figure from a summary line.
struct Figure {
    std::string kind;  // "written", "summed", "swept", "writes", "MIPS (add/sub)", ...
    std::string unit;  // "Mb/sec", "Kb/sec", "writes/sec", "MIPS", "MFLOPS"
    double value = 0;
    long blocks = -1;           // data tests: the blocks moved
    long seconds = -1;          // data tests: the seconds they took
    std::string label() const;  // "written Mb/sec", "writes/sec", "MIPS (add/sub)"
};
std::optional<Figure> parse_figure(std::string_view text);

// The 16 run-time labels of the configuration and their seconds; -1 for another text.
int runtime_seconds(std::string_view label);
const std::vector<std::pair<std::string, int>>& runtime_labels();

}  // namespace certify
