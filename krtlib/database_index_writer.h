// Writing the file of DatabaseIndex: after a save, from the tree just saved, and when a
// load finds no index that names the database, from one pass over the database's lines
// (DatabaseStream), each header read on its own, so that the load and every later
// operation go through it without a tree of the whole database.
//
// Failures only mean there is no index (or the old one stays, naming a database that is
// no more, and so unused); the database is whole either way. The index is replaced in one
// step and never flushed to the disk: it is only ever a copy of what the database says,
// rebuilt by the next full read when it is lost.
//
// Thread safety: none; called under the operation lock, by the operation's database.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/xml_node.h"
#include "host/file_system.h"

// Writes the index of the database just saved from `root`: `positions` holds, for each
// header in order, where its lines begin, and one more entry where the last one ends.
// Headers still deferred to an index keep their answers; the others are read back from
// `database` (the new file, open for reading) and answered afresh. The tree is let go
// header by header as the index is built, so that a header read back never shares the
// memory with the one it was saved from.
void WriteIndexAfterSave(std::unique_ptr<XmlNode> root, const std::vector<uint64_t>& positions,
                         host::File& database);
// Writes the index of `database` (open, any position) in one pass over its lines, when
// the file's bytes are exactly what saving its tree writes; else writes nothing. Whether
// the index was written. The file is left at no particular position.
[[nodiscard]] bool WriteIndexFromFile(host::File& database);
