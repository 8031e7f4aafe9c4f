#include "tools/package_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/sha1_digest.h"
#include "common/sha256_digest.h"
#include "common/xml_document_builder.h"
#include "common/xml_node.h"
#include "common/xml_writer.h"
#include "host/file_system.h"
#include "host/text_encoding.h"
#include "tools/byte_sink.h"
#include "tools/gzip_writer.h"
#include "tools/tar_writer.h"
#include "tools/tool_files.h"

namespace fs = std::filesystem;

namespace {

struct Member {
    std::string name;      // in the archive and the Files list
    std::string hostPath;  // where it is read from
    host::FileStatus status;
    std::string sum;     // SHA-1 file sum of a regular file, once read
    std::string sum256;  // and its SHA-256 sum
};

// The two sums of a member's content, fed as it is written.
struct Sums {
    Sha1Digest sha1;
    Sha256Digest sha256;

    void update(const char* bytes, size_t count) {
        sha1.update(bytes, static_cast<std::ptrdiff_t>(count));
        sha256.update(bytes, static_cast<std::ptrdiff_t>(count));
    }
};

// The payload is written to this file next to the output first, because the header in
// front of it needs the sums of the content.
std::string payloadPath(const std::string& outPath) {
    return outPath + ".vxqpkg-payload";
}

std::string lower(std::string text) {
    for (char& c : text) {
        // tolower() is undefined for negative values other than EOF, hence the cast to unsigned
        // char for bytes above 0x7f.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Appends the members below `directory` in byte order of their names, each directory
// followed by its contents.
bool collect(const fs::path& directory, const std::string& prefix, std::vector<Member>& members,
             std::string& error) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        error = "cannot read the directory '" + directory.string() + "': " + ec.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const fs::path path = directory / name;
        if (fs::is_symlink(fs::symlink_status(path, ec))) {
            error =
                "'" + path.string() + "' is a symbolic link; packages hold files and directories";
            return false;
        }
        Member member{prefix + name, path.string(), {}, {}, {}};
        int rc = host::fileSystem().stat(member.hostPath, member.status);
        if (rc != 0) {
            error = "cannot read '" + member.hostPath + "': " + errorText(rc);
            return false;
        }
        if (member.status.isDirectory()) {
            member.name += "/";
            members.push_back(member);
            if (!collect(path, member.name, members, error)) {
                return false;
            }
        } else if (member.status.isRegular()) {
            members.push_back(member);
        } else {
            error = "'" + member.hostPath + "' is neither a regular file nor a directory";
            return false;
        }
    }
    return true;
}

bool isInside(const std::string& path, const std::string& directory) {
    std::error_code ec;
    const std::string file = fs::weakly_canonical(path, ec).string();
    const std::string tree = fs::weakly_canonical(directory, ec).string();
    // The slash is part of the comparison so that a sibling with a longer name does not match: for
    // the tree "/src/pkg", "/src/pkg/out" is inside and "/src/pkg2/out" is not.
    return !tree.empty() && file.compare(0, tree.size() + 1, tree + "/") == 0;
}

// Writes the data of the open tar member from `source`, feeding `sums` when given.
bool writeData(TarWriter& tar, const std::string& sourcePath, Sums* sums,
               const std::string& outName, std::string& error) {
    std::unique_ptr<host::File> source;
    if (!openForReading(sourcePath, source, error)) {
        return false;
    }
    char buffer[64 * 1024];
    for (;;) {
        size_t count = 0;
        int rc = source->read(buffer, sizeof buffer, count);
        if (rc != 0) {
            error = "cannot read '" + sourcePath + "': " + errorText(rc);
            return false;
        }
        if (count == 0) {
            break;
        }
        if (sums != nullptr) {
            sums->update(buffer, count);
        }
        rc = tar.write(buffer, count);
        if (rc == EINVAL) {
            error = "'" + sourcePath + "' grew while it was read";
            return false;
        }
        if (rc != 0) {
            error = "cannot write '" + outName + "': " + errorText(rc);
            return false;
        }
    }
    int rc = tar.end();
    if (rc == EINVAL) {
        error = "'" + sourcePath + "' shrank while it was read";
        return false;
    }
    if (rc != 0) {
        error = "cannot write '" + outName + "': " + errorText(rc);
        return false;
    }
    return true;
}

// Translates a host status into tar terms. '5' is the tar type of a directory and '0' that of a
// regular file. A directory's own size on the host is replaced by 0 because no data follows its
// header. The time is cut to whole seconds: 1999999999 nanoseconds give 1.
TarMember tarMember(const std::string& name, const host::FileStatus& status) {
    TarMember member;
    member.name = name;
    member.mode = status.mode & 07777;
    member.modified = status.modifiedNanos / 1000000000;
    member.type = status.isDirectory() ? '5' : '0';
    member.size = status.isDirectory() ? 0 : status.size;
    return member;
}

bool writeMember(TarWriter& tar, const std::string& name, const std::string& sourcePath,
                 const host::FileStatus& status, Sums* sums, const std::string& outName,
                 std::string& error) {
    TarMember member = tarMember(name, status);
    if (member.size > TarWriter::kMaxSize) {
        error = "'" + sourcePath + "' is too large for a package member";
        return false;
    }
    int rc = tar.begin(member);
    if (rc != 0) {
        error = "cannot write '" + outName + "': " + errorText(rc);
        return false;
    }
    if (status.isDirectory()) {
        rc = tar.end();
        if (rc != 0) {
            error = "cannot write '" + outName + "': " + errorText(rc);
        }
        return rc == 0;
    }
    return writeData(tar, sourcePath, sums, outName, error);
}

// Ends the archive and the compressed stream.
bool finishPayload(TarWriter& tar, GzipWriter& gzip, const std::string& outName,
                   std::string& error) {
    // The order matters: the closing blocks of the archive must pass through the compressor before
    // its stream is ended.
    int rc = tar.finish();
    if (rc == 0) {
        rc = gzip.finish();
    }
    if (rc != 0) {
        error = "cannot write '" + outName + "': " + errorText(rc);
        return false;
    }
    return true;
}

// Writes the members' gzip-compressed tar archive to `file` and records their sums.
bool writePayload(std::vector<Member>& members, host::File& file, const std::string& fileName,
                  std::string& error) {
    FileSink sink(file);
    GzipWriter gzip(sink);
    TarWriter tar(gzip);
    for (Member& member : members) {
        Sums sums;
        if (!writeMember(tar, member.name, member.hostPath, member.status, &sums, fileName,
                         error)) {
            return false;
        }
        if (member.status.isRegular()) {
            member.sum = std::string(sums.sha1.hexDigest().view());
            member.sum256 = std::string(sums.sha256.hexDigest().view());
            if (member.sum.empty() || member.sum256.empty()) {
                error = "cannot compute the sum of '" + member.hostPath + "'";
                return false;
            }
        }
    }
    return finishPayload(tar, gzip, fileName, error);
}

bool appendElement(XmlNode* parent, const char16_t* name, const std::string& value) {
    XmlNode* element = XmlNode::AppendChild(parent, NodeElement, name);
    return element != nullptr &&
           XmlNode::AppendChild(element, NodeText, host::ansiToWide(value).c_str()) != nullptr;
}

std::unique_ptr<XmlNode> filesElement(const std::vector<Member>& members) {
    std::unique_ptr<XmlNode> files = XmlNode::Create(NodeElement, u"Files");
    for (const Member& member : members) {
        XmlNode* file = XmlNode::AppendChild(files.get(), NodeElement, u"File");
        char mode[16];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(member.status.mode));
        if (file == nullptr || !appendElement(file, u"Name", member.name) ||
            (member.status.isRegular() && (!appendElement(file, u"SHASum", member.sum) ||
                                           !appendElement(file, u"SHA256Sum", member.sum256))) ||
            !appendElement(file, u"Mode", mode)) {
            return nullptr;
        }
    }
    return files;
}

// Compares element names without regard to case, so "FILES" in a template counts as Files. Nodes
// of other types never match.
bool isNamed(const XmlNode* node, const char* name) {
    return XmlNode::Type(node) == NodeElement &&
           lower(host::wideToAnsi(XmlNode::Text(node))) == lower(name);
}

// Puts `files` where the template's first Files element stood (at the end when it had
// none) and drops every Files element of the template.
bool replaceFiles(XmlNode* root, std::unique_ptr<XmlNode> files) {
    // The matches are collected first because detaching a node during the walk would disturb the
    // step to its next sibling.
    std::vector<XmlNode*> old;
    for (XmlNode* child = XmlNode::FirstChild(root); child != nullptr;
         child = XmlNode::NextSibling(child)) {
        if (isNamed(child, "Files")) {
            old.push_back(child);
        }
    }
    // The new element goes in while the old one is still attached, since that one marks the
    // position. It is not in `old`, so the loop below leaves it in place.
    XmlNode* placed = old.empty() ? XmlNode::AppendNode(root, std::move(files))
                                  : XmlNode::InsertAfter(old.front(), std::move(files));
    for (XmlNode* node : old) {
        (void)XmlNode::Detach(node);
    }
    return placed != nullptr;
}

bool loadTemplate(const std::string& path, std::unique_ptr<XmlNode>& root, std::string& error) {
    std::unique_ptr<host::File> file;
    if (!openForReading(path, file, error)) {
        return false;
    }
    XmlDocumentBuilder builder;
    int rc = builder.LoadFromDescriptor(*file);
    // The builder is asked for its tree only after a successful load. The null test thus covers
    // both a failed load and a document that could not be completed.
    root = rc == XML_OK ? builder.Finish() : nullptr;
    if (root == nullptr) {
        error = rc == XML_IO_ERROR ? "cannot read '" + path + "'"
                                   : "'" + path + "' is not a well-formed XML document";
        return false;
    }
    if (!isNamed(root.get(), "KRTHeader")) {
        error = "the root element of '" + path + "' is " +
                host::wideToAnsi(XmlNode::Text(root.get())) + ", not KRTHeader";
        return false;
    }
    return true;
}

// Writes the document to `file` as the front of a package or bundle.
bool writeDocument(const XmlNode* root, host::File& file, const std::string& fileName,
                   std::string& error) {
    XmlFileWriter writer(file);
    int rc = XmlNode::Write(root, writer, 0);
    if (rc == XML_OK) {
        // Buffered text must reach the file now: the archive bytes are written to the same file by
        // another route and have to land behind the document.
        rc = writer.Flush();
    }
    if (rc != XML_OK) {
        error = "cannot write '" + fileName + "'";
        return false;
    }
    return true;
}

bool closeOutput(host::File& file, const std::string& fileName, std::string& error) {
    // Closing can report a write error that had not shown up earlier, so its result decides
    // whether the output counts as written.
    int rc = file.close();
    if (rc != 0) {
        error = "cannot write '" + fileName + "': " + errorText(rc);
        return false;
    }
    return true;
}

bool writePackage(const std::string& headerPath, const std::string& root,
                  const std::string& outPath, const std::string& payload, std::string& error) {
    std::unique_ptr<XmlNode> header;
    // The template is loaded first so that a bad one fails before the tree is read or any file is
    // created.
    if (!loadTemplate(headerPath, header, error)) {
        return false;
    }
    std::vector<Member> members;
    if (!collect(fs::path(root), "", members, error)) {
        return false;
    }
    std::unique_ptr<host::File> payloadFile;
    if (!createForWriting(payload, payloadFile, error) ||
        !writePayload(members, *payloadFile, payload, error)) {
        return false;
    }
    // Only now does each regular member have its sum, which writePayload() filled in; building the
    // list earlier would give empty SHASum elements.
    std::unique_ptr<XmlNode> files = filesElement(members);
    if (files == nullptr || !replaceFiles(header.get(), std::move(files))) {
        error = "out of memory";
        return false;
    }
    std::unique_ptr<host::File> out;
    if (!createForWriting(outPath, out, error) ||
        !writeDocument(header.get(), *out, outPath, error)) {
        return false;
    }
    // The payload file is still open and positioned at its end after writing; without the seek
    // there would be nothing to copy.
    int rc = payloadFile->seek(0, host::Whence::Begin, nullptr);
    if (rc != 0) {
        error = "cannot read '" + payload + "': " + errorText(rc);
        return false;
    }
    return copyRest(*payloadFile, payload, *out, outPath, error) &&
           closeOutput(*out, outPath, error);
}

}  // namespace

bool buildPackage(const std::string& headerPath, const std::string& root,
                  const std::string& outPath, std::string& error) {
    std::error_code ec;
    // This check and the next return before anything is created or removed, so an output path
    // rejected for lying inside the tree leaves the file there untouched.
    if (!fs::is_directory(root, ec)) {
        error = "'" + root + "' is not a directory";
        return false;
    }
    if (isInside(outPath, root)) {
        error = "the output '" + outPath + "' lies inside the packaged tree '" + root + "'";
        return false;
    }
    const std::string payload = payloadPath(outPath);
    bool built = writePackage(headerPath, root, outPath, payload, error);
    // The payload is removed after success and failure alike. writePackage() has returned by then,
    // so its handle on the file is gone.
    removeQuietly(payload);
    if (!built) {
        removeQuietly(outPath);
    }
    return built;
}

namespace {

bool writeBundle(const std::string& name, const std::vector<std::string>& packages,
                 const std::string& outPath, std::string& error) {
    std::unique_ptr<XmlNode> root = XmlNode::Create(NodeElement, u"KRTBundle");
    if (root == nullptr || !appendElement(root.get(), u"Name", name)) {
        error = "out of memory";
        return false;
    }
    // All packages are examined before the output is created, so an unreadable one is reported
    // early. The statuses are kept by index and later supply the sizes in the tar headers.
    std::vector<host::FileStatus> statuses(packages.size());
    for (size_t i = 0; i < packages.size(); ++i) {
        int rc = host::fileSystem().stat(packages[i], statuses[i]);
        if (rc == 0 && !statuses[i].isRegular()) {
            // Anything that exists but is not a regular file is reported with this one code, not
            // directories alone.
            rc = EISDIR;
        }
        if (rc != 0) {
            error = "cannot read '" + packages[i] + "': " + errorText(rc);
            return false;
        }
        std::error_code ec;
        if (fs::equivalent(packages[i], outPath, ec)) {
            error = "the output '" + outPath + "' is also one of the packages";
            return false;
        }
    }
    std::unique_ptr<host::File> out;
    if (!createForWriting(outPath, out, error) ||
        !writeDocument(root.get(), *out, outPath, error)) {
        return false;
    }
    FileSink sink(*out);
    GzipWriter gzip(sink);
    TarWriter tar(gzip);
    for (size_t i = 0; i < packages.size(); ++i) {
        const std::string member = fs::path(packages[i]).filename().string();
        // No digest is passed because a bundle's document lists no sums.
        if (!writeMember(tar, member, packages[i], statuses[i], nullptr, outPath, error)) {
            return false;
        }
    }
    return finishPayload(tar, gzip, outPath, error) && closeOutput(*out, outPath, error);
}

}  // namespace

bool buildBundle(const std::string& name, const std::vector<std::string>& packages,
                 const std::string& outPath, std::string& error) {
    bool built = writeBundle(name, packages, outPath, error);
    if (!built) {
        removeQuietly(outPath);
    }
    return built;
}
