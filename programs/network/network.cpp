// The network test: stores a pattern file on the FTP peer named by the configuration, retrieves
// it comparing every block, and deletes it, each pass on a fresh control connection. Hard mode
// runs four children side by side, each with its own remote file and file number.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "driver.h"
#include "ftp.h"

int opt_blocksize = 1024;
int opt_fileblocks = 2000000;
int opt_dump = 1;
char opt_filepath[1024];
int opt_filenum = 0;
int blockspermeg = 0;
char buf1[1026];  // the expected block
char buf2[1026];  // the block received, one spare byte for the terminator of a dump
char buf[1026];   // command and message text
int k_ds = 0;     // the data connection; 0 while none is open
int blocks_stored = 0;
// The blocks of one send or receive call: the data moves in large calls, and every block in
// them is still built, counted and compared on its own. One spare byte, as in buf2.
constexpr int kBatchBlocks = 256;
char batch[kBatchBlocks * 1024 + 1];

namespace {

enum Pass { STORE = 0, RETRIEVE = 1, DELETE = 2 };

// The blocks between two checkpoints, where the time and the stop file are looked at: the
// checkpoint follows the blocks numbered 1000, 2001, 3002, ...
constexpr int kCheckpointEvery = 1001;
// A store pass ends at the first checkpoint more than this long after its start.
constexpr int64_t kStoreMicroseconds = 30 * 1000000LL;

// How often a transfer that is moving rewrites the status file.
constexpr int64_t kProgressMicroseconds = 10 * 1000000LL;
int64_t status_shown_at = 0;

// The monotonic clock in microseconds: the passes are timed by it, so a figure is the rate over
// the time the pass took and not over whole seconds of the time of day.
int64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How the block loop of a pass ended.
enum class LoopEnd {
    kWhole,    // every block, or the store's time or a stop at a checkpoint: the data is in order
    kCut,      // the retrieve ended early on our side (error maximum, stop at a checkpoint)
    kBroken,   // the data connection failed (logged)
    kStopped,  // a stop request ended a wait on the peer
};

// Blocks went through: at most every kProgressMicroseconds the status file is rewritten (its
// elapsed time changes), so whoever watches the run for a hang sees a slow peer at work while
// the log is quiet for a long transfer. A hard-mode child leaves the status to the parent, whose
// counts it holds.
void show_progress() {
    if (child != 0) return;
    int64_t now = monotonic_us();
    if (now - status_shown_at < kProgressMicroseconds) return;
    status_shown_at = now;
    write_status();
}

// An IPv4 TCP socket, or -1. A descriptor is never 0, which stands for "no connection" (a
// harness that starts the test with standard input closed would hand out 0 first).
int open_socket() {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == 0) {
        int moved = fcntl(fd, F_DUPFD, 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

void close_connections() {
    if (k_ds != 0) close(k_ds);
    k_ds = 0;
    if (k_s != 0) close(k_s);
    k_s = 0;
    ftp_forget_pending();
}

// The failure path of a pass: both connections closed, and one more error, unless a stop
// request ended the wait that failed (a stop ends a pass without an error).
int fail(int errors) {
    close_connections();
    return ftp_stopped ? errors : errors + 1;
}

// Builds "<verb> <argument>\r\n" in buf; false when it does not fit (a cut command is never sent).
bool format_command(const char* verb, const char* argument) {
    int n = snprintf(buf, sizeof buf, "%s %s\r\n", verb, argument);
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

// Sends a command and reads its reply: the code, or 0 or less when either step failed or the
// server refused (ftp_reply).
int command(const char* verb, const char* text) {
    if (!protsend(text)) return 0;
    return ftp_reply(verb, nullptr);
}

// The control peer's address: a dotted IPv4 address as given, any other text looked up (its
// first IPv4 address). False after logging why not.
bool resolve_peer(struct sockaddr_in* sin) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(21);
    in_addr_t addr = inet_addr(config_netmachine);
    if (addr != INADDR_NONE) {
        sin->sin_addr.s_addr = addr;
        return true;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    int rc = getaddrinfo(config_netmachine, nullptr, &hints, &found);
    int err = errno;
    if (rc != 0) {
        log_infof("Unable to resolve: %s\n", config_netmachine);
        if (rc == EAI_SYSTEM) {
            log_reason(err);
        } else {
            log_infof("reason: %s\n", gai_strerror(rc));
        }
        return false;
    }
    sin->sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// The control connection up to a logged-in session: true when the server took the password.
// Every failure is logged (with its reason, or the server's refusal).
bool open_control() {
    k_s = open_socket();
    if (k_s < 0) {
        int err = errno;
        k_s = 0;
        log_info("Unable to create socket\n");
        log_reason(err);
        return false;
    }
    struct sockaddr_in peer;
    if (!resolve_peer(&peer)) return false;
    if (ftp_connect(k_s, &peer) != 0) {
        int err = errno;
        if (!ftp_stopped) log_infof("Connect to %s failed\n", config_netmachine);
        ftp_log_why(err);
        return false;
    }
    if (!ftp_welcome()) return false;

    if (!format_command("USER", config_ftpuser) || !protsend(buf)) return false;
    int code = ftp_expect("USER", 331, 230);
    if (code == 230) return true;  // logged in on the name alone: no password is sent
    if (code != 331) return false;
    bool sent = format_command("PASS", config_ftppass) && protsend(buf);
    // The password stays in no buffer that a later message or dump could show.
    memset(buf, 0, sizeof buf);
    return sent && ftp_reply("PASS", nullptr) > 0;
}

// Image type, passive mode and the data connection to the control peer.
bool open_data() {
    if (command("TYPE", "TYPE I\r\n") <= 0 || !ftp_pasv()) return false;
    k_ds = open_socket();
    int on = 1;
    if (k_ds < 0 || setsockopt(k_ds, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        int err = errno;
        if (k_ds < 0) k_ds = 0;
        log_info("Unable to create data socket\n");
        log_reason(err);
        return false;
    }
    struct sockaddr_in data;
    if (!ftp_data_address(&data)) {
        log_infof("Unable to connect to: %s\n", config_netmachine);
        return false;
    }
    if (ftp_connect(k_ds, &data) != 0) {
        int err = errno;
        if (!ftp_stopped) log_infof("Unable to connect to: %s\n", config_netmachine);
        ftp_log_why(err);
        return false;
    }
    return true;
}

// STOR or RETR of the remote file, answered with 150 (the data connection is being opened) or
// 125 (it is open already).
bool start_transfer(const char* verb) {
    if (!format_command(verb, opt_filepath) || !protsend(buf)) return false;
    return ftp_expect(verb, 150, 125) != 0;
}

// After the last stored block the server must end the data: 1 when it did, 0 when more data
// came, -1 when the connection failed instead (logged).
int data_ends() {
    peer_progress();
    int n = callrecv(k_ds, buf2, opt_blocksize);
    if (n >= 0) return n == 0 ? 1 : 0;
    int err = errno;
    if (err != ETIME && err != ECANCELED) log_info("Unexpected connection drop\n");
    ftp_log_why(err);
    return -1;
}

// The block loop of a store pass over k_ds: the blocks go out in calls of up to kBatchBlocks,
// each ending at the next checkpoint at the latest, so that what the checkpoint counts is what
// was sent. `block` ends as the number of blocks sent.
LoopEnd store_blocks(int limit, int64_t start, int& block) {
    int to_checkpoint = kCheckpointEvery;
    block = 0;
    while (block < limit) {
        int n = kBatchBlocks;
        if (n > limit - block) n = limit - block;
        if (n > to_checkpoint) n = to_checkpoint;
        for (int i = 0; i < n; i++)
            makeblock(batch + i * opt_blocksize, opt_filenum, block + i, opt_blocksize);
        int sent = 0;
        if (callsend(k_ds, batch, n * opt_blocksize, &sent) != n * opt_blocksize) {
            int err = errno;
            if (ftp_stopped) return LoopEnd::kStopped;
            log_infof("Send error on block %d\n", block + sent / opt_blocksize);
            ftp_log_why(err);
            return LoopEnd::kBroken;
        }
        block += n;
        to_checkpoint -= n;
        show_progress();
        if (to_checkpoint > 0) continue;
        to_checkpoint = kCheckpointEvery;
        if (monotonic_us() - start > kStoreMicroseconds) return LoopEnd::kWhole;
        if (check_stop()) {
            ftp_stop_ends_waits = 0;  // the pass ends in order: final reply, delete
            return LoopEnd::kWhole;
        }
    }
    return LoopEnd::kWhole;
}

// The block loop of a retrieve pass over k_ds: receives of up to kBatchBlocks (never beyond the
// blocks stored), each whole block compared as it is complete. `block` ends as the number of
// blocks received and compared; `errors` grows by the mismatches and a broken retrieve.
LoopEnd retrieve_blocks(int limit, int& block, int& errors) {
    int to_checkpoint = kCheckpointEvery;
    int held = 0;  // bytes of the batch received and not yet compared (less than a block)
    block = 0;
    peer_progress();  // each block has the peer's allowance
    while (block < limit) {
        int want = kBatchBlocks;
        if (want > limit - block) want = limit - block;
        int n = callrecv(k_ds, batch + held, want * opt_blocksize - held);
        if (n <= 0) {
            int err = errno;
            if (n < 0 && ftp_stopped) return LoopEnd::kStopped;
            if (n == 0) {
                log_info("Unexpected EOF on recv\n");
            } else {
                if (err != ETIME && err != ECANCELED) log_info("Unexpected connection drop\n");
                ftp_log_why(err);
            }
            errors++;
            return LoopEnd::kBroken;
        }
        held += n;
        int whole = held / opt_blocksize;
        if (whole > 0) {
            peer_progress();
            show_progress();
        }
        for (int i = 0; i < whole; i++) {
            const char* got = batch + i * opt_blocksize;
            makeblock(buf1, opt_filenum, block, opt_blocksize);
            if (memcmp(buf1, got, static_cast<size_t>(opt_blocksize)) != 0) {
                memcpy(buf2, got, static_cast<size_t>(opt_blocksize));
                log_block_mismatch(block, buf2, opt_blocksize, opt_dump);
                errors++;
                if (check_errormax(errors)) {
                    block++;
                    return LoopEnd::kCut;
                }
            }
            block++;
            if (--to_checkpoint == 0) {
                to_checkpoint = kCheckpointEvery;
                if (check_stop()) {
                    ftp_stop_ends_waits = 0;  // the pass ends in order: final reply
                    return LoopEnd::kCut;
                }
            }
        }
        held -= whole * opt_blocksize;
        if (held > 0) memmove(batch, batch + whole * opt_blocksize, static_cast<size_t>(held));
    }
    return LoopEnd::kWhole;
}

// The store or retrieve after the session is open: the blocks, the end of the data, the summary
// line and the server's final reply. The pass's error count.
int transfer(int type) {
    const char* verb = type == RETRIEVE ? "RETR" : "STOR";
    int errors = 0;
    if (!open_data() || !start_transfer(verb)) return fail(errors);

    int limit = type == RETRIEVE ? blocks_stored : opt_fileblocks;
    int64_t start = monotonic_us();
    int block = 0;
    LoopEnd end = type == RETRIEVE ? retrieve_blocks(limit, block, errors)
                                   : store_blocks(limit, start, block);
    if (type == STORE && end == LoopEnd::kBroken) return fail(errors);  // no summary line
    if (type == STORE) blocks_stored = block;
    int ended = 1;
    if (type == RETRIEVE && end == LoopEnd::kWhole) {
        ended = data_ends();
        if (ended < 0) {
            end = ftp_stopped ? LoopEnd::kStopped : LoopEnd::kBroken;
            if (!ftp_stopped) errors++;
        }
    }

    // A store is timed until the peer has taken in what was sent last (its send queue holds
    // seconds' worth on a slow link): what was sent, not what was queued.
    int drained = 0;
    int drain_err = 0;
    if (type == STORE && end == LoopEnd::kWhole) {
        drained = ftp_drain(k_ds);
        drain_err = errno;
    }
    // The figure: whole seconds in the text, the rate from the microseconds the pass took.
    int64_t took = monotonic_us() - start;
    float rate = took > 0 ? static_cast<float>(static_cast<double>(block) / blockspermeg /
                                               (static_cast<double>(took) / 1e6))
                          : 0.0f;
    log_infof("%d blocks %s, %d seconds, %4.2f Mb/sec\n", block,
              type == STORE ? "transmitted" : "received", static_cast<int>(took / 1000000), rate);
    if (type == RETRIEVE && block != blocks_stored && !check_stop()) {
        log_info("ERROR: wrong # blocks received\n");
        errors++;
    }
    if (ended == 0) {
        log_infof("ERROR: more data received than the %d blocks stored\n", blocks_stored);
        errors++;
        end = LoopEnd::kCut;
    }
    // A transfer whose data connection ended in good order is over when the server says so:
    // some servers abort a store that is not waited for, and a failed write on their side shows
    // only here.
    if (end == LoopEnd::kWhole && type == STORE && drained != 0) {
        ftp_log_why(drain_err);
        if (!ftp_stopped) errors++;
        end = LoopEnd::kBroken;
    }
    if (end == LoopEnd::kWhole) {
        close(k_ds);
        k_ds = 0;
        if (!ftp_final_reply(verb) && !ftp_stopped) errors++;
    }
    close_connections();
    return errors;
}

}  // namespace

// One pass: store (0), retrieve (1) or delete (2). Returns the pass's error count.
int xferfile(int type) {
    ftp_pass_begins();
    if (!open_control()) return fail(0);
    if (type != DELETE) return transfer(type);
    if (!format_command("DELE", opt_filepath) || command("DELE", buf) <= 0) return fail(0);
    close_connections();
    return 0;
}

int do_network() {
    blockspermeg = 1048576 / opt_blocksize;
    struct utsname node;
    if (uname(&node) != 0) snprintf(node.nodename, sizeof node.nodename, "unknown");
    snprintf(opt_filepath, sizeof opt_filepath, "velk.%s.%d", node.nodename, child);
    opt_filenum = child;
    opt_dump = 1;

    ftp_stopped = 0;
    ftp_stop_ends_waits = 1;

    velk_sleep(2);
    int result = xferfile(STORE);
    if (result == 0 && !ftp_stopped) {
        if (check_stop()) {
            ftp_stop_ends_waits = 0;  // no retrieve, but the file is still deleted
        } else if (!check_done()) {
            velk_sleep(2);
            result = xferfile(RETRIEVE);
        }
    }
    // A file that failed to store or to verify stays on the peer for a look. A stop that ended
    // a wait on the peer (which had gone quiet) ends the body: nothing more is asked of it.
    if (result != 0 || ftp_stopped) return result;
    velk_sleep(2);
    return xferfile(DELETE);
}

int main(int argc, char** argv) {
    looping_main(argc, argv,
                 {
                     .name = "network",
                     .body = do_network,
                     .hard_children = 4,
                 });
}
