#pragma once

// Every socket this test program asks the C library for, counted as it is asked: the program's
// own socket() and connect() stand in front of the C library's and forward to it, so a socket
// opened and closed again within a call is counted too (a look at the open descriptors would
// miss it).
class SocketCallCount {
public:
    // socket() calls plus connect() calls made so far, on any thread.
    static long total();
    // False when the C library's calls do not come here (the count would then stay at 0).
    static bool active();
};
