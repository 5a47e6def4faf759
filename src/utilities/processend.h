#pragma once

// Ends the process from any thread with the status: flushes every stdio
// stream, then _Exit. No static destructor and no atexit handler runs, so a
// thread that is never joined (the RAID monitor) cannot find the globals it
// uses destroyed under it.
[[noreturn]] void endProcessWithoutDestructors(int status);
