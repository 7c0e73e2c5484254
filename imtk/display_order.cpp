/*
 * Maps decode positions to display ordinals and back. The constructor picks one of three states:
 * identity when nothing is reordered, both tables filled from the index's known order, or tables
 * of -1 that Ensure fills a group at a time. Display and PictureAt call Ensure before they read a
 * table.
 */
#include "display_order.h"

#include "packet_index.h"

#include <algorithm>

namespace imtk {

DisplayOrder::DisplayOrder(const PacketIndex& index, int fd) : index_(index), fd_(fd) {
    const int n = index.PictureCount();
    if (!index.ReordersPictures()) {
        identity_ = true;
        return;
    }
    const std::vector<int32_t>& known = index.Display();
    if (!known.empty()) {
        display_ = known;
        at_.assign(static_cast<size_t>(n), 0);
        for (int j = 0; j < n; ++j) at_[display_[j]] = j;
        known_.assign(index.Keys().size(), true);
        return;
    }
    display_.assign(static_cast<size_t>(n), -1);
    at_.assign(static_cast<size_t>(n), -1);
    known_.assign(index.Keys().size(), false);
}

void DisplayOrder::Ensure(int picture) {
    const std::vector<int32_t>& keys = index_.Keys();
    if (identity_ || keys.empty()) return;
    // The last key at or before picture: with keys 0, 12, 24 and picture 15, upper_bound stops at
    // index 2, so g is 1.
    const size_t g = static_cast<size_t>(std::upper_bound(keys.begin(), keys.end(), picture) - keys.begin()) - 1;
    if (known_[g]) return;
    const int first = keys[g];
    const int end = g + 1 < keys.size() ? keys[g + 1] : index_.PictureCount();
    std::vector<int32_t> order;
    // A group whose chunks cannot be read is shown in decode order; its
    // frames then fail to decode anyway.
    if (!index_.ReadGroupOrder(fd_, first, end, &order) || order.size() != static_cast<size_t>(end - first)) {
        order.resize(static_cast<size_t>(end - first));
        for (int i = 0; i < end - first; ++i) order[i] = i;
    }
    // With first 12 and order 0, 2, 1, picture 13 gets ordinal 14, and at_[14] becomes 13.
    for (int i = 0; i < end - first; ++i) {
        display_[first + i] = first + order[i];
        at_[first + order[i]] = first + i;
    }
    known_[g] = true;
}

int DisplayOrder::Display(int picture) {
    if (identity_) return picture;
    Ensure(picture);
    return display_[picture];
}

int DisplayOrder::PictureAt(int ordinal) {
    if (identity_) return ordinal;
    Ensure(ordinal);
    return at_[ordinal];
}

}  // namespace imtk
