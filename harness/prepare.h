// `certify prepare usb|cd|dvd`: runs the single-pass program that writes and verifies a medium
// (penwriter, cdrw or dvdrw) once, in a folder holding res/velk.config, and shows its progress.
// The folder's configuration is used when it has one; otherwise one is written for the medium.
// A first Ctrl-C only warns (the medium would be spoiled half way); a second hangs the program up.
//
// The caller hands prepare() the parsed options and the folder of the programs; every set-up
// failure ends certify with status 2 (setup_error). PassOutput is the line handler on its own, for
// anything that feeds it the program's output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "cli.h"

namespace certify {

// Returns 0 when the program ended with status 0 and said "Format complete", 1 otherwise.
int prepare(const Options& opt, const std::string& programs_dir);

// Shows a single-pass program's output: "N percent complete" lines become a bar redrawn in
// place on a terminal (`live`), or a plain line at each tenth otherwise; a dumped bad block is
// replaced by its one-line diagnosis; every other line is shown as plain text.
class PassOutput {
  public:
    PassOutput(std::FILE* out, bool live) : out_(out), live_(live) {}

    // Takes what the program wrote, cut anywhere; whole lines are shown at once.
    void feed(std::string_view bytes);
    // Shows the unfinished last line, once the output has ended.
    void finish();
    // Takes one line, without its newline.
    void line(const std::string& line);

    bool complete() const { return complete_; }        // "Format complete" was seen
    bool with_errors() const { return with_errors_; }  // "Format complete with errors" was seen
    bool progress_drawn() const { return progress_drawn_; }  // the bar ends the output so far

  private:
    void end_dump(const std::string& line, size_t at);
    bool progress(const std::string& line);

    std::FILE* out_;
    bool live_;
    std::string pending_;
    std::string dump_;
    bool in_dump_ = false;
    int dump_block_ = -1;
    int last_shown_ = -1;
    bool complete_ = false;
    bool with_errors_ = false;
    bool progress_drawn_ = false;
};

}  // namespace certify
