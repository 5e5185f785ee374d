#pragma once
// Frames come and go with every request: each thread keeps freed frames
// of the common sizes for reuse.
#include <cstddef>

namespace httpd::detail {

void* allocateFrame(std::size_t n);
void freeFrame(void* p, std::size_t n) noexcept;

}  // namespace httpd::detail
