#include "tools/tool_files.h"

#include <cstring>

#include "tools/byte_sink.h"

std::string errorText(int error) {
    // This number belongs to the host file layer, so it is tested before strerror gets the rest.
    if (error == host::kSharingViolation) {
        return "the file is in use";
    }
    return std::strerror(error);
}

bool openForReading(const std::string& path, std::unique_ptr<host::File>& file,
                    std::string& error) {
    int rc = host::fileSystem().open(path, host::OpenMode::readOnly(), host::Share::DenyNone, file);
    if (rc != 0) {
        error = "cannot open '" + path + "': " + errorText(rc);
        return false;
    }
    return true;
}

bool createForWriting(const std::string& path, std::unique_ptr<host::File>& file,
                      std::string& error) {
    // Read as well: the payload file is read back after it is written.
    const host::OpenMode mode = host::OpenMode::createOrTruncate(0666).alsoReading();
    int rc = host::fileSystem().open(path, mode, host::Share::DenyWrite, file);
    if (rc != 0) {
        error = "cannot create '" + path + "': " + errorText(rc);
        return false;
    }
    return true;
}

bool copyRest(host::File& from, const std::string& fromName, host::File& to,
              const std::string& toName, std::string& error) {
    FileSink sink(to);
    char buffer[64 * 1024];
    for (;;) {
        size_t count = 0;
        int rc = from.read(buffer, sizeof buffer, count);
        if (rc != 0) {
            error = "cannot read '" + fromName + "': " + errorText(rc);
            return false;
        }
        // A successful read of zero bytes is the end of the file, so an empty rest copies nothing
        // and still succeeds.
        if (count == 0) {
            return true;
        }
        rc = sink.write(buffer, count);
        if (rc != 0) {
            error = "cannot write '" + toName + "': " + errorText(rc);
            return false;
        }
    }
}

void removeQuietly(const std::string& path) {
    (void)host::fileSystem().removeFile(path);
}
