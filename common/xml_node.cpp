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
        pos = end + 1;
        if (!segment.empty())
            return true;
    }
    return false;
}

XmlNode* childNamed(const XmlNode* node, std::u16string_view segment) {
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
    if (firstChild_) {
        lastChild_->nextSibling_ = std::move(chain);
        chain = std::move(firstChild_);
    }
    while (chain) {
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

XmlNodeType XmlNode::Type(const XmlNode* node) {
    return node ? node->type_ : NodeNone;
}

XmlNode* XmlNode::Parent(const XmlNode* node) {
    return node ? node->parent_ : nullptr;
}

XmlNode* XmlNode::FirstChild(const XmlNode* node) {
    return node ? node->firstChild_.get() : nullptr;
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
    while (found != nullptr && nextSegment(rest, pos, segment))
        found = childNamed(found, segment);
    return const_cast<XmlNode*>(found);
}

XmlNode* XmlNode::FindOrCreate(XmlNode* node, const char16_t* name) {
    if (node == nullptr)
        return nullptr;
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
    inserted->nextSibling_ = std::move(sibling->nextSibling_);
    sibling->nextSibling_ = std::move(node);
    if (sibling->parent_ && sibling->parent_->lastChild_ == sibling)
        sibling->parent_->lastChild_ = inserted;
    return inserted;
}

std::unique_ptr<XmlNode> XmlNode::Detach(XmlNode* node) {
    if (node == nullptr || node->parent_ == nullptr)
        return nullptr;
    XmlNode* parent = node->parent_;
    std::unique_ptr<XmlNode> detached;
    XmlNode* before = nullptr;
    if (parent->firstChild_.get() == node) {
        detached = std::move(parent->firstChild_);
        parent->firstChild_ = std::move(detached->nextSibling_);
    } else {
        before = parent->childBefore(node);
        if (before == nullptr)
            return nullptr;
        detached = std::move(before->nextSibling_);
        before->nextSibling_ = std::move(detached->nextSibling_);
    }
    if (parent->lastChild_ == node)
        parent->lastChild_ = before;
    detached->parent_ = nullptr;
    return detached;
}

std::unique_ptr<XmlNode> XmlNode::Clone(const XmlNode* node) {
    if (node == nullptr)
        return nullptr;
    std::unique_ptr<XmlNode> root = Create(node->type_, node->text_.text());
    if (!root)
        return nullptr;
    // Walks the original depth first through its links, building the copy alongside,
    // so deep documents cost no stack.
    const XmlNode* from = node;
    XmlNode* to = root.get();
    while (true) {
        if (from->firstChild_) {
            from = from->firstChild_.get();
            to = AppendChild(to, from->type_, from->text_.text());
            if (to == nullptr)
                return nullptr;
            continue;
        }
        while (from != node && !from->nextSibling_) {
            from = from->parent_;
            to = to->parent_;
        }
        if (from == node)
            return root;
        from = from->nextSibling_.get();
        to = AppendChild(to->parent_, from->type_, from->text_.text());
        if (to == nullptr)
            return nullptr;
    }
}

int XmlNode::IndexChildren(const XmlNode* node, XmlNodeTable& table, const char16_t* path,
                           XmlNode* value) {
    int result = XML_OK;
    for (XmlNode* child = FirstChild(node); child != nullptr; child = NextSibling(child)) {
        const char16_t* key = Text(Find(child, path));
        if (key == nullptr) {
            result = XML_MISSING;
            continue;
        }
        switch (table.insert(key, value ? value : child)) {
            case StatusCode::Ok:
                break;
            case StatusCode::AlreadyPresent:
                result = XML_DUPLICATE;
                break;
            default:
                return XML_NO_MEMORY;
        }
    }
    return result;
}

int XmlNode::Write(const XmlNode* node, XmlLineWriter& writer, int depth) {
    if (node == nullptr)
        return XML_MISSING;
    std::u16string line;
    const XmlNode* at = node;
    // Walks the subtree through its links, so deep documents cost no stack: an element
    // opens on the way down and closes once its last child is done.
    while (true) {
        int code = at->type_ == NodeElement ? writeTag(writer, line, depth, u"<", at->text_.text())
                                            : writeText(writer, line, depth, at->text_.text());
        if (code != XML_OK)
            return code;
        if (at->type_ == NodeElement && at->firstChild_) {
            at = at->firstChild_.get();
            ++depth;
            continue;
        }
        if (at->type_ == NodeElement) {
            code = writeTag(writer, line, depth, u"</", at->text_.text());
            if (code != XML_OK)
                return code;
        }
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

XmlNode* XmlNode::adoptLast(std::unique_ptr<XmlNode> node) {
    XmlNode* adopted = node.get();
    adopted->parent_ = this;
    if (lastChild_ != nullptr) {
        lastChild_->nextSibling_ = std::move(node);
    } else {
        firstChild_ = std::move(node);
    }
    lastChild_ = adopted;
    return adopted;
}

XmlNode* XmlNode::childBefore(const XmlNode* child) const {
    for (XmlNode* at = firstChild_.get(); at != nullptr; at = at->nextSibling_.get()) {
        if (at->nextSibling_.get() == child)
            return at;
    }
    return nullptr;
}
