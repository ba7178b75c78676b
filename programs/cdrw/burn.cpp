// The burn-and-verify test: blanks the rewritable disc in the writer, burns the standard test
// pattern onto it with /usr/bin/cdrecord, reads it back through the drive's device and compares
// every block. Built twice from this one source: cdrw for CD-RW (649,000 blocks) and, with
// VELK_BURN_DVD, dvdrw for DVD-RW (4,500,000 blocks, read back through the large-file path).
//
// A single pass without a test directory: the configuration comes from "res/velk.config", the
// report goes to standard output, and the exit status is 0 after "Format complete" and 1 after
// any failure.
//
// The burner is started with an argument vector, never through a shell, so the configured
// device reaches it as one argument whatever characters it holds. Its output goes into a
// temporary file, "burner.out" created new in a private folder of an unpredictable name
// ("/tmp/cdrw<pid>.XXXXXX", mode 0700, made by mkdtemp), and handed over as a descriptor; the
// file is read back through that descriptor and shown only after a failure. No name another user
// plants in /tmp can stop the burn or be written through.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"
#include "optical_devices.h"

// Everything in which the two programs differ.
#ifdef VELK_BURN_DVD
#define BURN_RUNNER do_dvdrw
#define BURN_BLOCKS 4500000
#define BURN_TMPDIR "/tmp/dvdrw%d.XXXXXX"
#define BURN_BLANKING "Blanking DVD\n"
#define BURN_BURNING "Burning DVD\n"
#define BURN_SUMMING "Summing DVD\n"
#define BURN_READ_ERROR "Read error on DVD, block %d\n"
#define BURN_LARGE 1
#else
#define BURN_RUNNER do_cdrw
#define BURN_BLOCKS 649000
#define BURN_TMPDIR "/tmp/cdrw%d.XXXXXX"
#define BURN_BLANKING "Blanking CD\n"
#define BURN_BURNING "Burning CD\n"
#define BURN_SUMMING "Summing CD\n"
#define BURN_READ_ERROR "Read error on CDROM, block %d\n"
#define BURN_LARGE 0
#endif

const int opt_blocksize = 1024;
const int opt_fileblocks = BURN_BLOCKS;
const int opt_filenum = 0;
int blockspermeg = 0;
int opt_dump = 0;
char opt_filepath[1024];  // the device read back
char opt_device[1024];    // the burner's device option
char opt_tmpfile[1024];   // the burner's output file
char opt_tmpdir[64];      // the private folder that holds it
char buf[1024];           // the burner's output, in pieces
char buf1[1025];          // the expected block, and a spare byte for makeblock's terminator
char buf2[1025];          // the block read, and a spare byte for the terminator of a dump
int burn_pipe = -1;       // the burner's standard input while the pattern is fed
int tmpfd = -1;           // the burner's output file

namespace {

const char kBurner[] = "/usr/bin/cdrecord";

// The disc must read back whole; the first mismatching block ends the verification, unreadable
// blocks are counted and read past.
constexpr VerifyRules verify_rules = {
    .report = VerifyReport::output,
    .short_read = ShortRead::read_error,
    .read_error = BURN_READ_ERROR,
    .read_failure = ReadFailure::read_error_and_reason,
    .unit = VerifyUnit::mb,
};

// Starts the burner with `args` (behind its own name) and the given standard descriptors (-1:
// inherited). Returns its process id, or -1 when no process could be started.
pid_t start_burner(const char* const* args, int in, int out) {
    const char* argv[8];
    int n = 0;
    argv[n++] = "cdrecord";
    for (; *args != nullptr && n < 7; args++) argv[n++] = *args;
    argv[n] = nullptr;
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The burner gets the default signal handling back: an ignored SIGPIPE would be kept
    // across exec.
    signal(SIGPIPE, SIG_DFL);
    if (in >= 0 && dup2(in, 0) < 0) _exit(127);
    if (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0)) _exit(127);
    execv(kBurner, const_cast<char* const*>(argv));
    dprintf(2, "Unable to run %s: %s\n", kBurner, strerror(errno));
    _exit(127);
}

// The exit status of a started burner; -1 when it did not end normally.
int wait_burner(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The device option as the burner's arguments: none, or one.
const char* device_argument() {
    return opt_device[0] != '\0' ? opt_device : nullptr;
}

// Blanks the disc; its output is read to the end and discarded, its status not examined: the
// burn is attempted in any case.
void blank_disc() {
    const char* dev = device_argument();
    const char* args[] = {"-blank=fast", "-force", dev, nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_t pid = start_burner(args, -1, out[1]);
    close(out[1]);
    if (pid > 0) {
        while (read(out[0], buf, sizeof buf - 1) > 0) {
        }
    }
    close(out[0]);
    if (pid > 0) wait_burner(pid);
}

// Writes one whole block into the pipe; false when the burner takes fewer bytes.
bool feed(const char* data, int len) {
    while (len > 0) {
        ssize_t n = write(burn_pipe, data, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<int>(n);
    }
    return true;
}

// Copies the burner's output to standard output, from the start of its file.
void show_burner_output() {
    if (lseek(tmpfd, 0, SEEK_SET) != 0) return;
    ssize_t n;
    while ((n = read(tmpfd, buf, sizeof buf - 1)) > 0) {
        fwrite(buf, 1, static_cast<size_t>(n), stdout);
    }
}

// Feeds the pattern to a started burner and waits for it: 0 when every block was taken and
// the burner reported success.
int burn_disc(int* written, PassClock* start) {
    const char* dev = device_argument();
    const char* args[] = {"speed=8", dev != nullptr ? dev : "-", dev != nullptr ? "-" : nullptr,
                          nullptr};
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        printf("Unable to start %s: %s\n", kBurner, strerror(errno));
        return 1;
    }
    pid_t pid = start_burner(args, in[0], tmpfd);
    close(in[0]);
    burn_pipe = in[1];
    if (pid < 0) {
        printf("Unable to start %s: %s\n", kBurner, strerror(errno));
        close(burn_pipe);
        burn_pipe = -1;
        return 1;
    }
    *start = PassClock::now();
    PercentProgress progress(opt_fileblocks);
    *written = 0;
    for (int i = 0; i < opt_fileblocks; i++) {
        makeblock(buf1, opt_filenum, i, opt_blocksize);
        if (!feed(buf1, opt_blocksize)) break;
        ++*written;
        progress.show(i + 1);
    }
    if (*written == opt_fileblocks) {
        // Right behind "100 percent complete": the burner closes the disc now.
        printf("Finalization in Progress\n");
        fflush(stdout);
    }
    close(burn_pipe);  // the end of the track data
    burn_pipe = -1;
    int status = wait_burner(pid);
    sync();
    return (status == 0 && *written == opt_fileblocks) ? 0 : 1;
}

}  // namespace

// Blanks the disc and burns the pattern: 0 on success.
int makefile() {
    int platform = velk_systag();
    printf(BURN_BLANKING);
    fflush(stdout);

    snprintf(opt_tmpdir, sizeof opt_tmpdir, BURN_TMPDIR, static_cast<int>(getpid()));
    if (mkdtemp(opt_tmpdir) == nullptr) {
        printf("Unable to create %s: %s\n", opt_tmpdir, strerror(errno));
        fflush(stdout);
        return 1;
    }
    snprintf(opt_tmpfile, sizeof opt_tmpfile, "%s/burner.out", opt_tmpdir);
    tmpfd = open(opt_tmpfile, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (tmpfd < 0) {
        int err = errno;
        rmdir(opt_tmpdir);
        printf("Unable to create %s: %s\n", opt_tmpfile, strerror(err));
        fflush(stdout);
        return 1;
    }
    if (!cdrecord_device_option(config_cddevice, platform, opt_device, sizeof opt_device)) {
        opt_device[0] = '\0';
    }

    blank_disc();
    printf(BURN_BURNING);
    fflush(stdout);

    int written = 0;
    PassClock start = PassClock::now();
    int result = burn_disc(&written, &start);
    if (result != 0) {
        show_burner_output();
        printf("Burn failed, check media and device\n");
    } else {
        printf("%d blocks written, %d seconds, %4.2f Mb/sec\n", written, start.seconds(),
               velk_rate_exact(written, blockspermeg, start.exact()));
    }
    fflush(stdout);
    close(tmpfd);
    tmpfd = -1;
    unlink(opt_tmpfile);
    rmdir(opt_tmpdir);
    return result;
}

// Reads the disc back and compares every block with the pattern; stops at the first bad block.
int sumfile() {
    int size = sizedevice(opt_filepath, BURN_LARGE);
    if (size / 2 < opt_fileblocks) {
        printf("Device not correct size, bad media, aborting\n");
        return 1;
    }
    printf(BURN_SUMMING);
    fflush(stdout);
    int fd = open_for_verify(opt_filepath, verify_rules, BURN_LARGE ? O_LARGEFILE : 0);
    if (fd < 0) return 1;
    return verify_pass({.fd = fd,
                        .blocks = opt_fileblocks,
                        .blocksize = opt_blocksize,
                        .filenum = opt_filenum,
                        .expected = buf1,
                        .data = buf2,
                        .dump = opt_dump,
                        .iosize = config_iosize},
                       verify_rules);
}

int BURN_RUNNER() {
    static bool burned = false;
    static int burn_result = 0;
    blockspermeg = 1048576 / opt_blocksize;
    snprintf(opt_filepath, sizeof opt_filepath, "%s", optical_readback_device(velk_systag()));
    struct stat st;
    if (stat(kBurner, &st) != 0) {
        printf("cdrecord missing, please make sure it is installed\n");
        fflush(stdout);
        return 1;
    }
    // A burner that ends before it has taken the whole track must show up as a short write,
    // with its output and the failure lines, not end this program silently.
    signal(SIGPIPE, SIG_IGN);
    opt_dump = 1;
    if (!burned) {
        burn_result = makefile();
        burned = true;
        velk_sleep(4);
    }
    int verify_result = burn_result == 0 ? sumfile() : 0;
    if (burn_result != 0 || verify_result != 0) {
        printf("Format complete with errors\n");
        fflush(stdout);
        return 1;
    }
    printf("Format complete\n");
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    single_pass_main(argc, argv, {.name = "cdrom", .body = BURN_RUNNER, .flush_pid = true});
}
