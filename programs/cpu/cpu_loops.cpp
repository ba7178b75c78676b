// The four benchmark loops. The memory variables are volatile, so every counted load, operation
// and store happens on every pass, in order; benchm's operands stay in registers but pass through
// empty asm statements that hide their values, so each multiply and each divide is a real
// instruction and x * y / y is never folded back to x.
//
// Each loop returns its result: what its variables hold after the passes, folded into one 64-bit
// number once the passes are done, so nothing is added to the pass loop itself. For the pass
// counts the test uses, those results are known (cpu_expected): a processor that adds, divides or
// stores wrongly gives another.
#include <stdint.h>
#include <string.h>

#include "cpu_unit.h"

namespace {

constexpr uint64_t FOLD = 1000003;  // odd: a change in any one value changes the fold

inline uint64_t bits_of(double d) {
    uint64_t b;
    memcpy(&b, &d, sizeof b);
    return b;
}

}  // namespace

extern "C" {

__attribute__((noinline)) unsigned long long bench(int n) {
    volatile int v[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (; n > 0; n--) {
        v[0] = v[0] + 1;
        v[1] = v[1] + 1;
        v[2] = v[2] + 1;
        v[3] = v[3] + 1;
        v[4] = v[4] + 1;
        v[5] = v[5] - 1;
        v[6] = v[6] - 1;
        v[7] = v[7] - 1;
        v[8] = v[8] - 1;
        v[9] = v[9] - 1;
    }
    uint64_t r = 0;
    for (int k = 0; k < 10; k++) r = r * FOLD + static_cast<uint32_t>(v[k]);
    return r;
}

__attribute__((noinline)) unsigned long long benchm(int n) {
    int x = 30069;
    int y = 30069;
    asm volatile("" : "+r"(y));  // the divisor is not a known constant
    for (; n > 0; n--) {
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
        x = x * y;
        asm volatile("" : "+r"(x));
        x = x / y;
        asm volatile("" : "+r"(x));
    }
    return static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32 | static_cast<uint32_t>(y);
}

__attribute__((noinline)) unsigned long long fbench(int n) {
    volatile double f[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (; n > 0; n--) {
        f[0] = f[0] + 1.0;
        f[1] = f[1] + 1.0;
        f[2] = f[2] + 1.0;
        f[3] = f[3] + 1.0;
        f[4] = f[4] + 1.0;
        f[5] = f[5] - 1.0;
        f[6] = f[6] - 1.0;
        f[7] = f[7] - 1.0;
        f[8] = f[8] - 1.0;
        f[9] = f[9] - 1.0;
    }
    uint64_t r = 0;
    for (int k = 0; k < 10; k++) r = r * FOLD + bits_of(f[k]);
    return r;
}

__attribute__((noinline)) unsigned long long fbenchm(int n) {
    volatile double x = 30069.1234;
    volatile double y = 30069.1234;
    for (; n > 0; n--) {
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
        x = x * y;
        x = x / y;
    }
    return bits_of(x) * FOLD + bits_of(y);
}
}
