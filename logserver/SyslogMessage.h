// Building RFC 5424 syslog messages from the module's log lines.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// The structured-data element that names the host executable, as
// [origin@32473 exe="..."]. 32473 is the enterprise number reserved for
// examples; a site with a number of its own changes it here.
inline constexpr std::string_view OriginSdId = "origin@32473";

// facility local0 (16), severity informational (6): 16 * 8 + 6.
inline constexpr int SyslogPri = 134;

// The longest message sent, header included: rsyslog's default
// maxMessageSize. A longer line loses its end. Kept well below rsyslog's
// TCP frame limit (200000 bytes), beyond which it takes a frame for the
// start of unframed text, and below any datagram limit.
inline constexpr std::size_t MaxMessageBytes = 8192;

inline constexpr std::string_view NilValue = "-";
inline constexpr std::size_t MaxHostName = 255;
inline constexpr std::size_t MaxAppName = 48;
inline constexpr std::size_t MaxMsgId = 32;

// OleDate (days since 1899-12-30 00:00 in local time, the time of day as the
// fraction; a negative date counts its days back and its time forward) as an
// RFC 3339 time stamp with milliseconds and the local offset in force at
// that time, e.g. 2017-06-02T16:05:09.042+02:00. NILVALUE for exactly 0, for
// a value that is not finite and for a date outside the years 1 to 9999.
std::string FormatTimestamp(double OleDate);

// Text when it is 1 to MaxLength printable US-ASCII characters (33 to 126),
// else NILVALUE.
std::string PrintableOrNil(std::string_view Text, std::size_t MaxLength);

// Text as an SD-PARAM value: '"', '\' and ']' get a backslash in front.
std::string EscapeParamValue(std::string_view Text);

// The fields of one message that do not come from the line itself.
struct TOrigin {
    std::string HostName; // already checked with PrintableOrNil
    long ProcessId;
};

// One complete RFC 5424 message (no framing, no trailing line end), cut to
// MaxMessageBytes.
std::string BuildSyslogMessage(const TOrigin &Origin, double Time, std::string_view HostExeName,
                               std::string_view ModuleFileName, std::string_view Prefix, std::string_view Message);

} // namespace vantrel
