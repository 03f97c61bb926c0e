#pragma once
// What each fuzz target gives the driver: the function that runs one input and
// the tokens worth splicing into inputs (keywords, punctuation, field names).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Runs one input; a fault aborts the process (sanitizer report, failed check).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

std::span<const std::string_view> fuzz_tokens();

// A property the target checks beyond "does not crash"; aborts when it fails,
// so the driver keeps the input.
void fuzz_check(bool ok, const char* what);
