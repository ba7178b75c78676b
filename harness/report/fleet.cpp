// `certify fleet`: the JSON reports of many machines read back (each a document from another
// machine: checked before use, read only through the safe accessors), and written as one page
// with a row per machine and one JUnit file with a testsuite per machine.
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "parts.h"
#include "report/evidence.h"
#include "report.h"

namespace certify {

namespace {

namespace fs = std::filesystem;

// The deepest nesting a report has is a handful of levels; a document nested deeper than this
// is not one, and is refused before the parser recurses into it.
constexpr int kDeepest = 32;

bool nested_too_deep(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kDeepest) return true;
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    return false;
}

bool regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The machine's own HTML report beside its JSON: the file name the document records (a name
// only: a path in it could point anywhere), else the JSON file's name with .html.
std::string html_beside(const std::string& path, const ordered_json& doc) {
    fs::path json_path(path);
    fs::path folder = json_path.parent_path();
    std::string recorded = json_text(json_object(doc, "reports"), "html");
    std::vector<std::string> names;
    if (!recorded.empty() && recorded.find('/') == std::string::npos && recorded != "." &&
        recorded != "..")
        names.push_back(recorded);
    names.push_back(json_path.stem().string() + ".html");
    for (const auto& name : names) {
        std::string candidate = (folder / name).string();
        if (regular_file(candidate)) return candidate;
    }
    return "";
}

// A relative link from the page's folder to `target`, each byte outside the safe set escaped.
std::string link_to(const std::string& target, const std::string& page_dir) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(fs::absolute(page_dir.empty() ? "." : page_dir), ec);
    fs::path to = fs::weakly_canonical(fs::absolute(target), ec);
    fs::path rel = to.lexically_relative(base);
    std::string text = rel.empty() ? to.string() : rel.string();
    std::string out;
    for (unsigned char c : text) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '.' || c == '-' || c == '_' || c == '~';
        if (safe) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string machine_verdict(const FleetReport& r) {
    return r.problem.empty() ? json_text(r.doc, "verdict", "FAIL") : "FAIL";
}

std::string machine_name(const FleetReport& r) {
    return r.problem.empty() ? json_text(r.doc, "host", "unknown") : r.path;
}

std::vector<std::string> machine_why(const FleetReport& r) {
    std::vector<std::string> out;
    if (!r.problem.empty()) {
        out.push_back("cannot read " + r.path + ": " + r.problem);
        return out;
    }
    for (const auto& w : json_list(r.doc, "why"))
        if (w.is_string()) out.push_back(w.get<std::string>());
    // A document that says FAIL without saying why still names the tests that failed.
    if (out.empty() && machine_verdict(r) == "FAIL")
        for (const auto& t : json_list(r.doc, "tests"))
            if (json_text(t, "verdict") == "FAIL")
                out.push_back(json_text(t, "name") + ": FAIL: " + json_text(t, "how_stopped"));
    return out;
}

void machine_row(std::ostringstream& os, const FleetReport& r, const std::string& page_dir) {
    std::string verdict = html_escape(machine_verdict(r));
    std::string name = html_escape(machine_name(r));
    os << "<tr class=\"machine\"><td>";
    if (!r.html.empty())
        os << "<a href=\"" << html_escape(link_to(r.html, page_dir)) << "\">" << name << "</a>";
    else
        os << name << "<br><span class=\"none\">(no HTML report beside its JSON)</span>";
    os << "</td><td class=\"" << verdict << "\">" << verdict << "</td><td><ul class=\"why\">";
    for (const auto& w : machine_why(r)) os << "<li>" << html_escape(w) << "</li>";
    os << "</ul></td><td>";
    if (r.problem.empty()) {
        const auto& dmi = json_object(json_object(r.doc, "machine"), "dmi");
        os << html_escape(machine_line(r.doc));
        for (const char* key : {"vendor", "product", "serial"})
            if (!json_text(dmi, key).empty())
                os << "<br>" << key << ": " << html_escape(json_text(dmi, key));
        os << "<br>kernel: " << html_escape(json_text(json_object(r.doc, "machine"), "kernel"))
           << "<br>suite " << html_escape(json_text(r.doc, "suite_version"))
           << fleet_identity_lines(r.doc);
    }
    os << "</td><td>";
    for (const auto& t : json_list(r.doc, "tests"))
        os << html_escape(json_text(t, "name")) << " <span class=\""
           << html_escape(json_text(t, "verdict")) << "\">" << html_escape(json_text(t, "verdict"))
           << "</span><br>";
    os << "</td><td class=\"evidence\">" << (r.problem.empty() ? fleet_evidence_cell(r.doc) : "");
    os << "</td><td>" << html_escape(json_text(r.doc, "started")) << "<br>"
       << html_escape(json_text(json_object(r.doc, "plan"), "time")) << ", "
       << html_escape(json_text(json_object(r.doc, "plan"), "mode")) << "</td></tr>\n";
}

}  // namespace

FleetReport read_fleet_report(const std::string& path, std::string_view text) {
    FleetReport r;
    r.path = path;
    if (nested_too_deep(text)) {
        r.problem = "not a certify report (nested too deep)";
        return r;
    }
    auto doc = ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        r.problem = "not a JSON object";
        return r;
    }
    if (json_text(doc, "format") != "velk-certify-report") {
        r.problem = "not a certify report (no \"format\": \"velk-certify-report\")";
        return r;
    }
    auto version = doc.find("schema_version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<long long>() != kReportSchemaVersion) {
        r.problem = "a report of another schema version (this certify reads version " +
                    std::to_string(kReportSchemaVersion) + ")";
        return r;
    }
    r.doc = std::move(doc);
    r.html = html_beside(path, r.doc);
    return r;
}

std::string fleet_line(const FleetReport& r) {
    return r.problem.empty() ? machine_name(r) + ": " + machine_verdict(r)
                             : r.path + ": cannot read it: " + r.problem;
}

int fleet_exit_status(const std::vector<FleetReport>& reports) {
    for (const auto& r : reports)
        if (machine_verdict(r) == "FAIL") return 1;
    return 0;
}

std::string fleet_html(const std::vector<FleetReport>& reports, const std::string& page_dir) {
    int failed = 0, unreadable = 0, stopped = 0;
    std::vector<std::string> why;
    for (const auto& r : reports) {
        std::string v = machine_verdict(r);
        unreadable += !r.problem.empty();
        failed += v == "FAIL" && r.problem.empty();
        stopped += v == "STOPPED";
        if (v == "FAIL")
            for (const auto& w : machine_why(r)) why.push_back(machine_name(r) + ": " + w);
    }
    std::string verdict = failed || unreadable ? "FAIL" : stopped ? "STOPPED" : "PASS";
    long n = static_cast<long>(reports.size());
    std::string line = std::to_string(n) + (n == 1 ? " machine: " : " machines: ") +
                       std::to_string(n - failed - unreadable - stopped) + " passed, " +
                       std::to_string(failed) + " failed";
    if (stopped) line += ", " + std::to_string(stopped) + " stopped by their person";
    if (unreadable) line += ", " + std::to_string(unreadable) + " without a readable report";
    std::ostringstream os;
    os << page_head("certify fleet: " + std::to_string(n) + " machines");
    os << banner(verdict, line, why);
    os << "<h1>certify: the fleet</h1>\n<table id=\"fleet\">\n<tr><th>machine</th><th>verdict</th>"
          "<th>why</th><th>identity</th><th>tests</th><th>kernel and health</th><th>run</th></tr>\n";
    for (const auto& r : reports) machine_row(os, r, page_dir);
    os << "</table>\n</body>\n</html>\n";
    return os.str();
}

}  // namespace certify
