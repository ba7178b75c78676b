// The anchor of the network benchmark: the plainest FTP client that moves 1024-byte blocks, one
// send or receive call per block, with no pattern built or compared. The network test's rates
// are set beside what this reaches against the same server.
//
//   plain_ftp_client HOST USER PASSWORD store|retrieve FILE BLOCKS
//
// Prints "<blocks> blocks <seconds> seconds <MB/s>" for the data phase (from the transfer reply
// to the last block, as the network test times it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

int control = -1;
std::string held;

[[noreturn]] void die(const char* what) {
    fprintf(stderr, "plain_ftp_client: %s\n", what);
    exit(1);
}

// One whole reply (multi-line replies included); its code.
int reply(std::string* last = nullptr) {
    std::string code;
    for (;;) {
        size_t lf;
        while ((lf = held.find('\n')) == std::string::npos) {
            char b[1024];
            ssize_t n = recv(control, b, sizeof b, 0);
            if (n <= 0) die("control connection closed");
            held.append(b, static_cast<size_t>(n));
        }
        std::string line = held.substr(0, lf);
        held.erase(0, lf + 1);
        if (code.empty()) {
            if (line.size() < 4) die("short reply");
            code = line.substr(0, 3);
        }
        if (line.size() < 4) continue;
        // The reply ends at the first line of its code followed by a blank.
        if (line.compare(0, 3, code) == 0 && line[3] == ' ') {
            if (last) *last = line;
            return atoi(code.c_str());
        }
    }
}

int command(const std::string& text, std::string* last = nullptr) {
    std::string line = text + "\r\n";
    if (send(control, line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
        die("send failed");
    }
    return reply(last);
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) die("usage: plain_ftp_client HOST USER PASSWORD store|retrieve FILE BLOCKS");
    bool store = strcmp(argv[4], "store") == 0;
    long blocks = atol(argv[6]);
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_port = htons(21);
    if (inet_pton(AF_INET, argv[1], &peer.sin_addr) != 1) die("HOST must be a dotted address");
    control = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(control, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) die("connect");
    reply();
    if (command(std::string("USER ") + argv[2]) != 331) die("USER refused");
    command(std::string("PASS ") + argv[3]);
    command("TYPE I");
    std::string pasv;
    command("PASV", &pasv);
    unsigned h[6];
    size_t open = pasv.find('(');
    if (open == std::string::npos || sscanf(pasv.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0],
                                            &h[1], &h[2], &h[3], &h[4], &h[5]) != 6) {
        die("bad PASV reply");
    }
    struct sockaddr_in data_addr = peer;
    data_addr.sin_port = htons(static_cast<uint16_t>(h[4] * 256 + h[5]));
    int data = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(data, reinterpret_cast<sockaddr*>(&data_addr), sizeof data_addr) != 0)
        die("data connect");
    int code = command(std::string(store ? "STOR " : "RETR ") + argv[5]);
    if (code != 150 && code != 125) die("transfer refused");

    static char block[1024];
    memset(block, 'x', sizeof block);
    double start = now();
    long done = 0;
    for (; done < blocks; done++) {
        if (store) {
            if (send(data, block, sizeof block, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof block))
                break;
        } else {
            size_t got = 0;
            while (got < sizeof block) {
                ssize_t n = recv(data, block + got, sizeof block - got, 0);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (got < sizeof block) break;
        }
    }
    double seconds = now() - start;
    close(data);
    reply();  // the completion reply: the server has the whole file before the next step
    printf("%ld blocks %.3f seconds %.2f MB/s\n", done, seconds, done / 1024.0 / seconds);
    close(control);
    return done == blocks ? 0 : 1;
}
