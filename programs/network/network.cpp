// The network test: stores a pattern file on the FTP peer named by the configuration, retrieves
// it comparing every block, and deletes it, each pass on a fresh control connection. Hard mode
// runs four children side by side, each with its own remote file and file number.
#include <arpa/inet.h>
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

namespace {

enum Pass { STORE = 0, RETRIEVE = 1, DELETE = 2 };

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
}

// The failure path of a pass: one more error, both connections closed.
int fail(int errors) {
    close_connections();
    return errors + 1;
}

// Builds "<verb> <argument>\r\n" in buf; false when it does not fit (a cut command is never sent).
bool format_command(const char* verb, const char* argument) {
    int n = snprintf(buf, sizeof buf, "%s %s\r\n", verb, argument);
    return n > 0 && static_cast<size_t>(n) < sizeof buf;
}

// Sends a command and reads its reply; the reply code, or 0 when either step failed.
int command(const char* text) {
    if (!protsend(text)) return 0;
    return protrecv(nullptr);
}

// The control peer's address: a dotted IPv4 address as given, any other text looked up.
bool resolve_peer(struct sockaddr_in* sin) {
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(21);
    in_addr_t addr = inet_addr(config_netmachine);
    if (addr != INADDR_NONE) {
        sin->sin_addr.s_addr = addr;
        return true;
    }
    struct hostent* host = gethostbyname(config_netmachine);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
        return false;
    }
    memcpy(&sin->sin_addr, host->h_addr_list[0], sizeof sin->sin_addr);
    return true;
}

// Receives exactly one block into buf2: 1, or 0 after logging why the data connection ended.
int receive_block() {
    int got = 0;
    while (got < opt_blocksize) {
        int n = callrecv(k_ds, buf2 + got, opt_blocksize - got);
        if (n == 0) {
            log_info("Unexpected EOF on recv\n");
            return 0;
        }
        if (n < 0) {
            log_info("Unexpected connection drop\n");
            return 0;
        }
        got += n;
    }
    return 1;
}

}  // namespace

// One pass: store (0), retrieve (1) or delete (2). Returns the pass's error count.
int xferfile(int type) {
    int errors = 0;
    k_s = open_socket();
    if (k_s < 0) {
        k_s = 0;
        log_info("Unable to create socket\n");
        return 1;
    }
    struct sockaddr_in peer;
    if (!resolve_peer(&peer)) {
        log_infof("Unable to resolve: %s\n", config_netmachine);
        return fail(errors);
    }
    if (connect(k_s, reinterpret_cast<struct sockaddr*>(&peer), sizeof peer) != 0) {
        log_infof("Connect to %s failed\n", config_netmachine);
        return fail(errors);
    }
    if (protrecv(nullptr) == 0) {
        log_infof("Welcome message missing from %s\n", config_netmachine);
        return fail(errors);
    }

    if (!format_command("USER", config_ftpuser) || !protsend(buf)) return fail(errors);
    if (protrecv(nullptr) != 331) {
        log_info("Protocol error\n");
        return fail(errors);
    }
    int sent = format_command("PASS", config_ftppass) && protsend(buf);
    // The password stays in no buffer that a later message or dump could show.
    memset(buf, 0, sizeof buf);
    if (!sent || protrecv(nullptr) == 0) return fail(errors);

    if (type == DELETE) {
        if (!format_command("DELE", opt_filepath) || command(buf) == 0) return fail(errors);
        close_connections();
        return 0;
    }

    if (command("TYPE I\r\n") == 0) return fail(errors);
    if (!ftp_pasv()) return fail(errors);

    k_ds = open_socket();
    if (k_ds < 0) {
        k_ds = 0;
        log_info("Unable to create data socket\n");
        return fail(errors);
    }
    int on = 1;
    if (setsockopt(k_ds, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        log_info("Unable to create data socket\n");
        return fail(errors);
    }
    struct sockaddr_in data;
    if (!ftp_data_address(&data) ||
        connect(k_ds, reinterpret_cast<struct sockaddr*>(&data), sizeof data) != 0) {
        log_infof("Unable to connect to: %s\n", config_netmachine);
        return fail(errors);
    }

    int limit = type == RETRIEVE ? blocks_stored : opt_fileblocks;
    if (!format_command(type == RETRIEVE ? "RETR" : "STOR", opt_filepath) || !protsend(buf)) {
        return fail(errors);
    }
    if (protrecv(nullptr) != 150) {
        log_info("Protocol error\n");
        return fail(errors);
    }

    time_t start = time(nullptr);
    int block = 0;
    int checkpoint = 0;
    while (block < limit) {
        makeblock(buf1, opt_filenum, block, opt_blocksize);
        if (type == RETRIEVE) {
            if (!receive_block()) {
                errors++;
                break;
            }
            if (memcmp(buf1, buf2, static_cast<size_t>(opt_blocksize)) != 0) {
                log_block_mismatch(block, buf2, opt_blocksize, opt_dump);
                errors++;
                if (check_errormax(errors)) {
                    block++;
                    break;
                }
            }
        } else if (callsend(k_ds, buf1, opt_blocksize) != opt_blocksize) {
            log_infof("Send error on block %d\n", block);
            return fail(errors);
        }
        // time() and the stop file are looked at only every 1001 blocks.
        if (checkpoint++ == 1000) {
            if (type == STORE && time(nullptr) - start > 30) {
                block++;
                break;
            }
            checkpoint = 0;
            if (check_stop()) {
                block++;
                break;
            }
        }
        block++;
    }
    if (type == STORE) blocks_stored = block;

    int elapsed = elapsed_since(start);
    log_infof("%d blocks %s, %d seconds, %4.2f Mb/sec\n", block,
              type == STORE ? "transmitted" : "received", elapsed,
              velk_rate(block, blockspermeg, elapsed));
    if (type == RETRIEVE && block != blocks_stored && !check_stop()) {
        log_info("ERROR: wrong # blocks received\n");
        errors++;
    }
    close_connections();
    return errors;
}

int do_network() {
    blockspermeg = 1048576 / opt_blocksize;
    struct utsname node;
    if (uname(&node) != 0) snprintf(node.nodename, sizeof node.nodename, "unknown");
    snprintf(opt_filepath, sizeof opt_filepath, "velk.%s.%d", node.nodename, child);
    opt_filenum = child;
    opt_dump = 1;

    velk_sleep(2);
    int result = xferfile(STORE);
    if (result == 0 && !check_done() && !check_stop()) {
        velk_sleep(2);
        result = xferfile(RETRIEVE);
    }
    // A file that failed to store or to verify stays on the peer for a look.
    if (result != 0) return result;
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
