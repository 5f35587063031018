#pragma once
// The entry point every fuzzer shares: failures the callers catch and report are fine; crashes,
// undefined behaviour, leaks and hangs are what is looked for.
#include <cstddef>
#include <cstdint>
#include <exception>

namespace fuzz {

template <void (*ONE_INPUT)(const uint8_t*, size_t)>
int run_one(const uint8_t* data, size_t size) {
    try {
        ONE_INPUT(data, size);
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace fuzz
