// The error of the ELF object reader. It is the reader's own so that a user of the reader alone
// (the driver, reading one bootloader) needs nothing of the toolchain or the linker; those wrap it
// as ElfError (Object).
#pragma once

#include <string>

#include "vqu/support/error.hpp"

namespace vqu::elf {

// A failure of the ELF object reader: a fixed message naming what in the file is broken.
class ObjectError : public SharedError<ObjectError> {
public:
    explicit ObjectError(std::string message) : SharedError(std::move(message)) {}
};

}  // namespace vqu::elf
