/*
 * Turns TOML text into a Config, filling one struct per table and answering bad input with an
 * error that shows the line it came from. Each read function takes a table and goes through
 * Reader, which checks the type of a value, leaves the default when a key is absent and builds the
 * located message. The same functions also produce the list of known keys: config_keys() runs them
 * over made-up documents with a KeyLog attached, so a key becomes listed by being looked up. For
 * that to work, a read function has to call its getters before the checks that can reject their
 * values.
 */
#include "config.h"

#include <cerrno>
#include <charconv>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "kestrelix/bytes.h"
#include "small_file.h"
#include "text.h"
#include "toml_parser.h"

namespace kestrelix::config {
namespace {

// "integer `5`", "string \"5\"", ...: how a found value is named in a type error.
std::string describe_found(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string " + quote_literal(node.as_string()->get());
    case toml::node_type::integer:
      return "integer `" + std::to_string(node.as_integer()->get()) + "`";
    case toml::node_type::floating_point: {
      char buf[64];
      const double v = node.as_floating_point()->get();
      const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      std::string text(buf, ec == std::errc() ? end : buf);
      // to_chars gives the shortest text, so 5.0 comes out as "5" and would look like an integer
      // in the message; it becomes "5.0". A point or an exponent shows that the text is a float
      // already, and the letters i and n catch inf and nan, which stay as they are.
      if (text.find_first_of(".eEin") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get() ? "boolean `true`" : "boolean `false`";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default: {
      std::ostringstream out;
      // The kinds left at this point are dates, times and date-times, which print themselves
      // through their stream operator.
      node.visit([&out](const auto& v) { out << v; });
      return "datetime `" + out.str() + "`";
    }
  }
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  // In UTF-8 every byte after the first of a character has the form 10xxxxxx, so counting the
  // other bytes counts characters: "é" is two bytes and adds one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::string_view nth_line(std::string_view text, std::size_t line) {
  for (std::size_t i = 1; i < line; ++i) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  // With CRLF line ends the carriage return is still attached here, and printing it would upset
  // the lines of the message.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The parser message: position, the offending line with ^^^ under the span,
// then the reason.
Error located(std::string_view text, const toml::source_region& where, std::string_view reason) {
  const std::size_t line = where.begin.line;
  const std::size_t column = where.begin.column;
  // Zero means that the node has no position, as with the nodes that document_holding() builds.
  // Returning here also keeps the column - 1 below from wrapping round.
  if (line == 0 || column == 0) return Error(std::string(reason));
  const std::string_view line_text = nth_line(text, line);
  std::size_t width = 1;
  // A span within one line gets a caret per column, so columns 8 to 11 give three. A span running
  // on to later lines is marked to the end of its first line: with 12 characters and a start at
  // column 8, that is 12 - 8 + 1 = 5 carets. Otherwise a single caret marks the start.
  if (where.end.line == line && where.end.column > column) {
    width = where.end.column - column;
  } else if (where.end.line > line) {
    const std::size_t chars = count_chars(line_text);
    if (chars >= column) width = chars - column + 1;
  }
  const std::string number = std::to_string(line);
  const std::string gutter(number.size(), ' ');
  std::string out = "TOML parse error at line " + number + ", column " + std::to_string(column);
  out += "\n" + gutter + " |\n";
  out += number + " | ";
  out += line_text;
  out += "\n" + gutter + " | " + std::string(column - 1, ' ') + std::string(width, '^') + "\n";
  out += reason;
  return Error(std::move(out));
}

// What a getter asks a key to hold.
enum class Kind { String, Integer, Strings, Table };

// The keys a Reader has looked up, named by their dotted path from the root
// ("translator.nats.url"), for config_keys().
struct KeyLog {
  // Being a map, this holds a key once however many times it is looked up, and in sorted order,
  // which is also the order config_keys() returns.
  std::map<std::string, Kind> keys;
  // The addresses belong to the document being read, so the entries mean nothing once that
  // document is gone.
  std::map<const toml::table*, std::string> table_paths;  // the root is absent: ""
};

// Reads one table's keys into fields. Getters leave the field at its default
// when the key is absent. With a KeyLog, every key looked up is noted in it.
class Reader {
 public:
  // Keeps a view of the text and the bare log pointer, so both must outlive the Reader.
  explicit Reader(std::string_view text, KeyLog* log = nullptr) : text_(text), log_(log) {}

  Error invalid_type(const toml::node& node, std::string_view expected) const {
    return located(text_, node.source(),
                   "invalid type: " + describe_found(node) + ", expected " + std::string(expected));
  }

  // A located error with its own reason, for checks beyond type and presence.
  Error at(const toml::node& node, std::string_view reason) const {
    return located(text_, node.source(), reason);
  }

  Result<void> string(const toml::table& t, std::string_view key, std::string& out) const {
    // Noted before the lookup, so that absent keys are recorded as well; this is how config_keys()
    // finds keys that its document does not hold yet. The other getters do the same.
    note(t, key, Kind::String);
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    if (!node->is_string()) return invalid_type(*node, "a string");
    out = node->as_string()->get();
    return {};
  }

  Result<void> path(const toml::table& t, std::string_view key, std::filesystem::path& out) const {
    note(t, key, Kind::String);
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    if (!node->is_string()) return invalid_type(*node, "path string");
    out = node->as_string()->get();
    return {};
  }

  // Leave `out` empty when the key is absent.
  Result<void> string(const toml::table& t, std::string_view key,
                      std::optional<std::string>& out) const {
    return optional(t, key, out, &Reader::string);
  }

  Result<void> path(const toml::table& t, std::string_view key,
                    std::optional<std::filesystem::path>& out) const {
    return optional(t, key, out, &Reader::path);
  }

  template <class Int>
  Result<void> unsigned_int(const toml::table& t, std::string_view key, Int& out,
                            std::string_view expected) const {
    note(t, key, Kind::Integer);
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    if (!node->is_integer()) return invalid_type(*node, expected);
    const std::int64_t v = node->as_integer()->get();
    // TOML integers are signed 64-bit, so the sign is tested before the cast to unsigned. For a
    // 32-bit field 4294967295 passes and 4294967296 is refused. Zero passes whatever `expected`
    // says; callers that need a positive number check for it themselves.
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max()) {
      return located(
          text_, node->source(),
          "invalid value: " + describe_found(*node) + ", expected " + std::string(expected));
    }
    out = static_cast<Int>(v);
    return {};
  }

  Result<void> strings(const toml::table& t, std::string_view key,
                       std::vector<std::string>& out) const {
    note(t, key, Kind::Strings);
    const toml::node* node = t.get(key);
    if (node == nullptr) return {};
    if (!node->is_array()) return invalid_type(*node, "a sequence");
    // The list is gathered on the side, so a wrong element leaves `out` as it was. A complete list
    // replaces the default instead of adding to it, and an empty array gives an empty list.
    std::vector<std::string> values;
    for (const toml::node& element : *node->as_array()) {
      if (!element.is_string()) return invalid_type(element, "a string");
      values.push_back(element.as_string()->get());
    }
    out = std::move(values);
    return {};
  }

  // The sub-table at `key`, or nullptr when absent.
  Result<const toml::table*> table(const toml::table& t, std::string_view key,
                                   std::string_view type_name) const {
    note(t, key, Kind::Table);
    const toml::node* node = t.get(key);
    // Absence is a success holding a null pointer, so callers have to test the Result first and
    // the pointer after it.
    if (node == nullptr) return static_cast<const toml::table*>(nullptr);
    if (!node->is_table()) return invalid_type(*node, "struct " + std::string(type_name));
    // The path has to be known before the keys of this table are read; without it
    // "translator.nats.url" would be logged as plain "url".
    if (log_ != nullptr) log_->table_paths[node->as_table()] = dotted(t, key);
    return node->as_table();
  }

  // Fails when a required key is absent; `root` errors have no position to show.
  Result<void> require(const toml::table& t, std::string_view key, bool root) const {
    // This does not note the key, so a required key still needs a getter call to appear in
    // config_keys().
    if (t.contains(key)) return {};
    const std::string reason = "missing field `" + std::string(key) + "`";
    if (root) return Error(reason);
    return located(text_, t.source(), reason);
  }

 private:
  template <class T>
  Result<void> optional(const toml::table& t, std::string_view key, std::optional<T>& out,
                        Result<void> (Reader::*get)(const toml::table&, std::string_view, T&)
                            const) const {
    // The plain getter fills a temporary, and `out` is set just when the key was there. An empty
    // string in the file therefore gives a present, empty value, while a missing key leaves `out`
    // alone.
    T value;
    const bool present = t.contains(key);
    Result<void> read = (this->*get)(t, key, value);
    if (read && present) out = std::move(value);
    return read;
  }

  std::string dotted(const toml::table& t, std::string_view key) const {
    // Reads log_ without a null check, so callers test it first. A table without an entry is taken
    // to be the root, whose keys have no prefix.
    const auto parent = log_->table_paths.find(&t);
    if (parent == log_->table_paths.end()) return std::string(key);
    return parent->second + "." + std::string(key);
  }

  void note(const toml::table& t, std::string_view key, Kind kind) const {
    if (log_ != nullptr) log_->keys[dotted(t, key)] = kind;
  }

  std::string_view text_;
  KeyLog* log_;
};

Result<Logging> read_logging(const Reader& in, const toml::table* t) {
  Logging logging;
  // A null table means that the section is absent, which leaves every setting at its default.
  if (t == nullptr) return logging;
  KX_TRY(in.string(*t, "level", logging.level));
  KX_TRY(in.string(*t, "format", logging.format));
  return logging;
}

Result<Metrics> read_metrics(const Reader& in, const toml::table* t) {
  Metrics metrics;
  if (t == nullptr) return metrics;
  KX_TRY(in.string(*t, "bind", metrics.bind));
  return metrics;
}

Result<std::optional<NatsSettings>> read_nats(const Reader& in, const toml::table& translator) {
  Result<const toml::table*> found = in.table(translator, "nats", "NatsSettings");
  if (!found) return std::move(found).error();
  // Without the table the result is a success with no settings, which is distinct from an error.
  if (*found == nullptr) return std::optional<NatsSettings>();
  const toml::table& t = **found;
  NatsSettings s;
  // The url may be one string or a list, and one string becomes a list of one. Another type, such
  // as an integer, also takes the first branch and is told that a string was expected. An absent
  // url takes the second, so config_keys() notes it as a list and its next document holds an array
  // there.
  if (const toml::node* url = t.get("url"); url != nullptr && !url->is_array()) {
    std::string one;
    KX_TRY(in.string(t, "url", one));
    s.urls.push_back(std::move(one));
  } else {
    KX_TRY(in.strings(t, "url", s.urls));
  }
  KX_TRY(in.string(t, "stream", s.stream));
  KX_TRY(in.string(t, "subject_prefix", s.subject_prefix));
  KX_TRY(in.string(t, "token", s.token));
  KX_TRY(in.path(t, "token_file", s.token_file));
  KX_TRY(in.path(t, "credentials_file", s.credentials_file));
  KX_TRY(in.path(t, "tls_ca_file", s.tls_ca_file));
  KX_TRY(in.path(t, "tls_cert_file", s.tls_cert_file));
  KX_TRY(in.path(t, "tls_key_file", s.tls_key_file));
  KX_TRY(in.unsigned_int(t, "max_in_flight", s.max_in_flight, "a positive integer"));
  KX_TRY(in.unsigned_int(t, "max_backlog", s.max_backlog, "a positive integer"));
  KX_TRY(in.unsigned_int(t, "duplicate_window_secs", s.duplicate_window_secs, "u64"));
  // Runs before the check for an empty list, which dereferences the node at "url" and relies on it
  // being present.
  for (std::string_view key : {"url", "stream"}) KX_TRY(in.require(t, key, false));
  if (s.urls.empty()) {
    return in.at(*t.get("url"), "invalid value: an empty list, expected at least one URL");
  }
  for (std::string_view key : {"max_in_flight", "max_backlog"}) {
    // Looks at the node instead of the field, so that an explicit 0 is reported at its own
    // position and an absent key keeps its default unchecked.
    if (const toml::node* n = t.get(key); n != nullptr && n->value_or(std::int64_t{1}) == 0) {
      return in.at(*n, "invalid value: integer `0`, expected a positive integer");
    }
  }
  // Each has_value() counts as 0 or 1, so token with token_file gives 2 and is refused, while none
  // at all is accepted. The full document of config_keys() sets all three and fails here too,
  // which costs no keys because the getters above have run by then.
  const int auth = s.token.has_value() + s.token_file.has_value() + s.credentials_file.has_value();
  if (auth > 1) {
    return in.at(t, "invalid value: more than one of `token`, `token_file` and `credentials_file`");
  }
  return std::optional<NatsSettings>(std::move(s));
}

Result<std::optional<EventLogSettings>> read_event_log(const Reader& in,
                                                       const toml::table& translator) {
  Result<const toml::table*> found = in.table(translator, "event_log", "EventLogSettings");
  if (!found) return std::move(found).error();
  if (*found == nullptr) return std::optional<EventLogSettings>();
  const toml::table& t = **found;
  EventLogSettings s;
  KX_TRY(in.path(t, "path", s.path));
  KX_TRY(in.unsigned_int(t, "max_bytes", s.max_bytes, "a positive integer"));
  KX_TRY(in.unsigned_int(t, "max_age_secs", s.max_age_secs, "u64"));
  KX_TRY(in.unsigned_int(t, "max_history_readers", s.max_history_readers, "a positive integer"));
  KX_TRY(in.unsigned_int(t, "segment_bytes", s.segment_bytes, "u64"));
  KX_TRY(in.require(t, "path", false));
  for (std::string_view key : {"max_bytes", "max_history_readers"}) {
    if (const toml::node* n = t.get(key); n != nullptr && n->value_or(std::int64_t{1}) == 0) {
      return in.at(*n, "invalid value: integer `0`, expected a positive integer");
    }
  }
  // Both bounds are inclusive and apply to a value given in the file. The upper one compares with
  // max_bytes, which must have been read already.
  if (const toml::node* n = t.get("segment_bytes");
      n != nullptr &&
      (s.segment_bytes < EventLogSettings::kMinSegmentBytes || s.segment_bytes > s.max_bytes)) {
    return in.at(
        *n, "invalid value: integer `" + std::to_string(s.segment_bytes) + "`, expected at least " +
                std::to_string(EventLogSettings::kMinSegmentBytes) + " and at most max_bytes");
  }
  return std::optional<EventLogSettings>(std::move(s));
}

Result<Translator> read_translator(const Reader& in, const toml::table& t) {
  Translator tr;
  KX_TRY(in.string(t, "upstream_url", tr.upstream_url));
  KX_TRY(in.path(t, "cursor_path", tr.cursor_path));
  KX_TRY(in.unsigned_int(t, "cursor_flush_secs", tr.cursor_flush_secs, "u64"));
  KX_TRY(in.unsigned_int(t, "reconnect_min_delay_ms", tr.reconnect_min_delay_ms, "u64"));
  KX_TRY(in.unsigned_int(t, "reconnect_max_delay_ms", tr.reconnect_max_delay_ms, "u64"));
  KX_TRY(in.strings(t, "wanted_collections", tr.wanted_collections));
  KX_TRY(in.path(t, "ipc_socket_path", tr.ipc_socket_path));
  KX_TRY(in.unsigned_int(t, "broadcast_buffer", tr.broadcast_buffer, "usize"));
  KX_TRY(in.unsigned_int(t, "batch_window_us", tr.batch_window_us, "u64"));
  // Read into a local first, so that an absent key leaves the field at its default instead of
  // assigning an empty path.
  std::filesystem::path subscribe_path;
  KX_TRY(in.path(t, "subscribe_socket_path", subscribe_path));
  if (t.contains("subscribe_socket_path")) tr.subscribe_socket_path = std::move(subscribe_path);
  KX_TRY(in.unsigned_int(t, "subscribe_max_connections", tr.subscribe_max_connections, "usize"));
  Result<const toml::table*> metrics_table = in.table(t, "metrics", "Metrics");
  if (!metrics_table) return std::move(metrics_table).error();
  Result<Metrics> metrics = read_metrics(in, *metrics_table);
  if (!metrics) return std::move(metrics).error();
  tr.metrics = std::move(*metrics);
  // Both tables are read before either's error is returned, so that
  // config_keys() finds the keys of each.
  Result<std::optional<NatsSettings>> nats_settings = read_nats(in, t);
  Result<std::optional<EventLogSettings>> event_log = read_event_log(in, t);
  if (!nats_settings) return std::move(nats_settings).error();
  if (!event_log) return std::move(event_log).error();
  tr.nats = std::move(*nats_settings);
  tr.event_log = std::move(*event_log);
  // Checked last, so that a document lacking these keys still has its nested tables read. One
  // effect is that an error inside nats or event_log is reported ahead of a missing upstream_url.
  for (std::string_view key : {"upstream_url", "cursor_path", "ipc_socket_path"}) {
    KX_TRY(in.require(t, key, false));
  }
  return tr;
}

Result<Config> read_document(const Reader& in, const toml::table& root) {
  Config config;
  Result<const toml::table*> logging_table = in.table(root, "logging", "Logging");
  if (!logging_table) return std::move(logging_table).error();
  Result<Logging> logging = read_logging(in, *logging_table);
  if (!logging) return std::move(logging).error();
  config.logging = std::move(*logging);

  Result<const toml::table*> translator_table = in.table(root, "translator", "Translator");
  if (!translator_table) return std::move(translator_table).error();
  if (*translator_table == nullptr) {
    // The key is known to be absent here, so this call is bound to fail and serves to build the
    // error. As the table is the root, the message has no position.
    Result<void> missing = in.require(root, "translator", true);
    return std::move(missing).error();
  }
  Result<Translator> translator = read_translator(in, **translator_table);
  if (!translator) return std::move(translator).error();
  config.translator = std::move(*translator);
  return config;
}

// A document in which every key of `keys` holds a value of the kind its
// getter asks for, so that reading it gets past each of them to the keys
// and tables that only a present table or value leads to.
toml::table document_holding(const std::map<std::string, Kind>& keys) {
  toml::table root;
  for (const auto& [name, kind] : keys) {
    toml::table* parent = &root;
    std::string_view rest = name;
    // Walks down one table per dot: "translator.nats.url" enters translator, then nats, and leaves
    // "url" in `rest`. insert() keeps a table that exists already and returns it, so keys sharing
    // a prefix end up in the same table.
    for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
      parent = parent->insert(rest.substr(0, dot), toml::table{}).first->second.as_table();
      rest.remove_prefix(dot + 1);
    }
    // The values are chosen to get through the checks as well as the types: 1 is not refused as
    // zero, and a list of one is not refused as empty.
    switch (kind) {
      case Kind::String:
        parent->insert(rest, "x");
        break;
      case Kind::Integer:
        parent->insert(rest, 1);
        break;
      case Kind::Strings:
        parent->insert(rest, toml::array{"x"});
        break;
      case Kind::Table:
        parent->insert(rest, toml::table{});
        break;
    }
  }
  return root;
}

}  // namespace

log::Settings logger_settings(const Logging& logging) {
  // The comparison is exact, so any format other than "json" leaves the flag false.
  return {.level = logging.level, .json = logging.format == "json"};
}

Result<Config> parse_config(std::string_view text) {
  // Syntax errors and the errors of Reader both go through located() with this same text, so line
  // numbers match and the messages look alike.
  toml::parse_result doc = toml::parse(text);
  if (!doc) {
    const toml::parse_error& e = doc.error();
    return located(text, e.source(), e.description());
  }
  return read_document(Reader(text), doc.table());
}

std::vector<std::string> config_keys() {
  KeyLog log;
  std::size_t known = 0;
  // Each round reads a document built from the keys found so far, and the loop ends when a round
  // adds none. The first round, on an empty document, finds logging and translator; the second
  // finds the keys inside them, such as translator.nats; the third finds translator.nats.url and
  // its like; the fourth adds nothing. The errors met on the way are dropped, as the log is what
  // counts.
  do {
    known = log.keys.size();
    // These addresses point into the document of the round before, which is gone, and a new table
    // could reuse one of them and get the wrong prefix.
    log.table_paths.clear();
    (void)read_document(Reader({}, &log), document_holding(log.keys));
  } while (log.keys.size() != known);
  std::vector<std::string> keys;
  for (const auto& [name, kind] : log.keys) keys.push_back(name);
  return keys;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  Result<std::optional<std::string>> file = read_regular_file(path, ErrnoNumber::Shown);
  if (!file) return std::move(file).error();
  // The reader reports a missing file as a success without contents, which is turned into the
  // usual "no such file" error here.
  if (!*file) return os_error(ENOENT, ErrnoNumber::Shown);
  if (!is_valid_utf8(as_bytes(**file))) return Error("stream did not contain valid UTF-8");
  return std::move(**file);
}

Result<Config> load_config(const std::filesystem::path& path) {
  Result<std::string> text = read_text_file(path);
  // Both failures, reading and parsing, get the same prefix naming the path, since neither message
  // is given the path here otherwise.
  if (!text) return std::move(text).error().wrap("load config from " + describe(path));
  Result<Config> config = parse_config(*text);
  if (!config) return std::move(config).error().wrap("load config from " + describe(path));
  return config;
}

}  // namespace kestrelix::config
