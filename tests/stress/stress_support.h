// Shared pieces of the stress tests: the seed each case runs with, whether a
// settings file parses, joining strings, and the check that a trace starts
// and stops devices in matching pairs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo::test {

// The seed of one randomized case: TOLVO_STRESS_SEED when the test's
// environment sets it (to reproduce a failure), otherwise a fresh one, so that
// every run explores new timelines. Failures print it.
uint64_t stress_seed();
// The line a failure prints about the seed: how to reproduce `what`.
std::string seed_note(uint64_t seed, const std::string& what);

// "" when the file parses as libconfig syntax, otherwise why not.
std::string libconfig_parse_error(const std::string& path);

// The parts one after another, `separator` between them.
std::string join(const std::vector<std::string>& parts, const std::string& separator);

// What is wrong with the device runs of a simulator trace: a start while
// another device runs, a stop of a pair that is not running, a device still
// running at the end. Empty when every start is closed by a stop of the same
// pair before the next start.
std::vector<std::string> device_run_problems(const std::vector<std::string>& trace);

}  // namespace tolvo::test
