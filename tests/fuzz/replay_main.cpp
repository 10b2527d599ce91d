// Replays a corpus through the fuzz entry point without libFuzzer, so that every test run
// feeds the checked-in inputs to the sanitizer builds.
//   fuzz_replay CORPUS        CORPUS holds one folder per target, named after it
//   fuzz_replay TARGET FILE…  the files as inputs of that target (a crash's input)
//   fuzz_replay --list        the names of the targets
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

// The entry point's form of a target's input: the byte that picks the target, then it.
void replay(const fuzz::Target& target, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> input{static_cast<uint8_t>(&target - fuzz::targets().data())};
    input.insert(input.end(), std::istreambuf_iterator<char>(in), {});
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

std::vector<fs::path> filesOf(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

int replayCorpus(const fs::path& root) {
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        std::fprintf(stderr, "fuzz_replay: %s is no folder\n", root.c_str());
        return 2;
    }
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_directory()) folders.push_back(entry.path());
    }
    std::sort(folders.begin(), folders.end());
    size_t inputs = 0;
    for (const fs::path& folder : folders) {
        const fuzz::Target* target = fuzz::findTarget(folder.filename().string());
        if (target == nullptr) {  // a target was renamed or removed without its corpus
            std::fprintf(stderr, "fuzz_replay: %s belongs to no target\n", folder.c_str());
            return 2;
        }
        const std::vector<fs::path> files = filesOf(folder);
        for (const fs::path& file : files) replay(*target, file);
        std::printf("%-14s %zu inputs\n", target->name, files.size());
        inputs += files.size();
    }
    for (const fuzz::Target& t : fuzz::targets()) {
        if (!fs::is_directory(root / t.name)) std::printf("%-14s no corpus\n", t.name);
    }
    std::printf("replayed %zu inputs of %zu targets\n", inputs, folders.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const fuzz::Target& t : fuzz::targets()) std::printf("%s\n", t.name);
        return 0;
    }
    if (argc == 2) return replayCorpus(argv[1]);
    if (argc >= 3) {
        const fuzz::Target* target = fuzz::findTarget(argv[1]);
        if (target == nullptr) {
            std::fprintf(stderr, "fuzz_replay: no target named \"%s\"\n", argv[1]);
            return 2;
        }
        for (int i = 2; i < argc; ++i) replay(*target, argv[i]);
        std::printf("replayed %d inputs of %s\n", argc - 2, target->name);
        return 0;
    }
    std::fprintf(stderr, "usage: fuzz_replay CORPUS | TARGET FILE... | --list\n");
    return 2;
}
