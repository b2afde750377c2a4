// The result line of encoder-reference: the count of output values with their sum, minimum and
// maximum folded in index order.
#pragma once

#include <span>
#include <string>

namespace vqu::cli {

// The float's exact decimal expansion rounded to nine digits after the point, ties to even, with a
// "-" on every negative value (negative zero included); "NaN", "inf" and "-inf" otherwise.
std::string fixed9(float value);

// "elements={} checksum={} min={} max={}". The checksum starts from -0.0 and takes every value, so
// a NaN shows in it; the minimum and maximum pass NaNs over.
std::string reference_summary(std::span<const float> output);

}  // namespace vqu::cli
