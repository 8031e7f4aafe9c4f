// Building package files and bundles: an XML document followed directly by a
// gzip-compressed tar archive.
//
// A package's document is the header template with its Files list made from the
// packaged tree: one File entry per member in archive order, with Name (relative, "/"
// separators, directories ending in "/"), SHASum and SHA256Sum for regular files (the
// SHA-1 file sum and the SHA-256 sum of the content) and Mode (the member's file mode in
// octal). The tree is walked in byte order
// of the names, a directory before its contents, so the same tree gives the same
// archive. A bundle's document is KRTBundle with a Name; its members are package files.
//
// Paths are the build host's own. On failure nothing is left at the output path.
// Thread safety: the functions share nothing.
#pragma once

#include <string>
#include <vector>

// Builds the package `outPath` from the KRTHeader template `headerPath` (all of its
// elements are kept; a Files element is replaced) and the directory `root`, whose
// regular files and directories become the members. Success: true. Failure (unreadable
// template or tree, a symbolic link or special file in the tree, an output inside the
// tree, a write error): false with a message in `error`.
[[nodiscard]] bool buildPackage(const std::string& headerPath, const std::string& root,
                                const std::string& outPath, std::string& error);

// Builds the bundle `outPath` named `name` whose members are the files `packages` in
// the given order, each under its base name. Success: true. Failure: false with a
// message in `error`.
[[nodiscard]] bool buildBundle(const std::string& name, const std::vector<std::string>& packages,
                               const std::string& outPath, std::string& error);
