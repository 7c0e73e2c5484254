// Replays every kept fuzzer finding, and every corpus fixture, through the
// code the fuzzers run. A replay passes when it returns: the entry code
// aborts on a broken promise, the sanitizers (or, in the plain build run
// under Electric Fence, the guard pages) stop the process on a bad access.
// Also checks the fuzzers' own parts: the guarded buffer and the AVI, MP4
// and Matroska mutators.
//
// Formats are registered for the whole process: each replay registers its
// own, so one test per process (as CTest runs them) replays exactly what
// its fuzzer ran; a run of several tests in one process reads AVI inputs
// with the other formats registered too.
#include "avi_mutator.h"
#include "corpus_util.h"
#include "ebml_mutator.h"
#include "ebml_tree.h"
#include "fuzz_entry.h"
#include "guarded_buffer.h"
#include "iso_mutator.h"
#include "iso_tree.h"
#include "riff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = FRAMORA_FUZZ_REGRESSIONS;

// One subdirectory per target, and the entry code its inputs go through.
struct Target {
    const char* dir;
    void (*run)(const uint8_t*, size_t);
};
const Target kTargets[] = {
    {"avi", fuzz::RunAviInput},
    {"bmp", fuzz::RunBmpInput},
    {"mp4", fuzz::RunMp4Input},
    {"mkv", fuzz::RunMkvInput},
};

// One kept input: its target and its name relative to kRoot ("avi/NAME"),
// or an empty name when the target's folder holds no input at all.
struct Kept {
    const Target* target;
    std::string name;
};

// What test listings show of a case: its file, or the folder it lacks.
void PrintTo(const Kept& k, std::ostream* os) {
    *os << (k.name.empty() ? std::string(k.target->dir) + "/ (empty)" : k.name);
}

// Every kept input of every target, sorted by name within a target. A
// target whose folder is missing or empty gets one case that fails: a
// family of replays that silently ran nothing would look like a pass.
std::vector<Kept> Inputs() {
    std::vector<Kept> out;
    for (const Target& t : kTargets) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(kRoot / t.dir, ec))
            if (e.is_regular_file()) names.push_back(std::string(t.dir) + "/" + e.path().filename().string());
        std::sort(names.begin(), names.end());
        if (names.empty()) names.push_back("");
        for (std::string& n : names) out.push_back({&t, std::move(n)});
    }
    return out;
}

std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TestName(const ::testing::TestParamInfo<Kept>& info) {
    std::string name = std::string(info.param.target->dir) + "_" +
                       (info.param.name.empty() ? "no_kept_input" : fs::path(info.param.name).stem().string());
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class Regression : public ::testing::TestWithParam<Kept> {};

TEST_P(Regression, Replays) {
    const Kept& k = GetParam();
    ASSERT_FALSE(k.name.empty()) << "no kept input in " << kRoot / k.target->dir;
    const std::vector<uint8_t> data = ReadFile(kRoot / k.name);
    ASSERT_FALSE(data.empty()) << k.name;
    k.target->run(data.data(), data.size());
}

INSTANTIATE_TEST_SUITE_P(Kept, Regression, ::testing::ValuesIn(Inputs()), TestName);

// An input kept anywhere else would never be replayed.
TEST(FuzzRegressions, EveryInputIsInATargetDirectory) {
    ASSERT_TRUE(fs::is_directory(kRoot)) << kRoot;
    for (const auto& e : fs::recursive_directory_iterator(kRoot)) {
        if (!e.is_regular_file()) continue;
        const std::string parent = e.path().parent_path().filename().string();
        const bool known = e.path().parent_path().parent_path() == kRoot &&
                           std::any_of(std::begin(kTargets), std::end(kTargets),
                                       [&](const Target& t) { return parent == t.dir; });
        EXPECT_TRUE(known) << e.path() << " is not in " << kRoot << "/avi, /bmp, /mp4 or /mkv";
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

// --- MP4 and Matroska: the seeds make_container_seeds.sh writes ----------

// The seeds of one kind ("mp4" or "mkv"), read whole.
std::vector<std::vector<uint8_t>> Seeds(const char* kind) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(FRAMORA_CONTAINER_SEEDS) / kind, ec))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<uint8_t>> out;
    for (const fs::path& p : paths) out.push_back(ReadFile(p));
    return out;
}

// Every seed through its fuzzer's entry code: the files the fuzzers start
// from open and read without a fault.
TEST(FuzzSeeds, ReplaysEverySeed) {
    const auto mp4 = Seeds("mp4"), mkv = Seeds("mkv");
    ASSERT_GT(mp4.size(), 10u) << "seeds missing in " << FRAMORA_CONTAINER_SEEDS;
    ASSERT_GT(mkv.size(), 10u) << "seeds missing in " << FRAMORA_CONTAINER_SEEDS;
    for (const auto& d : mp4) fuzz::RunMp4Input(d.data(), d.size());
    for (const auto& d : mkv) fuzz::RunMkvInput(d.data(), d.size());
}

// Real files, their cut prefixes and garbage: a table of what each tree
// must give back byte for byte when nothing is edited.
std::vector<std::vector<uint8_t>> RoundTripInputs(const std::vector<std::vector<uint8_t>>& files) {
    std::vector<std::vector<uint8_t>> inputs = files;
    std::minstd_rand rng(5);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> v(rng() % 300);
        for (uint8_t& b : v) b = uint8_t(rng());
        if (i % 2 && !files.empty()) {
            const std::vector<uint8_t>& src = files[i % files.size()];
            v.assign(src.begin(), src.begin() + std::min<size_t>(src.size(), rng() % src.size() + 1));
        }
        inputs.push_back(v);
    }
    return inputs;
}

TEST(IsoTree, RoundTripsRealFilesAndAnyBytes) {
    const auto files = Seeds("mp4");
    ASSERT_GT(files.size(), 10u);
    for (const auto& f : files) EXPECT_TRUE(fuzz::LooksLikeIso(f.data(), f.size()));
    for (const auto& in : RoundTripInputs(files))
        ASSERT_EQ(fuzz::WriteIso(fuzz::ParseIso(in.data(), in.size())), in);
}

TEST(EbmlTree, RoundTripsRealFilesAndAnyBytes) {
    const auto files = Seeds("mkv");
    ASSERT_GT(files.size(), 10u);
    for (const auto& f : files) EXPECT_TRUE(fuzz::LooksLikeEbml(f.data(), f.size()));
    for (const auto& in : RoundTripInputs(files))
        ASSERT_EQ(fuzz::WriteEbml(fuzz::ParseEbml(in.data(), in.size())), in);
}

// A byte mutator that depends on its input only, so that mutants repeat:
// flips a bit in the middle, or adds a byte to an empty buffer.
size_t FlipMiddle(uint8_t* data, size_t size, size_t max) {
    if (size) {
        data[size / 2] ^= 0x10;
        return size;
    }
    if (max) data[size++] = 0x42;
    return size;
}

using Mutate = size_t (*)(uint8_t*, size_t, size_t, unsigned, fuzz::ByteMutator);
using CrossOver = size_t (*)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t, unsigned);
using Looks = bool (*)(const uint8_t*, size_t);

// Mutants of each seed stay within the size limit, differ from their seed,
// most still parse as a file of their kind, and the same seed gives the same
// mutant; crossovers with another seed stay within the limit.
void CheckMutator(const char* kind, Mutate mutate, CrossOver cross, Looks looks) {
    const auto files = Seeds(kind);
    ASSERT_GT(files.size(), 10u);
    int mutants = 0, parsed = 0, changed = 0;
    for (size_t k = 0; k < files.size(); ++k) {
        const std::vector<uint8_t>& seed = files[k];
        const size_t max = seed.size() + 512;
        for (unsigned s = 0; s < 100; ++s) {
            std::vector<uint8_t> buf(seed), again(seed);
            buf.resize(max);
            again.resize(max);
            const size_t n = mutate(buf.data(), seed.size(), max, s, FlipMiddle);
            ASSERT_LE(n, max) << kind << " " << k << " seed " << s;
            ASSERT_EQ(mutate(again.data(), seed.size(), max, s, FlipMiddle), n);
            buf.resize(n);
            again.resize(n);
            ASSERT_EQ(buf, again);
            ++mutants;
            parsed += looks(buf.data(), n);
            changed += buf != seed;
            std::vector<uint8_t> out(max);
            const std::vector<uint8_t>& other = files[(k + 1) % files.size()];
            ASSERT_LE(cross(buf.data(), n, other.data(), other.size(), out.data(), max, s), max);
        }
    }
    EXPECT_GE(parsed * 10, mutants * 8) << parsed << " of " << mutants << " parse";
    EXPECT_GE(changed * 10, mutants * 8) << changed << " of " << mutants << " changed";
}

TEST(IsoMutator, KeepsSizeLimitAndMostlyTheTree) {
    CheckMutator("mp4", fuzz::MutateIso, fuzz::CrossOverIso, fuzz::LooksLikeIso);
}

TEST(EbmlMutator, KeepsSizeLimitAndMostlyTheTree) {
    CheckMutator("mkv", fuzz::MutateEbml, fuzz::CrossOverEbml, fuzz::LooksLikeEbml);
}

}  // namespace
