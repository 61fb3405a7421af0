// Placeholder until the command line lands.
#include "cmd/cmd.h"

namespace dramlet::cmd {
options::GlobalOptions globalOptions;
void Execute() {}
}  // namespace dramlet::cmd
