#pragma once

#include <cstddef>

namespace velmora {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Large buffers filled once
// (column tables, line batches) otherwise pay one page fault per 4 KiB, which
// costs more than filling them on virtual machines. Only a hint: does nothing
// where the kernel or the range does not allow it.
void adviseHugePages(void* data, size_t bytes);

}  // namespace velmora
