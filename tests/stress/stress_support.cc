/*
 * Picks the seed of a randomized run and checks what the run left behind. The seed goes into a
 * note that tells how to repeat the run. The checkers return problems as text, so an empty result
 * means success and a test can compare it directly.
 */
#include "tests/stress/stress_support.h"

#include <cstdlib>
#include <libconfig.h++>
#include <optional>
#include <random>
#include <sstream>

namespace tolvo::test {

uint64_t stress_seed() {
  const char* text = std::getenv("TOLVO_STRESS_SEED");
  // Base 0 accepts decimal, as seed_note prints it, as well as 0x-prefixed hex.
  if (text != nullptr && *text != '\0') return std::strtoull(text, nullptr, 0);
  std::random_device entropy;
  return (uint64_t{entropy()} << 32) | entropy();
}

std::string seed_note(uint64_t seed, const std::string& what) {
  return "seed " + std::to_string(seed) + " (TOLVO_STRESS_SEED=" + std::to_string(seed) +
         " reproduces " + what + ")";
}

std::string libconfig_parse_error(const std::string& path) {
  libconfig::Config config;
  try {
    config.readFile(path.c_str());
  } catch (const libconfig::ParseException& e) {
    return "line " + std::to_string(e.getLine()) + ": " + e.getError();
  } catch (const libconfig::FileIOException&) {
    return "cannot read " + path;
  }
  return "";
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

namespace {

// "0xb8c000e 0x1a" of a "start ..." or "stop ..." line, or nothing for other lines.
std::optional<std::string> pair_of(const std::string& line, const std::string& call) {
  std::istringstream words(line);
  std::string first, id, address;
  words >> first >> id >> address;
  // Ids and addresses are compared as text later, so both lines must spell them alike.
  if (first != call || id.empty() || address.empty()) return std::nullopt;
  return id + " " + address;
}

}  // namespace

// Replays the trace with at most one running pair; an empty trace gives no problems.
std::vector<std::string> device_run_problems(const std::vector<std::string>& trace) {
  std::vector<std::string> problems;
  std::optional<std::string> running;
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string where = "line " + std::to_string(i + 1) + ": ";
    if (auto started = pair_of(trace[i], "start")) {
      if (running) problems.push_back(where + "start " + *started + " while " + *running + " runs");
      // The newer start replaces the older even after an overlap: start A, start B, stop B reports
      // one problem, not two.
      running = started;
    } else if (auto stopped = pair_of(trace[i], "stop")) {
      if (!running)
        problems.push_back(where + "stop " + *stopped + " while nothing runs");
      else if (*running != *stopped)
        problems.push_back(where + "stop " + *stopped + " while " + *running + " runs");
      // Cleared on a mismatch too, so one wrong stop isn't reported again at the end.
      running.reset();
    }
  }
  if (running) problems.push_back("end: " + *running + " still runs");
  return problems;
}

}  // namespace tolvo::test
