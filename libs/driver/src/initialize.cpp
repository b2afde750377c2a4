// Bringing the card into a known state: the ICU reset between the monitoring requests, then the
// replay of a device configuration image.
#include <cstring>

#include "vqu/driver/configuration.hpp"
#include "vqu/driver/device.hpp"
#include "vqu/log/log.hpp"
#include "vqu/support/endian.hpp"

namespace vqu::driver {

namespace {

constexpr std::uint8_t kConfigMagic[8] = {'V', 'Q', 'U', 'C', 'F', 'G', '1', 0};
constexpr std::size_t kConfigHeaderSize = 12;
constexpr std::size_t kConfigRecordSize = 8;

}  // namespace

std::uint32_t configuration_count(std::span<const std::uint8_t> image) {
    if (image.size() < kConfigHeaderSize || std::memcmp(image.data(), kConfigMagic, sizeof kConfigMagic) != 0)
        throw DriverError::invalid("bad configuration image");
    return load_le32(image.data() + 8);
}

std::span<const std::uint8_t> configuration_records(std::span<const std::uint8_t> image, std::uint32_t count) {
    // In 64 bits the expected length cannot wrap, whatever the count says.
    if (image.size() != kConfigHeaderSize + kConfigRecordSize * std::uint64_t{count})
        throw DriverError::invalid("bad configuration image size");
    return image.subspan(kConfigHeaderSize);
}

void Device::initialize() {
    VQU_LOG_INFO(kLogTarget, "initializing VQU device");
    ioctl_value(request::kStopMonitoring, 0, "stop monitoring");
    MailboxMessage reset;
    reset.words[0] = icu::kResetRequest;
    const MailboxMessage answer = mailbox(reset);
    if ((answer.words[0] >> icu::kAnswerMatchShift) != (icu::kResetRequest >> icu::kAnswerMatchShift))
        throw DriverError::invalid("unexpected ICU reset response");
    ioctl_value(request::kStartMonitoring, 0, "start monitoring");
    ioctl_value(request::kAccumulateErrors, 0, "accumulate errors");
    ioctl_value(request::kNotifyReset, 0, "notify reset");
    const std::uint32_t secondary_id = 0;
    ioctl_pointer(request::kSetSecondaryVquId, &secondary_id, "set secondary VQU ID");
    VQU_LOG_INFO(kLogTarget, "VQU device initialized");
}

void Device::replay_configuration(std::span<const std::uint8_t> image) {
    const std::uint32_t count = configuration_count(image);
    // Logged before the length check, so an image of the wrong length still shows its count.
    VQU_LOG_INFO(kLogTarget, "replaying device configuration", log::number("register_writes", std::size_t{count}));
    const std::span<const std::uint8_t> records = configuration_records(image, count);
    for (std::size_t at = 0; at < records.size(); at += kConfigRecordSize)
        write_config(load_le32(records.data() + at), load_le32(records.data() + at + 4));
}

}  // namespace vqu::driver
