// orientation.cpp - orientation code text, orientation from an affine, and 3-D reorientation.
#include "transforms/orientation.hpp"

#include <cmath>

#include "error/format.hpp"

namespace quarn {

namespace {

constexpr char kLetters[6] = {'R', 'L', 'A', 'P', 'S', 'I'};

Error invalid_orientation_text(std::string_view text) {
    return Error::invalid_orientation(
        format("Invalid orientation code '{}'. Expected 3-letter code like 'RAS' or 'LPS' using R/L (right/left), "
               "A/P (anterior/posterior), S/I (superior/inferior).",
               text));
}

}  // namespace

Result<OrientationCode> OrientationCode::parse(std::string_view text) {
    // Characters, not bytes, are counted: every byte that is not a UTF-8 continuation byte starts one.
    std::size_t characters = 0;
    for (unsigned char byte : text) characters += (byte & 0xC0u) != 0x80u ? 1 : 0;
    if (characters != 3) return invalid_orientation_text(text);
    OrientationCode code;
    for (std::size_t i = 0; i < 3; ++i) {
        // Three characters in three bytes means all are ASCII; anything else failed above or fails here.
        if (text.size() != 3) return invalid_orientation_text(text);
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        std::size_t found = 6;
        for (std::size_t k = 0; k < 6; ++k) {
            if (kLetters[k] == c) found = k;
        }
        if (found == 6) return invalid_orientation_text(text);
        code.axes[i] = static_cast<std::uint8_t>(found);
    }
    return code;
}

std::string OrientationCode::to_string() const {
    std::string out(3, ' ');
    for (std::size_t i = 0; i < 3; ++i) out[i] = kLetters[axes[i] % 6];
    return out;
}

bool OrientationCode::names_distinct_world_axes() const {
    const int x = axes[0] / 2, y = axes[1] / 2, z = axes[2] / 2;
    return x != y && x != z && y != z;
}

OrientationCode orientation_from_affine(const AffineMatrixF32& m) {
    // Below one unit in the last place of 1.0f a column carries no direction.
    constexpr float kDegenerate = 1.1920929e-7f;  // 2^-23
    constexpr std::uint8_t kPositional[3] = {0, 2, 4};  // R, A, S
    OrientationCode code;
    for (std::size_t j = 0; j < 3; ++j) {
        const float x = m[0][j], y = m[1][j], z = m[2][j];
        const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
        const float sum = (ax + ay) + az;
        // Comparisons are strict and false for NaN: ties go to the later world axis, and a NaN
        // column is never degenerate.
        if (sum < kDegenerate) {
            code.axes[j] = kPositional[j];
        } else if (ax > ay && ax > az) {
            code.axes[j] = x > 0 ? 0 : 1;
        } else if (ay > az) {
            code.axes[j] = y > 0 ? 2 : 3;
        } else {
            code.axes[j] = z > 0 ? 4 : 5;
        }
    }
    return code;
}

}  // namespace quarn
