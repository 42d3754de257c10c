// The C++ runtime entries that the simulation DLL's code refers to without
// a C++ runtime: the deleting destructors of classes with virtual
// destructors name operator delete (their objects come from heap.h's New, so
// free is right), and abstract classes name __cxa_pure_virtual, which no
// correct program calls.
#include <cstddef>
#include <cstdlib>

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

extern "C" [[noreturn]] void __cxa_pure_virtual();
extern "C" void __cxa_pure_virtual() { __builtin_trap(); }
