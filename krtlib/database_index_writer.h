// Writing the file of DatabaseIndex: after a save, from the tree just saved, and after a
// full load, from the tree read, so that the next operation can load through it.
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
// Writes the index of `root`, read in full from `database` (open, any position), when the
// file's bytes are exactly what saving the tree writes; else writes nothing.
void WriteIndexAfterLoad(const XmlNode& root, host::File& database);
