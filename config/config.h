#pragma once

// Result of most operations of the daemon.
enum RC : int {
    RC_OK = 0,
    RC_ERROR = 1,
};
