// The FTP protocol layer: bounded waits on the peer, command sending, reply reading and judging,
// and the passive-mode reply.
#include "ftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "util.h"

int k_s = 0;
struct sockaddr_in pasv_sin;
char pending_reply[2050];
int ftp_stopped = 0;
int ftp_stop_ends_waits = 1;

namespace {

// How many bytes of pending_reply are real (a reply may carry NUL bytes; the text alone would
// lose what follows them).
size_t pending_length = 0;

constexpr int kReceiveSize = 1024;
// The reply work buffer: a further receive of kReceiveSize bytes fits only while at most this
// many bytes are held, and the caller's line buffer holds this many characters and a NUL.
constexpr size_t kLongestLine = 1023;
// The most of a server's own text that goes into one log line.
constexpr size_t kServerText = 300;

int64_t progress_at = 0;  // when the current unit of work began (milliseconds, monotonic)
int64_t looked_at = 0;    // when the stop file was last looked at

// A coarse clock is plenty for seconds, and cheap enough to read for every block.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 0 while the current wait may go on; -1 with errno ETIME once the allowance is spent, or
// ECANCELED once a stop was requested (looked at only when the wait has lasted a while, so a
// peer that answers at once is never cut off by a stop that ended the pass before).
int still_waiting() {
    int64_t now = now_ms();
    int64_t quiet = now - progress_at;
    if (quiet >= kPeerAllowance * 1000) {
        errno = ETIME;
        return -1;
    }
    if (ftp_stop_ends_waits && quiet >= kStopLook * 1000 && now - looked_at >= kStopLook * 1000) {
        looked_at = now;
        if (check_stop()) {
            ftp_stopped = 1;
            log_infof("Stop requested while waiting for %s\n", config_netmachine);
            errno = ECANCELED;
            return -1;
        }
    }
    return 0;
}

// Waits until `fd` is ready for `events` (or has an error the next call reports): 0, or -1 as
// still_waiting says (or poll's own error).
int wait_ready(int fd, short events) {
    for (;;) {
        if (still_waiting() != 0) return -1;
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, 1000);
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) return -1;
    }
}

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

// Why a receive of a reply got nothing: `closed` is the reader's text for the end of the stream
// or a broken connection (the system's reason follows the latter).
void log_reply_failure(int n, const char* closed) {
    int err = errno;
    if (n < 0 && (err == ETIME || err == ECANCELED)) {
        ftp_log_why(err);
        return;
    }
    log_info(closed);
    if (n < 0) ftp_log_why(err);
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

bool refuses(int code) {
    return code >= 400 && code <= 599;
}

}  // namespace

void ftp_forget_pending() {
    pending_reply[0] = '\0';
    pending_length = 0;
}

void ftp_reset() {
    ftp_forget_pending();
    memset(&pasv_sin, 0, sizeof pasv_sin);
    ftp_stopped = 0;
    ftp_stop_ends_waits = 1;
}

void peer_progress() {
    progress_at = now_ms();
}

int ftp_arm(int fd) {
    struct timeval slice = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return -1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

int callsend(int fd, const char* data, int len) {
    peer_progress();
    int sent = 0;
    while (sent < len) {
        ssize_t n = send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A slice went by with nothing taken (or the socket does not block).
            if (wait_ready(fd, POLLOUT) != 0) return -1;
        } else {
            return -1;
        }
        if (sent < len && still_waiting() != 0) return -1;
    }
    return sent;
}

int callrecv(int fd, char* buffer, int size) {
    for (;;) {
        // Also between receives that find data at once: a peer that never ends its reply is
        // held to the allowance as much as one that sends nothing.
        if (still_waiting() != 0) return -1;
        ssize_t n = recv(fd, buffer, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (wait_ready(fd, POLLIN) != 0) return -1;
    }
}

int ftp_connect(int fd, const struct sockaddr_in* to) {
    peer_progress();
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    if (connect(fd, reinterpret_cast<const struct sockaddr*>(to), sizeof *to) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return -1;
        if (wait_ready(fd, POLLOUT) != 0) {
            if (errno == ETIME) errno = ETIMEDOUT;
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
        if (err != 0) {
            errno = err;
            return -1;
        }
    }
    if (fcntl(fd, F_SETFL, flags) != 0) return -1;
    return ftp_arm(fd);
}

int ftp_drain(int fd) {
    peer_progress();
    int last = -1;
    for (;;) {
        int queued = 0;
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return 0;  // nothing left to see
        if (last < 0 || queued < last) {
            peer_progress();
            last = queued;
        }
        if (still_waiting() != 0) return -1;
        // The queue has no event of its own for "empty": it is looked at 50 times a second.
        struct timespec nap = {0, 20 * 1000 * 1000};
        nanosleep(&nap, nullptr);
    }
}

void ftp_log_why(int err) {
    if (err == ECANCELED) return;
    if (err == ETIME || err == ETIMEDOUT) {
        log_infof("Timed out: no progress from %s for %d seconds\n", config_netmachine,
                  kPeerAllowance);
        return;
    }
    log_reason(err);
}

int protsend(const char* command) {
    if (callsend(k_s, command, static_cast<int>(strlen(command))) <= 0) {
        int err = errno;
        if (err != ECANCELED) log_info("Protocol or socket error\n");
        ftp_log_why(err);
        return 0;
    }
    return 1;
}

int protrecv(char* line) {
    char work[2048];
    size_t held = 0;
    peer_progress();
    if (pending_length > 0) {
        held = pending_length;
        memcpy(work, pending_reply, held);
        pending_reply[0] = '\0';
        pending_length = 0;
    } else {
        int n = callrecv(k_s, work, kReceiveSize);
        if (n <= 0) {
            log_reply_failure(n, "Connection closed.\n");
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
            log_reply_failure(n, "Connection closed\n");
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
    int code = protsend(line) ? ftp_reply("PASV", line) : 0;
    if (code < 0 || (code == 0 && ftp_stopped)) return 0;  // refused (logged), or stopped
    if (code == 0 || !ftp_parse_pasv(line, &pasv_sin)) {
        log_info("PASV protocol error.  Wanted (x,x,x,x,x,x)\r\n");
        return 0;
    }
    return 1;
}

void ftp_server_text(const char* line, char* out, size_t size) {
    static const char kCut[] = "[...]";
    if (size < sizeof kCut + 1) {
        if (size > 0) out[0] = '\0';
        return;
    }
    // Carriage returns go first, so that none can hide the password from the mask below.
    char text[1024];
    size_t len = 0;
    for (const char* p = line; *p != '\0' && len < sizeof text - 1; p++) {
        if (*p != '\r') text[len++] = *p;
    }
    text[len] = '\0';

    size_t cap = size - sizeof kCut < kServerText ? size - sizeof kCut : kServerText;
    size_t secret = strlen(config_ftppass);
    size_t n = 0;
    for (const char* p = text; *p != '\0';) {
        bool masked = secret > 0 && strncmp(p, config_ftppass, secret) == 0;
        size_t need = masked ? 3 : 1;
        if (n + need > cap) {
            memcpy(out + n, kCut, sizeof kCut);
            return;
        }
        if (masked) {
            memcpy(out + n, "***", 3);
            p += secret;
        } else {
            unsigned char c = static_cast<unsigned char>(*p++);
            out[n] = c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
        }
        n += need;
    }
    out[n] = '\0';
}

int ftp_welcome() {
    char line[1024];
    int code = protrecv(line);
    if (code == 120) code = protrecv(line);  // "ready in a moment": the 220 follows
    if (code == 220) return 1;
    if (code == 0) {
        if (!ftp_stopped) log_infof("Welcome message missing from %s\n", config_netmachine);
        return 0;
    }
    char text[kServerText + 8];
    ftp_server_text(line, text, sizeof text);
    log_infof("Server refused the connection: %s\n", text);
    return 0;
}

int ftp_reply(const char* verb, char* line) {
    char own[1024];
    if (line == nullptr) line = own;
    int code = protrecv(line);
    if (!refuses(code)) return code;
    char text[kServerText + 8];
    ftp_server_text(line, text, sizeof text);
    log_infof("Server refused %s: %s\n", verb, text);
    return -1;
}

int ftp_final_reply(const char* verb) {
    char line[1024];
    int code = protrecv(line);
    if (code == 226 || code == 250) return 1;
    if (code == 0) {
        if (!ftp_stopped) log_infof("No final reply to %s from %s\n", verb, config_netmachine);
        return 0;
    }
    char text[kServerText + 8];
    ftp_server_text(line, text, sizeof text);
    log_infof("Server did not complete %s: %s\n", verb, text);
    return 0;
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
