// Fuzzes the eight comparison rules with three lines and the key settings taken from the input.
// Under every rule a line compares 0 with itself, the sign turns with the order of the operands,
// and the order is transitive over the three lines, ties included. Lines equal under a rule stay
// equal when case is ignored or the key is cut shorter, and the plain rule is strcmp's order.
// Each line lives in a buffer of exactly its size, so a rule that reads past a line's NUL is
// caught by AddressSanitizer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "order/rules.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

int sign(int value) { return (value > 0) - (value < 0); }

// A setting that is mostly small, so that it falls inside the lines, and sometimes anything.
std::uint32_t key_setting(FuzzedDataProvider& input) {
    return input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint32_t>(0, 12) : input.ConsumeIntegral<std::uint32_t>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    order::first_column = key_setting(input);
    order::key_length = key_setting(input);
    std::string texts[3] = {input.ConsumeRandomLengthString(64), input.ConsumeRandomLengthString(64),
                            input.ConsumeRemainingBytesAsString()};
    std::unique_ptr<char[]> buffers[3];
    char* lines[3];
    for (int k = 0; k < 3; ++k) {
        buffers[k] = std::make_unique<char[]>(texts[k].size() + 1);
        std::memcpy(buffers[k].get(), texts[k].data(), texts[k].size());
        buffers[k][texts[k].size()] = '\0';
        lines[k] = buffers[k].get();
    }

    int signs[8][3][3];
    for (unsigned flags = 0; flags < 8; ++flags) {
        const order::comparison_rule rule = order::comparison_rules[flags];
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) signs[flags][a][b] = sign(rule(&lines[a], &lines[b]));
        }
        for (int a = 0; a < 3; ++a) {
            check(signs[flags][a][a] == 0);
            for (int b = 0; b < 3; ++b) check(signs[flags][a][b] == -signs[flags][b][a]);
        }
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                for (int c = 0; c < 3; ++c) {
                    const int ab = signs[flags][a][b];
                    const int bc = signs[flags][b][c];
                    const int ac = signs[flags][a][c];
                    if (ab <= 0 && bc <= 0) check(ac <= 0);
                    if (ab == 0 && bc == 0) check(ac == 0);
                    if (ab < 0 && bc <= 0) check(ac < 0);
                }
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            check(signs[0][a][b] == sign(std::strcmp(lines[a], lines[b])));
            for (unsigned flags = 0; flags < 8; ++flags) {
                if (signs[flags][a][b] != 0) continue;
                check(signs[flags | order::SORT_IGNORE_CASE][a][b] == 0);
                check(signs[flags | order::SORT_KEY_LENGTH][a][b] == 0);
            }
        }
    }
    return 0;
}
