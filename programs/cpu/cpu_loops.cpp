// The four benchmark loops. Nothing ever reads their results, so the storage is what keeps the
// compiler from shortening them: the memory variables are volatile, so every counted load,
// operation and store happens on every pass, in order; benchm's operands stay in registers but
// pass through empty asm statements that hide their values, so each multiply and each divide is
// a real instruction and x * y / y is never folded back to x.
#include "cpu_unit.h"

extern "C" {

__attribute__((noinline)) void bench(int n) {
    volatile int v[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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
}

__attribute__((noinline)) void benchm(int n) {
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
}

__attribute__((noinline)) void fbench(int n) {
    volatile double f[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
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
}

__attribute__((noinline)) void fbenchm(int n) {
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
}
}
