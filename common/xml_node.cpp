/*
 * Keeps a tree in which each node owns its first child and its next sibling, while the parent,
 * last-child and previous-sibling links are plain pointers that every change must keep in step.
 * Calls that look up or add children first go through readDeferred, which swaps a deferral for
 * real nodes, so a node never has both. Freeing, copying and writing follow the links in loops
 * instead of recursing. Copying and writing test the fields directly, which lets an unread element
 * pass through without its children being built. Failures come back as null or a status code.
 */
#include "common/xml_node.h"

#include <new>
#include <string_view>
#include <utility>

#include "common/lower_case.h"
#include "common/xml_writer.h"

namespace {

// The next segment of `path` from `pos` on, skipping empty ones; false when none is left.
bool nextSegment(std::u16string_view path, size_t& pos, std::u16string_view& segment) {
    while (pos < path.size()) {
        size_t end = path.find(u'/', pos);
        if (end == std::u16string_view::npos)
            end = path.size();
        segment = path.substr(pos, end - pos);
        // Stepping past the separator may leave pos one beyond the end, which the loop condition
        // accepts. For "a//b" the calls give "a" (pos 2), then skip the empty piece and give "b"
        // (pos 5), then answer false.
        pos = end + 1;
        if (!segment.empty())
            return true;
    }
    return false;
}

XmlNode* childNamed(const XmlNode* node, std::u16string_view segment) {
    // FirstChild, unlike the bare field, reads deferred children, so a path can lead into an
    // element nobody has opened yet.
    XmlNode* child = XmlNode::FirstChild(node);
    if (segment == u"*")
        return child;
    for (; child != nullptr; child = XmlNode::NextSibling(child)) {
        if (equalIgnoringCase(std::u16string_view(XmlNode::Text(child)), segment))
            return child;
    }
    return nullptr;
}

// A text with "&" and "<" as references, and the ">" closing a "]]>", which a reader
// would take for the end of a section that never began.
[[nodiscard]] bool appendEscaped(std::u16string& line, std::u16string_view text) {
    try {
        for (size_t i = 0; i < text.size(); ++i) {
            const char16_t c = text[i];
            if (c == u'&') {
                line += u"&amp;";
            } else if (c == u'<') {
                // The test for i >= 2 below keeps the look back inside the text. In "a]]>b" the
                // ">" at index 3 follows two brackets and becomes "&gt;"; in "a>b" it stays as it
                // is.
                line += u"&lt;";
            } else if (c == u'>' && i >= 2 && text[i - 1] == u']' && text[i - 2] == u']') {
                line += u"&gt;";
            } else {
                line += c;
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The caller lends `line` as a buffer for the whole walk; assign drops what the previous line left
// in it. `opening` is "<" or "</", so one function serves both ends of an element.
[[nodiscard]] int writeTag(XmlLineWriter& writer, std::u16string& line, int depth,
                           const char16_t* opening, const char16_t* name) {
    try {
        line.assign(static_cast<size_t>(depth), u'\t');
        line += opening;
        line += name;
        line += u'>';
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    return writer.WriteLine(line.c_str());
}

[[nodiscard]] int writeText(XmlLineWriter& writer, std::u16string& line, int depth,
                            const char16_t* text) {
    try {
        line.assign(static_cast<size_t>(depth), u'\t');
    } catch (const std::bad_alloc&) {
        return XML_NO_MEMORY;
    }
    if (!appendEscaped(line, text))
        return XML_NO_MEMORY;
    return writer.WriteLine(line.c_str());
}

}  // namespace

XmlNode::XmlNode(XmlNodeType type) : type_(type) {}

XmlNode::~XmlNode() {
    // Every node waiting to be freed sits on one chain linked through nextSibling_.
    // A node taken off the chain first puts its children in front, so no destructor
    // below ever finds a child or a sibling and nothing recurses.
    std::unique_ptr<XmlNode> chain = std::move(nextSibling_);
    // lastChild_ must be the true end of the child list: the rest of the chain is hung behind it.
    // If A holds B and C, and B holds D, the chain runs B, C; taking B off puts D in front of C,
    // and B then dies with no links left.
    if (firstChild_) {
        lastChild_->nextSibling_ = std::move(chain);
        chain = std::move(firstChild_);
    }
    while (chain) {
        // The node is taken out of `chain` before its sibling is moved in; it is destroyed at the
        // end of each pass, when both of its owning links are empty.
        std::unique_ptr<XmlNode> node = std::move(chain);
        chain = std::move(node->nextSibling_);
        if (node->firstChild_) {
            node->lastChild_->nextSibling_ = std::move(chain);
            chain = std::move(node->firstChild_);
        }
    }
}

std::unique_ptr<XmlNode> XmlNode::Create(XmlNodeType type, const char16_t* text) {
    std::unique_ptr<XmlNode> node(new (std::nothrow) XmlNode(type));
    if (!node || node->text_.assign(text) != 0)
        return nullptr;
    return node;
}

std::unique_ptr<XmlNode> XmlNode::CreateDeferred(const char16_t* name,
                                                 std::shared_ptr<XmlDeferredSource> source,
                                                 size_t item) {
    std::unique_ptr<XmlNode> node = Create(NodeElement, name);
    if (!node || !source)
        return nullptr;
    // The deferral is allocated separately and can fail on its own. The node is then given up,
    // since without a deferral it would pass for an element that has no children.
    node->deferred_.reset(new (std::nothrow) Deferral{std::move(source), item});
    return node->deferred_ ? std::move(node) : nullptr;
}

// `item` is set only when a source is returned. The pointer is borrowed: reading the children
// drops this node's share of the source, so it must not be kept across calls that may do that.
XmlDeferredSource* XmlNode::DeferredSource(const XmlNode* node, size_t& item) {
    if (node == nullptr || !node->deferred_)
        return nullptr;
    item = node->deferred_->item;
    return node->deferred_->source.get();
}

XmlNodeType XmlNode::Type(const XmlNode* node) {
    return node ? node->type_ : NodeNone;
}

XmlNode* XmlNode::Parent(const XmlNode* node) {
    return node ? node->parent_ : nullptr;
}

XmlNode* XmlNode::FirstChild(const XmlNode* node) {
    if (node == nullptr)
        return nullptr;
    // When the read fails the deferral stays, so the element looks childless now and a later call
    // tries again.
    node->readDeferred();
    return node->firstChild_.get();
}

XmlNode* XmlNode::NextSibling(const XmlNode* node) {
    return node ? node->nextSibling_.get() : nullptr;
}

const char16_t* XmlNode::Text(const XmlNode* node) {
    return node ? node->text_.text() : nullptr;
}

int XmlNode::SetText(XmlNode* node, const char16_t* text) {
    if (node == nullptr)
        return XML_MISSING;
    return node->text_.assign(text) == 0 ? XML_OK : XML_NO_MEMORY;
}

int XmlNode::AppendText(XmlNode* node, const char16_t* text) {
    if (node == nullptr)
        return XML_MISSING;
    return node->text_.append(text) == 0 ? XML_OK : XML_NO_MEMORY;
}

void XmlNode::TrimLeading(XmlNode* node) {
    if (node)
        node->text_.trimLeading();
}

void XmlNode::TrimTrailing(XmlNode* node) {
    if (node)
        node->text_.trimTrailing();
}

XmlNode* XmlNode::Find(const XmlNode* node, const char16_t* path) {
    if (node == nullptr)
        return nullptr;
    const std::u16string_view rest = path ? std::u16string_view(path) : std::u16string_view();
    const XmlNode* found = node;
    size_t pos = 0;
    std::u16string_view segment;
    // A null path becomes an empty view, yields no segment and so returns the node itself. The
    // walk stops at the first segment without a match, leaving null.
    while (found != nullptr && nextSegment(rest, pos, segment))
        found = childNamed(found, segment);
    return const_cast<XmlNode*>(found);
}

XmlNode* XmlNode::FindOrCreate(XmlNode* node, const char16_t* name) {
    if (node == nullptr)
        return nullptr;
    // Find takes `name` as a path, whereas AppendChild uses it literally, so it should be one
    // plain segment. An existing "Name" is returned for "name", because the search ignores case.
    XmlNode* found = Find(node, name);
    return found ? found : AppendChild(node, NodeElement, name);
}

XmlNode* XmlNode::AppendChild(XmlNode* parent, XmlNodeType type, const char16_t* text) {
    if (parent == nullptr)
        return nullptr;
    std::unique_ptr<XmlNode> node = Create(type, text);
    return node ? parent->adoptLast(std::move(node)) : nullptr;
}

XmlNode* XmlNode::AppendNode(XmlNode* parent, std::unique_ptr<XmlNode> node) {
    if (parent == nullptr || !node)
        return nullptr;
    return parent->adoptLast(std::move(node));
}

XmlNode* XmlNode::InsertAfter(XmlNode* sibling, std::unique_ptr<XmlNode> node) {
    if (sibling == nullptr || !node)
        return nullptr;
    XmlNode* inserted = node.get();
    inserted->parent_ = sibling->parent_;
    inserted->prevSibling_ = sibling;
    // The followers must move to the new node before sibling's link is overwritten below, or that
    // assignment would destroy them. The new node must come detached, as any sibling it still
    // owned would be freed here.
    inserted->nextSibling_ = std::move(sibling->nextSibling_);
    if (inserted->nextSibling_)
        inserted->nextSibling_->prevSibling_ = inserted;
    sibling->nextSibling_ = std::move(node);
    // Inserting behind the last child makes the new node the last one; a stale lastChild_ would
    // send the next append to the wrong place.
    if (sibling->parent_ && sibling->parent_->lastChild_ == sibling)
        sibling->parent_->lastChild_ = inserted;
    return inserted;
}

std::unique_ptr<XmlNode> XmlNode::Detach(XmlNode* node) {
    if (node == nullptr || node->parent_ == nullptr)
        return nullptr;
    XmlNode* parent = node->parent_;
    XmlNode* before = node->prevSibling_;
    // A reference to the pointer that owns the node, so a first child and a later one are unlinked
    // by the same code. Detaching b from a, b, c makes this a's sibling link, which ends up
    // holding c, with c pointing back to a.
    std::unique_ptr<XmlNode>& link = before ? before->nextSibling_ : parent->firstChild_;
    if (link.get() != node)
        return nullptr;
    // Ownership is taken out first; moving the next sibling straight into the link would destroy
    // the node being detached.
    std::unique_ptr<XmlNode> detached = std::move(link);
    link = std::move(detached->nextSibling_);
    if (link)
        link->prevSibling_ = before;
    // `before` is null when the node was the only child, which leaves both ends of the list empty.
    if (parent->lastChild_ == node)
        parent->lastChild_ = before;
    detached->parent_ = nullptr;
    detached->prevSibling_ = nullptr;
    return detached;
}

std::unique_ptr<XmlNode> XmlNode::Clone(const XmlNode* node) {
    if (node == nullptr)
        return nullptr;
    std::unique_ptr<XmlNode> root = node->copyAlone();
    if (!root)
        return nullptr;
    // Walks the original depth first through its links, building the copy alongside,
    // so deep documents cost no stack. Deferred children stay deferred in the copy.
    const XmlNode* from = node;
    XmlNode* to = root.get();
    while (true) {
        if (from->firstChild_) {
            from = from->firstChild_.get();
            // A failed copy arrives as null and AppendNode answers null for it, so one check
            // covers it. The partial copy is freed with `root`.
            to = AppendNode(to, from->copyAlone());
            if (to == nullptr)
                return nullptr;
            continue;
        }
        // Climbs until an ancestor has a sibling to visit, moving both cursors together. Testing
        // for the starting node first keeps its own siblings out of the copy.
        while (from != node && !from->nextSibling_) {
            from = from->parent_;
            to = to->parent_;
        }
        if (from == node)
            return root;
        from = from->nextSibling_.get();
        to = AppendNode(to->parent_, from->copyAlone());
        if (to == nullptr)
            return nullptr;
    }
}

int XmlNode::IndexChildren(const XmlNode* node, XmlNodeTable& table, const char16_t* path,
                           XmlNode* value) {
    int result = XML_OK;
    for (XmlNode* child = FirstChild(node); child != nullptr; child = NextSibling(child)) {
        // A null from Find passes through Text and reaches IndexKey as a null key. Entries made
        // before a failed insertion stay in the table.
        if (!IndexKey(table, Text(Find(child, path)), value ? value : child, result))
            return XML_NO_MEMORY;
    }
    return result;
}

bool XmlNode::IndexKey(XmlNodeTable& table, const char16_t* key, XmlNode* value, int& result) {
    if (key == nullptr) {
        result = XML_MISSING;
        return true;
    }
    switch (table.insert(key, value)) {
        case StatusCode::Ok:
            return true;
        case StatusCode::AlreadyPresent:
            result = XML_DUPLICATE;
            return true;
        // Every status other than the two above counts as a failed insertion and ends the pass.
        default:
            return false;
    }
}

int XmlNode::Write(const XmlNode* node, XmlLineWriter& writer, int depth) {
    if (node == nullptr)
        return XML_MISSING;
    std::u16string line;
    const XmlNode* at = node;
    // Walks the subtree through its links, so deep documents cost no stack: an element
    // opens on the way down and closes once its last child is done. A deferred element
    // goes out in its stored form when its source has one.
    while (true) {
        int code = at->writeStored(writer, depth);
        // XML_MISSING means the element has to be written here, and any children it deferred have
        // been read by now. After XML_OK the source has written the whole element, closing tag
        // included, so the descent is skipped.
        if (code == XML_MISSING) {
            code = at->type_ == NodeElement ? writeTag(writer, line, depth, u"<", at->text_.text())
                                            : writeText(writer, line, depth, at->text_.text());
            if (code != XML_OK)
                return code;
            if (at->type_ == NodeElement && at->firstChild_) {
                at = at->firstChild_.get();
                ++depth;
                continue;
            }
            // Reached only by an element without children, whose closing tag follows at once. One
            // with children is closed in the climbing loop below, after its last child.
            if (at->type_ == NodeElement)
                code = writeTag(writer, line, depth, u"</", at->text_.text());
        }
        if (code != XML_OK)
            return code;
        // Each step up closes the parent just finished, one TAB less deep. An element "a" holding
        // the text "x" at depth 0 gives "<a>", a TAB and "x", then "</a>".
        while (at != node && !at->nextSibling_) {
            at = at->parent_;
            --depth;
            code = writeTag(writer, line, depth, u"</", at->text_.text());
            if (code != XML_OK)
                return code;
        }
        if (at == node)
            return XML_OK;
        at = at->nextSibling_.get();
    }
}

int XmlNode::writeStored(XmlLineWriter& writer, int depth) const {
    if (!deferred_)
        return XML_MISSING;
    const int code = deferred_->source->WriteElement(deferred_->item, depth, writer);
    // Success and real failures both end here; only a missing stored form goes on to read the
    // children.
    if (code != XML_MISSING)
        return code;
    readDeferred();
    // Children that cannot be read cannot be written either: an empty element would
    // lose them.
    return deferred_ ? XML_IO_ERROR : XML_MISSING;
}

XmlNode* XmlNode::adoptLast(std::unique_ptr<XmlNode> node) {
    readDeferred();
    if (deferred_)
        return nullptr;  // a child appended now would come before the unread ones
    XmlNode* adopted = node.get();
    adopted->parent_ = this;
    // The old last child is recorded before lastChild_ changes. lastChild_ is null exactly when
    // the list is empty, which decides whether the node hangs from a sibling or from this one.
    adopted->prevSibling_ = lastChild_;
    if (lastChild_ != nullptr) {
        lastChild_->nextSibling_ = std::move(node);
    } else {
        firstChild_ = std::move(node);
    }
    lastChild_ = adopted;
    return adopted;
}

void XmlNode::readDeferred() const {
    if (!deferred_)
        return;
    // Only the children of the element read are used; its own name is discarded with it. They are
    // taken from its fields directly, so the source must return them already built, not deferred
    // once more.
    std::unique_ptr<XmlNode> element = deferred_->source->ReadElement(deferred_->item);
    if (!element)
        return;
    // Nodes are only ever made by Create, never as const objects.
    XmlNode* self = const_cast<XmlNode*>(this);
    self->firstChild_ = std::move(element->firstChild_);
    self->lastChild_ = element->lastChild_;
    element->lastChild_ = nullptr;
    // The children still point to the temporary element, which is destroyed on return, so each
    // must be given its new parent.
    for (XmlNode* child = self->firstChild_.get(); child != nullptr;
         child = child->nextSibling_.get())
        child->parent_ = self;
    // Dropped last, once the children are in place. This may release the final share of the
    // source.
    self->deferred_.reset();
}

std::unique_ptr<XmlNode> XmlNode::copyAlone() const {
    // The copy shares the source, and each of the two reads its children on its own when asked.
    if (deferred_)
        return CreateDeferred(text_.text(), deferred_->source, deferred_->item);
    return Create(type_, text_.text());
}
