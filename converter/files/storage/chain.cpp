// Building a file's chains (chain.hpp).
#include "chain.hpp"

#include <algorithm>

namespace converter::storage {

Link block_link(dev_t device, Part part) noexcept { return {Link::Kind::block, device, 0, -1, -1, 0, part}; }

bool add_link(Chain& chain, const Link& link) noexcept
{
    if (chain.count == Chain::kDepth) {
        // A default link is of kind unknown, which compares as anything: a thirteenth link turns
        // the twelfth into it, and the count stays 12.
        chain.links[Chain::kDepth - 1] = Link{};
        return false;
    }
    chain.links[chain.count++] = link;
    return true;
}

void keep_chain(Storage& storage, const Chain& chain) noexcept
{
    if (storage.count < Storage::kChains) {
        storage.chains[storage.count++] = chain;
        return;
    }
    Chain anything;
    add_link(anything, Link{});
    storage.chains[Storage::kChains - 1] = anything;
}

void keep_unknown(Storage& storage, Chain chain) noexcept
{
    // On a full chain this replaces the last link, so the copy ends in an unknown link either way.
    add_link(chain, Link{});
    keep_chain(storage, chain);
}

Part part_in_range(Part inner, std::uint64_t begin, std::uint64_t end) noexcept
{
    // Stops at UINT64_MAX instead of wrapping: an open end stays open until `end` cuts it.
    const auto add_begin = [begin](std::uint64_t offset) { return offset > UINT64_MAX - begin ? UINT64_MAX : begin + offset; };
    return {Part::OneOf::nothing, std::min(add_begin(inner.begin), end), std::min(add_begin(inner.end), end)};
}

Part part_in_disk(Part inner, std::uint64_t start, std::uint64_t sectors) noexcept
{
    // With start 2048 and 8 sectors, the partition is bytes 1048576 to 1052672, and an inner part
    // 512 to 1024 becomes 1049088 to 1049600.
    return part_in_range(inner, start * 512, (start + sectors) * 512);
}

Part part_in_backing_file(Part inner, std::uint64_t offset, std::uint64_t size_limit) noexcept
{
    const std::uint64_t end = size_limit == 0 ? UINT64_MAX : offset + size_limit;
    return part_in_range(inner, offset, end);
}

} // namespace converter::storage
