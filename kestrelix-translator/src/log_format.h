// The two line layouts of a log record. Pure functions: the caller reads the
// clock and passes the timestamp text, so the layouts can be checked exactly.
//
// Text:  2025-01-31T07:05:09.000123Z  INFO kestrelix_translator: task returned Ok task="metrics"
// JSON:  {"timestamp":"...","level":"INFO","fields":{"message":"...","task":"metrics"},
//         "target":"kestrelix_translator"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log_record.h"

namespace kestrelix::log {

// UTC time as "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"; "<unknown time>" when the clock
// could not be read (nullopt) or the year does not fit four digits.
std::string format_timestamp(std::optional<std::int64_t> unix_us);

// One text line with its line feed. With `colour` the level is coloured by
// severity, the timestamp, target and separators are dimmed and field names
// are in italics (ANSI escapes); without it the line is plain.
std::string format_text(const Record& record, std::string_view timestamp, bool colour);

// One JSON object with its line feed: "timestamp", "level", "fields"
// ("message" first, then the fields in order) and "target", in that order.
std::string format_json(const Record& record, std::string_view timestamp);

}  // namespace kestrelix::log
