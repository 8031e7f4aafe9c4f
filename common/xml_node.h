// XmlNode: the in-memory form of the system's XML documents (package headers, bundles,
// the installed-package database), which hold elements and text only.
//
// A node owns its first child and its next sibling, so destroying a node destroys its
// subtree and every sibling after it. Only a root or a detached node is therefore
// destroyed on its own; a std::unique_ptr<XmlNode> always holds such a node.
//
// An element may be made with its children deferred (CreateDeferred): they stay where
// they were read from until something first asks for them, and a writer that can take
// the element's stored form as it is (WriteBytes) gets it without a tree being built.
// Every operation that reads or changes children reads them first, so a deferred
// element behaves exactly like one built in full; Clone copies the deferral, not the
// children.
//
// The operations are static members that accept a null node: for an absent node they
// do nothing and answer null (or NodeNone, or an XmlStatus as documented). Element
// names match ignoring case in Find; table keys in IndexChildren match exactly.
//
// Thread safety: none; a tree is used by one thread at a time. Trees share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/hash_table.h"
#include "common/object.h"
#include "common/wide_string.h"

// The result codes of the XML layer.
enum XmlStatus : int {
    XML_OK = 0,
    XML_PARSE_ERROR = 1,  // the parser rejected the input
    XML_IO_ERROR = 2,     // a read, write or seek on a file failed
    XML_NO_MEMORY = 3,    // a node, a text or a table entry could not be made
    XML_MISSING = 4,      // an absent node, or a child without the key asked for
    XML_DUPLICATE = 5,    // a key was already present in a table
};

enum XmlNodeType : int32_t {
    NodeElement = 0,
    NodeText = 1,
    NodeDocument = 2,
    NodeNone = 3,  // what the type of an absent node reads as
};

class XmlLineWriter;
class XmlNode;

// Where the children of deferred elements come from. A source is shared by the elements
// that refer to it (and by their clones) and lives as long as the last of them.
class XmlDeferredSource {
  public:
    virtual ~XmlDeferredSource() = default;
    // A detached element, read afresh, whose children become those of the deferred
    // element `item`; null when it cannot be read (the element then reads as empty).
    [[nodiscard]] virtual std::unique_ptr<XmlNode> ReadElement(size_t item) = 0;
    // Writes element `item`, subtree included, as XmlNode::Write at `depth` would.
    // XML_OK; XML_MISSING when it has no stored form for that depth or writer (the
    // caller then reads the children and writes them itself); or the writer's failure.
    [[nodiscard]] virtual int WriteElement(size_t item, int depth, XmlLineWriter& writer) = 0;
};

// The table IndexChildren fills: exact wide keys, values not owned.
using XmlNodeTable = HashTable<XmlNode>;

class XmlNode : public Object {
  public:
    // A detached node of `type` with an empty text.
    explicit XmlNode(XmlNodeType type);
    // Frees the subtree and the following siblings without deep recursion, so a root
    // with thousands of children goes without exhausting the stack.
    ~XmlNode() override;
    XmlNode(const XmlNode&) = delete;
    XmlNode& operator=(const XmlNode&) = delete;

    // A new detached node of `type` and `text` (null reads as empty); null when memory
    // runs out.
    [[nodiscard]] static std::unique_ptr<XmlNode> Create(XmlNodeType type, const char16_t* text);
    // A new detached element named `name` whose children are item `item` of `source`,
    // read when first needed; null when memory runs out.
    [[nodiscard]] static std::unique_ptr<XmlNode> CreateDeferred(
        const char16_t* name, std::shared_ptr<XmlDeferredSource> source, size_t item);
    // The source and item of an element whose children have not been read yet; null
    // for any other node.
    [[nodiscard]] static XmlDeferredSource* DeferredSource(const XmlNode* node, size_t& item);

    // The fields; NodeNone or null for an absent node.
    [[nodiscard]] static XmlNodeType Type(const XmlNode* node);
    [[nodiscard]] static XmlNode* Parent(const XmlNode* node);
    [[nodiscard]] static XmlNode* FirstChild(const XmlNode* node);
    [[nodiscard]] static XmlNode* NextSibling(const XmlNode* node);
    // The element name or character content ("" for a document node); null for an
    // absent node. Valid until the text is changed or the node destroyed.
    [[nodiscard]] static const char16_t* Text(const XmlNode* node);

    // Replaces the text (null empties it). XML_OK; XML_MISSING for an absent node;
    // XML_NO_MEMORY with the text unchanged.
    [[nodiscard]] static int SetText(XmlNode* node, const char16_t* text);
    // Appends to the text. XML_OK; XML_MISSING for an absent node; XML_NO_MEMORY with
    // the text unchanged.
    [[nodiscard]] static int AppendText(XmlNode* node, const char16_t* text);
    // Remove white space (the C library's wide classification) at the start or the end
    // of the text. Nothing for an absent node.
    static void TrimLeading(XmlNode* node);
    static void TrimTrailing(XmlNode* node);

    // The node a path leads to from `node`, or null. An empty (or null) path is the node
    // itself; segments are separated by "/", empty segments are skipped; "*" is the first
    // child of any type; any other segment is the first child whose text equals it
    // ignoring case (text nodes included).
    [[nodiscard]] static XmlNode* Find(const XmlNode* node, const char16_t* path);
    // Find(node, name), or else a new element named `name` appended as the last child.
    // Null for an absent node or when memory runs out.
    [[nodiscard]] static XmlNode* FindOrCreate(XmlNode* node, const char16_t* name);

    // A new node of `type` and `text` linked as the last child of `parent`. Null for an
    // absent parent or when memory runs out.
    static XmlNode* AppendChild(XmlNode* parent, XmlNodeType type, const char16_t* text);
    // Links the detached `node` as the last child of `parent` and answers it; the tree
    // owns it from then on. Null for an absent parent or node; `node` is then destroyed.
    static XmlNode* AppendNode(XmlNode* parent, std::unique_ptr<XmlNode> node);
    // Links the detached `node` directly after `sibling`, under the same parent, and
    // answers it. Null for an absent sibling or node; `node` is then destroyed.
    static XmlNode* InsertAfter(XmlNode* sibling, std::unique_ptr<XmlNode> node);
    // Unlinks `node` from its parent's children and hands it over detached (no parent,
    // no next sibling). Null when the node is absent, has no parent (nothing owns it
    // that could let go of it; it stays as it is) or is not among its parent's children.
    [[nodiscard]] static std::unique_ptr<XmlNode> Detach(XmlNode* node);
    // A detached deep copy of the node and its subtree (not its siblings). Null for an
    // absent node or when memory runs out.
    [[nodiscard]] static std::unique_ptr<XmlNode> Clone(const XmlNode* node);

    // For each child of `node` in order, inserts Text(Find(child, path)) as a key into
    // `table` with `value`, or with the child itself when `value` is null. A child
    // without a key is skipped (result XML_MISSING); a key already present keeps its
    // first value (result XML_DUPLICATE); the last of these two noted is the result,
    // else XML_OK. A failed insertion ends the pass with XML_NO_MEMORY. An absent node
    // gives XML_OK.
    [[nodiscard]] static int IndexChildren(const XmlNode* node, XmlNodeTable& table,
                                           const char16_t* path, XmlNode* value = nullptr);
    // One key of such a pass: inserts `key` with `value`, or notes XML_MISSING (null key)
    // or XML_DUPLICATE in `result`. False when the insertion ran out of memory, which
    // ends the pass with XML_NO_MEMORY.
    [[nodiscard]] static bool IndexKey(XmlNodeTable& table, const char16_t* key, XmlNode* value,
                                       int& result);

    // Writes the subtree as indented lines to `writer`: an element as "<name>", its
    // children one TAB deeper, "</name>"; a text node as its text with "&" as "&amp;"
    // and "<" as "&lt;" (and the ">" of "]]>" as "&gt;", which a reader would reject
    // otherwise). Lines start with `depth` TABs. XML_OK, XML_MISSING for an absent node,
    // or the first failure of the writer (the write stops there).
    [[nodiscard]] static int Write(const XmlNode* node, XmlLineWriter& writer, int depth);

  private:
    struct Deferral {
        std::shared_ptr<XmlDeferredSource> source;
        size_t item;
    };

    // Links a detached node as the last child.
    XmlNode* adoptLast(std::unique_ptr<XmlNode> node);
    // Reads deferred children, once; a node whose read failed stays without children.
    // Children are part of a node's value, so this counts as reading, also through a
    // const node.
    void readDeferred() const;
    // A copy of this node alone: type, text and deferral, without children.
    [[nodiscard]] std::unique_ptr<XmlNode> copyAlone() const;
    // Writes a deferred element through its source: XML_OK when it went out whole,
    // XML_MISSING when the caller writes it (not deferred, or no stored form and now
    // read), XML_IO_ERROR when its children cannot be read, or the writer's failure.
    [[nodiscard]] int writeStored(XmlLineWriter& writer, int depth) const;

    XmlNodeType type_;
    XmlNode* parent_ = nullptr;
    std::unique_ptr<XmlNode> firstChild_;
    std::unique_ptr<XmlNode> nextSibling_;
    XmlNode* lastChild_ = nullptr;        // so that appending does not walk long child lists
    XmlNode* prevSibling_ = nullptr;      // so that detaching does not walk them either
    std::unique_ptr<Deferral> deferred_;  // children not read yet
    WideString text_;
};
