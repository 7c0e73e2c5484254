// Replays every kept fuzzer finding through the code the fuzzers run. A
// replay passes when it returns: the entry code aborts on a broken promise,
// and the sanitizers stop the process on a leak or a bad access.
#include "fuzz_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::vector<uint8_t> Bytes(const std::string& name) {
    std::ifstream in(kRoot / name, std::ios::binary);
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
    const std::vector<uint8_t> data = Bytes(GetParam());
    ASSERT_FALSE(data.empty()) << GetParam();
    fuzz::RunAviInput(data.data(), data.size());
}

TEST_P(BmpRegression, Replays) {
    const std::vector<uint8_t> data = Bytes(GetParam());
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

}  // namespace
