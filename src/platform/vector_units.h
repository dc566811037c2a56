// Which wide vector units this processor has and its system saves the registers of, for code
// built for one to be called only where it runs. Read from what the C library learned of the
// processor as it started, never by asking the processor again: in a virtual machine every such
// question stops the machine (a few microseconds at each program's start, which libgcc's
// __builtin_cpu_supports would spend in a constructor whether or not the answer is ever used).
// False where it cannot be learned, and off x86-64. Never fails; callable from any thread.
#pragma once

namespace platform {

bool avx2_usable();
bool avx512f_usable();

}  // namespace platform
