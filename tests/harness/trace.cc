/*
 * Picks and trims trace lines by plain prefix, on files read whole by read_lines. What counts as a
 * clock stamp is decided in strip_clock alone: clock_stamp_us looks at how much that function cut
 * off, so the two cannot disagree.
 */
#include "tests/harness/trace.h"

#include <string>
#include <vector>

#include "tests/harness/files.h"

namespace tolvo::test {

std::vector<std::string> lines_with_prefix(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  return found;
}

int count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(lines_with_prefix(lines, prefix).size());
}

std::vector<std::string> trace_violations(const std::string& trace_path) {
  return lines_with_prefix(read_lines(trace_path), "violation");
}

std::vector<std::string> trace_without_idle(const std::string& trace_path) {
  std::vector<std::string> lines;
  for (const std::string& line : read_lines(trace_path))
    if (line.rfind("idle ", 0) != 0) lines.push_back(line);
  return lines;
}

std::string strip_clock(const std::string& line) {
  // The last " t=" counts, so "a t=3 t=4" loses only " t=4".
  size_t at = line.rfind(" t=");
  if (at == std::string::npos) return line;
  for (size_t i = at + 3; i < line.size(); ++i)
    if (line[i] < '0' || line[i] > '9') return line;
  return line.size() > at + 3 ? line.substr(0, at) : line;
}

std::vector<std::string> strip_clocks(const std::vector<std::string>& lines) {
  std::vector<std::string> stripped;
  stripped.reserve(lines.size());
  for (const std::string& line : lines) stripped.push_back(strip_clock(line));
  return stripped;
}

long long clock_stamp_us(const std::string& line) {
  std::string stripped = strip_clock(line);
  // "init t=5" has 8 characters and strips to 4, so the digits start at 4 + 3 = 7. A number too
  // large for long long makes stoll throw.
  return stripped.size() == line.size() ? -1 : std::stoll(line.substr(stripped.size() + 3));
}

}  // namespace tolvo::test
