// The harness's readers on any bytes: the log reader, which must split the same text into the same
// lines however it arrives (whole, or in two feeds cut at any point), whose dumps never hold more
// than a block and whose prefixed lines are whole lines; the status reader, whose accepted files
// must read back the same when written again; the figure reader; and the bad-block decoder, whose
// records must lie inside the dump. (fuzz_certify_record takes the whole per-test record.)
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "badblock.h"
#include "logread.h"

namespace {

bool same(const certify::LogLine& a, const certify::LogLine& b) {
    return a.prefixed == b.prefixed && a.name == b.name && a.elapsed == b.elapsed &&
           a.clock == b.clock && a.child == b.child && a.text == b.text && a.newline == b.newline;
}

std::vector<certify::LogLine> read_in_feeds(std::string_view text, size_t cut) {
    certify::LogReader reader("disk");
    std::vector<certify::LogLine> lines = reader.feed(text.substr(0, cut));
    for (auto& l : reader.feed(text.substr(cut))) lines.push_back(l);
    for (auto& l : reader.finish()) lines.push_back(l);
    return lines;
}

// The readers of the data programs' lines about the medium: what they accept holds together.
void check_medium_line(std::string_view t) {
    if (auto e = certify::parse_extent(t))
        if (e->blocks.first < 0 || e->blocks.first > e->blocks.last) abort();
    if (auto b = certify::unreadable_block(t))
        if (*b < 0) abort();
    if (auto c = certify::parse_coverage(t))
        if (c->verified != c->good + c->not_matching) abort();
    if (auto d = certify::parse_byte_diff(t)) {
        int shown = 0, total = 0, end = -1;
        for (const auto& r : d->runs) {
            if (r.offset <= end || r.length < 1) abort();
            size_t want = static_cast<size_t>(std::min(r.length, 8));
            if (r.read.size() != want || r.expected.size() != want) abort();
            end = r.offset + r.length - 1;
            total += r.length;
            shown += static_cast<int>(want);
        }
        if (total > d->count || (d->all_shown && shown != d->count)) abort();
    }
    if (auto l = certify::parse_latency(t))
        if (!(l->p50 >= 0 && l->p99 >= 0 && l->slowest >= 0)) abort();
    if (auto s = certify::parse_slow_request(t))
        if (s->seconds < 0 || s->limit < 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses where the second feed begins; the rest is the file's text.
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t cut = text.empty() ? 0 : data[0] * 7919u % (text.size() + 1);

    std::vector<certify::LogLine> whole = read_in_feeds(text, text.size());
    std::vector<certify::LogLine> split = read_in_feeds(text, cut);
    if (whole.size() != split.size()) abort();
    for (size_t i = 0; i < whole.size(); i++) {
        if (!same(whole[i], split[i])) abort();
    }
    const certify::ByteDiff* first_diff = nullptr;
    std::vector<certify::ByteDiff> diffs;
    for (const auto& l : whole) {
        if (l.prefixed && l.text.find('\n') != std::string::npos) abort();
        if (l.dump && (l.prefixed || l.text.size() > certify::LogReader::kLongestDump)) abort();
        if (!l.prefixed && !l.dump && l.text.size() > certify::LogReader::kLongestLine) abort();
        if (!l.prefixed) continue;
        certify::parse_figure(l.text);
        check_medium_line(l.text);
        if (auto d = certify::parse_byte_diff(l.text); d && diffs.empty()) diffs.push_back(*d);
    }
    if (!diffs.empty()) first_diff = &diffs.front();
    check_medium_line(text.substr(0, 4096));
    certify::read_log_text(text);

    if (auto st = certify::parse_status_text(text)) {
        static const std::set<std::string> words = {"Starting", "Running", "Stopped"};
        if (words.count(st->running) == 0) abort();
        char again[256];
        snprintf(again, sizeof again, "running=%s\niteration=%d\nerrors=%d\npid=%d\nelapsed=%ld\n",
                 st->running.c_str(), st->iteration, st->errors, st->pid, st->elapsed);
        auto back = certify::parse_status_text(again);
        if (!back || back->running != st->running || back->iteration != st->iteration ||
            back->errors != st->errors || back->pid != st->pid || back->elapsed != st->elapsed) {
            abort();
        }
    }

    certify::BadBlock bb = certify::decode_bad_block(text, data[0], data[0] % 5);
    static const std::set<std::string> kinds = {"changed",    "moved", "shifted",
                                                "other-file", "mixed", "not-pattern"};
    if (kinds.count(bb.kind) == 0) abort();
    for (const auto& r : bb.records) {
        if (r.position < 0 || static_cast<size_t>(r.position) + 16 > bb.bytes.size()) abort();
    }
    for (const auto& c : bb.changes) {
        if (c.position < 0 || static_cast<size_t>(c.position) >= bb.bytes.size()) abort();
    }
    certify::record_runs(bb);

    // With the list of bytes that differ, every change lies within a block.
    if (first_diff != nullptr) {
        certify::BadBlock with = certify::decode_bad_block(
            text, static_cast<int>(first_diff->block % 10000000), 0, first_diff);
        for (const auto& c : with.changes)
            if (c.position < 0 || c.position >= 1024) abort();
        if (with.rebuilt && with.bytes.size() != 1024) abort();
    }
    return 0;
}
