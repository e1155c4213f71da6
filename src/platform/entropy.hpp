// entropy.hpp - bytes from the operating system's entropy source, for unseeded random generators.
#pragma once

#include <cstdint>
#include <span>

#include "error/error.hpp"

namespace quarn {

// Fills `out` from the kernel's entropy pool (getrandom). Io carrying the OS error when it cannot.
Status read_os_entropy(std::span<std::uint8_t> out);

// Tests replace the source to see how callers handle its failure; nullptr restores the real one.
using EntropySource = Status (*)(std::span<std::uint8_t> out);
void override_entropy_source_for_testing(EntropySource source);

}  // namespace quarn
