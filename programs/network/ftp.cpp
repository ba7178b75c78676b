// The FTP protocol layer: command sending, reply reading and the passive-mode reply.
#include "ftp.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "util.h"

int k_s = 0;
struct sockaddr_in pasv_sin;
char pending_reply[2050];

namespace {

// How many bytes of pending_reply are real (a reply may carry NUL bytes; the text alone would
// lose what follows them).
size_t pending_length = 0;

constexpr int kReceiveSize = 1024;
// The reply work buffer: a further receive of kReceiveSize bytes fits only while at most this
// many bytes are held, and the caller's line buffer holds this many characters and a NUL.
constexpr size_t kLongestLine = 1023;

// The decimal value of the leading digits ("220 " gives 220, "abc " gives 0).
int leading_number(const char* text) {
    int value = 0;
    for (int i = 0; i < 3 && text[i] >= '0' && text[i] <= '9'; i++)
        value = value * 10 + (text[i] - '0');
    return value;
}

void log_too_long() {
    log_info("Protocol error, response line too long, connection closed\n");
}

// One field of the passive-mode reply, the text in [begin, end): blanks, one to three digits,
// blanks. -1 when it is empty, not a number or above 255.
int pasv_field(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) begin++;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) end--;
    if (begin == end || end - begin > 3) return -1;
    int value = 0;
    for (const char* p = begin; p < end; p++) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= 255 ? value : -1;
}

}  // namespace

void ftp_reset() {
    pending_reply[0] = '\0';
    pending_length = 0;
    memset(&pasv_sin, 0, sizeof pasv_sin);
}

int callsend(int fd, const char* data, int len) {
    return static_cast<int>(send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

int callrecv(int fd, char* buffer, int size) {
    return static_cast<int>(recv(fd, buffer, static_cast<size_t>(size), 0));
}

int protsend(const char* command) {
    if (callsend(k_s, command, static_cast<int>(strlen(command))) <= 0) {
        log_info("Protocol or socket error\n");
        return 0;
    }
    return 1;
}

int protrecv(char* line) {
    char work[2048];
    size_t held = 0;
    if (pending_length > 0) {
        held = pending_length;
        memcpy(work, pending_reply, held);
        pending_reply[0] = '\0';
        pending_length = 0;
    } else {
        int n = callrecv(k_s, work, kReceiveSize);
        if (n <= 0) {
            log_info("Connection closed.\n");
            return 0;
        }
        held = static_cast<size_t>(n);
    }
    work[held] = '\0';
    if (held < 4) {
        log_info("Protocol error, response too short, connection closed\n");
        return 0;
    }
    if (work[3] != '-' && work[3] != ' ') {
        log_info("Protocol error, bad response 1, connection closed\n");
        return 0;
    }
    char code[5] = {work[0], work[1], work[2], ' ', '\0'};

    for (;;) {
        char* lf = static_cast<char*>(memchr(work, '\n', held));
        if (lf != nullptr) {
            size_t len = static_cast<size_t>(lf - work);
            if (len > kLongestLine) {
                log_too_long();
                return 0;
            }
            *lf = '\0';
            if (line != nullptr) memcpy(line, work, len + 1);
            bool final = strncmp(work, code, 4) == 0;
            held -= len + 1;
            memmove(work, lf + 1, held);
            work[held] = '\0';
            if (final) break;
            if (held > 0) continue;
        }
        // No whole line is held: receive more behind what is there, while it fits.
        if (held > kLongestLine) {
            log_too_long();
            return 0;
        }
        int n = callrecv(k_s, work + held, kReceiveSize);
        if (n <= 0) {
            log_info("Connection closed\n");
            return 0;
        }
        held += static_cast<size_t>(n);
        work[held] = '\0';
    }

    if (held > 0) {
        memcpy(pending_reply, work, held);
        pending_reply[held] = '\0';
        pending_length = held;
    }
    return leading_number(code);
}

int ftp_parse_pasv(char* line, struct sockaddr_in* out) {
    char* close = strchr(line, ')');
    if (close == nullptr) return 0;
    *close = ',';
    char* p = strchr(line, '(');
    if (p == nullptr) return 0;
    p++;
    unsigned char field[6];
    for (unsigned char& f : field) {
        char* comma = strchr(p, ',');
        if (comma == nullptr) return 0;
        int value = pasv_field(p, comma);
        if (value < 0) return 0;
        f = static_cast<unsigned char>(value);
        p = comma + 1;
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    memcpy(&out->sin_addr.s_addr, field, 4);  // network byte order: the first field leads
    memcpy(&out->sin_port, field + 4, 2);
    return 1;
}

int ftp_pasv() {
    char line[1024];
    snprintf(line, sizeof line, "PASV\r\n");
    if (!protsend(line) || protrecv(line) == 0 || !ftp_parse_pasv(line, &pasv_sin)) {
        log_info("PASV protocol error.  Wanted (x,x,x,x,x,x)\r\n");
        return 0;
    }
    return 1;
}

int ftp_data_address(struct sockaddr_in* out) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    if (getpeername(k_s, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
        return 0;
    }
    if (peer.sin_addr.s_addr != pasv_sin.sin_addr.s_addr) {
        char named[INET_ADDRSTRLEN] = "";
        char used[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &pasv_sin.sin_addr, named, sizeof named);
        inet_ntop(AF_INET, &peer.sin_addr, used, sizeof used);
        log_infof("PASV reply names %s, data connection goes to the control peer %s\n", named,
                  used);
    }
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_addr = peer.sin_addr;
    out->sin_port = pasv_sin.sin_port;
    return 1;
}
