/*
 * Builds one finished line per record by appending its pieces to a single string, either as text
 * or as JSON. Both layouts share the level table and the rendering of numbers and booleans; they
 * part ways on strings, which text quotes only for the Str kind and JSON always escapes. Messages
 * and field values are made valid UTF-8 or quoted on the way, while the text layout copies targets
 * and field names unchanged. No state survives a call.
 */
#include "log_format.h"

#include <fmt/format.h>

#include <array>
#include <ctime>

#include "kestrelix/decode/json.h"
#include "text.h"

namespace kestrelix::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// How a level shows, in the order of Level: its name right-aligned in five
// columns and the colour of that name in coloured text.
struct LevelLook {
  std::string_view padded_name;
  std::string_view colour;
};
constexpr std::array<LevelLook, 5> kLevelLooks = {{
    {"TRACE", "\x1b[35m"},
    {"DEBUG", "\x1b[34m"},
    {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"},
    {"ERROR", "\x1b[31m"},
}};

// The level's numeric value is the index, so the table must gain a row, in the same position,
// whenever Level gains a value.
const LevelLook& look(Level level) { return kLevelLooks[static_cast<std::size_t>(level)]; }

// Drops the padding that only the text layout wants: " INFO" has its first non-blank at 1 and
// gives "INFO". The view points into a literal, so it stays valid.
std::string_view name(Level level) {
  std::string_view padded = look(level).padded_name;
  return padded.substr(padded.find_first_not_of(' '));
}

// Appends the text of a number or a truth value, which both layouts write
// alike; returns false, appending nothing, for the kinds that hold text.
bool append_scalar(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Int:
      out += std::to_string(f.i);
      return true;
    case Field::Kind::Uint:
      out += std::to_string(f.u);
      return true;
    case Field::Kind::Bool:
      out += f.b ? "true" : "false";
      return true;
    case Field::Kind::Str:
    case Field::Kind::Display:
    case Field::Kind::Debug:
      break;
  }
  return false;
}

void append_text_value(std::string& out, const Field& f) {
  if (append_scalar(out, f)) return;
  out += f.kind == Field::Kind::Str ? quote_literal(f.text) : to_utf8_lossy(f.text);
}

// Log text may be anything: invalid UTF-8 is replaced before the event
// writer's escaping, which expects valid text.
void append_json_string(std::string& out, std::string_view raw) {
  decode::write_json_string(out, to_utf8_lossy(raw));
}

void append_json_value(std::string& out, const Field& f) {
  if (!append_scalar(out, f)) append_json_string(out, f.text);
}

}  // namespace

std::string format_timestamp(std::optional<std::int64_t> unix_us) {
  constexpr std::string_view kUnknown = "<unknown time>";
  if (!unix_us) return std::string(kUnknown);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder, and one
  // second is borrowed to make it positive: -1 gives 0 and -1, then second -1 and 999999, printed
  // as 1969-12-31T23:59:59.999999Z.
  std::int64_t secs = *unix_us / 1'000'000;
  std::int64_t micros = *unix_us % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::string(kUnknown);
  const long year = 1900L + tm.tm_year;
  // The format's {:04} is only a minimum width; year 10000 would print five digits and break the
  // fixed layout.
  if (year < 0 || year > 9999) return std::string(kUnknown);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", year, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

std::string format_text(const Record& record, std::string_view timestamp, bool colour) {
  std::string out;
  out.reserve(128);
  // Every styled run ends with its own reset, so no style leaks into the text after it.
  const auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };
  styled(kDim, timestamp);
  out += ' ';
  styled(look(record.level).colour, look(record.level).padded_name);
  out += ' ';
  if (colour) {
    out += kDim;
    out += record.target;
    out += ':';
    out += kReset;
  } else {
    out += record.target;
    out += ':';
  }
  out += ' ';
  out += to_utf8_lossy(record.message);
  for (const Field& f : record.fields) {
    out += ' ';
    styled(kItalic, f.name);
    styled(kDim, "=");
    append_text_value(out, f);
  }
  out += '\n';
  return out;
}

std::string format_json(const Record& record, std::string_view timestamp) {
  std::string out;
  out.reserve(160);
  out += "{\"timestamp\":";
  append_json_string(out, timestamp);
  out += ",\"level\":";
  append_json_string(out, name(record.level));
  // The message is always there and comes first, so each further field can simply put a comma
  // before itself.
  out += ",\"fields\":{\"message\":";
  append_json_string(out, record.message);
  for (const Field& f : record.fields) {
    out += ',';
    append_json_string(out, f.name);
    out += ':';
    append_json_value(out, f);
  }
  out += "},\"target\":";
  append_json_string(out, record.target);
  out += "}\n";
  return out;
}

}  // namespace kestrelix::log
