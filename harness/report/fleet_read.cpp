// The reader of a machine's JSON report for `certify fleet` and `certify compare`: a SAX filter
// that builds the part of the document a fleet page shows and skips the rest as the parser goes.
// A report of many iterations, error lines or bad blocks is mostly those lists; each test keeps
// its last iteration, its first kFleetErrorLines error lines and kFleetBadBlocks bad blocks, and
// the number of those it left out ("error_lines_left_out", "bad_blocks_left_out").
#include <sys/stat.h>

#include <filesystem>

#include "fleet.h"
#include "parts.h"

namespace certify {

namespace {

namespace fs = std::filesystem;
using json = ordered_json;

// The deepest nesting a report has is a handful of levels; a document nested deeper than this
// is not one.
constexpr size_t kDeepest = 32;

class CompactBuilder {
  public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit CompactBuilder(json& root) : root_(root) {}

    std::string problem;

    bool null() { return scalar(nullptr); }
    bool boolean(bool v) { return scalar(v); }
    bool number_integer(number_integer_t v) { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) { return scalar(v); }
    bool string(string_t& v) { return scalar(std::move(v)); }
    bool binary(binary_t&) { return scalar(nullptr); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        if (problem.empty()) problem = "not a JSON object";
        return false;
    }

  private:
    enum class Role { other, root, tests, test, kept_first, kept_last, last_element };
    struct Frame {
        json* value;
        Role role;
        size_t limit = 0;
        size_t left_out = 0;
        std::string name;  // the key the container stands under
    };

    // What a container opened in the current one is.
    Role role_of_child(bool is_array) const {
        if (stack_.empty()) return Role::root;
        const Frame& top = stack_.back();
        if (top.role == Role::root && is_array && key_ == "tests") return Role::tests;
        if (top.role == Role::tests && !is_array) return Role::test;
        if (top.role == Role::kept_last && !is_array) return Role::last_element;
        if (top.role == Role::test && is_array) {
            if (key_ == "iterations") return Role::kept_last;
            if (key_ == "error_lines" || key_ == "bad_blocks") return Role::kept_first;
        }
        return Role::other;
    }

    // True when the next element of the current array is to be skipped whole: one beyond the
    // limit of a list that keeps its first.
    bool skip_next() {
        if (stack_.empty()) return false;
        Frame& top = stack_.back();
        if (top.role != Role::kept_first || top.value->size() < top.limit) return false;
        top.left_out++;
        return true;
    }

    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back().value;
        if (top.is_object()) {
            json& slot = top[key_];
            slot = std::move(v);
            return &slot;
        }
        top.push_back(std::move(v));
        return &top.back();
    }

    // After an element of an array that keeps its last only, the one before it goes.
    void element_done() {
        if (stack_.empty()) return;
        Frame& top = stack_.back();
        if (top.role == Role::kept_last && top.value->size() > 1)
            top.value->erase(top.value->begin());
    }

    template <class T>
    bool scalar(T&& v) {
        if (skipping_ > 0) return true;
        if (skip_next()) return true;
        place(json(std::forward<T>(v)));
        element_done();
        return true;
    }

    // Lists and objects inside an iteration are skipped: its number and times are what a fleet
    // shows of it.
    bool inside_iteration() const {
        return !stack_.empty() && stack_.back().role == Role::last_element;
    }

    bool open(json&& empty) {
        if (skipping_ > 0 || inside_iteration() || skip_next()) {
            skipping_++;
            return depth_check(skipping_ + stack_.size());
        }
        if (!depth_check(stack_.size() + 1)) return false;
        bool is_array = empty.is_array();
        Role role = role_of_child(is_array);
        std::string name = stack_.empty() ? "" : key_;
        json* v = place(std::move(empty));
        size_t limit = name == "error_lines" ? kFleetErrorLines : kFleetBadBlocks;
        stack_.push_back({v, role, limit, 0, std::move(name)});
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            skipping_--;
            return true;
        }
        Frame done = stack_.back();
        stack_.pop_back();
        if (done.left_out > 0 && !stack_.empty() && stack_.back().value->is_object())
            (*stack_.back().value)[done.name + "_left_out"] = done.left_out;
        element_done();
        return true;
    }

    bool depth_check(size_t depth) {
        if (depth <= kDeepest) return true;
        problem = "not a certify report (nested too deep)";
        return false;
    }

    json& root_;
    std::vector<Frame> stack_;
    std::string key_;
    size_t skipping_ = 0;  // the depth inside an element being skipped
};

bool regular_file(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The machine's own HTML report beside its JSON: the file name the document records (a name
// only: a path in it could point anywhere), else the JSON file's name with .html.
std::string html_beside(const std::string& path, const json& doc) {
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

}  // namespace

FleetReport read_fleet_report(const std::string& path, std::string_view text) {
    FleetReport r;
    r.path = path;
    json doc;
    CompactBuilder builder(doc);
    bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed || !doc.is_object()) {
        r.problem = builder.problem.empty() ? "not a JSON object" : builder.problem;
        return r;
    }
    if (json_text(doc, "format") != "velk-certify-report") {
        r.problem = "not a certify report (no \"format\": \"velk-certify-report\")";
        return r;
    }
    auto version = doc.find("schema_version");
    if (version == doc.end() || !version->is_number_integer() ||
        version->get<long long>() < kOldestReportVersion ||
        version->get<long long>() > kNewestReportVersion) {
        r.problem = "a report of another schema version (this certify reads versions " +
                    std::to_string(kOldestReportVersion) + " to " +
                    std::to_string(kNewestReportVersion) + ")";
        return r;
    }
    r.doc = std::move(doc);
    r.html = html_beside(path, r.doc);
    return r;
}

}  // namespace certify
