#include "vqu/package/error.hpp"

#include <fmt/format.h>

namespace vqu::package {

namespace {

std::string describe_utf8(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// Length of the well-formed sequence starting at `s[i]`, or 0 when none starts there; `*incomplete`
// is set when the text ends inside a sequence that was well-formed so far.
std::size_t sequence_length(std::string_view s, std::size_t i, bool* incomplete, std::size_t* bad_len) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = at(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        *bad_len = 1;
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            *incomplete = true;
            return 0;
        }
        const unsigned char c = at(i + k);
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            *bad_len = k;
            return 0;
        }
    }
    return need;
}

}  // namespace

Utf8Error::Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len)
    : Error(describe_utf8(valid_up_to, error_len)), valid_up_to_(valid_up_to), error_len_(error_len) {}

std::optional<Utf8Error> Utf8Error::check(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        bool incomplete = false;
        std::size_t bad_len = 0;
        const std::size_t n = sequence_length(text, i, &incomplete, &bad_len);
        if (n == 0) {
            if (incomplete) return Utf8Error(i, std::nullopt);
            return Utf8Error(i, bad_len);
        }
        i += n;
    }
    return std::nullopt;
}

NotInSchema::NotInSchema(std::uint16_t value)
    : Error(fmt::format("Enum value or union discriminant {} was not present in the schema.", value)),
      value_(value) {}

PackageError::PackageError(Kind kind, std::string detail, std::shared_ptr<const Error> source)
    : Error(
          [&] {
              switch (kind) {
                  case Kind::Capnp: return fmt::format("Cap'n Proto error: {}", detail);
                  case Kind::Io: return fmt::format("I/O error: {}", detail);
                  case Kind::Utf8: return fmt::format("invalid UTF-8 text: {}", detail);
                  case Kind::SchemaEnum: return fmt::format("unknown schema enum value: {}", detail);
                  case Kind::Invalid: break;
              }
              return fmt::format("invalid package: {}", detail);
          }(),
          std::move(source)),
      kind_(kind),
      detail_(std::move(detail)) {}

PackageError::PackageError(const CapnpError& error) : PackageError(Kind::Capnp, error.message(), error.share()) {}
PackageError::PackageError(const OsError& error) : PackageError(Kind::Io, error.message(), error.share()) {}
PackageError::PackageError(const Utf8Error& error) : PackageError(Kind::Utf8, error.message(), error.share()) {}
PackageError::PackageError(const NotInSchema& error)
    : PackageError(Kind::SchemaEnum, error.message(), error.share()) {}

PackageError PackageError::io(std::string text) {
    auto cause = std::make_shared<Error>(text);
    return PackageError(Kind::Io, std::move(text), std::move(cause));
}

PackageError PackageError::invalid(std::string message) {
    return PackageError(Kind::Invalid, std::move(message), nullptr);
}

std::string PackageError::debug_string() const {
    if (kind_ == Kind::Invalid) return fmt::format("{}(\"{}\")", kind_name(kind_), detail_);
    return fmt::format("{}({})", kind_name(kind_), detail_);
}

std::string_view kind_name(PackageError::Kind kind) {
    switch (kind) {
        case PackageError::Kind::Capnp: return "Capnp";
        case PackageError::Kind::Io: return "Io";
        case PackageError::Kind::Utf8: return "Utf8";
        case PackageError::Kind::SchemaEnum: return "SchemaEnum";
        case PackageError::Kind::Invalid: return "Invalid";
    }
    return "Invalid";
}

}  // namespace vqu::package
