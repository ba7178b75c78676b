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
// Passwords shorter than this are not looked for in a server's text.
constexpr size_t kShortestMasked = 4;

int64_t progress_at = 0;     // when the current unit of work began (milliseconds, monotonic)
int64_t looked_at = 0;       // when the stop file was last looked at
int64_t done_looked_at = 0;  // when the run time was last looked at
// When the run time was seen to be over (or a pass began after that): 0 before. A pass has one
// allowance from then.
int64_t run_over_at = 0;
bool past_run_time = false;  // the last ETIME came from that bound, not from a quiet peer

// A coarse clock is plenty for seconds, and cheap enough to read for every block.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// 0 while the current wait may go on; -1 with errno ETIME once the allowance is spent, or once
// the pass has gone on for an allowance past the end of the run time (a slow peer that keeps
// making progress is let off no further); ECANCELED once a stop was requested (looked at only when
// the wait has lasted a while, so a peer that answers at once is never cut off by a stop that
// ended the pass before).
int still_waiting() {
    int64_t now = now_ms();
    int64_t quiet = now - progress_at;
    if (quiet >= kPeerAllowance * 1000) {
        past_run_time = false;
        errno = ETIME;
        return -1;
    }
    if (now - done_looked_at >= 1000) {
        done_looked_at = now;
        if (run_over_at == 0 && check_done()) run_over_at = now;
    }
    if (run_over_at != 0 && now - run_over_at >= kPeerAllowance * 1000) {
        past_run_time = true;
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
    run_over_at = 0;
    done_looked_at = 0;
    past_run_time = false;
}

void peer_progress() {
    progress_at = now_ms();
}

void ftp_pass_begins() {
    if (run_over_at != 0) run_over_at = now_ms();
}

int ftp_arm(int fd) {
    struct timeval slice = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return -1;
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
}

int callsend(int fd, const char* data, int len, int* sent_out) {
    peer_progress();
    int sent = 0;
    if (sent_out != nullptr) *sent_out = 0;
    while (sent < len) {
        ssize_t n = send(fd, data + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            if (sent_out != nullptr) *sent_out = sent;
            peer_progress();  // the peer is taking it in: a large send is no single unit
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
            if (errno == ETIME && !past_run_time) errno = ETIMEDOUT;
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
    if (err == ETIME && past_run_time) {
        log_infof("Timed out: the pass with %s went on %d seconds past the run time\n",
                  config_netmachine, kPeerAllowance);
        return;
    }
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

namespace {

// Why a reply could not be read, for the message the reader or its caller logs.
enum class ReplyFault {
    kNone,
    kNothing,      // the connection ended (or failed) before a byte of the reply came
    kClosed,       // it ended inside the reply
    kTooShort,     // the first line holds fewer than four characters
    kBadResponse,  // its fourth character is neither "-" nor a blank
    kTooLong,      // a line of more than kLongestLine characters
};

struct ReplyRead {
    int code = 0;  // the reply's code, 0 when none could be read
    ReplyFault fault = ReplyFault::kNone;
    int received = 0;  // the last receive's result (-1 with err, 0 at the end of the stream)
    int err = 0;
};

// Reads one whole reply from k_s, however its bytes are cut into receives, and logs nothing.
// The reply has one allowance from its start: a peer that trickles it or never ends it is held
// to that as much as one that sends nothing. `line` (1024 bytes, or null) gets its final line.
ReplyRead read_reply(char* line) {
    char work[2048];
    size_t held = pending_length;
    memcpy(work, pending_reply, held);
    ftp_forget_pending();
    work[held] = '\0';
    peer_progress();

    ReplyRead r;
    bool got_any = held > 0;
    bool judged = false;  // the first line's code and separator have been looked at
    char code[5] = "";
    for (;;) {
        char* lf = static_cast<char*>(memchr(work, '\n', held));
        // The code and its separator are judged as soon as they are there (or the first line
        // ended short of them): a reply that is wrong from its start is not waited for.
        if (!judged && (held >= 4 || lf != nullptr)) {
            size_t first = lf != nullptr ? static_cast<size_t>(lf - work) : held;
            if (first < 4) {
                r.fault = ReplyFault::kTooShort;
                return r;
            }
            if (work[3] != '-' && work[3] != ' ') {
                r.fault = ReplyFault::kBadResponse;
                return r;
            }
            memcpy(code, work, 3);
            code[3] = ' ';
            code[4] = '\0';
            judged = true;
        }
        if (lf != nullptr) {
            size_t len = static_cast<size_t>(lf - work);
            if (len > kLongestLine) {
                r.fault = ReplyFault::kTooLong;
                return r;
            }
            *lf = '\0';
            if (line != nullptr) memcpy(line, work, len + 1);
            // A multi-line reply runs to the first line with its code and a blank; the lines
            // in between may have any form.
            bool final = strncmp(work, code, 4) == 0;
            held -= len + 1;
            memmove(work, lf + 1, held);
            work[held] = '\0';
            if (final) break;
            continue;
        }
        // No whole line is held: receive more behind what is there, while it fits.
        if (held > kLongestLine) {
            r.fault = ReplyFault::kTooLong;
            return r;
        }
        int n = callrecv(k_s, work + held, kReceiveSize);
        if (n <= 0) {
            r.fault = got_any ? ReplyFault::kClosed : ReplyFault::kNothing;
            r.received = n;
            r.err = errno;
            return r;
        }
        got_any = true;
        held += static_cast<size_t>(n);
        work[held] = '\0';
    }

    if (held > 0) {
        memcpy(pending_reply, work, held);
        pending_reply[held] = '\0';
        pending_length = held;
    }
    r.code = leading_number(code);
    return r;
}

// The reader's own message for a reply that could not be read: the end of the connection (with
// the system's reason when it failed), the spent allowance, or the protocol fault. Nothing for a
// stop request, whose line is logged already.
void log_reply_fault(const ReplyRead& r) {
    switch (r.fault) {
        case ReplyFault::kNone:
            return;
        case ReplyFault::kTooShort:
            log_info("Protocol error, response too short, connection closed\n");
            return;
        case ReplyFault::kBadResponse:
            log_info("Protocol error, bad response 1, connection closed\n");
            return;
        case ReplyFault::kTooLong:
            log_info("Protocol error, response line too long, connection closed\n");
            return;
        case ReplyFault::kNothing:
        case ReplyFault::kClosed:
            break;
    }
    if (r.received < 0 && (r.err == ETIME || r.err == ECANCELED)) {
        ftp_log_why(r.err);
        return;
    }
    log_info(r.fault == ReplyFault::kNothing ? "Connection closed.\n" : "Connection closed\n");
    if (r.received < 0) ftp_log_why(r.err);
}

}  // namespace

int protrecv(char* line) {
    ReplyRead r = read_reply(line);
    log_reply_fault(r);
    return r.code;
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
    // A password of a character or three is too likely to be part of any word to be masked.
    size_t secret = strlen(config_ftppass);
    if (secret < kShortestMasked) secret = 0;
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
    ReplyRead r = read_reply(line);
    if (r.code == 120) r = read_reply(line);  // "ready in a moment": the 220 follows
    if (r.code == 220) return 1;
    // A server that turns a client away without a word (at its limit of sessions, say) closes
    // at once: that, and not a missing text, is what happened.
    if (r.fault == ReplyFault::kNothing &&
        !(r.received < 0 && (r.err == ETIME || r.err == ECANCELED))) {
        log_info("ERROR: The server closed the connection before its welcome\n");
        if (r.received < 0) ftp_log_why(r.err);
        return 0;
    }
    if (r.fault != ReplyFault::kNone || r.code == 0) {
        log_reply_fault(r);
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

int ftp_expect(const char* verb, int wanted, int also) {
    char line[1024];
    ReplyRead r = read_reply(line);
    if (r.fault != ReplyFault::kNone) {
        log_reply_fault(r);
        if (!ftp_stopped) log_info("Protocol error\n");
        return 0;
    }
    if (r.code != 0 && (r.code == wanted || r.code == also)) return r.code;
    char text[kServerText + 8];
    ftp_server_text(line, text, sizeof text);
    if (refuses(r.code)) {
        log_infof("Server refused %s: %s\n", verb, text);
    } else {
        log_infof("ERROR: The server gave an unexpected reply to %s: %s\n", verb, text);
    }
    return 0;
}

int ftp_final_reply(const char* verb) {
    char line[1024];
    ReplyRead r = read_reply(line);
    if (r.fault == ReplyFault::kNone && (r.code == 226 || r.code == 250)) return 1;
    if (r.fault != ReplyFault::kNone) {
        // What is missing first, then why: the first line is the one a reader of the log (and
        // certify's account of the failure) goes by.
        if (!ftp_stopped) log_infof("No final reply to %s from %s\n", verb, config_netmachine);
        log_reply_fault(r);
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
