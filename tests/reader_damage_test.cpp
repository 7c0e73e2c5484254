// A chunk that holds data but gives no picture (MJPEG zeroed, H.264 with its
// slice header garbled): that frame is code 2 in every order, never the
// picture before it in silence, and the frames around it still decode
// exactly. VideoClass reports it with its two console lines.
#include "VideoClass.h"
#include "reader_util.h"

#include <algorithm>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

namespace {

// Checks files with one damaged frame against raw reference pictures of 3 bytes a pixel.
// ReadDamaged turns the "damaged" list into Damaged records, and both tests loop over them: one
// reads through the imFile calls in several orders, the other through VideoClass with std::cout
// captured by Console. In each record entry.expected is the index of the damaged frame, and exact
// holds the indices whose pixels must match the reference to within 2. Frames in neither group may
// fail with the access code.
struct Damaged {
    HostileEntry entry;
    std::string reference;
    int width = 0, height = 0;
    std::set<int> exact;
};

// Extra fields are, in order, the reference file relative to the corpus directory, width, height
// and the exact ranges; an entry with fewer than four is skipped.
std::vector<Damaged> ReadDamaged() {
    std::vector<Damaged> out;
    for (const HostileEntry& e : ReadHostile("damaged")) {
        if (e.extra.size() < 4) continue;
        Damaged d;
        d.entry = e;
        d.reference = CorpusDir() + "/" + e.extra[0];
        d.width = std::stoi(e.extra[1]);
        d.height = std::stoi(e.extra[2]);
        std::stringstream ranges(e.extra[3]);
        std::string range;
        // Ranges are inclusive and separated by commas: "0-4,8" gives 0, 1, 2, 3, 4 and 8. Without
        // a dash, find returns npos, so substr(0, npos) is the whole number and hi equals lo.
        while (std::getline(ranges, range, ',')) {
            const size_t dash = range.find('-');
            const int lo = std::stoi(range.substr(0, dash));
            const int hi = dash == std::string::npos ? lo : std::stoi(range.substr(dash + 1));
            for (int i = lo; i <= hi; ++i) d.exact.insert(i);
        }
        out.push_back(d);
    }
    return out;
}

TEST(ReaderDamage, NoPictureIsCodeTwoAndTheNeighboursStayExact) {
    imFormatAVI();
    const std::vector<Damaged> cases = ReadDamaged();
    ASSERT_FALSE(cases.empty()) << "no damaged files in " << CorpusDir();
    for (const Damaged& d : cases) {
        SCOPED_TRACE(d.entry.name);
        int err = -1;
        FileHandle file = OpenFile(d.entry.file, &err);
        ASSERT_EQ(err, 0);
        int count = 0;
        imFileGetInfo(file.get(), nullptr, nullptr, &count);
        const size_t frameBytes = static_cast<size_t>(d.width) * d.height * 3;
        const std::vector<unsigned char> ref = ReadFile(d.reference);
        ASSERT_EQ(ref.size() % frameBytes, 0u);
        ASSERT_EQ(count, static_cast<int>(ref.size() / frameBytes));

        std::vector<int> sequential(count), backward, shuffled;
        for (int i = 0; i < count; ++i) sequential[i] = i;
        backward.assign(sequential.rbegin(), sequential.rend());
        shuffled = sequential;
        // The fixed seed repeats the same order on each run, so a failure can be reproduced.
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(99));
        const std::pair<const char*, std::vector<int>> orders[] = {
            {"sequential", sequential}, {"backward", backward}, {"shuffled", shuffled}};
        // One open file serves all the orders, so the backward and shuffled passes start from
        // whatever state the pass before left in the reader.
        for (const auto& order : orders) {
            for (int i : order.second) {
                int w, h, mode, type;
                const int code = imFileReadImageInfo(file.get(), i, &w, &h, &mode, &type);
                if (i == d.entry.expected) {
                    EXPECT_EQ(code, IM_ERR_ACCESS) << order.first << " frame " << i;
                    continue;
                }
                if (!d.exact.count(i)) {
                    // Frames that refer to the lost picture: a picture or code 2.
                    EXPECT_TRUE(code == 0 || code == IM_ERR_ACCESS) << order.first << " frame " << i << ": " << code;
                    continue;
                }
                ASSERT_EQ(code, 0) << order.first << " frame " << i;
                ASSERT_EQ(w, d.width);
                ASSERT_EQ(h, d.height);
                std::vector<unsigned char> px(frameBytes);
                ASSERT_EQ(imFileReadImageData(file.get(), px.data(), 0, IM_PACKED), 0);
                EXPECT_LE(MaxDiff(px.data(), ref.data() + frameBytes * i, frameBytes), 2) << order.first << " frame " << i;
            }
        }
    }
}

class Console {
public:
    // Relies on out_ being declared before old_: members are built in that order, so the buffer
    // exists when std::cout is pointed at it. The destructor puts the old buffer back before out_
    // goes.
    Console() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~Console() { std::cout.rdbuf(old_); }
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* old_;
};

TEST(ReaderDamage, VideoClassReportsTheFrameWithoutAPicture) {
    const std::vector<Damaged> cases = ReadDamaged();
    ASSERT_FALSE(cases.empty());
    for (const Damaged& d : cases) {
        SCOPED_TRACE(d.entry.name);
        const int bad = d.entry.expected;
        // First exact index above the damaged one: with exact 0-4,8-9 and bad 5 this is 8. The
        // list must name such an index for each file.
        const int after = *d.exact.upper_bound(bad);
        const size_t frameBytes = static_cast<size_t>(d.width) * d.height * 3;
        const std::vector<unsigned char> ref = ReadFile(d.reference);
        VideoClass video;
        {
            Console console;
            ASSERT_EQ(video.OpenVideoFile(d.entry.file.c_str()), 1) << console.Text();
        }
        // Loads a good picture first, so that showing it again in place of the damaged frame would
        // be caught.
        ASSERT_EQ(video.LoadFrame(bad - 1), 1);
        {
            Console console;
            EXPECT_EQ(video.LoadFrame(bad), 0);
            EXPECT_EQ(console.Text(), "Error: 2 reading image info (ReadImageInfo).\nErro: Error Accessing File.\n");
        }
        {
            Console console;
            ASSERT_EQ(video.LoadFrame(after), 1);
            EXPECT_EQ(console.Text(), "");
        }
        // Frame `after` ends at byte frameBytes * (after + 1), so the comparison below stays
        // inside the reference.
        ASSERT_GE(ref.size(), frameBytes * (after + 1));
        EXPECT_LE(MaxDiff(video.PixelData(), ref.data() + frameBytes * after, frameBytes), 2) << "frame " << after;
        video.CloseVideoFile();
        video.Release();
    }
}

}  // namespace
