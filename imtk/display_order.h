// Where each picture of the stream stands in display order. Known at open
// when every chunk was read then; otherwise read a group at a time (from a
// key picture to the next) the first time a picture of the group is asked
// for: a group's pictures fill the same span of display ordinals as of
// decode positions, so one group never needs another's.
#pragma once

#include <cstdint>
#include <vector>

namespace imtk {

class PacketIndex;

class DisplayOrder {
public:
    DisplayOrder(const PacketIndex& index, int fd);

    // Display ordinal of the picture at decode position `picture`.
    int Display(int picture);
    // Decode position of the picture with display ordinal `ordinal`.
    int PictureAt(int ordinal);

private:
    void Ensure(int picture);

    const PacketIndex& index_;
    int fd_;
    bool identity_ = false;
    std::vector<int32_t> display_;
    std::vector<int32_t> at_;
    std::vector<bool> known_;     // per group of the index's key pictures
};

}  // namespace imtk
