// Replays fuzz inputs without libFuzzer: every file named on the command line, and every file in
// every folder named there, goes once through the target's LLVMFuzzerTestOneInput. Built with
// the ordinary compiler, so ctest keeps the corpus and every past crash input passing (and, in the
// sanitizer build, clean under AddressSanitizer and UndefinedBehaviorSanitizer).
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool read_file(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    fclose(f);
    return true;
}

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') names.push_back(e->d_name);  // skips ".", ".." and ".gitkeep"
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) collect(argv[i], files);
    if (files.empty()) {
        fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::string data;
    for (const std::string& path : files) {
        if (!read_file(path, data)) {
            fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), data.size());
        // A copy of exactly the input's size, so a read past its end is caught as libFuzzer would.
        std::vector<uint8_t> exact(data.begin(), data.end());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    fprintf(stderr, "%zu inputs replayed\n", files.size());
    return 0;
}
