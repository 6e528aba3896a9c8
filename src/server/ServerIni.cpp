// Reading server.ini through inih's callback parser.
#include "server/ServerIni.h"

#include <ini.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/Ascii.h"
#include "server/ServerNames.h"

namespace vt {

std::string PrintableLocation(std::string_view location) {
  std::string text(location);
  if (!IsPostgresLocation(text)) return text;
  // postgresql://user:secret@host/...: the part between the user's colon and
  // the '@' that ends the user information.
  const size_t start = text.find("://") + 3;
  const size_t at = text.find('@', start);
  const size_t end = text.find_first_of("/?", start);
  if (at != std::string::npos && (end == std::string::npos || at < end)) {
    const size_t colon = text.find(':', start);
    if (colon != std::string::npos && colon < at) {
      text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // ...?password=secret&...
  for (size_t key = text.find("password="); key != std::string::npos;
       key = text.find("password=", key + 1)) {
    const size_t value = key + 9;
    const size_t stop = text.find('&', value);
    text.replace(
        value, (stop == std::string::npos ? text.size() : stop) - value, "***");
  }
  return text;
}

namespace {

// Feeds inih one line at a time from memory. inih reads into a fixed buffer
// and would treat the rest of a longer line as a line of its own (a stray
// "key=value" could become a rule); such a line is handed over empty instead
// and its number kept.
struct LineReader {
  std::string_view text;
  size_t pos = 0;
  int line = 0;
  std::vector<int>* tooLong = nullptr;
};

char* ReadLine(char* str, int num, void* stream) {
  auto* reader = static_cast<LineReader*>(stream);
  if (reader->pos >= reader->text.size() || num < 2) return nullptr;
  const size_t nl = reader->text.find('\n', reader->pos);
  const size_t end =
      nl == std::string_view::npos ? reader->text.size() : nl + 1;
  std::string_view line = reader->text.substr(reader->pos, end - reader->pos);
  reader->pos = end;
  ++reader->line;
  // inih needs room for the line, its end and the terminator.
  if (line.size() + 1 > static_cast<size_t>(num)) {
    reader->tooLong->push_back(reader->line);
    line = "\n";
  }
  line.copy(str, line.size());
  str[line.size()] = '\0';
  return str;
}

}  // namespace

Status ServerIni::Load(const std::filesystem::path& file, ServerIni* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return err::kNoDataDirectory;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return err::kNoDataDirectory;
  return Parse(text.str(), out);
}

Status ServerIni::Parse(std::string_view text, ServerIni* out) {
  ServerIni ini;
  LineReader reader{text, 0, 0, &ini.badLines_};
  const int rc =
      ini_parse_stream(&ReadLine, &reader, &ServerIni::Handler, &ini);
  if (rc < 0) return err::kNoMemory;
  if (rc > 0) ini.badLines_.push_back(rc);
  *out = std::move(ini);
  return Status();
}

int ServerIni::Handler(void* user, const char* section, const char* name,
                       const char* value) {
  static_cast<ServerIni*>(user)->Add(section ? section : "", name ? name : "",
                                     value ? value : "");
  return 1;
}

void ServerIni::Add(std::string_view section, std::string_view name,
                    std::string_view value) {
  if (section.empty()) {
    if (EqualsIgnoreCase(name, "ServerName")) serverName_.assign(value);
    if (EqualsIgnoreCase(name, "Databases")) databases_.assign(value);
    if (EqualsIgnoreCase(name, "DataFormat")) {
      int format = 0;
      const auto [end, ec] =
          std::from_chars(value.data(), value.data() + value.size(), format);
      dataFormat_ =
          ec == std::errc() && end == value.data() + value.size() && format > 0
              ? format
              : -1;
    }
    return;
  }
  if (EqualsIgnoreCase(section, "Servers")) {
    servers_.push_back(ServerEntry{std::string(name), std::string(value)});
    return;
  }
  if (EqualsIgnoreCase(section, "Scanner")) {
    scanner_.emplace_back(std::string(name), std::string(value));
    return;
  }
  if (EqualsIgnoreCase(section, "MailRules")) {
    // inih repeats the name for each continuation line of a value.
    if (!mailRules_.empty() && mailRules_.back().name == name) {
      mailRules_.back().formula.push_back(' ');
      mailRules_.back().formula.append(value);
      return;
    }
    mailRules_.push_back(MailRule{std::string(name), std::string(value)});
  }
}

const ServerEntry* ServerIni::FindServer(std::string_view name) const {
  for (const ServerEntry& entry : servers_) {
    if (NameMatches(name, entry.name)) return &entry;
  }
  return nullptr;
}

}  // namespace vt
