// The why line of a failed test: what failed first and most plainly, in words a technician reads
// at a glance. It is built from the record alone: the bad blocks (listed once each), the first
// error line that tells something of its own (with the system's reason logged after it, the
// server's reply, the place the test ran), and how the program ended when that was not its
// own doing.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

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

// "4 bad blocks (7, 300, 5000, 150000), see the decode": the blocks decoded or named by a
// mismatch line, each once.
std::string bad_blocks_phrase(const TestRecord& t, const std::vector<Finding>& findings) {
    std::set<std::pair<int, int>> blocks;  // (block, child)
    for (const auto& g : t.bad_block_groups()) blocks.insert({g.block, g.child});
    for (const auto& f : findings) {
        int b = mismatch_block(f.line->text);
        if (b >= 0) blocks.insert({b, f.line->child});
    }
    if (blocks.empty()) return "";
    constexpr size_t kListed = 10;
    std::string list;
    size_t n = 0;
    for (const auto& [block, child] : blocks) {
        if (n++ == kListed) break;
        if (!list.empty()) list += ", ";
        list += std::to_string(block);
        if (child) list += " (child " + std::to_string(child) + ")";
    }
    if (blocks.size() > kListed)
        list += ", ... " + std::to_string(blocks.size() - kListed) + " more";
    std::string out = std::to_string(blocks.size()) +
                      (blocks.size() == 1 ? " bad block (" : " bad blocks (") + list + ")";
    if (!t.bad_blocks.empty()) out += ", see the decode";
    return out;
}

// How the program ended, when that is part of the failure.
bool telling_end(const std::string& how) {
    static constexpr std::string_view own[] = {"ran its time", "stopped by the person",
                                               "stopped by a stop file", "hung up by the person",
                                               "error maximum reached"};
    return std::find(std::begin(own), std::end(own), how) == std::end(own);
}

}  // namespace

std::string why_line(const TestRecord& t, const Plan& plan) {
    if (t.verdict != "FAIL") return "";
    std::vector<std::string> parts = evidence_phrases(t);
    constexpr size_t kEvidenceShown = 3;
    if (parts.size() > kEvidenceShown) parts.resize(kEvidenceShown);
    auto findings = t.findings();
    std::string blocks = bad_blocks_phrase(t, findings);
    if (!blocks.empty()) parts.push_back(blocks);
    // A configuration refused is told by how it ended; an abort by how it ended too.
    const Finding* first = nullptr;
    if (t.started) {
        for (const auto& f : findings) {
            const std::string& text = f.line->text;
            if (is_summary_error_line(text) || mismatch_block(text) >= 0 ||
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
            int same = 0;
            for (const auto& f : findings) same += kind_of(f.line->text) == kind;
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
