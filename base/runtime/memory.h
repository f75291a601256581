#pragma once
// What a large step freed, handed back to the system. The allocator keeps
// the small blocks a step freed (a manifest's hundreds of thousands of
// entries, a journal's lines) for the process's life unless told otherwise:
// a step that held many megabytes for a moment would otherwise leave the
// agent holding them for good.

namespace vesk::runtime {

// Gives back the free memory the allocator holds, when it holds more than a
// few MB of it; nothing otherwise. Blocking (it walks the allocator's free
// lists): call it on the blocking pool or where blocking is allowed.
void hand_back_memory();

}  // namespace vesk::runtime
