// Display order from the traits the key-frame scanner read, for H.264's
// picture order counts and MPEG-4's anchors and B-VOPs.
#include "keyframes.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <utility>

namespace imtk {

std::vector<int> KeyframeScanner::DisplayOrder(const PacketTraitsList& traits) {
    const size_t n = traits.size();
    std::vector<int> decodeAtRank;
    decodeAtRank.reserve(n);
    bool picture = false, mpeg4 = false;
    for (const PacketTraits& t : traits) {
        picture |= t.order == PacketTraits::kPictureOrder;
        mpeg4 |= t.order == PacketTraits::kBidirectional;
    }
    if (picture) {
        std::vector<int> idx(n);
        std::iota(idx.begin(), idx.end(), 0);
        // Unparsed packets keep their place: they take the group and order
        // of the packet before them.
        std::vector<std::pair<int64_t, int64_t>> key(n);
        std::pair<int64_t, int64_t> last{0, INT64_MIN / 2};
        for (size_t i = 0; i < n; ++i) {
            if (traits[i].order == PacketTraits::kPictureOrder)
                last = {traits[i].group, traits[i].poc};
            key[i] = last;
        }
        std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return key[a] < key[b]; });
        decodeAtRank = idx;
    } else if (mpeg4) {
        int pending = -1;
        for (size_t i = 0; i < n; ++i) {
            if (traits[i].order == PacketTraits::kBidirectional) {
                decodeAtRank.push_back(static_cast<int>(i));
            } else {
                if (pending >= 0) decodeAtRank.push_back(pending);
                pending = static_cast<int>(i);
            }
        }
        if (pending >= 0) decodeAtRank.push_back(pending);
    } else {
        decodeAtRank.resize(n);
        std::iota(decodeAtRank.begin(), decodeAtRank.end(), 0);
    }
    std::vector<int> rank(n);
    for (size_t r = 0; r < n; ++r) rank[decodeAtRank[r]] = static_cast<int>(r);
    return rank;
}

}  // namespace imtk
