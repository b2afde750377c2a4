// The steps of compile() that its own units and its tests use one by one: a tensor's layout, the
// size of its shares, its worker count, the names of operations, and the check of an epoch's
// transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "vqu/compiler/graph.hpp"
#include "vqu/compiler/schedule.hpp"

namespace vqu::compiler {

// One tile per started KiB of the tensor, at least 1 and at most `tile_count`; throws CompileError
// for a tile count of 0.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// Bytes of one share: the tensor's bytes over the layout's tiles, rounded up; throws CompileError
// for a layout without tiles.
std::size_t local_bytes(const Tensor& tensor, const Layout& layout);

// 1 below 96 elements, 6 from there on.
std::uint8_t worker_count(const Tensor& tensor);

std::string operation_name(const OpKind& kind);

// Checks the transfers of one epoch; throws CompileError.
void validate_transfers(std::span<const Transfer> transfers);

}  // namespace vqu::compiler
