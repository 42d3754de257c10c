/*
 * Gives the number of message windows alive across all threads.
 */
#pragma once

#include <cstddef>

namespace gpcard::standin {
std::size_t CountWindows();
}
