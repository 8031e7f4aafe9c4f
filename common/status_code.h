// The result of every container operation.
//
// Containers answer a StatusCode instead of throwing. A container that once ran out of
// memory keeps OutOfMemory as its own status and answers it to every later operation.
// Thread safety: a plain value.
#pragma once

enum class StatusCode : int {
    Ok = 0,
    OutOfMemory = 1,
    BadArgument = 2,     // null item, negative index, null key or value
    NotFound = 3,        // index out of range or key absent
    AlreadyPresent = 4,  // key already in the table
};
