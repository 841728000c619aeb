// Helpers of the file tests, beside the harness's test directories, file
// helpers and directory listings: modes, and forked children for what must
// not touch the test process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace tolvo::test {

// The permission bits of a file, or -1 when it cannot be examined.
int mode_of(const std::string& path);

struct ChildResult {
  std::string skipped;  // why the child could not set itself up; empty when it ran
  std::string value;    // what `body` returned
};

// Runs `body` in a forked child and hands back what it returned. With
// `private_mounts` the child first moves into a mount namespace of its own, so
// that what it mounts vanishes with it.
ChildResult run_in_child(bool private_mounts, const std::function<std::string()>& body);

}  // namespace tolvo::test
