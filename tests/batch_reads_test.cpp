// Batched positioned reads (imtk/batch_reads.h), through io_uring and with
// its pread fallback: every request gets the file's bytes or is reported
// short, and the process's read accounting counts both kinds.
#include "batch_reads.h"
#include "process_io.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Request {
    int64_t offset;
    size_t len;
    bool complete;  // the file holds all its bytes
};

class BatchReadsTest : public ::testing::TestWithParam<bool> {};

TEST_P(BatchReadsTest, EachRequestGetsTheFilesBytesOrIsShort) {
    Bytes content(1 << 20);
    std::mt19937 rng(7);
    for (uint8_t& b : content) b = static_cast<uint8_t>(rng());
    const std::string path = ScratchFile(GetParam() ? "ring.bin" : "pread.bin", content);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int64_t size = static_cast<int64_t>(content.size());

    std::vector<Request> requests = {
        {0, 16, true},          {size - 16, 16, true}, {size - 5, 16, false},
        {size, 1, false},       {size + 4096, 8, false}, {12345, 0, true},
    };
    std::uniform_int_distribution<int64_t> at(0, size - 600);
    std::uniform_int_distribution<size_t> len(1, 512);
    while (requests.size() < 200) requests.push_back({at(rng), len(rng), true});

    // Twice over, a ring each time.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        imtk::BatchReads io(fd, 256, GetParam());
        if (!GetParam()) {
            EXPECT_FALSE(io.UsesRing());
        }
        std::vector<Bytes> got(requests.size());
        std::vector<size_t> ids;
        size_t wanted = 0;
        for (size_t i = 0; i < requests.size(); ++i) {
            got[i].assign(requests[i].len, 0xEE);
            ids.push_back(io.Add(requests[i].offset, got[i].data(), requests[i].len));
            if (requests[i].complete) wanted += requests[i].len;
        }
        const long long before = ProcessBytesRead();
        io.Run();
        const long long read = ProcessBytesRead() - before;
        for (size_t i = 0; i < requests.size(); ++i) {
            const Request& r = requests[i];
            SCOPED_TRACE("request at " + std::to_string(r.offset) + ", " + std::to_string(r.len) + " bytes");
            EXPECT_EQ(io.Complete(ids[i]), r.complete);
            if (r.complete) {
                EXPECT_EQ(got[i], Bytes(content.begin() + r.offset, content.begin() + r.offset + static_cast<long>(r.len)));
            }
        }
        // The ring's reads are not in rchar: the reader counts them itself.
        EXPECT_GE(read, static_cast<long long>(wanted));
        EXPECT_LT(read, static_cast<long long>(wanted) + 65536);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ring, BatchReadsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ring" : "pread"; });

}  // namespace
