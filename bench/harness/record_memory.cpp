// How much memory certify's record of a test takes for a fake stick (256 MiB announced, 64 MiB
// real), fed as certify reads a log: in pieces through the log reader. Two logs of the same
// passes: as a program writes it that dumps every mismatching block (196,608 dumps a pass), and
// as the programs write it now (32 dumps, then one extent and the coverage line). Each case runs
// in a process of its own; its peak resident memory is set beside that of a process that read
// nothing (the anchor). More passes must not take more memory.
//
//     build/bench/bench_record_memory [PASSES]      (default 3)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "badblock.h"
#include "logread.h"
#include "run.h"

using namespace certify;

namespace {

constexpr int kAnnounced = 262144;  // blocks of 1 KiB
constexpr int kWrapped = 196608;    // the blocks that read another place's records

struct Feeder {
    LogReader reader{"penstick"};
    TestRecord record;
    std::string chunk;
    long long bytes = 0;
    Feeder() { record.name = "penstick"; }
    void line(const std::string& text) {
        chunk += "penstick:20: 10:00:20 : " + text + "\n";
        if (chunk.size() > 65536) flush();
    }
    void raw(const std::string& bytes_) {
        chunk += bytes_;
        if (chunk.size() > 65536) flush();
    }
    void flush() {
        bytes += static_cast<long long>(chunk.size());
        for (const auto& l : reader.feed(chunk)) record.feed(l);
        chunk.clear();
    }
    void dump(int block) {
        line("ERROR: Block " + std::to_string(block) + " not match");
        line("here is bad block " + std::to_string(block) + ":");
        raw(pattern_block(0, static_cast<unsigned>(block + kWrapped)));
        line("end of bad block " + std::to_string(block));
    }
};

// Peak resident kilobytes of a child that ran `body`, and the log bytes it read.
template <typename F>
std::pair<long, long long> in_child(F body) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long long bytes = body();
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        long long out[2] = {ru.ru_maxrss, bytes};
        if (write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long long got[2] = {0, 0};
    if (read(fds[0], got, sizeof got) != static_cast<ssize_t>(sizeof got)) std::exit(1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return {static_cast<long>(got[0]), got[1]};
}

long long feed_passes(int passes, bool every_block) {
    Feeder f;
    f.line("Starting penstick test for duration: 1 hr");
    for (int p = 1; p <= passes; p++) {
        f.line("Iteration " + std::to_string(p) + ": Starting");
        int dumped = every_block ? kWrapped : 32;
        for (int b = 0; b < dumped; b++) f.dump(b);
        if (!every_block)
            f.line("ERROR: blocks 32-" + std::to_string(kWrapped - 1) + " not match (" +
                   std::to_string(kWrapped - 32) + " blocks)");
        f.line("pass verified " + std::to_string(kAnnounced) + " of " + std::to_string(kAnnounced) +
               " blocks: " + std::to_string(kAnnounced - kWrapped) + " good, 0 unreadable, " +
               std::to_string(kWrapped) + " not matching, 0 not read; ended by end of medium");
        f.line("Iteration " + std::to_string(p) + ": Complete");
    }
    f.flush();
    for (const auto& l : f.reader.finish()) f.record.feed(l);
    f.record.finish();
    f.record.judge();
    if (why_line(f.record, Plan{}).empty()) std::exit(2);  // the record was read to its end
    return f.bytes;
}

}  // namespace

int main(int argc, char** argv) {
    int passes = argc > 1 ? std::atoi(argv[1]) : 3;
    if (passes < 1) passes = 1;
    auto anchor = in_child([] { return 0LL; });
    std::printf("%-34s %12s %12s %10s\n", "log", "log MiB", "record MiB", "x anchor");
    for (bool every : {true, false}) {
        auto [kb, bytes] = in_child([&] { return feed_passes(passes, every); });
        double grown = (kb - anchor.first) / 1024.0;
        std::printf("%-34s %12.1f %12.1f %10.2f\n",
                    every ? "every block dumped" : "32 dumps, then extents", bytes / 1048576.0,
                    grown, static_cast<double>(kb) / anchor.first);
    }
    std::printf("(%d passes of a 256 MiB stick holding 64 MiB; anchor: %.1f MiB resident)\n",
                passes, anchor.first / 1024.0);
    return 0;
}
