// The stand-in's local heap keeps some freed blocks for reuse; the loader
// hands them back when the library is unloaded.
#pragma once

namespace gpcard::standin {

// Frees the kept blocks; called after the unload step of DllMain.
void ReleaseKeptLocalBlocks();

}  // namespace gpcard::standin
