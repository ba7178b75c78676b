// The why line of a failed test: what failed first and most plainly, in words a technician reads
// at a glance. It is built from the record alone: the bad blocks (listed once each), the first
// error line that tells something of its own (with the system's reason logged after it, the
// server's reply, the place the test ran), and how the program ended when that was not its
// own doing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "run.h"

namespace certify {

namespace {

std::string lower_first(std::string s) {
    // "No space left on device" reads on in the middle of a line; "EIO" or "PASV" stay.
    if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
        std::islower(static_cast<unsigned char>(s[1])))
        s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string without_error_word(const std::string& t) {
    if (t.starts_with("ERROR: ")) return t.substr(7);
    if (t.starts_with("ERROR ")) return t.substr(6);
    return t;
}

// The block a mismatch line names ("ERROR: Block 7 not match", with or without the colon, and
// the checksum variant's tail), or -1.
int mismatch_block(const std::string& t) {
    int block = -1, end = -1;
    std::string rest = without_error_word(t);
    if (std::sscanf(rest.c_str(), "Block %d not match%n", &block, &end) == 1 && end > 0 &&
        (rest.size() == static_cast<size_t>(end) || rest[end] == ','))
        return block;
    return -1;
}

// What the FTP commands asked the server for.
std::string command_noun(const std::string& verb) {
    static const std::pair<const char*, const char*> nouns[] = {
        {"USER", "the user name"},
        {"PASS", "the login"},
        {"TYPE", "binary mode"},
        {"PASV", "passive mode"},
        {"STOR", "the upload"},
        {"RETR", "the download"},
        {"DELE", "the removal of the file"},
    };
    for (const auto& [v, noun] : nouns)
        if (verb == v) return noun;
    return verb;
}

// The plural noun that counts lines of the kind of `text` ("44 write errors"), or "".
const char* count_noun(const std::string& text) {
    std::string t = lower_first(without_error_word(text));
    if (t.starts_with("write error")) return "write errors";
    if (t.starts_with("read error")) return "read errors";
    if (t.starts_with("send error")) return "send errors";
    return "";
}

// The text with its numbers blotted out: lines of one kind read alike ("Send error on block #").
std::string kind_of(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool digit = c >= '0' && c <= '9';
        if (!digit)
            out += c;
        else if (out.empty() || out.back() != '#')
            out += '#';
    }
    return out;
}

struct Phrase {
    std::string text;
    bool timed = true;  // followed by " at N s" and the count of its kind
};

// "<what> from <host>" pieces of the network test's texts: the rest behind `prefix` up to
// `until` (to the end when until is empty).
bool split_after(const std::string& t, std::string_view prefix, std::string_view until,
                 std::string& first, std::string& rest) {
    if (!t.starts_with(prefix)) return false;
    std::string tail = t.substr(prefix.size());
    if (until.empty()) {
        first = tail;
        rest.clear();
        return true;
    }
    size_t at = tail.find(until);
    if (at == std::string::npos) return false;
    first = tail.substr(0, at);
    rest = tail.substr(at + until.size());
    return true;
}

Phrase phrase_of(const Finding& f, const TestRecord& t, const Plan& plan) {
    const std::string& text = f.line->text;
    std::string reason = f.reason.empty() ? "" : ": " + lower_first(f.reason);
    std::string a, b;
    if (split_after(text, "Server refused the connection: ", "", a, b))
        return {"the server refused the connection: " + a, false};
    if (split_after(text, "Server refused ", ": ", a, b))
        return {"the server refused " + command_noun(a) + ": " + b, false};
    if (split_after(text, "Server did not complete ", ": ", a, b))
        return {"the server did not complete " + command_noun(a) + ": " + b, false};
    if (split_after(text, "No final reply to ", " from ", a, b))
        return {"no final reply from " + b + " to " + command_noun(a)};
    if (split_after(text, "Timed out: ", "", a, b)) return {a};
    if (split_after(text, "Connect to ", " failed", a, b) && b.empty())
        return {"cannot connect to " + a + reason};
    if (split_after(text, "Unable to connect to: ", "", a, b))
        return {"cannot open the data connection to " + a + reason};
    if (split_after(text, "Unable to resolve: ", "", a, b)) return {"cannot resolve " + a + reason};
    // The disk test writes into the test directory: where it ran out is the point.
    if (t.name == "disk" && text == "Write error") {
        std::string where = plan.dir.empty() ? "" : " in " + plan.dir;
        return {(f.reason.empty() ? "write error" : lower_first(f.reason)) + where};
    }
    return {lower_first(without_error_word(text)) + reason};
}

// "7, 300, 102400-102463 (child 2)": the ranges of every process, the first ten listed.
std::string listed_ranges(const std::vector<std::pair<int, BlockRanges>>& by_child, long& total) {
    constexpr size_t kListed = 10;
    std::string list;
    size_t n = 0;
    long left = 0;
    total = 0;
    for (const auto& [child, ranges] : by_child) {
        total += ranges.blocks();
        for (const auto& r : ranges.ranges()) {
            if (n++ >= kListed) {
                left += r.count();
                continue;
            }
            if (!list.empty()) list += ", ";
            list += std::to_string(r.first);
            if (r.last > r.first) list += "-" + std::to_string(r.last);
            if (child) list += " (child " + std::to_string(child) + ")";
        }
    }
    if (left > 0) list += ", ... " + std::to_string(left) + " more";
    return list;
}

// "64 unreadable blocks (102400-102463)": every block no read of which succeeded.
std::string unreadable_phrase(const TestRecord& t) {
    long total = 0;
    std::string list = listed_ranges(t.damaged(ExtentLine::unreadable), total);
    if (total == 0) return "";
    return std::to_string(total) + (total == 1 ? " unreadable block (" : " unreadable blocks (") +
           list + ")";
}

// "4 bad blocks (7, 300, 5000, 150000), see the decode": the blocks decoded, named by a mismatch
// line or logged in an extent of mismatching blocks, each once.
std::string bad_blocks_phrase(const TestRecord& t, const std::vector<Finding>& findings) {
    std::map<int, BlockRanges> blocks;
    for (auto& [child, ranges] : t.damaged(ExtentLine::not_matching)) blocks[child] = ranges;
    for (const auto& f : findings) {
        int b = mismatch_block(f.line->text);
        if (b >= 0) blocks[f.line->child].add({b, b});
    }
    long total = 0;
    std::string list = listed_ranges({blocks.begin(), blocks.end()}, total);
    if (total == 0) return "";
    std::string out =
        std::to_string(total) + (total == 1 ? " bad block (" : " bad blocks (") + list + ")";
    if (!t.bad_blocks.empty()) out += ", see the decode";
    return out;
}

// A line the phrases of unreadable and bad blocks tell already.
bool told_by_blocks(const std::string& text) {
    if (mismatch_block(text) >= 0 || unreadable_block(text)) return true;
    auto e = parse_extent(text);
    return e && e->kind != ExtentLine::unwritable;
}

// The errors of the lines of one kind, an extent of unwritable blocks standing for the rest of
// its run ("write error on block N" and then "write error on blocks N-M").
long errors_of_kind(const std::vector<Finding>& findings, const std::string& kind) {
    long same = 0;
    bool writes = kind.find("rite error") != std::string::npos;
    for (const auto& f : findings) {
        if (kind_of(f.line->text) == kind) same++;
        auto e = parse_extent(f.line->text);
        if (writes && e && e->kind == ExtentLine::unwritable) same += e->blocks.count() - 1;
    }
    return same;
}

// "nothing of the medium was verified in 10:06 (1 blocks read, no pass ended)".
std::string nothing_verified_phrase(const TestRecord& t) {
    long seconds = t.wall_seconds > 0 ? static_cast<long>(t.wall_seconds) : t.last_elapsed;
    char duration[32];
    if (seconds >= 3600)
        std::snprintf(duration, sizeof duration, "%ld:%02ld:%02ld", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
    else
        std::snprintf(duration, sizeof duration, "%ld:%02ld", seconds / 60, seconds % 60);
    int passes = t.passes_ended > 0 ? t.passes_ended : t.summed_figures;
    long read = t.passes_ended > 0     ? t.blocks_read
                : t.summed_figures > 0 ? t.blocks_summed
                                       : static_cast<long>(t.io_read_bytes / 1024);
    std::string ended = passes == 0   ? "no pass ended"
                        : passes == 1 ? "1 pass ended"
                                      : std::to_string(passes) + " passes ended";
    return "nothing of the medium was verified in " + std::string(duration) + " (" +
           std::to_string(read) + " blocks read, " + ended + ")";
}

// How the program ended, when that is part of the failure (what it verified may follow).
bool telling_end(const std::string& how) {
    static constexpr std::string_view own[] = {"ran its time", "stopped by the person",
                                               "stopped by a stop file", "hung up by the person",
                                               "error maximum reached"};
    for (auto end : own)
        if (how == end || (how.starts_with(end) && how.compare(end.size(), 2, ", ") == 0))
            return false;
    return true;
}

}  // namespace

std::string why_line(const TestRecord& t, const Plan& plan) {
    if (t.verdict != "FAIL") return "";
    std::vector<std::string> parts = evidence_phrases(t);
    constexpr size_t kEvidenceShown = 3;
    if (parts.size() > kEvidenceShown) parts.resize(kEvidenceShown);
    auto findings = t.findings();
    // "64 unreadable blocks (102400-102463), 1 bad block (120000), see the decode"
    std::string blocks = unreadable_phrase(t);
    std::string mismatching = bad_blocks_phrase(t, findings);
    if (!blocks.empty() && !mismatching.empty()) blocks += ", ";
    blocks += mismatching;
    if (!blocks.empty()) parts.push_back(blocks);
    // (The abort a hang-up makes the program count is no finding of its own.)
    if (t.nothing_verified && parts.empty() && t.errors_counted <= t.aborts)
        parts.push_back(nothing_verified_phrase(t));
    // A configuration refused is told by how it ended; an abort by how it ended too.
    const Finding* first = nullptr;
    if (t.started) {
        for (const auto& f : findings) {
            const std::string& text = f.line->text;
            if (is_summary_error_line(text) || told_by_blocks(text) ||
                text == "ERROR: Abort received")
                continue;
            first = &f;
            break;
        }
    }
    if (first != nullptr) {
        Phrase p = phrase_of(*first, t, plan);
        if (p.timed) {
            p.text += " at " + std::to_string(first->line->elapsed) + " s";
            const char* noun = count_noun(first->line->text);
            std::string kind = kind_of(first->line->text);
            long same = errors_of_kind(findings, kind);
            if (*noun && same > 1)
                p.text += " (" + std::to_string(same) + " " + noun + ")";
            else if (t.errors_counted > 1)
                p.text += " (" + std::to_string(t.errors_counted) + " errors)";
        }
        parts.push_back(p.text);
    }
    if (telling_end(t.how_stopped) && !evidence_tells_end(t)) parts.push_back(t.how_stopped);
    if (parts.empty()) {
        // Only the lines that repeat a count, or none at all: the count is all there is.
        std::string count =
            std::to_string(t.errors_counted) + (t.errors_counted == 1 ? " error" : " errors");
        auto summary = std::find_if(findings.begin(), findings.end(), [](const Finding& f) {
            return is_summary_error_line(f.line->text);
        });
        if (summary != findings.end())
            parts.push_back(count + " at " + std::to_string(summary->line->elapsed) +
                            " s, the log names no cause");
        else
            parts.push_back(count + " counted, no error line in the log");
    }
    std::string out = t.name + ": FAIL: ";
    for (size_t i = 0; i < parts.size(); i++) out += (i ? "; " : "") + parts[i];
    return out;
}

}  // namespace certify
