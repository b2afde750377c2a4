// The card as the host sees it: the kernel driver's node and requests, the register window and the
// registers the host uses, the fields of the words it composes for them, and the limits of the
// loading protocol. The driver and the front end take the card's facts from here.
//
// What the card makes of a value is the card's own business. A name here says where and when the
// host writes a value and what the card is known to do with it, and no more: 0x3044 has no name of
// its own on the card, so it goes by its offset.
//
// Where things sit in a tile's own memory (the bootloader and application bases, the tile memory
// window) and the most tiles an application may use are facts of the target that every library
// shares; they live in vqu/support/memory_map.hpp, and this header refers to them.
//
// The card stand-in under testing/card keeps its own copy of these values on purpose: a double
// that took them from here could not catch a wrong one.
//
// Glossary
//   autoloader            The card's hardware loader. The host feeds it the secondary bootloader
//                         one word at a time through its data register, describes it in the zone
//                         register and starts it by a control write with the busy bit set; the
//                         card clears the busy bit when it is done.
//   ccsr                  The card's control and status register. Bits 1 and 10 are cleared while
//                         tiles are handed over, and the value saved before is written back after.
//   exchange block, xb    One of the card's sixteen exchange blocks, each with a control register.
//                         While tiles are handed over all sixteen hold one common control word;
//                         afterwards each gets its operational word back.
//   gs1, gs2              Two registers read on their low 16 bits. gs1 is the HSP mark register;
//                         gs2 is only shown by device-probe.
//   HSP mark              The handshake of a handover: the host writes a mark (at most 0xFFFF) to
//                         gs1, and the card sets the low 16 bits back to 0 once it has taken what
//                         the host handed over.
//   ICU                   The controller on the card that answers the kernel driver's mailbox
//                         request; initialisation resets it with one mailbox message.
//   secondary bootloader  The small program (at most 4096 bytes: the bootloader file's segment at
//                         the tile memory base) that the autoloader installs. It takes the tile
//                         images from the transport buffer, one batch per HSP handover.
//   transport buffer      The host memory attached to the card as host buffer 0 for a load: a
//                         descriptor area, then the framed tiles of one batch.
//   tile frame            The unit in which a tile image travels: a header, 992 image bytes and 16
//                         bytes of 0xFF, 1024 bytes in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vqu/support/memory_map.hpp"

namespace vqu::driver {

// The node of the first card, which the device subcommands open unless told otherwise.
inline constexpr std::string_view kDefaultDevice = "/dev/vqu0";

// Request numbers of the kernel driver, used exactly as the driver defines them: their size
// fields do not describe what is passed, so they are never derived from the records passed.
namespace request {
inline constexpr std::uint64_t kAttachVqu = 0xC008ED0A;
inline constexpr std::uint64_t kAttachHostBuffer = 0xC008ED0B;
inline constexpr std::uint64_t kDetachHostBuffer = 0xC008ED0C;
inline constexpr std::uint64_t kSetVquId = 0xC008ED0E;
inline constexpr std::uint64_t kMailbox = 0xC008ED1F;
inline constexpr std::uint64_t kStopMonitoring = 0xED22;
inline constexpr std::uint64_t kStartMonitoring = 0xED23;
inline constexpr std::uint64_t kAccumulateErrors = 0xED24;
inline constexpr std::uint64_t kNotifyReset = 0x4004ED2D;
inline constexpr std::uint64_t kSetSecondaryVquId = 0x4008ED2F;
}  // namespace request

// The ICU reset: word 0 of the one mailbox message (the other four words are 0). The ICU has
// taken it when word 0 of its answer carries the same upper 16 bits; the rest of the answer means
// nothing to the host.
namespace icu {
inline constexpr std::uint32_t kResetRequest = 0x4078020E;
inline constexpr unsigned kAnswerMatchShift = 16;
}  // namespace icu

// The configuration register window, mapped from the device node at offset 0. Registers are
// 32-bit words in the host's byte order, at offsets that are multiples of 4.
inline constexpr std::size_t kConfigWindowSize = 0x80000;  // 512 KiB
inline constexpr std::uint32_t kMaxConfigOffset = 0x7FFFC;  // the last whole word

// The registers the host reads and writes, by byte offset in the window.
inline constexpr std::uint32_t kCcsrRegister = 0x2000;
inline constexpr std::uint32_t kAutoloaderRegister = 0x2068;      // control and status
inline constexpr std::uint32_t kAutoloaderZoneRegister = 0x206C;
inline constexpr std::uint32_t kAutoloaderDataRegister = 0x2070;  // one bootloader word per write
inline constexpr std::uint32_t kHspMarkRegister = 0x302C;         // gs1
inline constexpr std::uint32_t kGs2Register = 0x3030;
// Written with kRegister3044Value by the loader once the bootloader is installed, and again by the
// front end once the load is done.
inline constexpr std::uint32_t kRegister3044 = 0x3044;
inline constexpr std::uint32_t kRegister3044Value = 0x800;

// ccsr while tiles are handed over: the saved value with bits 1 and 10 cleared.
inline constexpr std::uint32_t kCcsrLoadingMask = ~(std::uint32_t{1} << 1 | std::uint32_t{1} << 10);
static_assert(kCcsrLoadingMask == 0xFFFFFBFD);

// gs1 and gs2 are read on their low 16 bits: a mark is at most 0xFFFF, and what the host reads
// back is compared on these bits only.
inline constexpr std::uint32_t kMarkBits = 0xFFFF;
inline constexpr std::uint32_t kMaxHspMark = 0xFFFF;

// Time-outs the card must meet: each wait for the autoloader, each wait for a handover.
inline constexpr auto kAutoloaderTimeout = std::chrono::seconds(2);
inline constexpr auto kMarkTimeout = std::chrono::seconds(10);

// The autoloader's words. The bootloader goes in whole KiB (kBootloaderUnit) and is installed in
// two rounds, each a zone word and then a start word, each followed by a wait for the busy bit to
// clear. The load pointer of both start words is the index of the bootloader's last word, modulo
// 64 (with whole KiB always 0x3F).
namespace autoloader {

// Control register: bit 8 starts the autoloader and reads set while it is busy; bits 0 to 5 hold
// the load pointer; bit 20 is set in the first start only; bits 9 to 19 of the second start hold
// the tile count less one.
inline constexpr std::uint32_t kBusy = 0x100;
inline constexpr std::uint32_t kLoadPointerMask = 0x3F;
inline constexpr std::uint32_t kFirstStart = 0x100000 | kBusy;
inline constexpr unsigned kTileCountShift = 9;

// Zone register: bit 25 in both rounds, with the bootloader's KiB from bit 10 in the first and in
// the low bits, beside 0x9C000, in the second.
inline constexpr std::uint32_t kFirstZone = 0x2000000;
inline constexpr unsigned kFirstZoneKibShift = 10;
inline constexpr std::uint32_t kSecondZone = 0x209C000;

// While the data words go in, the host reads the control register back after every this many.
inline constexpr std::size_t kWordsPerReadBack = 32;

constexpr std::uint32_t load_pointer(std::size_t bootloader_bytes) {
    return static_cast<std::uint32_t>((bootloader_bytes / 4 - 1) & kLoadPointerMask);
}
constexpr std::uint32_t first_zone(std::uint32_t kib) { return kFirstZone | kib << kFirstZoneKibShift; }
constexpr std::uint32_t first_start(std::uint32_t load_pointer) { return kFirstStart | load_pointer; }
constexpr std::uint32_t second_zone(std::uint32_t kib) { return kSecondZone | kib; }
// `tile_count` is 1 to 2048, so the count less one fits bits 9 to 19.
constexpr std::uint32_t second_start(std::size_t tile_count, std::uint32_t load_pointer) {
    return static_cast<std::uint32_t>(tile_count - 1) << kTileCountShift | kBusy | load_pointer;
}

static_assert(load_pointer(1024) == 0x3F && load_pointer(4096) == 0x3F);
static_assert(first_zone(1) == (0x2000000 | 0x400) && first_start(0x3F) == (0x100100 | 0x3F));
static_assert(second_zone(4) == (0x209C000 | 4) && second_start(2048, 0x3F) == (2047 << 9 | 0x100 | 0x3F));

}  // namespace autoloader

// The secondary bootloader: the file bytes of the bootloader file's segment at the tile memory
// base, sent in whole KiB and at most as long as the transport buffer's descriptor area.
inline constexpr std::uint32_t kBootloaderAddress = memory_map::kTileMemoryBase;
inline constexpr std::size_t kBootloaderUnit = 1024;
inline constexpr std::size_t kMaxBootloaderBytes = 4096;

// The exchange blocks' control registers and words.
namespace xb {

inline constexpr std::size_t kInstances = 16;
// Instances 0 to 7 sit from kPrimaryBase, 8 to 15 from kSecondaryBase, one register per kStride.
// The primary ones get their operational word back before the tiles are handed over.
inline constexpr std::uint32_t kPrimaryInstances = 8;
inline constexpr std::uint32_t kPrimaryBase = 0x5404;
inline constexpr std::uint32_t kSecondaryBase = 0x1B804;
inline constexpr std::uint32_t kStride = 0x400;

// A control word holds a 6-bit request id four times, in the fields at bits 3, 9, 15 and 21, with
// bit 1 set. Each block's operational request id is its instance / 8; while tiles are handed
// over, every block holds the word of request id 63.
inline constexpr std::uint32_t kControlBit = 0x2;
inline constexpr std::uint32_t kRequestIdMask = 0x3F;
inline constexpr std::uint32_t kLoadingRequestId = 63;

// Register offset of exchange block `instance` (0 to 15) in the register window.
constexpr std::uint32_t address(std::size_t instance) {
    const auto i = static_cast<std::uint32_t>(instance);
    return i < kPrimaryInstances ? kPrimaryBase + kStride * i : kSecondaryBase + kStride * (i - kPrimaryInstances);
}

// The control word for `request_id`; only its low 6 bits count.
constexpr std::uint32_t control(std::uint32_t request_id) {
    const std::uint32_t r = request_id & kRequestIdMask;
    return kControlBit | r << 3 | r << 9 | r << 15 | r << 21;
}

static_assert(address(0) == 0x5404 && address(7) == 0x5404 + 7 * 0x400);
static_assert(address(8) == 0x1B804 && address(15) == 0x1B804 + 7 * 0x400);
static_assert(control(0) == 0x2 && control(1) == 0x20820A && control(kLoadingRequestId) == 0x7FFFFFA);

}  // namespace xb

// How tiles travel to the secondary bootloader: in batches of kBatchTiles through the transport
// buffer, each tile as frames.
namespace transport {

// The transport buffer, attached as host buffer kHostBufferIndex. For each batch it holds one
// descriptor per slot at the start of the descriptor area (the offset of the tile's first frame,
// then its frame count, 32-bit little-endian each), and the framed tiles from the end of that
// area on, each right after the one before.
inline constexpr std::size_t kBufferBytes = 0x2842000;
inline constexpr std::uint32_t kHostBufferIndex = 0;
inline constexpr std::size_t kDescriptorArea = 0x1000;
inline constexpr std::size_t kDescriptorBytes = 8;
inline constexpr std::size_t kBatchTiles = 64;

// A tile frame: the frame index, the physical tile, the flags (kLastFrameFlag on the tile's last
// frame) and a zero word, 32-bit little-endian each; then the payload; then 16 bytes of 0xFF.
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameTrailer = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
static_assert(kFrameHeader + kFramePayload + kFrameTrailer == kFrameBytes);

// Images shorter than this are sent extended with zero bytes.
inline constexpr std::size_t kMinImageBytes = 0x4134;

}  // namespace transport

static_assert(kMaxBootloaderBytes == transport::kDescriptorArea);

// The most tiles one load takes: whole batches, up to the target's tile limit, which the package
// reader bounds its work by too.
using memory_map::kMaxTiles;
static_assert(kMaxTiles % transport::kBatchTiles == 0);

}  // namespace vqu::driver
