// Runs a libFuzzer target's entry over saved inputs without libFuzzer, so that every build
// (the sanitizer build too) replays what fuzz runs once found: each file named, and each file
// in each folder named, in name order. Exits 77 (reported as skipped) when there is no input.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

constexpr int SkipStatus = 77;

std::vector<uint8_t> ReadAll(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char **argv) {
    namespace fs = std::filesystem;
    std::set<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (fs::is_directory(argv[i], error)) {
            for (const auto &entry : fs::directory_iterator(argv[i], error))
                if (entry.is_regular_file())
                    inputs.insert(entry.path());
        } else if (fs::is_regular_file(argv[i], error)) {
            inputs.insert(argv[i]);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
    }
    for (const fs::path &path : inputs) {
        std::printf("replaying %s\n", path.filename().c_str());
        std::fflush(stdout);
        const std::vector<uint8_t> bytes = ReadAll(path);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%zu inputs replayed\n", inputs.size());
    return inputs.empty() ? SkipStatus : 0;
}
