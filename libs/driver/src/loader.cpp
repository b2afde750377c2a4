// The application loader: bootloader through the autoloader, tiles in batches through the
// transport buffer, then the execute and initial synchronisation handshakes.
#include "vqu/driver/loader.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "transport.hpp"
#include "vqu/driver/host_buffer.hpp"
#include "vqu/elf/object.hpp"
#include "vqu/log/log.hpp"
#include "vqu/support/endian.hpp"

namespace vqu::driver {

namespace {

// Waits for the card to take a handover; any failure of the wait becomes a time-out of `step`,
// the wait's own text kept only as text.
void wait_handover(const Device& device, const std::string& step) {
    try {
        device.wait_mark(kHspMarkRegister, 0, kMarkTimeout);
    } catch (const DriverError& error) {
        throw DriverError::timeout(fmt::format("{}: {}", step, error.what()));
    }
}

}  // namespace

Bytes bootloader_image(std::span<const std::uint8_t> file) {
    try {
        const elf::ObjectFile object = elf::ObjectFile::parse(file);
        std::optional<std::span<const std::uint8_t>> data;
        for (const elf::ProgramHeader& header : object.program_headers()) {
            if (header.type != elf::kPtLoad || header.virtual_address != kBootloaderAddress ||
                header.memory_size == 0)
                continue;
            if (data) throw DriverError::invalid("multiple bootloader load segments");
            // Only the counted segment's file range is read, and so only its range can fail.
            data = object.segment_data(header);
        }
        if (!data) throw DriverError::invalid("missing bootloader segment");
        if (data->size() > kMaxBootloaderBytes) throw DriverError::invalid("bootloader exceeds descriptor area");
        // The installation sends whole words and points the autoloader at the last one: an empty
        // image has none.
        if (data->empty()) throw DriverError::invalid("bootloader segment has no file bytes");
        Bytes image(data->begin(), data->end());
        image.resize((image.size() + kBootloaderUnit - 1) / kBootloaderUnit * kBootloaderUnit, 0);
        return image;
    } catch (const elf::ObjectError& error) {
        throw DriverError(error);
    }
}

Loader::Loader(Device& device, std::span<const std::uint8_t> bootloader_file)
    : device_(device), bootloader_(bootloader_image(bootloader_file)) {}

void Loader::install_bootloader(std::size_t tile_count) {
    const std::size_t length = bootloader_.size();
    VQU_LOG_DEBUG(kLogTarget, "installing secondary bootloader", log::number("tile_count", tile_count),
                  log::number("bootloader_bytes", length));
    device_.write_config(kAutoloaderRegister, 0);
    for (std::size_t i = 0; i < length / 4; ++i) {
        device_.write_config(kAutoloaderDataRegister, load_le32(bootloader_.data() + 4 * i));
        // The value is not used: the card relies on a read-back of the control register after
        // every so many data words. A read reaches the card only after the writes before it.
        if (i % autoloader::kWordsPerReadBack == autoloader::kWordsPerReadBack - 1)
            device_.read_config(kAutoloaderRegister);
    }
    const auto kib = static_cast<std::uint32_t>(length / kBootloaderUnit);
    const std::uint32_t load_pointer = autoloader::load_pointer(length);
    device_.write_config(kAutoloaderZoneRegister, autoloader::first_zone(kib));
    device_.write_config(kAutoloaderRegister, autoloader::first_start(load_pointer));
    device_.wait_autoloader(kAutoloaderTimeout);
    device_.write_config(kAutoloaderZoneRegister, autoloader::second_zone(kib));
    device_.write_config(kAutoloaderRegister, autoloader::second_start(tile_count, load_pointer));
    device_.wait_autoloader(kAutoloaderTimeout);
}

void Loader::load(const package::Application& app, std::uint32_t final_mark) {
    try {
        app.validate();
    } catch (const package::PackageError& error) {
        throw DriverError(error);
    }
    const std::size_t tile_count = app.tiles.size();
    VQU_LOG_INFO(kLogTarget, "loading application", log::number("tile_count", tile_count),
                 log::number("final_mark", final_mark));
    if (tile_count == 0 || tile_count % transport::kBatchTiles != 0 || tile_count > kMaxTiles)
        throw DriverError::invalid("tile count is not complete loader batches");

    install_bootloader(tile_count);
    device_.write_config(kRegister3044, kRegister3044Value);

    // Released in reverse order on every way out, while the device is still open.
    MappedBuffer buffer(transport::kBufferBytes);
    BufferAttachment attachment(device_, transport::kHostBufferIndex, reinterpret_cast<std::uint64_t>(buffer.data()),
                                buffer.size());
    ExchangeBufferGuard guard(device_);
    guard.restore_primary();

    const std::size_t batches = tile_count / transport::kBatchTiles;
    transport::BatchWriter writer(buffer.bytes_mut());
    const std::span<const package::TileImage> tiles(app.tiles);
    for (std::size_t batch = 0; batch < batches; ++batch) {
        const std::size_t first = batch * transport::kBatchTiles;
        const std::size_t end = writer.write(app, tiles.subspan(first, transport::kBatchTiles));
        std::atomic_thread_fence(std::memory_order_seq_cst);
        VQU_LOG_DEBUG(kLogTarget, "submitting application tile batch", log::number("batch", batch),
                      log::number("first_tile", first), log::number("transport_bytes", end));
        device_.set_mark(1);
        wait_handover(device_, fmt::format("bootloader batch {}", batch));
    }

    std::memset(buffer.data(), 0xFF, buffer.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wait_handover(device_, "before execute sentinel");
    device_.set_mark(1);
    wait_handover(device_, "execute sentinel");
    device_.set_mark(final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches));
    wait_handover(device_, "application initial sync");
    guard.restore_all();
    VQU_LOG_INFO(kLogTarget, "application loaded and initial synchronization completed",
                 log::number("tile_count", tile_count));
}

}  // namespace vqu::driver
