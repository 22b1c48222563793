// Error codes shared by every operation of the system: 0 is success, a
// negative value one of the codes below.  The numbers are fixed because a
// failure that ends the runner reaches the client as its exit status.
#pragma once

enum {
    ERR_NO_MEMORY       = -101,  // memory could not be allocated
    ERR_WRITE_FAILED    = -103,  // a write failed (also: a status channel was full)
    ERR_OPEN_FAILED     = -108,  // a file could not be opened
    ERR_DELETE_FAILED   = -110,  // a file could not be deleted
    ERR_BAD_XML         = -112,  // malformed XML, a missing start or end tag
    ERR_NULL_ARGUMENT   = -116,  // a required pointer argument was null
    ERR_THREAD_FAILED   = -124,  // a thread could not be created
    ERR_DIR_READ        = -143,  // a directory could not be read
    ERR_EXEC_FAILED     = -148,  // a child process could not be created
    ERR_MISSING         = -161,  // an item looked for does not exist
    ERR_BAD_PARAMETER   = -178,  // an argument or flag combination is not acceptable
    ERR_ABORTED_BY_USER = -197,  // the client asked for the run to be aborted
};
