// The readers of what the kernel and the hardware say during a run: kernel log records (their
// shape, what they tell of and whom they name), smartctl's JSON, the sysfs sensors and counters,
// and how that evidence judges a test and words its why line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "evidence/collector.h"
#include "evidence/kmsg.h"
#include "evidence/sensors.h"
#include "evidence/smart.h"
#include "report.h"
#include "run.h"

using namespace certify;
namespace fs = std::filesystem;

namespace {

// The facility is left at its default, which the classifier has to take for the kernel's own. A
// test that needs another sender sets it afterwards.
KmsgRecord kernel(const std::string& text, uint64_t seq = 7) {
    KmsgRecord r;
    r.seq = seq;
    r.usec = 1000000;
    r.text = text;
    return r;
}

std::string fixture(const std::string& name) {
    // The folder comes from the build as a macro. A file that cannot be opened gives an empty
    // string, so a missing fixture shows up as a report that is not available.
    std::ifstream in(std::string(VELK_FIXTURES_DIR) + "/smartctl/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(KmsgRecord, ParsesTheKernelsShape) {
    auto r = parse_kmsg_record(
        "3,419,1204129733,-;I/O error, dev loop0, sector 0 op 0x0:(READ) flags 0x800\n"
        " SUBSYSTEM=block\n DEVICE=b7:0\n");
    // The fields before the semicolon are priority, sequence number, microseconds and flags. The
    // text ends at the first newline, so the indented SUBSYSTEM and DEVICE lines must not appear
    // in it.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->priority, 3);
    EXPECT_EQ(r->facility, 0);
    EXPECT_EQ(r->seq, 419u);
    EXPECT_EQ(r->usec, 1204129733u);
    EXPECT_EQ(r->text, "I/O error, dev loop0, sector 0 op 0x0:(READ) flags 0x800");
    // A continuation flag and the extra fields newer kernels add after the flags.
    auto c = parse_kmsg_record("12,5,6,c,caller=T1;text");
    ASSERT_TRUE(c);
    // The first number packs two values: 12 is 1 * 8 + 4, so the facility is 1 and the priority 4.
    // In the record above, 3 is below 8 and gives facility 0.
    EXPECT_EQ(c->facility, 1);
    EXPECT_EQ(c->text, "text");
    // Each of these breaks one rule of the shape: a missing semicolon, too few fields, letters
    // where a number belongs, or a sequence number that does not fit 64 bits. The result is then
    // empty, not a record with zeros in it.
    for (const char* bad : {"", "no semicolon", "3,4;missing time", "a,1,2,-;x", "3,1,2x;y",
                            "3,99999999999999999999999,1,-;overflow"})
        EXPECT_FALSE(parse_kmsg_record(bad)) << bad;
}

TEST(KernelRecords, TellWhatAndWhomTheyName) {
    struct Case {
        const char* text;
        KernelKind kind;
        const char* device;
        long long sector;
    } cases[] = {
        {"I/O error, dev sdb, sector 204800 op 0x0:(READ) flags 0x80700 phys_seg 1 prio class 2",
         KernelKind::block_io, "sdb", 204800},
        {"blk_update_request: I/O error, dev sda, sector 4096 op 0x1:(WRITE) flags 0x0",
         KernelKind::block_io, "sda", 4096},
        {"critical medium error, dev sdc, sector 88 op 0x0:(READ) flags 0x0", KernelKind::block_io,
         "sdc", 88},
        {"Buffer I/O error on dev sdb1, logical block 25600, async page read",
         KernelKind::buffer_io, "sdb1", -1},
        {"EXT4-fs error (device loop3): ext4_find_entry:1455: inode #2: comm ls: reading "
         "directory lblock 0",
         KernelKind::filesystem, "loop3", -1},
        {"XFS (sdd1): metadata I/O error in \"xfs_imap_to_bp+0x5c/0xa0\" at daddr 0x40",
         KernelKind::filesystem, "sdd1", -1},
        {"ata3.00: exception Emask 0x0 SAct 0x1 SErr 0x0 action 0x0", KernelKind::storage, "ata3",
         -1},
        {"ata3: hard resetting link", KernelKind::storage, "ata3", -1},
        {"sd 2:0:0:0: [sdb] tag#7 FAILED Result: hostbyte=DID_OK driverbyte=DRIVER_OK",
         KernelKind::storage, "sdb", -1},
        {"sd 2:0:0:0: [sdb] tag#3 timing out command, waited 180s", KernelKind::storage, "sdb", -1},
        {"nvme nvme0: I/O 123 QID 4 timeout, aborting", KernelKind::nvme, "nvme0", -1},
        {"nvme nvme1: controller is down; will reset: CSTS=0xffffffff", KernelKind::nvme, "nvme1",
         -1},
        {"nvme0n1: I/O Cmd(0x2) @ LBA 0, 8 blocks, I/O Error (sct 0x2 / sc 0x81)", KernelKind::nvme,
         "nvme0n1", -1},
        {"usb 1-1.2: USB disconnect, device number 5", KernelKind::usb_disconnect, "1-1.2", -1},
        {"mce: [Hardware Error]: Machine check events logged", KernelKind::machine_check, "", -1},
        {"CPU3: Core temperature above threshold, cpu clock throttled (total events = 11)",
         KernelKind::thermal, "CPU3", -1},
        {"e1000e 0000:00:19.0 eth0: NIC Link is Down", KernelKind::link_down, "eth0", -1},
        {"r8169 0000:02:00.0 enp2s0: Link is Down", KernelKind::link_down, "enp2s0", -1},
        {"igb 0000:01:00.0 eno1: igb: eno1 NIC Link is Down", KernelKind::link_down, "eno1", -1},
    };
    // The device is reduced to the name a test can be matched by: ata3.00 gives ata3, and the sd
    // records give the name in brackets, not the SCSI address. A sector of -1 means that none was
    // taken; the logical block of a buffer error counts in other units and is not passed off as
    // one.
    for (const auto& c : cases) {
        auto e = classify_kernel_record(kernel(c.text));
        ASSERT_TRUE(e) << c.text;
        EXPECT_EQ(e->kind, c.kind) << c.text;
        EXPECT_EQ(e->device, c.device) << c.text;
        EXPECT_EQ(e->sector, c.sector) << c.text;
        EXPECT_EQ(e->seq, 7u);
        EXPECT_EQ(e->text, c.text);
    }
    // Everyday records of a healthy machine tell of nothing.
    for (const char* healthy :
         {"EXT4-fs (loop6): mounted filesystem c308e823 r/w without journal. Quota mode: none.",
          "EXT4-fs (loop6): unmounting filesystem c308e823.",
          "loop0: detected capacity change from 0 to 131072",
          "sd 0:0:0:0: [sda] Attached SCSI disk", "ata1: SATA link up 6.0 Gbps (SStatus 133)",
          "usb 1-1: new high-speed USB device number 5 using xhci_hcd",
          "e1000e 0000:00:19.0 eth0: NIC Link is Up 1000 Mbps Full Duplex",
          "IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready",
          "nvme nvme0: 8/0/0 default/read/poll queues"})
        EXPECT_FALSE(classify_kernel_record(kernel(healthy))) << healthy;
    // A program writing into the kernel's log gets the user facility: never evidence.
    KmsgRecord forged = kernel("I/O error, dev sdb, sector 1 op 0x0:(READ)");
    // The text alone would be classified as a block I/O error, so only the facility can make the
    // difference here.
    forged.facility = 1;
    EXPECT_FALSE(classify_kernel_record(forged));
}

TEST(KernelRecords, OutOfMemoryKillsNameTheProcessAndItsMemory) {
    // The same facts have to come out of the machine-wide form and the cgroup form, whose
    // beginnings differ.
    for (const char* text :
         {"Out of memory: Killed process 1080 (memory) total-vm:10488692kB, "
          "anon-rss:10695000kB, file-rss:400kB, shmem-rss:75kB, UID:0 pgtables:20560kB "
          "oom_score_adj:0",
          "Memory cgroup out of memory: Killed process 1080 (memory) total-vm:10488692kB, "
          "anon-rss:10695000kB, file-rss:400kB, shmem-rss:75kB, UID:0"}) {
        auto e = classify_kernel_record(kernel(text));
        ASSERT_TRUE(e) << text;
        EXPECT_EQ(e->kind, KernelKind::oom_kill);
        EXPECT_EQ(e->pid, 1080);
        EXPECT_EQ(e->process, "memory");
        // Resident memory is the sum of the three rss parts: 10695000 + 400 + 75 = 10695475 kB.
        // The total-vm figure is address space and does not enter it.
        EXPECT_EQ(e->resident_kb, 10695475u);
        // A kill for lack of memory is evidence about the run, but it does not count as a hardware
        // error.
        EXPECT_FALSE(e->hardware_error());
    }
    // The reaper's later record repeats the kill; only the kill itself counts.
    EXPECT_FALSE(classify_kernel_record(
        kernel("oom_reaper: reaped process 1080 (memory), now anon-rss:0kB, file-rss:0kB")));
}

TEST(KernelRecords, BelongToTheTestTheyName) {
    TestScope disk;
    disk.test = "disk";
    // Disks, partitions and ports are matched as whole names. With sdb in the set, sdba belongs to
    // someone else, and the port 1-1.2 does not take in the hub 1-1 above it.
    disk.disks = {"sdb"};
    disk.partitions = {"sdb1"};
    disk.ports = {"ata3", "1-1.2"};
    TestScope memory;
    memory.test = "memory";
    memory.group = 500;
    // A process the test started counts as well as its first one: the kill of 501 belongs to the
    // memory test, while 502 is in no scope.
    memory.pids = {500, 501};
    TestScope network;
    network.interfaces = {"eth0"};
    struct Case {
        const char* text;
        const TestScope* owner;
    } cases[] = {
        {"I/O error, dev sdb, sector 8 op 0x0:(READ)", &disk},
        {"I/O error, dev loop3, sector 8 op 0x0:(READ)", nullptr},  // someone else's device
        {"I/O error, dev sdba, sector 8 op 0x0:(READ)", nullptr},
        {"Buffer I/O error on dev sdb1, logical block 2", &disk},
        {"EXT4-fs error (device sdb1): ext4_lookup:1855: inode #2: comm disk", &disk},
        {"ata3.00: failed command: READ FPDMA QUEUED", &disk},
        {"ata4.00: failed command: READ FPDMA QUEUED", nullptr},
        {"usb 1-1.2: USB disconnect, device number 5", &disk},
        {"usb 1-1: USB disconnect, device number 4", nullptr},  // the hub above, not the stick
        {"Out of memory: Killed process 501 (memory) anon-rss:4kB", &memory},
        {"Out of memory: Killed process 502 (chromium) anon-rss:4kB", nullptr},
        {"e1000e 0000:00:19.0 eth0: NIC Link is Down", &network},
        {"e1000e 0000:00:19.0 eth1: NIC Link is Down", nullptr},
        {"mce: [Hardware Error]: Machine check events logged", nullptr},
    };
    for (const auto& c : cases) {
        auto e = classify_kernel_record(kernel(c.text));
        ASSERT_TRUE(e) << c.text;
        // Each record is put to all three scopes, so a case with an owner also proves that the
        // other two do not claim it, and a case without one proves that nobody does.
        for (const TestScope* s : {&disk, &memory, &network})
            EXPECT_EQ(s->owns(*e), s == c.owner) << c.text << " / " << s->test;
    }
}

TEST(Evidence, FailsTheTestAndTellsWhy) {
    Plan plan;
    TestRecord disk;
    disk.name = "disk";
    disk.started = true;
    // The test itself ended normally and without errors, so only the kernel's records can turn the
    // verdict into a failure.
    disk.stop_kind = "normally";
    disk.stop_errors = 0;
    // The sectors run from 204800 in steps of two, so the last record made here is at 204800 + 126
    // = 204926.
    for (int i = 0; i < 64; i++) {
        auto e = classify_kernel_record(kernel("I/O error, dev sdb, sector " +
                                               std::to_string(204800 + 2 * (i % 64)) +
                                               " op 0x0:(READ) flags 0x0"));
        disk.evidence.kernel.push_back(*e);
    }
    // The field is changed to 204927 while the record's text still says 204926. The range in the
    // why line must therefore come from the parsed field.
    disk.evidence.kernel.back().sector = 204927;
    disk.judge();
    EXPECT_EQ(disk.verdict, "FAIL");
    EXPECT_EQ(why_line(disk, plan),
              "disk: FAIL: the kernel reported 64 I/O errors on sdb (sectors 204800-204927)");

    // Killed by the out-of-memory killer: that is how it ended, told once.
    TestRecord memory;
    memory.name = "memory";
    memory.started = true;
    memory.pid = 1080;
    // Signal 9 alone would only say that the process was killed. The record naming the same pid,
    // 1080, is what lets the why line give the out-of-memory killer as the cause.
    memory.term_signal = 9;
    auto oom = classify_kernel_record(kernel(
        "Out of memory: Killed process 1080 (memory) total-vm:1kB, anon-rss:10695475kB, UID:0"));
    // The classifier sees only the record, so the seconds since the start are filled in here. The
    // line words them as 47 s, and the resident 10695475 kB as 10.2 GiB, dividing by 1048576.
    oom->elapsed = 47;
    memory.evidence.kernel.push_back(*oom);
    memory.judge();
    EXPECT_EQ(why_line(memory, plan),
              "memory: FAIL: killed by the kernel's out-of-memory killer at 47 s (10.2 GiB "
              "resident)");

    // A disk's grown defects and uncorrected memory errors fail; thermal records and corrected
    // memory errors do not.
    TestRecord cpu;
    cpu.name = "cpu";
    cpu.started = true;
    cpu.stop_kind = "normally";
    cpu.stop_errors = 0;
    cpu.evidence.kernel.push_back(*classify_kernel_record(
        kernel("CPU3: Core temperature above threshold, cpu clock throttled (total events = 1)")));
    cpu.evidence.corrected_memory = 3;
    cpu.judge();
    EXPECT_EQ(cpu.verdict, "PASS");
    cpu.evidence.health_failures = {"sdb: reallocated sectors grew from 0 to 2 during the run"};
    // judge() is called again on a record that has already passed, and must work out the verdict
    // anew from the evidence now present.
    cpu.judge();
    EXPECT_EQ(why_line(cpu, plan),
              "cpu: FAIL: sdb: reallocated sectors grew from 0 to 2 during the run");
    // The earlier finding is removed first, so that the uncorrected errors alone have to bring
    // about the failure.
    cpu.evidence.health_failures.clear();
    cpu.evidence.uncorrected_memory = 2;
    cpu.judge();
    EXPECT_EQ(cpu.verdict, "FAIL");
}

TEST(Smartctl, ReadsSataAndNvmeDocuments) {
    // The second argument is the exit status smartctl ended with, handed over beside its output.
    SmartReport before = parse_smartctl_json(fixture("sata-before.json"), 0);
    ASSERT_TRUE(before.available) << before.reason;
    EXPECT_EQ(before.protocol, "ATA");
    EXPECT_EQ(before.model, "EXAMPLE SSD 870 1TB");
    EXPECT_EQ(before.serial, "EX0A1B2C3D");
    EXPECT_EQ(before.firmware, "FW1.2A");
    EXPECT_EQ(before.passed, true);
    EXPECT_EQ(before.temperature, 34);
    EXPECT_EQ(before.reallocated, 0);
    EXPECT_EQ(before.pending, 0);
    EXPECT_EQ(before.crc_errors, 0);
    // The ATA report carries no count of media errors, so the field tests false and the text below
    // leaves it out. The NVMe report is the other way round, with no reallocated sectors.
    EXPECT_FALSE(before.media_errors);
    EXPECT_EQ(smart_text(before),
              "EXAMPLE SSD 870 1TB (EX0A1B2C3D, firmware FW1.2A): PASSED, 34 C, reallocated 0, "
              "pending 0, CRC errors 0");

    // The two reports are the same drive before and after the run. Failures come from what grew
    // between them, so defects a drive already had do not count against the test.
    DiskHealth sata{
        "sdb", "/dev/sdb", {"disk"}, before, parse_smartctl_json(fixture("sata-after.json"), 0)};
    EXPECT_EQ(sata.failures(),
              (std::vector<std::string>{"sdb: reallocated sectors grew from 0 to 2 during the run",
                                        "sdb: pending sectors grew from 0 to 1 during the run"}));
    // CRC errors point to the cable or connector and not to the drive's surface, so their growth
    // from 0 to 3 warns but does not fail.
    EXPECT_EQ(sata.warnings(),
              std::vector<std::string>{
                  "sdb: CRC errors (the cable or the connector) grew from 0 to 3 during the run"});

    SmartReport nvme = parse_smartctl_json(fixture("nvme.json"), 0);
    EXPECT_EQ(nvme.protocol, "NVMe");
    EXPECT_EQ(nvme.media_errors, 0);
    EXPECT_EQ(nvme.percentage_used, 3);
    EXPECT_EQ(nvme.temperature, 38);
    EXPECT_FALSE(nvme.reallocated);
    // Status 8 is the bit smartctl sets when the drive says it is failing. The document is
    // complete all the same, so a status other than 0 must not make the report unavailable.
    DiskHealth failing{
        "nvme0n1", "/dev/nvme0n1", {}, nvme, parse_smartctl_json(fixture("nvme-failing.json"), 8)};
    EXPECT_EQ(failing.failures(),
              (std::vector<std::string>{"nvme0n1: the drive's health verdict is FAILED",
                                        "nvme0n1: media errors grew from 0 to 17 during the run"}));
    // Wear of 97% is a warning even though it is a level and not a growth; the 3% of the first
    // report gives no line.
    EXPECT_EQ(failing.warnings(),
              std::vector<std::string>{"nvme0n1: 97% of the drive's rated wear is used"});
}

TEST(Smartctl, SaysWhyThereIsNoHealth) {
    struct Case {
        std::string text;
        int status;
        const char* reason;
    } cases[] = {
        {fixture("virtual.json"), 1, "/dev/vdb: Unable to detect device type"},
        {"{\"smartctl\": {\"exit_status\": 2}}", 2,
         "smartctl ended with status 2 and no SMART data"},
        {"not json", 1, "smartctl gave no JSON document (status 1)"},
        {"[1, 2]", 0, "smartctl gave no JSON document (status 0)"},
        // Members of the wrong type are no data.
        {"{\"smartctl\": {}, \"smart_status\": {\"passed\": \"yes\"}, \"model_name\": 5}", 0,
         "smartctl ended with status 0 and no SMART data"},
    };
    // The reason is the most exact one to be had: smartctl's own message, else the status when
    // there was a JSON object without SMART data, else that there was no document. The list [1, 2]
    // is valid JSON but no object, so it counts as no document.
    for (const auto& c : cases) {
        SmartReport r = parse_smartctl_json(c.text, c.status);
        EXPECT_FALSE(r.available) << c.text;
        EXPECT_EQ(r.reason, c.reason) << c.text;
        EXPECT_EQ(smart_text(r), std::string("not available (") + c.reason + ")");
    }
    // An empty program path means that smartctl was not found, which is reported as a reason like
    // the others and not as an error of its own.
    EXPECT_EQ(smart_report("", "/dev/sda").reason, "smartctl is not installed");
}

TEST(Sensors, ReadTheKernelsTrees) {
    fs::path root = fs::temp_directory_path() / ("evidence_sensors_" + std::to_string(getpid()));
    // The process number keeps runs side by side apart; a folder left by an earlier run with the
    // same number is cleared first, since stale files would enter the sums.
    fs::remove_all(root);
    auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    put("sys/class/hwmon/hwmon0/name", "coretemp\n");
    // The kernel gives thousandths of a degree, so 71000 is read as 71.0 C.
    put("sys/class/hwmon/hwmon0/temp1_input", "71000\n");
    put("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
    // This input has no label file, so its reading is named after the input itself: coretemp
    // temp2.
    put("sys/class/hwmon/hwmon0/temp2_input", "65500\n");
    put("sys/class/hwmon/hwmon10/name", "nvme\n");
    put("sys/class/hwmon/hwmon10/temp1_input", "-273150\n");  // an absent probe
    put("sys/class/hwmon/hwmon2/name", "acpitz\n");
    put("sys/class/hwmon/hwmon2/temp1_input", "27800\n");
    put("sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
    put("sys/class/thermal/thermal_zone0/temp", "72000\n");
    put("sys/devices/system/cpu/cpu0/thermal_throttle/core_throttle_count", "4\n");
    put("sys/devices/system/cpu/cpu0/thermal_throttle/package_throttle_count", "1\n");
    put("sys/devices/system/cpu/cpu1/thermal_throttle/core_throttle_count", "2\n");
    // The name begins with cpu but no number follows, so it is no processor. Counting it would
    // make the core sum 106 instead of 6.
    put("sys/devices/system/cpu/cpufreq/thermal_throttle/core_throttle_count", "100\n");
    put("sys/devices/system/edac/mc/mc0/ce_count", "5\n");
    put("sys/devices/system/edac/mc/mc0/ue_count", "0\n");
    put("sys/devices/system/edac/mc/mc1/ce_count", "1\n");
    put("sys/devices/system/edac/mc/mc1/ue_count", "2\n");

    auto temps = read_temperatures(root.string());
    // The hwmon readings come first and the thermal zones after them. The probe at -273150, which
    // is -273.15 C, is left out altogether.
    EXPECT_EQ(temps,
              (std::vector<std::pair<std::string, double>>{{"coretemp Package id 0", 71.0},
                                                           {"coretemp temp2", 65.5},
                                                           {"acpitz temp1", 27.8},
                                                           {"thermal_zone0 x86_pkg_temp", 72.0}}));
    auto throttle = read_throttle(root.string());
    ASSERT_TRUE(throttle);
    // The counts are summed over the processors: 4 + 2 for the cores, and 1 for the package, as
    // cpu1 has no package file here.
    EXPECT_EQ(throttle->core, 6u);
    EXPECT_EQ(throttle->package, 1u);
    EdacCounts edac = read_edac(root.string());
    EXPECT_TRUE(edac.available);
    // The memory controllers are summed too: 5 + 1 corrected and 0 + 2 uncorrected errors.
    EXPECT_EQ(edac.corrected, 6u);
    EXPECT_EQ(edac.uncorrected, 2u);

    fs::path empty = root / "empty";
    fs::create_directories(empty);
    // A machine without these files must be told apart from one whose counts are zero: the readers
    // say that there is nothing to read and do not return zeros.
    EXPECT_TRUE(read_temperatures(empty.string()).empty());
    EXPECT_FALSE(read_throttle(empty.string()));
    EXPECT_FALSE(read_edac(empty.string()).available);
    fs::remove_all(root);
}

TEST(Evidence, AnUnreadableKernelLogIsSaidSo) {
    KmsgReader reader;
    EXPECT_FALSE(reader.open("/nonexistent/kmsg"));
    EXPECT_EQ(reader.problem(), "cannot read /nonexistent/kmsg: No such file or directory");
    // Reading after a failed open gives no records, so a caller need not check again before asking
    // for new ones.
    EXPECT_TRUE(reader.read_new().empty());
    RunResult run;
    run.evidence.kmsg_problem = reader.problem();
    // The problem has to reach both the summary and the JSON document. Otherwise a log that nobody
    // read would look like a log with nothing in it.
    std::string summary = summary_table(run);
    EXPECT_NE(summary.find("\nKernel and hardware\n  kernel log: not read: cannot read "
                           "/nonexistent/kmsg: No such file or directory\n"),
              std::string::npos)
        << summary;
    auto doc = run_document(run);
    EXPECT_EQ(doc["kernel_and_hardware"]["kernel_log"]["read"], false);
    EXPECT_EQ(doc["kernel_and_hardware"]["kernel_log"]["problem"],
              "cannot read /nonexistent/kmsg: No such file or directory");
}

TEST(MachineIdentity, ReadsBiosBoardInterfacesAndDiskDetails) {
    fs::path root = fs::temp_directory_path() / ("evidence_machine_" + std::to_string(getpid()));
    fs::remove_all(root);
    auto put = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    auto link = [&](const std::string& rel, const std::string& target) {
        // The parameters are in the order place, target, while create_directory_symlink takes the
        // target first. The targets passed below begin with root, so they resolve wherever the
        // link lies.
        fs::create_directories((root / rel).parent_path());
        fs::create_directory_symlink(target, root / rel);
    };
    put("sys/class/dmi/id/bios_vendor", "Example BIOS Inc.\n");
    put("sys/class/dmi/id/bios_version", "1.42\n");
    put("sys/class/dmi/id/bios_date", "03/14/2026\n");
    put("sys/class/dmi/id/board_vendor", "Example Boards\n");
    put("sys/class/dmi/id/board_name", "XB-900\n");
    std::string nic = "sys/devices/pci0000:00/0000:00:19.0";
    put(nic + "/net/eth0/address", "52:54:00:12:34:56\n");
    // The empty file is there only so that put() makes the driver's folder, which the next link
    // points to.
    put("sys/bus/pci/drivers/e1000e/.keep", "");
    // The driver has no file of its own to be read from: its name, e1000e, is the last part of
    // this link's target.
    link(nic + "/driver", root / "sys/bus/pci/drivers/e1000e");
    link(nic + "/net/eth0/device", root / nic);
    link("sys/class/net/eth0", root / nic / "net/eth0");
    // The loopback gets an address but no device link, and that is what keeps it out of the list
    // of interfaces.
    put("sys/devices/virtual/net/lo/address", "00:00:00:00:00:00\n");
    link("sys/class/net/lo", root / "sys/devices/virtual/net/lo");
    std::string ata = "sys/devices/pci0000:00/0000:00:1f.2/ata3/host2/target2:0:0/2:0:0:0";
    put(ata + "/model", "EXAMPLE SSD 870\n");
    put(ata + "/vendor", "ATA     \n");
    // This revision differs from the ID_REVISION written to udev below, so the firmware found
    // shows which of the two sources comes first.
    put(ata + "/rev", "1B6Q\n");
    put(ata + "/block/sdb/dev", "8:16\n");
    put(ata + "/block/sdb/size", "1953525168\n");
    link(ata + "/block/sdb/device", root / ata);
    link("sys/block/sdb", root / ata / "block/sdb");
    // The entry's name has to carry the same number as the dev file above, 8:16, because the
    // disk's udev facts are looked up by it.
    put("run/udev/data/b8:16",
        "E:ID_BUS=ata\nE:ID_SERIAL_SHORT=EX0A1B2C3D\nE:ID_REVISION=FW1.2A\n");
    std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    put(nvme + "/model", "EXAMPLE NVME 980\n");
    // The blanks at the end are padding, and the serial number is expected without them.
    put(nvme + "/serial", "NV9Z8Y7X6W  \n");
    put(nvme + "/firmware_rev", "3B2QGXA7\n");
    put(nvme + "/nvme0n1/dev", "259:0\n");
    put(nvme + "/nvme0n1/size", "976773168\n");
    // The namespace's device link leads to the controller's folder, which holds the model, serial
    // and firmware. There is no udev entry for 259:0, so these files are the only source.
    link(nvme + "/nvme0n1/device", root / nvme);
    link("sys/block/nvme0n1", root / nvme / "nvme0n1");

    Machine m = read_machine(root.string());
    EXPECT_EQ(m.bios_vendor, "Example BIOS Inc.");
    EXPECT_EQ(m.bios_version, "1.42");
    EXPECT_EQ(m.bios_date, "03/14/2026");
    EXPECT_EQ(m.board_vendor, "Example Boards");
    EXPECT_EQ(m.board_name, "XB-900");
    ASSERT_EQ(m.nics.size(), 1u);  // the loopback has no device behind it
    EXPECT_EQ(m.nics[0].name, "eth0");
    EXPECT_EQ(m.nics[0].mac, "52:54:00:12:34:56");
    EXPECT_EQ(m.nics[0].driver, "e1000e");
    ASSERT_EQ(m.disks.size(), 2u);
    // The checks rely on the order of the list: nvme0n1 comes before sdb, although sdb was created
    // first.
    const Disk& nv = m.disks[0];
    EXPECT_EQ(nv.name, "nvme0n1");
    EXPECT_EQ(nv.serial, "NV9Z8Y7X6W");  // the kernel's, with no udev entry
    EXPECT_EQ(nv.firmware, "3B2QGXA7");
    EXPECT_EQ(nv.transport, "nvme");
    const Disk& sata = m.disks[1];
    EXPECT_EQ(sata.serial, "EX0A1B2C3D");  // the udev database's
    EXPECT_EQ(sata.firmware, "FW1.2A");
    EXPECT_EQ(sata.transport, "ata");
    // A test reading sdb on such a machine: the ATA port a reset names belongs to it too.
    Plan plan;
    plan.tests = {"penstick"};
    DeviceUse use;
    use.test = "penstick";
    // Only the kernel's name of the device is given. The scope's ports have to be found from that
    // disk's path in the tree.
    use.device.facts.name = "sdb";
    plan.devices = {use};
    auto scopes = plan_scopes(plan, root.string());
    ASSERT_EQ(scopes.size(), 1u);
    EXPECT_EQ(scopes[0].disks, std::set<std::string>{"sdb"});
    // The path of sdb runs through the folder ata3, and that part becomes the port. No other
    // folder on the way, such as host2 or the PCI addresses, may be taken for one.
    EXPECT_EQ(scopes[0].ports, std::set<std::string>{"ata3"});
    fs::remove_all(root);
}

TEST(Evidence, TheFleetPageHasAColumnOfKernelAndHealthFindings) {
    RunResult run;
    run.plan.hostname = "bench-7";
    run.evidence.kmsg_read = true;
    TestRecord disk;
    disk.name = "disk";
    for (int i = 0; i < 3; i++)
        disk.evidence.kernel.push_back(*classify_kernel_record(
            kernel("I/O error, dev sdb, sector " + std::to_string(8 * i) + " op 0x0:(READ)")));
    // The thermal record must not add a count to the column: the cell expected below speaks of
    // three block I/O errors and shows heat only as the highest temperature.
    disk.evidence.kernel.push_back(*classify_kernel_record(
        kernel("CPU3: Core temperature above threshold, cpu clock throttled (total events = 1)")));
    disk.judge();
    run.tests = {disk};
    DiskHealth h{"sdb",
                 "/dev/sdb",
                 {"disk"},
                 parse_smartctl_json(fixture("sata-before.json"), 0),
                 parse_smartctl_json(fixture("sata-after.json"), 0)};
    // The same two reports also hold a growth in CRC errors. That is a warning, so the cell lists
    // the reallocated and pending sectors and leaves it out.
    run.evidence.disks = {h};
    // The series holds two readings, 40.0 and 88.5, and only the higher one reaches the page.
    run.evidence.sensors = {{"coretemp Package id 0", {{0, 40.0}, {5, 88.5}}}};
    // The page is built from the run's JSON and not from the object in memory, so the findings
    // have to survive being written and read back. The text is handed over directly, and the path
    // only says where it would lie.
    auto report = read_fleet_report("/out/bench-7/run.json", to_json(run));
    // A report that could not be read would carry a problem and no findings, so the test stops
    // before looking at the page.
    ASSERT_EQ(report.problem, "");
    std::string page = fleet_html({report}, "/out");
    EXPECT_NE(page.find("<th>kernel and health</th>"), std::string::npos);
    // The cell is compared as one piece, which fixes the order too: kernel findings, then the
    // disk's health, then the temperature.
    EXPECT_NE(page.find("<td class=\"evidence\">3 block I/O errors<br>sdb: reallocated sectors "
                        "grew from 0 to 2 during the run<br>sdb: pending sectors grew from 0 to 1 "
                        "during the run<br>max 88.5 C</td>"),
              std::string::npos)
        << page;
}
