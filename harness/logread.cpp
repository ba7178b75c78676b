#include "logread.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "config.h"

namespace certify {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads an optionally signed decimal at `pos`; advances pos.
bool read_int(std::string_view s, size_t& pos, long& value) {
    size_t start = pos;
    if (pos < s.size() && s[pos] == '-') pos++;
    size_t digits = pos;
    while (pos < s.size() && is_digit(s[pos]) && pos - digits < 12) pos++;
    if (pos == digits) {
        pos = start;
        return false;
    }
    auto r = std::from_chars(s.data() + start, s.data() + pos, value);
    if (r.ec != std::errc()) {
        pos = start;
        return false;
    }
    return true;
}

bool expect(std::string_view s, size_t& pos, std::string_view what) {
    if (s.substr(pos, what.size()) != what) return false;
    pos += what.size();
    return true;
}

bool clock_text(std::string_view s) {
    if (s.size() != 8) return false;
    for (size_t i = 0; i < 8; i++) {
        bool colon = i == 2 || i == 5;
        if (colon ? s[i] != ':' : !(is_digit(s[i]) || s[i] == '?')) return false;
    }
    return true;
}

}  // namespace

bool parse_prefixed(std::string_view line, std::string_view name, LogLine& out) {
    size_t pos = 0;
    if (name.empty()) {
        while (pos < line.size() && line[pos] >= 'a' && line[pos] <= 'z') pos++;
        if (pos == 0) return false;
    } else if (!expect(line, pos, name)) {
        return false;
    }
    std::string_view got_name = line.substr(0, pos);
    long elapsed = 0;
    if (!expect(line, pos, ":") || !read_int(line, pos, elapsed) || !expect(line, pos, ": "))
        return false;
    if (pos + 8 > line.size() || !clock_text(line.substr(pos, 8))) return false;
    std::string_view clock = line.substr(pos, 8);
    pos += 8;
    if (!expect(line, pos, " :")) return false;
    int child_number = 0;
    if (expect(line, pos, "child ")) {
        long n = 0;
        if (!read_int(line, pos, n) || n < 0 || n > 1000000 || !expect(line, pos, ": "))
            return false;
        child_number = static_cast<int>(n);
    } else if (!expect(line, pos, " ")) {
        return false;
    }
    out.prefixed = true;
    out.name = std::string(got_name);
    out.elapsed = elapsed;
    out.clock = std::string(clock);
    out.child = child_number;
    out.text = std::string(line.substr(pos));
    return true;
}

void LogReader::split(std::string_view line, bool newline, std::vector<LogLine>& out) const {
    LogLine parsed;
    if (parse_prefixed(line, name_, parsed)) {
        parsed.newline = newline;
        out.push_back(std::move(parsed));
        return;
    }
    // A raw piece, possibly with a prefixed line glued behind it: look for the test name
    // followed by a well-formed prefix further on.
    if (!name_.empty()) {
        for (size_t at = line.find(name_, 1); at != std::string_view::npos;
             at = line.find(name_, at + 1)) {
            if (parse_prefixed(line.substr(at), name_, parsed)) {
                LogLine raw;
                raw.text = std::string(line.substr(0, at));
                raw.newline = false;
                out.push_back(std::move(raw));
                parsed.newline = newline;
                out.push_back(std::move(parsed));
                return;
            }
        }
    }
    LogLine raw;
    raw.text = std::string(line);
    raw.newline = newline;
    out.push_back(std::move(raw));
}

std::vector<LogLine> LogReader::feed(std::string_view bytes) {
    std::vector<LogLine> out;
    pending_.append(bytes);
    size_t start = 0;
    for (size_t nl = pending_.find('\n'); nl != std::string::npos;
         nl = pending_.find('\n', start)) {
        split(std::string_view(pending_).substr(start, nl - start), true, out);
        start = nl + 1;
    }
    pending_.erase(0, start);
    // A program that writes on without a newline must not make the harness hold it all: a
    // piece this long goes on as raw text.
    if (pending_.size() > kLongestLine) {
        split(pending_, false, out);
        pending_.clear();
    }
    return out;
}

std::vector<LogLine> LogReader::finish() {
    std::vector<LogLine> out;
    if (!pending_.empty()) split(pending_, false, out);
    pending_.clear();
    return out;
}

std::vector<LogLine> read_log_text(std::string_view text, const std::string& test_name) {
    LogReader reader(test_name);
    auto lines = reader.feed(text);
    for (auto& l : reader.finish()) lines.push_back(std::move(l));
    return lines;
}

std::optional<Status> parse_status_text(std::string_view text) {
    static constexpr std::string_view keys[5] = {
        "running=", "iteration=", "errors=", "pid=", "elapsed="};
    Status st;
    size_t pos = 0;
    for (int i = 0; i < 5; i++) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.substr(0, keys[i].size()) != keys[i]) return std::nullopt;
        std::string_view value = line.substr(keys[i].size());
        if (i == 0) {
            if (value != "Starting" && value != "Running" && value != "Stopped")
                return std::nullopt;
            st.running = std::string(value);
            continue;
        }
        size_t vp = 0;
        long n = 0;
        if (!read_int(value, vp, n) || vp != value.size()) return std::nullopt;
        if (i == 4) {
            st.elapsed = n;
        } else {
            if (n < -2147483648L || n > 2147483647L) return std::nullopt;
            (i == 1 ? st.iteration : i == 2 ? st.errors : st.pid) = static_cast<int>(n);
        }
    }
    if (pos != text.size()) return std::nullopt;
    return st;
}

std::string Figure::label() const {
    if (unit == "MIPS" || unit == "MFLOPS") return kind;
    if (kind == "writes") return unit;
    return kind + " " + unit;
}

std::optional<Figure> parse_figure(std::string_view text) {
    std::string line(text.substr(0, 200));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Figure f;
    {
        long blocks = 0, seconds = 0;
        char kind[16] = "", unit[16] = "";
        double value = 0;
        int end = -1;
        if (std::sscanf(line.c_str(), "%ld blocks %15[a-z], %ld seconds, %lf %15[A-Za-z/]%n",
                        &blocks, kind, &seconds, &value, unit, &end) == 5 &&
            end == static_cast<int>(line.size())) {
            std::string k = kind, u = unit;
            bool kind_ok = k == "written" || k == "summed" || k == "transmitted" ||
                           k == "received" || k == "swept";
            if (kind_ok && (u == "Mb/sec" || u == "Kb/sec") && std::isfinite(value)) {
                f.kind = k;
                f.unit = u;
                f.value = value;
                f.blocks = blocks;
                f.seconds = seconds;
                return f;
            }
        }
    }
    {
        // The memory test's scattered writes: "%lld writes, %d seconds, %4.2f writes/sec".
        long long writes = 0;
        long seconds = 0;
        double value = 0;
        int end = -1;
        if (std::sscanf(line.c_str(), "%lld writes, %ld seconds, %lf writes/sec%n", &writes,
                        &seconds, &value, &end) == 3 &&
            end == static_cast<int>(line.size()) && std::isfinite(value)) {
            f.kind = "writes";
            f.unit = "writes/sec";
            f.value = value;
            f.seconds = seconds;
            return f;
        }
    }
    {
        double value = 0;
        char unit[16] = "", op[16] = "";
        int end = -1;
        if (std::sscanf(line.c_str(), "%lf %15[A-Z] (%15[a-z/])%n", &value, unit, op, &end) == 3 &&
            end == static_cast<int>(line.size())) {
            std::string u = unit, o = op;
            if ((u == "MIPS" || u == "MFLOPS") && (o == "add/sub" || o == "mul/div") &&
                std::isfinite(value)) {
                f.kind = u + " (" + o + ")";
                f.unit = u;
                f.value = value;
                return f;
            }
        }
    }
    return std::nullopt;
}

const std::vector<std::pair<std::string, int>>& runtime_labels() {
    static const std::vector<std::pair<std::string, int>> table = [] {
        std::vector<std::pair<std::string, int>> rows;
        for (const RuntimeRow& row : runtime_table) rows.emplace_back(row.label, row.seconds);
        return rows;
    }();
    return table;
}

int runtime_seconds(std::string_view label) {
    return runtime_seconds_of(std::string(label).c_str());
}

}  // namespace certify
