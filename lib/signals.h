// The abort signals, SIGHUP and SIGINT: what the library does so the abort handler may run at any
// moment. The log and status writers block them while they format and write; the frame blocks
// them around fork until a child's pid is in its slot, and around each reap until the slot is
// clear.
//
// The abort handler logs too, so everything on its path formats with the few functions below:
// stores into a caller's buffer and nothing else (no malloc, no stdio, no locale, no libc time
// conversion). The time of day comes from the zone offset noted before, outside the handler.
#pragma once

#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <time.h>

// Blocks SIGHUP and SIGINT, the abort signals, for the life of the object; the mask from before
// is restored at the end and kept in saved() (for a process started meanwhile).
class AbortSignalsBlocked {
  public:
    AbortSignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~AbortSignalsBlocked() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    AbortSignalsBlocked(const AbortSignalsBlocked&) = delete;
    AbortSignalsBlocked& operator=(const AbortSignalsBlocked&) = delete;
    const sigset_t* saved() const { return &saved_; }

  private:
    sigset_t saved_;
};

// Set while the abort handler runs: code it calls must not ask libc for anything unsafe there.
inline volatile sig_atomic_t velk_in_abort_handler = 0;

// Formats like snprintf, for the conversions %s, %d, %u and %%, with stores only. The text is
// always terminated inside `size` bytes (cut when it does not fit); the result is the length the
// whole text needs, as snprintf's, so `result >= size` tells a text that did not fit. Any other
// conversion is copied as it stands, so a mistake shows in the text.
inline int velk_vformat(char* out, size_t size, const char* fmt, va_list ap) {
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 < size) out[n] = c;
        n++;
    };
    auto put_number = [&](unsigned long long v, bool negative) {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative) put('-');
        while (k > 0) put(digits[--k]);
    };
    for (const char* p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            put(*p);
            continue;
        }
        switch (p[1]) {
            case 's': {
                const char* s = va_arg(ap, const char*);
                for (s = s != nullptr ? s : "(null)"; *s != '\0'; s++) put(*s);
                break;
            }
            case 'd': {
                long long v = va_arg(ap, int);
                put_number(static_cast<unsigned long long>(v < 0 ? -v : v), v < 0);
                break;
            }
            case 'u':
                put_number(va_arg(ap, unsigned), false);
                break;
            case '%':
                put('%');
                break;
            default:
                put('%');
                continue;  // the next character is copied as text
        }
        p++;
    }
    if (size > 0) out[n < size ? n : size - 1] = '\0';
    return static_cast<int>(n);
}

__attribute__((format(printf, 3, 4))) inline int velk_format(char* out, size_t size,
                                                             const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = velk_vformat(out, size, fmt, ap);
    va_end(ap);
    return n;
}

// The local zone's offset from UTC in seconds, as last noted; the handler's clock adds it.
inline volatile sig_atomic_t velk_zone_offset = 0;

// Notes the zone offset in force at `now` (localtime_r: never from the handler).
inline void velk_note_zone_offset(time_t now) {
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) velk_zone_offset = static_cast<int>(tm.tm_gmtoff);
}

// The time of day of `t` as the log lines show it, the ten characters " hh:mm:ss " (blanks
// around), from the noted zone offset; `out` gets them and a terminator.
inline void velk_time_slice(time_t t, char (&out)[11]) {
    long long local = static_cast<long long>(t) + velk_zone_offset;
    long long second = ((local % 86400) + 86400) % 86400;
    int hms[3] = {static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                  static_cast<int>(second % 60)};
    out[0] = ' ';
    for (int i = 0; i < 3; i++) {
        out[1 + 3 * i] = static_cast<char>('0' + hms[i] / 10);
        out[2 + 3 * i] = static_cast<char>('0' + hms[i] % 10);
        out[3 + 3 * i] = i < 2 ? ':' : ' ';
    }
    out[10] = '\0';
}
