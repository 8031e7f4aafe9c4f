/*
 * Creates a file exclusively, writes and syncs the data, and removes the file again if any of
 * these later steps fails.
 */
#include "tools/private_file.h"

#include <cerrno>
#include <memory>

#include "host/file_system.h"

int writePrivateFile(const std::string& path, std::string_view data, bool replace) {
    host::FileSystem& fs = host::fileSystem();
    if (replace) {
        int error = fs.removeFile(path);
        if (error != 0 && error != ENOENT)
            return error;
    }
    // Created owner-only from the start, so nobody else can ever open the key.
    host::OpenMode mode;
    mode.write = true;
    mode.create = true;
    // Creation fails if something appears at the path after the removal above, so existing content
    // is never opened or overwritten.
    mode.exclusive = true;
    mode.binary = true;
    mode.permissions = 0600;
    std::unique_ptr<host::File> file;
    if (int error = fs.open(path, mode, host::Share::DenyAll, file); error != 0)
        return error;
    size_t done = 0;
    int error = file->write(data.data(), data.size(), done);
    if (error == 0)
        error = file->sync();
    // The file is closed even after a failed write, but the earlier error is the one reported.
    if (int closed = file->close(); error == 0)
        error = closed;
    if (error != 0)
        (void)fs.removeFile(path);
    return error;
}
