#include "platform/vector_units.h"

#if defined(__x86_64__) && defined(__has_include)
#if __has_include(<sys/platform/x86.h>)
// glibc's header names C's _Bool, which clang's C++ does not take as g++ does.
#if defined(__clang__)
#define _Bool bool
#endif
#include <sys/platform/x86.h>
#if defined(__clang__)
#undef _Bool
#endif
#define ROWSIFT_KNOWS_VECTOR_UNITS 1
#endif
#endif

namespace platform {

#if defined(ROWSIFT_KNOWS_VECTOR_UNITS)

// "Active": the processor has the unit and the system has turned its registers on.
bool avx2_usable() { return CPU_FEATURE_ACTIVE(AVX2); }
bool avx512f_usable() { return CPU_FEATURE_ACTIVE(AVX512F); }

#else

bool avx2_usable() { return false; }
bool avx512f_usable() { return false; }

#endif

}  // namespace platform
