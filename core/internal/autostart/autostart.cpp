#include "internal/autostart/autostart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"

namespace qor::autostart {

namespace {

Status validate(const Entry& e) {
  if (e.ID.empty() || e.Name.empty() || e.Exec.empty() || e.Exec.front().empty()) {
    return Fail("autostart: id, name and the executable are required");
  }
  // Either would reach a path or break the label's line; a carriage return
  // does neither and is accepted.
  constexpr std::string_view kRefused = "/\\\n";
  if (e.ID.find_first_of(kRefused) != std::string::npos ||
      e.Name.find_first_of(kRefused) != std::string::npos) {
    return Fail("autostart: id and name must not contain slashes or line breaks");
  }
  return OK();
}

Result<std::string> file(const Entry& e) {
  std::string dir = e.Dir;
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
    dir = JoinPath(JoinPath(home, "Library"), "LaunchAgents");
  }
  std::string path = JoinPath(dir, e.ID + ".plist");
  // The system calls would stop at a NUL and reach another file.
  if (path.find('\0') != std::string::npos) {
    return Fail("autostart: the path " + Quote(path) + " holds a NUL byte");
  }
  return path;
}

bool inXMLRange(char32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t cp = DecodeRune(s, i);
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // An invalid byte also decodes to U+FFFD, so it is written as the
        // character rather than copied.
        if (cp == 0xFFFD || !inXMLRange(cp)) {
          AppendUTF8(out, 0xFFFD);
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  return out;
}

// Enabled compares against these bytes, so every line, tab and the DTD's
// identifier stay fixed.
std::string plist(const Entry& e) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>" +
      xmlEscape(e.ID) +
      "</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n";
  for (const auto& arg : e.Exec) out += "\t\t<string>" + xmlEscape(arg) + "</string>\n";
  out +=
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

// A temporary file beside the target, renamed over it: a failure leaves the
// previous agent file as it was and no temporary file behind.
Status writeFile(const std::string& path, std::string_view text) {
  return WriteFileAtomic(path, text, 0644, ".autostart-", "");
}

}  // namespace

Result<bool> Enabled(Entry entry) {
  QOR_RETURN_IF_ERROR(validate(entry));
  QOR_ASSIGN_OR_RETURN(std::string path, file(entry));
  auto got = ReadFile(path);
  if (!got) {
    if (got.error().Is(ErrNotExist)) return false;
    return Fail(got.error());
  }
  return *got == plist(entry);
}

Status Enable(Entry entry) {
  QOR_RETURN_IF_ERROR(validate(entry));
  QOR_ASSIGN_OR_RETURN(std::string path, file(entry));
  QOR_RETURN_IF_ERROR(MakeDirs(DirName(path), 0755));
  return writeFile(path, plist(entry));
}

Status Disable(Entry entry) {
  QOR_RETURN_IF_ERROR(validate(entry));
  QOR_ASSIGN_OR_RETURN(std::string path, file(entry));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", path, errno));
  }
  return OK();
}

}  // namespace qor::autostart
