// The devices and tools of a plan: which device each test reads or writes (named, or the one
// discovery found), what graphics needs, and the person's confirmation and the identity checks
// before anything is written (cli.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "clean_text.h"
#include "cli.h"
#include "common.h"
#include "paths.h"
#include "report.h"

namespace fs = std::filesystem;

namespace certify {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The tests that take a device: the option naming it, what discovery offers, whether it is
// written (and as what kind of device, check_write_target).
struct DeviceKind {
    const char* test;
    const char* option;
    std::string Options::*value;  // the option's value: a path or "auto"
    const char* what;             // "optical drive"
    // A member function of Discovered, called as (m.*kind.found)(), so one loop can serve all the
    // kinds.
    std::vector<const BlockDevice*> (Discovered::*found)() const;
    const char* writes_as;  // nullptr: only read
};

// Only the floppy row has a writes_as, so it is the only one for which plan_devices runs
// check_write_target.
const DeviceKind device_kinds[] = {
    {"cdrom", "--cdrom", &Options::cdrom, "optical drive", &Discovered::optical, nullptr},
    {"floppy", "--floppy", &Options::floppy, "floppy drive", &Discovered::floppies, "floppy"},
    {"penstick", "--usbdevice", &Options::usbdevice, "USB disk", &Discovered::usb_sticks, nullptr},
};

// Each device gets its own line; one that identify refuses stays in the list with the reason, so
// the person sees every candidate.
std::string listing(const std::vector<const BlockDevice*>& list, const Discovered& m) {
    std::string out;
    for (const BlockDevice* d : list) {
        Identity id;
        std::string why;
        out += "\n  " + (identify(d->node, m, id, why) ? identity_text(id)
                                                       : clean_text(d->node) + ": " + why);
    }
    return out;
}

// The device `wanted` names ("auto": the one of its kind found); false when "auto" found none.
bool choose_device(const std::string& wanted, const DeviceKind& kind, const Discovered& m,
                   Identity& out) {
    std::string path = wanted;
    if (wanted == "auto") {
        auto found = (m.*kind.found)();
        if (found.empty()) return false;
        // Two or more are never guessed between: the person gets the list and the option to name
        // one with. Taking found.front() below counts on setup_error not returning.
        if (found.size() > 1)
            setup_error(std::string("more than one ") + kind.what + " found; name one with " +
                        kind.option + ":" + listing(found, m));
        path = found.front()->node;
    }
    std::string why;
    if (!identify(path, m, out, why)) setup_error(std::string(kind.option) + ": " + why);
    return true;
}

// The folder of the x11perf found on PATH, resolved into `binpath` when no other user can put a
// program there (as --binpath must be); else why it is not used.
std::string path_folder(const std::string& x11perf, std::string& binpath) {
    // The folder is checked rather than the file, since whoever can write the folder could swap
    // the x11perf inside.
    FolderCheck check = check_folder(fs::path(x11perf).parent_path().string(), Owner::or_root);
    if (check.refusal.empty()) {
        binpath = check.resolved;
        return "";
    }
    return "graphics would run " + clean_text(x11perf) + " found on PATH, but " +
           clean_text(check.refusal) +
           (check.untrusted ? ": another user could put an x11perf there for it to run as you"
                            : "") +
           "; name x11perf's folder with --binpath";
}

// For the floppy's two paths this gives "/dev/rfd0135ds18 and /dev/fd0135ds18"; one path stands
// alone and an empty list gives "".
std::string fixed_text(const std::vector<std::string>& fixed) {
    std::string out;
    for (const auto& f : fixed) out += (out.empty() ? "" : " and ") + f;
    return out;
}

}  // namespace

// Goes through the table in its order and adds one DeviceUse for each planned test whose device
// was found. Problems go to setup_error; only a device missing under "auto" becomes a note in the
// returned list.
std::vector<std::string> plan_devices(const Options& opt, const Discovered& m, Plan& plan) {
    std::vector<std::string> notes;
    for (const DeviceKind& kind : device_kinds) {
        if (!contains(plan.tests, kind.test)) continue;
        DeviceUse use;
        use.test = kind.test;
        use.writes = kind.writes_as != nullptr;
        std::vector<std::string> fixed = fixed_paths(kind.test);
        if (!choose_device(opt.*kind.value, kind, m, use.device)) {
            // The test stays in plan.tests without a DeviceUse, so nothing is mapped or rechecked
            // for it and the program is left with its own fixed path.
            notes.push_back(std::string("certify: no ") + kind.what + " found; " + kind.test +
                            " looks at its own " + fixed_text(fixed));
            continue;
        }
        // A block device is bound at the fixed paths for every kind. An image file is too for
        // cdrom and floppy; for penstick use.fixed stays empty, so no root is needed.
        if (use.device.block || kind.test != std::string("penstick")) use.fixed = fixed;
        // An image penstick opens itself: by its resolved path, which no other user can change.
        if (kind.test == std::string("penstick"))
            plan.usbdevice = use.fixed.empty() ? use.device.resolved : use.fixed.front();
        if (use.writes) check_write_target(use, kind.writes_as, opt.force);
        // A private mount namespace needs root; asking here stops the run while planning instead
        // of in the forked child.
        if (!use.fixed.empty() && geteuid() != 0)
            setup_error(kind.test + std::string(" reads ") + use.device.path + " through " +
                        fixed_text(use.fixed) + " in a private mount namespace, which needs root");
        plan.devices.push_back(std::move(use));
    }
    if (auto err = check_plan_values(plan); !err.empty()) setup_error(err);
    return notes;
}

// Only graphics needs tools. Whatever stands in its way is gathered as one text in refusal, and
// the end decides once whether that stops the run or only drops the test.
std::vector<std::string> plan_tools(const Options& opt, const Discovered& m, Plan& plan) {
    std::vector<std::string> notes;
    auto at = std::find(plan.tests.begin(), plan.tests.end(), "graphics");
    if (at == plan.tests.end()) return notes;
    std::string refusal;
    if (!m.display_answers) {
        refusal = "graphics needs an X display: set DISPLAY or start Xvfb";
    } else if (plan.binpath.empty()) {
        // An empty binpath means no folder is set yet, so the x11perf from PATH is tried;
        // path_folder fills plan.binpath on success and returns empty text.
        if (m.x11perf.empty())
            refusal =
                "graphics needs x11perf: none on PATH; install it or name its folder with "
                "--binpath";
        else
            refusal = path_folder(m.x11perf, plan.binpath);
    } else if (access((plan.binpath + "/x11perf").c_str(), X_OK) != 0) {
        refusal = "--binpath " + plan.binpath + " holds no x11perf that can be run";
    }
    if (refusal.empty()) return notes;
    // A person who named tests gets an error instead of a plan with one missing. When none were
    // named, graphics is dropped and a note tells why.
    if (!opt.tests.empty()) setup_error(refusal);
    plan.tests.erase(at);
    notes.push_back("certify: " + refusal + "; graphics left out");
    return notes;
}

void check_write_target(const DeviceUse& use, const char* kind, bool force) {
    const Identity& id = use.device;
    // Being in use is tested before force is looked at, so --force cannot get past a mount or a
    // holder.
    if (!id.mounted.empty())
        setup_error(use.test + " would write " + clean_text(id.path) + ", which is in use (" +
                    id.mounted + "); nothing was written");
    // An image file has no hardware kind to compare, so only the in-use test applies to it.
    if (!id.block || force) return;
    const BlockDevice& d = id.facts;
    // Any kind other than "usb" or "floppy" is taken as optical, here and in the text below; a new
    // writes_as value needs its own case in both.
    bool fits = std::string(kind) == "usb"      ? d.usb_stick()
                : std::string(kind) == "floppy" ? d.floppy
                                                : d.optical;
    const char* what = std::string(kind) == "usb"      ? "a removable USB disk"
                       : std::string(kind) == "floppy" ? "a floppy drive"
                                                       : "an optical drive";
    if (!fits)
        setup_error(use.test + " would write " + clean_text(id.path) + ", which is not " + what +
                    ":\n  " + identity_text(id) + "\ncertify writes it only with --force");
}

// Asks once for each device written and returns only when all are agreed to; the first refusal
// goes to setup_error.
void confirm_writes(const std::vector<DeviceUse>& uses, bool yes) {
    for (const auto& use : uses) {
        if (!use.writes) continue;
        std::printf("certify: %s will overwrite every block of\n  %s\n", use.test.c_str(),
                    identity_text(use.device).c_str());
        if (!use.fixed.empty())
            std::printf("  at %s in its own namespace\n", fixed_text(use.fixed).c_str());
        // With --yes only the question is skipped; what will be overwritten is still printed.
        if (yes) continue;
        if (!isatty(STDIN_FILENO))
            setup_error(use.test + " would overwrite " + clean_text(use.device.path) +
                        "; certify asks first on a terminal, or give --yes");
        std::printf("certify: type yes to write it: ");
        // The prompt has no line end, so without the flush it could stay in the buffer while fgets
        // waits.
        std::fflush(stdout);
        char answer[64] = "";
        if (std::fgets(answer, sizeof answer, stdin) == nullptr) answer[0] = '\0';
        // Cuts the line end, so "yes\r\n" becomes "yes". The match is exact: "y", "YES" or the
        // empty answer left by end of input all refuse.
        answer[std::strcspn(answer, "\r\n")] = '\0';
        if (std::strcmp(answer, "yes") != 0) setup_error("not confirmed; nothing was written");
    }
    std::fflush(stdout);
}

// Time passes while the person answers, so the devices to be written are looked up again in a
// fresh discovery; a plan that only reads skips the work.
void recheck_devices(const std::vector<DeviceUse>& uses) {
    bool any = std::any_of(uses.begin(), uses.end(), [](const DeviceUse& u) { return u.writes; });
    if (!any) return;
    Discovered now = discover();
    for (const auto& use : uses) {
        if (!use.writes) continue;
        Identity id;
        std::string why;
        // The path is followed anew, not the resolved one, so a link that points elsewhere by now
        // shows up in identity_change.
        if (!identify(use.device.path, now, id, why))
            setup_error(use.test + ": " + why + "; nothing was written");
        std::string change = identity_change(use.device, id);
        if (!change.empty())
            setup_error(clean_text(use.device.path) +
                        " now names another device than the one confirmed (" + change +
                        "); nothing was written");
        if (!id.mounted.empty())
            setup_error(clean_text(use.device.path) + " is in use now (" + id.mounted +
                        "); nothing was written");
    }
}

std::string device_line(const DeviceUse& use) {
    std::string text =
        "certify: " + use.test + (use.writes ? " writes " : " reads ") + identity_text(use.device);
    if (!use.fixed.empty()) text += "\n  at " + fixed_text(use.fixed) + " in its own namespace";
    return text;
}

std::string plan_text(const Plan& plan, const std::string& where, const std::string& config_title,
                      const std::string& config, const std::vector<std::string>& notes) {
    std::string out = "certify plan (nothing is started)\n";
    std::string tests;
    for (const auto& t : plan.tests) tests += " " + t;
    out += "tests:" + (tests.empty() ? std::string(" none") : tests) + "\n";
    out += "run time: " + plan.time_label + ", mode " + plan.mode + ", error maximum " +
           std::to_string(plan.errormax) + "\n";
    out += where + "\n" + config_title + ":\n";
    for (std::string line : lines_of(config)) {
        // A line that starts with this key is replaced by its state, such as "config:ftppass:
        // (set, from FILE)", so the password in it is not printed.
        if (line.rfind("config:ftppass:", 0) == 0)
            line = std::string("config:ftppass: (") + (plan.password.empty() ? "unset" : "set") +
                   (plan.password_file.empty() ? "" : ", from " + plan.password_file) + ")";
        out += "  " + clean_text(line) + "\n";
    }
    for (const char* section : {"reads", "writes"}) {
        out += std::string("devices it ") + section + ":\n";
        bool any = false;
        for (const auto& use : plan.devices) {
            if (use.writes != (section == std::string("writes"))) continue;
            out += "  " + use.test + ": " + identity_text(use.device);
            if (!use.fixed.empty())
                out += "\n    at " + fixed_text(use.fixed) + " in its own namespace";
            out += "\n";
            any = true;
        }
        if (!any) out += "  none\n";
    }
    for (const auto& n : notes) out += n + "\n";
    return out;
}

}  // namespace certify
