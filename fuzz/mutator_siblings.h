// The structural edits every tree mutator makes (RIFF chunks, ISO boxes,
// EBML elements): on one list of sibling nodes, a copy of one (a run of up
// to 64 copies one time in four), a removal, a swap, or a move of one into
// another parent. Readers meet repeated, missing, reordered and misplaced
// elements this way.
#pragma once

#include "mutator_rng.h"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace fuzz {

// `sizeOf(node)` is a node's bytes in the file (copies fit in `room`);
// `targets()` lists the children lists a node may move to, asked once the
// node is out of `kids` (none: false).
template <class Node, class SizeOf, class Targets>
bool EditSiblings(Rng& rng, std::vector<Node>& kids, size_t room, SizeOf sizeOf, Targets targets) {
    if (kids.empty()) return false;
    const size_t i = rng.Below(kids.size());
    switch (rng.Below(4)) {
    case 0: {
        const size_t n = sizeOf(kids[i]);
        if (n > room) return false;
        const Node copy = kids[i];
        const size_t reps = rng.OneIn(4) ? std::max<size_t>(1, std::min<size_t>(64, room / std::max<size_t>(n, 1))) : 1;
        for (size_t r = 0; r < reps; ++r) kids.insert(kids.begin() + i, copy);
        return true;
    }
    case 1: kids.erase(kids.begin() + i); return true;
    case 2: {
        const size_t j = rng.Below(kids.size());
        std::swap(kids[i], kids[j]);
        return i != j;
    }
    default: {
        Node moved = std::move(kids[i]);
        kids.erase(kids.begin() + i);
        const std::vector<std::vector<Node>*> to = targets();
        if (to.empty()) return false;
        std::vector<Node>& dst = *to[rng.Below(to.size())];
        dst.insert(dst.begin() + rng.Below(dst.size() + 1), std::move(moved));
        return true;
    }
    }
}

// Crossover of two parsed trees: a node of `b` (not raw bytes) grafted into
// `a`, two times in three in place of a node of the same kind (`same`) when
// `a` has one, else among the children of a parent (`isParent`) or at the
// top level. `collect(tree, &nodes)` lists a tree's nodes. False when `b`
// has no node to graft.
template <class Node, class Collect, class Same, class IsParent>
bool Graft(Rng& rng, std::vector<Node>& a, std::vector<Node>& b, Collect collect, Same same, IsParent isParent) {
    std::vector<Node*> na, nb;
    collect(a, &na);
    collect(b, &nb);
    nb.erase(std::remove_if(nb.begin(), nb.end(), [](Node* x) { return x->raw; }), nb.end());
    if (nb.empty()) return false;
    const Node& graft = *nb[rng.Below(nb.size())];
    std::vector<Node*> kin;
    for (Node* x : na)
        if (!x->raw && same(*x, graft)) kin.push_back(x);
    if (!kin.empty() && !rng.OneIn(3)) {
        *kin[rng.Below(kin.size())] = graft;
        return true;
    }
    std::vector<std::vector<Node>*> targets{&a};
    for (Node* x : na)
        if (isParent(*x)) targets.push_back(&x->children);
    std::vector<Node>& dst = *targets[rng.Below(targets.size())];
    dst.insert(dst.begin() + rng.Below(dst.size() + 1), graft);
    return true;
}

}  // namespace fuzz
