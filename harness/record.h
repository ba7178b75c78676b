// certify's own record of a run, kept outside the test directory, so that a test that fills its
// file system (or a test directory lost) takes nothing of the verdict with it: what certify
// planned and started, what it saw (every error line and decoded bad block, the programs' standard
// output and error, hangs, signals and exit statuses) and how each test was judged, ending with
// the summary. One line per event: the seconds since certify started, then the text.
//
// The record lives in $XDG_STATE_HOME/certify when that is set, else in /var/log/certify for root
// and ~/.local/state/certify for other users; its name is "<yyyymmdd-hhmmss>-<pid>.log", a new
// file of mode 0600. The folder is made when missing and must be one no other user can plant a
// link in (paths.h). Room for the record is reserved when it is opened, so a file system the tests
// fill can still take it.
//
// The folder keeps the records of the last kKeptRecords runs: opening a new one removes the
// oldest beyond that (only files of the record's own name form, regular and this user's).
//
// The caller opens it once before the run; every later call is cheap and never fails the run: a
// line that cannot be written is counted (lost()).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace certify {

class RunRecord {
  public:
    static constexpr int kKeptRecords = 100;
    RunRecord() = default;
    RunRecord(const RunRecord&) = delete;
    RunRecord& operator=(const RunRecord&) = delete;
    ~RunRecord();

    // The folder by the rule above ("" when no home is known for a user other than root).
    static std::string default_folder();

    // Makes the record in `folder`: "" when it is open, else why not (a sentence for the person).
    std::string open(const std::string& folder);
    // Why open() would refuse `folder`, found without making anything ("" when it would not).
    static std::string folder_refusal(const std::string& folder);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // One line (control characters shown as "?"); text with newlines becomes several lines.
    void line(std::string_view text);
    // What a program wrote on its standard output or error, cut anywhere: whole lines go in as
    // "<test> output: <line>", an unfinished one waits for the rest (or for end_output).
    void output(const std::string& test, std::string& pending, std::string_view bytes);
    void end_output(const std::string& test, std::string& pending);

    // Removes the oldest records in `folder` beyond the newest `keep` (by their names, which
    // begin with their start time); returns how many it removed.
    static int prune(const std::string& folder, int keep);

    // Lines that could not be written, and the reason of the first.
    int lost() const { return lost_; }
    int lost_errno() const { return lost_errno_; }

    // Gives back the room reserved beyond what was written, and closes the file.
    void close();

  private:
    int fd_ = -1;
    std::string path_;
    timespec started_{};
    int lost_ = 0;
    int lost_errno_ = 0;
};

}  // namespace certify
