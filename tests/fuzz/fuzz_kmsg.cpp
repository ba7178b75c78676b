// The kernel log reader on any bytes, as one read of /dev/kmsg hands them out: a record parses
// or is refused without a crash, and a recognised one holds together: its text is the record's
// message, a sector is never below -1, a resident size never beyond what the record could say,
// and a test owns it only by what it names.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "evidence/collector.h"
#include "evidence/kmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto record = certify::parse_kmsg_record(raw);
    if (!record) return 0;
    if (record->priority < 0 || record->priority > 7) abort();
    if (record->text.find('\n') != std::string::npos) abort();
    auto e = certify::classify_kernel_record(*record);
    if (!e) return 0;
    if (record->facility != 0) abort();  // only the kernel's own records are evidence
    if (e->text != record->text || e->seq != record->seq) abort();
    if (e->sector < -1 || e->pid < 0) abort();
    if (e->resident_kb >= 3 * (1ULL << 50)) abort();
    if (e->device.size() > e->text.size()) abort();
    certify::TestScope nobody;
    if (nobody.owns(*e)) abort();
    certify::TestScope named;
    named.disks = named.partitions = named.ports = named.interfaces = {e->device};
    named.pids = {e->pid};
    named.group = e->pid;
    // Machine-wide records belong to no test, whatever it names.
    bool machine = e->kind == certify::KernelKind::machine_check ||
                   e->kind == certify::KernelKind::edac || e->kind == certify::KernelKind::thermal;
    if (machine && named.owns(*e)) abort();
    (void)e->hardware_error();
    (void)certify::kernel_kind_name(e->kind);
    return 0;
}
