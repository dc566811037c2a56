// The text `rowsort --help` prints: GNU sort 9.1's options, each as rowsort takes it, and what
// rowsort does its own way (its temporary files, the locale it reads). Every option it names is
// one the command line reader takes.
#pragma once

namespace rowsort {

const char* help_text();

}  // namespace rowsort
