// Replays every kept fuzzer finding, and every corpus fixture, through the
// code the fuzzers run. A replay passes when it returns: the entry code
// aborts on a broken promise, the sanitizers (or, in the plain build run
// under Electric Fence, the guard pages) stop the process on a bad access.
// Also checks the fuzzers' own parts: the guarded buffer and the AVI
// mutator.
#include "avi_mutator.h"
#include "corpus_util.h"
#include "fuzz_entry.h"
#include "guarded_buffer.h"
#include "riff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = FRAMORA_FUZZ_REGRESSIONS;
// Subdirectory per target.
const char* const kTargets[] = {"avi", "bmp"};

// Names relative to kRoot, "avi/NAME".
std::vector<std::string> Inputs(const char* target) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(kRoot / target, ec))
        if (e.is_regular_file()) out.push_back(std::string(target) + "/" + e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = fs::path(info.param).stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class AviRegression : public ::testing::TestWithParam<std::string> {};
class BmpRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(AviRegression, Replays) {
    const std::vector<uint8_t> data = ReadFile(kRoot / GetParam());
    ASSERT_FALSE(data.empty()) << GetParam();
    fuzz::RunAviInput(data.data(), data.size());
}

TEST_P(BmpRegression, Replays) {
    const std::vector<uint8_t> data = ReadFile(kRoot / GetParam());
    ASSERT_FALSE(data.empty()) << GetParam();
    fuzz::RunBmpInput(data.data(), data.size());
}

INSTANTIATE_TEST_SUITE_P(Kept, AviRegression, ::testing::ValuesIn(Inputs("avi")), TestName);
INSTANTIATE_TEST_SUITE_P(Kept, BmpRegression, ::testing::ValuesIn(Inputs("bmp")), TestName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BmpRegression);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AviRegression);

// An input kept anywhere else would never be replayed.
TEST(FuzzRegressions, EveryInputIsInATargetDirectory) {
    ASSERT_TRUE(fs::is_directory(kRoot)) << kRoot;
    for (const auto& e : fs::recursive_directory_iterator(kRoot)) {
        if (!e.is_regular_file()) continue;
        const std::string parent = e.path().parent_path().filename().string();
        const bool known = e.path().parent_path().parent_path() == kRoot &&
                           std::find(std::begin(kTargets), std::end(kTargets), parent) != std::end(kTargets);
        EXPECT_TRUE(known) << e.path() << " is not in " << kRoot << "/avi or /bmp";
    }
}

// The corpus fixtures (valid files of every codec, and the bad inputs)
// through the AVI entry code, for the detector this build has.
TEST(FuzzCorpus, ReplaysEveryFixture) {
    int files = 0;
    std::error_code ec;
    std::vector<fs::path> paths;
    for (const auto& e : fs::directory_iterator(CorpusDir(), ec))
        if (e.is_regular_file() && e.path().extension() == ".avi") paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        SCOPED_TRACE(p.string());
        const std::vector<uint8_t> data = ReadFile(p);
        fuzz::RunAviInput(data.data(), data.size());
        ++files;
    }
    EXPECT_GT(files, 20) << "corpus missing in " << CorpusDir();
}

TEST(GuardedBuffer, EndsAtAnInaccessiblePage) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{161 * 97 * 3}}) {
        fuzz::GuardedBuffer buf(size);
        ASSERT_NE(buf.data(), nullptr);
        const uintptr_t end = reinterpret_cast<uintptr_t>(buf.data() + size);
        EXPECT_EQ(end % fuzz::GuardedBuffer::PageSize(), 0u) << size;
        if (size) buf.data()[size - 1] = 1;  // the last byte is writable
    }
    EXPECT_DEATH(
        {
            fuzz::GuardedBuffer buf(100);
            volatile uint8_t* p = buf.data();
            p[100] = 1;
        },
        "");
}

// What libFuzzer's byte mutator does, deterministically: flip a bit, or
// add a byte.
size_t FlipOrGrow(uint8_t* data, size_t size, size_t max) {
    static std::minstd_rand rng(7);
    if (size && rng() % 2) {
        data[rng() % size] ^= uint8_t(1u << (rng() % 8));
        return size;
    }
    if (size < max) data[size++] = uint8_t(rng());
    return size;
}

// Mutants of each AVI fixture stay within the size limit, differ from
// their seed, and most still parse as an AVI (hdrl with avih, movi).
TEST(AviMutator, KeepsSizeLimitAndMostlyTheTree) {
    int files = 0, mutants = 0, parsed = 0, changed = 0;
    for (const CorpusEntry& e : ReadCorpus()) {
        std::vector<uint8_t> seed = ReadFile(e.file);
        if (!fuzz::LooksLikeAvi(seed.data(), seed.size())) continue;
        ++files;
        // A limit just past the seed, as libFuzzer's max_len cuts inputs.
        seed.resize(std::min<size_t>(seed.size(), 65536));
        const size_t max = seed.size() + 512;
        for (unsigned s = 0; s < 100; ++s) {
            std::vector<uint8_t> buf(seed);
            buf.resize(max);
            const size_t n = fuzz::MutateAvi(buf.data(), seed.size(), max, s, FlipOrGrow);
            ASSERT_LE(n, max) << e.name << " seed " << s;
            buf.resize(n);
            ++mutants;
            parsed += fuzz::LooksLikeAvi(buf.data(), n);
            changed += buf != seed;

            std::vector<uint8_t> out(max);
            const size_t c = fuzz::CrossOverAvi(buf.data(), n, seed.data(), seed.size(), out.data(), max, s);
            ASSERT_LE(c, max);
        }
    }
    ASSERT_GT(files, 10) << "corpus missing in " << CorpusDir();
    EXPECT_GE(parsed * 10, mutants * 8) << parsed << " of " << mutants << " parse";
    EXPECT_GE(changed * 10, mutants * 9) << changed << " of " << mutants << " changed";
}

// Any bytes come back unchanged through the tree when nothing is edited,
// so a mutation changes only what it means to.
TEST(AviMutator, TreeRoundTripsAnyBytes) {
    std::minstd_rand rng(11);
    std::vector<std::vector<uint8_t>> inputs;
    for (const CorpusEntry& e : ReadCorpus()) inputs.push_back(ReadFile(e.file));
    for (int i = 0; i < 200; ++i) {  // garbage, and headers cut anywhere
        std::vector<uint8_t> v(rng() % 300);
        for (uint8_t& b : v) b = uint8_t(rng());
        if (i % 2 && !inputs.empty()) {
            const std::vector<uint8_t>& src = inputs[i % inputs.size()];
            v.assign(src.begin(), src.begin() + std::min<size_t>(src.size(), rng() % 4096));
        }
        inputs.push_back(v);
    }
    for (const std::vector<uint8_t>& in : inputs) {
        // Pad bytes are written as zero: compare with those zeroed.
        const std::vector<uint8_t> out = fuzz::WriteRiff(fuzz::ParseRiff(in.data(), in.size()));
        ASSERT_EQ(out.size(), in.size());
        size_t diff = 0;
        for (size_t i = 0; i < in.size(); ++i) diff += in[i] != out[i] && out[i] != 0;
        EXPECT_EQ(diff, 0u);
    }
}

}  // namespace
