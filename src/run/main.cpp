/*
 * Hands the arguments to the run, whose result becomes the exit status.
 */
#include "run/run.h"

int main(int argc, char** argv) { return run::run_rowsift(argc, argv); }
