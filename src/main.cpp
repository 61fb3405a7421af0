#include "cmd/cmd.h"

int main() {
  dramlet::cmd::Execute();
  return 0;
}
