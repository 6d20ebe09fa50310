/*
 * Hands the command line to the launcher and returns its result.
 */
#include "launcher/launcher.h"

int main(int argc, char** argv) { return launcher::Run(argc, argv); }
