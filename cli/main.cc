// Placeholder until the entry lands.
#include "cli/commands.h"

namespace tolvo {
void print_usage() {}
}  // namespace tolvo

int main() { return 0; }
