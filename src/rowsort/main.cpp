/*
 * Hands the command line to run_rowsort and exits with the status it returns.
 */
#include "rowsort/run.h"

int main(int argc, char** argv) { return rowsort::run_rowsort(argc, argv); }
