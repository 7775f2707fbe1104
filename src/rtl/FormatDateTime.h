// The date/time formatter for log file names and time stamps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace kelm {

// The longest expansion by default; whatever would follow is dropped.
inline constexpr std::size_t MaxDateTimeExpansion = 256;

// Expands Pattern with Time. Letters count regardless of case: YYYY year,
// MM month, DD day, HH hour (00-23), NN minutes, SS seconds, ZZZ
// milliseconds, all zero-padded. ':' gives TimeSeparator(). Text between
// double quotes or between apostrophes is copied as it stands (an unclosed
// run lasts to the end). Every other character is copied unchanged. At most
// MaxLength characters are made.
std::string FormatDateTime(std::string_view Pattern, const TSystemTime &Time,
                           std::size_t MaxLength = MaxDateTimeExpansion);

} // namespace kelm
