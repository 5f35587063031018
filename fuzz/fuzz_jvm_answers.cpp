// What a JVM answers through the attach tool or the agent's console: memory, class
// histogram, GC.heap_info, class loaders, VM.flags, NMT state, mallinfo. The first byte picks
// the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "vorlan/arthas/jvm_parsers.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    if (size < 1) return;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 8) {
        case 0: vorlan::jvm_memory_from_console(text).dump(); break;
        case 1: vorlan::parse_class_histogram(text, 10); break;
        case 2: vorlan::parse_heap_areas(text); break;
        case 3: vorlan::class_loaders_from_console(text, 10); break;
        case 4: vorlan::parse_vm_flags(text); break;
        case 5: vorlan::classify_nmt_answer(text); break;
        case 6: vorlan::parse_mallinfo(text); break;
        default: vorlan::console_size(text); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
