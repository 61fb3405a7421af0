/*
 * Hands the program's arguments to Execute, whose result becomes the exit status.
 */
#include "cmd/cmd.h"

int main(int argc, char** argv) { return dramlet::cmd::Execute(argc, argv); }
