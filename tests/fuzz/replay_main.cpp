// SPDX-License-Identifier: MIT
// Runs a fuzz target over stored inputs without the fuzzing engine, so the
// corpus serves as an ordinary test: replay_<target> FILE_OR_FOLDER...
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The linked fuzz target defines both; main takes the engine's place, calling the first once and
// the second for each file it can open.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// False means the file could not be opened. A failed check in the receiver target aborts the
// process instead, so later files are not run.
bool RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    size_t count = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                // RunFile stands left of ok, so an earlier unreadable file does not keep the rest
                // from running.
                ok = RunFile(entry.path()) && ok;
                ++count;
            }
        } else {
            ok = RunFile(path) && ok;
            ++count;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", count);
    // Without arguments, or with empty folders alone, count stays 0 and the exit code is 1, so an
    // empty corpus cannot pass.
    return ok && count > 0 ? 0 : 1;
}
